// Host replacements of guest OS library functions: the debug print, panic and halt, the audio sample-rate
// converter's start-up check and the real-mode switch. Each reads its arguments from the guest registers and
// returns to the guest caller with r3 as it was.
#pragma once

#include "rt/cpu.h"

namespace rt {

// OSReport: the formatted text on log channel "game", trailing line ends removed; nothing when empty.
void hle_OSReport(Ctx& ctx);

// OSPanic(file, line, format, ...) and PPCHalt end the run with a fatal report.
[[noreturn]] void hle_OSPanic(Ctx& ctx);
[[noreturn]] void hle_PPCHalt(Ctx& ctx);

// __AI_SRC_INIT: resets the sample counter and stops streaming instead of timing the converter.
void hle_AISrcInit(Ctx& ctx);

// RealMode: the routine at r3 sets up memory translation, which the runtime has done already; it is not run.
void hle_RealMode(Ctx& ctx);

}  // namespace rt
