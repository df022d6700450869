// The display and renderer extension setters: each drains the FIFO before its value changes, so that a command
// written before the call is decoded first; the clamping of every value; the viewport policy's wait for the next
// update; the draws-blocking command written whole or not at all; the render-size query.
#include "gx_fixture.h"

#include "kiln/core/window.h"
#include "kiln/gfx/efb.h"
#include "kiln/gx/extensions.h"
#include "kiln/gx/pipeline.h"
#include "kiln/texture/texture.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

namespace kiln::gx::test {
namespace {

class Extensions : public GxTest {
protected:
    // A clear-depth register write waiting in the FIFO, undecoded in deferred mode.
    static void queue_marker(uint32_t depth) {
        GxStream s;
        s.bp(0x51, depth);
        fifo::write_data(s.bytes.data(), uint32_t(s.bytes.size()));
    }
};

TEST_F(Extensions, EverySetterOfADecoderValueDecodesTheFifoFirst) {
    const float aspects[2] = {1.5f, 2.0f};
    const std::vector<std::pair<const char*, std::function<void()>>> setters{
        {"display aspect", [] { KilnSetDisplayAspect(16.0f / 9.0f); }},
        {"letterbox fill", [] { KilnSetLetterboxFill(1); }},
        {"anisotropy", [] { KilnSetForcedAnisotropy(4); }},
        {"uber shaders", [] { KilnSetUberShaders(1); }},
        {"HUD anchoring", [] { KilnSetHudAnchoring(1); }},
        {"HUD anchor width", [] { KilnSetHudAnchorWidth(4.0f / 3.0f); }},
        {"widened aspects", [&] { KilnSetWidenedAspects(aspects, 2); }},
        {"sync", [] { KilnGXSync(); }},
    };
    uint32_t depth = 0x100;
    for (const auto& [what, set] : setters) {
        queue_marker(++depth);
        set();
        EXPECT_EQ(g_gxState.clearDepth, depth) << what;
        EXPECT_EQ(fifo::get_buffer_size(), 0u) << what;
    }
    // The draws-blocking switch and the viewport policy travel another way and leave the FIFO alone.
    queue_marker(++depth);
    KilnSetViewportPolicy(1);
    KilnSetDrawsBlocking(1);
    KilnGetRenderSize(nullptr, nullptr);
    EXPECT_NE(g_gxState.clearDepth, depth);
}

TEST_F(Extensions, ValuesAreClampedAsTheSettersSay) {
    for (const auto& [level, stored] : std::vector<std::pair<int32_t, uint16_t>>{
             {0, 1}, {65536, 1}, {-1, 16}, {8, 8}, {17, 16}, {65537, 1}}) {
        KilnSetForcedAnisotropy(level);
        EXPECT_EQ(gfx::g_forcedAnisotropy, stored) << level;
    }
    for (const auto& [mode, stored] :
         std::vector<std::pair<int32_t, uint8_t>>{{5, 2}, {-3, 0}, {1, 1}, {2, 2}, {0, 0}}) {
        g_gxState.dirtyFlags = 0;
        KilnSetUberShaders(mode);
        EXPECT_EQ(g_uberMode.load(), stored) << mode;
        EXPECT_EQ(g_gxState.dirtyFlags, DirtyPipeline) << mode;
    }
    const float inf = std::numeric_limits<float>::infinity();
    for (const auto& [width, stored] : std::vector<std::pair<float, float>>{
             {1.0f, 0.0f}, {1.3333f, 1.3333f}, {inf, 0.0f}, {-inf, 0.0f}, {std::nanf(""), 0.0f}, {0.5f, 0.0f}}) {
        KilnSetHudAnchorWidth(width);
        EXPECT_EQ(g_gxState.hudAnchorWidth, stored) << width;
    }
    KilnSetLetterboxFill(0x1FF);
    EXPECT_EQ(g_gxState.letterboxFill, 0xFF);
    KilnSetHudAnchoring(0x100);
    EXPECT_EQ(g_gxState.hudAnchoring, 0);
    KilnSetHudAnchoring(3);
    EXPECT_EQ(g_gxState.hudAnchoring, 3);
}

TEST_F(Extensions, WidenedAspectsKeepEightAndLeaveTheRestAlone) {
    std::array<float, 12> many{};
    for (size_t i = 0; i < many.size(); ++i) many[i] = 1.0f + float(i);
    KilnSetWidenedAspects(many.data(), 12);
    EXPECT_EQ(g_gxState.widenedAspectCount, 8u);
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(g_gxState.widenedAspects[i], many[i]);
    const float two[2] = {0.25f, 0.5f};
    KilnSetWidenedAspects(two, 2);
    EXPECT_EQ(g_gxState.widenedAspectCount, 2u);
    EXPECT_EQ(g_gxState.widenedAspects[1], 0.5f);
    EXPECT_EQ(g_gxState.widenedAspects[2], many[2]);  // beyond the count: kept
    KilnSetWidenedAspects(two, 0);
    EXPECT_EQ(g_gxState.widenedAspectCount, 0u);
    EXPECT_EQ(g_gxState.widenedAspects[0], 0.25f);
}

TEST_F(Extensions, TheDisplayAspectReachesTheFrameBufferSize) {
    KilnSetDisplayAspect(2.0f);
    EXPECT_FALSE(gfx::efb::set_display_aspect(2.0f));  // already the aspect in force
    KilnSetDisplayAspect(1.25f);
    EXPECT_TRUE(gfx::efb::set_display_aspect(2.0f));
}

TEST_F(Extensions, TheViewportPolicyWaitsForTheNextUpdate) {
    KilnSetViewportPolicy(2);
    EXPECT_EQ(g_gxState.viewportPolicy, 0);
    update();
    EXPECT_EQ(g_gxState.viewportPolicy, 2);
    KilnSetViewportPolicy(0);
    update();
    EXPECT_EQ(g_gxState.viewportPolicy, 0);
}

TEST_F(Extensions, DrawsBlockingIsOneCommandWrittenWholeOrNotAtAll) {
    KilnSetDrawsBlocking(0x101);
    ASSERT_EQ(fifo::get_buffer_size(), 4u);
    const uint8_t* bytes = fifo::get_buffer_data();
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 4), (std::vector<uint8_t>{0x50, 0x00, 0x42, 0x01}));
    fifo::drain();
    EXPECT_EQ(g_gxState.drawsBlocking, 1);

    // A display list with room for three of its four bytes keeps none of them and is reported unusable.
    std::array<uint8_t, 64> list{};
    list.fill(0xEE);
    fifo::begin_display_list(list.data(), 3);
    KilnSetDrawsBlocking(0);
    EXPECT_EQ(fifo::end_display_list(), 0u);
    EXPECT_EQ(list[0], 0xEE);
    // With room it goes in whole.
    fifo::begin_display_list(list.data(), uint32_t(list.size()));
    KilnSetDrawsBlocking(0);
    EXPECT_EQ(fifo::end_display_list(), 32u);
    EXPECT_EQ(std::vector<uint8_t>(list.begin(), list.begin() + 4), (std::vector<uint8_t>{0x50, 0x00, 0x42, 0x00}));
}

TEST_F(Extensions, TheRenderSizeIsTheFrameBufferSizeInForce) {
    const KilnWindowSize size = window::get_window_size();
    int32_t width = -1, height = -1;
    KilnGetRenderSize(&width, &height);
    EXPECT_EQ(width, int32_t(size.fbWidth));
    EXPECT_EQ(height, int32_t(size.fbHeight));
    height = -7;
    KilnGetRenderSize(&width, nullptr);
    EXPECT_EQ(height, -7);
}

}  // namespace
}  // namespace kiln::gx::test
