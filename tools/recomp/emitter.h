// The writer of one function's C++ for tools/recomp: the state that the emitter's parts share and the members each
// part defines, the function's text and its analyses (emitter.cpp), the CR fields' compares (emit_compares.cpp)
// and the form classes (emit_integer.cpp, emit_memory.cpp, emit_float.cpp, emit_branch.cpp).
#pragma once

#include "tools/recomp/recomp_internal.h"
#include "tools/recomp/regcache.h"

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace recomp {

// The instruction being written as its forms spell it: its address and word, its fields, the registers they name
// and its two addresses (the D form's and the X form's).
struct Operands {
    uint32_t pc, w;
    Op op;
    uint32_t d, a, b;
    std::string rd, ra, rb, ba, eaD, eaX;
};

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

    // The loop heads (and fields) that are not mixed: a back edge brings the field's value there, which would
    // go into caN_ on every way round the loop.
    std::set<std::pair<uint32_t, uint32_t>> unmixed;

    // A field holding a known compare is written again from the compare's operands wherever something may read
    // it: before the compare stops being known, before every way out of the function or into the runtime, and on
    // every edge into a label that does not know it. The compare's own write is then dead wherever nothing reads
    // the field in between (round a loop), and the host compiler drops it. matText gathers what beforeInsn writes.
    std::string matText;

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

    uint32_t flowPc = 0;  // the instruction that flowForward's step is given
    uint32_t flowTo = 0;  // and where the way that its meet is given goes

    // The registers that may differ from the context on entry to each instruction (written since the register
    // pass last reloaded them, around a call): what an access there writes back before it leaves main memory.
    std::map<uint32_t, recomp::Writes> dirtyIn;
    std::map<uint32_t, recomp::Writes> writes;

    // The loop heads that the back edges' polls go to, each with its cold path (see poll).
    std::set<uint32_t> pollTargets;

    static uint32_t bit(uint32_t r) { return 1u << r; }
    void line(const std::string& s) { out += "    " + s + "\n"; }

    // The function's text, each instruction's from the file of its form class (false where it has none), and the
    // registers that may differ from the context (emitter.cpp).
    bool insn(uint32_t pc, uint32_t w);
    void analyseDirty();
    void body(uint32_t entry, const std::string& name);
    void emit(uint32_t entry, const std::string& name, bool lazyDoubles);

    // The forms of each class; false for an instruction of another class.
    bool integerForm(const Operands& x);  // integer, logic, compares and the condition register
    bool memoryForm(const Operands& x);   // loads, stores and cache blocks
    bool floatForm(const Operands& x);    // floating point and paired singles
    bool branchForm(const Operands& x);   // branches and system instructions
    std::string rec(uint32_t w, uint32_t reg);

    // The CR fields' compares (emit_compares.cpp).
    static bool same(const Compare& x, const Compare& y);
    static Compare stuck();
    static bool equal(const Compare& x, const Compare& y);
    Compare meet(const Compare& x, const Compare& y, uint32_t i, bool holds) const;
    bool holdsCompares() const;
    static bool heldLhs(const Compare& c, uint32_t i);
    static bool heldRhs(const Compare& c, uint32_t i);
    std::string hold(uint32_t i, const Compare& t) const;
    void compareEffect(uint32_t w);
    void analyseCompares();
    void flowCompares(const std::array<Compare, 8>& none, bool holds);
    void forgetCompares();
    static std::string value(const Compare& c);
    std::string materialise(uint32_t i) const;
    std::string knownFields() const;
    std::string materialiseAll() const;
    std::string materialiseFor(uint32_t target) const;
    std::string rawFor(uint32_t target) const;
    void drop(uint32_t i);
    void release(uint32_t i, uint32_t r);
    void dropAll();
    void beforeInsn(uint32_t w);

    // An access whose address the integer forms before it make (emit_memory.cpp).
    bool rlwinmFeedsScaled(uint32_t pc, uint32_t w) const;
    bool holdsByte(uint32_t pc, uint32_t r) const;
    uint32_t xorFeedsByteIndex(uint32_t pc, uint32_t w) const;
    bool addFeedsAccess(uint32_t pc, uint32_t rX) const;

    // The registers' floats and lagging doubles (emit_float.cpp).
    static uint32_t shadowAfter(uint32_t w, uint32_t in);
    void analyseShadows();
    std::string lagging(std::string text) const;

    // Transfers, conditions and interrupt polls (emit_branch.cpp).
    std::string poll(uint32_t target);
    std::string pollPaths();
    std::string transfer(uint32_t t, uint32_t pc);
    std::string call(uint32_t t);
    std::string cond(uint32_t bo, uint32_t bi, bool ctrAllowed, std::string* pre);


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
};

}  // namespace recomp
