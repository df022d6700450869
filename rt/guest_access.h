// The one rule for every guest load and store, inline so that translated code and the interpreter expand it.
#pragma once

#include "rt/debug.h"
#include "rt/hw/hw.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace rt {

// Guest address A lives at host address g_base + A.
extern uint8_t* g_base;

constexpr uint32_t kVmBase = 0x7E000000;
constexpr uint32_t kVmPages = 8192;

// Host frame of each 4 KiB page of the virtual window, per access kind; null means walk the page table first.
extern uint8_t* g_vmRead[kVmPages];
extern uint8_t* g_vmWrite[kVmPages];

// The frame of ea's window page, mapped for that kind of access; may run the game's page-fault handler.
uint8_t* vmMiss(uint32_t ea, bool write);
// A window access of 2 or 4 bytes that crosses into the next page, one byte at a time.
uint32_t rdSplit(uint32_t ea, int n);
void wrSplit(uint32_t ea, uint32_t v, int n);

// Where the addresses a store may make straight to memory end, as a signed 32-bit value (see belowMainEnd): at
// the start (nothing) while the watch is on, so that one comparison both finds main memory and keeps watched
// stores on the full path; storeSpan gives it as a length from 0x80000000 for the 64-bit checks.
[[gnu::always_inline]] inline int32_t storeEnd(uint8_t watch) { return watch ? INT32_MIN : int32_t(0xC8000000u); }
[[gnu::always_inline]] inline uint32_t storeSpan(int32_t end) { return uint32_t(end) - 0x80000000u; }

namespace detail {

// 0xC8000000-0xDFFFFFFF: hardware registers, the gather pipe and the EFB.
[[gnu::always_inline]] inline bool isIo(uint32_t ea) { return ea + 0x38000000u < 0x18000000u; }

// Everything outside the window 0x7E000000-0x7FFFFFFF is at g_base + ea.
[[gnu::always_inline]] inline bool isDirect(uint32_t ea) { return int32_t(ea) < int32_t(kVmBase); }

// 0x80000000-0xC7FFFFFF: MEM1 and its mirrors, the common case, decided by one comparison.
[[gnu::always_inline]] inline bool isMainMemory(uint32_t ea) { return ea - 0x80000000u < 0x48000000u; }
// The same as a signed comparison of the address itself: 0x80000000 is the smallest signed 32-bit value, so only
// the end needs comparing, and no subtraction comes first, so that the compiler checks a translated access on the
// register it already holds. (The interpreter keeps the form above: with this one its loop ran about a tenth
// slower.)
[[gnu::always_inline]] inline bool belowMainEnd(uint32_t ea) { return int32_t(ea) < int32_t(0xC8000000u); }

[[gnu::always_inline]] inline bool crossesPage(uint32_t ea, int n) { return (ea & 0xFFF) > 0x1000u - n; }

// MEM1 is mapped at two guest addresses: the compiler must not treat two guest addresses as separate bytes (and
// move a load of one above a store to the other), so it is not told how the offset from base was made. (Hiding
// the offset rather than the pointer leaves base + offset to the host's addressing.)
[[gnu::always_inline]] inline uint8_t* directPtr(uint8_t* base, uint32_t ea) {
    uintptr_t off = ea;
    asm("" : "+r"(off));
    return base + off;
}
[[gnu::always_inline]] inline uint8_t* directPtr(uint32_t ea) { return directPtr(g_base, ea); }

[[gnu::always_inline]] inline uint8_t* windowLoad(uint32_t ea) {
    uint8_t* page = g_vmRead[(ea - kVmBase) >> 12];
    if (!page) [[unlikely]] page = vmMiss(ea, false);
    return page + (ea & 0xFFF);
}

[[gnu::always_inline]] inline uint8_t* windowStore(uint32_t ea) {
    uint8_t* page = g_vmWrite[(ea - kVmBase) >> 12];
    if (!page) [[unlikely]] page = vmMiss(ea, true);
    return page + (ea & 0xFFF);
}

[[gnu::always_inline]] inline uint8_t bswap(uint8_t v) { return v; }
[[gnu::always_inline]] inline uint16_t bswap(uint16_t v) { return __builtin_bswap16(v); }
[[gnu::always_inline]] inline uint32_t bswap(uint32_t v) { return __builtin_bswap32(v); }

template <typename T>
[[gnu::always_inline]] inline T loadBe(const uint8_t* p) {
    T v;
    memcpy(&v, p, sizeof v);
    return bswap(v);
}

template <typename T>
[[gnu::always_inline]] inline void storeBe(uint8_t* p, T v) {
    v = bswap(v);
    memcpy(p, &v, sizeof v);
}

// A store to the write-gather pipe, as ioWrite makes it: the bytes go straight into the pipe's buffer, and only a
// completed burst leaves the inline path.
[[gnu::always_inline]] inline bool isGatherPipe(uint32_t ea) { return ea - kGatherPipe < 8u; }

template <typename T>
[[gnu::always_inline]] inline void pipeStore(T v) {
    const uint32_t length = g_gpLength;
    storeBe<T>(g_gpBytes + length, v);
    g_gpLength = length + uint32_t(sizeof(T));
    if (length + sizeof(T) >= 32) [[unlikely]] gxSendBurst();
}

// What an access that leaves main memory runs first (see rt::Held): nothing for the accessors that read every
// register from the context.
struct NoSpill {
    [[gnu::always_inline]] void operator()() const {}
};

// With g_base in base.
template <typename T, typename Spill = NoSpill>
[[gnu::always_inline]] inline uint32_t load(uint8_t* base, uint32_t ea, Spill spill = {}) {
    constexpr int n = sizeof(T);
    if (isMainMemory(ea)) [[likely]] return loadBe<T>(directPtr(base, ea));
    spill();
    // The slow paths' values as T too, so that the host compiler knows every path's value zero-extended and a
    // byte or halfword used as a 64-bit index needs no extension of its own after the paths join.
    if (isIo(ea)) [[unlikely]] return T(ioRead(ea, n));
    if (isDirect(ea)) [[likely]] return loadBe<T>(directPtr(base, ea));
    if constexpr (n > 1) {
        if (crossesPage(ea, n)) [[unlikely]] return T(rdSplit(ea, n));
    }
    return loadBe<T>(windowLoad(ea));
}

// The watch sees the value as the caller gave it; the hardware gets it masked to the size. With g_base in base
// and g_watch in watch.
template <typename T, typename Spill = NoSpill>
[[gnu::always_inline]] inline void store(uint8_t* base, uint8_t watch, uint32_t ea, uint32_t v, Spill spill = {}) {
    constexpr int n = sizeof(T);
    if (watch) [[unlikely]] watchStore(ea, v, n);
    if (isMainMemory(ea)) [[likely]] return storeBe<T>(directPtr(base, ea), T(v));
    spill();
    if (isGatherPipe(ea)) return pipeStore<T>(T(v));
    if (isIo(ea)) [[unlikely]] return ioWrite(ea, T(v), n);
    if (isDirect(ea)) [[likely]] return storeBe<T>(directPtr(base, ea), T(v));
    if constexpr (n > 1) {
        if (crossesPage(ea, n)) [[unlikely]] return wrSplit(ea, T(v), n);
    }
    storeBe<T>(windowStore(ea), T(v));
}

// A D-form access, the register and the displacement apart, so that the displacement goes into the host's
// addressing: base + register + displacement in 64 bits. That is the guest address wherever main memory's check
// of the 32-bit address passes, since a 16-bit displacement that wraps around 4 GiB ends within 32 KiB of 0 or
// of 4 GiB, far from main memory. Only the register's value is hidden from the compiler: two displacements from
// one register are two different bytes.
template <typename T, typename Spill = NoSpill>
[[gnu::always_inline]] inline uint32_t loadD(uint8_t* base, uint32_t r, int32_t disp, Spill spill = {}) {
    const uint32_t ea = r + uint32_t(disp);
    if (belowMainEnd(ea)) [[likely]] {
        uintptr_t off = r;
        asm("" : "+r"(off));
        return loadBe<T>(base + off + disp);
    }
    return load<T>(base, ea, spill);
}

template <typename T, typename Spill = NoSpill>
[[gnu::always_inline]] inline void storeD(uint8_t* base, int32_t end, uint32_t r, int32_t disp, uint32_t v,
                                          Spill spill = {}) {
    const uint32_t ea = r + uint32_t(disp);
    if (int32_t(ea) < end) [[likely]] {
        uintptr_t off = r;
        asm("" : "+r"(off));
        return storeBe<T>(base + off + disp, T(v));
    }
    store<T>(base, g_watch, ea, v, spill);
}

// An access through the sum of two registers and a displacement (an add whose result a D form uses next): the
// same, with the check on the 64-bit sum, since two registers' 32-bit sum may wrap into main memory (an index
// register holding a negative offset); that case takes the full path, which finds it with one more comparison.
// The register pointer and the index are hidden.
[[gnu::always_inline]] inline bool isMainMemory(uint64_t x) { return x - 0x80000000u < 0x48000000u; }

template <typename T, typename Spill = NoSpill>
[[gnu::always_inline]] inline uint32_t loadX(uint8_t* base, uint32_t a, uint32_t b, int32_t disp, Spill spill = {}) {
    const uint64_t x = uint64_t(a) + uint64_t(b) + uint64_t(int64_t(disp));
    if (isMainMemory(x)) [[likely]] {
        uint8_t* at = base + a;
        uintptr_t hb = b;
        asm("" : "+r"(at));
        asm("" : "+r"(hb));
        return loadBe<T>(at + hb + disp);
    }
    return load<T>(base, uint32_t(x), spill);
}

template <typename T, typename Spill = NoSpill>
[[gnu::always_inline]] inline void storeX(uint8_t* base, int32_t end, uint32_t a, uint32_t b, int32_t disp, uint32_t v,
                                          Spill spill = {}) {
    const uint64_t x = uint64_t(a) + uint64_t(b) + uint64_t(int64_t(disp));
    if (x - 0x80000000u < storeSpan(end)) [[likely]] {
        uint8_t* at = base + a;
        uintptr_t hb = b;
        asm("" : "+r"(at));
        asm("" : "+r"(hb));
        return storeBe<T>(at + hb + disp, T(v));
    }
    store<T>(base, g_watch, uint32_t(x), v, spill);
}

// The same through a register and an index the guest shifted left by sh (1 to 3) just before: the index goes in
// unshifted (and hidden), so that the host scales it in its addressing. The index is below 2^32; it comes as 64
// bits so that one the compiler already holds zero-extended (rt::rc::xorLow8) needs no extension of its own.
template <typename T, typename Spill = NoSpill>
[[gnu::always_inline]] inline uint32_t loadXs(uint8_t* base, uint32_t a, uint64_t idx, int32_t disp, uint32_t sh,
                                              Spill spill = {}) {
    const uint64_t x = uint64_t(a) + (uint64_t(idx) << sh) + uint64_t(int64_t(disp));
    if (isMainMemory(x)) [[likely]] {
        uint8_t* at = base + a;
        uintptr_t hi = idx;
        asm("" : "+r"(at));
        asm("" : "+r"(hi));
        return loadBe<T>(at + (hi << sh) + disp);
    }
    return load<T>(base, uint32_t(x), spill);
}

template <typename T, typename Spill = NoSpill>
[[gnu::always_inline]] inline void storeXs(uint8_t* base, int32_t end, uint32_t a, uint64_t idx, int32_t disp, uint32_t sh,
                                           uint32_t v, Spill spill = {}) {
    const uint64_t x = uint64_t(a) + (uint64_t(idx) << sh) + uint64_t(int64_t(disp));
    if (x - 0x80000000u < storeSpan(end)) [[likely]] {
        uint8_t* at = base + a;
        uintptr_t hi = idx;
        asm("" : "+r"(at));
        asm("" : "+r"(hi));
        return storeBe<T>(at + (hi << sh) + disp, T(v));
    }
    store<T>(base, g_watch, uint32_t(x), v, spill);
}

}  // namespace detail

[[gnu::always_inline]] inline uint32_t rd8(uint32_t ea) { return detail::load<uint8_t>(g_base, ea); }
[[gnu::always_inline]] inline uint32_t rd16(uint32_t ea) { return detail::load<uint16_t>(g_base, ea); }
[[gnu::always_inline]] inline uint32_t rd32(uint32_t ea) { return detail::load<uint32_t>(g_base, ea); }
[[gnu::always_inline]] inline uint64_t rd64(uint32_t ea) { return uint64_t(rd32(ea)) << 32 | rd32(ea + 4); }
[[gnu::always_inline]] inline uint32_t rd16r(uint32_t ea) { return detail::bswap(uint16_t(rd16(ea))); }
[[gnu::always_inline]] inline uint32_t rd32r(uint32_t ea) { return detail::bswap(rd32(ea)); }

[[gnu::always_inline]] inline void wr8(uint32_t ea, uint32_t v) { detail::store<uint8_t>(g_base, g_watch, ea, v); }
[[gnu::always_inline]] inline void wr16(uint32_t ea, uint32_t v) { detail::store<uint16_t>(g_base, g_watch, ea, v); }
[[gnu::always_inline]] inline void wr32(uint32_t ea, uint32_t v) { detail::store<uint32_t>(g_base, g_watch, ea, v); }
[[gnu::always_inline]] inline void wr64(uint32_t ea, uint64_t v) {
    wr32(ea, uint32_t(v >> 32));
    wr32(ea + 4, uint32_t(v));
}
// The D forms (see detail::loadD): register value and displacement.
[[gnu::always_inline]] inline uint32_t rd8(uint32_t r, int32_t d) { return detail::loadD<uint8_t>(g_base, r, d); }
[[gnu::always_inline]] inline uint32_t rd16(uint32_t r, int32_t d) { return detail::loadD<uint16_t>(g_base, r, d); }
[[gnu::always_inline]] inline uint32_t rd32(uint32_t r, int32_t d) { return detail::loadD<uint32_t>(g_base, r, d); }
[[gnu::always_inline]] inline uint64_t rd64(uint32_t r, int32_t d) { return uint64_t(rd32(r, d)) << 32 | rd32(r, d + 4); }
[[gnu::always_inline]] inline void wr8(uint32_t r, int32_t d, uint32_t v) { detail::storeD<uint8_t>(g_base, storeEnd(g_watch), r, d, v); }
[[gnu::always_inline]] inline void wr16(uint32_t r, int32_t d, uint32_t v) { detail::storeD<uint16_t>(g_base, storeEnd(g_watch), r, d, v); }
[[gnu::always_inline]] inline void wr32(uint32_t r, int32_t d, uint32_t v) { detail::storeD<uint32_t>(g_base, storeEnd(g_watch), r, d, v); }
[[gnu::always_inline]] inline void wr64(uint32_t r, int32_t d, uint64_t v) {
    wr32(r, d, uint32_t(v >> 32));
    wr32(r, d + 4, uint32_t(v));
}
[[gnu::always_inline]] inline uint32_t rd8(uint32_t a, uint32_t b, int32_t d) { return detail::loadX<uint8_t>(g_base, a, b, d); }
[[gnu::always_inline]] inline uint32_t rd16(uint32_t a, uint32_t b, int32_t d) { return detail::loadX<uint16_t>(g_base, a, b, d); }
[[gnu::always_inline]] inline uint32_t rd32(uint32_t a, uint32_t b, int32_t d) { return detail::loadX<uint32_t>(g_base, a, b, d); }
[[gnu::always_inline]] inline uint64_t rd64(uint32_t a, uint32_t b, int32_t d) { return uint64_t(rd32(a, b, d)) << 32 | rd32(a, b, d + 4); }
[[gnu::always_inline]] inline void wr8(uint32_t a, uint32_t b, int32_t d, uint32_t v) { detail::storeX<uint8_t>(g_base, storeEnd(g_watch), a, b, d, v); }
[[gnu::always_inline]] inline void wr16(uint32_t a, uint32_t b, int32_t d, uint32_t v) { detail::storeX<uint16_t>(g_base, storeEnd(g_watch), a, b, d, v); }
[[gnu::always_inline]] inline void wr32(uint32_t a, uint32_t b, int32_t d, uint32_t v) { detail::storeX<uint32_t>(g_base, storeEnd(g_watch), a, b, d, v); }
[[gnu::always_inline]] inline void wr64(uint32_t a, uint32_t b, int32_t d, uint64_t v) {
    wr32(a, b, d, uint32_t(v >> 32));
    wr32(a, b, d + 4, uint32_t(v));
}
[[gnu::always_inline]] inline uint32_t rd8(uint32_t a, uint64_t i, int32_t d, uint32_t sh) { return detail::loadXs<uint8_t>(g_base, a, i, d, sh); }
[[gnu::always_inline]] inline uint32_t rd16(uint32_t a, uint64_t i, int32_t d, uint32_t sh) { return detail::loadXs<uint16_t>(g_base, a, i, d, sh); }
[[gnu::always_inline]] inline uint32_t rd32(uint32_t a, uint64_t i, int32_t d, uint32_t sh) { return detail::loadXs<uint32_t>(g_base, a, i, d, sh); }
[[gnu::always_inline]] inline uint64_t rd64(uint32_t a, uint64_t i, int32_t d, uint32_t sh) { return uint64_t(rd32(a, i, d, sh)) << 32 | rd32(a, i, d + 4, sh); }
[[gnu::always_inline]] inline void wr8(uint32_t a, uint64_t i, int32_t d, uint32_t sh, uint32_t v) { detail::storeXs<uint8_t>(g_base, storeEnd(g_watch), a, i, d, sh, v); }
[[gnu::always_inline]] inline void wr16(uint32_t a, uint64_t i, int32_t d, uint32_t sh, uint32_t v) { detail::storeXs<uint16_t>(g_base, storeEnd(g_watch), a, i, d, sh, v); }
[[gnu::always_inline]] inline void wr32(uint32_t a, uint64_t i, int32_t d, uint32_t sh, uint32_t v) { detail::storeXs<uint32_t>(g_base, storeEnd(g_watch), a, i, d, sh, v); }
[[gnu::always_inline]] inline void wr64(uint32_t a, uint64_t i, int32_t d, uint32_t sh, uint64_t v) {
    wr32(a, i, d, sh, uint32_t(v >> 32));
    wr32(a, i, d + 4, sh, uint32_t(v));
}
[[gnu::always_inline]] inline void wr16r(uint32_t ea, uint32_t v) { wr16(ea, detail::bswap(uint16_t(v))); }
[[gnu::always_inline]] inline void wr32r(uint32_t ea, uint32_t v) { wr32(ea, detail::bswap(v)); }

// The same accesses with g_base and g_watch as a translated function holds them in its locals (read again after
// everything it calls): a guest store goes through a byte pointer, which the compiler must assume may change
// either global, so the forms above read both again after every store. A function that holds guest registers in
// locals passes spill, which writes them back into the context: an access that leaves main memory runs it first,
// since the game's page-fault handler is shown the context (and a device may reach anything that is).
// storeEnd: see storeEnd().
struct Held {
    uint8_t* base;
    uint8_t watch;
    int32_t storeEnd;
};
[[gnu::always_inline]] inline Held held() { return {g_base, g_watch, storeEnd(g_watch)}; }

#define CVN_HELD(S) template <typename S> [[gnu::always_inline]] inline
CVN_HELD(S) uint32_t rd8(Held m, S s, uint32_t ea) { return detail::load<uint8_t>(m.base, ea, s); }
CVN_HELD(S) uint32_t rd16(Held m, S s, uint32_t ea) { return detail::load<uint16_t>(m.base, ea, s); }
CVN_HELD(S) uint32_t rd32(Held m, S s, uint32_t ea) { return detail::load<uint32_t>(m.base, ea, s); }
CVN_HELD(S) uint64_t rd64(Held m, S s, uint32_t ea) { return uint64_t(rd32(m, s, ea)) << 32 | rd32(m, s, ea + 4); }
CVN_HELD(S) uint32_t rd16r(Held m, S s, uint32_t ea) { return detail::bswap(uint16_t(rd16(m, s, ea))); }
CVN_HELD(S) uint32_t rd32r(Held m, S s, uint32_t ea) { return detail::bswap(rd32(m, s, ea)); }

CVN_HELD(S) void wr8(Held m, S s, uint32_t ea, uint32_t v) { detail::store<uint8_t>(m.base, m.watch, ea, v, s); }
CVN_HELD(S) void wr16(Held m, S s, uint32_t ea, uint32_t v) { detail::store<uint16_t>(m.base, m.watch, ea, v, s); }
CVN_HELD(S) void wr32(Held m, S s, uint32_t ea, uint32_t v) { detail::store<uint32_t>(m.base, m.watch, ea, v, s); }
CVN_HELD(S) void wr64(Held m, S s, uint32_t ea, uint64_t v) {
    wr32(m, s, ea, uint32_t(v >> 32));
    wr32(m, s, ea + 4, uint32_t(v));
}

// The D forms (see detail::loadD): register value and displacement.
CVN_HELD(S) uint32_t rd8(Held m, S s, uint32_t r, int32_t d) { return detail::loadD<uint8_t>(m.base, r, d, s); }
CVN_HELD(S) uint32_t rd16(Held m, S s, uint32_t r, int32_t d) { return detail::loadD<uint16_t>(m.base, r, d, s); }
CVN_HELD(S) uint32_t rd32(Held m, S s, uint32_t r, int32_t d) { return detail::loadD<uint32_t>(m.base, r, d, s); }
CVN_HELD(S) uint64_t rd64(Held m, S s, uint32_t r, int32_t d) {
    return uint64_t(rd32(m, s, r, d)) << 32 | rd32(m, s, r, d + 4);
}
CVN_HELD(S) void wr8(Held m, S s, uint32_t r, int32_t d, uint32_t v) { detail::storeD<uint8_t>(m.base, m.storeEnd, r, d, v, s); }
CVN_HELD(S) void wr16(Held m, S s, uint32_t r, int32_t d, uint32_t v) { detail::storeD<uint16_t>(m.base, m.storeEnd, r, d, v, s); }
CVN_HELD(S) void wr32(Held m, S s, uint32_t r, int32_t d, uint32_t v) { detail::storeD<uint32_t>(m.base, m.storeEnd, r, d, v, s); }
CVN_HELD(S) void wr64(Held m, S s, uint32_t r, int32_t d, uint64_t v) {
    wr32(m, s, r, d, uint32_t(v >> 32));
    wr32(m, s, r, d + 4, uint32_t(v));
}
// The two-register forms (see detail::loadX).
CVN_HELD(S) uint32_t rd8(Held m, S s, uint32_t a, uint32_t b, int32_t d) { return detail::loadX<uint8_t>(m.base, a, b, d, s); }
CVN_HELD(S) uint32_t rd16(Held m, S s, uint32_t a, uint32_t b, int32_t d) { return detail::loadX<uint16_t>(m.base, a, b, d, s); }
CVN_HELD(S) uint32_t rd32(Held m, S s, uint32_t a, uint32_t b, int32_t d) { return detail::loadX<uint32_t>(m.base, a, b, d, s); }
CVN_HELD(S) uint64_t rd64(Held m, S s, uint32_t a, uint32_t b, int32_t d) {
    return uint64_t(rd32(m, s, a, b, d)) << 32 | rd32(m, s, a, b, d + 4);
}
CVN_HELD(S) void wr8(Held m, S s, uint32_t a, uint32_t b, int32_t d, uint32_t v) { detail::storeX<uint8_t>(m.base, m.storeEnd, a, b, d, v, s); }
CVN_HELD(S) void wr16(Held m, S s, uint32_t a, uint32_t b, int32_t d, uint32_t v) { detail::storeX<uint16_t>(m.base, m.storeEnd, a, b, d, v, s); }
CVN_HELD(S) void wr32(Held m, S s, uint32_t a, uint32_t b, int32_t d, uint32_t v) { detail::storeX<uint32_t>(m.base, m.storeEnd, a, b, d, v, s); }
CVN_HELD(S) void wr64(Held m, S s, uint32_t a, uint32_t b, int32_t d, uint64_t v) {
    wr32(m, s, a, b, d, uint32_t(v >> 32));
    wr32(m, s, a, b, d + 4, uint32_t(v));
}
// The scaled-index forms (see detail::loadXs).
CVN_HELD(S) uint32_t rd8(Held m, S s, uint32_t a, uint64_t i, int32_t d, uint32_t sh) { return detail::loadXs<uint8_t>(m.base, a, i, d, sh, s); }
CVN_HELD(S) uint32_t rd16(Held m, S s, uint32_t a, uint64_t i, int32_t d, uint32_t sh) { return detail::loadXs<uint16_t>(m.base, a, i, d, sh, s); }
CVN_HELD(S) uint32_t rd32(Held m, S s, uint32_t a, uint64_t i, int32_t d, uint32_t sh) { return detail::loadXs<uint32_t>(m.base, a, i, d, sh, s); }
CVN_HELD(S) uint64_t rd64(Held m, S s, uint32_t a, uint64_t i, int32_t d, uint32_t sh) {
    return uint64_t(rd32(m, s, a, i, d, sh)) << 32 | rd32(m, s, a, i, d + 4, sh);
}
CVN_HELD(S) void wr8(Held m, S s, uint32_t a, uint64_t i, int32_t d, uint32_t sh, uint32_t v) { detail::storeXs<uint8_t>(m.base, m.storeEnd, a, i, d, sh, v, s); }
CVN_HELD(S) void wr16(Held m, S s, uint32_t a, uint64_t i, int32_t d, uint32_t sh, uint32_t v) { detail::storeXs<uint16_t>(m.base, m.storeEnd, a, i, d, sh, v, s); }
CVN_HELD(S) void wr32(Held m, S s, uint32_t a, uint64_t i, int32_t d, uint32_t sh, uint32_t v) { detail::storeXs<uint32_t>(m.base, m.storeEnd, a, i, d, sh, v, s); }
CVN_HELD(S) void wr64(Held m, S s, uint32_t a, uint64_t i, int32_t d, uint32_t sh, uint64_t v) {
    wr32(m, s, a, i, d, sh, uint32_t(v >> 32));
    wr32(m, s, a, i, d + 4, sh, uint32_t(v));
}
CVN_HELD(S) void wr16r(Held m, S s, uint32_t ea, uint32_t v) { wr16(m, s, ea, detail::bswap(uint16_t(v))); }
CVN_HELD(S) void wr32r(Held m, S s, uint32_t ea, uint32_t v) { wr32(m, s, ea, detail::bswap(v)); }
#undef CVN_HELD

// lfs: the PowerPC load-single conversion, exact for every word (NaNs kept signalling). Every word but infinities
// and NaNs widens exactly in the host conversion, denormals included (the host keeps denormals); the host would
// quiet a signalling NaN, which the console keeps.
[[gnu::always_inline]] inline double s2d(uint32_t bits) {
    if ((bits & 0x7F800000u) != 0x7F800000u) [[likely]] return double(std::bit_cast<float>(bits));
    return std::bit_cast<double>(uint64_t(bits & 0xC0000000) << 32 | uint64_t(7) << 59 | uint64_t(bits & 0x3FFFFFFF) << 29);
}

// stfs: the PowerPC store-single conversion; it truncates, and out of the single range it only drops bits.
[[gnu::always_inline]] inline uint32_t d2s(double x) {
    const uint64_t b = std::bit_cast<uint64_t>(x);
    const uint32_t e = uint32_t(b >> 52) & 0x7FF;
    if ((b << 1) == 0 || e > 896 || e < 874) return uint32_t(b >> 32 & 0xC0000000) | uint32_t(b >> 29 & 0x3FFFFFFF);
    const uint32_t m = uint32_t(b >> 21) | 0x80000000;
    return (m >> (905 - e)) | uint32_t(b >> 32 & 0x80000000);
}

}  // namespace rt
