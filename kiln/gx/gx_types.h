// The console's GX enumeration numbers that the command stream carries (vertex attributes and their formats,
// primitives, colour channels) and the texture and palette objects as the GX state holds them. C-compatible so that
// the GX C interface can share them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum GXAttr {
    GX_VA_PNMTXIDX = 0,
    GX_VA_TEX0MTXIDX = 1,
    GX_VA_TEX1MTXIDX = 2,
    GX_VA_TEX2MTXIDX = 3,
    GX_VA_TEX3MTXIDX = 4,
    GX_VA_TEX4MTXIDX = 5,
    GX_VA_TEX5MTXIDX = 6,
    GX_VA_TEX6MTXIDX = 7,
    GX_VA_TEX7MTXIDX = 8,
    GX_VA_POS = 9,
    GX_VA_NRM = 10,
    GX_VA_CLR0 = 11,
    GX_VA_CLR1 = 12,
    GX_VA_TEX0 = 13,
    GX_VA_TEX1 = 14,
    GX_VA_TEX2 = 15,
    GX_VA_TEX3 = 16,
    GX_VA_TEX4 = 17,
    GX_VA_TEX5 = 18,
    GX_VA_TEX6 = 19,
    GX_VA_TEX7 = 20,
    GX_POS_MTX_ARRAY = 21,
    GX_NRM_MTX_ARRAY = 22,
    GX_TEX_MTX_ARRAY = 23,
    GX_LIGHT_ARRAY = 24,
    GX_VA_NBT = 25,
    GX_VA_MAX_ATTR = 26,
    GX_VA_NULL = 255,
} GXAttr;

typedef enum GXAttrType {
    GX_NONE = 0,
    GX_DIRECT = 1,
    GX_INDEX8 = 2,
    GX_INDEX16 = 3,
} GXAttrType;

// Counts and types share their numbers between attributes, as on the console.
typedef enum GXCompCnt {
    GX_POS_XY = 0,
    GX_POS_XYZ = 1,
    GX_NRM_XYZ = 0,
    GX_NRM_NBT = 1,
    GX_NRM_NBT3 = 2,
    GX_CLR_RGB = 0,
    GX_CLR_RGBA = 1,
    GX_TEX_S = 0,
    GX_TEX_ST = 1,
} GXCompCnt;

typedef enum GXCompType {
    GX_U8 = 0,
    GX_S8 = 1,
    GX_U16 = 2,
    GX_S16 = 3,
    GX_F32 = 4,
    GX_RGB565 = 0,
    GX_RGB8 = 1,
    GX_RGBX8 = 2,
    GX_RGBA4 = 3,
    GX_RGBA6 = 4,
    GX_RGBA8 = 5,
} GXCompType;

typedef enum GXPrimitive {
    GX_QUADS = 0x80,
    GX_QUADS2 = 0x88,
    GX_TRIANGLES = 0x90,
    GX_TRIANGLESTRIP = 0x98,
    GX_TRIANGLEFAN = 0xA0,
    GX_LINES = 0xA8,
    GX_LINESTRIP = 0xB0,
    GX_POINTS = 0xB8,
} GXPrimitive;

typedef enum GXVtxFmt {
    GX_VTXFMT0 = 0,
    GX_VTXFMT1 = 1,
    GX_VTXFMT2 = 2,
    GX_VTXFMT3 = 3,
    GX_VTXFMT4 = 4,
    GX_VTXFMT5 = 5,
    GX_VTXFMT6 = 6,
    GX_VTXFMT7 = 7,
    GX_MAX_VTXFMT = 8,
} GXVtxFmt;

typedef enum GXChannelID {
    GX_COLOR0 = 0,
    GX_COLOR1 = 1,
    GX_ALPHA0 = 2,
    GX_ALPHA1 = 3,
    GX_COLOR0A0 = 4,
    GX_COLOR1A1 = 5,
    GX_COLOR_ZERO = 6,
    GX_ALPHA_BUMP = 7,
    GX_ALPHA_BUMPN = 8,
    GX_COLOR_NULL = 0xFF,
} GXChannelID;

typedef struct GXColor {
    uint8_t r;
    uint8_t g;
    uint8_t b;
    uint8_t a;
} GXColor;

// The texture object of one texture map: register words, then what GX_KILN_LOAD_TEXTURE loaded.
typedef struct GXTexObj_ {
    uint32_t mode0;
    uint32_t mode1;
    uint32_t image0;  // 0xFFFFFFFF: not set
    uint32_t image3;
    uint64_t userData;
    const void* data;
    uint32_t width;   // 0: from image0
    uint32_t height;  // 0: from image0
    uint32_t format;  // 0xFFFFFFFF: from image0
    uint32_t tlut;
    uint32_t id;  // 0: not cached by id
    uint32_t generation;
    uint8_t flags;  // bit 0 mipmapped, bit 1 direct colour (no palette), bit 7 evicted
    uint8_t pad[7];
} GXTexObj_;

// One palette slot: register words, the entry count of the last load, then what GX_KILN_LOAD_TLUT loaded.
typedef struct GXTlutObj_ {
    uint32_t word0;
    uint32_t tmemAddr;
    uint16_t entries;
    uint8_t pad0[6];
    const void* data;
    uint32_t format;
    uint32_t id;
    uint32_t generation;
    uint8_t flags;  // bit 7 evicted
    uint8_t pad1[3];
} GXTlutObj_;

#ifdef __cplusplus
}

static_assert(sizeof(GXTexObj_) == 64);
static_assert(offsetof(GXTexObj_, data) == 24 && offsetof(GXTexObj_, flags) == 56);
static_assert(sizeof(GXTlutObj_) == 40);
static_assert(offsetof(GXTlutObj_, data) == 16 && offsetof(GXTlutObj_, flags) == 36);
#endif
