/* The three threads of the threads programs on the mini OS: a thread that yields keeping r31, a second thread
   of the program's choice, and a spinner that only the decrementer preempts; main yields until all three are
   done. Every step is reported, so the log shows the order the scheduler ran them in. */
#pragma once

#include "e2e/e2e_os.h"
#include "mini_os/os.h"

static OSContext s_threads[3];
static unsigned char s_stacks[3][0x2000] __attribute__((aligned(16)));
static volatile unsigned s_faults;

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

static void yielder(unsigned id) {
  for (unsigned i = 0; i < 3; ++i) {
    OSReport("threads: %c%u\n", 'A' + id, i);
    yieldChecked(0x1000 * id + i);
  }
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

static int runThreads(void (*second)(unsigned)) {
  OSInit();
  OSCreateThread(&s_threads[0], yielder, 0, s_stacks[0] + sizeof s_stacks[0] - 16);
  OSCreateThread(&s_threads[1], second, 1, s_stacks[1] + sizeof s_stacks[1] - 16);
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
