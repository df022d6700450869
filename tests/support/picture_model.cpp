/*
 * Draws the expected pictures in software, one pixel at a time, from scene coordinates and
 * colours. The scene starts as a frame of the clear colour; fillTriangle then visits the whole
 * image for each triangle and asks a shading callback for the colour of every covered pixel. The
 * coloured triangle goes first, so the textured one wins where they overlap.
 */
#include "tests/support/picture_model.h"

#include "tests/guest/e2e/picture_scene.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace test_support {
namespace {

struct Point {
    double x, y;
};

// For each pixel whose centre lies in the triangle: its barycentric weights of the three corners.
void fillTriangle(RgbImage& image, const Point (&p)[3], const std::function<Rgb(const double (&w)[3])>& shade) {
    // Twice the signed area. Dividing by it cancels the winding, so corners in either order give
    // positive weights inside and a sum of 1.
    const double area = (p[1].x - p[0].x) * (p[2].y - p[0].y) - (p[2].x - p[0].x) * (p[1].y - p[0].y);
    for (uint32_t y = 0; y < image.height; ++y) {
        for (uint32_t x = 0; x < image.width; ++x) {
            const double cx = x + 0.5, cy = y + 0.5;
            double w[3];
            for (int i = 0; i < 3; ++i) {
                const Point& a = p[(i + 1) % 3];
                const Point& b = p[(i + 2) % 3];
                w[i] = ((b.x - a.x) * (cy - a.y) - (cx - a.x) * (b.y - a.y)) / area;
            }
            // A centre exactly on an edge has a weight of 0 and still counts as inside.
            if (w[0] >= 0 && w[1] >= 0 && w[2] >= 0) image.at(x, y) = shade(w);
        }
    }
}

// Repeats the top bits in the low ones so that full scale stays full scale: with 5 bits, 31 gives
// 248 | 7 = 255 and 16 gives 128 | 4 = 132.
uint8_t expand(uint32_t value, int bits) {
    return uint8_t((value << (8 - bits)) | (value >> (2 * bits - 8)));
}

Rgb rgb565(uint16_t c) { return {expand(c >> 11, 5), expand((c >> 5) & 63, 6), expand(c & 31, 5)}; }

}  // namespace

RgbImage modelPictureScene() {
    RgbImage image(PIC_EFB_WIDTH, PIC_EFB_HEIGHT, {kPicClear[0], kPicClear[1], kPicClear[2]});

    Point coloured[3];
    for (int i = 0; i < 3; ++i) coloured[i] = {kPicColouredXy[i][0], kPicColouredXy[i][1]};
    fillTriangle(image, coloured, [](const double (&w)[3]) {
        double c[3] = {};
        for (int i = 0; i < 3; ++i)
            for (int k = 0; k < 3; ++k) c[k] += w[i] * kPicColouredRgba[i][k];
        return Rgb{uint8_t(std::lround(c[0])), uint8_t(std::lround(c[1])), uint8_t(std::lround(c[2]))};
    });

    // Nearest texel, coordinates clamped to the texture.
    Point textured[3];
    for (int i = 0; i < 3; ++i) textured[i] = {kPicTexturedXy[i][0], kPicTexturedXy[i][1]};
    fillTriangle(image, textured, [](const double (&w)[3]) {
        double s = 0, t = 0;
        for (int i = 0; i < 3; ++i) {
            s += w[i] * kPicTexturedSt[i][0];
            t += w[i] * kPicTexturedSt[i][1];
        }
        const int tx = std::clamp(int(std::floor(s * PIC_TEX_SIZE)), 0, PIC_TEX_SIZE - 1);
        const int ty = std::clamp(int(std::floor(t * PIC_TEX_SIZE)), 0, PIC_TEX_SIZE - 1);
        // Quadrants are stored row by row: the lower half adds 2, the right half adds 1.
        return rgb565(kPicTexQuadrants[(ty >= PIC_TEX_SIZE / 2 ? 2 : 0) + (tx >= PIC_TEX_SIZE / 2 ? 1 : 0)]);
    });
    return image;
}

RgbImage modelSelfTest() {
    RgbImage image(640, 480, {0x20, 0x30, 0x60});
    // Normalised x and y from -0.5 to 0.5: the middle half of each axis.
    for (uint32_t y = 120; y < 360; ++y)
        for (uint32_t x = 160; x < 480; ++x) image.at(x, y) = {0xFF, 0x90, 0x20};
    return image;
}

}  // namespace test_support
