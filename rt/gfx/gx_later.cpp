// The bridge's call points for the aids that land with their own work: screen-space marking, box offset and
// full-screen card fill, and menu-background tiling. Until then each one does nothing or passes through.
#include "rt/gfx/gx_bridge_internal.h"

namespace rt::gfx {

// Private markers are consumed here and never forwarded.
void laterMarker(uint32_t) {}
// Scissor corners and the box offset pass through unchanged until the box offset is handled.
bool laterScissorBp(uint32_t, uint32_t) { return false; }
void laterDrawFlags() {}
void laterAfterDraw(const uint8_t*, uint32_t) {}
bool laterBoxOffset() { return false; }
void laterSendProjection() {}
void laterSeamBlend(bool) {}
void laterFrameReset(uint64_t) {}
// The save state's screen-space and fill window flags: none open until the markers are handled.
uint8_t laterScreenSpaceWindow() { return 0; }
uint8_t laterFillWindow() { return 0; }
void laterRestoreWindows(bool, bool) {}
// After a load: the corrected scissor and the projection again, and menu tiling off.
void laterResendScissorAndProjection() {}
void laterMenuTilingOff() {}

}  // namespace rt::gfx
