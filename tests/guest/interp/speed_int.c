/* An integer-heavy benchmark program of our own for guest_speed_bench: table lookups (a tabulation hash and a
   byte-driven state machine), a quicksort whose branches follow the data, and float and double maths (a spring
   integration and Newton square roots). The same source is also built for the host, so everything here is
   exact C with one result on both: no library calls, no contraction (both builds compile with
   -ffp-contract=off), no denormals. run() records a checksum of each part. */
#include "interp/harness.h"

#define HASH_WORDS 0x4000
#define HASH_ROUNDS 240
#define TEXT_BYTES 0x8000
#define TEXT_ROUNDS 120
#define SORT_N 8192
#define SORT_ROUNDS 50
#define BODIES 64
#define STEPS 3000
#define ROOTS 200000

static u32 s_tab[4][256];
static unsigned char s_sbox[256];
static unsigned char s_next[8][256];
static u32 s_words[HASH_WORDS];
static unsigned char s_text[TEXT_BYTES];
static u32 s_keys[SORT_N];
static float s_pos[BODIES], s_vel[BODIES];

static u32 s_seed;

static u32 rnd(void)
{
  s_seed = s_seed * 1664525u + 1013904223u;
  return s_seed;
}

/* Tabulation hashing: four table lookups and a substitution per word. */
static u32 hashWords(const u32* v, u32 n, u32 h)
{
  for (u32 i = 0; i < n; ++i) {
    const u32 x = v[i] ^ h;
    h = s_tab[0][x & 0xFF] ^ s_tab[1][(x >> 8) & 0xFF] ^ s_tab[2][(x >> 16) & 0xFF] ^ s_tab[3][x >> 24];
    h = (h << 5 | h >> 27) + s_sbox[h & 0xFF];
  }
  return h;
}

/* A scanner over text: a transition table picks the state, and each state counts something different. */
static u32 scanText(const unsigned char* p, u32 n, u32 counts[8])
{
  u32 state = 0, len = 0, longest = 0;
  for (u32 i = 0; i < n; ++i) {
    const unsigned char ch = p[i];
    state = s_next[state][ch];
    counts[state] += 1;
    if (state == 1) {
      ++len;
    } else {
      if (len > longest) longest = len;
      len = 0;
    }
  }
  return longest;
}

static void insertionSort(u32* v, int lo, int hi)
{
  for (int i = lo + 1; i <= hi; ++i) {
    const u32 x = v[i];
    int j = i - 1;
    while (j >= lo && v[j] > x) {
      v[j + 1] = v[j];
      --j;
    }
    v[j + 1] = x;
  }
}

static void quickSort(u32* v, int lo, int hi)
{
  while (hi - lo > 16) {
    const int mid = lo + (hi - lo) / 2;
    u32 a = v[lo], b = v[mid], c = v[hi];
    /* Median of three. */
    const u32 pivot = a < b ? (b < c ? b : (a < c ? c : a)) : (a < c ? a : (b < c ? c : b));
    int i = lo, j = hi;
    while (i <= j) {
      while (v[i] < pivot) ++i;
      while (v[j] > pivot) --j;
      if (i <= j) {
        const u32 t = v[i];
        v[i] = v[j];
        v[j] = t;
        ++i;
        --j;
      }
    }
    /* The smaller side first keeps the recursion shallow. */
    if (j - lo < hi - i) {
      quickSort(v, lo, j);
      lo = i;
    } else {
      quickSort(v, i, hi);
      hi = j;
    }
  }
  insertionSort(v, lo, hi);
}

/* Damped springs towards the origin, in single precision. */
static void springs(float dt)
{
  for (u32 s = 0; s < STEPS; ++s)
    for (u32 i = 0; i < BODIES; ++i) {
      const float left = s_pos[(i + BODIES - 1) % BODIES], right = s_pos[(i + 1) % BODIES];
      const float force = -4.0f * s_pos[i] + 0.5f * (left + right) - 0.125f * s_vel[i];
      s_vel[i] += force * dt;
      s_pos[i] += s_vel[i] * dt;
    }
}

/* Square roots by Newton's method in double precision, started from a power of two near the root. */
static double newtonRoot(double x)
{
  double r = 1.0;
  while (r * r * 4.0 < x) r *= 2.0;
  while (r * r > x * 4.0) r *= 0.5;
  for (int k = 0; k < 6; ++k) r = 0.5 * (r + x / r);
  return r;
}

static u32 bitsOfFloat(float f)
{
  union { float f; u32 u; } v;
  v.f = f;
  return v.u;
}

static u32 foldDouble(double d)
{
  union { double d; u64 u; } v;
  v.d = d;
  return (u32)(v.u >> 32) ^ (u32)v.u;
}

u32 run(u32* out)
{
  s_seed = 2024;
  for (u32 t = 0; t < 4; ++t)
    for (u32 i = 0; i < 256; ++i) s_tab[t][i] = rnd();
  for (u32 i = 0; i < 256; ++i) s_sbox[i] = (unsigned char)i;
  for (u32 i = 255; i > 0; --i) {
    const u32 j = rnd() % (i + 1);
    const unsigned char t = s_sbox[i];
    s_sbox[i] = s_sbox[j];
    s_sbox[j] = t;
  }
  for (u32 i = 0; i < HASH_WORDS; ++i) s_words[i] = rnd();
  u32 h = 0x9E3779B9u;
  for (u32 r = 0; r < HASH_ROUNDS; ++r) h = hashWords(s_words, HASH_WORDS, h);
  out[0] = h;

  /* States: 0 space, 1 letter, 2 digit, 3 punctuation, 4 after a full stop, 5-7 inside brackets by depth. */
  for (u32 s = 0; s < 8; ++s)
    for (u32 ch = 0; ch < 256; ++ch) {
      unsigned char n = 3;
      if (ch == ' ' || ch == '\n') n = s == 4 ? 4 : 0;
      else if ((ch | 0x20) >= 'a' && (ch | 0x20) <= 'z') n = 1;
      else if (ch >= '0' && ch <= '9') n = 2;
      else if (ch == '.') n = 4;
      else if (ch == '(') n = s >= 5 ? (s == 7 ? 7 : s + 1) : 5;
      else if (ch == ')') n = s > 5 ? s - 1 : 0;
      s_next[s][ch] = n;
    }
  static const char kAlphabet[] = "etaoin shrdlu cmfwyp vbgkqjxz ETAOIN 0123456789 .,;:() \n";
  for (u32 i = 0; i < TEXT_BYTES; ++i) {
    const u32 r = rnd();
    s_text[i] = (unsigned char)kAlphabet[(r >> 8) % (sizeof kAlphabet - 1)];
  }
  u32 counts[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  u32 longest = 0;
  for (u32 r = 0; r < TEXT_ROUNDS; ++r) {
    longest += scanText(s_text, TEXT_BYTES, counts);
    s_text[(r * 7919) % TEXT_BYTES] = (unsigned char)'(';
  }
  u32 csum = longest;
  for (u32 s = 0; s < 8; ++s) csum = csum * 131 + counts[s];
  out[1] = csum;

  u32 ssum = 0;
  for (u32 r = 0; r < SORT_ROUNDS; ++r) {
    for (u32 i = 0; i < SORT_N; ++i) s_keys[i] = r & 1 ? rnd() >> (r & 7) : rnd() % 1000u;
    quickSort(s_keys, 0, SORT_N - 1);
    for (u32 i = 1; i < SORT_N; ++i)
      if (s_keys[i - 1] > s_keys[i]) ssum = 0xDEADu;
    for (u32 i = 0; i < SORT_N; i += 61) ssum = ssum * 31 + s_keys[i];
  }
  out[2] = ssum;

  for (u32 i = 0; i < BODIES; ++i) {
    s_pos[i] = (float)((int)(rnd() % 2001u) - 1000) * 0.001f;
    s_vel[i] = 0.0f;
  }
  springs(0.01f);
  u32 fsum = 0;
  for (u32 i = 0; i < BODIES; ++i) fsum = fsum * 33 + bitsOfFloat(s_pos[i]) + bitsOfFloat(s_vel[i]);
  out[3] = fsum;

  double total = 0.0;
  u32 dsum = 0;
  for (u32 i = 1; i <= ROOTS; ++i) {
    const double r = newtonRoot((double)i * 1.5 + 0.25);
    total += r;
    dsum = dsum * 7 + (u32)(int)(r * 1024.0);
  }
  out[4] = dsum;
  out[5] = foldDouble(total);
  return 6;
}
