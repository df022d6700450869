/* Two threads that yield to each other and a third that spins in a loop until the decrementer preempts it.
   Each thread checks that its callee-saved registers survive every switch. The results are in g_results. */
#include "mini_os/os.h"

static OSContext s_threads[3];
static unsigned char s_stacks[3][0x2000] __attribute__((aligned(16)));

volatile char g_results[32];
static volatile unsigned s_at;
volatile unsigned g_registerFaults;

static void note(char c) { g_results[s_at++ % sizeof g_results] = c; }

static void yielder(unsigned id) {
  for (unsigned i = 0; i < 3; ++i) {
    register unsigned keep __asm__("r31") = 0x1000 * id + i;
    note((char)('A' + id));
    OSYield();
    __asm__ volatile("" : "+r"(keep));
    if (keep != 0x1000 * id + i) g_registerFaults = g_registerFaults + 1;
  }
}

static void spinner(unsigned id) {
  register unsigned keep __asm__("r30") = 0xC0DE + id;
  unsigned spins = 0;
  OSArmDecrementer(1000);
  /* The loop head of this back edge is where the interrupt is taken. */
  while (g_decTicks == 0) {
    __asm__ volatile("" : "+r"(keep));
    ++spins;
  }
  if (keep != 0xC0DE + id || spins == 0) g_registerFaults = g_registerFaults + 1;
  note('S');
}

int main(void) {
  OSInit();
  OSCreateThread(&s_threads[0], yielder, 0, s_stacks[0] + sizeof s_stacks[0] - 16);
  OSCreateThread(&s_threads[1], yielder, 1, s_stacks[1] + sizeof s_stacks[1] - 16);
  OSCreateThread(&s_threads[2], spinner, 2, s_stacks[2] + sizeof s_stacks[2] - 16);
  PushReady(&s_threads[0]);
  PushReady(&s_threads[1]);
  PushReady(&s_threads[2]);
  while (g_threadsDone < 3) {
    note('m');
    OSYield();
  }
  return (int)g_registerFaults;
}
