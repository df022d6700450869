// The disc image the game reads, opened once for the run.
#pragma once

#include <cstdint>
#include <string>

namespace rt {

// Opens the chosen disc image for the run; false when it cannot be opened.
bool discOpen(const std::string& path);

// Reads bytes at a disc offset; false when the range cannot be read in full.
bool discRead(uint64_t offset, void* out, uint64_t size);

}  // namespace rt
