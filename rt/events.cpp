#include "rt/events.h"

#include "rt/log.h"
#include "rt/state_stream.h"
#include "rt/threads.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <immintrin.h>
#include <mutex>
#include <sys/prctl.h>
#include <thread>

namespace rt {

void (*g_eventHandlers[kEventSlots])() = {};
alignas(8) uint64_t g_timerFlags = 0;
uint64_t g_idleWaits = 0;
uint64_t g_idleTb = 0;

namespace {

constexpr uint64_t kNoneArmed = ~uint64_t(0);

// One waiter sleeps on it; a signal given while nobody waits ends the next wait at once.
class Event {
public:
    void signal() {
        {
            std::lock_guard lock(m_mu);
            m_flag = true;
        }
        m_cv.notify_one();
    }

    void wait(uint64_t us) {
        // A far due tick would overflow the clock's time point; waking early only makes the caller re-plan.
        const auto limit = std::chrono::microseconds(us < 3'600'000'000 ? us : 3'600'000'000);
        std::unique_lock lock(m_mu);
        m_cv.wait_for(lock, limit, [this] { return m_flag; });
        m_flag = false;
    }

private:
    std::mutex m_mu;
    std::condition_variable m_cv;
    bool m_flag = false;
};

timespec s_start{};
std::atomic<bool> s_manual{false};
std::atomic<uint64_t> s_manualTb{0};

std::mutex s_mu;
uint64_t s_due[kEventSlots] = {};
std::atomic<uint64_t> s_earliest{kNoneArmed};

Event s_wakeEv;   // the timer thread sleeps on it
Event s_guestEv;  // the game thread's idle wait sleeps on it

uint64_t s_decBaseTb = 0;
uint32_t s_decValue = 0;
bool s_decPending = false;

// The timer thread stores into the flag while the game thread clears it.
void raiseIrq() { g_irqPending.store(1, std::memory_order_relaxed); }

void checkSlot(int slot) {
    if (unsigned(slot) >= unsigned(kEventSlots)) fatal("event slot %d does not exist", slot);
}

// Under s_mu, after every change of s_due.
void recomputeEarliest() {
    uint64_t e = s_due[0] ? s_due[0] : kNoneArmed;
    for (int i = 1; i < kEventSlots; ++i) {
        if (s_due[i] && s_due[i] < e) e = s_due[i];
    }
    s_earliest.exchange(e);
}

void sleepNs(long ns) {
    timespec left{0, ns};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

[[noreturn]] void timerMain() {
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    for (;;) {
        const uint64_t e = s_earliest.load(std::memory_order_relaxed);
        const uint64_t now = tbNow();
        if (e <= now) {
            raiseIrq();
            s_guestEv.signal();
            std::atomic_ref(g_timerFlags).fetch_add(1, std::memory_order_relaxed);
            sleepNs(200'000);
            continue;
        }
        if (e == kNoneArmed) {
            s_wakeEv.wait(50'000);
            continue;
        }
        // 128 bits: a due tick days away would wrap a 64-bit product into a short spin.
        const uint64_t r = uint64_t((unsigned __int128)(e - now) * 1'000'000 / kTbPerSecond);
        if (r >= 301) {
            s_wakeEv.wait(r - 150);
            continue;
        }
        while (tbNow() < e && s_earliest.load(std::memory_order_relaxed) == e) _mm_pause();
    }
}

void onDec() {
    s_decPending = true;
    g_irqLine |= 2;
    wakeGuest();
}

}  // namespace

void eventsInit() {
    clock_gettime(CLOCK_MONOTONIC, &s_start);
    std::thread(timerMain).detach();
}

uint64_t tbNow() {
    if (s_manual.load(std::memory_order_relaxed)) [[unlikely]]
        return s_manualTb.load(std::memory_order_relaxed);
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t n = (uint64_t(now.tv_sec) - uint64_t(s_start.tv_sec)) * 1'000'000'000 +
                       (uint64_t(now.tv_nsec) - uint64_t(s_start.tv_nsec));
    return tbFromNs(n);
}

void tbSetForTests(uint64_t tick) {
    s_manualTb.store(tick, std::memory_order_relaxed);
    s_manual.store(true, std::memory_order_relaxed);
    s_wakeEv.signal();
}

void tbUseClock() {
    s_manual.store(false, std::memory_order_relaxed);
    s_wakeEv.signal();
}

void schedule(int slot, uint64_t due) {
    checkSlot(slot);
    if (due == 0) due = 1;
    uint64_t now;
    {
        std::lock_guard lock(s_mu);
        s_due[slot] = due;
        const uint64_t old = s_earliest.load(std::memory_order_relaxed);
        recomputeEarliest();
        if (s_earliest.load(std::memory_order_relaxed) < old) s_wakeEv.signal();
        now = tbNow();
    }
    if (due <= now) wakeGuest();
}

void unschedule(int slot) {
    checkSlot(slot);
    std::lock_guard lock(s_mu);
    s_due[slot] = 0;
    recomputeEarliest();
}

bool scheduled(int slot) {
    checkSlot(slot);
    std::lock_guard lock(s_mu);
    return s_due[slot] != 0;
}

void wakeGuest() {
    raiseIrq();
    s_guestEv.signal();
}

void idleWait(Ctx& ctx, uint32_t pc) {
    if (!g_irqPending.load(std::memory_order_relaxed) && !g_irqLine) {
        ++g_idleWaits;
        const uint64_t t0 = tbNow();
        s_guestEv.wait(4'000);
        g_idleTb += tbNow() - t0;
    }
    // A raised line with interrupts masked leaves nothing to do here: the guest enables them later.
    if (g_irqPending.load(std::memory_order_relaxed)) safepoint(ctx, pc);
}

void runDueEvents() {
    const uint64_t now = tbNow();
    for (int slot = 0; slot < kEventSlots; ++slot) {
        void (*handler)() = nullptr;
        {
            std::lock_guard lock(s_mu);
            if (s_due[slot] == 0 || s_due[slot] > now) continue;
            // Disarmed before the handler runs, so that it may arm its own slot again.
            s_due[slot] = 0;
            recomputeEarliest();
            handler = g_eventHandlers[slot];
        }
        if (handler) handler();
    }
}

void decWrite(uint32_t value) {
    const uint64_t base = tbNow();
    s_decBaseTb = base;
    s_decValue = value;
    if (!g_eventHandlers[kSlotDecrementer]) g_eventHandlers[kSlotDecrementer] = onDec;
    if (int32_t(value) < 0) {
        // The new value replaces any countdown still armed: its interrupt must not follow this one.
        unschedule(kSlotDecrementer);
        onDec();
    } else {
        schedule(kSlotDecrementer, base + value + 1);  // the tick at which the count passes from 0 to -1
    }
}

uint32_t decRead() { return s_decValue - uint32_t(tbNow() - s_decBaseTb); }

bool decPending() { return s_decPending; }

void decAck() {
    s_decPending = false;
    g_irqLine &= ~2u;
}

void eventsSaveState(state::Writer& w) {
    uint64_t due[kEventSlots];
    {
        std::lock_guard lock(s_mu);
        for (int i = 0; i < kEventSlots; ++i) due[i] = s_due[i];
    }
    const uint8_t pending = s_decPending ? 1 : 0;
    w.tag("EVNT");
    w.raw(due, sizeof due);
    w.raw(&s_decBaseTb, sizeof s_decBaseTb);
    w.raw(&s_decValue, sizeof s_decValue);
    w.raw(&pending, 1);
}

void eventsLoadState(state::Reader& r) {
    uint64_t due[kEventSlots];
    uint64_t decBase = 0;
    uint32_t decValue = 0;
    uint8_t pending = 0;
    r.tag("EVNT");
    r.raw(due, sizeof due);
    r.raw(&decBase, sizeof decBase);
    r.raw(&decValue, sizeof decValue);
    r.raw(&pending, 1);

    const uint64_t delta = uint64_t(r.tbDelta);
    for (uint64_t& d : due) {
        if (d == 0) continue;
        // Loaded into a process whose time base is younger than the saved one, a past due tick could fall below
        // zero and wrap to the far future: it stays due at once instead.
        d = r.tbDelta < 0 && d <= uint64_t(0) - delta ? 1 : d + delta;
    }
    // Modulo arithmetic keeps decRead right even if the base wraps.
    if (decBase) decBase += delta;

    s_decBaseTb = decBase;
    s_decValue = decValue;
    s_decPending = pending != 0;
    {
        std::lock_guard lock(s_mu);
        for (int i = 0; i < kEventSlots; ++i) s_due[i] = due[i];
        recomputeEarliest();
    }
    s_wakeEv.signal();
    if (!g_eventHandlers[kSlotDecrementer]) g_eventHandlers[kSlotDecrementer] = onDec;
    g_irqLine = s_decPending ? g_irqLine | 2u : g_irqLine & ~2u;
    raiseIrq();
}

}  // namespace rt
