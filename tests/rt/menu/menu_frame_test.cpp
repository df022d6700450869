// The menu frame in the headless harness: navigation from pads and keys on the injected clock, the back and start
// rules, tabs and rows wrapping, the footer hints by controller kind, the help line's layout and the stars.
#include "tests/rt/menu/menu_harness.h"

#include "rt/input/hotkeys.h"
#include "rt/input/input.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

// What the pages record of each frame (the test's own pages replace the stand-ins).
namespace {
// The exchange between a test and the pages it draws. The test fills in rows, help, change,
// version and tall before a frame; testPage adds up the inputs it saw and stores the scroll
// position and value column for the test to check.
struct PageLog {
    int rows[rt::gfx::kTabs] = {};
    int accepts = 0, clears = 0, steps = 0;
    // Null means that the page sets no help in this frame.
    const char* help = nullptr;
    bool change = false;
    std::string version;
    bool tall = false;  // the page is 5000 pixels high, so it scrolls
    float scrollY = 0, valueX = 0;
};
// A global because the page functions take no arguments. SetUp empties it, since it would
// otherwise carry counts from one test to the next.
PageLog g_page;
}  // namespace

namespace rt::gfx {
namespace {
// The body shared by the pages. It runs inside the menu's frame, so it can read the navigation
// result in s_in and report back through s_row, s_help and s_changed.
void testPage(int tab) {
    // Advancing s_row is how a page tells the menu its number of rows: with 40 here, s_rowCount[0]
    // is 40 after the frame. No row has to be drawn.
    for (int i = 0; i < g_page.rows[tab]; ++i) ++s_row;
    // Sums over frames, so a test can hold a button for 60 frames and read how often it acted.
    g_page.accepts += s_in.accept;
    g_page.clears += s_in.clear;
    g_page.steps += s_in.step;
    if (g_page.help != nullptr) s_help = g_page.help;
    if (g_page.change) s_changed = true;
    // Good for one frame, so a test gets a single changed frame for each time it sets the flag.
    g_page.change = false;
    if (g_page.tall) ImGui::Dummy(ImVec2(10, 5000));
    g_page.scrollY = ImGui::GetScrollY();
    g_page.valueX = s_valueX;
}
}  // namespace
// Each page function passes the index of its tab, in the order in which the tabs stand on screen;
// the index picks the row count from g_page.rows.
void pageGame() { testPage(0); }
void pageDisplay() { testPage(1); }
void pageGameplay() { testPage(2); }
void pageAudio() { testPage(3); }
void pageControls() { testPage(4); }
void pageCheats() { testPage(5); }
void pageAchievements() { testPage(6); }
void pageMods() { testPage(7); }
std::string versionLine() { return g_page.version; }
}  // namespace rt::gfx

namespace {

using namespace rt::gfx;
using menu_test::Harness;

// Fixture for tests that draw whole menu frames on the harness's own clock. The harness is a plain
// member, so GoogleTest's new fixture object for each test brings a new harness, built before
// SetUp runs.
class MenuFrame : public ::testing::Test {
protected:
    void SetUp() override {
        g_page = {};
        rt::settings::get().gc_menu_b_back = false;
    }
    void TearDown() override { rt::settings::get().gc_menu_b_back = false; }

    // The menu opened as setOpen leaves it; its first frame follows.
    void open(bool launcher) {
        // Set before setOpen, so that the menu already knows which of its two forms it is when it
        // opens.
        s_launcher = launcher;
        setOpen(true);
    }
    // Frames until the injected clock reaches `at` seconds after `start`; the last frame's result.
    bool frameAt(double start, double at) {
        // Works from an absolute time, so the lengths of earlier frames do not add up to an error.
        // If the time has already passed, the frame is drawn with no time step.
        const double dt = start + at - h.now();
        return h.drawMenuFrame(dt > 0 ? dt : 0);
    }
    void frames(int n) {
        for (int i = 0; i < n; ++i) h.drawMenuFrame();
    }
    // One controller button pressed for a frame and released over the next.
    void pressPad(input_test::VirtualPad& pad, int button) {
        // The press and the release need a frame each: the menu compares a button with its state
        // in the frame before, so a press undone before any frame is never seen. The second frame
        // also makes the next press count as new.
        pad.button(button, true);
        h.drawMenuFrame();
        pad.button(button, false);
        h.drawMenuFrame();
    }
    // A key tapped: ImGui sees its press in the first frame and its release in the second.
    void tapKey(SDL_Keycode key, SDL_Keymod mod = SDL_KMOD_NONE) {
        h.key(key, true, false, mod);
        h.key(key, false, false, mod);
        frames(2);
    }

    Harness h;
};

TEST_F(MenuFrame, HeldDirectionRepeatsAfterTheDelayAndOtherSlotsActOnce) {
    g_page.rows[0] = 40;
    open(false);
    input_test::VirtualPad& pad = h.attachPad(menu_test::kMicrosoft, menu_test::kXbox360);
    frames(2);
    // The count comes from a drawn page, which is why frames run first. Asserted because moving
    // down means nothing without rows.
    ASSERT_EQ(s_rowCount[0], 40);

    // First move at the press, then 0.4 s later, then every 0.09 s from the frame that repeated.
    pad.button(SDL_GAMEPAD_BUTTON_DPAD_DOWN, true);
    // The next frame is a sixtieth of a second away and is the first to see the button, so the
    // timeline counts from there.
    const double start = h.now() + 1.0 / 60;
    const struct {
        double at;
        int row;
    } timeline[] = {{0, 1}, {0.2, 1}, {0.399, 1}, {0.401, 2}, {0.45, 2}, {0.489, 2}, {0.492, 3}, {0.58, 3}, {0.583, 4}};
    // The 0.401 frame repeats, so the next move is due at 0.491: 0.489 is too early and 0.492
    // moves. From 0.492 the next is due at 0.582, which 0.58 misses and 0.583 reaches.
    for (const auto& step : timeline) {
        SCOPED_TRACE(step.at);
        frameAt(start, step.at);
        EXPECT_EQ(s_rowSel[0], step.row);
    }
    pad.button(SDL_GAMEPAD_BUTTON_DPAD_DOWN, false);
    h.drawMenuFrame();

    // Held for a second at 60 frames a second, each of these acts on its first frame only.
    s_browsing = true;
    // Gives the closing browser something to restore: row 7 of tab 0, which the last check finds
    // again after all four buttons.
    s_browseSection = 0;
    s_browseReturnRow = 7;
    const struct {
        int button;
        int accepts, section;
        bool browsing;
    } once[] = {
        {SDL_GAMEPAD_BUTTON_SOUTH, 1, 0, true},
        {SDL_GAMEPAD_BUTTON_EAST, 0, 0, false},  // back leaves the browser, and the held back never closes the menu
        {SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER, 0, 1, false},
        {SDL_GAMEPAD_BUTTON_LEFT_SHOULDER, 0, 0, false},
    };
    for (const auto& c : once) {
        SCOPED_TRACE(c.button);
        g_page.accepts = 0;
        pad.button(c.button, true);
        // A full second is well past the 0.4 s after which a direction repeats, so a slot that
        // repeated would show in the counts. The result is checked in every frame, so a held back
        // that closed the menu would fail at once.
        for (int i = 0; i < 60; ++i) EXPECT_TRUE(h.drawMenuFrame());
        pad.button(c.button, false);
        h.drawMenuFrame();
        EXPECT_EQ(g_page.accepts, c.accepts);
        EXPECT_EQ(s_section, c.section);
        EXPECT_EQ(s_browsing, c.browsing);
    }
    EXPECT_EQ(s_rowSel[0], 7);  // the browser's row came back when it closed
}

TEST_F(MenuFrame, StickCountsPastItsThresholdAndADiagonalAsVertical) {
    // Exactly 16000 does not count, 16001 does. The axis with the larger deflection wins, as 20000
    // against 19999 shows, and equal ones go to the vertical.
    const struct {
        int16_t x, y;
        int slot;  // -1: none
    } cases[] = {
        {0, -16001, kNavUp},     {0, 16001, kNavDown},    {-16001, 0, kNavLeft},   {16001, 0, kNavRight},
        {0, -16000, -1},         {16000, 0, -1},          {20000, 20000, kNavDown}, {-20000, -20000, kNavUp},
        {20000, 19999, kNavRight}, {-19999, 20000, kNavDown},
    };
    open(false);
    input_test::VirtualPad& pad = h.attachPad(menu_test::kMicrosoft, menu_test::kXbox360);
    frames(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
        pad.axis(SDL_GAMEPAD_AXIS_LEFTX, c.x);
        pad.axis(SDL_GAMEPAD_AXIS_LEFTY, c.y);
        h.drawMenuFrame();
        // Checks all four directions, so a diagonal that also set a second slot would fail.
        for (int slot = kNavUp; slot <= kNavRight; ++slot) EXPECT_EQ(s_nav[slot], slot == c.slot ? 1 : 0) << slot;
        // Back to the centre, with a frame to notice it; otherwise the next case could look like
        // the same direction still held and not like a new press.
        pad.axis(SDL_GAMEPAD_AXIS_LEFTX, 0);
        pad.axis(SDL_GAMEPAD_AXIS_LEFTY, 0);
        h.drawMenuFrame();
    }
}

TEST_F(MenuFrame, BusyJoystickLockKeepsTheLastReading) {
    g_page.rows[0] = 10;
    open(false);
    input_test::VirtualPad& pad = h.attachPad(menu_test::kMicrosoft, menu_test::kXbox360);
    frames(1);
    pad.button(SDL_GAMEPAD_BUTTON_DPAD_DOWN, true);
    const double start = h.now() + 1.0 / 60;
    frameAt(start, 0);
    ASSERT_EQ(s_rowSel[0], 1);

    // The input thread's slow scan holds the lock: the released button still reads as held, so it repeats.
    std::mutex& lock = rt::input::detail::joystickMutex();
    // Two promises fix the order between the threads: held tells the test that the lock is taken,
    // done tells the thread to give it back.
    std::promise<void> held, done;
    std::thread scan([&] {
        std::lock_guard<std::mutex> guard(lock);
        held.set_value();
        done.get_future().wait();
    });
    // Without this wait the next frame might poll the pad before the thread has the lock, and
    // would see the release.
    held.get_future().wait();
    pad.button(SDL_GAMEPAD_BUTTON_DPAD_DOWN, false);
    frameAt(start, 0.2);
    // EXPECT and not ASSERT until the join below: an ASSERT returns from the test at once, and
    // destroying a thread that was not joined ends the whole program.
    EXPECT_EQ(s_rowSel[0], 1);
    frameAt(start, 0.401);
    EXPECT_EQ(s_rowSel[0], 2);
    done.set_value();
    // After the join the lock is certainly free, so the next frame reads the pad itself.
    scan.join();
    // The repeat at 0.401 would be followed by one at 0.491. That the row is still 2 at 0.6 shows
    // that the release was read.
    frameAt(start, 0.6);
    EXPECT_EQ(s_rowSel[0], 2);
    EXPECT_FALSE(s_navKey[kNavDown].held);
}

TEST_F(MenuFrame, ButtonHeldWhenTheMenuOpensDoesNothingUntilPressedAgain) {
    g_page.rows[0] = 10;
    input_test::VirtualPad& pad = h.attachPad(menu_test::kMicrosoft, menu_test::kXbox360);
    // Both buttons go down before the menu opens, like those of a player who opens it in the
    // middle of play.
    pad.button(SDL_GAMEPAD_BUTTON_SOUTH, true);
    pad.button(SDL_GAMEPAD_BUTTON_DPAD_DOWN, true);
    open(false);
    ASSERT_FALSE(s_navFresh);
    const double start = h.now() + 1.0 / 60;
    frameAt(start, 0);
    EXPECT_TRUE(s_navFresh);
    // The first frame takes the buttons as they are and sets s_navFresh, without counting what is
    // already held as pressed.
    EXPECT_EQ(s_padPress[kNavAccept], 0);
    frameAt(start, 0.1);
    EXPECT_EQ(s_rowSel[0], 0);
    EXPECT_EQ(g_page.accepts, 0);
    // The held direction counts as held from the first frame: it repeats 0.4 s later; accept waits for a new press.
    frameAt(start, 0.401);
    EXPECT_EQ(s_rowSel[0], 1);
    EXPECT_EQ(g_page.accepts, 0);
    pad.button(SDL_GAMEPAD_BUTTON_SOUTH, false);
    // This frame sees the button up. Without it the next press would look like the old one still
    // held.
    h.drawMenuFrame();
    pressPad(pad, SDL_GAMEPAD_BUTTON_SOUTH);
    EXPECT_EQ(g_page.accepts, 1);
}

// Runs each blocking state against the pad and the keyboard in turn. Every input sent here would
// do something visible in a free menu: move the row, change the tab, accept or launch.
TEST_F(MenuFrame, NavigationWaitsWhileEditingCapturingOrBeforeTheBackTime) {
    enum Block { Editing, CaptureRow, PendingCapture, PendingHotkey, HotkeyCapture, BackTime };
    const struct {
        Block block;
        const char* name;
    } cases[] = {{Editing, "editing"},
                 {CaptureRow, "capture row"},
                 {PendingCapture, "pending capture"},
                 {PendingHotkey, "pending hotkey"},
                 {HotkeyCapture, "hotkey capture running"},
                 {BackTime, "before the back time"}};
    input_test::VirtualPad& pad = h.attachPad(menu_test::kMicrosoft, menu_test::kXbox360);
    g_page.rows[0] = 5;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_page.accepts = 0;
        s_section = 0;
        s_rowSel[0] = 2;
        // A usable disc in the launcher, so that START would launch if it got through; s_launch
        // staying false then means that navigation was blocked.
        s_discPath = "/discs/game.iso";
        s_discProblem.clear();
        s_launch = false;
        open(true);
        // Uses up the first frame after opening, in which presses do not count anyway. The presses
        // below are then stopped by the blocking state alone.
        frames(1);
        switch (c.block) {
        case Editing: s_textEditing = true; break;
        case CaptureRow: s_captureRow = 3; break;
        case PendingCapture: s_pendingCapture = 1; break;
        case PendingHotkey: s_pendingHotkey = 0; break;
        case HotkeyCapture: rt::hotkeys::captureStart(rt::hotkeys::SaveState, true); break;
        // The time base counts 40500000 ticks a second, so half of that is the half second meant
        // here. The time is stored as an absolute tick value, with 0 for no waiting.
        case BackTime: s_navBackTb = detail::nowTb() + 40500000 / 2; break;  // half a second on
        }
        for (int b : {SDL_GAMEPAD_BUTTON_DPAD_DOWN, SDL_GAMEPAD_BUTTON_SOUTH, SDL_GAMEPAD_BUTTON_START,
                      SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER}) {
            pad.button(b, true);
            h.drawMenuFrame();
            // The controller's own press record still sees it: a text row commits on it.
            EXPECT_EQ(s_padPress[b == SDL_GAMEPAD_BUTTON_SOUTH ? kNavAccept : b == SDL_GAMEPAD_BUTTON_START ? kNavStart
                                 : b == SDL_GAMEPAD_BUTTON_DPAD_DOWN                                 ? kNavDown
                                                                                                     : kNavNextTab],
                      1);
            pad.button(b, false);
            h.drawMenuFrame();
        }
        tapKey(SDLK_DOWN);
        tapKey(SDLK_E);
        tapKey(SDLK_RETURN);
        EXPECT_EQ(s_rowSel[0], 2);
        EXPECT_EQ(s_section, 0);
        EXPECT_EQ(g_page.accepts, 0);
        EXPECT_FALSE(s_launch);
        if (c.block == BackTime) {
            // The eight pad frames and six key frames so far take 14 / 60 = 0.23 s, less than the
            // half second, so the time is still pending. The next frame jumps past it.
            EXPECT_NE(s_navBackTb, 0u);
            frameAt(h.now(), 0.5);
            EXPECT_EQ(s_navBackTb, 0u);  // reached: cleared, and navigation comes back
            pressPad(pad, SDL_GAMEPAD_BUTTON_DPAD_DOWN);
            EXPECT_EQ(s_rowSel[0], 3);
        }
        // The blocking states would carry over into the next case; the running hotkey capture is
        // held outside the menu's variables and has its own cancel.
        s_textEditing = false;
        s_captureRow = s_pendingCapture = s_pendingHotkey = -1;
        s_navBackTb = 0;
        rt::hotkeys::captureCancel();
    }
}

TEST_F(MenuFrame, RowsAndTabsWrapAtBothEnds) {
    g_page.rows[0] = 3;
    g_page.rows[7] = 4;
    open(false);
    frames(1);
    tapKey(SDLK_UP);
    EXPECT_EQ(s_rowSel[0], 2);  // up at the first row goes to the last
    tapKey(SDLK_DOWN);
    EXPECT_EQ(s_rowSel[0], 0);

    const struct {
        int from;
        SDL_Keycode key;
        SDL_Keymod mod;
        int to;
    } tabs[] = {
        {0, SDLK_Q, SDL_KMOD_NONE, 7},     {7, SDLK_E, SDL_KMOD_NONE, 0},      {3, SDLK_E, SDL_KMOD_NONE, 4},
        {7, SDLK_TAB, SDL_KMOD_NONE, 0},   {0, SDLK_TAB, SDL_KMOD_LSHIFT, 7}, {5, SDLK_TAB, SDL_KMOD_LSHIFT, 4},
        {2, SDLK_Q, SDL_KMOD_NONE, 1},
    };
    for (const auto& c : tabs) {
        SCOPED_TRACE(testing::Message() << c.from << " key " << c.key << " mod " << c.mod);
        // The tab is set directly, so a frame is drawn to settle it before the key is sent.
        s_section = c.from;
        frames(1);
        if (c.mod != SDL_KMOD_NONE) {
            // Shift goes down a frame ahead of TAB, so that ImGui already knows the modifier when
            // TAB arrives and reads the pair as one tab back.
            h.key(SDLK_LSHIFT, true, false, c.mod);
            frames(1);
        }
        tapKey(c.key, c.mod);
        if (c.mod != SDL_KMOD_NONE) {
            h.key(SDLK_LSHIFT, false);
            frames(1);
        }
        EXPECT_EQ(s_section, c.to);
    }

    // On the MODS tab the rows wrap over its own count.
    s_section = 7;
    // Starts on the last of this tab's four rows. Wrapping over tab 0's three rows would give
    // another result.
    s_rowSel[7] = 3;
    frames(1);
    tapKey(SDLK_DOWN);
    EXPECT_EQ(s_rowSel[7], 0);
}

TEST_F(MenuFrame, TabChangeClearsOnlyTheConfirmationsThatLoseProgress) {
    open(false);
    frames(1);
    // The two lists split the confirmations by what a tab change does to them. Pointers let one
    // loop arm them all and another check them, so a new confirmation needs just an entry here.
    bool* cleared[] = {&s_confirmQuit, &s_confirmReset, &s_confirmRetry, &s_confirmRefund, &s_confirmLauncher};
    bool* kept[] = {&s_confirmLogout, &s_confirmSave, &s_confirmUpdateRestart, &s_confirmKeepLocal,
                    &s_confirmUseServer};
    for (bool* f : cleared) *f = true;
    for (bool* f : kept) *f = true;
    tapKey(SDLK_E);
    // Asserted because the flags say nothing unless the tab really changed.
    ASSERT_EQ(s_section, 1);
    for (bool* f : cleared) EXPECT_FALSE(*f);
    for (bool* f : kept) EXPECT_TRUE(*f);

    // A click on a tab changes it while a hotkey capture is only pending, and drops that capture; a running
    // binding capture keeps the tab.
    const detail::DrawCall* cheats = h.findText("CHEATS");
    ASSERT_NE(cheats, nullptr);
    const float x = cheats->a.x + 4, y = cheats->a.y + 4;
    // ImGui needs the pointer over an item before the button goes down, and counts a click at the
    // release, so the three steps get separate frames.
    auto click = [&] {
        h.mouseMove(x, y);
        frames(1);
        h.mouseButton(1, true, x, y);
        frames(1);
        h.mouseButton(1, false, x, y);
        frames(2);
    };
    // A row waiting for a binding holds the tab where it is: the click on CHEATS leaves tab 1
    // shown.
    s_captureRow = 2;
    click();
    EXPECT_EQ(s_section, 1);
    s_captureRow = -1;
    s_pendingHotkey = 3;
    s_textEditing = true;
    // The same click with the capture row gone. The pending hotkey does not hold the tab, so
    // CHEATS, tab 5, opens and both leftovers are dropped.
    click();
    EXPECT_EQ(s_section, 5);
    EXPECT_EQ(s_pendingHotkey, -1);
    EXPECT_FALSE(s_textEditing);
}

TEST_F(MenuFrame, TabWithoutRowsKeepsItsSelection) {
    g_page.rows[1] = 0;
    // A remembered row on a page that now draws none. With a count of 0 there is nothing to wrap
    // over, so the row has to stay for when the page has rows again.
    s_rowSel[1] = 5;
    s_section = 1;
    open(false);
    frames(1);
    tapKey(SDLK_DOWN);
    tapKey(SDLK_UP);
    EXPECT_EQ(s_rowSel[1], 5);
    EXPECT_EQ(s_rowCount[1], 0);
}

// The setting swaps back and clear on a GameCube pad and does nothing on an Xbox pad. Each pad is
// tried with both buttons and both values, so a swap applied to the wrong pad shows.
TEST_F(MenuFrame, GameCubeBackAndClearFollowTheSetting) {
    enum Effect { Back, Clear };
    const struct {
        uint16_t vendor, product;
        bool bBack;
        int button;
        Effect effect;
    } cases[] = {
        {menu_test::kNintendo, menu_test::kGameCubeAdapter, true, SDL_GAMEPAD_BUTTON_WEST, Back},
        {menu_test::kNintendo, menu_test::kGameCubeAdapter, true, SDL_GAMEPAD_BUTTON_EAST, Clear},
        {menu_test::kNintendo, menu_test::kGameCubeAdapter, false, SDL_GAMEPAD_BUTTON_EAST, Back},
        {menu_test::kNintendo, menu_test::kGameCubeAdapter, false, SDL_GAMEPAD_BUTTON_WEST, Clear},
        {menu_test::kMicrosoft, menu_test::kXbox360, true, SDL_GAMEPAD_BUTTON_EAST, Back},
        {menu_test::kMicrosoft, menu_test::kXbox360, true, SDL_GAMEPAD_BUTTON_WEST, Clear},
        {menu_test::kMicrosoft, menu_test::kXbox360, false, SDL_GAMEPAD_BUTTON_EAST, Back},
        {menu_test::kMicrosoft, menu_test::kXbox360, false, SDL_GAMEPAD_BUTTON_WEST, Clear},
    };
    open(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.product << " b_back " << c.bBack << " button " << c.button);
        rt::settings::get().gc_menu_b_back = c.bBack;
        input_test::VirtualPad& pad = h.attachPad(c.vendor, c.product);
        frames(1);
        const bool gameCube = c.product == menu_test::kGameCubeAdapter;
        // With the browser open, back has an effect that can be seen and does not close the menu,
        // so the same two checks serve for back and for clear.
        s_browsing = true;
        s_browseSection = 0;
        g_page.clears = 0;
        pad.button(c.button, true);
        EXPECT_TRUE(h.drawMenuFrame());
        EXPECT_EQ(s_gcConnected, gameCube);
        EXPECT_EQ(rt::input::isGameCube(s_padType), gameCube);
        pad.button(c.button, false);
        h.drawMenuFrame();
        EXPECT_EQ(s_browsing, c.effect != Back);
        EXPECT_EQ(g_page.clears, c.effect == Clear ? 1 : 0);
        s_browsing = false;
        // The next case attaches its own pad; one left connected could still decide the pad type
        // or s_gcConnected.
        h.detachPads();
    }
}

TEST_F(MenuFrame, FooterHintsNameTheButtonsOfTheControllerInUse) {
    constexpr uint16_t kSwitchPro = 0x2009;
    // The middle part shared by the controllers. The tab buttons' names go before it and the other
    // buttons after it; the spaces count, because the whole line is compared.
    const std::string base = "  TABS      D-PAD / STICK  MOVE, CHANGE      ";
    const struct {
        const char* name;
        uint16_t vendor, product;  // 0: the keyboard
        bool launcher, bBack;
        int section;
        std::string hints;
    } cases[] = {
        {"keyboard launcher", 0, 0, true, false, 0, "Q / E  TABS      ARROWS  MOVE, CHANGE      ENTER  SELECT"},
        {"keyboard controls", 0, 0, false, false, 4,
         "Q / E  TABS      ARROWS  MOVE, CHANGE      ENTER  SELECT      DEL  CLEAR      ESC / F1  CLOSE"},
        {"xbox launcher", menu_test::kMicrosoft, menu_test::kXbox360, true, false, 0,
         "LB / RB" + base + "A  SELECT      START  LAUNCH"},
        {"xbox controls", menu_test::kMicrosoft, menu_test::kXbox360, false, false, 4,
         "LB / RB" + base + "A  SELECT      X  CLEAR      B / BACK  CLOSE"},
        {"ps4 launcher", menu_test::kSony, menu_test::kDualShock4, true, false, 0,
         "L1 / R1" + base + "CROSS  SELECT      OPTIONS  LAUNCH"},
        {"ps4 controls", menu_test::kSony, menu_test::kDualShock4, false, false, 4,
         "L1 / R1" + base + "CROSS  SELECT      SQUARE  CLEAR      CIRCLE / SHARE  CLOSE"},
        {"gamecube launcher", menu_test::kNintendo, menu_test::kGameCubeAdapter, true, false, 0,
         "L / R" + base + "A  SELECT      START  LAUNCH"},
        {"gamecube by position", menu_test::kNintendo, menu_test::kGameCubeAdapter, false, false, 4,
         "L / R" + base + "A  SELECT      B  CLEAR      X / START + Z  CLOSE"},
        {"gamecube b back", menu_test::kNintendo, menu_test::kGameCubeAdapter, false, true, 4,
         "L / R" + base + "A  SELECT      X  CLEAR      B / START + Z  CLOSE"},
        {"switch launcher", menu_test::kNintendo, kSwitchPro, true, false, 0,
         "L / R" + base + "B  SELECT      PLUS  LAUNCH"},
        {"switch game", menu_test::kNintendo, kSwitchPro, false, false, 1, "L / R" + base + "B  SELECT      A / MINUS  CLOSE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rt::settings::get().gc_menu_b_back = c.bBack;
        open(c.launcher);
        s_section = c.section;
        // Starts on the keyboard's hints. Cases with a controller then have to switch over through
        // the press below.
        s_usingPad = false;
        frames(1);
        if (c.vendor != 0) {
            input_test::VirtualPad& pad = h.attachPad(c.vendor, c.product);
            // D-pad left makes this pad the one in use without moving the row or changing the tab.
            pressPad(pad, SDL_GAMEPAD_BUTTON_DPAD_LEFT);
        }
        // Drops the text recorded so far, so that the search finds a line of the next frame and
        // not one of an earlier case.
        h.clearDrawn();
        frames(1);
        EXPECT_NE(h.findText(c.hints), nullptr) << footerHints();
        h.detachPads();
    }

    // Touch, and the browser open on the shown tab, replace the whole text.
    s_usingPad = false;
    s_usingTouch = true;
    s_launcher = false;
    EXPECT_EQ(footerHints(), "TAP  SELECT, CHANGE      DRAG  SCROLL      BACK  CLOSE");
    s_launcher = true;
    EXPECT_EQ(footerHints(), "TAP  SELECT, CHANGE      DRAG  SCROLL");
    s_browsing = true;
    // The browser's hints appear when it is open on the tab being shown, so its section has to
    // match s_section.
    s_browseSection = s_section;
    EXPECT_EQ(footerHints(), "TAP  OPEN, SELECT      DRAG  SCROLL      BACK  BACK");
    s_usingTouch = false;
    EXPECT_EQ(footerHints(), "ARROWS  MOVE      ENTER  OPEN, SELECT      BACKSPACE  PARENT FOLDER      ESC  BACK");
    s_usingPad = true;
    s_padType = SDL_GAMEPAD_TYPE_PS4;
    EXPECT_EQ(footerHints(), "D-PAD / STICK  MOVE      CROSS  OPEN, SELECT      SQUARE  PARENT FOLDER      CIRCLE  BACK");
    s_browseSection = s_section + 1;  // open on another tab: the shown tab's hints
    EXPECT_EQ(footerHints().rfind("L1 / R1  TABS", 0), 0u);
}

TEST_F(MenuFrame, HintsFollowTheLastPadWhoseButtonWasHeld) {
    open(false);
    input_test::VirtualPad& xbox = h.attachPad(menu_test::kMicrosoft, menu_test::kXbox360);
    input_test::VirtualPad& ps4 = h.attachPad(menu_test::kSony, menu_test::kDualShock4);
    frames(1);
    ps4.button(SDL_GAMEPAD_BUTTON_DPAD_LEFT, true);
    frames(1);
    EXPECT_TRUE(rt::input::isPlayStation(s_padType));
    ps4.button(SDL_GAMEPAD_BUTTON_DPAD_LEFT, false);
    // Frames with no button held leave the choice alone: the hints stay with the pad used last and
    // do not fall back to the first one connected.
    frames(3);
    EXPECT_TRUE(rt::input::isPlayStation(s_padType));
    EXPECT_NE(footerHints().find("CIRCLE / SHARE  CLOSE"), std::string::npos);
    pressPad(xbox, SDL_GAMEPAD_BUTTON_DPAD_LEFT);
    frames(2);
    EXPECT_EQ(footerHints().rfind("LB / RB  TABS", 0), 0u);
    EXPECT_NE(footerHints().find("B / BACK  CLOSE"), std::string::npos);
}

// Each case presses back once from a given state and checks that a single layer closes. The result
// of drawMenuFrame is false when the menu wants to close, which happens just in the game with
// nothing open.
TEST_F(MenuFrame, BackStepsOutOfTheBrowserAndDiscPageAndClosesOnlyTheInGameMenu) {
    const struct {
        const char* name;
        bool launcher, browsing, discPage, usableDisc;
        bool result, browsingAfter, discPageAfter;
    } cases[] = {
        {"in game at the top", false, false, false, true, false, false, false},
        {"in game, browser open", false, true, false, true, true, false, false},
        {"in game, disc page", false, false, true, false, true, false, false},
        {"launcher at the top", true, false, false, true, true, false, false},
        {"launcher, browser open", true, true, true, false, true, false, true},
        {"launcher, disc page without a usable disc", true, false, true, false, true, false, true},
        {"launcher, disc page with a usable disc", true, false, true, true, true, false, false},
    };
    input_test::VirtualPad& pad = h.attachPad(menu_test::kMicrosoft, menu_test::kXbox360);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open(c.launcher);
        frames(1);
        // A disc counts as usable when it has a path and no recorded problem. The launcher's disc
        // page lets go only in that case.
        s_discPath = c.usableDisc ? "/discs/game.iso" : "";
        s_discProblem.clear();
        s_browsing = c.browsing;
        s_browseSection = 2;
        s_browseReturnRow = 4;
        s_discPage = c.discPage;
        s_discReturnRow = 6;
        pad.button(SDL_GAMEPAD_BUTTON_EAST, true);
        EXPECT_EQ(h.drawMenuFrame(), c.result);
        pad.button(SDL_GAMEPAD_BUTTON_EAST, false);
        EXPECT_TRUE(h.drawMenuFrame());
        EXPECT_EQ(s_browsing, c.browsingAfter);
        EXPECT_EQ(s_discPage, c.discPageAfter);
        // Each layer puts back the row it was entered from: the browser row 4 of tab 2, the disc
        // page row 6 of tab 0. The numbers differ so that a mix-up would show.
        if (c.browsing) {
            EXPECT_EQ(s_rowSel[2], 4);
        }
        if (c.discPage && !c.discPageAfter) {
            EXPECT_EQ(s_rowSel[0], 6);
        }
        // Cases that end with the disc page still open would hand it to the next one.
        s_browsing = s_discPage = false;
    }
}

TEST_F(MenuFrame, StartLaunchesWithAUsableDiscElseOpensTheDiscPage) {
    const struct {
        const char* name;
        bool launcher, usableDisc, editing;
        bool launch, discPage;
    } cases[] = {
        {"usable disc", true, true, false, true, false},
        {"no usable disc", true, false, false, false, true},
        {"while editing", true, true, true, false, false},
        {"in game", false, true, false, false, false},
    };
    input_test::VirtualPad& pad = h.attachPad(menu_test::kMicrosoft, menu_test::kXbox360);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts away from tab 0, where the disc page is shown, so that the case without a usable
        // disc also proves the jump to that tab.
        s_section = 3;
        open(c.launcher);
        frames(1);
        s_launch = false;
        s_discPage = false;
        s_discPath = "/discs/game.iso";
        // Any text here makes the disc unusable, even though the path is set.
        s_discProblem = c.usableDisc ? "" : "This disc is not one of the three releases.";
        s_textEditing = c.editing;
        pressPad(pad, SDL_GAMEPAD_BUTTON_START);
        EXPECT_EQ(s_launch, c.launch);
        EXPECT_EQ(s_discPage, c.discPage);
        if (c.discPage) {
            EXPECT_EQ(s_section, 0);
        }
        s_textEditing = false;
        s_discPage = false;
    }
}

// The independent model of the help line: sizes and spacings from the widths at 19 and 17, the blank that leaves
// the two halves' byte lengths closest, the earlier of two equally close.
TEST_F(MenuFrame, HelpLineShrinksThenSplitsAtTheBlankNearestTheMiddle) {
    // At scale 1 the sizes 19, 17 and 15 apply as they are written.
    s_ui = 1;
    const auto width = [](const std::string& text, float size, float spacing) {
        return textWidth(s_font, size, text.c_str(), spacing);
    };
    const std::string shortText = "Choose how the picture fills the screen.";
    const std::string words = "one two three four five";
    const std::string tie = "aaa bbbb ccc";
    const struct {
        const char* name;
        std::string text;
        float widthFactor;  // the content width as a fraction of the text's width at 19
        std::string first, second;
    } cases[] = {
        {"fits", shortText, 1.01f, shortText, ""},
        {"shrunk", shortText, 0.9f, shortText, ""},
        {"shrunk to the least", shortText, 15.5f / 19, shortText, ""},
        {"split", words, 0.5f, "one two three", "four five"},
        {"split on a tie", tie, 0.5f, "aaa", "bbbb ccc"},
    };
    // The layout measures text with the font, so it runs inside a frame.
    h.frame([&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const float w19 = width(c.text, 19, 0.5f), cw = w19 * c.widthFactor;
            const HelpLayout got = layoutHelp(c.text.c_str(), cw);
            EXPECT_EQ(got.first, c.first);
            EXPECT_EQ(got.second, c.second);
            float size = 19, spacing = 0.5f;
            // On one line the size and the spacing shrink by the same factor: at 0.9 of the width,
            // 19 becomes 17.1 and 0.5 becomes 0.45.
            if (c.second.empty()) {
                if (w19 > cw) {
                    size *= cw / w19;
                    spacing *= cw / w19;
                }
            } else {
                // Two lines start again from 17 and share one size, so the wider half decides
                // whether they shrink further.
                size = 17;
                const float wider = std::max(width(c.first, 17, 0.5f), width(c.second, 17, 0.5f));
                if (wider > cw) {
                    size = 17 * cw / wider;
                    spacing = 0.5f * cw / wider;
                }
            }
            EXPECT_NEAR(got.size, size, 1e-3f);
            EXPECT_NEAR(got.spacing, spacing, 1e-4f);
            // The least size holds for a single line. A split text has no lower limit here, since
            // there is no further way to make room.
            EXPECT_GE(got.size, c.second.empty() ? 15.0f : 0.0f);
        }
    });
}

TEST_F(MenuFrame, HelpOfTheSelectedRowIsDrawnOnlyInTheFrameItWasSet) {
    open(false);
    g_page.help = "Turns the frame counter on.";
    frames(1);
    const detail::DrawCall* help = h.findText(g_page.help);
    ASSERT_NE(help, nullptr);
    EXPECT_EQ(help->colour, 0xDCFFCD6Eu);
    // The page stops setting help while the menu stays open. A help text kept from the frame
    // before would then still be found.
    g_page.help = nullptr;
    h.clearDrawn();
    frames(1);
    EXPECT_EQ(h.findText("Turns the frame counter on."), nullptr);
}

TEST_F(MenuFrame, HeaderAndTabsNameTheLauncherAndTheGame) {
    const struct {
        bool launcher;
        const char *subtitle, *status;
    } cases[] = {
        {true, "TALVENNA II  //  PRE-FLIGHT CHECK", "AWAITING LAUNCH"},
        {false, "TALVENNA II  //  FLIGHT SYSTEMS CONFIGURATION", "SYSTEMS ONLINE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        open(c.launcher);
        h.clearDrawn();
        frames(1);
        const detail::DrawCall* title = h.findText("CORVANE");
        ASSERT_NE(title, nullptr);
        EXPECT_EQ(title->colour, 0xFF46D6FFu);
        EXPECT_NE(h.findText(c.subtitle), nullptr);
        const detail::DrawCall* status = h.findText(c.status);
        ASSERT_NE(status, nullptr);
        EXPECT_EQ(status->colour, 0xFFB09280u);
        float lastX = 0;
        for (const char* name : {"GAME", "DISPLAY", "GAMEPLAY", "AUDIO", "CONTROLS", "CHEATS", "ACHIEVEMENTS", "MODS"}) {
            const detail::DrawCall* tab = h.findText(name);
            ASSERT_NE(tab, nullptr) << name;
            // Compares with the tab before it, so the names above have to be listed in the order
            // of the tabs.
            EXPECT_GT(tab->a.x, lastX) << name;  // left to right in table order
            lastX = tab->a.x;
        }
        EXPECT_EQ(h.findText("GAME")->colour, 0xFF46D6FFu);  // the selected tab in gold
    }

    // The version line ends where the status word ends, orange only for an update.
    const struct {
        const char* text;
        ImU32 colour;
    } versions[] = {{"VERSION 1.4.0", 0x96B09280u}, {"UPDATE 1.5.0 AVAILABLE", 0xFF2896FFu}};
    // The loop above ended on the in-game menu, which is still open; the status word looked up
    // below is therefore its SYSTEMS ONLINE.
    for (const auto& v : versions) {
        SCOPED_TRACE(v.text);
        g_page.version = v.text;
        h.clearDrawn();
        frames(1);
        const detail::DrawCall* line = h.findText(v.text);
        const detail::DrawCall* status = h.findText("SYSTEMS ONLINE");
        ASSERT_NE(line, nullptr);
        ASSERT_NE(status, nullptr);
        EXPECT_EQ(line->colour, v.colour);
        EXPECT_FLOAT_EQ(line->size, 14);
        const detail::DrawCall lineAt = *line, statusAt = *status;
        h.frame([&] {
            // The drawn position is the left edge, so the right edge is that plus the text's width
            // at its own size and a spacing of 2. The two sizes differ, and just the right edges
            // can agree.
            EXPECT_NEAR(lineAt.a.x + textWidth(s_font, 14, v.text, 2),
                        statusAt.a.x + textWidth(s_font, 17, "SYSTEMS ONLINE", 2), 0.01f);
        });
        EXPECT_GT(line->a.y, status->a.y);
    }
    // 1080 lines: the scale is 1.
    EXPECT_FLOAT_EQ(s_ui, 1.0f);
}

// The independent model: the scale from the display height, the frame from both sides, the value column from the
// content width.
TEST_F(MenuFrame, ScaleAndValueColumnFollowTheDisplay) {
    const struct {
        float width, height;
    } displays[] = {{1920, 1080}, {800, 1080}, {1280, 540}, {3840, 2160}, {7680, 4320}};
    open(false);
    for (const auto& d : displays) {
        SCOPED_TRACE(testing::Message() << d.width << "x" << d.height);
        ImGui::GetIO().DisplaySize = ImVec2(d.width, d.height);
        frames(2);
        // A height of 540 gives 0.5 and is raised to 0.6; 4320 gives 4 and is held at 3.
        const float ui = std::clamp(d.height / 1080, 0.6f, 3.0f);
        const float contentWidth = std::min(1.45f * d.height, 0.86f * d.width) - 2 * 44 * ui;
        EXPECT_FLOAT_EQ(s_ui, ui);
        // At 800 by 1080 the width limits the frame: 0.86 * 800 - 88 = 600, and the column is 252.
        // At 1920 by 1080 the height limits it: 1566 - 88 = 1478, whose 0.42 is over 380, so 380
        // holds.
        EXPECT_NEAR(g_page.valueX, std::min(0.42f * contentWidth, 380 * ui), 0.01f);
    }
}

TEST_F(MenuFrame, TouchScrollMovesThePageOnceAndIsConsumed) {
    g_page.tall = true;
    open(false);
    // ImGui works out how far a window can scroll from the content of the frame before, so the
    // tall page has to be drawn before it can move.
    frames(2);
    EXPECT_EQ(g_page.scrollY, 0);
    s_touchScroll = -200;  // the finger dragged up: the page moves down
    // A scroll request takes effect in a following frame, so the second one shows the new
    // position. It also proves that the distance is used once: applied twice, it would give 400.
    frames(2);
    EXPECT_EQ(s_touchScroll, 0);
    EXPECT_FLOAT_EQ(g_page.scrollY, 200);
    s_touchScroll = 50;
    frames(2);
    EXPECT_FLOAT_EQ(g_page.scrollY, 150);
}

TEST_F(MenuFrame, ChangedSettingsAreSavedAfterThePage) {
    // The process id keeps two test programs running at the same time from using the same file.
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("menu_frame_settings_" + std::to_string(getpid()) + ".ini")).string();
    std::filesystem::remove(path);
    // The file does not exist yet; loading from the path makes it the one the settings are later
    // saved to.
    rt::settings::loadFrom(path);
    open(false);
    frames(2);
    // Two frames without a change must not write, so the file that appears next comes from the
    // changed frame.
    EXPECT_FALSE(std::filesystem::exists(path));
    g_page.change = true;
    frames(1);
    EXPECT_TRUE(std::filesystem::exists(path));
    std::filesystem::remove(path);
    // Turns the settings away from the temporary path, so that a save in a later test does not
    // bring the file back.
    rt::settings::loadFrom("");
}

// The independent model of the stars' generator, from its formula.
TEST_F(MenuFrame, StarsComeFromTheSeededGenerator) {
    uint32_t state = 1592598529u;
    const auto next = [&] {
        // The product is formed in 64 bits and cut to the low 32, so the state runs modulo 2 to
        // the power of 32.
        state = uint32_t(uint64_t(state) * 1664525u + 1013904223u);
        // Takes the upper 24 bits and divides by 2 to the power of 24, which gives a value from 0
        // up to but not including 1.
        return double(state >> 8) / 16777216.0;
    };
    const std::vector<Star>& stars = starfieldStars();
    ASSERT_EQ(stars.size(), 260u);
    for (size_t i = 0; i < stars.size(); ++i) {
        // Each star uses six draws, in this order. The declarations are evaluated from left to
        // right, so the values cannot change places as function arguments could.
        const double u1 = next(), u2 = next(), u3 = next(), u4 = next(), u5 = next(), u6 = next();
        // Skips the comparison but not the draws. The last star is right only after 259 * 6 = 1554
        // draws, so a single draw too many or too few anywhere before it would show.
        if (i != 0 && i != 259) continue;
        SCOPED_TRACE(i);
        EXPECT_NEAR(stars[i].x, u1, 1e-6);
        EXPECT_NEAR(stars[i].y, u2, 1e-6);
        // The sizes run from 0.4 to just under 2.0. Multiplying two draws makes small stars more
        // frequent than large ones.
        EXPECT_NEAR(stars[i].size, u3 * u4 * 1.6 + 0.4, 1e-6);
        EXPECT_NEAR(stars[i].phase, u5 * 6.28, 1e-5);
        EXPECT_NEAR(stars[i].speed, u6 * 0.012 + 0.004, 1e-7);
    }
}

}  // namespace
