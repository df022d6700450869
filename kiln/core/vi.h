// The console video library's entry points: the render mode the game configures sets the base frame-buffer
// size; the rest forward to the window or do nothing.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The SDK's render mode record; the frame-buffer width and the EFB height are what the layer uses.
typedef struct GXRenderModeObj {
    uint32_t viTVmode;
    uint16_t fbWidth;
    uint16_t efbHeight;
    uint16_t xfbHeight;
    uint16_t viXOrigin;
    uint16_t viYOrigin;
    uint16_t viWidth;
    uint16_t viHeight;
    uint32_t xFBmode;
    uint8_t field_rendering;
    uint8_t aa;
    uint8_t sample_pattern[12][2];
    uint8_t vfilter[7];
} GXRenderModeObj;

void VIInit(void);
void VIConfigure(const GXRenderModeObj* mode);
void VIConfigurePan(uint16_t xOrigin, uint16_t yOrigin, uint16_t width, uint16_t height);
void VIFlush(void);
uint32_t VIGetTvFormat(void);
void VISetWindowTitle(const char* title);
void VISetWindowFullscreen(bool fullscreen);
bool VIGetWindowFullscreen(void);
void VISetWindowSize(uint32_t width, uint32_t height);
void VISetWindowPosition(int32_t x, int32_t y);
void VICenterWindow(void);
void VISetFrameBufferScale(float scale);

#ifdef __cplusplus
}

namespace kiln::vi {

struct FbSize {
    uint32_t width;
    uint32_t height;
};

extern GXRenderModeObj g_renderMode;

// Null marks the mode unconfigured; a change of the configured size signals a frame-buffer change.
void configure(const GXRenderModeObj* mode);
// The configured mode's frame-buffer width and EFB height, or 640 x 480 when none is configured.
FbSize configured_fb_size();
FbSize render_mode_size();

}  // namespace kiln::vi
#endif
