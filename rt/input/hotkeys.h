// Hotkeys: six player actions (save and load a state, next and previous slot, texture packs on or off, the audio
// commentary), each on one controller chord and one keyboard chord held together, checked once per retrace; the
// game's buttons are muted while a chord's modifier is held. Also the menu's chord texts and chord capture. Game
// thread only.
#pragma once

#include <string>
#include <vector>

namespace rt::hotkeys {

enum Action : int { SaveState = 0, LoadState, NextSlot, PreviousSlot, ToggleTextures, Commentary, kActions };

// Once per retrace, just before the input poll: fires the actions whose chords were pressed, updates the mute.
void tick();
// The poll clears every port's buttons and analog triggers while this is true.
bool muteGame();
// The chord's text for the menu: "-" when unbound, else each input's label joined by " + ".
std::string label(int action, bool pad);

// Capture of a new chord by pressing it, on the controller (pad) or the keyboard.
void captureStart(int action, bool pad);
bool capturing();
int captureAction();
void captureCancel();
// Once per frame of the menu's controls page.
void captureTick();

// Unbinds one chord, or restores the device's six defaults; both save the settings.
void clear(int action, bool pad);
void resetDefaults(bool pad);

namespace detail {
// Everything as at start; the environment is read again.
void reset();
// The keyboard held state in place of SDL's (null: SDL's), since pushed key events do not change SDL's.
void setKeyboardStateForTests(const bool* keys, int count);
}  // namespace detail

}  // namespace rt::hotkeys
