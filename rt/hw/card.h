// The memory cards in slots A and B: their images, files and write-back. cardFlushNow is in hw.h.
#pragma once

#include <cstdint>

namespace rt {

// One slot: the EXI protocol state of the card device and its image's bookkeeping.
struct MemCard {
    bool present = false;
    uint32_t sizeMbit = 4;
    uint8_t status = 0x41;
    uint8_t intEnable = 0;
    uint32_t byteIndex = 0;  // of the current selection
    uint8_t command = 0;
    uint8_t commandBytes[5] = {};  // one unused, then four address bytes
    uint32_t address = 0;
    uint32_t dirtyLo = 0xFFFFFFFF;  // empty when lo >= hi
    uint32_t dirtyHi = 0;
};

// Slot & 1.
MemCard& cardSlot(int slot);

// Finds or creates slot A's image file and loads it; at hardware set-up.
void cardInit();

// Writes the slot's changed bytes back to its file.
void cardFlush(MemCard& card);

}  // namespace rt
