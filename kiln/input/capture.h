// What the controls menu shows of a physical input, when two inputs are the same, and the capture of the next
// input the player presses, for rebinding. Game thread only.
#pragma once

#include "kiln/input/bindings.h"

#include <SDL3/SDL.h>

#include <functional>
#include <string>
#include <string_view>

namespace kiln::binding {

// The 26 SDL gamepad buttons by number, for pads whose type names them no better.
extern const std::string_view kDefaultGamepadButtonNames[26];

SDL_GamepadType gamepad_type(SDL_Gamepad* gamepad);
std::string_view button_label(SDL_Gamepad* gamepad, uint32_t button);
std::string_view axis_label(SDL_Gamepad* gamepad, uint32_t axis);
std::string input_label(const PhysicalInput& input, SDL_Gamepad* gamepad);
// The source is not compared: the same key on two keyboards is the same input.
bool same_input(const PhysicalInput& a, const PhysicalInput& b);

// Hands the next physical input pressed to the callback, once; an empty callback cancels.
void capture_next(std::function<void(const PhysicalInput&)> callback);
void cancel_capture();
bool capturing();

}  // namespace kiln::binding
