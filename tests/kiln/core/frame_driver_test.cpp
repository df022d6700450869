// The C interface without a device: start-up defaults, the back-end chain, the frame cycle and shutdown.
#include "kiln/core/config.h"
#include "kiln/core/kiln.h"
#include "kiln/core/kiln_internal.h"
#include "kiln/core/log.h"
#include "kiln/core/window.h"

#include <SDL3/SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// SDL's preference folders land here instead of the user's home.
const bool s_dataHome = [] {
    // Runs during static initialisation, so the folder and the variable are in place before any
    // test starts SDL.
    std::filesystem::create_directories("/tmp/kiln_frame_driver_test_data");
    // The last argument makes setenv replace a value inherited from the user's environment.
    return setenv("XDG_DATA_HOME", "/tmp/kiln_frame_driver_test_data", 1) == 0;
}();

// Owns copies of its strings, so a line can be examined after the logging call that produced it
// has returned.
struct Line {
    KilnLogLevel level;
    std::string module;
    std::string message;
};
std::vector<Line> s_lines;
std::vector<KilnWindowSize> s_imguiCalls;

// The message is built from its explicit length and does not depend on a terminator; the module
// name is read as a C string.
void capture(KilnLogLevel level, const char* module, const char* message, uint32_t length) {
    s_lines.push_back({level, module, std::string(message, length)});
}

void imgui_setup(const KilnWindowSize* size) {
    s_imguiCalls.push_back(*size);
    EXPECT_NE(ImGui::GetCurrentContext(), nullptr);  // the context exists for the caller's own set-up
}

// Extracts the back-end names in the order they were tried since s_lines was last cleared.
std::vector<std::string> attempts() {
    std::vector<std::string> out;
    for (const Line& l : s_lines) {
        // rfind with position 0 tests for a prefix. The prefix is 25 characters long, so
        // "Attempting to initialize Vulkan" yields "Vulkan".
        if (l.module == "kiln::gpu" && l.message.rfind("Attempting to initialize ", 0) == 0) out.push_back(l.message.substr(25));
    }
    return out;
}

bool logged(const std::string& module, KilnLogLevel level, const std::string& message) {
    for (const Line& l : s_lines) {
        if (l.module == module && l.level == level && l.message == message) return true;
    }
    return false;
}

// The list ends at the first KILN_EVENT_NONE entry, so no count is needed. Forwarded SDL events
// are left out, so the tests compare only the events Kiln itself adds.
std::vector<uint32_t> kinds(const KilnEvent* events) {
    std::vector<uint32_t> out;
    for (; events->kind != KILN_EVENT_NONE; ++events) {
        if (events->kind != KILN_EVENT_SDL) out.push_back(events->kind);
    }
    return out;
}

// The capture vectors are globals shared by all tests, and Kiln and SDL hold process-wide state.
// SetUp therefore empties the vectors and TearDown stops both libraries, Kiln first. A test only
// changes the fields of config it cares about before it calls kiln_initialize().
class FrameDriver : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here makes GoogleTest skip the test body, so nothing is written to the
        // real home folder.
        ASSERT_TRUE(s_dataHome);
        s_lines.clear();
        s_imguiCalls.clear();
        config.logCallback = capture;
        config.logLevel = KILN_LOG_DEBUG;
        config.windowPosX = -1;
        config.windowPosY = -1;
        config.surface.type = KILN_SURFACE_NONE;
        config.imguiInitCallback = imgui_setup;
        // SDL reads this hint when video starts, so it has to be set before kiln_initialize().
        SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "dummy");
    }
    void TearDown() override {
        // Also runs after tests that have already shut Kiln down themselves, so a repeated
        // shutdown has to be harmless.
        kiln_shutdown();
        SDL_Quit();
    }

    // Value-initialised, so fields a test leaves alone are zero or null, which is how the tests
    // ask for defaults.
    KilnStartupConfig config{};
};

TEST_F(FrameDriver, HeadlessStartUpAppliesDefaultsAndOwnsItsStrings) {
    config.backend = KILN_BACKEND_NULL;
    char* name = strdup("Kiln Headless");
    config.appName = name;
    const KilnStartupInfo info = kiln_initialize(&config);
    // Overwriting the name before freeing it means that a kept pointer could not still show the
    // right text by luck.
    std::memset(name, 'x', std::strlen(name));
    free(name);

    EXPECT_EQ(info.backend, KILN_BACKEND_NULL);
    EXPECT_EQ(kiln_get_backend(), KILN_BACKEND_NULL);
    EXPECT_EQ(info.window, nullptr);
    EXPECT_STREQ(kiln::g_config.appName, "Kiln Headless");
    // The folder is XDG_DATA_HOME followed by the application name, since no configPath was given.
    EXPECT_STREQ(info.configPath, "/tmp/kiln_frame_driver_test_data/Kiln Headless/");
    EXPECT_STREQ(info.cachePath, info.configPath);
    // EXPECT_STREQ above compares characters; this compares addresses.
    EXPECT_NE(info.configPath, info.cachePath);  // two copies
    EXPECT_EQ(kiln::g_config.msaaSamples, 1);
    EXPECT_EQ(kiln::g_config.maxTextureAnisotropy, 16);

    ASSERT_FALSE(s_lines.empty());
    EXPECT_EQ(s_lines[0].module, "kiln");
    EXPECT_EQ(s_lines[0].level, KILN_LOG_INFO);
    EXPECT_EQ(s_lines[0].message, "Kiln initializing");
    EXPECT_EQ(s_lines[1].module, "kiln::system_info");
    EXPECT_TRUE(logged("kiln::system_info", KILN_LOG_INFO, "Architecture: x86_64"));
    EXPECT_EQ(attempts(), (std::vector<std::string>{"Null"}));

    // Nothing of SDL runs, so there are no events, no gamepads and no ImGui.
    EXPECT_EQ(kinds(kiln_update()), std::vector<uint32_t>{});
    // With 0 as the argument SDL_WasInit returns the mask of all running subsystems, so 0 means
    // that none is running.
    EXPECT_EQ(SDL_WasInit(0), 0u);
    for (int i = 0; i < 5; ++i) {
        kiln_update();
        // An assertion rather than an expectation, so that kiln_end_frame() is not reached without
        // a frame that began.
        ASSERT_TRUE(kiln_begin_frame());
        kiln_end_frame();
    }
    EXPECT_TRUE(s_imguiCalls.empty());
    EXPECT_EQ(ImGui::GetCurrentContext(), nullptr);
}

TEST_F(FrameDriver, StringsGivenAreCopied) {
    config.backend = KILN_BACKEND_NULL;
    std::string folder = "/tmp/kiln_frame_driver_test_data/given/";
    config.configPath = folder.c_str();
    config.cachePath = folder.c_str();
    config.basePath = "/opt/corvane/";
    config.msaaSamples = 4;
    config.maxTextureAnisotropy = 8;
    const KilnStartupInfo info = kiln_initialize(&config);
    // The same length fits the existing buffer, so the characters change in place and a kept
    // pointer would now read x's.
    folder.assign(folder.size(), 'x');
    EXPECT_STREQ(info.configPath, "/tmp/kiln_frame_driver_test_data/given/");
    EXPECT_STREQ(kiln::g_config.basePath, "/opt/corvane/");
    EXPECT_STREQ(kiln::g_config.appName, "Kiln");
    EXPECT_EQ(kiln::g_config.msaaSamples, 4);
    EXPECT_EQ(kiln::g_config.maxTextureAnisotropy, 8);
}

// A specific request is tried first and the automatic order then runs in full, without removing
// the request from it. That is why Vulkan appears twice when it is requested, and why OpenGL
// appears only when it is asked for.
TEST_F(FrameDriver, RequestedBackEndIsTriedFirstThenTheWholeChain) {
    struct Case {
        KilnBackend requested;
        std::vector<std::string> tried;
    };
    const Case cases[] = {
        {KILN_BACKEND_AUTO, {"Vulkan", "OpenGLES", "Null"}},
        {KILN_BACKEND_VULKAN, {"Vulkan", "Vulkan", "OpenGLES", "Null"}},
        {KILN_BACKEND_OPENGL, {"OpenGL", "Vulkan", "OpenGLES", "Null"}},
        {static_cast<KilnBackend>(12), {"Null"}},
    };
    for (const Case& c : cases) {
        // attempts() reads everything captured so far, so each case needs an empty log.
        s_lines.clear();
        config.backend = c.requested;
        const KilnStartupInfo info = kiln_initialize(&config);
        EXPECT_EQ(attempts(), c.tried) << c.requested;
        // A single attempt means that the first try succeeded, and the requested value is reported
        // back as it was given, even for 12. The longer lists all end at the null back end.
        EXPECT_EQ(info.backend, c.tried.size() == 1 ? c.requested : KILN_BACKEND_NULL) << c.requested;
        EXPECT_EQ(kiln_get_backend(), info.backend);
        // Each case needs a full start-up of its own, so the previous one is shut down first.
        kiln_shutdown();
    }
}

// The dummy driver gives a window but no surface: the null back end starts without presentation, so there is no
// XFB target, no ImGui, and the sizes are the EFB's base size.
TEST_F(FrameDriver, OwnWindowOnTheDummyDriver) {
    config.surface.type = KILN_SURFACE_SDL_WINDOW;
    config.windowWidth = 800;
    config.windowHeight = 600;
    const KilnStartupInfo info = kiln_initialize(&config);
    ASSERT_NE(info.window, nullptr);
    EXPECT_EQ(kiln_get_window(), info.window);
    EXPECT_EQ(info.backend, KILN_BACKEND_NULL);
    EXPECT_EQ(attempts(), (std::vector<std::string>{"Vulkan", "OpenGLES", "Null"}));
    int w = 0, h = 0;
    SDL_GetWindowSize(info.window, &w, &h);
    EXPECT_EQ(w, 800);
    EXPECT_EQ(h, 600);
    EXPECT_EQ(info.windowSize.width, 640u);
    EXPECT_EQ(info.windowSize.height, 480u);
    EXPECT_TRUE(logged("kiln", KILN_LOG_INFO, "Using framebuffer size 640x480 scale 1"));
    // The null back end draws through an SDL renderer.
    EXPECT_NE(kiln::window::get_sdl_renderer(), nullptr);
    EXPECT_FALSE(SDL_GetWindowFlags(info.window) & SDL_WINDOW_HIDDEN);
    EXPECT_TRUE(s_imguiCalls.empty());

    EXPECT_EQ(SDL_WasInit(SDL_INIT_GAMEPAD), 0u);
    kiln_update();
    // The gamepad subsystem is started by the first kiln_update(), not by kiln_initialize().
    EXPECT_NE(SDL_WasInit(SDL_INIT_GAMEPAD), 0u);
    for (int i = 0; i < 3; ++i) {
        kiln_update();
        ASSERT_TRUE(kiln_begin_frame());
        kiln_end_frame();
    }
    EXPECT_TRUE(s_imguiCalls.empty());

    // Ensures that the warning found below comes from the next call.
    s_lines.clear();
    kiln_set_surface_size(1024, 768, 1.0f);
    EXPECT_TRUE(logged("kiln", KILN_LOG_WARNING, "kiln_set_surface_size: use VISetWindowSize for SDL managed windows"));
    // The request for 1024x768 is refused with a warning, so the size remains as it was.
    EXPECT_EQ(kiln_get_window_size().width, 640u);
    // With a device, no surface at all is always a surface to switch to.
    EXPECT_TRUE(kiln_set_surface(nullptr));
    EXPECT_EQ(kiln::window::surface_type(), KILN_SURFACE_NONE);

    kiln_shutdown();
    // SDL_Quit() has not run yet at this point, so kiln_shutdown() itself must have stopped both
    // subsystems.
    EXPECT_EQ(SDL_WasInit(SDL_INIT_GAMEPAD | SDL_INIT_VIDEO), 0u);
    EXPECT_EQ(ImGui::GetCurrentContext(), nullptr);
}

TEST_F(FrameDriver, ExternalSurfaceSizeChangesBecomeEvents) {
    config.surface.type = KILN_SURFACE_X11;
    config.surface.width = 1280;
    config.surface.height = 720;
    config.surface.scale = 1.0f;
    const KilnStartupInfo info = kiln_initialize(&config);
    EXPECT_EQ(info.window, nullptr);
    // With an external surface Kiln creates no window, so SDL runs its event subsystem without
    // video.
    EXPECT_EQ(SDL_WasInit(SDL_INIT_VIDEO), 0u);
    EXPECT_NE(SDL_WasInit(SDL_INIT_EVENTS), 0u);
    EXPECT_EQ(info.windowSize.surfaceWidth, 1280u);
    // Drains whatever start-up queued, so the next list holds only the effects of the size change.
    kiln_update();

    kiln_set_surface_size(1920, 1080, 2.0f);
    const KilnEvent* events = kiln_update();
    EXPECT_EQ(kinds(events), (std::vector<uint32_t>{KILN_EVENT_DISPLAY_SCALE_CHANGED, KILN_EVENT_WINDOW_RESIZED}));
    // The logical width is the surface width divided by the scale, 1920 / 2 = 960, while
    // surfaceWidth stays in pixels.
    EXPECT_EQ(events[1].windowSize.width, 960u);
    EXPECT_EQ(events[1].windowSize.surfaceWidth, 1920u);
    EXPECT_EQ(events[1].windowSize.scale, 2.0f);
    // Repeating the same size and scale is no change and must produce no event.
    kiln_set_surface_size(1920, 1080, 2.0f);
    EXPECT_EQ(kinds(kiln_update()), std::vector<uint32_t>{});
}

TEST_F(FrameDriver, SettersAndGetters) {
    config.backend = KILN_BACKEND_NULL;
    kiln_initialize(&config);
    size_t count = 0;
    const KilnBackend* order = kiln_get_available_backends(&count);
    // Has to be fatal, because the checks below index three entries.
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(order[0], KILN_BACKEND_VULKAN);
    EXPECT_EQ(order[1], KILN_BACKEND_OPENGLES);
    EXPECT_EQ(order[2], KILN_BACKEND_NULL);
    // The count pointer is optional, and both calls return the same array.
    EXPECT_EQ(kiln_get_available_backends(nullptr), order);

    kiln_set_timescale(20.0f);
    // Values above the upper limit are clamped, so 20 becomes 16. A negative value is ignored
    // instead of clamped, so the -3 below leaves 16 in place.
    EXPECT_EQ(kiln_get_timescale(), 16.0f);
    kiln_set_timescale(-3.0f);
    EXPECT_EQ(kiln_get_timescale(), 16.0f);
    kiln_set_timescale(1.0f);

    kiln_set_pause_on_focus_lost(true);
    EXPECT_TRUE(kiln::g_config.pauseOnFocusLost);
    kiln_set_background_input(true);
    // The setting is passed on as an SDL hint, so it can be read back from SDL.
    EXPECT_STREQ(SDL_GetHint("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS"), "1");

    s_lines.clear();
    kiln_set_log_level(KILN_LOG_ERROR);
    kiln_set_surface_size(10, 10, 1.0f);  // would warn on an own window; here it only resizes
    constexpr kiln::Module Log{"kiln::test"};
    Log.warn("dropped");
    Log.error("kept");
    // The warning is below the new threshold and never reaches capture(), which leaves the error
    // as the only line.
    ASSERT_EQ(s_lines.size(), 1u);
    EXPECT_EQ(s_lines[0].message, "kept");
}

// Only 1 and 2 select a special mode here; 0 and 3 check that other values give Threaded.
TEST(FifoProcessing, StartUpValueSelectsTheMode) {
    using Mode = kiln::gx::fifo::ProcessingMode;
    EXPECT_EQ(kiln::fifo_processing_mode(1), Mode::Inline);
    EXPECT_EQ(kiln::fifo_processing_mode(2), Mode::Deferred);
    EXPECT_EQ(kiln::fifo_processing_mode(0), Mode::Threaded);
    EXPECT_EQ(kiln::fifo_processing_mode(3), Mode::Threaded);
}

// EXPECT_DEATH matches against the child's standard error, so the message is printed there; lines
// stored by capture() would be lost with the child process. The precision of %.*s must be an int,
// hence the cast.
void print_fatal(KilnLogLevel level, const char* module, const char* message, uint32_t length) {
    if (level == KILN_LOG_FATAL) std::fprintf(stderr, "FATAL %s: %.*s\n", module, static_cast<int>(length), message);
}

// Uses no fixture: the statement runs in a child process, so the bad driver hint and the
// half-started SDL do not affect other tests. The config is built inside the statement for the
// same process.
TEST(FrameDriverDeath, AWindowThatCannotStartIsFatal) {
    EXPECT_DEATH(
        {
            SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "no-such-driver");
            KilnStartupConfig config{};
            config.logCallback = print_fatal;
            config.surface.type = KILN_SURFACE_SDL_WINDOW;
            kiln_initialize(&config);
        },
        "FATAL kiln: Error initializing window");
}

}  // namespace
