// A seam for tests: an installed observer sees each of the GX decoder's calls of the recorder as it arrives, in a
// frame or not, before the recorder's own rule applies; the arena pushes come with their bytes. With none
// installed nothing is observed.
#pragma once

#include "kiln/gfx/recorder_types.h"
#include "kiln/webgpu/viewport.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace kiln::gfx::detail {

class RecorderObserver {
public:
    virtual ~RecorderObserver() = default;
    virtual void set_viewport(const webgpu::Viewport&) {}
    virtual void set_scissor(const ClipRect&) {}
    virtual void push_debug_group(std::string_view) {}
    virtual void pop_debug_group() {}
    virtual void insert_debug_marker(std::string_view) {}
    virtual void begin_offscreen(uint32_t, uint32_t) {}
    virtual void end_offscreen() {}
    virtual void push_verts(std::span<const uint8_t>, uint64_t) {}
    virtual void push_indices(std::span<const uint8_t>, uint64_t) {}
    virtual void push_uniform(std::span<const uint8_t>) {}
};

// The installed observer, or null.
RecorderObserver* recorder_observer();

namespace testing {
// Null removes it. Install while the decoder is idle; the observer must outlive its installation.
void set_recorder_observer(RecorderObserver* observer);
}  // namespace testing

}  // namespace kiln::gfx::detail
