// The write-gather pipe, the CPU FIFO registers and the command processor's registers.
#pragma once

#include <cstdint>
#include <string>

namespace rt {

// Reads the command FIFO's log switches; at hardware set-up.
void gxInit();

// One store of 1, 2 or 4 bytes to the gather pipe at 0xCC008000.
void gxFifoWrite(uint32_t value, int size);

// The CPU FIFO registers at offsets 0x0C-0x18 of the processor interface.
uint32_t gxPiRead(uint32_t offset);
void gxPiWrite(uint32_t offset, uint32_t value);

// The command processor's 16-bit registers at 0xCC000000.
uint16_t gxCpRead(uint32_t offset);
void gxCpWrite(uint32_t offset, uint16_t value);

// The FIFO's state for stall reports.
std::string gxFifoText();

}  // namespace rt
