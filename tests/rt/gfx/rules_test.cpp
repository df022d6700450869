// The graphics start-up's rules as tables: the window size from the display's usable area, the retrace rate
// from the frame-rate setting and the display's refresh, the scripted resizes, the launcher decision; and the
// event pump's window-close exit.
#include "rt/gfx/gfx_rules.h"
#include "tests/rt/gfx/bridge_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace {

using rt::gfx::WindowSize;

TEST(WindowSize, FromTheUsableAreaAndCvnWindow) {
    struct Case {
        int w, h;
        const char* env;
        WindowSize size;
    };
    // The model: below 1,000 usable lines, h' = max(h, 540), height h' - 60, width min(max(w, 640), (4h' - 240) / 3).
    auto model = [](int w, int h) {
        const int hp = std::max(h, 540);
        return WindowSize{uint32_t(std::min(std::max(w, 640), (4 * hp - 240) / 3)), uint32_t(hp - 60)};
    };
    const Case cases[] = {
        {1280, 752, nullptr, {922, 692}},
        {1280, 1392, nullptr, {1280, 960}},
        {1280, 800, nullptr, model(1280, 800)},
        {800, 400, nullptr, {640, 480}},  // raised to 540 lines, then 4:3
        {500, 999, nullptr, model(500, 999)},
        {1920, 1000, nullptr, {1280, 960}},
        {0, 0, nullptr, {1280, 960}},  // no display
        {1280, 752, "640x480", {640, 480}},
        {1280, 752, "320x240", {320, 240}},
        {1280, 752, "319x240", {922, 692}},
        {1280, 752, "640x239", {922, 692}},
        {1280, 752, "640 by 480", {922, 692}},
        {1280, 752, "640x480x2", {922, 692}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rt::gfx::windowSizeFor(c.w, c.h, c.env), c.size) << c.w << "x" << c.h << " " << (c.env ? c.env : "");
    }
    EXPECT_EQ(model(1280, 752), (WindowSize{922, 692}));
}

TEST(RetraceRate, SnapsToTheRefreshOrAFractionOfIt) {
    const double ntsc = 59.94005994005994;
    struct Case {
        int fps;
        bool vsync;
        double refresh;
        double rate;
    };
    const Case cases[] = {
        {60, true, 144, ntsc},   // 143 > 59.94; 72, 48 and 36 are not within 1 Hz
        {60, true, 120, 60},     // 120 / 2
        {60, true, 59.95, 59.95},
        {60, true, 60, 60},
        {60, true, 29.9, ntsc},  // below 30 Hz the rate stays
        {60, false, 120, ntsc},
        {60, true, 0, ntsc},     // no window or mode
        {30, true, 60, 30},
        {30, true, 144, 30},     // 72, 48 and 36 all lie more than 1 Hz from 30
        {120, true, 144, 120},
        {50, true, 100, 50},
        {50, true, 150, 50},     // 150 / 3
        {45, true, 180, 45},     // 180 / 4
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(rt::gfx::retraceRateFor(c.fps, c.vsync, c.refresh), c.rate)
            << c.fps << " fps, vsync " << c.vsync << ", " << c.refresh << " Hz";
    }
}

TEST(Resizes, ItemsBelowTheMinimumOrMalformedAreLeftOut) {
    using R = rt::gfx::Resize;
    EXPECT_EQ(rt::gfx::parseResizes("1.5:800x600,3:1024x768"),
              (std::vector<R>{{uint64_t(1.5 * 40500000), 800, 600}, {3 * 40500000ull, 1024, 768}}));
    EXPECT_EQ(rt::gfx::parseResizes("1:159x600,2:800x119,x,3:160x120,4:640"),
              (std::vector<R>{{3 * 40500000ull, 160, 120}}));
    EXPECT_TRUE(rt::gfx::parseResizes("").empty());
    EXPECT_TRUE(rt::gfx::parseResizes(nullptr).empty());
    EXPECT_TRUE(rt::gfx::parseResizes("-1:800x600,nan:800x600").empty());
}

TEST(Launcher, TheDecisionInItsOrder) {
    using L = rt::gfx::LauncherInputs;
    struct Case {
        L in;
        bool opens;
        const char* why;
    };
    const Case cases[] = {
        {{true, "0", true, false, true, false}, true, "no disc: always"},
        {{false, "1", true, false, true, false}, true, "CVN_LAUNCHER 1"},
        {{false, "0", false, true, false, true}, false, "CVN_LAUNCHER 0 over the setting and --launcher"},
        {{false, "yes", false, true, false, true}, false, "any other value skips"},
        {{false, "", false, false, false, true}, true, "empty counts as unset"},
        {{false, nullptr, true, true, false, true}, false, "automated runs skip"},
        {{false, nullptr, false, true, false, false}, true, "--launcher"},
        {{false, nullptr, false, false, true, true}, false, "--no-launcher or --play"},
        {{false, nullptr, false, false, false, true}, true, "the setting on"},
        {{false, nullptr, false, false, false, false}, false, "the setting off"},
    };
    for (const Case& c : cases) EXPECT_EQ(rt::gfx::launcherOpens(c.in), c.opens) << c.why;
}

TEST(Backend, NamesOfCvnBackend) {
    KilnBackend b = KILN_BACKEND_AUTO;
    EXPECT_TRUE(rt::gfx::backendByName("vulkan", b));
    EXPECT_EQ(b, KILN_BACKEND_VULKAN);
    EXPECT_TRUE(rt::gfx::backendByName("opengles", b));
    EXPECT_EQ(b, KILN_BACKEND_OPENGLES);
    EXPECT_FALSE(rt::gfx::backendByName("Vulkan", b));
    EXPECT_FALSE(rt::gfx::backendByName("glide", b));
    EXPECT_STREQ(rt::gfx::backendName(KILN_BACKEND_OPENGLES), "OpenGL ES");
    EXPECT_STREQ(rt::gfx::backendName(KILN_BACKEND_NULL), "null");
}

using bridge_test::Bridge;

TEST_F(Bridge, AWindowCloseEventQuitsWithStatusZero) {
    static KilnEvent events[2] = {};
    events[0].kind = KILN_EVENT_QUIT;
    bridge_test::g_events = events;
    EXPECT_EXIT(rt::gfx::pollEvents(), ::testing::ExitedWithCode(0), "window closed");
}

TEST_F(Bridge, OtherEventsAreHandedOnAndTheListEndsAtKindZero) {
    static KilnEvent events[3] = {};
    events[0].kind = KILN_EVENT_WINDOW_MOVED;
    events[1].kind = KILN_EVENT_NONE;
    events[2].kind = KILN_EVENT_QUIT;  // after the end: never looked at
    bridge_test::g_events = events;
    // A pump that read on into the quit event would leave with status 0, which a plain call could not tell from a
    // pass: the pump runs in a child that reports its return with a status of its own.
    constexpr int kReturned = 7;
    EXPECT_EXIT(
        {
            rt::gfx::pollEvents();
            std::_Exit(kReturned);
        },
        ::testing::ExitedWithCode(kReturned), "");
}

}  // namespace
