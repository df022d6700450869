// The menu: the launcher shown before the game boots and the same menu opened over the running game, its SDL event
// handler, toasts, the game-mouse mailbox for the game's own menus, the display aspect and the display settings
// handed to the graphics layer. Game thread only, unless a function says otherwise.
#pragma once

#include "kiln/core/kiln.h"

#include <string>

union SDL_Event;

namespace rt::gfx {

// The menu (or the launcher) is open: the game then reads neutral controllers.
bool menuOpen();
// The open menu is the launcher.
bool launcherShowing();

// The launcher's disc and why none was found (empty when none is missing); the disc is checked at once.
void launcherSetDisc(const std::string& path, const std::string& note);
// Opens the menu as the launcher; the disc page at once when the disc cannot be used.
void launcherOpen();
// One launcher frame, inside a graphics-layer frame; true when the player started the game.
bool launcherFrame();
// The disc path to boot.
std::string launcherDisc();

// Every SDL event goes through here, whether the menu is open or not; none is consumed. Takes an SDL_Event.
void menuEvent(const void* sdlEvent);

// A short message over the game; a newer one replaces it at once.
void toast(const std::string& text);

// The pointer over the game picture for the game's own menus, in game-screen units; flags since the last take.
struct GameMouse {
    bool inside = false;
    bool moved = false;
    bool leftClick = false;
    bool rightClick = false;
    float x = 0;
    float y = 0;
    int wheel = 0;  // the last non-zero wheel step since the last take
};
// Takes the mailbox: a copy, with its flags and wheel cleared. Any thread.
GameMouse takeGameMouse();

// CVN_UBER when set, else the `ubershaders` setting.
int uberShaderMode();
// Pushes the display settings to the graphics layer and the window.
void applyDisplaySettings();
// The aspect the picture is shown at; -1 when it follows the window.
float displayAspect();
// The aspect of the game's own letterboxed frame; 0 when none.
float ownFrameAspect();
// HUD anchoring at the screen edges, every game frame.
void setHudAnchoring(bool on);
// Remembers a camera aspect the hooks widened (a ring of the last eight).
void noteWidenedAspect(float aspect);

// The overlay pass at the end of every game frame: housekeeping, the overlays over the game and, while it is open,
// the menu window.
void menuDraw();

// The graphics layer's ImGui set-up: the menu's fonts and style.
void menuImGuiInit(const KilnWindowSize* size);

}  // namespace rt::gfx
