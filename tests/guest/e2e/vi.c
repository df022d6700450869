/* Display interrupts: an external-interrupt handler in the exception table counts the video interface's display
   interrupt 0 while the program spins with interrupts enabled, then turns it off and reports. */
#include "e2e/e2e_os.h"
#include "mini_os/os.h"

#define VI_DI0 (*(volatile unsigned short*)0xCC002030) /* high half: bit 12 enable, bit 15 status */
#define PI_INTMR (*(volatile unsigned*)0xCC003004)
#define PI_VIDEO 0x100
#define WANTED 4

static OSContext s_boot;
static volatile unsigned s_count, s_spurious;

__attribute__((noreturn)) static void external(unsigned n, OSContext* interrupted) {
  (void)n;
  const unsigned short v = VI_DI0;
  if (v & 0x8000) {
    s_count = s_count + 1;
    VI_DI0 = v & ~0x8000; /* acknowledges */
  } else {
    s_spurious = s_spurious + 1;
  }
  OSLoadContext(interrupted);
}

int main(void) {
  OS_EXCEPTION_TABLE[4] = (void*)external;
  OSSetCurrentContext(&s_boot);
  PI_INTMR = PI_VIDEO;
  VI_DI0 = 0x1000;
  unsigned msr;
  __asm__ volatile("mfmsr %0" : "=r"(msr));
  __asm__ volatile("mtmsr %0" : : "r"(msr | 0x8000));
  OSReport("vi: display interrupt on\n");
  unsigned spins = 0;
  while (s_count < WANTED && spins < 2000000000u) ++spins;
  VI_DI0 = 0;
  __asm__ volatile("mtmsr %0" : : "r"(msr));
  OSReport("vi: %u display interrupts, %u without a cause, spun %s\n", s_count, s_spurious, spins ? "yes" : "no");
  return 0;
}
