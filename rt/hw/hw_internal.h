// What the hardware's files share: the width adapters between a guest access and a device's registers, and the
// walk over a device's fields of the "HW  " section.
#pragma once

#include "rt/savestate.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rt {

using Read16 = uint16_t (*)(uint32_t offset);
using Write16 = void (*)(uint32_t offset, uint16_t value);
using Read32 = uint32_t (*)(uint32_t offset);
using Write32 = void (*)(uint32_t offset, uint32_t value);

// The guest's view of a 32-bit register v at an address: a half by address bit 1, a byte by its low two bits.
inline uint32_t narrow32(uint32_t v, uint32_t address, int size) {
    if (size == 4) return v;
    if (size == 2) return (address & 2) ? v & 0xFFFF : v >> 16;
    return (v >> (24 - 8 * (address & 3))) & 0xFF;
}

// The guest's view of a pair of 16-bit registers: the high half at address, the low half at address + 2.
inline uint32_t narrow16(uint16_t at, uint16_t next, uint32_t address, int size) {
    if (size == 4) return uint32_t(at) << 16 | next;
    if (size == 2) return at;
    return (address & 1) ? at & 0xFF : at >> 8;
}

// A narrow value merged into a 32-bit register's old value at the lane the offset selects.
inline uint32_t merge32(uint32_t old, uint32_t offset, uint32_t value, int size) {
    if (size == 4) return value;
    if (size == 2) return (offset & 2) ? (old & 0xFFFF0000) | (value & 0xFFFF) : (old & 0xFFFF) | (value << 16);
    const int shift = 24 - 8 * int(offset & 3);
    return (old & ~(0xFFu << shift)) | ((value & 0xFF) << shift);
}

// A byte merged into a 16-bit register: the low byte at an odd offset, the high byte at an even one.
inline uint16_t merge16(uint16_t old, uint32_t offset, uint32_t value) {
    return (offset & 1) ? uint16_t((old & 0xFF00) | (value & 0xFF)) : uint16_t((old & 0x00FF) | ((value & 0xFF) << 8));
}

uint32_t read32dev(Read32 read, uint32_t offset, int size);
// The byte path reads first, so a read side effect of the device (a mailbox) runs before the write.
void write16dev(Write16 write, Read16 read, uint32_t offset, uint32_t value, int size);
void write32dev(Write32 write, Read32 read, uint32_t offset, uint32_t value, int size);

// One walk over a device's fields of the "HW  " section: it writes them when w is set and reads them back
// when r is set, so that the saved and the loaded order cannot drift apart.
struct HwSection {
    state::Writer* w = nullptr;
    state::Reader* r = nullptr;

    void raw(void* p, size_t n) {
        if (w)
            w->raw(p, n);
        else
            r->raw(p, n);
    }

    template <typename T>
    void field(T& v) {
        raw(&v, sizeof v);
    }

    // A time-base tick, moved by the time-base delta on load; 0 (none) stays 0.
    void ticks(uint64_t& t);

    // A u64 count, then that many words. A count beyond the bytes left or above max fails the reader; a list
    // that cannot be read comes back empty.
    void list(std::vector<uint32_t>& v, size_t max);
};

}  // namespace rt
