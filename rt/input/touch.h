// The on-screen touch controls: a GameCube controller drawn over the game on a touch screen (a floating control
// stick on the left, the face buttons on the right, L, R, Start, a D-pad and a menu button) whose touches are added
// to port 1. Only with CVN_TOUCH; game thread only.
#pragma once

#include "kiln/input/pad.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace rt::gfx {

// Every SDL event the bridge pumps, after the menu's handler; only finger events do anything.
void touchEvent(const void* sdlEvent);
// Adds the touches to port 1's record during the poll (after the hotkeys' mute); true when they applied.
bool touchApply(PADStatus* pad);
// Draws the controls on ImGui's foreground draw list at the end of the frame, after the menu overlay.
void touchDraw();

namespace touch {

// Targets: -1 none, 0 the stick, 1..13 the controls below.
enum Target : int32_t {
    kNone = -1, kStick = 0, kA, kB, kX, kY, kZ, kL, kR, kStart, kUp, kDown, kLeft, kRight, kMenu, kTargets
};

struct Circle {
    float x = 0.0f, y = 0.0f, r = 0.0f;
};

// The fourteen circles indexed like the targets, then the stick's travel and knob radii.
struct Layout {
    std::array<Circle, kTargets> circles{};
    float travel = 0.0f, knob = 0.0f;
};

Layout layout(float w, float h);
// The control at a window position: the nearest within 1.3 radii relative to its radius; the stick never.
int32_t hit(const Layout& layout, float x, float y);

// One primitive of the controls' picture, in drawing order; colours are red, green, blue, alpha.
struct Shape {
    enum Kind : uint8_t { FilledCircle, CircleOutline, Triangle, Line, Text };
    Kind kind = FilledCircle;
    std::array<float, 6> p{};  // circle: centre; line: two ends; triangle: three corners; text: its centre
    float radius = 0.0f;       // circles; text: the font size
    int segments = 0;
    float thickness = 0.0f;
    std::array<uint8_t, 4> colour{};
    std::string text;
};
// What touchDraw draws for the current fingers and drawing area.
std::vector<Shape> shapes();

namespace detail {
// Forgets the fingers, the drawing area and the CVN_TOUCH flag, as at start.
void reset();
void setArea(float w, float h);
}  // namespace detail

}  // namespace touch
}  // namespace rt::gfx
