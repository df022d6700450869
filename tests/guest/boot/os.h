/* The OS library functions the boot test programs call; crt0.s places them. */
#pragma once

void OSReport(const char* format, ...);
void OSPanic(const char* file, int line, const char* format, ...);
void PPCHalt(void);
void __AI_SRC_INIT(int mode);
void RealMode(void (*routine)(void));
