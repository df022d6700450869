// Texture dump for texture-pack makers: every texture the game binds written once as a PNG under its texture-pack
// file name, so that an edited copy dropped into a pack folder replaces it. On while CVN_TEX_DUMP names a folder.
// Also the CPU decoder of the console's texture formats into RGBA8 that the prompt banner reuses.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace rt::gfx::texdump {

// One output pixel; images are row-major, top row first.
struct Rgba {
    uint8_t r, g, b, a;
};

// The value of CVN_TEX_DUMP (read once per process) when it is set and not empty, else null.
const char* directory();

// Bytes of a texture's top level in the console's block layout: blocks per row x block rows x block bytes. A
// format without a decoder counts as 4 x 4 blocks of 32 bytes.
uint64_t topLevelBytes(uint32_t format, uint32_t width, uint32_t height);

// The texture file name without extension: "tex1_%ux%u%s_%016llx_%u", with the palette hash before the format
// for C4, C8 and C14X2. The palette hash covers the entries from the smallest to the largest index the top level
// uses; 0 without a palette or when that range passes the entry count.
std::string name(uint32_t format, uint32_t width, uint32_t height, bool mipmapped, const uint8_t* texels,
                 const uint8_t* palette, uint32_t paletteCount);

// The top level as RGBA8 bytes; `out` is resized to width x height x 4. False for a format without a decoder, and
// `out` is then left as it was. Palette indices without an entry give opaque magenta. The texels must hold
// topLevelBytes(format, width, height) bytes.
bool decodeRgba(uint32_t format, uint32_t width, uint32_t height, const uint8_t* texels, uint32_t paletteFormat,
                const uint8_t* palette, uint32_t paletteCount, std::vector<uint8_t>& out);

// Creates the folders of the path (errors ignored here: they show as a failed open) and writes the image as a PNG
// through a temporary file renamed over the path. True only when the whole file reached its name.
bool writePng(const std::string& path, uint32_t width, uint32_t height, const uint8_t* rgba);

// The result of one offer.
enum class Outcome : uint8_t {
    Written,
    Seen,    // the name was written, or given up on, before; or the set is full
    Failed,  // no decoder, or the file was not written whole; a failed write is tried again at a later offer,
             // kAttempts times in all, and never leaves a partial file under the name
    Off,     // no folder, or no texels
};

// A dump folder with the names handled in it. The process's dump uses the one of CVN_TEX_DUMP; tests make their own.
class Dumper {
public:
    static constexpr size_t kMaxNames = 20000;  // the set stops growing at kMaxNames + 1 names
    static constexpr uint8_t kAttempts = 3;

    explicit Dumper(std::string folder) : folder_(std::move(folder)) {}

    // Writes the texture as <folder>/<name>.png unless that name was handled. The palette is the one the game
    // loaded for a colour-indexed texture; the mipmapped flag is the caller's. Safe from any thread.
    Outcome offer(uint32_t format, uint32_t width, uint32_t height, bool mipmapped, const uint8_t* texels,
                  uint32_t paletteFormat, const uint8_t* palette, uint32_t paletteCount);

private:
    std::string folder_;
    std::mutex m_;
    std::unordered_set<std::string> done_;
    std::unordered_map<std::string, uint8_t> failures_;
    std::vector<uint8_t> rgba_;
};

// Called by the texture forwarding for every texture the game binds (except EFB copy destinations) while
// directory() is set; runs on whichever thread translates GX commands. A failure is logged on "gfx".
Outcome dump(uint32_t format, uint32_t width, uint32_t height, bool mipmapped, const uint8_t* texels,
             uint32_t paletteFormat, const uint8_t* palette, uint32_t paletteCount);

}  // namespace rt::gfx::texdump
