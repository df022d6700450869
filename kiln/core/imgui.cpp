/*
 * Drives one Dear ImGui context from creation to shutdown, drawn by SDL's 2D renderer or by
 * WebGPU; initialize picks by whether the window layer has an SDL renderer. create_context comes
 * first, then initialize; a frame then goes through process_event, new_frame, the host's widgets
 * and freeze, whose result render draws on the worker. The two threads share the frozen copy, the
 * retired draw lists under one mutex and the back end's state under another. Images given to
 * add_texture stay owned here until shutdown, because their ids are bare pointers.
 */
#include "kiln/core/imgui.h"

#include "kiln/core/config.h"
#include "kiln/core/log.h"
#include "kiln/core/window.h"
#include "kiln/gfx/render_worker.h"
#include "kiln/input/router.h"
#include "kiln/webgpu/gpu.h"

#include <imgui_impl_sdl3.h>
#include <imgui_impl_sdlrenderer3.h>
#include <imgui_impl_wgpu.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// This checks the headers at build time; create_context checks the linked library again at run
// time.
static_assert(std::string_view(IMGUI_VERSION) == kiln::imgui::kVersion, "Dear ImGui is not the version this layer is "
                                                                         "written for");
#ifndef IMGUI_HAS_DOCK
#error "Dear ImGui's docking branch is needed"
#endif

namespace kiln::imgui {

namespace {

// ImGui's allocator counts into the live context, so lists are deleted on the game thread: a copy that dies on
// the render worker leaves its lists here for the next freeze.
std::mutex g_retiredMutex;
std::vector<ImDrawList*> g_retiredLists;

// The list is swapped out under the lock and deleted outside it, so a worker that is dropping a
// frame waits only for the swap.
void delete_retired_lists() {
    std::vector<ImDrawList*> lists;
    {
        std::lock_guard lock(g_retiredMutex);
        lists.swap(g_retiredLists);
    }
    for (ImDrawList* list : lists) IM_DELETE(list);
}

}  // namespace

// Owned through DrawData's shared pointer, so it dies with the last handle, on whichever thread
// that happens. data's command lists are the same pointers as in lists.
struct DrawData::Impl {
    ImDrawData data;
    std::vector<ImDrawList*> lists;
    std::vector<WGPUTextureView> views;  // each with a reference of ours

    // Views can be released on any thread, but the draw lists are only handed over here; the next
    // freeze or shutdown deletes them.
    ~Impl() {
        for (WGPUTextureView view : views) wgpuTextureViewRelease(view);
        std::lock_guard lock(g_retiredMutex);
        g_retiredLists.insert(g_retiredLists.end(), lists.begin(), lists.end());
    }
};

namespace {

constexpr Module Log{"kiln::imgui"};

// ImGuiIO keeps bare pointers to the text of this string and the next, so both must stay unchanged
// while the context lives.
std::string g_imguiSettings;
std::string g_imguiLog;
// Set only when initialize found a window; without one, events are dropped and new_frame measures
// the time itself.
bool g_useSdlPlatform = false;
bool g_useSdlRenderer = false;
// Guarded by g_rendererMutex: render on the worker tests it to drop frames that arrive after
// shutdown.
bool g_rendererStarted = false;
// Nanoseconds at the previous windowless frame; 0 means there was none.
uint64_t g_lastFrameTime = 0;
// True only while the no-cursor-change flag is one that set_cursor_managed set itself.
bool g_cursorManaged = false;
std::mutex g_rendererMutex;  // the WebGPU back end's shared objects: game thread set-up, worker drawing
// These three lists hold what add_texture made. ImGui sees only pointers, so emptying a list early
// would leave ids that point at nothing.
std::vector<SDL_Texture*> g_sdlTextures;
std::vector<wgpu::Texture> g_wgpuTextures;
std::vector<wgpu::TextureView> g_wgpuViews;

std::string folder_file(const char* folder, const char* name) {
    return std::string(folder != nullptr ? folder : "") + name;
}

// Caller holds g_rendererMutex.
void update_textures(ImDrawData& data) {
    // Draw data without a texture list has no requests to meet.
    if (data.Textures == nullptr) return;
    for (ImTextureData* texture : *data.Textures) {
        if (texture->Status == ImTextureStatus_OK) continue;
        if (g_useSdlRenderer) ImGui_ImplSDLRenderer3_UpdateTexture(texture);
        else ImGui_ImplWGPU_UpdateTexture(texture);
    }
}

}  // namespace

namespace detail {

// A 2560-pixel-wide surface over a 1280-wide window gives 2.0 on x; y is worked out separately.
ImVec2 frame_buffer_scale(const KilnWindowSize& size) {
    const auto axis = [](uint32_t surface, uint32_t window) {
        return window == 0 ? 1.0f : static_cast<float>(surface) / static_cast<float>(window);
    };
    return {axis(size.surfaceWidth, size.width), axis(size.surfaceHeight, size.height)};
}

}  // namespace detail

void create_context() {
    // Done before the context exists, so a library with other struct sizes is caught before any
    // struct is shared with it.
    if (!ImGui::DebugCheckVersionAndDataLayout(kVersion, sizeof(ImGuiIO), sizeof(ImGuiStyle), sizeof(ImVec2),
                                               sizeof(ImVec4), sizeof(ImDrawVert), sizeof(ImDrawIdx))) {
        Log.fatal("Dear ImGui {} does not match the version and layout this layer was built for ({})",
                  ImGui::GetVersion(), kVersion);
    }
    ImGui::CreateContext();
    g_imguiSettings = folder_file(g_config.configPath, "/imgui.ini");
    g_imguiLog = folder_file(g_config.cachePath, "/imgui.log");
    ImGuiIO& io = ImGui::GetIO();
    // ImGui loads the settings file in its first NewFrame, so the path has to be in place before
    // then.
    io.IniFilename = g_imguiSettings.c_str();
    io.LogFilename = g_imguiLog.c_str();
}

bool is_initialized() { return ImGui::GetCurrentContext() != nullptr; }

// Needs the context, the window and, when there is no SDL renderer, the WebGPU device. Platform
// and renderer are set up separately, since a window can exist with either renderer.
void initialize() {
    SDL_Renderer* renderer = window::get_sdl_renderer();
    SDL_Window* sdlWindow = window::get_sdl_window();
    if (sdlWindow != nullptr) {
        // Also used when WebGPU draws; renderer is null then.
        ImGui_ImplSDL3_InitForSDLRenderer(sdlWindow, renderer);
        g_useSdlPlatform = true;
    }
    {
        std::lock_guard lock(g_rendererMutex);
        if (renderer != nullptr) {
            ImGui_ImplSDLRenderer3_Init(renderer);
            g_useSdlRenderer = true;
        } else {
            ImGui_ImplWGPU_InitInfo info;
            info.Device = webgpu::g_device.Get();
            info.NumFramesInFlight = 3;
            // The pipeline has to match its pass: render needs a pass with one colour target of
            // this format, one sample per pixel and no depth-stencil attachment.
            info.RenderTargetFormat = static_cast<WGPUTextureFormat>(webgpu::g_efbFormat);
            info.DepthStencilFormat = WGPUTextureFormat_Undefined;
            info.PipelineMultisampleState.count = 1;
            info.PipelineMultisampleState.mask = 0xFFFFFFFF;
            info.PipelineMultisampleState.alphaToCoverageEnabled = false;
            ImGui_ImplWGPU_Init(&info);
        }
        g_rendererStarted = true;
    }
    // Comes after the SDL platform back end, which installs its own IME callback; initialize_input
    // replaces that callback with the layer's.
    detail::initialize_input();
}

void shutdown() {
    // With no context there is nothing to undo, so a second call does nothing.
    if (ImGui::GetCurrentContext() == nullptr) return;
    detail::shutdown_input();
    {
        // Waits for a draw in progress on the worker; once the flag is cleared, later render calls
        // return without touching the back end.
        std::lock_guard lock(g_rendererMutex);
        if (g_rendererStarted) {
            if (g_useSdlRenderer) ImGui_ImplSDLRenderer3_Shutdown();
            else ImGui_ImplWGPU_Shutdown();
        }
        g_rendererStarted = false;
        g_useSdlRenderer = false;
    }
    if (g_useSdlPlatform) ImGui_ImplSDL3_Shutdown();
    g_useSdlPlatform = false;
    g_lastFrameTime = 0;
    g_cursorManaged = false;
    // Both back ends keep their state in the context's IO, so they are shut down before the
    // context goes.
    ImGui::DestroyContext();
    // Frozen lists were cut off from the context's shared data, so they can still be deleted after
    // it.
    delete_retired_lists();
    for (SDL_Texture* texture : g_sdlTextures) SDL_DestroyTexture(texture);
    g_sdlTextures.clear();
    g_wgpuViews.clear();
    g_wgpuTextures.clear();
}

void process_event(const SDL_Event& event) {
    if (!g_useSdlPlatform || window::get_sdl_window() == nullptr || ImGui::GetCurrentContext() == nullptr) return;
    // The conversion below rewrites coordinates in place, and the caller's event is const.
    SDL_Event copy = event;
    // Mouse positions must use the same units as the DisplaySize that new_frame sets, which under
    // a render scale are render coordinates, not window ones.
    if (g_useSdlRenderer) SDL_ConvertEventToRenderCoordinates(window::get_sdl_renderer(), &copy);
    ImGui_ImplSDL3_ProcessEvent(&copy);
}

// Sets ImGui's display size, scale and time step, then opens the frame; freeze is the call that
// closes it.
void new_frame(const KilnWindowSize& size) {
    ImVec2 displaySize(static_cast<float>(size.width), static_cast<float>(size.height));
    ImVec2 scale = detail::frame_buffer_scale(size);
    if (g_useSdlRenderer) {
        SDL_Renderer* renderer = window::get_sdl_renderer();
        float sx = 1.0f;
        float sy = 1.0f;
        SDL_GetRenderScale(renderer, &sx, &sy);
        // Scales within 0.0001 of 1 keep the window's own sizes, and zero or negative ones are
        // ruled out before the division. With a scale of 2 and an output of 1280x720, ImGui lays
        // out 640x360 units at a frame-buffer scale of 2.
        if (sx > 0.0f && sy > 0.0f && (std::fabs(sx - 1.0f) > 0.0001f || std::fabs(sy - 1.0f) > 0.0001f)) {
            int outputWidth = static_cast<int>(size.surfaceWidth);
            int outputHeight = static_cast<int>(size.surfaceHeight);
            SDL_GetRenderOutputSize(renderer, &outputWidth, &outputHeight);
            displaySize = {static_cast<float>(outputWidth) / sx, static_cast<float>(outputHeight) / sy};
            scale = {sx, sy};
        }
        std::lock_guard lock(g_rendererMutex);
        ImGui_ImplSDLRenderer3_NewFrame();
    } else {
        // Fonts the host adds after start-up reach the GPU through the texture requests of the draw data.
        std::lock_guard lock(g_rendererMutex);
        ImGui_ImplWGPU_NewFrame();
    }
    ImGuiIO& io = ImGui::GetIO();
    if (g_useSdlPlatform && window::get_sdl_window() != nullptr) {
        ImGui_ImplSDL3_NewFrame();
    } else {
        const uint64_t now = SDL_GetTicksNS();
        // The first frame, or a clock that has not moved, counts as 1/60 s, because ImGui asserts
        // on a zero step after its first frame. A gap of 16,000,000 ns gives 0.016.
        io.DeltaTime = g_lastFrameTime != 0 && now > g_lastFrameTime
                           ? static_cast<float>(static_cast<double>(now - g_lastFrameTime) / 1e9)
                           : 1.0f / 60.0f;
        g_lastFrameTime = now;
    }
    // Set after the platform back end's NewFrame, which writes its own display size and scale into
    // the IO.
    io.DisplaySize = displaySize;
    io.DisplayFramebufferScale = scale;
    ImGui::NewFrame();
    // Follows NewFrame, which updates the WantCapture flags that this layer's captures callback
    // answers from.
    input::reconcile();
}

// Ends the frame and copies its draw data so that the game thread can start the next one while the
// worker draws this one. An empty result is valid, and render ignores it.
DrawData freeze() {
    delete_retired_lists();
    ImGui::Render();
    ImDrawData* live = ImGui::GetDrawData();
    if (live == nullptr) return {};
    live->FramebufferScale = ImGui::GetIO().DisplayFramebufferScale;
    // Texture requests are met here on the game thread, so the copy never touches ImGui's live textures.
    {
        std::lock_guard lock(g_rendererMutex);
        if (g_rendererStarted) update_textures(*live);
    }
    auto impl = std::make_shared<DrawData::Impl>();
    ImDrawData& copy = impl->data;
    copy.Valid = live->Valid;
    copy.CmdListsCount = live->CmdListsCount;
    copy.TotalIdxCount = live->TotalIdxCount;
    copy.TotalVtxCount = live->TotalVtxCount;
    // This copies the vector of pointers, not the lists; the loop below then replaces each pointer
    // in the copy with a clone and leaves ImGui's own vector as it was.
    copy.CmdLists = live->CmdLists;
    copy.DisplayPos = live->DisplayPos;
    copy.DisplaySize = live->DisplaySize;
    copy.FramebufferScale = live->FramebufferScale;
    copy.OwnerViewport = live->OwnerViewport;
    // With no texture list here, the back end's draw call finds no requests to carry out on the
    // worker.
    copy.Textures = nullptr;
    impl->lists.reserve(static_cast<size_t>(copy.CmdLists.Size));
    for (ImDrawList*& list : copy.CmdLists) {
        list = list->CloneOutput();
        // Off the context's list of draw lists: ImGui never touches the copy, and it may outlive the context.
        list->_SetDrawListSharedData(nullptr);
        impl->lists.push_back(list);
        for (ImDrawCmd& cmd : list->CmdBuffer) {
            // A callback command draws with no texture, so there is no id to pin.
            if (cmd.UserCallback != nullptr) continue;
            // The texture as uploaded now, whatever ImGui's atlas does next.
            const ImTextureID id = cmd.GetTexID();
            cmd.TexRef = ImTextureRef(id);
            // Under the SDL renderer the id is an SDL_Texture pointer, not a texture view, so it
            // must not be cast and counted as one.
            if (g_useSdlRenderer || id == ImTextureID_Invalid) continue;
            const auto view = reinterpret_cast<WGPUTextureView>(static_cast<uintptr_t>(id));
            // One reference for each command, even when several share a view; Impl's destructor
            // releases one for each entry, so the counts match.
            wgpuTextureViewAddRef(view);
            impl->views.push_back(view);
        }
    }
    // Taken before impl is moved into the handle. The Impl stays at the same address, so the
    // pointer is good as long as a handle shares it.
    ImDrawData* data = &impl->data;
    return DrawData(data, std::move(impl));
}

void render(const wgpu::RenderPassEncoder& pass, const DrawData& data) {
    ImDrawData* drawData = data.get();
    if (drawData == nullptr || drawData->CmdListsCount == 0) return;
    // Held for the whole draw, so shutdown, new_frame and freeze's texture updates cannot change
    // the back end halfway through.
    std::lock_guard lock(g_rendererMutex);
    if (!g_rendererStarted) return;
    if (g_useSdlRenderer) {
        // The SDL path clears, draws and presents a whole frame by itself and never uses pass.
        SDL_Renderer* renderer = window::get_sdl_renderer();
        SDL_RenderClear(renderer);
        ImGui_ImplSDLRenderer3_RenderDrawData(drawData, renderer);
        SDL_RenderPresent(renderer);
        return;
    }
    pass.PushDebugGroup("Kiln: Dear Imgui");
    ImGui_ImplWGPU_RenderDrawData(drawData, pass.Get());
    pass.PopDebugGroup();
}

// pixels holds width x height RGBA values of 4 bytes, rows packed with no padding. They are read
// before the call returns, so the caller may free them afterwards. A refused image gives
// ImTextureID_Invalid.
ImTextureID add_texture(uint32_t width, uint32_t height, const uint8_t* pixels) {
    if (width == 0 || height == 0 || pixels == nullptr) {
        Log.warn("add_texture: empty image");
        return ImTextureID_Invalid;
    }
    if (SDL_Renderer* renderer = window::get_sdl_renderer(); renderer != nullptr) {
        SDL_Texture* texture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_RGBA32, SDL_TEXTUREACCESS_STATIC,
                                                 static_cast<int>(width), static_cast<int>(height));
        if (texture == nullptr) {
            Log.warn("add_texture: {}", SDL_GetError());
            return ImTextureID_Invalid;
        }
        // The last argument is the source pitch: 4 bytes a pixel, so 400 for a width of 100.
        SDL_UpdateTexture(texture, nullptr, pixels, static_cast<int>(width * 4));
        SDL_SetTextureScaleMode(texture, SDL_SCALEMODE_LINEAR);
        g_sdlTextures.push_back(texture);
        return static_cast<ImTextureID>(reinterpret_cast<uintptr_t>(texture));
    }
    if (!webgpu::g_device) return ImTextureID_Invalid;
    wgpu::Limits limits{};
    webgpu::g_device.GetLimits(&limits);
    // Tested first because creating an oversized texture is a device validation error, not a null
    // result that could be checked here.
    if (width > limits.maxTextureDimension2D || height > limits.maxTextureDimension2D) {
        Log.warn("add_texture: {}x{} is larger than the device allows", width, height);
        return ImTextureID_Invalid;
    }

    wgpu::TextureDescriptor textureDesc{};
    textureDesc.label = "imgui texture";
    textureDesc.dimension = wgpu::TextureDimension::e2D;
    textureDesc.size = {width, height, 1};
    textureDesc.mipLevelCount = 1;
    textureDesc.sampleCount = 1;
    textureDesc.format = wgpu::TextureFormat::RGBA8Unorm;
    textureDesc.usage = wgpu::TextureUsage::CopyDst | wgpu::TextureUsage::TextureBinding;
    const wgpu::Texture texture = webgpu::g_device.CreateTexture(&textureDesc);
    wgpu::TextureViewDescriptor viewDesc{};
    viewDesc.label = "imgui texture view";
    viewDesc.format = wgpu::TextureFormat::RGBA8Unorm;
    viewDesc.dimension = wgpu::TextureViewDimension::e2D;
    viewDesc.mipLevelCount = 1;
    viewDesc.arrayLayerCount = 1;
    const wgpu::TextureView view = texture.CreateView(&viewDesc);

    const uint32_t rowBytes = width * 4;
    // At a width of 100 a row has 400 bytes but takes 512 in the buffer, hence the copy row by row
    // below; the last 112 bytes are padding that the texture copy skips.
    const uint32_t pitch = detail::upload_pitch(width);
    wgpu::BufferDescriptor bufferDesc{};
    bufferDesc.label = "imgui texture upload buffer";
    bufferDesc.usage = wgpu::BufferUsage::CopySrc;
    bufferDesc.size = uint64_t{pitch} * height;
    // Mapped from the start, so the pixels can be written now without waiting for a map request.
    bufferDesc.mappedAtCreation = true;
    const wgpu::Buffer buffer = webgpu::g_device.CreateBuffer(&bufferDesc);
    auto* mapped = static_cast<uint8_t*>(buffer.GetMappedRange(0, bufferDesc.size));
    for (uint32_t y = 0; y < height; ++y) {
        std::memcpy(mapped + size_t{y} * pitch, pixels + size_t{y} * rowBytes, rowBytes);
    }
    // The captured handles hold their own references, which keep buffer and texture alive until
    // the worker has run this, even though buffer is a local.
    gfx::render_worker::enqueue_work([buffer, texture, pitch, width, height] {
        // Must come before the submit: WebGPU rejects commands that use a buffer still mapped.
        buffer.Unmap();
        wgpu::TexelCopyBufferInfo source{};
        source.buffer = buffer;
        source.layout.offset = 0;
        source.layout.bytesPerRow = pitch;
        source.layout.rowsPerImage = height;
        wgpu::TexelCopyTextureInfo destination{};
        destination.texture = texture;
        destination.mipLevel = 0;
        destination.origin = {0, 0, 0};
        destination.aspect = wgpu::TextureAspect::All;
        const wgpu::Extent3D extent{width, height, 1};
        wgpu::CommandEncoderDescriptor encoderDesc{};
        encoderDesc.label = "imgui texture upload encoder";
        const wgpu::CommandEncoder encoder = webgpu::g_device.CreateCommandEncoder(&encoderDesc);
        encoder.CopyBufferToTexture(&source, &destination, &extent);
        wgpu::CommandBufferDescriptor commandsDesc{};
        commandsDesc.label = "imgui texture upload command buffer";
        const wgpu::CommandBuffer commands = encoder.Finish(&commandsDesc);
        webgpu::g_queue.Submit(1, &commands);
    });
    g_wgpuTextures.push_back(texture);
    // This reference keeps the returned id valid; freeze adds its own for the frames that draw
    // with it.
    g_wgpuViews.push_back(view);
    return static_cast<ImTextureID>(reinterpret_cast<uintptr_t>(view.Get()));
}

void set_cursor_managed(bool managed) {
    if (ImGui::GetCurrentContext() == nullptr) return;
    ImGuiIO& io = ImGui::GetIO();
    if (managed) {
        // A flag that was already set belongs to the host. It is left alone and not recorded, so a
        // later call with false does not clear it.
        if ((io.ConfigFlags & ImGuiConfigFlags_NoMouseCursorChange) == 0) {
            io.ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;
            g_cursorManaged = true;
        }
    } else if (g_cursorManaged) {
        io.ConfigFlags &= ~ImGuiConfigFlags_NoMouseCursorChange;
        g_cursorManaged = false;
    }
}

}  // namespace kiln::imgui

// The C entry point to add_texture, with the same rules for pixels and result.
extern "C" ImTextureID kiln_imgui_add_texture(uint32_t width, uint32_t height, const uint8_t* pixels) {
    return kiln::imgui::add_texture(width, height, pixels);
}
