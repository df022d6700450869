// The bridge's call points for the aids that land with their own work: the GX dump, skip rules, overrides, merge
// barrier and V-Sync toggle test (gx_debug) and the texture dump (texture_dump). Until then each one does nothing
// or passes through.
#include "rt/gfx/gx_bridge_internal.h"

namespace rt::gfx {

void laterDumpCommand(const uint8_t*, uint32_t) {}
bool laterSkipDraw(const uint8_t*, uint32_t) { return false; }
bool laterOverrideBp(uint32_t, uint32_t) { return false; }
void laterMergeBarrier() {}
void laterVsyncToggleTest() {}
bool laterTexdumpActive() { return false; }
void laterTexdump(uint32_t, uint32_t, uint32_t, bool, const uint8_t*, uint32_t, const uint8_t*, uint32_t) {}

}  // namespace rt::gfx
