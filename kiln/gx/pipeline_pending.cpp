// Stand-ins for the pipeline builder's neighbours until their owners land (see pipeline_pending.h).
#include "kiln/gx/pipeline_pending.h"

#include "kiln/gfx/pending.h"
#include "kiln/gx/pipeline.h"
#include "kiln/gx/pipeline_cache.h"
#include "kiln/webgpu/gpu.h"

#include <absl/container/flat_hash_map.h>
#include <xxhash.h>

#include <bit>
#include <mutex>
#include <string>
#include <vector>

namespace kiln::gfx {
namespace {

// Guards both maps below, samplers as well as bind groups, so either is read or changed with it
// held.
std::mutex s_bindGroupMutex;
// The key doubles as the id that bind_group_ref hands out and find_bind_group takes.
absl::flat_hash_map<uint64_t, wgpu::BindGroup> s_bindGroups;
absl::flat_hash_map<uint64_t, wgpu::Sampler> s_samplers;

}  // namespace

namespace detail {

// Nothing expires before the real cache; its objects go with the device they were made on.
void expire_cached_bind_groups() {}

// Ids given out before this are no longer found afterwards: find_bind_group answers them with a
// null handle.
void shutdown_resource_cache() {
    const std::lock_guard lock(s_bindGroupMutex);
    s_bindGroups.clear();
    s_samplers.clear();
}

}  // namespace detail

// Found again by their contents, so that a draw per frame does not make a new object each time.
wgpu::Sampler sampler_ref(const wgpu::SamplerDescriptor& desc) {
    // Widening each field to 64 bits leaves no padding in the array, so equal descriptions hash
    // alike. The clamps go in by bit pattern, unrounded.
    const uint64_t parts[] = {static_cast<uint64_t>(desc.addressModeU), static_cast<uint64_t>(desc.addressModeV),
                              static_cast<uint64_t>(desc.addressModeW), static_cast<uint64_t>(desc.magFilter),
                              static_cast<uint64_t>(desc.minFilter),    static_cast<uint64_t>(desc.mipmapFilter),
                              std::bit_cast<uint32_t>(desc.lodMinClamp), std::bit_cast<uint32_t>(desc.lodMaxClamp),
                              static_cast<uint64_t>(desc.compare),      desc.maxAnisotropy};
    const uint64_t key = XXH3_64bits(parts, sizeof(parts));
    const std::lock_guard lock(s_bindGroupMutex);
    // The slot goes in empty and is filled under the same lock, so two threads asking for one
    // description create one sampler.
    auto [it, inserted] = s_samplers.try_emplace(key);
    if (inserted) it->second = webgpu::g_device.CreateSampler(&desc);
    return it->second;
}

// The key covers the layout and six words per entry, in the order given: two entries make 1 + 2 *
// 6 = 13 words. The same entries in another order give another key.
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

// The handle returned holds its own reference, so it outlives a later clearing of the map. An
// unknown id gives a null handle and adds nothing.
wgpu::BindGroup find_bind_group(uint64_t id) {
    const std::lock_guard lock(s_bindGroupMutex);
    const auto it = s_bindGroups.find(id);
    return it != s_bindGroups.end() ? it->second : wgpu::BindGroup();
}

void bind_pipeline(const wgpu::RenderPipeline& pipeline, const wgpu::RenderPassEncoder& pass) {
    pass.SetPipeline(pipeline);
}

namespace clear {
wgpu::RenderPipeline create_pipeline(const PipelineConfig&, const RenderTargetLayout&) { return {}; }
}  // namespace clear

}  // namespace kiln::gfx
