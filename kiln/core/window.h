// The SDL side of the layer: SDL start-up and hints, the game window, the event pump that turns SDL events into
// the KilnEvent list, the pause decision and size-change signals. Main thread unless noted.
#pragma once

#include "kiln/core/kiln.h"

#include <SDL3/SDL.h>
#include <webgpu/webgpu_cpp.h>

#include <cstdint>

namespace kiln::window {

enum class CustomEvent : int32_t { FrameBufferChange = 0, SurfaceReady = 1 };

bool initialize();
bool initialize_event_watch();
bool create_window(KilnBackend backend);
bool create_renderer();
void show_window();
void destroy_window();
void shutdown();

// The kind-0-terminated list, valid until the next poll.
const KilnEvent* poll_events();
bool is_paused();
bool prepare_frame();

KilnWindowSize get_window_size();
KilnWindowSize refresh_window_size();
// Any thread.
void queue_size_events(const KilnWindowSize& before, const KilnWindowSize& after);
void notify_frame_buffer_change();

void set_frame_buffer_scale(float scale);
void set_frame_buffer_display_aspect(float aspect);
void set_frame_buffer_aspect_fit(bool fit);

void set_title(const char* title);
void set_fullscreen(bool fullscreen);
bool get_fullscreen();
void set_window_size(uint32_t width, uint32_t height);
void set_window_position(int32_t x, int32_t y);
void center_window();
void set_background_input(bool enabled);

void set_surface_type(KilnSurfaceType type);
KilnSurfaceType surface_type();
SDL_Window* get_sdl_window();
SDL_Renderer* get_sdl_renderer();
wgpu::Surface create_sdl_surface(const wgpu::Instance& instance, const char* label);

bool is_presentable();
// Any thread.
void set_surface_ready(bool ready);
void push_custom_event(CustomEvent event);

// Held around surface creation, presentation and release; on this platform it guards nothing.
class SurfaceLock {
public:
    explicit SurfaceLock(bool sdlWindow) : m_sdlWindow(sdlWindow) {}
    bool sdl_window() const { return m_sdlWindow; }

private:
    bool m_sdlWindow;
};

namespace detail {

struct PauseInputs {
    KilnSurfaceType surfaceType;
    bool hasWindow;
    bool presentsToWindow;
    bool surfaceReady;
    bool hidden;
    bool minimized;
    bool focused;
    bool pauseOnFocusLost;
};

struct PauseDecision {
    bool paused;
    bool gotFocus;  // the window has had input focus at least once
};

PauseDecision decide_pause(const PauseInputs& inputs, bool gotFocus);

// Width and height of a new game window from the surface record and the configuration.
struct WindowExtent {
    int32_t width;
    int32_t height;
};
WindowExtent window_extent(const KilnStartupConfig& config);

}  // namespace detail
}  // namespace kiln::window
