// Process-wide caches of the bind groups and samplers GX draws use, found again by a 64-bit hash of their
// descriptors. Bind groups are made on the recording thread, looked up on the render worker, and dropped after 32
// frames without use; samplers live until shutdown. The two mutexes are never held together.
#pragma once

#include <webgpu/webgpu_cpp.h>

#include <cstdint>

namespace kiln::gfx {

// Finds or makes the bind group and marks it used in the current frame; returns its key. Entries must be fully
// zero-initialised before they are filled: their padding is part of the key.
uint64_t bind_group_ref(const WGPUBindGroupDescriptor& desc);
// The group for a key refreshed in this frame; an empty group for a key not (or no longer) cached.
wgpu::BindGroup find_bind_group(uint64_t key);
wgpu::Sampler sampler_ref(const wgpu::SamplerDescriptor& desc);

namespace detail {

uint64_t bind_group_key(const WGPUBindGroupDescriptor& desc);
uint64_t sampler_key(const wgpu::SamplerDescriptor& desc);

// On every 16th frame, drops the groups unused during the last 32 frames.
void expire_cached_bind_groups();
void clear_bind_group_cache();
void shutdown_resource_cache();

struct ResourceCacheStats {
    uint64_t bindGroups = 0;      // cached now
    uint64_t samplers = 0;        // cached now
    uint64_t bindGroupHits = 0;   // since start
    uint64_t bindGroupMisses = 0;
    uint64_t samplerHits = 0;
    uint64_t samplerMisses = 0;
};
ResourceCacheStats resource_cache_stats();

}  // namespace detail

}  // namespace kiln::gfx
