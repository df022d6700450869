// The bridge's call points for the aids that land with their own work: the GX dump, skip rules, overrides, merge
// barrier and V-Sync toggle test (gx_debug), the texture dump (texture_dump), screen-space marking, box offset
// and full-screen card fill, and menu-background tiling. Until then each one does nothing or passes through.
#include "rt/gfx/gx_bridge_internal.h"

namespace rt::gfx {

void laterDumpCommand(const uint8_t*, uint32_t) {}
bool laterSkipDraw(const uint8_t*, uint32_t) { return false; }
bool laterOverrideBp(uint32_t, uint32_t) { return false; }
void laterMergeBarrier() {}
void laterVsyncToggleTest() {}
bool laterTexdumpActive() { return false; }
void laterTexdump(uint32_t, uint32_t, uint32_t, bool, const uint8_t*, uint32_t, const uint8_t*, uint32_t) {}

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

}  // namespace rt::gfx
