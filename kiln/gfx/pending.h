// Stand-ins for the neighbours of the frame driver, the recorder and the encoder until their owners land: the
// texture upload and texture copy records (with the fields the encoder copies from), the readback task, the
// pipeline cache's lookups, the GPU conversions of EFB copies and palettes and the readback set-up. Each goes with
// its owner. The stand-in pipeline lookup builds EFB clear pipelines at once; the conversions do nothing.
#pragma once

#include "kiln/gfx/recorder_types.h"
#include "kiln/gfx/target_layout.h"
#include "kiln/texture/gx_formats.h"

#include <webgpu/webgpu_cpp.h>

#include <cstdint>
#include <memory>

namespace kiln::gfx {

struct TextureRef;

struct TextureUpload {
    struct Layout {
        uint64_t offset = 0;  // relative to the upload area when the source buffer is empty
        uint32_t bytesPerRow = 0;
        uint32_t rowsPerImage = 0;
    } layout;
    wgpu::TexelCopyTextureInfo destination{};
    wgpu::Extent3D extent{};
    wgpu::Buffer buffer;
};

// Main pipeline and the optional alpha pre-pass; both null when the build failed.
struct CompiledPipeline {
    wgpu::RenderPipeline main;
    wgpu::RenderPipeline prePass;
};

namespace clear {
struct PipelineConfig;
}  // namespace clear

uint64_t find_pipeline(const clear::PipelineConfig& config, const RenderTargetLayout& layout, bool block);
bool get_pipeline(uint64_t id, CompiledPipeline& out);

namespace detail {

struct TextureCopy {
    wgpu::TexelCopyTextureInfo source{};
    wgpu::TexelCopyTextureInfo destination{};
    wgpu::Extent3D extent{};
};
struct ReadbackTask {};

// Bind group 2 of every GX pipeline when a draw binds no texture; empty until the GX pipelines make it.
const wgpu::BindGroup& empty_texture_bind_group();

}  // namespace detail

void initialize_pipeline_cache();
void shutdown_pipeline_cache();
void begin_pipeline_frame();
void end_pipeline_frame();

namespace readback {
void initialize();
void shutdown();
}  // namespace readback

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
bool needs_conversion(GXTexFmt format);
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

struct ConvRequest {};
void run(const wgpu::CommandEncoder& encoder, const ConvRequest& request);
}  // namespace tex_palette_conv

namespace texture_replacement {
void shutdown();
}  // namespace texture_replacement

}  // namespace kiln::gfx
