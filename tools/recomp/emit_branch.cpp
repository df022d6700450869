// The branches and system instructions for tools/recomp's emitter: jumps, calls, returns and table jumps with the
// interrupt polls of back edges, traps, system calls, special registers, segments and synchronization.
#include "tools/recomp/emitter.h"

namespace recomp {

// The interrupt poll of a back edge to target: the fields known here are written out and the loop head's cold
// path (pollPaths) takes over, so that the write-back and reload of the held registers are written once per
// loop head rather than at every back edge. One path for the whole function would be shorter still, but
// reached from every loop it joins them all, and the host compiler then keeps each held register in one
// place across all of them (the translated speed bench ran 11% more host instructions that way).
std::string Emitter::poll(uint32_t target) {
    pollTargets.insert(target);
    return "if (rt::rc::irqPending()) [[unlikely]] { " + materialiseAll() + fmt("goto P%08X; } ", target);
}

// The cold paths of the polls, one per loop head: the safepoint with the head's address, then on to the head.
// Around the safepoint the registers that the code at the head holds as floats get them again from ps0
// (lagging doubles are written out before and lag again after), and the fields it takes for compares of
// registers must still be them; where either is no longer so, the interpreter runs the rest of the function.
std::string Emitter::pollPaths() {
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
std::string Emitter::transfer(uint32_t t, uint32_t pc) {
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

std::string Emitter::call(uint32_t t) {
    if (p.translated(t)) return fmt("%s(ctx);", fnName(t).c_str());
    return fmt("rt::dispatch(ctx, %s);", K(t).c_str());
}

// The condition of a bc-type instruction; pre gets the CTR decrement when BO asks for one.
std::string Emitter::cond(uint32_t bo, uint32_t bi, bool ctrAllowed, std::string* pre) {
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

bool Emitter::branchForm(const Operands& x) {
    const uint32_t pc = x.pc, w = x.w, d = x.d, a = x.a;
    const Op op = x.op;
    const std::string &rd = x.rd, &ra = x.ra, &rb = x.rb;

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
    default: return false;
    }
}

}  // namespace recomp
