// Stand-ins for the neighbours of the frame driver, the recorder and the encoder until their owners land: the
// readback task and the readback set-up. Each goes with its owner.
#pragma once

namespace kiln::gfx {

namespace detail {
struct ReadbackTask {};
}  // namespace detail

namespace readback {
void initialize();
void shutdown();
}  // namespace readback

}  // namespace kiln::gfx
