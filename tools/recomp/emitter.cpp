// The emitter's work on a whole function for tools/recomp: each instruction through its form class, the body in
// address order with its labels, the register pass over it, and the registers it leaves unlike the context.
#include "tools/recomp/emitter.h"

#include <algorithm>

namespace recomp {

bool Emitter::insn(uint32_t pc, uint32_t w) {
    const uint32_t d = fD(w), a = fA(w), b = fB(w);
    Operands x{pc, w, decode(w), d, a, b, R(d), R(a), R(b), base(a), {}, {}};
    x.eaD = x.ba + " + " + K(simm(w));
    x.eaX = x.ba + " + " + x.rb;
    return integerForm(x) || memoryForm(x) || floatForm(x) || branchForm(x);
}

void Emitter::analyseDirty() {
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

// The body in address order, only the instructions that run; a label at every target.
// The function, with the doubles of its registers' singles left to lag behind their floats where the
// register pass can hold them (see cacheRegisters); written again without when it cannot.
void Emitter::body(uint32_t entry, const std::string& name) {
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

void Emitter::emit(uint32_t entry, const std::string& name, bool lazyDoubles) {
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

}  // namespace recomp
