// Palettes (TLUTs) decoded on the CPU: as a row of RGBA8 entries for the GPU palette pass, or applied to a
// colour-indexed texture to give a finished RGBA8 texture.
#include "kiln/core/log.h"
#include "kiln/texture/texture_convert.h"
#include "kiln/texture/texture_internal.h"


std::string format_as(GXTlutFmt format) {
    switch (format) {
    case GX_TL_IA8: return "GX_TL_IA8";
    case GX_TL_RGB565: return "GX_TL_RGB565";
    case GX_TL_RGB5A3: return "GX_TL_RGB5A3";
    default: return fmt::format("GXTlutFmt({})", static_cast<uint32_t>(format));
    }
}

namespace kiln::gfx {
namespace {

constexpr Module Log{"kiln::gfx"};

// Each entry is two bytes in src, so src must hold 2 * entries bytes and dst must have room for
// entries words.
template <uint32_t TexFormat>
void decode_entries(const uint8_t* src, uint32_t entries, uint32_t* dst) {
    uint32_t i = 0;
    // Whole groups of eight come first and the loop below takes the rest: with 20 entries this one
    // runs for i = 0 and 8, and the tail decodes 16 to 19.
    for (; i + 8 <= entries; i += 8) {
        for (uint32_t k = 0; k < 8; ++k) dst[i + k] = detail::decode_entry<TexFormat>(src + 2 * (i + k));
    }
    for (; i < entries; ++i) dst[i] = detail::decode_entry<TexFormat>(src + 2 * i);
}

ConvertedTexture empty_result() {
    ConvertedTexture result;
    result.format = wgpu::TextureFormat::Undefined;
    return result;
}

}  // namespace

uint32_t tlut_texture_format(GXTlutFmt format) {
    // The cast to unsigned makes a negative value fail this test too.
    if (static_cast<uint32_t>(format) > GX_TL_RGB5A3) {
        Log.fatal("tlut_texture_format: unsupported tlut format {}", format_as(format));
    }
    // Relies on both enums listing IA8, RGB565 and RGB5A3 consecutively in the same order, so that
    // one offset maps all three.
    return static_cast<uint32_t>(format) + GX_TF_IA8;
}

ConvertedTexture convert_tlut(uint32_t texFormat, uint32_t entries, ArrayRef<uint8_t> data) {
    ConvertedTexture result;
    result.format = wgpu::TextureFormat::RGBA8Unorm;
    result.width = entries;
    result.height = 1;
    result.data = ByteBuffer(size_t(entries) * 4);
    auto* out = reinterpret_cast<uint32_t*>(result.data.data());
    switch (texFormat) {
    case GX_TF_IA8: decode_entries<GX_TF_IA8>(data.data(), entries, out); break;
    case GX_TF_RGB565: decode_entries<GX_TF_RGB565>(data.data(), entries, out); break;
    case GX_TF_RGB5A3: decode_entries<GX_TF_RGB5A3>(data.data(), entries, out); break;
    default: Log.fatal("convert_tlut: unsupported tlut format {}", texFormat);
    }
    return result;
}

ConvertedTexture convert_texture_palette(uint32_t gxFormat, uint32_t width, uint32_t height, uint32_t mips,
                                         ArrayRef<uint8_t> data, GXTlutFmt tlutFormat, uint16_t entries,
                                         ArrayRef<uint8_t> tlutData) {
    const ConvertedTexture indices = convert_texture(gxFormat, width, height, mips, data);
    // Only index textures carry 16-bit indices; anything else has nothing to look up.
    if (indices.data.empty() || indices.format != wgpu::TextureFormat::R16Sint) return empty_result();
    const ConvertedTexture palette = convert_tlut(tlut_texture_format(tlutFormat), entries, tlutData);
    if (palette.data.empty()) return empty_result();

    ConvertedTexture result;
    result.format = wgpu::TextureFormat::RGBA8Unorm;
    result.width = width;
    result.height = height;
    result.mips = mips;
    // A 16-bit index becomes a 32-bit colour: 16 texels take 32 bytes in and 64 bytes out.
    result.data = ByteBuffer(indices.data.size() * 2);
    const auto* index = reinterpret_cast<const uint16_t*>(indices.data.data());
    const auto* colours = reinterpret_cast<const uint32_t*>(palette.data.data());
    auto* out = reinterpret_cast<uint32_t*>(result.data.data());
    const size_t texels = indices.data.size() / 2;
    // The mip levels lie in one buffer, so a single run covers them all. Indices are read as
    // unsigned, and one at or past entries gives transparent black instead of a read beyond the
    // palette.
    for (size_t t = 0; t < texels; ++t) out[t] = index[t] < entries ? colours[index[t]] : 0;
    // Runs on the finished colours, because index values say nothing about how alike two levels
    // look.
    result.hasArbitraryMips = arb_mip_check(width, height, mips, result.data.data());
    return result;
}

}  // namespace kiln::gfx
