// Screen-space marking, box offset and full-screen card fill. Draws the game's hooks bracket with private markers
// are flagged to the graphics layer as screen-space 2D or as a cutscene video frame; the game's scissor box offset
// becomes a shift of the projection, so the graphics layer only ever sees scissor boxes without offset; and a
// full-screen quad drawn in perspective (a fade or flash card over the 4:3 screen) gets four more quads that
// cover the wider picture.
#include "rt/gfx/gx_marking.h"

#include "kiln/gx/scissor_box.h"
#include "rt/gfx/gx_bridge_internal.h"
#include "rt/log.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

namespace rt::gfx {

namespace marking {

// The mask ignores bit 0, which carries on or off, and the top byte. 0x5C5200 and 0x5C5201 are
// thus the same marker, closing and opening its window.
Marker markerFor(uint32_t value) {
    switch (value & 0xFFFFFE) {
    case 0x5C5200: return Marker::ScreenSpace;
    case 0x5C5220: return Marker::ScreenSpaceAll;
    case 0x5C5210: return Marker::Fill;
    default: return Marker::None;
    }
}

// Needs a known orthographic projection (type not 0). The plain window leaves out projections
// whose p0 is exactly 1; the all-window takes those too.
bool screenSpaceOn(bool projKnown, uint32_t type, float p0, bool window, bool allWindow) {
    return projKnown && type != 0 && ((window && p0 != 1.0f) || allWindow);
}

// Converts a box offset in pixels to device units through the viewport scale: 16 pixels at scale
// 320 give -0.05. A zero scale leaves that axis at its default instead of dividing by zero.
Shift offsetShift(int32_t offX, int32_t offY, float scaleX, float scaleY) {
    Shift s;
    if (scaleX != 0) s.x = -static_cast<float>(offX) / scaleX;
    if (scaleY != 0) s.y = -static_cast<float>(offY) / scaleY;
    return s;
}

Offset boxOffset(uint32_t value) {
    return {kiln::gx::scissor_box::offset_x(value), kiln::gx::scissor_box::offset_y(value)};
}

// Takes the offset out of a corner's two 11-bit fields. Register 0x20 with 0x156156 and offset
// 16,-8 has x 342 - 16 = 326 and y 342 + 8 = 350, giving 0x2014615E. The clamp keeps a result from
// spilling into the neighbouring field or the register byte.
uint32_t correctedCorner(uint32_t reg, uint32_t value, Offset offset) {
    const int32_t x = std::clamp(static_cast<int32_t>((value >> 12) & 0x7FF) - offset.x, 0, 2047);
    const int32_t y = std::clamp(static_cast<int32_t>(value & 0x7FF) - offset.y, 0, 2047);
    return reg << 24 | static_cast<uint32_t>(x) << 12 | static_cast<uint32_t>(y);
}

// Works on a copy of the seven shadow words: six float bit patterns and the type. Shift and mirror
// apply to orthographic projections alone, the box shift to both kinds.
Projection adjustedProjection(const Projection& shadow, float shift, bool mirror, float axis, Shift box) {
    float p[6];
    for (int i = 0; i < 6; ++i) p[i] = std::bit_cast<float>(shadow[i]);
    const bool perspective = shadow[6] == 0;
    if (!perspective) {
        if (shift != 0) p[1] += shift;
        if (mirror) {
            p[0] = -p[0];
            // Reflects the already shifted x about axis, so the shift must come first: p1 0.1,
            // shift 0.2 and axis 0.5 give 1 - 0.3 = 0.7.
            p[1] = 2 * axis - p[1];
        }
    }
    // Both move the picture by the offset in device units.
    if (perspective) {
        // In perspective p1 and p3 are multiplied by z and then divided by -z, which flips their
        // sign. At z = -2, taking 0.1 off p1 moves x by 0.2 / 2 = +0.1, the same direction as the
        // orthographic addition.
        p[1] -= box.x;
        p[3] -= box.y;
    } else {
        p[1] += box.x;
        p[3] += box.y;
    }
    Projection out = shadow;
    for (int i = 0; i < 6; ++i) out[i] = std::bit_cast<uint32_t>(p[i]);
    return out;
}

// Decides whether four projected points are a full-screen rectangle and, if so, which corner each
// vertex is. The vertices may come in any order; callers must check extend before using the rest,
// which can be partly filled.
Card cardCorners(const std::array<float, 4>& x, const std::array<float, 4>& y) {
    Card c;
    const float minX = *std::min_element(x.begin(), x.end()), maxX = *std::max_element(x.begin(), x.end());
    const float minY = *std::min_element(y.begin(), y.end()), maxY = *std::max_element(y.begin(), y.end());
    // The points must reach all four screen edges, at -1 and 1, with a tolerance of 0.02.
    if (maxX < 0.98f || maxY < 0.98f || minX > -0.98f || minY > -0.98f) return c;
    // A corner may be off by 2% of the box size, which is 0.04 for a box from -1 to 1.
    const float tx = 0.02f * (maxX - minX), ty = 0.02f * (maxY - minY);
    int seen = 0;
    for (int i = 0; i < 4; ++i) {
        const bool l = x[i] - minX <= tx, r = maxX - x[i] <= tx;
        const bool b = y[i] - minY <= ty, t = maxY - y[i] <= ty;
        if (l == r || b == t) return c;  // near neither side, or (a degenerate box) near both
        c.left[i] = l;
        c.top[i] = t;
        // One bit per corner: top left 1, top right 2, bottom left 4, bottom right 8. Four
        // vertices fill all four bits only if no corner repeats, which also makes the partners
        // below unique.
        seen |= 1 << ((l ? 0 : 1) + (t ? 0 : 2));
    }
    if (seen != 0xF) return c;
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            if (c.top[j] == c.top[i] && c.left[j] != c.left[i]) c.horizontalPartner[i] = j;
            if (c.left[j] == c.left[i] && c.top[j] != c.top[i]) c.verticalPartner[i] = j;
        }
    }
    c.extend = true;
    return c;
}

// Builds the quad that continues the card beyond one side. Vertices on that side move outwards by
// four times the card's extent and the others collapse onto that side. For the left side of a card
// from x -1 to 1, the new quad runs from -1 + (-2) * 4 = -9 to -1.
SideQuad sideQuad(const Card& card, Side side, const std::array<std::array<float, 3>, 4>& position) {
    SideQuad q;
    const bool horizontal = side == Side::Left || side == Side::Right;
    for (int i = 0; i < 4; ++i) {
        const bool onSide = side == Side::Left     ? card.left[i]
                            : side == Side::Right  ? !card.left[i]
                            : side == Side::Top    ? card.top[i]
                                                   : !card.top[i];
        const int partner = horizontal ? card.horizontalPartner[i] : card.verticalPartner[i];
        if (onSide) {
            // Both ends take their other attributes from the vertex on the side, so the edge's
            // colour and texture coordinates continue outwards unchanged.
            q.copyOf[i] = i;
            for (int k = 0; k < 3; ++k)
                q.position[i][k] = position[i][k] + (position[i][k] - position[partner][k]) * 4;
        } else {
            q.copyOf[i] = partner;
            q.position[i] = position[partner];
        }
    }
    return q;
}

}  // namespace marking

namespace {

using namespace marking;

// The windows follow the markers as they load, while the Sent values record what the graphics
// layer was last told. drawFlags() compares the two.
bool s_screenSpaceWindow = false, s_screenSpaceAllWindow = false, s_fillWindow = false;
uint8_t s_screenSpaceSent = 0, s_fillSent = 0;
float s_fillShiftX = 0, s_fillShiftY = 0;
Offset s_boxOff;
// False until an offset has been sent once, so that even a first offset of zero goes out.
bool s_boxBiasSent = false;
int s_screenSpaceLogs = 0;

float projWord(int i) { return std::bit_cast<float>(s_xfProj[i]); }

Shift boxShift() { return offsetShift(s_boxOff.x, s_boxOff.y, s_xfVp[0], s_xfVp[1]); }

// Starts from the game's own corners in s_bp on each call, so repeated sends never subtract the
// offset twice.
void sendScissor() {
    bpFull(correctedCorner(0x20, s_bp[0x20], s_boxOff));
    bpFull(correctedCorner(0x21, s_bp[0x21], s_boxOff));
}

uint32_t rd32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
void wr32(uint8_t* p, uint32_t v) {
    for (int k = 0; k < 4; ++k) p[k] = static_cast<uint8_t>(v >> (24 - 8 * k));
}

// A 4-vertex quad of format 0 in perspective with direct float xyz positions, no matrix indices and only direct
// or absent other attributes: the only draws a card can be.
bool cardCandidate(const uint8_t* bytes, uint32_t length) {
    // A 3-byte header and four vertices of at least 12 position bytes make 51 bytes the minimum.
    if (length < 3 + 48 || bytes[0] != 0x80 || (uint32_t{bytes[1]} << 8 | bytes[2]) != 4) return false;
    if (!s_projKnown || s_xfProj[6] != 0 || (s_vcdLo & 0x1FF) != 0) return false;
    if (((s_vcdLo >> 9) & 3) != 1 || ((s_vatA[0] >> 1) & 7) != 4 || (s_vatA[0] & 1) == 0) return false;
    for (int shift = 11; shift <= 15; shift += 2)
        if (((s_vcdLo >> shift) & 3) > 1) return false;
    for (int k = 0; k < 8; ++k)
        if (((s_vcdHi >> (2 * k)) & 3) > 1) return false;
    return true;
}

// Projects the quad as the hardware would, and if it covers the screen, sends four side quads
// after it. All other draws return early and send nothing.
void cardFill(const uint8_t* bytes, uint32_t length) {
    if (!cardCandidate(bytes, length)) return;
    const uint32_t size = (length - 3) / 4;
    const uint32_t index = s_cpMtxA & 0x3F;
    // The three matrix rows take 12 floats from 4 * index, which must stay within 256: index 61
    // ends exactly at 256, and 62 is refused.
    if (4 * index + 12 > 256) return;
    const float* row = s_xfMtx + 4 * index;
    std::array<std::array<float, 3>, 4> pos{};
    std::array<float, 4> sx{}, sy{};
    const float p0 = projWord(0), p1 = projWord(1), p2 = projWord(2), p3 = projWord(3);
    for (int i = 0; i < 4; ++i) {
        const uint8_t* v = bytes + 3 + i * size;
        for (int k = 0; k < 3; ++k) pos[i][k] = std::bit_cast<float>(rd32(v + 4 * k));
        auto dot = [&](int r) {
            const float* m = row + 4 * r;
            return m[0] * pos[i][0] + m[1] * pos[i][1] + m[2] * pos[i][2] + m[3];
        };
        const float z = dot(2);
        if (z >= 0) return;  // on or behind the camera
        // Perspective projection: p1 and p3 scale z, and the divisor is -z, positive after the
        // test above.
        sx[i] = (z * p1 + dot(0) * p0) / -z;
        sy[i] = (z * p3 + dot(1) * p2) / -z;
    }
    const Card card = cardCorners(sx, sy);
    if (!card.extend) return;
    // Keeps the header, so each side quad has the same opcode, count and vertex layout as the
    // card.
    std::vector<uint8_t> copy(bytes, bytes + length);
    for (Side side : {Side::Left, Side::Right, Side::Top, Side::Bottom}) {
        const SideQuad q = sideQuad(card, side, pos);
        for (int i = 0; i < 4; ++i) {
            uint8_t* v = copy.data() + 3 + i * size;
            // Copies from the original bytes, as copy still holds the previous side's vertices.
            // The position is then overwritten at the start of the vertex, where it sits because
            // candidates have no matrix indices.
            std::memcpy(v, bytes + 3 + q.copyOf[i] * size, size);
            for (int k = 0; k < 3; ++k) wr32(v + 4 * k, std::bit_cast<uint32_t>(q.position[i][k]));
        }
        putData(copy.data(), length);
        kiln::gx::fifo::finish_draw();
    }
}

}  // namespace

void markerLoad(uint32_t value) {
    const bool on = (value & 1) != 0;
    switch (markerFor(value)) {
    case Marker::ScreenSpace: s_screenSpaceWindow = on; break;
    case Marker::ScreenSpaceAll: s_screenSpaceAllWindow = on; break;
    case Marker::Fill: s_fillWindow = on; break;
    case Marker::None: break;
    }
}

// Handles loads of the two corner registers and of the box offset. Corners are read from s_bp
// rather than value, so the shadow must be updated before this call.
bool scissorBp(uint32_t reg, uint32_t value) {
    if (reg == 0x20 || reg == 0x21) {
        sendScissor();
        return true;
    }
    const Offset off = boxOffset(value);
    if (off.x == s_boxOff.x && off.y == s_boxOff.y && s_boxBiasSent) return true;
    s_boxOff = off;
    s_boxBiasSent = true;
    // The graphics layer always sees a zero offset: it then takes exactly the corners' bias off both coordinates
    // of every corner, and the game's offset lives in the corners and the projection instead.
    bpFull(kiln::gx::scissor_box::kRegister << 24 | kiln::gx::scissor_box::offset_value(0, 0));
    // Must follow the update of s_boxOff, which both the corners and the projection are computed
    // from.
    sendScissor();
    sendProjection(0, false, 0);
    return true;
}

// Tells the graphics layer about the screen-space and fill state, and sends a command only when
// something changed since the last one. Markers alone send nothing; their windows are judged here,
// with the projection current at the call.
void drawFlags() {
    const bool on = screenSpaceOn(s_projKnown, s_xfProj[6], projWord(0), s_screenSpaceWindow, s_screenSpaceAllWindow);
    if (static_cast<uint8_t>(on) != s_screenSpaceSent) {
        s_screenSpaceSent = on;
        if (s_copyLog && s_screenSpaceLogs < 20) {
            ++s_screenSpaceLogs;
            logf("gx", "screen-space 2D %s (projection p0 %g)", on ? "on" : "off", double(projWord(0)));
        }
        aur(0x003D);
        put8(on ? 1 : 0);
    }
    Shift shift;
    // The shift depends on the viewport scale too, so a viewport change within a fill window can
    // cause a new command.
    if (s_fillWindow && (s_boxOff.x != 0 || s_boxOff.y != 0)) shift = boxShift();
    if (static_cast<uint8_t>(s_fillWindow) != s_fillSent || shift.x != s_fillShiftX || shift.y != s_fillShiftY) {
        s_fillSent = s_fillWindow;
        s_fillShiftX = shift.x;
        s_fillShiftY = shift.y;
        aur(0x003E);
        put8(s_fillSent);
        putF32(shift.x);
        putF32(shift.y);
    }
}

void afterDraw(const uint8_t* bytes, uint32_t length) {
    cardFill(bytes, length);
    tilingAfterDraw(bytes, length);
}

bool boxOffsetSet() { return s_boxOff.x != 0 || s_boxOff.y != 0; }

void resendProjection() { sendProjection(0, false, 0); }

// Sends the game's projection with the requested shift or mirror and the current box offset.
// s_xfProj is never modified, so a later call with 0, false, 0 returns to the game's own picture.
// Before a projection is known it does nothing.
void sendProjection(float shift, bool mirror, float axis) {
    if (!s_projKnown) return;
    Projection shadow;
    std::memcpy(shadow.data(), s_xfProj, sizeof s_xfProj);
    const Shift box = boxOffsetSet() ? boxShift() : Shift{};
    const Projection p = adjustedProjection(shadow, shift, mirror, axis, box);
    if (s_copyLog && boxOffsetSet()) {
        logf("gx", "box offset %d,%d: %s projection p1 %g -> %g, p3 %g -> %g (viewport scale %g %g)", s_boxOff.x,
             s_boxOff.y, s_xfProj[6] == 0 ? "persp" : "ortho", double(projWord(1)),
             double(std::bit_cast<float>(p[1])), double(projWord(3)), double(std::bit_cast<float>(p[3])),
             double(s_xfVp[0]), double(s_xfVp[1]));
    }
    put8(0x10);
    // An XF load of seven words at 0x1020: the upper half is the count minus one, so it must agree
    // with the size of p.
    put32(0x00061020);
    for (uint32_t w : p) put32(w);
}

uint8_t screenSpaceWindowFlag() { return s_screenSpaceWindow; }
uint8_t fillWindowFlag() { return s_fillWindow; }

// Leaves the Sent values alone, so the next drawFlags() notices a difference and informs the
// graphics layer.
void restoreMarkerWindows(bool screenSpace, bool fill) {
    s_screenSpaceWindow = screenSpace;
    s_fillWindow = fill;
}

void resendScissorAndProjection() {
    sendScissor();
    sendProjection(0, false, 0);
}

// Clearing s_boxBiasSent along with the offset makes the next offset load go out in full, even if
// it is zero.
void resetMarkingForTests() {
    s_screenSpaceWindow = s_screenSpaceAllWindow = s_fillWindow = false;
    s_screenSpaceSent = s_fillSent = 0;
    s_fillShiftX = s_fillShiftY = 0;
    s_boxOff = {};
    s_boxBiasSent = false;
    s_screenSpaceLogs = 0;
}

}  // namespace rt::gfx
