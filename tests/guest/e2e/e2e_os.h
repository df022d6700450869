/* The OS library functions the end-to-end test programs call; e2e_crt0.s places them. */
#pragma once

void OSReport(const char* format, ...);
void OSPanic(const char* file, int line, const char* format, ...);
void PPCHalt(void);
