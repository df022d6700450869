// The WebGPU sampler a GX texture object's mode and LOD words ask for, with the port's anisotropy and the rules
// that let replacement images show their own mip chains.
#include "kiln/core/log.h"
#include "kiln/texture/texture.h"
#include "kiln/webgpu/gpu.h"

#include <algorithm>

namespace kiln::gfx {
namespace {

// Builds a sampler descriptor from the bit fields of a texture object's two mode words. The
// minification code picks a row of kFilters, which also says whether mips are used. That answer,
// together with whether a texture is bound and whether it is a replacement, decides the LOD range
// and the anisotropy. The last step may still override the filters, so it has to follow the choice
// of anisotropy.
constexpr Module Log{"kiln::gfx"};

struct FilterRow {
    wgpu::FilterMode minFilter;
    wgpu::MipmapFilterMode mipmapFilter;
    bool usesNoMips;
    bool linearMin;
};

// Indexed by the GX filter (0 nearest, 1 linear, then nearest/linear with nearest mip, nearest/linear with
// linear mip).
constexpr FilterRow kFilters[6] = {
    {wgpu::FilterMode::Nearest, wgpu::MipmapFilterMode::Undefined, true, false},
    {wgpu::FilterMode::Linear, wgpu::MipmapFilterMode::Undefined, true, true},
    {wgpu::FilterMode::Nearest, wgpu::MipmapFilterMode::Nearest, false, false},
    {wgpu::FilterMode::Linear, wgpu::MipmapFilterMode::Nearest, false, true},
    {wgpu::FilterMode::Nearest, wgpu::MipmapFilterMode::Linear, false, false},
    {wgpu::FilterMode::Linear, wgpu::MipmapFilterMode::Linear, false, true},
};

wgpu::AddressMode address_mode(uint32_t wrap) {
    switch (wrap) {
    case 0: return wgpu::AddressMode::ClampToEdge;
    case 1: return wgpu::AddressMode::Repeat;
    case 2: return wgpu::AddressMode::MirrorRepeat;
    default: break;
    }
    // Mode 3 names nothing on the GX.
    if (first_report("sampler wrap mode", wrap)) Log.warn("GX texture wrap mode {} is undefined: drawn clamped", wrap);
    return wgpu::AddressMode::ClampToEdge;
}

// With 16 configured, code 1 gives 8, code 2 gives 16 and the others give 1. The result is at
// least 1 even when the configured value is 0, as WebGPU requires.
uint16_t base_anisotropy(uint32_t code) {
    const uint16_t configured = webgpu::g_graphicsConfig.textureAnisotropy;
    switch (code) {
    case 1: return configured >= 2 ? configured / 2 : 1;
    case 2: return std::max<uint16_t>(configured, 1);
    default: return 1;
    }
}

}  // namespace

wgpu::SamplerDescriptor TextureBind::get_descriptor() const {
    const uint32_t mode0 = obj.mode0;
    const uint32_t mode1 = obj.mode1;
    // Bits 5 to 7 hold the hardware's filter code, which the table turns into the GX number. Its
    // entries must stay within 0 to 5, the rows of kFilters.
    const FilterRow& filter = kFilters[HW2GXFiltConv[(mode0 >> 5) & 7]];

    wgpu::SamplerDescriptor desc{};
    desc.label = "Generated Filtering Sampler";
    desc.addressModeU = address_mode(mode0 & 3);
    desc.addressModeV = address_mode((mode0 >> 2) & 3);
    desc.addressModeW = wgpu::AddressMode::Repeat;
    desc.magFilter = (mode0 & 0x10) ? wgpu::FilterMode::Linear : wgpu::FilterMode::Nearest;
    desc.minFilter = filter.minFilter;
    desc.mipmapFilter = filter.mipmapFilter;
    desc.compare = wgpu::CompareFunction::Undefined;
    // Both limits are in sixteenths of a level: a byte of 40 means LOD 2.5.
    const float lodMin = float(mode1 & 0xFF) / 16.0f;
    const float lodMax = float((mode1 >> 8) & 0xFF) / 16.0f;

    const uint16_t base = base_anisotropy((mode0 >> 19) & 3);
    // The forced anisotropy applies only if magnification or minification is linear, so it does
    // not smooth a texture that the game samples with nearest for both.
    const bool linear = desc.magFilter == wgpu::FilterMode::Linear || filter.linearMin;
    const uint16_t boosted = linear ? std::max(base, g_forcedAnisotropy) : base;

    if (!texture) {
        if (filter.usesNoMips) {
            desc.mipmapFilter = wgpu::MipmapFilterMode::Undefined;
            desc.lodMinClamp = 0.0f;
            desc.lodMaxClamp = 0.0f;
            desc.maxAnisotropy = 1;
        } else {
            desc.lodMinClamp = lodMin;
            desc.lodMaxClamp = lodMax;
            desc.maxAnisotropy = boosted;
        }
    } else if (filter.usesNoMips) {
        // A replacement image shows its own mip chain even where the game sampled without mips.
        desc.mipmapFilter = static_cast<wgpu::MipmapFilterMode>(texture->isReplacement);
        // For a replacement the cast above yields Nearest, the enum value 1; otherwise it yields
        // 0, Undefined. The limit of 1000 lies beyond any real chain, so it leaves the levels
        // unrestricted.
        desc.lodMinClamp = 0.0f;
        desc.lodMaxClamp = texture->isReplacement ? 1000.0f : 0.0f;
        desc.maxAnisotropy = 1;
    } else {
        desc.lodMinClamp = texture->isReplacement ? 0.0f : lodMin;
        desc.lodMaxClamp = texture->isReplacement ? 1000.0f : lodMax;
        desc.maxAnisotropy = texture->hasArbitraryMips ? 1 : boosted;
    }
    // WebGPU accepts an anisotropy above 1 only when all three filters are linear. This also
    // overrides nearest filters if the game's own code asked for anisotropy.
    if (desc.maxAnisotropy >= 2) {
        desc.magFilter = wgpu::FilterMode::Linear;
        desc.minFilter = wgpu::FilterMode::Linear;
        desc.mipmapFilter = wgpu::MipmapFilterMode::Linear;
    }
    return desc;
}

}  // namespace kiln::gfx
