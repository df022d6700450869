// The host format table, sizes over mip chains, and the creation and level-by-level upload of textures.
#include "kiln/texture/texture.h"

#include "kiln/core/log.h"
#include "kiln/gfx/texture_upload.h"
#include "kiln/texture/texture_convert.h"
#include "kiln/texture/texture_internal.h"
#include "kiln/webgpu/gpu.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

namespace kiln::gfx {

// Maps GX formats to host formats, works out block and mip sizes, and creates and fills textures.
// The new_* functions choose format and usage and pass them to create, which makes the texture and
// its view and records size, format and level count in the TextureRef. new_static_texture_2d and
// write_texture then convert the GX data where needed and send it level by level, taking the
// layout from those recorded values. Converted bytes must therefore match the host format chosen
// for the texture. Creating textures needs the global device to exist.
uint16_t g_forcedAnisotropy = 1;

namespace {

constexpr Module Log{"kiln::gfx"};

// Packs width into bits 0-7, height into 8-15, bytes per block into 16-23 and the compressed flag
// into bit 24, so each number must stay below 256. BC1, with 4x4 blocks of 8 bytes, becomes
// 0x01080404.
constexpr uint32_t pack(uint32_t blockWidth, uint32_t blockHeight, uint32_t bytes, bool compressed) {
    return blockWidth | blockHeight << 8 | bytes << 16 | uint32_t(compressed) << 24;
}

// The attachment flag decides two things in create: whether attachmentView is set and whether the
// channel swizzle is left out. The label must be a real string, since the view's label is
// formatted from it.
struct Creation {
    uint32_t width;
    uint32_t height;
    uint32_t mips;
    uint32_t gxFormat;
    wgpu::TextureFormat format;
    wgpu::TextureUsage usage;
    const char* label;
    bool attachment;
};

std::shared_ptr<TextureRef> create(Creation c) {
    // The device refuses a chain longer than halving allows (a 1x1 texture with 3 levels); the extra levels'
    // bytes are left over and reported as more given than used.
    c.mips = std::min(c.mips, mip_chain_length(c.width, c.height));
    wgpu::TextureDescriptor desc{};
    desc.label = c.label;
    desc.usage = c.usage;
    desc.dimension = wgpu::TextureDimension::e2D;
    desc.size = {c.width, c.height, 1};
    desc.format = c.format;
    desc.mipLevelCount = c.mips;
    desc.sampleCount = 1;

    auto ref = std::make_shared<TextureRef>();
    ref->texture = webgpu::g_device.CreateTexture(&desc);

    // The view descriptor only points at this text, so it has to live until CreateView.
    const std::string viewLabel = fmt::format("{} view", c.label);
    wgpu::TextureViewDescriptor view{};
    view.label = viewLabel.c_str();
    view.format = c.format;
    view.dimension = wgpu::TextureViewDimension::e2D;
    view.mipLevelCount = c.mips;
    // Undefined means the default, which for a 2D view is one layer.
    view.arrayLayerCount = wgpu::kArrayLayerCountUndefined;
    // Sampled one- and two-channel host data reads as intensity (and alpha) in all four channels.
    wgpu::TextureComponentSwizzleDescriptor swizzle{};
    if (!c.attachment && (c.format == wgpu::TextureFormat::R8Unorm || c.format == wgpu::TextureFormat::RG8Unorm)) {
        const wgpu::ComponentSwizzle last =
            c.format == wgpu::TextureFormat::R8Unorm ? wgpu::ComponentSwizzle::R : wgpu::ComponentSwizzle::G;
        swizzle.swizzle = {.r = wgpu::ComponentSwizzle::R, .g = wgpu::ComponentSwizzle::R,
                           .b = wgpu::ComponentSwizzle::R, .a = last};
        // CreateView follows this pointer after the block ends, which is why swizzle is declared
        // outside it.
        view.nextInChain = &swizzle;
    }
    ref->view = ref->texture.CreateView(&view);
    if (c.attachment) ref->attachmentView = ref->view;
    ref->size = desc.size;
    ref->format = c.format;
    // The shortened count is stored, not the requested one, because upload_levels walks exactly
    // this many levels.
    ref->mipCount = c.mips;
    ref->gxFormat = c.gxFormat;
    return ref;
}

// Uploads every level from data; returns the bytes the levels used.
uint64_t upload_levels(const TextureRef& texture, ArrayRef<uint8_t> data) {
    // The levels must lie in data back to back, largest first, with no padding between rows or
    // levels.
    const BlockInfo block = block_info(texture.format);
    const uint32_t layers = texture.size.depthOrArrayLayers;
    uint64_t offset = 0;
    for (uint32_t i = 0; i < texture.mipCount; ++i) {
        const uint32_t w = detail::level_size(texture.size.width, i);
        const uint32_t h = detail::level_size(texture.size.height, i);
        // Rounds up to whole blocks: a width of 5 with 4-wide blocks gives (5 + 3) / 4 = 2.
        // Uncompressed formats have 1x1 blocks, so the count is the width itself.
        const uint32_t blocksWide = (w + block.width - 1) / block.width;
        const uint32_t blocksHigh = (h + block.height - 1) / block.height;
        const uint32_t bytesPerRow = blocksWide * block.bytes;
        wgpu::TexelCopyTextureInfo dst{};
        dst.texture = texture.texture;
        dst.mipLevel = i;
        dst.aspect = wgpu::TextureAspect::All;
        // Compressed levels smaller than a block are written as one whole block.
        queue_texture_upload_data(data.data() + offset, bytesPerRow, blocksHigh, dst,
                                  {blocksWide * block.width, blocksHigh * block.height, layers});
        // Widened before multiplying so that the size of a large level can't wrap at 32 bits.
        offset += uint64_t(blocksHigh) * layers * bytesPerRow;
    }
    return offset;
}

// The bytes to upload: the converted ones when something was converted, else the input.
ArrayRef<uint8_t> upload_source(const ConvertedTexture& converted, ArrayRef<uint8_t> data) {
    // The result may point into converted, so the caller must keep that object alive while it uses
    // the bytes.
    return converted.data.empty() ? data : converted.data.view();
}

// A size of kUnknownSize marks input whose length isn't known, so there is nothing to compare.
bool more_given_than_used(ArrayRef<uint8_t> data, uint64_t used) {
    return data.size() != kUnknownSize && used < data.size();
}

}  // namespace

uint32_t format_info(wgpu::TextureFormat format) {
    using F = wgpu::TextureFormat;
    // A format outside this table is fatal, so a new host format needs a row here before its size
    // is asked for or its data uploaded.
    switch (format) {
    case F::R8Unorm: return pack(1, 1, 1, false);
    case F::R16Sint:
    case F::RG8Unorm: return pack(1, 1, 2, false);
    case F::R32Float:
    case F::RGBA8Unorm:
    case F::BGRA8Unorm:
    case F::Depth24Plus:
    case F::Depth32Float: return pack(1, 1, 4, false);
    case F::BC1RGBAUnorm: return pack(4, 4, 8, true);
    case F::BC3RGBAUnorm:
    case F::BC5RGUnorm:
    case F::BC7RGBAUnorm:
    // An ASTC block takes 16 bytes whatever its footprint, so only the width and height differ in
    // the rows below.
    case F::ASTC4x4Unorm:
    case F::ASTC4x4UnormSrgb: return pack(4, 4, 16, true);
    case F::ASTC5x4Unorm:
    case F::ASTC5x4UnormSrgb: return pack(5, 4, 16, true);
    case F::ASTC5x5Unorm:
    case F::ASTC5x5UnormSrgb: return pack(5, 5, 16, true);
    case F::ASTC6x5Unorm:
    case F::ASTC6x5UnormSrgb: return pack(6, 5, 16, true);
    case F::ASTC6x6Unorm:
    case F::ASTC6x6UnormSrgb: return pack(6, 6, 16, true);
    case F::ASTC8x5Unorm:
    case F::ASTC8x5UnormSrgb: return pack(8, 5, 16, true);
    case F::ASTC8x6Unorm:
    case F::ASTC8x6UnormSrgb: return pack(8, 6, 16, true);
    case F::ASTC8x8Unorm:
    case F::ASTC8x8UnormSrgb: return pack(8, 8, 16, true);
    case F::ASTC10x5Unorm:
    case F::ASTC10x5UnormSrgb: return pack(10, 5, 16, true);
    case F::ASTC10x6Unorm:
    case F::ASTC10x6UnormSrgb: return pack(10, 6, 16, true);
    case F::ASTC10x8Unorm:
    case F::ASTC10x8UnormSrgb: return pack(10, 8, 16, true);
    case F::ASTC10x10Unorm:
    case F::ASTC10x10UnormSrgb: return pack(10, 10, 16, true);
    case F::ASTC12x10Unorm:
    case F::ASTC12x10UnormSrgb: return pack(12, 10, 16, true);
    case F::ASTC12x12Unorm:
    case F::ASTC12x12UnormSrgb: return pack(12, 12, 16, true);
    default: Log.fatal("unimplemented texture format {}", format);
    }
}

// Partial blocks count in full: a 4x4 BC1 texture with 3 levels takes 8 + 8 + 8 = 24 bytes. Unlike
// create, this takes mips as given and doesn't shorten the chain.
uint64_t calc_texture_size(wgpu::TextureFormat format, uint32_t width, uint32_t height, uint32_t mips) {
    const BlockInfo block = block_info(format);
    uint64_t total = 0;
    for (uint32_t i = 0; i < mips; ++i) {
        const uint64_t w = detail::level_size(width, i);
        const uint64_t h = detail::level_size(height, i);
        total += block.bytes * ((w + block.width - 1) / block.width) * ((h + block.height - 1) / block.height);
    }
    return total;
}

// Counts halvings of the longer side down to 1: 640x480 goes 640, 320, 160, 80, 40, 20, 10, 5, 2,
// 1, which is 10 levels. A zero size still gives 1.
uint32_t mip_chain_length(uint32_t width, uint32_t height) {
    uint32_t levels = 1;
    for (uint32_t side = std::max(width, height); side > 1; side >>= 1) ++levels;
    return levels;
}

bool is_block_aligned(wgpu::TextureFormat format, uint32_t width, uint32_t height) {
    // An empty size is refused for uncompressed formats too, and before the format is looked up.
    if (width == 0 || height == 0) return false;
    const BlockInfo block = block_info(format);
    if (!block.compressed) return true;
    // WebGPU requires the base size of a compressed texture to be a multiple of its block: 8x8
    // passes for BC1, 6x8 doesn't, since 6 % 4 is 2.
    return width % block.width == 0 && height % block.height == 0;
}

wgpu::TextureFormat host_texture_format(uint32_t gxFormat) {
    // Indexed formats keep their raw indices as integers, and even a 14-bit index, at most 16383,
    // fits in a signed 16-bit texel. The one- and two-channel formats depend on the swizzle set in
    // create, so without that feature they widen to RGBA8. Anything not listed, kNoGxFormat
    // included unless it equals a listed value, becomes RGBA8.
    switch (gxFormat) {
    case GX_TF_C4:
    case GX_TF_C8:
    case GX_TF_C14X2: return wgpu::TextureFormat::R16Sint;
    case GX_TF_R8_PC:
        return webgpu::g_textureComponentSwizzleSupported ? wgpu::TextureFormat::R8Unorm
                                                          : wgpu::TextureFormat::RGBA8Unorm;
    case GX_TF_RG8_PC:
        return webgpu::g_textureComponentSwizzleSupported ? wgpu::TextureFormat::RG8Unorm
                                                          : wgpu::TextureFormat::RGBA8Unorm;
    case GX_TF_BC1_PC:
        return webgpu::g_bcTexturesSupported ? wgpu::TextureFormat::BC1RGBAUnorm : wgpu::TextureFormat::RGBA8Unorm;
    default: return wgpu::TextureFormat::RGBA8Unorm;
    }
}

uint32_t max_texture_dimension() {
    // The default maxTextureDimension2D of WebGPU, which every core device offers; used while
    // there is no device or when the query fails.
    constexpr uint32_t kGuaranteed = 8192;
    if (!webgpu::g_device) return kGuaranteed;
    wgpu::Limits limits{};
    if (webgpu::g_device.GetLimits(&limits) != wgpu::Status::Success || limits.maxTextureDimension2D == 0) {
        return kGuaranteed;
    }
    return limits.maxTextureDimension2D;
}

// The texture starts without data; CopyDst lets write_texture fill it later.
std::shared_ptr<TextureRef> new_dynamic_texture_2d(uint32_t width, uint32_t height, uint32_t mips, uint32_t gxFormat,
                                                   const char* label) {
    return create({width, height, mips, gxFormat, host_texture_format(gxFormat),
                   wgpu::TextureUsage::CopyDst | wgpu::TextureUsage::TextureBinding, label, false});
}

std::shared_ptr<TextureRef> new_static_texture_2d(uint32_t width, uint32_t height, uint32_t mips, uint32_t gxFormat,
                                                  ArrayRef<uint8_t> data, bool isTlut, const char* label) {
    std::shared_ptr<TextureRef> texture = new_dynamic_texture_2d(width, height, mips, gxFormat, label);
    ConvertedTexture converted;
    // With kNoGxFormat the bytes are uploaded as they stand and must already be in the host
    // format.
    if (gxFormat != kNoGxFormat) {
        // A palette is converted by entry count alone: width is the number of entries, lying in
        // one row.
        converted = isTlut ? convert_tlut(gxFormat, width, data) : convert_texture(gxFormat, width, height, mips, data);
        if (!converted.data.empty()) texture->hasArbitraryMips = converted.hasArbitraryMips;
    }
    const ArrayRef<uint8_t> source = upload_source(converted, data);
    const uint64_t used = upload_levels(*texture, source);
    // Compares with the bytes actually uploaded, since conversion can change the size. The surplus
    // is only reported; the texture is still returned.
    if (more_given_than_used(source, used)) {
        Log.warn("new_static_texture_2d[{}]: texture used {} bytes, but given {} bytes", label, used, source.size());
    }
    return texture;
}

// Takes the EFB's own format whatever gxFormat is; gxFormat is only recorded in the result. There
// is a single level.
std::shared_ptr<TextureRef> new_render_texture(uint32_t width, uint32_t height, uint32_t gxFormat, const char* label) {
    return create({width, height, 1, gxFormat, webgpu::g_efbFormat,
                   wgpu::TextureUsage::CopyDst | wgpu::TextureUsage::TextureBinding |
                       wgpu::TextureUsage::RenderAttachment,
                   label, true});
}

// Has no CopyDst usage, so write_texture can't fill it; its contents come from a render pass. A
// pipeline drawing into it must target the format host_texture_format gives for gxFormat.
std::shared_ptr<TextureRef> new_conv_texture(uint32_t width, uint32_t height, uint32_t gxFormat, const char* label) {
    return create({width, height, 1, gxFormat, host_texture_format(gxFormat),
                   wgpu::TextureUsage::TextureBinding | wgpu::TextureUsage::RenderAttachment, label, true});
}

// Replaces all levels while size, format and level count stay as created, so data must again cover
// the whole chain. The texture needs CopyDst usage. GX data goes through convert_texture here,
// never convert_tlut, so this isn't the way to update a palette created with isTlut.
void write_texture(TextureRef& texture, ArrayRef<uint8_t> data) {
    ConvertedTexture converted;
    if (texture.gxFormat != kNoGxFormat) {
        converted = convert_texture(texture.gxFormat, texture.size.width, texture.size.height, texture.mipCount, data);
        texture.hasArbitraryMips = converted.hasArbitraryMips;
    }
    const ArrayRef<uint8_t> source = upload_source(converted, data);
    const uint64_t used = upload_levels(texture, source);
    if (more_given_than_used(source, used)) {
        Log.warn("write_texture: texture used {} bytes, but given {} bytes", used, source.size());
    }
}

}  // namespace kiln::gfx
