// Gyro and mouse aiming against a small model written from the formulas: sensor samples of an SDL 3 virtual
// gamepad's gyroscope and accelerometer (SDL_SendJoystickVirtualSensorData) turned into port 1's stick for a table
// of holds, rates and gains; calibration at rest; staleness; the gyro-button modes and fallback; the absent sensor;
// SDL mouse motion and buttons pushed into SDL's queue while the mouse aims; and both at once on the program's own
// retrace, read back from the serial interface as the game reads port 1.
#include "tests/kiln/input/pad_fixture.h"

#include "kiln/input/router.h"
#include "rt/debug.h"
#include "rt/events.h"
#include "rt/hw/si.h"
#include "rt/hw/vi.h"
#include "rt/input/gyro.h"
#include "rt/input/input.h"
#include "rt/settings.h"
#include "rt/menu/menu_internal.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

namespace {

// The real menu's open flag: the poll, the gyro and the hotkeys ask the menu itself.
bool& s_menu = rt::gfx::s_open;

}  // namespace

namespace {

using input_test::PadDesc;
using input_test::VirtualPad;
using ::testing::HasSubstr;
using Vec = std::array<float, 3>;
namespace gyro = rt::gyro;

constexpr float kDeg = 57.29578f;
constexpr Vec kFlat{0.0f, 9.80665f, 0.0f};  // lying flat: gravity along the controller's Y axis

// The game's response (t/2 up to 0.8 of the stick, then three times as steep) and its inverse, from the formulas.
float response(float t) {
    const float a = std::min(std::fabs(t), 1.0f);
    return std::copysign(a <= 0.8f ? a / 2.0f : (a - 0.8f) * 3.0f + 0.4f, t);
}
float inverse(float r) {
    const float a = std::min(std::fabs(r), 1.0f);
    return std::copysign(a <= 0.4f ? a * 2.0f : (a - 0.4f) / 3.0f + 0.8f, r);
}

// Sensor maths: the up vector rotated by the rates and pulled towards gravity, the turn about it, the 16 ms mean.
struct SensorModel {
    Vec up{0, 1, 0};
    bool haveUp = false;
    uint64_t last = 0;
    struct Entry {
        uint64_t ts;
        float turn, pitch;
    };
    std::vector<Entry> ring;

    void sample(uint64_t ts, const Vec& a, const Vec& degs) {
        const float dt = last != 0 && ts > last ? std::min(0.05f, float(double(ts - last) * 1e-9)) : 0.004f;
        last = ts;
        const float len = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
        if (len > 1.0f) {
            const Vec n{a[0] / len, a[1] / len, a[2] / len};
            if (!haveUp) up = n, haveUp = true;
            const Vec w{degs[0] / kDeg, degs[1] / kDeg, degs[2] / kDeg};
            const Vec c{w[1] * up[2] - w[2] * up[1], w[2] * up[0] - w[0] * up[2], w[0] * up[1] - w[1] * up[0]};
            for (int i = 0; i < 3; ++i) up[i] -= dt * c[i];
            if (std::fabs(len - 9.80665f) < 3.0f) {
                const float k = std::min(dt / 0.3f, 1.0f);
                for (int i = 0; i < 3; ++i) up[i] += k * (n[i] - up[i]);
            }
            const float u = std::sqrt(up[0] * up[0] + up[1] * up[1] + up[2] * up[2]);
            if (u > 0.1f) {
                for (float& v : up) v /= u;
            }
        }
        const float y = degs[1] * up[1] + degs[2] * up[2];
        const float turn = -(y > 0 ? 1.0f : y < 0 ? -1.0f : 0.0f) * std::min(std::hypot(degs[1], degs[2]), 1.41f * std::fabs(y));
        ring.push_back({ts, turn, degs[0]});
    }
    std::pair<float, float> rates() const {
        float t = 0, p = 0;
        int n = 0;
        for (auto it = ring.rbegin(); it != ring.rend() && ring.back().ts - it->ts <= 15'999'999; ++it, ++n) {
            t += it->turn;
            p += it->pitch;
        }
        return {t / float(n), p / float(n)};
    }
};

// One stick axis summed in response space, with its carry; the stick byte.
struct AxisModel {
    float carry = 0.0f;
    int byte(int physical, float add) {
        const float s = inverse(response(float(physical) / 72.0f) + add) * 72.0f + carry;
        const float rounded = std::round(s);
        const int i = int(std::clamp(rounded, -72.0f, 72.0f));
        carry = std::abs(i) < 72 ? s - float(i) : 0.0f;
        return rounded == 0.0f ? 0 : i > 0 ? i + 15 : i - 15;
    }
};

uint64_t s_fakeNs = 0;
uint64_t fakeTicks() { return s_fakeNs; }

class Gyro : public input_test::PadTest {
protected:
    void SetUp() override {
        PadTest::SetUp();
        rt::settings::get() = {};
        s_menu = false;
        rt::viSetRate(60);
        rt::siResetPorts();
        rt::input::detail::reset();
        gyro::detail::reset();
        rt::input::detail::initWithoutThread(true);
    }
    void TearDown() override {
        gyro::detail::reset();
        rt::input::detail::reset();
        PadTest::TearDown();
    }
    static void retrace() {
        pump();
        rt::input::poll();
    }
    // Port 1's stick as the game reads it, centred on 0.
    static int stickX() { return int(rt::padState(0)->stickX) - 0x80; }
    static int stickY() { return int(rt::padState(0)->stickY) - 0x80; }

    // A gamepad with a gyroscope and an accelerometer, with the gyro on so that the next poll picks it and switches
    // its sensors on.
    VirtualPad& motionPad(const char* name = "Motion Pad") {
        PadDesc desc(name);
        desc.sensors = {SDL_SENSOR_ACCEL, SDL_SENSOR_GYRO};
        VirtualPad& pad = attach(desc);
        rt::settings::get().gyro = rt::settings::GyroMode::AlwaysOn;
        retrace();
        return pad;
    }
    // n samples 4 ms apart (accelerometer, then gyroscope in rad/s), each also given to the model; a tiny alternating
    // wobble keeps every sample distinct.
    void feed(VirtualPad& pad, int n, const Vec& accel, const Vec& degs, SensorModel* model = nullptr) {
        for (int i = 0; i < n; ++i) {
            m_ts += 4'000'000;
            const float wobble = (m_ts / 4'000'000) % 2 == 0 ? 0.01f : -0.01f;
            const Vec d{degs[0] + wobble, degs[1] + wobble, degs[2] + wobble};
            pad.sensor(SDL_SENSOR_ACCEL, m_ts, accel);
            pad.sensor(SDL_SENSOR_GYRO, m_ts, {d[0] / kDeg, d[1] / kDeg, d[2] / kDeg});
            if (model != nullptr) {
                // The gyroscope's values as the program receives them, in deg/s.
                model->sample(m_ts, accel, {d[0] / kDeg * kDeg, d[1] / kDeg * kDeg, d[2] / kDeg * kDeg});
            }
        }
    }
    // One poll with fresh samples of a steady rate.
    void turnPoll(VirtualPad& pad, const Vec& degs) {
        feed(pad, 4, kFlat, degs);
        retrace();
    }

    uint64_t m_ts = 1'000'000'000;
};

TEST_F(Gyro, SensorSamplesSteerTheStickAsTheFormulasSay) {
    struct Case {
        const char* what;
        Vec accel, degs;
        int speedX = 100, speedY = 100;
        bool invert = false;
    };
    const float s = 9.80665f / std::sqrt(2.0f);
    const std::vector<Case> cases{
        {"flat, yaw right at 72 deg/s: full response", kFlat, {0, -72, 0}},
        {"flat, yaw left at 36 deg/s, turning gain 200", kFlat, {0, 36, 0}, 200},
        {"flat, turning gain 50", kFlat, {0, -72, 0}, 50},
        {"flat, turning gain 400 saturates", kFlat, {0, -72, 0}, 400},
        {"flat, pitch 29 deg/s", kFlat, {29, 0, 0}},
        {"flat, pitch 29 deg/s inverted, pitch gain 150", kFlat, {29, 0, 0}, 100, 150, true},
        {"on its side, the turn is about Z", {0, 0, 9.80665f}, {0, 0, -40}},
        {"tilted 45 degrees, rotation about Y alone", {0, s, s}, {0, -40, 0}},
        {"tilted 45 degrees, about both axes", {0, s, s}, {10, -30, -30}},
        {"0.45 deg/s fades to 0.2 deg/s: below one step", kFlat, {0, -0.45f, 0}},
        {"0.7 deg/s fades to 0.49 deg/s", kFlat, {0, -0.7f, 0}},
        {"slow yaw with pitch", kFlat, {3, 5, 0}},
    };
    VirtualPad& pad = motionPad();
    rt::settings::get().gyro = rt::settings::GyroMode::AlwaysOn;
    gyro::setFlight(true);
    for (const Case& c : cases) {
        gyro::detail::reset();
        gyro::setFlight(true);
        rt::settings::Settings& set = rt::settings::get();
        set.gyro_speed_x = c.speedX;
        set.gyro_speed_y = c.speedY;
        set.gyro_invert_y = c.invert;
        retrace();  // the controller is picked again after the reset
        SensorModel sensors;
        feed(pad, 10, c.accel, c.degs, &sensors);
        retrace();

        auto [t, p] = sensors.rates();
        const float m = std::min(std::hypot(t, p), 1.0f);
        t *= m;
        p *= m;
        const float gx = t * float(c.speedX) / 100.0f / 72.0f;
        const float gy = (c.invert ? p : -p) * float(c.speedY) / 100.0f / 58.0f;
        AxisModel x, y;
        EXPECT_EQ(stickX(), x.byte(0, gx)) << c.what;
        EXPECT_EQ(stickY(), y.byte(0, gy)) << c.what;
    }
    // Two rows by hand: 72 deg/s is the game's full turn (byte 72 + 15); 29 deg/s of pitch is half the response.
    gyro::detail::reset();
    gyro::setFlight(true);
    rt::settings::get() = {};
    rt::settings::get().gyro = rt::settings::GyroMode::AlwaysOn;
    retrace();
    feed(pad, 10, kFlat, {29, -72, 0});
    retrace();
    EXPECT_EQ(stickX(), 87);
    EXPECT_EQ(stickY(), -75) << "inverse(-0.5) = -0.8333 of 72 steps, less the dead zone";
}

TEST_F(Gyro, StaleOrGroundedSamplesLeaveTheStickAlone) {
    VirtualPad& pad = motionPad();
    rt::settings::get().gyro = rt::settings::GyroMode::AlwaysOn;
    gyro::setFlight(true);
    turnPoll(pad, {0, -72, 0});
    EXPECT_EQ(stickX(), 87);
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    retrace();
    EXPECT_EQ(stickX(), 0) << "no gyro event for more than 100 ms";
    turnPoll(pad, {0, -72, 0});
    EXPECT_EQ(stickX(), 87) << "fresh samples again";
    gyro::setFlight(false);
    turnPoll(pad, {0, -72, 0});
    EXPECT_EQ(stickX(), 0) << "only in flight";
    gyro::setFlight(true);
    EXPECT_EQ(pad.sensorSwitches.back(), true);
    rt::settings::get().gyro = rt::settings::GyroMode::Off;
    turnPoll(pad, {0, -72, 0});
    EXPECT_EQ(stickX(), 0) << "gyro off";
    for (int i = 0; i < 30; ++i) retrace();
    EXPECT_EQ(pad.sensorSwitches.back(), false) << "the next source check switches the sensors off";
}

TEST_F(Gyro, TheFullStickSaturatesAndTheCarryIsCleared) {
    VirtualPad& pad = motionPad();
    rt::settings::get().gyro = rt::settings::GyroMode::AlwaysOn;
    gyro::setFlight(true);
    pad.axis(SDL_GAMEPAD_AXIS_LEFTX, 32767);
    turnPoll(pad, {0, -20, 0});
    EXPECT_EQ(stickX(), 87) << "already at full deflection: the sum stays at 72 steps";
    turnPoll(pad, {0, 20, 0});
    AxisModel x;  // the carry was cleared at saturation, so the model starts from nothing
    EXPECT_EQ(stickX(), x.byte(72, -20.0f / 72.0f));
    EXPECT_LT(stickX(), 87);
}

TEST_F(Gyro, ALongRestCalibratesTheBias) {
    ::testing::internal::CaptureStderr();
    VirtualPad& pad = motionPad();
    rt::settings::get().gyro = rt::settings::GyroMode::AlwaysOn;
    gyro::setFlight(true);
    retrace();
    for (int i = 0; i < 30; ++i) {
        feed(pad, 10, kFlat, {2.0f, -1.5f, 0.5f});  // 1.2 s of steady drift
        pump();
    }
    Vec bias = gyro::detail::bias();
    EXPECT_NEAR(bias[0], 2.0f, 0.01f);
    EXPECT_NEAR(bias[1], -1.5f, 0.01f);
    EXPECT_NEAR(bias[2], 0.5f, 0.01f);
    // The drift no longer turns the craft.
    retrace();
    EXPECT_EQ(stickX(), 0);
    EXPECT_EQ(stickY(), 0);

    for (int i = 0; i < 30; ++i) {
        feed(pad, 10, kFlat, {7.0f, 0.0f, 0.0f});  // steady, but too fast for drift
        pump();
    }
    EXPECT_NEAR(gyro::detail::bias()[0], 2.0f, 0.01f) << "a rest at 6 deg/s or more is discarded";
    for (int i = 0; i < 20; ++i) {
        feed(pad, 10, kFlat, {0.0f, 0.0f, (i % 2) * 3.0f});  // moving: the window restarts each time
        pump();
    }
    EXPECT_NEAR(gyro::detail::bias()[1], -1.5f, 0.01f);

    // The bias stays with the program when the controller changes; the source is checked every 30th poll.
    detach(pad);
    for (int i = 0; i < 30; ++i) retrace();
    motionPad("Other Pad");
    EXPECT_NEAR(gyro::detail::bias()[0], 2.0f, 0.01f);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("calibrated at rest: bias 2.00 -1.50 0.50 deg/s"));
    EXPECT_THAT(log, HasSubstr("gyro of 'Motion Pad'"));
    EXPECT_THAT(log, HasSubstr("the controller with the gyro went away"));
    EXPECT_THAT(log, HasSubstr("gyro of 'Other Pad'"));
}

TEST_F(Gyro, TheGyroButtonHoldsTogglesOrStopsAiming) {
    ::testing::internal::CaptureStderr();
    VirtualPad& pad = motionPad();
    gyro::setFlight(true);
    rt::settings::Settings& set = rt::settings::get();
    const int misc3 = SDL_GAMEPAD_BUTTON_MISC3;
    const Vec yaw{0, -72, 0};

    set.gyro = rt::settings::GyroMode::WhileHeld;
    turnPoll(pad, yaw);
    EXPECT_EQ(stickX(), 0) << "mode 2, not held";
    pad.button(misc3, true);
    turnPoll(pad, yaw);
    EXPECT_EQ(stickX(), 87) << "mode 2, held";

    set.gyro = rt::settings::GyroMode::OffWhileHeld;
    turnPoll(pad, yaw);
    EXPECT_EQ(stickX(), 0) << "mode 4, held";
    pad.button(misc3, false);
    turnPoll(pad, yaw);
    EXPECT_EQ(stickX(), 87) << "mode 4, released";

    set.gyro = rt::settings::GyroMode::ButtonToggles;
    std::vector<int> seen;
    for (const bool held : {false, true, true, false, false, true, false}) {
        pad.button(misc3, held);
        turnPoll(pad, yaw);
        seen.push_back(stickX());
    }
    EXPECT_THAT(seen, ::testing::ElementsAre(0, 87, 87, 87, 87, 0, 0)) << "each press flips, holding does not";
    EXPECT_EQ(gyro::effectiveButton(), 0);

    set.gyro_button = "paddle2";
    EXPECT_EQ(gyro::effectiveButton(), 5) << "not computed yet: the table's index";
    turnPoll(pad, yaw);
    EXPECT_EQ(gyro::effectiveButton(), 5);
    EXPECT_NE(gyro::availableButtons() & (1u << 5), 0u);
    EXPECT_EQ(gyro::availableButtons() & (1u << 2), 0u) << "no touchpad: no touch";
    // A button SDL does not know falls back to the first of misc3, touch and leftstick the controller has.
    set.gyro_button = "nonsense";
    EXPECT_EQ(gyro::effectiveButton(), -1) << "not computed yet";
    turnPoll(pad, yaw);
    turnPoll(pad, yaw);
    EXPECT_EQ(gyro::effectiveButton(), 0);
    EXPECT_EQ(gyro::controllerName(), "Motion Pad");
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("toggled on"));
    EXPECT_THAT(log, HasSubstr("toggled off"));
    const std::string fallback = "'Motion Pad' has no nonsense: the gyro button is Left stick touch";
    EXPECT_THAT(log, HasSubstr(fallback));
    EXPECT_EQ(log.find(fallback), log.rfind(fallback)) << "logged once";
}

TEST_F(Gyro, TestWindowsReplaceTheGyroWhateverTheMode) {
    ::testing::internal::CaptureStderr();
    setenv("CVN_GYRO_TEST", "0-10:36;20-30.5:0,-29;40-50;60-70:5", 1);
    attach(PadDesc("Plain Pad"));
    gyro::setFlight(true);
    const uint64_t second = 40'500'000;
    rt::tbSetForTests(1000 * second);
    retrace();  // the first poll: the windows' clock starts
    EXPECT_EQ(stickX(), 75) << "36 deg/s is half the response: inverse(0.5) of 72 steps";
    EXPECT_EQ(stickY(), 0);
    rt::tbSetForTests(1015 * second);
    retrace();
    EXPECT_EQ(stickX(), 0) << "between the windows";
    rt::tbSetForTests(1030 * second);
    retrace();
    EXPECT_EQ(stickY(), 75) << "-29 deg/s of pitch, not inverted, raises the stick";
    rt::tbSetForTests(1065 * second);
    retrace();
    EXPECT_EQ(stickX(), 0) << "the window without a rate ended the list";
    gyro::setFlight(false);
    rt::tbSetForTests(1005 * second);
    retrace();
    EXPECT_EQ(stickX(), 0) << "only in flight";
    rt::tbUseClock();
    unsetenv("CVN_GYRO_TEST");
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("2 test windows"));
}

TEST_F(Gyro, ThePadSelfTestTurnsAndPitchesOnlyWithAFingerOnTheTouchpad) {
    ::testing::internal::CaptureStderr();
    setenv("CVN_GYRO_PAD_TEST", "0.5", 1);
    rt::settings::Settings& set = rt::settings::get();
    set.gyro = rt::settings::GyroMode::WhileHeld;
    set.gyro_button = "touch";
    gyro::setFlight(true);
    const uint64_t start = 100 * 40'500'000ull;
    for (int i = 0; i < 9 * 60; ++i) {
        rt::tbSetForTests(start + uint64_t(i) * 675'000);  // 60 polls a second of the time base
        retrace();
    }
    rt::tbUseClock();
    unsetenv("CVN_GYRO_PAD_TEST");
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("pad test: virtual controller attached"));
    EXPECT_THAT(log, HasSubstr("gyro of 'Corvane gyro test pad'"));
    // Means over each phase; the first poll of a phase still sees the last one's touch and samples.
    struct Phase {
        const char* name;
        int x, y;
    };
    AxisModel turn, pitch;
    const int full = turn.byte(0, 40.0f / 72.0f), up = pitch.byte(0, -30.0f / 58.0f);
    for (const Phase& p : {Phase{"turning right, no touch", 0, 0}, Phase{"turning right, finger on the touchpad", full, 0},
                           Phase{"raising the far edge, finger on the touchpad", 0, up}, Phase{"still", 0, 0}}) {
        const std::string prefix = fmt::format("pad test: {:<44} -> port 1 stick ", p.name);
        const size_t at = log.find(prefix);
        ASSERT_NE(at, std::string::npos) << p.name;
        float x = 0, y = 0;
        ASSERT_EQ(std::sscanf(log.c_str() + at + prefix.size(), "%f, %f", &x, &y), 2) << log.substr(at, 100);
        EXPECT_NEAR(x, p.x, 3.0f) << p.name;
        EXPECT_NEAR(y, p.y, 3.0f) << p.name;
    }
}

// The road the game hooks will use: the flight flag, then the program's retrace without graphics (which runs the
// poll) and the serial interface's report at the next retrace. Gyro and mouse add up in the game's response space.
TEST_F(Gyro, InFlightTheRetraceCarriesGyroAndMouseAimToTheGamesPort1) {
    setenv("CVN_NO_GFX", "1", 1);
    s_fakeNs = SDL_GetTicksNS();
    gyro::detail::setTicksForTests(fakeTicks);
    rt::settings::Settings& set = rt::settings::get();
    set.mouse_aim = true;
    set.gyro_speed_x = 150;
    set.mouse_speed = 80;
    VirtualPad& pad = motionPad();  // its poll is the mouse's first: 1/60 s
    rt::siWrite(0x30, 0x80);  // the game polls port 1
    auto mouse = [](float dx, float dy) {
        SDL_Event e{};
        e.type = SDL_EVENT_MOUSE_MOTION;
        e.motion.which = 1;
        e.motion.xrel = dx;
        e.motion.yrel = dy;
        ASSERT_TRUE(SDL_PushEvent(&e)) << SDL_GetError();
    };
    struct Step {
        const char* what;
        bool flight;
        Vec degs;
        float dx, dy;
    };
    const std::vector<Step> steps{
        {"grounded: neither moves the stick", false, {8, -15, 0}, 1.5f, -1},
        {"flying: gyro and mouse", true, {8, -15, 0}, 1.5f, -1},
        {"flying: gyro and mouse again, with the mouse's mean and the carries", true, {-5, -20, 0}, 1, 1},
        {"flying: the gyro, the mouse only in its mean", true, {0, 30, 0}, 0, 0},
        {"flying: the mouse alone", true, {0, 0, 0}, -4, 0},
        {"grounded again", false, {0, -72, 0}, 6, 6},
        {"flying again: nothing of before is carried", true, {0, -10, 0}, 0.5f, 0},
    };
    SensorModel sensors;
    AxisModel x, y;
    std::array<float, 2> prev{};  // the mouse's rates of the previous poll
    uint64_t last = s_fakeNs;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        gyro::setFlight(step.flight);
        feed(pad, 4, kFlat, step.degs, &sensors);
        mouse(step.dx, step.dy);
        // 10 ms after the last poll, but never before the samples arrived, or they would count as stale.
        s_fakeNs = std::max(last + 10'000'000, SDL_GetTicksNS());
        const float dt = std::clamp(float(double(s_fakeNs - last) * 1e-9), 0.002f, 0.1f);
        last = s_fakeNs;
        pump();
        rt::viFrameHook();
        rt::siPollAll();
        const uint32_t report = rt::siRead(0x04);
        const int gotX = int((report >> 8) & 0xFF) - 0x80, gotY = int(report & 0xFF) - 0x80;

        int wantX = 0, wantY = 0;
        if (!step.flight) {
            prev = {};
            x.carry = y.carry = 0.0f;
        } else {
            const float k = float(set.mouse_speed) * 0.12f / 100.0f / dt;
            const float h = k * step.dx, v = k * -step.dy;
            const float mouseTurn = (h + prev[0]) / 2.0f, mousePitch = (v + prev[1]) / 2.0f;
            prev = {h, v};
            auto [t, p] = sensors.rates();
            const float m = std::min(std::hypot(t, p), 1.0f);
            const float gx = m * t * float(set.gyro_speed_x) / 100.0f / 72.0f;
            const float gy = -m * p * float(set.gyro_speed_y) / 100.0f / 58.0f - mousePitch / 58.0f;
            wantX = x.byte(0, mouseTurn / 72.0f + gx);
            wantY = y.byte(0, gy);
        }
        EXPECT_EQ(gotX, wantX);
        EXPECT_EQ(gotY, wantY);
        EXPECT_EQ(rt::padState(0)->stickX, uint8_t(gotX + 0x80)) << "the report is the poll's port state";
    }
    unsetenv("CVN_NO_GFX");
}

class MouseAim : public Gyro {
protected:
    void SetUp() override {
        Gyro::SetUp();
        s_fakeNs = 1'000'000'000;
        gyro::detail::setTicksForTests(fakeTicks);
        rt::settings::get().mouse_aim = true;
        gyro::setFlight(true);
    }
    // SDL mouse events pushed into SDL's queue, as a relative-mode pointer sends them.
    static void motion(float dx, float dy) {
        SDL_Event e{};
        e.type = SDL_EVENT_MOUSE_MOTION;
        e.motion.which = 1;
        e.motion.xrel = dx;
        e.motion.yrel = dy;
        ASSERT_TRUE(SDL_PushEvent(&e)) << SDL_GetError();
    }
    static void button(uint8_t b, bool down) {
        SDL_Event e{};
        e.type = down ? SDL_EVENT_MOUSE_BUTTON_DOWN : SDL_EVENT_MOUSE_BUTTON_UP;
        e.button.which = 1;
        e.button.button = b;
        e.button.down = down;
        ASSERT_TRUE(SDL_PushEvent(&e)) << SDL_GetError();
    }
    // One poll 10 ms after the previous one.
    static void poll10() {
        s_fakeNs += 10'000'000;
        retrace();
    }
};

TEST_F(MouseAim, MouseMotionSteersAsTheFormulasSay) {
    attach(PadDesc("Plain Pad"));
    struct Case {
        float dx, dy;
        int speed;
        bool invert;
    };
    const std::vector<Case> cases{{6, 0, 100, false}, {0, -6, 100, false}, {0, -6, 100, true}, {-25, 10, 250, false},
                                  {3, 3, 40, false},  {0, 0, 100, false},  {200, 0, 100, false}};
    rt::settings::Settings& set = rt::settings::get();
    AxisModel x, y;
    std::array<float, 2> prev{};
    bool first = true;
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
            set.mouse_speed = c.speed;
            set.mouse_invert_y = c.invert;
            motion(c.dx, c.dy);
            if (first) retrace();
            else poll10();
            // k deg/s per pixel over this poll's interval; the rate is the mean of this poll's and the previous.
            const float dt = first ? 1.0f / 60.0f : 0.01f;
            first = false;
            const float k = float(c.speed) * 0.12f / 100.0f / dt;
            const float h = k * c.dx, v = k * (c.invert ? c.dy : -c.dy);
            const float turn = (h + prev[0]) / 2.0f, pitch = (v + prev[1]) / 2.0f;
            prev = {h, v};
            EXPECT_EQ(stickX(), x.byte(0, turn / 72.0f)) << c.dx << "," << c.dy << " at " << c.speed;
            EXPECT_EQ(stickY(), y.byte(0, -pitch / 58.0f)) << c.dx << "," << c.dy << " at " << c.speed;
        }
    }
    EXPECT_EQ(kiln::input::pointer_mode(), kiln::input::PointerMode::Relative) << "the pointer is locked";
}

TEST_F(MouseAim, SmallMotionsAccumulateThroughTheCarry) {
    attach(PadDesc("Plain Pad"));
    retrace();  // the first poll's own interval is out of the way
    // 0.4 of a step per poll: 0.4 = 2 r 72 with r = turn / 72, so turn = 0.2 deg/s = 12 deg/s per pixel x dx.
    const float dx = 0.2f / 12.0f;
    AxisModel x;
    std::vector<int> seen, want;
    float prev = 0.0f;
    for (int i = 0; i < 10; ++i) {
        motion(dx, 0);
        poll10();
        const float h = 12.0f * dx;
        want.push_back(x.byte(0, (h + prev) / 2.0f / 72.0f));
        prev = h;
        seen.push_back(stickX());
    }
    EXPECT_EQ(seen, want);
    EXPECT_GE(std::count(seen.begin(), seen.end(), 16), 3) << "a step every few polls, not never";
    EXPECT_GE(std::count(seen.begin(), seen.end(), 0), 3);
}

TEST_F(MouseAim, MouseButtonsPressTheirTargetsWhileAiming) {
    attach(PadDesc("Plain Pad"));
    rt::settings::Settings& set = rt::settings::get();
    set.mouse_buttons = {"a", "rhalf", "l", "", "start"};
    button(SDL_BUTTON_LEFT, true);
    poll10();
    EXPECT_EQ(rt::padState(0)->buttons & 0x1F7F, PAD_BUTTON_A) << "left: the default a";
    button(SDL_BUTTON_RIGHT, true);
    poll10();
    EXPECT_EQ(rt::padState(0)->triggerR, 100) << "rhalf: round(50 x 140 / 100 + 30)";
    set.trigger_half = 90;
    poll10();
    EXPECT_EQ(rt::padState(0)->triggerR, 156);
    button(SDL_BUTTON_MIDDLE, true);
    button(SDL_BUTTON_X2, true);
    poll10();
    EXPECT_EQ(rt::padState(0)->buttons & 0x1F7F, PAD_BUTTON_A | PAD_TRIGGER_L | PAD_BUTTON_START);
    EXPECT_EQ(rt::padState(0)->triggerL, 180) << "l: the bit and at least 180";
    button(SDL_BUTTON_LEFT, false);
    poll10();
    EXPECT_EQ(rt::padState(0)->buttons & PAD_BUTTON_A, 0);

    // Outside flight or in the menu the mouse is not taken: no pointer lock, no buttons, no motion.
    for (const bool menu : {false, true}) {
        gyro::setFlight(menu);
        s_menu = menu;
        motion(50, 0);
        button(SDL_BUTTON_RIGHT, true);
        poll10();
        poll10();
        EXPECT_NE(kiln::input::pointer_mode(), kiln::input::PointerMode::Relative);
        EXPECT_EQ(rt::padState(0)->triggerR, 0);
        EXPECT_EQ(stickX(), 0);
    }
    s_menu = false;
    gyro::setFlight(true);
    poll10();
    EXPECT_EQ(rt::padState(0)->buttons & 0x1F7F, 0) << "the held buttons were forgotten when the mouse was let go";
}

TEST_F(MouseAim, WithoutAGyroTheMouseStillAims) {
    ::testing::internal::CaptureStderr();
    attach(PadDesc("Plain Pad"));  // no sensors
    rt::settings::get().gyro = rt::settings::GyroMode::AlwaysOn;
    for (int i = 0; i < 40; ++i) poll10();
    motion(30, 0);
    poll10();
    EXPECT_GT(stickX(), 15);
    const std::string log = ::testing::internal::GetCapturedStderr();
    const std::string line =
        "no controller with a gyro (Xbox controllers have none; Steam Input hides one: turn it off for Corvane)";
    EXPECT_THAT(log, HasSubstr(line));
    EXPECT_EQ(log.find(line), log.rfind(line)) << "once per absence";
    EXPECT_EQ(gyro::controllerName(), "");
}

TEST_F(MouseAim, TheSelfTestHoldsAButtonAndMovesRightThenUp) {
    ::testing::internal::CaptureStderr();
    setenv("CVN_MOUSE_AIM_TEST", "0.5", 1);
    setenv("CVN_MOUSE_AIM_BUTTON", "3", 1);  // the right button: "b" by default
    attach(PadDesc("Plain Pad"));
    const uint64_t start = 100 * 40'500'000ull;
    std::vector<std::array<int, 3>> seen;  // stick x, stick y, B held, once a second
    for (int i = 0; i < 7 * 60; ++i) {
        rt::tbSetForTests(start + uint64_t(i) * 675'000);
        poll10();
        if (i % 60 == 30) seen.push_back({stickX(), stickY(), (rt::padState(0)->buttons & PAD_BUTTON_B) != 0});
    }
    rt::tbUseClock();
    unsetenv("CVN_MOUSE_AIM_TEST");
    unsetenv("CVN_MOUSE_AIM_BUTTON");
    // 6 pixels in 10 ms at speed 100 is 72 deg/s: the full turn; upwards it is past the full pitch response.
    using Row = std::array<int, 3>;
    EXPECT_THAT(seen, ::testing::ElementsAre(Row{0, 0, 0}, Row{87, 0, 1}, Row{87, 0, 1}, Row{0, -87, 1},
                                             Row{0, -87, 1}, Row{0, 0, 0}, Row{0, 0, 0}));
    const std::string log = ::testing::internal::GetCapturedStderr();
    for (const char* word : {"right", "up", "still", "done"}) {
        EXPECT_THAT(log, HasSubstr(std::string("mouse aim test: ") + word));
    }
}

}  // namespace
