/* A damaged command stream: bytes of pseudo-random sequences of several seeds stored into the gather pipe in
   stores of 1, 2 and 4 bytes, in bursts each followed by the FIFO set up anew as a game recovering from a GPU hang
   does (so that a long command cut from random bytes swallows only its own burst); then frames of the picture
   programs' scene (tests/guest/e2e/picture_draw.c) carrying register values the console leaves undefined; then the
   scene itself, which must still draw. */
#include "e2e/e2e_os.h"
#include "e2e/gx_pipe.h"
#include "e2e/picture_draw.h"

#define NOISE_SEEDS 16
#define NOISE_BURSTS 8 /* a seed */
#define NOISE_BURST_BYTES 512

static unsigned s_state;

/* xorshift32 */
static unsigned next(void) {
  s_state ^= s_state << 13;
  s_state ^= s_state >> 17;
  s_state ^= s_state << 5;
  return s_state;
}

int main(void) {
  pictureSetUp();
  unsigned piped = 0;
  for (unsigned n = 0; n < NOISE_SEEDS * NOISE_BURSTS; ++n) {
    if (n % NOISE_BURSTS == 0) s_state = 0x2545F491u + n / NOISE_BURSTS * 0x9E3779B9u;
    const unsigned end = piped + NOISE_BURST_BYTES;
    while (piped < end) {
      const unsigned r = next();
      switch (r & 3) {
      case 0:
        PIPE8 = (unsigned char)(r >> 8);
        piped += 1;
        break;
      case 1:
        PIPE16 = (unsigned short)(r >> 8);
        piped += 2;
        break;
      default:
        PIPE32 = next();
        piped += 4;
        break;
      }
    }
    gxFlush();
    pictureSetUp();
  }
  OSReport("noise: %u bytes piped\n", piped);
  /* Fog types without a formula, indirect wrap 7 and an indirect scale of 9 (one indirect stage, read by stage 0);
     0xFE loads the write mask, which the frame's state loads anyway. The triangles write their own texture and TEV
     registers, so texture formats, wrap modes and konstant selections are left to the graphics layer's tests. */
  static const unsigned kUndefined[][3] = {
      {0xF1000000u | 3u << 21, 0xFEFFFFFFu, 0xFEFFFFFFu},
      {0xF1000000u | 1u << 20 | 3u << 21, 0xFEFFFFFFu, 0xFEFFFFFFu},
      {0xF1000000u | 1u << 20, 0xFEFFFFFFu, 0xFEFFFFFFu},
      {0x10000000u | 7u << 13 | 7u << 16, 0xFEFFFFFFu, 0xFEFFFFFFu},
      {0x00010011u, 0x25000009u, 0x10000200u},
  };
  for (unsigned i = 0; i < sizeof kUndefined / sizeof kUndefined[0]; ++i) pictureFrameWith(kUndefined[i], 3);
  for (unsigned f = 0; f < 3; ++f) pictureFrame();
  OSReport("picture: 3 frames drawn\n");
  pictureShow(3600);
  return 0;
}
