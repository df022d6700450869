// The processor interface (interrupt cause and mask, the external interrupt line), the pixel engine's interrupt
// registers and the memory interface's register file. piPending and piSetIrq are in hw.h.
#pragma once

#include <cstdint>
#include <string>

namespace rt {

struct HwSection;

// Interrupt causes of the processor interface.
constexpr uint32_t kIrqDvd = 0x0004;
constexpr uint32_t kIrqSerial = 0x0008;
constexpr uint32_t kIrqExi = 0x0010;
constexpr uint32_t kIrqAudioCount = 0x0020;
constexpr uint32_t kIrqDsp = 0x0040;
constexpr uint32_t kIrqVideo = 0x0100;
constexpr uint32_t kIrqPeToken = 0x0200;
constexpr uint32_t kIrqPeFinish = 0x0400;
constexpr uint32_t kIrqFifo = 0x0800;

// A token from the command stream; with irq it also raises the token interrupt when that is enabled.
void peToken(uint16_t token, bool irq);

// The command stream's draw-done: raises the finish interrupt when that is enabled.
void peFinish();

// The graphics hardware's state for stall reports.
std::string gpuStateText();

// Register functions for the dispatch. PI offsets are within 0xCC003000, PE and MI ones are masked to their files.
uint32_t piRead(uint32_t offset);
void piWrite(uint32_t offset, uint32_t value);
uint16_t peRead(uint32_t offset);
void peWrite(uint32_t offset, uint16_t value);
uint16_t miRead(uint32_t offset);
void miWrite(uint32_t offset, uint16_t value);

// Rows of the "HW  " section: cause and mask; the PE and MI register files.
void piSection(HwSection& s);
void peMiSection(HwSection& s);
// After a load: the line follows cause and mask again.
void piAfterLoad();

}  // namespace rt
