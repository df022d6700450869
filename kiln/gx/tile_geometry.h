// The GX tile geometry of the texture and copy formats: block width and height in texels and bytes per block,
// read by the texture buffer sizes and by the partial EFB copies.
#pragma once

#include "kiln/texture/gx_formats.h"

#include <cstdint>

namespace kiln::gx {

struct TileGeometry {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bytes = 0;  // 0: the format is not tiled (the host formats above 60 and unknown numbers)
};

constexpr TileGeometry tile_geometry(uint32_t format) {
    switch (format) {
    case GX_TF_I4:
    case GX_TF_C4:
    case GX_TF_CMPR:
    case GX_CTF_R4:
    case GX_CTF_Z4: return {8, 8, 32};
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
    case GX_CTF_Z8L: return {8, 4, 32};
    case GX_TF_IA8:
    case GX_TF_RGB565:
    case GX_TF_RGB5A3:
    case GX_TF_C14X2:
    case GX_TF_Z16:
    case GX_CTF_RA8:
    case GX_CTF_RG8:
    case GX_CTF_GB8:
    case GX_CTF_Z16L: return {4, 4, 32};
    case GX_TF_RGBA8:
    case GX_TF_Z24X8: return {4, 4, 64};
    default: return {};
    }
}

}  // namespace kiln::gx
