// Host textures: the WebGPU formats the layer uses with their block geometry, sizes over mip chains, the shared
// texture object every cache, copy and replacement hands around, its creation and upload, and the sampler that a
// GX texture object's mode words ask for.
#pragma once

#include "kiln/gx/gx_types.h"
#include "kiln/core/byte_buffer.h"

#include <webgpu/webgpu_cpp.h>

#include <array>
#include <cstdint>
#include <memory>

namespace kiln::gfx {

// The GX format of a texture whose bytes are already in the host format.
inline constexpr uint32_t kNoGxFormat = 0xFFFFFFFF;
// The data size callers pass when they give no size.
inline constexpr size_t kUnknownSize = 0xFFFFFFFF;

// Hardware minification filter code (0-7) to GX filter (0 nearest, 1 linear, 2-5 nearest/linear with
// nearest/linear mip).
inline constexpr std::array<uint32_t, 8> HW2GXFiltConv{0, 2, 4, 0, 1, 3, 5, 0};

// Forced sampler anisotropy (1-16), set by the renderer's extension setter after the FIFO is drained.
extern uint16_t g_forcedAnisotropy;

struct TextureRef {
    wgpu::Texture texture;
    wgpu::TextureView view;
    // The sampling view again for textures that passes render into; empty for static and dynamic textures.
    wgpu::TextureView attachmentView;
    wgpu::Extent3D size{0, 0, 1};
    wgpu::TextureFormat format = wgpu::TextureFormat::Undefined;
    uint32_t mipCount = 1;
    uint32_t gxFormat = kNoGxFormat;
    // The levels were not made by downsampling, so anisotropic filtering would blur hand-made detail.
    bool hasArbitraryMips = false;
    // Read by the sampler rules as a mipmap filter value (0 undefined, 1 nearest).
    uint8_t isReplacement = 0;
};

// Bytes ready for upload: all levels one after another, level 0 first, rows of blocks tightly packed. Empty data
// means nothing was converted and the input bytes go up unchanged in the stated format.
struct ConvertedTexture {
    wgpu::TextureFormat format = wgpu::TextureFormat::Undefined;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t mips = 1;
    ByteBuffer data;
    bool hasArbitraryMips = false;
};

// One texture bound for sampling with the object it was loaded from (mode word 0, then the LOD word).
struct TextureBind {
    std::shared_ptr<TextureRef> texture;
    GXTexObj_ obj{};

    wgpu::SamplerDescriptor get_descriptor() const;
};

// Block width (bits 0-7), block height (8-15), bytes per block (16-23), compressed flag (24-31); fatal for a
// format outside the layer's table.
uint32_t format_info(wgpu::TextureFormat format);
struct BlockInfo {
    uint32_t width;
    uint32_t height;
    uint32_t bytes;
    bool compressed;
};
inline BlockInfo block_info(wgpu::TextureFormat format) {
    const uint32_t info = format_info(format);
    return {info & 0xFF, (info >> 8) & 0xFF, (info >> 16) & 0xFF, (info >> 24) != 0};
}

uint64_t calc_texture_size(wgpu::TextureFormat format, uint32_t width, uint32_t height, uint32_t mips);
bool is_block_aligned(wgpu::TextureFormat format, uint32_t width, uint32_t height);
// Halvings (each rounding down, stopping at 1) until both sides are 1, plus one: the most levels a texture of
// this size can have.
uint32_t mip_chain_length(uint32_t width, uint32_t height);

// The WebGPU format a texture of this GX format is created in (and converted to).
wgpu::TextureFormat host_texture_format(uint32_t gxFormat);

// The device's largest 2D texture side; WebGPU's guaranteed 8192 while there is no device. Images beyond it are
// refused where they are read.
uint32_t max_texture_dimension();

// A mip count beyond mip_chain_length is cut to it.
std::shared_ptr<TextureRef> new_dynamic_texture_2d(uint32_t width, uint32_t height, uint32_t mips, uint32_t gxFormat,
                                                   const char* label);
// With isTlut, width is the palette's entry count and gxFormat the texture format of its entry encoding.
std::shared_ptr<TextureRef> new_static_texture_2d(uint32_t width, uint32_t height, uint32_t mips, uint32_t gxFormat,
                                                  ArrayRef<uint8_t> data, bool isTlut, const char* label);
std::shared_ptr<TextureRef> new_render_texture(uint32_t width, uint32_t height, uint32_t gxFormat, const char* label);
std::shared_ptr<TextureRef> new_conv_texture(uint32_t width, uint32_t height, uint32_t gxFormat, const char* label);
void write_texture(TextureRef& texture, ArrayRef<uint8_t> data);

}  // namespace kiln::gfx
