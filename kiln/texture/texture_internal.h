// What the texture conversions share: level sizes and the channel rules of the console's colour encodings.
#pragma once

#include "kiln/texture/gx_formats.h"

#include <webgpu/webgpu_cpp.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace kiln::gfx::detail {

// Level i of a side; the shift count is taken modulo 32.
inline uint32_t level_size(uint32_t size, uint32_t level) { return std::max(1u, size >> (level & 31)); }

// Little-endian packing puts the bytes in R, G, B, A order in memory.
constexpr uint32_t rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a) { return r | g << 8 | b << 16 | a << 24; }

constexpr uint32_t expand4(uint32_t v) { return v * 17; }
constexpr uint32_t expand5(uint32_t v) { return v << 3 | v >> 2; }
constexpr uint32_t expand6(uint32_t v) { return v << 2 | v >> 4; }
constexpr uint32_t expand3(uint32_t v) { return v << 5 | v << 2 | v >> 1; }

inline uint32_t be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
inline uint32_t le16(const uint8_t* p) { return uint32_t(p[1]) << 8 | p[0]; }

inline uint32_t rgb565(uint32_t v) {
    return rgba(expand5(v >> 11), expand6((v >> 5) & 0x3F), expand5(v & 0x1F), 255);
}

// Both encodings are computed and one is selected, so mixed-alpha data costs no mispredicted branches.
inline uint32_t rgb5a3(uint32_t v) {
    const uint32_t opaque = rgba(expand5((v >> 10) & 0x1F), expand5((v >> 5) & 0x1F), expand5(v & 0x1F), 255);
    const uint32_t translucent =
        rgba(expand4((v >> 8) & 0xF), expand4((v >> 4) & 0xF), expand4(v & 0xF), expand3((v >> 12) & 7));
    const uint32_t pick = 0u - (v >> 15);
    return (opaque & pick) | (translucent & ~pick);
}

// A 16-bit colour entry of texture format IA8, RGB565 or RGB5A3, in textures and palettes alike.
template <uint32_t TexFormat>
inline uint32_t decode_entry(const uint8_t* p) {
    if constexpr (TexFormat == GX_TF_IA8) return rgba(p[1], p[1], p[1], p[0]);
    else if constexpr (TexFormat == GX_TF_RGB565) return rgb565(be16(p));
    else return rgb5a3(be16(p));
}

// A pipeline of the GPU conversions: one full-screen triangle from the vertex index ("vs_main" and "fs_main" of
// the code), one sample, the one bind group layout; no colour target for Undefined, a depth state when given.
wgpu::RenderPipeline create_conversion_pipeline(const std::string& code, const char* label,
                                                const wgpu::BindGroupLayout& layout, wgpu::TextureFormat output,
                                                const wgpu::DepthStencilState* depthStencil = nullptr);

}  // namespace kiln::gfx::detail
