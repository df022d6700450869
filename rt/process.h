// Ways out of the process: quit, quit to the desktop, re-execution, and the host crash reports.
#pragma once

#include <csignal>
#include <cstdio>
#include <string>

namespace rt {

// Flushes, restores the CPU governor, lets the log mirror catch up and ends the process at once (no destructors).
[[noreturn]] void quit(int status);

// Waits for save-state writes, writes the memory cards back, finishes save sync, then quits with status 0.
[[noreturn]] void quitToDesktop();

// The program a restart runs instead of our own executable (set after an update was installed).
void setRestartProgram(const std::string& path);

// Re-executes the program with the same arguments; returns only when every execution failed.
void restartGame(bool showLauncher);

// Waits for save-state writes and writes the memory cards back, then restarts.
void resetGame(bool showLauncher);

// Writes the host call stack of the calling thread, leaving out the report's own frames.
void printHostStack(FILE* out, int skip);
// The same inside a signal handler: written straight to fd, nothing allocated, the symbols left mangled.
void writeHostStack(int fd, int skip);

// Crash report of a host fault signal; ends with status 3.
[[noreturn]] void hostCrash(int sig, siginfo_t* info, void* context);

// The fatal report of a formatted message (its first line, the guest call chain, the recent guest functions when
// tracing), written with async-signal-safe calls; then status 1, by quit or, from a signal handler, by crashEnd.
[[noreturn]] void fatalReport(const char* msg, bool inSignal);

// The frame of every crash report. crashBegin claims the report for the calling thread: a fault inside it ends
// the part being written (crashPart) or else the process with the first report's status, and a report begun on
// another thread meanwhile waits for this one to end the process. crashEnd ends it without stdio or locks.
void crashBegin(int status);
void crashPart(void (*part)());
[[noreturn]] void crashEnd(int status);
// The calling thread is writing a crash report (what it logs then goes around the log's lock).
bool inCrashReport();

// The argument vector kept for re-execution.
extern char** s_argv;

// Sends standard error to a new log file of the run in the user folder (rotating older logs), when it should:
// not a terminal, not an automated run. Starts the log mirror when standard error was a pipe or socket.
void redirectLog();

// Installs the process's signal handling: INT/TERM quit with 0, PIPE ignored, ABRT and faults give reports.
void installSignals();

// The run's log file, empty when standard error was not redirected; and whether it is mirrored.
const std::string& sessionLog();
bool logMirrored();

// Waits (at most about 500 ms) for the log mirror to have copied everything written so far; mirrorWait without
// flushing standard error first (async-signal-safe).
void mirrorCatchUp();
void mirrorWait();

}  // namespace rt
