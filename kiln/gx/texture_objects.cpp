/*
 * Sums the tiled byte size of a texture level by level, counting partly covered blocks as whole
 * ones.
 */
#include "kiln/gx/texture_objects.h"

#include "kiln/gx/tile_geometry.h"

#include <algorithm>

extern "C" uint32_t GXGetTexBufferSize(uint16_t width, uint16_t height, uint32_t format, bool mipmap,
                                       uint8_t levels) {
    // Formats that are not tiled take one texel per 32-byte block.
    const kiln::gx::TileGeometry tile = kiln::gx::tile_geometry(format);
    const uint32_t bw = tile.bytes != 0 ? tile.width : 1;
    const uint32_t bh = tile.bytes != 0 ? tile.height : 1;
    const uint32_t blockBytes = tile.bytes != 0 ? tile.bytes : 32;
    // Both sides round up to whole blocks: with 8 x 8 blocks of 32 bytes, a 10 x 5 level takes 2 *
    // 1 * 32 = 64 bytes, and a zero side gives 0.
    const auto level_bytes = [&](uint32_t w, uint32_t h) {
        return (w + bw - 1) / bw * ((h + bh - 1) / bh) * blockBytes;
    };
    if (!mipmap) return level_bytes(width, height);
    uint32_t total = 0;
    uint32_t w = width;
    uint32_t h = height;
    for (uint32_t i = 0; i < levels; ++i) {
        total += level_bytes(w, h);
        if (w == 1 && h == 1) break;
        w = std::max(1u, w / 2);
        h = std::max(1u, h / 2);
    }
    return total;
}
