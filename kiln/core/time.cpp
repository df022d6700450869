/*
 * Keeps a game clock that can be scaled and paused on top of a replaceable native clock. Game time
 * is a base plus the scaled native time since that base was taken. A change of scale or pause
 * state first moves the base to the present, so game time does not jump. Readers share the mutex
 * and writers hold it alone.
 */
#include "kiln/core/time.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <shared_mutex>

namespace kiln::time {
namespace {

native_clock::time_point steady_now() {
    return native_clock::time_point(std::chrono::duration_cast<native_clock::duration>(
        std::chrono::steady_clock::now().time_since_epoch()));
}

std::atomic<internal::NowFunction> s_nativeNow{steady_now};

struct ClockState {
    std::shared_mutex mutex;
    int64_t baseNative = native_clock::now().time_since_epoch().count();
    int64_t baseGame = 0;
    double scale = 1.0;
    uint32_t pauseReasons = 0;

    // Caller holds the mutex.
    int64_t game_now(int64_t nativeNow) const {
        if (pauseReasons != 0 || scale == 0.0) return baseGame;
        // With baseGame 1000, baseNative 500 and scale 2, a native time of 800 gives 1000 + 2 *
        // 300 = 1600.
        return baseGame + static_cast<int64_t>(scale * static_cast<double>(nativeNow - baseNative));
    }
    // Needs the exclusive lock, and must run before scale or pauseReasons change, since the
    // elapsed stretch is priced at the old values.
    void rebase() {
        const int64_t nativeNow = native_clock::now().time_since_epoch().count();
        baseGame = game_now(nativeNow);
        baseNative = nativeNow;
    }
};

ClockState& clock_state() {
    static ClockState state;
    return state;
}

}  // namespace

native_clock::time_point native_clock::now() { return s_nativeNow.load(std::memory_order_acquire)(); }

game_clock::time_point game_clock::now() {
    ClockState& state = clock_state();
    std::shared_lock lock(state.mutex);
    // The native time is read under the lock; read earlier, it could fall behind a base that a
    // writer has just moved.
    return time_point(duration(state.game_now(native_clock::now().time_since_epoch().count())));
}

void set_scale(float value) {
    // Written as a negation so that NaN is turned away along with negative values. Finite values
    // above 16 are clamped, so 20 becomes 16.
    if (!(value >= 0.0f) || std::isinf(value)) return;
    const double clamped = std::min(static_cast<double>(value), 16.0);
    ClockState& state = clock_state();
    std::unique_lock lock(state.mutex);
    if (clamped == state.scale) return;
    state.rebase();
    state.scale = clamped;
}

float scale() {
    ClockState& state = clock_state();
    std::shared_lock lock(state.mutex);
    return static_cast<float>(state.scale);
}

namespace internal {

void set_pause_reason(PauseReason reason, bool active) {
    ClockState& state = clock_state();
    std::unique_lock lock(state.mutex);
    const bool isSet = (state.pauseReasons & reason) != 0;
    if (isSet == active) return;
    // On resuming, this moves baseNative past the paused stretch, which therefore adds no game
    // time. The clock runs again only when the last reason is cleared.
    state.rebase();
    if (active) state.pauseReasons |= reason;
    else state.pauseReasons &= ~static_cast<uint32_t>(reason);
}

void set_now_function(NowFunction function) {
    // Stored before the reset, so that the new base comes from the new time source.
    s_nativeNow.store(function != nullptr ? function : steady_now, std::memory_order_release);
    reset();
}

void reset() {
    ClockState& state = clock_state();
    std::unique_lock lock(state.mutex);
    state.baseNative = native_clock::now().time_since_epoch().count();
    state.baseGame = 0;
    state.scale = 1.0;
    state.pauseReasons = 0;
}

}  // namespace internal
}  // namespace kiln::time
