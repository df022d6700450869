/*
 * Mixes 160 samples per voice from a linked chain of parameter blocks into the caller's buses.
 * sonvekRenderChain walks the chain, and renderBlock copies each block into host-order words, runs
 * five sub-frames of 32 samples and writes the words back, so decoder, resampler and volume state
 * carry over to the next list. Within a sub-frame, data flows from decodeSample through resample,
 * then the envelope, then the per-target volume ramps. sonvekBuildPoly must run before a type 0
 * voice is rendered, because the filter table is all zero until then. The start and range tables
 * serve only the logs.
 */
#include "rt/hw/sonvek_voice.h"

#include "rt/debug.h"
#include "rt/hw/dsp.h"
#include "rt/log.h"
#include "rt/memory.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace rt {

uint64_t s_voices = 0;

namespace {

// Drops the upper address bits, so 0x80001000 becomes 0x1000. The result can be 0, which ends the
// chain walk.
constexpr uint32_t kAddrMask = 0x1FFFFFF;
constexpr int kWords = 94;
constexpr int kBlockBytes = kWords * 2;
constexpr int kSub = 32;
// Bounds the walk, so a chain that links back to itself still ends.
constexpr int kMaxBlocks = 256;

// Indexes of 16-bit words in a block. Addresses and the ratio take two words, high half first;
// kUpdates starts five counts, kCoefs eight coefficient pairs and kHistory four samples.
enum Word {
    kType = 4, kMixer = 6, kRunning = 7, kStream = 8, kUpdates = 34, kUpdateList = 39, kEnvVol = 50, kEnvStep = 51,
    kLooping = 55, kFormat = 56, kLoopAddr = 57, kEndAddr = 59, kCurAddr = 61, kCoefs = 63, kGain = 79, kPredScale = 80,
    kHist1 = 81, kHist2 = 82, kRatio = 83, kFrac = 85, kHistory = 86, kLoopPredScale = 90, kLoopHist1 = 91,
    kLoopHist2 = 92, kLoopCount = 93
};

enum Format { kAdpcm = 0, kPcm16 = 10, kPcm8 = 25 };

// The nine mixing targets: volume word (its step follows), last-sample word, bus (0 main, 1 auxA, 2 auxB), channel.
struct Target {
    int volWord, lastWord, bus, channel;
};
// The order must match the enabled array in renderBlock, which is indexed by the same target
// number.
constexpr Target kTargets[9] = {
    {9, 41, 0, 0},  {11, 44, 0, 1}, {13, 42, 1, 0}, {15, 45, 1, 1}, {17, 43, 2, 0},
    {19, 46, 2, 1}, {21, 49, 2, 2}, {23, 47, 0, 2}, {25, 48, 1, 2},
};

int16_t s_poly[128][4];
bool s_polyBuilt = false;

// Remembers the last list in which a block was running; block 0 marks a free entry.
struct Running {
    uint32_t block;
    uint64_t lastList;
};
Running s_running[128];

// What one block did since the last report: the address range and peak accumulate, while format,
// volumes and loop points hold the latest values.
struct Seen {
    uint32_t block, first, low, high, loop, end;
    uint16_t format, looping, stream;
    uint32_t pastEnd, subFrames;
    int32_t peak;
    uint16_t env, mainL, mainR, auxBL, auxBR;
};
Seen s_seen[96];
int s_seenCount = 0;

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

int32_t clamp16(int64_t v) { return int32_t(std::clamp<int64_t>(v, -32768, 32767)); }
// A volume ramp stops at 0 or 0xFFFF instead of wrapping: 0x0010 with a step of -0x20 gives 0.
uint16_t clampVol(int32_t v) { return uint16_t(std::clamp(v, 0, 0xFFFF)); }

uint32_t word32(const uint16_t* w, int i) { return uint32_t(w[i]) << 16 | w[i + 1]; }
void setWord32(uint16_t* w, int i, uint32_t v) {
    w[i] = uint16_t(v >> 16);
    w[i + 1] = uint16_t(v);
}

bool audioLog() {
    static const bool on = envFlag("CVN_AUDIO_LOG");
    return on;
}

bool voiceLog() {
    static const bool on = envFlag("CVN_VOICE_LOG");
    return on;
}

// One input sample at the block's current address; advances the address, loops at the end address.
int32_t decodeSample(uint16_t* w) {
    const uint8_t* aram = aramBase();
    // The unit of the address depends on the format: bytes for kPcm8, 16-bit samples for kPcm16,
    // nibbles for kAdpcm.
    uint32_t a = word32(w, kCurAddr);
    int32_t sample = 0;
    switch (w[kFormat]) {
    case kPcm8:
        sample = clamp16(int64_t(int8_t(aram[a & 0xFFFFFF])) * w[kGain]);
        break;
    case kPcm16: {
        const uint8_t* p = aram + size_t(a & 0x7FFFFF) * 2;
        // The gain has 11 fraction bits here, so 0x800 leaves the sample unchanged; the 8-bit case
        // multiplies without a shift.
        sample = clamp16((int64_t(int16_t(be16(p))) * w[kGain]) >> 11);
        break;
    }
    case kAdpcm: {
        // A frame is 16 nibbles. At address 0x20 the header is byte 0x10, and the first sample is
        // nibble 0x22, the high half of byte 0x11.
        if ((a & 0xF) == 0) {
            w[kPredScale] = aram[(a >> 1) & 0xFFFFF8];
            a |= 2;  // the frame's first byte is its predictor/scale, not sample nibbles
        }
        const uint8_t byte = aram[(a >> 1) & 0xFFFFFF];
        int32_t nibble = (a & 1) ? (byte & 0xF) : (byte >> 4);
        if (nibble >= 8) nibble -= 16;
        // Bits 4-6 of the header choose one of the eight coefficient pairs, the low four bits the
        // shift.
        const int pair = (w[kPredScale] >> 4) & 7;
        const int64_t c0 = int16_t(w[kCoefs + 2 * pair]), c1 = int16_t(w[kCoefs + 1 + 2 * pair]);
        const int shift = w[kPredScale] & 0xF;
        // The sum has 11 fraction bits and 1024 rounds it. Nibble 5 with shift 3 and zero
        // coefficients gives (40 * 2048 + 1024) >> 11 = 40.
        const int64_t v = ((int64_t(nibble) << shift) << 11) + c0 * int16_t(w[kHist1]) +
                          c1 * int16_t(w[kHist2]) + 1024;
        sample = clamp16(v >> 11);
        // The older sample must take over the previous value before that is overwritten.
        w[kHist2] = w[kHist1];
        w[kHist1] = uint16_t(int16_t(sample));
        break;
    }
    default:
        break;
    }
    // The end address is inclusive: its sample has already been decoded. One-shot voices go to the
    // loop address as well, and the running word is not touched here.
    if (a == word32(w, kEndAddr)) {
        if (w[kFormat] == kAdpcm) {
            if (w[kLooping]) {
                // A loop start inside a frame does not pass the header, so predictor and scale
                // come from the saved word. A stream keeps its current history instead of the
                // saved pair.
                w[kPredScale] = w[kLoopPredScale];
                if (!w[kStream]) {
                    w[kHist1] = w[kLoopHist1];
                    w[kHist2] = w[kLoopHist2];
                }
                ++w[kLoopCount];
            } else {
                w[kPredScale] = w[kHist1] = w[kHist2] = 0;
                sample = 0;
            }
        } else if (w[kLooping]) {
            ++w[kLoopCount];
        }
        a = word32(w, kLoopAddr);
    } else {
        ++a;
    }
    setWord32(w, kCurAddr, a);
    return sample;
}

// 32 resampled samples; returns the peak absolute value for the voice report.
int32_t resample(uint16_t* w, int32_t* out) {
    const uint16_t type = w[kType];
    // The ratio is 16.16 input samples per output sample: 0x18000 consumes one, then two, so three
    // for every two outputs. Type 2 ignores the stored ratio and takes exactly one.
    const uint64_t ratio = type == 2 ? 0x10000 : word32(w, kRatio);
    uint64_t frac = w[kFrac];
    int32_t h[4];
    for (int i = 0; i < 4; ++i) h[i] = int16_t(w[kHistory + i]);
    int32_t peak = 0;
    for (int i = 0; i < kSub; ++i) {
        frac += ratio;
        while (frac >= 0x10000) {
            const int32_t s = decodeSample(w);
            h[0] = h[1];
            h[1] = h[2];
            h[2] = h[3];
            h[3] = s;
            frac -= 0x10000;
        }
        int32_t v;
        if (type == 0) {
            // The loop above leaves frac below 0x10000, so the row is 0-127; 0x8000 selects row
            // 64, halfway between h[1] and h[2].
            const int16_t* c = s_poly[frac >> 9];
            v = clamp16((int64_t(c[0]) * h[0] + int64_t(c[1]) * h[1] + int64_t(c[2]) * h[2] +
                         int64_t(c[3]) * h[3]) >> 15);
        } else if (type == 1) {
            // Interpolates between the same middle pair as the filter. The remaining types return
            // the newest sample.
            v = h[1] + int32_t((int64_t(frac) * (h[2] - h[1])) >> 16);
        } else {
            v = h[3];
        }
        out[i] = v;
        peak = std::max(peak, v < 0 ? -v : v);
    }
    w[kFrac] = uint16_t(frac);
    for (int i = 0; i < 4; ++i) w[kHistory + i] = uint16_t(int16_t(h[i]));
    return peak;
}

// Called once per list for a running voice. A block last seen in list 10 continues in list 11 but
// counts as started again in list 12. With no free or idle entry the start goes unrecorded.
void noteStart(uint32_t block, const uint16_t* w, uint64_t listNo) {
    Running* hit = nullptr;
    Running* spare = nullptr;
    for (Running& r : s_running) {
        if (r.block == block) hit = &r;
        else if (!spare && (r.block == 0 || r.lastList + 2 < listNo)) spare = &r;
    }
    if (hit && hit->lastList + 1 >= listNo) {
        hit->lastList = listNo;
        return;
    }
    Running* slot = hit ? hit : spare;
    if (!slot) return;
    *slot = {block, listNo};
    if (!w[kLooping])
        logf("audio", "voice %08X starts (one-shot, end %07X, volume L %04X R %04X)", block, word32(w, kEndAddr),
             w[9], w[11]);
}

void noteSeen(uint32_t block, const uint16_t* w, uint32_t first, int32_t peak) {
    Seen* e = nullptr;
    for (int i = 0; i < s_seenCount; ++i)
        if (s_seen[i].block == block) e = &s_seen[i];
    const uint32_t a = word32(w, kCurAddr);
    if (!e) {
        // Once 96 blocks are known, each further one takes over the last entry.
        e = s_seenCount < 96 ? &s_seen[s_seenCount++] : &s_seen[95];
        *e = {};
        e->block = block;
        e->first = first;
        e->low = e->high = a;
    }
    e->low = std::min(e->low, a);
    e->high = std::max(e->high, a);
    e->loop = word32(w, kLoopAddr);
    e->end = word32(w, kEndAddr);
    e->format = w[kFormat];
    e->looping = w[kLooping];
    e->stream = w[kStream];
    if (a > e->end) ++e->pastEnd;
    ++e->subFrames;
    e->peak = std::max(e->peak, peak);
    e->env = w[kEnvVol];
    e->mainL = w[9];
    e->mainR = w[11];
    e->auxBL = w[17];
    e->auxBR = w[19];
}

void renderBlock(uint32_t address, uint8_t* pb, const SonvekBuses& buses, uint64_t listNo) {
    uint16_t w[kWords];
    for (int i = 0; i < kWords; ++i) w[i] = be16(pb + 2 * i);
    ++s_voices;
    // Read before the updates run, so an update to the mixer word changes the enabled targets from
    // the next list on.
    const uint16_t mixer = w[kMixer];
    const bool enabled[9] = {true,
                             true,
                             (mixer & 0x01) != 0,
                             (mixer & 0x01) != 0,
                             (mixer & 0x12) != 0,
                             (mixer & 0x12) != 0,
                             (mixer & 0x04) && (mixer & 0x12),
                             (mixer & 0x04) != 0,
                             (mixer & 0x01) && (mixer & 0x14)};
    int32_t (*const busOf[3])[kSonvekSamples] = {buses.main, buses.auxA, buses.auxB};
    uint32_t updates = word32(w, kUpdateList) & kAddrMask;
    const uint32_t first = word32(w, kCurAddr);
    int32_t last = 0;
    for (int k = 0; k < 5; ++k) {
        // Each update is a word index and a value: 0007 0001 sets the running word. Updates are
        // applied to stopped voices too, so one can start a voice at a later sub-frame.
        for (uint32_t n = w[kUpdates + k]; n > 0; --n) {
            const uint8_t* u = physPtr(updates, 4);
            updates = (updates + 4) & kAddrMask;
            if (!u) break;
            const uint16_t word = be16(u);
            if (word < kWords) w[word] = be16(u + 2);
        }
        if (w[kRunning] != 1) continue;
        if (k == 0 && audioLog()) noteStart(address, w, listNo);

        int32_t s[kSub];
        const int32_t peak = resample(w, s);
        uint16_t env = w[kEnvVol];
        const int16_t envStep = int16_t(w[kEnvStep]);
        // 0x8000 is unity for the envelope, so 0x4000 halves the sample. The step is added after
        // every sample.
        for (int i = 0; i < kSub; ++i) {
            s[i] = int32_t((int64_t(env) * s[i]) >> 15);
            env = clampVol(env + envStep);
        }
        w[kEnvVol] = env;
        last = s[kSub - 1];

        // How much of what goes to auxB plays behind rather than beside the listener: the share of auxB over main.
        const float front = float(w[9]) + float(w[11]), back = float(w[17]) + float(w[19]);
        // With front 100 and back 300, e is 0.5 and both gains are 0.707. The squares of the gains
        // sum to 1, which keeps the power; back at or below front sends everything to the side
        // share.
        const float e = front + back > 0 ? std::clamp((back - front) / (front + back), 0.0f, 1.0f) : 0.0f;
        const float sideGain = std::sqrt(1.0f - e), backGain = std::sqrt(e);

        for (int t = 0; t < 9; ++t) {
            const Target& tg = kTargets[t];
            uint16_t vol = w[tg.volWord];
            const int16_t step = int16_t(w[tg.volWord + 1]);
            // A zero volume with a step must still be mixed, or a fade-in could not begin.
            if (!enabled[t] || (vol == 0 && step == 0)) continue;
            int32_t* bus = busOf[tg.bus][tg.channel] + kSub * k;
            const bool toAuxBLR = tg.bus == 2 && tg.channel < 2;
            for (int i = 0; i < kSub; ++i) {
                const int32_t c = int32_t((int64_t(vol) * s[i]) >> 15);
                bus[i] = int32_t(uint32_t(bus[i]) + uint32_t(c));  // the DSP's sums wrap; saturation is at output
                if (toAuxBLR) {
                    buses.auxBSide[tg.channel][kSub * k + i] += sideGain * float(c);
                    buses.auxBBack[tg.channel][kSub * k + i] += backGain * float(c);
                }
                vol = clampVol(vol + step);
            }
            w[tg.volWord] = vol;
        }
        if (voiceLog()) noteSeen(address, w, first, peak);
    }
    // Stores the final sample at each target's volume after its ramp. Disabled targets, and voices
    // that ran in no sub-frame, store 0.
    for (int t = 0; t < 9; ++t) {
        const Target& tg = kTargets[t];
        w[tg.lastWord] = enabled[t] ? uint16_t(int16_t(clamp16((int64_t(w[tg.volWord]) * last) >> 15))) : 0;
    }
    for (int i = 0; i < kWords; ++i) {
        pb[2 * i] = uint8_t(w[i] >> 8);
        pb[2 * i + 1] = uint8_t(w[i]);
    }
    watchHost(address, kBlockBytes, "DSP PB write-back");
}

}  // namespace

// Each row is a sinc under a cosine window that reaches zero at distance 2, sampled at the four
// taps and normalised. Row 0 comes out as 0, 32767, 0, 0.
void sonvekBuildPoly() {
    if (s_polyBuilt) return;
    s_polyBuilt = true;
    const auto weight = [](double x) {
        const double sinc = std::fabs(x) < 1e-9 ? 1.0 : std::sin(M_PI * x) / (M_PI * x);
        const double window = std::fabs(x) < 2 ? std::cos(M_PI * x / 4) : 0.0;
        return sinc * window;
    };
    for (int m = 0; m < 128; ++m) {
        const double u = m / 128.0;
        const double w0 = weight(-1 - u), w1 = weight(-u), w2 = weight(1 - u), w3 = weight(2 - u);
        const double sum = w0 + w1 + w2 + w3;
        const int16_t c0 = int16_t(std::lround(w0 / sum * 32767)), c1 = int16_t(std::lround(w1 / sum * 32767)),
                      c2 = int16_t(std::lround(w2 / sum * 32767));
        s_poly[m][0] = c0;
        s_poly[m][1] = c1;
        s_poly[m][2] = c2;
        s_poly[m][3] = int16_t(32767 - int16_t(c0 + c1 + c2));  // so that every row passes a constant unchanged
    }
}

const int16_t* sonvekPolyRow(int m) { return s_poly[m & 127]; }

void sonvekRenderChain(uint32_t first, const SonvekBuses& buses, uint64_t listNo) {
    uint32_t address = first & kAddrMask;
    for (int n = 0; n < kMaxBlocks && address != 0; ++n) {
        const uint8_t* head = physPtr(address, 4);
        if (!head) break;
        // The link is read before rendering, because updates may rewrite any word of the block,
        // including the link. A block that cannot be mapped whole is skipped and the walk goes on.
        const uint32_t next = be32(head) & kAddrMask;
        if (uint8_t* pb = physPtr(address, kBlockBytes)) renderBlock(address, pb, buses, listNo);
        address = next;
    }
}

// Runs on every 200th list and then clears the table, so each report covers its own interval.
// Blocks whose read ranges intersect are named as overlaps, seven at most within the 64
// characters.
void sonvekVoiceReport(uint64_t listNo) {
    if (!voiceLog() || listNo % 200 != 0) return;
    for (int i = 0; i < s_seenCount; ++i) {
        const Seen& e = s_seen[i];
        std::string others;
        for (int j = 0; j < s_seenCount; ++j) {
            const Seen& o = s_seen[j];
            if (j == i || o.low > e.high || e.low > o.high) continue;
            char buf[16];
            snprintf(buf, sizeof buf, " %08X", o.block);
            if (others.size() + strlen(buf) > 64) break;
            others += buf;
        }
        logf("voice",
             "%08X fmt %02X loop %u/%u first %07X read %07X-%07X loop %07X end %07X past end %u/%u peak %5d vol %04X "
             "L %04X R %04X BL %04X BR %04X%s%s",
             e.block, e.format, e.looping, e.stream, e.first, e.low, e.high, e.loop, e.end, e.pastEnd, e.subFrames,
             e.peak, e.env, e.mainL, e.mainR, e.auxBL, e.auxBR, others.empty() ? "" : " overlaps", others.c_str());
    }
    s_seenCount = 0;
}

}  // namespace rt
