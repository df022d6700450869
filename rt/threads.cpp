// Stand-in for the guest threads until they land: one register file, no fibers, no exception delivery.
#include "rt/threads.h"

#include "rt/log.h"

namespace rt {

uint32_t g_irqPending = 0;
uint32_t g_irqLine = 0;

namespace {

Ctx s_ctx{};

}  // namespace

Ctx& curCtx() { return s_ctx; }

void deliverException(Ctx&, uint32_t, uint32_t) {}

void safepoint(Ctx&, uint32_t) { g_irqPending = 0; }

std::string guestBacktrace() { return {}; }

Ctx* threadsInit() { return &s_ctx; }

// Without fibers and the context switch no guest code can run yet.
void threadsRun(uint32_t entry) { fatal("guest threads cannot run yet (entry %08X)", entry); }

}  // namespace rt
