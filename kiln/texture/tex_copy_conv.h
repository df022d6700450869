// GPU conversion of EFB copies: the copied rectangle of the EFB colour or depth target rendered into a copy texture
// in a GX copy format, one full-screen triangle and one small fragment shader per format; with the plain scaled
// copy (blit), the snapshot of a depth target into a colour texture and the resolve of a multisampled depth target.
#pragma once

#include "kiln/gfx/recorder_types.h"
#include "kiln/texture/gx_formats.h"

#include <webgpu/webgpu_cpp.h>

#include <cstdint>
#include <memory>

namespace kiln::gfx {

struct TextureRef;

namespace tex_copy_conv {

// One row of the conversion tables.
struct ConvPipeline {
    GXTexFmt format;
    const char* fragment;
    wgpu::TextureFormat output;
    const char* label;
};

// Built by the encoder from a recorded copy. The uniform range holds the copy's 32-byte parameter record: offset
// and scale of the rectangle in the source (fractions of its size), then the opaque-alpha flag.
struct ConvRequest {
    GXTexFmt format = GX_TF_RGBA8;
    uint32_t pixelFormat = 1;
    wgpu::TextureView source;
    Range uniform;
    std::shared_ptr<TextureRef> destination;
    // The destination size differs from the source rectangle's: sample linearly.
    bool scaled = false;
    // In the destination; a zero width or height clears the whole destination and draws over all of it.
    ClipRect dstRect;
};

void initialize();
void shutdown();
// A conversion pipeline exists for the format (the depth ones only with core features).
bool needs_conversion(uint32_t format);
void run(const wgpu::CommandEncoder& encoder, const ConvRequest& request);
void blit(const wgpu::CommandEncoder& encoder, const ConvRequest& request);
bool snapshot_depth_supported();
// Into an R32Float colour target.
void snapshot_depth(const wgpu::CommandEncoder& encoder, const wgpu::TextureView& depth, uint32_t sampleCount,
                    const wgpu::TextureView& target);
// A single-sample copy of sample 0, reused while the size stays; empty when not possible.
wgpu::TextureView resolve_depth_ms(const wgpu::CommandEncoder& encoder, const wgpu::TextureView& msDepth,
                                   uint32_t width, uint32_t height);

}  // namespace tex_copy_conv

}  // namespace kiln::gfx
