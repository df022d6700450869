// The pad module on a fresh router, profile store and set of ports per test, with SDL 3 virtual joysticks brought
// in through the window layer's own event pump, as a running program receives them.
#pragma once

#include "virtual_pad.h"

#include "kiln/core/config.h"
#include "kiln/core/window.h"
#include "kiln/input/gamepad.h"
#include "kiln/input/port.h"
#include "kiln/input/profiles.h"
#include "kiln/input/router.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace input_test {

// A fresh gamepad registry, router, profile store and set of ports; and taking them down again, every controller
// removed.
inline void pads_up() {
    kiln::gamepad::initialize();
    kiln::input::detail::reset();
    kiln::pad::detail::reset_profiles();
    kiln::pad::detail::reset_ports();
    kiln::pad::detail::initialize_profiles();
    kiln::pad::detail::initialize();
}
inline void pads_down() {
    std::vector<uint32_t> ids;
    for (const auto& [id, controller] : kiln::gamepad::g_GameControllers) ids.push_back(id);
    for (uint32_t id : ids) kiln::gamepad::remove_controller(id);
    kiln::pad::detail::reset_ports();
    kiln::input::detail::reset();
    kiln::gamepad::shutdown();
}

class PadTest : public ::testing::Test {
protected:
    void SetUp() override {
        kiln::g_config = {};
        kiln::g_config.logLevel = KILN_LOG_INFO;
        pads_up();
    }
    void TearDown() override {
        m_pads.clear();
        pump();
        pads_down();
        SDL_Quit();
        kiln::g_config = {};
    }

    // Everything SDL has queued goes through the window layer's pump.
    static void pump() { kiln::window::poll_events(); }

    // before runs while the pad is attached but not yet opened by the program.
    VirtualPad& attach(const PadDesc& desc, const std::function<void(VirtualPad&)>& before = {}) {
        VirtualPad& pad = *m_pads.emplace_back(std::make_unique<VirtualPad>(desc));
        if (before) before(pad);
        pump();
        return pad;
    }
    void detach(VirtualPad& pad) {
        pad.detach();
        pump();
    }
    static uint64_t source(const VirtualPad& pad) { return kiln::input::source_for_gamepad(pad.id); }

    static kiln::pad::ProfileTarget keyboard(uint64_t port) { return {kiln::pad::ProfileTarget::Kind::Keyboard, port}; }
    static kiln::pad::ProfileTarget controller(uint64_t source) {
        return {kiln::pad::ProfileTarget::Kind::Controller, source};
    }

private:
    std::vector<std::unique_ptr<VirtualPad>> m_pads;
};

}  // namespace input_test
