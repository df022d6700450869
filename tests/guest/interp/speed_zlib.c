/* zlib's deflate and inflate over a generated buffer, for guest_speed_bench: built with zlib's own source (Z_SOLO,
   so without a C library) for the guest at -O2 and -Os and for the host at -O2. The allocator is a bump heap of
   our own, emptied before every stream. run() records the compressed sizes, checksums of the compressed bytes
   and whether every inflated buffer is the original. */
#include "interp/harness.h"

#include "zlib.h"

#define DATA_BYTES 0x60000
#define HEAP_BYTES 0x80000

static unsigned char s_data[DATA_BYTES];
static unsigned char s_packed[DATA_BYTES + DATA_BYTES / 8 + 64];
static unsigned char s_unpacked[DATA_BYTES];
static unsigned char s_heap[HEAP_BYTES] __attribute__((aligned(16)));
static u32 s_heapUsed;

static voidpf heapAlloc(voidpf opaque, uInt items, uInt size)
{
  (void)opaque;
  const u32 n = ((u32)items * (u32)size + 15u) & ~15u;
  if (n > HEAP_BYTES - s_heapUsed) return Z_NULL;
  voidpf p = s_heap + s_heapUsed;
  s_heapUsed += n;
  return p;
}

static void heapFree(voidpf opaque, voidpf p)
{
  (void)opaque;
  (void)p;
}

/* Text-like data with repeats at every distance deflate looks at, and stretches of noise it cannot shrink. */
static void makeData(void)
{
  static const char* const kWords[] = {"the ", "quick ", "brown ", "fox ", "jumps ", "over ", "lazy ", "dog ",
                                       "and ", "then ", "runs ", "far ", "away ", "from ", "a ", "sleepy ",
                                       "cat.\n", "zlib ", "deflate ", "inflate "};
  u32 seed = 77, i = 0;
  while (i < DATA_BYTES) {
    seed = seed * 1103515245u + 12345u;
    const u32 r = seed >> 8;
    if ((r & 31) == 0) {
      for (u32 k = 0; k < 24 && i < DATA_BYTES; ++k) {
        seed = seed * 1103515245u + 12345u;
        s_data[i++] = (unsigned char)(seed >> 16);
      }
    } else if ((r & 31) < 4 && i > 300) {
      const u32 from = i - 1 - (r >> 5) % 300, len = 4 + (r >> 14) % 20;
      for (u32 k = 0; k < len && i < DATA_BYTES; ++k) s_data[i++] = s_data[from + k];
    } else {
      const char* w = kWords[(r >> 5) % (sizeof kWords / sizeof kWords[0])];
      while (*w && i < DATA_BYTES) s_data[i++] = (unsigned char)*w++;
    }
  }
}

static int pack(int level, uLong* packedLen)
{
  z_stream s;
  s_heapUsed = 0;
  s.zalloc = heapAlloc;
  s.zfree = heapFree;
  s.opaque = Z_NULL;
  if (deflateInit(&s, level) != Z_OK) return 0;
  s.next_in = s_data;
  s.avail_in = DATA_BYTES;
  s.next_out = s_packed;
  s.avail_out = sizeof s_packed;
  const int rc = deflate(&s, Z_FINISH);
  *packedLen = s.total_out;
  deflateEnd(&s);
  return rc == Z_STREAM_END;
}

static int unpack(uLong packedLen)
{
  z_stream s;
  s_heapUsed = 0;
  s.zalloc = heapAlloc;
  s.zfree = heapFree;
  s.opaque = Z_NULL;
  s.next_in = s_packed;
  s.avail_in = (uInt)packedLen;
  if (inflateInit(&s) != Z_OK) return 0;
  s.next_out = s_unpacked;
  s.avail_out = DATA_BYTES;
  const int rc = inflate(&s, Z_FINISH);
  const uLong n = s.total_out;
  inflateEnd(&s);
  return rc == Z_STREAM_END && n == DATA_BYTES;
}

u32 run(u32* out)
{
  static const int kLevels[] = {1, 6, 9};
  makeData();
  u32 n = 0;
  for (u32 l = 0; l < sizeof kLevels / sizeof kLevels[0]; ++l) {
    uLong packedLen = 0;
    const int packed = pack(kLevels[l], &packedLen);
    int same = 0;
    /* Inflate is the faster half: it runs more often, so that both weigh about the same. */
    for (int k = 0; k < 4 && packed; ++k) {
      for (u32 i = 0; i < DATA_BYTES; i += 4096) s_unpacked[i] = 0;
      same = unpack(packedLen);
      for (u32 i = 0; same && i < DATA_BYTES; ++i)
        if (s_unpacked[i] != s_data[i]) same = 0;
    }
    out[n++] = (u32)packedLen;
    out[n++] = (u32)adler32(1, s_packed, (uInt)packedLen);
    out[n++] = (u32)same;
  }
  out[n++] = (u32)adler32(0, s_data, DATA_BYTES) ^ (u32)crc32(0, s_data, DATA_BYTES);
  return n;
}
