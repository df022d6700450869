// What the graphics bridge calls in areas that have not landed yet, each named with the work that brings its
// owner. Each stand-in is weak, so that its owner's definition replaces it as soon as it is linked in.
#pragma once

#include "kiln/core/kiln.h"

#include <cstdint>

namespace rt {

// True while a fast-forward skip runs (draws are dropped). Stand-in until "Game hooks I" lands.
bool cinematicSkip();

namespace gfx {
// Stand-in until "DISPLAY, GAMEPLAY and AUDIO pages; shader-preparation screen" lands.
void drawShaderProgress(uint32_t created, uint32_t total, uint64_t texturesDone, uint64_t texturesTotal,
                        uint64_t bytes);
}  // namespace gfx

// Stand-in until "Achievements" lands.
namespace ra {
void idle();
}  // namespace ra

// Stand-in until "Discord Rich Presence and the CPU governor switch" lands.
namespace discord {
void setLauncher(bool shown);
}  // namespace discord

}  // namespace rt
