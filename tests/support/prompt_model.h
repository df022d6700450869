// Our own model of the button-prompt images, drawn in double precision from the formulas of the faces alone: the
// unit tests compare the program's drawing with it, and the golden picture of the prompts on screen is made from it.
#pragma once

#include "tests/support/rgb_image.h"

#include <array>
#include <vector>

namespace test_support {

// A line segment of a letter in its box from -0.5 to 0.5, y down.
struct Seg {
    double x0, y0, x1, y1;
};
// The strokes of a letter code; none for a code without a letter.
std::vector<Seg> modelStrokes(char code);
// Distance in stroke units to the nearest segment, 1e9 without any.
double modelDistance(const std::vector<Seg>& segs, double x, double y);

// A face: its letter code and its colour.
struct ModelFace {
    char code;
    double r, g, b;
};
// One pixel of a button, channels 0..1, straight alpha.
struct ModelPixel {
    double c[3] = {0, 0, 0};
    double a = 0;
    bool rim = false;  // the rim factor applied
};
// Pixel (x, y) of the face drawn at n x n in a style (0 Xbox, 1 PlayStation, 2 Switch).
ModelPixel modelButtonPixel(int style, const ModelFace& f, int n, int x, int y);
// A channel as a byte, halves away from zero.
int modelByte(double v);

// The prompt programs' frame (tests/guest/e2e/prompts_scene.h) with the game's four prompts replaced by the Xbox
// faces at these positions (0 south A, 1 east B, 2 west X, 3 north Y), as the EFB holds it: the replacements'
// 128 x 128 texels one to one on the quads, their colour without their alpha (no blending), 640 x 480.
RgbImage modelPromptScene(const std::array<int, 4>& xboxFaces);

}  // namespace test_support
