// The window layer and its event pump on SDL's dummy video driver, and the pure rules behind them.
#include "window_fixture.h"

#include "kiln/core/time.h"
#include "kiln/core/vi.h"
#include "kiln/input/gamepad.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

using kiln_test::kinds;
using kiln_test::own_kinds;
namespace window = kiln::window;

// Tests the window layer on SDL's dummy driver, which needs no display. Most window tests push SDL
// events or call setters and then look at the records of a poll, where a translated record stands
// before the raw SDL event it came from. Fixtures that need something in place before start-up
// call bring_up from the test body instead of SetUp. The window size and pause rules are checked
// as plain functions over tables, and the last test runs the layer without a window.
class DummyWindow : public kiln_test::WindowLayer {
protected:
    const char* driver() const override { return "dummy"; }
    void SetUp() override { bring_up(); }
};

// A hint the player sets in the environment outranks the window's own: it is kept with a warning, and the window
// opens all the same.
class DummyWindowUnderTheEnvironment : public kiln_test::WindowLayer {
protected:
    const char* driver() const override { return "dummy"; }
    void TearDown() override {
        // The environment belongs to the whole process, and other tests here expect this hint to
        // be "0".
        unsetenv("SDL_MOUSE_TOUCH_EVENTS");
        WindowLayer::TearDown();
    }
};

TEST_F(DummyWindowUnderTheEnvironment, AHintTheEnvironmentGivesIsKeptAndTheWindowOpens) {
    // Must come before bring_up, since the layer sets its hints during start-up.
    ASSERT_EQ(setenv("SDL_MOUSE_TOUCH_EVENTS", "1", 1), 0);
    bring_up();
    EXPECT_STREQ(SDL_GetHint("SDL_MOUSE_TOUCH_EVENTS"), "1");
    // The related hint is not in the environment and still gets the layer's value, so only the one
    // given outside is left alone.
    EXPECT_STREQ(SDL_GetHint("SDL_TOUCH_MOUSE_EVENTS"), "0");
    EXPECT_TRUE(kiln_test::logged_prefix(KILN_LOG_WARNING, "kiln::window",
                                         "SDL_MOUSE_TOUCH_EVENTS is \"1\" in the environment"));
}

TEST_F(DummyWindow, APollWithNothingHasOnlyTheEnd) {
    EXPECT_EQ(kinds(window::poll_events()), (std::vector<uint32_t>{KILN_EVENT_NONE}));
}

TEST_F(DummyWindow, RecordsOfOneEventComeInOrder) {
    push(SDL_EVENT_QUIT);
    push(SDL_EVENT_WINDOW_CLOSE_REQUESTED, window);
    push(SDL_EVENT_WINDOW_MOVED, window, 30, -40);
    const KilnEvent* events = window::poll_events();
    // Each pushed event gives two records. The close request on the game window is translated to a
    // quit as well, hence two quits; the move is at index 4 and its raw event at 5.
    EXPECT_EQ(kinds(events), (std::vector<uint32_t>{KILN_EVENT_QUIT, KILN_EVENT_SDL, KILN_EVENT_QUIT, KILN_EVENT_SDL,
                                                    KILN_EVENT_WINDOW_MOVED, KILN_EVENT_SDL, KILN_EVENT_NONE}));
    EXPECT_EQ(events[1].sdl.type, SDL_EVENT_QUIT);
    EXPECT_EQ(events[4].position.x, 30);
    EXPECT_EQ(events[4].position.y, -40);
    EXPECT_EQ(events[5].sdl.type, SDL_EVENT_WINDOW_MOVED);
}

TEST_F(DummyWindow, ClosingAnotherWindowIsOnlyARawEvent) {
    SDL_Window* other = SDL_CreateWindow("other", 100, 100, 0);
    ASSERT_NE(other, nullptr);
    // Creating the second window brings events of its own, which would otherwise be counted below.
    drain();
    push(SDL_EVENT_WINDOW_CLOSE_REQUESTED, other);
    push(SDL_EVENT_WINDOW_MOVED, other, 1, 2);
    EXPECT_EQ(kinds(window::poll_events()), (std::vector<uint32_t>{KILN_EVENT_SDL, KILN_EVENT_SDL, KILN_EVENT_NONE}));
    SDL_DestroyWindow(other);
}

TEST_F(DummyWindow, QueuedSizeEventsComeFirst) {
    const KilnWindowSize a{640, 480, 640, 480, 640, 480, 1.0f};
    KilnWindowSize b = a;
    // Both sizes are equal, so nothing is queued.
    window::queue_size_events(a, b);
    EXPECT_EQ(kinds(window::poll_events()), (std::vector<uint32_t>{KILN_EVENT_NONE}));

    b.width = 800;
    // Only the width differs, which gives a single resize record.
    window::queue_size_events(a, b);
    b.scale = 2.0f;
    // Compared with a, now both the width and the scale differ, which gives a scale record and
    // then a resize. The call comes from another thread, as the queue must accept; the join makes
    // sure its records are there before the poll.
    std::thread([&] { window::queue_size_events(a, b); }).join();
    push(SDL_EVENT_QUIT);
    const KilnEvent* events = window::poll_events();
    EXPECT_EQ(kinds(events), (std::vector<uint32_t>{KILN_EVENT_WINDOW_RESIZED, KILN_EVENT_DISPLAY_SCALE_CHANGED,
                                                    KILN_EVENT_WINDOW_RESIZED, KILN_EVENT_QUIT, KILN_EVENT_SDL,
                                                    KILN_EVENT_NONE}));
    EXPECT_EQ(events[0].windowSize.width, 800u);
    // Still the scale from the first call: records hold the size as it was when queued.
    EXPECT_EQ(events[0].windowSize.scale, 1.0f);
    EXPECT_EQ(events[2].windowSize.scale, 2.0f);
    // A poll takes the queued sizes with it, so they are not reported twice.
    EXPECT_EQ(kinds(window::poll_events()), (std::vector<uint32_t>{KILN_EVENT_NONE}));
}

TEST_F(DummyWindow, DroppedFileNamesStayReadableUntilTheNextPoll) {
    char path[] = "/home/player/Anvaris.iso";
    SDL_Event drop{};
    drop.type = SDL_EVENT_DROP_FILE;
    drop.drop.windowID = SDL_GetWindowID(window);
    drop.drop.data = path;
    // SDL copies the event but not the string, so the queued event still points at the local
    // array.
    ASSERT_TRUE(SDL_PushEvent(&drop));
    const KilnEvent* events = window::poll_events();
    // Overwrites the original after the poll, so the check below passes only if the layer made its
    // own copy. The terminator is spared.
    std::memset(path, 'x', sizeof(path) - 1);
    ASSERT_EQ(events[0].kind, KILN_EVENT_SDL);
    ASSERT_EQ(events[0].sdl.type, SDL_EVENT_DROP_FILE);
    EXPECT_STREQ(events[0].sdl.drop.data, "/home/player/Anvaris.iso");
    // A missing source stays null and does not become an empty string.
    EXPECT_EQ(events[0].sdl.drop.source, nullptr);
}

TEST_F(DummyWindow, ResizingTheWindowReportsTheNewSize) {
    window::set_window_size(800, 600);
    // A size request may be carried out later, so this waits for SDL to finish it.
    SDL_SyncWindow(window);
    bool seen = false;
    // The resize may take more than one poll to arrive; the limit turns a missing event into a
    // failure instead of an endless loop.
    for (int i = 0; i < 20 && !seen; ++i) {
        for (const KilnEvent* e = window::poll_events(); e->kind != KILN_EVENT_NONE; ++e) {
            if (e->kind != KILN_EVENT_WINDOW_RESIZED) continue;
            seen = true;
            EXPECT_EQ(e->windowSize.width, 800u);
            EXPECT_EQ(e->windowSize.height, 600u);
            EXPECT_EQ(e->windowSize.surfaceWidth, 800u);
            EXPECT_EQ(e->windowSize.scale, 1.0f);
        }
    }
    EXPECT_TRUE(seen);
    // Measuring again agrees with what the event reported.
    EXPECT_EQ(window::refresh_window_size().width, 800u);
}

TEST_F(DummyWindow, SettersActOnTheGameWindow) {
    window::set_title("Corvane");
    EXPECT_STREQ(SDL_GetWindowTitle(window), "Corvane");
    // The VI call ends at the same window title as the setter.
    VISetWindowTitle("Anvaris");
    EXPECT_STREQ(SDL_GetWindowTitle(window), "Anvaris");
    window::set_background_input(true);
    EXPECT_STREQ(SDL_GetHint("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS"), "1");
    window::set_background_input(false);
    EXPECT_STREQ(SDL_GetHint("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS"), "0");
    EXPECT_STREQ(SDL_GetHint("SDL_ORIENTATIONS"), "LandscapeLeft LandscapeRight");
    // This is the appName from the configuration, so the name must be set before start-up.
    EXPECT_STREQ(SDL_GetHint("SDL_SCREENSAVER_INHIBIT_ACTIVITY_NAME"), "kiln test");
    EXPECT_STREQ(SDL_GetHint("SDL_JOYSTICK_HIDAPI_GAMECUBE_RUMBLE_BRAKE"), "1");
    EXPECT_STREQ(SDL_GetHint("SDL_TOUCH_MOUSE_EVENTS"), "0");
    EXPECT_STREQ(SDL_GetHint("SDL_MOUSE_TOUCH_EVENTS"), "0");
    EXPECT_STREQ(SDL_GetHint("SDL_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR"), "0");
    EXPECT_FALSE(SDL_ScreenSaverEnabled());
}

// Hiding the window pauses game time, blocks the next poll until an event arrives, and showing it resumes.
// Without a device the window is no present target: nothing is shown in it, so hiding it or its surface going away
// pauses nothing (the pauses of a presenting window are tested on x11 with a device).
TEST_F(DummyWindow, AWindowThatPresentsNothingNeverPauses) {
    ASSERT_TRUE(SDL_HideWindow(window));
    EXPECT_TRUE(own_kinds(window::poll_events()).empty());
    EXPECT_TRUE(window::prepare_frame());
    // Surface readiness may be reported from another thread; the join orders it before the checks.
    std::thread([] { window::set_surface_ready(false); }).join();
    // The window counts as not presentable, yet a frame can still be prepared and no pause is
    // reported.
    EXPECT_FALSE(window::is_presentable());
    EXPECT_TRUE(own_kinds(window::poll_events()).empty());
    EXPECT_TRUE(window::prepare_frame());
    window::set_surface_ready(true);
    EXPECT_TRUE(window::is_presentable());
}

TEST_F(DummyWindow, ConfiguringTheVideoModeSignalsAFrameBufferChange) {
    GXRenderModeObj mode{};
    // The height of 528 is given through efbHeight, and that is the field the configured size is
    // taken from.
    mode.fbWidth = 640;
    mode.efbHeight = 528;
    VIConfigure(&mode);
    EXPECT_EQ(kiln::vi::configured_fb_size().height, 528u);
    EXPECT_EQ(own_kinds(window::poll_events()), (std::vector<uint32_t>{KILN_EVENT_WINDOW_RESIZED}));
    // The same mode again changes nothing, so no resize is reported.
    VIConfigure(&mode);
    EXPECT_TRUE(own_kinds(window::poll_events()).empty());
    // Null falls back to 640 by 480. The height drops from 528, which counts as a change and is
    // reported.
    VIConfigure(nullptr);
    EXPECT_EQ(kiln::vi::configured_fb_size().width, 640u);
    EXPECT_EQ(kiln::vi::render_mode_size().height, 480u);
    EXPECT_EQ(own_kinds(window::poll_events()), (std::vector<uint32_t>{KILN_EVENT_WINDOW_RESIZED}));
    EXPECT_EQ(VIGetTvFormat(), 0u);
}

TEST_F(DummyWindow, GamepadsAddedAndRemovedReportTheirIds) {
    // SDL can attach a virtual joystick only while its joystick subsystem runs, so this comes
    // first.
    kiln::gamepad::initialize();
    SDL_VirtualJoystickDesc desc;
    // Clears the description and fills in its version field, which SDL checks before it accepts
    // the structure; the other fields are set after it.
    SDL_INIT_INTERFACE(&desc);
    desc.type = SDL_JOYSTICK_TYPE_GAMEPAD;
    desc.naxes = SDL_GAMEPAD_AXIS_COUNT;
    desc.nbuttons = SDL_GAMEPAD_BUTTON_COUNT;
    desc.name = "kiln test pad";
    const SDL_JoystickID id = SDL_AttachVirtualJoystick(&desc);
    ASSERT_NE(id, 0u) << SDL_GetError();

    // Records are copied out, because the array of a poll is good only until the next one.
    std::vector<KilnEvent> seen;
    for (int i = 0; i < 10 && seen.empty(); ++i) {
        for (const KilnEvent* e = window::poll_events(); e->kind != KILN_EVENT_NONE; ++e) {
            if (e->kind == KILN_EVENT_CONTROLLER_ADDED) seen.push_back(*e);
        }
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].id, id);

    ASSERT_TRUE(SDL_DetachVirtualJoystick(id));
    // The loop below runs only while this is empty.
    seen.clear();
    for (int i = 0; i < 10 && seen.empty(); ++i) {
        for (const KilnEvent* e = window::poll_events(); e->kind != KILN_EVENT_NONE; ++e) {
            if (e->kind == KILN_EVENT_CONTROLLER_REMOVED) seen.push_back(*e);
        }
    }
    ASSERT_EQ(seen.size(), 1u);
    // The removal carries the same id as the arrival, so a caller can match the two.
    EXPECT_EQ(seen[0].id, id);
    kiln::gamepad::shutdown();
}

class DummyWindowSized : public kiln_test::WindowLayer {
protected:
    const char* driver() const override { return "dummy"; }
    // Left empty because the test itself passes a size to bring_up.
    void SetUp() override {}
};

TEST_F(DummyWindowSized, ConfiguredSizesAreBoundedBelow) {
    // Both sides are below the minimum of 640 by 480 and are raised to it.
    bring_up(600, 400);
    int w = 0, h = 0;
    SDL_GetWindowSize(window, &w, &h);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
}

TEST(WindowExtent, FromTheSurfaceRecordOrTheConfiguration) {
    struct Case {
        uint32_t surfaceW, surfaceH, configW, configH;
        int32_t w, h;
    };
    // Each side comes from the surface record or, where that is 0, from the configuration: 1024
    // and 768 are joined from both. If a side is then still 0, the other is dropped too, so 0 by
    // 720 gives the default 1280 by 960. Small results are raised to 640 by 480.
    const Case cases[] = {
        {0, 0, 0, 720, 1280, 960},   {0, 0, 600, 400, 640, 480},   {0, 0, 1920, 1080, 1920, 1080},
        {1024, 0, 0, 768, 1024, 768}, {0, 0, 0, 0, 1280, 960},     {2560, 1440, 800, 600, 2560, 1440},
    };
    for (const Case& c : cases) {
        KilnStartupConfig config{};
        config.surface.width = c.surfaceW;
        config.surface.height = c.surfaceH;
        config.windowWidth = c.configW;
        config.windowHeight = c.configH;
        const auto extent = window::detail::window_extent(config);
        EXPECT_EQ(extent.width, c.w) << c.surfaceW << " " << c.surfaceH << " " << c.configW << " " << c.configH;
        EXPECT_EQ(extent.height, c.h) << c.surfaceW << " " << c.surfaceH << " " << c.configW << " " << c.configH;
    }
}

TEST(PauseDecision, Table) {
    struct Case {
        const char* name;
        window::detail::PauseInputs in;
        bool gotFocusBefore;
        bool paused;
        bool gotFocusAfter;
    };
    // In the first three rows the game does not present to an SDL window of its own, so nothing
    // pauses, however hidden it is. A surface that is not ready or a hidden window pauses whatever
    // the flag says. The remaining rows need both the flag and an earlier focus, so a window
    // minimised before its first focus runs on, while "minimised with flag" pauses although it is
    // focused.
    const KilnSurfaceType sdl = KILN_SURFACE_SDL_WINDOW;
    // surface, window, presents, ready, hidden, minimised, focused, pause flag
    const Case cases[] = {
        {"external surface", {KILN_SURFACE_X11, true, true, false, true, true, false, true}, true, false, true},
        {"no window", {sdl, false, true, false, true, false, false, true}, true, false, true},
        {"not presented to it", {sdl, true, false, false, true, false, false, true}, true, false, true},
        {"surface not ready", {sdl, true, true, false, false, false, true, false}, false, true, false},
        {"hidden", {sdl, true, true, true, true, false, false, false}, false, true, false},
        {"never focused", {sdl, true, true, true, false, true, false, true}, false, false, false},
        {"first focus", {sdl, true, true, true, false, false, true, true}, false, false, true},
        {"unfocused with flag", {sdl, true, true, true, false, false, false, true}, true, true, true},
        {"unfocused without flag", {sdl, true, true, true, false, false, false, false}, true, false, true},
        {"minimised with flag", {sdl, true, true, true, false, true, true, true}, true, true, true},
        {"focused", {sdl, true, true, true, false, false, true, true}, true, false, true},
    };
    for (const Case& c : cases) {
        // The decision keeps no state: the focus history goes in and comes back updated, as in
        // "first focus", where false becomes true.
        const auto decision = window::detail::decide_pause(c.in, c.gotFocusBefore);
        EXPECT_EQ(decision.paused, c.paused) << c.name;
        EXPECT_EQ(decision.gotFocus, c.gotFocusAfter) << c.name;
    }
}

TEST(HeadlessWindowLayer, StartsNoSdlSubsystem) {
    kiln::g_config = {};
    kiln::g_config.surface.type = KILN_SURFACE_NONE;
    ASSERT_TRUE(window::initialize());
    ASSERT_TRUE(window::initialize_event_watch());
    // With 0 SDL returns the mask of all running subsystems. The check also relies on earlier
    // window tests having called SDL_Quit in TearDown.
    EXPECT_EQ(SDL_WasInit(0), 0u);
    EXPECT_EQ(kinds(window::poll_events()), (std::vector<uint32_t>{KILN_EVENT_NONE}));
    EXPECT_FALSE(window::is_paused());
    // Without a window, frames are still prepared, queries answer null or false, and the title
    // setter does nothing.
    EXPECT_TRUE(window::prepare_frame());
    EXPECT_EQ(window::get_sdl_window(), nullptr);
    EXPECT_FALSE(window::get_fullscreen());
    window::set_title("ignored");
    window::shutdown();
    kiln::g_config = {};
}

}  // namespace
