/* Reads the disc through the DVD interface registers alone, polling for the end of each transfer: the header, the
   file table, then every file, each reported with its length and a checksum of its bytes. */
#include "e2e/e2e_os.h"

#define DI ((volatile unsigned*)0xCC006000)
#define DI_STATUS 0
#define DI_CMD0 2
#define DI_CMD1 3
#define DI_CMD2 4
#define DI_DMA_ADDR 5
#define DI_DMA_LEN 6
#define DI_CONTROL 7
#define DI_TRANSFER_COMPLETE 0x10

static unsigned char s_header[32] __attribute__((aligned(32)));
static unsigned char s_fst[0x2000] __attribute__((aligned(32)));
static unsigned char s_file[0x10000] __attribute__((aligned(32)));

static unsigned be32(const unsigned char* p) { return (unsigned)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

/* Transfers are whole 32-byte blocks from 4-byte disc offsets. */
static int diRead(void* dst, unsigned length, unsigned offset) {
  length = (length + 31) & ~31u;
  DI[DI_STATUS] = DI_TRANSFER_COMPLETE; /* acknowledges the last one, interrupts masked */
  DI[DI_CMD0] = 0xA8000000;
  DI[DI_CMD1] = offset >> 2;
  DI[DI_CMD2] = length;
  DI[DI_DMA_ADDR] = (unsigned)dst & 0x3FFFFFFF;
  DI[DI_DMA_LEN] = length;
  DI[DI_CONTROL] = 1;
  while (DI[DI_CONTROL] & 1) {
  }
  return (DI[DI_STATUS] & DI_TRANSFER_COMPLETE) && DI[DI_DMA_LEN] == 0;
}

/* FNV-1a, 32 bits. */
static unsigned checksum(const unsigned char* p, unsigned n) {
  unsigned h = 2166136261u;
  for (unsigned i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

int main(void) {
  if (!diRead(s_header, 32, 0x420)) OSPanic(__FILE__, __LINE__, "header read failed");
  const unsigned fstOffset = be32(s_header + 4), fstSize = be32(s_header + 8);
  if (fstSize > sizeof s_fst) OSPanic(__FILE__, __LINE__, "file table of %u bytes", fstSize);
  if (!diRead(s_fst, fstSize, fstOffset)) OSPanic(__FILE__, __LINE__, "file table read failed");
  const unsigned entries = be32(s_fst + 8);
  const char* names = (const char*)s_fst + 12 * entries;
  unsigned files = 0;
  for (unsigned i = 1; i < entries; ++i) {
    const unsigned char* e = s_fst + 12 * i;
    if (e[0] != 0) continue; /* a directory */
    const unsigned offset = be32(e + 4), length = be32(e + 8);
    if (length > sizeof s_file) continue;
    if (!diRead(s_file, length, offset)) OSPanic(__FILE__, __LINE__, "read of entry %u failed", i);
    OSReport("dvd: %s %u bytes %08x\n", names + (be32(e) & 0xFFFFFF), length, checksum(s_file, length));
    ++files;
  }
  OSReport("dvd: %u files read\n", files);
  return 0;
}
