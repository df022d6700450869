// Stand-ins for the decoder's neighbours until their owners land (see pending.h).
#include "kiln/gx/pending.h"

#include "kiln/gx/core_pending.h"
#include "kiln/gx/gx.h"
#include "kiln/gx/pipeline.h"
#include "kiln/gx/pipeline_cache.h"
#include "kiln/webgpu/gpu.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>

namespace kiln::gx::pending {
namespace {

std::atomic<bool> sRecording{false};
std::mutex sLogMutex;
std::vector<std::string> sCalls;
std::vector<DrawData> sDraws;
// Set by a draw, cleared by any other recorded command: the draw path may then extend the last draw.
bool sLastIsDraw = false;
// The frame arenas as far as the stand-ins keep them: only while recording.
std::vector<uint8_t> sVertexArena;
std::vector<uint8_t> sIndexArena;
std::vector<uint8_t> sUniformArena;
std::vector<uint8_t> sStorageArena;
uint64_t sVertexRoom = UINT64_MAX;
uint64_t sVertexBytes = 0;  // pushed since recording started, also while not keeping the bytes
uint32_t sDropped = 0;
uint32_t sMerged = 0;
uint32_t sTargetWidth = 640;
uint32_t sTargetHeight = 480;
bool sOffscreen = false;
uint32_t sOffscreenWidth = 0;
uint32_t sOffscreenHeight = 0;

gfx::Range push_to(std::vector<uint8_t>& arena, const uint8_t* data, uint64_t size, uint64_t alignment) {
    if (alignment > 1) arena.resize((arena.size() + alignment - 1) / alignment * alignment);
    const auto offset = static_cast<uint32_t>(arena.size());
    arena.insert(arena.end(), data, data + size);
    return {offset, static_cast<uint32_t>(size)};
}

std::vector<uint8_t> slice(const std::vector<uint8_t>& arena, gfx::Range range) {
    if (range.offset > arena.size() || arena.size() - range.offset < range.size) return {};
    return {arena.begin() + range.offset, arena.begin() + range.offset + range.size};
}

void skip_items(ByteReader& reader, const char* name, uint32_t itemSize, bool alphaMode) {
    const uint64_t stream = reader.read_u64();
    const uint64_t sequence = reader.read_u64();
    const uint32_t count = reader.read_u32();
    if (alphaMode) reader.read_u8();
    reader::skip(reader, uint64_t{count} * itemSize);
    if (recording()) record_call(fmt::format("{}({}, {}, {})", name, stream, sequence, count));
}

}  // namespace

void set_recording(bool on) {
    sRecording.store(on, std::memory_order_relaxed);
    const std::lock_guard lock(sLogMutex);
    sVertexArena.clear();
    sIndexArena.clear();
    sUniformArena.clear();
    sStorageArena.clear();
    sDraws.clear();
    sLastIsDraw = false;
    sVertexRoom = UINT64_MAX;
    sVertexBytes = 0;
    sDropped = 0;
    sMerged = 0;
}

bool recording() { return sRecording.load(std::memory_order_relaxed); }

void record_call(std::string text) {
    const std::lock_guard lock(sLogMutex);
    sLastIsDraw = false;
    if (sCalls.size() < kMaxRecorded) sCalls.push_back(std::move(text));
}

std::vector<std::string> take_calls() {
    const std::lock_guard lock(sLogMutex);
    return std::exchange(sCalls, {});
}

std::vector<DrawData> take_draws() {
    const std::lock_guard lock(sLogMutex);
    sLastIsDraw = false;
    return std::exchange(sDraws, {});
}

std::vector<uint8_t> uniform_bytes(gfx::Range range) {
    const std::lock_guard lock(sLogMutex);
    return slice(sUniformArena, range);
}

std::vector<uint8_t> vertex_bytes(gfx::Range range) {
    const std::lock_guard lock(sLogMutex);
    return slice(sVertexArena, range);
}

std::vector<uint8_t> index_bytes(gfx::Range range) {
    const std::lock_guard lock(sLogMutex);
    return slice(sIndexArena, range);
}

std::vector<uint8_t> storage_bytes(gfx::Range range) {
    const std::lock_guard lock(sLogMutex);
    return slice(sStorageArena, range);
}

void set_vertex_room(uint64_t bytes) { sVertexRoom = bytes; }
uint32_t dropped_draws() { return sDropped; }
uint32_t merged_draws() { return sMerged; }

void set_render_target_size(uint32_t width, uint32_t height) {
    sTargetWidth = width;
    sTargetHeight = height;
}

}  // namespace kiln::gx::pending

namespace kiln::gfx {

using gx::pending::record_call;
using gx::pending::recording;

void set_viewport(const webgpu::Viewport& v) {
    if (recording()) {
        record_call(fmt::format("set_viewport({}, {}, {}, {}, {}, {})", v.left, v.top, v.width, v.height, v.znear,
                                v.zfar));
    }
}

void set_scissor(const ClipRect& r) {
    if (recording()) record_call(fmt::format("set_scissor({}, {}, {}, {})", r.x, r.y, r.width, r.height));
}

void push_debug_group(std::string name) {
    if (recording()) record_call(fmt::format("push_debug_group({})", name));
}

void pop_debug_group() {
    if (recording()) record_call("pop_debug_group()");
}

void insert_debug_marker(std::string text) {
    if (recording()) record_call(fmt::format("insert_debug_marker({})", text));
}

void begin_offscreen(uint32_t width, uint32_t height) {
    using namespace gx::pending;
    sOffscreen = true;
    sOffscreenWidth = width;
    sOffscreenHeight = height;
    if (recording()) record_call(fmt::format("begin_offscreen({}, {})", width, height));
}

void end_offscreen() {
    gx::pending::sOffscreen = false;
    if (recording()) record_call("end_offscreen()");
}

bool is_offscreen() { return gx::pending::sOffscreen; }

RenderTargetSize get_render_target_size() {
    using namespace gx::pending;
    if (sOffscreen) return {sOffscreenWidth, sOffscreenHeight};
    return {sTargetWidth, sTargetHeight};
}

Range push_verts(const uint8_t* data, uint64_t size, uint64_t alignment) {
    gx::pending::sVertexBytes += size;
    if (!recording()) return {0, static_cast<uint32_t>(size)};
    const std::lock_guard lock(gx::pending::sLogMutex);
    return gx::pending::push_to(gx::pending::sVertexArena, data, size, alignment);
}

Range push_indices(const uint8_t* data, uint64_t size, uint64_t alignment) {
    if (!recording()) return {0, static_cast<uint32_t>(size)};
    const std::lock_guard lock(gx::pending::sLogMutex);
    return gx::pending::push_to(gx::pending::sIndexArena, data, size, alignment);
}

Range push_storage(const uint8_t* data, uint64_t size) {
    if (!recording()) return {0, static_cast<uint32_t>(size)};
    const std::lock_guard lock(gx::pending::sLogMutex);
    return gx::pending::push_to(gx::pending::sStorageArena, data, size, 256);
}

bool frame_has_room(uint64_t vertexBytes, uint64_t, uint64_t, uint64_t) {
    using gx::pending::sVertexRoom;
    return sVertexRoom == UINT64_MAX || gx::pending::sVertexBytes + vertexBytes <= sVertexRoom;
}

void note_dropped_draw() { ++gx::pending::sDropped; }

RenderTargetLayout get_render_target_layout() {
    static const RenderTargetLayout layout = [] {
        RenderTargetLayout l;
        l.colorCount = 1;
        l.colors[0] = {0, wgpu::TextureFormat::RGBA8Unorm, 640, 480};
        l.depthFormat = wgpu::TextureFormat::Depth32Float;
        detail::finalize_render_target_layout(l);
        return l;
    }();
    return layout;
}

gx::DrawData* get_last_draw_command() {
    using namespace gx::pending;
    const std::lock_guard lock(sLogMutex);
    return sLastIsDraw && !sDraws.empty() ? &sDraws.back() : nullptr;
}

void push_draw_command(const gx::DrawData& draw) {
    using namespace gx::pending;
    if (!recording()) return;
    const std::lock_guard lock(sLogMutex);
    if (sDraws.size() >= kMaxRecorded) return;
    sDraws.push_back(draw);
    sLastIsDraw = true;
}

// Without a device nothing can compile: the id alone stands for the pipeline.
uint64_t pipeline_ref(const gx::PipelineConfig& config) {
    const RenderTargetLayout layout = get_render_target_layout();
    if (!webgpu::g_device) return pipeline_id(config_hash(ShaderType::GX, gx::config_bytes(config)), layout);
    return find_pipeline(config, layout, gx::g_gxState.drawsBlocking != 0);
}

namespace detail {
void increment_merged_draw_count() { ++gx::pending::sMerged; }
}  // namespace detail

uint32_t align_uniform(uint32_t size) { return (size + 255u) & ~255u; }

Range push_uniform(const uint8_t* data, uint64_t size) {
    if (!recording()) return {0, static_cast<uint32_t>(size)};
    const std::lock_guard lock(gx::pending::sLogMutex);
    return gx::pending::push_to(gx::pending::sUniformArena, data, size, 256);
}

}  // namespace kiln::gfx

namespace kiln::gx {

using pending::record_call;
using pending::recording;

void copy_tex(const void* dest, bool clear) {
    if (recording()) record_call(fmt::format("copy_tex({}, {})", dest, clear));
}

void copy_disp(bool clear) {
    if (recording()) record_call(fmt::format("copy_disp({})", clear));
}

void clear_efb(const gfx::ClipRect& r, bool wholeTarget, bool colour, bool alpha, bool depth, GXColor c,
               uint32_t depth24) {
    if (recording()) {
        record_call(fmt::format("clear_efb({}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, 0x{:06X})", r.x, r.y,
                                r.width, r.height, wholeTarget, colour, alpha, depth, c.r, c.g, c.b, c.a, depth24));
    }
}

namespace readback {

void handle_capture_peeks(ByteReader& reader) { pending::skip_items(reader, "capture_peeks", 13, true); }

void handle_capture_copies(ByteReader& reader) { pending::skip_items(reader, "capture_copies", 16, false); }

}  // namespace readback
}  // namespace kiln::gx
