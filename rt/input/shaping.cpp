/*
 * Turns host stick deflections and trigger pulls into the bytes the game expects, and works out
 * what the game will make of them. A stick goes through dead zone and sensitivity, then for the
 * control stick a curve, then stickRaw. The optional outputs feed the finished bytes back through
 * gameStickClamp, so they include its rounding and octagon limit. Triggers go through
 * emulatedTrigger, and half-press bindings are scaled to land in the same range. port1Triggers
 * reuses port 1's last record while it is fresh.
 */
#include "rt/input/shaping.h"

#include "kiln/input/input_file.h"
#include "rt/events.h"
#include "rt/input/input.h"
#include "rt/input/input_internal.h"
#include "rt/settings.h"

#include <SDL3/SDL.h>

#include <algorithm>
#include <cmath>

namespace rt::input {

namespace {

// The game's pad library: 72 control-stick steps (octagon weights 40/32) and 59 C-stick steps (31/28) past a dead
// zone of 15.
constexpr int kMainSteps = 72, kMainXy = 40;
constexpr int kCSteps = 59, kCXy = 31;
constexpr float kTriggerRange = 0.9106821f;  // 0.04 .. the profile's default click point 0.9506821
constexpr float kBumperTriggerRange = 0.96f;  // the whole pull when the clicks are on the bumpers
constexpr uint64_t kSnapshotAge = 4'050'001;  // 0.1 s of time base

float clampf(float v, float lo, float hi) { return std::min(std::max(v, lo), hi); }

// Dead zone dz and gain s in float space: v = s * ((r - dz) / (1 - dz)) * the direction.
void deadZone(float& x, float& y, int32_t deadzone, int32_t sensitivity) {
    const float dz = static_cast<float>(std::clamp(deadzone, 0, 50)) / 100.0f;
    const float s = static_cast<float>(std::clamp(sensitivity, 25, 200)) / 100.0f;
    const float r = std::sqrt(x * x + y * y);
    // The test on r alone matters when the dead zone is 0: a centred stick would otherwise divide
    // by zero below.
    if (r <= 0.0f || r <= dz) {
        x = y = 0.0f;
        return;
    }
    // The pull past the dead zone is stretched back to the full range: with dead zone 20 and
    // sensitivity 100, x = 0.6 becomes (0.6 - 0.2) / 0.8 = 0.5. Each axis is clamped separately,
    // so a high sensitivity can turn a diagonal towards 45 degrees.
    const float k = s * ((r - dz) / (1.0f - dz)) / r;
    x = clampf(k * x, -1.0f, 1.0f);
    y = clampf(k * y, -1.0f, 1.0f);
}

// The deflection the game derives from two stick bytes, before any response curve.
void gameDeflection(signed char bx, signed char by, int steps, int xy, float* outX, float* outY) {
    int x = bx;
    int y = by;
    gameStickClamp(x, y, steps, xy);
    if (outX != nullptr) *outX = static_cast<float>(x) / static_cast<float>(steps);
    if (outY != nullptr) *outY = static_cast<float>(y) / static_cast<float>(steps);
}

}  // namespace

float gameStickResponse(float t) {
    const float a = std::min(std::fabs(t), 1.0f);
    // The two pieces meet at 0.8, which gives 0.4; from there the slope is six times steeper, so
    // 0.9 gives 0.7 and 1 gives 1. gameStickInverse must mirror any change here.
    const float r = a <= 0.8f ? a * 0.5f : (a - 0.8f) * 3.0f + 0.4f;
    return std::copysign(r, t);
}

float gameStickInverse(float r) {
    const float a = std::min(std::fabs(r), 1.0f);
    const float t = a <= 0.4f ? a * 2.0f : (a - 0.4f) / 3.0f + 0.8f;
    return std::copysign(t, r);
}

void gameStickClamp(int& x, int& y, int max, int xy) {
    const bool negX = x < 0;
    const bool negY = y < 0;
    int ax = std::abs(x);
    int ay = std::abs(y);
    ax = ax < 16 ? 0 : ax - 15;
    ay = ay < 16 ? 0 : ay - 15;
    if (ax != 0 || ay != 0) {
        // The larger axis gets weight xy and the smaller max - xy, which makes the limit an
        // octagon. With 72 and 40, the bytes (87, 87) become (72, 72), d is 5184 against a limit
        // of 2880, and both axes shrink to 40; (87, 0) stays at 72.
        const int d = ay <= ax ? xy * ax + (max - xy) * ay : (max - xy) * ax + xy * ay;
        if (d > xy * max) {
            ax = ax * xy * max / d;
            ay = ay * xy * max / d;
        }
    }
    x = negX ? -ax : ax;
    y = negY ? -ay : ay;
}

int stickRaw(float v, int steps) {
    const int q = static_cast<int>(std::round(std::fabs(v) * static_cast<float>(steps)));
    if (q == 0) return 0;
    // The 15 added here is what gameStickClamp takes off again, so small steps survive the game's
    // dead zone: 0.5 of 72 steps is 36, sent as 51 and read back as 36.
    return v < 0.0f ? -(q + 15) : q + 15;
}

void shapeStick(float& x, float& y, bool main) {
    const settings::Settings& s = settings::get();
    if (main) deadZone(x, y, s.stick_deadzone, s.stick_sensitivity);
    else deadZone(x, y, s.cstick_deadzone, s.cstick_sensitivity);
}

void mainStickToGame(float x, float y, signed char& bx, signed char& by, float* outX, float* outY) {
    shapeStick(x, y, true);
    const float m = std::sqrt(x * x + y * y);
    // The axes were clamped separately, so a diagonal can be up to 1.41 long; the length is cut to
    // 1 before the curve.
    const float c = std::min(m, 1.0f);
    if (c <= 0.0f) {
        x = y = 0.0f;
    } else if (settings::get().stick_curve == settings::StickCurve::GameCube) {
        x = x / m * c;
        y = y / m * c;
    } else {
        // The game applies its own response afterwards; its inverse makes the sum the chosen curve.
        const float length = settings::get().stick_curve == settings::StickCurve::Smooth ? std::pow(c, 1.5f) : c;
        // The inverse works per axis because the response does. Smooth at 0.25 along one axis
        // wants 0.125, whose inverse is 0.25: 18 steps, byte 33, and the game's response gives
        // 0.125 again.
        x = gameStickInverse(x / m * length);
        y = gameStickInverse(y / m * length);
    }
    bx = static_cast<signed char>(stickRaw(x, kMainSteps));
    by = static_cast<signed char>(stickRaw(y, kMainSteps));
    if (outX == nullptr && outY == nullptr) return;
    float gx = 0.0f;
    float gy = 0.0f;
    gameDeflection(bx, by, kMainSteps, kMainXy, &gx, &gy);
    if (outX != nullptr) *outX = gameStickResponse(gx);
    if (outY != nullptr) *outY = gameStickResponse(gy);
}

void cStickToGame(float x, float y, signed char& bx, signed char& by, float* outX, float* outY) {
    shapeStick(x, y, false);
    bx = static_cast<signed char>(stickRaw(x, kCSteps));
    by = static_cast<signed char>(stickRaw(y, kCSteps));
    if (outX != nullptr || outY != nullptr) gameDeflection(bx, by, kCSteps, kCXy, outX, outY);
}

uint8_t emulatedTrigger(uint8_t value, bool bumperClicks) {
    const float v = static_cast<float>(value) / 255.0f;
    if (v <= 0.04f) return 0;
    const float range = bumperClicks ? kBumperTriggerRange : kTriggerRange;
    // Byte 10 is still under the 0.04 floor and gives 0, while 11 gives 30. Byte 128 gives 101, or
    // 97 with bumper clicks; the cap at 170 matters for the shorter range, where 255 would reach
    // 178.
    return static_cast<uint8_t>(std::min(std::round((v - 0.04f) / range * 140.0f + 30.0f), 170.0f));
}

void reshapeTriggers(PADStatus& pad, bool bumperClicks) {
    // A clicked trigger keeps its byte. Run this once per reading: 128 becomes 101, and a second
    // pass would make that 85.
    if ((pad.button & PAD_TRIGGER_L) == 0) pad.triggerL = emulatedTrigger(pad.triggerL, bumperClicks);
    if ((pad.button & PAD_TRIGGER_R) == 0) pad.triggerR = emulatedTrigger(pad.triggerR, bumperClicks);
}

float halfPressScale() {
    // This undoes emulatedTrigger's mapping for the shorter range: a setting of 50 gives 0.495,
    // which comes out near 100, the middle of 30..170.
    return static_cast<float>(settings::get().trigger_half) * 0.9106821f / 100.0f + 0.04f;
}

// Full bindings at 1 stay out, while settings from 0 to 100 give scales of 0.04 to 0.951, so a
// rescaled binding is still recognised the next time.
bool isHalfPress(float v) { return v > 0.0f && v < 0.999f; }

bool port1EmulatedTriggers() { return s_curveTriggers[0]; }

void rescaleHalfPresses(kiln::pad::ProfileTarget target) {
    const float h = halfPressScale();
    const kiln::pad::Controls& c = kiln::pad::controls();
    for (uint64_t control : {c.trigger_l, c.trigger_r}) {
        std::vector<kiln::binding::Binding> list = kiln::pad::bindings_for_control(target, control);
        bool changed = false;
        for (kiln::binding::Binding& b : list) {
            if (isHalfPress(b.scale) && std::fabs(b.scale - h) > 0.0001f) {
                b.scale = h;
                changed = true;
            }
        }
        if (changed) kiln::pad::set_binding(target, control, std::move(list));
    }
}

void rescaleHalfPresses() {
    if (!s_ready || !s_pads) return;
    rescaleHalfPresses({kiln::pad::ProfileTarget::Kind::Keyboard, 0});
    for (uint32_t port = 0; port < 4; ++port) {
        const uint64_t controller = kiln::pad::port_controller(port);
        if (controller != 0) rescaleHalfPresses({kiln::pad::ProfileTarget::Kind::Controller, controller});
    }
    kiln::pad::save_profiles();
}

int port1Triggers(TriggerView& view) {
    if (!s_ready || !s_pads) return 0;
    const JoystickAccess access;
    if (!access.acquired()) return -1;
    const uint64_t controller = kiln::pad::port_controller(0);
    SDL_Gamepad* gamepad = controller != 0 ? SDL_GetGamepadFromID(kiln::input::gamepad_for_source(controller)) : nullptr;
    if (gamepad == nullptr) return 0;
    PADStatus port1 = s_port1Game;
    // A record older than this is replaced by a direct read, which needs the trigger reshaping
    // done here; the stored record is used as it stands.
    if (tbNow() - s_port1Tb >= kSnapshotAge) {
        setUpControllers();
        PADStatus pads[4];
        PADRead(pads);
        port1 = pads[0];
        if (s_curveTriggers[0]) reshapeTriggers(port1, s_bumperClicks[0]);
    }
    view.leftRaw = static_cast<float>(SDL_GetGamepadAxis(gamepad, SDL_GAMEPAD_AXIS_LEFT_TRIGGER)) / 32767.0f;
    view.rightRaw = static_cast<float>(SDL_GetGamepadAxis(gamepad, SDL_GAMEPAD_AXIS_RIGHT_TRIGGER)) / 32767.0f;
    view.leftValue = port1.triggerL;
    view.rightValue = port1.triggerR;
    view.leftClick = (port1.button & PAD_TRIGGER_L) != 0;
    view.rightClick = (port1.button & PAD_TRIGGER_R) != 0;
    const kiln::pad::Profile* profile = kiln::pad::profile({kiln::pad::ProfileTarget::Kind::Controller, controller});
    // This also guards the two dereferences below, since it is false when the controller has no
    // profile.
    const bool thresholds = profile != nullptr && profile->settings.emulateTriggers && !s_bumperClicks[0];
    view.leftThreshold = thresholds ? profile->settings.leftTriggerThreshold : 0.0f;
    view.rightThreshold = thresholds ? profile->settings.rightTriggerThreshold : 0.0f;
    return 1;
}

}  // namespace rt::input
