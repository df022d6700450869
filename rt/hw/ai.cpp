// Stand-in for the audio interface until it lands: the registers hold what is written; no DMA plays.
#include "rt/hw/ai.h"

#include "rt/hw/hw_internal.h"

namespace rt {

namespace {

uint32_t ai[4] = {};

struct AiDma {
    uint8_t running = 0;
    uint8_t padding[3] = {};
    uint32_t address = 0;
    uint32_t blocks = 0;
};
static_assert(sizeof(AiDma) == 12);
AiDma s_aiDma;
uint64_t s_aiCountBaseTb = 0;
uint32_t s_aiCountBase = 0;
uint64_t s_aiDue = 0;

}  // namespace

bool aiCatchUpPending() { return false; }

bool aiCatchUpStep() { return false; }

uint32_t aiRead(uint32_t offset) { return ai[(offset >> 2) & 3]; }

void aiWrite(uint32_t offset, uint32_t value) { ai[(offset >> 2) & 3] = value; }

void onAi() {}

void onAiCount() {}

void aiRegsSection(HwSection& s) { s.field(ai); }

void aiDmaSection(HwSection& s) { s.field(s_aiDma); }

void aiClockSection(HwSection& s) {
    s.ticks(s_aiCountBaseTb);
    s.field(s_aiCountBase);
    s.ticks(s_aiDue);
}

}  // namespace rt
