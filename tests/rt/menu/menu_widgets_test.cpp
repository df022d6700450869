// The menu's rows, fonts and text helpers in the headless harness: rows are drawn inside a window and page child
// laid out as the menu frame lays out its page, and what they show is read from the draw recorder.
#include "tests/rt/menu/menu_harness.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>

namespace {

using menu_test::Harness;
using namespace rt::gfx;

// One frame with the rows drawn in a page child of a 1200 × 800 menu window, in the page's font and spacing.
void drawPage(Harness& h, const std::function<void()>& rows) {
    // Rows are drawn only between BeginChild and EndChild, with the page font and spacing already
    // pushed. This matters for measuring too: width() uses the current font and size, so a call
    // made inside rows() gives the widths the rows themselves see, while one made after PopFont
    // would not.
    h.frame([&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(1200, 800));
        ImGui::Begin("##corvane_menu", nullptr,
                     ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                         ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings);
        ImGui::PushFont(s_font, 23 * s_ui);
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(14 * s_ui, 7 * s_ui));
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(12 * s_ui, 10 * s_ui));
        ImGui::BeginChild("##page");
        // The value column begins at 42% of the page's width but no further than 380·ui, so the
        // cap takes over once the page is wider than about 905·ui.
        s_valueX = std::min(0.42f * ImGui::GetWindowWidth(), 380 * s_ui);
        // Rows number themselves in drawing order and compare that number with
        // s_rowSel[s_section]. Without this reset the count would run on from the previous frame,
        // and the selection a test sets would name no row on the page.
        s_row = 0;
        rows();
        ImGui::EndChild();
        ImGui::PopStyleVar(2);
        ImGui::PopFont();
        ImGui::End();
    });
}

// The width of a text in the page's font (inside a frame).
float width(const std::string& text) {
    // The end pointer comes from the string's size, so the length does not depend on a terminator.
    // The 0 turns wrapping off and FLT_MAX sets no limit, which gives the full width of a single
    // run.
    return ImGui::GetFont()->CalcTextSizeA(ImGui::GetFontSize(), FLT_MAX, 0, text.data(), text.data() + text.size()).x;
}

// The byte offsets where the characters of a valid UTF-8 text begin, and its end.
std::vector<size_t> charBounds(const std::string& text) {
    std::vector<size_t> out;
    // A UTF-8 continuation byte has the top bits 10, so a byte that fails this test begins a
    // character. For "ab\xC3\xA9" the result is 0, 1, 2 and the end, 4; for an empty text it is
    // just 0.
    for (size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) out.push_back(i);
    out.push_back(text.size());
    return out;
}

// fitText as the menu defines it, by whole characters of a valid text: unchanged when it fits, else the longest
// leading characters that fit followed by "...".
std::string fitModel(const std::string& text, float maxWidth) {
    // An empty text has width 0 and leaves here even for a maxWidth of 0, so it gains no dots.
    if (width(text) <= maxWidth) return text;
    const std::vector<size_t> bounds = charBounds(text);
    // The search goes from the longest prefix down to the empty one, so the first that fits is the
    // longest. The dots count towards the width at each try, which is why a text that is barely
    // too wide can lose several characters.
    for (size_t k = bounds.size(); k-- > 0;)
        if (width(text.substr(0, bounds[k]) + "...") <= maxWidth) return text.substr(0, bounds[k]) + "...";
    // Reached when the dots themselves are wider than maxWidth: they are returned all the same, so
    // the result may exceed the limit.
    return "...";
}

TEST(MenuWidgets, PercentRowStepsToTheNextBoundaryFromLo) {
    struct Case {
        int value, lo, hi, step, dir;
        bool selected;
    };
    // Boundaries count from lo, not from zero: in 3..50 with step 10 they are 3, 13, 23, 33 and
    // 43, so 27 goes up to 33 or down to 23. From 48 no boundary is left below 50, and the value
    // stops at hi. At 100 or 0 in 0..100 the value stays and the row must report no change.
    const Case cases[] = {
        {52, 0, 100, 5, +1, true},  {52, 0, 100, 5, -1, true}, {100, 0, 100, 5, +1, true}, {0, 0, 100, 5, -1, true},
        {55, 0, 100, 5, +1, true},  {55, 0, 100, 5, -1, true}, {27, 3, 50, 10, +1, true},  {27, 3, 50, 10, -1, true},
        {48, 3, 50, 10, +1, true},  {3, 3, 50, 10, -1, true},  {52, 0, 100, 5, +1, false},
    };
    Harness h;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.value << " in " << c.lo << ".." << c.hi << " step " << c.step << " dir "
                                        << c.dir << (c.selected ? "" : " (not selected)"));
        // The next multiple of the step from lo beyond the value in the direction, held inside lo..hi.
        int want = c.value;
        if (c.selected) {
            if (c.dir > 0) {
                want = c.hi;
                for (int v = c.lo; v <= c.hi; v += c.step)
                    if (v > c.value) {
                        want = v;
                        break;
                    }
            } else {
                want = c.lo;
                // No break here, unlike the upward search: the last boundary still below the value
                // is the nearest one. For 52 in steps of 5 want moves through 0, 5 and so on, and
                // ends at 50.
                for (int v = c.lo; v <= c.hi; v += c.step)
                    if (v < c.value) want = v;
            }
        }
        s_section = 3;
        // VOLUME is row 1 because OTHER is drawn before it. With 0 the step reaches OTHER instead,
        // which must leave the percentage as it was; the toggle does not flip either, as firstStep
        // is 0.
        s_rowSel[3] = c.selected ? 1 : 0;
        s_in = {};
        s_in.step = c.dir;
        int value = c.value;
        bool changed = false;
        h.clearDrawn();
        drawPage(h, [&] {
            bool other = false;
            toggleRow("OTHER", other, nullptr);
            changed = percentRow("VOLUME", value, "How loud.", c.lo, c.hi, c.step);
        });
        EXPECT_EQ(value, want);
        EXPECT_EQ(changed, want != c.value);
        // The text is looked up by the new value in the same frame that received the input, so the
        // row has to apply the step before it draws.
        const detail::DrawCall* shown = h.findText(std::to_string(want) + "%");
        ASSERT_NE(shown, nullptr);
        EXPECT_EQ(shown->colour, c.selected ? kGold : kLight);
    }
}

TEST(MenuWidgets, FitTextDropsWholeCharactersFromTheEnd) {
    Harness h;
    drawPage(h, [&] {
        const std::string texts[] = {"abcdef", "ab\xC3\xA9", "na\xC3\xAFve caf\xC3\xA9",
                                     "x\xE2\x82\xACy\xF0\x9F\x98\x80z"};
        for (const std::string& text : texts) {
            // Limits at which the answer changes: the exact width, which must count as fitting,
            // some room to spare, none at all, and the two sides of the bare dots.
            std::vector<float> widths = {width(text), width(text) + 5, 0, width("...") - 0.1f, width("...")};
            for (size_t b : charBounds(text)) {
                // For every cut point the limit is set to the exact width of that cut, then half a
                // pixel below and above. An error of one character, or a strict comparison in
                // place of "at most", shows up at one of the three.
                const float w = width(text.substr(0, b) + "...");
                widths.insert(widths.end(), {w, w - 0.5f, w + 0.5f});
            }
            for (float w : widths) {
                SCOPED_TRACE(testing::Message() << '"' << text << "\" in " << w);
                EXPECT_EQ(fitText(text, w), fitModel(text, w));
            }
        }
        // A two-byte character goes in one step: no lead byte is left before the dots.
        // Ш is wider than the dots, so "ab..." fits where "abШ" does not.
        ASSERT_GT(width("ab\xD0\xA8"), width("ab...") + 0.25f);
        EXPECT_EQ(fitText("ab\xD0\xA8", width("ab...") + 0.25f), "ab...");
        EXPECT_EQ(fitText("abcdef", 0), "...");
        EXPECT_EQ(fitText("", 0), "");
    });
}

TEST(MenuWidgets, WithCommasGroupsThreeDigitsFromTheRight) {
    // The cases sit on both sides of the first comma, at 999 and 1,000, and end with the largest
    // 64-bit value, whose 20 digits leave a leading group of two.
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0"},           {999, "999"},         {1000, "1,000"},  {1234567, "1,234,567"},
        {100000, "100,000"}, {18446744073709551615ull, "18,446,744,073,709,551,615"},
    };
    for (const auto& [n, text] : cases) EXPECT_EQ(withCommas(n), text) << n;
}

// Any bytes at all, long or short: the helpers stay inside the text (the address sanitizer build runs this) and
// keep their promises.
TEST(MenuWidgets, TextHelpersSurviveAnyBytes) {
    Harness h;
    // The fixed seed makes a run repeatable, so the index printed by a failing assertion leads
    // back to the same text.
    std::mt19937 rng(20240611);
    drawPage(h, [&] {
        for (int i = 0; i < 3000; ++i) {
            // Half the texts are valid UTF-8 (held to the model), half any bytes at all.
            const bool valid = i % 2 == 0;
            std::string text;
            const size_t length = rng() % 70;
            while (text.size() < length) {
                if (!valid) {
                    // The four kinds are equally likely. Sequences with a stray continuation byte,
                    // or a lead byte without its followers, therefore come up often, which evenly
                    // spread bytes would produce less reliably.
                    const unsigned kind = rng() % 4;
                    // Letters, continuation bytes, lead bytes and anything.
                    const unsigned base[] = {0x20, 0x80, 0xC0, 0}, span[] = {0x5F, 0x40, 0x40, 0x100};
                    text += char(base[kind] + rng() % span[kind]);
                    continue;
                }
                // One range for each encoded length, so that one to four bytes come up equally
                // often. The third stops at 0xD7FF because the surrogates that follow are not
                // valid characters in UTF-8.
                const uint32_t ranges[][2] = {{0x20, 0x7E}, {0xA0, 0x7FF}, {0x800, 0xD7FF}, {0x10000, 0x10FFFF}};
                const auto& r = ranges[rng() % 4];
                const uint32_t cp = r[0] + rng() % (r[1] - r[0] + 1);
                if (cp < 0x80) {
                    text += char(cp);
                } else if (cp < 0x800) {
                    // Shifts bind tighter than |, so the lead byte takes the bits above the low
                    // six. U+00E9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9. The longer forms
                    // below work the same way with six bits per following byte: U+20AC becomes E2
                    // 82 AC.
                    text += char(0xC0 | cp >> 6);
                    text += char(0x80 | (cp & 0x3F));
                } else if (cp < 0x10000) {
                    text += char(0xE0 | cp >> 12);
                    text += char(0x80 | (cp >> 6 & 0x3F));
                    text += char(0x80 | (cp & 0x3F));
                } else {
                    text += char(0xF0 | cp >> 18);
                    text += char(0x80 | (cp >> 12 & 0x3F));
                    text += char(0x80 | (cp >> 6 & 0x3F));
                    text += char(0x80 | (cp & 0x3F));
                }
            }
            const float w = float(rng() % 400);
            const std::string fitted = fitText(text, w);
            if (valid) {
                // The model applies only here, since charBounds needs valid UTF-8 to find the
                // characters. For other bytes the checks below ask for less: a shortened result is
                // a strictly shorter prefix of the text plus the dots.
                ASSERT_EQ(fitted, fitModel(text, w)) << i;
            } else if (fitted != text) {
                ASSERT_GE(fitted.size(), 3u);
                const std::string kept = fitted.substr(0, fitted.size() - 3);
                ASSERT_EQ(fitted.substr(kept.size()), "...");
                ASSERT_LT(kept.size(), text.size());
                ASSERT_EQ(text.compare(0, kept.size(), kept), 0);
                // With nothing kept the result is the bare dots, which may be wider than w, so the
                // width is checked only when part of the text remains.
                if (!kept.empty()) {
                    ASSERT_LE(width(fitted), w + 0.01f);
                }
            }
            // Shifting 64 random bits right by 0 to 63 spreads the values over all lengths.
            // Unshifted, nearly all of them would have 18 to 20 digits, and the short groupings
            // would hardly be tried.
            const uint64_t n = (uint64_t(rng()) << 32 | rng()) >> (rng() % 64);
            const std::string grouped = withCommas(n);
            std::string digits;
            for (size_t k = 0; k < grouped.size(); ++k) {
                // Counted from the right end, a comma is the 4th, 8th, 12th character and so on.
                // In "1,000" the comma at k = 1 has 5 - 1 = 4 characters from itself to the end.
                // Position 0 is excluded so that a leading comma fails.
                const bool commaHere = k > 0 && (grouped.size() - k) % 4 == 0;
                ASSERT_EQ(grouped[k] == ',', commaHere) << grouped;
                if (!commaHere) digits += grouped[k];
            }
            ASSERT_EQ(digits, std::to_string(n));
        }
    });
    // Long values in text rows go through their own tail fitting.
    for (int frame = 0; frame < 4; ++frame)
        drawPage(h, [&] {
            for (int i = 0; i < 100; ++i) {
                std::string value(rng() % 300, '\0');
                // Zero bytes and broken sequences are included, and about half the rows are
                // masked. Nothing is asserted about what is shown: the rows only have to get
                // through drawing these values.
                for (char& c : value) c = char(rng() % 256);
                textRow("VALUE", value, rng() % 2 == 0, nullptr);
            }
        });
}

// Finds the first text drawn after the label NAME, or null if the label or a following text is
// absent. The result points into the harness's record, so read it before the next clearDrawn.
// Since a found label is tested before the comparison, a value that itself reads NAME would still
// be returned.
const detail::DrawCall* valueText(const Harness& h) {
    // The label comes first, the value after it.
    const detail::DrawCall* label = nullptr;
    for (const detail::DrawCall& c : h.drawn()) {
        if (c.kind != detail::DrawCall::Text) continue;
        if (label != nullptr) return &c;
        if (c.text == "NAME") label = &c;
    }
    return nullptr;
}

TEST(MenuWidgets, TextRowShowsItsValueMaskedOrAPrompt) {
    struct Case {
        std::string value;
        bool hidden, selected;
        std::string shown;
        ImU32 colour;
    };
    // A masked value shows one star per character up to 24, so 30 characters give 24 stars and
    // "abc" gives three. An empty value is muted whether selected or not, and shows a dash instead
    // of stars even when hidden.
    const Case cases[] = {
        {std::string(30, 'k'), true, true, std::string(24, '*'), kGold},
        {"abc", true, false, "***", kLight},
        {"", false, true, "PRESS A / ENTER TO TYPE", kMuted},
        {"", true, false, "-", kMuted},
        {"Sam", false, false, "Sam", kLight},
    };
    Harness h;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        s_section = 5;
        s_rowSel[5] = c.selected ? 0 : 1;
        std::string value = c.value;
        h.clearDrawn();
        drawPage(h, [&] { textRow("NAME", value, c.hidden, nullptr); });
        const detail::DrawCall* shown = valueText(h);
        ASSERT_NE(shown, nullptr);
        EXPECT_EQ(shown->text, c.shown);
        EXPECT_EQ(shown->colour, c.colour);
        EXPECT_EQ(value, c.value);
    }

    // A long value shows its end after "...", within the box less its margins.
    std::string path = "/home/player/games/";
    for (int i = 0; i < 12; ++i) path += "folder-" + std::to_string(i) + "/";
    path += "disc.iso";
    s_rowSel[5] = 0;
    h.clearDrawn();
    float room = 0, shownWidth = 0, oneMore = 0;
    std::string text;
    drawPage(h, [&] {
        textRow("NAME", path, false, nullptr);
        ASSERT_NE(valueText(h), nullptr);
        text = valueText(h)->text;
        // The box is 380·ui wide, less 14·ui on both sides, the same as the page's horizontal
        // frame padding, which leaves 352·ui for the text.
        room = (380 - 28) * s_ui;
        shownWidth = width(text);
        const std::string tail = text.substr(3);
        // Lengthens the tail by one byte at its front. The path is plain ASCII, so that byte is a
        // whole character, and the longer text must no longer fit.
        oneMore = width("..." + path.substr(path.size() - tail.size() - 1));
    });
    EXPECT_EQ(text.substr(0, 3), "...");
    EXPECT_EQ(path.substr(path.size() - (text.size() - 3)), text.substr(3));
    EXPECT_LE(shownWidth, room);
    EXPECT_GT(oneMore, room);  // the longest tail that fits
}

// Editing a text row: it starts on accept with the value in the buffer and ends by each of the ways out.
TEST(MenuWidgets, TextRowEditsCommitAndCancel) {
    enum End { Enter, Escape, PadAccept, PadBack };
    struct Case {
        End end;
        bool committed;
    };
    const Case cases[] = {{Enter, true}, {Escape, false}, {PadAccept, true}, {PadBack, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.end));
        // A new harness for each way out, so that one case's editing state and queued input do not
        // reach the next.
        Harness h;
        s_section = 2;
        s_rowSel[2] = 1;
        std::string first = "keep", value = "old name";
        bool committed = false;
        auto page = [&] {
            textRow("FIRST", first, false, nullptr);
            // textRow stands left of the || on purpose: the other way round, a commit already seen
            // would short-circuit the call and the row would no longer be drawn. The || keeps a
            // commit from an earlier frame, as textRow reports it by its return value for one
            // call.
            committed = textRow("NAME", value, false, nullptr) || committed;
        };
        s_in.accept = true;
        drawPage(h, page);
        // The accept lasts for one frame; left set, it would reach the row again while it is being
        // edited.
        s_in = {};
        ASSERT_TRUE(s_textEditing);
        EXPECT_EQ(s_textRow, 1);
        EXPECT_EQ(s_textSection, 2);
        EXPECT_STREQ(s_textBuf, "old name");
        // Gives the input field a few frames to take the focus and select its contents before any
        // typing arrives.
        for (int i = 0; i < 3; ++i) drawPage(h, page);
        ASSERT_TRUE(s_textEditing);
        // The field selected everything when it took the focus, so typing replaces the value.
        ImGui::GetIO().AddInputCharactersUTF8("new");
        drawPage(h, page);
        drawPage(h, page);
        EXPECT_STREQ(s_textBuf, "new");
        if (c.end == Enter) h.tap(SDLK_RETURN);
        if (c.end == Escape) h.tap(SDLK_ESCAPE);
        // Up to four frames are allowed for the ending to take effect. Key taps are already queued
        // by now, whereas a pad press is set anew before each frame; it goes through s_padPress,
        // as s_in stays empty here.
        for (int i = 0; i < 4 && s_textEditing; ++i) {
            if (c.end == PadAccept) s_padPress[kNavAccept] = 1;
            if (c.end == PadBack) s_padPress[kNavBack] = 1;
            drawPage(h, page);
        }
        EXPECT_FALSE(s_textEditing);
        EXPECT_EQ(committed, c.committed);
        // Typing goes to s_textBuf, and the caller's string changes only on a commit. Escape and
        // pad back therefore leave "old name" in place although the buffer already held "new".
        EXPECT_EQ(value, c.committed ? "new" : "old name");
        EXPECT_EQ(first, "keep");
        // The whole buffer is checked, not just its first byte, so no remainder of the typed text
        // may stay behind a terminator.
        for (char b : s_textBuf) ASSERT_EQ(b, 0);
    }
}

TEST(MenuWidgets, TextRowCutsALongValueWhenEditingStarts) {
    const std::string twoByte = "\xC3\xA9";
    // At most 255 bytes are taken, and never half a character. 254 letters plus a two-byte
    // character make 256 bytes; a cut at 255 would split it, so 254 remain. With 253 letters the
    // character ends exactly at byte 255 and is kept, and only the "x" is lost.
    const std::pair<std::string, std::string> cases[] = {
        {std::string(300, 'a'), std::string(255, 'a')},
        {std::string(255, 'b'), std::string(255, 'b')},
        {std::string(254, 'c') + twoByte, std::string(254, 'c')},
        {std::string(253, 'd') + twoByte + "x", std::string(253, 'd') + twoByte},
    };
    Harness h;
    for (const auto& [value, buffer] : cases) {
        std::string v = value;
        s_section = 0;
        s_rowSel[0] = 0;
        s_in.accept = true;
        drawPage(h, [&] { textRow("NAME", v, false, nullptr); });
        s_in = {};
        ASSERT_TRUE(s_textEditing);
        EXPECT_EQ(std::string(s_textBuf), buffer) << value.size() << " bytes";
        EXPECT_EQ(v, value);
        // The harness is shared by all four cases, so editing has to be closed here; otherwise the
        // next accept would meet a row still being edited.
        endTextEditing();
    }
}

TEST(MenuWidgets, TwoPressRowDisarmsWhenTheSelectionLeaves) {
    Harness h;
    s_section = 6;
    bool armed = false, acted = false;
    auto page = [&] {
        buttonRow("OTHER", "GO", nullptr);
        // armed belongs to the caller and lasts between frames, while acted is overwritten on each
        // draw and so tells only about the latest frame.
        acted = twoPressRow("QUIT", "QUIT", "Leave the game.", armed);
    };
    auto press = [&](int row) {
        s_rowSel[6] = row;
        s_in.accept = true;
        drawPage(h, page);
        s_in = {};
    };
    press(1);
    EXPECT_TRUE(armed);
    EXPECT_FALSE(acted);
    h.clearDrawn();
    // A frame without input, with the row still selected, must keep it armed; the warning is read
    // from this frame.
    drawPage(h, page);
    const detail::DrawCall* text = h.findText("PRESS AGAIN: QUIT");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->colour, kGold);  // the selected row's text
    // Away and back: the first press only arms again.
    s_rowSel[6] = 0;
    h.clearDrawn();
    drawPage(h, page);
    EXPECT_FALSE(armed);
    ASSERT_NE(h.findText("QUIT"), nullptr);
    EXPECT_EQ(h.findText("QUIT")->colour, kLight);
    press(1);
    EXPECT_TRUE(armed);
    EXPECT_FALSE(acted);
    // The second press in a row acts and disarms at once, so a further press would have to arm the
    // row again.
    press(1);
    EXPECT_TRUE(acted);
    EXPECT_FALSE(armed);
    // Armed but not selected, the row shows its warning in orange until the next frame disarms it.
    armed = true;
    s_rowSel[6] = 0;
    h.clearDrawn();
    drawPage(h, page);
    ASSERT_NE(h.findText("PRESS AGAIN: QUIT"), nullptr);
    EXPECT_EQ(h.findText("PRESS AGAIN: QUIT")->colour, kOrange);
    EXPECT_FALSE(armed);
}

TEST(MenuWidgets, MouseMovementSelectsRowsAndARestingMouseDoesNot) {
    Harness h;
    s_section = 1;
    s_rowSel[1] = 0;
    int pressed = -1;
    auto page = [&] {
        for (int i = 0; i < 4; ++i)
            if (buttonRow(("ROW " + std::to_string(i)).c_str(), "GO", ("help " + std::to_string(i)).c_str()))
                pressed = i;
    };
    h.clearDrawn();
    drawPage(h, page);
    ASSERT_STREQ(s_help, "help 0");
    // Over each row's button, in the value column.
    ImVec2 at[4];
    // The places are read from the first drawing instead of computed, so the test does not depend
    // on row heights. It relies on the rows staying where they are in the frames that follow.
    for (int i = 0; i < 4; ++i) {
        const detail::DrawCall* label = h.findText("ROW " + std::to_string(i));
        ASSERT_NE(label, nullptr);
        at[i] = ImVec2(s_valueX + 40, label->a.y + 4);
    }
    ImGuiIO& io = ImGui::GetIO();
    // The pointer visits row 1 first, so that its arrival on row 2 is a movement between two known
    // places.
    h.mouseMove(at[1].x, at[1].y);
    drawPage(h, page);
    h.mouseMove(at[2].x, at[2].y);
    drawPage(h, page);
    EXPECT_EQ(s_rowSel[1], 2);
    drawPage(h, page);
    EXPECT_STREQ(s_help, "help 2");
    // The keyboard moves the selection while the mouse rests over row 2.
    s_rowSel[1] = 3;
    drawPage(h, page);
    drawPage(h, page);
    EXPECT_EQ(s_rowSel[1], 3);
    EXPECT_STREQ(s_help, "help 3");
    // A mouse click without movement presses the button but leaves the selection; a tap selects too.
    for (const bool touch : {false, true}) {
        SCOPED_TRACE(touch ? "tap" : "click");
        s_rowSel[1] = 3;
        pressed = -1;
        io.AddMouseSourceEvent(touch ? ImGuiMouseSource_TouchScreen : ImGuiMouseSource_Mouse);
        io.AddMouseButtonEvent(0, true);
        drawPage(h, page);
        // Press and release fall in separate frames, as a button answers on release. The source is
        // announced before both events so that the release is attributed to the same device as the
        // press.
        io.AddMouseSourceEvent(touch ? ImGuiMouseSource_TouchScreen : ImGuiMouseSource_Mouse);
        io.AddMouseButtonEvent(0, false);
        drawPage(h, page);
        EXPECT_EQ(pressed, 2);
        EXPECT_EQ(s_rowSel[1], touch ? 2 : 3);
    }
}

TEST(MenuWidgets, APageWithoutRowsLeavesTheHelpAlone) {
    Harness h;
    // The comparison below is between pointers, not texts, so the page must not replace s_help
    // even with an equal string.
    static const char* const kBefore = "the frame's own help";
    s_help = kBefore;
    s_section = 4;
    s_rowSel[4] = 2;
    h.clearDrawn();
    drawPage(h, [] { heading("NOTHING HERE"); });
    EXPECT_EQ(s_help, kBefore);
    EXPECT_EQ(s_row, 0);
    // The selected index survives a page with fewer rows than it names: it is neither clamped nor
    // reset to 0.
    EXPECT_EQ(s_rowSel[4], 2);
    const detail::DrawCall* title = h.findText("NOTHING HERE");
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->colour, kGold);
    EXPECT_FLOAT_EQ(title->size, 21 * s_ui);
}

TEST(MenuWidgets, ToggleAndSelectorAnswerTheirInputs) {
    Harness h;
    s_section = 2;
    struct Case {
        bool accept;
        int step, firstStep;
        bool selected, flips;
    };
    // A toggle flips on accept or on firstStep in either direction; -1 turns an OFF toggle on just
    // as +1 does. A step without firstStep does nothing, unlike in a percent row, which answers
    // step alone. The last case sends both inputs to a row that is not selected.
    const Case toggles[] = {
        {true, 0, 0, true, true},   {false, 1, 1, true, true},  {false, -1, -1, true, true},
        {false, 1, 0, true, false}, {true, 1, 1, false, false},
    };
    for (const Case& c : toggles) {
        SCOPED_TRACE(testing::Message() << c.accept << ' ' << c.step << ' ' << c.firstStep << ' ' << c.selected);
        s_rowSel[2] = c.selected ? 0 : 1;
        s_in = {c.step, c.firstStep, c.accept, false};
        bool value = false, flipped = false;
        h.clearDrawn();
        drawPage(h, [&] { flipped = toggleRow("SUBTITLES", value, nullptr); });
        EXPECT_EQ(flipped, c.flips);
        EXPECT_EQ(value, c.flips);
        ASSERT_NE(h.findText(c.flips ? "ON" : "OFF"), nullptr);
        EXPECT_EQ(h.findText(c.flips ? "ON" : "OFF")->colour, c.flips ? kWarmWhite : kMuted);
    }
    s_in = {};

    // A click on either half of a selector answers that half, even where the arrow is muted.
    s_rowSel[2] = 0;
    ImVec2 box;
    int got = 0;
    auto page = [&] {
        const bool selected = rowBegin("LANGUAGE", nullptr);
        // Taken between rowBegin and selector, when the cursor stands at the box's top left
        // corner; the click positions below are measured from it.
        box = ImGui::GetCursorScreenPos();
        got = selector("language", "ENGLISH", false, true, selected);
    };
    h.clearDrawn();
    drawPage(h, page);
    ASSERT_NE(h.findText("ENGLISH"), nullptr);
    EXPECT_EQ(h.findText("ENGLISH")->colour, kGold);
    ImGuiIO& io = ImGui::GetIO();
    // Ten pixels inside the left and the right edge of the 380·ui box. The pointer rests there for
    // one frame before the press, the press itself must answer 0, and the release gives -1 or 1.
    for (const auto& [dx, want] : {std::pair{10.0f, -1}, std::pair{380 * s_ui - 10, 1}}) {
        const float x = box.x + dx, y = box.y + 5;
        io.AddMousePosEvent(x, y);
        drawPage(h, page);
        io.AddMouseButtonEvent(0, true);
        drawPage(h, page);
        EXPECT_EQ(got, 0);
        io.AddMouseButtonEvent(0, false);
        drawPage(h, page);
        EXPECT_EQ(got, want) << dx;
    }
}

TEST(MenuWidgets, FolderRowFitsItsNameBesideItsTag) {
    Harness h;
    s_section = 0;
    std::string name = "A disc image with a name far too long for one row of the file browser";
    for (int i = 0; i < 12; ++i) name += ", longer still";
    name += ".iso";
    const ImU32 tagColour = kSky;
    for (const bool selected : {false, true}) {
        SCOPED_TRACE(selected ? "selected" : "not selected");
        s_rowSel[0] = selected ? 1 : 0;
        s_in = {};
        // Accept is set in both rounds. When the folder row is not selected the input belongs to
        // FIRST, and pressed must stay false.
        s_in.accept = true;
        bool pressed = false;
        float left = 0, right = 0, room = 0, fittedWidth = 0, tagWidth = 0;
        h.clearDrawn();
        drawPage(h, [&] {
            buttonRow("FIRST", "GO", nullptr);
            left = ImGui::GetCursorScreenPos().x;
            right = left + ImGui::GetContentRegionAvail().x;
            tagWidth = width("DISC");
            // The 60·ui are three gaps of 20·ui: before the name, between name and tag, and after
            // the tag. The positions checked below give the outer two, so a name within this room
            // cannot touch its tag.
            room = right - left - tagWidth - 60 * s_ui;
            pressed = folderRow(name.c_str(), "DISC", "Open it.", tagColour);
            if (const detail::DrawCall* t = h.findText("...", true)) fittedWidth = width(t->text);
        });
        s_in = {};
        EXPECT_EQ(pressed, selected);
        const detail::DrawCall* fitted = h.findText("...", true);
        ASSERT_NE(fitted, nullptr);
        // Without its dots the shown name must be an unaltered beginning of the full one: file
        // names lose their end, whereas text row values lose their start.
        EXPECT_EQ(name.compare(0, fitted->text.size() - 3, fitted->text, 0, fitted->text.size() - 3), 0);
        EXPECT_LE(fittedWidth, room);
        EXPECT_FLOAT_EQ(fitted->a.x, left + 20 * s_ui);
        EXPECT_EQ(fitted->colour, selected ? kGold : kLight);
        const detail::DrawCall* tag = h.findText("DISC");
        ASSERT_NE(tag, nullptr);
        EXPECT_FLOAT_EQ(tag->a.x, right - 20 * s_ui - tagWidth);
        EXPECT_EQ(tag->colour, selected ? kGold : tagColour);
        if (selected) {
            EXPECT_STREQ(s_help, "Open it.");
        }
    }
}

// The menu font falls through candidates that cannot be used to the next one, and to ImGui's own font when none
// can; never a crash.
TEST(MenuWidgets, FontsFallThroughUnusableCandidates) {
    testsupport::TempDir dir("menu-fonts");
    ASSERT_FALSE(dir.path().empty());
    auto write = [&](const char* name, const std::string& bytes) {
        const std::string path = (dir.path() / name).string();
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    };
    std::mt19937 rng(7);
    std::string noise(4096, '\0');
    for (char& c : noise) c = char(rng() % 256);
    const std::string garbage = write("garbage.ttf", noise);
    // Font signatures with nothing of a font behind them: FreeType refuses them.
    const std::string fakeTrueType = write("fake.ttf", std::string("\x00\x01\x00\x00", 4) + noise);
    const std::string fakeOpenType = write("fake.otf", "OTTO" + noise);
    const std::string tiny = write("tiny.ttf", "true");
    const std::string missing = (dir.path() / "missing.ttf").string();
    // The expectations rest on the DejaVu fonts being installed at the system's usual place,
    // including the condensed and bold oblique faces named below.
    const std::string dejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    const std::string firstSystem = "DejaVuSansCondensed.ttf";

    struct Case {
        std::string cvnFont;
        std::string loaded;  // the file name of the menu font
    };
    const Case cases[] = {
        {missing, firstSystem}, {garbage, firstSystem}, {fakeTrueType, firstSystem},
        {fakeOpenType, firstSystem}, {tiny, firstSystem}, {dejaVu, "DejaVuSans.ttf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cvnFont);
        // Has to be set before the harness is built, because the fonts are loaded during its
        // construction.
        setenv("CVN_FONT", c.cvnFont.c_str(), 1);
        Harness h;
        ASSERT_NE(s_font, nullptr);
        EXPECT_STREQ(s_font->GetDebugName(), c.loaded.c_str());
        EXPECT_STREQ(s_fontBig->GetDebugName(), c.loaded.c_str());
        EXPECT_NE(s_font, s_fontBig);
        EXPECT_FLOAT_EQ(s_font->LegacySize, 34);
        EXPECT_FLOAT_EQ(s_fontBig->LegacySize, 72);
        ASSERT_NE(s_fontGame, nullptr);
        // The game font is the same in each case, so CVN_FONT affects only the two menu fonts.
        EXPECT_STREQ(s_fontGame->GetDebugName(), "DejaVuSansCondensed-BoldOblique.ttf");
        EXPECT_FLOAT_EQ(s_fontGame->LegacySize, 48);
        EXPECT_EQ(ImGui::GetIO().Fonts->Fonts.Size, 3);  // nothing half-added is left in the atlas
        drawPage(h, [] { heading("FONTS"); });
    }
    // The environment belongs to the whole process, so the variable is removed before it can steer
    // the fonts of later harnesses.
    unsetenv("CVN_FONT");

    // Nothing usable: ImGui's built-in font at its own size, for both; ImGui's navigation switched off.
    const std::vector<std::string> none = {missing, garbage, fakeTrueType, tiny};
    // Passed by address, so the list has to outlive its use; it is withdrawn with nullptr at the
    // end, while the vector still exists.
    detail::setFontCandidatesForTests(&none);
    {
        Harness h(1920, 1080, false);
        ImGuiIO& io = ImGui::GetIO();
        // Switched on first so that the check below proves menuImGuiInit clears the flags, and
        // does not merely find them unset.
        io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
        menuImGuiInit(nullptr);
        io.Fonts->Build();
        ASSERT_NE(s_font, nullptr);
        EXPECT_EQ(s_font, s_fontBig);
        // rfind with position 0 tests for a prefix, so whatever follows the font's name in the
        // debug name does not matter.
        EXPECT_EQ(std::string(s_font->GetDebugName()).rfind("ProggyClean", 0), 0u) << s_font->GetDebugName();
        EXPECT_EQ(io.ConfigFlags & (ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad), 0);
        drawPage(h, [] { heading("FONTS"); });
    }
    detail::setFontCandidatesForTests(nullptr);
}

}  // namespace
