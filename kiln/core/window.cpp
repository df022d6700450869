/*
 * Starts SDL, owns the game window and its renderer, and turns SDL events into one list of
 * KilnEvent records per poll. initialize starts the subsystems that the later window, renderer and
 * event steps rely on, and shutdown takes them down again. poll_events feeds SDL events to
 * process_event, which also follows size and pause changes. The pause state comes from the window
 * flags, the surface-ready flag and the focus history; it drives the game clock and decides
 * whether polling blocks. Frame-buffer changes travel through SDL's queue when there is a window
 * and through a mutex-guarded list otherwise.
 */
#include "kiln/core/window.h"

#include "kiln/core/config.h"
#include "kiln/core/log.h"
#include "kiln/core/imgui.h"
#include "kiln/gfx/efb.h"
#include "kiln/gfx/present_target.h"
#include "kiln/core/time.h"
#include "kiln/input/gamepad.h"
#include "kiln/input/sdl_input.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace kiln::window {
namespace {

constexpr Module Log{"kiln::window"};

SDL_Window* g_window = nullptr;
SDL_Renderer* g_renderer = nullptr;
// Set only after SDL_InitSubSystem succeeds, so shutdown quits exactly what was started, even when
// a later step of initialize failed.
SDL_InitFlags g_initializedSubsystems = 0;
KilnWindowSize g_windowSize{};
// The pause state last reported to the game. process_event compares against it, so PAUSED and
// UNPAUSED go out on a change and not with every event.
bool g_lastPaused = false;
bool g_gotFocus = false;
KilnSurfaceType g_surfaceType = KILN_SURFACE_SDL_WINDOW;
// Atomic because set_surface_ready may run on any thread while the main thread reads the flag.
std::atomic<bool> g_surfaceReady{true};
bool g_eventWatchInstalled = false;

std::mutex g_eventMutex;
std::vector<KilnEvent> g_pendingEvents;  // guarded by g_eventMutex
// Filled and handed out on the main thread, so it needs no lock; entries from other threads reach
// it only through g_pendingEvents at the start of a poll.
std::vector<KilnEvent> g_events;
std::deque<std::string> g_eventStrings;  // a deque keeps the copies in place while it grows

// The scale is compared exactly, so the smallest change of scale counts as a new size.
bool same_size(const KilnWindowSize& a, const KilnWindowSize& b) {
    return a.width == b.width && a.height == b.height && a.fbWidth == b.fbWidth && a.fbHeight == b.fbHeight &&
           a.surfaceWidth == b.surfaceWidth && a.surfaceHeight == b.surfaceHeight && a.scale == b.scale;
}

KilnEvent make_event(KilnEventKind kind) {
    KilnEvent event{};
    event.kind = kind;
    return event;
}

KilnEvent size_event(KilnEventKind kind, const KilnWindowSize& size) {
    KilnEvent event = make_event(kind);
    event.windowSize = size;
    return event;
}

// False means that SDL refused the hint and the environment holds no value for it; initialize then
// gives up.
bool set_hint(const char* name, const char* value) {
    if (SDL_SetHint(name, value)) return true;
    // A hint the environment gives outranks the program's: the player's value stands and the window still opens.
    if (const char* given = SDL_getenv(name); given != nullptr) {
        Log.warn("{} is \"{}\" in the environment, which is kept (the window would set \"{}\")", name, given, value);
        return true;
    }
    Log.error("Error setting {}: {}", name, SDL_GetError());
    return false;
}

bool events_running() { return (SDL_WasInit(SDL_INIT_EVENTS) & SDL_INIT_EVENTS) != 0; }

bool SDLCALL lifecycle_watch(void*, SDL_Event*) { return true; }

// Brings the cached size and the renderer in line with the window. refresh_window_size does the
// measuring and also resizes the SDL present target when one is in use; an unchanged size ends the
// work before the renderer is touched.
void update_size() {
    const KilnWindowSize size = refresh_window_size();
    if (same_size(size, g_windowSize)) return;
    // The cached scale is zero until the first update, so the first real scale is stored without
    // being logged as a change.
    if (size.scale != g_windowSize.scale && g_windowSize.scale > 0.0f) Log.info("Display scale changed to {}", size.scale);
    g_windowSize = size;
    if (g_renderer != nullptr) {
        SDL_SetRenderLogicalPresentation(g_renderer, static_cast<int>(size.surfaceWidth),
                                         static_cast<int>(size.surfaceHeight), SDL_LOGICAL_PRESENTATION_DISABLED);
        SDL_SetRenderScale(g_renderer, size.scale, size.scale);
    }
}

// SDL owns the strings of a drop event and may free them while the game still reads the raw event
// from the list. They are copied and the event's pointers turned to the copies, which live until
// the next poll.
void keep_drop_strings(SDL_Event& event) {
    switch (event.type) {
    case SDL_EVENT_DROP_FILE:
    case SDL_EVENT_DROP_TEXT:
    case SDL_EVENT_DROP_BEGIN:
    case SDL_EVENT_DROP_COMPLETE:
    case SDL_EVENT_DROP_POSITION:
        if (event.drop.source != nullptr) event.drop.source = g_eventStrings.emplace_back(event.drop.source).c_str();
        if (event.drop.data != nullptr) event.drop.data = g_eventStrings.emplace_back(event.drop.data).c_str();
        break;
    default: break;
    }
}

// Adds up to three entries for one SDL event, in this order: a translated event, a pause change
// and, in every case, the raw KILN_EVENT_SDL copy. The event is taken by value because
// keep_drop_strings rewrites its pointers.
void process_event(SDL_Event event) {
    SDL_Window* eventWindow = SDL_GetWindowFromEvent(&event);
    // An event that belongs to no window, such as a device event, counts as ours. One for another
    // window skips input routing, ImGui and the pause check but still reaches the game in raw
    // form.
    const bool ours = eventWindow == nullptr || (g_window != nullptr && eventWindow == g_window);
    bool routed = false;
    if (ours) {
        // An event is either routed to the input layer or shown to ImGui, never both.
        routed = input::sdl::is_routed_event(event);
        if (!routed) imgui::process_event(event);
    }

    const auto custom = static_cast<Uint32>(g_sdlCustomEventsStart);
    // A start of zero means there is no custom range. FrameBufferChange has offset 0, so without
    // this guard an event of type 0 would match it.
    if (g_sdlCustomEventsStart != 0 && event.type == custom + static_cast<Uint32>(CustomEvent::FrameBufferChange)) {
        update_size();
        g_events.push_back(size_event(KILN_EVENT_WINDOW_RESIZED, refresh_window_size()));
    } else {
        switch (event.type) {
        case SDL_EVENT_QUIT: g_events.push_back(make_event(KILN_EVENT_QUIT)); break;
        case SDL_EVENT_WINDOW_CLOSE_REQUESTED:
            if (ours) g_events.push_back(make_event(KILN_EVENT_QUIT));
            break;
        case SDL_EVENT_WINDOW_MOVED:
            if (ours) {
                KilnEvent moved = make_event(KILN_EVENT_WINDOW_MOVED);
                moved.position = {event.window.data1, event.window.data2};
                g_events.push_back(moved);
            }
            break;
        case SDL_EVENT_WINDOW_PIXEL_SIZE_CHANGED:
            if (ours) {
                update_size();
                g_events.push_back(size_event(KILN_EVENT_WINDOW_RESIZED, refresh_window_size()));
            }
            break;
        case SDL_EVENT_WINDOW_DISPLAY_SCALE_CHANGED:
            if (ours) {
                update_size();
                g_events.push_back(size_event(KILN_EVENT_DISPLAY_SCALE_CHANGED, refresh_window_size()));
            }
            break;
        case SDL_EVENT_WINDOW_FOCUS_GAINED:
            if (ours) input::detail::focus_gained();
            break;
        case SDL_EVENT_WINDOW_FOCUS_LOST:
            if (ours) input::detail::focus_lost();
            break;
        case SDL_EVENT_MOUSE_WHEEL:
            if (ours) gamepad::set_mouse_scroll(event.wheel.x, event.wheel.y);
            break;
        case SDL_EVENT_GAMEPAD_ADDED: {
            const uint32_t id = gamepad::add_controller(event.gdevice.which);
            if (id != 0 && id != 0xFFFFFFFFu) input::sdl::gamepad_added(id);
            KilnEvent added = make_event(KILN_EVENT_CONTROLLER_ADDED);
            added.id = id;
            g_events.push_back(added);
            break;
        }
        case SDL_EVENT_GAMEPAD_REMOVED: {
            input::sdl::gamepad_removed(event.gdevice.which);
            gamepad::remove_controller(event.gdevice.which);
            KilnEvent removed = make_event(KILN_EVENT_CONTROLLER_REMOVED);
            removed.id = event.gdevice.which;
            g_events.push_back(removed);
            break;
        }
        case SDL_EVENT_GAMEPAD_REMAPPED: input::sdl::gamepad_remapped(event.gdevice.which); break;
        default: break;
        }
    }

    if (routed) input::sdl::dispatch(event);

    if (ours) {
        // The check reads the window's present flags instead of the event's type, so one place
        // covers focus, minimising, hiding and the SurfaceReady wake-up, which has no case of its
        // own above.
        const bool paused = is_paused();
        if (paused != g_lastPaused) {
            g_lastPaused = paused;
            // This bit follows is_paused as a whole and so is also set while the surface is not
            // ready. set_surface_ready drives the surface bit separately, and the game clock runs
            // only when both are clear.
            time::internal::set_pause_reason(time::internal::PauseReasonWindow, paused);
            g_events.push_back(make_event(paused ? KILN_EVENT_PAUSED : KILN_EVENT_UNPAUSED));
        }
    }

    keep_drop_strings(event);
    KilnEvent raw = make_event(KILN_EVENT_SDL);
    raw.sdl = event;
    g_events.push_back(raw);
}

}  // namespace

namespace detail {

// Works on its arguments alone and returns the new focus history for the caller to store. A
// typical run with pauseOnFocusLost set: hidden gives paused; shown but not yet focused gives
// running; focused gives running and gotFocus true; focus lost then gives paused.
PauseDecision decide_pause(const PauseInputs& in, bool gotFocus) {
    // With another surface type, no window, or a window that is not presented to, there is no
    // pause, and so poll_events does not block waiting for an event.
    if (in.surfaceType != KILN_SURFACE_SDL_WINDOW || !in.hasWindow || !in.presentsToWindow) return {false, gotFocus};
    if (!in.surfaceReady || in.hidden) return {true, gotFocus};
    // Until the window has had focus once, missing focus is no reason to pause, even if it is
    // minimised. Otherwise a window that opens in the background would stop at once.
    if (!gotFocus) {
        if (!in.focused) return {false, false};
        gotFocus = true;
    }
    // Minimising pauses only when pauseOnFocusLost is set, whereas the hidden and not-ready cases
    // above ignore that setting.
    return {(in.minimized || !in.focused) && in.pauseOnFocusLost, gotFocus};
}

// A nonzero surface side overrides the configured one, each side on its own. If either result is
// still zero, both are replaced: 1920 x 0 gives 1280 x 960. Otherwise each side is raised to its
// own minimum, so 320 x 1080 gives 640 x 1080.
WindowExtent window_extent(const KilnStartupConfig& config) {
    const uint32_t width = config.surface.width != 0 ? config.surface.width : config.windowWidth;
    const uint32_t height = config.surface.height != 0 ? config.surface.height : config.windowHeight;
    if (width == 0 || height == 0) return {1280, 960};
    return {std::max(static_cast<int32_t>(width), 640), std::max(static_cast<int32_t>(height), 480)};
}

}  // namespace detail

// Starts only what the surface type needs: video and events for an SDL window, events alone for
// other types, and no subsystem for KILN_SURFACE_NONE. A false return leaves the finished steps in
// place for shutdown to undo.
bool initialize() {
    g_surfaceType = g_config.surface.type;
    if (!set_hint("SDL_ORIENTATIONS", "LandscapeLeft LandscapeRight")) return false;
    if (g_surfaceType != KILN_SURFACE_NONE) {
        const SDL_InitFlags flags =
            g_surfaceType == KILN_SURFACE_SDL_WINDOW ? SDL_INIT_VIDEO | SDL_INIT_EVENTS : SDL_INIT_EVENTS;
        if (!SDL_InitSubSystem(flags)) {
            Log.error("Error initializing SDL: {}", SDL_GetError());
            return false;
        }
        g_initializedSubsystems = flags;
    }
    // Readiness matters only for an SDL window. Forcing the flag true for the other types keeps a
    // false value set earlier from stopping the game clock.
    if (g_surfaceType != KILN_SURFACE_SDL_WINDOW) g_surfaceReady = true;
    time::internal::set_pause_reason(time::internal::PauseReasonSurface, !g_surfaceReady);

    const char* appName = g_config.appName != nullptr ? g_config.appName : "Kiln";
    if (!set_hint("SDL_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR", "0") ||
        !set_hint("SDL_SCREENSAVER_INHIBIT_ACTIVITY_NAME", appName) ||
        !set_hint("SDL_JOYSTICK_HIDAPI_GAMECUBE_RUMBLE_BRAKE", "1") || !set_hint("SDL_TOUCH_MOUSE_EVENTS", "0") ||
        !set_hint("SDL_MOUSE_TOUCH_EVENTS", "0")) {
        return false;
    }
    // The screen saver belongs to SDL's video subsystem, so the call is skipped when only events
    // were started.
    if ((g_initializedSubsystems & SDL_INIT_VIDEO) != 0 && !SDL_DisableScreenSaver()) {
        Log.error("Error disabling screensaver: {}", SDL_GetError());
        return false;
    }
    if (g_config.allowJoystickBackgroundEvents && !set_hint("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "1")) return false;
    return true;
}

bool initialize_event_watch() {
    // Without a subsystem there are no events to watch; this counts as success so that start-up
    // can go on.
    if (g_initializedSubsystems == 0) return true;
    if (!SDL_AddEventWatch(lifecycle_watch, nullptr)) {
        Log.error("Error adding SDL event watch: {}", SDL_GetError());
        return false;
    }
    g_eventWatchInstalled = true;
    return true;
}

// Gathers the settings in an SDL property set and creates the window from it. The window starts
// hidden, so the title, icon and minimum size are in place before show_window reveals it; until
// then is_paused treats a window that is presented to as paused.
bool create_window(KilnBackend backend) {
    const detail::WindowExtent extent = detail::window_extent(g_config);
    int64_t x = g_config.windowPosX;
    int64_t y = g_config.windowPosY;
    // One negative coordinate drops both: x = 100 with y = -1 leaves the whole placement to the
    // system.
    if (x < 0 || y < 0) x = y = SDL_WINDOWPOS_UNDEFINED;
    SDL_WindowFlags flags = SDL_WINDOW_HIDDEN | SDL_WINDOW_RESIZABLE | SDL_WINDOW_HIGH_PIXEL_DENSITY;
    if (g_config.startFullscreen) flags |= SDL_WINDOW_FULLSCREEN;

    const SDL_PropertiesID props = SDL_CreateProperties();
    // Early returns before the window is created go through here, since nothing else would free
    // the property set. The error text is read first, before another SDL call can replace it.
    const auto failed = [&](const char* name) {
        Log.error("Failed to set {}: {}", name, SDL_GetError());
        SDL_DestroyProperties(props);
        return false;
    };
    const char* title = g_config.appName != nullptr ? g_config.appName : "Kiln";
    if (!SDL_SetStringProperty(props, SDL_PROP_WINDOW_CREATE_TITLE_STRING, title)) {
        return failed(SDL_PROP_WINDOW_CREATE_TITLE_STRING);
    }
    if (!SDL_SetNumberProperty(props, SDL_PROP_WINDOW_CREATE_X_NUMBER, x)) return failed(SDL_PROP_WINDOW_CREATE_X_NUMBER);
    if (!SDL_SetNumberProperty(props, SDL_PROP_WINDOW_CREATE_Y_NUMBER, y)) return failed(SDL_PROP_WINDOW_CREATE_Y_NUMBER);
    if (!SDL_SetNumberProperty(props, SDL_PROP_WINDOW_CREATE_WIDTH_NUMBER, extent.width)) {
        return failed(SDL_PROP_WINDOW_CREATE_WIDTH_NUMBER);
    }
    if (!SDL_SetNumberProperty(props, SDL_PROP_WINDOW_CREATE_HEIGHT_NUMBER, extent.height)) {
        return failed(SDL_PROP_WINDOW_CREATE_HEIGHT_NUMBER);
    }
    if (!SDL_SetNumberProperty(props, SDL_PROP_WINDOW_CREATE_FLAGS_NUMBER, static_cast<Sint64>(flags))) {
        return failed(SDL_PROP_WINDOW_CREATE_FLAGS_NUMBER);
    }
    // Tells SDL that the graphics context is made outside it, unless the backend maps to Null.
    if (!SDL_SetBooleanProperty(props, SDL_PROP_WINDOW_CREATE_EXTERNAL_GRAPHICS_CONTEXT_BOOLEAN,
                                webgpu::to_wgpu_backend(backend) != wgpu::BackendType::Null)) {
        return failed(SDL_PROP_WINDOW_CREATE_EXTERNAL_GRAPHICS_CONTEXT_BOOLEAN);
    }
    g_window = SDL_CreateWindowWithProperties(props);
    SDL_DestroyProperties(props);
    if (g_window == nullptr) {
        Log.error("Failed to create window: {}", SDL_GetError());
        return false;
    }

    input::sdl::initialize_text_input();
    // The same floor as in window_extent, so the user cannot shrink the window below the smallest
    // size it can open with.
    SDL_SetWindowMinimumSize(g_window, 640, 480);

    if (g_config.iconRGBA8 != nullptr) {
        // The masks put red in the lowest byte of a 32-bit pixel, which on a little-endian machine
        // is the byte order R, G, B, A.
        const SDL_PixelFormat format = SDL_GetPixelFormatForMasks(32, 0xFF, 0xFF00, 0xFF0000, 0xFF000000);
        // The surface borrows the configuration's pixels, so destroying it below leaves them
        // alone. The last argument is the row length in bytes: an icon 64 pixels wide has rows of
        // 256.
        SDL_Surface* icon = SDL_CreateSurfaceFrom(static_cast<int>(g_config.iconWidth),
                                                  static_cast<int>(g_config.iconHeight), format,
                                                  const_cast<uint8_t*>(g_config.iconRGBA8),
                                                  static_cast<int>(g_config.iconWidth * 4));
        if (icon == nullptr) Log.fatal("Failed to create icon surface: {}", SDL_GetError());
        if (!SDL_SetWindowIcon(g_window, icon)) Log.warn("Failed to set window icon: {}", SDL_GetError());
        SDL_DestroySurface(icon);
    }
    return true;
}

// Needs the window from create_window. Failures are collected in ok instead of returning early, so
// the property set is destroyed on one common path. The vsync value of -1 asks SDL for adaptive
// vsync.
bool create_renderer() {
    if (g_window == nullptr) return false;
    const SDL_PropertiesID props = SDL_CreateProperties();
    bool ok = true;
    if (!SDL_SetPointerProperty(props, SDL_PROP_RENDERER_CREATE_WINDOW_POINTER, g_window)) {
        Log.error("Failed to set {}: {}", SDL_PROP_RENDERER_CREATE_WINDOW_POINTER, SDL_GetError());
        ok = false;
    } else if (!SDL_SetNumberProperty(props, SDL_PROP_RENDERER_CREATE_PRESENT_VSYNC_NUMBER, -1)) {
        Log.error("Failed to set {}: {}", SDL_PROP_RENDERER_CREATE_PRESENT_VSYNC_NUMBER, SDL_GetError());
        ok = false;
    }
    if (ok) {
        g_renderer = SDL_CreateRendererWithProperties(props);
        if (g_renderer == nullptr) Log.error("Failed to create renderer: {}", SDL_GetError());
    }
    SDL_DestroyProperties(props);
    return g_renderer != nullptr;
}

void show_window() {
    if (g_window != nullptr && !SDL_ShowWindow(g_window)) Log.warn("Failed to show window: {}", SDL_GetError());
}

// The renderer is bound to the window and goes first. The text input code is told while the window
// still exists. Cleared pointers make a second call harmless.
void destroy_window() {
    if (g_renderer != nullptr) {
        SDL_DestroyRenderer(g_renderer);
        g_renderer = nullptr;
    }
    if (g_window != nullptr) {
        input::detail::text_window_destroyed();
        SDL_DestroyWindow(g_window);
        g_window = nullptr;
    }
}

// The order matters: the window and the screen saver call need the video subsystem, so the
// subsystems are quit after both. The cached size, pause state and focus history are then reset,
// so a later window starts afresh.
void shutdown() {
    if (g_eventWatchInstalled) {
        SDL_RemoveEventWatch(lifecycle_watch, nullptr);
        g_eventWatchInstalled = false;
    }
    destroy_window();
    if ((g_initializedSubsystems & SDL_INIT_VIDEO) != 0 && !SDL_EnableScreenSaver()) {
        Log.warn("Error enabling screensaver: {}", SDL_GetError());
    }
    if (g_initializedSubsystems != 0) SDL_QuitSubSystem(g_initializedSubsystems);
    g_initializedSubsystems = 0;
    g_windowSize = {};
    g_lastPaused = false;
    g_gotFocus = false;
    std::lock_guard lock(g_eventMutex);
    g_pendingEvents.clear();
}

// Builds the list in a fixed order: events queued from other threads, then what SDL delivers, then
// the terminator. A size event queued after the first block has run waits for the next poll.
const KilnEvent* poll_events() {
    {
        std::lock_guard lock(g_eventMutex);
        g_events = std::move(g_pendingEvents);
        // A moved-from vector has unspecified contents, so it is emptied explicitly.
        g_pendingEvents.clear();
    }
    // The previous list, whose raw events pointed at these strings, was replaced just above.
    g_eventStrings.clear();
    // Wheel movement lasts for one poll: it is zeroed here and set again only if a wheel event
    // arrives below.
    gamepad::set_mouse_scroll(0.0f, 0.0f);

    if (events_running()) {
        SDL_Event event;
        // While paused, the call sleeps until an event arrives instead of spinning. Whatever is to
        // end the pause must therefore produce an SDL event, which is why set_surface_ready pushes
        // one.
        if (is_paused()) {
            if (SDL_WaitEvent(&event)) process_event(event);
            else Log.warn("SDL_WaitEvent failed: {}", SDL_GetError());
        }
        while (SDL_PollEvent(&event)) process_event(event);
    }

    input::reconcile();
    input::sdl::update_cursor();
    // The terminator is added last and data() is taken after it, because a further push_back could
    // move the storage.
    g_events.push_back(make_event(KILN_EVENT_NONE));
    return g_events.data();
}

// Not a pure query: it samples the window flags and stores the updated focus history in
// g_gotFocus, so it belongs on the main thread.
bool is_paused() {
    detail::PauseInputs in{};
    in.surfaceType = g_surfaceType;
    in.hasWindow = g_window != nullptr;
    in.presentsToWindow = in.hasWindow && gfx::present::is_sdl_xfb();
    in.surfaceReady = g_surfaceReady;
    if (in.hasWindow) {
        const SDL_WindowFlags flags = SDL_GetWindowFlags(g_window);
        in.hidden = (flags & SDL_WINDOW_HIDDEN) != 0;
        in.minimized = (flags & SDL_WINDOW_MINIMIZED) != 0;
        in.focused = (flags & SDL_WINDOW_INPUT_FOCUS) != 0;
    }
    in.pauseOnFocusLost = g_config.pauseOnFocusLost;
    const detail::PauseDecision decision = detail::decide_pause(in, g_gotFocus);
    g_gotFocus = decision.gotFocus;
    return decision.paused;
}

// Tells whether a frame can be presented. Without an SDL present target the answer is yes at once;
// with one, the window must exist, be ready and not be paused, and the target must be obtainable.
bool prepare_frame() {
    if (!gfx::present::is_sdl_xfb()) return true;
    if (g_window == nullptr || !g_surfaceReady) {
        // The surfaces are released only when there is no window or it is not ready; an ordinary
        // pause keeps them for the next frame.
        gfx::present::release_sdl_surfaces("not presentable");
        return false;
    }
    return !is_paused() && gfx::present::ensure_sdl_target();
}

// The size the last committed frame was prepared with, which can lag behind the window until the
// next commit; refresh_window_size measures the window now.
KilnWindowSize get_window_size() { return gfx::efb::applied_size(); }

// Combines the size in window units, the size in pixels and the display scale. A window of 1280 x
// 960 units on a display with two pixels per unit has a surface of 2560 x 1920. The frame-buffer
// fields go in as zero and are filled by resolve_size.
KilnWindowSize refresh_window_size() {
    if (g_window == nullptr) return gfx::efb::pending_size();
    int width = 0;
    int height = 0;
    if (!SDL_GetWindowSize(g_window, &width, &height)) Log.fatal("Failed to get window size: {}", SDL_GetError());
    int pixelWidth = 0;
    int pixelHeight = 0;
    if (!SDL_GetWindowSizeInPixels(g_window, &pixelWidth, &pixelHeight)) {
        Log.fatal("Failed to get window size in pixels: {}", SDL_GetError());
    }
    const float scale = SDL_GetWindowDisplayScale(g_window);
    const auto w = static_cast<uint32_t>(width);
    const auto h = static_cast<uint32_t>(height);
    const auto pw = static_cast<uint32_t>(pixelWidth);
    const auto ph = static_cast<uint32_t>(pixelHeight);
    if (gfx::present::is_sdl_xfb()) gfx::present::resize_sdl_target(gfx::xfb_target(), w, h, pw, ph, scale);
    return gfx::efb::resolve_size(KilnWindowSize{w, h, 0, 0, pw, ph, scale});
}

// Any difference yields a RESIZED event; a changed scale puts DISPLAY_SCALE_CHANGED in front of
// it. The events wait in g_pendingEvents for the next poll.
void queue_size_events(const KilnWindowSize& before, const KilnWindowSize& after) {
    if (same_size(before, after)) return;
    std::lock_guard lock(g_eventMutex);
    if (before.scale != after.scale) g_pendingEvents.push_back(size_event(KILN_EVENT_DISPLAY_SCALE_CHANGED, after));
    g_pendingEvents.push_back(size_event(KILN_EVENT_WINDOW_RESIZED, after));
}

void notify_frame_buffer_change() {
    if (g_surfaceType != KILN_SURFACE_SDL_WINDOW || g_window == nullptr) {
        // No window will report the change, so it is found by comparing the last committed size
        // with what the settings give now. Before the first commit both are the same and nothing
        // is queued.
        queue_size_events(gfx::efb::applied_size(), gfx::efb::pending_size());
        return;
    }
    SDL_Event event{};
    // Going through SDL's queue makes process_event measure the window on the main thread and also
    // wakes a poll that is waiting.
    event.type = static_cast<Uint32>(g_sdlCustomEventsStart) + static_cast<Uint32>(CustomEvent::FrameBufferChange);
    if (g_sdlCustomEventsStart == 0 || !events_running() || !SDL_PushEvent(&event)) {
        Log.warn("Failed to push framebuffer change event: {}", SDL_GetError());
    }
}

void set_frame_buffer_scale(float scale) {
    // The setter reports whether the stored value changed, so setting the same value again causes
    // no event.
    if (gfx::efb::set_scale(scale)) notify_frame_buffer_change();
}

void set_frame_buffer_display_aspect(float aspect) {
    if (gfx::efb::set_display_aspect(aspect)) notify_frame_buffer_change();
}

void set_frame_buffer_aspect_fit(bool fit) {
    if (gfx::efb::set_aspect_fit(fit)) notify_frame_buffer_change();
}

void set_title(const char* title) {
    if (g_surfaceType != KILN_SURFACE_SDL_WINDOW || g_window == nullptr) return;
    if (!SDL_SetWindowTitle(g_window, title)) Log.warn("Failed to set window title: {}", SDL_GetError());
}

void set_fullscreen(bool fullscreen) {
    if (g_surfaceType != KILN_SURFACE_SDL_WINDOW || g_window == nullptr) return;
    if (!SDL_SetWindowFullscreen(g_window, fullscreen)) Log.warn("Failed to set window fullscreen: {}", SDL_GetError());
}

bool get_fullscreen() {
    if (g_surfaceType != KILN_SURFACE_SDL_WINDOW || g_window == nullptr) return false;
    return (SDL_GetWindowFlags(g_window) & SDL_WINDOW_FULLSCREEN) != 0;
}

void set_window_size(uint32_t width, uint32_t height) {
    if (g_surfaceType != KILN_SURFACE_SDL_WINDOW || g_window == nullptr) return;
    // SDL does not apply a new size to a maximised window, so it is restored first.
    if (!SDL_RestoreWindow(g_window)) Log.warn("Failed to un-maximize window: {}", SDL_GetError());
    if (!SDL_SetWindowSize(g_window, static_cast<int>(width), static_cast<int>(height))) {
        Log.warn("Failed to set window size: {}", SDL_GetError());
    }
}

void set_window_position(int32_t x, int32_t y) {
    if (g_surfaceType != KILN_SURFACE_SDL_WINDOW || g_window == nullptr) return;
    if (!SDL_SetWindowPosition(g_window, x, y)) Log.warn("Failed to set window position: {}", SDL_GetError());
}

void center_window() {
    if (g_surfaceType != KILN_SURFACE_SDL_WINDOW || g_window == nullptr) return;
    if (!SDL_SetWindowPosition(g_window, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED)) {
        Log.warn("Failed to center window: {}", SDL_GetError());
    }
}

void set_background_input(bool enabled) { SDL_SetHint("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", enabled ? "1" : "0"); }

void set_surface_type(KilnSurfaceType type) { g_surfaceType = type; }
KilnSurfaceType surface_type() { return g_surfaceType; }

SDL_Window* get_sdl_window() { return g_surfaceType == KILN_SURFACE_SDL_WINDOW ? g_window : nullptr; }
SDL_Renderer* get_sdl_renderer() { return g_renderer; }

wgpu::Surface create_sdl_surface(const wgpu::Instance& instance, const char* label) {
    return webgpu::create_window_surface(instance, g_window, label);
}

bool is_presentable() { return g_window != nullptr && g_surfaceReady; }

// Stores the flag before pushing the event, so that the poll it wakes already sees the new value
// and can report the pause change.
void set_surface_ready(bool ready) {
    g_surfaceReady = ready;
    // The surface holds the clock only for an SDL window that is presented to; in other cases the
    // bit is cleared whatever ready says.
    const bool notReady = g_surfaceType == KILN_SURFACE_SDL_WINDOW && gfx::present::is_sdl_xfb() && !ready;
    time::internal::set_pause_reason(time::internal::PauseReasonSurface, notReady);
    push_custom_event(CustomEvent::SurfaceReady);
}

void push_custom_event(CustomEvent which) {
    // Without a custom range or a running event subsystem there is no queue to deliver to, so the
    // event is dropped.
    if (g_sdlCustomEventsStart == 0 || !events_running()) return;
    SDL_Event event{};
    event.type = static_cast<Uint32>(g_sdlCustomEventsStart) + static_cast<Uint32>(which);
    SDL_PushEvent(&event);
}

}  // namespace kiln::window
