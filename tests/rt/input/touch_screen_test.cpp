// The touch controls with fingers on them, as the X server shows them: the graphics layer on lavapipe with its own
// SDL window on the test's Xvfb server, synthetic SDL finger events pushed through SDL's queue and handed to the
// controls as the bridge's pump hands them on, the controls drawn at each frame end, and the window's pixels
// compared with our own drawing of the controls (tests/support/touch_model.cpp) over the layer's black picture.
#include "tests/kiln/gfx/screen_fixture.h"
#include "tests/support/picture_model.h"
#include "tests/support/rgb_image.h"

#include "rt/input/touch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using test_support::RgbImage;
using test_support::TouchPicture;

class TouchScreen : public kiln_test::ScreenLayer {
protected:
    void SetUp() override {
        setenv("CVN_TOUCH", "1", 1);
        ScreenLayer::SetUp();
        rt::gfx::touch::detail::reset();  // the switch is read at the first event handed on
    }
    void TearDown() override {
        rt::gfx::touch::detail::reset();
        unsetenv("CVN_TOUCH");
        ScreenLayer::TearDown();
    }
    void frame() {
        for (const KilnEvent* e = kiln_update(); e->kind != KILN_EVENT_NONE; ++e) {
            if (e->kind == KILN_EVENT_SDL) rt::gfx::touchEvent(&e->sdl);
        }
        ASSERT_TRUE(kiln_begin_frame());
        rt::gfx::touchDraw();
        kiln_end_frame();
    }
    void finger(SDL_EventType type, double x, double y) {
        SDL_Event e{};
        e.type = type;
        e.tfinger.touchID = 1;
        e.tfinger.fingerID = 7;
        e.tfinger.windowID = SDL_GetWindowID(m_info.window);
        e.tfinger.x = static_cast<float>(x / m_config.windowWidth);
        e.tfinger.y = static_cast<float>(y / m_config.windowHeight);
        ASSERT_TRUE(SDL_PushEvent(&e)) << SDL_GetError();
    }
};

RgbImage golden(const std::string& name) {
    RgbImage image;
    std::string error;
    EXPECT_TRUE(test_support::readPng(std::string(CVN_GOLDEN_DIR) + "/" + name, image, error)) << error;
    return image;
}

// A finger on A lights A; a finger that landed in the lower left brings the stick's base there, and dragged past
// the stick's travel it holds the knob on the base's rim.
TEST_F(TouchScreen, AFingerOnTheControlsShowsOnScreen) {
    for (const TouchPicture& p : test_support::touchPictures()) {
        if (p.overScene) continue;
        SCOPED_TRACE(p.file);
        const RgbImage reference = golden(p.file);
        finger(SDL_EVENT_FINGER_DOWN, p.state.landX, p.state.landY);
        frame();
        finger(SDL_EVENT_FINGER_MOTION, p.state.atX, p.state.atY);
        std::string why;
        frames_until([&] { frame(); }, [&](const test_support::XScreen& s) {
            why = test_support::touchPictureDiffers(test_support::imageOf(s), reference, p.state);
            return why.empty();
        });
        EXPECT_EQ(why, "");
        finger(SDL_EVENT_FINGER_UP, p.state.atX, p.state.atY);
        frame();
    }
}

}  // namespace
