// The graphics layer's log collected for tests, from every thread (the render worker and Dawn's callbacks log
// from their own); fatal lines also go to standard error, where a death test matches them.
#pragma once

#include "kiln/core/kiln.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace kiln_test {

struct LogLine {
    KilnLogLevel level;
    std::string module;
    std::string message;
};

inline std::mutex& log_mutex() {
    static std::mutex mutex;
    return mutex;
}
inline std::vector<LogLine>& log_lines() {
    static std::vector<LogLine> lines;
    return lines;
}

inline void capture_log(KilnLogLevel level, const char* module, const char* message, uint32_t length) {
    {
        std::lock_guard lock(log_mutex());
        log_lines().push_back({level, module, std::string(message, length)});
    }
    if (level == KILN_LOG_FATAL) std::fprintf(stderr, "FATAL %s: %.*s\n", module, static_cast<int>(length), message);
}

inline bool logged_prefix(KilnLogLevel level, const std::string& module, const std::string& prefix) {
    std::lock_guard lock(log_mutex());
    for (const LogLine& line : log_lines()) {
        if (line.level == level && line.module == module && line.message.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

inline void clear_log() {
    std::lock_guard lock(log_mutex());
    log_lines().clear();
}

}  // namespace kiln_test
