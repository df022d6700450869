// The PowerPC interpreter: guest code without a translated function, run one instruction at a time on the same
// register file, processor routines and memory rule as the translated code, so that the two call each other
// freely and leave the same state.
#include "rt/interpreter.h"

#include "rt/guest_access.h"
#include "rt/interp_decode.h"
#include "rt/log.h"
#include "rt/memory.h"
#include "rt/region.h"
#include "rt/threads.h"

#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <iterator>

namespace rt {

namespace {

using namespace interp;

// These three belong to logStart: whether the environment was read, what it said, and whether a
// first start was already logged.
bool s_envRead = false;
bool s_interpLog = false;
bool s_logged = false;
// Each return in run adds that run's own count first. A nested run adds only its own instructions,
// so nothing is counted twice, but a run still in progress is missing from the sum.
uint64_t s_executed = 0;  // by runs that have returned

// Declared ahead because call and run use each other: a linked guest branch to untranslated code
// starts a nested run, so host stack depth follows guest call depth.
void run(Ctx& c, uint32_t pc);

// A guest call: the release's function when it has one there (a translation or a hook), else more guest code.
void call(Ctx& c, uint32_t target) {
    if (const GuestFn fn = lookupFn(target)) fn(c);
    else run(c, target);
}

// A branch without link to a hooked function: the hook, which replaces the guest's words there. Any other target,
// translated or not, is interpreted on. Every taken loop branch asks: a release without hooks answers at once.
GuestFn hookAt(uint32_t target) {
    if (!anyHooked()) return nullptr;
    const GuestFn fn = lookupFn(target);
    // Having a function is not enough, since a translated target has one too. The branch leaves
    // the interpreter only when lookupOrig also has an entry for the address.
    return fn && lookupOrig(target) ? fn : nullptr;
}

// Every rotate mask, by the MB and ME fields together (bits 1-10 of the word): one load in place of the
// comparison and the shifts.
constexpr std::array<uint32_t, 1024> kRotateMasks = [] {
    // The index is MB * 32 + ME, matching the field order in the word. Index 29 (MB 0, ME 29)
    // holds 0xFFFFFFFC, and index 543 (MB 16, ME 31) holds 0x0000FFFF.
    std::array<uint32_t, 1024> t{};
    for (uint32_t i = 0; i < 1024; ++i) t[i] = rotMask(i >> 5, i & 31);
    return t;
}();

inline uint32_t rotateMask(uint32_t w) { return kRotateMasks[(w >> 1) & 0x3FF]; }

// Returns a four-bit condition field: 8 less, 4 greater, 2 equal, with so as the lowest bit, so so
// must be 0 or 1. For 0xFFFFFFFF against 1 this signed form gives 8, while cmpU gives 4.
inline uint8_t cmpS(uint32_t a, uint32_t b, uint32_t so) {
    return uint8_t((int32_t(a) < int32_t(b) ? 8 : int32_t(a) > int32_t(b) ? 4 : 2) | so);
}

inline uint8_t cmpU(uint32_t a, uint32_t b, uint32_t so) { return uint8_t((a < b ? 8 : a > b ? 4 : 2) | so); }

// The record forms compare the result with zero as a signed number, even after unsigned
// operations: a quotient of 0x80000000 from divwu sets "less".
inline void record(Ctx& c, uint32_t v) { c.cr[0] = cmpS(v, 0, c.xerSo); }

// Bits are numbered from the most significant, four to an element of cr. Bit 30 is in cr[7] (30 >>
// 2) and is shifted down by 3 - 2 = 1, the "equal" bit of field 7. The result is 0 or 1.
inline uint32_t crBit(const Ctx& c, uint32_t bit) { return (c.cr[bit >> 2] >> (3 - (bit & 3))) & 1; }

// Changes one bit and keeps the other three of its field. For bit 30 the mask is 8 >> 2 = 2 in
// cr[7]; any nonzero v sets the bit.
inline void setCrBit(Ctx& c, uint32_t bit, uint32_t v) {
    const uint8_t m = uint8_t(8 >> (bit & 3));
    c.cr[bit >> 2] = v ? c.cr[bit >> 2] | m : c.cr[bit >> 2] & ~m;
}

// The low word of a sum of zero-extended 32-bit terms; what carries out of it is CA.
inline uint32_t carry(Ctx& c, uint64_t sum) {
    // The largest sum the callers form is 0xFFFFFFFF + 0xFFFFFFFF + 1, so CA becomes 0 or 1.
    // Subtraction arrives as ~a + b + 1: 5 - 3 is 0xFFFFFFFC + 5 + 1 = 0x100000002, result 2 with
    // CA 1, meaning no borrow; 3 - 5 gives 0xFFFFFFFE with CA 0.
    c.xerCa = uint32_t(sum >> 32);
    return uint32_t(sum);
}

// Arithmetic right shift for n from 0 to 63. CA is set when the value is negative and one bits
// were shifted out, so that a following addze rounds the quotient toward zero: -5 >> 1 is -3 with
// CA 1, and adding CA gives -2.
inline uint32_t sraw(Ctx& c, uint32_t s, uint32_t n) {
    // From 32 on only copies of the sign are left. The case needs its own path because a C++ shift
    // of a 32-bit value by 32 or more is undefined.
    if (n >= 32) {
        c.xerCa = s >> 31;
        return uint32_t(int32_t(s) >> 31);
    }
    c.xerCa = (int32_t(s) < 0 && (s & ((1u << n) - 1))) ? 1 : 0;
    return uint32_t(int32_t(s) >> n);
}

inline uint64_t bitsOf(double d) { return std::bit_cast<uint64_t>(d); }
inline double fromBits(uint64_t b) { return std::bit_cast<double>(b); }
// Rounds to single precision but keeps the value as a double, which is how both halves of a
// register are held.
inline double single(double v) { return double(float(v)); }

constexpr uint64_t kSign = 0x8000000000000000ull;
// The high word fctiw and mffs put above their 32-bit result.
constexpr uint64_t kIntHigh = 0xFFF8000000000000ull;

// The NaN test has to come first: every ordered comparison with a NaN is false, so without it an
// unordered pair would fall through to 2, "equal". Zeros of either sign compare equal.
inline uint8_t fcmp(double a, double b) {
    return (std::isnan(a) || std::isnan(b)) ? 1 : a < b ? 8 : a > b ? 4 : 2;
}

// The result goes to two places, the chosen condition field and bits 12-15 of FPSCR; the mask
// clears the old four bits there and keeps the others.
inline void setFcmp(Ctx& c, uint32_t crf, double a, double b) {
    const uint8_t v = fcmp(a, b);
    c.cr[crf] = v;
    c.fpscr = (c.fpscr & 0xFFFF0FFF) | uint32_t(v) << 12;
}

// The floating-point record forms: FX, FEX, VX and OX of FPSCR into field 1.
inline void recordF(Ctx& c, uint32_t w) {
    if (w & 1) c.cr[1] = uint8_t(c.fpscr >> 28);
}

// Widens an eight-bit field mask to a 32-bit one, four bits for each, the top mask bit standing
// for the top field: 0x81 becomes 0xF000000F.
inline uint32_t fieldMask(uint32_t fm) {
    uint32_t m = 0;
    for (int i = 0; i < 8; ++i)
        if (fm & (0x80u >> i)) m |= 0xFu << (28 - 4 * i);
    return m;
}

// psq_l and psq_st: float types inline, the quantized ones through the processor routines.
inline void psqLoad(Ctx& c, uint32_t fr, uint32_t ea, bool w, uint32_t gqr) {
    // The load type is at bits 16-18 of the GQR, and the types with its top bit set are the
    // integer ones, which need scaling. The test picks them out with one mask.
    if (gqr & 0x40000) return psqLoadQ(c, fr, ea, w, gqr);
    // Both words are read before either half is written. With w set only one word is read, and the
    // second half becomes 1.0.
    const double e0 = s2d(rd32(ea));
    const double e1 = w ? 1.0 : s2d(rd32(ea + 4));
    c.ps0[fr] = e0;
    c.ps1[fr] = e1;
}

inline void psqStore(Ctx& c, uint32_t fr, uint32_t ea, bool w, uint32_t gqr) {
    // The store type is at the bottom of the GQR, not at bit 16 as for loads, hence the different
    // mask for the same test.
    if (gqr & 4) return psqStoreQ(c, fr, ea, w, gqr);
    wr32(ea, d2s(c.ps0[fr]));
    if (!w) wr32(ea + 4, d2s(c.ps1[fr]));
}

// Runs guest code from pc until the guest function returns, which is then a plain host return.
// Three things end it: a taken blr, a taken bctr (after its target has run), and an unlinked
// branch to a hook. Guest state is in c; only pc and the instruction count are local.
void run(Ctx& c, uint32_t pc) {
    // Serves two ends: the total added to s_executed on return, and the interval between interrupt
    // checks in the fetch.
    uint64_t count = 0;
    uint32_t* const r = c.gpr;
    // Guest memory's host address is fixed once memory is set up; held here, guest stores cannot seem to move it.
    uint8_t* const mem = g_base;
    // The guest accessors on mem, which stays in a register, in place of the forms on g_base, which the compiler
    // loads again after every guest store (a store through a byte pointer might have changed it).
#define CVN_AT __attribute__((always_inline))
    // These names hide the accessors of the same name from the headers, so the instruction code
    // below uses the versions on mem. Helpers outside run, such as psqLoad, still use the others.
    const auto rd8 = [mem](uint32_t ea) CVN_AT { return rt::detail::load<uint8_t>(mem, ea); };
    const auto rd16 = [mem](uint32_t ea) CVN_AT { return rt::detail::load<uint16_t>(mem, ea); };
    const auto rd32 = [mem](uint32_t ea) CVN_AT { return rt::detail::load<uint32_t>(mem, ea); };
    // A doubleword is two word accesses, the high word at the lower address, as guest memory is
    // big-endian. wr64 below mirrors this.
    const auto rd64 = [&](uint32_t ea) CVN_AT { return uint64_t(rd32(ea)) << 32 | rd32(ea + 4); };
    const auto rd16r = [&](uint32_t ea) CVN_AT { return uint32_t(rt::detail::bswap(uint16_t(rd16(ea)))); };
    const auto rd32r = [&](uint32_t ea) CVN_AT { return rt::detail::bswap(rd32(ea)); };
    // Only mem is captured. g_watch is a global read anew at each store, so a change to it during
    // a run is seen by the next store.
    const auto wr8 = [mem](uint32_t ea, uint32_t v) CVN_AT { rt::detail::store<uint8_t>(mem, g_watch, ea, v); };
    const auto wr16 = [mem](uint32_t ea, uint32_t v) CVN_AT { rt::detail::store<uint16_t>(mem, g_watch, ea, v); };
    const auto wr32 = [mem](uint32_t ea, uint32_t v) CVN_AT { rt::detail::store<uint32_t>(mem, g_watch, ea, v); };
    const auto wr64 = [&](uint32_t ea, uint64_t v) CVN_AT {
        wr32(ea, uint32_t(v >> 32));
        wr32(ea + 4, uint32_t(v));
    };
    // The cast selects the 16-bit swap: 0x1234 becomes 0x3412. Swapping the full word would give
    // 0x34120000, whose low half, the part stored, is zero.
    const auto wr16r = [&](uint32_t ea, uint32_t v) CVN_AT { wr16(ea, rt::detail::bswap(uint16_t(v))); };
    const auto wr32r = [&](uint32_t ea, uint32_t v) CVN_AT { wr32(ea, rt::detail::bswap(v)); };
#undef CVN_AT
    // Declared ahead of all labels because they carry over jumps: the fetch at the end of one
    // instruction sets w, and the code jumped to reads it.
    uint32_t w, d, a, b, base;
    // Threaded dispatch: every instruction's code ends in a fetch and a jump of its own, so that the host
    // predicts each jump from the instruction it ends rather than all from one place. The jump goes on the
    // primary opcode, and for the five groups once more on the extended one. The labels follow the Op list, then
    // the groups in kPrimaryJump's order; every Op has code below (Illegal's is the refusal). Each label takes
    // the word's register fields apart again; what its code does not read, the compiler drops.
    static const void* const kLabels[] = {
#define CVN_X(op, name, fmt, flags) &&op_##op,
        CVN_INTERP_OPS(CVN_X)
#undef CVN_X
        &&group4, &&group19, &&group31, &&group59, &&group63,
    };
    // Ties the table to the Op list: an Op's number is used directly as an index, with the five
    // groups placed right after the last Op.
    static_assert(std::size(kLabels) == size_t(Op::Count) + 5);
    // The first jump's targets by the word's first byte (the primary opcode and two bits after it), so that the
    // fetch is followed by one table load, not two. The fetch below writes out the load rule's main-memory path
    // and takes that byte from the word as loaded: with the fetch as one call of the inline rule the loop ran
    // about a tenth slower, whichever byte it jumped on.
    static const std::array<const void*, 256> kFirstByte = [] {
        // The primary opcode is the top six bits of the byte, so each opcode fills four
        // neighbouring entries: opcode 14 fills 56 to 59. Label addresses exist only inside this
        // function, so the table is built on the first call and then kept.
        std::array<const void*, 256> t{};
        for (size_t i = 0; i < t.size(); ++i) t[i] = kLabels[interp::detail::kPrimaryJump[i >> 2]];
        return t;
    }();
    // The same for the second jump of the five groups, by extended opcode.
    static const std::array<const void*, 5 * 1024> kGroup = [] {
        // One flat table of five blocks of 1024 entries, in group order. kFlat gives an Op number
        // for each entry, and this turns it into the address of that Op's code.
        std::array<const void*, 5 * 1024> t{};
        for (size_t i = 0; i < t.size(); ++i) t[i] = kLabels[size_t(interp::detail::kFlat[i])];
        return t;
    }();
// Opens one instruction's code: its label, then the register fields. The mask is 0 for r0 and all
// ones otherwise, so base suits only the forms where r0 means zero; the others read r[a]. Since
// only assignments follow the label, several of these can be stacked on one body.
#define CVN_OP(op)                                 \
    op_##op:                                       \
    d = fD(w);                                     \
    a = fA(w);                                     \
    b = fB(w);                                     \
    /* rA, or 0 for r0, without a branch on a. */  \
    base = r[a] & (0u - uint32_t(a != 0));
// Fetches the word at pc and jumps to its code. Interrupts are polled when count is a multiple of
// 1024, including the very first fetch, so even short runs poll. The safepoint comes before the
// fetch, with pc at an instruction not yet run. On the direct path the first guest byte is the low
// byte of raw: bytes 38 60 00 01 give w = 0x38600001 and first = 0x38.
#define CVN_DISPATCH()                                                                               \
    do {                                                                                             \
        if ((count++ & 1023) == 0 && g_irqPending.load(std::memory_order_relaxed)) safepoint(c, pc); \
        uint32_t first;                                                                              \
        if (rt::detail::isMainMemory(pc)) [[likely]] {                                               \
            uint32_t raw;                                                                            \
            memcpy(&raw, rt::detail::directPtr(mem, pc), 4);                                         \
            w = rt::detail::bswap(raw);                                                              \
            first = raw & 0xFF;                                                                      \
        } else {                                                                                     \
            w = rt::detail::load<uint32_t>(mem, pc);                                                 \
            first = w >> 24;                                                                         \
        }                                                                                            \
        goto* kFirstByte[first];                                                                     \
    } while (0)
// For instructions that go on to the following word. A taken branch sets pc itself and uses
// CVN_DISPATCH, or the target would be skipped by four bytes.
#define CVN_NEXT()      \
    do {                \
        pc += 4;        \
        CVN_DISPATCH(); \
    } while (0)

    // Starts on pc itself, without the step CVN_NEXT makes. From here on control moves only by the
    // jumps at the end of each instruction's code.
    CVN_DISPATCH();
    {
// The second jump of a group, on the ten bits above the lowest. A block has an entry for every
// ten-bit value, so no word can index outside its own block.
#define CVN_GROUP(label, g) \
    label:                  \
    goto* kGroup[(g) * 1024 + ((w >> 1) & 0x3FF)];
        CVN_GROUP(group4, 0)
        CVN_GROUP(group19, 1)
        CVN_GROUP(group31, 2)
        CVN_GROUP(group59, 3)
        CVN_GROUP(group63, 4)
#undef CVN_GROUP

        // Branches and system instructions.
        CVN_OP(B) {
            // The sum wraps modulo 2^32, so backward branches need no separate case.
            const uint32_t t = ((w & 2) ? 0 : pc) + liDisp(w);
            if (w & 1) {
                // The link register must be set before the call, as the callee may save it. When
                // the call returns, the guest callee has returned, and CVN_NEXT goes on at the
                // same pc + 4.
                c.lr = pc + 4;
                call(c, t);
            } else if (const GuestFn hook = hookAt(t)) {
                // This run ends here, so its count is added now.
                s_executed += count;
                hook(c);  // a tail call: the hook returns to our caller
                return;
            } else {
                pc = t;
                CVN_DISPATCH();
            }
            CVN_NEXT();
        }
        CVN_OP(Bc) {
            // The d field holds the branch options. Unless option bit 4 is set, ctr is decremented
            // first and then tested, whether or not the condition holds. For bdnz (options 16),
            // ctr 3 becomes 2 and the branch is taken, while ctr 1 becomes 0 and it is not. A ctr
            // of 0 wraps to 0xFFFFFFFF and branches.
            if (!(d & 4)) --c.ctr;
            const bool ctrOk = (d & 4) || ((c.ctr != 0) != bool(d & 2));
            // Option bit 0x10 ignores the condition; otherwise bit 8 gives the value the condition
            // bit must have. beq has options 12: bit 4 leaves ctr alone, and bit 8 asks for a set
            // bit.
            const bool crOk = (d & 0x10) || (crBit(c, a) == ((d >> 3) & 1));
            const uint32_t t = ((w & 2) ? 0 : pc) + bdDisp(w);
            if (w & 1) {
                // The link register is written even when the branch is not taken.
                c.lr = pc + 4;
                // bcl 20,31,$+4 only reads the address of the next instruction.
                if (ctrOk && crOk && t != pc + 4) call(c, t);
            } else if (ctrOk && crOk) {
                // Asked only once the branch is known to be taken; a branch not taken never looks
                // at its target.
                if (const GuestFn hook = hookAt(t)) {
                    s_executed += count;
                    hook(c);
                    return;
                }
                pc = t;
                CVN_DISPATCH();
            }
            CVN_NEXT();
        }
        CVN_OP(Bclr) {
            // The same option bits as in bc, and again the decrement must come before the test.
            if (!(d & 4)) --c.ctr;
            const bool ok = ((d & 4) || ((c.ctr != 0) != bool(d & 2))) && ((d & 0x10) || (crBit(c, a) == ((d >> 3) & 1)));
            if (w & 1) {
                // The target has to be taken out of lr before the next line overwrites it with
                // this instruction's own return address.
                const uint32_t t = c.lr;
                c.lr = pc + 4;
                if (ok) call(c, t);
            } else if (ok) {
                s_executed += count;
                return;  // the host caller is the guest caller: lr is not a destination
            }
            CVN_NEXT();
        }
        CVN_OP(Bcctr) {
            // There is no counter option here: ctr is the target itself and is left as it is.
            const bool ok = (d & 0x10) || (crBit(c, a) == ((d >> 3) & 1));
            if (w & 1) {
                c.lr = pc + 4;
                if (ok) call(c, c.ctr);
            } else if (ok) {
                s_executed += count;
                // Unlike a plain branch, the target goes through call even if it is untranslated,
                // so it then runs in a nested run, and this one returns after it.
                call(c, c.ctr);  // a tail call: the callee returns to our caller
                return;
            }
            CVN_NEXT();
        }
        CVN_OP(Sc) sc(c, pc); CVN_NEXT();
        CVN_OP(Rfi) rfi(c, pc);
        // Nothing to do: each fetch reads guest memory directly, so there are no earlier fetched
        // instructions to discard.
        CVN_OP(Isync) CVN_NEXT();
        CVN_OP(Twi)
            if (trapCond(d, r[a], simm(w))) trap(c, pc);
            CVN_NEXT();
        // With all five condition bits set the trap is unconditional, so the comparison is
        // skipped.
        CVN_OP(Tw)
            if (d == 31 || trapCond(d, r[a], r[b])) trap(c, pc);
            CVN_NEXT();

        // Integer arithmetic.
        CVN_OP(Addi) r[d] = base + simm(w); CVN_NEXT();
        // The shift pushes opcode and register fields out at the top and leaves the immediate in
        // the high half. With rA 0 this loads a constant: an immediate of 0x8000 gives 0x80000000.
        CVN_OP(Addis) r[d] = base + (w << 16); CVN_NEXT();
        // Uses r[a] and not base, since r0 is an ordinary register here. Adding -1 to 5 sums to
        // 0x100000004: result 4, CA 1.
        CVN_OP(Addic) r[d] = carry(c, uint64_t(r[a]) + simm(w)); CVN_NEXT();
        CVN_OP(AddicRc)
            r[d] = carry(c, uint64_t(r[a]) + simm(w));
            record(c, r[d]);
            CVN_NEXT();
        // Immediate minus rA, written as a sum so that CA comes out as for the other subtractions:
        // set when there is no borrow.
        CVN_OP(Subfic) r[d] = carry(c, uint64_t(~r[a]) + simm(w) + 1); CVN_NEXT();
        CVN_OP(Mulli) r[d] = r[a] * simm(w); CVN_NEXT();
        CVN_OP(Add)
            r[d] = r[a] + r[b];
            if (w & 1) record(c, r[d]);
            CVN_NEXT();
        CVN_OP(Addc)
            r[d] = carry(c, uint64_t(r[a]) + r[b]);
            if (w & 1) record(c, r[d]);
            CVN_NEXT();
        // The old CA is read while the argument is formed, before carry stores the new one. That
        // is what lets addc and then adde add 64-bit numbers word by word.
        CVN_OP(Adde)
            r[d] = carry(c, uint64_t(r[a]) + r[b] + c.xerCa);
            if (w & 1) record(c, r[d]);
            CVN_NEXT();
        // Adds minus one as 0xFFFFFFFF, so CA is set unless rA and the old CA are both zero.
        CVN_OP(Addme)
            r[d] = carry(c, uint64_t(r[a]) + c.xerCa + 0xFFFFFFFFu);
            if (w & 1) record(c, r[d]);
            CVN_NEXT();
        CVN_OP(Addze)
            r[d] = carry(c, uint64_t(r[a]) + c.xerCa);
            if (w & 1) record(c, r[d]);
            CVN_NEXT();
        // Note the order, rA subtracted from rB. This form leaves CA alone, unlike subfc.
        CVN_OP(Subf)
            r[d] = r[b] - r[a];
            if (w & 1) record(c, r[d]);
            CVN_NEXT();
        CVN_OP(Subfc)
            r[d] = carry(c, uint64_t(~r[a]) + r[b] + 1);
            if (w & 1) record(c, r[d]);
            CVN_NEXT();
        CVN_OP(Subfe)
            r[d] = carry(c, uint64_t(~r[a]) + r[b] + c.xerCa);
            if (w & 1) record(c, r[d]);
            CVN_NEXT();
        CVN_OP(Subfme)
            r[d] = carry(c, uint64_t(~r[a]) + c.xerCa + 0xFFFFFFFFu);
            if (w & 1) record(c, r[d]);
            CVN_NEXT();
        CVN_OP(Subfze)
            r[d] = carry(c, uint64_t(~r[a]) + c.xerCa);
            if (w & 1) record(c, r[d]);
            CVN_NEXT();
        CVN_OP(Neg)
            r[d] = 0 - r[a];
            if (w & 1) record(c, r[d]);
            CVN_NEXT();
        // The low word of a product is the same for signed and unsigned factors, so one unsigned
        // multiplication serves.
        CVN_OP(Mullw)
            r[d] = r[a] * r[b];
            if (w & 1) record(c, r[d]);
            CVN_NEXT();
        // The factors are sign-extended to 64 bits first, which is what sets this apart from
        // mulhwu: for 0xFFFFFFFF times 1 the high word is 0xFFFFFFFF here and 0 there.
        CVN_OP(Mulhw)
            r[d] = uint32_t(uint64_t(int64_t(int32_t(r[a])) * int32_t(r[b])) >> 32);
            if (w & 1) record(c, r[d]);
            CVN_NEXT();
        CVN_OP(Mulhwu)
            r[d] = uint32_t((uint64_t(r[a]) * r[b]) >> 32);
            if (w & 1) record(c, r[d]);
            CVN_NEXT();
        // For the two divisions the host cannot do, the result is the dividend's sign spread over
        // the word: 7 / 0 gives 0, -7 / 0 gives 0xFFFFFFFF, and so does 0x80000000 / -1.
        CVN_OP(Divw) {
            const uint32_t x = r[a], y = r[b];
            // The guards come first: no host division can fault.
            r[d] = (y == 0 || (x == 0x80000000u && y == 0xFFFFFFFFu)) ? uint32_t(int32_t(x) >> 31)
                                                                      : uint32_t(int32_t(x) / int32_t(y));
            if (w & 1) record(c, r[d]);
            CVN_NEXT();
        }
        // A zero divisor gives 0 and never reaches the host division.
        CVN_OP(Divwu)
            r[d] = r[b] == 0 ? 0 : r[a] / r[b];
            if (w & 1) record(c, r[d]);
            CVN_NEXT();

        // Logic, rotates and shifts (rS is the d field, the result goes to rA).
        CVN_OP(Ori) r[a] = r[d] | uimm(w); CVN_NEXT();
        CVN_OP(Oris) r[a] = r[d] | (w << 16); CVN_NEXT();
        CVN_OP(Xori) r[a] = r[d] ^ uimm(w); CVN_NEXT();
        CVN_OP(Xoris) r[a] = r[d] ^ (w << 16); CVN_NEXT();
        // The immediate and forms always record, so there is no test of the low bit, which belongs
        // to the immediate.
        CVN_OP(AndiRc)
            r[a] = r[d] & uimm(w);
            record(c, r[a]);
            CVN_NEXT();
        CVN_OP(AndisRc)
            r[a] = r[d] & (w << 16);
            record(c, r[a]);
            CVN_NEXT();
        CVN_OP(And)
            r[a] = r[d] & r[b];
            if (w & 1) record(c, r[a]);
            CVN_NEXT();
        CVN_OP(Andc)
            r[a] = r[d] & ~r[b];
            if (w & 1) record(c, r[a]);
            CVN_NEXT();
        CVN_OP(Or)
            r[a] = r[d] | r[b];
            if (w & 1) record(c, r[a]);
            CVN_NEXT();
        CVN_OP(Orc)
            r[a] = r[d] | ~r[b];
            if (w & 1) record(c, r[a]);
            CVN_NEXT();
        CVN_OP(Xor)
            r[a] = r[d] ^ r[b];
            if (w & 1) record(c, r[a]);
            CVN_NEXT();
        CVN_OP(Nor)
            r[a] = ~(r[d] | r[b]);
            if (w & 1) record(c, r[a]);
            CVN_NEXT();
        CVN_OP(Nand)
            r[a] = ~(r[d] & r[b]);
            if (w & 1) record(c, r[a]);
            CVN_NEXT();
        CVN_OP(Eqv)
            r[a] = ~(r[d] ^ r[b]);
            if (w & 1) record(c, r[a]);
            CVN_NEXT();
        CVN_OP(Extsb)
            r[a] = uint32_t(int32_t(int8_t(r[d])));
            if (w & 1) record(c, r[a]);
            CVN_NEXT();
        CVN_OP(Extsh)
            r[a] = uint32_t(int32_t(int16_t(r[d])));
            if (w & 1) record(c, r[a]);
            CVN_NEXT();
        // countl_zero is defined for zero and gives 32, the answer the guest expects.
        CVN_OP(Cntlzw)
            r[a] = uint32_t(std::countl_zero(r[d]));
            if (w & 1) record(c, r[a]);
            CVN_NEXT();
        // Here b is the shift amount itself, not a register number. A left shift by 2 is coded as
        // rotate 2 with mask 0xFFFFFFFC: 0x80000001 rotates to 6, and the mask leaves 4.
        CVN_OP(Rlwinm)
            r[a] = std::rotl(r[d], int(b)) & rotateMask(w);
            if (w & 1) record(c, r[a]);
            CVN_NEXT();
        CVN_OP(Rlwnm)
            r[a] = std::rotl(r[d], int(r[b] & 31)) & rotateMask(w);
            if (w & 1) record(c, r[a]);
            CVN_NEXT();
        // Inserts the rotated bits under the mask and keeps the rest of rA, so rA is a source as
        // well as the destination.
        CVN_OP(Rlwimi) {
            const uint32_t m = rotateMask(w);
            r[a] = (std::rotl(r[d], int(b)) & m) | (r[a] & ~m);
            if (w & 1) record(c, r[a]);
            CVN_NEXT();
        }
        // Six bits of the amount count: 32 to 63 give zero, and 64 counts as 0 and leaves the
        // value unchanged. The test also keeps the host shift below 32, where it is defined.
        CVN_OP(Slw) {
            const uint32_t n = r[b] & 0x3F;
            r[a] = n >= 32 ? 0 : r[d] << n;
            if (w & 1) record(c, r[a]);
            CVN_NEXT();
        }
        CVN_OP(Srw) {
            const uint32_t n = r[b] & 0x3F;
            r[a] = n >= 32 ? 0 : r[d] >> n;
            if (w & 1) record(c, r[a]);
            CVN_NEXT();
        }
        // Six bits of the amount, as in slw, but from 32 on the result is filled with the sign
        // instead of zero.
        CVN_OP(Sraw)
            r[a] = sraw(c, r[d], r[b] & 0x3F);
            if (w & 1) record(c, r[a]);
            CVN_NEXT();
        // The amount is the b field itself, 0 to 31.
        CVN_OP(Srawi)
            r[a] = sraw(c, r[d], b);
            if (w & 1) record(c, r[a]);
            CVN_NEXT();

        // Compares.
        CVN_OP(Cmpi) c.cr[crfD(w)] = cmpS(r[a], simm(w), c.xerSo); CVN_NEXT();
        CVN_OP(Cmpli) c.cr[crfD(w)] = cmpU(r[a], uimm(w), c.xerSo); CVN_NEXT();
        CVN_OP(Cmp) c.cr[crfD(w)] = cmpS(r[a], r[b], c.xerSo); CVN_NEXT();
        CVN_OP(Cmpl) c.cr[crfD(w)] = cmpU(r[a], r[b], c.xerSo); CVN_NEXT();

        // Condition register.
        CVN_OP(Mcrf) c.cr[crfD(w)] = c.cr[crfS(w)]; CVN_NEXT();
        // Both sources are read before the destination bit is written, so they may be the same
        // bit; crxor of a bit with itself clears it.
        CVN_OP(Crand) setCrBit(c, d, crBit(c, a) & crBit(c, b)); CVN_NEXT();
        CVN_OP(Cror) setCrBit(c, d, crBit(c, a) | crBit(c, b)); CVN_NEXT();
        CVN_OP(Crxor) setCrBit(c, d, crBit(c, a) ^ crBit(c, b)); CVN_NEXT();
        CVN_OP(Crnand) setCrBit(c, d, !(crBit(c, a) & crBit(c, b))); CVN_NEXT();
        CVN_OP(Crnor) setCrBit(c, d, !(crBit(c, a) | crBit(c, b))); CVN_NEXT();
        CVN_OP(Creqv) setCrBit(c, d, crBit(c, a) == crBit(c, b)); CVN_NEXT();
        CVN_OP(Crandc) setCrBit(c, d, crBit(c, a) & !crBit(c, b)); CVN_NEXT();
        CVN_OP(Crorc) setCrBit(c, d, crBit(c, a) | !crBit(c, b)); CVN_NEXT();
        CVN_OP(Mfcr) r[d] = c.getcr(); CVN_NEXT();
        CVN_OP(Mtcrf) c.mtcrf((w >> 12) & 0xFF, r[d]); CVN_NEXT();
        // Moves the three XER flags into a condition field (SO as 8, OV as 4, CA as 2) and then
        // clears them. The copy has to come first.
        CVN_OP(Mcrxr)
            c.cr[crfD(w)] = uint8_t(c.xerSo << 3 | c.xerOv << 2 | c.xerCa << 1);
            c.xerSo = c.xerOv = c.xerCa = 0;
            CVN_NEXT();

        // Special registers, segments and the TLB.
        CVN_OP(Mfspr) {
            // The registers compiled code uses most often are answered here, and the rest go to
            // mfspr. XER is put together from its separately held parts. n - 912 < 8 tests for 912
            // to 919 in one unsigned comparison: a smaller n wraps to a huge value and fails.
            const uint32_t n = spr(w);
            if (n == 1) r[d] = c.xerSo << 31 | c.xerOv << 30 | c.xerCa << 29 | c.xerCount;
            else if (n == 8) r[d] = c.lr;
            else if (n == 9) r[d] = c.ctr;
            else if (n - 912 < 8) r[d] = c.gqr[n - 912];
            else r[d] = mfspr(c, n);
            CVN_NEXT();
        }
        CVN_OP(Mtspr) {
            // The mirror of mfspr. setxer takes the whole XER word, and a GQR written here takes
            // effect on the next quantized access, which reads it afresh.
            const uint32_t n = spr(w);
            if (n == 1) c.setxer(r[d]);
            else if (n == 8) c.lr = r[d];
            else if (n == 9) c.ctr = r[d];
            else if (n - 912 < 8) c.gqr[n - 912] = r[d];
            else mtspr(c, n, r[d]);
            CVN_NEXT();
        }
        CVN_OP(Mftb) r[d] = mftb(c, spr(w)); CVN_NEXT();
        CVN_OP(Mfmsr) r[d] = c.msr; CVN_NEXT();
        CVN_OP(Mtmsr) mtmsr(c, r[d], pc); CVN_NEXT();
        CVN_OP(Mtsr) mtsr(c, a & 15, r[d]); CVN_NEXT();
        // The top four bits of the address in rB pick the segment register: 0x80003000 picks
        // number 8.
        CVN_OP(Mtsrin) mtsr(c, r[b] >> 28, r[d]); CVN_NEXT();
        CVN_OP(Mfsr) r[d] = mfsr(c, a & 15); CVN_NEXT();
        CVN_OP(Mfsrin) r[d] = mfsr(c, r[b] >> 28); CVN_NEXT();
        CVN_OP(Tlbie) tlbie(c, r[b]); CVN_NEXT();

        // Loads and stores; the update forms write rA after the access.
        CVN_OP(Lbz) r[d] = rd8(base + simm(w)); CVN_NEXT();
        CVN_OP(Lhz) r[d] = rd16(base + simm(w)); CVN_NEXT();
        CVN_OP(Lha) r[d] = uint32_t(int32_t(int16_t(rd16(base + simm(w))))); CVN_NEXT();
        CVN_OP(Lwz) r[d] = rd32(base + simm(w)); CVN_NEXT();
        CVN_OP(Lbzu) {
            const uint32_t ea = base + simm(w);
            r[d] = rd8(ea);
            r[a] = ea;
            CVN_NEXT();
        }
        CVN_OP(Lhzu) {
            const uint32_t ea = base + simm(w);
            r[d] = rd16(ea);
            r[a] = ea;
            CVN_NEXT();
        }
        CVN_OP(Lhau) {
            const uint32_t ea = base + simm(w);
            r[d] = uint32_t(int32_t(int16_t(rd16(ea))));
            r[a] = ea;
            CVN_NEXT();
        }
        CVN_OP(Lwzu) {
            const uint32_t ea = base + simm(w);
            r[d] = rd32(ea);
            r[a] = ea;
            CVN_NEXT();
        }
        CVN_OP(Lbzx) r[d] = rd8(base + r[b]); CVN_NEXT();
        CVN_OP(Lhzx) r[d] = rd16(base + r[b]); CVN_NEXT();
        CVN_OP(Lhax) r[d] = uint32_t(int32_t(int16_t(rd16(base + r[b])))); CVN_NEXT();
        CVN_OP(Lwzx) r[d] = rd32(base + r[b]); CVN_NEXT();
        CVN_OP(Lbzux) {
            const uint32_t ea = base + r[b];
            r[d] = rd8(ea);
            r[a] = ea;
            CVN_NEXT();
        }
        CVN_OP(Lhzux) {
            const uint32_t ea = base + r[b];
            r[d] = rd16(ea);
            r[a] = ea;
            CVN_NEXT();
        }
        CVN_OP(Lhaux) {
            const uint32_t ea = base + r[b];
            r[d] = uint32_t(int32_t(int16_t(rd16(ea))));
            r[a] = ea;
            CVN_NEXT();
        }
        CVN_OP(Lwzux) {
            const uint32_t ea = base + r[b];
            r[d] = rd32(ea);
            r[a] = ea;
            CVN_NEXT();
        }
        CVN_OP(Stb) wr8(base + simm(w), r[d]); CVN_NEXT();
        CVN_OP(Sth) wr16(base + simm(w), r[d]); CVN_NEXT();
        CVN_OP(Stw) wr32(base + simm(w), r[d]); CVN_NEXT();
        CVN_OP(Stbu) {
            const uint32_t ea = base + simm(w);
            wr8(ea, r[d]);
            r[a] = ea;
            CVN_NEXT();
        }
        CVN_OP(Sthu) {
            const uint32_t ea = base + simm(w);
            wr16(ea, r[d]);
            r[a] = ea;
            CVN_NEXT();
        }
        // The usual start of a stack frame depends on this order. For stwu r1,-16(r1) with r1 =
        // 0x1000, the old 0x1000 is stored at 0xFF0 and only then does r1 become 0xFF0; updating
        // first would store the new value.
        CVN_OP(Stwu) {
            const uint32_t ea = base + simm(w);
            wr32(ea, r[d]);
            r[a] = ea;
            CVN_NEXT();
        }
        CVN_OP(Stbx) wr8(base + r[b], r[d]); CVN_NEXT();
        CVN_OP(Sthx) wr16(base + r[b], r[d]); CVN_NEXT();
        CVN_OP(Stwx) wr32(base + r[b], r[d]); CVN_NEXT();
        CVN_OP(Stbux) {
            const uint32_t ea = base + r[b];
            wr8(ea, r[d]);
            r[a] = ea;
            CVN_NEXT();
        }
        CVN_OP(Sthux) {
            const uint32_t ea = base + r[b];
            wr16(ea, r[d]);
            r[a] = ea;
            CVN_NEXT();
        }
        CVN_OP(Stwux) {
            const uint32_t ea = base + r[b];
            wr32(ea, r[d]);
            r[a] = ea;
            CVN_NEXT();
        }
        CVN_OP(Lhbrx) r[d] = rd16r(base + r[b]); CVN_NEXT();
        CVN_OP(Lwbrx) r[d] = rd32r(base + r[b]); CVN_NEXT();
        CVN_OP(Sthbrx) wr16r(base + r[b], r[d]); CVN_NEXT();
        CVN_OP(Stwbrx) wr32r(base + r[b], r[d]); CVN_NEXT();
        // Loads rD through r31 from consecutive words; with d = 29 that is three registers and 12
        // bytes. The address was computed beforehand, so loading over rA on the way does not move
        // it.
        CVN_OP(Lmw) {
            uint32_t ea = base + simm(w);
            for (uint32_t n = d; n < 32; ++n, ea += 4) r[n] = rd32(ea);
            CVN_NEXT();
        }
        CVN_OP(Stmw) {
            uint32_t ea = base + simm(w);
            for (uint32_t n = d; n < 32; ++n, ea += 4) wr32(ea, r[n]);
            CVN_NEXT();
        }
        // An encoded count of 0 stands for 32 bytes. lswx instead takes its count from XER, where
        // 0 is passed on as it is.
        CVN_OP(Lswi) lswi(c, d, base, b ? b : 32); CVN_NEXT();
        CVN_OP(Lswx) lswi(c, d, base + r[b], c.xerCount); CVN_NEXT();
        CVN_OP(Stswi) stswi(c, d, base, b ? b : 32); CVN_NEXT();
        CVN_OP(Stswx) stswi(c, d, base + r[b], c.xerCount); CVN_NEXT();
        CVN_OP(Lwarx) {
            const uint32_t ea = base + r[b];
            c.reserveAddr = ea;
            r[d] = rd32(ea);
            CVN_NEXT();
        }
        CVN_OP(StwcxRc)
            // There is one processor and no snooping device: the reservation always holds.
            wr32(base + r[b], r[d]);
            // Reports success ("equal" set, plus SO), so the usual retry loop around lwarx and
            // stwcx. falls through on its first pass.
            c.cr[0] = uint8_t(2 | c.xerSo);
            CVN_NEXT();

        // Cache and ordering.
        CVN_OP(Dcbz) dcbz(c, base + r[b]); CVN_NEXT();
        CVN_OP(DcbzL) dcbzl(c, base + r[b]); CVN_NEXT();
        CVN_OP(Dcbi) dcbi(c, base + r[b]); CVN_NEXT();
        CVN_OP(Icbi) icbi(c, base + r[b]); CVN_NEXT();
        // Seven labels share one empty body. Guest loads and stores go straight to memory, so
        // there is no cached copy to write back or fetch ahead.
        CVN_OP(Dcbf)
        CVN_OP(Dcbst)
        CVN_OP(Dcbt)
        CVN_OP(Dcbtst)
        CVN_OP(Sync)
        CVN_OP(Eieio)
        CVN_OP(Tlbsync) CVN_NEXT();

        // Floating-point loads and stores.
        CVN_OP(Lfs) {
            // A single-precision load fills both halves of the register, while lfd and its
            // variants leave ps1 as it was.
            const double v = s2d(rd32(base + simm(w)));
            c.ps0[d] = c.ps1[d] = v;
            CVN_NEXT();
        }
        CVN_OP(Lfsu) {
            const uint32_t ea = base + simm(w);
            const double v = s2d(rd32(ea));
            c.ps0[d] = c.ps1[d] = v;
            r[a] = ea;
            CVN_NEXT();
        }
        CVN_OP(Lfsx) {
            const double v = s2d(rd32(base + r[b]));
            c.ps0[d] = c.ps1[d] = v;
            CVN_NEXT();
        }
        CVN_OP(Lfsux) {
            const uint32_t ea = base + r[b];
            const double v = s2d(rd32(ea));
            c.ps0[d] = c.ps1[d] = v;
            r[a] = ea;
            CVN_NEXT();
        }
        // The 64 bits are moved unconverted, so any pattern, NaN payloads and integers included,
        // survives a load and store. Guest code that copies memory through these registers relies
        // on that.
        CVN_OP(Lfd) c.ps0[d] = fromBits(rd64(base + simm(w))); CVN_NEXT();
        CVN_OP(Lfdu) {
            const uint32_t ea = base + simm(w);
            c.ps0[d] = fromBits(rd64(ea));
            r[a] = ea;
            CVN_NEXT();
        }
        CVN_OP(Lfdx) c.ps0[d] = fromBits(rd64(base + r[b])); CVN_NEXT();
        CVN_OP(Lfdux) {
            const uint32_t ea = base + r[b];
            c.ps0[d] = fromBits(rd64(ea));
            r[a] = ea;
            CVN_NEXT();
        }
        CVN_OP(Stfs) wr32(base + simm(w), d2s(c.ps0[d])); CVN_NEXT();
        CVN_OP(Stfsu) {
            const uint32_t ea = base + simm(w);
            wr32(ea, d2s(c.ps0[d]));
            r[a] = ea;
            CVN_NEXT();
        }
        CVN_OP(Stfsx) wr32(base + r[b], d2s(c.ps0[d])); CVN_NEXT();
        CVN_OP(Stfsux) {
            const uint32_t ea = base + r[b];
            wr32(ea, d2s(c.ps0[d]));
            r[a] = ea;
            CVN_NEXT();
        }
        CVN_OP(Stfd) wr64(base + simm(w), bitsOf(c.ps0[d])); CVN_NEXT();
        CVN_OP(Stfdu) {
            const uint32_t ea = base + simm(w);
            wr64(ea, bitsOf(c.ps0[d]));
            r[a] = ea;
            CVN_NEXT();
        }
        CVN_OP(Stfdx) wr64(base + r[b], bitsOf(c.ps0[d])); CVN_NEXT();
        CVN_OP(Stfdux) {
            const uint32_t ea = base + r[b];
            wr64(ea, bitsOf(c.ps0[d]));
            r[a] = ea;
            CVN_NEXT();
        }
        // Stores the low word of the register without conversion, which is where fctiw and fctiwz
        // leave their integer.
        CVN_OP(Stfiwx) wr32(base + r[b], uint32_t(bitsOf(c.ps0[d]))); CVN_NEXT();

        // Scalar floating point: double results leave ps1 alone, single ones copy into it.
        CVN_OP(Fadd) c.ps0[d] = c.ps0[a] + c.ps0[b]; recordF(c, w); CVN_NEXT();
        CVN_OP(Fsub) c.ps0[d] = c.ps0[a] - c.ps0[b]; recordF(c, w); CVN_NEXT();
        CVN_OP(Fmul) c.ps0[d] = c.ps0[a] * c.ps0[fC(w)]; recordF(c, w); CVN_NEXT();
        CVN_OP(Fdiv) c.ps0[d] = c.ps0[a] / c.ps0[b]; recordF(c, w); CVN_NEXT();
        CVN_OP(Fsqrt) c.ps0[d] = std::sqrt(c.ps0[b]); recordF(c, w); CVN_NEXT();
        // fma rounds once, after the addition, as the guest's fused instruction does; a separate
        // multiplication and addition would round twice and could differ in the last bit.
        CVN_OP(Fmadd) c.ps0[d] = std::fma(c.ps0[a], c.ps0[fC(w)], c.ps0[b]); recordF(c, w); CVN_NEXT();
        CVN_OP(Fmsub) c.ps0[d] = std::fma(c.ps0[a], c.ps0[fC(w)], -c.ps0[b]); recordF(c, w); CVN_NEXT();
        // The sign is changed after the sum is formed, so an exact +0 comes out as -0. Negating
        // the operands instead would not give that.
        CVN_OP(Fnmadd) c.ps0[d] = -std::fma(c.ps0[a], c.ps0[fC(w)], c.ps0[b]); recordF(c, w); CVN_NEXT();
        CVN_OP(Fnmsub) c.ps0[d] = -std::fma(c.ps0[a], c.ps0[fC(w)], -c.ps0[b]); recordF(c, w); CVN_NEXT();
        CVN_OP(Fadds) c.ps0[d] = c.ps1[d] = single(c.ps0[a] + c.ps0[b]); recordF(c, w); CVN_NEXT();
        CVN_OP(Fsubs) c.ps0[d] = c.ps1[d] = single(c.ps0[a] - c.ps0[b]); recordF(c, w); CVN_NEXT();
        CVN_OP(Fmuls) c.ps0[d] = c.ps1[d] = single(c.ps0[a] * c.ps0[fC(w)]); recordF(c, w); CVN_NEXT();
        CVN_OP(Fdivs) c.ps0[d] = c.ps1[d] = single(c.ps0[a] / c.ps0[b]); recordF(c, w); CVN_NEXT();
        CVN_OP(Fsqrts) c.ps0[d] = c.ps1[d] = single(std::sqrt(c.ps0[b])); recordF(c, w); CVN_NEXT();
        CVN_OP(Fmadds)
            c.ps0[d] = c.ps1[d] = single(std::fma(c.ps0[a], c.ps0[fC(w)], c.ps0[b]));
            recordF(c, w);
            CVN_NEXT();
        CVN_OP(Fmsubs)
            c.ps0[d] = c.ps1[d] = single(std::fma(c.ps0[a], c.ps0[fC(w)], -c.ps0[b]));
            recordF(c, w);
            CVN_NEXT();
        CVN_OP(Fnmadds)
            c.ps0[d] = c.ps1[d] = -single(std::fma(c.ps0[a], c.ps0[fC(w)], c.ps0[b]));
            recordF(c, w);
            CVN_NEXT();
        CVN_OP(Fnmsubs)
            c.ps0[d] = c.ps1[d] = -single(std::fma(c.ps0[a], c.ps0[fC(w)], -c.ps0[b]));
            recordF(c, w);
            CVN_NEXT();
        CVN_OP(Frsp) c.ps0[d] = c.ps1[d] = single(c.ps0[b]); recordF(c, w); CVN_NEXT();
        CVN_OP(Fres) c.ps0[d] = c.ps1[d] = fres(c.ps0[b]); recordF(c, w); CVN_NEXT();
        // Unlike fres above, this leaves ps1 alone and does not round to single.
        CVN_OP(Frsqrte) c.ps0[d] = frsqrte(c.ps0[b]); recordF(c, w); CVN_NEXT();
        // A NaN in frA fails the comparison and selects frB, while -0.0 counts as >= 0.0 and
        // selects frC.
        CVN_OP(Fsel) c.ps0[d] = c.ps0[a] >= 0.0 ? c.ps0[fC(w)] : c.ps0[b]; recordF(c, w); CVN_NEXT();
        CVN_OP(Fmr) c.ps0[d] = c.ps0[b]; recordF(c, w); CVN_NEXT();
        // This and the next two work on the sign bit alone, so zeros, infinities and NaNs keep all
        // their other bits.
        CVN_OP(Fneg) c.ps0[d] = fromBits(bitsOf(c.ps0[b]) ^ kSign); recordF(c, w); CVN_NEXT();
        CVN_OP(Fabs) c.ps0[d] = fromBits(bitsOf(c.ps0[b]) & ~kSign); recordF(c, w); CVN_NEXT();
        CVN_OP(Fnabs) c.ps0[d] = fromBits(bitsOf(c.ps0[b]) | kSign); recordF(c, w); CVN_NEXT();
        // The integer sits in the low word under a fixed high word: 5 becomes 0xFFF8000000000005.
        // The last argument is true for fctiwz, which always rounds toward zero.
        CVN_OP(Fctiw) c.ps0[d] = fromBits(kIntHigh | fctiw(c, c.ps0[b], false)); recordF(c, w); CVN_NEXT();
        CVN_OP(Fctiwz) c.ps0[d] = fromBits(kIntHigh | fctiw(c, c.ps0[b], true)); recordF(c, w); CVN_NEXT();
        CVN_OP(Fcmpu)
        CVN_OP(Fcmpo) setFcmp(c, crfD(w), c.ps0[a], c.ps0[b]); CVN_NEXT();

        // FPSCR.
        CVN_OP(Mffs) c.ps0[d] = fromBits(kIntHigh | c.fpscr); recordF(c, w); CVN_NEXT();
        // The eight-bit mask chooses which four-bit fields of FPSCR are replaced; the new bits
        // come from the low word of frB, read as raw bits.
        CVN_OP(Mtfsf) {
            const uint32_t m = fieldMask((w >> 17) & 0xFF);
            c.fpscr = (c.fpscr & ~m) | (uint32_t(bitsOf(c.ps0[b])) & m);
            recordF(c, w);
            CVN_NEXT();
        }
        CVN_OP(Mtfsfi) {
            // Field 0 is the most significant, so it is shifted by 28 and field 7 by 0.
            const uint32_t shift = 28 - 4 * crfD(w);
            c.fpscr = (c.fpscr & ~(0xFu << shift)) | ((w >> 12) & 0xF) << shift;
            recordF(c, w);
            CVN_NEXT();
        }
        // The bit number d counts from the most significant end: 0 is 0x80000000 and 31 is 1.
        // mtfsb1 uses the same numbering.
        CVN_OP(Mtfsb0) c.fpscr &= ~(0x80000000u >> d); recordF(c, w); CVN_NEXT();
        CVN_OP(Mtfsb1) c.fpscr |= 0x80000000u >> d; recordF(c, w); CVN_NEXT();
        CVN_OP(Mcrfs) c.cr[crfD(w)] = uint8_t((c.fpscr >> (28 - 4 * crfS(w))) & 0xF); CVN_NEXT();

        // Paired singles: each half on its own, rounded to single; all sources are read before frD is written.
#define CVN_PS(expr0, expr1)                        \
    {                                               \
        const double a0 = c.ps0[a], a1 = c.ps1[a];  \
        const double b0 = c.ps0[b], b1 = c.ps1[b];  \
        const uint32_t cc = fC(w);                  \
        const double c0 = c.ps0[cc], c1 = c.ps1[cc]; \
        (void)a0, (void)a1, (void)b0, (void)b1;     \
        (void)c0, (void)c1;                         \
        const double r0 = (expr0), r1 = (expr1);    \
        c.ps0[d] = r0;                              \
        c.ps1[d] = r1;                              \
    }
        // Only these record forms (extended opcodes whose low five bits are 10 or more) copy FPSCR into field 1.
#define CVN_PS_RC(expr0, expr1) \
    CVN_PS(expr0, expr1)        \
    recordF(c, w);              \
    CVN_NEXT();
        // In the operands the letter is the source register and the digit its half. Reading them
        // all first matters when frD is also a source: ps_merge10 f1,f1,f1 on (1, 2) gives (2, 1),
        // a swap that would otherwise lose a value. Merges and selects move values without
        // rounding.
        CVN_OP(PsAdd) CVN_PS_RC(single(a0 + b0), single(a1 + b1))
        CVN_OP(PsSub) CVN_PS_RC(single(a0 - b0), single(a1 - b1))
        CVN_OP(PsMul) CVN_PS_RC(single(a0 * c0), single(a1 * c1))
        CVN_OP(PsDiv) CVN_PS_RC(single(a0 / b0), single(a1 / b1))
        CVN_OP(PsMadd) CVN_PS_RC(single(std::fma(a0, c0, b0)), single(std::fma(a1, c1, b1)))
        CVN_OP(PsMsub) CVN_PS_RC(single(std::fma(a0, c0, -b0)), single(std::fma(a1, c1, -b1)))
        CVN_OP(PsNmadd) CVN_PS_RC(-single(std::fma(a0, c0, b0)), -single(std::fma(a1, c1, b1)))
        CVN_OP(PsNmsub) CVN_PS_RC(-single(std::fma(a0, c0, -b0)), -single(std::fma(a1, c1, -b1)))
        CVN_OP(PsMuls0) CVN_PS_RC(single(a0 * c0), single(a1 * c0))
        CVN_OP(PsMuls1) CVN_PS_RC(single(a0 * c1), single(a1 * c1))
        CVN_OP(PsMadds0) CVN_PS_RC(single(std::fma(a0, c0, b0)), single(std::fma(a1, c0, b1)))
        CVN_OP(PsMadds1) CVN_PS_RC(single(std::fma(a0, c1, b0)), single(std::fma(a1, c1, b1)))
        CVN_OP(PsSum0) CVN_PS_RC(single(a0 + b1), c1)
        CVN_OP(PsSum1) CVN_PS_RC(c0, single(a0 + b1))
        CVN_OP(PsSel) CVN_PS_RC(a0 >= 0.0 ? c0 : b0, a1 >= 0.0 ? c1 : b1)
        CVN_OP(PsRes) CVN_PS_RC(fres(b0), fres(b1))
        CVN_OP(PsRsqrte) CVN_PS_RC(single(frsqrte(b0)), single(frsqrte(b1)))
        CVN_OP(PsMerge00) CVN_PS_RC(a0, b0)
        CVN_OP(PsMerge01) CVN_PS_RC(a0, b1)
        CVN_OP(PsMerge10) CVN_PS_RC(a1, b0)
        CVN_OP(PsMerge11) CVN_PS_RC(a1, b1)
        CVN_OP(PsMr) CVN_PS(b0, b1) CVN_NEXT();
        // As in the scalar forms only the sign bits change, here in both halves.
        CVN_OP(PsNeg) CVN_PS(fromBits(bitsOf(b0) ^ kSign), fromBits(bitsOf(b1) ^ kSign)) CVN_NEXT();
        CVN_OP(PsAbs) CVN_PS(fromBits(bitsOf(b0) & ~kSign), fromBits(bitsOf(b1) & ~kSign)) CVN_NEXT();
        CVN_OP(PsNabs) CVN_PS(fromBits(bitsOf(b0) | kSign), fromBits(bitsOf(b1) | kSign)) CVN_NEXT();
#undef CVN_PS_RC
#undef CVN_PS
        CVN_OP(PsCmpu0)
        CVN_OP(PsCmpo0) setFcmp(c, crfD(w), c.ps0[a], c.ps0[b]); CVN_NEXT();
        // The same comparison on the second halves. It writes a whole condition field and the
        // FPSCR bits again, so two compares in a row need different fields to keep both results.
        CVN_OP(PsCmpu1)
        CVN_OP(PsCmpo1) setFcmp(c, crfD(w), c.ps1[a], c.ps1[b]); CVN_NEXT();

        // Quantized loads and stores; the GQR is read as the instruction runs.
        CVN_OP(PsqL) psqLoad(c, d, base + psqD(w), psqW(w), c.gqr[psqI(w)]); CVN_NEXT();
        // The address is kept in ea because the access and the write-back both need it.
        CVN_OP(PsqLu) {
            const uint32_t ea = base + psqD(w);
            psqLoad(c, d, ea, psqW(w), c.gqr[psqI(w)]);
            r[a] = ea;
            CVN_NEXT();
        }
        // The indexed forms have the W flag and the GQR number at other bit positions, since the
        // displacement's place is taken by rB and the extended opcode; psqXW and psqXI must not be
        // swapped with psqW and psqI.
        CVN_OP(PsqLx) psqLoad(c, d, base + r[b], psqXW(w), c.gqr[psqXI(w)]); CVN_NEXT();
        CVN_OP(PsqLux) {
            const uint32_t ea = base + r[b];
            psqLoad(c, d, ea, psqXW(w), c.gqr[psqXI(w)]);
            r[a] = ea;
            CVN_NEXT();
        }
        CVN_OP(PsqSt) psqStore(c, d, base + psqD(w), psqW(w), c.gqr[psqI(w)]); CVN_NEXT();
        CVN_OP(PsqStu) {
            const uint32_t ea = base + psqD(w);
            // frD is only read here, and rA is updated after the store, as in the integer update
            // forms.
            psqStore(c, d, ea, psqW(w), c.gqr[psqI(w)]);
            r[a] = ea;
            CVN_NEXT();
        }
        CVN_OP(PsqStx) psqStore(c, d, base + r[b], psqXW(w), c.gqr[psqXI(w)]); CVN_NEXT();
        CVN_OP(PsqStux) {
            const uint32_t ea = base + r[b];
            psqStore(c, d, ea, psqXW(w), c.gqr[psqXI(w)]);
            r[a] = ea;
            CVN_NEXT();
        }

        CVN_OP(Illegal) illegal(c, pc, w);
    }
#undef CVN_NEXT
#undef CVN_DISPATCH
#undef CVN_OP
}

}  // namespace

namespace {

// The first start is logged, and every start with CVN_INTERP_LOG set.
void logStart(const Ctx& ctx, uint32_t pc, const char* why) {
    // The setting is read at the first start and then kept, so changing the environment later has
    // no effect.
    if (!s_envRead) {
        s_envRead = true;
        s_interpLog = envFlag("CVN_INTERP_LOG");
    }
    if (!s_logged || s_interpLog) {
        logf("interp", "interpreting code at %08X (%s; lr %08X)", pc, why, ctx.lr);
        s_logged = true;
    }
}

}  // namespace

// Entry for an address with no translated function. It comes back when the guest function at pc
// has returned, with all results in ctx.
void interpret(Ctx& ctx, uint32_t pc) {
    logStart(ctx, pc, "no recompiled function");
    run(ctx, pc);
}

// Enters the same loop in the middle of a function, so ctx must already hold the registers as they
// stand at pc. Because run goes on to the function's own return, the caller has nothing of that
// function left to do afterwards.
void interpretRest(Ctx& ctx, uint32_t pc) {
    logStart(ctx, pc, "the rest of a recompiled function from a loop head");
    run(ctx, pc);
}

// Lags behind while code is running: a run's instructions appear only when it ends, so during a
// nested run those of the outer one are not yet included.
uint64_t interpretedInstructions() { return s_executed; }

}  // namespace rt
