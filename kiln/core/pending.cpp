// Stand-ins for the layer's neighbours until their owners land (see pending.h).
#include "kiln/core/pending.h"

#include "kiln/core/config.h"
#include "kiln/core/log.h"
#include "kiln/core/vi.h"
#include "kiln/core/window.h"
#include "kiln/webgpu/efb_targets.h"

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

uint64_t xfb_target() { return present::is_sdl_xfb() ? 1 : 0; }

void resize_present_target(uint64_t, uint32_t, uint32_t, float) {}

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

void submit(const Request&) {}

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

namespace kiln::imgui {
namespace {

bool s_initialized = false;
bool s_cursorFlagSet = false;  // the flag is ours to clear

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

void set_cursor_managed(bool managed) {
    if (ImGui::GetCurrentContext() == nullptr) return;
    ImGuiIO& io = ImGui::GetIO();
    if (managed) {
        if ((io.ConfigFlags & ImGuiConfigFlags_NoMouseCursorChange) == 0) {
            io.ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;
            s_cursorFlagSet = true;
        }
    } else if (s_cursorFlagSet) {
        io.ConfigFlags &= ~ImGuiConfigFlags_NoMouseCursorChange;
        s_cursorFlagSet = false;
    }
}

}  // namespace kiln::imgui

