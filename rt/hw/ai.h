// The audio interface and the audio DMA: the sample counter, the block clock and its interrupts.
#pragma once

#include <cstdint>

namespace rt {

struct HwSection;

// True when an audio DMA block is overdue and the sound library plays; the safepoint then catches up.
bool aiCatchUpPending();
// Delivers one overdue block; false when there was none to deliver.
bool aiCatchUpStep();

// Register functions for the dispatch (offsets within 0xCC006C00).
uint32_t aiRead(uint32_t offset);
void aiWrite(uint32_t offset, uint32_t value);

// Event slot 3: an audio DMA block boundary; event slot 9: the sample counter reaches its interrupt value.
void onAi();
void onAiCount();

// Rows of the "HW  " section: the register file; the DMA in flight; the counter base and next boundary.
void aiRegsSection(HwSection& s);
void aiDmaSection(HwSection& s);
void aiClockSection(HwSection& s);

}  // namespace rt
