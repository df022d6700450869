// The poll's self tests: virtual SDL controllers stepped through triggers, bumpers, the stick and a flight stick
// with what port 1 received logged at each step, and an Xbox-type pad that is only attached. Each is on when its
// variable (CVN_TRIGGER_TEST, CVN_BUMPER_TEST, CVN_STICK_TEST, CVN_JOYSTICK_TEST, CVN_XBOX_PAD_TEST) holds a start
// delay in seconds. Game thread, under the joystick lock.
#pragma once

#include "kiln/input/pad.h"

namespace rt::input::selftest {

// Port 1 as the pad layer read it, before the shaping.
void afterRead(const PADStatus& port1);
// Port 1 after the shaping.
void afterShaping(const PADStatus& port1);

}  // namespace rt::input::selftest
