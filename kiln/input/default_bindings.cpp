/*
 * Builds the bindings a gamepad starts with. Each button table pairs native SDL buttons with the
 * twelve pad buttons, and one axis table serves all pad types. default_pad_bindings picks the
 * button table by the connected pad's type, convert turns both tables into bindings inside a
 * temporary Profile through add, and the result is flattened into a list with the extra buttons
 * appended. The bindings carry source 0, so they are not tied to the device they were chosen for.
 */
#include "kiln/input/default_bindings.h"

#include "kiln/input/gamepad.h"

#include <SDL3/SDL.h>

namespace kiln::pad {
namespace {

constexpr uint32_t kNone = kNoNativeButton;

// Rows in pad-button order A, B, X, Y, START, Z, L, R, UP, DOWN, LEFT, RIGHT.
constexpr uint16_t kPadButtons[12] = {PAD_BUTTON_A,    PAD_BUTTON_B,  PAD_BUTTON_X,    PAD_BUTTON_Y,
                                      PAD_BUTTON_START, PAD_TRIGGER_Z, PAD_TRIGGER_L,  PAD_TRIGGER_R,
                                      PAD_BUTTON_UP,    PAD_BUTTON_DOWN, PAD_BUTTON_LEFT, PAD_BUTTON_RIGHT};

// Takes the native buttons in the order of kPadButtons, except that START comes before Z. The
// D-pad is fixed at SDL buttons 11 to 14 in each table.
#define CVN_PAD_TABLE(a, b, x, y, start, z, l, r)                                                                   \
    {                                                                                                                \
        {a, kPadButtons[0]}, {b, kPadButtons[1]}, {x, kPadButtons[2]}, {y, kPadButtons[3]}, {start, kPadButtons[4]}, \
            {z, kPadButtons[5]}, {l, kPadButtons[6]}, {r, kPadButtons[7]}, {11, kPadButtons[8]},                    \
            {12, kPadButtons[9]}, {13, kPadButtons[10]}, {14, kPadButtons[11]},                                      \
    }

}  // namespace

const PADButtonMapping g_defaultButtonsStandard[12] = CVN_PAD_TABLE(0, 1, 2, 3, 6, 10, kNone, kNone);
// Arguments are listed by pad button, not by native button: the 2 in second place means that
// native button 2 (West) drives B, and the 1 after it that East drives X.
const PADButtonMapping g_defaultButtonsXBox360[12] = CVN_PAD_TABLE(0, 2, 1, 3, 6, 10, kNone, kNone);
const PADButtonMapping g_defaultButtonsGamecube[12] = CVN_PAD_TABLE(0, 2, 1, 3, 6, 10, 22, 23);
const PADButtonMapping g_defaultButtonsNSOGamecube[12] = CVN_PAD_TABLE(0, 2, 1, 3, 6, 4, 9, 10);
const PADButtonMapping g_defaultButtonsProCon[12] = CVN_PAD_TABLE(0, 1, 2, 3, 6, 10, kNone, kNone);

#undef CVN_PAD_TABLE

// SDL's Y axes grow downward, so the pad's up is the negative half.
const PADAxisMapping g_defaultAxes[10] = {
    {0, 1, -1, 0}, {0, -1, -1, 1}, {1, -1, -1, 2}, {1, 1, -1, 3}, {2, 1, -1, 4},
    {2, -1, -1, 5}, {3, -1, -1, 6}, {3, 1, -1, 7}, {4, 1, -1, 8}, {5, 1, -1, 9},
};

// Pad axes come in pairs, the even number for the positive half and the odd one for the negative,
// and both halves of a pair share a control: 2 and 3 are both left_y. The triggers, 8 and 9, have
// one entry each. Anything from 10 up gives 0, which add ignores.
uint64_t control_for_pad_axis(uint32_t padAxis) {
    const Controls& c = controls();
    const uint64_t byAxis[10] = {c.left_x, c.left_x, c.left_y, c.left_y, c.right_x,
                                 c.right_x, c.right_y, c.right_y, c.trigger_l, c.trigger_r};
    return padAxis < 10 ? byAxis[padAxis] : 0;
}

namespace detail {

void add(Profile& profile, uint64_t control, std::optional<binding::PhysicalInput> input, float scale) {
    const binding::ControlDescriptor* descriptor = binding::describe_control(control);
    if (descriptor == nullptr) return;
    // The lookup creates the entry, so a control without an input still ends up in the profile
    // with an empty list, which differs from having no entry at all.
    std::vector<binding::Binding>& list = profile.bindings[descriptor->id];
    if (!input) return;
    binding::Binding b;
    b.input = *input;
    b.input.source = 0;
    b.control = control;
    b.scale = scale;
    list.push_back(std::move(b));
}

// Appends to the lists already in the profile and does not clear them. The caller sets
// settings.emulateTriggers beforehand. addUnmapped decides whether a button without a native input
// leaves an empty list behind; the axis rows leave one regardless.
void convert(Profile& profile, const PADButtonMapping* buttons, const PADAxisMapping* axes, bool addUnmapped) {
    for (int i = 0; i < 12; ++i) {
        const PADButtonMapping& row = buttons[i];
        const uint64_t control = control_for_button(row.padButton);
        if (row.nativeButton < 26) {
            add(profile, control, binding::PhysicalInput{0, row.nativeButton, 0, binding::PhysicalInput::GamepadButton}, 1.0f);
            continue;
        }
        // With emulated triggers the analog trigger drives L and R.
        const bool trigger = row.padButton == PAD_TRIGGER_R || row.padButton == PAD_TRIGGER_L;
        if (row.nativeButton == kNoNativeButton && profile.settings.emulateTriggers && trigger) continue;
        if (addUnmapped) add(profile, control, std::nullopt, 1.0f);
    }
    for (int i = 0; i < 10; ++i) {
        const PADAxisMapping& row = axes[i];
        const uint64_t control = control_for_pad_axis(row.padAxis);
        // The negative halves get scale -1, so two bindings drive one signed control. Row {0, -1,
        // -1, 1} binds the negative half of native axis 0 to left_x with -1, and row {0, 1, -1, 0}
        // binds the positive half with +1.
        const bool minus = row.padAxis == 1 || row.padAxis == 3 || row.padAxis == 5 || row.padAxis == 7;
        std::optional<binding::PhysicalInput> input;
        // A native axis takes precedence; the button is looked at only when the axis is outside 0
        // to 5.
        if (row.nativeAxis >= 0 && row.nativeAxis <= 5) {
            const uint32_t direction = row.nativeDirection == -1 ? binding::PhysicalInput::Negative : binding::PhysicalInput::Positive;
            input = binding::PhysicalInput{0, static_cast<uint32_t>(row.nativeAxis), direction, binding::PhysicalInput::GamepadAxis};
        } else if (row.nativeButton >= 0 && row.nativeButton <= 25) {
            input = binding::PhysicalInput{0, static_cast<uint32_t>(row.nativeButton), 0, binding::PhysicalInput::GamepadButton};
        }
        add(profile, control, input, minus ? -1.0f : 1.0f);
    }
}

// The source serves only to find the connected pad; an unknown source or a pad without an open
// handle yields an empty list.
std::vector<binding::Binding> default_pad_bindings(uint64_t source) {
    const auto it = gamepad::g_GameControllers.find(input::gamepad_for_source(source));
    if (it == gamepad::g_GameControllers.end() || it->second.gamepad == nullptr) return {};
    const gamepad::GameController& controller = it->second;
    const PADButtonMapping* table = g_defaultButtonsStandard;
    switch (SDL_GetGamepadType(controller.gamepad)) {
    case SDL_GAMEPAD_TYPE_XBOX360:
    case SDL_GAMEPAD_TYPE_XBOXONE: table = g_defaultButtonsXBox360; break;
    case SDL_GAMEPAD_TYPE_NINTENDO_SWITCH_PRO:
        // This product is told apart by its product id, because the SDL type alone would give it
        // the Switch Pro table.
        table = controller.product == kNsoGamecubeProduct ? g_defaultButtonsNSOGamecube : g_defaultButtonsProCon;
        break;
    case SDL_GAMEPAD_TYPE_GAMECUBE: table = g_defaultButtonsGamecube; break;
    default: break;
    }
    Profile temporary;
    temporary.settings.emulateTriggers = !(controller.gamecube_adapter || controller.product == kNsoGamecubeProduct);
    convert(temporary, table, g_defaultAxes, false);
    std::vector<binding::Binding> out;
    for (auto& entry : temporary.bindings) {
        for (binding::Binding& b : entry.second) out.push_back(std::move(b));
    }
    const Controls& c = controls();
    // Added for each pad type, even where the table already uses the button: on a GameCube pad,
    // button 22 drives both L and ext_misc3.
    for (const ExtButtonControl& row : kExtButtons) {
        binding::Binding b;
        b.input = {0, row.sdlButton, 0, binding::PhysicalInput::GamepadButton};
        b.control = c.*row.control;
        out.push_back(std::move(b));
    }
    return out;
}

}  // namespace detail
}  // namespace kiln::pad
