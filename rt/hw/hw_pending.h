// What the devices call in an area that has not landed yet; the stand-in's definition is weak, so the owner's
// replaces it as soon as it is linked in.
#pragma once

#include <cstdint>

namespace rt {

// The pad buttons that the mouse presses in the game's own menus this frame, in the port record's bit order.
// Stand-in until "Game hooks III" lands.
uint16_t mouseMenuPadButtons();

}  // namespace rt
