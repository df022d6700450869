// The GX side's answers to the frame renderer's hooks (kiln/gfx/frame_hooks.h): the FIFO drain, the GX state a
// frame opens with, the pipeline cache's per-frame bookkeeping and lookups, and GX's own start and stop.
#pragma once

namespace kiln::gx {

// Called once, by the static initialisation of the GX state (kiln/gx/gx.cpp), so that no program that links GX
// runs a frame without them.
void install_frame_hooks();

}  // namespace kiln::gx
