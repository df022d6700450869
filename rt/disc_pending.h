// What the disc reader needs from the disc's file list until that lands with the boot code.
#pragma once

#include <cstdint>
#include <string>

namespace rt {

// The disc file holding the offset, as "path+0x%llX", or empty.
std::string discFileAt(uint64_t offset);

}  // namespace rt
