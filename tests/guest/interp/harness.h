/* Our differential guest programs: run(out) fills out with result words and returns their count. Under qemu-ppc
   main() writes them to standard output; our interpreter calls run() itself and reads them from guest memory. */
#pragma once

typedef unsigned int u32;
typedef int s32;
typedef unsigned long long u64;

u32 run(u32* out);
