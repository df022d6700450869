// What the menu calls in areas that have not landed yet. The pages, the launcher's polls and the self tests are
// declared in menu_internal.h; each stand-in's definition (menu_pending.cpp) is weak, so its owner's replaces it
// as soon as it is linked in.
#pragma once

#include <cstdint>
#include <string>

namespace rt {

// A full-screen movie plays. Stand-in until "Game hooks III" lands.
bool movieFullscreenActive();

}  // namespace rt

namespace rt::ra {

// The badge image of a URL as an ImGui texture id; 0 while it is not ready, has failed, or the URL is empty.
// Stand-in until "Achievements" lands.
uint64_t image(const std::string& url);

}  // namespace rt::ra
