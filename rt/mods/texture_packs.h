// Texture packs in Dolphin's custom-texture layout: finding the pack folders, registering them with the texture
// replacement registry, explaining a pack that yields nothing, prefetch, the hotkey's hiding, and the statistics.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rt::mods {

// One loaded pack.
struct PackInfo {
    std::string path;        // lexically normal, as registered
    uint64_t textures = 0;   // registrations the registry made from the folder
    bool chosen = false;     // came from the textures_folder setting
    std::string note;        // why nothing registered; empty when textures > 0
};

// The own textures folder: the user folder followed by "textures/" ("textures/" alone without one). Creates nothing.
std::string texturesDir();

// The pack folders under a folder: the ID folders (or "GKV" without any), then the folders marked by a marker file
// below them, each once.
std::vector<std::string> packFolders(const std::string& root);

// 0 no folder, 1 the folder is a pack, 2 it holds one, 3 neither; out (when given) receives the folder that loads.
int textureFolderKind(const std::string& folder, std::string* out = nullptr);

// Once, after the graphics layer is up: loads the packs when custom_textures is on.
void texturesInit();

// After the menu changed custom_textures: shows hidden packs again, then loads or unloads. Writes no setting.
void setTexturesEnabled(bool on);

// Loads again after textures_folder, prefetch_textures or the packs changed; the hiding stays.
void reloadTextures();

// The hotkey: hides or shows every pack (or switches custom textures on); the toast text.
std::string toggleTexturesShown();

bool texturesHidden();

// The live list, for the main thread only (the only thread that changes it).
const std::vector<PackInfo>& loadedPacks();

// Any thread, also while the main thread reloads.
uint64_t loadedTextureCount();
// Any thread: the first regular file of that name (ignoring ASCII case) in the loaded packs, or empty.
std::string findPackFile(const std::string& name);

// The bridge: false just before the graphics layer's frame end, true just after.
void textureFrame(bool afterFrameEnd);
// "replacements: ... bound, ... loaded (... MiB), ... loading".
std::string textureStats();

// Why a pack folder registered nothing, as one sentence without a final stop.
std::string emptyPackNote(const std::string& folder);

namespace detail {
// The two figures of physical memory that size the prefetch budget in place of the system's; a value below 0 asks
// the system again.
void setMemoryFigures(long pages, long pageSize);
// Half the physical memory, or 4 GiB when a figure is missing.
uint64_t prefetchBudget();
// Everything as before texturesInit, the packs unregistered and the counters at 0.
void reset();
}  // namespace detail

}  // namespace rt::mods
