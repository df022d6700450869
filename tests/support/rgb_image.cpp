/*
 * Brings pictures from a screen, RGBA bytes or a PNG file into one RGB form, writes them as PNG,
 * and compares them with golden ones. Two comparisons exist: compareToGolden leaves out pixels
 * near strong colour steps in the golden picture, while pixelsOff counts every pixel beyond the
 * tolerance. Both report the first difference in row order as text.
 */
#include "tests/support/rgb_image.h"

#include <png.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace test_support {
namespace {

// Closes the file on every return path, including the one taken after a libpng error.
struct File {
    FILE* f;
    ~File() {
        if (f) fclose(f);
    }
};

// The largest difference on one channel, not their sum: (10, 20, 30) against (12, 20, 25) gives 5.
int channelStep(Rgb a, Rgb b) {
    return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
}

}  // namespace

RgbImage imageOf(const XScreen& screen) {
    RgbImage image(screen.width(), screen.height(), {});
    for (uint32_t y = 0; y < image.height; ++y)
        for (uint32_t x = 0; x < image.width; ++x) image.at(x, y) = screen.at(x, y);
    return image;
}

// Alpha is dropped. A string whose length does not match the dimensions yields a default image;
// size_t widens the product before it is multiplied.
RgbImage imageOfRgba(const std::string& rgba, uint32_t width, uint32_t height) {
    if (rgba.size() != size_t{width} * height * 4) return {};
    RgbImage image(width, height, {});
    for (size_t i = 0; i < image.pixels.size(); ++i)
        image.pixels[i] = {uint8_t(rgba[4 * i]), uint8_t(rgba[4 * i + 1]), uint8_t(rgba[4 * i + 2])};
    return image;
}

bool writePng(const std::string& path, const RgbImage& image, std::string& error) {
    File file{fopen(path.c_str(), "wb")};
    if (!file.f) {
        error = "cannot create " + path;
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // libpng reports errors in the calls below by jumping back here with a nonzero value. The test
    // of info comes first so that setjmp never runs on a null png, and the destroy call accepts
    // whichever pointers are null.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        error = "libpng failed to write " + path;
        return false;
    }
    png_init_io(png, file.f);
    png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 9);
    png_write_info(png, info);
    // Rows are passed to libpng as raw bytes, so a pixel must be exactly three bytes without
    // padding.
    static_assert(sizeof(Rgb) == 3);
    for (uint32_t y = 0; y < image.height; ++y)
        png_write_row(png, reinterpret_cast<png_const_bytep>(&image.pixels[size_t{y} * image.width]));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// If the header cannot be read, the caller's image is untouched; if decoding fails later, it has
// already been replaced by one of the new size.
bool readPng(const std::string& path, RgbImage& image, std::string& error) {
    png_image p{};
    p.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&p, path.c_str())) {
        error = path + ": " + p.message;
        return false;
    }
    // Has libpng convert whatever the file holds to 8-bit RGB, matching the layout of the pixel
    // buffer. The row stride of 0 below means tightly packed rows.
    p.format = PNG_FORMAT_RGB;
    image = RgbImage(p.width, p.height, {});
    if (!png_image_finish_read(&p, nullptr, image.pixels.data(), 0, nullptr)) {
        error = path + ": " + p.message;
        png_image_free(&p);
        return false;
    }
    return true;
}

// Edges are judged from the golden picture alone, so a wrong picture cannot widen the band that is
// left out. With equal sizes, each pixel counts either as an edge or as compared.
Comparison compareToGolden(const RgbImage& picture, const RgbImage& golden, int tolerance) {
    Comparison c;
    if (picture.width != golden.width || picture.height != golden.height) {
        c.mismatched = 1;
        c.firstMismatch = "size " + std::to_string(picture.width) + "x" + std::to_string(picture.height) +
                          ", golden " + std::to_string(golden.width) + "x" + std::to_string(golden.height);
        return c;
    }
    for (uint32_t y = 0; y < golden.height; ++y) {
        for (uint32_t x = 0; x < golden.width; ++x) {
            const Rgb g = golden.at(x, y);
            bool edge = false;
            // Looks at the 3 x 3 neighbourhood, cut off at the borders. Both sides of a sharp
            // boundary see the step, so the band is two pixels wide along a straight one.
            for (int dy = -1; dy <= 1 && !edge; ++dy) {
                for (int dx = -1; dx <= 1 && !edge; ++dx) {
                    const int nx = int(x) + dx, ny = int(y) + dy;
                    if (nx < 0 || ny < 0 || nx >= int(golden.width) || ny >= int(golden.height)) continue;
                    edge = channelStep(g, golden.at(uint32_t(nx), uint32_t(ny))) > Comparison::kEdgeStep;
                }
            }
            if (edge) {
                ++c.edges;
                continue;
            }
            ++c.compared;
            if (near(picture.at(x, y), g, tolerance)) continue;
            // Only the first mismatch is described; later ones just raise the count.
            if (c.mismatched++ == 0)
                c.firstMismatch = "(" + std::to_string(x) + ", " + std::to_string(y) + "): got " +
                                  describe(picture.at(x, y)) + ", golden " + describe(g);
        }
    }
    return c;
}

// Works on a copy, and a rectangle reaching past the picture is harmless because only existing
// pixels are visited.
RgbImage blackedOut(const RgbImage& picture, const PixelRect& rect) {
    RgbImage out = picture;
    for (uint32_t y = 0; y < out.height; ++y)
        for (uint32_t x = 0; x < out.width; ++x)
            if (rect.holds(x, y)) out.at(x, y) = {};
    return out;
}

PixelsOff pixelsOff(const RgbImage& picture, const RgbImage& golden, int tolerance) {
    PixelsOff off;
    if (picture.width != golden.width || picture.height != golden.height) {
        // Different sizes count as the larger picture's every pixel, and at least 1, so that even
        // two pictures without pixels, such as 0 x 5 and 0 x 0, do not pass as equal.
        off.count = std::max({picture.width * picture.height, golden.width * golden.height, 1u});
        off.first = "sizes differ";
        return off;
    }
    for (uint32_t y = 0; y < picture.height; ++y)
        for (uint32_t x = 0; x < picture.width; ++x) {
            if (near(picture.at(x, y), golden.at(x, y), tolerance)) continue;
            if (off.count++ == 0)
                off.first = "(" + std::to_string(x) + ", " + std::to_string(y) + "): got " + describe(picture.at(x, y)) +
                            ", golden " + describe(golden.at(x, y));
        }
    return off;
}

}  // namespace test_support
