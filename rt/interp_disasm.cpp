// The decoder's text form of an instruction word, in the raw operand order binutils uses, so that the decoder
// can be checked word for word against an independent disassembler.
#include "rt/interp_decode.h"

#include <cstdarg>
#include <cstdio>

namespace rt::interp {

namespace {

// The attribute has the compiler check each call's arguments against the format string, as it does
// for printf itself; a wrong operand type below then shows up at build time.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Text past 95 characters is cut rather than written over the end, since vsnprintf is bounded by
// the buffer and always ends the string.
std::string format(const char* fmt, ...) {
    char buf[96];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// Names a condition bit by its place in the 32-bit register: the first four get the bare name, the
// rest also their field. Bit 2 gives "eq", bit 30 gives "4*cr7+eq" (30 / 4 = 7, 30 % 4 = 2).
std::string crBit(uint32_t bit) {
    static const char* const kNames[4] = {"lt", "gt", "eq", "so"};
    if (bit < 4) return kNames[bit];
    return format("4*cr%u+%s", bit / 4, kNames[bit % 4]);
}

// rA in the forms where register 0 means the value 0.
std::string base0(uint32_t w) { return fA(w) ? format("r%u", fA(w)) : "0"; }

// The cast keeps the low halfword and gives it a sign, so 0xFFF8 prints as -8.
int s16(uint32_t w) { return int16_t(w); }

// One case for each operand layout. Logic, rotate and shift layouts print a before d, because
// there the A field is the destination and the D field the source. Only the relative branches use
// pc.
std::string operands(Fmt fmt, uint32_t w, uint32_t pc) {
    const uint32_t d = fD(w), a = fA(w), b = fB(w), c = fC(w);
    switch (fmt) {
    case Fmt::Word: return format("0x%x", w);
    case Fmt::None: return "";
    case Fmt::Twi: return format("%u,r%u,%d", d, a, s16(w));
    case Fmt::Tw: return format("%u,r%u,r%u", d, a, b);
    case Fmt::DSimm: return format("r%u,r%u,%d", d, a, s16(w));
    case Fmt::DAddi: return format("r%u,%s,%d", d, base0(w).c_str(), s16(w));
    case Fmt::DLogi: return format("r%u,r%u,%u", a, d, uimm(w));
    case Fmt::Cmpi: return format("cr%u,%u,r%u,%d", crfD(w), (w >> 21) & 1, a, s16(w));
    case Fmt::Cmpli: return format("cr%u,%u,r%u,%u", crfD(w), (w >> 21) & 1, a, uimm(w));
    case Fmt::Cmp: return format("cr%u,%u,r%u,r%u", crfD(w), (w >> 21) & 1, a, b);
    case Fmt::Rlwi: return format("r%u,r%u,%u,%u,%u", a, d, b, c, (w >> 1) & 31);
    case Fmt::Rlwnm: return format("r%u,r%u,r%u,%u,%u", a, d, b, c, (w >> 1) & 31);
    // With bit 1 of the word set the displacement is itself the address; otherwise it counts from
    // this instruction. At pc 0x80003100 a displacement of -0x10 prints 0x800030f0.
    case Fmt::B: return format("0x%x", ((w & 2) ? 0 : pc) + liDisp(w));
    case Fmt::Bc: return format("%u,%s,0x%x", d, crBit(a).c_str(), ((w & 2) ? 0 : pc) + bdDisp(w));
    case Fmt::Bclr: return format("%u,%s,%u", d, crBit(a).c_str(), (w >> 11) & 3);
    case Fmt::Sc: return format("%u", (w >> 5) & 0x7F);
    case Fmt::CrBits: return crBit(d) + "," + crBit(a) + "," + crBit(b);
    case Fmt::CrfCrf: return format("cr%u,cr%u", crfD(w), crfS(w));
    case Fmt::Crf: return format("cr%u", crfD(w));
    case Fmt::X3: return format("r%u,r%u,r%u", a, d, b);
    case Fmt::X2: return format("r%u,r%u", a, d);
    case Fmt::Srawi: return format("r%u,r%u,%u", a, d, b);
    case Fmt::Xo3: return format("r%u,r%u,r%u", d, a, b);
    case Fmt::Xo2: return format("r%u,r%u", d, a);
    case Fmt::Rd: return format("r%u", d);
    case Fmt::RdRb: return format("r%u,r%u", d, b);
    case Fmt::Mtcrf: return format("%u,r%u", (w >> 12) & 0xFF, d);
    case Fmt::Mfspr: return format("r%u,%u", d, spr(w));
    case Fmt::Mtspr: return format("%u,r%u", spr(w), d);
    case Fmt::Mtmsr: return format("r%u,%u", d, (w >> 16) & 1);
    case Fmt::Mfsr: return format("r%u,%u", d, a & 15);
    case Fmt::Mtsr: return format("%u,r%u", a & 15, d);
    case Fmt::Tlbie: return format("r%u,%u", b, (w >> 21) & 1);
    case Fmt::Sync: return format("%u", (w >> 21) & 3);
    case Fmt::Lwarx: return format("r%u,%s,r%u,%u", d, base0(w).c_str(), b, w & 1);
    // A byte count of 32 does not fit the five-bit field and is coded as 0.
    case Fmt::Lswi: return format("r%u,%s,%u", d, base0(w).c_str(), b ? b : 32);
    case Fmt::Cache: return format("%s,r%u", base0(w).c_str(), b);
    case Fmt::Dcbf: return format("%s,r%u,%u", base0(w).c_str(), b, (w >> 21) & 3);
    case Fmt::DcbzL: return format("r%u,r%u", a, b);
    case Fmt::MemD: return format("r%u,%d(%s)", d, s16(w), base0(w).c_str());
    // The update forms write the address back to rA, so it is printed as a register whatever its
    // number, unlike in the plain forms through base0.
    case Fmt::MemDu: return format("r%u,%d(r%u)", d, s16(w), a);
    case Fmt::MemX: return format("r%u,%s,r%u", d, base0(w).c_str(), b);
    case Fmt::MemXu: return format("r%u,r%u,r%u", d, a, b);
    case Fmt::FMemD: return format("f%u,%d(%s)", d, s16(w), base0(w).c_str());
    case Fmt::FMemDu: return format("f%u,%d(r%u)", d, s16(w), a);
    case Fmt::FMemX: return format("f%u,%s,r%u", d, base0(w).c_str(), b);
    case Fmt::FMemXu: return format("f%u,r%u,r%u", d, a, b);
    case Fmt::PsqD: return format("f%u,%d(r%u),%u,%u", d, int32_t(psqD(w)), a, psqW(w), psqI(w));
    case Fmt::PsqX: return format("f%u,r%u,r%u,%u,%u", d, a, b, psqXW(w), psqXI(w));
    case Fmt::F3: return format("f%u,f%u,f%u", d, a, b);
    case Fmt::FMul: return format("f%u,f%u,f%u", d, a, c);
    case Fmt::F4: return format("f%u,f%u,f%u,f%u", d, a, c, b);
    case Fmt::F1: return format("f%u,f%u", d, b);
    // binutils shows the low bit of the unused A field of the estimates (a later processor's operand).
    case Fmt::Est: return format("f%u,f%u,%u", d, b, a & 1);
    case Fmt::FD: return format("f%u", d);
    case Fmt::FCmp: return format("cr%u,f%u,f%u", crfD(w), a, b);
    case Fmt::Mtfsf: return format("%u,f%u", (w >> 17) & 0xFF, b);
    case Fmt::Mtfsfi: return format("%u,%u", crfD(w), (w >> 12) & 15);
    case Fmt::Mtfsb: return format("%u", d);
    }
    // Reached only by a value with no case above. The switch has no default, so that a compiler
    // warning can name a layout left out.
    return "";
}

}  // namespace

// Builds the mnemonic from the table entry of the decoded Op, then its suffixes in a fixed order
// ("o" before "."), then the operands.
std::string disassemble(uint32_t w, uint32_t pc) {
    const Op op = decode(w);
    const OpInfo& info = kOpInfo[uint32_t(op)];
    std::string text = info.name;
    // Only in branches do the two low bits mean link and absolute. The branches to a register have
    // no absolute form: bit 1 belongs to their extended opcode, so it must not add an 'a'.
    if (info.fmt == Fmt::B || info.fmt == Fmt::Bc || info.fmt == Fmt::Bclr) {
        if (w & 1) text += 'l';
        if (info.fmt != Fmt::Bclr && (w & 2)) text += 'a';
    }
    // The flags decide whether these bits are suffixes at all, because in other forms the same
    // positions hold opcode or operand bits.
    if ((info.flags & kOe) && (w & 0x400)) text += 'o';
    if ((info.flags & kRc) && (w & 1)) text += '.';
    const std::string ops = operands(info.fmt, w, pc);
    // An instruction without operands ends at its name, with no trailing space.
    if (!ops.empty()) text += ' ' + ops;
    return text;
}

}  // namespace rt::interp
