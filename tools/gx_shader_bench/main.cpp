// Speed of the GX shaders, for developers (run by hand): WGSL programs of the shader corpus written per second
// (text only) and shader modules created per second on lavapipe from that text; then the time of one full-screen
// draw at 640 x 480 for the costliest sixteen-stage configuration against the cheapest one-stage configuration,
// with their ratio; then the uber program's compile time and its draws of both configurations, each against the
// specialised program's.
#include "kiln/core/config.h"
#include "kiln/gx/gx.h"
#include "kiln/gx/pipeline.h"
#include "kiln/gx/shader.h"
#include "kiln/gx/shader_info.h"
#include "kiln/gx/uber_shader.h"
#include "kiln/gx/uniform.h"
#include "kiln/webgpu/gpu.h"
#include "tests/support/gx_shader_corpus.h"
#include "tests/support/uniform_bytes.h"

#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace kiln::gx;
namespace webgpu = kiln::webgpu;

// Log callback that main installs before the device comes up. Messages below error level are
// dropped, and the rest go to stderr so that the figures on stdout stay on their own. The message
// comes with its length, so it is printed with a precision instead of being taken as
// null-terminated.
void quiet(KilnLogLevel level, const char* module, const char* message, uint32_t length) {
    if (level >= KILN_LOG_ERROR) std::fprintf(stderr, "[%s] %.*s\n", module, int(length), message);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Blocks until the GPU has finished everything submitted so far. The callback has nothing to do:
// WaitAnyOnly means the future completes inside WaitAny, and UINT64_MAX lets the wait last as long
// as the work does.
void wait_for_queue() {
    webgpu::g_instance.WaitAny(webgpu::g_queue.OnSubmittedWorkDone(wgpu::CallbackMode::WaitAnyOnly,
                                                                   [](wgpu::QueueWorkDoneStatus, wgpu::StringView) {}),
                               UINT64_MAX);
}

// Uploads bytes into a new buffer whose size is rounded up to a multiple of 256, with 256 as the
// minimum: 36 bytes of vertices take 256, while 2560 bytes stay 2560. The zero padding keeps the
// write a multiple of four bytes, as WriteBuffer requires, and leaves room for the rounded uniform
// binding in draw_seconds.
wgpu::Buffer make_buffer(const std::vector<uint8_t>& bytes, wgpu::BufferUsage usage) {
    wgpu::BufferDescriptor d{};
    d.size = std::max<size_t>((bytes.size() + 255) / 256 * 256, 256);
    d.usage = usage | wgpu::BufferUsage::CopyDst;
    const wgpu::Buffer b = webgpu::g_device.CreateBuffer(&d);
    std::vector<uint8_t> padded(d.size, 0);
    std::memcpy(padded.data(), bytes.data(), bytes.size());
    webgpu::g_queue.WriteBuffer(b, 0, padded.data(), padded.size());
    return b;
}

// The GX binding layout: vertex bytes and arrays, the uniform block, eight texture maps; 64 bytes of immediates.
struct Layout {
    // The index is the bind group number: 0 holds the storage buffers, 1 the uniform block, 2 the
    // textures and samplers.
    std::vector<wgpu::BindGroupLayout> groups;
    wgpu::PipelineLayout pipeline;
};

// Builds the one layout that every pipeline and bind group here shares, so a binding number
// changed here must also change in draw_seconds and in main's texture list.
Layout make_layout() {
    std::vector<std::vector<wgpu::BindGroupLayoutEntry>> entries(3);
    for (uint32_t b = 0; b < 2; ++b) {
        wgpu::BindGroupLayoutEntry e{};
        e.binding = b;
        // Only the second storage buffer is visible to the fragment stage as well; the vertex
        // bytes are read by the vertex stage alone.
        e.visibility = wgpu::ShaderStage::Vertex | (b == 1 ? wgpu::ShaderStage::Fragment : wgpu::ShaderStage::None);
        e.buffer.type = wgpu::BufferBindingType::ReadOnlyStorage;
        entries[0].push_back(e);
    }
    wgpu::BindGroupLayoutEntry u{};
    u.visibility = wgpu::ShaderStage::Vertex | wgpu::ShaderStage::Fragment;
    u.buffer.type = wgpu::BufferBindingType::Uniform;
    entries[1].push_back(u);
    for (uint32_t n = 0; n < 8; ++n) {
        wgpu::BindGroupLayoutEntry t{};
        // Texture n sits at binding 2n and its sampler at 2n + 1, so map 3 uses bindings 6 and 7.
        // The loop in main that fills the texture group follows the same numbering.
        t.binding = 2 * n;
        t.visibility = wgpu::ShaderStage::Fragment;
        t.texture.sampleType = wgpu::TextureSampleType::Float;
        entries[2].push_back(t);
        wgpu::BindGroupLayoutEntry s{};
        s.binding = 2 * n + 1;
        s.visibility = wgpu::ShaderStage::Fragment;
        s.sampler.type = wgpu::SamplerBindingType::Filtering;
        entries[2].push_back(s);
    }
    Layout layout;
    for (const auto& list : entries) {
        wgpu::BindGroupLayoutDescriptor d{};
        d.entryCount = list.size();
        d.entries = list.data();
        layout.groups.push_back(webgpu::g_device.CreateBindGroupLayout(&d));
    }
    wgpu::PipelineLayoutDescriptor pd{};
    pd.bindGroupLayoutCount = layout.groups.size();
    pd.bindGroupLayouts = layout.groups.data();
    // Matches the sixteen 32-bit words that draw_seconds passes to SetImmediates.
    pd.immediateSize = 64;
    layout.pipeline = webgpu::g_device.CreatePipelineLayout(&pd);
    return layout;
}

// The entries are held by value, so the pointer in the descriptor stays valid until the group has
// been created. A buffer entry without a size covers its whole buffer.
wgpu::BindGroup bind(const wgpu::BindGroupLayout& layout, std::vector<wgpu::BindGroupEntry> entries) {
    wgpu::BindGroupDescriptor d{};
    d.layout = layout;
    d.entryCount = entries.size();
    d.entries = entries.data();
    return webgpu::g_device.CreateBindGroup(&d);
}

constexpr uint32_t kWidth = 640, kHeight = 480;

struct DrawTimes {
    double compile = 0.0;  // module, pipeline and the first draw, which pays for lavapipe's compilation
    double draw = 0.0;     // per full-screen draw, each submitted and waited for; 0 when the pipeline failed
};

// The configuration drawn full screen by its specialised program, or by the uber program of its primitive kind.
DrawTimes draw_seconds(const Layout& layout, const ShaderConfig& config, const wgpu::BindGroup& textures,
                       bool uber = false) {
    // The colour channel settings go into the shared GX state, where main has already put the
    // matrices, lights and fog. They stay there until the next call overwrites them, so calls must
    // not overlap.
    GXState& gx = g_gxState;
    gx.colorChannels = config.colorChannels;
    // The clock starts before the shader text is written, so the compile figure also holds the
    // text generation and the creation of the buffers and the render target.
    const auto compileStart = Clock::now();
    // Validation errors from here to the matching PopErrorScope, first draw included, are
    // collected by this scope. That is how a rejected module or pipeline is noticed, since the
    // create calls still return an object.
    webgpu::g_device.PushErrorScope(wgpu::ErrorFilter::Validation);
    PipelineConfig key{};
    key.shaderConfig = config;
    kiln::gfx::RenderTargetLayout targets{};
    targets.colorCount = 1;
    targets.colors[0].role = 0;
    const std::string text = uber ? build_uber_shader_source(uber_pipeline_config(key), targets, DstAlphaMode::None)
                                  : build_shader_source(config, DstAlphaMode::None, NoNormalOutput);
    wgpu::ShaderSourceWGSL wgsl{};
    // The descriptor only points at the text, so the string has to live until CreateShaderModule
    // returns.
    wgsl.code = wgpu::StringView(text.c_str(), text.size());
    wgpu::ShaderModuleDescriptor md{};
    md.nextInChain = &wgsl;
    const wgpu::ShaderModule module = webgpu::g_device.CreateShaderModule(&md);
    wgpu::ColorTargetState target{};
    // Must equal the format of the render target texture made further down, or the draw fails
    // validation.
    target.format = wgpu::TextureFormat::RGBA8Unorm;
    wgpu::FragmentState fs{};
    fs.module = module;
    fs.entryPoint = "fs_main";
    fs.targetCount = 1;
    fs.targets = &target;
    // No vertex buffers are declared because the vertex stage fetches its data from the storage
    // buffers of group 0. The defaults give a triangle list without culling or a depth attachment,
    // so three vertices make one triangle.
    wgpu::RenderPipelineDescriptor rp{};
    rp.layout = layout.pipeline;
    rp.vertex.module = module;
    rp.vertex.entryPoint = "vs_main";
    rp.fragment = &fs;
    const wgpu::RenderPipeline pipeline = webgpu::g_device.CreateRenderPipeline(&rp);

    std::vector<uint8_t> vertices;
    // Appends a float with its highest byte first, the byte order of GX vertex data: 1.0f is
    // 0x3F800000 and becomes 3F 80 00 00.
    const auto put = [&](float f) {
        const uint32_t v = std::bit_cast<uint32_t>(f);
        for (int s = 24; s >= 0; s -= 8) vertices.push_back(uint8_t(v >> s));
    };
    // One oversized triangle covers the screen: its long edge runs from (3, -1) to (-1, 3) and
    // passes through the corner (1, 1). Two triangles would meet along a diagonal, where some
    // pixel quads are shaded twice.
    for (const auto& [x, y] : {std::pair{-1.0f, -1.0f}, {3.0f, -1.0f}, {-1.0f, 3.0f}}) {
        for (float f : {x, y, 0.0f}) put(f);
        // A position takes 12 bytes. A stride of 24 needs three more floats, here a vector of unit
        // length (0.36 + 0.64 = 1). The bytes written per vertex must agree with the stride, or
        // the later vertices are read from the wrong place.
        if (config.vtxStride == 24) {
            for (float f : {0.0f, 0.6f, 0.8f}) put(f);
        }
    }
    // One float for each screen column, rising from 0.5 at column 0 through 1.0 at column 320 to
    // just under 1.5 at the last. Unlike the vertices, these are stored in host byte order.
    std::vector<uint8_t> ranges(kWidth * 4);
    for (uint32_t x = 0; x < kWidth; ++x) {
        const uint32_t bits = std::bit_cast<uint32_t>(0.5f + float(x) / kWidth);
        std::memcpy(&ranges[x * 4], &bits, 4);
    }
    // The uniform bytes must come from the builder that belongs to the chosen program. The uber
    // builder also takes the configuration itself, while the specialised one needs only the info
    // derived from it.
    const ShaderInfo info = build_shader_info(config);
    const std::vector<uint8_t> uniform =
        test::uniform_bytes([&] { return uber ? build_uber_uniform(config, info) : build_uniform(info); });
    const wgpu::Buffer vbuf = make_buffer(vertices, wgpu::BufferUsage::Storage);
    const wgpu::Buffer abuf = make_buffer(ranges, wgpu::BufferUsage::Storage);
    const wgpu::Buffer ubuf = make_buffer(uniform, wgpu::BufferUsage::Uniform);
    wgpu::BindGroupEntry v{}, a{}, u{};
    v.binding = 0;
    v.buffer = vbuf;
    a.binding = 1;
    a.buffer = abuf;
    // The binding number stays at its default of 0, the only entry of group 1.
    u.buffer = ubuf;
    // Rounded up to a multiple of 16, so 100 bytes would bind 112. This never passes the end of
    // the buffer, because make_buffer pads to a multiple of 256.
    u.size = (uniform.size() + 15) / 16 * 16;
    const wgpu::BindGroup group0 = bind(layout.groups[0], {v, a});
    const wgpu::BindGroup group1 = bind(layout.groups[1], {u});

    wgpu::TextureDescriptor td{};
    td.size = {kWidth, kHeight, 1};
    td.format = wgpu::TextureFormat::RGBA8Unorm;
    td.usage = wgpu::TextureUsage::RenderAttachment;
    const wgpu::TextureView view = webgpu::g_device.CreateTexture(&td).CreateView();
    const uint32_t immediates[16] = {};
    // Records, submits and waits for a single draw. A command buffer can be submitted only once,
    // so each call encodes anew, and the measured time includes that encoding and the wait for the
    // queue.
    const auto one_draw = [&] {
        const wgpu::CommandEncoder encoder = webgpu::g_device.CreateCommandEncoder();
        wgpu::RenderPassColorAttachment ca{};
        ca.view = view;
        ca.loadOp = wgpu::LoadOp::Clear;
        ca.storeOp = wgpu::StoreOp::Store;
        wgpu::RenderPassDescriptor rpd{};
        rpd.colorAttachmentCount = 1;
        rpd.colorAttachments = &ca;
        const wgpu::RenderPassEncoder pass = encoder.BeginRenderPass(&rpd);
        pass.SetPipeline(pipeline);
        pass.SetBindGroup(0, group0);
        pass.SetBindGroup(1, group1);
        pass.SetBindGroup(2, textures);
        pass.SetImmediates(0, immediates, sizeof(immediates));
        pass.Draw(3);
        pass.End();
        const wgpu::CommandBuffer commands = encoder.Finish();
        webgpu::g_queue.Submit(1, &commands);
        wait_for_queue();
    };
    // Runs inside the error scope and ahead of the timed loop, so the one-time compilation cost
    // stays out of the per-draw average.
    one_draw();
    DrawTimes times;
    times.compile = seconds_since(compileStart);
    bool valid = true;
    // The callback runs within this WaitAny, so capturing valid by reference is sound and its
    // value is settled before the test below.
    webgpu::g_instance.WaitAny(webgpu::g_device.PopErrorScope(wgpu::CallbackMode::WaitAnyOnly,
                                                              [&](wgpu::PopErrorScopeStatus, wgpu::ErrorType type,
                                                                  wgpu::StringView message) {
                                                                  if (type == wgpu::ErrorType::NoError) return;
                                                                  valid = false;
                                                                  std::fprintf(stderr, "%.*s\n", int(message.length),
                                                                               message.data);
                                                              }),
                               UINT64_MAX);
    // Leaves draw at 0, which main takes as the sign of failure; compile is already filled in.
    if (!valid) return times;
    uint32_t draws = 0;
    const auto start = Clock::now();
    // Runs for at least two seconds and at least three draws. With draws of 0.9 s it stops after
    // the third, at 2.7 s; with draws of 1.5 s the minimum count carries it to 4.5 s.
    while (draws < 3 || seconds_since(start) < 2.0) {
        one_draw();
        ++draws;
    }
    times.draw = seconds_since(start) / draws;
    return times;
}

}  // namespace

int main() {
    std::vector<ShaderConfig> configs;
    for (const auto& [name, config] : kiln::gx::test::shader_corpus()) configs.push_back(config);
    size_t bytes = 0;
    uint32_t written = 0;
    const auto textStart = Clock::now();
    // The time is checked only between passes over the corpus, so each configuration is written
    // equally often and the average size is not skewed towards the first ones. The rate divides by
    // the time really spent, not by two seconds.
    while (seconds_since(textStart) < 2.0) {
        for (const ShaderConfig& c : configs) {
            // Odd and even programs alternate between a normal output at 1 and none, so both
            // variants of the text count. Adding up the sizes also puts each result to use.
            bytes += build_shader_source(c, DstAlphaMode::None, written % 2 ? 1u : NoNormalOutput).size();
            ++written;
        }
    }
    const double textSeconds = seconds_since(textStart);
    std::printf("shader text of %zu corpus configurations: %.0f programs/s (%.1f KiB average)\n", configs.size(),
                written / textSeconds, double(bytes) / written / 1024.0);

    // These settings have to be in place before initialize. There is no surface because all
    // drawing goes to a texture, and software adapters must be allowed for lavapipe to be
    // accepted.
    kiln::g_config.backend = KILN_BACKEND_VULKAN;
    kiln::g_config.allowSoftwareAdapter = true;
    kiln::g_config.surface.type = KILN_SURFACE_NONE;
    kiln::g_config.msaaSamples = 1;
    kiln::g_config.maxTextureAnisotropy = 16;
    kiln::g_config.logCallback = quiet;
    kiln::g_config.logLevel = KILN_LOG_ERROR;
    kiln::g_config.cachePath = "/tmp/";
    if (!webgpu::initialize(KILN_BACKEND_VULKAN, true)) {
        std::fprintf(stderr, "no Vulkan device\n");
        return 1;
    }
    kiln::gfx::RenderTargetLayout targets{};
    targets.colorCount = 1;
    targets.colors[0].role = 0;
    uint32_t created = 0;
    const auto moduleStart = Clock::now();
    while (seconds_since(moduleStart) < 3.0) {
        for (const ShaderConfig& c : configs) {
            // Only builds that yield a module are counted, though the time of the others still
            // enters the rate.
            if (build_shader(c, targets, DstAlphaMode::None)) ++created;
        }
    }
    const double moduleSeconds = seconds_since(moduleStart);
    // A string view need not end in a null, hence the explicit length in the print.
    const wgpu::StringView device = webgpu::g_adapterInfo.device;
    std::printf("shader modules on %.*s: %.0f modules/s\n", int(device.length), device.data, created / moduleSeconds);

    // Full-screen draws: textures of noise, identity matrices, texture coordinates across the screen, lights in
    // front and fog part of the way.
    reset_state();
    // Filled in after the reset, which would otherwise wipe these values. All four draw_seconds
    // calls below read the same state, so their figures differ by program and configuration, not
    // by scene.
    GXState& gx = g_gxState;
    const Mtx34 identity{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}};
    for (PnMtx& m : gx.pnMtx) m.pos = m.nrm = identity;
    // Passes x and y through, sets z to 0 and w to 1. With the identity position matrices, the
    // vertex positions are therefore already clip coordinates.
    gx.proj = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 1}}};
    // Maps clip space to 0..1 with t pointing down: x = -1 gives s = 0 and x = 1 gives s = 1,
    // while y = 1 gives t = 0 and y = -1 gives t = 1.
    gx.texMtxs[0] = {{{0.5f, 0, 0, 0.5f}, {0, -0.5f, 0, 0.5f}, {0, 0, 1, 0}}};
    for (uint32_t i = 0; i < 8; ++i) {
        gx.lights[i] = {{float(i), 1, 5, 0}, {0, 0, 1, 0}, {0.5f, 0.4f, 0.3f, 1}, {1, 0, 0, 0}, {1, 0.01f, 0, 0}};
        // Width and height match the 64 x 64 noise texture that is bound to every map below.
        gx.textureBinds[i].obj.width = 64;
        gx.textureBinds[i].obj.height = 64;
        gx.texCoordScales[i] = {63, 63, 0, 0, 0, 0, 0, 0};
    }
    for (ChannelColor& c : gx.channelColors) c = {{1, 1, 1, 1}, {0.2f, 0.2f, 0.2f, 1}, 0xFF};
    gx.fogA = 0.5f;
    gx.fogB = 1.5f;
    gx.fogC = 0.1f;
    gx.fogColor = {0.5f, 0.6f, 0.7f, 1};
    const Layout layout = make_layout();
    std::vector<uint8_t> noise(64 * 64 * 4);
    uint32_t seed = 12345;
    // A linear congruential generator with a fixed seed, so every run samples the same texels. The
    // top byte is taken because the low bits of such a generator repeat after short periods.
    for (uint8_t& b : noise) b = uint8_t((seed = seed * 1664525u + 1013904223u) >> 24);
    wgpu::TextureDescriptor td{};
    td.size = {64, 64, 1};
    td.format = wgpu::TextureFormat::RGBA8Unorm;
    td.usage = wgpu::TextureUsage::TextureBinding | wgpu::TextureUsage::CopyDst;
    const wgpu::Texture texture = webgpu::g_device.CreateTexture(&td);
    wgpu::TexelCopyTextureInfo dst{};
    dst.texture = texture;
    wgpu::TexelCopyBufferLayout rows{};
    rows.bytesPerRow = 64 * 4;
    rows.rowsPerImage = 64;
    const wgpu::Extent3D extent{64, 64, 1};
    webgpu::g_queue.WriteTexture(&dst, noise.data(), noise.size(), &rows, &extent);
    wgpu::SamplerDescriptor sd{};
    // Linear filtering fits the filtering sampler type declared in make_layout.
    sd.magFilter = sd.minFilter = wgpu::FilterMode::Linear;
    sd.addressModeU = sd.addressModeV = wgpu::AddressMode::Repeat;
    const wgpu::Sampler sampler = webgpu::g_device.CreateSampler(&sd);
    std::vector<wgpu::BindGroupEntry> maps;
    // The same texture and sampler fill all eight maps. A bind group must supply every entry of
    // its layout, even for a configuration that samples fewer maps.
    for (uint32_t n = 0; n < 8; ++n) {
        wgpu::BindGroupEntry t{}, s{};
        t.binding = 2 * n;
        t.textureView = texture.CreateView();
        s.binding = 2 * n + 1;
        s.sampler = sampler;
        maps.push_back(t);
        maps.push_back(s);
    }
    const wgpu::BindGroup textures = bind(layout.groups[2], maps);
    const ShaderConfig cheapConfig = kiln::gx::test::cheapest_full_screen();
    const ShaderConfig costlyConfig = kiln::gx::test::costliest_full_screen();
    const DrawTimes cheapest = draw_seconds(layout, cheapConfig, textures);
    const DrawTimes costliest = draw_seconds(layout, costlyConfig, textures);
    const DrawTimes uberCheapest = draw_seconds(layout, cheapConfig, textures, true);
    const DrawTimes uberCostliest = draw_seconds(layout, costlyConfig, textures, true);
    // A zero marks a failed pipeline, and it has to be caught here because the ratios below divide
    // by these times.
    if (cheapest.draw <= 0.0 || costliest.draw <= 0.0 || uberCheapest.draw <= 0.0 || uberCostliest.draw <= 0.0) {
        std::fprintf(stderr, "a full-screen pipeline failed\n");
        return 1;
    }
    std::printf("full-screen draw at %ux%u: cheapest %.3f ms, costliest 16 stages %.3f ms, ratio %.1f\n", kWidth,
                kHeight, cheapest.draw * 1e3, costliest.draw * 1e3, costliest.draw / cheapest.draw);
    // The compile comparison sets the uber program's time from the cheapest configuration against
    // the specialised program of the costliest one.
    std::printf("uber program compile (module, pipeline, first draw): %.1f ms, against %.1f ms for the costliest "
                "specialised program, ratio %.1f\n",
                uberCheapest.compile * 1e3, costliest.compile * 1e3, uberCheapest.compile / costliest.compile);
    std::printf("uber full-screen draw: cheapest %.3f ms (%.1f x specialised), costliest %.3f ms (%.1f x "
                "specialised)\n",
                uberCheapest.draw * 1e3, uberCheapest.draw / cheapest.draw, uberCostliest.draw * 1e3,
                uberCostliest.draw / costliest.draw);
    webgpu::shutdown();
    return 0;
}
