// The EXI bus: the memory-card devices, and the SRAM and real-time clock device.
#pragma once

#include "rt/hw/card.h"

#include <cstdint>
#include <string>

namespace rt {

struct HwSection;

// The SRAM's console defaults and checksums for the running release; at hardware set-up.
void sramInit();
// The same for a given game ID: the European release sets its own video bit.
void sramInitFor(const std::string& gameId);

// The flash ID the SDK compares with the card in slot A, derived from its header.
void sramSetFlashId(const MemCard& card);

// Register functions for the dispatch (offsets within 0xCC006800).
uint32_t exiRead(uint32_t offset);
void exiWrite(uint32_t offset, uint32_t value);

// Rows of the "HW  " section: channel registers, SRAM, the SRAM/clock device, the two card devices.
void exiSection(HwSection& s);

}  // namespace rt
