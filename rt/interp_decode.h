// The interpreter's decoder: every instruction word the interpreter carries out maps to one Op through small
// constant tables (primary opcode, then the extended opcode of groups 4, 19, 31, 59 and 63), shared with the
// disassembler so that the two can never disagree about what a word is.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace rt::interp {

// X(op, mnemonic, operand format, flags)
#define CVN_INTERP_OPS(X)                                  \
    X(Illegal, ".long", Word, 0)                           \
    /* integer immediates */                               \
    X(Twi, "twi", Twi, 0)                                  \
    X(Mulli, "mulli", DSimm, 0)                            \
    X(Subfic, "subfic", DSimm, 0)                          \
    X(Cmpli, "cmpli", Cmpli, 0)                            \
    X(Cmpi, "cmpi", Cmpi, 0)                               \
    X(Addic, "addic", DSimm, 0)                            \
    X(AddicRc, "addic.", DSimm, 0)                         \
    X(Addi, "addi", DAddi, 0)                              \
    X(Addis, "addis", DAddi, 0)                            \
    X(Ori, "ori", DLogi, 0)                                \
    X(Oris, "oris", DLogi, 0)                              \
    X(Xori, "xori", DLogi, 0)                              \
    X(Xoris, "xoris", DLogi, 0)                            \
    X(AndiRc, "andi.", DLogi, 0)                           \
    X(AndisRc, "andis.", DLogi, 0)                         \
    X(Rlwimi, "rlwimi", Rlwi, kRc)                         \
    X(Rlwinm, "rlwinm", Rlwi, kRc)                         \
    X(Rlwnm, "rlwnm", Rlwnm, kRc)                          \
    /* branches and system */                              \
    X(Bc, "bc", Bc, 0)                                     \
    X(Sc, "sc", Sc, 0)                                     \
    X(B, "b", B, 0)                                        \
    X(Mcrf, "mcrf", CrfCrf, 0)                             \
    X(Bclr, "bclr", Bclr, 0)                               \
    X(Crnor, "crnor", CrBits, 0)                           \
    X(Rfi, "rfi", None, 0)                                 \
    X(Crandc, "crandc", CrBits, 0)                         \
    X(Isync, "isync", None, 0)                             \
    X(Crxor, "crxor", CrBits, 0)                           \
    X(Crnand, "crnand", CrBits, 0)                         \
    X(Crand, "crand", CrBits, 0)                           \
    X(Creqv, "creqv", CrBits, 0)                           \
    X(Crorc, "crorc", CrBits, 0)                           \
    X(Cror, "cror", CrBits, 0)                             \
    X(Bcctr, "bcctr", Bclr, 0)                             \
    /* group 31: integer */                                \
    X(Cmp, "cmp", Cmp, 0)                                  \
    X(Tw, "tw", Tw, 0)                                     \
    X(Subfc, "subfc", Xo3, kRc | kOe)                      \
    X(Addc, "addc", Xo3, kRc | kOe)                        \
    X(Mulhwu, "mulhwu", Xo3, kRc)                          \
    X(Mfcr, "mfcr", Rd, 0)                                 \
    X(Lwarx, "lwarx", Lwarx, 0)                            \
    X(Lwzx, "lwzx", MemX, 0)                               \
    X(Slw, "slw", X3, kRc)                                 \
    X(Cntlzw, "cntlzw", X2, kRc)                           \
    X(And, "and", X3, kRc)                                 \
    X(Cmpl, "cmpl", Cmp, 0)                                \
    X(Subf, "subf", Xo3, kRc | kOe)                        \
    X(Dcbst, "dcbst", Cache, 0)                            \
    X(Lwzux, "lwzux", MemXu, 0)                            \
    X(Andc, "andc", X3, kRc)                               \
    X(Mulhw, "mulhw", Xo3, kRc)                            \
    X(Mfmsr, "mfmsr", Rd, 0)                               \
    X(Dcbf, "dcbf", Dcbf, 0)                               \
    X(Lbzx, "lbzx", MemX, 0)                               \
    X(Neg, "neg", Xo2, kRc | kOe)                          \
    X(Lbzux, "lbzux", MemXu, 0)                            \
    X(Nor, "nor", X3, kRc)                                 \
    X(Subfe, "subfe", Xo3, kRc | kOe)                      \
    X(Adde, "adde", Xo3, kRc | kOe)                        \
    X(Mtcrf, "mtcrf", Mtcrf, 0)                            \
    X(Mtmsr, "mtmsr", Mtmsr, 0)                            \
    X(StwcxRc, "stwcx.", MemX, 0)                          \
    X(Stwx, "stwx", MemX, 0)                               \
    X(Stwux, "stwux", MemXu, 0)                            \
    X(Subfze, "subfze", Xo2, kRc | kOe)                    \
    X(Addze, "addze", Xo2, kRc | kOe)                      \
    X(Mtsr, "mtsr", Mtsr, 0)                               \
    X(Stbx, "stbx", MemX, 0)                               \
    X(Subfme, "subfme", Xo2, kRc | kOe)                    \
    X(Addme, "addme", Xo2, kRc | kOe)                      \
    X(Mullw, "mullw", Xo3, kRc | kOe)                      \
    X(Mtsrin, "mtsrin", RdRb, 0)                           \
    X(Dcbtst, "dcbtst", Cache, 0)                          \
    X(Stbux, "stbux", MemXu, 0)                            \
    X(Add, "add", Xo3, kRc | kOe)                          \
    X(Dcbt, "dcbt", Cache, 0)                              \
    X(Lhzx, "lhzx", MemX, 0)                               \
    X(Eqv, "eqv", X3, kRc)                                 \
    X(Tlbie, "tlbie", Tlbie, 0)                            \
    X(Lhzux, "lhzux", MemXu, 0)                            \
    X(Xor, "xor", X3, kRc)                                 \
    X(Mfspr, "mfspr", Mfspr, 0)                            \
    X(Lhax, "lhax", MemX, 0)                               \
    X(Mftb, "mftb", Mfspr, 0)                              \
    X(Lhaux, "lhaux", MemXu, 0)                            \
    X(Sthx, "sthx", MemX, 0)                               \
    X(Orc, "orc", X3, kRc)                                 \
    X(Sthux, "sthux", MemXu, 0)                            \
    X(Or, "or", X3, kRc)                                   \
    X(Divwu, "divwu", Xo3, kRc | kOe)                      \
    X(Mtspr, "mtspr", Mtspr, 0)                            \
    X(Dcbi, "dcbi", Cache, 0)                              \
    X(Nand, "nand", X3, kRc)                               \
    X(Divw, "divw", Xo3, kRc | kOe)                        \
    X(Mcrxr, "mcrxr", Crf, 0)                              \
    X(Lswx, "lswx", MemX, 0)                               \
    X(Lwbrx, "lwbrx", MemX, 0)                             \
    X(Lfsx, "lfsx", FMemX, 0)                              \
    X(Srw, "srw", X3, kRc)                                 \
    X(Tlbsync, "tlbsync", None, 0)                         \
    X(Lfsux, "lfsux", FMemXu, 0)                           \
    X(Mfsr, "mfsr", Mfsr, 0)                               \
    X(Lswi, "lswi", Lswi, 0)                               \
    X(Sync, "sync", Sync, 0)                               \
    X(Lfdx, "lfdx", FMemX, 0)                              \
    X(Lfdux, "lfdux", FMemXu, 0)                           \
    X(Mfsrin, "mfsrin", RdRb, 0)                           \
    X(Stswx, "stswx", MemX, 0)                             \
    X(Stwbrx, "stwbrx", MemX, 0)                           \
    X(Stfsx, "stfsx", FMemX, 0)                            \
    X(Stfsux, "stfsux", FMemXu, 0)                         \
    X(Stswi, "stswi", Lswi, 0)                             \
    X(Stfdx, "stfdx", FMemX, 0)                            \
    X(Stfdux, "stfdux", FMemXu, 0)                         \
    X(Lhbrx, "lhbrx", MemX, 0)                             \
    X(Sraw, "sraw", X3, kRc)                               \
    X(Srawi, "srawi", Srawi, kRc)                          \
    X(Eieio, "eieio", None, 0)                             \
    X(Sthbrx, "sthbrx", MemX, 0)                           \
    X(Extsh, "extsh", X2, kRc)                             \
    X(Extsb, "extsb", X2, kRc)                             \
    X(Icbi, "icbi", Cache, 0)                              \
    X(Stfiwx, "stfiwx", FMemX, 0)                          \
    X(Dcbz, "dcbz", Cache, 0)                              \
    /* loads and stores with a displacement */             \
    X(Lwz, "lwz", MemD, 0)                                 \
    X(Lwzu, "lwzu", MemDu, 0)                              \
    X(Lbz, "lbz", MemD, 0)                                 \
    X(Lbzu, "lbzu", MemDu, 0)                              \
    X(Stw, "stw", MemD, 0)                                 \
    X(Stwu, "stwu", MemDu, 0)                              \
    X(Stb, "stb", MemD, 0)                                 \
    X(Stbu, "stbu", MemDu, 0)                              \
    X(Lhz, "lhz", MemD, 0)                                 \
    X(Lhzu, "lhzu", MemDu, 0)                              \
    X(Lha, "lha", MemD, 0)                                 \
    X(Lhau, "lhau", MemDu, 0)                              \
    X(Sth, "sth", MemD, 0)                                 \
    X(Sthu, "sthu", MemDu, 0)                              \
    X(Lmw, "lmw", MemD, 0)                                 \
    X(Stmw, "stmw", MemD, 0)                               \
    X(Lfs, "lfs", FMemD, 0)                                \
    X(Lfsu, "lfsu", FMemDu, 0)                             \
    X(Lfd, "lfd", FMemD, 0)                                \
    X(Lfdu, "lfdu", FMemDu, 0)                             \
    X(Stfs, "stfs", FMemD, 0)                              \
    X(Stfsu, "stfsu", FMemDu, 0)                           \
    X(Stfd, "stfd", FMemD, 0)                              \
    X(Stfdu, "stfdu", FMemDu, 0)                           \
    X(PsqL, "psq_l", PsqD, 0)                              \
    X(PsqLu, "psq_lu", PsqD, 0)                            \
    X(PsqSt, "psq_st", PsqD, 0)                            \
    X(PsqStu, "psq_stu", PsqD, 0)                          \
    /* group 59: single precision */                       \
    X(Fdivs, "fdivs", F3, kRc)                             \
    X(Fsubs, "fsubs", F3, kRc)                             \
    X(Fadds, "fadds", F3, kRc)                             \
    X(Fsqrts, "fsqrts", F1, kRc)                           \
    X(Fres, "fres", Est, kRc)                               \
    X(Fmuls, "fmuls", FMul, kRc)                           \
    X(Fmsubs, "fmsubs", F4, kRc)                           \
    X(Fmadds, "fmadds", F4, kRc)                           \
    X(Fnmsubs, "fnmsubs", F4, kRc)                         \
    X(Fnmadds, "fnmadds", F4, kRc)                         \
    /* group 63: double precision and FPSCR */             \
    X(Fcmpu, "fcmpu", FCmp, 0)                             \
    X(Frsp, "frsp", F1, kRc)                               \
    X(Fctiw, "fctiw", F1, kRc)                             \
    X(Fctiwz, "fctiwz", F1, kRc)                           \
    X(Fdiv, "fdiv", F3, kRc)                               \
    X(Fsub, "fsub", F3, kRc)                               \
    X(Fadd, "fadd", F3, kRc)                               \
    X(Fsqrt, "fsqrt", F1, kRc)                             \
    X(Fsel, "fsel", F4, kRc)                               \
    X(Fmul, "fmul", FMul, kRc)                             \
    X(Frsqrte, "frsqrte", Est, kRc)                         \
    X(Fmsub, "fmsub", F4, kRc)                             \
    X(Fmadd, "fmadd", F4, kRc)                             \
    X(Fnmsub, "fnmsub", F4, kRc)                           \
    X(Fnmadd, "fnmadd", F4, kRc)                           \
    X(Fcmpo, "fcmpo", FCmp, 0)                             \
    X(Mtfsb1, "mtfsb1", Mtfsb, kRc)                        \
    X(Fneg, "fneg", F1, kRc)                               \
    X(Mcrfs, "mcrfs", CrfCrf, 0)                           \
    X(Mtfsb0, "mtfsb0", Mtfsb, kRc)                        \
    X(Fmr, "fmr", F1, kRc)                                 \
    X(Mtfsfi, "mtfsfi", Mtfsfi, kRc)                       \
    X(Fnabs, "fnabs", F1, kRc)                             \
    X(Fabs, "fabs", F1, kRc)                               \
    X(Mffs, "mffs", FD, kRc)                               \
    X(Mtfsf, "mtfsf", Mtfsf, kRc)                          \
    /* group 4: paired singles */                          \
    X(PsCmpu0, "ps_cmpu0", FCmp, 0)                        \
    X(PsqLx, "psq_lx", PsqX, 0)                            \
    X(PsqStx, "psq_stx", PsqX, 0)                          \
    X(PsSum0, "ps_sum0", F4, kRc)                          \
    X(PsSum1, "ps_sum1", F4, kRc)                          \
    X(PsMuls0, "ps_muls0", FMul, kRc)                      \
    X(PsMuls1, "ps_muls1", FMul, kRc)                      \
    X(PsMadds0, "ps_madds0", F4, kRc)                      \
    X(PsMadds1, "ps_madds1", F4, kRc)                      \
    X(PsDiv, "ps_div", F3, kRc)                            \
    X(PsSub, "ps_sub", F3, kRc)                            \
    X(PsAdd, "ps_add", F3, kRc)                            \
    X(PsSel, "ps_sel", F4, kRc)                            \
    X(PsRes, "ps_res", F1, kRc)                            \
    X(PsMul, "ps_mul", FMul, kRc)                          \
    X(PsRsqrte, "ps_rsqrte", F1, kRc)                      \
    X(PsMsub, "ps_msub", F4, kRc)                          \
    X(PsMadd, "ps_madd", F4, kRc)                          \
    X(PsNmsub, "ps_nmsub", F4, kRc)                        \
    X(PsNmadd, "ps_nmadd", F4, kRc)                        \
    X(PsCmpo0, "ps_cmpo0", FCmp, 0)                        \
    X(PsqLux, "psq_lux", PsqX, 0)                          \
    X(PsqStux, "psq_stux", PsqX, 0)                        \
    X(PsNeg, "ps_neg", F1, kRc)                            \
    X(PsCmpu1, "ps_cmpu1", FCmp, 0)                        \
    X(PsMr, "ps_mr", F1, kRc)                              \
    X(PsCmpo1, "ps_cmpo1", FCmp, 0)                        \
    X(PsNabs, "ps_nabs", F1, kRc)                          \
    X(PsAbs, "ps_abs", F1, kRc)                            \
    X(PsMerge00, "ps_merge00", F3, kRc)                    \
    X(PsMerge01, "ps_merge01", F3, kRc)                    \
    X(PsMerge10, "ps_merge10", F3, kRc)                    \
    X(PsMerge11, "ps_merge11", F3, kRc)                    \
    X(DcbzL, "dcbz_l", DcbzL, 0)

// Operand layouts, named after what the disassembler prints.
enum class Fmt : uint8_t {
    // The list's third column is pasted after Fmt:: when kOpInfo is built, so a layout named there
    // must exist here or the build stops. One layout serves many ops; DSimm, for example, covers
    // mulli, subfic and both forms of addic.
    Word, None, Twi, Tw, DSimm, DAddi, DLogi, Cmpi, Cmpli, Cmp, Rlwi, Rlwnm, B, Bc, Bclr, Sc, CrBits, CrfCrf, Crf,
    // The digit counts register operands: add uses Xo3 with three, neg uses Xo2 with two. Mfspr
    // and Mtspr are separate because the two instructions print their register and special
    // register in opposite order; mftb shares Mfspr.
    X3, X2, Srawi, Xo3, Xo2, Rd, RdRb, Mtcrf, Mfspr, Mtspr, Mtmsr, Mfsr, Mtsr, Tlbie, Sync, Lwarx, Lswi, Cache,
    // In the memory layouts D takes a displacement and X an index register, a trailing u marks the
    // update forms that write the address back to rA, and a leading F means the data register is a
    // floating-point one. PsqD and PsqX have no u variants, so the update forms of the quantized
    // loads and stores share them.
    Dcbf, DcbzL, MemD, MemDu, MemX, MemXu, FMemD, FMemDu, FMemX, FMemXu, PsqD, PsqX, F3, FMul, F4, F1, Est, FD, FCmp,
    Mtfsf, Mtfsfi, Mtfsb,
};

// The instruction has a record bit (a trailing "." when set) or an overflow-enable bit ("o").
constexpr uint8_t kRc = 1, kOe = 2;

// Values follow the order of CVN_INTERP_OPS, starting with Illegal at 0. The tables below rely on
// that zero: a slot nobody fills is Illegal. Adding an op in the middle renumbers the ones after
// it, so code should use the names and not stored numbers.
enum class Op : uint8_t {
#define CVN_X(op, name, fmt, flags) op,
    // This expansion keeps just the first column; kOpInfo expands the same list for the other
    // three, which keeps the two in step.
    CVN_INTERP_OPS(CVN_X)
#undef CVN_X
        Count,
    // Table markers: the primary opcode names a group whose extended opcode picks the Op.
    Group4 = 250, Group19, Group31, Group59, Group63,
};
// Real ops must stay below the markers, because primaryJumpTable tells them apart by comparing
// values. The limit also keeps its largest result, Count + 4, within a byte.
static_assert(uint32_t(Op::Count) <= uint32_t(Op::Group4));

// What a printer needs to know about an op: the mnemonic, how to lay out the operands and which
// optional suffixes the word can carry.
struct OpInfo {
    // The mnemonic without the optional suffixes. Where the dot belongs to the instruction itself,
    // as in "addic.", "andi." and "stwcx.", it is part of the name and kRc is not set, so the dot
    // is not added twice.
    const char* name;
    Fmt fmt;
    // A combination of kRc and kOe. A set flag says the instruction has that bit, not that it is
    // set in a given word; the word itself must be tested.
    uint8_t flags;
};

// Indexed by the numeric value of an Op. It holds entries for the listed ops alone, so Op::Count
// and the Group markers lie past its end and must not be used as an index.
inline constexpr OpInfo kOpInfo[] = {
#define CVN_X(op, name, fmt, flags) {name, Fmt::fmt, flags},
    CVN_INTERP_OPS(CVN_X)
#undef CVN_X
};

namespace detail {

// How an extended opcode occupies the 10-bit field of bits 21-30: exactly (X form), with or without the OE bit
// above a 9-bit opcode (XO form), only in its low 5 bits (A form: the rest are register fields) or only in its
// low 6 bits (the indexed quantized forms, whose W and I fields sit above).
enum class Ext : uint8_t { X, Xo, A5, A6 };

// One row of a group's opcode list, which extTable spreads over the matching slots.
struct ExtEntry {
    Op op;
    // Given in the width its kind compares: below 512 for Xo, below 32 for A5 and below 64 for A6.
    // A larger number would match no slot and leave the op undecodable without any build error.
    uint16_t xo;
    Ext kind;
};

// Expands a group's short list into one slot for each of the 1024 possible values of the 10-bit
// field, by testing every value against every entry. It runs at compile time, so the cost falls on
// the build and decoding is left with a plain lookup.
template <size_t N>
constexpr std::array<Op, 1024> extTable(const ExtEntry (&entries)[N]) {
    // Value-initialised, which makes each slot Op::Illegal until an entry claims it. Opcodes that
    // are not listed therefore need no entry.
    std::array<Op, 1024> t{};
    for (const ExtEntry& e : entries) {
        for (uint32_t xo = 0; xo < 1024; ++xo) {
            bool hit = false;
            switch (e.kind) {
            // Takes one slot. Bits outside the 10-bit field, including the record bit, are not
            // looked at.
            case Ext::X: hit = xo == e.xo; break;
            // Takes two slots: add is 266, and with its overflow bit set the field reads 266 + 512
            // = 778, which must give the same op.
            case Ext::Xo: hit = (xo & 0x1FF) == e.xo; break;
            // Takes 32 slots, since the five bits above the opcode are a register number. For fmul
            // they are the C operand, so any choice of that register decodes alike.
            case Ext::A5: hit = (xo & 0x1F) == e.xo; break;
            case Ext::A6: hit = (xo & 0x3F) == e.xo; break;
            }
            // A later entry would silently replace an earlier one here. The lists below have no
            // overlaps, so their order has no effect; a new entry should be checked against the A5
            // and Xo ranges already taken.
            if (hit) t[xo] = e.op;
        }
    }
    return t;
}

// The indexed quantized forms need six compared bits: psq_lx is 6 and psq_lux is 38, and both end
// in the same low five bits. The exact entries, such as 40, 72 or 1014, have low five bits that no
// A5 entry uses, so the two kinds share the table without a clash.
inline constexpr ExtEntry kExt4[] = {
    {Op::PsCmpu0, 0, Ext::X},     {Op::PsqLx, 6, Ext::A6},      {Op::PsqStx, 7, Ext::A6},
    {Op::PsSum0, 10, Ext::A5},    {Op::PsSum1, 11, Ext::A5},    {Op::PsMuls0, 12, Ext::A5},
    {Op::PsMuls1, 13, Ext::A5},   {Op::PsMadds0, 14, Ext::A5},  {Op::PsMadds1, 15, Ext::A5},
    {Op::PsDiv, 18, Ext::A5},     {Op::PsSub, 20, Ext::A5},     {Op::PsAdd, 21, Ext::A5},
    {Op::PsSel, 23, Ext::A5},     {Op::PsRes, 24, Ext::A5},     {Op::PsMul, 25, Ext::A5},
    {Op::PsRsqrte, 26, Ext::A5},  {Op::PsMsub, 28, Ext::A5},    {Op::PsMadd, 29, Ext::A5},
    {Op::PsNmsub, 30, Ext::A5},   {Op::PsNmadd, 31, Ext::A5},   {Op::PsCmpo0, 32, Ext::X},
    {Op::PsqLux, 38, Ext::A6},    {Op::PsqStux, 39, Ext::A6},   {Op::PsNeg, 40, Ext::X},
    {Op::PsCmpu1, 64, Ext::X},    {Op::PsMr, 72, Ext::X},       {Op::PsCmpo1, 96, Ext::X},
    {Op::PsNabs, 136, Ext::X},    {Op::PsAbs, 264, Ext::X},     {Op::PsMerge00, 528, Ext::X},
    {Op::PsMerge01, 560, Ext::X}, {Op::PsMerge10, 592, Ext::X}, {Op::PsMerge11, 624, Ext::X},
    {Op::DcbzL, 1014, Ext::X},
};

// The link bit is the word's lowest bit and is shifted out before the lookup, so a return
// (0x4E800020) and its linking form (0x4E800021) both reach 16, Bclr. Whoever executes the op has
// to test that bit in the word.
inline constexpr ExtEntry kExt19[] = {
    {Op::Mcrf, 0, Ext::X},     {Op::Bclr, 16, Ext::X},   {Op::Crnor, 33, Ext::X},  {Op::Rfi, 50, Ext::X},
    {Op::Crandc, 129, Ext::X}, {Op::Isync, 150, Ext::X}, {Op::Crxor, 193, Ext::X}, {Op::Crnand, 225, Ext::X},
    {Op::Crand, 257, Ext::X},  {Op::Creqv, 289, Ext::X}, {Op::Crorc, 417, Ext::X}, {Op::Cror, 449, Ext::X},
    {Op::Bcctr, 528, Ext::X},
};

// Arithmetic with an overflow bit is listed as Xo. mulhwu and mulhw are X although they print like
// the others, because they have no such bit: with it set, the field of mulhwu would read 523,
// which stays Illegal. No X entry equals an Xo number or that number plus 512, and a new entry
// must keep it so.
inline constexpr ExtEntry kExt31[] = {
    {Op::Cmp, 0, Ext::X},        {Op::Tw, 4, Ext::X},         {Op::Subfc, 8, Ext::Xo},     {Op::Addc, 10, Ext::Xo},
    {Op::Mulhwu, 11, Ext::X},
    {Op::Mfcr, 19, Ext::X},      {Op::Lwarx, 20, Ext::X},     {Op::Lwzx, 23, Ext::X},      {Op::Slw, 24, Ext::X},
    {Op::Cntlzw, 26, Ext::X},    {Op::And, 28, Ext::X},       {Op::Cmpl, 32, Ext::X},      {Op::Subf, 40, Ext::Xo},
    {Op::Dcbst, 54, Ext::X},     {Op::Lwzux, 55, Ext::X},     {Op::Andc, 60, Ext::X},      {Op::Mulhw, 75, Ext::X},
    {Op::Mfmsr, 83, Ext::X},     {Op::Dcbf, 86, Ext::X},      {Op::Lbzx, 87, Ext::X},      {Op::Neg, 104, Ext::Xo},
    {Op::Lbzux, 119, Ext::X},    {Op::Nor, 124, Ext::X},      {Op::Subfe, 136, Ext::Xo},   {Op::Adde, 138, Ext::Xo},
    {Op::Mtcrf, 144, Ext::X},    {Op::Mtmsr, 146, Ext::X},    {Op::StwcxRc, 150, Ext::X},  {Op::Stwx, 151, Ext::X},
    {Op::Stwux, 183, Ext::X},    {Op::Subfze, 200, Ext::Xo},  {Op::Addze, 202, Ext::Xo},   {Op::Mtsr, 210, Ext::X},
    {Op::Stbx, 215, Ext::X},     {Op::Subfme, 232, Ext::Xo},  {Op::Addme, 234, Ext::Xo},   {Op::Mullw, 235, Ext::Xo},
    {Op::Mtsrin, 242, Ext::X},   {Op::Dcbtst, 246, Ext::X},   {Op::Stbux, 247, Ext::X},    {Op::Add, 266, Ext::Xo},
    {Op::Dcbt, 278, Ext::X},     {Op::Lhzx, 279, Ext::X},     {Op::Eqv, 284, Ext::X},      {Op::Tlbie, 306, Ext::X},
    {Op::Lhzux, 311, Ext::X},    {Op::Xor, 316, Ext::X},      {Op::Mfspr, 339, Ext::X},    {Op::Lhax, 343, Ext::X},
    {Op::Mftb, 371, Ext::X},     {Op::Lhaux, 375, Ext::X},    {Op::Sthx, 407, Ext::X},     {Op::Orc, 412, Ext::X},
    {Op::Sthux, 439, Ext::X},    {Op::Or, 444, Ext::X},       {Op::Divwu, 459, Ext::Xo},   {Op::Mtspr, 467, Ext::X},
    {Op::Dcbi, 470, Ext::X},     {Op::Nand, 476, Ext::X},     {Op::Divw, 491, Ext::Xo},    {Op::Mcrxr, 512, Ext::X},
    {Op::Lswx, 533, Ext::X},     {Op::Lwbrx, 534, Ext::X},    {Op::Lfsx, 535, Ext::X},     {Op::Srw, 536, Ext::X},
    {Op::Tlbsync, 566, Ext::X},  {Op::Lfsux, 567, Ext::X},    {Op::Mfsr, 595, Ext::X},     {Op::Lswi, 597, Ext::X},
    {Op::Sync, 598, Ext::X},     {Op::Lfdx, 599, Ext::X},     {Op::Lfdux, 631, Ext::X},    {Op::Mfsrin, 659, Ext::X},
    {Op::Stswx, 661, Ext::X},    {Op::Stwbrx, 662, Ext::X},   {Op::Stfsx, 663, Ext::X},    {Op::Stfsux, 695, Ext::X},
    {Op::Stswi, 725, Ext::X},    {Op::Stfdx, 727, Ext::X},    {Op::Stfdux, 759, Ext::X},   {Op::Lhbrx, 790, Ext::X},
    {Op::Sraw, 792, Ext::X},     {Op::Srawi, 824, Ext::X},    {Op::Eieio, 854, Ext::X},    {Op::Sthbrx, 918, Ext::X},
    {Op::Extsh, 922, Ext::X},    {Op::Extsb, 954, Ext::X},    {Op::Icbi, 982, Ext::X},     {Op::Stfiwx, 983, Ext::X},
    {Op::Dcbz, 1014, Ext::X},
};

// All of these compare five bits, so the C field is ignored even by ops that do not use it: fadds
// with a nonzero C field still decodes as Fadds.
inline constexpr ExtEntry kExt59[] = {
    {Op::Fdivs, 18, Ext::A5},  {Op::Fsubs, 20, Ext::A5},  {Op::Fadds, 21, Ext::A5},   {Op::Fsqrts, 22, Ext::A5},
    {Op::Fres, 24, Ext::A5},   {Op::Fmuls, 25, Ext::A5},  {Op::Fmsubs, 28, Ext::A5},  {Op::Fmadds, 29, Ext::A5},
    {Op::Fnmsubs, 30, Ext::A5}, {Op::Fnmadds, 31, Ext::A5},
};

// Mixes exact entries with five-bit ones. It works because the exact numbers end in low five bits
// of 0, 6, 7, 8, 12, 14 or 15, and the A5 entries start at 18. An X entry ending in a taken value
// would steal one register choice from an arithmetic op.
inline constexpr ExtEntry kExt63[] = {
    {Op::Fcmpu, 0, Ext::X},    {Op::Frsp, 12, Ext::X},     {Op::Fctiw, 14, Ext::X},   {Op::Fctiwz, 15, Ext::X},
    {Op::Fdiv, 18, Ext::A5},   {Op::Fsub, 20, Ext::A5},    {Op::Fadd, 21, Ext::A5},   {Op::Fsqrt, 22, Ext::A5},
    {Op::Fsel, 23, Ext::A5},   {Op::Fmul, 25, Ext::A5},    {Op::Frsqrte, 26, Ext::A5}, {Op::Fmsub, 28, Ext::A5},
    {Op::Fmadd, 29, Ext::A5},  {Op::Fnmsub, 30, Ext::A5},  {Op::Fnmadd, 31, Ext::A5}, {Op::Fcmpo, 32, Ext::X},
    {Op::Mtfsb1, 38, Ext::X},  {Op::Fneg, 40, Ext::X},     {Op::Mcrfs, 64, Ext::X},   {Op::Mtfsb0, 70, Ext::X},
    {Op::Fmr, 72, Ext::X},     {Op::Mtfsfi, 134, Ext::X},  {Op::Fnabs, 136, Ext::X},  {Op::Fabs, 264, Ext::X},
    {Op::Mffs, 583, Ext::X},   {Op::Mtfsf, 711, Ext::X},
};

// Maps the top six bits of a word to an op or to a group marker.
constexpr std::array<Op, 64> primaryTable() {
    std::array<Op, 64> t{};
    // The position is the opcode, eight to a line: the second line starts at 8, so addi sits at
    // 14, and the fifth starts at 32 with lwz. An entry added or dropped in the middle would shift
    // everything after it. The group markers stand at the numbers in their names.
    const Op direct[64] = {
        Op::Illegal, Op::Illegal, Op::Illegal, Op::Twi,    Op::Group4,  Op::Illegal, Op::Illegal, Op::Mulli,
        Op::Subfic,  Op::Illegal, Op::Cmpli,   Op::Cmpi,   Op::Addic,   Op::AddicRc, Op::Addi,    Op::Addis,
        Op::Bc,      Op::Sc,      Op::B,       Op::Group19, Op::Rlwimi, Op::Rlwinm,  Op::Illegal, Op::Rlwnm,
        Op::Ori,     Op::Oris,    Op::Xori,    Op::Xoris,  Op::AndiRc,  Op::AndisRc, Op::Illegal, Op::Group31,
        Op::Lwz,     Op::Lwzu,    Op::Lbz,     Op::Lbzu,   Op::Stw,     Op::Stwu,    Op::Stb,     Op::Stbu,
        Op::Lhz,     Op::Lhzu,    Op::Lha,     Op::Lhau,   Op::Sth,     Op::Sthu,    Op::Lmw,     Op::Stmw,
        Op::Lfs,     Op::Lfsu,    Op::Lfd,     Op::Lfdu,   Op::Stfs,    Op::Stfsu,   Op::Stfd,    Op::Stfdu,
        Op::PsqL,    Op::PsqLu,   Op::Illegal, Op::Group59, Op::PsqSt,  Op::PsqStu,  Op::Illegal, Op::Group63,
    };
    for (int i = 0; i < 64; ++i) t[i] = direct[i];
    return t;
}

// The slots for 4, 19, 31, 59 and 63 hold markers and not ops. Full decoding goes through kRows
// and kFlat, which resolve them.
inline constexpr std::array<Op, 64> kPrimary = primaryTable();

// Every word's Op from one table: the five groups' extended-opcode tables one after another, then one entry per
// primary opcode. A primary opcode's row gives where its part starts (low half) and the mask its extended opcode
// is taken with (high half; none outside the groups), so that decoding is two loads without a branch.
constexpr Op kGroups[] = {Op::Group4, Op::Group19, Op::Group31, Op::Group59, Op::Group63};
// Index 5120, where the 64 primary entries begin after the five groups. It has to fit in the low
// 16 bits of a row along with the primary opcode added to it.
constexpr uint32_t kSingles = 5 * 1024;

// Joins the group tables and the primary table into one array, so that a single index reaches an
// op from either.
constexpr std::array<Op, kSingles + 64> flatTable() {
    std::array<Op, kSingles + 64> t{};
    // The order must be that of kGroups: rowTable takes a group's number from kGroups, while the
    // loop below takes it from the position here. If they differed, words of one group would be
    // looked up in another.
    const std::array<Op, 1024> groups[] = {extTable(kExt4), extTable(kExt19), extTable(kExt31), extTable(kExt59),
                                           extTable(kExt63)};
    // Group g fills the slots from g * 1024. Group 31 is g = 2, so add, with extended opcode 266,
    // lands at 2048 + 266 = 2314.
    for (uint32_t g = 0; g < 5; ++g)
        for (uint32_t xo = 0; xo < 1024; ++xo) t[g * 1024 + xo] = groups[g][xo];
    // The five group opcodes put their markers here too, but their rows point at the group parts
    // instead, so decode does not return a marker.
    for (uint32_t p = 0; p < 64; ++p) t[kSingles + p] = kPrimary[p];
    return t;
}

// Builds the row for each primary opcode: where to start in kFlat and which extended bits to add.
constexpr std::array<uint32_t, 64> rowTable() {
    std::array<uint32_t, 64> t{};
    for (uint32_t p = 0; p < 64; ++p) {
        // The high half stays zero here, which masks the extended opcode away. For addi the row is
        // 5120 + 14 = 5134 and each word with that primary opcode reads the same slot.
        t[p] = kSingles + p;
        for (uint32_t g = 0; g < 5; ++g)
            if (kPrimary[p] == kGroups[g]) t[p] = 0x3FFu << 16 | g * 1024;
    }
    return t;
}

// One byte per entry, 5184 in all, built at compile time.
inline constexpr std::array<Op, kSingles + 64> kFlat = flatTable();
inline constexpr std::array<uint32_t, 64> kRows = rowTable();

// For a decoder that jumps on the primary opcode first (the interpreter): the primary opcode's Op, or for a
// group Op::Count + the group's number g, whose extended opcodes pick the Op from kFlat[g * 1024 + xo].
constexpr std::array<uint8_t, 64> primaryJumpTable() {
    std::array<uint8_t, 64> t{};
    for (uint32_t p = 0; p < 64; ++p) {
        const uint32_t op = uint32_t(kPrimary[p]);
        // Ops keep their value and markers are moved down to follow them directly: Group4 becomes
        // Count, Group31 becomes Count + 2. The results run without the gap between Count and 250,
        // which suits a dense jump table. Count is therefore a real case here, meaning group 4.
        t[p] = uint8_t(op < uint32_t(Op::Group4) ? op : uint32_t(Op::Count) + op - uint32_t(Op::Group4));
    }
    return t;
}

// Indexed by the word's top six bits. A result below Op::Count is the final op, with Illegal as 0;
// a higher one still needs the extended opcode.
inline constexpr std::array<uint8_t, 64> kPrimaryJump = primaryJumpTable();

}  // namespace detail

// What the word is; Op::Illegal for every word the interpreter refuses.
[[gnu::always_inline]] inline Op decode(uint32_t w) {
    // Six bits are left after the shift, so the index stays within the 64 rows for any word.
    const uint32_t row = detail::kRows[w >> 26];
    // For add r3, r4, r5 (0x7C642A14) the row is 0x03FF0800 and the masked field is 266, giving
    // slot 2314, Add. For 0x38600001, an addi, the mask is 0 and the slot is 5134. The largest
    // index in a group is 5119 and the largest single is 5183, so no word reads past the table.
    return detail::kFlat[(row & 0xFFFF) + ((w >> 1) & (row >> 16))];
}

// Instruction fields, bit 0 being the word's least significant bit.
constexpr uint32_t fD(uint32_t w) { return (w >> 21) & 31; }
// In 0x7C642A14 fD gives 3, fA 4 and fB 5. Logical and shift instructions write to A and read D,
// the reverse of arithmetic. For addi and the non-update loads a zero here means the value 0 and
// not register 0, which the caller has to handle.
constexpr uint32_t fA(uint32_t w) { return (w >> 16) & 31; }
constexpr uint32_t fB(uint32_t w) { return (w >> 11) & 31; }
// The third source of the multiply-add forms. The rotate instructions keep the start of their mask
// in the same five bits.
constexpr uint32_t fC(uint32_t w) { return (w >> 6) & 31; }
// Sign-extended but returned unsigned, so that adding it wraps modulo 2^32 with defined behaviour:
// 0xFFFF gives 0xFFFFFFFF, which subtracts 1.
constexpr uint32_t simm(uint32_t w) { return uint32_t(int32_t(int16_t(w))); }
// Zero-extended, for the logical immediates and cmpli: 0xFFFF stays 65535.
constexpr uint32_t uimm(uint32_t w) { return w & 0xFFFF; }
// The condition register field to write, 0 to 7. It is the upper three bits of the D field, so fD
// would return four times this number plus the two bits below it.
constexpr uint32_t crfD(uint32_t w) { return (w >> 23) & 7; }
// The source field in the same form, from the upper three bits of the A field.
constexpr uint32_t crfS(uint32_t w) { return (w >> 18) & 7; }
// The two five-bit halves are stored swapped: the A position holds the low half and the B position
// the high half. Number 268 is stored as 12 in A and 8 in B, and comes back as 8 * 32 + 12.
constexpr uint32_t spr(uint32_t w) { return ((w >> 16) & 31) | ((w >> 6) & 0x3E0); }
// The 12-bit signed displacement, W bit and GQR number of psq_l/psq_st, and of their indexed forms.
constexpr uint32_t psqD(uint32_t w) { return uint32_t(int32_t(w << 20) >> 20); }
// Selects one value instead of a pair. Here and in psqI the fields lie just above the 12-bit
// displacement, which is why that displacement is shorter than the 16 bits of ordinary loads.
constexpr bool psqW(uint32_t w) { return (w >> 15) & 1; }
constexpr uint32_t psqI(uint32_t w) { return (w >> 12) & 7; }
constexpr bool psqXW(uint32_t w) { return (w >> 10) & 1; }
// Lies between W and the six-bit opcode; 0 to 7, like psqI.
constexpr uint32_t psqXI(uint32_t w) { return (w >> 7) & 7; }
// Branch displacements, sign-extended.
constexpr uint32_t liDisp(uint32_t w) { return uint32_t(int32_t(w << 6) >> 6) & ~3u; }
// The two lowest bits are the absolute and link flags and are masked off first: a low half of
// 0xFFF9 gives -8 and not -7. With the absolute flag set the result is the target itself, so the
// caller must test that flag before adding the pc.
constexpr uint32_t bdDisp(uint32_t w) { return uint32_t(int32_t(int16_t(w & 0xFFFC))); }

// The rotate mask with ones from bit mb through bit me (bit 0 the most significant), wrapping when mb > me.
constexpr uint32_t rotMask(uint32_t mb, uint32_t me) {
    // a has ones from mb down to the lowest bit, b from the top bit down to me. Both arguments
    // must be 0 to 31, since a shift by 32 or more is undefined.
    const uint32_t a = 0xFFFFFFFFu >> mb, b = 0xFFFFFFFFu << (31 - me);
    // The overlap gives a plain run: 24 and 31 give 0x000000FF. The union gives the wrapped one:
    // 28 and 3 give 0xF000000F. When mb is me + 1, as with 4 and 3, the two parts meet and the
    // mask is all ones.
    return mb <= me ? a & b : a | b;
}

// The word as binutils prints it with -M 750cl,raw (one space between the mnemonic and the operands; branch
// targets absolute, from pc).
std::string disassemble(uint32_t w, uint32_t pc);

}  // namespace rt::interp
