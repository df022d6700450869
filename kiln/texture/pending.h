// Stand-in for the frame's texture uploads until their owner lands (it goes with its owner): the rows go straight
// to the device queue instead of the frame's staging area.
#pragma once

#include <webgpu/webgpu_cpp.h>

#include <cstdint>

namespace kiln::gfx {

// rows rows of bytesPerRow bytes (rows of blocks for compressed formats) into dst.
void queue_texture_upload_data(const uint8_t* data, uint32_t bytesPerRow, uint32_t rows,
                               wgpu::TexelCopyTextureInfo dst, wgpu::Extent3D size);

}  // namespace kiln::gfx
