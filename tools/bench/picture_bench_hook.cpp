// The bench's side inside the program (linked into corvane_picture_bench, the interpreted test release): with
// CVN_PICTURE_BENCH set to "latency" it times each frame from the display copy's store in the gather pipe to the
// end of its present, with "fps" it counts frames handed to the render worker per second, untouched by waiting.
// After the warm-up frames it measures 400 frames (5 with CVN_BENCH_QUICK=1), prints one line on standard output and
// ends the process.
#include "kiln/gfx/render_worker.h"
#include "rt/events.h"
#include "rt/gfx/gx_bridge.h"
#include "rt/process.h"
#include "tools/bench/bench_size.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The first frames build pipelines and upload the texture.
const size_t s_warmUp = bench::sized<size_t>(60, 3);
const size_t s_frames = bench::sized<size_t>(400, 5);

bool s_latency = false;
size_t s_seen = 0;
std::vector<double> s_samples;  // ms per frame, or the tick of each frame's end
uint64_t s_firstEnd = 0;

double ms(uint64_t ticks) { return double(ticks) * 1000.0 / double(rt::kTbPerSecond); }

void report() {
    if (s_latency) {
        std::sort(s_samples.begin(), s_samples.end());
        std::printf("picture bench: guest-to-screen latency %.2f ms median, %.2f ms 95th percentile, %.2f ms worst "
                    "over %zu frames (display copy store to present, V-Sync off, lavapipe)\n",
                    s_samples[s_samples.size() / 2], s_samples[s_samples.size() * 95 / 100], s_samples.back(),
                    s_samples.size());
    }
    std::fflush(stdout);
    rt::quit(0);
}

void onFrame(uint64_t copyTb, uint64_t endedTb) {
    if (++s_seen <= s_warmUp) {
        s_firstEnd = endedTb;
        return;
    }
    if (s_latency) {
        kiln::gfx::render_worker::synchronize();
        s_samples.push_back(ms(rt::tbNow() - copyTb));
        if (s_samples.size() == s_frames) report();
        return;
    }
    if (s_seen == s_warmUp + s_frames) {
        std::printf("picture bench: %.1f frames per second of the picture scene over %zu frames (V-Sync off, "
                    "lavapipe)\n",
                    double(s_frames) * 1000.0 / ms(endedTb - s_firstEnd), s_frames);
        report();
    }
}

const bool s_installed = [] {
    const char* mode = std::getenv("CVN_PICTURE_BENCH");
    if (mode == nullptr) return false;
    s_latency = std::strcmp(mode, "latency") == 0;
    s_samples.reserve(s_frames);
    rt::gfx::setPresentTimingHookForTests(onFrame);
    return true;
}();

}  // namespace
