// The integer forms for tools/recomp's emitter: arithmetic, carries, logic, rotates and shifts, compares and the
// condition register's own instructions.
#include "tools/recomp/emitter.h"

namespace recomp {

// The record call reads the register back, so callers append this text after the assignment, in
// the same line.
std::string Emitter::rec(uint32_t w, uint32_t reg) { return (w & 1) ? " rt::rc::record(ctx, " + R(reg) + ");" : ""; }

// Writes the C++ for one integer or condition-register instruction and returns true; any other op
// returns false with nothing written. Arithmetic forms put their result in rd, while logic, rotate
// and shift forms read rd and write ra. An xor, rlwinm and add in a row may leave blocks open and
// fusion state set for the access after them, which memoryForm closes and resets.
bool Emitter::integerForm(const Operands& x) {
    const uint32_t pc = x.pc, w = x.w, d = x.d, a = x.a, b = x.b;
    const Op op = x.op;
    const std::string &rd = x.rd, &ra = x.ra, &rb = x.rb, &ba = x.ba;
    const uint32_t mb = fC(w), me = (w >> 1) & 31;
    // A recReg of 32 or more (99 here) means no record. Immediate forms need it because bit 0 of w
    // is part of their immediate: an addi of 1 would otherwise look like a record form.
    auto set = [&](const std::string& dst, const std::string& v, uint32_t recReg) {
        line(dst + " = " + v + ";" + (recReg < 32 ? rec(w, recReg) : std::string()));
    };
    // The sum is made in 64 bits so that the carry out survives in bit 32: 0xFFFFFFFF + 1 gives
    // 0x100000000.
    auto carryOp = [&](const std::string& sum, uint32_t recReg) { set(rd, "rt::rc::carry(ctx, " + sum + ")", recReg); };
    // Here d, a and b number condition bits, not registers. Both sources are read before the
    // write, so the target may be one of them.
    auto crop = [&](const char* e) {
        line(fmt("{ const uint32_t a = rt::rc::crBit(ctx, %u), b = rt::rc::crBit(ctx, %u); rt::rc::setCrBit(ctx, %u, %s); }",
                 a, b, d, e));
    };

    switch (op) {
    // PowerPC takes a zero rA field as the value 0 in addi and addis, hence ba; addic, subfic and
    // mulli read r0 itself, hence ra.
    case Op::Addi: set(rd, ba + " + " + K(simm(w)), 99); return true;
    case Op::Addis: set(rd, ba + " + " + K(w << 16), 99); return true;
    case Op::Addic: carryOp("uint64_t(" + ra + ") + " + K(simm(w)), 99); return true;
    case Op::AddicRc: line(rd + " = rt::rc::carry(ctx, uint64_t(" + ra + ") + " + K(simm(w)) + "); rt::rc::record(ctx, " + rd + ");"); return true;
    // Subtraction is complement plus one, so the carry means no borrow: 7 - 5 is 0xFFFFFFFA + 7 +
    // 1 = 0x100000002, result 2 with carry.
    case Op::Subfic: carryOp("uint64_t(~" + ra + ") + " + K(simm(w)) + " + 1", 99); return true;
    case Op::Mulli: set(rd, ra + " * " + K(simm(w)), 99); return true;
    case Op::Add:
        // Only the plain add, with neither the record bit (1) nor the overflow bit (0x400), can be
        // fused.
        if (!(w & 0x401) && addFeedsAccess(pc, d)) {
            // The source the rlwinm before made (either: the sum is the same) is the scaled index.
            const bool swap = fusedShift && a == fusedIndexReg;
            // The access scales its index separately, so xa_ must be the base. Both are copied
            // before rd is written, since rd may be either source.
            line("{ const uint32_t xa_ = " + (swap ? rb : ra) + ", xb_ = " + (swap ? ra : rb) + "; " + rd + " = xa_ + xb_;");
            fused = true;
            // Counts the open brace; the access that follows writes one closing brace for each.
            ++fusedBlocks;
            return true;
        }
        set(rd, ra + " + " + rb, d);
        return true;
    case Op::Addc: carryOp("uint64_t(" + ra + ") + " + rb, d); return true;
    case Op::Adde: carryOp("uint64_t(" + ra + ") + " + rb + " + ctx.xerCa", d); return true;
    // Adding 0xFFFFFFFF is subtracting one: ra = 1 with carry clear gives 0 and a carry out, ra =
    // 0 gives 0xFFFFFFFF and none.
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
    // A zero divisor must not reach the host's division, which C++ leaves undefined.
    case Op::Divwu: set(rd, "(" + rb + " == 0 ? 0u : " + ra + " / " + rb + ")", d); return true;

    case Op::Ori: set(ra, rd + " | " + K(uimm(w)), 99); return true;
    case Op::Oris: set(ra, rd + " | " + K(w << 16), 99); return true;
    case Op::Xori: set(ra, rd + " ^ " + K(uimm(w)), 99); return true;
    case Op::Xoris: set(ra, rd + " ^ " + K(w << 16), 99); return true;
    // This form and andis. record whatever bit 0 holds, as it belongs to the immediate.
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
            // Taken before the xor is written, because ra may be one of its sources. The block
            // stays open so that lo8_ is still in scope at the access.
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
        // Past this case b is 1 to 31, which keeps 32 - b a valid shift count below. With b = 24
        // and mask 0xFF the rotation becomes a right shift by 8.
        if (b == 0) v = rd + " & " + K(m);
        else if ((m & ((1u << b) - 1)) == 0) v = "(" + rd + fmt(" << %u) & ", b) + K(m);
        else if ((m & ~(0xFFFFFFFFu >> (32 - b))) == 0) v = "(" + rd + fmt(" >> %u) & ", 32 - b) + K(m);
        else v = "std::rotl(" + rd + fmt(", %u) & ", b) + K(m);
        if (rlwinmFeedsScaled(pc, w)) {
            if (lowByte) {
                // The register too is made from the byte, so that the xor's full result is not needed.
                fusedIndex = "lo8_";
                // xorFeedsByteIndex has checked that the mask is 0xFF shifted left by b, so no
                // mask is needed here.
                v = fmt("uint32_t(lo8_) << %u", b);
            } else {
                // Keeps the source as it was, since ra may be the same register.
                line("{ const uint32_t xs_ = " + rd + ";");
                ++fusedBlocks;
                // The mask moves down to fit the unshifted source: 0x3FC with b = 2 becomes 0xFF.
                fusedIndex = "xs_ & " + K(m >> b);
            }
            // Nonzero tells both the add and the access that the index is scaled; the register
            // lets the add find which source it is.
            fusedShift = b;
            fusedIndexReg = a;
        }
        // Cleared so that no later rlwinm refers to this lo8_.
        lowByte = false;
        set(ra, v, a);
        return true;
    }
    case Op::Rlwnm: set(ra, "std::rotl(" + rd + ", int(" + rb + " & 31)) & " + K(rotMask(mb, me)), a); return true;
    // Bits under the mask come from the rotated rd, the others from the old ra.
    case Op::Rlwimi:
        set(ra, "((" + (b ? "std::rotl(" + rd + fmt(", %u)", b) : rd) + ") & " + K(rotMask(mb, me)) + ") | (" + ra +
                    " & " + K(~rotMask(mb, me)) + ")",
            a);
        return true;
    // Six bits of the amount count: 32 to 63 give 0, tested because C++ leaves such shifts
    // undefined, and 64 shifts by 0.
    case Op::Slw: line("{ const uint32_t n = " + rb + " & 0x3F; " + ra + " = n >= 32 ? 0u : " + rd + " << n;" + rec(w, a) + " }"); return true;
    case Op::Srw: line("{ const uint32_t n = " + rb + " & 0x3F; " + ra + " = n >= 32 ? 0u : " + rd + " >> n;" + rec(w, a) + " }"); return true;
    case Op::Sraw: set(ra, "rt::rc::sraw(ctx, " + rd + ", " + rb + " & 0x3F)", a); return true;
    case Op::Srawi: set(ra, "rt::rc::sraw(ctx, " + rd + fmt(", %u)", b), a); return true;

    case Op::Cmpi:
    case Op::Cmpli:
    case Op::Cmp:
    case Op::Cmpl: {
        const bool isSigned = op == Op::Cmpi || op == Op::Cmp;
        // The same field 0xFFFF is -1 to cmpi and 65535 to cmpli.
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
        // The flags are packed before they are cleared: SO and CA set give 8 + 2 = 10.
        line(fmt("ctx.cr[%u] = uint8_t(ctx.xerSo << 3 | ctx.xerOv << 2 | ctx.xerCa << 1); ctx.xerSo = ctx.xerOv = ctx.xerCa = 0;", crfD(w)));
        return true;
    default: return false;
    }
}

}  // namespace recomp
