/*
 * Feeds blocks of game sound to an SDL stream and keeps the amount waiting there near a target
 * length. Each block goes through push, which measures its peak, lays it out with compose, reads
 * the stream's queue and then queues or drops it. The queue length drives the rest: playback
 * starts at the target, pauses when nearly empty, has its speed nudged in between, and the device
 * is reopened after a second of overflow. init comes first, because it sets the speaker choice,
 * target and rate that openStream uses; the public functions cope with a null s_stream.
 */
#include "rt/hw/audio_out.h"

#include "rt/events.h"
#include "rt/hw/ai.h"
#include "rt/hw/sonvek.h"
#include "rt/log.h"
#include "rt/settings.h"

#include <SDL3/SDL.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace rt::audio {

namespace {

// Ticks of tbNow in one second; differences between two tbNow values are compared with it.
constexpr uint64_t kSecondTicks = 40'500'000;

SDL_AudioStream* s_stream = nullptr;
bool s_sdlAudio = false;
uint32_t s_rate = 0;
int s_channels = 2;
int s_speakers = 0;
// Kept apart from the stream so that openStream can apply it again to a new one.
float s_gain = 1.0f;
float s_ratio = 1.0f;
double s_targetMs = 50;
bool s_playing = false;
// Smoothed queue length in milliseconds, which push compares with s_targetMs to choose the ratio.
double s_avgMs = 0;
// Time of the first dropped block in an unbroken run of drops; 0 while blocks are being accepted.
uint64_t s_fullSinceTb = 0;
int s_deviceRate = 0, s_deviceFrames = 0;
uint64_t s_underruns = 0, s_dropped = 0;
int s_resumeFailures = 0;

// Counters for perfText, which takes and zeroes them. They are separate from s_underruns and
// s_dropped, which keep running totals for the log.
std::atomic<uint64_t> s_perfBlocks{0}, s_perfGaps{0}, s_perfDropped{0}, s_perfReopened{0};
std::atomic<int32_t> s_perfPeak{0};
std::atomic<uint64_t> s_perfQueueSum{0}, s_perfQueueCount{0};
// In tenths of a millisecond. The minimum starts far above real queue lengths so that the first
// measurement replaces it.
std::atomic<uint32_t> s_perfQueueMin{0x40000000}, s_perfQueueMax{0};

FILE* s_dump = nullptr;
// 0 until the first block is pushed, then fixed: a later speaker change must not alter the frame
// size inside a file already begun.
int s_dumpChannels = 0;
uint32_t s_dumpRate = 0;
uint32_t s_dumpBytes = 0;

// Scratch buffer shared by the dump and the stream. dumpBlock overwrites it, so push composes
// again for the stream afterwards.
std::vector<int16_t> s_compose;

// CVN_AUDIO_LOG's per-second view of the queue.
struct QueueLog {
    // underruns and dropped hold the running totals at the start of the interval; logQueue
    // subtracts them to get the interval's own counts.
    uint64_t sinceTb = 0, blocks = 0, underruns = 0, dropped = 0;
    double min = 1e9, max = 0;
    int quietBlocks = 0;
} s_log;

bool audioLog() {
    static const bool on = envFlag("CVN_AUDIO_LOG");
    return on;
}

const char* layoutName(int channels) { return channels >= 8 ? "7.1" : channels >= 6 ? "5.1" : "stereo"; }

std::string deviceName(SDL_AudioDeviceID id) {
    const char* name = id ? SDL_GetAudioDeviceName(id) : nullptr;
    return name ? name : "?";
}

// Returns 0 when SDL audio is not up or the query fails, which channelsFor turns into stereo.
int defaultDeviceChannels() {
    if (!s_sdlAudio) return 0;
    SDL_AudioSpec spec{};
    int frames = 0;
    if (!SDL_GetAudioDeviceFormat(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &spec, &frames)) return 0;
    return spec.channels;
}

// The device is queried only for the automatic setting; an explicit speaker choice stands whatever
// the device reports.
int chooseChannels() { return channelsFor(s_speakers, s_speakers == 0 ? defaultDeviceChannels() : 0); }

void setRatio(float r) {
    s_ratio = r;
    if (s_stream) SDL_SetAudioStreamFrequencyRatio(s_stream, r);
}

// Needs an open stream. The ratio goes back to 1 so that the next start does not inherit a
// correction meant for the old queue.
void pauseOutput() {
    SDL_PauseAudioStreamDevice(s_stream);
    s_playing = false;
    if (s_ratio != 1.0f) setRatio(1.0f);
}

void openStream() {
    const int channels = chooseChannels();
    const SDL_AudioSpec spec{SDL_AUDIO_S16LE, channels, int(s_rate)};
    // SDL opens this device paused, which is why s_playing is cleared below; push resumes it once
    // enough sound is queued.
    s_stream = SDL_OpenAudioDeviceStream(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &spec, nullptr, nullptr);
    if (!s_stream) {
        logf("audio", "no audio device: %s", SDL_GetError());
        return;
    }
    s_channels = channels;
    SDL_SetAudioStreamGain(s_stream, s_gain);
    s_playing = false;
    s_ratio = 1.0f;
    s_fullSinceTb = 0;
    const SDL_AudioDeviceID device = SDL_GetAudioStreamDevice(s_stream);
    SDL_AudioSpec deviceSpec{};
    int frames = 0;
    if (SDL_GetAudioDeviceFormat(device, &deviceSpec, &frames)) {
        s_deviceRate = deviceSpec.freq;
        s_deviceFrames = frames;
    }
    const char* driver = SDL_GetCurrentAudioDriver();
    logf("audio",
         "output: %u Hz %s, %.0f ms buffered, on %s (%d channels; the device takes %d frames at %d Hz, %.1f ms, "
         "through %s)",
         s_rate, layoutName(channels), s_targetMs, deviceName(device).c_str(), defaultDeviceChannels(), s_deviceFrames,
         s_deviceRate, s_deviceRate ? s_deviceFrames * 1000.0 / s_deviceRate : 0.0, driver ? driver : "?");
}

void reopen(const char* reason) {
    logf("audio", "output %s: opening the default device again", reason);
    // Destroying the stream also closes its device and discards what was queued. If opening fails,
    // s_stream stays null and deviceEvent can try again when a device is added.
    SDL_DestroyAudioStream(s_stream);
    s_stream = nullptr;
    openStream();
}

void checkLayout(const char* reason) {
    if (s_stream && chooseChannels() != s_channels) reopen(reason);
}

void writeWavHeader() {
    const uint32_t channels = uint32_t(s_dumpChannels), rate = s_dumpRate;
    uint8_t h[44];
    const auto put32 = [&](int at, uint32_t v) {
        for (int i = 0; i < 4; ++i) h[at + i] = uint8_t(v >> (8 * i));
    };
    const auto put16 = [&](int at, uint32_t v) {
        h[at] = uint8_t(v);
        h[at + 1] = uint8_t(v >> 8);
    };
    memcpy(h, "RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes, so it is the other 36 header bytes plus the
    // samples: 640 bytes of sound give 676.
    put32(4, 36 + s_dumpBytes);
    memcpy(h + 8, "WAVEfmt ", 8);
    put32(16, 16);
    put16(20, 1);
    put16(22, channels);
    put32(24, rate);
    put32(28, rate * channels * 2);
    put16(32, channels * 2);
    put16(34, 16);
    memcpy(h + 36, "data", 4);
    put32(40, s_dumpBytes);
    fseek(s_dump, 0, SEEK_SET);
    fwrite(h, 1, sizeof h, s_dump);
    // Back to the end, or the next block would overwrite the samples after the header.
    fseek(s_dump, 0, SEEK_END);
}

// The stream is declared S16LE and WAV samples are little-endian too, so only a big-endian host
// has to swap.
void toLittleEndian(std::vector<int16_t>& v) {
    if constexpr (std::endian::native == std::endian::big)
        for (int16_t& s : v) s = int16_t(__builtin_bswap16(uint16_t(s)));
}

void dumpBlock(const uint8_t* data, uint32_t frames, uint32_t rate, const int16_t* discrete) {
    if (!s_dumpRate) s_dumpRate = rate;
    compose(data, frames, s_dumpChannels, discrete, s_compose);
    toLittleEndian(s_compose);
    fwrite(s_compose.data(), 2, s_compose.size(), s_dump);
    s_dumpBytes += uint32_t(s_compose.size() * 2);
    // Rewriting the header after each block keeps its sizes in step with the samples, so no
    // closing step is needed to fill them in.
    writeWavHeader();
}

template <class T>
void storeMax(std::atomic<T>& a, T v) {
    // A separate load and store, so two threads raising the same maximum at once could lose one of
    // the values.
    if (v > a.load(std::memory_order_relaxed)) a.store(v, std::memory_order_relaxed);
}
template <class T>
void storeMin(std::atomic<T>& a, T v) {
    if (v < a.load(std::memory_order_relaxed)) a.store(v, std::memory_order_relaxed);
}

void logQueue(double q, int peak) {
    QueueLog& l = s_log;
    ++l.blocks;
    l.min = std::min(l.min, q);
    l.max = std::max(l.max, q);
    // Tested before the count is updated, so it sees the quiet blocks preceding this one. Peaks
    // from 300 to 2000 end a quiet run without a message.
    if (peak > 2000 && l.quietBlocks >= 8) logf("audio", "sound starts (peak %d) with %.1f ms queued", peak, q);
    l.quietBlocks = peak <= 299 ? l.quietBlocks + 1 : 0;
    const uint64_t now = tbNow();
    if (!l.sinceTb) l.sinceTb = now;
    if (now - l.sinceTb <= kSecondTicks) return;
    logf("audio", "%llu blocks/s, queue %.1f-%.1f ms (avg %.1f), ratio %.4f, underruns %llu, dropped %llu",
         (unsigned long long)l.blocks, l.min, l.max, s_avgMs, s_ratio, (unsigned long long)(s_underruns - l.underruns),
         (unsigned long long)(s_dropped - l.dropped));
    // Starts the next interval from the current totals. quietBlocks carries over, since silence
    // may span two intervals.
    l = {now, 0, s_underruns, s_dropped, 1e9, 0, l.quietBlocks};
}

// CVN_AUDIO_STALL_TEST: pauses the device once behind the game's back, for the overflow path to repair.
void stallTest() {
    static const char* env = getenv("CVN_AUDIO_STALL_TEST");
    static const double seconds = env && *env ? atof(env) : -1;
    static uint64_t firstTb = 0;
    static bool done = false;
    // The delay runs from the first block seen while playing, not from program start.
    if (seconds < 0 || done || !s_playing) return;
    const uint64_t now = tbNow();
    if (!firstTb) firstTb = now;
    if (double(now - firstTb) < seconds * kSecondTicks) return;
    done = true;
    logf("audio", "stall test: output paused behind the game's back");
    // s_playing stays true on purpose: push then believes the device is draining, sees the queue
    // pass its limit and reopens after a second.
    SDL_PauseAudioStreamDevice(s_stream);
}

}  // namespace

int channelsFor(int speakers, int deviceChannels) {
    switch (speakers) {
    case 1: return 2;
    case 2: return 6;
    case 3: return 8;
    // Automatic rounds down to a supported layout: 7 device channels give 6, and 4 give 2.
    default: return deviceChannels >= 8 ? 8 : deviceChannels >= 6 ? 6 : 2;
    }
}

double targetMs() { return s_targetMs; }

SDL_AudioStream* outputStream() { return s_stream; }

void init() {
    if (const char* path = getenv("CVN_AUDIO_DUMP"); path && *path) {
        if (s_dump) fclose(s_dump);
        s_dump = fopen(path, "wb");
        s_dumpChannels = 0;
        s_dumpRate = 0;
        s_dumpBytes = 0;
        if (s_dump) {
            logf("audio", "writing %s", path);
            // Reserves the header's 44 bytes, which writeWavHeader fills in later. The dump is
            // opened before the CVN_NO_AUDIO return, so it also works without a device.
            const uint8_t zeros[44] = {};
            fwrite(zeros, 1, sizeof zeros, s_dump);
        }
    }
    const char* ms = getenv("CVN_AUDIO_MS");
    // The upper bound stays below the 150 ms at which push drops blocks; a target far beyond that
    // would never be reached and playback would not start.
    s_targetMs = ms && *ms ? std::clamp(atof(ms), 10.0, 120.0) : 50.0;
    s_speakers = int(settings::get().speakers);
    if (envFlag("CVN_NO_AUDIO")) return;
    if (!s_sdlAudio) {
        if (!SDL_InitSubSystem(SDL_INIT_AUDIO)) {
            logf("audio", "no audio: %s", SDL_GetError());
            return;
        }
        s_sdlAudio = true;
    }
    s_rate = 32000;
    if (!s_stream) openStream();
}

uint32_t compose(const uint8_t* data, uint32_t frames, int channels, const int16_t* discrete,
                 std::vector<int16_t>& out) {
    // Zero-filling matters: channels 2 and 3 of the wider layouts, centre and low-frequency in
    // SDL's order, are not written below and stay silent.
    out.assign(size_t(frames) * channels, 0);
    for (uint32_t f = 0; f < frames; ++f) {
        int16_t* o = out.data() + size_t(f) * channels;
        if (discrete) {
            const int16_t* d = discrete + 8 * f;
            o[0] = d[0];
            o[1] = d[1];
            // The 6-channel layout takes its rear pair from discrete channels 2 and 3, while the
            // 8-channel layout takes channels 4 to 7 straight across. Stereo uses just the first
            // pair.
            if (channels == 6) {
                o[4] = d[2];
                o[5] = d[3];
            } else if (channels == 8) {
                for (int c = 4; c < 8; ++c) o[c] = d[c];
            }
        } else {
            o[0] = int16_t(data[4 * f] << 8 | data[4 * f + 1]);
            o[1] = int16_t(data[4 * f + 2] << 8 | data[4 * f + 3]);
        }
    }
    // Four bytes a frame of the input block, whatever the output layout: 160 frames return 640.
    return frames * 4;
}

void push(const uint8_t* data, uint32_t frames, uint32_t rate) {
    int peak = 0;
    for (uint32_t i = 0; i < frames * 2; ++i) {
        // Widened to int so that -32768 can be negated to 32768, which perfText shows as 100%.
        const int v = int16_t(data[2 * i] << 8 | data[2 * i + 1]);
        peak = std::max(peak, v < 0 ? -v : v);
    }
    s_perfBlocks.fetch_add(1, std::memory_order_relaxed);
    storeMax(s_perfPeak, int32_t(peak));

    if (s_dump && !s_dumpChannels) s_dumpChannels = s_stream ? s_channels : chooseChannels();
    const int16_t* discrete = nullptr;
    // Fetched once and shared, since the file and the stream may have different layouts. With a
    // null result compose falls back to the block's own stereo.
    if ((s_stream && s_channels > 2) || (s_dump && s_dumpChannels > 2)) discrete = sonvekDiscreteBlock(data, frames);
    if (s_dump) dumpBlock(data, frames, rate, discrete);
    if (!s_stream) return;

    compose(data, frames, s_channels, discrete, s_compose);
    toLittleEndian(s_compose);
    if (rate != s_rate) {
        const SDL_AudioSpec spec{SDL_AUDIO_S16LE, s_channels, int(rate)};
        SDL_SetAudioStreamFormat(s_stream, &spec, nullptr);
        // Must follow the format change: the queue arithmetic below uses s_rate, and so does a
        // later reopen.
        s_rate = rate;
    }
    // Stereo at 32000 Hz is 128 bytes a millisecond, so 6400 queued bytes are 50 ms. A failed
    // query returns -1 and counts as empty.
    const double bytesPerMs = s_rate * 2.0 * s_channels / 1000.0;
    const int queued = std::max(SDL_GetAudioStreamQueued(s_stream), 0);
    const double q = queued / bytesPerMs;
    if (s_playing) {
        const uint32_t tenths = uint32_t(q * 10);
        s_perfQueueSum.fetch_add(tenths, std::memory_order_relaxed);
        s_perfQueueCount.fetch_add(1, std::memory_order_relaxed);
        storeMin(s_perfQueueMin, tenths);
        storeMax(s_perfQueueMax, tenths);
    }
    if (audioLog()) logQueue(q, peak);
    stallTest();

    // Under 2 ms counts as a gap. Pausing lets the queue build up to the target again instead of
    // stuttering from block to block.
    if (s_playing && q < 2) {
        ++s_underruns;
        s_perfGaps.fetch_add(1, std::memory_order_relaxed);
        pauseOutput();
    }
    if (q > 150) {
        ++s_dropped;
        s_perfDropped.fetch_add(1, std::memory_order_relaxed);
        const uint64_t now = tbNow();
        if (!s_fullSinceTb) {
            s_fullSinceTb = now;
        } else if (now - s_fullSinceTb > kSecondTicks) {
            s_perfReopened.fetch_add(1, std::memory_order_relaxed);
            reopen("stopped taking sound for a second");
        }
        // The block is dropped even after a reopen: s_compose is laid out for the old stream, and
        // the new one may have another channel count.
        return;
    }
    s_fullSinceTb = 0;
    SDL_PutAudioStreamData(s_stream, s_compose.data(), int(s_compose.size() * 2));
    // The queue including this block: 45 ms waiting plus 160 frames at 32000 Hz gives 50 ms.
    const double t = q + frames * 1000.0 / rate;
    if (s_playing) {
        // Each block moves the average by a hundredth of the difference, so single late or early
        // blocks hardly touch the pitch.
        s_avgMs += (t - s_avgMs) * 0.01;
        // With a 50 ms target, an average of 60 gives d = 0.2 and a ratio of 1.001, slightly
        // faster, which drains the excess. The clamp limits the change to 0.5% either way.
        const double d = std::clamp((s_avgMs - s_targetMs) / s_targetMs, -1.0, 1.0);
        const float r = float(1 + 0.005 * d);
        // Small changes are held back: every new ratio makes the resampler restart its phase.
        if (r != s_ratio && (std::fabs(r - s_ratio) >= 0.0002f || r == 1.0f)) setRatio(r);
    } else if (t >= s_targetMs) {
        // Starts the average at the target, so the ratio begins near 1 instead of reacting to an
        // old value.
        s_avgMs = s_targetMs;
        if (!SDL_ResumeAudioStreamDevice(s_stream) && s_resumeFailures++ < 5)
            logf("audio", "cannot start the output: %s", SDL_GetError());
        // Set even when resuming failed: if the device does not drain, the queue overflows and
        // push reopens it.
        s_playing = true;
    }
}

void flush() {
    if (!s_stream) return;
    SDL_ClearAudioStream(s_stream);
    // Without the pause, the next push would find an empty queue while playing and count a gap.
    if (s_playing) pauseOutput();
}

void setSpeakers(int speakers) {
    if (speakers == s_speakers) return;
    s_speakers = speakers;
    checkLayout("speakers changed");
}

// Without a stream, this is the layout that opening one now would choose.
int outputChannels() { return s_stream ? s_channels : chooseChannels(); }

void setGain(float gain) {
    if (gain == s_gain) return;
    s_gain = gain;
    if (s_stream) SDL_SetAudioStreamGain(s_stream, gain);
}

void deviceEvent(const SDL_Event* event) {
    const uint32_t type = event->type;
    if (type != SDL_EVENT_AUDIO_DEVICE_ADDED && type != SDL_EVENT_AUDIO_DEVICE_REMOVED &&
        type != SDL_EVENT_AUDIO_DEVICE_FORMAT_CHANGED)
        return;
    if (event->adevice.recording) return;
    const SDL_AudioDeviceID id = event->adevice.which;
    const bool ours = s_stream && SDL_GetAudioStreamDevice(s_stream) == id;
    const char* what = type == SDL_EVENT_AUDIO_DEVICE_ADDED     ? "added"
                       : type == SDL_EVENT_AUDIO_DEVICE_REMOVED ? "removed"
                                                                : "format changed";
    const std::string name = type == SDL_EVENT_AUDIO_DEVICE_REMOVED ? "" : deviceName(id);
    logf("audio", "playback device %u %s: %s%s", id, what, name.c_str(), ours ? " (the game's output)" : "");
    if (type == SDL_EVENT_AUDIO_DEVICE_REMOVED && ours) {
        s_perfReopened.fetch_add(1, std::memory_order_relaxed);
        reopen("device removed");
    } else if (s_speakers == 0) {
        checkLayout("speaker setup changed");
    }
    static const bool noAudio = envFlag("CVN_NO_AUDIO");
    // s_rate is nonzero once init has brought up SDL audio, so a device plugged in later can start
    // sound that had none.
    if (!s_stream && !noAudio && s_rate != 0 && type == SDL_EVENT_AUDIO_DEVICE_ADDED) openStream();
}

std::string perfText() {
    // Each exchange reads and resets in one step, so a count added in between falls into the next
    // report and is not lost.
    const uint64_t blocks = s_perfBlocks.exchange(0), gaps = s_perfGaps.exchange(0),
                   dropped = s_perfDropped.exchange(0), reopened = s_perfReopened.exchange(0);
    const int32_t peak = s_perfPeak.exchange(0);
    const uint64_t sum = s_perfQueueSum.exchange(0), count = s_perfQueueCount.exchange(0);
    const uint32_t qmin = s_perfQueueMin.exchange(0x40000000), qmax = s_perfQueueMax.exchange(0);
    char queue[128] = "";
    // No block was measured while playing, so there is no average to divide out and the minimum
    // still holds its starting value.
    if (count)
        snprintf(queue, sizeof queue, ", queued %.0f ms (%.0f-%.0f) + device %.0f ms", sum / 10.0 / count,
                 qmin / 10.0, qmax / 10.0, s_deviceRate ? s_deviceFrames * 1000.0 / s_deviceRate : 0.0);
    char buf[320];
    snprintf(buf, sizeof buf, "sound %llu blocks, peak %d%%, %llu gaps, %llu dropped%s%s, %s",
             (unsigned long long)blocks, peak * 100 / 32768, (unsigned long long)gaps, (unsigned long long)dropped,
             reopened ? ", output reopened" : "", queue, aiClockText().c_str());
    return buf;
}

}  // namespace rt::audio
