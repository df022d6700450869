/*
 * Runs the life of a frame. begin_frame takes a frame slot and a mapped staging buffer, fills a
 * packet and opens recording; end_frame closes recording and queues finish_frame, which unmaps the
 * buffer, submits, presents and gives the slot back. The packet thus passes from the game thread
 * to the render worker, and the queue's order keeps encoder creation ahead of its use. Runtime
 * draw and encoder task types live in registries behind one mutex, as the worker looks them up
 * while encoding, and recent present times for the frame rate sit behind another.
 */
#include "kiln/gfx/frame.h"

#include "kiln/core/log.h"
#include "kiln/gfx/frame_hooks.h"
#include "kiln/gfx/frame_internal.h"
#include "kiln/gfx/gpu.h"
#include "kiln/gfx/recorder.h"
#include "kiln/gfx/render_worker.h"
#include "kiln/gfx/resource_cache.h"
#include "kiln/webgpu/efb_targets.h"
#include "kiln/webgpu/gpu.h"
#include "kiln/webgpu/gpu_prof.h"

#include <xxhash.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

namespace kiln::gfx {
namespace {

constexpr Module Log{"kiln::gfx"};
constexpr uint32_t kNoFrame = 0xFFFFFFFF;

detail::FramePacket g_framePackets[detail::kFramePacketCount];
std::atomic<uint32_t> g_frameIndex{kNoFrame};
// Unlike the frame index, this is not touched by reset_frame_counters, so ids do not repeat after
// a reset.
std::atomic<uint64_t> g_nextFrameId{1};
detail::FramePacket* g_openPacket = nullptr;  // game thread only

std::mutex g_presentStatsMutex;
std::deque<detail::SteadyTime> g_presentTimes;

// The two registries share one rule for ids: (generation << 32) | slot, slots reused last in, first out.
template <typename Record>
struct Registry {
    std::vector<Record> records;
    std::vector<uint32_t> freeSlots;

    // The first record gets slot 0 and generation 1, so its id is 0x100000000. Once removed, the
    // next one reuses slot 0 with generation 2 and gets 0x200000000, and the old id no longer
    // matches. Starting at 1 keeps the first id apart from 0, which means no type.
    uint64_t add(Record record) {
        uint32_t slot;
        if (!freeSlots.empty()) {
            slot = freeSlots.back();
            freeSlots.pop_back();
            record.generation = records[slot].generation;
            records[slot] = std::move(record);
        } else {
            slot = static_cast<uint32_t>(records.size());
            record.generation = 1;
            records.push_back(std::move(record));
        }
        return (uint64_t{records[slot].generation} << 32) | slot;
    }

    // The live record with this id, or null.
    Record* find(uint64_t id) {
        if (id == 0) return nullptr;
        const uint64_t slot = id & 0xFFFFFFFF;
        if (slot >= records.size()) return nullptr;
        Record& record = records[slot];
        // The generation rejects ids of earlier users of the slot, and live() rejects a freed
        // slot. The returned pointer goes stale when add grows the vector.
        if (record.generation != (id >> 32) || !record.live()) return nullptr;
        return &record;
    }

    // The generation goes up at once, so a second removal with the same id finds nothing and the
    // slot is not put on the free list twice.
    void remove(uint64_t id) {
        Record* record = find(id);
        if (record == nullptr) return;
        const uint32_t generation = record->generation + 1;
        *record = Record{};
        record->generation = generation;
        freeSlots.push_back(static_cast<uint32_t>(id & 0xFFFFFFFF));
    }

    // Generations are forgotten too, so numbering restarts at slot 0, generation 1. Ids from
    // before must be discarded.
    void clear() {
        records.clear();
        freeSlots.clear();
    }
};

struct DrawTypeRecord {
    std::string name;
    DrawCallback draw = nullptr;
    void* userData = nullptr;
    uint32_t generation = 0;
    bool live() const { return draw != nullptr; }
};

struct EncoderTaskTypeRecord {
    std::string name;
    EncoderTaskCallback encode = nullptr;
    void* userData = nullptr;
    EncoderTaskCompletionCallback completion = nullptr;
    uint32_t generation = 0;
    bool live() const { return encode != nullptr; }
};

std::mutex g_runtimeTypeMutex;
Registry<DrawTypeRecord> g_runtimeDrawTypes;
Registry<EncoderTaskTypeRecord> g_runtimeEncoderTaskTypes;

// The caller must hold g_presentStatsMutex. Times are stored oldest first, so the loop can stop at
// the first one inside the last second.
void drop_old_presents(detail::SteadyTime now) {
    while (!g_presentTimes.empty() && g_presentTimes.front() + std::chrono::seconds(1) < now) {
        g_presentTimes.pop_front();
    }
}

// kiln_get_stats hands out a plain pointer to these fields, so they are stored atomically. Relaxed
// order gives no link between fields: a reader may see values from two frames.
template <typename T>
void store_stat(uint32_t& field, T value) {
    std::atomic_ref(field).store(static_cast<uint32_t>(value), std::memory_order_relaxed);
}

// The end item's work on the render worker, in this order.
void finish_frame(uint64_t slot, uint64_t stagingIndex, const SubmitFunction& submit) {
    detail::FramePacket& packet = g_framePackets[slot];
    // WebGPU refuses a submit that uses a mapped buffer. From here on the packet's arenas point to
    // memory that must not be touched.
    detail::staging_buffer(stagingIndex)->Unmap();
    detail::mapping_state(stagingIndex) = detail::kUnmapped;

    wgpu::CommandEncoder encoder = std::move(packet.encoder);
    AfterSubmitCallbacks callbacks = std::move(packet.afterSubmit);

    KilnStats& stats = detail::resources()->stats;
    store_stat(stats.draws, packet.stats.draws);
    store_stat(stats.mergedDraws, packet.stats.mergedDraws);
    store_stat(stats.vertexBytes, packet.stats.vertexBytes);
    store_stat(stats.uniformBytes, packet.stats.uniformBytes);
    store_stat(stats.indexBytes, packet.stats.indexBytes);
    store_stat(stats.storageBytes, packet.stats.storageBytes);
    store_stat(stats.textureUploadBytes, packet.stats.textureUploadBytes);

    // Uploads that no operation carried (queued after the frame's last one) still reach their textures.
    if (encoder && packet.copied.uploads < packet.textureUploads.size()) {
        std::vector<const TextureUpload*> uploads;
        for (const TextureUpload& upload : packet.textureUploads) uploads.push_back(&upload);
        detail::encode_texture_uploads(encoder, *detail::staging_buffer(stagingIndex), uploads, packet.copied.uploads);
        packet.copied.uploads = uploads.size();
    }
    if (submit) submit(encoder, std::move(callbacks));
    // Presents follow the submit call, so the frame's commands are handed over before its image is
    // shown.
    for (const present::Request& request : packet.presents) present::submit(request);
    webgpu::gpu_prof::frame_end();
    webgpu::gpu_prof::after_submit();

    // The packet has to be reset before the slot is released: after that, begin_frame on the game
    // thread may take the slot and fill the same packet.
    packet = detail::FramePacket{};
    render_worker::g_frameSlots.release(slot);
    detail::expire_cached_bind_groups();

    uint32_t expected = detail::kUnmapped;
    // The exchange succeeds for one caller alone, so a buffer whose mapping is already requested
    // is not mapped a second time, which WebGPU treats as an error.
    if (detail::mapping_state(stagingIndex).compare_exchange_strong(expected, detail::kMappingRequested)) {
        detail::map_staging_buffer(stagingIndex, true);
    }
    webgpu::g_instance.ProcessEvents();
}

ByteBuffer arena_over(uint8_t* base, const detail::StagingRegion& region) {
    return ByteBuffer(base + region.offset, region.size);
}

}  // namespace

namespace detail {

FramePacket& frame_packet(uint64_t slot) { return g_framePackets[slot]; }

FramePacket* open_packet() { return g_openPacket; }

// Returns copies, so the lock is not held while the callback runs and the callback may itself
// register or remove types. An unknown id gives an empty result.
RuntimeDrawType find_runtime_draw_type(uint64_t id) {
    std::lock_guard lock(g_runtimeTypeMutex);
    const DrawTypeRecord* record = g_runtimeDrawTypes.find(id);
    if (record == nullptr) return {};
    return {record->draw, record->userData, true};
}

RuntimeEncoderTaskType find_runtime_encoder_task_type(uint64_t id) {
    std::lock_guard lock(g_runtimeTypeMutex);
    const EncoderTaskTypeRecord* record = g_runtimeEncoderTaskTypes.find(id);
    if (record == nullptr) return {};
    return {record->encode, record->userData, record->completion, true};
}

void clear_runtime_types() {
    std::lock_guard lock(g_runtimeTypeMutex);
    g_runtimeDrawTypes.clear();
    g_runtimeEncoderTaskTypes.clear();
}

void reset_frame_counters(bool initialized) { g_frameIndex = initialized ? 0 : kNoFrame; }

void clear_present_history() {
    std::lock_guard lock(g_presentStatsMutex);
    g_presentTimes.clear();
}

void reset_frame_packets() {
    g_openPacket = nullptr;
    for (FramePacket& packet : g_framePackets) packet = FramePacket{};
}

// Fields are packed one after another, so struct padding cannot disturb the hash. Two colour
// targets give 4 + 2 * 5 + 4 + 4 = 22 bytes. Width and height are left out, so a resize keeps the
// hash. Call this again after changing a hashed field.
uint64_t finalize_render_target_layout(RenderTargetLayout& layout) {
    uint8_t bytes[4 + 8 * 5 + 4 + 4];
    size_t size = 0;
    const auto put = [&](const void* value, size_t n) {
        std::memcpy(bytes + size, value, n);
        size += n;
    };
    const uint32_t count = std::min<uint32_t>(layout.colorCount, 8);
    put(&layout.colorCount, 4);
    for (uint32_t i = 0; i < count; ++i) {
        put(&layout.colors[i].role, 1);
        put(&layout.colors[i].format, 4);
    }
    put(&layout.depthFormat, 4);
    put(&layout.sampleCount, 4);
    layout.hash = XXH3_64bits_withSeed(bytes, size, 0);
    return layout.hash;
}

void after_present(SteadyTime now) {
    std::lock_guard lock(g_presentStatsMutex);
    g_presentTimes.push_back(now);
    drop_old_presents(now);
}

// n presents enclose n - 1 intervals: 61 presents over exactly one second give 60 / 1 = 60. Old
// times are dropped here as well, so the rate falls to 0 once presents stop. Equal first and last
// times also give 0, avoiding a division by zero.
float calculate_fps(SteadyTime now) {
    std::lock_guard lock(g_presentStatsMutex);
    drop_old_presents(now);
    const size_t n = g_presentTimes.size();
    if (n < 2) return 0.0f;
    const double seconds = std::chrono::duration<double>(g_presentTimes.back() - g_presentTimes.front()).count();
    if (seconds <= 0.0) return 0.0f;
    return static_cast<float>(double(n - 1) / seconds);
}

}  // namespace detail

RenderTargetLayout scene_render_target_layout() {
    RenderTargetLayout layout;
    layout.colorCount = 1;
    layout.colors[0] = {0, webgpu::g_frameBuffer.format, webgpu::g_frameBuffer.size.width,
                        webgpu::g_frameBuffer.size.height};
    if (webgpu::g_graphicsConfig.normalBufferEnabled) {
        layout.colorCount = 2;
        layout.colors[1] = {1, webgpu::g_normalBuffer.format, webgpu::g_normalBuffer.size.width,
                            webgpu::g_normalBuffer.size.height};
    }
    layout.depthFormat = webgpu::g_graphicsConfig.depthFormat;
    layout.sampleCount = webgpu::g_graphicsConfig.msaaSamples;
    detail::finalize_render_target_layout(layout);
    return layout;
}

bool begin_frame() {
    const uint64_t slot = acquire_frame_slot();
    const StagingBufferResult staging = acquire_mapped_staging_buffer();
    // The slot was taken first, so it must be given back here or it would be lost to later frames.
    if (!staging.ok) {
        render_worker::g_frameSlots.release(slot);
        return false;
    }

    detail::FramePacket& packet = g_framePackets[slot];
    packet = detail::FramePacket{};
    packet.frameId = g_nextFrameId.fetch_add(1);
    packet.frameIndex = g_frameIndex.load();
    packet.stagingIndex = staging.index;

    detail::prepare_recording();
    // The EFB targets get this frame's size before begin_recording, so recording starts with the
    // new targets.
    packet.efb = efb::prepare_frame(true);

    // One mapped range is split into the five arenas. The pointers hold until finish_frame unmaps
    // the buffer, so writes must end with recording.
    auto* base = static_cast<uint8_t*>(
        detail::staging_buffer(staging.index)->GetMappedRange(0, detail::kStagingBufferSize));
    packet.vertices = arena_over(base, detail::kStagingVertices);
    packet.uniforms = arena_over(base, detail::kStagingUniforms);
    packet.indices = arena_over(base, detail::kStagingIndices);
    packet.storage = arena_over(base, detail::kStagingStorage);
    packet.uploads = arena_over(base, detail::kStagingUploads);

    detail::begin_recording(packet, slot);
    if (frame_hooks().begin_pipeline_frame != nullptr) frame_hooks().begin_pipeline_frame();
    g_openPacket = &packet;

    // Capturing the packet by reference works because it lives in a global array and its slot
    // stays taken until finish_frame releases it.
    render_worker::enqueue_begin_frame(packet.frameId, [&packet] {
        wgpu::CommandEncoderDescriptor desc{};
        desc.label = "Redraw encoder";
        packet.encoder = webgpu::g_device.CreateCommandEncoder(&desc);
        webgpu::gpu_prof::frame_begin(packet.encoder);
    });
    return true;
}

void end_frame(SubmitFunction submit) {
    g_openPacket = nullptr;
    const detail::RecordedFrame recorded = detail::end_recording();
    if (recorded.packet == nullptr) {
        Log.warn("end_frame called without a frame");
        return;
    }
    if (frame_hooks().end_pipeline_frame != nullptr) frame_hooks().end_pipeline_frame();
    g_frameIndex.fetch_add(1);
    const uint64_t slot = recorded.slot;
    // Read before queuing, because the worker may reset the packet as soon as it has the end item.
    const uint64_t stagingIndex = recorded.packet->stagingIndex;
    render_worker::enqueue_end_frame(recorded.packet->frameId, [slot, stagingIndex, submit = std::move(submit)] {
        finish_frame(slot, stagingIndex, submit);
    });
}

uint32_t current_frame() { return g_frameIndex.load(); }

void synchronize() { render_worker::synchronize(); }
void gpu_synchronize() { render_worker::synchronize(); }

void after_present() { detail::after_present(std::chrono::steady_clock::now()); }
float calculate_fps() { return detail::calculate_fps(std::chrono::steady_clock::now()); }

// The id 0 reports failure, and find rejects it. A null name becomes an empty string, since
// std::string cannot be built from null.
uint64_t register_draw_type(const DrawTypeDescriptor& descriptor) {
    if (descriptor.draw == nullptr) {
        Log.warn("register_draw_type: draw callback is null");
        return 0;
    }
    std::lock_guard lock(g_runtimeTypeMutex);
    return g_runtimeDrawTypes.add(
        {descriptor.name != nullptr ? descriptor.name : "", descriptor.draw, descriptor.userData, 0});
}

// An unknown or already removed id is ignored. Draws recorded but not yet encoded with this type
// will be skipped.
void unregister_draw_type(uint64_t id) {
    std::lock_guard lock(g_runtimeTypeMutex);
    g_runtimeDrawTypes.remove(id);
}

uint64_t register_encoder_task_type(const EncoderTaskDescriptor& descriptor) {
    if (descriptor.encode == nullptr) {
        Log.warn("register_encoder_task_type: callback is null");
        return 0;
    }
    std::lock_guard lock(g_runtimeTypeMutex);
    return g_runtimeEncoderTaskTypes.add({descriptor.name != nullptr ? descriptor.name : "", descriptor.encode,
                                          descriptor.userData, descriptor.completion, 0});
}

void unregister_encoder_task_type(uint64_t id) {
    std::lock_guard lock(g_runtimeTypeMutex);
    g_runtimeEncoderTaskTypes.remove(id);
}

}  // namespace kiln::gfx

extern "C" {

float kiln_get_fps(void) { return kiln::gfx::calculate_fps(); }

// The pointer refers to live fields that finish_frame updates, so values can change between two
// reads.
const KilnStats* kiln_get_stats(void) { return &kiln::gfx::detail::resources()->stats; }

}  // extern "C"
