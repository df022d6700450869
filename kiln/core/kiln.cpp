/*
 * Implements the C entry points that start the layer, pump events, bracket a frame and shut down.
 * kiln_initialize copies the caller's record into g_config, which the later calls read and update,
 * and choose_backend settles window and device together. A frame then runs from kiln_update
 * through kiln_begin_frame to kiln_end_frame, which drains the FIFO, records the present and
 * submits. g_imguiFrame carries from begin to end whether an ImGui frame was opened.
 */
#include "kiln/core/kiln.h"

#include "kiln/core/config.h"
#include "kiln/core/imgui.h"
#include "kiln/core/kiln_internal.h"
#include "kiln/core/log.h"
#include "kiln/core/thread.h"
#include "kiln/core/time.h"
#include "kiln/core/window.h"
#include "kiln/gfx/efb.h"
#include "kiln/gfx/frame.h"
#include "kiln/gfx/gpu.h"
#include "kiln/gfx/present_target.h"
#include "kiln/gfx/recorder.h"
#include "kiln/gfx/render_worker.h"
#include "kiln/gx/texture.h"
#include "kiln/webgpu/gpu.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace kiln {

KilnStartupConfig g_config{};
int32_t g_sdlCustomEventsStart = 0;

namespace {

constexpr Module Log{"kiln"};

constexpr KilnBackend PreferredBackendOrder[] = {KILN_BACKEND_VULKAN, KILN_BACKEND_OPENGLES, KILN_BACKEND_NULL};

bool g_initialFrame = false;
bool g_gamepadInitialized = false;
bool g_imguiFrame = false;
std::mutex g_surfaceChangeMutex;

// Backing storage for the path and name pointers in g_config; assigning to one of these can
// invalidate pointers already handed out in KilnStartupInfo.
std::string s_appName;
std::string s_configPath;
std::string s_cachePath;
std::string s_basePath;

// SDL allocates the returned path, so it is copied and then freed here; a failed lookup gives an
// empty string.
std::string pref_path(const char* appName) {
    char* path = SDL_GetPrefPath(nullptr, appName);
    std::string result = path != nullptr ? path : "";
    SDL_free(path);
    return result;
}

// Reads the caller's pointers first and repoints g_config at the copies last, so the caller may
// free its strings once kiln_initialize returns. s_appName has to be set first because both
// preference paths are built from it.
void own_strings() {
    s_appName = g_config.appName != nullptr ? g_config.appName : "Kiln";
    s_configPath = g_config.configPath != nullptr ? std::string(g_config.configPath) : pref_path(s_appName.c_str());
    s_cachePath = g_config.cachePath != nullptr ? std::string(g_config.cachePath) : pref_path(s_appName.c_str());
    if (g_config.basePath != nullptr) {
        s_basePath = g_config.basePath;
    } else {
        // Unlike the preference path, this string belongs to SDL and must not be freed.
        const char* base = SDL_GetBasePath();
        s_basePath = base != nullptr ? base : "";
    }
    g_config.appName = s_appName.c_str();
    g_config.configPath = s_configPath.c_str();
    g_config.cachePath = s_cachePath.c_str();
    g_config.basePath = s_basePath.c_str();
}

// Tries the requested back end first and then the fixed order: asking for KILN_BACKEND_METAL gives
// Metal, Vulkan, OpenGL ES, null, while KILN_BACKEND_AUTO adds nothing in front.
KilnBackend choose_backend() {
    const bool ownWindow = g_config.surface.type == KILN_SURFACE_SDL_WINDOW;
    std::vector<KilnBackend> candidates;
    if (g_config.backend != KILN_BACKEND_AUTO) candidates.push_back(g_config.backend);
    candidates.insert(candidates.end(), std::begin(PreferredBackendOrder), std::end(PreferredBackendOrder));
    for (const KilnBackend candidate : candidates) {
        // The window is made for one particular back end, so each candidate gets its own, and it
        // is destroyed again when the device fails.
        if (ownWindow && !window::create_window(candidate)) continue;
        if (webgpu::initialize(candidate, g_config.allowSoftwareAdapter)) return candidate;
        if (ownWindow) window::destroy_window();
    }
    Log.fatal("Error initializing graphics for surface type {}", static_cast<uint32_t>(g_config.surface.type));
}

// Runs at start-up and again in each begun frame, because the present target may only arrive later
// through kiln_set_surface. Without an SDL window, ImGui is set up only if the host supplied a
// callback.
void create_imgui_if_needed(const KilnWindowSize& size) {
    if (gfx::xfb_target() == 0 || imgui::is_initialized()) return;
    if (window::get_sdl_window() == nullptr && g_config.imguiInitCallback == nullptr) return;
    imgui::create_context();
    // Called between context creation and initialization, so the host's callback finds a context
    // to configure.
    if (g_config.imguiInitCallback != nullptr) g_config.imguiInitCallback(&size);
    imgui::initialize();
}

void submit_frame(wgpu::CommandEncoder& encoder, gfx::AfterSubmitCallbacks callbacks) {
    wgpu::CommandBufferDescriptor desc{};
    desc.label = "Redraw command buffer";
    const wgpu::CommandBuffer buffer = encoder.Finish(&desc);
    webgpu::g_queue.Submit(1, &buffer);
    // Runs once the queue has the commands, which does not mean that the GPU has finished them.
    for (const auto& callback : callbacks) {
        if (callback) callback();
    }
}

}  // namespace

std::span<const KilnBackend> preferred_backend_order() { return PreferredBackendOrder; }

gx::fifo::ProcessingMode fifo_processing_mode(uint32_t value) {
    switch (value) {
    case 1: return gx::fifo::ProcessingMode::Inline;
    case 2: return gx::fifo::ProcessingMode::Deferred;
    default: return gx::fifo::ProcessingMode::Threaded;
    }
}

}  // namespace kiln

namespace kiln::input::detail {

void (*wpad_update)() = nullptr;
void (*wpad_shutdown)() = nullptr;

}  // namespace kiln::input::detail

using namespace kiln;

extern "C" {

KilnStartupInfo kiln_initialize(const KilnStartupConfig* config) {
    // Must precede the first log line, since log_enabled and log_internal take the level and
    // callback from g_config.
    g_config = *config;
    Log.info("Kiln initializing");
    log_system_information();

    own_strings();
    if (g_config.msaaSamples == 0) g_config.msaaSamples = 1;
    if (g_config.maxTextureAnisotropy == 0) g_config.maxTextureAnisotropy = 16;

    gfx::efb::initialize(g_config.surface);
    if (!window::initialize()) Log.fatal("Error initializing window");

    g_sdlCustomEventsStart = 0;
    // Without SDL's event subsystem the start stays 0, meaning no numbers are reserved. Otherwise
    // two consecutive ones are: a first of 0x8000 reserves 0x8000 and 0x8001.
    if (SDL_WasInit(SDL_INIT_EVENTS) != 0) {
        // SDL 3 reports running out of user events as 0.
        const Uint32 first = SDL_RegisterEvents(2);
        if (first == 0) Log.fatal("Failed to allocate user events: {}", SDL_GetError());
        g_sdlCustomEventsStart = static_cast<int32_t>(first);
    }
    if (!window::initialize_event_watch()) Log.fatal("Error initializing SDL event watch");

    const KilnBackend backend = choose_backend();

    // Tests the type WebGPU ended up with, not the requested one, so a fallback to the null back
    // end also gets an SDL renderer.
    if (g_config.surface.type == KILN_SURFACE_SDL_WINDOW && webgpu::g_backendType == wgpu::BackendType::Null &&
        !window::create_renderer()) {
        Log.fatal("Failed to initialize SDL renderer: {}", SDL_GetError());
    }

    window::show_window();
    thread::set_current({"Main thread", 1, 1});

    gfx::initialize();
    gx::fifo::init(fifo_processing_mode(g_config.fifoProcessing));

    const KilnWindowSize size = window::get_window_size();
    Log.info("Using framebuffer size {}x{} scale {}", size.fbWidth, size.fbHeight, size.scale);
    create_imgui_if_needed(size);

    g_initialFrame = true;
    // Replaces the request with the actual choice, which kiln_get_backend reports from here on.
    g_config.backend = backend;
    KilnStartupInfo info{};
    info.backend = backend;
    info.configPath = g_config.configPath;
    info.cachePath = g_config.cachePath;
    info.window = window::get_sdl_window();
    info.windowSize = size;
    return info;
}

// Stops the sources of work before what they use: the FIFO, then the render worker, then ImGui and
// graphics, then the device, with the window last.
void kiln_shutdown(void) {
    if (input::detail::wpad_shutdown != nullptr) input::detail::wpad_shutdown();
    gx::fifo::shutdown();
    gfx::render_worker::synchronize();
    imgui::shutdown();
    gfx::shutdown();
    webgpu::shutdown();
    if (g_gamepadInitialized) {
        gamepad::shutdown();
        g_gamepadInitialized = false;
    }
    window::shutdown();
    g_initialFrame = false;
    g_imguiFrame = false;
}

const KilnEvent* kiln_update(void) {
    // Gamepads start on the first update after initialization, not during it. The check is made
    // once, and kiln_shutdown relies on g_gamepadInitialized to know whether there is anything to
    // undo.
    if (g_initialFrame) {
        g_initialFrame = false;
        if (window::surface_type() != KILN_SURFACE_NONE) {
            gamepad::initialize();
            g_gamepadInitialized = true;
        }
    }
    const KilnEvent* events = window::poll_events();
    if (input::detail::wpad_update != nullptr) input::detail::wpad_update();
    return events;
}

bool kiln_begin_frame(void) {
    if (!window::prepare_frame()) return false;
    gx::update();
    if (!gfx::begin_frame()) return false;
    const KilnWindowSize size = window::get_window_size();
    create_imgui_if_needed(size);
    const gfx::efb::State state = gfx::efb::applied_state();
    // Remembered so that kiln_end_frame freezes ImGui only if new_frame was called for this frame.
    g_imguiFrame = state.presentTarget.state && imgui::is_initialized();
    if (g_imguiFrame) imgui::new_frame(size);
    gx::fifo::begin_frame();
    return true;
}

void kiln_end_frame(void) {
    // Commands still queued must be decoded before the frame is closed, or their draws would miss
    // it.
    gx::fifo::drain();
    gx::fifo::end_frame();
    gx::texture::end_frame();
    gfx::finish();
    imgui::DrawData drawData;
    if (g_imguiFrame) {
        drawData = imgui::freeze();
        g_imguiFrame = false;
    }
    gfx::detail::record_xfb_present(std::move(drawData), wgpu::BindGroup(), false);
    gfx::end_frame(submit_frame);
}

SDL_Window* kiln_get_window(void) { return window::get_sdl_window(); }

KilnWindowSize kiln_get_window_size(void) { return window::get_window_size(); }

void kiln_set_surface_size(uint32_t width, uint32_t height, float scale) {
    if (window::surface_type() == KILN_SURFACE_SDL_WINDOW) {
        Log.warn("kiln_set_surface_size: use VISetWindowSize for SDL managed windows");
        return;
    }
    // Read before the resize, because queue_size_events needs both the old and the new size.
    const KilnWindowSize before = gfx::efb::pending_size();
    gfx::resize_present_target(gfx::xfb_target(), width, height, scale);
    gfx::efb::set_display_size(width, height, scale);
    window::queue_size_events(before, gfx::efb::pending_size());
}

bool kiln_set_surface(const KilnSurfaceDesc* desc) {
    std::lock_guard lock(g_surfaceChangeMutex);
    KilnSurfaceDesc surface{};
    surface.type = KILN_SURFACE_NONE;
    if (desc != nullptr) surface = *desc;
    // Before the device exists the call fails and changes nothing.
    if (!webgpu::g_device) return false;
    const KilnWindowSize before = gfx::efb::pending_size();
    const bool replaced = gfx::present::replace_xfb_surface(surface);
    if (replaced) {
        window::set_surface_type(surface.type);
        window::queue_size_events(before, gfx::efb::pending_size());
    }
    return replaced;
}

KilnBackend kiln_get_backend(void) { return g_config.backend; }

// Returns the static fallback order without probing the machine; the caller must not free it.
const KilnBackend* kiln_get_available_backends(size_t* count) {
    if (count != nullptr) *count = std::size(PreferredBackendOrder);
    return PreferredBackendOrder;
}

void kiln_set_log_level(KilnLogLevel level) {
    // Pairs with the load in log_enabled; relaxed order is enough because the level guards no
    // other data.
    std::atomic_ref(g_config.logLevel).store(level, std::memory_order_relaxed);
}

void kiln_set_pause_on_focus_lost(bool pause) { g_config.pauseOnFocusLost = pause; }

void kiln_set_background_input(bool enabled) {
    g_config.allowJoystickBackgroundEvents = enabled;
    window::set_background_input(enabled);
}

void kiln_set_timescale(float scale) { time::set_scale(scale); }

float kiln_get_timescale(void) { return time::scale(); }

}  // extern "C"
