// The audio interface and the audio DMA: the sample counter, the block clock and its interrupts.
#pragma once

#include <cstdint>
#include <string>

namespace rt {

struct HwSection;

// True when an audio DMA block is overdue and the sound library plays; the safepoint then catches up.
bool aiCatchUpPending();
// Delivers one overdue block; false when there was none to deliver.
bool aiCatchUpStep();

// The audio DMA registers of the DSP interface: a write of its control register (already stored) and the
// blocks left of the running DMA.
void aiDmaControl(uint16_t value);
uint16_t aiDmaBlocksLeft();

// Audio speed (at least 1) and mute, set by the game hooks while fast-forwarding or while a movie is paused.
extern double s_audioSpeed;
extern bool s_audioMute;
void setAudioSpeed(double speed, bool mute);

// "blocks late ... skipped" since the last call, for the performance text.
std::string aiClockText();

// The block-clock trace of CVN_AI_LOG: 'B' block start, 'A' and 'D' interrupt acknowledgements, 'M' a mix.
bool aiTraceOn();
void aiTraceEvent(char kind, uint32_t value);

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
