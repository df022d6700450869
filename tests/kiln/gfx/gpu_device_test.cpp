// The shared buffers, bind groups and staging buffers on lavapipe: what start-up makes, the mapping cycle, a
// frame start with every staging buffer out, a cancelled mapping, a failed one, and the null back end.
#include "gfx_fixture.h"

#include "kiln/gfx/render_worker.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace {

namespace gfx = kiln::gfx;
namespace detail = kiln::gfx::detail;
namespace webgpu = kiln::webgpu;
using kiln_test::Layer;

bool all_mapped() {
    for (uint64_t i = 0; i < detail::staging_buffer_count(); ++i) {
        if (!gfx::wait_for_staging_buffer(i)) return false;
    }
    return true;
}

// Unmaps a staging buffer and gives the GPU a long copy out of it, so that a mapping asked for next stays pending
// until the copy is done and someone processes device events afterwards.
void unmap_and_keep_busy(uint64_t index) {
    wgpu::Buffer& staging = *detail::staging_buffer(index);
    staging.Unmap();
    detail::mapping_state(index) = detail::kUnmapped;
    wgpu::BufferDescriptor desc{};
    desc.size = detail::kStagingBufferSize;
    desc.usage = wgpu::BufferUsage::CopyDst;
    const wgpu::Buffer scratch = webgpu::g_device.CreateBuffer(&desc);
    const wgpu::CommandEncoder encoder = webgpu::g_device.CreateCommandEncoder();
    for (int i = 0; i < 4; ++i) encoder.CopyBufferToBuffer(staging, 0, scratch, 0, desc.size);
    const wgpu::CommandBuffer commands = encoder.Finish();
    webgpu::g_queue.Submit(1, &commands);
}

// The end of a frame as the render worker does it for one staging buffer: unmap, then map again with the slot
// handed back by the map callback.
void remap_with_release(uint64_t index) {
    gfx::render_worker::run([index] {
        unmap_and_keep_busy(index);
        uint32_t expected = detail::kUnmapped;
        ASSERT_TRUE(detail::mapping_state(index).compare_exchange_strong(expected, detail::kMappingRequested));
        detail::map_staging_buffer(index, true);
    });
}

TEST(Resources, StartUpMakesTheSharedBuffersBindGroupsAndFiveMappedStagingBuffers) {
    Layer layer;
    ASSERT_EQ(layer.up(), KILN_BACKEND_VULKAN);
    const detail::Resources& r = *detail::resources();
    struct Expected {
        const wgpu::Buffer& buffer;
        uint64_t size;
        wgpu::BufferUsage usage;
    };
    const Expected shared[] = {
        {r.vertexBuffer, 0xA00000,
         wgpu::BufferUsage::Vertex | wgpu::BufferUsage::Storage | wgpu::BufferUsage::CopyDst},
        {r.uniformBuffer, 0x3000000, wgpu::BufferUsage::Uniform | wgpu::BufferUsage::CopyDst},
        {r.indexBuffer, 0x500000, wgpu::BufferUsage::Index | wgpu::BufferUsage::CopyDst},
        {r.storageBuffer, 0x1400000, wgpu::BufferUsage::Storage | wgpu::BufferUsage::CopyDst},
    };
    for (const Expected& e : shared) {
        ASSERT_TRUE(e.buffer);
        EXPECT_EQ(e.buffer.GetSize(), e.size);
        EXPECT_EQ(e.buffer.GetUsage(), e.usage);
    }
    EXPECT_TRUE(r.staticBindGroupLayout && r.staticBindGroup && r.uniformBindGroupLayout && r.uniformBindGroup);
    wgpu::Limits limits{};
    webgpu::g_device.GetLimits(&limits);
    EXPECT_EQ(r.limits.minUniformBufferOffsetAlignment, limits.minUniformBufferOffsetAlignment);
    EXPECT_EQ(r.limits.minStorageBufferOffsetAlignment, limits.minStorageBufferOffsetAlignment);

    ASSERT_EQ(detail::staging_buffer_count(), 5u);
    EXPECT_TRUE(all_mapped());
    for (uint64_t i = 0; i < 5; ++i) {
        const wgpu::Buffer& staging = *detail::staging_buffer(i);
        EXPECT_EQ(staging.GetSize(), 0x6B00000u);
        EXPECT_EQ(staging.GetUsage(), wgpu::BufferUsage::MapWrite | wgpu::BufferUsage::CopySrc);
        EXPECT_EQ(staging.GetMapState(), wgpu::BufferMapState::Mapped);
        EXPECT_EQ(detail::mapping_state(i).load(), detail::kMapped);
    }
    EXPECT_EQ(gfx::render_worker::g_stagingSlots.free_count(), 5u);
    EXPECT_EQ(gfx::render_worker::g_frameSlots.free_count(), 2u);
    EXPECT_EQ(gfx::device().Get(), webgpu::g_device.Get());
    EXPECT_EQ(gfx::queue().Get(), webgpu::g_queue.Get());
    EXPECT_EQ(gfx::color_format(), webgpu::g_efbFormat);
    EXPECT_EQ(gfx::depth_format(), wgpu::TextureFormat::Depth32Float);
    EXPECT_EQ(gfx::sample_count(), 1u);

    layer.down();
    EXPECT_FALSE(r.vertexBuffer);
    EXPECT_FALSE(*detail::staging_buffer(0));
    for (uint64_t i = 0; i < 5; ++i) EXPECT_EQ(detail::mapping_state(i).load(), detail::kUnmapped);
    EXPECT_EQ(gfx::render_worker::g_stagingSlots.free_count(), 5u);
    EXPECT_EQ(gfx::current_frame(), 0xFFFFFFFFu);
}

// The first pixel of a 4x4 target after one full-screen triangle whose corners come from the shared vertex buffer
// (through the static bind group) and whose colour is a uniform block at a dynamic offset times an entry of the
// shared storage buffer, read in the fragment stage.
std::array<uint8_t, 4> draw_through_the_shared_bind_groups(uint32_t uniformOffset) {
    const detail::Resources& r = *detail::resources();
    const wgpu::Device& device = webgpu::g_device;
    const float corners[] = {-1, -1, 3, -1, -1, 3};
    webgpu::g_queue.WriteBuffer(r.vertexBuffer, 0, corners, sizeof(corners));
    const float tint[] = {0, 0, 0, 0, 1.0f, 0.5f, 1.0f, 1.0f};
    webgpu::g_queue.WriteBuffer(r.storageBuffer, 0, tint, sizeof(tint));
    const float colours[] = {1, 1, 1, 1, 0.2f, 0.6f, 0.4f, 1.0f};
    webgpu::g_queue.WriteBuffer(r.uniformBuffer, 0, colours, 16);
    webgpu::g_queue.WriteBuffer(r.uniformBuffer, 512, colours + 4, 16);

    wgpu::ShaderSourceWGSL wgsl{};
    wgsl.code = R"(
        @group(0) @binding(0) var<storage, read> verts: array<vec2f>;
        @group(0) @binding(1) var<storage, read> tint: array<vec4f>;
        struct Draw { color: vec4f }
        @group(1) @binding(0) var<uniform> draw: Draw;
        @vertex fn vs(@builtin(vertex_index) i: u32) -> @builtin(position) vec4f {
            return vec4f(verts[i], 0.0, 1.0);
        }
        @fragment fn fs() -> @location(0) vec4f { return draw.color * tint[1]; }
    )";
    wgpu::ShaderModuleDescriptor md{};
    md.nextInChain = &wgsl;
    const wgpu::ShaderModule module = device.CreateShaderModule(&md);
    const wgpu::BindGroupLayout layouts[] = {r.staticBindGroupLayout, r.uniformBindGroupLayout};
    wgpu::PipelineLayoutDescriptor pl{};
    pl.bindGroupLayoutCount = 2;
    pl.bindGroupLayouts = layouts;
    wgpu::ColorTargetState target{};
    target.format = wgpu::TextureFormat::RGBA8Unorm;
    wgpu::FragmentState fs{};
    fs.module = module;
    fs.targetCount = 1;
    fs.targets = &target;
    wgpu::RenderPipelineDescriptor pd{};
    pd.layout = device.CreatePipelineLayout(&pl);
    pd.vertex.module = module;
    pd.fragment = &fs;
    const wgpu::RenderPipeline pipeline = device.CreateRenderPipeline(&pd);

    wgpu::TextureDescriptor td{};
    td.size = {4, 4, 1};
    td.format = wgpu::TextureFormat::RGBA8Unorm;
    td.usage = wgpu::TextureUsage::RenderAttachment | wgpu::TextureUsage::CopySrc;
    const wgpu::Texture texture = device.CreateTexture(&td);
    wgpu::BufferDescriptor bd{};
    bd.size = 256 * 4;
    bd.usage = wgpu::BufferUsage::CopyDst | wgpu::BufferUsage::MapRead;
    const wgpu::Buffer readback = device.CreateBuffer(&bd);

    const wgpu::CommandEncoder encoder = device.CreateCommandEncoder();
    wgpu::RenderPassColorAttachment attachment{};
    attachment.view = texture.CreateView();
    attachment.loadOp = wgpu::LoadOp::Clear;
    attachment.storeOp = wgpu::StoreOp::Store;
    wgpu::RenderPassDescriptor rp{};
    rp.colorAttachmentCount = 1;
    rp.colorAttachments = &attachment;
    const wgpu::RenderPassEncoder pass = encoder.BeginRenderPass(&rp);
    pass.SetPipeline(pipeline);
    pass.SetBindGroup(0, r.staticBindGroup);
    pass.SetBindGroup(1, r.uniformBindGroup, 1, &uniformOffset);
    pass.Draw(3);
    pass.End();
    wgpu::TexelCopyTextureInfo src{};
    src.texture = texture;
    wgpu::TexelCopyBufferInfo dst{};
    dst.buffer = readback;
    dst.layout.bytesPerRow = 256;
    dst.layout.rowsPerImage = 4;
    const wgpu::Extent3D extent{4, 4, 1};
    encoder.CopyTextureToBuffer(&src, &dst, &extent);
    const wgpu::CommandBuffer commands = encoder.Finish();
    webgpu::g_queue.Submit(1, &commands);

    std::array<uint8_t, 4> pixel{};
    webgpu::g_instance.WaitAny(readback.MapAsync(wgpu::MapMode::Read, 0, bd.size, wgpu::CallbackMode::WaitAnyOnly,
                                                 [&](wgpu::MapAsyncStatus status, wgpu::StringView) {
                                                     if (status != wgpu::MapAsyncStatus::Success) return;
                                                     std::memcpy(pixel.data(), readback.GetConstMappedRange(), 4);
                                                 }),
                               UINT64_MAX);
    return pixel;
}

TEST(Resources, ShadersSeeTheSharedBuffersThroughTheTwoBindGroups) {
    Layer layer;
    ASSERT_EQ(layer.up(), KILN_BACKEND_VULKAN);
    // 0.2, 0.6 x 0.5 and 0.4 in eight bits; the block at offset 0 would give the tint itself.
    const std::array<uint8_t, 4> expected = {51, 77, 102, 255};
    const std::array<uint8_t, 4> pixel = draw_through_the_shared_bind_groups(512);
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(pixel[c], expected[c], 1) << "channel " << c;
}

TEST(Resources, WithEveryStagingBufferOutAFrameStartKeepsDeviceEventsFlowing) {
    Layer layer;
    ASSERT_EQ(layer.up(), KILN_BACKEND_VULKAN);
    ASSERT_TRUE(all_mapped());
    for (uint64_t expected = 0; expected < 5; ++expected) {
        const gfx::StagingBufferResult taken = gfx::acquire_mapped_staging_buffer();
        ASSERT_TRUE(taken.ok);
        EXPECT_EQ(taken.index, expected);
    }
    // Buffer 3's frame ends; its slot comes back only from the map callback, which runs only while someone
    // processes device events. The worker is idle, so the waiting frame start must ask it to.
    remap_with_release(3);
    EXPECT_EQ(gfx::render_worker::g_stagingSlots.free_count(), 0u);
    const uint64_t waitsBefore = detail::gpu_progress_wait_count();
    const gfx::StagingBufferResult next = gfx::acquire_mapped_staging_buffer();
    EXPECT_TRUE(next.ok);
    EXPECT_EQ(next.index, 3u);
    EXPECT_GT(detail::gpu_progress_wait_count(), waitsBefore);
    EXPECT_EQ(detail::mapping_state(3).load(), detail::kMapped);
}

TEST(Resources, ACancelledMappingIsMappedAgainByTheNextFrameThatTakesIt) {
    Layer layer;
    ASSERT_EQ(layer.up(), KILN_BACKEND_VULKAN);
    ASSERT_TRUE(all_mapped());
    const gfx::StagingBufferResult taken = gfx::acquire_mapped_staging_buffer();
    ASSERT_TRUE(taken.ok);
    const uint64_t i = taken.index;
    wgpu::Buffer& staging = *detail::staging_buffer(i);

    // A mapping abandoned before it resolved: the buffer is unmapped again while its mapping is pending.
    unmap_and_keep_busy(i);
    detail::mapping_state(i) = detail::kMappingRequested;
    detail::map_staging_buffer(i, false);
    staging.Unmap();
    while (detail::mapping_state(i).load() == detail::kMappingRequested) webgpu::g_instance.ProcessEvents();
    EXPECT_EQ(detail::mapping_state(i).load(), detail::kUnmapped);
    EXPECT_TRUE(kiln_test::logged_prefix(KILN_LOG_WARNING, "kiln::gfx", "Buffer mapping Aborted: "));

    gfx::render_worker::g_stagingSlots.release(i);
    const gfx::StagingBufferResult again = gfx::acquire_mapped_staging_buffer();
    EXPECT_TRUE(again.ok);
    EXPECT_EQ(again.index, i);
    EXPECT_EQ(staging.GetMapState(), wgpu::BufferMapState::Mapped);
}

TEST(Resources, MappingsPendingAtAShutdownLeaveTheNextStartAlone) {
    Layer layer;
    ASSERT_EQ(layer.up(), KILN_BACKEND_VULKAN);
    ASSERT_TRUE(all_mapped());
    // A frame's staging buffer is still being mapped again when the frame renderer goes down and up.
    ASSERT_TRUE(gfx::acquire_mapped_staging_buffer().ok);
    remap_with_release(0);
    gfx::shutdown();
    gfx::initialize();
    ASSERT_TRUE(all_mapped());
    for (uint64_t expected = 0; expected < 5; ++expected) {
        const gfx::StagingBufferResult taken = gfx::acquire_mapped_staging_buffer();
        ASSERT_TRUE(taken.ok);
        EXPECT_EQ(taken.index, expected);
    }
    // Late callbacks of the old buffers must neither free a slot nor change a mapping state.
    for (int i = 0; i < 10; ++i) webgpu::g_instance.ProcessEvents();
    EXPECT_EQ(gfx::render_worker::g_stagingSlots.free_count(), 0u);
    for (uint64_t i = 0; i < 5; ++i) EXPECT_EQ(detail::mapping_state(i).load(), detail::kMapped);
    // Mappings cut short by releasing their buffers are no failure worth a warning.
    EXPECT_FALSE(kiln_test::logged_prefix(KILN_LOG_WARNING, "kiln::gfx", "Buffer mapping "));
}

TEST(ResourcesDeath, AFailedMappingIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Layer layer;
            layer.up();
            all_mapped();
            // Mapping a buffer that is mapped already fails; the scope keeps the validation error from being
            // reported (and fatal) before the map callback sees it.
            webgpu::g_device.PushErrorScope(wgpu::ErrorFilter::Validation);
            detail::map_staging_buffer(0, false);
            webgpu::g_instance.ProcessEvents();
        },
        "FATAL kiln::gfx: Buffer mapping failed: Error ");
}

TEST(Resources, TheNullBackEndRotatesTwoStagingBuffersWithinItsMemoryLimit) {
    Layer layer(KILN_BACKEND_NULL);
    ASSERT_EQ(layer.up(), KILN_BACKEND_NULL);
    EXPECT_EQ(detail::staging_buffer_count(), 2u);
    EXPECT_TRUE(all_mapped());
    EXPECT_FALSE(*detail::staging_buffer(2));
    EXPECT_EQ(gfx::render_worker::g_stagingSlots.free_count(), 2u);
    std::vector<uint64_t> used;
    for (int frame = 0; frame < 6; ++frame) {
        ASSERT_TRUE(gfx::begin_frame());
        used.push_back(kiln_test::current_packet().stagingIndex);
        gfx::end_frame(kiln_test::submit_encoder);
    }
    gfx::synchronize();
    for (const uint64_t index : used) EXPECT_LT(index, 2u);
    layer.down();
    EXPECT_EQ(gfx::render_worker::g_stagingSlots.free_count(), 5u);
}

}  // namespace
