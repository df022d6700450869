/*
 * Creates the shared GPU buffers and their bind groups at start-up, tears them down in order at
 * shutdown, and in between hands out the two things a frame must own: a packet slot and a mapped
 * staging buffer. Ownership and mapping are tracked apart: a slot pool says who holds a staging
 * buffer, an atomic state per buffer says whether the CPU may write to it. A caller takes a slot,
 * asks for the mapping and polls its state, while the mapping callback stores the outcome. Each
 * polling round also keeps Dawn's events processed, since those callbacks may depend on it.
 */
#include "kiln/gfx/gpu.h"

#include "kiln/core/log.h"
#include "kiln/gfx/present_target.h"
#include "kiln/gfx/efb.h"
#include "kiln/gfx/frame_hooks.h"
#include "kiln/gfx/frame_internal.h"
#include "kiln/gfx/recorder.h"
#include "kiln/gfx/render_worker.h"
#include "kiln/gfx/resource_cache.h"
#include "kiln/texture/tex_copy_conv.h"
#include "kiln/texture/tex_palette_conv.h"
#include "kiln/texture/texture_replacement.h"
#include "kiln/webgpu/gpu.h"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <thread>

namespace kiln::gfx {

namespace render_worker {
// A free staging slot promises only that nobody holds the buffer, not that it is mapped; its
// mapping state must still be checked after acquiring.
FrameSlotPool g_frameSlots(detail::kFramePacketCount);
FrameSlotPool g_stagingSlots(detail::kStagingBufferCount);
}  // namespace render_worker

namespace detail {
namespace {

constexpr Module Log{"kiln::gfx"};
constexpr std::chrono::microseconds kSlotWait{100};
constexpr std::chrono::microseconds kMappingWait{1000};

Resources g_resources;
wgpu::Buffer g_stagingBuffers[kStagingBufferCount];
// Atomic because the callback that stores the outcome may run on another thread than the one
// polling. A buffer goes from kUnmapped to kMappingRequested to kMapped, or back to kUnmapped when
// the mapping is cancelled or aborted.
std::atomic<uint32_t> g_mappingStates[kStagingBufferCount];
std::atomic<bool> g_processEventsQueued{false};
std::atomic<uint64_t> g_progressWaits{0};
// Bumped by every start-up and shutdown: the callbacks of mappings cut short by a shutdown (released buffers)
// change nothing and warn of nothing, whenever Dawn runs them, and never touch the buffers that replace them.
std::atomic<uint64_t> g_resourceGeneration{0};
// Dawn's null device refuses buffers beyond 512 MiB in all; five staging buffers and the shared buffers need
// 618 MiB. There only the first two are made and the other slots stay out of the pool (nothing is drawn there).
constexpr uint32_t kNullStagingBufferCount = 2;
uint32_t g_stagingBufferCount = kStagingBufferCount;

// Travels through MapAsync as its user pointer: allocated per call and freed by on_mapped. The
// generation is the one current at the request. For example, the first start-up makes it 1, its
// requests carry 1, the shutdown makes it 2, and a callback arriving later with 1 is ignored.
struct MapRequest {
    uint64_t index;
    bool release;
    uint64_t generation;
};

void on_mapped(wgpu::MapAsyncStatus status, wgpu::StringView message, MapRequest* request) {
    // Copied and freed before the generation check, so that outdated callbacks do not leak their
    // request either.
    const MapRequest r = *request;
    delete request;
    if (r.generation != g_resourceGeneration.load()) return;
    switch (status) {
    case wgpu::MapAsyncStatus::Success: g_mappingStates[r.index] = kMapped; break;
    case wgpu::MapAsyncStatus::CallbackCancelled:
    case wgpu::MapAsyncStatus::Aborted:
        Log.warn("Buffer mapping {}: {}", status, std::string_view(message));
        // Back to kUnmapped, which ends the polling loops with a failure and lets a later
        // request_mapping try again.
        g_mappingStates[r.index] = kUnmapped;
        break;
    default: Log.fatal("Buffer mapping failed: {} {}", status, std::string_view(message));
    }
    // After the state is stored: once the slot is in the pool another thread may take it and read
    // that state at once. A cancelled mapping returns its slot too, and the next holder requests
    // the mapping anew.
    if (r.release) render_worker::g_stagingSlots.release(r.index);
}

// Starts mapping when the buffer is unmapped; a buffer already being mapped or mapped is left alone.
void request_mapping(uint64_t index, bool release) {
    uint32_t expected = kUnmapped;
    // The exchange lets just one of several callers through, as WebGPU rejects a second MapAsync
    // on a buffer whose mapping is pending.
    if (g_mappingStates[index].compare_exchange_strong(expected, kMappingRequested)) {
        map_staging_buffer(index, release);
    }
}

wgpu::Buffer create_buffer(const char* label, wgpu::BufferUsage usage, uint64_t size) {
    wgpu::BufferDescriptor desc{};
    desc.label = label;
    desc.usage = usage;
    desc.size = size;
    return webgpu::g_device.CreateBuffer(&desc);
}

void create_bind_groups() {
    const wgpu::Device& device = webgpu::g_device;
    Resources& r = g_resources;

    // The vertex buffer is bound as read-only storage, so the vertex stage can fetch from it by
    // index; this is why initialize gives it Storage usage besides Vertex.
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

    wgpu::BindGroupEntry staticBindings[2]{};
    staticBindings[0].binding = 0;
    staticBindings[0].buffer = r.vertexBuffer;
    staticBindings[0].size = kVertexBufferSize;
    staticBindings[1].binding = 1;
    staticBindings[1].buffer = r.storageBuffer;
    staticBindings[1].size = kStorageBufferSize;
    wgpu::BindGroupDescriptor staticGroup{};
    staticGroup.label = "Static bind group";
    staticGroup.layout = r.staticBindGroupLayout;
    staticGroup.entryCount = 2;
    staticGroup.entries = staticBindings;
    r.staticBindGroup = device.CreateBindGroup(&staticGroup);

    wgpu::BindGroupLayoutEntry uniformEntry{};
    uniformEntry.binding = 0;
    uniformEntry.visibility = wgpu::ShaderStage::Vertex | wgpu::ShaderStage::Fragment;
    uniformEntry.buffer.type = wgpu::BufferBindingType::Uniform;
    // The group is made once over a window of kUniformBindingSize bytes, and each draw moves that
    // window with a dynamic offset. WebGPU requires the offset to be a multiple of the device's
    // minUniformBufferOffsetAlignment.
    uniformEntry.buffer.hasDynamicOffset = true;
    wgpu::BindGroupLayoutDescriptor uniformLayout{};
    uniformLayout.label = "Uniform bind group layout";
    uniformLayout.entryCount = 1;
    uniformLayout.entries = &uniformEntry;
    r.uniformBindGroupLayout = device.CreateBindGroupLayout(&uniformLayout);

    wgpu::BindGroupEntry uniformBinding{};
    uniformBinding.binding = 0;
    uniformBinding.buffer = r.uniformBuffer;
    uniformBinding.size = kUniformBindingSize;
    wgpu::BindGroupDescriptor uniformGroup{};
    uniformGroup.label = "Uniform bind group";
    uniformGroup.layout = r.uniformBindGroupLayout;
    uniformGroup.entryCount = 1;
    uniformGroup.entries = &uniformBinding;
    r.uniformBindGroup = device.CreateBindGroup(&uniformGroup);
}

}  // namespace

Resources* resources() { return &g_resources; }

wgpu::Buffer* staging_buffer(uint64_t index) { return &g_stagingBuffers[index]; }

uint32_t staging_buffer_count() { return g_stagingBufferCount; }

std::atomic<uint32_t>& mapping_state(uint64_t index) { return g_mappingStates[index]; }

// Starts the mapping without touching the mapping state, which request_mapping has already moved
// to kMappingRequested. With `release` set, the callback also returns the slot to the pool, so the
// caller must give up its own claim on it.
void map_staging_buffer(uint64_t index, bool release) {
    auto* request = new MapRequest{index, release, g_resourceGeneration.load()};
    g_stagingBuffers[index].MapAsync(wgpu::MapMode::Write, 0, kStagingBufferSize,
                                     wgpu::CallbackMode::AllowSpontaneous, on_mapped, request);
}

// One round of a polling loop: gets Dawn's events processed if the worker is idle, then sleeps for
// `duration`; zero skips the sleep. On the worker thread itself the events are processed directly
// instead of being queued.
void wait_for_gpu_progress(std::chrono::microseconds duration) {
    g_progressWaits.fetch_add(1);
    if (render_worker::is_idle()) {
        if (render_worker::is_worker_thread()) {
            webgpu::g_instance.ProcessEvents();
        } else {
            bool expected = false;
            // At most one pump is pending; a busy worker processes events with its own frame work.
            if (g_processEventsQueued.compare_exchange_strong(expected, true)) {
                render_worker::enqueue_work([] {
                    webgpu::g_instance.ProcessEvents();
                    // Cleared only after the events have run, so a waiter that polls meanwhile
                    // does not queue a second pump.
                    g_processEventsQueued = false;
                });
            }
        }
    }
    if (duration.count() > 0) std::this_thread::sleep_for(duration);
}

// Counts calls of wait_for_gpu_progress, whether or not they slept or pumped. Start-up and
// shutdown do not reset it.
uint64_t gpu_progress_wait_count() { return g_progressWaits.load(); }

}  // namespace detail

using namespace detail;

void initialize() {
    reset_frame_counters(true);
    // Left true, this flag would keep any further pump from being queued.
    g_processEventsQueued = false;
    clear_present_history();
    // Before the first mapping request below, so that those requests carry the new generation.
    g_resourceGeneration.fetch_add(1);

    render_worker::initialize();
    readback::initialize();
    tex_copy_conv::initialize();
    tex_palette_conv::initialize();

    Resources& r = g_resources;
    r.limits = wgpu::Limits{};
    webgpu::g_device.GetLimits(&r.limits);

    r.uniformBuffer = create_buffer("Shared Uniform Buffer", wgpu::BufferUsage::Uniform | wgpu::BufferUsage::CopyDst,
                                    kUniformBufferSize);
    r.vertexBuffer = create_buffer("Shared Vertex Buffer",
                                   wgpu::BufferUsage::Vertex | wgpu::BufferUsage::Storage | wgpu::BufferUsage::CopyDst,
                                   kVertexBufferSize);
    r.indexBuffer = create_buffer("Shared Index Buffer", wgpu::BufferUsage::Index | wgpu::BufferUsage::CopyDst,
                                  kIndexBufferSize);
    r.storageBuffer = create_buffer("Shared Storage Buffer", wgpu::BufferUsage::Storage | wgpu::BufferUsage::CopyDst,
                                    kStorageBufferSize);

    g_stagingBufferCount =
        webgpu::g_backendType == wgpu::BackendType::Null ? kNullStagingBufferCount : kStagingBufferCount;
    for (uint32_t i = 0; i < g_stagingBufferCount; ++i) {
        const std::string label = fmt::format("Staging Buffer {}", i);
        g_stagingBuffers[i] = create_buffer(label.c_str(), wgpu::BufferUsage::MapWrite | wgpu::BufferUsage::CopySrc,
                                            kStagingBufferSize);
    }
    // Empties the pool, then frees just the slots that have a buffer. On the null backend slots 0
    // and 1 come back and 2 to 4 stay taken, so no one can acquire a slot without a buffer.
    while (render_worker::g_stagingSlots.try_acquire().ok) {
    }
    for (uint32_t i = 0; i < g_stagingBufferCount; ++i) render_worker::g_stagingSlots.release(i);
    // Must precede the requests, since request_mapping acts only on kUnmapped.
    for (auto& state : g_mappingStates) state = kUnmapped;
    for (uint32_t i = 0; i < g_stagingBufferCount; ++i) request_mapping(i, false);

    // The bind groups refer to the buffers, so these have to exist by now.
    create_bind_groups();

    if (frame_hooks().initialize != nullptr) frame_hooks().initialize();
}

void shutdown() {
    // The worker finishes its queue and stops first; nothing it still had to record or submit can
    // then meet a released resource.
    render_worker::synchronize();
    render_worker::shutdown();

    clear_present_history();
    g_processEventsQueued = false;

    if (frame_hooks().stop_pipelines != nullptr) frame_hooks().stop_pipelines();
    readback::shutdown();
    tex_copy_conv::shutdown();
    tex_palette_conv::shutdown();
    texture_replacement::shutdown();
    if (frame_hooks().shutdown != nullptr) frame_hooks().shutdown();
    shutdown_resource_cache();

    clear_runtime_types();

    // Callbacks of the mappings still pending on these buffers now change nothing.
    g_resourceGeneration.fetch_add(1);
    Resources& r = g_resources;
    r.vertexBuffer = nullptr;
    r.uniformBuffer = nullptr;
    r.indexBuffer = nullptr;
    r.storageBuffer = nullptr;
    for (wgpu::Buffer& buffer : g_stagingBuffers) buffer = nullptr;

    reset_frame_packets();

    shutdown_recording();
    present::shutdown();
    efb::shutdown();

    r.staticBindGroup = nullptr;
    r.staticBindGroupLayout = nullptr;
    r.uniformBindGroup = nullptr;
    r.uniformBindGroupLayout = nullptr;

    reset_frame_counters(false);
    render_worker::g_frameSlots.reset();
    // Frees every slot, including those held back on the null backend, which is why initialize
    // empties the pool before filling it.
    render_worker::g_stagingSlots.reset();
    for (auto& state : g_mappingStates) state = kUnmapped;
}

wgpu::Device device() { return webgpu::g_device; }
wgpu::Queue queue() { return webgpu::g_queue; }
wgpu::TextureFormat color_format() { return webgpu::g_efbFormat; }
wgpu::TextureFormat depth_format() { return webgpu::g_graphicsConfig.depthFormat; }
uint32_t sample_count() { return webgpu::g_graphicsConfig.msaaSamples; }
bool uses_reversed_z() { return true; }

// Waits without limit for a free slot, but gives up when the mapping falls back to kUnmapped: the
// slot is returned to the pool and ok is false, so the caller holds nothing.
StagingBufferResult acquire_mapped_staging_buffer() {
    render_worker::FrameSlotPool::Result slot = render_worker::g_stagingSlots.try_acquire();
    while (!slot.ok) {
        wait_for_gpu_progress(kSlotWait);
        slot = render_worker::g_stagingSlots.try_acquire();
    }
    const uint64_t i = slot.slot;
    // `release` is false because the caller already holds the slot; true would put it back into
    // the pool while in use. Does nothing when the buffer is already mapped or being mapped.
    request_mapping(i, false);
    while (true) {
        const uint32_t state = g_mappingStates[i].load();
        if (state == kMapped) return {i, true};
        if (state == kUnmapped) {
            render_worker::g_stagingSlots.release(i);
            return {i, false};
        }
        wait_for_gpu_progress(kMappingWait);
    }
}

// Polls rather than blocking in FrameSlotPool::acquire, so that each round can get GPU events
// processed.
uint64_t acquire_frame_slot() {
    render_worker::FrameSlotPool::Result slot = render_worker::g_frameSlots.try_acquire();
    while (!slot.ok) {
        wait_for_gpu_progress(kSlotWait);
        slot = render_worker::g_frameSlots.try_acquire();
    }
    return slot.slot;
}

// For a buffer whose slot the caller already holds: on failure the slot stays with the caller,
// unlike in acquire_mapped_staging_buffer.
bool wait_for_staging_buffer(uint64_t index) {
    request_mapping(index, false);
    while (true) {
        const uint32_t state = g_mappingStates[index].load();
        if (state == kMapped) return true;
        if (state == kUnmapped) return false;
        wait_for_gpu_progress(kMappingWait);
    }
}

namespace render_worker {

// The caller must hold m_mutex. With slots 1 and 3 free it takes 1; with none free it leaves
// `slot` untouched.
bool FrameSlotPool::take_lowest(uint64_t& slot) {
    for (uint64_t i = 0; i < m_free.size(); ++i) {
        if (m_free[i]) {
            m_free[i] = false;
            slot = i;
            return true;
        }
    }
    return false;
}

FrameSlotPool::Result FrameSlotPool::try_acquire() {
    std::lock_guard lock(m_mutex);
    Result result;
    result.ok = take_lowest(result.slot);
    return result;
}

uint64_t FrameSlotPool::acquire() {
    std::unique_lock lock(m_mutex);
    uint64_t slot = 0;
    // The predicate both tests and takes under the lock, so a thread woken after another has taken
    // the slot simply waits on.
    m_cv.wait(lock, [&] { return take_lowest(slot); });
    return slot;
}

void FrameSlotPool::release(uint64_t slot) {
    {
        std::lock_guard lock(m_mutex);
        // An index beyond the pool is ignored, and releasing a slot that is already free changes
        // nothing.
        if (slot < m_free.size()) m_free[slot] = true;
    }
    m_cv.notify_one();
}

void FrameSlotPool::reset() {
    {
        std::lock_guard lock(m_mutex);
        m_free.assign(m_free.size(), true);
    }
    // Several slots may have become free at once, so all waiters are woken, not one.
    m_cv.notify_all();
}

// A snapshot: other threads may take or release slots as soon as the lock is dropped.
uint64_t FrameSlotPool::free_count() const {
    std::lock_guard lock(m_mutex);
    uint64_t count = 0;
    for (const bool free : m_free) count += free ? 1 : 0;
    return count;
}

}  // namespace render_worker

}  // namespace kiln::gfx
