#include "tests/support/placement_model.h"

#include <cmath>

namespace test_support {

RgbImage modelPlacementScene(uint32_t width, uint32_t height) {
    const double w = width, h = height;
    // The widening factor: how much wider than 4:3 the window is.
    const double k = (w / h) / (640.0 / 480.0);
    // A logical column of a centred 4:3 draw: scaled to the window, then squeezed by k about the middle.
    const auto px = [&](double x) { return int32_t(std::lround(w / 2 + (x * w / 640.0 - w / 2) / k)); };
    const auto py = [&](double y) { return int32_t(std::lround(y * h / 480.0)); };
    RgbImage image(width, height, {0, 0, 160});
    const auto fill = [&](double x0, double y0, double x1, double y1, Rgb c) {
        for (int32_t y = py(y0); y < py(y1); ++y) {
            for (int32_t x = px(x0); x < px(x1); ++x) image.at(uint32_t(x), uint32_t(y)) = c;
        }
    };
    constexpr Rgb kRed{255, 0, 0}, kYellow{255, 255, 0}, kGreen{0, 255, 0};
    fill(240, 160, 400, 280, kRed);  // the quad spans 160..480 x 120..300, the scissor 240..400 x 160..280
    fill(240, 340, 320, 400, kYellow);
    fill(320, 340, 400, 400, kGreen);
    fill(240, 20, 320, 80, kYellow);  // the copy of 240..400 x 340..400 drawn back at 240..400 x 20..80
    fill(320, 20, 400, 80, kGreen);
    return image;
}

}  // namespace test_support
