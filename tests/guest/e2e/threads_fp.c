/* Guest threads with floating-point work, booted from a disc: a thread that yields keeping r31, a worker that
   computes in double and single precision between its yields, and a spinner that only the decrementer preempts.
   The worker reports each value with its bits, so two runs of the program compare exactly. */
#include "e2e/threads_run.h"

/* Read at run time, so that the compiler folds none of the work. */
static volatile int s_terms = 1000;
static volatile double s_two = 2.0;
static volatile double s_zeta;
static volatile double s_root;

/* Word i of d's bits, the high word first. */
static unsigned half(double d, int i) {
  union {
    double d;
    unsigned w[2];
  } u = {d};
  return u.w[i];
}

static unsigned high(double d) { return half(d, 0); }
static unsigned low(double d) { return half(d, 1); }

/* The sum of 1/n^2 from the smallest term up. */
static double zeta2(int terms) {
  double s = 0.0;
  for (int n = terms; n >= 1; --n) s += 1.0 / ((double)n * (double)n);
  return s;
}

static double newtonRoot(double x) {
  double r = x;
  for (int i = 0; i < 8; ++i) r = 0.5 * (r + x / r);
  return r;
}

/* The harmonic sum in single precision, rounded at every step. */
static float harmonic(int terms) {
  float s = 0.0f;
  for (int n = 1; n <= terms; ++n) s += 1.0f / (float)n;
  return s;
}

static void worker(unsigned id) {
  const double z = zeta2(s_terms);
  s_zeta = z;
  OSReport("fp: zeta2 %.12f %08x%08x\n", z, high(z), low(z));
  yieldChecked(0x1000 * id);
  const double r = newtonRoot(s_two);
  s_root = r;
  OSReport("fp: sqrt2 %.15f %08x%08x\n", r, high(r), low(r));
  yieldChecked(0x1000 * id + 1);
  const float h = harmonic(s_terms);
  const int scaled = (int)(s_zeta * -1000.0);
  const double mixed = (double)scaled * s_zeta + s_root;
  OSReport("fp: harmonic %.6f int %d mixed %.9f %08x%08x\n", h, scaled, mixed, high(mixed), low(mixed));
  /* Fused: the product is not rounded before the subtraction, so the tiny residual keeps its digits. */
  const double residual = s_root * s_root - s_two;
  OSReport("fp: residual %.6e %08x%08x\n", residual, high(residual), low(residual));
}

int main(void) { return runThreads(worker); }
