// Encoding of frame operations on the render worker: the arena bytes and texture uploads written before an
// operation are copied from the frame's staging buffer first, then the operation itself becomes WebGPU commands on
// the frame's encoder. Also the contexts handed to runtime callbacks and the pipeline binding the draws share.
#pragma once

#include "kiln/gfx/recorder.h"
#include "kiln/gfx/target_layout.h"

#include <webgpu/webgpu_cpp.h>

#include <cstdint>

namespace kiln::gfx {

struct DrawContext {
    wgpu::Device device;
    wgpu::Queue queue;
    wgpu::Buffer vertexBuffer;
    wgpu::Buffer indexBuffer;
    wgpu::Buffer uniformBuffer;
    wgpu::Buffer storageBuffer;
    RenderTargetLayout layout;
};

struct EncoderTaskContext {
    wgpu::Device device;
    wgpu::Queue queue;
    wgpu::Buffer vertexBuffer;
    wgpu::Buffer indexBuffer;
    wgpu::Buffer uniformBuffer;
    wgpu::Buffer storageBuffer;
};

struct EncoderTaskCompletionContext {
    wgpu::Device device;
    wgpu::Queue queue;
};

// Main pipeline and the optional alpha pre-pass; both null when the build failed.
struct CompiledPipeline {
    wgpu::RenderPipeline main;
    wgpu::RenderPipeline prePass;
};

// False when the pipeline is not compiled yet: the caller skips its draw.
bool bind_pipeline(uint64_t id, const wgpu::RenderPassEncoder& pass);
void bind_pipeline(const wgpu::RenderPipeline& pipeline, const wgpu::RenderPassEncoder& pass);

namespace detail {

void encode_op(wgpu::CommandEncoder& encoder, FramePacket& packet, const FrameOp& op);

// The layout of a pass as pipelines see it: depth only when the pass has depth or stencil operations.
RenderTargetLayout render_target_layout_of(const RenderPass& pass);

// The bytes one staging copy takes of an arena: from what was copied, rounded down to 4, to the mark, rounded up.
struct StagingSpan {
    uint32_t offset = 0;
    uint32_t size = 0;
};
StagingSpan staging_span(uint32_t copied, uint32_t mark);

// A scissor within a W x H pass, as unsigned values.
struct ScissorRect {
    uint32_t x, y, width, height;
    bool operator==(const ScissorRect&) const = default;
};
ScissorRect clamp_scissor(const ClipRect& rect, uint32_t width, uint32_t height);

std::string pass_label(const RenderPass& pass, uint32_t index);
bool is_depth_copy_format(GXTexFmt format);

}  // namespace detail

}  // namespace kiln::gfx
