// Dawn links and renders here: a WGSL triangle drawn into a texture on a software adapter and read back, on the
// Vulkan back end (lavapipe) and on OpenGL ES (llvmpipe over EGL without a display).
#include <gtest/gtest.h>
#include <webgpu/webgpu_cpp.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kSize = 64;
// A row of 64 RGBA8 pixels is 64 * 4 = 256 bytes, so the rows need no padding.
constexpr uint32_t kRowBytes = 256;  // copies need rows aligned to 256 bytes

// The corners come from the vertex index, so no vertex buffer is needed. The triangle spans the
// full width at the bottom and narrows to a point at the top centre.
const char* kShader = R"(
@vertex fn vs(@builtin(vertex_index) i : u32) -> @builtin(position) vec4f {
    var p = array<vec2f, 3>(vec2f(-1.0, -1.0), vec2f(1.0, -1.0), vec2f(0.0, 1.0));
    return vec4f(p[i], 0.0, 1.0);
}
@fragment fn fs() -> @location(0) vec4f { return vec4f(1.0, 0.5, 0.0, 1.0); }
)";

// A view may have null data, which gives an empty string, or the length WGPU_STRLEN, which means
// the text ends at a NUL.
std::string text(wgpu::StringView s) { return s.data ? std::string(s.data, s.length == WGPU_STRLEN ? strlen(s.data) : s.length) : ""; }

// Must stay in place once bringUp has made the device, because the device's error callback holds a
// pointer to errors.
struct Gpu {
    wgpu::Instance instance;
    wgpu::Adapter adapter;
    wgpu::Device device;
    std::string errors;
    std::string why;  // why no adapter or device was had
};

// Creates instance, adapter and device in turn, waiting for each request. On failure device stays
// null and why holds the reason, so the caller has one thing to check.
void bringUp(Gpu& g, wgpu::BackendType backend) {
    static const char* const kToggles[] = {"allow_unsafe_apis"};
    wgpu::DawnTogglesDescriptor toggles;
    toggles.enabledToggleCount = 1;
    toggles.enabledToggles = kToggles;
    // WaitAny with a nonzero timeout needs this feature, and the waits below pass UINT64_MAX.
    static const wgpu::InstanceFeatureName kFeatures[] = {wgpu::InstanceFeatureName::TimedWaitAny};
    wgpu::InstanceDescriptor idesc;
    idesc.nextInChain = &toggles;
    idesc.requiredFeatureCount = 1;
    idesc.requiredFeatures = kFeatures;
    g.instance = wgpu::CreateInstance(&idesc);
    if (!g.instance) { g.why = "no instance"; return; }

    wgpu::RequestAdapterOptions opts;
    opts.backendType = backend;
    // OpenGL ES is asked for at the compatibility level, since it does not offer all that the core
    // level demands.
    opts.featureLevel = backend == wgpu::BackendType::Vulkan ? wgpu::FeatureLevel::Core : wgpu::FeatureLevel::Compatibility;
    // No forceFallbackAdapter: Dawn then refuses the software adapters that are all this machine has.
    g.instance.WaitAny(g.instance.RequestAdapter(&opts, wgpu::CallbackMode::WaitAnyOnly,
                                                 [&](wgpu::RequestAdapterStatus s, wgpu::Adapter a, wgpu::StringView m) {
                                                     // With WaitAnyOnly the callback runs inside WaitAny,
                                                     // so capturing g by reference holds for as long as
                                                     // it is needed.
                                                     if (s == wgpu::RequestAdapterStatus::Success) g.adapter = std::move(a);
                                                     else g.why = "adapter: " + text(m);
                                                 }),
                       UINT64_MAX);
    if (!g.adapter) return;

    wgpu::DeviceDescriptor ddesc;
    ddesc.SetUncapturedErrorCallback(
        [](const wgpu::Device&, wgpu::ErrorType, wgpu::StringView m, std::string* errors) {
            *errors += text(m) + "\n";
        },
        &g.errors);
    g.instance.WaitAny(g.adapter.RequestDevice(&ddesc, wgpu::CallbackMode::WaitAnyOnly,
                                               [&](wgpu::RequestDeviceStatus s, wgpu::Device d, wgpu::StringView m) {
                                                   if (s == wgpu::RequestDeviceStatus::Success) g.device = std::move(d);
                                                   else g.why = "device: " + text(m);
                                               }),
                       UINT64_MAX);
}

// Draws the triangle and returns the texture's pixels, RGBA8, kRowBytes per row.
std::vector<uint8_t> drawTriangle(Gpu& g) {
    wgpu::TextureDescriptor td;
    td.size = {kSize, kSize, 1};
    td.format = wgpu::TextureFormat::RGBA8Unorm;
    // CopySrc is needed beside RenderAttachment because the pixels are copied out after the pass.
    td.usage = wgpu::TextureUsage::RenderAttachment | wgpu::TextureUsage::CopySrc;
    wgpu::Texture target = g.device.CreateTexture(&td);

    wgpu::ShaderSourceWGSL wgsl;
    wgsl.code = kShader;
    wgpu::ShaderModuleDescriptor sd;
    sd.nextInChain = &wgsl;
    wgpu::ShaderModule module = g.device.CreateShaderModule(&sd);

    wgpu::ColorTargetState color;
    // Must equal the format of the texture drawn into, or the pipeline does not fit the render
    // pass.
    color.format = td.format;
    wgpu::FragmentState fs;
    fs.module = module;
    fs.entryPoint = "fs";
    fs.targetCount = 1;
    fs.targets = &color;
    wgpu::RenderPipelineDescriptor pd;
    pd.vertex.module = module;
    pd.vertex.entryPoint = "vs";
    pd.fragment = &fs;
    wgpu::RenderPipeline pipeline = g.device.CreateRenderPipeline(&pd);

    wgpu::BufferDescriptor bd;
    bd.size = uint64_t(kRowBytes) * kSize;
    // MapRead may be combined only with CopyDst, so the texture is copied into this buffer and the
    // buffer is mapped.
    bd.usage = wgpu::BufferUsage::CopyDst | wgpu::BufferUsage::MapRead;
    wgpu::Buffer readback = g.device.CreateBuffer(&bd);

    wgpu::RenderPassColorAttachment ca;
    ca.view = target.CreateView();
    ca.loadOp = wgpu::LoadOp::Clear;
    ca.storeOp = wgpu::StoreOp::Store;
    // Opaque blue, which differs from the triangle's orange in red, green and blue, so a pixel
    // shows whether it was covered.
    ca.clearValue = {0.0, 0.0, 1.0, 1.0};
    wgpu::RenderPassDescriptor rp;
    rp.colorAttachmentCount = 1;
    rp.colorAttachments = &ca;

    wgpu::CommandEncoder enc = g.device.CreateCommandEncoder();
    wgpu::RenderPassEncoder pass = enc.BeginRenderPass(&rp);
    pass.SetPipeline(pipeline);
    pass.Draw(3);
    pass.End();
    wgpu::TexelCopyTextureInfo src;
    src.texture = target;
    wgpu::TexelCopyBufferInfo dst;
    dst.buffer = readback;
    dst.layout.bytesPerRow = kRowBytes;
    dst.layout.rowsPerImage = kSize;
    wgpu::Extent3D extent = {kSize, kSize, 1};
    enc.CopyTextureToBuffer(&src, &dst, &extent);
    wgpu::CommandBuffer commands = enc.Finish();
    // Submitted before the map request, which completes only after the queue has finished using
    // the buffer.
    g.device.GetQueue().Submit(1, &commands);

    // Stays false when mapping fails; the function then returns an empty vector, which the
    // caller's size check reports.
    bool mapped = false;
    g.instance.WaitAny(readback.MapAsync(wgpu::MapMode::Read, 0, bd.size, wgpu::CallbackMode::WaitAnyOnly,
                                         [&](wgpu::MapAsyncStatus s, wgpu::StringView) {
                                             mapped = s == wgpu::MapAsyncStatus::Success;
                                         }),
                       UINT64_MAX);
    std::vector<uint8_t> pixels;
    if (mapped) {
        const auto* p = static_cast<const uint8_t*>(readback.GetConstMappedRange(0, bd.size));
        // Copied before Unmap, which ends the life of the mapped pointer.
        pixels.assign(p, p + bd.size);
        readback.Unmap();
    }
    return pixels;
}

struct Case {
    const char* name;
    wgpu::BackendType backend;
};

// Lets GoogleTest print the backend's name for a parameter instead of its raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DawnSmoke : public ::testing::TestWithParam<Case> {};

TEST_P(DawnSmoke, RendersATriangleIntoATextureAndReadsItBack) {
    // The GL back ends have no display here; EGL's surfaceless platform renders without one.
    setenv("EGL_PLATFORM", "surfaceless", 0);
    Gpu g;
    bringUp(g, GetParam().backend);
    // A missing adapter or device fails the test here, before anything uses the null device.
    ASSERT_TRUE(g.device) << "no software " << GetParam().name << " device: " << g.why;

    wgpu::AdapterInfo info;
    g.adapter.GetInfo(&info);
    EXPECT_EQ(info.backendType, GetParam().backend);
    // lavapipe says it is a CPU adapter; llvmpipe behind EGL cannot tell, so it is "unknown".
    EXPECT_NE(info.adapterType, wgpu::AdapterType::DiscreteGPU) << text(info.device);

    const std::vector<uint8_t> px = drawTriangle(g);
    ASSERT_EQ(px.size(), size_t(kRowBytes) * kSize) << "readback failed; errors: " << g.errors;
    // Device errors arrive through the callback and not as return values, so they are checked
    // after drawing and readback have had the chance to raise them.
    EXPECT_EQ(g.errors, "");
    // Rows are kRowBytes apart: pixel (32, 32) starts at 32 * 256 + 32 * 4 = 8320.
    auto at = [&](uint32_t x, uint32_t y) {
        const uint8_t* p = &px[size_t(y) * kRowBytes + x * 4];
        return std::vector<int>{p[0], p[1], p[2], p[3]};
    };
    // Inside the triangle: its colour (0.5 may round to 127 or 128); a top corner lies outside: the clear colour.
    const auto centre = at(kSize / 2, kSize / 2);
    EXPECT_EQ(centre[0], 255);
    EXPECT_NEAR(centre[1], 128, 1);
    EXPECT_EQ(centre[2], 0);
    EXPECT_EQ(centre[3], 255);
    // The centre of pixel (1, 1) is about (-0.95, 0.95) in clip space, where the triangle reaches
    // only about 0.02 to either side of the middle.
    EXPECT_EQ(at(1, 1), (std::vector<int>{0, 0, 255, 255}));
    EXPECT_EQ(at(kSize - 2, 1), (std::vector<int>{0, 0, 255, 255}));
    // The apex is at the top of the texture (y = +1 is row 0), the base along the bottom row.
    EXPECT_EQ(at(kSize / 2, kSize - 1)[0], 255);
}

// Runs the test once per backend, with the case name as the suffix; GoogleTest accepts only
// letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Backends, DawnSmoke,
                         ::testing::Values(Case{"Vulkan", wgpu::BackendType::Vulkan},
                                           Case{"OpenGLES", wgpu::BackendType::OpenGLES}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
