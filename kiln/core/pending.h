// Stand-ins for the neighbours the frame driver and the window layer call (device, frames, presentation, EFB
// sizes, GX FIFO, Dear ImGui, gamepads and the input router) until their owners land; each goes with its owner.
// Without a device only the null back end comes up, nothing is recorded or presented, and an SDL window is the
// only XFB target.
#pragma once

#include "kiln/core/kiln.h"

#include <SDL3/SDL.h>
#include <imgui.h>
#include <webgpu/webgpu_cpp.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace kiln::webgpu {

extern wgpu::Device g_device;
extern wgpu::Queue g_queue;
extern wgpu::BackendType g_backendType;

wgpu::BackendType to_wgpu_backend(KilnBackend backend);
bool initialize(KilnBackend backend, bool allowSoftwareAdapter);
void shutdown();
wgpu::Surface create_window_surface(const wgpu::Instance& instance, SDL_Window* window, const char* label);

}  // namespace kiln::webgpu

namespace kiln::gfx {

void initialize();
void shutdown();
bool begin_frame();
void finish();
using SubmitFunction = std::function<void(wgpu::CommandEncoder&, std::vector<std::function<void()>>)>;
void end_frame(SubmitFunction submit);
uint64_t xfb_target();
void resize_present_target(uint64_t target, uint32_t width, uint32_t height, float scale);

namespace detail {
void record_xfb_present(const ImDrawData* drawData, const wgpu::BindGroup& bindGroup, bool flag);
}  // namespace detail

namespace render_worker {
void synchronize();
}  // namespace render_worker

namespace present {
bool is_sdl_xfb();
bool ensure_sdl_target();
void release_sdl_surfaces(const char* reason);
bool replace_xfb_surface(const KilnSurfaceDesc& desc);
void resize_sdl_target(uint64_t target, uint32_t width, uint32_t height, uint32_t surfaceWidth,
                       uint32_t surfaceHeight, float scale);
}  // namespace present

namespace efb {
struct State {
    KilnWindowSize size{};
    bool hasPresentTarget = false;
};
void initialize(const KilnSurfaceDesc& desc);
void shutdown();
void set_display_size(uint32_t width, uint32_t height, float scale);
bool set_scale(float scale);
bool set_display_aspect(float aspect);
bool set_aspect_fit(bool fit);
KilnWindowSize resolve_size(KilnWindowSize window);
KilnWindowSize pending_size();
KilnWindowSize applied_size();
State applied_state();
}  // namespace efb

}  // namespace kiln::gfx

namespace kiln::gx {

void update();

namespace fifo {
enum class ProcessingMode : uint32_t { Inline = 0, InlinePublish = 1, Threaded = 2 };
void init(ProcessingMode mode);
void shutdown();
void begin_frame();
void end_frame();
void drain();
}  // namespace fifo

namespace texture {
void end_frame();
}  // namespace texture

}  // namespace kiln::gx

namespace kiln::imgui {

void create_context();
void initialize();
bool is_initialized();
void new_frame(const KilnWindowSize& size);
const ImDrawData* freeze();
void shutdown();
void process_event(const SDL_Event& event);

}  // namespace kiln::imgui

namespace kiln::gamepad {

void initialize();
void shutdown();
// The opened gamepad's joystick instance id, or 0xFFFFFFFF when it cannot be opened.
uint32_t add_controller(uint32_t which);
void remove_controller(uint32_t which);
void set_mouse_scroll(float x, float y);

}  // namespace kiln::gamepad

namespace kiln::input {

void reconcile();

namespace sdl {
bool is_routed_event(const SDL_Event& event);
void dispatch(const SDL_Event& event);
void gamepad_added(uint32_t which);
void gamepad_removed(uint32_t which);
void gamepad_remapped(uint32_t which);
void initialize_text_input();
void update_cursor();
}  // namespace sdl

namespace detail {
void focus_gained();
void focus_lost();
void text_window_destroyed();
}  // namespace detail

}  // namespace kiln::input
