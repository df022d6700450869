// Window and native surfaces, and the present-mode rule.
#include "kiln/webgpu/gpu.h"

#include "kiln/core/window.h"

#include <algorithm>
#include <cstring>

namespace kiln::webgpu {
namespace {

bool offers(std::span<const wgpu::PresentMode> modes, wgpu::PresentMode mode) {
    return std::find(modes.begin(), modes.end(), mode) != modes.end();
}

// The descriptor only points at source and label, so both must stay alive until CreateSurface
// returns; callers may therefore pass a source from their own stack.
wgpu::Surface make_surface(const wgpu::Instance& instance, wgpu::ChainedStruct* source, const char* label) {
    wgpu::SurfaceDescriptor desc{};
    desc.nextInChain = source;
    desc.label = label;
    return instance.CreateSurface(&desc);
}

}  // namespace

namespace detail {

// With vsync off the order is Mailbox, Immediate, Fifo. For an offer of Fifo, Immediate and
// Mailbox that gives Mailbox, or Immediate when the backend is Metal.
wgpu::PresentMode select_present_mode(std::span<const wgpu::PresentMode> modes, bool vsync,
                                      wgpu::BackendType backend) {
    if (vsync) return offers(modes, wgpu::PresentMode::FifoRelaxed) ? wgpu::PresentMode::FifoRelaxed
                                                                    : wgpu::PresentMode::Fifo;
    // Metal's mailbox mode still waits for the display.
    if (backend != wgpu::BackendType::Metal && offers(modes, wgpu::PresentMode::Mailbox)) {
        return wgpu::PresentMode::Mailbox;
    }
    if (offers(modes, wgpu::PresentMode::Immediate)) return wgpu::PresentMode::Immediate;
    // WebGPU requires Fifo of every surface, so it is returned without looking for it in the list,
    // here and under vsync.
    return wgpu::PresentMode::Fifo;
}

}  // namespace detail

wgpu::PresentMode select_present_mode(std::span<const wgpu::PresentMode> modes, bool vsync) {
    return detail::select_present_mode(modes, vsync, g_backendType);
}

wgpu::PresentMode select_present_mode(const wgpu::SurfaceCapabilities& caps, bool vsync) {
    // The span borrows the array owned by caps, which has to outlive this call.
    return select_present_mode(std::span(caps.presentModes, caps.presentModeCount), vsync);
}

wgpu::PresentMode select_present_mode(const wgpu::SurfaceCapabilities& caps) {
    return select_present_mode(caps, vsync_enabled());
}

// A null surface is the answer to a null instance, a missing native handle or an unlisted type, so
// callers test the result.
wgpu::Surface create_surface(const wgpu::Instance& instance, const KilnSurfaceDesc& desc, const char* label) {
    if (!instance) return {};
    switch (desc.type) {
    case KILN_SURFACE_SDL_WINDOW: return kiln::window::create_sdl_surface(instance, label);
    case KILN_SURFACE_WAYLAND: {
        if (desc.display == nullptr || desc.surface == nullptr) return {};
        wgpu::SurfaceSourceWaylandSurface source{};
        source.display = desc.display;
        source.surface = desc.surface;
        return make_surface(instance, &source, label);
    }
    case KILN_SURFACE_X11: {
        if (desc.display == nullptr || desc.surface == nullptr) return {};
        wgpu::SurfaceSourceXlibWindow source{};
        source.display = desc.display;
        // An X11 window is an integer ID, not an address; it travels in the pointer field and is
        // turned back into a number here. ID 0 arrives as a null pointer and was refused above.
        source.window = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(desc.surface));
        return make_surface(instance, &source, label);
    }
    default: return {};
    }
}

wgpu::Surface create_window_surface(const wgpu::Instance& instance, SDL_Window* window, const char* label) {
    if (window == nullptr || !instance) return {};
    // The returned source is not owned here: it lies in static storage and is used up by
    // make_surface before another call can refill it.
    wgpu::ChainedStruct* source = utils::SetupWindowAndGetSurfaceDescriptor(window);
    if (source == nullptr) return {};
    return make_surface(instance, source, label);
}

namespace utils {
namespace {

// Static because their addresses are returned to the caller. There is one of each kind, so a later
// call for the same driver overwrites what an earlier pointer leads to, and calls must not
// overlap.
wgpu::SurfaceSourceWaylandSurface s_wayland{};
wgpu::SurfaceSourceXlibWindow s_xlib{};

}  // namespace

// The driver SDL is running on decides which handles the window has; any driver but Wayland and
// X11 yields null.
wgpu::ChainedStruct* SetupWindowAndGetSurfaceDescriptor(SDL_Window* window) {
    const char* driver = SDL_GetCurrentVideoDriver();
    if (window == nullptr || driver == nullptr) return nullptr;
    const SDL_PropertiesID props = SDL_GetWindowProperties(window);
    if (std::strcmp(driver, "wayland") == 0) {
        // Resetting first drops the handles and chain pointer left by an earlier window.
        s_wayland = {};
        s_wayland.display = SDL_GetPointerProperty(props, SDL_PROP_WINDOW_WAYLAND_DISPLAY_POINTER, nullptr);
        s_wayland.surface = SDL_GetPointerProperty(props, SDL_PROP_WINDOW_WAYLAND_SURFACE_POINTER, nullptr);
        return &s_wayland;
    }
    if (std::strcmp(driver, "x11") == 0) {
        s_xlib = {};
        s_xlib.display = SDL_GetPointerProperty(props, SDL_PROP_WINDOW_X11_DISPLAY_POINTER, nullptr);
        s_xlib.window = static_cast<uint64_t>(SDL_GetNumberProperty(props, SDL_PROP_WINDOW_X11_WINDOW_NUMBER, 0));
        return &s_xlib;
    }
    return nullptr;
}

}  // namespace utils
}  // namespace kiln::webgpu
