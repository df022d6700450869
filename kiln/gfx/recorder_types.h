// The small value types the recorder and the GX state hand around: a span in a frame arena, a clip rectangle and
// a render-target size.
#pragma once

#include <cstdint>

namespace kiln::gfx {

struct ClipRect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;

    bool operator==(const ClipRect&) const = default;
};

struct Range {
    uint32_t offset = 0;
    uint32_t size = 0;

    bool operator==(const Range&) const = default;
};

struct RenderTargetSize {
    uint32_t width;
    uint32_t height;
};

}  // namespace kiln::gfx
