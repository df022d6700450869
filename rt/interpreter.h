// The PowerPC interpreter: runs guest code that has no translated function.
#pragma once

#include "rt/cpu.h"

#include <cstdint>

namespace rt {

// Runs the guest code at pc on ctx as a called function and returns when it returns.
void interpret(Ctx& ctx, uint32_t pc);

// The same for the rest of a translated function from pc, a loop head whose state the translation no longer
// holds (it says so in the log instead of naming pc as code without a translation).
void interpretRest(Ctx& ctx, uint32_t pc);

// Guest instructions carried out by interpreter runs that have returned, in this process; for benchmarks.
uint64_t interpretedInstructions();

}  // namespace rt
