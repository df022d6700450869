// An RGB picture in memory and as a PNG file: the golden pictures of the on-screen tests and what they grabbed.
#pragma once

#include "tests/support/x_screen.h"

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

struct RgbImage {
    uint32_t width = 0, height = 0;
    std::vector<Rgb> pixels;  // rows from the top

    RgbImage() = default;
    RgbImage(uint32_t w, uint32_t h, Rgb fill) : width(w), height(h), pixels(size_t{w} * h, fill) {}
    Rgb at(uint32_t x, uint32_t y) const { return pixels[size_t{y} * width + x]; }
    Rgb& at(uint32_t x, uint32_t y) { return pixels[size_t{y} * width + x]; }
    bool operator==(const RgbImage&) const = default;
};

RgbImage imageOf(const XScreen& screen);
// RGBA8 rows packed, alpha dropped; empty when the size does not fit the bytes.
RgbImage imageOfRgba(const std::string& rgba, uint32_t width, uint32_t height);

// An 8-bit RGB PNG; false with a reason in error.
bool writePng(const std::string& path, const RgbImage& image, std::string& error);
// Any 8-bit PNG libpng can expand to RGB (alpha dropped).
bool readPng(const std::string& path, RgbImage& image, std::string& error);

// How a picture differs from a golden one. Pixels of the golden picture next to an edge (a neighbour more than
// kEdgeStep away on a channel) are left out: the rasteriser's rules and the sampler decide those pixels, not the
// scene; every other pixel must be within the tolerance on every channel.
struct Comparison {
    static constexpr int kEdgeStep = 24;
    uint32_t compared = 0, edges = 0, mismatched = 0;
    std::string firstMismatch;  // "(x, y): got ..., golden ..."
};
Comparison compareToGolden(const RgbImage& picture, const RgbImage& golden, int tolerance);

// A rectangle of pixels: x0 up to x1 and y0 up to y1, the ends left out.
struct PixelRect {
    uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool holds(uint32_t x, uint32_t y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
};
// The picture with the rectangle black: what golden pictures of the menu leave out.
RgbImage blackedOut(const RgbImage& picture, const PixelRect& rect);

// Every pixel, edges included, against the golden picture: how many are off by more than the tolerance on a
// channel (all of them when the sizes differ) and the first one.
struct PixelsOff {
    uint32_t count = 0;
    std::string first;  // "(x, y): got ..., golden ..."
};
PixelsOff pixelsOff(const RgbImage& picture, const RgbImage& golden, int tolerance);

}  // namespace test_support
