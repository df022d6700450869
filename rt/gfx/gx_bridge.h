// The graphics bridge: the window, the launcher and the link from the command FIFO to the graphics layer.
#pragma once

#include <string>

namespace rt::gfx {

// Opens the window and the graphics layer and shows the launcher; the disc path may come back replaced by the
// player's choice. False when there is no window.
bool init(int argc, char** argv, std::string& discPath, const std::string& launcherMessage);

}  // namespace rt::gfx

namespace rt {

// The retrace rate the game runs at, from the frame-rate setting and the display.
double frameRateHz();

}  // namespace rt
