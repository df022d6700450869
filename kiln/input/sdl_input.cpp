/*
 * Turns SDL events into router events and carries the router's wishes back to SDL: text input,
 * cursor and sensors. For each routed type, dispatch picks the source, converts the values to the
 * router's ranges and passes payload and original event on through send. Mouse events also stamp
 * the shared cursor state, which update_cursor later compares with the clock and the mode the
 * layers ask for. The sensor switches set by set_sensor_enabled are read again when a device
 * sensor update arrives. initialize_text_input has to run before the router can drive SDL's text
 * input.
 */
#include "kiln/input/sdl_input.h"

#include "kiln/core/imgui.h"
#include "kiln/core/window.h"
#include "kiln/input/gamepad.h"

#include <algorithm>
#include <optional>

namespace kiln::input {
namespace {

// Whether the machine's own accelerometer and gyroscope updates are routed, in that order.
bool deviceSensorsEnabled[2] = {true, true};

// Index into deviceSensorsEnabled; the left and right kinds have no slot and give -1.
int device_sensor_slot(SensorKind kind) {
    if (kind == SensorKind::Accel) return 0;
    if (kind == SensorKind::Gyro) return 1;
    return -1;
}

// Accel (0) becomes SDL_SENSOR_ACCEL (1) and GyroRight (5) becomes SDL_SENSOR_GYRO_R (6).
SDL_SensorType sdl_type(SensorKind kind) { return static_cast<SDL_SensorType>(static_cast<int>(kind) + 1); }

}  // namespace

// The range check comes first because a kind cast from a plain number can hold a value above 5. An
// unregistered source has no sensors.
bool has_sensor(uint64_t source, SensorKind kind) {
    if (static_cast<uint32_t>(kind) >= kSensorKinds || !find_source(source)) return false;
    if (source == device_source().id) return device::sensor(sdl_type(kind)) != nullptr;
    SDL_Gamepad* gamepad = SDL_GetGamepadFromID(gamepad_for_source(source));
    return gamepad != nullptr && SDL_GamepadHasSensor(gamepad, sdl_type(kind));
}

// For the device source this only flips the switch that dispatch checks, so the sensor itself
// keeps running. For a gamepad the request goes to SDL, and its success is the result. has_sensor
// has already found the gamepad, so the second lookup is not tested for null.
bool set_sensor_enabled(uint64_t source, SensorKind kind, bool on) {
    if (!has_sensor(source, kind)) return false;
    if (source == device_source().id) {
        deviceSensorsEnabled[device_sensor_slot(kind)] = on;
        return true;
    }
    return SDL_SetGamepadSensorEnabled(SDL_GetGamepadFromID(gamepad_for_source(source)), sdl_type(kind), on);
}

namespace {

// SDL's text input on the main window; without a window it refuses to start.
class SdlTextInputBackend final : public detail::TextInputBackend {
public:
    // The options travel in a temporary property set; failing to create or fill it counts as a
    // failed start. The area is not applied here but through set_area.
    bool start(const TextInputOptions& options) override {
        SDL_Window* window = kiln::window::get_sdl_window();
        if (window == nullptr) return false;
        const SDL_PropertiesID props = SDL_CreateProperties();
        if (props == 0) return false;
        bool set = SDL_SetNumberProperty(props, SDL_PROP_TEXTINPUT_TYPE_NUMBER,
                                         options.contentType == TextInputOptions::Number ? SDL_TEXTINPUT_TYPE_NUMBER
                                                                                         : SDL_TEXTINPUT_TYPE_TEXT) &&
                   SDL_SetBooleanProperty(props, SDL_PROP_TEXTINPUT_MULTILINE_BOOLEAN, options.multiline);
        // Verbatim shares the plain text type set above and differs only in these two properties.
        if (set && options.contentType == TextInputOptions::Verbatim) {
            set = SDL_SetNumberProperty(props, SDL_PROP_TEXTINPUT_CAPITALIZATION_NUMBER, SDL_CAPITALIZE_NONE) &&
                  SDL_SetBooleanProperty(props, SDL_PROP_TEXTINPUT_AUTOCORRECT_BOOLEAN, false);
        }
        const bool started = set && SDL_StartTextInputWithProperties(window, props);
        // SDL needs the set only during the start call, so it is released whether or not the start
        // succeeded.
        SDL_DestroyProperties(props);
        return started;
    }
    void stop() override { SDL_StopTextInput(kiln::window::get_sdl_window()); }
    void clear_composition() override { SDL_ClearComposition(kiln::window::get_sdl_window()); }
    void set_area(const std::optional<TextInputArea>& area) override {
        SDL_Window* window = kiln::window::get_sdl_window();
        // A null rectangle clears the area set earlier.
        if (!area) {
            SDL_SetTextInputArea(window, nullptr, 0);
            return;
        }
        const SDL_Rect rect{area->x, area->y, area->w, area->h};
        SDL_SetTextInputArea(window, &rect, area->cursor);
    }
};

// Lives as long as the process: the router may hold it until the end.
SdlTextInputBackend sTextBackend;

}  // namespace

namespace sdl {

// Reports the present focus as well as installing the backend, because a window that is already
// focused may send no further focus event. Having no window counts as unfocused.
void initialize_text_input() {
    input::detail::set_text_input_backend(&sTextBackend);
    SDL_Window* window = kiln::window::get_sdl_window();
    if (window != nullptr && (SDL_GetWindowFlags(window) & SDL_WINDOW_INPUT_FOCUS) != 0) input::detail::focus_gained();
    else input::detail::focus_lost();
}

namespace {

constexpr uint64_t kAutoHideNs = 2'000'000'000;

// mode is what the layers want; relativeApplied and shown record what SDL was last told, so SDL is
// called only on a change.
struct Cursor {
    PointerMode mode = PointerMode::Visible;
    uint64_t lastActivity = 0;
    bool relativeApplied = false;
    bool shown = true;

    // Without a window nothing is recorded as applied, so the change is made by the first call
    // that finds one.
    void apply(uint64_t now) {
        SDL_Window* window = kiln::window::get_sdl_window();
        if (window == nullptr) return;
        // None, Hidden and Relative all count as not visible. With AutoHide and activity at 5 s,
        // the cursor is visible for any time before 7 s and hidden from 7 s on.
        const bool visible =
            mode == PointerMode::Visible || (mode == PointerMode::AutoHide && now < lastActivity + kAutoHideNs);
        const bool relative = mode == PointerMode::Relative;
        if (relative != relativeApplied) {
            SDL_SetWindowRelativeMouseMode(window, relative);
            relativeApplied = relative;
        }
        if (visible != shown) {
            if (visible) SDL_ShowCursor();
            else SDL_HideCursor();
            shown = visible;
            // Passes true while the cursor is hidden and false once it is shown again.
            kiln::imgui::set_cursor_managed(!visible);
        }
    }
};
Cursor g_cursor;

// The clamp matters at the negative end: -32768 / 32767 is slightly below -1.
float stick(int16_t value) { return std::clamp(static_cast<float>(value) / 32767.0f, -1.0f, 1.0f); }
float trigger(int16_t value) { return std::clamp(static_cast<float>(value) / 32767.0f, 0.0f, 1.0f); }
// Axes 0 to 3 are the sticks, 4 and 5 the triggers.
float axis_value(uint32_t axis, int16_t value) { return axis >= 4 ? trigger(value) : stick(value); }

// Only the id is filled in; kind and origin keep their defaults, since the router replaces the
// record at dispatch.
InputSource gamepad_source(SDL_JoystickID which) {
    InputSource source;
    source.id = source_for_gamepad(which);  // 0 when the gamepad has none: the router drops it
    return source;
}

void send(InputSource source, uint64_t timestamp, InputPayload payload, const SDL_Event& sdlEvent) {
    input::detail::dispatch(InputEvent{source, timestamp, std::move(payload)}, &sdlEvent);
}

// Mouse activity shows an auto-hidden cursor at once.
void note_mouse_activity(uint64_t timestamp) {
    // Recorded in every mode, so a switch to AutoHide soon after a movement still starts with the
    // cursor shown.
    g_cursor.lastActivity = timestamp;
    if (g_cursor.mode == PointerMode::AutoHide) g_cursor.apply(timestamp);
}

void dispatch_finger(const SDL_Event& e, PointerPhase phase) {
    if (kiln::window::get_sdl_window() == nullptr) return;
    const KilnWindowSize size = kiln::window::get_window_size();
    const auto w = static_cast<float>(size.width);
    const auto h = static_cast<float>(size.height);
    const SDL_TouchFingerEvent& f = e.tfinger;
    send(touch_source(), e.common.timestamp,
         PointerChanged{f.fingerID, phase, f.x * w, f.y * h, f.dx * w, f.dy * h, 0, f.pressure, 0}, e);
}

}  // namespace

// The list has to match the cases in dispatch. True means the type is handled there, not that
// every such event reaches a layer: mouse events made from touches are still dropped.
bool is_routed_event(const SDL_Event& event) {
    switch (event.type) {
    case SDL_EVENT_KEY_DOWN:
    case SDL_EVENT_KEY_UP:
    case SDL_EVENT_TEXT_EDITING:
    case SDL_EVENT_TEXT_INPUT:
    case SDL_EVENT_MOUSE_MOTION:
    case SDL_EVENT_MOUSE_BUTTON_DOWN:
    case SDL_EVENT_MOUSE_BUTTON_UP:
    case SDL_EVENT_MOUSE_WHEEL:
    case SDL_EVENT_GAMEPAD_AXIS_MOTION:
    case SDL_EVENT_GAMEPAD_BUTTON_DOWN:
    case SDL_EVENT_GAMEPAD_BUTTON_UP:
    case SDL_EVENT_GAMEPAD_SENSOR_UPDATE:
    case SDL_EVENT_FINGER_DOWN:
    case SDL_EVENT_FINGER_UP:
    case SDL_EVENT_FINGER_MOTION:
    case SDL_EVENT_FINGER_CANCELED:
    case SDL_EVENT_SENSOR_UPDATE: return true;
    default: return false;
    }
}

void dispatch(const SDL_Event& e) {
    const uint64_t ts = e.common.timestamp;
    switch (e.type) {
    case SDL_EVENT_KEY_DOWN:
    case SDL_EVENT_KEY_UP:
        send(keyboard_source(), ts, KeyChanged{e.key.scancode, e.key.key, e.key.mod, e.key.down, e.key.repeat}, e);
        return;
    case SDL_EVENT_TEXT_EDITING:
        // Constructing a std::string from a null pointer is undefined, so null text becomes empty.
        send(keyboard_source(), ts,
             TextEditing{e.edit.text != nullptr ? e.edit.text : "", e.edit.start, e.edit.length}, e);
        return;
    case SDL_EVENT_TEXT_INPUT:
        send(keyboard_source(), ts, TextInput{e.text.text != nullptr ? e.text.text : ""}, e);
        return;
    case SDL_EVENT_MOUSE_MOTION:
        // The finger events already deliver the touch, so passing these on would report it twice.
        // Returning before note_mouse_activity also keeps touches from revealing an auto-hidden
        // cursor.
        if (e.motion.which == SDL_TOUCH_MOUSEID) return;  // SDL's own mouse events made from touches
        note_mouse_activity(ts);
        // SDL's mouse events carry no modifiers, unlike its key events, so the current state is
        // queried.
        send(mouse_source(), ts,
             PointerChanged{0, PointerPhase::Move, e.motion.x, e.motion.y, e.motion.xrel, e.motion.yrel, 0, 0.0f,
                            static_cast<uint16_t>(SDL_GetModState())},
             e);
        return;
    case SDL_EVENT_MOUSE_BUTTON_DOWN:
    case SDL_EVENT_MOUSE_BUTTON_UP:
        if (e.button.which == SDL_TOUCH_MOUSEID) return;
        note_mouse_activity(ts);
        send(mouse_source(), ts,
             PointerChanged{0, e.button.down ? PointerPhase::Down : PointerPhase::Up, e.button.x, e.button.y, 0.0f,
                            0.0f, e.button.button, 0.0f, static_cast<uint16_t>(SDL_GetModState())},
             e);
        return;
    case SDL_EVENT_MOUSE_WHEEL: {
        if (e.wheel.which == SDL_TOUCH_MOUSEID) return;
        note_mouse_activity(ts);
        // Undoes SDL's flipped direction, then negates y in both cases. A wheel y of 1 gives dy -1
        // normally and 1 when flipped, while x keeps its sign unless flipped.
        const float flip = e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1.0f : 1.0f;
        send(mouse_source(), ts,
             Scroll{e.wheel.mouse_x, e.wheel.mouse_y, e.wheel.x * flip, e.wheel.y * -flip,
                    static_cast<uint16_t>(SDL_GetModState())},
             e);
        return;
    }
    case SDL_EVENT_GAMEPAD_AXIS_MOTION:
        send(gamepad_source(e.gaxis.which), ts, AxisChanged{e.gaxis.axis, axis_value(e.gaxis.axis, e.gaxis.value)},
             e);
        return;
    case SDL_EVENT_GAMEPAD_BUTTON_DOWN:
    case SDL_EVENT_GAMEPAD_BUTTON_UP:
        send(gamepad_source(e.gbutton.which), ts, ButtonChanged{e.gbutton.button, e.gbutton.down}, e);
        return;
    case SDL_EVENT_GAMEPAD_SENSOR_UPDATE: {
        const int32_t type = e.gsensor.sensor;
        // Checked before the subtraction: an unknown type, 0, would otherwise wrap to 255 in the
        // one-byte SensorKind.
        if (type < SDL_SENSOR_ACCEL || type > SDL_SENSOR_GYRO_R) return;
        send(gamepad_source(e.gsensor.which), ts,
             SensorChanged{static_cast<SensorKind>(type - 1), {e.gsensor.data[0], e.gsensor.data[1], e.gsensor.data[2]},
                           e.gsensor.sensor_timestamp},
             e);
        return;
    }
    case SDL_EVENT_FINGER_DOWN: dispatch_finger(e, PointerPhase::Down); return;
    case SDL_EVENT_FINGER_UP: dispatch_finger(e, PointerPhase::Up); return;
    case SDL_EVENT_FINGER_MOTION: dispatch_finger(e, PointerPhase::Move); return;
    case SDL_EVENT_FINGER_CANCELED: dispatch_finger(e, PointerPhase::Cancel); return;
    case SDL_EVENT_SENSOR_UPDATE: {
        // The event names only the sensor instance, so its type is looked up. Anything but a plain
        // accelerometer or gyroscope is dropped, which also keeps the slot below from being -1.
        const SDL_SensorType type = SDL_GetSensorTypeForID(e.sensor.which);
        if (type != SDL_SENSOR_ACCEL && type != SDL_SENSOR_GYRO) return;
        const SensorKind kind = type == SDL_SENSOR_ACCEL ? SensorKind::Accel : SensorKind::Gyro;
        if (!deviceSensorsEnabled[device_sensor_slot(kind)]) return;
        // A local copy, because the rotation works in place and the event is const.
        float values[3] = {e.sensor.data[0], e.sensor.data[1], e.sensor.data[2]};
        device::rotate_sensor(values, 3);
        send(device_source(), ts, SensorChanged{kind, {values[0], values[1], values[2]}, e.sensor.sensor_timestamp},
             e);
        return;
    }
    default: return;
    }
}

// Reads the buttons and axes as they stand now, so input already held when the gamepad appears is
// in its starting state. If SDL has not opened the gamepad, it starts with nothing held.
InputSource gamepad_added(uint32_t instance) {
    const char* name = SDL_GetGamepadNameForID(instance);
    SourceState state;
    if (SDL_Gamepad* gamepad = SDL_GetGamepadFromID(instance)) {
        for (uint32_t b = 0; b < 26; ++b) {
            // Bit b stands for button b, so button 3 sets the value 8.
            if (SDL_GetGamepadButton(gamepad, static_cast<SDL_GamepadButton>(b))) state.gamepadButtons |= uint64_t{1} << b;
        }
        for (uint32_t a = 0; a < 6; ++a) {
            // Uses the same conversion as axis events, so starting and later values share one
            // scale.
            state.axes[a] = axis_value(a, SDL_GetGamepadAxis(gamepad, static_cast<SDL_GamepadAxis>(a)));
        }
    }
    return input::detail::add_gamepad(instance, name != nullptr ? name : "Controller", state);
}

void gamepad_removed(uint32_t instance) { input::detail::remove_gamepad(instance); }
void gamepad_remapped(uint32_t instance) { input::detail::remap_gamepad(instance); }

// Must be called regularly: mouse activity can only reveal an auto-hidden cursor, and hiding it
// after the delay happens here. SDL_GetTicksNS runs on the same clock as the event timestamps,
// which makes the two comparable.
void update_cursor() { detail::update_cursor_at(SDL_GetTicksNS()); }

namespace detail {
void update_cursor_at(uint64_t now) {
    g_cursor.mode = pointer_mode();
    g_cursor.apply(now);
}
}  // namespace detail

}  // namespace sdl
}  // namespace kiln::input
