// The overlay pass in the headless harness: the picture geometry and the game-mouse mailbox, the transient
// overlays on the injected clock, the skip prompt's label, the housekeeping that runs without an ImGui frame, the
// back input closing the menu, the menu and mouse automation and their bad input. The game hooks' snapshots come
// from doubles of this file.
#include "tests/rt/menu/menu_harness.h"

#include "rt/gfx/gfx_pending.h"
#include "rt/hw/audio_out.h"
#include "rt/hw/vi.h"
#include "rt/input/hotkeys.h"
#include "rt/input/input.h"
#include "rt/menu/menu_pending.h"

#include "kiln/core/config.h"
#include "kiln/core/window.h"
#include "kiln/gfx/efb.h"
#include "kiln/input/profiles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {
// Steps the overlay pass frame by frame and checks what it drew, what it left in the game-mouse
// mailbox and which functions it called. The rt functions defined here stand in for the game's:
// they return snapshots out of g_d or note their calls in it. A test therefore fills g_d, runs
// pass(), or menuDraw() alone for work outside an ImGui frame, and reads back g_d, the recorded
// draws or the menu's s_ state. The Overlay fixture clears g_d and sets known settings before each
// test, while times are reached by advancing the harness clock.
struct Doubles {
    rt::MovieOverlay movie;
    rt::SkipOverlay skip;
    rt::CommentaryOverlay commentary;
    bool skipping = false;
    bool fullscreenMovie = false;
    // One entry for each moviePauseMouse call, so an empty list means that the pass found no item
    // under the pointer.
    std::vector<std::pair<int, bool>> pauseMouse;
    std::vector<double> gameAspects;
    int iconUpdates = 0;
    char glyph = 'B';
    std::vector<std::string> calls;  // the self tests and popups, in order
};
Doubles g_d;
// What the pass is told through renderSize. At zero in either direction a MatchWindow setting
// gives the game no aspect, which is the state most tests run in.
int32_t g_renderW = 0, g_renderH = 0;
void renderSize(int32_t* w, int32_t* h) {
    *w = g_renderW;
    *h = g_renderH;
}
}  // namespace

namespace rt {
MovieOverlay movieOverlay() { return g_d.movie; }
void moviePauseMouse(int item, bool click) { g_d.pauseMouse.emplace_back(item, click); }
CommentaryOverlay commentaryOverlay() { return g_d.commentary; }
SkipOverlay cutsceneSkipOverlay() { return g_d.skip; }
bool skipShown() { return g_d.skipping; }
void setGameAspect(double aspect) { g_d.gameAspects.push_back(aspect); }
bool movieFullscreenActive() { return g_d.fullscreenMovie; }
namespace gfx {
void bindSelfTest() { g_d.calls.push_back("bind"); }
void padSelfTest() { g_d.calls.push_back("pad"); }
void drawAchievementPopups(float) { g_d.calls.push_back("popups"); }
}  // namespace gfx
}  // namespace rt

// The pass's calls of the button-prompt images go to the test (the link wraps them, overlay.cmake).
extern "C" char __wrap__ZN2rt3gfx17buttonGlyphForGcBEv() { return g_d.glyph; }
// The linker's wrapping looks for __wrap_ followed by the mangled name, hence extern "C" here.
// Renaming the wrapped function or changing its parameters changes that name, and this double
// would no longer be the one called.
extern "C" void __wrap__ZN2rt3gfx17buttonIconsUpdateEv() { ++g_d.iconUpdates; }

namespace {

using namespace rt::gfx;
using menu_test::Harness;
using ::testing::HasSubstr;
using ::testing::Not;
using rt::settings::Aspect;

// Ticks a second of the time base that nowTb and resumedTb count in; half a second is 20250000
// ticks.
constexpr double kTbRate = 40500000.0;

// ImGui's default colour packing keeps alpha in the top byte.
uint32_t alpha(ImU32 c) { return c >> 24; }

// The mailbox mapping, from the formulas: the picture fitted to the display at the target aspect, the game's 640
// units 4/3 of its height wide and centred.
GamePoint model(float W, float H, float target, uint32_t lines, bool original, float x, float y) {
    GamePoint p;
    if (W <= 0 || H <= 0) return p;
    // A target of zero or less means the display's own shape, so the picture fills it.
    if (target <= 0) target = W / H;
    // A target narrower than the display keeps the full height: 4:3 on 1920 x 1080 gives 1440 x
    // 1080 with bars of 240 at the sides. A wider one keeps the full width: 21:9 gives a height of
    // about 823 with bars of about 129 above and below, which puts y = 50 outside.
    const float picW = target < W / H ? H * target : W, picH = target < W / H ? H : W / target;
    const float offX = (W - picW) / 2, offY = (H - picH) / 2, w43 = picH * 4 / 3;
    // The left and top edges belong to the picture, the right and bottom ones do not: with the 4:3
    // picture from 240 to 1680, x = 1680 is outside.
    p.inside = x >= offX && x < offX + picW && y >= offY && y < offY + picH;
    // Measured from the left of the centred 4:3 area, so on a wide picture x may fall below 0 or
    // above 640. For 16:9, x = 1500 gives (1500 - 240) * 640 / 1440 = 560.
    p.x = (x - offX - (picW - w43) / 2) * 640 / w43;
    const float ny = (y - offY) / picH;
    // In the original mode the lines sit centred in a height of 480: with 448 lines, a quarter of
    // the way down is 120 - 16 + 16 = 120. Otherwise the lines fill the picture.
    p.y = original ? ny * 480 - (480 - float(lines)) / 2 + 16 : ny * float(lines) + 16;
    return p;
}

// Each test gets its own Harness, built before SetUp and destroyed after TearDown, so SDL and
// ImGui are up during both. The settings object outlives the tests, which is why it is copied and
// put back.
class Overlay : public ::testing::Test {
protected:
    void SetUp() override {
        g_d = {};
        rt::settings::Settings& s = rt::settings::get();
        saved = s;
        s.aspect = Aspect::MatchWindow;
        s.show_fps = false;
        rt::viWrite(0, 240 << 4);  // 240 lines a field, interlaced: 480
        detail::setOverlayRenderSizeForTests(renderSize);
        // A variable from the shell or from an earlier test would open the menu or push mouse
        // events. The menu automation test relies on this, since it leaves its own set.
        for (const char* v : {"CVN_MENU", "CVN_MENU_SECTION", "CVN_MENU_ROW", "CVN_MENU_PAD", "CVN_MOUSE_TEST"})
            unsetenv(v);
    }
    void TearDown() override {
        rt::settings::get() = saved;
        detail::setOverlayRenderSizeForTests(nullptr);
        g_renderW = g_renderH = 0;
    }
    // One game frame of the pass, dt seconds after the last.
    void pass(double dt = 1.0 / 60) {
        // The clock moves first, so the pass already sees the time dt later.
        h.advance(dt);
        h.frame([] { menuDraw(); });
    }
    // One pass whose foreground draw list is searched for vertices of a colour.
    int verticesOf(ImU32 colour, double dt = 1.0 / 60) {
        int n = 0;
        h.advance(dt);
        // The draw list is read inside the frame, right after the pass has filled it. The match is
        // on the whole packed colour, alpha included, so the transparent outer vertices of
        // smoothed edges do not count.
        h.frame([&] {
            menuDraw();
            const ImDrawList* dl = ImGui::GetForegroundDrawList();
            for (const ImDrawVert& v : dl->VtxBuffer) n += v.col == colour;
        });
        return n;
    }

    rt::settings::Settings saved;
    Harness h;
};

TEST_F(Overlay, PictureGeometryAndTheMailboxMapping) {
    // Checks that SetUp's register write took effect; the tests below work out their positions
    // from 480 lines.
    ASSERT_EQ(rt::viXfbLines(), 480u);
    const struct Case {
        const char* name;
        float W, H, target;
        uint32_t lines;
        bool original;
        float x, y;
    } cases[] = {
        {"4:3, 480 lines, vertical middle", 1920, 1080, 4.0f / 3, 480, true, 960, 540},
        {"4:3, 448 lines", 1920, 1080, 4.0f / 3, 448, true, 700, 270},
        {"16:9 widescreen", 1920, 1080, 16.0f / 9, 480, false, 1500, 270},
        {"21:9 on a 16:9 display, above the picture", 1920, 1080, 21.0f / 9, 480, false, 960, 50},
        {"left side bar", 1920, 1080, 4.0f / 3, 480, true, 100, 540},
        {"right edge is outside", 1920, 1080, 4.0f / 3, 480, true, 1680, 540},
        {"follows the display", 1280, 1024, -1, 528, false, 640, 1000},
        {"no width", 0, 1080, 4.0f / 3, 480, true, 10, 10},
        {"no height", 1920, 0, -1, 480, true, 10, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GamePoint want = model(c.W, c.H, c.target, c.lines, c.original, c.x, c.y);
        const GamePoint got = gamePoint(c.W, c.H, c.target, c.lines, c.original, c.x, c.y);
        EXPECT_EQ(got.inside, want.inside);
        EXPECT_NEAR(got.x, want.x, 1e-3);
        EXPECT_NEAR(got.y, want.y, 1e-3);
    }
    // A literal result besides the model, which would not show an error made in both: 540 / 1080 *
    // 480 + 16 = 256.
    EXPECT_FLOAT_EQ(gamePoint(1920, 1080, 4.0f / 3, 480, true, 960, 540).y, 256);
    EXPECT_FALSE(gamePoint(1920, 1080, 4.0f / 3, 480, true, 100, 540).inside);
    const GamePoint none = gamePoint(0, 0, 4.0f / 3, 480, true, 10, 10);
    EXPECT_FALSE(none.inside);
    EXPECT_EQ(none.x, 0);
    EXPECT_EQ(none.y, 0);
    // A count of 100 comes out doubled, 480 is kept as it is, and 574 comes out as 528.
    EXPECT_EQ(pictureLines(100), 200u);
    EXPECT_EQ(pictureLines(480), 480u);
    EXPECT_EQ(pictureLines(574), 528u);
}

TEST_F(Overlay, TheMailboxOrsClicksUntilTakenAndDropsWhatTheMenuSaw) {
    // 1920 x 1080 following the window: the picture fills it and the game's 640 units span 1440 pixels.
    h.mouseMove(960, 540);
    pass();
    GameMouse m = takeGameMouse();
    EXPECT_TRUE(m.inside && m.moved);
    // The 4:3 area starts at 240, so (960 - 240) * 640 / 1440 = 320.
    EXPECT_FLOAT_EQ(m.x, 320);
    EXPECT_FLOAT_EQ(m.y, 0.5f * 480 + 16);

    h.mouseButton(SDL_BUTTON_LEFT, true, 960, 540);
    h.mouseWheel(-1);
    pass();
    // The left click has not been taken yet, so the mailbox has to hold it across this frame and
    // the next while the right one joins it.
    h.mouseButton(SDL_BUTTON_RIGHT, true, 960, 540);
    pass();
    pass();  // no wheel turn: the last one stays
    m = takeGameMouse();
    EXPECT_TRUE(m.leftClick && m.rightClick);
    EXPECT_EQ(m.wheel, -1);
    // Taken again with no pass in between: the first take must have emptied the clicks, the move
    // flag and the wheel.
    m = takeGameMouse();
    EXPECT_FALSE(m.leftClick || m.rightClick || m.moved);
    EXPECT_EQ(m.wheel, 0);

    // Made while the menu is open: taken from the raw mouse and dropped.
    setOpen(true);
    h.mouseButton(SDL_BUTTON_LEFT, true, 960, 540);
    h.mouseWheel(1);
    pass();
    setOpen(false);
    // The first pass with the menu closed again; a click or wheel turn merely held back while it
    // was open would turn up here.
    pass();
    m = takeGameMouse();
    EXPECT_FALSE(m.leftClick);
    EXPECT_EQ(m.wheel, 0);

    // The launcher fills nothing; the pointer off the picture (a 4:3 setting) is outside.
    s_launcher = true;
    h.mouseButton(SDL_BUTTON_LEFT, true, 960, 540);
    pass();
    s_launcher = false;
    EXPECT_FALSE(takeGameMouse().leftClick);
    rt::settings::get().aspect = Aspect::R4x3;
    // At 4:3 the picture begins at x = 240, so 100 is in the left bar.
    h.mouseMove(100, 540);
    pass();
    EXPECT_FALSE(takeGameMouse().inside);
}

TEST_F(Overlay, ToastFrameCounterAndTheirTimes) {
    // A toast lasts 2.5 s and fades over the last half second: at 2.2 s the alpha is 0.3 * 2 *
    // 255, about 153, and at 2.49 s about 5. The check allows 1 for the cut to an integer.
    const struct {
        double at;
        int alpha;  // -1: not drawn
    } toastTimes[] = {{0.0, 255}, {1.99, 255}, {2.2, int((2.5 - 2.2) * 2 * 255)}, {2.49, int(0.02 * 255)}, {2.5, -1}};
    for (const auto& c : toastTimes) {
        SCOPED_TRACE(c.at);
        // Set before the clock moves, so c.at is the toast's age when the pass draws it.
        toast("SAVED");
        h.advance(c.at);
        h.clearDrawn();
        h.frame([] { menuDraw(); });
        const detail::DrawCall* text = h.findText("SAVED");
        if (c.alpha < 0) {
            EXPECT_EQ(text, nullptr);
            // Expiry also empties the text itself; the pass does not just stop drawing it.
            EXPECT_TRUE(s_toast.empty());
        } else {
            ASSERT_NE(text, nullptr);
            EXPECT_NEAR(int(alpha(text->colour)), c.alpha, 1);
        }
    }
    toast("ONE");
    h.advance(2.4);
    toast("TWO");
    // By now 2.9 s have gone since ONE but only 0.5 s since TWO, so a timer that was not restarted
    // would already have dropped the toast.
    h.advance(0.5);
    h.clearDrawn();
    h.frame([] { menuDraw(); });
    ASSERT_NE(h.findText("TWO"), nullptr);
    EXPECT_EQ(alpha(h.findText("TWO")->colour), 255u) << "restarted";

    // The frame counter: 0 for the first half second, then frames over the window, refreshed twice a second.
    rt::settings::get().show_fps = true;
    // Starts the counter afresh, to match windowTb and frames being 0 below.
    detail::resetOverlayForTests();
    const uint64_t startNs = uint64_t(h.now() * 1e9 + 0.5);
    auto tb = [] { return detail::nowTb(); };
    uint64_t windowTb = 0, frames = 0;
    float shown = 0;
    // Repeats the counter's arithmetic next to the pass. With windowTb at 0 the first frame closes
    // a window at once and shows 0, which then stays for half a second. After that a window of 25
    // frames of 20 ms spans 20250000 ticks, and 25 * 40500000 / 20250000 = 50.
    for (int i = 0; i < 100; ++i) {
        h.clearDrawn();
        pass(1.0 / 50);
        ++frames;
        const uint64_t now = tb();
        // Strictly more than 20249999 ticks is the same as at least half a second.
        if (now - windowTb > 20249999) {
            shown = windowTb == 0 ? 0.0f : float(double(frames) * kTbRate / double(now - windowTb));
            frames = 0;
            windowTb = now;
        }
        const double seconds = h.now() - double(startNs) / 1e9;
        EXPECT_FLOAT_EQ(detail::overlayFps(), shown) << i;
        if (seconds < 0.5) {
            EXPECT_EQ(detail::overlayFps(), 0) << i;
        }
        char text[32];
        snprintf(text, sizeof text, "%.0f FPS", double(shown));
        EXPECT_NE(h.findText(text), nullptr) << text;
    }
    EXPECT_NEAR(detail::overlayFps(), 50, 0.5);
    setOpen(true);
    h.clearDrawn();
    pass();
    EXPECT_EQ(h.findText("FPS", true), nullptr) << "hidden while the menu is open";
}

TEST_F(Overlay, SkipPromptCommentaryAndMovieBarFollowTheirSnapshots) {
    // The skip prompt, held half way and fading after a release: the arc only above 0.005.
    const struct {
        bool held;
        float progress, opacity;
    } skips[] = {{true, 0.5f, 1.0f}, {false, 0.0f, 0.4f}, {true, 0.004f, 1.0f}};
    for (const auto& c : skips) {
        SCOPED_TRACE(c.progress);
        g_d.skip = {true, c.held, c.progress, c.opacity};
        h.clearDrawn();
        // Only vertices in exactly this gold count as the arc. The third case is held at full
        // opacity, but its progress of 0.004 is under the limit, so none may appear.
        const int arc = verticesOf(withAlpha(kGold, uint32_t(c.opacity * 255)));
        EXPECT_EQ(arc > 0, c.progress > 0.005f) << arc;
        const detail::DrawCall* label = h.findText("TO SKIP", true);
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->colour, c.held ? rgba(255, 200, 64, 255) : rgba(255, 255, 255, uint32_t(c.opacity * 255)));
        // The shadow has its own ceiling of 215: at an opacity of 0.4 its alpha is 86 while the
        // text's is 102.
        EXPECT_EQ(alpha(label->colour2), uint32_t(c.opacity * 215)) << "the shadow fades with it";
    }
    g_d.skip = {};

    // The commentary banner: full while paused, fading in the last of its six seconds.
    const struct {
        bool paused;
        double seconds;
        int alpha;  // of the title; -1 not drawn
    } banners[] = {{false, 0.5, 255}, {false, 5.0, 255}, {false, 5.5, 127}, {false, 6.0, -1}, {true, 40.0, 240}};
    // In the last second the alpha is (6 - seconds) * 255, so 5.5 s gives 127 and 6.0 s draws
    // nothing. A paused banner ignores the time: at 40 s it is still there, at 240.
    for (const auto& c : banners) {
        SCOPED_TRACE(c.seconds);
        g_d.commentary = {true, c.paused, c.seconds};
        h.clearDrawn();
        pass();
        const detail::DrawCall* title = h.findText(c.paused ? "AUDIO COMMENTARY PAUSED" : "AUDIO COMMENTARY");
        if (c.alpha < 0) {
            EXPECT_EQ(title, nullptr);
            continue;
        }
        ASSERT_NE(title, nullptr);
        EXPECT_NEAR(int(alpha(title->colour)), c.alpha, 1);
        // The hint quotes the key bound at the moment; "-" is the label of an action with no key.
        const std::string key = rt::hotkeys::label(rt::hotkeys::Commentary, false);
        if (key != "-") {
            EXPECT_NE(h.findText("PRESS " + key + (c.paused ? " TO RESUME" : " TO PAUSE")), nullptr);
        }
    }
    // The snapshot still holds the last case, paused at 40 s, so the title has to stay and only
    // the hint may go.
    rt::hotkeys::clear(rt::hotkeys::Commentary, false);
    ASSERT_EQ(rt::hotkeys::label(rt::hotkeys::Commentary, false), "-");
    h.clearDrawn();
    pass();
    EXPECT_NE(h.findText("AUDIO COMMENTARY PAUSED"), nullptr);
    EXPECT_EQ(h.findText("PRESS", true), nullptr) << "an unbound toggle leaves the hint out";
    rt::hotkeys::detail::reset();
    g_d.commentary = {};

    // The movie bar: times from the snapshot; shown while paused or for 2 s after a resume.
    g_d.movie = {true, false, 0, 65.4, 120.0, 0};
    h.clearDrawn();
    pass();
    EXPECT_EQ(h.findText("1:05"), nullptr) << "playing, never resumed";
    // Resumed 1.5 s ago, inside the 2 s for which the bar stays up; the 0 before it meant never
    // resumed.
    g_d.movie.resumedTb = uint64_t((h.now() - 1.5) * kTbRate);
    h.clearDrawn();
    pass();
    // At 65.4 s of 120 the elapsed label reads 1:05 and the one for the remaining 54.6 s reads
    // -0:55, so together they make the full 2:00.
    ASSERT_NE(h.findText("1:05"), nullptr);
    ASSERT_NE(h.findText("-0:55"), nullptr);
    // Around the bar from 240 + 200 * 2.25 to 240 + 440 * 2.25, 14 * 2.25 away from its ends.
    EXPECT_FLOAT_EQ(h.findText("-0:55")->a.x, 1230 + 31.5f);
    // The elapsed label is aligned by its right end, which must fall at 690 - 31.5 = 658.5
    // whatever its text. Its width therefore has to be measured with the same font, size and
    // letter spacing as the pass uses.
    float width = 0;
    h.frame([&] { width = textWidth(s_fontGame, 23 * 2.25f, "1:05", 0.6f * 2.25f); });
    EXPECT_NEAR(h.findText("1:05")->a.x + width, 690 - 31.5f, 1e-3);
    EXPECT_FLOAT_EQ(h.findText("1:05")->size, 23 * 2.25f);
    g_d.movie.resumedTb = uint64_t((h.now() - 2.1) * kTbRate);
    h.clearDrawn();
    pass();
    EXPECT_EQ(h.findText("1:05"), nullptr);

    // Paused: the pause items from the pointer, both ends included. At 1920 x 1080 and 480 lines the picture's
    // left is 240 and both scales are 2.25.
    g_d.movie.paused = true;
    // Taken back to picture units, (x - 240) / 2.25 and y / 2.25, item 0 spans 220 to 420 across
    // and 198 to 226 down, and item 1 spans 232 to 260 down. So y = 515, at about 229, falls in
    // the gap between them, and x = 734 and 1186 are just past the sides.
    const struct {
        float x, y;
        int item;  // -1: none
    } points[] = {{735, 445.5f, 0}, {735, 508.5f, 0}, {1185, 477, 0}, {960, 522, 1}, {960, 585, 1},
                  {960, 515, -1}, {734, 470, -1}, {1186, 470, -1}, {960, 586, -1}};
    for (const auto& p : points) {
        SCOPED_TRACE(std::to_string(p.x) + ", " + std::to_string(p.y));
        g_d.pauseMouse.clear();
        // The button is pressed again for each point with no release between, so the click has to
        // come from the press event and not from a change in the button's state.
        h.mouseButton(SDL_BUTTON_LEFT, true, p.x, p.y);
        pass();
        if (p.item < 0) {
            EXPECT_TRUE(g_d.pauseMouse.empty());
        } else {
            ASSERT_EQ(g_d.pauseMouse.size(), 1u);
            EXPECT_EQ(g_d.pauseMouse[0], std::make_pair(p.item, true));
        }
    }
    g_d.pauseMouse.clear();
    // At y = 540, or 240 in picture units, the pointer rests on item 1. Hovering is reported too,
    // but without the click left over from the points above.
    h.mouseMove(960, 540);
    pass();
    ASSERT_EQ(g_d.pauseMouse.size(), 1u);
    EXPECT_FALSE(g_d.pauseMouse[0].second) << "no click this frame";
    // The menu hides all three.
    g_d.skip = {true, true, 0.5f, 1};
    g_d.commentary = {true, true, 1};
    setOpen(true);
    h.clearDrawn();
    pass();
    EXPECT_EQ(h.findText("TO SKIP", true), nullptr);
    EXPECT_EQ(h.findText("AUDIO COMMENTARY", true), nullptr);
    EXPECT_EQ(h.findText("-0:55"), nullptr);
}

TEST_F(Overlay, SkipPromptLabelsByPadAndKeyboardBinding) {
    const kiln::pad::ProfileTarget keyboard{};
    const uint64_t b = kiln::pad::controls().b;
    g_d.skip = {true, false, 0, 1};
    // No controller and no key on B: the plain label, and the key is looked up again next frame.
    ASSERT_TRUE(kiln::pad::set_binding(keyboard, b, {}));
    h.clearDrawn();
    pass();
    EXPECT_NE(h.findText("HOLD TO SKIP"), nullptr);
    kiln::binding::Binding x;
    x.input.kind = kiln::binding::PhysicalInput::Key;
    x.input.code = SDL_SCANCODE_X;
    x.control = b;
    ASSERT_TRUE(kiln::pad::set_binding(keyboard, b, {x}));
    h.clearDrawn();
    pass();
    EXPECT_NE(h.findText("HOLD X TO SKIP"), nullptr);
    // Kept for the run once found.
    kiln::binding::Binding z = x;
    // B is now on Z, yet the prompt goes on showing X because the label was stored when it was
    // first found.
    z.input.code = SDL_SCANCODE_Z;
    ASSERT_TRUE(kiln::pad::set_binding(keyboard, b, {z}));
    h.clearDrawn();
    pass();
    EXPECT_NE(h.findText("HOLD X TO SKIP"), nullptr);

    // A controller (seen at the next icon refresh): the plain label and the glyph, a letter drawn as text.
    h.attachPad(menu_test::kMicrosoft, menu_test::kXbox360);
    g_d.glyph = 'Q';
    h.clearDrawn();
    // The icon refresh runs at most twice a second, so 0.6 s makes it due in this pass, and that
    // is where the pad is noticed.
    pass(0.6);
    EXPECT_NE(h.findText("HOLD TO SKIP"), nullptr);
    ASSERT_NE(h.findText("Q"), nullptr);
    EXPECT_EQ(h.findText("Q")->colour, rgba(255, 255, 255, 255));
    g_d.skip.held = true;
    h.clearDrawn();
    pass();
    EXPECT_EQ(h.findText("Q")->colour, kGold) << "gold while held";
    // A shape glyph is drawn, not written.
    g_d.glyph = 'o';
    h.clearDrawn();
    pass();
    EXPECT_EQ(h.findText("o"), nullptr);
    // SetUp and TearDown do not touch the bindings, so the key given to B is removed here.
    ASSERT_TRUE(kiln::pad::set_binding(keyboard, b, {}));
}

TEST_F(Overlay, HousekeepingRunsWithoutAnImGuiFrame) {
    rt::settings::Settings& s = rt::settings::get();
    // Nothing drawn, nothing in the mailbox, the self tests not run.
    s.show_fps = true;
    toast("NOT DRAWN");
    h.mouseButton(SDL_BUTTON_LEFT, true, 960, 540);
    // Delivers the press to the menu's handler without opening an ImGui frame, so the menuDraw()
    // below runs outside one with a click pending.
    h.pump();
    h.clearDrawn();
    g_d.calls.clear();
    menuDraw();
    EXPECT_TRUE(h.drawn().empty());
    EXPECT_TRUE(g_d.calls.empty());
    EXPECT_FALSE(takeGameMouse().leftClick);

    // The camera aspect: the setting's, the render size's capped at 52:9, nothing at a zero size or with a frame
    // of the game's own.
    const struct {
        Aspect aspect;
        bool movie;
        int32_t w, h;
        double want;  // 0: not set
    } cases[] = {
        {Aspect::R16x9, false, 0, 0, double(16.0f / 9.0f)},
        {Aspect::MatchWindow, false, 1280, 720, 1280.0 / 720.0},
        {Aspect::MatchWindow, false, 3840, 600, 5.777777671813965},
        {Aspect::MatchWindow, false, 0, 720, 0},
        {Aspect::MatchWindow, false, 1280, 0, 0},
        {Aspect::R16x9, true, 1280, 720, 0},
    };
    // The 52:9 cap applies to 3840 x 600, whose shape is 6.4. Its expected value is 52/9 in single
    // precision widened to double, as is the 16:9 one, while the uncapped render size is divided
    // in double; the exact comparison depends on that.
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.aspect));
        s.aspect = c.aspect;
        g_d.fullscreenMovie = c.movie;
        g_renderW = c.w;
        g_renderH = c.h;
        g_d.gameAspects.clear();
        menuDraw();
        if (c.want == 0) {
            EXPECT_TRUE(g_d.gameAspects.empty());
        } else {
            ASSERT_EQ(g_d.gameAspects.size(), 1u);
            EXPECT_DOUBLE_EQ(g_d.gameAspects[0], c.want);
        }
        // The display's aspect is applied in all these cases, also where the game is given none.
        EXPECT_EQ(s_appliedAspect, displayAspect());
    }
    g_d.fullscreenMovie = false;

    // The display aspect is handed to the graphics layer only when it changed: a value set behind the pass's back
    // stays until the setting moves.
    s.aspect = Aspect::R16x9;
    menuDraw();
    // set_display_aspect serves as a probe: it returns false when the value is already in place,
    // so false here means that the pass had set 16:9. The next line then swaps in 2.0 without the
    // pass knowing.
    EXPECT_FALSE(kiln::gfx::efb::set_display_aspect(16.0f / 9.0f)) << "handed on";
    EXPECT_TRUE(kiln::gfx::efb::set_display_aspect(2.0f));
    menuDraw();
    // Had the pass handed on 16:9 again, 2.0 would be a change and the call would return true.
    EXPECT_FALSE(kiln::gfx::efb::set_display_aspect(2.0f)) << "unchanged, not handed on again";
    s.aspect = Aspect::R21x9;
    menuDraw();
    EXPECT_FALSE(kiln::gfx::efb::set_display_aspect(displayAspect()));
    EXPECT_TRUE(kiln::gfx::efb::set_display_aspect(2.0f)) << "handed on after the change";

    // Button icons: at most twice a second, and on a later frame while the joystick lock is busy.
    detail::resetOverlayForTests();
    g_d.iconUpdates = 0;
    menuDraw();
    EXPECT_EQ(g_d.iconUpdates, 1);
    // Just short of the half second; the further 0.02 s below takes it to 0.51 and makes a refresh
    // due.
    h.advance(0.49);
    menuDraw();
    EXPECT_EQ(g_d.iconUpdates, 1);
    h.advance(0.02);
    {
        // This thread holds the lock, so the pass runs on another one: a thread may not try a
        // std::mutex it already owns. A pass that waited for the lock instead of skipping would
        // never reach the join.
        const std::lock_guard<std::mutex> busy(rt::input::detail::joystickMutex());
        std::thread([] { menuDraw(); }).join();
    }
    EXPECT_EQ(g_d.iconUpdates, 1) << "busy";
    // The clock has not moved since, so the skipped refresh must not have started a new half
    // second.
    menuDraw();
    EXPECT_EQ(g_d.iconUpdates, 2) << "the next frame";
}

TEST_F(Overlay, BackAtTheTopClosesTheMenuAsSetOpenFalseDoes) {
    input_test::VirtualPad& pad = h.attachPad(menu_test::kMicrosoft, menu_test::kXbox360);
    // The menu state compared between the two ways of closing. Both runs take the same steps up to
    // the close, so a difference can only come from the way it was closed.
    struct Snapshot {
        bool open, focus, navFresh, scrollToSel, browsing, discPage, textEditing, confirmQuit, confirmSave;
        int captureRow, pendingCapture, pendingHotkey, row0, row2;
        bool operator==(const Snapshot&) const = default;
    };
    auto snapshot = [] {
        return Snapshot{s_open, s_focus, s_navFresh, s_scrollToSel, s_browsing, s_discPage, s_textEditing,
                        s_confirmQuit, s_confirmSave, s_captureRow, s_pendingCapture, s_pendingHotkey,
                        s_rowSel[0], s_rowSel[2]};
    };
    // What closing clears and keeps (a capture or text editing would hold the navigation back).
    auto dirty = [] {
        // Values unlike those of a fresh menu, so a field that one way of closing resets and the
        // other keeps shows up in the comparison.
        s_confirmQuit = s_confirmSave = true;
        s_rowSel[0] = 5;
        s_rowSel[2] = 3;
    };
    setOpen(true);
    pass();
    pass();
    dirty();
    setOpen(false);
    const Snapshot want = snapshot();

    setOpen(true);
    pass();
    pass();
    dirty();
    g_d.calls.clear();
    // Only the virtual device changes here; the pump at the start of the next pass reads it, so
    // the press and the close fall in the captured frame.
    pad.button(SDL_GAMEPAD_BUTTON_EAST, true);
    testing::internal::CaptureStderr();
    pass();
    const std::string log = testing::internal::GetCapturedStderr();
    pad.button(SDL_GAMEPAD_BUTTON_EAST, false);
    EXPECT_THAT(log, HasSubstr("controller B: close"));
    EXPECT_TRUE(snapshot() == want);
    EXPECT_FALSE(s_open);
    EXPECT_THAT(g_d.calls, ::testing::ElementsAre("popups", "pad")) << "no binding self test once closed";

    setOpen(true);
    pass();
    g_d.calls.clear();
    // A second frame with the menu open, its calls recorded on their own: the binding self test
    // comes between the popups and the pad's.
    pass();
    EXPECT_THAT(g_d.calls, ::testing::ElementsAre("popups", "bind", "pad"));
    setOpen(false);
    g_d.calls.clear();
    pass();
    EXPECT_THAT(g_d.calls, ::testing::ElementsAre("popups", "pad"));
}

TEST_F(Overlay, MenuAutomationOpensOnceAtTheTabRowAndPad) {
    // Numbers out of range are pulled to the nearest end and text without a number reads as 0:
    // section 12 becomes 7, section -2 and row -3 become 0. A pad of 1 switches the pad on with
    // type 0 and ps with type 6, while 0 or no variable leaves it off.
    const struct {
        const char* section;
        const char* row;
        const char* pad;
        int wantSection, wantRow, wantType;
        bool usingPad;
    } cases[] = {
        {"12", "-3", "ps", 7, 0, 6, true},
        {"3", "4", "1", 3, 4, 0, true},
        {"abc", "x1", nullptr, 0, 0, 0, false},
        {"-2", nullptr, "0", 0, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.section);
        // The automation acts once, so each case has to arm it again.
        detail::resetForTests();
        setenv("CVN_MENU", "1", 1);
        setenv("CVN_MENU_SECTION", c.section, 1);
        if (c.row != nullptr) setenv("CVN_MENU_ROW", c.row, 1);
        else unsetenv("CVN_MENU_ROW");
        if (c.pad != nullptr) setenv("CVN_MENU_PAD", c.pad, 1);
        else unsetenv("CVN_MENU_PAD");
        // A row other than the one expected, so the case with row x1 passes only if the automation
        // really writes 0.
        s_rowSel[0] = 2;
        // Outside a frame the call must neither open the menu nor use up the single opening, which
        // the pass below still needs.
        menuDraw();
        EXPECT_FALSE(s_open) << "not outside a frame";
        pass();
        EXPECT_TRUE(s_open);
        EXPECT_EQ(s_section, c.wantSection);
        if (c.row != nullptr) {
            EXPECT_EQ(s_rowSel[c.wantSection], c.wantRow);
        }
        EXPECT_EQ(s_usingPad, c.usingPad);
        EXPECT_EQ(s_padDevice, c.usingPad);
        EXPECT_EQ(s_padType, c.wantType);
        EXPECT_EQ(s_padPsPressed, c.wantType == 6);
        if (c.wantType == 6) {
            EXPECT_EQ(padName("A", "CROSS"), "CROSS");
        }
        // The variables are still set, so a pass after closing would open the menu again if the
        // automation were not spent.
        setOpen(false);
        pass();
        EXPECT_FALSE(s_open) << "once";
    }
}

// The graphics layer's own window on SDL's dummy driver, which the mouse test pushes its events to.
struct GameWindow {
    GameWindow() {
        kiln::g_config = {};
        kiln::g_config.windowWidth = 640;
        kiln::g_config.windowHeight = 480;
        ok = kiln::window::initialize() && kiln::window::create_window(KILN_BACKEND_NULL);
        // The expected positions are fractions of 640 x 480, so the window is brought to exactly
        // that size.
        if (ok) SDL_SetWindowSize(kiln_get_window(), 640, 480);
    }
    // The window goes before the layer that made it. As a local of the test, it is gone before the
    // harness ends SDL.
    ~GameWindow() {
        kiln::window::destroy_window();
        kiln::window::shutdown();
        kiln::g_config = {};
    }
    bool ok = false;
};

// One mouse event as it entered the queue. The button is 0 for moves and wheel turns, and a wheel
// turn keeps its amount in y.
struct Pushed {
    Uint32 type;
    int frame;
    float x, y;
    int button;
};
std::vector<Pushed> g_pushed;
int g_frame = 0;
// SDL calls a watch as an event is added to its queue, so g_frame is the frame that pushed it and
// not the one that reads it. The result is ignored for a watch.
bool watchMouse(void*, SDL_Event* e) {
    if (e->type == SDL_EVENT_MOUSE_MOTION) g_pushed.push_back({e->type, g_frame, e->motion.x, e->motion.y, 0});
    if (e->type == SDL_EVENT_MOUSE_BUTTON_DOWN || e->type == SDL_EVENT_MOUSE_BUTTON_UP)
        g_pushed.push_back({e->type, g_frame, e->button.x, e->button.y, e->button.button});
    if (e->type == SDL_EVENT_MOUSE_WHEEL) g_pushed.push_back({e->type, g_frame, 0, e->wheel.y, 0});
    return true;
}

TEST_F(Overlay, MouseTestPushesRealEventsTheMailboxSees) {
    GameWindow window;
    ASSERT_TRUE(window.ok);
    // A spec is a list of time:x,y with an optional :letter, parted by semicolons. At 60 frames a
    // second 0.5 s is frame 30, and 0.5,0.5 of 640 x 480 is 320, 240. The letter l presses the
    // left button and releases it four frames later; d turns the wheel by -1.
    const struct {
        const char* spec;
        std::vector<Pushed> want;  // type, frame, x, y, button
        std::vector<std::string> logs;
    } cases[] = {
        {"0.5:0.5,0.5:l;1:0.25,0.75",
         {{SDL_EVENT_MOUSE_MOTION, 30, 320, 240, 0}, {SDL_EVENT_MOUSE_BUTTON_DOWN, 30, 320, 240, 1},
          {SDL_EVENT_MOUSE_BUTTON_UP, 34, 320, 240, 1}, {SDL_EVENT_MOUSE_MOTION, 60, 160, 360, 0}},
         {"mouse test: 0.50, 0.50 of the window l", "mouse test: 0.25, 0.75 of the window\n"}},
        // Missing numbers read as 0; a letter only before the next ';'; nothing read past the end.
        {"0.1:;0.2:0.5:;0.3:0.25,0.5:d;0.4:1,1:",
         {{SDL_EVENT_MOUSE_MOTION, 6, 0, 0, 0}, {SDL_EVENT_MOUSE_MOTION, 12, 320, 0, 0},
          {SDL_EVENT_MOUSE_MOTION, 18, 160, 240, 0}, {SDL_EVENT_MOUSE_WHEEL, 18, 0, -1, 0},
          {SDL_EVENT_MOUSE_MOTION, 24, 640, 480, 0}},
         {"mouse test: 0.00, 0.00 of the window\n", "mouse test: 0.50, 0.00 of the window\n",
          "mouse test: 0.25, 0.50 of the window d", "mouse test: 1.00, 1.00 of the window\n"}},
    };
    SDL_AddEventWatch(watchMouse, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec);
        detail::resetOverlayForTests();
        setenv("CVN_MOUSE_TEST", c.spec, 1);
        g_pushed.clear();
        testing::internal::CaptureStderr();
        // Frame 0 is the test's first frame; 60 frames a second, on the injected clock.
        int clicks = 0;
        // The first pass adds no time, so frame n runs n / 60 s after the start; 90 frames leave
        // room after the last event at 60.
        for (g_frame = 0; g_frame <= 90; ++g_frame) {
            pass(g_frame == 0 ? 0 : 1.0 / 60);
            // Taken after each frame, so a click that stayed in the mailbox would be counted
            // twice.
            clicks += takeGameMouse().leftClick;
        }
        EXPECT_EQ(clicks, strchr(c.spec, 'l') != nullptr ? 1 : 0) << "the press reaches the game's mailbox once";
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_EQ(g_pushed.size(), c.want.size());
        for (size_t i = 0; i < c.want.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(g_pushed[i].type, c.want[i].type);
            // One frame of slack, since steps of 1/60 s are rounded to nanoseconds and may land
            // just beside the wanted time.
            EXPECT_NEAR(g_pushed[i].frame, c.want[i].frame, 1);
            EXPECT_FLOAT_EQ(g_pushed[i].x, c.want[i].x);
            EXPECT_FLOAT_EQ(g_pushed[i].y, c.want[i].y);
            EXPECT_EQ(g_pushed[i].button, c.want[i].button);
        }
        for (const std::string& line : c.logs) EXPECT_THAT(log, HasSubstr(line));
    }
    SDL_RemoveEventWatch(watchMouse, nullptr);
    unsetenv("CVN_MOUSE_TEST");
}

TEST_F(Overlay, MouseTestTimesCountFromTheFirstFrameWithAWindow) {
    setenv("CVN_MOUSE_TEST", "0.5:0.5,0.5", 1);
    g_pushed.clear();
    SDL_AddEventWatch(watchMouse, nullptr);
    // A full second without a window, twice the time in the spec. If it counted, the event would
    // come on the window's first frame instead of about the thirtieth.
    for (g_frame = 0; g_frame < 60; ++g_frame) pass();
    EXPECT_TRUE(g_pushed.empty()) << "no window, nothing pushed";
    {
        GameWindow window;
        ASSERT_TRUE(window.ok);
        for (g_frame = 0; g_frame <= 40; ++g_frame) pass();
    }
    SDL_RemoveEventWatch(watchMouse, nullptr);
    unsetenv("CVN_MOUSE_TEST");
    ASSERT_EQ(g_pushed.size(), 1u);
    EXPECT_NEAR(g_pushed[0].frame, 30, 1) << "half a second after the window's first frame";
}

TEST_F(Overlay, MissingFontsFallBackToImGuisCurrentFont) {
    ImFont* font = s_font;
    ImFont* game = s_fontGame;
    // The pass reads these pointers on each draw; the saved ones go back right after the frame,
    // before the checks.
    s_font = s_fontGame = nullptr;
    toast("FALLBACK");
    g_d.skip = {true, false, 0, 1};
    g_d.movie = {true, true, 0, 10, 20, 0};
    g_d.skipping = true;
    int vertices = 0;
    h.clearDrawn();
    h.advance(1.0 / 60);
    h.frame([&] {
        menuDraw();
        vertices = ImGui::GetForegroundDrawList()->VtxBuffer.Size;
    });
    s_font = font;
    s_fontGame = game;
    EXPECT_NE(h.findText("FALLBACK"), nullptr);
    EXPECT_NE(h.findText("HOLD TO SKIP"), nullptr);
    EXPECT_NE(h.findText("0:10"), nullptr);
    EXPECT_NE(h.findText("SKIPPING"), nullptr);
    // The recorded calls only show that text was asked for; the vertex count shows that glyphs of
    // the fallback font reached the draw list.
    EXPECT_GT(vertices, 500);
}

// Last in the file: the output stream it opens is SDL's, which the harness's SDL_Quit ends.
TEST_F(Overlay, TheGainFromTheVolumeReachesTheDiskDriversOutput) {
    // mkdtemp writes the final name over the X's, so this has to be an array that can be changed.
    char tmpl[] = "/tmp/cvn_overlay_audio_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, file = dir + "/disk.raw";
    // The harness set SDL_AUDIODRIVER to dummy in the environment, which wins over a hint of
    // normal priority; only an override gets the disk driver chosen.
    SDL_SetHintWithPriority(SDL_HINT_AUDIO_DRIVER, "disk", SDL_HINT_OVERRIDE);
    SDL_SetHintWithPriority(SDL_HINT_AUDIO_DISK_OUTPUT_FILE, file.c_str(), SDL_HINT_OVERRIDE);
    unsetenv("CVN_NO_AUDIO");
    rt::settings::Settings& s = rt::settings::get();
    s.speakers = rt::settings::Speakers::Stereo;
    rt::audio::init();
    SDL_AudioStream* stream = rt::audio::outputStream();
    ASSERT_NE(stream, nullptr) << SDL_GetError();

    // (volume / 100)², clamped; 0 only while unfocused with background audio off. No window counts as focused.
    const struct {
        int volume;
        bool background;
        float gain;
    } cases[] = {{50, true, 0.25f}, {50, false, 0.25f}, {130, true, 1.0f}, {-5, true, 0.0f}, {70, true, 0.49f}};
    for (const auto& c : cases) {
        s.volume = c.volume;
        s.background_audio = c.background;
        menuDraw();
        EXPECT_FLOAT_EQ(SDL_GetAudioStreamGain(stream), c.gain) << c.volume;
    }
    {
        GameWindow window;
        ASSERT_TRUE(window.ok);
        ASSERT_EQ(SDL_GetWindowFlags(kiln_get_window()) & SDL_WINDOW_INPUT_FOCUS, 0u) << "the dummy window has no focus";
        s.background_audio = false;
        menuDraw();
        EXPECT_EQ(SDL_GetAudioStreamGain(stream), 0.0f);
        // The volume is still 70 from the last case, so once background audio is on the gain
        // returns to 0.49 although the window has no focus.
        s.background_audio = true;
        menuDraw();
        EXPECT_FLOAT_EQ(SDL_GetAudioStreamGain(stream), 0.49f);
    }

    // What the device writes: a 500 Hz tone at 8000 comes out at 0.25 of it.
    s.volume = 50;
    // Brings the gain to 0.25 before any sample is pushed, so the peak in the file should be 8000
    // / 4 = 2000.
    menuDraw();
    constexpr int kAmplitude = 8000;
    uint32_t frame = 0;
    for (int block = 0; block < 60; ++block) {
        // 160 frames of two 16-bit channels, 5 ms at 32000 Hz; the 60 blocks make 0.3 s of tone.
        std::vector<uint8_t> data(160 * 4);
        // The frame number runs on from block to block, so the sine has no jump at the joins that
        // could disturb the peak.
        for (uint32_t f = 0; f < 160; ++f, ++frame) {
            const int16_t v = int16_t(std::lround(kAmplitude * std::sin(2 * M_PI * 500 * frame / 32000.0)));
            for (int ch = 0; ch < 2; ++ch) {
                // The samples go in high byte first, whereas the file is read back low byte first.
                data[4 * f + 2 * ch] = uint8_t(uint16_t(v) >> 8);
                data[4 * f + 2 * ch + 1] = uint8_t(v);
            }
        }
        // Waits until no more than 6400 bytes are queued, but for a limited number of turns, so a
        // device that stopped reading ends in a failed check and not in a hang.
        for (int i = 0; i < 2000 && SDL_GetAudioStreamQueued(stream) > 6400; ++i) SDL_Delay(1);
        rt::audio::push(data.data(), 160, 32000);
    }
    for (int i = 0; i < 3000 && SDL_GetAudioStreamQueued(stream) > 0; ++i) SDL_Delay(1);
    // An empty queue only means that the device has fetched the data; this leaves it time to write
    // the last of it to the file.
    SDL_Delay(250);
    std::ifstream in(file, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    int peak = 0;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        peak = std::max(peak, std::abs(int(int16_t(uint8_t(bytes[i]) | uint8_t(bytes[i + 1]) << 8))));
    // Guards the peak check against a file that is empty or holds only a scrap of the tone.
    EXPECT_GT(bytes.size(), 20000u);
    EXPECT_NEAR(peak, kAmplitude / 4, kAmplitude / 4 * 0.03) << "the samples scaled by the gain";
    // TearDown restores the settings but runs no pass, so the stream's gain is put back to 1 here.
    s.volume = 100;
    menuDraw();
    std::filesystem::remove_all(dir);
}

}  // namespace
