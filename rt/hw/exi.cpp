// Stand-in for the EXI bus until it lands: the channel registers hold what is written; no device answers.
#include "rt/hw/exi.h"

#include "rt/hw/hw_internal.h"

namespace rt {

namespace {

uint32_t exi[3 * 5] = {};  // per channel: parameter, DMA address, DMA length, control, data
uint8_t s_sram[64] = {};

struct IplDevice {
    uint8_t addressed = 0;
    uint8_t padding[3] = {};
    uint32_t address = 0;
    uint32_t offset = 0;
};
static_assert(sizeof(IplDevice) == 12);
IplDevice s_ipl;

// Channels are 0x14 bytes apart; past channel 2 nothing answers.
uint32_t* exiReg(uint32_t offset) {
    const uint32_t i = (offset & 0x3FC) >> 2;
    return i < 15 ? &exi[i] : nullptr;
}

void cardFields(HwSection& s, MemCard& c) {
    s.field(c.status);
    s.field(c.intEnable);
    s.field(c.byteIndex);
    s.field(c.command);
    s.field(c.commandBytes);
    s.field(c.address);
}

}  // namespace

void sramInit() {}

void sramSetFlashId(const MemCard&) {}

uint32_t exiRead(uint32_t offset) {
    const uint32_t* r = exiReg(offset);
    return r ? *r : 0;
}

void exiWrite(uint32_t offset, uint32_t value) {
    if (uint32_t* r = exiReg(offset)) *r = value;
}

void exiSection(HwSection& s) {
    s.field(exi);
    s.field(s_sram);
    s.field(s_ipl);
    cardFields(s, cardSlot(0));
    cardFields(s, cardSlot(1));
}

}  // namespace rt
