// The first picture, end to end: our guest programs (tests/guest/e2e/picture.c and its variants) on synthetic
// discs, booted by the program's start-up with the graphics bridge on, write GX commands into the gather pipe; the
// command FIFO cuts them, the bridge carries them to the graphics layer, which draws them on lavapipe and presents
// them in an SDL window on the test's own Xvfb server. The window's pixels are read from the X server (not from
// our buffers) after the guest's display copies and compared with golden PNG files that our own model drew from
// the scene's coordinates and colours (tests/support/picture_model.cpp); interpreted and translated guest code must
// reach the same picture. Headless, the frame the bridge read back stands in for the window. With CVN_TOUCH the
// on-screen touch controls are drawn over the scene at every frame end (tests/support/touch_model.cpp draws them;
// tests/rt/input/touch_screen_test.cpp shows fingers on them).
#include "tests/support/child_process.h"
#include "tests/support/disc_writers.h"
#include "tests/support/dol_writer.h"
#include "tests/support/picture_model.h"
#include "tests/support/rgb_image.h"
#include "tests/support/x_screen.h"
#include "tests/support/x_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using test_support::Comparison;
using test_support::RgbImage;
using test_support::TouchModelState;
using test_support::XScreen;

namespace {

// Away from edges every channel must come within 2 steps of the model: one step for the GPU's rounding of an
// interpolated colour at 8 bits, one for the X server's visual (lavapipe here matches the model exactly).
constexpr int kTolerance = 2;
// What the guest reports once its first frames are written; it then goes on drawing one a retrace.
constexpr const char* kDrawn = "picture: ";
constexpr auto kBootLimit = 180s;
constexpr auto kShowLimit = 30s;

RgbImage golden(const std::string& name) {
    RgbImage image;
    std::string error;
    EXPECT_TRUE(test_support::readPng(std::string(CVN_GOLDEN_DIR) + "/" + name, image, error)) << error;
    return image;
}

::testing::AssertionResult matches(const RgbImage& picture, const RgbImage& reference) {
    const Comparison c = test_support::compareToGolden(picture, reference, kTolerance);
    // The edge band is a thin line around each shape, never a way to pass a wrong picture.
    if (c.mismatched == 0 && c.edges * 20 < c.compared) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << c.mismatched << " of " << c.compared << " pixels off (" << c.edges
                                         << " edge pixels left out); first " << c.firstMismatch;
}

// The touch controls' picture (tests/support/touch_model.h states its tolerances).
::testing::AssertionResult matchesTouch(const RgbImage& picture, const RgbImage& reference,
                                        const TouchModelState& state) {
    const std::string why = test_support::touchPictureDiffers(picture, reference, state);
    if (why.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << why;
}

size_t count(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
}

// The frame a headless run read back (CVN_FRAME_DUMP): "%u %u\n", then RGBA8 rows from the top.
RgbImage readFrameFile(const fs::path& path) {
    const std::string text = testsupport::readText(path);
    const size_t nl = text.find('\n');
    unsigned w = 0, h = 0;
    if (nl == std::string::npos || sscanf(text.c_str(), "%u %u", &w, &h) != 2) return {};
    return test_support::imageOfRgba(text.substr(nl + 1), w, h);
}

struct Shown {
    RgbImage picture;
    bool drawn = false;   // the guest reported its frames
    bool alive = false;   // still running after the picture was taken
    int status = -1;      // once stopped
    std::string log;
};

class Picture : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("cvn_picture_" + std::to_string(getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root / "work");
    }
    void TearDown() override {
        if (!HasFailure()) fs::remove_all(root);
    }

    std::string disc(const std::string& program) {
        testsupport::IsoSpec spec;
        std::string error;
        EXPECT_TRUE(testsupport::readFile(std::string(CVN_GUEST_DIR) + "/" + program + ".dol", spec.dol, error))
            << error;
        spec.minSize = 1 << 20;
        const fs::path p = root / (program + ".iso");
        EXPECT_TRUE(testsupport::writeFile(p.string(), testsupport::makeIso(spec).bytes, error)) << error;
        return p.string();
    }

    std::map<std::string, std::string> baseEnv(const std::string& tag) {
        return {{"CVN_LOG_STDERR", "1"},
                {"CVN_NO_AUDIO", "1"},
                {"CVN_BACKGROUND", "1"},
                {"CVN_LAUNCHER", "0"},
                {"CVN_BACKEND", "vulkan"},
                {"CVN_WINDOW", "640x480"},
                {"CVN_SET", "vsync=0"},
                {"CVN_CACHE_DIR", (root / ("cache_" + tag)).string()}};
    }

    // Boots the program on the disc, waits for the guest's report, then reads the picture until it matches the
    // reference or the time is up (the present follows the display copy on the render worker); with touch, as a
    // picture of the touch controls (matchesTouch).
    Shown show(const char* program, const std::string& image, std::map<std::string, std::string> env,
               const RgbImage& reference, const std::string& tag, bool headless = false,
               const TouchModelState* touch = nullptr) {
        Shown s;
        const fs::path log = root / (tag + ".log"), frameFile = root / (tag + ".frame");
        if (headless) {
            env["CVN_HEADLESS"] = "1";
            env["CVN_FRAME_DUMP"] = frameFile.string();
        } else {
            env["DISPLAY"] = getenv("DISPLAY") ? getenv("DISPLAY") : "";
        }
        const std::string data = (root / ("data_" + (dataOf.empty() ? tag : dataOf))).string();
        testsupport::BackgroundChild child(program, {"--disc", image, "--data", data}, env, root / "work", log);
        s.drawn = child.waitFor(kDrawn, kBootLimit) && (awaited.empty() || child.waitFor(awaited, kBootLimit));
        if (s.drawn) {
            const auto end = std::chrono::steady_clock::now() + kShowLimit;
            do {
                if (headless) {
                    s.picture = readFrameFile(frameFile);
                } else if (const uint64_t window = XScreen::find_window("Corvane"); window != 0) {
                    s.picture = test_support::imageOf(XScreen::grab(window, reference.width, reference.height));
                }
                if (!s.picture.pixels.empty() &&
                    (touch ? matchesTouch(s.picture, reference, *touch) : matches(s.picture, reference)))
                    break;
                std::this_thread::sleep_for(100ms);
            } while (std::chrono::steady_clock::now() < end);
        }
        s.alive = child.running();
        s.status = child.stop();
        s.log = child.log();
        if (!s.picture.pixels.empty()) {
            std::string error;
            test_support::writePng((root / (tag + ".png")).string(), s.picture, error);
        }
        return s;
    }

    void expectSelfTest(bool headless);

    fs::path root;
    // For show: a log line waited for after the guest's report before the picture is read, and the tag whose user
    // folder (and so whose save-state key) the run takes instead of its own.
    std::string awaited, dataOf;
};

void expectShown(const Shown& s, const RgbImage& reference, const TouchModelState* touch = nullptr) {
    ASSERT_TRUE(s.drawn) << s.log;
    EXPECT_TRUE(s.alive) << s.log;
    EXPECT_TRUE(touch ? matchesTouch(s.picture, reference, *touch) : matches(s.picture, reference)) << s.log;
    EXPECT_THAT(s.log, Not(HasSubstr("FATAL")));
}

TEST(PictureGolden, TheGoldenPicturesAreOurModelsDrawing) {
    // Written by tests/support/picture_golden.cpp from the model; never from what the program drew.
    EXPECT_TRUE(golden("picture_scene.png") == test_support::modelPictureScene());
    EXPECT_TRUE(golden("picture_selftest.png") == test_support::modelSelfTest());
    for (const test_support::TouchPicture& p : test_support::touchPictures())
        EXPECT_TRUE(golden(p.file) == test_support::modelTouchPicture(p)) << p.file;
}

TEST_F(Picture, TheSceneReachesTheWindowTheSameInterpretedTranslatedWithEitherDecoderThreadAndReadBackHeadless) {
    ASSERT_TRUE(test_support::x_server().running());
    const RgbImage reference = golden("picture_scene.png");
    const std::string image = disc("e2e_picture");
    struct Case {
        const char* name;
        const char* program;
        std::map<std::string, std::string> env;
        bool headless = false;
    };
    const Case cases[] = {
        {"interpreted", CVN_PICTURE_INTERPRETED, {}},
        {"translated", CVN_PICTURE_TRANSLATED, {}},
        {"inline_decoder", CVN_PICTURE_INTERPRETED, {{"CVN_GX_THREAD", "0"}}},
        {"no_worker", CVN_PICTURE_TRANSLATED, {{"CVN_GX_WORKER", "0"}}},
        {"headless", CVN_PICTURE_TRANSLATED, {}, true},
    };
    std::vector<RgbImage> pictures;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::string> env = baseEnv(c.name);
        env.insert(c.env.begin(), c.env.end());
        const Shown s = show(c.program, image, env, reference, c.name, c.headless);
        expectShown(s, reference);
        EXPECT_THAT(s.log, HasSubstr("game  ] picture: 3 frames drawn"));
        pictures.push_back(s.picture);
    }
    // Every way to the screen gives one and the same picture, edges included.
    for (size_t i = 1; i < pictures.size(); ++i) {
        uint32_t differ = 0;
        for (size_t p = 0; p < pictures[0].pixels.size() && p < pictures[i].pixels.size(); ++p)
            differ += !test_support::near(pictures[0].pixels[p], pictures[i].pixels[p], kTolerance);
        EXPECT_EQ(differ, 0u) << cases[i].name << " against " << cases[0].name;
    }
}

// A state saved during the scene and loaded back, in the same process by the save-state script and in a second
// process of the same user: the window after the load shows the scene again.
TEST_F(Picture, AStateSavedDuringTheSceneShowsTheSamePictureAfterItsLoad) {
    ASSERT_TRUE(test_support::x_server().running());
    const RgbImage reference = golden("picture_scene.png");
    const std::string image = disc("e2e_picture");
    struct Case {
        const char* name;
        const char* script;
        const char* dataOf;
    };
    const Case cases[] = {
        {"same_process", "1:save,2:load", "same_process"},
        {"second_process", "1:load", "same_process"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::string> env = baseEnv(c.name);
        env["CVN_STATE_DIR"] = (root / "states").string();
        env["CVN_STATE_SCRIPT"] = c.script;
        awaited = "state ] slot 1 loaded";
        dataOf = c.dataOf;
        const Shown s = show(CVN_PICTURE_TRANSLATED, image, env, reference, c.name);
        expectShown(s, reference);
        EXPECT_THAT(s.log, HasSubstr("renderer state replayed"));
    }
    awaited.clear();
    dataOf.clear();
}

// Frames of display copies alone (tests/guest/e2e/picture.c without its scene): each begins with the self-test's
// pattern and shows nothing else.
void Picture::expectSelfTest(bool headless) {
    const RgbImage reference = golden("picture_selftest.png");
    const std::string tag = headless ? "headless" : "window";
    std::map<std::string, std::string> env = baseEnv(tag);
    env["CVN_GFX_TEST"] = "1";
    expectShown(show(CVN_PICTURE_INTERPRETED, disc("e2e_copies"), env, reference, tag, headless), reference);
}

TEST_F(Picture, TheGraphicsSelfTestShowsItsClearAndQuadInTheWindow) {
    ASSERT_TRUE(test_support::x_server().running());
    expectSelfTest(false);
}

TEST_F(Picture, TheGraphicsSelfTestShowsItsClearAndQuadInTheHeadlessReadBack) { expectSelfTest(true); }

// The touch controls over the scene with CVN_TOUCH, at rest (no finger can reach the program from outside: the
// window layer turns SDL's mouse-to-touch translation off, and Xvfb has no touch device); without it, or with it 0,
// the scene alone.
TEST_F(Picture, TheTouchControlsAreDrawnOverTheSceneOnlyWithTheirSwitch) {
    ASSERT_TRUE(test_support::x_server().running());
    const std::string image = disc("e2e_picture");
    const std::vector<test_support::TouchPicture>& pictures = test_support::touchPictures();
    struct Case {
        const char* name;
        const char* flag;  // CVN_TOUCH's value; none when null
        bool on;
        std::string golden;
    };
    const Case cases[] = {
        {"at_rest", "1", true, pictures[0].file},
        {"unset", nullptr, false, "picture_scene.png"},
        {"zero", "0", false, "picture_scene.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::string> env = baseEnv(c.name);
        if (c.flag != nullptr) env["CVN_TOUCH"] = c.flag;
        const RgbImage reference = golden(c.golden);
        const TouchModelState* touch = c.on ? &pictures[0].state : nullptr;
        const Shown s = show(CVN_PICTURE_INTERPRETED, image, env, reference, c.name, false, touch);
        expectShown(s, reference, touch);
        EXPECT_EQ(s.log.find("touch controls on") != std::string::npos, c.on);
    }
}

TEST_F(Picture, ADamagedCommandStreamIsDroppedWithFewWarningsAndTheNextFramesDraw) {
    ASSERT_TRUE(test_support::x_server().running());
    const RgbImage reference = golden("picture_scene.png");
    const Shown s = show(CVN_PICTURE_INTERPRETED, disc("e2e_noise"), baseEnv("noise"), reference, "noise");
    expectShown(s, reference);
    unsigned piped = 0;
    const size_t at = s.log.find("game  ] noise: ");
    ASSERT_NE(at, std::string::npos) << s.log;
    EXPECT_EQ(sscanf(s.log.c_str() + at, "game  ] noise: %u bytes piped", &piped), 1);
    EXPECT_GE(piped, 65536u);
    EXPECT_THAT(s.log, HasSubstr("game  ] picture: 3 frames drawn"));
    // The frames carrying values the console leaves undefined were drawn with their stated meanings.
    for (const char* value : {"fog type 3", "fog type 11", "fog type 8", "indirect wrap 7", "indirect scale 9"})
        EXPECT_THAT(s.log, HasSubstr(std::string("GX ") + value + " is undefined: drawn")) << value;
    // 64 KiB of noise from 16 seeds hold thousands of bad commands; their warnings are capped, not one a command. (A warning's
    // indented lines, such as the FIFO's list of the commands before an unknown opcode, belong to it.)
    const size_t warnings = count(s.log, "gx    ] ") - count(s.log, "gx    ]   ") + count(s.log, "kiln  ] warn") +
                            count(s.log, "kiln  ] error");
    EXPECT_LE(warnings, 100u) << s.log;
}

}  // namespace
