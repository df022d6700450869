// Display and renderer extension setters: how the host turns GX drawing into host rendering. A setter that
// changes a value the decoder reads drains the FIFO first, so that commands written before the call are decoded
// with the old value and later ones with the new. The two that write the FIFO live with the GX command writer.
#include "kiln/gx/extensions.h"

#include "kiln/core/window.h"
#include "kiln/gx/fifo.h"
#include "kiln/gx/gx.h"
#include "kiln/gx/pipeline.h"
#include "kiln/texture/texture.h"

#include <algorithm>
#include <cmath>

using namespace kiln;

extern "C" {

void KilnSetViewportPolicy(int32_t policy) { gx::set_viewport_policy(policy); }

void KilnSetDisplayAspect(float aspect) {
    gx::fifo::drain();
    window::set_frame_buffer_display_aspect(aspect);
}

void KilnSetLetterboxFill(int32_t fill) {
    gx::fifo::drain();
    gx::g_gxState.letterboxFill = static_cast<uint8_t>(fill);
}

void KilnSetForcedAnisotropy(int32_t level) {
    gx::fifo::drain();
    const auto low = static_cast<uint16_t>(level);
    gfx::g_forcedAnisotropy = std::clamp<uint16_t>(low, 1, 16);
}

void KilnSetUberShaders(int32_t mode) {
    gx::fifo::drain();
    gx::g_uberMode.store(mode <= 0 ? 0 : mode == 1 ? 1 : 2, std::memory_order_relaxed);
    gx::g_gxState.dirtyFlags |= gx::DirtyPipeline;
}

void KilnSetHudAnchoring(int32_t anchoring) {
    gx::fifo::drain();
    gx::g_gxState.hudAnchoring = static_cast<uint8_t>(anchoring);
}

void KilnSetHudAnchorWidth(float width) {
    gx::fifo::drain();
    gx::g_gxState.hudAnchorWidth = std::isfinite(width) && width > 1.0f ? width : 0.0f;
}

void KilnSetWidenedAspects(const float* aspects, uint32_t count) {
    gx::fifo::drain();
    gx::GXState& s = gx::g_gxState;
    const uint32_t n = std::min<uint32_t>(count, static_cast<uint32_t>(s.widenedAspects.size()));
    if (aspects != nullptr) std::copy_n(aspects, n, s.widenedAspects.begin());
    s.widenedAspectCount = aspects != nullptr ? n : 0;
}

void KilnGetRenderSize(int32_t* width, int32_t* height) {
    const KilnWindowSize size = window::get_window_size();
    if (width != nullptr) *width = static_cast<int32_t>(size.fbWidth);
    if (height != nullptr) *height = static_cast<int32_t>(size.fbHeight);
}

}  // extern "C"
