// Stick and trigger shaping for the game: round dead zones, sensitivity and a response curve for the sticks mapped
// onto the byte range the game's pad library uses, the turn rate the game will derive from them, half presses of
// the analog triggers, and the reshaping of emulated triggers into the game's partial-press range. Game thread.
#pragma once

#include <cstdint>

namespace rt::input {

// The menu's trigger meter.
struct TriggerView {
    float leftRaw = 0.0f, rightRaw = 0.0f;  // SDL's trigger axes, 0..1
    uint8_t leftValue = 0, rightValue = 0;  // the analog values port 1 sends
    bool leftClick = false, rightClick = false;
    float leftThreshold = 0.0f, rightThreshold = 0.0f;  // the profile's click points, 0 when not emulated
};

// The game's response curve and its inverse (sign kept, magnitudes clamped to 1).
float gameStickResponse(float t);
float gameStickInverse(float r);
// The pad library's dead zone and octagon clamp in stick units.
void gameStickClamp(int& x, int& y, int max, int xy);
// The stick byte of a deflection -1..1 with `steps` steps past the game's dead zone of 15.
int stickRaw(float v, int steps);
// Dead zone and sensitivity of the control stick (main) or the C-stick, without a curve.
void shapeStick(float& x, float& y, bool main);
// Deflections to stick bytes; out, when given, receives the deflection the game will derive (for the control stick
// after its response curve).
void mainStickToGame(float x, float y, signed char& bx, signed char& by, float* outX = nullptr, float* outY = nullptr);
void cStickToGame(float x, float y, signed char& bx, signed char& by, float* outX = nullptr, float* outY = nullptr);
// An emulated trigger's byte for the game: a partial pull lands in 30..170.
uint8_t emulatedTrigger(uint8_t value, bool bumperClicks);

// The binding scale of a half-press key, from trigger_half.
float halfPressScale();
bool isHalfPress(float v);
bool port1EmulatedTriggers();
// Moves every half-press binding to the current halfPressScale and saves the profiles.
void rescaleHalfPresses();
// 1 filled, 0 no input or no controller on port 1, -1 the joystick lock is busy (view unchanged).
int port1Triggers(TriggerView& view);

}  // namespace rt::input
