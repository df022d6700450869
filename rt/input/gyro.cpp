/*
 * Steers port 1's stick from a controller's gyro and from the mouse. Input events arrive between
 * polls: onEvent passes sensor samples to onGyro, which removes the drift, tracks which way is up
 * and stores turn and pitch rates in a ring, while onMouseEvent sums pixels and held buttons. Each
 * pad poll then calls apply, where applyGyro picks the controller, reads the gyro button, averages
 * the newest rates and adds them to the physical stick. init must register the two event layers
 * first, and setFlight gates the steering. Environment variables can feed in test motion.
 */
#include "rt/input/gyro.h"

#include "kiln/input/profiles.h"
#include "kiln/input/router.h"
#include "kiln/input/sdl_input.h"
#include "rt/events.h"
#include "rt/input/input.h"
#include "rt/input/input_pending.h"
#include "rt/input/shaping.h"
#include "rt/log.h"
#include "rt/settings.h"
#include "rt/menu/menu.h"

#include <SDL3/SDL.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace rt::gyro {

namespace {

using kiln::input::InputEvent;
using kiln::input::InputSource;
using kiln::input::SensorKind;
using settings::GyroMode;

constexpr float kDegPerRad = 57.29578f;
constexpr float kGravity = 9.80665f;
// Rates are dropped once no gyro sample has arrived for 100 ms, so a silent controller does not
// keep turning.
constexpr uint64_t kStaleNs = 100'000'000;
constexpr uint64_t kAverageNs = 15'999'999;  // the ring entries averaged: 16 ms back from the newest
// 64 entries span the 16 ms average for sensors of up to 4000 samples a second.
constexpr int kRing = 64;
// Tried in this order when the controller lacks the chosen button. Each name must exist in
// kButtons, since updateButton shifts by its index.
constexpr std::array<const char*, 3> kFallbacks{"misc3", "touch", "leftstick"};

struct Vec3 {
    float x = 0.0f, y = 0.0f, z = 0.0f;
};
float length(const Vec3& v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }

// Extremes of both sensors and the sum of the gyro rates over a stretch without movement; count 0
// means that no window is open.
struct RestWindow {
    uint64_t start = 0;
    int32_t count = 0;
    Vec3 sum, min, max, accelMin, accelMax;
};

// Rates in degrees per second, turn positive to the right, stamped with the sensor's own time.
struct Entry {
    uint64_t ts = 0;
    float turn = 0.0f, pitch = 0.0f;
};

// Seconds since parseTests ran, and the rates in degrees per second that replace the gyro's during
// that time.
struct TestWindow {
    double start = 0.0, end = 0.0;
    float turn = 0.0f, pitch = 0.0f;
};

bool s_flight = false;
uint64_t s_source = 0;
std::string s_name;
bool s_sensorsOn = false;
std::string s_buttonSetting;
// Index into kButtons of the button really in use, or -1 when the setting's name is not in that
// table.
int s_effective = -1;
// One bit per kButtons entry; all bits are set while no gamepad is open.
uint32_t s_available = 0xFFFFFFFFu;
bool s_buttonWas = false, s_toggle = false;
bool s_missingLogged = false;

Vec3 s_accel;
bool s_haveAccel = false;
// Drift in degrees per second, taken from the last accepted rest.
Vec3 s_bias;
// Unit vector pointing up, in the controller's own axes.
Vec3 s_up{0.0f, 1.0f, 0.0f};
bool s_haveUp = false;
uint64_t s_lastSensorNs = 0, s_lastArrivalNs = 0;
uint32_t s_samples = 0;
RestWindow s_still;
std::array<Entry, kRing> s_ring{};
int s_head = 0, s_count = 0;
// Fraction of a stick step that rounding left over on each axis, added at the next poll.
std::array<float, 2> s_carry{};

// Pixels moved since the last poll; applyGyro empties them.
float s_mouseDx = 0.0f, s_mouseDy = 0.0f;
uint32_t s_mouseHeld = 0;
std::array<float, 2> s_mousePrev{};
uint64_t s_mousePollNs = 0;

uint64_t s_freshPolls = 0, s_polls = 0, s_appliedPolls = 0, s_buttonPolls = 0;
bool s_testsParsed = false;
uint64_t s_firstTb = 0;
std::vector<TestWindow> s_tests;
uint64_t (*s_ticks)() = nullptr;

uint64_t ticksNs() { return s_ticks != nullptr ? s_ticks() : SDL_GetTicksNS(); }

// Mouse steering needs the setting, flight and a closed menu together.
bool menuClosedFlight() { return settings::get().mouse_aim && s_flight && !gfx::menuOpen(); }

// Leaves the bias alone, so a calibration survives switching the sensors off and on.
void resetSensors() {
    s_ring = {};
    s_head = s_count = 0;
    s_lastSensorNs = s_lastArrivalNs = 0;
    s_accel = {};
    s_haveAccel = false;
    s_up = {0.0f, 1.0f, 0.0f};
    s_haveUp = false;
    s_still = {};
}

// The window restarts with this sample as its only content.
void restartWindow(uint64_t ts, const Vec3& g) {
    s_still = {};
    s_still.start = ts;
    s_still.count = 1;
    s_still.sum = s_still.min = s_still.max = g;
    s_still.accelMin = s_still.accelMax = s_accel;
}

// Tests the range as it would be with v included: a window of 0.1 to 0.9 and a new 1.4 span 1.3,
// too much for a limit of 1.2.
bool withinRange(float v, float lo, float hi, float limit) { return std::max(v, hi) - std::min(v, lo) <= limit; }

void onGyro(const Vec3& raw, uint64_t ts, uint64_t arrival) {
    // The first sample, or one whose time did not advance, counts as 4 ms. The cap of 50 ms keeps
    // a gap from swinging the up vector far.
    const float dt = s_lastSensorNs != 0 && ts > s_lastSensorNs
                         ? std::min(0.05f, static_cast<float>(static_cast<double>(ts - s_lastSensorNs) * 1e-9))
                         : 0.004f;
    s_lastSensorNs = ts;
    // The staleness test compares this with the host's clock, so the arrival time is kept apart
    // from the sensor's timestamp.
    s_lastArrivalNs = arrival != 0 ? arrival : SDL_GetTicksNS();
    const Vec3 g{raw.x * kDegPerRad, raw.y * kDegPerRad, raw.z * kDegPerRad};

    // Rest window: the controller lies still while every axis stays within a narrow band.
    RestWindow& w = s_still;
    bool still = w.count > 0 && w.start < ts;
    if (still) {
        still = withinRange(g.x, w.min.x, w.max.x, 1.2f) && withinRange(g.y, w.min.y, w.max.y, 1.2f) &&
                withinRange(g.z, w.min.z, w.max.z, 1.2f);
        // The accelerometer must be steady as well, within 0.3 on each axis, once it has reported.
        if (still && s_haveAccel) {
            still = withinRange(s_accel.x, w.accelMin.x, w.accelMax.x, 0.3f) &&
                    withinRange(s_accel.y, w.accelMin.y, w.accelMax.y, 0.3f) &&
                    withinRange(s_accel.z, w.accelMin.z, w.accelMax.z, 0.3f);
        }
    }
    const int32_t before = w.count;
    if (!still) {
        restartWindow(ts, g);
    } else {
        ++w.count;
        w.sum = {w.sum.x + g.x, w.sum.y + g.y, w.sum.z + g.z};
        w.min = {std::min(w.min.x, g.x), std::min(w.min.y, g.y), std::min(w.min.z, g.z)};
        w.max = {std::max(w.max.x, g.x), std::max(w.max.y, g.y), std::max(w.max.z, g.z)};
        w.accelMin = {std::min(w.accelMin.x, s_accel.x), std::min(w.accelMin.y, s_accel.y),
                      std::min(w.accelMin.z, s_accel.z)};
        w.accelMax = {std::max(w.accelMax.x, s_accel.x), std::max(w.accelMax.y, s_accel.y),
                      std::max(w.accelMax.z, s_accel.z)};
        // Needs a full second and at least 50 samples including this one, so a few sparse samples
        // cannot set the bias.
        if (ts - w.start >= 1'000'000'000 && before >= 49) {
            const float n = static_cast<float>(w.count);
            const Vec3 mean{w.sum.x / n, w.sum.y / n, w.sum.z / n};
            // A "rest" that still turns this fast is a slow, steady motion, not drift.
            if (std::fabs(mean.x) < 6.0f && std::fabs(mean.y) < 6.0f && std::fabs(mean.z) < 6.0f) {
                // The mean replaces the old bias outright; this sum over the axes only decides
                // whether the change is logged.
                const float change =
                    std::fabs(mean.x - s_bias.x) + std::fabs(mean.y - s_bias.y) + std::fabs(mean.z - s_bias.z);
                s_bias = mean;
                if (change > 0.2f) {
                    logf("gyro", "calibrated at rest: bias %.2f %.2f %.2f deg/s", mean.x, mean.y, mean.z);
                }
            }
            // Closing the window means the next calibration needs another full second of rest.
            s_still = {};
        }
    }

    const Vec3 c{g.x - s_bias.x, g.y - s_bias.y, g.z - s_bias.z};
    const float a = length(s_accel);
    // Avoids dividing by a tiny length, as in free fall, where the reading gives no direction.
    if (s_haveAccel && a > 1.0f) {
        const Vec3 n{s_accel.x / a, s_accel.y / a, s_accel.z / a};
        // The first usable reading sets the up vector directly, without waiting for the slow
        // correction.
        if (!s_haveUp) {
            s_up = n;
            s_haveUp = true;
        }
        const Vec3 wr{c.x / kDegPerRad, c.y / kDegPerRad, c.z / kDegPerRad};
        // A direction fixed in the room moves against the controller's rotation when seen from the
        // controller, hence the subtraction of dt times rate cross up. The rates must be in
        // radians here.
        const Vec3 cross{wr.y * s_up.z - wr.z * s_up.y, wr.z * s_up.x - wr.x * s_up.z, wr.x * s_up.y - wr.y * s_up.x};
        s_up = {s_up.x - dt * cross.x, s_up.y - dt * cross.y, s_up.z - dt * cross.z};
        // Accepts readings from about 6.8 to 12.8; outside that, movement of the hand dominates
        // and would tilt the up vector.
        if (std::fabs(a - kGravity) < 3.0f) {
            // Gravity alone: the accelerometer's direction slowly corrects the integrated up vector.
            const float k = std::min(dt / 0.3f, 1.0f);
            // With samples 4 ms apart, k is about 0.013, so the correction works over roughly 0.3
            // s.
            s_up = {s_up.x + k * (n.x - s_up.x), s_up.y + k * (n.y - s_up.y), s_up.z + k * (n.z - s_up.z)};
        }
        // The two steps above change the length, so it is brought back to 1.
        const float u = length(s_up);
        if (u > 0.1f) s_up = {s_up.x / u, s_up.y / u, s_up.z / u};
    }

    // The part of the rotation about the vertical, so turning works with the controller held flat
    // or tilted up. Its sign gives the direction.
    const float y = c.y * s_up.y + c.z * s_up.z;
    const float sign = y > 0.0f ? 1.0f : (y < 0.0f ? -1.0f : 0.0f);
    // Uses the whole rate in the y-z plane, but at most 1.41 times the vertical part. Held flat, y
    // -30 and z -40 have length 50, limited to 42.3 to the right; a pure z rotation gives 0.
    const float turn = -sign * std::min(std::hypot(c.y, c.z), 1.41f * std::fabs(y));
    s_ring[s_head] = {ts, turn, c.x};
    s_head = (s_head + 1) % kRing;
    s_count = std::min(s_count + 1, kRing);
    ++s_samples;
}

// Returns false for every event, so this layer only listens.
bool onEvent(const InputEvent& event, void*) {
    if (event.source.id != s_source || s_source == 0) return false;
    const auto* sensor = std::get_if<kiln::input::SensorChanged>(&event.payload);
    if (sensor == nullptr) return false;
    const Vec3 v{sensor->values[0], sensor->values[1], sensor->values[2]};
    // Accelerometer readings are just stored; the next gyro sample uses the latest one.
    if (sensor->sensor == SensorKind::Accel) {
        s_accel = v;
        s_haveAccel = true;
    } else if (sensor->sensor == SensorKind::Gyro) {
        onGyro(v, sensor->sensorTimestamp, event.timestamp);
    }
    return false;
}

bool onMouseEvent(const InputEvent& event, void*) {
    if (event.source.kind != InputSource::Kind::Mouse) return false;
    const auto* pointer = std::get_if<kiln::input::PointerChanged>(&event.payload);
    if (pointer == nullptr) return false;
    // Forgets held buttons when the menu opens or flight ends, as their release may not be
    // recorded here.
    if (!menuClosedFlight()) {
        s_mouseHeld = 0;
        return false;
    }
    using kiln::input::PointerPhase;
    if (pointer->phase == PointerPhase::Move) {
        s_mouseDx += pointer->dx;
        s_mouseDy += pointer->dy;
    } else if (pointer->phase == PointerPhase::Down || pointer->phase == PointerPhase::Up) {
        // SDL's buttons 1..5 (left, middle, right, back, forward) onto the settings' order.
        static constexpr int kBit[6] = {-1, 0, 2, 1, 3, 4};
        if (pointer->button >= 1 && pointer->button <= 5) {
            // The settings put right before middle: SDL button 2 (middle) sets bit 2 and button 3
            // (right) sets bit 1.
            const uint32_t bit = 1u << kBit[pointer->button];
            if (pointer->phase == PointerPhase::Down) s_mouseHeld |= bit;
            else s_mouseHeld &= ~bit;
        }
    } else {
        // Phases other than move, down and up let go of all buttons.
        s_mouseHeld = 0;
    }
    return true;
}

kiln::input::PointerMode mouseMode(void*) {
    return menuClosedFlight() ? kiln::input::PointerMode::Relative : kiln::input::PointerMode::None;
}

// Port 1's controller comes first, then the first gamepad with a gyro; 0 means there is none.
uint64_t pickSource() {
    const uint64_t port1 = kiln::pad::port_controller(0);
    if (port1 != 0 && kiln::input::has_sensor(port1, SensorKind::Gyro)) return port1;
    for (const InputSource& s : kiln::input::sources()) {
        if (s.kind == InputSource::Kind::Gamepad && kiln::input::has_sensor(s.id, SensorKind::Gyro)) return s.id;
    }
    return 0;
}

void switchSensors(uint64_t source, bool on) {
    kiln::input::set_sensor_enabled(source, SensorKind::Gyro, on);
    if (kiln::input::has_sensor(source, SensorKind::Accel)) kiln::input::set_sensor_enabled(source, SensorKind::Accel, on);
}

// Follows the controller as it comes, goes or changes, and brings its sensors to the wanted state.
// A new source starts as off, so the last step switches it on within the same call.
void selectSource(bool on) {
    const uint64_t p = pickSource();
    if (on && p == 0 && s_source == 0) {
        if (!s_missingLogged) {
            logf("gyro", "no controller with a gyro (Xbox controllers have none; Steam Input hides one: turn it off for "
                         "Corvane)");
            s_missingLogged = true;
        }
    }
    if (p != s_source) {
        // The old controller's sensors must go off before s_source is replaced, since nothing
        // refers to it afterwards.
        if (s_source != 0 && s_sensorsOn) switchSensors(s_source, false);
        s_source = p;
        s_sensorsOn = false;
        s_name = p != 0 ? kiln::input::source_name(p) : std::string();
        resetSensors();
        if (p != 0) {
            logf("gyro", "gyro of '%s'", s_name.c_str());
            s_missingLogged = false;  // a later loss is told again
        } else {
            logf("gyro", "the controller with the gyro went away");
        }
        // An empty setting makes updateButton look again at what the new controller offers.
        s_buttonSetting.clear();
    }
    if (s_source != 0 && s_sensorsOn != on) {
        switchSensors(s_source, on);
        s_sensorsOn = on;
        // Clears the ring on either change, so that old rates are not averaged after the sensors
        // come back.
        resetSensors();
    }
}

SDL_Gamepad* sourceGamepad() {
    if (s_source == 0) return nullptr;
    const uint32_t instance = kiln::input::gamepad_for_source(s_source);
    return instance != 0 ? SDL_GetGamepadFromID(instance) : nullptr;
}

int tableIndex(const std::string& name) {
    for (size_t i = 0; i < kButtons.size(); ++i) {
        if (name == kButtons[i].name) return static_cast<int>(i);
    }
    return -1;
}

// "touch" means a finger resting on a touchpad, not a press, so it is answered by the touchpad
// count instead of a button lookup.
bool gamepadOffers(SDL_Gamepad* gamepad, const char* name) {
    if (std::strcmp(name, "touch") == 0) return SDL_GetNumGamepadTouchpads(gamepad) > 0;
    const SDL_GamepadButton button = SDL_GetGamepadButtonFromString(name);
    return button != SDL_GAMEPAD_BUTTON_INVALID && SDL_GamepadHasButton(gamepad, button);
}

void updateButton() {
    const std::string& setting = settings::get().gyro_button;
    // Looks again at once when the setting or the controller has changed, otherwise on every 30th
    // call.
    if (!s_buttonSetting.empty() && s_buttonSetting == setting && ++s_buttonPolls % 30 != 0) return;
    SDL_Gamepad* gamepad = sourceGamepad();
    uint32_t available = 0xFFFFFFFFu;
    if (gamepad != nullptr) {
        available = 0;
        for (size_t i = 0; i < kButtons.size(); ++i) {
            if (gamepadOffers(gamepad, kButtons[i].name)) available |= 1u << i;
        }
    }
    int index = tableIndex(setting);
    // A setting outside the table is looked up by its own name. Without a gamepad nothing counts
    // as missing.
    const bool missing = gamepad != nullptr && (index >= 0 ? (available & (1u << index)) == 0
                                                           : !gamepadOffers(gamepad, setting.c_str()));
    if (missing) {
        for (const char* fallback : kFallbacks) {
            const int f = tableIndex(fallback);
            if ((available & (1u << f)) != 0) {
                index = f;
                break;
            }
        }
        // Logged only when the replacement changes. If the controller has none of the fallbacks,
        // the setting's own index stays.
        if (index >= 0 && index != s_effective) {
            logf("gyro", "'%s' has no %s: the gyro button is %s", s_name.c_str(), setting.c_str(), kButtons[index].label);
        }
    }
    s_available = available;
    s_effective = index;
    s_buttonSetting = setting;
}

bool buttonHeld() {
    SDL_Gamepad* gamepad = sourceGamepad();
    if (gamepad == nullptr) return false;
    const std::string name = s_effective >= 0 ? kButtons[s_effective].name : s_buttonSetting;
    // Any finger on any touchpad counts as holding the button.
    if (name == "touch") {
        for (int t = 0; t < SDL_GetNumGamepadTouchpads(gamepad); ++t) {
            for (int f = 0; f < SDL_GetNumGamepadTouchpadFingers(gamepad, t); ++f) {
                bool down = false;
                if (SDL_GetGamepadTouchpadFinger(gamepad, t, f, &down, nullptr, nullptr, nullptr) && down) return true;
            }
        }
        return false;
    }
    const SDL_GamepadButton button = SDL_GetGamepadButtonFromString(name.c_str());
    return button != SDL_GAMEPAD_BUTTON_INVALID && SDL_GetGamepadButton(gamepad, button);
}

// "start-end:turn[,pitch]" windows separated by semicolons; parsing stops at the first malformed one.
void parseTests() {
    s_testsParsed = true;
    // The zero point for the test windows and both device tests, set even when no windows are
    // given.
    s_firstTb = tbNow();
    const char* text = std::getenv("CVN_GYRO_TEST");
    if (text == nullptr) return;
    const char* p = text;
    // "2-4:40,-10;5-6:20" gives two windows: 40 right with pitch -10 from 2 s to 4 s, then 20
    // right from 5 s to 6 s. Windows read before a malformed one are kept.
    while (*p != '\0') {
        TestWindow w;
        char* end = nullptr;
        w.start = std::strtod(p, &end);
        if (end == p || *end != '-') break;
        p = end + 1;
        w.end = std::strtod(p, &end);
        if (end == p || *end != ':') break;
        p = end + 1;
        w.turn = std::strtof(p, &end);
        if (end == p) break;
        p = end;
        if (*p == ',') {
            ++p;
            w.pitch = std::strtof(p, &end);
            if (end == p) break;
            p = end;
        }
        s_tests.push_back(w);
        if (*p == ';') ++p;
        else if (*p != '\0') break;
    }
    logf("gyro", "%zu test windows", s_tests.size());
}

// The target text of a mouse button pressed on port 1.
void applyMouseTarget(PADStatus& pad, const std::string& target) {
    static constexpr std::pair<const char*, uint16_t> kBitsByName[] = {
        {"a", 0x0100},    {"b", 0x0200},  {"x", 0x0400},    {"y", 0x0800},    {"z", 0x0010},
        {"start", 0x1000}, {"up", 0x0008}, {"down", 0x0004}, {"left", 0x0001}, {"right", 0x0002}};
    for (const auto& [name, bit] : kBitsByName) {
        // Adds the bit to whatever the controller already holds. An unknown target changes
        // nothing.
        if (target == name) pad.button |= bit;
    }
    // Takes the larger value, so the mouse cannot weaken a trigger pulled on the controller.
    const auto raise = [](uint8_t& trigger, int to) { trigger = static_cast<uint8_t>(std::max<int>(trigger, to)); };
    // Maps the percentage onto 30 to 170; a setting of 50 gives 100. Half presses leave the
    // trigger's button bit clear.
    const int half = static_cast<int>(std::lround(settings::get().trigger_half * 140.0 / 100.0 + 30.0));
    if (target == "l") {
        pad.button |= 0x0040;
        raise(pad.triggerL, 180);
    } else if (target == "r") {
        pad.button |= 0x0020;
        raise(pad.triggerR, 180);
    } else if (target == "lhalf") {
        raise(pad.triggerL, half);
    } else if (target == "rhalf") {
        raise(pad.triggerR, half);
    }
}

// One stick axis: the physical deflection and the added rate summed in the game's response space.
int composeAxis(int physical, float add, float& carry, float& rounded) {
    // The sum is made after the game's response curve and then mapped back, so an added rate has
    // the same effect wherever the physical stick stands.
    const float r = input::gameStickResponse(static_cast<float>(physical) / 72.0f) + add;
    const float s = input::gameStickInverse(r) * 72.0f + carry;
    rounded = std::round(s);
    const int i = static_cast<int>(std::clamp(rounded, -72.0f, 72.0f));
    // 10.4 gives 10 and carries 0.4; the next 10.4 becomes 10.8, gives 11 and carries -0.2, so
    // slow motion averages out right. At full deflection the rest is dropped, or it would build
    // up.
    carry = std::abs(i) < 72 ? s - static_cast<float>(i) : 0.0f;
    return i;
}

// Moves every value but zero 15 further from the centre: 1 becomes 16 and 72 becomes 87.
int8_t stickByte(int i, float rounded) {
    if (rounded == 0.0f) return 0;
    return static_cast<int8_t>(i > 0 ? i + 15 : i - 15);
}

// CVN_GYRO_PAD_TEST: a virtual controller with a touchpad, a gyroscope and an accelerometer run through four phases.
struct PadTest {
    bool read = false;
    // A delay below zero means the test was not asked for.
    double delay = -1.0;
    SDL_JoystickID id = 0;
    SDL_Joystick* joystick = nullptr;
    // -1 before the first phase, 0-3 while running, 4 when finished or when the controller could
    // not be attached.
    int phase = -1;
    double sumX = 0.0, sumY = 0.0;
    int polls = 0;
    uint64_t fedNs = 0;  // test time up to which samples were sent
};
PadTest s_padTest;
constexpr std::array<const char*, 4> kPadPhases{"turning right, no touch", "turning right, finger on the touchpad",
                                                "raising the far edge, finger on the touchpad", "still"};

// CVN_MOUSE_AIM_TEST: the mouse held and moved right, then up, then let go.
struct MouseTest {
    bool read = false;
    double delay = -1.0;
    int button = 1;
    int phase = -1;
};
MouseTest s_mouseTest;

double testSeconds() {
    if (!s_testsParsed) parseTests();
    // The time base runs at 40.5 million ticks a second, so 81,000,000 ticks are 2 s.
    return static_cast<double>(tbNow() - s_firstTb) / 40'500'000.0;
}

void padTestStep() {
    PadTest& t = s_padTest;
    if (!t.read) {
        t.read = true;
        if (const char* d = std::getenv("CVN_GYRO_PAD_TEST")) t.delay = std::atof(d);
    }
    if (t.delay < 0.0 || t.phase >= 4) return;
    const double elapsed = testSeconds() - t.delay;
    if (elapsed < 0.0) return;
    if (t.id == 0) {
        SDL_VirtualJoystickTouchpadDesc touchpad{};
        touchpad.nfingers = 2;
        SDL_VirtualJoystickSensorDesc sensors[2] = {{SDL_SENSOR_GYRO, 250.0f}, {SDL_SENSOR_ACCEL, 250.0f}};
        SDL_VirtualJoystickDesc desc;
        SDL_INIT_INTERFACE(&desc);
        desc.type = SDL_JOYSTICK_TYPE_GAMEPAD;
        desc.naxes = SDL_GAMEPAD_AXIS_COUNT;
        desc.nbuttons = SDL_GAMEPAD_BUTTON_COUNT;
        desc.ntouchpads = 1;
        desc.touchpads = &touchpad;
        desc.nsensors = 2;
        desc.sensors = sensors;
        desc.name = "Corvane gyro test pad";
        t.id = SDL_AttachVirtualJoystick(&desc);
        if (t.id != 0) t.joystick = SDL_OpenJoystick(t.id);
        logf("gyro", "pad test: virtual controller %s", t.joystick != nullptr ? "attached" : SDL_GetError());
        if (t.joystick == nullptr) {
            t.phase = 4;
            return;
        }
    }
    // Two seconds per phase: 3.1 s after the delay is phase 1.
    const int phase = std::min(static_cast<int>(elapsed / 2.0), 4);
    if (phase != t.phase) {
        // Reports the mean stick of the phase that just ended, before the sums are cleared for the
        // next one.
        if (t.phase >= 0 && t.polls > 0) {
            logf("gyro", "pad test: %-44s -> port 1 stick %+.0f, %+.0f (mean)", kPadPhases[t.phase], t.sumX / t.polls,
                 t.sumY / t.polls);
        }
        t.phase = phase;
        t.sumX = t.sumY = 0.0;
        t.polls = 0;
        if (phase >= 4) return;
        SDL_SetJoystickVirtualTouchpad(t.joystick, 0, 0, phase == 1 || phase == 2, 0.5f, 0.5f, 1.0f);
    }
    // Samples every 4 ms of test time, at most a quarter second of them after a stall.
    const uint64_t now = static_cast<uint64_t>(elapsed * 1e9);
    if (now - t.fedNs > 250'000'000) t.fedNs = now - 250'000'000;
    const float accel[3] = {0.0f, kGravity, 0.0f};
    // -0.698 rad/s is 40 degrees per second to the right, 0.524 rad/s is 30 degrees per second of
    // pitch.
    const float gyro[3] = {phase == 2 ? 0.5235988f : 0.0f, phase <= 1 ? -0.6981317f : 0.0f, 0.0f};
    for (; t.fedNs + 4'000'000 <= now; t.fedNs += 4'000'000) {
        const uint64_t ts = t.fedNs + 4'000'000;
        // Acceleration goes first, because onGyro works with the latest stored reading.
        SDL_SendJoystickVirtualSensorData(t.joystick, SDL_SENSOR_ACCEL, ts, accel, 3);
        SDL_SendJoystickVirtualSensorData(t.joystick, SDL_SENSOR_GYRO, ts, gyro, 3);
    }
}

void padTestNote(const PADStatus& pad) {
    if (s_padTest.phase < 0 || s_padTest.phase >= 4) return;
    s_padTest.sumX += pad.stickX;
    s_padTest.sumY += pad.stickY;
    ++s_padTest.polls;
}

// Goes through SDL's event queue, so the test takes the same path as a real mouse. The event names
// the window under the mouse, else the one with keyboard focus, else 0.
void pushMouse(SDL_EventType type, float dx, float dy, int button) {
    SDL_Window* window = SDL_GetMouseFocus() != nullptr ? SDL_GetMouseFocus() : SDL_GetKeyboardFocus();
    SDL_Event e{};
    e.type = type;
    if (type == SDL_EVENT_MOUSE_MOTION) {
        e.motion.windowID = window != nullptr ? SDL_GetWindowID(window) : 0;
        e.motion.which = 1;
        e.motion.xrel = dx;
        e.motion.yrel = dy;
    } else {
        e.button.windowID = window != nullptr ? SDL_GetWindowID(window) : 0;
        e.button.which = 1;
        e.button.button = static_cast<uint8_t>(button);
        e.button.down = type == SDL_EVENT_MOUSE_BUTTON_DOWN;
    }
    SDL_PushEvent(&e);
}

void mouseTestStep() {
    MouseTest& t = s_mouseTest;
    if (!t.read) {
        t.read = true;
        if (const char* d = std::getenv("CVN_MOUSE_AIM_TEST")) t.delay = std::atof(d);
        if (const char* b = std::getenv("CVN_MOUSE_AIM_BUTTON")) t.button = std::clamp(std::atoi(b), 1, 5);
    }
    if (t.delay < 0.0 || t.phase >= 3) return;
    const double elapsed = testSeconds() - t.delay;
    if (elapsed < 0.0) return;
    static constexpr const char* kWords[] = {"right", "up", "still", "done"};
    const int phase = std::min(static_cast<int>(elapsed / 2.0), 3);
    if (phase != t.phase) {
        t.phase = phase;
        logf("gyro", "mouse aim test: %s", kWords[phase]);
        if (phase == 0) pushMouse(SDL_EVENT_MOUSE_BUTTON_DOWN, 0, 0, t.button);
        if (phase == 2) pushMouse(SDL_EVENT_MOUSE_BUTTON_UP, 0, 0, t.button);
    }
    if (phase == 0) pushMouse(SDL_EVENT_MOUSE_MOTION, 6.0f, 0.0f, 0);
    // SDL's y grows downwards, so -6 moves the mouse up.
    if (phase == 1) pushMouse(SDL_EVENT_MOUSE_MOTION, 0.0f, -6.0f, 0);
}

}  // namespace

// Both callbacks only collect input; the pads change later, in applyGyro.
void init() {
    kiln::input::LayerDescriptor gyro;
    gyro.name = "corvane.gyro";
    gyro.priority = -2;
    gyro.on_event = onEvent;
    kiln::input::register_layer(gyro);
    kiln::input::LayerDescriptor mouse;
    mouse.name = "corvane.mouse_aim";
    mouse.priority = 1;
    mouse.on_event = onMouseEvent;
    mouse.pointer_mode = mouseMode;
    kiln::input::register_layer(mouse);
}

void setFlight(bool flying) { s_flight = flying; }

// The test steps come before the poll is worked out, and the note comes after, so it records the
// stick with the gyro's part included.
void apply(PADStatus* pads, bool fresh) {
    padTestStep();
    mouseTestStep();
    applyGyro(pads, fresh);
    padTestNote(pads[0]);
}

void applyGyro(PADStatus* pads, bool fresh) {
    const settings::Settings& set = settings::get();
    const GyroMode mode = set.gyro;
    const bool on = mode != GyroMode::Off;
    PADStatus& pad = pads[0];
    ++s_polls;

    if (!s_testsParsed) parseTests();
    const double elapsed = static_cast<double>(tbNow() - s_firstTb) / 40'500'000.0;
    const TestWindow* test = nullptr;
    // The first window containing the time wins, both ends included.
    for (const TestWindow& w : s_tests) {
        if (elapsed >= w.start && elapsed <= w.end) {
            test = &w;
            break;
        }
    }

    // Without fresh input the last button state stands, so such a poll cannot flip the toggle.
    bool held = s_buttonWas;
    if (fresh) {
        // The search for a controller runs on every 30th fresh poll, but at each one while the
        // gyro is wanted and its sensors are off.
        if (++s_freshPolls % 30 == 0 || (on && !s_sensorsOn)) selectSource(on);
        updateButton();
        held = buttonHeld();
    }
    if (mode == GyroMode::ButtonToggles) {
        // Flips on the press alone, so holding the button changes nothing more. Any other mode
        // clears the toggle.
        if (held && !s_buttonWas) {
            s_toggle = !s_toggle;
            logf("gyro", "toggled %s", s_toggle ? "on" : "off");
        }
    } else {
        s_toggle = false;
    }
    s_buttonWas = held;

    if (envFlag("CVN_GYRO_LOG") && s_source != 0 && s_polls % 120 == 0) {
        logf("gyro", "'%s': sensors %s, %u samples, button %s, flight %d, up %.2f %.2f %.2f, bias %.2f %.2f %.2f",
             s_name.c_str(), s_sensorsOn ? "on" : "off", s_samples, held ? "held" : "up", s_flight, s_up.x, s_up.y,
             s_up.z, s_bias.x, s_bias.y, s_bias.z);
    }

    bool active = mode == GyroMode::AlwaysOn || (mode == GyroMode::WhileHeld && held) ||
                  (mode == GyroMode::ButtonToggles && s_toggle) || (mode == GyroMode::OffWhileHeld && !held);
    float turn = 0.0f, pitch = 0.0f;
    // A test window overrides the mode, the button and the sensor.
    if (test != nullptr) {
        turn = test->turn;
        pitch = test->pitch;
    } else if (active && s_count > 0 && ticksNs() - s_lastArrivalNs <= kStaleNs) {
        const int newest = (s_head + kRing - 1) % kRing;
        const uint64_t newestTs = s_ring[newest].ts;
        float sumTurn = 0.0f, sumPitch = 0.0f;
        int n = 0;
        // Walks back from the newest entry. With samples 4 ms apart, those 0, 4, 8 and 12 ms old
        // count and the one at 16 ms ends the loop. The newest has age 0, so n is at least 1 and
        // the division holds.
        for (int k = 0; k < s_count; ++k) {
            const Entry& e = s_ring[(newest - k + kRing) % kRing];
            if (newestTs - e.ts > kAverageNs) break;
            sumTurn += e.turn;
            sumPitch += e.pitch;
            ++n;
        }
        turn = sumTurn / static_cast<float>(n);
        pitch = sumPitch / static_cast<float>(n);
    } else {
        active = false;
    }

    // The mouse's rates: pixels moved over this poll's interval, averaged with the previous poll.
    const uint64_t now = ticksNs();
    // The first poll assumes 1/60 s; the limits of 2 and 100 ms keep a burst or a stall from
    // giving extreme rates.
    const float dt = s_mousePollNs == 0
                         ? 1.0f / 60.0f
                         : std::clamp(static_cast<float>(static_cast<double>(now - s_mousePollNs) * 1e-9), 0.002f, 0.1f);
    s_mousePollNs = now;
    // Emptied even when the mouse is not aiming, so movement from before does not turn up as a
    // jump later.
    const float dx = std::exchange(s_mouseDx, 0.0f), dy = std::exchange(s_mouseDy, 0.0f);
    float mouseTurn = 0.0f, mousePitch = 0.0f;
    bool mouseAims = false;
    if (!menuClosedFlight()) {
        s_mousePrev = {};
    } else {
        // At speed 100 a pixel is 0.12 degrees: 6 pixels in 1/60 s make 43.2 degrees per second.
        const float k = static_cast<float>(set.mouse_speed) * 0.12f / 100.0f / dt;
        const float h = k * dx;
        const float v = k * (set.mouse_invert_y ? dy : -dy);
        // Averaging with the previous poll evens out mouse reports that fall unevenly between
        // polls.
        mouseTurn = (h + s_mousePrev[0]) / 2.0f;
        mousePitch = (v + s_mousePrev[1]) / 2.0f;
        s_mousePrev = {h, v};
        if (pad.err == PAD_ERR_NONE) {
            mouseAims = true;
            for (int b = 0; b < settings::kMouseButtonCount; ++b) {
                if ((s_mouseHeld & (1u << b)) != 0) applyMouseTarget(pad, set.mouse_buttons[b]);
            }
        }
    }

    // Leaves the physical stick as it was and drops the carried fractions. While the mouse aims,
    // the stick is recomposed even if nothing moved.
    if (!mouseAims && !(s_flight && (active || test != nullptr) && pad.err == PAD_ERR_NONE)) {
        s_carry = {};
        return;
    }

    // Rotations slower than 1 deg/s fade out, so a resting hand does not creep.
    const float m = std::min(std::hypot(turn, pitch), 1.0f);
    // A combined rate of 0.5 is scaled by 0.5 and becomes 0.25; from 1 upwards the rate is
    // unchanged.
    turn *= m;
    pitch *= m;
    // At speed 100, 72 degrees per second of turn add one full deflection in response space, and
    // 36 add half. Pitch reaches the same at 58.
    const float gx = turn * static_cast<float>(set.gyro_speed_x) / 100.0f / 72.0f;
    // mousePitch is positive for upward motion unless inverted, and is subtracted, so pushing the
    // mouse up lowers the stick's y.
    const float gy = (set.gyro_invert_y ? pitch : -pitch) * static_cast<float>(set.gyro_speed_y) / 100.0f / 58.0f -
                     mousePitch / 58.0f;

    int px = pad.stickX, py = pad.stickY;
    input::gameStickClamp(px, py, 72, 40);
    float roundedX = 0.0f, roundedY = 0.0f;
    const int x = composeAxis(px, mouseTurn / 72.0f + gx, s_carry[0], roundedX);
    const int y = composeAxis(py, gy, s_carry[1], roundedY);

    if (envFlag("CVN_GYRO_LOG")) {
        if (++s_appliedPolls % 30 == 0) {
            logf("gyro", "%s%.1f right %.1f up deg/s -> stick %d,%d (physical %d,%d) up %.2f %.2f %.2f",
                 test != nullptr ? "test " : "", turn, -pitch, x, y, px, py, s_up.x, s_up.y, s_up.z);
        }
        if (mouseAims && (dx != 0.0f || dy != 0.0f) && s_appliedPolls % 15 == 0) {
            logf("gyro", "mouse %.1f right %.1f up deg/s, buttons %02X, pad buttons %04X triggers %u %u", mouseTurn,
                 mousePitch, s_mouseHeld, pad.button, pad.triggerL, pad.triggerR);
        }
    }
    pad.stickX = stickByte(x, roundedX);
    pad.stickY = stickByte(y, roundedY);
}

// Without access to the joysticks it returns the last known name instead of asking the input
// library.
std::string controllerName() {
    const input::JoystickAccess access;
    if (!access.acquired()) return s_name;
    const uint64_t p = pickSource();
    return p != 0 ? kiln::input::source_name(p) : std::string();
}

uint32_t availableButtons() { return s_available; }

// If the setting changed since updateButton last ran, s_effective belongs to the old one, so the
// new name is looked up without any fallback.
int effectiveButton() {
    const std::string& setting = settings::get().gyro_button;
    if (s_buttonSetting == setting) return s_effective;
    return tableIndex(setting);
}

namespace detail {

// Clears the bias too, unlike resetSensors. The layers registered by init are not removed.
void reset() {
    s_flight = false;
    s_source = 0;
    s_name.clear();
    s_sensorsOn = false;
    s_buttonSetting.clear();
    s_effective = -1;
    s_available = 0xFFFFFFFFu;
    s_buttonWas = s_toggle = s_missingLogged = false;
    resetSensors();
    s_bias = {};
    s_samples = 0;
    s_carry = {};
    s_mouseDx = s_mouseDy = 0.0f;
    s_mouseHeld = 0;
    s_mousePrev = {};
    s_mousePollNs = 0;
    s_freshPolls = s_polls = s_appliedPolls = s_buttonPolls = 0;
    s_testsParsed = false;
    s_tests.clear();
    s_ticks = nullptr;
    // The test joystick is closed before its virtual device is detached, and both handles must go
    // before s_padTest is cleared.
    if (s_padTest.joystick != nullptr) SDL_CloseJoystick(s_padTest.joystick);
    if (s_padTest.id != 0) SDL_DetachVirtualJoystick(s_padTest.id);
    s_padTest = {};
    s_mouseTest = {};
}

// Replaces the clock used for staleness and mouse timing; null returns to SDL's. onGyro still
// takes a missing arrival time from SDL.
void setTicksForTests(uint64_t (*ticks)()) { s_ticks = ticks; }

std::array<float, 3> bias() { return {s_bias.x, s_bias.y, s_bias.z}; }

}  // namespace detail
}  // namespace rt::gyro
