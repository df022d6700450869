// Display and renderer extension setters of the graphics layer's C interface: viewport policy, display aspect,
// letterbox fill, forced anisotropy, uber shaders, HUD anchoring, widened camera aspects, whether pipeline creation
// may block a draw, a wait for the FIFO to be decoded, and the render size. Call them from the FIFO's writer thread.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// 0 fits the frame buffer to the display aspect; 2 draws logical viewports and scissors unmapped.
typedef int32_t _KilnViewportPolicy;

// Applied at the next frame update.
void KilnSetViewportPolicy(_KilnViewportPolicy policy);
void KilnSetDisplayAspect(float aspect);
void KilnSetLetterboxFill(int32_t fill);
// 1-16; the low 16 bits count, 0 means 1.
void KilnSetForcedAnisotropy(int32_t level);
// 0 off, 1 while a specialised pipeline is not ready, 2 always.
void KilnSetUberShaders(int32_t mode);
void KilnSetHudAnchoring(int32_t anchoring);
// An aspect above 1 such as 4/3; anything else turns the anchor width off.
void KilnSetHudAnchorWidth(float width);
// At most 8 are kept.
void KilnSetWidenedAspects(const float* aspects, uint32_t count);
// The EFB render size; either pointer may be null.
void KilnGetRenderSize(int32_t* width, int32_t* height);
// Returns when everything written to the FIFO so far is decoded.
void KilnGXSync(void);
// Travels in the command stream, so it takes effect between the commands around it.
void KilnSetDrawsBlocking(int32_t blocking);

#ifdef __cplusplus
}
#endif
