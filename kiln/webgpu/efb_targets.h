// The EFB's host textures (colour, its single-sample resolve, depth, scene normals) at the current EFB render
// size, the XFB copy pipelines, the present resample pipeline and the letterbox rule.
#pragma once

#include "kiln/webgpu/gpu.h"
#include "kiln/webgpu/viewport.h"

#include <array>
#include <cstdint>
#include <map>
#include <utility>

enum KilnSampler : uint32_t {
    KILN_SAMPLER_BILINEAR = 0,
    KILN_SAMPLER_AREA = 1,
};

namespace kiln::webgpu {

// Resampling of the prepared frames, bound as a 16-byte range.
struct ResampleUniform {
    uint32_t mode;  // 1 area, 0 bilinear
    float frameWidth;
    float frameHeight;
};
static_assert(sizeof(ResampleUniform) == 12);

extern TextureWithSampler g_frameBuffer;
extern TextureWithSampler g_frameBufferResolved;
extern TextureWithSampler g_depthBuffer;
extern TextureWithSampler g_normalBuffer;
extern wgpu::BindGroupLayout g_CopyBindGroupLayout;
// Per colour format: {opaque, premultiplied alpha}.
extern std::map<wgpu::TextureFormat, std::pair<wgpu::RenderPipeline, wgpu::RenderPipeline>> g_CopyPipelines;
extern wgpu::BindGroupLayout g_ResampleBindGroupLayout;
extern wgpu::RenderPipeline g_ResamplePipeline;

TextureWithSampler create_render_texture(uint32_t width, uint32_t height, bool multisampled);
void resize_efb(uint32_t width, uint32_t height);
bool enable_normal_buffer();

void set_resampler(KilnSampler sampler);
KilnSampler get_resampler();
ResampleUniform resample_uniform(uint32_t width, uint32_t height);

Viewport calculate_present_viewport(uint32_t targetWidth, uint32_t targetHeight, uint32_t contentWidth,
                                    uint32_t contentHeight);

wgpu::RenderPipeline copy_pipeline(wgpu::TextureFormat format, bool premultipliedAlpha);
wgpu::BindGroup create_copy_bind_group(const TextureWithSampler& source);
void create_resample_pipeline();
void resample(const wgpu::CommandEncoder& encoder, const TextureWithSampler& source, const TextureWithSampler& target,
              const wgpu::Buffer& uniformBuffer, uint32_t uniformOffset);

// Releases the pipelines, layouts and targets of this file (device shutdown).
void release_efb_resources();

}  // namespace kiln::webgpu

extern "C" void kiln_set_resampler(KilnSampler sampler);
