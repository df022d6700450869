// Layer-wide state of the C interface shared with the rest of kiln/core.
#pragma once

#include "kiln/gx/fifo.h"
#include "kiln/gx/gx.h"
#include "kiln/input/gamepad.h"

#include <cstdint>
#include <span>

namespace kiln {

// Vulkan, OpenGL ES, then the null back end: the automatic choice, and the fallbacks after a requested one.
std::span<const KilnBackend> preferred_backend_order();

// The start-up record's FIFO-processing value: 1 and 2 decode inline, anything else on a decoder thread.
gx::fifo::ProcessingMode fifo_processing_mode(uint32_t value);

}  // namespace kiln

namespace kiln::input::detail {

// Hooks of an extra controller family, called when set; nothing in this program sets them.
extern void (*wpad_update)();
extern void (*wpad_shutdown)();

}  // namespace kiln::input::detail
