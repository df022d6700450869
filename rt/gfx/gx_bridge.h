// The graphics bridge: the window, the launcher and the link from the command FIFO to the graphics layer.
#pragma once

#include <cstdint>
#include <string>

namespace rt::gfx {

// Connects the command FIFO to the bridge: installs the command sink and the sync hook. Part of init.
void connectFifo();

// Test seam: every command the sink takes is also passed to tap (null: none).
using CommandTap = void (*)(const uint8_t* bytes, uint32_t length);
void setCommandTapForTests(CommandTap tap);

// Opens the window and the graphics layer and shows the launcher; the disc path may come back replaced by the
// player's choice. False when there is no window.
bool init(int argc, char** argv, std::string& discPath, const std::string& launcherMessage);

// Shows the message over the game for a short time.
void toast(const std::string& message);

// The bridge's once-per-retrace work: the hotkeys, the controller poll and the idle drain.
void vblank();

// Frames presented since start.
uint64_t frames();

// The graphics layer's frame statistics as one line.
std::string stats();

}  // namespace rt::gfx

namespace rt {

// The retrace rate the game runs at, from the frame-rate setting and the display.
double frameRateHz();

}  // namespace rt
