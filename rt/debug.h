// Stand-in for the debug aids until they land: the store-watch flag and its call.
#pragma once

#include <cstdint>
#include <string>

namespace rt {

// Set while guest stores must be reported to watchStore first.
extern uint8_t g_watch;

// Called before a guest store while g_watch is set.
void watchStore(uint32_t ea, uint32_t value, int size);


// Reads the debug switches of the environment.
void debugInit();

// The sampling profiler and the stall watchdog.
void profilerStart();
void diagStart();

// The last n traced guest function entries, as text; and the same written to standard error.
std::string traceRing(int n);
void printTraceRing(int n);

// The once-per-retrace work of the debug aids, the statistics line and the graphics bridge.
void viFrameHook();

// The guest OS thread list, logged.
void dumpThreads();

}  // namespace rt
