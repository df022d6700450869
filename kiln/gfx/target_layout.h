// The attachment formats of a render target, part of every pipeline key, with the hash that stands for them.
// A header of its own, so that the EFB state and the pipeline keys can use it without the frame driver.
#pragma once

#include <webgpu/webgpu_cpp.h>

#include <cstdint>

namespace kiln::gfx {

struct RenderTargetLayout {
    struct Attachment {
        uint8_t role = 2;  // 0 EFB colour, 1 normal buffer, 2 none
        wgpu::TextureFormat format = wgpu::TextureFormat::Undefined;
        uint32_t width = 0;
        uint32_t height = 0;
    };
    uint64_t hash = 0;  // by finalize_render_target_layout
    uint32_t colorCount = 0;
    Attachment colors[8]{};
    wgpu::TextureFormat depthFormat = wgpu::TextureFormat::Undefined;
    uint32_t sampleCount = 1;
};

// The EFB's layout: its colour texture, the normal buffer when enabled, depth and samples; hashed.
RenderTargetLayout scene_render_target_layout();

namespace detail {
// XXH3-64 over the count, each attachment's role and format, the depth format and the sample count (sizes are
// not part of it); stores the hash in the layout and returns it.
uint64_t finalize_render_target_layout(RenderTargetLayout& layout);
}  // namespace detail

}  // namespace kiln::gfx
