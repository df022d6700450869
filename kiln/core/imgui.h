// Dear ImGui bound to the layer: the context with its settings and log files, the SDL 3 platform back end fed
// through the input router, the WebGPU renderer back end (SDL's 2D renderer on the null back end), frames started
// from the window layer's sizes, frozen draw data the render worker draws while the game thread builds the next
// frame, RGBA images as ImGui textures and the IME placed at ImGui's caret. Game thread, except `render`.
#pragma once

#include "kiln/core/kiln.h"

#include <SDL3/SDL.h>
#include <imgui.h>
#include <webgpu/webgpu_cpp.h>

#include <cstdint>
#include <memory>

namespace kiln::imgui {

// A finished ImGui frame copied out of ImGui's live state, with references on the texture views it draws.
class DrawData {
public:
    struct Impl;

    DrawData() = default;
    DrawData(ImDrawData* data, std::shared_ptr<Impl> impl) : m_data(data), m_impl(std::move(impl)) {}
    ImDrawData* get() const { return m_data; }
    explicit operator bool() const { return m_data != nullptr; }

private:
    ImDrawData* m_data = nullptr;
    std::shared_ptr<Impl> m_impl;
};

// Checks the library's version and layout, creates the context and points imgui.ini and imgui.log at the
// configuration and cache folders.
void create_context();
bool is_initialized();
void initialize();
void shutdown();
void process_event(const SDL_Event& event);
void new_frame(const KilnWindowSize& size);
DrawData freeze();
// Render worker.
void render(const wgpu::RenderPassEncoder& pass, const DrawData& data);
ImTextureID add_texture(uint32_t width, uint32_t height, const uint8_t* pixels);
// While the input layer has hidden the cursor, ImGui must leave its shape alone.
void set_cursor_managed(bool managed);

// The version of Dear ImGui this layer is built against (its docking branch).
inline constexpr const char* kVersion = "1.92.2b";

namespace detail {

// The input layer and the IME callback; the router layer's id, 0 when none.
void initialize_input();
void shutdown_input();
uint64_t input_layer();
// The frame-buffer scale of a size record: surface / window per axis, 1 where the window size is 0.
ImVec2 frame_buffer_scale(const KilnWindowSize& size);
// Bytes per row of an image's upload buffer: 4 a pixel, rounded up to the 256 a buffer-to-texture copy needs.
constexpr uint32_t upload_pitch(uint32_t width) { return (width * 4 + 255) / 256 * 256; }

}  // namespace detail
}  // namespace kiln::imgui

extern "C" ImTextureID kiln_imgui_add_texture(uint32_t width, uint32_t height, const uint8_t* pixels);
