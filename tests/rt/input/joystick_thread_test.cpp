// The joystick thread beside the game thread's poll, as the program runs them: SDL's joysticks move only when the
// thread updates them, the poll never waits for its lock, rumble made while the lock is busy is sent by a later
// poll, a held lock leaves the game running, and the thread's scan gives a plain joystick a layout. The test
// waits on the thread's cycle count, never on the clock; a poll that found the lock busy is simply followed by
// another.
#include "tests/kiln/input/pad_fixture.h"

#include "rt/hw/si.h"
#include "rt/input/input.h"
#include "rt/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {

using input_test::PadDesc;
using input_test::VirtualPad;
namespace input = rt::input;

constexpr int kAttempts = 1000;  // polls before a state that must come is given up on

class JoystickThread : public input_test::PadTest {
protected:
    void SetUp() override {
        // The thread is the only one to update SDL's joysticks, as the graphics start-up arranges.
        ASSERT_TRUE(SDL_SetHint(SDL_HINT_AUTO_UPDATE_JOYSTICKS, "0"));
        PadTest::SetUp();
        rt::settings::get() = {};
        rt::siResetPorts();
        input::detail::reset();
        input::init(true);
    }
    // The thread runs on: it is parked on its lock, and SDL stays up until the process ends.
    void TearDown() override { input::detail::joystickMutex().lock(); }

    static void retrace() {
        pump();
        input::poll();
    }
    // Polls until the poll has set the pad up: the set-up lets go of what was held, so presses come after it.
    static void setUp(const VirtualPad& pad) {
        const auto target = controller(source(pad));
        for (int i = 0; i < kAttempts && kiln::pad::profile(target)->settings.useDeadzones; ++i) {
            retrace();
            input::detail::waitJoystickCycles(1);
        }
        ASSERT_FALSE(kiln::pad::profile(target)->settings.useDeadzones);
    }
    // Polls until port 1 shows the buttons, each poll after the thread has run once more.
    static bool retraceUntil(uint16_t buttons) {
        for (int i = 0; i < kAttempts; ++i) {
            retrace();
            if (rt::padState(0)->buttons == buttons) return true;
            input::detail::waitJoystickCycles(1);
        }
        return false;
    }
};

TEST_F(JoystickThread, ThePollReadsWhatTheThreadUpdatedNeverWaitsForItAndTheScanMapsPlainJoysticks) {
    VirtualPad& pad = attach(PadDesc("Generic", 0x1234, 0x5678));
    setUp(pad);
    std::vector<std::pair<uint16_t, uint16_t>> wanted;
    for (int i = 0; i < 40; ++i) {
        const bool down = i % 2 == 0;
        pad.button(SDL_GAMEPAD_BUTTON_SOUTH, down);
        pad.axis(SDL_GAMEPAD_AXIS_LEFTX, down ? 32767 : 0);
        input::detail::waitJoystickCycles(2);
        ASSERT_TRUE(retraceUntil(down ? 0x0180 : 0x0080)) << "press " << i;
        EXPECT_EQ(rt::padState(0)->stickX, down ? 0x80 + 87 : 0x80);
        // Sent at once when the lock is free, else by the next poll that gets it.
        input::rumble(0, down ? 1 : 0);
        wanted.emplace_back(down ? 32767 : 0, down ? 32767 : 0);
    }
    for (int i = 0; i < kAttempts && pad.rumbles.size() < wanted.size(); ++i) retrace();
    EXPECT_EQ(pad.rumbles, wanted) << "every change sent once, in order";

    // A scan that holds the lock: the polls go on without it, and the thread waits.
    std::promise<void> held, release;
    std::thread scan([&] {
        std::lock_guard lock(input::detail::joystickMutex());
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    const uint64_t cycles = input::detail::joystickCycles();
    pad.button(SDL_GAMEPAD_BUTTON_SOUTH, true);
    for (int i = 0; i < 100; ++i) retrace();
    EXPECT_EQ(rt::padState(0)->buttons, 0x0080) << "nothing updated the joystick, the last records stand";
    EXPECT_LE(input::detail::joystickCycles(), cycles + 1) << "at most the cycle that had let go of the lock";
    release.set_value();
    scan.join();
    input::detail::waitJoystickCycles(2);
    EXPECT_TRUE(retraceUntil(0x0180));
    pad.button(SDL_GAMEPAD_BUTTON_SOUTH, false);
    detach(pad);

    // The thread's scan, once a second, gives a plain joystick a layout (one test: the thread lives as long as the
    // process).
    SDL_VirtualJoystickDesc desc;
    SDL_INIT_INTERFACE(&desc);
    desc.type = SDL_JOYSTICK_TYPE_FLIGHT_STICK;
    desc.vendor_id = 0x045E;
    desc.product_id = 0x0038;
    desc.naxes = 4;
    desc.nbuttons = 8;
    desc.nhats = 1;
    desc.name = "Corvane test flight stick";
    const SDL_JoystickID stick = SDL_AttachVirtualJoystick(&desc);
    ASSERT_NE(stick, 0u) << SDL_GetError();
    // The scan runs once a second; the thread backs off while the gamepad's arrival waits for the pump.
    bool mapped = false;
    for (int i = 0; i < 5 * kAttempts && !mapped; ++i) {
        pump();
        input::detail::waitJoystickCycles(1);
        mapped = SDL_IsGamepad(stick) && kiln::input::source_for_gamepad(stick) != 0;
        if (!mapped) continue;
        pump();
    }
    ASSERT_TRUE(mapped);
    const uint64_t stickSource = kiln::input::source_for_gamepad(stick);
    for (int i = 0; i < kAttempts && kiln::pad::profile(controller(stickSource))->settings.useDeadzones; ++i) {
        retrace();
        input::detail::waitJoystickCycles(1);
    }
    SDL_Joystick* j = SDL_OpenJoystick(stick);
    ASSERT_NE(j, nullptr);
    SDL_SetJoystickVirtualButton(j, 0, true);
    input::detail::waitJoystickCycles(2);
    EXPECT_TRUE(retraceUntil(0x0180)) << "the stick's first button is A on port 1";
}

}  // namespace
