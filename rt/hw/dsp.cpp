/*
 * Emulates the DSP's registers: the mailboxes, the control register with its interrupts, and DMA
 * between main memory and ARAM. An ARAM DMA copies its data at once but reports completion later,
 * through an event or a control register read that finds it due. Mails to the DSP are handled by
 * s_dspState: the boot protocol takes them first, then sonvekDspMail once the DSP runs. Interrupt
 * status lives in the control register, and code that changes it must call updateCause.
 */
#include "rt/hw/dsp.h"

#include "rt/debug.h"
#include "rt/events.h"
#include "rt/hw/ai.h"
#include "rt/hw/hw.h"
#include "rt/hw/hw_internal.h"
#include "rt/hw/pi.h"
#include "rt/hw/sonvek.h"
#include "rt/log.h"
#include "rt/memory.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace rt {

namespace {

uint16_t dsp[32] = {};
uint32_t s_mailToDsp = 0;
uint8_t s_mailToDspFull = 0;
// Mails waiting behind s_mailOut, oldest first; filled only while s_mailOutValid is set.
std::vector<uint32_t> s_mailsFromDsp;
uint32_t s_mailOut = 0;
uint8_t s_mailOutValid = 0;
uint32_t s_dspState = 0;
uint32_t s_bootParams[16] = {};
int32_t s_bootParamIdx = -1;
// Time at which the running ARAM DMA is due; 0 means none is running.
uint64_t s_aramDoneTb = 0;
uint8_t s_aram[kAramSize];

constexpr uint32_t kMailToDspHi = 0x00, kMailToDspLo = 0x02, kMailOutHi = 0x04, kMailOutLo = 0x06,
                   kControl = 0x0A, kAramSizeCfg = 0x12, kAramMode = 0x16, kAramMain = 0x20, kAramAddr = 0x24,
                   kAramLen = 0x28, kAudioBlocks = 0x3A, kAudioControl = 0x36;
constexpr uint16_t kCtrlReset = 0x1, kCtrlPiToDsp = 0x2, kCtrlHalt = 0x4, kCtrlAudioIrq = 0x8, kCtrlAramIrq = 0x20,
                   kCtrlDspIrq = 0x80, kCtrlAramBusy = 0x200;
constexpr uint32_t kStateReset = 0, kStateBoot = 1, kStateRunning = 3;
constexpr uint32_t kDmaMask = 0x3FFFFE0;
constexpr uint32_t kAramMirror = 0x400000;

uint16_t& reg(uint32_t offset) { return dsp[(offset & 0x3E) >> 1]; }
uint32_t regPair(uint32_t offset) { return uint32_t(reg(offset)) << 16 | reg(offset + 2); }

// Each status bit has its enable bit just above it, such as 0x08 with 0x10; one pair with both
// bits set raises the line.
void updateCause() {
    const uint16_t c = reg(kControl);
    piSetIrq(kIrqDsp, (c & 0x18) == 0x18 || (c & 0x60) == 0x60 || (c & 0x180) == 0x180);
}

// Reached from the event or from a control read, whichever comes first; the zeroed time keeps the
// other from completing the DMA again.
void aramComplete() {
    s_aramDoneTb = 0;
    reg(kControl) = uint16_t((reg(kControl) & ~kCtrlAramBusy) | kCtrlAramIrq);
    updateCause();
}

// Boot mails come in pairs: a command with 0x80F3 in its upper half, then its value, accepted
// whatever its bits are. Other mails in the command position are ignored. The value for 0x80F3D001
// ends the boot.
void bootMail(uint32_t mail) {
    if (s_bootParamIdx >= 0) {
        s_bootParamIdx = -1;
        switch (s_bootParams[15]) {
        case 0x80F3A001: s_bootParams[0] = mail; break;
        case 0x80F3C002: s_bootParams[1] = mail; break;
        case 0x80F3A002: s_bootParams[2] = mail; break;
        case 0x80F3B002: s_bootParams[3] = mail; break;
        case 0x80F3D001:
            s_bootParams[4] = mail;
            s_dspState = kStateRunning;
            logf("dsp", "ucode boot: iram mmem=%08X len=%X dsp=%04X, start %04X", s_bootParams[0], s_bootParams[2],
                 s_bootParams[1], mail);
            dspPostMail(0xDCD10000, true);
            break;
        default: break;
        }
        return;
    }
    if ((mail >> 16) == 0x80F3) {
        s_bootParams[15] = mail;
        s_bootParamIdx = int32_t(((mail >> 10) & 0xC) + (mail & 0xF));
    }
}

void mailToDsp(uint32_t mail) {
    static const bool s_log = envFlag("CVN_DSP_LOG");
    s_mailToDsp = mail;
    s_mailToDspFull = 0;
    if (s_log) logf("dsp", "CPU->DSP mail %08X (state %d)", mail, int(s_dspState));
    if (s_dspState == kStateBoot) {
        bootMail(mail);
    } else if (s_dspState == kStateRunning) {
        uint32_t reply = 0;
        if (sonvekDspMail(mail, reply)) dspPostMail(reply, true);
    }
}

void writeControl(uint16_t value) {
    static const bool s_log = envFlag("CVN_DSP_LOG");
    const uint16_t old = reg(kControl);
    // Interrupt status and DMA busy survive from the old value, and a 1 written to a status bit
    // clears it: old 0x0080 with 0x0180 written gives 0x0100. The reset bit is not stored.
    uint16_t now = uint16_t((value & 0xFD56) | (old & 0x2A8));
    now &= uint16_t(~(value & 0xA8));
    reg(kControl) = now;
    if (value & kCtrlAudioIrq) aiTraceEvent('A', 0);
    if (value & kCtrlDspIrq) aiTraceEvent('D', 0);
    if (value & kCtrlReset) {
        s_dspState = kStateReset;
        s_mailsFromDsp.clear();
        s_mailOutValid = 0;
        s_mailToDspFull = 0;
        s_bootParamIdx = -1;
    }
    // Tested after the reset above, so one write that sets reset and drops halt also starts the
    // boot. The mail posted here raises no interrupt; the CPU must poll for it.
    if ((old & kCtrlHalt) && !(now & kCtrlHalt) && s_dspState == kStateReset) {
        s_dspState = kStateBoot;
        dspPostMail(0x8071FEED, false);
    }
    if ((value & kCtrlPiToDsp) && s_log) logf("dsp", "CPU interrupts DSP");
    updateCause();
}

// Started by the write of the length's low half, so the addresses and the high half, whose top bit
// picks the direction, must be in place before.
void aramDma(uint16_t lengthLo) {
    static const bool s_log = envFlag("CVN_ARAM_LOG");
    const uint32_t main = regPair(kAramMain) & kDmaMask;
    const uint32_t aram = regPair(kAramAddr) & kDmaMask;
    const uint32_t length = (uint32_t(reg(kAramLen)) << 16 | lengthLo) & kDmaMask;
    const bool toMain = reg(kAramLen) & 0x8000;
    uint8_t* mem = physPtr(main, length);
    if (!mem) fatal("ARAM DMA with bad main memory address %08X len %X", main, length);
    // Only the part below 16 MiB is ARAM: past it reads give 0 and writes are dropped.
    const uint32_t inside = aram < kAramSize ? std::min(length, kAramSize - aram) : 0;
    if (toMain) {
        memcpy(mem, s_aram + aram, inside);
        memset(mem + inside, 0, length - inside);
        watchHost(main, length, "ARAM DMA");
    } else {
        memcpy(s_aram + aram, mem, inside);
        // In this configuration a write below 4 MiB also lands 4 MiB higher: data for 0x100
        // appears at 0x400100 too.
        if ((reg(kAramSizeCfg) & 0xF) == 4 && aram < kAramMirror) {
            const uint32_t low = std::min(inside, kAramMirror - aram);
            memcpy(s_aram + aram + kAramMirror, mem, low);
        }
    }
    if (s_log) logf("aram", "%s mram %08X aram %08X len %X", toMain ? "A->M" : "M->A", main, aram, length);
    reg(kControl) |= kCtrlAramBusy;
    // The shift by 31 makes the rate 2 GiB per second; the 50 ticks keep even a short DMA busy
    // briefly.
    s_aramDoneTb = tbNow() + ((uint64_t(length) * kTbPerSecond) >> 31) + 50;
    schedule(kSlotAramDma, s_aramDoneTb);
}

}  // namespace

uint8_t* aramBase() { return s_aram; }

void dspPostMail(uint32_t mail, bool irq) {
    if (s_mailOutValid) {
        s_mailsFromDsp.push_back(mail);
    } else {
        s_mailOut = mail;
        s_mailOutValid = 1;
    }
    if (irq) {
        reg(kControl) |= kCtrlDspIrq;
        updateCause();
    }
}

uint16_t dspRegister(uint32_t offset) { return reg(offset); }

void dspAudioDmaIrq() {
    reg(kControl) |= kCtrlAudioIrq;
    updateCause();
}

uint16_t dspRead(uint32_t offset) {
    switch (offset & 0x3E) {
    case kMailToDspHi: return uint16_t(s_mailToDspFull << 15 | ((s_mailToDsp >> 16) & 0x7FFF));
    case kMailToDspLo: return uint16_t(s_mailToDsp);
    // Bit 15 shows whether a mail waits and replaces the mail's own top bit: 0xDCD10000 reads as
    // 0xDCD1 while waiting and 0x5CD1 once taken with none queued.
    case kMailOutHi: return uint16_t(s_mailOutValid << 15 | ((s_mailOut >> 16) & 0x7FFF));
    // Reading the low half takes the mail and moves up the next one, so the high half must be read
    // first.
    case kMailOutLo: {
        const uint16_t v = uint16_t(s_mailOut);
        if (s_mailOutValid) {
            if (s_mailsFromDsp.empty()) {
                s_mailOutValid = 0;
            } else {
                s_mailOut = s_mailsFromDsp.front();
                s_mailsFromDsp.erase(s_mailsFromDsp.begin());
            }
        }
        return v;
    }
    case kControl:
        // Completes a due DMA even if its event has not run yet, so a loop polling this register
        // sees the busy bit drop.
        if (s_aramDoneTb != 0 && tbNow() >= s_aramDoneTb) {
            unschedule(kSlotAramDma);
            aramComplete();
        }
        return reg(kControl);
    case kAramMode: return uint16_t(reg(kAramMode) | 1);
    case kAudioBlocks: return aiDmaBlocksLeft();
    default: return reg(offset);
    }
}

void dspWrite(uint32_t offset, uint16_t value) {
    switch (offset & 0x3E) {
    case kMailToDspHi: s_mailToDsp = (s_mailToDsp & 0xFFFF) | uint32_t(value) << 16; break;
    case kMailToDspLo: mailToDsp((s_mailToDsp & 0xFFFF0000) | value); break;
    case kControl: writeControl(value); break;
    case kAramLen + 2:
        reg(offset) = value;
        aramDma(value);
        break;
    case kAudioControl:
        reg(offset) = value;
        aiDmaControl(value);
        break;
    default: reg(offset) = value; break;
    }
}

void onAram() {
    if (s_aramDoneTb != 0) aramComplete();
}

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
