// The poll's self tests in the running program (tests/guest/e2e/picture.c's display copies, in a window of the
// test's own Xvfb server): each virtual controller is stepped through and the lines it logs carry what port 1
// received, checked against a model of our own of the path from the virtual axis to the game's byte (SDL's
// scaling of a full-range trigger axis, the pad layer's rounding, the dead zone, the response curve and the
// reshaping of emulated triggers).
#include "tests/support/child_process.h"
#include "tests/support/disc_writers.h"
#include "tests/support/dol_writer.h"
#include "tests/support/x_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

constexpr auto kLimit = 240s;  // the boot under lavapipe, then the test's own steps

// --- The model.

// A trigger pulled 0..1 as the self test sets SDL's full axis range, SDL's gamepad value 0..32767 of it, and the
// pad layer's analog byte and click at the profile's default threshold.
struct TriggerRead {
    int byte;
    bool click;
};
TriggerRead readTrigger(double pull) {
    const long raw = std::clamp(std::lround(-32768.0 + pull * 65535.0), -32768L, 32767L);
    const float normalised = static_cast<float>(raw + 32768) / 65535.0f;
    const int sdl = static_cast<int>(normalised * 32767.0f);
    const float v = std::clamp(static_cast<float>(sdl) / 32767.0f, 0.0f, 1.0f);
    const int byte = std::clamp(static_cast<int>(std::lround(v * 255.0f)), 0, 255);
    return {byte, v >= 31151.0f / 32767.0f};
}

// An emulated trigger for the game: nothing up to 4% of the pull, then 30..170; a click reads 180.
int gameTrigger(const TriggerRead& t, bool bumperRange) {
    if (t.click) return 180;
    const float v = static_cast<float>(t.byte) / 255.0f;
    if (v <= 0.04f) return 0;
    const float range = bumperRange ? 0.96f : 0.9106821f;
    return static_cast<int>(std::min(std::round((v - 0.04f) / range * 140.0f + 30.0f), 170.0f));
}

// The control stick along x with the default settings: dead zone 15%, sensitivity 100, the "gamecube" curve,
// 72 steps past the game's dead zone of 15.
int stickByte(float x) {
    const float r = std::fabs(x);
    if (r <= 0.15f) return 0;
    const float v = std::min((r - 0.15f) / 0.85f, 1.0f);
    const int q = static_cast<int>(std::round(v * 72.0f));
    if (q == 0) return 0;
    return x < 0.0f ? -(q + 15) : q + 15;
}

// What the game turns a stick byte along x into: its dead zone of 15, the octagon (no cut along one axis), then
// its response (half up to 0.8, steeper after).
float turnRate(int byte) {
    const int a = std::abs(byte) < 16 ? 0 : std::abs(byte) - 15;
    const float t = std::min(static_cast<float>(a) / 72.0f, 1.0f);
    return t <= 0.8f ? t * 0.5f : (t - 0.8f) * 3.0f + 0.4f;
}

// The pad layer's stick value for the self test's axis (deflection × 32767).
int padStick(float d) {
    const long raw = std::lround(double(d) * 32767.0);
    return static_cast<int>(std::lround(static_cast<float>(raw) / 32767.0f * 127.0f));
}

// --- The run.

std::vector<std::string> linesWith(const std::string& log, const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find(text);
        if (at != std::string::npos) out.push_back(line.substr(at));
    }
    return out;
}

class SelfTestsRun : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() /
               ("cvn_self_tests_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root / "work");
        fs::create_directories(root / "data");
        image = (root / "copies.iso").string();
        std::string error;
        ASSERT_TRUE(testsupport::writeProgramIso(std::string(CVN_GUEST_DIR) + "/e2e_copies.dol", image, error))
            << error;
    }
    void TearDown() override {
        if (!HasFailure()) fs::remove_all(root);
    }

    // The program with the test's variable at half a second until `count` lines hold `text`; its log.
    std::string run(const char* variable, const std::string& text, size_t count, const std::string& set = "vsync=0") {
        EXPECT_TRUE(test_support::x_server().running());
        const std::map<std::string, std::string> env = {{"CVN_LOG_STDERR", "1"},
                                                        {"CVN_NO_AUDIO", "1"},
                                                        {"CVN_LAUNCHER", "0"},
                                                        {"CVN_BACKEND", "vulkan"},
                                                        {"CVN_WINDOW", "640x480"},
                                                        {"CVN_SET", set},
                                                        {variable, "0.5"},
                                                        {"DISPLAY", getenv("DISPLAY") ? getenv("DISPLAY") : ""}};
        testsupport::BackgroundChild child(CVN_PROGRAM, {"--disc", image, "--data", (root / "data").string()}, env,
                                           root / "work", root / "run.log");
        const auto until = std::chrono::steady_clock::now() + kLimit;
        bool seen = false;
        while (!seen && child.running() && std::chrono::steady_clock::now() < until) {
            seen = linesWith(child.log(), text).size() >= count;
            if (!seen) std::this_thread::sleep_for(200ms);
        }
        child.stop();
        const std::string log = child.log();
        EXPECT_TRUE(seen || linesWith(log, text).size() >= count) << log;
        EXPECT_THAT(log, Not(HasSubstr("FATAL")));
        return log;
    }

    fs::path root;
    std::string image;
};

TEST_F(SelfTestsRun, TheRightTriggerReadsOnPort1AsTheReshapedPullAndClicksAtTheProfilesThresholdAfterARebind) {
    const std::vector<double> pulls = {1.0, 0.0, 0.02, 0.25, 0.5, 0.75, 0.9, 0.94, 0.97, 0, 0, 0.6, 0.97, 0};
    const std::string log = run("CVN_TRIGGER_TEST", "trigger test: right trigger at", pulls.size());
    EXPECT_THAT(log, HasSubstr("trigger test: virtual gamepad attached"));
    EXPECT_THAT(log, HasSubstr("trigger test: R click bound at half travel (ok), controller "));
    EXPECT_THAT(log, HasSubstr("port 1: the right trigger's click moved to 95% of its travel (was a rebind at half)"));
    const std::vector<std::string> lines = linesWith(log, "trigger test: right trigger at");
    ASSERT_EQ(lines.size(), pulls.size()) << log;
    for (size_t i = 0; i < pulls.size(); ++i) {
        const TriggerRead read = readTrigger(pulls[i]);
        char want[128];
        std::snprintf(want, sizeof want, "trigger test: right trigger at %3.0f%%: port 1 trigger R %3d, R click %d",
                      pulls[i] * 100.0, gameTrigger(read, false), read.click ? 1 : 0);
        EXPECT_EQ(lines[i], want) << "step " << i;
    }
    // Whatever the model says: a full pull clicks, rest and 2% read nothing, and the rebind at half was moved to
    // the profile's threshold, so 60% does not click.
    EXPECT_THAT(lines[0], HasSubstr("trigger R 180, R click 1"));
    EXPECT_THAT(lines[1], HasSubstr("trigger R   0, R click 0"));
    EXPECT_THAT(lines[2], HasSubstr("trigger R   0, R click 0"));
    EXPECT_THAT(lines[11], HasSubstr("R click 0"));
    EXPECT_THAT(lines[12], HasSubstr("trigger R 180, R click 1"));
}

TEST_F(SelfTestsRun, TheBumperClicksOptionMovesTheTriggersClicksToTheBumpersAndZToTheRightStickAndBack) {
    const std::string log = run("CVN_BUMPER_TEST", "bumper test (option", 14, "vsync=0;bumper_clicks=1");
    EXPECT_THAT(log, HasSubstr("bumper test: virtual gamepad attached"));
    EXPECT_THAT(log, HasSubstr("bumper test: option off"));
    const TriggerRead half = readTrigger(0.5);
    const TriggerRead full = readTrigger(1.0);
    const TriggerRead halfUnclicked{half.byte, false};
    const TriggerRead fullUnclicked{full.byte, false};
    struct Row {
        const char* option;
        const char* step;
        int l, r, z, left, right;
    };
    // With the option the whole pull is analog (its own range) and the bumpers click; without it the trigger
    // clicks at the profile's threshold and both bumpers roll.
    const Row rows[] = {
        {"on", "nothing", 0, 0, 0, 0, 0},
        {"on", "right trigger 50%", 0, 0, 0, 0, gameTrigger(halfUnclicked, true)},
        {"on", "right trigger 100%", 0, 0, 0, 0, gameTrigger(fullUnclicked, true)},
        {"on", "RB", 0, 1, 0, 0, 180},
        {"on", "LB", 1, 0, 0, 180, 0},
        {"on", "right stick click", 0, 0, 1, 0, 0},
        {"on", "nothing", 0, 0, 0, 0, 0},
        {"off", "nothing", 0, 0, 0, 0, 0},
        {"off", "right trigger 50%", 0, 0, 0, 0, gameTrigger(half, false)},
        {"off", "right trigger 100%", 0, 1, 0, 0, gameTrigger(full, false)},
        {"off", "RB", 0, 0, 1, 0, 0},
        {"off", "LB", 0, 0, 1, 0, 0},
        {"off", "right stick click", 0, 0, 0, 0, 0},
        {"off", "nothing", 0, 0, 0, 0, 0},
    };
    const std::vector<std::string> lines = linesWith(log, "bumper test (option");
    ASSERT_EQ(lines.size(), std::size(rows)) << log;
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& w = rows[i];
        char want[160];
        std::snprintf(want, sizeof want, "bumper test (option %s): %-18s -> L %d R %d Z %d, triggers %3d %3d", w.option,
                      w.step, w.l, w.r, w.z, w.left, w.right);
        EXPECT_EQ(lines[i], want) << "step " << i;
    }
    EXPECT_EQ(gameTrigger(fullUnclicked, true), 170) << "a full pull saturates the range";
}

TEST_F(SelfTestsRun, TheStickReachesPort1ThroughTheDeadZoneAndTheExpectedTurnRateFollowsTheGamesResponse) {
    const std::vector<float> deflections = {0.0f, 0.2f, 0.35f, 0.5f, 0.65f, 0.8f, 0.9f, 1.0f, 0.0f};
    const std::string log = run("CVN_STICK_TEST", "stick test (", deflections.size());
    EXPECT_THAT(log, HasSubstr("stick test: virtual gamepad attached"));
    const std::vector<std::string> lines = linesWith(log, "stick test (");
    ASSERT_EQ(lines.size(), deflections.size()) << log;
    for (size_t i = 0; i < deflections.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        char curve[32] = {};
        float percent = -1.0f;
        int x = -1000;
        float rate = -1.0f;
        ASSERT_EQ(std::sscanf(lines[i].c_str(),
                              "stick test (%31[^)]): stick %f%% -> port 1 x %d, turn rate expected %f%%", curve,
                              &percent, &x, &rate),
                  4);
        EXPECT_STREQ(curve, "gamecube");
        EXPECT_NEAR(percent, deflections[i] * 100.0f, 0.5f);
        EXPECT_EQ(x, stickByte(static_cast<float>(padStick(deflections[i])) / 127.0f));
        EXPECT_NEAR(rate, turnRate(stickByte(deflections[i])) * 100.0f, 0.5f + 1e-3f);
    }
    EXPECT_THAT(lines[7], HasSubstr("port 1 x 87, turn rate expected 100%")) << "full deflection, full rate";
    EXPECT_THAT(lines[0], HasSubstr("port 1 x 0, turn rate expected   0%"));
}

TEST_F(SelfTestsRun, AFlightStickWithoutALayoutGetsTheGenericOneAndDrivesPort1) {
    const std::string log = run("CVN_JOYSTICK_TEST", "joystick test: ", 6);
    EXPECT_THAT(log, HasSubstr("joystick test: virtual flight stick attached (a gamepad to SDL: 0)"));
    EXPECT_THAT(log, HasSubstr("joystick 'Corvane test flight stick' (4 axes, 8 buttons, 1 hats) has no gamepad "
                               "layout: given a generic one"));
    const std::vector<std::string> lines = linesWith(log, "joystick test: ");
    ASSERT_EQ(lines.size(), 6u) << log;
    const int right = stickByte(static_cast<float>(padStick(1.0f)) / 127.0f);
    EXPECT_EQ(right, 87);
    const std::string want[] = {
        "joystick test: nothing -> port 1 err 0, stick 0,0, A 0, d-pad up 0",
        "joystick test: stick right -> port 1 err 0, stick " + std::to_string(right) + ",0, A 0, d-pad up 0",
        "joystick test: button 1 -> port 1 err 0, stick 0,0, A 1, d-pad up 0",
        "joystick test: hat up -> port 1 err 0, stick 0,0, A 0, d-pad up 1",
        "joystick test: nothing -> port 1 err 0, stick 0,0, A 0, d-pad up 0",
    };
    for (size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(lines[i + 1], want[i]) << "step " << i;
}

}  // namespace
