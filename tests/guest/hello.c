/* Freestanding guest program: CRC-32 of "123456789" (the check input every CRC-32 implementation is measured
   against), printed through the PowerPC Linux write syscall, with the CRC's low byte as the exit status. It
   reads constant data (the input), initialized data (the initial value) and zeroed data (the table), so a
   loader that drops or misplaces one of them gives a wrong answer rather than a right one by luck. */

typedef unsigned int u32;

#define SYS_EXIT 1
#define SYS_WRITE 4

static const char s_input[] = "123456789";
static volatile u32 s_initial = 0xFFFFFFFFu;
static u32 s_table[256];

static long sysCall3(long nr, long a, long b, long c)
{
  register long r0 __asm__("r0") = nr;
  register long r3 __asm__("r3") = a;
  register long r4 __asm__("r4") = b;
  register long r5 __asm__("r5") = c;
  __asm__ volatile("sc" : "+r"(r0), "+r"(r3), "+r"(r4), "+r"(r5) : : "cr0", "memory");
  return r3;
}

static void buildTable(void)
{
  for (u32 i = 0; i < 256; ++i) {
    u32 c = i;
    for (int k = 0; k < 8; ++k)
      c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    s_table[i] = c;
  }
}

static u32 crc32(const char* p, u32 n)
{
  u32 c = s_initial;
  for (u32 i = 0; i < n; ++i)
    c = s_table[(c ^ (unsigned char)p[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

int main(void)
{
  buildTable();
  u32 crc = crc32(s_input, sizeof s_input - 1);

  static const char prefix[] = "crc32=";
  char line[sizeof prefix - 1 + 8 + 1];
  u32 n = 0;
  for (; n < sizeof prefix - 1; ++n)
    line[n] = prefix[n];
  for (int shift = 28; shift >= 0; shift -= 4)
    line[n++] = "0123456789abcdef"[(crc >> shift) & 0xF];
  line[n++] = '\n';

  sysCall3(SYS_WRITE, 1, (long)line, n);
  sysCall3(SYS_EXIT, (long)(crc & 0xFF), 0, 0);
  return 0;
}
