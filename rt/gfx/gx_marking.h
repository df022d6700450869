// The rules of the bridge's screen-space rewrites, free of bridge state: which private marker a BP 0x7E load is,
// when a draw is screen-space 2D, the box offset's shift of the picture, the corrected scissor corners, the
// re-sent projection and the geometry of a full-screen card.
#pragma once

#include <array>
#include <cstdint>

namespace rt::gfx::marking {

enum class Marker { None, ScreenSpace, ScreenSpaceAll, Fill };
// The marker a BP 0x7E value stands for (bit 0: begin 1, end 0).
Marker markerFor(uint32_t value);

// Screen-space 2D for a draw: a known orthographic projection (type not 0) inside the targeting window with p0 not
// exactly 1, or inside the reticle window.
bool screenSpaceOn(bool projKnown, uint32_t type, float p0, bool window, bool allWindow);

// The box offset in device units: -offset / viewport scale per axis, 0 where the scale is 0.
struct Shift {
    float x = 0, y = 0;
};
Shift offsetShift(int32_t offX, int32_t offY, float scaleX, float scaleY);

// The box offset a BP 0x59 value holds, read as the GX C interface writes it.
struct Offset {
    int32_t x = 0, y = 0;
};
Offset boxOffset(uint32_t value);

// The BP word for scissor corner register reg (0x20, 0x21) of the shadow value, moved by the offset and clamped.
uint32_t correctedCorner(uint32_t reg, uint32_t value, Offset offset);

// The projection as XF words 0x1020-0x1026 (six floats and the type).
using Projection = std::array<uint32_t, 7>;
Projection adjustedProjection(const Projection& shadow, float shift, bool mirror, float axis, Shift box);

// The four corners of a quad on screen (device units). When the quad is a full-screen card: each corner's side
// and its partners; extend false otherwise.
struct Card {
    bool extend = false;
    std::array<bool, 4> left{}, top{};
    std::array<int, 4> horizontalPartner{}, verticalPartner{};
};
Card cardCorners(const std::array<float, 4>& x, const std::array<float, 4>& y);

enum class Side { Left, Right, Top, Bottom };
// The positions of the extra quad on one side: corners on that side pushed out by four times the card's extent
// (object space), the others copies of their partners. copyOf[i] is the corner whose attributes vertex i takes.
struct SideQuad {
    std::array<std::array<float, 3>, 4> position{};
    std::array<int, 4> copyOf{};
};
SideQuad sideQuad(const Card& card, Side side, const std::array<std::array<float, 3>, 4>& position);

}  // namespace rt::gfx::marking
