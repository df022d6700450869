// Weak, so that each area's own definition replaces its stand-in as soon as it is linked in.
#include "rt/input/input_pending.h"

namespace rt {

// Until "Game hooks I".
__attribute__((weak)) bool playerFlying() { return false; }
// Until "Game hooks III".
__attribute__((weak)) void commentaryToggle() {}

}  // namespace rt
