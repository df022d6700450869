// EFB copies and clears of the GX state in frames on lavapipe: which copy texture a texture copy lands in (a part
// of a taller copy of this frame, or a whole texture of its own at the render scale), the recent-source ring, the
// display copy's switch and row scaling, and the clear's rectangle, channels and depth.
#include "gx_stream.h"

#include "kiln/core/config.h"
#include "kiln/gfx/clear.h"
#include "kiln/gfx/frame.h"
#include "kiln/gfx/recorder.h"
#include "kiln/gx/efb_copy.h"
#include "kiln/gx/fifo.h"
#include "kiln/gx/gx.h"
#include "kiln/gx/texture.h"
#include "tests/kiln/gfx/gfx_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>

namespace {

namespace gfx = kiln::gfx;
namespace gx = kiln::gx;
using gx::g_gxState;

constexpr uintptr_t kBase = 0x8040'0000;
const void* at(uintptr_t address) { return reinterpret_cast<const void*>(address); }

class EfbCopy : public kiln_test::LayerTest {
protected:
    void SetUp() override {
        LayerTest::SetUp();
        gx::reset_state();
        g_gxState.drawsBlocking = 1;
        ASSERT_TRUE(gfx::begin_frame());
        m_open = true;
        g_gxState.pixelFormat = 1;
    }
    void TearDown() override {
        if (m_open) end();
        kiln::g_config.enableDisplayCopies = false;
    }
    void end() {
        kiln_test::end_frame(kiln_test::submit_encoder);
        gfx::synchronize();
        m_open = false;
    }
    // Sets the copy's GX state and copies; the pass the copy ended.
    const gfx::detail::RenderPass& copy(uintptr_t dst, uint32_t width, uint32_t height, uint32_t format,
                                        bool clear = false) {
        g_gxState.copySrcRect = {0, 0, int32_t(width), int32_t(height)};
        g_gxState.copyParams = {width, height, format};
        gx::copy_tex(at(dst), clear);
        const auto& passes = kiln_test::current_packet().passes;
        return passes[passes.size() - 2];
    }
    static std::shared_ptr<gfx::TextureRef> texture_at(uintptr_t dst) { return g_gxState.copyTextures[dst].texture; }
    bool m_open = false;
};

// I8 copies 64 texels wide: rows of 8 x 4 blocks of 32 bytes, 256 bytes a row of blocks.
constexpr uint32_t kRow = 256;

TEST_F(EfbCopy, ACopyInsideATallerCopyOfThisFrameDrawsIntoItsRows) {
    // Render and logical size are the same offscreen, so a texture's rows are its GX rows.
    gfx::begin_offscreen(64, 64);
    copy(kBase, 64, 32, GX_TF_I8);
    copy(kBase + 0x10000, 64, 64, GX_TF_I8);  // taller: wins over the first
    const auto tallest = texture_at(kBase + 0x10000);
    const auto first = texture_at(kBase);
    ASSERT_TRUE(first && tallest);
    struct Case {
        const char* what;
        uintptr_t dst;
        uint32_t width, height, format;
        std::shared_ptr<gfx::TextureRef> into;  // null: a whole copy into a texture of its own
        gfx::ClipRect rect;
    };
    const Case cases[] = {
        {"at the start of the first", kBase, 64, 8, GX_TF_I8, first, {0, 0, 64, 8}},
        {"two rows of blocks in, two candidates", kBase + 0x10000 + 2 * kRow, 64, 8, GX_TF_I8, tallest, {0, 8, 64, 8}},
        {"past the end of the first", kBase + 7 * kRow, 64, 8, GX_TF_I8, nullptr, {}},
        {"not on a row of blocks", kBase + 100, 64, 8, GX_TF_I8, nullptr, {}},
        {"another width", kBase, 32, 8, GX_TF_I8, nullptr, {}},
        {"another format", kBase, 64, 8, GX_CTF_R8, nullptr, {}},
        {"a format without blocks", kBase, 64, 8, 7, nullptr, {}},
        {"not shorter", kBase + 0x10000, 64, 64, GX_TF_I8, nullptr, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Whole copies replace the table entry of their address: start each case from the two copies above.
        g_gxState.copyTextures[kBase].texture = first;
        g_gxState.copyTextures[kBase].key = {at(kBase), 64, 32, GX_TF_I8};
        g_gxState.copyTextures[kBase].copyWidth = 64;
        g_gxState.copyTextures[kBase].copyHeight = 32;
        g_gxState.copyTextures[kBase + 0x10000].texture = tallest;
        const uint32_t before =
            g_gxState.copyTextures[kBase].useCount + g_gxState.copyTextures[kBase + 0x10000].useCount;
        const gfx::detail::RenderPass& pass = copy(c.dst, c.width, c.height, c.format);
        if (c.into) {
            EXPECT_EQ(pass.efbCopy.destination, c.into);
            EXPECT_EQ(pass.efbCopy.dstRect, c.rect);
            EXPECT_EQ(g_gxState.copyTextures[kBase].useCount + g_gxState.copyTextures[kBase + 0x10000].useCount,
                      before + 1);
        } else {
            EXPECT_EQ(pass.efbCopy.dstRect, (gfx::ClipRect{}));
            EXPECT_EQ(pass.efbCopy.destination->size.width, c.width);
            EXPECT_EQ(pass.efbCopy.destination->size.height, c.height);
            EXPECT_EQ(g_gxState.copyTextures[c.dst].copyWidth, c.width);
            EXPECT_EQ(g_gxState.copyTextures[c.dst].copyHeight, c.height);
        }
        EXPECT_EQ(uint32_t(pass.efbCopy.format), c.format);
    }
    gfx::end_offscreen();
}

TEST_F(EfbCopy, ScaledRowsThatRoundToNothingAndCopiesOfEarlierFramesAreCopiedWhole) {
    gfx::begin_offscreen(64, 64);
    copy(kBase, 64, 32, GX_TF_I8);
    const auto whole = texture_at(kBase);
    // A texture of 1 row for 32 GX rows: rows 8 to 12 scale to rows 0 to 0.
    g_gxState.copyTextures[kBase].texture = gfx::new_conv_texture(64, 1, GX_TF_I8, "short");
    EXPECT_EQ(copy(kBase + 2 * kRow, 64, 4, GX_TF_I8).efbCopy.dstRect, (gfx::ClipRect{}));
    // Rows 0 to 16 of 32 land in rows 0 to 1 of two.
    g_gxState.copyTextures[kBase].texture = gfx::new_conv_texture(64, 2, GX_TF_I8, "half");
    EXPECT_EQ(copy(kBase, 64, 16, GX_TF_I8).efbCopy.dstRect, (gfx::ClipRect{0, 0, 64, 1}));
    gfx::end_offscreen();
    end();
    gx::texture::end_frame();  // as the frame driver does at each frame's end

    ASSERT_TRUE(gfx::begin_frame());
    m_open = true;
    gfx::begin_offscreen(64, 64);
    g_gxState.copyTextures[kBase].texture = whole;
    EXPECT_EQ(copy(kBase, 64, 8, GX_TF_I8).efbCopy.dstRect, (gfx::ClipRect{}));
    gfx::end_offscreen();
}

TEST_F(EfbCopy, WholeCopiesFollowTheRenderScaleUnlessThePolicyStopsIt) {
    const gfx::RenderTargetSize target = gfx::get_render_target_size();
    const gx::FbSize logical = gx::logical_fb_size();
    ASSERT_GT(logical.width, 0u);
    const auto scaled = [](uint32_t v, uint32_t to, uint32_t from) {
        return std::max<uint32_t>(1, uint32_t(std::lround(double(v) * to / from)));
    };
    const auto* pass = &copy(kBase, 320, 240, GX_CTF_R8);
    EXPECT_EQ(pass->efbCopy.destination->size.width, scaled(320, target.width, logical.width));
    EXPECT_EQ(pass->efbCopy.destination->size.height, scaled(240, target.height, logical.height));
    EXPECT_EQ(g_gxState.copyTextures[kBase].copyWidth, 320u);
    g_gxState.viewportPolicy = 2;
    pass = &copy(kBase + 0x10000, 320, 240, GX_CTF_R8);
    EXPECT_EQ(pass->efbCopy.destination->size.width, 320u);
    EXPECT_EQ(pass->efbCopy.destination->size.height, 240u);
    g_gxState.viewportPolicy = 0;
    // A texel that the scale would round away still makes a texture.
    g_gxState.copySrcRect = {0, 0, 1, 1};
    g_gxState.copyParams = {1, 1, GX_CTF_R8};
    gfx::begin_offscreen(4, 4);
    g_gxState.copyTextures.clear();
    gx::copy_tex(at(kBase + 0x20000), false);
    EXPECT_GE(texture_at(kBase + 0x20000)->size.width, 1u);
    gfx::end_offscreen();
}

TEST_F(EfbCopy, TheRecentSourceRingTakesARepeatedSourceOnce) {
    copy(kBase, 64, 32, GX_CTF_R8);
    copy(kBase + 0x10000, 64, 32, GX_CTF_R8);
    EXPECT_EQ(g_gxState.recentCopyRectIndex, 1u);
    copy(kBase, 32, 32, GX_CTF_R8);
    EXPECT_EQ(g_gxState.recentCopyRectIndex, 2u);
    EXPECT_EQ(g_gxState.recentCopyRects[1], (gx::Rect{0, 0, 32, 32}));
}

TEST_F(EfbCopy, DisplayCopiesTakeEffectOnlyWhenEnabledWithTheirRowsScaled) {
    auto& packet = kiln_test::current_packet();
    g_gxState.displayCopyRect = {0, 0, 64, 32};
    g_gxState.displayCopyDest = 10;
    g_gxState.displayCopyLines = 40;
    const size_t passes = packet.passes.size();
    gx::copy_disp(true);
    EXPECT_EQ(packet.passes.size(), passes);  // nothing recorded, the clear neither

    kiln::g_config.enableDisplayCopies = true;
    gx::copy_disp(false);
    ASSERT_EQ(packet.passes.size(), passes + 1);
    const gfx::detail::RenderPass& ended = packet.passes[passes - 1];
    ASSERT_TRUE(ended.xfbCopy.destination);
    const float s = float(gfx::get_render_target_size().height) / float(gx::logical_fb_size().height);
    EXPECT_EQ(ended.xfbCopy.rowOffset, uint32_t(10 * s + 0.5f));
    EXPECT_EQ(ended.xfbCopy.destination.GetHeight(), uint32_t(40 * s + 0.5f));
}

TEST_F(EfbCopy, ClearsMapTheirRectangleAndClearAlphaOnlyOnAnEfbWithAlpha) {
    gfx::begin_offscreen(64, 64);  // logical and render sizes equal
    // The clear draw is followed by the viewport and scissor it restores.
    const auto last_clear = [] {
        const gfx::clear::DrawData* found = nullptr;
        for (const gfx::detail::Command& command : kiln_test::current_packet().passes.back().commands) {
            if (command.type == gfx::detail::CommandType::Draw &&
                command.data.draw.encode == &gfx::encode_draw<gfx::clear::DrawData>) {
                found = reinterpret_cast<const gfx::clear::DrawData*>(command.data.draw.payload);
            }
        }
        return found;
    };
    const auto pipeline = [](bool colour, bool alpha, bool depth) {
        gfx::clear::PipelineConfig config;
        config.colour = colour;
        config.alpha = alpha;
        config.depth = depth;
        return gfx::clear::pipeline_ref(config);
    };
    gx::clear_efb({4, 8, 16, 12}, false, true, true, true, {255, 0, 51, 102}, 0x800000);
    ASSERT_NE(last_clear(), nullptr);
    EXPECT_EQ(last_clear()->rect, (gfx::ClipRect{4, 8, 16, 12}));
    EXPECT_FLOAT_EQ(float(last_clear()->colour.r), 1.0f);
    EXPECT_FLOAT_EQ(float(last_clear()->colour.b), 0.2f);
    EXPECT_FLOAT_EQ(float(last_clear()->colour.a), 0.4f);
    EXPECT_FLOAT_EQ(last_clear()->depth, 1.0f - 8388608.0f / 16777215.0f);
    EXPECT_EQ(last_clear()->pipeline, pipeline(true, true, true));

    g_gxState.pixelFormat = 0;  // RGB8_Z24: no alpha to clear
    gx::clear_efb({0, 0, 1, 1}, true, true, true, true, {}, 0);
    EXPECT_EQ(last_clear()->rect, (gfx::ClipRect{0, 0, 64, 64}));  // whole target
    EXPECT_EQ(last_clear()->pipeline, pipeline(true, false, true));
    EXPECT_FLOAT_EQ(last_clear()->depth, 1.0f);

    // The clear command of the stream: a rectangle, colour and depth flags, the colour bytes and the depth.
    g_gxState.pixelFormat = 1;
    gx::test::GxStream stream;
    stream.kiln(0x0052).u8(0x05).u32(10).u32(20).u32(30).u32(40).u8(5).u8(6).u8(7).u8(8).u32(9);
    ASSERT_EQ(gx::fifo::process(stream.bytes.data(), uint32_t(stream.bytes.size())), stream.bytes.size());
    EXPECT_EQ(last_clear()->rect, (gfx::ClipRect{10, 20, 30, 40}));
    EXPECT_FLOAT_EQ(float(last_clear()->colour.g), 6.0f / 255.0f);
    EXPECT_FLOAT_EQ(last_clear()->depth, 1.0f - 9.0f / 16777215.0f);
    EXPECT_EQ(last_clear()->pipeline, pipeline(true, false, true));
    gfx::end_offscreen();
}

}  // namespace
