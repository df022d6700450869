#include "e2e/picture_draw.h"

#include "e2e/gx_pipe.h"
#include "e2e/picture_scene.h"

#ifndef PIC_SCENE
#define PIC_SCENE 1
#endif

#define VI16(reg) (*(volatile unsigned short*)(0xCC002000 + (reg)))
#define VI_DI0 VI16(0x30) /* high half: bit 12 enable, bit 15 status */
#define FIFO_SIZE 0x10000
#define XFB_STRIDE (PIC_EFB_WIDTH * 2)

static unsigned char s_fifo[FIFO_SIZE] __attribute__((aligned(32)));
static unsigned char s_xfb[XFB_STRIDE * PIC_EFB_HEIGHT] __attribute__((aligned(32)));
static unsigned char s_texture[PIC_TEX_SIZE * PIC_TEX_SIZE * 2] __attribute__((aligned(32)));

static const unsigned kIdentity[12] = {0x3F800000, 0, 0, 0, 0, 0x3F800000, 0, 0, 0, 0, 0x3F800000, 0};

/* One 4 x 4 block of 32 bytes per quadrant, blocks in rows: the RGB565 layout of the console. */
static void buildTexture(void) {
  for (unsigned block = 0; block < 4; ++block) {
    const unsigned short c = kPicTexQuadrants[block];
    for (unsigned t = 0; t < 16; ++t) {
      s_texture[block * 32 + 2 * t] = (unsigned char)(c >> 8);
      s_texture[block * 32 + 2 * t + 1] = (unsigned char)c;
    }
  }
  dcStoreRange(s_texture, sizeof s_texture);
}

/* 240 lines a field, interlaced, the top field at the frame buffer (in 32-byte units, bit 12). */
static void setUpVideo(void) {
  const unsigned units = phys(s_xfb) >> 5;
  VI16(0x00) = 240 << 4 | 6;
  VI16(0x02) = 1;
  VI16(0x1C) = (unsigned short)(0x1000 | units >> 16);
  VI16(0x1E) = (unsigned short)units;
}

void pictureSetUp(void) {
  buildTexture();
  setUpVideo();
  PE_CTRL = PE_FINISH_STATUS; /* clears a finish left from before, interrupts off */
  setUpFifo(phys(s_fifo), FIFO_SIZE);
}

/* Everything a frame relies on, every frame, so that no earlier command (a damaged stream's above all) is left
   in effect. */
void pictureState(void) {
  gxBp(0xFE, 0xFFFFFF); /* no write mask pending */
  gxBp(0x43, 0x000040); /* RGB8 with 24-bit depth, depth compared before texturing */
  gxBp(0x40, 0x000000); /* no depth test or update */
  gxBp(0x41, 0x0004B8); /* no blending; colour and alpha updates on */
  gxBp(0x42, 0x000000);
  gxBp(0xF3, 0x3F0000); /* both alpha comparisons always */
  gxBp(0xF1, 0x000000); /* no fog */
  gxBp(0xE8, 0x000156);
  gxBp(0x00, 0x000011); /* one coordinate, one colour channel, one TEV stage, no culling, no indirect stage */
  gxBp(0x10, 0x000000);
  gxBp(0x20, 0x156156); /* scissor 0, 0, 640, 480 with no box offset */
  gxBp(0x21, 0x3D5335);
  gxBp(0x59, 0x0D5755);
  gxBp(0x30, PIC_TEX_SIZE - 1);
  gxBp(0x31, PIC_TEX_SIZE - 1);
  /* Swap tables RGBA, RRRA, GGGA, BBBA; konstant selects as the library's defaults. */
  static const unsigned kSwap[8] = {0x4, 0xE, 0x0, 0xC, 0x5, 0xD, 0xA, 0xE};
  for (unsigned i = 0; i < 8; ++i) gxBp(0xF6 + i, kSwap[i] | 6u << 4 | 6u << 14);

  gxXf(0x0000, kIdentity, 12);  /* position matrix 0 */
  gxXf(0x00F0, kIdentity, 12);  /* texture matrix 60 */
  gxXf(0x05F4, kIdentity, 12);  /* post-transform matrix 125 */
  /* Orthographic: x 0..640 and y 0..480 (down) to the clip square, z -1 half way into the depth range. */
  const unsigned projection[7] = {floatBits(2.0f / PIC_EFB_WIDTH), floatBits(-1.0f), floatBits(-2.0f / PIC_EFB_HEIGHT),
                                  floatBits(1.0f), floatBits(-0.5f), floatBits(-1.0f), 1};
  gxXf(0x1020, projection, 7);
  const unsigned viewport[6] = {floatBits(PIC_EFB_WIDTH / 2), floatBits(-PIC_EFB_HEIGHT / 2), floatBits(16777215.0f),
                                floatBits(PIC_EFB_WIDTH / 2 + 340), floatBits(PIC_EFB_HEIGHT / 2 + 340),
                                floatBits(16777215.0f)};
  gxXf(0x101A, viewport, 6);
  gxXf1(0x1005, 0);           /* clipping on */
  gxXf1(0x1009, 1);           /* one colour channel */
  gxXf1(0x100A, 0x000000FF);  /* ambient black */
  gxXf1(0x100C, 0xFFFFFFFF);  /* material white */
  gxXf1(0x100E, 0x401);       /* colour 0: vertex colour, no lighting */
  gxXf1(0x1010, 0x401);
  gxXf1(0x100F, 0x400);
  gxXf1(0x1011, 0x400);
  gxXf1(0x103F, 1);
  gxXf1(0x1040, 0x280);       /* coordinate 0 from vertex coordinate 0 through a 2x4 matrix */
  gxXf1(0x1050, 61);          /* post-transform matrix 125 */
  gxCp(0x30, 60u << 6);       /* position matrix 0, texture matrix 60 */
  gxXf1(0x1018, 60u << 6);
  gxCp(0x40, 60u | 60u << 6 | 60u << 12 | 60u << 18);
  gxXf1(0x1019, 60u | 60u << 6 | 60u << 12 | 60u << 18);
}

static void vertexXyz(const float* xy) {
  PIPE32 = floatBits(xy[0]);
  PIPE32 = floatBits(xy[1]);
  PIPE32 = floatBits(-1.0f);
}

static void rgba(const unsigned char* c) { PIPE32 = (unsigned)c[0] << 24 | c[1] << 16 | c[2] << 8 | c[3]; }

/* Vertex format 0 (coloured) or 1 (textured): direct position xyz f32 and colour RGBA8, with texture coordinate 0
   (st f32) when textured. TEV stage 0 passes the rasterised colour, or replaces it with the texture, sampled
   nearest and clamped. */
static void triangle(unsigned textured) {
  static const unsigned char kWhite[4] = {255, 255, 255, 255};
  gxCp(0x50, 1u << 9 | 1u << 13);
  gxCp(0x60, textured);
  gxXf1(0x1008, 1 | textured << 4);  /* colours and coordinates the transform unit receives */
  gxCp(0x70 + textured, 1u | 4u << 1 | 1u << 13 | 5u << 14 | (textured ? 1u << 21 | 4u << 22 : 0) | 1u << 30);
  gxCp(0x80 + textured, 1u << 31);
  gxCp(0x90 + textured, 0);
  if (textured) {
    gxBp(0x80, 0x000000);
    gxBp(0x84, 0x000000);
    gxBp(0x88, (PIC_TEX_SIZE - 1) | (PIC_TEX_SIZE - 1) << 10 | 4u << 20);  /* RGB565 */
    gxBp(0x8C, 0);
    gxBp(0x90, 0);
    gxBp(0x94, phys(s_texture) >> 5);
  }
  gxBp(0x28, textured ? 0x380040 : 0x380000);  /* stage 0: map 0 with coordinate 0 or none; stage 1 unused */
  gxBp(0xC0, textured ? 0x08FFF8 : 0x08FFFA);  /* colour = texture or rasterised colour */
  gxBp(0xC1, textured ? 0x08FFC0 : 0x08FFD0);  /* alpha likewise */
  PIPE8 = 0x90 | textured;
  PIPE16 = 3;
  for (unsigned v = 0; v < 3; ++v) {
    vertexXyz(textured ? kPicTexturedXy[v] : kPicColouredXy[v]);
    rgba(textured ? kWhite : kPicColouredRgba[v]);
    if (textured) {
      PIPE32 = floatBits(kPicTexturedSt[v][0]);
      PIPE32 = floatBits(kPicTexturedSt[v][1]);
    }
  }
}

/* The whole EFB to the frame buffer the video interface shows, clearing it to the scene's clear colour. */
void pictureCopy(void) {
  gxBp(0x4F, kPicClear[0] | (unsigned)kPicClear[3] << 8);
  gxBp(0x50, kPicClear[2] | (unsigned)kPicClear[1] << 8);
  gxBp(0x51, 0xFFFFFF);
  gxBp(0x49, 0);
  gxBp(0x4A, (PIC_EFB_WIDTH - 1) | (PIC_EFB_HEIGHT - 1) << 10);
  gxBp(0x4B, phys(s_xfb) >> 5);
  gxBp(0x4D, XFB_STRIDE >> 5);
  gxBp(0x4E, 0x100);
  gxBp(0x52, 0x4000 | 1u << 11 | 3u);
}

void pictureFrameWith(const unsigned* bp, unsigned n) {
  pictureState();
  for (unsigned i = 0; i < n; ++i) gxBp(bp[i] >> 24, bp[i]);
  if (PIC_SCENE) {
    triangle(0);
    triangle(1);
  }
  pictureCopy();
  gxDrawDone();
}

void pictureFrame(void) {
  pictureState();
  if (PIC_SCENE) {
    triangle(0);
    triangle(1);
  }
  pictureCopy();
  gxDrawDone();
}

void pictureShow(unsigned retraces) {
  VI_DI0 = 0x1000;
  for (unsigned seen = 0; seen < retraces;) {
    if (VI_DI0 & 0x8000) {
      VI_DI0 = 0x1000; /* acknowledges */
      ++seen;
      pictureFrame();
    }
  }
  VI_DI0 = 0;
}
