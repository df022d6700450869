// CPU conversion of every GX texture and palette format, checked against a small model written here from the
// formats' definitions: an encoder that tiles and packs known images, the channel widths expanded by bit
// replication, and the S3TC-style palettes of CMPR and BC1 computed from their endpoint rules.
#include "kiln/texture/texture_convert.h"
#include "kiln/webgpu/gpu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

namespace gfx = kiln::gfx;
using Texel = std::array<uint8_t, 4>;

// ---- The model -------------------------------------------------------------------------------------------------

// An n-bit channel widened to 8 bits by repeating its bit pattern from the top.
uint8_t replicate(uint32_t v, uint32_t bits) {
    // Appends whole copies of the pattern until at least 8 bits are filled, then drops the surplus
    // low bits. For the 3-bit value 3 (011), three copies make the nine bits 011011011, and
    // shifting right by one leaves 01101101, which is 109. v must fit in `bits`, or neighbouring
    // copies would overlap.
    uint32_t out = 0;
    uint32_t filled = 0;
    while (filled < 8) {
        out = out << bits | v;
        filled += bits;
    }
    return uint8_t(out >> (filled - 8));
}

// The n-bit value nearest to an 8-bit one.
uint32_t quantise(uint8_t v, uint32_t bits) {
    const uint32_t top = (1u << bits) - 1;
    // Adding 127 before the division rounds to nearest instead of down. With 4 bits, 128 gives
    // (128 * 15 + 127) / 255 = 8, which replicate() widens back to 136, an error of 8.
    return (v * top + 127) / 255;
}

// One mip level of a model image. Encoders read from it and expectations are built from it, so
// both sides of a comparison start from the same texels.
struct Level {
    uint32_t w = 0;
    uint32_t h = 0;
    std::vector<Texel> texels;  // raster order
    // Does no bounds check. Callers that walk whole tiles test x and y against w and h first,
    // because tiles can reach past the image.
    const Texel& at(uint32_t x, uint32_t y) const { return texels[size_t(y) * w + x]; }
};

// Fills the levels with independent noise; none is a reduction of the one before. A decoder that
// reads a level from the wrong offset therefore can't pass by accident. Sides halve rounding down
// and stop at 1, so 13x7 with 3 mips gives 13x7, 6x3 and 3x1. The same seed gives the same chain.
std::vector<Level> random_chain(uint32_t w, uint32_t h, uint32_t mips, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<Level> chain;
    for (uint32_t i = 0; i < mips; ++i) {
        Level level;
        level.w = std::max(1u, w >> i);
        level.h = std::max(1u, h >> i);
        level.texels.resize(size_t(level.w) * level.h);
        for (Texel& t : level.texels) {
            for (uint8_t& c : t) c = uint8_t(rng());
            // Half the texels opaque, and some fully transparent, so both RGB5A3 modes and CMPR's
            // transparency are reached.
            const uint32_t kind = rng() % 4;
            // Kinds 0 and 1 become opaque and kind 2 transparent; kind 3 keeps its random alpha,
            // which gives the values in between.
            if (kind < 2) t[3] = 255;
            if (kind == 2) t[3] = 0;
        }
        chain.push_back(std::move(level));
    }
    return chain;
}

// Texels of a tile in raster order; texels outside the image are written as noise that the decoder must drop.
struct Tiling {
    uint32_t tileW;
    uint32_t tileH;
};

// Cuts each level into tiles, left to right and top to bottom, and has write_tile append the bytes
// of one tile to the output. The callback gets a full tile in raster order even at the image's
// edge, so it needs no edge handling. Levels follow each other with no padding beyond their last
// tile.
template <typename TileWriter>
std::vector<uint8_t> tile(const std::vector<Level>& chain, Tiling t, TileWriter write_tile) {
    std::vector<uint8_t> out;
    std::mt19937 noise(7);
    for (const Level& level : chain) {
        // The tile count rounds up, so a partly covered tile is still stored whole: a 13x7 level
        // in 8x8 tiles takes 2x1 tiles.
        for (uint32_t ty = 0; ty < (level.h + t.tileH - 1) / t.tileH; ++ty) {
            for (uint32_t tx = 0; tx < (level.w + t.tileW - 1) / t.tileW; ++tx) {
                std::vector<Texel> texels(size_t(t.tileW) * t.tileH);
                for (uint32_t r = 0; r < t.tileH; ++r) {
                    for (uint32_t c = 0; c < t.tileW; ++c) {
                        const uint32_t x = tx * t.tileW + c;
                        const uint32_t y = ty * t.tileH + r;
                        Texel& dst = texels[size_t(r) * t.tileW + c];
                        if (x < level.w && y < level.h) dst = level.at(x, y);
                        else dst = {uint8_t(noise()), uint8_t(noise()), uint8_t(noise()), uint8_t(noise())};
                    }
                }
                write_tile(texels, out);
            }
        }
    }
    return out;
}

// What the console shows for one source texel of a format (exact), and how far that may be from the source.
struct Model {
    const char* name;
    uint32_t format;
    Tiling tiling;
    // Appends one whole tile in the format's byte order. These are plain function pointers, so the
    // lambdas in the table can't capture anything.
    void (*write)(const std::vector<Texel>& tile, std::vector<uint8_t>& out);
    // Must apply the same rounding as `write`, since the decoded bytes are compared with this
    // result at zero tolerance.
    Texel (*shown)(const Texel& source);
    int precision;  // largest channel difference between shown and source
};

uint8_t intensity4(const Texel& t) { return replicate(quantise(t[0], 4), 4); }

// GX data is big-endian, so the high byte goes out first whatever the host's byte order.
void put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

// Red takes the top five bits, green the middle six and blue the low five, so pure red packs to
// 0xF800 and pure green to 0x07E0.
uint32_t pack565(const Texel& t) { return quantise(t[0], 5) << 11 | quantise(t[1], 6) << 5 | quantise(t[2], 5); }

// The format stores no alpha, so the source's alpha is ignored and the texel shows as opaque.
Texel shown565(const Texel& t) {
    return {replicate(quantise(t[0], 5), 5), replicate(quantise(t[1], 6), 6), replicate(quantise(t[2], 5), 5), 255};
}

// Opaque texels take the 5-bit colour mode, the rest the 4-bit colour with 3-bit alpha.
uint32_t pack5a3(const Texel& t) {
    // The top bit marks the opaque mode. Only alpha 255 takes it: alpha 254 goes to the other
    // mode, rounds to 7 of 7 and still shows as 255, but with colours cut to 4 bits.
    if (t[3] == 255) return 0x8000 | quantise(t[0], 5) << 10 | quantise(t[1], 5) << 5 | quantise(t[2], 5);
    return quantise(t[3], 3) << 12 | quantise(t[0], 4) << 8 | quantise(t[1], 4) << 4 | quantise(t[2], 4);
}

Texel shown5a3(const Texel& t) {
    // The mode test has to be the same as in pack5a3(), otherwise the expected colour would be
    // widened from the wrong number of bits.
    if (t[3] == 255) {
        return {replicate(quantise(t[0], 5), 5), replicate(quantise(t[1], 5), 5), replicate(quantise(t[2], 5), 5),
                255};
    }
    return {replicate(quantise(t[0], 4), 4), replicate(quantise(t[1], 4), 4), replicate(quantise(t[2], 4), 4),
            replicate(quantise(t[3], 3), 3)};
}

// The precision figures follow from the narrowest channel. RGB5A3's 19 is set by its 3-bit alpha,
// whose steps are about 36 apart: alpha 18 rounds to 0 and shows as 0, which is 18 off. A 4-bit
// channel has steps of 17 and so errs by at most 8.
const Model kModels[] = {
    {"I4", GX_TF_I4, {8, 8},
     [](const std::vector<Texel>& tile, std::vector<uint8_t>& out) {
         // Two texels share a byte, with the left one in the high nibble. The 64 texels of the
         // tile are an even number, so i + 1 stays in range.
         for (size_t i = 0; i < tile.size(); i += 2) {
             out.push_back(uint8_t(quantise(tile[i][0], 4) << 4 | quantise(tile[i + 1][0], 4)));
         }
     },
     [](const Texel& t) { const uint8_t i = intensity4(t); return Texel{i, i, i, i}; }, 8},
    {"I8", GX_TF_I8, {8, 4},
     [](const std::vector<Texel>& tile, std::vector<uint8_t>& out) {
         for (const Texel& t : tile) out.push_back(t[0]);
     },
     [](const Texel& t) { return Texel{t[0], t[0], t[0], t[0]}; }, 0},
    {"IA4", GX_TF_IA4, {8, 4},
     [](const std::vector<Texel>& tile, std::vector<uint8_t>& out) {
         for (const Texel& t : tile) out.push_back(uint8_t(quantise(t[3], 4) << 4 | quantise(t[0], 4)));
     },
     [](const Texel& t) {
         const uint8_t i = intensity4(t);
         return Texel{i, i, i, replicate(quantise(t[3], 4), 4)};
     },
     8},
    {"IA8", GX_TF_IA8, {4, 4},
     [](const std::vector<Texel>& tile, std::vector<uint8_t>& out) {
         for (const Texel& t : tile) {
             out.push_back(t[3]);
             out.push_back(t[0]);
         }
     },
     [](const Texel& t) { return Texel{t[0], t[0], t[0], t[3]}; }, 0},
    {"RGB565", GX_TF_RGB565, {4, 4},
     [](const std::vector<Texel>& tile, std::vector<uint8_t>& out) {
         for (const Texel& t : tile) put16(out, pack565(t));
     },
     shown565, 5},
    {"RGB5A3", GX_TF_RGB5A3, {4, 4},
     [](const std::vector<Texel>& tile, std::vector<uint8_t>& out) {
         for (const Texel& t : tile) put16(out, pack5a3(t));
     },
     shown5a3, 19},
    {"RGBA8", GX_TF_RGBA8, {4, 4},
     [](const std::vector<Texel>& tile, std::vector<uint8_t>& out) {
         // A tile is 64 bytes in two halves: 32 bytes of alpha and red pairs for the 16 texels,
         // then 32 bytes of green and blue pairs. One texel is therefore split across two places
         // 32 bytes apart.
         for (const Texel& t : tile) {
             out.push_back(t[3]);
             out.push_back(t[0]);
         }
         for (const Texel& t : tile) {
             out.push_back(t[1]);
             out.push_back(t[2]);
         }
     },
     [](const Texel& t) { return t; }, 0},
};

// Lays the chain out as the converter's RGBA8 output is expected to be: raster order, four bytes
// per texel, levels end to end without tile padding. A null `shown` gives the source texels
// unchanged.
std::vector<uint8_t> rgba_bytes(const std::vector<Level>& chain, Texel (*shown)(const Texel&)) {
    std::vector<uint8_t> out;
    for (const Level& level : chain) {
        for (const Texel& t : level.texels) {
            const Texel s = shown ? shown(t) : t;
            out.insert(out.end(), s.begin(), s.end());
        }
    }
    return out;
}

struct Size {
    uint32_t w;
    uint32_t h;
    // Number of levels including the full-size one, so 1 means no smaller levels.
    uint32_t mips;
};
// Single texels, odd sides that cut tiles at the right and bottom, and whole chains down to 1x1.
const Size kSizes[] = {{1, 1, 1}, {4, 4, 1}, {13, 7, 3}, {8, 8, 4}, {33, 17, 6}, {64, 32, 7}, {5, 40, 6}};

class Conversion : public ::testing::Test {
protected:
    // These are process-wide globals, and some tests here set them to true. Resetting them before
    // every test of the fixture keeps results independent of test order, and with both off the
    // converter has to decode the host formats itself.
    void SetUp() override {
        kiln::webgpu::g_textureComponentSwizzleSupported = false;
        kiln::webgpu::g_bcTexturesSupported = false;
    }
};

// Each decoded texel differs from what the model says by at most `tolerance` in a channel; returns the first
// texel that does not.
std::string first_difference(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want, int tolerance = 0) {
    // The sizes are checked first because the loop indexes `want` by the length of `got`.
    if (got.size() != want.size()) return "size " + std::to_string(got.size()) + " != " + std::to_string(want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        if (std::abs(int(got[i]) - int(want[i])) > tolerance) {
            // Returning text puts the first mismatch into the test's failure message. The texel
            // number runs on through all levels: in a 13x7 chain, texel 91 is the first one of
            // level 1.
            return "texel " + std::to_string(i / 4) + " channel " + std::to_string(i % 4) + ": " +
                   std::to_string(got[i]) + " != " + std::to_string(want[i]);
        }
    }
    return "";
}

std::vector<uint8_t> bytes_of(const gfx::ConvertedTexture& c) {
    return {c.data.data(), c.data.data() + c.data.size()};
}

TEST_F(Conversion, ColourFormatsMatchTheModelAtEverySizeAndLevel) {
    uint32_t seed = 1;
    for (const Model& m : kModels) {
        for (const Size& s : kSizes) {
            SCOPED_TRACE(std::string(m.name) + " " + std::to_string(s.w) + "x" + std::to_string(s.h) + " mips " +
                         std::to_string(s.mips));
            // The seed advances with each case, so no two combinations of format and size share an
            // image.
            const std::vector<Level> chain = random_chain(s.w, s.h, s.mips, seed++);
            const std::vector<uint8_t> encoded = tile(chain, m.tiling, m.write);
            // Fails the test before converting if the sizes disagree, since the converter would
            // then be reading a layout other than the one written here. The expected size counts
            // whole tiles at the edges.
            ASSERT_EQ(gfx::convert_input_size(m.format, s.w, s.h, s.mips), encoded.size());
            const gfx::ConvertedTexture c = gfx::convert_texture(m.format, s.w, s.h, s.mips, encoded);
            EXPECT_EQ(c.format, wgpu::TextureFormat::RGBA8Unorm);
            EXPECT_EQ(c.width, s.w);
            EXPECT_EQ(c.height, s.h);
            EXPECT_EQ(c.mips, s.mips);
            EXPECT_TRUE(c.data.owned());
            const std::vector<uint8_t> got = bytes_of(c);
            EXPECT_EQ(first_difference(got, rgba_bytes(chain, m.shown)), "");
            // Within the format's precision of the source image, for the channels it keeps.
            if (m.format == GX_TF_RGB565 || m.format == GX_TF_RGB5A3 || m.format == GX_TF_RGBA8) {
                std::vector<uint8_t> source = rgba_bytes(chain, nullptr);
                if (m.format == GX_TF_RGB565) {
                    // The source has random alpha but the format has none, so 255 is what must
                    // come back.
                    for (size_t i = 3; i < source.size(); i += 4) source[i] = 255;
                }
                EXPECT_EQ(first_difference(got, source, m.precision), "");
            }
        }
    }
}

TEST_F(Conversion, ColourIndexedFormatsGiveTheIndices) {
    struct Indexed {
        const char* name;
        uint32_t format;
        Tiling tiling;
        uint32_t bits;
    };
    const Indexed formats[] = {
        {"C4", GX_TF_C4, {8, 8}, 4}, {"C8", GX_TF_C8, {8, 4}, 8}, {"C14X2", GX_TF_C14X2, {4, 4}, 14}};
    for (const Indexed& f : formats) {
        for (const Size& s : kSizes) {
            SCOPED_TRACE(std::string(f.name) + " " + std::to_string(s.w) + "x" + std::to_string(s.h));
            // The index rides in the first two channels of the model's texels; C14X2's two top bits are noise.
            std::vector<Level> chain = random_chain(s.w, s.h, s.mips, s.w * 31 + f.bits);
            const uint32_t mask = (1u << f.bits) - 1;
            // Only the low bits survive the mask: C8 uses the second channel whole, C4 its low
            // nibble, and C14X2 adds the low six bits of the first channel above it.
            const auto index = [mask](const Texel& t) { return (uint32_t(t[0]) << 8 | t[1]) & mask; };
            const std::vector<uint8_t> encoded = tile(chain, f.tiling, [&](const std::vector<Texel>& tile, auto& out) {
                for (size_t i = 0; i < tile.size(); ++i) {
                    if (f.bits == 4) {
                        // Even positions write a byte for themselves and their right neighbour;
                        // odd positions write nothing, as they are already stored.
                        if (i % 2 == 0) out.push_back(uint8_t(index(tile[i]) << 4 | index(tile[i + 1])));
                    } else if (f.bits == 8) {
                        out.push_back(uint8_t(index(tile[i])));
                    } else {
                        // The noise lands in bits 14 and 15, above the largest index of 16383, so
                        // it can't disturb the index. The decoder has to mask it away to match.
                        put16(out, index(tile[i]) | (tile[i][2] & 0xC0u) << 8);
                    }
                }
            });
            ASSERT_EQ(gfx::convert_input_size(f.format, s.w, s.h, s.mips), encoded.size());
            const gfx::ConvertedTexture c = gfx::convert_texture(f.format, s.w, s.h, s.mips, encoded);
            EXPECT_EQ(c.format, wgpu::TextureFormat::R16Sint);
            std::vector<uint16_t> want;
            for (const Level& level : chain) {
                for (const Texel& t : level.texels) want.push_back(uint16_t(index(t)));
            }
            ASSERT_EQ(c.data.size(), want.size() * 2);
            // Compares 16-bit values in host byte order, so the big-endian C14X2 input must have
            // been swapped on a little-endian host. The largest index, 16383, is also positive as
            // a signed 16-bit value.
            EXPECT_EQ(std::memcmp(c.data.data(), want.data(), c.data.size()), 0);
            // The levels are unrelated noise, yet the flag stays off: differences between index
            // numbers say nothing about differences in colour. With a palette the question can be
            // answered, as the palette tests below do.
            EXPECT_FALSE(c.hasArbitraryMips);
        }
    }
}

// ---- CMPR and BC1 ----------------------------------------------------------------------------------------------

struct Rgb565Block {
    // Both endpoints are packed 565 values. Their order as plain numbers selects the block's mode,
    // so swapping them changes the palette as well as the meaning of the indices.
    uint32_t c0;
    uint32_t c1;
    std::array<uint8_t, 16> index;  // raster order
};

// The palette of a block from its definition: four colours when c0 > c1, else three and a fourth that is the
// average with alpha 0 (CMPR) or transparent black (BC1).
std::array<Texel, 4> model_palette(uint32_t c0, uint32_t c1, bool bc1) {
    // Widens the endpoints to 8 bits before any blending; blending the 5- and 6-bit values first
    // would round differently.
    const auto endpoint = [](uint32_t c) {
        return Texel{replicate(c >> 11, 5), replicate((c >> 5) & 63, 6), replicate(c & 31, 5), 255};
    };
    const Texel a = endpoint(c0);
    const Texel b = endpoint(c1);
    std::array<Texel, 4> p{a, b, {}, {}};
    for (int ch = 0; ch < 3; ++ch) {
        if (c0 > c1) {
            // The blends are in eighths and truncate, for both formats. Endpoints 255 and 0 give
            // 1275 / 8 = 159 and 765 / 8 = 95.
            p[2][ch] = uint8_t((5 * a[ch] + 3 * b[ch]) / 8);
            p[3][ch] = uint8_t((3 * a[ch] + 5 * b[ch]) / 8);
        } else {
            // Equal endpoints also come here, because four colours need c0 strictly greater.
            // Endpoints 255 and 0 average to 127.
            p[2][ch] = uint8_t((a[ch] + b[ch]) / 2);
            p[3][ch] = bc1 ? 0 : p[2][ch];
        }
    }
    p[2][3] = 255;
    p[3][3] = c0 > c1 ? 255 : 0;
    return p;
}

// Squared distance over all four channels. The encoder compares only opaque entries with an opaque
// texel, so alpha adds nothing there. The largest sum, 4 * 255 * 255 = 260100, fits easily in an
// int.
int distance(const Texel& a, const Texel& b) {
    int d = 0;
    for (int ch = 0; ch < 4; ++ch) d += (int(a[ch]) - int(b[ch])) * (int(a[ch]) - int(b[ch]));
    return d;
}

// Endpoints from the darkest and brightest texels. Mode 0 orders them for four colours, mode 1 for three colours
// with the transparent entry for texels of alpha below 128, mode 2 for three colours on an opaque block.
Rgb565Block encode_block(const std::vector<Texel>& texels, uint32_t mode, bool bc1) {
    // Used only to rank texels by brightness, so the weights need not add up to a normalised
    // value.
    const auto luma = [](const Texel& t) { return t[0] * 3 + t[1] * 6 + t[2]; };
    const auto [lo, hi] = std::minmax_element(texels.begin(), texels.end(),
                                              [&](const Texel& a, const Texel& b) { return luma(a) < luma(b); });
    uint32_t e0 = pack565(*hi);
    uint32_t e1 = pack565(*lo);
    // Flipping the lowest blue bit gives a different value whatever e0 is: 0xFFFF pairs with
    // 0xFFFE, and 0x0000 with 0x0001.
    if (mode == 0 && e0 == e1) e1 = e0 ^ 1;  // c0 > c1 needs two different endpoints
    Rgb565Block block;
    // The brighter texel need not have the larger packed number: green, 0x07E0, outranks red,
    // 0xF800, in luma but is smaller. Hence the explicit max and min. In modes 1 and 2 equal
    // endpoints are left alone, as they already mean three colours.
    block.c0 = mode == 0 ? std::max(e0, e1) : std::min(e0, e1);
    block.c1 = mode == 0 ? std::min(e0, e1) : std::max(e0, e1);
    const std::array<Texel, 4> palette = model_palette(block.c0, block.c1, bc1);
    for (size_t i = 0; i < 16; ++i) {
        Texel opaque = texels[i];
        opaque[3] = 255;
        // Only mode 1 picks the transparent entry; the other modes ignore the source's alpha and
        // match on colour alone.
        if (mode == 1 && texels[i][3] < 128) {
            block.index[i] = 3;
            continue;
        }
        // In three-colour blocks the search must stop before entry 3, which is transparent and
        // would make an opaque texel vanish.
        const uint32_t choices = block.c0 > block.c1 ? 4 : 3;
        uint8_t best = 0;
        for (uint8_t k = 1; k < choices; ++k) {
            // The strict comparison keeps the lowest index on a tie, so a block of one colour gets
            // the same indices each time.
            if (distance(palette[k], opaque) < distance(palette[best], opaque)) best = k;
        }
        block.index[i] = best;
    }
    return block;
}

// Blocks of 4x4 texels in the order the format stores them; expected gets what each texel decodes to.
struct BlockCodec {
    // With 8x8 the blocks go out four at a time, in the order top left, top right, bottom left,
    // bottom right. With 4x4 the tile is a single block and the order is plain raster.
    uint32_t superW;  // texels of the tile that holds the blocks
    uint32_t superH;
    // Selects both the palette's fourth entry and the byte and bit order of the stored block.
    bool bc1;
};

// Writes the blocks and, alongside them, the texels a correct decoder must produce. These come
// from the palette entry chosen for each texel rather than from the source image, so the encoder's
// loss of quality doesn't affect the test. `expected` is appended to, and `modesSeen` gathers bits
// over several calls.
std::vector<uint8_t> encode_blocks(const std::vector<Level>& chain, BlockCodec codec, std::vector<uint8_t>& expected,
                                   uint32_t& modesSeen) {
    std::vector<uint8_t> out;
    uint32_t blockNumber = 0;
    for (const Level& level : chain) {
        std::vector<Texel> decoded(level.texels.size());
        // Stepping by whole tiles stores the blocks outside the image too: a 1x1 CMPR level still
        // takes four blocks, 32 bytes, while a 1x1 BC1 level takes one block, 8 bytes.
        for (uint32_t sy = 0; sy < level.h; sy += codec.superH) {
            for (uint32_t sx = 0; sx < level.w; sx += codec.superW) {
                for (uint32_t by = 0; by < codec.superH; by += 4) {
                    for (uint32_t bx = 0; bx < codec.superW; bx += 4) {
                        // Texels outside the image keep this grey. They can influence the block's
                        // endpoints but are never copied to `decoded`.
                        std::vector<Texel> texels(16, Texel{9, 9, 9, 255});
                        for (uint32_t i = 0; i < 16; ++i) {
                            const uint32_t x = sx + bx + i % 4;
                            const uint32_t y = sy + by + i / 4;
                            if (x < level.w && y < level.h) texels[i] = level.at(x, y);
                        }
                        // The counter runs on across tiles and levels, so the modes take turns
                        // even where levels are a single block.
                        const uint32_t mode = blockNumber++ % 3;
                        const Rgb565Block block = encode_block(texels, mode, codec.bc1);
                        // Bit 0 records a four-colour block and bit 1 a three-colour one. The
                        // caller expects both, hence the value 3.
                        modesSeen |= 1u << (block.c0 > block.c1 ? 0 : 1);
                        const std::array<Texel, 4> palette = model_palette(block.c0, block.c1, codec.bc1);
                        if (codec.bc1) {
                            uint32_t bits = 0;
                            // BC1 puts the first texel in the lowest two bits. A row with indices
                            // 0, 1, 2, 3 becomes 0xE4.
                            for (uint32_t i = 0; i < 16; ++i) bits |= uint32_t(block.index[i]) << (2 * i);
                            for (uint32_t v : {block.c0 & 0xFF, block.c0 >> 8, block.c1 & 0xFF, block.c1 >> 8}) {
                                out.push_back(uint8_t(v));
                            }
                            for (int k = 0; k < 4; ++k) out.push_back(uint8_t(bits >> (8 * k)));
                        } else {
                            put16(out, block.c0);
                            put16(out, block.c1);
                            for (uint32_t r = 0; r < 4; ++r) {
                                uint8_t row = 0;
                                // CMPR puts the leftmost texel in the top two bits of the row's
                                // byte. The same indices 0, 1, 2, 3 become 0x1B, the reverse order
                                // of BC1.
                                for (uint32_t c = 0; c < 4; ++c) row |= uint8_t(block.index[r * 4 + c] << (6 - 2 * c));
                                out.push_back(row);
                            }
                        }
                        for (uint32_t i = 0; i < 16; ++i) {
                            const uint32_t x = sx + bx + i % 4;
                            const uint32_t y = sy + by + i / 4;
                            if (x < level.w && y < level.h) decoded[size_t(y) * level.w + x] = palette[block.index[i]];
                        }
                    }
                }
            }
        }
        for (const Texel& t : decoded) expected.insert(expected.end(), t.begin(), t.end());
    }
    return out;
}

// CMPR (8x8 tiles of four blocks, big-endian) keeps the averaged colour in its transparent entry; BC1 (blocks
// in raster order, little-endian) makes it transparent black, and is decoded only without block compression.
TEST_F(Conversion, BlockFormatsInBothColourOrdersAndTransparent) {
    struct Codec {
        const char* name;
        uint32_t format;
        BlockCodec codec;
    };
    for (const Codec& f : {Codec{"CMPR", GX_TF_CMPR, {8, 8, false}}, Codec{"BC1", GX_TF_BC1_PC, {4, 4, true}}}) {
        uint32_t modes = 0;
        for (const Size& s : kSizes) {
            SCOPED_TRACE(std::string(f.name) + " " + std::to_string(s.w) + "x" + std::to_string(s.h));
            const std::vector<Level> chain = random_chain(s.w, s.h, s.mips, 100 + s.w + f.format);
            std::vector<uint8_t> expected;
            const std::vector<uint8_t> encoded = encode_blocks(chain, f.codec, expected, modes);
            ASSERT_EQ(gfx::convert_input_size(f.format, s.w, s.h, s.mips), encoded.size());
            const gfx::ConvertedTexture c = gfx::convert_texture(f.format, s.w, s.h, s.mips, encoded);
            EXPECT_EQ(c.format, wgpu::TextureFormat::RGBA8Unorm);
            EXPECT_EQ(first_difference(bytes_of(c), expected), "");
            // Only the GX formats' chains are checked for hand-made levels.
            if (f.format == GX_TF_BC1_PC) {
                EXPECT_FALSE(c.hasArbitraryMips);
            }
        }
        EXPECT_EQ(modes, 3u) << "both colour orders";
    }
    // With block compression on the device nothing is converted.
    kiln::webgpu::g_bcTexturesSupported = true;
    // Eight bytes are one 4x4 BC1 block: two 2-byte endpoints and 32 bits of indices. Their value
    // doesn't matter, since the result is expected to carry the BC1 format and no data.
    const std::vector<uint8_t> block(8, 0xAB);
    const gfx::ConvertedTexture c = gfx::convert_texture(GX_TF_BC1_PC, 4, 4, 1, block);
    EXPECT_EQ(c.format, wgpu::TextureFormat::BC1RGBAUnorm);
    EXPECT_TRUE(c.data.empty());
    EXPECT_TRUE(c.data.owned());
}

TEST_F(Conversion, SingleTexelsOfTheDefinitions) {
    struct Case {
        const char* what;
        uint32_t format;
        std::vector<uint8_t> bytes;  // the first texel of a 1x1 level's tile, then zeros
        Texel want;
    };
    // Literal bytes with literal answers, independent of the model's encoder and its rounding. For
    // instance 0x3000 has its top bit clear and 011 in the next three bits, so alpha is 3 of 7 and
    // shows as 109; 0x7FFF has alpha 7 and colours of 15, so it shows as full white.
    const Case cases[] = {
        {"RGB565 red", GX_TF_RGB565, {0xF8, 0x00}, {255, 0, 0, 255}},
        {"RGB565 green", GX_TF_RGB565, {0x07, 0xE0}, {0, 255, 0, 255}},
        {"RGB5A3 opaque black", GX_TF_RGB5A3, {0x80, 0x00}, {0, 0, 0, 255}},
        {"RGB5A3 translucent white", GX_TF_RGB5A3, {0x7F, 0xFF}, {255, 255, 255, 255}},
        {"RGB5A3 alpha 3", GX_TF_RGB5A3, {0x30, 0x00}, {0, 0, 0, 109}},
        {"IA8 alpha first", GX_TF_IA8, {0x80, 0x40}, {0x40, 0x40, 0x40, 0x80}},
        {"I4 high nibble is the left texel", GX_TF_I4, {0x5A}, {0x55, 0x55, 0x55, 0x55}},
        {"IA4 alpha in the high nibble", GX_TF_IA4, {0x3C}, {0xCC, 0xCC, 0xCC, 0x33}},
        {"RGBA8 AR then GB", GX_TF_RGBA8,
         [] {
             std::vector<uint8_t> b(64);
             b[0] = 0x11;  // A
             b[1] = 0x22;  // R
             b[32] = 0x33;  // G
             b[33] = 0x44;  // B
             return b;
         }(),
         {0x22, 0x33, 0x44, 0x11}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = c.bytes;
        // Pads the bytes with zeros to the full tile the converter expects even for one texel: 32
        // bytes, or 64 for RGBA8.
        bytes.resize(gfx::convert_input_size(c.format, 1, 1, 1));
        const gfx::ConvertedTexture r = gfx::convert_texture(c.format, 1, 1, 1, bytes);
        ASSERT_EQ(r.data.size(), 4u) << c.what;
        EXPECT_EQ((Texel{r.data.data()[0], r.data.data()[1], r.data.data()[2], r.data.data()[3]}), c.want) << c.what;
    }
    // Edge tiles are read whole: a 4x4 I4 texture is one 8x8 tile, a 1x1 RGBA8 texture one 64-byte tile.
    EXPECT_EQ(gfx::convert_input_size(GX_TF_I4, 4, 4, 1), 32u);
    EXPECT_EQ(gfx::convert_input_size(GX_TF_RGBA8, 1, 1, 1), 64u);
    // One 4x4 tile at two bytes per texel. All 16 bits of the first entry are set, and only the
    // lower 14 may come through, giving 16383.
    std::vector<uint8_t> c14(32);
    c14[0] = 0xFF;
    c14[1] = 0xFF;
    const gfx::ConvertedTexture index = gfx::convert_texture(GX_TF_C14X2, 1, 1, 1, c14);
    uint16_t value = 0;
    std::memcpy(&value, index.data.data(), 2);
    EXPECT_EQ(value, 16383);
}

TEST_F(Conversion, HostFormatsFollowTheDevicesCapabilities) {
    const std::vector<uint8_t> r8 = {0x10, 0x80, 0xFF, 0x00};
    const std::vector<uint8_t> rg8 = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};
    // Host formats are plain raster data without tiles. Without component swizzling the single
    // channel has to be copied into all four, so 4 bytes become 16.
    gfx::ConvertedTexture c = gfx::convert_texture(GX_TF_R8_PC, 2, 2, 1, r8);
    EXPECT_EQ(c.format, wgpu::TextureFormat::RGBA8Unorm);
    EXPECT_EQ(bytes_of(c), (std::vector<uint8_t>{0x10, 0x10, 0x10, 0x10, 0x80, 0x80, 0x80, 0x80, 0xFF, 0xFF, 0xFF,
                                                 0xFF, 0, 0, 0, 0}));
    // The first byte of a pair becomes the colour and the second the alpha, so 0x10, 0x20 expands
    // to 0x10, 0x10, 0x10, 0x20.
    c = gfx::convert_texture(GX_TF_RG8_PC, 2, 2, 1, rg8);
    EXPECT_EQ(bytes_of(c), (std::vector<uint8_t>{0x10, 0x10, 0x10, 0x20, 0x30, 0x30, 0x30, 0x40, 0x50, 0x50, 0x50,
                                                 0x60, 0x70, 0x70, 0x70, 0x80}));
    // With swizzling the texture keeps its narrow format, and the empty data shows that no
    // expansion was done. The calls are otherwise the same as above.
    kiln::webgpu::g_textureComponentSwizzleSupported = true;
    c = gfx::convert_texture(GX_TF_R8_PC, 2, 2, 1, r8);
    EXPECT_EQ(c.format, wgpu::TextureFormat::R8Unorm);
    EXPECT_TRUE(c.data.empty());
    c = gfx::convert_texture(GX_TF_RG8_PC, 2, 2, 1, rg8);
    EXPECT_EQ(c.format, wgpu::TextureFormat::RG8Unorm);
    EXPECT_TRUE(c.data.empty());
    // Four texels of four bytes are already in the layout of RGBA8Unorm, so there is nothing to
    // convert. Size and level count must still be filled in.
    const std::vector<uint8_t> rgba(16, 7);
    c = gfx::convert_texture(GX_TF_RGBA8_PC, 2, 2, 1, rgba);
    EXPECT_EQ(c.format, wgpu::TextureFormat::RGBA8Unorm);
    EXPECT_TRUE(c.data.empty());
    EXPECT_EQ(c.width, 2u);
    EXPECT_EQ(c.mips, 1u);
}

TEST(ConversionDeath, UnknownFormatsAreFatal) {
    // Each EXPECT_DEATH runs its statement in a child process, so the abort doesn't end the test
    // run. The expected text is a regular expression, which is why the parentheses in the last one
    // are escaped.
    const std::vector<uint8_t> bytes(64);
    EXPECT_DEATH(gfx::convert_texture(7, 1, 1, 1, bytes), "convert_texture: unknown texture format 7");
    EXPECT_DEATH(gfx::convert_texture(GX_CTF_R8, 1, 1, 1, bytes), "convert_texture: unknown texture format 40");
    EXPECT_DEATH(gfx::convert_tlut(6, 1, bytes), "convert_tlut: unsupported tlut format 6");
    EXPECT_DEATH(gfx::tlut_texture_format(GXTlutFmt(3)), "tlut_texture_format: unsupported tlut format GXTlutFmt\\(3\\)");
}

TEST(FormatText, NamesAndNumbers) {
    EXPECT_EQ(format_as(GX_TF_CMPR), "GX_TF_CMPR");
    EXPECT_EQ(format_as(GX_TF_RGBA8_PC), "GX_TF_RGBA8_PC");
    EXPECT_EQ(format_as(GX_CTF_Z16L), "GX_CTF_Z16L");
    // A value the function has no name for is printed as its type and number. That includes
    // GX_TF_C8, although it has a name in the code.
    EXPECT_EQ(format_as(GX_TF_C8), "GXTexFmt(9)");
    EXPECT_EQ(format_as(GXTexFmt(7)), "GXTexFmt(7)");
    EXPECT_EQ(format_as(GX_TL_RGB5A3), "GX_TL_RGB5A3");
    EXPECT_EQ(format_as(GXTlutFmt(9)), "GXTlutFmt(9)");
}

// ---- Arbitrary mips ------------------------------------------------------------------------------------------

// The model's box-filtered chain of a level-0 image: each level from the one before it.
std::vector<uint8_t> box_chain(const std::vector<uint8_t>& level0, uint32_t w, uint32_t h, uint32_t mips) {
    // `all` collects the levels for the result, while `src` holds just the latest one, from which
    // the next is made.
    std::vector<uint8_t> all = level0;
    std::vector<uint8_t> src = level0;
    for (uint32_t i = 1; i < mips; ++i) {
        const uint32_t dw = std::max(1u, w / 2);
        const uint32_t dh = std::max(1u, h / 2);
        std::vector<uint8_t> dst(size_t(dw) * dh * 4);
        for (uint32_t y = 0; y < dh; ++y) {
            for (uint32_t x = 0; x < dw; ++x) {
                for (uint32_t ch = 0; ch < 4; ++ch) {
                    // Starting at 2 makes the division by 4 round to nearest: texels 1, 1, 1, 0
                    // give 5 / 4 = 1, where a plain sum would give 0.
                    uint32_t sum = 2;
                    for (uint32_t dy = 0; dy < 2; ++dy) {
                        for (uint32_t dx = 0; dx < 2; ++dx) {
                            // The clamp matters once a side has shrunk to 1: the second sample
                            // would lie outside, so the same texel is counted twice instead.
                            const uint32_t sx = std::min(2 * x + dx, w - 1);
                            const uint32_t sy = std::min(2 * y + dy, h - 1);
                            sum += src[(size_t(sy) * w + sx) * 4 + ch];
                        }
                    }
                    dst[(size_t(y) * dw + x) * 4 + ch] = uint8_t(sum / 4);
                }
            }
        }
        all.insert(all.end(), dst.begin(), dst.end());
        src = std::move(dst);
        // w and h must stay at the source's size until the whole level is done, since they index
        // `src`; from here on they describe the new source.
        w = dw;
        h = dh;
    }
    return all;
}

TEST(ArbitraryMips, BoxFilteredChainsAreOrdinaryAndSolidLevelsAreNot) {
    std::mt19937 rng(5);
    std::vector<uint8_t> level0(16 * 8 * 4);
    for (uint8_t& b : level0) b = uint8_t(rng());
    // Five levels take 16x8 down to 1x1: 16x8, 8x4, 4x2, 2x1, 1x1.
    const std::vector<uint8_t> chain = box_chain(level0, 16, 8, 5);
    EXPECT_FALSE(gfx::arb_mip_check(16, 8, 5, chain.data()));
    // With one level there is nothing to compare level 0 with, so the answer is no.
    EXPECT_FALSE(gfx::arb_mip_check(16, 8, 1, chain.data()));

    std::vector<uint8_t> painted = chain;
    // Starts just past level 0, so the full-size image stays as it was and all smaller levels
    // become one solid colour.
    for (size_t i = level0.size(); i < painted.size(); i += 4) {
        painted[i] = 255;
        painted[i + 1] = 0;
        painted[i + 2] = 255;
        painted[i + 3] = 255;
    }
    EXPECT_TRUE(gfx::arb_mip_check(16, 8, 5, painted.data()));
}

// 1024 texels give eleven levels. Every level shifts a flat grey by the same amount except the last, so only a
// detector that reads all eleven sees the average pass 15.
TEST(ArbitraryMips, ElevenLevelsAreAllExamined) {
    std::vector<Level> chain;
    for (uint32_t i = 0; i < 11; ++i) {
        Level level;
        level.w = 1024 >> i;
        level.h = 1;
        // Level 0 is 100, levels 1 to 9 are 136 and level 10 is 0. Each level is flat, so
        // filtering can't account for any of the difference.
        const uint8_t value = i == 0 ? 100 : i < 10 ? 136 : 0;
        level.texels.assign(level.w, Texel{value, value, value, value});
        chain.push_back(level);
    }
    // Levels 1-9 are 36 away (14.06 each), level 10 is 100 away (39.06): 165.6 / 10 > 15, 126.6 / 9 < 15.
    std::vector<uint8_t> levels = rgba_bytes(chain, nullptr);
    EXPECT_TRUE(gfx::arb_mip_check(1024, 1, 11, levels.data()));
    // The last four bytes are the single texel of level 10. At 136 it is 36 away like the others,
    // the average falls to 14.06 and the flag must go off.
    std::fill(levels.end() - 4, levels.end(), 136);
    EXPECT_FALSE(gfx::arb_mip_check(1024, 1, 11, levels.data()));

    // The same through the converter: an RGBA8 GX texture of 1024x1 with eleven levels.
    const auto rgba8 = std::find_if(std::begin(kModels), std::end(kModels),
                                    [](const Model& m) { return m.format == GX_TF_RGBA8; });
    // Encodes `chain`, whose last level is still 0, not the altered `levels`. RGBA8 loses nothing,
    // so the detector inside the converter sees the values that passed the limit above. The image
    // is one texel high in tiles of four rows, so the other three rows are noise that must not
    // reach it.
    const std::vector<uint8_t> encoded = tile(chain, rgba8->tiling, rgba8->write);
    const gfx::ConvertedTexture c = gfx::convert_texture(GX_TF_RGBA8, 1024, 1, 11, encoded);
    EXPECT_TRUE(c.hasArbitraryMips);
}

// ---- Palettes --------------------------------------------------------------------------------------------------

TEST(Palettes, EveryEntryFormatMatchesTheModel) {
    struct Entry {
        const char* name;
        GXTlutFmt format;
        // Gives one 16-bit palette entry, which put16() stores big-endian like texture data.
        uint32_t (*pack)(const Texel&);
        Texel (*shown)(const Texel&);
    };
    const Entry formats[] = {
        {"IA8", GX_TL_IA8, [](const Texel& t) { return uint32_t(t[3]) << 8 | t[0]; },
         [](const Texel& t) { return Texel{t[0], t[0], t[0], t[3]}; }},
        {"RGB565", GX_TL_RGB565, pack565, shown565},
        {"RGB5A3", GX_TL_RGB5A3, pack5a3, shown5a3},
    };
    for (const Entry& f : formats) {
        SCOPED_TRACE(f.name);
        // convert_tlut() takes a texture format number, not a palette one. The two numberings run
        // in the same order, three apart.
        EXPECT_EQ(gfx::tlut_texture_format(f.format), uint32_t(f.format) + 3);
        // Covers no entries, a single one, and counts that are and aren't multiples of eight.
        for (uint32_t entries : {0u, 1u, 7u, 8u, 13u, 16u, 256u}) {
            const std::vector<Level> colours = random_chain(entries == 0 ? 1 : entries, 1, 1, entries + 3);
            std::vector<uint8_t> tlut;
            std::vector<uint8_t> want;
            for (uint32_t i = 0; i < entries; ++i) {
                put16(tlut, f.pack(colours[0].texels[i]));
                const Texel s = f.shown(colours[0].texels[i]);
                want.insert(want.end(), s.begin(), s.end());
            }
            const gfx::ConvertedTexture c = gfx::convert_tlut(gfx::tlut_texture_format(f.format), entries, tlut);
            EXPECT_EQ(c.format, wgpu::TextureFormat::RGBA8Unorm);
            // No entries still give an RGBA8Unorm result, of width 0. convert_texture_palette()
            // differs: there an empty palette leaves the format Undefined.
            EXPECT_EQ(c.width, entries);
            EXPECT_EQ(c.height, 1u);
            EXPECT_EQ(c.mips, 1u);
            EXPECT_EQ(first_difference(bytes_of(c), want), "") << entries << " entries";
        }
    }
    // 0x0000 has its top bit clear and alpha 0, so it is transparent; 0xFFFF has the top bit set
    // and is opaque white.
    const std::vector<uint8_t> rgb5a3 = {0x00, 0x00, 0xFF, 0xFF};
    EXPECT_EQ(bytes_of(gfx::convert_tlut(GX_TF_RGB5A3, 2, rgb5a3)),
              (std::vector<uint8_t>{0, 0, 0, 0, 255, 255, 255, 255}));
    const std::vector<uint8_t> ia8 = {0xFF, 0x10};
    EXPECT_EQ(bytes_of(gfx::convert_tlut(GX_TF_IA8, 1, ia8)), (std::vector<uint8_t>{0x10, 0x10, 0x10, 0xFF}));
}

TEST(Palettes, IndexedTexturesTakeTheirColoursAndIndicesPastTheEndAreTransparentBlack) {
    // A 16-entry RGB565 palette under an 8-bit index texture of 13x7 with 3 levels; indices run up to 31.
    std::vector<uint8_t> tlut;
    std::vector<Texel> colours;
    for (uint32_t i = 0; i < 16; ++i) {
        // The red steps of 16 stay distinct after rounding to 5 bits, so no two entries look alike
        // and a wrong index shows up as a wrong colour.
        const Texel t{uint8_t(i * 16), uint8_t(255 - i * 8), uint8_t(i * 5), 255};
        put16(tlut, pack565(t));
        // Holds the colours after their trip through RGB565, since that is what the texture will
        // show.
        colours.push_back(shown565(t));
    }
    std::vector<Level> chain = random_chain(13, 7, 3, 77);
    for (Level& level : chain) {
        // Reduces indices to 0 to 31, so values from both the palette's range and past its 16
        // entries are likely in the image.
        for (Texel& t : level.texels) t[0] %= 32;
    }
    const std::vector<uint8_t> indices = tile(chain, {8, 4}, [](const std::vector<Texel>& tile, auto& out) {
        for (const Texel& t : tile) out.push_back(t[0]);
    });
    const gfx::ConvertedTexture c =
        gfx::convert_texture_palette(GX_TF_C8, 13, 7, 3, indices, GX_TL_RGB565, 16, tlut);
    EXPECT_EQ(c.format, wgpu::TextureFormat::RGBA8Unorm);
    EXPECT_EQ(c.width, 13u);
    EXPECT_EQ(c.height, 7u);
    EXPECT_EQ(c.mips, 3u);
    std::vector<uint8_t> want;
    for (const Level& level : chain) {
        for (const Texel& t : level.texels) {
            const Texel s = t[0] < 16 ? colours[t[0]] : Texel{0, 0, 0, 0};
            want.insert(want.end(), s.begin(), s.end());
        }
    }
    EXPECT_EQ(first_difference(bytes_of(c), want), "");
    // Random small levels are far from the average of level 0.
    EXPECT_TRUE(c.hasArbitraryMips);

    // No entries: the empty result.
    const gfx::ConvertedTexture none = gfx::convert_texture_palette(GX_TF_C8, 13, 7, 3, indices, GX_TL_RGB565, 0, {});
    // Nothing of the request carries over: the size is 0x0, and mips is 1 although 3 were asked
    // for.
    EXPECT_EQ(none.format, wgpu::TextureFormat::Undefined);
    EXPECT_EQ(none.width, 0u);
    EXPECT_EQ(none.height, 0u);
    EXPECT_EQ(none.mips, 1u);
    EXPECT_TRUE(none.data.empty());
    EXPECT_TRUE(none.data.owned());
}

// The arbitrary-mip flag of an indexed texture comes from its colours, not from its indices.
TEST(Palettes, ArbitraryMipsAreJudgedOnTheColours) {
    // 8x8 C8 with two levels: all index 0, then all index 1. As numbers the second level is one away from the
    // first; as colours (black, then white) it is as far as can be.
    std::vector<uint8_t> data(gfx::convert_input_size(GX_TF_C8, 8, 8, 2));
    // Level 0 is two 8x4 tiles, 64 bytes. Level 1 is 4x4 but occupies one whole tile of 32 bytes,
    // so `data` has 96 bytes and the second fill covers the padding as well.
    std::fill(data.begin(), data.begin() + 64, 0);
    std::fill(data.begin() + 64, data.end(), 1);
    const std::vector<uint8_t> tlut = {0xFF, 0x00, 0xFF, 0xFF};  // IA8: black opaque, white opaque
    const gfx::ConvertedTexture c = gfx::convert_texture_palette(GX_TF_C8, 8, 8, 2, data, GX_TL_IA8, 2, tlut);
    EXPECT_TRUE(c.hasArbitraryMips);
    // The same index data, but both entries are now opaque black. The levels decode to the same
    // colour, so the flag must be off; a check on the indices would give one answer for both
    // palettes.
    const gfx::ConvertedTexture same = gfx::convert_texture_palette(GX_TF_C8, 8, 8, 2, data, GX_TL_IA8, 2,
                                                                    std::vector<uint8_t>{0xFF, 0x00, 0xFF, 0x00});
    EXPECT_FALSE(same.hasArbitraryMips);
}

}  // namespace
