// Function discovery for tools/recomp: which instructions of each function run, its labels and table jumps, and
// without a function list, the functions themselves from the entry point and the calls and branches between them.
#include "tools/recomp/recomp_internal.h"

#include <optional>

namespace recomp {

namespace {

// Bounds the last valid index that findTable accepts: 4095 passes and gives 4096 entries, 4096 is
// refused.
constexpr uint32_t kMaxTable = 4096;

// Guest table jump ending at the bctr at pc: the bound compare, the table's address from lis/addi, the load of
// the entry (absolute, or relative to the table when an add follows), mtctr. The switch is exact whatever is
// recognised: a case jumps to the address it names and every other value goes through dispatch.
std::optional<std::vector<uint32_t>> findTable(const Program& p, const Func& f, uint32_t pc) {
    // Looks back at most 16 instructions and never before the function's start.
    const uint32_t from = pc >= f.start + 64 ? pc - 64 : f.start;
    std::map<uint32_t, uint32_t> konst;   // register -> known constant
    std::map<uint32_t, uint32_t> shifted;  // register -> the register it holds times 4
    std::map<uint32_t, uint32_t> bound;    // register -> last valid index of a cmplwi followed by bgt
    std::optional<uint32_t> tableAt, loaded;
    bool relative = false;
    // 99 is outside the register range 0 to 31, so it stands for "none seen yet".
    uint32_t entryReg = 99, ctrReg = 99;
    for (uint32_t a = from; a < pc; a += 4) {
        uint32_t w = 0;
        if (!p.img->word(a, &w)) return std::nullopt;
        const Op op = decode(w);
        const uint32_t d = fD(w), ra = fA(w), rb = fB(w);
        switch (op) {
        // In addis and addi an rA of 0 means the value zero, not register 0, so lis and li set a
        // constant whatever r0 holds.
        case Op::Addis:
            if (ra == 0) konst[d] = w << 16;
            else if (konst.count(ra)) konst[d] = konst[ra] + (w << 16);
            else konst.erase(d);
            shifted.erase(d);
            break;
        // The immediate is signed: lis 0x8001 followed by addi -0x8000 gives 0x80010000 - 0x8000 =
        // 0x80008000.
        case Op::Addi:
            if (ra != 0 && konst.count(ra)) konst[d] = konst[ra] + simm(w);
            else if (ra == 0) konst[d] = simm(w);
            else konst.erase(d);
            shifted.erase(d);
            break;
        // The logical and rotate forms swap the roles: the D field is the source and the A field
        // the destination.
        case Op::Ori:
            if (konst.count(d)) konst[ra] = konst[d] | uimm(w);
            else konst.erase(ra);
            shifted.erase(ra);
            break;
        // The branch must directly follow, ignore CTR, and be taken when the GT bit of the
        // compared field is set. With cmplwi r3,5 and bgt (BO 12, BI 1), bound[3] becomes 5, which
        // means six cases.
        case Op::Cmpli: {
            uint32_t w2 = 0;
            if (p.img->word(a + 4, &w2) && decode(w2) == Op::Bc && (fD(w2) & 0x14) == 0x04 && (fD(w2) & 8) &&
                fA(w2) == crfD(w) * 4 + 1)
                bound[ra] = uimm(w);
            break;
        }
        // Shift 2 with mask 0 to 29 is a multiplication by 4, the byte offset of a word entry.
        case Op::Rlwinm:
            if (rb == 2 && fC(w) == 0 && ((w >> 1) & 31) == 29) shifted[ra] = d;
            else shifted.erase(ra);
            konst.erase(ra);
            break;
        // Either operand may hold the table's address; the other must be the scaled index of a
        // register with a known bound.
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
        // Only adding the table's own address makes the entries relative. The test comes before
        // the erase, since the sum may overwrite the base register.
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
    // CTR must have been loaded from the register that holds the entry, or the table belongs to
    // something else. tableAt and loaded are set together, so testing the first guards the second.
    if (!tableAt || ctrReg != entryReg || *loaded >= kMaxTable) return std::nullopt;
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i <= *loaded; ++i) {
        uint32_t v = 0;
        // A table that would run past the executable's bytes is no table we can trust.
        if (!p.img->word(*tableAt + 4 * i, &v)) return std::nullopt;
        // The sum wraps at 32 bits, so negative offsets work: 0x80010000 + 0xFFFFFF00 =
        // 0x8000FF00.
        out.push_back(relative ? v + *tableAt : v);
    }
    return out;
}

// The reservation pair and the string loads and stores; one reached instruction of these gives the
// function its interpWhy.
bool unsupported(Op op) {
    switch (op) {
    case Op::Lwarx: case Op::StwcxRc: case Op::Lswi: case Op::Lswx: case Op::Stswi: case Op::Stswx:
        return true;
    default:
        return false;
    }
}

// An address in no code segment is returned unchanged, which makes an empty function there.
uint32_t segmentEnd(const Image& img, uint32_t a) {
    for (const Segment& s : img.segments)
        if (s.code && a >= s.vaddr && a < s.vaddr + s.bytes.size()) return uint32_t(s.vaddr + s.bytes.size());
    return a;
}

}  // namespace

// Walks the control flow from f.start with a work list, so f.end must be set beforehand. With
// newEntries, unknown targets in code are proposed as functions; with null, branch targets outside
// the body go to externalTargets and call targets are not recorded.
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
        // Addresses can be queued more than once, and fall-through can run past the end; both stop
        // here.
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
                // A call to the next instruction only puts its own address in LR, so it starts no
                // function.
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
                // BO 20 has both bits of 0x14 set and always branches; beq (BO 12) and bdnz (BO
                // 16) can fall through.
                falls = (d & 0x14) != 0x14;
            }
        } else if (op == Op::Bclr) {
            // A linking return is a call that comes back, so the walk goes on after it.
            falls = (w & 1) || (d & 0x14) != 0x14;
        } else if (op == Op::Bcctr) {
            if (!(w & 1)) {
                // This form never decrements CTR, so the condition bit alone decides whether it
                // can fall through.
                falls = (d & 0x10) == 0;
                if (!falls) {
                    if (auto t = findTable(p, f, pc)) {
                        f.tables[pc] = *t;
                        // Targets outside the body stay in the table without becoming labels or
                        // entries; the emitted switch leaves them to its default, dispatch.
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

// A function ends at the nearest of its segment's end, the next function's start and its listed
// size. With starts 0x1000 and 0x1040, size 0x30 ends the first at 0x1030, while size 0x80 is cut
// to 0x1040.
void setEnds(Program& p, const std::map<uint32_t, uint32_t>& sizes) {
    for (auto it = p.funcs.begin(); it != p.funcs.end(); ++it) {
        auto next = std::next(it);
        uint32_t end = segmentEnd(*p.img, it->first);
        if (next != p.funcs.end() && next->first < end) end = next->first;
        // A size of zero counts as not given.
        if (auto s = sizes.find(it->first); s != sizes.end() && s->second && it->first + s->second < end)
            end = it->first + s->second;
        it->second.end = end;
    }
}

// Repeats until a round finds no new entry. Each round rebuilds every function, because a new
// entry inside a body shortens that function and turns its jumps past the entry into outside ones.
// Entries are only added, and new ones must lie in code, so the loop ends.
void discover(Program& p) {
    std::set<uint32_t> entries(p.img->seeds.begin(), p.img->seeds.end());
    entries.insert(p.img->entry);
    for (;;) {
        p.funcs.clear();
        for (uint32_t e : entries) p.funcs[e].start = e;
        setEnds(p, {});
        // Gathered apart from entries, so that the whole round works with the same function
        // bounds.
        std::set<uint32_t> found;
        for (auto& [a, f] : p.funcs) analyse(p, f, &found);
        bool grew = false;
        for (uint32_t e : found) grew |= entries.insert(e).second;
        if (!grew) break;
    }
    for (auto& [a, f] : p.funcs) {
        f.name = fmt("fn_%08X", a);
        // Trims what follows the last reached instruction, such as padding or data: if that is at
        // 0x102C, the end becomes 0x1030. Unreached gaps before it stay inside the range.
        if (!f.reached.empty()) f.end = *f.reached.rbegin() + 4;
    }
}

}  // namespace recomp
