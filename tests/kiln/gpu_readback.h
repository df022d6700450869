// For tests on a real device: a texture's texels read back through a mapped buffer, 4 bytes a texel, rows packed.
#pragma once

#include "kiln/webgpu/gpu.h"

#include <cstdint>
#include <vector>

namespace kiln::test {

// Empty when the buffer could not be mapped. The texture needs the copy-source usage.
inline std::vector<uint8_t> read_texture_4bpp(const wgpu::Texture& texture, uint32_t width, uint32_t height) {
    const uint32_t rowBytes = width * 4;
    const uint32_t pitch = (rowBytes + 255) / 256 * 256;
    wgpu::BufferDescriptor bd{};
    bd.size = uint64_t(pitch) * height;
    bd.usage = wgpu::BufferUsage::CopyDst | wgpu::BufferUsage::MapRead;
    const wgpu::Buffer buffer = webgpu::g_device.CreateBuffer(&bd);
    wgpu::TexelCopyTextureInfo src{};
    src.texture = texture;
    wgpu::TexelCopyBufferInfo dst{};
    dst.buffer = buffer;
    dst.layout.bytesPerRow = pitch;
    dst.layout.rowsPerImage = height;
    const wgpu::Extent3D extent{width, height, 1};
    const wgpu::CommandEncoder encoder = webgpu::g_device.CreateCommandEncoder();
    encoder.CopyTextureToBuffer(&src, &dst, &extent);
    const wgpu::CommandBuffer commands = encoder.Finish();
    webgpu::g_queue.Submit(1, &commands);
    bool mapped = false;
    webgpu::g_instance.WaitAny(buffer.MapAsync(wgpu::MapMode::Read, 0, bd.size, wgpu::CallbackMode::WaitAnyOnly,
                                               [&](wgpu::MapAsyncStatus s, wgpu::StringView) {
                                                   mapped = s == wgpu::MapAsyncStatus::Success;
                                               }),
                               UINT64_MAX);
    std::vector<uint8_t> out;
    if (!mapped) return out;
    const auto* p = static_cast<const uint8_t*>(buffer.GetConstMappedRange(0, bd.size));
    for (uint32_t y = 0; y < height; ++y) {
        out.insert(out.end(), p + size_t(y) * pitch, p + size_t(y) * pitch + rowBytes);
    }
    buffer.Unmap();
    return out;
}

}  // namespace kiln::test
