// The runtime's side of input: the four controller ports the game reads.
#pragma once

namespace rt::input {

// Sets up a neutral state for the four ports, the bindings and the input thread; usePads says whether host
// pads are used.
void init(bool usePads);

// Reads the four ports through the bindings and hands each port's state to the serial interface; once per retrace.
void poll();

}  // namespace rt::input
