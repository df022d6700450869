// The whole layer on lavapipe with its own SDL window on SDL's x11 driver, against the test's own Xvfb server, and
// the window's pixels as the X server shows them.
#pragma once

#include "kiln/core/config.h"
#include "kiln/core/kiln.h"
#include "kiln/core/window.h"
#include "tests/kiln/log_capture.h"
#include "tests/support/x_screen.h"
#include "tests/support/x_server.h"

#include <SDL3/SDL.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

namespace kiln_test {

class ScreenLayer : public ::testing::Test {
protected:
    virtual void configure(KilnStartupConfig&) {}

    void SetUp() override {
        ASSERT_TRUE(test_support::x_server().running()) << "Xvfb did not start";
        clear_log();
        m_folder = "/tmp/kiln_screen_test_" + std::to_string(getpid()) + "/";
        std::filesystem::create_directories(m_folder);
        m_config.appName = "kiln screen test";
        m_config.configPath = m_folder.c_str();
        m_config.cachePath = m_folder.c_str();
        m_config.backend = KILN_BACKEND_VULKAN;
        m_config.allowSoftwareAdapter = true;  // lavapipe is all this machine has
        m_config.logCallback = capture_log;
        m_config.logLevel = KILN_LOG_DEBUG;
        m_config.surface.type = KILN_SURFACE_SDL_WINDOW;
        m_config.windowWidth = 640;
        m_config.windowHeight = 480;
        m_config.windowPosX = 0;
        m_config.windowPosY = 0;
        m_config.vsync = true;
        m_config.fifoProcessing = 2;
        configure(m_config);
        ASSERT_TRUE(SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "x11"));
        m_info = kiln_initialize(&m_config);
        m_up = true;
        ASSERT_NE(m_info.window, nullptr);
        // The window is mapped and focused before frames run, or the layer pauses.
        for (int i = 0; i < 100 && !(SDL_GetWindowFlags(m_info.window) & SDL_WINDOW_INPUT_FOCUS); ++i) {
            SDL_RaiseWindow(m_info.window);
            kiln_update();
            SDL_Delay(10);
        }
    }

    void TearDown() override {
        if (m_up) kiln_shutdown();
        m_up = false;
        SDL_Quit();
        std::filesystem::remove_all(m_folder);
    }

    uint64_t x_window() const {
        return static_cast<uint64_t>(
            SDL_GetNumberProperty(SDL_GetWindowProperties(m_info.window), SDL_PROP_WINDOW_X11_WINDOW_NUMBER, 0));
    }

    test_support::XScreen grab() const {
        int w = 0, h = 0;
        SDL_GetWindowSizeInPixels(m_info.window, &w, &h);
        return test_support::XScreen::grab(x_window(), static_cast<uint32_t>(w), static_cast<uint32_t>(h));
    }

    // Runs frame until what the server shows passes the check (a present reaches the server a little later).
    test_support::XScreen frames_until(const std::function<void()>& frame,
                                       const std::function<bool(const test_support::XScreen&)>& shows,
                                       int attempts = 40) {
        test_support::XScreen screen;
        for (int i = 0; i < attempts; ++i) {
            frame();
            SDL_Delay(20);
            screen = grab();
            if (!screen.empty() && shows(screen)) return screen;
        }
        return screen;
    }

    KilnStartupConfig m_config{};
    KilnStartupInfo m_info{};
    std::string m_folder;
    bool m_up = false;
};

}  // namespace kiln_test
