/* Integer, compare, carry, rotate, shift and condition-register instructions over a table of operands, each
   case recording its result, CR and XER after starting from a known CR and XER; then memMoves (mem_moves.s)
   records every load and store addressing form, the string and multiple moves and the reservation pair.
   Left out because the 750 leaves them undefined: division by zero and 0x80000000 / -1, and the OE forms. */
#include "interp/harness.h"

/* Every case shares this signature, so run() can call the functions through tables. The function
   stores three words at out, in the order result, CR, XER, which is why the loops in run() advance
   by 3. Immediate and one-operand forms take b but ignore it. */
typedef void (*OpFn)(u32 a, u32 b, u32 xer, u32* out);

/* Implemented in mem_moves.s. run() adds the return value to its word count, so it has to be the
   number of words stored from out onwards. */
u32 memMoves(u32* out);

/* The instruction text uses %0 for the result, %3 and %4 for the operands a and b (never r0). */
#define OP(fn, text)                                                                                  \
  static void fn(u32 a, u32 b, u32 x, u32* o)                                                         \
  {                                                                                                   \
    u32 d, cr, xer;                                                                                   \
    __asm__ volatile("mtxer %5\n\tmtcrf 255,%6\n\t" text "\n\tmfcr %1\n\tmfxer %2"                    \
                     : "=&r"(d), "=&r"(cr), "=&r"(xer)                                                \
                     : "b"(a), "b"(b), "r"(x), "r"(0u)                                                \
                     : "cr0", "cr1", "cr2", "cr3", "cr4", "cr5", "cr6", "cr7", "xer");                \
    o[0] = d;                                                                                         \
    o[1] = cr;                                                                                        \
    o[2] = xer;                                                                                       \
  }

/* CR is zero and XER is x before each text runs, so a recorded CR bit comes from the text alone.
   r0 is excluded for the operands because addi and addis read register 0 as the constant zero. The
   result is early-clobber because texts such as op_rlwimi1 write %0 before they read %3. Compares
   and CR operations produce no register result, so they load 0 to keep the first word defined. For
   example, op_mcrxr with x = 0xE000000F records CR 0x0000E000 and XER 0x0000000F. */
OP(op_add, "add %0,%3,%4")
OP(op_addRc, "add. %0,%3,%4")
OP(op_addc, "addc %0,%3,%4")
OP(op_addcRc, "addc. %0,%3,%4")
OP(op_adde, "adde %0,%3,%4")
OP(op_addeRc, "adde. %0,%3,%4")
OP(op_addme, "addme %0,%3")
OP(op_addmeRc, "addme. %0,%3")
OP(op_addze, "addze %0,%3")
OP(op_addzeRc, "addze. %0,%3")
OP(op_subf, "subf %0,%3,%4")
OP(op_subfRc, "subf. %0,%3,%4")
OP(op_subfc, "subfc %0,%3,%4")
OP(op_subfcRc, "subfc. %0,%3,%4")
OP(op_subfe, "subfe %0,%3,%4")
OP(op_subfeRc, "subfe. %0,%3,%4")
OP(op_subfme, "subfme %0,%3")
OP(op_subfmeRc, "subfme. %0,%3")
OP(op_subfze, "subfze %0,%3")
OP(op_subfzeRc, "subfze. %0,%3")
OP(op_neg, "neg %0,%3")
OP(op_negRc, "neg. %0,%3")
OP(op_mullw, "mullw %0,%3,%4")
OP(op_mullwRc, "mullw. %0,%3,%4")
OP(op_mulhw, "mulhw %0,%3,%4")
OP(op_mulhwRc, "mulhw. %0,%3,%4")
OP(op_mulhwu, "mulhwu %0,%3,%4")
OP(op_mulhwuRc, "mulhwu. %0,%3,%4")
OP(op_divw, "divw %0,%3,%4")
OP(op_divwRc, "divw. %0,%3,%4")
OP(op_divwu, "divwu %0,%3,%4")
OP(op_divwuRc, "divwu. %0,%3,%4")
OP(op_addi, "addi %0,%3,-32768")
OP(op_addis, "addis %0,%3,0x7FFF")
OP(op_addic, "addic %0,%3,-1")
OP(op_addic2, "addic %0,%3,0x7FFF")
OP(op_addicRc, "addic. %0,%3,-32768")
OP(op_subfic0, "subfic %0,%3,0")
OP(op_subfic16, "subfic %0,%3,16")
OP(op_subficM1, "subfic %0,%3,-1")
OP(op_mulli, "mulli %0,%3,-3")
OP(op_mulli2, "mulli %0,%3,0x7FFF")
OP(op_and, "and %0,%3,%4")
OP(op_andRc, "and. %0,%3,%4")
OP(op_andc, "andc %0,%3,%4")
OP(op_or, "or %0,%3,%4")
OP(op_orRc, "or. %0,%3,%4")
OP(op_orc, "orc %0,%3,%4")
OP(op_xor, "xor %0,%3,%4")
OP(op_nor, "nor %0,%3,%4")
OP(op_nand, "nand %0,%3,%4")
OP(op_eqv, "eqv. %0,%3,%4")
OP(op_andi, "andi. %0,%3,0xF0F0")
OP(op_andis, "andis. %0,%3,0x8001")
OP(op_ori, "ori %0,%3,0xFFFF")
OP(op_oris, "oris %0,%3,0x8000")
OP(op_xori, "xori %0,%3,0x5555")
OP(op_xoris, "xoris %0,%3,0xAAAA")
OP(op_extsb, "extsb %0,%3")
OP(op_extsbRc, "extsb. %0,%3")
OP(op_extsh, "extsh. %0,%3")
OP(op_cntlzw, "cntlzw %0,%3")
OP(op_cntlzwRc, "cntlzw. %0,%3")
OP(op_slw, "slw %0,%3,%4")
OP(op_slwRc, "slw. %0,%3,%4")
OP(op_srw, "srw %0,%3,%4")
OP(op_srwRc, "srw. %0,%3,%4")
OP(op_sraw, "sraw %0,%3,%4")
OP(op_srawRc, "sraw. %0,%3,%4")
OP(op_srawi0, "srawi %0,%3,0")
OP(op_srawi1, "srawi %0,%3,1")
OP(op_srawi31, "srawi %0,%3,31")
OP(op_srawi4Rc, "srawi. %0,%3,4")
OP(op_rlwinm1, "rlwinm %0,%3,31,0,31")
OP(op_rlwinm2, "rlwinm %0,%3,4,0,27")
OP(op_rlwinm3, "rlwinm %0,%3,28,4,31")
OP(op_rlwinm4, "rlwinm %0,%3,0,28,3")
OP(op_rlwinm5, "rlwinm. %0,%3,16,16,31")
OP(op_rlwnm1, "rlwnm %0,%3,%4,0,31")
OP(op_rlwnm2, "rlwnm. %0,%3,%4,4,27")
OP(op_rlwnm3, "rlwnm %0,%3,%4,28,3")
OP(op_rlwimi1, "mr %0,%4\n\trlwimi %0,%3,8,8,15")
OP(op_rlwimi2, "mr %0,%4\n\trlwimi. %0,%3,31,31,0")
OP(op_cmpw, "li %0,0\n\tcmpw 7,%3,%4")
OP(op_cmplw, "li %0,0\n\tcmplw 0,%3,%4")
OP(op_cmpwi, "li %0,0\n\tcmpwi 3,%3,-1")
OP(op_cmplwi, "li %0,0\n\tcmplwi 5,%3,0xFFFF")
OP(op_cmpwi0, "li %0,0\n\tcmpwi 0,%3,0")
OP(op_crand, "li %0,0\n\tmtcrf 255,%3\n\tcrand 5,10,31")
OP(op_crandc, "li %0,0\n\tmtcrf 255,%3\n\tcrandc 0,1,2")
OP(op_creqv, "li %0,0\n\tmtcrf 255,%3\n\tcreqv 31,30,29")
OP(op_crnand, "li %0,0\n\tmtcrf 255,%3\n\tcrnand 12,13,14")
OP(op_crnor, "li %0,0\n\tmtcrf 255,%3\n\tcrnor 6,6,7")
OP(op_cror, "li %0,0\n\tmtcrf 255,%3\n\tcror 2,1,2")
OP(op_crorc, "li %0,0\n\tmtcrf 255,%3\n\tcrorc 20,4,8")
OP(op_crxor, "li %0,0\n\tmtcrf 255,%3\n\tcrxor 6,6,6")
OP(op_mcrf, "li %0,0\n\tmtcrf 255,%3\n\tmcrf 5,0")
OP(op_mtcrf, "li %0,0\n\tmtcrf 0x81,%3")
OP(op_mfcr, "mtcrf 255,%3\n\tmfcr %0")
OP(op_mcrxr, "li %0,0\n\tmcrxr 4")

static const OpFn s_ops[] = {
  op_add, op_addRc, op_addc, op_addcRc, op_adde, op_addeRc, op_addme, op_addmeRc, op_addze, op_addzeRc,
  op_subf, op_subfRc, op_subfc, op_subfcRc, op_subfe, op_subfeRc, op_subfme, op_subfmeRc, op_subfze,
  op_subfzeRc, op_neg, op_negRc, op_mullw, op_mullwRc, op_mulhw, op_mulhwRc, op_mulhwu, op_mulhwuRc,
  op_addi, op_addis, op_addic, op_addic2, op_addicRc, op_subfic0, op_subfic16, op_subficM1, op_mulli,
  op_mulli2, op_and, op_andRc, op_andc, op_or, op_orRc, op_orc, op_xor, op_nor, op_nand, op_eqv, op_andi,
  op_andis, op_ori, op_oris, op_xori, op_xoris, op_extsb, op_extsbRc, op_extsh, op_cntlzw, op_cntlzwRc,
  op_slw, op_slwRc, op_srw, op_srwRc, op_sraw, op_srawRc, op_srawi0, op_srawi1, op_srawi31, op_srawi4Rc,
  op_rlwinm1, op_rlwinm2, op_rlwinm3, op_rlwinm4, op_rlwinm5, op_rlwnm1, op_rlwnm2, op_rlwnm3, op_rlwimi1,
  op_rlwimi2, op_cmpw, op_cmplw, op_cmpwi, op_cmplwi, op_cmpwi0, op_crand, op_crandc, op_creqv, op_crnand,
  op_crnor, op_cror, op_crorc, op_crxor, op_mcrf, op_mtcrf, op_mfcr, op_mcrxr,
};

/* Kept apart from s_ops because some operand pairs must be skipped. The order matters: run()
   treats index 2 and above as unsigned, so the signed forms have to stay in the first two places. */
static const OpFn s_divs[] = {op_divw, op_divwRc, op_divwu, op_divwuRc};

/* Used for both a and b, in every pairing. The small values sit on the edges of shift counts: slw
   by 32 or 63 gives 0, while 64 shifts by nothing because only the low six bits count. The large
   ones sit on sign and carry edges: sraw of 0x80000001 by 1 gives 0xC0000000 and sets CA, as a one
   bit leaves a negative number. */
static const u32 s_values[] = {
  0, 1, 2, 31, 32, 33, 63, 64, 0x7FFF, 0x8000, 0xFFFF, 0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFF,
  0xFFFFFFFE, 0x12345678, 0xAAAAAAAA,
};

/* XER before each case: nothing, CA, and SO with OV, CA and a byte count. */
static const u32 s_xers[] = {0, 0x20000000, 0xE000000F};

#define COUNT(a) (sizeof(a) / sizeof((a)[0]))

/* The position of a triple is fixed by the table indexes, so reordering or extending a table moves
   the words after it. Example: op_adde (4) with a = 0xFFFFFFFF (14), b = 1 (1) and CA set (1) is
   case ((4 * 18 + 14) * 18 + 1) * 3 + 1 = 4648, so out[13944] onwards holds 1, 0, 0x20000000. */
u32 run(u32* out)
{
  u32 n = 0;
  /* The 96 operations, 18 by 18 operands and 3 XER values give 279936 words, so one more operation
     costs 2916. */
  for (u32 op = 0; op < COUNT(s_ops); ++op)
    for (u32 i = 0; i < COUNT(s_values); ++i)
      for (u32 j = 0; j < COUNT(s_values); ++j)
        for (u32 k = 0; k < COUNT(s_xers); ++k, n += 3)
          s_ops[op](s_values[i], s_values[j], s_xers[k], out + n);
  for (u32 op = 0; op < COUNT(s_divs); ++op)
    for (u32 i = 0; i < COUNT(s_values); ++i)
      for (u32 j = 0; j < COUNT(s_values); ++j, n += 3) {
        u32 a = s_values[i], b = s_values[j];
        int unsignedOp = op >= 2;
        /* Skipped pairs still take up three zero words, which keeps later cases at the same
           positions. The overflowing pair is excluded only for signed division; divwu handles it
           normally and gives 0. */
        if (b == 0 || (!unsignedOp && a == 0x80000000 && b == 0xFFFFFFFF))
          out[n] = out[n + 1] = out[n + 2] = 0;
        else
          s_divs[op](a, b, 0, out + n);
      }
  n += memMoves(out + n);
  /* Counts words, not bytes. The total has to stay within OUT_WORDS in harness.c, the size of the
     buffer that main() passes in. */
  return n;
}
