// Stand-ins for the layer's neighbours until their owners land (see pending.h).
#include "kiln/core/pending.h"

#include "kiln/core/config.h"
#include "kiln/core/log.h"
#include "kiln/core/vi.h"
#include "kiln/core/window.h"
#include "kiln/webgpu/efb_targets.h"
#include "kiln/gx/gx.h"
#include "kiln/gx/pipeline_cache.h"
#include "kiln/gx/pipeline_pending.h"

#include <mutex>
#include <optional>

namespace kiln::gfx {
namespace {

std::mutex s_presentMutex;
std::optional<KilnWindowSize> s_targetSize;  // the SDL window's, while it is the XFB target
std::shared_ptr<present::TargetState> s_targetState;
wgpu::Surface s_xfbSurface;

}  // namespace

namespace present {
struct TargetState {};
}  // namespace present

RenderTargetLayout scene_render_target_layout() {
    RenderTargetLayout layout;
    layout.colorCount = 1;
    layout.colors[0] = {0, webgpu::g_frameBuffer.format, webgpu::g_frameBuffer.size.width,
                        webgpu::g_frameBuffer.size.height};
    if (webgpu::g_graphicsConfig.normalBufferEnabled) {
        layout.colorCount = 2;
        layout.colors[1] = {1, webgpu::g_normalBuffer.format, webgpu::g_normalBuffer.size.width,
                            webgpu::g_normalBuffer.size.height};
    }
    layout.depthFormat = webgpu::g_graphicsConfig.depthFormat;
    layout.sampleCount = webgpu::g_graphicsConfig.msaaSamples;
    return layout;
}

// The shared resources, then the GX objects and the pipeline builders, as the frame renderer will bring them up.
void initialize() {
    detail::create_shared_resources();
    gx::initialize();
    initialize_pipeline_cache();
}

void shutdown() {
    shutdown_pipeline_cache();
    gx::shutdown();
    detail::release_shared_resources();
}

bool begin_frame() {
    efb::prepare_frame(true);
    return true;
}

void finish() {}
void gpu_synchronize() {}
void end_frame(SubmitFunction) {}

uint64_t xfb_target() { return present::is_sdl_xfb() ? 1 : 0; }

void resize_present_target(uint64_t, uint32_t, uint32_t, float) {}

namespace detail {
void record_xfb_present(const ImDrawData*, const wgpu::BindGroup&, bool) {}
}  // namespace detail

namespace render_worker {
void synchronize() {}
}  // namespace render_worker

namespace present {

TargetSnapshot snapshot(uint64_t target, bool) {
    std::lock_guard lock(s_presentMutex);
    if (target == 0 || !s_targetSize || !is_sdl_xfb()) return {};
    if (!s_targetState) s_targetState = std::make_shared<TargetState>();
    return {s_targetState, target, *s_targetSize};
}

// Keeps the surface; for the SDL window it sizes the target from the window.
bool bind_xfb_surface(wgpu::Surface surface, const KilnSurfaceDesc& desc) {
    {
        std::lock_guard lock(s_presentMutex);
        s_xfbSurface = std::move(surface);
    }
    if (desc.type == KILN_SURFACE_SDL_WINDOW) {
        if (kiln::window::get_sdl_window() != nullptr) kiln::window::refresh_window_size();
    } else if (desc.type != KILN_SURFACE_NONE) {
        efb::set_display_size(desc.width, desc.height, desc.scale);
    }
    return true;
}

void set_vsync(bool) {}

void shutdown() {
    std::lock_guard lock(s_presentMutex);
    s_xfbSurface = nullptr;
    s_targetSize.reset();
    s_targetState.reset();
}

// With a device the SDL window's surface is the XFB target.
bool is_sdl_xfb() { return kiln::window::surface_type() == KILN_SURFACE_SDL_WINDOW && kiln::window::get_sdl_window() != nullptr; }
bool ensure_sdl_target() { return is_sdl_xfb(); }
void release_sdl_surfaces(const char*) {}
bool replace_xfb_surface(const KilnSurfaceDesc&) { return false; }
void resize_sdl_target(uint64_t, uint32_t width, uint32_t height, uint32_t surfaceWidth, uint32_t surfaceHeight,
                       float scale) {
    std::lock_guard lock(s_presentMutex);
    s_targetSize = KilnWindowSize{width, height, 0, 0, surfaceWidth, surfaceHeight, scale};
}
}  // namespace present

}  // namespace kiln::gfx

namespace kiln::gx::texture {
void end_frame() {}
}  // namespace kiln::gx::texture

namespace kiln::imgui {
namespace {

bool s_initialized = false;

}  // namespace

// The caller's set-up callback prepares its ImGui state in this context.
void create_context() {
    if (ImGui::GetCurrentContext() == nullptr) ImGui::CreateContext();
}
void initialize() { s_initialized = true; }
bool is_initialized() { return s_initialized; }
void new_frame(const KilnWindowSize&) {}
const ImDrawData* freeze() { return nullptr; }
void shutdown() {
    s_initialized = false;
    if (ImGui::GetCurrentContext() != nullptr) ImGui::DestroyContext();
}
void process_event(const SDL_Event&) {}

}  // namespace kiln::imgui

namespace kiln::gamepad {
namespace {

constexpr Module Log{"kiln::gamepad"};
constexpr SDL_InitFlags kSubsystems = SDL_INIT_JOYSTICK | SDL_INIT_HAPTIC | SDL_INIT_GAMEPAD | SDL_INIT_SENSOR;

std::vector<SDL_Gamepad*> s_gamepads;

}  // namespace

void initialize() {
    if (!SDL_InitSubSystem(kSubsystems)) Log.fatal("Failed to initialize SDL subsystems: {}", SDL_GetError());
}

void shutdown() {
    for (SDL_Gamepad* pad : s_gamepads) {
        SDL_RumbleGamepad(pad, 0, 0, 0);
        SDL_CloseGamepad(pad);
    }
    s_gamepads.clear();
    SDL_QuitSubSystem(kSubsystems);
}

uint32_t add_controller(uint32_t which) {
    SDL_Gamepad* pad = SDL_OpenGamepad(which);
    if (pad == nullptr) return 0xFFFFFFFFu;
    s_gamepads.push_back(pad);
    return SDL_GetJoystickID(SDL_GetGamepadJoystick(pad));
}

void remove_controller(uint32_t which) {
    for (auto it = s_gamepads.begin(); it != s_gamepads.end(); ++it) {
        if (SDL_GetJoystickID(SDL_GetGamepadJoystick(*it)) == which) {
            SDL_CloseGamepad(*it);
            s_gamepads.erase(it);
            return;
        }
    }
}

void set_mouse_scroll(float, float) {}

}  // namespace kiln::gamepad

namespace kiln::input {

void reconcile() {}

namespace sdl {
bool is_routed_event(const SDL_Event&) { return false; }
void dispatch(const SDL_Event&) {}
void gamepad_added(uint32_t) {}
void gamepad_removed(uint32_t) {}
void gamepad_remapped(uint32_t) {}
void initialize_text_input() {}
void update_cursor() {}
}  // namespace sdl

namespace detail {
void focus_gained() {}
void focus_lost() {}
void text_window_destroyed() {}
}  // namespace detail

}  // namespace kiln::input
