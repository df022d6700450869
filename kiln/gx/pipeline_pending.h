// Stand-ins for what the pipeline builder needs of its neighbours until their owners land; each goes with its
// owner: the bind-group and sampler caches (with their frame-end expiry and shutdown, declared with the frame
// renderer's stand-ins in kiln/gfx/pending.h), setting a pipeline on a pass, and the EFB clear pipeline.
#pragma once

#include "kiln/core/pending.h"
#include "kiln/gx/shader_config.h"

#include <webgpu/webgpu_cpp.h>

#include <cstdint>

namespace kiln::gfx {

wgpu::Sampler sampler_ref(const wgpu::SamplerDescriptor& desc);
uint64_t bind_group_ref(const WGPUBindGroupDescriptor& desc);
wgpu::BindGroup find_bind_group(uint64_t id);
void bind_pipeline(const wgpu::RenderPipeline& pipeline, const wgpu::RenderPassEncoder& pass);

namespace clear {
struct PipelineConfig;
wgpu::RenderPipeline create_pipeline(const PipelineConfig& config, const RenderTargetLayout& layout);
}  // namespace clear

}  // namespace kiln::gfx
