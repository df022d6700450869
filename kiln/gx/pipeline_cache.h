// Pipeline ids and their asynchronous compilation: keys plus a render-target layout become 64-bit ids at once,
// the pipelines behind them compile on worker threads in priority order, and every key seen is remembered with
// the first frame it was used in, in memory and in pipeline_cache.db, so that the next start compiles the same
// set before the game asks for it.
#pragma once

#include "kiln/gfx/clear.h"
#include "kiln/gfx/target_layout.h"
#include "kiln/gx/pipeline.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <variant>
#include <vector>

namespace kiln::gfx {

enum class ShaderType : uint32_t {
    Clear = 0,
    GX = 1,
};

using PipelineKey = std::variant<gx::PipelineConfig, clear::PipelineConfig>;

struct KnownPipeline {
    ShaderType type = ShaderType::GX;
    PipelineKey config;
    uint32_t firstFrameUsed = 0;
};

enum class PipelinePriority : uint8_t {
    Background = 0,
    Normal = 1,
    Blocking = 2,
};

using CompileFunction = std::function<CompiledPipeline()>;

struct PendingPipeline {
    uint64_t id = 0;
    CompileFunction create;
};

// XXH3-64 of the key's bytes seeded with its type.
uint64_t config_hash(ShaderType type, std::span<const uint8_t> bytes);
// XXH3-64 of the layout's hash seeded with the config hash.
uint64_t pipeline_id(uint64_t configHash, const RenderTargetLayout& layout);

uint64_t find_pipeline(const gx::PipelineConfig& config, const RenderTargetLayout& layout, bool block);
// The pipeline id of a GX key for the current pass's layout, waiting for it when draws block.
uint64_t pipeline_ref(const gx::PipelineConfig& config);
// The same for a layout the caller has at hand (the current pass's).
uint64_t pipeline_ref(const gx::PipelineConfig& config, const RenderTargetLayout& layout);
uint64_t find_pipeline(const clear::PipelineConfig& config, const RenderTargetLayout& layout, bool block);
void remember_pipeline_config(ShaderType type, const gx::PipelineConfig& config, uint32_t frame, bool write);
void remember_pipeline_config(ShaderType type, const clear::PipelineConfig& config, uint32_t frame, bool write);
uint64_t resolve_pipeline(ShaderType type, const gx::PipelineConfig& config, const RenderTargetLayout& layout,
                          PipelinePriority priority);
uint64_t resolve_pipeline(ShaderType type, const clear::PipelineConfig& config, const RenderTargetLayout& layout,
                          PipelinePriority priority);
uint64_t find_pipeline_impl(uint64_t id, CompileFunction create, PipelinePriority priority);
bool pipeline_ready(uint64_t id);
bool get_pipeline(uint64_t id, CompiledPipeline& out);
void begin_pipeline_frame();
void end_pipeline_frame();
void rebuild_pipeline_cache();
void initialize_pipeline_cache();
void shutdown_pipeline_cache();

// The database of pipeline_cache.db (its own file).
struct PipelineCacheWrite {
    uint32_t type = 0;
    uint64_t hash = 0;
    uint32_t configVersion = 0;
    std::vector<uint8_t> configBytes;
    uint32_t firstFrameUsed = 0;
};

bool prepare_pipeline_cache_db();
void seed_pipeline_cache();
bool write_pipeline_cache_record(const PipelineCacheWrite& record);
void enqueue_pipeline_cache_write(PipelineCacheWrite write);
void pipeline_cache_writer();
void pipeline_cache_abort();

extern int g_sdlVfsRegisterResult;
// Prune the WebGPU blob cache once the queued compilations have drained.
extern std::atomic<bool> g_gpuCachePrunePending;

namespace detail {

// Workers for a machine with this many hardware threads.
uint32_t pipeline_worker_count(uint32_t hardwareThreads);
// Start with this many workers (0: compile inline, as on the browser back end).
void initialize_pipeline_cache(uint32_t workers);
bool has_pipeline_workers();
// Prunes the WebGPU blob cache once the queued compilations have drained, or at once when they have. Called only
// after every remembered key is queued: a worker faster than the queueing would drain an unfinished wave.
void request_gpu_cache_prune();
// The database part of the start: open, prune old versions, load the rows into the known set, start the writer.
// Returns how many rows were remembered.
uint32_t load_pipeline_cache_db();
void stop_pipeline_cache_db();
bool pipeline_cache_broken();
// Records committed by the writer since start, for tests that must know what reached the file.
uint64_t pipeline_cache_rows_written();

std::vector<KnownPipeline> known_pipelines();
size_t compiled_pipeline_count();
// The compile callable of a key for a layout, as resolve_pipeline queues it.
CompileFunction compile_function(const PipelineKey& key, const RenderTargetLayout& layout);
// Makes the callables resolve_pipeline queues in place of compile_function (an empty one restores it), for tests
// that must see what the rebuild queues and when. Set only while no key is being resolved.
using CompileFactory = std::function<CompileFunction(const PipelineKey& key, const RenderTargetLayout& layout)>;
void set_compile_factory_for_testing(CompileFactory factory);

}  // namespace detail

}  // namespace kiln::gfx
