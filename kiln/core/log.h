// The layer's log channels: every line goes through one sink, to the runtime's callback or to standard error.
#pragma once

#include "kiln/core/kiln.h"

#include <fmt/format.h>
#include <magic_enum/magic_enum.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kiln {

// "debug", "info", "warning", "error", "fatal"; "unknown" for anything else.
std::string_view log_level_name(KilnLogLevel level);

// The one sink. A null module is logged as "".
void log_internal(KilnLogLevel level, const char* module, const char* message, uint32_t length);

// True when a line of this level passes the configured minimum.
bool log_enabled(KilnLogLevel level);

namespace detail {

// Enums are logged by their enumerator name, or by number when the value has none.
template <typename E>
std::string enum_text(E value) {
    const std::string_view name = magic_enum::enum_name(value);
    if (!name.empty()) return std::string(name);
    return std::to_string(static_cast<std::underlying_type_t<E>>(value));
}

template <typename T>
struct Loggable {
    using type = T;
};
template <typename T>
    requires std::is_enum_v<std::remove_cvref_t<T>>
struct Loggable<T> {
    using type = std::string;
};
template <typename T>
using loggable_t = typename Loggable<T>::type;

template <typename T>
decltype(auto) loggable(T&& value) {
    if constexpr (std::is_enum_v<std::remove_cvref_t<T>>) return enum_text(value);
    else return std::forward<T>(value);
}

}  // namespace detail

// One constant instance per area, named after it ("kiln::window").
struct Module {
    const char* name;

    template <typename... Args>
    void report(KilnLogLevel level, fmt::format_string<detail::loggable_t<Args>...> format, Args&&... args) const {
        if (!log_enabled(level)) return;
        const std::string text = fmt::format(format, detail::loggable(std::forward<Args>(args))...);
        log_internal(level, name, text.data(), static_cast<uint32_t>(text.size()));
    }

    template <typename... Args>
    void info(fmt::format_string<detail::loggable_t<Args>...> format, Args&&... args) const {
        report(KILN_LOG_INFO, format, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void warn(fmt::format_string<detail::loggable_t<Args>...> format, Args&&... args) const {
        report(KILN_LOG_WARNING, format, std::forward<Args>(args)...);
    }
    template <typename... Args>
    void error(fmt::format_string<detail::loggable_t<Args>...> format, Args&&... args) const {
        report(KILN_LOG_ERROR, format, std::forward<Args>(args)...);
    }
    // The runtime's callback normally ends the process itself; the abort covers a callback that returns.
    template <typename... Args>
    [[noreturn]] void fatal(fmt::format_string<detail::loggable_t<Args>...> format, Args&&... args) const {
        report(KILN_LOG_FATAL, format, std::forward<Args>(args)...);
        std::abort();
    }
};

// True the first time this kind and value are seen in the process, from any thread: a value without a meaning that
// the guest repeats every draw is reported once.
bool first_report(std::string_view kind, int64_t value);
// Forgets every kind and value seen, so that a test sees each report again.
void forget_reports_for_testing();

// Logs the CPU model, memory, architecture and operating system on "kiln::system_info".
void log_system_information();

}  // namespace kiln
