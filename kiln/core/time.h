// A native monotonic clock and a game clock that runs at an adjustable speed and stands still while any pause
// reason is set.
#pragma once

#include <chrono>
#include <cstdint>

namespace kiln::time {

struct native_clock {
    using rep = int64_t;
    using period = std::nano;
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<native_clock>;
    static constexpr bool is_steady = true;
    static time_point now();
};

struct game_clock {
    using rep = int64_t;
    using period = std::nano;
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<game_clock>;
    static constexpr bool is_steady = false;
    static time_point now();
};

// Negative, infinite and NaN values are ignored; others are clamped to at most 16.
void set_scale(float scale);
float scale();

namespace internal {

enum PauseReason : uint32_t {
    PauseReasonWindow = 1,   // hidden, minimised or unfocused
    PauseReasonSurface = 2,  // the presentation surface is not ready
};

// A bit, not a counter: setting a reason twice and clearing it once resumes the clock.
void set_pause_reason(PauseReason reason, bool active);

using NowFunction = native_clock::time_point (*)();
// Null restores the steady clock; either way the clocks are reset.
void set_now_function(NowFunction function);
void reset();

}  // namespace internal
}  // namespace kiln::time
