// The EFB's render size: the display size, the user's scale, aspect-fit and display-aspect choices, and the state
// applied to the current frame, with the one rule that turns them into a framebuffer size.
#pragma once

#include "kiln/core/kiln.h"
#include "kiln/gfx/present_target.h"
#include "kiln/gfx/target_layout.h"
#include "kiln/webgpu/gpu.h"

#include <cstdint>

namespace kiln::gfx::efb {

// Copying takes new references on every texture and on the target.
struct State {
    KilnWindowSize size{};
    webgpu::TextureWithSampler frameBuffer;
    webgpu::TextureWithSampler frameBufferResolved;
    webgpu::TextureWithSampler depthBuffer;
    webgpu::TextureWithSampler normalBuffer;
    RenderTargetLayout sceneLayout{};
    present::TargetSnapshot presentTarget;
};

void initialize(const KilnSurfaceDesc& desc);
void shutdown();
// Pixels divided by the scale (an invalid scale counts as 1); zero stays zero.
KilnWindowSize display_size(uint32_t width, uint32_t height, float scale);
void set_display_size(uint32_t width, uint32_t height, float scale);
bool set_scale(float scale);
bool set_display_aspect(float aspect);
bool set_aspect_fit(bool fit);

KilnWindowSize calculate_size(KilnWindowSize window, uint32_t baseWidth, uint32_t baseHeight, float scale,
                              bool aspectFit, float displayAspect);
KilnWindowSize resolve_size(KilnWindowSize window);
// The size the next frame would get.
KilnWindowSize pending_size();
KilnWindowSize applied_size();
State capture_state();
// Resizes the EFB targets to the frame's size; commit makes it the applied state.
State prepare_frame(bool commit);
State applied_state();

}  // namespace kiln::gfx::efb
