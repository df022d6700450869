// Stand-ins for the neighbours of the frame driver and the graphics resources until their owners land: the
// elements a frame packet carries (passes, copies, tasks, operations), the frame recorder's opening and
// closing of a frame, the bind-group cache's expiry and shutdown, and the GPU conversion and readback set-up. Each
// goes with its owner. The element records are empty: nothing records into them yet.
#pragma once

#include <cstdint>

namespace kiln::gfx {

namespace detail {

struct RenderPass {};
struct EncoderTask {};
struct ReadbackTask {};
struct ResampleTask {};
struct FrameOp {};

struct FramePacket;

void prepare_recording();
void begin_recording(FramePacket& packet, uint64_t slot);
struct RecordedFrame {
    FramePacket* packet = nullptr;
    uint64_t slot = 0;
};
RecordedFrame end_recording();
void shutdown_recording();

// Defined beside the stand-in bind-group and sampler caches (kiln/gx/pipeline_pending.cpp).
void expire_cached_bind_groups();
void shutdown_resource_cache();

}  // namespace detail

namespace readback {
void initialize();
void shutdown();
}  // namespace readback

namespace tex_copy_conv {
void initialize();
void shutdown();
}  // namespace tex_copy_conv

namespace tex_palette_conv {
void initialize();
void shutdown();
}  // namespace tex_palette_conv

}  // namespace kiln::gfx
