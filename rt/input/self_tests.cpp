#include "rt/input/self_tests.h"

#include "kiln/input/bindings.h"
#include "kiln/input/profiles.h"
#include "rt/events.h"
#include "rt/input/input_internal.h"
#include "rt/input/shaping.h"
#include "rt/log.h"
#include "rt/settings.h"

#include <SDL3/SDL.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <iterator>

namespace rt::input::selftest {
namespace {

using kiln::binding::Binding;
using kiln::binding::PhysicalInput;

constexpr int kRightTriggerAxis = SDL_GAMEPAD_AXIS_RIGHT_TRIGGER;
constexpr int kLeftShoulder = 9, kRightShoulder = 10, kRightStick = 8;

// One virtual controller's run: the delay from the first poll, the joystick once attached, the step applied last.
struct Run {
    const char* variable;
    bool read = false;
    double delay = -1.0;
    SDL_JoystickID id = 0;
    SDL_Joystick* joystick = nullptr;
    int step = -1;
};
Run s_trigger{"CVN_TRIGGER_TEST"};
Run s_bumper{"CVN_BUMPER_TEST"};
Run s_stick{"CVN_STICK_TEST"};
Run s_flight{"CVN_JOYSTICK_TEST"};
Run s_xbox{"CVN_XBOX_PAD_TEST"};

bool s_clockStarted = false;
uint64_t s_firstTb = 0;

double seconds() {
    if (!s_clockStarted) {
        s_clockStarted = true;
        s_firstTb = tbNow();
    }
    return static_cast<double>(tbNow() - s_firstTb) / static_cast<double>(kTbPerSecond);
}

// Seconds since the run's delay passed; negative while it is off or still waiting.
double elapsed(Run& run) {
    if (!run.read) {
        run.read = true;
        if (const char* d = std::getenv(run.variable)) run.delay = std::atof(d);
    }
    if (run.delay < 0.0) return -1.0;
    return seconds() - run.delay;
}

SDL_VirtualJoystickDesc gamepadDesc(const char* name) {
    SDL_VirtualJoystickDesc desc;
    SDL_INIT_INTERFACE(&desc);
    desc.type = SDL_JOYSTICK_TYPE_GAMEPAD;
    desc.naxes = SDL_GAMEPAD_AXIS_COUNT;
    desc.nbuttons = SDL_GAMEPAD_BUTTON_COUNT;
    desc.name = name;
    return desc;
}

// The attach's outcome: "attached", or SDL's error, which ends the run.
const char* attach(Run& run, const SDL_VirtualJoystickDesc& desc) {
    run.id = SDL_AttachVirtualJoystick(&desc);
    if (run.id != 0) run.joystick = SDL_OpenJoystick(run.id);
    if (run.joystick != nullptr) return "attached";
    run.delay = -1.0;
    return SDL_GetError();
}

// A trigger's pull 0..1 on SDL's full axis range, which rests at its minimum.
int16_t triggerAxis(double pull) {
    return static_cast<int16_t>(std::clamp(std::lround(-32768.0 + pull * 65535.0), -32768L, 32767L));
}

// The step a run is at, -1 before the first, for steps `every` seconds apart from `first` seconds on.
int stepAt(double at, double first, double every) {
    return at < first ? -1 : static_cast<int>((at - first) / every);
}

// --- CVN_TRIGGER_TEST: the right trigger's pull against port 1's analog value and click.

constexpr std::array<double, 14> kPulls{1.0, 0.0, 0.02, 0.25, 0.5, 0.75, 0.9, 0.94, 0.97, 0, 0, 0.6, 0.97, 0};
constexpr int kBindStep = 9;

// The R click rebound at half travel, as a player's rebind would leave it, for the set-up to move again.
void bindClickAtHalf() {
    const uint64_t controller = kiln::pad::port_controller(0);
    Binding b;
    b.input = {0, static_cast<uint32_t>(kRightTriggerAxis), PhysicalInput::Positive, PhysicalInput::GamepadAxis};
    b.control = kiln::pad::controls().r;
    b.threshold = 0.5f;
    const bool ok = controller != 0 &&
                    kiln::pad::set_binding({kiln::pad::ProfileTarget::Kind::Controller, controller}, b.control, {b});
    if (ok) forgetSetUp(controller);
    logf("input", "trigger test: R click bound at half travel (%s), controller %llu", ok ? "ok" : "failed",
         static_cast<unsigned long long>(controller));
}

void triggerTest(const PADStatus& raw) {
    Run& t = s_trigger;
    const double at = elapsed(t);
    if (at < 0.0 || t.step >= static_cast<int>(kPulls.size())) return;
    if (t.joystick == nullptr) {
        logf("input", "trigger test: virtual gamepad %s", attach(t, gamepadDesc("Corvane trigger test pad")));
        return;
    }
    const int step = std::min(stepAt(at, 1.0, 0.5), static_cast<int>(kPulls.size()));
    if (step <= t.step) return;
    // What the pull of the step before left on port 1, its right trigger reshaped with the plain range.
    if (t.step >= 0) {
        PADStatus port1 = raw;
        if (s_curveTriggers[0] && port1.err == PAD_ERR_NONE && (port1.button & PAD_TRIGGER_R) == 0) {
            port1.triggerR = emulatedTrigger(port1.triggerR, false);
        }
        logf("input", "trigger test: right trigger at %3.0f%%: port 1 trigger R %3u, R click %d",
             kPulls[t.step] * 100.0, port1.triggerR, (port1.button & PAD_TRIGGER_R) != 0 ? 1 : 0);
    }
    t.step = step;
    if (step >= static_cast<int>(kPulls.size())) return;
    if (step == kBindStep) bindClickAtHalf();
    SDL_SetJoystickVirtualAxis(t.joystick, kRightTriggerAxis, triggerAxis(kPulls[step]));
}

// --- CVN_BUMPER_TEST: the triggers and bumpers with bumper clicks as set, then off.

struct BumperStep {
    const char* text;
    double pull;  // the right trigger
    int button;   // the one button down, or -1
};
constexpr BumperStep kBumperSteps[] = {
    {"nothing", 0.0, -1},           {"right trigger 50%", 0.5, -1}, {"right trigger 100%", 1.0, -1},
    {"RB", 0.0, kRightShoulder},    {"LB", 0.0, kLeftShoulder},     {"right stick click", 0.0, kRightStick},
    {"nothing", 0.0, -1},
};
constexpr int kBumperCount = static_cast<int>(std::size(kBumperSteps));

void bumperTest(const PADStatus& port1) {
    Run& t = s_bumper;
    const double at = elapsed(t);
    if (at < 0.0 || t.step >= 2 * kBumperCount) return;
    if (t.joystick == nullptr) {
        logf("input", "bumper test: virtual gamepad %s", attach(t, gamepadDesc("Corvane bumper test pad")));
        return;
    }
    const int step = std::min(stepAt(at, 1.0, 0.5), 2 * kBumperCount);
    if (step <= t.step) return;
    if (t.step >= 0) {
        logf("input", "bumper test (option %s): %-18s -> L %d R %d Z %d, triggers %3u %3u",
             settings::get().bumper_clicks ? "on" : "off", kBumperSteps[t.step % kBumperCount].text,
             (port1.button & PAD_TRIGGER_L) != 0 ? 1 : 0, (port1.button & PAD_TRIGGER_R) != 0 ? 1 : 0,
             (port1.button & PAD_TRIGGER_Z) != 0 ? 1 : 0, port1.triggerL, port1.triggerR);
        if (t.step == kBumperCount - 1) {
            // The set-up sees the change at the next poll and sets the controller up again.
            logf("input", "bumper test: option off");
            settings::get().bumper_clicks = false;
        }
    }
    t.step = step;
    if (step >= 2 * kBumperCount) return;
    const BumperStep& s = kBumperSteps[step % kBumperCount];
    SDL_SetJoystickVirtualAxis(t.joystick, kRightTriggerAxis, triggerAxis(s.pull));
    for (const int b : {kRightStick, kLeftShoulder, kRightShoulder}) {
        SDL_SetJoystickVirtualButton(t.joystick, b, b == s.button);
    }
}

// --- CVN_STICK_TEST: the control stick's deflection against port 1's stick byte and the game's turn rate.

constexpr std::array<float, 9> kDeflections{0.0f, 0.2f, 0.35f, 0.5f, 0.65f, 0.8f, 0.9f, 1.0f, 0.0f};

void stickTest(const PADStatus& port1) {
    Run& t = s_stick;
    const double at = elapsed(t);
    if (at < 0.0 || t.step >= static_cast<int>(kDeflections.size())) return;
    if (t.joystick == nullptr) {
        logf("input", "stick test: virtual gamepad %s", attach(t, gamepadDesc("Corvane stick test pad")));
        if (t.joystick == nullptr) return;
    }
    const int step = std::min(stepAt(at, 0.0, 3.0), static_cast<int>(kDeflections.size()));
    if (step <= t.step) return;
    if (t.step >= 0) {
        const float d = kDeflections[t.step];
        signed char bx = 0;
        signed char by = 0;
        float rate = 0.0f;
        mainStickToGame(d, 0.0f, bx, by, &rate);
        logf("input", "stick test (%s): stick %3.0f%% -> port 1 x %d, turn rate expected %3.0f%%",
             settings::stickCurveName(settings::get().stick_curve), double(d) * 100.0, port1.stickX,
             double(rate) * 100.0);
    }
    t.step = step;
    if (step >= static_cast<int>(kDeflections.size())) return;
    SDL_SetJoystickVirtualAxis(t.joystick, SDL_GAMEPAD_AXIS_LEFTX,
                               static_cast<int16_t>(std::lround(double(kDeflections[step]) * 32767.0)));
}

// --- CVN_JOYSTICK_TEST: a flight stick SDL has no layout for, through the generic one.

struct FlightStep {
    const char* text;
    int16_t x;
    bool button;
    uint8_t hat;
};
constexpr FlightStep kFlightSteps[] = {
    {"nothing", 0, false, SDL_HAT_CENTERED},   {"stick right", 32767, false, SDL_HAT_CENTERED},
    {"button 1", 0, true, SDL_HAT_CENTERED},   {"hat up", 0, false, SDL_HAT_UP},
    {"nothing", 0, false, SDL_HAT_CENTERED},
};
constexpr int kFlightCount = static_cast<int>(std::size(kFlightSteps));

void joystickTest(const PADStatus& port1) {
    Run& t = s_flight;
    const double at = elapsed(t);
    if (at < 0.0 || t.step >= kFlightCount) return;
    if (t.joystick == nullptr) {
        SDL_VirtualJoystickDesc desc;
        SDL_INIT_INTERFACE(&desc);
        desc.type = SDL_JOYSTICK_TYPE_FLIGHT_STICK;
        desc.vendor_id = 0x045E;
        desc.product_id = 0x0038;
        desc.naxes = 4;
        desc.nbuttons = 8;
        desc.nhats = 1;
        desc.name = "Corvane test flight stick";
        const char* outcome = attach(t, desc);
        logf("input", "joystick test: virtual flight stick %s (a gamepad to SDL: %d)", outcome,
             t.id != 0 && SDL_IsGamepad(t.id) ? 1 : 0);
        return;
    }
    // The joystick thread gives it its generic layout within a second; the steps start well after.
    const int step = std::min(stepAt(at, 3.0, 1.0), kFlightCount);
    if (step <= t.step) return;
    if (t.step >= 0) {
        logf("input", "joystick test: %s -> port 1 err %d, stick %d,%d, A %d, d-pad up %d", kFlightSteps[t.step].text,
             port1.err, port1.stickX, port1.stickY, (port1.button & PAD_BUTTON_A) != 0 ? 1 : 0,
             (port1.button & PAD_BUTTON_UP) != 0 ? 1 : 0);
    }
    t.step = step;
    if (step >= kFlightCount) return;
    const FlightStep& s = kFlightSteps[step];
    SDL_SetJoystickVirtualAxis(t.joystick, 0, s.x);
    SDL_SetJoystickVirtualButton(t.joystick, 0, s.button);
    SDL_SetJoystickVirtualHat(t.joystick, 0, s.hat);
}

// --- CVN_XBOX_PAD_TEST: an Xbox-type pad that stays attached, for what follows port 1's kind (the prompts).

void xboxPadTest() {
    Run& t = s_xbox;
    if (elapsed(t) < 0.0 || t.joystick != nullptr) return;
    SDL_VirtualJoystickDesc desc = gamepadDesc("Corvane test Xbox pad");
    desc.vendor_id = 0x045E;
    desc.product_id = 0x028E;
    logf("input", "xbox pad test: virtual Xbox pad %s", attach(t, desc));
}

}  // namespace

void afterRead(const PADStatus& port1) {
    triggerTest(port1);
    xboxPadTest();
}

void afterShaping(const PADStatus& port1) {
    bumperTest(port1);
    stickTest(port1);
    joystickTest(port1);
}

}  // namespace rt::input::selftest
