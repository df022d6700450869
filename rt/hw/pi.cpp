#include "rt/hw/pi.h"

#include "rt/guest_access.h"
#include "rt/hw/gx_fifo.h"
#include "rt/hw/hw_internal.h"
#include "rt/log.h"
#include "rt/region.h"
#include "rt/threads.h"

#include <atomic>
#include <cstdio>

namespace rt {

namespace {

uint32_t pi_intsr = 0;
uint32_t pi_intmr = 0;
uint16_t pe[16] = {};
uint16_t mi[128] = {};

constexpr uint32_t kPeCtrl = 0x0A;
constexpr uint32_t kPeToken = 0x0E;
constexpr uint16_t kTokenEnable = 1, kFinishEnable = 2, kTokenStatus = 4, kFinishStatus = 8;

// The reset switch reads as released.
constexpr uint32_t kResetSwitchUp = 0x10000;
constexpr uint32_t kConsoleRevision = 0x246500B1;

void updateLine() {
    if (pi_intsr & pi_intmr) {
        g_irqLine |= 1;
        // The timer thread stores into the flag as well.
        g_irqPending.store(1, std::memory_order_relaxed);
    } else {
        g_irqLine &= ~1u;
    }
}

void setCause(uint32_t bits, bool on) {
    pi_intsr = on ? pi_intsr | bits : pi_intsr & ~bits;
    updateLine();
}

// The counter lives in the window; only a page already mapped is read, so a stall report never walks the
// guest's page table (which could run its fault handler).
uint32_t peekWindow(uint32_t ea) {
    const uint8_t* page = g_vmRead[(ea - kVmBase) >> 12];
    return page ? detail::loadBe<uint32_t>(page + (ea & 0xFFF)) : 0;
}

}  // namespace

bool piPending() { return (pi_intsr & pi_intmr) != 0; }

void piSetIrq(uint32_t bits, bool on) { setCause(bits, on); }

void peToken(uint16_t token, bool irq) {
    pe[kPeToken >> 1] = token;
    if (!irq) return;
    pe[kPeCtrl >> 1] |= kTokenStatus;
    setCause(kIrqPeToken, pe[kPeCtrl >> 1] & kTokenEnable);
}

void peFinish() {
    pe[kPeCtrl >> 1] |= kFinishStatus;
    setCause(kIrqPeFinish, pe[kPeCtrl >> 1] & kFinishEnable);
}

std::string gpuStateText() {
    // The stall watchdog asks from its own thread and must never end the run: a release without the counter's
    // address reports 0.
    static std::atomic<uint32_t> s_framesAt{0};
    uint32_t frames = 0;
    if (*regionId()) {
        uint32_t at = s_framesAt.load(std::memory_order_relaxed);
        if (!at && regionAddrKnown(usa::kFramesInFlight, &at)) s_framesAt.store(at, std::memory_order_relaxed);
        if (at - kVmBase < kVmPages * 0x1000u) frames = peekWindow(at);
    }
    char head[96];
    snprintf(head, sizeof head, "; PE_CTRL %04X, PI cause %05X mask %05X, frames in flight %u", pe[kPeCtrl >> 1],
             pi_intsr, pi_intmr, frames);
    return head + gxFifoText();
}

uint32_t piRead(uint32_t offset) {
    switch (offset & 0xFFC) {
    case 0x00: return pi_intsr | kResetSwitchUp;
    case 0x04: return pi_intmr;
    case 0x0C:
    case 0x10:
    case 0x14: return gxPiRead(offset & 0xFFC);
    case 0x2C: return kConsoleRevision;
    default: return 0;
    }
}

void piWrite(uint32_t offset, uint32_t value) {
    switch (offset & 0xFFC) {
    case 0x00:
        // Only the error and reset-switch causes are acknowledged here; every other cause follows its device.
        pi_intsr &= ~(value & 3);
        updateLine();
        break;
    case 0x04:
        pi_intmr = value;
        updateLine();
        break;
    case 0x0C:
    case 0x10:
    case 0x14:
    case 0x18: gxPiWrite(offset & 0xFFC, value); break;
    case 0x24: logf("pi", "reset code write %08X (the game asked for a reset)", value); break;
    default: break;
    }
}

uint16_t peRead(uint32_t offset) { return pe[(offset & 0x1E) >> 1]; }

void peWrite(uint32_t offset, uint16_t value) {
    if ((offset & 0x1E) != kPeCtrl) {
        pe[(offset & 0x1E) >> 1] = value;
        return;
    }
    static const bool s_log = envFlag("CVN_GX_LOG");
    if (s_log) logf("gx", "PE_CTRL write %04X", value);
    // The enables are written; a status bit is cleared by writing 1 to it.
    uint16_t ctrl = uint16_t((value & 3) | (pe[kPeCtrl >> 1] & 0xC));
    ctrl &= uint16_t(~(value & 0xC));
    pe[kPeCtrl >> 1] = ctrl;
    setCause(kIrqPeToken, (ctrl & 5) == 5);
    setCause(kIrqPeFinish, (ctrl & 0xA) == 0xA);
}

uint16_t miRead(uint32_t offset) { return mi[(offset & 0xFE) >> 1]; }

void miWrite(uint32_t offset, uint16_t value) { mi[(offset & 0xFE) >> 1] = value; }

void piSection(HwSection& s) {
    s.field(pi_intsr);
    s.field(pi_intmr);
}

void peMiSection(HwSection& s) {
    s.field(pe);
    s.field(mi);
}

void piAfterLoad() { updateLine(); }

}  // namespace rt
