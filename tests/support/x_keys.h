// Keys pressed on an X server through its XTest extension, as a player's keyboard presses them, for the tests that
// drive another client's window (a child process's SDL window). Plain types only, like x_screen.h.
#pragma once

#include <cstdint>
#include <string>

namespace test_support {

// Gives the window the keyboard focus; false when the server cannot be asked.
bool focus_window(uint64_t window);

// Presses (down) or lets go of the key of an X keysym name ("F1", "e", "Return"); false when the server has no
// XTest extension or no key for the name.
bool press(const std::string& keysym, bool down);

}  // namespace test_support
