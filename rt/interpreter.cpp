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

#include <atomic>
#include <bit>
#include <cmath>

namespace rt {

namespace {

using namespace interp;

bool s_envRead = false;
bool s_interpLog = false;
bool s_logged = false;
uint64_t s_executed = 0;  // by runs that have returned

void run(Ctx& c, uint32_t pc);

// A guest call: the release's function when it has one there (a translation or a hook), else more guest code.
void call(Ctx& c, uint32_t target) {
    if (const GuestFn fn = lookupFn(target)) fn(c);
    else run(c, target);
}

// A branch without link to a hooked function: the hook, which replaces the guest's words there. Any other target,
// translated or not, is interpreted on.
GuestFn hookAt(uint32_t target) {
    const GuestFn fn = lookupFn(target);
    return fn && lookupOrig(target) ? fn : nullptr;
}

inline uint8_t cmpS(uint32_t a, uint32_t b, uint32_t so) {
    return uint8_t((int32_t(a) < int32_t(b) ? 8 : int32_t(a) > int32_t(b) ? 4 : 2) | so);
}

inline uint8_t cmpU(uint32_t a, uint32_t b, uint32_t so) { return uint8_t((a < b ? 8 : a > b ? 4 : 2) | so); }

inline void record(Ctx& c, uint32_t v) { c.cr[0] = cmpS(v, 0, c.xerSo); }

inline uint32_t crBit(const Ctx& c, uint32_t bit) { return (c.cr[bit >> 2] >> (3 - (bit & 3))) & 1; }

inline void setCrBit(Ctx& c, uint32_t bit, uint32_t v) {
    const uint8_t m = uint8_t(8 >> (bit & 3));
    c.cr[bit >> 2] = v ? c.cr[bit >> 2] | m : c.cr[bit >> 2] & ~m;
}

// The low word of a sum of zero-extended 32-bit terms; what carries out of it is CA.
inline uint32_t carry(Ctx& c, uint64_t sum) {
    c.xerCa = uint32_t(sum >> 32);
    return uint32_t(sum);
}

inline uint32_t sraw(Ctx& c, uint32_t s, uint32_t n) {
    if (n >= 32) {
        c.xerCa = s >> 31;
        return uint32_t(int32_t(s) >> 31);
    }
    c.xerCa = (int32_t(s) < 0 && (s & ((1u << n) - 1))) ? 1 : 0;
    return uint32_t(int32_t(s) >> n);
}

inline uint64_t bitsOf(double d) { return std::bit_cast<uint64_t>(d); }
inline double fromBits(uint64_t b) { return std::bit_cast<double>(b); }
inline double single(double v) { return double(float(v)); }

constexpr uint64_t kSign = 0x8000000000000000ull;
// The high word fctiw and mffs put above their 32-bit result.
constexpr uint64_t kIntHigh = 0xFFF8000000000000ull;

inline uint8_t fcmp(double a, double b) {
    return (std::isnan(a) || std::isnan(b)) ? 1 : a < b ? 8 : a > b ? 4 : 2;
}

inline void setFcmp(Ctx& c, uint32_t crf, double a, double b) {
    const uint8_t v = fcmp(a, b);
    c.cr[crf] = v;
    c.fpscr = (c.fpscr & 0xFFFF0FFF) | uint32_t(v) << 12;
}

// The floating-point record forms: FX, FEX, VX and OX of FPSCR into field 1.
inline void recordF(Ctx& c, uint32_t w) {
    if (w & 1) c.cr[1] = uint8_t(c.fpscr >> 28);
}

inline uint32_t fieldMask(uint32_t fm) {
    uint32_t m = 0;
    for (int i = 0; i < 8; ++i)
        if (fm & (0x80u >> i)) m |= 0xFu << (28 - 4 * i);
    return m;
}

// psq_l and psq_st: float types inline, the quantized ones through the processor routines.
inline void psqLoad(Ctx& c, uint32_t fr, uint32_t ea, bool w, uint32_t gqr) {
    if (gqr & 0x40000) return psqLoadQ(c, fr, ea, w, gqr);
    const double e0 = s2d(rd32(ea));
    const double e1 = w ? 1.0 : s2d(rd32(ea + 4));
    c.ps0[fr] = e0;
    c.ps1[fr] = e1;
}

inline void psqStore(Ctx& c, uint32_t fr, uint32_t ea, bool w, uint32_t gqr) {
    if (gqr & 4) return psqStoreQ(c, fr, ea, w, gqr);
    wr32(ea, d2s(c.ps0[fr]));
    if (!w) wr32(ea + 4, d2s(c.ps1[fr]));
}

void run(Ctx& c, uint32_t pc) {
    uint64_t count = 0;
    for (;;) {
        if ((count++ & 1023) == 0 && g_irqPending.load(std::memory_order_relaxed)) safepoint(c, pc);
        const uint32_t w = rd32(pc);
        uint32_t next = pc + 4;
        const uint32_t d = fD(w), a = fA(w), b = fB(w);
        uint32_t* const r = c.gpr;
        const uint32_t base = a ? r[a] : 0;

        switch (decode(w)) {
        // Branches and system instructions.
        case Op::B: {
            const uint32_t t = ((w & 2) ? 0 : pc) + liDisp(w);
            if (w & 1) {
                c.lr = pc + 4;
                call(c, t);
            } else if (const GuestFn hook = hookAt(t)) {
                s_executed += count;
                hook(c);  // a tail call: the hook returns to our caller
                return;
            } else {
                next = t;
            }
            break;
        }
        case Op::Bc: {
            if (!(d & 4)) --c.ctr;
            const bool ctrOk = (d & 4) || ((c.ctr != 0) != bool(d & 2));
            const bool crOk = (d & 0x10) || (crBit(c, a) == ((d >> 3) & 1));
            const uint32_t t = ((w & 2) ? 0 : pc) + bdDisp(w);
            if (w & 1) {
                c.lr = pc + 4;
                // bcl 20,31,$+4 only reads the address of the next instruction.
                if (ctrOk && crOk && t != pc + 4) call(c, t);
            } else if (ctrOk && crOk) {
                if (const GuestFn hook = hookAt(t)) {
                    s_executed += count;
                    hook(c);
                    return;
                }
                next = t;
            }
            break;
        }
        case Op::Bclr: {
            if (!(d & 4)) --c.ctr;
            const bool ok = ((d & 4) || ((c.ctr != 0) != bool(d & 2))) && ((d & 0x10) || (crBit(c, a) == ((d >> 3) & 1)));
            if (w & 1) {
                const uint32_t t = c.lr;
                c.lr = pc + 4;
                if (ok) call(c, t);
            } else if (ok) {
                s_executed += count;
                return;  // the host caller is the guest caller: lr is not a destination
            }
            break;
        }
        case Op::Bcctr: {
            const bool ok = (d & 0x10) || (crBit(c, a) == ((d >> 3) & 1));
            if (w & 1) {
                c.lr = pc + 4;
                if (ok) call(c, c.ctr);
            } else if (ok) {
                s_executed += count;
                call(c, c.ctr);  // a tail call: the callee returns to our caller
                return;
            }
            break;
        }
        case Op::Sc: sc(c, pc); break;
        case Op::Rfi: rfi(c, pc);
        case Op::Isync: break;
        case Op::Twi:
            if (trapCond(d, r[a], simm(w))) trap(c, pc);
            break;
        case Op::Tw:
            if (d == 31 || trapCond(d, r[a], r[b])) trap(c, pc);
            break;

        // Integer arithmetic.
        case Op::Addi: r[d] = base + simm(w); break;
        case Op::Addis: r[d] = base + (w << 16); break;
        case Op::Addic: r[d] = carry(c, uint64_t(r[a]) + simm(w)); break;
        case Op::AddicRc:
            r[d] = carry(c, uint64_t(r[a]) + simm(w));
            record(c, r[d]);
            break;
        case Op::Subfic: r[d] = carry(c, uint64_t(~r[a]) + simm(w) + 1); break;
        case Op::Mulli: r[d] = r[a] * simm(w); break;
        case Op::Add:
            r[d] = r[a] + r[b];
            if (w & 1) record(c, r[d]);
            break;
        case Op::Addc:
            r[d] = carry(c, uint64_t(r[a]) + r[b]);
            if (w & 1) record(c, r[d]);
            break;
        case Op::Adde:
            r[d] = carry(c, uint64_t(r[a]) + r[b] + c.xerCa);
            if (w & 1) record(c, r[d]);
            break;
        case Op::Addme:
            r[d] = carry(c, uint64_t(r[a]) + c.xerCa + 0xFFFFFFFFu);
            if (w & 1) record(c, r[d]);
            break;
        case Op::Addze:
            r[d] = carry(c, uint64_t(r[a]) + c.xerCa);
            if (w & 1) record(c, r[d]);
            break;
        case Op::Subf:
            r[d] = r[b] - r[a];
            if (w & 1) record(c, r[d]);
            break;
        case Op::Subfc:
            r[d] = carry(c, uint64_t(~r[a]) + r[b] + 1);
            if (w & 1) record(c, r[d]);
            break;
        case Op::Subfe:
            r[d] = carry(c, uint64_t(~r[a]) + r[b] + c.xerCa);
            if (w & 1) record(c, r[d]);
            break;
        case Op::Subfme:
            r[d] = carry(c, uint64_t(~r[a]) + c.xerCa + 0xFFFFFFFFu);
            if (w & 1) record(c, r[d]);
            break;
        case Op::Subfze:
            r[d] = carry(c, uint64_t(~r[a]) + c.xerCa);
            if (w & 1) record(c, r[d]);
            break;
        case Op::Neg:
            r[d] = 0 - r[a];
            if (w & 1) record(c, r[d]);
            break;
        case Op::Mullw:
            r[d] = r[a] * r[b];
            if (w & 1) record(c, r[d]);
            break;
        case Op::Mulhw:
            r[d] = uint32_t(uint64_t(int64_t(int32_t(r[a])) * int32_t(r[b])) >> 32);
            if (w & 1) record(c, r[d]);
            break;
        case Op::Mulhwu:
            r[d] = uint32_t((uint64_t(r[a]) * r[b]) >> 32);
            if (w & 1) record(c, r[d]);
            break;
        case Op::Divw: {
            const uint32_t x = r[a], y = r[b];
            // The guards come first: no host division can fault.
            r[d] = (y == 0 || (x == 0x80000000u && y == 0xFFFFFFFFu)) ? uint32_t(int32_t(x) >> 31)
                                                                      : uint32_t(int32_t(x) / int32_t(y));
            if (w & 1) record(c, r[d]);
            break;
        }
        case Op::Divwu:
            r[d] = r[b] == 0 ? 0 : r[a] / r[b];
            if (w & 1) record(c, r[d]);
            break;

        // Logic, rotates and shifts (rS is the d field, the result goes to rA).
        case Op::Ori: r[a] = r[d] | uimm(w); break;
        case Op::Oris: r[a] = r[d] | (w << 16); break;
        case Op::Xori: r[a] = r[d] ^ uimm(w); break;
        case Op::Xoris: r[a] = r[d] ^ (w << 16); break;
        case Op::AndiRc:
            r[a] = r[d] & uimm(w);
            record(c, r[a]);
            break;
        case Op::AndisRc:
            r[a] = r[d] & (w << 16);
            record(c, r[a]);
            break;
        case Op::And:
            r[a] = r[d] & r[b];
            if (w & 1) record(c, r[a]);
            break;
        case Op::Andc:
            r[a] = r[d] & ~r[b];
            if (w & 1) record(c, r[a]);
            break;
        case Op::Or:
            r[a] = r[d] | r[b];
            if (w & 1) record(c, r[a]);
            break;
        case Op::Orc:
            r[a] = r[d] | ~r[b];
            if (w & 1) record(c, r[a]);
            break;
        case Op::Xor:
            r[a] = r[d] ^ r[b];
            if (w & 1) record(c, r[a]);
            break;
        case Op::Nor:
            r[a] = ~(r[d] | r[b]);
            if (w & 1) record(c, r[a]);
            break;
        case Op::Nand:
            r[a] = ~(r[d] & r[b]);
            if (w & 1) record(c, r[a]);
            break;
        case Op::Eqv:
            r[a] = ~(r[d] ^ r[b]);
            if (w & 1) record(c, r[a]);
            break;
        case Op::Extsb:
            r[a] = uint32_t(int32_t(int8_t(r[d])));
            if (w & 1) record(c, r[a]);
            break;
        case Op::Extsh:
            r[a] = uint32_t(int32_t(int16_t(r[d])));
            if (w & 1) record(c, r[a]);
            break;
        case Op::Cntlzw:
            r[a] = uint32_t(std::countl_zero(r[d]));
            if (w & 1) record(c, r[a]);
            break;
        case Op::Rlwinm:
            r[a] = std::rotl(r[d], int(b)) & rotMask(fC(w), (w >> 1) & 31);
            if (w & 1) record(c, r[a]);
            break;
        case Op::Rlwnm:
            r[a] = std::rotl(r[d], int(r[b] & 31)) & rotMask(fC(w), (w >> 1) & 31);
            if (w & 1) record(c, r[a]);
            break;
        case Op::Rlwimi: {
            const uint32_t m = rotMask(fC(w), (w >> 1) & 31);
            r[a] = (std::rotl(r[d], int(b)) & m) | (r[a] & ~m);
            if (w & 1) record(c, r[a]);
            break;
        }
        case Op::Slw: {
            const uint32_t n = r[b] & 0x3F;
            r[a] = n >= 32 ? 0 : r[d] << n;
            if (w & 1) record(c, r[a]);
            break;
        }
        case Op::Srw: {
            const uint32_t n = r[b] & 0x3F;
            r[a] = n >= 32 ? 0 : r[d] >> n;
            if (w & 1) record(c, r[a]);
            break;
        }
        case Op::Sraw:
            r[a] = sraw(c, r[d], r[b] & 0x3F);
            if (w & 1) record(c, r[a]);
            break;
        case Op::Srawi:
            r[a] = sraw(c, r[d], b);
            if (w & 1) record(c, r[a]);
            break;

        // Compares.
        case Op::Cmpi: c.cr[crfD(w)] = cmpS(r[a], simm(w), c.xerSo); break;
        case Op::Cmpli: c.cr[crfD(w)] = cmpU(r[a], uimm(w), c.xerSo); break;
        case Op::Cmp: c.cr[crfD(w)] = cmpS(r[a], r[b], c.xerSo); break;
        case Op::Cmpl: c.cr[crfD(w)] = cmpU(r[a], r[b], c.xerSo); break;

        // Condition register.
        case Op::Mcrf: c.cr[crfD(w)] = c.cr[crfS(w)]; break;
        case Op::Crand: setCrBit(c, d, crBit(c, a) & crBit(c, b)); break;
        case Op::Cror: setCrBit(c, d, crBit(c, a) | crBit(c, b)); break;
        case Op::Crxor: setCrBit(c, d, crBit(c, a) ^ crBit(c, b)); break;
        case Op::Crnand: setCrBit(c, d, !(crBit(c, a) & crBit(c, b))); break;
        case Op::Crnor: setCrBit(c, d, !(crBit(c, a) | crBit(c, b))); break;
        case Op::Creqv: setCrBit(c, d, crBit(c, a) == crBit(c, b)); break;
        case Op::Crandc: setCrBit(c, d, crBit(c, a) & !crBit(c, b)); break;
        case Op::Crorc: setCrBit(c, d, crBit(c, a) | !crBit(c, b)); break;
        case Op::Mfcr: r[d] = c.getcr(); break;
        case Op::Mtcrf: c.mtcrf((w >> 12) & 0xFF, r[d]); break;
        case Op::Mcrxr:
            c.cr[crfD(w)] = uint8_t(c.xerSo << 3 | c.xerOv << 2 | c.xerCa << 1);
            c.xerSo = c.xerOv = c.xerCa = 0;
            break;

        // Special registers, segments and the TLB.
        case Op::Mfspr: {
            const uint32_t n = spr(w);
            if (n == 1) r[d] = c.xerSo << 31 | c.xerOv << 30 | c.xerCa << 29 | c.xerCount;
            else if (n == 8) r[d] = c.lr;
            else if (n == 9) r[d] = c.ctr;
            else if (n - 912 < 8) r[d] = c.gqr[n - 912];
            else r[d] = mfspr(c, n);
            break;
        }
        case Op::Mtspr: {
            const uint32_t n = spr(w);
            if (n == 1) c.setxer(r[d]);
            else if (n == 8) c.lr = r[d];
            else if (n == 9) c.ctr = r[d];
            else if (n - 912 < 8) c.gqr[n - 912] = r[d];
            else mtspr(c, n, r[d]);
            break;
        }
        case Op::Mftb: r[d] = mftb(c, spr(w)); break;
        case Op::Mfmsr: r[d] = c.msr; break;
        case Op::Mtmsr: mtmsr(c, r[d], pc); break;
        case Op::Mtsr: mtsr(c, a & 15, r[d]); break;
        case Op::Mtsrin: mtsr(c, r[b] >> 28, r[d]); break;
        case Op::Mfsr: r[d] = mfsr(c, a & 15); break;
        case Op::Mfsrin: r[d] = mfsr(c, r[b] >> 28); break;
        case Op::Tlbie: tlbie(c, r[b]); break;

        // Loads and stores; the update forms write rA after the access.
        case Op::Lbz: r[d] = rd8(base + simm(w)); break;
        case Op::Lhz: r[d] = rd16(base + simm(w)); break;
        case Op::Lha: r[d] = uint32_t(int32_t(int16_t(rd16(base + simm(w))))); break;
        case Op::Lwz: r[d] = rd32(base + simm(w)); break;
        case Op::Lbzu: {
            const uint32_t ea = base + simm(w);
            r[d] = rd8(ea);
            r[a] = ea;
            break;
        }
        case Op::Lhzu: {
            const uint32_t ea = base + simm(w);
            r[d] = rd16(ea);
            r[a] = ea;
            break;
        }
        case Op::Lhau: {
            const uint32_t ea = base + simm(w);
            r[d] = uint32_t(int32_t(int16_t(rd16(ea))));
            r[a] = ea;
            break;
        }
        case Op::Lwzu: {
            const uint32_t ea = base + simm(w);
            r[d] = rd32(ea);
            r[a] = ea;
            break;
        }
        case Op::Lbzx: r[d] = rd8(base + r[b]); break;
        case Op::Lhzx: r[d] = rd16(base + r[b]); break;
        case Op::Lhax: r[d] = uint32_t(int32_t(int16_t(rd16(base + r[b])))); break;
        case Op::Lwzx: r[d] = rd32(base + r[b]); break;
        case Op::Lbzux: {
            const uint32_t ea = base + r[b];
            r[d] = rd8(ea);
            r[a] = ea;
            break;
        }
        case Op::Lhzux: {
            const uint32_t ea = base + r[b];
            r[d] = rd16(ea);
            r[a] = ea;
            break;
        }
        case Op::Lhaux: {
            const uint32_t ea = base + r[b];
            r[d] = uint32_t(int32_t(int16_t(rd16(ea))));
            r[a] = ea;
            break;
        }
        case Op::Lwzux: {
            const uint32_t ea = base + r[b];
            r[d] = rd32(ea);
            r[a] = ea;
            break;
        }
        case Op::Stb: wr8(base + simm(w), r[d]); break;
        case Op::Sth: wr16(base + simm(w), r[d]); break;
        case Op::Stw: wr32(base + simm(w), r[d]); break;
        case Op::Stbu: {
            const uint32_t ea = base + simm(w);
            wr8(ea, r[d]);
            r[a] = ea;
            break;
        }
        case Op::Sthu: {
            const uint32_t ea = base + simm(w);
            wr16(ea, r[d]);
            r[a] = ea;
            break;
        }
        case Op::Stwu: {
            const uint32_t ea = base + simm(w);
            wr32(ea, r[d]);
            r[a] = ea;
            break;
        }
        case Op::Stbx: wr8(base + r[b], r[d]); break;
        case Op::Sthx: wr16(base + r[b], r[d]); break;
        case Op::Stwx: wr32(base + r[b], r[d]); break;
        case Op::Stbux: {
            const uint32_t ea = base + r[b];
            wr8(ea, r[d]);
            r[a] = ea;
            break;
        }
        case Op::Sthux: {
            const uint32_t ea = base + r[b];
            wr16(ea, r[d]);
            r[a] = ea;
            break;
        }
        case Op::Stwux: {
            const uint32_t ea = base + r[b];
            wr32(ea, r[d]);
            r[a] = ea;
            break;
        }
        case Op::Lhbrx: r[d] = rd16r(base + r[b]); break;
        case Op::Lwbrx: r[d] = rd32r(base + r[b]); break;
        case Op::Sthbrx: wr16r(base + r[b], r[d]); break;
        case Op::Stwbrx: wr32r(base + r[b], r[d]); break;
        case Op::Lmw: {
            uint32_t ea = base + simm(w);
            for (uint32_t n = d; n < 32; ++n, ea += 4) r[n] = rd32(ea);
            break;
        }
        case Op::Stmw: {
            uint32_t ea = base + simm(w);
            for (uint32_t n = d; n < 32; ++n, ea += 4) wr32(ea, r[n]);
            break;
        }
        case Op::Lswi: lswi(c, d, base, b ? b : 32); break;
        case Op::Lswx: lswi(c, d, base + r[b], c.xerCount); break;
        case Op::Stswi: stswi(c, d, base, b ? b : 32); break;
        case Op::Stswx: stswi(c, d, base + r[b], c.xerCount); break;
        case Op::Lwarx: {
            const uint32_t ea = base + r[b];
            c.reserveAddr = ea;
            r[d] = rd32(ea);
            break;
        }
        case Op::StwcxRc:
            // There is one processor and no snooping device: the reservation always holds.
            wr32(base + r[b], r[d]);
            c.cr[0] = uint8_t(2 | c.xerSo);
            break;

        // Cache and ordering.
        case Op::Dcbz: dcbz(c, base + r[b]); break;
        case Op::DcbzL: dcbzl(c, base + r[b]); break;
        case Op::Dcbi: dcbi(c, base + r[b]); break;
        case Op::Icbi: icbi(c, base + r[b]); break;
        case Op::Dcbf:
        case Op::Dcbst:
        case Op::Dcbt:
        case Op::Dcbtst:
        case Op::Sync:
        case Op::Eieio:
        case Op::Tlbsync: break;

        // Floating-point loads and stores.
        case Op::Lfs: {
            const double v = s2d(rd32(base + simm(w)));
            c.ps0[d] = c.ps1[d] = v;
            break;
        }
        case Op::Lfsu: {
            const uint32_t ea = base + simm(w);
            const double v = s2d(rd32(ea));
            c.ps0[d] = c.ps1[d] = v;
            r[a] = ea;
            break;
        }
        case Op::Lfsx: {
            const double v = s2d(rd32(base + r[b]));
            c.ps0[d] = c.ps1[d] = v;
            break;
        }
        case Op::Lfsux: {
            const uint32_t ea = base + r[b];
            const double v = s2d(rd32(ea));
            c.ps0[d] = c.ps1[d] = v;
            r[a] = ea;
            break;
        }
        case Op::Lfd: c.ps0[d] = fromBits(rd64(base + simm(w))); break;
        case Op::Lfdu: {
            const uint32_t ea = base + simm(w);
            c.ps0[d] = fromBits(rd64(ea));
            r[a] = ea;
            break;
        }
        case Op::Lfdx: c.ps0[d] = fromBits(rd64(base + r[b])); break;
        case Op::Lfdux: {
            const uint32_t ea = base + r[b];
            c.ps0[d] = fromBits(rd64(ea));
            r[a] = ea;
            break;
        }
        case Op::Stfs: wr32(base + simm(w), d2s(c.ps0[d])); break;
        case Op::Stfsu: {
            const uint32_t ea = base + simm(w);
            wr32(ea, d2s(c.ps0[d]));
            r[a] = ea;
            break;
        }
        case Op::Stfsx: wr32(base + r[b], d2s(c.ps0[d])); break;
        case Op::Stfsux: {
            const uint32_t ea = base + r[b];
            wr32(ea, d2s(c.ps0[d]));
            r[a] = ea;
            break;
        }
        case Op::Stfd: wr64(base + simm(w), bitsOf(c.ps0[d])); break;
        case Op::Stfdu: {
            const uint32_t ea = base + simm(w);
            wr64(ea, bitsOf(c.ps0[d]));
            r[a] = ea;
            break;
        }
        case Op::Stfdx: wr64(base + r[b], bitsOf(c.ps0[d])); break;
        case Op::Stfdux: {
            const uint32_t ea = base + r[b];
            wr64(ea, bitsOf(c.ps0[d]));
            r[a] = ea;
            break;
        }
        case Op::Stfiwx: wr32(base + r[b], uint32_t(bitsOf(c.ps0[d]))); break;

        // Scalar floating point: double results leave ps1 alone, single ones copy into it.
        case Op::Fadd: c.ps0[d] = c.ps0[a] + c.ps0[b]; recordF(c, w); break;
        case Op::Fsub: c.ps0[d] = c.ps0[a] - c.ps0[b]; recordF(c, w); break;
        case Op::Fmul: c.ps0[d] = c.ps0[a] * c.ps0[fC(w)]; recordF(c, w); break;
        case Op::Fdiv: c.ps0[d] = c.ps0[a] / c.ps0[b]; recordF(c, w); break;
        case Op::Fsqrt: c.ps0[d] = std::sqrt(c.ps0[b]); recordF(c, w); break;
        case Op::Fmadd: c.ps0[d] = std::fma(c.ps0[a], c.ps0[fC(w)], c.ps0[b]); recordF(c, w); break;
        case Op::Fmsub: c.ps0[d] = std::fma(c.ps0[a], c.ps0[fC(w)], -c.ps0[b]); recordF(c, w); break;
        case Op::Fnmadd: c.ps0[d] = -std::fma(c.ps0[a], c.ps0[fC(w)], c.ps0[b]); recordF(c, w); break;
        case Op::Fnmsub: c.ps0[d] = -std::fma(c.ps0[a], c.ps0[fC(w)], -c.ps0[b]); recordF(c, w); break;
        case Op::Fadds: c.ps0[d] = c.ps1[d] = single(c.ps0[a] + c.ps0[b]); recordF(c, w); break;
        case Op::Fsubs: c.ps0[d] = c.ps1[d] = single(c.ps0[a] - c.ps0[b]); recordF(c, w); break;
        case Op::Fmuls: c.ps0[d] = c.ps1[d] = single(c.ps0[a] * c.ps0[fC(w)]); recordF(c, w); break;
        case Op::Fdivs: c.ps0[d] = c.ps1[d] = single(c.ps0[a] / c.ps0[b]); recordF(c, w); break;
        case Op::Fsqrts: c.ps0[d] = c.ps1[d] = single(std::sqrt(c.ps0[b])); recordF(c, w); break;
        case Op::Fmadds:
            c.ps0[d] = c.ps1[d] = single(std::fma(c.ps0[a], c.ps0[fC(w)], c.ps0[b]));
            recordF(c, w);
            break;
        case Op::Fmsubs:
            c.ps0[d] = c.ps1[d] = single(std::fma(c.ps0[a], c.ps0[fC(w)], -c.ps0[b]));
            recordF(c, w);
            break;
        case Op::Fnmadds:
            c.ps0[d] = c.ps1[d] = -single(std::fma(c.ps0[a], c.ps0[fC(w)], c.ps0[b]));
            recordF(c, w);
            break;
        case Op::Fnmsubs:
            c.ps0[d] = c.ps1[d] = -single(std::fma(c.ps0[a], c.ps0[fC(w)], -c.ps0[b]));
            recordF(c, w);
            break;
        case Op::Frsp: c.ps0[d] = c.ps1[d] = single(c.ps0[b]); recordF(c, w); break;
        case Op::Fres: c.ps0[d] = c.ps1[d] = fres(c.ps0[b]); recordF(c, w); break;
        case Op::Frsqrte: c.ps0[d] = frsqrte(c.ps0[b]); recordF(c, w); break;
        case Op::Fsel: c.ps0[d] = c.ps0[a] >= 0.0 ? c.ps0[fC(w)] : c.ps0[b]; recordF(c, w); break;
        case Op::Fmr: c.ps0[d] = c.ps0[b]; recordF(c, w); break;
        case Op::Fneg: c.ps0[d] = fromBits(bitsOf(c.ps0[b]) ^ kSign); recordF(c, w); break;
        case Op::Fabs: c.ps0[d] = fromBits(bitsOf(c.ps0[b]) & ~kSign); recordF(c, w); break;
        case Op::Fnabs: c.ps0[d] = fromBits(bitsOf(c.ps0[b]) | kSign); recordF(c, w); break;
        case Op::Fctiw: c.ps0[d] = fromBits(kIntHigh | fctiw(c, c.ps0[b], false)); recordF(c, w); break;
        case Op::Fctiwz: c.ps0[d] = fromBits(kIntHigh | fctiw(c, c.ps0[b], true)); recordF(c, w); break;
        case Op::Fcmpu:
        case Op::Fcmpo: setFcmp(c, crfD(w), c.ps0[a], c.ps0[b]); break;

        // FPSCR.
        case Op::Mffs: c.ps0[d] = fromBits(kIntHigh | c.fpscr); recordF(c, w); break;
        case Op::Mtfsf: {
            const uint32_t m = fieldMask((w >> 17) & 0xFF);
            c.fpscr = (c.fpscr & ~m) | (uint32_t(bitsOf(c.ps0[b])) & m);
            recordF(c, w);
            break;
        }
        case Op::Mtfsfi: {
            const uint32_t shift = 28 - 4 * crfD(w);
            c.fpscr = (c.fpscr & ~(0xFu << shift)) | ((w >> 12) & 0xF) << shift;
            recordF(c, w);
            break;
        }
        case Op::Mtfsb0: c.fpscr &= ~(0x80000000u >> d); recordF(c, w); break;
        case Op::Mtfsb1: c.fpscr |= 0x80000000u >> d; recordF(c, w); break;
        case Op::Mcrfs: c.cr[crfD(w)] = uint8_t((c.fpscr >> (28 - 4 * crfS(w))) & 0xF); break;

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
    break;
        case Op::PsAdd: CVN_PS_RC(single(a0 + b0), single(a1 + b1))
        case Op::PsSub: CVN_PS_RC(single(a0 - b0), single(a1 - b1))
        case Op::PsMul: CVN_PS_RC(single(a0 * c0), single(a1 * c1))
        case Op::PsDiv: CVN_PS_RC(single(a0 / b0), single(a1 / b1))
        case Op::PsMadd: CVN_PS_RC(single(std::fma(a0, c0, b0)), single(std::fma(a1, c1, b1)))
        case Op::PsMsub: CVN_PS_RC(single(std::fma(a0, c0, -b0)), single(std::fma(a1, c1, -b1)))
        case Op::PsNmadd: CVN_PS_RC(-single(std::fma(a0, c0, b0)), -single(std::fma(a1, c1, b1)))
        case Op::PsNmsub: CVN_PS_RC(-single(std::fma(a0, c0, -b0)), -single(std::fma(a1, c1, -b1)))
        case Op::PsMuls0: CVN_PS_RC(single(a0 * c0), single(a1 * c0))
        case Op::PsMuls1: CVN_PS_RC(single(a0 * c1), single(a1 * c1))
        case Op::PsMadds0: CVN_PS_RC(single(std::fma(a0, c0, b0)), single(std::fma(a1, c0, b1)))
        case Op::PsMadds1: CVN_PS_RC(single(std::fma(a0, c1, b0)), single(std::fma(a1, c1, b1)))
        case Op::PsSum0: CVN_PS_RC(single(a0 + b1), c1)
        case Op::PsSum1: CVN_PS_RC(c0, single(a0 + b1))
        case Op::PsSel: CVN_PS_RC(a0 >= 0.0 ? c0 : b0, a1 >= 0.0 ? c1 : b1)
        case Op::PsRes: CVN_PS_RC(fres(b0), fres(b1))
        case Op::PsRsqrte: CVN_PS_RC(single(frsqrte(b0)), single(frsqrte(b1)))
        case Op::PsMerge00: CVN_PS_RC(a0, b0)
        case Op::PsMerge01: CVN_PS_RC(a0, b1)
        case Op::PsMerge10: CVN_PS_RC(a1, b0)
        case Op::PsMerge11: CVN_PS_RC(a1, b1)
        case Op::PsMr: CVN_PS(b0, b1) break;
        case Op::PsNeg: CVN_PS(fromBits(bitsOf(b0) ^ kSign), fromBits(bitsOf(b1) ^ kSign)) break;
        case Op::PsAbs: CVN_PS(fromBits(bitsOf(b0) & ~kSign), fromBits(bitsOf(b1) & ~kSign)) break;
        case Op::PsNabs: CVN_PS(fromBits(bitsOf(b0) | kSign), fromBits(bitsOf(b1) | kSign)) break;
#undef CVN_PS_RC
#undef CVN_PS
        case Op::PsCmpu0:
        case Op::PsCmpo0: setFcmp(c, crfD(w), c.ps0[a], c.ps0[b]); break;
        case Op::PsCmpu1:
        case Op::PsCmpo1: setFcmp(c, crfD(w), c.ps1[a], c.ps1[b]); break;

        // Quantized loads and stores; the GQR is read as the instruction runs.
        case Op::PsqL: psqLoad(c, d, base + psqD(w), psqW(w), c.gqr[psqI(w)]); break;
        case Op::PsqLu: {
            const uint32_t ea = base + psqD(w);
            psqLoad(c, d, ea, psqW(w), c.gqr[psqI(w)]);
            r[a] = ea;
            break;
        }
        case Op::PsqLx: psqLoad(c, d, base + r[b], psqXW(w), c.gqr[psqXI(w)]); break;
        case Op::PsqLux: {
            const uint32_t ea = base + r[b];
            psqLoad(c, d, ea, psqXW(w), c.gqr[psqXI(w)]);
            r[a] = ea;
            break;
        }
        case Op::PsqSt: psqStore(c, d, base + psqD(w), psqW(w), c.gqr[psqI(w)]); break;
        case Op::PsqStu: {
            const uint32_t ea = base + psqD(w);
            psqStore(c, d, ea, psqW(w), c.gqr[psqI(w)]);
            r[a] = ea;
            break;
        }
        case Op::PsqStx: psqStore(c, d, base + r[b], psqXW(w), c.gqr[psqXI(w)]); break;
        case Op::PsqStux: {
            const uint32_t ea = base + r[b];
            psqStore(c, d, ea, psqXW(w), c.gqr[psqXI(w)]);
            r[a] = ea;
            break;
        }

        default: illegal(c, pc, w);
        }
        pc = next;
    }
}

}  // namespace

namespace {

// The first start is logged, and every start with CVN_INTERP_LOG set.
void logStart(const Ctx& ctx, uint32_t pc, const char* why) {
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

void interpret(Ctx& ctx, uint32_t pc) {
    logStart(ctx, pc, "no recompiled function");
    run(ctx, pc);
}

void interpretRest(Ctx& ctx, uint32_t pc) {
    logStart(ctx, pc, "the rest of a recompiled function from a loop head");
    run(ctx, pc);
}

uint64_t interpretedInstructions() { return s_executed; }

}  // namespace rt
