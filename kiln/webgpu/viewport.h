// A viewport in target pixels with its depth range, as the recorder and the GX state hand it around.
#pragma once

namespace kiln::webgpu {

struct Viewport {
    float left = 0.0f;
    float top = 0.0f;
    float width = 0.0f;
    float height = 0.0f;
    float znear = 0.0f;
    float zfar = 0.0f;

    bool operator==(const Viewport&) const = default;
};

}  // namespace kiln::webgpu
