// The menu's frame: controller and keyboard input turned into the navigation record the rows read, the backdrop
// with its stars, the frame with header, tab bar and footer hints, the page of the selected tab in a scrolling child,
// the settings saved and the display re-applied after a row changed them, and the help line of the selected row.
#include "rt/menu/menu_internal.h"

#include "rt/input/hotkeys.h"
#include "rt/input/input.h"
#include "rt/log.h"

#include "kiln/input/profiles.h"
#include "kiln/input/router.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace rt::gfx {
namespace {

// The position of a name is the tab's number everywhere: s_section holds it, drawPage switches on
// it, and kControlsTab picks out CONTROLS. Adding or moving a tab means changing those together,
// and also the seven gaps counted in drawTabBar.
constexpr const char* kTabNames[kTabs] = {"GAME", "DISPLAY", "GAMEPLAY", "AUDIO",
                                          "CONTROLS", "CHEATS", "ACHIEVEMENTS", "MODS"};
constexpr int kControlsTab = 4;
// SDL stick axes run from -32768 to 32767, so a direction needs just under half of full travel.
// The comparisons are strict: a reading of exactly 16000 does not count.
constexpr int16_t kStickThreshold = 16000;

// The environment is looked up on the first call and the answer kept for the rest of the process.
// A true result makes readPads poll the controllers even in an automated run.
bool padTestRequested() {
    static const bool requested = envFlag("CVN_MENU_PAD_TEST") || getenv("CVN_HOTKEY_TEST") != nullptr;
    return requested;
}

// One gamepad's ten slots, ORed into down.
void readGamepad(SDL_Gamepad* g, bool gcBBack, uint8_t down[kNavSlots]) {
    const bool gc = input::isGameCube(SDL_GetGamepadType(g));
    auto button = [g](SDL_GamepadButton b) { return SDL_GetGamepadButton(g, b); };
    const int x = SDL_GetGamepadAxis(g, SDL_GAMEPAD_AXIS_LEFTX), y = SDL_GetGamepadAxis(g, SDL_GAMEPAD_AXIS_LEFTY);
    // An exact diagonal counts as vertical.
    const bool vertical = std::abs(y) >= std::abs(x);
    // Swapping affects the back and clear slots only, and only on a GameCube pad. gameCubeName has
    // to follow the same setting, or the hints would name the wrong button.
    const bool swapBack = gc && gcBBack;
    // Each entry's position is the slot index shared by down, s_navKey and s_nav, so the order is
    // fixed. SDL's Y axis grows downwards, hence negative is up. A stick at x = 20000, y = -18000
    // is not vertical and gives right alone, so one stick never yields two directions.
    bool slots[kNavSlots] = {
        button(SDL_GAMEPAD_BUTTON_DPAD_UP) || (vertical && y < -kStickThreshold),
        button(SDL_GAMEPAD_BUTTON_DPAD_DOWN) || (vertical && y > kStickThreshold),
        button(SDL_GAMEPAD_BUTTON_DPAD_LEFT) || (!vertical && x < -kStickThreshold),
        button(SDL_GAMEPAD_BUTTON_DPAD_RIGHT) || (!vertical && x > kStickThreshold),
        button(SDL_GAMEPAD_BUTTON_SOUTH),
        button(swapBack ? SDL_GAMEPAD_BUTTON_WEST : SDL_GAMEPAD_BUTTON_EAST),
        button(swapBack ? SDL_GAMEPAD_BUTTON_EAST : SDL_GAMEPAD_BUTTON_WEST),
        button(SDL_GAMEPAD_BUTTON_LEFT_SHOULDER) || (gc && button(SDL_GAMEPAD_BUTTON_MISC3)),
        button(SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER) || (gc && button(SDL_GAMEPAD_BUTTON_MISC4)),
        button(SDL_GAMEPAD_BUTTON_START),
    };
    bool any = false;
    for (int i = 0; i < kNavSlots; ++i) {
        // ORing merges several pads: an idle one cannot clear a button that another one holds.
        down[i] |= slots[i] ? 1 : 0;
        any |= slots[i];
    }
    // With several pads active in one reading, the last in the list decides which button names are
    // shown. Setting s_padPsPressed also stops readPads from taking the type from the controller
    // on port 0.
    if (any) {
        s_padType = SDL_GetGamepadType(g);
        s_padPsPressed = true;
    }
    if (gc) s_gcConnected = true;
}

// The controllers' slots. The menu never waits for the input thread: while it holds the joystick lock, the last
// reading stands.
void readPads(const settings::Settings& s, uint8_t down[kNavSlots]) {
    static uint8_t last[kNavSlots] = {};
    memset(down, 0, kNavSlots);
    // An automated run gets empty slots and never asks for the joystick lock, so a controller left
    // plugged in cannot steer it.
    if (automatedRun() && !padTestRequested()) return;
    input::JoystickAccess access;
    // Repeating the last reading keeps a held button held. Empty slots would look like a release,
    // and readNavigation would then take the next successful reading as a new press.
    if (!access.acquired()) {
        memcpy(down, last, kNavSlots);
        return;
    }
    // Cleared only once the lock is held, then set again by readGamepad for any GameCube pad
    // found. A frame without the lock thus keeps the earlier answer.
    s_gcConnected = false;
    int count = 0;
    // SDL hands over an allocated array that the caller must free. A null result means no pad was
    // listed, and the slots stay zero.
    if (SDL_JoystickID* ids = SDL_GetGamepads(&count)) {
        for (int i = 0; i < count; ++i)
            if (SDL_Gamepad* g = SDL_GetGamepadFromID(ids[i])) readGamepad(g, s.gc_menu_b_back, down);
        SDL_free(ids);
    }
    // Until some pad has been used, the button names follow the controller assigned to port 0.
    // With none there, the type is 0, SDL's unknown type.
    if (!s_padPsPressed) {
        const uint32_t instance = kiln::input::gamepad_for_source(kiln::pad::port_controller(0));
        SDL_Gamepad* g = instance != 0 ? SDL_GetGamepadFromID(instance) : nullptr;
        s_padType = g != nullptr ? SDL_GetGamepadType(g) : 0;
    }
    memcpy(last, down, kNavSlots);
}

// Drops whatever was under way on the tab being left: the browser, open confirmations, text
// editing and pending captures. The selected row survives because s_rowSel is kept per tab.
// s_captureRow is not reset here; both callers hold the change back while it is not -1.
void changeTab(int tab) {
    leaveBrowser();
    s_section = tab;
    s_scrollToSel = true;
    s_confirmQuit = s_confirmReset = s_confirmRetry = s_confirmRefund = s_confirmLauncher = false;
    endTextEditing();
    s_pendingCapture = s_pendingHotkey = -1;
    hotkeys::captureCancel();
}

bool navigationBlocked() {
    // For the three row variables -1 means none. s_navBackTb is a deadline in time-base ticks:
    // input stays blocked until it has passed, and drawMenu then sets it back to 0.
    return s_captureRow != -1 || s_pendingCapture != -1 || s_pendingHotkey != -1 || hotkeys::capturing() ||
           detail::nowTb() < s_navBackTb || s_textEditing;
}

// The frame's input: pads and keys turned into the navigation record the rows read, with back, start, tabs and
// rows acted on. False when back closes the in-game menu.
bool readNavigation(const settings::Settings& s) {
    // Decided once, before any input is acted on, so pads and keyboard get the same answer for the
    // whole frame.
    const bool blocked = navigationBlocked();
    uint8_t down[kNavSlots];
    // The pads are read even while navigation is blocked, so that the held state stays current.
    // Otherwise a button held through a capture would count as a new press when the block ends.
    readPads(s, down);

    const double now = double(detail::nowNs()) / 1e9;
    // False on the first frame after opening and true afterwards, since it is set again below the
    // loop.
    const bool fresh = s_navFresh;
    memset(s_nav, 0, sizeof s_nav);
    memset(s_navFirst, 0, sizeof s_navFirst);
    memset(s_padPress, 0, sizeof s_padPress);
    for (int i = 0; i < kNavSlots; ++i) {
        NavKey& k = s_navKey[i];
        bool press = false, first = false;
        // A press fires at once, then a held direction repeats after 0.4 s and every 0.09 s.
        // Pressed at 10.00, it fires at 10.00, 10.40 and 10.49, each on the first frame at or past
        // that time. The next repeat counts from now, so a long frame causes one repeat and not a
        // burst. Slots after kNavRight do not repeat.
        if (down[i] && !k.held) {
            k.nextRepeat = now + 0.4;
            press = first = true;
        } else if (down[i] && i <= kNavRight && now >= k.nextRepeat) {
            k.nextRepeat = now + 0.09;
            press = true;
        }
        k.held = down[i] != 0;
        // The press that opened the menu is still held on its first frame: it only marks the slot held.
        if (!fresh) press = first = false;
        // Recorded even while navigation is blocked, unlike s_nav, which gets the press only when
        // it is not.
        s_padPress[i] = press;
        if (press && !blocked) {
            s_nav[i] = 1;
            s_navFirst[i] = first;
            s_usingPad = true;
            s_usingTouch = false;
        }
    }
    s_navFresh = true;

    if (!blocked) {
        bool keyboard = false;
        constexpr ImGuiKey arrows[4] = {ImGuiKey_UpArrow, ImGuiKey_DownArrow, ImGuiKey_LeftArrow, ImGuiKey_RightArrow};
        for (int i = 0; i < 4; ++i) {
            // The first query includes ImGui's own key repeat, the second only the initial press.
            // This gives the arrows the same split between s_nav and s_navFirst as the pad slots
            // have.
            if (ImGui::IsKeyPressed(arrows[i], true)) {
                s_nav[i] = 1;
                keyboard = true;
            }
            if (ImGui::IsKeyPressed(arrows[i], false)) s_navFirst[i] = 1;
        }
        const bool shift = ImGui::GetIO().KeyShift;
        const bool tab = ImGui::IsKeyPressed(ImGuiKey_Tab, false);
        // Same slot order as in readGamepad. The first four stay false because the arrows were
        // read above; back and start stay false too, so no key reaches those slots here.
        const bool keys[kNavSlots] = {
            false,
            false,
            false,
            false,
            ImGui::IsKeyPressed(ImGuiKey_Enter, false) || ImGui::IsKeyPressed(ImGuiKey_KeypadEnter, false) ||
                ImGui::IsKeyPressed(ImGuiKey_Space, false),
            false,
            ImGui::IsKeyPressed(ImGuiKey_Delete, false) || ImGui::IsKeyPressed(ImGuiKey_Backspace, false),
            ImGui::IsKeyPressed(ImGuiKey_Q, false) || (tab && shift),
            ImGui::IsKeyPressed(ImGuiKey_E, false) || (tab && !shift),
            false,
        };
        for (int i = 0; i < kNavSlots; ++i) {
            if (!keys[i]) continue;
            s_nav[i] = s_navFirst[i] = 1;
            keyboard = true;
        }
        if (keyboard) s_usingPad = s_usingTouch = false;
    }

    // Back leaves the browser, else the disc page (the launcher's only with a usable disc); at the top it closes
    // the in-game menu and never the launcher.
    if (s_nav[kNavBack] && !menuStepBack() && !s_launcher) return false;

    if (s_nav[kNavStart] && s_launcher && !s_textEditing) {
        logf("menu", "launcher: controller START");
        if (discUsable())
            s_launch = true;
        else
            openDiscPage();
    }

    // Adding kTabs - 1 steps back without a negative remainder: from tab 0, 7 % 8 gives tab 7. If
    // both tab slots fire in one frame, the two steps cancel out.
    if (s_nav[kNavPrevTab]) changeTab((s_section + kTabs - 1) % kTabs);
    if (s_nav[kNavNextTab]) changeTab((s_section + 1) % kTabs);

    // The count was stored when the page was last drawn, and 0 means there is nothing to move
    // through. After a tab change above, this already works on the new tab's selection.
    if (const int n = s_rowCount[s_section]; n > 0) {
        int& sel = s_rowSel[s_section];
        if (s_nav[kNavUp]) {
            // Wraps at the top: with 5 rows, row 0 goes to row 4. The second + n is for a negative
            // stored selection, because % keeps the sign in C++.
            sel = ((sel + n - 1) % n + n) % n;
            s_scrollToSel = true;
        }
        if (s_nav[kNavDown]) {
            sel = ((sel + 1) % n + n) % n;
            s_scrollToSel = true;
        }
    }

    // Gives -1, 0 or 1, with left and right together cancelling out. firstStep leaves out repeats,
    // so a row can tell a new press from a held one.
    s_in.step = int(s_nav[kNavRight]) - int(s_nav[kNavLeft]);
    s_in.firstStep = int(s_navFirst[kNavRight]) - int(s_navFirst[kNavLeft]);
    s_in.accept = s_nav[kNavAccept] != 0;
    s_in.clear = s_nav[kNavClear] != 0;
    return true;
}

// One output of the stars' generator: the state's top 24 bits as a fraction.
float nextUnit(uint32_t& state) {
    state = state * 1664525u + 1013904223u;
    // A float holds any 24-bit integer exactly, so the largest result is 16777215 / 16777216 and 1
    // is never reached.
    return float(state >> 8) / 16777216.0f;
}

struct FrameRect {
    float left, top, right, bottom;
};

void drawBackdrop(ImDrawList* dl, ImVec2 display, float t) {
    // The top byte is the alpha: opaque on the launcher, 205 of 255 in the game, where the picture
    // behind still shows through.
    dl->AddRectFilled(ImVec2(0, 0), display, s_launcher ? 0xFF0A0300u : 0xCD0A0300u);
    const float scale = display.y / 1080.0f;
    for (const Star& star : starfieldStars()) {
        // The twinkle a runs from 0.1 to 1.0, which gives an alpha of 20 to 200 and also drives
        // the radius.
        const float a = std::sin(2.2f * t + star.phase) * 0.45f + 0.55f;
        const float alpha = std::clamp(a * 200.0f, 0.0f, 255.0f);
        // The star drifts right and comes back in at the left edge: x = 0.95 with speed 0.01 is at
        // 1.05 when t = 10, and is drawn at 0.05 of the width.
        const ImVec2 c(std::fmod(t * star.speed + star.x, 1.0f) * display.x, star.y * display.y);
        dl->AddCircleFilled(c, (0.4f * a + 0.8f) * scale * star.size, rgba(0xE2, 0xE9, 0xF5, uint32_t(alpha)), 8);
    }
}

void drawFrame(ImDrawList* dl, const FrameRect& f, float t) {
    const float ui = s_ui;
    panel(dl, ImVec2(f.left, f.top), ImVec2(f.right, f.bottom), 34 * ui, 0xEE28140Au, 0xF60D0502u, 0xC846D6FFu,
          1.5f * ui);
    const ImVec2 topRight[3] = {{f.right - 46 * ui, f.top - 6 * ui}, {f.right + 6 * ui, f.top - 6 * ui},
                                {f.right + 6 * ui, f.top + 46 * ui}};
    const ImVec2 bottomLeft[3] = {{f.left - 6 * ui, f.bottom - 46 * ui}, {f.left - 6 * ui, f.bottom + 6 * ui},
                                  {f.left + 46 * ui, f.bottom + 6 * ui}};
    dl->AddPolyline(topRight, 3, kOrange, 0, 2 * ui);
    dl->AddPolyline(bottomLeft, 3, kOrange, 0, 2 * ui);
    for (float y = f.top; y < f.bottom; y += 4 * ui) dl->AddLine(ImVec2(f.left, y), ImVec2(f.right, y), 0x09FFBE78u);
    const float h = f.bottom - f.top;
    const float lower = f.top + std::fmod(0.12f * t, 1.0f) * h;
    // The sweep's band is 18·ui high and ends at lower, so at the start of a pass it lies above
    // the frame. The clip cuts that part off.
    dl->PushClipRect(ImVec2(f.left, f.top), ImVec2(f.right, f.bottom), true);
    // The two upper corners have alpha 0 and the two lower ones 0x16, so the band fades upwards
    // from a brighter lower edge.
    dl->AddRectFilledMultiColor(ImVec2(f.left, lower - 18 * ui), ImVec2(f.right, lower), 0x00FFCD6Eu, 0x00FFCD6Eu,
                                0x16FFCD6Eu, 0x16FFCD6Eu);
    dl->PopClipRect();
}

// Returns the subtitle's top, under which the window begins.
float drawHeader(ImDrawList* dl, const FrameRect& f, float t) {
    const float ui = s_ui, m = 44 * ui, titleSize = 50 * ui;
    const ImVec2 title(f.left + m, f.top + 0.55f * m);
    drawText(dl, s_fontBig, titleSize, title, kGold, "CORVANE", 10 * ui, 0x322896FFu);
    const float subtitleY = title.y + 1.02f * titleSize;
    drawText(dl, s_font, 18 * ui, ImVec2(f.left + m, subtitleY), kSky,
             s_launcher ? "TALVENNA II  //  PRE-FLIGHT CHECK" : "TALVENNA II  //  FLIGHT SYSTEMS CONFIGURATION",
             3 * ui);

    const ImVec2 dot(f.right - m - 8 * ui, f.top + 0.45f * titleSize);
    // Swings between 120 and 255, so it fits the alpha byte without a clamp.
    const float pulse = (std::sin(3 * t) * 0.5f + 0.5f) * 135 + 120;
    dl->AddCircle(dot, 11 * ui, 0x5A2896FFu, 24);
    dl->AddCircleFilled(dot, 6 * ui, withAlpha(kOrange, uint32_t(pulse)));
    const char* status = s_launcher ? "AWAITING LAUNCH" : "SYSTEMS ONLINE";
    const float statusSize = 17 * ui, edge = dot.x - 22 * ui;
    drawText(dl, s_font, statusSize, ImVec2(edge - textWidth(s_font, statusSize, status, 2 * ui), dot.y - 0.55f * statusSize),
             kMuted, status, 2 * ui);
    const std::string version = versionLine();
    if (!version.empty()) {
        // An offered or installed update is the one version line in orange.
        const float size = 14 * ui;
        const ImU32 colour = version.rfind("UPDATE ", 0) == 0 ? kOrange : withAlpha(kMuted, 0x96);
        drawText(dl, s_font, size, ImVec2(edge - textWidth(s_font, size, version.c_str(), 2 * ui), dot.y + 12 * ui),
                 colour, version.c_str(), 2 * ui);
    }
    return subtitleY;
}

void drawTabBar(ImVec2 origin, float width) {
    const float ui = s_ui, cap = 64 * ui, g = 10 * ui, h = 54 * ui;
    // What remains after the two key caps with their gaps and the seven gaps between tabs is
    // shared equally. At ui = 1 and a width of 1400 that is (1400 - 148 - 70) / 8 = 147.75.
    const float tabW = (width - 2 * (cap + g) - 7 * g) / kTabs;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // The click is only noted in the loop and acted on after it, so s_section stays the same while
    // the tabs are drawn and one tab alone looks selected.
    int clicked = -1;
    for (int i = 0; i < kTabs; ++i) {
        const ImVec2 a(origin.x + cap + g + float(i) * (tabW + g), origin.y), b(a.x + tabW, a.y + h);
        ImGui::SetCursorScreenPos(a);
        ImGui::PushID(i);
        if (ImGui::InvisibleButton("##tab", ImVec2(tabW, h))) clicked = i;
        const bool hovered = ImGui::IsItemHovered();
        ImGui::PopID();
        const bool selected = i == s_section;
        if (selected) {
            panel(dl, a, b, 12 * ui, 0xEB0A304Au, 0xEB04121Eu, kOrange, 1 * ui);
            dl->AddRectFilled(ImVec2(a.x + 14 * ui, b.y - 4 * ui), ImVec2(b.x - 14 * ui, b.y), kOrange);
        } else {
            panel(dl, a, b, 12 * ui, hovered ? 0xE62C160Au : 0xAA2C160Au, 0xC8160A04u,
                  hovered ? 0xC8FFCD6Eu : 0x3C46D6FFu, 1 * ui);
        }
        float size = 22 * ui, spacing = 4 * ui;
        float w = textWidth(s_font, size, kTabNames[i], spacing);
        // Size and letter spacing shrink by the same factor, so the name just fills the room. With
        // 131.75 available and a width of 160, k is about 0.82 and the size drops from 22 to about
        // 18.
        if (const float room = tabW - 16 * ui; w > room && w > 0) {
            const float k = room / w;
            size *= k;
            spacing *= k;
            w = room;
        }
        drawText(dl, s_font, size, ImVec2((a.x + b.x - w) / 2, (a.y + b.y) / 2 - 0.55f * size),
                 selected ? kGold : hovered ? kLight : kMuted, kTabNames[i], spacing, selected ? 0x282896FFu : 0u);
    }
    // A click on another tab waits while a binding capture runs: the capture owns the buttons then.
    if (clicked >= 0 && clicked != s_section && s_captureRow == -1) changeTab(clicked);

    const float cy = origin.y + h / 2;
    // The label follows the device in use, but the cap lights for either one, and for as long as
    // the key or button is held.
    keyCap(dl, ImVec2(origin.x + cap / 2, cy), s_usingPad ? padName("LB", "L1", "L").c_str() : "Q",
           ImGui::IsKeyDown(ImGuiKey_Q) || s_navKey[kNavPrevTab].held);
    keyCap(dl, ImVec2(origin.x + width - cap / 2, cy), s_usingPad ? padName("RB", "R1", "R").c_str() : "E",
           ImGui::IsKeyDown(ImGuiKey_E) || s_navKey[kNavNextTab].held);
    const float lineY = origin.y + h + 12 * ui;
    dl->AddLine(ImVec2(origin.x, lineY), ImVec2(origin.x + width, lineY), 0x3C46D6FFu);
    ImGui::SetCursorScreenPos(ImVec2(origin.x, lineY + 14 * ui));
}

void drawPage(int section) {
    switch (section) {
    case 0: pageGame(); break;
    case 1: pageDisplay(); break;
    case 2: pageGameplay(); break;
    case 3: pageAudio(); break;
    case 4: pageControls(); break;
    case 5: pageCheats(); break;
    case 6: pageAchievements(); break;
    default: pageMods(); break;
    }
}

void drawPageChild() {
    // Copied so that the row count below is stored for the tab that was drawn, even if s_section
    // changes while its rows run.
    const int section = s_section;
    ImGui::BeginChild("##page");
    // Must come after BeginChild, as the scroll calls act on the current window. Clearing the
    // amount applies each drag once.
    if (s_touchScroll != 0) {
        ImGui::SetScrollY(ImGui::GetScrollY() - s_touchScroll);
        s_touchScroll = 0;
    }
    // The page's text is 23·ui high: the 34 px font drawn at 23/34·ui.
    ImGui::PushFont(s_font, 23 * s_ui);
    s_valueX = std::min(0.42f * ImGui::GetWindowWidth(), 380 * s_ui);
    // Cleared before the rows run and read by drawMenu after the window ends, so a change is saved
    // in the frame that made it.
    s_display = s_changed = false;
    s_row = 0;
    drawPage(section);
    ImGui::Dummy(ImVec2(0, 8 * s_ui));
    // A browser or disc page left this frame drew the rows of the page it left, not of the page now shown.
    if (!s_browseLeft) {
        // Drawing the rows counts them in s_row. The total is what readNavigation wraps the
        // selection by on the next frame.
        s_rowCount[section] = s_row;
        // A page can get shorter between frames: with row 9 selected and 6 rows left, the
        // selection moves to row 5.
        if (s_row > 0) s_rowSel[section] = std::clamp(s_rowSel[section], 0, s_row - 1);
    }
    s_browseLeft = false;
    ImGui::PopFont();
    ImGui::EndChild();
}

const char* gameCubeName(const char* xboxName) {
    // The names match the slots in readGamepad: without the swap, back is the east button, marked
    // X on this pad, and clear is the west one, marked B. Labels not listed, such as A and START,
    // come back unchanged.
    static constexpr std::pair<const char*, const char*> kNames[] = {
        {"B", "X"}, {"X", "B"}, {"LB", "L"}, {"RB", "R"}, {"LB / RB", "L / R"}};
    const bool bBack = settings::get().gc_menu_b_back;
    for (const auto& [from, to] : kNames) {
        if (strcmp(from, xboxName) != 0) continue;
        // With B as back, the pad's B and X do what their letters say.
        if (bBack && (strcmp(from, "B") == 0 || strcmp(from, "X") == 0)) return xboxName;
        return to;
    }
    return xboxName;
}

}  // namespace

std::string padName(const char* xboxName, const char* playStationName, const char* switchName) {
    if (input::isGameCube(s_padType)) return gameCubeName(xboxName);
    if (input::isPlayStation(s_padType)) return playStationName;
    if (input::isNintendoSwitch(s_padType) && switchName != nullptr) return switchName;
    return xboxName;
}

std::string footerHints() {
    // An open browser changes the hints only on the tab it belongs to.
    const bool browsingHere = s_browsing && s_browseSection == s_section;
    if (s_usingTouch && !s_usingPad) {
        if (browsingHere) return "TAP  OPEN, SELECT      DRAG  SCROLL      BACK  BACK";
        return s_launcher ? "TAP  SELECT, CHANGE      DRAG  SCROLL" : "TAP  SELECT, CHANGE      DRAG  SCROLL      BACK  CLOSE";
    }
    if (!s_usingPad) {
        if (browsingHere) return "ARROWS  MOVE      ENTER  OPEN, SELECT      BACKSPACE  PARENT FOLDER      ESC  BACK";
        std::string text = "Q / E  TABS      ARROWS  MOVE, CHANGE      ENTER  SELECT";
        if (s_section == kControlsTab) text += "      DEL  CLEAR";
        if (!s_launcher) text += "      ESC / F1  CLOSE";
        return text;
    }
    // The three names mark the same position on different pads: the south button is A on Xbox,
    // CROSS on PlayStation and B on Switch.
    const std::string a = padName("A", "CROSS", "B"), b = padName("B", "CIRCLE", "A"), x = padName("X", "SQUARE", "Y");
    if (browsingHere)
        return "D-PAD / STICK  MOVE      " + a + "  OPEN, SELECT      " + x + "  PARENT FOLDER      " + b + "  BACK";
    std::string text = padName("LB / RB", "L1 / R1", "L / R") + "  TABS      D-PAD / STICK  MOVE, CHANGE      " + a +
                       "  SELECT";
    if (s_section == kControlsTab) text += "      " + x + "  CLEAR";
    if (s_launcher) {
        text += "      " + padName("START", s_padType == SDL_GAMEPAD_TYPE_PS3 ? "START" : "OPTIONS", "PLUS") + "  LAUNCH";
    } else {
        const char* menuButton = input::isGameCube(s_padType)            ? "START + Z"
                                 : s_padType == SDL_GAMEPAD_TYPE_PS3     ? "SELECT"
                                 : s_padType == SDL_GAMEPAD_TYPE_PS4     ? "SHARE"
                                 : s_padType == SDL_GAMEPAD_TYPE_PS5     ? "CREATE"
                                 : input::isNintendoSwitch(s_padType)    ? "MINUS"
                                                                         : "BACK";
        text += "      " + b + " / " + menuButton + "  CLOSE";
    }
    return text;
}

// Gives one line at full size if it fits, else one shrunk line, else two lines. An empty second
// tells drawMenu that there is only one; null help counts as empty text and fits at once.
HelpLayout layoutHelp(const char* help, float contentWidth) {
    HelpLayout out;
    const float ui = s_ui;
    const std::string text = help != nullptr ? help : "";
    out.size = 19 * ui;
    out.spacing = 0.5f * ui;
    out.first = text;
    const float w = textWidth(s_font, out.size, text.c_str(), out.spacing);
    if (w <= contentWidth) return out;
    const float k = contentWidth / w;
    // Shrinking stops at 15·ui; below that two lines read better. A text with no blank can only shrink.
    size_t blank = std::string::npos;
    long best = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != ' ') continue;
        // The halves' lengths differ by |2i - (n - 1)|; strictly smaller keeps the earlier blank on a tie.
        const long balance = std::labs(long(2 * i) - long(text.size() - 1));
        if (blank == std::string::npos || balance < best) {
            blank = i;
            best = balance;
        }
    }
    // One line is kept down to k = 15/19, about 0.79. At ui = 1 and a content width of 1000, a
    // text 1200 wide shrinks to 15.8, while one 1400 wide would need 13.6 and is split at the
    // chosen blank.
    if (19 * ui * k >= 15 * ui || blank == std::string::npos) {
        out.size *= k;
        out.spacing *= k;
        return out;
    }
    out.first = text.substr(0, blank);
    out.second = text.substr(blank + 1);
    out.size = 17 * ui;
    out.spacing = 0.5f * ui;
    // Both lines share one size, so the wider one sets the scale. This second shrink has no lower
    // limit.
    const float wider = std::max(textWidth(s_font, out.size, out.first.c_str(), out.spacing),
                                 textWidth(s_font, out.size, out.second.c_str(), out.spacing));
    if (wider > contentWidth) {
        const float k2 = contentWidth / wider;
        out.size *= k2;
        out.spacing *= k2;
    }
    return out;
}

const std::vector<Star>& starfieldStars() {
    // Built on the first call from a fixed seed, so the sky is the same in every run. The order of
    // the nextUnit calls is part of that: adding or moving one changes the stars after it.
    static const std::vector<Star> stars = [] {
        std::vector<Star> list(260);
        uint32_t state = 1592598529u;
        for (Star& star : list) {
            star.x = nextUnit(state);
            star.y = nextUnit(state);
            // The product of two uniform values leans towards 0, so small stars outnumber large
            // ones. Sizes run from 0.4 to just under 2.0 and average about 0.8.
            const float u3 = nextUnit(state), u4 = nextUnit(state);
            star.size = u3 * u4 * 1.6f + 0.4f;
            star.phase = nextUnit(state) * 6.28f;
            star.speed = nextUnit(state) * 0.012f + 0.004f;
        }
        return list;
    }();
    return stars;
}

bool drawMenu(settings::Settings& s, float t) {
    // Leaves before anything is drawn or pushed, so no ImGui window, font or style is left open
    // when the menu closes.
    if (!readNavigation(s)) return false;

    const ImVec2 display = ImGui::GetIO().DisplaySize;
    // Set before any drawing because the helpers all scale by it. A height of 2160 gives 2.0, and
    // 540 gives 0.6 where the plain ratio would be 0.5.
    s_ui = std::clamp(display.y / 1080.0f, 0.6f, 3.0f);
    const float ui = s_ui, m = 44 * ui;
    ImDrawList* bg = ImGui::GetBackgroundDrawList();
    drawBackdrop(bg, display, t);

    // The width is capped by the height so that wide screens don't stretch the frame: 1920x1080
    // gives 1566, and 3440x1080 gives the same. At 1280x1024 the 86 % of the width is smaller and
    // wins, with 1100.8.
    const float fw = std::min(1.45f * display.y, 0.86f * display.x), fh = 0.86f * display.y;
    const FrameRect f{(display.x - fw) / 2, (display.y - fh) / 2, (display.x + fw) / 2, (display.y + fh) / 2};
    drawFrame(bg, f, t);
    const float subtitleY = drawHeader(bg, f, t);

    const float contentLeft = f.left + m, contentWidth = fw - 2 * m;
    const float footerY = f.bottom - 0.8f * m, helpY = footerY - 40 * ui;
    drawText(bg, s_font, 16 * ui, ImVec2(contentLeft, footerY), kMuted, footerHints().c_str(), 2 * ui);
    bg->AddLine(ImVec2(contentLeft, helpY - 12 * ui), ImVec2(contentLeft + contentWidth, helpY - 12 * ui), 0x3246D6FFu);

    const ImVec2 winPos(contentLeft, subtitleY + 30 * ui);
    ImGui::SetNextWindowPos(winPos, ImGuiCond_Always);
    // The height is kept at 1 or more, since ImGui takes a size of 0 on an axis as a request to
    // fit the content.
    ImGui::SetNextWindowSize(ImVec2(contentWidth, std::max(helpY - 24 * ui - winPos.y, 1.0f)), ImGuiCond_Always);
    if (s_focus) ImGui::SetNextWindowFocus();
    // Cleared before the page is drawn and read after the window has ended, so the help shown
    // always comes from this frame.
    s_help = nullptr;
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(14 * ui, 7 * ui));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(12 * ui, 10 * ui));
    ImGui::PushFont(s_font, 0.0f);
    constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                       ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollbar |
                                       ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoCollapse |
                                       ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoSavedSettings;
    if (ImGui::Begin("##corvane_menu", nullptr, flags)) {
        drawTabBar(ImGui::GetCursorScreenPos(), contentWidth);
        drawPageChild();
    }
    // ImGui needs End after every Begin, even one that returned false, so it stands outside the
    // if.
    ImGui::End();
    ImGui::PopFont();
    ImGui::PopStyleVar(3);
    if (s_changed) settings::save();
    if (s_display) applyDisplaySettings();

    if (s_help != nullptr) {
        const HelpLayout help = layoutHelp(s_help, contentWidth);
        const ImU32 colour = withAlpha(kSky, 0xDC);
        if (help.second.empty()) {
            drawText(bg, s_font, help.size, ImVec2(contentLeft, helpY), colour, help.first.c_str(), help.spacing);
        } else {
            // Two lines share the single line's place, the first lifted so both sit above the footer.
            const float y = helpY - 6 * ui;
            drawText(bg, s_font, help.size, ImVec2(contentLeft, y), colour, help.first.c_str(), help.spacing);
            // At ui = 1 and size 17 the second line starts at helpY + 13.55 and ends near helpY +
            // 30.5, clear of the footer at helpY + 40.
            drawText(bg, s_font, help.size, ImVec2(contentLeft, y + 1.15f * help.size), colour, help.second.c_str(),
                     help.spacing);
        }
    }

    // The request for focus holds for one frame only; left set, it would pull focus back to the
    // menu each time.
    s_focus = false;
    // The deadline is dropped once it has passed, but not while a row is still capturing.
    if (s_navBackTb != 0 && detail::nowTb() >= s_navBackTb && s_captureRow == -1) s_navBackTb = 0;
    return true;
}

}  // namespace rt::gfx
