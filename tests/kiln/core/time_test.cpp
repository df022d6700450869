// The game clock over a hand-driven native clock: speed, clamping and pause reasons.
#include "kiln/core/time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace std::chrono_literals;
namespace time = kiln::time;
using time::internal::PauseReasonSurface;
using time::internal::PauseReasonWindow;

// Drives the game clock from a hand-set nanosecond counter, so expected times are exact. SetUp
// sets the counter and installs fake_now; tests then move it with advance and read game time
// through game_ns. Speed and pause reasons are state shared by the whole process, and the tests
// count on the installation of a time source to bring back zero game time, speed 1 and no pause.
int64_t s_nativeNs = 0;

time::native_clock::time_point fake_now() { return time::native_clock::time_point(std::chrono::nanoseconds(s_nativeNs)); }

int64_t game_ns() { return time::game_clock::now().time_since_epoch().count(); }

class GameClock : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the function is installed, so the clock starts from this value: one second of
        // native time is game time 0.
        s_nativeNs = 1'000'000'000;
        time::internal::set_now_function(fake_now);
    }
    void TearDown() override { time::internal::set_now_function(nullptr); }
    static void advance(int64_t ns) { s_nativeNs += ns; }
};

TEST_F(GameClock, RunsWithTheNativeClockFromZero) {
    EXPECT_EQ(game_ns(), 0);
    advance(250);
    EXPECT_EQ(game_ns(), 250);
    EXPECT_EQ(time::native_clock::now().time_since_epoch().count(), s_nativeNs);
}

TEST_F(GameClock, ScaleIsClampedAndBadValuesIgnored) {
    struct Case {
        float set;
        float expect;
    };
    // The rows run in order on one clock. 20 is cut to 16, and the negative, infinite and NaN
    // values are refused, which leaves that 16 in place; moving a row changes what the next ones
    // expect.
    const Case cases[] = {
        {2.0f, 2.0f},
        {20.0f, 16.0f},
        {-1.0f, 16.0f},
        {std::numeric_limits<float>::infinity(), 16.0f},
        {std::numeric_limits<float>::quiet_NaN(), 16.0f},
        {0.5f, 0.5f},
        {-0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        time::set_scale(c.set);
        EXPECT_EQ(time::scale(), c.expect) << c.set;
    }
}

TEST_F(GameClock, ScaleChangesKeepGameTimeContinuous) {
    advance(1000);
    // Time passed so far is kept at the old speed: 1000 at speed 1, then 100 at speed 4 gives
    // 1400. Speed 0 adds nothing, and 10 more at speed 1 gives 1410.
    time::set_scale(4.0f);
    EXPECT_EQ(game_ns(), 1000);
    advance(100);
    EXPECT_EQ(game_ns(), 1400);
    time::set_scale(0.0f);
    advance(5000);
    EXPECT_EQ(game_ns(), 1400);
    time::set_scale(1.0f);
    advance(10);
    EXPECT_EQ(game_ns(), 1410);
}

TEST_F(GameClock, PauseReasonsAreBitsAndPausedTimeIsNotCounted) {
    advance(100);
    time::internal::set_pause_reason(PauseReasonWindow, true);
    // Set twice but cleared once below, which resumes the clock: a reason is a flag and not a
    // counter.
    time::internal::set_pause_reason(PauseReasonWindow, true);
    advance(1'000'000);
    EXPECT_EQ(game_ns(), 100);
    time::internal::set_pause_reason(PauseReasonWindow, false);
    advance(50);
    EXPECT_EQ(game_ns(), 150);

    time::internal::set_pause_reason(PauseReasonWindow, true);
    time::internal::set_pause_reason(PauseReasonSurface, true);
    // The surface reason still holds, so the next 999 are not counted.
    time::internal::set_pause_reason(PauseReasonWindow, false);
    advance(999);
    EXPECT_EQ(game_ns(), 150);
    time::internal::set_pause_reason(PauseReasonSurface, false);
    advance(1);
    EXPECT_EQ(game_ns(), 151);
}

TEST_F(GameClock, ScaleSetWhilePausedAppliesAfterResuming) {
    time::internal::set_pause_reason(PauseReasonSurface, true);
    advance(100);
    // Both stretches of 100 fall into the pause and count as 0. After resuming, 100 at speed 2
    // gives 200.
    time::set_scale(2.0f);
    advance(100);
    EXPECT_EQ(game_ns(), 0);
    time::internal::set_pause_reason(PauseReasonSurface, false);
    advance(100);
    EXPECT_EQ(game_ns(), 200);
}

TEST_F(GameClock, ResetReturnsToTheStart) {
    time::set_scale(3.0f);
    // Still paused at speed 3 when reset is called; had the pause survived, the 7 would read 0,
    // and with the speed kept it would read 21.
    time::internal::set_pause_reason(PauseReasonWindow, true);
    advance(100);
    time::internal::reset();
    EXPECT_EQ(time::scale(), 1.0f);
    advance(7);
    EXPECT_EQ(game_ns(), 7);
}

}  // namespace
