/* The mini OS: run queue, thread creation and exit, and the interrupt handlers. A handler is entered with
   r3 = the exception number and r4 = the interrupted context (saved already) and ends by loading a context. */
#include "mini_os/os.h"

#define QUEUE 16

volatile unsigned s_ready;
static OSContext* volatile s_queue[QUEUE];
static volatile unsigned s_head, s_tail;
static OSContext s_bootContext;

volatile unsigned g_decTicks;
volatile unsigned g_threadsDone;

void PushReady(OSContext* c) {
  s_queue[s_tail % QUEUE] = c;
  s_tail = s_tail + 1;
  s_ready = s_ready + 1;
}

OSContext* PopReady(void) {
  OSContext* c = s_queue[s_head % QUEUE];
  s_head = s_head + 1;
  s_ready = s_ready - 1;
  return c;
}

void OSYield(void) {
  PushReady(OS_CURRENT_CONTEXT);
  OSReschedule();
}

void OSArmDecrementer(unsigned ticks) { __asm__ volatile("mtdec %0" : : "r"(ticks)); }

static void ThreadExit(void) {
  g_threadsDone = g_threadsDone + 1;
  OSRunNext();
}

void OSCreateThread(OSContext* c, void (*fn)(unsigned), unsigned arg, void* stackTop) {
  OSInitContext(c, (void*)fn, stackTop);
  c->gpr[3] = arg;
  c->lr = (unsigned)ThreadExit;
}

/* The decrementer preempts: the interrupted thread goes to the end of the queue. */
__attribute__((noreturn)) static void DecrementerHandler(unsigned n, OSContext* interrupted) {
  (void)n;
  g_decTicks = g_decTicks + 1;
  PushReady(interrupted);
  OSContext* next = PopReady();
  OSSetCurrentContext(next);
  OSLoadContext(next);
}

__attribute__((noreturn)) static void ExternalHandler(unsigned n, OSContext* interrupted) {
  (void)n;
  OSLoadContext(interrupted);
}

void OSInit(void) {
  OS_EXCEPTION_TABLE[4] = (void*)ExternalHandler;
  OS_EXCEPTION_TABLE[8] = (void*)DecrementerHandler;
  OSSetCurrentContext(&s_bootContext);
  unsigned msr;
  __asm__ volatile("mfmsr %0" : "=r"(msr));
  __asm__ volatile("mtmsr %0" : : "r"(msr | 0x8000));
}
