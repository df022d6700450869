// What the graphics start-up and shutdown do to the frame driver's state.
#pragma once

namespace kiln::gfx::detail {

// Start-up: frame index 0 and no present history. Shutdown: frame index 0xFFFFFFFF (no frame).
void reset_frame_counters(bool initialized);
void clear_present_history();
void clear_runtime_types();
// Both packets back to their default state, releasing what they held.
void reset_frame_packets();

}  // namespace kiln::gfx::detail
