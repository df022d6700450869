// The DSP interface (mailboxes, control register) and the DMA between main memory and ARAM.
#pragma once

#include <cstdint>

namespace rt {

struct HwSection;

constexpr uint32_t kAramSize = 16 * 1024 * 1024;

// The first byte of the 16 MiB of ARAM.
uint8_t* aramBase();

// Register functions for the dispatch (offsets within 0xCC005000).
uint16_t dspRead(uint32_t offset);
void dspWrite(uint32_t offset, uint16_t value);

// Event slot 4: the running ARAM DMA completes.
void onAram();

// A mail from the DSP to the CPU, queued behind one not yet read; irq raises the DSP (mail) interrupt.
void dspPostMail(uint32_t mail, bool irq);

// For the audio DMA, whose registers and interrupt bits live in this register file: a register as stored, and
// the block boundary's interrupt (control bit 3, then the DSP cause).
uint16_t dspRegister(uint32_t offset);
void dspAudioDmaIrq();

// Rows of the "HW  " section: the register file, mailboxes and boot state; the ARAM DMA's completion time;
// the ARAM itself.
void dspSection(HwSection& s);
void aramDmaSection(HwSection& s);
void aramSection(HwSection& s);

}  // namespace rt
