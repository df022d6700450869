// Under AddressSanitizer: thousands of mutated DDS and PNG files (bit flips, hostile header words, cuts,
// appended bytes, PNG chunks with their CRCs mended so libpng reads on), each in a heap block of exactly its size,
// through every reader; and the converter over tightly sized inputs of random formats and sizes. A read past any
// input ends the run with the sanitizer's report; an accepted image must be exactly as large as it says.
#include "kiln/core/config.h"
#include "kiln/texture/dds.h"
#include "kiln/texture/png.h"
#include "kiln/texture/texture_convert.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <png.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace gfx = kiln::gfx;
namespace dds = kiln::gfx::dds;
using F = wgpu::TextureFormat;

// Three tests feed the DDS reader, the PNG reader and the texture converter from random generators
// with fixed start values, so a failing run repeats. The reader tests copy a well-formed seed
// image, damage the copy with mutate, put it in an Exact block and check what the reader hands
// back. The conversion test has no mutation: it asks the library how many bytes a layout needs and
// supplies just that many. Both reader tests install this empty log callback in the shared
// kiln::g_config and reset the config at their end.
void quiet(KilnLogLevel, const char*, const char*, uint32_t) {}

// libpng's own messages go to standard error; the sanitizer reports to standard output (ASAN_OPTIONS).
class QuietStderr {
public:
    // Keeps a duplicate of descriptor 2, then points 2 at /dev/null. Working on the descriptor
    // catches writes made inside libpng, and it affects the whole process until the destructor
    // runs.
    QuietStderr() : m_saved(dup(2)) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        close(null);
    }
    // Restores descriptor 2 before closing the duplicate; in the reverse order there would be
    // nothing left to restore from.
    ~QuietStderr() {
        dup2(m_saved, 2);
        close(m_saved);
    }

private:
    int m_saved;
};

// The input in a heap block of exactly its size, so the sanitizer sees the first byte past it.
class Exact {
public:
    // A vector shortened by mutate can keep its larger capacity, where an overread could go
    // unnoticed; a separate allocation has no such slack. The copy is skipped for empty input
    // because an empty vector's data() may be null.
    explicit Exact(const std::vector<uint8_t>& bytes) : m_data(new uint8_t[bytes.size()]), m_size(bytes.size()) {
        if (!bytes.empty()) std::memcpy(m_data.get(), bytes.data(), bytes.size());
    }
    kiln::ArrayRef<uint8_t> view() const { return {m_data.get(), m_size}; }

private:
    std::unique_ptr<uint8_t[]> m_data;
    size_t m_size;
};

// Writes in host byte order, which is DDS's order on a little-endian machine. The offset is
// unchecked: offset + 4 must lie within the vector.
void put32(std::vector<uint8_t>& b, size_t offset, uint32_t v) { std::memcpy(b.data() + offset, &v, 4); }

// Builds a DDS file from a 128-byte header, or 148 bytes when dxgi is non-zero, and the data of
// the whole mip chain. format must describe the same layout as fourCC and dxgi, because it alone
// decides how many data bytes follow.
std::vector<uint8_t> dds_seed(uint32_t w, uint32_t h, uint32_t mips, F format, uint32_t fourCC, uint32_t dxgi,
                              bool bgra = false) {
    std::vector<uint8_t> b(dxgi != 0 ? 148 : 128);
    put32(b, 0, 0x20534444);  // "DDS "
    put32(b, 4, 124);
    put32(b, 8, 0x1007 | (mips > 1 ? 0x20000 : 0));
    put32(b, 12, h);
    put32(b, 16, w);
    put32(b, 28, mips);
    put32(b, 76, 32);
    if (fourCC != 0) {
        put32(b, 80, 0x4);
        put32(b, 84, fourCC);
    } else {
        put32(b, 80, 0x41);
        put32(b, 88, 32);
        put32(b, 92, bgra ? 0xFF0000 : 0xFF);
        put32(b, 96, 0xFF00);
        put32(b, 100, bgra ? 0xFF : 0xFF0000);
        put32(b, 104, 0xFF000000);
    }
    put32(b, 108, 0x1000 | (mips > 1 ? 0x400008 : 0));
    if (dxgi != 0) {
        put32(b, 128, dxgi);
        put32(b, 132, 3);
        put32(b, 140, 1);
    }
    const uint64_t size = gfx::calc_texture_size(format, w, h, mips);
    for (uint64_t i = 0; i < size; ++i) b.push_back(uint8_t(i * 11));
    return b;
}

void write_png(png_structp png, png_bytep data, size_t length) {
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

// Encodes a small image in memory. depth and colour must be a pair libpng accepts; a libpng error
// returns to the setjmp branch, which frees the structs and yields an empty file.
std::vector<uint8_t> png_seed(uint32_t w, uint32_t h, int depth, int colour, bool interlaced) {
    std::vector<uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &out, write_png, nullptr);
    png_set_IHDR(png, info, w, h, depth, colour, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_color palette[16];
    uint8_t alphas[16];
    for (int i = 0; i < 16; ++i) {
        palette[i] = {uint8_t(i * 16), uint8_t(255 - i * 16), uint8_t(i * 7)};
        alphas[i] = uint8_t(i * 17);
    }
    if (colour == PNG_COLOR_TYPE_PALETTE) {
        png_set_PLTE(png, info, palette, 16);
        png_set_tRNS(png, info, alphas, 16, nullptr);
    }
    png_write_info(png, info);
    const int channels = colour == PNG_COLOR_TYPE_RGBA ? 4 : colour == PNG_COLOR_TYPE_RGB ? 3
                         : colour == PNG_COLOR_TYPE_GRAY_ALPHA ? 2 : 1;
    // Samples are packed and a row is rounded up to whole bytes: 13 texels of 4 bits take (52 + 7)
    // / 8 = 7 bytes, and 33 texels of 1 bit take 5.
    const size_t rowBytes = (size_t(w) * channels * depth + 7) / 8;
    std::vector<uint8_t> pixels(rowBytes * h);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 37 + i / 5);
    // Indices must stay below the palette's 16 entries. At depth 4 each half byte is at most 15
    // already, so the mask changes nothing; at depth 8 it cuts the byte to 0-15.
    if (colour == PNG_COLOR_TYPE_PALETTE) {
        for (uint8_t& p : pixels) p &= depth == 4 ? 0xFF : 0x0F;
    }
    std::vector<png_bytep> rows(h);
    for (uint32_t y = 0; y < h; ++y) rows[y] = pixels.data() + y * rowBytes;
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// Rewrites every whole chunk's CRC, so that libpng reads the mutated contents instead of stopping at the CRC.
void mend_crcs(std::vector<uint8_t>& b) {
    size_t at = 8;
    while (at + 12 <= b.size()) {
        const uint32_t length = uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
        // Comparing with the bytes left, instead of adding to at, keeps a length such as
        // 0xFFFFFFFF from wrapping, and the loop condition keeps the subtraction from
        // underflowing. A chunk that overruns the file ends the walk.
        if (length > b.size() - at - 12) break;
        // The CRC covers type and data but not the length. For IHDR at 8 with length 13 it spans
        // bytes 12 to 28 and is stored at 29, and the next chunk starts at 33.
        const uint32_t crc = uint32_t(crc32(0, b.data() + at + 4, length + 4));
        for (int i = 0; i < 4; ++i) b[at + 8 + length + i] = uint8_t(crc >> (24 - 8 * i));
        at += 12 + length;
    }
}

constexpr uint32_t kHostileWords[] = {0,          1,          2,          3,     4,     124,   32,    0x20000,
                                      0x400008,   0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 8191, 8192, 8193,
                                      16384,      16385,      65535,      65536, 98,    134,   187,   0x200};

// Applies one to four random edits in place. One of the six choices does nothing, so some files
// can come through unchanged, and a cut may leave the vector empty for the steps after it.
void mutate(std::vector<uint8_t>& b, std::mt19937& rng, bool png) {
    const uint32_t steps = 1 + rng() % 4;
    for (uint32_t s = 0; s < steps; ++s) {
        switch (rng() % 6) {
        case 0:
            if (!b.empty()) b[rng() % b.size()] ^= uint8_t(1u << (rng() % 8));
            break;
        case 1:
            if (!b.empty()) b[rng() % b.size()] = uint8_t(rng());
            break;
        case 2: {
            // A hostile word in a header field: DDS fields are little-endian words, PNG's IHDR fields (width,
            // height, then depth, colour type and methods) big-endian.
            const size_t span = png ? 32 : std::min<size_t>(b.size(), 148);
            // An earlier cut may have left too little: a PNG needs 32 bytes so that the last
            // offset, 16 + 3 * 4 = 28, still has four bytes behind it, while a DDS file needs one
            // whole word.
            if (b.size() < span || span < 4) break;
            const size_t offset = png ? 16 + (rng() % 4) * 4 : (rng() % (span / 4)) * 4;
            uint32_t v = kHostileWords[rng() % std::size(kHostileWords)];
            if (png) v = __builtin_bswap32(v);
            std::memcpy(b.data() + offset, &v, 4);
            break;
        }
        case 3: b.resize(b.empty() ? 0 : rng() % b.size()); break;
        case 4:
            for (uint32_t i = rng() % 64; i > 0; --i) b.push_back(uint8_t(rng()));
            break;
        default: break;
        }
    }
    // About one PNG in four keeps its CRCs as the edits left them, so failing CRCs are tried too.
    // Mending has to come after the edits, since a later change would make the CRCs stale again.
    if (png && rng() % 4 != 0) mend_crcs(b);
}

TEST(ImageFuzz, MutatedDdsFilesNeverReadPastTheirBytes) {
    kiln::g_config = {};
    kiln::g_config.logCallback = quiet;
    const std::vector<std::vector<uint8_t>> seeds = {
        dds_seed(64, 32, 7, F::RGBA8Unorm, 0, 0),
        dds_seed(16, 16, 1, F::BGRA8Unorm, 0, 0, true),
        dds_seed(64, 64, 7, F::BC1RGBAUnorm, 0x31545844, 0),         // "DXT1"
        dds_seed(32, 16, 6, F::BC3RGBAUnorm, 0x35545844, 0),         // "DXT5"
        dds_seed(32, 32, 6, F::BC7RGBAUnorm, 0x30315844, 98),        // "DX10"
        dds_seed(64, 64, 4, F::ASTC8x8UnormSrgb, 0x30315844, 163),
    };
    // mkdtemp replaces the X's in place, so the template is a writable array and the path is built
    // from it afterwards.
    char pattern[] = "/tmp/kiln_image_fuzz_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    std::mt19937 rng(1234);
    uint32_t accepted = 0;
    uint32_t tails = 0;
    constexpr uint32_t kFiles = 10000;
    for (uint32_t n = 0; n < kFiles; ++n) {
        std::vector<uint8_t> bytes = seeds[n % seeds.size()];
        mutate(bytes, rng, false);
        const Exact input(bytes);
        const std::optional<gfx::ConvertedTexture> image = dds::parse_dds_bytes(input.view());
        if (image) {
            ++accepted;
            ASSERT_EQ(image->data.size(), gfx::calc_texture_size(image->format, image->width, image->height,
                                                                 image->mips));
            ASSERT_LE(image->width, gfx::max_texture_dimension());
            ASSERT_LE(image->height, gfx::max_texture_dimension());
        }
        for (const uint32_t limit : {1u, 4u, 16u, 64u, 1u << 20}) {
            const dds::MipTailImage tail = dds::parse_dds_mip_tail(input.view(), limit);
            if (!tail.valid) continue;
            ++tails;
            ASSERT_EQ(tail.texture.data.size(), gfx::calc_texture_size(tail.texture.format, tail.texture.width,
                                                                       tail.texture.height, tail.texture.mips));
        }
        const dds::ParsedDDS parsed = dds::parse_dds_header(input.view());
        if (parsed.valid) {
            ASSERT_LE(dds::mip_tail_start(parsed, 8), parsed.mips);
        }
        // One file in sixteen, 625 in total, also goes through the file system, where the file
        // reader must agree with the in-memory one on acceptance, size and bytes.
        if (n % 16 == 0) {
            const fs::path path = dir / "file.dds";
            // The temporary stream is destroyed at the end of this statement, which flushes and
            // closes the file before it is read back.
            std::ofstream(path, std::ios::binary | std::ios::trunc)
                .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
            const dds::MipTailImage fromFile = dds::load_dds_mip_tail(path, 16);
            const dds::MipTailImage fromMemory = dds::parse_dds_mip_tail(input.view(), 16);
            ASSERT_EQ(fromFile.valid, fromMemory.valid);
            if (fromFile.valid) {
                ASSERT_EQ(fromFile.texture.data.size(), fromMemory.texture.data.size());
                ASSERT_EQ(std::memcmp(fromFile.texture.data.data(), fromMemory.texture.data.data(),
                                      fromFile.texture.data.size()),
                          0);
            }
        }
    }
    fs::remove_all(dir);
    std::printf("%u of %u mutated DDS files accepted whole, %u mip tails\n", accepted, kFiles, tails);
    // The mutations must leave enough files readable that the readers' accepting paths are exercised too.
    EXPECT_GT(accepted, kFiles / 20);
    // The lower bound is 500 files; this upper one demands at least one refusal, which shows that
    // the mutations reach the reader's checks.
    EXPECT_LT(accepted, kFiles);
    kiln::g_config = {};
}

TEST(ImageFuzz, MutatedPngFilesNeverReadPastTheirBytes) {
    kiln::g_config = {};
    kiln::g_config.logCallback = quiet;
    const std::vector<std::vector<uint8_t>> seeds = {
        png_seed(16, 16, 8, PNG_COLOR_TYPE_RGBA, false), png_seed(13, 7, 4, PNG_COLOR_TYPE_PALETTE, false),
        png_seed(9, 9, 16, PNG_COLOR_TYPE_GRAY, true),   png_seed(20, 3, 8, PNG_COLOR_TYPE_GRAY_ALPHA, false),
        png_seed(5, 11, 16, PNG_COLOR_TYPE_RGB, true),   png_seed(33, 2, 1, PNG_COLOR_TYPE_GRAY, false),
    };
    std::mt19937 rng(99);
    uint32_t accepted = 0;
    constexpr uint32_t kFiles = 10000;
    {
        // Scoped to the loop: a failed ASSERT returns from the test, and the destructor then still
        // restores standard error.
        const QuietStderr quietLibpng;
        for (uint32_t n = 0; n < kFiles; ++n) {
            std::vector<uint8_t> bytes = seeds[n % seeds.size()];
            mutate(bytes, rng, true);
            const Exact input(bytes);
            const std::optional<gfx::ConvertedTexture> image = gfx::png::parse_png_bytes(input.view());
            if (!image) continue;
            ++accepted;
            ASSERT_EQ(image->format, F::RGBA8Unorm);
            ASSERT_EQ(image->data.size(), size_t(image->width) * image->height * 4);
            ASSERT_LE(uint64_t(image->width) * image->height, gfx::png::kMaxPixels);
        }
    }
    std::printf("%u of %u mutated PNG files accepted\n", accepted, kFiles);
    EXPECT_GT(accepted, kFiles / 20);
    EXPECT_LT(accepted, kFiles);
    kiln::g_config = {};
}

// The converter reads exactly the bytes its layout needs, at every size and for every format.
TEST(ImageFuzz, ConversionReadsOnlyItsInput) {
    const uint32_t formats[] = {GX_TF_I4, GX_TF_I8, GX_TF_IA4, GX_TF_IA8, GX_TF_RGB565, GX_TF_RGB5A3, GX_TF_RGBA8,
                                GX_TF_C4, GX_TF_C8, GX_TF_C14X2, GX_TF_CMPR, GX_TF_R8_PC, GX_TF_RG8_PC, GX_TF_BC1_PC};
    std::mt19937 rng(7);
    for (uint32_t n = 0; n < 3000; ++n) {
        const uint32_t format = formats[rng() % std::size(formats)];
        const uint32_t w = 1 + rng() % 70;
        const uint32_t h = 1 + rng() % 70;
        // Up to nine levels, although a side of 70 is down to 1 at the seventh (70, 35, 17, 8, 4,
        // 2, 1), so chains longer than the image's own are covered too.
        const uint32_t mips = 1 + rng() % 9;
        std::vector<uint8_t> bytes(gfx::convert_input_size(format, w, h, mips));
        for (uint8_t& b : bytes) b = uint8_t(rng());
        const Exact input(bytes);
        const gfx::ConvertedTexture c = gfx::convert_texture(format, w, h, mips, input.view());
        ASSERT_EQ(c.data.size(), gfx::calc_texture_size(c.format, w, h, mips));
        if (format == GX_TF_C4 || format == GX_TF_C8 || format == GX_TF_C14X2) {
            // 0 to 299 entries: none at all, fewer than the indices reach, and for C4 and C8 also
            // more than they can address.
            const uint16_t entries = uint16_t(rng() % 300);
            std::vector<uint8_t> tlut(size_t(entries) * 2);
            for (uint8_t& b : tlut) b = uint8_t(rng());
            const Exact palette(tlut);
            const gfx::ConvertedTexture p = gfx::convert_texture_palette(
                format, w, h, mips, input.view(), GXTlutFmt(rng() % 3), entries, palette.view());
            // An empty palette yields no data; otherwise the result takes twice the bytes that
            // convert_texture gave for the same indices, size and mips.
            ASSERT_EQ(p.data.size(), entries == 0 ? 0 : c.data.size() * 2);
        }
    }
}

}  // namespace
