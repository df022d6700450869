/* Debug aids test program: stores into watched memory, moves a watched pointer and counts retraces. */
#include "../boot/os.h"

#define WORD(a) (*(volatile unsigned*)(a))
#define HALF(a) (*(volatile unsigned short*)(a))

/* Display interrupt 0: enabled, with its status cleared by the same write; the retrace sets the status. */
static void waitRetrace(void) {
    HALF(0xCC002030) = 0x1000;
    while (!(HALF(0xCC002030) & 0x8000)) {
    }
}

int main(void) {
    for (unsigned i = 0; i < 9; ++i) WORD(0x80500300 + 4 * i) = i + 1;
    HALF(0x8050000F) = 0x1234;
    WORD(0x80500020) = 0x10;
    WORD(0x80500100) = 0x10;
    WORD(0x80500104) = 0x11;
    /* Past the 60th retrace, where the statistics lines come. */
    for (int frame = 1; frame <= 62; ++frame) {
        waitRetrace();
        if (frame == 1) {
            WORD(0x805003E0) = 0xCAFE0001;
            WORD(0x80500200) = 0x80500400;
        }
        if (frame == 3) WORD(0x805003F0) = 5;
        if (frame == 4) WORD(0x80500200) = 0;
    }
    OSReport("debug watch: done\n");
    return 0;
}
