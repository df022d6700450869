/*
 * Both caches map a descriptor's hash to a WebGPU object and make the object on a miss.
 * bind_group_ref() hands out the key itself, which find_bind_group() later turns back into the
 * group, while sampler_ref() returns the sampler directly. Only bind groups carry a last-used
 * frame, which expire_cached_bind_groups() compares with the current one. Each map shares a mutex
 * with its hit and miss counters.
 */
#include "kiln/gfx/resource_cache.h"

#include "kiln/gfx/frame.h"
#include "kiln/webgpu/gpu.h"

#include <absl/container/flat_hash_map.h>
#include <xxhash.h>

#include <cstddef>
#include <mutex>

namespace kiln::gfx {
namespace {

struct CachedBindGroup {
    wgpu::BindGroup bindGroup;
    uint32_t lastUsedFrame = 0;
};

std::mutex g_bindGroupCacheMutex;
absl::flat_hash_map<uint64_t, CachedBindGroup> g_cachedBindGroups;
uint64_t g_bindGroupHits = 0;
uint64_t g_bindGroupMisses = 0;
std::mutex g_samplerCacheMutex;
absl::flat_hash_map<uint64_t, wgpu::Sampler> g_cachedSamplers;
uint64_t g_samplerHits = 0;
uint64_t g_samplerMisses = 0;

constexpr uint32_t kExpiryInterval = 16;
constexpr uint32_t kMaxIdleFrames = 32;

// The key hashes the C layout of the entries as it is, padding included.
static_assert(sizeof(WGPUBindGroupEntry) == 56);
// The hashed bytes run from addressModeU through maxAnisotropy: nine 4-byte fields and one 2-byte
// field make 38. The chain pointer and label before them and the tail padding after them stay out,
// so samplers that differ only in label share one entry.
constexpr size_t kSamplerKeyOffset = offsetof(WGPUSamplerDescriptor, addressModeU);
constexpr size_t kSamplerKeySize = offsetof(WGPUSamplerDescriptor, maxAnisotropy) + sizeof(uint16_t) - kSamplerKeyOffset;
static_assert(kSamplerKeySize == 38);

}  // namespace

namespace detail {

uint64_t bind_group_key(const WGPUBindGroupDescriptor& desc) {
    const uint64_t head[2] = {reinterpret_cast<uint64_t>(desc.layout), static_cast<uint64_t>(desc.entryCount)};
    // The layout handle and entry count seed the entry hash, so the same entries under another
    // layout get another key. The layout counts by its address, not its contents.
    const uint64_t seed = XXH3_64bits_withSeed(head, sizeof(head), 0);
    return XXH3_64bits_withSeed(desc.entries, desc.entryCount * sizeof(WGPUBindGroupEntry), seed);
}

uint64_t sampler_key(const wgpu::SamplerDescriptor& desc) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&desc);
    return XXH3_64bits_withSeed(bytes + kSamplerKeyOffset, kSamplerKeySize, 0);
}

void expire_cached_bind_groups() {
    const std::lock_guard lock(g_bindGroupCacheMutex);
    const uint32_t frame = current_frame();
    if (g_cachedBindGroups.empty() || frame % kExpiryInterval != 0) return;
    // The unsigned difference stays right when the frame counter wraps. A group last used in frame
    // 15 is 17 frames idle at 32 and stays, then 33 at 48 and goes; one last used in frame 16 is
    // exactly 32 idle at 48 and stays until 64.
    absl::erase_if(g_cachedBindGroups,
                   [frame](const auto& entry) { return frame - entry.second.lastUsedFrame > kMaxIdleFrames; });
}

void clear_bind_group_cache() {
    const std::lock_guard lock(g_bindGroupCacheMutex);
    g_cachedBindGroups.clear();
}

void shutdown_resource_cache() {
    clear_bind_group_cache();
    const std::lock_guard lock(g_samplerCacheMutex);
    g_cachedSamplers.clear();
}

ResourceCacheStats resource_cache_stats() {
    ResourceCacheStats stats;
    {
        const std::lock_guard lock(g_bindGroupCacheMutex);
        stats.bindGroups = g_cachedBindGroups.size();
        stats.bindGroupHits = g_bindGroupHits;
        stats.bindGroupMisses = g_bindGroupMisses;
    }
    const std::lock_guard lock(g_samplerCacheMutex);
    stats.samplers = g_cachedSamplers.size();
    stats.samplerHits = g_samplerHits;
    stats.samplerMisses = g_samplerMisses;
    return stats;
}

}  // namespace detail

uint64_t bind_group_ref(const WGPUBindGroupDescriptor& desc) {
    const uint64_t key = detail::bind_group_key(desc);
    const std::lock_guard lock(g_bindGroupCacheMutex);
    const uint32_t frame = current_frame();
    if (auto it = g_cachedBindGroups.find(key); it != g_cachedBindGroups.end()) {
        // Only a repeated bind_group_ref() renews the stamp; find_bind_group() leaves it alone.
        it->second.lastUsedFrame = frame;
        ++g_bindGroupHits;
        return key;
    }
    // Made under the lock, so that a lookup on the render worker waits for it.
    wgpu::BindGroup group = wgpu::BindGroup::Acquire(wgpuDeviceCreateBindGroup(webgpu::g_device.Get(), &desc));
    g_cachedBindGroups.try_emplace(key, CachedBindGroup{std::move(group), frame});
    ++g_bindGroupMisses;
    return key;
}

wgpu::BindGroup find_bind_group(uint64_t key) {
    const std::lock_guard lock(g_bindGroupCacheMutex);
    const auto it = g_cachedBindGroups.find(key);
    if (it == g_cachedBindGroups.end()) return {};
    // The returned handle holds its own reference, so the group outlives an expiry or clear that
    // happens after the lock is released.
    return it->second.bindGroup;
}

wgpu::Sampler sampler_ref(const wgpu::SamplerDescriptor& desc) {
    const uint64_t key = detail::sampler_key(desc);
    const std::lock_guard lock(g_samplerCacheMutex);
    if (auto it = g_cachedSamplers.find(key); it != g_cachedSamplers.end()) {
        ++g_samplerHits;
        return it->second;
    }
    wgpu::Sampler sampler = webgpu::g_device.CreateSampler(&desc);
    g_cachedSamplers.emplace(key, sampler);
    ++g_samplerMisses;
    return sampler;
}

}  // namespace kiln::gfx
