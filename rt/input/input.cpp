/*
 * Polls the controllers once per retrace, shapes sticks and triggers for the game and writes the
 * four port states. A detached thread runs the slow SDL scans under one mutex; poll() only tries
 * that mutex and, when it is busy, works from the raw state of the last successful read. Nothing
 * is polled until start() has run. The order inside poll() matters: choice and set-up of
 * controllers, read, shaping, gyro, hotkey mute, touch, scripted presses, menu gating. Rumble runs
 * the other way, kept as one wish per port until the mutex is free.
 */
#include "rt/input/input.h"

#include "kiln/core/window.h"
#include "kiln/input/bindings.h"
#include "kiln/input/pad.h"
#include "kiln/input/input_file.h"
#include "kiln/input/profiles.h"
#include "kiln/input/router.h"
#include "rt/events.h"
#include "rt/hw/si.h"
#include "rt/hw/vi.h"
#include "rt/input/input_internal.h"
#include "rt/input/gyro.h"
#include "rt/input/hotkeys.h"
#include "rt/input/input_pending.h"
#include "rt/input/self_tests.h"
#include "rt/input/shaping.h"
#include "rt/input/touch.h"
#include "rt/log.h"
#include "rt/settings.h"
#include "rt/menu/menu.h"

#include <SDL3/SDL.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace rt::input {

// False means the pad layer was never started: poll() then begins from four empty ports and
// rumble() drops its commands, but scripted presses still reach port 1.
bool s_pads = false;
bool s_ready = false;
// Refreshed by setUpControllers() on each poll that gets the lock, and read by shape(). An entry
// of s_bumperClicks is true only where the same port's s_curveTriggers is.
std::array<bool, 4> s_curveTriggers{};
std::array<bool, 4> s_bumperClicks{};
// Port 1 after shaping but before gyro, hotkey mute, touch and script. A poll that finds the lock
// busy leaves both this and s_port1Tb at the last successful read.
PADStatus s_port1Game{};
uint64_t s_port1Tb = 0;

namespace {

using kiln::binding::Binding;
using kiln::binding::PhysicalInput;
using kiln::pad::ProfileTarget;

// Also the filter for the buttons written to the game. It leaves out 0x0080, so the always-on bit
// can never hold a port neutral by itself.
constexpr uint32_t kMenuMask = 0x1F7F;  // the buttons a held press keeps a port neutral with
constexpr uint16_t kAlwaysOn = 0x0080;  // a real controller always reports this bit
// SDL's own gamepad button numbers, compared with the code of a GamepadButton binding.
constexpr uint32_t kLeftShoulder = 9, kRightShoulder = 10, kRightStick = 8;
// Script-only bits above the 16 of PADStatus::button, so the narrowing in playScript() drops them
// and they act on the analog triggers alone.
constexpr uint32_t kLeftTriggerBit = 0x100000, kRightTriggerBit = 0x200000;
constexpr double kScriptRate = 59.94005994005994;

// Every SDL controller call of the game thread is made under this lock, which it only tries.
std::mutex s_joyMutex;
std::atomic<uint64_t> s_joyCycles{0};

// Controller set-up.
std::vector<uint64_t> s_setUp;
// -1 equals neither 0 nor 1, so the first setUpControllers() always sees a change and starts with
// an empty s_setUp.
int s_bumpersApplied = -1;
bool s_port1PlayStation = false, s_port1Switch = false, s_port1GameCube = false;

// Rumble: the game's wish per port, and what was passed on.
std::array<uint32_t, 4> s_rumbleWant{};
std::array<uint32_t, 4> s_rumbleSent{};

// The poll.
uint64_t s_vblank = 0;
// Raw PADRead results, saved before shaping. A poll with the lock busy shapes a copy of them;
// storing shaped values here would apply the curves twice.
PADStatus s_lastPads[4] = {};
std::vector<std::pair<uint32_t, bool>> s_active;  // SDL joystick id, active at the previous poll
uint64_t s_logged = 0;
std::array<bool, 4> s_heldFromMenu{};

// Scripted input (CVN_INPUT).
struct Press {
    // Active for frames start up to but not including start + count: start 10 and count 3 cover
    // frames 10, 11 and 12. A count of 0 is never active.
    uint64_t start = 0, count = 0;
    uint32_t bits = 0;
    uint8_t value = 0;
};
struct KeyPress {
    uint64_t start = 0, count = 0;
    uint32_t scancode = 0;
    // The state last pushed to SDL, so that only a change sends an event and not every poll of a
    // held key.
    bool down = false;
};
std::vector<Press> s_script;
std::vector<KeyPress> s_keyScript;
// Fractional, in frames of kScriptRate, so a script keeps its timing when the retrace rate
// differs.
double s_scriptTime = 0.0;
uint32_t s_scriptedWas = 0;

// The joystick thread's own.
std::vector<SDL_JoystickID> s_seen;

// ---------------------------------------------------------------------------------------------------------------
// Start-up

Binding keyBinding(uint32_t scancode, uint64_t control, float scale) {
    // The key always drives the control's full axis; the sign of scale gives the direction and its
    // size the strength, so two keys with -1 and 1 make up one stick axis.
    Binding b;
    b.input = {0, scancode, PhysicalInput::FullAxis, PhysicalInput::Key};
    b.control = control;
    b.scale = scale;
    return b;
}

// Keys 1 and 2 appear twice because a full trigger pull is both the digital click and the analog
// travel. Keys 3 and 4 move only the analog part, scaled by halfPressScale(), which gives a press
// without the click.
std::vector<Binding> defaultKeyboardBindings() {
    const kiln::pad::Controls& c = kiln::pad::controls();
    const float half = halfPressScale();
    const struct {
        uint32_t scancode;
        uint64_t control;
        float scale;
    } rows[] = {
        {SDL_SCANCODE_A, c.left_x, -1.0f},     {SDL_SCANCODE_D, c.left_x, 1.0f},
        {SDL_SCANCODE_W, c.left_y, 1.0f},      {SDL_SCANCODE_S, c.left_y, -1.0f},
        {SDL_SCANCODE_LEFT, c.left_x, -1.0f},  {SDL_SCANCODE_RIGHT, c.left_x, 1.0f},
        {SDL_SCANCODE_UP, c.left_y, 1.0f},     {SDL_SCANCODE_DOWN, c.left_y, -1.0f},
        {SDL_SCANCODE_J, c.right_x, -1.0f},    {SDL_SCANCODE_L, c.right_x, 1.0f},
        {SDL_SCANCODE_I, c.right_y, 1.0f},     {SDL_SCANCODE_K, c.right_y, -1.0f},
        {SDL_SCANCODE_SPACE, c.a, 1.0f},       {SDL_SCANCODE_LSHIFT, c.b, 1.0f},
        {SDL_SCANCODE_E, c.x, 1.0f},           {SDL_SCANCODE_Q, c.y, 1.0f},
        {SDL_SCANCODE_R, c.z, 1.0f},           {SDL_SCANCODE_1, c.l, 1.0f},
        {SDL_SCANCODE_1, c.trigger_l, 1.0f},   {SDL_SCANCODE_2, c.r, 1.0f},
        {SDL_SCANCODE_2, c.trigger_r, 1.0f},   {SDL_SCANCODE_3, c.trigger_l, half},
        {SDL_SCANCODE_4, c.trigger_r, half},   {SDL_SCANCODE_RETURN, c.start, 1.0f},
        {SDL_SCANCODE_T, c.up, 1.0f},          {SDL_SCANCODE_G, c.down, 1.0f},
        {SDL_SCANCODE_F, c.left, 1.0f},        {SDL_SCANCODE_H, c.right, 1.0f},
    };
    std::vector<Binding> out;
    for (const auto& row : rows) out.push_back(keyBinding(row.scancode, row.control, row.scale));
    return out;
}

// Port 1 always starts following the last controller used.
void port1Automatic() {
    // Releases only a port pinned to a controller and leaves other preferences alone.
    // followActiveController() pins port 1 again at the next takeover.
    if (kiln::pad::port_preference(0).state == kiln::pad::PortPreference::State::Controller) kiln::pad::set_port_auto(0);
}

kiln::input::PointerMode pointerMode(void*) { return kiln::input::PointerMode::AutoHide; }
// Returns false for every event; the layer is registered for its pointer mode.
bool pointerEvent(const kiln::input::InputEvent&, void*) { return false; }

struct ScriptName {
    const char* name;
    uint32_t bits;
};
// The values up to 0x1000 are PADStatus button bits and go into the port as they are. Those from
// 0x10000 up stand for full stick deflections, which playScript() turns into stick values.
constexpr ScriptName kScriptNames[] = {
    {"LEFT", 0x1},        {"RIGHT", 0x2},        {"DOWN", 0x4},         {"UP", 0x8},
    {"Z", 0x10},          {"R", 0x20},           {"L", 0x40},           {"A", 0x100},
    {"B", 0x200},         {"X", 0x400},          {"Y", 0x800},          {"START", 0x1000},
    {"SUP", 0x10000},     {"SDOWN", 0x20000},    {"SLEFT", 0x40000},    {"SRIGHT", 0x80000},
};

// Moves `at` past the digits it reads. With no digit there it returns 0 and leaves `at` alone, so
// an item ":A" starts at frame 0.
uint64_t readNumber(std::string_view text, size_t& at) {
    uint64_t n = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') n = n * 10 + uint64_t(text[at++] - '0');
    return n;
}

// Items "frame:NAME[*count]" separated by commas; an item without its colon ends the script.
void parseScript(std::string_view text) {
    size_t at = 0;
    while (at < text.size()) {
        const uint64_t frame = readNumber(text, at);
        // This also ends the loop on stray text: after "10:A*3x" the position is at the x, the
        // next round reads no digits and finds no colon. Each completed round has moved past at
        // least a colon.
        if (at >= text.size() || text[at] != ':') break;
        ++at;
        const size_t nameStart = at;
        while (at < text.size() && text[at] != ',' && text[at] != '*') ++at;
        const std::string name(text.substr(nameStart, at - nameStart));
        // Frames a press lasts when the item has no "*count".
        uint64_t count = 6;
        if (at < text.size() && text[at] == '*') {
            ++at;
            count = readNumber(text, at);
        }
        bool known = false;
        for (const ScriptName& n : kScriptNames) {
            if (name == n.name) {
                s_script.push_back({frame, count, n.bits, 0});
                known = true;
            }
        }
        // "LT200" pulls the left trigger to 200 of 255, and "RT300" is capped at 255. The digit
        // check keeps names such as "LTX" out.
        if (!known && name.size() > 2 && (name[0] == 'L' || name[0] == 'R') && name[1] == 'T' && name[2] >= '0' &&
            name[2] <= '9') {
            size_t digits = 2;
            const uint64_t value = std::min<uint64_t>(readNumber(name, digits), 255);
            s_script.push_back({frame, count, name[0] == 'L' ? kLeftTriggerBit : kRightTriggerBit, uint8_t(value)});
        } else if (!known && name.size() >= 5 && name.compare(0, 4, "KEY_") == 0) {
            // The rest of the name goes to SDL's key name lookup, so it must be spelled as SDL
            // spells it. A name containing a comma or an asterisk cannot be given, as those end
            // it.
            const SDL_Scancode scancode = SDL_GetScancodeFromName(name.c_str() + 4);
            if (scancode != SDL_SCANCODE_UNKNOWN) s_keyScript.push_back({frame, count, uint32_t(scancode), false});
            else logf("input", "script: no key named '%s'", name.c_str() + 4);
        }
        while (at < text.size() && text[at] == ',') ++at;
    }
    logf("input", "%zu scripted presses", s_script.size());
}

// ---------------------------------------------------------------------------------------------------------------
// The joystick thread

bool isButton(const Binding& b, uint32_t button) {
    return b.input.kind == PhysicalInput::GamepadButton && b.input.code == button;
}
// True only when the button is the sole binding. setUpControllers() uses this to tell a plain
// layout from a customised one, which it must not overwrite.
bool isExactly(const std::vector<Binding>& list, uint32_t button) { return list.size() == 1 && isButton(list[0], button); }

Binding buttonBinding(uint32_t button, uint64_t control) {
    Binding b;
    b.input = {0, button, PhysicalInput::FullAxis, PhysicalInput::GamepadButton};
    b.control = control;
    return b;
}

void joystickCycle(uint64_t& lastMap, uint64_t& lastReport) {
    // Gamepad arrivals, departures and remaps are the game thread's to take first.
    if (SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_EVENT_GAMEPAD_ADDED, SDL_EVENT_GAMEPAD_REMAPPED) > 0) return;
    // Taken before the lock, so the time reported below includes waiting for the game thread to
    // release it.
    const uint64_t t0 = tbNow();
    {
        const std::lock_guard lock(s_joyMutex);
        SDL_UpdateJoysticks();
        // New devices are looked for about once a second and not in every cycle. It stays under
        // the lock because it opens joysticks and adds mappings.
        if (t0 - lastMap > kTbPerSecond) {
            lastMap = t0;
            detail::mapPlainJoysticks();
        }
    }
    const uint64_t took = tbNow() - t0;
    if (took >= 4'050'001 && t0 - lastReport > kTbPerSecond) {
        lastReport = t0;
        logf("input", "controller scan: %.0f ms on the input thread (the game kept running)",
             double(took) * 1000.0 / double(kTbPerSecond));
    }
    // Counts finished cycles only; one that returned early for pending gamepad events does not
    // count and wakes no waiter.
    s_joyCycles.fetch_add(1, std::memory_order_release);
    s_joyCycles.notify_all();
}

[[noreturn]] void joystickThread() {
    uint64_t lastMap = 0;
    uint64_t lastReport = 0;
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        // Missed cycles are made up back to back.
        next += std::chrono::nanoseconds(2'000'000);
        if (next > std::chrono::steady_clock::now()) std::this_thread::sleep_until(next);
        joystickCycle(lastMap, lastReport);
    }
}

// Holds the lock as a slow scan would, to show that the game runs on.
void scanTest(double delay) {
    std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    for (int i = 0; i < 6; ++i) {
        {
            // Same order as a real scan: this mutex first, then SDL's joystick lock. Meanwhile the
            // try_lock in poll() fails and the game runs on s_lastPads.
            const std::lock_guard lock(s_joyMutex);
            SDL_LockJoysticks();
            logf("input", "scan test: joystick lock held for 3 s");
            std::this_thread::sleep_for(std::chrono::seconds(3));
            SDL_UnlockJoysticks();
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
}

void start(bool pads, bool thread) {
    s_pads = pads;
    // If the very first poll finds the lock busy it copies these, and must then report empty ports
    // instead of pads at rest.
    for (PADStatus& p : s_lastPads) p.err = PAD_ERR_NO_CONTROLLER;
    if (pads) {
        kiln::pad::set_default_keyboard_bindings(0, defaultKeyboardBindings());
        PADInit();
        port1Automatic();
        kiln::input::LayerDescriptor pointer;
        pointer.name = "corvane.pointer";
        pointer.priority = -1;
        pointer.on_event = pointerEvent;
        pointer.pointer_mode = pointerMode;
        kiln::input::register_layer(pointer);
        gyro::init();
        if (thread) {
            // Detached because the loop never returns; it is started after PADInit() and lives
            // until the process ends.
            std::thread(joystickThread).detach();
            if (const char* delay = std::getenv("CVN_JOY_SCAN_TEST")) std::thread(scanTest, std::atof(delay)).detach();
        }
    }
    // Parsed with or without pads, so a script can drive port 1 when no pad layer runs.
    if (const char* script = std::getenv("CVN_INPUT")) parseScript(script);
    s_ready = true;
}

// ---------------------------------------------------------------------------------------------------------------
// Rumble

void applyRumble() {
    for (int port = 0; port < 4; ++port) {
        // Only a difference reaches the motor. Several commands given while the lock was busy
        // therefore collapse into the last one, and a start followed by a stop in that time sends
        // nothing.
        if (s_rumbleWant[port] == s_rumbleSent[port]) continue;
        s_rumbleSent[port] = s_rumbleWant[port];
        PADControlMotor(port, s_rumbleWant[port]);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// The poll

// A pad counts as active with a button down, a stick past 24000 or a trigger past 16000.
bool gamepadActive(SDL_Gamepad* gamepad) {
    for (int b = 0; b < SDL_GAMEPAD_BUTTON_COUNT; ++b) {
        if (SDL_GetGamepadButton(gamepad, SDL_GamepadButton(b))) return true;
    }
    for (int a = 0; a < 4; ++a) {
        if (std::abs(int(SDL_GetGamepadAxis(gamepad, SDL_GamepadAxis(a)))) >= 24001) return true;
    }
    return SDL_GetGamepadAxis(gamepad, SDL_GAMEPAD_AXIS_LEFT_TRIGGER) >= 16001 ||
           SDL_GetGamepadAxis(gamepad, SDL_GAMEPAD_AXIS_RIGHT_TRIGGER) >= 16001;
}

// The controller that was touched last takes port 1, unless it already serves another port.
void followActiveController(uint64_t port1) {
    // Only a change from idle to active takes the port, so two pads held at once do not swap it
    // back and forth. If port 1 has pad A and B's button goes down, B takes over once; A must go
    // idle and be pressed again to get it back.
    int count = 0;
    SDL_JoystickID* ids = SDL_GetGamepads(&count);
    std::vector<std::pair<uint32_t, bool>> seen;
    for (int i = 0; i < count; ++i) {
        SDL_Gamepad* gamepad = SDL_GetGamepadFromID(ids[i]);
        const uint64_t source = kiln::input::source_for_gamepad(ids[i]);
        if (gamepad == nullptr || source == 0) continue;
        const bool active = gamepadActive(gamepad);
        // One not seen before counts as active before: a button held while plugging in must be let go first.
        bool was = true;
        for (const auto& [id, flag] : s_active) {
            if (id == ids[i]) was = flag;
        }
        // Stored even when the takeover below is refused, so a button that stays down is not tried
        // again at the next poll.
        seen.emplace_back(ids[i], active);
        if (source == port1 || !active || was) continue;
        bool elsewhere = false;
        for (uint32_t port = 1; port < 4; ++port) elsewhere = elsewhere || kiln::pad::port_controller(port) == source;
        if (!elsewhere && kiln::pad::set_port_controller(0, source)) {
            logf("input", "port 1: '%s' (vid %04x, pid %04x) took over, a button was pressed", SDL_GetGamepadName(gamepad),
                 SDL_GetGamepadVendor(gamepad), SDL_GetGamepadProduct(gamepad));
        }
    }
    SDL_free(ids);
    // Replaced as a whole: an unplugged pad drops out and, once back, counts as not seen before.
    s_active = std::move(seen);
}

// Does its work only when the controller on port 1 changes, and then also refreshes the three type
// flags. s_logged starts at 0, so a run that never has a controller logs nothing here.
void logPort1() {
    const uint64_t controller = kiln::pad::port_controller(0);
    if (controller == s_logged) return;
    s_logged = controller;
    SDL_Gamepad* gamepad = controller != 0 ? SDL_GetGamepadFromID(kiln::input::gamepad_for_source(controller)) : nullptr;
    const int type = gamepad != nullptr ? int(SDL_GetGamepadType(gamepad)) : -1;
    s_port1PlayStation = gamepad != nullptr && isPlayStation(type);
    s_port1Switch = gamepad != nullptr && isNintendoSwitch(type);
    s_port1GameCube = gamepad != nullptr && isGameCube(type);
    if (gamepad == nullptr) {
        logf("input", "port 1 controller: none (keyboard only)");
        return;
    }
    const char* typeName = SDL_GetGamepadStringForType(SDL_GamepadType(type));
    logf("input", "port 1 controller: '%s' (vid %04x, pid %04x, type %s)", SDL_GetGamepadName(gamepad),
         SDL_GetGamepadVendor(gamepad), SDL_GetGamepadProduct(gamepad), typeName != nullptr ? typeName : "standard");
}

// Changes raw values in place, so it must run exactly once on each copy of a raw read. Ports with
// an error are left untouched.
void shape(PADStatus* pads) {
    const bool invert = settings::get().invert_y && playerFlying();
    for (int port = 0; port < 4; ++port) {
        PADStatus& p = pads[port];
        if (p.err != PAD_ERR_NONE) continue;
        signed char x = 0;
        signed char y = 0;
        mainStickToGame(float(p.stickX) / 127.0f, float(p.stickY) / 127.0f, x, y);
        p.stickX = x;
        p.stickY = y;
        // Negating -128 gives 128, which does not fit in int8_t, hence the special case.
        if (invert) p.stickY = p.stickY == -128 ? 127 : int8_t(-p.stickY);
        cStickToGame(float(p.substickX) / 127.0f, float(p.substickY) / 127.0f, x, y);
        p.substickX = x;
        p.substickY = y;
        if (s_curveTriggers[port]) reshapeTriggers(p, s_bumperClicks[port]);
    }
}

// Pushes a key event as the keyboard would send it. SDL_PushEvent does not update SDL's held-key
// state, so only code that handles events sees the key.
void pushKey(uint32_t scancode, bool down) {
    SDL_Window* window = kiln::window::get_sdl_window();
    SDL_Event e{};
    e.type = down ? SDL_EVENT_KEY_DOWN : SDL_EVENT_KEY_UP;
    e.key.timestamp = SDL_GetTicksNS();
    e.key.windowID = window != nullptr ? SDL_GetWindowID(window) : 0;
    e.key.which = 0;
    e.key.scancode = SDL_Scancode(scancode);
    e.key.key = SDL_GetKeyFromScancode(SDL_Scancode(scancode), SDL_KMOD_NONE, false);
    e.key.mod = SDL_KMOD_NONE;
    e.key.down = down;
    e.key.repeat = false;
    SDL_PushEvent(&e);
    logf("input", "script: key %s %s", SDL_GetScancodeName(SDL_Scancode(scancode)), down ? "down" : "up");
}

void playScript(PADStatus& port1) {
    // One retrace advances the script by the ratio of the rates: at 119.88 retraces per second
    // each poll adds 0.5, so a press of 6 frames lasts 12 polls.
    s_scriptTime += kScriptRate / viRate();
    const uint64_t f = uint64_t(s_scriptTime);
    uint32_t set = 0;
    uint8_t left = 0;
    uint8_t right = 0;
    for (const Press& p : s_script) {
        if (f < p.start || f >= p.start + p.count) continue;
        set |= p.bits;
        // Equality is enough, since each script item carries the bits of a single name. Of
        // overlapping pulls the strongest wins.
        if (p.bits == kLeftTriggerBit) left = std::max(left, p.value);
        if (p.bits == kRightTriggerBit) right = std::max(right, p.value);
    }
    for (KeyPress& k : s_keyScript) {
        const bool active = f >= k.start && f < k.start + k.count;
        if (active == k.down) continue;
        k.down = active;
        pushKey(k.scancode, active);
    }
    if ((set & ~s_scriptedWas) != 0) logf("input", "script: buttons %04X down", set & ~s_scriptedWas);
    s_scriptedWas = set;
    // Comes after the key events, which must go out even when no pad press is active.
    if (set == 0) return;
    const bool invert = settings::get().invert_y && playerFlying();
    // Makes the port count as a working controller even when none is plugged in; writePorts()
    // would otherwise write it as neutral.
    port1.err = PAD_ERR_NONE;
    // Buttons are added to those really held, while the triggers and sticks below replace the real
    // values.
    port1.button |= uint16_t(set);
    if (set & kLeftTriggerBit) port1.triggerL = left;
    if (set & kRightTriggerBit) port1.triggerR = right;
    // The script runs after shape(), so it must apply the flight inversion itself for SUP to mean
    // the same as a real stick pushed up. With SUP and SDOWN together the later line wins.
    if (set & 0x10000) port1.stickY = invert ? -127 : 127;
    if (set & 0x20000) port1.stickY = invert ? 127 : -127;
    if (set & 0x40000) port1.stickX = -127;
    if (set & 0x80000) port1.stickX = 127;
}

void writeNeutral(PadPortState& out, bool connected) {
    out = PadPortState{};
    out.connected = connected ? 1 : 0;
}

void writeValues(PadPortState& out, const PADStatus& p) {
    out.connected = 1;
    out.buttons = uint16_t((p.button & kMenuMask) | kAlwaysOn);
    // Moves the signed range to the unsigned one the port uses: -128 becomes 0, centre 0 becomes
    // 128 and 127 becomes 255.
    out.stickX = uint8_t(p.stickX + 128);
    out.stickY = uint8_t(p.stickY + 128);
    out.cstickX = uint8_t(p.substickX + 128);
    out.cstickY = uint8_t(p.substickY + 128);
    out.triggerL = p.triggerL;
    out.triggerR = p.triggerR;
}

// While the menu is open every port reads neutral, and after it closes a port stays neutral until the buttons held
// at the closing are let go. Port 1 always reports a controller.
void writePorts(const PADStatus* pads) {
    const bool open = gfx::menuOpen();
    for (int port = 0; port < 4; ++port) {
        const PADStatus& p = pads[port];
        PadPortState& out = *padState(port);
        const bool none = p.err == PAD_ERR_NO_CONTROLLER;
        if (open) {
            // Set at each poll with the menu open, whether or not anything is held; the first poll
            // after closing decides if the port has to wait.
            s_heldFromMenu[port] = true;
            writeNeutral(out, port == 0 || !none);
        } else if (s_heldFromMenu[port] && p.err == PAD_ERR_NONE && (p.button & kMenuMask) != 0) {
            // With A still down from choosing a menu entry, the game sees nothing until A and all
            // other masked buttons are up. Sticks and analog triggers do not prolong the wait, but
            // they are withheld during it.
            writeNeutral(out, true);
        } else {
            // Cleared at the first poll without a held button, or when the controller is gone, so
            // later presses pass until the menu opens again.
            s_heldFromMenu[port] = false;
            if (none) writeNeutral(out, port == 0);
            else writeValues(out, p);
        }
    }
}

void logPads(const PADStatus* pads) {
    static const bool s_log = envFlag("CVN_PAD_LOG");
    // The flag is read once per process. Counting polls gives one report for every 30 retraces.
    if (!s_log || s_vblank % 30 != 0) return;
    for (int port = 0; port < 2; ++port) {
        const PADStatus& p = pads[port];
        logf("pad", "port %d: err %d buttons %04X stick %d,%d c %d,%d triggers %u,%u controller %llu", port, p.err,
             p.button, p.stickX, p.stickY, p.substickX, p.substickY, p.triggerL, p.triggerR,
             (unsigned long long)kiln::pad::port_controller(uint32_t(port)));
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------

JoystickAccess::JoystickAccess() : m_acquired(s_joyMutex.try_lock()) {}
// Unlocks only what the constructor got. The mutex is not recursive, so a thread must not create a
// second JoystickAccess, or call rumble(), while it holds an acquired one.
JoystickAccess::~JoystickAccess() {
    if (m_acquired) s_joyMutex.unlock();
}

// Relies on SDL numbering the family's types without gaps. The -1 that logPort1() passes over for
// a missing gamepad lies outside the range.
bool isPlayStation(int type) { return type >= SDL_GAMEPAD_TYPE_PS3 && type <= SDL_GAMEPAD_TYPE_PS5; }
bool isNintendoSwitch(int type) {
    return type >= SDL_GAMEPAD_TYPE_NINTENDO_SWITCH_PRO && type <= SDL_GAMEPAD_TYPE_NINTENDO_SWITCH_JOYCON_PAIR;
}
bool isGameCube(int type) { return type == 11; }  // SDL_GAMEPAD_TYPE_GAMECUBE
// These three return flags cached by logPort1(), so a caller needs neither the joystick lock nor
// an SDL call.
bool port1PlayStation() { return s_port1PlayStation; }
bool port1NintendoSwitch() { return s_port1Switch; }
bool port1GameCube() { return s_port1GameCube; }

void init(bool pads) { start(pads, true); }

void rumble(int port, uint32_t command) {
    if (port < 0 || port > 3 || !s_pads) return;
    // Recorded before trying the lock, so the wish survives when applyRumble() cannot run now.
    s_rumbleWant[port] = command;
    // A busy lock defers the command to the next poll, which compares again.
    if (s_joyMutex.try_lock()) {
        applyRumble();
        s_joyMutex.unlock();
    }
}

// Runs in each poll that gets the lock, but edits a controller's bindings only once, until the
// bumper setting changes or forgetSetUp() is called. The per-port flags are worked out every time,
// because a controller can move to another port.
void setUpControllers() {
    const bool bumpers = settings::get().bumper_clicks;
    if (int(bumpers) != s_bumpersApplied) {
        s_bumpersApplied = int(bumpers);
        // Every connected controller must be gone through again, as the setting decides where its
        // clicks and Z sit.
        s_setUp.clear();
    }
    const kiln::pad::Controls& c = kiln::pad::controls();
    for (uint32_t port = 0; port < 4; ++port) {
        const uint64_t controller = kiln::pad::port_controller(port);
        if (controller == 0) {
            s_curveTriggers[port] = port == 0;  // the keyboard's trigger keys
            s_bumperClicks[port] = false;
            continue;
        }
        const ProfileTarget target{ProfileTarget::Kind::Controller, controller};
        const kiln::pad::Profile* profile = kiln::pad::profile(target);
        const kiln::pad::ProfileSettings settings = profile != nullptr ? profile->settings : kiln::pad::ProfileSettings{};
        s_curveTriggers[port] = profile != nullptr && settings.emulateTriggers;
        s_bumperClicks[port] = s_curveTriggers[port] && bumpers;
        if (std::find(s_setUp.begin(), s_setUp.end(), controller) != s_setUp.end()) continue;
        // Entered before the work starts, so a change the pad layer refuses is logged once and not
        // retried at every poll.
        s_setUp.push_back(controller);
        const unsigned number = port + 1;

        // The shaping's round dead zones replace the pad layer's.
        if (settings.useDeadzones) {
            // Works on a copy; the steps below go on reading the thresholds and trigger mode from
            // `settings`.
            kiln::pad::ProfileSettings changed = settings;
            changed.useDeadzones = false;
            if (!kiln::pad::set_settings(target, changed)) {
                logf("input", "port %u: Kiln's stick deadzone could not be turned off", number);
            }
        }
        // A click rebound to a trigger (at the pad layer's 0.5) clicks at the profile's threshold.
        const struct {
            uint64_t control;
            float threshold;
            const char* side;
        } clicks[] = {{c.l, settings.leftTriggerThreshold, "left"}, {c.r, settings.rightTriggerThreshold, "right"}};
        for (const auto& click : clicks) {
            std::vector<Binding> list = kiln::pad::bindings_for_control(target, click.control);
            bool moved = false;
            for (Binding& b : list) {
                // Codes 4 and 5 are SDL's left and right trigger axes. The threshold is only ever
                // raised: with a profile value of 0.8 a binding at 0.5 moves to 0.8, with 0.4 it
                // stays.
                if (b.input.kind == PhysicalInput::GamepadAxis && (b.input.code == 4 || b.input.code == 5) &&
                    b.threshold < click.threshold) {
                    b.threshold = click.threshold;
                    moved = true;
                }
            }
            if (moved && kiln::pad::set_binding(target, click.control, std::move(list))) {
                logf("input", "port %u: the %s trigger's click moved to %.0f%% of its travel (was a rebind at half)",
                     number, click.side, double(click.threshold) * 100.0);
            }
        }
        if (settings.emulateTriggers) {
            std::vector<Binding> z = kiln::pad::bindings_for_control(target, c.z);
            // Z gains LB only if it has RB alone and none of the controls numbered 1 to 33 uses
            // LB, so a binding already made on LB is not doubled.
            if (isExactly(z, kRightShoulder)) {
                bool leftShoulderUsed = false;
                for (uint64_t control = 1; control <= 33 && !leftShoulderUsed; ++control) {
                    for (const Binding& b : kiln::pad::bindings_for_control(target, control)) {
                        leftShoulderUsed = leftShoulderUsed || isButton(b, kLeftShoulder);
                    }
                }
                if (!leftShoulderUsed &&
                    kiln::pad::set_binding(target, c.z, {buttonBinding(kRightShoulder, c.z), buttonBinding(kLeftShoulder, c.z)})) {
                    logf("input", "port %u: Z (roll) on LB and RB", number);
                }
            }
            const std::vector<Binding> l = kiln::pad::bindings_for_control(target, c.l);
            const std::vector<Binding> r = kiln::pad::bindings_for_control(target, c.r);
            // Read again, since the step above may have just put Z on both shoulders.
            z = kiln::pad::bindings_for_control(target, c.z);
            const bool onBumpers = isExactly(l, kLeftShoulder) && isExactly(r, kRightShoulder);
            // Undoes the bumper layout only when both clicks are exactly as the other branch
            // places them. Z returns to the shoulders only from the lone right stick click, which
            // is where that branch puts it; another choice for Z stays.
            if (!bumpers && onBumpers) {
                kiln::pad::set_binding(target, c.l, {});
                kiln::pad::set_binding(target, c.r, {});
                if (isExactly(z, kRightStick)) {
                    kiln::pad::set_binding(target, c.z, {buttonBinding(kRightShoulder, c.z), buttonBinding(kLeftShoulder, c.z)});
                }
                logf("input", "port %u: the triggers' clicks back on the triggers, Z (roll) on LB and RB", number);
            } else if (bumpers) {
                if (!onBumpers) {
                    kiln::pad::set_binding(target, c.l, {buttonBinding(kLeftShoulder, c.l)});
                    kiln::pad::set_binding(target, c.r, {buttonBinding(kRightShoulder, c.r)});
                }
                const size_t before = z.size();
                // LB and RB now click the triggers, so Z must leave them. Z on RB alone ends up
                // empty and falls back to the right stick click; Z on RB and another button keeps
                // the other button.
                std::erase_if(z, [](const Binding& b) { return isButton(b, kLeftShoulder) || isButton(b, kRightShoulder); });
                if (z.size() != before) {
                    if (z.empty()) z.push_back(buttonBinding(kRightStick, c.z));
                    kiln::pad::set_binding(target, c.z, std::move(z));
                    logf("input", "port %u: the triggers' clicks on LB / RB, Z (roll) on the right stick click", number);
                }
            }
        }
        // Reached only when a controller is being set up, after its trigger bindings have settled.
        rescaleHalfPresses(target);
    }
}

// Makes the next setUpControllers() treat this controller as new if it is on a port. An id that is
// not listed changes nothing.
void forgetSetUp(uint64_t controller) { std::erase(s_setUp, controller); }

void poll() {
    if (!s_ready) return;
    ++s_vblank;
    PADStatus pads[4] = {};
    if (!s_pads) {
        for (PADStatus& p : pads) p.err = PAD_ERR_NO_CONTROLLER;
    } else {
        const JoystickAccess access;
        if (!access.acquired()) {
            // A scan holds SDL's controllers: the game sees the last known state rather than a released pad.
            std::memcpy(pads, s_lastPads, sizeof pads);
            shape(pads);
            gyro::apply(pads, false);
        } else {
            const uint64_t port1 = kiln::pad::port_controller(0);
            // No controller answers for port 1, so a pin to one that has left is released. `port1`
            // keeps the value from before, and the takeover check below compares against that.
            if (port1 == 0) port1Automatic();
            followActiveController(port1);
            logPort1();
            // After the takeover check and before the read, so a controller that has just taken
            // port 1 is read with its finished bindings.
            setUpControllers();
            PADRead(pads);
            selftest::afterRead(pads[0]);
            std::memcpy(s_lastPads, pads, sizeof pads);
            applyRumble();
            shape(pads);
            s_port1Game = pads[0];
            s_port1Tb = tbNow();
            selftest::afterShaping(pads[0]);
            gyro::apply(pads, true);
        }
    }
    // Placed before touch and script, so neither of those is muted. The sticks pass through
    // unchanged, and s_lastPads and s_port1Game still hold the real buttons.
    if (hotkeys::muteGame()) {
        for (PADStatus& p : pads) {
            p.button = 0;
            p.triggerL = p.triggerR = 0;
        }
    }
    gfx::touchApply(&pads[0]);
    playScript(pads[0]);
    logPads(pads);
    writePorts(pads);
}

namespace detail {

// Without the thread nothing here counts cycles, so waitJoystickCycles() with n above 0 would
// block.
void initWithoutThread(bool pads) { start(pads, false); }

// Clears the game thread's state only. s_seen and s_joyCycles belong to the joystick thread, which
// may be running and cannot be stopped, and they keep their values.
void reset() {
    s_ready = s_pads = false;
    s_curveTriggers = {};
    s_bumperClicks = {};
    s_port1Game = {};
    s_port1Tb = 0;
    s_setUp.clear();
    s_bumpersApplied = -1;
    s_port1PlayStation = s_port1Switch = s_port1GameCube = false;
    s_rumbleWant = {};
    s_rumbleSent = {};
    s_vblank = 0;
    std::memset(s_lastPads, 0, sizeof s_lastPads);
    s_active.clear();
    s_logged = 0;
    s_heldFromMenu = {};
    s_script.clear();
    s_keyScript.clear();
    s_scriptTime = 0.0;
    s_scriptedWas = 0;
}

std::mutex& joystickMutex() { return s_joyMutex; }

uint64_t joystickCycles() { return s_joyCycles.load(std::memory_order_acquire); }

// Counts from the moment of the call, and n of 0 returns at once. The wait sleeps until the
// counter differs from `now`, then the loop checks again. Cycles skipped for pending gamepad
// events do not count, so a caller that should be taking those events would block itself.
void waitJoystickCycles(uint64_t n) {
    const uint64_t until = joystickCycles() + n;
    for (uint64_t now = joystickCycles(); now < until; now = joystickCycles()) s_joyCycles.wait(now);
}

// Builds an SDL mapping line from the counts alone, in a fixed order. Guid G, name "A,B", 2 axes,
// 3 buttons and no hat give "G,AB,leftx:a0,lefty:a1,a:b0,b:b1,x:b2". Axes past the sixth, buttons
// past the tenth and hats past the first are left unmapped.
std::string genericMapping(const char* guid, const char* name, int axes, int buttons, int hats) {
    static constexpr const char* kAxes[] = {"leftx", "lefty", "rightx", "righty", "lefttrigger", "righttrigger"};
    static constexpr const char* kButtons[] = {"a", "b", "x", "y", "leftshoulder", "rightshoulder", "back", "start",
                                               "leftstick", "rightstick"};
    std::string text = std::string(guid) + ",";
    for (const char* n = name; *n != '\0'; ++n) {
        if (*n != ',') text += *n;  // a comma would end the name in the mapping
    }
    for (int i = 0; i < std::min(axes, 6); ++i) text += "," + std::string(kAxes[i]) + ":a" + std::to_string(i);
    for (int j = 0; j < std::min(buttons, 10); ++j) text += "," + std::string(kButtons[j]) + ":b" + std::to_string(j);
    if (hats > 0) text += ",dpup:h0.1,dpright:h0.2,dpdown:h0.4,dpleft:h0.8";
    return text;
}

void mapPlainJoysticks() {
    int count = 0;
    SDL_JoystickID* ids = SDL_GetJoysticks(&count);
    for (int i = 0; i < count; ++i) {
        const SDL_JoystickID id = ids[i];
        if (std::find(s_seen.begin(), s_seen.end(), id) != s_seen.end()) continue;
        // Marked before the checks, so each id is examined once, even if opening it fails. A
        // device plugged in again gets a new id from SDL and is examined anew.
        s_seen.push_back(id);
        if (SDL_IsGamepad(id)) continue;
        SDL_Joystick* joystick = SDL_OpenJoystick(id);
        if (joystick == nullptr) continue;
        const int axes = SDL_GetNumJoystickAxes(joystick);
        const int buttons = SDL_GetNumJoystickButtons(joystick);
        const int hats = SDL_GetNumJoystickHats(joystick);
        const char* sdlName = SDL_GetJoystickName(joystick);
        // Copied into a string because SDL's pointer belongs to the joystick that is closed next.
        const std::string name = sdlName != nullptr ? sdlName : "Joystick";
        SDL_CloseJoystick(joystick);
        // Fewer than two axes cannot make a control stick, so such a device gets no mapping.
        if (axes < 2) continue;
        // 32 hex digits and the terminating zero.
        char guid[33];
        SDL_GUIDToString(SDL_GetJoystickGUIDForID(id), guid, sizeof guid);
        const std::string mapping = genericMapping(guid, name.c_str(), axes, buttons, hats);
        // SDL returns 1 for an added mapping, 0 for an updated one and -1 on failure.
        const bool ok = SDL_AddGamepadMapping(mapping.c_str()) >= 0;
        logf("input", "joystick '%s' (%d axes, %d buttons, %d hats) has no gamepad layout: %s", name.c_str(), axes,
             buttons, hats,
             ok ? "given a generic one (axes 1-2 the control stick, 3-4 the C-stick, 5-6 the triggers; Controls rebinds "
                  "them)"
                : SDL_GetError());
    }
    SDL_free(ids);
}

}  // namespace detail
}  // namespace rt::input
