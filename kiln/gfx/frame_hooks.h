// What the frame renderer asks of the GX side, which sits above it and so cannot be called by name: the GX side
// installs these once, as the program starts (gx::install_frame_hooks). With none installed the renderer runs
// alone: nothing is drained, frames open on their own defaults and only GX-free work draws.
#pragma once

#include "kiln/gfx/clear.h"
#include "kiln/gfx/encode.h"
#include "kiln/gfx/recorder_types.h"
#include "kiln/gfx/target_layout.h"
#include "kiln/webgpu/viewport.h"

#include <webgpu/webgpu_cpp.h>

#include <array>
#include <cstdint>

namespace kiln::gfx {

// The clear values, viewport and scissor a frame's first pass opens with.
struct FrameStart {
    std::array<float, 4> clearColor{0.0f, 0.0f, 0.0f, 1.0f};
    float depthClearValue = 0.0f;  // reversed depth: the far plane
    webgpu::Viewport viewport;
    ClipRect scissor;
};

struct FrameHooks {
    // Decodes the GX commands still queued, so that what the recorder is asked next comes after them.
    void (*drain)() = nullptr;
    // The end of gfx::initialize, once the shared resources exist.
    void (*initialize)() = nullptr;
    // Early in gfx::shutdown: the pipeline builders stop before the resources they compile against go.
    void (*stop_pipelines)() = nullptr;
    // Late in gfx::shutdown, after the readback and texture conversions are shut down.
    void (*shutdown)() = nullptr;
    // Replaces the defaults `start` holds with the GX state's, as a frame's recording begins.
    void (*frame_start)(FrameStart& start) = nullptr;
    // As a frame's recording ends: nothing uploaded into its arenas may be reused by the next frame.
    void (*frame_recorded)() = nullptr;
    // The pipelines' per-frame bookkeeping, after a frame opens and after its recording ends.
    void (*begin_pipeline_frame)() = nullptr;
    void (*end_pipeline_frame)() = nullptr;
    // The scale the main present gives the display copy to fill the letterbox; 1 for none.
    float (*letterbox_scale)() = nullptr;
    // The compiled pipeline of an id; false while it is not ready.
    bool (*get_pipeline)(uint64_t id, CompiledPipeline& out) = nullptr;
    // The pipeline id of a clear configuration for a layout.
    uint64_t (*clear_pipeline)(const clear::PipelineConfig& config, const RenderTargetLayout& layout) = nullptr;
    // The texture bind group every pass starts with at group 2; null when there is none.
    const wgpu::BindGroup* (*texture_bind_group)() = nullptr;
};

// Called before any frame: the render worker reads the hooks without a lock.
void install_frame_hooks(const FrameHooks& hooks);
const FrameHooks& frame_hooks();

// Before the recorder reads or ends a pass for a caller, so that the GX commands queued before the call come first.
inline void drain_pending_commands() {
    if (frame_hooks().drain != nullptr) frame_hooks().drain();
}

}  // namespace kiln::gfx
