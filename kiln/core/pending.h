// Stand-ins for the neighbours the frame driver and the window layer call (presentation and Dear ImGui) until
// their owners land; each goes with its owner.
// Nothing is presented yet, and an SDL window is the only XFB target.
#pragma once

#include "kiln/core/kiln.h"
#include "kiln/gfx/target_layout.h"
#include "kiln/webgpu/gpu.h"
#include "kiln/webgpu/viewport.h"

#include <SDL3/SDL.h>
#include <imgui.h>
#include <webgpu/webgpu_cpp.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace kiln::gfx {

uint64_t xfb_target();
void resize_present_target(uint64_t target, uint32_t width, uint32_t height, float scale);

namespace present {
struct TargetState;
// What a frame needs of a present target; an empty state means no target.
struct TargetSnapshot {
    std::shared_ptr<TargetState> state;
    uint64_t id = 0;
    KilnWindowSize size{};
};
TargetSnapshot snapshot(uint64_t target, bool useEfbFormat);
bool bind_xfb_surface(wgpu::Surface surface, const KilnSurfaceDesc& desc);
void set_vsync(bool enabled);
void shutdown();
bool is_sdl_xfb();
bool ensure_sdl_target();
void release_sdl_surfaces(const char* reason);
bool replace_xfb_surface(const KilnSurfaceDesc& desc);
// One present of a frame, shown at the frame's end on the render worker.
struct Request {
    TargetSnapshot target;
    webgpu::TextureWithSampler source;  // the texture to show
    webgpu::Viewport viewport;          // in surface pixels
    wgpu::BindGroup overlay;
    bool blendOverlay = false;
    bool mainPresent = false;  // the frame's XFB present
    const ImDrawData* drawData = nullptr;
};
void submit(const Request& request);
void resize_sdl_target(uint64_t target, uint32_t width, uint32_t height, uint32_t surfaceWidth,
                       uint32_t surfaceHeight, float scale);
}  // namespace present

}  // namespace kiln::gfx

namespace kiln::imgui {

void create_context();
void initialize();
bool is_initialized();
void new_frame(const KilnWindowSize& size);
const ImDrawData* freeze();
void shutdown();
void process_event(const SDL_Event& event);
// While the input layer has hidden the cursor, ImGui must leave its shape alone.
void set_cursor_managed(bool managed);

}  // namespace kiln::imgui

// The real device and EFB size state; after the stand-in types above, which they use.
#include "kiln/gfx/efb.h"
#include "kiln/webgpu/gpu.h"
