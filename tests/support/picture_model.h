// Our own model of what the picture programs must put on screen, drawn in software from the coordinates and
// colours alone (tests/guest/e2e/picture_scene.h and the graphics self-test's pattern): the source of the golden
// pictures the on-screen tests compare with.
#pragma once

#include "tests/support/rgb_image.h"

namespace test_support {

// tests/guest/e2e/picture.c's frame as the EFB holds it at the display copy, 640 x 480.
RgbImage modelPictureScene();

// The graphics self-test (CVN_GFX_TEST) at a frame begin: the whole target cleared to dark blue and an orange
// quad over its middle half, 640 x 480.
RgbImage modelSelfTest();

}  // namespace test_support
