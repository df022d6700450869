// Stand-in for the debug aids until they land: the store-watch flag and its call.
#include "rt/debug.h"

namespace rt {

uint8_t g_watch = 0;

void watchStore(uint32_t, uint32_t, int) {}


// Nothing is traced or profiled yet: the reports come out empty.
void debugInit() {}

void profilerStart() {}

void diagStart() {}

std::string traceRing(int) { return ""; }

void printTraceRing(int) {}

void dumpThreads() {}

void viFrameHook() {}

}  // namespace rt
