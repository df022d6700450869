/*
 * Drives audio DMA and the sample counter from the time base instead of per-sample work. Each run
 * of onAi is a block boundary: it latches the next address and length from the DSP registers,
 * raises the interrupt, pushes the samples to the output and schedules the following boundary from
 * s_aiDue. At normal speed a boundary may be held while the mix is pending, and aiCatchUpStep can
 * complete it as soon as the mix is in. The counter is computed on demand from a base count and a
 * base time, which aiWrite renews on every control write.
 */
#include "rt/hw/ai.h"

#include "rt/events.h"
#include "rt/hw/audio_out.h"
#include "rt/hw/dsp.h"
#include "rt/hw/hw.h"
#include "rt/hw/hw_internal.h"
#include "rt/hw/pi.h"
#include "rt/log.h"
#include "rt/memory.h"
#include "rt/region.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace rt {

double s_audioSpeed = 1.0;
bool s_audioMute = false;

namespace {

uint32_t ai[4] = {};

// Padding is explicit and zeroed, and the size is pinned at 12 bytes, because aiDmaSection hands
// over the struct whole.
struct AiDma {
    uint8_t running = 0;
    uint8_t padding[3] = {};
    uint32_t address = 0;
    uint32_t blocks = 0;
};
static_assert(sizeof(AiDma) == 12);
AiDma s_aiDma;
uint64_t s_aiCountBaseTb = 0;
uint32_t s_aiCountBase = 0;
// Time at which the current block ends; 0 means no cadence exists yet, so lateness is neither
// measured nor waited out.
uint64_t s_aiDue = 0;

std::atomic<uint64_t> s_aiBoundaries{0}, s_aiLateSumUs{0}, s_aiLateMaxUs{0}, s_aiLostBlocks{0};

struct AiEvent {
    uint64_t time;
    char kind;
    uint32_t value;
};
constexpr int kTraceEvents = 24;
AiEvent s_aiEvents[kTraceEvents] = {};
uint64_t s_aiEventCount = 0;
std::map<uint32_t, uint32_t> s_aiMixes, s_aiMixesPlayed;

// Drops the low five bits and everything above bit 25, so 0x80001234 becomes 0x1220. Addresses
// must pass through it before they are compared.
constexpr uint32_t kDmaMask = 0x3FFFFE0;
constexpr uint32_t kDspControl = 0x0A, kDmaStartHi = 0x30, kDmaStartLo = 0x32, kDmaControl = 0x36;
constexpr uint16_t kDmaPlay = 0x8000, kAudioIrqStatus = 0x8, kAudioIrqMask = 0x10;
constexpr uint32_t kAiControl = 0, kAiTiming = 3;
constexpr uint32_t kPlaying = 0x1, kCount48k = 0x2, kCountIrqMask = 0x4, kCountIrq = 0x8, kCountValid = 0x10,
                   kCountReset = 0x20, kDma32k = 0x40;
constexpr uint32_t kOutputBufferBytes = 2560;

// Read once per process. Just text that parses completely as zero turns it off; unset, empty or
// "off" leaves it on.
bool catchUpOn() {
    static const bool on = [] {
        const char* text = getenv("CVN_AI_CATCHUP");
        if (!text) return true;
        char* end = nullptr;
        const long v = strtol(text, &end, 10);
        return !(end != text && *end == 0 && v == 0);
    }();
    return on;
}

uint64_t mixWindow() { return catchUpOn() ? 4'050'000 : 810'000; }
uint64_t retryDelay() { return catchUpOn() ? 2'025 : 20'250; }

uint32_t nextBlock() { return (uint32_t(dspRegister(kDmaStartHi)) << 16 | dspRegister(kDmaStartLo)) & kDmaMask; }
bool irqEnabled() { return dspRegister(kDspControl) & kAudioIrqMask; }
bool irqUnacknowledged() { return dspRegister(kDspControl) & kAudioIrqStatus; }

// The sound library's driver record: output buffer, then two busy words of its frame.
const uint8_t* driverRecord() {
    static const uint32_t at = regionAddr(usa::kSoundDriver);
    return physPtr(at, 16);
}

bool sonvekPlaying() {
    const uint8_t* rec = driverRecord();
    if (!rec) return false;
    const uint32_t buffer = detail::loadBe<uint32_t>(rec) & kDmaMask;
    // The lower bound is tested first because the unsigned subtraction would wrap for an address
    // below the buffer.
    return buffer != 0 && s_aiDma.address >= buffer && s_aiDma.address - buffer < kOutputBufferBytes;
}

bool sonvekFrameBusy() {
    const uint8_t* rec = driverRecord();
    return rec && (detail::loadBe<uint32_t>(rec + 8) == 1 || detail::loadBe<uint32_t>(rec + 12) == 1);
}

// The mix for the next block is not in yet.
bool mixPending() { return irqUnacknowledged() || nextBlock() == s_aiDma.address || sonvekFrameBusy(); }

uint32_t countRate() { return (ai[kAiControl] & kCount48k) ? 48'000 : 32'000; }

uint32_t counterAt(uint64_t now) {
    // While stopped, the count stays frozen at the base.
    if (!(ai[kAiControl] & kPlaying)) return s_aiCountBase;
    return s_aiCountBase + uint32_t(uint64_t(countRate()) * (now - s_aiCountBaseTb) / kTbPerSecond);
}

void aiScheduleIrq() {
    if ((ai[kAiControl] & (kPlaying | kCountValid)) != (kPlaying | kCountValid)) {
        unschedule(kSlotAudioSamples);
        return;
    }
    const uint64_t now = tbNow();
    const uint32_t count = counterAt(now), timing = ai[kAiTiming];
    // A count already at or past the timing value gets a wait of one sample, not a wrapped
    // difference.
    const uint64_t remaining = count < timing ? timing - count : 1;
    schedule(kSlotAudioSamples, now + remaining * kTbPerSecond / countRate());
}

// Must run before onAi latches the new address, since it compares the queued block with the one
// just played.
void logBoundary(uint64_t now) {
    const double lateMs = s_aiDue != 0 && now > s_aiDue ? double(now - s_aiDue) * 1000.0 / kTbPerSecond : 0.0;
    const uint32_t next = nextBlock();
    const bool same = next == s_aiDma.address;
    const char* tail = same ? " = the block just played" : "";
    if (irqUnacknowledged())
        logf("ai", "boundary %.2f ms late: interrupt %s, next %08X%s", lateMs, "NOT handled", next, tail);
    else if (lateMs > 2.0 || same)
        logf("ai", "boundary %.2f ms late: interrupt %s, next %08X%s", lateMs, "handled", next, tail);
}

void atomicMax(std::atomic<uint64_t>& a, uint64_t v) {
    uint64_t old = a.load(std::memory_order_relaxed);
    // A failed exchange reloads old, so the loop ends once the stored maximum is at least v.
    while (old < v && !a.compare_exchange_weak(old, v, std::memory_order_relaxed)) {
    }
}

}  // namespace

void setAudioSpeed(double speed, bool mute) {
    // Clamping gives exactly 1.0 for normal or slower speeds, which the equality tests elsewhere
    // depend on.
    s_audioSpeed = std::max(1.0, speed);
    s_audioMute = mute;
}

void aiDmaControl(uint16_t value) {
    const bool wasRunning = s_aiDma.running;
    s_aiDma.running = (value & kDmaPlay) ? 1 : 0;
    if (!(value & kDmaPlay)) {
        unschedule(kSlotAudioDma);
        // A later start begins a new cadence instead of counting the stopped time as late blocks.
        s_aiDue = 0;
        return;
    }
    // A write during playback does not restart the block; onAi reads the length register again at
    // the next boundary.
    if (wasRunning) return;
    s_aiDma.address = nextBlock();
    s_aiDma.blocks = value & 0x7FFF;
    onAi();
}

uint16_t aiDmaBlocksLeft() { return s_aiDma.running ? uint16_t(s_aiDma.blocks) : 0; }

void onAi() {
    if (!s_aiDma.running) return;
    const uint64_t now = tbNow();
    const bool speed1 = s_audioSpeed == 1.0;
    // Holds the boundary and retries shortly. s_aiDue is left alone, so lateness keeps adding up
    // from the original due time, and once it reaches mixWindow the boundary goes ahead even
    // without a mix.
    if (speed1 && irqEnabled() && s_aiDue != 0 && now >= s_aiDue && now - s_aiDue < mixWindow() &&
        sonvekPlaying() && mixPending()) {
        schedule(kSlotAudioDma, now + retryDelay());
        return;
    }
    if (speed1 && aiTraceOn()) logBoundary(now);
    if (speed1 && s_aiDue != 0) {
        if (now > s_aiDue) {
            const uint64_t us = (now - s_aiDue) * 1'000'000 / kTbPerSecond;
            s_aiLateSumUs.fetch_add(us, std::memory_order_relaxed);
            atomicMax(s_aiLateMaxUs, us);
        }
        s_aiBoundaries.fetch_add(1, std::memory_order_relaxed);
    }

    // Latched before the interrupt is raised, so addresses the handler writes apply to the block
    // after this one.
    s_aiDma.address = nextBlock();
    s_aiDma.blocks = dspRegister(kDmaControl) & 0x7FFF;
    aiTraceEvent('B', s_aiDma.address);
    dspAudioDmaIrq();

    // One block is 32 bytes, or 8 frames of 4 bytes; 80 blocks make 640 frames, 20 ms at 32,000
    // Hz. A length of zero counts as one block, so time still advances.
    const uint32_t frames = std::max<uint32_t>(s_aiDma.blocks, 1) * 8;
    const uint32_t rate = (ai[kAiControl] & kDma32k) ? 32'000 : 48'000;
    if (!s_audioMute)
        if (const uint8_t* bytes = physPtr(s_aiDma.address, frames * 4)) audio::push(bytes, frames, rate);

    const uint64_t period = uint64_t(frames * double(kTbPerSecond) / (rate * s_audioSpeed));
    const uint64_t limit = (catchUpOn() ? 16 : 4) * period;
    const uint64_t oldDue = s_aiDue;
    // Stepping from the old due time lets late boundaries catch up: with a 20 ms period, one due
    // at 100 ms but run at 130 ms sets the next at 120 ms, already past. Beyond the limit the
    // cadence restarts from now and the missed periods are counted as lost.
    if (oldDue != 0 && now < oldDue + limit) {
        s_aiDue = oldDue + period;
    } else {
        s_aiDue = now + period;
        if (oldDue != 0 && speed1 && period != 0) s_aiLostBlocks.fetch_add((now - oldDue) / period);
    }
    schedule(kSlotAudioDma, s_aiDue);
}

bool aiCatchUpPending() {
    return catchUpOn() && s_aiDma.running && s_audioSpeed == 1.0 && irqEnabled() && s_aiDue != 0 &&
           tbNow() >= s_aiDue && sonvekPlaying();
}

// Runs one overdue boundary without waiting for the retry. The pending slot is cleared first
// because onAi schedules its own successor. Each success moves the due time on, so a caller can
// repeat until false.
bool aiCatchUpStep() {
    if (!aiCatchUpPending() || mixPending()) return false;
    unschedule(kSlotAudioDma);
    onAi();
    return true;
}

std::string aiClockText() {
    // Each exchange also resets its counter, so the text covers the time since the previous call.
    const uint64_t boundaries = s_aiBoundaries.exchange(0);
    const uint64_t sum = s_aiLateSumUs.exchange(0);
    const uint64_t max = s_aiLateMaxUs.exchange(0);
    const uint64_t lost = s_aiLostBlocks.exchange(0);
    char text[128];
    snprintf(text, sizeof text, "blocks late %.1f ms on average (at most %.0f), %llu skipped",
             boundaries ? double(sum) / 1000.0 / double(boundaries) : 0.0, double(max) / 1000.0,
             (unsigned long long)lost);
    return text;
}

bool aiTraceOn() {
    static const bool on = envFlag("CVN_AI_LOG");
    return on;
}

void aiTraceEvent(char kind, uint32_t value) {
    if (!aiTraceOn()) return;
    // Mix and play events are masked alike so that both count under the same map key.
    if (kind == 'B' || kind == 'M') value &= kDmaMask;
    const uint64_t now = tbNow();
    s_aiEvents[s_aiEventCount % kTraceEvents] = {now, kind, value};
    ++s_aiEventCount;
    if (kind == 'M') {
        ++s_aiMixes[value];
        return;
    }
    if (kind != 'B') return;
    const uint32_t mixes = s_aiMixes[value];
    const auto played = s_aiMixesPlayed.find(value);
    // An unchanged mix count since this address last played means old samples are repeating. A
    // first play has no entry and is not reported.
    if (played != s_aiMixesPlayed.end() && played->second == mixes && s_audioSpeed == 1.0 && !s_audioMute) {
        std::string recent;
        const uint64_t n = std::min<uint64_t>(s_aiEventCount, kTraceEvents);
        for (uint64_t i = 0; i < n; ++i) {
            // Walks the ring from newest to oldest: after 30 events it starts at slot 5 and ends
            // at slot 6.
            const AiEvent& e = s_aiEvents[(s_aiEventCount - 1 - i) % kTraceEvents];
            const double ago = double(now - e.time) * 1000.0 / kTbPerSecond;
            char item[48];
            if (e.value)
                snprintf(item, sizeof item, " %c:%04X@%.1f", e.kind, e.value & 0xFFFF, ago);
            else
                snprintf(item, sizeof item, " %c@%.1f", e.kind, ago);
            recent += item;
        }
        logf("ai", "block %08X plays without a new mix; recent (ms ago):%s", value, recent.c_str());
    }
    s_aiMixesPlayed[value] = mixes;
}

uint32_t aiRead(uint32_t offset) {
    const uint32_t i = (offset >> 2) & 3;
    // Register 2 is the live counter, computed at the moment of the read.
    return i == 2 ? counterAt(tbNow()) : ai[i];
}

void aiWrite(uint32_t offset, uint32_t value) {
    const uint32_t i = (offset >> 2) & 3;
    if (i == kAiControl) {
        const uint64_t now = tbNow();
        // Taken before the control word changes, because counterAt uses the old rate and run state
        // for the time elapsed so far.
        const uint32_t count = counterAt(now);
        // Writing 1 to the interrupt bit clears it; writing 0 keeps its present state.
        uint32_t ctrl = (value & ~kCountIrq) | (ai[kAiControl] & kCountIrq);
        if (value & kCountIrq) ctrl &= ~kCountIrq;
        s_aiCountBase = (value & kCountReset) ? 0 : count;
        s_aiCountBaseTb = now;
        // The reset bit acts once and is not stored, so it reads back as 0.
        ai[kAiControl] = ctrl & ~kCountReset;
        piSetIrq(kIrqAudioCount, (ai[kAiControl] & (kCountIrqMask | kCountIrq)) == (kCountIrqMask | kCountIrq));
        aiScheduleIrq();
        return;
    }
    ai[i] = value;
    if (i == kAiTiming) aiScheduleIrq();
}

void onAiCount() {
    // The status bit is set even when masked; the mask decides just the interrupt line. Nothing is
    // rescheduled here: that happens on the next control or timing write.
    ai[kAiControl] |= kCountIrq;
    piSetIrq(kIrqAudioCount, ai[kAiControl] & kCountIrqMask);
}

void aiRegsSection(HwSection& s) { s.field(ai); }

void aiDmaSection(HwSection& s) { s.field(s_aiDma); }

void aiClockSection(HwSection& s) {
    s.ticks(s_aiCountBaseTb);
    s.field(s_aiCountBase);
    s.ticks(s_aiDue);
}

}  // namespace rt
