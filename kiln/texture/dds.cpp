// DDS reading and writing. Every size that comes from a file is checked against the bytes really there before
// anything is allocated or copied.
#include "kiln/texture/dds.h"

#include "kiln/core/io.h"
#include "kiln/texture/texture_internal.h"

#include <algorithm>
#include <cstring>

namespace kiln::gfx::dds {
namespace {

// Turns DDS bytes into a texture, or into just the small end of its mip chain, and writes RGBA8
// images out as DDS. parse_dds_header checks the header fields, then the pixel layout, then the
// mip count, and stops at the first refusal, whose text travels up in the result. Whole-image
// loading then sizes the chain and copies it. The tail readers get a byte range from
// mip_tail_layout, which both the in-memory and the from-disk path use. No state is kept between
// calls.
constexpr uint32_t four_cc(const char (&text)[5]) {
    return uint32_t(uint8_t(text[0])) | uint32_t(uint8_t(text[1])) << 8 | uint32_t(uint8_t(text[2])) << 16 |
           uint32_t(uint8_t(text[3])) << 24;
}

// Checks no range: the caller must know that 4 bytes exist at offset. The copy works at any
// alignment. On a little-endian host the value compares directly with four_cc, which puts the
// first character in the lowest byte.
uint32_t read_u32(ArrayRef<uint8_t> bytes, uint64_t offset) {
    uint32_t value;
    std::memcpy(&value, bytes.data() + offset, 4);
    return value;
}

template <typename T>
Checked<T> refuse(const char* error) {
    return {T{}, false, error};
}

template <typename T>
Checked<T> accept(T value) {
    return {value, true, nullptr};
}

// bytes holds at least offset + size bytes, asked without overflowing.
bool holds(uint64_t available, uint64_t offset, uint64_t size) {
    // The subtraction runs only once offset is known to fit, so it cannot wrap. With 200 bytes,
    // offset 128 and size 72 fit exactly, and size 73 does not.
    return available >= offset && available - offset >= size;
}

ParsedDDS refused(const char* error) {
    ParsedDDS parsed;
    parsed.error = error;
    return parsed;
}

// Null means that the caller does not want the reason. On success *out is left as it was.
void set_error(const char** out, const char* error) {
    if (out != nullptr) *out = error;
}

}  // namespace

Checked<bool> validate_dds_header(const DDSHeader& header) {
    if (header.size != 124) return refuse<bool>("header size is not 124");
    if (header.pixelFormat.size != 32) return refuse<bool>("pixel-format size is not 32");
    if (header.width == 0 || header.height == 0) return refuse<bool>("width or height is 0");
    const uint32_t largest = max_texture_dimension();
    if (header.width > largest || header.height > largest) {
        return refuse<bool>("larger than the device's largest texture");
    }
    // Either bit is enough to refuse, because the sizes computed later count one 2D image without
    // faces or depth slices.
    if (header.caps2 & (kCaps2CubeMap | kCaps2Volume)) return refuse<bool>("cube map or volume texture");
    return accept(true);
}

Checked<wgpu::TextureFormat> resolve_dx10_format(uint32_t dxgiFormat) {
    using F = wgpu::TextureFormat;
    switch (dxgiFormat) {
    case 28: return accept(F::RGBA8Unorm);
    case 71: return accept(F::BC1RGBAUnorm);
    case 77: return accept(F::BC3RGBAUnorm);
    case 83: return accept(F::BC5RGUnorm);
    case 87: return accept(F::BGRA8Unorm);
    case 98: return accept(F::BC7RGBAUnorm);
    default: break;
    }
    // The ASTC block sizes come in pairs of DXGI numbers (linear, then sRGB), four numbers apart.
    static constexpr F kAstc[][2] = {
        {F::ASTC4x4Unorm, F::ASTC4x4UnormSrgb},     {F::ASTC5x4Unorm, F::ASTC5x4UnormSrgb},
        {F::ASTC5x5Unorm, F::ASTC5x5UnormSrgb},     {F::ASTC6x5Unorm, F::ASTC6x5UnormSrgb},
        {F::ASTC6x6Unorm, F::ASTC6x6UnormSrgb},     {F::ASTC8x5Unorm, F::ASTC8x5UnormSrgb},
        {F::ASTC8x6Unorm, F::ASTC8x6UnormSrgb},     {F::ASTC8x8Unorm, F::ASTC8x8UnormSrgb},
        {F::ASTC10x5Unorm, F::ASTC10x5UnormSrgb},   {F::ASTC10x6Unorm, F::ASTC10x6UnormSrgb},
        {F::ASTC10x8Unorm, F::ASTC10x8UnormSrgb},   {F::ASTC10x10Unorm, F::ASTC10x10UnormSrgb},
        {F::ASTC12x10Unorm, F::ASTC12x10UnormSrgb}, {F::ASTC12x12Unorm, F::ASTC12x12UnormSrgb},
    };
    // The range splits into 14 groups of four, of which the first two numbers are formats. 143
    // gives 143 - 134 = 9, so row 9 / 4 = 2 and column 9 % 4 = 1: 5x5 sRGB. The lower bound must
    // be tested first, since the subtraction is unsigned and would wrap.
    if (dxgiFormat >= 134 && dxgiFormat <= 187 && (dxgiFormat - 134) % 4 < 2) {
        return accept(kAstc[(dxgiFormat - 134) / 4][(dxgiFormat - 134) % 4]);
    }
    return refuse<wgpu::TextureFormat>("unsupported DXGI format");
}

Checked<DDSLayout> resolve_dds_layout(ArrayRef<uint8_t> bytes, const DDSHeader& header) {
    const DDSPixelFormat& pf = header.pixelFormat;
    if (pf.flags & kPixelFourCC) {
        if (pf.fourCC == four_cc("DXT1")) return accept(DDSLayout{wgpu::TextureFormat::BC1RGBAUnorm, kHeaderBytes});
        if (pf.fourCC == four_cc("DXT5")) return accept(DDSLayout{wgpu::TextureFormat::BC3RGBAUnorm, kHeaderBytes});
        if (pf.fourCC == four_cc("ATI2")) return accept(DDSLayout{wgpu::TextureFormat::BC5RGUnorm, kHeaderBytes});
        if (pf.fourCC != four_cc("DX10")) return refuse<DDSLayout>("unsupported four-character code");
        // The fields read below lie past the 128 bytes that parse_dds_header has checked, so the
        // longer header must be shown to exist first.
        if (bytes.size() < kDx10HeaderBytes) return refuse<DDSLayout>("DX10 header cut short");
        const Checked<wgpu::TextureFormat> format = resolve_dx10_format(read_u32(bytes, 128));
        if (!format.valid) return refuse<DDSLayout>(format.error);
        if (read_u32(bytes, 132) != 3) return refuse<DDSLayout>("DX10 resource is not a 2D texture");
        if (read_u32(bytes, 140) != 1) return refuse<DDSLayout>("DX10 array size is not 1");
        return accept(DDSLayout{format.value, kDx10HeaderBytes});
    }
    if ((pf.flags & kPixelRGB) && pf.rgbBitCount == 32) {
        // The masks apply to the pixel as a little-endian 32-bit value, so 0xFF for red means that
        // red is the first byte in memory. The alpha mask must match too: a file that declares no
        // alpha is refused.
        if (pf.rMask == 0xFF && pf.gMask == 0xFF00 && pf.bMask == 0xFF0000 && pf.aMask == 0xFF000000) {
            return accept(DDSLayout{wgpu::TextureFormat::RGBA8Unorm, kHeaderBytes});
        }
        if (pf.rMask == 0xFF0000 && pf.gMask == 0xFF00 && pf.bMask == 0xFF && pf.aMask == 0xFF000000) {
            return accept(DDSLayout{wgpu::TextureFormat::BGRA8Unorm, kHeaderBytes});
        }
        return refuse<DDSLayout>("unsupported RGB masks");
    }
    return refuse<DDSLayout>("unsupported pixel format");
}

Checked<uint32_t> max_mip_count(uint32_t width, uint32_t height) {
    if (width == 0 || height == 0) return refuse<uint32_t>("width or height is 0");
    return accept(mip_chain_length(width, height));
}

Checked<uint32_t> resolve_mip_count(const DDSHeader& header) {
    // Counts 0 and 1 both mean a single level and pass whatever the flags and caps say.
    if (header.mipMapCount < 2) return accept(1u);
    if (!(header.flags & kFlagMipMapCount)) return refuse<uint32_t>("mip count without its header flag");
    if ((header.caps & (kCapsComplex | kCapsMipMap)) != (kCapsComplex | kCapsMipMap)) {
        return refuse<uint32_t>("mip count without its caps");
    }
    if (header.width <= 1 && header.height <= 1) return refuse<uint32_t>("mip chain on a 1x1 image");
    const Checked<uint32_t> chain = max_mip_count(header.width, header.height);
    if (!chain.valid) return chain;
    // A 256x64 image has 9 levels, so 9 passes and 10 is refused. A smaller count is kept, as a
    // file may stop before 1x1.
    if (header.mipMapCount > chain.value) return refuse<uint32_t>("mip count longer than the chain");
    return accept(header.mipMapCount);
}

ParsedDDS parse_dds_header(ArrayRef<uint8_t> bytes) {
    if (bytes.size() < kHeaderBytes) return refused("shorter than a DDS header");
    if (read_u32(bytes, 0) != four_cc("DDS ")) return refused("not a DDS file");
    DDSHeader header;
    std::memcpy(&header, bytes.data() + 4, sizeof(header));
    const Checked<bool> checked = validate_dds_header(header);
    if (!checked.valid) return refused(checked.error);
    const Checked<DDSLayout> layout = resolve_dds_layout(bytes, header);
    if (!layout.valid) return refused(layout.error);
    const Checked<uint32_t> mips = resolve_mip_count(header);
    if (!mips.valid) return refused(mips.error);

    // Only headers have been checked here. A valid result does not say that the pixel data is
    // present, which is why load_dds_mip_tail can pass in just the first bytes of a file.
    ParsedDDS parsed;
    parsed.format = layout.value.format;
    parsed.dataOffset = layout.value.dataOffset;
    parsed.width = header.width;
    parsed.height = header.height;
    parsed.mips = mips.value;
    parsed.valid = true;
    return parsed;
}

std::optional<ConvertedTexture> parse_dds_bytes(ArrayRef<uint8_t> bytes, const char** error) {
    const ParsedDDS dds = parse_dds_header(bytes);
    if (!dds.valid) {
        set_error(error, dds.error);
        return std::nullopt;
    }
    // A texture in a block format is made of whole blocks; the device refuses anything else.
    if (!is_block_aligned(dds.format, dds.width, dds.height)) {
        set_error(error, "sides are not whole blocks of the format");
        return std::nullopt;
    }
    const uint64_t size = calc_texture_size(dds.format, dds.width, dds.height, dds.mips);
    // Bytes after the last level are ignored. A size of 0 is refused, so no empty texture comes
    // out.
    if (size == 0 || !holds(bytes.size(), dds.dataOffset, size)) {
        set_error(error, "file shorter than its levels");
        return std::nullopt;
    }
    ConvertedTexture texture;
    texture.format = dds.format;
    texture.width = dds.width;
    texture.height = dds.height;
    texture.mips = dds.mips;
    texture.data = ByteBuffer(size);
    std::memcpy(texture.data.data(), bytes.data() + dds.dataOffset, size);
    return texture;
}

std::optional<ConvertedTexture> load_dds_file(const std::filesystem::path& path, const char** error) {
    const std::optional<std::vector<uint8_t>> bytes = io::read_file(path);
    if (!bytes) {
        set_error(error, "file cannot be read");
        return std::nullopt;
    }
    return parse_dds_bytes(*bytes, error);
}

// Gives the first level whose sides both fit: 1024x512 with a limit of 128 gives 3 (128x64). The
// value dds.mips means no usable tail. A limit of 0 or an image without levels gives 0, so callers
// must rule those out themselves.
uint32_t mip_tail_start(const ParsedDDS& dds, uint32_t maxDimension) {
    if (maxDimension == 0 || dds.mips == 0) return 0;
    for (uint32_t i = 0; i < dds.mips; ++i) {
        const uint32_t w = detail::level_size(dds.width, i);
        const uint32_t h = detail::level_size(dds.height, i);
        if (w <= maxDimension && h <= maxDimension) return is_block_aligned(dds.format, w, h) ? i : dds.mips;
    }
    return dds.mips;
}

MipTailLayout mip_tail_layout(const ParsedDDS& dds, uint32_t maxDimension) {
    MipTailLayout layout;
    if (!dds.valid || maxDimension == 0 || dds.mips == 0) return layout;
    uint32_t i = 0;
    while (i < dds.mips && (detail::level_size(dds.width, i) > maxDimension ||
                            detail::level_size(dds.height, i) > maxDimension)) {
        ++i;
    }
    if (i == dds.mips) return layout;
    const uint32_t w = detail::level_size(dds.width, i);
    const uint32_t h = detail::level_size(dds.height, i);
    // This level becomes level 0 of a new texture, so it must be whole blocks. With 4x4 blocks and
    // a limit of 16, a 20x20 image stops at its 10x10 level and is refused; smaller levels are not
    // tried.
    if (!is_block_aligned(dds.format, w, h)) return layout;
    // The tail starts after the first i levels. For 256x256 RGBA8 with a limit of 64, i is 2 and
    // before is 262144 + 65536 = 327680 bytes. The sum with dataOffset must not wrap, or holds
    // would be asked about the wrong place.
    const uint64_t before = calc_texture_size(dds.format, dds.width, dds.height, i);
    const uint64_t size = calc_texture_size(dds.format, w, h, dds.mips - i);
    if (size == 0 || dds.dataOffset > UINT64_MAX - before) return layout;
    layout.offset = dds.dataOffset + before;
    layout.size = size;
    layout.width = w;
    layout.height = h;
    layout.mips = dds.mips - i;
    layout.startsAtLevel0 = i == 0;
    layout.valid = true;
    return layout;
}

namespace {

MipTailImage tail_image(const ParsedDDS& dds, const MipTailLayout& layout, ByteBuffer data) {
    MipTailImage image;
    image.texture.format = dds.format;
    image.texture.width = layout.width;
    image.texture.height = layout.height;
    image.texture.mips = layout.mips;
    image.texture.data = std::move(data);
    image.startsAtLevel0 = layout.startsAtLevel0;
    image.valid = true;
    return image;
}

}  // namespace

MipTailImage slice_mip_tail(ArrayRef<uint8_t> bytes, const ParsedDDS& dds, uint32_t maxDimension) {
    const MipTailLayout layout = mip_tail_layout(dds, maxDimension);
    // The layout is arithmetic on what the header claims, so the real byte count is compared here,
    // before the allocation.
    if (!layout.valid || !holds(bytes.size(), layout.offset, layout.size)) return {};
    ByteBuffer data(layout.size);
    std::memcpy(data.data(), bytes.data() + layout.offset, layout.size);
    return tail_image(dds, layout, std::move(data));
}

MipTailImage parse_dds_mip_tail(ArrayRef<uint8_t> bytes, uint32_t maxDimension) {
    // An invalid header needs no test of its own: mip_tail_layout answers it with an invalid
    // layout, which gives an empty image.
    return slice_mip_tail(bytes, parse_dds_header(bytes), maxDimension);
}

MipTailImage load_dds_mip_tail(const std::filesystem::path& path, uint32_t maxDimension) {
    const io::Stream stream = io::open_file(path, "rb");
    if (!stream) return {};
    const int64_t fileSize = SDL_GetIOSize(stream.get());
    // SDL reports a failed size query as a negative number, so this covers errors and empty files.
    if (fileSize <= 0) return {};
    uint8_t header[kDx10HeaderBytes] = {};
    // A file with the plain header can be shorter than 148 bytes, such as 132 for a single RGBA8
    // texel. Passing the true count on lets the parser notice a DX10 header that is cut short.
    const size_t headerBytes = size_t(std::min<int64_t>(fileSize, kDx10HeaderBytes));
    if (!io::read_at(stream.get(), 0, header, headerBytes)) return {};
    const ParsedDDS dds = parse_dds_header({header, headerBytes});
    const MipTailLayout layout = mip_tail_layout(dds, maxDimension);
    if (!layout.valid || !holds(uint64_t(fileSize), layout.offset, layout.size)) return {};
    ByteBuffer data(layout.size);
    if (!io::read_at(stream.get(), layout.offset, data.data(), layout.size)) return {};
    return tail_image(dds, layout, std::move(data));
}

// The caller must pass width * height * 4 bytes, red first; this is not checked. The masks written
// are the ones resolve_dds_layout reads back as RGBA8Unorm, and a mip count of 1 needs no mip flag
// in resolve_mip_count.
ByteBuffer encode_rgba8_dds(uint32_t width, uint32_t height, ArrayRef<uint8_t> bytes) {
    ByteBuffer out(bytes.size() + kHeaderBytes);
    DDSHeader header{};
    header.size = 124;
    header.flags = 0x100F;  // caps, height, width, pitch, pixel format
    header.height = height;
    header.width = width;
    header.pitchOrLinearSize = width * 4;
    header.mipMapCount = 1;
    header.pixelFormat = {32, kPixelRGB | 0x1, 0, 32, 0xFF, 0xFF00, 0xFF0000, 0xFF000000};
    header.caps = kCapsTexture;
    const uint32_t magic = four_cc("DDS ");
    std::memcpy(out.data(), &magic, 4);
    std::memcpy(out.data() + 4, &header, sizeof(header));
    // An empty view may hold a null pointer, which memcpy must not be given even for 0 bytes.
    if (!bytes.empty()) std::memcpy(out.data() + kHeaderBytes, bytes.data(), bytes.size());
    return out;
}

bool write_rgba8_dds(const std::filesystem::path& path, uint32_t width, uint32_t height, ArrayRef<uint8_t> bytes) {
    const ByteBuffer encoded = encode_rgba8_dds(width, height, bytes);
    return io::write_file(path, encoded.view());
}

}  // namespace kiln::gfx::dds
