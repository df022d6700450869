// Frames per second through the render worker on the first Vulkan adapter (lavapipe here): empty frames, and
// frames of 1,000 small draws whose vertices and uniforms are written into the frame's staging buffer on the game
// thread and copied, bound and drawn on the worker. For developers; run by hand
// (build/tools/bench/kiln_frame_bench; CVN_BENCH_QUICK=1 for its smallest run).
#include "kiln/core/kiln.h"
#include "kiln/gfx/frame.h"
#include "kiln/gfx/gpu.h"
#include "kiln/gfx/recorder.h"
#include "kiln/gfx/render_worker.h"
#include "kiln/webgpu/gpu.h"
#include "tools/bench/bench_size.h"
#include "tools/bench/kiln_bench_layer.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

namespace gfx = kiln::gfx;
namespace detail = kiln::gfx::detail;
namespace webgpu = kiln::webgpu;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kDraws = 1000;
// A dynamic offset must be a multiple of the device's alignment, so each draw gets 256 bytes for a
// 32-byte block. A frame fills 1,000 * 256 = 256,000 bytes of uniforms and 1,000 * 24 = 24,000 of
// vertices, and the packet's staging ranges must have room for both.
constexpr uint32_t kUniformStride = 256;  // at least the device's uniform offset alignment

// No vertex buffer is bound: the vertex stage indexes the storage array itself. In Draw the colour
// is at byte 0 and the offset at byte 16, and the block rounds up to 32 bytes, the float[8] that
// record_draws writes; change the two together.
constexpr const char* kShader = R"(
@group(0) @binding(0) var<storage, read> verts: array<vec2f>;
struct Draw { color: vec4f, offset: vec2f }
@group(1) @binding(0) var<uniform> draw: Draw;
@vertex fn vs(@builtin(vertex_index) i: u32) -> @builtin(position) vec4f {
    return vec4f(verts[i] + draw.offset, 0.0, 1.0);
}
@fragment fn fs() -> @location(0) vec4f { return draw.color; }
)";

// The worker's jobs use this by reference, so it has to outlive the last of them. main declares it
// after the layer, so its handles are released before the layer shuts down.
struct Scene {
    wgpu::Texture target;
    wgpu::TextureView view;
    wgpu::RenderPipeline pipeline;
};

Scene make_scene() {
    const detail::Resources& r = *detail::resources();
    Scene scene;
    wgpu::TextureDescriptor td{};
    td.size = {640, 480, 1};
    td.format = wgpu::TextureFormat::RGBA8Unorm;
    td.usage = wgpu::TextureUsage::RenderAttachment;
    scene.target = webgpu::g_device.CreateTexture(&td);
    scene.view = scene.target.CreateView();

    wgpu::ShaderSourceWGSL wgsl{};
    wgsl.code = kShader;
    wgpu::ShaderModuleDescriptor md{};
    md.nextInChain = &wgsl;
    const wgpu::ShaderModule module = webgpu::g_device.CreateShaderModule(&md);
    // A layout's place here is its @group number in the shader: 0 for the vertex storage, 1 for
    // the uniform block. Swapped, they would not match the shader and the pipeline would fail
    // validation.
    const wgpu::BindGroupLayout layouts[] = {r.staticBindGroupLayout, r.uniformBindGroupLayout};
    wgpu::PipelineLayoutDescriptor pl{};
    pl.bindGroupLayoutCount = 2;
    pl.bindGroupLayouts = layouts;
    wgpu::ColorTargetState colour{};
    colour.format = td.format;
    wgpu::FragmentState fs{};
    fs.module = module;
    fs.entryPoint = "fs";
    fs.targetCount = 1;
    fs.targets = &colour;
    wgpu::RenderPipelineDescriptor pd{};
    pd.layout = webgpu::g_device.CreatePipelineLayout(&pl);
    pd.vertex.module = module;
    pd.vertex.entryPoint = "vs";
    pd.fragment = &fs;
    scene.pipeline = webgpu::g_device.CreateRenderPipeline(&pd);
    return scene;
}

// The game thread's part of a frame of draws: a small triangle and one uniform block per draw.
void record_draws(detail::FramePacket& packet, uint32_t frame) {
    auto* verts = reinterpret_cast<float*>(packet.vertices.data());
    for (uint32_t d = 0; d < kDraws; ++d) {
        // The draws fill a grid of 40 columns and 25 rows. Draw 41 is column 1, row 1: x = -1 +
        // 2/40 = -0.95 and y = -1 + 2/25 = -0.92. A cell is 0.05 by 0.08 and a triangle 0.04 by
        // 0.06, so none overlap.
        const float x = -1.0f + 2.0f * float(d % 40) / 40.0f;
        const float y = -1.0f + 2.0f * float(d / 40) / 25.0f;
        const float tri[6] = {x, y, x + 0.04f, y, x, y + 0.06f};
        std::memcpy(verts + d * 6, tri, sizeof(tri));
        float uniform[8] = {float(d % 7) / 7.0f, float(frame % 5) / 5.0f, 0.5f, 1.0f, 0.001f * float(frame % 3), 0.0f};
        std::memcpy(packet.uniforms.data() + d * kUniformStride, uniform, sizeof(uniform));
    }
}

// The worker's part: copy the frame's data into the shared buffers, then one pass of all the draws.
void encode_draws(detail::FramePacket& packet, const Scene& scene) {
    const detail::Resources& r = *detail::resources();
    const wgpu::Buffer& staging = *detail::staging_buffer(packet.stagingIndex);
    // Copies can't be recorded while a render pass is open, so both come before it. They land at
    // the start of the shared buffers, which is why the draws count from 0.
    packet.encoder.CopyBufferToBuffer(staging, detail::kStagingVertices.offset, r.vertexBuffer, 0,
                                      kDraws * 6 * sizeof(float));
    packet.encoder.CopyBufferToBuffer(staging, detail::kStagingUniforms.offset, r.uniformBuffer, 0,
                                      uint64_t(kDraws) * kUniformStride);
    wgpu::RenderPassColorAttachment attachment{};
    attachment.view = scene.view;
    attachment.loadOp = wgpu::LoadOp::Clear;
    attachment.storeOp = wgpu::StoreOp::Store;
    wgpu::RenderPassDescriptor rp{};
    rp.colorAttachmentCount = 1;
    rp.colorAttachments = &attachment;
    const wgpu::RenderPassEncoder pass = packet.encoder.BeginRenderPass(&rp);
    pass.SetPipeline(scene.pipeline);
    pass.SetBindGroup(0, r.staticBindGroup);
    for (uint32_t d = 0; d < kDraws; ++d) {
        const uint32_t offset = d * kUniformStride;
        // One bind group serves all the draws and only its dynamic offset moves: draw 3 reads its
        // block at 3 * 256 = 768.
        pass.SetBindGroup(1, r.uniformBindGroup, 1, &offset);
        // The shader's vertex_index includes the first vertex, so draw 2 reads vertices 6, 7 and
        // 8.
        pass.Draw(3, 1, d * 3, 0);
    }
    pass.End();
}

void submit(wgpu::CommandEncoder& encoder, gfx::AfterSubmitCallbacks callbacks) {
    const wgpu::CommandBuffer commands = encoder.Finish();
    webgpu::g_queue.Submit(1, &commands);
    for (const auto& callback : callbacks) {
        if (callback) callback();
    }
}

// Best of three runs of `frames` frames (one run in the smallest), in frames per second.
template <typename Frame>
double frames_per_second(uint32_t frames, Frame frame) {
    double best = 0.0;
    for (int run = 0, runs = bench::sized(3, 1); run < runs; ++run) {
        const Clock::time_point start = Clock::now();
        for (uint32_t f = 0; f < frames; ++f) frame(f);
        // Inside the timed span, so that frames still queued on the worker when the loop ends
        // count in full.
        gfx::synchronize();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (frames / seconds > best) best = frames / seconds;
    }
    return best;
}

}  // namespace

int main() {
    const kiln_bench::Layer layer("kiln_frame_bench");
    if (!layer.up()) return 1;
    const Scene scene = make_scene();

    const double empty = frames_per_second(bench::sized(2000u, 10u), [](uint32_t) {
        if (!gfx::begin_frame()) return;
        gfx::finish();
        gfx::end_frame(submit);
    });
    const double drawn = frames_per_second(bench::sized(200u, 3u), [&scene](uint32_t f) {
        if (!gfx::begin_frame()) return;
        detail::FramePacket& packet = *detail::open_packet();
        record_draws(packet, f);
        // The data must be written before this point, as the worker can take the job from here on.
        // The job holds only references, so the packet and the scene must stay valid until it has
        // run.
        gfx::render_worker::enqueue_encode_pass(packet.frameId, 0, [&packet, &scene] { encode_draws(packet, scene); });
        gfx::finish();
        gfx::end_frame(submit);
    });
    // The adapter's name is a string view, which need not end in a null; the copy gives printf a
    // terminated string.
    const std::string device(std::string_view(webgpu::g_adapterInfo.device));
    std::printf("kiln frames through the render worker on %s: empty frames %.0f frames/s; frames of %u draws %.1f "
                "frames/s\n",
                device.c_str(), empty, kDraws, drawn);
    return 0;
}
