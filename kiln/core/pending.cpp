// Stand-ins for the layer's neighbours until their owners land (see pending.h).
#include "kiln/core/pending.h"

#include "kiln/core/config.h"
#include "kiln/core/log.h"
#include "kiln/core/vi.h"
#include "kiln/core/window.h"

#include <cmath>
#include <mutex>
#include <optional>

namespace kiln::webgpu {
namespace {

constexpr Module Log{"kiln::gpu"};

}  // namespace

wgpu::Device g_device;
wgpu::Queue g_queue;
wgpu::BackendType g_backendType = wgpu::BackendType::Undefined;

wgpu::BackendType to_wgpu_backend(KilnBackend backend) {
    switch (backend) {
    case KILN_BACKEND_D3D11: return wgpu::BackendType::D3D11;
    case KILN_BACKEND_D3D12: return wgpu::BackendType::D3D12;
    case KILN_BACKEND_METAL: return wgpu::BackendType::Metal;
    case KILN_BACKEND_VULKAN: return wgpu::BackendType::Vulkan;
    case KILN_BACKEND_OPENGL: return wgpu::BackendType::OpenGL;
    case KILN_BACKEND_OPENGLES: return wgpu::BackendType::OpenGLES;
    case KILN_BACKEND_WEBGPU: return wgpu::BackendType::WebGPU;
    default: return wgpu::BackendType::Null;
    }
}

bool initialize(KilnBackend backend, bool) {
    const wgpu::BackendType type = to_wgpu_backend(backend);
    Log.info("Attempting to initialize {}", type);
    // No GPU yet: only the back end that needs none comes up.
    if (type != wgpu::BackendType::Null) return false;
    g_backendType = type;
    // Binding the window as the XFB target sizes the target from the window.
    if (kiln::window::get_sdl_window() != nullptr) kiln::window::refresh_window_size();
    return true;
}

void shutdown() { g_backendType = wgpu::BackendType::Undefined; }

wgpu::Surface create_window_surface(const wgpu::Instance&, SDL_Window*, const char*) { return {}; }

}  // namespace kiln::webgpu

namespace kiln::gfx {
namespace {

std::mutex s_efbMutex;
KilnWindowSize s_displaySize{};
std::optional<KilnWindowSize> s_targetSize;  // the SDL window's, while it is the XFB target
std::optional<efb::State> s_applied;

// Caller holds s_efbMutex.
KilnWindowSize display_or_target() {
    if (s_targetSize && present::is_sdl_xfb()) return *s_targetSize;
    return s_displaySize;
}

KilnWindowSize with_base_size(KilnWindowSize window) {
    const vi::FbSize base = vi::configured_fb_size();
    const float scale = std::isfinite(window.scale) && window.scale > 0.0f ? window.scale : 1.0f;
    window.scale = scale;
    const uint32_t sw = window.surfaceWidth != 0 ? window.surfaceWidth : base.width;
    const uint32_t sh = window.surfaceHeight != 0 ? window.surfaceHeight : base.height;
    if (window.width == 0) window.width = static_cast<uint32_t>(std::lround(sw / scale));
    if (window.height == 0) window.height = static_cast<uint32_t>(std::lround(sh / scale));
    window.fbWidth = sw;
    window.fbHeight = sh;
    return window;
}

}  // namespace

void initialize() {}
void shutdown() {}

bool begin_frame() {
    std::lock_guard lock(s_efbMutex);
    s_applied = efb::State{with_base_size(display_or_target()), xfb_target() != 0};
    return true;
}

void finish() {}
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
// With a device the SDL window's surface is the XFB target.
bool is_sdl_xfb() { return kiln::window::surface_type() == KILN_SURFACE_SDL_WINDOW && kiln::window::get_sdl_window() != nullptr; }
bool ensure_sdl_target() { return is_sdl_xfb(); }
void release_sdl_surfaces(const char*) {}
bool replace_xfb_surface(const KilnSurfaceDesc&) { return false; }
void resize_sdl_target(uint64_t, uint32_t width, uint32_t height, uint32_t surfaceWidth, uint32_t surfaceHeight,
                       float scale) {
    std::lock_guard lock(s_efbMutex);
    s_targetSize = KilnWindowSize{width, height, 0, 0, surfaceWidth, surfaceHeight, scale};
}
}  // namespace present

namespace efb {

void initialize(const KilnSurfaceDesc& desc) {
    set_display_size(desc.width, desc.height, desc.scale);
    std::lock_guard lock(s_efbMutex);
    s_applied.reset();
}

void shutdown() {
    std::lock_guard lock(s_efbMutex);
    s_applied.reset();
    s_targetSize.reset();
}

void set_display_size(uint32_t width, uint32_t height, float scale) {
    if (!(std::isfinite(scale) && scale > 0.0f)) scale = 1.0f;
    std::lock_guard lock(s_efbMutex);
    s_displaySize = {width == 0 ? 0 : static_cast<uint32_t>(std::lround(width / scale)),
                     height == 0 ? 0 : static_cast<uint32_t>(std::lround(height / scale)),
                     0,
                     0,
                     width,
                     height,
                     scale};
}

bool set_scale(float) { return false; }
bool set_display_aspect(float) { return false; }
bool set_aspect_fit(bool) { return false; }

KilnWindowSize resolve_size(KilnWindowSize window) { return with_base_size(window); }

KilnWindowSize pending_size() {
    std::lock_guard lock(s_efbMutex);
    return with_base_size(display_or_target());
}

KilnWindowSize applied_size() {
    {
        std::lock_guard lock(s_efbMutex);
        if (s_applied) return s_applied->size;
    }
    return pending_size();
}

State applied_state() {
    std::lock_guard lock(s_efbMutex);
    return s_applied.value_or(State{});
}

}  // namespace efb
}  // namespace kiln::gfx

namespace kiln::gx {

void update() {}

namespace fifo {
void init(ProcessingMode) {}
void shutdown() {}
void begin_frame() {}
void end_frame() {}
void drain() {}
}  // namespace fifo

namespace texture {
void end_frame() {}
}  // namespace texture

}  // namespace kiln::gx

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
