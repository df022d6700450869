// Stand-in for the DVD interface until it lands: the registers hold what is written; no command runs.
#include "rt/hw/dvd.h"

#include "rt/hw/hw_internal.h"

namespace rt {

namespace {

uint32_t di[16] = {};
uint32_t s_diPendingErr = 0;

struct DiOp {
    uint8_t active = 0;
    uint8_t padding[3] = {};
    uint32_t command0 = 0;
    uint32_t command1 = 0;
    uint32_t length = 0;
    uint32_t address = 0;
};
static_assert(sizeof(DiOp) == 20);
DiOp s_diOp;

constexpr uint32_t kCover = 0x04;

}  // namespace

void diInit() { di[kCover >> 2] = 0; }

uint32_t diRead(uint32_t offset) { return di[(offset & 0x3C) >> 2]; }

void diWrite(uint32_t offset, uint32_t word) { di[(offset & 0x3C) >> 2] = word; }

void onDi() {}

void diSection(HwSection& s) {
    s.field(di);
    s.field(s_diPendingErr);
    s.field(s_diOp);
}

}  // namespace rt
