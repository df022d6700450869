/*
 * Buffers the GX command stream and hands it to process in order. Written bytes become visible to
 * the decoder when sPublished moves past them, and sProcessed follows as they are decoded: on a
 * worker thread in Threaded mode, inside the publishing call in Inline mode, or at drain in
 * Deferred mode. Both marks are 64-bit stream positions that keep growing between calls to init,
 * while drain and clear_buffer reuse the buffer from its start. init must run first, and the
 * writer functions expect a single writer thread.
 */
#include "kiln/gx/fifo.h"

#include "kiln/core/log.h"
#include "kiln/core/thread.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <stop_token>

namespace kiln::gx::fifo {

namespace detail {

uint8_t* sBufferData = nullptr;
std::atomic<uint32_t> sBufferSize{0};
uint32_t sBufferCapacity = 0;
bool sInDisplayList = false;
uint8_t* sDlBuffer = nullptr;
uint32_t sDlSize = 0;
uint32_t sDlWritePos = 0;
bool sDlOverflow = false;

}  // namespace detail

namespace {

using namespace detail;

constexpr Module Log{"kiln::gx::fifo"};
constexpr uint32_t kDrawsPerPublish = 16;

ProcessingMode sProcessingMode = ProcessingMode::Deferred;
bool sFrameActive = false;
uint32_t sPendingDraws = 0;
// Stream position of the buffer's first byte. With a base of 1000 and 200 bytes buffered, position
// 1050 is found at offset 50.
uint64_t sStreamBase = 0;
// sProcessed never passes sPublished; the two are equal when no published work is left.
std::atomic<uint64_t> sPublished{0};
std::atomic<uint64_t> sProcessed{0};
std::atomic<uint32_t> sWorkerWake{0};
// Held by the worker while it decodes from the buffer and by the writer while it moves or resets
// it. Appending within the capacity needs no lock, as the worker stays below the published mark.
std::mutex sBufferMutex;
std::optional<thread::Thread> sWorkerThread;
std::atomic<DrawDoneCallback> sDrawDoneCallback{nullptr};

bool worker_exists() { return sWorkerThread.has_value(); }

// The worker looks at the stop request only when it has caught up, so joining also waits for
// everything already published to be decoded.
void stop_worker() {
    if (!sWorkerThread) return;
    sWorkerThread->request_stop();
    sWorkerThread->join();
    sWorkerThread.reset();
}

void wake_worker() {
    sWorkerWake.fetch_add(1, std::memory_order_release);
    sWorkerWake.notify_all();
}

// Loops because process may stop early, for instance at a draw-done command; each pass continues
// from the byte after the last one consumed.
void process_to(uint64_t target, std::memory_order order) {
    const bool threaded = sProcessingMode == ProcessingMode::Threaded;
    uint64_t position = sProcessed.load(std::memory_order_relaxed);
    while (position < target) {
        std::unique_lock lock(sBufferMutex, std::defer_lock);
        if (threaded) lock.lock();
        const uint64_t end = sStreamBase + sBufferSize.load(std::memory_order_relaxed);
        if (position < sStreamBase || target > end) {
            Log.fatal("FIFO processing range [{}, {}) is outside buffered range [{}, {})", position, target,
                      sStreamBase, end);
        }
        const uint64_t remaining = target - position;
        const uint64_t result = process(sBufferData + (position - sStreamBase), static_cast<uint32_t>(remaining));
        // Released before the callback, so the lock is not held while outside code runs.
        if (lock.owns_lock()) lock.unlock();
        const uint64_t consumed = result & 0xFFFFFFFFu;
        // Consuming nothing would repeat this loop forever, and consuming too much would move past
        // the published mark.
        if (consumed == 0 || consumed > remaining) {
            Log.fatal("FIFO processor made invalid progress: processed {} of {} remaining bytes", consumed, remaining);
        }
        if ((result & kStoppedAtDrawDone) != 0) {
            // Runs before sProcessed advances, on the worker in Threaded mode. A callback must
            // therefore not call drain there: it would wait for progress that its own thread has
            // yet to report.
            if (const DrawDoneCallback callback = sDrawDoneCallback.load(std::memory_order_acquire)) callback();
        }
        position += consumed;
        sProcessed.store(position, order);
        if (threaded) sProcessed.notify_all();
    }
}

void worker_main(std::stop_token stop) {
    const std::stop_callback wake(stop, [] { wake_worker(); });
    while (true) {
        // The wake counter has to be read before the two positions. If a publication lands after
        // they are read, the counter no longer matches and the wait returns at once instead of
        // missing it.
        const uint32_t wake = sWorkerWake.load(std::memory_order_acquire);
        const uint64_t processed = sProcessed.load(std::memory_order_acquire);
        const uint64_t published = sPublished.load(std::memory_order_acquire);
        if (processed == published) {
            if (stop.stop_requested()) break;
            sWorkerWake.wait(wake, std::memory_order_acquire);
            continue;
        }
        process_to(published, std::memory_order_release);
    }
}

// Outside a frame, in Deferred mode or while a display list is being recorded, publish and
// finish_draw do nothing, and the bytes wait for a later publication or drain.
bool publications_allowed() {
    return sFrameActive && sProcessingMode != ProcessingMode::Deferred && !sInDisplayList;
}

// Steps shared by publish and the 16th finish_draw.
void publish_now() {
    const uint64_t target = sStreamBase + sBufferSize.load(std::memory_order_relaxed);
    if (sPublished.load(std::memory_order_relaxed) >= target) return;
    sPendingDraws = 0;
    // The new mark is stored before the wake, so a worker that sees the changed counter also sees
    // the new target.
    sPublished.store(target, std::memory_order_release);
    if (sProcessingMode == ProcessingMode::Inline) process_to(target, std::memory_order_relaxed);
    else wake_worker();
}

}  // namespace

void init(ProcessingMode mode) {
    // The old worker must be gone before the buffer it reads is freed and the positions restart at
    // 0.
    stop_worker();
    sProcessingMode = mode;
    std::free(sBufferData);
    sBufferData = static_cast<uint8_t*>(std::malloc(kInitialCapacity));
    if (sBufferData == nullptr) Log.fatal("fifo::init: failed to allocate {} bytes", kInitialCapacity);
    sBufferSize.store(0, std::memory_order_relaxed);
    sBufferCapacity = kInitialCapacity;
    sInDisplayList = false;
    sDlBuffer = nullptr;
    sDlSize = 0;
    sDlWritePos = 0;
    sDlOverflow = false;
    sFrameActive = false;
    sPendingDraws = 0;
    sStreamBase = 0;
    sPublished.store(0, std::memory_order_relaxed);
    sProcessed.store(0, std::memory_order_relaxed);
    sWorkerWake.store(0, std::memory_order_relaxed);
    // Started last, once the state the worker reads has been reset.
    if (mode == ProcessingMode::Threaded) {
        sWorkerThread.emplace(thread::Options{.name = "Kiln FIFO processor", .priority = 1, .affinity = 1},
                              worker_main);
    }
}

void shutdown() { stop_worker(); }

ProcessingMode processing_mode() { return sProcessingMode; }

void begin_frame() { sFrameActive = true; }

// Neither publishes nor decodes; bytes still waiting stay buffered until drain.
void end_frame() {
    sFrameActive = false;
    clear_draw_cache();
}

void write_data_grow(const void* src, uint32_t len) {
    const uint64_t required = uint64_t{sBufferSize.load(std::memory_order_relaxed)} + len;
    constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
    if (required > kMax) Log.fatal("fifo::write_data: buffer size overflow");
    // At least doubles, or jumps straight to the needed size: a capacity of 1024 with 4000 bytes
    // required becomes 4000. The result is capped at the 32-bit limit.
    const uint64_t capacity = std::min(std::max(uint64_t{sBufferCapacity} * 2, required), kMax);
    {
        std::unique_lock lock(sBufferMutex, std::defer_lock);
        if (worker_exists()) lock.lock();
        // May move the buffer, so the worker must not be reading it. For the same reason src must
        // not point into the buffer, since it is copied from afterwards.
        void* grown = std::realloc(sBufferData, capacity);
        if (grown == nullptr) Log.fatal("fifo::write_data: failed to allocate {} bytes", capacity);
        sBufferData = static_cast<uint8_t*>(grown);
    }
    const uint32_t size = sBufferSize.load(std::memory_order_relaxed);
    std::memcpy(sBufferData + size, src, len);
    sBufferSize.store(static_cast<uint32_t>(required), std::memory_order_relaxed);
    sBufferCapacity = static_cast<uint32_t>(capacity);
}

void publish() {
    if (!publications_allowed()) return;
    publish_now();
}

void finish_draw() {
    if (!publications_allowed()) return;
    if (++sPendingDraws < kDrawsPerPublish) return;
    publish_now();
}

// Unlike publish, this works in every mode and outside a frame. On return the written bytes are
// decoded and the buffer is empty, so offsets and pointers into it taken earlier no longer apply.
void drain() {
    const uint32_t size = sBufferSize.load(std::memory_order_relaxed);
    if (size == 0) return;
    const uint64_t target = sStreamBase + size;
    sPublished.store(target, std::memory_order_release);
    if (sProcessingMode == ProcessingMode::Threaded) {
        wake_worker();
        uint64_t processed = sProcessed.load(std::memory_order_acquire);
        while (processed < target) {
            sProcessed.wait(processed, std::memory_order_acquire);
            processed = sProcessed.load(std::memory_order_acquire);
        }
    } else {
        process_to(target, std::memory_order_relaxed);
    }
    {
        const std::lock_guard lock(sBufferMutex);
        sStreamBase = target;
        sBufferSize.store(0, std::memory_order_relaxed);
    }
    sPendingDraws = 0;
}

// Drops bytes that were written but not published. Published ones must already be decoded, as the
// base moves to the processed position.
void clear_buffer() {
    const uint64_t processed = sProcessed.load(std::memory_order_acquire);
    if (processed != sPublished.load(std::memory_order_acquire)) {
        Log.fatal("fifo::clear_buffer: published commands are still pending");
    }
    const std::lock_guard lock(sBufferMutex);
    sStreamBase = processed;
    sBufferSize.store(0, std::memory_order_relaxed);
    sPendingDraws = 0;
}

void patch_u32(uint32_t offset, uint32_t value) {
    const uint32_t size = sBufferSize.load(std::memory_order_relaxed);
    if (sInDisplayList || offset > size || size - offset < 4) {
        Log.fatal("fifo::patch_u32: invalid patch offset {} (buffer size {})", offset, size);
    }
    // Published bytes may already be decoded or in the worker's hands, so only the part above the
    // mark may be changed.
    if (sStreamBase + offset < sPublished.load(std::memory_order_relaxed)) {
        Log.fatal("fifo::patch_u32: offset {} is below the published watermark", offset);
    }
    uint8_t* p = sBufferData + offset;
    // Most significant byte first, the order the command stream uses.
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
}

void begin_display_list(uint8_t* buffer, uint32_t size) {
    sInDisplayList = true;
    sDlBuffer = buffer;
    sDlSize = size;
    sDlWritePos = 0;
    sDlOverflow = false;
}

uint32_t end_display_list() {
    sInDisplayList = false;
    // Display lists are padded with zeros to a multiple of 32 bytes: 45 bytes become 64. In a
    // 50-byte buffer the padding stops at 50 and the function returns 0, because the rounded size
    // doesn't fit.
    const uint64_t rounded = (uint64_t{sDlWritePos} + 31) & ~uint64_t{31};
    const uint32_t padEnd = static_cast<uint32_t>(std::min<uint64_t>(rounded, sDlSize));
    if (padEnd > sDlWritePos) std::memset(sDlBuffer + sDlWritePos, 0, padEnd - sDlWritePos);
    const bool fits = !sDlOverflow && rounded <= sDlSize;
    const uint32_t bufferSize = sDlSize;
    sDlBuffer = nullptr;
    sDlSize = 0;
    sDlWritePos = 0;
    sDlOverflow = false;
    if (!fits) {
        Log.warn("fifo::end_display_list: the display list does not fit its {}-byte buffer", bufferSize);
        return 0;
    }
    return static_cast<uint32_t>(rounded);
}

bool in_display_list() { return sInDisplayList; }

// The pointer holds until the buffer grows or init replaces it.
const uint8_t* get_buffer_data() { return sBufferData; }

uint32_t get_buffer_size() { return sBufferSize.load(std::memory_order_relaxed); }

// Returns the previous callback so the caller can restore it; the atomic exchange allows this
// while the worker runs.
DrawDoneCallback set_draw_done_callback(DrawDoneCallback callback) {
    return sDrawDoneCallback.exchange(callback, std::memory_order_acq_rel);
}

}  // namespace kiln::gx::fifo
