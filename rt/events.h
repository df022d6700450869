// The console's 40.5 MHz time base taken from the host's monotonic clock, the ten event slots through which the
// devices schedule their completions, the timer thread that raises the interrupt-pending flag when a slot falls
// due, the game thread's idle wait and the decrementer on top of slot 1.
#pragma once

#include <cstdint>

namespace rt {

struct Ctx;
namespace state {
struct Writer;
struct Reader;
}  // namespace state

constexpr uint64_t kTbPerSecond = 40'500'000;
constexpr int kEventSlots = 10;

// Slot numbers fixed by their users.
constexpr int kSlotRetrace = 0;
constexpr int kSlotDecrementer = 1;
constexpr int kSlotDvd = 2;
constexpr int kSlotAudioDma = 3;
constexpr int kSlotAramDma = 4;
constexpr int kSlotSerialPoll = 6;
constexpr int kSlotAudioSamples = 9;

// Takes the time base's zero and starts the timer thread; called once during start-up.
void eventsInit();

// Ticks since the time base's zero.
uint64_t tbNow();

// Ticks in n nanoseconds: floor(n * 81 / 2000) without a 128-bit product.
constexpr uint64_t tbFromNs(uint64_t n) {
    const uint64_t s = n / 1'000'000'000;
    return s * kTbPerSecond + (n - s * 1'000'000'000) * kTbPerSecond / 1'000'000'000;
}

// For tests: from now on the time base reads `tick` and moves only when this is called again; every call wakes
// the timer thread so that it plans with the new time. tbUseClock returns to the monotonic clock.
void tbSetForTests(uint64_t tick);
void tbUseClock();

// Slot handlers, filled by the devices at hardware set-up (slot 1 by the decrementer); null makes a plain timer.
extern void (*g_eventHandlers[kEventSlots])();

// Arms the slot for tick `due` (0 counts as 1); a tick already reached wakes the game thread.
void schedule(int slot, uint64_t due);
void unschedule(int slot);
bool scheduled(int slot);

// Sets the interrupt-pending flag and ends the game thread's idle wait.
void wakeGuest();

// The guest scheduler's idle loop: sleeps up to 4 ms until something is due, then enters the safepoint at pc.
void idleWait(Ctx& ctx, uint32_t pc);

// Runs the handlers of the slots due now, in slot order; only the safepoint calls it.
void runDueEvents();

// The decrementer (mfspr and mtspr DEC): counts down at the time-base rate and interrupts as it passes below 0.
void decWrite(uint32_t value);
uint32_t decRead();
bool decPending();
void decAck();

// Section "EVNT": the due ticks and the decrementer.
void eventsSaveState(state::Writer& w);
void eventsLoadState(state::Reader& r);

// Times the timer thread raised the flag, and idle sleeps (both reset by the statistics line). The timer thread
// counts into g_timerFlags while the game thread reads and resets it: both go through std::atomic_ref.
extern uint64_t g_timerFlags;
extern uint64_t g_idleWaits;
// Ticks spent asleep in the idle wait; only ever added to.
extern uint64_t g_idleTb;

}  // namespace rt
