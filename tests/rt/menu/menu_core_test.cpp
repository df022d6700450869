// The menu's core in the headless harness: which events open, step back and close the menu (keys, Back, START+Z,
// the touch menu key), the launcher's hand-over of its disc, the display aspect and what the display settings
// leave in the graphics layer and the window.
#include "tests/rt/menu/menu_harness.h"

#include "kiln/core/config.h"
#include "kiln/core/window.h"
#include "kiln/gfx/efb.h"
#include "kiln/webgpu/gpu.h"
#include "rt/gfx/gx_bridge.h"
#include "rt/hw/vi.h"
#include "kiln/gx/gx.h"
#include "kiln/gx/pipeline.h"
#include "rt/input/input.h"
#include "rt/guest_access.h"
#include "rt/log.h"
#include "rt/memory.h"
#include "rt/region.h"
#include "rt/settings.h"
#include "tests/support/disc_writers.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using ::testing::HasSubstr;
using namespace rt::gfx;

// The USA disc the launcher accepts, written into the test's own folder.
std::string usableDisc(const std::filesystem::path& dir) {
    const std::string path = (dir / "GKVE52.iso").string();
    const testsupport::Bytes bytes = testsupport::makeIso(testsupport::IsoSpec{}).bytes;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file, so the path can be opened as soon as the function returns.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
}

// The virtual joystick's raw axis for a trigger value: SDL maps the whole axis onto the trigger's 0..32767.
int16_t rawTrigger(int value) { return int16_t(2 * value - 32768); }

// The render size HUD anchoring reads.
uint32_t s_renderW = 0, s_renderH = 0;
// Handed to setRenderSizeForTests as a plain function, which can carry no state of its own; that
// is why the size comes from the two statics above. A test sets them before anything asks for the
// size.
void renderSize(int32_t* w, int32_t* h) {
    *w = int32_t(s_renderW);
    *h = int32_t(s_renderH);
}

// Fixture for the tests of the menu's state. They read and write the menu's own namespace-level
// variables directly, so what one test leaves there matters to the next; SetUp builds a new
// harness for each test.
class MenuCore : public ::testing::Test {
protected:
    // The environment and the settings are put in order before the harness is built, so that its
    // construction already finds the defaults and no variable exported in the developer's shell.
    void SetUp() override {
        for (const char* v : {"CVN_BACKGROUND", "CVN_HEADLESS", "CVN_INPUT", "CVN_HOTKEY_TEST", "CVN_LAUNCHER_AUTO",
                              "CVN_LAUNCHER_DISC", "CVN_LAUNCHER_BROWSE"})
            unsetenv(v);
        // The settings are one object for the whole process; assigning a default-constructed one
        // drops what an earlier test changed.
        rt::settings::get() = rt::settings::Settings{};
        h = std::make_unique<menu_test::Harness>();
    }
    // The harness goes first, while the environment is as the test left it. The variable is then
    // removed because setenv lasts for the process and would reach tests of other fixtures in the
    // same program.
    void TearDown() override {
        h.reset();
        unsetenv("CVN_LAUNCHER_AUTO");
    }
    // Events only: the menu's handler sees them as the pump hands them on.
    void send() { h->pump(); }
    // Pumps after the change, so two calls in a row reach the handler as two separate deliveries
    // in a known order. The chord tests depend on that.
    void press(int b, bool down, input_test::VirtualPad& pad) {
        pad.button(b, down);
        send();
    }

    // A pointer rather than a plain member: SetUp can then clear the environment before the
    // harness exists, and TearDown decides when it ends.
    std::unique_ptr<menu_test::Harness> h;
    testsupport::TempDir dir{"menu_core"};
};

// Each row sets up one state, sends one key press with its release and checks which layer gave
// way. Escape and the touch key peel off one layer at a time: browser, then disc page, then the
// menu itself.
TEST_F(MenuCore, KeysOpenStepBackAndClose) {
    struct Case {
        const char* name;
        bool openBefore, browsing, discPage, editing;
        SDL_Keycode key;
        bool repeat;
        bool openAfter, browsingAfter, discPageAfter;
    } cases[] = {
        {"F1 opens", false, false, false, false, SDLK_F1, false, true, false, false},
        {"F1 closes", true, false, false, false, SDLK_F1, false, false, false, false},
        {"a repeated F1 is ignored", true, false, false, false, SDLK_F1, true, true, false, false},
        {"Escape never opens", false, false, false, false, SDLK_ESCAPE, false, false, false, false},
        {"Escape closes the browser first", true, true, true, false, SDLK_ESCAPE, false, true, false, true},
        {"then the disc page", true, false, true, false, SDLK_ESCAPE, false, true, false, false},
        {"then the menu", true, false, false, false, SDLK_ESCAPE, false, false, false, false},
        {"Escape while typing does nothing", true, false, false, true, SDLK_ESCAPE, false, true, false, false},
        {"the touch menu key opens", false, false, false, false, SDLK_AC_BACK, false, true, false, false},
        {"it closes the browser of an open menu", true, true, false, false, SDLK_AC_BACK, false, true, false, false},
        {"and closes a menu with nothing open in it", true, false, false, false, SDLK_AC_BACK, false, false, false, false},
    };
    for (const Case& c : cases) {
        // The rows are independent, so each starts from the reset state rather than from what the
        // row before it left.
        rt::gfx::detail::resetForTests();
        // Must come before the flags below: setOpen clears the browser, the disc page and the text
        // editing, and would wipe the state the row asks for.
        setOpen(c.openBefore);
        s_browsing = c.browsing;
        s_discPage = c.discPage;
        s_textEditing = c.editing;
        // The touch controls' key has keycode only: its scancode is 0.
        h->key(c.key, true, c.repeat, SDL_KMOD_NONE, c.key == SDLK_AC_BACK ? SDL_SCANCODE_UNKNOWN : SDL_SCANCODE_UNKNOWN);
        // The release travels in the same pump as the press. If the handler acted on it too, "F1
        // opens" would toggle twice and end closed.
        h->key(c.key, false);
        send();
        EXPECT_EQ(menuOpen(), c.openAfter) << c.name;
        EXPECT_EQ(s_browsing, c.browsingAfter) << c.name;
        EXPECT_EQ(s_discPage, c.discPageAfter) << c.name;
    }
}

// Fills the state with values opposite to the expected ones before each call of setOpen, so a
// check passes because setOpen wrote the variable and not because it already had that value.
TEST_F(MenuCore, OpeningAndClosingClearWhatTheyShould) {
    s_confirmQuit = s_confirmLogout = s_confirmSave = true;
    s_textEditing = true;
    strcpy(s_textBuf, "typed");
    s_padPsPressed = s_dolphinStale = true;
    s_raDolphin = 1;
    setOpen(true);
    EXPECT_TRUE(s_open && s_focus && s_scrollToSel);
    EXPECT_FALSE(s_navFresh) << "the press that opened the menu does not act on its first frame";
    EXPECT_FALSE(s_confirmQuit || s_confirmLogout || s_confirmSave || s_textEditing || s_padPsPressed || s_dolphinStale);
    EXPECT_EQ(s_textBuf[0], 0);
    EXPECT_EQ(s_raDolphin, -1);

    s_confirmReset = s_textEditing = s_browsing = s_discPage = true;
    // The browser is open on tab 3 and was entered from row 5, so closing has to put 5 into
    // s_rowSel[3]. The disc page belongs to tab 0, so its row 2 goes to s_rowSel[0].
    s_browseSection = 3;
    s_browseReturnRow = 5;
    s_discReturnRow = 2;
    s_captureRow = 4;
    s_pendingHotkey = 1;
    s_confirmUpdateRestart = true;  // disarmed only by leaving its row
    setOpen(false);
    EXPECT_FALSE(s_open || s_focus || s_scrollToSel || s_browsing || s_discPage || s_confirmReset || s_textEditing);
    EXPECT_EQ(s_rowSel[3], 5);
    EXPECT_EQ(s_rowSel[0], 2);
    EXPECT_EQ(s_captureRow, -1);
    EXPECT_EQ(s_pendingHotkey, -1);
    EXPECT_TRUE(s_confirmUpdateRestart);
}

// Back is also the modifier of the hotkeys, so the menu can judge a press only at its release. The
// open state runs through the whole test: open, still open after the button chord, closed, still
// closed after the trigger chord.
TEST_F(MenuCore, BackToggesOnReleaseOnlyWhenUsedAlone) {
    input_test::VirtualPad& pad = h->attachPad(menu_test::kMicrosoft, menu_test::kXbox360, "Xbox Pad");
    press(SDL_GAMEPAD_BUTTON_BACK, true, pad);
    EXPECT_FALSE(menuOpen()) << "not on the press";
    press(SDL_GAMEPAD_BUTTON_BACK, false, pad);
    EXPECT_TRUE(menuOpen());
    EXPECT_TRUE(s_usingPad);

    // Back as the modifier of a hotkey, with a button or a trigger.
    press(SDL_GAMEPAD_BUTTON_BACK, true, pad);
    // South is pressed and released before Back is. The menu therefore has to remember that Back
    // was used in a chord; looking at the buttons held at Back's release would find none.
    press(SDL_GAMEPAD_BUTTON_SOUTH, true, pad);
    press(SDL_GAMEPAD_BUTTON_SOUTH, false, pad);
    press(SDL_GAMEPAD_BUTTON_BACK, false, pad);
    EXPECT_TRUE(menuOpen());
    press(SDL_GAMEPAD_BUTTON_BACK, true, pad);
    // rawTrigger(15000) gives 2 * 15000 - 32768 = -2768. SDL turns this back into about 15000,
    // under the limit, so Back counts as used alone and closes the open menu.
    pad.axis(SDL_GAMEPAD_AXIS_RIGHT_TRIGGER, rawTrigger(15000));
    send();
    press(SDL_GAMEPAD_BUTTON_BACK, false, pad);
    EXPECT_FALSE(menuOpen()) << "a trigger below 16000 is not a chord";
    // The trigger returns to rest (raw -32768) before the next round, so the next pull starts from
    // zero and crosses the limit while Back is held.
    pad.axis(SDL_GAMEPAD_AXIS_RIGHT_TRIGGER, rawTrigger(0));
    send();
    press(SDL_GAMEPAD_BUTTON_BACK, true, pad);
    pad.axis(SDL_GAMEPAD_AXIS_RIGHT_TRIGGER, rawTrigger(20000));
    send();
    press(SDL_GAMEPAD_BUTTON_BACK, false, pad);
    EXPECT_FALSE(menuOpen()) << "past 16000 it is";
}

// Both pads stay connected throughout, so the chord has to be judged by the pad that sent the
// event and not by whether a GameCube pad is present.
TEST_F(MenuCore, StartAndZToggleOnAGameCubePadOnly) {
    input_test::VirtualPad& gc = h->attachPad(menu_test::kNintendo, menu_test::kGameCubeAdapter, "GameCube Pad");
    input_test::VirtualPad& xbox = h->attachPad(menu_test::kMicrosoft, menu_test::kXbox360, "Xbox Pad");
    // Asserted, since the rest of the test means nothing if SDL gives the virtual pad another
    // type.
    ASSERT_TRUE(rt::input::isGameCube(SDL_GetGamepadTypeForID(gc.id))) << "this SDL knows the GameCube controller";
    // Z reaches the menu as SDL's right shoulder button, the same code an Xbox pad's RB sends. The
    // pad's type is what tells the two apart.
    const int start = SDL_GAMEPAD_BUTTON_START, z = SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER;
    press(start, true, gc);
    EXPECT_FALSE(menuOpen());
    press(z, true, gc);
    EXPECT_TRUE(menuOpen()) << "START then Z";
    press(z, false, gc);
    press(start, false, gc);
    press(z, true, gc);
    press(start, true, gc);
    EXPECT_FALSE(menuOpen()) << "Z then START";
    press(start, true, gc);  // still held: no second toggle
    EXPECT_FALSE(menuOpen());
    press(z, false, gc);
    press(start, false, gc);

    press(start, true, xbox);
    press(z, true, xbox);
    EXPECT_FALSE(menuOpen()) << "another kind of pad";
    press(z, false, xbox);
    press(start, false, xbox);

    // A busy joystick lock ignores the first press of a pad the chord does not know yet.
    s_gcHeld.clear();
    {
        // The press is pumped while this thread already holds the mutex, so the handler has to get
        // by without the lock: waiting for it here would never end. The block ends before Z is
        // pressed, so the lock is free again by then.
        const std::lock_guard<std::mutex> busy(rt::input::detail::joystickMutex());
        press(start, true, gc);
    }
    // START was dropped while the lock was busy, so Z now stands alone and no chord is complete,
    // although both buttons are physically down.
    press(z, true, gc);
    EXPECT_FALSE(menuOpen());
    press(z, false, gc);
    press(start, false, gc);

    // Unplugged in the middle of a chord: its entry goes, and a stray release of an unknown pad is ignored.
    press(start, true, gc);
    // START is still held when the pad goes away. An entry left behind would make a later Z from
    // the same id complete a chord nobody is playing.
    gc.detach();
    send();
    EXPECT_TRUE(s_gcHeld.empty());
    // Built by hand and given straight to menuEvent, because no attached pad sends events under
    // this id. A release must cope with finding no entry.
    SDL_Event up{};
    up.type = SDL_EVENT_GAMEPAD_BUTTON_UP;
    up.gbutton.which = 12345;
    up.gbutton.button = Uint8(z);
    menuEvent(&up);
    EXPECT_FALSE(menuOpen());
}

TEST_F(MenuCore, TheLauncherIsNotClosedByKeysOrBack) {
    // With a usable disc the launcher stays on its normal page, so the keys below meet the case in
    // which an in-game menu would close.
    launcherSetDisc(usableDisc(dir.path()), "");
    launcherOpen();
    input_test::VirtualPad& pad = h->attachPad(menu_test::kMicrosoft, menu_test::kXbox360);
    h->tap(SDLK_ESCAPE);
    h->tap(SDLK_F1);
    send();
    press(SDL_GAMEPAD_BUTTON_BACK, true, pad);
    press(SDL_GAMEPAD_BUTTON_BACK, false, pad);
    EXPECT_TRUE(menuOpen());
    EXPECT_TRUE(launcherShowing());

    // Without a usable disc its disc page stays too.
    launcherSetDisc("", "no disc next to the program");
    // Closed first, so that the second launcherOpen starts from a closed menu and has to choose
    // the disc page itself.
    rt::gfx::setOpen(false);
    launcherOpen();
    EXPECT_TRUE(s_discPage) << "the disc page opens at once";
    h->tap(SDLK_ESCAPE);
    send();
    // The same key leaves the disc page in KeysOpenStepBackAndClose. Here it stays, because
    // without a disc there is nothing behind the page to go back to.
    EXPECT_TRUE(s_discPage);
    EXPECT_EQ(s_discNote, "no disc next to the program");
}

TEST_F(MenuCore, TheLauncherStartsOnlyWithAUsableDisc) {
    // A disc that fails its check keeps the launcher on its disc page, with the reason.
    const std::string bad = (dir.path() / "other.iso").string();
    testsupport::IsoSpec other;
    // The image is well formed and differs in its game id, so the refusal comes from the id check.
    // The reason is already in s_discProblem after launcherSetDisc, before the launcher opens.
    other.gameId = "GZLE01";
    const testsupport::Bytes bytes = testsupport::makeIso(other).bytes;
    std::ofstream(bad, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    launcherSetDisc(bad, "");
    EXPECT_THAT(s_discProblem, HasSubstr("not Anvaris"));
    launcherOpen();
    EXPECT_TRUE(s_discPage);
    // Puts the launcher in the state of a player who left the disc page and asked to start.
    // launcherFrame must check the disc again, take the request back and return to the page.
    s_discPage = false;
    s_launch = true;
    // Starts as true, so the false below shows that launcherFrame ran inside the frame and
    // refused.
    bool started = true;
    h->frame([&] { started = launcherFrame(); });
    EXPECT_FALSE(started);
    EXPECT_FALSE(s_launch);
    EXPECT_TRUE(s_discPage) << "starting opens the disc page again";

    // CVN_LAUNCHER_AUTO=0 starts on the first frame once the disc is usable; the start leaves everything clean.
    setenv("CVN_LAUNCHER_AUTO", "0", 1);
    // The automatic start happens once. Clearing its flag makes the next frame the first one as
    // far as that start is concerned.
    s_autoStartDone = false;
    launcherSetDisc(usableDisc(dir.path()), "");
    // Leftovers put there on purpose: the start has to clear them, or the game would begin with a
    // browser, a question or a binding capture still active.
    s_browsing = true;
    s_confirmQuit = s_confirmLogout = s_textEditing = true;
    s_pendingCapture = 2;
    testing::internal::CaptureStderr();
    h->frame([&] { started = launcherFrame(); });
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(started);
    EXPECT_THAT(log, HasSubstr("launcher: CVN_LAUNCHER_AUTO start"));
    EXPECT_FALSE(s_open || s_launcher || s_launch || s_browsing || s_discPage || s_confirmQuit || s_confirmLogout ||
                 s_textEditing || s_focus || s_navFresh || s_scrollToSel);
    EXPECT_EQ(s_pendingCapture, -1);
    EXPECT_EQ(launcherDisc(), (dir.path() / "GKVE52.iso").string());

    // Outside an ImGui frame there is no launcher frame.
    EXPECT_FALSE(launcherFrame());
}

TEST_F(MenuCore, WidenedAspectsAndHudAnchoringReachTheGraphicsLayerOnAChange) {
    kiln::gx::GXState& gx = kiln::gx::g_gxState;
    testing::internal::CaptureStderr();
    noteWidenedAspect(1.7777f);
    noteWidenedAspect(1.7780f);  // within 0.0005 of the first
    // Adds 3.0 to 10.0. With 1.7777 that makes nine different values for eight places: 3.0 goes to
    // place 1, 9.0 to place 7, and 10.0 comes round to place 0.
    for (int i = 1; i <= 8; ++i) noteWidenedAspect(2.0f + float(i));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(gx.widenedAspectCount, 8u);
    EXPECT_FLOAT_EQ(gx.widenedAspects[0], 10.0f) << "the ninth replaced the first";
    EXPECT_FLOAT_EQ(gx.widenedAspects[1], 3.0f);
    size_t lines = 0;
    for (size_t at = log.find("widened camera aspect"); at != std::string::npos; at = log.find("widened camera aspect", at + 1))
        ++lines;
    // Ten calls but nine lines: 1.7780 matched an aspect already noted and was neither stored nor
    // logged.
    EXPECT_EQ(lines, 9u) << log;
    EXPECT_THAT(log, HasSubstr("widened camera aspect 1.7777"));

    // The render size decides the anchor width; each setter runs only when its value changes.
    struct Case {
        uint32_t w, h;
        float width;
    } cases[] = {{4000, 800, 4.0f / 3.0f}, {3000, 800, 0.0f}};
    for (const Case& c : cases) {
        // The two sizes have aspects of 5.0 and 3.75. The wider one anchors the HUD to a 4:3
        // width, the other gets 0.
        s_renderW = c.w;
        s_renderH = c.h;
        rt::gfx::detail::setRenderSizeForTests(renderSize);
        // Values no case expects. The -1 in the menu's remembered width makes the next call see a
        // change; the -5 in the graphics state shows whether the setter really wrote.
        gx.hudAnchorWidth = -5;
        s_hudWidth = -1;
        setHudAnchoring(true);
        EXPECT_FLOAT_EQ(gx.hudAnchorWidth, c.width) << c.w;
        EXPECT_EQ(gx.hudAnchoring, 1);
        // The graphics state is changed behind the menu's back while its remembered values stay.
        // The second call must compare with what it remembers, and so leaves -5 and 7 alone.
        gx.hudAnchorWidth = -5;
        gx.hudAnchoring = 7;
        setHudAnchoring(true);
        EXPECT_EQ(gx.hudAnchorWidth, -5) << "unchanged: not set again";
        EXPECT_EQ(gx.hudAnchoring, 7);
        // Turning it off is a change again, so the 7 is overwritten. It also lets the next case
        // turn anchoring on as a change.
        setHudAnchoring(false);
        EXPECT_EQ(gx.hudAnchoring, 0);
    }
    // Takes the test's callback out again, so later tests do not measure with these statics.
    rt::gfx::detail::setRenderSizeForTests(nullptr);
}

}  // namespace

namespace {

using rt::settings::Aspect;

// The graphics layer's own game window, made on SDL's dummy driver.
struct GameWindow {
    // The size goes into the process-wide configuration before the window is created. A
    // constructor cannot return a result, so success is kept in ok, which the tests assert before
    // using the window.
    GameWindow(uint32_t w, uint32_t h) {
        kiln::g_config = {};
        kiln::g_config.windowWidth = w;
        kiln::g_config.windowHeight = h;
        ok = kiln::window::initialize() && kiln::window::create_window(KILN_BACKEND_NULL);
        // Sets the size once more on the finished window, so the aspect checks work with exactly w
        // by h whatever size creation settled on.
        if (ok) SDL_SetWindowSize(kiln_get_window(), int(w), int(h));
    }
    // The window goes before the layer that made it, and the configuration is emptied so that the
    // next window does not inherit this size.
    ~GameWindow() {
        kiln::window::destroy_window();
        kiln::window::shutdown();
        kiln::g_config = {};
    }
    bool ok = false;
};

TEST_F(MenuCore, TheDisplayAspectFollowsTheSettingTheGamesFrameAndTheWindow) {
    rt::settings::Settings& s = rt::settings::get();
    EXPECT_EQ(kiln_get_window(), nullptr);
    s.aspect = Aspect::MatchWindow;
    EXPECT_EQ(displayAspect(), -1) << "no window";
    s.aspect = Aspect::R48x9;
    EXPECT_FLOAT_EQ(displayAspect(), 48.0f / 9.0f);
    s.aspect = Aspect::R16x9;
    EXPECT_FLOAT_EQ(displayAspect(), 16.0f / 9.0f);
    {
        // 3840 / 600 is 6.4, above 52 / 9 = 5.78, so the aspect is held at 52:9. At 1920 by 1080
        // it is 1.78 and -1 leaves the picture to the window. The block destroys the window before
        // the frame cases below.
        GameWindow window(3840, 600);
        ASSERT_TRUE(window.ok);
        s.aspect = Aspect::MatchWindow;
        EXPECT_FLOAT_EQ(displayAspect(), 52.0f / 9.0f) << "a window wider than 52:9";
        SDL_SetWindowSize(kiln_get_window(), 1920, 1080);
        EXPECT_EQ(displayAspect(), -1) << "the picture follows the window";
    }

    // The game's own letterboxed frame: 640 / lines with the cinematic bars, never at 4:3.
    struct Case {
        Aspect aspect;
        bool bars;
        uint32_t lines;
        float own;
    } cases[] = {{Aspect::R16x9, true, 360, 640.0f / 360}, {Aspect::R16x9, true, 399, 640.0f / 399},
                 {Aspect::R16x9, true, 448, 0}, {Aspect::R16x9, false, 360, 0}, {Aspect::R4x3, true, 360, 0}};
    for (const Case& c : cases) {
        s.aspect = c.aspect;
        s.cinematic_bars = c.bars;
        // The line count sits above the register's low four bits, hence the shift: 360 is written
        // as 5760.
        rt::viWrite(0x00, uint16_t(c.lines << 4));
        rt::viWrite(0x02, 4);  // progressive: the lines as they are
        // Asserted before the aspects are compared, so a wrongly written register shows up here
        // and not as a wrong aspect.
        ASSERT_EQ(rt::viXfbLines(), c.lines);
        EXPECT_FLOAT_EQ(ownFrameAspect(), c.own) << c.lines;
        // A frame aspect above zero wins over the setting. The 399-line case is the one that
        // proves it: 640 / 399 is 1.60, while 640 / 360 equals 16:9 and would look the same either
        // way.
        EXPECT_FLOAT_EQ(displayAspect(), c.own > 0 ? c.own : rt::settings::aspectValue(c.aspect)) << c.lines;
    }
    // The registers outlive the test, so the line count must not reach the next one.
    rt::viWrite(0x00, 0);
    rt::viWrite(0x02, 0);
}

TEST_F(MenuCore, DisplaySettingsReachTheGraphicsLayerAndTheWindow) {
    GameWindow window(1280, 720);
    ASSERT_TRUE(window.ok);
    // Gives the frame buffer a known starting size and aspect, so that the sizes checked below
    // come from applyDisplaySettings.
    kiln::gfx::efb::set_display_size(1280, 720, 1.0f);
    rt::settings::Settings& s = rt::settings::get();
    s.resolution = rt::settings::Resolution(2);
    s.aspect = Aspect::R16x9;
    s.ubershaders = false;
    s.anisotropy = 8;
    s.vsync = true;
    s.fullscreen = true;
    s.fps = 120;
    applyDisplaySettings();
    const KilnWindowSize fb = kiln::gfx::efb::pending_size();
    EXPECT_EQ(fb.fbHeight, 960u) << "the 960p scale";
    // The width is a whole number of pixels and 960 * 16 / 9 is 1706.67, so the ratio can be met
    // only approximately.
    EXPECT_NEAR(double(fb.fbWidth) / fb.fbHeight, 16.0 / 9, 0.01) << "the 16:9 aspect";
    EXPECT_EQ(kiln::gx::g_uberMode.load(), 0);
    EXPECT_EQ(kiln::gfx::g_forcedAnisotropy, 8);
    EXPECT_TRUE(kiln::webgpu::vsync_enabled());
    EXPECT_EQ(kiln::gx::g_gxState.letterboxFill, 1);
    EXPECT_NE(SDL_GetWindowFlags(kiln_get_window()) & SDL_WINDOW_FULLSCREEN, 0u);
    EXPECT_NEAR(rt::viRate(), rt::frameRateHz(), 1e-9);

    // The aspect is handed over only when it changed.
    kiln::gfx::efb::set_display_aspect(2.0f);
    applyDisplaySettings();
    EXPECT_NEAR(double(kiln::gfx::efb::pending_size().fbWidth) / 960, 2.0, 0.01) << "not set again";
    s.aspect = Aspect::R4x3;
    s.fullscreen = false;
    applyDisplaySettings();
    EXPECT_NEAR(double(kiln::gfx::efb::pending_size().fbWidth) / 960, 4.0 / 3, 0.01);
    EXPECT_EQ(kiln::gx::g_gxState.letterboxFill, 0) << "no letterbox fill at 4:3";
    EXPECT_EQ(SDL_GetWindowFlags(kiln_get_window()) & SDL_WINDOW_FULLSCREEN, 0u);
}

}  // namespace

namespace {

TEST_F(MenuCore, TheGamesFullHeightModeHasNoOwnFrameAspect) {
    rt::settings::Settings& s = rt::settings::get();
    s.aspect = rt::settings::Aspect::R16x9;
    s.cinematic_bars = true;
    // Registers for a 360-line progressive frame, which with bars and 16:9 normally has its own
    // aspect. What changes the result from here on is the mode word alone.
    rt::viWrite(0x00, uint16_t(360 << 4));
    rt::viWrite(0x02, 4);
    EXPECT_FLOAT_EQ(ownFrameAspect(), 640.0f / 360) << "before a release runs the word is not read";
    ASSERT_TRUE(rt::memInit());
    rt::selectRegion(rt::findRegion("GKVE52"));
    // The game's mode word, on a window page of the test's own.
    static uint8_t page[4096] = {};
    // The read table has one entry for each 4096-byte page, indexed by the distance from kVmBase
    // shifted right by 12. The address's low 12 bits are then the offset within the page.
    rt::g_vmRead[(rt::usa::kLetterboxMode - rt::kVmBase) >> 12] = page;
    const uint32_t at = rt::usa::kLetterboxMode & 0xFFF;
    // Guest words are big-endian, so the lowest byte of the 32-bit word is the fourth one. With
    // the other bytes zero, this makes the word 6.
    page[at + 3] = 6;
    EXPECT_EQ(ownFrameAspect(), 0) << "the game draws its frame full height";
    page[at + 3] = 2;
    EXPECT_FLOAT_EQ(ownFrameAspect(), 640.0f / 360);
    // Unmaps the page, so that later tests do not read this test's mode word through the table.
    rt::g_vmRead[(rt::usa::kLetterboxMode - rt::kVmBase) >> 12] = nullptr;
}

}  // namespace
