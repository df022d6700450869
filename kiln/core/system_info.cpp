/*
 * Collects a short description of the machine and logs it, one info line per fact.
 * log_system_information opens the system files and passes them to the two parsers, which split
 * each line at its first separator and trim both sides. A source that can't be read leaves
 * "Unknown" or zero in its line, and the remaining facts are still logged.
 */
#include "kiln/core/system_info.h"

#include "kiln/core/log.h"

#include <sys/sysinfo.h>

#include <filesystem>
#include <fstream>
#include <string_view>

namespace kiln {
namespace {

constexpr Module Log{"kiln::system_info"};

// The result is a view into the argument, so it lives only as long as that text; blank input gives
// an empty view.
std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n\f\v");
    return s.substr(first, last - first + 1);
}

}  // namespace

namespace system_info {

std::optional<std::string> parse_cpu_model(std::istream& in) {
    std::string line;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string_view view(line);
        // The key is padded before the colon, so "model name\t: Abc 3" matches only after trimming
        // and yields "Abc 3". Later colons stay in the value.
        if (trim(view.substr(0, colon)) == "model name") return std::string(trim(view.substr(colon + 1)));
    }
    return std::nullopt;
}

std::string parse_os_name(std::istream& in) {
    std::string name;
    std::string version;
    std::string line;
    while (std::getline(in, line)) {
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string_view view(line);
        const std::string_view key = trim(view.substr(0, equals));
        std::string_view value = trim(view.substr(equals + 1));
        // Strips one matching pair of double quotes; the size test keeps a lone quote from
        // counting as both ends.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        // Keys must match in full, so VERSION_ID is not taken for VERSION. A repeated key
        // overwrites the earlier value.
        if (key == "NAME") name = value;
        else if (key == "VERSION") version = value;
    }
    if (name.empty()) return "Unknown";
    return fmt::format("{} {}", name, version);
}

}  // namespace system_info

void log_system_information() {
    std::string model = "Unknown";
    if (std::ifstream cpuinfo("/proc/cpuinfo"); cpuinfo) {
        if (auto found = system_info::parse_cpu_model(cpuinfo)) model = std::move(*found);
    } else {
        Log.error("Failed to open /proc/cpuinfo");
    }
    Log.info("CPU model: {}", model);

    struct sysinfo info {};
    uint64_t totalBytes = 0;
    // totalram counts units of mem_unit bytes. For example, 8388608 units of 1024 bytes are
    // 8589934592 bytes, logged as 8192 MiB; a failed call logs 0.
    if (sysinfo(&info) == 0) totalBytes = static_cast<uint64_t>(info.totalram) * info.mem_unit;
    Log.info("Memory: {} MiB", totalBytes >> 20);

    Log.info("Architecture: x86_64");

    std::error_code ec;
    // The error_code overload does not throw on a failed check; it returns false, which selects
    // the fallback path.
    const char* osRelease = std::filesystem::exists("/etc/os-release", ec) ? "/etc/os-release" : "/usr/lib/os-release";
    std::string os = "Unknown";
    if (std::ifstream file(osRelease); file) {
        os = system_info::parse_os_name(file);
    } else {
        Log.error("Failed to open /etc/os-release or /usr/lib/os-release");
    }
    Log.info("OS: {}", os);
}

}  // namespace kiln
