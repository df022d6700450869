// The GX pipeline key: a plain record filled from the GX state, hashed into pipeline ids and stored byte for byte
// in the pipeline cache; how a key becomes a WebGPU render pipeline, how a draw's texture bind group is built and
// how a recorded draw is encoded.
#pragma once

#include "kiln/gfx/encode.h"
#include "kiln/gfx/recorder.h"
#include "kiln/gfx/target_layout.h"
#include "kiln/gx/gx.h"
#include "kiln/gx/gx_types.h"
#include "kiln/gx/shader_config.h"

#include <webgpu/webgpu_cpp.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kiln::gx {

inline constexpr uint32_t kPipelineConfigVersion = 13;
inline constexpr uint32_t kSpecialisedTag = 1;
inline constexpr uint32_t kUberTag = 0x52424555;  // "UEBR" in memory order

static_assert(offsetof(TevStage, colorOp) == 32 && offsetof(TevStage, alphaOp) == 52 && offsetof(TevStage, kcSel) == 72);
static_assert(offsetof(TevStage, texCoordId) == 80 && offsetof(TevStage, indStage) == 100);
static_assert(offsetof(TevStage, indUtcLod) == 128 && offsetof(TevStage, indAddPrev) == 129);
static_assert(offsetof(ColorChannelConfig, lightingEnabled) == 16);

// Stored verbatim: little-endian, no pointers, every byte written.
struct PipelineConfig {
    uint32_t version = kPipelineConfigVersion;
    uint32_t tag = kSpecialisedTag;
    ShaderConfig shaderConfig;
    int32_t depthFunc = 0;
    int32_t cullMode = 0;
    int32_t blendMode = 0;
    int32_t blendSrcFactor = 0;
    int32_t blendDstFactor = 0;
    int32_t logicOp = 0;
    int32_t dstAlpha = 0;
    float depthBiasConstant = 0.0f;
    float depthBiasSlope = 0.0f;
    float depthBiasClamp = 0.0f;
    uint8_t depthTest = 0;
    uint8_t depthWrite = 0;
    uint8_t alphaUpdate = 0;
    uint8_t colorUpdate = 0;
};
static_assert(sizeof(PipelineConfig) == 2772);
static_assert(offsetof(PipelineConfig, shaderConfig) == 8 && offsetof(PipelineConfig, depthFunc) == 2728);
static_assert(offsetof(PipelineConfig, dstAlpha) == 2752 && offsetof(PipelineConfig, depthBiasClamp) == 2764);
static_assert(offsetof(PipelineConfig, depthTest) == 2768 && offsetof(PipelineConfig, colorUpdate) == 2771);

inline std::span<const uint8_t> config_bytes(const PipelineConfig& config) {
    return {reinterpret_cast<const uint8_t*>(&config), sizeof(config)};
}

struct PipelineOptions {
    DstAlphaMode dstAlphaMode = DstAlphaMode::None;
    bool colorWrite = true;
    bool alphaWrite = true;
    bool depthWrite = true;
};
static_assert(sizeof(PipelineOptions) == 4);

// One recorded GX draw: what the draw path pushed for it and what the encoder reads.
struct DrawData {
    uint64_t pipeline = 0;
    uint64_t bindGroup = 0;  // 0: no texture bind group
    gfx::Range vertexRange;  // bytes in the frame's vertex arena
    gfx::Range indexRange;   // bytes in the shared index buffer
    gfx::Range uniformRange;  // its offset is the dynamic offset into the shared uniform buffer
    std::array<uint8_t, 64> immediates{};
    uint32_t vertexCount = 0;
    uint32_t indexCount = 0;
    uint32_t instanceCount = 1;
    int32_t dstAlpha = -1;  // constant destination alpha, -1 off
};
static_assert(sizeof(DrawData) <= 128);

// The uber-shader mode: 0 off, 1 while the specialised pipeline compiles, 2 always.
extern std::atomic<uint8_t> g_uberMode;

// Fills the whole key from the GX state; its values are settled (settle_pipeline_config).
void populate_pipeline_config(PipelineConfig& config, GXPrimitive primitive, GXVtxFmt fmt);
// Every value of the shader key that the GX leaves undefined, and so the shader generator has no text for, becomes
// a stated one, and each kind and value is logged once as a warning: fog types 1, 3, 8, 9 and 11 draw without fog,
// indirect wrap 7 without wrap, indirect scales above 8 at scale 1, TEV bias and scale codes without a meaning (and
// any on a compare operation) as bias 0 and scale 1, TEV operations 2-7 as add; TEV arguments, konstant
// selections, indirect formats, bump alpha selections and the alpha test's functions, operation and references
// take the nearest defined value (the lower of two as near).
void settle_pipeline_config(PipelineConfig& config);
// Konstant selections of stages that read no konstant are 0, so they never split keys.
void normalize_pipeline_config(PipelineConfig& config);
// Whether every enumeration a build reads lies in what the GX registers can hold and a specialised key is one the
// shader generator writes; keys read back from a file are checked with it, since a build of any other key is fatal.
// Sets a short reason when false.
bool validate_pipeline_config(const PipelineConfig& config, std::string_view* reason = nullptr);
// The same with the key's shader information already at hand.
struct ShaderInfo;
bool validate_pipeline_config(const PipelineConfig& config, const ShaderInfo& info, std::string_view* reason);
// The draw path's check of a key it filled, before a pipeline is asked for: true when a pipeline can be built for
// it. False for a key validate_pipeline_config refuses (a draw without positions), with one warning per reason.
// Warns once for each texture coordinate read without a generator source, which the shader reads as (0, 0, 0, 1).
bool admit_pipeline_config(const PipelineConfig& config, const ShaderInfo& info);
PipelineConfig uber_pipeline_config(const PipelineConfig& config);

// The mode and pre-pass rule of create_pipeline, given the device's dual-source support.
struct AlphaPlan {
    DstAlphaMode mode = DstAlphaMode::None;
    bool prePass = false;
};
AlphaPlan plan_dst_alpha(const PipelineConfig& config, const gfx::RenderTargetLayout& layout, bool dualSource);

gfx::CompiledPipeline create_pipeline(const PipelineConfig& config, const gfx::RenderTargetLayout& layout);
wgpu::RenderPipeline build_pipeline(const PipelineConfig& config, const gfx::RenderTargetLayout& layout,
                                    const PipelineOptions& options, std::span<const wgpu::VertexBufferLayout> buffers,
                                    const wgpu::ShaderModule& module, std::string_view label);
// The descriptor build_pipeline hands to the device, for tests of the fixed-function mapping. The pointers in it
// refer to storage in the returned record.
struct PipelineDescriptorParts {
    wgpu::RenderPipelineDescriptor desc;
    wgpu::FragmentState fragment;
    wgpu::DepthStencilState depthStencil;
    wgpu::BlendState blend;
    std::array<wgpu::ColorTargetState, 8> targets;
};
void describe_pipeline(const PipelineConfig& config, const gfx::RenderTargetLayout& layout,
                       const PipelineOptions& options, PipelineDescriptorParts& out);

uint64_t build_bind_groups(const ShaderInfo& info);
void render(const DrawData& draw, const wgpu::RenderPassEncoder& pass);

// The GPU objects every GX pipeline and texture bind group shares; created by initialize().
void create_pipeline_objects();
void release_pipeline_objects();
const wgpu::PipelineLayout& pipeline_layout();
const wgpu::BindGroupLayout& texture_bind_group_layout();
extern wgpu::BindGroup g_emptyTextureBindGroup;

}  // namespace kiln::gx

namespace kiln::gfx {
template <>
void encode_draw<gx::DrawData>(const void* payload, const wgpu::RenderPassEncoder& encoder,
                               const detail::RenderPass& pass);
}  // namespace kiln::gfx
