// Cheat codes in Dolphin's code-file syntax.
#pragma once

namespace rt::mods {

// Reads the cheat-code file of the current game ID into the code list and logs the count.
void codesInit();

// Runs the enabled codes once against guest memory; once per retrace.
void codesFrame();

}  // namespace rt::mods
