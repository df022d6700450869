/* The mini OS of our guest tests: thread contexts in the console OS's record layout, a run queue, exception
   handlers in the table at 0x80003000 and the current context at 0x800000D4. */
#pragma once

#include <stddef.h>

typedef struct OSContext {
  unsigned gpr[32];
  unsigned cr, lr, ctr, xer;
  double fpr[32];
  unsigned fpscrPad, fpscr;
  unsigned srr0, srr1;
  unsigned short mode, state;
  unsigned gqr[8];
  unsigned pad;
  double psf[32];
} OSContext;

_Static_assert(offsetof(OSContext, cr) == 0x080, "cr");
_Static_assert(offsetof(OSContext, fpscr) == 0x194, "fpscr");
_Static_assert(offsetof(OSContext, srr0) == 0x198, "srr0");
_Static_assert(offsetof(OSContext, state) == 0x1A2, "state");
_Static_assert(offsetof(OSContext, gqr) == 0x1A4, "gqr");
_Static_assert(sizeof(OSContext) == 0x2C8, "size");

#define OS_CURRENT_CONTEXT (*(OSContext* volatile*)0x800000D4)
#define OS_EXCEPTION_TABLE ((void* volatile*)0x80003000)

unsigned OSSaveContext(OSContext* c);
__attribute__((noreturn)) void OSLoadContext(OSContext* c);
void OSInitContext(OSContext* c, void* entry, void* sp);
void OSSetCurrentContext(OSContext* c);
unsigned OSReschedule(void);
__attribute__((noreturn)) void OSRunNext(void);

void PushReady(OSContext* c);
OSContext* PopReady(void);
extern volatile unsigned s_ready;

void OSInit(void);
void OSCreateThread(OSContext* c, void (*fn)(unsigned), unsigned arg, void* stackTop);
void OSYield(void);
void OSArmDecrementer(unsigned ticks);

extern volatile unsigned g_decTicks;
extern volatile unsigned g_threadsDone;
