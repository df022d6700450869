// Widescreen and HUD placement of draws: the game draws for a 4:3 frame buffer, the render target may be wider.
// Each draw gets five numbers (drawTransform) that the uniform builder applies to its projection: 3D scenes are
// widened, 2D overlays keep their proportions and stay centred, HUD pieces near an edge move out to the wider
// screen's edges, and draws into texture copies are left alone. Vertices are never rewritten.
#pragma once

#include "kiln/gfx/recorder_types.h"
#include "kiln/gx/gx.h"

#include <cstdint>
#include <span>

namespace kiln::gx {

// (target aspect) / (logical aspect), or 1 when either size is empty or the two are within 0.002 of each other.
float widescreen_factor();
// Recomputes drawTransform for the draw when the gate lets it (see draw_prim).
void place_draw(uint32_t primitive, uint32_t format, uint32_t count, std::span<const uint8_t> vertices,
                uint32_t vertexSize, int32_t lastFormat);
// How the current drawTransform moves the draw's pixels in the render target (through the render viewport).
ScreenPlacement screen_placement();
// The one placement of the draws of this frame that moved horizontally into any part of the rectangle (render
// pixels as the rectangle maps unplaced); false when none did or when they were placed differently.
bool region_placement(const gfx::ClipRect& rect, ScreenPlacement& out);
// A clear of the whole target leaves no placed draw in it.
void forget_placed_regions();
// Back to the start values of the process (the scene's scale pair, the factor cache, the render-to-texture log).
void reset_placement();

}  // namespace kiln::gx
