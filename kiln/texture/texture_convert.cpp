// Decoding of the GX texture layouts (32-byte tiles, big-endian packed channels, CMPR blocks, colour indices)
// and of the program's own linear host formats, with the detector of hand-made mip chains.
#include "kiln/texture/texture_convert.h"

#include "kiln/core/log.h"
#include "kiln/texture/texture_internal.h"
#include "kiln/webgpu/gpu.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

// Turns console or packed host-format texture bytes into linear texels, four bytes each for colour
// and two for palette indices, with all mip levels packed back to back. convert_texture either
// returns a result with no data, when the input can be uploaded as it is, or walks the levels from
// the largest down. Each level decoder returns the input position after its level, and the next
// level starts there, so the decoders and convert_input_size must agree on how many bytes a level
// takes. Once all levels are written, tiled colour textures with several levels go through
// arb_mip_check, which reads the finished output rather than the input. The only outside state
// consulted is a pair of GPU feature flags.
std::string format_as(GXTexFmt format) {
    switch (format) {
    case GX_TF_I4: return "GX_TF_I4";
    case GX_TF_I8: return "GX_TF_I8";
    case GX_TF_IA4: return "GX_TF_IA4";
    case GX_TF_IA8: return "GX_TF_IA8";
    case GX_TF_RGB565: return "GX_TF_RGB565";
    case GX_TF_RGB5A3: return "GX_TF_RGB5A3";
    case GX_TF_RGBA8: return "GX_TF_RGBA8";
    case GX_TF_CMPR: return "GX_TF_CMPR";
    case GX_TF_Z8: return "GX_TF_Z8";
    case GX_TF_Z16: return "GX_TF_Z16";
    case GX_TF_Z24X8: return "GX_TF_Z24X8";
    case GX_CTF_R4: return "GX_CTF_R4";
    case GX_CTF_RA4: return "GX_CTF_RA4";
    case GX_CTF_RA8: return "GX_CTF_RA8";
    case GX_CTF_YUVA8: return "GX_CTF_YUVA8";
    case GX_CTF_A8: return "GX_CTF_A8";
    case GX_CTF_R8: return "GX_CTF_R8";
    case GX_CTF_G8: return "GX_CTF_G8";
    case GX_CTF_B8: return "GX_CTF_B8";
    case GX_CTF_RG8: return "GX_CTF_RG8";
    case GX_CTF_GB8: return "GX_CTF_GB8";
    case GX_CTF_Z4: return "GX_CTF_Z4";
    case GX_CTF_Z8M: return "GX_CTF_Z8M";
    case GX_CTF_Z8L: return "GX_CTF_Z8L";
    case GX_CTF_Z16L: return "GX_CTF_Z16L";
    case GX_TF_R8_PC: return "GX_TF_R8_PC";
    case GX_TF_RG8_PC: return "GX_TF_RG8_PC";
    case GX_TF_RGBA8_PC: return "GX_TF_RGBA8_PC";
    case GX_TF_BC1_PC: return "GX_TF_BC1_PC";
    // A value without a case, the colour-indexed formats included, prints as its number, for
    // example GXTexFmt(9).
    default: return fmt::format("GXTexFmt({})", static_cast<uint32_t>(format));
    }
}

namespace kiln::gfx {
namespace {

constexpr Module Log{"kiln::gfx"};

using detail::be16;
using detail::decode_entry;
using detail::expand4;
using detail::le16;
using detail::level_size;
using detail::rgb565;
using detail::rgba;

// The tile of a tiled GX format; zero tile bytes for the formats convert_texture does not decode as tiles.
struct TileLayout {
    // Width and height are in texels, not in 4x4 blocks.
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bytes = 0;
};

// Sizing and decoding both take their tiles from here, so a changed entry moves both together. A
// tile is 32 bytes whatever the texel depth, so 4-bit texels fill 8x8 and 16-bit ones 4x4; RGBA8
// needs two such halves, hence 64. A CMPR tile is four 8-byte blocks.
constexpr TileLayout tile_layout(uint32_t gxFormat) {
    switch (gxFormat) {
    case GX_TF_I4:
    case GX_TF_C4:
    case GX_TF_CMPR: return {8, 8, 32};
    case GX_TF_I8:
    case GX_TF_IA4:
    case GX_TF_C8: return {8, 4, 32};
    case GX_TF_IA8:
    case GX_TF_RGB565:
    case GX_TF_RGB5A3:
    case GX_TF_C14X2: return {4, 4, 32};
    case GX_TF_RGBA8: return {4, 4, 64};
    default: return {};
    }
}

// Walks one level's tiles in raster order; texel(tile, index in tile) gives the value of texels inside the image.
template <typename Out, typename Texel>
const uint8_t* decode_tiles(const uint8_t* src, TileLayout tile, uint32_t w, uint32_t h, Out* dst, Texel texel) {
    for (uint32_t y0 = 0; y0 < h; y0 += tile.height) {
        // Levels need not be a multiple of the tile size, so the last row and column of tiles are
        // clipped to keep writes inside the image.
        const uint32_t rows = std::min(tile.height, h - y0);
        for (uint32_t x0 = 0; x0 < w; x0 += tile.width) {
            const uint32_t cols = std::min(tile.width, w - x0);
            for (uint32_t r = 0; r < rows; ++r) {
                Out* row = dst + size_t(y0 + r) * w + x0;
                // The index uses the full tile width even when columns are clipped. In a
                // 5-texel-wide I8 level, row 1 of the tile starts at index 8, and indices 5 to 7
                // are padding that is skipped.
                for (uint32_t c = 0; c < cols; ++c) row[c] = texel(src, r * tile.width + c);
            }
            // A clipped tile still occupies all its bytes in the input, so the step never depends
            // on rows or cols.
            src += tile.bytes;
        }
    }
    return src;
}

// The four-entry palette of an S3TC-style block; CMPR keeps the averaged colour in its transparent entry, BC1
// makes it transparent black.
void block_palette(uint32_t c0, uint32_t c1, bool blackTransparent, uint32_t out[4]) {
    out[0] = rgb565(c0);
    out[1] = rgb565(c1);
    uint32_t p2 = 0;
    uint32_t p3 = 0;
    // Covers red, green and blue only; alpha is set afterwards, per entry.
    for (uint32_t shift = 0; shift < 24; shift += 8) {
        const uint32_t a = (out[0] >> shift) & 0xFF;
        const uint32_t b = (out[1] >> shift) & 0xFF;
        // The raw 16-bit values choose the mode, not the expanded colours, and equal values take
        // the three-colour branch. With four colours the blend is 5/8 to 3/8: channels 255 and 0
        // give 159 and 95.
        if (c0 > c1) {
            p2 |= ((5 * a + 3 * b) >> 3) << shift;
            p3 |= ((3 * a + 5 * b) >> 3) << shift;
        } else {
            p2 |= ((a + b) >> 1) << shift;
        }
    }
    out[2] = p2 | 0xFF000000u;
    if (c0 > c1) out[3] = p3 | 0xFF000000u;
    else out[3] = blackTransparent ? 0 : p2;
}

// One 4x4 block clipped to the level: selector(row, column) gives the palette entry.
template <typename Selector>
void write_block(const uint32_t palette[4], uint32_t* dst, uint32_t w, uint32_t h, uint32_t x0, uint32_t y0,
                 Selector selector) {
    // Must come before the subtractions below, which are unsigned and would wrap to a huge count.
    // A 4x4 CMPR level gets here with three of its four blocks outside the image.
    if (x0 >= w || y0 >= h) return;
    const uint32_t rows = std::min(4u, h - y0);
    const uint32_t cols = std::min(4u, w - x0);
    for (uint32_t r = 0; r < rows; ++r) {
        uint32_t* row = dst + size_t(y0 + r) * w + x0;
        for (uint32_t c = 0; c < cols; ++c) row[c] = palette[selector(r, c)];
    }
}

const uint8_t* decode_cmpr(const uint8_t* src, uint32_t w, uint32_t h, uint32_t* dst) {
    uint32_t palette[4];
    for (uint32_t y0 = 0; y0 < h; y0 += 8) {
        for (uint32_t x0 = 0; x0 < w; x0 += 8) {
            // The four blocks of a tile are stored top left, top right, bottom left, bottom right.
            // src moves on for blocks outside the image too, so even a 1x1 level consumes 32
            // bytes.
            for (uint32_t sub = 0; sub < 4; ++sub, src += 8) {
                block_palette(be16(src), be16(src + 2), false, palette);
                const uint8_t* rows = src + 4;
                // Each row is one byte with the leftmost texel in the top two bits: 0xE4 selects
                // entries 3, 2, 1, 0.
                write_block(palette, dst, w, h, x0 + (sub & 1) * 4, y0 + (sub >> 1) * 4,
                            [rows](uint32_t r, uint32_t c) { return (rows[r] >> (6 - 2 * c)) & 3; });
            }
        }
    }
    return src;
}

const uint8_t* decode_bc1(const uint8_t* src, uint32_t w, uint32_t h, uint32_t* dst) {
    uint32_t palette[4];
    for (uint32_t y0 = 0; y0 < h; y0 += 4) {
        for (uint32_t x0 = 0; x0 < w; x0 += 4, src += 8) {
            // The host format is little-endian, unlike CMPR, and its blocks follow one another in
            // plain raster order with no 8x8 grouping.
            block_palette(le16(src), le16(src + 2), true, palette);
            const uint32_t bits = uint32_t(src[4]) | uint32_t(src[5]) << 8 | uint32_t(src[6]) << 16 |
                                  uint32_t(src[7]) << 24;
            // The leftmost texel sits in the lowest two bits, the reverse of CMPR: a row byte of
            // 0xE4 selects entries 0, 1, 2, 3.
            write_block(palette, dst, w, h, x0, y0,
                        [bits](uint32_t r, uint32_t c) { return (bits >> (2 * (r * 4 + c))) & 3; });
        }
    }
    return src;
}

// One level of a tiled GX format; returns the input after the level.
const uint8_t* decode_gx_level(uint32_t gxFormat, const uint8_t* src, uint32_t w, uint32_t h, uint8_t* out) {
    const TileLayout tile = tile_layout(gxFormat);
    // Two views of the same output. Colour cases write four bytes per texel and index cases two,
    // which has to match the bytesPerTexel convert_texture used to size the buffer.
    auto* rgbaOut = reinterpret_cast<uint32_t*>(out);
    auto* indexOut = reinterpret_cast<uint16_t*>(out);
    switch (gxFormat) {
    case GX_TF_I4:
        return decode_tiles(src, tile, w, h, rgbaOut, [](const uint8_t* t, uint32_t i) {
            // The even texel of each pair is in the high nibble. Intensity is copied into alpha as
            // well, as for I8.
            const uint32_t v = expand4((t[i >> 1] >> ((i & 1) ? 0 : 4)) & 0xF);
            return rgba(v, v, v, v);
        });
    case GX_TF_I8:
        return decode_tiles(src, tile, w, h, rgbaOut, [](const uint8_t* t, uint32_t i) {
            return rgba(t[i], t[i], t[i], t[i]);
        });
    case GX_TF_IA4:
        return decode_tiles(src, tile, w, h, rgbaOut, [](const uint8_t* t, uint32_t i) {
            // Intensity is the low nibble and alpha the high one: 0xF0 is opaque black.
            const uint32_t v = expand4(t[i] & 0xF);
            return rgba(v, v, v, expand4(t[i] >> 4));
        });
    case GX_TF_IA8:
        return decode_tiles(src, tile, w, h, rgbaOut,
                            [](const uint8_t* t, uint32_t i) { return decode_entry<GX_TF_IA8>(t + 2 * i); });
    case GX_TF_RGB565:
        return decode_tiles(src, tile, w, h, rgbaOut,
                            [](const uint8_t* t, uint32_t i) { return decode_entry<GX_TF_RGB565>(t + 2 * i); });
    case GX_TF_RGB5A3:
        return decode_tiles(src, tile, w, h, rgbaOut,
                            [](const uint8_t* t, uint32_t i) { return decode_entry<GX_TF_RGB5A3>(t + 2 * i); });
    case GX_TF_RGBA8:
        return decode_tiles(src, tile, w, h, rgbaOut, [](const uint8_t* t, uint32_t i) {
            // The tile is split in two: 32 bytes of alpha and red pairs, then 32 bytes of green
            // and blue pairs. Texel 1 takes alpha and red from bytes 2 and 3, green and blue from
            // bytes 34 and 35.
            return rgba(t[2 * i + 1], t[32 + 2 * i], t[33 + 2 * i], t[2 * i]);
        });
    case GX_TF_C4:
        return decode_tiles(src, tile, w, h, indexOut, [](const uint8_t* t, uint32_t i) {
            return uint16_t((t[i >> 1] >> ((i & 1) ? 0 : 4)) & 0xF);
        });
    case GX_TF_C8:
        return decode_tiles(src, tile, w, h, indexOut, [](const uint8_t* t, uint32_t i) { return uint16_t(t[i]); });
    case GX_TF_C14X2:
        // Only the low 14 bits are the index; the top two are dropped.
        return decode_tiles(src, tile, w, h, indexOut,
                            [](const uint8_t* t, uint32_t i) { return uint16_t(be16(t + 2 * i) & 0x3FFF); });
    // Any format without a case is read as CMPR, so callers must have ruled out unknown formats
    // first.
    default: return decode_cmpr(src, w, h, rgbaOut);
    }
}

// Leaves out the colour-indexed formats: their output is two bytes per texel and holds indices,
// which arb_mip_check, reading RGBA8, could neither size nor average meaningfully.
bool is_tiled_colour(uint32_t gxFormat) { return gxFormat <= GX_TF_RGBA8 || gxFormat == GX_TF_CMPR; }

// Leaves data empty, which tells the uploader to use the input bytes. convert_texture also starts
// its decoded results from this and then fills data in.
ConvertedTexture unconverted(wgpu::TextureFormat format, uint32_t width, uint32_t height, uint32_t mips) {
    ConvertedTexture result;
    result.format = format;
    result.width = width;
    result.height = height;
    result.mips = mips;
    return result;
}

// Output bytes of all levels at bytesPerTexel.
uint64_t output_size(uint32_t width, uint32_t height, uint32_t mips, uint32_t bytesPerTexel) {
    uint64_t total = 0;
    // Widening the first factor keeps the whole product in 64 bits.
    for (uint32_t i = 0; i < mips; ++i) total += uint64_t(level_size(width, i)) * level_size(height, i) * bytesPerTexel;
    return total;
}

// One level of the box-filtered chain from the level above it, and its summed squared difference from the stored
// level. Halving rounds down, so the clamp to the last column or row only bites on a side of 1.
template <bool Wide, bool Tall>
uint64_t box_level(const uint8_t* source, uint32_t sw, uint32_t dw, uint32_t dh, const uint8_t* stored,
                   uint8_t* out) {
    // On a side of 1 the offset is zero, so the same texel is read twice and the divisor of four
    // stays right. On an odd side the last column or row is ignored: width 5 gives 2 texels, from
    // columns 0-1 and 2-3.
    constexpr size_t nextColumn = Wide ? 4 : 0;
    const size_t nextRow = Tall ? size_t(sw) * 4 : 0;
    uint64_t squares = 0;
    for (uint32_t y = 0; y < dh; ++y) {
        const uint8_t* row0 = source + size_t(2 * y) * sw * 4;
        const uint8_t* row1 = row0 + nextRow;
        const size_t base = size_t(y) * dw * 4;
        uint32_t rowSquares = 0;
        for (uint32_t x = 0; x < dw; ++x) {
            const uint8_t* a = row0 + size_t(x) * (Wide ? 8 : 4);
            const uint8_t* b = row1 + size_t(x) * (Wide ? 8 : 4);
            for (uint32_t ch = 0; ch < 4; ++ch) {
                // Adding 2 rounds to nearest: a sum of 10 gives 3, not 2.
                const uint32_t v = (a[ch] + a[ch + nextColumn] + b[ch] + b[ch + nextColumn] + 2) >> 2;
                out[base + 4 * x + ch] = uint8_t(v);
                const int32_t d = int32_t(v) - int32_t(stored[base + 4 * x + ch]);
                rowSquares += uint32_t(d * d);
            }
            // 1024 texels sum to under 2^28, so the 32-bit row sum is flushed long before it could wrap.
            if ((x & 1023) == 1023) {
                squares += rowSquares;
                rowSquares = 0;
            }
        }
        squares += rowSquares;
    }
    return squares;
}

}  // namespace

// Partial tiles count as whole ones, as the decoders read them. A 16x16 I4 texture with three
// levels takes 128 + 32 + 32 = 192 bytes, the 4x4 level still filling an 8x8 tile.
uint64_t convert_input_size(uint32_t gxFormat, uint32_t width, uint32_t height, uint32_t mips) {
    const TileLayout tile = tile_layout(gxFormat);
    uint64_t total = 0;
    for (uint32_t i = 0; i < mips; ++i) {
        const uint64_t w = level_size(width, i);
        const uint64_t h = level_size(height, i);
        if (tile.bytes != 0) {
            total += (w + tile.width - 1) / tile.width * ((h + tile.height - 1) / tile.height) * tile.bytes;
            continue;
        }
        switch (gxFormat) {
        case GX_TF_R8_PC: total += w * h; break;
        case GX_TF_RG8_PC: total += w * h * 2; break;
        case GX_TF_RGBA8_PC: total += w * h * 4; break;
        case GX_TF_BC1_PC: total += (w + 3) / 4 * ((h + 3) / 4) * 8; break;
        default: return 0;
        }
    }
    return total;
}

ConvertedTexture convert_texture(uint32_t gxFormat, uint32_t width, uint32_t height, uint32_t mips,
                                 ArrayRef<uint8_t> data) {
    const wgpu::TextureFormat format = host_texture_format(gxFormat);
    const bool tiled = tile_layout(gxFormat).bytes != 0;
    switch (gxFormat) {
    case GX_TF_R8_PC:
    case GX_TF_RG8_PC:
        // With component swizzles the one or two channels can be uploaded as they are; without
        // them the loop below spreads them over RGBA.
        if (webgpu::g_textureComponentSwizzleSupported) return unconverted(format, width, height, mips);
        break;
    case GX_TF_RGBA8_PC: return unconverted(format, width, height, mips);
    case GX_TF_BC1_PC:
        if (webgpu::g_bcTexturesSupported) return unconverted(format, width, height, mips);
        break;
    default:
        // Has to stop here, since decode_gx_level would otherwise read the bytes as CMPR.
        if (!tiled) Log.fatal("convert_texture: unknown texture format {}", gxFormat);
        break;
    }

    // R16Sint is the host format of palette indices; everything else decoded here becomes RGBA8.
    const uint32_t bytesPerTexel = format == wgpu::TextureFormat::R16Sint ? 2 : 4;
    ConvertedTexture result = unconverted(format, width, height, mips);
    result.data = ByteBuffer(output_size(width, height, mips, bytesPerTexel));
    const uint8_t* src = data.data();
    uint8_t* out = result.data.data();
    for (uint32_t i = 0; i < mips; ++i) {
        const uint32_t w = level_size(width, i);
        const uint32_t h = level_size(height, i);
        const size_t texels = size_t(w) * h;
        auto* rgbaOut = reinterpret_cast<uint32_t*>(out);
        switch (gxFormat) {
        case GX_TF_R8_PC:
            // The multiplication copies the byte into all four channels: 0x80 becomes 0x80808080.
            for (size_t t = 0; t < texels; ++t) rgbaOut[t] = src[t] * 0x01010101u;
            src += texels;
            break;
        case GX_TF_RG8_PC:
            for (size_t t = 0; t < texels; ++t) {
                const uint32_t a = src[2 * t];
                rgbaOut[t] = rgba(a, a, a, src[2 * t + 1]);
            }
            src += texels * 2;
            break;
        case GX_TF_BC1_PC: src = decode_bc1(src, w, h, rgbaOut); break;
        default: src = decode_gx_level(gxFormat, src, w, h, out); break;
        }
        out += texels * bytesPerTexel;
    }
    if (mips >= 2 && is_tiled_colour(gxFormat)) {
        result.hasArbitraryMips = arb_mip_check(width, height, mips, result.data.data());
    }
    return result;
}

bool arb_mip_check(uint32_t width, uint32_t height, uint32_t mips, const uint8_t* rgba) {
    // Also keeps the average at the end from dividing by zero for a single level.
    if (mips < 2) return false;
    // Every level is examined: the chain is as long as the caller says, so nothing here has a fixed length.
    std::vector<uint8_t> generated;
    std::vector<uint8_t> expected;
    const uint8_t* source = rgba;
    uint32_t sw = width;
    uint32_t sh = height;
    const uint8_t* stored = rgba + size_t(width) * height * 4;
    float sum = 0.0f;
    for (uint32_t j = 0; j + 1 < mips; ++j) {
        const uint32_t dw = std::max(1u, sw >> 1);
        const uint32_t dh = std::max(1u, sh >> 1);
        expected.resize(size_t(dw) * dh * 4);
        const uint64_t squares = sw > 1 && sh > 1 ? box_level<true, true>(source, sw, dw, dh, stored, expected.data())
                                 : sw > 1         ? box_level<true, false>(source, sw, dw, dh, stored, expected.data())
                                 : sh > 1         ? box_level<false, true>(source, sw, dw, dh, stored, expected.data())
                                                  : box_level<false, false>(source, sw, dw, dh, stored, expected.data());
        // The root mean square difference over all channels, alpha included, scaled so that the
        // full 255 comes to about 99.6, close to a percentage.
        sum += float(std::sqrt(squares / double(expected.size())) / 2.56);
        stored += expected.size();
        // The level just built becomes the source of the next one, so the reference chain descends
        // from level 0 alone and never from stored levels. Swapping also keeps the following
        // resize and writes off the buffer source points into.
        generated.swap(expected);
        source = generated.data();
        sw = dw;
        sh = dh;
    }
    // The average over the levels below the first decides, so one odd level may not be enough. A
    // uniform difference of 40 per channel scores 15.6 and counts as hand-made; 38 scores 14.8 and
    // does not.
    return sum / float(mips - 1) > 15.0f;
}

}  // namespace kiln::gfx
