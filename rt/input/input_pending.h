// What input needs from areas that have not landed yet: the menu's state and event handler, the game hooks' flight
// flag and commentary switch, and the texture packs' toggle.
#pragma once

#include <string>

namespace rt {

// The craft is flying (the game hooks).
bool playerFlying();
// Asks the audio commentary to pause or resume (the game hooks act at the next game frame).
void commentaryToggle();

namespace gfx {
// The in-game menu or the launcher is open.
bool menuOpen();
// The menu's SDL event handler; the Back key opens the menu.
void menuEvent(const void* sdlEvent);
}  // namespace gfx

namespace mods {
// Hides or shows the texture packs; the toast text.
std::string toggleTexturesShown();
}  // namespace mods

}  // namespace rt
