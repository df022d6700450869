// Stand-ins for the decoder's neighbours until their owners land (see pending.h).
#include "kiln/gx/pending.h"

#include "kiln/gfx/recorder.h"

#include "kiln/gx/gx.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>

namespace kiln::gx::pending {
namespace {

std::atomic<bool> sRecording{false};
// Guards sCalls and sUniformArena; sRecording is atomic so that recording() can be asked without
// it.
std::mutex sLogMutex;
std::vector<std::string> sCalls;
// The uniform arena as far as the stand-ins keep it: only while recording and no frame is open.
std::vector<uint8_t> sUniformArena;
uint32_t sTargetWidth = 640;
uint32_t sTargetHeight = 480;
bool sOffscreen = false;
uint32_t sOffscreenWidth = 0;
uint32_t sOffscreenHeight = 0;

// Pads the arena with zeros to the next multiple of the alignment, then appends: with 300 bytes
// present, alignment 256 puts the new data at offset 512. The caller holds sLogMutex.
gfx::Range push_to(std::vector<uint8_t>& arena, const uint8_t* data, uint64_t size, uint64_t alignment) {
    if (alignment > 1) arena.resize((arena.size() + alignment - 1) / alignment * alignment);
    const auto offset = static_cast<uint32_t>(arena.size());
    arena.insert(arena.end(), data, data + size);
    return {offset, static_cast<uint32_t>(size)};
}

std::vector<uint8_t> slice(const std::vector<uint8_t>& arena, gfx::Range range) {
    // Subtracting from the arena's size, once the offset is known to fit, keeps a large range from
    // wrapping round; a range that reaches past the end gives no bytes.
    if (range.offset > arena.size() || arena.size() - range.offset < range.size) return {};
    return {arena.begin() + range.offset, arena.begin() + range.offset + range.size};
}

}  // namespace

void set_recording(bool on) {
    sRecording.store(on, std::memory_order_relaxed);
    const std::lock_guard lock(sLogMutex);
    // Cleared on stopping as well as starting, so ranges from before the call no longer resolve;
    // logged calls stay until take_calls.
    sUniformArena.clear();
}

bool recording() { return sRecording.load(std::memory_order_relaxed); }

void record_call(std::string text) {
    const std::lock_guard lock(sLogMutex);
    // Once the log is full, later calls are dropped until take_calls empties it.
    if (sCalls.size() < kMaxRecorded) sCalls.push_back(std::move(text));
}

std::vector<std::string> take_calls() {
    const std::lock_guard lock(sLogMutex);
    return std::exchange(sCalls, {});
}

std::vector<uint8_t> uniform_bytes(gfx::Range range) {
    const std::lock_guard lock(sLogMutex);
    return slice(sUniformArena, range);
}

void set_render_target_size(uint32_t width, uint32_t height) {
    sTargetWidth = width;
    sTargetHeight = height;
}

}  // namespace kiln::gx::pending

namespace kiln::gfx {

using gx::pending::record_call;
using gx::pending::recording;

// While a frame is open the recorder takes these calls; otherwise the stand-ins log them.
void set_viewport(const webgpu::Viewport& v) {
    // The two checks are independent: with a frame open and recording on, the call is both
    // forwarded and logged.
    if (recorder::frame_open()) recorder::set_viewport(v);
    if (recording()) {
        record_call(fmt::format("set_viewport({}, {}, {}, {}, {}, {})", v.left, v.top, v.width, v.height, v.znear,
                                v.zfar));
    }
}

void set_scissor(const ClipRect& r) {
    if (recorder::frame_open()) recorder::set_scissor(r);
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
    // With a frame open the recorder keeps the offscreen state, so sOffscreen stays unchanged and
    // nothing is logged.
    if (recorder::frame_open()) {
        recorder::begin_offscreen(width, height);
        return;
    }
    sOffscreen = true;
    sOffscreenWidth = width;
    sOffscreenHeight = height;
    if (recording()) record_call(fmt::format("begin_offscreen({}, {})", width, height));
}

void end_offscreen() {
    if (recorder::frame_open()) {
        recorder::end_offscreen();
        return;
    }
    gx::pending::sOffscreen = false;
    if (recording()) record_call("end_offscreen()");
}

bool is_offscreen() { return recorder::frame_open() ? recorder::is_offscreen() : gx::pending::sOffscreen; }

RenderTargetSize get_render_target_size() {
    using namespace gx::pending;
    if (recorder::frame_open()) return recorder::get_render_target_size();
    // An offscreen target hides the size given to set_render_target_size until end_offscreen.
    if (sOffscreen) return {sOffscreenWidth, sOffscreenHeight};
    return {sTargetWidth, sTargetHeight};
}

Range push_verts(const uint8_t* data, uint64_t size, uint64_t alignment) {
    if (recorder::frame_open()) return recorder::push_verts(data, size, alignment);
    // No bytes are kept here: the range has the size asked for, but its offset is 0 on each such
    // call.
    return {0, static_cast<uint32_t>(size)};
}

Range push_indices(const uint8_t* data, uint64_t size, uint64_t alignment) {
    if (recorder::frame_open()) return recorder::push_indices(data, size, alignment);
    return {0, static_cast<uint32_t>(size)};
}

uint32_t align_uniform(uint32_t size) {
    if (recorder::frame_open()) return recorder::align_uniform(size);
    // Rounds up to a multiple of 256: 0 stays 0, 1 and 256 give 256, 257 gives 512.
    return (size + 255u) & ~255u;
}

Range push_uniform(const uint8_t* data, uint64_t size) {
    if (recorder::frame_open()) return recorder::push_uniform(data, size);
    // Without recording the bytes are not kept, so the arena cannot grow when nothing reads it.
    if (!recording()) return {0, static_cast<uint32_t>(size)};
    const std::lock_guard lock(gx::pending::sLogMutex);
    // The alignment is the one align_uniform rounds to outside a frame.
    return gx::pending::push_to(gx::pending::sUniformArena, data, size, 256);
}

}  // namespace kiln::gfx
