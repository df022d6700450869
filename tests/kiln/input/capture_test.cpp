// Binding labels on virtual pads of each gamepad type, the equality of physical inputs, and the capture of the
// next input through the router.
#include "input_fixture.h"
#include "virtual_pad.h"

#include "kiln/input/capture.h"

#include <string>
#include <vector>

namespace {

using input_test::PadDesc;
using input_test::RouterTest;
using input_test::VirtualPad;
namespace in = kiln::input;
namespace kb = kiln::binding;
using Input = kb::PhysicalInput;

// Checks the names shown for physical inputs, the comparison of two inputs, and the capture of the
// next press. The label tests open virtual SDL pads whose vendor and product ids decide the
// gamepad type. The capture tests send events through the router with a recording layer named Low
// beneath the capture, so whatever the capture does not swallow appears in the list that take()
// returns. A capture belongs to no test object, so the fixture cancels a pending one before the
// router is torn down.
Input key_input(uint32_t scancode, uint64_t source = 2) { return {source, scancode, 0, Input::Key}; }
Input mouse_input(uint32_t code) { return {3, code, 0, Input::MouseButton}; }
Input button_input(uint32_t b) { return {7, b, 0, Input::GamepadButton}; }
Input axis_input(uint32_t a, uint32_t direction) { return {7, a, direction, Input::GamepadAxis}; }

// Starts and stops SDL around each test, since the virtual pads need the gamepad subsystem
// running. If the start fails, the fatal assertion keeps the test body from running.
class Labels : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(SDL_Init(SDL_INIT_GAMEPAD)); }
    void TearDown() override { SDL_Quit(); }
};

TEST_F(Labels, ButtonsAndAxesAreNamedByTheGamepadType) {
    // Button and axis codes overlap as numbers, so each row says which of the two label functions
    // its code is for.
    enum Kind { Button, Axis };
    // The codes name positions and the labels what is printed there: the south button is A on an
    // Xbox pad, Cross on a PS5 pad and B on a Switch Pro pad. Rows with an ordinary name such as
    // Left Shoulder show the fallback for buttons without a special one. The unnamed codes differ:
    // axis 6 gives Unknown Control, button 26 gives Unbound.
    const struct {
        const char* pad;
        uint16_t vendor, product;
        Kind kind;
        uint32_t code;
        const char* label;
    } cases[] = {
        {"GameCube", 0x057E, 0x0337, Button, SDL_GAMEPAD_BUTTON_SOUTH, "A"},
        {"GameCube", 0x057E, 0x0337, Button, SDL_GAMEPAD_BUTTON_EAST, "X"},
        {"GameCube", 0x057E, 0x0337, Button, SDL_GAMEPAD_BUTTON_START, "Start/Pause"},
        {"GameCube", 0x057E, 0x0337, Button, SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER, "Z"},
        {"GameCube", 0x057E, 0x0337, Button, SDL_GAMEPAD_BUTTON_MISC3, "L"},
        {"GameCube", 0x057E, 0x0337, Button, SDL_GAMEPAD_BUTTON_MISC4, "R"},
        {"GameCube", 0x057E, 0x0337, Button, SDL_GAMEPAD_BUTTON_LEFT_STICK, "Control Stick"},
        {"GameCube", 0x057E, 0x0337, Button, SDL_GAMEPAD_BUTTON_RIGHT_STICK, "C Stick"},
        {"GameCube", 0x057E, 0x0337, Button, SDL_GAMEPAD_BUTTON_LEFT_SHOULDER, "Left Shoulder"},
        {"GameCube", 0x057E, 0x0337, Button, SDL_GAMEPAD_BUTTON_BACK, "Back"},
        {"GameCube", 0x057E, 0x0337, Axis, SDL_GAMEPAD_AXIS_LEFTX, "Control Stick X"},
        {"GameCube", 0x057E, 0x0337, Axis, SDL_GAMEPAD_AXIS_RIGHTY, "C Stick Y"},
        {"GameCube", 0x057E, 0x0337, Axis, SDL_GAMEPAD_AXIS_LEFT_TRIGGER, "L"},
        {"GameCube", 0x057E, 0x0337, Axis, SDL_GAMEPAD_AXIS_RIGHT_TRIGGER, "R"},
        {"GameCube", 0x057E, 0x0337, Axis, 6, "Unknown Control"},
        {"PS5", 0x054C, 0x0CE6, Button, SDL_GAMEPAD_BUTTON_SOUTH, "Cross"},
        {"PS5", 0x054C, 0x0CE6, Button, SDL_GAMEPAD_BUTTON_NORTH, "Triangle"},
        {"PS5", 0x054C, 0x0CE6, Button, SDL_GAMEPAD_BUTTON_BACK, "Create"},
        {"PS5", 0x054C, 0x0CE6, Button, SDL_GAMEPAD_BUTTON_START, "Options"},
        {"PS5", 0x054C, 0x0CE6, Button, SDL_GAMEPAD_BUTTON_LEFT_STICK, "L3"},
        {"PS5", 0x054C, 0x0CE6, Button, SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER, "R1"},
        {"PS5", 0x054C, 0x0CE6, Axis, SDL_GAMEPAD_AXIS_LEFT_TRIGGER, "L2"},
        {"PS4", 0x054C, 0x09CC, Button, SDL_GAMEPAD_BUTTON_BACK, "Share"},
        {"PS3", 0x054C, 0x0268, Button, SDL_GAMEPAD_BUTTON_BACK, "Select"},
        {"Xbox 360", 0x045E, 0x028E, Button, SDL_GAMEPAD_BUTTON_SOUTH, "A"},
        {"Xbox 360", 0x045E, 0x028E, Button, SDL_GAMEPAD_BUTTON_LEFT_SHOULDER, "LB"},
        {"Xbox 360", 0x045E, 0x028E, Button, SDL_GAMEPAD_BUTTON_BACK, "Back"},
        {"Xbox 360", 0x045E, 0x028E, Axis, SDL_GAMEPAD_AXIS_LEFT_TRIGGER, "LT"},
        {"Xbox One", 0x045E, 0x02EA, Button, SDL_GAMEPAD_BUTTON_BACK, "View"},
        {"Xbox One", 0x045E, 0x02EA, Button, SDL_GAMEPAD_BUTTON_START, "Menu"},
        {"Xbox One", 0x045E, 0x02EA, Axis, SDL_GAMEPAD_AXIS_RIGHT_TRIGGER, "RT"},
        {"Switch Pro", 0x057E, 0x2009, Button, SDL_GAMEPAD_BUTTON_SOUTH, "B"},
        {"Switch Pro", 0x057E, 0x2009, Button, SDL_GAMEPAD_BUTTON_BACK, "Minus"},
        {"Switch Pro", 0x057E, 0x2009, Button, SDL_GAMEPAD_BUTTON_START, "Plus"},
        {"Switch Pro", 0x057E, 0x2009, Button, SDL_GAMEPAD_BUTTON_LEFT_SHOULDER, "L"},
        {"Switch Pro", 0x057E, 0x2009, Axis, SDL_GAMEPAD_AXIS_RIGHT_TRIGGER, "ZR"},
        {"Generic", 0x1234, 0x5678, Button, SDL_GAMEPAD_BUTTON_BACK, "Back"},
        {"Generic", 0x1234, 0x5678, Button, SDL_GAMEPAD_BUTTON_MISC3, "Misc Button 3"},
        {"Generic", 0x1234, 0x5678, Button, 26, "Unbound"},
        {"Generic", 0x1234, 0x5678, Axis, SDL_GAMEPAD_AXIS_LEFT_TRIGGER, "Left Trigger"},
        {"Generic", 0x1234, 0x5678, Axis, SDL_GAMEPAD_AXIS_LEFTY, "Left Stick Y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pad) + " " + c.label);
        // A new pad for each row, detached again at the end of the pass. The gamepad handle is
        // closed before that.
        VirtualPad pad(PadDesc(c.pad, c.vendor, c.product));
        SDL_Gamepad* gamepad = SDL_OpenGamepad(pad.id);
        ASSERT_NE(gamepad, nullptr) << SDL_GetError();
        const std::string_view label =
            c.kind == Button ? kb::button_label(gamepad, c.code) : kb::axis_label(gamepad, c.code);
        EXPECT_EQ(label, c.label);
        SDL_CloseGamepad(gamepad);
    }
}

TEST_F(Labels, InputLabelsNameEveryKindOfInput) {
    // Two pads of different types are attached at once, so a label has to follow the gamepad
    // passed in and not whichever is connected.
    VirtualPad gc(PadDesc("GameCube", 0x057E, 0x0337));
    VirtualPad xbox(PadDesc("Xbox 360", 0x045E, 0x028E));
    SDL_Gamepad* gamecube = SDL_OpenGamepad(gc.id);
    SDL_Gamepad* x360 = SDL_OpenGamepad(xbox.id);
    // Stick labels end in - or + for a half and in nothing for the full axis. Triggers get no sign
    // in either direction, as with LT and R. A null gamepad gives the generic names, for instance
    // South. Scancode 600 lies beyond SDL's range and gives an empty label, while mouse button 0
    // and the unknown kind 9 give Unbound.
    const struct {
        Input input;
        SDL_Gamepad* gamepad;
        const char* label;
    } cases[] = {
        {key_input(SDL_SCANCODE_A), nullptr, "A"},
        {key_input(SDL_SCANCODE_F5), nullptr, "F5"},
        {key_input(600), nullptr, ""},
        {mouse_input(0), nullptr, "Unbound"},
        {mouse_input(1), nullptr, "Mouse Left"},
        {mouse_input(2), nullptr, "Mouse Middle"},
        {mouse_input(3), nullptr, "Mouse Right"},
        {mouse_input(4), nullptr, "Mouse X1"},
        {mouse_input(5), nullptr, "Mouse X2"},
        {mouse_input(7), nullptr, "Mouse 7"},
        {mouse_input(0x0307), nullptr, "Mouse 7"},  // only the low byte is the button
        {button_input(SDL_GAMEPAD_BUTTON_START), gamecube, "Start/Pause"},
        {button_input(SDL_GAMEPAD_BUTTON_SOUTH), nullptr, "South"},
        {axis_input(1, Input::Negative), x360, "Left Stick Y-"},
        {axis_input(0, Input::Positive), nullptr, "Left Stick X+"},
        {axis_input(0, Input::FullAxis), nullptr, "Left Stick X"},
        {axis_input(1, Input::Negative), gamecube, "Control Stick Y-"},
        {axis_input(4, Input::Positive), x360, "LT"},
        {axis_input(5, Input::Negative), gamecube, "R"},
        {{7, 0, 0, 9}, nullptr, "Unbound"},
    };
    for (const auto& c : cases) EXPECT_EQ(kb::input_label(c.input, c.gamepad), c.label);
    // Must accept null, because labels are also asked for without a gamepad.
    EXPECT_EQ(kb::gamepad_type(nullptr), SDL_GAMEPAD_TYPE_UNKNOWN);
    EXPECT_EQ(kb::gamepad_type(gamecube), SDL_GAMEPAD_TYPE_GAMECUBE);
    SDL_CloseGamepad(gamecube);
    SDL_CloseGamepad(x360);
}

TEST(SameInput, ComparesKindCodeAndAxisHalfButNotTheSource) {
    // A full axis equals its positive half, but the two halves differ from each other. Mouse codes
    // compare by the low byte, so 0x0103 and 0x0203 are both button 3. A kind that is not known is
    // compared as if it were a key: kind 9 with code 4 equals key 4 and not button 4.
    const struct {
        const char* name;
        Input a, b;
        bool same;
    } cases[] = {
        {"a full axis and its positive half", axis_input(0, Input::FullAxis), axis_input(0, Input::Positive), true},
        {"the two halves of an axis", axis_input(0, Input::Positive), axis_input(0, Input::Negative), false},
        {"the same half", axis_input(2, Input::Negative), axis_input(2, Input::Negative), true},
        {"two axes", axis_input(0, Input::FullAxis), axis_input(1, Input::FullAxis), false},
        {"the same key on two keyboards", key_input(4, 2), key_input(4, 99), true},
        {"two keys", key_input(4), key_input(5), false},
        {"a key and a button of the same code", key_input(4), button_input(4), false},
        {"the same button", button_input(3), button_input(3), true},
        {"mouse buttons by their low byte", mouse_input(0x0103), mouse_input(0x0203), true},
        {"two mouse buttons", mouse_input(1), mouse_input(2), false},
        {"an unknown kind against a key of its code", {7, 4, 0, 9}, key_input(4), true},
        {"an unknown kind against a button of its code", {7, 4, 0, 9}, button_input(4), false},
    };
    for (const auto& c : cases) EXPECT_EQ(kb::same_input(c.a, c.b), c.same) << c.name;
}

class Capture : public RouterTest {
protected:
    // The pending callback may point into this fixture or into a test's locals, so it has to go
    // before they are used again. The router is torn down after it, while the capture's layer can
    // still be removed from it.
    void TearDown() override {
        kb::cancel_capture();
        RouterTest::TearDown();
    }
    // Each captured input is appended, so the list's size also shows when a capture fired twice or
    // not at all.
    void capture() {
        kb::capture_next([this](const Input& input) { captured.push_back(input); });
    }
    static void axis(uint64_t source, uint32_t a, float v) { send(source, in::AxisChanged{a, v}); }
    std::vector<Input> captured;
};

// Compares every field, the source included. kb::same_input would not do here, because it ignores
// the source and treats a full axis as its positive half.
bool same(const Input& a, const Input& b) {
    return a.source == b.source && a.code == b.code && a.direction == b.direction && a.kind == b.kind;
}

TEST_F(Capture, TheNextPressIsCapturedAndItsReleaseReachesNobody) {
    const uint64_t kbd = in::keyboard_source().id;
    // This layer sits under the capture and stands for the rest of the program: what it records is
    // what got through.
    add("Low", 0);
    capture();
    EXPECT_TRUE(kb::capturing());
    key(4, true);
    // The press has already been captured, yet its release must not reach the layer below, which
    // never saw the key go down.
    key(4, false);
    EXPECT_FALSE(kb::capturing());
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_TRUE(same(captured[0], {kbd, 4, 0, Input::Key}));
    // The capture is over, so this press takes the normal way. It is the only entry in the record,
    // which shows that both events of key 4 were swallowed.
    key(5, true);
    EXPECT_EQ(take(), std::vector<std::string>{"Low key 5 down"});
}

TEST_F(Capture, StickNoiseIsSwallowedAndAPushIsCapturedAsItsHalf) {
    // The 9 is the device's own id; events are sent with the source id that the router returns for
    // it.
    const uint64_t pad = in::detail::add_gamepad(9, "Pad", {}).id;
    add("Low", 0);
    capture();
    // Movements this small are neither captured nor passed on, so a resting stick cannot end the
    // capture or disturb the layer below.
    axis(pad, 0, 0.3f);
    axis(pad, 0, 0.1f);
    EXPECT_TRUE(captured.empty());
    EXPECT_EQ(take(), std::vector<std::string>{});
    // Far enough to count as a push. The sign picks the half, here the negative one.
    axis(pad, 0, -0.6f);
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_TRUE(same(captured[0], {pad, 0, Input::Negative, Input::GamepadAxis}));
    axis(pad, 0, 0.1f);  // its route went with the capture layer, so the return goes down the stack
    EXPECT_EQ(take(), std::vector<std::string>{"Low axis 0 0.10"});

    capture();
    // The push ends the second capture at once, so the button that follows is already an ordinary
    // event for the layer below.
    axis(pad, 3, 0.7f);
    send(pad, in::ButtonChanged{2, true});
    ASSERT_EQ(captured.size(), 2u);
    EXPECT_TRUE(same(captured[1], {pad, 3, Input::Positive, Input::GamepadAxis}));
    EXPECT_EQ(take(), std::vector<std::string>{"Low button 2 down"});
}

TEST_F(Capture, MouseButtonsAreCapturedButMotionAndVirtualSourcesPassThrough) {
    // A source made by create_source is not a physical device. Its button press would otherwise
    // qualify, but it passes the capture and reaches the layer below.
    const in::InputSource scripted = in::create_source(in::InputSource::Kind::Gamepad, "Scripted");
    add("Low", 0);
    capture();
    mouse(in::PointerPhase::Move);
    in::inject({scripted, 0, in::ButtonChanged{1, true}});
    EXPECT_TRUE(captured.empty());
    mouse(in::PointerPhase::Down, 2);
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_TRUE(same(captured[0], {in::mouse_source().id, 2, 0, Input::MouseButton}));
    // The captured mouse press is missing from the record; only the motion and the scripted button
    // are in it.
    EXPECT_EQ(take(), (std::vector<std::string>{"Low Mouse 0 move", "Low button 1 down"}));
}

TEST_F(Capture, ACallbackCanStartTheNextCaptureAndAReplacementKeepsTheLayer) {
    add("Low", 0);
    std::vector<uint32_t> first;
    std::vector<uint32_t> second;
    // The first callback starts another capture while it is itself being called. The first must
    // count as finished by then, or ending it would throw away the new one.
    kb::capture_next([&](const Input& input) {
        first.push_back(input.code);
        kb::capture_next([&](const Input& next) { second.push_back(next.code); });
    });
    key(4, true);
    EXPECT_TRUE(kb::capturing());
    // A release does not satisfy the second capture, which goes on waiting until key 5 is pressed.
    key(4, false);
    key(5, true);
    EXPECT_EQ(first, std::vector<uint32_t>{4});
    EXPECT_EQ(second, std::vector<uint32_t>{5});

    capture();
    kb::capture_next([&](const Input& input) { second.push_back(input.code); });  // replaces the callback
    // Only the replacement runs, so the fixture's list stays empty and the second list grows from
    // 5 to 5, 6.
    key(6, true);
    EXPECT_TRUE(captured.empty());
    EXPECT_EQ(second, (std::vector<uint32_t>{5, 6}));
    // Nothing leaked through between the captures, neither the presses nor the release of key 4.
    EXPECT_EQ(take(), std::vector<std::string>{});

    capture();
    kb::capture_next(nullptr);  // an empty callback cancels
    EXPECT_FALSE(kb::capturing());
    capture();
    // A cancelled capture must not swallow anything any more: key 7 reaches the layer below and
    // the callback stays silent.
    kb::cancel_capture();
    key(7, true);
    EXPECT_TRUE(captured.empty());
    EXPECT_EQ(take(), std::vector<std::string>{"Low key 7 down"});
}

TEST_F(Capture, ADeviceRemovedMidCaptureLeavesTheCapturePending) {
    const uint64_t pad = in::detail::add_gamepad(9, "Pad", {}).id;
    add("Low", 0);
    capture();
    // The capture lets the device's cancel and removal through, so the layer below can drop what
    // it holds for the pad.
    in::detail::remove_gamepad(9);
    // The source is gone by now, so this press neither completes the capture nor shows up in the
    // record.
    send(pad, in::ButtonChanged{0, true});
    EXPECT_TRUE(kb::capturing());
    EXPECT_EQ(take(), (std::vector<std::string>{"Low cancelled Pad", "Low removed Pad"}));
    // The capture was not tied to the removed pad and is completed by another device.
    key(4, true);
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0].kind, Input::Key);
}

}  // namespace
