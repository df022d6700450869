// The console's texture and palette format numbers, with the four host-side formats the program itself produces
// (linear, untiled). C-compatible so that the GX C interface can share them.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef enum GXTexFmt {
    GX_TF_I4 = 0,
    GX_TF_I8 = 1,
    GX_TF_IA4 = 2,
    GX_TF_IA8 = 3,
    GX_TF_RGB565 = 4,
    GX_TF_RGB5A3 = 5,
    GX_TF_RGBA8 = 6,
    GX_TF_C4 = 8,
    GX_TF_C8 = 9,
    GX_TF_C14X2 = 10,
    GX_TF_CMPR = 14,
    GX_TF_Z8 = 17,
    GX_TF_Z16 = 19,
    GX_TF_Z24X8 = 22,
    GX_CTF_R4 = 32,
    GX_CTF_RA4 = 34,
    GX_CTF_RA8 = 35,
    GX_CTF_YUVA8 = 38,
    GX_CTF_A8 = 39,
    GX_CTF_R8 = 40,
    GX_CTF_G8 = 41,
    GX_CTF_B8 = 42,
    GX_CTF_RG8 = 43,
    GX_CTF_GB8 = 44,
    GX_CTF_Z4 = 48,
    GX_CTF_Z8M = 57,
    GX_CTF_Z8L = 58,
    GX_CTF_Z16L = 60,
    GX_TF_R8_PC = 65,
    GX_TF_RG8_PC = 67,
    GX_TF_RGBA8_PC = 70,
    GX_TF_BC1_PC = 78,
} GXTexFmt;

typedef enum GXTlutFmt {
    GX_TL_IA8 = 0,
    GX_TL_RGB565 = 1,
    GX_TL_RGB5A3 = 2,
} GXTlutFmt;

#ifdef __cplusplus
}

#include <string>

// The texts log messages print for these formats; the colour-indexed formats and unknown values print by number.
std::string format_as(GXTexFmt format);
std::string format_as(GXTlutFmt format);
#endif
