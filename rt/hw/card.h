// The memory cards in slots A and B: their images in memory, the image file of slot A and its write-back.
// cardFlushNow is in hw.h; the card's file system is in card_format.h.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace rt {

// Bytes of one block of the image that changed since the last write-back.
struct CardSpan {
    uint32_t lo = 0;
    uint32_t hi = 0;
};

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
    std::vector<uint8_t> image;
    std::string path;
    int fd = -1;
    bool detached = false;
    // The changed bytes per block, the block changed last at the end: the write-back keeps the game's order, so
    // that a write-back cut short leaves the file as the card was between two of the game's operations.
    std::vector<CardSpan> dirtyOrder;
};

// Slot & 1.
MemCard& cardSlot(int slot);

// Held by the write-back and by the card device while it changes an image: the exit paths may flush from
// another thread or from a signal on the game thread.
std::recursive_timed_mutex& cardMutex();

// The image file of a slot: CVN_CARD_A, else "<game ID>_A.raw" in "saves/" by the user-folder rule; empty
// for slot B.
std::string cardImagePath(int slot);

// Finds or creates slot A's image file and loads it; at hardware set-up.
void cardInit();

// Notes that the image bytes [lo, hi) changed.
void cardMarkDirty(MemCard& card, uint32_t lo, uint32_t hi);

// Writes the slot's changed bytes back to its file, in place, in the order they changed.
void cardFlush(MemCard& card);

// Writes back, then copies the image; false when the slot has no card.
bool cardCurrentImage(int slot, std::vector<uint8_t>& out);

// From now on the slot's file is left alone (another part of the program replaces it); the image keeps serving.
void cardDetach(int slot);

}  // namespace rt
