// The on-screen touch controls: the layout against the table of multiples of the shorter side, the hit test, the
// fingers of synthetic SDL touch events pushed through SDL's queue and what they add to port 1, the menu button,
// and the picture's primitives, also as ImGui's foreground draw list builds them (no renderer needed).
#include "rt/input/touch.h"
#include "rt/menu/menu_internal.h"
#include "tests/support/touch_layout_model.h"

#include <SDL3/SDL.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

// The real menu's open flag: the poll, the gyro and the hotkeys ask the menu itself.
bool& s_menu = rt::gfx::s_open;

}  // namespace

namespace {

namespace touch = rt::gfx::touch;
using touch::Shape;

constexpr float kW = 1280.0f, kH = 720.0f;

// The layout table written out from its rows (tests/support/touch_layout_model.h), with the stick's two radii.
touch::Layout model(float w, float h) {
    const float m = std::min(w, h);
    touch::Layout l;
    const auto discs = test_support::touchLayoutModel(w, h);
    for (size_t i = 0; i < discs.size(); ++i) l.circles[i] = {discs[i].x, discs[i].y, discs[i].r};
    l.travel = 0.17f * m;
    l.knob = 0.075f * m;
    return l;
}

class Touch : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SDL_Init(SDL_INIT_EVENTS)) << SDL_GetError();
        setenv("CVN_TOUCH", "1", 1);
        touch::detail::reset();
        s_menu = false;
        rt::gfx::detail::resetForTests();
    }
    void TearDown() override {
        touch::detail::reset();
        unsetenv("CVN_TOUCH");
        SDL_Quit();
    }

    // A finger event pushed into SDL's queue and handed on as the bridge's pump does; x and y in window pixels.
    static void finger(SDL_EventType type, SDL_FingerID id, float x, float y) {
        SDL_Event e{};
        e.type = type;
        e.tfinger.touchID = 1;
        e.tfinger.fingerID = id;
        e.tfinger.x = x / kW;
        e.tfinger.y = y / kH;
        e.tfinger.pressure = 1.0f;
        ASSERT_TRUE(SDL_PushEvent(&e)) << SDL_GetError();
        SDL_Event out;
        while (SDL_PollEvent(&out)) {
            touch::detail::setArea(kW, kH);  // the window's size, as the frame's display size gives it
            rt::gfx::touchEvent(&out);
        }
    }
    static void down(SDL_FingerID id, float x, float y) { finger(SDL_EVENT_FINGER_DOWN, id, x, y); }
    static void move(SDL_FingerID id, float x, float y) { finger(SDL_EVENT_FINGER_MOTION, id, x, y); }
    static void up(SDL_FingerID id) { finger(SDL_EVENT_FINGER_UP, id, 0, 0); }

    static PADStatus applied(bool* result = nullptr) {
        PADStatus pad{};
        pad.err = PAD_ERR_NO_CONTROLLER;
        const bool r = rt::gfx::touchApply(&pad);
        if (result != nullptr) *result = r;
        return pad;
    }
    static const touch::Circle& at(int target) {
        static const touch::Layout l = model(kW, kH);
        return l.circles[target];
    }
};

TEST_F(Touch, TheLayoutFollowsTheShorterSide) {
    for (const auto& [w, h] : {std::pair{kW, kH}, std::pair{800.0f, 1280.0f}, std::pair{1.0f, 1.0f}}) {
        const touch::Layout got = touch::layout(w, h), want = model(w, h);
        for (int i = 0; i < touch::kTargets; ++i) {
            EXPECT_FLOAT_EQ(got.circles[i].x, want.circles[i].x) << w << "x" << h << " circle " << i;
            EXPECT_FLOAT_EQ(got.circles[i].y, want.circles[i].y) << w << "x" << h << " circle " << i;
            EXPECT_FLOAT_EQ(got.circles[i].r, want.circles[i].r) << w << "x" << h << " circle " << i;
        }
        EXPECT_FLOAT_EQ(got.travel, want.travel);
        EXPECT_FLOAT_EQ(got.knob, want.knob);
    }
    // One row by hand at 1280x720 (m 720, t 28.8): A at (1280 - 28.8 - 201.6, 720 - 28.8 - 158.4), radius 75.6.
    const touch::Layout l = touch::layout(kW, kH);
    EXPECT_NEAR(l.circles[touch::kA].x, 1049.6f, 1e-3);
    EXPECT_NEAR(l.circles[touch::kA].y, 532.8f, 1e-3);
    EXPECT_NEAR(l.circles[touch::kA].r, 75.6f, 1e-3);
}

TEST_F(Touch, TheNearestControlRelativeToItsRadiusIsHit) {
    const touch::Layout l = model(kW, kH);
    for (int i = touch::kA; i < touch::kTargets; ++i) {
        EXPECT_EQ(touch::hit(l, l.circles[i].x, l.circles[i].y), i) << "centre of " << i;
    }
    const touch::Circle a = l.circles[touch::kA], b = l.circles[touch::kB];
    struct Case {
        float x, y;
        int32_t want;
        const char* what;
    };
    // On the line from A to B: A's radius is 1.5 times B's, so equal ratios lie 0.6 of the way from A, and both are
    // within 1.3 radii from 0.585 to 0.622 of the way; at 0.59 B is nearer in pixels, A relative to its radius.
    const auto between = [&](float f) { return std::pair{a.x + f * (b.x - a.x), a.y + f * (b.y - a.y)}; };
    const float gap = std::hypot(b.x - a.x, b.y - a.y);
    const std::vector<Case> cases{
        {between(0.59f).first, between(0.59f).second, touch::kA, "nearer A relative to its radius"},
        {between(0.61f).first, between(0.61f).second, touch::kB, "nearer B relative to its radius"},
        {between(0.50f).first, between(0.50f).second, touch::kA, "B is past 1.3 radii"},
        {a.x, a.y + 1.29f * a.r, touch::kA, "within 1.3 radii"},
        {a.x, a.y + 1.31f * a.r, touch::kNone, "past 1.3 radii"},
        {l.circles[touch::kStick].x, l.circles[touch::kStick].y, touch::kNone, "the stick is never hit"},
        {kW / 2, kH / 2, touch::kNone, "the middle of the screen"},
    };
    ASSERT_GT(1.3f * (a.r + b.r), gap) << "A and B overlap within their 1.3 radii";
    for (const Case& c : cases) EXPECT_EQ(touch::hit(l, c.x, c.y), c.want) << c.what;

    // A tie goes to the lower index: two equal circles with the point halfway.
    touch::Layout tie;
    tie.circles[touch::kX] = {100, 100, 10};
    tie.circles[touch::kY] = {120, 100, 10};
    EXPECT_EQ(touch::hit(tie, 110, 100), touch::kX);
}

TEST_F(Touch, AFingerSlidesFromButtonToButton) {
    down(1, at(touch::kA).x, at(touch::kA).y);
    bool result = false;
    PADStatus pad = applied(&result);
    EXPECT_TRUE(result);
    EXPECT_EQ(pad.err, PAD_ERR_NONE) << "port 1 reads as connected";
    EXPECT_EQ(pad.button, PAD_BUTTON_A);

    move(1, at(touch::kB).x, at(touch::kB).y);
    EXPECT_EQ(applied().button, PAD_BUTTON_B) << "A released, B pressed";
    move(1, kW / 2, kH / 2);
    EXPECT_EQ(applied().button, 0) << "off every control";
    move(1, at(touch::kMenu).x, at(touch::kMenu).y);
    EXPECT_EQ(applied().button, 0);
    EXPECT_FALSE(rt::gfx::menuOpen()) << "sliding never opens the menu";
    move(1, at(touch::kUp).x, at(touch::kUp).y);
    EXPECT_EQ(applied().button, PAD_BUTTON_UP);

    // A second finger adds its control; lifting one keeps the other.
    down(2, at(touch::kL).x, at(touch::kL).y);
    pad = applied();
    EXPECT_EQ(pad.button, PAD_BUTTON_UP | PAD_TRIGGER_L);
    EXPECT_EQ(pad.triggerL, 255) << "L is the full analog press too";
    EXPECT_EQ(pad.triggerR, 0);
    up(1);
    EXPECT_EQ(applied().button, PAD_TRIGGER_L);
    down(3, at(touch::kR).x, at(touch::kR).y);
    EXPECT_EQ(applied().triggerR, 255);
    up(2);
    up(3);
    EXPECT_EQ(applied().button, 0);

    // The touches add to what the controller reported.
    down(4, at(touch::kStart).x, at(touch::kStart).y);
    PADStatus pressed{};
    pressed.button = PAD_BUTTON_X;
    pressed.stickX = 40;
    ASSERT_TRUE(rt::gfx::touchApply(&pressed));
    EXPECT_EQ(pressed.button, PAD_BUTTON_X | PAD_BUTTON_START);
    EXPECT_EQ(pressed.stickX, 40) << "no stick finger leaves the stick alone";
}

TEST_F(Touch, TheStickAppearsWhereTheThumbLands) {
    const float R = 0.17f * 720.0f;
    struct Case {
        float landX, landY, dragX, dragY;
        int wantX, wantY;
        const char* what;
    };
    // Deflection: v = drag / R, k = max(|v|, 1), byte = 127 v / k (y up), halves away from zero.
    const std::vector<Case> cases{
        {300, 500, R, 0, 127, 0, "a full drag right"},
        {300, 500, 3 * R, 0, 127, 0, "farther stays at 127"},
        {300, 500, 0, -R, 0, 127, "up is positive"},
        {300, 500, 2 * R, 2 * R, 90, -90, "down-right clamped to the unit circle: 127 / sqrt 2"},
        {300, 500, -0.3f * R, 0, -38, 0, "a little left: -38.1"},
        {300, 500, 0.25f * R, 0.1f * R, 32, -13, "a small push"},
    };
    SDL_FingerID id = 10;
    for (const Case& c : cases) {
        down(id, c.landX, c.landY);
        EXPECT_EQ(applied().stickX, 0) << c.what << ": centred where it landed";
        move(id, c.landX + c.dragX, c.landY + c.dragY);
        const PADStatus pad = applied();
        EXPECT_EQ(pad.stickX, c.wantX) << c.what;
        EXPECT_EQ(pad.stickY, c.wantY) << c.what;
        EXPECT_EQ(pad.button, 0) << c.what << ": the stick finger slides over buttons without pressing them";
        up(id++);
    }

    // The origin is kept inside the region: x from 0.6 R to w/2, y from 0.45 h to h - 0.6 R.
    down(20, 5, kH - 2);
    move(20, 0.6f * R + R, kH - 0.6f * R);
    EXPECT_EQ(applied().stickX, 127) << "the origin was pulled in to (0.6 R, h - 0.6 R)";
    EXPECT_EQ(applied().stickY, 0);
    // The last stick finger wins.
    down(21, 400, 600);
    move(21, 400 - R, 600);
    EXPECT_EQ(applied().stickX, -127);
    up(20);
    up(21);

    // Outside the lower left nothing is taken.
    down(22, 500, 0.4f * kH);
    down(23, 700, 650);
    const PADStatus pad = applied();
    EXPECT_EQ(pad.stickX, 0);
    EXPECT_EQ(pad.button, 0);
}

TEST_F(Touch, TheMenuButtonOpensTheMenuAndForgetsEveryFinger) {
    down(1, at(touch::kA).x, at(touch::kA).y);
    down(2, at(touch::kMenu).x, at(touch::kMenu).y);
    EXPECT_TRUE(rt::gfx::menuOpen()) << "the menu's Back key went to the menu";
    EXPECT_EQ(applied().button, 0) << "the finger on A was forgotten";

    down(3, at(touch::kB).x, at(touch::kB).y);
    bool result = true;
    EXPECT_EQ(applied(&result).err, PAD_ERR_NO_CONTROLLER);
    EXPECT_FALSE(result) << "touches are not applied while the menu is open";
    EXPECT_TRUE(touch::shapes().empty()) << "nor drawn";
    move(3, at(touch::kB).x, at(touch::kB).y);  // any finger event in the menu empties the list
    s_menu = false;
    EXPECT_EQ(applied().button, 0);
}

TEST_F(Touch, WithoutTheSwitchNothingHappens) {
    unsetenv("CVN_TOUCH");
    down(1, at(touch::kA).x, at(touch::kA).y);
    bool result = true;
    const PADStatus pad = applied(&result);
    EXPECT_FALSE(result);
    EXPECT_EQ(pad.err, PAD_ERR_NO_CONTROLLER) << "port 1 is not forced to read as connected";
    EXPECT_EQ(pad.button, 0);
    EXPECT_TRUE(touch::shapes().empty());
    down(2, at(touch::kMenu).x, at(touch::kMenu).y);
    EXPECT_FALSE(rt::gfx::menuOpen());
}

TEST_F(Touch, ThePictureIsDrawnFromTheseShapes) {
    down(1, at(touch::kA).x, at(touch::kA).y);
    const std::vector<Shape> s = touch::shapes();
    // Stick base and outline, knob, 13 fills and outlines, 8 labels, 4 arrows, 3 menu lines.
    ASSERT_EQ(s.size(), 3u + 26u + 8u + 4u + 3u);
    const float m = 720.0f, R = 0.17f * m;
    const touch::Circle home = at(touch::kStick);
    EXPECT_EQ(s[0].kind, Shape::FilledCircle);
    EXPECT_FLOAT_EQ(s[0].p[0], home.x);
    EXPECT_FLOAT_EQ(s[0].radius, R);
    EXPECT_EQ(s[0].segments, 48);
    EXPECT_THAT(s[0].colour, ::testing::ElementsAre(255, 255, 255, 22));
    EXPECT_EQ(s[1].kind, Shape::CircleOutline);
    EXPECT_THAT(s[1].colour, ::testing::ElementsAre(255, 255, 255, 90));
    EXPECT_FLOAT_EQ(s[1].thickness, std::max(0.03f * R, 1.5f));
    EXPECT_FLOAT_EQ(s[2].radius, 0.075f * m);
    EXPECT_EQ(s[2].segments, 32);
    EXPECT_THAT(s[2].colour, ::testing::ElementsAre(255, 255, 255, 60)) << "no stick finger: the knob rests";

    // A pressed, B not; every control 40 segments with an outline of max(0.05 r, 1.5).
    EXPECT_THAT(s[3].colour, ::testing::ElementsAre(40, 200, 140, 110));
    EXPECT_THAT(s[4].colour, ::testing::ElementsAre(255, 255, 255, 200));
    EXPECT_THAT(s[5].colour, ::testing::ElementsAre(230, 70, 70, 34));
    EXPECT_THAT(s[6].colour, ::testing::ElementsAre(255, 255, 255, 110));
    for (int i = 0; i < 13; ++i) {
        const touch::Circle c = at(touch::kA + i);
        EXPECT_FLOAT_EQ(s[3 + 2 * i].radius, c.r) << i;
        EXPECT_EQ(s[3 + 2 * i].segments, 40);
        EXPECT_FLOAT_EQ(s[4 + 2 * i].thickness, std::max(0.05f * c.r, 1.5f));
    }
    EXPECT_THAT(s[7].colour, ::testing::ElementsAre(255, 255, 255, 34)) << "X, unpressed";

    std::vector<std::string> labels;
    for (int i = 29; i < 37; ++i) labels.push_back(s[i].text);
    EXPECT_THAT(labels, ::testing::ElementsAre("A", "B", "X", "Y", "Z", "L", "R", "START"));
    EXPECT_FLOAT_EQ(s[29].radius, 0.95f * at(touch::kA).r);
    EXPECT_FLOAT_EQ(s[36].radius, 0.55f * at(touch::kStart).r);

    // The up arrow: apex (x, y - s), base (x -+ s, y + 0.6 s), s = 0.45 r; the right arrow points right.
    const touch::Circle u = at(touch::kUp), r = at(touch::kRight);
    const float su = 0.45f * u.r, sr = 0.45f * r.r;
    EXPECT_EQ(s[37].kind, Shape::Triangle);
    EXPECT_THAT(s[37].p, ::testing::Pointwise(::testing::FloatEq(), std::array<float, 6>{u.x, u.y - su, u.x - su,
                                                                                           u.y + 0.6f * su, u.x + su,
                                                                                           u.y + 0.6f * su}));
    EXPECT_THAT(s[40].p, ::testing::Pointwise(::testing::FloatEq(), std::array<float, 6>{r.x + sr, r.y, r.x - 0.6f * sr,
                                                                                           r.y - sr, r.x - 0.6f * sr,
                                                                                           r.y + sr}));
    const touch::Circle menu = at(touch::kMenu);
    EXPECT_EQ(s[41].kind, Shape::Line);
    EXPECT_FLOAT_EQ(s[41].p[1], menu.y - 0.35f * menu.r);
    EXPECT_FLOAT_EQ(s[43].p[3], menu.y + 0.35f * menu.r);
    EXPECT_FLOAT_EQ(s[42].p[0], menu.x - 0.45f * menu.r);
    EXPECT_THAT(s[42].colour, ::testing::ElementsAre(255, 255, 255, 210));

    // A stick finger moves the base to its origin and draws the knob at the finger, pulled back onto the base.
    up(1);
    down(2, 300, 500);
    move(2, 300 + 2 * R, 500);
    const std::vector<Shape> t = touch::shapes();
    EXPECT_NEAR(t[0].p[0], 300.0f, 1e-3);
    EXPECT_NEAR(t[2].p[0], 300.0f + R, 1e-3);
    EXPECT_THAT(t[2].colour, ::testing::ElementsAre(255, 255, 255, 120));
}

TEST_F(Touch, TheControlsGoOntoImGuisForegroundDrawList) {
    down(1, at(touch::kA).x, at(touch::kA).y);
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(kW, kH);
    io.Fonts->Build();
    rt::gfx::touchDraw();  // outside a frame: nothing
    ImGui::NewFrame();
    touch::detail::setArea(0, 0);  // the frame's display size takes over
    rt::gfx::touchDraw();
    ImDrawList* list = ImGui::GetForegroundDrawList();
    ASSERT_GT(list->VtxBuffer.Size, 0);
    // The first primitive is the stick base: its vertices are white at alpha 22 and lie on the base circle.
    const ImDrawVert& v = list->VtxBuffer[0];
    EXPECT_EQ(v.col, IM_COL32(255, 255, 255, 22));
    const touch::Circle home = at(touch::kStick);
    EXPECT_NEAR(std::hypot(v.pos.x - home.x, v.pos.y - home.y), 0.17f * 720.0f, 1.0f);
    ImGui::EndFrame();
    ImGui::DestroyContext();
}

}  // namespace
