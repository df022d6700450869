// The WebGPU device: instance, adapter, device and queue, the capability flags every GPU-side area reads, the
// surfaces and the present-mode rule. Globals are written by start-up and shutdown on the main thread and only
// read afterwards.
#pragma once

#include "kiln/core/kiln.h"

#include <SDL3/SDL.h>
#include <webgpu/webgpu_cpp.h>

#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>

namespace kiln::webgpu {

struct TextureWithSampler {
    wgpu::Texture texture;
    wgpu::TextureView view;
    wgpu::Extent3D size{0, 1, 1};
    wgpu::TextureFormat format = wgpu::TextureFormat::Undefined;
    wgpu::Sampler sampler;
};

struct GraphicsConfig {
    wgpu::TextureFormat depthFormat = wgpu::TextureFormat::Depth32Float;
    uint32_t msaaSamples = 1;
    uint16_t textureAnisotropy = 16;
    bool normalBufferEnabled = false;
};

extern wgpu::Instance g_instance;
extern wgpu::Adapter g_adapter;
extern wgpu::AdapterInfo g_adapterInfo;
extern wgpu::BackendType g_backendType;
extern wgpu::Device g_device;
extern wgpu::Queue g_queue;
extern wgpu::TextureFormat g_efbFormat;
extern GraphicsConfig g_graphicsConfig;
extern bool g_hasCoreFeatures;
extern bool g_bcTexturesSupported;
extern bool g_astcTexturesSupported;
extern bool g_dualSourceBlendingSupported;
extern bool g_textureComponentSwizzleSupported;
extern bool g_vsyncEnabled;
// Decides whether WebGPU errors and device loss are fatal (after start-up) or warnings (during it).
extern std::atomic<bool> g_initialized;

// 1 to 7 name a specific back end; everything else is the null back end.
wgpu::BackendType to_wgpu_backend(KilnBackend backend);
bool is_specific_backend(KilnBackend backend);

// One attempt on one back end; the caller walks the fallbacks.
bool initialize(KilnBackend backend, bool allowCpuAdapter);
void shutdown();
bool vsync_enabled();

// Build-time switch: with it the device keeps WebGPU validation and robustness (test builds).
bool validation_enabled();

// A render pipeline of one module ("vs_main" and the fragment state given) drawing triangle lists on the device:
// with the depth state when given, and the target's sample count.
wgpu::RenderPipeline create_triangle_pipeline(const char* label, const wgpu::PipelineLayout& layout,
                                              const wgpu::ShaderModule& module, const wgpu::FragmentState& fragment,
                                              const wgpu::DepthStencilState* depth, uint32_t sampleCount);

wgpu::PresentMode select_present_mode(const wgpu::SurfaceCapabilities& caps);
wgpu::PresentMode select_present_mode(const wgpu::SurfaceCapabilities& caps, bool vsync);
wgpu::PresentMode select_present_mode(std::span<const wgpu::PresentMode> modes, bool vsync);

wgpu::Surface create_surface(const wgpu::Instance& instance, const KilnSurfaceDesc& desc, const char* label);
wgpu::Surface create_window_surface(const wgpu::Instance& instance, SDL_Window* window, const char* label);

namespace detail {

// Software rasterisers that report themselves as an unknown adapter type (llvmpipe behind EGL) count as CPU.
bool is_cpu_adapter(wgpu::AdapterType type, std::string_view device, std::string_view description);

// Back-end type of the present-mode rule; tests set it to check the Metal case.
wgpu::PresentMode select_present_mode(std::span<const wgpu::PresentMode> modes, bool vsync,
                                      wgpu::BackendType backend);

// The adapter's limits reduced to the ones the device asks for.
struct RequiredLimits {
    wgpu::Limits limits;
    wgpu::CompatibilityModeLimits compat;
};
void required_limits(const wgpu::Limits& supported, RequiredLimits& out);

}  // namespace detail

namespace utils {

// The chained native-surface record of the window, shared until the next call; null for other video drivers.
wgpu::ChainedStruct* SetupWindowAndGetSurfaceDescriptor(SDL_Window* window);

}  // namespace utils

}  // namespace kiln::webgpu

extern "C" void kiln_enable_vsync(bool enabled);
