// Placed draws, their scissor and their copies on screen: the GX C interface draws a scene for the 640 x 480 frame
// buffer into an SDL window of 4:3, 16:10 and 16:9 on lavapipe under the test's own Xvfb server, and the window's
// pixels, read from the X server, are compared with golden pictures our own model drew (placement_model.cpp,
// data/placement_*.png). A quad narrower than the screen is kept 4:3 and centred; the narrow scissor around it and a
// copy of a part of the screen such quads were drawn into must land where those quads did.
#include "gx_stream.h"
#include "tests/kiln/gfx/screen_fixture.h"
#include "tests/support/placement_model.h"
#include "tests/support/rgb_image.h"

#include "kiln/gx/gx_api.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>

namespace {

using kiln::gx::test::GxStream;
using test_support::RgbImage;
using test_support::XScreen;

// Away from edges every channel must come within 2 steps of the model: the colours are flat and copied with nearest
// sampling, so one step is the X server visual's and one the GPU's rounding.
constexpr int kTolerance = 2;

struct Window {
    uint32_t width, height;
    const char* golden;
};

// The GX enumerations the scene uses, by the console library's values.
constexpr uint32_t kTevReplace = 3, kTevPassColour = 4;
constexpr uint32_t kTexCoordNull = 0xFF, kTexMapNull = 0xFF;
constexpr uint32_t kTexGenMtx2x4 = 1, kTexGenSrcTex0 = 4, kIdentityMtx = 60, kPostIdentityMtx = 125;
constexpr uint32_t kOrthographic = 1, kCompareAlways = 7, kTexFmtRgba8 = 6;

// One copy destination: its address names the copy texture the textured quad reads.
alignas(32) std::array<uint8_t, 160 * 60 * 4> g_copyDest{};

// Each quad is the unit square, placed on the logical rectangle by a position matrix of its own, as a game gives
// each piece of its screen: a new matrix is what makes the draw path work the placement out again. The state the
// interface holds back (vertex descriptor, formats, gen mode) goes out first, as the console library's begin of a
// primitive sends it.
void load_rectangle(float x0, float y0, float x1, float y1) {
    // Device coordinates: x right, y up, the logical frame buffer from -1 to 1.
    const float left = x0 / 320.0f - 1.0f, right = x1 / 320.0f - 1.0f;
    const float top = 1.0f - y0 / 240.0f, bottom = 1.0f - y1 / 240.0f;
    const float m[3][4] = {{right - left, 0, 0, left}, {0, bottom - top, 0, top}, {0, 0, 1, 0}};
    GXLoadPosMtxImm(m, 0);
    __GXSetDirtyState();
}

constexpr std::array<std::pair<float, float>, 4> kCorners{{{0, 0}, {1, 0}, {1, 1}, {0, 1}}};

void colour_quad(float x0, float y0, float x1, float y1, std::array<uint8_t, 4> rgba) {
    load_rectangle(x0, y0, x1, y1);
    GxStream s;
    for (const auto& [x, y] : kCorners) {
        s.f32(x).f32(y).f32(-0.5f);
        for (uint8_t c : rgba) s.u8(c);
    }
    GxStream().draw(GX_QUADS, GX_VTXFMT0, 4, s.bytes).write_to_fifo();
}

void textured_quad(float x0, float y0, float x1, float y1) {
    load_rectangle(x0, y0, x1, y1);
    GxStream s;
    for (const auto& [x, y] : kCorners) s.f32(x).f32(y).f32(-0.5f).f32(x).f32(y);
    GxStream().draw(GX_QUADS, GX_VTXFMT1, 4, s.bytes).write_to_fifo();
}

void draw_scene() {
    GXInit(nullptr, 0);
    GXSetViewport(0, 0, 640, 480, 0, 1);
    GXSetScissor(0, 0, 640, 480);
    const float ortho[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
    GXSetProjection(ortho, kOrthographic);
    GXSetCurrentMtx(0);
    GXSetCullMode(0);
    GXSetZMode(GX_FALSE, kCompareAlways, GX_FALSE);
    GXSetBlendMode(0, 1, 0, 0);
    GXSetNumChans(1);
    GXSetChanCtrl(GX_COLOR0A0, GX_FALSE, 0, 1, 0, 0, 2);  // vertex colour, no lighting
    GXSetNumTevStages(1);
    GXSetVtxAttrFmt(GX_VTXFMT0, GX_VA_POS, GX_POS_XYZ, GX_F32, 0);
    GXSetVtxAttrFmt(GX_VTXFMT0, GX_VA_CLR0, GX_CLR_RGBA, GX_RGBA8, 0);
    GXSetVtxAttrFmt(GX_VTXFMT1, GX_VA_POS, GX_POS_XYZ, GX_F32, 0);
    GXSetVtxAttrFmt(GX_VTXFMT1, GX_VA_TEX0, GX_TEX_ST, GX_F32, 0);

    GXSetNumTexGens(0);
    GXSetTevOrder(0, kTexCoordNull, kTexMapNull, GX_COLOR0A0);
    GXSetTevOp(0, kTevPassColour);
    GXClearVtxDesc();
    GXSetVtxDesc(GX_VA_POS, GX_DIRECT);
    GXSetVtxDesc(GX_VA_CLR0, GX_DIRECT);
    colour_quad(0, 0, 640, 480, {0, 0, 160, 255});  // the whole width: widened with the window
    GXSetScissor(240, 160, 160, 120);                // a menu list's clip around the middle of a centred quad
    colour_quad(160, 120, 480, 300, {255, 0, 0, 255});
    GXSetScissor(0, 0, 640, 480);
    colour_quad(240, 340, 320, 400, {255, 255, 0, 255});
    colour_quad(320, 340, 400, 400, {0, 255, 0, 255});
    GXSetTexCopySrc(240, 340, 160, 60);
    GXSetTexCopyDst(160, 60, kTexFmtRgba8, GX_FALSE);
    GXCopyTex(g_copyDest.data(), GX_FALSE);

    GXSetNumTexGens(1);
    GXSetTexCoordGen2(0, kTexGenMtx2x4, kTexGenSrcTex0, kIdentityMtx, GX_FALSE, kPostIdentityMtx);
    GXTexObj copy;
    GXInitTexObj(&copy, g_copyDest.data(), 160, 60, kTexFmtRgba8, 0, 0, GX_FALSE);
    GXInitTexObjFilter(&copy, 0, 0);  // nearest
    GXLoadTexObj(&copy, 0);
    GXSetTevOrder(0, 0, 0, GX_COLOR0A0);
    GXSetTevOp(0, kTevReplace);
    GXClearVtxDesc();
    GXSetVtxDesc(GX_VA_POS, GX_DIRECT);
    GXSetVtxDesc(GX_VA_TEX0, GX_DIRECT);
    textured_quad(240, 20, 400, 80);
}

RgbImage golden(const std::string& name) {
    RgbImage image;
    std::string error;
    EXPECT_TRUE(test_support::readPng(std::string(CVN_GOLDEN_DIR) + "/" + name, image, error)) << error;
    return image;
}

class PlacementScreen : public kiln_test::ScreenLayer, public ::testing::WithParamInterface<Window> {
protected:
    void configure(KilnStartupConfig& config) override {
        config.windowWidth = GetParam().width;
        config.windowHeight = GetParam().height;
    }
};

TEST_P(PlacementScreen, ScissorAndCopyFollowACentredDraw) {
    const Window& window = GetParam();
    const RgbImage reference = golden(window.golden);
    ASSERT_EQ(reference.width, window.width);
    ASSERT_EQ(reference.height, window.height);
    const auto frame = [] {
        kiln_update();
        ASSERT_TRUE(kiln_begin_frame());
        draw_scene();
        kiln_end_frame();
    };
    // The scene has arrived once the middle of the copy's yellow half shows.
    const uint32_t cx = window.width / 2 - window.width / 40, cy = window.height / 10;
    const XScreen screen = frames_until(frame, [&](const XScreen& s) {
        return s.width() == window.width && test_support::near(s.at(cx, cy), {255, 255, 0}, kTolerance);
    });
    ASSERT_FALSE(screen.empty()) << "nothing read from the X server";
    const RgbImage picture = test_support::imageOf(screen);
    const test_support::Comparison c = test_support::compareToGolden(picture, reference, kTolerance);
    // What the server showed is kept beside the golden's name when they differ, to be looked at.
    const std::string seen = std::string("/tmp/seen_") + window.golden;
    std::string error;
    if (c.mismatched != 0) test_support::writePng(seen, picture, error);
    EXPECT_EQ(c.mismatched, 0u) << c.mismatched << " of " << c.compared << " pixels off; first " << c.firstMismatch
                                << "; the picture shown is in " << seen;
    EXPECT_LT(c.edges * 10, c.compared);  // the edge band is a thin line around each shape
}

INSTANTIATE_TEST_SUITE_P(Windows, PlacementScreen,
                         ::testing::Values(Window{640, 480, "placement_4x3.png"},
                                           Window{960, 600, "placement_16x10.png"},
                                           Window{1024, 576, "placement_16x9.png"}),
                         [](const ::testing::TestParamInfo<Window>& info) {
                             return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

}  // namespace
