// Dear ImGui in the layer: its file functions over SDL streams, its frame set-up, and on lavapipe under the test's
// own Xvfb server the frames it draws over the game picture, read back from the X server, and SDL events reaching
// it through the input router.
#include "kiln/core/imgui.h"
#include "kiln/gfx/present_target.h"
#include "kiln/gfx/render_worker.h"
#include "kiln/input/router.h"
#include "kiln/webgpu/efb_targets.h"
#include "kiln/webgpu/gpu.h"
#include "tests/kiln/gfx/gfx_fixture.h"
#include "tests/kiln/gfx/screen_fixture.h"

#include <imgui_internal.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

namespace imgui = kiln::imgui;
using test_support::Rgb;
using test_support::XScreen;

TEST(ImguiFiles, ReadAndWriteMoveWholeItemsOverSdlStreams) {
    const char bytes[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    SDL_IOStream* stream = SDL_IOFromConstMem(bytes, sizeof(bytes));
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(ImFileGetSize(stream), 10u);
    char out[16]{};
    EXPECT_EQ(ImFileRead(out, 4, 4, stream), 2u);  // 10 bytes are two whole items of 4
    EXPECT_EQ(std::memcmp(out, bytes, 10), 0);
    EXPECT_EQ(ImFileRead(out, 0, 4, stream), 0u);
    EXPECT_EQ(ImFileRead(nullptr, 1, 4, stream), 0u);
    EXPECT_TRUE(ImFileClose(stream));

    EXPECT_EQ(ImFileRead(out, 1, 4, nullptr), 0u);
    EXPECT_EQ(ImFileWrite(out, 1, 4, nullptr), 0u);
    EXPECT_EQ(ImFileGetSize(nullptr), static_cast<ImU64>(-1));
    EXPECT_TRUE(ImFileClose(nullptr));
    EXPECT_EQ(ImFileOpen(nullptr, "rb"), nullptr);
    EXPECT_EQ(ImFileOpen("/tmp/x", nullptr), nullptr);
    EXPECT_EQ(ImFileOpen("/nonexistent/folder/file", "rb"), nullptr);

    const std::string path = "/tmp/kiln_imgui_files_" + std::to_string(getpid());
    SDL_IOStream* file = ImFileOpen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    const uint32_t words[3] = {1, 2, 3};
    EXPECT_EQ(ImFileWrite(words, 4, 3, file), 3u);
    EXPECT_TRUE(ImFileClose(file));
    file = ImFileOpen(path.c_str(), "rb");
    EXPECT_EQ(ImFileGetSize(file), 12u);
    uint32_t back[3]{};
    EXPECT_EQ(ImFileRead(back, 4, 3, file), 3u);
    EXPECT_EQ(back[2], 3u);
    ImFileClose(file);
    std::remove(path.c_str());
}

TEST(ImguiFrame, FrameBufferScaleIsSurfaceOverWindowPerAxis) {
    struct Case {
        KilnWindowSize size;
        ImVec2 scale;
    };
    const Case cases[] = {
        {{640, 480, 0, 0, 1280, 960, 2.0f}, {2.0f, 2.0f}},
        {{640, 480, 0, 0, 640, 720, 1.0f}, {1.0f, 1.5f}},
        {{0, 0, 0, 0, 0, 0, 1.0f}, {1.0f, 1.0f}},
        {{0, 480, 0, 0, 1280, 960, 1.0f}, {1.0f, 2.0f}},
    };
    for (const Case& c : cases) {
        const ImVec2 s = imgui::detail::frame_buffer_scale(c.size);
        EXPECT_EQ(s.x, c.scale.x) << c.size.width << "x" << c.size.height;
        EXPECT_EQ(s.y, c.scale.y) << c.size.width << "x" << c.size.height;
    }
    // Rows of an upload are padded to 256 bytes: a 3 x 2 image takes 2 x 256.
    EXPECT_EQ(imgui::detail::upload_pitch(3) * 2, 512u);
    EXPECT_EQ(imgui::detail::upload_pitch(64), 256u);
    EXPECT_EQ(imgui::detail::upload_pitch(65), 512u);
}

TEST(ImguiFrame, TheCursorFlagIsClearedOnlyWhenThisLayerSetIt) {
    imgui::set_cursor_managed(true);  // no context: nothing
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    imgui::set_cursor_managed(true);
    EXPECT_TRUE(io.ConfigFlags & ImGuiConfigFlags_NoMouseCursorChange);
    imgui::set_cursor_managed(false);
    EXPECT_FALSE(io.ConfigFlags & ImGuiConfigFlags_NoMouseCursorChange);

    io.ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;  // the host's own choice
    imgui::set_cursor_managed(true);
    imgui::set_cursor_managed(false);
    EXPECT_TRUE(io.ConfigFlags & ImGuiConfigFlags_NoMouseCursorChange);
    ImGui::DestroyContext();
}

// Without a window: the WebGPU back end on lavapipe and no platform back end.
class HeadlessImgui : public kiln_test::LayerTest {};

TEST_F(HeadlessImgui, FilesAreInTheFoldersAndTheFirstFrameTakesASixtiethOfASecond) {
    imgui::create_context();
    ASSERT_TRUE(imgui::is_initialized());
    EXPECT_EQ(std::string(ImGui::GetIO().IniFilename), std::string(kiln::g_config.configPath) + "/imgui.ini");
    EXPECT_EQ(std::string(ImGui::GetIO().LogFilename), std::string(kiln::g_config.cachePath) + "/imgui.log");
    imgui::initialize();
    EXPECT_NE(imgui::detail::input_layer(), 0u);
    imgui::new_frame(KilnWindowSize{0, 0, 0, 0, 0, 0, 1.0f});
    EXPECT_FLOAT_EQ(ImGui::GetIO().DeltaTime, 1.0f / 60.0f);
    EXPECT_EQ(ImGui::GetIO().DisplayFramebufferScale.x, 1.0f);
    ImGui::Begin("Nothing");
    ImGui::End();
    imgui::DrawData first = imgui::freeze();
    EXPECT_TRUE(first);
    SDL_Delay(5);
    imgui::new_frame(KilnWindowSize{640, 480, 0, 0, 1280, 960, 2.0f});
    EXPECT_GT(ImGui::GetIO().DeltaTime, 0.004f);
    EXPECT_LT(ImGui::GetIO().DeltaTime, 1.0f / 60.0f + 1.0f);
    EXPECT_EQ(ImGui::GetIO().DisplayFramebufferScale.x, 2.0f);
    ImGui::EndFrame();
    imgui::shutdown();
    EXPECT_FALSE(imgui::is_initialized());
    EXPECT_EQ(imgui::detail::input_layer(), 0u);
}

// ImGui's default dark style over the black of an EFB nothing was drawn into.
constexpr Rgb kWindowBackground{14, 14, 14};  // (0.06, 0.06, 0.06) at alpha 0.94 over black
constexpr int kTolerance = 3;

void text_window(ImVec2 pos) {
    ImGui::SetNextWindowPos(pos);
    ImGui::SetNextWindowSize({300, 120});
    ImGui::Begin("Corvane");
    ImGui::TextUnformatted("WWWWWWWWWWWWWWWWWWWW");
    ImGui::End();
}

// The window's body is the style's background with white text on its first line, and the rest stays black.
bool shows_text_window(const XScreen& s, uint32_t x, uint32_t y) {
    const uint32_t body = s.count(x + 4, y + 24, x + 296, y + 116, kWindowBackground, kTolerance);
    const uint32_t text = s.count(x + 8, y + 24, x + 290, y + 44, {255, 255, 255}, 40);
    const uint32_t outside = s.count(x + 320, y, x + 400, y + 120, {0, 0, 0}, kTolerance);
    return body > 292 * 92 / 2 && text >= 40 && outside == 80 * 120;
}

class ImguiScreen : public kiln_test::ScreenLayer {
protected:
    void frame(const std::function<void()>& draw) {
        kiln_update();
        ASSERT_TRUE(kiln_begin_frame());
        ASSERT_TRUE(imgui::is_initialized());
        draw();
        kiln_end_frame();
    }
    XScreen frames_drawing(const std::function<void()>& draw, const std::function<bool(const XScreen&)>& shows) {
        return frames_until([&] { frame(draw); }, shows);
    }
    // Frames of the text window at (40, 40) until the server shows it.
    void expect_text_window() {
        const XScreen screen = frames_drawing([] { text_window({40, 40}); },
                                              [](const XScreen& s) { return shows_text_window(s, 40, 40); });
        ASSERT_FALSE(screen.empty());
        EXPECT_TRUE(shows_text_window(screen, 40, 40))
            << "body " << test_support::describe(screen.at(150, 100)) << ", text line "
            << screen.count(48, 64, 330, 84, {255, 255, 255}, 40) << " white pixels";
    }
};

TEST_F(ImguiScreen, AWindowWithTextIsDrawnOverTheGamePicture) {
    expect_text_window();

    // Settings go to the configuration folder when the context goes.
    kiln_shutdown();
    m_up = false;
    std::ifstream ini(m_folder + "/imgui.ini");
    std::stringstream text;
    text << ini.rdbuf();
    EXPECT_NE(text.str().find("[Window][Corvane]"), std::string::npos) << text.str();
}

TEST_F(ImguiScreen, FrozenFramesAreDrawnAsTheyWereWhileTheNextIsBuilt) {
    // Let the first frames upload the font atlas.
    frames_drawing([] { text_window({40, 40}); }, [](const XScreen& s) { return shows_text_window(s, 40, 40); });
    const KilnWindowSize size = kiln_get_window_size();
    imgui::new_frame(size);
    text_window({40, 300});
    imgui::DrawData frozen = imgui::freeze();
    ASSERT_TRUE(frozen);
    const int vertices = frozen.get()->TotalVtxCount;
    std::vector<ImDrawList*> clones(frozen.get()->CmdLists.begin(), frozen.get()->CmdLists.end());

    // The next frame moves the window and is frozen too; the first copy keeps its own lists.
    imgui::new_frame(size);
    text_window({300, 40});
    imgui::DrawData next = imgui::freeze();
    EXPECT_EQ(frozen.get()->TotalVtxCount, vertices);
    for (ImDrawList* list : next.get()->CmdLists) {
        EXPECT_EQ(std::find(clones.begin(), clones.end(), list), clones.end());
    }
    next = {};

    // Drawing the first copy now shows the window where it was then.
    kiln::gfx::present::Request request;
    request.target = kiln::gfx::present::snapshot(kiln::gfx::xfb_target(), true);
    request.source = kiln::webgpu::g_frameBuffer;
    request.viewport = {0, 0, static_cast<float>(size.surfaceWidth), static_cast<float>(size.surfaceHeight), 0, 1};
    request.mainPresent = true;
    request.drawData = frozen;
    frozen = {};  // the request's reference is all that is left
    const XScreen screen = frames_until(
        [&] { kiln::gfx::render_worker::run([&] { kiln::gfx::present::submit(request); }); },
        [](const XScreen& s) { return shows_text_window(s, 40, 300); });
    EXPECT_TRUE(shows_text_window(screen, 40, 300));
    EXPECT_EQ(screen.count(300, 40, 600, 160, {0, 0, 0}, kTolerance), 300u * 120u);
}

TEST_F(ImguiScreen, AnRgbaImageIsAnImguiTexture) {
    const uint8_t pixels[3 * 2 * 4] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255,
                                       255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 0, 255};
    const ImTextureID id = kiln_imgui_add_texture(3, 2, pixels);
    ASSERT_NE(id, ImTextureID_Invalid);
    EXPECT_EQ(imgui::add_texture(0, 2, pixels), ImTextureID_Invalid);
    const auto draw = [id] {
        ImGui::SetNextWindowPos({40, 100});
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
        ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
        ImGui::Begin("Badge", nullptr,
                     ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_AlwaysAutoResize);
        ImGui::Image(ImTextureRef(id), {300, 200});
        ImGui::End();
        ImGui::PopStyleVar(2);
    };
    // Each texel covers 100 x 100 pixels; the middle of each is the texel's own colour under linear filtering.
    const Rgb texels[6] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}, {0, 0, 0}, {255, 255, 0}};
    const auto shows = [&](const XScreen& s) {
        for (uint32_t i = 0; i < 6; ++i) {
            const uint32_t cx = 40 + 100 * (i % 3) + 50, cy = 100 + 100 * (i / 3) + 50;
            if (s.count(cx - 3, cy - 3, cx + 3, cy + 3, texels[i], kTolerance) != 36) return false;
        }
        return true;
    };
    const XScreen screen = frames_drawing(draw, shows);
    ASSERT_FALSE(screen.empty());
    for (uint32_t i = 0; i < 6; ++i) {
        const uint32_t cx = 40 + 100 * (i % 3) + 50, cy = 100 + 100 * (i / 3) + 50;
        EXPECT_TRUE(test_support::near(screen.at(cx, cy), texels[i], kTolerance))
            << "texel " << i << " shows " << test_support::describe(screen.at(cx, cy));
    }
}

// A layer below ImGui's, recording the pointer presses it is given.
struct BelowImgui {
    static bool on_event(const kiln::input::InputEvent& event, void* user) {
        if (const auto* p = std::get_if<kiln::input::PointerChanged>(&event.payload);
            p != nullptr && p->phase == kiln::input::PointerPhase::Down) {
            ++static_cast<BelowImgui*>(user)->presses;
        }
        return false;
    }
    int presses = 0;
};

TEST_F(ImguiScreen, SdlEventsReachImguiThroughTheRouter) {
    BelowImgui below;
    kiln::input::LayerDescriptor layer;
    layer.name = "test.below";
    layer.priority = 100;
    layer.on_event = BelowImgui::on_event;
    layer.user = &below;
    const uint64_t belowId = kiln::input::register_layer(layer);

    int clicks = 0;
    ImVec2 centre{};
    const auto draw = [&] {
        ImGui::SetNextWindowPos({40, 40});
        ImGui::SetNextWindowSize({300, 120});
        ImGui::Begin("Buttons");
        if (ImGui::Button("Press", {120, 40})) ++clicks;
        const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
        centre = {(a.x + b.x) / 2, (a.y + b.y) / 2};
        ImGui::End();
    };
    for (int i = 0; i < 3; ++i) frame(draw);
    const SDL_WindowID window = SDL_GetWindowID(m_info.window);
    const auto push_mouse = [&](SDL_EventType type, ImVec2 at) {
        SDL_Event event{};
        event.type = type;
        if (type == SDL_EVENT_MOUSE_MOTION) {
            // The platform back end also reads the pointer itself while the window has the focus.
            SDL_WarpMouseInWindow(m_info.window, at.x, at.y);
            event.motion.windowID = window;
            event.motion.x = at.x;
            event.motion.y = at.y;
        } else {
            event.button.windowID = window;
            event.button.button = SDL_BUTTON_LEFT;
            event.button.down = type == SDL_EVENT_MOUSE_BUTTON_DOWN;
            event.button.clicks = 1;
            event.button.x = at.x;
            event.button.y = at.y;
        }
        ASSERT_TRUE(SDL_PushEvent(&event)) << SDL_GetError();
    };

    push_mouse(SDL_EVENT_MOUSE_MOTION, centre);
    frame(draw);
    frame(draw);
    EXPECT_EQ(ImGui::GetIO().MousePos.x, centre.x);
    EXPECT_EQ(ImGui::GetIO().MousePos.y, centre.y);
    EXPECT_TRUE(ImGui::GetIO().WantCaptureMouse);
    push_mouse(SDL_EVENT_MOUSE_BUTTON_DOWN, centre);
    frame(draw);
    push_mouse(SDL_EVENT_MOUSE_BUTTON_UP, centre);
    frame(draw);
    frame(draw);
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(below.presses, 0) << "ImGui wanted the mouse, so the press was its own";

    // Away from ImGui's windows the press goes on to the layers below.
    const ImVec2 away{500, 400};
    push_mouse(SDL_EVENT_MOUSE_MOTION, away);
    frame(draw);
    frame(draw);
    EXPECT_FALSE(ImGui::GetIO().WantCaptureMouse);
    push_mouse(SDL_EVENT_MOUSE_BUTTON_DOWN, away);
    frame(draw);
    push_mouse(SDL_EVENT_MOUSE_BUTTON_UP, away);
    frame(draw);
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(below.presses, 1);
    kiln::input::unregister_layer(belowId);
}

// The null back end on an x11 window: the window's surface is still the XFB target, and ImGui draws through SDL's
// 2D renderer.
class ImguiNullScreen : public ImguiScreen {
protected:
    // SDL's software renderer straight into the window: OpenGL on Mesa, made current on the render worker, keeps
    // that thread's buffers past the end of the process, which the sanitizer run's leak checker would report.
    void configure(KilnStartupConfig& config) override {
        config.backend = KILN_BACKEND_NULL;
        SDL_SetHint(SDL_HINT_RENDER_DRIVER, "software");
        SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    }
    void TearDown() override {
        ImguiScreen::TearDown();
        SDL_ResetHint(SDL_HINT_RENDER_DRIVER);
        SDL_ResetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION);
    }
};

TEST_F(ImguiNullScreen, AWindowWithTextIsDrawnThroughSdlsRenderer) {
    ASSERT_EQ(m_info.backend, KILN_BACKEND_NULL);
    ASSERT_NE(kiln::window::get_sdl_renderer(), nullptr);
    EXPECT_TRUE(kiln::gfx::present::is_sdl_xfb());
    expect_text_window();

    // An image is an SDL texture there.
    const uint8_t pixels[4] = {255, 0, 0, 255};
    EXPECT_NE(kiln_imgui_add_texture(1, 1, pixels), ImTextureID_Invalid);
}

}  // namespace
