/*
 * Turns the surface size, the configured base size and the scale and aspect settings into a
 * frame-buffer size and publishes it frame by frame. Setters store their value under g_configMutex
 * and report whether it changed. pending_size shows what the present settings give, while
 * prepare_frame resizes the targets and, on commit, makes the result the applied state. The mutex
 * is not recursive, so functions that lock it must be called with it free.
 */
#include "kiln/gfx/efb.h"

#include "kiln/core/vi.h"
#include "kiln/webgpu/efb_targets.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>

namespace kiln::gfx::efb {
namespace {

std::mutex g_configMutex;
KilnWindowSize g_displaySize{};
float g_scale = 0.0f;
bool g_aspectFit = false;
float g_displayAspect = 0.0f;
std::optional<State> g_applied;

// Positive and finite (normal or subnormal).
bool valid(float value) { return std::isfinite(value) && value > 0.0f; }

// Nearest integer, halves away from zero, at least 1.
uint32_t R(double value) {
    // Written as a negated test so that NaN also ends up as 1. The cap below keeps the conversion
    // to 32 bits defined.
    if (!(value >= 1.0)) return 1;
    return static_cast<uint32_t>(std::min(std::round(value), 4294967295.0));
}

vi::FbSize base_size() { return vi::configured_fb_size(); }

// Caller holds g_configMutex.
KilnWindowSize display_with_base(const vi::FbSize& base) {
    KilnWindowSize window = g_displaySize;
    if (window.surfaceWidth == 0) window.surfaceWidth = base.width;
    if (window.surfaceHeight == 0) window.surfaceHeight = base.height;
    return window;
}

KilnWindowSize size_for_frame(const present::TargetSnapshot& target, const vi::FbSize& base) {
    std::lock_guard lock(g_configMutex);
    // A present target with state brings its own size; otherwise the stored display size is used.
    const KilnWindowSize window = target.state ? target.size : display_with_base(base);
    return calculate_size(window, base.width, base.height, g_scale, g_aspectFit, g_displayAspect);
}

}  // namespace

void initialize(const KilnSurfaceDesc& desc) {
    // Called before the lock below because it takes the same mutex.
    set_display_size(desc.width, desc.height, desc.scale);
    std::lock_guard lock(g_configMutex);
    g_applied.reset();
    g_scale = 0.0f;
    g_aspectFit = false;
}

void shutdown() {
    std::lock_guard lock(g_configMutex);
    g_applied.reset();
}

// Converts pixels to window units: 1920 x 1080 at scale 1.5 gives 1280 x 720. A zero side stays
// zero, for calculate_size to fill from the base size.
KilnWindowSize display_size(uint32_t width, uint32_t height, float scale) {
    if (!valid(scale)) scale = 1.0f;
    return {width == 0 ? 0 : R(double(width) / scale), height == 0 ? 0 : R(double(height) / scale), 0, 0, width,
            height, scale};
}

void set_display_size(uint32_t width, uint32_t height, float scale) {
    const KilnWindowSize size = display_size(width, height, scale);
    std::lock_guard lock(g_configMutex);
    g_displaySize = size;
}

bool set_scale(float scale) {
    // Zero stands for no fixed scale, so every unusable value is stored alike and switching
    // between them reports no change.
    const float value = valid(scale) ? scale : 0.0f;
    std::lock_guard lock(g_configMutex);
    const bool changed = g_scale != value;
    g_scale = value;
    return changed;
}

bool set_display_aspect(float aspect) {
    // Negative values are kept on purpose: calculate_size takes them as the surface's own aspect.
    const float value = std::isfinite(aspect) ? aspect : 0.0f;
    std::lock_guard lock(g_configMutex);
    const bool changed = g_displayAspect != value;
    g_displayAspect = value;
    return changed;
}

bool set_aspect_fit(bool fit) {
    std::lock_guard lock(g_configMutex);
    const bool changed = g_aspectFit != fit;
    g_aspectFit = fit;
    return changed;
}

// A nonzero display aspect outranks aspectFit. A valid scale sizes from the base, otherwise the
// surface sets the size.
KilnWindowSize calculate_size(KilnWindowSize window, uint32_t baseWidth, uint32_t baseHeight, float scale,
                              bool aspectFit, float displayAspect) {
    const double bw = std::max<uint32_t>(baseWidth, 1);
    const double bh = std::max<uint32_t>(baseHeight, 1);
    if (!valid(window.scale)) window.scale = 1.0f;
    const double s = window.scale;
    const double sw = window.surfaceWidth != 0 ? window.surfaceWidth : bw;
    const double sh = window.surfaceHeight != 0 ? window.surfaceHeight : bh;
    if (window.width == 0) window.width = R(sw / s);
    if (window.height == 0) window.height = R(sh / s);
    const double t = sw / sh;
    const bool scaled = valid(scale);
    const double k = scale;
    if (std::isfinite(displayAspect) && displayAspect != 0.0f) {
        const double a = displayAspect > 0.0f ? double(displayAspect) : t;
        if (scaled) {
            window.fbHeight = R(bh * k);
            window.fbWidth = R(a * window.fbHeight);
        } else if (t > a) {
            // The surface is wider than the wanted aspect, so its height is kept: 1920 x 1080 at
            // 4:3 gives 1440 x 1080.
            window.fbHeight = R(sh);
            window.fbWidth = R(a * sh);
        } else {
            window.fbWidth = R(sw);
            window.fbHeight = R(sw / a);
        }
        return window;
    }
    const double b = bw / bh;
    if (scaled) {
        window.fbWidth = R(bw * k);
        window.fbHeight = R(bh * k);
        if (!aspectFit) {
            // The scaled base is a minimum, and one side grows to the surface's aspect. Base 640 x
            // 480 at scale 2 is 1280 x 960; on a 1920 x 1080 surface the width becomes 1707.
            if (t >= b) window.fbWidth = R(window.fbHeight * t);
            else window.fbHeight = R(window.fbWidth / t);
        }
    } else {
        window.fbWidth = R(sw);
        window.fbHeight = R(sh);
        if (aspectFit) {
            if (t > b) window.fbWidth = R(b * sh);
            else window.fbHeight = R(sw / b);
        }
    }
    return window;
}

KilnWindowSize resolve_size(KilnWindowSize window) {
    const vi::FbSize base = base_size();
    std::lock_guard lock(g_configMutex);
    return calculate_size(window, base.width, base.height, g_scale, g_aspectFit, g_displayAspect);
}

KilnWindowSize pending_size() {
    const present::TargetSnapshot target = present::snapshot(xfb_target(), true);
    return size_for_frame(target, base_size());
}

KilnWindowSize applied_size() {
    {
        std::lock_guard lock(g_configMutex);
        if (g_applied) return g_applied->size;
    }
    // Runs after the lock is released, since pending_size takes it again.
    return pending_size();
}

State capture_state() {
    State state;
    state.size = applied_size();
    state.frameBuffer = webgpu::g_frameBuffer;
    state.frameBufferResolved = webgpu::g_frameBufferResolved;
    state.depthBuffer = webgpu::g_depthBuffer;
    state.normalBuffer = webgpu::g_normalBuffer;
    state.sceneLayout = scene_render_target_layout();
    return state;
}

State prepare_frame(bool commit) {
    present::TargetSnapshot target = present::snapshot(xfb_target(), true);
    const KilnWindowSize size = size_for_frame(target, base_size());
    // Resizing comes before the capture, so the state holds the targets of the new size.
    webgpu::resize_efb(size.fbWidth, size.fbHeight);
    State state = capture_state();
    // capture_state filled in the previously applied size, which is replaced here.
    state.size = size;
    state.presentTarget = std::move(target);
    // Without commit the targets are still resized, but applied_size and applied_state keep their
    // earlier answer.
    if (commit) {
        std::lock_guard lock(g_configMutex);
        g_applied = state;
    }
    return state;
}

State applied_state() {
    std::lock_guard lock(g_configMutex);
    return g_applied.value_or(State{});
}

}  // namespace kiln::gfx::efb
