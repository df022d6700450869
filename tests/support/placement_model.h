// Our own model of the placement scene of tests/kiln/gx/placement_screen_test.cpp, drawn in software from its
// logical coordinates and colours and the placement rule alone: the source of that test's golden pictures.
#pragma once

#include "tests/support/rgb_image.h"

#include <cstdint>

namespace test_support {

// The scene on a window (and EFB) of width x height over the 640 x 480 frame buffer: a blue full-screen quad, a
// red quad across the middle seen through a narrow scissor, a yellow and green panel, and its copy drawn back above
// them. Draws that do not span the width keep 4:3 and stay centred, and so do the scissor and the copy with them.
RgbImage modelPlacementScene(uint32_t width, uint32_t height);

}  // namespace test_support
