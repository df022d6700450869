// The seam blend of the menu tiling on lavapipe: the draw of "menu seams" over a known picture, read back and
// compared pixel by pixel with a model of the bands written here (mirror axes, smoothstep, texel clamp); and the
// blend queued by the bridge in a real frame, over a picture of cleared stripes.
#include "tests/kiln/gfx/gfx_fixture.h"
#include "tests/kiln/gpu_readback.h"

#include "kiln/gfx/efb.h"
#include "kiln/gfx/encode.h"
#include "rt/gfx/gx_seams.h"
#include "rt/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

namespace {

namespace gfx = kiln::gfx;
namespace webgpu = kiln::webgpu;

using Rgba = std::array<uint8_t, 4>;
using Picture = std::function<Rgba(uint32_t x, uint32_t y)>;

// The model of the blend: what pixel (px, y) of a W x H pass becomes, or nothing when no band covers its centre.
// Axis of seam j: W/2 -+ (H * 2/3 * (2j + 1) - H/240); the band runs band * H outward from it; the pixel fades from
// the texel mirrored about the axis (clamped to the picture) to its own by smoothstep of the distance.
bool modelPixel(const Picture& snapshot, uint32_t w, uint32_t h, float band, uint32_t copies, uint32_t px,
                uint32_t y, std::array<double, 4>& out) {
    const double x = px + 0.5, width = double(h) * band;
    for (uint32_t j = 0; j < copies; ++j) {
        const double d = h * (2.0 / 3.0) * (2 * j + 1) - h / 240.0;
        for (int side : {-1, 1}) {
            const double axis = w / 2.0 + side * d;
            const double from = side * (x - axis);  // distance outward from the axis
            if (!(from >= 0 && from < width)) continue;
            const double s = std::clamp(from / width, 0.0, 1.0);
            const double t = s * s * (3 - 2 * s);
            const auto mx = uint32_t(std::clamp<double>(std::floor(2 * axis - x), 0, w - 1));
            const Rgba a = snapshot(mx, y), b = snapshot(px, y);
            for (int c = 0; c < 4; ++c) out[c] = a[c] * (1 - t) + b[c] * t;
            return true;
        }
    }
    return false;
}

// Checks every pixel of a read-back W x H RGBA picture: inside the bands against the model, elsewhere against
// what the target held before. Within 1 of 255 per channel (the draw's unorm rounding). Columns `skip` says may go
// either way are not compared.
void expectBlend(const std::vector<uint8_t>& got, const Picture& snapshot, const Picture& before, uint32_t w,
                 uint32_t h, float band, uint32_t copies, const std::function<bool(uint32_t x)>& skip = nullptr) {
    ASSERT_EQ(got.size(), size_t(w) * h * 4);
    uint32_t inBands = 0, wrong = 0;
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            std::array<double, 4> want{};
            const bool blended = modelPixel(snapshot, w, h, band, copies, x, y, want);
            if (blended) {
                ++inBands;
            } else {
                const Rgba b = before(x, y);
                for (int c = 0; c < 4; ++c) want[c] = b[c];
            }
            if (skip && skip(x)) continue;
            const uint8_t* p = got.data() + (size_t(y) * w + x) * 4;
            for (int c = 0; c < 4; ++c) {
                if (std::abs(p[c] - want[c]) > 1.0 && wrong++ < 10) {
                    ADD_FAILURE() << "pixel " << x << "," << y << " channel " << c << ": " << int(p[c]) << " against "
                                  << want[c] << (blended ? " (band)" : " (outside)");
                }
            }
        }
    }
    EXPECT_EQ(wrong, 0u);
    // Two bands of band * H columns per copy, every row.
    EXPECT_NEAR(double(inBands) / h, 2.0 * copies * band * h, 2.0 * copies);
}

std::vector<uint8_t> pixels(const Picture& picture, uint32_t w, uint32_t h) {
    std::vector<uint8_t> out;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const Rgba p = picture(x, y);
            out.insert(out.end(), p.begin(), p.end());
        }
    return out;
}

wgpu::Texture texture(uint32_t w, uint32_t h, wgpu::TextureFormat format, wgpu::TextureUsage usage) {
    wgpu::TextureDescriptor desc{};
    desc.size = {w, h, 1};
    desc.format = format;
    desc.usage = usage;
    return webgpu::g_device.CreateTexture(&desc);
}

// A pass as the graphics layer opens one: an RGBA8 target holding a picture, with a normal buffer (holding another)
// beside it and a depth buffer cleared to 0.25 when asked; draw() calls the seam draw in it once per record.
struct SeamPass {
    SeamPass(uint32_t width, uint32_t height, const Picture& picture, bool depthBuffer, const Picture* normalPicture)
        : w(width), h(height) {
        const wgpu::TextureUsage usage =
            wgpu::TextureUsage::RenderAttachment | wgpu::TextureUsage::CopySrc | wgpu::TextureUsage::CopyDst;
        colour = texture(w, h, wgpu::TextureFormat::RGBA8Unorm, usage);
        kiln::test::write_texture_4bpp(colour, pixels(picture, w, h), w, h);
        layout.colorCount = 1;
        layout.colors[0] = {0, wgpu::TextureFormat::RGBA8Unorm, w, h};
        if (normalPicture != nullptr) {
            normal = texture(w, h, wgpu::TextureFormat::RGBA8Unorm, usage);
            kiln::test::write_texture_4bpp(normal, pixels(*normalPicture, w, h), w, h);
            layout.colorCount = 2;
            layout.colors[1] = {1, wgpu::TextureFormat::RGBA8Unorm, w, h};
        }
        if (depthBuffer) {
            depth = texture(w, h, wgpu::TextureFormat::Depth32Float,
                            wgpu::TextureUsage::RenderAttachment | wgpu::TextureUsage::CopySrc);
            layout.depthFormat = wgpu::TextureFormat::Depth32Float;
        }
        gfx::detail::finalize_render_target_layout(layout);
    }

    struct Record {
        const void* data;
        uint32_t size;
    };
    void draw(const std::vector<Record>& records) const {
        std::array<wgpu::RenderPassColorAttachment, 2> colours{};
        for (wgpu::RenderPassColorAttachment& a : colours) {
            a.loadOp = wgpu::LoadOp::Load;
            a.storeOp = wgpu::StoreOp::Store;
        }
        colours[0].view = colour.CreateView();
        if (normal) colours[1].view = normal.CreateView();
        wgpu::RenderPassDepthStencilAttachment depthAttachment{};
        if (depth) depthAttachment.view = depth.CreateView();
        depthAttachment.depthLoadOp = wgpu::LoadOp::Clear;
        depthAttachment.depthStoreOp = wgpu::StoreOp::Store;
        depthAttachment.depthClearValue = 0.25f;
        wgpu::RenderPassDescriptor desc{};
        desc.colorAttachmentCount = layout.colorCount;
        desc.colorAttachments = colours.data();
        desc.depthStencilAttachment = depth ? &depthAttachment : nullptr;

        const gfx::DrawContext context{webgpu::g_device, webgpu::g_queue, {}, {}, {}, {}, layout};
        const wgpu::CommandEncoder encoder = webgpu::g_device.CreateCommandEncoder();
        const wgpu::RenderPassEncoder pass = encoder.BeginRenderPass(&desc);
        for (const Record& r : records) rt::gfx::seamDraw(context, pass, r.data, r.size, nullptr);
        pass.End();
        const wgpu::CommandBuffer commands = encoder.Finish();
        webgpu::g_queue.Submit(1, &commands);
    }

    uint32_t w, h;
    wgpu::Texture colour, normal, depth;
    gfx::RenderTargetLayout layout;
};

class SeamDraw : public kiln_test::LayerTest {};

// A snapshot-like picture whose neighbouring texels all differ (a texel off is seen), a different one in the target
// (inside the bands nothing of it may show), and a depth buffer and a normal buffer the draw must leave alone. Two
// copies and then one again on the same target layout: the uniform must follow.
TEST_F(SeamDraw, BandsAreTheirMirrorImagesFadingOutward) {
    constexpr uint32_t w = 1024, h = 240;
    const Picture snapshot = [](uint32_t x, uint32_t y) {
        return Rgba{uint8_t(x * 37 + y * 11), uint8_t(x * 5 + y * 71), uint8_t(x ^ y), uint8_t(255 - (x * 13 + y) % 200)};
    };
    const Picture before = [](uint32_t x, uint32_t y) {
        return Rgba{uint8_t(y), uint8_t(x), 200, uint8_t(x + y)};
    };
    const wgpu::Texture snap = texture(w, h, wgpu::TextureFormat::RGBA8Unorm,
                                       wgpu::TextureUsage::TextureBinding | wgpu::TextureUsage::CopyDst);
    kiln::test::write_texture_4bpp(snap, pixels(snapshot, w, h), w, h);
    const wgpu::TextureView snapView = snap.CreateView();

    struct Case {
        uint32_t copies;
        bool depth, normal;
    } cases[] = {{1, false, false}, {2, true, false}, {1, true, false}, {2, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.copies << " copies, depth " << c.depth << ", normal " << c.normal);
        const SeamPass target(w, h, before, c.depth, c.normal ? &snapshot : nullptr);
        // The record carries a reference of its own, as the bridge gives it.
        wgpuTextureViewAddRef(snapView.Get());
        const rt::gfx::SeamRecord record{snapView.Get(), 0.08f, c.copies};
        target.draw({{&record, sizeof record}});

        expectBlend(kiln::test::read_texture_4bpp(target.colour, w, h), snapshot, before, w, h, 0.08f, c.copies);
        if (c.normal) {
            EXPECT_EQ(kiln::test::read_texture_4bpp(target.normal, w, h), pixels(snapshot, w, h));
        }
        if (c.depth) {
            const std::vector<uint8_t> depths = kiln::test::read_texture_4bpp(target.depth, w, h);
            ASSERT_EQ(depths.size(), size_t(w) * h * 4);
            for (size_t i = 0; i < depths.size(); i += 4) {
                float v = 0;
                std::memcpy(&v, depths.data() + i, 4);
                if (v != 0.25f) {
                    ADD_FAILURE() << "depth written at texel " << i / 4 << ": " << v;
                    break;
                }
            }
        }
    }
    EXPECT_FALSE(kiln_test::logged_prefix(KILN_LOG_ERROR, "kiln::gpu", ""));
}

// A record of another size, or without a view, draws nothing.
TEST_F(SeamDraw, OnlySixteenByteRecordsWithAViewDraw) {
    constexpr uint32_t w = 256, h = 64;
    const Picture before = [](uint32_t x, uint32_t y) { return Rgba{uint8_t(x), uint8_t(y), 9, 255}; };
    const SeamPass target(w, h, before, false, nullptr);
    const wgpu::Texture snap = texture(w, h, wgpu::TextureFormat::RGBA8Unorm,
                                       wgpu::TextureUsage::TextureBinding | wgpu::TextureUsage::CopyDst);
    kiln::test::write_texture_4bpp(snap, std::vector<uint8_t>(size_t(w) * h * 4, 0), w, h);
    const wgpu::TextureView snapView = snap.CreateView();
    const rt::gfx::SeamRecord empty{nullptr, 0.08f, 1};
    struct Longer {
        rt::gfx::SeamRecord record;
        uint32_t more;
    } longer{{snapView.Get(), 0.08f, 1}, 0};
    target.draw({{&empty, sizeof empty}, {&longer, sizeof longer}});
    EXPECT_EQ(kiln::test::read_texture_4bpp(target.colour, w, h), pixels(before, w, h));
}

// The layer brought up with the EFB's sample count of the parameter.
class SeamBlend : public ::testing::TestWithParam<int32_t> {
protected:
    void SetUp() override {
        m_layer.set_msaa_samples(GetParam());
        ASSERT_EQ(m_layer.up(), KILN_BACKEND_VULKAN);
        kiln::gx::g_gxState.drawsBlocking = 1;
    }
    kiln_test::Layer m_layer;
};

// The bridge's blend in a real frame: the EFB holds stripes cleared in known colours; the blend snapshots them,
// queues the draw, and the frame shows the bands of one copy (16:9), against the model over what the pass held.
TEST_P(SeamBlend, TheBridgeBlendsTheSeamsOfTheCurrentPass) {
    unsetenv("CVN_SEAM_BAND");
    rt::gfx::setSeamLayerForTests(rt::gfx::realSeamLayer());
    const rt::settings::Aspect saved = rt::settings::get().aspect;
    rt::settings::get().aspect = rt::settings::Aspect::R16x9;
    // An EFB of 2:1, so that the seams of one copy fall inside it.
    kiln_set_surface_size(960, 480, 1.0f);
    gfx::efb::set_display_aspect(2.0f);

    ASSERT_TRUE(gfx::begin_frame());
    const gfx::ReadbackCapture target = gfx::readback_capture();
    ASSERT_TRUE(target.valid);
    const uint32_t w = target.width, h = target.height;
    ASSERT_EQ(w, 960u);
    ASSERT_EQ(h, 480u);
    constexpr uint32_t kStripe = 8;
    const Picture stripes = [](uint32_t x, uint32_t) {
        const uint32_t k = x / kStripe;
        return Rgba{uint8_t(k * 53 + 20), uint8_t(k * 97 + 5), uint8_t(k * 31 + 100), 255};
    };
    for (uint32_t x = 0; x < w; x += kStripe) {
        const Rgba c = stripes(x, 0);
        gfx::clear_rect({int32_t(x), 0, int32_t(std::min(kStripe, w - x)), int32_t(h)}, true, true, true,
                        {c[0] / 255.0f, c[1] / 255.0f, c[2] / 255.0f, 1.0f}, 1.0f);
    }
    // What the blend starts from, as the pass holds it (resolved when multisampled).
    gfx::ResolvedTargets before;
    ASSERT_TRUE(gfx::resolve_pass({.color = true}, before));
    rt::gfx::seamBlend();
    gfx::ResolvedTargets after;
    ASSERT_TRUE(gfx::resolve_pass({.color = true}, after));
    ASSERT_TRUE(before.colorTexture && after.colorTexture);
    kiln_test::end_frame(kiln_test::submit_encoder);
    gfx::synchronize();
    rt::settings::get().aspect = saved;

    const std::vector<uint8_t> start = kiln::test::read_texture_4bpp(before.colorTexture, w, h);
    const std::vector<uint8_t> got = kiln::test::read_texture_4bpp(after.colorTexture, w, h);
    ASSERT_EQ(start.size(), size_t(w) * h * 4);
    ASSERT_EQ(got.size(), start.size());
    const Picture snapshot = [&](uint32_t x, uint32_t y) {
        const uint8_t* p = start.data() + (size_t(y) * w + x) * 4;
        return Rgba{p[0], p[1], p[2], p[3]};
    };
    // Pixels within one of a band's edges are partly covered when multisampled; the rest are compared.
    const double width = h * double(0.08f), d = h * (2.0 / 3.0) - h / 240.0;
    const auto nearEdge = [&](uint32_t x) {
        bool edge = false;
        for (double axis : {w / 2.0 - d, w / 2.0 + d}) {
            const double from = std::abs(x + 0.5 - axis);
            edge |= from < 1 || std::abs(from - width) < 1;
        }
        return edge;
    };
    expectBlend(got, snapshot, snapshot, w, h, 0.08f, 1, nearEdge);
    EXPECT_FALSE(kiln_test::logged_prefix(KILN_LOG_WARNING, "kiln::gfx", ""));
}

INSTANTIATE_TEST_SUITE_P(Samples, SeamBlend, ::testing::Values(1, 4));

}  // namespace
