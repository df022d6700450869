// The touch controls' layout written out from its table, with m the shorter side of the area and t = 0.04 m: the
// tests' own model of where each control lies (0 the stick's home, 1 A, 2 B, 3 X, 4 Y, 5 Z, 6 L, 7 R, 8 Start, 9 to
// 12 the D-pad's up, down, left and right, 13 the menu button), in the number type the test computes in.
#pragma once

#include <algorithm>
#include <array>

namespace test_support {

template <typename T>
struct TouchDisc {
    T x, y, r;
};

template <typename T>
std::array<TouchDisc<T>, 14> touchLayoutModel(T w, T h) {
    const T m = std::min(w, h), t = T(0.04) * m;
    const T ax = w - t - T(0.28) * m, ay = h - t - T(0.22) * m;
    const T dx = t + T(0.36) * m, dy = T(0.32) * m;
    return {{{t + T(0.21) * m, h - t - T(0.21) * m, T(0.17) * m},
             {ax, ay, T(0.105) * m},
             {ax - T(0.19) * m, ay + T(0.11) * m, T(0.07) * m},
             {ax + T(0.20) * m, ay - T(0.06) * m, T(0.07) * m},
             {ax - T(0.05) * m, ay - T(0.20) * m, T(0.07) * m},
             {ax + T(0.20) * m, ay - T(0.23) * m, T(0.055) * m},
             {t + T(0.10) * m, T(0.32) * m, T(0.075) * m},
             {w - t - T(0.10) * m, T(0.32) * m, T(0.075) * m},
             {w / 2, t + T(0.06) * m, T(0.06) * m},
             {dx, dy - T(0.075) * m, T(0.042) * m},
             {dx, dy + T(0.075) * m, T(0.042) * m},
             {dx - T(0.075) * m, dy, T(0.042) * m},
             {dx + T(0.075) * m, dy, T(0.042) * m},
             {t + T(0.05) * m, t + T(0.05) * m, T(0.045) * m}}};
}

}  // namespace test_support
