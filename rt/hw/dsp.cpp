// Stand-in for the DSP interface until it lands: the registers hold what is written, no mail is answered and
// no ARAM DMA runs; ARAM itself is real.
#include "rt/hw/dsp.h"

#include "rt/hw/hw_internal.h"

#include <vector>

namespace rt {

namespace {

uint16_t dsp[32] = {};
uint32_t s_mailToDsp = 0;
uint8_t s_mailToDspFull = 0;
std::vector<uint32_t> s_mailsFromDsp;
uint32_t s_mailOut = 0;
uint8_t s_mailOutValid = 0;
uint32_t s_dspState = 0;
uint32_t s_bootParams[16] = {};
int32_t s_bootParamIdx = -1;
uint64_t s_aramDoneTb = 0;
uint8_t s_aram[kAramSize];

}  // namespace

uint8_t* aramBase() { return s_aram; }

uint16_t dspRead(uint32_t offset) { return dsp[(offset & 0x3E) >> 1]; }

void dspWrite(uint32_t offset, uint16_t value) { dsp[(offset & 0x3E) >> 1] = value; }

void onAram() {}

void dspSection(HwSection& s) {
    s.field(dsp);
    s.field(s_mailToDsp);
    s.field(s_mailToDspFull);
    s.list(s_mailsFromDsp, SIZE_MAX);
    s.field(s_mailOut);
    s.field(s_mailOutValid);
    s.field(s_dspState);
    s.field(s_bootParams);
    s.field(s_bootParamIdx);
}

void aramDmaSection(HwSection& s) { s.ticks(s_aramDoneTb); }

// A count other than 16 MiB is not this console's ARAM: the reader fails and ARAM stays as it is.
void aramSection(HwSection& s) {
    uint64_t count = kAramSize;
    s.field(count);
    if (s.w) {
        s.raw(s_aram, kAramSize);
        return;
    }
    if (count != kAramSize) {
        s.r->ok = false;
        return;
    }
    s.raw(s_aram, kAramSize);
}

}  // namespace rt
