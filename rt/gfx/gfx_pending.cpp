// Weak, so that each area's own definition replaces its stand-in as soon as it is linked in.
#include "rt/gfx/gfx_pending.h"

#include "rt/gfx/gx_bridge.h"
#include "rt/log.h"

namespace rt {

// Until "Game hooks I".
__attribute__((weak)) bool cinematicSkip() { return false; }

namespace gfx {

namespace {
std::string s_launcherDisc;
}  // namespace

// Until "Menu spine and launcher". The least launcher: the game starts at once with the disc it was given.
__attribute__((weak)) void launcherSetDisc(const std::string& path, const std::string& problem) {
    s_launcherDisc = path;
    if (!problem.empty()) logf("gfx", "%s", problem.c_str());
}
__attribute__((weak)) void launcherOpen() {}
__attribute__((weak)) bool launcherFrame() { return true; }
__attribute__((weak)) std::string launcherDisc() { return s_launcherDisc; }
__attribute__((weak)) void menuImGuiInit(const KilnWindowSize*) {}
__attribute__((weak)) void applyDisplaySettings() {}
__attribute__((weak)) int uberShaderMode() { return 0; }

// Until "Menu spine and launcher" draws toasts over the game: the message goes to the log.
__attribute__((weak)) void toast(const std::string& message) { logf("gfx", "toast: %s", message.c_str()); }

// Until "Overlays and the in-game menu window".
__attribute__((weak)) void menuDraw() {}

// Until "DISPLAY, GAMEPLAY and AUDIO pages; shader-preparation screen".
__attribute__((weak)) void drawShaderProgress(uint32_t, uint32_t, uint64_t, uint64_t, uint64_t) {}

// Until "Texture packs, button-prompt images and the prompt banner".
__attribute__((weak)) void buttonIconsUpdate() {}
__attribute__((weak)) void buttonIconsNoteTexture(uint32_t, uint32_t, uint32_t, const uint8_t*, uint32_t) {}

}  // namespace gfx

// Until "Texture packs, button-prompt images and the prompt banner".
namespace mods {
__attribute__((weak)) void texturesInit() {}
__attribute__((weak)) void textureFrame(bool) {}
__attribute__((weak)) uint32_t loadedTextureCount() { return 0; }
__attribute__((weak)) std::string textureStats() { return {}; }
}  // namespace mods

// Until "Achievements".
namespace ra {
__attribute__((weak)) void idle() {}
}  // namespace ra

// Until "Discord Rich Presence and the CPU governor switch".
namespace discord {
__attribute__((weak)) void setLauncher(bool) {}
}  // namespace discord

}  // namespace rt
