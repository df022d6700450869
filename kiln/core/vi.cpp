/*
 * Keeps the render mode the game configures and derives the base frame-buffer size from it.
 * VIConfigure feeds configure, which stores the mode and tells the window when that size changed;
 * the window entry points pass straight through to kiln::window, and the remaining calls do
 * nothing or return a constant.
 */
#include "kiln/core/vi.h"

#include "kiln/core/window.h"

namespace kiln::vi {
namespace {

bool s_configured = false;

}  // namespace

GXRenderModeObj g_renderMode{};

void configure(const GXRenderModeObj* mode) {
    const FbSize before = configured_fb_size();
    if (mode != nullptr) {
        g_renderMode = *mode;
        s_configured = true;
    } else {
        // The old record stays in g_renderMode; only the flag makes the size fall back to 640 x
        // 480.
        s_configured = false;
    }
    const FbSize after = configured_fb_size();
    // Configuring a 640 x 480 mode first signals nothing, since the fallback already had that
    // size.
    if (before.width != after.width || before.height != after.height) window::notify_frame_buffer_change();
}

FbSize configured_fb_size() {
    if (!s_configured) return {640, 480};
    return {g_renderMode.fbWidth, g_renderMode.efbHeight};
}

FbSize render_mode_size() { return configured_fb_size(); }

}  // namespace kiln::vi

extern "C" {

void VIInit(void) {}
void VIConfigure(const GXRenderModeObj* mode) { kiln::vi::configure(mode); }
void VIConfigurePan(uint16_t, uint16_t, uint16_t, uint16_t) {}
void VIFlush(void) {}
uint32_t VIGetTvFormat(void) { return 0; }
void VISetWindowTitle(const char* title) { kiln::window::set_title(title); }
void VISetWindowFullscreen(bool fullscreen) { kiln::window::set_fullscreen(fullscreen); }
bool VIGetWindowFullscreen(void) { return kiln::window::get_fullscreen(); }
void VISetWindowSize(uint32_t width, uint32_t height) { kiln::window::set_window_size(width, height); }
void VISetWindowPosition(int32_t x, int32_t y) { kiln::window::set_window_position(x, y); }
void VICenterWindow(void) { kiln::window::center_window(); }
void VISetFrameBufferScale(float scale) { kiln::window::set_frame_buffer_scale(scale); }

}  // extern "C"
