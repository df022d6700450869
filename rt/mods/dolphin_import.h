// Import of saves, codes and texture packs from a Dolphin installation.
#pragma once

#include <string>

namespace rt::mods {

// Imports the comma-separated items ("saves", "textures", "codes"; all when empty); returns the exit status:
// 0 all done, 1 no Dolphin installation found, 2 an item failed.
int importCommandLine(const std::string& items);

}  // namespace rt::mods
