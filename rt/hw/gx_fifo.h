// The write-gather pipe, the CPU FIFO and the command processor's FIFO, and the cutting of the command stream into
// whole GX commands for the graphics bridge. gxResetGatherPipe is in hw.h (the processor's WPAR write calls it).
#pragma once

#include <cstdint>
#include <string>

namespace rt {

namespace state {
struct Writer;
struct Reader;
}  // namespace state

// The command FIFO's counters since the start of the run.
struct GxFifoStats {
    uint64_t gpBytes = 0;       // bytes stored into the gather pipe
    uint64_t draws = 0;
    uint64_t vertices = 0;
    uint64_t bpLoads = 0;
    uint64_t xfLoads = 0;       // direct and indexed
    uint64_t cpLoads = 0;
    uint64_t dlCalls = 0;       // display-list calls, nested ones included
    uint64_t unknownOps = 0;    // bytes dropped as unknown opcodes
};

// Takes one whole GX command; the bytes are valid only during the call.
using GxSink = void (*)(const uint8_t* bytes, uint32_t length);
using GxSyncHook = void (*)();

// Reads the command FIFO's log switches; at hardware set-up.
void gxInit();

// CVN_FIFO_LOG as a flag, read once.
bool fifoLog();

// The graphics bridge's receiver of whole commands (null: commands are cut and dropped).
void gxSetSink(GxSink sink);

// Called at the start of every command-processor register read, so the bridge can catch up before the game
// sees the FIFO's status.
void gxSetSyncHook(GxSyncHook hook);

// One store of 1, 2 or 4 bytes to the gather pipe at 0xCC008000.
void gxFifoWrite(uint32_t value, int size);

// Pads a partial burst with zero bytes and sends it.
void gxFlushGatherPipe();

// The CPU FIFO registers at offsets 0x0C-0x18 of the processor interface.
uint32_t gxPiRead(uint32_t offset);
void gxPiWrite(uint32_t offset, uint32_t value);

// The command processor's 16-bit registers at 0xCC000000.
uint16_t gxCpRead(uint32_t offset);
void gxCpWrite(uint32_t offset, uint16_t value);

// The FIFO's state for stall reports.
std::string gxFifoText();

const GxFifoStats* gxStats();

// Section "GXFF", written after "HW  ". A wrong tag zeroes every field, a short one that field and the rest.
void gxFifoSaveState(state::Writer& w);
void gxFifoLoadState(state::Reader& r);

}  // namespace rt
