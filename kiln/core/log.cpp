#include "kiln/core/log.h"

#include "kiln/core/config.h"

#include <atomic>
#include <cstdio>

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

void log_internal(KilnLogLevel level, const char* module, const char* message, uint32_t length) {
    if (module == nullptr) module = "";
    if (g_config.logCallback != nullptr) {
        g_config.logCallback(level, module, message, length);
        return;
    }
    fmt::print(stderr, "[{}] [{}] {}\n", log_level_name(level), module, std::string_view(message, length));
}

}  // namespace kiln
