// The console's hardware registers behind the guest memory rule, and the hardware's start-up, interrupt line,
// save-state section and write-back. Each device has its own header for the rest of its face (vi.h, pi.h, ...).
#pragma once

#include <cstdint>

namespace rt {

namespace state {
struct Writer;
struct Reader;
}  // namespace state

// A register read in 0xC8000000-0xDFFFFFFF: size 1, 2 or 4; the value zero-extended, in the guest's view.
uint32_t ioRead(uint32_t ea, int size);

// A register write in 0xC8000000-0xDFFFFFFF; value already masked to the size.
void ioWrite(uint32_t ea, uint32_t value, int size);

// The write-gather pipe at 0xCC008000-0xCC008007, which the guest accessors fill in place (detail::pipeStore):
// the bytes stored since the last burst, g_gpLength of them, below 32 between stores.
inline constexpr uint32_t kGatherPipe = 0xCC008000;
extern uint8_t g_gpBytes[64];
extern uint32_t g_gpLength;

// Sends the pipe's first 32 bytes as one burst to the CPU FIFO and keeps the rest; when g_gpLength reached 32.
void gxSendBurst();

// Sets up the emulated hardware before the first guest instruction.
void hwInit();

// Section "HW  ": every device's state except the command FIFO's.
void hwSaveState(state::Writer& w);
void hwLoadState(state::Reader& r);

// True when an interrupt cause of the processor interface is unmasked: an external interrupt waits.
bool piPending();

// Sets (on) or clears interrupt cause bits of the processor interface and raises or lowers the external line.
void piSetIrq(uint32_t bits, bool on);

// Writes the changed bytes of the memory-card images to their files at once.
void cardFlushNow();

// Empties the bytes waiting in the write-gather pipe's buffer (the guest wrote WPAR).
void gxResetGatherPipe();

// The video retrace rate in Hz (below 1 means 59.94005994005994).
void viSetRateHz(double rate);

}  // namespace rt
