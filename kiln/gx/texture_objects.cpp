#include "kiln/gx/texture_objects.h"

#include "kiln/texture/gx_formats.h"

#include <algorithm>

namespace {

struct BlockShift {
    uint32_t ws;
    uint32_t hs;
};

// Formats above 60 and the rows not listed take one texel per block.
BlockShift block_shift(uint32_t format) {
    switch (format) {
    case GX_TF_I4:
    case GX_TF_C4:
    case GX_TF_CMPR:
    case GX_CTF_R4:
    case GX_CTF_Z4: return {3, 3};
    case GX_TF_I8:
    case GX_TF_IA4:
    case GX_TF_C8:
    case GX_TF_Z8:
    case GX_CTF_RA4:
    case GX_CTF_A8:
    case GX_CTF_R8:
    case GX_CTF_G8:
    case GX_CTF_B8:
    case GX_CTF_Z8M:
    case GX_CTF_Z8L: return {3, 2};
    case GX_TF_IA8:
    case GX_TF_RGB565:
    case GX_TF_RGB5A3:
    case GX_TF_RGBA8:
    case GX_TF_C14X2:
    case GX_TF_Z16:
    case GX_TF_Z24X8:
    case GX_CTF_RA8:
    case GX_CTF_RG8:
    case GX_CTF_GB8:
    case GX_CTF_Z16L: return {2, 2};
    default: return {0, 0};
    }
}

}  // namespace

extern "C" uint32_t GXGetTexBufferSize(uint16_t width, uint16_t height, uint32_t format, bool mipmap,
                                       uint8_t levels) {
    const BlockShift shift = block_shift(format);
    const uint32_t blockBytes = format == GX_TF_RGBA8 || format == GX_TF_Z24X8 ? 64 : 32;
    const auto level_bytes = [&](uint32_t w, uint32_t h) {
        const uint32_t bw = 1u << shift.ws;
        const uint32_t bh = 1u << shift.hs;
        return (w + bw - 1) / bw * ((h + bh - 1) / bh) * blockBytes;
    };
    if (!mipmap) return level_bytes(width, height);
    uint32_t total = 0;
    uint32_t w = width;
    uint32_t h = height;
    for (uint32_t i = 0; i < levels; ++i) {
        total += level_bytes(w, h);
        if (w == 1 && h == 1) break;
        w = std::max(1u, w / 2);
        h = std::max(1u, h / 2);
    }
    return total;
}
