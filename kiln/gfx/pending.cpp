#include "kiln/gfx/pending.h"

namespace kiln::gfx {
namespace detail {
namespace {

RecordedFrame s_recording;

}  // namespace

void prepare_recording() {}
void begin_recording(FramePacket& packet, uint64_t slot) { s_recording = {&packet, slot}; }

RecordedFrame end_recording() {
    const RecordedFrame frame = s_recording;
    s_recording = {};
    return frame;
}

void shutdown_recording() { s_recording = {}; }

}  // namespace detail

namespace readback {
void initialize() {}
void shutdown() {}
}  // namespace readback

namespace tex_copy_conv {
void initialize() {}
void shutdown() {}
}  // namespace tex_copy_conv

namespace tex_palette_conv {
void initialize() {}
void shutdown() {}
}  // namespace tex_palette_conv

}  // namespace kiln::gfx
