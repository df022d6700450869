// Guest threads on host fibers: the guest OS's context save, load and init become fiber switches, interrupts and
// exceptions run the guest's handlers nested on the current fiber, and the safepoint services pending work.
// Everything here runs on the game thread.
#pragma once

#include "rt/cpu.h"
#include "rt/fiber.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace rt {

namespace state {
struct Writer;
struct Reader;
}  // namespace state

// Set when the game thread should enter a safepoint soon (by the timer thread, the devices and the decrementer;
// cleared only by the safepoint); the raised interrupt lines: 1 external, 2 decrementer. Two threads store into
// g_irqPending, so it is atomic; a relaxed load or store (the translated poll's, rc::irqPending) is still one
// plain instruction. g_irqLine belongs to the game thread.
extern std::atomic<uint32_t> g_irqPending;
extern uint32_t g_irqLine;

// Safepoints entered (the statistics line logs and resets it).
extern uint64_t g_safepoints;

// Guest OS data in low memory: the current OS context, and the handler of exception n at 0x80003000 + 4n.
constexpr uint32_t kCurrentContext = 0x800000D4;
constexpr uint32_t kExceptionTable = 0x80003000;

// The register file of the guest thread that runs now.
Ctx& curCtx();

// Sets up the guest threads (fiber 0 for the boot thread) and hands out the boot context. Needs guest memory
// and the running release.
Ctx* threadsInit();

// The root loop: starts the boot thread at the guest entry point and from then on only runs root functions.
[[noreturn]] void threadsRun(uint32_t entry);

// Runs fn on the root stack with every guest thread parked, then resumes the calling fiber.
void threadsYieldToRoot(void (*fn)());

// Hooks of the guest OS functions of these names (r3 = the OS context).
void hle_OSInitContext(Ctx& ctx);
void hle_OSSaveContext(Ctx& ctx);
[[noreturn]] void hle_OSLoadContext(Ctx& ctx);

// At the scheduler's save-context call site after its resume point was jumped to: reloads the registers from the
// OS context named by resumeCtx.
void ctxResumed(Ctx& ctx);

// Delivers guest exception n, interrupted at pc, through the guest OS's handler; returns when the guest resumes
// the interrupted context.
void deliverException(Ctx& ctx, uint32_t n, uint32_t pc);

// Services pending work at a point between two guest instructions; execution goes on at pc.
void safepoint(Ctx& ctx, uint32_t pc);

// The guest call chain of the current guest thread, empty when there is none; writeGuestBacktrace writes it
// straight to fd without stdio or allocation (crash reports).
std::string guestBacktrace();
void writeGuestBacktrace(int fd);

// Section "THRD": the fibers with their stacks, the exception frames and the contexts seen. Root stack only.
void threadsSaveState(state::Writer& w);
void threadsLoadState(state::Reader& r);

}  // namespace rt
