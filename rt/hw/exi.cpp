/*
 * Emulates three serial channels of five registers each. A control write with bit 0 set runs the
 * whole transfer before it returns, through the data register or by DMA. Select bits in the
 * parameter register pick the device: memory cards on channels 0 and 1, SRAM and clock on channel
 * 0. A card command can span several transfers between select and deselect: cardByte handles it
 * byte by byte, and cardCommandEnd does the erases and raises the interrupt when the select bit
 * drops.
 */
#include "rt/hw/exi.h"

#include "rt/boot.h"
#include "rt/cpu.h"
#include "rt/hw/hw.h"
#include "rt/hw/hw_internal.h"
#include "rt/hw/pi.h"
#include "rt/log.h"
#include "rt/memory.h"

#include <algorithm>
#include <bitset>

namespace rt {

namespace {

uint32_t exi[3 * 5] = {};  // per channel: parameter, DMA address, DMA length, control, data
uint8_t s_sram[64] = {};

// The first immediate write after a select is the address and later ones are data; addressed tells
// them apart, and offset counts the bytes passed since the address.
struct IplDevice {
    uint8_t addressed = 0;
    uint8_t padding[3] = {};
    uint32_t address = 0;
    uint32_t offset = 0;
};
static_assert(sizeof(IplDevice) == 12);
IplDevice s_ipl;

constexpr uint32_t kSelect0 = 0x80;  // the memory card
constexpr uint32_t kSelect1 = 0x100;  // SRAM and clock on channel 0
constexpr uint32_t kSelectAny = 0x380;
constexpr uint32_t kStatusBits = 0x80A;
constexpr uint32_t kIplClock = 0x200000;
constexpr uint32_t kIplSram = 0x200001;
constexpr uint64_t kLcgMul = 1103515245;
constexpr uint64_t kLcgAdd = 12345;

uint32_t& param(int ch) { return exi[ch * 5]; }

// The channels share one interrupt line, so all three are tested. Each enable bit sits just below
// its status bit, such as 0x04 with 0x08.
void updateIrq() {
    bool any = false;
    for (int ch = 0; ch < 3; ++ch) {
        const uint32_t p = param(ch);
        any |= (p & 0x0C) == 0x0C || (p & 0x03) == 0x03 || (p & 0xC00) == 0xC00;
    }
    piSetIrq(kIrqExi, any);
}

// The address is split over the four bytes after the command as 7, 8, 2 and 7 bits: 00 10 01 05
// gives 0x2000 + 0x80 + 5 = 0x2085.
uint32_t cardAddr(const uint8_t* a) {
    return uint32_t(a[1] & 0x7F) << 17 | uint32_t(a[2]) << 9 | uint32_t(a[3] & 3) << 7 | (a[4] & 0x7F);
}

void cardRaiseIrq(int slot) {
    if (!cardSlot(slot).intEnable) return;
    param(slot) |= 2;
    updateIrq();
}

// Exchanges one byte with the card; the caller holds cardMutex. byteIndex is the position within
// the command, 0 being the command byte itself.
uint8_t cardByte(int slot, uint8_t in) {
    MemCard& c = cardSlot(slot);
    const uint32_t k = c.byteIndex++;
    // Works as a wrap only if the image size is a power of two.
    const uint32_t mask = uint32_t(c.image.size()) - 1;
    if (k == 0) {
        c.command = in;
        if (in == 0x89) c.status &= ~0x18;
        static std::bitset<256> s_logged;
        switch (in) {
        case 0x00: case 0x52: case 0x81: case 0x83: case 0x89: case 0xF1: case 0xF2: case 0xF4: break;
        default:
            if (!s_logged[in]) {
                s_logged[in] = true;
                logf("card", "unhandled command %02X", in);
            }
        }
        return 0xFF;
    }
    switch (c.command) {
    case 0x00:
        return k >= 2 && k <= 5 ? uint8_t(c.sizeMbit >> (8 * (5 - k))) : 0;
    case 0x52:
    case 0xF2:
        if (k <= 4) {
            c.commandBytes[k] = in;
            if (k == 4) c.address = cardAddr(c.commandBytes);
            return 0;
        }
        if (c.command == 0xF2) {
            const uint32_t at = c.address & mask;
            c.image[at] = in;
            cardMarkDirty(c, at, at + 1);
            // Writes wrap inside their 128-byte page: after 0x20FF comes 0x2080. Reads, below, run
            // on through the image.
            c.address = (c.address & ~0x7Fu) | ((c.address + 1) & 0x7F);
            return 0;
        }
        // Bytes 5 to 8 are filler; data starts at byte 9.
        if (k <= 8) return 0;
        return c.image[c.address++ & mask];
    case 0x81:
        if (k == 1) c.intEnable = in & 1;
        return 0;
    case 0x83:
        return k == 1 ? 0 : c.status;
    case 0xF1:
    case 0xF4:
        if (k <= 4) c.commandBytes[k] = in;
        return 0;
    default: return 0;
    }
}

// Page writes are already in the image by now and need only the interrupt; the erases wait until
// here because their address bytes must arrive first.
void cardCommandEnd(int slot) {
    MemCard& c = cardSlot(slot);
    static const bool s_log = envFlag("CVN_CARD_LOG");
    const uint8_t* a = c.commandBytes;
    if (s_log) {
        logf("card", "cmd %02X args %02X %02X %02X %02X addr %06X: %u bytes, status %02X", c.command, a[1], a[2],
             a[3], a[4], c.address, c.byteIndex, c.status);
    }
    const uint32_t size = uint32_t(c.image.size());
    switch (c.command) {
    case 0xF4:
        std::fill(c.image.begin(), c.image.end(), 0xFF);
        cardMarkDirty(c, 0, size);
        cardRaiseIrq(slot);
        break;
    case 0xF2: cardRaiseIrq(slot); break;
    case 0xF1: {
        // Rounds down to an 8 KiB sector and wraps at the image size: a[2] = 0x35 alone gives
        // 0x6A00, then 0x6000.
        const uint32_t sector = (uint32_t(a[1]) << 17 | uint32_t(a[2]) << 9) & 0xFFE000 & (size - 1);
        std::fill_n(c.image.begin() + sector, 8192, 0xFF);
        cardMarkDirty(c, sector, sector + 8192);
        cardRaiseIrq(slot);
        break;
    }
    default: break;
    }
}

uint8_t iplByte(uint32_t k) {
    // Bit 31 and the low 8 bits are dropped: 0x20000100 and 0xA0000100 both select SRAM.
    const uint32_t a = (s_ipl.address >> 8) & 0x7FFFFF;
    if (a == kIplClock) return uint8_t(rtcSeconds() >> (24 - 8 * (k & 3)));
    if (a == kIplSram) return s_sram[k & 63];
    return 0;
}

bool iplIsSram() { return ((s_ipl.address >> 8) & 0x7FFFFF) == kIplSram; }

// Immediate data is aligned to the top, so a 2-byte read fills the upper half of the register.
// When physPtr gives null, no bytes move, yet exiWrite still reports completion.
void transfer(int ch) {
    const uint32_t p = param(ch);
    const uint32_t ctrl = exi[ch * 5 + 3];
    uint32_t& data = exi[ch * 5 + 4];
    const bool dma = ctrl & 2;
    const uint32_t dir = (ctrl >> 2) & 3;
    const uint32_t len = ((ctrl >> 4) & 3) + 1;
    const uint32_t dmaLen = exi[ch * 5 + 2];
    if (ch == 0 && (p & kSelect1)) {
        if (dma) {
            uint8_t* mem = physPtr(exi[ch * 5 + 1], dmaLen);
            if (!mem) return;
            for (uint32_t i = 0; i < dmaLen; ++i, ++s_ipl.offset) {
                if (dir == 0)
                    mem[i] = iplByte(s_ipl.offset);
                else if (iplIsSram())
                    s_sram[s_ipl.offset & 63] = mem[i];
            }
        } else if (dir == 1 && s_ipl.addressed) {
            if (iplIsSram()) {
                for (uint32_t i = 0; i < len; ++i) s_sram[(s_ipl.offset + i) & 63] = uint8_t(data >> (24 - 8 * i));
            }
            s_ipl.offset += len;
        } else if (dir == 1) {
            s_ipl.address = data;
            s_ipl.addressed = 1;
            s_ipl.offset = 0;
        } else {
            uint32_t v = 0;
            for (uint32_t i = 0; i < len; ++i) v |= uint32_t(iplByte(s_ipl.offset + i)) << (24 - 8 * i);
            data = v;
            s_ipl.offset += len;
        }
        return;
    }
    if (ch < 2 && (p & kSelect0) && cardSlot(ch).present) {
        std::lock_guard lock(cardMutex());
        if (dma) {
            uint8_t* mem = physPtr(exi[ch * 5 + 1], dmaLen);
            if (!mem) return;
            for (uint32_t i = 0; i < dmaLen; ++i) {
                if (dir == 0)
                    mem[i] = cardByte(ch, 0);
                else
                    cardByte(ch, mem[i]);
            }
            return;
        }
        uint32_t answers = 0;
        for (uint32_t i = 0; i < len; ++i) {
            const int shift = 24 - 8 * int(i);
            answers |= uint32_t(cardByte(ch, dir == 0 ? 0 : uint8_t(data >> shift))) << shift;
        }
        if (dir != 1) data = answers;
        return;
    }
    // No device answered: with a select bit set the data reads as all ones, otherwise as 0.
    if (!dma && dir != 1) data = (p & kSelectAny) ? 0xFFFFFFFF : 0;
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

void sramInit() { sramInitFor(currentGameId()); }

void sramInitFor(const std::string& gameId) {
    std::fill(std::begin(s_sram), std::end(s_sram), 0);
    s_sram[58] = s_sram[59] = 0xFF;
    s_sram[19] = 0x2C;
    if (gameId == "GKVP52") s_sram[17] |= 0x40;
    // Covers bytes 12 to 19, so they must be set before this. With only 0x2C in byte 19 the sums
    // are 0x002C and 0x3FFD0, stored as 00 2C FF D0.
    uint32_t sum = 0, inverse = 0;
    for (int at = 12; at <= 18; at += 2) {
        const uint32_t w = uint32_t(s_sram[at] << 8 | s_sram[at + 1]);
        sum += w;
        inverse += w ^ 0xFFFF;
    }
    s_sram[0] = uint8_t(sum >> 8), s_sram[1] = uint8_t(sum);
    s_sram[2] = uint8_t(inverse >> 8), s_sram[3] = uint8_t(inverse);
}

// Recovers twelve ID bytes from the card's header by subtracting a pseudo-random sequence seeded
// with the eight bytes at 0x0C. It must run after sramInitFor, which would clear them.
void sramSetFlashId(const MemCard& card) {
    const std::vector<uint8_t>& h = card.image;
    if (!card.present || h.size() < 512 || (h[0x20] | h[0x21]) != 0) return;
    uint64_t r = 0;
    for (int i = 0; i < 8; ++i) r = r << 8 | h[0x0C + i];
    uint8_t sum = 0;
    for (int i = 0; i < 12; ++i) {
        r = (r * kLcgMul + kLcgAdd) >> 16;
        const uint8_t id = uint8_t(h[i] - uint8_t(r));
        s_sram[20 + i] = id;
        sum = uint8_t(sum + id);
        // The generator steps twice per byte, and only this second step is cut to 15 bits; a
        // change to either garbles the bytes that follow.
        r = ((r * kLcgMul + kLcgAdd) >> 16) & 0x7FFF;
    }
    // Complement of the sum of bytes 20 to 31, matching the 0xFF that sramInitFor stores for
    // twelve zeros. The checksum in bytes 0 to 3 does not cover these bytes and stays valid.
    s_sram[58] = uint8_t(~sum);
}

uint32_t exiRead(uint32_t offset) {
    const uint32_t o = offset & 0x3FF;
    if (o > 59) return 0;
    const int ch = int(o / 20);
    const uint32_t reg = (o % 20) / 4;
    uint32_t v = exi[ch * 5 + reg];
    if (reg == 0) {
        v &= ~0x1000u;
        if (ch < 2 && cardSlot(ch).present) v |= 0x1000;
    }
    return v;
}

void exiWrite(uint32_t offset, uint32_t value) {
    const uint32_t o = offset & 0x3FF;
    if (o > 59) return;
    const int ch = int(o / 20);
    const uint32_t reg = (o % 20) / 4;
    switch (reg) {
    case 0: {
        const uint32_t old = param(ch);
        // A 1 written to a status bit clears it and a 0 keeps it: old 0x08 with 0x0C written
        // leaves 0x04. This must come before cardCommandEnd, whose interrupt bit would otherwise
        // be overwritten.
        param(ch) = ((old & kStatusBits) | (value & ~kStatusBits)) & ~(value & kStatusBits);
        if (ch == 0 && (value & kSelect1) && !(old & kSelect1)) s_ipl.addressed = 0;
        if (ch < 2) {
            MemCard& c = cardSlot(ch);
            if ((value & kSelect0) && !(old & kSelect0)) {
                c.byteIndex = 0;
                c.command = 0;
            } else if (!(value & kSelect0) && (old & kSelect0) && c.present && c.byteIndex != 0) {
                std::lock_guard lock(cardMutex());
                cardCommandEnd(ch);
                c.byteIndex = 0;
            }
        }
        updateIrq();
        break;
    }
    case 1:
    case 2: exi[ch * 5 + reg] = value & 0x3FFFFE0; break;
    case 3:
        exi[ch * 5 + 3] = value;
        if (value & 1) {
            transfer(ch);
            exi[ch * 5 + 3] &= ~1u;
            param(ch) |= 8;
            updateIrq();
        }
        break;
    default: exi[ch * 5 + 4] = value; break;
    }
}

// Holds each slot's status and command progress, but not the card images.
void exiSection(HwSection& s) {
    s.field(exi);
    s.field(s_sram);
    s.field(s_ipl);
    cardFields(s, cardSlot(0));
    cardFields(s, cardSlot(1));
}

}  // namespace rt
