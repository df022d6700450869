// The user folder: where settings, logs, memory cards, save states, codes and texture packs are kept.
#pragma once

#include <string>

namespace rt::mods {

// The folder given with --data; must be called before anything asks for the user folder.
void setDataDir(const std::string& path);

// The user folder ending in "/", or empty when none could be found. Resolved once, on the first call.
std::string userDir();

// True when the user folder is the one given (--data or the external launcher) and could be used.
bool dataDirGiven();

// One line for the log saying where the folder came from; empty when no folder was given.
std::string userDirNote();

// There is no portable mode on this platform.
bool portable();

}  // namespace rt::mods
