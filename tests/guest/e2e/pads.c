/* Controller port 1 as a game's pad library reads it: the serial interface polls the port at each retrace and the
   program takes the report from the channel's input buffer when the status says a new one came, while it draws the
   picture programs' scene a frame a retrace. It reports each change of the report, and every 30 reports how many
   it read, so that a reader of the log knows the port was read again since. */
#include "e2e/e2e_os.h"
#include "e2e/picture_draw.h"

#define SI32(reg) (*(volatile unsigned*)(0xCC006400 + (reg)))
#define SI_OUT1 SI32(0x00)   /* channel 1's command: read the controller, analog mode 3, no rumble */
#define SI_IN1_HI SI32(0x04) /* buttons in the high half, then the stick's x and y; reading it clears the status */
#define SI_POLL SI32(0x30)   /* bit 7: poll channel 1 at each retrace */
#define SI_STATUS SI32(0x38) /* bit 29: channel 1 holds a report not yet read */
#define SI_READ_STATUS_1 0x20000000u
#define VI_DI0 (*(volatile unsigned short*)0xCC002030) /* high half: bit 12 enable, bit 15 status */
#define ALWAYS_SET 0x0080u /* a controller sets it in every report; it is not a button */
#define HEARTBEAT 30u

int main(void) {
  pictureSetUp();
  pictureFrame();
  SI_OUT1 = 0x00400300;
  SI_POLL = 0x80;
  OSReport("pads: ready\n");
  VI_DI0 = 0x1000;
  unsigned last = 0xFFFFFFFFu, reports = 0;
  for (;;) {
    if (VI_DI0 & 0x8000) {
      VI_DI0 = 0x1000; /* acknowledges */
      pictureFrame();
    }
    if (!(SI_STATUS & SI_READ_STATUS_1)) continue;
    const unsigned report = SI_IN1_HI;
    if (report != last) {
      last = report;
      OSReport("pads: buttons %04X stick %02X,%02X\n", (report >> 16) & ~ALWAYS_SET & 0xFFFFu, (report >> 8) & 0xFFu,
               report & 0xFFu);
    }
    if (++reports % HEARTBEAT == 0) OSReport("pads: %u reports\n", reports);
  }
  return 0;
}
