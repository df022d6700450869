/*
 * Turns physical inputs into display names, decides whether two of them count as the same input,
 * and waits for the next press on behalf of rebinding. Naming falls from specific to general: what
 * SDL says of the connected pad, then a table by pad type, then the default names. Capturing runs
 * through one shared slot: capture_next stores the callback and registers a router layer,
 * on_capture_event filters events, and take closes the slot before delivering the input. A
 * callback is held exactly while a capture is pending.
 */
#include "kiln/input/capture.h"

#include <cmath>
#include <utility>

namespace kiln::binding {

// Indexed directly by SDL button number, so the order must not change; button_label checks the
// range before it reads.
const std::string_view kDefaultGamepadButtonNames[26] = {
    "South",          "East",           "West",           "North",         "Back",
    "Guide",          "Start",          "Left Stick",     "Right Stick",   "Left Shoulder",
    "Right Shoulder", "D-Pad Up",       "D-Pad Down",     "D-Pad Left",    "D-Pad Right",
    "Misc Button 1",  "Right Paddle 1", "Left Paddle 1",  "Right Paddle 2", "Left Paddle 2",
    "Touchpad",       "Misc Button 2",  "Misc Button 3",  "Misc Button 4", "Misc Button 5",
    "Misc Button 6",
};

namespace {

// Columns: Xbox 360, Xbox One, PS3, PS4, PS5, the Switch types, GameCube; an empty name keeps the default.
struct TypedNames {
    uint32_t button;
    std::string_view names[7];
};
// Rows are found by searching for the button, so their order is free, but the seven columns must
// agree with type_column. The left shoulder on a PS4 pad reads column 3, "L1"; on a GameCube pad
// column 6 is empty and "Left Shoulder" remains.
constexpr TypedNames kTypedButtonNames[] = {
    {SDL_GAMEPAD_BUTTON_BACK, {"Back", "View", "Select", "Share", "Create", "Minus", ""}},
    {SDL_GAMEPAD_BUTTON_START, {"Start", "Menu", "Start", "Options", "Options", "Plus", "Start/Pause"}},
    {SDL_GAMEPAD_BUTTON_LEFT_STICK, {"", "", "L3", "L3", "L3", "", "Control Stick"}},
    {SDL_GAMEPAD_BUTTON_RIGHT_STICK, {"", "", "R3", "R3", "R3", "", "C Stick"}},
    {SDL_GAMEPAD_BUTTON_LEFT_SHOULDER, {"LB", "LB", "L1", "L1", "L1", "L", ""}},
    {SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER, {"RB", "RB", "R1", "R1", "R1", "R", "Z"}},
    {SDL_GAMEPAD_BUTTON_MISC3, {"", "", "", "", "", "", "L"}},
    {SDL_GAMEPAD_BUTTON_MISC4, {"", "", "", "", "", "", "R"}},
};

// Ordered as SDL's button label values 1 to 8; value 0 means SDL knows no label, hence the face -
// 1 where it is read.
constexpr std::string_view kFaceLabels[] = {"A", "B", "X", "Y", "Cross", "Circle", "Square", "Triangle"};

// The column of a gamepad type in kTypedButtonNames; -1 for types without names of their own.
int type_column(SDL_GamepadType type) {
    switch (type) {
    case SDL_GAMEPAD_TYPE_XBOX360: return 0;
    case SDL_GAMEPAD_TYPE_XBOXONE: return 1;
    case SDL_GAMEPAD_TYPE_PS3: return 2;
    case SDL_GAMEPAD_TYPE_PS4: return 3;
    case SDL_GAMEPAD_TYPE_PS5: return 4;
    case SDL_GAMEPAD_TYPE_NINTENDO_SWITCH_PRO:
    case SDL_GAMEPAD_TYPE_NINTENDO_SWITCH_JOYCON_LEFT:
    case SDL_GAMEPAD_TYPE_NINTENDO_SWITCH_JOYCON_RIGHT:
    case SDL_GAMEPAD_TYPE_NINTENDO_SWITCH_JOYCON_PAIR: return 5;
    case SDL_GAMEPAD_TYPE_GAMECUBE: return 6;
    default: return -1;
    }
}

std::string_view trigger_label(SDL_GamepadType type, bool left) {
    switch (type) {
    case SDL_GAMEPAD_TYPE_XBOX360:
    case SDL_GAMEPAD_TYPE_XBOXONE: return left ? "LT" : "RT";
    case SDL_GAMEPAD_TYPE_PS3:
    case SDL_GAMEPAD_TYPE_PS4:
    case SDL_GAMEPAD_TYPE_PS5: return left ? "L2" : "R2";
    case SDL_GAMEPAD_TYPE_NINTENDO_SWITCH_PRO:
    case SDL_GAMEPAD_TYPE_NINTENDO_SWITCH_JOYCON_LEFT:
    case SDL_GAMEPAD_TYPE_NINTENDO_SWITCH_JOYCON_RIGHT:
    case SDL_GAMEPAD_TYPE_NINTENDO_SWITCH_JOYCON_PAIR: return left ? "ZL" : "ZR";
    default: return left ? "Left Trigger" : "Right Trigger";
    }
}

// Axes 0 to 3 are the sticks and 4 and 5 the triggers, which move one way only and so get no sign
// in their label.
bool is_stick_axis(uint32_t axis) { return axis <= 3; }

struct Capture {
    std::function<void(const PhysicalInput&)> callback;
    uint64_t layer = 0;
};
// The single capture slot. The registered layer holds its address as the user pointer, so it must
// outlive that layer.
Capture g_capture;

// Ends the capture before the callback runs, so capturing() is already false inside it and the
// callback may start a new capture with capture_next. Clearing the slot afterwards would wipe out
// that new capture. Returns true so that the captured press is consumed.
bool take(Capture& capture, PhysicalInput input) {
    input::unregister_layer(capture.layer);
    capture.layer = 0;
    auto callback = std::move(capture.callback);
    // A moved-from std::function has an unspecified state, and capturing() tests this field, so it
    // is emptied explicitly.
    capture.callback = nullptr;
    if (callback) callback(input);
    return true;
}

// Returning false passes the event to the layers below and keeps the capture waiting; true
// consumes it.
bool on_capture_event(const input::InputEvent& event, void* user) {
    auto& capture = *static_cast<Capture*>(user);
    if (event.source.origin == input::InputSource::Origin::Virtual) return false;
    const uint64_t source = event.source.id;
    if (const auto* key = std::get_if<input::KeyChanged>(&event.payload)) {
        // Releases and repeats pass through, so letting go of the key that opened the capture does
        // not end it.
        if (!key->down || key->repeat) return false;
        return take(capture, {source, key->scancode, PhysicalInput::FullAxis, PhysicalInput::Key});
    }
    if (const auto* button = std::get_if<input::ButtonChanged>(&event.payload)) {
        if (!button->down) return false;
        return take(capture, {source, button->button, PhysicalInput::FullAxis, PhysicalInput::GamepadButton});
    }
    if (const auto* axis = std::get_if<input::AxisChanged>(&event.payload)) {
        // Small stick motion never reaches the layers below while capturing.
        if (std::fabs(axis->value) < 0.5f) return true;
        // The magnitude is at least 0.5 here, so the value is never zero and its sign names the
        // half: -0.7 on axis 1 is captured as Negative.
        const uint32_t direction = axis->value > 0.0f ? PhysicalInput::Positive : PhysicalInput::Negative;
        return take(capture, {source, axis->axis, direction, PhysicalInput::GamepadAxis});
    }
    if (const auto* pointer = std::get_if<input::PointerChanged>(&event.payload)) {
        // Only a mouse press with a button number counts; motion, releases and other kinds of
        // pointer go on to the layers below.
        if (event.source.kind != input::InputSource::Kind::Mouse || pointer->phase != input::PointerPhase::Down ||
            pointer->button == 0) {
            return false;
        }
        return take(capture, {source, pointer->button, PhysicalInput::FullAxis, PhysicalInput::MouseButton});
    }
    return false;
}

}  // namespace

SDL_GamepadType gamepad_type(SDL_Gamepad* gamepad) {
    return gamepad != nullptr ? SDL_GetGamepadType(gamepad) : SDL_GAMEPAD_TYPE_UNKNOWN;
}

// The label SDL gives for the connected pad wins over the type table, so a pad whose South button
// is marked B shows "B". Without a pad the type is unknown, no column applies and the default name
// is returned.
std::string_view button_label(SDL_Gamepad* gamepad, uint32_t button) {
    if (button > 25) return "Unbound";
    if (gamepad != nullptr) {
        const int face = SDL_GetGamepadButtonLabel(gamepad, static_cast<SDL_GamepadButton>(button));
        if (face >= 1 && face <= 8) return kFaceLabels[face - 1];
    }
    const int column = type_column(gamepad_type(gamepad));
    if (column >= 0) {
        for (const TypedNames& row : kTypedButtonNames) {
            if (row.button == button && !row.names[column].empty()) return row.names[column];
        }
    }
    return kDefaultGamepadButtonNames[button];
}

std::string_view axis_label(SDL_Gamepad* gamepad, uint32_t axis) {
    const SDL_GamepadType type = gamepad_type(gamepad);
    const bool gamecube = type == SDL_GAMEPAD_TYPE_GAMECUBE;
    switch (axis) {
    case 0: return gamecube ? "Control Stick X" : "Left Stick X";
    case 1: return gamecube ? "Control Stick Y" : "Left Stick Y";
    case 2: return gamecube ? "C Stick X" : "Right Stick X";
    case 3: return gamecube ? "C Stick Y" : "Right Stick Y";
    case 4: return gamecube ? "L" : trigger_label(type, true);
    case 5: return gamecube ? "R" : trigger_label(type, false);
    default: return "Unknown Control";
    }
}

// The pad matters only for gamepad inputs and may be null. Axis 1 with Negative gives "Left Stick
// Y-", while FullAxis leaves the sign off.
std::string input_label(const PhysicalInput& input, SDL_Gamepad* gamepad) {
    switch (input.kind) {
    case PhysicalInput::Key:
        // SDL names only scancodes below its count; asking beyond it would convert an invalid enum value.
        if (input.code >= SDL_SCANCODE_COUNT) return "";
        return SDL_GetScancodeName(static_cast<SDL_Scancode>(input.code));
    case PhysicalInput::MouseButton: {
        static constexpr std::string_view kMouse[] = {"Unbound",  "Mouse Left", "Mouse Middle",
                                                      "Mouse Right", "Mouse X1", "Mouse X2"};
        // Only the low 8 bits hold the button, as in same_input: 3 gives "Mouse Right", 6 lies
        // past the table and gives "Mouse 6".
        const uint32_t button = input.code & 0xFF;
        if (button < std::size(kMouse)) return std::string(kMouse[button]);
        return "Mouse " + std::to_string(button);
    }
    case PhysicalInput::GamepadButton: return std::string(button_label(gamepad, input.code));
    case PhysicalInput::GamepadAxis: {
        std::string label(axis_label(gamepad, input.code));
        if (is_stick_axis(input.code) && input.direction == PhysicalInput::Positive) label += "+";
        if (is_stick_axis(input.code) && input.direction == PhysicalInput::Negative) label += "-";
        return label;
    }
    default: return "Unbound";
    }
}

// A full axis matches either of its halves, so this is not transitive: Positive and Negative each
// equal FullAxis but not each other. Do not use it as the equality of a hash or sorted container.
bool same_input(const PhysicalInput& a, const PhysicalInput& b) {
    switch (a.kind) {
    case PhysicalInput::Key:
    case PhysicalInput::GamepadButton: return a.kind == b.kind && a.code == b.code;
    case PhysicalInput::MouseButton: return b.kind == a.kind && (a.code & 0xFF) == (b.code & 0xFF);
    case PhysicalInput::GamepadAxis:
        return b.kind == a.kind && a.code == b.code &&
               (a.direction == PhysicalInput::FullAxis || b.direction == PhysicalInput::FullAxis ||
                a.direction == b.direction);
    default: return b.kind == PhysicalInput::Key && a.code == b.code;
    }
}

void capture_next(std::function<void(const PhysicalInput&)> callback) {
    if (!callback) {
        cancel_capture();
        return;
    }
    // During a pending capture this replaces the earlier callback, which is dropped without being
    // called.
    g_capture.callback = std::move(callback);
    if (g_capture.layer != 0) return;  // a capture under way keeps its layer
    input::LayerDescriptor layer;
    layer.name = "kiln.capture";
    // The top priority lets the capture see a press before the other layers can act on it.
    layer.priority = input::kHighestPriority;
    layer.on_event = on_capture_event;
    layer.user = &g_capture;
    layer.enabled = true;
    g_capture.layer = input::register_layer(layer);
}

// Drops the callback uncalled, so whoever asked for the capture gets no notice of the
// cancellation.
void cancel_capture() {
    g_capture.callback = nullptr;
    input::unregister_layer(g_capture.layer);
    g_capture.layer = 0;
}

bool capturing() { return static_cast<bool>(g_capture.callback); }

}  // namespace kiln::binding
