// The DVD interface: the drive's commands, timed reads from the disc image and their interrupts.
#pragma once

#include <cstdint>

namespace rt {

struct HwSection;

// Divides every drive delay; at least 1. The game hooks raise it while fast-forwarding.
extern double s_dvdBoost;
void setDvdBoost(double factor);

// Cover closed; at hardware set-up.
void diInit();

// Register functions for the dispatch (offsets within 0xCC006000); narrow writes arrive merged into the word.
uint32_t diRead(uint32_t offset);
void diWrite(uint32_t offset, uint32_t word);

// Event slot 2: the running command completes.
void onDi();

// Rows of the "HW  " section: registers, the error word, the operation in flight.
void diSection(HwSection& s);

}  // namespace rt
