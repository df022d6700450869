// The time base, the event slots and their pass at a safepoint, the decrementer, the "EVNT" section, and the timer
// thread with the idle wait. Time is driven by the test clock, never by sleeping.
#include "rt/cpu.h"
#include "rt/events.h"
#include "rt/savestate.h"
#include "rt/threads.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr uint64_t kT0 = 1'000'000'000;  // the test clock's start: well away from tick 0 and tick 1

std::vector<int> s_ran;
std::vector<bool> s_armedWhileRunning;

template <int Slot>
void record() {
    s_ran.push_back(Slot);
    s_armedWhileRunning.push_back(rt::scheduled(Slot));
}

class Events : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        rt::tbSetForTests(kT0);
        for (int s = 0; s < rt::kEventSlots; ++s) {
            rt::unschedule(s);
            rt::g_eventHandlers[s] = nullptr;
        }
        rt::decAck();
        rt::g_irqPending = 0;
        rt::g_irqLine = 0;
        s_ran.clear();
        s_armedWhileRunning.clear();
    }

    void TearDown() override { rt::tbUseClock(); }

    // The bytes of the "EVNT" section as it would be saved now.
    static std::vector<uint8_t> saved() {
        rt::state::Writer w;
        rt::eventsSaveState(w);
        return w.buf;
    }

    static uint64_t dueIn(const std::vector<uint8_t>& section, int slot) {
        uint64_t v;
        memcpy(&v, section.data() + 4 + 8 * slot, 8);
        return v;
    }
};

TEST(TimeBase, TicksFromNanosecondsAreExactAcrossTheRange) {
    const uint64_t cases[] = {0,
                              1,
                              24,
                              25,
                              49,
                              50,
                              1'999,
                              2'000,
                              999'999'999,
                              1'000'000'000,
                              1'000'000'001,
                              3'600'000'000'000,
                              123'456'789'012'345'678,
                              uint64_t(1) << 63,
                              ~uint64_t(0) - 2'000,
                              ~uint64_t(0) - 1,
                              ~uint64_t(0)};
    for (uint64_t n : cases) {
        const uint64_t want = uint64_t((unsigned __int128)n * 81 / 2000);
        EXPECT_EQ(rt::tbFromNs(n), want) << n;
    }
}

TEST_F(Events, TestClockDrivesTheTimeBase) {
    EXPECT_EQ(rt::tbNow(), kT0);
    rt::tbSetForTests(kT0 + 12345);
    EXPECT_EQ(rt::tbNow(), kT0 + 12345);
}

TEST_F(Events, ZeroDueTickMeansTickOne) {
    rt::tbSetForTests(0);
    rt::g_eventHandlers[3] = record<3>;
    rt::schedule(3, 0);
    EXPECT_TRUE(rt::scheduled(3)) << "0 would mean disarmed";
    EXPECT_EQ(rt::g_irqPending, 0u) << "tick 1 has not come yet";
    rt::runDueEvents();
    EXPECT_TRUE(s_ran.empty());
    rt::tbSetForTests(1);
    rt::runDueEvents();
    EXPECT_THAT(s_ran, ElementsAre(3));
    EXPECT_FALSE(rt::scheduled(3));
}

TEST_F(Events, AReachedDueTickRaisesThePendingFlag) {
    struct Case {
        uint64_t due;
        bool raised;
    };
    const Case cases[] = {{kT0 - 1000, true}, {kT0, true}, {kT0 + 1, false}, {kT0 + rt::kTbPerSecond, false}};
    for (const Case& c : cases) {
        rt::g_irqPending = 0;
        rt::schedule(2, c.due);
        EXPECT_EQ(rt::g_irqPending, c.raised ? 1u : 0u) << c.due;
        EXPECT_TRUE(rt::scheduled(2));
    }
}

TEST_F(Events, DueSlotsRunInSlotOrderAndAreDisarmedFirst) {
    rt::g_eventHandlers[2] = record<2>;
    rt::g_eventHandlers[5] = record<5>;
    rt::g_eventHandlers[7] = record<7>;
    rt::g_eventHandlers[0] = record<0>;
    rt::schedule(7, kT0);
    rt::schedule(5, kT0 - 10);
    rt::schedule(2, kT0);
    rt::schedule(0, kT0 + 1);  // not due yet
    rt::schedule(4, kT0);      // a plain timer: disarmed, nothing called
    rt::runDueEvents();
    EXPECT_THAT(s_ran, ElementsAre(2, 5, 7));
    EXPECT_THAT(s_armedWhileRunning, ElementsAre(false, false, false));
    EXPECT_TRUE(rt::scheduled(0));
    EXPECT_FALSE(rt::scheduled(4));
    rt::runDueEvents();
    EXPECT_THAT(s_ran, ElementsAre(2, 5, 7)) << "nothing runs twice";
}

void rearming() {
    s_ran.push_back(5);
    rt::schedule(5, kT0 - 1);  // itself: next pass
    rt::schedule(3, kT0 - 1);  // a lower slot: next pass
    rt::schedule(8, kT0 - 1);  // a higher slot: this pass
}

TEST_F(Events, AHandlerMayArmSlotsAgain) {
    rt::g_eventHandlers[3] = record<3>;
    rt::g_eventHandlers[5] = rearming;
    rt::g_eventHandlers[8] = record<8>;
    rt::schedule(5, kT0);
    rt::runDueEvents();
    EXPECT_THAT(s_ran, ElementsAre(5, 8));
    EXPECT_TRUE(rt::scheduled(3));
    EXPECT_TRUE(rt::scheduled(5));
    rt::g_eventHandlers[5] = record<5>;
    rt::runDueEvents();
    EXPECT_THAT(s_ran, ElementsAre(5, 8, 3, 5));
}

TEST_F(Events, UnscheduledSlotDoesNotRun) {
    rt::g_eventHandlers[6] = record<6>;
    rt::schedule(6, kT0 - 5);
    rt::unschedule(6);
    EXPECT_FALSE(rt::scheduled(6));
    rt::runDueEvents();
    EXPECT_TRUE(s_ran.empty());
}

TEST_F(Events, SafepointRunsTheDueSlots) {
    rt::g_eventHandlers[9] = record<9>;
    rt::schedule(9, kT0);
    ASSERT_EQ(rt::g_irqPending, 1u);
    rt::Ctx ctx{};
    rt::safepoint(ctx, 0x80001000);
    EXPECT_EQ(rt::g_irqPending, 0u);
    EXPECT_THAT(s_ran, ElementsAre(9));
}

TEST_F(Events, DecrementerCountsDownModulo32Bits) {
    const uint32_t values[] = {0, 5, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
    const uint64_t after[] = {0, 1, 1000, 0x1'0000'0003};
    for (uint32_t v : values) {
        rt::tbSetForTests(kT0);
        rt::decWrite(v);
        for (uint64_t n : after) {
            rt::tbSetForTests(kT0 + n);
            EXPECT_EQ(rt::decRead(), uint32_t(v - n)) << std::hex << v << " after " << n;
        }
    }
}

TEST_F(Events, DecrementerInterruptsAsItPassesZero) {
    rt::decWrite(0);
    EXPECT_NE(rt::g_eventHandlers[1], nullptr) << "the first write installs the slot's handler";
    EXPECT_FALSE(rt::decPending());
    EXPECT_EQ(rt::g_irqLine, 0u);
    rt::runDueEvents();
    EXPECT_FALSE(rt::decPending()) << "0 is not yet below 0";
    rt::tbSetForTests(kT0 + 1);
    rt::g_irqPending = 0;
    rt::runDueEvents();
    EXPECT_TRUE(rt::decPending());
    EXPECT_EQ(rt::g_irqLine, 2u);
    EXPECT_EQ(rt::g_irqPending, 1u);

    rt::g_irqLine |= 1;  // the external line is not the decrementer's to clear
    rt::decAck();
    EXPECT_FALSE(rt::decPending());
    EXPECT_EQ(rt::g_irqLine, 1u);
}

TEST_F(Events, NegativeDecrementerWriteInterruptsAtOnce) {
    rt::decWrite(0x80000000);
    EXPECT_TRUE(rt::decPending());
    EXPECT_EQ(rt::g_irqLine, 2u);
    EXPECT_EQ(rt::g_irqPending, 1u);
}

TEST_F(Events, NegativeDecrementerWriteDisarmsTheEarlierCountdown) {
    rt::decWrite(1000);
    ASSERT_TRUE(rt::scheduled(1));
    rt::decWrite(0xFFFFFFFF);
    EXPECT_FALSE(rt::scheduled(1));
    rt::decAck();
    rt::tbSetForTests(kT0 + 5000);
    rt::runDueEvents();
    EXPECT_FALSE(rt::decPending()) << "no second interrupt from the replaced countdown";
}

TEST_F(Events, LaterDecrementerWriteReplacesTheCountdown) {
    rt::decWrite(10);
    rt::decWrite(1000);
    rt::tbSetForTests(kT0 + 11);
    rt::runDueEvents();
    EXPECT_FALSE(rt::decPending());
    rt::tbSetForTests(kT0 + 1001);
    rt::runDueEvents();
    EXPECT_TRUE(rt::decPending());
}

TEST_F(Events, SectionRoundTripKeepsEveryDistance) {
    rt::schedule(0, kT0 + 500);
    rt::schedule(9, kT0 - 20);
    rt::decWrite(100'000);
    rt::tbSetForTests(kT0 + 40);
    const std::vector<uint8_t> before = saved();
    ASSERT_EQ(before.size(), 97u);
    EXPECT_EQ(std::string(before.begin(), before.begin() + 4), "EVNT");
    const uint32_t decBefore = rt::decRead();

    for (int s = 0; s < rt::kEventSlots; ++s) rt::unschedule(s);
    rt::g_eventHandlers[1] = nullptr;
    rt::g_irqPending = 0;

    const uint64_t hour = 3600 * rt::kTbPerSecond;
    rt::tbSetForTests(kT0 + 40 + hour);
    rt::state::Reader r(before.data(), before.size());
    r.tbDelta = int64_t(hour);
    rt::eventsLoadState(r);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(rt::g_irqPending, 1u);
    EXPECT_NE(rt::g_eventHandlers[1], nullptr);
    EXPECT_EQ(rt::decRead(), decBefore);

    const std::vector<uint8_t> after = saved();
    for (int s = 0; s < rt::kEventSlots; ++s) {
        const uint64_t was = dueIn(before, s);
        EXPECT_EQ(dueIn(after, s), was ? was + hour : 0) << "slot " << s;
    }
    rt::tbSetForTests(kT0 + hour + 500 - 1);
    rt::runDueEvents();
    EXPECT_TRUE(rt::scheduled(0)) << "not due before its shifted tick";
    rt::tbSetForTests(kT0 + hour + 100'000 + 1);
    rt::runDueEvents();
    EXPECT_TRUE(rt::decPending());
}

TEST_F(Events, LoadedPendingDecrementerRaisesItsLine) {
    rt::decWrite(0x80000000);
    const std::vector<uint8_t> section = saved();
    rt::decAck();
    rt::g_irqPending = 0;
    rt::state::Reader r(section.data(), section.size());
    rt::eventsLoadState(r);
    EXPECT_TRUE(rt::decPending());
    EXPECT_EQ(rt::g_irqLine, 2u);
    EXPECT_EQ(rt::g_irqPending, 1u);
}

TEST_F(Events, ShortOrForeignSectionLoadsZerosAndFails) {
    rt::schedule(3, kT0 + 7);
    rt::decWrite(1234);
    std::vector<uint8_t> good = saved();
    std::vector<uint8_t> foreign = good;
    memcpy(foreign.data(), "CPU ", 4);
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool dueKept;
    };
    const Case cases[] = {
        {"empty", {}, false},
        {"another tag", foreign, false},
        {"79 bytes of due ticks", std::vector<uint8_t>(good.begin(), good.begin() + 4 + 79), false},
        {"cut inside the decrementer base", std::vector<uint8_t>(good.begin(), good.begin() + 4 + 80 + 4), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rt::schedule(5, kT0 + 99);
        rt::decWrite(77);
        rt::state::Reader r(c.bytes.data(), c.bytes.size());
        rt::eventsLoadState(r);
        EXPECT_FALSE(r.ok);
        const std::vector<uint8_t> now = saved();
        EXPECT_EQ(dueIn(now, 3), c.dueKept ? kT0 + 7 : 0);
        EXPECT_EQ(dueIn(now, 5), 0u);
        EXPECT_EQ(std::vector<uint8_t>(now.begin() + 84, now.end()), std::vector<uint8_t>(13, 0))
            << "the decrementer's fields are zero";
        EXPECT_EQ(rt::scheduled(3), c.dueKept);
    }
}

TEST_F(Events, PastDueSlotStaysDueInAYoungerProcess) {
    // Saved at kT0 with slot 2 overdue and slot 4 ahead; loaded where the time base has only reached 100.
    rt::schedule(2, kT0 - 500'000'000);
    rt::schedule(4, kT0 + 300);
    const std::vector<uint8_t> section = saved();
    rt::tbSetForTests(100);
    rt::state::Reader r(section.data(), section.size());
    r.tbDelta = int64_t(100) - int64_t(kT0);
    rt::eventsLoadState(r);
    const std::vector<uint8_t> now = saved();
    EXPECT_EQ(dueIn(now, 2), 1u) << "due at once, not wrapped into the far future";
    EXPECT_EQ(dueIn(now, 4), 400u);
}

TEST_F(Events, IdleWaitWithAMaskedLineReturnsWithoutASafepoint) {
    rt::g_eventHandlers[3] = record<3>;
    rt::schedule(3, kT0);
    rt::g_irqPending = 0;
    rt::g_irqLine = 1;
    const uint64_t waits = rt::g_idleWaits;
    rt::Ctx ctx{};
    rt::idleWait(ctx, 0x80001000);
    EXPECT_EQ(rt::g_idleWaits, waits) << "no sleep";
    EXPECT_TRUE(s_ran.empty()) << "no safepoint";
}

TEST_F(Events, IdleWaitWithSomethingPendingServicesItAtOnce) {
    rt::g_eventHandlers[3] = record<3>;
    rt::schedule(3, kT0);
    const uint64_t waits = rt::g_idleWaits;
    rt::Ctx ctx{};
    rt::idleWait(ctx, 0x80001000);
    EXPECT_EQ(rt::g_idleWaits, waits);
    EXPECT_THAT(s_ran, ElementsAre(3));
    EXPECT_EQ(rt::g_irqPending, 0u);
}

TEST_F(Events, IdleWaitWithNothingPendingSleepsAndReturns) {
    const uint64_t waits = rt::g_idleWaits;
    rt::Ctx ctx{};
    rt::idleWait(ctx, 0x80001000);
    EXPECT_EQ(rt::g_idleWaits, waits + 1);
    EXPECT_EQ(rt::g_irqPending, 0u);
}

// The timer thread and the idle wait together: a slot falls due on the test clock, the thread raises the flag, the
// idle wait wakes and its safepoint runs the slot. Ends the process with 0 when each case went so.
[[noreturn]] void timerScenario() {
    rt::eventsInit();
    rt::tbSetForTests(kT0);
    rt::g_eventHandlers[4] = record<4>;
    // A second ahead the thread sleeps on its event; 100 ticks ahead it spins.
    const uint64_t aheads[] = {rt::kTbPerSecond, 100};
    uint64_t now = kT0;
    for (uint64_t ahead : aheads) {
        s_ran.clear();
        // The thread may have read the previous case's due tick just before that slot ran, and raise the flag
        // for it after: wait until it has counted no raise for a while, then start from a clear flag.
        for (uint64_t seen = ~uint64_t(0); seen != std::atomic_ref(rt::g_timerFlags).load();) {
            seen = std::atomic_ref(rt::g_timerFlags).load();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        rt::g_irqPending.store(0);
        const uint64_t due = now + ahead;
        rt::schedule(4, due);
        const bool early = rt::g_irqPending != 0;
        const uint64_t flags = std::atomic_ref(rt::g_timerFlags).load();
        // The slot falls due while nothing runs on the game thread: only the timer thread can notice it. (Were
        // the idle loop already waiting, it could run the slot itself first on a loaded machine.) The bound
        // only keeps a broken timer from hanging the test. The thread raises the flag before it counts the
        // raise, so the wait is for both: the flag alone may be seen before the count.
        rt::tbSetForTests(due);
        const auto raisedSoFar = [&] { return std::atomic_ref(rt::g_timerFlags).load() - flags; };
        for (int i = 0; i < 200'000 && (rt::g_irqPending.load() == 0 || raisedSoFar() == 0); ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        const uint64_t raised = raisedSoFar();
        rt::Ctx ctx{};
        for (int i = 0; i < 10'000 && s_ran.empty(); ++i) rt::idleWait(ctx, 0x80001000);
        fprintf(stderr, "%llu ticks ahead: flag early %d, slot ran %zu times, timer raised %llu times\n",
                (unsigned long long)ahead, early, s_ran.size(), (unsigned long long)raised);
        if (early || s_ran.size() != 1 || raised == 0) _exit(2);
        now = due;
    }
    _exit(0);
}

// In a child process of its own, so that its timer thread never raises the flag in the other tests.
TEST_F(Events, TimerThreadWakesTheIdleWaitWhenASlotFallsDue) {
    EXPECT_EXIT(timerScenario(), testing::ExitedWithCode(0), "");
}

TEST_F(Events, SlotOutsideTheTenIsFatal) {
    EXPECT_EXIT(rt::schedule(10, 1), testing::ExitedWithCode(1), HasSubstr("FATAL: event slot 10 does not exist"));
    EXPECT_EXIT(rt::unschedule(-1), testing::ExitedWithCode(1), HasSubstr("FATAL: event slot -1 does not exist"));
}

}  // namespace
