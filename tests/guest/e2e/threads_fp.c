/* Guest threads with floating-point work, booted from a disc: a thread that yields keeping r31, a worker that
   computes in double and single precision between its yields, and a spinner that only the decrementer preempts.
   The worker reports each value with its bits, so two runs of the program compare exactly. */
#include "e2e/e2e_os.h"
#include "mini_os/os.h"

static OSContext s_threads[3];
static unsigned char s_stacks[3][0x2000] __attribute__((aligned(16)));
static volatile unsigned s_faults;
/* Read at run time, so that the compiler folds none of the work. */
static volatile int s_terms = 1000;
static volatile double s_two = 2.0;
static volatile double s_zeta;
static volatile double s_root;

/* Yields with v in r31, a register every switch must keep; returns what r31 holds afterwards. */
static unsigned yieldKeeping(unsigned v) {
  unsigned out;
  __asm__ volatile("mr 31, %1\n\tbl OSYield\n\tmr %0, 31"
                   : "=r"(out)
                   : "r"(v)
                   : "r0", "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11", "r12", "r31", "lr", "ctr", "cr0",
                     "cr1", "cr5", "cr6", "cr7", "xer", "memory");
  return out;
}

static void yieldChecked(unsigned v) {
  if (yieldKeeping(v) != v) s_faults = s_faults + 1;
}

static unsigned high(double d) {
  union {
    double d;
    unsigned w[2];
  } u = {d};
  return u.w[0];
}

static unsigned low(double d) {
  union {
    double d;
    unsigned w[2];
  } u = {d};
  return u.w[1];
}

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

static void yielder(unsigned id) {
  for (unsigned i = 0; i < 3; ++i) {
    OSReport("threads: %c%u\n", 'A' + id, i);
    yieldChecked(0x1000 * id + i);
  }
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

static void spinner(unsigned id) {
  register unsigned keep __asm__("r30") = 0xC0DE + id;
  unsigned spins = 0;
  OSReport("threads: S spins\n");
  OSArmDecrementer(1000);
  while (g_decTicks == 0) {
    __asm__ volatile("" : "+r"(keep));
    ++spins;
  }
  if (keep != 0xC0DE + id || spins == 0) s_faults = s_faults + 1;
  OSReport("threads: S preempted\n");
}

int main(void) {
  OSInit();
  OSCreateThread(&s_threads[0], yielder, 0, s_stacks[0] + sizeof s_stacks[0] - 16);
  OSCreateThread(&s_threads[1], worker, 1, s_stacks[1] + sizeof s_stacks[1] - 16);
  OSCreateThread(&s_threads[2], spinner, 2, s_stacks[2] + sizeof s_stacks[2] - 16);
  PushReady(&s_threads[0]);
  PushReady(&s_threads[1]);
  PushReady(&s_threads[2]);
  while (g_threadsDone < 3) {
    OSReport("threads: main\n");
    OSYield();
  }
  OSReport("threads: done, %u register faults, %u decrementer interrupts\n", s_faults, g_decTicks);
  return 0;
}
