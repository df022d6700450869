// The four pad ports: reading control values into a pad status record, the virtual status overlay, capture by a
// higher layer, blocking, and the rebuild of a port's bindings when the profiles change while an input is held.
#include "pad_fixture.h"

#include "kiln/input/port.h"
#include "kiln/input/profiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

namespace pad = kiln::pad;
namespace bd = kiln::binding;
namespace in = kiln::input;

// The source and the control stay unset: set_binding takes the control from its own argument, and
// the source is filled in when the port's set is built. A test that needs a control inside the
// binding sets it afterwards.
bd::Binding key_binding(uint32_t scancode, float scale = 1.0f) {
    bd::Binding b;
    b.input = {0, scancode, 0, bd::PhysicalInput::Key};
    b.scale = scale;
    return b;
}

class PadPorts : public input_test::PadTest {
protected:
    // Hands the router a key event directly, without SDL or the window pump, then reconciles so
    // that the next read sees the change. The source carries the same id that resolved keyboard
    // bindings carry.
    static void key(uint32_t scancode, bool down) {
        in::InputSource s;
        s.id = in::keyboard_source().id;
        in::detail::dispatch(in::InputEvent{s, 0, in::KeyChanged{scancode, 0, 0, down, false}}, nullptr);
        in::reconcile();
    }
    // The record starts zeroed, so a field the port leaves alone compares as 0. Whether the port
    // can give input at all goes out through any.
    static PADStatus read(uint32_t port, bool* any = nullptr) {
        PADStatus status{};
        const bool result = pad::detail::read(port, status);
        if (any != nullptr) *any = result;
        return status;
    }
    static bool read_any(uint32_t port) {
        bool any = false;
        read(port, &any);
        return any;
    }
};

TEST_F(PadPorts, APortWithoutInputReadsNothingAndKeyboardBindingsAlone) {
    EXPECT_FALSE(read_any(0));
    EXPECT_FALSE(read_any(1));
    pad::set_default_keyboard_bindings(1, {key_binding(SDL_SCANCODE_X)});  // the control id is set below
    EXPECT_FALSE(read_any(1)) << "a binding of no control is dropped";
    ASSERT_TRUE(pad::set_binding(keyboard(1), "kiln.pad.a", {key_binding(SDL_SCANCODE_X)}));
    const PADStatus idle = read(1);
    EXPECT_TRUE(read_any(1)) << "keyboard bindings make a port that can give input";
    EXPECT_EQ(idle.button, 0);
    EXPECT_TRUE(pad::connected(1));
    EXPECT_FALSE(pad::connected(2));
    EXPECT_EQ(pad::binding_set(4), nullptr);
}

TEST_F(PadPorts, ControlValuesBecomeStatusBytes) {
    // The scale stands in for an analog position, because a held key counts as 1. Sticks multiply
    // by 127 and trigger axes by 255: 0.3 x 127 = 38.1 gives 38, and 0.001 x 255 = 0.255 gives 0.
    // The digital L sets its button and also reports 180 as the analog trigger.
    const struct {
        const char* control;
        float scale;
        int stickX, triggerL;
        uint16_t button;
    } cases[] = {
        {"kiln.pad.left_x", -1.0f, -127, 0, 0},
        {"kiln.pad.left_x", 0.5f, 64, 0, 0},  // 63.5 rounds away from zero
        {"kiln.pad.left_x", -0.5f, -64, 0, 0},
        {"kiln.pad.left_x", 0.3f, 38, 0, 0},  // 38.1
        {"kiln.pad.trigger_l", 0.001f, 0, 0, 0},
        {"kiln.pad.trigger_l", 1.0f, 0, 255, 0},
        {"kiln.pad.trigger_l", 0.5f, 0, 128, 0},  // 127.5
        {"kiln.pad.l", 1.0f, 0, 180, PAD_TRIGGER_L},
        {"kiln.pad.start", 1.0f, 0, 0, PAD_BUTTON_START},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.control) + " x " + std::to_string(c.scale));
        // Drops the binding of the previous row; otherwise K would still drive that control too,
        // and a trigger row would also move the stick.
        pad::reset_to_defaults(keyboard(0));
        ASSERT_TRUE(pad::set_binding(keyboard(0), c.control, {key_binding(SDL_SCANCODE_K, c.scale)}));
        read(0);  // the port picks up the new bindings before the press
        key(SDL_SCANCODE_K, true);
        const PADStatus s = read(0);
        EXPECT_EQ(s.stickX, c.stickX);
        EXPECT_EQ(s.triggerL, c.triggerL);
        EXPECT_EQ(s.button, c.button);
        EXPECT_EQ(s.err, 0);
        key(SDL_SCANCODE_K, false);
    }
    // Two keys on one axis add up and are clamped.
    ASSERT_TRUE(pad::set_binding(keyboard(0), "kiln.pad.left_y",
                                 {key_binding(SDL_SCANCODE_W, 0.75f), key_binding(SDL_SCANCODE_E, 0.75f)}));
    read(0);
    key(SDL_SCANCODE_W, true);
    key(SDL_SCANCODE_E, true);
    // 0.75 + 0.75 = 1.5, and 1.5 x 127 = 190.5 would not fit the signed byte.
    EXPECT_EQ(read(0).stickY, 127);
}

TEST_F(PadPorts, AVirtualStatusOverlaysUntilThePortIsCaptured) {
    PADStatus v{};
    v.button = PAD_BUTTON_A;
    v.extraButtons = 0x2000;
    v.stickX = -127;
    v.substickY = 64;
    v.triggerR = 255;
    pad::detail::set_virtual_status(2, &v);
    bool any = false;
    const PADStatus s = read(2, &any);
    EXPECT_TRUE(any) << "the virtual status alone gives input";
    EXPECT_EQ(s.button, PAD_BUTTON_A);
    EXPECT_EQ(s.extraButtons, 0x2000u);
    EXPECT_EQ(s.stickX, -127);
    EXPECT_EQ(s.substickY, 64);
    EXPECT_EQ(s.triggerR, 255);

    // A layer above the pads that captures the keyboard captures every port that reads it.
    ASSERT_TRUE(pad::set_binding(keyboard(2), "kiln.pad.b", {key_binding(SDL_SCANCODE_B)}));
    // Lets the port pick up its keyboard binding, which ties it to the source the menu is about to
    // capture.
    read(2);
    in::LayerDescriptor menu;
    menu.name = "menu";
    menu.priority = 50;
    // No key is sent while the menu is registered, so the capture comes from the captures callback
    // and the reconcile after registration, not from a swallowed event.
    menu.on_event = [](const in::InputEvent&, void*) { return true; };
    menu.captures = [](const in::InputSource& source, void*) { return source.id == in::keyboard_source().id; };
    const uint64_t layer = in::register_layer(menu);
    in::reconcile();
    EXPECT_TRUE(pad::detail::captured(2));
    EXPECT_FALSE(pad::detail::captured(0)) << "port 0 reads no keyboard input";
    EXPECT_EQ(read(2).button, 0);
    EXPECT_TRUE(pad::detail::consume_cancellation(2));
    in::unregister_layer(layer);
    in::reconcile();
    EXPECT_FALSE(pad::detail::captured(2));
    EXPECT_EQ(read(2).button, 0) << "a dropped virtual status must be given again";
    pad::detail::set_virtual_status(2, &v);
    EXPECT_EQ(read(2).button, PAD_BUTTON_A);
    pad::detail::set_virtual_status(2, nullptr);
    EXPECT_EQ(read(2).button, 0);
}

TEST_F(PadPorts, BlockingReleasesEveryPort) {
    ASSERT_TRUE(pad::set_binding(keyboard(0), "kiln.pad.a", {key_binding(SDL_SCANCODE_X)}));
    read(0);
    key(SDL_SCANCODE_X, true);
    ASSERT_EQ(read(0).button, PAD_BUTTON_A);
    // Empties what the setup may have left pending, so that the cancellations checked below come
    // from the block.
    for (uint32_t p = 0; p < 4; ++p) pad::detail::consume_cancellation(p);
    pad::detail::set_blocked(true);
    EXPECT_TRUE(pad::detail::blocked());
    EXPECT_TRUE(pad::detail::captured(0));
    EXPECT_EQ(read(0).button, 0);
    for (uint32_t p = 0; p < 4; ++p) {
        EXPECT_TRUE(pad::detail::consume_cancellation(p)) << p;
        // Collecting a cancellation clears it. Ports 1 to 3 get one as well, though nothing was
        // held on them.
        EXPECT_FALSE(pad::detail::consume_cancellation(p)) << p;
    }
    // The key goes up while blocked, so the press after unblocking is a real change from up to
    // down.
    key(SDL_SCANCODE_X, false);
    pad::detail::set_blocked(false);
    EXPECT_EQ(read(0).button, 0) << "nothing comes back until new input";
    key(SDL_SCANCODE_X, true);
    EXPECT_EQ(read(0).button, PAD_BUTTON_A);
}

TEST_F(PadPorts, AProfileChangeWhileAKeyIsHeldRebuildsThePort) {
    ASSERT_TRUE(pad::set_binding(keyboard(0), "kiln.pad.a", {key_binding(SDL_SCANCODE_X)}));
    read(0);
    key(SDL_SCANCODE_X, true);
    ASSERT_EQ(read(0).button, PAD_BUTTON_A);
    pad::detail::consume_cancellation(0);
    // The change concerns B and another key, yet the whole port is rebuilt, so the held X lets go
    // of A as well.
    ASSERT_TRUE(pad::set_binding(keyboard(0), "kiln.pad.b", {key_binding(SDL_SCANCODE_Z)}));
    EXPECT_EQ(read(0).button, 0) << "the held key reads released after the rebuild";
    EXPECT_TRUE(pad::detail::consume_cancellation(0));
    EXPECT_FALSE(pad::detail::consume_cancellation(0));
    // X is still down from before the rebuild and has to go up and down again to count. That A
    // then reads pressed shows its binding outlived the change.
    key(SDL_SCANCODE_X, false);
    key(SDL_SCANCODE_X, true);
    EXPECT_EQ(read(0).button, PAD_BUTTON_A);
}

TEST_F(PadPorts, ActionBindingsNeedEverySource) {
    bd::Binding onPad;
    // Action bindings carry their control id themselves and leave the source 0. Port 3 has no
    // controller to fill in for the button, while the key gets the keyboard's id.
    onPad.input = {0, 0, 0, bd::PhysicalInput::GamepadButton};
    onPad.control = pad::controls().x;
    bd::Binding onKey = key_binding(SDL_SCANCODE_Y);
    onKey.control = pad::controls().y;
    pad::set_action_bindings(3, {onPad, onKey});
    const auto set = pad::binding_set(3);
    ASSERT_EQ(set->bindings.size(), 1u) << "a gamepad button on a port without a controller is left out";
    EXPECT_EQ(set->bindings[0].control, pad::controls().y);
    EXPECT_EQ(set->bindings[0].input.source, in::keyboard_source().id);
}

}  // namespace
