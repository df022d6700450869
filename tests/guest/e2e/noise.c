/* A damaged command stream: bytes of a fixed pseudo-random sequence stored into the gather pipe in stores of 1, 2
   and 4 bytes, in bursts each followed by the FIFO set up anew as a game recovering from a GPU hang does (so that a
   long command cut from random bytes swallows only its own burst), then the picture programs' scene
   (tests/guest/e2e/picture_draw.c), which must still draw. */
#include "e2e/e2e_os.h"
#include "e2e/gx_pipe.h"
#include "e2e/picture_draw.h"

#define NOISE_BURSTS 128
#define NOISE_BURST_BYTES 512

static unsigned s_state = 0x2545F491u;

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
  for (unsigned burst = 0; burst < NOISE_BURSTS; ++burst) {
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
  for (unsigned f = 0; f < 3; ++f) pictureFrame();
  OSReport("picture: 3 frames drawn\n");
  pictureShow(3600);
  return 0;
}
