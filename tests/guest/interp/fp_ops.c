/* Scalar floating-point instructions over a table of operands: each case records the result's bit pattern,
   CR, and FPSCR's FPCC field where a compare sets it. Left out because they are not what the 750 or the host
   arithmetic of the translated code define alike: fres and frsqrte (estimates on the 750), fsqrt (not on the
   750), record forms and the FPSCR's exception bits (never computed by the translated code), fctiw's high
   word, the bit pattern of a NaN result (the test accepts any NaN for a NaN), and single-precision arithmetic
   on operands that are not single-precision values: the translated code rounds such a result to double and
   then to single, which differs from the 750's one rounding where the double lands on a single tie; the
   fused single-precision forms are checked on operands whose exact result fits a double. */
#include "interp/harness.h"

typedef void (*FpFn)(double a, double b, double c, u32* out);

/* %0 is the result, %3 %4 %5 are a, b and c: "fmadd %0,%3,%5,%4" is a * c + b. */
#define FOPM(fn, text, fpcc)                                                                               \
  static void fn(double a, double b, double c, u32* o)                                                \
  {                                                                                                   \
    double d, fs;                                                                                     \
    u32 cr;                                                                                           \
    __asm__ volatile("mtcrf 255,%6\n\tfmr %0,%3\n\t" text "\n\tmfcr %1\n\tmffs %2"                    \
                     : "=&f"(d), "=&r"(cr), "=&f"(fs)                                                 \
                     : "f"(a), "f"(b), "f"(c), "r"(0u)                                                \
                     : "cr0", "cr1", "cr2", "cr3", "cr4", "cr5", "cr6", "cr7");                       \
    union { double d; u64 u; } r = {d}, f = {fs};                                                     \
    o[0] = (u32)(r.u >> 32);                                                                          \
    o[1] = (u32)r.u;                                                                                  \
    o[2] = cr;                                                                                        \
    o[3] = (u32)f.u & (fpcc);                                                                         \
  }
/* Only the compares are checked for FPCC: qemu also sets it from arithmetic results (FPRF), which the
   translated code never computes. */
#define FOP(fn, text) FOPM(fn, text, 0)

FOP(f_fadd, "fadd %0,%3,%4")
FOP(f_fsub, "fsub %0,%3,%4")
FOP(f_fmul, "fmul %0,%3,%5")
FOP(f_fdiv, "fdiv %0,%3,%4")
FOP(f_fadds, "fadds %0,%3,%4")
FOP(f_fsubs, "fsubs %0,%3,%4")
FOP(f_fmuls, "fmuls %0,%3,%5")
FOP(f_fdivs, "fdivs %0,%3,%4")
FOP(f_fmadd, "fmadd %0,%3,%5,%4")
FOP(f_fmsub, "fmsub %0,%3,%5,%4")
FOP(f_fnmadd, "fnmadd %0,%3,%5,%4")
FOP(f_fnmsub, "fnmsub %0,%3,%5,%4")
FOP(f_fmadds, "fmadds %0,%3,%5,%4")
FOP(f_fmsubs, "fmsubs %0,%3,%5,%4")
FOP(f_fnmadds, "fnmadds %0,%3,%5,%4")
FOP(f_fnmsubs, "fnmsubs %0,%3,%5,%4")
FOP(f_fsel, "fsel %0,%3,%5,%4")
FOPM(f_fcmpu, "fcmpu 1,%3,%4", 0xF000)
FOPM(f_fcmpo, "fcmpo 6,%3,%4", 0xF000)
FOP(f_frsp, "frsp %0,%3")
FOP(f_fmr, "fmr %0,%3")
FOP(f_fneg, "fneg %0,%3")
FOP(f_fabs, "fabs %0,%3")
FOP(f_fnabs, "fnabs %0,%3")
/* fctiw: run() keeps only the low word, the defined one. */
FOP(f_fctiw, "fctiw %0,%3")
FOP(f_fctiwRz, "mtfsfi 7,1\n\tfctiw %0,%3\n\tmtfsfi 7,0")
FOP(f_fctiwRp, "mtfsfi 7,2\n\tfctiw %0,%3\n\tmtfsfi 7,0")
FOP(f_fctiwRm, "mtfsfi 7,3\n\tfctiw %0,%3\n\tmtfsfi 7,0")
FOP(f_fctiwz, "mtfsfi 7,2\n\tfctiwz %0,%3\n\tmtfsfi 7,0")

static const double s_values[] = {
  0.0, -0.0, 1.0, -1.0, 1.5, 0.1, 3.0, -2.5, 2.5, 0.5, 1e300, -1e300, 1e-300, 5e-324, 1e-310,
  1.0 / 0.0, -1.0 / 0.0, 65536.5, 3e9, -3e9, 0.3333333432674408, 1e-40, 16777217.0, 3.4028235677973366e38,
};
static const double s_addends[] = {0.0, -1.0, 0.1, 1e-300};
/* Single-precision values, for the single-precision instructions. */
static const double s_singles[] = {
  0.0, -0.0, 1.0, -1.0, 1.5, 0.100000001490116, 3.0, -2.5, 0.5, 1.0 / 0.0, -1.0 / 0.0, 65536.5, 16777216.0,
  0.3333333432674408, 1e-40, 1.401298464324817e-45, 3.4028234663852886e38, -3.4028234663852886e38, 1.17549435e-38,
  8388607.0,
};
static const double s_singleAddends[] = {0.0, -1.0, 0.100000001490116, 0.5};

static const FpFn s_binary[] = {f_fadd, f_fsub, f_fmul, f_fdiv, f_fcmpu, f_fcmpo};
static const FpFn s_ternary[] = {f_fmadd, f_fmsub, f_fnmadd, f_fnmsub, f_fsel};
static const FpFn s_singleBinary[] = {f_fadds, f_fsubs, f_fmuls, f_fdivs};
static const FpFn s_singleTernary[] = {f_fmadds, f_fmsubs, f_fnmadds, f_fnmsubs};
static const FpFn s_unary[] = {f_frsp, f_fmr, f_fneg, f_fabs, f_fnabs};
static const FpFn s_convert[] = {f_fctiw, f_fctiwRz, f_fctiwRp, f_fctiwRm, f_fctiwz};

#define COUNT(a) (sizeof(a) / sizeof((a)[0]))

u32 run(u32* out)
{
  u32 n = 0;
  for (u32 op = 0; op < COUNT(s_binary); ++op)
    for (u32 i = 0; i < COUNT(s_values); ++i)
      for (u32 j = 0; j < COUNT(s_values); ++j, n += 4)
        s_binary[op](s_values[i], s_values[j], s_values[j], out + n);
  for (u32 op = 0; op < COUNT(s_ternary); ++op)
    for (u32 i = 0; i < COUNT(s_values); ++i)
      for (u32 j = 0; j < COUNT(s_values); ++j)
        for (u32 k = 0; k < COUNT(s_addends); ++k, n += 4)
          s_ternary[op](s_values[i], s_addends[k], s_values[j], out + n);
  for (u32 op = 0; op < COUNT(s_singleBinary); ++op)
    for (u32 i = 0; i < COUNT(s_singles); ++i)
      for (u32 j = 0; j < COUNT(s_singles); ++j, n += 4)
        s_singleBinary[op](s_singles[i], s_singles[j], s_singles[j], out + n);
  for (u32 op = 0; op < COUNT(s_singleTernary); ++op)
    for (u32 i = 0; i < COUNT(s_singles); ++i)
      for (u32 j = 0; j < COUNT(s_singles); ++j)
        for (u32 k = 0; k < COUNT(s_singleAddends); ++k, n += 4)
          s_singleTernary[op](s_singles[i], s_singleAddends[k], s_singles[j], out + n);
  for (u32 op = 0; op < COUNT(s_unary); ++op)
    for (u32 i = 0; i < COUNT(s_values); ++i, n += 4)
      s_unary[op](s_values[i], 0.0, 0.0, out + n);
  for (u32 op = 0; op < COUNT(s_convert); ++op)
    for (u32 i = 0; i < COUNT(s_values); ++i, n += 4) {
      s_convert[op](s_values[i], 0.0, 0.0, out + n);
      out[n] = 0;
    }
  return n;
}
