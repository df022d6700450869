// Stand-ins for what the pipeline builder needs of its neighbours until their owners land; each goes with its
// owner: the shader generator (build_shader, its ShaderInfo) and the uber shader, the frame renderer's shared
// resources, statistics and frame index, the render-target layout hash, the bind-group and sampler caches, the
// EFB clear pipeline and the texture's sampling view and sampler state. The shaders here are the least WGSL that
// fits the GX pipeline layout and the render-target layout: they draw nothing useful.
#pragma once

#include "kiln/core/pending.h"
#include "kiln/gx/pending.h"

#include <webgpu/webgpu_cpp.h>

#include <bitset>
#include <cstdint>

namespace kiln::gx {

struct ShaderConfig;
struct PipelineConfig;
enum class DstAlphaMode : uint8_t;

// The two texture-use masks of the shader information that the bind-group builder reads.
struct ShaderInfo {
    std::bitset<8> sampledTextures;
    std::bitset<8> indTextures;
};

wgpu::ShaderModule build_shader(const ShaderConfig& config, const gfx::RenderTargetLayout& layout,
                                DstAlphaMode mode);
wgpu::ShaderModule build_uber_shader(const PipelineConfig& config, const gfx::RenderTargetLayout& layout,
                                     DstAlphaMode mode);

}  // namespace kiln::gx

namespace kiln::gfx {

namespace detail {

// The statistics counters the pipeline builder and the encoder keep, incremented atomically.
struct PipelineStats {
    uint32_t queuedPipelines = 0;
    uint32_t createdPipelines = 0;
    uint32_t skippedDraws = 0;
    uint32_t uberDraws = 0;
};
PipelineStats& pipeline_stats();

// Bind-group layouts 0 (vertex bytes and array storage) and 1 (the draw's uniform block) of every GX pipeline,
// the shared uniform bind group and index buffer.
struct SharedResources {
    wgpu::BindGroupLayout staticBindGroupLayout;
    wgpu::BindGroup staticBindGroup;
    wgpu::BindGroupLayout uniformBindGroupLayout;
    wgpu::BindGroup uniformBindGroup;
    wgpu::Buffer vertexBuffer;
    wgpu::Buffer storageBuffer;
    wgpu::Buffer uniformBuffer;
    wgpu::Buffer indexBuffer;
};
const SharedResources& shared_resources();
void create_shared_resources();
void release_shared_resources();

uint64_t finalize_render_target_layout(RenderTargetLayout& layout);

}  // namespace detail

uint32_t current_frame();

wgpu::Sampler sampler_ref(const wgpu::SamplerDescriptor& desc);
uint64_t bind_group_ref(const WGPUBindGroupDescriptor& desc);
wgpu::BindGroup find_bind_group(uint64_t id);
void bind_pipeline(const wgpu::RenderPipeline& pipeline, const wgpu::RenderPassEncoder& pass);

wgpu::TextureView texture_view(const TextureRef& texture);
wgpu::SamplerDescriptor sampler_descriptor(const TextureBind& bind);

namespace clear {
struct PipelineConfig;
wgpu::RenderPipeline create_pipeline(const PipelineConfig& config, const RenderTargetLayout& layout);
}  // namespace clear

namespace pending {
// Frame numbers as the frame driver would count them.
void set_current_frame(uint32_t frame);
}  // namespace pending

}  // namespace kiln::gfx
