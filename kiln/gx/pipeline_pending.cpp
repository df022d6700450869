// Stand-ins for the pipeline builder's neighbours until their owners land (see pipeline_pending.h).
#include "kiln/gx/pipeline_pending.h"

#include "kiln/gx/pipeline.h"
#include "kiln/gx/pipeline_cache.h"
#include "kiln/webgpu/gpu.h"

#include <absl/container/flat_hash_map.h>
#include <xxhash.h>

#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace kiln::gx {
namespace {

// A constant colour at location 0 (or the two dual-source outputs), one output per further attachment.
std::string least_shader_source(const gfx::RenderTargetLayout& layout, DstAlphaMode mode) {
    const bool dual = mode == DstAlphaMode::DualSource;
    std::string text = dual ? "enable dual_source_blending;\n" : "";
    text += "struct FragmentOutput {\n";
    if (dual) {
        text += "  @location(0) @blend_src(0) colour: vec4f,\n  @location(0) @blend_src(1) blend: vec4f,\n";
    } else {
        text += "  @location(0) colour: vec4f,\n";
        for (uint32_t i = 1; i < layout.colorCount && i < 8; ++i) {
            text += "  @location(" + std::to_string(i) + ") extra" + std::to_string(i) + ": vec4f,\n";
        }
    }
    text += "}\n"
            "@vertex fn vs_main(@builtin(vertex_index) index: u32) -> @builtin(position) vec4f {\n"
            "  return vec4f(f32(index & 1u), f32(index >> 1u), 0.0, 1.0);\n"
            "}\n"
            "@fragment fn fs_main() -> FragmentOutput {\n"
            "  var out: FragmentOutput;\n"
            "  out.colour = vec4f(1.0, 1.0, 1.0, 1.0);\n";
    if (dual) text += "  out.blend = vec4f(1.0, 1.0, 1.0, 1.0);\n";
    for (uint32_t i = 1; !dual && i < layout.colorCount && i < 8; ++i) {
        text += "  out.extra" + std::to_string(i) + " = vec4f(0.0, 0.0, 1.0, 1.0);\n";
    }
    text += "  return out;\n}\n";
    return text;
}

wgpu::ShaderModule least_shader(const gfx::RenderTargetLayout& layout, DstAlphaMode mode) {
    if (!webgpu::g_device) return {};
    const std::string source = least_shader_source(layout, mode);
    wgpu::ShaderSourceWGSL wgsl;
    wgsl.code = source.c_str();
    wgpu::ShaderModuleDescriptor desc{};
    desc.nextInChain = &wgsl;
    desc.label = "GX shader";
    return webgpu::g_device.CreateShaderModule(&desc);
}

}  // namespace

wgpu::ShaderModule build_shader(const ShaderConfig&, const gfx::RenderTargetLayout& layout, DstAlphaMode mode) {
    return least_shader(layout, mode);
}

wgpu::ShaderModule build_uber_shader(const PipelineConfig&, const gfx::RenderTargetLayout& layout,
                                     DstAlphaMode mode) {
    return least_shader(layout, mode);
}

}  // namespace kiln::gx

namespace kiln::gfx {
namespace {

detail::PipelineStats s_stats;
detail::SharedResources s_resources;
std::atomic<uint32_t> s_frame{0};
std::mutex s_bindGroupMutex;
absl::flat_hash_map<uint64_t, wgpu::BindGroup> s_bindGroups;
absl::flat_hash_map<uint64_t, wgpu::Sampler> s_samplers;

wgpu::Buffer make_buffer(const char* label, wgpu::BufferUsage usage, uint64_t size) {
    wgpu::BufferDescriptor desc{};
    desc.label = label;
    desc.usage = usage;
    desc.size = size;
    return webgpu::g_device.CreateBuffer(&desc);
}

}  // namespace

namespace detail {

PipelineStats& pipeline_stats() { return s_stats; }

const SharedResources& shared_resources() { return s_resources; }

void create_shared_resources() {
    if (!webgpu::g_device) return;
    const wgpu::Device& device = webgpu::g_device;
    SharedResources& r = s_resources;
    r.vertexBuffer = make_buffer("Shared Vertex Buffer",
                                 wgpu::BufferUsage::Vertex | wgpu::BufferUsage::Storage | wgpu::BufferUsage::CopyDst,
                                 1 << 20);
    r.storageBuffer = make_buffer("Shared Storage Buffer", wgpu::BufferUsage::Storage | wgpu::BufferUsage::CopyDst,
                                  1 << 20);
    r.uniformBuffer = make_buffer("Shared Uniform Buffer", wgpu::BufferUsage::Uniform | wgpu::BufferUsage::CopyDst,
                                  1 << 20);
    r.indexBuffer = make_buffer("Shared Index Buffer", wgpu::BufferUsage::Index | wgpu::BufferUsage::CopyDst, 1 << 20);

    wgpu::BindGroupLayoutEntry staticEntries[2]{};
    staticEntries[0].binding = 0;
    staticEntries[0].visibility = wgpu::ShaderStage::Vertex;
    staticEntries[0].buffer.type = wgpu::BufferBindingType::ReadOnlyStorage;
    staticEntries[1].binding = 1;
    staticEntries[1].visibility = wgpu::ShaderStage::Vertex | wgpu::ShaderStage::Fragment;
    staticEntries[1].buffer.type = wgpu::BufferBindingType::ReadOnlyStorage;
    wgpu::BindGroupLayoutDescriptor staticLayout{};
    staticLayout.label = "Static bind group layout";
    staticLayout.entryCount = 2;
    staticLayout.entries = staticEntries;
    r.staticBindGroupLayout = device.CreateBindGroupLayout(&staticLayout);
    wgpu::BindGroupEntry staticGroup[2]{};
    staticGroup[0].binding = 0;
    staticGroup[0].buffer = r.vertexBuffer;
    staticGroup[1].binding = 1;
    staticGroup[1].buffer = r.storageBuffer;
    wgpu::BindGroupDescriptor staticDesc{};
    staticDesc.label = "Static bind group";
    staticDesc.layout = r.staticBindGroupLayout;
    staticDesc.entryCount = 2;
    staticDesc.entries = staticGroup;
    r.staticBindGroup = device.CreateBindGroup(&staticDesc);

    wgpu::BindGroupLayoutEntry uniformEntry{};
    uniformEntry.binding = 0;
    uniformEntry.visibility = wgpu::ShaderStage::Vertex | wgpu::ShaderStage::Fragment;
    uniformEntry.buffer.type = wgpu::BufferBindingType::Uniform;
    uniformEntry.buffer.hasDynamicOffset = true;
    wgpu::BindGroupLayoutDescriptor uniformLayout{};
    uniformLayout.label = "Uniform bind group layout";
    uniformLayout.entryCount = 1;
    uniformLayout.entries = &uniformEntry;
    r.uniformBindGroupLayout = device.CreateBindGroupLayout(&uniformLayout);
    wgpu::BindGroupEntry uniformGroup{};
    uniformGroup.binding = 0;
    uniformGroup.buffer = r.uniformBuffer;
    uniformGroup.size = 4096;
    wgpu::BindGroupDescriptor uniformDesc{};
    uniformDesc.label = "Uniform bind group";
    uniformDesc.layout = r.uniformBindGroupLayout;
    uniformDesc.entryCount = 1;
    uniformDesc.entries = &uniformGroup;
    r.uniformBindGroup = device.CreateBindGroup(&uniformDesc);
}

void release_shared_resources() {
    s_resources = {};
    const std::lock_guard lock(s_bindGroupMutex);
    s_bindGroups.clear();
    s_samplers.clear();
}

uint64_t finalize_render_target_layout(RenderTargetLayout& layout) {
    uint8_t bytes[4 + 8 * 5 + 4 + 4];
    size_t n = 0;
    const auto put = [&](const void* p, size_t size) {
        std::memcpy(bytes + n, p, size);
        n += size;
    };
    const uint32_t count = std::min<uint32_t>(layout.colorCount, 8);
    put(&count, 4);
    for (uint32_t i = 0; i < count; ++i) {
        put(&layout.colors[i].role, 1);
        put(&layout.colors[i].format, 4);
    }
    put(&layout.depthFormat, 4);
    put(&layout.sampleCount, 4);
    layout.hash = XXH3_64bits(bytes, n);
    return layout.hash;
}

}  // namespace detail

uint32_t current_frame() { return s_frame.load(std::memory_order_relaxed); }

namespace pending {
void set_current_frame(uint32_t frame) { s_frame.store(frame, std::memory_order_relaxed); }
}  // namespace pending

// Found again by their contents, so that a draw per frame does not make a new object each time.
wgpu::Sampler sampler_ref(const wgpu::SamplerDescriptor& desc) {
    const uint64_t parts[] = {static_cast<uint64_t>(desc.addressModeU), static_cast<uint64_t>(desc.addressModeV),
                              static_cast<uint64_t>(desc.addressModeW), static_cast<uint64_t>(desc.magFilter),
                              static_cast<uint64_t>(desc.minFilter),    static_cast<uint64_t>(desc.mipmapFilter),
                              std::bit_cast<uint32_t>(desc.lodMinClamp), std::bit_cast<uint32_t>(desc.lodMaxClamp),
                              static_cast<uint64_t>(desc.compare),      desc.maxAnisotropy};
    const uint64_t key = XXH3_64bits(parts, sizeof(parts));
    const std::lock_guard lock(s_bindGroupMutex);
    auto [it, inserted] = s_samplers.try_emplace(key);
    if (inserted) it->second = webgpu::g_device.CreateSampler(&desc);
    return it->second;
}

uint64_t bind_group_ref(const WGPUBindGroupDescriptor& desc) {
    std::vector<uint64_t> parts{reinterpret_cast<uintptr_t>(desc.layout)};
    for (size_t i = 0; i < desc.entryCount; ++i) {
        const WGPUBindGroupEntry& e = desc.entries[i];
        parts.insert(parts.end(), {e.binding, reinterpret_cast<uintptr_t>(e.buffer), e.offset, e.size,
                                   reinterpret_cast<uintptr_t>(e.sampler), reinterpret_cast<uintptr_t>(e.textureView)});
    }
    const uint64_t key = XXH3_64bits(parts.data(), parts.size() * sizeof(uint64_t));
    const std::lock_guard lock(s_bindGroupMutex);
    auto [it, inserted] = s_bindGroups.try_emplace(key);
    if (inserted) {
        it->second = webgpu::g_device.CreateBindGroup(reinterpret_cast<const wgpu::BindGroupDescriptor*>(&desc));
    }
    return key;
}

wgpu::BindGroup find_bind_group(uint64_t id) {
    const std::lock_guard lock(s_bindGroupMutex);
    const auto it = s_bindGroups.find(id);
    return it != s_bindGroups.end() ? it->second : wgpu::BindGroup();
}

void bind_pipeline(const wgpu::RenderPipeline& pipeline, const wgpu::RenderPassEncoder& pass) {
    pass.SetPipeline(pipeline);
}

wgpu::TextureView texture_view(const TextureRef&) { return {}; }

wgpu::SamplerDescriptor sampler_descriptor(const TextureBind&) { return {}; }

namespace clear {
wgpu::RenderPipeline create_pipeline(const PipelineConfig&, const RenderTargetLayout&) { return {}; }
}  // namespace clear

}  // namespace kiln::gfx
