// Stand-in for the serial interface until it lands: the registers hold what is written and the poll reports
// nothing.
#include "rt/hw/si.h"

#include "rt/hw/hw_internal.h"

namespace rt {

namespace {

uint32_t si[64] = {};
PadPortState s_pad[4];

}  // namespace

PadPortState* padState(int port) { return &s_pad[port & 3]; }

void siResetPorts() {
    for (PadPortState& p : s_pad) p = PadPortState{};
    s_pad[0].connected = 1;
}

void siPollAll() {}

uint32_t siRead(uint32_t offset) { return si[(offset & 0xFC) >> 2]; }

void siWrite(uint32_t offset, uint32_t value) { si[(offset & 0xFC) >> 2] = value; }

void siSection(HwSection& s) { s.field(si); }

}  // namespace rt
