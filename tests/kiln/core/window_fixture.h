// Brings the window layer up on an SDL video driver with the game window shown, and collects the layer's log.
#pragma once

#include "kiln/core/config.h"
#include "kiln/core/kiln.h"
#include "kiln/core/window.h"
#include "tests/kiln/log_capture.h"

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiln_test {

// Brings the window layer up for tests in the order it needs, empties the event queue and turns
// polled records into lists of kinds that can be compared. A polled array has no length and ends
// at a KILN_EVENT_NONE record. A derived fixture names the SDL driver and calls bring_up, which
// sets window to the game window; TearDown takes the layer and then SDL down again.
inline std::vector<uint32_t> kinds(const KilnEvent* events) {
    std::vector<uint32_t> out;
    for (; events->kind != KILN_EVENT_NONE; ++events) out.push_back(events->kind);
    out.push_back(KILN_EVENT_NONE);
    return out;
}

// The records of one poll other than raw SDL ones, whose count depends on the driver.
inline std::vector<uint32_t> own_kinds(const KilnEvent* events) {
    // The end record is left out here, so an empty list means that the layer had nothing of its
    // own to report.
    std::vector<uint32_t> out;
    for (; events->kind != KILN_EVENT_NONE; ++events) {
        if (events->kind != KILN_EVENT_SDL) out.push_back(events->kind);
    }
    return out;
}

class WindowLayer : public ::testing::Test {
protected:
    virtual const char* driver() const = 0;

    void bring_up(uint32_t width = 0, uint32_t height = 0) {
        clear_log();
        kiln::g_config = {};
        kiln::g_config.appName = "kiln test";
        kiln::g_config.logCallback = capture_log;
        kiln::g_config.logLevel = KILN_LOG_DEBUG;
        kiln::g_config.windowPosX = -1;
        kiln::g_config.windowPosY = -1;
        kiln::g_config.windowWidth = width;
        kiln::g_config.windowHeight = height;
        kiln::g_config.surface.type = KILN_SURFACE_SDL_WINDOW;
        // SDL reads the driver hint when video starts, so it must be set before the layer
        // initializes.
        ASSERT_TRUE(SDL_SetHint(SDL_HINT_VIDEO_DRIVER, driver()));
        ASSERT_TRUE(kiln::window::initialize());
        kiln::g_sdlCustomEventsStart = static_cast<int32_t>(SDL_RegisterEvents(2));
        // SDL returns 0 when it has no event numbers left to give.
        ASSERT_NE(kiln::g_sdlCustomEventsStart, 0);
        ASSERT_TRUE(kiln::window::initialize_event_watch());
        ASSERT_TRUE(kiln::window::create_window(KILN_BACKEND_NULL));
        kiln::window::show_window();
        window = kiln::window::get_sdl_window();
        ASSERT_NE(window, nullptr);
        // Comes last, so that events from creating and showing the window do not turn up in a
        // test's first poll.
        drain();
    }

    void TearDown() override {
        // The layer goes first, while the SDL objects it works with still exist.
        kiln::window::shutdown();
        SDL_Quit();
        kiln::g_sdlCustomEventsStart = 0;
        kiln::g_config = {};
    }

    // Polls until a poll brings nothing of the driver's start-up.
    void drain() {
        // The limit keeps a driver that never falls quiet from hanging the test.
        for (int i = 0; i < 50; ++i) {
            SDL_PumpEvents();
            // A size of 1 is the end record alone.
            if (kinds(kiln::window::poll_events()).size() == 1) return;
        }
    }

    void push(SDL_EventType type, SDL_Window* target = nullptr, int32_t data1 = 0, int32_t data2 = 0) {
        SDL_Event event{};
        event.type = type;
        if (target != nullptr) {
            // The layer tells its own window from others by this id. Events without a target, such
            // as quit, leave it at 0.
            event.window.windowID = SDL_GetWindowID(target);
            event.window.data1 = data1;
            event.window.data2 = data2;
        }
        ASSERT_TRUE(SDL_PushEvent(&event)) << SDL_GetError();
    }

    SDL_Window* window = nullptr;
};

}  // namespace kiln_test
