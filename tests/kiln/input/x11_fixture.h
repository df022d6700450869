// A real SDL window on SDL's x11 driver against an Xvfb server of the test's own, with a fresh router and the
// recording layers of input_fixture.h.
#pragma once

#include "input_fixture.h"

#include "tests/kiln/core/window_fixture.h"
#include "tests/support/x_server.h"

namespace input_test {

class X11Window : public kiln_test::WindowLayer, protected LayerStack {
protected:
    const char* driver() const override { return "x11"; }
    void SetUp() override {
        ASSERT_TRUE(test_support::x_server().running()) << "Xvfb did not start";
        fresh();
        bring_up(800, 600);
    }
    void TearDown() override {
        WindowLayer::TearDown();
        kiln::input::detail::reset();
    }
};

}  // namespace input_test
