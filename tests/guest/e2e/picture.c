/* The first picture: a clear, a coloured and a textured triangle and a display copy, written into the gather pipe
   for a few frames as fast as they go (tests/guest/e2e/picture_draw.c), then one frame a retrace for a minute. */
#include "e2e/e2e_os.h"
#include "e2e/picture_draw.h"

#ifndef PIC_FRAMES
#define PIC_FRAMES 3
#endif

int main(void) {
  pictureSetUp();
  for (unsigned f = 0; f < PIC_FRAMES; ++f) pictureFrame();
  OSReport("picture: %u frames drawn\n", (unsigned)PIC_FRAMES);
  pictureShow(3600);
  return 0;
}
