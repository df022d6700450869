// The frame renderer's long-lived GPU objects: the four shared buffers every frame's data is copied into, their
// two bind groups, and five host-writable staging buffers that a frame's recording writes into directly. The
// staging buffers rotate between the recording side and the render worker; two slot pools count the two frame
// packets and the five staging buffers.
#pragma once

#include "kiln/core/kiln.h"

#include <webgpu/webgpu_cpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace kiln::gfx {

// Brings the frame renderer up once the device exists, and down again.
void initialize();
void shutdown();

wgpu::Device device();
wgpu::Queue queue();
wgpu::TextureFormat color_format();
wgpu::TextureFormat depth_format();
uint32_t sample_count();
// Depth is stored reversed: near 1, far 0.
bool uses_reversed_z();

struct StagingBufferResult {
    uint64_t index = 0;
    bool ok = false;
};
// Takes a free staging buffer and waits until it is mapped; not ok when its mapping failed.
StagingBufferResult acquire_mapped_staging_buffer();
// Takes a frame slot, waiting for the render worker to give one back.
uint64_t acquire_frame_slot();
// Maps staging buffer `index` when it is unmapped and waits for the mapping; false when it failed.
bool wait_for_staging_buffer(uint64_t index);

namespace detail {

inline constexpr uint64_t kVertexBufferSize = 0xA00000;    // 10 MiB
inline constexpr uint64_t kUniformBufferSize = 0x3000000;  // 48 MiB
inline constexpr uint64_t kIndexBufferSize = 0x500000;     // 5 MiB
inline constexpr uint64_t kStorageBufferSize = 0x1400000;  // 20 MiB
inline constexpr uint64_t kUploadAreaSize = 0x1800000;     // 24 MiB
inline constexpr uint64_t kUniformBindingSize = 4096;      // each draw supplies its dynamic offset
inline constexpr uint32_t kStagingBufferCount = 5;
inline constexpr uint32_t kFramePacketCount = 2;

// The regions of one staging buffer: the four shared buffers, then the texture-upload area.
struct StagingRegion {
    uint64_t offset;
    uint64_t size;
};
inline constexpr StagingRegion kStagingVertices{0x0, kVertexBufferSize};
inline constexpr StagingRegion kStagingUniforms{0xA00000, kUniformBufferSize};
inline constexpr StagingRegion kStagingIndices{0x3A00000, kIndexBufferSize};
inline constexpr StagingRegion kStagingStorage{0x3F00000, kStorageBufferSize};
inline constexpr StagingRegion kStagingUploads{0x5300000, kUploadAreaSize};
inline constexpr uint64_t kStagingBufferSize = 0x6B00000;  // 107 MiB
static_assert(kStagingUploads.offset + kStagingUploads.size == kStagingBufferSize);

struct Resources {
    wgpu::Buffer vertexBuffer;
    wgpu::Buffer uniformBuffer;
    wgpu::Buffer indexBuffer;
    wgpu::Buffer storageBuffer;
    wgpu::BindGroupLayout staticBindGroupLayout;
    wgpu::BindGroup staticBindGroup;
    wgpu::BindGroupLayout uniformBindGroupLayout;
    wgpu::BindGroup uniformBindGroup;
    wgpu::Limits limits{};
    KilnStats stats{};
};

Resources* resources();
wgpu::Buffer* staging_buffer(uint64_t index);
// Staging buffers in rotation: all five, or two on the null back end, whose device holds at most 512 MiB.
uint32_t staging_buffer_count();

enum MappingState : uint32_t {
    kUnmapped = 0,
    kMappingRequested = 1,
    kMapped = 2,
};
std::atomic<uint32_t>& mapping_state(uint64_t index);

// Starts mapping the whole staging buffer for writing; with `release` the map callback returns its staging slot
// to the pool, whatever the outcome.
void map_staging_buffer(uint64_t index, bool release);

// Map callbacks run only while the device processes its events: makes sure someone does, then sleeps.
void wait_for_gpu_progress(std::chrono::microseconds duration);
// How many times a thread has waited for GPU progress since start.
uint64_t gpu_progress_wait_count();

}  // namespace detail

namespace render_worker {

// N interchangeable numbered slots.
class FrameSlotPool {
public:
    explicit FrameSlotPool(uint64_t count) : m_free(count, true) {}

    struct Result {
        uint64_t slot = 0;
        bool ok = false;
    };
    // The lowest-numbered free slot.
    Result try_acquire();
    uint64_t acquire();
    // A number at or past the pool's size changes nothing, but still wakes a waiter.
    void release(uint64_t slot);
    void reset();
    uint64_t free_count() const;

private:
    bool take_lowest(uint64_t& slot);

    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<bool> m_free;
};

extern FrameSlotPool g_frameSlots;    // one per frame packet
extern FrameSlotPool g_stagingSlots;  // one per staging buffer

}  // namespace render_worker

}  // namespace kiln::gfx
