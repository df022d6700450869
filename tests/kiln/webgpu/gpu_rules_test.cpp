// The device layer's rules that need no device: back-end mapping, CPU adapters, required limits, present modes,
// the letterbox viewport and the resampler choice.
#include "kiln/webgpu/efb_targets.h"
#include "kiln/webgpu/gpu.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using kiln::webgpu::Viewport;
using wgpu::BackendType;
using wgpu::PresentMode;

// Plain values go into the device layer's decision functions and the answers are compared with
// tables, so no adapter, device or window is needed. Each answer depends on the arguments alone,
// except for the resampler: that choice is global state, written by a setter and read again when
// the uniform is built. Table failures print the case or its inputs, because one loop checks many
// rows.
TEST(BackendMapping, SpecificBackEndsAndTheNullRest) {
    struct Case {
        // Held as int so that the table can carry values with no back end of their own, such as
        // 200, which must fall back to Null.
        int backend;
        BackendType type;
        bool specific;
    };
    const Case cases[] = {
        {0, BackendType::Null, false},      {1, BackendType::D3D11, true},    {2, BackendType::D3D12, true},
        {3, BackendType::Metal, true},      {4, BackendType::Vulkan, true},   {5, BackendType::OpenGL, true},
        {6, BackendType::OpenGLES, true},   {7, BackendType::WebGPU, true},   {8, BackendType::Null, false},
        {200, BackendType::Null, false},
    };
    for (const Case& c : cases) {
        const auto backend = static_cast<KilnBackend>(c.backend);
        EXPECT_EQ(kiln::webgpu::to_wgpu_backend(backend), c.type) << c.backend;
        // Specific is false for exactly the rows that map to Null.
        EXPECT_EQ(kiln::webgpu::is_specific_backend(backend), c.specific) << c.backend;
    }
}

// Either the type or the text is enough: a CPU type decides by itself, otherwise both strings are
// searched for the name of a software rasteriser.
TEST(CpuAdapter, ByTypeOrByTheSoftwareRasteriserItNames) {
    using wgpu::AdapterType;
    // This text names no rasteriser, so the type must decide.
    EXPECT_TRUE(kiln::webgpu::detail::is_cpu_adapter(AdapterType::CPU, "Null backend", ""));
    // llvmpipe behind EGL says neither CPU nor GPU.
    EXPECT_TRUE(kiln::webgpu::detail::is_cpu_adapter(AdapterType::Unknown, "llvmpipe (LLVM 15.0.6, 256 bits)", ""));
    // The device name is empty here, so the match has to come from the second string.
    EXPECT_TRUE(kiln::webgpu::detail::is_cpu_adapter(AdapterType::Unknown, "", "SwiftShader driver"));
    EXPECT_FALSE(kiln::webgpu::detail::is_cpu_adapter(AdapterType::DiscreteGPU, "AMD Radeon RX 7600", "radv"));
    EXPECT_FALSE(kiln::webgpu::detail::is_cpu_adapter(AdapterType::IntegratedGPU, "AMD Custom GPU 0405", ""));
}

// Three kinds of limit meet here: those copied from the adapter, those with a value of our own,
// and those left undefined so that WebGPU's default applies.
TEST(RequiredLimits, FromTheAdapterWithOurFloorsAndFixedValues) {
    wgpu::Limits adapter{};
    adapter.maxTextureDimension1D = 0;  // not reported
    adapter.maxTextureDimension2D = 8192;
    adapter.maxTextureDimension3D = 2048;
    adapter.maxTextureArrayLayers = 256;
    adapter.minUniformBufferOffsetAlignment = 32;
    adapter.minStorageBufferOffsetAlignment = 256;
    adapter.maxBindGroups = 4;
    kiln::webgpu::detail::RequiredLimits required;
    kiln::webgpu::detail::required_limits(adapter, required);
    const wgpu::Limits& l = required.limits;
    // The adapter's 0 is turned into undefined and not passed on as a request for zero.
    EXPECT_EQ(l.maxTextureDimension1D, wgpu::kLimitU32Undefined);
    EXPECT_EQ(l.maxTextureDimension2D, 8192u);
    EXPECT_EQ(l.maxTextureDimension3D, 2048u);
    EXPECT_EQ(l.maxTextureArrayLayers, 256u);
    EXPECT_EQ(l.maxStorageBuffersPerShaderStage, 2u);
    // For alignments the larger number is the weaker demand. The adapter can do 32 but 64 is asked
    // for, which it can grant; the storage alignment stays at 256, since asking for less than the
    // adapter needs would be refused.
    EXPECT_EQ(l.minUniformBufferOffsetAlignment, 64u);
    EXPECT_EQ(l.minStorageBufferOffsetAlignment, 256u);
    EXPECT_EQ(l.maxImmediateSize, 64u);
    EXPECT_EQ(l.maxBindGroups, wgpu::kLimitU32Undefined);  // nothing else is asked for
    // The chain points into required itself, which is why the function fills it in place. A copy
    // of the struct would still point at the first one's compat.
    ASSERT_EQ(l.nextInChain, &required.compat);
    EXPECT_EQ(required.compat.maxStorageBuffersInVertexStage, 2u);
    EXPECT_EQ(required.compat.maxStorageBuffersInFragmentStage, 2u);
    EXPECT_EQ(required.compat.maxStorageTexturesInVertexStage, wgpu::kLimitU32Undefined);
    EXPECT_EQ(required.compat.maxStorageTexturesInFragmentStage, wgpu::kLimitU32Undefined);
}

// With vsync the choice is FifoRelaxed, then Fifo. Without it Vulkan prefers Mailbox, while Metal
// takes Immediate and passes over Mailbox even when the only alternative is Fifo. Fifo is also the
// answer for an empty list, as WebGPU has every surface support it.
TEST(PresentMode, Table) {
    using M = std::vector<PresentMode>;
    struct Case {
        M offered;
        bool vsync;
        BackendType backend;
        PresentMode chosen;
    };
    // Fifo stands first but is not picked from this list, which shows that preference decides and
    // not the order offered.
    const M all = {PresentMode::Fifo, PresentMode::FifoRelaxed, PresentMode::Immediate, PresentMode::Mailbox};
    const Case cases[] = {
        {all, true, BackendType::Vulkan, PresentMode::FifoRelaxed},
        {{PresentMode::Fifo, PresentMode::Immediate}, true, BackendType::Vulkan, PresentMode::Fifo},
        {all, false, BackendType::Vulkan, PresentMode::Mailbox},
        {all, false, BackendType::Metal, PresentMode::Immediate},
        {{PresentMode::Fifo, PresentMode::Mailbox}, false, BackendType::Metal, PresentMode::Fifo},
        {{PresentMode::Fifo, PresentMode::Immediate}, false, BackendType::OpenGLES, PresentMode::Immediate},
        {{PresentMode::Fifo}, false, BackendType::Vulkan, PresentMode::Fifo},
        {{}, false, BackendType::Vulkan, PresentMode::Fifo},
        {{}, true, BackendType::Vulkan, PresentMode::Fifo},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(kiln::webgpu::detail::select_present_mode(c.offered, c.vsync, c.backend), c.chosen) << "case " << i;
    }
}

// The first two sizes are the target, the next two the content. For 640 x 480 on 1920 x 1080 the
// scale is min(3, 2.25) = 2.25, so the picture is 1440 x 1080 with (1920 - 1440) / 2 = 240 on the
// left. In the sliver case the height 0.01 is raised to 1 and the top is 999 / 2 = 499. A zero
// among the four leaves no ratio to compute and gives the default viewport.
TEST(PresentViewport, LetterboxAndPillarboxCentredInWholePixels) {
    struct Case {
        uint32_t tw, th, cw, ch;
        Viewport expected;
    };
    const Case cases[] = {
        {1920, 1080, 640, 480, {240, 0, 1440, 1080, 0, 1}},
        {640, 480, 1920, 1080, {0, 60, 640, 360, 0, 1}},
        {640, 480, 640, 480, {0, 0, 640, 480, 0, 1}},
        {1001, 1000, 1000, 1000, {0, 0, 1000, 1000, 0, 1}},  // odd margin: integer halves
        {1000, 3, 1000, 1, {0, 1, 1000, 1, 0, 1}},
        {10, 1000, 1000, 1, {0, 499, 10, 1, 0, 1}},  // a sliver is still one pixel high
        {0, 480, 640, 480, {}},
        {640, 480, 0, 480, {}},
        {640, 0, 640, 480, {}},
        {640, 480, 640, 0, {}},
    };
    for (const Case& c : cases) {
        const Viewport v = kiln::webgpu::calculate_present_viewport(c.tw, c.th, c.cw, c.ch);
        const auto text = testing::PrintToString(std::vector<uint32_t>{c.tw, c.th, c.cw, c.ch});
        EXPECT_EQ(v, c.expected) << text << " gives " << v.left << " " << v.top << " " << v.width << " " << v.height;
    }
}

// Both setters write the same choice, and resample_uniform reads it at the time of the call, so
// area was taken before the change.
TEST(Resampler, OnlyKnownChoicesAreKeptAndReachTheUniform) {
    kiln_set_resampler(KILN_SAMPLER_AREA);
    EXPECT_EQ(kiln::webgpu::get_resampler(), KILN_SAMPLER_AREA);
    const kiln::webgpu::ResampleUniform area = kiln::webgpu::resample_uniform(1280, 720);
    EXPECT_EQ(area.mode, 1u);
    EXPECT_EQ(area.frameWidth, 1280.0f);
    EXPECT_EQ(area.frameHeight, 720.0f);
    // 7 is no known sampler. It replaces the stored area with bilinear instead of being ignored;
    // otherwise the mode below would still be 1.
    kiln::webgpu::set_resampler(static_cast<KilnSampler>(7));
    EXPECT_EQ(kiln::webgpu::get_resampler(), KILN_SAMPLER_BILINEAR);
    EXPECT_EQ(kiln::webgpu::resample_uniform(1, 1).mode, 0u);
}

}  // namespace
