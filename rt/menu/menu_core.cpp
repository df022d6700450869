// The menu's core: open and closed, the launcher and its disc, the event handler with the keys, buttons and
// chords that open, step back and close the menu, touch and mouse, toasts, the game-mouse mailbox, the display
// aspect and the display settings handed to the graphics layer.
#include "rt/menu/menu_internal.h"

#include "rt/boot.h"
#include "rt/debug.h"
#include "rt/gfx/gfx_pending.h"
#include "rt/gfx/gx_bridge.h"
#include "rt/hw/hw.h"
#include "rt/hw/vi.h"
#include "rt/input/hotkeys.h"
#include "rt/input/input.h"
#include "rt/log.h"
#include "rt/menu/menu_pending.h"
#include "rt/region.h"

#include "kiln/core/kiln.h"
#include "kiln/core/vi.h"
#include "kiln/gx/extensions.h"
#include "kiln/input/capture.h"
#include "kiln/input/profiles.h"
#include "kiln/webgpu/gpu.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>

namespace rt::gfx {

// Below 0 means not decided yet. The environment is read on the first call only, and CVN_INPUT
// counts as soon as it is set, whatever its value.
bool automatedRun() {
    if (s_automated < 0)
        s_automated = envFlag("CVN_BACKGROUND") || envFlag("CVN_HEADLESS") || getenv("CVN_INPUT") != nullptr ? 1 : 0;
    return s_automated == 1;
}

// Both tests are needed: launcherSetDisc leaves the problem empty for an empty path too, so a
// missing disc shows only in the path.
bool discUsable() { return !s_discPath.empty() && s_discProblem.empty(); }

// Forgets a first press that still waits for its second. Run on opening and on closing, so a press
// from an earlier visit cannot complete an action now.
void clearTwoPressFlags() {
    s_confirmSave = s_confirmQuit = s_confirmReset = s_confirmRetry = s_confirmRefund = s_confirmLauncher =
        s_confirmLogout = false;
}

void cancelCaptures() {
    // Tested before the reset below, since -1 means no row is capturing and there is then nothing
    // to cancel in the input library.
    if (s_captureRow != -1) kiln::binding::cancel_capture();
    s_captureRow = s_pendingCapture = s_pendingHotkey = -1;
    hotkeys::captureCancel();
}

// Does nothing when the browser is closed, so the closing paths call it without asking. It puts
// back the tab's row that browseBegin saved.
void leaveBrowser() {
    if (!s_browsing) return;
    s_browsing = false;
    s_browseLeft = true;
    if (s_browseSection >= 0 && s_browseSection < kTabs) s_rowSel[s_browseSection] = s_browseReturnRow;
    s_scrollToSel = true;
}

void leaveDiscPage() {
    if (!s_discPage) return;
    s_discPage = false;
    s_browseLeft = true;
    s_rowSel[0] = s_discReturnRow;
    s_scrollToSel = true;
}

// The early return protects s_discReturnRow: a second call would overwrite it with a row of the
// disc page itself.
void openDiscPage() {
    if (s_discPage) return;
    s_discReturnRow = s_rowSel[0];
    s_discPage = true;
    s_discError.clear();
    s_discEdit = s_discPath;
    s_rowSel[0] = 0;
    s_scrollToSel = true;
    // The disc page keeps its selection in the row of section 0, so that section must be the
    // current one.
    s_section = 0;
}

void endTextEditing() {
    s_textEditing = false;
    // Wipes the whole buffer, not just its first byte, so nothing typed earlier is left behind the
    // terminator.
    memset(s_textBuf, 0, sizeof s_textBuf);
}

// The menu opens and closes through here, so neither state inherits half-finished input from the
// other. Opening an already open menu repeats the reset.
void setOpen(bool open) {
    if (open) {
        s_dolphinStale = false;
        clearTwoPressFlags();
        endTextEditing();
        s_padPsPressed = false;
        s_raDolphin = -1;
    } else {
        cancelCaptures();
        // The browser goes first because both pages can use row 0 of s_rowSel. Say the disc page
        // was opened from row 3 and the browser from its row 2: leaving the browser restores 2,
        // then leaving the disc page restores 3. The other way round would end on 2.
        leaveBrowser();
        leaveDiscPage();
        clearTwoPressFlags();
        endTextEditing();
    }
    s_open = open;
    s_focus = open;
    s_navFresh = false;
    // Set last, because leaving a page raises it; after closing it must end up false.
    s_scrollToSel = open;
}

// Goes back one level per call, the browser before the disc page beneath it. False means there was
// nothing to step out of, and the in-game Escape key then closes the menu.
bool menuStepBack() {
    if (s_browsing) {
        leaveBrowser();
        return true;
    }
    if (s_discPage) {
        // Without a usable disc the launcher has nothing else to offer, so its disc page cannot be
        // left.
        if (s_launcher && !discUsable()) return false;
        leaveDiscPage();
        return true;
    }
    return false;
}

bool menuOpen() { return s_open; }
bool launcherShowing() { return s_launcher; }

void launcherSetDisc(const std::string& path, const std::string& note) {
    s_discPath = path;
    s_discNote = note;
    // Cleared first, because an empty path skips the check and would otherwise keep the previous
    // disc's description.
    s_discWhat.clear();
    s_discProblem = path.empty() ? std::string() : discProblem(path, &s_discWhat);
    s_discEdit = path;
}

void launcherOpen() {
    s_launcher = true;
    s_launch = false;
    s_section = 0;
    // All rows are reset before openDiscPage below saves row 0 as the one to return to.
    for (int& row : s_rowSel) row = 0;
    s_usingPad = SDL_HasGamepad();
    s_padDevice = s_usingPad && kiln::pad::port_controller(0) != 0;
    setOpen(true);
    // Comes after setOpen, which resets the menu's state, so the page opens on a clean menu.
    if (!discUsable()) openDiscPage();
}

namespace {

// The launcher's automation variables, each acting once.
void launcherAutomation() {
    const uint64_t now = detail::nowNs();
    // Time counts from the first launcher frame, not from the start of the program.
    if (s_launcherFirstNs == 0) s_launcherFirstNs = now;
    const double seconds = double(now - s_launcherFirstNs) / 1e9;
    if (!s_autoDiscDone && seconds >= 1.0) {
        // Marked done before acting, so the attempt is made once whether or not the disc is
        // accepted.
        s_autoDiscDone = true;
        if (const char* disc = getenv("CVN_LAUNCHER_DISC")) {
            const bool taken = discChoose(disc);
            logf("menu", "launcher: CVN_LAUNCHER_DISC %s: %s", disc, taken ? "taken" : "refused");
        }
    }
    if (!s_autoBrowseDone) {
        s_autoBrowseDone = true;
        if (const char* folder = getenv("CVN_LAUNCHER_BROWSE")) {
            openDiscPage();
            browseBegin(kBrowseDisc, 0, folder);
        }
    }
    if (!s_autoStartDone) {
        const char* after = getenv("CVN_LAUNCHER_AUTO");
        if (after == nullptr) {
            s_autoStartDone = true;
        } else if (seconds >= atof(after)) {
            s_autoStartDone = true;
            logf("menu", "launcher: CVN_LAUNCHER_AUTO start");
            s_launch = true;
        }
    }
}

}  // namespace

bool launcherFrame() {
    ImGuiContext* context = ImGui::GetCurrentContext();
    // Drawing is only possible between ImGui's new frame and its end, so a call outside that span
    // does nothing.
    if (context == nullptr || !context->WithinFrameScope) return false;
    modsCopyPoll();
    updatePoll();
    // CVN_MENU_TIME_TEST (seconds) holds the animations still, for pictures of the menu.
    static const char* frozen = getenv("CVN_MENU_TIME_TEST");
    drawMenu(settings::get(), frozen != nullptr ? float(atof(frozen)) : float(double(detail::nowNs()) / 1e9));
    if (s_open) bindSelfTest();
    padSelfTest();
    launcherAutomation();
    // Read after the menu and the automation have run, so a start requested in this frame takes
    // effect in this frame.
    if (!s_launch) return false;
    // A start without a usable disc is dropped and the disc page opens instead. The player has to
    // ask again after choosing one.
    if (!discUsable()) {
        s_launch = false;
        openDiscPage();
        return false;
    }
    // The start: the launcher's sub-states and every half-done action end here, so the in-game menu opens clean.
    s_launch = false;
    s_launcher = false;
    cancelCaptures();
    // The browser closes before the disc page, as in setOpen, so the rows are restored in the
    // right order.
    leaveBrowser();
    leaveDiscPage();
    clearTwoPressFlags();
    endTextEditing();
    // Must follow the two leave calls, which raise s_scrollToSel.
    s_open = s_focus = s_navFresh = s_scrollToSel = false;
    return true;
}

std::string launcherDisc() { return s_discPath; }

// Keeps two bits per controller, 1 for Start and 2 for the right shoulder button, and returns true
// on the press that makes them 3. Keeping them per controller means that Start on one and the
// shoulder on another do not add up.
bool gcMenuChord(const SDL_Event& event, bool down) {
    const Uint8 button = event.gbutton.button;
    const uint8_t bit = button == SDL_GAMEPAD_BUTTON_START ? 1 : button == SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER ? 2 : 0;
    if (bit == 0) return false;
    const SDL_JoystickID id = event.gbutton.which;
    auto entry = std::find_if(s_gcHeld.begin(), s_gcHeld.end(), [&](const auto& e) { return e.first == id; });
    if (!down) {
        // A release clears its bit and never reports the chord. A controller without an entry is
        // ignored.
        if (entry != s_gcHeld.end()) entry->second &= uint8_t(~bit);
        return false;
    }
    if (entry == s_gcHeld.end()) {
        // The controller type is looked up only on the first press without an entry. If access is
        // not acquired, or it is no GameCube controller, nothing is recorded and the next press
        // tries again.
        const input::JoystickAccess access;
        if (!access.acquired() || !input::isGameCube(SDL_GetGamepadTypeForID(id))) return false;
        s_gcHeld.emplace_back(id, 0);
        // Adding an element can move the vector's storage, so the iterator is taken afresh.
        entry = s_gcHeld.end() - 1;
    }
    const bool was = (entry->second & bit) != 0;
    entry->second |= bit;
    // A repeated press of a button already held must not toggle the menu again, hence the test of
    // its earlier state.
    return entry->second == 3 && !was;
}

namespace {

// Controllers do not toggle the menu in an automated run, where a stray press could disturb it,
// unless CVN_HOTKEY_TEST is set.
bool padTogglesAllowed() { return !automatedRun() || getenv("CVN_HOTKEY_TEST") != nullptr; }

void togglePadOpened(const char* what) {
    logf("menu", "%s: %s", what, s_open ? "close" : "open");
    s_usingPad = true;
    // The controller is looked up only on opening, and s_open still holds the old state here
    // because setOpen comes last.
    if (!s_open) s_padDevice = kiln::pad::port_controller(0) != 0;
    setOpen(!s_open);
}

void toggleF1() {
    logf("menu", "F1: %s", s_open ? "close" : "open");
    s_usingPad = false;
    if (!s_open) s_padDevice = false;
    setOpen(!s_open);
}

// Gathers events under the mailbox's lock. Clicks and movement are only raised here, never
// lowered, so a press between two reads is not lost. Mouse events that SDL makes up from touch or
// pen are passed over.
void rawMouse(const SDL_Event& e) {
    static const bool logEvents = getenv("CVN_MOUSE_LOG") != nullptr;
    const std::lock_guard<std::mutex> lock(s_gameMouseMu);
    switch (e.type) {
    case SDL_EVENT_MOUSE_MOTION:
        if (e.motion.which == SDL_TOUCH_MOUSEID || e.motion.which == SDL_PEN_MOUSEID) return;
        s_rawMouse.seen = s_rawMouse.moved = true;
        s_rawMouse.x = e.motion.x;
        s_rawMouse.y = e.motion.y;
        // Motion returns instead of breaking, which keeps it out of the event log below.
        return;
    case SDL_EVENT_MOUSE_BUTTON_DOWN:
        if (e.button.which == SDL_TOUCH_MOUSEID || e.button.which == SDL_PEN_MOUSEID) return;
        s_rawMouse.seen = true;
        s_rawMouse.x = e.button.x;
        s_rawMouse.y = e.button.y;
        if (e.button.button == SDL_BUTTON_LEFT) s_rawMouse.leftClick = true;
        if (e.button.button == SDL_BUTTON_RIGHT) s_rawMouse.rightClick = true;
        break;
    case SDL_EVENT_MOUSE_WHEEL:
        if (e.wheel.which == SDL_TOUCH_MOUSEID || e.wheel.which == SDL_PEN_MOUSEID) return;
        // Only the direction is kept: 3.0 becomes 1 and -0.25 becomes -1. A purely sideways step
        // has y at 0 and leaves the last value alone.
        if (e.wheel.y != 0) s_rawMouse.wheel = e.wheel.y > 0 ? 1 : -1;
        break;
    default: return;
    }
    if (logEvents) logf("mouse", "event %X", unsigned(e.type));
}

// ImGui reads this position as no mouse at all, so no row stays highlighted.
void noMouse(ImGuiIO& io) { io.AddMousePosEvent(-FLT_MAX, -FLT_MAX); }

// A tap is a click at the finger; a vertical drag scrolls the page without clicking.
void finger(const SDL_Event& e) {
    if (ImGui::GetCurrentContext() == nullptr) return;
    ImGuiIO& io = ImGui::GetIO();
    // SDL gives finger positions as fractions of the window: 0.5 across a display 1280 wide is
    // 640.
    const float x = e.tfinger.x * io.DisplaySize.x, y = e.tfinger.y * io.DisplaySize.y;
    if (e.type == SDL_EVENT_FINGER_DOWN && !s_touch.down) {
        // A touch that starts over the running game is not tracked, so its later events are
        // ignored. One that began in the menu is still followed to its end if the menu closes
        // meanwhile.
        if (!s_open) return;
        s_touch = {e.tfinger.fingerID, true, false, x, y, y};
        s_usingTouch = true;
        s_usingPad = false;
        io.AddMouseSourceEvent(ImGuiMouseSource_TouchScreen);
        io.AddMousePosEvent(x, y);
        io.AddMouseButtonEvent(0, true);
        return;
    }
    // Only the first finger counts until it lifts; others can neither click nor scroll.
    if (!s_touch.down || e.tfinger.fingerID != s_touch.id) return;
    io.AddMouseSourceEvent(ImGuiMouseSource_TouchScreen);
    switch (e.type) {
    case SDL_EVENT_FINGER_MOTION:
        // A drag becomes a scroll once it has moved more than 14 units, times the menu's scale, up
        // or down and further than it has sideways. At scale 1, 20 down and 10 across scrolls,
        // while 20 down and 30 across does not.
        if (s_touch.scrolling) {
            s_touchScroll += y - s_touch.lastY;
        } else if (std::fabs(y - s_touch.startY) > 14 * s_ui && std::fabs(y - s_touch.startY) > std::fabs(x - s_touch.startX)) {
            s_touch.scrolling = true;
            // The pointer leaves before the button is released, so the release lands on nothing
            // and the row under the finger is not clicked.
            noMouse(io);
            io.AddMouseButtonEvent(0, false);
            // The first step adds the whole distance so far, so the page catches up with the
            // finger. From 100 to 120 adds 20, then on to 125 adds 5.
            s_touchScroll += y - s_touch.startY;
        } else {
            io.AddMousePosEvent(x, y);
        }
        s_touch.lastY = y;
        break;
    case SDL_EVENT_FINGER_UP:
        // A tap releases at the finger, which makes the click, and only then takes the pointer
        // away. A scroll has already released the button.
        if (!s_touch.scrolling) {
            io.AddMousePosEvent(x, y);
            io.AddMouseButtonEvent(0, false);
            noMouse(io);
        }
        s_touch = {};
        break;
    case SDL_EVENT_FINGER_CANCELED:
        if (!s_touch.scrolling) {
            // A cancelled touch must not click, so the pointer leaves before the release.
            noMouse(io);
            io.AddMouseButtonEvent(0, false);
            noMouse(io);
        }
        s_touch = {};
        break;
    default: break;
    }
}

// While a key, button or hotkey is being captured, and until the time in s_navBackTb has passed,
// input must not also open or close the menu.
bool menuBlocked() {
    return s_captureRow != -1 || s_pendingCapture != -1 || s_pendingHotkey != -1 || hotkeys::capturing() ||
           detail::nowTb() < s_navBackTb;
}

}  // namespace

// The first switch runs in every state. What follows handles opening and closing, and is cut short
// by a capture, by the launcher and by a key press, in that order.
void menuEvent(const void* sdlEvent) {
    if (sdlEvent == nullptr) return;
    const SDL_Event& e = *static_cast<const SDL_Event*>(sdlEvent);
    switch (e.type) {
    case SDL_EVENT_MOUSE_MOTION:
    case SDL_EVENT_MOUSE_BUTTON_DOWN:
    case SDL_EVENT_MOUSE_WHEEL: rawMouse(e); break;
    case SDL_EVENT_FINGER_DOWN:
    case SDL_EVENT_FINGER_MOTION:
    case SDL_EVENT_FINGER_UP:
    case SDL_EVENT_FINGER_CANCELED: finger(e); break;
    case SDL_EVENT_WINDOW_DISPLAY_CHANGED:
    case SDL_EVENT_DISPLAY_CURRENT_MODE_CHANGED:
        // With V-Sync the retrace follows the display.
        if (settings::get().vsync && !cinematicSkip()) {
            logf("gfx", "display now %d Hz", displayRefreshHz());
            viSetRateHz(frameRateHz());
        }
        break;
    case SDL_EVENT_GAMEPAD_REMOVED:
        // Forgets the buttons of an unplugged controller, so that one pulled out with Start held
        // does not leave half a chord behind.
        std::erase_if(s_gcHeld, [&](const auto& entry) { return entry.first == e.gdevice.which; });
        break;
    default: break;
    }
    if (menuBlocked()) return;

    // Repeats are ignored, so holding F1 toggles the menu once.
    const bool keyDown = e.type == SDL_EVENT_KEY_DOWN && !e.key.repeat;
    if (s_launcher) {
        // The launcher is left only by starting the game.
        if (keyDown && (e.key.key == SDLK_ESCAPE || e.key.key == SDLK_AC_BACK) && !s_textEditing) menuStepBack();
        return;
    }
    if (keyDown) {
        if (e.key.key == SDLK_AC_BACK) {
            // The system's back key steps out of a page first and otherwise toggles the menu, so
            // it can open it too. Escape below never opens it.
            if (s_open && s_browsing) leaveBrowser();
            else if (s_open && s_discPage) leaveDiscPage();
            else toggleF1();
        } else if (e.key.key == SDLK_ESCAPE) {
            // The order of the tests matters: while text is edited Escape does nothing here, and
            // menuStepBack runs only for an open menu. The menu closes only when there was no page
            // to step out of.
            if (s_open && !s_textEditing && !menuStepBack()) {
                logf("menu", "Esc: close");
                setOpen(false);
            }
        } else if (e.key.key == SDLK_F1) {
            toggleF1();
        }
        return;
    }
    switch (e.type) {
    case SDL_EVENT_GAMEPAD_BUTTON_DOWN:
        if (gcMenuChord(e, true) && padTogglesAllowed()) togglePadOpened("GameCube controller Start + Z");
        // Back starts a possible toggle, and any other button pressed while it is held spoils it.
        // Back down, A down, Back up leaves the menu as it was.
        if (e.gbutton.button == SDL_GAMEPAD_BUTTON_BACK) {
            s_backDown = true;
            s_backChord = false;
        } else if (s_backDown) {
            s_backChord = true;
        }
        break;
    // Triggers arrive as axes, not buttons, so one pulled about halfway, past 16000 of 32767,
    // counts as a hotkey partner as well.
    case SDL_EVENT_GAMEPAD_AXIS_MOTION:
        if ((e.gaxis.axis == SDL_GAMEPAD_AXIS_LEFT_TRIGGER || e.gaxis.axis == SDL_GAMEPAD_AXIS_RIGHT_TRIGGER) &&
            e.gaxis.value > 16000 && s_backDown)
            s_backChord = true;
        break;
    case SDL_EVENT_GAMEPAD_BUTTON_UP:
        if (e.gbutton.button != SDL_GAMEPAD_BUTTON_BACK) {
            gcMenuChord(e, false);
            break;
        }
        // Back toggles on release, unless it was held as the modifier of a hotkey.
        if (s_backDown && !s_backChord && padTogglesAllowed()) togglePadOpened("controller Back");
        // Cleared even when the toggle was not allowed, so the next press starts afresh.
        s_backDown = false;
        break;
    default: break;
    }
}

void toast(const std::string& text) {
    s_toast = text;
    s_toastTb = detail::nowTb();
    logf("gfx", "toast: %s", text.c_str());
}

// Only the events are cleared. The position and the inside flag stay, so a reader still learns
// where a resting pointer is.
GameMouse takeGameMouse() {
    const std::lock_guard<std::mutex> lock(s_gameMouseMu);
    const GameMouse copy = s_gameMouse;
    s_gameMouse.moved = s_gameMouse.leftClick = s_gameMouse.rightClick = false;
    s_gameMouse.wheel = 0;
    return copy;
}

int uberShaderMode() {
    // Read once for the whole run. The number is passed on as it is, and text that is not a number
    // gives 0.
    static const char* uber = getenv("CVN_UBER");
    if (uber != nullptr) return atoi(uber);
    return settings::get().ubershaders ? 1 : 0;
}

namespace {

// The widest picture: three 16:9 screens side by side, and a little more.
constexpr float kMaxAspect = 52.0f / 9.0f;

}  // namespace

// The cases run in order of priority: a 4:3 setting rules out an own frame, a fullscreen movie is
// 4:3, and only then do the letterbox lines count.
float ownFrameAspect() {
    const settings::Settings& s = settings::get();
    if (s.aspect == settings::Aspect::R4x3) return 0;
    if (movieFullscreenActive()) return 4.0f / 3.0f;
    if (!s.cinematic_bars) return 0;
    const uint32_t lines = viXfbLines();
    // From 400 lines up the picture counts as full height and no frame is reported. With 360 lines
    // the result is 640 / 360, about 1.78.
    if (lines < 1 || lines > 399) return 0;
    if (regionId()[0] != 0) {
        // The address is looked up once, on the first call that finds a region id, and kept for
        // the rest of the run. A mode of 6 there means no own frame.
        static uint32_t modeAddr = 0;
        static bool known = regionAddrKnown(usa::kLetterboxMode, &modeAddr);
        if (known && peekGuest32(modeAddr) == 6) return 0;
    }
    return 640.0f / float(lines);
}

// The game's own frame wins over the setting, and a fixed setting over the window. A window 5760
// by 1080 is 5.33 and gives -1, while 7680 by 1080 is 7.11 and is held at 52/9, about 5.78.
float displayAspect() {
    const float own = ownFrameAspect();
    if (own > 0) return own;
    const float fixed = settings::aspectValue(settings::get().aspect);
    if (fixed > 0) return std::min(fixed, kMaxAspect);
    SDL_Window* window = kiln_get_window();
    int w = 0, h = 0;
    if (window == nullptr || !SDL_GetWindowSizeInPixels(window, &w, &h) || w <= 0 || h <= 0) return -1;
    return float(w) / float(h) > kMaxAspect ? kMaxAspect : -1;
}

void applyDisplaySettings() {
    const settings::Settings& s = settings::get();
    VISetFrameBufferScale(settings::resolutionScale(s.resolution));
    const float aspect = displayAspect();
    // The aspect is sent only when it differs from the last one sent; the settings below go out on
    // every call.
    if (aspect != s_appliedAspect) {
        s_appliedAspect = aspect;
        KilnSetDisplayAspect(aspect);
    }
    KilnSetUberShaders(uberShaderMode());
    KilnSetForcedAnisotropy(s.anisotropy);
    kiln_enable_vsync(s.vsync);
    KilnSetLetterboxFill(s.aspect != settings::Aspect::R4x3);
    if (SDL_Window* window = kiln_get_window()) {
        const bool want = s.fullscreen || s.fullscreen_this_run;
        // The window is touched only when its state differs from the wanted one, so calling this
        // again does not switch modes needlessly.
        if (((SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN) != 0) != want) SDL_SetWindowFullscreen(window, want);
    }
    viSetRateHz(frameRateHz());
}

namespace {
detail::RenderSize s_renderSize = nullptr;
}  // namespace

// Passing null brings the graphics layer's own size query back.
void detail::setRenderSizeForTests(RenderSize size) { s_renderSize = size; }

void setHudAnchoring(bool on) {
    if (on) {
        int32_t w = 0, h = 0;
        (s_renderSize != nullptr ? s_renderSize : KilnGetRenderSize)(&w, &h);
        // From 4.5 times as wide as high, the HUD is anchored to a 4:3 width: 5760 by 1080 is 5.33
        // and qualifies, 3440 by 1440 is 2.39 and gives 0. Multiplying instead of dividing avoids
        // trouble with a height of 0.
        const float width = h > 0 && double(w) >= 4.5 * double(h) ? 1.3333333f : 0.0f;
        if (width != s_hudWidth) {
            s_hudWidth = width;
            KilnSetHudAnchorWidth(width);
        }
    }
    // This runs every frame, so only a change reaches the graphics layer. The width is sent first,
    // so anchoring never starts with an old one.
    if (on != s_hudOn) {
        s_hudOn = on;
        KilnSetHudAnchoring(on);
    }
}

void noteWidenedAspect(float aspect) {
    // Aspects within 0.0005 count as the same, so 1.7778 and 1.7780 take one slot and a steady
    // camera sends nothing.
    for (int i = 0; i < s_widenedCount; ++i)
        if (std::fabs(s_widened[i] - aspect) <= 0.0005f) return;
    s_widened[s_widenedNext] = aspect;
    // The next slot runs from 7 back to 0, so a ninth aspect replaces the oldest while the count
    // stays at 8.
    s_widenedNext = (s_widenedNext + 1) % 8;
    s_widenedCount = std::min(s_widenedCount + 1, 8);
    KilnSetWidenedAspects(s_widened, uint32_t(s_widenedCount));
    logf("wide", "widened camera aspect %.4f", aspect);
}

}  // namespace rt::gfx
