#include "kiln/gfx/pending.h"

#include "kiln/gfx/clear.h"

#include <absl/container/flat_hash_map.h>
#include <xxhash.h>

#include <cstring>
#include <mutex>

namespace kiln::gfx {
namespace {

std::mutex s_pipelineMutex;
absl::flat_hash_map<uint64_t, CompiledPipeline> s_pipelines;

}  // namespace

// Built at once and kept by key and layout, as the pipeline cache would hand them out once compiled.
uint64_t find_pipeline(const clear::PipelineConfig& config, const RenderTargetLayout& layout, bool) {
    const uint64_t id = XXH3_64bits_withSeed(&config, sizeof(config), layout.hash);
    const std::lock_guard lock(s_pipelineMutex);
    if (!s_pipelines.contains(id)) s_pipelines.emplace(id, CompiledPipeline{clear::create_pipeline(config, layout), {}});
    return id;
}

bool get_pipeline(uint64_t id, CompiledPipeline& out) {
    const std::lock_guard lock(s_pipelineMutex);
    const auto it = s_pipelines.find(id);
    if (it == s_pipelines.end() || !it->second.main) return false;
    out = it->second;
    return true;
}

namespace detail {
const wgpu::BindGroup& empty_texture_bind_group() {
    static const wgpu::BindGroup empty;
    return empty;
}
}  // namespace detail

void initialize_pipeline_cache() {}
void shutdown_pipeline_cache() {
    const std::lock_guard lock(s_pipelineMutex);
    s_pipelines.clear();
}
void begin_pipeline_frame() {}
void end_pipeline_frame() {}

namespace readback {
void initialize() {}
void shutdown() {}
}  // namespace readback

namespace tex_copy_conv {
void initialize() {}
void shutdown() {}
bool needs_conversion(GXTexFmt) { return false; }
void run(const wgpu::CommandEncoder&, const ConvRequest&) {}
void blit(const wgpu::CommandEncoder&, const ConvRequest&) {}
bool snapshot_depth_supported() { return false; }
void snapshot_depth(const wgpu::CommandEncoder&, const wgpu::TextureView&, uint32_t, const wgpu::TextureView&) {}
wgpu::TextureView resolve_depth_ms(const wgpu::CommandEncoder&, const wgpu::TextureView&, uint32_t, uint32_t) {
    return {};
}
}  // namespace tex_copy_conv

namespace tex_palette_conv {
void initialize() {}
void shutdown() {}
void run(const wgpu::CommandEncoder&, const ConvRequest&) {}
}  // namespace tex_palette_conv

namespace texture_replacement {
void shutdown() {}
}  // namespace texture_replacement

}  // namespace kiln::gfx
