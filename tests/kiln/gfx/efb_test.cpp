// The EFB size rule and the size state of frames, without a device (no EFB textures exist).
#include "kiln/core/vi.h"
#include "kiln/gfx/efb.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

namespace efb = kiln::gfx::efb;

// Leaves the window units at 0, which makes calculate_size derive them from the surface and its
// scale.
KilnWindowSize surface(uint32_t width, uint32_t height, float scale = 1.0f) {
    return {0, 0, 0, 0, width, height, scale};
}

// Each row gives a surface, a base size and the three settings, and expects the frame buffer size
// that follows. The settings have values that mean "none": 0 or NaN for the scale, 0 or infinity
// for the aspect. A negative aspect stands for the surface's own.
TEST(EfbSize, CalculateSizeTable) {
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* what;
        KilnWindowSize window;
        uint32_t bw, bh;
        float scale;
        bool fit;
        float aspect;
        uint32_t fbw, fbh;
    };
    // With a scale, the scaled base is widened or heightened to the aspect, never cut: 480 x 2 =
    // 960 rows at 16:9 give 1706.7, so 1707 columns, and 640 columns on a 1:2 surface give 1280
    // rows. Without one, the surface is the limit: 4:3 inside 1920 x 1080 is 1440 x 1080. Results
    // are rounded, 641 x 0.5 = 320.5 to 321, and are at least 1, as in the last row where 0.001
    // would round to 0.
    const Case cases[] = {
        {"scale 2 with aspect 16:9", surface(1920, 1080), 640, 480, 2.0f, false, 16.0f / 9.0f, 1707, 960},
        {"no scale, aspect fit", surface(1920, 1080), 640, 480, 0.0f, true, 0.0f, 1440, 1080},
        {"no scale, no fit", surface(1920, 1080), 640, 480, 0.0f, false, 0.0f, 1920, 1080},
        {"scale 1 widened to the surface", surface(1920, 1080), 640, 480, 1.0f, false, 0.0f, 853, 480},
        {"scale 1 with aspect fit", surface(1920, 1080), 640, 480, 1.0f, true, 0.0f, 640, 480},
        {"negative aspect takes the surface's", surface(1280, 720), 640, 480, 2.0f, false, -1.0f, 1707, 960},
        {"scale 1 on a tall surface", surface(480, 960), 640, 480, 1.0f, false, 0.0f, 640, 1280},
        {"no scale, fit on a tall surface", surface(480, 960), 640, 480, 0.0f, true, 0.0f, 480, 360},
        {"forced aspect, no scale, wide surface", surface(1920, 1080), 640, 480, 0.0f, false, 4.0f / 3.0f, 1440, 1080},
        {"forced aspect, no scale, tall surface", surface(1000, 1000), 640, 480, 0.0f, false, 2.0f, 1000, 500},
        {"infinite aspect means none", surface(1920, 1080), 640, 480, 0.0f, false, kInf, 1920, 1080},
        {"NaN scale means none", surface(1920, 1080), 640, 480, kNaN, true, 0.0f, 1440, 1080},
        {"halves round away from zero", surface(641, 480), 641, 480, 0.5f, true, 0.0f, 321, 240},
        {"zero surface takes the base", surface(0, 0), 640, 480, 0.0f, false, 0.0f, 640, 480},
        {"zero base counts as 1", surface(100, 100), 0, 0, 0.001f, true, 0.0f, 1, 1},
    };
    for (const Case& c : cases) {
        const KilnWindowSize r = efb::calculate_size(c.window, c.bw, c.bh, c.scale, c.fit, c.aspect);
        EXPECT_EQ(r.fbWidth, c.fbw) << c.what;
        EXPECT_EQ(r.fbHeight, c.fbh) << c.what;
        EXPECT_EQ(r.surfaceWidth, c.window.surfaceWidth) << c.what;  // stays as it came, 0 included
    }
}

TEST(EfbSize, WindowUnitsFollowTheSurfaceAndItsScale) {
    // The surface is in pixels and the window in units of its scale: 2560 / 2 = 1280 and 1440 / 2
    // = 720.
    const KilnWindowSize hidpi = efb::calculate_size(surface(2560, 1440, 2.0f), 640, 480, 0.0f, false, 0.0f);
    EXPECT_EQ(hidpi.width, 1280u);
    EXPECT_EQ(hidpi.height, 720u);
    EXPECT_EQ(hidpi.scale, 2.0f);
    // A negative scale is replaced by 1, so the width equals the surface's 800.
    const KilnWindowSize bad = efb::calculate_size(surface(800, 600, -3.0f), 640, 480, 0.0f, false, 0.0f);
    EXPECT_EQ(bad.scale, 1.0f);
    EXPECT_EQ(bad.width, 800u);
    const KilnWindowSize given = efb::calculate_size({1000, 500, 0, 0, 2000, 1000, 2.0f}, 640, 480, 0, false, 0);
    EXPECT_EQ(given.width, 1000u);  // a given window size is kept
}

class EfbState : public ::testing::Test {
protected:
    void SetUp() override {
        // The render mode and the EFB settings outlive a single test, so each one starts from the
        // default 640 x 480 base, with no aspect forced.
        VIConfigure(nullptr);
        KilnSurfaceDesc desc{};
        desc.type = KILN_SURFACE_NONE;
        efb::initialize(desc);
        efb::set_display_aspect(0.0f);
    }
    void TearDown() override { efb::shutdown(); }
};

// The setters compare what a value means, not its bits. NaN turns scale 2 into none, which is a
// change, and -1 after it is none again, which is not. Likewise infinity clears the aspect, so the
// 0 that follows reports nothing.
TEST_F(EfbState, SettersReportOnlyChanges) {
    EXPECT_FALSE(efb::set_scale(-1.0f));  // already none
    EXPECT_TRUE(efb::set_scale(2.0f));
    EXPECT_FALSE(efb::set_scale(2.0f));
    EXPECT_TRUE(efb::set_scale(std::nanf("")));
    EXPECT_FALSE(efb::set_scale(-1.0f));
    EXPECT_TRUE(efb::set_display_aspect(-2.0f));  // kept: it means the surface's aspect
    EXPECT_TRUE(efb::set_display_aspect(std::numeric_limits<float>::infinity()));
    EXPECT_FALSE(efb::set_display_aspect(0.0f));
    EXPECT_TRUE(efb::set_aspect_fit(true));
    EXPECT_FALSE(efb::set_aspect_fit(true));
}

TEST_F(EfbState, NothingDisplayedGivesTheBaseSizeOverTheScale) {
    // With no surface, the frame buffer takes the 640 x 480 base and the window units are that
    // base divided by 2.
    efb::set_display_size(0, 0, 2.0f);
    const KilnWindowSize size = efb::pending_size();
    EXPECT_EQ(size.width, 320u);
    EXPECT_EQ(size.height, 240u);
    EXPECT_EQ(size.fbWidth, 640u);
    EXPECT_EQ(size.fbHeight, 480u);
}

TEST_F(EfbState, OnlyACommittedFrameBecomesTheAppliedState) {
    efb::set_display_size(1920, 1080, 1.0f);
    efb::set_scale(1.0f);
    efb::set_aspect_fit(true);
    // Without the commit the state is worked out and returned but not recorded, which is why
    // applied_state still holds zeros below.
    const efb::State uncommitted = efb::prepare_frame(false);
    EXPECT_EQ(uncommitted.size.fbWidth, 640u);
    EXPECT_EQ(efb::applied_state().size.fbWidth, 0u);  // nothing applied yet
    EXPECT_EQ(efb::applied_size().fbWidth, 640u);       // so the pending size stands in
    EXPECT_FALSE(uncommitted.frameBuffer.texture);      // no device, no textures
    EXPECT_FALSE(uncommitted.presentTarget.state);

    // The commit records this state. From here applied_size answers from the record and no longer
    // follows the pending settings.
    efb::prepare_frame(true);
    efb::set_aspect_fit(false);  // the next frame's business
    EXPECT_EQ(efb::applied_size().fbWidth, 640u);
    // With the fit off, 480 rows at the surface's 16:9 need 853.3 columns, while the applied frame
    // keeps its 640.
    EXPECT_EQ(efb::pending_size().fbWidth, 853u);

    // A new render mode changes the base: scale 1 of 608 x 448, widened to 16:9.
    GXRenderModeObj mode{};
    mode.fbWidth = 608;
    mode.efbHeight = 448;
    VIConfigure(&mode);
    EXPECT_EQ(efb::pending_size().fbHeight, 448u);
    // 448 x 16 / 9 = 796.4, rounded to 796; the mode's 608 columns are too few for 16:9, so the
    // width grows.
    EXPECT_EQ(efb::pending_size().fbWidth, 796u);
    // Shutdown forgets the applied state. TearDown calls it once more, so a second call has to be
    // harmless.
    efb::shutdown();
    EXPECT_EQ(efb::applied_state().size.fbWidth, 0u);
}

}  // namespace
