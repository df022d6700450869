/*
 * Gives the GPU conversions empty bodies: nothing is recorded into the encoder, the destination
 * stays untouched, depth snapshots are reported as unsupported and a depth resolve hands back a
 * null view, which callers must expect.
 */
#include "kiln/gfx/pending.h"

namespace kiln::gfx {

namespace tex_copy_conv {
void initialize() {}
void shutdown() {}
void run(const wgpu::CommandEncoder&, const ConvRequest&) {}
void blit(const wgpu::CommandEncoder&, const ConvRequest&) {}
bool snapshot_depth_supported() { return false; }
void snapshot_depth(const wgpu::CommandEncoder&, const wgpu::TextureView&, uint32_t, const wgpu::TextureView&) {}
wgpu::TextureView resolve_depth_ms(const wgpu::CommandEncoder&, const wgpu::TextureView&, uint32_t, uint32_t) {
    return {};
}
}  // namespace tex_copy_conv

namespace tex_palette_conv {
void initialize() {}
void shutdown() {}
void run(const wgpu::CommandEncoder&, const ConvRequest&) {}
}  // namespace tex_palette_conv

}  // namespace kiln::gfx
