/*
 * Implements the C pad interface on top of the gamepad registry, the input sources and the profile
 * store. PADInit has to run before PADRead, which reconciles the input state, fills four status
 * records, builds the rumble mask and sends queued LED colours. Port calls look up the controller
 * in that player slot, while index calls walk the registry in its iteration order. Rumble
 * strengths live in the controller's profile and are copied into the controller when needed; port
 * 0 can also use the device's own motor. Changes to port assignments and rumble settings are
 * followed by a save of the profiles.
 */
#include "kiln/input/pad.h"

#include "kiln/core/log.h"
#include "kiln/input/gamepad.h"
#include "kiln/input/input_file.h"
#include "kiln/input/port.h"
#include "kiln/input/profiles.h"
#include "kiln/input/sdl_input.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

namespace gp = kiln::gamepad;
namespace in = kiln::input;

constexpr kiln::Module Log{"kiln::pad"};

// Set after both initialisation steps have returned. It turns later PADInit calls into no-ops and
// lets PADRead detect a missing one.
bool g_initialized = false;

// Null when no controller holds the slot, so a caller must test the result or rely on a check that
// already did.
gp::GameController* controller_for(uint32_t port) { return gp::get_controller_for_player(port); }

// The index-th open controller in the registry's iteration order.
gp::GameController* controller_at(uint32_t index) {
    // The test comes before the decrement, so index 2 passes two entries and returns the third. An
    // index may name a different controller once one opens or closes.
    for (auto& [id, controller] : gp::g_GameControllers) {
        if (index-- == 0) return &controller;
    }
    return nullptr;
}

// The source id is the key shared by profiles, port assignments and raw input, so it is derived in
// this one place.
uint64_t source_of(const gp::GameController& controller) { return in::source_for_gamepad(controller.instance); }

kiln::pad::ProfileTarget target_of(const gp::GameController& controller) {
    return {kiln::pad::ProfileTarget::Kind::Controller, source_of(controller)};
}

// The controller's intensities follow its profile.
void refresh_rumble(gp::GameController& controller) {
    // Without a profile the controller keeps the intensities it already has.
    const kiln::pad::Profile* profile = kiln::pad::profile(target_of(controller));
    if (profile == nullptr) return;
    // The profile holds fractions of full strength and the cast drops the remainder, so 0.5
    // becomes 32767. Fractions must stay within 0 to 1 to fit the 16-bit fields.
    controller.rumble_low = static_cast<uint16_t>(profile->settings.rumbleIntensityLow * 65535.0f);
    controller.rumble_high = static_cast<uint16_t>(profile->settings.rumbleIntensityHigh * 65535.0f);
    controller.force_device_rumble = profile->settings.forceDeviceRumble;
}

// The device motor has no separate brake: both stops send the same zeros, and an unknown command
// does nothing.
void device_motor(uint32_t command, uint16_t low, uint16_t high) {
    if (command == PAD_MOTOR_STOP || command == PAD_MOTOR_STOP_HARD) kiln::device::rumble(0, 0, 0);
    else if (command == PAD_MOTOR_RUMBLE) kiln::device::rumble(low, high, 0);
}

// The device's motor belongs to port 0 alone; other ports never fall back to it.
bool device_rumble_on(uint32_t port) { return port == 0 && kiln::device::rumble_available(); }

// Zeroes min or less, rescales the rest to max and limits the octagon d = xy a + (max - xy) b, a the larger axis,
// to xy * max.
void clamp_octagon(int8_t* x, int8_t* y, int32_t max, int32_t xy, int32_t min) {
    // The weights add up to max, so a stick at max along one axis gives d = xy * max, which is
    // exactly the limit and is left alone.
    const int32_t a = xy;
    const int32_t b = max - xy;
    // Widening to 32 bits first matters for -128, whose absolute value does not fit in int8_t.
    int32_t ax = std::abs(int32_t{*x});
    int32_t ay = std::abs(int32_t{*y});
    // Subtracting min before scaling avoids a jump at the edge of the dead zone. With max 72 and
    // min 15, 15 gives 0, 71 gives 36 and 127 gives 72. min must stay below 127 or the divisor
    // reaches zero.
    ax = ax <= min ? 0 : (ax - min) * max / (127 - min);
    ay = ay <= min ? 0 : (ay - min) * max / (127 - min);
    if (ax != 0 || ay != 0) {
        const int32_t d = ax >= ay ? a * ax + b * ay : a * ay + b * ax;
        const int32_t limit = xy * max;
        // Both axes shrink by the same ratio, which keeps the direction. With max 72 and xy 40, a
        // full diagonal is 72, 72 after scaling; d is 5184 against a limit of 2880, so each axis
        // becomes 40.
        if (d > limit) {
            ax = ax * limit / d;
            ay = ay * limit / d;
        }
    }
    *x = static_cast<int8_t>(*x < 0 ? -ax : ax);
    *y = static_cast<int8_t>(*y < 0 ? -ay : ay);
}

void clamp_circle(int8_t* x, int8_t* y, int32_t radius, int32_t min) {
    // The dead zone is subtracted without rescaling, unlike in clamp_octagon: with min 15, 16
    // becomes 1 and 127 becomes 112.
    auto dead = [min](int32_t v) { return std::abs(v) < min ? 0 : v > 0 ? v - min : v + min; };
    int32_t vx = dead(*x);
    int32_t vy = dead(*y);
    const int32_t squared = vx * vx + vy * vy;
    if (squared > radius * radius) {
        // squared is above zero here, so length is at least 1 and the divisions are defined. With
        // radius 56 and min 15, an input of 100, 100 becomes 85, 85 with length 120, and ends as
        // 39, 39.
        const int32_t length = static_cast<int32_t>(std::sqrt(static_cast<double>(squared)));
        vx = vx * radius / length;
        vy = vy * radius / length;
    }
    *x = static_cast<int8_t>(vx);
    *y = static_cast<int8_t>(vy);
}

// Picks the source that supplies a sensor: the port's controller if it has one, otherwise the
// device for port 0. Sensor numbers 1 to 6 become kinds 0 to 5. source and kind may be written
// even when the result is false, so use them only on true.
bool sensor_source(uint32_t port, uint32_t sensor, uint64_t& source, in::SensorKind& kind) {
    if (port > 3 || sensor < 1 || sensor > 6) return false;
    kind = static_cast<in::SensorKind>(sensor - 1);
    if (gp::GameController* controller = controller_for(port)) {
        source = source_of(*controller);
        if (in::has_sensor(source, kind)) return true;
    }
    // Also reached when a controller is present but lacks this sensor, so port 0 can combine a
    // plain controller with the device's sensors.
    source = in::device_source().id;
    return port == 0 && in::has_sensor(source, kind);
}

}  // namespace

extern "C" {

bool PADInit(void) {
    if (g_initialized) return true;
    // Profiles are set up before the rest of the pad layer; keep this order.
    kiln::pad::detail::initialize_profiles();
    kiln::pad::detail::initialize();
    g_initialized = true;
    return true;
}

uint32_t PADRead(PADStatus* status) {
    if (!g_initialized) Log.fatal("PADRead called before PADInit()!");
    // Runs once per call, ahead of the port loop, so all four ports are read after the same
    // reconciliation.
    in::reconcile();
    // The top bit stands for port 0, which can rumble through the device even with no controller
    // attached.
    uint32_t mask = kiln::device::rumble_available() ? 0x80000000u : 0u;
    for (uint32_t p = 0; p < 4; ++p) {
        // Clears the previous frame's record; a zero err is PAD_ERR_NONE, so only a failed read
        // has to set it.
        status[p] = PADStatus{};
        if (!kiln::pad::detail::read(p, status[p])) {
            status[p].err = PAD_ERR_NO_CONTROLLER;
            continue;
        }
        gp::GameController* controller = controller_for(p);
        // A port can read successfully with no controller in its slot; what follows concerns
        // controller hardware only.
        if (controller == nullptr) continue;
        // Port p owns the bit 0x80000000 >> p, so port 3 reports 0x10000000.
        if (controller->has_rumble) mask |= 0x80000000u >> p;
        // Colours queued by PADSetColor go out here, once per change. A port whose read failed
        // keeps its colour pending.
        if (controller->has_led && controller->led_pending) {
            SDL_SetGamepadLED(controller->gamepad, controller->led[0], controller->led[1], controller->led[2]);
            controller->led_pending = false;
        }
    }
    return mask;
}

void PADControlMotor(int32_t port, uint32_t command) {
    gp::GameController* controller = controller_for(static_cast<uint32_t>(port));
    // Pulls the current profile values in first, so a changed intensity takes effect at the next
    // motor command.
    if (controller != nullptr) refresh_rumble(*controller);
    if (port == 0 && kiln::device::rumble_available()) {
        // With no controller on port 0 the strengths come from the device's own settings, since
        // there is no profile to read.
        if (controller == nullptr) {
            uint16_t low = 0;
            uint16_t high = 0;
            gp::get_device_rumble_intensity(&low, &high);
            device_motor(command, low, high);
            return;
        }
        // The device stands in for a controller that cannot rumble, or replaces its motors when
        // forced. An adapter is excluded and always takes the branch further down.
        if (!controller->gamecube_adapter && (!controller->has_rumble || controller->force_device_rumble)) {
            device_motor(command, controller->rumble_low, controller->rumble_high);
            return;
        }
    }
    if (controller == nullptr) return;
    const uint32_t instance = gp::get_instance_for_player(static_cast<uint32_t>(port));
    // The adapter reads a zero low with a non-zero high value as a soft stop and both zero as the brake.
    if (controller->gamecube_adapter) {
        // Strengths are just 0 or 1 here, so profile intensities do not apply to an adapter.
        if (command == PAD_MOTOR_STOP) gp::controller_rumble(instance, 0, 1, 0);
        else if (command == PAD_MOTOR_RUMBLE) gp::controller_rumble(instance, 1, 1, 0);
        else if (command == PAD_MOTOR_STOP_HARD) gp::controller_rumble(instance, 0, 0, 0);
        return;
    }
    if (command == PAD_MOTOR_STOP) gp::controller_rumble(instance, 0, 0, 1);
    else if (command == PAD_MOTOR_RUMBLE) gp::controller_rumble(instance, controller->rumble_low, controller->rumble_high, 0);
    else if (command == PAD_MOTOR_STOP_HARD) gp::controller_rumble(instance, 0, 0, 0);
}

void PADControlAllMotors(const uint32_t* commands) {
    for (int32_t p = 0; p < 4; ++p) PADControlMotor(p, commands[p]);
}

void ClampStick(int8_t* x, int8_t* y, int32_t max, int32_t xy, int32_t min) { clamp_octagon(x, y, max, xy, min); }

void ClampCircle(int8_t* x, int8_t* y, int32_t radius, int32_t min) { clamp_circle(x, y, radius, min); }

// Values above max are cut before min is subtracted: with 30 and 180, 30 gives 0, 31 gives 1 and
// 200 gives 150. min must not exceed max.
void ClampTrigger(uint8_t* trigger, uint8_t min, uint8_t max) {
    *trigger = *trigger <= min ? 0 : static_cast<uint8_t>(std::min(*trigger, max) - min);
}

void PADClamp(PADStatus* status) {
    for (int p = 0; p < 4; ++p) {
        PADStatus& s = status[p];
        // A port with an error carries no reading to clamp.
        if (s.err != PAD_ERR_NONE) continue;
        // Leaves the main stick at most 72 along an axis and 40, 40 on the diagonal; the substick
        // below gets 59 and 31.
        clamp_octagon(&s.stickX, &s.stickY, 72, 40, 15);
        clamp_octagon(&s.substickX, &s.substickY, 59, 31, 15);
        ClampTrigger(&s.triggerL, 30, 180);
        ClampTrigger(&s.triggerR, 30, 180);
    }
}

void PADClampCircle(PADStatus* status) {
    for (int p = 0; p < 4; ++p) {
        PADStatus& s = status[p];
        if (s.err != PAD_ERR_NONE) continue;
        // Radius 56 for the main stick and 44 for the substick, measured after the dead zone of 15
        // is taken off.
        clamp_circle(&s.stickX, &s.stickY, 56, 15);
        clamp_circle(&s.substickX, &s.substickY, 44, 15);
        ClampTrigger(&s.triggerL, 30, 180);
        ClampTrigger(&s.triggerR, 30, 180);
    }
}

// These four calls touch no state; the last two report success whatever the mask.
void PADSetSpec(uint32_t) {}
void PADSetAnalogMode(uint32_t) {}
bool PADRecalibrate(uint32_t) { return true; }
bool PADReset(uint32_t) { return true; }

uint32_t PADCount(void) { return static_cast<uint32_t>(gp::controller_count()); }

const void* __PADGetControllerForIndex(uint32_t index) { return controller_at(index); }

const char* PADGetNameForControllerIndex(uint32_t index) {
    const gp::GameController* controller = controller_at(index);
    return controller != nullptr ? SDL_GetGamepadName(controller->gamepad) : nullptr;
}

SDL_Gamepad* PADGetSDLGamepadForIndex(uint32_t index) {
    const gp::GameController* controller = controller_at(index);
    return controller != nullptr ? controller->gamepad : nullptr;
}

int32_t PADGetControllerTypeForIndex(uint32_t index) {
    const gp::GameController* controller = controller_at(index);
    return controller != nullptr ? SDL_GetGamepadType(controller->gamepad) : 0;
}

void PADSetPortForIndex(uint32_t index, int32_t port) {
    const gp::GameController* controller = controller_at(index);
    if (controller == nullptr) return;
    // The assignment stores the source id instead of the index, so it does not depend on registry
    // order.
    kiln::pad::set_port_controller(static_cast<uint32_t>(port), source_of(*controller));
    kiln::pad::save_profiles();
}

// Gives -1 both when the port has no assignment and when the assigned controller is not open.
// Otherwise the result suits the ForIndex calls, as both count in registry order.
int32_t PADGetIndexForPort(uint32_t port) {
    const uint64_t source = kiln::pad::port_controller(port);
    if (source == 0) return -1;
    int32_t index = 0;
    for (const auto& [id, controller] : gp::g_GameControllers) {
        if (source_of(controller) == source) return index;
        ++index;
    }
    return -1;
}

void PADClearPort(uint32_t port) {
    kiln::pad::clear_port(port);
    kiln::pad::save_profiles();
}

void PADSetVirtualStatus(uint32_t port, const PADStatus* status) {
    // A null status is refused here because the inner call takes null to mean clear.
    if (port <= 3 && status != nullptr) kiln::pad::detail::set_virtual_status(port, status);
}

void PADClearVirtualStatus(uint32_t port) {
    if (port <= 3) kiln::pad::detail::set_virtual_status(port, nullptr);
}

void PADClearAllVirtualStatus(void) {
    for (uint32_t p = 0; p < 4; ++p) kiln::pad::detail::set_virtual_status(p, nullptr);
}

bool PADConsumeCancellation(uint32_t port) { return port <= 3 && kiln::pad::detail::consume_cancellation(port); }
bool PADIsInputCaptured(uint32_t port) { return port <= 3 && kiln::pad::detail::captured(port); }
void PADBlockInput(bool block) { kiln::pad::detail::set_blocked(block); }

void PADGetVidPid(uint32_t port, uint32_t* vid, uint32_t* pid) {
    *vid = 0;
    *pid = 0;
    if (const gp::GameController* controller = controller_for(port)) {
        *vid = controller->vendor;
        *pid = controller->product;
    }
}

const char* PADGetName(uint32_t port) {
    const gp::GameController* controller = controller_for(port);
    return controller != nullptr ? SDL_GetGamepadName(controller->gamepad) : nullptr;
}

int32_t PADGetControllerType(uint32_t port) {
    const gp::GameController* controller = controller_for(port);
    return controller != nullptr ? SDL_GetGamepadType(controller->gamepad) : 0;
}

bool PADIsGCAdapter(uint32_t port) {
    const gp::GameController* controller = controller_for(port);
    return controller != nullptr && controller->gamecube_adapter;
}

int32_t PADGetBatteryState(uint32_t port, float* percent) {
    const gp::GameController* controller = controller_for(port);
    if (controller == nullptr) return -1;
    int value = -1;
    const SDL_PowerState state = SDL_GetGamepadPowerInfo(controller->gamepad, &value);
    // SDL leaves a percentage of 0 to 100 or -1 when unknown; callers get a fraction, so 85
    // becomes 0.85. With no controller, percent is not written.
    if (percent != nullptr) *percent = value < 0 ? -1.0f : static_cast<float>(value) / 100.0f;
    return state;
}

const char* PADGetButtonName(uint16_t button) {
    // Matches one button exactly; a combination of bits yields null.
    switch (button) {
    case PAD_BUTTON_LEFT: return "Left";
    case PAD_BUTTON_RIGHT: return "Right";
    case PAD_BUTTON_DOWN: return "Down";
    case PAD_BUTTON_UP: return "Up";
    case PAD_TRIGGER_Z: return "Z";
    case PAD_TRIGGER_R: return "R";
    case PAD_TRIGGER_L: return "L";
    case PAD_BUTTON_A: return "A";
    case PAD_BUTTON_B: return "B";
    case PAD_BUTTON_X: return "X";
    case PAD_BUTTON_Y: return "Y";
    case PAD_BUTTON_START: return "Start";
    default: return nullptr;
    }
}

const char* PADGetNativeButtonName(uint32_t button) {
    return SDL_GetGamepadStringForButton(static_cast<SDL_GamepadButton>(button));
}

const char* PADGetAxisName(uint32_t axis) {
    static const char* const kNames[10] = {"Left X+",  "Left X-",  "Left Y+",  "Left Y-",   "Right X+",
                                           "Right X-", "Right Y+", "Right Y-", "Trigger L", "Trigger R"};
    return axis < 10 ? kNames[axis] : nullptr;
}

const char* PADGetAxisDirectionLabel(uint32_t axis) {
    static const char* const kLabels[10] = {"Right", "Left", "Up", "Down", "Right", "Left", "Up", "Down", "N/A", "N/A"};
    return axis < 10 ? kLabels[axis] : nullptr;
}

const char* PADGetNativeAxisName(uint32_t axis) { return SDL_GetGamepadStringForAxis(static_cast<SDL_GamepadAxis>(axis)); }

int32_t PADGetNativeButtonPressed(uint32_t port) {
    const gp::GameController* controller = port <= 3 ? controller_for(port) : nullptr;
    if (controller == nullptr) return -1;
    const uint64_t source = source_of(*controller);
    // The lowest-numbered pressed button wins when several are held.
    for (uint32_t b = 0; b < 26; ++b) {
        if (in::raw_button_pressed(source, b)) return static_cast<int32_t>(b);
    }
    return -1;
}

PADNativeAxis PADGetNativeAxisPulled(uint32_t port) {
    const gp::GameController* controller = port <= 3 ? controller_for(port) : nullptr;
    if (controller == nullptr) return {-1, 1};
    const uint64_t source = source_of(*controller);
    for (uint32_t a = 0; a < 6; ++a) {
        const float v = in::raw_axis(source, a);
        if (v >= 0.5f) return {static_cast<int32_t>(a), 1};
        // Axes 4 and 5 are the triggers, which have no negative half, so only the four stick axes
        // are tested for it.
        if (a < 4 && v <= -0.5f) return {static_cast<int32_t>(a), -1};
    }
    return {-1, 1};
}

bool PADSetColor(uint32_t port, uint8_t red, uint8_t green, uint8_t blue) {
    gp::GameController* controller = controller_for(port);
    if (controller == nullptr) return false;
    controller->led = {red, green, blue};
    // Only queues the colour; PADRead sends it. The call succeeds even for a controller without an
    // LED.
    controller->led_pending = true;
    return true;
}

bool PADGetColor(uint32_t port, uint8_t* red, uint8_t* green, uint8_t* blue) {
    const gp::GameController* controller = controller_for(port);
    if (controller == nullptr) return false;
    *red = controller->led[0];
    *green = controller->led[1];
    *blue = controller->led[2];
    return true;
}

bool PADHasLED(uint32_t port) {
    const gp::GameController* controller = controller_for(port);
    return controller != nullptr && controller->has_led;
}

bool PADHasSensor(uint32_t port, uint32_t sensor) {
    uint64_t source = 0;
    in::SensorKind kind{};
    return sensor_source(port, sensor, source, kind);
}

bool PADSetSensorEnabled(uint32_t port, uint32_t sensor, bool enable) {
    uint64_t source = 0;
    in::SensorKind kind{};
    return sensor_source(port, sensor, source, kind) && in::set_sensor_enabled(source, kind, enable);
}

bool PADGetSensorData(uint32_t port, uint32_t sensor, float* values, int32_t count) {
    if (port > 3 || values == nullptr || count <= 0 || kiln::pad::detail::captured(port)) return false;
    uint64_t source = 0;
    in::SensorKind kind{};
    if (!sensor_source(port, sensor, source, kind)) return false;
    const std::optional<in::SensorSample> sample = in::raw_sensor(source, kind);
    if (!sample) return false;
    // Copies at most three values; if count is larger, the remaining entries are left untouched.
    std::copy_n(sample->values.begin(), std::min(count, 3), values);
    return true;
}

bool PADSupportsRumbleIntensity(uint32_t port) {
    const gp::GameController* controller = controller_for(port);
    if (controller == nullptr) return device_rumble_on(port);
    return !controller->gamecube_adapter && (controller->has_rumble || device_rumble_on(port));
}

bool PADGetRumbleIntensity(uint32_t port, uint16_t* low, uint16_t* high) {
    *low = 0;
    *high = 0;
    if (!PADSupportsRumbleIntensity(port)) return false;
    if (gp::GameController* controller = controller_for(port)) {
        refresh_rumble(*controller);
        *low = controller->rumble_low;
        *high = controller->rumble_high;
    } else {
        gp::get_device_rumble_intensity(low, high);
    }
    return true;
}

bool PADSetRumbleIntensity(uint32_t port, uint16_t low, uint16_t high) {
    gp::GameController* controller = controller_for(port);
    if (controller == nullptr) {
        if (!device_rumble_on(port)) return false;
        gp::set_device_rumble_intensity(low, high);
        kiln::pad::save_profiles();
        return true;
    }
    if (controller->gamecube_adapter || (!controller->has_rumble && !device_rumble_on(port))) return false;
    const kiln::pad::Profile* profile = kiln::pad::profile(target_of(*controller));
    if (profile == nullptr) return false;
    // Copies the whole settings record so that the other settings survive the write. The
    // controller's own fields are updated later, by refresh_rumble.
    kiln::pad::ProfileSettings settings = profile->settings;
    settings.rumbleIntensityLow = static_cast<float>(low) / 65535.0f;
    settings.rumbleIntensityHigh = static_cast<float>(high) / 65535.0f;
    kiln::pad::set_settings(target_of(*controller), settings);
    kiln::pad::save_profiles();
    return true;
}

bool PADCanForceDeviceRumble(uint32_t port) {
    const gp::GameController* controller = controller_for(port);
    // Requires a controller with its own motors, because without them PADControlMotor already uses
    // the device.
    return port == 0 && controller != nullptr && controller->has_rumble && !controller->gamecube_adapter &&
           kiln::device::rumble_available();
}

bool PADGetForceDeviceRumble(uint32_t port) {
    if (!PADCanForceDeviceRumble(port)) return false;
    // The check above has established that the port's controller exists, so the dereference is
    // valid.
    const kiln::pad::Profile* profile = kiln::pad::profile(target_of(*controller_for(port)));
    return profile != nullptr && profile->settings.forceDeviceRumble;
}

bool PADSetForceDeviceRumble(uint32_t port, bool on) {
    if (!PADCanForceDeviceRumble(port)) return false;
    const kiln::pad::ProfileTarget target = target_of(*controller_for(port));
    const kiln::pad::Profile* profile = kiln::pad::profile(target);
    if (profile == nullptr) return false;
    kiln::pad::ProfileSettings settings = profile->settings;
    settings.forceDeviceRumble = on;
    kiln::pad::set_settings(target, settings);
    kiln::pad::save_profiles();
    return true;
}

}  // extern "C"
