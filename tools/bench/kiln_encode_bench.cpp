// Frame operations recorded on the game thread and encoded on the render worker on the first Vulkan adapter
// (lavapipe here), in operations per second, and the bind-group cache's hit rate over a synthetic mix of frames
// whose draws mostly reuse a few texture combinations and now and then bring new ones. For developers; run by
// hand (build/tools/bench/kiln_encode_bench; CVN_BENCH_QUICK=1 for its smallest run).
#include "kiln/core/kiln.h"
#include "kiln/gfx/frame.h"
#include "kiln/gfx/gpu.h"
#include "kiln/gfx/recorder.h"
#include "kiln/gfx/resource_cache.h"
#include "kiln/webgpu/gpu.h"
#include "tools/bench/bench_size.h"
#include "tools/bench/kiln_bench_layer.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

namespace gfx = kiln::gfx;
namespace detail = kiln::gfx::detail;
namespace webgpu = kiln::webgpu;
using Clock = std::chrono::steady_clock;

const uint32_t s_frames = bench::sized(200u, 4u);
constexpr uint32_t kTasksPerFrame = 60;   // each splits the pass: a pass and a task operation
constexpr uint32_t kClearsPerPass = 4;
constexpr uint32_t kTextures = 48;
constexpr uint32_t kDrawsPerFrame = 400;

void submit(wgpu::CommandEncoder& encoder, gfx::AfterSubmitCallbacks callbacks) {
    const wgpu::CommandBuffer commands = encoder.Finish();
    webgpu::g_queue.Submit(1, &commands);
    for (const auto& callback : callbacks) {
        if (callback) callback();
    }
}

void no_task(const gfx::EncoderTaskContext&, const wgpu::CommandEncoder&, const void*, uint32_t, void*) {}

// Operations per second, counting every frame operation the recorder handed to the worker.
double operations_per_second(uint64_t& operations) {
    const uint64_t task = gfx::register_encoder_task_type({"bench", no_task, nullptr, nullptr});
    const uint8_t bytes[256]{};
    operations = 0;
    const Clock::time_point start = Clock::now();
    for (uint32_t f = 0; f < s_frames; ++f) {
        if (!gfx::begin_frame()) continue;
        for (uint32_t t = 0; t < kTasksPerFrame; ++t) {
            for (uint32_t c = 0; c < kClearsPerPass; ++c) {
                gfx::push_uniform(bytes, sizeof(bytes));
                gfx::clear_rect({int32_t(c * 8), int32_t(t % 16) * 8, 8, 8}, true, true, false,
                                {0.1f * float(c), 0.5f, 0.25f, 1.0f}, 0.0f);
            }
            gfx::push_encoder_task(task, &t, sizeof(t));
        }
        gfx::finish();
        operations += detail::open_packet()->ops.size();
        gfx::end_frame(submit);
    }
    gfx::synchronize();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    gfx::unregister_encoder_task_type(task);
    return double(operations) / seconds;
}

struct Textures {
    wgpu::BindGroupLayout layout;
    std::vector<wgpu::TextureView> views;
    wgpu::Sampler sampler;
};

Textures make_textures() {
    Textures t;
    wgpu::BindGroupLayoutEntry entries[2]{};
    entries[0].binding = 0;
    entries[0].visibility = wgpu::ShaderStage::Fragment;
    entries[0].texture.sampleType = wgpu::TextureSampleType::Float;
    entries[0].texture.viewDimension = wgpu::TextureViewDimension::e2D;
    entries[1].binding = 1;
    entries[1].visibility = wgpu::ShaderStage::Fragment;
    entries[1].sampler.type = wgpu::SamplerBindingType::Filtering;
    wgpu::BindGroupLayoutDescriptor ld{};
    ld.entryCount = 2;
    ld.entries = entries;
    t.layout = webgpu::g_device.CreateBindGroupLayout(&ld);
    for (uint32_t i = 0; i < kTextures; ++i) {
        wgpu::TextureDescriptor td{};
        td.size = {4, 4, 1};
        td.format = wgpu::TextureFormat::RGBA8Unorm;
        td.usage = wgpu::TextureUsage::TextureBinding;
        t.views.push_back(webgpu::g_device.CreateTexture(&td).CreateView());
    }
    wgpu::SamplerDescriptor sd{};
    sd.maxAnisotropy = 1;
    t.sampler = gfx::sampler_ref(sd);
    return t;
}

// Draws pick a texture with a skewed choice (most from the first few), and every 50th frame a scene change
// shifts which textures are common; a bind group is looked up per draw.
double bind_group_hit_rate(const Textures& textures) {
    const detail::ResourceCacheStats before = detail::resource_cache_stats();
    uint32_t random = 12345;
    for (uint32_t f = 0; f < 4 * s_frames; ++f) {
        if (!gfx::begin_frame()) continue;
        const uint32_t scene = f / 50;
        for (uint32_t d = 0; d < kDrawsPerFrame; ++d) {
            random = random * 1103515245 + 12345;
            const uint32_t r = (random >> 8) % 1000;
            const uint32_t pick = r < 700 ? r % 6 : r < 950 ? 6 + r % 12 : 18 + r % 30;
            WGPUBindGroupEntry entries[2];
            std::memset(entries, 0, sizeof(entries));
            entries[0].binding = 0;
            entries[0].textureView = textures.views[(pick + scene * 5) % kTextures].Get();
            entries[1].binding = 1;
            entries[1].sampler = textures.sampler.Get();
            WGPUBindGroupDescriptor desc;
            std::memset(&desc, 0, sizeof(desc));
            desc.layout = textures.layout.Get();
            desc.entryCount = 2;
            desc.entries = entries;
            gfx::bind_group_ref(desc);
        }
        gfx::finish();
        gfx::end_frame(submit);
    }
    gfx::synchronize();
    const detail::ResourceCacheStats after = detail::resource_cache_stats();
    const double hits = double(after.bindGroupHits - before.bindGroupHits);
    const double misses = double(after.bindGroupMisses - before.bindGroupMisses);
    return hits / (hits + misses);
}

}  // namespace

int main() {
    const kiln_bench::Layer layer("kiln_encode_bench");
    if (!layer.up()) return 1;
    uint64_t operations = 0;
    const double rate = operations_per_second(operations);
    const Textures textures = make_textures();
    const double hitRate = bind_group_hit_rate(textures);
    const std::string device(std::string_view(webgpu::g_adapterInfo.device));
    std::printf("kiln encoding on %s: %.0f frame operations/s (%llu operations, %u clear draws a pass); bind-group "
                "cache hit rate %.2f%% over %u frames of %u draws\n",
                device.c_str(), rate, static_cast<unsigned long long>(operations), kClearsPerPass, 100.0 * hitRate,
                4 * s_frames, kDrawsPerFrame);
    return 0;
}
