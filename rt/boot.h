// The player's disc: which image to use, whether it can be run, its game ID, and the boot of its executable.
#pragma once

#include <cstdint>
#include <string>

namespace rt {

// Empty when the image can be run; otherwise one sentence for the player. With detail, a GameCube disc is
// described in one line.
std::string discProblem(const std::string& path, std::string* detail);

// A disc image found in the usual places, or empty.
std::string findDisc();

// Registers the chosen disc path for the game ID of file names; the string lives for the rest of the run.
void setDiscPathForId(const std::string* path);

// The game ID for file names.
std::string currentGameId();

// The disc's file list and the level resources of its level packs.
void loadFst();
void loadLevelDirs();

// Loads the executable and the boot data into guest memory; returns the entry address.
uint32_t bootDisc();

}  // namespace rt
