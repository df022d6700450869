// EFB copies and clears of the GX state: a texture copy, the display copy or a clear described by the GX state,
// with rectangles mapped from the logical frame buffer to the render target, turned into the frame recorder's
// requests. Called by the decoder on the thread that decodes the command stream, inside a frame.
#pragma once

#include "kiln/gfx/recorder_types.h"
#include "kiln/gx/gx_types.h"

#include <cstdint>

namespace kiln::gx {

void copy_tex(const void* dest, bool clear);
void copy_disp(bool clear);
void clear_efb(const gfx::ClipRect& rect, bool wholeTarget, bool colour, bool alpha, bool depth, GXColor colourValue,
               uint32_t depth24);

}  // namespace kiln::gx
