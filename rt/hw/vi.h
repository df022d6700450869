// The video interface: the retrace clock and its per-retrace work, the beam position, and the frame buffers the
// game displays. viSetRateHz is in hw.h.
#pragma once

#include <cstdint>

namespace rt {

struct HwSection;

// Retrace rate in whole Hz: 60 means the console's 59.94005994005994, below 1 means the same.
void viSetRate(int hz);
double viRate();
uint32_t viRetraceCount();

// Lateness of the retrace events in ticks since the statistics last read and zeroed them.
extern uint64_t g_viLateSumTb;
extern uint64_t g_viLateMaxTb;

// Lines of the displayed frame buffer (both fields when interlaced).
uint32_t viXfbLines();

// For a copy to dest with the given line stride: the line of the displayed frame buffer it starts at. lines is
// set to viXfbLines() in every case; false when the copy is not into the current or previous frame buffer.
bool viLocateCopy(uint32_t dest, uint32_t stride, uint32_t& line, uint32_t& lines);

// True when the game has pointed the video interface at this address.
bool viIsFramebuffer(uint32_t addr);

// Register functions for the dispatch (offsets masked to the register file), and the retrace event.
uint16_t viRead(uint32_t offset);
void viWrite(uint32_t offset, uint16_t value);
void onVi();

// The first retrace, one period from now.
void viStart();

// Rows of the "HW  " section: registers, retrace times and count, frame buffers.
void viSection(HwSection& s);

}  // namespace rt
