// The GAME page in the headless harness, its texts read through the draw recorder: the launcher without a disc, a
// typed path, the disc card, the file dialog's mailbox, the browser opened from it, the text language, and the
// retry, reset and quit rows. What the page calls of the browser, the game hooks, the restart and SDL's dialog is
// wrapped at link time and recorded here; the disc choice's double does what the page relies on it for.
#include "tests/rt/menu/menu_harness.h"

#include "rt/boot.h"
#include "rt/process.h"
#include "tests/support/disc_writers.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using ::testing::HasSubstr;

// A line of the log on the channel "menu" (the log pads the channel's name to six).
::testing::Matcher<std::string> Logged(const std::string& text) { return HasSubstr("menu  ] " + text + "\n"); }
using namespace rt::gfx;

struct Calls {
    std::vector<std::string> chosen;
    std::vector<std::string> browsed;  // "mode tab start"
    int browserPages = 0;
    bool retryAvailable = false;
    int retries = 0;
    std::vector<bool> resets;
    int dialogs = 0;
    std::vector<std::string> filters;
    std::string dialogStart;
};
Calls g_calls;

}  // namespace

// The disc choice as the page relies on it: blanks and double quotes trimmed, a usable disc taken, and in the
// launcher the selection moved to the GAME tab's first row.
extern "C" bool __wrap__ZN2rt3gfx10discChooseERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE(
    const std::string& text) {
    g_calls.chosen.push_back(text);
    const size_t first = text.find_first_not_of(" \"");
    const std::string path = first == std::string::npos ? "" : text.substr(first, text.find_last_not_of(" \"") - first + 1);
    std::string what;
    const std::string problem = rt::discProblem(path, &what);
    if (!problem.empty()) {
        s_discError = path + ": " + problem;
        return false;
    }
    launcherSetDisc(path, "");
    if (s_launcher) s_rowSel[0] = 0;
    return true;
}
extern "C" void __wrap__ZN2rt3gfx11browseBeginENS0_10BrowseModeEiNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE(
    BrowseMode mode, int tab, std::string start) {
    g_calls.browsed.push_back(std::to_string(int(mode)) + " " + std::to_string(tab) + " " + start);
}
extern "C" void __wrap__ZN2rt3gfx10pageBrowseERNS_8settings8SettingsE(rt::settings::Settings&) { ++g_calls.browserPages; }
extern "C" bool __wrap__ZN2rt7mission14retryAvailableEv() { return g_calls.retryAvailable; }
extern "C" void __wrap__ZN2rt7mission5retryEv() { ++g_calls.retries; }
extern "C" void __wrap__ZN2rt9resetGameEb(bool launcher) { g_calls.resets.push_back(launcher); }
extern "C" void __wrap_SDL_ShowOpenFileDialog(SDL_DialogFileCallback, void*, SDL_Window*,
                                              const SDL_DialogFileFilter* filters, int count, const char* start, bool) {
    ++g_calls.dialogs;
    for (int i = 0; i < count; ++i) g_calls.filters.push_back(std::string(filters[i].name) + " | " + filters[i].pattern);
    g_calls.dialogStart = start != nullptr ? start : "";
}

namespace {

class GamePage : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* v : {"CVN_BACKGROUND", "CVN_HEADLESS", "CVN_INPUT", "CVN_LAUNCHER_AUTO", "CVN_LAUNCHER_DISC",
                              "CVN_LAUNCHER_BROWSE"})
            unsetenv(v);
        g_calls = {};
        rt::settings::get() = rt::settings::Settings{};
        rt::setDiscPathForId(nullptr);
    }
    void TearDown() override { rt::setDiscPathForId(nullptr); }

    // A disc image of that game ID in the test's folder.
    std::string disc(const std::string& id, const std::string& name = "") {
        testsupport::IsoSpec spec;
        spec.gameId = id;
        const std::string path = (dir.path() / (name.empty() ? id + ".iso" : name)).string();
        const testsupport::Bytes bytes = testsupport::makeIso(spec).bytes;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return path;
    }
    void open(bool launcher) {
        s_launcher = launcher;
        setOpen(true);
    }
    void frames(int n = 2) {
        for (int i = 0; i < n; ++i) h.drawMenuFrame();
    }
    // A key tapped: ImGui sees its press in the first frame and its release in the second.
    void tapKey(SDL_Keycode key) {
        h.key(key, true);
        h.key(key, false);
        h.drawMenuFrame();
        h.clearDrawn();
        h.drawMenuFrame();
    }
    // One frame drawn afresh: what it drew is what the recorder holds.
    void redraw() {
        h.clearDrawn();
        h.drawMenuFrame();
    }
    bool shown(const std::string& text) const { return h.findText(text) != nullptr; }
    // The colour of a text drawn this frame (0: not drawn).
    ImU32 colourOf(const std::string& text) const {
        const detail::DrawCall* call = h.findText(text);
        return call != nullptr ? call->colour : 0;
    }
    // Posts a dialog answer from a thread of its own, as SDL's dialog thread does.
    void answer(std::vector<const char*> files, bool failed, const char* error = "") {
        std::thread([&] {
            SDL_SetError("%s", error);
            files.push_back(nullptr);
            discDialogAnswer(nullptr, failed ? nullptr : files.data(), 0);
            SDL_CleanupTLS();  // the error text SDL keeps for a thread it did not start
        }).join();
    }

    menu_test::Harness h;
    testsupport::TempDir dir{"game_page"};
};

TEST_F(GamePage, TheLauncherWithoutADiscSendsThePlayerToTheDiscPageAndKeepsThemThere) {
    launcherSetDisc("", "");
    open(true);
    redraw();
    ASSERT_FALSE(s_discPage);
    EXPECT_EQ(colourOf("CHOOSE THE DISC FIRST"), kGold);  // selected
    EXPECT_TRUE(shown("CHOOSE"));                          // the "Game disc" row

    tapKey(SDLK_RETURN);
    redraw();
    ASSERT_TRUE(s_discPage);
    EXPECT_EQ(colourOf("NO DISC IMAGE YET"), kOrange);
    EXPECT_TRUE(shown("Choose your Anvaris disc image below."));
    EXPECT_EQ(s_rowCount[0], 3);  // Path, Choose the file, Find it
    EXPECT_FALSE(shown("DONE"));
    EXPECT_FALSE(shown("Other settings"));
    EXPECT_FALSE(shown("LAUNCH"));

    tapKey(SDLK_ESCAPE);
    redraw();
    EXPECT_TRUE(s_discPage);
    EXPECT_TRUE(shown("GAME DISC"));
}

TEST_F(GamePage, AQuotedPathTypedIntoThePathRowPicksTheDiscAndTheSelectionJumpsToLaunch) {
    const std::string path = disc("GKVE52");
    launcherSetDisc("", "");
    open(true);
    openDiscPage();
    frames();
    ASSERT_EQ(s_rowSel[0], 0);
    tapKey(SDLK_RETURN);
    ASSERT_TRUE(s_textEditing);
    frames(3);  // the field takes the focus a frame or two late
    ImGui::GetIO().AddInputCharactersUTF8(("\"" + path + "\"").c_str());
    frames();
    tapKey(SDLK_RETURN);
    ASSERT_EQ(g_calls.chosen.size(), 1u);
    EXPECT_EQ(g_calls.chosen[0], "\"" + path + "\"");
    redraw();
    EXPECT_EQ(s_rowSel[0], 0);
    EXPECT_EQ(colourOf("Start game"), kGold);
    EXPECT_EQ(colourOf("LAUNCH"), kGold);
    EXPECT_EQ(colourOf("READY"), kGold);
    EXPECT_TRUE(shown("DONE"));
    EXPECT_TRUE(shown("Other settings"));

    // Launched from the disc page.
    testing::internal::CaptureStderr();
    tapKey(SDLK_RETURN);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), Logged("launcher: start (disc page)"));
    EXPECT_TRUE(s_launch);

    // And from the main face, which the disc page returns to on its first row.
    s_launch = false;
    leaveDiscPage();
    redraw();
    ASSERT_EQ(colourOf("LAUNCH"), kGold);
    EXPECT_FALSE(shown("GAME DISC"));
    testing::internal::CaptureStderr();
    tapKey(SDLK_RETURN);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), Logged("launcher: start"));
    EXPECT_TRUE(s_launch);
}

TEST_F(GamePage, TheDiscCardSaysWhetherTheDiscCanBeUsed) {
    const std::string usable = disc("GKVE52");
    const std::string other = disc("GZZE01", "other.iso");
    struct Case {
        std::string path, word;
        ImU32 colour;
        std::string line;  // empty: the disc check's own sentence
    } cases[] = {
        {"", "NO DISC IMAGE YET", kOrange, "Choose your Anvaris disc image below."},
        {other, "THIS IS NOT THE DISC", kOrange, ""},
        {usable, "READY", kGold, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        launcherSetDisc(c.path, "");
        open(false);
        openDiscPage();
        redraw();
        EXPECT_EQ(colourOf(c.word), c.colour);
        for (const char* word : {"NO DISC IMAGE YET", "THIS IS NOT THE DISC", "READY"})
            if (c.word != word) {
                EXPECT_FALSE(shown(word)) << word;
            }
        std::string what;
        const std::string problem = c.path.empty() ? "" : rt::discProblem(c.path, &what);
        const std::string line = !c.line.empty() ? c.line : problem.empty() ? what : problem;
        ASSERT_FALSE(line.empty());
        EXPECT_EQ(colourOf(line), kLight);
        if (!c.path.empty()) {
            EXPECT_EQ(colourOf(c.path), kMuted);
        }
        // In game the way back is always there.
        EXPECT_TRUE(shown("Back"));
        EXPECT_TRUE(shown("DONE"));
        setOpen(false);
    }
}

TEST_F(GamePage, TheFileDialogsAnswerIsTakenOnlyWhileTheDiscPageIsShown) {
    const std::string current = disc("GKVE52");
    const std::string picked = disc("GKVE52", "picked.iso");
    launcherSetDisc(current, "");
    open(false);
    openDiscPage();
    frames();
    s_rowSel[0] = 1;  // Choose the file
    frames();
    testing::internal::CaptureStderr();
    tapKey(SDLK_RETURN);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), Logged("disc: file dialog"));
    ASSERT_EQ(g_calls.dialogs, 1);
    EXPECT_EQ(g_calls.filters, (std::vector<std::string>{
                                   "GameCube disc images (.iso, .gcm, .ciso, .rvz, .wia) | iso;gcm;ciso;rvz;wia",
                                   "All files | *"}));
    EXPECT_EQ(g_calls.dialogStart, dir.path().string());
    redraw();
    EXPECT_TRUE(shown("OPEN..."));
    tapKey(SDLK_RETURN);  // while it is open, the row does not open another
    EXPECT_EQ(g_calls.dialogs, 1);

    // The answer arrives while the page is closed: it waits.
    leaveDiscPage();
    frames();
    answer({picked.c_str()}, false);
    frames(3);
    EXPECT_EQ(s_discPath, current);
    openDiscPage();
    redraw();
    // The answer goes through the browser's own disc choice (the real one: the link wraps only the page's calls).
    EXPECT_EQ(s_discPath, picked);
    EXPECT_TRUE(shown("BROWSE"));

    // A cancel changes nothing; a dialog that cannot open says so in orange and in the log.
    answer({}, false);
    redraw();
    EXPECT_EQ(s_discPath, picked);
    EXPECT_TRUE(s_discError.empty());
    testing::internal::CaptureStderr();
    answer({}, true, "no portal");
    redraw();
    EXPECT_THAT(testing::internal::GetCapturedStderr(), Logged("disc: file dialog failed: no portal"));
    EXPECT_EQ(colourOf("No file dialog here (no portal): use Find it below."), kOrange);
    EXPECT_EQ(s_discPath, picked);
}

TEST_F(GamePage, FindItOpensTheDiscBrowserAtTheCurrentDiscsFolderAndTheBrowserReplacesThePage) {
    const std::string current = disc("GKVE52");
    launcherSetDisc(current, "");
    open(false);
    openDiscPage();
    frames();
    s_rowSel[0] = 2;
    frames();
    tapKey(SDLK_RETURN);
    EXPECT_EQ(g_calls.browsed, std::vector<std::string>{"1 0 " + dir.path().string()});

    launcherSetDisc("", "");
    tapKey(SDLK_RETURN);
    EXPECT_EQ(g_calls.browsed.back(), "1 0 ");

    s_browsing = true;
    s_browseSection = 0;
    g_calls.browserPages = 0;
    redraw();
    EXPECT_EQ(g_calls.browserPages, 1);
    EXPECT_FALSE(shown("GAME DISC"));
}

TEST_F(GamePage, TheTextLanguageRowFollowsTheDiscAndStepsAsASelector) {
    const struct {
        const char* id;
        rt::settings::GameLanguage language;
        const char* value;  // null: no row
    } cases[] = {
        {"GKVE52", rt::settings::GameLanguage::Disc, nullptr},
        {"GKVE52", rt::settings::GameLanguage::French, "Français"},
        {"GKVP52", rt::settings::GameLanguage::Disc, "The disc's (British English)"},
        {"GKVJ71", rt::settings::GameLanguage::Disc, "The disc's (Japanese)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " " + std::to_string(int(c.language)));
        const std::string path = disc(c.id);
        rt::setDiscPathForId(&path);
        rt::settings::get().game_language = c.language;
        open(false);
        redraw();
        EXPECT_EQ(shown("Text language"), c.value != nullptr);
        if (c.value != nullptr) {
            EXPECT_TRUE(shown(c.value));
        }
        // Reset, Back to launcher, Game disc, [Text language], Show launcher at start, Quit to desktop.
        EXPECT_EQ(s_rowCount[0], c.value != nullptr ? 6 : 5);
        setOpen(false);
    }

    // On the European disc: left stops at 0, right at 7, accept goes round.
    const std::string path = disc("GKVP52");
    rt::setDiscPathForId(&path);
    rt::settings::Settings& s = rt::settings::get();
    s.game_language = rt::settings::GameLanguage::Disc;
    open(false);
    frames();
    s_rowSel[0] = 3;
    frames();
    const struct {
        SDL_Keycode key;
        int after;
    } steps[] = {{SDLK_LEFT, 0}, {SDLK_RIGHT, 1}, {SDLK_RETURN, 2}, {SDLK_LEFT, 1}};
    for (const auto& step : steps) {
        tapKey(step.key);
        EXPECT_EQ(int(s.game_language), step.after) << SDL_GetKeyName(step.key);
    }
    s.game_language = rt::settings::GameLanguage::Spanish;
    for (int after : {7, 7}) {
        tapKey(SDLK_RIGHT);
        EXPECT_EQ(int(s.game_language), after);
    }
    redraw();
    EXPECT_TRUE(shown("Japanese"));
    tapKey(SDLK_RETURN);
    EXPECT_EQ(s.game_language, rt::settings::GameLanguage::Disc);
}

TEST_F(GamePage, RetryArmsFirstAndItsSecondPressRetriesAndClosesTheMenu) {
    launcherSetDisc(disc("GKVE52"), "");
    open(false);
    redraw();
    EXPECT_FALSE(shown("Retry mission"));

    g_calls.retryAvailable = true;
    redraw();
    ASSERT_EQ(colourOf("RETRY"), kGold);
    tapKey(SDLK_RETURN);
    EXPECT_EQ(g_calls.retries, 0);
    EXPECT_TRUE(s_confirmRetry);
    redraw();
    EXPECT_TRUE(shown("PRESS AGAIN: RETRY"));

    // Leaving the row disarms it.
    s_rowSel[0] = 1;
    frames();
    EXPECT_FALSE(s_confirmRetry);
    s_rowSel[0] = 0;
    frames();

    tapKey(SDLK_RETURN);
    testing::internal::CaptureStderr();
    h.key(SDLK_RETURN, true);
    h.key(SDLK_RETURN, false);
    h.drawMenuFrame();
    EXPECT_THAT(testing::internal::GetCapturedStderr(), Logged("retry mission"));
    EXPECT_EQ(g_calls.retries, 1);
    // Closed as setOpen(false) closes it.
    EXPECT_FALSE(s_open);
    EXPECT_FALSE(s_focus);
    EXPECT_FALSE(s_confirmRetry);
    EXPECT_FALSE(s_discPage);
    EXPECT_FALSE(s_textEditing);
}

TEST_F(GamePage, ResetAndBackToLauncherRestartAfterTheirSecondPress) {
    launcherSetDisc(disc("GKVE52"), "");
    const struct {
        int row;
        const char* word;
        const char* log;
        bool launcher;
    } cases[] = {{0, "RESET", "reset", false}, {1, "RESTART", "back to launcher", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        g_calls.resets.clear();
        open(false);
        frames();
        s_rowSel[0] = c.row;
        redraw();
        EXPECT_EQ(colourOf(c.word), kGold);
        tapKey(SDLK_RETURN);
        EXPECT_TRUE(g_calls.resets.empty());
        EXPECT_TRUE(shown(std::string("PRESS AGAIN: ") + c.word));
        testing::internal::CaptureStderr();
        tapKey(SDLK_RETURN);
        EXPECT_THAT(testing::internal::GetCapturedStderr(), Logged(c.log));
        EXPECT_EQ(g_calls.resets, std::vector<bool>{c.launcher});
        setOpen(false);
    }
}

TEST_F(GamePage, QuitToDesktopEndsTheProcessWithStatusZero) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    launcherSetDisc(disc("GKVE52"), "");
    open(true);
    frames();
    s_rowSel[0] = s_rowCount[0] - 1;  // the last row
    redraw();
    ASSERT_TRUE(shown("QUIT"));
    tapKey(SDLK_RETURN);
    EXPECT_EXIT(tapKey(SDLK_RETURN), ::testing::ExitedWithCode(0), "quit to desktop");
}

}  // namespace
