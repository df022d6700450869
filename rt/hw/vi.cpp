#include "rt/hw/vi.h"

#include "rt/debug.h"
#include "rt/events.h"
#include "rt/hw/card.h"
#include "rt/hw/hw.h"
#include "rt/hw/hw_internal.h"
#include "rt/hw/pi.h"
#include "rt/hw/si.h"
#include "rt/log.h"
#include "rt/mods/codes.h"
#include "rt/services/achievements.h"

#include <algorithm>
#include <vector>

namespace rt {

uint64_t g_viLateSumTb = 0;
uint64_t g_viLateMaxTb = 0;

namespace {

constexpr double kNtscHz = 59.94005994005994;
constexpr uint32_t kLinesPerField = 263;
constexpr size_t kMaxFbs = 32;

uint16_t vi[64] = {};
double s_viHz = kNtscHz;
uint64_t kViPeriod = 675'675;
uint32_t s_viFrames = 0;
uint64_t s_viFrameStartTb = 0;
uint64_t s_viDueTb = 0;
std::vector<uint32_t> s_viFbs;
uint32_t s_viTop[2] = {};  // current, previous
double s_lateEma = 0;       // the retrace's usual lateness in ticks; not saved

uint16_t& reg(uint32_t offset) { return vi[(offset & 0x7E) >> 1]; }

// Display interrupts 0-3 live in the high halves at 0x30, 0x34, 0x38, 0x3C: bit 12 enable, bit 15 status.
void updateCause() {
    bool on = false;
    for (uint32_t off = 0x30; off <= 0x3C; off += 4) on |= (reg(off) & 0x9000) == 0x9000;
    piSetIrq(kIrqVideo, on);
}

void viNoteFb(bool bottom) {
    const uint16_t hi = reg(bottom ? 0x24 : 0x1C);
    const uint32_t value = uint32_t(hi) << 16 | reg(bottom ? 0x26 : 0x1E);
    // With bit 12 the field counts 32-byte units.
    const uint32_t addr = (hi & 0x1000) ? (value << 5) & 0x1FFFFFE0 : value & 0xFFFFFF;
    if (!addr) return;
    if (bottom) {
        // An interlaced bottom field just below the top one starts the frame buffer.
        if (addr < s_viTop[0] && s_viTop[0] - addr <= 4096) s_viTop[0] = addr;
    } else if (addr != s_viTop[0]) {
        s_viTop[1] = s_viTop[0];
        s_viTop[0] = addr;
    }
    if (std::find(s_viFbs.begin(), s_viFbs.end(), addr) != s_viFbs.end()) return;
    if (s_viFbs.size() >= kMaxFbs) s_viFbs.erase(s_viFbs.begin(), s_viFbs.end() - (kMaxFbs - 1));
    s_viFbs.push_back(addr);
    logf("vi", "frame buffer %08X", addr);
}

void setRate(double hz) {
    // Also catches NaN.
    if (!(hz >= 1)) hz = kNtscHz;
    s_viHz = hz;
    kViPeriod = uint64_t(double(kTbPerSecond) / hz + 0.5);
    logf("vi", "retrace rate %.2f Hz", hz);
}

}  // namespace

void viSetRate(int hz) { setRate(hz == 60 ? kNtscHz : double(hz)); }

void viSetRateHz(double hz) { setRate(hz); }

double viRate() { return s_viHz; }

uint32_t viRetraceCount() { return s_viFrames; }

uint32_t viXfbLines() {
    const uint32_t lines = (vi[0] >> 4) & 0x3FF;
    return (vi[1] & 4) ? lines : lines * 2;
}

bool viLocateCopy(uint32_t dest, uint32_t stride, uint32_t& line, uint32_t& lines) {
    lines = viXfbLines();
    if (stride == 0 || ((vi[0] >> 4) & 0x3FF) == 0) return false;
    for (const uint32_t base : s_viTop) {
        if (!base || dest < base) continue;
        const uint32_t d = dest - base;
        if (d % stride == 0 && d / stride < lines) {
            line = d / stride;
            return true;
        }
    }
    return false;
}

bool viIsFramebuffer(uint32_t addr) { return std::find(s_viFbs.begin(), s_viFbs.end(), addr) != s_viFbs.end(); }

uint16_t viRead(uint32_t offset) {
    switch (offset & 0x7E) {
    case 0x2C: {
        // Integers only: the game polls the beam.
        const uint64_t since = tbNow() - s_viFrameStartTb;
        return uint16_t(since * kLinesPerField / kViPeriod % kLinesPerField + 1);
    }
    case 0x2E: return 1;
    case 0x6E: return 0;
    default: return reg(offset);
    }
}

void viWrite(uint32_t offset, uint16_t value) {
    const uint32_t off = offset & 0x7E;
    reg(off) = value;
    if (off >= 0x30 && off <= 0x3F) updateCause();
    if (off == 0x1E) viNoteFb(false);
    if (off == 0x26) viNoteFb(true);
}

void onVi() {
    const uint64_t now = tbNow();
    uint64_t late = 0;
    if (s_viDueTb && s_viDueTb < now) {
        late = now - s_viDueTb;
        g_viLateSumTb += late;
        g_viLateMaxTb = std::max(g_viLateMaxTb, late);
    }
    ++s_viFrames;
    s_viFrameStartTb = now;

    // The retrace raises display interrupts 0 and 1 only.
    for (uint32_t off : {0x30u, 0x34u}) {
        if (reg(off) & 0x1000) reg(off) |= 0x8000;
    }
    updateCause();

    siPollAll();
    for (int slot = 0; slot < 2; ++slot) {
        if (cardSlot(slot).present) cardFlush(cardSlot(slot));
    }
    mods::codesFrame();
    ra::frame();
    viFrameHook();

    // Starting the next period a little early by the usual lateness keeps the average rate; a stall of a
    // quarter period or more says nothing about the usual lateness.
    const uint64_t p = kViPeriod;
    if (late < p / 4) s_lateEma = 0.1 * double(late) + 0.9 * s_lateEma;
    s_viDueTb = s_viFrameStartTb + p - std::min(p / 8, uint64_t(s_lateEma));
    schedule(kSlotRetrace, s_viDueTb);
}

void viStart() {
    s_lateEma = 0;
    s_viFrameStartTb = tbNow();
    s_viDueTb = s_viFrameStartTb + kViPeriod;
    schedule(kSlotRetrace, s_viDueTb);
}

void viSection(HwSection& s) {
    s.field(vi);
    s.ticks(s_viFrameStartTb);
    s.ticks(s_viDueTb);
    s.field(s_viFrames);
    s.list(s_viFbs, kMaxFbs);
    s.field(s_viTop);
}

}  // namespace rt
