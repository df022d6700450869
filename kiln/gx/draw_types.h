// The plain values a draw carries from the GX side to the frame renderer: what the recorder's clears and copies
// take, without the decoded GX state behind them.
#pragma once

#include <array>

namespace kiln::gx {

using Vec4 = std::array<float, 4>;  // R, G, B, A or X, Y, Z, W
using Mtx34 = std::array<std::array<float, 4>, 3>;

}  // namespace kiln::gx
