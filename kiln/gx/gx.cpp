#include "kiln/gx/gx.h"

#include "kiln/core/vi.h"
#include "kiln/core/window.h"
#include "kiln/gfx/recorder.h"
#include "kiln/gx/draw_placement.h"
#include "kiln/gx/frame_hooks.h"
#include "kiln/gx/pipeline.h"
#include "kiln/gx/texture.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>

namespace kiln::gx {

GXState g_gxState;

namespace {

// The frame renderer reaches GX only through its hooks: every program with the GX state has them before main.
[[maybe_unused]] const bool sFrameHooksInstalled = (install_frame_hooks(), true);

std::atomic<int32_t> sPendingViewportPolicy{-1};

// NaN compares unequal, so a NaN viewport always counts as changed.
bool same(float a, float b) { return a == b; }

struct Scale {
    float sx;
    float sy;
    uint32_t targetWidth;
    uint32_t targetHeight;
};

// None under policy 2 or when a size is 0, so nothing is ever divided by zero.
bool logical_to_render_scale(Scale& scale) {
    if (g_gxState.viewportPolicy == 2) return false;
    const FbSize logical = logical_fb_size();
    const gfx::RenderTargetSize target = gfx::get_render_target_size();
    if (logical.width == 0 || logical.height == 0 || target.width == 0 || target.height == 0) return false;
    scale.sx = static_cast<float>(target.width) / static_cast<float>(logical.width);
    scale.sy = static_cast<float>(target.height) / static_cast<float>(logical.height);
    scale.targetWidth = target.width;
    scale.targetHeight = target.height;
    return true;
}

}  // namespace

void set_viewport_policy(int32_t policy) { sPendingViewportPolicy.store(policy, std::memory_order_release); }

void update() {
    const int32_t policy = sPendingViewportPolicy.exchange(-1, std::memory_order_acq_rel);
    if (policy == -1) return;
    g_gxState.viewportPolicy = policy;
    window::set_frame_buffer_aspect_fit(policy == 0);
}

FbSize logical_fb_size() {
    if (gfx::is_offscreen()) {
        const gfx::RenderTargetSize size = gfx::get_render_target_size();
        return {size.width, size.height};
    }
    const vi::FbSize size = vi::configured_fb_size();
    return {size.width, size.height};
}

webgpu::Viewport map_logical_viewport(const webgpu::Viewport& viewport) {
    Scale s{};
    if (!logical_to_render_scale(s)) return viewport;
    return {viewport.left * s.sx, viewport.top * s.sy, viewport.width * s.sx, viewport.height * s.sy, viewport.znear,
            viewport.zfar};
}

namespace {

// The edges (in render-target pixels, before rounding) out to whole pixels inside the target.
gfx::ClipRect round_edges(float left, float top, float right, float bottom, const Scale& s) {
    auto x0 = static_cast<int64_t>(std::floor(left));
    auto y0 = static_cast<int64_t>(std::floor(top));
    auto x1 = static_cast<int64_t>(std::ceil(right));
    auto y1 = static_cast<int64_t>(std::ceil(bottom));
    const auto tw = static_cast<int64_t>(s.targetWidth);
    const auto th = static_cast<int64_t>(s.targetHeight);
    x0 = std::clamp<int64_t>(x0, 0, tw);
    y0 = std::clamp<int64_t>(y0, 0, th);
    x1 = std::min(std::max(x1, x0), tw);
    y1 = std::min(std::max(y1, y0), th);
    return {static_cast<int32_t>(x0), static_cast<int32_t>(y0), static_cast<int32_t>(x1 - x0),
            static_cast<int32_t>(y1 - y0)};
}

// The scissor came from the game's logical rectangle (not from the render-scissor command).
bool sScissorIsLogical = true;
// A placed draw's scissor is on the renderer instead of renderScissor.
bool sPlacedScissorSet = false;

}  // namespace

gfx::ClipRect map_logical_scissor(const gfx::ClipRect& rect) {
    Scale s{};
    if (!logical_to_render_scale(s)) return rect;
    const auto x = static_cast<float>(rect.x);
    const auto y = static_cast<float>(rect.y);
    return round_edges(x * s.sx, y * s.sy, (x + static_cast<float>(rect.width)) * s.sx,
                       (y + static_cast<float>(rect.height)) * s.sy, s);
}

bool narrower_than_width(const gfx::ClipRect& rect) {
    const int64_t right = int64_t{rect.x} + rect.width;
    return rect.x > 0 || right < int64_t{logical_fb_size().width};
}

gfx::ClipRect map_placed_scissor(const gfx::ClipRect& rect, const ScreenPlacement& p) {
    Scale s{};
    if (!logical_to_render_scale(s)) return rect;
    const auto x = static_cast<float>(rect.x);
    const auto y = static_cast<float>(rect.y);
    const float left = x * s.sx * p.scaleX + p.offsetX;
    const float right = (x + static_cast<float>(rect.width)) * s.sx * p.scaleX + p.offsetX;
    const float top = y * s.sy * p.scaleY + p.offsetY;
    const float bottom = (y + static_cast<float>(rect.height)) * s.sy * p.scaleY + p.offsetY;
    return round_edges(left, top, right, bottom, s);
}

gfx::ClipRect unplaced_scissor() {
    return sScissorIsLogical ? map_logical_scissor(g_gxState.logicalScissor) : g_gxState.renderScissor;
}

void apply_draw_scissor(const ScreenPlacement& placement) {
    const GXState& gx = g_gxState;
    if (sScissorIsLogical && placement.moves_x() && narrower_than_width(gx.logicalScissor)) {
        // The renderer drops a repeat; a frame start puts the mapped scissor back, so this goes out at every draw.
        gfx::set_scissor(map_placed_scissor(gx.logicalScissor, placement));
        sPlacedScissorSet = true;
    } else if (sPlacedScissorSet) {
        gfx::set_scissor(unplaced_scissor());
        sPlacedScissorSet = false;
    }
}

void set_logical_viewport(const webgpu::Viewport& viewport) {
    GXState& gx = g_gxState;
    const webgpu::Viewport& old = gx.logicalViewport;
    // A change of the top edge alone sets no dirty bit; it still reaches the renderer below.
    if (!same(viewport.left, old.left) || !same(viewport.width, old.width) || !same(viewport.height, old.height) ||
        !same(viewport.znear, old.znear) || !same(viewport.zfar, old.zfar)) {
        gx.dirtyFlags |= DirtyUniforms;
    }
    gx.logicalViewport = viewport;
    set_render_viewport(map_logical_viewport(viewport));
}

void set_render_viewport(const webgpu::Viewport& viewport) {
    GXState& gx = g_gxState;
    const webgpu::Viewport& old = gx.renderViewport;
    if (!same(viewport.left, old.left) || !same(viewport.width, old.width) || !same(viewport.height, old.height)) {
        gx.dirtyFlags |= DirtyUniforms;
    }
    gx.renderViewport = viewport;
    gfx::set_viewport(viewport);
}

void set_logical_scissor(const gfx::ClipRect& rect) {
    g_gxState.logicalScissor = rect;
    set_render_scissor(map_logical_scissor(rect));
    sScissorIsLogical = true;
}

void set_render_scissor(const gfx::ClipRect& rect) {
    g_gxState.renderScissor = rect;
    gfx::set_scissor(rect);
    sScissorIsLogical = false;
    sPlacedScissorSet = false;
}

const gfx::TextureBind& get_texture(uint32_t texMap) { return g_gxState.textureBinds[texMap]; }

void initialize() { create_pipeline_objects(); }

// The GPU objects go with the device they were made on, so that a later start makes them anew.
void shutdown() {
    texture::shutdown();
    forget_placed_regions();  // the texture frames count from 0 again
    release_pipeline_objects();
    GXState& gx = g_gxState;
    for (gfx::TextureBind& bind : gx.textureBinds) bind.texture.reset();
    gx.texMaps = GXState::default_tex_maps();
    gx.tluts = {};
}

void reset_state() {
    std::destroy_at(&g_gxState);
    std::construct_at(&g_gxState);
    sPendingViewportPolicy.store(-1, std::memory_order_relaxed);
    sScissorIsLogical = true;
    sPlacedScissorSet = false;
}

}  // namespace kiln::gx
