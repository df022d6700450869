// Weak, so that each area's own definition replaces its stand-in as soon as it is linked in.
#include "rt/input/input_pending.h"

namespace rt {

__attribute__((weak)) bool playerFlying() { return false; }

namespace gfx {
__attribute__((weak)) bool menuOpen() { return false; }
__attribute__((weak)) bool touchApply(PADStatus*) { return false; }
}  // namespace gfx

namespace gyro {
__attribute__((weak)) void init() {}
__attribute__((weak)) void apply(PADStatus*, bool) {}
}  // namespace gyro

namespace hotkeys {
__attribute__((weak)) bool muteGame() { return false; }
}  // namespace hotkeys

}  // namespace rt
