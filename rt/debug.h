// Developer diagnostics: the entry trace, the store watches, peeks and dumps on given retraces, the guest thread
// list, the stall watchdog and the performance line; and the per-retrace hook that also runs the graphics bridge.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace rt {

struct Ctx;

// Set while guest stores must be reported to watchStore first.
extern uint8_t g_watch;

// Retraces since start, counted by viFrameHook.
extern uint32_t s_frames;

// Reads CVN_LOGFN, CVN_WATCH and CVN_WATCH_VALUE; once at start-up, before the time base starts.
void debugInit();

// Called by a guest function on entry while g_trace is set, with its own guest address.
void traceEnter(Ctx& ctx, uint32_t addr);

// The newest traced entries, oldest first (at most as many as the ring keeps), and the count since start.
uint32_t traceEntries(uint32_t* out, uint32_t max);
uint64_t traceEnterCount();

// Called before a guest store while g_watch is set: effective address, stored value, width in bytes.
void watchStore(uint32_t ea, uint32_t value, int size);

// Called by host code after it wrote len bytes of guest memory at addr; who names the writer.
void watchHost(uint32_t address, uint32_t length, const char* who);

// The range watch becomes [lo, lo + len); g_watch follows whether len is not 0.
void watchSet(uint32_t lo, uint32_t len);

// The last n traced entries, oldest first, one "  %08X %s" line each; writeTraceRing writes them straight to fd
// without stdio or allocation (crash reports).
void printTraceRing(FILE* out, int n);
void writeTraceRing(int fd, int n);

// The last n traced entries, oldest first, joined by " > ".
std::string traceRing(int n);

// The big-endian guest word at addr without side effects: MEM1, its mirror and mapped window pages; else 0.
uint32_t peekGuest32(uint32_t addr);

// Logs the guest OS thread list.
void dumpThreads();

// Once per retrace on the game thread: the graphics bridge's retrace work, then the diagnostics of the retrace.
void viFrameHook();

// Starts the stall watchdog thread (detached).
void diagStart();

// A launcher or progress-screen frame was shown: not a stall.
void diagUiFrame();

// A game frame was handed to the renderer, with its draws and the ticks the hand-over took.
void diagFramePresented(uint32_t draws, uint64_t presentTicks);

// Test seam: one check of the stall watchdog at time-base tick now, with the last present at lastPresent.
void diagStallCheckForTests(uint64_t now, uint64_t lastPresent);

void profilerStart();

}  // namespace rt
