// The SDL side of the input router: which SDL events are routed, their translation into router events for the
// right source, one router source per SDL gamepad, the cursor the layers ask for, and the motion-sensor
// switches. Game thread only (the window layer's event pump).
#pragma once

#include "kiln/input/router.h"

#include <SDL3/SDL.h>

#include <cstdint>

namespace kiln::input {

bool has_sensor(uint64_t source, SensorKind kind);
// False when the source has no such sensor or SDL refuses.
bool set_sensor_enabled(uint64_t source, SensorKind kind, bool on);

namespace sdl {

bool is_routed_event(const SDL_Event& event);
void dispatch(const SDL_Event& event);
InputSource gamepad_added(uint32_t instance);
void gamepad_removed(uint32_t instance);
void gamepad_remapped(uint32_t instance);
// Applies the layers' pointer mode to the SDL cursor at the current time.
void update_cursor();
// Installs SDL's text input for the window just created, with the window's present focus.
void initialize_text_input();

namespace detail {
// update_cursor at the given time (ns on SDL's tick clock).
void update_cursor_at(uint64_t now);
}  // namespace detail

}  // namespace sdl
}  // namespace kiln::input
