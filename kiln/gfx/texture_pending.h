// Stand-ins for the neighbours of the texture caches and the frame's texture uploads until their owners land: the
// copy and palette conversion records, and the recorder's current pass. Each goes with its owner.
#pragma once

#include "kiln/gx/gx_types.h"
#include "kiln/texture/texture.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace kiln::gfx {

namespace tex_copy_conv {
bool needs_conversion(uint32_t format);
}  // namespace tex_copy_conv

namespace tex_palette_conv {

// Variant 0 reads integer indices, 1 red x 255, 2 red x 15.
struct ConvRequest {
    uint8_t variant = 0;
    std::shared_ptr<TextureRef> source;
    std::shared_ptr<TextureRef> destination;
    std::shared_ptr<TextureRef> palette;
};

}  // namespace tex_palette_conv

namespace detail {

// The conversions handed to the current pass, kept (the last 64) until taken, so the texture cache's requests can
// be checked before the pass that runs them exists.
std::vector<tex_palette_conv::ConvRequest> take_palette_convs();

// The recorder's current pass: whether one is open and sealed (with its index), the appending of a palette
// conversion to it, and the sealing of it with the capture of a texture-copy operation.
bool current_pass_sealed(uint32_t& index);
bool has_open_pass();
void append_palette_conv(tex_palette_conv::ConvRequest request);
void seal_pass_and_enqueue_texture_copy(uint32_t copyIndex);

}  // namespace detail

}  // namespace kiln::gfx
