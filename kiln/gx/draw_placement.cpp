/*
 * Chooses a scale and offset for a draw from the projection, the viewport and, for 2D draws, the
 * vertex bounds, and stores them in the GX state. place_draw is the entry point: it recomputes the
 * transform when its gate opens, turns the current transform into a pixel mapping, sets the
 * scissor from it and records the screen area of draws that moved sideways. region_placement later
 * answers from those records, so it knows only draws placed earlier in the same frame. The
 * file-level variables carry state from draw to draw, above all the scale pair of the last centred
 * 3D projection, so the order of draws matters.
 */
#include "kiln/gx/draw_placement.h"

#include "kiln/gx/draw_positions.h"
#include "kiln/gx/gx.h"
#include "kiln/gx/texture.h"
#include "kiln/gx/uniform.h"

#include "kiln/core/log.h"
#include "kiln/gfx/recorder.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace kiln::gx {
namespace {

constexpr Module Log{"kiln::gx::fifo"};

// The defaults are the identity: a draw that leaves compute_transform early is drawn unchanged.
// The fields go into GXState::drawTransform in the order scaleX, scaleY, depthScaleX, offsetX,
// offsetY, which screen_placement unpacks by position.
struct Transform {
    float scaleX = 1.0f;
    float scaleY = 1.0f;
    float depthScaleX = 1.0f;
    float offsetX = 0.0f;
    float offsetY = 0.0f;
};

// Starts inverted, so the first add sets all four edges. Without any add the extents stay
// infinite.
struct Bounds {
    float minX = INFINITY;
    float maxX = -INFINITY;
    float minY = INFINITY;
    float maxY = -INFINITY;

    void add(float x, float y) {
        minX = std::min(minX, x);
        maxX = std::max(maxX, x);
        minY = std::min(minY, y);
        maxY = std::max(maxY, y);
    }
};

// The scale pair of the last centred 3D projection: full-screen additive quads follow the scene.
std::array<float, 2> sScenePersp{1.0f, 1.0f};
struct FactorCache {
    uint32_t width = 0;
    uint32_t height = 0;
    float factor = 1.0f;
    bool valid = false;
} sFactor;
std::array<Rect, 8> sReportedViewports{};
// Only the first sReportedCount entries count; once all eight are used, further viewports are
// still detected but no longer logged.
uint32_t sReportedCount = 0;

// Where this frame's horizontally placed draws went, in render pixels as they would lie unplaced, one box per
// placement: copies of those parts of the screen read the pixels where the placement put them.
struct PlacedRegion {
    float left, top, right, bottom;
    ScreenPlacement placement;
    uint64_t frame;
};
std::array<PlacedRegion, 8> sPlacedRegions{};
uint32_t sPlacedRegionCount = 0;
// The slot written next. The array is a ring, while the count grows to eight and stays there.
uint32_t sPlacedRegionNext = 0;

// With unit scale and no translation in the projection, the quad's vertices already are device
// coordinates. Such a quad is placed by its own centre, so place_draw recomputes for it even when
// no state changed.
bool is_special_quad(uint32_t primitive, uint32_t count) {
    const GXState& s = g_gxState;
    return count == 4 && primitive == GX_QUADS && s.projType == 1 && s.proj[0][0] == 1.0f && s.proj[1][1] == 1.0f &&
           s.proj[0][3] == 0.0f && s.proj[1][3] == 0.0f && s.blendMode == 1 && s.blendDstFactor == 1;
}

// The wide-target pair of scales for a projection that was made for the logical frame buffer.
void fit_ratio(float r, Transform& t) {
    // Only ever shrinks one axis, so nothing is pushed off the screen: r = 1.333 gives scaleX
    // 0.75, r = 0.75 gives scaleY 0.75.
    if (r >= 1.0f) {
        t.scaleX = 1.0f / r;
        t.scaleY = 1.0f;
    } else {
        t.scaleX = 1.0f;
        t.scaleY = r;
    }
}

// Viewports are floats and copy rectangles integers, so up to two units of difference still count
// as equal.
bool near(float a, float b) { return std::fabs(a - b) <= 2.0f; }

// A viewport below 90% of the width that equals a recent copy rectangle draws into a texture copy.
bool renders_to_texture(const webgpu::Viewport& vp) {
    const GXState& s = g_gxState;
    for (const Rect& r : s.recentCopyRects) {
        if (r.width <= 0) continue;
        if (!near(vp.left, float(r.left)) || !near(vp.top, float(r.top)) || !near(vp.width, float(r.width)) ||
            !near(vp.height, float(r.height))) {
            continue;
        }
        const Rect seen{int32_t(vp.left), int32_t(vp.top), int32_t(vp.width), int32_t(vp.height)};
        const auto end = sReportedViewports.begin() + sReportedCount;
        if (std::find(sReportedViewports.begin(), end, seen) == end && sReportedCount < sReportedViewports.size()) {
            sReportedViewports[sReportedCount++] = seen;
            Log.info("render-to-texture viewport {}x{} at ({}, {}): drawn without widescreen scaling", vp.width,
                     vp.height, vp.left, vp.top);
        }
        return true;
    }
    return false;
}

// K is the widescreen factor, L the letterbox factor (1 without letterbox) and A the width the HUD
// is anchored to, between 1 and K.
void place_perspective(float K, float L, float A, Transform& t) {
    const GXState& s = g_gxState;
    const auto& p = s.proj;
    if (s.hudAnchoring != 0 && p[0][0] != 0.0f) {
        // A negative depth term moves the picture's centre to the right after the divide, so the
        // draw moves right, and the reverse for a positive one. With K = A = 1.333 the offset is
        // 0.25, which takes an edge shrunk to 0.75 back to 1.
        if (p[0][2] < -0.45f) t.offsetX = (A - 1.0f) / K;
        if (p[0][2] > 0.45f) t.offsetX = -(A - 1.0f) / K;
    }
    const FbSize logical = logical_fb_size();
    const float aspect = std::fabs(p[1][1] / p[0][0]);
    const float fbAspect = float(logical.width) / std::max(1.0f, float(logical.height));
    bool widened = false;
    // A projection within 2% of the letterboxed picture's own shape is not taken for a widened
    // one. With a 640x480 buffer and 360 copied lines, L * fbAspect is 1.778, the same as fbAspect
    // * K on a 16:9 target; this test settles the tie, and fit_ratio(1) then leaves the scale
    // alone.
    if (p[0][0] != 0.0f && !(L > 1.0f && std::fabs(aspect / (L * fbAspect) - 1.0f) < 0.02f)) {
        widened = std::fabs(aspect / (fbAspect * K) - 1.0f) < 0.01f;
        for (uint32_t i = 0; i < std::min<uint32_t>(s.widenedAspectCount, 8) && !widened; ++i) {
            widened = std::fabs(aspect / s.widenedAspects[i] - 1.0f) < 0.002f;
        }
    }
    if (widened) {
        // The projection already shows the wider view, so x keeps its scale and only its depth
        // term shrinks.
        t.depthScaleX = 1.0f / K;
        t.scaleX = 1.0f;
        t.scaleY = 1.0f / L;
    } else {
        fit_ratio(K / L, t);
        t.depthScaleX = 1.0f;
    }
    // Off-centre projections are left out so that a HUD piece drawn in 3D does not replace the
    // scene's scale for later additive quads.
    if (std::fabs(p[0][2]) < 0.01f && std::fabs(p[1][2]) < 0.01f) sScenePersp = {t.scaleX, t.scaleY};
}

// Normalised device bounds of the draw through the given projection rows (x, y and w); false when a position
// cannot be read or, with a minimum w, a vertex lies at or behind the eye.
template <typename Rows>
bool draw_bounds(const Rows& rows, uint32_t format, uint32_t count, std::span<const uint8_t> vertices,
                 uint32_t vertexSize, float minW, Vec4 offset, Bounds& out) {
    // The span must hold count * vertexSize bytes. On false, out may already contain some of the
    // vertices, so callers must not use it.
    const PosLayout layout = pos_layout(format);
    for (uint32_t i = 0; i < count; ++i) {
        Vec4 pos;
        if (!vertex_mv_pos(layout, vertices.data() + size_t{i} * vertexSize, pos)) return false;
        float clip[4];
        // Row 2 is skipped, so clip[2] stays unset and must not be read.
        for (int r : {0, 1, 3}) clip[r] = rows[r][0] * pos[0] + rows[r][1] * pos[1] + rows[r][2] * pos[2] + rows[r][3];
        float w = clip[3];
        if (minW > 0.0f) {
            if (w <= minW) return false;
        } else if (w == 0.0f) {
            w = 1.0f;
        }
        out.add(clip[0] / w - offset[0], clip[1] / w - offset[1]);
    }
    return true;
}

void place_orthographic(uint32_t primitive, uint32_t format, uint32_t count, std::span<const uint8_t> vertices,
                        uint32_t vertexSize, float K, float L, float A, Transform& t) {
    const GXState& s = g_gxState;
    Bounds b;
    if (!draw_bounds(s.proj, format, count, vertices, vertexSize, 0.0f, {}, b)) {
        // Without bounds there is no edge to anchor to, so the draw is just shrunk around the
        // centre.
        t.scaleX = 1.0f / K;
        t.scaleY = 1.0f / L;
        return;
    }
    // A draw that reaches both sides, such as a background or a fade, keeps the identity and so
    // covers the whole wider target.
    if (b.minX <= -0.95f && b.maxX >= 0.95f) return;
    if (L > 1.0f && s.pixelFormat == 2) {
        const float r = K / L;
        fit_ratio(r, t);
        if (r < 1.0f) {
            const webgpu::Viewport& vp = s.logicalViewport;
            // The device y of row 132 in the logical viewport. The offset makes it the fixed point
            // of the scaling: with top 0, height 480 and r = 0.75, centre is 0.45 and offsetY
            // 0.1125, and 0.75 * 0.45 + 0.1125 is 0.45 again.
            const float centre = vp.height > 0.0f ? 1.0f - 2.0f * (132.0f - vp.top) / vp.height : 0.0f;
            t.offsetY = (1.0f - r) * centre;
        }
        return;
    }
    t.scaleX = 1.0f / K;
    t.scaleY = 1.0f / L;
    const float cx = (b.minX + b.maxX) / 2.0f;
    if (is_special_quad(primitive, count)) {
        const float cy = (b.minY + b.maxY) / 2.0f;
        // The quad keeps its proportions, but its centre goes where the scene's scale puts it. For
        // cx = 0.4, scaleX = 0.75 and a scene scale of 1 the offset is 0.1, and 0.4 * 0.75 + 0.1
        // gives 0.4.
        t.offsetX = cx * (sScenePersp[0] - t.scaleX);
        t.offsetY = cy * (sScenePersp[1] - t.scaleY);
    } else if (s.hudAnchoring != 0) {
        // The draw must lie wholly in one half with its centre well out, so pieces around the
        // middle stay centred. With K = A = 1.333, a draw from 0.6 to 1.0 lands at 0.7 to 1.0.
        if (b.minX >= 0.0f && cx > 0.45f) t.offsetX = (A - 1.0f) / K;
        if (b.maxX <= 0.0f && cx < -0.45f) t.offsetX = -(A - 1.0f) / K;
    }
}

// Stretches one axis of the placed draw out to both screen edges: s multiplies the scale, the offset follows.
void stretch(float min, float max, float o, float& scale, float& offset) {
    const float nlo = std::min(min, -1.0f);
    const float nhi = std::max(max, 1.0f);
    if (nlo == min && nhi == max) return;
    // Bounds of -0.75 to 0.75 give k = 1.333, so a scale of 0.75 becomes 1. An edge already past
    // the screen stays where it is.
    const float k = (nhi - nlo) / (max - min);
    scale *= k;
    // min and max exclude the draw offset o, but o contains the scale and grows with it; o - k * o
    // takes that growth back, so the offset keeps its size on screen.
    offset = offset * k + (nlo - min * k) + o - k * o;
}

void apply_draw_offset(uint32_t format, uint32_t count, std::span<const uint8_t> vertices, uint32_t vertexSize,
                       Transform& t) {
    GXState& s = g_gxState;
    const bool ortho = s.projType == 1;
    // Must match how the offset enters the adjusted projection, since draw_bounds subtracts it to
    // get the bounds without the offset.
    const Vec4 o{(ortho ? 1.0f : t.depthScaleX) * t.scaleX * s.drawOffsetX, t.scaleY * s.drawOffsetY, 0.0f, 0.0f};
    const std::array<float, 5> saved = s.drawTransform;
    // adjusted_projection reads the transform from the state, so the candidate is put there for
    // the call. It must be restored, or place_draw would compare against the candidate instead of
    // the values last in force.
    s.drawTransform = {t.scaleX, t.scaleY, t.depthScaleX, t.offsetX, t.offsetY};
    const std::array<Vec4, 4> rows = adjusted_projection();  // its depth row is not read
    s.drawTransform = saved;
    Bounds b;
    if (!draw_bounds(rows, format, count, vertices, vertexSize, 1e-6f, o, b)) return;
    // Only draws at least half the screen in both directions are stretched (the screen is 2 units
    // wide), and the next test leaves out those wholly off screen.
    if (b.maxX - b.minX < 1.0f || b.maxY - b.minY < 1.0f) return;
    if (b.minX >= 1.0f || b.minY >= 1.0f || b.maxX <= -1.0f || b.maxY <= -1.0f) return;
    stretch(b.minX, b.maxX, o[0], t.scaleX, t.offsetX);
    stretch(b.minY, b.maxY, o[1], t.scaleY, t.offsetY);
}

Transform compute_transform(uint32_t primitive, uint32_t format, uint32_t count, std::span<const uint8_t> vertices,
                            uint32_t vertexSize) {
    const GXState& s = g_gxState;
    Transform t;
    if (s.viewportPolicy == 2) {
        sScenePersp = {1.0f, 1.0f};
        return t;
    }
    const float K = widescreen_factor();
    if (K == 1.0f) {
        sScenePersp = {1.0f, 1.0f};
        return t;
    }
    const FbSize logical = logical_fb_size();
    float L = 1.0f;
    if (s.letterboxFill != 0 && s.displayCopyLines != 0 && 0.85f * float(logical.height) > float(s.displayCopyLines)) {
        // For 480 logical lines the limit is 408: 360 copied lines give L = 1.333, while 448 leave
        // it at 1.
        L = float(logical.height) / float(s.displayCopyLines);
    }
    if (s.logicalViewport.width < 0.9f * float(logical.width) && renders_to_texture(s.logicalViewport)) return t;
    // An anchor width outside the range from 1 to K falls back to K, the real edge of the target.
    const float A = s.hudAnchorWidth > 1.0f && s.hudAnchorWidth <= K ? s.hudAnchorWidth : K;
    if (s.projType != 1) {
        place_perspective(K, L, A, t);
    } else if (s.screenSpace2D == 0) {
        place_orthographic(primitive, format, count, vertices, vertexSize, K, L, A, t);
    }
    return t;
}

// Notes where a horizontally placed draw lands: an orthographic draw by its vertices, any other by its viewport,
// either cut to the viewport and the scissor.
void note_placed_region(const ScreenPlacement& placement, uint32_t format, uint32_t count,
                        std::span<const uint8_t> vertices, uint32_t vertexSize) {
    const GXState& s = g_gxState;
    const webgpu::Viewport& vp = s.renderViewport;
    const gfx::ClipRect sc = unplaced_scissor();
    float left = std::max(vp.left, float(sc.x));
    float right = std::min(vp.left + vp.width, float(sc.x) + float(sc.width));
    float top = std::max(vp.top, float(sc.y));
    float bottom = std::min(vp.top + vp.height, float(sc.y) + float(sc.height));
    Bounds b;
    if (s.projType == 1 && draw_bounds(s.proj, format, count, vertices, vertexSize, 0.0f, {}, b)) {
        // Maps device x from -1..1 to viewport pixels; for y the largest value gives the top, as
        // rows grow downwards.
        left = std::max(left, vp.left + (b.minX + 1.0f) * 0.5f * vp.width);
        right = std::min(right, vp.left + (b.maxX + 1.0f) * 0.5f * vp.width);
        top = std::max(top, vp.top + (1.0f - b.maxY) * 0.5f * vp.height);
        bottom = std::min(bottom, vp.top + (1.0f - b.minY) * 0.5f * vp.height);
    }
    // Written as a negation so that NaN edges are dropped along with empty boxes.
    if (!(right > left && bottom > top)) return;
    const uint64_t frame = texture::frame_count();
    for (uint32_t i = 0; i < sPlacedRegionCount; ++i) {
        PlacedRegion& r = sPlacedRegions[i];
        if (r.frame != frame || !(r.placement == placement)) continue;
        // Draws with the same placement in one frame share one growing box, which keeps the eight
        // slots for different placements.
        r = {std::min(r.left, left), std::min(r.top, top), std::max(r.right, right), std::max(r.bottom, bottom),
             placement, frame};
        return;
    }
    // Full: the oldest box goes (a box of an earlier frame is never read).
    sPlacedRegions[sPlacedRegionNext] = {left, top, right, bottom, placement, frame};
    sPlacedRegionNext = (sPlacedRegionNext + 1) % sPlacedRegions.size();
    sPlacedRegionCount = std::min<uint32_t>(sPlacedRegionCount + 1, sPlacedRegions.size());
}

}  // namespace

float widescreen_factor() {
    const gfx::RenderTargetSize target = gfx::get_render_target_size();
    if (sFactor.valid && sFactor.width == target.width && sFactor.height == target.height) return sFactor.factor;
    const FbSize logical = logical_fb_size();
    float k = 1.0f;
    if (target.width != 0 && target.height != 0 && logical.width != 0 && logical.height != 0) {
        k = (float(target.width) / float(target.height)) / (float(logical.width) / float(logical.height));
        // Snapped to exactly 1 because compute_transform compares with == to skip placement. A
        // 1920x1080 target and a 640x480 buffer give 1.333.
        if (std::fabs(k - 1.0f) <= 0.002f) k = 1.0f;
    }
    sFactor = {target.width, target.height, k, true};
    return k;
}

ScreenPlacement screen_placement() {
    const GXState& s = g_gxState;
    const auto [scaleX, scaleY, depthScaleX, offsetX, offsetY] = s.drawTransform;
    // In device coordinates x' = scaleX x + bx: a perspective divide turns the depth-scaled term into a constant.
    float bx = offsetX;
    if (s.projType != 1) bx += scaleX * s.proj[0][2] * (1.0f - depthScaleX);
    const webgpu::Viewport& vp = s.renderViewport;
    const float cx = vp.left + vp.width * 0.5f;
    const float cy = vp.top + vp.height * 0.5f;
    // Device y grows upwards, pixel rows downwards.
    return {scaleX, cx * (1.0f - scaleX) + bx * vp.width * 0.5f, scaleY,
            cy * (1.0f - scaleY) - offsetY * vp.height * 0.5f};
}

void place_draw(uint32_t primitive, uint32_t format, uint32_t count, std::span<const uint8_t> vertices,
                uint32_t vertexSize, int32_t lastFormat) {
    GXState& s = g_gxState;
    // When none of these hold, the draw keeps the previous transform, even if its vertices lie
    // elsewhere. An enabled draw offset forces a new computation because the stretch depends on
    // the draw's own bounds.
    if (s.dirtyFlags != 0 || static_cast<int32_t>(format) != lastFormat || s.drawOffsetEnabled != 0 ||
        is_special_quad(primitive, count)) {
        Transform t = compute_transform(primitive, format, count, vertices, vertexSize);
        if (s.drawOffsetEnabled != 0) apply_draw_offset(format, count, vertices, vertexSize, t);
        const std::array<float, 5> placed{t.scaleX, t.scaleY, t.depthScaleX, t.offsetX, t.offsetY};
        // Uniforms are marked dirty only on a real change, so equal placements cause no extra
        // upload.
        if (placed != s.drawTransform) {
            s.drawTransform = placed;
            s.dirtyFlags |= DirtyUniforms;
        }
    }
    // Runs for each draw, outside the gate, because the scissor and the placed box are needed even
    // when the transform is reused.
    const ScreenPlacement placement = screen_placement();
    apply_draw_scissor(placement);
    if (placement.moves_x()) note_placed_region(placement, format, count, vertices, vertexSize);
}

bool region_placement(const gfx::ClipRect& rect, ScreenPlacement& out) {
    const uint64_t frame = texture::frame_count();
    bool found = false;
    for (uint32_t i = 0; i < sPlacedRegionCount; ++i) {
        const PlacedRegion& r = sPlacedRegions[i];
        // Boxes that only touch the rectangle's edge do not overlap it.
        if (r.frame != frame || r.right <= float(rect.x) || r.left >= float(rect.x) + float(rect.width) ||
            r.bottom <= float(rect.y) || r.top >= float(rect.y) + float(rect.height)) {
            continue;
        }
        // One copy can follow only one placement, so two different ones give false. out has been
        // written by then, so it is valid only when the result is true.
        if (found && !(out == r.placement)) return false;
        out = r.placement;
        found = true;
    }
    return found;
}

void forget_placed_regions() {
    // Old boxes stay in the array, but readers stop at the count, so none of them is seen again.
    sPlacedRegionCount = 0;
    sPlacedRegionNext = 0;
}

void reset_placement() {
    sScenePersp = {1.0f, 1.0f};
    sFactor = {};
    sReportedCount = 0;
    forget_placed_regions();
}

}  // namespace kiln::gx
