// The cost of one retrace's input poll with four controllers on the four ports (SDL 3 virtual joysticks, sticks and
// triggers held part-way and a button down, so that the shaping works on every port), in microseconds per poll;
// beside it the same poll with the keyboard alone. For developers; run by hand.
#include "kiln/core/window.h"
#include "kiln/input/gamepad.h"
#include "kiln/input/profiles.h"
#include "kiln/input/router.h"
#include "rt/hw/si.h"
#include "rt/input/input.h"

#include <SDL3/SDL.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::vector<SDL_JoystickID> attachPads(int count) {
    std::vector<SDL_JoystickID> ids;
    for (int i = 0; i < count; ++i) {
        const std::string name = "Bench Pad " + std::to_string(i + 1);
        SDL_VirtualJoystickDesc desc;
        SDL_INIT_INTERFACE(&desc);
        desc.type = SDL_JOYSTICK_TYPE_GAMEPAD;
        desc.vendor_id = 0x1234;
        desc.product_id = uint16_t(0x0100 + i);
        desc.naxes = SDL_GAMEPAD_AXIS_COUNT;
        desc.nbuttons = SDL_GAMEPAD_BUTTON_COUNT;
        desc.name = name.c_str();
        ids.push_back(SDL_AttachVirtualJoystick(&desc));
    }
    kiln::window::poll_events();
    return ids;
}

void keyboardOnly(benchmark::State& state) {
    for (auto _ : state) rt::input::poll();
}

// The pads come once, at the first run, and stay: the benchmark library calls this more than once.
void fourControllers(benchmark::State& state) {
    static const bool s_ready = [] {
        for (uint32_t p = 1; p < 4; ++p) kiln::pad::set_port_auto(p);  // only port 1 follows controllers at first
        const std::vector<SDL_JoystickID> pads = attachPads(4);
        rt::input::poll();  // sets the four controllers up
        for (SDL_JoystickID id : pads) {
            SDL_Joystick* j = SDL_OpenJoystick(id);
            SDL_SetJoystickVirtualAxis(j, SDL_GAMEPAD_AXIS_LEFTX, 20000);
            SDL_SetJoystickVirtualAxis(j, SDL_GAMEPAD_AXIS_RIGHTY, -12000);
            SDL_SetJoystickVirtualAxis(j, SDL_GAMEPAD_AXIS_LEFT_TRIGGER, 0);
            SDL_SetJoystickVirtualButton(j, SDL_GAMEPAD_BUTTON_SOUTH, true);
        }
        kiln::window::poll_events();
        return true;
    }();
    int connected = 0;
    for (uint32_t p = 0; p < 4; ++p) connected += kiln::pad::port_controller(p) != 0 ? 1 : 0;
    if (!s_ready || connected != 4) state.SkipWithError("the four controllers are not on the ports");
    for (auto _ : state) rt::input::poll();
}

}  // namespace

int main(int argc, char** argv) {
    kiln::gamepad::initialize();
    rt::siResetPorts();
    rt::input::detail::initWithoutThread(true);
    benchmark::RegisterBenchmark("input poll, keyboard only", keyboardOnly)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("input poll, four controllers", fourControllers)->Unit(benchmark::kMicrosecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    printf("Time is one retrace's input poll in microseconds\n");
    benchmark::Shutdown();
    return 0;
}
