// What the poll needs from areas that have not landed yet: the menu's state, the game hooks' flight flag, the gyro
// and mouse aim, the hotkeys' mute and the touch controls.
#pragma once

#include "kiln/input/pad.h"

namespace rt {

// The craft is flying (the game hooks).
bool playerFlying();

namespace gfx {
// The in-game menu or the launcher is open.
bool menuOpen();
// Adds the on-screen touch controls to port 1's record; true when they applied.
bool touchApply(PADStatus* pad);
}  // namespace gfx

namespace gyro {
void init();
// Adds gyro and mouse aiming to port 1; fresh is false when the poll reused the last records.
void apply(PADStatus* pads, bool fresh);
}  // namespace gyro

namespace hotkeys {
// The game's buttons are muted.
bool muteGame();
}  // namespace hotkeys

}  // namespace rt
