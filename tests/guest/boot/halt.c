/* Boot test program: reports once, then halts the way the OS does on an unrecoverable error. */
#include "os.h"

int main(void) {
    OSReport("boot halt: stopping\n");
    PPCHalt();
    OSReport("boot halt: still running\n");
    return 0;
}
