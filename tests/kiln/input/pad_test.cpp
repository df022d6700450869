// The PAD C interface on virtual joysticks: the four status records against values computed here from the
// joystick's raw axes and the default bindings, errors for empty ports, the rumble mask and motor commands, the LED,
// and the clamps.
#include "pad_fixture.h"

#include "kiln/input/pad.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace {

using input_test::PadDesc;
using input_test::VirtualPad;
namespace pad = kiln::pad;
using ::testing::ElementsAre;
using Rumble = std::pair<uint16_t, uint16_t>;

// Every rumble the pad interface asks of the gamepad layer, with the duration the device itself does not show.
struct Sent {
    uint16_t low, high, duration;
    uint32_t instance = 0;
    bool operator==(const Sent& o) const { return low == o.low && high == o.high && duration == o.duration; }
};
std::vector<Sent> s_sent;

}  // namespace

extern "C" void __real__ZN4kiln7gamepad17controller_rumbleEjttt(uint32_t, uint16_t, uint16_t, uint16_t);
extern "C" void __wrap__ZN4kiln7gamepad17controller_rumbleEjttt(uint32_t id, uint16_t low, uint16_t high, uint16_t ms) {
    s_sent.push_back({low, high, ms, id});
    __real__ZN4kiln7gamepad17controller_rumbleEjttt(id, low, high, ms);
}

namespace {

// The stick byte the default bindings give for a raw SDL axis position: the profile's dead zone, then x 127
// rounded half away from zero. SDL's Y grows downward, the pad's up is positive.
int stick_byte(int16_t raw, bool y) {
    float v = static_cast<float>(raw) / 32767.0f;
    if (std::fabs(v) <= 8000.0f / 32767.0f) v = 0.0f;
    if (y) v = -v;
    return std::clamp(static_cast<int>(std::lround(v * 127.0f)), -127, 127);
}

int trigger_byte(int16_t raw) { return std::clamp(static_cast<int>(std::lround(raw / 32767.0f * 255.0f)), 0, 255); }

class Pad : public input_test::PadTest {
protected:
    void SetUp() override {
        PadTest::SetUp();
        PADInit();
    }
    std::array<PADStatus, 4> read(uint32_t* mask = nullptr) {
        std::array<PADStatus, 4> status;
        std::memset(status.data(), 0x5A, sizeof(status));  // every byte must be written
        const uint32_t m = PADRead(status.data());
        if (mask != nullptr) *mask = m;
        return status;
    }
};

TEST(PadBeforeInit, ReadIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    PADStatus status[4];
    EXPECT_DEATH(PADRead(status), "PADRead called before PADInit\\(\\)!");
}

TEST_F(Pad, RecordsFollowTheJoystickAndEmptyPortsReportNoController) {
    VirtualPad& p = attach(PadDesc("Generic", 0x1234, 0x5678));
    const int16_t lx = 20000, ly = -12000, rx = -32768, ry = 5000, lt = 0, rt = 32767;
    p.button(SDL_GAMEPAD_BUTTON_SOUTH, true);
    p.button(SDL_GAMEPAD_BUTTON_DPAD_LEFT, true);
    p.button(SDL_GAMEPAD_BUTTON_BACK, true);
    p.axis(SDL_GAMEPAD_AXIS_LEFTX, lx);
    p.axis(SDL_GAMEPAD_AXIS_LEFTY, ly);
    p.axis(SDL_GAMEPAD_AXIS_RIGHTX, rx);
    p.axis(SDL_GAMEPAD_AXIS_RIGHTY, ry);
    p.axis(SDL_GAMEPAD_AXIS_LEFT_TRIGGER, lt);
    p.axis(SDL_GAMEPAD_AXIS_RIGHT_TRIGGER, rt);
    pump();
    // What SDL's gamepad layer makes of the joystick's axes (it maps trigger axes onto 0..32767) is the input here.
    SDL_Gamepad* g = kiln::gamepad::g_GameControllers.at(p.id).gamepad;
    auto at = [g](SDL_GamepadAxis a) { return SDL_GetGamepadAxis(g, a); };
    uint32_t mask = 0;
    const auto s = read(&mask);
    EXPECT_EQ(mask, 0x80000000u) << "only port 0's controller can rumble";
    EXPECT_EQ(s[0].err, PAD_ERR_NONE);
    // Emulated triggers: the right trigger is past the default threshold, so R is down and reads 180.
    EXPECT_EQ(s[0].button, PAD_BUTTON_A | PAD_BUTTON_LEFT | PAD_TRIGGER_R);
    EXPECT_EQ(s[0].extraButtons, 0x2000u);
    EXPECT_EQ(at(SDL_GAMEPAD_AXIS_LEFTX), lx);
    EXPECT_EQ(s[0].stickX, stick_byte(at(SDL_GAMEPAD_AXIS_LEFTX), false));
    EXPECT_EQ(s[0].stickY, stick_byte(at(SDL_GAMEPAD_AXIS_LEFTY), true));
    EXPECT_EQ(s[0].substickX, stick_byte(at(SDL_GAMEPAD_AXIS_RIGHTX), false));
    EXPECT_EQ(s[0].substickY, stick_byte(at(SDL_GAMEPAD_AXIS_RIGHTY), true));
    EXPECT_EQ(s[0].substickY, 0) << "inside the dead zone";
    EXPECT_EQ(s[0].triggerL, trigger_byte(at(SDL_GAMEPAD_AXIS_LEFT_TRIGGER)));
    EXPECT_LT(at(SDL_GAMEPAD_AXIS_LEFT_TRIGGER), 31151) << "L stays up below the trigger threshold";
    EXPECT_EQ(s[0].triggerR, 180);
    EXPECT_EQ(s[0].analogA, 0);
    EXPECT_EQ(s[0].analogB, 0);
    EXPECT_EQ(s[0].padding, 0);
    for (int port = 1; port < 4; ++port) {
        PADStatus empty{};
        empty.err = PAD_ERR_NO_CONTROLLER;
        EXPECT_EQ(std::memcmp(&s[port], &empty, sizeof(empty)), 0) << port;
    }

    // Gone, the port reads no controller; back, it reads again.
    p.button(SDL_GAMEPAD_BUTTON_SOUTH, false);
    detach(p);
    EXPECT_EQ(read(&mask)[0].err, PAD_ERR_NO_CONTROLLER);
    EXPECT_EQ(mask, 0u);
}

TEST_F(Pad, SecondControllerOnAnAutomaticPortAndItsIndex) {
    pad::set_port_auto(1);
    VirtualPad& a = attach(PadDesc("Pad A", 0x1111, 0x0001));
    PadDesc quiet("Pad B", 0x2222, 0x0002);
    quiet.rumble = false;
    VirtualPad& b = attach(quiet, [](VirtualPad& unopened) {
        SDL_SetBooleanProperty(SDL_GetJoystickProperties(unopened.joystick()), SDL_PROP_JOYSTICK_CAP_RUMBLE_BOOLEAN, false);
    });
    b.button(SDL_GAMEPAD_BUTTON_NORTH, true);
    pump();
    uint32_t mask = 0;
    const auto s = read(&mask);
    EXPECT_EQ(mask, 0x80000000u) << "B cannot rumble";
    EXPECT_EQ(s[0].button, 0);
    EXPECT_EQ(s[1].button, PAD_BUTTON_Y);
    EXPECT_EQ(s[1].err, PAD_ERR_NONE);
    EXPECT_EQ(PADCount(), 2u);
    const int32_t index = PADGetIndexForPort(1);
    ASSERT_GE(index, 0);
    EXPECT_EQ(PADGetSDLGamepadForIndex(static_cast<uint32_t>(index)), kiln::gamepad::g_GameControllers.at(b.id).gamepad);
    EXPECT_EQ(PADGetIndexForPort(2), -1);
    uint32_t vid = 1, pid = 1;
    PADGetVidPid(1, &vid, &pid);
    EXPECT_EQ(vid, 0x2222u);
    EXPECT_EQ(pid, 0x0002u);
    PADGetVidPid(3, &vid, &pid);
    EXPECT_EQ(vid, 0u);
    // Moving A to port 1 by its index leaves port 0 without a wish.
    const int32_t aIndex = PADGetIndexForPort(0);
    PADSetPortForIndex(static_cast<uint32_t>(aIndex), 1);
    EXPECT_EQ(PADGetIndexForPort(1), aIndex);
    EXPECT_EQ(pad::port_preference(0).state, pad::PortPreference::State::None);
    PADClearPort(1);
    EXPECT_EQ(PADGetIndexForPort(1), -1);
    (void)a;
}

TEST_F(Pad, MotorCommandsByControllerKind) {
    const struct {
        const char* name;
        uint16_t vendor, product;
        std::vector<Sent> sent;  // stop, rumble, stop hard; an unknown command sends nothing
    } cases[] = {
        {"GameCube Adapter", 0x057E, 0x0337, {{0, 1, 0}, {1, 1, 0}, {0, 0, 0}}},
        // The profile's default intensity 0.5 x 65535, truncated.
        {"Generic", 0x1234, 0x5678, {{0, 0, 1}, {32767, 32767, 0}, {0, 0, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualPad& p = attach(PadDesc(c.name, c.vendor, c.product));
        s_sent.clear();
        for (uint32_t command : {0u, 1u, 2u, 3u}) PADControlMotor(0, command);
        EXPECT_EQ(s_sent, c.sent);
        for (const Sent& sent : s_sent) EXPECT_EQ(sent.instance, p.id);
        detach(p);
    }
    // A changed intensity reaches the next rumble through the profile.
    VirtualPad& p = attach(PadDesc("Generic", 0x1234, 0x5678));
    EXPECT_TRUE(PADSupportsRumbleIntensity(0));
    ASSERT_TRUE(PADSetRumbleIntensity(0, 1000, 65535));
    uint16_t low = 0, high = 0;
    ASSERT_TRUE(PADGetRumbleIntensity(0, &low, &high));
    EXPECT_EQ(low, static_cast<uint16_t>(static_cast<float>(1000) / 65535.0f * 65535.0f));
    EXPECT_EQ(high, 65535);
    p.rumbles.clear();
    PADControlMotor(0, PAD_MOTOR_RUMBLE);
    EXPECT_THAT(p.rumbles, ElementsAre(Rumble{low, 65535}));
    // No controller on the port and no motor in the machine: nothing happens.
    p.rumbles.clear();
    PADControlMotor(1, PAD_MOTOR_RUMBLE);
    EXPECT_TRUE(p.rumbles.empty());
    EXPECT_FALSE(PADSupportsRumbleIntensity(1));
    EXPECT_FALSE(PADCanForceDeviceRumble(0)) << "the machine has no motor in this build";
}

TEST_F(Pad, TheLedColourIsSentOncePerChange) {
    PadDesc desc("Lit Pad", 0x054C, 0x0CE6);
    desc.led = true;
    VirtualPad& p = attach(desc);
    p.leds.clear();
    read();
    read();
    EXPECT_THAT(p.leds, ElementsAre(std::array<uint8_t, 3>{255, 255, 255}));
    ASSERT_TRUE(PADSetColor(0, 10, 20, 30));
    uint8_t r = 0, g = 0, b = 0;
    ASSERT_TRUE(PADGetColor(0, &r, &g, &b));
    EXPECT_EQ((std::array<uint8_t, 3>{r, g, b}), (std::array<uint8_t, 3>{10, 20, 30}));
    read();
    read();
    EXPECT_EQ(p.leds.size(), 2u);
    EXPECT_EQ(p.leds.back(), (std::array<uint8_t, 3>{10, 20, 30}));
    EXPECT_TRUE(PADHasLED(0));
    EXPECT_FALSE(PADSetColor(1, 1, 2, 3));
}

TEST_F(Pad, NamesAndRawQueries) {
    VirtualPad& p = attach(PadDesc("Generic", 0x1234, 0x5678));
    EXPECT_STREQ(PADGetButtonName(PAD_BUTTON_START), "Start");
    EXPECT_STREQ(PADGetButtonName(PAD_TRIGGER_Z), "Z");
    EXPECT_EQ(PADGetButtonName(0x0003), nullptr);
    EXPECT_EQ(PADGetNativeButtonPressed(0), -1);
    p.button(SDL_GAMEPAD_BUTTON_DPAD_DOWN, true);
    p.button(SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER, true);
    p.axis(SDL_GAMEPAD_AXIS_RIGHTY, -20000);
    pump();
    EXPECT_EQ(PADGetNativeButtonPressed(0), SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER);
    const PADNativeAxis pulled = PADGetNativeAxisPulled(0);
    EXPECT_EQ(pulled.nativeAxis, SDL_GAMEPAD_AXIS_RIGHTY);
    EXPECT_EQ(pulled.nativeDirection, -1);
    EXPECT_EQ(PADGetNativeAxisPulled(4).nativeAxis, -1);
    EXPECT_STREQ(PADGetName(0), SDL_GetGamepadName(kiln::gamepad::g_GameControllers.at(p.id).gamepad));
    EXPECT_EQ(PADGetName(2), nullptr);
    EXPECT_EQ(PADGetControllerType(0), SDL_GAMEPAD_TYPE_STANDARD);
    EXPECT_FALSE(PADIsGCAdapter(0));
    EXPECT_EQ(PADGetBatteryState(3, nullptr), -1);
}

TEST(PadClamp, SticksAndTriggersToTheConsoleRanges) {
    // An independent model of the console's clamp: dead zone, rescale, octagon limit; triggers 30..180 to 0..150.
    auto model = [](int x, int y, int max, int xy, int min, int& ox, int& oy) {
        int ax = std::abs(x) <= min ? 0 : (std::abs(x) - min) * max / (127 - min);
        int ay = std::abs(y) <= min ? 0 : (std::abs(y) - min) * max / (127 - min);
        const int d = ax >= ay ? xy * ax + (max - xy) * ay : xy * ay + (max - xy) * ax;
        if (d > xy * max) {
            ax = ax * xy * max / d;
            ay = ay * xy * max / d;
        }
        ox = x < 0 ? -ax : ax;
        oy = y < 0 ? -ay : ay;
    };
    const int sticks[][2] = {{0, 0}, {15, -15}, {16, 0}, {127, 0}, {-127, -127}, {90, 60}, {-40, 100}, {127, 127}};
    const int triggers[] = {0, 30, 31, 100, 179, 180, 255};
    for (const auto& st : sticks) {
        for (int t : triggers) {
            PADStatus s[4] = {};
            s[0].stickX = static_cast<int8_t>(st[0]);
            s[0].stickY = static_cast<int8_t>(st[1]);
            s[0].substickX = static_cast<int8_t>(st[1]);
            s[0].substickY = static_cast<int8_t>(st[0]);
            s[0].triggerL = static_cast<uint8_t>(t);
            s[1] = s[0];
            s[1].err = PAD_ERR_NO_CONTROLLER;
            PADClamp(s);
            int x = 0, y = 0;
            model(st[0], st[1], 72, 40, 15, x, y);
            EXPECT_EQ(s[0].stickX, x) << st[0] << "," << st[1];
            EXPECT_EQ(s[0].stickY, y) << st[0] << "," << st[1];
            model(st[1], st[0], 59, 31, 15, x, y);
            EXPECT_EQ(s[0].substickX, x);
            EXPECT_EQ(s[0].substickY, y);
            EXPECT_EQ(s[0].triggerL, t <= 30 ? 0 : std::min(t, 180) - 30);
            EXPECT_EQ(s[1].stickX, static_cast<int8_t>(st[0])) << "a port without a controller is left alone";
        }
    }
    PADStatus c[4] = {};
    c[0].stickX = 127;
    c[0].stickY = 127;
    c[0].substickX = 14;
    PADClampCircle(c);
    // 112 on both axes is past the radius 56: both scaled by 56 / floor(sqrt(2 * 112^2)) = 56 / 158.
    EXPECT_EQ(c[0].stickX, 112 * 56 / 158);
    EXPECT_EQ(c[0].stickY, 112 * 56 / 158);
    EXPECT_EQ(c[0].substickX, 0);
}

}  // namespace
