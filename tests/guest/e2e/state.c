/* A machine worth a save state: three worker threads take turns with main; each carries its running value in
   callee-saved registers across every switch and stirs its own buffer in memory. Main paces the rounds by the time
   base, one every 25 ms, and reports each round's values and the buffers' sum, so the same rounds always print the
   same lines and a run that went back to an earlier moment prints the rounds after it again. */
#include "e2e/e2e_os.h"
#include "mini_os/os.h"

#define WORKERS 3
#define ROUNDS 120
#define ROUND_TICKS (40500000u / 40u)
#define WORDS 0x800

static OSContext s_threads[WORKERS];
static unsigned char s_stacks[WORKERS][0x2000] __attribute__((aligned(16)));
static unsigned s_buffers[WORKERS][WORDS];
static volatile unsigned s_values[WORKERS];
static volatile unsigned s_round;
static volatile unsigned s_faults;

static unsigned timeBaseLow(void) {
  unsigned v;
  __asm__ volatile("mftb %0" : "=r"(v));
  return v;
}

/* Yields with a, b and c in r29, r30 and r31, registers every switch must keep; 1 when they came back whole. */
static unsigned yieldKeeping(unsigned a, unsigned b, unsigned c) {
  unsigned x, y, z;
  __asm__ volatile("mr 29, %3\n\tmr 30, %4\n\tmr 31, %5\n\tbl OSYield\n\tmr %0, 29\n\tmr %1, 30\n\tmr %2, 31"
                   : "=r"(x), "=r"(y), "=r"(z)
                   : "r"(a), "r"(b), "r"(c)
                   : "r0", "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11", "r12", "r29", "r30", "r31", "lr",
                     "ctr", "cr0", "cr1", "cr5", "cr6", "cr7", "xer", "memory");
  return x == a && y == b && z == c;
}

static void worker(unsigned k) {
  unsigned v = 0x01234567u * (k + 1);
  while (s_round <= ROUNDS) {
    for (unsigned i = 0; i < 16; ++i) {
      v = v * 1664525u + 1013904223u + k;
      s_buffers[k][(v >> 12) % WORDS] += v;
    }
    if (!yieldKeeping(v, ~v, v ^ 0x5A5A5A5Au)) s_faults = s_faults + 1;
    s_values[k] = v;
  }
}

static unsigned buffersSum(void) {
  unsigned sum = 0;
  for (unsigned k = 0; k < WORKERS; ++k)
    for (unsigned i = 0; i < WORDS; ++i) sum = (sum << 1 | sum >> 31) ^ s_buffers[k][i];
  return sum;
}

int main(void) {
  OSInit();
  for (unsigned k = 0; k < WORKERS; ++k) {
    OSCreateThread(&s_threads[k], worker, k, s_stacks[k] + sizeof s_stacks[k] - 16);
    PushReady(&s_threads[k]);
  }
  const unsigned start = timeBaseLow();
  for (unsigned round = 1; round <= ROUNDS; ++round) {
    s_round = round;
    OSYield();
    while (timeBaseLow() - start < round * ROUND_TICKS) {
    }
    OSReport("state: round %u %08x %08x %08x sum %08x\n", round, s_values[0], s_values[1], s_values[2], buffersSum());
  }
  s_round = ROUNDS + 1;
  while (g_threadsDone < WORKERS) OSYield();
  OSReport("state: done, %u register faults\n", s_faults);
  return 0;
}
