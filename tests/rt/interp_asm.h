// PowerPC instruction encoders for the interpreter's tests: enough of the instruction formats to write small
// guest programs in C++ without the cross assembler.
#pragma once

#include <cstdint>

namespace ppc {

// Packs fields into 32-bit PowerPC instruction words at compile time. The form functions shift
// each field to its place, and the named instructions below hand them the opcodes. Immediates and
// displacements are cut to their width, so negative ones may be passed as unsigned casts, but
// register and opcode fields are not masked: a value too wide would spill into its neighbour.
constexpr uint32_t dForm(uint32_t op, uint32_t rt, uint32_t ra, uint32_t imm) {
    return op << 26 | rt << 21 | ra << 16 | (imm & 0xFFFF);
}
constexpr uint32_t xForm(uint32_t op, uint32_t rt, uint32_t ra, uint32_t rb, uint32_t xo, uint32_t rc = 0) {
    return op << 26 | rt << 21 | ra << 16 | rb << 11 | xo << 1 | rc;
}
constexpr uint32_t xoForm(uint32_t rt, uint32_t ra, uint32_t rb, uint32_t xo, uint32_t oe = 0, uint32_t rc = 0) {
    return 31u << 26 | rt << 21 | ra << 16 | rb << 11 | oe << 10 | xo << 1 | rc;
}
constexpr uint32_t aForm(uint32_t op, uint32_t ft, uint32_t fa, uint32_t fb, uint32_t fc, uint32_t xo, uint32_t rc = 0) {
    return op << 26 | ft << 21 | fa << 16 | fb << 11 | fc << 6 | xo << 1 | rc;
}
constexpr uint32_t mForm(uint32_t op, uint32_t rs, uint32_t ra, uint32_t sh, uint32_t mb, uint32_t me,
                         uint32_t rc = 0) {
    return op << 26 | rs << 21 | ra << 16 | sh << 11 | mb << 6 | me << 1 | rc;
}

// The displacement is in bytes from the branch itself, or an absolute address with aa. The mask
// drops the low two bits, which hold AA and LK: b(-4) gives 0x4BFFFFFC.
constexpr uint32_t b(int32_t disp, bool lk = false, bool aa = false) {
    return 18u << 26 | (uint32_t(disp) & 0x3FFFFFC) | uint32_t(aa) << 1 | uint32_t(lk);
}
constexpr uint32_t bc(uint32_t bo, uint32_t bi, int32_t disp, bool lk = false) {
    return 16u << 26 | bo << 21 | bi << 16 | (uint32_t(disp) & 0xFFFC) | uint32_t(lk);
}
constexpr uint32_t bclr(uint32_t bo, uint32_t bi, bool lk = false) { return xForm(19, bo, bi, 0, 16, lk); }
constexpr uint32_t bcctr(uint32_t bo, uint32_t bi, bool lk = false) { return xForm(19, bo, bi, 0, 528, lk); }
// Equal to bclr(20, 0): branch always, to the link register.
constexpr uint32_t kBlr = 0x4E800020;
constexpr uint32_t kNop = 0x60000000;

constexpr uint32_t addi(uint32_t rd, uint32_t ra, int32_t v) { return dForm(14, rd, ra, uint32_t(v)); }
constexpr uint32_t addis(uint32_t rd, uint32_t ra, int32_t v) { return dForm(15, rd, ra, uint32_t(v)); }
// With ra 0, addi adds to the constant zero rather than to r0.
constexpr uint32_t li(uint32_t rd, int32_t v) { return addi(rd, 0, v); }
// The condition field takes the top three bits of the rt slot, so field 1 is passed as 4.
constexpr uint32_t cmpwi(uint32_t crf, uint32_t ra, int32_t v) { return dForm(11, crf << 2, ra, uint32_t(v)); }
// The SPR number is stored with its 5-bit halves swapped: 912 puts 16 in the ra slot and 28 in the
// rb slot.
constexpr uint32_t mfspr(uint32_t rd, uint32_t spr) { return xForm(31, rd, spr & 31, spr >> 5, 339); }
constexpr uint32_t mtspr(uint32_t spr, uint32_t rs) { return xForm(31, rs, spr & 31, spr >> 5, 467); }
constexpr uint32_t mtctr(uint32_t rs) { return mtspr(9, rs); }

// psq_l (56), psq_lu (57), psq_st (60), psq_stu (61); and the indexed forms of group 4 (xo 6, 38, 7, 39).
constexpr uint32_t psq(uint32_t op, uint32_t fd, uint32_t ra, int32_t disp, bool w, uint32_t i) {
    return op << 26 | fd << 21 | ra << 16 | uint32_t(w) << 15 | i << 12 | (uint32_t(disp) & 0xFFF);
}
constexpr uint32_t psqx(uint32_t xo, uint32_t fd, uint32_t ra, uint32_t rb, bool w, uint32_t i) {
    return 4u << 26 | fd << 21 | ra << 16 | rb << 11 | uint32_t(w) << 10 | i << 7 | xo << 1;
}

}  // namespace ppc
