// What the poll, the controller set-up and the shaping share inside the input area.
#pragma once

#include "kiln/input/pad.h"
#include "kiln/input/profiles.h"

#include <array>
#include <cstdint>

namespace rt::input {

// Input started; set last by init.
extern bool s_ready;
// Per port: the analog triggers are reshaped, and bumper clicks are in force.
extern std::array<bool, 4> s_curveTriggers;
extern std::array<bool, 4> s_bumperClicks;
// Port 1 after shaping and when it was taken (time-base ticks).
extern PADStatus s_port1Game;
extern uint64_t s_port1Tb;

// Each port's controller profile made fit for the shaping; only under the joystick lock.
void setUpControllers();
// The controller set up again at the next set-up, as after a change of its bindings.
void forgetSetUp(uint64_t controller);
void rescaleHalfPresses(kiln::pad::ProfileTarget target);
// The triggers of one record reshaped where the port's are emulated and not clicked.
void reshapeTriggers(PADStatus& pad, bool bumperClicks);

}  // namespace rt::input
