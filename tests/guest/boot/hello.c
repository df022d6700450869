/* Boot test program: reports through the OS library's debug print, then returns from its entry point. */
#include "os.h"

static volatile int s_count = 3;

int main(void) {
    OSReport("boot hello: %d reports, %s\n", s_count, "from the guest");
    OSReport("\n");
    OSReport("boot hello: %5.2f|%-4x|%c|%%|%q\r\n", 3.14159, 0xAB, 'Z');
    __AI_SRC_INIT(0);
    OSReport("boot hello: done\n");
    return 0;
}
