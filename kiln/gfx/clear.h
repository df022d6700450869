// EFB clears drawn as one full-target triangle: a small pipeline per combination of written channels and target
// layout. The clear colour travels as the blend constant and the clear depth as the viewport's depth range, so
// neither is part of the pipeline key.
#pragma once

#include "kiln/gfx/recorder.h"
#include "kiln/gfx/recorder_types.h"
#include "kiln/gfx/target_layout.h"

#include <webgpu/webgpu_cpp.h>

#include <cstdint>
#include <span>

namespace kiln::gfx::clear {

inline constexpr uint32_t kPipelineConfigVersion = 5;

struct PipelineConfig {
    uint32_t version = kPipelineConfigVersion;
    uint8_t colour = 0;
    uint8_t alpha = 0;
    uint8_t depth = 0;
    uint8_t pad = 0;
};
static_assert(sizeof(PipelineConfig) == 8);

inline std::span<const uint8_t> config_bytes(const PipelineConfig& config) {
    return {reinterpret_cast<const uint8_t*>(&config), sizeof(config)};
}

struct DrawData {
    uint64_t pipeline = 0;
    wgpu::Color colour{};
    float depth = 0.0f;
    ClipRect rect;
};

// The pipeline id of a clear configuration for the current pass's layout, waiting for it when draws block.
uint64_t pipeline_ref(const PipelineConfig& config);

// The fragment shader's WGSL for a configuration and layout (the shared vertex shader is not part of it).
std::string fragment_source(const PipelineConfig& config, const RenderTargetLayout& layout);
wgpu::RenderPipeline create_pipeline(const PipelineConfig& config, const RenderTargetLayout& layout);
void render(const DrawData& data, const wgpu::RenderPassEncoder& pass, const wgpu::Extent3D& size);

}  // namespace kiln::gfx::clear

namespace kiln::gfx {
template <>
void encode_draw<clear::DrawData>(const void* payload, const wgpu::RenderPassEncoder& encoder,
                                  const detail::RenderPass& pass);
}  // namespace kiln::gfx
