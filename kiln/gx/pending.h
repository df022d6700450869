// Stand-ins for the neighbours the decoder calls (frame recording, viewport and scissor, offscreen targets, debug
// groups) until their owners land; each goes with its owner. Until then every call is written to a bounded call
// log, so that a decoded stream can be checked; the recording calls reach the frame recorder while a frame is open.
#pragma once

#include "kiln/gfx/recorder_types.h"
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

namespace pending {

// Off by default: a long stream must cost nothing here. The logs keep their first kMaxRecorded entries.
inline constexpr size_t kMaxRecorded = 1u << 16;
void set_recording(bool on);
bool recording();
void record_call(std::string text);
std::vector<std::string> take_calls();
// The bytes push_uniform appended at that range while recording and no frame was open.
std::vector<uint8_t> uniform_bytes(gfx::Range range);

// The size the render target reports while no frame renderer exists.
void set_render_target_size(uint32_t width, uint32_t height);

}  // namespace pending
}  // namespace kiln::gx
