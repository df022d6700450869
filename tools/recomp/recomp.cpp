// recomp: translates the guest functions of a DOL or ELF into C++ functions rt::<ID>::f_XXXXXXXX(rt::Ctx&) and
// the release record that lists them; for the build (cmake/Recomp.cmake) and our guest test programs.
#include "rt/interp_decode.h"
#include "tools/recomp/disc_input.h"
#include "tools/recomp/image.h"
#include "tools/recomp/regcache.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace recomp {

using namespace rt::interp;

namespace {

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
// printf into a string of any length (a poll that holds many registers runs to several kilobytes).
std::string fmt(const char* f, ...) {
    va_list ap, again;
    va_start(ap, f);
    va_copy(again, ap);
    const int n = vsnprintf(nullptr, 0, f, ap);
    va_end(ap);
    std::string out(size_t(n > 0 ? n : 0), '\0');
    if (n > 0) vsnprintf(out.data(), out.size() + 1, f, again);
    va_end(again);
    return out;
}

constexpr uint32_t kMaxTable = 4096;

struct Func {
    uint32_t start = 0, end = 0;
    std::string name;
    const Hook* hook = nullptr;
    std::string interpWhy;  // not empty: left to the interpreter
    std::set<uint32_t> reached;
    std::set<uint32_t> labels;
    std::map<uint32_t, std::vector<uint32_t>> tables;  // bctr address -> the table's entries
    std::set<uint32_t> externalTargets;               // branches out of the body to no function entry
};

struct Program {
    const Image* img = nullptr;
    Config cfg;
    std::map<uint32_t, Func> funcs;
    std::vector<std::string> notes;
    bool cacheRegisters = true;
    bool annotate = false;  // each instruction's disassembly as a comment above its form

    bool isEntry(uint32_t a) const { return funcs.count(a) != 0; }
    bool translated(uint32_t a) const {
        auto it = funcs.find(a);
        return it != funcs.end() && (it->second.interpWhy.empty() || it->second.hook);
    }
};

uint32_t branchTarget(uint32_t pc, uint32_t w) {
    const Op op = decode(w);
    if (op == Op::B) return ((w & 2) ? 0 : pc) + liDisp(w);
    return ((w & 2) ? 0 : pc) + bdDisp(w);
}

// Guest table jump ending at the bctr at pc: the bound compare, the table's address from lis/addi, the load of
// the entry (absolute, or relative to the table when an add follows), mtctr. The switch is exact whatever is
// recognised: a case jumps to the address it names and every other value goes through dispatch.
std::optional<std::vector<uint32_t>> findTable(const Program& p, const Func& f, uint32_t pc) {
    const uint32_t from = pc >= f.start + 64 ? pc - 64 : f.start;
    std::map<uint32_t, uint32_t> konst;   // register -> known constant
    std::map<uint32_t, uint32_t> shifted;  // register -> the register it holds times 4
    std::map<uint32_t, uint32_t> bound;    // register -> last valid index of a cmplwi followed by bgt
    std::optional<uint32_t> tableAt, loaded;
    bool relative = false;
    uint32_t entryReg = 99, ctrReg = 99;
    for (uint32_t a = from; a < pc; a += 4) {
        uint32_t w = 0;
        if (!p.img->word(a, &w)) return std::nullopt;
        const Op op = decode(w);
        const uint32_t d = fD(w), ra = fA(w), rb = fB(w);
        switch (op) {
        case Op::Addis:
            if (ra == 0) konst[d] = w << 16;
            else if (konst.count(ra)) konst[d] = konst[ra] + (w << 16);
            else konst.erase(d);
            shifted.erase(d);
            break;
        case Op::Addi:
            if (ra != 0 && konst.count(ra)) konst[d] = konst[ra] + simm(w);
            else if (ra == 0) konst[d] = simm(w);
            else konst.erase(d);
            shifted.erase(d);
            break;
        case Op::Ori:
            if (konst.count(d)) konst[ra] = konst[d] | uimm(w);
            else konst.erase(ra);
            shifted.erase(ra);
            break;
        case Op::Cmpli: {
            uint32_t w2 = 0;
            if (p.img->word(a + 4, &w2) && decode(w2) == Op::Bc && (fD(w2) & 0x14) == 0x04 && (fD(w2) & 8) &&
                fA(w2) == crfD(w) * 4 + 1)
                bound[ra] = uimm(w);
            break;
        }
        case Op::Rlwinm:
            if (rb == 2 && fC(w) == 0 && ((w >> 1) & 31) == 29) shifted[ra] = d;
            else shifted.erase(ra);
            konst.erase(ra);
            break;
        case Op::Lwzx: {
            const uint32_t other = konst.count(ra) ? rb : ra;
            const uint32_t baseReg = konst.count(ra) ? ra : rb;
            if (konst.count(baseReg) && shifted.count(other) && bound.count(shifted[other])) {
                tableAt = konst[baseReg];
                loaded = bound[shifted[other]];
                entryReg = d;
            }
            konst.erase(d);
            break;
        }
        case Op::Add:
            if (tableAt && (ra == entryReg || rb == entryReg) && konst.count(ra == entryReg ? rb : ra) &&
                konst[ra == entryReg ? rb : ra] == *tableAt) {
                relative = true;
                entryReg = d;
            }
            konst.erase(d);
            break;
        case Op::Mtspr:
            if (spr(w) == 9) ctrReg = d;
            break;
        default:
            break;
        }
    }
    if (!tableAt || ctrReg != entryReg || *loaded >= kMaxTable) return std::nullopt;
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i <= *loaded; ++i) {
        uint32_t v = 0;
        // A table that would run past the executable's bytes is no table we can trust.
        if (!p.img->word(*tableAt + 4 * i, &v)) return std::nullopt;
        out.push_back(relative ? v + *tableAt : v);
    }
    return out;
}

bool unsupported(Op op) {
    switch (op) {
    case Op::Lwarx: case Op::StwcxRc: case Op::Lswi: case Op::Lswx: case Op::Stswi: case Op::Stswx:
        return true;
    default:
        return false;
    }
}

// Which instructions of the body run, the labels they branch to and the table jumps; in discovery mode the
// targets that begin new functions go to newEntries.
void analyse(Program& p, Func& f, std::set<uint32_t>* newEntries) {
    f.reached.clear();
    f.labels.clear();
    f.tables.clear();
    f.externalTargets.clear();
    f.interpWhy.clear();
    std::vector<uint32_t> work{f.start};
    auto inBody = [&](uint32_t a) { return a >= f.start && a < f.end; };
    auto edge = [&](uint32_t t) {
        if (inBody(t)) {
            f.labels.insert(t);
            work.push_back(t);
        } else if (!p.isEntry(t)) {
            if (newEntries && p.img->inCode(t)) newEntries->insert(t);
            else f.externalTargets.insert(t);
        }
    };
    while (!work.empty()) {
        const uint32_t pc = work.back();
        work.pop_back();
        if (!inBody(pc) || f.reached.count(pc)) continue;
        uint32_t w = 0;
        if (!p.img->word(pc, &w)) continue;
        f.reached.insert(pc);
        const Op op = decode(w);
        if (unsupported(op) && f.interpWhy.empty()) f.interpWhy = fmt("%s at %08X", kOpInfo[size_t(op)].name, pc);
        const uint32_t d = fD(w);
        bool falls = true;
        if (op == Op::B) {
            const uint32_t t = branchTarget(pc, w);
            if (w & 1) {
                if (newEntries && t != pc + 4 && !p.isEntry(t) && p.img->inCode(t)) newEntries->insert(t);
            } else {
                edge(t);
                falls = false;
            }
        } else if (op == Op::Bc) {
            const uint32_t t = branchTarget(pc, w);
            if (w & 1) {
                if (newEntries && t != pc + 4 && !p.isEntry(t) && p.img->inCode(t)) newEntries->insert(t);
            } else {
                edge(t);
                falls = (d & 0x14) != 0x14;
            }
        } else if (op == Op::Bclr) {
            falls = (w & 1) || (d & 0x14) != 0x14;
        } else if (op == Op::Bcctr) {
            if (!(w & 1)) {
                falls = (d & 0x10) == 0;
                if (!falls) {
                    if (auto t = findTable(p, f, pc)) {
                        f.tables[pc] = *t;
                        for (uint32_t x : *t)
                            if (inBody(x)) edge(x);
                    }
                }
            }
        } else if (op == Op::Rfi || op == Op::Illegal) {
            falls = false;
        }
        if (falls) work.push_back(pc + 4);
    }
}

uint32_t segmentEnd(const Image& img, uint32_t a) {
    for (const Segment& s : img.segments)
        if (s.code && a >= s.vaddr && a < s.vaddr + s.bytes.size()) return uint32_t(s.vaddr + s.bytes.size());
    return a;
}

void setEnds(Program& p, const std::map<uint32_t, uint32_t>& sizes) {
    for (auto it = p.funcs.begin(); it != p.funcs.end(); ++it) {
        auto next = std::next(it);
        uint32_t end = segmentEnd(*p.img, it->first);
        if (next != p.funcs.end() && next->first < end) end = next->first;
        if (auto s = sizes.find(it->first); s != sizes.end() && s->second && it->first + s->second < end)
            end = it->first + s->second;
        it->second.end = end;
    }
}

// Entry point, call targets, and the targets of branches that leave a function for no known entry, to a fixed
// point; the function's size is then up to its last instruction that runs.
void discover(Program& p) {
    std::set<uint32_t> entries(p.img->seeds.begin(), p.img->seeds.end());
    entries.insert(p.img->entry);
    for (;;) {
        p.funcs.clear();
        for (uint32_t e : entries) p.funcs[e].start = e;
        setEnds(p, {});
        std::set<uint32_t> found;
        for (auto& [a, f] : p.funcs) analyse(p, f, &found);
        bool grew = false;
        for (uint32_t e : found) grew |= entries.insert(e).second;
        if (!grew) break;
    }
    for (auto& [a, f] : p.funcs) {
        f.name = fmt("fn_%08X", a);
        if (!f.reached.empty()) f.end = *f.reached.rbegin() + 4;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Emission

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
    for (size_t i = s.find(from); i != std::string::npos; i = s.find(from, i + to.size())) s.replace(i, from.size(), to);
}

std::string R(uint32_t n) { return fmt("ctx.gpr[%u]", n); }
std::string K(uint32_t v) { return fmt("0x%Xu", v); }
std::string base(uint32_t a) { return a ? R(a) : std::string("0u"); }
std::string fnName(uint32_t a) { return fmt("f_%08X", a); }

struct Emitter {
    Emitter(Program& program, Func& func) : p(program), f(func) {}

    Program& p;
    Func& f;
    std::string out;
    // What each CR field holds, where it is the compare of two registers (or a register and a constant) that are
    // unchanged since, with no label between: a conditional branch on its LT, GT or EQ bit tests the operands
    // themselves, so that the host branches on its own compare; the field is written all the same.
    // A compare whose operand register changes, or that meets another compare of the same kind at a label, goes on
    // as the compare of the field's own two locals caN_ and cbN_, which take the operands that differ: two moves
    // where the field's value would cost a compare and its flags, and only the code that reads the field (a
    // branch, a write-back off the fast path) compares them.
    // Where such a compare meets a way in that knows only the field's value (the function's entry, a call), the
    // field goes on mixed: that way in gives caN_ the value (rt::rc::rawField) and the others their operands, so
    // that a loop whose field only its cold paths read moves two operands round it instead of computing the
    // field, and what reads the field takes it through rt::rc::fieldS/fieldU. A field that no compare can stand
    // for any more (two of different kinds met, or a loop's head that a back edge brings the value to, see
    // unmixed) is stuck: it stays the field's value wherever it goes.
    struct Compare {
        bool known = false;
        uint32_t lhsReg = 99, rhsReg = 99;
        std::string lhs, rhs;
        bool isSigned = false;
        bool mixed = false, stuck = false;
    };
    Compare fields[8];
    // What the fields hold on entry to each instruction, from every way in (a back edge's poll checks them
    // again after the safepoint; see poll()).
    std::map<uint32_t, std::array<Compare, 8>> compareIn;

    static bool same(const Compare& x, const Compare& y) {
        return x.known && y.known && x.lhsReg == y.lhsReg && x.rhsReg == y.rhsReg && x.lhs == y.lhs && x.rhs == y.rhs &&
               x.isSigned == y.isSigned && x.mixed == y.mixed;
    }
    static Compare stuck() {
        Compare c;
        c.stuck = true;
        return c;
    }
    static bool equal(const Compare& x, const Compare& y) {
        return x.known == y.known && x.stuck == y.stuck && (!x.known || same(x, y));
    }
    // What field i holds where the ways in holding x and y meet.
    Compare meet(const Compare& x, const Compare& y, uint32_t i, bool holds) const {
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
    bool holdsCompares() const { return !(p.cfg.saveContext && f.reached.count(*p.cfg.saveContext)); }
    static bool heldLhs(const Compare& c, uint32_t i) { return c.known && c.lhs == fmt("ca%u_", i); }
    static bool heldRhs(const Compare& c, uint32_t i) { return c.known && c.rhs == fmt("cb%u_", i); }
    // The moves that make field i's locals what the compare the field holds now compares, where t (what the field
    // holds further on) takes them from the locals, or stand for its value (a mixed field's way in that knows only
    // that).
    std::string hold(uint32_t i, const Compare& t) const {
        const Compare& c = fields[i];
        std::string m;
        if (heldLhs(t, i) && !heldLhs(c, i))
            m += c.known ? fmt("ca%u_ = %s; ", i, c.lhs.c_str()) : fmt("ca%u_ = rt::rc::rawField(ctx.cr[%u]); ", i, i);
        if (heldRhs(t, i) && !heldRhs(c, i) && c.known) m += fmt("cb%u_ = %s; ", i, c.rhs.c_str());
        return m;
    }

    // The compare an instruction leaves in a field (after beforeInsn has dropped what it changes).
    void compareEffect(uint32_t w) {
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

    // The loop heads (and fields) that are not mixed: a back edge brings the field's value there, which would
    // go into caN_ on every way round the loop.
    std::set<std::pair<uint32_t, uint32_t>> unmixed;

    void analyseCompares() {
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

    void flowCompares(const std::array<Compare, 8>& none, bool holds) {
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

    void forgetCompares() {
        for (Compare& c : fields) c = Compare{};
    }

    // A field holding a known compare is written again from the compare's operands wherever something may read
    // it: before the compare stops being known, before every way out of the function or into the runtime, and on
    // every edge into a label that does not know it. The compare's own write is then dead wherever nothing reads
    // the field in between (round a loop), and the host compiler drops it. matText gathers what beforeInsn writes.
    std::string matText;

    // The field's value from what c holds.
    static std::string value(const Compare& c) {
        const char* form = c.mixed ? (c.isSigned ? "fieldS" : "fieldU") : c.isSigned ? "cmpS" : "cmpU";
        return fmt("rt::rc::%s(%s, %s, ctx.xerSo)", form, c.lhs.c_str(), c.rhs.c_str());
    }
    std::string materialise(uint32_t i) const {
        const Compare& c = fields[i];
        return c.known ? fmt("ctx.cr[%u] = %s; ", i, value(c).c_str()) : std::string();
    }
    // The known fields as recomp::markKnownFields takes them.
    std::string knownFields() const {
        std::string k;
        for (uint32_t i = 0; i < 8; ++i)
            if (const Compare& c = fields[i]; c.known) k += fmt("%u=%s;", i, value(c).c_str());
        return k;
    }
    std::string materialiseAll() const {
        std::string m;
        for (uint32_t i = 0; i < 8; ++i) m += materialise(i);
        return m;
    }
    // The fields known now that the code at target does not know, or knows as held compares.
    std::string materialiseFor(uint32_t target) const {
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
    std::string rawFor(uint32_t target) const {
        auto it = compareIn.find(target);
        std::string m;
        for (uint32_t i = 0; it != compareIn.end() && i < 8; ++i)
            if (it->second[i].mixed) m += fmt("ca%u_ = rt::rc::rawField(ctx.cr[%u]); ", i, i);
        return m;
    }
    void drop(uint32_t i) {
        matText += materialise(i);
        fields[i] = Compare{};
    }
    // Before register r, an operand of field i's compare, changes: the compare goes on held.
    void release(uint32_t i, uint32_t r) {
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
    void dropAll() {
        for (uint32_t i = 0; i < 8; ++i) drop(i);
    }

    // Registers whose ps0 holds a single that the float local fsN holds too (as s2d of its bits, see
    // rt::rc::reshadow), so that single-precision work runs on floats: per instruction, what holds on entry;
    // every register that ever has its float; and what holds for the instruction being written.
    std::map<uint32_t, uint32_t> shadowIn;
    uint32_t shadowed = 0;
    uint32_t cur = 0;
    // Registers whose doubles may lag behind their floats (their stN says when): the shadowed ones, when the
    // register pass holds the function.
    uint32_t lazy = 0;
    // The instruction being written is a D-form access whose base the add before it made: it takes the add's
    // sources (xa_, xb_) and closes the blocks fusedBlocks counts; with fusedShift, xb_ is fusedIndex shifted
    // left that far.
    bool fused = false;
    uint32_t fusedShift = 0, fusedIndexReg = 0, fusedBlocks = 0;
    std::string fusedIndex;
    // The xor just written left the low byte of its result in lo8_ (see xorFeedsByteIndex): the rlwinm after it
    // takes that as the index.
    bool lowByte = false;

    // Whether the rlwinm w at pc starts a scaled access (see rt::detail::loadXs): it shifts left by 1 to 3 with a
    // mask that keeps none of the bits the rotation brings round, and its result is one source of the next add,
    // whose sum a D-form access takes as its base. The access then takes the rlwinm's source masked (xs_, as it
    // was before the rlwinm), unshifted, for the host to scale in its addressing.
    bool rlwinmFeedsScaled(uint32_t pc, uint32_t w) const {
        const uint32_t rA = fA(w), sh = fB(w), mb = fC(w), me = (w >> 1) & 31;
        uint32_t w2 = 0;
        if ((w & 1) || sh < 1 || sh > 3 || mb > me || me > 31 - sh || f.labels.count(pc + 4) || !f.reached.count(pc + 4) ||
            !p.img->word(pc + 4, &w2) || decode(w2) != Op::Add || (w2 & 0x401))
            return false;
        return (fA(w2) == rA) != (fB(w2) == rA) && addFeedsAccess(pc + 4, fD(w2));
    }

    // Whether r holds a zero-extended byte at pc, made by a byte load or a mask of the low byte on the way straight
    // into pc (no label between) and not written since: a short walk back over simple integer forms.
    bool holdsByte(uint32_t pc, uint32_t r) const {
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
    uint32_t xorFeedsByteIndex(uint32_t pc, uint32_t w) const {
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
    bool addFeedsAccess(uint32_t pc, uint32_t rX) const {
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

    static uint32_t bit(uint32_t r) { return 1u << r; }

    // The registers with a float after the instruction w, from those before it. Forms that give a single make
    // one; moves and sign changes carry it; other writes of a register drop it; anything that may call out of
    // the function drops them all.
    static uint32_t shadowAfter(uint32_t w, uint32_t in) {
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

    // Where control goes after the instruction w at pc, within the body: fn(target, idle) for each, idle for the
    // idle loop's back edge, whose wait may change anything.
    template <typename Fn>
    void successors(uint32_t pc, uint32_t w, Fn&& fn) const {
        const Op op = decode(w);
        const uint32_t d = fD(w);
        auto jump = [&](uint32_t t) { fn(t, t <= pc && p.cfg.idleLoop && *p.cfg.idleLoop == t); };
        bool falls = true;
        if (op == Op::B && !(w & 1)) {
            jump(branchTarget(pc, w));
            falls = false;
        } else if (op == Op::Bc && !(w & 1)) {
            jump(branchTarget(pc, w));
            falls = (d & 0x14) != 0x14;
        } else if (op == Op::Bclr && !(w & 1)) {
            falls = (d & 0x14) != 0x14;
        } else if (op == Op::Bcctr && !(w & 1)) {
            falls = (d & 0x10) == 0;
            if (auto it = f.tables.find(pc); it != f.tables.end())
                for (uint32_t t : it->second) jump(t);
        } else if (op == Op::Rfi || op == Op::Illegal) {
            falls = false;
        }
        if (falls) fn(pc + 4, false);
    }

    // A forward analysis over the body: what holds on entry to each instruction, from none at the entry; meet(into,
    // from) narrows what holds where two ways meet (true when it changed), step(w, before) gives what holds after
    // an instruction. The idle loop's wait carries none.
    template <typename State, typename Meet, typename Step>
    std::map<uint32_t, State> flowForward(const State& none, Meet meet, Step step) {
        std::map<uint32_t, State> in{{f.start, none}};
        std::vector<uint32_t> work{f.start};
        while (!work.empty()) {
            const uint32_t pc = work.back();
            work.pop_back();
            uint32_t w = 0;
            p.img->word(pc, &w);
            flowPc = pc;
            const State after = step(w, in[pc]);
            successors(pc, w, [&](uint32_t to, bool idle) {
                if (!f.reached.count(to)) return;
                const State& s = idle ? none : after;
                flowTo = to;
                auto [it, fresh] = in.try_emplace(to, s);
                if (fresh || meet(it->second, s)) work.push_back(to);
            });
        }
        return in;
    }

    uint32_t flowPc = 0;  // the instruction that flowForward's step is given
    uint32_t flowTo = 0;  // and where the way that its meet is given goes

    // The registers that may differ from the context on entry to each instruction (written since the register
    // pass last reloaded them, around a call): what an access there writes back before it leaves main memory.
    std::map<uint32_t, recomp::Writes> dirtyIn;
    std::map<uint32_t, recomp::Writes> writes;
    void analyseDirty() {
        writes.clear();
        for (uint32_t pc : f.reached) {
            uint32_t w = 0;
            p.img->word(pc, &w);
            Emitter scratch{p, f};
            scratch.insn(pc, w);
            writes[pc] = recomp::registerWrites(scratch.out);
        }
        using Dirty = recomp::Writes;
        dirtyIn = flowForward(
            Dirty{},
            [](Dirty& into, const Dirty& from) {
                const Dirty m{into.gprs | from.gprs, into.fprs | from.fprs, into.others | from.others, false};
                if (m.gprs == into.gprs && m.fprs == into.fprs && m.others == into.others) return false;
                into = m;
                return true;
            },
            [&](uint32_t, const Dirty& before) {
                Dirty k = writes[flowPc];
                if (!k.flushes) k = {before.gprs | k.gprs, before.fprs | k.fprs, before.others | k.others, false};
                k.flushes = false;
                return k;
            });
    }

    // What holds on entry to each instruction: what holds after every instruction that leads to it. A back
    // edge's poll sets the floats again after the safepoint (or leaves the rest of the function to the
    // interpreter), so they go round a loop; the idle loop's wait does not. None in a function with the
    // save-context site, whose resume point would find the floats as they were when the context was saved.
    void analyseShadows() {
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

    // Before the instruction is emitted: the compares that it may change. Anything not listed may write any
    // register or field.
    void beforeInsn(uint32_t w) {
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

    void line(const std::string& s) { out += "    " + s + "\n"; }

    // The interrupt poll of a back edge to target: the fields known here are written out and the loop head's cold
    // path (pollPaths) takes over, so that the write-back and reload of the held registers are written once per
    // loop head rather than at every back edge. One path for the whole function would be shorter still, but
    // reached from every loop it joins them all, and the host compiler then keeps each held register in one
    // place across all of them (the translated speed bench ran 11% more host instructions that way).
    std::set<uint32_t> pollTargets;
    std::string poll(uint32_t target) {
        pollTargets.insert(target);
        return "if (rt::rc::irqPending()) [[unlikely]] { " + materialiseAll() + fmt("goto P%08X; } ", target);
    }

    // The cold paths of the polls, one per loop head: the safepoint with the head's address, then on to the head.
    // Around the safepoint the registers that the code at the head holds as floats get them again from ps0
    // (lagging doubles are written out before and lag again after), and the fields it takes for compares of
    // registers must still be them; where either is no longer so, the interpreter runs the rest of the function.
    std::string pollPaths() {
        std::string keep, restore, s;
        for (uint32_t r = 0; r < 32; ++r)
            if (lazy & bit(r)) {
                keep += fmt("const bool k%u = st%u; ", r, r);
                restore += fmt(" st%u = k%u;", r, r);
            }
        for (uint32_t target : pollTargets) {
            std::string again;
            if (auto known = compareIn.find(target); known != compareIn.end())
                for (uint32_t i = 0; i < 8; ++i)
                    if (const Compare& c = known->second[i]; c.known)
                        again += fmt("%sctx.cr[%u] == %s", again.empty() ? "" : " && ", i, value(c).c_str());
            auto it = shadowIn.find(target);
            const uint32_t floats = it == shadowIn.end() ? 0 : it->second;
            for (uint32_t r = 0; r < 32; ++r) {
                const bool need = floats & bit(r), lag = lazy & bit(r);
                if (!need && !lag) continue;
                const std::string set = fmt("rt::rc::reshadow(ctx.ps0[%u], fs%u)", r, r);
                again += (again.empty() ? "" : " && ") + (need ? set : fmt("(!k%u || ", r) + set + ")");
            }
            const std::string head = K(target);
            s += fmt("P%08X:;\n    { ", target) + (again.empty() ? "" : keep) + "rt::safepoint(ctx, " + head + "); ";
            if (again.empty()) s += fmt("goto L%08X; }\n", target);
            else s += "if (" + again + ") {" + restore + fmt(" goto L%08X; } rt::interpretRest(ctx, ", target) + head + "); return; }\n";
        }
        return s;
    }

    // A taken transfer to t without link, from the branch at pc.
    std::string transfer(uint32_t t, uint32_t pc) {
        if (t >= f.start && t < f.end) {
            const std::string m = materialiseFor(t);
            if (t > pc) return m.empty() ? fmt("goto L%08X;", t) : "{ " + m + fmt("goto L%08X; }", t);
            if (p.cfg.idleLoop && *p.cfg.idleLoop == t)
                return "{ " + materialiseAll() + fmt("rt::idleWait(ctx, %s); ", K(t).c_str()) + rawFor(t) +
                       fmt("goto L%08X; }", t);
            // The held compares' locals first: the poll checks the fields against them after a safepoint.
            return "{ " + m + poll(t) + fmt("goto L%08X; }", t);
        }
        if (p.translated(t)) return "{ " + materialiseAll() + fmt("%s(ctx); return; }", fnName(t).c_str());
        return "{ " + materialiseAll() + fmt("rt::dispatch(ctx, %s); return; }", K(t).c_str());
    }

    std::string call(uint32_t t) {
        if (p.translated(t)) return fmt("%s(ctx);", fnName(t).c_str());
        return fmt("rt::dispatch(ctx, %s);", K(t).c_str());
    }

    // The condition of a bc-type instruction; pre gets the CTR decrement when BO asks for one.
    std::string cond(uint32_t bo, uint32_t bi, bool ctrAllowed, std::string* pre) {
        std::string c;
        if (ctrAllowed && !(bo & 4)) {
            *pre = "--ctx.ctr; ";
            c = (bo & 2) ? "ctx.ctr == 0" : "ctx.ctr != 0";
        }
        if (!(bo & 0x10)) {
            // The SO bit, and any bit of a mixed field, is read from the field's value (written to its local).
            if ((bi & 3) == 3 || fields[bi >> 2].mixed) *pre = materialise(bi >> 2) + *pre;
            std::string t = fmt("(ctx.cr[%u] & %u)", bi >> 2, 8u >> (bi & 3));
            if (const Compare& k = fields[bi >> 2]; k.known && !k.mixed && (bi & 3) != 3) {
                const std::string x = k.isSigned ? "int32_t(" + k.lhs + ")" : k.lhs;
                const std::string y = k.isSigned ? "int32_t(" + k.rhs + ")" : k.rhs;
                t = "(" + x + ((bi & 3) == 0 ? " < " : (bi & 3) == 1 ? " > " : " == ") + y + ")";
            }
            if (!c.empty()) c += " && ";
            c += (bo & 8) ? t : "!" + t;
        }
        return c;
    }

    std::string rec(uint32_t w, uint32_t reg) { return (w & 1) ? " rt::rc::record(ctx, " + R(reg) + ");" : ""; }

    bool insn(uint32_t pc, uint32_t w) {
        const Op op = decode(w);
        const uint32_t d = fD(w), a = fA(w), b = fB(w);
        const std::string rd = R(d), ra = R(a), rb = R(b), ba = base(a);
        const std::string eaD = ba + " + " + K(simm(w)), eaX = ba + " + " + rb;
        auto set = [&](const std::string& dst, const std::string& v, uint32_t recReg) {
            line(dst + " = " + v + ";" + (recReg < 32 ? rec(w, recReg) : std::string()));
        };
        auto carryOp = [&](const std::string& sum, uint32_t recReg) { set(rd, "rt::rc::carry(ctx, " + sum + ")", recReg); };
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
        auto crop = [&](const char* e) {
            line(fmt("{ const uint32_t a = rt::rc::crBit(ctx, %u), b = rt::rc::crBit(ctx, %u); rt::rc::setCrBit(ctx, %u, %s); }",
                     a, b, d, e));
        };
        const uint32_t mb = fC(w), me = (w >> 1) & 31, fc = fC(w);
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
        case Op::B: {
            const uint32_t t = branchTarget(pc, w);
            if (w & 1) {
                line(fmt("ctx.lr = %s;", K(pc + 4).c_str()));
                if (t == pc + 4) return true;  // reads the address of the next instruction only
                if (p.cfg.saveContext && *p.cfg.saveContext == pc) {
                    line("if (rt_setjmp(&resume) == 0) {");
                    line("    ctx.resumeBuf = &resume;");
                    line("    " + call(t));
                    line("} else {");
                    line("    rt::ctxResumed(rt::curCtx());");
                    line("}");
                } else {
                    line(call(t));
                }
            } else {
                line(transfer(t, pc));
            }
            return true;
        }
        case Op::Bc: {
            const uint32_t t = branchTarget(pc, w);
            std::string pre;
            const std::string c = cond(d, a, true, &pre);
            if (w & 1) {
                line(pre + fmt("ctx.lr = %s;", K(pc + 4).c_str()));
                if (t != pc + 4) line((c.empty() ? "" : "if (" + c + ") ") + call(t));
            } else {
                line(pre + (c.empty() ? "" : "if (" + c + ") ") + transfer(t, pc));
            }
            return true;
        }
        case Op::Bclr: {
            std::string pre;
            const std::string c = cond(d, a, true, &pre);
            if (w & 1) {
                line("{ " + pre + fmt("const uint32_t t = ctx.lr; ctx.lr = %s; ", K(pc + 4).c_str()) +
                     (c.empty() ? "" : "if (" + c + ") ") + "rt::dispatch(ctx, t); }");
            } else {
                line(materialiseAll() + pre + (c.empty() ? "" : "if (" + c + ") ") + "return;");
            }
            return true;
        }
        case Op::Bcctr: {
            std::string pre;
            const std::string c = cond(d, a, false, &pre);
            const std::string guard = c.empty() ? "" : "if (" + c + ") ";
            if (w & 1) {
                line(fmt("ctx.lr = %s; ", K(pc + 4).c_str()) + guard + "rt::dispatch(ctx, ctx.ctr);");
            } else if (auto it = f.tables.find(pc); it != f.tables.end() && c.empty()) {
                line(materialiseAll() + "switch (ctx.ctr) {");
                std::set<uint32_t> seen;
                for (uint32_t t : it->second) {
                    if (t < f.start || t >= f.end || !seen.insert(t).second) continue;
                    if (t > pc) line(fmt("case %s: { ", K(t).c_str()) + materialiseFor(t) + fmt("goto L%08X; }", t));
                    else line(fmt("case %s: { ", K(t).c_str()) + materialiseFor(t) + poll(t) + fmt("goto L%08X; }", t));
                }
                line("default: rt::dispatch(ctx, ctx.ctr); return;");
                line("}");
            } else {
                line(guard + "{ " + materialiseAll() + "rt::dispatch(ctx, ctx.ctr); return; }");
            }
            return true;
        }
        case Op::Sc: line(fmt("rt::sc(ctx, %s);", K(pc).c_str())); return true;
        case Op::Rfi: line(fmt("rt::rfi(ctx, %s);", K(pc).c_str())); return true;
        case Op::Illegal: line(fmt("rt::illegal(ctx, %s, %s);", K(pc).c_str(), K(w).c_str())); return true;
        case Op::Twi:
        case Op::Tw: {
            // The condition through the runtime's own test: spelt out, a constant or a register compared with
            // itself would make comparisons that the compiler warns always have one result.
            const std::string y = op == Op::Twi ? K(simm(w)) : rb;
            if (d == 31 && op == Op::Tw) line("rt::trap(ctx, " + K(pc) + ");");
            else if (d != 0) line(fmt("if (rt::trapCond(%u, ", d) + ra + ", " + y + ")) rt::trap(ctx, " + K(pc) + ");");
            return true;
        }
        case Op::Isync: case Op::Dcbf: case Op::Dcbst: case Op::Dcbt: case Op::Dcbtst: case Op::Sync: case Op::Eieio:
        case Op::Tlbsync:
            return true;

        case Op::Addi: set(rd, ba + " + " + K(simm(w)), 99); return true;
        case Op::Addis: set(rd, ba + " + " + K(w << 16), 99); return true;
        case Op::Addic: carryOp("uint64_t(" + ra + ") + " + K(simm(w)), 99); return true;
        case Op::AddicRc: line(rd + " = rt::rc::carry(ctx, uint64_t(" + ra + ") + " + K(simm(w)) + "); rt::rc::record(ctx, " + rd + ");"); return true;
        case Op::Subfic: carryOp("uint64_t(~" + ra + ") + " + K(simm(w)) + " + 1", 99); return true;
        case Op::Mulli: set(rd, ra + " * " + K(simm(w)), 99); return true;
        case Op::Add:
            if (!(w & 0x401) && addFeedsAccess(pc, d)) {
                // The source the rlwinm before made (either: the sum is the same) is the scaled index.
                const bool swap = fusedShift && a == fusedIndexReg;
                line("{ const uint32_t xa_ = " + (swap ? rb : ra) + ", xb_ = " + (swap ? ra : rb) + "; " + rd + " = xa_ + xb_;");
                fused = true;
                ++fusedBlocks;
                return true;
            }
            set(rd, ra + " + " + rb, d);
            return true;
        case Op::Addc: carryOp("uint64_t(" + ra + ") + " + rb, d); return true;
        case Op::Adde: carryOp("uint64_t(" + ra + ") + " + rb + " + ctx.xerCa", d); return true;
        case Op::Addme: carryOp("uint64_t(" + ra + ") + ctx.xerCa + 0xFFFFFFFFu", d); return true;
        case Op::Addze: carryOp("uint64_t(" + ra + ") + ctx.xerCa", d); return true;
        case Op::Subf: set(rd, rb + " - " + ra, d); return true;
        case Op::Subfc: carryOp("uint64_t(~" + ra + ") + " + rb + " + 1", d); return true;
        case Op::Subfe: carryOp("uint64_t(~" + ra + ") + " + rb + " + ctx.xerCa", d); return true;
        case Op::Subfme: carryOp("uint64_t(~" + ra + ") + ctx.xerCa + 0xFFFFFFFFu", d); return true;
        case Op::Subfze: carryOp("uint64_t(~" + ra + ") + ctx.xerCa", d); return true;
        case Op::Neg: set(rd, "0u - " + ra, d); return true;
        case Op::Mullw: set(rd, ra + " * " + rb, d); return true;
        case Op::Mulhw: set(rd, "uint32_t(uint64_t(int64_t(int32_t(" + ra + ")) * int32_t(" + rb + ")) >> 32)", d); return true;
        case Op::Mulhwu: set(rd, "uint32_t((uint64_t(" + ra + ") * " + rb + ") >> 32)", d); return true;
        case Op::Divw: set(rd, "rt::rc::divw(" + ra + ", " + rb + ")", d); return true;
        case Op::Divwu: set(rd, "(" + rb + " == 0 ? 0u : " + ra + " / " + rb + ")", d); return true;

        case Op::Ori: set(ra, rd + " | " + K(uimm(w)), 99); return true;
        case Op::Oris: set(ra, rd + " | " + K(w << 16), 99); return true;
        case Op::Xori: set(ra, rd + " ^ " + K(uimm(w)), 99); return true;
        case Op::Xoris: set(ra, rd + " ^ " + K(w << 16), 99); return true;
        case Op::AndiRc:
            line(ra + " = " + rd + " & " + K(uimm(w)) + "; rt::rc::record(ctx, " + ra + ");");
            return true;
        case Op::AndisRc:
            line(ra + " = " + rd + " & " + K(w << 16) + "; rt::rc::record(ctx, " + ra + ");");
            return true;
        case Op::And: set(ra, rd + " & " + rb, a); return true;
        case Op::Andc: set(ra, rd + " & ~" + rb, a); return true;
        case Op::Or: set(ra, rd + " | " + rb, a); return true;
        case Op::Orc: set(ra, rd + " | ~" + rb, a); return true;
        case Op::Xor:
            if (const uint32_t byteSrc = xorFeedsByteIndex(pc, w); byteSrc < 32) {
                line("{ const uint64_t lo8_ = rt::rc::xorLow8(" + R(byteSrc) + ", " + R(byteSrc == d ? b : d) + ");");
                ++fusedBlocks;
                lowByte = true;
            }
            set(ra, rd + " ^ " + rb, a);
            return true;
        case Op::Nor: set(ra, "~(" + rd + " | " + rb + ")", a); return true;
        case Op::Nand: set(ra, "~(" + rd + " & " + rb + ")", a); return true;
        case Op::Eqv: set(ra, "~(" + rd + " ^ " + rb + ")", a); return true;
        case Op::Extsb: set(ra, "uint32_t(int32_t(int8_t(" + rd + ")))", a); return true;
        case Op::Extsh: set(ra, "rt::rc::sext16(" + rd + ")", a); return true;
        case Op::Cntlzw: set(ra, "uint32_t(std::countl_zero(" + rd + "))", a); return true;
        case Op::Rlwinm: {
            // A shift where the mask keeps none of the bits that the rotation brings round (the host compiler
            // combines shifts with what follows, a rotation hardly).
            const uint32_t m = rotMask(mb, me);
            std::string v;
            if (b == 0) v = rd + " & " + K(m);
            else if ((m & ((1u << b) - 1)) == 0) v = "(" + rd + fmt(" << %u) & ", b) + K(m);
            else if ((m & ~(0xFFFFFFFFu >> (32 - b))) == 0) v = "(" + rd + fmt(" >> %u) & ", 32 - b) + K(m);
            else v = "std::rotl(" + rd + fmt(", %u) & ", b) + K(m);
            if (rlwinmFeedsScaled(pc, w)) {
                if (lowByte) {
                    // The register too is made from the byte, so that the xor's full result is not needed.
                    fusedIndex = "lo8_";
                    v = fmt("uint32_t(lo8_) << %u", b);
                } else {
                    line("{ const uint32_t xs_ = " + rd + ";");
                    ++fusedBlocks;
                    fusedIndex = "xs_ & " + K(m >> b);
                }
                fusedShift = b;
                fusedIndexReg = a;
            }
            lowByte = false;
            set(ra, v, a);
            return true;
        }
        case Op::Rlwnm: set(ra, "std::rotl(" + rd + ", int(" + rb + " & 31)) & " + K(rotMask(mb, me)), a); return true;
        case Op::Rlwimi:
            set(ra, "((" + (b ? "std::rotl(" + rd + fmt(", %u)", b) : rd) + ") & " + K(rotMask(mb, me)) + ") | (" + ra +
                        " & " + K(~rotMask(mb, me)) + ")",
                a);
            return true;
        case Op::Slw: line("{ const uint32_t n = " + rb + " & 0x3F; " + ra + " = n >= 32 ? 0u : " + rd + " << n;" + rec(w, a) + " }"); return true;
        case Op::Srw: line("{ const uint32_t n = " + rb + " & 0x3F; " + ra + " = n >= 32 ? 0u : " + rd + " >> n;" + rec(w, a) + " }"); return true;
        case Op::Sraw: set(ra, "rt::rc::sraw(ctx, " + rd + ", " + rb + " & 0x3F)", a); return true;
        case Op::Srawi: set(ra, "rt::rc::sraw(ctx, " + rd + fmt(", %u)", b), a); return true;

        case Op::Cmpi:
        case Op::Cmpli:
        case Op::Cmp:
        case Op::Cmpl: {
            const bool isSigned = op == Op::Cmpi || op == Op::Cmp;
            const std::string y = op == Op::Cmpi ? K(simm(w)) : op == Op::Cmpli ? K(uimm(w)) : rb;
            line(fmt("ctx.cr[%u] = rt::rc::%s(", crfD(w), isSigned ? "cmpS" : "cmpU") + ra + ", " + y + ", ctx.xerSo);");
            return true;
        }

        case Op::Mcrf: line(fmt("ctx.cr[%u] = ctx.cr[%u];", crfD(w), crfS(w))); return true;
        case Op::Crand: crop("a & b"); return true;
        case Op::Cror: crop("a | b"); return true;
        case Op::Crxor: crop("a ^ b"); return true;
        case Op::Crnand: crop("!(a & b)"); return true;
        case Op::Crnor: crop("!(a | b)"); return true;
        case Op::Creqv: crop("a == b"); return true;
        case Op::Crandc: crop("a & !b"); return true;
        case Op::Crorc: crop("a | !b"); return true;
        case Op::Mfcr: line(rd + " = ctx.getcr();"); return true;
        case Op::Mtcrf: line(fmt("ctx.mtcrf(%s, ", K((w >> 12) & 0xFF).c_str()) + rd + ");"); return true;
        case Op::Mcrxr:
            line(fmt("ctx.cr[%u] = uint8_t(ctx.xerSo << 3 | ctx.xerOv << 2 | ctx.xerCa << 1); ctx.xerSo = ctx.xerOv = ctx.xerCa = 0;", crfD(w)));
            return true;
        case Op::Mfspr: {
            const uint32_t n = spr(w);
            if (n == 1) line(rd + " = ctx.xerSo << 31 | ctx.xerOv << 30 | ctx.xerCa << 29 | ctx.xerCount;");
            else if (n == 8) line(rd + " = ctx.lr;");
            else if (n == 9) line(rd + " = ctx.ctr;");
            else if (n - 912 < 8) line(rd + fmt(" = ctx.gqr[%u];", n - 912));
            else line(rd + fmt(" = rt::mfspr(ctx, %u);", n));
            return true;
        }
        case Op::Mtspr: {
            const uint32_t n = spr(w);
            if (n == 1) line("ctx.setxer(" + rd + ");");
            else if (n == 8) line("ctx.lr = " + rd + ";");
            else if (n == 9) line("ctx.ctr = " + rd + ";");
            else if (n - 912 < 8) line(fmt("ctx.gqr[%u] = ", n - 912) + rd + ";");
            else line(fmt("rt::mtspr(ctx, %u, ", n) + rd + ");");
            return true;
        }
        case Op::Mftb: line(rd + fmt(" = rt::mftb(ctx, %u);", spr(w))); return true;
        case Op::Mfmsr: line(rd + " = ctx.msr;"); return true;
        case Op::Mtmsr: line("rt::mtmsr(ctx, " + rd + ", " + K(pc) + ");"); return true;
        case Op::Mtsr: line(fmt("rt::mtsr(ctx, %u, ", a & 15) + rd + ");"); return true;
        case Op::Mtsrin: line("rt::mtsr(ctx, " + rb + " >> 28, " + rd + ");"); return true;
        case Op::Mfsr: line(rd + fmt(" = rt::mfsr(ctx, %u);", a & 15)); return true;
        case Op::Mfsrin: line(rd + " = rt::mfsr(ctx, " + rb + " >> 28);"); return true;
        case Op::Tlbie: line("rt::tlbie(ctx, " + rb + ");"); return true;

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

    // The body in address order, only the instructions that run; a label at every target.
    // The function, with the doubles of its registers' singles left to lag behind their floats where the
    // register pass can hold them (see cacheRegisters); written again without when it cannot.
    void body(uint32_t entry, const std::string& name) {
        for (const bool lazyDoubles : {true, false}) {
            const size_t from = out.size();
            emit(entry, name, lazyDoubles && p.cacheRegisters);
            if (!p.cacheRegisters) break;
            const std::string text = out.substr(from), cached = recomp::cacheRegisters(text, lazy);
            if (lazy && cached == text) {
                out.resize(from);
                continue;
            }
            out.replace(from, std::string::npos, cached);
            break;
        }
        out += "\n";
    }

    void emit(uint32_t entry, const std::string& name, bool lazyDoubles) {
        forgetCompares();
        pollTargets.clear();
        matText.clear();
        fused = false;
        fusedShift = fusedBlocks = 0;
        fusedIndex.clear();
        lowByte = false;
        out += "void " + name + "(rt::Ctx& ctx) {\n";
        line(fmt("if (rt::g_trace) [[unlikely]] rt::traceEnter(ctx, %s);", K(entry).c_str()));
        if (p.cfg.saveContext && f.reached.count(*p.cfg.saveContext)) line("rt::JmpBuf resume;");
        analyseShadows();
        analyseCompares();
        if (p.cacheRegisters) analyseDirty();
        lazy = lazyDoubles ? shadowed : 0;
        if (shadowed) {
            std::string decl;
            for (uint32_t r = 0; r < 32; ++r)
                if (shadowed & bit(r)) decl += fmt("%sfs%u = 0", decl.empty() ? "" : ", ", r);
            line("[[maybe_unused]] float " + decl + ";");
        }
        const size_t heldAt = out.size();
        uint32_t prev = 0;
        bool havePrev = false, fallsOut = false;
        for (uint32_t pc : f.reached) {
            uint32_t w = 0;
            p.img->word(pc, &w);
            if (f.labels.count(pc)) {
                // Falling into the label: what the code after it does not know is written out first.
                // At the entry, only the mixed fields' values.
                if (const std::string m = materialiseFor(pc); !m.empty()) line(m);
                out += fmt("L%08X:;\n", pc);
            }
            if (p.annotate) out += fmt("    // %08X: %s\n", pc, disassemble(w, pc).c_str());
            if (auto known = compareIn.find(pc); known != compareIn.end())
                std::copy(known->second.begin(), known->second.end(), fields);
            else
                forgetCompares();
            beforeInsn(w);
            if (!matText.empty()) line(matText);
            matText.clear();
            auto held = shadowIn.find(pc);
            cur = held == shadowIn.end() ? 0 : held->second;
            const size_t at = out.size();
            insn(pc, w);
            if (p.cacheRegisters) {
                const recomp::Writes& d = dirtyIn[pc];
                const recomp::Writes& k = writes[pc];
                out.replace(at, std::string::npos,
                            markDirty(markKnownFields(out.substr(at), knownFields()),
                                      {d.gprs | k.gprs, d.fprs | k.fprs, d.others | k.others, false}));
            }
            compareEffect(w);
            if (lazy) out.replace(at, std::string::npos, lagging(out.substr(at)));
            prev = pc;
            havePrev = true;
        }
        if (havePrev && prev + 4 == f.end) {
            uint32_t w = 0;
            p.img->word(prev, &w);
            const Op op = decode(w);
            const uint32_t d = fD(w);
            fallsOut = !((op == Op::B && !(w & 1)) || (op == Op::Bc && !(w & 1) && (d & 0x14) == 0x14) ||
                         (op == Op::Bclr && !(w & 1) && (d & 0x14) == 0x14) ||
                         (op == Op::Bcctr && !(w & 1) && (d & 0x10)) || op == Op::Rfi || op == Op::Illegal);
        }
        if (fallsOut)
            line(materialiseAll() + (p.translated(f.end) ? fnName(f.end) + "(ctx); return;" : fmt("rt::dispatch(ctx, %s); return;", K(f.end).c_str())));
        if (!pollTargets.empty()) {
            if (!fallsOut) line("return;");
            out += pollPaths();
        }
        out += "}\n";
        // The held compares' locals, for the fields that have them.
        std::string decl;
        // caN_ of a field that stands for a value too is 64 bits wide.
        std::string wide;
        for (uint32_t i = 0; i < 8; ++i) {
            if (out.find(fmt("ca%u_", i), heldAt) == std::string::npos && out.find(fmt("cb%u_", i), heldAt) == std::string::npos)
                continue;
            if (out.find(fmt("ca%u_ = rt::rc::rawField", i), heldAt) != std::string::npos) {
                wide += fmt("%sca%u_ = 0", wide.empty() ? "" : ", ", i);
                decl += fmt("%scb%u_ = 0", decl.empty() ? "" : ", ", i);
            } else {
                decl += fmt("%sca%u_ = 0, cb%u_ = 0", decl.empty() ? "" : ", ", i, i);
            }
        }
        if (!wide.empty()) out.insert(heldAt, "    [[maybe_unused]] uint64_t " + wide + ";\n");
        // Whether the host fuses, read once: the flag is a global that any call in a loop might change as far as
        // the host compiler knows, so tested where the multiply-adds are it is loaded again every round.
        if (out.find("hostFma_", heldAt) != std::string::npos) out.insert(heldAt, "    const bool hostFma_ = rt::g_hostFma;\n");
        if (!decl.empty()) out.insert(heldAt, "    [[maybe_unused]] uint32_t " + decl + ";\n");
    }

    // An instruction's text with the registers whose doubles may lag: every read of a double through
    // rt::rc::lazy; a write of one slot settles both first (the other keeps its value); a write of both leaves
    // them current.
    std::string lagging(std::string text) const {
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
};

bool writeFile(const std::string& path, const std::string& text) {
    // Unchanged outputs keep their time stamps so that the build does not compile them again.
    if (FILE* f = fopen(path.c_str(), "rb")) {
        std::string old;
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) old.append(buf, n);
        fclose(f);
        if (old == text) return true;
    }
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

std::string cString(const std::string& s) {
    std::string o = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') o += '\\';
        o += c;
    }
    return o + "\"";
}

// What the release record holds, in the order it is written.
struct Tables {
    std::vector<std::pair<uint32_t, std::string>> funcs;  // address, host function
    std::map<uint32_t, std::string> syms;
    std::vector<std::pair<uint32_t, std::string>> orig;   // hooked address, hook name
    std::vector<AddrPair> addrMap;
};

// The rules the runtime's lookups rely on: the function table and the hook tables in ascending address order with
// unique word-aligned addresses, every hook name standing in the names at its address, the address map sorted by
// its USA address (searched by halving) without repeats. An empty string when they hold.
std::string checkTables(const Tables& t) {
    for (size_t i = 0; i < t.funcs.size(); ++i) {
        const uint32_t a = t.funcs[i].first;
        if (a & 3) return fmt("function %08X is not word-aligned", a);
        if (i && a <= t.funcs[i - 1].first) return fmt("function table out of order at %08X", a);
    }
    for (size_t i = 0; i < t.orig.size(); ++i) {
        const auto& [a, name] = t.orig[i];
        if (i && a <= t.orig[i - 1].first) return fmt("hook table out of order at %08X", a);
        auto s = t.syms.find(a);
        if (s == t.syms.end() || s->second != name) return fmt("hook %s at %08X is not named there", name.c_str(), a);
        if (!std::binary_search(t.funcs.begin(), t.funcs.end(), std::pair<uint32_t, std::string>(a, fmt("f_%08X", a))))
            return fmt("hook %s at %08X has no forwarder in the function table", name.c_str(), a);
    }
    std::set<std::string> hookNames;
    for (const auto& [a, name] : t.orig)
        if (!hookNames.insert(name).second) return "hook " + name + " is bound twice";
    for (size_t i = 1; i < t.addrMap.size(); ++i) {
        if (t.addrMap[i].usa == t.addrMap[i - 1].usa) return fmt("address map: USA address %08X twice", t.addrMap[i].usa);
        if (t.addrMap[i].usa < t.addrMap[i - 1].usa) return fmt("address map out of order at USA address %08X", t.addrMap[i].usa);
    }
    return {};
}

int translate(const Image& img, const Config& cfg, const std::vector<FuncDef>* list, const std::string& outDir,
              int groups, int groupInsns, bool prune, bool progress, bool annotate, bool plain, const std::string& reportPath) {
    Program p;
    p.annotate = annotate;
    p.img = &img;
    p.cfg = cfg;
    if (list) {
        std::map<uint32_t, uint32_t> sizes;
        for (const FuncDef& d : *list) {
            if (!img.inCode(d.address)) {
                fprintf(stderr, "recomp: function %08X (%s) is not in the executable's code\n", d.address, d.name.c_str());
                return 1;
            }
            Func& f = p.funcs[d.address];
            f.start = d.address;
            f.name = d.name.empty() ? fmt("fn_%08X", d.address) : d.name;
            sizes[d.address] = d.size;
        }
        setEnds(p, sizes);
        for (auto& [a, f] : p.funcs) analyse(p, f, nullptr);
    } else {
        discover(p);
        for (auto& [a, f] : p.funcs) analyse(p, f, nullptr);
    }
    for (const Hook& h : cfg.hooks) {
        auto it = p.funcs.find(h.address);
        if (it == p.funcs.end()) {
            fprintf(stderr, "recomp: hook %s at %08X is no function of the list\n", h.name.c_str(), h.address);
            return 1;
        }
        it->second.hook = &h;
    }
    // An instruction that decodes but has no form of ours leaves its function to the interpreter rather than
    // dropping out of the translation unseen.
    for (auto& [a, f] : p.funcs) {
        if (!f.interpWhy.empty()) continue;
        Emitter dry{p, f};
        for (uint32_t pc : f.reached) {
            uint32_t w = 0;
            p.img->word(pc, &w);
            if (!dry.insn(pc, w)) {
                f.interpWhy = fmt("%s at %08X has no translated form", kOpInfo[size_t(decode(w))].name, pc);
                break;
            }
        }
    }

    Tables t;
    for (auto& [a, f] : p.funcs) {
        if (p.translated(a)) t.funcs.push_back({a, fnName(a)});
        if (f.name != fmt("fn_%08X", a)) t.syms[a] = f.name;
    }
    for (const Hook& n : cfg.names) t.syms[n.address] = n.name;
    for (auto& [a, f] : p.funcs) {
        if (!f.hook) continue;
        t.syms[a] = f.hook->name;
        t.orig.push_back({a, f.hook->name});
    }
    t.addrMap = cfg.addrMap;
    if (const std::string bad = checkTables(t); !bad.empty()) {
        fprintf(stderr, "recomp: %s: %s\n", cfg.id.c_str(), bad.c_str());
        return 1;
    }
    const std::string& id = cfg.id;
    std::string report;
    std::string header = "// Generated by tools/recomp for " + id + ": do not edit.\n#pragma once\n\n#include \"rt/recomp_support.h\"\n\n";
    header += "namespace rt {\n";
    std::set<std::string> hookNames;
    for (const Hook& h : cfg.hooks)
        if (hookNames.insert(h.name).second) header += "void hle_" + h.name + "(Ctx& ctx);\n";
    header += "extern const RegionCode g_region_" + id + ";\n}  // namespace rt\n\nnamespace rt::" + id + " {\n";
    for (auto& [a, f] : p.funcs) {
        if (!f.interpWhy.empty()) {
            report += fmt("left to the interpreter: %08X %s (%s)%s\n", a, f.name.c_str(), f.interpWhy.c_str(),
                          f.hook ? ", behind its hook" : "");
            if (!f.hook) continue;
        }
        header += "void " + fnName(a) + "(rt::Ctx& ctx);\n";
        if (f.hook) header += "void " + fnName(a) + "_orig(rt::Ctx& ctx);\n";
        for (uint32_t t : f.externalTargets)
            report += fmt("branch from %08X %s to %08X, no function: through dispatch\n", a, f.name.c_str(), t);
    }
    header += "}  // namespace rt::" + id + "\n";

    // Groups balanced by instruction count: each function, largest first, goes to the group that holds the fewest
    // instructions so far, so that a very large function ends up in a group of its own or nearly so. With
    // groupInsns the count of groups follows from the release's size. A group that holds a function of more than
    // kHugeFunction instructions is compiled at -O1 (the pragma at its top, before any include, so that every
    // function of the file agrees): at -O2 the host compiler's time grows faster than the function's size (4,115
    // instructions took 118 s at -O2, 54 s at -O1).
    // Grouped by instruction count, a function of more than kOwnGroup instructions has a group of its own: such a
    // function alone takes most of the time a group may (1,867 instructions took 54 s at -O2 on a loaded machine,
    // 71 s with the 1,100 instructions of smaller functions the group held besides).
    // A group that holds a function of more than kOwnGroup instructions (and none over kHugeFunction) is compiled
    // without jump threading, the pass whose time grows fastest there (a function of 1,867 instructions: 37.7 s at -O2,
    // 31.1 s without it; the translated code ran as fast).
    constexpr size_t kHugeFunction = 2500, kOwnGroup = 1500;
    uint64_t total = 0, alone = 0;
    size_t own = 0;
    for (auto& [a, f] : p.funcs) {
        const size_t n = f.reached.size() + 1;
        total += n;
        if (groupInsns > 0 && n > kOwnGroup) {
            alone += n;
            ++own;
        }
    }
    if (groupInsns > 0)
        groups = int(std::clamp<uint64_t>(own + (total - alone + uint64_t(groupInsns) - 1) / uint64_t(groupInsns), 1, 4096));
    own = std::min(own, size_t(groups) - 1);
    if (prune) pruneGroups(outDir, cfg.id, groups);
    std::vector<std::pair<size_t, uint32_t>> bySize;
    for (auto& [a, f] : p.funcs) bySize.push_back({f.reached.size() + 1, a});
    std::stable_sort(bySize.begin(), bySize.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
    std::vector<uint64_t> load(static_cast<size_t>(groups));
    std::vector<bool> huge(static_cast<size_t>(groups)), large(static_cast<size_t>(groups));
    std::map<uint32_t, size_t> groupOf;
    size_t placedAlone = 0;
    for (const auto& [n, a] : bySize) {
        // The largest functions first, each into the next group of its own; the rest balanced over the others.
        const size_t g = placedAlone < own ? placedAlone++
                                           : size_t(std::min_element(load.begin() + long(own), load.end()) - load.begin());
        load[g] += n;
        huge[g] = huge[g] || (n > kHugeFunction && p.funcs[a].interpWhy.empty());
        large[g] = large[g] || (n > kOwnGroup && p.funcs[a].interpWhy.empty());
        groupOf[a] = g;
    }
    std::vector<std::string> texts(static_cast<size_t>(groups));
    size_t done = 0;
    for (auto& [a, f] : p.funcs) {
        Emitter e{p, f};
        if (f.hook) {
            e.out += "void " + fnName(a) + "(rt::Ctx& ctx) { rt::hle_" + f.hook->name + "(ctx); }\n\n";
            // Every hook has its untouched body, interpreted where it has no translation: the hooks reach it, and
            // the interpreter tells a hooked function by it.
            if (f.interpWhy.empty()) e.body(a, fnName(a) + "_orig");
            else e.out += "void " + fnName(a) + "_orig(rt::Ctx& ctx) { rt::interpret(ctx, " + K(a) + "); }\n\n";
        } else if (f.interpWhy.empty()) {
            e.body(a, fnName(a));
        }
        texts[groupOf[a]] += e.out;
        if (progress && (++done % 500 == 0 || done == p.funcs.size()))
            fprintf(stderr, "recomp: %zu of %zu functions translated\n", done, p.funcs.size());
    }

    std::error_code ec;
    std::filesystem::create_directories(outDir, ec);
    bool ok = writeFile(outDir + "/" + id + ".h", header);
    for (int g = 0; g < groups; ++g) {
        std::string t = "// Generated by tools/recomp for " + id + ": do not edit.\n";
        if (huge[size_t(g)]) t += "#pragma GCC optimize(\"O1\")\n";
        else if (large[size_t(g)]) t += "#pragma GCC optimize(\"no-thread-jumps\")\n";
        t += "#include \"" + id + ".h\"\n\n";
        t += "namespace rt::" + id + " {\n\n" + (plain ? texts[size_t(g)] : recomp::compactGroup(texts[size_t(g)])) + "}  // namespace rt::" + id + "\n";
        ok &= writeFile(outDir + fmt("/%s_%02d.cpp", id.c_str(), g), t);
    }

    // The release record: translated functions and forwarders, names, hook tables in address order, code ranges,
    // the address map.
    std::string tab = "// Generated by tools/recomp for " + id + ": do not edit.\n#include \"" + id + ".h\"\n\n";
    tab += "namespace rt::" + id + " {\nconst rt::FuncEntry g_funcTable[] = {\n";
    for (const auto& [a, name] : t.funcs) tab += fmt("    {0x%08Xu, %s},\n", a, name.c_str());
    tab += "    {0, nullptr},\n};\nconst rt::SymEntry g_symNames[] = {\n";
    for (const auto& [a, name] : t.syms) tab += fmt("    {0x%08Xu, %s},\n", a, cString(name).c_str());
    tab += "    {0, nullptr},\n};\nconst rt::OrigEntry g_origTable[] = {\n";
    std::string hle = "const rt::HleOrigEntry g_hleOrig[] = {\n";
    for (const auto& [a, name] : t.orig) {
        tab += fmt("    {0x%08Xu, %s_orig},\n", a, fnName(a).c_str());
        hle += "    {" + cString(name) + ", " + fnName(a) + "_orig},\n";
    }
    tab += "    {0, nullptr},\n};\n" + hle + "    {nullptr, nullptr},\n};\n";
    tab += "const rt::AddrPair g_addrMap[] = {\n";
    for (const AddrPair& m : t.addrMap) tab += fmt("    {0x%08Xu, 0x%08Xu},\n", m.usa, m.local);
    tab += "    {0, 0},\n};\nconst rt::CodeRange g_code[] = {\n";
    for (const Segment& s : img.segments)
        if (s.code && !s.bytes.empty()) tab += fmt("    {0x%08Xu, 0x%08Xu},\n", s.vaddr, uint32_t(s.vaddr + s.bytes.size()));
    tab += "    {0, 0},\n};\n}  // namespace rt::" + id + "\n\n";
    tab += "const rt::RegionCode rt::g_region_" + id + " = {" + cString(id) + ", rt::" + id + "::g_funcTable, " +
           std::to_string(t.funcs.size()) + ", rt::" + id + "::g_symNames, rt::" + id + "::g_origTable, rt::" + id +
           "::g_hleOrig, rt::" + id + "::g_addrMap, " + std::to_string(t.addrMap.size()) + ", rt::" + id + "::g_code};\n";
    ok &= writeFile(outDir + "/" + id + "_tables.cpp", tab);

    // Fallbacks for the hooks: a hook the runtime does not define yet runs the game's own code and says so once. A
    // file of its own, apart from the runtime's declarations of the hooks (some of which never return).
    std::string hooks = "// Generated by tools/recomp for " + id + ": do not edit.\n";
    bool anyWeak = false;
    for (const auto& [a, name] : t.orig) anyWeak |= cfg.weakHooks.count(name) != 0;
    if (anyWeak) {
        hooks += "#include \"rt/log.h\"\n#include \"rt/region.h\"\n\nnamespace rt {\n";
        for (const auto& [a, name] : t.orig)
            if (cfg.weakHooks.count(name)) hooks += "\n[[gnu::weak]] void hle_" + name + "(Ctx& ctx);\nvoid hle_" + name + "(Ctx& ctx) {\n" +
                     "    static const GuestFn orig = origFn(" + cString(name) + ");\n    static bool said = false;\n" +
                     "    if (!said) {\n        said = true;\n        logf(\"recomp\", \"hook " + name +
                     " is not built: running the game's own code\");\n    }\n    orig(ctx);\n}\n";
        hooks += "\n}  // namespace rt\n";
    }
    ok &= writeFile(outDir + "/" + id + "_hooks.cpp", hooks);

    // Code bytes that no function's instructions reach.
    std::set<uint32_t> covered;
    for (auto& [a, f] : p.funcs) covered.insert(f.reached.begin(), f.reached.end());
    uint32_t gapBytes = 0;
    for (const Segment& s : img.segments) {
        if (!s.code) continue;
        const uint32_t end = uint32_t(s.vaddr + (s.bytes.size() & ~size_t(3)));
        for (uint32_t a = s.vaddr; a < end;) {
            if (covered.count(a)) {
                a += 4;
                continue;
            }
            uint32_t b = a;
            while (b < end && !covered.count(b)) b += 4;
            report += fmt("uncovered %08X-%08X (%u bytes)\n", a, b, b - a);
            gapBytes += b - a;
            a = b;
        }
    }
    // Which instruction forms the translated bodies hold, so that tests can tell each form has run translated.
    std::set<std::string> forms;
    for (auto& [a, f] : p.funcs) {
        if (!f.interpWhy.empty()) continue;
        for (uint32_t pc : f.reached) {
            uint32_t w = 0;
            p.img->word(pc, &w);
            forms.insert(kOpInfo[size_t(decode(w))].name);
        }
    }
    report += "translated forms:";
    for (const std::string& name : forms) report += " " + name;
    report += "\n";
    report += fmt("%zu functions, %zu translated, %zu instructions; %u code bytes uncovered\n", p.funcs.size(), t.funcs.size(),
                  covered.size(), gapBytes);
    if (!reportPath.empty()) ok &= writeFile(reportPath, report);
    if (!ok) {
        fprintf(stderr, "recomp: cannot write the output in %s\n", outDir.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

}  // namespace recomp

int main(int argc, char** argv) {
    std::string image, functions, writeFunctions, config, out, report, disc, release;
    std::vector<recomp::ModuleArg> modules;
    bool discoverMode = false, discId = false, progress = false, annotate = false, plain = false;
    int groups = 4, groupInsns = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto val = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--image") image = val();
        else if (a == "--functions") functions = val();
        else if (a == "--write-functions") writeFunctions = val();
        else if (a == "--config") config = val();
        else if (a == "--out") out = val();
        else if (a == "--report") report = val();
        else if (a == "--groups") groups = std::clamp(atoi(val().c_str()), 1, 256);
        else if (a == "--group-insns") groupInsns = std::max(atoi(val().c_str()), 1);
        else if (a == "--progress") progress = true;
        else if (a == "--annotate") annotate = true;
        // The group files as the passes write them, before the text is made compact: to compare with.
        else if (a == "--plain") plain = true;
        else if (a == "--discover") discoverMode = true;
        else if (a == "--disc") disc = val();
        else if (a == "--release") release = val();
        else if (a == "--disc-id") discId = true;
        else if (a == "--module") {
            std::string err;
            auto m = recomp::parseModuleArg(val(), &err);
            if (!m) {
                fprintf(stderr, "recomp: %s\n", err.c_str());
                return 2;
            }
            modules.push_back(*m);
        } else {
            fprintf(stderr,
                    "usage: recomp --image FILE [--write-functions LIST] [--functions LIST | --discover] --config CFG "
                    "--out DIR [--groups N | --group-insns N] [--progress] [--annotate] [--plain] [--report FILE]\n"
                    "       recomp --disc IMAGE --release config/<ID> [--module DISCPATH@ADDR]... --out DIR [--groups N | "
                    "--group-insns N] [--progress] [--report FILE]\n"
                    "       recomp --disc IMAGE --disc-id\n");
            return 2;
        }
    }
    if (discId) {
        std::string err;
        const auto id = recomp::discGameId(disc, &err);
        if (!id) fprintf(stderr, "recomp: %s\n", err.c_str());
        else printf("%s\n", id->c_str());
        return id ? 0 : 1;
    }
    if (!disc.empty() && release.empty()) {
        fprintf(stderr, "recomp: --disc needs --release, the release's folder (config/<ID>)\n");
        return 2;
    }
    // A disc has no function list: its functions are found.
    if (!disc.empty()) discoverMode = true;
    if (!release.empty() && config.empty()) config = recomp::releaseConfigPath(release);
    std::string err;
    auto img = disc.empty() ? recomp::readImage(image, &err) : recomp::readDiscImage(disc, release, modules, &err);
    if (!img) {
        fprintf(stderr, "recomp: %s\n", err.c_str());
        return 1;
    }
    if (!writeFunctions.empty() && !recomp::writeFunctionList(writeFunctions, *img)) {
        fprintf(stderr, "recomp: cannot write %s\n", writeFunctions.c_str());
        return 1;
    }
    if (config.empty()) return writeFunctions.empty() ? 2 : 0;
    std::optional<std::vector<recomp::FuncDef>> list;
    std::map<std::string, uint32_t> names;
    if (!functions.empty() && !discoverMode) {
        list = recomp::readFunctionList(functions, &err);
        if (!list) {
            fprintf(stderr, "recomp: %s\n", err.c_str());
            return 1;
        }
        for (const recomp::FuncDef& d : *list)
            if (!d.name.empty()) names[d.name] = d.address;
    }
    for (const recomp::Image::Sym& s : img->funcSyms) names.emplace(s.name, s.address);
    auto cfg = recomp::readConfig(config, names, &err);
    if (!cfg) {
        fprintf(stderr, "recomp: %s\n", err.c_str());
        return 1;
    }
    if (out.empty()) {
        fprintf(stderr, "recomp: no --out folder\n");
        return 2;
    }
    return recomp::translate(*img, *cfg, list ? &*list : nullptr, out, groups, groupInsns, !disc.empty(), progress, annotate, plain, report);
}
