// The overlay pass at the end of every game frame: the housekeeping that must run once a frame, the menu
// automation, the game-mouse mailbox for the game's own menus, the overlays over the game picture (frame counter,
// movie time bar, skip prompt, commentary banner, toast, achievement popups, "SKIPPING") and the open menu window.
#include "rt/menu/menu_internal.h"

#include "rt/events.h"
#include "rt/gfx/button_icons.h"
#include "rt/hw/audio_out.h"
#include "rt/hw/vi.h"
#include "rt/input/hotkeys.h"
#include "rt/input/input.h"
#include "rt/log.h"
#include "rt/menu/menu_pending.h"
#include "rt/services/achievements.h"

#include "kiln/core/kiln.h"
#include "kiln/gx/extensions.h"
#include "kiln/input/capture.h"
#include "kiln/input/profiles.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

namespace rt::gfx {
namespace {

// Runs the pass that menuDraw makes over a finished game frame. Upkeep that needs no ImGui frame
// comes first, then the pass stops if none is open. With one open it scales by the display's
// height, lets the scripted mouse push its events, drains the mouse record and draws the overlays,
// with the menu after them. pictureGeometry links the game's 640-unit picture to the display for
// the movie bar and, through gamePoint, for the pointer. The mouse records are shared under
// s_gameMouseMu, and ages are differences of time-base ticks.
constexpr double kTbRate = 40500000.0;
// More than this many time-base ticks is half a second.
constexpr uint64_t kHalfSecondTb = 20249999;
// Upper limit, about 5.78, for an aspect derived from the render size: 7680 by 1080 would give
// 7.11 and is cut to this.
constexpr double kMaxGameAspect = 52.0 / 9.0;

float s_fps = 0;
uint64_t s_fpsFrames = 0;
uint64_t s_fpsTb = 0;
bool s_anyGamepad = false;
// When the button icons were last refreshed; it advances after joystick access was granted.
uint64_t s_lastIconsTb = 0;
int s_testOpen = -1;  // CVN_MENU: -1 not read yet
std::string s_keyName;
bool s_mouseSpecRead = false;
std::string s_mouseSpec;
size_t s_mousePos = std::string::npos;  // npos: no test, or it ended
uint64_t s_mouseT0 = 0;
// Frames left before a scripted button press is released; -1 when no release is pending.
int s_releaseFrames = -1;
uint8_t s_releaseButton = 0;
detail::RenderSize s_renderSize = nullptr;

ImFont* fontOr(ImFont* font) { return font != nullptr ? font : ImGui::GetFont(); }
// Clamped before the conversion, because turning a negative or too large float into an unsigned
// integer is undefined. An opacity of 0.5 with scale 215 gives 107.
uint32_t alphaOf(float a, float scale) { return uint32_t(std::clamp(a * scale, 0.0f, 255.0f)); }

// AddText has no letter spacing, so the text is drawn one character at a time, moving on by each
// one's measured width plus the spacing.
void spaced(ImDrawList* dl, ImFont* font, float size, ImVec2 pos, ImU32 colour, const char* text, float spacing) {
    const char* end = text + strlen(text);
    for (const char* p = text; p < end;) {
        unsigned int c = 0;
        // At least one byte is consumed per turn, so a decode that reports no length cannot stall
        // the loop.
        const int n = std::max(1, ImTextCharFromUtf8(&c, p, end));
        dl->AddText(font, size, pos, colour, p, p + n);
        pos.x += font->CalcTextSizeA(size, FLT_MAX, 0, p, p + n).x + spacing;
        p += n;
    }
}

// Text over the game: a soft drop shadow first, so it reads over any picture.
void gameText(ImDrawList* dl, ImU32 colour, const char* text, float size, ImVec2 pos, float spacing, float shadow) {
    ImFont* font = fontOr(s_fontGame);
    // The shadow is offset by 8% of the text size but no less than 2 pixels: 3.04 at size 38, 2 at
    // size 20.
    const float o = std::max(0.08f * size, 2.0f);
    const ImU32 shade = rgba(0, 0, 0, alphaOf(shadow, 215));
    // This text does not pass through drawText, so it reports itself, once for the shadow and the
    // text together.
    detail::record({detail::DrawCall::Text, text, pos, {}, colour, shade, 0, size});
    spaced(dl, font, size, ImVec2(pos.x + o, pos.y + o), shade, text, spacing);
    spaced(dl, font, size, pos, colour, text, spacing);
}

// A start at or after now gives 0; subtracting the unsigned ticks the other way round would wrap
// to a huge age. 81,000,000 ticks make 2 seconds.
double secondsSince(uint64_t tb, uint64_t now) { return now > tb ? double(now - tb) / kTbRate : 0.0; }

// Work that must go on even when no ImGui frame is open, which is why menuDraw calls it ahead of
// that check.
void housekeeping() {
    const float aspect = displayAspect();
    // The graphics layer is told when the aspect changes. A NaN counts as a change each time,
    // since it compares unequal even to itself.
    if (aspect != s_appliedAspect || std::isnan(aspect) || std::isnan(s_appliedAspect)) {
        s_appliedAspect = aspect;
        KilnSetDisplayAspect(aspect);
    }
    // A positive ownFrameAspect leaves the game's aspect alone. Otherwise it follows the display
    // aspect, or the render size when that is not positive.
    if (ownFrameAspect() <= 0) {
        if (s_appliedAspect > 0) {
            setGameAspect(s_appliedAspect);
        } else {
            int32_t w = 0, h = 0;
            (s_renderSize != nullptr ? s_renderSize : KilnGetRenderSize)(&w, &h);
            // A render size of zero sets nothing this frame, which also keeps the division
            // defined.
            if (w > 0 && h > 0) setGameAspect(std::min(double(w) / double(h), double(float(kMaxGameAspect))));
        }
    }
    modsCopyPoll();
    updatePoll();
    const uint64_t now = detail::nowTb();
    if (now - s_lastIconsTb > kHalfSecondTb) {
        const input::JoystickAccess access;
        if (access.acquired()) {
            // The stamp moves once access is acquired, so a refused attempt is repeated on the
            // next frame and not half a second later.
            s_lastIconsTb = now;
            buttonIconsUpdate();
            s_anyGamepad = SDL_HasGamepad();
        }
    }
    const settings::Settings& s = settings::get();
    // The percentage is squared into the gain so that low settings have finer steps: volume 50
    // becomes 0.25.
    const float v = float(std::clamp(int(s.volume), 0, 100)) / 100.0f;
    SDL_Window* window = kiln_get_window();
    // Without background audio the game is muted while its window lacks keyboard focus; with no
    // window to ask, it stays audible.
    const bool audible =
        s.background_audio || window == nullptr || (SDL_GetWindowFlags(window) & SDL_WINDOW_INPUT_FOCUS) != 0;
    audio::setGain(audible ? v * v : 0.0f);
}

// The variable must be set: strtol cannot take the null that getenv returns for a missing one, so
// callers test for it first. Text without a leading number reads as 0.
int envInt(const char* name) { return int(strtol(getenv(name), nullptr, 10)); }

void menuAutomation() {
    if (s_testOpen < 0) s_testOpen = envFlag("CVN_MENU") ? 1 : 0;
    if (s_testOpen != 1) return;
    // Marks the automation as done before acting, so it opens the menu a single time and the menu
    // can be closed afterwards.
    s_testOpen = 0;
    setOpen(true);
    // Section and row are written after setOpen, so they win over whatever opening the menu
    // selects. The row is stored under the section just chosen.
    if (getenv("CVN_MENU_SECTION") != nullptr) s_section = std::clamp(envInt("CVN_MENU_SECTION"), 0, kTabs - 1);
    if (getenv("CVN_MENU_ROW") != nullptr) s_rowSel[s_section] = std::max(0, envInt("CVN_MENU_ROW"));
    s_usingPad = s_padDevice = envFlag("CVN_MENU_PAD");
    const char* pad = getenv("CVN_MENU_PAD");
    if (pad != nullptr && strcmp(pad, "ps") == 0) {
        s_padType = SDL_GAMEPAD_TYPE_PS5;
        s_padPsPressed = true;
    }
}

void frameRate() {
    // Counted even while the counter is hidden, so the figure is current when it is switched on.
    ++s_fpsFrames;
    const uint64_t now = detail::nowTb();
    if (now - s_fpsTb <= kHalfSecondTb) return;
    // The first window has no start time and yields 0. After that it is frames over elapsed time:
    // 31 frames in 20,925,000 ticks give 60.
    s_fps = s_fpsTb == 0 ? 0.0f : float(double(s_fpsFrames) * kTbRate / double(now - s_fpsTb));
    s_fpsFrames = 0;
    s_fpsTb = now;
}

void frameCounter(ImDrawList* dl, float ui) {
    char text[32];
    snprintf(text, sizeof text, "%.0f FPS", double(s_fps));
    // Measured with the same size and spacing as the drawing below, so the panel grows with the
    // digits.
    const float w = textWidth(s_font, 20 * ui, text, 2 * ui);
    panel(dl, ImVec2(6 * ui, 7 * ui), ImVec2(24 * ui + w, 37 * ui), 6 * ui, rgba(6, 14, 30, 170), rgba(2, 6, 14, 190),
          withAlpha(kGold, 140), 1);
    drawText(dl, s_font, 20 * ui, ImVec2(14 * ui, 12 * ui), kGold, text, 2 * ui);
}

// The step's text ends at its ';' or at the end of the value; nothing is read past it.
float stepNumber(const std::string& step, size_t at) {
    if (at == std::string::npos || at >= step.size()) return 0;
    // strtof stops at the first character that is not part of a number, so a position at the start
    // of "0.5,0.25" reads 0.5.
    return strtof(step.c_str() + at, nullptr);
}

// Plays a script of steps written as seconds:x,y:action and separated by semicolons, with x and y
// as fractions of the window. "2:0.5,0.25:l" on a 1280 by 720 window moves to 640, 180 two seconds
// in and presses the left button. At most one step is taken per frame.
void mouseTest() {
    if (!s_mouseSpecRead) {
        s_mouseSpecRead = true;
        const char* spec = getenv("CVN_MOUSE_TEST");
        if (spec != nullptr && *spec != 0) {
            s_mouseSpec = spec;
            s_mousePos = 0;
        }
    }
    SDL_Window* window = kiln_get_window();
    if (window == nullptr) return;
    // The steps' times count from the first frame that can push events.
    if (s_mousePos != std::string::npos && s_mouseT0 == 0) s_mouseT0 = detail::nowTb();
    // The countdown starts at 3, so the release goes out on the fourth frame after the press. It
    // stands before the test for the script's end, so the last step's button is released as well.
    if (s_releaseFrames >= 0 && s_releaseFrames-- == 0) {
        SDL_Event e{};
        e.type = SDL_EVENT_MOUSE_BUTTON_UP;
        e.button.windowID = SDL_GetWindowID(window);
        e.button.which = 1;
        e.button.button = s_releaseButton;
        e.button.clicks = 1;
        {
            // The lock covers just the copy and ends before the push, because SDL runs event
            // watches inside SDL_PushEvent and one that takes this mutex would block.
            const std::lock_guard<std::mutex> lock(s_gameMouseMu);
            e.button.x = s_rawMouse.x;
            e.button.y = s_rawMouse.y;
        }
        SDL_PushEvent(&e);
    }
    if (s_mousePos == std::string::npos) return;
    const size_t semi = s_mouseSpec.find(';', s_mousePos);
    const std::string step = s_mouseSpec.substr(s_mousePos, semi == std::string::npos ? std::string::npos : semi - s_mousePos);
    // Not due yet: the position is left alone and the same step is looked at again next frame.
    if (stepNumber(step, 0) > secondsSince(s_mouseT0, detail::nowTb())) return;
    const size_t colon = step.find(':');
    const size_t comma = step.find(',', colon == std::string::npos ? 0 : colon);
    const size_t second = colon == std::string::npos ? std::string::npos : step.find(':', colon + 1);
    // A missing colon or comma is passed on as npos, which stepNumber reads as 0; a missing second
    // colon means a move without an action.
    const float fx = stepNumber(step, colon == std::string::npos ? colon : colon + 1);
    const float fy = stepNumber(step, comma == std::string::npos ? comma : comma + 1);
    const char action = second != std::string::npos && second + 1 < step.size() ? step[second + 1] : 0;
    int w = 0, h = 0;
    SDL_GetWindowSize(window, &w, &h);
    const float x = fx * float(w), y = fy * float(h);
    const SDL_WindowID id = SDL_GetWindowID(window);
    SDL_Event e{};
    e.type = SDL_EVENT_MOUSE_MOTION;
    e.motion.windowID = id;
    e.motion.which = 1;
    e.motion.x = x;
    e.motion.y = y;
    // The motion goes first, so the pointer is in place when the wheel or button event arrives.
    SDL_PushEvent(&e);
    if (action == 'd' || action == 'u') {
        e = {};
        e.type = SDL_EVENT_MOUSE_WHEEL;
        e.wheel.windowID = id;
        e.wheel.which = 1;
        // SDL counts wheel movement away from the user as positive, so d for down is -1.
        e.wheel.y = action == 'd' ? -1.0f : 1.0f;
        e.wheel.mouse_x = x;
        e.wheel.mouse_y = y;
        SDL_PushEvent(&e);
    } else if (action == 'l' || action == 'r') {
        e = {};
        e.type = SDL_EVENT_MOUSE_BUTTON_DOWN;
        e.button.windowID = id;
        e.button.which = 1;
        e.button.button = action == 'l' ? SDL_BUTTON_LEFT : SDL_BUTTON_RIGHT;
        e.button.down = true;
        e.button.clicks = 1;
        e.button.x = x;
        e.button.y = y;
        SDL_PushEvent(&e);
        s_releaseFrames = 3;
        s_releaseButton = e.button.button;
    }
    if (action != 0) logf("test", "mouse test: %.2f, %.2f of the window %c", double(fx), double(fy), action);
    else logf("test", "mouse test: %.2f, %.2f of the window", double(fx), double(fy));
    // Without a further semicolon the script ends here.
    s_mousePos = semi == std::string::npos ? std::string::npos : semi + 1;
}

// Hands this frame's raw mouse to the overlays and passes it on to the game's mailbox, all under
// the one lock.
RawMouse mailbox(float W, float H) {
    RawMouse raw;
    const std::lock_guard<std::mutex> lock(s_gameMouseMu);
    raw = s_rawMouse;
    // The one-time flags are cleared even while the menu is open, so a click made there does not
    // reach the game after it closes. Position and seen stay.
    s_rawMouse.moved = s_rawMouse.leftClick = s_rawMouse.rightClick = false;
    s_rawMouse.wheel = 0;
    // With the menu or the launcher in charge, the game's mailbox is left as it was.
    if (s_open || s_launcher) return raw;
    GamePoint p;
    if (raw.seen)
        p = gamePoint(W, H, displayAspect(), pictureLines(viXfbLines()),
                      settings::get().aspect == settings::Aspect::R4x3, raw.x, raw.y);
    s_gameMouse.inside = p.inside;
    s_gameMouse.x = p.x;
    s_gameMouse.y = p.y;
    // Movement and clicks are added to what is already there, so one the game has not read yet is
    // kept over several frames. A new wheel value replaces the old one, and a frame without wheel
    // movement leaves it.
    s_gameMouse.moved |= raw.moved;
    s_gameMouse.leftClick |= raw.leftClick;
    s_gameMouse.rightClick |= raw.rightClick;
    if (raw.wheel != 0) s_gameMouse.wheel = raw.wheel;
    return raw;
}

// The movie times sit on the bar's centre by the digit zero's ink, not by the line box.
float digitTop(float centre, float size) {
    // A glyph's Y0 and Y1 are its ink's edges below the line's top. With 5 and 21 and a centre of
    // 918, the text starts at 905.
    if (s_fontGame != nullptr)
        if (const ImFontGlyph* g = s_fontGame->GetFontBaked(size)->FindGlyphNoFallback('0'))
            return centre - (g->Y0 + g->Y1) / 2;
    // Without the font or the glyph, the middle of the ink is taken to lie at 46% of the size.
    return centre - 0.46f * size;
}

void movieBar(ImDrawList* dl, float W, float H, const RawMouse& raw) {
    const MovieOverlay m = movieOverlay();
    // Written as a negated comparison so that a NaN length is turned away along with zero; the
    // division below relies on it.
    if (!m.active || !(m.length > 0)) return;
    // The bar shows while paused and for two seconds after resuming. A movie that has no resume
    // time gets an age of 99 and so no bar.
    const double age = m.resumedTb != 0 ? secondsSince(m.resumedTb, detail::nowTb()) : 99.0;
    if (!m.paused && age >= 2.0) return;
    const uint32_t lines = pictureLines(viXfbLines());
    const PictureGeometry g = pictureGeometry(W, std::max(H, 1.0f), displayAspect());
    // Maps the game's 640-unit screen to pixels. At 1920 by 1080, aspect 16:9 and 480 lines, x0 is
    // 240 and both scales are 2.25, so the bar runs from 690 to 1230 with its centre at 918.
    const float x0 = g.offX + (g.picW - g.w43) / 2, y0 = g.offY, sx = g.w43 / 640, sy = g.picH / float(lines);
    const float left = x0 + 200 * sx, right = x0 + 440 * sx, cy = y0 + 408 * sy, half = 6 * sy;
    dl->AddRectFilled(ImVec2(left, cy - half), ImVec2(right, cy + half), rgba(115, 118, 124, 215));
    const double fraction = std::clamp(m.position / m.length, 0.0, 1.0);
    if (fraction > 0)
        dl->AddRectFilled(ImVec2(left, cy - half), ImVec2(left + float(fraction) * (right - left), cy + half),
                          IM_COL32_WHITE);
    // Both times are rounded to whole seconds on their own: 75.4 of 200 seconds shows 1:15 and
    // -2:05.
    const int pos = int(std::lround(std::clamp(m.position, 0.0, m.length)));
    const int rest = int(std::lround(std::max(m.length - m.position, 0.0)));
    char first[24], second[24];
    snprintf(first, sizeof first, "%d:%02d", pos / 60, pos % 60);
    snprintf(second, sizeof second, "-%d:%02d", rest / 60, rest % 60);
    const float size = 23 * sy, spacing = 0.6f * sx, top = digitTop(cy, size);
    gameText(dl, IM_COL32_WHITE, first, size,
             ImVec2(left - 14 * sx - textWidth(s_fontGame, size, first, spacing), top), spacing, 1);
    gameText(dl, IM_COL32_WHITE, second, size, ImVec2(right + 14 * sx, top), spacing, 1);
    // The rest is pointer handling for the two entries of the pause screen, 200 units wide. The
    // six units between them belong to neither, and hovering reports an entry without a click.
    if (!m.paused || raw.x < x0 + 220 * sx || raw.x > x0 + 420 * sx) return;
    if (raw.y >= y0 + 198 * sy && raw.y <= y0 + 226 * sy) moviePauseMouse(0, raw.leftClick);
    else if (raw.y >= y0 + 232 * sy && raw.y <= y0 + 260 * sy) moviePauseMouse(1, raw.leftClick);
}

// Looked up until found: the keyboard profile is loaded after the first frames.
void findKeyName() {
    // Once found the name is kept, so a key bound differently later does not change it.
    if (!s_keyName.empty()) return;
    const kiln::pad::ProfileTarget keyboard{};
    const std::vector<kiln::binding::Binding> bindings =
        kiln::pad::bindings_for_control(keyboard, kiln::pad::controls().b);
    if (bindings.empty()) return;
    std::string name = kiln::binding::input_label(bindings.front().input, nullptr);
    // The cast matters: toupper is undefined for negative values, which a plain char can hold in
    // UTF-8 text.
    for (char& c : name) c = char(toupper(static_cast<unsigned char>(c)));
    s_keyName = name;
}

void skipGlyph(ImDrawList* dl, ImVec2 c, float ui, float a, bool held) {
    const ImU32 colour = withAlpha(held ? kGold : IM_COL32_WHITE, alphaOf(a, 255));
    const float u = 7.5f * ui, line = 2.6f * ui;
    // The letters o, s, t and x stand for shapes and are drawn as circle, square, triangle and
    // cross; another character is drawn as text, centred by its measured width.
    switch (const char glyph = buttonGlyphForGcB()) {
    case 'o': dl->AddCircle(c, 1.05f * u, colour, 24, line); break;
    case 's': dl->AddRect(ImVec2(c.x - u, c.y - u), ImVec2(c.x + u, c.y + u), colour, 0, 0, line); break;
    case 't':
        dl->AddTriangle(ImVec2(c.x, c.y - 1.15f * u), ImVec2(c.x + 1.1f * u, c.y + 0.85f * u),
                        ImVec2(c.x - 1.1f * u, c.y + 0.85f * u), colour, line);
        break;
    case 'x':
        dl->AddLine(ImVec2(c.x - u, c.y - u), ImVec2(c.x + u, c.y + u), colour, line);
        dl->AddLine(ImVec2(c.x + u, c.y - u), ImVec2(c.x - u, c.y + u), colour, line);
        break;
    default: {
        const char text[2] = {glyph, 0};
        const float size = 22 * ui;
        const float w = textWidth(s_fontGame, size, text);
        gameText(dl, colour, text, size, ImVec2(c.x - w / 2, c.y - size / 2), 0, a);
    }
    }
}

void skipPrompt(ImDrawList* dl, float W, float H, float ui) {
    const SkipOverlay skip = cutsceneSkipOverlay();
    if (!skip.shown) return;
    const float a = skip.opacity;
    // The key's name is needed just for the label without a gamepad, so the binding lookup is
    // skipped when one is present.
    if (!s_anyGamepad) findKeyName();
    const std::string label = skipLabel(s_anyGamepad, s_keyName);
    const float size = 38 * ui, R = 18 * ui;
    const float labelW = textWidth(s_fontGame, size, label.c_str(), ui);
    // Laid out from the right edge inwards. At scale 1, width 1920 and a label 300 wide, the ring
    // starts at 1534 and the text at 1584, ending 36 before the edge.
    const float ringLeft = W - 36 * ui - (2 * R + 14 * ui + labelW);
    const ImVec2 c(ringLeft + R, H - 44 * ui);
    // The dark, thicker ring goes underneath and outlines the white one over bright pictures.
    dl->AddCircle(c, R, rgba(0, 0, 0, alphaOf(a, 140)), 32, 4.5f * ui);
    dl->AddCircle(c, R, rgba(255, 255, 255, alphaOf(a, 115)), 32, 3 * ui);
    if (skip.progress > 0.005f) {
        constexpr float kTop = -1.5707963f;
        // Starts at the top and grows clockwise, since y points down: a progress of 0.25 reaches
        // the right-hand side.
        dl->PathArcTo(c, R, kTop, kTop + skip.progress * 6.2831853f, 32);
        dl->PathStroke(withAlpha(kGold, alphaOf(a, 255)), ImDrawFlags_None, 4 * ui);
    }
    if (s_anyGamepad) skipGlyph(dl, c, ui, a, skip.held);
    const ImU32 colour = skip.held ? rgba(255, 200, 64, alphaOf(a, 255)) : rgba(255, 255, 255, alphaOf(a, 255));
    gameText(dl, colour, label.c_str(), size, ImVec2(ringLeft + 2 * R + 14 * ui, c.y - 19 * ui), ui, a);
}

void commentaryBanner(ImDrawList* dl, float W, float H, float ui) {
    const CommentaryOverlay c = commentaryOverlay();
    const float a = commentaryOpacity(c.shown, c.paused, c.seconds);
    if (a <= 0) return;
    const char* title = c.paused ? "AUDIO COMMENTARY PAUSED" : "AUDIO COMMENTARY";
    const float top = H - 90 * ui;
    gameText(dl, c.paused ? rgba(185, 190, 198, alphaOf(a, 240)) : rgba(235, 215, 125, alphaOf(a, 255)), title,
             38 * ui, ImVec2(W / 2 - textWidth(s_fontGame, 38 * ui, title, ui) / 2, top), ui, a);
    const std::string key = hotkeys::label(hotkeys::Commentary, s_anyGamepad);
    // A label of "-" means there is no key to name, so the title stands without the hint.
    if (key == "-") return;
    const std::string hint = "PRESS " + key + (c.paused ? " TO RESUME" : " TO PAUSE");
    const float size = 28 * ui, spacing = 0.8f * ui;
    gameText(dl, c.paused ? rgba(155, 160, 168, alphaOf(a, 225)) : rgba(255, 255, 255, alphaOf(a, 245)), hint.c_str(),
             size, ImVec2(W / 2 - textWidth(s_fontGame, size, hint.c_str(), spacing) / 2, top + 38 * ui + 4 * ui),
             spacing, a);
}

void toastOverlay(ImDrawList* dl, float W, float ui) {
    if (s_toast.empty()) return;
    const float a = toastOpacity(secondsSince(s_toastTb, detail::nowTb()));
    // A negative opacity marks the end, and emptying the text makes later frames return at once.
    if (a < 0) {
        s_toast.clear();
        return;
    }
    const float size = 24 * ui;
    const float w = textWidth(s_font, size, s_toast.c_str(), 3 * ui);
    panel(dl, ImVec2(W / 2 - w / 2 - 22 * ui, 40 * ui), ImVec2(W / 2 + w / 2 + 22 * ui, 88 * ui), 10 * ui,
          rgba(8, 18, 38, alphaOf(a, 225)), rgba(2, 6, 14, alphaOf(a, 235)), withAlpha(kGold, alphaOf(a, 200)),
          1.5f * ui);
    drawText(dl, s_font, size, ImVec2(W / 2 - w / 2, 64 * ui - 0.55f * size), withAlpha(kGold, alphaOf(a, 255)),
             s_toast.c_str(), 3 * ui);
}

void skippingBanner(ImDrawList* dl, float W, float H, float ui, float t) {
    const float size = 34 * ui, spacing = 8 * ui;
    const float w = textWidth(s_font, size, "SKIPPING", spacing);
    // The opacity swings between 0.2 and 1, so the word pulses without vanishing.
    const ImU32 colour = withAlpha(kGold, alphaOf(std::sin(6 * t) * 0.4f + 0.6f, 255));
    drawText(dl, s_font, size, ImVec2(W / 2 - w / 2, H / 2 - size / 2), colour, "SKIPPING", spacing,
             withAlpha(kOrange, 40));
    const float lineW = 1.2f * w, left = W / 2 - lineW / 2, top = H / 2 + 0.9f * size;
    dl->AddRectFilled(ImVec2(left, top), ImVec2(left + lineW, top + 2 * ui), withAlpha(kGold, 60));
    // The bright piece crosses the line once in 1.25 seconds. Its start covers the first 80% and
    // it is 20% long, so it does not run over the end.
    const float start = left + lineW * std::fmod(0.8f * t, 1.0f) * 0.8f;
    dl->AddRectFilled(ImVec2(start, top), ImVec2(start + 0.2f * lineW, top + 2 * ui), kOrange);
}

// The menu's clock: CVN_MENU_TIME_TEST (seconds) holds the animations still, for pictures of the menu.
float menuTime() {
    // The variable is read on the first call and kept for the life of the process.
    static const char* frozen = getenv("CVN_MENU_TIME_TEST");
    return frozen != nullptr ? float(atof(frozen)) : float(double(detail::nowNs()) / 1e9);
}

// CVN_OVERLAY_TEST holds a toast, three achievement popups and the "SKIPPING" banner on screen at full opacity,
// for pictures of the overlays.
bool overlayTest() {
    static const bool on = envFlag("CVN_OVERLAY_TEST");
    if (on) {
        s_toast = "OVERLAY TEST";
        // Renewed each frame, so the toast's age stays near zero and it does not fade.
        s_toastTb = detail::nowTb();
        std::vector<ra::Popup>& popups = ra::popups();
        // The popups are rebuilt when their number is not three, so an expired or added one does
        // not alter the test picture.
        if (popups.size() != 3) {
            popups.clear();
            for (const char* title : {"ACHIEVEMENT UNLOCKED", "LEADERBOARD", "GAME STARTED"})
                popups.push_back({title, "Overlay test\nA second line", "", -1.0});
        }
        // A second into their lives: slid in and fully shown.
        for (ra::Popup& p : popups) p.shownAt = double(detail::nowTb()) / 40500000.0 - 1.0;
    }
    return on;
}

}  // namespace

// Fits a picture of the target aspect into the display and centres it. At 1920 by 1080, a 4:3
// target gives 1440 by 1080 with 240 at each side; a target of 2.4 gives 1920 by 800 with 140
// above and below. A display without height gives an empty picture unless the target is positive.
PictureGeometry pictureGeometry(float width, float height, float target) {
    PictureGeometry g;
    if (!(target > 0)) target = height > 0 ? width / height : 0;
    if (height > 0 && target < width / height) {
        g.picW = height * target;
        g.picH = height;
    } else {
        g.picW = width;
        g.picH = target > 0 ? width / target : 0;
    }
    g.offX = (width - g.picW) / 2;
    g.offY = (height - g.picH) / 2;
    // Follows the picture's height, not its width, so on a wide picture the game's 640 units cover
    // the middle part.
    g.w43 = g.picH * 4 / 3;
    return g;
}

// The lower limit also keeps a line count of 0 out of the divisions made with the result.
uint32_t pictureLines(uint32_t viLines) { return std::clamp<uint32_t>(viLines, 200, 528); }

GamePoint gamePoint(float width, float height, float target, uint32_t lines, bool original43, float x, float y) {
    GamePoint p;
    if (!(width > 0) || !(height > 0)) return p;
    const PictureGeometry g = pictureGeometry(width, height, target);
    if (!(g.picW > 0) || !(g.picH > 0)) return p;
    // The left and top edges belong to the picture, the right and bottom ones do not.
    p.inside = x >= g.offX && x < g.offX + g.picW && y >= g.offY && y < g.offY + g.picH;
    // On a wide picture a point can be inside and still lie beyond 0 to 640: at 1920 by 1080 and
    // 16:9, pixel 0 becomes about -106.7. A point off the picture gets computed coordinates too,
    // so readers must check inside.
    p.x = (x - (g.offX + (g.picW - g.w43) / 2)) * 640 / g.w43;
    const float ny = (y - g.offY) / g.picH, n = float(lines);
    // With original43 the picture's height stands for 480 lines with the game's lines centred in
    // it. For 448 lines the top maps to 0 that way and to 16 otherwise, while the middle maps to
    // 240 in both.
    p.y = original43 ? ny * 480 - (480 - n) / 2 + 16 : ny * n + 16;
    return p;
}

// Full for two seconds, then fading over half a second: 2.25 gives 0.5. The end is -1 and not 0,
// so the caller can tell a finished toast from a faint one.
float toastOpacity(double age) {
    if (age >= 2.5) return -1;
    return age < 2.0 ? 1.0f : float((2.5 - age) * 2);
}

float commentaryOpacity(bool shown, bool paused, double seconds) {
    // While paused the banner stays at full strength. While playing it fades during its sixth
    // second, 5.5 giving 0.5, and a NaN time hides it.
    if (!shown || (!paused && !(seconds < 6))) return 0;
    return paused ? 1.0f : float(std::clamp(6 - seconds, 0.0, 1.0));
}

std::string skipLabel(bool anyGamepad, const std::string& keyName) {
    if (anyGamepad || keyName.empty()) return "HOLD TO SKIP";
    return "HOLD " + keyName + " TO SKIP";
}

namespace detail {

// The render-size override is not reset here; it stays until its own setter is called again.
void resetOverlayForTests() {
    s_fps = 0;
    s_fpsFrames = 0;
    s_fpsTb = 0;
    s_anyGamepad = false;
    s_lastIconsTb = 0;
    s_testOpen = -1;
    s_keyName.clear();
    s_mouseSpecRead = false;
    s_mouseSpec.clear();
    s_mousePos = std::string::npos;
    s_mouseT0 = 0;
    s_releaseFrames = -1;
    s_releaseButton = 0;
}

void setOverlayRenderSizeForTests(RenderSize size) { s_renderSize = size; }
float overlayFps() { return s_fps; }

}  // namespace detail

void menuDraw() {
    housekeeping();
    ImGuiContext* context = ImGui::GetCurrentContext();
    // Drawing outside ImGui's frame scope is an error, so the pass ends here when there is no
    // context or no open frame.
    if (context == nullptr || !context->WithinFrameScope) return;
    menuAutomation();
    frameRate();
    const ImGuiIO& io = ImGui::GetIO();
    const float W = io.DisplaySize.x, H = io.DisplaySize.y;
    // Scale 1 is a display 1080 high; 720 gives 0.67, and the limits keep text readable on small
    // displays and bounded on large ones.
    const float ui = std::clamp(H / 1080.0f, 0.6f, 3.0f);
    ImDrawList* dl = ImGui::GetForegroundDrawList();
    settings::Settings& s = settings::get();
    if (s.show_fps && !s_open) frameCounter(dl, ui);
    mouseTest();
    // Called with the menu open as well, since it is what empties the one-time mouse flags.
    const RawMouse raw = mailbox(W, H);
    if (!s_open) {
        movieBar(dl, W, H, raw);
        skipPrompt(dl, W, H, ui);
        commentaryBanner(dl, W, H, ui);
    }
    // Must come before the toast and the popups are drawn, because it fills in what they show.
    const bool test = overlayTest();
    toastOverlay(dl, W, ui);
    drawAchievementPopups(ui);
    const float t = menuTime();
    if (skipShown() || test) skippingBanner(dl, W, H, ui, t);
    if (s_open) {
        // False means back was pressed at the top level, so the menu closes here. On true the open
        // flag is tested again, as a row may have closed the menu while it was being drawn.
        if (!drawMenu(s, t)) {
            logf("menu", "controller B: close");
            setOpen(false);
        } else if (s_open) {
            bindSelfTest();
        }
    }
    padSelfTest();
}

}  // namespace rt::gfx
