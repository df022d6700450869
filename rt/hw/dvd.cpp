/*
 * Runs the drive's commands: a control write with bit 0 set copies the command registers into
 * s_diOp and schedules its end, and onDi then finishes it, sets transfer complete and updates the
 * interrupt. A disc read is also announced to the disc reader at the start, so its bytes can load
 * during the simulated delay; onDi has them copied, or tries again later if they are not there
 * yet.
 */
#include "rt/hw/dvd.h"

#include "rt/boot.h"
#include "rt/debug.h"
#include "rt/disc_reader.h"
#include "rt/events.h"
#include "rt/hw/hw.h"
#include "rt/hw/hw_internal.h"
#include "rt/hw/pi.h"
#include "rt/log.h"
#include "rt/memory.h"
#include "rt/settings.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace rt {

double s_dvdBoost = 1.0;

namespace {

uint32_t di[16] = {};
uint32_t s_diPendingErr = 0;

// The command as it was at its start, so later register writes do not change the one in flight. It
// is saved as one block, hence the explicit padding and the size check.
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
// When the running read was first found not ready; 0 while it has not had to wait.
uint64_t s_diDueTb = 0;

constexpr uint32_t kStatus = 0x00, kCover = 0x04, kCmd0 = 0x08, kCmd1 = 0x0C, kCmd2 = 0x10, kDmaAddr = 0x14,
                   kDmaLen = 0x18, kControl = 0x1C, kImmediate = 0x20;
constexpr uint32_t kTransferComplete = 0x10;
constexpr uint64_t kCommandDelay = 20'250;  // 0.5 ms
constexpr uint64_t kRetry = 40'500;         // 1 ms
constexpr double kLateMs = 20.0;

uint32_t& reg(uint32_t offset) { return di[(offset & 0x3C) >> 2]; }

void updateCause() {
    const uint32_t st = reg(kStatus), cover = reg(kCover);
    piSetIrq(kIrqDvd, (st & 0x18) == 0x18 || (st & 0x06) == 0x06 || (st & 0x60) == 0x60 || (cover & 0x06) == 0x06);
}

// Bits 6 and 7 select this form: 0xA8000040 matches, 0xA8000000 does not. Such a read takes 32
// bytes from offset 0.
bool isDiscIdRead(uint32_t command0) { return (command0 >> 24) == 0xA8 && (command0 & 0xC0) == 0x40; }

// The register counts 4-byte units, so 0x910 means byte 0x2440; the product can pass 4 GiB and
// needs 64 bits.
uint64_t readOffset(const DiOp& op) { return isDiscIdRead(op.command0) ? 0 : uint64_t(op.command1) * 4; }

double forcedSpeed() {
    static const double speed = [] {
        const char* text = getenv("CVN_DVD_SPEED");
        return text ? strtod(text, nullptr) : 0.0;
    }();
    return speed;
}

// Speeds are in MiB per second, and a forced one wins over the setting. At 3, 32 KiB takes 421,875
// ticks, plus 20,250 for the command, before the boost divides the sum.
uint64_t readDelay(uint32_t length) {
    const double forced = forcedSpeed();
    const double speed = forced > 0 ? forced : settings::get().fast_disc ? 200.0 : 3.0;
    const uint64_t transfer = uint64_t(double(length) * double(kTbPerSecond) / (speed * 1'048'576.0));
    return uint64_t(double(transfer + kCommandDelay) / s_dvdBoost);
}

void diStart() {
    static const bool s_log = envFlag("CVN_DVD_LOG");
    s_diOp = DiOp{};
    s_diOp.active = 1;
    s_diOp.command0 = reg(kCmd0);
    s_diOp.command1 = reg(kCmd1);
    s_diOp.length = reg(kDmaLen);
    s_diOp.address = reg(kDmaAddr);
    uint64_t delay = kCommandDelay;
    switch (s_diOp.command0 >> 24) {
    case 0xA8: {
        if (isDiscIdRead(s_diOp.command0)) s_diOp.length = 32;
        delay = readDelay(s_diOp.length);
        if (s_log)
            logf("dvd", "read %08llX len %X -> %08X  %s", (unsigned long long)(uint64_t(s_diOp.command1) * 4),
                 s_diOp.length, s_diOp.address, discFileAt(uint64_t(s_diOp.command1) * 4).c_str());
        s_diDueTb = 0;
        const uint64_t offset = readOffset(s_diOp);
        discNoteRead(offset);
        discPrefetch(offset, s_diOp.length);
        break;
    }
    case 0xAB:
    case 0xE3: break;
    case 0xE0: reg(kImmediate) = s_diPendingErr; break;
    case 0xE1:
    case 0xE2:
    case 0xE4: reg(kImmediate) = 0; break;
    case 0x12:
        // The answer is written at the start, not at completion; if physPtr gives null it is
        // skipped and the command still completes.
        if (uint8_t* p = physPtr(s_diOp.address, 32)) {
            static const uint8_t kInquiry[9] = {0x00, 0x00, 0x00, 0x02, 0x20, 0x01, 0x06, 0x08, 0x61};
            memset(p, 0, 32);
            memcpy(p, kInquiry, sizeof kInquiry);
        }
        break;
    default:
        logf("dvd", "unknown command %08X %08X %08X", s_diOp.command0, s_diOp.command1, reg(kCmd2));
        break;
    }
    schedule(kSlotDvd, tbNow() + delay);
}

// False while the disc reader has not delivered the bytes yet: the read is asked for again in 1 ms.
bool finishRead() {
    const uint64_t offset = readOffset(s_diOp);
    uint8_t* dst = physPtr(s_diOp.address, s_diOp.length);
    if (!dst) fatal("DVD read to bad address %08X len %X", s_diOp.address, s_diOp.length);
    const uint64_t now = tbNow();
    switch (discTake(offset, dst, s_diOp.length)) {
    case kDiscTaken: break;
    case kDiscNotReady:
        // Set at the first miss only, so the lateness counts the whole wait and not just the last
        // retry.
        if (s_diDueTb == 0) s_diDueTb = now;
        schedule(kSlotDvd, now + kRetry);
        return false;
    default: fatal("DVD read past the disc: %llX + %X", (unsigned long long)offset, s_diOp.length);
    }
    if (s_diDueTb != 0) {
        const double ms = now > s_diDueTb ? double(now - s_diDueTb) * 1000.0 / double(kTbPerSecond) : 0.0;
        s_diDueTb = 0;
        if (ms >= kLateMs) discLate(offset, s_diOp.length, ms);
    }
    watchHost(s_diOp.address, s_diOp.length, "DVD read");
    reg(kDmaAddr) = s_diOp.address + s_diOp.length;
    return true;
}

}  // namespace

void setDvdBoost(double factor) { s_dvdBoost = std::max(1.0, factor); }

void diInit() { reg(kCover) = 0; }

uint32_t diRead(uint32_t offset) { return reg(offset); }

void diWrite(uint32_t offset, uint32_t word) {
    switch (offset & 0x3C) {
    case kStatus: {
        uint32_t& st = reg(kStatus);
        // Bits 1, 3 and 5 are enables and take the written value; a 1 clears status bits 2, 4 and
        // 6. With 0x18 stored, writing 0x18 acknowledges bit 4 and leaves 0x08, while writing 0x10
        // would drop the enable too.
        st = (st & ~0x2Au) | (word & 0x2A);
        st &= ~(word & 0x54);
        updateCause();
        break;
    }
    case kCover: {
        uint32_t& cover = reg(kCover);
        cover = (cover & ~0x2u) | (word & 0x2);
        cover &= ~(word & 0x4);
        updateCause();
        break;
    }
    case kControl:
        reg(kControl) = word;
        if (word & 1) diStart();
        break;
    default: reg(offset) = word; break;
    }
}

void onDi() {
    if (!s_diOp.active) return;
    // A read still waiting stays active; finishRead has already scheduled the next try.
    if ((s_diOp.command0 >> 24) == 0xA8 && !finishRead()) return;
    s_diOp.active = 0;
    reg(kDmaLen) = 0;
    reg(kControl) &= ~1u;
    reg(kStatus) |= kTransferComplete;
    updateCause();
}

// s_diDueTb is not saved: a loaded read that still waits starts a new wait.
void diSection(HwSection& s) {
    s.field(di);
    s.field(s_diPendingErr);
    s.field(s_diOp);
    if (s.r) s_diDueTb = 0;
}

}  // namespace rt
