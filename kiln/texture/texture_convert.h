// CPU conversion of the console's texture and palette formats into bytes a WebGPU texture takes directly: RGBA8
// for colour formats, one 16-bit palette index per texel for the colour-indexed ones.
#pragma once

#include "kiln/texture/gx_formats.h"
#include "kiln/texture/texture.h"

#include <cstdint>

namespace kiln::gfx {

// The bytes convert_texture reads for all levels of a texture in this format's layout; 0 for a format it does not
// decode.
uint64_t convert_input_size(uint32_t gxFormat, uint32_t width, uint32_t height, uint32_t mips);

// All mip levels at once. The input must hold convert_input_size bytes; exactly those are read.
ConvertedTexture convert_texture(uint32_t gxFormat, uint32_t width, uint32_t height, uint32_t mips,
                                 ArrayRef<uint8_t> data);

// Whether packed RGBA8 levels differ from the box-filtered chain of level 0 (hand-made mips).
bool arb_mip_check(uint32_t width, uint32_t height, uint32_t mips, const uint8_t* rgba);

// The texture format with the palette format's entry encoding (the palette format plus 3).
uint32_t tlut_texture_format(GXTlutFmt format);

// A palette of entries big-endian entries in texture format 3, 4 or 5 as a row of RGBA8 texels.
ConvertedTexture convert_tlut(uint32_t texFormat, uint32_t entries, ArrayRef<uint8_t> data);

// A colour-indexed texture with its palette applied on the CPU: RGBA8 for all levels; indices at or past the entry
// count give transparent black.
ConvertedTexture convert_texture_palette(uint32_t gxFormat, uint32_t width, uint32_t height, uint32_t mips,
                                         ArrayRef<uint8_t> data, GXTlutFmt tlutFormat, uint16_t entries,
                                         ArrayRef<uint8_t> tlutData);

}  // namespace kiln::gfx
