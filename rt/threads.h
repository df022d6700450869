// Stand-in for the guest threads until they land: one register file, no fibers, no exception delivery; the
// safepoint runs the due events.
#pragma once

#include "rt/cpu.h"

#include <cstdint>
#include <string>

namespace rt {

// Set when the game thread should enter a safepoint soon; the raised interrupt lines (1 external, 2 decrementer).
extern uint32_t g_irqPending;
extern uint32_t g_irqLine;

// The register file of the guest thread that runs now.
Ctx& curCtx();

// Delivers guest exception n through the guest's exception path; returns when the guest resumes.
void deliverException(Ctx& ctx, uint32_t n, uint32_t pc);

// Services pending work at a point between two guest instructions.
void safepoint(Ctx& ctx, uint32_t pc);

// The guest call chain of the current guest thread, empty when there is none.
std::string guestBacktrace();


// Sets up the guest threads and hands out the boot context.
Ctx* threadsInit();

// Runs the guest from its entry point on the main thread, which becomes the game thread; never returns.
[[noreturn]] void threadsRun(uint32_t entry);

}  // namespace rt
