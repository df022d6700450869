// EFB copy conversions per second on the first Vulkan adapter (lavapipe here): whole-EFB copies converted into GX
// copy formats (colour and depth), at 640 x 528 and at four times that size, counted until the GPU has done them.
// For developers; run by hand (build/tools/bench/efb_copy_bench; CVN_BENCH_QUICK=1 for its smallest run).
#include "kiln/gfx/frame.h"
#include "kiln/gfx/gpu.h"
#include "kiln/gfx/recorder.h"
#include "kiln/texture/tex_copy_conv.h"
#include "kiln/texture/texture.h"
#include "kiln/webgpu/gpu.h"
#include "tools/bench/bench_size.h"
#include "tools/bench/kiln_bench_layer.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

namespace gfx = kiln::gfx;
namespace webgpu = kiln::webgpu;
using Clock = std::chrono::steady_clock;

// A full run times 20 × 16 = 320 copies at each size, the smallest run 1 × 16 = 16.
const uint32_t s_frames = bench::sized(20u, 1u);
// Twice the number of formats, so each format is converted exactly twice a frame; another multiple
// of eight keeps the mix even.
constexpr uint32_t kCopiesPerFrame = 16;
constexpr std::array<GXTexFmt, 8> kFormats{GX_TF_I8,  GX_TF_IA8, GX_TF_RGB565, GX_CTF_R4,
                                           GX_CTF_RG8, GX_TF_Z8, GX_TF_Z16,    GX_TF_Z24X8};

// The callbacks run after Submit has queued the commands, on the calling thread, and empty ones
// are skipped.
void submit(wgpu::CommandEncoder& encoder, gfx::AfterSubmitCallbacks callbacks) {
    const wgpu::CommandBuffer commands = encoder.Finish();
    webgpu::g_queue.Submit(1, &commands);
    for (const auto& callback : callbacks) {
        if (callback) callback();
    }
}

// Blocks without a time limit. It covers only work already submitted to the queue, so callers run
// gfx::synchronize() first. In WaitAnyOnly mode the callback can fire only inside WaitAny.
void wait_for_gpu() {
    webgpu::g_instance.WaitAny(webgpu::g_queue.OnSubmittedWorkDone(wgpu::CallbackMode::WaitAnyOnly,
                                                                   [](wgpu::QueueWorkDoneStatus, wgpu::StringView) {}),
                               UINT64_MAX);
}

double copies_per_second(uint32_t width, uint32_t height) {
    std::vector<std::shared_ptr<gfx::TextureRef>> targets;
    // Targets are made in kFormats order, because the copy loop uses one index for both the
    // texture and its format.
    for (const GXTexFmt format : kFormats) targets.push_back(gfx::new_conv_texture(width, height, format, "bench"));
    const auto frame = [&] {
        if (!gfx::begin_frame()) return;
        gfx::begin_offscreen(width, height);
        gfx::clear_rect({0, 0, int32_t(width), int32_t(height)}, true, true, true, {0.2f, 0.4f, 0.6f, 0.8f}, 0.3f);
        for (uint32_t c = 0; c < kCopiesPerFrame; ++c) {
            // Copies 0 to 7 take each format once and 8 to 15 repeat them, so copy 11 writes
            // targets[3] again, as GX_CTF_R4.
            const uint32_t i = c % kFormats.size();
            gfx::resolve_pass_into(targets[i], {0, 0, int32_t(width), int32_t(height)}, false, false, false, {}, 0.0f,
                                   kFormats[i], 1, {});
        }
        gfx::end_offscreen();
        gfx::finish();
        gfx::end_frame(submit);
    };
    frame();  // warm-up: first use of each pipeline
    // Drains the warm-up frame before the clock starts, so its GPU work is not timed.
    gfx::synchronize();
    wait_for_gpu();
    const Clock::time_point start = Clock::now();
    for (uint32_t f = 0; f < s_frames; ++f) frame();
    // The clock is read only after this second drain, so the rate counts finished conversions, not
    // just recorded ones.
    gfx::synchronize();
    wait_for_gpu();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return double(s_frames * kCopiesPerFrame) / seconds;
}

}  // namespace

int main() {
    kiln_bench::Layer layer("efb_copy_bench");
    if (!layer.up()) return 1;
    std::printf("EFB copy conversions per second, 640 x 528: %.0f\n", copies_per_second(640, 528));
    // Four times each side is sixteen times the pixels (5,406,720 against 337,920).
    std::printf("EFB copy conversions per second, 2560 x 2112 (4x): %.1f\n", copies_per_second(2560, 2112));
    return 0;
}
