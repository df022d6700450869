// Stand-ins for the neighbours of the frame driver, the recorder and the encoder until their owners land: the GPU
// conversions of EFB copies and palettes. Each goes with its owner. The conversions do nothing.
#pragma once

#include "kiln/gfx/recorder_types.h"
#include "kiln/gfx/target_layout.h"
#include "kiln/gfx/texture_pending.h"
#include "kiln/texture/gx_formats.h"

#include <webgpu/webgpu_cpp.h>

#include <cstdint>
#include <memory>

namespace kiln::gfx {

struct TextureRef;

namespace tex_copy_conv {
void initialize();
void shutdown();

struct ConvRequest {
    GXTexFmt format = GX_TF_RGBA8;
    uint32_t pixelFormat = 1;
    wgpu::TextureView source;
    Range uniform;
    std::shared_ptr<TextureRef> destination;
    bool scaled = false;
    ClipRect dstRect;
};
void run(const wgpu::CommandEncoder& encoder, const ConvRequest& request);
void blit(const wgpu::CommandEncoder& encoder, const ConvRequest& request);
bool snapshot_depth_supported();
void snapshot_depth(const wgpu::CommandEncoder& encoder, const wgpu::TextureView& depth, uint32_t sampleCount,
                    const wgpu::TextureView& target);
wgpu::TextureView resolve_depth_ms(const wgpu::CommandEncoder& encoder, const wgpu::TextureView& depth,
                                   uint32_t width, uint32_t height);
}  // namespace tex_copy_conv

namespace tex_palette_conv {
void initialize();
void shutdown();
void run(const wgpu::CommandEncoder& encoder, const ConvRequest& request);
}  // namespace tex_palette_conv

}  // namespace kiln::gfx
