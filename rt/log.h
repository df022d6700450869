// The run's log: one line per call on standard error (normally the run's log file), and the fatal-error path.
#pragma once

#include <cstdint>

namespace rt {

// One line "[seconds channel] message". Safe from any thread; the message is cut at 2047 characters.
void logf(const char* channel, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Writes the fatal report (message, guest call chain, recent guest functions when tracing) and ends with status 1.
[[noreturn]] void fatal(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// True when the variable exists, is not empty and is not "0".
bool envFlag(const char* name);

// Seconds on the log clock: time-base ticks since the log's zero.
double logSeconds();

// The log clock's zero (time-base ticks); set once at start-up, 0 until then.
extern uint64_t s_t0Tb;

// Trace every guest function entry (byte flag tested by translated code).
extern uint8_t g_trace;

}  // namespace rt
