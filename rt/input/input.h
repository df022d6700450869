// The runtime's side of input: the four controller ports the game reads, once per retrace, from the pad interface
// through the stick and trigger shaping; the joystick thread that keeps SDL's controllers up to date; rumble from
// the serial interface; and the controller kind of port 1 for the button prompts.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace rt::input {

// Whether host pads are used (the argument of init).
extern bool s_pads;

// Starts input once: the default keyboard bindings, the pad interface, the joystick thread and the scripted input
// of CVN_INPUT. pads false (a run without graphics) leaves every port neutral but the script's.
void init(bool pads);

// Reads the four ports through the bindings and writes each port's state for the serial interface; once per
// retrace, on the game thread.
void poll();

// The motor bits (0 stop, 1 rumble, 2 hard stop) the game wrote for a port; sent when they change.
void rumble(int port, uint32_t command);

// Holds the joystick lock when it was free. Code that finds it not acquired leaves SDL's controller state alone and
// uses what it cached: the joystick thread may be busy with a slow scan, and the game thread never waits for it.
class JoystickAccess {
public:
    JoystickAccess();
    ~JoystickAccess();
    JoystickAccess(const JoystickAccess&) = delete;
    JoystickAccess& operator=(const JoystickAccess&) = delete;
    bool acquired() const { return m_acquired; }

private:
    bool m_acquired;
};

// Controller kinds by SDL gamepad type.
bool isPlayStation(int type);
bool isNintendoSwitch(int type);
bool isGameCube(int type);
// The kind of port 1's controller, refreshed by the poll when port 1 changes hands.
bool port1PlayStation();
bool port1NintendoSwitch();
bool port1GameCube();

namespace detail {

// init without the joystick thread, for tests that update SDL's joysticks themselves.
void initWithoutThread(bool pads);
// Everything the poll, the set-up and the script keep, as before init; the joystick thread's own state stays.
void reset();
// The joystick lock itself, for tests that hold it as a slow scan would.
std::mutex& joystickMutex();
// Joystick-thread cycles completed since start; waitJoystickCycles returns once at least n more have run.
uint64_t joystickCycles();
void waitJoystickCycles(uint64_t n);
// One scan for joysticks SDL has no gamepad layout for (the joystick thread's, once a second).
void mapPlainJoysticks();
// The generic gamepad layout of a joystick: axes 1-2 the control stick, 3-4 the C-stick, 5-6 the triggers.
std::string genericMapping(const char* guid, const char* name, int axes, int buttons, int hats);

}  // namespace detail
}  // namespace rt::input
