/* The interpreter's benchmark program: a table-driven CRC-32, a shell sort and a single-precision matrix loop,
   the kinds of loop the game's leftover untranslated code runs. run() records a checksum of each. */
#include "interp/harness.h"

#define CRC_BYTES 0x8000
#define CRC_ROUNDS 192
#define SORT_N 4096
#define SORT_ROUNDS 24
#define MAT_N 24
#define MAT_ROUNDS 240

static u32 s_table[256];
static unsigned char s_bytes[CRC_BYTES];
static u32 s_keys[SORT_N];
static float s_a[MAT_N * MAT_N], s_b[MAT_N * MAT_N], s_c[MAT_N * MAT_N];

static u32 crc32(u32 c, const unsigned char* p, u32 n)
{
  for (u32 i = 0; i < n; ++i)
    c = s_table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c;
}

static void shellSort(u32* v, u32 n)
{
  for (u32 gap = n / 2; gap > 0; gap /= 2)
    for (u32 i = gap; i < n; ++i) {
      u32 x = v[i], j = i;
      for (; j >= gap && v[j - gap] > x; j -= gap)
        v[j] = v[j - gap];
      v[j] = x;
    }
}

static void matMul(float* c, const float* a, const float* b)
{
  for (u32 i = 0; i < MAT_N; ++i)
    for (u32 j = 0; j < MAT_N; ++j) {
      float s = 0.0f;
      for (u32 k = 0; k < MAT_N; ++k)
        s += a[i * MAT_N + k] * b[k * MAT_N + j];
      c[i * MAT_N + j] = s;
    }
}

u32 run(u32* out)
{
  for (u32 i = 0; i < 256; ++i) {
    u32 c = i;
    for (int k = 0; k < 8; ++k)
      c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    s_table[i] = c;
  }
  u32 seed = 12345;
  for (u32 i = 0; i < CRC_BYTES; ++i) {
    seed = seed * 1103515245u + 12345u;
    s_bytes[i] = (unsigned char)(seed >> 16);
  }
  u32 crc = 0xFFFFFFFFu;
  for (u32 r = 0; r < CRC_ROUNDS; ++r)
    crc = crc32(crc, s_bytes, CRC_BYTES);
  out[0] = crc ^ 0xFFFFFFFFu;

  u32 sum = 0;
  for (u32 r = 0; r < SORT_ROUNDS; ++r) {
    for (u32 i = 0; i < SORT_N; ++i) {
      seed = seed * 1103515245u + 12345u;
      s_keys[i] = seed;
    }
    shellSort(s_keys, SORT_N);
    for (u32 i = 0; i < SORT_N; i += 97)
      sum = sum * 31 + s_keys[i];
  }
  out[1] = sum;

  for (u32 i = 0; i < MAT_N * MAT_N; ++i) {
    s_a[i] = (float)(i % 7) * 0.25f - 0.5f;
    s_b[i] = (float)(i % 5) * 0.125f + 0.25f;
  }
  for (u32 r = 0; r < MAT_ROUNDS; ++r) {
    matMul(s_c, s_a, s_b);
    matMul(s_a, s_c, s_b);
    /* About the inverse of what the two products multiply the entries by: they stay between 0.2 and 10 over
       all rounds (1/16 let them overflow to infinity by round 40, and the loop then measured NaN arithmetic). */
    for (u32 i = 0; i < MAT_N * MAT_N; ++i)
      s_a[i] *= 0.007f;
  }
  union { float f; u32 u; } v;
  u32 msum = 0;
  for (u32 i = 0; i < MAT_N * MAT_N; ++i) {
    v.f = s_a[i];
    msum = msum * 33 + v.u;
  }
  out[2] = msum;
  return 3;
}
