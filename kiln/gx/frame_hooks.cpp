/*
 * Fills one gfx::FrameHooks table with GX functions and hands it to the frame renderer, which from
 * then on reaches GX by calling back through that table. The local functions are thin adapters.
 * Those that read g_gxState return values taken at the moment of the call, so what the FIFO has
 * decoded by then decides the answer.
 */
#include "kiln/gx/frame_hooks.h"

#include "kiln/gfx/frame_hooks.h"
#include "kiln/gx/fifo.h"
#include "kiln/gx/gx.h"
#include "kiln/gx/pipeline.h"
#include "kiln/gx/pipeline_cache.h"

namespace kiln::gx {
namespace {

void initialize_with_pipelines() {
    initialize();
    gfx::initialize_pipeline_cache();
}

void frame_start(gfx::FrameStart& start) {
    const GXState& gx = g_gxState;
    start.clearColor = {gx.clearColor[0], gx.clearColor[1], gx.clearColor[2], gx.clearColor[3]};
    // Reversed depth: the GX far value clears to 0.
    start.depthClearValue = 1.0f - static_cast<float>(gx.clearDepth) / 16777215.0f;
    start.viewport = map_logical_viewport(gx.logicalViewport);
    start.scissor = map_logical_scissor(gx.logicalScissor);
}

void frame_recorded() {
    // A cached range belongs to the frame just recorded; carried over, it would point a draw at
    // the wrong frame's data.
    for (VtxArray& array : g_gxState.arrays) array.cachedRange = {};
}

float letterbox_scale() {
    const GXState& gx = g_gxState;
    // The zero test also guards the division. With 480 logical lines and 448 copied the result is
    // about 1.07; a taller copy gives 1, never a shrink.
    if (gx.letterboxFill == 0 || gx.displayCopyLines == 0) return 1.0f;
    const float ratio = static_cast<float>(logical_fb_size().height) / static_cast<float>(gx.displayCopyLines);
    return ratio > 1.0f ? ratio : 1.0f;
}

uint64_t clear_pipeline(const gfx::clear::PipelineConfig& config, const gfx::RenderTargetLayout& layout) {
    return gfx::find_pipeline(config, layout, g_gxState.drawsBlocking != 0);
}

const wgpu::BindGroup* texture_bind_group() { return &g_emptyTextureBindGroup; }

}  // namespace

void install_frame_hooks() {
    gfx::FrameHooks hooks;
    hooks.drain = fifo::drain;
    hooks.initialize = initialize_with_pipelines;
    hooks.stop_pipelines = gfx::shutdown_pipeline_cache;
    hooks.shutdown = shutdown;
    hooks.frame_start = frame_start;
    hooks.frame_recorded = frame_recorded;
    hooks.begin_pipeline_frame = gfx::begin_pipeline_frame;
    hooks.end_pipeline_frame = gfx::end_pipeline_frame;
    hooks.letterbox_scale = letterbox_scale;
    hooks.get_pipeline = gfx::get_pipeline;
    hooks.clear_pipeline = clear_pipeline;
    hooks.texture_bind_group = texture_bind_group;
    gfx::install_frame_hooks(hooks);
}

}  // namespace kiln::gx
