// DDS images of texture packs: the header checks, whole images and mip tails (the small end of a chain, for
// previews) read into upload-ready textures, and the uncompressed RGBA8 files that texture dumps write. Nothing
// here logs: a refused file gives no result and a short reason that the caller may report.
#pragma once

#include "kiln/texture/texture.h"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace kiln::gfx::dds {

struct DDSPixelFormat {
    uint32_t size;
    uint32_t flags;
    uint32_t fourCC;
    uint32_t rgbBitCount;
    uint32_t rMask;
    uint32_t gMask;
    uint32_t bMask;
    uint32_t aMask;
};

// The 124 bytes after the magic, field for field.
struct DDSHeader {
    uint32_t size;
    uint32_t flags;
    uint32_t height;
    uint32_t width;
    uint32_t pitchOrLinearSize;
    uint32_t depth;
    uint32_t mipMapCount;
    uint32_t reserved1[11];
    DDSPixelFormat pixelFormat;
    uint32_t caps;
    uint32_t caps2;
    uint32_t caps3;
    uint32_t caps4;
    uint32_t reserved2;
};
static_assert(sizeof(DDSHeader) == 124);

inline constexpr uint32_t kFlagMipMapCount = 0x20000;
inline constexpr uint32_t kPixelFourCC = 0x4;
inline constexpr uint32_t kPixelRGB = 0x40;
inline constexpr uint32_t kCapsComplex = 0x8;
inline constexpr uint32_t kCapsMipMap = 0x400000;
inline constexpr uint32_t kCapsTexture = 0x1000;
inline constexpr uint32_t kCaps2CubeMap = 0x200;
inline constexpr uint32_t kCaps2Volume = 0x200000;
inline constexpr uint64_t kHeaderBytes = 128;
inline constexpr uint64_t kDx10HeaderBytes = 148;

// The value of one step with its valid flag; error names the refused condition.
template <typename T>
struct Checked {
    T value{};
    bool valid = false;
    const char* error = nullptr;
};

struct DDSLayout {
    wgpu::TextureFormat format = wgpu::TextureFormat::Undefined;
    uint64_t dataOffset = 0;
};

struct ParsedDDS {
    wgpu::TextureFormat format = wgpu::TextureFormat::Undefined;
    uint64_t dataOffset = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t mips = 0;
    bool valid = false;
    const char* error = nullptr;
};

struct MipTailLayout {
    uint64_t offset = 0;
    uint64_t size = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t mips = 0;
    bool startsAtLevel0 = false;
    bool valid = false;
};

struct MipTailImage {
    ConvertedTexture texture;
    bool startsAtLevel0 = false;
    bool valid = false;
};

ParsedDDS parse_dds_header(ArrayRef<uint8_t> bytes);
// Sizes, dimensions (within the device's largest texture) and caps2.
Checked<bool> validate_dds_header(const DDSHeader& header);
Checked<DDSLayout> resolve_dds_layout(ArrayRef<uint8_t> bytes, const DDSHeader& header);
Checked<wgpu::TextureFormat> resolve_dx10_format(uint32_t dxgiFormat);
Checked<uint32_t> resolve_mip_count(const DDSHeader& header);
// Levels down to 1x1: floor(log2(max(width, height))) + 1.
Checked<uint32_t> max_mip_count(uint32_t width, uint32_t height);

std::optional<ConvertedTexture> parse_dds_bytes(ArrayRef<uint8_t> bytes, const char** error = nullptr);
std::optional<ConvertedTexture> load_dds_file(const std::filesystem::path& path, const char** error = nullptr);

uint32_t mip_tail_start(const ParsedDDS& dds, uint32_t maxDimension);
MipTailLayout mip_tail_layout(const ParsedDDS& dds, uint32_t maxDimension);
MipTailImage slice_mip_tail(ArrayRef<uint8_t> bytes, const ParsedDDS& dds, uint32_t maxDimension);
MipTailImage parse_dds_mip_tail(ArrayRef<uint8_t> bytes, uint32_t maxDimension);
// Reads the header and the tail only.
MipTailImage load_dds_mip_tail(const std::filesystem::path& path, uint32_t maxDimension);

ByteBuffer encode_rgba8_dds(uint32_t width, uint32_t height, ArrayRef<uint8_t> bytes);
bool write_rgba8_dds(const std::filesystem::path& path, uint32_t width, uint32_t height, ArrayRef<uint8_t> bytes);

}  // namespace kiln::gfx::dds
