/*
 * Keeps a registry of surfaces that frames are shown on and takes each from registration through
 * presenting to release. A caller takes a snapshot of a target's settings; submit checks it
 * against the live state and drops frames meant for a surface since released or rebound. The
 * surface generation tracks that, while the configuration generation follows size and V-Sync and
 * makes submit reconfigure. Release and rebinding go through the render worker. A released SDL
 * surface leaves its target registered, so a new surface can be bound to it later.
 */
#include "kiln/gfx/present_target.h"

#include "kiln/core/log.h"
#include "kiln/core/window.h"
#include "kiln/gfx/efb.h"
#include "kiln/gfx/frame.h"
#include "kiln/gfx/gpu.h"
#include "kiln/gfx/render_worker.h"
#include "kiln/webgpu/efb_targets.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace kiln::gfx {
namespace {

constexpr Module Log{"kiln::gfx::present"};
// 100 ms, the length of one wait step and not a limit on the whole wait.
constexpr uint64_t kReleaseWaitStepNs = 100'000'000;

using present::TargetState;

std::mutex g_targetsMutex;
std::unordered_map<uint64_t, std::shared_ptr<TargetState>> g_targets;  // guarded by g_targetsMutex
// Ids count up from 1 and are not reused, which leaves 0 free to mean no target.
uint64_t g_nextId = 1;                                                 // guarded by g_targetsMutex
std::atomic<uint64_t> g_xfbTarget{0};
std::mutex g_bindMutex;  // held while a surface operation runs on the worker

// The returned pointer keeps the state alive after the lock is gone, even if the target is erased
// meanwhile. A target being destroyed is still found, so callers that care must check its flag.
std::shared_ptr<TargetState> find_target(uint64_t id) {
    if (id == 0) return {};
    std::lock_guard lock(g_targetsMutex);
    const auto it = g_targets.find(id);
    return it != g_targets.end() ? it->second : nullptr;
}

template <typename T>
bool contains(const std::vector<T>& values, T value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

bool valid_scale(float scale) { return std::isfinite(scale) && scale > 0.0f; }

// Replaces size and scale; a change bumps the configuration generation. Caller holds the configuration mutex.
void store_size(TargetState& state, const KilnWindowSize& size) {
    const KilnWindowSize& old = state.size;
    // An equal size returns early, so repeated resize events do not force the surface to be
    // reconfigured.
    if (old.width == size.width && old.height == size.height && old.surfaceWidth == size.surfaceWidth &&
        old.surfaceHeight == size.surfaceHeight && old.scale == size.scale) {
        return;
    }
    state.size = size;
    ++state.configGeneration;
}

void wait_for_pending_work(TargetState& state) {
    if (state.pendingWork.id == 0) return;
    // Only a timeout repeats the wait, so it lasts as long as the GPU work does; success or an
    // error ends it.
    while (webgpu::g_instance.WaitAny(state.pendingWork, kReleaseWaitStepNs) == wgpu::WaitStatus::TimedOut) {
    }
    state.pendingWork = wgpu::Future{0};
    webgpu::g_instance.ProcessEvents();
}

wgpu::Future work_done_future() {
    // The callback is empty because only the future matters. It completes once the work submitted
    // so far is done, so a newer future also covers earlier frames and can replace the stored one.
    return webgpu::g_queue.OnSubmittedWorkDone(wgpu::CallbackMode::AllowSpontaneous,
                                               [](wgpu::QueueWorkDoneStatus, wgpu::StringView) {});
}

// On the worker, under the bind mutex.
void release_surface(TargetState& state, const char* reason) {
    // Window lock first, then the surface mutex, the same order as in submit; reversing it in one
    // place could deadlock the two.
    const window::SurfaceLock surfaceLock(state.sdlWindow);
    std::lock_guard lock(state.surfaceMutex);
    if (!state.surface) return;
    // Snapshots taken before this point stop matching, so submit drops their frames. A second
    // release returns above and leaves the generation alone.
    state.surfaceGeneration.fetch_add(1);
    state.status = present::kLost;
    // Read before the generation is reset below. Zero marks a surface without a configuration,
    // which needs neither Unconfigure nor the empty batch.
    const bool configured = state.configuredGeneration != 0;
    if (configured) state.surface.Unconfigure();
    state.surface = nullptr;
    state.rawSurface = nullptr;
    state.configuredGeneration = 0;
    state.needsReconfigure = true;
    // Vulkan keeps the swapchain's images in use until its last frame is done; an empty batch tells when.
    if (configured && webgpu::g_backendType == wgpu::BackendType::Vulkan) {
        webgpu::g_queue.Submit(0, nullptr);
        state.pendingWork = work_done_future();
    }
    wait_for_pending_work(state);
    if (log_enabled(KILN_LOG_INFO)) Log.info("{}: released surface ({})", state.name, reason);
}

struct Capabilities {
    bool ok = false;
    wgpu::TextureUsage usages = wgpu::TextureUsage::None;
    std::vector<wgpu::TextureFormat> formats;
    std::vector<wgpu::PresentMode> presentModes;
    std::vector<wgpu::CompositeAlphaMode> alphaModes;
};

Capabilities capabilities(const wgpu::Surface& surface) {
    Capabilities out;
    wgpu::SurfaceCapabilities caps;
    if (!surface || !webgpu::g_adapter || surface.GetCapabilities(webgpu::g_adapter, &caps) != wgpu::Status::Success) {
        return out;
    }
    out.usages = caps.usages;
    // Copied out because caps frees its arrays when it goes out of scope.
    out.formats.assign(caps.formats, caps.formats + caps.formatCount);
    out.presentModes.assign(caps.presentModes, caps.presentModes + caps.presentModeCount);
    out.alphaModes.assign(caps.alphaModes, caps.alphaModes + caps.alphaModeCount);
    // An empty list counts as failure, since create_present_target falls back to the first format
    // and the first alpha mode.
    out.ok = !out.formats.empty() && !out.presentModes.empty() && !out.alphaModes.empty();
    return out;
}

bool usage_supported(wgpu::TextureUsage wanted, wgpu::TextureUsage supported) {
    // Each wanted bit must be supported and rendering must be among them: CopySrc alone is refused
    // even where the surface offers it.
    return (wanted & supported) == wanted && (wanted & wgpu::TextureUsage::RenderAttachment);
}

// The first supported candidate wins, and an Undefined preference is passed over. If none is
// supported the surface's own first format is used, so the list must not be empty.
wgpu::TextureFormat choose_format(const std::vector<wgpu::TextureFormat>& formats, wgpu::TextureFormat preferred) {
    for (const wgpu::TextureFormat f :
         {preferred, color_format(), wgpu::TextureFormat::RGBA8Unorm, wgpu::TextureFormat::BGRA8Unorm}) {
        if (f != wgpu::TextureFormat::Undefined && contains(formats, f)) return f;
    }
    return formats.front();
}

// Floor and ceiling of the viewport's edges, within the surface; a non-finite edge counts as 0.
struct Scissor {
    uint32_t x, y, width, height;
};
// Rounding outwards keeps partly covered pixels: left 10.5 and width 100.2 on a 640-wide surface
// end at 110.7, giving x 10 and width 101. Taking the larger of both edges keeps the unsigned
// subtraction from wrapping; a negative or non-finite extent gives width 0.
Scissor scissor_of(const webgpu::Viewport& v, uint32_t surfaceWidth, uint32_t surfaceHeight) {
    const auto clamp = [](float value, uint32_t limit) {
        if (!std::isfinite(value)) return 0u;
        return static_cast<uint32_t>(std::clamp(value, 0.0f, static_cast<float>(limit)));
    };
    const uint32_t x0 = clamp(std::floor(v.left), surfaceWidth);
    const uint32_t y0 = clamp(std::floor(v.top), surfaceHeight);
    const uint32_t x1 = std::max(x0, clamp(std::ceil(v.left + v.width), surfaceWidth));
    const uint32_t y1 = std::max(y0, clamp(std::ceil(v.top + v.height), surfaceHeight));
    return {x0, y0, x1 - x0, y1 - y0};
}

// Caller holds the surface mutex.
void configure(TargetState& state, const present::TargetSnapshot& target) {
    // Compared before the stored configuration is overwritten below, so an unchanged mode is not
    // logged again.
    if (state.configuration.presentMode != target.presentMode) {
        Log.info("{}: present mode {}", state.name, present::present_mode_name(target.presentMode));
    }
    wgpu::SurfaceConfiguration config{};
    config.device = webgpu::g_device;
    config.format = target.format;
    config.usage = target.usage;
    config.width = target.size.surfaceWidth;
    config.height = target.size.surfaceHeight;
    config.alphaMode = target.alphaMode;
    config.presentMode = target.presentMode;
    state.surface.Configure(&config);
    state.configuration = config;
    // Taken from the snapshot and not from the live state: if the size changed since, the
    // generations differ and a later submit configures again.
    state.configuredGeneration = target.configGeneration;
    state.needsReconfigure = false;
}

void encode_present(const present::Request& request, const wgpu::TextureView& view,
                    const wgpu::CommandEncoder& encoder) {
    const uint32_t width = request.target.size.surfaceWidth;
    const uint32_t height = request.target.size.surfaceHeight;
    wgpu::RenderPassColorAttachment attachment{};
    attachment.view = view;
    // The clear covers the whole attachment, so areas outside the viewport hold no old pixels.
    attachment.loadOp = wgpu::LoadOp::Clear;
    attachment.storeOp = wgpu::StoreOp::Store;
    attachment.clearValue = {0.0, 0.0, 0.0, 0.0};
    wgpu::RenderPassDescriptor passDesc{};
    passDesc.label = "EFB copy render pass";
    passDesc.colorAttachmentCount = 1;
    passDesc.colorAttachments = &attachment;
    const wgpu::RenderPassEncoder pass = encoder.BeginRenderPass(&passDesc);
    const webgpu::Viewport& v = request.viewport;
    pass.SetViewport(v.left, v.top, v.width, v.height, 0.0f, 1.0f);
    const Scissor s = scissor_of(v, width, height);
    pass.SetScissorRect(s.x, s.y, s.width, s.height);
    pass.SetPipeline(webgpu::copy_pipeline(request.target.format, false));
    // Without blending the overlay stands in for the source and a single draw is enough. With
    // blending the source is drawn first and the overlay goes on top of it.
    const bool overlayOnly = request.overlay && !request.blendOverlay;
    pass.SetBindGroup(0, overlayOnly ? request.overlay : webgpu::create_copy_bind_group(request.source));
    pass.Draw(3);
    if (request.overlay && request.blendOverlay) {
        pass.SetPipeline(webgpu::copy_pipeline(request.target.format, true));
        pass.SetBindGroup(0, request.overlay);
        pass.Draw(3);
    }
    pass.End();

    if (request.mainPresent && request.drawData) {
        wgpu::RenderPassColorAttachment overlay{};
        overlay.view = view;
        // Load keeps the image from the pass above; clearing here would wipe it. This pass also
        // spans the whole surface instead of the request's viewport.
        overlay.loadOp = wgpu::LoadOp::Load;
        overlay.storeOp = wgpu::StoreOp::Store;
        wgpu::RenderPassDescriptor imguiDesc{};
        imguiDesc.label = "ImGui render pass";
        imguiDesc.colorAttachmentCount = 1;
        imguiDesc.colorAttachments = &overlay;
        const wgpu::RenderPassEncoder imguiPass = encoder.BeginRenderPass(&imguiDesc);
        imguiPass.SetViewport(0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height), 0.0f, 1.0f);
        imguiPass.SetScissorRect(0, 0, width, height);
        imgui::render(imguiPass, request.drawData);
        imguiPass.End();
    }
}

}  // namespace

uint64_t create_present_target(PresentTargetDesc desc) {
    if (!desc.surface || !webgpu::g_adapter || !webgpu::g_device) return 0;
    const Capabilities caps = capabilities(desc.surface);
    if (!caps.ok || !usage_supported(desc.usage, caps.usages)) {
        Log.warn("create_present_target: surface is incompatible with the active adapter");
        return 0;
    }
    auto state = std::make_shared<TargetState>();
    state->name = desc.label != nullptr ? desc.label : "Present target";
    state->formats = caps.formats;
    state->presentModes = caps.presentModes;
    state->format = choose_format(caps.formats, desc.preferredFormat);
    state->alphaMode = contains(caps.alphaModes, desc.preferredAlphaMode) ? desc.preferredAlphaMode : caps.alphaModes.front();
    state->size = efb::display_size(desc.width, desc.height, desc.scale);
    state->usage = desc.usage;
    state->vsync = desc.vsync;

    std::lock_guard lock(g_targetsMutex);
    const WGPUSurface raw = desc.surface.Get();
    // One surface may back only one live target. The lock is held from this check to the insert,
    // so two callers cannot both register the same surface.
    for (const auto& [id, other] : g_targets) {
        if (!other->destroyed && other->rawSurface == raw) {
            Log.warn("create_present_target: surface is already registered");
            return 0;
        }
    }
    state->rawSurface = raw;
    state->surface = std::move(desc.surface);
    const uint64_t id = g_nextId++;
    g_targets.emplace(id, std::move(state));
    return id;
}

void destroy_present_target(uint64_t id) {
    std::shared_ptr<TargetState> state;
    {
        std::lock_guard lock(g_targetsMutex);
        const auto it = g_targets.find(id);
        if (it == g_targets.end()) return;
        state = it->second;
        // Set before the surface is released, so snapshot hands out nothing new for this target
        // and submit turns away frames already queued.
        state->destroyed = true;
        // Clears the primary target only if it is still this one. A failed exchange overwrites its
        // expected value, hence the local copy.
        uint64_t expected = id;
        g_xfbTarget.compare_exchange_strong(expected, 0);
    }
    // The registry lock is free by now, so other lookups go on while the worker waits for the GPU.
    // The lambda borrows a local, so it must finish before run returns.
    render_worker::run([&state] {
        std::lock_guard bind(g_bindMutex);
        release_surface(*state, "destroyed");
    });
    std::lock_guard lock(g_targetsMutex);
    // Looked up again because another call for the same id may have erased the entry while the
    // lock was free.
    const auto it = g_targets.find(id);
    if (it != g_targets.end() && it->second == state) g_targets.erase(it);
}

uint8_t present_target_status(uint64_t id) {
    const std::shared_ptr<TargetState> state = find_target(id);
    return state ? state->status.load() : uint8_t{present::kLost};
}

void resize_present_target(uint64_t id, uint32_t width, uint32_t height, float scale) {
    const std::shared_ptr<TargetState> state = find_target(id);
    if (!state) return;
    std::lock_guard lock(state->configMutex);
    store_size(*state, efb::display_size(width, height, scale));
}

bool set_xfb_target(uint64_t id) {
    // Check and store share the lock under which destroy_present_target marks a target and clears
    // this id, so a destroyed target cannot be made primary in between.
    std::lock_guard lock(g_targetsMutex);
    if (id == 0) {
        g_xfbTarget = 0;
        return true;
    }
    const auto it = g_targets.find(id);
    if (it == g_targets.end()) return false;
    if (!it->second->destroyed && contains(it->second->formats, color_format())) {
        g_xfbTarget = id;
        return true;
    }
    Log.warn("set_xfb_target: surface does not support the fixed EFB format");
    return false;
}

uint64_t xfb_target() { return g_xfbTarget.load(); }

namespace present {

const char* present_mode_name(wgpu::PresentMode mode) {
    switch (mode) {
    case wgpu::PresentMode::Fifo: return "FIFO (V-Sync)";
    case wgpu::PresentMode::FifoRelaxed: return "FIFO relaxed (V-Sync, late frames shown at once)";
    case wgpu::PresentMode::Immediate: return "immediate (no V-Sync)";
    case wgpu::PresentMode::Mailbox: return "mailbox (no V-Sync, no tearing)";
    default: return "undefined";
    }
}

bool is_sdl_xfb() {
    const std::shared_ptr<TargetState> state = find_target(xfb_target());
    return state && !state->destroyed && state->sdlWindow;
}

TargetSnapshot snapshot(uint64_t id, bool useEfbFormat) {
    std::shared_ptr<TargetState> state = find_target(id);
    // The empty snapshot carries a null state, which makes submit return at once.
    if (!state || state->destroyed) return {};
    TargetSnapshot out;
    std::lock_guard lock(state->configMutex);
    out.id = id;
    out.surfaceGeneration = state->surfaceGeneration.load();
    out.configGeneration = state->configGeneration;
    out.size = state->size;
    out.alphaMode = state->alphaMode;
    out.usage = state->usage;
    out.sdlWindow = state->sdlWindow;
    out.format = useEfbFormat ? color_format() : state->format;
    out.presentMode = webgpu::select_present_mode(state->presentModes, state->vsync);
    // Moved last, since the lines above still read through the pointer.
    out.state = std::move(state);
    return out;
}

void submit(const Request& request) {
    const std::shared_ptr<TargetState>& state = request.target.state;
    if (!state || !request.source.view) return;
    const window::SurfaceLock surfaceLock(request.target.sdlWindow);
    std::lock_guard lock(state->surfaceMutex);
    if (state->destroyed || state->surfaceGeneration.load() != request.target.surfaceGeneration || !state->surface) {
        return;
    }
    const uint32_t width = request.target.size.surfaceWidth;
    const uint32_t height = request.target.size.surfaceHeight;
    if (width == 0 || height == 0 || (request.target.sdlWindow && !window::is_presentable())) {
        // Skipped is not a failure: ensure_sdl_target leaves such a surface in place, while lost
        // or error makes it build a new one.
        state->status = kSkipped;
        return;
    }
    // Work queued while the worker is not running runs on its caller, which then stands in for the worker.
    if (render_worker::is_running() && !render_worker::is_worker_thread()) {
        Log.fatal("Surface configuration must run on the render worker");
    }
    // Format and present mode are compared on their own because snapshot can switch between the
    // EFB format and the target's own without a new configuration generation.
    if (state->needsReconfigure || state->configuredGeneration != request.target.configGeneration ||
        state->configuration.format != request.target.format ||
        state->configuration.presentMode != request.target.presentMode) {
        configure(*state, request.target);
    }

    wgpu::SurfaceTexture surfaceTexture{};
    state->surface.GetCurrentTexture(&surfaceTexture);
    switch (surfaceTexture.status) {
    case wgpu::SurfaceGetCurrentTextureStatus::SuccessOptimal: break;
    // The image can still be drawn to, so this frame goes out and the next submit reconfigures
    // first.
    case wgpu::SurfaceGetCurrentTextureStatus::SuccessSuboptimal: state->needsReconfigure = true; break;
    case wgpu::SurfaceGetCurrentTextureStatus::Timeout:
    case wgpu::SurfaceGetCurrentTextureStatus::Outdated:
        // No image to draw into, so this frame is dropped; the surface itself stays and is
        // reconfigured before the next try.
        state->status = kSkipped;
        state->needsReconfigure = true;
        return;
    case wgpu::SurfaceGetCurrentTextureStatus::Lost:
        state->status = kLost;
        state->needsReconfigure = true;
        return;
    default: state->status = kError; return;
    }
    if (!surfaceTexture.texture) {
        state->status = kSkipped;
        return;
    }

    const wgpu::TextureView view = surfaceTexture.texture.CreateView();
    const std::string encoderLabel = state->name + " encoder";
    wgpu::CommandEncoderDescriptor encoderDesc{};
    encoderDesc.label = encoderLabel.c_str();
    const wgpu::CommandEncoder encoder = webgpu::g_device.CreateCommandEncoder(&encoderDesc);
    encode_present(request, view, encoder);
    const std::string bufferLabel = state->name + " command buffer";
    wgpu::CommandBufferDescriptor bufferDesc{};
    bufferDesc.label = bufferLabel.c_str();
    const wgpu::CommandBuffer commands = encoder.Finish(&bufferDesc);
    webgpu::g_queue.Submit(1, &commands);
    if (state->surface.Present() == wgpu::Status::Success) {
        state->status = kPresented;
        if (request.mainPresent) after_present();
    } else {
        state->status = kLost;
        state->needsReconfigure = true;
    }
    // Requested after the submit so that it covers this frame; release_surface waits on it before
    // the target can go away.
    state->pendingWork = work_done_future();
}

void set_vsync(bool enabled) {
    const std::shared_ptr<TargetState> state = find_target(xfb_target());
    if (!state) return;
    std::lock_guard lock(state->configMutex);
    if (state->vsync == enabled) return;
    state->vsync = enabled;
    // The change reaches the surface through the next snapshot, which chooses the present mode
    // anew and carries the raised generation to submit.
    ++state->configGeneration;
}

void resize_sdl_target(uint64_t id, uint32_t width, uint32_t height, uint32_t surfaceWidth, uint32_t surfaceHeight,
                       float scale) {
    const std::shared_ptr<TargetState> state = find_target(id);
    if (!state) return;
    // A NaN scale would never equal the stored one, so store_size would see a change on each call
    // and force endless reconfiguring.
    if (!valid_scale(scale)) scale = 1.0f;
    std::lock_guard lock(state->configMutex);
    store_size(*state, KilnWindowSize{width, height, 0, 0, surfaceWidth, surfaceHeight, scale});
}

bool bind_xfb_surface(wgpu::Surface surface, const KilnSurfaceDesc& desc) {
    const uint64_t previous = xfb_target();
    uint64_t id = 0;
    if (desc.type != KILN_SURFACE_NONE) {
        if (!surface) return false;
        const bool sdlWindow = desc.type == KILN_SURFACE_SDL_WINDOW;
        KilnWindowSize size{};
        if (sdlWindow) {
            size = window::refresh_window_size();
        } else {
            if (desc.width == 0 || desc.height == 0) return false;
            size = efb::display_size(desc.width, desc.height, desc.scale);
        }
        PresentTargetDesc target;
        target.label = "Primary XFB";
        target.surface = std::move(surface);
        target.width = size.surfaceWidth;
        target.height = size.surfaceHeight;
        target.scale = size.scale;
        target.usage = wgpu::TextureUsage::RenderAttachment;
        target.preferredFormat = color_format();
        target.preferredAlphaMode = wgpu::CompositeAlphaMode::Auto;
        target.vsync = webgpu::vsync_enabled();
        id = create_present_target(std::move(target));
        if (id == 0) return false;
        const std::shared_ptr<TargetState> state = find_target(id);
        // Creation accepts other formats too, but the primary target needs the EFB format. Testing
        // here, before the old target is destroyed, lets the call fail without losing it.
        if (!contains(state->formats, color_format())) {
            destroy_present_target(id);
            return false;
        }
        if (sdlWindow) {
            // create_present_target knows nothing of windows. This flag makes release and submit
            // take the window lock and lets release_sdl_surfaces find the target.
            state->sdlWindow = true;
            resize_sdl_target(id, size.width, size.height, size.surfaceWidth, size.surfaceHeight, size.scale);
        }
    }
    // The old target goes only now, so each failing return above leaves it bound.
    if (previous != 0) destroy_present_target(previous);
    const bool bound = set_xfb_target(id);
    if (bound && desc.type != KILN_SURFACE_SDL_WINDOW) efb::set_display_size(desc.width, desc.height, desc.scale);
    return bound;
}

bool replace_xfb_surface(const KilnSurfaceDesc& desc) {
    const bool external = desc.type != KILN_SURFACE_SDL_WINDOW && desc.type != KILN_SURFACE_NONE;
    if (external && (desc.width == 0 || desc.height == 0)) return false;
    wgpu::Surface surface;
    if (desc.type != KILN_SURFACE_NONE) {
        const window::SurfaceLock lock(desc.type == KILN_SURFACE_SDL_WINDOW);
        surface = webgpu::create_surface(webgpu::g_instance, desc, "Primary XFB");
    }
    return bind_xfb_surface(std::move(surface), desc);
}

bool ensure_sdl_target() {
    const uint64_t id = xfb_target();
    const std::shared_ptr<TargetState> state = find_target(id);
    if (!state) return false;
    const uint8_t status = state->status.load();
    // Only a lost or failed surface is rebuilt; a skipped or not yet presented one counts as
    // usable.
    if (status != kLost && status != kError) return true;

    const KilnWindowSize size = window::refresh_window_size();
    bool accepted = false;
    render_worker::run([&] {
        std::lock_guard bind(g_bindMutex);
        release_surface(*state, "rebinding");
        // Taken after release_surface has let go of its own window lock, and held from the
        // presentable check until the new surface is stored.
        const window::SurfaceLock surfaceLock(true);
        if (window::is_presentable()) {
            wgpu::Surface surface = window::create_sdl_surface(webgpu::g_instance, state->name.c_str());
            const Capabilities caps = capabilities(surface);
            if (caps.ok && usage_supported(state->usage, caps.usages) && contains(caps.formats, color_format())) {
                std::lock_guard lock(state->surfaceMutex);
                state->rawSurface = surface.Get();
                state->surface = std::move(surface);
                // Zero keeps a later release from unconfiguring a surface that was never
                // configured.
                state->configuredGeneration = 0;
                state->needsReconfigure = true;
                // The release above leaves the generation alone when the surface was already gone,
                // so it is raised here too; snapshots taken without a surface then do not match
                // the new one.
                state->surfaceGeneration.fetch_add(1);
                state->status = kNotPresented;
                accepted = true;
            }
        }
        if (!accepted) Log.warn("{}: failed to bind new surface", state->name);
    });
    // Set by the lambda through a reference, so this relies on run having finished the work.
    if (accepted) {
        resize_sdl_target(id, size.width, size.height, size.surfaceWidth, size.surfaceHeight, size.scale);
        Log.info("{}: bound new surface ({}x{})", state->name, size.surfaceWidth, size.surfaceHeight);
    }
    return accepted;
}

void release_sdl_surfaces(const char* reason) {
    std::vector<std::shared_ptr<TargetState>> targets;
    {
        std::lock_guard lock(g_targetsMutex);
        for (const auto& [id, state] : g_targets) {
            // Shared pointers are collected under the lock and used after it, so a target erased
            // meanwhile stays alive until its release is done.
            if (state->sdlWindow) targets.push_back(state);
        }
    }
    if (targets.empty()) return;
    render_worker::run([&] {
        std::lock_guard bind(g_bindMutex);
        for (const auto& state : targets) release_surface(*state, reason);
    });
}

void shutdown() {
    for (;;) {
        uint64_t id = 0;
        {
            std::lock_guard lock(g_targetsMutex);
            if (g_targets.empty()) break;
            id = g_targets.begin()->first;
        }
        // Called without the lock, which it takes itself. It also erases the entry, so the loop
        // starts again from the first one instead of keeping an iterator.
        destroy_present_target(id);
    }
    g_xfbTarget = 0;
}

}  // namespace present
}  // namespace kiln::gfx
