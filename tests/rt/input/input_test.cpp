// The runtime's input on SDL 3 virtual joysticks, with SDL's own joystick updates at each pump (the joystick thread
// has a test of its own): the port states each retrace's poll writes, the takeover of port 1, the menu's neutral
// pads, the hotkeys' mute, scripted input, the controllers' set-up, generic layouts for plain joysticks, rumble,
// and a press and a rumble travelling between a virtual joystick and a guest program through the serial interface.
#include "tests/kiln/input/pad_fixture.h"

#include "kiln/input/bindings.h"
#include "kiln/input/pad.h"
#include "rt/cpu.h"
#include "rt/hw/hw.h"
#include "rt/hw/si.h"
#include "rt/hw/vi.h"
#include "rt/input/input.h"
#include "rt/input/input_internal.h"
#include "rt/input/gyro.h"
#include "rt/input/hotkeys.h"
#include "rt/input/input_pending.h"
#include "rt/input/shaping.h"
#include "rt/input/touch.h"
#include "rt/menu/menu.h"
#include "rt/interpreter.h"
#include "rt/memory.h"
#include "rt/savestate.h"
#include "rt/threads.h"
#include "rt/settings.h"
#include "tests/rt/interp_asm.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <future>
#include <thread>

namespace {

bool s_menu = false;
bool s_mute = false;
bool s_flying = false;
// What the gyro and the touch controls were handed, in call order.
std::vector<std::string> s_calls;
bool s_touch = false;  // the touch controls press B

}  // namespace

// The test stands in for the menus, the hotkeys, the gyro, the touch controls and the game hooks, to see what the
// poll hands each of them. Every entry point of those areas that the linked libraries reach is defined here, so
// their own objects are never taken from the archives (gyro_test.cpp, hotkeys_test.cpp and touch_test.cpp test them).
namespace rt {
bool playerFlying() { return s_flying; }
namespace gfx {
bool menuOpen() { return s_menu; }
void menuEvent(const void*) {}
void toast(const std::string&) {}
void launcherSetDisc(const std::string&, const std::string&) {}
void launcherOpen() {}
bool launcherFrame() { return true; }
std::string launcherDisc() { return {}; }
void menuImGuiInit(const KilnWindowSize*) {}
void menuDraw() {}
void applyDisplaySettings() {}
int uberShaderMode() { return 0; }
void touchEvent(const void*) {}
void touchDraw() {}
bool touchApply(PADStatus* pad) {
    s_calls.push_back(fmt::format("touch sees buttons {:04X} stick {}", pad->button, pad->stickX));
    if (s_touch) pad->button |= PAD_BUTTON_B;
    return s_touch;
}
}  // namespace gfx
namespace gyro {
void init() {}
void apply(PADStatus* pads, bool fresh) {
    s_calls.push_back(fmt::format("gyro {} sees buttons {:04X} stick {}", fresh ? "fresh" : "reused", pads[0].button,
                                  pads[0].stickX));
}
}  // namespace gyro
namespace hotkeys {
void tick() {}
bool muteGame() { return s_mute; }
}  // namespace hotkeys
}  // namespace rt

namespace {

using input_test::PadDesc;
using input_test::VirtualPad;
using kiln::binding::Binding;
using kiln::binding::PhysicalInput;
using ::testing::ElementsAre;
using Rumble = std::pair<uint16_t, uint16_t>;
namespace input = rt::input;

// The port record as the serial interface reads it, for comparisons.
struct Port {
    int connected, buttons, x, y, cx, cy, l, r;
    bool operator==(const Port&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Port& p) {
    return os << fmt::format("{{conn {} buttons {:04X} stick {:02X},{:02X} c {:02X},{:02X} triggers {},{}}}", p.connected,
                             p.buttons, p.x, p.y, p.cx, p.cy, p.l, p.r);
}
constexpr Port kNeutral{1, 0x0080, 0x80, 0x80, 0x80, 0x80, 0, 0};
constexpr Port kAbsent{0, 0x0080, 0x80, 0x80, 0x80, 0x80, 0, 0};

// Holds the joystick lock on a thread of its own, as a slow scan does, until released.
class LockHolder {
public:
    LockHolder() {
        std::promise<void> locked;
        std::future<void> ready = locked.get_future();
        m_thread = std::thread([this, &locked] {
            std::lock_guard lock(input::detail::joystickMutex());
            locked.set_value();
            m_release.get_future().wait();
        });
        ready.wait();
    }
    ~LockHolder() { release(); }
    void release() {
        if (!m_thread.joinable()) return;
        m_release.set_value();
        m_thread.join();
    }

private:
    std::promise<void> m_release;
    std::thread m_thread;
};

class Input : public input_test::PadTest {
protected:
    void SetUp() override {
        PadTest::SetUp();
        rt::settings::get() = {};
        s_menu = s_mute = s_flying = s_touch = false;
        s_calls.clear();
        rt::viSetRate(60);
        rt::siResetPorts();
        input::detail::reset();
    }
    void TearDown() override {
        input::detail::reset();
        unsetenv("CVN_INPUT");
        PadTest::TearDown();
    }
    static void start(bool pads = true) { input::detail::initWithoutThread(pads); }
    // One retrace: what SDL has queued is pumped first, as the frame begin does.
    static void retrace() {
        pump();
        input::poll();
    }
    static Port port(int p) {
        const rt::PadPortState& s = *rt::padState(p);
        return {s.connected, s.buttons, s.stickX, s.stickY, s.cstickX, s.cstickY, s.triggerL, s.triggerR};
    }
    static Port pressed(int buttons) {
        Port p = kNeutral;
        p.buttons = buttons | 0x0080;
        return p;
    }
    static kiln::pad::ProfileTarget target(const VirtualPad& pad) { return controller(source(pad)); }
    // A pad the poll has set up: the set-up changes its bindings, which lets go of whatever was held before.
    VirtualPad& ready(const PadDesc& desc) {
        VirtualPad& pad = attach(desc);
        retrace();
        return pad;
    }
    // SDL spreads a virtual trigger's whole joystick range over the gamepad's 0..32767: find the joystick value
    // that gives the wanted gamepad value.
    static void trigger(VirtualPad& pad, SDL_GamepadAxis axis, int16_t value) {
        SDL_Gamepad* gamepad = kiln::gamepad::g_GameControllers.at(pad.id).gamepad;
        int lo = -32768, hi = 32767;
        while (lo < hi) {
            const int mid = lo + (hi - lo) / 2;
            pad.axis(axis, int16_t(mid));
            pump();
            if (SDL_GetGamepadAxis(gamepad, axis) >= value) hi = mid;
            else lo = mid + 1;
        }
        pad.axis(axis, int16_t(lo));
        pump();
        ASSERT_EQ(SDL_GetGamepadAxis(gamepad, axis), value);
    }
    static std::vector<std::string> inputs(const std::vector<Binding>& list) {
        std::vector<std::string> out;
        for (const Binding& b : list) {
            out.push_back(fmt::format("{}{}@{:.4f}", b.input.kind == PhysicalInput::GamepadAxis ? "a" : "b", b.input.code,
                                      b.threshold));
        }
        return out;
    }
    static std::vector<std::string> bound(const VirtualPad& pad, uint64_t control) {
        return inputs(kiln::pad::bindings_for_control(target(pad), control));
    }
};

TEST_F(Input, PortsReportControllersAndPortOneIsAlwaysConnected) {
    rt::padState(0)->buttons = 0x1234;
    input::poll();
    EXPECT_EQ(rt::padState(0)->buttons, 0x1234) << "nothing is written before input starts";
    start();
    retrace();
    EXPECT_EQ(port(0), kNeutral) << "the keyboard feeds port 1";
    for (int p = 1; p < 4; ++p) EXPECT_EQ(port(p), kAbsent);

    VirtualPad& pad = ready(PadDesc("Generic", 0x1234, 0x5678));
    pad.button(SDL_GAMEPAD_BUTTON_SOUTH, true);
    pad.axis(SDL_GAMEPAD_AXIS_LEFTX, 32767);
    pad.axis(SDL_GAMEPAD_AXIS_LEFTY, -32768);  // SDL's up
    pad.axis(SDL_GAMEPAD_AXIS_RIGHTX, -32768);
    trigger(pad, SDL_GAMEPAD_AXIS_RIGHT_TRIGGER, 16384);
    retrace();
    EXPECT_EQ(kiln::pad::port_controller(0), source(pad));
    // The stick's full diagonal is cut to length 1 (66 steps each), the C-stick's full left is 74; the trigger is
    // reshaped from byte 128.
    EXPECT_EQ(port(0), (Port{1, 0x0180, 0x80 + 66, 0x80 + 66, 0x80 - 74, 0x80, 0, 101}));

    detach(pad);
    input::detail::reset();
    start(false);
    retrace();
    EXPECT_EQ(port(0), kNeutral) << "pads off: port 1 still reports a pad";
    for (int p = 1; p < 4; ++p) EXPECT_EQ(port(p), kAbsent);
}

TEST_F(Input, TheMenuMakesEveryPortNeutralUntilTheButtonsHeldAtItsClosingAreLetGo) {
    start();
    VirtualPad& pad = ready(PadDesc("Generic", 0x1234, 0x5678));
    pad.button(SDL_GAMEPAD_BUTTON_SOUTH, true);
    s_menu = true;
    retrace();
    EXPECT_EQ(port(0), kNeutral);
    EXPECT_EQ(port(1), kAbsent) << "a port without a controller stays disconnected";
    s_menu = false;
    pad.axis(SDL_GAMEPAD_AXIS_LEFTX, 32767);
    retrace();
    EXPECT_EQ(port(0), kNeutral) << "A is still held from the menu, whatever the stick does";
    pad.button(SDL_GAMEPAD_BUTTON_SOUTH, false);
    retrace();
    EXPECT_EQ(port(0).x, 0x80 + 87) << "released: the port reads again, sticks alone never keep it neutral";
    pad.button(SDL_GAMEPAD_BUTTON_SOUTH, true);
    retrace();
    EXPECT_EQ(port(0).buttons, 0x0180);

    // The hotkeys' mute takes buttons and triggers on every port, but not the sticks.
    s_mute = true;
    pad.axis(SDL_GAMEPAD_AXIS_LEFT_TRIGGER, 32767);
    retrace();
    EXPECT_EQ(port(0), (Port{1, 0x0080, 0x80 + 87, 0x80, 0x80, 0x80, 0, 0}));
}

TEST_F(Input, TheControllerTouchedLastTakesPortOne) {
    for (uint32_t p = 1; p < 4; ++p) kiln::pad::clear_port(p);
    start();
    VirtualPad& first = attach(PadDesc("First", 0x1234, 0x0001));
    VirtualPad& second = attach(PadDesc("Second", 0x1234, 0x0002));
    retrace();
    ASSERT_EQ(kiln::pad::port_controller(0), source(first));

    struct Step {
        const char* what;
        std::function<void()> act;
        const VirtualPad* port1;
    };
    const Step steps[] = {
        {"a stick at 24000 is not a touch", [&] { second.axis(SDL_GAMEPAD_AXIS_LEFTX, 24000); }, &first},
        {"24001 is", [&] { second.axis(SDL_GAMEPAD_AXIS_LEFTX, 24001); }, &second},
        {"first's trigger at 16000 is not", [&] { trigger(first, SDL_GAMEPAD_AXIS_RIGHT_TRIGGER, 16000); }, &second},
        {"16001 is", [&] { trigger(first, SDL_GAMEPAD_AXIS_RIGHT_TRIGGER, 16001); }, &first},
        {"second keeps its stick out: no new touch", [] {}, &first},
        {"a stick pushed the other way counts by magnitude",
         [&] {
             second.axis(SDL_GAMEPAD_AXIS_LEFTX, 0);
             trigger(first, SDL_GAMEPAD_AXIS_RIGHT_TRIGGER, 0);
         },
         &first},
        {"-32768", [&] { second.axis(SDL_GAMEPAD_AXIS_LEFTY, -32768); }, &second},
        {"held through the next polls: no repeat", [&] { first.button(SDL_GAMEPAD_BUTTON_EAST, true); }, &first},
        {"still held", [] {}, &first},
    };
    for (const Step& step : steps) {
        step.act();
        retrace();
        EXPECT_EQ(kiln::pad::port_controller(0), source(*step.port1)) << step.what;
    }

    // A pad plugged in with a button held takes over only after a release and a new press.
    VirtualPad& third = attach(PadDesc("Third", 0x1234, 0x0003), [](VirtualPad& p) { p.button(SDL_GAMEPAD_BUTTON_NORTH, true); });
    retrace();
    retrace();
    EXPECT_EQ(kiln::pad::port_controller(0), source(first));
    third.button(SDL_GAMEPAD_BUTTON_NORTH, false);
    retrace();
    third.button(SDL_GAMEPAD_BUTTON_NORTH, true);
    retrace();
    EXPECT_EQ(kiln::pad::port_controller(0), source(third));

    // A controller serving another port never takes port 1.
    kiln::pad::set_port_controller(1, source(second));
    second.axis(SDL_GAMEPAD_AXIS_LEFTY, 0);
    retrace();
    second.button(SDL_GAMEPAD_BUTTON_SOUTH, true);
    retrace();
    EXPECT_EQ(kiln::pad::port_controller(0), source(third));
    EXPECT_EQ(kiln::pad::port_controller(1), source(second));
    EXPECT_EQ(port(1).buttons, 0x0180);
}

TEST_F(Input, PortOnesControllerKindFollowsItsSdlType) {
    for (int type = 0; type < 13; ++type) {
        EXPECT_EQ(input::isPlayStation(type), type >= 4 && type <= 6) << type;
        EXPECT_EQ(input::isNintendoSwitch(type), type >= 7 && type <= 10) << type;
        EXPECT_EQ(input::isGameCube(type), type == 11) << type;
    }
    start();
    retrace();
    EXPECT_FALSE(input::port1PlayStation());
    VirtualPad& ps4 = attach(PadDesc("PS4 Controller", 0x054C, 0x09CC));
    retrace();
    EXPECT_TRUE(input::port1PlayStation());
    EXPECT_FALSE(input::port1NintendoSwitch());
    detach(ps4);
    attach(PadDesc("Pro Controller", 0x057E, 0x2009));
    retrace();
    EXPECT_FALSE(input::port1PlayStation());
    EXPECT_TRUE(input::port1NintendoSwitch());
}

TEST_F(Input, ScriptedPressesFollowTheScriptClock) {
    setenv("CVN_INPUT", "0:KEY_Return,10:SUP,30:RT200,40:LT50*2,40:LT90*1,120:A*3,200:KEY_NoSuchKey,300X:B,400:B", 1);
    start();
    std::map<int, Port> seen;
    std::vector<std::string> keys;
    for (int poll = 1; poll <= 410; ++poll) {
        pump();
        input::poll();
        if (poll <= 16 || (poll >= 28 && poll <= 42) || (poll >= 118 && poll <= 124) || poll == 405) seen[poll] = port(0);
        SDL_Event e;
        while (SDL_PeepEvents(&e, 1, SDL_GETEVENT, SDL_EVENT_KEY_DOWN, SDL_EVENT_KEY_UP) == 1) {
            keys.push_back(fmt::format("{} {} {} at {}", e.type == SDL_EVENT_KEY_DOWN ? "down" : "up",
                                       SDL_GetScancodeName(e.key.scancode), SDL_GetKeyName(e.key.key), poll));
        }
    }
    // The first poll is script frame 1.
    EXPECT_THAT(keys, ElementsAre("down Return Return at 1", "up Return Return at 6"));
    for (int f = 1; f <= 16; ++f) {
        Port want = kNeutral;
        if (f >= 10 && f < 16) want.y = 0x80 + 127;  // scripted values bypass the shaping
        EXPECT_EQ(seen[f], want) << "frame " << f;
    }
    for (int f = 28; f <= 42; ++f) {
        Port want = kNeutral;
        if (f >= 30 && f < 36) want.r = 200;
        if (f >= 40 && f < 42) want.l = f == 40 ? 90 : 50;  // the largest of the presses at a frame
        EXPECT_EQ(seen[f], want) << "frame " << f;
    }
    for (int f = 118; f <= 124; ++f) EXPECT_EQ(seen[f], f >= 120 && f < 123 ? pressed(0x0100) : kNeutral) << "frame " << f;
    EXPECT_EQ(seen[405], kNeutral) << "the item without its colon ended the script";
}

TEST_F(Input, TheSourcesOfAPollComeInTheirOrder) {
    setenv("CVN_INPUT", "1:A*100", 1);
    start();
    VirtualPad& pad = ready(PadDesc("Generic", 0x1234, 0x5678));
    pad.button(SDL_GAMEPAD_BUTTON_NORTH, true);  // Y
    pad.axis(SDL_GAMEPAD_AXIS_LEFTX, 32767);
    s_mute = true;
    s_touch = true;
    s_calls.clear();
    retrace();
    // The gyro gets the shaped pads, the mute comes after it and before the touch controls, the script last.
    EXPECT_THAT(s_calls, ElementsAre("gyro fresh sees buttons 0800 stick 87", "touch sees buttons 0000 stick 87"));
    EXPECT_EQ(port(0).buttons, 0x0080 | 0x0200 | 0x0100) << "touch and script presses survive the mute";
    EXPECT_EQ(port(0).x, 0x80 + 87);
    s_calls.clear();
    {
        LockHolder scan;
        retrace();
    }
    EXPECT_THAT(s_calls, ElementsAre("gyro reused sees buttons 0800 stick 87", "touch sees buttons 0000 stick 87"));
}

TEST_F(Input, AtAFasterRetraceTheScriptRunsOnItsOwnClock) {
    setenv("CVN_INPUT", "10:A", 1);
    rt::viSetRate(120);
    start();
    std::vector<int> held;
    for (int poll = 1; poll <= 40; ++poll) {
        retrace();
        if (port(0).buttons & 0x0100) held.push_back(poll);
    }
    ASSERT_EQ(held.size(), 12u) << "6 frames of 59.94 Hz are 12 polls at 120 Hz";
    EXPECT_EQ(held.front(), 21);
}

TEST_F(Input, InvertedYWhileFlyingAppliesToStickAndScript) {
    rt::settings::get().invert_y = true;
    start();
    VirtualPad& pad = ready(PadDesc("Generic", 0x1234, 0x5678));
    pad.axis(SDL_GAMEPAD_AXIS_LEFTY, -32768);
    retrace();
    EXPECT_EQ(port(0).y, 0x80 + 87) << "not flying";
    s_flying = true;
    retrace();
    EXPECT_EQ(port(0).y, 0x80 - 87);
}

TEST_F(Input, ControllerSetUpMovesTheClicksAndTheRollForBumperClicks) {
    rt::settings::get().bumper_clicks = true;
    start();
    VirtualPad& pad = attach(PadDesc("Generic", 0x1234, 0x5678));
    const kiln::pad::Controls& c = kiln::pad::controls();
    const std::string threshold = fmt::format("{:.4f}", kiln::pad::kDefaultTriggerThreshold);
    ASSERT_THAT(bound(pad, c.z), ElementsAre("b10@0.5000")) << "a fresh controller rolls on RB";
    ASSERT_TRUE(kiln::pad::profile(target(pad))->settings.useDeadzones);
    retrace();
    EXPECT_THAT(bound(pad, c.l), ElementsAre("b9@0.5000"));
    EXPECT_THAT(bound(pad, c.r), ElementsAre("b10@0.5000"));
    EXPECT_THAT(bound(pad, c.z), ElementsAre("b8@0.5000"));
    EXPECT_FALSE(kiln::pad::profile(target(pad))->settings.useDeadzones) << "the shaping's dead zones replace the pad layer's";
    EXPECT_TRUE(input::port1EmulatedTriggers());

    pad.button(SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER, true);
    trigger(pad, SDL_GAMEPAD_AXIS_RIGHT_TRIGGER, 32767);
    retrace();
    EXPECT_EQ(port(0).buttons, 0x0080 | 0x0020) << "RB clicks R";
    EXPECT_EQ(port(0).r, 180);
    pad.button(SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER, false);
    retrace();
    EXPECT_EQ(port(0).buttons, 0x0080) << "the whole trigger pull is analog";
    EXPECT_EQ(port(0).r, 170);

    rt::settings::get().bumper_clicks = false;
    retrace();
    EXPECT_TRUE(bound(pad, c.l).empty()) << "no clicks of their own: the triggers click them";
    EXPECT_TRUE(bound(pad, c.r).empty());
    EXPECT_THAT(bound(pad, c.z), ElementsAre("b10@0.5000", "b9@0.5000"));
    trigger(pad, SDL_GAMEPAD_AXIS_RIGHT_TRIGGER, 0);
    retrace();
    trigger(pad, SDL_GAMEPAD_AXIS_RIGHT_TRIGGER, 31000);
    retrace();
    EXPECT_EQ(port(0).buttons, 0x0080) << "below the profile's click point";
    EXPECT_EQ(port(0).r, 169) << "byte 241: (241 / 255 - 0.04) / 0.9106821 * 140 + 30";
    trigger(pad, SDL_GAMEPAD_AXIS_RIGHT_TRIGGER, 31200);
    retrace();
    EXPECT_EQ(port(0).buttons, 0x0080 | 0x0020) << "the pull past " << threshold << " clicks R again";
}

TEST_F(Input, ARebindAtHalfTravelMovesToTheThresholdAndGameCubePadsAreLeftAlone) {
    start();
    VirtualPad& pad = attach(PadDesc("Generic", 0x1234, 0x5678));
    const kiln::pad::Controls& c = kiln::pad::controls();
    ASSERT_TRUE(kiln::pad::rebind(target(pad), c.r,
                                  PhysicalInput{0, SDL_GAMEPAD_AXIS_RIGHT_TRIGGER, PhysicalInput::Positive, PhysicalInput::GamepadAxis},
                                  kiln::pad::ConflictPolicy::Keep));
    ASSERT_THAT(bound(pad, c.r), ElementsAre("a5@0.5000"));
    retrace();
    EXPECT_THAT(bound(pad, c.r), ElementsAre(fmt::format("a5@{:.4f}", kiln::pad::kDefaultTriggerThreshold)));

    // A GameCube controller's triggers are its own: no reshaping, no bumper clicks.
    rt::settings::get().bumper_clicks = true;
    detach(pad);
    VirtualPad& gc = attach(PadDesc("NSO GameCube", 0x057E, 0x2073));
    const std::vector<std::string> z = bound(gc, c.z);
    const std::vector<std::string> l = bound(gc, c.l);
    retrace();
    ASSERT_EQ(kiln::pad::port_controller(0), source(gc));
    EXPECT_EQ(bound(gc, c.z), z);
    EXPECT_EQ(bound(gc, c.l), l);
    EXPECT_FALSE(input::port1EmulatedTriggers());
    trigger(gc, SDL_GAMEPAD_AXIS_LEFT_TRIGGER, 16384);
    retrace();
    EXPECT_EQ(port(0).l, 128) << "the pad layer's byte, not reshaped";
}

TEST_F(Input, HalfPressesAreRescaledWhenTheSettingChanges) {
    start();
    VirtualPad& pad = attach(PadDesc("Generic", 0x1234, 0x5678));
    retrace();
    const kiln::pad::Controls& c = kiln::pad::controls();
    Binding half;
    half.input = {0, SDL_GAMEPAD_BUTTON_WEST, PhysicalInput::FullAxis, PhysicalInput::GamepadButton};
    half.scale = 0.5f;
    Binding full = half;
    full.input.code = SDL_GAMEPAD_BUTTON_NORTH;
    full.scale = 1.0f;
    ASSERT_TRUE(kiln::pad::set_binding(target(pad), c.trigger_l, {half, full}));
    rt::settings::get().trigger_half = 90;
    input::rescaleHalfPresses();
    std::vector<float> scales;
    for (const Binding& b : kiln::pad::bindings_for_control(target(pad), c.trigger_l)) scales.push_back(b.scale);
    EXPECT_THAT(scales, ElementsAre(input::halfPressScale(), 1.0f));
    // The keyboard's half-press keys too: key 3 is L at half.
    std::vector<float> keyboardScales;
    for (const Binding& b : kiln::pad::bindings_for_control(keyboard(0), c.trigger_l)) keyboardScales.push_back(b.scale);
    EXPECT_THAT(keyboardScales, ElementsAre(1.0f, input::halfPressScale()));
    pad.button(SDL_GAMEPAD_BUTTON_WEST, true);
    retrace();
    EXPECT_EQ(port(0).l, 156) << "a half press at trigger_half 90";
}

TEST_F(Input, PlainJoysticksGetAGenericLayout) {
    EXPECT_EQ(input::detail::genericMapping("0300abcd", "Corvane, test, stick", 4, 8, 1),
              "0300abcd,Corvane test stick,leftx:a0,lefty:a1,rightx:a2,righty:a3,a:b0,b:b1,x:b2,y:b3,leftshoulder:b4,"
              "rightshoulder:b5,back:b6,start:b7,dpup:h0.1,dpright:h0.2,dpdown:h0.4,dpleft:h0.8");
    EXPECT_EQ(input::detail::genericMapping("g", "n", 9, 12, 0),
              "g,n,leftx:a0,lefty:a1,rightx:a2,righty:a3,lefttrigger:a4,righttrigger:a5,a:b0,b:b1,x:b2,y:b3,"
              "leftshoulder:b4,rightshoulder:b5,back:b6,start:b7,leftstick:b8,rightstick:b9");

    start();
    auto plain = [](const char* name, uint16_t axes) {
        SDL_VirtualJoystickDesc desc;
        SDL_INIT_INTERFACE(&desc);
        desc.type = SDL_JOYSTICK_TYPE_FLIGHT_STICK;
        desc.vendor_id = 0x045E;
        desc.product_id = axes == 1 ? 0x0039 : 0x0038;
        desc.naxes = axes;
        desc.nbuttons = 8;
        desc.nhats = 1;
        desc.name = name;
        const SDL_JoystickID id = SDL_AttachVirtualJoystick(&desc);
        EXPECT_NE(id, 0u) << SDL_GetError();
        return id;
    };
    const SDL_JoystickID stick = plain("Corvane, test flight stick", 4);
    const SDL_JoystickID knob = plain("Corvane knob", 1);
    VirtualPad& gamepad = attach(PadDesc("Generic", 0x1234, 0x5678));
    char* before = SDL_GetGamepadMappingForID(gamepad.id);
    ASSERT_NE(before, nullptr);
    ASSERT_FALSE(SDL_IsGamepad(stick));
    input::detail::mapPlainJoysticks();
    EXPECT_TRUE(SDL_IsGamepad(stick));
    EXPECT_FALSE(SDL_IsGamepad(knob)) << "fewer than two axes";
    char* mapping = SDL_GetGamepadMappingForID(stick);
    ASSERT_NE(mapping, nullptr);
    EXPECT_THAT(std::string(mapping), ::testing::HasSubstr("Corvane test flight stick,"));
    SDL_free(mapping);
    char* after = SDL_GetGamepadMappingForID(gamepad.id);
    EXPECT_STREQ(after, before) << "a joystick SDL already knows as a gamepad keeps its layout";
    SDL_free(after);
    SDL_free(before);

    // SDL now reports it as a gamepad: it arrives through the ordinary events and plays on a port.
    for (uint32_t p = 0; p < 4; ++p) kiln::pad::clear_port(p);
    retrace();
    const uint64_t stickSource = kiln::input::source_for_gamepad(stick);
    ASSERT_NE(stickSource, 0u);
    ASSERT_TRUE(kiln::pad::set_port_controller(0, stickSource));
    retrace();
    SDL_Joystick* j = SDL_OpenJoystick(stick);
    SDL_SetJoystickVirtualButton(j, 0, true);
    SDL_SetJoystickVirtualAxis(j, 0, 32767);
    SDL_SetJoystickVirtualHat(j, 0, SDL_HAT_UP);
    retrace();
    EXPECT_EQ(port(0).buttons, 0x0080 | 0x0100 | 0x0008) << "button 1 is A, the hat's up is the d-pad's";
    EXPECT_EQ(port(0).x, 0x80 + 87);
    SDL_CloseJoystick(j);
    SDL_DetachVirtualJoystick(stick);
    SDL_DetachVirtualJoystick(knob);
}

TEST_F(Input, RumbleSendsOnlyChangesAndWaitsForABusyLock) {
    VirtualPad& pad = attach(PadDesc("Generic", 0x1234, 0x5678));
    input::rumble(0, 1);
    EXPECT_TRUE(pad.rumbles.empty()) << "pads are off until input starts";
    start();
    retrace();
    pad.rumbles.clear();
    input::rumble(4, 1);
    input::rumble(-1, 1);
    input::rumble(0, 1);
    input::rumble(0, 1);
    const Rumble on{32767, 32767};  // the profile's intensities of one half
    EXPECT_THAT(pad.rumbles, ElementsAre(on)) << "one start, sent at once";
    retrace();
    input::rumble(0, 0);
    EXPECT_THAT(pad.rumbles, ElementsAre(on, Rumble{0, 0}));

    // With the lock held by a scan the wish waits for the next poll that gets the lock; the last wish wins.
    pad.rumbles.clear();
    {
        LockHolder scan;
        input::rumble(0, 1);
        input::rumble(0, 2);
        input::rumble(0, 1);
        pad.button(SDL_GAMEPAD_BUTTON_SOUTH, true);
        retrace();
        EXPECT_TRUE(pad.rumbles.empty());
        EXPECT_EQ(port(0).buttons, 0x0080) << "the poll reused the records read before the scan";
        scan.release();
        retrace();
        EXPECT_THAT(pad.rumbles, ElementsAre(on));
        EXPECT_EQ(port(0).buttons, 0x0180);
    }
    // A busy lock reuses the last records, shaped, so a held stick does not spring back.
    pad.axis(SDL_GAMEPAD_AXIS_LEFTX, 32767);
    retrace();
    LockHolder scan;
    pad.axis(SDL_GAMEPAD_AXIS_LEFTX, 0);
    pad.button(SDL_GAMEPAD_BUTTON_SOUTH, false);
    retrace();
    EXPECT_EQ(port(0), (Port{1, 0x0180, 0x80 + 87, 0x80, 0x80, 0x80, 0, 0}));
    input::TriggerView view;
    view.leftValue = 99;
    EXPECT_EQ(input::port1Triggers(view), -1);
    EXPECT_EQ(view.leftValue, 99) << "left unchanged";
}

TEST_F(Input, TheTriggerViewShowsWhatPortOneSends) {
    input::TriggerView view;
    EXPECT_EQ(input::port1Triggers(view), 0) << "input not started";
    start();
    EXPECT_EQ(input::port1Triggers(view), 0) << "no controller on port 1";
    VirtualPad& pad = ready(PadDesc("Generic", 0x1234, 0x5678));
    trigger(pad, SDL_GAMEPAD_AXIS_LEFT_TRIGGER, 16384);
    trigger(pad, SDL_GAMEPAD_AXIS_RIGHT_TRIGGER, 32767);
    retrace();
    ASSERT_EQ(input::port1Triggers(view), 1);
    EXPECT_NEAR(view.leftRaw, 16384.0f / 32767.0f, 1e-6f);
    EXPECT_FLOAT_EQ(view.rightRaw, 1.0f);
    EXPECT_EQ(view.leftValue, 101);
    EXPECT_EQ(view.rightValue, 180);
    EXPECT_FALSE(view.leftClick);
    EXPECT_TRUE(view.rightClick);
    EXPECT_FLOAT_EQ(view.leftThreshold, kiln::pad::kDefaultTriggerThreshold);
}

// ---------------------------------------------------------------------------------------------------------------
// End to end: a virtual joystick, the poll, the serial interface and a guest program.

using namespace ppc;

constexpr uint32_t kCode = 0x80010000;
constexpr uint32_t kData = 0x80100000;
constexpr uint32_t lwz(uint32_t rd, uint32_t ra, int32_t d) { return dForm(32, rd, ra, uint32_t(d) & 0xFFFF); }
constexpr uint32_t stw(uint32_t rs, uint32_t ra, int32_t d) { return dForm(36, rs, ra, uint32_t(d) & 0xFFFF); }
constexpr uint32_t ori(uint32_t ra, uint32_t rs, uint32_t v) { return dForm(24, rs, ra, v); }

class InputToGuest : public Input {
protected:
    void SetUp() override {
        Input::SetUp();
        ASSERT_TRUE(rt::memInit());
        rt::state::Reader none(nullptr, 0);
        rt::hwLoadState(none);
        rt::siResetPorts();
    }
    void run(std::vector<uint32_t> words) {
        words.push_back(kBlr);
        uint32_t at = kCode;
        for (uint32_t w : words) {
            rt::wr32(at, w);
            at += 4;
        }
        rt::Ctx& ctx = rt::curCtx();
        ctx.gpr[1] = 0x80F00000;
        rt::interpret(ctx, kCode);
    }
    // The retrace's order: the serial poll reports what the previous input poll wrote.
    static void guestRetrace() {
        rt::siPollAll();
        retrace();
    }
};

TEST_F(InputToGuest, APressReachesTheGuestAtTheNextRetraceAndItsRumbleTheJoystick) {
    // The guest's pad library: enable the poll of channels 0 and 1, then after a retrace read channel 0's input buffer
    // and the status register.
    const std::vector<uint32_t> enable = {addis(4, 0, -0x3400), ori(4, 4, 0x6400), li(5, 0xC0), stw(5, 4, 0x30)};
    const std::vector<uint32_t> readPads = {addis(4, 0, -0x3400), ori(4, 4, 0x6400), addis(6, 0, -0x7FF0),
                                            lwz(5, 4, 0x38), stw(5, 6, 0x10),
                                            lwz(5, 4, 0x04), stw(5, 6, 0x00), lwz(5, 4, 0x08), stw(5, 6, 0x04)};
    start();
    run(enable);
    VirtualPad& p = ready(PadDesc("Generic", 0x1234, 0x5678));
    guestRetrace();
    p.button(SDL_GAMEPAD_BUTTON_SOUTH, true);
    p.button(SDL_GAMEPAD_BUTTON_START, true);
    p.axis(SDL_GAMEPAD_AXIS_LEFTX, -32768);
    trigger(p, SDL_GAMEPAD_AXIS_LEFT_TRIGGER, 16384);
    guestRetrace();
    run(readPads);
    EXPECT_EQ(rt::rd32(kData) >> 16, 0x0080u) << "the serial poll ran before this retrace's input poll";
    guestRetrace();
    run(readPads);
    const uint32_t buttons = PAD_BUTTON_A | PAD_BUTTON_START | 0x0080;
    EXPECT_EQ(rt::rd32(kData + 0x00), buttons << 16 | uint32_t(0x80 - 87) << 8 | 0x80) << "buttons, stick X, stick Y";
    EXPECT_EQ(rt::rd32(kData + 0x04), 0x8080u << 16 | 101u << 8 | 0) << "C-stick, triggers";
    EXPECT_EQ(rt::rd32(kData + 0x10) & (1u << 29), 1u << 29) << "channel 0 has fresh input";
    EXPECT_EQ(rt::rd32(kData + 0x10) & (1u << 19), 1u << 19) << "channel 1 answers no controller";

    // The origin the pad library asks for (command 0x41) is the centre the sticks at rest report.
    run({addis(4, 0, -0x3400), ori(4, 4, 0x6400), addis(6, 0, -0x7FF0), addis(5, 0, 0x4100), stw(5, 4, 0x80),
         li(5, 1), stw(5, 4, 0x34), lwz(5, 4, 0x80), stw(5, 6, 0x20), lwz(5, 4, 0x84), stw(5, 6, 0x24)});
    EXPECT_EQ(rt::rd32(kData + 0x20) & 0xFF, rt::rd32(kData) & 0xFF) << "stick Y at rest is the origin's";
    EXPECT_EQ(rt::rd32(kData + 0x24) >> 16, rt::rd32(kData + 0x04) >> 16) << "C-stick at rest is the origin's";

    // The release reaches the guest at the retrace after next, as the press did.
    p.button(SDL_GAMEPAD_BUTTON_SOUTH, false);
    guestRetrace();
    guestRetrace();
    run(readPads);
    EXPECT_EQ(rt::rd32(kData) >> 16, uint32_t{PAD_BUTTON_START | 0x0080});

    // The guest starts channel 0's motor with an output buffer and the status register's write bit; the joystick
    // rumbles at the profile's strength at once, and stops on the guest's stop.
    p.rumbles.clear();
    const auto motor = [&](uint32_t bits) {
        run({addis(4, 0, -0x3400), ori(4, 4, 0x6400), addis(5, 0, 0x0040), ori(5, 5, 0x0300 | bits), stw(5, 4, 0x00),
             addis(5, 0, -0x8000), stw(5, 4, 0x38)});
    };
    motor(PAD_MOTOR_RUMBLE);
    EXPECT_THAT(p.rumbles, ElementsAre(Rumble{32767, 32767}));
    motor(PAD_MOTOR_RUMBLE);
    EXPECT_EQ(p.rumbles.size(), 1u) << "the same command again is not sent";
    motor(PAD_MOTOR_STOP);
    EXPECT_THAT(p.rumbles, ElementsAre(Rumble{32767, 32767}, Rumble{0, 0}));
}

}  // namespace
