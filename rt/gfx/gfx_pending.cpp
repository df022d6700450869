// Weak, so that each area's own definition replaces its stand-in as soon as it is linked in.
#include "rt/gfx/gfx_pending.h"

#include "rt/gfx/button_icons_internal.h"
#include "rt/gfx/gx_bridge.h"
#include "rt/log.h"

namespace rt {

// Until "Game hooks I".
__attribute__((weak)) bool cinematicSkip() { return false; }

namespace gfx {

// Until "DISPLAY, GAMEPLAY and AUDIO pages; shader-preparation screen".
__attribute__((weak)) void drawShaderProgress(uint32_t, uint32_t, uint64_t, uint64_t, uint64_t) {}

}  // namespace gfx

// Until "Achievements".
namespace ra {
__attribute__((weak)) void idle() {}
}  // namespace ra

// Until "Discord Rich Presence and the CPU governor switch".
namespace discord {
__attribute__((weak)) void setLauncher(bool) {}
}  // namespace discord

}  // namespace rt
