// The hotkeys on SDL 3 virtual gamepads and on key events pushed into SDL's queue: chord parsing and labels, every
// action fired from its default chord, the larger of two held chords, the gyro's claim on the commentary button,
// the modifier mute as the poll applies it, slot wrapping with its toasts, capture of a new chord, clearing and
// defaults. The retrace is the bridge's own: the hotkeys' tick, then the poll.
#include "tests/kiln/input/pad_fixture.h"

#include "kiln/input/port.h"
#include "kiln/input/profiles.h"
#include "kiln/input/router.h"
#include "rt/events.h"
#include "rt/gfx/gx_bridge.h"
#include "rt/hw/si.h"
#include "rt/hw/vi.h"
#include "rt/input/gyro.h"
#include "rt/input/hotkeys.h"
#include "rt/input/input.h"
#include "rt/savestate.h"
#include "rt/settings.h"
#include "rt/menu/menu_internal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <string>

namespace {

// The real menu's open flag: the poll, the gyro and the hotkeys ask the menu itself.
bool& s_menu = rt::gfx::s_open;
int s_commentary = 0;
std::array<bool, SDL_SCANCODE_COUNT> s_keys{};  // the keys held, as the pushed key events left them

}  // namespace

// The test stands in for the commentary. The texture packs are the real ones, never initialised here, so their
// toggle answers that they are not available.
namespace rt {
void commentaryToggle() { ++s_commentary; }
}  // namespace rt

namespace {

using input_test::PadDesc;
using input_test::VirtualPad;
using ::testing::HasSubstr;
using ::testing::Not;
namespace hotkeys = rt::hotkeys;

constexpr int kBack = SDL_GAMEPAD_BUTTON_BACK, kLb = SDL_GAMEPAD_BUTTON_LEFT_SHOULDER,
              kRb = SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER, kLeftStick = SDL_GAMEPAD_BUTTON_LEFT_STICK;

class Hotkeys : public input_test::PadTest {
protected:
    void SetUp() override {
        PadTest::SetUp();
        rt::settings::get() = {};
        s_menu = false;
        s_commentary = 0;
        s_keys = {};
        rt::viSetRate(60);
        rt::siResetPorts();
        rt::state::g_pending = false;
        rt::input::detail::reset();
        rt::gyro::detail::reset();
        hotkeys::detail::reset();
        hotkeys::detail::setKeyboardStateForTests(s_keys.data(), static_cast<int>(s_keys.size()));
        rt::input::detail::initWithoutThread(true);
        // The keyboard's state follows the key events that SDL's queue delivers through the router.
        kiln::input::LayerDescriptor keys;
        keys.name = "test.keys";
        keys.priority = kiln::input::kHighestPriority;
        keys.on_event = [](const kiln::input::InputEvent& e, void*) {
            if (const auto* k = std::get_if<kiln::input::KeyChanged>(&e.payload); k && k->scancode < s_keys.size()) {
                s_keys[k->scancode] = k->down;
            }
            return false;
        };
        kiln::input::register_layer(keys);
        ::testing::internal::CaptureStderr();
    }
    void TearDown() override {
        m_log += ::testing::internal::GetCapturedStderr();
        hotkeys::detail::setKeyboardStateForTests(nullptr, 0);
        hotkeys::detail::reset();
        rt::input::detail::reset();
        rt::tbUseClock();
        PadTest::TearDown();
    }
    // The log so far.
    const std::string& log() {
        m_log += ::testing::internal::GetCapturedStderr();
        ::testing::internal::CaptureStderr();
        return m_log;
    }
    // The bridge's retrace work for the hotkeys: their tick, then the poll that sees their mute.
    static void retrace() {
        pump();
        rt::hotkeys::tick();
        rt::input::poll();
    }
    // Retraces at 60 a second of the time base, for that many seconds.
    static void retraces(int seconds) {
        const uint64_t start = 100 * 40'500'000ull;
        for (int i = 0; i < seconds * 60; ++i) {
            rt::tbSetForTests(start + uint64_t(i) * 675'000);
            retrace();
        }
    }
    static void key(SDL_Scancode scancode, bool down) {
        SDL_Event e{};
        e.type = down ? SDL_EVENT_KEY_DOWN : SDL_EVENT_KEY_UP;
        e.key.scancode = scancode;
        e.key.key = SDL_GetKeyFromScancode(scancode, SDL_KMOD_NONE, false);
        e.key.down = down;
        e.key.which = 1;
        ASSERT_TRUE(SDL_PushEvent(&e)) << SDL_GetError();
    }
    // Holds the buttons, one retrace, releases them, one retrace.
    static void chord(VirtualPad& pad, std::initializer_list<int> buttons) {
        for (int b : buttons) pad.button(b, true);
        retrace();
        for (int b : buttons) pad.button(b, false);
        retrace();
    }
    static int gameButtons() { return rt::padState(0)->buttons & 0x1F7F; }

    std::string m_log;
};

TEST_F(Hotkeys, ChordTextsParseAndLabel) {
    rt::settings::Settings& s = rt::settings::get();
    const std::array<const char*, 6> keys{"F5", "F8", "F7", "F6", "F9", "C"};
    for (int a = 0; a < hotkeys::kActions; ++a) {
        EXPECT_EQ(hotkeys::label(a, false), keys[a]) << "the default keyboard chord of action " << a;
        EXPECT_EQ(s.hotkey_pad[a], rt::settings::hotkeyDefault(a, true));
    }
    struct Case {
        const char* text;
        const char* label;
    };
    const std::vector<Case> cases{
        {"back+start", "-"},                    // one unknown name
        {"back + nonsense", "-"},               // any unknown name unbinds the whole chord
        {"", "-"},
        {"  back  +  start  ", "Back + Start"},  // the pieces lose their blanks
        {"back + start + back", "Back + Start"},  // repeats dropped
        {"lefttrigger + a", "Left Trigger + South"},  // the generic labels without a controller on port 1
        {"leftx + a", "-"},                     // only the triggers of the axes
    };
    for (const Case& c : cases) {
        s.hotkey_pad[0] = c.text;
        EXPECT_EQ(hotkeys::label(0, true), c.label) << "'" << c.text << "'";
    }
    s.hotkey_keys[1] = "Left Shift + F8";
    EXPECT_EQ(hotkeys::label(1, false), "Left Shift + F8");
    s.hotkey_keys[1] = "F8 + Nokey";
    EXPECT_EQ(hotkeys::label(1, false), "-");
    EXPECT_EQ(hotkeys::label(6, false), "-");
}

TEST_F(Hotkeys, EveryActionFiresFromItsDefaultControllerChord) {
    VirtualPad& pad = attach(PadDesc("Hotkey Pad"));
    rt::settings::Settings& s = rt::settings::get();
    retrace();

    chord(pad, {kBack, kRb});
    EXPECT_TRUE(rt::state::g_pending) << "a save state was requested";
    EXPECT_THAT(log(), HasSubstr(": save state"));
    rt::state::g_pending = false;
    chord(pad, {kBack, kLb});
    EXPECT_TRUE(rt::state::g_pending);
    EXPECT_THAT(log(), HasSubstr(": load state"));

    chord(pad, {kBack, SDL_GAMEPAD_BUTTON_DPAD_RIGHT});
    EXPECT_EQ(s.state_slot, 2);
    EXPECT_THAT(log(), HasSubstr("toast: SLOT 2  (EMPTY)"));
    chord(pad, {kBack, SDL_GAMEPAD_BUTTON_DPAD_LEFT});
    chord(pad, {kBack, SDL_GAMEPAD_BUTTON_DPAD_LEFT});
    EXPECT_EQ(s.state_slot, 8) << "previous from 1 is 8";
    chord(pad, {kBack, SDL_GAMEPAD_BUTTON_DPAD_RIGHT});
    EXPECT_EQ(s.state_slot, 1) << "next from 8 is 1";
    EXPECT_THAT(log(), HasSubstr("toast: SLOT 8  (EMPTY)"));

    chord(pad, {kBack, SDL_GAMEPAD_BUTTON_DPAD_UP});
    EXPECT_THAT(log(), HasSubstr("toast: TEXTURE PACKS: NOT AVAILABLE"));
    chord(pad, {kLeftStick});
    EXPECT_EQ(s_commentary, 1);
    EXPECT_THAT(log(), HasSubstr("Left Stick: audio commentary"));

    // Holding does not repeat; pressing again does.
    pad.button(kLeftStick, true);
    for (int i = 0; i < 5; ++i) retrace();
    EXPECT_EQ(s_commentary, 2);
    pad.button(kLeftStick, false);
    retrace();
    chord(pad, {kLeftStick});
    EXPECT_EQ(s_commentary, 3);

    // Nothing fires while the menu is open; a chord still held when it closes fires then.
    s_menu = true;
    pad.button(kLeftStick, true);
    retrace();
    EXPECT_EQ(s_commentary, 3);
    s_menu = false;
    retrace();
    EXPECT_EQ(s_commentary, 4);
}

TEST_F(Hotkeys, KeyboardChordsFireFromPushedKeyEvents) {
    rt::settings::Settings& s = rt::settings::get();
    retrace();
    struct Case {
        SDL_Scancode key;
        const char* word;
    };
    for (const Case& c : {Case{SDL_SCANCODE_F5, ": save state"}, Case{SDL_SCANCODE_F8, ": load state"},
                          Case{SDL_SCANCODE_F7, "toast: SLOT 2  (EMPTY)"}, Case{SDL_SCANCODE_F6, "toast: SLOT 1  (EMPTY)"},
                          Case{SDL_SCANCODE_F9, "toast: TEXTURE PACKS: NOT AVAILABLE"}}) {
        key(c.key, true);
        retrace();
        key(c.key, false);
        retrace();
        EXPECT_THAT(log(), HasSubstr(c.word)) << SDL_GetScancodeName(c.key);
    }
    key(SDL_SCANCODE_C, true);
    retrace();
    EXPECT_EQ(s_commentary, 1);
    key(SDL_SCANCODE_C, false);

    // A remapped two-key chord.
    s.hotkey_keys[hotkeys::Commentary] = "Left Ctrl + M";
    key(SDL_SCANCODE_M, true);
    retrace();
    EXPECT_EQ(s_commentary, 1) << "half the chord";
    key(SDL_SCANCODE_LCTRL, true);
    retrace();
    EXPECT_EQ(s_commentary, 2);
    EXPECT_THAT(log(), HasSubstr("Left Ctrl + M: audio commentary"));
}

TEST_F(Hotkeys, OnlyTheLargerOfTwoHeldChordsFires) {
    VirtualPad& pad = attach(PadDesc("Hotkey Pad"));
    rt::settings::Settings& s = rt::settings::get();
    s.hotkey_pad[hotkeys::NextSlot] = "back + rightshoulder";
    s.hotkey_pad[hotkeys::PreviousSlot] = "back + rightshoulder + leftshoulder";
    s.hotkey_pad[hotkeys::SaveState] = "";
    retrace();

    chord(pad, {kBack, kRb, kLb});
    EXPECT_EQ(s.state_slot, 8) << "all three in one retrace: only the previous slot";

    pad.button(kBack, true);
    pad.button(kRb, true);
    retrace();
    EXPECT_EQ(s.state_slot, 1) << "Back and RB first: the next slot";
    pad.button(kLb, true);
    retrace();
    EXPECT_EQ(s.state_slot, 8) << "adding LB: the previous slot";
}

TEST_F(Hotkeys, AModifierMutesTheGameWhileHeld) {
    VirtualPad& pad = attach(PadDesc("Hotkey Pad"));
    retrace();
    EXPECT_THAT(log(), HasSubstr("modifiers (the game's buttons are muted while held): back leftshoulder\n"))
        << "LB is bound to none of the game's controls until the poll's set-up puts Z (roll) on it";
    retrace();
    EXPECT_THAT(log(), HasSubstr("modifiers (the game's buttons are muted while held): back\n"));

    pad.button(SDL_GAMEPAD_BUTTON_SOUTH, true);
    retrace();
    const int a = gameButtons();
    EXPECT_NE(a, 0) << "A reaches the game";
    pad.button(kBack, true);
    pad.axis(SDL_GAMEPAD_AXIS_LEFT_TRIGGER, 32767);
    retrace();
    EXPECT_TRUE(hotkeys::muteGame());
    EXPECT_EQ(gameButtons(), 0) << "Back held: every port's buttons are muted";
    EXPECT_EQ(rt::padState(0)->triggerL, 0) << "and the analog triggers";
    pad.button(kBack, false);
    pad.axis(SDL_GAMEPAD_AXIS_LEFT_TRIGGER, 0);
    retrace();
    EXPECT_FALSE(hotkeys::muteGame());
    pad.button(SDL_GAMEPAD_BUTTON_SOUTH, false);
    pad.button(kRb, true);
    retrace();
    EXPECT_NE(gameButtons(), 0) << "RB alone still reaches the game";
    EXPECT_FALSE(hotkeys::muteGame());

    // After the chord fires the game stays muted until all of it is up, even with Back let go first.
    pad.button(kBack, true);
    retrace();
    EXPECT_TRUE(rt::state::g_pending);
    pad.button(kBack, false);
    retrace();
    EXPECT_TRUE(hotkeys::muteGame()) << "RB of the chord is still held";
    pad.button(kRb, false);
    retrace();
    EXPECT_FALSE(hotkeys::muteGame());

    // Without a multi-input chord there is no modifier.
    rt::settings::Settings& s = rt::settings::get();
    for (int i = 0; i < 5; ++i) s.hotkey_pad[i] = "";
    retrace();
    EXPECT_THAT(log(), HasSubstr("modifiers (the game's buttons are muted while held): none"));
    pad.button(kBack, true);
    retrace();
    EXPECT_FALSE(hotkeys::muteGame());
}

// Port 1's binding set rebuilt between two ticks can come back at the address the hotkeys last saw (the old set is
// freed when a new one replaces it); the modifiers must still follow the newest set.
TEST_F(Hotkeys, BindingsRebuiltAtTheAddressTheHotkeysSawStillRebuildTheModifiers) {
    VirtualPad& pad = attach(PadDesc("Hotkey Pad"));
    retrace();
    retrace();
    ASSERT_THAT(log(), HasSubstr("modifiers (the game's buttons are muted while held): back\n"));
    const kiln::binding::BindingSet* seen = kiln::pad::binding_set(0).get();
    const kiln::pad::Controls& c = kiln::pad::controls();
    kiln::binding::Binding back;
    back.input = {0, static_cast<uint32_t>(kBack), 0, kiln::binding::PhysicalInput::GamepadButton};
    kiln::binding::Binding east;
    east.input = {0, static_cast<uint32_t>(SDL_GAMEPAD_BUTTON_EAST), 0, kiln::binding::PhysicalInput::GamepadButton};
    // The game's A on Back too, then sets rebuilt (B moved back and forth) until one lands where the first was.
    ASSERT_TRUE(kiln::pad::set_binding(controller(source(pad)), c.a, {back}));
    bool reused = false;
    for (int i = 0; i < 64 && !reused; ++i) {
        ASSERT_TRUE(kiln::pad::set_binding(controller(source(pad)), c.b, i % 2 == 0 ? std::vector{east}
                                                                                    : std::vector<kiln::binding::Binding>{}));
        reused = kiln::pad::binding_set(0).get() == seen;
    }
    if (!reused) std::printf("no set came back at the first one's address here; the change is still seen\n");
    retrace();
    EXPECT_THAT(log(), HasSubstr("modifiers (the game's buttons are muted while held): none"))
        << "Back is bound to the game's A, so it is no modifier";
    pad.button(kBack, true);
    retrace();
    EXPECT_FALSE(hotkeys::muteGame());
    EXPECT_NE(gameButtons(), 0) << "Back presses the game's A";
}

TEST_F(Hotkeys, TheGyroButtonIsNotTheCommentaryWhileTheGyroIsOn) {
    VirtualPad& pad = attach(PadDesc("Hotkey Pad"));
    rt::settings::Settings& s = rt::settings::get();
    s.gyro_button = "leftstick";
    s.gyro = rt::settings::GyroMode::WhileHeld;
    retrace();
    chord(pad, {kLeftStick});
    EXPECT_EQ(s_commentary, 0) << "the press belongs to gyro aiming";
    s.hotkey_pad[hotkeys::Commentary] = "leftstick + a";
    chord(pad, {kLeftStick, SDL_GAMEPAD_BUTTON_SOUTH});
    EXPECT_EQ(s_commentary, 1) << "a chord of two inputs is the commentary's";
    s.hotkey_pad[hotkeys::Commentary] = "leftstick";
    s.gyro = rt::settings::GyroMode::Off;
    chord(pad, {kLeftStick});
    EXPECT_EQ(s_commentary, 2) << "gyro off";
}

TEST_F(Hotkeys, AControllerCaptureCommitsOnTheFirstRelease) {
    VirtualPad& pad = attach(PadDesc("Hotkey Pad"));
    rt::settings::Settings& s = rt::settings::get();
    retrace();
    pad.button(SDL_GAMEPAD_BUTTON_SOUTH, true);  // the menu's confirm press
    pump();
    hotkeys::captureStart(hotkeys::SaveState, true);
    EXPECT_TRUE(hotkeys::capturing());
    EXPECT_EQ(hotkeys::captureAction(), hotkeys::SaveState);
    hotkeys::captureTick();
    pad.button(SDL_GAMEPAD_BUTTON_SOUTH, false);
    pump();
    hotkeys::captureTick();  // nothing held: armed
    pad.button(SDL_GAMEPAD_BUTTON_NORTH, true);
    pad.button(kBack, true);
    pump();
    hotkeys::captureTick();
    pad.axis(SDL_GAMEPAD_AXIS_LEFT_TRIGGER, 32767);
    pump();
    hotkeys::captureTick();
    retrace();  // no chord fires while capturing
    EXPECT_FALSE(rt::state::g_pending);
    pad.button(SDL_GAMEPAD_BUTTON_NORTH, false);
    pump();
    hotkeys::captureTick();
    EXPECT_FALSE(hotkeys::capturing());
    EXPECT_EQ(s.hotkey_pad[hotkeys::SaveState], "y + back + lefttrigger")
        << "SDL's names, ascending codes within a tick (Y 3, Back 4), then in the order first seen";
    EXPECT_THAT(log(), HasSubstr("controller bound to y + back + lefttrigger"));
    EXPECT_EQ(hotkeys::label(hotkeys::SaveState, true), "Y + Back + Left Trigger");

    // Cancelling leaves the chord.
    hotkeys::captureStart(hotkeys::SaveState, true);
    hotkeys::captureCancel();
    EXPECT_FALSE(hotkeys::capturing());
    EXPECT_EQ(hotkeys::captureAction(), -1);
    hotkeys::clear(hotkeys::SaveState, true);
    EXPECT_EQ(s.hotkey_pad[hotkeys::SaveState], "");
    EXPECT_EQ(hotkeys::label(hotkeys::SaveState, true), "-");
    hotkeys::resetDefaults(true);
    EXPECT_EQ(s.hotkey_pad[hotkeys::SaveState], "back + rightshoulder");
}

TEST_F(Hotkeys, AKeyboardCaptureSkipsF1StopsAtFourAndEndsOnEscapeOrTimeout) {
    rt::settings::Settings& s = rt::settings::get();
    const auto tick = [] {
        pump();
        hotkeys::captureTick();
    };
    rt::tbSetForTests(1'000'000);
    hotkeys::captureStart(hotkeys::LoadState, false);
    tick();  // armed
    for (const SDL_Scancode k : {SDL_SCANCODE_F1, SDL_SCANCODE_A, SDL_SCANCODE_B, SDL_SCANCODE_C, SDL_SCANCODE_D,
                                 SDL_SCANCODE_E}) {
        key(k, true);
    }
    tick();
    key(SDL_SCANCODE_E, false);
    tick();
    EXPECT_EQ(s.hotkey_keys[hotkeys::LoadState], "A + B + C + D") << "F1 never, and four keys at most";
    for (const SDL_Scancode k : {SDL_SCANCODE_A, SDL_SCANCODE_B, SDL_SCANCODE_C, SDL_SCANCODE_D, SDL_SCANCODE_F1}) {
        key(k, false);
    }
    tick();

    hotkeys::captureStart(hotkeys::LoadState, false);
    tick();
    key(SDL_SCANCODE_G, true);
    tick();
    key(SDL_SCANCODE_ESCAPE, true);
    tick();
    EXPECT_FALSE(hotkeys::capturing()) << "Escape ends it";
    key(SDL_SCANCODE_G, false);
    key(SDL_SCANCODE_ESCAPE, false);
    tick();
    EXPECT_EQ(s.hotkey_keys[hotkeys::LoadState], "A + B + C + D") << "without a change";

    hotkeys::captureStart(hotkeys::LoadState, false);
    tick();
    key(SDL_SCANCODE_H, true);
    tick();
    rt::tbSetForTests(1'000'000 + 405'000'001);
    key(SDL_SCANCODE_H, false);
    tick();
    EXPECT_FALSE(hotkeys::capturing()) << "10 s passed";
    EXPECT_EQ(s.hotkey_keys[hotkeys::LoadState], "A + B + C + D");
}

TEST_F(Hotkeys, TheSelfTestPressesTheDefaultChordsOnAVirtualPad) {
    setenv("CVN_HOTKEY_TEST", "0.5", 1);
    retraces(18);
    unsetenv("CVN_HOTKEY_TEST");
    const std::string& text = log();
    EXPECT_THAT(text, HasSubstr("test: virtual gamepad attached"));
    EXPECT_THAT(text, HasSubstr("Back + Right Shoulder: save state"));
    EXPECT_THAT(text, HasSubstr("Back + Left Shoulder: load state"));
    EXPECT_THAT(text, HasSubstr("Back + D-Pad Right: slot"));
    EXPECT_THAT(text, HasSubstr("toast: SLOT 2  (EMPTY)"));
    EXPECT_THAT(text, HasSubstr("test: rb up (menu 0, game muted 1, port 1 buttons 0080)"));
    EXPECT_THAT(text, HasSubstr("test: back alone up (menu 0, game muted 1, port 1 buttons 0080)"));
    size_t steps = 0;
    for (size_t at = text.find("] test: "); at != std::string::npos; at = text.find("] test: ", at + 1)) ++steps;
    EXPECT_EQ(steps, 17u) << "the pad, then 16 steps";
}

TEST_F(Hotkeys, TheBindingSelfTestCapturesBackAndTheLeftTrigger) {
    setenv("CVN_HOTKEY_TEST", "0.5", 1);
    setenv("CVN_HOTKEY_TEST_BIND", "1", 1);
    retraces(5);
    unsetenv("CVN_HOTKEY_TEST");
    unsetenv("CVN_HOTKEY_TEST_BIND");
    EXPECT_EQ(rt::settings::get().hotkey_pad[hotkeys::SaveState], "back + lefttrigger");
    EXPECT_THAT(log(), HasSubstr("test: capturing 1 (action 0)"));
    EXPECT_THAT(log(), HasSubstr("test: capturing 0, save state is now 'back + lefttrigger' (Back + Left Trigger), "
                                 "menu open 0"));
}

}  // namespace
