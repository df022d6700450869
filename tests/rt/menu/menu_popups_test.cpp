// The achievement popups in the headless harness: the client's queue is filled through rt::ra::popup, each frame
// draws it with drawAchievementPopups, and what the player would see is read from the draw recorder (panels and
// texts) and from the foreground draw list (badge images).
#include "tests/rt/menu/menu_harness.h"

#include "rt/menu/menu_pending.h"
#include "rt/services/achievements.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

namespace {

// Badges whose image is "ready" in this test, by URL; every other URL never loads.
std::map<std::string, uint64_t> s_readyBadges;

}  // namespace

// The test's badge textures in place of the achievements client's.
uint64_t rt::ra::image(const std::string& url) {
    const auto it = s_readyBadges.find(url);
    return it != s_readyBadges.end() ? it->second : 0;
}

namespace {

using menu_test::Harness;
using rt::gfx::detail::DrawCall;

constexpr float kWidth = 1280, kHeight = 720, kUi = 1.5f;

// One popup as drawn: its panel, its texts in drawing order and the badge images inside its panel.
struct Shown {
    DrawCall panel;
    std::vector<DrawCall> texts;
    struct Image {
        uint64_t texture;
        ImVec2 min, max;
        uint32_t alpha;
    };
    std::vector<Image> images;
    float x() const { return panel.a.x; }
    float y() const { return panel.a.y; }
};

uint32_t alphaOf(ImU32 colour) { return colour >> 24; }

class Popups : public testing::Test {
protected:
    void SetUp() override {
        rt::ra::popups().clear();
        s_readyBadges.clear();
        m_notifications = rt::settings::get().ra_notifications;
        rt::settings::get().ra_notifications = true;
    }
    void TearDown() override {
        rt::ra::popups().clear();
        s_readyBadges.clear();
        rt::settings::get().ra_notifications = m_notifications;
    }

    // One frame of the popups at the test's scale, read back popup by popup.
    std::vector<Shown> draw() {
        h.clearDrawn();
        std::vector<Shown::Image> images;
        h.frame([&] {
            ImDrawList* dl = ImGui::GetForegroundDrawList();
            const int firstCmd = dl->CmdBuffer.Size;
            rt::gfx::drawAchievementPopups(kUi);
            for (int c = std::max(firstCmd - 1, 0); c < dl->CmdBuffer.Size; ++c) {
                const ImDrawCmd& cmd = dl->CmdBuffer[c];
                if (cmd.TexRef._TexData != nullptr || cmd.ElemCount == 0) continue;
                Shown::Image image{uint64_t(cmd.TexRef._TexID), ImVec2(FLT_MAX, FLT_MAX), ImVec2(-FLT_MAX, -FLT_MAX), 0};
                for (unsigned e = 0; e < cmd.ElemCount; ++e) {
                    const ImDrawVert& v = dl->VtxBuffer[int(cmd.VtxOffset + dl->IdxBuffer[int(cmd.IdxOffset + e)])];
                    image.min = ImVec2(std::min(image.min.x, v.pos.x), std::min(image.min.y, v.pos.y));
                    image.max = ImVec2(std::max(image.max.x, v.pos.x), std::max(image.max.y, v.pos.y));
                    image.alpha = alphaOf(v.col);
                }
                images.push_back(image);
            }
        });
        std::vector<Shown> out;
        for (const DrawCall& call : h.drawn()) {
            if (call.kind == DrawCall::Panel) out.push_back({call, {}, {}});
            else if (call.kind == DrawCall::Text && !out.empty()) out.back().texts.push_back(call);
        }
        for (const Shown::Image& image : images)
            for (Shown& s : out)
                if (image.min.x >= s.panel.a.x && image.max.x <= s.panel.b.x && image.min.y >= s.panel.a.y &&
                    image.max.y <= s.panel.b.y)
                    s.images.push_back(image);
        return out;
    }

    // Seconds of the time base (40.5 MHz) on the injected clock.
    double tbSeconds() const { return double(rt::gfx::detail::nowTb()) / 40.5e6; }

    Harness h{kWidth, kHeight};

private:
    bool m_notifications = true;
};

// The panel's height for a body of n lines: the text block, at least the badge's height, and the padding.
float contentHeight(size_t lines) { return std::max(float(lines) * 23 * kUi + 22 * kUi, 64 * kUi) + 24 * kUi; }

// The right edge of a panel of the given age: 18·ui from the display's edge once it has slid in, 40·ui further right
// at its first draw.
float rightEdge(double age) { return kWidth - 18 * kUi + (1 - float(std::min(age * 4, 1.0))) * 40 * kUi; }

// The width of a text in the popups' font with the letters spaced apart (inside a frame).
float spacedWidth(const std::string& text, float size, float spacing) {
    ImFont* font = rt::gfx::s_font != nullptr ? rt::gfx::s_font : ImGui::GetFont();
    if (text.empty()) return 0;
    return font->CalcTextSizeA(size, FLT_MAX, 0, text.data(), text.data() + text.size()).x +
           spacing * float(text.size() - 1);
}

TEST_F(Popups, FourQueuedAtOnceShowThreeThenTheFourthAlone) {
    for (const char* title : {"ONE", "TWO", "THREE", "FOUR"}) rt::ra::popup(title, "Body of the popup", "");
    const double t0 = tbSeconds();

    auto expectStackedFromTheTop = [&](const std::vector<Shown>& shown, std::vector<std::string> titles, double age) {
        ASSERT_EQ(shown.size(), titles.size());
        float y = 18 * kUi;
        for (size_t i = 0; i < shown.size(); ++i) {
            SCOPED_TRACE(titles[i]);
            ASSERT_FALSE(shown[i].texts.empty());
            EXPECT_EQ(shown[i].texts[0].text, titles[i]);
            EXPECT_NEAR(shown[i].panel.a.y, y, 0.01f);
            EXPECT_NEAR(shown[i].panel.b.y, y + contentHeight(1), 0.01f);
            EXPECT_NEAR(shown[i].panel.b.x, rightEdge(age), 0.01f);
            y += contentHeight(1) + 10 * kUi;
        }
    };

    expectStackedFromTheTop(draw(), {"ONE", "TWO", "THREE"}, 0);
    for (size_t i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(rt::ra::popups()[i].shownAt, t0);
    EXPECT_LT(rt::ra::popups()[3].shownAt, 0) << "the fourth waits its turn";

    h.advance(4.99);
    expectStackedFromTheTop(draw(), {"ONE", "TWO", "THREE"}, 4.99);
    // Five seconds to the tick: faded out but not yet past its life.
    h.advance(0.01);
    expectStackedFromTheTop(draw(), {"ONE", "TWO", "THREE"}, 5.0);

    // All three expire in one frame, and their removal uses up that frame's looks.
    h.advance(0.01);
    EXPECT_TRUE(draw().empty());
    ASSERT_EQ(rt::ra::popups().size(), 1u);
    EXPECT_EQ(rt::ra::popups()[0].title, "FOUR");
    EXPECT_LT(rt::ra::popups()[0].shownAt, 0);

    h.advance(1.0 / 60);
    const double t4 = tbSeconds();
    expectStackedFromTheTop(draw(), {"FOUR"}, 0);
    EXPECT_DOUBLE_EQ(rt::ra::popups()[0].shownAt, t4);

    h.advance(4.99);
    expectStackedFromTheTop(draw(), {"FOUR"}, 4.99);
    h.advance(0.02);
    EXPECT_TRUE(draw().empty());
    EXPECT_TRUE(rt::ra::popups().empty());
}

TEST_F(Popups, OpacityAndSlideFollowTheAge) {
    // Ages where no alpha lands on a whole number, so truncation is checked and not the rounding of the clock.
    const double ages[] = {0.0, 0.079, 0.179, 0.25, 1.0, 2.5, 4.617, 4.818, 4.936};
    s_readyBadges["https://media.example/Badge/9.png"] = 9;
    for (const double age : ages) {
        SCOPED_TRACE(testing::Message() << "age " << age);
        rt::ra::popups().clear();
        rt::ra::popup("UNLOCKED", "First line\nSecond line", "https://media.example/Badge/9.png");
        draw();
        h.advance(age);
        const std::vector<Shown> shown = draw();
        ASSERT_EQ(shown.size(), 1u);
        const Shown& s = shown[0];

        const double slide = std::min(age * 4, 1.0);
        const double a = std::min((5 - age) * 2, slide);
        EXPECT_EQ(alphaOf(s.panel.colour), uint32_t(a * 230));
        EXPECT_EQ(alphaOf(s.panel.colour2), uint32_t(a * 240));
        EXPECT_EQ(alphaOf(s.panel.border), uint32_t(a * 200));
        EXPECT_EQ(s.panel.colour & 0xFFFFFF, rt::gfx::rgba(8, 18, 38) & 0xFFFFFF);
        EXPECT_EQ(s.panel.colour2 & 0xFFFFFF, rt::gfx::rgba(2, 6, 14) & 0xFFFFFF);
        EXPECT_EQ(s.panel.border & 0xFFFFFF, rt::gfx::kGold & 0xFFFFFF);
        EXPECT_FLOAT_EQ(s.panel.size, 10 * kUi);
        ASSERT_EQ(s.texts.size(), 3u);
        const ImU32 textColours[] = {rt::gfx::kOrange, rt::gfx::kGold, rt::gfx::kLight};
        for (size_t k = 0; k < 3; ++k)
            EXPECT_EQ(s.texts[k].colour, rt::gfx::withAlpha(textColours[k], uint32_t(a * 255))) << s.texts[k].text;

        // ImGui leaves out an image of alpha 0 altogether.
        if (uint32_t(a * 255) == 0) {
            EXPECT_TRUE(s.images.empty());
        } else {
            ASSERT_EQ(s.images.size(), 1u);
            EXPECT_EQ(s.images[0].alpha, uint32_t(a * 255));
        }

        EXPECT_NEAR(s.panel.b.x, kWidth - 18 * kUi + (1 - slide) * 40 * kUi, 0.01);
    }
}

TEST_F(Popups, LayoutKeepsTheBadgeSpaceWheneverThereIsABadgeUrl) {
    const std::string ready = "https://media.example/Badge/1.png", never = "https://media.example/Badge/2.png";
    s_readyBadges[ready] = 0x1234567890ull;
    const std::string longTitle(120, 'W');
    struct Case {
        const char* what;
        std::string title, text, badge;
        size_t lines;
        float textX;
        bool image;
    };
    const Case cases[] = {
        {"no badge", "GAME STARTED", "3 of 40 achievements unlocked, 5 of 400 points.", "", 1, 12, false},
        {"badge ready", "UNLOCKED", "Quick Draw\nFinish the first course in time", ready, 2, 88, true},
        {"badge never loads", "UNLOCKED", "Quick Draw\nFinish the first course in time", never, 2, 88, false},
        {"empty lines kept", "LEADERBOARD", "Best time\n\n01:02.03", "", 3, 12, false},
        {"width capped", longTitle, "x", never, 1, 88, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rt::ra::popups().clear();
        rt::ra::popup(c.title, c.text, c.badge);
        draw();
        h.advance(1.0);
        const std::vector<Shown> shown = draw();
        ASSERT_EQ(shown.size(), 1u);
        const Shown& s = shown[0];

        // The model: the body's pieces between line feeds, the widest of the spaced title and the lines.
        std::vector<std::string> lines;
        for (size_t start = 0;;) {
            const size_t lf = c.text.find('\n', start);
            lines.push_back(c.text.substr(start, lf == std::string::npos ? lf : lf - start));
            if (lf == std::string::npos) break;
            start = lf + 1;
        }
        ASSERT_EQ(lines.size(), c.lines);
        float tw = 0;
        h.frame([&] {
            tw = spacedWidth(c.title, 16 * kUi, 2 * kUi);
            for (const std::string& line : lines) tw = std::max(tw, spacedWidth(line, 19 * kUi, 0));
        });
        const float pw = std::min(0.6f * kWidth, c.textX * kUi + tw + 18 * kUi);
        EXPECT_NEAR(s.panel.b.x - s.panel.a.x, pw, 0.05f);
        EXPECT_NEAR(s.panel.b.x, kWidth - 18 * kUi, 0.01f);
        EXPECT_NEAR(s.panel.a.y, 18 * kUi, 0.01f);
        EXPECT_NEAR(s.panel.b.y - s.panel.a.y, contentHeight(c.lines), 0.01f);

        ASSERT_EQ(s.texts.size(), 1 + c.lines);
        EXPECT_EQ(s.texts[0].text, c.title);
        EXPECT_FLOAT_EQ(s.texts[0].size, 16 * kUi);
        EXPECT_NEAR(s.texts[0].a.x - s.x(), c.textX * kUi, 0.01f);
        EXPECT_NEAR(s.texts[0].a.y - s.y(), 12 * kUi, 0.01f);
        for (size_t k = 0; k < c.lines; ++k) {
            EXPECT_EQ(s.texts[1 + k].text, lines[k]);
            EXPECT_FLOAT_EQ(s.texts[1 + k].size, 19 * kUi);
            EXPECT_NEAR(s.texts[1 + k].a.x - s.x(), c.textX * kUi, 0.01f);
            EXPECT_NEAR(s.texts[1 + k].a.y - s.y(), (12 + 22 + 23 * float(k)) * kUi, 0.01f);
        }

        if (!c.image) {
            EXPECT_TRUE(s.images.empty());
            continue;
        }
        ASSERT_EQ(s.images.size(), 1u);
        EXPECT_EQ(s.images[0].texture, s_readyBadges[ready]);
        EXPECT_NEAR(s.images[0].min.x - s.x(), 12 * kUi, 0.01f);
        EXPECT_NEAR(s.images[0].min.y - s.y(), 12 * kUi, 0.01f);
        EXPECT_NEAR(s.images[0].max.x - s.images[0].min.x, 64 * kUi, 0.01f);
        EXPECT_NEAR(s.images[0].max.y - s.images[0].min.y, 64 * kUi, 0.01f);
        EXPECT_EQ(s.images[0].alpha, 255u);
    }
}

TEST_F(Popups, TextStaysPutWhenTheBadgeArrives) {
    const std::string url = "https://media.example/Badge/late.png";
    rt::ra::popup("UNLOCKED", "Late Badge", url);
    draw();
    h.advance(1.0);
    const std::vector<Shown> before = draw();
    s_readyBadges[url] = 77;
    h.advance(0.5);
    const std::vector<Shown> after = draw();
    ASSERT_EQ(before.size(), 1u);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_TRUE(before[0].images.empty());
    ASSERT_EQ(after[0].images.size(), 1u);
    EXPECT_EQ(after[0].images[0].texture, 77u);
    EXPECT_FLOAT_EQ(after[0].panel.a.x, before[0].panel.a.x);
    EXPECT_FLOAT_EQ(after[0].panel.b.x, before[0].panel.b.x);
    ASSERT_FALSE(after[0].texts.empty());
    EXPECT_FLOAT_EQ(after[0].texts[0].a.x, before[0].texts[0].a.x);
}

TEST_F(Popups, QueueHoldsSixAndNothingWhileNotificationsAreOff) {
    for (int i = 1; i <= 7; ++i) rt::ra::popup("T" + std::to_string(i), "B" + std::to_string(i), "u" + std::to_string(i));
    std::vector<rt::ra::Popup>& queue = rt::ra::popups();
    ASSERT_EQ(queue.size(), 6u);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(queue[size_t(i)].title, "T" + std::to_string(i + 2));
        EXPECT_EQ(queue[size_t(i)].text, "B" + std::to_string(i + 2));
        EXPECT_EQ(queue[size_t(i)].badge, "u" + std::to_string(i + 2));
        EXPECT_EQ(queue[size_t(i)].shownAt, -1.0);
    }

    // A popup being shown is the oldest too: a new one still pushes it out.
    draw();
    rt::ra::popup("T8", "B8", "");
    ASSERT_EQ(queue.size(), 6u);
    EXPECT_EQ(queue.front().title, "T3");
    EXPECT_EQ(queue.back().title, "T8");
    EXPECT_EQ(queue.back().shownAt, -1.0);

    rt::settings::get().ra_notifications = false;
    rt::ra::popup("OFF", "not queued", "");
    EXPECT_EQ(queue.size(), 6u);
    EXPECT_EQ(queue.back().title, "T8");
    queue.clear();
    rt::ra::popup("OFF", "not queued", "");
    EXPECT_TRUE(queue.empty());
    EXPECT_TRUE(draw().empty());
}

}  // namespace
