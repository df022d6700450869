/*
 * Hands out a 64-bit id for a key and a render-target layout, and compiles the pipeline behind it
 * on worker threads or, without workers, on the calling thread within a per-frame budget.
 * find_pipeline remembers the key, then finds the id compiled, finds it pending, or queues or
 * compiles it; get_pipeline fetches the result by id. One mutex guards the maps, both queues and
 * the budget, while two condition variables wake workers and waiters. Initialization precedes the
 * first lookup, begin_pipeline_frame and end_pipeline_frame bracket a frame, and shutdown joins
 * the workers before it clears the maps.
 */
#include "kiln/gx/pipeline_cache.h"

#include "kiln/core/hash.h"
#include "kiln/core/log.h"
#include "kiln/core/thread.h"
#include "kiln/gfx/clear.h"
#include "kiln/gfx/frame.h"
#include "kiln/gfx/gpu.h"
#include "kiln/webgpu/gpu.h"
#include "kiln/webgpu/gpu_cache.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace kiln::gfx {

std::atomic<bool> g_gpuCachePrunePending{false};

namespace {

std::mutex g_pipelineMutex;
// Also holds results without a main pipeline, so such an id is not compiled again until shutdown
// clears the map.
absl::flat_hash_map<uint64_t, CompiledPipeline> g_pipelines;
// Keyed by the config hash without a layout, so an entry can be resolved again when the layout
// changes.
absl::flat_hash_map<uint64_t, KnownPipeline> g_knownPipelines;
// Ids queued or being compiled. An id leaves the set when its result is stored, not when it is
// taken from a queue, so a request in between does not compile it a second time.
absl::flat_hash_set<uint64_t> g_pendingPipelines;
std::deque<PendingPipeline> g_pipelineQueue;
std::deque<PendingPipeline> g_backgroundPipelineQueue;
std::condition_variable g_pipelineQueueCv;
std::condition_variable g_pipelineReadyCv;
std::vector<thread::Thread> g_pipelineThreads;
std::atomic<bool> g_hasPipelineThread{false};
std::atomic<bool> g_pipelineThreadEnd{false};
// Pipelines compiled without workers since the frame began; guarded by the mutex and left alone
// while workers run.
uint32_t g_pipelinesPerFrame = 0;
// The scene layout hash of the last rebuild. It is empty until the first rebuild and after
// shutdown.
std::optional<uint64_t> g_pipelineLayoutKey;
detail::CompileFactory g_compileFactory;

// Without workers a frame compiles at most this many pipelines itself outside blocking requests.
constexpr uint32_t kInlinePipelinesPerFrame = 5;

// The frame statistics the builders keep, atomically: workers and the decoding thread both count.
uint32_t& stat(uint32_t KilnStats::* field) { return detail::resources()->stats.*field; }
void add_stat(uint32_t KilnStats::* field, uint32_t n) {
    std::atomic_ref(stat(field)).fetch_add(n, std::memory_order_relaxed);
}

// Counts 0 to 2: a key may compile to a main pipeline, and to a pre-pass one beside it.
uint32_t made(const CompiledPipeline& p) { return (p.main ? 1u : 0u) + (p.prePass ? 1u : 0u); }

// Caller holds the mutex. An empty result for a pending id means another thread has already taken
// the entry and is compiling it.
std::optional<PendingPipeline> take(std::deque<PendingPipeline>& queue, uint64_t id) {
    const auto it = std::find_if(queue.begin(), queue.end(), [id](const PendingPipeline& p) { return p.id == id; });
    if (it == queue.end()) return std::nullopt;
    PendingPipeline entry = std::move(*it);
    queue.erase(it);
    return entry;
}

// Caller holds the mutex.
void store_locked(uint64_t id, const CompiledPipeline& result) {
    // Storing the result and clearing the pending mark under one lock leaves no moment at which
    // the id is in neither place and would be compiled again.
    g_pipelines[id] = result;
    g_pendingPipelines.erase(id);
    // A result with no pipeline still costs one unit, so a run of failures cannot outlast the
    // frame's budget.
    if (!g_hasPipelineThread.load()) g_pipelinesPerFrame += std::max(1u, made(result));
}

// The counters and wake-up of a finished queued compilation, after the mutex is released.
void finish_queued(const CompiledPipeline& result) {
    // For results that went through a queue. The direct path of find_pipeline_impl does not raise
    // pipelinesQueued, so it must not come here and lower it.
    add_stat(&KilnStats::pipelinesCreated, made(result));
    // Sequentially consistent, as the prune request is: the last compilation sees the request or it sees the drain.
    const uint32_t before = std::atomic_ref(stat(&KilnStats::pipelinesQueued)).fetch_sub(1);
    // The first wave after a start has asked Dawn for every blob the remembered pipelines need.
    if (before == 1 && g_gpuCachePrunePending.exchange(false)) webgpu::cache_prune();
    g_pipelineReadyCv.notify_all();
}

// The id must be pending on another thread, and the caller must not hold the mutex. Shutdown also
// ends the wait, so a returned id does not prove that a pipeline exists; get_pipeline tells.
uint64_t wait_for(uint64_t id) {
    std::unique_lock lock(g_pipelineMutex);
    g_pipelineReadyCv.wait(lock, [id] { return g_pipelines.contains(id) || g_pipelineThreadEnd.load(); });
    return id;
}

void pipeline_worker() {
    // Read once, as the flag is set before the threads start. A worker loops until shutdown;
    // without workers the same loop drains the queues on the caller's thread until they are empty
    // or the budget is spent.
    const bool workers = g_hasPipelineThread.load();
    while (true) {
        std::unique_lock lock(g_pipelineMutex);
        // Tested before an item is taken, so the last one may overshoot: at 4, a result with two
        // pipelines brings the count to 6.
        if (!workers && g_pipelinesPerFrame >= kInlinePipelinesPerFrame) return;
        if (workers) {
            g_pipelineQueueCv.wait(lock, [] {
                return !g_pipelineQueue.empty() || !g_backgroundPipelineQueue.empty() || g_pipelineThreadEnd.load();
            });
        } else if (g_pipelineQueue.empty() && g_backgroundPipelineQueue.empty()) {
            return;
        }
        // Entries still queued at shutdown are not compiled; shutdown_pipeline_cache discards
        // them.
        if (g_pipelineThreadEnd.load()) return;
        // Background work is taken when nothing else waits, so a rebuild does not delay pipelines
        // that draws have asked for.
        std::deque<PendingPipeline>& queue = g_pipelineQueue.empty() ? g_backgroundPipelineQueue : g_pipelineQueue;
        PendingPipeline item = std::move(queue.front());
        queue.pop_front();
        lock.unlock();

        // Compiled without the mutex, so lookups and other workers go on meanwhile. The id stays
        // in g_pendingPipelines until store_locked.
        const CompiledPipeline result = item.create();
        {
            const std::lock_guard relock(g_pipelineMutex);
            store_locked(item.id, result);
        }
        finish_queued(result);
    }
}

// The leading four bytes of a key go into the configVersion of its database record, the column by
// which rows are later loaded and pruned.
template <typename Config>
uint32_t first_word(const Config& config) {
    uint32_t word = 0;
    std::memcpy(&word, &config, sizeof(word));
    return word;
}

// The type seeds the hash, so equal bytes under two types give different hashes.
template <typename Config>
uint64_t key_hash(ShaderType type, const Config& config) {
    return config_hash(type, config_bytes(config));
}

// `hash` is the config's key_hash under `type`, worked out once by the caller.
template <typename Config>
void remember(ShaderType type, const Config& config, uint64_t hash, uint32_t frame, bool write) {
    const std::span<const uint8_t> bytes = config_bytes(config);
    bool changed = false;
    {
        const std::lock_guard lock(g_pipelineMutex);
        // One entry per hash, keeping the lowest frame: a key known from frame 40 and seen at 12
        // becomes 12, and a later sight at 90 changes nothing and writes nothing.
        const auto [it, inserted] = g_knownPipelines.try_emplace(hash);
        if (inserted) {
            it->second = KnownPipeline{type, PipelineKey(config), frame};
            changed = true;
        } else if (frame < it->second.firstFrameUsed) {
            it->second.firstFrameUsed = frame;
            changed = true;
        }
    }
    // Queued after the pipeline mutex is released, so it is not held while the writer's mutex is
    // taken. Rows loaded from the database pass write as false, since the file already has them.
    if (write && changed) {
        enqueue_pipeline_cache_write(
            {static_cast<uint32_t>(type), hash, first_word(config), {bytes.begin(), bytes.end()}, frame});
    }
}

template <typename Config>
uint64_t resolve(const Config& config, uint64_t hash, const RenderTargetLayout& layout, PipelinePriority priority) {
    const uint64_t id = pipeline_id(hash, layout);
    {
        // Most lookups find a compiled pipeline; they need no copy of the key.
        const std::lock_guard lock(g_pipelineMutex);
        if (g_pipelines.contains(id)) return id;
    }
    // The id may have been compiled or queued since the lock above was released;
    // find_pipeline_impl tests again under its own lock.
    const PipelineKey key(config);
    return find_pipeline_impl(
        id, g_compileFactory ? g_compileFactory(key, layout) : detail::compile_function(key, layout), priority);
}

}  // namespace

uint64_t config_hash(ShaderType type, std::span<const uint8_t> bytes) {
    return XXH3_64bits_withSeed(bytes.data(), bytes.size(), static_cast<XXH64_hash_t>(type));
}

// Reads nothing of the layout but its hash, so the layout must be finalized first. The same key
// under two layouts gets two ids.
uint64_t pipeline_id(uint64_t configHash, const RenderTargetLayout& layout) {
    return XXH3_64bits_withSeed(&layout.hash, sizeof(layout.hash), configHash);
}

void remember_pipeline_config(ShaderType type, const gx::PipelineConfig& config, uint32_t frame, bool write) {
    remember(type, config, key_hash(type, config), frame, write);
}
void remember_pipeline_config(ShaderType type, const clear::PipelineConfig& config, uint32_t frame, bool write) {
    remember(type, config, key_hash(type, config), frame, write);
}

uint64_t resolve_pipeline(ShaderType type, const gx::PipelineConfig& config, const RenderTargetLayout& layout,
                          PipelinePriority priority) {
    return resolve(config, key_hash(type, config), layout, priority);
}
uint64_t resolve_pipeline(ShaderType type, const clear::PipelineConfig& config, const RenderTargetLayout& layout,
                          PipelinePriority priority) {
    return resolve(config, key_hash(type, config), layout, priority);
}

uint64_t find_pipeline(const gx::PipelineConfig& config, const RenderTargetLayout& layout, bool block) {
    const uint64_t hash = key_hash(ShaderType::GX, config);
    // Remembered even when the id is already compiled, because an earlier frame number may still
    // have to be recorded.
    remember(ShaderType::GX, config, hash, current_frame(), true);
    return resolve(config, hash, layout, block ? PipelinePriority::Blocking : PipelinePriority::Normal);
}

uint64_t find_pipeline(const clear::PipelineConfig& config, const RenderTargetLayout& layout, bool block) {
    const uint64_t hash = key_hash(ShaderType::Clear, config);
    remember(ShaderType::Clear, config, hash, current_frame(), true);
    return resolve(config, hash, layout, block ? PipelinePriority::Blocking : PipelinePriority::Normal);
}

uint64_t pipeline_ref(const gx::PipelineConfig& config) { return pipeline_ref(config, get_render_target_layout()); }

uint64_t pipeline_ref(const gx::PipelineConfig& config, const RenderTargetLayout& layout) {
    // Without a device nothing can compile: the id alone names the pipeline.
    if (!webgpu::g_device) return pipeline_id(config_hash(ShaderType::GX, gx::config_bytes(config)), layout);
    return find_pipeline(config, layout, gx::g_gxState.drawsBlocking != 0);
}

// Returns the id at once unless the priority is Blocking. Under the lock it tells three cases
// apart: already compiled, pending, and new. A new id is queued or compiled here. `create` can run
// with the mutex held, so it must not call back into functions that take it.
uint64_t find_pipeline_impl(uint64_t id, CompileFunction create, PipelinePriority priority) {
    std::unique_lock lock(g_pipelineMutex);
    if (g_pipelines.contains(id)) return id;
    const bool workers = g_hasPipelineThread.load();
    if (g_pendingPipelines.contains(id)) {
        // A background request has nothing to raise: the entry is already queued at least as high,
        // or is compiling.
        if (priority == PipelinePriority::Background) return id;
        // Without workers nobody else would take the entry from its queue, so waiting for it could
        // last forever; this thread compiles it itself.
        if (priority == PipelinePriority::Blocking && !workers) {
            std::optional<PendingPipeline> entry = take(g_pipelineQueue, id);
            if (!entry) entry = take(g_backgroundPipelineQueue, id);
            if (entry) {
                const CompiledPipeline result = entry->create();
                store_locked(id, result);
                lock.unlock();
                finish_queued(result);
                return id;
            }
            // Another thread compiles it.
            lock.unlock();
            return wait_for(id);
        }
        // Raises a background entry to the normal queue, at the front for a blocking request. One
        // already in the normal queue keeps its place, and one being compiled is in neither queue.
        if (std::optional<PendingPipeline> entry = take(g_backgroundPipelineQueue, id)) {
            if (priority == PipelinePriority::Blocking) {
                g_pipelineQueue.push_front(std::move(*entry));
            } else {
                g_pipelineQueue.push_back(std::move(*entry));
            }
        }
        lock.unlock();
        g_pipelineQueueCv.notify_one();
        return priority == PipelinePriority::Blocking ? wait_for(id) : id;
    }
    // With workers everything new is queued. Without them, requests compile directly while the
    // frame's count is 0 to 4 and queue from 5 on; a blocking one compiles regardless of the
    // count.
    if (workers || (priority != PipelinePriority::Blocking && g_pipelinesPerFrame >= kInlinePipelinesPerFrame)) {
        PendingPipeline entry{id, std::move(create)};
        switch (priority) {
        case PipelinePriority::Blocking: g_pipelineQueue.push_front(std::move(entry)); break;
        case PipelinePriority::Normal: g_pipelineQueue.push_back(std::move(entry)); break;
        case PipelinePriority::Background: g_backgroundPipelineQueue.push_back(std::move(entry)); break;
        }
        g_pendingPipelines.insert(id);
        // Counted before the mutex is released: a worker could otherwise finish first and lower
        // the unsigned count below zero.
        add_stat(&KilnStats::pipelinesQueued, 1);
        lock.unlock();
        g_pipelineQueueCv.notify_one();
        return priority == PipelinePriority::Blocking ? wait_for(id) : id;
    }
    // The mutex stays held during the compilation, so the id needs no pending mark.
    const CompiledPipeline result = create();
    g_pipelines[id] = result;
    g_pipelinesPerFrame += std::max(1u, made(result));
    lock.unlock();
    add_stat(&KilnStats::pipelinesCreated, made(result));
    g_pipelineReadyCv.notify_all();
    return id;
}

bool pipeline_ready(uint64_t id) {
    const std::lock_guard lock(g_pipelineMutex);
    const auto it = g_pipelines.find(id);
    // A compiled entry without a main pipeline reports false, the same as an unknown id.
    return it != g_pipelines.end() && it->second.main;
}

// Leaves `out` untouched when it returns false. The result is copied out, so the caller needs no
// lock to use it.
bool get_pipeline(uint64_t id, CompiledPipeline& out) {
    const std::lock_guard lock(g_pipelineMutex);
    const auto it = g_pipelines.find(id);
    if (it == g_pipelines.end() || !it->second.main) return false;
    out = it->second;
    return true;
}

// Queues every remembered key for the current layouts. Ids that are compiled or pending already
// are skipped by find_pipeline_impl, so repeated calls add no duplicates.
void rebuild_pipeline_cache() {
    const RenderTargetLayout scene = scene_render_target_layout();
    // Offscreen passes draw into one colour target without multisampling.
    RenderTargetLayout offscreen = scene;
    offscreen.colorCount = 1;
    for (uint32_t i = 1; i < 8; ++i) offscreen.colors[i] = {};
    offscreen.sampleCount = 1;
    // Must follow the edits above: the copy still carries the scene's hash, and the ids below are
    // derived from the hash.
    detail::finalize_render_target_layout(offscreen);

    // Copied out because resolve takes the mutex for itself, and a std::mutex cannot be locked
    // twice by one thread.
    std::vector<KnownPipeline> known;
    {
        const std::lock_guard lock(g_pipelineMutex);
        g_pipelineLayoutKey = scene.hash;
        known.reserve(g_knownPipelines.size());
        for (const auto& [hash, entry] : g_knownPipelines) known.push_back(entry);
    }
    // The background queue is first in, first out, so this order compiles the pipelines needed
    // earliest first.
    std::sort(known.begin(), known.end(),
              [](const KnownPipeline& a, const KnownPipeline& b) { return a.firstFrameUsed < b.firstFrameUsed; });
    for (const KnownPipeline& entry : known) {
        std::visit(
            [&](const auto& config) {
                const uint64_t hash = key_hash(entry.type, config);
                resolve(config, hash, scene, PipelinePriority::Background);
                if (offscreen.hash != scene.hash) resolve(config, hash, offscreen, PipelinePriority::Background);
            },
            entry.config);
    }
}

void begin_pipeline_frame() {
    const RenderTargetLayout scene = scene_render_target_layout();
    {
        const std::lock_guard lock(g_pipelineMutex);
        // The new budget must be set before a rebuild below, which spends it when there are no
        // workers.
        if (!g_hasPipelineThread.load()) g_pipelinesPerFrame = 0;
        // A different scene layout gives each key a new id, so the remembered set has to be
        // compiled again.
        if (g_pipelineLayoutKey && *g_pipelineLayoutKey == scene.hash) return;
    }
    rebuild_pipeline_cache();
}

void end_pipeline_frame() {
    // Spends what the frame's own lookups left of the budget on queued entries; the rest wait for
    // a later frame.
    if (!g_hasPipelineThread.load()) pipeline_worker();
}

void initialize_pipeline_cache() {
    const uint32_t workers = webgpu::g_backendType == wgpu::BackendType::WebGPU
                                 ? 0
                                 : detail::pipeline_worker_count(std::thread::hardware_concurrency());
    detail::initialize_pipeline_cache(workers);
}

void shutdown_pipeline_cache() {
    if (g_hasPipelineThread.load()) {
        // The order matters: flag, wake-up, join, then the database, then the maps. A worker
        // finishes the item it is compiling and stores it, so the maps are cleared after the join.
        g_pipelineThreadEnd = true;
        {
            // Waiters test the flag under the mutex; taking it here means none misses the wake-up.
            const std::lock_guard lock(g_pipelineMutex);
        }
        g_pipelineQueueCv.notify_all();
        g_pipelineReadyCv.notify_all();
        for (thread::Thread& t : g_pipelineThreads) t.join();
        g_pipelineThreads.clear();
    }
    g_hasPipelineThread = false;
    detail::stop_pipeline_cache_db();
    {
        const std::lock_guard lock(g_pipelineMutex);
        g_pipelinesPerFrame = 0;
        g_pipelines.clear();
        g_knownPipelines.clear();
        g_pipelineQueue.clear();
        g_backgroundPipelineQueue.clear();
        g_pendingPipelines.clear();
        g_pipelineLayoutKey.reset();
    }
    g_gpuCachePrunePending = false;
    // Entries discarded from the queues never reach finish_queued, so their count is reset here.
    // The stats live in the resources, which must still exist at this point.
    std::atomic_ref(stat(&KilnStats::pipelinesQueued)).store(0);
    std::atomic_ref(stat(&KilnStats::pipelinesCreated)).store(0);
}

namespace detail {

uint32_t pipeline_worker_count(uint32_t hardwareThreads) {
    // std::thread::hardware_concurrency may return 0 for unknown, which gives one worker. From 2
    // to 17 threads half are used, rounded down: 6 gives 3 and 17 gives 8, which is also the
    // ceiling.
    if (hardwareThreads < 2) return 1;
    if (hardwareThreads < 18) return hardwareThreads / 2;
    return 8;
}

void initialize_pipeline_cache(uint32_t workers) {
    // Still true after a shutdown with workers; new workers would return at once if it were not
    // cleared before they start.
    g_pipelineThreadEnd = false;
    g_gpuCachePrunePending = false;
    g_hasPipelineThread = workers > 0;
    for (uint32_t i = 0; i < workers; ++i) {
        g_pipelineThreads.emplace_back(thread::Options{fmt::format("Kiln pipeline builder {}", i), 1, 0},
                                       [](std::stop_token) { pipeline_worker(); });
    }
    load_pipeline_cache_db();
}

bool has_pipeline_workers() { return g_hasPipelineThread.load(); }

void request_gpu_cache_prune() {
    // Set before the count is read, while finish_queued lowers the count before it reads the flag.
    // The exchange lets one of the two sides do the pruning, not both.
    g_gpuCachePrunePending = true;
    // A wave that drained before the request has no last compilation left to prune after it.
    if (std::atomic_ref(stat(&KilnStats::pipelinesQueued)).load() == 0 && g_gpuCachePrunePending.exchange(false)) {
        webgpu::cache_prune();
    }
}

// A copy in the map's order, which is not the order of first use.
std::vector<KnownPipeline> known_pipelines() {
    const std::lock_guard lock(g_pipelineMutex);
    std::vector<KnownPipeline> out;
    out.reserve(g_knownPipelines.size());
    for (const auto& [hash, entry] : g_knownPipelines) out.push_back(entry);
    return out;
}

// Counts stored results, including those without a main pipeline.
size_t compiled_pipeline_count() {
    const std::lock_guard lock(g_pipelineMutex);
    return g_pipelines.size();
}

// The callables capture key and layout by value, because they may run on another thread long after
// the caller's objects are gone.
CompileFunction compile_function(const PipelineKey& key, const RenderTargetLayout& layout) {
    if (const auto* gxKey = std::get_if<gx::PipelineConfig>(&key)) {
        return [config = *gxKey, layout] { return gx::create_pipeline(config, layout); };
    }
    return [config = std::get<clear::PipelineConfig>(key), layout] {
        return CompiledPipeline{clear::create_pipeline(config, layout), {}};
    };
}

void set_compile_factory_for_testing(CompileFactory factory) { g_compileFactory = std::move(factory); }

}  // namespace detail

}  // namespace kiln::gfx
