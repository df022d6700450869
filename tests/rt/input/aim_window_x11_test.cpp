// Mouse aiming and the touch controls on a real SDL window (SDL's x11 driver, an Xvfb server of the test's own): the
// pointer is locked in relative mode only while the mouse aims in flight, the motion SDL's queue delivers then steers
// port 1, and the touch controls take their area from the window.
#include "tests/kiln/core/window_fixture.h"
#include "tests/kiln/input/pad_fixture.h"
#include "tests/support/x_server.h"

#include "kiln/input/router.h"
#include "rt/hw/si.h"
#include "rt/hw/vi.h"
#include "rt/input/gyro.h"
#include "rt/input/input.h"
#include "rt/input/touch.h"
#include "rt/settings.h"
#include "rt/menu/menu_internal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace {

// The real menu's open flag: the poll, the gyro and the hotkeys ask the menu itself.
bool& s_menu = rt::gfx::s_open;

}  // namespace

namespace {

class AimWindow : public kiln_test::WindowLayer {
protected:
    const char* driver() const override { return "x11"; }
    void SetUp() override {
        ASSERT_TRUE(test_support::x_server().running()) << "Xvfb did not start";
        input_test::pads_up();
        bring_up(800, 600);
        rt::settings::get() = {};
        s_menu = false;
        rt::viSetRate(60);
        rt::siResetPorts();
        rt::input::detail::reset();
        rt::gyro::detail::reset();
        rt::gfx::touch::detail::reset();
        rt::input::detail::initWithoutThread(true);
        m_pad = std::make_unique<input_test::VirtualPad>(input_test::PadDesc("Window Pad"));
        retrace();
    }
    void TearDown() override {
        m_pad.reset();
        retrace();
        rt::gyro::detail::reset();
        rt::gfx::touch::detail::reset();
        rt::input::detail::reset();
        input_test::pads_down();
        unsetenv("CVN_TOUCH");
        WindowLayer::TearDown();
    }
    // SDL's events through the window layer's pump, each raw one also to the touch controls as the bridge hands
    // them on; then the poll.
    static void retrace() {
        for (const KilnEvent* e = kiln::window::poll_events(); e->kind != KILN_EVENT_NONE; ++e) {
            if (e->kind == KILN_EVENT_SDL) rt::gfx::touchEvent(&e->sdl);
        }
        rt::input::poll();
    }
    bool relative() const { return SDL_GetWindowRelativeMouseMode(window); }
    void motion(float dx) const {
        SDL_Event e{};
        e.type = SDL_EVENT_MOUSE_MOTION;
        e.motion.windowID = SDL_GetWindowID(window);
        e.motion.which = 1;
        e.motion.xrel = dx;
        ASSERT_TRUE(SDL_PushEvent(&e)) << SDL_GetError();
    }
    static int stickX() { return int(rt::padState(0)->stickX) - 0x80; }

    std::unique_ptr<input_test::VirtualPad> m_pad;
};

TEST_F(AimWindow, ThePointerIsLockedOnlyWhileTheMouseAimsInFlight) {
    rt::settings::get().mouse_aim = true;
    retrace();
    EXPECT_FALSE(relative()) << "not in flight";
    motion(40);
    retrace();
    EXPECT_EQ(stickX(), 0);

    rt::gyro::setFlight(true);
    retrace();
    EXPECT_TRUE(relative());
    motion(40);
    retrace();
    EXPECT_GT(stickX(), 15) << "the motion steers port 1 to the right";
    motion(-40);
    retrace();
    retrace();
    EXPECT_LT(stickX(), 0) << "and to the left";

    s_menu = true;
    retrace();
    EXPECT_FALSE(relative()) << "the menu gets the pointer back";
    s_menu = false;
    retrace();
    EXPECT_TRUE(relative());
    rt::settings::get().mouse_aim = false;
    retrace();
    EXPECT_FALSE(relative());
}

TEST_F(AimWindow, TheTouchControlsTakeTheWindowsSize) {
    setenv("CVN_TOUCH", "1", 1);
    rt::gfx::touch::detail::reset();  // the switch is read at the first event, and the set-up pumped some
    const rt::gfx::touch::Layout l = rt::gfx::touch::layout(800, 600);
    const rt::gfx::touch::Circle a = l.circles[rt::gfx::touch::kA];
    SDL_Event e{};
    e.type = SDL_EVENT_FINGER_DOWN;
    e.tfinger.touchID = 1;
    e.tfinger.fingerID = 7;
    e.tfinger.windowID = SDL_GetWindowID(window);
    e.tfinger.x = a.x / 800.0f;
    e.tfinger.y = a.y / 600.0f;
    ASSERT_TRUE(SDL_PushEvent(&e)) << SDL_GetError();
    retrace();
    EXPECT_EQ(rt::padState(0)->buttons & PAD_BUTTON_A, PAD_BUTTON_A);
}

}  // namespace
