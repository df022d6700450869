// The CR fields' compares for tools/recomp's emitter: which field holds the compare of which operands on entry to
// each instruction, what an instruction drops of them, and the field's value written out where something reads it.
#include "tools/recomp/emitter.h"

#include <algorithm>

namespace recomp {

bool Emitter::same(const Compare& x, const Compare& y) {
    return x.known && y.known && x.lhsReg == y.lhsReg && x.rhsReg == y.rhsReg && x.lhs == y.lhs && x.rhs == y.rhs &&
           x.isSigned == y.isSigned && x.mixed == y.mixed;
}

Emitter::Compare Emitter::stuck() {
    Compare c;
    c.stuck = true;
    return c;
}

bool Emitter::equal(const Compare& x, const Compare& y) {
    return x.known == y.known && x.stuck == y.stuck && (!x.known || same(x, y));
}

// What field i holds where the ways in holding x and y meet.
Emitter::Compare Emitter::meet(const Compare& x, const Compare& y, uint32_t i, bool holds) const {
    if (same(x, y)) return x;
    Compare m;
    if (!holds) return m;
    if (x.stuck || y.stuck || (x.known && y.known && x.isSigned != y.isSigned)) return stuck();
    if (!x.known && !y.known) return m;
    // An operand that every way in names alike stays as it is; the others go into the field's locals (caN_
    // always where a way in has the value).
    const Compare& k = x.known ? x : y;
    m = k;
    m.mixed = !x.known || !y.known || x.mixed || y.mixed;
    if (!x.known || !y.known || x.lhs != y.lhs || x.lhsReg != y.lhsReg) {
        m.lhs = fmt("ca%u_", i);
        m.lhsReg = 99;
    }
    if (x.known && y.known && (x.rhs != y.rhs || x.rhsReg != y.rhsReg)) {
        m.rhs = fmt("cb%u_", i);
        m.rhsReg = 99;
    }
    return m;
}

// Field i as the compare of its own locals. None in a function with the save-context site, whose resume
// point would find locals as they were when the context was saved.
bool Emitter::holdsCompares() const { return !(p.cfg.saveContext && f.reached.count(*p.cfg.saveContext)); }

bool Emitter::heldLhs(const Compare& c, uint32_t i) { return c.known && c.lhs == fmt("ca%u_", i); }

bool Emitter::heldRhs(const Compare& c, uint32_t i) { return c.known && c.rhs == fmt("cb%u_", i); }

// The moves that make field i's locals what the compare the field holds now compares, where t (what the field
// holds further on) takes them from the locals, or stand for its value (a mixed field's way in that knows only
// that).
std::string Emitter::hold(uint32_t i, const Compare& t) const {
    const Compare& c = fields[i];
    std::string m;
    if (heldLhs(t, i) && !heldLhs(c, i))
        m += c.known ? fmt("ca%u_ = %s; ", i, c.lhs.c_str()) : fmt("ca%u_ = rt::rc::rawField(ctx.cr[%u]); ", i, i);
    if (heldRhs(t, i) && !heldRhs(c, i) && c.known) m += fmt("cb%u_ = %s; ", i, c.rhs.c_str());
    return m;
}

// The compare an instruction leaves in a field (after beforeInsn has dropped what it changes).
void Emitter::compareEffect(uint32_t w) {
    const uint32_t a = fA(w), b = fB(w);
    switch (decode(w)) {
    case Op::Cmpi: case Op::Cmpli: case Op::Cmp: case Op::Cmpl: {
        const Op op = decode(w);
        const bool isSigned = op == Op::Cmpi || op == Op::Cmp;
        const std::string y = op == Op::Cmpi ? K(simm(w)) : op == Op::Cmpli ? K(uimm(w)) : R(b);
        fields[crfD(w)] = {true, a, op == Op::Cmp || op == Op::Cmpl ? b : 99, R(a), y, isSigned};
        break;
    }
    case Op::AndiRc: case Op::AndisRc:
        fields[0] = {true, a, 99, R(a), "0u", true};
        break;
    default:
        break;
    }
}

void Emitter::analyseCompares() {
    const std::array<Compare, 8> none{};
    const bool holds = holdsCompares();
    unmixed.clear();
    for (;;) {
        flowCompares(none, holds);
        bool more = false;
        for (uint32_t pc : f.reached) {
            auto in = compareIn.find(pc);
            if (in == compareIn.end()) continue;
            uint32_t w = 0;
            p.img->word(pc, &w);
            std::copy(in->second.begin(), in->second.end(), fields);
            beforeInsn(w);
            compareEffect(w);
            matText.clear();
            successors(pc, w, [&](uint32_t to, bool idle) {
                auto at = compareIn.find(to);
                if (to > pc || at == compareIn.end()) return;
                for (uint32_t i = 0; i < 8; ++i)
                    if (at->second[i].mixed && (idle || !fields[i].known))
                        more |= unmixed.insert({to, i}).second;
            });
        }
        if (!more) break;
    }
    forgetCompares();
}

void Emitter::flowCompares(const std::array<Compare, 8>& none, bool holds) {
    compareIn = flowForward(none,
                            [&](std::array<Compare, 8>& into, const std::array<Compare, 8>& from) {
                                bool changed = false;
                                for (uint32_t i = 0; i < 8; ++i) {
                                    Compare m = meet(into[i], from[i], i, holds);
                                    if (m.mixed && unmixed.count({flowTo, i})) m = stuck();
                                    if (equal(m, into[i])) continue;
                                    into[i] = m;
                                    changed = true;
                                }
                                return changed;
                            },
                            [&](uint32_t w, const std::array<Compare, 8>& before) {
                                std::copy(before.begin(), before.end(), fields);
                                beforeInsn(w);
                                matText.clear();
                                compareEffect(w);
                                std::array<Compare, 8> after;
                                std::copy(std::begin(fields), std::end(fields), after.begin());
                                return after;
                            });
    forgetCompares();
}

void Emitter::forgetCompares() {
    for (Compare& c : fields) c = Compare{};
}

// The field's value from what c holds.
std::string Emitter::value(const Compare& c) {
    const char* form = c.mixed ? (c.isSigned ? "fieldS" : "fieldU") : c.isSigned ? "cmpS" : "cmpU";
    return fmt("rt::rc::%s(%s, %s, ctx.xerSo)", form, c.lhs.c_str(), c.rhs.c_str());
}

std::string Emitter::materialise(uint32_t i) const {
    const Compare& c = fields[i];
    return c.known ? fmt("ctx.cr[%u] = %s; ", i, value(c).c_str()) : std::string();
}

// The known fields as recomp::markKnownFields takes them.
std::string Emitter::knownFields() const {
    std::string k;
    for (uint32_t i = 0; i < 8; ++i)
        if (const Compare& c = fields[i]; c.known) k += fmt("%u=%s;", i, value(c).c_str());
    return k;
}

std::string Emitter::materialiseAll() const {
    std::string m;
    for (uint32_t i = 0; i < 8; ++i) m += materialise(i);
    return m;
}

// The fields known now that the code at target does not know, or knows as held compares.
std::string Emitter::materialiseFor(uint32_t target) const {
    auto it = compareIn.find(target);
    std::string m;
    for (uint32_t i = 0; i < 8; ++i)
        if (it == compareIn.end() || !same(it->second[i], fields[i])) {
            const bool holds = it != compareIn.end() && (heldLhs(it->second[i], i) || heldRhs(it->second[i], i));
            m += holds ? hold(i, it->second[i]) : materialise(i);
        }
    return m;
}

// After a wait that may change any field, on to target: its mixed fields take their values.
std::string Emitter::rawFor(uint32_t target) const {
    auto it = compareIn.find(target);
    std::string m;
    for (uint32_t i = 0; it != compareIn.end() && i < 8; ++i)
        if (it->second[i].mixed) m += fmt("ca%u_ = rt::rc::rawField(ctx.cr[%u]); ", i, i);
    return m;
}

void Emitter::drop(uint32_t i) {
    matText += materialise(i);
    fields[i] = Compare{};
}

// Before register r, an operand of field i's compare, changes: the compare goes on held.
void Emitter::release(uint32_t i, uint32_t r) {
    if (!holdsCompares()) return drop(i);
    Compare t = fields[i];
    if (t.lhsReg == r) {
        t.lhs = fmt("ca%u_", i);
        t.lhsReg = 99;
    }
    if (t.rhsReg == r) {
        t.rhs = fmt("cb%u_", i);
        t.rhsReg = 99;
    }
    matText += hold(i, t);
    fields[i] = t;
}

void Emitter::dropAll() {
    for (uint32_t i = 0; i < 8; ++i) drop(i);
}

// Before the instruction is emitted: the compares that it may change. Anything not listed may write any
// register or field.
void Emitter::beforeInsn(uint32_t w) {
    const Op op = decode(w);
    const uint32_t d = fD(w), a = fA(w);
    auto writes = [&](uint32_t r) {
        for (uint32_t i = 0; i < 8; ++i)
            if (fields[i].known && (fields[i].lhsReg == r || fields[i].rhsReg == r)) release(i, r);
    };
    switch (op) {
    case Op::Addi: case Op::Addis: case Op::Addic: case Op::Subfic: case Op::Mulli: case Op::Add: case Op::Addc:
    case Op::Adde: case Op::Addme: case Op::Addze: case Op::Subf: case Op::Subfc: case Op::Subfe:
    case Op::Subfme: case Op::Subfze: case Op::Neg: case Op::Mullw: case Op::Mulhw: case Op::Mulhwu:
    case Op::Divw: case Op::Divwu: case Op::Lbz: case Op::Lbzx: case Op::Lhz: case Op::Lhzx: case Op::Lha:
    case Op::Lhax: case Op::Lwz: case Op::Lwzx: case Op::Lhbrx: case Op::Lwbrx:
        writes(d);
        break;
    case Op::AddicRc:
        writes(d);
        drop(0);
        break;
    case Op::Lbzu: case Op::Lbzux: case Op::Lhzu: case Op::Lhzux: case Op::Lhau: case Op::Lhaux: case Op::Lwzu:
    case Op::Lwzux:
        writes(d);
        writes(a);
        break;
    case Op::Ori: case Op::Oris: case Op::Xori: case Op::Xoris: case Op::And: case Op::Andc: case Op::Or:
    case Op::Orc: case Op::Xor: case Op::Nor: case Op::Nand: case Op::Eqv: case Op::Extsb: case Op::Extsh:
    case Op::Cntlzw: case Op::Rlwinm: case Op::Rlwnm: case Op::Rlwimi: case Op::Slw: case Op::Srw: case Op::Sraw:
    case Op::Srawi: case Op::Stbu: case Op::Stbux: case Op::Sthu: case Op::Sthux: case Op::Stwu: case Op::Stwux:
    case Op::Lfsu: case Op::Lfsux: case Op::Lfdu: case Op::Lfdux: case Op::Stfsu: case Op::Stfsux: case Op::Stfdu:
    case Op::Stfdux:
        writes(a);
        break;
    case Op::AndiRc: case Op::AndisRc:
        writes(a);
        drop(0);
        break;
    case Op::Stb: case Op::Stbx: case Op::Sth: case Op::Sthx: case Op::Stw: case Op::Stwx: case Op::Sthbrx:
    case Op::Stwbrx: case Op::Lfs: case Op::Lfsx: case Op::Lfd: case Op::Lfdx: case Op::Stfs: case Op::Stfsx:
    case Op::Stfd: case Op::Stfdx: case Op::Cmpi: case Op::Cmpli: case Op::Cmp: case Op::Cmpl:
        break;
    case Op::Fadd: case Op::Fsub: case Op::Fmul: case Op::Fdiv: case Op::Fmadd: case Op::Fmsub: case Op::Fnmadd:
    case Op::Fnmsub: case Op::Fadds: case Op::Fsubs: case Op::Fmuls: case Op::Fdivs: case Op::Fmadds:
    case Op::Fmsubs: case Op::Fnmadds: case Op::Fnmsubs: case Op::Frsp: case Op::Fmr: case Op::Fneg:
    case Op::Fabs: case Op::Fnabs: case Op::Fsel:
        if (w & 1) drop(1);
        return;
    case Op::Mfspr:
        if (spr(w) == 1 || spr(w) == 8 || spr(w) == 9) writes(d);
        else dropAll();
        return;
    case Op::Mtspr:
        // mtxer too: a field written later takes SO as it is then.
        if (spr(w) != 8 && spr(w) != 9) dropAll();
        return;
    case Op::B: case Op::Bc: case Op::Bclr: case Op::Bcctr:
        // A call may change anything; a branch without one changes no register or field.
        if (w & 1) dropAll();
        return;
    default:
        dropAll();
        return;
    }
    // The integer record forms write field 0: the X and XO forms and the rotates. In the D forms bit 0 is part
    // of the immediate (addi r12,r12,1 writes no field).
    const uint32_t primary = w >> 26;
    if ((w & 1) && (primary == 31 || primary == 20 || primary == 21 || primary == 23)) drop(0);
}

}  // namespace recomp
