// Widescreen and HUD placement of draws: the game draws for a 4:3 frame buffer, the render target may be wider.
// Each draw gets five numbers (drawTransform) that the uniform builder applies to its projection: 3D scenes are
// widened, 2D overlays keep their proportions and stay centred, HUD pieces near an edge move out to the wider
// screen's edges, and draws into texture copies are left alone. Vertices are never rewritten.
#pragma once

#include <cstdint>
#include <span>

namespace kiln::gx {

// (target aspect) / (logical aspect), or 1 when either size is empty or the two are within 0.002 of each other.
float widescreen_factor();
// Recomputes drawTransform for the draw when the gate lets it (see draw_prim).
void place_draw(uint32_t primitive, uint32_t format, uint32_t count, std::span<const uint8_t> vertices,
                uint32_t vertexSize, int32_t lastFormat);
// Back to the start values of the process (the scene's scale pair, the factor cache, the render-to-texture log).
void reset_placement();

}  // namespace kiln::gx
