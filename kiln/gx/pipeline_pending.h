// Stand-in for what the pipeline builder needs of its neighbours until its owner lands: the uber shader. It is the
// least WGSL that fits the GX pipeline layout and the render-target layout: it draws nothing useful.
#pragma once

#include "kiln/gfx/target_layout.h"
#include "kiln/gx/shader_config.h"

#include <webgpu/webgpu_cpp.h>

namespace kiln::gx {

struct PipelineConfig;

wgpu::ShaderModule build_uber_shader(const PipelineConfig& config, const gfx::RenderTargetLayout& layout,
                                     DstAlphaMode mode);

}  // namespace kiln::gx
