/*
 * Carries a guest access to a hardware register to the device that owns the address and returns
 * the value in the width the guest asked for. ioRead and ioWrite pick the device from address bits
 * 12 to 15, and the width adapters turn byte, half and word accesses into the 16-bit or 32-bit
 * calls that the device offers. Accesses on this route end in noteAccess for the log, while stores
 * to the gather pipe branch off earlier to the FIFO. hwInit has to run before the guest does,
 * since it fills the event handler table and the devices' start state. Saving and loading go
 * through one shared walk over the devices.
 */
#include "rt/hw/hw.h"

#include "rt/events.h"
#include "rt/hw/ai.h"
#include "rt/hw/card.h"
#include "rt/hw/dsp.h"
#include "rt/hw/dvd.h"
#include "rt/hw/exi.h"
#include "rt/hw/gx_fifo.h"
#include "rt/hw/hw_internal.h"
#include "rt/hw/pi.h"
#include "rt/hw/si.h"
#include "rt/hw/vi.h"
#include "rt/log.h"
#include "rt/state_stream.h"

#include <set>

namespace rt {

namespace {

bool s_logIo = false;
// One bit per access kind and 16-bit register of 0xCC000000-0xCC00FFFF; every other address in s_seen.
uint64_t s_seenIo[2048] = {};
// A key is the address with bit 0 replaced by the direction, 1 for a write, so both bytes of a
// half-word count as one register.
std::set<uint32_t> s_seen;

constexpr uint32_t kEfbEnd = 0xCBFFFFFF;
constexpr uint32_t kIoBase = 0xCC000000;

void noteAccess(const char* name, uint32_t address, bool isWrite, uint32_t value) {
    if (s_logIo) {
        logf("io", "%s %s %08X = %08X", name, isWrite ? "W" : "R", address, value);
        return;
    }
    // The unsigned difference wraps for an address below the base, so this one comparison tests
    // both ends of the range.
    if (address - kIoBase < 0x10000) {
        uint64_t& word = s_seenIo[(address >> 5) & 0x7FF];
        // Each 64-bit word covers 32 bytes, four bits per 16-bit register, of which a read takes
        // the first and a write the second. A write to 0xCC006434 lands in word 0x321 (0x6434 >>
        // 5), register 10 of that word, so bit 41.
        const uint64_t bit = uint64_t(1) << (int(isWrite) + 4 * ((address >> 1) & 0xF));
        if (word & bit) return;
        word |= bit;
    } else if (!s_seen.insert((address & ~1u) | uint32_t(isWrite)).second) {
        return;
    }
    logf("io", "first %s of %s reg %08X (%08X)", isWrite ? "write" : "read", name, address, value);
}

// CP, VI and DSP: registers with read rules; a 32-bit access reads twice, high half first.
uint32_t read16pair(Read16 read, uint32_t address, int size) {
    if (size == 4) {
        const uint32_t o = address & 0xFFF;
        // The high half gets its own variable because C++ leaves the evaluation order of the
        // operands of | open, and these reads can have effects in the device.
        const uint16_t hi = read(o);
        return uint32_t(hi) << 16 | read(o + 2);
    }
    // A byte access still reads the whole 16-bit register, with whatever effect that read has;
    // narrow16 then picks the byte by address bit 0.
    const uint16_t v = read(address & 0xFFE);
    return size == 2 ? v : narrow16(v, 0, address, 1);
}

// PE and MI: two entries of a stored register file.
uint32_t readStored16(Read16 read, uint32_t address, int size) {
    // The second register is read only for a 32-bit access. The full address can be passed on
    // because peRead and miRead mask it down to their own files.
    return narrow16(read(address), size == 4 ? read(address + 2) : 0, address, size);
}

}  // namespace

// The device sees only word-aligned offsets. A half read at offset 2 of a register holding
// 0x11223344 returns 0x3344.
uint32_t read32dev(Read32 read, uint32_t offset, int size) { return narrow32(read(offset & ~3u), offset, size); }

void write16dev(Write16 write, Read16 read, uint32_t offset, uint32_t value, int size) {
    if (size == 2) {
        write(offset, uint16_t(value));
    } else if (size == 4) {
        // A 32-bit store reaches the device as two separate writes, high half first, the same
        // order in which read16pair reads.
        write(offset, uint16_t(value >> 16));
        write(offset + 2, uint16_t(value));
    } else {
        const uint16_t old = read(offset & ~1u);
        write(offset & ~1u, merge16(old, offset, value));
    }
}

void write32dev(Write32 write, Read32 read, uint32_t offset, uint32_t value, int size) {
    if (size == 4) {
        write(offset, value);
        return;
    }
    // A narrow store becomes a full-word write with the other lanes filled from a read: byte 0xAB
    // at offset 1 over 0x11223344 writes 0x11AB3344. The device's read effects therefore run
    // before the write.
    const uint32_t old = read(offset & ~3u);
    write(offset & ~3u, merge32(old, offset, value, size));
}

uint32_t ioRead(uint32_t address, int size) {
    const char* name;
    // Stays 0 for the EFB and for a block without a device, so such a read returns 0 but is still
    // noted.
    uint32_t v = 0;
    if (address <= kEfbEnd) {
        name = "EFB";
    } else {
        // Only these four bits choose the device, so 0xCD003000 reaches the same PI register as
        // 0xCC003000.
        switch ((address >> 12) & 0xF) {
        case 0:
            name = "CP";
            v = read16pair(gxCpRead, address, size);
            break;
        case 1:
            name = "PE";
            v = readStored16(peRead, address, size);
            break;
        case 2:
            name = "VI";
            v = read16pair(viRead, address, size);
            break;
        case 3:
            name = "PI";
            v = read32dev(piRead, address & 0xFFF, size);
            break;
        case 4:
            name = "MI";
            v = readStored16(miRead, address, size);
            break;
        case 5:
            name = "DSP";
            v = read16pair(dspRead, address, size);
            break;
        case 6: {
            // Four devices share this block. DI, SI and EXI take 0x400 bytes each and AI the rest;
            // the tests run upward, so each one needs only its upper bound.
            const uint32_t low = address & 0xFFFF;
            if (low < 0x6400) {
                name = "DI";
                v = narrow32(diRead(address & 0x3C), address, size);
            } else if (low < 0x6800) {
                name = "SI";
                v = narrow32(siRead(address & 0x3FC), address, size);
            } else if (low < 0x6C00) {
                name = "EXI";
                v = read32dev(exiRead, address & 0x3FF, size);
            } else {
                name = "AI";
                v = narrow32(aiRead(address & 0x3FC), address, size);
            }
            break;
        }
        default: name = "unmapped"; break;
        }
    }
    noteAccess(name, address, false, v);
    return v;
}

namespace {

// Every register but the gather pipe; apart, so that the pipe's path saves no registers on the way.
[[gnu::noinline]] void ioWriteDevice(uint32_t address, uint32_t value, int size) {
    const char* name;
    if (address <= kEfbEnd) {
        name = "EFB";
    } else {
        switch ((address >> 12) & 0xF) {
        case 0:
            name = "CP";
            // The byte path reads the register back through the CP, which syncs with the GPU first.
            write16dev(gxCpWrite, gxCpRead, address & 0xFFF, value, size);
            break;
        case 1:
            name = "PE";
            write16dev(peWrite, peRead, address & 0xFFF, value, size);
            break;
        case 2:
            name = "VI";
            write16dev(viWrite, viRead, address & 0xFFF, value, size);
            break;
        case 3:
            name = "PI";
            write32dev(piWrite, piRead, address & 0xFFF, value, size);
            break;
        case 4:
            name = "MI";
            write16dev(miWrite, miRead, address & 0xFFF, value, size);
            break;
        case 5:
            name = "DSP";
            write16dev(dspWrite, dspRead, address & 0xFFF, value, size);
            break;
        case 6: {
            const uint32_t low = address & 0xFFFF;
            if (low < 0x6400) {
                name = "DI";
                // diRead runs for a full-word store too, although merge32 then drops the old
                // value.
                diWrite(address & 0x3C, merge32(diRead(address & 0x3C), address, value, size));
            } else if (low < 0x6800) {
                name = "SI";
                write32dev(siWrite, siRead, address & 0x3FF, value, size);
            } else if (low < 0x6C00) {
                name = "EXI";
                write32dev(exiWrite, exiRead, address & 0x3FF, value, size);
            } else {
                name = "AI";
                write32dev(aiWrite, aiRead, address & 0x3FF, value, size);
            }
            break;
        }
        default: name = "unmapped"; break;
        }
    }
    noteAccess(name, address, true, value);
}

}  // namespace

void ioWrite(uint32_t address, uint32_t value, int size) {
    // The GX library's stream: the hot path, without diagnostics.
    if ((address & 0xFFFFFFF8) == kGatherPipe) [[likely]]
        return gxFifoWrite(value, size);
    ioWriteDevice(address, value, size);
}

void hwInit() {
    s_logIo = envFlag("CVN_IO_LOG");
    gxInit();
    sramInit();
    if (!envFlag("CVN_NO_CARD")) {
        cardInit();
        // Slot 0 can be asked only after cardInit has run, so this is skipped together with it
        // when cards are switched off.
        if (cardSlot(0).present) sramSetFlashId(cardSlot(0));
    }
    diInit();
    siResetPorts();
    g_eventHandlers[kSlotRetrace] = onVi;
    g_eventHandlers[kSlotDvd] = onDi;
    g_eventHandlers[kSlotAudioDma] = onAi;
    g_eventHandlers[kSlotAramDma] = onAram;
    g_eventHandlers[kSlotSerialPoll] = siPollAll;
    g_eventHandlers[kSlotAudioSamples] = onAiCount;
    viStart();
}

void HwSection::ticks(uint64_t& t) {
    raw(&t, sizeof t);
    if (!r || t == 0) return;
    // Into a run whose time base is younger than the saved one: a tick that would fall below zero is due now.
    const uint64_t delta = uint64_t(r->tbDelta);
    // With a delta of -500, a saved tick of 800 becomes 300, while 300 becomes 1. It must not
    // become 0, because 0 means that no tick is set.
    t = r->tbDelta < 0 && t <= uint64_t(0) - delta ? 1 : t + delta;
}

void HwSection::list(std::vector<uint32_t>& v, size_t max) {
    uint64_t count = v.size();
    field(count);
    if (w) {
        raw(v.data(), v.size() * sizeof(uint32_t));
        return;
    }
    v.clear();
    if (!r->ok) return;
    // Checked before the resize, so that a damaged count cannot ask for a huge allocation.
    // Dividing the bytes left, instead of multiplying the count, keeps the test free of overflow;
    // 10 bytes left allow two words.
    if (count > max || count > size_t(r->end - r->pos) / sizeof(uint32_t)) {
        r->ok = false;
        return;
    }
    v.resize(count);
    raw(v.data(), count * sizeof(uint32_t));
}

namespace {

// The rows of the section in their saved order.
void hwSection(HwSection& s) {
    // This order is the layout of the section. Moving a row changes saving and loading alike, and
    // a state saved earlier would then be read into the wrong fields.
    piSection(s);
    viSection(s);
    diSection(s);
    siSection(s);
    exiSection(s);
    aiRegsSection(s);
    dspSection(s);
    aiDmaSection(s);
    aramDmaSection(s);
    aiClockSection(s);
    peMiSection(s);
    aramSection(s);
}

}  // namespace

void hwSaveState(state::Writer& w) {
    w.tag("HW  ");
    HwSection s{&w, nullptr};
    hwSection(s);
}

void hwLoadState(state::Reader& r) {
    r.tag("HW  ");
    HwSection s{nullptr, &r};
    hwSection(s);
    // Has to follow the walk: the interrupt line is not among the PI's saved fields and is worked
    // out again from the loaded cause and mask.
    piAfterLoad();
}

}  // namespace rt
