// Stand-in for the frame's texture uploads until its owner lands (see pending.h).
#include "kiln/texture/pending.h"

#include "kiln/webgpu/gpu.h"

namespace kiln::gfx {

void queue_texture_upload_data(const uint8_t* data, uint32_t bytesPerRow, uint32_t rows,
                               wgpu::TexelCopyTextureInfo dst, wgpu::Extent3D size) {
    wgpu::TexelCopyBufferLayout layout{};
    layout.bytesPerRow = bytesPerRow;
    layout.rowsPerImage = rows;
    webgpu::g_queue.WriteTexture(&dst, data, size_t(bytesPerRow) * rows * size.depthOrArrayLayers, &layout, &size);
}

}  // namespace kiln::gfx
