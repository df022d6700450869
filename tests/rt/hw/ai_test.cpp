// The audio DMA block clock (block hand-over, cadence, lost blocks, the wait for the library's mix, mute and
// speed) and the audio interface's sample counter with its interrupt, and their section. Time comes from the
// test clock; the sound library's driver record is written into MEM1 by the tests.
#include "rt/events.h"
#include "rt/hw/ai.h"
#include "rt/hw/dsp.h"
#include "rt/hw/hw.h"
#include "rt/hw/pi.h"
#include "rt/memory.h"
#include "rt/region.h"
#include "rt/savestate.h"
#include "rt/threads.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using ::testing::HasSubstr;

constexpr uint64_t kT0 = 1'000'000'000;
constexpr uint32_t kDsp = 0xCC005000, kAi = 0xCC006C00;
constexpr uint32_t kBlockA = 0x00400000, kBlockB = 0x00400140;
constexpr uint64_t kPeriod = 101'250;  // 10 blocks at 32 kHz

struct Push {
    uint32_t firstWord;
    uint32_t frames;
    uint32_t rate;
};
std::vector<Push> s_pushes;

const rt::RegionCode kRelease = {"GKVE52", nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr};

void dsp(uint32_t offset, uint16_t v) { rt::ioWrite(kDsp + offset, v, 2); }
uint16_t dsp(uint32_t offset) { return uint16_t(rt::ioRead(kDsp + offset, 2)); }
void ai(uint32_t offset, uint32_t v) { rt::ioWrite(kAi + offset, v, 4); }
uint32_t ai(uint32_t offset) { return rt::ioRead(kAi + offset, 4); }
void nextBlock(uint32_t address) { rt::ioWrite(kDsp + 0x30, address, 4); }

void runAt(uint64_t tick) {
    rt::tbSetForTests(tick);
    rt::runDueEvents();
}

// The driver record: the library's output buffer and its two busy words.
void driver(uint32_t buffer, uint32_t busy2, uint32_t busy3) {
    uint8_t* rec = rt::physPtr(0x800965D4, 16);
    const uint32_t words[4] = {__builtin_bswap32(buffer), 0, __builtin_bswap32(busy2), __builtin_bswap32(busy3)};
    memcpy(rec, words, sizeof words);
}

class Ai : public ::testing::Test {
protected:
    void SetUp() override {
        static const bool mem = rt::memInit();
        ASSERT_TRUE(mem);
        if (!rt::g_region) rt::selectRegion(&kRelease);
        rt::tbSetForTests(kT0);
        rt::state::Reader none(nullptr, 0);
        rt::hwLoadState(none);
        for (int s = 0; s < rt::kEventSlots; ++s) rt::unschedule(s);
        rt::g_eventHandlers[rt::kSlotAudioDma] = rt::onAi;
        rt::g_eventHandlers[rt::kSlotAudioSamples] = rt::onAiCount;
        rt::g_irqLine = 0;
        rt::setAudioSpeed(1, false);
        rt::aiClockText();
        driver(0, 0, 0);
        s_pushes.clear();
        rt::physPtr(kBlockA, 4)[0] = 0xA1;
        rt::physPtr(kBlockB, 4)[0] = 0xB1;
    }
    void TearDown() override { rt::tbUseClock(); }

    // AI DMA at 32 kHz, 10 blocks from kBlockA.
    void start() {
        ai(0x00, 0x40);
        nextBlock(kBlockA);
        dsp(0x36, 0x8000 | 10);
    }
};

}  // namespace

// The test stands in for the host audio output (the link wraps rt::audio::push).
extern "C" void __wrap__ZN2rt5audio4pushEPKhjj(const uint8_t* data, uint32_t frames, uint32_t rate) {
    s_pushes.push_back({data[0], frames, rate});
}

namespace {

TEST_F(Ai, StartHandsTheFirstBlockAtOnceAndSetsTheCadence) {
    struct Case {
        double speed;
        uint64_t period;
    } const cases[] = {{1, kPeriod}, {2, 50'625}};
    for (const Case& c : cases) {
        SetUp();
        rt::setAudioSpeed(c.speed, false);
        start();
        ASSERT_EQ(s_pushes.size(), 1u);
        EXPECT_EQ(s_pushes[0].firstWord, 0xA1u);
        EXPECT_EQ(s_pushes[0].frames, 80u);
        EXPECT_EQ(s_pushes[0].rate, 32'000u);
        EXPECT_EQ(dsp(0x3A), 10);
        EXPECT_NE(dsp(0x0A) & 0x8, 0) << "audio DMA interrupt status";
        nextBlock(kBlockB);
        runAt(kT0 + c.period - 1);
        EXPECT_EQ(s_pushes.size(), 1u);
        runAt(kT0 + c.period);
        ASSERT_EQ(s_pushes.size(), 2u);
        EXPECT_EQ(s_pushes[1].firstWord, 0xB1u);
        runAt(kT0 + 2 * c.period);
        EXPECT_EQ(s_pushes.size(), 3u) << "the cadence continues from the due time";
    }
}

TEST_F(Ai, RateFollowsControlBitSixAndZeroBlocksPlayOne) {
    nextBlock(kBlockA);
    dsp(0x36, 0x8000);
    ASSERT_EQ(s_pushes.size(), 1u);
    EXPECT_EQ(s_pushes[0].frames, 8u);
    EXPECT_EQ(s_pushes[0].rate, 48'000u);
    runAt(kT0 + 6'750);
    EXPECT_EQ(s_pushes.size(), 2u);
}

TEST_F(Ai, LateBoundariesKeepTheCadenceUntilTheyRestartAndCountLostBlocks) {
    start();
    // 3 periods late: within the catch-up bound, the next due time stays on the cadence.
    runAt(kT0 + 4 * kPeriod);
    EXPECT_EQ(s_pushes.size(), 2u);
    runAt(kT0 + 3 * kPeriod);
    EXPECT_EQ(s_pushes.size(), 3u);
    EXPECT_THAT(rt::aiClockText(), HasSubstr(", 0 skipped"));
    // 17 periods past the due time: restart from now, 17 blocks lost.
    const uint64_t late = kT0 + 3 * kPeriod + 17 * kPeriod;
    runAt(late);
    EXPECT_THAT(rt::aiClockText(), HasSubstr(", 17 skipped"));
    runAt(late + kPeriod - 1);
    EXPECT_EQ(s_pushes.size(), 4u);
    runAt(late + kPeriod);
    EXPECT_EQ(s_pushes.size(), 5u);
}

TEST_F(Ai, BoundaryWaitsForTheMixUntilTheWindowCloses) {
    dsp(0x0A, 0x10);  // audio DMA interrupt mask
    driver(kBlockA, 0, 0);
    start();  // the block's interrupt is left unacknowledged
    nextBlock(kBlockB);
    runAt(kT0 + kPeriod);
    EXPECT_EQ(s_pushes.size(), 1u) << "waits";
    EXPECT_TRUE(rt::aiCatchUpPending());
    EXPECT_FALSE(rt::aiCatchUpStep()) << "the mix is not in";
    runAt(kT0 + kPeriod + 2'024);
    EXPECT_EQ(s_pushes.size(), 1u);
    runAt(kT0 + kPeriod + 2'025);
    EXPECT_EQ(s_pushes.size(), 1u) << "retried 50 microseconds later, still waiting";
    // The window is 100 ms from the due time: step along the retries until it closes.
    uint64_t t = kT0 + kPeriod + 2'025;
    while (t + 2'025 < kT0 + kPeriod + 4'050'000) runAt(t += 2'025);
    EXPECT_EQ(s_pushes.size(), 1u);
    runAt(t += 2'025);
    EXPECT_EQ(s_pushes.size(), 2u) << "taken anyway";
}

TEST_F(Ai, AcknowledgedMixIsTakenAndCatchUpDeliversIt) {
    struct Case {
        const char* what;
        bool ack;
        uint32_t next;
        uint32_t busy;
        bool taken;
    } const cases[] = {
        {"ready", true, kBlockB, 0, true},
        {"unacknowledged", false, kBlockB, 0, false},
        {"no new block", true, kBlockA, 0, false},
        {"frame busy", true, kBlockB, 1, false},
    };
    for (const Case& c : cases) {
        SetUp();
        dsp(0x0A, 0x10);
        driver(kBlockA, 0, c.busy);
        start();
        if (c.ack) dsp(0x0A, 0x18);
        nextBlock(c.next);
        rt::tbSetForTests(kT0 + kPeriod + 10);
        EXPECT_TRUE(rt::aiCatchUpPending()) << c.what;
        EXPECT_EQ(rt::aiCatchUpStep(), c.taken) << c.what;
        EXPECT_EQ(s_pushes.size(), c.taken ? 2u : 1u) << c.what;
    }
}

TEST_F(Ai, MutedBlocksKeepTheirTimingWithoutSound) {
    rt::setAudioSpeed(1, true);
    start();
    runAt(kT0 + kPeriod);
    EXPECT_TRUE(s_pushes.empty());
    EXPECT_TRUE(rt::scheduled(rt::kSlotAudioDma));
    EXPECT_NE(dsp(0x0A) & 0x8, 0);
}

TEST_F(Ai, StopEndsTheClock) {
    start();
    dsp(0x36, 10);
    EXPECT_FALSE(rt::scheduled(rt::kSlotAudioDma));
    EXPECT_EQ(dsp(0x3A), 0);
    // A later start is a fresh cadence, not a run of lost blocks.
    rt::tbSetForTests(kT0 + 100 * kPeriod);
    dsp(0x36, 0x8000 | 10);
    EXPECT_THAT(rt::aiClockText(), HasSubstr(", 0 skipped"));
}

TEST_F(Ai, SampleCounterCountsAndInterrupts) {
    ai(0x00, 0x01);  // playing, 32 kHz
    rt::tbSetForTests(kT0 + 20'250'000);
    EXPECT_EQ(ai(0x08), 16'000u);
    ai(0x00, 0x03);  // 48 kHz from here
    rt::tbSetForTests(kT0 + 2 * 20'250'000);
    EXPECT_EQ(ai(0x08), 40'000u);
    ai(0x00, 0x21);  // counter reset, 32 kHz
    EXPECT_EQ(ai(0x08), 0u);
    EXPECT_EQ(ai(0x00), 0x01u) << "reset acts, not stored";
    const uint64_t now = kT0 + 2 * 20'250'000;
    ai(0x0C, 32'000);
    ai(0x00, 0x15);  // playing, interrupt valid and masked in
    runAt(now + 40'500'000 - 1);
    EXPECT_EQ(ai(0x00) & 0x8, 0u);
    runAt(now + 40'500'000);
    EXPECT_EQ(ai(0x00) & 0x8, 0x8u);
    EXPECT_NE(rt::piRead(0) & rt::kIrqAudioCount, 0u);
    ai(0x00, 0x15 | 0x8);
    EXPECT_EQ(ai(0x00) & 0x8, 0u);
    EXPECT_EQ(rt::piRead(0) & rt::kIrqAudioCount, 0u);
}

TEST_F(Ai, SectionRoundTripsTheClockAndCounter) {
    start();
    ai(0x00, 0x41);
    ai(0x04, 0x1234);
    rt::tbSetForTests(kT0 + 40'500);
    rt::state::Writer w;
    rt::hwSaveState(w);
    SetUp();
    rt::state::Reader r(w.buf.data(), w.buf.size());
    r.tbDelta = 5'000;  // the loading run's time base is 5,000 ticks ahead
    rt::tbSetForTests(kT0 + 45'500);
    rt::hwLoadState(r);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(ai(0x04), 0x1234u);
    EXPECT_EQ(dsp(0x3A), 10);
    EXPECT_EQ(ai(0x08), 32u) << "1 ms of counting at 32 kHz survives the move";
    nextBlock(kBlockB);
    rt::onAi();  // the slot's own time is in the events section
    ASSERT_EQ(s_pushes.size(), 1u);
    EXPECT_EQ(s_pushes[0].firstWord, 0xB1u);
}

}  // namespace
