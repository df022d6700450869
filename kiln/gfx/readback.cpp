/*
 * Keeps the table of capture streams and carries a job from its creation to its publication as a
 * stream's latest packet. create_job allocates the result packet, encode_job records the GPU copy
 * into a staging buffer and queues map_job for after the submission, and the mapping callback
 * on_mapped copies the bytes into the packet and publishes it. The staging buffer then goes back
 * to a pool. The stream table is guarded by g_mutex and the pool by g_poolMutex, while the atomic
 * support flag gates the compute jobs and the pooling. gpu::initialize has to set that flag before
 * a gather or copy-pack job can be encoded.
 */
#include "kiln/gfx/readback.h"

#include "kiln/core/log.h"
#include "kiln/gfx/frame.h"
#include "kiln/webgpu/gpu.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

namespace kiln::gfx::readback {
namespace {

constexpr Module Log{"kiln::gfx::readback"};

// A slot is reused by one stream after another. The generation changes when a stream is destroyed,
// so ids from the slot's earlier use stop matching. latest stays null until a first capture is
// published.
struct Stream {
    uint32_t generation = 1;
    bool active = false;
    // Starts at 1 because next_sequence answers 0 for an invalid id.
    uint64_t nextSequence = 1;
    std::shared_ptr<const Packet> latest;
};

std::mutex g_mutex;
std::vector<Stream> g_streams;
// Indexes into g_streams of destroyed streams; create_stream takes from here before it grows the
// table.
std::vector<uint32_t> g_freeSlots;
std::atomic<bool> g_supported{false};

// Under g_mutex.
Stream* find_stream(uint64_t id) {
    // The low half of an id is slot + 1 and the high half the generation: 0x0000000200000003 is
    // slot 2 in generation 2. The returned pointer goes stale when create_stream grows the vector,
    // so it must not be kept past the lock.
    const uint32_t low = static_cast<uint32_t>(id);
    if (low == 0 || low - 1 >= g_streams.size()) return nullptr;
    Stream& stream = g_streams[low - 1];
    if (!stream.active || stream.generation != static_cast<uint32_t>(id >> 32)) return nullptr;
    return &stream;
}

// Swaps the table into a local, so that packets are freed after g_mutex is released.
void clear_streams() {
    std::vector<Stream> old;
    {
        const std::lock_guard lock(g_mutex);
        old.swap(g_streams);
        g_freeSlots.clear();
    }
}

void warn_failed(std::string_view reason) { Log.warn("capture failed: {}", reason); }

void swap_plain(uint8_t* dst, const uint8_t* src, uint64_t pixels) {
    uint64_t i = 0;
    for (; i + 8 <= pixels; i += 8) {
        uint32_t lanes[8];
        std::memcpy(lanes, src + i * 4, sizeof(lanes));
        // Green and alpha stay in place while the outer colour bytes trade places. Bytes 10 20 30
        // 40 load on a little-endian CPU as 0x40302010, become 0x40102030 and are stored as 30 20
        // 10 40.
        for (uint32_t& v : lanes) v = (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16);
        std::memcpy(dst + i * 4, lanes, sizeof(lanes));
    }
    // The up to seven pixels left over. dst and src must be separate memory, since byte 0 of a
    // pixel is overwritten before its old value would be read for byte 2.
    for (; i < pixels; ++i) {
        dst[i * 4 + 0] = src[i * 4 + 2];
        dst[i * 4 + 1] = src[i * 4 + 1];
        dst[i * 4 + 2] = src[i * 4 + 0];
        dst[i * 4 + 3] = src[i * 4 + 3];
    }
}

// The attribute lets this one function use SSSE3 whatever the build's baseline is, so it may run
// only after the CPU check in swap_function.
__attribute__((target("ssse3"))) void swap_ssse3(uint8_t* dst, const uint8_t* src, uint64_t pixels) {
    const __m128i order = _mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
    uint64_t i = 0;
    for (; i + 4 <= pixels; i += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * 4));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * 4), _mm_shuffle_epi8(v, order));
    }
    // At most three pixels remain here, which the plain routine finishes one by one.
    swap_plain(dst + i * 4, src + i * 4, pixels - i);
}

using SwapFunction = void (*)(uint8_t*, const uint8_t*, uint64_t);
std::atomic<bool> g_forcePlain{false};

// The CPU is queried on the first call and the answer kept; the override is read on each call, so
// it can be switched at run time.
SwapFunction swap_function() {
    static const SwapFunction chosen = __builtin_cpu_supports("ssse3") ? swap_ssse3 : swap_plain;
    return g_forcePlain.load(std::memory_order_relaxed) ? swap_plain : chosen;
}

}  // namespace

// A binary search that relies on the key order create_job establishes. Null means the packet has
// no output under that key.
const Output* Packet::find(uint64_t key) const {
    const auto it = std::lower_bound(outputs.begin(), outputs.end(), key,
                                     [](const Output& o, uint64_t k) { return o.key < k; });
    return it != outputs.end() && it->key == key ? &*it : nullptr;
}

// Covers a job dropped between encoding and mapping. map_job moves the buffer out first, so a job
// that reached mapping has nothing left to return here.
Job::~Job() {
    if (staging) gpu::release_buffer(std::move(staging), stagingSize);
}

void initialize() {
    clear_streams();
    gpu::initialize();
}

void shutdown() {
    gpu::shutdown();
    clear_streams();
}

bool supported() { return g_supported.load(std::memory_order_acquire); }
void set_supported(bool on) { g_supported.store(on, std::memory_order_release); }

uint64_t create_stream() {
    // Declared before the lock guard so that it is destroyed after it: a replaced packet frees its
    // data with the mutex already unlocked. destroy_stream and publish_job use the same order.
    std::shared_ptr<const Packet> old;
    const std::lock_guard lock(g_mutex);
    uint32_t index;
    if (!g_freeSlots.empty()) {
        index = g_freeSlots.back();
        g_freeSlots.pop_back();
    } else {
        index = static_cast<uint32_t>(g_streams.size());
        g_streams.emplace_back();
    }
    Stream& stream = g_streams[index];
    stream.active = true;
    stream.nextSequence = 1;
    old = std::move(stream.latest);
    // The first stream in slot 0 gets 0x0000000100000001. Adding 1 to the slot keeps the low half
    // from being zero, which find_stream rejects.
    return uint64_t{stream.generation} << 32 | (uint64_t{index} + 1);
}

// Captures still in flight need no cancelling: the generation has moved on, so publish_job no
// longer finds their stream and drops them.
void destroy_stream(uint64_t id) {
    std::shared_ptr<const Packet> old;
    const std::lock_guard lock(g_mutex);
    Stream* stream = find_stream(id);
    if (stream == nullptr) return;
    old = std::move(stream->latest);
    stream->active = false;
    // Generation 0 is skipped when the counter wraps.
    if (++stream->generation == 0) stream->generation = 1;
    g_freeSlots.push_back(static_cast<uint32_t>(id) - 1);
}

bool valid_stream(uint64_t id) {
    const std::lock_guard lock(g_mutex);
    return find_stream(id) != nullptr;
}

uint64_t next_sequence(uint64_t id) {
    const std::lock_guard lock(g_mutex);
    Stream* stream = find_stream(id);
    return stream != nullptr ? stream->nextSequence++ : 0;
}

// The caller shares ownership, so the packet stays valid after a newer one replaces it or the
// stream is destroyed. Null for an invalid id or before the first result.
std::shared_ptr<const Packet> latest(uint64_t id) {
    const std::lock_guard lock(g_mutex);
    const Stream* stream = find_stream(id);
    return stream != nullptr ? stream->latest : nullptr;
}

// Sorts the outputs for Packet::find; this moves no data, as each output carries its own offset.
// The data is allocated at full size and zeroed here, so the mapping callback only has to fill it.
std::shared_ptr<Job> create_job(uint64_t stream, uint64_t sequence, JobKind kind, std::vector<Output> outputs,
                                uint32_t byteSize) {
    std::sort(outputs.begin(), outputs.end(), [](const Output& a, const Output& b) { return a.key < b.key; });
    auto packet = std::make_shared<Packet>();
    packet->stream = stream;
    packet->sequence = sequence;
    packet->captureTime = std::chrono::steady_clock::now();
    packet->outputs = std::move(outputs);
    packet->data.assign(byteSize, 0);
    auto job = std::make_shared<Job>();
    job->packet = std::move(packet);
    job->kind = kind;
    job->byteSize = byteSize;
    return job;
}

// The byte count has to equal the byteSize given to create_job; on a mismatch nothing is published
// and the stream keeps its previous packet.
void complete_job(Job& job, std::span<const uint8_t> bytes) {
    if (bytes.size() != job.packet->data.size()) {
        warn_failed("mapped size does not match the output");
        return;
    }
    if (!bytes.empty()) std::memcpy(job.packet->data.data(), bytes.data(), bytes.size());
    publish_job(job);
}

void fail_job(Job&, std::string_view reason) { warn_failed(reason); }

void publish_job(Job& job) {
    std::shared_ptr<const Packet> old;
    const std::lock_guard lock(g_mutex);
    Stream* stream = find_stream(job.packet->stream);
    if (stream == nullptr) return;
    // Mappings may complete out of order. If sequence 5 is already published, a late 4 is dropped,
    // and so is a second 5.
    if (stream->latest && stream->latest->sequence >= job.packet->sequence) return;
    old = std::exchange(stream->latest, job.packet);
}

void copy_bgra_to_rgba(uint8_t* dst, const uint8_t* src, uint64_t pixels) { swap_function()(dst, src, pixels); }

// dst receives tightly packed rows. At 100 pixels a row is 400 bytes; with a source stride of 512
// each step skips 112 bytes of padding. With no padding the whole block is copied in one call.
void copy_color_rows(uint8_t* dst, const uint8_t* src, uint64_t width, uint64_t rows, uint64_t sourceStride,
                     bool swapBgra) {
    if (width == 0 || rows == 0) return;
    const uint64_t rowBytes = width * 4;
    if (sourceStride == rowBytes) {
        if (swapBgra) {
            copy_bgra_to_rgba(dst, src, width * rows);
        } else {
            std::memcpy(dst, src, rows * rowBytes);
        }
        return;
    }
    for (uint64_t y = 0; y < rows; ++y) {
        if (swapBgra) {
            copy_bgra_to_rgba(dst, src, width);
        } else {
            std::memcpy(dst, src, rowBytes);
        }
        src += sourceStride;
        dst += rowBytes;
    }
}

// Formats on one return line share a layout. An unlisted format yields zero tile sizes with
// supported false, so test supported before dividing by a tile dimension.
FormatInfo format_info(uint32_t format) {
    // family, encoding, tile width, tile height, tile bytes, quantisable, supported
    switch (format) {
    case 0:
    case 32:
    case 48: return {0, 1, 8, 8, 32, false, true};
    case 1:
    case 17:
    case 57:
    case 58: return {1, 0, 8, 4, 32, false, true};
    case 39:
    case 40:
    case 41:
    case 42: return {1, 0, 8, 4, 32, true, true};
    case 2:
    case 34: return {1, 2, 8, 4, 32, false, true};
    case 3:
    case 19:
    case 60: return {2, 3, 4, 4, 32, false, true};
    case 35:
    case 43:
    case 44: return {2, 3, 4, 4, 32, true, true};
    case 4: return {2, 4, 4, 4, 32, false, true};
    case 5: return {2, 5, 4, 4, 32, false, true};
    case 6: return {3, 6, 4, 4, 64, true, true};
    case 22: return {3, 6, 4, 4, 64, false, true};
    default: return {};
    }
}

namespace gpu {
namespace {

// 16 MiB; a buffer that would take the pool past this is let go instead of kept.
constexpr uint64_t kPoolLimit = 16u << 20;

wgpu::Buffer g_scratch;  // render worker only
uint64_t g_scratchSize = 0;
std::mutex g_poolMutex;
std::vector<std::pair<uint64_t, wgpu::Buffer>> g_pool;
uint64_t g_pooledBytes = 0;

// Only an exact size match is reused. staging_size rounds requests to powers of two, so captures
// of similar size ask for the same buffer size.
wgpu::Buffer acquire_buffer(uint64_t size) {
    {
        const std::lock_guard lock(g_poolMutex);
        for (auto it = g_pool.begin(); it != g_pool.end(); ++it) {
            if (it->first == size) {
                wgpu::Buffer buffer = std::move(it->second);
                g_pool.erase(it);
                g_pooledBytes -= size;
                return buffer;
            }
        }
    }
    wgpu::BufferDescriptor desc{};
    desc.label = "Readback Staging Buffer";
    desc.usage = wgpu::BufferUsage::MapRead | wgpu::BufferUsage::CopyDst;
    desc.size = size;
    return webgpu::g_device.CreateBuffer(&desc);
}

std::string_view map_status_name(wgpu::MapAsyncStatus status) {
    switch (status) {
    case wgpu::MapAsyncStatus::CallbackCancelled: return "CallbackCancelled";
    case wgpu::MapAsyncStatus::Error: return "Error";
    case wgpu::MapAsyncStatus::Aborted: return "Aborted";
    default: return "Success";
    }
}

// Runs as the MapAsync callback, possibly on another thread, which is why the pool and the stream
// table are locked. Every path past the status check unmaps the buffer before pooling it, because
// a mapped buffer cannot be the target of a later copy.
void on_mapped(const std::shared_ptr<Job>& job, const wgpu::Buffer& buffer, uint64_t size,
               wgpu::MapAsyncStatus status, wgpu::StringView message) {
    if (status != wgpu::MapAsyncStatus::Success) {
        // A StringView's length may be the sentinel for a null-terminated string, so strnlen
        // bounds the scan either way.
        fail_job(*job, fmt::format("buffer mapping {}: {}", map_status_name(status),
                                   std::string_view(message.data != nullptr ? message.data : "",
                                                    message.data != nullptr ? strnlen(message.data, message.length)
                                                                            : 0)));
        return;  // released without pooling
    }
    const auto* range = static_cast<const uint8_t*>(buffer.GetConstMappedRange(0, size));
    if (range == nullptr) {
        fail_job(*job, "mapped range unavailable");
    } else if (job->kind == JobKind::ColorCapture) {
        Packet& packet = *job->packet;
        packet.width = job->width;
        packet.height = job->height;
        // Writes straight into the packet, whose data must therefore hold width x height x 4
        // bytes. It also removes the row padding that the texture copy needed.
        copy_color_rows(packet.data.data(), range, job->width, job->height, job->bytesPerRow,
                        job->format == wgpu::TextureFormat::BGRA8Unorm);
        publish_job(*job);
    } else {
        // The staging buffer is rounded up, so only the first byteSize bytes belong to the result.
        complete_job(*job, std::span(range, job->byteSize));
    }
    buffer.Unmap();
    release_buffer(buffer, size);
}

// Must run after the submission, since a buffer with a pending mapping cannot be used by submitted
// commands. The callback holds the job and the buffer, keeping both alive until the mapping ends.
void map_job(const std::shared_ptr<Job>& job) {
    wgpu::Buffer buffer = std::move(job->staging);
    const uint64_t size = std::exchange(job->stagingSize, 0);
    if (!buffer) return;
    buffer.MapAsync(wgpu::MapMode::Read, 0, size, wgpu::CallbackMode::AllowSpontaneous,
                    [job, buffer, size](wgpu::MapAsyncStatus status, wgpu::StringView message) {
                        on_mapped(job, buffer, size, status, message);
                    });
}

}  // namespace

uint64_t staging_size(uint64_t bytes) { return std::bit_ceil(std::max<uint64_t>(bytes, 256)); }

// 100 words need 2 groups, giving 2 x 1. 4194304 words need 65536 groups, one more than a
// dimension allows, giving 65535 x 2; the shaders return early for the surplus invocations. Zero
// words still give 1 x 1.
DispatchShape dispatch_shape(uint32_t words) {
    const uint32_t groups = (words + 63) / 64;
    DispatchShape shape;
    shape.x = std::max<uint32_t>(std::min<uint32_t>(groups, 65535), 1);
    shape.y = groups == 0 ? 1 : (groups + 65534) / 65535;
    return shape;
}

void initialize() {
    if (!webgpu::g_hasCoreFeatures) {
        Log.info("Asynchronous readback is unavailable without core WebGPU features");
        return;
    }
    // The passes' bind group layouts take single-sampled textures, which multisampled EFB views
    // would not match.
    if (webgpu::g_graphicsConfig.msaaSamples >= 2) {
        Log.info("Asynchronous readback is unavailable with MSAA");
        return;
    }
    initialize_efb_gather();
    initialize_copy_pack();
    // Set last with release order, so a thread that reads true also sees the finished pipelines.
    set_supported(true);
}

void shutdown() {
    if (supported()) {
        // Cleared before the pool is emptied, so that buffers released from now on are dropped
        // rather than pooled.
        set_supported(false);
        shutdown_efb_gather();
        shutdown_copy_pack();
    }
    g_scratch = nullptr;
    g_scratchSize = 0;
    std::vector<std::pair<uint64_t, wgpu::Buffer>> pool;
    {
        const std::lock_guard lock(g_poolMutex);
        pool.swap(g_pool);
        g_pooledBytes = 0;
    }
}

// size must be the size the buffer was created with, as acquire_buffer matches on it. A buffer
// that is not pooled is freed with its last reference.
void release_buffer(wgpu::Buffer buffer, uint64_t size) {
    if (!buffer || !supported()) return;
    const std::lock_guard lock(g_poolMutex);
    if (g_pooledBytes + size > kPoolLimit) return;
    g_pool.emplace_back(size, std::move(buffer));
    g_pooledBytes += size;
}

void encode_job(const wgpu::CommandEncoder& encoder, detail::FramePacket& packet, const std::shared_ptr<Job>& job) {
    if (!job) return;
    // A plain texture copy that needs no compute pass, hence no test of supported(). WebGPU
    // requires bytesPerRow to be a multiple of 256, so rows can carry padding.
    if (job->kind == JobKind::ColorCapture) {
        const uint64_t bytes = uint64_t{job->height} * job->bytesPerRow;
        job->stagingSize = staging_size(bytes);
        job->staging = acquire_buffer(job->stagingSize);
        wgpu::TexelCopyTextureInfo src{};
        src.texture = job->sourceTexture;
        src.mipLevel = 0;
        src.origin = {0, 0, 0};
        src.aspect = wgpu::TextureAspect::All;
        wgpu::TexelCopyBufferInfo dst{};
        dst.buffer = job->staging;
        dst.layout.offset = 0;
        dst.layout.bytesPerRow = job->bytesPerRow;
        dst.layout.rowsPerImage = job->height;
        const wgpu::Extent3D extent{job->width, job->height, 1};
        encoder.CopyTextureToBuffer(&src, &dst, &extent);
    } else {
        if (!supported()) {
            fail_job(*job, "readback GPU resources are not initialized");
            return;
        }
        const uint64_t bytes = job->byteSize;
        // The scratch buffer only grows, at least to the next power of two. Commands already
        // encoded keep their own reference to the one it replaces.
        if (bytes > g_scratchSize) {
            const uint64_t size = std::bit_ceil(std::max<uint64_t>(bytes, 256));
            wgpu::BufferDescriptor desc{};
            desc.label = "Readback Pack Buffer";
            desc.usage = wgpu::BufferUsage::Storage | wgpu::BufferUsage::CopySrc;
            desc.size = size;
            g_scratch = webgpu::g_device.CreateBuffer(&desc);
            g_scratchSize = size;
        }
        job->stagingSize = staging_size(bytes);
        job->staging = acquire_buffer(job->stagingSize);
        if (job->kind == JobKind::EfbGather) {
            encode_efb_gather(encoder, *job, g_scratch);
        } else {
            encode_copy_pack(encoder, *job, g_scratch);
        }
        // Storage buffers cannot be mappable here, hence the second copy. It is recorded before
        // the next job's pass, so the jobs of a frame can share one scratch buffer. WebGPU wants
        // the byte count to be a multiple of 4.
        encoder.CopyBufferToBuffer(g_scratch, 0, job->staging, 0, bytes);
    }
    // The closure owns the job; if it is destroyed without running, the job's destructor hands the
    // staging buffer back.
    packet.afterSubmit.push_back([job] { map_job(job); });
}

namespace testing {
PoolStats pool_stats() {
    const std::lock_guard lock(g_poolMutex);
    return {g_pooledBytes, g_pool.size()};
}
void force_plain_rows(bool plain) { g_forcePlain.store(plain); }
}  // namespace testing

}  // namespace gpu
}  // namespace kiln::gfx::readback
