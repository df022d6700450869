// PNG images written here with libpng in every colour type the reader must turn into RGBA8, and broken or
// hostile ones that it must refuse with a message. No device: the largest texture is WebGPU's guaranteed 8192.
#include "kiln/core/config.h"
#include "kiln/texture/png.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

namespace gfx = kiln::gfx;

// Checks the PNG reader against exact texels and exact error text. encode turns a Source
// description into a PNG in memory and parse_png_bytes reads it back; the first test compares the
// result with hand-written RGBA, the second damages one good file by cutting it or rewriting its
// header. Errors arrive through the log callback: the fixture installs capture in kiln::g_config
// before each test, and capture collects the messages in this vector, which is cleared wherever
// the messages of a single call are counted.
std::vector<std::string> s_errors;

// Keeps messages of error level and above as "module: message", the form the expected strings are
// written in. The text is taken by its length, so it need not be terminated.
void capture(KilnLogLevel level, const char* module, const char* message, uint32_t length) {
    if (level >= KILN_LOG_ERROR) s_errors.push_back(std::string(module) + ": " + std::string(message, length));
}

class Png : public ::testing::Test {
protected:
    void SetUp() override {
        s_errors.clear();
        // The reset has to come before the callback is set, or it would clear it again.
        kiln::g_config = {};
        kiln::g_config.logCallback = capture;
    }
    void TearDown() override { kiln::g_config = {}; }
};

struct Written {
    std::vector<uint8_t> bytes;
};

void write_to(png_structp png, png_bytep data, size_t length) {
    auto* out = static_cast<Written*>(png_get_io_ptr(png));
    out->bytes.insert(out->bytes.end(), data, data + length);
}

// rows must hold height rows of equal size, because encode finds the stride by division, and
// height must not be zero. An empty palette or alphas leaves its chunk out of the file.
struct Source {
    uint32_t width;
    uint32_t height;
    int bitDepth;
    int colourType;
    bool interlaced = false;
    std::vector<uint8_t> rows;  // packed rows as libpng takes them
    std::vector<png_color> palette = {};
    std::vector<uint8_t> alphas = {};  // tRNS of a palette image
};

// Runs libpng's writer over the description. A libpng error jumps back to the setjmp branch, which
// frees the structs, marks the test as failed and returns an empty vector.
std::vector<uint8_t> encode(const Source& s) {
    Written out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        ADD_FAILURE() << "libpng could not write the test image";
        return {};
    }
    png_set_write_fn(png, &out, write_to, nullptr);
    png_set_IHDR(png, info, s.width, s.height, s.bitDepth, s.colourType,
                 s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (!s.palette.empty()) png_set_PLTE(png, info, s.palette.data(), int(s.palette.size()));
    if (!s.alphas.empty()) png_set_tRNS(png, info, s.alphas.data(), int(s.alphas.size()), nullptr);
    png_write_info(png, info);
    // The stride includes padding bits: the 3x2 1-bit image has 2 bytes for 2 rows, so 1 byte a
    // row, and the 4-bit one has 2 bytes a row.
    const size_t rowBytes = s.rows.size() / s.height;
    std::vector<png_bytep> rows(s.height);
    for (uint32_t y = 0; y < s.height; ++y) rows[y] = const_cast<png_bytep>(s.rows.data() + y * rowBytes);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out.bytes;
}

std::vector<uint8_t> rgba_of(const gfx::ConvertedTexture& t) { return {t.data.data(), t.data.data() + t.data.size()}; }

TEST_F(Png, EveryColourTypeReadsAsRgba8) {
    // 3x2 images. Grey 16-bit keeps the high byte; grey 1-bit widens to 0 and 255; RGB gets alpha 255.
    struct Case {
        const char* what;
        Source source;
        std::vector<uint8_t> rgba;
    };
    // Packed samples start at a byte's high bits: 0xA0 is 1, 0, 1 and padding, so the first 1-bit
    // row reads 255, 0, 255. The 4-bit row 0x01, 0x20 holds indices 0, 1, 2 and a padding half.
    // The one tRNS value, 128, belongs to palette entry 0; entries 1 and 2 stay opaque.
    const Case cases[] = {
        {"RGBA 8-bit", {3, 2, 8, PNG_COLOR_TYPE_RGBA, false, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
                                                               13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24}},
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24}},
        {"RGB 8-bit", {3, 2, 8, PNG_COLOR_TYPE_RGB, false, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}},
         {1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10, 11, 12, 255, 13, 14, 15, 255, 16, 17, 18, 255}},
        {"grey 16-bit", {3, 2, 16, PNG_COLOR_TYPE_GRAY, false, {0x12, 0x34, 0xFF, 0xFF, 0x00, 0x01, 0x80, 0x00, 0x7F,
                                                                 0xFF, 0x01, 0x00}},
         {0x12, 0x12, 0x12, 255, 0xFF, 0xFF, 0xFF, 255, 0, 0, 0, 255, 0x80, 0x80, 0x80, 255, 0x7F, 0x7F, 0x7F, 255, 1,
          1, 1, 255}},
        {"grey 1-bit", {3, 2, 1, PNG_COLOR_TYPE_GRAY, false, {0xA0, 0x40}},
         {255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255, 0, 0, 0, 255}},
        {"grey and alpha 8-bit", {3, 2, 8, PNG_COLOR_TYPE_GRAY_ALPHA, false, {10, 1, 20, 2, 30, 3, 40, 4, 50, 5, 60, 6}},
         {10, 10, 10, 1, 20, 20, 20, 2, 30, 30, 30, 3, 40, 40, 40, 4, 50, 50, 50, 5, 60, 60, 60, 6}},
        {"palette with transparency", {3, 2, 8, PNG_COLOR_TYPE_PALETTE, false, {0, 1, 2, 2, 1, 0},
                                       {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}}, {128}},
         {255, 0, 0, 128, 0, 255, 0, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 255, 0, 255, 255, 0, 0, 128}},
        {"palette 4-bit", {3, 2, 4, PNG_COLOR_TYPE_PALETTE, false, {0x01, 0x20, 0x21, 0x00},
                           {{9, 8, 7}, {6, 5, 4}, {3, 2, 1}}},
         {9, 8, 7, 255, 6, 5, 4, 255, 3, 2, 1, 255, 3, 2, 1, 255, 6, 5, 4, 255, 9, 8, 7, 255}},
        {"interlaced RGBA", {3, 2, 8, PNG_COLOR_TYPE_RGBA, true, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
                                                                   13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24}},
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24}},
    };
    for (const Case& c : cases) {
        const std::optional<gfx::ConvertedTexture> image = gfx::png::parse_png_bytes(encode(c.source));
        ASSERT_TRUE(image) << c.what;
        EXPECT_EQ(image->format, wgpu::TextureFormat::RGBA8Unorm) << c.what;
        EXPECT_EQ(image->width, 3u) << c.what;
        EXPECT_EQ(image->height, 2u) << c.what;
        EXPECT_EQ(image->mips, 1u) << c.what;
        // The encoded file was a temporary and is gone by now, so the image has to own its texels
        // for the comparison below to be valid.
        EXPECT_TRUE(image->data.owned()) << c.what;
        EXPECT_FALSE(image->hasArbitraryMips) << c.what;
        EXPECT_EQ(rgba_of(*image), c.rgba) << c.what;
    }
    EXPECT_TRUE(s_errors.empty());
}

// Rewrites the IHDR's width and height and its CRC, so the header is well formed but hostile.
std::vector<uint8_t> with_ihdr_size(std::vector<uint8_t> bytes, uint32_t width, uint32_t height) {
    // Signature (8), IHDR length (4) and type (4), then width and height big-endian.
    for (int i = 0; i < 4; ++i) {
        bytes[16 + i] = uint8_t(width >> (24 - 8 * i));
        bytes[20 + i] = uint8_t(height >> (24 - 8 * i));
    }
    // Computed once both sizes are in place, over the 4 type bytes and 13 data bytes from offset
    // 12; that range ends at 29, where the CRC is stored.
    const uint32_t crc = uint32_t(crc32(0, bytes.data() + 12, 17));
    for (int i = 0; i < 4; ++i) bytes[29 + i] = uint8_t(crc >> (24 - 8 * i));
    return bytes;
}

TEST_F(Png, BrokenAndHostileFilesAreRefusedWithAMessage) {
    Source source{64, 64, 8, PNG_COLOR_TYPE_RGBA, false, {}};
    source.rows.resize(64 * 64 * 4);
    // A row is 64 * 4 = 256 bytes, so i * 31 alone would repeat in each row; adding i >> 8, the
    // row number, makes neighbouring rows differ.
    for (size_t i = 0; i < source.rows.size(); ++i) source.rows[i] = uint8_t(i * 31 + (i >> 8));
    const std::vector<uint8_t> good = encode(source);
    // The undamaged file has to be accepted, or the refusals below would say nothing about the
    // damage.
    ASSERT_TRUE(gfx::png::parse_png_bytes(good));

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* message;
    };
    // The first 20 bytes end right after IHDR's width. 8193x1 has few texels and breaks the side
    // limit alone; 67108864 is 8192 * 8192. A zero width is expected to give libpng's general
    // message, not the size message.
    const Case cases[] = {
        {"cut off in the image data", {good.begin(), good.begin() + good.size() / 2},
         "kiln::gfx::png: libpng encountered an error"},
        {"cut off in the header", {good.begin(), good.begin() + 20}, "kiln::gfx::png: libpng encountered an error"},
        {"empty", {}, "kiln::gfx::png: libpng encountered an error"},
        {"not a PNG", std::vector<uint8_t>(200, 0x42), "kiln::gfx::png: libpng encountered an error"},
        {"wider than the largest texture", with_ihdr_size(good, 8193, 1),
         "kiln::gfx::png: image of 8193x1 texels is larger than the largest texture (8192 a side, 67108864 texels)"},
        {"sides that would overflow the allocation", with_ihdr_size(good, 0x7FFFFFFF, 0x7FFFFFFF),
         "kiln::gfx::png: image of 2147483647x2147483647 texels is larger than the largest texture (8192 a side, "
         "67108864 texels)"},
        {"zero width", with_ihdr_size(good, 0, 64), "kiln::gfx::png: libpng encountered an error"},
    };
    for (const Case& c : cases) {
        s_errors.clear();
        EXPECT_FALSE(gfx::png::parse_png_bytes(c.bytes)) << c.what;
        // One message per refusal, no more; the assertion also guards the index into s_errors that
        // follows.
        ASSERT_EQ(s_errors.size(), 1u) << c.what;
        EXPECT_EQ(s_errors[0], c.message) << c.what;
    }

    s_errors.clear();
    EXPECT_FALSE(gfx::png::load_png_file("/nonexistent/folder/image.png"));
    ASSERT_EQ(s_errors.size(), 1u);
    EXPECT_EQ(s_errors[0], "kiln::gfx::png: failed to open file: /nonexistent/folder/image.png");
}

}  // namespace
