// The records of the readback C functions, in a header of their own so that C++ code can use them without the
// rest of the GX C interface.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KilnReadbackPeekRequest {
    uint64_t key;
    uint32_t kind;  // 0 depth, 1 colour
    uint16_t x;     // a point of the logical EFB
    uint16_t y;
} KilnReadbackPeekRequest;

typedef struct KilnReadbackCopySrc {
    uint64_t key;
    const void* dest;  // what the game passed to GXCopyTex
} KilnReadbackCopySrc;

typedef struct KilnReadbackDest {
    uint64_t key;
    void* data;
    uint32_t size;
    uint8_t filled;  // set by KilnReadbackGet
} KilnReadbackDest;

#ifdef __cplusplus
}
#endif
