// Our own model of what the picture programs must put on screen, drawn in software from the coordinates and
// colours alone (tests/guest/e2e/picture_scene.h and the graphics self-test's pattern): the source of the golden
// pictures the on-screen tests compare with.
#pragma once

#include "tests/support/rgb_image.h"

#include <string>
#include <vector>

namespace test_support {

// tests/guest/e2e/picture.c's frame as the EFB holds it at the display copy, 640 x 480.
RgbImage modelPictureScene();

// The graphics self-test (CVN_GFX_TEST) at a frame begin: the whole target cleared to dark blue and an orange
// quad over its middle half, 640 x 480.
RgbImage modelSelfTest();

// What the on-screen touch controls show: no finger, or one that went down at (landX, landY) and is now at (atX, atY)
// (window pixels) holding a control: 0 the stick, 1 A, 2 B, 3 X, 4 Y, 5 Z, 6 L, 7 R, 8 Start, 9 to 12 the D-pad's up,
// down, left and right.
struct TouchModelState {
    bool finger = false;
    int held = -1;
    double landX = 0, landY = 0, atX = 0, atY = 0;
};

// The touch controls drawn over the picture (its size is the window's), labels left out: their glyphs are the
// font's, so the tests look for them in the boxes below instead.
RgbImage modelTouchControls(RgbImage picture, const TouchModelState& state);

// Where each label's text lies: the rectangle [x0, x1) x [y0, y1).
struct TouchLabelBox {
    std::string text;
    uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
std::vector<TouchLabelBox> touchLabelBoxes(uint32_t width, uint32_t height);

// The centre line of every outline (the stick's base, then the controls 1 to 13): centre and radius.
struct TouchRing {
    double x = 0, y = 0, r = 0;
};
std::vector<TouchRing> touchRings(uint32_t width, uint32_t height, const TouchModelState& state);

// Why a picture of the touch controls differs from the model's, empty when it does not. The controls are thin rings
// and small shapes, so more of their picture is edge band than of the scene's: up to a tenth. To make up for it each
// ring's centre line is checked on its own (a ring drawn nowhere, or elsewhere, differs there by its contrast
// over what is below, 50 steps or more on some channel), and so is each label's box: it must hold text (pixels
// whitened well beyond the model's picture there, the labels being near-opaque white) and is then left out. ImGui's
// anti-aliased rim is a ramp a pixel wide where the model samples coverage on a 4 x 4 grid; the soft rims of the
// faint fills (steps below the edge step) are compared and may differ by up to 4 steps, as may every other pixel.
std::string touchPictureDiffers(const RgbImage& picture, const RgbImage& model, const TouchModelState& state);

// The golden pictures of the touch controls, 640 x 480: each file, what it shows, and whether over
// tests/guest/e2e/picture.c's scene or over black (the window layer's picture without a game).
struct TouchPicture {
    std::string file;
    TouchModelState state;
    bool overScene = true;
};
const std::vector<TouchPicture>& touchPictures();
RgbImage modelTouchPicture(const TouchPicture& picture);

}  // namespace test_support
