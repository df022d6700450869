// The seam blend of the menu-background tiling: where a repeated 4:3 picture meets the central one, a band on each
// side of the seam is blended with its mirror image. The bridge queues it as a custom draw of the graphics layer
// over a snapshot of the pass's colour; the draw itself runs on the graphics layer's render worker.
#pragma once

#include "kiln/gfx/encode.h"
#include "kiln/gfx/frame.h"
#include "kiln/gfx/recorder.h"

#include <webgpu/webgpu_cpp.h>

#include <cstdint>

namespace rt::gfx {

// The record of one blend: the snapshot's colour view (one reference, given up by seamDraw), the band width as a
// fraction of the picture height, and the picture copies on each side.
struct SeamRecord {
    WGPUTextureView view = nullptr;
    float band = 0;
    uint32_t copies = 0;
};
static_assert(sizeof(SeamRecord) == 16);

// The WGSL of the draw type "menu seams".
extern const char* const kSeamShader;

// The draw callback of "menu seams", on the render worker.
void seamDraw(const kiln::gfx::DrawContext& context, const wgpu::RenderPassEncoder& pass, const void* record,
              uint32_t size, void* user);

// Queues the blend of the seams the repeated tiles left in the current pass (gx_tiling.cpp).
void seamBlend();

// The graphics layer's calls the blend makes; the tests put doubles in their place.
struct SeamLayer {
    bool (*offscreen)();
    uint64_t (*registerType)(const kiln::gfx::DrawTypeDescriptor& descriptor);
    bool (*resolve)(const kiln::gfx::ResolveDesc& desc, kiln::gfx::ResolvedTargets& targets);
    bool (*push)(uint64_t type, const void* record, uint64_t size);
};
SeamLayer realSeamLayer();
// Also forgets the registered type and reads CVN_SEAM_BAND again at the next blend.
void setSeamLayerForTests(const SeamLayer& layer);

}  // namespace rt::gfx
