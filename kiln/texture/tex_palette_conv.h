// GPU palette conversion: a colour-indexed texture whose indices exist only on the GPU (an EFB copy) drawn through
// its palette into an RGBA conversion target, one render pass per texture.
#pragma once

#include <webgpu/webgpu_cpp.h>

#include <cstdint>
#include <memory>

namespace kiln::gfx {

struct TextureRef;

namespace tex_palette_conv {

// How the index of a texel is read: 0 the integer as loaded (R16Sint index textures), 1 red x 255 (8-bit copies),
// 2 red x 15 (4-bit copies). The destination has the source's size; the palette's entries lie along its one row.
struct ConvRequest {
    uint8_t variant = 0;
    std::shared_ptr<TextureRef> source;
    std::shared_ptr<TextureRef> destination;
    std::shared_ptr<TextureRef> palette;
};

void initialize();
void shutdown();
void run(const wgpu::CommandEncoder& encoder, const ConvRequest& request);

}  // namespace tex_palette_conv

}  // namespace kiln::gfx
