// The button prompts on screen: our guest program (tests/guest/e2e/prompts.c) draws four one-colour 32 x 32 RGBA8
// textures through the gather pipe, the test names their content hashes as the prompt textures (CVN_PROMPT_HASHES),
// and with an Xbox-type virtual pad on port 1 the window on the test's own Xvfb server must show the Xbox faces in
// their place: its pixels read from the X server are compared with a golden picture our model drew
// (tests/support/prompt_model.cpp, data/prompts_xbox.png).
#include "tests/guest/e2e/prompts_scene.h"
#include "tests/support/child_process.h"
#include "tests/support/disc_writers.h"
#include "tests/support/dol_writer.h"
#include "tests/support/prompt_model.h"
#include "tests/support/rgb_image.h"
#include "tests/support/x_screen.h"
#include "tests/support/x_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <xxhash.h>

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
using test_support::XScreen;

namespace {

// Every pixel away from an edge within 2 steps of the model: one for the model's double precision against the
// drawing's single precision, one for the X server's visual.
constexpr int kTolerance = 2;
// GameCube A, B, X and Y on their default faces: south A, west X, east B, north Y.
constexpr std::array<int, 4> kDefaultFaces{0, 2, 1, 3};

RgbImage golden() {
    RgbImage image;
    std::string error;
    EXPECT_TRUE(test_support::readPng(std::string(CVN_GOLDEN_DIR) + "/prompts_xbox.png", image, error)) << error;
    return image;
}

// The prompt textures' hashes as the program reads them: XXH64 of each texture's texels.
std::string promptHashes() {
    std::string out;
    for (unsigned i = 0; i < 4; ++i) {
        unsigned char texels[PROMPT_TEX_BYTES];
        promptTexels(i, texels);
        char text[24];
        std::snprintf(text, sizeof text, "%s%016llx", i == 0 ? "" : ",",
                      static_cast<unsigned long long>(XXH64(texels, sizeof texels, 0)));
        out += text;
    }
    return out;
}

TEST(PromptsGolden, TheGoldenPictureIsOurModelsDrawing) {
    // Written by tests/support/picture_golden.cpp from the model; never from what the program drew.
    EXPECT_TRUE(golden() == test_support::modelPromptScene(kDefaultFaces));
}

TEST(PromptsScreen, AnXboxPadOnPortOneShowsTheXboxFacesInPlaceOfTheGamesPrompts) {
    ASSERT_TRUE(test_support::x_server().running());
    const fs::path root = fs::temp_directory_path() / ("cvn_prompts_screen_" + std::to_string(getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "work");

    testsupport::IsoSpec spec;
    std::string error;
    ASSERT_TRUE(testsupport::readFile(std::string(CVN_GUEST_DIR) + "/e2e_prompts.dol", spec.dol, error)) << error;
    spec.minSize = 1 << 20;
    const fs::path disc = root / "prompts.iso";
    ASSERT_TRUE(testsupport::writeFile(disc.string(), testsupport::makeIso(spec).bytes, error)) << error;

    const std::map<std::string, std::string> env{
        {"CVN_LOG_STDERR", "1"},       {"CVN_NO_AUDIO", "1"},
        {"CVN_BACKGROUND", "1"},       {"CVN_LAUNCHER", "0"},
        {"CVN_BACKEND", "vulkan"},     {"CVN_WINDOW", "640x480"},
        {"CVN_SET", "vsync=0"},        {"CVN_CACHE_DIR", (root / "cache").string()},
        {"CVN_XBOX_PAD_TEST", "0"},    {"CVN_PROMPT_HASHES", promptHashes()},
        {"DISPLAY", getenv("DISPLAY") ? getenv("DISPLAY") : ""}};
    const RgbImage reference = golden();
    RgbImage picture;
    test_support::Comparison c;
    std::string log;
    {
        testsupport::BackgroundChild child(CVN_PROGRAM, {"--disc", disc.string(), "--data", (root / "data").string()},
                                           env, root / "work", root / "run.log");
        ASSERT_TRUE(child.waitFor("prompts: ", 180s) && child.waitFor("port 1 controller: 'Corvane test Xbox pad'", 60s))
            << child.log();
        const auto end = std::chrono::steady_clock::now() + 30s;
        do {
            if (const uint64_t window = XScreen::find_window("Corvane"); window != 0) {
                picture = test_support::imageOf(XScreen::grab(window, reference.width, reference.height));
                c = test_support::compareToGolden(picture, reference, kTolerance);
                if (!picture.pixels.empty() && c.mismatched == 0) break;
            }
            std::this_thread::sleep_for(100ms);
        } while (std::chrono::steady_clock::now() < end);
        EXPECT_TRUE(child.running());
        child.stop();
        log = child.log();
    }
    if (!picture.pixels.empty()) test_support::writePng((root / "shown.png").string(), picture, error);
    EXPECT_THAT(log, HasSubstr("button prompts: Xbox (GameCube A/B/X/Y show A X B Y)"));
    EXPECT_THAT(log, Not(HasSubstr("FATAL")));
    EXPECT_EQ(c.mismatched, 0u) << c.mismatched << " of " << c.compared << " pixels off (" << c.edges
                                << " edge pixels left out); first " << c.firstMismatch << "\n" << log;
    // The faces' insides are compared, not only their outlines: most of each quad is away from an edge.
    EXPECT_GT(c.compared, 640u * 480u * 9 / 10);
    if (!HasFailure()) fs::remove_all(root);
}

}  // namespace
