// The cursor the layers ask for, applied to a real SDL window on SDL's x11 driver against an Xvfb server of the
// test's own: visibility, auto-hide after mouse activity (at chosen times, not measured ones) and relative mode.
#include "x11_fixture.h"

#include "kiln/input/sdl_input.h"

namespace {

using input_test::TestLayer;
namespace in = kiln::input;
namespace sdl = kiln::input::sdl;

constexpr uint64_t kSecond = 1'000'000'000;

class Cursor : public input_test::X11Window {
protected:
    static void motion(uint64_t timestamp, SDL_MouseID which = 0) {
        SDL_Event e{};
        e.type = SDL_EVENT_MOUSE_MOTION;
        e.common.timestamp = timestamp;
        e.motion.which = which;
        e.motion.x = 5;
        e.motion.y = 6;
        sdl::dispatch(e);
    }
    bool relative() const { return SDL_GetWindowRelativeMouseMode(window); }
};

TEST_F(Cursor, AutoHideShowsTheCursorOnMouseActivityForTwoSeconds) {
    TestLayer& pointer = add("corvane.pointer", -1);
    pointer.mode = in::PointerMode::AutoHide;
    sdl::detail::update_cursor_at(100 * kSecond);  // no mouse activity yet
    EXPECT_FALSE(SDL_CursorVisible());

    motion(200 * kSecond);  // shown at once, before the next pump
    EXPECT_TRUE(SDL_CursorVisible());
    sdl::detail::update_cursor_at(202 * kSecond - 1);
    EXPECT_TRUE(SDL_CursorVisible());
    sdl::detail::update_cursor_at(202 * kSecond);
    EXPECT_FALSE(SDL_CursorVisible());

    motion(300 * kSecond, SDL_TOUCH_MOUSEID);  // SDL's mouse events made from touches do not count
    EXPECT_FALSE(SDL_CursorVisible());
    EXPECT_EQ(take(), std::vector<std::string>{"corvane.pointer Mouse 0 move"});
    EXPECT_FALSE(relative());
}

TEST_F(Cursor, RelativeModeAndVisibilityFollowTheLayers) {
    TestLayer& pointer = add("corvane.pointer", -1);
    pointer.mode = in::PointerMode::AutoHide;
    TestLayer& aim = add("corvane.mouse_aim", 1);
    aim.mode = in::PointerMode::Relative;
    sdl::update_cursor();
    EXPECT_TRUE(relative());
    EXPECT_FALSE(SDL_CursorVisible());

    // A menu above claims the mouse: the layers below are blocked for it and the cursor shows.
    TestLayer& menu = add("kiln.imgui", 200);
    menu.claims = {in::mouse_source().id};
    kiln::window::poll_events();  // the pump reconciles and applies the cursor
    EXPECT_FALSE(relative());
    EXPECT_TRUE(SDL_CursorVisible());

    menu.claims.clear();
    kiln::window::poll_events();
    EXPECT_TRUE(relative());
    EXPECT_FALSE(SDL_CursorVisible());

    aim.mode = in::PointerMode::Hidden;
    sdl::update_cursor();
    EXPECT_FALSE(relative());
    EXPECT_FALSE(SDL_CursorVisible());

    aim.mode = in::PointerMode::Visible;
    sdl::update_cursor();
    EXPECT_TRUE(SDL_CursorVisible());
}

TEST_F(Cursor, WithoutLayersTheCursorStaysVisible) {
    kiln::window::poll_events();
    EXPECT_TRUE(SDL_CursorVisible());
    EXPECT_FALSE(relative());
    EXPECT_EQ(in::pointer_mode(), in::PointerMode::Visible);
}

}  // namespace
