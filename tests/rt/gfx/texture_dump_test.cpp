// The texture dump: the decoders against a model written from the block layouts and colour rules, the texture
// file names, PNG files read back through libpng, one write per name, and writes that cannot complete.
#include "rt/gfx/texture_dump.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/mount.h>
#include <unistd.h>
#include <xxhash.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using rt::gfx::texdump::Dumper;
using rt::gfx::texdump::Outcome;

struct Px {
    int r, g, b, a;
    bool operator==(const Px&) const = default;
};

// ---- The model: one pixel at a time, from the block layout and the colour rules.

struct Layout {
    uint32_t bw, bh, bytes;
};

// The byte offset of texel (x, y)'s block and the texel's number inside it.
size_t blockOf(const Layout& l, uint32_t width, uint32_t x, uint32_t y, uint32_t& inBlock) {
    const uint32_t perRow = (width + l.bw - 1) / l.bw;
    inBlock = (y % l.bh) * l.bw + x % l.bw;
    return (size_t(y / l.bh) * perRow + x / l.bw) * l.bytes;
}

int w5(int v) { return (v << 3) | (v >> 2); }
int w6(int v) { return (v << 2) | (v >> 4); }

Px colour16(uint32_t v, int paletteFormat) {
    if (paletteFormat == 0) return {int(v & 0xFF), int(v & 0xFF), int(v & 0xFF), int(v >> 8)};
    if (paletteFormat == 1) return {w5(v >> 11), w6((v >> 5) & 63), w5(v & 31), 255};
    if (v & 0x8000) return {w5((v >> 10) & 31), w5((v >> 5) & 31), w5(v & 31), 255};
    const int a = (v >> 12) & 7;
    return {int((v >> 8) & 15) * 17, int((v >> 4) & 15) * 17, int(v & 15) * 17, a * 32 + a * 4 + a / 2};
}

struct Palette {
    const uint8_t* data = nullptr;
    uint32_t count = 0;
    int format = 0;
};

Px lookup(const Palette& p, uint32_t index) {
    if (p.data == nullptr || index >= p.count) return {255, 0, 255, 255};
    return colour16(uint32_t(p.data[2 * index]) << 8 | p.data[2 * index + 1], p.format);
}

Px modelPixel(uint32_t format, const uint8_t* t, uint32_t width, uint32_t x, uint32_t y, const Palette& pal) {
    uint32_t i = 0;
    auto be = [&](size_t at) { return uint32_t(t[at]) << 8 | t[at + 1]; };
    switch (format) {
    case 0: {  // I4
        const size_t b = blockOf({8, 8, 32}, width, x, y, i);
        const int v = ((t[b + i / 2] >> (i % 2 ? 0 : 4)) & 15) * 17;
        return {v, v, v, v};
    }
    case 1: {  // I8
        const int v = t[blockOf({8, 4, 32}, width, x, y, i) + i];
        return {v, v, v, v};
    }
    case 2: {  // IA4
        const uint8_t v = t[blockOf({8, 4, 32}, width, x, y, i) + i];
        return {(v & 15) * 17, (v & 15) * 17, (v & 15) * 17, (v >> 4) * 17};
    }
    case 3: {  // IA8
        const size_t b = blockOf({4, 4, 32}, width, x, y, i);
        return {t[b + 2 * i + 1], t[b + 2 * i + 1], t[b + 2 * i + 1], t[b + 2 * i]};
    }
    case 4: return colour16(be(blockOf({4, 4, 32}, width, x, y, i) + 2 * i), 1);
    case 5: return colour16(be(blockOf({4, 4, 32}, width, x, y, i) + 2 * i), 2);
    case 6: {  // RGBA8: (A, R) pairs, then (G, B) pairs
        const size_t b = blockOf({4, 4, 64}, width, x, y, i);
        return {t[b + 2 * i + 1], t[b + 32 + 2 * i], t[b + 33 + 2 * i], t[b + 2 * i]};
    }
    case 8: {
        const size_t b = blockOf({8, 8, 32}, width, x, y, i);
        return lookup(pal, (t[b + i / 2] >> (i % 2 ? 0 : 4)) & 15);
    }
    case 9: return lookup(pal, t[blockOf({8, 4, 32}, width, x, y, i) + i]);
    case 10: return lookup(pal, be(blockOf({4, 4, 32}, width, x, y, i) + 2 * i) & 0x3FFF);
    case 14: {  // CMPR: 8 x 8 blocks of four 4 x 4 sub-blocks
        const size_t b = blockOf({8, 8, 32}, width, x, y, i);
        const size_t sub = b + 8 * ((y % 8) / 4 * 2 + (x % 8) / 4);
        const uint32_t c0 = be(sub), c1 = be(sub + 2);
        const int sel = (t[sub + 4 + y % 4] >> (6 - 2 * (x % 4))) & 3;
        const Px a = colour16(c0, 1), d = colour16(c1, 1);
        if (sel == 0) return a;
        if (sel == 1) return d;
        if (c0 > c1) {
            if (sel == 2) return {(2 * a.r + d.r) / 3, (2 * a.g + d.g) / 3, (2 * a.b + d.b) / 3, 255};
            return {(a.r + 2 * d.r) / 3, (a.g + 2 * d.g) / 3, (a.b + 2 * d.b) / 3, 255};
        }
        if (sel == 2) return {(a.r + d.r) / 2, (a.g + d.g) / 2, (a.b + d.b) / 2, 255};
        return {0, 0, 0, 0};
    }
    }
    ADD_FAILURE() << "no model for format " << format;
    return {};
}

std::vector<Px> model(uint32_t format, const uint8_t* texels, uint32_t w, uint32_t h, const Palette& pal) {
    std::vector<Px> out;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) out.push_back(modelPixel(format, texels, w, x, y, pal));
    return out;
}

std::vector<Px> pixels(const std::vector<uint8_t>& rgba) {
    std::vector<Px> out;
    for (size_t i = 0; i + 3 < rgba.size(); i += 4) out.push_back({rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]});
    return out;
}

// The file as libpng reads it, as RGBA8; empty when libpng refuses it.
std::vector<uint8_t> readPng(const fs::path& path, uint32_t& w, uint32_t& h) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
    image.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> out(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.data(), 0, nullptr)) {
        png_image_free(&image);
        return {};
    }
    w = image.width;
    h = image.height;
    return out;
}

std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> out(n);
    for (auto& b : out) b = uint8_t(gen());
    return out;
}

// Block bytes x blocks per row x block rows, by the layout table.
size_t layoutBytes(uint32_t format, uint32_t w, uint32_t h) {
    Layout l{4, 4, 32};
    if (format == 0 || format == 8 || format == 14) l = {8, 8, 32};
    if (format == 1 || format == 2 || format == 9) l = {8, 4, 32};
    if (format == 6) l = {4, 4, 64};
    return size_t((w + l.bw - 1) / l.bw) * ((h + l.bh - 1) / l.bh) * l.bytes;
}

class TextureDumpTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir_.empty()); }
    size_t filesIn(const fs::path& folder) const {
        std::error_code ec;
        size_t n = 0;
        for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
        return n;
    }
    testsupport::TempDir tmp_{"texture_dump_test"};
    const fs::path dir_ = tmp_.path();
};

struct DecodeCase {
    const char* label;
    uint32_t format, width, height;
    int paletteFormat;  // -1: no palette
    uint32_t paletteCount;
};

// Every format on random texels at sizes with partial edge blocks, checked through the decoder and through the
// written file; RGBA8 at 256 x 64 needs several deflate blocks in any encoder.
TEST_F(TextureDumpTest, DecodedAndDumpedPixelsMatchTheModel) {
    const DecodeCase cases[] = {
        {"I4 20x10", 0, 20, 10, -1, 0},         {"I8 13x7", 1, 13, 7, -1, 0},
        {"IA4 9x5", 2, 9, 5, -1, 0},            {"IA8 6x6", 3, 6, 6, -1, 0},
        {"RGB565 5x3", 4, 5, 3, -1, 0},         {"RGB5A3 7x9", 5, 7, 9, -1, 0},
        {"RGBA8 256x64", 6, 256, 64, -1, 0},    {"RGBA8 3x5", 6, 3, 5, -1, 0},
        {"C4 IA8 12x9", 8, 12, 9, 0, 16},       {"C8 RGB565 10x6", 9, 10, 6, 1, 256},
        {"C8 short palette", 9, 8, 4, 2, 100},  {"C14X2 RGB5A3 5x5", 10, 5, 5, 2, 16384},
        {"C8 no palette", 9, 8, 4, -1, 0},      {"CMPR 20x12", 14, 20, 12, -1, 0},
        {"palette format 7 reads as RGB5A3", 9, 8, 4, 7, 256},
    };
    uint32_t seed = 1;
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.label);
        const std::vector<uint8_t> texels = randomBytes(layoutBytes(c.format, c.width, c.height), seed++);
        const std::vector<uint8_t> palette = randomBytes(size_t(c.paletteCount) * 2, seed++);
        Palette pal{c.paletteFormat >= 0 ? palette.data() : nullptr, c.paletteCount,
                    c.paletteFormat > 2 ? 2 : c.paletteFormat};
        const std::vector<Px> expected = model(c.format, texels.data(), c.width, c.height, pal);

        std::vector<uint8_t> rgba;
        ASSERT_TRUE(rt::gfx::texdump::decodeRgba(c.format, c.width, c.height, texels.data(),
                                                 uint32_t(std::max(c.paletteFormat, 0)), pal.data, c.paletteCount,
                                                 rgba));
        EXPECT_EQ(pixels(rgba), expected);

        Dumper dumper(dir_.string());
        ASSERT_EQ(dumper.offer(c.format, c.width, c.height, false, texels.data(), uint32_t(std::max(c.paletteFormat, 0)),
                               pal.data, c.paletteCount),
                  Outcome::Written);
        const fs::path file = dir_ / (rt::gfx::texdump::name(c.format, c.width, c.height, false, texels.data(),
                                                             pal.data, c.paletteCount) +
                                      ".png");
        uint32_t w = 0, h = 0;
        const std::vector<uint8_t> read = readPng(file, w, h);
        ASSERT_FALSE(read.empty()) << file;
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
        EXPECT_EQ(pixels(read), expected);
    }
}

TEST(TextureDecode, HandBuiltBlocks) {
    // CMPR with c0 == c1: index 3 is transparent black, index 2 the opaque mean.
    std::vector<uint8_t> cmpr(32, 0);
    cmpr[0] = 0xF8;  // c0 = c1 = pure red
    cmpr[2] = 0xF8;
    cmpr[4] = 0x1B;  // row 0: indices 0, 1, 2, 3
    std::vector<uint8_t> rgba;
    ASSERT_TRUE(rt::gfx::texdump::decodeRgba(14, 4, 1, cmpr.data(), 0, nullptr, 0, rgba));
    EXPECT_EQ(pixels(rgba), (std::vector<Px>{{255, 0, 0, 255}, {255, 0, 0, 255}, {255, 0, 0, 255}, {0, 0, 0, 0}}));

    // CMPR with white over black: thirds, integer division.
    cmpr[0] = 0xFF, cmpr[1] = 0xFF, cmpr[2] = 0, cmpr[3] = 0;
    ASSERT_TRUE(rt::gfx::texdump::decodeRgba(14, 4, 1, cmpr.data(), 0, nullptr, 0, rgba));
    EXPECT_EQ(pixels(rgba), (std::vector<Px>{{255, 255, 255, 255}, {0, 0, 0, 255}, {170, 170, 170, 255},
                                             {85, 85, 85, 255}}));

    // RGB5A3: the top bit picks 5-5-5 opaque or 3-bit alpha with 4-bit colours; 31 widens to 255, alpha 7 to 255.
    std::vector<uint8_t> rgb5a3(32, 0);
    rgb5a3[0] = 0xFC, rgb5a3[1] = 0x00;  // 1 11111 00000 00000
    rgb5a3[2] = 0x7F, rgb5a3[3] = 0x0F;  // 0 111 1111 0000 1111
    ASSERT_TRUE(rt::gfx::texdump::decodeRgba(5, 2, 1, rgb5a3.data(), 0, nullptr, 0, rgba));
    EXPECT_EQ(pixels(rgba), (std::vector<Px>{{255, 0, 0, 255}, {255, 0, 255, 255}}));

    // An image without pixels decodes to nothing; a format without a decoder leaves the output alone.
    rgba.assign(8, 7);
    EXPECT_TRUE(rt::gfx::texdump::decodeRgba(6, 0, 4, cmpr.data(), 0, nullptr, 0, rgba));
    EXPECT_TRUE(rgba.empty());
    rgba.assign(8, 7);
    EXPECT_FALSE(rt::gfx::texdump::decodeRgba(7, 4, 4, cmpr.data(), 0, nullptr, 0, rgba));
    EXPECT_EQ(rgba, std::vector<uint8_t>(8, 7));
}

std::string hex16(uint64_t v) {
    char text[17];
    snprintf(text, sizeof text, "%016llx", (unsigned long long)v);
    return text;
}

TEST(TextureName, FormatsAndHashedBytes) {
    // 20 x 10 I4 reads 3 x 2 blocks of 32 bytes; the byte after them is not hashed.
    std::vector<uint8_t> texels = randomBytes(193, 7);
    const std::string i4 = "tex1_20x10_" + hex16(XXH64(texels.data(), 192, 0)) + "_0";
    EXPECT_EQ(rt::gfx::texdump::name(0, 20, 10, false, texels.data(), nullptr, 0), i4);
    texels[192] ^= 0xFF;
    EXPECT_EQ(rt::gfx::texdump::name(0, 20, 10, false, texels.data(), nullptr, 0), i4);
    EXPECT_EQ(rt::gfx::texdump::name(0, 20, 10, true, texels.data(), nullptr, 0),
              "tex1_20x10_m_" + hex16(XXH64(texels.data(), 192, 0)) + "_0");
    // RGBA8 blocks are 64 bytes; a format without a decoder counts as 4 x 4 blocks of 32 bytes.
    const std::vector<uint8_t> big = randomBytes(512, 8);
    EXPECT_EQ(rt::gfx::texdump::name(6, 8, 8, false, big.data(), nullptr, 0),
              "tex1_8x8_" + hex16(XXH64(big.data(), 256, 0)) + "_6");
    EXPECT_EQ(rt::gfx::texdump::name(15, 8, 8, false, big.data(), nullptr, 0),
              "tex1_8x8_" + hex16(XXH64(big.data(), 128, 0)) + "_15");
}

TEST(TextureName, PaletteHashCoversTheUsedIndices) {
    std::vector<uint8_t> palette = randomBytes(512, 9);
    // C8, 8 x 4: one block using indices 16 to 31.
    std::vector<uint8_t> c8(32);
    for (size_t i = 0; i < c8.size(); ++i) c8[i] = uint8_t(16 + (i * 7) % 16);
    const std::string texHash = hex16(XXH64(c8.data(), 32, 0));
    const std::string expected = "tex1_8x4_" + texHash + "_" + hex16(XXH64(palette.data() + 32, 32, 0)) + "_9";
    EXPECT_EQ(rt::gfx::texdump::name(9, 8, 4, false, c8.data(), palette.data(), 256), expected);
    palette[2 * 40] ^= 0xFF;  // outside the used range
    palette[2 * 15] ^= 0xFF;
    EXPECT_EQ(rt::gfx::texdump::name(9, 8, 4, false, c8.data(), palette.data(), 256), expected);
    palette[2 * 31] ^= 0xFF;  // inside
    EXPECT_NE(rt::gfx::texdump::name(9, 8, 4, false, c8.data(), palette.data(), 256), expected);

    // No palette, or an index at the entry count: 16 zeros, and magenta where an index has no entry.
    const std::string zeros = "tex1_8x4_" + texHash + "_0000000000000000_9";
    EXPECT_EQ(rt::gfx::texdump::name(9, 8, 4, false, c8.data(), nullptr, 0), zeros);
    EXPECT_EQ(rt::gfx::texdump::name(9, 8, 4, false, c8.data(), palette.data(), 31), zeros);
    std::vector<uint8_t> rgba;
    ASSERT_TRUE(rt::gfx::texdump::decodeRgba(9, 8, 4, c8.data(), 1, palette.data(), 31, rgba));
    for (size_t i = 0; i < c8.size(); ++i) {
        const bool magenta = rgba[4 * i] == 255 && rgba[4 * i + 1] == 0 && rgba[4 * i + 2] == 255 &&
                             rgba[4 * i + 3] == 255;
        EXPECT_EQ(magenta, c8[i] == 31) << i;
    }

    // C4 counts both nibbles; C14X2 masks each big-endian value to 14 bits.
    std::vector<uint8_t> c4(32, 0x35);
    EXPECT_EQ(rt::gfx::texdump::name(8, 8, 8, false, c4.data(), palette.data(), 16),
              "tex1_8x8_" + hex16(XXH64(c4.data(), 32, 0)) + "_" + hex16(XXH64(palette.data() + 6, 6, 0)) + "_8");
    std::vector<uint8_t> c14(32);
    for (size_t i = 0; i < 32; i += 2) c14[i] = 0xC0, c14[i + 1] = uint8_t(2 + i / 2);  // indices 2..17, top bits set
    EXPECT_EQ(rt::gfx::texdump::name(10, 4, 4, false, c14.data(), palette.data(), 18),
              "tex1_4x4_" + hex16(XXH64(c14.data(), 32, 0)) + "_" + hex16(XXH64(palette.data() + 4, 32, 0)) + "_10");
}

TEST_F(TextureDumpTest, EachNameIsWrittenOnce) {
    const std::vector<uint8_t> texels = randomBytes(32, 3);
    Dumper dumper(dir_.string());
    EXPECT_EQ(dumper.offer(1, 8, 4, false, texels.data(), 0, nullptr, 0), Outcome::Written);
    const fs::path file = dir_ / (rt::gfx::texdump::name(1, 8, 4, false, texels.data(), nullptr, 0) + ".png");
    ASSERT_TRUE(fs::remove(file));
    EXPECT_EQ(dumper.offer(1, 8, 4, false, texels.data(), 0, nullptr, 0), Outcome::Seen);
    EXPECT_FALSE(fs::exists(file));
    // The mipmapped flag makes another name.
    EXPECT_EQ(dumper.offer(1, 8, 4, true, texels.data(), 0, nullptr, 0), Outcome::Written);
    EXPECT_EQ(dumper.offer(1, 8, 4, false, nullptr, 0, nullptr, 0), Outcome::Off);
    EXPECT_EQ(Dumper("").offer(1, 8, 4, false, texels.data(), 0, nullptr, 0), Outcome::Off);
    EXPECT_EQ(filesIn(dir_), 1u);
}

TEST_F(TextureDumpTest, TheSetStopsGrowingAfterTwentyThousandAndOneNames) {
    // On a memory file system where there is one: this writes 20,001 files.
    testsupport::TempDir memory("texdump_cap", fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : dir_);
    const fs::path folder = memory.path();
    ASSERT_FALSE(folder.empty());
    Dumper dumper(folder.string());
    std::vector<uint8_t> texels(32, 0);
    for (uint32_t i = 0; i <= Dumper::kMaxNames; ++i) {
        memcpy(texels.data(), &i, sizeof i);
        ASSERT_EQ(dumper.offer(1, 8, 4, false, texels.data(), 0, nullptr, 0), Outcome::Written) << i;
    }
    const uint32_t next = Dumper::kMaxNames + 1;
    memcpy(texels.data(), &next, sizeof next);
    EXPECT_EQ(dumper.offer(1, 8, 4, false, texels.data(), 0, nullptr, 0), Outcome::Seen);
    EXPECT_EQ(filesIn(folder), size_t(Dumper::kMaxNames) + 1);
}

// A regular file where the folder should be: the write fails, is reported as failed, leaves nothing, and is tried
// again at the next offer, up to three attempts in all.
TEST_F(TextureDumpTest, AFileInPlaceOfTheFolderIsAFailure) {
    const fs::path folder = dir_ / "dumps";
    std::ofstream(folder) << "not a folder";
    const std::vector<uint8_t> texels = randomBytes(32, 4);
    const std::string file = rt::gfx::texdump::name(1, 8, 4, false, texels.data(), nullptr, 0) + ".png";
    std::vector<uint8_t> rgba(8 * 4 * 4, 0x80);
    EXPECT_FALSE(rt::gfx::texdump::writePng((folder / file).string(), 8, 4, rgba.data()));

    Dumper dumper(folder.string());
    EXPECT_EQ(dumper.offer(1, 8, 4, false, texels.data(), 0, nullptr, 0), Outcome::Failed);
    EXPECT_EQ(dumper.offer(1, 8, 4, false, texels.data(), 0, nullptr, 0), Outcome::Failed);
    // Once the folder can be made, the next attempt writes the file.
    fs::remove(folder);
    EXPECT_EQ(dumper.offer(1, 8, 4, false, texels.data(), 0, nullptr, 0), Outcome::Written);
    EXPECT_TRUE(fs::is_regular_file(folder / file));

    std::ofstream(dir_ / "other") << "x";
    Dumper stuck((dir_ / "other").string());
    for (int i = 0; i < Dumper::kAttempts; ++i) {
        EXPECT_EQ(stuck.offer(1, 8, 4, false, texels.data(), 0, nullptr, 0), Outcome::Failed);
    }
    EXPECT_EQ(stuck.offer(1, 8, 4, false, texels.data(), 0, nullptr, 0), Outcome::Seen);
}

// A full file system: the short write is a failure and neither the file nor its temporary stays. Needs root to
// mount a small tmpfs; skipped elsewhere.
TEST_F(TextureDumpTest, AFullFileSystemIsAFailure) {
    const fs::path mnt = dir_ / "small";
    fs::create_directory(mnt);
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    }
    struct Unmount {
        fs::path at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } const unmount{mnt};
    // Random RGBA8 does not compress: a 256 x 256 image is about 256 KiB as a PNG.
    const std::vector<uint8_t> texels = randomBytes(256 * 256 * 4, 5);
    std::vector<uint8_t> rgba;
    ASSERT_TRUE(rt::gfx::texdump::decodeRgba(6, 256, 256, texels.data(), 0, nullptr, 0, rgba));
    const fs::path target = mnt / "big.png";
    EXPECT_FALSE(rt::gfx::texdump::writePng(target.string(), 256, 256, rgba.data()));
    EXPECT_EQ(filesIn(mnt), 0u);

    Dumper dumper(mnt.string());
    EXPECT_EQ(dumper.offer(6, 256, 256, false, texels.data(), 0, nullptr, 0), Outcome::Failed);
    EXPECT_EQ(filesIn(mnt), 0u);
    // A small one still fits.
    EXPECT_EQ(dumper.offer(6, 4, 4, false, texels.data(), 0, nullptr, 0), Outcome::Written);
    EXPECT_EQ(filesIn(mnt), 1u);
}

TEST(TextureDumpFolder, EmptyValueDisablesDumping) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::vector<uint8_t> texels(32, 1);
    auto run = [&](const char* value) {
        setenv("CVN_TEX_DUMP", value, 1);
        const bool off = rt::gfx::texdump::directory() == nullptr &&
                         rt::gfx::texdump::dump(1, 8, 4, false, texels.data(), 0, nullptr, 0) == Outcome::Off;
        _exit(off ? 0 : 1);
    };
    EXPECT_EXIT(run(""), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(run("/dev/null/texdump"), testing::ExitedWithCode(1), "");
}

}  // namespace
