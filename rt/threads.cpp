// Stand-in for the guest threads until they land: one register file, no fibers, no exception delivery; the
// safepoint runs the due events.
#include "rt/threads.h"

#include "rt/events.h"
#include "rt/log.h"

#include <atomic>

namespace rt {

uint32_t g_irqPending = 0;
uint32_t g_irqLine = 0;

namespace {

Ctx s_ctx{};

}  // namespace

Ctx& curCtx() { return s_ctx; }

void deliverException(Ctx&, uint32_t, uint32_t) {}

// Only the due events for now: cleared before they run, so a raise that races with the clear leads to one more
// safepoint rather than a lost one.
void safepoint(Ctx&, uint32_t) {
    std::atomic_ref(g_irqPending).store(0, std::memory_order_relaxed);
    runDueEvents();
}

std::string guestBacktrace() { return {}; }

Ctx* threadsInit() { return &s_ctx; }

// Without fibers and the context switch no guest code can run yet.
void threadsRun(uint32_t entry) { fatal("guest threads cannot run yet (entry %08X)", entry); }

}  // namespace rt
