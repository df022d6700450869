// The GX texture caches and in-frame uploads on the first Vulkan adapter (lavapipe here): per-draw binding
// lookups per second when every binding is still valid and when each one is found again in the texture-object
// cache, and a frame's worth of texture uploads (32 MiB: 24 staged, the rest in overflow buffers) in ms until the
// GPU has them, beside a plain queue buffer write of the same bytes. For developers; run by hand
// (build/tools/bench/texture_cache_bench; CVN_BENCH_QUICK=1 for its smallest run).
#include "kiln/core/kiln.h"
#include "kiln/gfx/frame.h"
#include "kiln/gfx/texture_upload.h"
#include "kiln/gx/gx.h"
#include "kiln/gx/shader_info.h"
#include "kiln/gx/texture.h"
#include "kiln/texture/gx_formats.h"
#include "kiln/webgpu/gpu.h"
#include "tools/bench/bench_size.h"
#include "tools/bench/kiln_bench_layer.h"

#include <chrono>
#include <cstdio>
#include <vector>

namespace {

namespace gfx = kiln::gfx;
namespace gx = kiln::gx;
namespace webgpu = kiln::webgpu;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void submit(wgpu::CommandEncoder& encoder, gfx::AfterSubmitCallbacks callbacks) {
    const wgpu::CommandBuffer commands = encoder.Finish();
    webgpu::g_queue.Submit(1, &commands);
    for (const auto& callback : callbacks) {
        if (callback) callback();
    }
}

void wait_for_queue() {
    webgpu::g_instance.WaitAny(
        webgpu::g_queue.OnSubmittedWorkDone(wgpu::CallbackMode::WaitAnyOnly, [](wgpu::QueueWorkDoneStatus, wgpu::StringView) {}),
        UINT64_MAX);
}

void bench_lookups(std::vector<uint8_t>& guest) {
    gx::ShaderInfo info;
    for (uint32_t m = 0; m < 8; ++m) {
        GXTexObj_& map = gx::g_gxState.texMaps[m];
        map = {};
        map.image0 = 0xFFFFFFFF;
        map.data = guest.data() + 0x10000 + m * 0x800;
        map.width = 32;
        map.height = 32;
        map.format = GX_TF_RGB565;
        map.id = m + 1;
        map.generation = 1;
        info.sampledTextures.set(m);
    }
    gx::resolve_sampled_textures(info);
    const uint32_t rounds = bench::sized(200000u, 100u);
    auto start = Clock::now();
    for (uint32_t i = 0; i < rounds; ++i) gx::resolve_sampled_textures(info);
    const double valid = rounds * 8.0 / seconds_since(start);
    start = Clock::now();
    for (uint32_t i = 0; i < rounds; ++i) {
        gx::texture::invalidate_bindings();
        gx::resolve_sampled_textures(info);
    }
    const double objectHits = rounds * 8.0 / seconds_since(start);
    std::printf("binding still valid:      %8.1f M lookups/s\n", valid / 1e6);
    std::printf("texture-object cache hit: %8.1f M lookups/s\n", objectHits / 1e6);
}

void bench_uploads() {
    constexpr uint32_t kSide = 512;                  // 1 MiB of RGBA8 each
    constexpr uint32_t kTextures = 32;
    const std::vector<uint8_t> bytes(size_t(kSide) * kSide * 4, 0x5A);
    std::vector<std::shared_ptr<gfx::TextureRef>> textures;
    for (uint32_t i = 0; i < kTextures; ++i) {
        textures.push_back(gfx::new_dynamic_texture_2d(kSide, kSide, 1, gfx::kNoGxFormat, "bench upload"));
    }
    wgpu::BufferDescriptor bd{};
    bd.size = uint64_t(kTextures) * bytes.size();
    bd.usage = wgpu::BufferUsage::CopyDst | wgpu::BufferUsage::Storage;
    const wgpu::Buffer buffer = webgpu::g_device.CreateBuffer(&bd);

    double best = 1e9;
    double bestWrite = 1e9;
    const int runs = bench::sized(5, 1);
    for (int run = 0; run < runs; ++run) {
        auto start = Clock::now();
        if (!gfx::begin_frame()) return;
        for (const auto& texture : textures) {
            wgpu::TexelCopyTextureInfo dst{};
            dst.texture = texture->texture;
            gfx::queue_texture_upload_data(bytes.data(), kSide * 4, kSide, dst, {kSide, kSide, 1});
        }
        // The frame's render pass is finalised before it ends, as every frame of the program's is.
        gfx::finish();
        gfx::end_frame(submit);
        gfx::synchronize();
        wait_for_queue();
        best = std::min(best, seconds_since(start));

        start = Clock::now();
        for (uint32_t i = 0; i < kTextures; ++i) {
            webgpu::g_queue.WriteBuffer(buffer, uint64_t(i) * bytes.size(), bytes.data(), bytes.size());
        }
        wait_for_queue();
        bestWrite = std::min(bestWrite, seconds_since(start));
    }
    std::printf("32 MiB of texture uploads in a frame: %7.2f ms\n", best * 1e3);
    std::printf("32 MiB plain queue buffer write:      %7.2f ms\n", bestWrite * 1e3);
}

}  // namespace

int main() {
    const kiln_bench::Layer layer("texture_cache_bench");
    if (!layer.up()) return 1;
    std::vector<uint8_t> guest(0x20000, 0x33);
    bench_lookups(guest);
    bench_uploads();
    gx::texture::shutdown();
    return 0;
}
