// The floating-point forms for tools/recomp's emitter: double and single arithmetic, the FPSCR and paired singles,
// and the registers whose singles a float local holds too (and whose doubles may lag behind it).
#include "tools/recomp/emitter.h"

#include <algorithm>

namespace recomp {

// The registers with a float after the instruction w, from those before it. Forms that give a single make
// one; moves and sign changes carry it; other writes of a register drop it; anything that may call out of
// the function drops them all.
uint32_t Emitter::shadowAfter(uint32_t w, uint32_t in) {
    const uint32_t d = fD(w), b = fB(w);
    switch (decode(w)) {
    case Op::Lfs: case Op::Lfsu: case Op::Lfsx: case Op::Lfsux: case Op::Fadds: case Op::Fsubs: case Op::Fmuls:
    case Op::Fdivs: case Op::Fmadds: case Op::Fmsubs: case Op::Fnmadds: case Op::Fnmsubs: case Op::Frsp:
        return in | bit(d);
    case Op::Fmr: case Op::Fneg: case Op::Fabs: case Op::Fnabs:
        return (in & bit(b)) ? in | bit(d) : in & ~bit(d);
    case Op::Lfd: case Op::Lfdu: case Op::Lfdx: case Op::Lfdux: case Op::Fadd: case Op::Fsub: case Op::Fmul:
    case Op::Fdiv: case Op::Fsqrt: case Op::Fsqrts: case Op::Fmadd: case Op::Fmsub: case Op::Fnmadd:
    case Op::Fnmsub: case Op::Fres: case Op::Frsqrte: case Op::Fsel: case Op::Fctiw: case Op::Fctiwz:
    case Op::Mffs: case Op::PsqL: case Op::PsqLu: case Op::PsqLx: case Op::PsqLux: case Op::PsSum0:
    case Op::PsSum1: case Op::PsMuls0: case Op::PsMuls1: case Op::PsMadds0: case Op::PsMadds1: case Op::PsDiv:
    case Op::PsSub: case Op::PsAdd: case Op::PsSel: case Op::PsRes: case Op::PsMul: case Op::PsRsqrte:
    case Op::PsMsub: case Op::PsMadd: case Op::PsNmsub: case Op::PsNmadd: case Op::PsNeg: case Op::PsMr:
    case Op::PsNabs: case Op::PsAbs: case Op::PsMerge00: case Op::PsMerge01: case Op::PsMerge10:
    case Op::PsMerge11:
        return in & ~bit(d);
    case Op::Addi: case Op::Addis: case Op::Addic: case Op::AddicRc: case Op::Subfic: case Op::Mulli:
    case Op::Add: case Op::Addc: case Op::Adde: case Op::Addme: case Op::Addze: case Op::Subf: case Op::Subfc:
    case Op::Subfe: case Op::Subfme: case Op::Subfze: case Op::Neg: case Op::Mullw: case Op::Mulhw:
    case Op::Mulhwu: case Op::Divw: case Op::Divwu: case Op::Ori: case Op::Oris: case Op::Xori: case Op::Xoris:
    case Op::AndiRc: case Op::AndisRc: case Op::And: case Op::Andc: case Op::Or: case Op::Orc: case Op::Xor:
    case Op::Nor: case Op::Nand: case Op::Eqv: case Op::Extsb: case Op::Extsh: case Op::Cntlzw:
    case Op::Rlwinm: case Op::Rlwnm: case Op::Rlwimi: case Op::Slw: case Op::Srw: case Op::Sraw:
    case Op::Srawi: case Op::Cmpi: case Op::Cmpli: case Op::Cmp: case Op::Cmpl: case Op::Lbz: case Op::Lbzu:
    case Op::Lbzx: case Op::Lbzux: case Op::Lhz: case Op::Lhzu: case Op::Lhzx: case Op::Lhzux: case Op::Lha:
    case Op::Lhau: case Op::Lhax: case Op::Lhaux: case Op::Lwz: case Op::Lwzu: case Op::Lwzx: case Op::Lwzux:
    case Op::Lhbrx: case Op::Lwbrx: case Op::Stb: case Op::Stbu: case Op::Stbx: case Op::Stbux: case Op::Sth:
    case Op::Sthu: case Op::Sthx: case Op::Sthux: case Op::Stw: case Op::Stwu: case Op::Stwx: case Op::Stwux:
    case Op::Sthbrx: case Op::Stwbrx: case Op::Stfs: case Op::Stfsu: case Op::Stfsx: case Op::Stfsux:
    case Op::Stfd: case Op::Stfdu: case Op::Stfdx: case Op::Stfdux: case Op::Stfiwx: case Op::Fcmpu:
    case Op::Fcmpo: case Op::Crnor: case Op::Crandc: case Op::Crxor: case Op::Crnand: case Op::Crand:
    case Op::Creqv: case Op::Crorc: case Op::Cror: case Op::Mcrf: case Op::Mfcr: case Op::Mtcrf:
    case Op::Sync: case Op::Isync: case Op::Eieio:
        return in;
    case Op::Mfspr: case Op::Mtspr: {
        const uint32_t n = spr(w);
        return n == 1 || n == 8 || n == 9 || n - 912 < 8 ? in : 0;  // the moves written inline
    }
    case Op::B: case Op::Bc: case Op::Bclr: case Op::Bcctr:
        return (w & 1) ? 0 : in;
    default:
        return 0;
    }
}

// What holds on entry to each instruction: what holds after every instruction that leads to it. A back
// edge's poll sets the floats again after the safepoint (or leaves the rest of the function to the
// interpreter), so they go round a loop; the idle loop's wait does not. None in a function with the
// save-context site, whose resume point would find the floats as they were when the context was saved.
void Emitter::analyseShadows() {
    shadowIn.clear();
    shadowed = 0;
    if (p.cfg.saveContext && f.reached.count(*p.cfg.saveContext)) return;
    shadowIn = flowForward(
        uint32_t(0),
        [](uint32_t& into, uint32_t from) {
            if ((into & from) == into) return false;
            into &= from;
            return true;
        },
        [&](uint32_t w, uint32_t before) {
            const uint32_t after = shadowAfter(w, before);
            shadowed |= after;
            return after;
        });
}

// An instruction's text with the registers whose doubles may lag: every read of a double through
// rt::rc::lazy; a write of one slot settles both first (the other keeps its value); a write of both leaves
// them current.
std::string Emitter::lagging(std::string text) const {
    for (uint32_t r = 0; r < 32; ++r) {
        if (!(lazy & bit(r))) continue;
        const std::string slot[2] = {fmt("ctx.ps0[%u]", r), fmt("ctx.ps1[%u]", r)};
        bool wrote[2] = {false, false};
        std::string res;
        size_t i = 0;
        for (;;) {
            const size_t j0 = text.find(slot[0], i), j1 = text.find(slot[1], i);
            const size_t j = std::min(j0, j1);
            if (j == std::string::npos) break;
            const int k = j == j0 ? 0 : 1;
            const size_t end = j + slot[k].size();
            res.append(text, i, j - i);
            if (text.compare(end, 3, " = ") == 0) {
                wrote[k] = true;
                res += slot[k];
            } else {
                res += "rt::rc::lazy(" + slot[k] + fmt(", fs%u, st%u)", r, r);
            }
            i = end;
        }
        res.append(text, i, std::string::npos);
        text = res;
        if (wrote[0] != wrote[1]) text = fmt("    rt::rc::settle(ctx.ps0[%u], ctx.ps1[%u], fs%u, st%u);\n", r, r, r, r) + text;
        else if (wrote[0]) text += fmt("    st%u = false;\n", r);
    }
    return text;
}

bool Emitter::floatForm(const Operands& x) {
    const uint32_t w = x.w, d = x.d, a = x.a, b = x.b;
    const Op op = x.op;
    const uint32_t fc = fC(w);
    // The float locals: whether the result register has one, and which sources hold theirs here.
    const bool keepS = (shadowed & bit(d)) != 0;
    auto has = [&](uint32_t r) { return (cur & bit(r)) != 0; };
    // Floating-point record forms copy FX, FEX, VX and OX into field 1.
    const std::string recF = (w & 1) ? " ctx.cr[1] = uint8_t(ctx.fpscr >> 28);" : "";
    // Double results leave ps1 alone; single ones are rounded and copied into it (negated after rounding).
    auto fp = [&](const std::string& e, bool single, bool negate = false) {
        if (!single) return line(fmt("ctx.ps0[%u] = ", d) + e + ";" + recF);
        line(std::string("{ const double v = ") + (negate ? "-" : "") + "double(float(" + e +
             fmt(")); ctx.ps0[%u] = v; ctx.ps1[%u] = v;", d, d) + (keepS ? fmt(" fs%u = float(v);", d) : "") + " }" + recF);
    };
    // A single-precision form on the sources' floats: sf the float expression, e the double one, whose
    // result a NaN takes.
    auto fpFloat = [&](const std::string& sf, const std::string& e) {
        if (lazy & bit(d))
            line("{ float s = " + sf + "; if (s != s) [[unlikely]] s = float(rt::rc::kept(double(float(" + e +
                 fmt(")))); fs%u = s; st%u = true; }", d, d) + recF);
        else
            line("{ float s = " + sf + "; double v; if (s == s) [[likely]] v = s; else { v = rt::rc::kept(double(float(" + e +
                 fmt("))); s = float(v); } fs%u = s; ctx.ps0[%u] = v; ctx.ps1[%u] = v; }", d, d, d) + recF);
    };
    // The multiply-adds on the floats: fused in float on a host with the instructions, checked against the
    // double form's result, which a NaN or a tie takes.
    auto fusedFloat = [&](bool sub, bool negate) {
        const char* sign = sub ? "-" : "+";
        const char* n = negate ? "-" : "";
        // rf: the required result, the double one rounded to single (the product of two singles is exact, so
        // the plain form gives the double one too); s: the fused single, the one the next instruction takes.
        const std::string head =
            fmt("{ float s, rf; if (hostFma_) [[likely]] { s = rt::rc::%s(fs%u, fs%u, fs%u); rf = rt::rc::%s(fs%u, "
                "fs%u, fs%u); } else { rf = s = float(double(fs%u) * double(fs%u) %s double(fs%u)); } ",
                sub ? "fmsubHw" : "fmaddHw", a, fc, b, sub ? "fmsubSingleHw" : "fmaddSingleHw", a, fc, b, a, fc, sign, b);
        const std::string exact = fmt("double(float(std::fma(ctx.ps0[%u], ctx.ps0[%u], %sctx.ps0[%u])))", a, fc, sub ? "-" : "", b);
        if (lazy & bit(d))
            line(head + "if (s != rf) [[unlikely]] s = float(rt::rc::kept(" + exact + fmt(")); fs%u = %ss; st%u = true; }", d, n, d) + recF);
        else
            line(head + "double v; if (s == rf) [[likely]] v = s; else { v = rt::rc::kept(" + exact +
                 fmt("); s = float(v); } fs%u = %ss; ctx.ps0[%u] = %sv; ctx.ps1[%u] = %sv; }", d, n, d, n, d, n) + recF);
    };
    auto moveFloat = [&](const char* form) {
        if (keepS && has(b)) line(fmt("fs%u = %s(fs%u);", d, form, b));
    };
    // A paired-single form: e0 and e1 over a0 ... c1 (the halves of frA, frB, frC) and the helpers of rt::rc;
    // only the forms whose low five extended-opcode bits are 10 or more record.
    auto ps = [&](const char* e0, const char* e1, bool records) {
        line(fmt("{ using namespace rt::rc; [[maybe_unused]] const double a0 = ctx.ps0[%u], a1 = ctx.ps1[%u], b0 = "
                 "ctx.ps0[%u], b1 = ctx.ps1[%u], c0 = ctx.ps0[%u], c1 = ctx.ps1[%u]; const double r0 = %s, r1 = %s; "
                 "ctx.ps0[%u] = r0; ctx.ps1[%u] = r1; }",
                 a, a, b, b, fc, fc, e0, e1, d, d) +
             (records ? recF : std::string()));
    };

    switch (op) {
    case Op::Fadd: fp(fmt("ctx.ps0[%u] + ctx.ps0[%u]", a, b), false); return true;
    case Op::Fsub: fp(fmt("ctx.ps0[%u] - ctx.ps0[%u]", a, b), false); return true;
    case Op::Fmul: fp(fmt("ctx.ps0[%u] * ctx.ps0[%u]", a, fc), false); return true;
    case Op::Fdiv: fp(fmt("ctx.ps0[%u] / ctx.ps0[%u]", a, b), false); return true;
    case Op::Fsqrt: fp(fmt("std::sqrt(ctx.ps0[%u])", b), false); return true;
    case Op::Fmadd: fp(fmt("std::fma(ctx.ps0[%u], ctx.ps0[%u], ctx.ps0[%u])", a, fc, b), false); return true;
    case Op::Fmsub: fp(fmt("std::fma(ctx.ps0[%u], ctx.ps0[%u], -ctx.ps0[%u])", a, fc, b), false); return true;
    case Op::Fnmadd: fp(fmt("-std::fma(ctx.ps0[%u], ctx.ps0[%u], ctx.ps0[%u])", a, fc, b), false); return true;
    case Op::Fnmsub: fp(fmt("-std::fma(ctx.ps0[%u], ctx.ps0[%u], -ctx.ps0[%u])", a, fc, b), false); return true;
    case Op::Fadds: case Op::Fsubs: case Op::Fmuls: case Op::Fdivs: {
        const char* o = op == Op::Fadds ? "+" : op == Op::Fsubs ? "-" : op == Op::Fmuls ? "*" : "/";
        const uint32_t y = op == Op::Fmuls ? fc : b;
        const std::string e = fmt("ctx.ps0[%u] %s ctx.ps0[%u]", a, o, y);
        if (has(a) && has(y)) fpFloat(fmt("fs%u %s fs%u", a, o, y), e);
        else fp(e, true);
        return true;
    }
    case Op::Fsqrts: fp(fmt("std::sqrt(ctx.ps0[%u])", b), true); return true;
    case Op::Fmadds: case Op::Fmsubs: case Op::Fnmadds: case Op::Fnmsubs: {
        const bool sub = op == Op::Fmsubs || op == Op::Fnmsubs, negate = op == Op::Fnmadds || op == Op::Fnmsubs;
        if (has(a) && has(fc) && has(b)) fusedFloat(sub, negate);
        else fp(fmt("std::fma(ctx.ps0[%u], ctx.ps0[%u], %sctx.ps0[%u])", a, fc, sub ? "-" : "", b), true, negate);
        return true;
    }
    case Op::Frsp: fp(fmt("ctx.ps0[%u]", b), true); return true;
    case Op::Fres: line(fmt("{ const double v = rt::fres(ctx.ps0[%u]); ctx.ps0[%u] = v; ctx.ps1[%u] = v; }", b, d, d) + recF); return true;
    case Op::Frsqrte: fp(fmt("rt::frsqrte(ctx.ps0[%u])", b), false); return true;
    case Op::Fsel: fp(fmt("ctx.ps0[%u] >= 0.0 ? ctx.ps0[%u] : ctx.ps0[%u]", a, fc, b), false); return true;
    case Op::Fmr: fp(fmt("ctx.ps0[%u]", b), false); moveFloat(""); return true;
    case Op::Fneg: fp(fmt("rt::rc::fromBits(rt::rc::bitsOf(ctx.ps0[%u]) ^ 0x8000000000000000ull)", b), false); moveFloat("rt::rc::flip"); return true;
    case Op::Fabs: fp(fmt("rt::rc::fromBits(rt::rc::bitsOf(ctx.ps0[%u]) & ~0x8000000000000000ull)", b), false); moveFloat("rt::rc::clearSign"); return true;
    case Op::Fnabs: fp(fmt("rt::rc::fromBits(rt::rc::bitsOf(ctx.ps0[%u]) | 0x8000000000000000ull)", b), false); moveFloat("rt::rc::setSign"); return true;
    case Op::Fctiw: fp(fmt("rt::rc::fromBits(0xFFF8000000000000ull | rt::fctiw(ctx, ctx.ps0[%u], false))", b), false); return true;
    case Op::Fctiwz: fp(fmt("rt::rc::fromBits(0xFFF8000000000000ull | rt::fctiw(ctx, ctx.ps0[%u], true))", b), false); return true;
    case Op::Fcmpu:
    case Op::Fcmpo: line(fmt("rt::rc::fcmp(ctx, %u, ctx.ps0[%u], ctx.ps0[%u]);", crfD(w), a, b)); return true;
    case Op::Mffs: fp("rt::rc::fromBits(0xFFF8000000000000ull | ctx.fpscr)", false); return true;
    case Op::Mtfsf: {
        uint32_t m = 0;
        for (int i = 0; i < 8; ++i)
            if (((w >> 17) & 0xFF) & (0x80u >> i)) m |= 0xFu << (28 - 4 * i);
        line(fmt("ctx.fpscr = (ctx.fpscr & %s) | (uint32_t(rt::rc::bitsOf(ctx.ps0[%u])) & %s);", K(~m).c_str(), b, K(m).c_str()) + recF);
        return true;
    }
    case Op::Mtfsfi: {
        const uint32_t sh = 28 - 4 * crfD(w);
        line(fmt("ctx.fpscr = (ctx.fpscr & %s) | %s;", K(~(0xFu << sh)).c_str(), K(((w >> 12) & 0xF) << sh).c_str()) + recF);
        return true;
    }
    case Op::Mtfsb0: line(fmt("ctx.fpscr &= %s;", K(~(0x80000000u >> d)).c_str()) + recF); return true;
    case Op::Mtfsb1: line(fmt("ctx.fpscr |= %s;", K(0x80000000u >> d).c_str()) + recF); return true;
    case Op::Mcrfs: line(fmt("ctx.cr[%u] = uint8_t((ctx.fpscr >> %u) & 0xF);", crfD(w), 28 - 4 * crfS(w))); return true;
    // Paired singles: both halves of every source are read before frD is written.
    case Op::PsAdd: ps("single(a0 + b0)", "single(a1 + b1)", true); return true;
    case Op::PsSub: ps("single(a0 - b0)", "single(a1 - b1)", true); return true;
    case Op::PsMul: ps("single(a0 * c0)", "single(a1 * c1)", true); return true;
    case Op::PsDiv: ps("single(a0 / b0)", "single(a1 / b1)", true); return true;
    case Op::PsMadd: ps("single(std::fma(a0, c0, b0))", "single(std::fma(a1, c1, b1))", true); return true;
    case Op::PsMsub: ps("single(std::fma(a0, c0, -b0))", "single(std::fma(a1, c1, -b1))", true); return true;
    case Op::PsNmadd: ps("-single(std::fma(a0, c0, b0))", "-single(std::fma(a1, c1, b1))", true); return true;
    case Op::PsNmsub: ps("-single(std::fma(a0, c0, -b0))", "-single(std::fma(a1, c1, -b1))", true); return true;
    case Op::PsMuls0: ps("single(a0 * c0)", "single(a1 * c0)", true); return true;
    case Op::PsMuls1: ps("single(a0 * c1)", "single(a1 * c1)", true); return true;
    case Op::PsMadds0: ps("single(std::fma(a0, c0, b0))", "single(std::fma(a1, c0, b1))", true); return true;
    case Op::PsMadds1: ps("single(std::fma(a0, c1, b0))", "single(std::fma(a1, c1, b1))", true); return true;
    case Op::PsSum0: ps("single(a0 + b1)", "c1", true); return true;
    case Op::PsSum1: ps("c0", "single(a0 + b1)", true); return true;
    case Op::PsSel: ps("a0 >= 0.0 ? c0 : b0", "a1 >= 0.0 ? c1 : b1", true); return true;
    case Op::PsRes: ps("rt::fres(b0)", "rt::fres(b1)", true); return true;
    case Op::PsRsqrte: ps("single(rt::frsqrte(b0))", "single(rt::frsqrte(b1))", true); return true;
    case Op::PsMerge00: ps("a0", "b0", true); return true;
    case Op::PsMerge01: ps("a0", "b1", true); return true;
    case Op::PsMerge10: ps("a1", "b0", true); return true;
    case Op::PsMerge11: ps("a1", "b1", true); return true;
    case Op::PsMr: ps("b0", "b1", false); return true;
    case Op::PsNeg: ps("flip(b0)", "flip(b1)", false); return true;
    case Op::PsAbs: ps("clearSign(b0)", "clearSign(b1)", false); return true;
    case Op::PsNabs: ps("setSign(b0)", "setSign(b1)", false); return true;
    case Op::PsCmpu0:
    case Op::PsCmpo0: line(fmt("rt::rc::fcmp(ctx, %u, ctx.ps0[%u], ctx.ps0[%u]);", crfD(w), a, b)); return true;
    case Op::PsCmpu1:
    case Op::PsCmpo1: line(fmt("rt::rc::fcmp(ctx, %u, ctx.ps1[%u], ctx.ps1[%u]);", crfD(w), a, b)); return true;
    default: return false;
    }
}

}  // namespace recomp
