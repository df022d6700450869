// Stand-in for the command FIFO until it lands: the gather pipe collects bytes and drops each full burst, the
// CPU FIFO registers and the command processor's registers only hold what is written.
#include "rt/hw/gx_fifo.h"

#include "rt/hw/hw.h"
#include "rt/log.h"

#include <cstdio>
#include <cstring>

namespace rt {

namespace {

uint8_t s_gp[64] = {};
uint32_t s_gpLen = 0;
uint32_t s_piBase = 0, s_piEnd = 0, s_piWp = 0;
uint16_t s_cp[64] = {};

}  // namespace

void gxInit() {}

void gxFifoWrite(uint32_t value, int size) {
    const int n = size == 2 || size == 4 ? size : 1;
    for (int i = 0; i < n; ++i) s_gp[s_gpLen + i] = uint8_t(value >> (8 * (n - 1 - i)));
    s_gpLen += n;
    // Without the command processor a full burst has nowhere to go.
    if (s_gpLen >= 32) {
        s_gpLen -= 32;
        memmove(s_gp, s_gp + 32, s_gpLen);
    }
}

void gxResetGatherPipe() {
    static int s_logged = 0;
    if (s_gpLen && s_logged < 16) {
        ++s_logged;
        std::string hex;
        for (uint32_t i = 0; i < s_gpLen && i < 32; ++i) {
            char b[4];
            snprintf(b, sizeof b, "%s%02X", i ? " " : "", s_gp[i]);
            hex += b;
        }
        logf("gx", "gather pipe reset with %u bytes pending: %s", s_gpLen, hex.c_str());
    }
    s_gpLen = 0;
}

uint32_t gxPiRead(uint32_t offset) {
    switch (offset) {
    case 0x0C: return s_piBase;
    case 0x10: return s_piEnd;
    case 0x14: return s_piWp;
    default: return 0;
    }
}

void gxPiWrite(uint32_t offset, uint32_t value) {
    switch (offset) {
    case 0x0C: s_piBase = value & 0x3FFFFE0; break;
    case 0x10: s_piEnd = value & 0x7FFFFE0; break;
    case 0x14: s_piWp = value & 0x7FFFFE0; break;
    case 0x18:
        if (value & 1) s_piWp = s_piBase;
        break;
    default: break;
    }
}

uint16_t gxCpRead(uint32_t offset) { return s_cp[(offset & 0x7E) >> 1]; }

void gxCpWrite(uint32_t offset, uint16_t value) { s_cp[(offset & 0x7E) >> 1] = value; }

std::string gxFifoText() { return {}; }

}  // namespace rt
