// The launcher on screen: the test build started with CVN_LAUNCHER=1 on a disc it can run opens the launcher in a
// window of the test's own Xvfb server, ImGui on Dawn (lavapipe). The window's pixels, read from the X server, are
// compared with a small golden picture of the menu frame (backdrop, stars, frame, header, tabs, footer) with the
// animations held still and the page area left out; then CVN_LAUNCHER_AUTO starts the game.
//
// The golden picture (tests/rt/data/launcher_frame.png, the page area black) is a capture of this run, reviewed by eye: the frame is
// ImGui's drawing of fonts and shapes, which no model of ours reproduces. CVN_WRITE_GOLDEN=<path> writes a new one.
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
// may be off: a changed word of the header or the footer moves a few hundred.
constexpr int kTolerance = 32;
constexpr uint32_t kMaxOff = 60;

// The page area inside the menu frame is left out (the pages are drawn by their own tabs): at this window size the
// menu scale is 0.6, the frame 550 x 413 pixels at (45, 34); the page lies between the tab bar and the help line.
constexpr test_support::PixelRect kPage{60, 150, 580, 372};

TEST(LauncherScreen, TheLauncherShowsItsFrameAndStartsTheGame) {
    ASSERT_TRUE(test_support::x_server().running());
    const fs::path root = fs::temp_directory_path() / ("cvn_launcher_screen_" + std::to_string(getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "work");
    const std::string image = (root / "GKVE52.iso").string();
    std::string error;
    ASSERT_TRUE(testsupport::writeProgramIso(std::string(CVN_GUEST_DIR) + "/e2e_copies.dol", image, error)) << error;

    RgbImage golden;
    const char* write = getenv("CVN_WRITE_GOLDEN");
    if (write == nullptr) {
        ASSERT_TRUE(test_support::readPng(CVN_GOLDEN, golden, error)) << error;
    }

    const std::map<std::string, std::string> env = {{"CVN_LOG_STDERR", "1"},
                                                    {"CVN_NO_AUDIO", "1"},
                                                    {"CVN_LAUNCHER", "1"},
                                                    {"CVN_LAUNCHER_AUTO", "12"},
                                                    {"CVN_MENU_TIME_TEST", "2.5"},
                                                    {"CVN_BACKEND", "vulkan"},
                                                    {"CVN_WINDOW", "640x480"},
                                                    {"CVN_SET", "vsync=0"},
                                                    {"CVN_CACHE_DIR", (root / "cache").string()},
                                                    {"DISPLAY", getenv("DISPLAY") ? getenv("DISPLAY") : ""}};
    testsupport::BackgroundChild child(CVN_PROGRAM, {"--disc", image, "--data", (root / "data").string()}, env,
                                       root / "work", root / "run.log");
    ASSERT_TRUE(child.waitFor("launcher open", 180s)) << child.log();

    // The frames settle within a few seconds; the launcher starts the game 12 s after its first frame.
    RgbImage shown;
    test_support::PixelsOff off;
    const auto end = std::chrono::steady_clock::now() + 8s;
    std::this_thread::sleep_for(1s);
    do {
        if (const uint64_t window = test_support::XScreen::find_window("Corvane"); window != 0) {
            const test_support::XScreen screen = test_support::XScreen::grab(window, kW, kH);
            if (!screen.empty() && screen.width() == kW && screen.height() == kH)
                shown = test_support::blackedOut(test_support::imageOf(screen), kPage);
        }
        if (write == nullptr && !shown.pixels.empty()) {
            off = test_support::pixelsOff(shown, golden, kTolerance);
            if (off.count <= kMaxOff) break;
        }
        std::this_thread::sleep_for(500ms);
    } while (std::chrono::steady_clock::now() < end);
    ASSERT_FALSE(shown.pixels.empty()) << "no window to read";
    test_support::writePng((root / "shown.png").string(), shown, error);
    if (write != nullptr) {
        ASSERT_TRUE(test_support::writePng(write, shown, error)) << error;
    } else {
        printf("launcher frame: %u pixels off\n", off.count);
        EXPECT_LE(off.count, kMaxOff) << "first " << off.first << "; see " << (root / "shown.png");
    }

    EXPECT_TRUE(child.waitFor("launcher: game started after", 60s)) << child.log();
    child.stop();
    const std::string log = child.log();
    EXPECT_THAT(log, HasSubstr("launcher: CVN_LAUNCHER_AUTO start"));
    EXPECT_THAT(log, Not(HasSubstr("FATAL")));
    if (!HasFailure()) fs::remove_all(root);
}

}  // namespace
