// The PowerPC interpreter: runs guest code that has no translated function.
#pragma once

#include "rt/cpu.h"

#include <cstdint>

namespace rt {

// Runs the guest code at pc on ctx as a called function and returns when it returns.
void interpret(Ctx& ctx, uint32_t pc);

// Guest instructions carried out by interpreter runs that have returned, in this process; for benchmarks.
uint64_t interpretedInstructions();

}  // namespace rt
