// Readers of the machine description logged at start-up, over any stream so that fixtures can stand in for
// "/proc/cpuinfo" and the os-release files.
#pragma once

#include <istream>
#include <optional>
#include <string>

namespace kiln::system_info {

// The value of the first "model name" line; none when there is no such line.
std::optional<std::string> parse_cpu_model(std::istream& in);

// NAME and VERSION joined by one space, or "Unknown" without a NAME.
std::string parse_os_name(std::istream& in);

}  // namespace kiln::system_info
