// The menu keeps the game's pads neutral, in the running test build: tests/guest/e2e/pads.c reads controller
// port 1 from the serial interface each retrace and reports each change. A key of the default keyboard bindings is
// held down on the window of the test's own Xvfb server through XTest, F1 opens and closes the menu meanwhile, and
// the guest's reports are read back from the program's log.
#include "tests/support/child_process.h"
#include "tests/support/disc_writers.h"
#include "tests/support/x_keys.h"
#include "tests/support/x_screen.h"
#include "tests/support/x_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

constexpr auto kBootLimit = 180s;
constexpr auto kStepLimit = 60s;
// The key held: E is the X button in the default keyboard bindings; the menu gives it no meaning.
constexpr const char* kKey = "e";
constexpr const char* kNeutral = "pads: buttons 0000 stick 80,80";
constexpr const char* kHeld = "pads: buttons 0400 stick 80,80";
// The guest writes this every 30 reports it read.
constexpr const char* kHeartbeat = " reports";

// The child's log, read from a position on: where each awaited line ends, so the next wait starts after it.
class LogReader {
public:
    explicit LogReader(testsupport::BackgroundChild& child) : m_child(child) {}

    // Until the text is in the log after the current position; moves past it. False when the child ended first or
    // the limit passed.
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
    // Until the guest has read this many more reports: each heartbeat line stands for 30.
    bool heartbeats(int n) {
        for (int i = 0; i < n; ++i)
            if (!next(kHeartbeat, kStepLimit)) return false;
        return true;
    }

private:
    testsupport::BackgroundChild& m_child;
    size_t m_at = 0;
};

// The guest's reports of port 1 and the menu's F1 lines, in the order of the log, each without its log prefix.
std::vector<std::string> padsAndMenu(const std::string& log) {
    std::vector<std::string> out;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        for (const char* mark : {"pads: buttons", "F1: "}) {
            if (const size_t at = line.find(mark); at != std::string::npos) out.push_back(line.substr(at));
        }
    }
    return out;
}

TEST(MenuPads, TheGameReadsANeutralPadWhileTheMenuIsOpenAndUntilTheHeldKeyIsLetGo) {
    ASSERT_TRUE(test_support::x_server().running());
    const fs::path root = fs::temp_directory_path() / ("cvn_menu_pads_" + std::to_string(getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "work");
    const std::string image = (root / "pads.iso").string();
    std::string error;
    ASSERT_TRUE(testsupport::writeProgramIso(std::string(CVN_GUEST_DIR) + "/e2e_pads.dol", image, error)) << error;

    const std::map<std::string, std::string> env = {{"CVN_LOG_STDERR", "1"},
                                                    {"CVN_NO_AUDIO", "1"},
                                                    {"CVN_LAUNCHER", "0"},
                                                    {"CVN_BACKEND", "vulkan"},
                                                    {"CVN_WINDOW", "640x480"},
                                                    {"CVN_SET", "vsync=0"},
                                                    {"CVN_CACHE_DIR", (root / "cache").string()},
                                                    {"DISPLAY", getenv("DISPLAY") ? getenv("DISPLAY") : ""}};
    testsupport::BackgroundChild child(CVN_PROGRAM, {"--disc", image, "--data", (root / "data").string()}, env,
                                       root / "work", root / "run.log");
    LogReader reader(child);
    ASSERT_TRUE(reader.next("pads: ready", kBootLimit)) << child.log();
    ASSERT_TRUE(reader.next(kNeutral, kStepLimit)) << child.log();

    uint64_t window = 0;
    for (const auto end = std::chrono::steady_clock::now() + kStepLimit;
         window == 0 && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(200ms))
        window = test_support::XScreen::find_window("Corvane");
    ASSERT_NE(window, 0u) << "no window titled Corvane";
    ASSERT_TRUE(test_support::focus_window(window));
    const auto tap = [](const char* key) {
        if (!test_support::press(key, true)) return false;
        std::this_thread::sleep_for(100ms);
        return test_support::press(key, false);
    };

    // Held in play, the key reaches the game.
    ASSERT_TRUE(test_support::press(kKey, true));
    ASSERT_TRUE(reader.next(kHeld, kStepLimit)) << child.log();

    // The menu opens over the held key: the game reads neutral.
    ASSERT_TRUE(tap("F1"));
    ASSERT_TRUE(reader.next("F1: open", kStepLimit)) << child.log();
    ASSERT_TRUE(reader.next(kNeutral, kStepLimit)) << child.log();
    ASSERT_TRUE(reader.heartbeats(2)) << child.log();

    // Closed with the key still down: still neutral for as long as it stays down.
    ASSERT_TRUE(tap("F1"));
    ASSERT_TRUE(reader.next("F1: close", kStepLimit)) << child.log();
    ASSERT_TRUE(reader.heartbeats(3)) << child.log();

    // Let go and pressed again, the key reaches the game again.
    ASSERT_TRUE(test_support::press(kKey, false));
    ASSERT_TRUE(reader.heartbeats(2)) << child.log();
    ASSERT_TRUE(test_support::press(kKey, true));
    ASSERT_TRUE(reader.next(kHeld, kStepLimit)) << child.log();
    ASSERT_TRUE(test_support::press(kKey, false));
    ASSERT_TRUE(reader.next(kNeutral, kStepLimit)) << child.log();

    const bool alive = child.running();
    child.stop();
    const std::string log = child.log();
    EXPECT_TRUE(alive) << log;
    // Nothing else in between: the neutral reads held through the open menu and the held key after it.
    const std::vector<std::string> expected = {kNeutral, kHeld,      "F1: open", kNeutral,
                                               "F1: close", kHeld, kNeutral};
    EXPECT_THAT(padsAndMenu(log), ElementsAreArray(expected)) << log;
    EXPECT_THAT(log, Not(HasSubstr("FATAL")));
    if (!HasFailure()) fs::remove_all(root);
}

}  // namespace
