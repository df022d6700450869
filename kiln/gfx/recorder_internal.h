// What the recorder's two files share: the one recorder, the operations that seal, capture and hand over, and the
// per-slot pools of the pass-ending operations that a frame's opening resets.
#pragma once

#include "kiln/gfx/frame.h"
#include "kiln/gfx/recorder.h"

#include <optional>

namespace kiln::gfx::detail {

struct FrameRecorder {
    FramePacket* packet = nullptr;
    uint64_t slot = 0;
    uint32_t currentPass = kNoPass;
    uint32_t drawCount = 0;
    uint32_t mergedDrawCount = 0;
    bool offscreen = false;
    std::optional<RenderPass> suspendedPass;
    webgpu::Viewport savedViewport;
    ClipRect savedScissor;
    webgpu::TextureWithSampler offscreenColor;
    webgpu::TextureWithSampler offscreenDepth;
    webgpu::Viewport viewport;
    ClipRect scissor;
    bool suppressWorker = false;
    bool normalBufferRequested = false;
};

FrameRecorder& recorder_state();
// The packet's pass at the current index, or null.
RenderPass* current_pass();

void push_command(CommandType type, const Command::Data& data);
void record_viewport_and_scissor();
void enqueue_pass(FramePacket& packet, uint32_t index);
uint32_t capture_frame_op(FramePacket& packet, FrameOpType type, uint32_t index);
void enqueue_op(FramePacket& packet, uint32_t op);
void seal_current_pass();
void set_efb_targets(RenderPass& pass);
// The targets, textures, sample count and depth and stencil presence of a pass, for the pass that continues it.
void copy_attachments(const RenderPass& from, RenderPass& to);
// Appends the pass to the packet and makes it current.
void append_current(RenderPass pass);
void resume_pass_loading(const RenderPass& pass);

// Of the pass-ending operations: a frame's opening resets its slot's pools, its end ticks the offscreen cache.
void begin_slot_pools(uint64_t slot);
void offscreen_cache_tick();
void shutdown_pass_resources();

}  // namespace kiln::gfx::detail
