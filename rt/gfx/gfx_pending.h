// What the graphics bridge needs from areas that have not landed yet: the menus and the launcher, the texture
// packs, the button prompts, the achievements' idle work, the presence's launcher flag and the scene skip. Each
// stand-in is weak, so that its owner's definition replaces it as soon as it is linked in.
#pragma once

#include "kiln/core/kiln.h"

#include <cstdint>
#include <string>

namespace rt {

// True while a fast-forward skip runs (draws are dropped).
bool cinematicSkip();

namespace gfx {
void launcherSetDisc(const std::string& path, const std::string& problem);
void launcherOpen();
// Draws one launcher frame; true when the player started the game.
bool launcherFrame();
std::string launcherDisc();
void menuImGuiInit(const KilnWindowSize* size);
void menuDraw();
void applyDisplaySettings();
int uberShaderMode();
void drawShaderProgress(uint32_t created, uint32_t total, uint64_t texturesDone, uint64_t texturesTotal,
                        uint64_t bytes);
void buttonIconsUpdate();
void buttonIconsNoteTexture(uint32_t format, uint32_t width, uint32_t height, const uint8_t* data, uint32_t size);
}  // namespace gfx

namespace mods {
void texturesInit();
void textureFrame(bool after);
uint32_t loadedTextureCount();
std::string textureStats();
}  // namespace mods

namespace ra {
void idle();
}  // namespace ra

namespace discord {
void setLauncher(bool shown);
}  // namespace discord

}  // namespace rt
