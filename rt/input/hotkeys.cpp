/*
 * Turns held controller inputs and keys into one-shot actions such as saving a state or changing
 * the slot. The chord texts in the settings are the source of truth, and combo parses and caches
 * them, so an edit takes effect at the next call. In a tick the developer switches run first, then
 * the modifier list is refreshed, the held inputs are read, newly completed chords fire, and the
 * flag behind muteGame is worked out. Rebinding is a small state machine beside this: after
 * captureStart, captureTick must be called repeatedly until it stores a new text or gives up, and
 * tick ignores held inputs meanwhile.
 */
#include "rt/input/hotkeys.h"

#include "kiln/input/bindings.h"
#include "kiln/input/capture.h"
#include "kiln/input/port.h"
#include "kiln/input/profiles.h"
#include "kiln/input/router.h"
#include "rt/events.h"
#include "rt/gfx/gx_bridge.h"
#include "rt/hw/si.h"
#include "rt/input/gyro.h"
#include "rt/input/input.h"
#include "rt/input/input_pending.h"
#include "rt/log.h"
#include "rt/savestate.h"
#include "rt/settings.h"
#include "rt/menu/menu.h"
#include "rt/mods/texture_packs.h"

#include <SDL3/SDL.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace rt::hotkeys {

namespace {

using Chord = std::vector<int32_t>;

constexpr int kDevices = 2;  // 0 controller, 1 keyboard
// The offset keeps axes apart from buttons in one number space: SDL's left trigger is axis 4 and
// becomes 104, while button 4 (back) stays 4.
constexpr int32_t kTriggerCode = 100;  // controller codes from here are 100 + an SDL trigger axis
// SDL scancodes, the same numbers heldKeys returns.
constexpr int32_t kEscape = 41, kF1 = 58;
constexpr uint64_t kCaptureTicks = 405'000'000;  // 10 s of time base
// Indexed by action number, so the order must follow the action enum.
constexpr std::array<const char*, kActions> kLogWords{"save state", "load state",    "slot",
                                                     "slot",       "texture packs", "audio commentary"};

// The text is the cache key. The list is empty both for an unbound action and for a text that
// could not be parsed.
struct Parsed {
    std::string text;
    Chord list;
};

// A capture waits unarmed until nothing is held, then gathers inputs in chord until one of them is
// let go. heldBefore is the previous call's held list, which is how a release is noticed.
struct Capture {
    bool active = false;
    int action = -1;
    bool pad = true;
    bool armed = false;
    Chord chord;
    Chord heldBefore;
    uint64_t start = 0;
};

std::array<std::array<Parsed, kDevices>, kActions> s_parsed;
// Which chords were fully held at the last tick; a chord fires only on the change from not held to
// held.
std::array<std::array<bool, kDevices>, kActions> s_was{};
bool s_mute = false;
Chord s_modifiers;
// The controller chord that fired last, kept until none of its inputs is held.
Chord s_mutedUntilUp;
uint64_t s_bindingSetSeen = 0;
std::string s_modifierKey;
bool s_modifiersBuilt = false;
// The last complete reading, returned by heldPad when the joystick lock is busy, so that a busy
// frame does not look like a release.
Chord s_lastPad;
Capture s_cap;
int s_automated = -1;  // decided once: 1 when the held lists stay empty in an automated run
// Borrowed, not copied: the array must outlive its use here. detail::reset leaves it in place.
const bool* s_testKeys = nullptr;
int s_testKeyCount = 0;

// Developer switches.
bool s_switchesRead = false;
uint64_t s_switchesTb = 0;
// Negative means no toggle is pending; it goes back to -1 once the toggle has fired.
double s_textureTest = -1.0;
std::vector<double> s_commentaryTests;

// Gives the settings string itself, so capture, clear and resetDefaults write through it. The
// action is not range-checked here.
std::string& chordText(int action, bool pad) {
    settings::Settings& s = settings::get();
    return pad ? s.hotkey_pad[action] : s.hotkey_keys[action];
}

bool contains(const Chord& list, int32_t code) { return std::find(list.begin(), list.end(), code) != list.end(); }

// Splits the text at " + " and turns the names into codes: "back + lefttrigger" becomes {4, 104}.
// The result is cached per action and device, but a non-empty text that gave no codes is parsed
// again at each call. The reference points into the cache and its contents change when the text
// does.
const Chord& combo(int action, int device) {
    Parsed& p = s_parsed[action][device];
    const std::string& text = chordText(action, device == 0);
    if (p.text == text && (!p.list.empty() || text.empty())) return p.list;
    p.text = text;
    p.list.clear();
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find(" + ", at);
        if (end == std::string::npos) end = text.size();
        std::string piece = text.substr(at, end - at);
        // Steps over the three characters of " + ". After the last piece this lands beyond the end
        // of the text and stops the loop.
        at = end + 3;
        const size_t first = piece.find_first_not_of(" \t");
        if (first == std::string::npos) continue;
        piece = piece.substr(first, piece.find_last_not_of(" \t") - first + 1);
        int32_t code = -1;
        if (device == 1) {
            const SDL_Scancode sc = SDL_GetScancodeFromName(piece.c_str());
            // Scancode 0 is SDL's unknown key, so it counts as a failed name.
            if (static_cast<int>(sc) > 0) code = static_cast<int32_t>(sc);
        } else {
            const SDL_GamepadButton button = SDL_GetGamepadButtonFromString(piece.c_str());
            if (button != SDL_GAMEPAD_BUTTON_INVALID) {
                code = static_cast<int32_t>(button);
            } else {
                const SDL_GamepadAxis axis = SDL_GetGamepadAxisFromString(piece.c_str());
                // Stick axes are valid SDL names too, but only the triggers can be part of a
                // chord; a stick's name leaves the code at -1.
                if (axis == SDL_GAMEPAD_AXIS_LEFT_TRIGGER || axis == SDL_GAMEPAD_AXIS_RIGHT_TRIGGER) {
                    code = kTriggerCode + static_cast<int32_t>(axis);
                }
            }
        }
        if (code < 0) {
            p.list.clear();  // one unknown name leaves the whole chord unbound
            return p.list;
        }
        // A repeated name counts once, so "back + back" is a single-input chord and adds no
        // modifier.
        if (!contains(p.list, code)) p.list.push_back(code);
    }
    return p.list;
}

// Merges all opened gamepads into one list, so a chord may be spread over two controllers. Sorting
// and removing duplicates covers the same button held on both.
Chord heldPad() {
    const input::JoystickAccess access;
    if (!access.acquired()) return s_lastPad;
    Chord held;
    int count = 0;
    SDL_JoystickID* ids = SDL_GetGamepads(&count);
    for (int i = 0; i < count; ++i) {
        SDL_Gamepad* gamepad = SDL_GetGamepadFromID(ids[i]);
        if (gamepad == nullptr) continue;
        for (int b = 0; b < SDL_GAMEPAD_BUTTON_COUNT; ++b) {
            if (SDL_GetGamepadButton(gamepad, static_cast<SDL_GamepadButton>(b))) held.push_back(b);
        }
        for (const SDL_GamepadAxis axis : {SDL_GAMEPAD_AXIS_LEFT_TRIGGER, SDL_GAMEPAD_AXIS_RIGHT_TRIGGER}) {
            // SDL reports a trigger from 0 to 32767, so it counts as held from about half way.
            if (SDL_GetGamepadAxis(gamepad, axis) > 16000) held.push_back(kTriggerCode + static_cast<int32_t>(axis));
        }
    }
    SDL_free(ids);
    std::sort(held.begin(), held.end());
    held.erase(std::unique(held.begin(), held.end()), held.end());
    s_lastPad = held;
    return held;
}

Chord heldKeys() {
    int count = 0;
    const bool* keys = s_testKeys != nullptr ? s_testKeys : SDL_GetKeyboardState(&count);
    if (s_testKeys != nullptr) count = s_testKeyCount;
    Chord held;
    for (int i = 0; keys != nullptr && i < count; ++i) {
        if (keys[i]) held.push_back(i);
    }
    return held;
}

// The reverse of combo's name lookup: these names are what a capture writes to the settings, so
// they must be ones combo can read back. The label function makes the text for display instead.
std::string itemName(int32_t code, bool pad) {
    const char* name = nullptr;
    if (!pad) name = SDL_GetScancodeName(static_cast<SDL_Scancode>(code));
    else if (code < kTriggerCode) name = SDL_GetGamepadStringForButton(static_cast<SDL_GamepadButton>(code));
    else name = SDL_GetGamepadStringForAxis(static_cast<SDL_GamepadAxis>(code - kTriggerCode));
    return name != nullptr ? name : "";
}

// Keeps real devices from firing actions in scripted runs, unless the hotkey test asks for them.
// The environment is read once and the answer kept until detail::reset.
bool automated() {
    if (s_automated < 0) {
        const bool run = envFlag("CVN_BACKGROUND") || envFlag("CVN_HEADLESS") || std::getenv("CVN_INPUT") != nullptr;
        s_automated = run && !envFlag("CVN_HOTKEY_TEST") ? 1 : 0;
    }
    return s_automated == 1;
}

// Collects the inputs of controller chords with two or more members, leaving out those the game is
// bound to. With "back + rightshoulder" (4 and 10) and the game reading 10, only 4 becomes a
// modifier, so holding back mutes the game before the second button arrives.
void refreshModifiers() {
    std::string key;
    for (int a = 0; a < kActions; ++a) {
        if (combo(a, 0).size() >= 2) key += settings::get().hotkey_pad[a];
        // Added for skipped actions as well, so the key also changes when a chord moves from one
        // action to another.
        key += ";";
    }
    const std::shared_ptr<const kiln::binding::BindingSet> set = kiln::pad::binding_set(0);
    // By the set's number, not its address: a set freed and another built at the same address is still new.
    const uint64_t setNumber = kiln::pad::binding_set_number(0);
    if (s_modifiersBuilt && setNumber == s_bindingSetSeen && key == s_modifierKey) return;
    s_modifiersBuilt = true;
    s_bindingSetSeen = setNumber;
    s_modifierKey = key;

    // Inputs the game itself reads are never modifiers, or a chord would mute the controls it is built from.
    const kiln::pad::Controls& c = kiln::pad::controls();
    const std::array<uint64_t, 18> gameControls{c.a,  c.b,    c.x,      c.y,      c.z,       c.start,
                                                c.l,  c.r,    c.up,     c.down,   c.left,    c.right,
                                                c.left_x, c.left_y, c.right_x, c.right_y, c.trigger_l, c.trigger_r};
    Chord gameBound;
    // Without a binding set nothing counts as read by the game, and all members of the longer
    // chords become modifiers.
    if (set != nullptr) {
        for (const kiln::binding::Binding& b : set->bindings) {
            if (std::find(gameControls.begin(), gameControls.end(), b.control) == gameControls.end()) continue;
            if (b.input.kind == kiln::binding::PhysicalInput::GamepadButton) gameBound.push_back(int32_t(b.input.code));
            // Stick axes land on 100 to 103 here, which match nothing because chords hold only
            // trigger axes.
            if (b.input.kind == kiln::binding::PhysicalInput::GamepadAxis) {
                gameBound.push_back(kTriggerCode + int32_t(b.input.code));
            }
        }
    }
    s_modifiers.clear();
    for (int a = 0; a < kActions; ++a) {
        const Chord& chord = combo(a, 0);
        if (chord.size() < 2) continue;
        for (const int32_t code : chord) {
            if (!contains(gameBound, code) && !contains(s_modifiers, code)) s_modifiers.push_back(code);
        }
    }
    std::string names;
    for (const int32_t code : s_modifiers) names += " " + itemName(code, true);
    logf("hotkey", "modifiers (the game's buttons are muted while held):%s", names.empty() ? " none" : names.c_str());
}

void toastSlot(int slot) {
    const std::string info = state::slotInfo(slot);
    char text[64];
    // A long slot description is cut to fit the buffer, terminator included.
    std::snprintf(text, sizeof text, "SLOT %d  %s", slot, info.empty() ? "(EMPTY)" : info.c_str());
    gfx::toast(text);
}

void fire(int action) {
    settings::Settings& s = settings::get();
    switch (action) {
    case SaveState: state::request(state::Op::Save, s.state_slot); break;
    case LoadState: state::request(state::Op::Load, s.state_slot); break;
    case NextSlot:
    case PreviousSlot: {
        // Clamped first, so a bad stored number cannot upset the wrap below. Next takes 3 to 4 and
        // 8 to 1; previous takes 3 to (3 + 6) % 8 + 1 = 2, and 1 to 8. The wrap is written for 8
        // slots.
        const int slot = std::clamp(s.state_slot, 1, state::kSlots);
        s.state_slot = action == NextSlot ? slot % 8 + 1 : (slot + 6) % 8 + 1;
        settings::save();
        toastSlot(s.state_slot);
        break;
    }
    case ToggleTextures: gfx::toast(mods::toggleTexturesShown()); break;
    default: commentaryToggle(); break;
    }
}

// The commentary's single-input chord on the gyro button belongs to gyro aiming while the gyro is on.
bool gyroOwns(const Chord& chord) {
    // Only a chord of one input can clash with the gyro button; a longer one still fires with gyro
    // on.
    if (settings::get().gyro == settings::GyroMode::Off || chord.size() != 1) return false;
    const int effective = gyro::effectiveButton();
    if (effective < 0) return false;
    const SDL_GamepadButton button = SDL_GetGamepadButtonFromString(gyro::kButtons[effective].name);
    // The "touch" choice is no SDL button name, so it comes out invalid and never claims a chord.
    return button != SDL_GAMEPAD_BUTTON_INVALID && chord[0] == static_cast<int32_t>(button);
}

// True for an empty second list, which is why tick tests for an empty chord before calling it.
bool containsAll(const Chord& big, const Chord& small) {
    return std::all_of(small.begin(), small.end(), [&](int32_t c) { return contains(big, c); });
}

// CVN_HOTKEY_TEST: a virtual gamepad presses the default chords (or, with CVN_HOTKEY_TEST_BIND, captures one).
struct ScriptStep {
    double at;  // seconds after the pad was attached
    int button;  // SDL gamepad button, or 100 + the left trigger axis
    bool down;
    const char* text;
};
// Times must rise, because scriptStep stops at the first entry that is not yet due. The last four
// entries press back alone, to show the mute flag without a second button.
constexpr ScriptStep kScript[] = {
    {2.0, SDL_GAMEPAD_BUTTON_BACK, true, "back down"},          {2.2, SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER, true, "rb down"},
    {2.6, SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER, false, "rb up"},   {2.8, SDL_GAMEPAD_BUTTON_BACK, false, "back up"},
    {7.0, SDL_GAMEPAD_BUTTON_BACK, true, "back down"},          {7.2, SDL_GAMEPAD_BUTTON_LEFT_SHOULDER, true, "lb down"},
    {7.6, SDL_GAMEPAD_BUTTON_LEFT_SHOULDER, false, "lb up"},    {7.8, SDL_GAMEPAD_BUTTON_BACK, false, "back up"},
    {10.0, SDL_GAMEPAD_BUTTON_BACK, true, "back down"},         {10.2, SDL_GAMEPAD_BUTTON_DPAD_RIGHT, true, "right down"},
    {10.6, SDL_GAMEPAD_BUTTON_DPAD_RIGHT, false, "right up"},   {10.8, SDL_GAMEPAD_BUTTON_BACK, false, "back up"},
    {13.0, SDL_GAMEPAD_BUTTON_BACK, true, "back alone down"},   {13.2, SDL_GAMEPAD_BUTTON_BACK, false, "back alone up"},
    {16.0, SDL_GAMEPAD_BUTTON_BACK, true, "back alone down"},   {16.2, SDL_GAMEPAD_BUTTON_BACK, false, "back alone up"},
};
// scriptStep refers to entries 1 and 2 by index, so inserting a step means changing those tests.
// The first button is still down when the capture starts, then back and the left trigger are
// pressed and the trigger's release should store "back + lefttrigger".
constexpr ScriptStep kBindScript[] = {
    {1.0, SDL_GAMEPAD_BUTTON_SOUTH, true, nullptr},
    {1.2, SDL_GAMEPAD_BUTTON_SOUTH, false, nullptr},
    {2.5, SDL_GAMEPAD_BUTTON_BACK, true, nullptr},
    {2.8, kTriggerCode + SDL_GAMEPAD_AXIS_LEFT_TRIGGER, true, nullptr},
    {3.2, kTriggerCode + SDL_GAMEPAD_AXIS_LEFT_TRIGGER, false, nullptr},
    {3.4, SDL_GAMEPAD_BUTTON_BACK, false, nullptr},
};

// A negative start means the script is off. The joystick handle and the virtual device belong to
// this struct until detail::reset closes and detaches them.
struct PadScript {
    double start = -1.0;  // seconds after the first tick
    bool bind = false;
    SDL_JoystickID id = 0;
    SDL_Joystick* joystick = nullptr;
    size_t next = 0;
    bool reported = false;
};
PadScript s_script;

// The first call that is due only attaches the virtual pad; later calls play the steps. After a
// slow frame several steps may be applied in one call.
void scriptStep(double seconds) {
    PadScript& t = s_script;
    if (t.start < 0.0 || seconds < t.start) return;
    if (t.id == 0) {
        SDL_VirtualJoystickDesc desc;
        SDL_INIT_INTERFACE(&desc);
        desc.type = SDL_JOYSTICK_TYPE_GAMEPAD;
        desc.naxes = SDL_GAMEPAD_AXIS_COUNT;
        desc.nbuttons = SDL_GAMEPAD_BUTTON_COUNT;
        desc.name = "Corvane hotkey test pad";
        t.id = SDL_AttachVirtualJoystick(&desc);
        if (t.id != 0) t.joystick = SDL_OpenJoystick(t.id);
        logf("hotkey", "test: virtual gamepad %s", t.joystick != nullptr ? "attached" : SDL_GetError());
        // A failed attach or open switches the script off instead of trying again every tick.
        if (t.joystick == nullptr) t.start = -1.0;
        return;
    }
    const double at = seconds - t.start;
    const auto press = [&](const ScriptStep& step) {
        if (step.button >= kTriggerCode) {
            // The raw axis rests at its lowest value, and SDL's gamepad layer maps the full range
            // to the trigger's 0 to 32767.
            SDL_SetJoystickVirtualAxis(t.joystick, step.button - kTriggerCode, step.down ? 32767 : -32768);
        } else {
            SDL_SetJoystickVirtualButton(t.joystick, step.button, step.down);
        }
    };
    if (!t.bind) {
        for (; t.next < std::size(kScript) && at >= kScript[t.next].at; ++t.next) {
            press(kScript[t.next]);
            logf("hotkey", "test: %s (menu %d, game muted %d, port 1 buttons %04X)", kScript[t.next].text,
                 gfx::menuOpen(), s_mute, padState(0)->buttons);
        }
        return;
    }
    for (; t.next < std::size(kBindScript) && at >= kBindScript[t.next].at; ++t.next) {
        const ScriptStep& step = kBindScript[t.next];
        if (t.next == 1) captureStart(SaveState, true);  // while A, the menu's confirm press, still reads held
        if (t.next == 2) logf("hotkey", "test: capturing %d (action %d)", capturing(), captureAction());
        press(step);
    }
    // tick itself does not advance a capture, so the script has to do it here.
    if (capturing()) captureTick();
    if (!t.reported && at >= 4.0) {
        t.reported = true;
        logf("hotkey", "test: capturing %d, save state is now '%s' (%s), menu open %d", capturing(),
             settings::get().hotkey_pad[SaveState].c_str(), label(SaveState, true).c_str(), gfx::menuOpen());
    }
}

void developerSwitches() {
    if (!s_switchesRead) {
        s_switchesRead = true;
        // Time zero for the switches is the first tick, not the start of the program.
        s_switchesTb = tbNow();
        if (const char* t = std::getenv("CVN_TEXTURE_TOGGLE_TEST")) s_textureTest = std::atof(t);
        if (const char* t = std::getenv("CVN_HOTKEY_TEST"); t != nullptr && envFlag("CVN_HOTKEY_TEST")) {
            s_script.start = std::atof(t);
            s_script.bind = envFlag("CVN_HOTKEY_TEST_BIND");
        }
        if (const char* t = std::getenv("CVN_COMMENTARY_TEST")) {
            // Reads a list such as "5,12.5" into {5, 12.5} and stops at the first thing that is
            // not a number.
            for (const char* p = t; *p != '\0';) {
                char* end = nullptr;
                const double v = std::strtod(p, &end);
                if (end == p) break;
                s_commentaryTests.push_back(v);
                p = *end == ',' ? end + 1 : end;
            }
        }
    }
    // The time base runs at 40.5 million ticks a second, the same rate kCaptureTicks is based on.
    const double seconds = static_cast<double>(tbNow() - s_switchesTb) / 40'500'000.0;
    if (s_textureTest >= 0.0 && seconds >= s_textureTest) {
        s_textureTest = -1.0;
        logf("hotkey", "texture toggle test");
        fire(ToggleTextures);
    }
    // Only the front is tested, one per tick, so times take effect in list order: in "10,5" the 5
    // fires on the tick after the 10.
    if (!s_commentaryTests.empty() && seconds >= s_commentaryTests.front()) {
        s_commentaryTests.erase(s_commentaryTests.begin());
        logf("hotkey", "commentary test");
        commentaryToggle();
    }
    scriptStep(seconds);
}

}  // namespace

void tick() {
    developerSwitches();
    refreshModifiers();
    Chord pad, keys;
    // With the lists left empty all chords read as released and the mute is dropped. A chord still
    // down when the menu closes therefore counts as newly pressed.
    if (!gfx::menuOpen() && !s_cap.active && !automated()) {
        pad = heldPad();
        keys = heldKeys();
    }
    // Filled for all actions before anything fires, because the covered test below needs to know
    // which other chords are held.
    std::array<std::array<bool, kDevices>, kActions> held{};
    for (int a = 0; a < kActions; ++a) {
        for (int d = 0; d < kDevices; ++d) {
            const Chord& chord = combo(a, d);
            held[a][d] = !chord.empty() && containsAll(d == 0 ? pad : keys, chord);
        }
    }
    for (int d = 0; d < kDevices; ++d) {
        for (int a = 0; a < kActions; ++a) {
            if (!held[a][d] || s_was[a][d]) continue;
            const Chord& chord = combo(a, d);
            bool covered = false;  // a larger held chord of this device holds all of it: only that one fires
            for (int o = 0; o < kActions && !covered; ++o) {
                const Chord& other = combo(o, d);
                // With chords {4} and {4, 10} completed in the same tick, only {4, 10} fires. If 4
                // goes down a tick earlier, {4} is not yet covered and fires by itself.
                covered = o != a && held[o][d] && other.size() > chord.size() && containsAll(other, chord);
            }
            if (covered) continue;
            if (d == 0 && a == Commentary && gyroOwns(chord)) continue;
            logf("hotkey", "%s: %s", label(a, d == 0).c_str(), kLogWords[a]);
            fire(a);
            // Keyboard chords leave the game's controls alone, so only a controller chord is
            // remembered for muting.
            if (d == 0) s_mutedUntilUp = chord;
        }
    }
    // Covered chords are recorded as held too, so the smaller one does not fire when the larger is
    // let go.
    s_was = held;
    if (!s_mutedUntilUp.empty() &&
        std::none_of(s_mutedUntilUp.begin(), s_mutedUntilUp.end(), [&](int32_t c) { return contains(pad, c); })) {
        s_mutedUntilUp.clear();
    }
    // Modifiers alone are not enough: if {4, 10} fired and 4 is let go first, 10 may be a game
    // button and would reach the game as a press. The fired chord keeps the mute on until both are
    // up.
    s_mute = !s_mutedUntilUp.empty() ||
             std::any_of(s_modifiers.begin(), s_modifiers.end(), [&](int32_t c) { return contains(pad, c); });
}

bool muteGame() { return s_mute; }

// Builds the text for the menu and the log, naming buttons after port 1's controller when one is
// assigned. An unbound chord, an unreadable one and an action out of range all give "-".
std::string label(int action, bool pad) {
    if (action < 0 || action >= kActions) return "-";
    const Chord& chord = combo(action, pad ? 0 : 1);
    if (chord.empty()) return "-";
    SDL_Gamepad* gamepad = nullptr;
    if (pad) {
        const uint64_t source = kiln::pad::port_controller(0);
        const uint32_t instance = source != 0 ? kiln::input::gamepad_for_source(source) : 0;
        if (instance != 0) gamepad = SDL_GetGamepadFromID(instance);
    }
    std::string text;
    for (const int32_t code : chord) {
        kiln::binding::PhysicalInput input;
        if (!pad) {
            input.kind = kiln::binding::PhysicalInput::Key;
            input.code = static_cast<uint32_t>(code);
        } else if (code < kTriggerCode) {
            input.kind = kiln::binding::PhysicalInput::GamepadButton;
            input.code = static_cast<uint32_t>(code);
        } else {
            input.kind = kiln::binding::PhysicalInput::GamepadAxis;
            input.code = static_cast<uint32_t>(code - kTriggerCode);
            // A trigger is pulled in the positive direction only.
            input.direction = kiln::binding::PhysicalInput::Positive;
        }
        if (!text.empty()) text += " + ";
        text += kiln::binding::input_label(input, gamepad);
    }
    return text;
}

// Replaces any capture already running and starts unarmed. The time limit counts from here,
// including the wait for held inputs to be let go.
void captureStart(int action, bool pad) {
    s_cap = {};
    s_cap.active = true;
    s_cap.action = action;
    s_cap.pad = pad;
    s_cap.start = tbNow();
}

bool capturing() { return s_cap.active; }

int captureAction() { return s_cap.active ? s_cap.action : -1; }

void captureCancel() { s_cap = {}; }

void captureTick() {
    if (!s_cap.active) return;
    Chord held = s_cap.pad ? heldPad() : heldKeys();
    if (!s_cap.pad) {
        // Tested before the arming step, so Escape cancels even while the confirm key is still
        // down. It also means Escape can never be bound.
        if (contains(held, kEscape)) {
            captureCancel();
            return;
        }
        std::erase(held, kF1);  // F1 opens the menu and can never be part of a chord
    }
    if (tbNow() - s_cap.start > kCaptureTicks) {
        captureCancel();
        return;
    }
    if (!s_cap.armed) {
        // What was held at the start, such as the menu's confirm button, must be let go first.
        if (held.empty()) s_cap.armed = true;
        return;
    }
    const bool released =
        std::any_of(s_cap.heldBefore.begin(), s_cap.heldBefore.end(), [&](int32_t c) { return !contains(held, c); });
    // The first release ends the capture. Pressing back, then the left trigger, then letting
    // either go stores "back + lefttrigger"; inputs first seen in the same call are stored in code
    // order.
    if (released && !s_cap.chord.empty()) {
        std::string text;
        for (const int32_t code : s_cap.chord) {
            if (!text.empty()) text += " + ";
            text += itemName(code, s_cap.pad);
        }
        // Writing the text is enough to rebind, since combo sees that it differs from its cached
        // copy.
        chordText(s_cap.action, s_cap.pad) = text;
        settings::save();
        logf("hotkey", "%s bound to %s", s_cap.pad ? "controller" : "keyboard", text.c_str());
        captureCancel();
        return;
    }
    for (const int32_t code : held) {
        // A chord takes at most four inputs. Further ones are ignored, though letting one of them
        // go still ends the capture.
        if (!contains(s_cap.chord, code) && s_cap.chord.size() < 4) s_cap.chord.push_back(code);
    }
    s_cap.heldBefore = held;
}

// An empty text parses to an empty chord, which tick never treats as held.
void clear(int action, bool pad) {
    if (action < 0 || action >= kActions) return;
    chordText(action, pad).clear();
    settings::save();
}

void resetDefaults(bool pad) {
    for (int a = 0; a < kActions; ++a) chordText(a, pad) = settings::hotkeyDefault(a, pad);
    settings::save();
}

namespace detail {

// Also forgets that the environment was read, so the next tick reads the switches again and
// restarts their clock. The virtual pad is closed before it is detached.
void reset() {
    s_parsed = {};
    s_was = {};
    s_mute = false;
    s_modifiers.clear();
    s_mutedUntilUp.clear();
    s_bindingSetSeen = 0;
    s_modifierKey.clear();
    s_modifiersBuilt = false;
    s_lastPad.clear();
    s_cap = {};
    s_automated = -1;
    s_switchesRead = false;
    s_textureTest = -1.0;
    s_commentaryTests.clear();
    if (s_script.joystick != nullptr) SDL_CloseJoystick(s_script.joystick);
    if (s_script.id != 0) SDL_DetachVirtualJoystick(s_script.id);
    s_script = {};
}

// Null goes back to SDL's own keyboard state.
void setKeyboardStateForTests(const bool* keys, int count) {
    s_testKeys = keys;
    s_testKeyCount = count;
}

}  // namespace detail
}  // namespace rt::hotkeys
