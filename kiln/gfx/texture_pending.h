// Stand-ins for the neighbours of the texture caches and the frame's texture uploads until their owners land: the
// copy and palette conversion records. Each goes with its owner.
#pragma once

#include "kiln/gx/gx_types.h"
#include "kiln/texture/texture.h"

#include <cstdint>
#include <memory>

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

}  // namespace kiln::gfx
