#include "rt/hw/hw.h"

namespace rt {

// No device is emulated yet: registers read 0 and writes are dropped.
uint32_t ioRead(uint32_t, int) { return 0; }

void ioWrite(uint32_t, uint32_t, int) {}

void hwInit() {}

void cardFlushNow() {}

void viSetRateHz(double) {}

void gxResetGatherPipe() {}

}  // namespace rt
