// The prompt banner: the game's 608 x 48 banner with baked-in button glyphs, captured once when the game binds it
// (or a texture pack's version of it) and rebuilt with the faces of the player's controller.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace rt::gfx {

// Called by the texture forwarding for every texture the game binds, with the top level's texels in guest memory
// and their byte count; captures the banner the first time it is bound. Runs on whichever thread translates GX
// commands.
void buttonIconsNoteTexture(uint32_t format, uint32_t width, uint32_t height, const uint8_t* texels,
                            uint32_t byteSize);

namespace banner {

// RGBA8, straight alpha, rows from the top.
struct Image {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;
};

// The top level of a DXT1 or DXT5 DDS file; false for anything else, or for a file too short for its level.
bool decodeDds(std::span<const uint8_t> file, Image& out);

// Four times the size, each output pixel sampled bilinearly at its centre from the source.
Image enlarge4(const Image& source);

// A size x size glyph squeezed to `columns` columns, each mixing the two source columns nearest its centre.
std::vector<uint8_t> narrow(std::span<const uint8_t> glyph, int size, int columns);

// The round R emblem at size x size.
std::vector<uint8_t> drawEmblem(int size);

// Lays the glyph over the image with its top-left corner at (x, y), keeping the larger alpha; parts outside the
// image are dropped.
void composite(Image& image, std::span<const uint8_t> glyph, int width, int height, int x, int y);

namespace testing {
// Drops the source and the registration, so that the next bind of the banner captures again.
void forget();
}  // namespace testing

}  // namespace banner
}  // namespace rt::gfx
