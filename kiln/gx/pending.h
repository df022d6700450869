// Stand-ins for the neighbours the decoder and the draw path call (frame recording with its arenas and draw list,
// viewport and scissor, offscreen targets, debug groups, EFB copies and clears, readback) until their owners land;
// each goes with its owner. Until then every call is written to a bounded call log, so that a decoded stream can
// be checked.
#pragma once

#include "kiln/gfx/target_layout.h"
#include "kiln/gx/gx_types.h"
#include "kiln/texture/texture.h"
#include "kiln/webgpu/viewport.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kiln {
class ByteReader;
}  // namespace kiln

namespace kiln::gfx {

struct ClipRect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;

    bool operator==(const ClipRect&) const = default;
};

struct Range {
    uint32_t offset = 0;
    uint32_t size = 0;

    bool operator==(const Range&) const = default;
};

struct RenderTargetSize {
    uint32_t width;
    uint32_t height;
};

void set_viewport(const webgpu::Viewport& viewport);
void set_scissor(const ClipRect& rect);
void push_debug_group(std::string name);
void pop_debug_group();
void insert_debug_marker(std::string text);
void begin_offscreen(uint32_t width, uint32_t height);
void end_offscreen();
bool is_offscreen();
RenderTargetSize get_render_target_size();
Range push_verts(const uint8_t* data, uint64_t size, uint64_t alignment);
Range push_indices(const uint8_t* data, uint64_t size, uint64_t alignment);
// The frame's uniform arena: sizes round up to the uniform offset alignment (256 until the device says).
uint32_t align_uniform(uint32_t size);
Range push_uniform(const uint8_t* data, uint64_t size);
Range push_storage(const uint8_t* data, uint64_t size);
bool frame_has_room(uint64_t vertexBytes, uint64_t indexBytes, uint64_t uniformBytes, uint64_t storageBytes);
void note_dropped_draw();
RenderTargetLayout get_render_target_layout();

}  // namespace kiln::gfx

namespace kiln::gx {
struct DrawData;
struct PipelineConfig;
}  // namespace kiln::gx

namespace kiln::gfx {

// The current pass's last command when it is a GX draw, else null; the caller may extend it in place.
gx::DrawData* get_last_draw_command();
void push_draw_command(const gx::DrawData& draw);
uint64_t pipeline_ref(const gx::PipelineConfig& config);

namespace detail {
void increment_merged_draw_count();
}  // namespace detail

}  // namespace kiln::gfx

namespace kiln::gx {

void copy_tex(const void* dest, bool clear);
void copy_disp(bool clear);
void clear_efb(const gfx::ClipRect& rect, bool wholeTarget, bool colour, bool alpha, bool depth, GXColor colourValue,
               uint32_t depth24);

namespace readback {
// They consume their commands' operands so that decoding stays on command boundaries.
void handle_capture_peeks(ByteReader& reader);
void handle_capture_copies(ByteReader& reader);
}  // namespace readback

namespace pending {

// Off by default: a long stream must cost nothing here. The logs keep their first kMaxRecorded entries.
inline constexpr size_t kMaxRecorded = 1u << 16;
void set_recording(bool on);
bool recording();
void record_call(std::string text);
std::vector<std::string> take_calls();
// The draws of the current pass as push_draw_command recorded them (and the draw path extended them).
std::vector<DrawData> take_draws();
// The bytes the pushes appended at that range of their arena, while recording.
std::vector<uint8_t> uniform_bytes(gfx::Range range);
std::vector<uint8_t> vertex_bytes(gfx::Range range);
std::vector<uint8_t> index_bytes(gfx::Range range);
std::vector<uint8_t> storage_bytes(gfx::Range range);
// frame_has_room answers false once the vertex arena would pass this many bytes (default: no limit).
void set_vertex_room(uint64_t bytes);
uint32_t dropped_draws();
uint32_t merged_draws();

// The size the render target reports while no frame renderer exists.
void set_render_target_size(uint32_t width, uint32_t height);

}  // namespace pending
}  // namespace kiln::gx
