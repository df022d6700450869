// Stand-ins for the neighbours the decoder calls (frame recording, viewport and scissor, offscreen targets, debug
// groups, EFB copies and clears, readback, the draw path) until their owners land; each goes with
// its owner. Until then every call is written to a bounded call log, so that a decoded stream can be checked.
#pragma once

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

// One recorded draw: the draw path's input as the decoder hands it over.
struct Draw {
    uint8_t primitive = 0;
    uint8_t format = 0;
    uint32_t vertexCount = 0;
    std::vector<uint8_t> vertices;
    std::vector<uint8_t> indices;  // indexed draws only
    uint32_t indexCount = 0;
    bool indexed = false;
};

// Off by default: a long stream must cost nothing here. The logs keep their first kMaxRecorded entries.
inline constexpr size_t kMaxRecorded = 1u << 16;
void set_recording(bool on);
bool recording();
void record_call(std::string text);
void record_draw(Draw draw);
// A draw whose bytes went through push_verts and push_indices.
void record_pushed_draw(uint32_t primitive, uint32_t format, uint16_t vertexCount, gfx::Range vertices,
                        gfx::Range indices, uint32_t indexCount);
std::vector<std::string> take_calls();
std::vector<Draw> take_draws();
// The bytes push_uniform appended at that range, while recording.
std::vector<uint8_t> uniform_bytes(gfx::Range range);

// The size the render target reports while no frame renderer exists.
void set_render_target_size(uint32_t width, uint32_t height);

}  // namespace pending
}  // namespace kiln::gx
