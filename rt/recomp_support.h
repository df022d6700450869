// What translated guest code needs beyond the accessors and the processor routines: the entry trace and the
// small inline forms of compares, record bits, CR bits, the interrupt poll, single rounding and the float types
// of the quantized loads and stores.
#pragma once

#include "rt/cpu.h"
#include "rt/debug.h"
#include "rt/events.h"
#include "rt/fiber.h"
#include "rt/guest_access.h"
#include "rt/interpreter.h"
#include "rt/log.h"
#include "rt/memory.h"
#include "rt/os_hooks.h"
#include "rt/region.h"
#include "rt/threads.h"

#include <bit>
#include <cmath>
#include <cstdint>

// The write-back that a function holding its registers in locals hands each access (tools/recomp/regcache.cpp):
// the registers by value, so that none has its address taken on the access's fast path.
#define CVN_SPILL [=, &ctx]() __attribute__((always_inline))
// The usual access's write-back: the function's CVN_WB of the masks given in hex digits alone.
#define CVN_S(g, f, o) CVN_SPILL { CVN_WB(0x##g##u, 0x##f##u, 0x##o##u) }
// A translated function's entry trace.
#define CVN_ENTER(addr) if (rt::g_trace) [[unlikely]] rt::traceEnter(ctx, addr)

// Short forms of what a translated function says often (tools/recomp/regcache.cpp, compactGroup); addresses are
// given as eight hex digits, masks as hex digits alone.
// Compares into a CR field with XER's SO bit held in so_; of the operands a field holds in caN_ and cbN_.
#define CVN_CS(a, b) rt::rc::cmpS(a, b, so_)
#define CVN_CU(a, b) rt::rc::cmpU(a, b, so_)
#define CVN_HS(n) rt::rc::cmpS(ca##n##_, cb##n##_, so_)
#define CVN_HU(n) rt::rc::cmpU(ca##n##_, cb##n##_, so_)
#define CVN_REC(v) rt::rc::recordValue(so_, v)
// Signed compares of two words (branch conditions).
#define CVN_EQS(a, b) (int32_t(a) == int32_t(b))
#define CVN_LTS(a, b) (int32_t(a) < int32_t(b))
#define CVN_GTS(a, b) (int32_t(a) > int32_t(b))
// Register n's double where its float may lead (rt::rc::lazy), and e rounded to single into register n, its
// float held too.
#define CVN_LAZY(n) rt::rc::lazy(fp##n, fs##n, st##n)
#define CVN_SINGLE(n, ...) { const double v = double(float(__VA_ARGS__)); fp##n = v; fq##n = v; fs##n = float(v); }
// CR field n written in an access's write-back from a compare, of the operands given or held (H).
#define CVN_XS(n, a, b) ctx.cr[n] = CVN_CS(a, b);
#define CVN_XU(n, a, b) ctx.cr[n] = CVN_CU(a, b);
#define CVN_XHS(n) ctx.cr[n] = CVN_HS(n);
#define CVN_XHU(n) ctx.cr[n] = CVN_HU(n);
// An access's write-back that also writes CR fields from their compares (the statements after the masks).
#define CVN_SK(g, f, o, ...) CVN_SPILL { CVN_WB(0x##g##u, 0x##f##u, 0x##o##u) __VA_ARGS__ }
// The accessors rt::rdN and rt::wrN (n: 8, 16, 16r ...) of a function that holds its registers: with the usual
// write-back by its masks, or with the write-back given (RDX, WRX); then the accessor's own arguments.
#define CVN_RD(n, g, f, o, ...) rt::rd##n(mem_, CVN_S(g, f, o), __VA_ARGS__)
#define CVN_WR(n, g, f, o, ...) rt::wr##n(mem_, CVN_S(g, f, o), __VA_ARGS__)
#define CVN_RDX(n, s, ...) rt::rd##n(mem_, s, __VA_ARGS__)
#define CVN_WRX(n, s, ...) rt::wr##n(mem_, s, __VA_ARGS__)
// A back edge to the loop head at a: the poll, whose cold path P<a> is taken after the statements given (the
// fields it needs), else on to L<a>; BACK2 runs the same statements before the poll too.
#define CVN_BACK0(a) if (rt::rc::irqPending()) [[unlikely]] { goto P##a; } goto L##a;
#define CVN_BACK(a, ...) if (rt::rc::irqPending()) [[unlikely]] { __VA_ARGS__ goto P##a; } goto L##a;
#define CVN_BACK2(a, ...) { __VA_ARGS__ CVN_BACK(a, __VA_ARGS__) }
// A poll's cold path: the safepoint with everything held written back and read again, then the loop head; SAFE_IF
// goes on only while the condition holds (what the code at the head takes for granted), else the interpreter
// runs the rest of the function.
#define CVN_SAFE(a) { { CVN_FLUSH rt::safepoint(ctx, 0x##a##u); CVN_RELOAD } goto L##a; }
#define CVN_SAFE_IF(a, ...) \
    { { CVN_FLUSH rt::safepoint(ctx, 0x##a##u); CVN_RELOAD } if (__VA_ARGS__) { goto L##a; } { CVN_FLUSH rt::interpretRest(ctx, 0x##a##u); return; } }
// A call that takes the context (the statement given): everything held written back before it and read again
// after it; CALL of the translated function at a.
#define CVN_AROUND(...) { CVN_FLUSH __VA_ARGS__ CVN_RELOAD }
#define CVN_CALL(a) CVN_AROUND(f_##a(ctx);)
// The stack pointer (r1), which a function leaves in the context.
#define CVN_R1 ctx.gpr[1]
// A held register written back to the context (S) and read again from it (L): general register n (G), a
// floating-point register's ps0 (P) and ps1 (Q), CR field n (C).
#define CVN_SG(n) ctx.gpr[n] = gr##n;
#define CVN_LG(n) gr##n = ctx.gpr[n];
#define CVN_SP(n) ctx.ps0[n] = fp##n;
#define CVN_LP(n) fp##n = ctx.ps0[n];
#define CVN_SQ(n) ctx.ps1[n] = fq##n;
#define CVN_LQ(n) fq##n = ctx.ps1[n];
#define CVN_SC(n) ctx.cr[n] = cr##n;
#define CVN_LC(n) cr##n = ctx.cr[n];
// An access whose address e is held in a local (ea) for the statements given.
#define CVN_EA(e, ...) { const uint32_t ea = e; __VA_ARGS__ }
// slw and srw: d = s shifted by b's low six bits.
#define CVN_SLW(d, s, b) { const uint32_t n = b & 0x3F; d = n >= 32 ? 0u : s << n; }
#define CVN_SRW(d, s, b) { const uint32_t n = b & 0x3F; d = n >= 32 ? 0u : s >> n; }

namespace rt {

// The paired moves for a function that holds its registers in locals: their write-back (spill) first when the
// pair's bytes leave main memory, as for the accessors (see rt::Held).
template <typename S>
[[gnu::always_inline]] inline void psqLoadPair(S spill, uint32_t ea, bool w, uint32_t gqr, double out[2]) {
    if (!detail::isMainMemory(ea) || !detail::isMainMemory(ea + 7)) [[unlikely]] spill();
    psqLoadPair(ea, w, gqr, out);
}
template <typename S>
[[gnu::always_inline]] inline void psqStorePair(S spill, uint32_t ea, double v0, double v1, bool w, uint32_t gqr) {
    if (!detail::isMainMemory(ea) || !detail::isMainMemory(ea + 7)) [[unlikely]] spill();
    psqStorePair(ea, v0, v1, w, gqr);
}

namespace rc {

[[gnu::always_inline]] inline uint8_t cmpS(uint32_t a, uint32_t b, uint32_t so) {
    return uint8_t((int32_t(a) < int32_t(b) ? 8 : int32_t(a) > int32_t(b) ? 4 : 2) | so);
}
[[gnu::always_inline]] inline uint8_t cmpU(uint32_t a, uint32_t b, uint32_t so) {
    return uint8_t((a < b ? 8 : a > b ? 4 : 2) | so);
}
// A field that translated code holds as the compare of two locals where some ways in know it as one and others
// only as its value: rawField(v) stands for the value (above 32 bits, where no compare's operand is), fieldS and
// fieldU give the field from either.
[[gnu::always_inline]] inline uint64_t rawField(uint8_t v) { return uint64_t(1) << 32 | v; }
[[gnu::always_inline]] inline uint8_t fieldS(uint64_t a, uint32_t b, uint32_t so) {
    return a >> 32 ? uint8_t(a) : cmpS(uint32_t(a), b, so);
}
[[gnu::always_inline]] inline uint8_t fieldU(uint64_t a, uint32_t b, uint32_t so) {
    return a >> 32 ? uint8_t(a) : cmpU(uint32_t(a), b, so);
}
[[gnu::always_inline]] inline void record(Ctx& c, uint32_t v) { c.cr[0] = cmpS(v, 0, c.xerSo); }
// The record bit's field-0 value with XER's SO bit so, for code that holds field 0 and SO itself.
[[gnu::always_inline]] inline uint8_t recordValue(uint32_t so, uint32_t v) { return cmpS(v, 0, so); }
[[gnu::always_inline]] inline uint32_t crBit(const Ctx& c, uint32_t bit) { return (c.cr[bit >> 2] >> (3 - (bit & 3))) & 1; }
[[gnu::always_inline]] inline void setCrBit(Ctx& c, uint32_t bit, uint32_t v) {
    const uint8_t m = uint8_t(8 >> (bit & 3));
    c.cr[bit >> 2] = v ? uint8_t(c.cr[bit >> 2] | m) : uint8_t(c.cr[bit >> 2] & ~m);
}
// The low word of a sum of zero-extended terms; what carries out is CA.
[[gnu::always_inline]] inline uint32_t carry(Ctx& c, uint64_t sum) {
    c.xerCa = uint32_t(sum >> 32);
    return uint32_t(sum);
}
[[gnu::always_inline]] inline uint32_t sraw(Ctx& c, uint32_t s, uint32_t n) {
    if (n >= 32) {
        c.xerCa = s >> 31;
        return uint32_t(int32_t(s) >> 31);
    }
    c.xerCa = (int32_t(s) < 0 && (s & ((1u << n) - 1))) ? 1 : 0;
    return uint32_t(int32_t(s) >> n);
}
// The same for code that holds CA itself (in ca): a CA that nothing reads before it is written again is then
// never stored.
[[gnu::always_inline]] inline uint32_t carry(uint32_t& ca, uint64_t sum) {
    ca = uint32_t(sum >> 32);
    return uint32_t(sum);
}
[[gnu::always_inline]] inline uint32_t sraw(uint32_t& ca, uint32_t s, uint32_t n) {
    ca = n >= 32 ? s >> 31 : (int32_t(s) < 0 && (s & ((1u << n) - 1))) ? 1 : 0;
    return uint32_t(int32_t(s) >> (n >= 32 ? 31 : n));
}
[[gnu::always_inline]] inline uint32_t divw(uint32_t x, uint32_t y) {
    return (y == 0 || (x == 0x80000000u && y == 0xFFFFFFFFu)) ? uint32_t(int32_t(x) >> 31) : uint32_t(int32_t(x) / int32_t(y));
}
[[gnu::always_inline]] inline uint32_t sext16(uint32_t v) { return uint32_t(int32_t(int16_t(v))); }
// Raised by other threads: one relaxed 32-bit load per taken back edge, never hoisted out of the loop.
[[gnu::always_inline]] inline bool irqPending() { return g_irqPending.load(std::memory_order_relaxed) != 0; }
// A floating-point compare into field crf and FPSCR's FPCC.
[[gnu::always_inline]] inline void fcmp(Ctx& c, uint32_t crf, double a, double b) {
    const uint8_t v = (a != a || b != b) ? 1 : a < b ? 8 : a > b ? 4 : 2;
    c.cr[crf] = v;
    c.fpscr = (c.fpscr & 0xFFFF0FFF) | uint32_t(v) << 12;
}
[[gnu::always_inline]] inline uint64_t bitsOf(double d) { return std::bit_cast<uint64_t>(d); }
[[gnu::always_inline]] inline double fromBits(uint64_t b) { return std::bit_cast<double>(b); }

// Rounded to single precision (nearest, ties to even) and widened back.
[[gnu::always_inline]] inline double single(double v) { return double(float(v)); }
// Registers whose single a function also holds in a float local: what holds in ps0 is s2d of the float's bits,
// so the single-precision forms can run on the floats. A product of two singles is exact in double, and double
// rounding of one sum, difference, product or quotient of singles gives the single that rounding once gives
// (53 >= 2 x 24 + 2), so the float forms give the required results except for NaNs; the multiply-adds round the
// fused double result to single, which the fused float form matches except near a tie, so the quick form is
// checked against the double one. A NaN, or a mismatch, takes the double form's own result through kept().

// An identity the compiler cannot see through: the rare path stays a branch and the quick result stays the one
// the next instruction waits for.
[[gnu::noinline, gnu::cold]] inline double kept(double v) { return v; }

// x * y + z and x * y - z rounded once to single (the host's fused forms; only with g_hostFma).
[[gnu::always_inline]] inline float fmaddHw(float x, float y, float z) {
    asm("vfmadd231ss %2, %1, %0" : "+x"(z) : "x"(x), "x"(y));
    return z;
}
[[gnu::always_inline]] inline float fmsubHw(float x, float y, float z) {
    asm("vfmsub231ss %2, %1, %0" : "+x"(z) : "x"(x), "x"(y));
    return z;
}
// single(fma(x, y, z)) and single(fma(x, y, -z)) of singles with the same host's instructions: widened, fused in
// double, rounded to single (the three-operand forms need no clearing of their destinations first).
#define CVN_FUSED_SINGLE(op)                                                                                        \
    double xd, yd, r;                                                                                               \
    float out;                                                                                                      \
    asm("vcvtss2sd %[x], %[x], %[xd]\n\tvcvtss2sd %[y], %[y], %[yd]\n\tvcvtss2sd %[z], %[z], %[r]\n\t" op        \
        " %[yd], %[xd], %[r]\n\tvcvtsd2ss %[r], %[r], %[out]"                                                        \
        : [xd] "=&x"(xd), [yd] "=&x"(yd), [r] "=&x"(r), [out] "=x"(out)                                             \
        : [x] "x"(x), [y] "x"(y), [z] "x"(z));                                                                      \
    return out;
[[gnu::always_inline]] inline float fmaddSingleHw(float x, float y, float z) { CVN_FUSED_SINGLE("vfmadd231sd") }
[[gnu::always_inline]] inline float fmsubSingleHw(float x, float y, float z) { CVN_FUSED_SINGLE("vfmsub231sd") }
#undef CVN_FUSED_SINGLE

// The low byte of x ^ y where x holds a zero-extended byte, as one byte-wide xor, so that it stays zero-extended:
// a table index made of a loaded byte and a running value (table-driven checksums and hashes) then waits one
// operation less on that value than a full xor and an extension of its low byte.
[[gnu::always_inline]] inline uint64_t xorLow8(uint64_t x, uint32_t y) {
    asm("xorb %b1, %b0" : "+q"(x) : "q"(y));
    return x;
}

// Back from a routine that had the context: the float local of a register the code after it holds as single is
// set again from ps0, false when ps0 holds no single any more.
[[gnu::always_inline]] inline bool reshadow(double d, float& f) {
    const uint32_t w = d2s(d);
    if (bitsOf(s2d(w)) != bitsOf(d)) return false;
    f = std::bit_cast<float>(w);
    return true;
}

// A register whose doubles lag behind its float (st set: ps0 and ps1 are both s2d of the float's bits, as after
// lfs or a single-precision form): its double when read, and both written out.
[[gnu::always_inline]] inline double lazy(double d, float f, bool st) {
    return st ? s2d(std::bit_cast<uint32_t>(f)) : d;
}
[[gnu::always_inline]] inline void settle(double& d0, double& d1, float f, bool& st) {
    if (st) d0 = d1 = s2d(std::bit_cast<uint32_t>(f));
    st = false;
}

// The write-back at an access that leaves main memory (see rt::Held): the values v into dst at the indices I
// whose bits are set in mask (a constant, so that the compiler keeps none of the others for it).
template <unsigned... I, typename T, typename... V>
[[gnu::always_inline]] inline void put(T* dst, uint32_t mask, V... v) {
    static_assert(sizeof...(I) == sizeof...(V));
    ((mask >> I & 1 ? void(dst[I] = v) : void()), ...);
}

// The same for the registers in lazy whose doubles lag:
// those in leading get both slots from their float, the next of singles (in register order).
[[gnu::noinline, gnu::cold]] inline void spillSingles(Ctx& c, uint32_t lazy, uint32_t leading, const float* singles) {
    for (uint32_t r = 0, k = 0; r < 32; ++r) {
        if (!(lazy & (1u << r))) continue;
        if (leading & (1u << r)) c.ps0[r] = c.ps1[r] = s2d(std::bit_cast<uint32_t>(singles[k]));
        ++k;
    }
}

// Sign-bit moves on the bit pattern: NaNs and zeros keep everything else.
constexpr uint64_t kSignBit = 0x8000000000000000ull;
[[gnu::always_inline]] inline double flip(double v) { return fromBits(bitsOf(v) ^ kSignBit); }
[[gnu::always_inline]] inline double clearSign(double v) { return fromBits(bitsOf(v) & ~kSignBit); }
[[gnu::always_inline]] inline double setSign(double v) { return fromBits(bitsOf(v) | kSignBit); }
[[gnu::always_inline]] inline float flip(float v) { return std::bit_cast<float>(std::bit_cast<uint32_t>(v) ^ 0x80000000u); }
[[gnu::always_inline]] inline float clearSign(float v) { return std::bit_cast<float>(std::bit_cast<uint32_t>(v) & 0x7FFFFFFFu); }
[[gnu::always_inline]] inline float setSign(float v) { return std::bit_cast<float>(std::bit_cast<uint32_t>(v) | 0x80000000u); }

}  // namespace rc
}  // namespace rt
