// The console's hardware registers behind the guest memory rule, and the hardware's start-up and write-back.
#pragma once

#include <cstdint>

namespace rt {

// A register read in 0xC8000000-0xDFFFFFFF: size 1, 2 or 4; the value zero-extended, in the guest's view.
uint32_t ioRead(uint32_t ea, int size);

// A register write in 0xC8000000-0xDFFFFFFF; value already masked to the size.
void ioWrite(uint32_t ea, uint32_t value, int size);

// Sets up the emulated hardware before the first guest instruction.
void hwInit();

// Writes the changed bytes of the memory-card images to their files at once.
void cardFlushNow();

// Empties the bytes waiting in the write-gather pipe's buffer (the guest wrote WPAR).
void gxResetGatherPipe();

// The video retrace rate in Hz (below 1 means 59.94).
void viSetRateHz(double rate);

}  // namespace rt
