/*
 * Runs the recorder on a single packet kept alive here between calls: open first, then optionally
 * allow offscreen targets, and close last.
 */
#include "test_frame.h"

#include "kiln/gfx/frame.h"
#include "kiln/gfx/recorder.h"
#include "kiln/webgpu/gpu.h"

#include <memory>

namespace kiln::gx::test {
namespace {

std::unique_ptr<gfx::detail::FramePacket> s_packet;

}  // namespace

void open_test_frame(uint32_t width, uint32_t height) {
    s_packet = std::make_unique<gfx::detail::FramePacket>();
    gfx::detail::testing::open_frame(*s_packet, width, height);
}

void allow_test_offscreen(uint32_t width, uint32_t height) {
    gfx::detail::testing::seed_offscreen_cache(width, height, webgpu::g_efbFormat,
                                               webgpu::g_graphicsConfig.depthFormat);
    gfx::detail::testing::suppress_render_worker(true);
}

void close_test_frame() {
    gfx::detail::testing::close_frame();
    // Lifted after close_frame, so passes that end with the frame still stay off the worker;
    // harmlessly repeats the default if offscreen was not allowed.
    gfx::detail::testing::suppress_render_worker(false);
    // Freed last, because open_frame was handed this packet and the frame has to end before it
    // goes.
    s_packet.reset();
}

}  // namespace kiln::gx::test
