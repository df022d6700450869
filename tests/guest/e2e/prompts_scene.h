/* The prompt programs' scene, in EFB pixels: four 32 x 32 RGBA8 textures standing in for the game's GameCube A, B,
   X and Y prompts, each of one colour, drawn as 128 x 128 quads in a row on the picture programs' clear colour.
   Read by the guest program that draws it (tests/guest/e2e/prompts.c) and by the on-screen test, which hashes the
   same texels and models what the replaced prompts must look like. Plain C. */
#pragma once

#define PROMPT_TEX_SIZE 32
#define PROMPT_TEX_BYTES (PROMPT_TEX_SIZE * PROMPT_TEX_SIZE * 4)
#define PROMPT_QUAD_SIZE 128
#define PROMPT_QUAD_Y 176

/* Red, green, blue, alpha of each texture: the content its hash is taken from. */
static const unsigned char kPromptColours[4][4] = {
    {0xC0, 0x20, 0x20, 0xFF}, {0x20, 0xC0, 0x20, 0xFF}, {0x20, 0x20, 0xC0, 0xFF}, {0xC0, 0xC0, 0x20, 0xFF}};

/* The left edge of quad i. */
static inline unsigned promptQuadX(unsigned i) { return 48 + i * 144; }

/* The texels of texture i in the console's RGBA8 layout: 4 x 4 blocks of 64 bytes, alpha and red of the block's
   16 texels, then green and blue. */
static inline void promptTexels(unsigned i, unsigned char* out) {
  const unsigned char* c = kPromptColours[i];
  for (unsigned block = 0; block < PROMPT_TEX_BYTES / 64; ++block) {
    for (unsigned t = 0; t < 16; ++t) {
      out[block * 64 + 2 * t] = c[3];
      out[block * 64 + 2 * t + 1] = c[0];
      out[block * 64 + 32 + 2 * t] = c[1];
      out[block * 64 + 32 + 2 * t + 1] = c[2];
    }
  }
}
