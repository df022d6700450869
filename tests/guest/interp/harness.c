/* main() for qemu-ppc: the result words of run() as raw big-endian bytes on standard output. */
#include "interp/harness.h"

#define SYS_WRITE 4
#define OUT_WORDS 0x80000

static u32 s_out[OUT_WORDS];

static long sysWrite(long fd, const void* p, long n)
{
  register long r0 __asm__("r0") = SYS_WRITE;
  register long r3 __asm__("r3") = fd;
  register long r4 __asm__("r4") = (long)p;
  register long r5 __asm__("r5") = n;
  __asm__ volatile("sc" : "+r"(r0), "+r"(r3), "+r"(r4), "+r"(r5) : : "cr0", "memory");
  return r3;
}

int main(void)
{
  u32 n = run(s_out);
  if (n > OUT_WORDS) return 2;
  const char* p = (const char*)s_out;
  long left = (long)n * 4;
  while (left > 0) {
    long done = sysWrite(1, p, left);
    if (done <= 0) return 3;
    p += done;
    left -= done;
  }
  return 0;
}
