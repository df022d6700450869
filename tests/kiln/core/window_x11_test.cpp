// The window layer and the C interface on SDL's x11 driver, against an Xvfb server this test starts itself.
#include "window_fixture.h"

#include "kiln/core/time.h"
#include "kiln/core/vi.h"
#include "kiln/gfx/present_target.h"
#include "kiln/webgpu/gpu.h"
#include "tests/support/x_server.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <string>

namespace {

using test_support::x_server;

using kiln_test::own_kinds;
namespace window = kiln::window;

// Runs each test against a real X window. The tests use one name in two ways: before a scope
// operator the language looks up only namespaces and types, so window:: reaches the kiln::window
// functions, while plain window is the SDL window inherited from the fixture.
class X11Window : public kiln_test::WindowLayer {
protected:
    const char* driver() const override { return "x11"; }
    void SetUp() override {
        ASSERT_TRUE(x_server().running()) << "Xvfb did not start";
        bring_up(800, 600);
    }

    // Polls until a record of the kind shows up, or gives up after a while.
    KilnEvent wait_for(uint32_t kind) {
        // At 10 ms a round the sleeps add up to about two seconds. That bounds the wait only while
        // poll_events returns at once; a paused pump blocks inside the call. Records behind the
        // match in the same batch are not looked at.
        for (int i = 0; i < 200; ++i) {
            for (const KilnEvent* e = window::poll_events(); e->kind != KILN_EVENT_NONE; ++e) {
                if (e->kind == kind) return *e;
            }
            SDL_Delay(10);
        }
        // A value-initialised record stands for the timeout, so callers check kind before they
        // trust the payload.
        return KilnEvent{};
    }
};

TEST_F(X11Window, ComesUpWithTheConfiguredSize) {
    EXPECT_STREQ(SDL_GetCurrentVideoDriver(), "x11");
    const KilnWindowSize size = window::refresh_window_size();
    EXPECT_EQ(size.width, 800u);
    EXPECT_EQ(size.height, 600u);
    EXPECT_EQ(size.surfaceWidth, 800u);
    EXPECT_EQ(size.scale, 1.0f);
    EXPECT_TRUE(SDL_GetWindowFlags(window) & SDL_WINDOW_RESIZABLE);
}

TEST_F(X11Window, ResizeBecomesASizeRecord) {
    window::set_window_size(1024, 768);
    const KilnEvent resized = wait_for(KILN_EVENT_WINDOW_RESIZED);
    // Stops here on a timeout, since the size fields would then be plain zeros.
    ASSERT_EQ(resized.kind, KILN_EVENT_WINDOW_RESIZED);
    EXPECT_EQ(resized.windowSize.width, 1024u);
    EXPECT_EQ(resized.windowSize.height, 768u);
    EXPECT_EQ(resized.windowSize.surfaceHeight, 768u);
}

TEST_F(X11Window, BelowTheMinimumSizeIsRefused) {
    window::set_window_size(320, 200);
    // Window requests are asynchronous on X11, so the size is read only after SDL has waited for
    // the pending change.
    SDL_SyncWindow(window);
    window::poll_events();
    int w = 0, h = 0;
    SDL_GetWindowSize(window, &w, &h);
    // Only the lower bound is checked, so both a clamped size and an unchanged 800 x 600 pass.
    EXPECT_GE(w, 640);
    EXPECT_GE(h, 480);
}

TEST_F(X11Window, CloseRequestOfTheGameWindowIsQuit) {
    push(SDL_EVENT_WINDOW_CLOSE_REQUESTED, window);
    EXPECT_EQ(own_kinds(window::poll_events()), (std::vector<uint32_t>{KILN_EVENT_QUIT}));
}

TEST_F(X11Window, FrameBufferChangeIsDeliveredThroughTheCustomEvent) {
    // There is no wait_for here: the record has to be in the first poll after VIConfigure returns.
    // Dropping the mode with null counts as a change too and gives a second record.
    GXRenderModeObj mode{};
    mode.fbWidth = 608;
    mode.efbHeight = 456;
    VIConfigure(&mode);
    EXPECT_EQ(own_kinds(window::poll_events()), (std::vector<uint32_t>{KILN_EVENT_WINDOW_RESIZED}));
    VIConfigure(nullptr);
    EXPECT_EQ(own_kinds(window::poll_events()), (std::vector<uint32_t>{KILN_EVENT_WINDOW_RESIZED}));
}

// The window with a device on lavapipe, whose surface makes the window the XFB target: what happens to the window
// now decides pauses.
class PresentingX11Window : public X11Window {
protected:
    void SetUp() override {
        // The window has to exist before the device gets a surface on it, and software adapters
        // have to be allowed before initialize picks one, as lavapipe is one. The drain discards
        // start-up events, so that the tests compare only records they caused.
        X11Window::SetUp();
        kiln::g_config.allowSoftwareAdapter = true;
        ASSERT_TRUE(kiln::webgpu::initialize(KILN_BACKEND_VULKAN, true));
        ASSERT_TRUE(kiln::gfx::present::is_sdl_xfb());
        drain();
    }
    void TearDown() override {
        // The device goes first because its surface belongs to the window that the base class
        // takes down.
        kiln::webgpu::shutdown();
        X11Window::TearDown();
    }
};

TEST_F(PresentingX11Window, UnmappedWindowPausesAndMappedResumes) {
    ASSERT_TRUE(SDL_HideWindow(window));
    EXPECT_EQ(wait_for(KILN_EVENT_PAUSED).kind, KILN_EVENT_PAUSED);
    EXPECT_FALSE(window::prepare_frame());
    ASSERT_TRUE(SDL_ShowWindow(window));
    // The pump blocks while paused; the map brings the event that wakes it.
    EXPECT_EQ(wait_for(KILN_EVENT_UNPAUSED).kind, KILN_EVENT_UNPAUSED);
    EXPECT_TRUE(window::prepare_frame());
}

TEST_F(PresentingX11Window, HiddenWindowPausesAndBlocksThePump) {
    // Static, so that the lambda can read it without a capture. Native time then moves only when
    // the test adds to it.
    static int64_t s_native = 0;
    kiln::time::internal::set_now_function(
        [] { return kiln::time::native_clock::time_point(std::chrono::nanoseconds(s_native)); });
    const auto game_now = [] { return kiln::time::game_clock::now().time_since_epoch().count(); };

    ASSERT_TRUE(SDL_HideWindow(window));
    EXPECT_EQ(wait_for(KILN_EVENT_PAUSED).kind, KILN_EVENT_PAUSED);
    EXPECT_FALSE(window::prepare_frame());
    const int64_t frozen = game_now();
    // A full second of native time passes during the pause and the game clock must not show it.
    s_native += 1'000'000'000;
    EXPECT_EQ(game_now(), frozen);

    std::atomic<bool> pushed{false};
    std::thread waker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Set before the event is pushed, so a poll woken by that event finds it true. A poll that
        // did not block would return within the 100 ms and find it false.
        pushed = true;
        SDL_Event event{};
        event.type = SDL_EVENT_USER;
        SDL_PushEvent(&event);
    });
    const KilnEvent* events = window::poll_events();
    EXPECT_TRUE(pushed);  // the poll waited for the event
    waker.join();
    bool woken = false;
    for (const KilnEvent* e = events; e->kind != KILN_EVENT_NONE; ++e) {
        woken |= e->kind == KILN_EVENT_SDL && e->sdl.type == SDL_EVENT_USER;
    }
    EXPECT_TRUE(woken);

    ASSERT_TRUE(SDL_ShowWindow(window));
    EXPECT_EQ(wait_for(KILN_EVENT_UNPAUSED).kind, KILN_EVENT_UNPAUSED);
    // Native time is now 1'000'000'005 ns past its start, yet the game clock has gained only 5:
    // the paused second is left out for good.
    s_native += 5;
    EXPECT_EQ(game_now(), frozen + 5);
    EXPECT_TRUE(window::prepare_frame());
    // The clock source is global, so later tests would go on reading the stopped counter without
    // this.
    kiln::time::internal::set_now_function(nullptr);
}

TEST_F(PresentingX11Window, SurfaceNotReadyPausesAndWakesThePump) {
    // Called from another thread to show that the change need not come from the one that polls.
    // The join makes it complete before the checks.
    std::thread([] { window::set_surface_ready(false); }).join();
    EXPECT_FALSE(window::is_presentable());
    EXPECT_EQ(own_kinds(window::poll_events()), (std::vector<uint32_t>{KILN_EVENT_PAUSED}));
    EXPECT_FALSE(window::prepare_frame());
    // The custom event pushed with the change wakes a pump blocked in the wait.
    std::thread waker([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        window::set_surface_ready(true);
    });
    // A poll that returned before the waker ran would give an empty list and fail the comparison.
    EXPECT_EQ(own_kinds(window::poll_events()), (std::vector<uint32_t>{KILN_EVENT_UNPAUSED}));
    waker.join();
    EXPECT_TRUE(window::is_presentable());
}

// Uses no fixture, because kiln_initialize creates the window itself and kiln_shutdown has to take
// it down again.
TEST(X11FrameDriver, OwnWindowFramesAndShutdown) {
    ASSERT_TRUE(x_server().running()) << "Xvfb did not start";
    // SDL reads the hint when its video subsystem starts, so it has to be set before
    // kiln_initialize.
    SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "x11");
    KilnStartupConfig config{};
    config.configPath = "/tmp/kiln_x11_test/";  // keeps SDL's preference folder out of the user's home
    config.cachePath = "/tmp/kiln_x11_test/";
    config.logCallback = kiln_test::capture_log;
    config.logLevel = KILN_LOG_INFO;
    config.windowPosX = -1;
    config.windowPosY = -1;
    config.surface.type = KILN_SURFACE_SDL_WINDOW;
    const KilnStartupInfo info = kiln_initialize(&config);
    ASSERT_NE(info.window, nullptr);
    // The configuration names no window size, so this is the default one.
    EXPECT_EQ(info.windowSize.width, 1280u);
    EXPECT_EQ(info.windowSize.height, 960u);
    EXPECT_NE(window::get_sdl_renderer(), nullptr);
    int frames = 0;
    for (int i = 0; i < 10; ++i) {
        kiln_update();
        // Only a frame that began is ended. Ten out of ten means that no update left the window
        // unable to present.
        if (kiln_begin_frame()) {
            kiln_end_frame();
            ++frames;
        }
    }
    EXPECT_EQ(frames, 10);
    kiln_shutdown();
    // Checked before SDL_Quit, which would shut down video itself and hide a subsystem that
    // kiln_shutdown had left running.
    EXPECT_EQ(SDL_WasInit(SDL_INIT_VIDEO), 0u);
    SDL_Quit();
}

}  // namespace
