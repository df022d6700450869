// Present targets: WebGPU surfaces the layer presents to, registered under numeric ids, one of them the XFB target
// that shows the game's external frame buffer; and the presentation of a frame's present requests, which runs on
// the render worker at the frame's end. Lock order: the bind mutex, the window's surface lock, the target's
// surface mutex.
#pragma once

#include "kiln/core/imgui.h"
#include "kiln/core/kiln.h"
#include "kiln/webgpu/gpu.h"
#include "kiln/webgpu/viewport.h"

#include <webgpu/webgpu_cpp.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kiln::gfx {

struct PresentTargetDesc {
    const char* label = nullptr;  // null gives "Present target"
    wgpu::Surface surface;
    uint32_t width = 0;  // pixels
    uint32_t height = 0;
    float scale = 1.0f;
    wgpu::TextureUsage usage = wgpu::TextureUsage::RenderAttachment;
    wgpu::TextureFormat preferredFormat = wgpu::TextureFormat::Undefined;
    wgpu::CompositeAlphaMode preferredAlphaMode = wgpu::CompositeAlphaMode::Auto;
    bool vsync = true;
};

// 0 when the surface is missing, incompatible with the adapter or already registered.
uint64_t create_present_target(PresentTargetDesc desc);
void destroy_present_target(uint64_t id);
// One of present::Status; kLost for an id that is not registered.
uint8_t present_target_status(uint64_t id);
void resize_present_target(uint64_t id, uint32_t width, uint32_t height, float scale);
bool set_xfb_target(uint64_t id);
uint64_t xfb_target();

namespace present {

enum Status : uint8_t {
    kNotPresented = 0,
    kPresented = 1,
    kSkipped = 2,  // zero size, window not presentable, timeout, outdated or no texture
    kLost = 3,     // surface lost or released, present failed, or no such target
    kError = 4,
};

struct TargetState {
    std::mutex surfaceMutex;  // the surface and its configuration
    std::mutex configMutex;   // size, V-Sync and the generations
    wgpu::Surface surface;
    WGPUSurface rawSurface = nullptr;  // refuses registering one surface twice
    std::string name;
    std::vector<wgpu::TextureFormat> formats;
    std::vector<wgpu::PresentMode> presentModes;
    KilnWindowSize size{};
    wgpu::TextureFormat format = wgpu::TextureFormat::Undefined;
    wgpu::CompositeAlphaMode alphaMode = wgpu::CompositeAlphaMode::Auto;
    wgpu::TextureUsage usage = wgpu::TextureUsage::RenderAttachment;
    wgpu::SurfaceConfiguration configuration{};
    wgpu::Future pendingWork{0};
    std::atomic<uint64_t> surfaceGeneration{1};  // bumped whenever the surface is released or replaced
    std::atomic<bool> destroyed{false};
    uint64_t configGeneration = 1;      // bumped whenever size or V-Sync change
    uint64_t configuredGeneration = 0;  // 0: not configured
    bool needsReconfigure = true;
    bool vsync = true;
    std::atomic<bool> sdlWindow{false};  // the surface belongs to the layer's SDL window
    std::atomic<uint8_t> status{kNotPresented};
};

// What a frame needs of a target, copied under its configuration mutex; an empty state means no target.
struct TargetSnapshot {
    std::shared_ptr<TargetState> state;
    uint64_t id = 0;
    uint64_t surfaceGeneration = 0;
    uint64_t configGeneration = 0;
    KilnWindowSize size{};
    wgpu::TextureFormat format = wgpu::TextureFormat::Undefined;
    wgpu::PresentMode presentMode = wgpu::PresentMode::Fifo;
    wgpu::CompositeAlphaMode alphaMode = wgpu::CompositeAlphaMode::Auto;
    wgpu::TextureUsage usage = wgpu::TextureUsage::RenderAttachment;
    bool sdlWindow = false;
};

// One present of a frame, shown at the frame's end on the render worker.
struct Request {
    TargetSnapshot target;
    webgpu::TextureWithSampler source;  // the texture to show
    webgpu::Viewport viewport;          // in surface pixels
    wgpu::BindGroup overlay;
    bool blendOverlay = false;
    bool mainPresent = false;  // the frame's XFB present: draws ImGui, counts for the frames per second
    imgui::DrawData drawData;
};

bool is_sdl_xfb();
TargetSnapshot snapshot(uint64_t id, bool useEfbFormat);
// Render worker only.
void submit(const Request& request);
void set_vsync(bool enabled);
void resize_sdl_target(uint64_t id, uint32_t width, uint32_t height, uint32_t surfaceWidth, uint32_t surfaceHeight,
                       float scale);
// Game thread: the device start-up's first surface, and surface changes of the C interface.
bool bind_xfb_surface(wgpu::Surface surface, const KilnSurfaceDesc& desc);
bool replace_xfb_surface(const KilnSurfaceDesc& desc);
// Before each frame: rebinds the SDL window's surface after it was lost or released.
bool ensure_sdl_target();
void release_sdl_surfaces(const char* reason);
void shutdown();

// The description the present-mode log line uses.
const char* present_mode_name(wgpu::PresentMode mode);

}  // namespace present
}  // namespace kiln::gfx
