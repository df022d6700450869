// The start-up record as the layer keeps it for the whole run, read by every area of the layer.
#pragma once

#include "kiln/core/kiln.h"

#include <cstdint>

namespace kiln {

// Strings point at the layer's own copies; the back end is the one actually chosen.
extern KilnStartupConfig g_config;

// The first of the two SDL user events the layer registered; 0 when SDL's events were not running.
extern int32_t g_sdlCustomEventsStart;

}  // namespace kiln
