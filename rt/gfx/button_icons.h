// The game's GameCube button prompts replaced by images of the player's own face buttons (Xbox, PlayStation or
// Switch style, following port 1's controller and its bindings), drawn at run time and registered as in-memory
// texture replacements above any texture pack.
#pragma once

namespace rt::gfx {

// Recomputes the style and the faces shown for GameCube A, B, X and Y, and replaces the registrations when they
// changed. On the game thread; the menu calls it while it holds the joystick lock.
void buttonIconsUpdate();

// The letter code of the face shown for GameCube B ('B' while the game's own prompts show), for the menu's hints.
char buttonGlyphForGcB();

}  // namespace rt::gfx
