// Gyro and mouse aiming: while the craft flies, a controller's gyroscope (calibrated whenever it lies still, turned
// into one turn rate with the accelerometer's up vector) and the locked mouse add turn and pitch rate to port 1's
// control stick, in the game's own response space. Game thread only.
#pragma once

#include "kiln/input/pad.h"

#include <array>
#include <cstdint>
#include <string>

namespace rt::gyro {

struct ButtonChoice {
    const char* name;   // the SDL gamepad button name, or "touch" for a finger on the touchpad
    const char* label;  // what the menu shows
};
// The gyro-button choices; the index is the menu's number.
inline constexpr std::array<ButtonChoice, 13> kButtons{{{"misc3", "Left stick touch"},
                                                        {"misc4", "Right stick touch"},
                                                        {"touch", "Touchpad touch"},
                                                        {"touchpad", "Touchpad click"},
                                                        {"paddle1", "R4 / P1 paddle"},
                                                        {"paddle2", "L4 / P3 paddle"},
                                                        {"paddle3", "R5 / P2 paddle"},
                                                        {"paddle4", "L5 / P4 paddle"},
                                                        {"rightshoulder", "RB / R1"},
                                                        {"leftshoulder", "LB / L1"},
                                                        {"rightstick", "Right stick click"},
                                                        {"leftstick", "Left stick click"},
                                                        {"misc1", "Mic / Capture / Share"}}};

// Registers the sensor layer and the mouse layer with the router; once, from input's start.
void init();
// The game hooks tell, every frame, whether the craft flies.
void setFlight(bool flying);
// Once per poll after shaping, on the four records (only port 1 changes); fresh is false when the poll reused the
// last records because the joystick lock was busy.
void apply(PADStatus* pads, bool fresh);
void applyGyro(PADStatus* pads, bool fresh);
// The controller whose gyro is used now; the last known one while the joystick lock is busy.
std::string controllerName();
// Bits over kButtons that the gyro's controller offers.
uint32_t availableButtons();
// The index in kButtons of the gyro button in effect, -1 when unknown.
int effectiveButton();

namespace detail {
// Everything as before init, the calibration included; the layers stay registered.
void reset();
// The clock of the mouse's poll interval and of the sensors' staleness (null: SDL's tick clock).
void setTicksForTests(uint64_t (*ticks)());
std::array<float, 3> bias();
}  // namespace detail

}  // namespace rt::gyro
