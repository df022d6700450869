/*
 * Sends log lines to the host's callback or to standard error, and remembers which reports were
 * already made. log_internal does not filter by level, so callers ask log_enabled first. The
 * report memory is shared between threads under one mutex.
 */
#include "kiln/core/log.h"

#include "kiln/core/config.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace kiln {

std::string_view log_level_name(KilnLogLevel level) {
    switch (level) {
    case KILN_LOG_DEBUG: return "debug";
    case KILN_LOG_INFO: return "info";
    case KILN_LOG_WARNING: return "warning";
    case KILN_LOG_ERROR: return "error";
    case KILN_LOG_FATAL: return "fatal";
    }
    return "unknown";
}

bool log_enabled(KilnLogLevel level) {
    // kiln_set_log_level may change the level while the layer's threads log.
    return level >= std::atomic_ref(g_config.logLevel).load(std::memory_order_relaxed);
}

// No lock is held during the callback, so threads logging at once may be inside it together.
void log_internal(KilnLogLevel level, const char* module, const char* message, uint32_t length) {
    if (module == nullptr) module = "";
    if (g_config.logCallback != nullptr) {
        g_config.logCallback(level, module, message, length);
        return;
    }
    fmt::print(stderr, "[{}] [{}] {}\n", log_level_name(level), module, std::string_view(message, length));
}

namespace {

std::mutex sReportedMutex;
// By kind, so that a repeat is found without building the kind's string.
std::map<std::string, std::set<int64_t>, std::less<>> sReported;

}  // namespace

// True only for the first sight of a pair: kind "a" with 5 gives true, 5 again false, 6 true.
bool first_report(std::string_view kind, int64_t value) {
    const std::lock_guard lock(sReportedMutex);
    auto it = sReported.find(kind);
    if (it == sReported.end()) it = sReported.emplace(std::string(kind), std::set<int64_t>{}).first;
    return it->second.insert(value).second;
}

void forget_reports_for_testing() {
    const std::lock_guard lock(sReportedMutex);
    sReported.clear();
}

}  // namespace kiln
