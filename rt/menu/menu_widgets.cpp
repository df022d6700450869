// The menu's fonts and ImGui style, and the rows every page is built from: headings, the row core that selects,
// highlights and lays out a row, buttons (with the two-press rule), toggles, selectors, percentage bars, text fields
// and the browser's whole-row entries; and the text helpers they use.
#include "rt/menu/menu_internal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace rt::gfx {
namespace {

// Loads the fonts and draws the rows, handling their input in the same call. A row starts with
// rowBegin, which numbers it, settles whether it is selected, draws its label and leaves the
// cursor at the value column. The widget then places an invisible ImGui button for the pointer and
// paints its own look over it through the draw list. Keys and controller arrive in s_in and act on
// the selected row, while a click acts on the row under the pointer. menuImGuiInit has to run
// before any row, since headings draw with s_font.
std::vector<std::string> s_fontCandidatesOverride;
// A flag of its own, so that an empty override means no candidates at all and not the built-in
// list.
bool s_fontCandidatesOverridden = false;

// A TrueType or OpenType file (or collection) starts with one of these; anything else never reaches ImGui, whose
// loader may assert on data that is not a font.
bool fontSignature(const std::vector<unsigned char>& data) {
    // The comparisons below read four bytes.
    if (data.size() < 4) return false;
    const unsigned char* d = data.data();
    // memcmp with a length, because the first signature contains zero bytes that would end a
    // string comparison early.
    return memcmp(d, "\x00\x01\x00\x00", 4) == 0 || memcmp(d, "OTTO", 4) == 0 || memcmp(d, "true", 4) == 0 ||
           memcmp(d, "ttcf", 4) == 0;
}

// The file's bytes when it can be read and looks like a font; empty otherwise.
std::vector<unsigned char> readFontFile(const std::string& path) {
    // An empty result stands for each kind of failure: no such file, too large, too small or not a
    // font.
    std::vector<unsigned char> data;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return data;
    unsigned char chunk[65536];
    size_t n;
    // A read error ends the loop just as the end of the file does; what was read by then still has
    // to pass the checks below.
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) {
        data.insert(data.end(), chunk, chunk + n);
        // No font the menu could use is this large; a device or a runaway file is not read to its end.
        if (data.size() > (size_t(64) << 20)) {
            // Emptied data fails the size check after the loop, and leaving by break still reaches
            // fclose.
            data.clear();
            break;
        }
    }
    fclose(f);
    // ImGui refuses (by assertion) font data of 100 bytes or less.
    if (data.size() <= 100 || !fontSignature(data)) data.clear();
    return data;
}

// Adds one size of a font already in memory. Returns null when ImGui cannot load it, which the
// caller must check.
ImFont* addFont(const std::vector<unsigned char>& data, const std::string& path, float size) {
    ImFontConfig cfg;
    cfg.OversampleH = 2;
    // The atlas keeps its own copy, so one read serves every size.
    cfg.FontDataOwnedByAtlas = false;
    // Makes a failed load come back as null instead of an assertion, so that menuImGuiInit can go
    // on to the next file.
    cfg.Flags |= ImFontFlags_NoLoadError;
    const size_t slash = path.find_last_of('/');
    // The font is named after its file without the folders; a path with no slash is used whole,
    // and snprintf cuts a name that is too long.
    snprintf(cfg.Name, sizeof cfg.Name, "%s", path.c_str() + (slash == std::string::npos ? 0 : slash + 1));
    return ImGui::GetIO().Fonts->AddFontFromMemoryTTF(const_cast<unsigned char*>(data.data()), int(data.size()), size,
                                                      &cfg);
}

// A negative alpha, the default, keeps the colour's own; any other value replaces it.
ImVec4 colour(ImU32 c, float alpha = -1) {
    ImVec4 v = ImGui::ColorConvertU32ToFloat4(c);
    if (alpha >= 0) v.w = alpha;
    return v;
}

// The sizes here are plain pixels, not multiplied by s_ui as the row geometry is.
void applyStyle() {
    ImGuiStyle& st = ImGui::GetStyle();
    st.WindowRounding = 0;
    st.WindowBorderSize = 0;
    st.ChildRounding = 0;
    st.ChildBorderSize = 0;
    st.PopupRounding = 2;
    st.PopupBorderSize = 1;
    st.FrameRounding = 2;
    st.FrameBorderSize = 1;
    st.ScrollbarSize = 10;
    st.GrabRounding = 2;
    ImVec4* c = st.Colors;
    c[ImGuiCol_Text] = colour(kLight);
    c[ImGuiCol_TextDisabled] = colour(kMuted);
    // Windows and child areas paint no background, so whatever lies beneath them shows through.
    c[ImGuiCol_WindowBg] = ImVec4(0, 0, 0, 0);
    c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
    c[ImGuiCol_PopupBg] = ImVec4(0.03f, 0.07f, 0.14f, 0.98f);
    c[ImGuiCol_Border] = colour(kGold, 0.35f);
    c[ImGuiCol_FrameBg] = ImVec4(0.05f, 0.11f, 0.21f, 0.90f);
    c[ImGuiCol_FrameBgHovered] = colour(kSky, 0.22f);
    c[ImGuiCol_FrameBgActive] = colour(kSky, 0.35f);
    c[ImGuiCol_ScrollbarBg] = ImVec4(0, 0, 0, 0.2f);
    c[ImGuiCol_ScrollbarGrab] = colour(kGold, 0.25f);
    c[ImGuiCol_ScrollbarGrabHovered] = colour(kGold, 0.45f);
    c[ImGuiCol_ScrollbarGrabActive] = colour(kOrange, 0.7f);
    c[ImGuiCol_CheckMark] = colour(kGold);
    c[ImGuiCol_SliderGrab] = colour(kOrange);
    c[ImGuiCol_Button] = ImVec4(0.06f, 0.13f, 0.25f, 0.92f);
    c[ImGuiCol_ButtonHovered] = colour(kSky, 0.3f);
    c[ImGuiCol_ButtonActive] = colour(kOrange, 0.65f);
    c[ImGuiCol_Header] = colour(kOrange, 0.22f);
    c[ImGuiCol_HeaderHovered] = colour(kSky, 0.28f);
    c[ImGuiCol_HeaderActive] = colour(kOrange, 0.45f);
    c[ImGuiCol_Separator] = colour(kGold, 0.25f);
    c[ImGuiCol_TextSelectedBg] = colour(kSky, 0.35f);
    c[ImGuiCol_NavCursor] = colour(kOrange);
}

// Row geometry in the current window.
float boxWidth() { return 380 * s_ui; }

// The value box at p, w wide and one frame high.
void valueBox(ImDrawList* dl, ImVec2 p, float w, bool selected, bool hovered) {
    const ImVec2 b(p.x + w, p.y + ImGui::GetFrameHeight());
    dl->AddRectFilled(p, b, hovered ? kBoxHover : kBox, 2);
    // Selection outranks hovering for the edge, while the fill follows hovering alone, so a
    // selected row under the pointer shows both.
    const ImU32 edge = selected ? withAlpha(kOrange, 220) : hovered ? withAlpha(kGold, 140) : withAlpha(kGold, 70);
    dl->AddRect(p, b, edge, 2, 0, 1);
}

// Text in the page's font, centred in the box at p of width w.
void centredText(ImDrawList* dl, ImVec2 p, float w, ImU32 c, const char* text) {
    // The page's current font, so the text follows whatever font and size the page has pushed.
    // Text wider than the box is not cut: the offset turns negative and it runs over both edges
    // equally.
    ImFont* font = ImGui::GetFont();
    const float size = ImGui::GetFontSize();
    const float tw = textWidth(font, size, text);
    drawText(dl, font, size, ImVec2(p.x + (w - tw) / 2, p.y + (ImGui::GetFrameHeight() - size) / 2), c, text);
}

// Measures the bytes from begin up to but not including end, without copying them. FLT_MAX and 0
// switch off the width limit and wrapping. Both ends should lie on character boundaries.
float widthOf(ImFont* font, float size, const std::string& text, size_t begin, size_t end) {
    if (begin >= end) return 0;
    return font->CalcTextSizeA(size, FLT_MAX, 0, text.data() + begin, text.data() + end).x;
}

// True for the second and later bytes of a UTF-8 character, which have the form 10xxxxxx. In the
// two bytes C3 A9, C3 starts the character and A9 continues it.
bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Integer division rounding towards minus infinity and towards plus infinity (b > 0).
int floorDiv(int a, int b) { return a / b - (a % b != 0 && a < 0 ? 1 : 0); }
// C++ division drops the fraction towards zero, so only a positive remainder needs the extra one:
// 7 / 5 gives 2, and -7 / 5 stays at -1.
int ceilDiv(int a, int b) { return a / b + (a % b != 0 && a > 0 ? 1 : 0); }

}  // namespace

// The order is the order of preference: menuImGuiInit takes the first file that loads in both
// sizes.
std::vector<std::string> fontCandidates() {
    if (s_fontCandidatesOverridden) return s_fontCandidatesOverride;
    std::vector<std::string> list;
    // First in the list, so a usable file named here wins over the installed fonts. A bad one does
    // no harm, as the search just moves on.
    if (const char* env = getenv("CVN_FONT"); env != nullptr) list.emplace_back(env);
    // SDL's base path ends with a separator, so file names are appended directly. It can be null,
    // and then both places beside the program are left out.
    if (const char* base = SDL_GetBasePath(); base != nullptr) {
        list.push_back(std::string(base) + "../share/corvane/font.ttf");
        list.push_back(std::string(base) + "font.ttf");
    }
    // Distributions keep the same fonts in different folders, hence the pairs.
    for (const char* p : {"/usr/share/fonts/TTF/DejaVuSansCondensed.ttf",
                          "/usr/share/fonts/truetype/dejavu/DejaVuSansCondensed.ttf",
                          "/usr/share/fonts/TTF/DejaVuSans.ttf", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                          "/usr/share/fonts/noto/NotoSans-Regular.ttf",
                          "/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf"})
        list.emplace_back(p);
    return list;
}

// Needs a current ImGui context. Afterwards s_font, s_fontBig and s_fontGame are filled from files
// or by falling back, so the drawing code has no missing-font case of its own.
void menuImGuiInit(const KilnWindowSize*) {
    ImGuiIO& io = ImGui::GetIO();
    // Cleared first because the tests for null below decide whether a fallback is needed; pointers
    // left from an earlier call would defeat them.
    s_font = s_fontBig = s_fontGame = nullptr;
    for (const std::string& path : fontCandidates()) {
        const std::vector<unsigned char> data = readFontFile(path);
        if (data.empty()) continue;
        ImFont* font = addFont(data, path, 34);
        if (font == nullptr) continue;
        ImFont* big = addFont(data, path, 72);
        if (big == nullptr) {
            // Both sizes come from one file or the file is not used: the smaller font is taken out
            // again before the next candidate is tried.
            io.Fonts->RemoveFont(font);
            continue;
        }
        s_font = font;
        s_fontBig = big;
        break;
    }
    // No candidate loaded, so ImGui's built-in font serves as both sizes.
    if (s_font == nullptr) s_font = s_fontBig = io.Fonts->AddFontDefault();
    for (const char* path : {"/usr/share/fonts/TTF/DejaVuSansCondensed-BoldOblique.ttf",
                             "/usr/share/fonts/truetype/dejavu/DejaVuSansCondensed-BoldOblique.ttf"}) {
        const std::vector<unsigned char> data = readFontFile(path);
        if (!data.empty()) s_fontGame = addFont(data, path, 48);
        if (s_fontGame != nullptr) break;
    }
    // The bold oblique face is optional; without it the game font is the page font.
    if (s_fontGame == nullptr) s_fontGame = s_font;
    applyStyle();
    // The menu moves its own selection; ImGui's navigation would fight it for the same keys and buttons.
    io.ConfigFlags &= ~(ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad);
}

void heading(const char* text) {
    const float ui = s_ui, size = 21 * ui, spacing = 3 * ui;
    // Text and lines go straight to the draw list, which does not move ImGui's cursor, so Dummy
    // items reserve the room they cover.
    ImGui::Dummy(ImVec2(0, 4 * ui));
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const float right = p.x + ImGui::GetContentRegionAvail().x;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    drawText(dl, s_font, size, p, kGold, text, spacing);
    const float end = p.x + textWidth(s_font, size, text, spacing) + 12 * ui;
    const float lineY = p.y + 0.55f * size;
    // A heading that reaches the right edge gets no rule, which would otherwise run backwards.
    if (end < right) dl->AddLine(ImVec2(end, lineY), ImVec2(right, lineY), withAlpha(kGold, 70));
    ImGui::Dummy(ImVec2(0, size + 4 * ui));
}

// Starts a row and returns whether it is selected. Numbers follow the order of the calls, so
// adding or hiding a row shifts the numbers of those after it. The caller must place its control
// next, since the cursor is left on the same line at s_valueX.
bool rowBegin(const char* label, const char* help) {
    // Keeps a copy of the help text, because the caller's string may be gone by the time s_help is
    // read.
    static std::string helpText;
    const int index = s_row++;
    const float ui = s_ui;
    const ImGuiStyle& style = ImGui::GetStyle();
    const ImGuiIO& io = ImGui::GetIO();
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const float fh = ImGui::GetFrameHeight();
    // The row's area takes in half the spacing above and below, so neighbouring rows meet and the
    // pointer does not fall into a gap between them.
    const ImVec2 a(start.x, start.y - style.ItemSpacing.y / 2);
    const ImVec2 b(start.x + ImGui::GetContentRegionAvail().x, start.y + fh + style.ItemSpacing.y / 2);
    // Null when the section is not a tab; the row is then drawn but cannot be selected.
    int* sel = s_section >= 0 && s_section < kTabs ? &s_rowSel[s_section] : nullptr;

    // Only a moving pointer (or a tap) takes the selection, so a mouse left resting over the page does not undo
    // every keyboard or controller move.
    const bool overMenu = ImGui::IsWindowHovered(ImGuiHoveredFlags_RootAndChildWindows |
                                                 ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
    const bool moved = io.MouseDelta.x != 0 || io.MouseDelta.y != 0;
    // A tap may bring no movement, so lifting the finger counts as pointing at the row.
    const bool tapped = io.MouseSource == ImGuiMouseSource_TouchScreen && ImGui::IsMouseReleased(ImGuiMouseButton_Left);
    if (sel != nullptr && overMenu && (moved || tapped) && ImGui::IsMouseHoveringRect(a, b)) *sel = index;

    // Worked out after the pointer has had its say, so a row just pointed at is highlighted in
    // this same frame.
    const bool selected = sel != nullptr && *sel == index;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    if (selected) {
        dl->AddRectFilledMultiColor(a, b, withAlpha(kSky, 50), withAlpha(kSky, 4), withAlpha(kSky, 4),
                                    withAlpha(kSky, 50));
        dl->AddRectFilled(a, ImVec2(a.x + 4 * ui, b.y), kOrange);
        if (help != nullptr && *help != 0) {
            helpText = help;
            s_help = helpText.c_str();
        } else {
            // Clears the previous row's help, which would otherwise stay on screen beside a row
            // that has none.
            s_help = nullptr;
        }
        if (s_scrollToSel) {
            // The request is used up by the selected row, so later frames leave the scroll
            // position to the user.
            s_scrollToSel = false;
            const float top = ImGui::GetWindowPos().y, bottom = top + ImGui::GetWindowHeight();
            // The first row scrolls to the very top, so that a heading above it comes into view
            // too. Other rows move just far enough: one whose lower edge is 30 pixels below the
            // window scrolls by 30, and one already in view does not scroll.
            if (index == 0)
                ImGui::SetScrollY(0);
            else if (a.y < top)
                ImGui::SetScrollY(ImGui::GetScrollY() - (top - a.y));
            else if (b.y > bottom)
                ImGui::SetScrollY(ImGui::GetScrollY() + (b.y - bottom));
        }
    }

    ImFont* font = ImGui::GetFont();
    const float size = ImGui::GetFontSize();
    const char* text = label != nullptr ? label : "";
    const ImVec2 labelAt(start.x + 20 * ui, start.y + style.FramePadding.y);
    drawText(dl, font, size, labelAt, selected ? kGold : kLight, text);
    // Reserves the label's room, giving SameLine an item to continue from.
    ImGui::Dummy(ImVec2(20 * ui + textWidth(font, size, text), fh));
    ImGui::SameLine(s_valueX);
    return selected;
}

// Returns true in the frame the button is clicked or, while its row is selected, accept is
// pressed.
bool buttonRow(const char* label, const char* text, const char* help, ImU32 textColour) {
    const bool selected = rowBegin(label, help);
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const float w = boxWidth();
    // The label tells this row's button from the others, which share the name "##button", so two
    // button rows on one page need different labels.
    ImGui::PushID(label);
    const bool clicked = ImGui::InvisibleButton("##button", ImVec2(w, ImGui::GetFrameHeight()));
    const bool hovered = ImGui::IsItemHovered();
    ImGui::PopID();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    valueBox(dl, p, w, selected, hovered);
    centredText(dl, p, w, selected ? kGold : textColour, text != nullptr ? text : "");
    return clicked || (selected && s_in.accept);
}

// The first press arms the row and returns false; the second returns true and disarms it. The
// caller owns the flag and must keep it between frames, one flag for each row.
bool twoPressRow(const char* label, const char* word, const char* help, bool& armed) {
    // Read before buttonRow, which advances s_row.
    const int index = s_row;
    const std::string text = armed ? std::string("PRESS AGAIN: ") + word : std::string(word);
    const bool pressed = buttonRow(label, text.c_str(), help, armed ? kOrange : kLight);
    // Leaving the row takes the arming back. This comes before the press is judged, so a press
    // armed earlier cannot be completed from another row.
    if (s_section < 0 || s_section >= kTabs || s_rowSel[s_section] != index) armed = false;
    if (!pressed) return false;
    const bool second = armed;
    armed = !armed;
    return second;
}

bool toggleRow(const char* label, bool& value, const char* help) {
    const bool selected = rowBegin(label, help);
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const float w = 150 * s_ui, h = ImGui::GetFrameHeight();
    ImGui::PushID(label);
    const bool clicked = ImGui::InvisibleButton("##onoff", ImVec2(w, h));
    const bool hovered = ImGui::IsItemHovered();
    ImGui::PopID();
    // Accept or a step in either direction flips the value, and several at once still flip it
    // once.
    const bool flip = clicked || (selected && (s_in.accept || s_in.firstStep != 0));
    // Changed before drawing, so the box shows the new state in the frame of the press.
    if (flip) value = !value;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    if (value) {
        const ImVec2 b(p.x + w, p.y + h);
        dl->AddRectFilledMultiColor(p, b, withAlpha(kOrange, 170), withAlpha(kOrange, 120), withAlpha(kOrange, 90),
                                    withAlpha(kOrange, 140));
        dl->AddRect(p, b, selected ? kGold : withAlpha(kOrange, 220), 2, 0, 1);
        centredText(dl, p, w, kWarmWhite, "ON");
    } else {
        valueBox(dl, p, w, selected, hovered);
        centredText(dl, p, w, kMuted, "OFF");
    }
    return flip;
}

// Draws just the value box, so the caller has to call rowBegin first and handle keyboard steps
// itself. Returns -1 for a click on the left half, 1 for the right and 0 for none.
int selector(const char* id, const char* value, bool leftPossible, bool rightPossible, bool selected) {
    const float ui = s_ui, w = boxWidth(), fh = ImGui::GetFrameHeight();
    const ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::PushID(id);
    const bool clicked = ImGui::InvisibleButton("##selector", ImVec2(w, fh));
    const bool hovered = ImGui::IsItemHovered();
    ImGui::PopID();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    valueBox(dl, p, w, selected, hovered);
    // The arrows scale with the row: at a frame height of 40, a is 8, making each 16 wide and 20.8
    // high.
    const float a = 0.2f * fh, y = p.y + fh / 2;
    const ImU32 lit = selected ? kGold : kLight, off = withAlpha(kMuted, 70);
    const float lx = p.x + 18 * ui, rx = p.x + w - 18 * ui;
    dl->AddTriangleFilled(ImVec2(lx - a, y), ImVec2(lx + a, y - 1.3f * a), ImVec2(lx + a, y + 1.3f * a),
                          leftPossible ? lit : off);
    dl->AddTriangleFilled(ImVec2(rx + a, y), ImVec2(rx - a, y + 1.3f * a), ImVec2(rx - a, y - 1.3f * a),
                          rightPossible ? lit : off);
    centredText(dl, p, w, lit, value != nullptr ? value : "");
    // Either half answers a click, enabled or not: the caller clamps.
    if (!clicked) return 0;
    // A click exactly on the middle counts as right.
    return ImGui::GetIO().MousePos.x < p.x + w / 2 ? -1 : 1;
}

// Lets the value be dragged with the pointer or stepped with the keys, and returns true when it
// changed in this frame.
bool percentRow(const char* label, int& value, const char* help, int lo, int hi, int step) {
    const bool selected = rowBegin(label, help);
    const float ui = s_ui, w = boxWidth(), fh = ImGui::GetFrameHeight();
    const ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::PushID(label);
    ImGui::InvisibleButton("##bar", ImVec2(w, fh));
    // The button's own result is ignored: being held is what counts, so the value follows the
    // pointer even outside the box.
    const bool dragging = ImGui::IsItemActive();
    const bool hovered = ImGui::IsItemHovered();
    ImGui::PopID();
    // The track is inset by 14 on both sides, leaving room for the knob of radius 9 at either end.
    const float x0 = p.x + 14 * ui, x1 = p.x + w - 14 * ui, cy = p.y + fh / 2;

    int v = value;
    if (dragging) {
        // Clamped, so dragging past an end gives exactly lo or hi. With a range of 0 to 200, a
        // pointer a quarter of the way along gives 50.
        const float f = std::clamp((ImGui::GetIO().MousePos.x - x0) / (x1 - x0), 0.0f, 1.0f);
        v = lo + int(std::lround(f * float(hi - lo)));
    }
    // A step of 0 or less counts as 1, as the divisions below need a positive divisor.
    const int s = std::max(step, 1);
    // Steps land on multiples of s counted from lo, even after a drag left the value between two.
    // With lo 0 and a step of 5, a value of 52 goes right to 55 and left to 50; from 55, right
    // gives 60. The ends still limit the result.
    if (selected && s_in.step > 0) v = std::min(hi, lo + s * (floorDiv(value - lo, s) + 1));
    if (selected && s_in.step < 0) v = std::max(lo, lo + s * (ceilDiv(value - lo, s) - 1));

    ImDrawList* dl = ImGui::GetWindowDrawList();
    valueBox(dl, p, w, selected, hovered || dragging);
    dl->AddRectFilled(ImVec2(x0, cy - 3 * ui), ImVec2(x1, cy + 3 * ui), kTrack, 3 * ui);
    for (int i = 1; i <= 9; ++i) {
        const float x = x0 + (x1 - x0) * float(i) / 10;
        dl->AddLine(ImVec2(x, cy - 8.4f * ui), ImVec2(x, cy + 8.4f * ui), withAlpha(kMuted, 60));
    }
    // An empty range would divide by zero, so the knob then rests at the left end.
    const float t = hi > lo ? std::clamp(float(v - lo) / float(hi - lo), 0.0f, 1.0f) : 0.0f;
    const float vx = x0 + t * (x1 - x0);
    if (v > lo)
        dl->AddRectFilledMultiColor(ImVec2(x0, cy - 3 * ui), ImVec2(vx, cy + 3 * ui), withAlpha(kOrange, 200), kGold,
                                    kGold, withAlpha(kOrange, 200));
    dl->AddCircleFilled(ImVec2(vx, cy), 9 * ui, selected || dragging ? kGold : kLight, 16);
    dl->AddCircle(ImVec2(vx, cy), 14.4f * ui, withAlpha(kOrange, selected ? 160 : 60), 20, 1);

    ImGui::SameLine();
    // Enough for the longest int with its sign, the percent sign and the terminating zero.
    char text[24];
    snprintf(text, sizeof text, "%d%%", v);
    ImFont* font = ImGui::GetFont();
    const float size = ImGui::GetFontSize();
    const ImVec2 q = ImGui::GetCursorScreenPos();
    drawText(dl, font, size, ImVec2(q.x, q.y + ImGui::GetStyle().FramePadding.y), selected ? kGold : kLight, text);
    ImGui::Dummy(ImVec2(textWidth(font, size, text), fh));

    // Compared before the new value is stored, as the caller learns of the change from this alone.
    const bool changed = v != value;
    value = v;
    return changed;
}

// Shows the value as a box until it is activated, and as an ImGui text field while editing.
// Returns true only in the frame an entry is confirmed, even if the text is the same as before.
bool textRow(const char* label, std::string& value, bool hidden, const char* help) {
    // Read before rowBegin advances s_row; together with the section it tells which row is being
    // edited.
    const int index = s_row;
    const bool selected = rowBegin(label, help);
    const float ui = s_ui, w = boxWidth(), fh = ImGui::GetFrameHeight();
    const ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::PushID(label);
    if (s_textEditing && s_textRow == index && s_textSection == s_section) {
        ImGuiInputTextFlags flags = ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_AutoSelectAll;
        if (hidden) flags |= ImGuiInputTextFlags_Password;
        // Focus is asked for once, in the first frame; asking each frame would pull it back and
        // hide that the user had clicked elsewhere.
        if (s_textFrames == 0) ImGui::SetKeyboardFocusHere();
        ImGui::SetNextItemWidth(w);
        const bool entered = ImGui::InputText("##text", s_textBuf, sizeof s_textBuf, flags);
        // The focus request lands a frame or two late: until then the field is not yet active, not abandoned.
        const bool active = s_textFrames < 3 || ImGui::IsItemActive();
        ++s_textFrames;
        ImGui::PopID();
        if (entered || s_padPress[kNavAccept]) {
            // The value is written here and nowhere else in this method, so cancelling leaves it
            // as it was.
            value.assign(s_textBuf, strnlen(s_textBuf, sizeof s_textBuf));
            endTextEditing();
            return true;
        }
        // The controller's back button, Escape or a lost focus ends editing without storing the
        // text.
        if (s_padPress[kNavBack] || !active || ImGui::IsKeyPressed(ImGuiKey_Escape, false)) endTextEditing();
        return false;
    }

    const bool clicked = ImGui::InvisibleButton("##textbox", ImVec2(w, fh));
    const bool hovered = ImGui::IsItemHovered();
    ImGui::PopID();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    valueBox(dl, p, w, selected, hovered);
    // One star a byte and at most 24, so a long hidden value does not show its length.
    std::string shown = hidden ? std::string(std::min<size_t>(value.size(), 24), '*') : value;
    if (value.empty()) shown = selected ? "PRESS A / ENTER TO TYPE" : "-";
    ImFont* font = ImGui::GetFont();
    const float size = ImGui::GetFontSize(), room = w - 28 * ui;
    if (widthOf(font, size, shown, 0, shown.size()) > room) {
        // The end of a long value is the part that tells values apart (a file name after its folders).
        std::vector<size_t> starts;
        // Collects where each character begins, so the cut below cannot fall inside a multi-byte
        // one.
        for (size_t i = 0; i < shown.size(); ++i)
            if (!continuation(static_cast<unsigned char>(shown[i]))) starts.push_back(i);
        starts.push_back(shown.size());
        size_t lo = 0, hi = starts.size() - 1;  // the first start whose tail fits; the empty tail always does
        // Halving works because a shorter tail is not wider than a longer one; the three dots are
        // measured along with it.
        while (lo < hi) {
            const size_t mid = (lo + hi) / 2;
            const std::string probe = "..." + shown.substr(starts[mid]);
            if (widthOf(font, size, probe, 0, probe.size()) <= room)
                hi = mid;
            else
                lo = mid + 1;
        }
        shown = "..." + shown.substr(starts[lo]);
    }
    drawText(dl, font, size, ImVec2(p.x + 14 * ui, p.y + (fh - size) / 2),
             value.empty() ? kMuted : selected ? kGold : kLight, shown.c_str());
    if (clicked || (selected && s_in.accept)) {
        // The text field itself appears in the next frame, when the branch above finds this row
        // and section. The frame count of 0 makes it ask for the focus.
        s_textEditing = true;
        s_textRow = index;
        s_textSection = s_section;
        s_textFrames = 0;
        memset(s_textBuf, 0, sizeof s_textBuf);
        // Leaves one byte for the terminating zero, which the cleared buffer already holds. A
        // 300-byte value is cut at 255, or earlier if byte 255 continues a character.
        size_t n = std::min(value.size(), sizeof s_textBuf - 1);
        // A cut never splits a character: the whole of the last one that does not fit goes.
        if (n < value.size())
            while (n > 0 && continuation(static_cast<unsigned char>(value[n]))) --n;
        memcpy(s_textBuf, value.data(), n);
    }
    return false;
}

// A row that is a button across its whole width, with text on the left and a tag on the right.
// Rows are told apart by their text, so it should differ within a list.
bool folderRow(const char* text, const char* tag, const char* help, ImU32 tagColour) {
    const float ui = s_ui;
    // Taken before rowBegin, which moves the cursor to the value column; the button has to start
    // at the row's left edge.
    const ImVec2 start = ImGui::GetCursorScreenPos();
    // At least 1, because ImGui does not accept a button of zero width.
    const float avail = std::max(ImGui::GetContentRegionAvail().x, 1.0f), fh = ImGui::GetFrameHeight();
    const bool selected = rowBegin("", help);
    ImGui::SetCursorScreenPos(start);
    ImGui::PushID(text);
    const bool clicked = ImGui::InvisibleButton("##folder", ImVec2(avail, fh));
    ImGui::PopID();
    ImFont* font = ImGui::GetFont();
    const float size = ImGui::GetFontSize(), y = start.y + (fh - size) / 2;
    const char* t = tag != nullptr ? tag : "";
    const float tagW = textWidth(font, size, t);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // The 60 is the margin of 20 on each side and a gap of 20 before the tag. Only the text is
    // shortened; the tag keeps its full width.
    const std::string fitted = fitText(text != nullptr ? text : "", avail - tagW - 60 * ui);
    drawText(dl, font, size, ImVec2(start.x + 20 * ui, y), selected ? kGold : kLight, fitted.c_str());
    drawText(dl, font, size, ImVec2(start.x + avail - 20 * ui - tagW, y), selected ? kGold : tagColour, t);
    return clicked || (selected && s_in.accept);
}

// Cuts the end off a text that is too wide in the current font and puts three dots there; a text
// that fits comes back unchanged.
std::string fitText(const std::string& text, float maxWidth) {
    ImFont* font = ImGui::GetFont();
    const float size = ImGui::GetFontSize();
    if (widthOf(font, size, text, 0, text.size()) <= maxWidth) return text;
    // The lengths the text is cut back to, longest first, one character a step: the last byte, and when that was a
    // continuation byte the rest of its character too. (Looking for continuation bytes after dropping a plain
    // letter would take the character before it along.)
    std::vector<size_t> cuts;
    // For the bytes 61 C3 A9, a letter and a two-byte character, the cuts are 1 and 0: the first
    // step drops A9 and C3 together, the second the letter.
    size_t n = text.size();
    while (n > 0) {
        --n;
        if (continuation(static_cast<unsigned char>(text[n]))) {
            while (n > 0 && continuation(static_cast<unsigned char>(text[n - 1]))) --n;
            // Only a byte that starts a multi-byte character goes along with its continuation
            // bytes; a plain letter before stray ones keeps its own step.
            if (n > 0 && (static_cast<unsigned char>(text[n - 1]) & 0xC0) == 0xC0) --n;
        }
        cuts.push_back(n);
    }
    // Shorter cuts are never wider, so the longest that fits is found by halving.
    size_t lo = 0, hi = cuts.size();  // the first cut that fits, cuts.size() when none does
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        const std::string probe = text.substr(0, cuts[mid]) + "...";
        if (widthOf(font, size, probe, 0, probe.size()) <= maxWidth)
            hi = mid;
        else
            lo = mid + 1;
    }
    // When not even the bare dots fit they are returned all the same, so the result can be wider
    // than maxWidth.
    return lo < cuts.size() ? text.substr(0, cuts[lo]) + "..." : std::string("...");
}

std::string withCommas(uint64_t n) {
    const std::string digits = std::to_string(n);
    std::string out;
    out.reserve(digits.size() + digits.size() / 3);
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in wherever the digits still to come are a multiple of three: 1234567 gets
        // one before the 2 and one before the 5, giving 1,234,567. The test for i > 0 keeps 123456
        // from starting with a comma.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

namespace detail {
// Copies the list, so the test need not keep it; null brings the built-in candidates back. It
// takes effect the next time fontCandidates is called, and fonts already loaded stay.
void setFontCandidatesForTests(const std::vector<std::string>* list) {
    s_fontCandidatesOverridden = list != nullptr;
    s_fontCandidatesOverride = list != nullptr ? *list : std::vector<std::string>();
}
}  // namespace detail

}  // namespace rt::gfx
