#include "rt/log.h"

#include "rt/crash_text.h"
#include "rt/events.h"
#include "rt/hw/hw.h"
#include "rt/process.h"
#include "rt/services/cpu_speed.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unistd.h>

namespace rt {

uint64_t s_t0Tb = 0;
uint8_t g_trace = 0;

namespace {

std::mutex s_logMu;

}  // namespace

double logSeconds() { return double(tbNow() - s_t0Tb) / double(kTbPerSecond); }

void logf(const char* channel, const char* fmt, ...) {
    char msg[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    // The crash report's own thread may hold the lock already (it faulted in here): its lines go without it.
    if (inCrashReport()) {
        CrashText(STDERR_FILENO).logHead(channel).str(msg).str("\n");
        return;
    }
    std::lock_guard lock(s_logMu);
    fprintf(stderr, "[%9.3f %-6s] %s\n", logSeconds(), channel, msg);
    fflush(stderr);
}

void fatal(const char* fmt, ...) {
    char msg[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    // No log lock: the fatal path may be reached from inside a log call or a stuck thread.
    fflush(stderr);
    fatalReport(msg, false);
}

bool envFlag(const char* name) {
    const char* v = getenv(name);
    return v && *v && !(v[0] == '0' && v[1] == 0);
}

void quit(int status) {
    // Every end of the process passes here: the card's last changes must not wait for a retrace that never comes.
    cardFlushNow();
    fflush(stdout);
    cpuspeed::restore(false);
    fflush(stderr);
    mirrorCatchUp();
    _exit(status);
}

}  // namespace rt
