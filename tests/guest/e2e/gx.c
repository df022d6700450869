/* A triangle through the write-gather pipe: the CPU FIFO and the command processor's FIFO set up and linked on one
   buffer as the GX library does, then the vertex format, an XF load, a BP load, the triangle, a display-list call
   and a draw done, padded with NOPs to the burst's end; the program reports the pixel engine's finish status. The
   stream is tests/rt/hw/gx_fifo_test.cpp's TriangleStreamReachesTheBridgeAsWholeCommandsInOrder. */
#include "e2e/e2e_os.h"
#include "e2e/gx_pipe.h"

#define FIFO_SIZE 0x10000

static unsigned char s_fifo[FIFO_SIZE] __attribute__((aligned(32)));
static unsigned char s_list[96] __attribute__((aligned(32)));
static unsigned char s_stream[256];
static unsigned s_len;

static void put8(unsigned char* to, unsigned* at, unsigned v) { to[(*at)++] = (unsigned char)v; }

static void put32(unsigned char* to, unsigned* at, unsigned v) {
  for (int s = 24; s >= 0; s -= 8) put8(to, at, v >> s);
}

static void cpLoad(unsigned char* to, unsigned* at, unsigned reg, unsigned v) {
  put8(to, at, 0x08);
  put8(to, at, reg);
  put32(to, at, v);
}

static void bpLoad(unsigned char* to, unsigned* at, unsigned reg, unsigned v) {
  put8(to, at, 0x61);
  put8(to, at, reg);
  put8(to, at, v >> 16);
  put8(to, at, v >> 8);
  put8(to, at, v);
}

static void xfLoad(unsigned char* to, unsigned* at, unsigned address, unsigned values) {
  put8(to, at, 0x10);
  put8(to, at, (values - 1) >> 8);
  put8(to, at, values - 1);
  put8(to, at, address >> 8);
  put8(to, at, address);
  for (unsigned i = 0; i < values; ++i) put32(to, at, 0x3F800000 + i);
}

static void dlCall(unsigned char* to, unsigned* at, unsigned address, unsigned size) {
  put8(to, at, 0x40);
  put32(to, at, address);
  put32(to, at, size);
}

/* count vertices of vertexSize bytes, the bytes counting up from seed. */
static void draw(unsigned char* to, unsigned* at, unsigned op, unsigned count, unsigned vertexSize, unsigned seed) {
  put8(to, at, op);
  put8(to, at, count >> 8);
  put8(to, at, count);
  for (unsigned i = 0; i < count * vertexSize; ++i) put8(to, at, seed + i);
}

int main(void) {
  /* The display list: a BP load, a strip, and a nested call that must not be followed; NOPs to its end. */
  unsigned l = 0;
  bpLoad(s_list, &l, 0x28, 0x123456);
  draw(s_list, &l, 0x98, 4, 16, 0x40);
  dlCall(s_list, &l, phys(s_list), 32);
  while (l < sizeof s_list) put8(s_list, &l, 0);
  /* The list is read from memory, not from the data cache. */
  dcStoreRange(s_list, sizeof s_list);

  PE_CTRL = PE_FINISH_STATUS; /* clears a finish left from before, interrupts off */
  setUpFifo(phys(s_fifo), FIFO_SIZE);

  cpLoad(s_stream, &s_len, 0x50, 1u << 9 | 1u << 13);
  cpLoad(s_stream, &s_len, 0x60, 0);
  cpLoad(s_stream, &s_len, 0x70, 1u | 4u << 1 | 5u << 14);
  xfLoad(s_stream, &s_len, 0x0000, 12);
  bpLoad(s_stream, &s_len, 0x00, 0x000010);
  draw(s_stream, &s_len, 0x90, 3, 16, 1);
  dlCall(s_stream, &s_len, phys(s_list), sizeof s_list);
  bpLoad(s_stream, &s_len, 0x45, 0x000002);
  pipeBytes(s_stream, s_len);
  /* GXFlush: NOPs to the end of the burst. */
  static const unsigned char s_nops[32];
  pipeBytes(s_nops, (32 - s_len % 32) % 32);

  const unsigned finished = (PE_CTRL & PE_FINISH_STATUS) != 0;
  PE_CTRL = PE_FINISH_STATUS;
  OSReport("gx: %u bytes piped, draw done %s\n", s_len, finished ? "yes" : "no");
  return 0;
}
