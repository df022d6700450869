// Weak, so that each area's own definition replaces its stand-in as soon as it is linked in.
#include "rt/input/input_pending.h"

namespace rt {

// Until "Game hooks I".
__attribute__((weak)) bool playerFlying() { return false; }
// Until "Game hooks III".
__attribute__((weak)) void commentaryToggle() {}

namespace mods {
// Until "Texture packs, button-prompt images and the prompt banner".
__attribute__((weak)) std::string toggleTexturesShown() { return "TEXTURE PACKS: NOT AVAILABLE"; }
}  // namespace mods

}  // namespace rt
