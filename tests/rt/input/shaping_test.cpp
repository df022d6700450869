// Stick and trigger shaping against a model written here from the formulas: the dead zone and gain, the three
// curves through the game's response, the byte range of the game's pad library and its octagon clamp, the C-stick,
// emulated triggers and half presses, over grids of deflections and settings.
#include "rt/input/shaping.h"

#include "rt/input/input_internal.h"

#include "rt/settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fmt/format.h>

namespace {

namespace in = rt::input;
using rt::settings::StickCurve;

// --- the model ---------------------------------------------------------------------------------------------

float response(float t) {
    // The first 80% of the travel runs at slope 0.5 and reaches 0.4; the last 20% runs at slope 3
    // and reaches 1. Input past 1 is held at 1, and copysign puts the direction back.
    const float a = std::min(std::fabs(t), 1.0f);
    return std::copysign(a <= 0.8f ? 0.5f * a : 0.4f + 3.0f * (a - 0.8f), t);
}
float inverse(float r) {
    // Undoes response piece by piece, so the break moves from 0.8 on the input side to 0.4 here:
    // 0.5 gives 0.8 + 0.1 / 3 = 0.8333, and response turns that back into 0.5.
    const float a = std::min(std::fabs(r), 1.0f);
    return std::copysign(a <= 0.4f ? 2.0f * a : 0.8f + (a - 0.4f) / 3.0f, r);
}
int byteOf(float v, int steps) {
    // Any deflection that rounds to at least one step gets 15 added, because octagon takes 15 off
    // again. With 72 steps the bytes are therefore 0 or 16 to 87 in size, and 1 to 15 never occur.
    const float n = std::round(std::fabs(v) * float(steps));
    return n == 0.0f ? 0 : int(std::copysign(n + 15.0f, v));
}
// The console library: 15 off each axis, then the octagon d <= xy * max.
std::pair<int, int> octagon(int x, int y, int max, int xy) {
    auto cut = [](int v) { return std::abs(v) < 16 ? 0 : std::abs(v) - 15; };
    int ax = cut(x), ay = cut(y);
    const int big = std::max(ax, ay), small = std::min(ax, ay);
    // The limit is a line from (max, 0) to (xy, xy), mirrored in the other octants. With 72 and
    // 40, bytes (87, 0) become (72, 0) and d is exactly 2880, so nothing is cut; (87, 87) become
    // (72, 72), d is 5184, and each axis shrinks to 72 * 2880 / 5184 = 40.
    const int d = xy * big + (max - xy) * small;
    if (big != 0 && d > xy * max) {
        // Multiplies before dividing, since integer division would otherwise lose the fraction;
        // the result truncates towards zero. This works on sizes only, and the signs return at the
        // end.
        ax = ax * xy * max / d;
        ay = ay * xy * max / d;
    }
    return {x < 0 ? -ax : ax, y < 0 ? -ay : ay};
}

// One shaped deflection: the bytes handed to the game, and the values worked out from those bytes,
// so ex and ey carry the rounding to whole steps.
struct Shaped {
    int bx, by;
    float ex, ey;  // what the game derives
};

Shaped modelStick(float x, float y, int deadzone, int sensitivity, StickCurve curve, bool main) {
    // Settings outside their ranges are clamped, not rejected: the dead zone to 0 to 50 percent,
    // the sensitivity to 25 to 200 percent.
    const float dz = float(std::min(std::max(deadzone, 0), 50)) / 100.0f;
    const float s = float(std::min(std::max(sensitivity, 25), 200)) / 100.0f;
    const float r = std::hypot(x, y);
    float vx = 0.0f, vy = 0.0f;
    if (r > dz && r > 0.0f) {
        // The dead zone is radial: the length past it is stretched back over the full range, and
        // dividing by r makes g a factor for both axes, which keeps the direction. At 0.575 with a
        // dead zone of 15, (0.575 - 0.15) / 0.85 = 0.5.
        const float g = s * (r - dz) / (1.0f - dz) / r;
        vx = std::min(std::max(g * x, -1.0f), 1.0f);
        vy = std::min(std::max(g * y, -1.0f), 1.0f);
    }
    const int steps = main ? 72 : 59;
    // Only the main stick is held to the unit circle and given a curve; the C-stick keeps the
    // per-axis clamp above.
    if (main) {
        const float m = std::hypot(vx, vy);
        if (m > 0.0f) {
            const float c = std::min(m, 1.0f);
            const float len = curve == StickCurve::Smooth ? std::pow(c, 1.5f) : c;
            vx = vx / m * len;
            vy = vy / m * len;
            // The game applies its response to each axis later, so the inverse is applied per axis
            // here to cancel it. GameCube skips this and leaves the response to be felt. A linear
            // 0.5 becomes 0.8333, 60 steps, byte 75.
            if (curve != StickCurve::GameCube) {
                vx = inverse(vx);
                vy = inverse(vy);
            }
        }
    }
    Shaped out{byteOf(vx, steps), byteOf(vy, steps), 0, 0};
    const auto [gx, gy] = octagon(out.bx, out.by, steps, main ? 40 : 31);
    out.ex = float(gx) / float(steps);
    out.ey = float(gy) / float(steps);
    if (main) {
        out.ex = response(out.ex);
        out.ey = response(out.ey);
    }
    return out;
}

int modelTrigger(int value, bool bumpers) {
    const float v = float(value) / 255.0f;
    // The range starts at 30, not 0, once the pull passes 4%: 10 / 255 is 0.039 and reads 0, while
    // 11 / 255 is 0.043 and reads 30.
    if (v <= 0.04f) return 0;
    return int(std::min(std::round((v - 0.04f) / (bumpers ? 0.96f : 0.9106821f) * 140.0f + 30.0f), 170.0f));
}

// --- the tests ---------------------------------------------------------------------------------------------

class Shaping : public ::testing::Test {
protected:
    // The settings outlive a test, so they go back to defaults on both sides of each one.
    void SetUp() override { rt::settings::get() = {}; }
    void TearDown() override { rt::settings::get() = {}; }
    // The shaping calls take no settings as arguments, so this must run before them.
    static void set(int dz, int sens, StickCurve curve, int cdz, int csens) {
        rt::settings::Settings& s = rt::settings::get();
        s.stick_deadzone = dz;
        s.stick_sensitivity = sens;
        s.stick_curve = curve;
        s.cstick_deadzone = cdz;
        s.cstick_sensitivity = csens;
    }
    static Shaped main(float x, float y) {
        signed char bx = 0, by = 0;
        float ex = 0, ey = 0;
        in::mainStickToGame(x, y, bx, by, &ex, &ey);
        return {bx, by, ex, ey};
    }
    static Shaped cstick(float x, float y) {
        signed char bx = 0, by = 0;
        float ex = 0, ey = 0;
        in::cStickToGame(x, y, bx, by, &ex, &ey);
        return {bx, by, ex, ey};
    }
};

// The expected numbers are literals, not modelStick's output, so a mistake shared by the model and
// the code would still show.
TEST_F(Shaping, TheEdgeCasesOfTheGameSModel) {
    struct Case {
        const char* what;
        float x, y;
        int dz, sens;
        StickCurve curve;
        int bx, by;
        float ex;
    };
    // The 200% diagonal, traced: both axes clamp to 1, the unit circle cuts them to 0.7071, that
    // is 51 steps and byte 66; the octagon cuts 51 to 40, and response(40 / 72) is 0.2778.
    const Case cases[] = {
        {"full right", 1.0f, 0.0f, 15, 100, StickCurve::GameCube, 87, 0, 1.0f},
        {"on the dead zone", 0.15f, 0.0f, 15, 100, StickCurve::GameCube, 0, 0, 0.0f},
        {"just past it", 0.16f, 0.0f, 15, 100, StickCurve::GameCube, 16, 0, 0.5f / 72.0f},
        {"linear half", 0.575f, 0.0f, 15, 100, StickCurve::Linear, 75, 0, 0.5f},
        {"smooth half", 0.575f, 0.0f, 15, 100, StickCurve::Smooth, 66, 0, std::nanf("")},
        {"diagonal at 200%", 1.0f, 1.0f, 15, 200, StickCurve::GameCube, 66, 66, 0.2777778f},
        {"sensitivity 10 is 25", 1.0f, 0.0f, 0, 10, StickCurve::GameCube, 33, 0, std::nanf("")},
        {"dead zone 80 is 50", 0.5f, 0.0f, 80, 100, StickCurve::GameCube, 0, 0, 0.0f},
    };
    for (const Case& c : cases) {
        set(c.dz, c.sens, c.curve, 15, 100);
        const Shaped got = main(c.x, c.y);
        EXPECT_EQ(got.bx, c.bx) << c.what;
        EXPECT_EQ(got.by, c.by) << c.what;
        // NaN marks a case without an expected ex; a comparison with NaN would fail.
        if (!std::isnan(c.ex)) {
            EXPECT_NEAR(got.ex, c.ex, 0.002f) << c.what;
        }
    }
    set(15, 100, StickCurve::GameCube, 15, 100);
    const Shaped c = cstick(1.0f, 0.0f);
    EXPECT_EQ(c.bx, 74);
    EXPECT_FLOAT_EQ(c.ex, 1.0f);
    EXPECT_EQ(in::stickRaw(-0.5f, 59), -(30 + 15)) << "halves away from zero: 29.5 is 30";
}

TEST_F(Shaping, BothSticksFollowTheModelOverAGridOfDeflectionsAndSettings) {
    const struct {
        int dz, sens;
        StickCurve curve;
    } rows[] = {{15, 100, StickCurve::GameCube}, {0, 100, StickCurve::Linear}, {30, 150, StickCurve::Smooth},
                {50, 25, StickCurve::Linear},    {5, 200, StickCurve::GameCube}, {-3, 300, StickCurve::Smooth},
                {20, 80, StickCurve(7)}};
    int checked = 0;
    for (const auto& row : rows) {
        set(row.dz, row.sens, row.curve, row.dz, row.sens);
        const StickCurve modelCurve = row.curve == StickCurve(7) ? StickCurve::Linear : row.curve;  // others are linear
        // Both axes run from -1 to 1, so the corners reach a length of 1.41 and exercise the
        // clamps as well.
        for (int i = -20; i <= 20; ++i) {
            for (int j = -20; j <= 20; j += 4) {
                const float x = float(i) / 20.0f, y = float(j) / 20.0f;
                const std::string at = fmt::format("({}, {}) dz {} sens {} curve {}", x, y, row.dz, row.sens, int(row.curve));
                const Shaped want = modelStick(x, y, row.dz, row.sens, modelCurve, true);
                const Shaped got = main(x, y);
                ASSERT_EQ(got.bx, want.bx) << at;
                ASSERT_EQ(got.by, want.by) << at;
                ASSERT_FLOAT_EQ(got.ex, want.ex) << at;
                ASSERT_FLOAT_EQ(got.ey, want.ey) << at;
                ASSERT_LE(std::abs(got.bx), 87);
                ASSERT_TRUE(got.bx == 0 || std::abs(got.bx) >= 16) << "never inside the game's own dead zone";
                const Shaped cwant = modelStick(x, y, row.dz, row.sens, modelCurve, false);
                const Shaped cgot = cstick(x, y);
                ASSERT_EQ(cgot.bx, cwant.bx) << "C-stick " << at;
                ASSERT_EQ(cgot.by, cwant.by) << "C-stick " << at;
                ASSERT_FLOAT_EQ(cgot.ex, cwant.ex) << "C-stick " << at;
                ASSERT_LE(std::abs(cgot.bx), 74);
                ++checked;
            }
        }
    }
    // Seven rows, 41 values of x and 11 of y: a loop that ran short would fail here.
    EXPECT_EQ(checked, 7 * 41 * 11);
}

TEST_F(Shaping, TheResponseCurveAndItsInverseAndTheClamp) {
    // Runs past 1 on both sides to cover the clamping. The round trip is checked only up to 1,
    // since 1.1 would come back as 1.
    for (int i = -110; i <= 110; ++i) {
        const float t = float(i) / 100.0f;
        ASSERT_FLOAT_EQ(in::gameStickResponse(t), response(t)) << t;
        ASSERT_FLOAT_EQ(in::gameStickInverse(t), inverse(t)) << t;
        if (std::fabs(t) <= 1.0f) {
            ASSERT_NEAR(in::gameStickResponse(in::gameStickInverse(t)), t, 1e-6f) << t;
        }
    }
    // Steps of 3 and 5 both land on -128 and 127, so the ends of the signed byte range are
    // included.
    for (int x = -128; x <= 127; x += 3) {
        for (int y = -128; y <= 127; y += 5) {
            for (const auto& [max, xy] : {std::pair{72, 40}, std::pair{59, 31}}) {
                // The clamp changes its arguments in place, so it gets copies and the loop
                // counters stay intact.
                int gx = x, gy = y;
                in::gameStickClamp(gx, gy, max, xy);
                ASSERT_EQ(std::pair(gx, gy), octagon(x, y, max, xy)) << x << "," << y << " max " << max;
            }
        }
    }
}

TEST_F(Shaping, EmulatedTriggersAndHalfPresses) {
    for (int v = 0; v <= 255; ++v) {
        for (bool bumpers : {false, true}) {
            ASSERT_EQ(in::emulatedTrigger(uint8_t(v), bumpers), modelTrigger(v, bumpers)) << v << " bumpers " << bumpers;
        }
    }
    EXPECT_EQ(in::emulatedTrigger(10, false), 0);
    EXPECT_EQ(in::emulatedTrigger(128, false), 101);
    EXPECT_EQ(in::emulatedTrigger(255, false), 170);
    EXPECT_EQ(in::emulatedTrigger(255, true), 170);
    EXPECT_EQ(in::emulatedTrigger(243, false), 170) << "saturated at the default click point";
    EXPECT_LT(in::emulatedTrigger(243, true), 170) << "the bumper range uses the whole pull";

    PADStatus pad{};
    pad.button = PAD_TRIGGER_R;
    pad.triggerL = 128;
    // 180 lies above the emulated maximum of 170, so a reshape of the clicked side could not go
    // unnoticed.
    pad.triggerR = 180;
    in::reshapeTriggers(pad, false);
    EXPECT_EQ(pad.triggerL, 101);
    EXPECT_EQ(pad.triggerR, 180) << "a clicked trigger keeps the click's value";

    // A half-press key at halfPressScale gives the trigger byte the pad layer makes of it, then the reshape.
    for (const auto& [half, reads] : {std::pair{10, 44}, std::pair{50, 100}, std::pair{90, 156}}) {
        rt::settings::get().trigger_half = half;
        const float scale = in::halfPressScale();
        EXPECT_FLOAT_EQ(scale, float(half) * 0.9106821f / 100.0f + 0.04f);
        EXPECT_TRUE(in::isHalfPress(scale));
        // For 10 the scale is 0.1311, the byte 33, and the trigger reads 44.
        EXPECT_EQ(in::emulatedTrigger(uint8_t(std::lround(scale * 255.0f)), false), reads) << "trigger_half " << half;
    }
    EXPECT_FALSE(in::isHalfPress(0.0f));
    EXPECT_FALSE(in::isHalfPress(0.999f));
    EXPECT_FALSE(in::isHalfPress(1.0f));
}

}  // namespace
