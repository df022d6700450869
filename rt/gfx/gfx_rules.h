// The graphics start-up's rules as plain functions of their inputs: the window size from the display's usable
// area, the retrace rate from the frame-rate setting and the display, the scripted resizes, the back-end names and
// whether the launcher opens.
#pragma once

#include "kiln/core/kiln.h"

#include <cstdint>
#include <string>
#include <vector>

namespace rt::gfx {

struct WindowSize {
    uint32_t width = 1280;
    uint32_t height = 960;
    bool operator==(const WindowSize&) const = default;
};

// usableHeight 0 means no display was found. cvnWindow is CVN_WINDOW ("%ux%u"), null when unset.
WindowSize windowSizeFor(int usableWidth, int usableHeight, const char* cvnWindow);

// The retrace rate in Hz: fps 60 means 59.94005994005994; with V-Sync and a display refresh of 30 Hz or more it
// snaps to the refresh or to half, a third or a quarter of it.
double retraceRateFor(int fps, bool vsync, double refresh);

struct Resize {
    uint64_t dueTb = 0;  // ticks after the first retrace
    int32_t width = 0;
    int32_t height = 0;
    bool operator==(const Resize&) const = default;
};
// CVN_RESIZE: items "%lf:%dx%d" separated by ","; items below 160 x 120 or malformed are left out.
std::vector<Resize> parseResizes(const char* text);

// CVN_BACKEND's names; false for an unknown one.
bool backendByName(const char* name, KilnBackend& backend);
const char* backendName(KilnBackend backend);

struct LauncherInputs {
    bool discEmpty = false;
    const char* cvnLauncher = nullptr;  // CVN_LAUNCHER, null when unset
    bool automated = false;             // CVN_BACKGROUND, CVN_HEADLESS or CVN_MENU set, or CVN_INPUT exists
    bool argLauncher = false;           // "--launcher"
    bool argNoLauncher = false;         // "--no-launcher" or "--play"
    bool setting = true;                // the launcher setting
};
bool launcherOpens(const LauncherInputs& in);

}  // namespace rt::gfx
