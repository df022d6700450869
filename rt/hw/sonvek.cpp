/*
 * Runs the guest's audio command lists on the host, in place of the DSP program. sonvekDspMail
 * takes two mails, an announcement and then the list's address, and runList works through the
 * commands before the reply is given. The commands mix voices and studios on the main, aux A and
 * aux B buses and exchange them with guest memory. Beside the stereo mix, the code carries rear
 * sound in records matched by address and list number. output writes the stereo block for the
 * guest and keeps an eight-channel version, which sonvekDiscreteBlock later finds by comparing the
 * stereo bytes.
 */
#include "rt/hw/sonvek.h"

#include "rt/cpu.h"
#include "rt/debug.h"
#include "rt/hw/ai.h"
#include "rt/hw/sonvek_voice.h"
#include "rt/log.h"
#include "rt/memory.h"
#include "rt/region.h"
#include "rt/state_stream.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace rt {

namespace {

constexpr int N = kSonvekSamples;
constexpr uint32_t kAddrMask = 0x1FFFFFF;
constexpr uint32_t kListReply = 0xDCD10001;
constexpr int kMaxCommands = 100'000;
// In guest memory a bus is three planes of N big-endian words, one channel after the other.
constexpr uint32_t kLrsBytes = 3 * N * 4;
constexpr uint32_t kLrBytes = 2 * N * 4;
constexpr uint32_t kOutBytes = N * 4;

// l and r repeat what rearMix put into the stereo mix, in the same wrapping integers, so that
// output can take it out again. The side and back parts go only to the extra channels.
struct Rear {
    int32_t l[N], r[N];
    float sideL[N], sideR[N], backL[N], backR[N];
};

// The rear sound that belongs to a studio's buffer in guest memory, which itself has no room for
// it. listNo tells a fresh record from a stale one.
struct StudioRear {
    uint32_t address;
    uint64_t listNo;
    Rear rear;
};

// A copy of aux B as it was uploaded for the effect, with the side and back split of its voices.
// rearMix compares the returned samples with it.
struct RearUpload {
    uint32_t address;
    int32_t lr[2][N];
    float side[2][N], back[2][N];
};

// One finished output: the stereo bytes act as the search key for the eight interleaved channels.
struct Block {
    uint32_t address;  // 0: empty
    uint8_t bytes[kOutBytes];
    int16_t channels[N * 8];
};

int32_t s_main[3][N], s_auxA[3][N], s_auxB[3][N], s_out[3][N], s_outS[N];
float s_auxBSide[2][N], s_auxBBack[2][N];
Rear s_studioRear, s_outRear;
bool s_studioHasRear = false;
StudioRear s_studioRears[16];
RearUpload s_rearUploads[8];
int s_rearUploadNext = 0;
Block s_blocks[8];
int s_blockNext = 0;

bool s_expectList = false;
uint32_t s_pendingFirstSize = 0;
// s_lists goes up before a list runs and s_listNo after it, so inside a list s_listNo + 1 equals
// s_lists.
uint64_t s_lists = 0, s_listNo = 0;
// The statistics count from here: s_lists itself keeps counting, the studio records are matched by it.
uint64_t s_listsAtStats = 0;
bool s_listDpl2 = false, s_dpl2 = false, s_outHasSurround = false;
bool s_started = false, s_dspLog = false, s_surroundNoted = false;
int s_unknownLogged = 0;
uint32_t s_lateLists = 0;

double s_surroundSums[8];
uint32_t s_outputs = 0;

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void putBe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Adds modulo 2^32 in unsigned arithmetic, since signed overflow would be undefined: 0x7FFFFFFF
// plus 1 gives the lowest negative value.
int32_t add32(int32_t a, int64_t b) { return int32_t(uint32_t(a) + uint32_t(b)); }
int16_t clamp16(int64_t v) { return int16_t(std::clamp<int64_t>(v, -32768, 32767)); }
// The clamp keeps the value within a 32-bit long, as lround has no defined result for one that
// does not fit.
int64_t roundF(float v) { return std::lround(std::clamp(v, -1e9f, 1e9f)); }
// Volume 0x8000 is a gain of 1, so 0x4000 turns 1000 into 500. The product needs 64 bits before
// the shift.
int32_t scaled(uint16_t volume, int32_t x) { return int32_t((int64_t(volume) * x) >> 15); }

void readLRS(uint32_t address, int32_t (*ch)[N], bool add) {
    const uint8_t* p = physPtr(address & kAddrMask, kLrsBytes);
    // An address without memory behind it leaves the channels as they were, which for an adding
    // read means silence.
    if (!p) return;
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < N; ++i) {
            const int32_t v = int32_t(be32(p + 4 * (c * N + i)));
            ch[c][i] = add ? add32(ch[c][i], v) : v;
        }
}

void writeLRS(uint32_t address, int32_t (*ch)[N]) {
    address &= kAddrMask;
    uint8_t* p = physPtr(address, kLrsBytes);
    if (!p) return;
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < N; ++i) putBe32(p + 4 * (c * N + i), uint32_t(ch[c][i]));
    watchHost(address, kLrsBytes, "DSP buffer upload");
}

// The gain is 1.0 for a plain copy. The integer parts drop their fraction, while the side and back
// parts keep it.
void addRear(Rear& to, const Rear& from, float gain) {
    for (int i = 0; i < N; ++i) {
        to.l[i] = add32(to.l[i], int32_t(float(from.l[i]) * gain));
        to.r[i] = add32(to.r[i], int32_t(float(from.r[i]) * gain));
        to.sideL[i] += from.sideL[i] * gain;
        to.sideR[i] += from.sideR[i] * gain;
        to.backL[i] += from.backL[i] * gain;
        to.backR[i] += from.backR[i] * gain;
    }
}

void setUp(uint32_t address) {
    int32_t(*const chans[9])[N] = {&s_main[0], &s_main[1], &s_main[2], &s_auxA[0], &s_auxA[1],
                                   &s_auxA[2], &s_auxB[0], &s_auxB[1], &s_auxB[2]};
    // Nine entries of six bytes, a 32-bit start and a signed 16-bit step for each channel. Start
    // 100 with step -2 gives 100, 98, 96 and so on; an unreadable table gives silence.
    const uint8_t* p = physPtr(address & kAddrMask, 54);
    for (int c = 0; c < 9; ++c) {
        const uint32_t start = p ? be32(p + 6 * c) : 0;
        const int32_t step = p ? int16_t(be16(p + 6 * c + 4)) : 0;
        for (int i = 0; i < N; ++i) (*chans[c])[i] = int32_t(start + uint32_t(step * i));
    }
    // The rear data starts anew with the buses, or sound from the studio set up before would leak
    // into this one.
    memset(s_auxBSide, 0, sizeof s_auxBSide);
    memset(s_auxBBack, 0, sizeof s_auxBBack);
    memset(&s_studioRear, 0, sizeof s_studioRear);
    s_studioHasRear = false;
}

void downloadMix(uint32_t address, uint16_t mainVol, uint16_t auxAVol, uint16_t auxBVol) {
    address &= kAddrMask;
    if (const uint8_t* p = physPtr(address, kLrsBytes)) {
        for (int c = 0; c < 3; ++c)
            for (int i = 0; i < N; ++i) {
                const int32_t x = int32_t(be32(p + 4 * (c * N + i)));
                s_main[c][i] = add32(s_main[c][i], scaled(mainVol, x));
                s_auxA[c][i] = add32(s_auxA[c][i], scaled(auxAVol, x));
                const int32_t b = scaled(auxBVol, x);
                s_auxB[c][i] = add32(s_auxB[c][i], b);
                // Aux B sound from a download has no split of its own and counts wholly as side
                // sound. The third channel is left out, as the side record has only left and
                // right.
                if (c < 2) s_auxBSide[c][i] += float(b);
            }
    }
    // A studio mixed into this one brings the rear sound it carried in the list before.
    if (mainVol == 0) return;
    for (const StudioRear& e : s_studioRears) {
        // Only a record from the list just before counts: in list 8 that is one stored in list 7.
        // An older one would bring back sound that has already been played.
        if (e.address != address || e.listNo + 1 != s_lists) continue;
        addRear(s_studioRear, e.rear, float(mainVol) / 32768.0f);
        s_studioHasRear = true;
    }
}

void studioUpload(uint32_t address) {
    address &= kAddrMask;
    writeLRS(address, s_main);
    if (!s_studioHasRear) return;
    int slot = -1;
    for (int i = 0; i < 16; ++i)
        if (s_studioRears[i].address == address) slot = i;
    // With no record for this address, one older than the previous list can go, because neither
    // downloadMix nor outputMix would match it any more. If there is none, the list number picks
    // the slot to overwrite.
    for (int i = 0; i < 16 && slot < 0; ++i)
        if (s_studioRears[i].listNo + 1 < s_lists) slot = i;
    if (slot < 0) slot = int(s_lists % 16);
    s_studioRears[slot].address = address;
    s_studioRears[slot].listNo = s_lists;
    s_studioRears[slot].rear = s_studioRear;
}

void outputMix(uint32_t address) {
    address &= kAddrMask;
    readLRS(address, s_out, true);
    for (const StudioRear& e : s_studioRears)
        if (e.address == address && e.listNo == s_lists) addRear(s_outRear, e.rear, 1.0f);
}

// The library mixes auxB's effect output into main as a matrix (L plus, R minus); the rear record mirrors it.
void rearMix(uint32_t up, uint32_t down) {
    up &= kAddrMask;
    down &= kAddrMask;
    if (uint8_t* p = physPtr(up, kLrBytes)) {
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < N; ++i) putBe32(p + 4 * (c * N + i), uint32_t(s_auxB[c][i]));
        watchHost(up, kLrBytes, "DSP aux B L/R upload");
    }
    // A new upload to a known address replaces its old snapshot, so the search below finds at most
    // one for an address in use.
    int slot = -1;
    for (int i = 0; i < 8; ++i)
        if (s_rearUploads[i].address == up) slot = i;
    if (slot < 0) slot = s_rearUploadNext;
    // The ring moves on only when its own next slot was taken, which keeps the snapshot just
    // stored from being the next one overwritten.
    if (slot == s_rearUploadNext) s_rearUploadNext = (s_rearUploadNext + 1) % 8;
    RearUpload& u = s_rearUploads[slot];
    u.address = up;
    memcpy(u.lr[0], s_auxB[0], sizeof u.lr[0]);
    memcpy(u.lr[1], s_auxB[1], sizeof u.lr[1]);
    memcpy(u.side, s_auxBSide, sizeof u.side);
    memcpy(u.back, s_auxBBack, sizeof u.back);

    s_listDpl2 = true;
    const uint8_t* q = physPtr(down, kLrBytes);
    if (!q) return;
    const RearUpload* snap = nullptr;
    for (const RearUpload& r : s_rearUploads)
        if (r.address == down) snap = &r;
    int32_t* rear[2] = {s_studioRear.l, s_studioRear.r};
    float* side[2] = {s_studioRear.sideL, s_studioRear.sideR};
    float* back[2] = {s_studioRear.backL, s_studioRear.backR};
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < N; ++i) {
            const int32_t x = int32_t(be32(q + 4 * (c * N + i)));
            // The right channel is subtracted, but the rear record below keeps it with a plus
            // sign; output relies on these signs. The negation is done in 64 bits because the
            // lowest 32-bit value has no positive counterpart.
            s_main[c][i] = c == 0 ? add32(s_main[c][i], x) : add32(s_main[c][i], -int64_t(x));
            rear[c][i] = add32(rear[c][i], x);
            if (snap && x == snap->lr[c][i]) {  // the effect left it alone: keep the voices' own split
                side[c][i] += snap->side[c][i];
                back[c][i] += snap->back[c][i];
            } else {
                // A sample the effect has changed can no longer be split, so all of it goes to the
                // side: 480 coming back for an uploaded 500 adds 480 there and nothing to the
                // back.
                side[c][i] += float(x);
            }
        }
    s_studioHasRear = true;
}

void outputStart(uint32_t address) {
    const uint8_t* p = physPtr(address & kAddrMask, kOutBytes);
    s_outHasSurround = false;
    for (int i = 0; i < N; ++i) {
        const int32_t v = p ? int32_t(be32(p + 4 * i)) : 0;
        // The surround enters the left channel negated and the right one as it is. s_outS keeps
        // the plain value so that output can undo both.
        s_out[0][i] = -v;
        s_out[1][i] = v;
        s_out[2][i] = 0;
        s_outS[i] = v;
        if (v) s_outHasSurround = true;
    }
    memset(&s_outRear, 0, sizeof s_outRear);
}

// The sum of squares is averaged over 8000 samples and set against 32768 squared, so full scale
// reads 0 dB. Zero is handled apart because its logarithm is minus infinity.
double dbOf(double sum) { return sum == 0 ? -120.0 : 10.0 * std::log10(sum / 8000.0 / double(1u << 30)); }

void surroundDiagnostics(const Block& b) {
    static const bool on = envFlag("CVN_SURROUND_LOG");
    if (!on) return;
    for (int i = 0; i < N; ++i) {
        const double v[8] = {double(s_out[0][i]),  double(s_out[1][i]),   double(s_outS[i]),
                             double(s_outRear.l[i]), double(s_outRear.r[i]), double(b.channels[8 * i]),
                             double(b.channels[8 * i + 1]), double(s_outRear.backL[i]) + s_outRear.backR[i]};
        for (int k = 0; k < 8; ++k) s_surroundSums[k] += v[k] * v[k];
    }
    if (++s_outputs % 50 != 0) return;
    const double* s = s_surroundSums;
    logf("dsp", "surround: Lt %.1f Rt %.1f S %.1f rearL %.1f rearR %.1f FL %.1f FR %.1f back %.1f dB", dbOf(s[0]),
         dbOf(s[1]), dbOf(s[2]), dbOf(s[3]), dbOf(s[4]), dbOf(s[5]), dbOf(s[6]), dbOf(s[7]));
    memset(s_surroundSums, 0, sizeof s_surroundSums);
}

void output(uint32_t surround, uint32_t out) {
    surround &= kAddrMask;
    out &= kAddrMask;
    if (uint8_t* p = physPtr(surround, kOutBytes)) {
        for (int i = 0; i < N; ++i) putBe32(p + 4 * i, uint32_t(s_out[2][i]));
        watchHost(surround, kOutBytes, "DSP surround");
    }
    uint8_t* p = physPtr(out, kOutBytes);
    if (!p) return;
    for (int i = 0; i < N; ++i) {
        // The guest's format is interleaved 16-bit big-endian, left before right; louder sums are
        // cut at the limits instead of wrapping.
        const uint16_t l = uint16_t(clamp16(s_out[0][i])), r = uint16_t(clamp16(s_out[1][i]));
        p[4 * i] = uint8_t(l >> 8);
        p[4 * i + 1] = uint8_t(l);
        p[4 * i + 2] = uint8_t(r >> 8);
        p[4 * i + 3] = uint8_t(r);
    }
    Block& b = s_blocks[s_blockNext];
    s_blockNext = (s_blockNext + 1) % 8;
    b.address = out;
    // Copied from guest memory after the write, so the key is exactly what a later reader of that
    // buffer sees.
    memcpy(b.bytes, p, kOutBytes);
    for (int i = 0; i < N; ++i) {
        // Held in 64 bits, so that adding several 32-bit values cannot overflow before clamp16.
        const int64_t s = s_outS[i], l = s_out[0][i], r = s_out[1][i], rl = s_outRear.l[i], rr = s_outRear.r[i];
        const int64_t diag = (s * 46340) >> 16;  // 0xB504: the surround at -3 dB on each rear speaker
        const int64_t half = s / 2;
        int16_t* c = b.channels + 8 * i;
        // Takes the encoded surround and rear back out of the stereo. With front 1000, surround
        // 200 and rear 50, the left mix is 1000 - 200 + 50 = 850, and 200 + 850 - 50 gives 1000
        // again. The right channel does the same with opposite signs.
        c[0] = clamp16(s + l - rl);
        c[1] = clamp16(r - s + rr);
        c[2] = clamp16(diag + rl);
        c[3] = clamp16(diag + rr);
        // A surround sample of 1000 gives 707 on each of channels 2 and 3, and 500 on each of the
        // four below.
        c[4] = clamp16(half + roundF(s_outRear.backL[i]));
        c[5] = clamp16(half + roundF(s_outRear.backR[i]));
        c[6] = clamp16(half + roundF(s_outRear.sideL[i]));
        c[7] = clamp16(half + roundF(s_outRear.sideR[i]));
    }
    surroundDiagnostics(b);
    if (s_outHasSurround && !s_surroundNoted) {
        s_surroundNoted = true;
        logf("dsp", "Sonvek: surround channel in use");
    }
    watchHost(out, kOutBytes, "DSP output");
    if (aiTraceOn()) aiTraceEvent('M', out);
}

void runList(uint32_t address) {
    address &= kAddrMask;
    // The bound ends a list whose jump command leads back into itself; jumps count as commands
    // too.
    for (int n = 0; n < kMaxCommands; ++n) {
        const uint8_t* p = physPtr(address, 16);
        if (!p) return;
        const uint16_t cmd = be16(p);
        if (s_dspLog && s_lists <= 3) logf("dsp", "cmd %u at %08X", cmd, address);
        // Operands follow the 16-bit command directly and so are not word-aligned, which is why
        // they are read byte by byte. They are read for every command, also where they mean
        // nothing.
        const uint32_t a = be32(p + 2), b = be32(p + 6);
        uint32_t length = 0;
        switch (cmd) {
        case 0: setUp(a); length = 6; break;
        case 1: downloadMix(a, be16(p + 6), be16(p + 8), be16(p + 10)); length = 12; break;
        case 2:
            sonvekRenderChain(a, {s_main, s_auxA, s_auxB, s_auxBSide, s_auxBBack}, s_listNo + 1);
            // This command's length varies: when the half-word after the address is 3, one more
            // half-word follows.
            length = be16(p + 6) == 3 ? 8 : 6;
            break;
        case 3: length = 2; break;
        case 4:
        case 5:
            // The bus is uploaded before the other buffer is added to main, so if both addresses
            // are equal the fresh data is what gets mixed.
            writeLRS(a, cmd == 4 ? s_auxA : s_auxB);
            readLRS(b, s_main, true);
            length = 10;
            break;
        case 6: studioUpload(a); length = 6; break;
        case 9: outputMix(a); length = 6; break;
        // A jump sets the address itself, and continue skips the step by length at the end of the
        // loop.
        case 13: address = a & kAddrMask; continue;
        case 14: output(a, b); length = 10; break;
        case 15:
            // The end of the list. Only here is it known whether a rearMix ran, and the message
            // appears only when that differs from the last completed list.
            if (s_listDpl2 != s_dpl2) {
                s_dpl2 = s_listDpl2;
                logf("dsp", "Sonvek: Pro Logic II mixing %s (rear channels encoded into the stereo)",
                     s_dpl2 ? "on" : "off");
            }
            return;
        case 16: rearMix(a, b); length = 10; break;
        case 17: outputStart(a); length = 6; break;
        case 18: length = 10; break;
        default:
            if (s_unknownLogged < 8) {
                ++s_unknownLogged;
                logf("dsp", "Sonvek: unknown command %u at %08X", cmd, address);
            }
            // Without the command's length the next one cannot be found, so the rest of the list
            // is dropped.
            return;
        }
        address = (address + length) & kAddrMask;
    }
}

}  // namespace

bool sonvekDspMail(uint32_t mail, uint32_t& reply) {
    if (!s_started) {
        s_started = true;
        // Done once, at the first mail and so before any list can render a voice.
        sonvekBuildPoly();
        s_dspLog = envFlag("CVN_DSP_LOG");
    }
    if (!s_expectList) {
        // The high half marks the announcement and the low half is a size: 0xBABE0040 stores 0x40.
        // The next mail is then taken as a list address whatever it holds.
        if ((mail >> 16) == 0xBABE) {
            s_pendingFirstSize = mail & 0xFFFF;
            s_expectList = true;
        } else if (s_dspLog) {
            logf("dsp", "Sonvek: mail %08X ignored", mail);
        }
        return false;
    }
    s_expectList = false;
    ++s_lists;
    // Cleared for each list, set by rearMix and looked at by the end command.
    s_listDpl2 = false;
    runList(mail);
    ++s_listNo;
    sonvekVoiceReport(s_listNo);
    reply = kListReply;
    // True means that reply holds an answer; the announcement and ignored mails return false and
    // leave reply untouched.
    return true;
}

const int16_t* sonvekDiscreteBlock(const uint8_t* data, uint32_t frames) {
    if (frames != N) return nullptr;
    for (const Block& b : s_blocks)
        if (b.address != 0 && memcmp(b.bytes, data, kOutBytes) == 0) return b.channels;
    return nullptr;
}

std::string sonvekDspStats() {
    char buf[96];
    snprintf(buf, sizeof buf, "%llu lists, %llu voice frames",
             (unsigned long long)(s_lists - s_listsAtStats), (unsigned long long)s_voices);
    // Each call reports what was counted since the previous one, so asking for the text also
    // restarts the count.
    s_listsAtStats = s_lists;
    s_voices = 0;
    return buf;
}

void sonvekSaveState(state::Writer& w) {
    w.tag("SONV");
    w.raw(&s_pendingFirstSize, 4);
    // Only the mail exchange is saved, as a state may fall between the two mails. The flag goes
    // out as one byte, independent of how bool is stored.
    const uint8_t expect = s_expectList;
    w.raw(&expect, 1);
}

void sonvekLoadState(state::Reader& r) {
    // The reader zero-fills every read once it has failed, which gives the defaults for a short section.
    r.tag("SONV");
    uint32_t size = 0;
    uint8_t expect = 0;
    r.raw(&size, 4);
    r.raw(&expect, 1);
    s_pendingFirstSize = size;
    s_expectList = expect != 0;
}

void hle_salBuildCommandList(Ctx& ctx) {
    static const GuestFn orig = origFn("salBuildCommandList");
    // The library measures its lateness against the interrupt and, when late, would thin the mix; here the
    // list runs in no DSP time at all, so the measure says nothing.
    if (ctx.gpr[4] > 3000 && ++s_lateLists <= 20)
        logf("sonvek", "command list started %u us after the AI interrupt (ignored)", ctx.gpr[4]);
    // Set to 0 for every call, late or not, because the original function reads its argument from
    // this register.
    ctx.gpr[4] = 0;
    orig(ctx);
}

}  // namespace rt
