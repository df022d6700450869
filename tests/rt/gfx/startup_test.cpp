// The graphics start-up on lavapipe without a window (CVN_HEADLESS): where the graphics layer decodes and whether
// the GX worker runs, by CVN_GX_THREAD; and the self-test's clear and quad (CVN_GFX_TEST) in the frame read back.
// Every texture copy presents (CVN_NO_XFB=2), so the test ends frames without a video interface.
#include "kiln/core/kiln.h"
#include "kiln/gx/fifo.h"
#include "kiln/gx/gx.h"
#include "rt/gfx/gx_bridge.h"
#include "rt/gfx/gx_bridge_internal.h"
#include "rt/memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace {
// Where the video interface shows its frame buffer is the test's choice: rt::viLocateCopy is wrapped.
bool s_xfbShown = false;
}  // namespace

extern "C" bool __wrap__ZN2rt12viLocateCopyEjjRjS0_(uint32_t, uint32_t, uint32_t& line, uint32_t& lines) {
    line = 0;
    lines = 480;
    return s_xfbShown;
}

namespace {

void bootHeadless(const char* gxThread) {
    static const std::string cache = "/tmp/rt_gfx_startup_" + std::to_string(getpid()) + "/";
    setenv("CVN_HEADLESS", "1", 1);
    setenv("CVN_BACKEND", "vulkan", 1);
    setenv("CVN_GFX_TEST", "1", 1);
    setenv("CVN_NO_XFB", "2", 1);
    setenv("CVN_CACHE_DIR", cache.c_str(), 1);
    setenv("CVN_NO_PRECOMPILE", "1", 1);
    if (gxThread) setenv("CVN_GX_THREAD", gxThread, 1);
    else unsetenv("CVN_GX_THREAD");
    ASSERT_TRUE(rt::memInit());
    std::string disc = "/nonexistent.iso";
    char name[] = "corvane";
    char* argv[] = {name, nullptr};
    ASSERT_TRUE(rt::gfx::init(1, argv, disc, ""));
    // Draws wait for their pipelines, so that a frame shows everything it drew (nothing decodes yet).
    kiln::gx::g_gxState.drawsBlocking = 1;
}

void sinkBp(uint8_t reg, uint32_t v) {
    const uint8_t c[5] = {0x61, reg, uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    rt::gfx::commandSink(c, 5);
}

const uint8_t* pixel(const std::string& rgba, uint32_t w, uint32_t x, uint32_t y) {
    return reinterpret_cast<const uint8_t*>(rgba.data()) + (size_t(y) * w + x) * 4;
}

// Frames ended by texture copies until one comes back with the quad in it; false after 1,000 frames.
bool readFrame(std::string& rgba, uint32_t& w, uint32_t& h) {
    sinkBp(0x49, 0);
    sinkBp(0x4A, 7u << 10 | 7);
    sinkBp(0x4B, 0x00600000 >> 5);
    for (int i = 0; i < 1000; ++i) {
        sinkBp(0x52, 6u << 4);
        if (rt::gfx::lastFrame(rgba, w, h) && w >= 64 && h >= 64 && pixel(rgba, w, w / 2, h / 2)[0] > 0x80) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return rt::gfx::lastFrame(rgba, w, h);
}

void expectPixel(const std::string& rgba, uint32_t w, uint32_t x, uint32_t y, int r, int g, int b) {
    const uint8_t* p = pixel(rgba, w, x, y);
    // Within 8 of each channel: the quad's colour goes through the shader's unorm conversions.
    EXPECT_NEAR(p[0], r, 8) << x << "," << y;
    EXPECT_NEAR(p[1], g, 8) << x << "," << y;
    EXPECT_NEAR(p[2], b, 8) << x << "," << y;
}

void expectTestPattern() {
    std::string rgba;
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(readFrame(rgba, w, h));
    ASSERT_GE(w, 64u);
    ASSERT_GE(h, 64u);
    expectPixel(rgba, w, w / 2, h / 2, 0xFF, 0x90, 0x20);  // the quad over the middle half
    expectPixel(rgba, w, w / 8, h / 8, 0x20, 0x30, 0x60);  // the clear around it
    expectPixel(rgba, w, w - 4, h - 4, 0x20, 0x30, 0x60);
    // The device goes before the process's static destructors would take it from under the render worker.
    kiln_shutdown();
}

TEST(GfxStartup, TheLayerDecodesOnItsOwnThreadAndTheWorkerRuns) {
    bootHeadless(nullptr);
    EXPECT_EQ(kiln::gx::fifo::processing_mode(), kiln::gx::fifo::ProcessingMode::Threaded);
    EXPECT_TRUE(rt::gfx::workerOn());
    expectTestPattern();
}

TEST(GfxStartup, CvnGxThreadZeroDecodesInlineWithoutTheWorker) {
    bootHeadless("0");
    EXPECT_EQ(kiln::gx::fifo::processing_mode(), kiln::gx::fifo::ProcessingMode::Inline);
    EXPECT_FALSE(rt::gfx::workerOn());
    expectTestPattern();
}

// Frames that end at display copies which clear the EFB behind them, as the game's do: the frame read back is the
// picture the copy took.
TEST(GfxStartup, AFrameEndedByAClearingDisplayCopyIsReadBack) {
    bootHeadless(nullptr);
    s_xfbShown = true;
    sinkBp(0x49, 0);
    sinkBp(0x4A, 479u << 10 | 639);
    sinkBp(0x4B, 0x00600000 >> 5);
    sinkBp(0x4D, 1280 >> 5);
    sinkBp(0x4F, 0xFF00);  // the copy clears to green
    sinkBp(0x50, 0xFF00);
    std::string rgba;
    uint32_t w = 0, h = 0;
    bool quad = false;
    for (int i = 0; i < 1000 && !quad; ++i) {
        if (i < 3) {
            sinkBp(0x41, 0x18);  // colour and alpha updates on, so that the copy's clear reaches the EFB
            sinkBp(0x52, 1u << 14 | 1u << 11);
        }
        for (int r = 0; r < 2; ++r) rt::gfx::vblank();
        quad = rt::gfx::lastFrame(rgba, w, h) && w >= 64 && h >= 64 && pixel(rgba, w, w / 2, h / 2)[0] > 0x80;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(rt::gfx::lastFrame(rgba, w, h));
    expectPixel(rgba, w, w / 2, h / 2, 0xFF, 0x90, 0x20);
    expectPixel(rgba, w, w / 8, h / 8, 0x20, 0x30, 0x60);
    kiln_shutdown();
}

TEST(GfxStartup, AnyOtherValueOfCvnGxThreadKeepsTheLayersThread) {
    bootHeadless("1");
    EXPECT_EQ(kiln::gx::fifo::processing_mode(), kiln::gx::fifo::ProcessingMode::Threaded);
    kiln_shutdown();
}

}  // namespace
