// The overlays over the game on screen: the test build boots our guest picture program (tests/guest/e2e) in a
// window of the test's own Xvfb server, ImGui on Dawn (lavapipe), and the overlay pass draws over its frames. The
// window's pixels, read from the X server, are compared with small golden pictures: the frame counter (show_fps),
// a toast, three stacked achievement popups and the "SKIPPING" banner held on screen by CVN_OVERLAY_TEST; then the
// open menu (CVN_MENU). The menu's animations are held still by CVN_MENU_TIME_TEST.
//
// The golden pictures (tests/rt/data/overlay_*.png) are captures of these runs, reviewed by eye: they are ImGui's
// drawing of fonts and shapes over the game's picture, which no model of ours reproduces. The frame counter's
// figure changes with the rate and is left out (its panel is checked to be there), as is the menu's page area.
// CVN_WRITE_GOLDEN=<folder> writes new ones.
#include "tests/support/child_process.h"
#include "tests/support/disc_writers.h"
#include "tests/support/rgb_image.h"
#include "tests/support/x_screen.h"
#include "tests/support/x_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using test_support::RgbImage;

namespace {

constexpr uint32_t kW = 640, kH = 480;
// A channel may differ by this much (the rasteriser's coverage of a glyph's edge), and at most this many pixels
// may be off: a changed word of a banner moves a few hundred.
constexpr int kTolerance = 32;
constexpr uint32_t kMaxOff = 60;

using Rect = test_support::PixelRect;
// At this window size the overlay scale is 0.6: the counter's panel ends 37 * 0.6 pixels down and is at most
// a little over 100 wide; the menu's page lies between its tab bar and help line.
constexpr Rect kCounter{0, 0, 110, 26};
constexpr Rect kPage{60, 150, 580, 372};

// The counter's gold letters and border: red and green high, blue low.
uint32_t goldPixels(const RgbImage& in, const Rect& r) {
    uint32_t n = 0;
    for (uint32_t y = r.y0; y < r.y1 && y < in.height; ++y)
        for (uint32_t x = r.x0; x < r.x1 && x < in.width; ++x) {
            const test_support::Rgb p = in.at(x, y);
            n += p.r > 180 && p.g > 150 && p.b < 120;
        }
    return n;
}

TEST(OverlayScreen, TheOverlaysAndTheOpenMenuAppearOverTheGamesPicture) {
    ASSERT_TRUE(test_support::x_server().running());
    const fs::path root = fs::temp_directory_path() / ("cvn_overlay_screen_" + std::to_string(getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "work");
    const std::string image = (root / "GKVE52.iso").string();
    std::string error;
    ASSERT_TRUE(testsupport::writeProgramIso(std::string(CVN_GUEST_DIR) + "/e2e_picture.dol", image, error)) << error;
    const char* write = getenv("CVN_WRITE_GOLDEN");

    const struct Case {
        const char* name;
        const char* golden;
        std::map<std::string, std::string> env;
        Rect mask;
        bool counter;
    } cases[] = {
        {"overlays", "overlay_banners.png", {{"CVN_OVERLAY_TEST", "1"}, {"CVN_SET", "vsync=0;show_fps=1"}}, kCounter,
         true},
        {"menu", "overlay_menu.png", {{"CVN_MENU", "1"}, {"CVN_SET", "vsync=0;show_fps=1"}}, kPage, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RgbImage golden;
        if (write == nullptr) {
            ASSERT_TRUE(test_support::readPng(std::string(CVN_GOLDEN_DIR) + "/" + c.golden, golden, error)) << error;
        }
        std::map<std::string, std::string> env = {{"CVN_LOG_STDERR", "1"},
                                                  {"CVN_NO_AUDIO", "1"},
                                                  {"CVN_LAUNCHER", "0"},
                                                  {"CVN_MENU_TIME_TEST", "2.5"},
                                                  {"CVN_BACKEND", "vulkan"},
                                                  {"CVN_WINDOW", "640x480"},
                                                  {"CVN_CACHE_DIR", (root / "cache").string()},
                                                  {"DISPLAY", getenv("DISPLAY") ? getenv("DISPLAY") : ""}};
        env.insert(c.env.begin(), c.env.end());
        testsupport::BackgroundChild child(CVN_PROGRAM, {"--disc", image, "--data", (root / "data").string()}, env,
                                           root / "work", root / (std::string(c.name) + ".log"));
        ASSERT_TRUE(child.waitFor("picture: ", 180s)) << child.log();

        RgbImage shown, whole;
        test_support::PixelsOff off;
        const auto end = std::chrono::steady_clock::now() + 20s;
        std::this_thread::sleep_for(1s);
        do {
            if (const uint64_t window = test_support::XScreen::find_window("Corvane"); window != 0) {
                const test_support::XScreen screen = test_support::XScreen::grab(window, kW, kH);
                if (!screen.empty() && screen.width() == kW && screen.height() == kH) {
                    whole = test_support::imageOf(screen);
                    shown = test_support::blackedOut(whole, c.mask);
                }
            }
            if (write == nullptr && !shown.pixels.empty()) {
                off = test_support::pixelsOff(shown, golden, kTolerance);
                if (off.count <= kMaxOff) break;
            }
            std::this_thread::sleep_for(500ms);
        } while (std::chrono::steady_clock::now() < end);
        ASSERT_FALSE(shown.pixels.empty()) << "no window to read";
        const std::string shownPath = (root / (std::string(c.name) + "_shown.png")).string();
        test_support::writePng(shownPath, shown, error);
        if (write != nullptr) {
            ASSERT_TRUE(test_support::writePng(std::string(write) + "/" + c.golden, shown, error)) << error;
        } else {
            printf("%s: %u pixels off\n", c.name, off.count);
            EXPECT_LE(off.count, kMaxOff) << "first " << off.first << "; see " << shownPath;
        }
        // The counter is drawn only while the menu is closed.
        if (c.counter) {
            EXPECT_GT(goldPixels(whole, kCounter), 40u);
        } else {
            EXPECT_EQ(goldPixels(whole, Rect{0, 0, 40, 26}), 0u) << "the counter under the open menu";
        }
        child.stop();
        EXPECT_THAT(child.log(), Not(HasSubstr("FATAL")));
    }
    if (!HasFailure()) fs::remove_all(root);
}

}  // namespace
