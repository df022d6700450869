// Frame operations encoded on lavapipe and read back from textures and buffers: a known scene drawn offscreen with
// clear draws, copied into a texture and compared pixel for pixel; copies that resume with clears by load
// operation or by clear draw; display copies at a row offset; arena bytes copied before the operation that
// captured them; encoder tasks and their completions; the pure rules of staging spans, scissors and labels.
#include "gfx_fixture.h"

#include "kiln/gfx/clear.h"
#include "kiln/gfx/encode.h"
#include "kiln/gx/gx.h"
#include "tests/kiln/gpu_readback.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

namespace {

namespace gfx = kiln::gfx;
namespace detail = kiln::gfx::detail;
namespace webgpu = kiln::webgpu;
using kiln_test::Layer;
using kiln_test::submit_encoder;

using Rgba = std::array<uint8_t, 4>;

// An independent picture: texels set rectangle by rectangle, channel by channel.
struct Picture {
    uint32_t width, height;
    std::vector<Rgba> texels;
    Picture(uint32_t w, uint32_t h, Rgba fill) : width(w), height(h), texels(size_t(w) * h, fill) {}
    void paint(gfx::ClipRect r, Rgba value, bool rgb, bool alpha) {
        for (int32_t y = r.y; y < r.y + r.height; ++y) {
            for (int32_t x = r.x; x < r.x + r.width; ++x) {
                Rgba& t = texels[size_t(y) * width + x];
                if (rgb) std::copy(value.begin(), value.begin() + 3, t.begin());
                if (alpha) t[3] = value[3];
            }
        }
    }
    // In the texture's byte order.
    std::vector<uint8_t> bytes(wgpu::TextureFormat format) const {
        std::vector<uint8_t> out;
        for (const Rgba& t : texels) {
            if (format == wgpu::TextureFormat::BGRA8Unorm) out.insert(out.end(), {t[2], t[1], t[0], t[3]});
            else out.insert(out.end(), t.begin(), t.end());
        }
        return out;
    }
};

kiln::gx::Vec4 unit(Rgba c) { return {c[0] / 255.0f, c[1] / 255.0f, c[2] / 255.0f, c[3] / 255.0f}; }

std::shared_ptr<gfx::TextureRef> copy_target(uint32_t width, uint32_t height) {
    wgpu::TextureDescriptor desc{};
    desc.label = "copy target";
    desc.size = {width, height, 1};
    desc.format = webgpu::g_efbFormat;
    desc.usage = wgpu::TextureUsage::TextureBinding | wgpu::TextureUsage::CopyDst | wgpu::TextureUsage::CopySrc;
    auto ref = std::make_shared<gfx::TextureRef>();
    ref->texture = webgpu::g_device.CreateTexture(&desc);
    ref->view = ref->texture.CreateView();
    ref->size = desc.size;
    ref->format = desc.format;
    return ref;
}

void end_and_wait() {
    kiln_test::end_frame(submit_encoder);
    gfx::synchronize();
}

size_t mismatches(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
    if (got.size() != want.size()) return ~size_t(0);
    size_t n = 0;
    for (size_t i = 0; i < got.size(); ++i) n += got[i] != want[i];
    return n;
}

using Encode = kiln_test::LayerTest;

TEST_F(Encode, AnOffscreenSceneOfClearsIsCopiedIntoATextureExactly) {
    constexpr uint32_t W = 64, H = 32;
    const Rgba red{255, 0, 0, 255}, green{0, 255, 0, 128}, blue{0, 0, 255, 64};
    ASSERT_TRUE(gfx::begin_frame());
    gfx::begin_offscreen(W, H);
    gfx::clear_rect({8, 4, 16, 8}, true, true, false, unit(red), 0.0f);
    gfx::clear_rect({20, 10, 30, 20}, true, true, false, unit(green), 0.0f);  // over red and the edge
    gfx::clear_rect({0, 0, 4, 4}, false, true, false, unit(blue), 0.0f);      // alpha only
    gfx::clear_rect({40, 0, 8, 4}, true, false, false, unit(blue), 0.0f);     // colour only
    gfx::clear_rect({56, 24, 16, 16}, true, true, false, unit(blue), 0.0f);   // cut at the target's edges
    const auto dst = copy_target(W, H);
    gfx::resolve_pass_into(dst, {0, 0, W, H}, false, false, false, {}, 0.0f, GX_TF_RGBA8, 1, {});
    gfx::end_offscreen();
    gfx::finish();
    end_and_wait();

    Picture want(W, H, {0, 0, 0, 0});  // offscreen passes clear to transparent black
    want.paint({8, 4, 16, 8}, red, true, true);
    want.paint({20, 10, 30, 20}, green, true, true);
    want.paint({0, 0, 4, 4}, blue, false, true);
    want.paint({40, 0, 8, 4}, blue, true, false);
    want.paint({56, 24, 8, 8}, blue, true, true);
    EXPECT_EQ(mismatches(kiln::test::read_texture_4bpp(dst->texture, W, H), want.bytes(dst->format)), 0u);
}

TEST_F(Encode, ACopyResumesWithLoadOpClearsOrAClearDrawAsItsRectangleAndChannelsAsk) {
    const Rgba start{10, 20, 30, 40}, whole{200, 100, 50, 255}, part{1, 2, 3, 4};
    kiln::gx::g_gxState.clearColor = unit(start);
    ASSERT_TRUE(gfx::begin_frame());
    detail::FramePacket& packet = kiln_test::current_packet();
    const uint32_t W = packet.efb.frameBuffer.size.width, H = packet.efb.frameBuffer.size.height;
    ASSERT_GT(W, 64u);
    ASSERT_GT(H, 64u);
    const gfx::ClipRect all{0, 0, int32_t(W), int32_t(H)};

    // Whole target, every channel and depth: the next pass clears by its load operation, no clear draw.
    gfx::copy_disp(all, true, true, true, unit(whole), 0.0f, 0, 0);
    const detail::RenderPass& resumed = packet.passes.back();
    EXPECT_TRUE(resumed.colorAttachments[0].clear);
    EXPECT_TRUE(resumed.clearDepth);
    EXPECT_EQ(gfx::get_last_draw_command<gfx::clear::DrawData>(), nullptr);
    // Colour without alpha over the whole target: a clear draw writing red, green and blue.
    gfx::copy_disp(all, true, false, false, unit(part), 0.0f, 0, 0);
    const detail::RenderPass& drawn = packet.passes.back();
    EXPECT_FALSE(drawn.colorAttachments[0].clear);
    ASSERT_EQ(drawn.commands.size(), 3u);  // the clear draw, then the viewport and scissor again
    EXPECT_EQ(drawn.commands[0].type, detail::CommandType::Draw);
    // A partial rectangle, clamped to the target: alpha and colour by a clear draw.
    gfx::copy_disp({int32_t(W) - 16, -8, 64, 24}, true, true, false, unit(part), 0.0f, 0, 0);
    gfx::copy_disp(all, false, false, false, {}, 0.0f, 0, 0);
    gfx::finish();
    end_and_wait();

    Picture want(W, H, whole);
    want.paint(all, part, true, false);
    want.paint({int32_t(W) - 16, 0, 16, 16}, part, true, true);
    const webgpu::TextureWithSampler xfb = detail::xfb_present_source();
    ASSERT_EQ(xfb.size.width, W);
    ASSERT_EQ(xfb.size.height, H);
    EXPECT_EQ(mismatches(kiln::test::read_texture_4bpp(xfb.texture, W, H), want.bytes(xfb.format)), 0u);
}

TEST_F(Encode, ADisplayCopyAtARowOffsetFillsTheLowerRowsOfTheXfb) {
    const Rgba fill{90, 80, 70, 255};
    kiln::gx::g_gxState.clearColor = unit(fill);
    ASSERT_TRUE(gfx::begin_frame());
    const detail::FramePacket& packet = kiln_test::current_packet();
    const uint32_t W = packet.efb.frameBuffer.size.width;
    ASSERT_GE(packet.efb.frameBuffer.size.height, 480u);
    // First a display copy that puts a known colour into the top rows of the same 480-row target.
    gfx::copy_disp({0, 0, int32_t(W), 480}, true, true, false, unit({5, 6, 7, 8}), 0.0f, 0, 480);
    gfx::copy_disp({0, 0, int32_t(W), 480}, false, false, false, {}, 0.0f, 240, 480);
    gfx::finish();
    end_and_wait();
    const webgpu::TextureWithSampler xfb = detail::xfb_present_source();
    ASSERT_EQ(xfb.size.height, 480u);
    Picture want(W, 480, fill);
    want.paint({0, 240, int32_t(W), 240}, {5, 6, 7, 8}, true, true);  // 240 rows of the second copy
    EXPECT_EQ(mismatches(kiln::test::read_texture_4bpp(xfb.texture, W, 480), want.bytes(xfb.format)), 0u);
}

TEST_F(Encode, ADepthOnlyClearZeroesTheNormalsAndLeavesTheColour) {
    // A snapshot asking for normals turns the normal buffer on from the next frame.
    ASSERT_TRUE(gfx::begin_frame());
    gfx::ResolvedTargets targets;
    ASSERT_TRUE(gfx::resolve_pass({false, false, true}, targets));
    gfx::finish();
    end_and_wait();
    const Rgba colour{40, 50, 60, 255};
    kiln::gx::g_gxState.clearColor = unit(colour);
    ASSERT_TRUE(gfx::begin_frame());
    detail::FramePacket& packet = kiln_test::current_packet();
    ASSERT_TRUE(gfx::has_normal_attachment());
    const uint32_t W = packet.efb.frameBuffer.size.width, H = packet.efb.frameBuffer.size.height;
    packet.passes[0].colorAttachments[1].clearColor = {1.0f, 1.0f, 1.0f, 1.0f};  // normals that a clear must undo
    gfx::clear_rect({4, 4, 8, 8}, false, false, true, {1.0f, 1.0f, 1.0f, 1.0f}, 0.5f);
    const kiln::gfx::efb::State efb = packet.efb;  // the packet is reset once the frame is done
    gfx::finish();
    end_and_wait();

    Picture normals(W, H, {255, 255, 255, 255});
    normals.paint({4, 4, 8, 8}, {0, 0, 0, 0}, true, true);
    // RGB10A2 read as bytes: all ones or all zeros, so the model is the same bytes.
    EXPECT_EQ(mismatches(kiln::test::read_texture_4bpp(efb.normalBuffer.texture, W, H),
                         normals.bytes(wgpu::TextureFormat::RGBA8Unorm)),
              0u);
    EXPECT_EQ(mismatches(kiln::test::read_texture_4bpp(efb.frameBuffer.texture, W, H),
                         Picture(W, H, colour).bytes(efb.frameBuffer.format)),
              0u);
}

// Custom draws: the first moves the viewport and scissor to one texel; the second fills what it is given with a
// pipeline made from the draw context's layout, so it shows the state the encoder applied again in between.
void shrink_state(const gfx::DrawContext&, const wgpu::RenderPassEncoder& pass, const void*, uint32_t, void*) {
    pass.SetViewport(0, 0, 1, 1, 0, 1);
    pass.SetScissorRect(0, 0, 1, 1);
}

void fill(const gfx::DrawContext& context, const wgpu::RenderPassEncoder& pass, const void*, uint32_t, void*) {
    static constexpr const char* kShader = R"(
@vertex fn vs(@builtin(vertex_index) i: u32) -> @builtin(position) vec4f {
    let p = array(vec2f(-1.0, 1.0), vec2f(-1.0, -3.0), vec2f(3.0, 1.0));
    return vec4f(p[i], 0.0, 1.0);
}
@fragment fn fs() -> @location(0) vec4f { return vec4f(1.0, 0.0, 1.0, 1.0); }
)";
    wgpu::ShaderSourceWGSL wgsl{};
    wgsl.code = kShader;
    wgpu::ShaderModuleDescriptor md{};
    md.nextInChain = &wgsl;
    const wgpu::ShaderModule module = context.device.CreateShaderModule(&md);
    wgpu::ColorTargetState targets[8]{};
    for (uint32_t i = 0; i < context.layout.colorCount; ++i) {
        targets[i].format = context.layout.colors[i].format;
        if (i > 0) targets[i].writeMask = wgpu::ColorWriteMask::None;
    }
    wgpu::FragmentState fs{};
    fs.module = module;
    fs.entryPoint = "fs";
    fs.targetCount = context.layout.colorCount;
    fs.targets = targets;
    wgpu::DepthStencilState depth{};
    depth.format = context.layout.depthFormat;
    depth.depthWriteEnabled = wgpu::OptionalBool::False;
    depth.depthCompare = wgpu::CompareFunction::Always;
    wgpu::RenderPipelineDescriptor pd{};
    pd.vertex.module = module;
    pd.vertex.entryPoint = "vs";
    pd.fragment = &fs;
    pd.depthStencil = context.layout.depthFormat != wgpu::TextureFormat::Undefined ? &depth : nullptr;
    pd.multisample.count = context.layout.sampleCount;
    pass.SetPipeline(context.device.CreateRenderPipeline(&pd));
    pass.Draw(3, 1, 0, 0);
}

TEST_F(Encode, AfterACustomDrawTheRecordedViewportAndScissorApplyAgain) {
    const uint64_t shrink = gfx::register_draw_type({"shrink", shrink_state, nullptr});
    const uint64_t filler = gfx::register_draw_type({"fill", fill, nullptr});
    kiln::gx::g_gxState.clearColor = {0.0f, 0.0f, 0.0f, 1.0f};
    ASSERT_TRUE(gfx::begin_frame());
    detail::FramePacket& packet = kiln_test::current_packet();
    const uint32_t W = packet.efb.frameBuffer.size.width, H = packet.efb.frameBuffer.size.height;
    gfx::set_viewport({0, 0, float(W), float(H), 0, 1});
    gfx::set_scissor({8, 4, 16, 12});
    ASSERT_TRUE(gfx::push_custom_draw(shrink, nullptr, 0));
    ASSERT_TRUE(gfx::push_custom_draw(filler, nullptr, 0));
    const kiln::gfx::efb::State efb = packet.efb;
    gfx::finish();
    end_and_wait();
    Picture want(W, H, {0, 0, 0, 255});
    want.paint({8, 4, 16, 12}, {255, 0, 255, 255}, true, true);
    EXPECT_EQ(mismatches(kiln::test::read_texture_4bpp(efb.frameBuffer.texture, W, H), want.bytes(efb.frameBuffer.format)),
              0u);
}

// The encoder task notes how much of the vertex arena the encoder had copied to the GPU when the task ran.
struct TaskProbe {
    const detail::FramePacket* packet = nullptr;
    uint32_t copiedAtTask = 0;
    bool completed = false;
    uint32_t completedSize = 0;
    uint8_t completedFirst = 0;
};

void note_copied(const gfx::EncoderTaskContext& context, const wgpu::CommandEncoder&, const void*, uint32_t,
                 void* user) {
    auto* probe = static_cast<TaskProbe*>(user);
    if (context.vertexBuffer) probe->copiedAtTask = probe->packet->copied.vertexBytes;
}

void task_done(const gfx::EncoderTaskCompletionContext& context, const void* payload, uint32_t size, void* user) {
    auto* probe = static_cast<TaskProbe*>(user);
    probe->completed = static_cast<bool>(context.device);
    probe->completedSize = size;
    probe->completedFirst = static_cast<const uint8_t*>(payload)[0];
}

TEST_F(Encode, ArenaBytesReachTheGpuBeforeTheOperationThatCapturedThemAndNoLater) {
    TaskProbe probe;
    const uint64_t type = gfx::register_encoder_task_type({"probe", note_copied, &probe, task_done});
    ASSERT_NE(type, 0u);

    ASSERT_TRUE(gfx::begin_frame());
    detail::FramePacket& packet = kiln_test::current_packet();
    probe.packet = &packet;
    const uint8_t first[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_EQ(gfx::push_verts(first, sizeof(first), 0), (gfx::Range{0, 10}));
    const uint8_t payload[3] = {42, 43, 44};
    ASSERT_TRUE(gfx::push_encoder_task(type, payload, sizeof(payload)));
    const uint8_t later[4] = {0xAA, 0xBB, 0xCC, 0xDD};
    EXPECT_EQ(gfx::push_verts(later, sizeof(later), 4), (gfx::Range{12, 4}));
    gfx::finish();
    // The task came between the sealed pass and its continuation.
    ASSERT_GE(packet.ops.size(), 3u);
    EXPECT_EQ(packet.ops[0].type, detail::FrameOpType::Pass);
    EXPECT_EQ(packet.ops[1].type, detail::FrameOpType::EncoderTask);
    EXPECT_EQ(packet.ops[1].vertexMark, 10u);
    EXPECT_EQ(packet.ops[2].type, detail::FrameOpType::Pass);
    EXPECT_EQ(packet.ops[2].vertexMark, 16u);
    end_and_wait();

    EXPECT_EQ(probe.copiedAtTask, 10u);  // the bytes before the task, not those after it
    EXPECT_TRUE(probe.completed);
    EXPECT_EQ(probe.completedSize, 3u);
    EXPECT_EQ(probe.completedFirst, 42);
}

TEST(EncodeRules, StagingSpansScissorsLabelsAndDepthCopyFormats) {
    EXPECT_EQ(detail::staging_span(6, 10).offset, 4u);
    EXPECT_EQ(detail::staging_span(6, 10).size, 8u);
    EXPECT_EQ(detail::staging_span(0, 1).size, 4u);
    EXPECT_EQ(detail::staging_span(16, 32).offset, 16u);
    EXPECT_EQ(detail::staging_span(16, 32).size, 16u);

    using S = detail::ScissorRect;
    EXPECT_EQ(detail::clamp_scissor({600, 0, 100, 100}, 640, 480), (S{600, 0, 40, 100}));
    EXPECT_EQ(detail::clamp_scissor({700, 0, 100, 100}, 640, 480), (S{640, 0, 0, 100}));
    EXPECT_EQ(detail::clamp_scissor({-5, 10, 100, 100}, 640, 480), (S{640, 10, 0, 100}));  // unsigned, as WebGPU
    EXPECT_EQ(detail::clamp_scissor({0, 0, 640, 480}, 640, 480), (S{0, 0, 640, 480}));

    detail::RenderPass pass;
    pass.label = "EFB";
    EXPECT_EQ(detail::pass_label(pass, 3), "EFB 3");
    pass.label.clear();
    EXPECT_EQ(detail::pass_label(pass, 5), "Render pass 5");

    for (uint32_t f = 0; f < 0x40; ++f) {
        const bool depth = f == 0x11 || f == 0x13 || f == 0x16 || f == 0x30 || f == 0x39 || f == 0x3A || f == 0x3C;
        EXPECT_EQ(detail::is_depth_copy_format(static_cast<GXTexFmt>(f)), depth) << f;
    }
}

TEST(EncodeRules, ClearShadersWriteWhatTheConfigurationAsks) {
    gfx::RenderTargetLayout layout;
    layout.colorCount = 2;
    layout.colors[0] = {0, wgpu::TextureFormat::RGBA8Unorm, 640, 480};
    layout.colors[1] = {1, wgpu::TextureFormat::RGB10A2Unorm, 640, 480};
    gfx::clear::PipelineConfig depthOnly;
    depthOnly.depth = 1;
    EXPECT_EQ(gfx::clear::fragment_source(depthOnly, layout),
              "\nstruct FragmentOutput {\n    @location(1) normal1: vec4f,\n};\n@fragment\nfn fs_main() -> "
              "FragmentOutput {\n    var out: FragmentOutput;\n    out.normal1 = vec4f(0.0);\n    return out;\n}\n");
    gfx::clear::PipelineConfig colour;
    colour.colour = 1;
    EXPECT_NE(gfx::clear::fragment_source(colour, layout).find("@location(0) color: vec4f"), std::string::npos);
    EXPECT_EQ(gfx::clear::fragment_source(gfx::clear::PipelineConfig{}, layout), "\n@fragment\nfn fs_main() {\n}\n");
    EXPECT_EQ(gfx::clear::PipelineConfig{}.version, 5u);
}

}  // namespace
