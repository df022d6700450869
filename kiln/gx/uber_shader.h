// The uber shader: one WGSL program that draws any GX configuration from the packed words of the uber uniform
// block. Only the primitive kind, depth freeze, the destination-alpha mode and the normal attachment are fixed
// per module; everything else travels with the draw.
#pragma once

#include "kiln/gfx/target_layout.h"
#include "kiln/gx/shader_config.h"

#include <webgpu/webgpu_cpp.h>

#include <string>

namespace kiln::gx {

struct PipelineConfig;

// Both are pure functions of their arguments (the module also of the device) and thread-safe.
std::string build_uber_shader_source(const PipelineConfig& config, const gfx::RenderTargetLayout& layout,
                                     DstAlphaMode mode);
wgpu::ShaderModule build_uber_shader(const PipelineConfig& config, const gfx::RenderTargetLayout& layout,
                                     DstAlphaMode mode);

}  // namespace kiln::gx
