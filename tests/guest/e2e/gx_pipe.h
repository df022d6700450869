/* The write-gather pipe and the command FIFO as the GX library drives them, for the GX test programs: the CPU
   FIFO and the command processor's FIFO set up and linked on one buffer, stores of 1, 2 and 4 bytes into the pipe,
   the register loads in their command forms, and the draw-done wait. */
#pragma once

#define CP16(reg) (*(volatile unsigned short*)(0xCC000000 + (reg)))
#define PE_CTRL (*(volatile unsigned short*)0xCC00100A)
#define PI_FIFO ((volatile unsigned*)0xCC003000)
#define PIPE32 (*(volatile unsigned*)0xCC008000)
#define PIPE16 (*(volatile unsigned short*)0xCC008000)
#define PIPE8 (*(volatile unsigned char*)0xCC008000)
#define CP_CR_READ 0x01
#define CP_CR_LINK 0x10
#define PE_FINISH_STATUS 0x8

static inline unsigned phys(const void* p) { return (unsigned)p & 0x3FFFFFFF; }

/* The registers are 16 bits wide: the low half first, as the GX library writes them. */
static inline void cpWrite32(unsigned reg, unsigned v) {
  CP16(reg) = (unsigned short)v;
  CP16(reg + 2) = (unsigned short)(v >> 16);
}

/* Also drops whatever half-cut command the processor still held: its read pointer is written anew. */
static inline void setUpFifo(unsigned base, unsigned size) {
  CP16(0x02) = 0;
  PI_FIFO[3] = base;
  PI_FIFO[4] = base + size - 32;
  PI_FIFO[5] = base;
  cpWrite32(0x20, base);
  cpWrite32(0x24, base + size - 32);
  cpWrite32(0x28, size - 0x4000);
  cpWrite32(0x2C, size / 2);
  cpWrite32(0x38, base);
  cpWrite32(0x34, base);
  CP16(0x02) = CP_CR_READ | CP_CR_LINK;
}

/* Whole words where it can, then a half and a byte, as the GX library stores. */
static inline void pipeBytes(const unsigned char* b, unsigned n) {
  unsigned i = 0;
  for (; i + 4 <= n; i += 4) PIPE32 = (unsigned)b[i] << 24 | b[i + 1] << 16 | b[i + 2] << 8 | b[i + 3];
  if (i + 2 <= n) {
    PIPE16 = (unsigned short)(b[i] << 8 | b[i + 1]);
    i += 2;
  }
  if (i < n) PIPE8 = b[i];
}

static inline void gxBp(unsigned reg, unsigned v) {
  PIPE8 = 0x61;
  PIPE32 = reg << 24 | (v & 0xFFFFFF);
}

static inline void gxCp(unsigned reg, unsigned v) {
  PIPE8 = 0x08;
  PIPE8 = (unsigned char)reg;
  PIPE32 = v;
}

static inline void gxXf(unsigned address, const unsigned* words, unsigned n) {
  PIPE8 = 0x10;
  PIPE32 = (n - 1) << 16 | address;
  for (unsigned i = 0; i < n; ++i) PIPE32 = words[i];
}

static inline void gxXf1(unsigned address, unsigned word) { gxXf(address, &word, 1); }

static inline unsigned floatBits(float f) {
  union {
    float f;
    unsigned u;
  } w;
  w.f = f;
  return w.u;
}

/* GXFlush: a burst of NOPs pushes out whatever the pipe still holds. */
static inline void gxFlush(void) {
  for (int i = 0; i < 8; ++i) PIPE32 = 0;
}

/* GXDrawDone: the finish token, then a wait for the pixel engine to report it. */
static inline void gxDrawDone(void) {
  PE_CTRL = PE_FINISH_STATUS;
  gxBp(0x45, 0x000002);
  gxFlush();
  while (!(PE_CTRL & PE_FINISH_STATUS)) {
  }
  PE_CTRL = PE_FINISH_STATUS;
}

/* Stores reach memory before the graphics side reads them. */
static inline void dcStoreRange(const void* p, unsigned n) {
  for (unsigned a = 0; a < n; a += 32) __asm__ volatile("dcbf 0, %0" : : "r"((const char*)p + a) : "memory");
  __asm__ volatile("sync" : : : "memory");
}
