// The GAME page in the running test build, on the test's own Xvfb server with keys pressed through XTest: in game,
// "Reset game" re-executes the program into the game and "Back to launcher" re-executes it into the launcher; there
// the disc page and the browser its "Find it" opens are compared with golden pictures, and "Quit to desktop" ends
// the program with status 0.
//
// The golden pictures (tests/rt/data/game_page_disc.png, game_page_browser.png) are captures of this run, reviewed
// by eye: the disc card, rows and texts are ImGui's drawing of fonts and shapes, which no model of ours reproduces.
// CVN_WRITE_GOLDEN=<folder> writes new ones. The disc lies at a fixed path, since the card and the browser show it.
#include "tests/support/child_process.h"
#include "tests/support/disc_writers.h"
#include "tests/support/rgb_image.h"
#include "tests/support/x_keys.h"
#include "tests/support/x_screen.h"
#include "tests/support/x_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
constexpr auto kBootLimit = 180s;
constexpr auto kStepLimit = 60s;
// A channel may differ by this much (the rasteriser's coverage of a glyph's edge), and at most this many pixels
// may be off: a changed word on the card or in a row moves a few hundred.
constexpr int kTolerance = 32;
constexpr uint32_t kMaxOff = 80;

// The child's log read from a position on, so that each wait looks only after the line the last one found.
class LogReader {
public:
    explicit LogReader(testsupport::BackgroundChild& child) : m_child(child) {}
    bool next(const std::string& text, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const std::string log = m_child.log();
            if (const size_t at = log.find(text, m_at); at != std::string::npos) {
                m_at = at + text.size();
                return true;
            }
            if (!m_child.running() || std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(50ms);
        }
    }

private:
    testsupport::BackgroundChild& m_child;
    size_t m_at = 0;
};

// The program's window, focused; 0 when none showed up in time.
uint64_t focusedWindow() {
    uint64_t window = 0;
    for (const auto end = std::chrono::steady_clock::now() + kStepLimit;
         window == 0 && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(200ms))
        window = test_support::XScreen::find_window("Corvane");
    if (window != 0 && !test_support::focus_window(window)) return 0;
    return window;
}

// Keys tapped one after another, each in frames of its own.
bool keys(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (!test_support::press(name, true)) return false;
        std::this_thread::sleep_for(150ms);
        if (!test_support::press(name, false)) return false;
        std::this_thread::sleep_for(600ms);
    }
    return true;
}

// The window compared with a golden picture until it matches or the time is up (CVN_WRITE_GOLDEN=<folder> writes
// a new one instead), the masked rectangle black in both; the picture shown is kept beside the run as <name>.png.
void expectShows(uint64_t window, const fs::path& root, const std::string& name,
                 const test_support::PixelRect& mask = {}) {
    const std::string file = "game_page_" + name + ".png";
    const char* write = getenv("CVN_WRITE_GOLDEN");
    std::string error;
    RgbImage golden;
    if (write == nullptr) {
        ASSERT_TRUE(test_support::readPng(std::string(CVN_GOLDEN_DIR) + "/" + file, golden, error)) << error;
    }
    RgbImage shown;
    test_support::PixelsOff off;
    const auto end = std::chrono::steady_clock::now() + 8s;
    do {
        std::this_thread::sleep_for(500ms);
        const test_support::XScreen screen = test_support::XScreen::grab(window, kW, kH);
        if (!screen.empty() && screen.width() == kW && screen.height() == kH)
            shown = test_support::blackedOut(test_support::imageOf(screen), mask);
        if (write == nullptr && !shown.pixels.empty()) {
            off = test_support::pixelsOff(shown, golden, kTolerance);
            if (off.count <= kMaxOff) break;
        }
    } while (std::chrono::steady_clock::now() < end);
    ASSERT_FALSE(shown.pixels.empty()) << "no window to read";
    test_support::writePng((root / (name + ".png")).string(), shown, error);
    if (write != nullptr) {
        ASSERT_TRUE(test_support::writePng(std::string(write) + "/" + file, shown, error)) << error;
    } else {
        printf("%s: %u pixels off\n", name.c_str(), off.count);
        EXPECT_LE(off.count, kMaxOff) << "first " << off.first << "; see " << (root / (name + ".png"));
    }
}

TEST(GamePageScreen, ResetAndBackToLauncherReExecuteTheDiscPageShowsAndQuitEndsWithZero) {
    ASSERT_TRUE(test_support::x_server().running());
    const fs::path root = "/tmp/cvn_game_page_screen";
    fs::remove_all(root);
    fs::create_directories(root / "work");
    const std::string image = (root / "GKVE52.iso").string();
    std::string error;
    ASSERT_TRUE(testsupport::writeProgramIso(std::string(CVN_GUEST_DIR) + "/e2e_copies.dol", image, error)) << error;

    const std::map<std::string, std::string> env = {{"CVN_LOG_STDERR", "1"},
                                                    {"CVN_NO_AUDIO", "1"},
                                                    {"CVN_LAUNCHER", "0"},
                                                    {"CVN_MENU_TIME_TEST", "2.5"},
                                                    {"CVN_BACKEND", "vulkan"},
                                                    {"CVN_WINDOW", "640x480"},
                                                    {"CVN_SET", "vsync=0"},
                                                    {"CVN_CACHE_DIR", (root / "cache").string()},
                                                    {"DISPLAY", getenv("DISPLAY") ? getenv("DISPLAY") : ""}};
    testsupport::BackgroundChild child(CVN_PROGRAM, {"--disc", image, "--data", (root / "data").string()}, env,
                                       root / "work", root / "run.log");
    LogReader reader(child);

    // In game, the menu opens on its first row, "Reset game" (no mission to retry): two presses re-execute.
    ASSERT_NE(focusedWindow(), 0u) << child.log();
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(keys({"F1"}));
    ASSERT_TRUE(reader.next("F1: open", kStepLimit)) << child.log();
    ASSERT_TRUE(keys({"Return", "Return"}));
    ASSERT_TRUE(reader.next("] reset\n", kStepLimit)) << child.log();
    ASSERT_TRUE(reader.next("restarting", kStepLimit)) << child.log();

    // The same process runs again, in the game; "Back to launcher", the next row, re-executes into the launcher.
    std::this_thread::sleep_for(3s);
    ASSERT_NE(focusedWindow(), 0u) << child.log();
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(keys({"F1"}));
    ASSERT_TRUE(reader.next("F1: open", kBootLimit)) << child.log();
    ASSERT_TRUE(keys({"Down", "Return", "Return"}));
    ASSERT_TRUE(reader.next("] back to launcher\n", kStepLimit)) << child.log();
    ASSERT_TRUE(reader.next("restarting", kStepLimit)) << child.log();
    ASSERT_TRUE(reader.next("launcher open", kBootLimit)) << child.log();

    // The launcher's second row, "Game disc", opens the disc page.
    std::this_thread::sleep_for(3s);
    const uint64_t window = focusedWindow();
    ASSERT_NE(window, 0u) << child.log();
    ASSERT_TRUE(keys({"Down", "Return"}));
    expectShows(window, root, "disc");

    // "Find it", three rows below, opens the browser at the disc's folder; Escape closes it again.
    ASSERT_TRUE(keys({"Down", "Down", "Down", "Return"}));
    // The scroll bar's length follows the places below the fold, which differ between machines: left out.
    expectShows(window, root, "browser", {552, 140, 572, 400});
    ASSERT_TRUE(keys({"Escape", "Up", "Up", "Up"}));

    // Back leaves the disc page for "Game disc" (the disc is usable); two rows up wraps to "Quit to desktop".
    ASSERT_TRUE(keys({"Escape", "Up", "Up", "Return", "Return"}));
    ASSERT_TRUE(reader.next("] quit to desktop\n", kStepLimit)) << child.log();
    for (const auto quitEnd = std::chrono::steady_clock::now() + kStepLimit;
         child.running() && std::chrono::steady_clock::now() < quitEnd;)
        std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(child.running());
    EXPECT_EQ(child.stop(), 0) << child.log();
    const std::string log = child.log();
    EXPECT_THAT(log, Not(HasSubstr("FATAL")));
    // The reset went back into the game: only the return to the launcher opened it.
    size_t opened = 0;
    for (size_t at = log.find("launcher open"); at != std::string::npos; at = log.find("launcher open", at + 1))
        ++opened;
    EXPECT_EQ(opened, 1u) << log;
    if (!HasFailure()) fs::remove_all(root);
}

}  // namespace
