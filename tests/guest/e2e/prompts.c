/* The button prompts' stand-ins: four one-colour 32 x 32 RGBA8 textures (tests/guest/e2e/prompts_scene.h) drawn as
   quads through the gather pipe on the picture programs' frame, a few frames as fast as they go, then one frame a
   retrace for a minute. */
#include "e2e/e2e_os.h"
#include "e2e/gx_pipe.h"
#include "e2e/picture_draw.h"
#include "e2e/prompts_scene.h"

#define VI_DI0 (*(volatile unsigned short*)(0xCC002030)) /* high half: bit 12 enable, bit 15 status */

static unsigned char s_textures[4][PROMPT_TEX_BYTES] __attribute__((aligned(32)));

static void pipeFloat(float f) { PIPE32 = floatBits(f); }

/* Vertex format 1 as the picture programs set it: position xyz f32, colour RGBA8, coordinate st f32; TEV stage 0
   takes the texture's colour and alpha, sampled nearest and clamped. Two triangles a quad. */
static void quad(unsigned i) {
  gxCp(0x50, 1u << 9 | 1u << 13);
  gxCp(0x60, 1);
  gxXf1(0x1008, 1 | 1u << 4);
  gxCp(0x71, 1u | 4u << 1 | 1u << 13 | 5u << 14 | 1u << 21 | 4u << 22 | 1u << 30);
  gxCp(0x81, 1u << 31);
  gxCp(0x91, 0);
  gxBp(0x30, PROMPT_TEX_SIZE - 1);
  gxBp(0x31, PROMPT_TEX_SIZE - 1);
  gxBp(0x80, 0x000000);
  gxBp(0x84, 0x000000);
  gxBp(0x88, (PROMPT_TEX_SIZE - 1) | (PROMPT_TEX_SIZE - 1) << 10 | 6u << 20); /* RGBA8 */
  gxBp(0x8C, 0);
  gxBp(0x90, 0);
  gxBp(0x94, phys(s_textures[i]) >> 5);
  gxBp(0x28, 0x380040);
  gxBp(0xC0, 0x08FFF8);
  gxBp(0xC1, 0x08FFC0);
  const float x0 = (float)promptQuadX(i), y0 = PROMPT_QUAD_Y;
  const float x1 = x0 + PROMPT_QUAD_SIZE, y1 = y0 + PROMPT_QUAD_SIZE;
  const float corners[6][4] = {{x0, y0, 0, 0}, {x1, y0, 1, 0}, {x0, y1, 0, 1},
                               {x1, y0, 1, 0}, {x1, y1, 1, 1}, {x0, y1, 0, 1}};
  PIPE8 = 0x91;
  PIPE16 = 6;
  for (unsigned v = 0; v < 6; ++v) {
    pipeFloat(corners[v][0]);
    pipeFloat(corners[v][1]);
    pipeFloat(-1.0f);
    PIPE32 = 0xFFFFFFFF;
    pipeFloat(corners[v][2]);
    pipeFloat(corners[v][3]);
  }
}

static void frame(void) {
  pictureState();
  for (unsigned i = 0; i < 4; ++i) quad(i);
  pictureCopy();
  gxDrawDone();
}

int main(void) {
  for (unsigned i = 0; i < 4; ++i) {
    promptTexels(i, s_textures[i]);
    dcStoreRange(s_textures[i], PROMPT_TEX_BYTES);
  }
  pictureSetUp();
  for (unsigned f = 0; f < 3; ++f) frame();
  OSReport("prompts: %u frames drawn\n", 3u);
  VI_DI0 = 0x1000;
  for (unsigned seen = 0; seen < 3600;) {
    if (VI_DI0 & 0x8000) {
      VI_DI0 = 0x1000; /* acknowledges */
      ++seen;
      frame();
    }
  }
  VI_DI0 = 0;
  return 0;
}
