// For tests on a real device: a texture's texels read back through a mapped buffer, 4 bytes a texel, rows packed;
// and the levels of a sampled-only texture read the way a shader sees them.
#pragma once

#include "kiln/texture/texture.h"
#include "kiln/webgpu/gpu.h"

#include <algorithm>
#include <string>

#include <cstdint>
#include <vector>

namespace kiln::test {

// Dawn frees released pipelines and shader modules only once a submission after their release has completed;
// a test that builds many of them with nothing submitted in between frees them here, so that its memory stays
// that of one build.
inline void free_released_objects() {
    webgpu::g_queue.Submit(0, nullptr);
    webgpu::g_device.Tick();
}

// Rows of 4-byte texels, packed, into level 0 of a texture with the copy-destination usage.
inline void write_texture_4bpp(const wgpu::Texture& texture, const std::vector<uint8_t>& texels, uint32_t width,
                               uint32_t height) {
    wgpu::TexelCopyTextureInfo dst{};
    dst.texture = texture;
    wgpu::TexelCopyBufferLayout layout{};
    layout.bytesPerRow = width * 4;
    layout.rowsPerImage = height;
    const wgpu::Extent3D extent{width, height, 1};
    webgpu::g_queue.WriteTexture(&dst, texels.data(), texels.size(), &layout, &extent);
}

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

// Static textures have no copy-source usage, so levels are read the way a shader sees them: textureLoad of one
// level into a target of our own, then that target copied out. Colour formats come out as RGBA8 (exact for 8-bit
// channels); palette indices as 32-bit integers.
inline constexpr const char* kLoadShader = R"(
struct Level { level: u32 }
@group(0) @binding(1) var<uniform> u: Level;
@vertex fn vs(@builtin(vertex_index) i: u32) -> @builtin(position) vec4f {
    let p = vec2f(f32((i << 1u) & 2u), f32(i & 2u));
    return vec4f(p * 2.0 - 1.0, 0.0, 1.0);
}
)";
inline constexpr const char* kLoadFloat = R"(
@group(0) @binding(0) var t: texture_2d<f32>;
@fragment fn fs(@builtin(position) p: vec4f) -> @location(0) vec4f {
    return textureLoad(t, vec2i(p.xy), i32(u.level));
}
)";
inline constexpr const char* kLoadSint = R"(
@group(0) @binding(0) var t: texture_2d<i32>;
@fragment fn fs(@builtin(position) p: vec4f) -> @location(0) vec4i {
    return textureLoad(t, vec2i(p.xy), i32(u.level));
}
)";

inline wgpu::RenderPipeline load_pipeline(bool sint) {
    const std::string code = std::string(kLoadShader) + (sint ? kLoadSint : kLoadFloat);
    wgpu::ShaderSourceWGSL source{};
    source.code = code.c_str();
    wgpu::ShaderModuleDescriptor md{};
    md.nextInChain = &source;
    const wgpu::ShaderModule module = webgpu::g_device.CreateShaderModule(&md);
    wgpu::ColorTargetState target{};
    target.format = sint ? wgpu::TextureFormat::R32Sint : wgpu::TextureFormat::RGBA8Unorm;
    wgpu::FragmentState fragment{};
    fragment.module = module;
    fragment.entryPoint = "fs";
    fragment.targetCount = 1;
    fragment.targets = &target;
    wgpu::RenderPipelineDescriptor pd{};
    pd.vertex.module = module;
    pd.vertex.entryPoint = "vs";
    pd.fragment = &fragment;
    return webgpu::g_device.CreateRenderPipeline(&pd);
}

class LevelReader {
public:
    // Every level, packed: 4 bytes per texel (RGBA8, or a 32-bit index for palette-index textures).
    std::vector<uint8_t> read(const gfx::TextureRef& texture) {
        const bool sint = texture.format == wgpu::TextureFormat::R16Sint;
        wgpu::RenderPipeline& pipeline = sint ? m_sint : m_float;
        if (!pipeline) pipeline = load_pipeline(sint);
        std::vector<uint8_t> all;
        for (uint32_t level = 0; level < texture.mipCount; ++level) {
            const uint32_t w = std::max(1u, texture.size.width >> level);
            const uint32_t h = std::max(1u, texture.size.height >> level);
            wgpu::TextureDescriptor td{};
            td.usage = wgpu::TextureUsage::RenderAttachment | wgpu::TextureUsage::CopySrc;
            td.size = {w, h, 1};
            td.format = sint ? wgpu::TextureFormat::R32Sint : wgpu::TextureFormat::RGBA8Unorm;
            const wgpu::Texture target = webgpu::g_device.CreateTexture(&td);
            wgpu::BufferDescriptor ud{};
            ud.size = 16;
            ud.usage = wgpu::BufferUsage::Uniform | wgpu::BufferUsage::CopyDst;
            const wgpu::Buffer uniform = webgpu::g_device.CreateBuffer(&ud);
            const uint32_t value[4] = {level, 0, 0, 0};
            webgpu::g_queue.WriteBuffer(uniform, 0, value, sizeof(value));
            wgpu::BindGroupEntry entries[2]{};
            entries[0].binding = 0;
            entries[0].textureView = texture.view;
            entries[1].binding = 1;
            entries[1].buffer = uniform;
            wgpu::BindGroupDescriptor bgd{};
            bgd.layout = pipeline.GetBindGroupLayout(0);
            bgd.entryCount = 2;
            bgd.entries = entries;
            const wgpu::BindGroup group = webgpu::g_device.CreateBindGroup(&bgd);
            wgpu::RenderPassColorAttachment attachment{};
            attachment.view = target.CreateView();
            attachment.loadOp = wgpu::LoadOp::Clear;
            attachment.storeOp = wgpu::StoreOp::Store;
            wgpu::RenderPassDescriptor pass{};
            pass.colorAttachmentCount = 1;
            pass.colorAttachments = &attachment;
            const wgpu::CommandEncoder encoder = webgpu::g_device.CreateCommandEncoder();
            const wgpu::RenderPassEncoder rp = encoder.BeginRenderPass(&pass);
            rp.SetPipeline(pipeline);
            rp.SetBindGroup(0, group);
            rp.Draw(3);
            rp.End();
            const wgpu::CommandBuffer commands = encoder.Finish();
            webgpu::g_queue.Submit(1, &commands);
            const std::vector<uint8_t> bytes = read_texture_4bpp(target, w, h);
            all.insert(all.end(), bytes.begin(), bytes.end());
        }
        return all;
    }

private:
    wgpu::RenderPipeline m_float;
    wgpu::RenderPipeline m_sint;
};

}  // namespace kiln::test
