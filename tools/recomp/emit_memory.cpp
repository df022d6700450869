// The loads and stores for tools/recomp's emitter: integer, floating-point and quantized accesses, the multiple
// forms and the cache blocks, and the integer forms before an access that make its address (fused into it).
#include "tools/recomp/emitter.h"

#include <algorithm>

namespace recomp {

namespace {

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
    for (size_t i = s.find(from); i != std::string::npos; i = s.find(from, i + to.size())) s.replace(i, from.size(), to);
}

}  // namespace

// Whether the rlwinm w at pc starts a scaled access (see rt::detail::loadXs): it shifts left by 1 to 3 with a
// mask that keeps none of the bits the rotation brings round, and its result is one source of the next add,
// whose sum a D-form access takes as its base. The access then takes the rlwinm's source masked (xs_, as it
// was before the rlwinm), unshifted, for the host to scale in its addressing.
bool Emitter::rlwinmFeedsScaled(uint32_t pc, uint32_t w) const {
    const uint32_t rA = fA(w), sh = fB(w), mb = fC(w), me = (w >> 1) & 31;
    uint32_t w2 = 0;
    if ((w & 1) || sh < 1 || sh > 3 || mb > me || me > 31 - sh || f.labels.count(pc + 4) || !f.reached.count(pc + 4) ||
        !p.img->word(pc + 4, &w2) || decode(w2) != Op::Add || (w2 & 0x401))
        return false;
    return (fA(w2) == rA) != (fB(w2) == rA) && addFeedsAccess(pc + 4, fD(w2));
}

// Whether r holds a zero-extended byte at pc, made by a byte load or a mask of the low byte on the way straight
// into pc (no label between) and not written since: a short walk back over simple integer forms.
bool Emitter::holdsByte(uint32_t pc, uint32_t r) const {
    for (uint32_t q = pc - 4, n = 0; n < 8 && q >= f.start; q -= 4, ++n) {
        uint32_t w = 0;
        if (f.labels.count(q + 4) || !f.reached.count(q) || !p.img->word(q, &w)) return false;
        const uint32_t d = fD(w), a = fA(w);
        switch (decode(w)) {
        case Op::Lbz: case Op::Lbzx:
            if (d == r) return true;
            break;
        case Op::Lbzu: case Op::Lbzux:
            if (d == r) return a != r;  // naming one register twice leaves it the address
            if (a == r) return false;
            break;
        case Op::Rlwinm:
            if (a == r) return (rotMask(fC(w), (w >> 1) & 31) & ~0xFFu) == 0;
            break;
        case Op::AndiRc:
            if (a == r) return uimm(w) <= 0xFF;
            break;
        case Op::Addi: case Op::Addis: case Op::Add: case Op::Subf: case Op::Neg: case Op::Mullw: case Op::Lhz:
        case Op::Lha: case Op::Lwz: case Op::Lhzx: case Op::Lwzx:
            if (d == r) return false;
            break;
        case Op::Ori: case Op::Oris: case Op::Xori: case Op::Xoris: case Op::And: case Op::Andc: case Op::Or:
        case Op::Xor: case Op::Nor: case Op::Slw: case Op::Srw: case Op::Extsb: case Op::Extsh:
            if (a == r) return false;
            break;
        case Op::Lwzu: case Op::Lhzu: case Op::Stbu: case Op::Sthu: case Op::Stwu:
            if (d == r || a == r) return false;
            break;
        case Op::Cmpi: case Op::Cmpli: case Op::Cmp: case Op::Cmpl: case Op::Stb: case Op::Sth: case Op::Stw:
        case Op::Stbx: case Op::Sthx: case Op::Stwx:
            break;
        default:
            return false;
        }
    }
    return false;
}

// Whether the xor w at pc makes the low byte of a scaled access's index (the rlwinm right after it takes the
// low byte of its result, see rlwinmFeedsScaled) from a register holding a byte: the source that does, or 32.
uint32_t Emitter::xorFeedsByteIndex(uint32_t pc, uint32_t w) const {
    uint32_t w2 = 0;
    if ((w & 1) || f.labels.count(pc + 4) || !f.reached.count(pc + 4) || !p.img->word(pc + 4, &w2) ||
        decode(w2) != Op::Rlwinm || fD(w2) != fA(w) || !rlwinmFeedsScaled(pc + 4, w2))
        return 32;
    const uint32_t sh = fB(w2);
    if ((rotMask(fC(w2), (w2 >> 1) & 31) >> sh) != 0xFF) return 32;
    if (holdsByte(pc, fD(w))) return fD(w);
    if (holdsByte(pc, fB(w))) return fB(w);
    return 32;
}

// Whether the add at pc making rX is followed, with no label between, by a D-form access through rX.
bool Emitter::addFeedsAccess(uint32_t pc, uint32_t rX) const {
    uint32_t w2 = 0;
    if (rX == 0 || !f.reached.count(pc + 4) || f.labels.count(pc + 4) || !p.img->word(pc + 4, &w2) || fA(w2) != rX)
        return false;
    switch (decode(w2)) {
    case Op::Lbz: case Op::Lhz: case Op::Lha: case Op::Lwz: case Op::Stb: case Op::Sth: case Op::Stw: case Op::Lfs:
    case Op::Lfd: case Op::Stfs: case Op::Stfd:
        return true;
    default:
        return false;
    }
}

bool Emitter::memoryForm(const Operands& x) {
    const uint32_t w = x.w, d = x.d, a = x.a;
    const Op op = x.op;
    const std::string &rd = x.rd, &ra = x.ra, &ba = x.ba, &eaD = x.eaD, &eaX = x.eaX;
    // A load or store: a D form from a register takes the accessors' D forms (register and displacement
    // apart, see rt::detail::loadD); the address is then only computed for an update.
    auto access = [&](std::string text, const std::string& ea, bool upd) {
        if (ea == eaD && a != 0) {
            const std::string args = !fused ? ra + fmt(", %d", int32_t(simm(w)))
                                     : fusedShift ? "xa_, " + fusedIndex + fmt(", %d, %u", int32_t(simm(w)), fusedShift)
                                                  : fmt("xa_, xb_, %d", int32_t(simm(w)));
            replaceAll(text, "(ea)", "(" + args + ")");
            replaceAll(text, "(ea, ", "(" + args + ", ");
            // Without the address's local, the access is a statement that needs no block of its own.
            const std::string decl = "{ const uint32_t ea = " + ea + "; ";
            if (!upd && text.compare(0, decl.size(), decl) == 0 && text.size() > decl.size() + 2 &&
                text.compare(text.size() - 2, 2, " }") == 0) {
                const std::string statement = text.substr(decl.size(), text.size() - decl.size() - 2);
                text = std::count(statement.begin(), statement.end(), ';') == 1 && statement.back() == ';'
                           ? statement
                           : "{ " + statement + " }";
            }
        }
        line(text);
        for (; fused && fusedBlocks; --fusedBlocks) line("}");
        fused = false;
        fusedShift = 0;
        fusedIndex.clear();
        lowByte = false;
    };
    auto load = [&](const char* fn, const std::string& ea, bool upd, bool sext) {
        std::string v = std::string("rt::") + fn + "(ea)";
        if (sext) v = "rt::rc::sext16(" + v + ")";
        access("{ const uint32_t ea = " + ea + "; " + rd + " = " + v + ";" + (upd ? " " + ra + " = ea;" : "") + " }", ea, upd);
    };
    auto store = [&](const char* fn, const std::string& ea, bool upd, const std::string& v) {
        access("{ const uint32_t ea = " + ea + "; rt::" + fn + "(ea, " + v + ");" + (upd ? " " + ra + " = ea;" : "") + " }",
               ea, upd);
    };
    // The float locals: whether the result register has one, and which sources hold theirs here.
    const bool keepS = (shadowed & bit(d)) != 0;
    auto has = [&](uint32_t r) { return (cur & bit(r)) != 0; };
    auto fload = [&](bool dbl, const std::string& ea, bool upd) {
        const std::string u = upd ? " " + ra + " = ea;" : "";
        std::string body;
        if (dbl) body = fmt("ctx.ps0[%u] = rt::rc::fromBits(rt::rd64(ea));", d);
        else if (lazy & bit(d)) body = fmt("fs%u = std::bit_cast<float>(rt::rd32(ea)); st%u = true;", d, d);
        else if (keepS)
            body = fmt("const uint32_t w_ = rt::rd32(ea); fs%u = std::bit_cast<float>(w_); const double v = rt::s2d(w_); "
                       "ctx.ps0[%u] = v; ctx.ps1[%u] = v;", d, d, d);
        else body = fmt("const double v = rt::s2d(rt::rd32(ea)); ctx.ps0[%u] = v; ctx.ps1[%u] = v;", d, d);
        access("{ const uint32_t ea = " + ea + "; " + body + u + " }", ea, upd);
    };
    auto fstore = [&](bool dbl, const std::string& ea, bool upd) {
        const std::string u = upd ? " " + ra + " = ea;" : "";
        std::string body;
        if (dbl) body = fmt("rt::wr64(ea, rt::rc::bitsOf(ctx.ps0[%u]));", d);
        else if (has(d)) body = fmt("rt::wr32(ea, std::bit_cast<uint32_t>(fs%u));", d);
        else body = fmt("rt::wr32(ea, rt::d2s(ctx.ps0[%u]));", d);
        access("{ const uint32_t ea = " + ea + "; " + body + u + " }", ea, upd);
    };
    // psq_l and psq_st: the GQR as the instruction runs; the float types inline, the quantized ones through
    // the runtime's value forms, so that the registers can stay where the function holds them. W is a constant
    // of the instruction: with it set only the first element moves.
    auto psq = [&](bool isLoad, const std::string& ea, bool upd, bool wbit, uint32_t i) {
        const std::string u = upd ? " " + ra + " = ea;" : "";
        const char* W = wbit ? "true" : "false";
        std::string s = "{ const uint32_t ea = " + ea + fmt("; const uint32_t g = ctx.gqr[%u]; ", i);
        if (isLoad) {
            s += fmt("double e[2]; if (g & 0x40000) rt::psqLoadPair(ea, %s, g, e); else { e[0] = rt::s2d(rt::rd32(ea)); "
                     "e[1] = %s; } ctx.ps0[%u] = e[0]; ctx.ps1[%u] = e[1];",
                     W, wbit ? "1.0" : "rt::s2d(rt::rd32(ea + 4u))", d, d);
        } else {
            s += fmt("if (g & 4) rt::psqStorePair(ea, ctx.ps0[%u], ctx.ps1[%u], %s, g); else { rt::wr32(ea, "
                     "rt::d2s(ctx.ps0[%u]));%s }",
                     d, d, W, d, wbit ? "" : fmt(" rt::wr32(ea + 4u, rt::d2s(ctx.ps1[%u]));", d).c_str());
        }
        line(s + u + " }");
    };

    switch (op) {
    case Op::Lbz: load("rd8", eaD, false, false); return true;
    case Op::Lbzu: load("rd8", eaD, true, false); return true;
    case Op::Lbzx: load("rd8", eaX, false, false); return true;
    case Op::Lbzux: load("rd8", eaX, true, false); return true;
    case Op::Lhz: load("rd16", eaD, false, false); return true;
    case Op::Lhzu: load("rd16", eaD, true, false); return true;
    case Op::Lhzx: load("rd16", eaX, false, false); return true;
    case Op::Lhzux: load("rd16", eaX, true, false); return true;
    case Op::Lha: load("rd16", eaD, false, true); return true;
    case Op::Lhau: load("rd16", eaD, true, true); return true;
    case Op::Lhax: load("rd16", eaX, false, true); return true;
    case Op::Lhaux: load("rd16", eaX, true, true); return true;
    case Op::Lwz: load("rd32", eaD, false, false); return true;
    case Op::Lwzu: load("rd32", eaD, true, false); return true;
    case Op::Lwzx: load("rd32", eaX, false, false); return true;
    case Op::Lwzux: load("rd32", eaX, true, false); return true;
    case Op::Lhbrx: load("rd16r", eaX, false, false); return true;
    case Op::Lwbrx: load("rd32r", eaX, false, false); return true;
    case Op::Stb: store("wr8", eaD, false, rd); return true;
    case Op::Stbu: store("wr8", eaD, true, rd); return true;
    case Op::Stbx: store("wr8", eaX, false, rd); return true;
    case Op::Stbux: store("wr8", eaX, true, rd); return true;
    case Op::Sth: store("wr16", eaD, false, rd); return true;
    case Op::Sthu: store("wr16", eaD, true, rd); return true;
    case Op::Sthx: store("wr16", eaX, false, rd); return true;
    case Op::Sthux: store("wr16", eaX, true, rd); return true;
    case Op::Stw: store("wr32", eaD, false, rd); return true;
    case Op::Stwu: store("wr32", eaD, true, rd); return true;
    case Op::Stwx: store("wr32", eaX, false, rd); return true;
    case Op::Stwux: store("wr32", eaX, true, rd); return true;
    case Op::Sthbrx: store("wr16r", eaX, false, rd); return true;
    case Op::Stwbrx: store("wr32r", eaX, false, rd); return true;
    case Op::Lmw: {
        std::string s = "{ const uint32_t ea = " + eaD + ";";
        for (uint32_t n = d; n < 32; ++n) s += " " + R(n) + fmt(" = rt::rd32(ea + %uu);", 4 * (n - d));
        line(s + " }");
        return true;
    }
    case Op::Stmw: {
        std::string s = "{ const uint32_t ea = " + eaD + ";";
        for (uint32_t n = d; n < 32; ++n) s += fmt(" rt::wr32(ea + %uu, ", 4 * (n - d)) + R(n) + ");";
        line(s + " }");
        return true;
    }
    case Op::Lfs: fload(false, eaD, false); return true;
    case Op::Lfsu: fload(false, eaD, true); return true;
    case Op::Lfsx: fload(false, eaX, false); return true;
    case Op::Lfsux: fload(false, eaX, true); return true;
    case Op::Lfd: fload(true, eaD, false); return true;
    case Op::Lfdu: fload(true, eaD, true); return true;
    case Op::Lfdx: fload(true, eaX, false); return true;
    case Op::Lfdux: fload(true, eaX, true); return true;
    case Op::Stfs: fstore(false, eaD, false); return true;
    case Op::Stfsu: fstore(false, eaD, true); return true;
    case Op::Stfsx: fstore(false, eaX, false); return true;
    case Op::Stfsux: fstore(false, eaX, true); return true;
    case Op::Stfd: fstore(true, eaD, false); return true;
    case Op::Stfdu: fstore(true, eaD, true); return true;
    case Op::Stfdx: fstore(true, eaX, false); return true;
    case Op::Stfdux: fstore(true, eaX, true); return true;
    case Op::Stfiwx: line("rt::wr32(" + eaX + fmt(", uint32_t(rt::rc::bitsOf(ctx.ps0[%u])));", d)); return true;
    case Op::PsqL: psq(true, ba + " + " + K(psqD(w)), false, psqW(w), psqI(w)); return true;
    case Op::PsqLu: psq(true, ba + " + " + K(psqD(w)), true, psqW(w), psqI(w)); return true;
    case Op::PsqLx: psq(true, eaX, false, psqXW(w), psqXI(w)); return true;
    case Op::PsqLux: psq(true, eaX, true, psqXW(w), psqXI(w)); return true;
    case Op::PsqSt: psq(false, ba + " + " + K(psqD(w)), false, psqW(w), psqI(w)); return true;
    case Op::PsqStu: psq(false, ba + " + " + K(psqD(w)), true, psqW(w), psqI(w)); return true;
    case Op::PsqStx: psq(false, eaX, false, psqXW(w), psqXI(w)); return true;
    case Op::PsqStux: psq(false, eaX, true, psqXW(w), psqXI(w)); return true;
    case Op::Dcbz: line("rt::dcbz(ctx, " + eaX + ");"); return true;
    case Op::DcbzL: line("rt::dcbzl(ctx, " + eaX + ");"); return true;
    case Op::Dcbi: line("rt::dcbi(ctx, " + eaX + ");"); return true;
    case Op::Icbi: line("rt::icbi(ctx, " + eaX + ");"); return true;
    default: return false;
    }
}

}  // namespace recomp
