/*
 * Emulates the serial interface, through which the guest reads its four controller ports. The
 * input layer fills the port records, and siPollAll copies the enabled ones into the register
 * file, where the guest picks them up. Direct commands take another path: a start bit written
 * through siWrite makes transfer answer at once in the shared buffer. Both paths set bits in the
 * kComm register, from which updateCause derives the interrupt, so it has to run after those bits
 * change.
 */
#include "rt/hw/si.h"

#include "rt/hw/hw.h"
#include "rt/hw/hw_internal.h"
#include "rt/hw/hw_pending.h"
#include "rt/hw/pi.h"
#include "rt/input/input.h"
#include "rt/log.h"

#include <cstring>

namespace rt {

namespace {

// Twelve bytes per port come first (output, input high, input low), then the control registers
// from 0x30, and the 32-word transfer buffer at 0x80.
uint32_t si[64] = {};
PadPortState s_pad[4];

constexpr uint32_t kPoll = 0x30, kComm = 0x34, kStatus = 0x38, kBuffer = 0x80;
constexpr uint32_t kCommComplete = 1u << 31, kCommCompleteMask = 1u << 30, kCommError = 1u << 29,
                   kCommRead = 1u << 28, kCommReadMask = 1u << 27, kCommStart = 1;
// The status bits are given for port 0, and each further port sits 8 bits lower: kReadStatus for
// port 2 is 0x00002000.
constexpr uint32_t kReadStatus = 0x20000000, kNoResponse = 0x08000000, kAnyReadStatus = 0x20202020;
constexpr uint32_t kStatusWriteOut = 1u << 31;
constexpr int kBufferWords = 32;

uint32_t& reg(uint32_t offset) { return si[(offset & 0xFC) >> 2]; }
uint32_t& outBuf(int n) { return reg(0x00 + 12 * n); }
uint32_t& inHigh(int n) { return reg(0x04 + 12 * n); }
uint32_t& inLow(int n) { return reg(0x08 + 12 * n); }

uint16_t buttons(int port) {
    const uint16_t b = s_pad[port].buttons;
    return port == 0 ? uint16_t(b | mouseMenuPadButtons()) : b;
}

// A port at rest (buttons 0x0080, sticks 0x80) reports 0x00808080 here and 0x80800000 in
// reportLow.
uint32_t reportHigh(int port) {
    const PadPortState& p = s_pad[port];
    return uint32_t(buttons(port)) << 16 | uint32_t(p.stickX) << 8 | p.stickY;
}

uint32_t reportLow(int port) {
    const PadPortState& p = s_pad[port];
    return uint32_t(p.cstickX) << 24 | uint32_t(p.cstickY) << 16 | uint32_t(p.triggerL) << 8 | p.triggerR;
}

// Either cause counts only together with its own mask bit, and the line drops again once neither
// pair is complete.
void updateCause() {
    const uint32_t c = reg(kComm);
    const bool read = (c & kCommRead) && (c & kCommReadMask);
    const bool done = (c & kCommComplete) && (c & kCommCompleteMask);
    piSetIrq(kIrqSerial, read || done);
}

// The response bytes of a direct command to a connected port; 0 when the command is unknown.
int respond(int port, uint8_t command, uint8_t* out) {
    const PadPortState& p = s_pad[port];
    switch (command) {
    case 0x00:
    // The other bytes stay 0 from the caller's cleared array. The caller only tests the returned
    // length for being above 0.
    case 0xFF: out[0] = 0x09; return 3;
    case 0x40: {
        const uint16_t b = buttons(port);
        const uint8_t bytes[8] = {uint8_t(b >> 8), uint8_t(b), p.stickX, p.stickY, p.cstickX, p.cstickY, p.triggerL,
                                  p.triggerR};
        memcpy(out, bytes, sizeof bytes);
        return 8;
    }
    case 0x41:
    case 0x42: {
        const uint8_t bytes[8] = {0x00, 0x80, 0x80, 0x80, 0x80, 0x80, p.triggerL, p.triggerR};
        memcpy(out, bytes, sizeof bytes);
        return 8;
    }
    default: logf("si", "unknown SI command %02X on port %d", command, port); return 0;
    }
}

void transfer(uint32_t value) {
    const int port = int((value >> 1) & 3);
    uint32_t* buffer = &reg(kBuffer);
    // Taken before the loop below overwrites the buffer with the response.
    const uint8_t command = uint8_t(buffer[0] >> 24);
    uint8_t response[4 * kBufferWords] = {};
    const bool ok = s_pad[port].connected && respond(port, command, response) > 0;
    // All 32 words are written, so bytes past the response, or the whole buffer after a failure,
    // read as 0.
    for (int i = 0; i < kBufferWords; ++i)
        buffer[i] = uint32_t(response[4 * i]) << 24 | uint32_t(response[4 * i + 1]) << 16 |
                    uint32_t(response[4 * i + 2]) << 8 | response[4 * i + 3];
    uint32_t& comm = reg(kComm);
    // The transfer finishes within the register write that started it, so the guest finds the
    // start bit already clear.
    comm = ((comm | kCommComplete) & ~(kCommError | kCommStart)) | (ok ? 0 : kCommError);
    if (!ok) reg(kStatus) |= kNoResponse >> (8 * port);
}

}  // namespace

PadPortState* padState(int port) { return &s_pad[port & 3]; }

void siResetPorts() {
    for (PadPortState& p : s_pad) p = PadPortState{};
    s_pad[0].connected = 1;
}

void siPollAll() {
    const uint32_t enable = reg(kPoll);
    for (int n = 0; n < 4; ++n) {
        // Bit 7 enables port 0, down to bit 4 for port 3. A port that is not enabled keeps its old
        // input words and status.
        if (!(enable & (0x80u >> n))) continue;
        if (s_pad[n].connected) {
            inHigh(n) = reportHigh(n);
            inLow(n) = reportLow(n);
            reg(kStatus) |= kReadStatus >> (8 * n);
        } else {
            reg(kStatus) |= kNoResponse >> (8 * n);
        }
    }
    if (reg(kStatus) & kAnyReadStatus) {
        reg(kComm) |= kCommRead;
        updateCause();
    }
}

void siVBlankPoll() { siPollAll(); }

uint32_t siRead(uint32_t offset) {
    offset &= 0xFC;
    const uint32_t v = reg(offset);
    // Reading a port's high input word takes back its read status. Offset 0x1C is 28, and 28 % 12
    // is 4, so it belongs to port 2. The low word has no such effect.
    if (offset < kPoll && offset % 12 == 4) reg(kStatus) &= ~(kReadStatus >> (8 * (offset / 12)));
    return v;
}

void siWrite(uint32_t offset, uint32_t value) {
    switch (offset & 0xFC) {
    case kStatus:
        if (value & kStatusWriteOut)
            for (int n = 0; n < 4; ++n) input::rumble(n, outBuf(n) & 3);
        // The low four bits of each port's byte are cleared by writing 1 to them; the read status
        // is out of reach here.
        reg(kStatus) &= ~(value & 0x0F0F0F0F);
        break;
    case kComm: {
        constexpr uint32_t kept = kCommComplete | kCommError | kCommRead;
        uint32_t c = (reg(kComm) & kept) | (value & ~kept);
        // Acknowledging comes before the transfer, or a write that does both would wipe the
        // completion just set. Writing 0xC0000000 over 0xC0000000 leaves 0x40000000: completion
        // cleared, its mask kept.
        c &= ~(value & (kCommComplete | kCommRead));
        reg(kComm) = c;
        if (value & kCommStart) transfer(value);
        updateCause();
        break;
    }
    default: reg(offset) = value; break;
    }
}

// The port records are not saved, so after a load they still hold this run's input.
void siSection(HwSection& s) { s.field(si); }

}  // namespace rt
