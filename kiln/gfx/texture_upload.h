// Texture data, texture copies and palette conversions inside a frame. Rows written while a frame is recorded are
// staged in the frame's upload area (or a buffer of their own once the area is full) and copied to their textures
// before the next frame operation, so a draw samples exactly the data written before it.
#pragma once

#include "kiln/texture/tex_palette_conv.h"

#include <webgpu/webgpu_cpp.h>

#include <cstdint>
#include <span>

namespace kiln::gfx {

struct Range;

// The source offset is relative to the upload area unless the upload has a buffer of its own.
struct TextureUpload {
    uint64_t offset = 0;
    uint32_t bytesPerRow = 0;
    uint32_t rowsPerImage = 0;
    wgpu::TexelCopyTextureInfo destination{};
    wgpu::Extent3D extent{};
    wgpu::Buffer buffer;
};

namespace detail {

struct TextureCopy {
    wgpu::TexelCopyTextureInfo source{};
    wgpu::TexelCopyTextureInfo destination{};
    wgpu::Extent3D extent{};
};

inline constexpr uint32_t kUploadRowAlignment = 256;
inline constexpr uint32_t upload_pitch(uint32_t bytesPerRow) {
    return (bytesPerRow + kUploadRowAlignment - 1) / kUploadRowAlignment * kUploadRowAlignment;
}

// Records the copies of uploads [from, end) to their textures; staged ones come from the upload area of the
// frame's staging buffer.
void encode_texture_uploads(const wgpu::CommandEncoder& encoder, const wgpu::Buffer& staging,
                            std::span<const TextureUpload* const> uploads, uint64_t from);

}  // namespace detail

// Outside a frame the rows go straight to the device queue (start-up textures, tests).
void queue_texture_upload_data(const uint8_t* data, uint32_t bytesPerRow, uint32_t rows,
                               wgpu::TexelCopyTextureInfo dst, wgpu::Extent3D size);
Range push_texture_data(const uint8_t* data, uint32_t bytesPerRow, uint32_t rows);
void queue_texture_upload(TextureUpload upload);
void queue_texture_copy(wgpu::TexelCopyTextureInfo src, wgpu::TexelCopyTextureInfo dst, wgpu::Extent3D size);
void queue_palette_conv(tex_palette_conv::ConvRequest request);

}  // namespace kiln::gfx
