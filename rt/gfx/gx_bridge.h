// The graphics bridge: the window, the launcher, the event pump, the retrace's pacing, and the link from the
// command FIFO to the graphics layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace rt::state {
struct Writer;
struct Reader;
}  // namespace rt::state

namespace rt::gfx {

// Connects the command FIFO to the bridge: installs the command sink and the sync hook. Part of init.
void connectFifo();

// Test seam: every command the sink takes is also passed to tap (null: none).
using CommandTap = void (*)(const uint8_t* bytes, uint32_t length);
void setCommandTapForTests(CommandTap tap);

// Bench seam: called once per frame that a display copy ended, with the time-base tick at which the sink took that
// copy's BP load and the tick right after the frame went to the render worker (null: none).
using PresentTimingHook = void (*)(uint64_t copyTb, uint64_t endedTb);
void setPresentTimingHookForTests(PresentTimingHook hook);

// Opens the window and the graphics layer, shows the launcher when it should, starts the GX worker and connects
// the command FIFO; the disc path may come back replaced by the player's choice. Returns true.
bool init(int argc, char** argv, std::string& discPath, const std::string& discProblem);

// The bridge's once-per-retrace work: scripted resizes, the hotkeys, the controller poll and the idle pump.
void vblank();

// Every command sent so far processed by the graphics layer (before a save-state load).
void gpuDrain();
// The bridge's section of a save state: its shadow GX registers and recorded palette loads. A load that finds the
// section damaged changes nothing and returns false (the reader is failed); after every section was restored,
// bridgeAfterLoad replays the registers through the translator so the graphics layer holds the same state again.
void bridgeSaveState(state::Writer& w);
bool bridgeLoadState(state::Reader& r);
// The check made before any section of a state is applied: true when a bridge section that reads back whole ends
// exactly at stream + end. Changes nothing.
bool bridgeSectionEndsAt(const uint8_t* stream, size_t end);
void bridgeAfterLoad();

// The retrace rate in Hz from the frame-rate setting, V-Sync and the display.
double retraceHz();

// The refresh rate of the display holding the window (0 without one), and rounded to whole Hz.
double displayRefresh();
int displayRefreshHz();

// Menu-background tiling on or off (every game frame); a change drops everything tiling learnt.
void setMenuTiling(bool on);
bool menuTiling();

// Frames ended since start.
uint64_t frames();

// The graphics layer's frame statistics as one line; empty without statistics.
std::string stats();

// The last frame read back in headless mode: RGBA8 rows packed; false when none arrived yet.
bool lastFrame(std::string& rgba, uint32_t& width, uint32_t& height);

}  // namespace rt::gfx

namespace rt {

// The retrace rate the game runs at (the same value as gfx::retraceHz).
double frameRateHz();

// V-Sync from the setting when paced, else off (fast-forward).
void presentPaced(bool paced);

}  // namespace rt
