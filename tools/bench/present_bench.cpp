// Presents per second into an SDL window with V-Sync off, on the first Vulkan adapter (lavapipe here) under an
// Xvfb server of its own: each present copies the EFB into the surface and presents it on the render worker. For
// developers; run by hand (build/tools/bench/present_bench; CVN_BENCH_QUICK=1 for its smallest run).
#include "kiln/core/kiln.h"
#include "kiln/gfx/efb.h"
#include "kiln/gfx/present_target.h"
#include "kiln/gfx/render_worker.h"
#include "kiln/webgpu/efb_targets.h"
#include "kiln/webgpu/gpu.h"
#include "tests/support/x_server.h"
#include "tools/bench/bench_size.h"

#include <SDL3/SDL.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

namespace gfx = kiln::gfx;
using Clock = std::chrono::steady_clock;


// Runs the untimed warm-up presents first, so one-off first-present costs stay out of the figure,
// then divides the timed count by the elapsed seconds: 500 presents in 0.25 s give 2000. Both
// loops send the same request, so its target, source and viewport must stay valid throughout.
double presents_per_second(const gfx::present::Request& request) {
    const int warmUp = bench::sized(20, 2);
    const int presents = bench::sized(500, 10);
    for (int i = 0; i < warmUp; ++i) gfx::render_worker::run([&] { gfx::present::submit(request); });
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < presents; ++i) gfx::render_worker::run([&] { gfx::present::submit(request); });
    // Still inside the timed span, since the clock is read on the next line.
    kiln::webgpu::g_instance.ProcessEvents();
    return presents / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
    if (!test_support::x_server().running()) {
        std::fprintf(stderr, "present_bench: Xvfb did not start\n");
        return 1;
    }
    // The process id keeps runs side by side out of each other's folder. The config below holds
    // bare pointers into this string, so it has to outlive them.
    const std::string folder = "/tmp/present_bench_" + std::to_string(getpid()) + "/";
    std::filesystem::create_directories(folder);
    // SDL reads this hint when its video part starts, so it must be set before kiln_initialize
    // opens the window.
    SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "x11");
    KilnStartupConfig config{};
    config.appName = "present_bench";
    config.configPath = folder.c_str();
    config.cachePath = folder.c_str();
    config.backend = KILN_BACKEND_VULKAN;
    config.allowSoftwareAdapter = true;
    config.logLevel = KILN_LOG_WARNING;
    config.surface.type = KILN_SURFACE_SDL_WINDOW;
    config.windowWidth = 640;
    config.windowHeight = 480;
    config.vsync = false;
    config.fifoProcessing = 2;
    // Another backend counts as failure too, so the printed rate is always Vulkan's.
    if (kiln_initialize(&config).backend != KILN_BACKEND_VULKAN) {
        std::fprintf(stderr, "present_bench: no Vulkan adapter\n");
        return 1;
    }
    kiln_update();

    gfx::present::Request request;
    request.target = gfx::present::snapshot(gfx::xfb_target(), true);
    request.source = kiln::webgpu::g_frameBuffer;
    // Needs both sizes, so target and source are filled in first.
    request.viewport = kiln::webgpu::calculate_present_viewport(
        request.target.size.surfaceWidth, request.target.size.surfaceHeight, request.source.size.width,
        request.source.size.height);
    std::printf("present_bench: %ux%u surface, present mode %s\n", request.target.size.surfaceWidth,
                request.target.size.surfaceHeight, gfx::present::present_mode_name(request.target.presentMode));
    const double rate = presents_per_second(request);
    // The status is read after the loop, so it shows how the presents left the target.
    std::printf("present_bench: %.0f presents per second with V-Sync off (status %u)\n", rate,
                gfx::present_target_status(gfx::xfb_target()));
    // The window's user goes down before SDL does, and the folder goes last because the config and
    // cache paths point into it.
    kiln_shutdown();
    SDL_Quit();
    std::filesystem::remove_all(folder);
    return 0;
}
