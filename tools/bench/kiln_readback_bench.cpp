// Readback on the first Vulkan adapter (lavapipe here): the latency of EFB peeks, from the capture request until the
// result can be read, per peek for a single peek and for a batch of 4,096; and readback throughput in MB/s for packed
// copies of a 1024 x 1024 RGBA8 copy texture and for colour captures of the EFB. Frames are run back to back until
// the result arrives. For developers; run by hand (build/tools/bench/kiln_readback_bench; CVN_BENCH_QUICK=1 for its
// smallest run).
#include "kiln/core/vi.h"
#include "kiln/gfx/frame.h"
#include "kiln/gfx/readback.h"
#include "kiln/gfx/recorder.h"
#include "kiln/gx/fifo.h"
#include "kiln/gx/gx.h"
#include "kiln/gx/readback.h"
#include "kiln/texture/texture.h"
#include "kiln/webgpu/gpu.h"
#include "tools/bench/bench_size.h"
#include "tools/bench/kiln_bench_layer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

namespace gfx = kiln::gfx;
namespace rb = kiln::gfx::readback;
namespace gx = kiln::gx;
namespace webgpu = kiln::webgpu;
using Clock = std::chrono::steady_clock;

const int s_rounds = bench::sized(20, 1);

void submit(wgpu::CommandEncoder& encoder, gfx::AfterSubmitCallbacks callbacks) {
    const wgpu::CommandBuffer commands = encoder.Finish();
    webgpu::g_queue.Submit(1, &commands);
    for (const auto& callback : callbacks) {
        if (callback) callback();
    }
}

// The GX commands still in the FIFO are drained first, while the frame is open to take them;
// finish then closes the recording.
void end_frame() {
    gx::fifo::drain();
    gfx::finish();
    gfx::end_frame(submit);
}

// Seconds from the capture (recorded by `capture` inside a frame) until the stream holds its result.
template <typename Capture>
double timed_capture(uint64_t stream, Capture capture) {
    // The stream may still hold an earlier round's result, so the wait is for a higher sequence
    // number than the one seen here, or than 0 when the stream is empty.
    const uint64_t before = rb::latest(stream) ? rb::latest(stream)->sequence : 0;
    if (!gfx::begin_frame()) return -1;
    // Started once the frame is open, so waiting for a frame slot is left out and recording the
    // capture is counted.
    const Clock::time_point start = Clock::now();
    if (!capture()) return -1;
    end_frame();
    // Empty frames keep the worker moving until the result lands. The check comes once per frame,
    // so the latency is measured in steps of about one frame; after 1,000 frames without a result
    // the capture counts as failed.
    for (int frames = 0; frames < 1000; ++frames) {
        const auto packet = rb::latest(stream);
        if (packet && packet->sequence > before) return std::chrono::duration<double>(Clock::now() - start).count();
        if (!gfx::begin_frame()) return -1;
        end_frame();
    }
    return -1;
}

// Sorts its own copy. An even count gives the upper of the two middle values, so 20 rounds give
// the eleventh smallest; no values give -1, the failure value used throughout.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

double peek_latency_us(uint32_t count) {
    const uint64_t stream = rb::create_stream();
    const kiln::vi::FbSize efb = kiln::vi::configured_fb_size();
    std::vector<KilnReadbackPeekRequest> peeks(count);
    for (uint32_t i = 0; i < count; ++i) {
        // The remainders scatter the peeks and keep them inside the EFB. With a 640 x 480 EFB,
        // peek 100 reads x = 700 % 640 = 60 and y = 1300 % 480 = 340.
        peeks[i] = {i, i % 2, uint16_t(i * 7 % efb.width), uint16_t(i * 13 % efb.height)};
    }
    std::vector<uint32_t> words(count);
    std::vector<KilnReadbackDest> dests(count);
    std::vector<double> times;
    for (int r = 0; r < s_rounds; ++r) {
        const double t = timed_capture(stream, [&] {
            return gx::readback::capture_peeks(stream, peeks.data(), count, 1);
        });
        if (t < 0) return -1;
        // The first field repeats the request's own number, so the result of peek i goes to
        // words[i], 4 bytes each. Fetching happens after the clock has stopped.
        for (uint32_t i = 0; i < count; ++i) dests[i] = {i, &words[i], 4, 0};
        if (!gx::readback::get(stream, dests.data(), count)) return -1;
        times.push_back(t);
    }
    rb::destroy_stream(stream);
    // The whole batch shares one latency: 4,096 peeks that arrive after 8.192 ms come to 2 us
    // each.
    return median(times) * 1e6 / count;
}

double copy_readback_mbps() {
    constexpr uint32_t kSize = 1024;
    wgpu::TextureDescriptor desc{};
    desc.size = {kSize, kSize, 1};
    desc.format = wgpu::TextureFormat::RGBA8Unorm;
    desc.usage = wgpu::TextureUsage::TextureBinding | wgpu::TextureUsage::CopyDst;
    auto ref = std::make_shared<gfx::TextureRef>();
    ref->texture = webgpu::g_device.CreateTexture(&desc);
    ref->view = ref->texture.CreateView();
    ref->size = desc.size;
    ref->format = desc.format;
    // Only the address matters here: it is the key under which the copy texture is entered and
    // later captured. Being static, it can't coincide with another live object's address.
    static uint8_t dest[4];
    // Commands still queued could change the GX state, so they are processed before the table is
    // edited directly.
    gx::fifo::drain();
    auto& copy = gx::g_gxState.copyTextures[reinterpret_cast<uintptr_t>(dest)];
    copy.texture = ref;
    copy.key = {dest, kSize, kSize, 6};
    copy.copyWidth = kSize;
    copy.copyHeight = kSize;
    copy.pixelFormat = 1;

    const uint64_t stream = rb::create_stream();
    // The 1 is this copy's number, which the destination below must repeat to receive its pixels.
    const KilnReadbackCopySrc source{1, dest};
    std::vector<uint8_t> out(size_t(kSize) * kSize * 4);
    std::vector<double> times;
    for (int r = 0; r < s_rounds; ++r) {
        const double t = timed_capture(stream, [&] { return gx::readback::capture_copies(stream, &source, 1); });
        KilnReadbackDest d{1, out.data(), uint32_t(out.size()), 0};
        if (t < 0 || !gx::readback::get(stream, &d, 1)) return -1;
        times.push_back(t);
    }
    rb::destroy_stream(stream);
    // The table shares ownership of the texture, so without this it would stay alive after the
    // function returns.
    gx::g_gxState.copyTextures.erase(reinterpret_cast<uintptr_t>(dest));
    // MB means 10^6 bytes: 4,194,304 bytes in 10 ms give 419.4 MB/s.
    return double(out.size()) / median(times) / 1e6;
}

// The size comes from capture_color through the two references and is valid once a round has
// succeeded. Only the arrival is timed; the pixels are never fetched.
double colour_capture_mbps(uint32_t& width, uint32_t& height) {
    const uint64_t stream = rb::create_stream();
    std::vector<double> times;
    for (int r = 0; r < s_rounds; ++r) {
        const double t = timed_capture(stream, [&] { return rb::capture_color(stream, 1, &width, &height); });
        if (t < 0) return -1;
        times.push_back(t);
    }
    rb::destroy_stream(stream);
    return double(width) * height * 4 / median(times) / 1e6;
}

}  // namespace

int main() {
    kiln_bench::Layer layer("kiln_readback_bench");
    if (!layer.up()) return 1;
    if (!rb::supported()) {
        std::fprintf(stderr, "kiln_readback_bench: readback is not supported on this device\n");
        return 1;
    }
    gx::g_gxState.drawsBlocking = 1;
    const double single = peek_latency_us(1);
    const double batched = peek_latency_us(4096);
    const double copy = copy_readback_mbps();
    uint32_t w = 0, h = 0;
    const double colour = colour_capture_mbps(w, h);
    std::printf("peek latency, single:        %10.2f us per peek\n", single);
    std::printf("peek latency, batch of 4096: %10.3f us per peek\n", batched);
    std::printf("copy readback (RGBA8 1024x1024, 4 MiB): %8.1f MB/s\n", copy);
    std::printf("colour capture (%ux%u):                 %8.1f MB/s\n", w, h, colour);
    // A failed measurement is negative and is still printed, so the exit status is what tells a
    // script that one went wrong.
    return single < 0 || batched < 0 || copy < 0 || colour < 0 ? 1 : 0;
}
