// The menu without a window or a GPU: ImGui with no renderer (display size set, atlas built), SDL's dummy video
// driver, events pushed through SDL's queue and handed to the menu's event handler and to ImGui as the program's
// pump does, SDL 3 virtual joysticks updated by the harness itself, a clock the test moves, and a record of every
// text, panel and key cap the menu draws.
#pragma once

#include "rt/menu/menu_internal.h"
#include "tests/kiln/input/virtual_pad.h"

#include <SDL3/SDL.h>
#include <imgui.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace menu_test {

// The USB identities of the pads the menu tells apart.
inline constexpr uint16_t kNintendo = 0x057E, kGameCubeAdapter = 0x0337;
inline constexpr uint16_t kMicrosoft = 0x045E, kXbox360 = 0x028E;
inline constexpr uint16_t kSony = 0x054C, kDualShock4 = 0x09CC;

class Harness {
public:
    // A display of width × height pixels; menuImGuiInit runs once (fonts and style) unless initMenu is false.
    explicit Harness(float width = 1920, float height = 1080, bool initMenu = true);
    ~Harness();
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    // The injected clock, in seconds since the harness started (starts at 100 s).
    double now() const;
    void advance(double seconds);

    // Pumps SDL (joysticks updated first), hands each queued event to rt::gfx::menuEvent and to ImGui, then runs
    // body between ImGui's NewFrame and EndFrame with the clock's step as ImGui's frame time.
    void frame(const std::function<void()>& body = {});
    // Events only, outside any ImGui frame.
    void pump();
    // One frame of drawMenu with the settings object; its result.
    bool drawMenuFrame(double dt = 1.0 / 60);

    // Events pushed through SDL's queue (the next pump delivers them).
    void key(SDL_Keycode key, bool down, bool repeat = false, SDL_Keymod mod = SDL_KMOD_NONE,
             SDL_Scancode scancode = SDL_SCANCODE_UNKNOWN);
    void tap(SDL_Keycode k) { key(k, true); key(k, false); }
    void mouseMove(float x, float y);
    void mouseButton(int button, bool down, float x, float y);
    void mouseWheel(float y);
    // Finger coordinates are fractions of the window.
    void finger(Uint32 type, SDL_FingerID id, float x, float y);

    // A virtual gamepad with that USB identity, opened as a gamepad the way the input layer opens them.
    input_test::VirtualPad& attachPad(uint16_t vendor, uint16_t product, const char* name = "Test Pad");
    void detachPads();

    // What the menu drew since the last clearDrawn.
    const std::vector<rt::gfx::detail::DrawCall>& drawn() const;
    void clearDrawn();
    // The first text drawn that equals (or, with contains, holds) the given text; null when none.
    const rt::gfx::detail::DrawCall* findText(const std::string& text, bool contains = false) const;

    SDL_Window* window() const { return m_window; }

private:
    SDL_Window* m_window = nullptr;
    std::vector<std::unique_ptr<input_test::VirtualPad>> m_pads;
    std::vector<SDL_Gamepad*> m_gamepads;
    double m_lastFrame = 0;
};

}  // namespace menu_test
