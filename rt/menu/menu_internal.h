// What the menu's files share: the menu state, the navigation record the frame computes for the rows, the row
// widgets and drawing primitives the pages are made of, and the seams the menu tests drive. Game thread only,
// except the mouse records, which their mutex guards.
#pragma once

#include "rt/menu/menu.h"
#include "rt/settings.h"

#include <SDL3/SDL.h>
#include <imgui.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace rt::gfx {

// ---- Palette: colours packed as ImGui packs them (alpha in the top byte, then blue, green, red).
constexpr ImU32 rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a = 255) {
    return (a << 24) | (b << 16) | (g << 8) | r;
}
constexpr ImU32 withAlpha(ImU32 colour, uint32_t a) { return (colour & 0x00FFFFFFu) | (a << 24); }
inline constexpr ImU32 kGold = rgba(255, 214, 70);
inline constexpr ImU32 kOrange = rgba(255, 150, 40);
inline constexpr ImU32 kLight = rgba(226, 233, 245);
inline constexpr ImU32 kMuted = rgba(128, 146, 176);
inline constexpr ImU32 kSky = rgba(110, 205, 255);
inline constexpr ImU32 kBox = rgba(13, 28, 54, 235);
inline constexpr ImU32 kBoxHover = rgba(24, 52, 92, 240);
inline constexpr ImU32 kTrack = rgba(30, 52, 86);
inline constexpr ImU32 kWarmWhite = rgba(255, 245, 220);
inline constexpr ImU32 kKeycap = rgba(10, 22, 44, 220);
inline constexpr ImU32 kInk = rgba(20, 12, 0);

inline constexpr int kTabs = 8;
inline constexpr int kNavSlots = 10;
// The navigation slots.
enum NavSlot { kNavUp, kNavDown, kNavLeft, kNavRight, kNavAccept, kNavBack, kNavClear, kNavPrevTab, kNavNextTab,
               kNavStart };

// ---- Open state and the launcher.
extern bool s_open;
extern bool s_launcher;
extern bool s_launch;
extern bool s_focus;
extern bool s_navFresh;
extern bool s_scrollToSel;
extern bool s_usingPad;
extern bool s_padDevice;
extern bool s_usingTouch;
extern bool s_padPsPressed;
extern bool s_dolphinStale;
extern int s_raDolphin;  // -1: not yet looked up
extern int s_automated;  // the run is automated: -1 not yet looked up, else 0 or 1

// Two-press confirmations.
extern bool s_confirmQuit, s_confirmReset, s_confirmRetry, s_confirmRefund, s_confirmLauncher, s_confirmLogout;
extern bool s_confirmUpdateRestart, s_confirmKeepLocal, s_confirmUseServer, s_confirmSave;

// Captures on the controls page (-1: none) and the time-base tick before which navigation is ignored (0: none).
extern int s_captureRow, s_pendingCapture, s_pendingHotkey;
extern uint64_t s_navBackTb;

// The launcher's disc.
extern std::string s_discPath, s_discWhat, s_discProblem, s_discNote, s_discEdit, s_discError;
extern bool s_discChanged;
extern bool s_discPage;
extern int s_discReturnRow;
// The file browser.
extern bool s_browsing, s_browseLeft;
extern int s_browseSection, s_browseReturnRow;
// The launcher's automation: when its first frame was drawn (0: not yet) and which variables have acted.
extern uint64_t s_launcherFirstNs;
extern bool s_autoDiscDone, s_autoBrowseDone, s_autoStartDone;

// Chords: GameCube controllers' START (bit 1) and Z (bit 2) held, by joystick instance; Back/Select.
extern std::vector<std::pair<SDL_JoystickID, uint8_t>> s_gcHeld;
extern bool s_backDown, s_backChord;

// The real mouse (flags since the last read) and the game-mouse mailbox, both under s_gameMouseMu.
struct RawMouse {
    bool seen = false;
    bool moved = false;
    bool leftClick = false;
    bool rightClick = false;
    float x = 0;
    float y = 0;
    int wheel = 0;
};
extern std::mutex s_gameMouseMu;
extern RawMouse s_rawMouse;
extern GameMouse s_gameMouse;

// The finger being tracked and the page scroll it asks for (pixels, consumed by the frame).
struct TouchTrack {
    SDL_FingerID id = 0;
    bool down = false;
    bool scrolling = false;
    float startX = 0, startY = 0, lastY = 0;
};
extern TouchTrack s_touch;
extern float s_touchScroll;

// The toast and when it was set (time base).
extern std::string s_toast;
extern uint64_t s_toastTb;

// Display: the aspect last handed to the graphics layer; HUD anchoring's last values; the widened-aspect ring.
extern float s_appliedAspect;
extern bool s_hudOn;
extern float s_hudWidth;
extern float s_widened[8];
extern int s_widenedCount, s_widenedNext;

// ---- Rows and navigation.
extern float s_ui;  // the menu scale: every N·ui length is N * s_ui pixels
extern ImFont* s_font;
extern ImFont* s_fontBig;
extern ImFont* s_fontGame;
extern int s_section;
extern int s_rowSel[kTabs];
extern int s_rowCount[kTabs];
extern int s_row;
extern const char* s_help;
extern float s_valueX;
extern bool s_changed;
extern bool s_display;

// What the rows read of this frame's navigation.
struct NavInput {
    int step = 0;       // right minus left, with repeats
    int firstStep = 0;  // the same without repeats
    bool accept = false;
    bool clear = false;
};
extern NavInput s_in;
extern uint8_t s_nav[kNavSlots];
extern uint8_t s_navFirst[kNavSlots];
extern uint8_t s_padPress[kNavSlots];
struct NavKey {
    bool held = false;
    double nextRepeat = 0;
};
extern NavKey s_navKey[kNavSlots];
extern int s_padType;
extern bool s_gcConnected;

// Text editing.
extern bool s_textEditing;
extern int s_textRow, s_textSection, s_textFrames;
extern char s_textBuf[256];

// ---- Menu core.
void setOpen(bool open);
// Leaves the browser or the disc page; false when neither was open (or the launcher's disc page must stay).
bool menuStepBack();
// START+Z on a GameCube controller: true on the press that completes the chord.
bool gcMenuChord(const SDL_Event& event, bool down);
bool automatedRun();
// The disc is set and passed its check.
bool discUsable();
// Opens the disc page on the GAME tab (no change when it is open).
void openDiscPage();
// Leave the browser or the disc page, restoring the row they were opened from and scrolling to it.
void leaveBrowser();
void leaveDiscPage();
// Clears the two-press flags cleared on opening, closing and the start (Save, Quit, Reset, Retry, Refund,
// Launcher, Log out).
void clearTwoPressFlags();
// Cancels a running binding or hotkey capture and marks every capture none.
void cancelCaptures();
// Ends a text row's editing: the flag cleared, the edit buffer zeroed.
void endTextEditing();
namespace detail {
// Where HUD anchoring reads the render size (null: the graphics layer's).
using RenderSize = void (*)(int32_t* width, int32_t* height);
void setRenderSizeForTests(RenderSize size);
}  // namespace detail

// ---- Widgets and drawing (the fonts and style are set by menuImGuiInit).
void drawText(ImDrawList* dl, ImFont* font, float size, ImVec2 pos, ImU32 colour, const char* text,
              float spacing = 0, ImU32 outline = 0);
float textWidth(ImFont* font, float size, const char* text, float spacing = 0);
void panel(ImDrawList* dl, ImVec2 a, ImVec2 b, float cut, ImU32 top, ImU32 bottom, ImU32 border = 0,
           float thickness = 1);
void keyCap(ImDrawList* dl, ImVec2 centre, const char* label, bool lit);
void heading(const char* text);
bool rowBegin(const char* label, const char* help);
bool buttonRow(const char* label, const char* text, const char* help, ImU32 textColour = kLight);
// A two-press action: the first press arms (the button says "PRESS AGAIN: " and the word), the second acts; the
// flag disarms when the selection leaves the row. True on the press that acts.
bool twoPressRow(const char* label, const char* word, const char* help, bool& armed);
bool toggleRow(const char* label, bool& value, const char* help);
int selector(const char* id, const char* value, bool leftPossible, bool rightPossible, bool selected);
bool percentRow(const char* label, int& value, const char* help, int lo, int hi, int step);
bool textRow(const char* label, std::string& value, bool hidden, const char* help);
bool folderRow(const char* text, const char* tag, const char* help, ImU32 tagColour);
std::string fitText(const std::string& text, float maxWidth);
std::string withCommas(uint64_t n);
// The font files menuImGuiInit tries, in its order (CVN_FONT first, then the program's folder, then the system's).
std::vector<std::string> fontCandidates();
namespace detail {
// Replaces the font candidates with the given list (null: the real list again).
void setFontCandidatesForTests(const std::vector<std::string>* list);
}  // namespace detail

// ---- The frame.
// One menu frame between ImGui's frame begin and end; false when back was pressed at the top of the in-game menu.
bool drawMenu(settings::Settings& s, float t);
// The button name for the controller kind in use (s_padType).
std::string padName(const char* xboxName, const char* playStationName, const char* switchName = nullptr);
// The footer's hint text for this frame's state.
std::string footerHints();
// The help line laid out: the size it is drawn at and its one or two lines.
struct HelpLayout {
    float size = 0;
    std::string first, second;  // second empty: one line
    float spacing = 0;          // the letter spacing, shrunk with the size
};
HelpLayout layoutHelp(const char* help, float contentWidth);
// The backdrop's stars, built once: position and size (fractions of the display, a radius factor), twinkle phase and
// drift speed (display widths per second).
struct Star {
    float x = 0, y = 0, size = 0, phase = 0, speed = 0;
};
const std::vector<Star>& starfieldStars();

// ---- The overlay pass (menuDraw, every game frame).
// The achievement popups over the game, at the overlay scale ui.
void drawAchievementPopups(float ui);
// The game's 4:3 picture (640 units wide) inside a display of width x height shown at the target aspect (not
// positive: the display's own): its rectangle and the width of the game's 640 units, centred in it.
struct PictureGeometry {
    float offX = 0, offY = 0, picW = 0, picH = 0, w43 = 0;
};
PictureGeometry pictureGeometry(float width, float height, float target);
// The VI's frame-buffer line count as the picture uses it.
uint32_t pictureLines(uint32_t viLines);
// A pointer at (x, y) of the display in game-screen units; inside false and zero coordinates off the picture or
// on a display of no size.
struct GamePoint {
    bool inside = false;
    float x = 0, y = 0;
};
GamePoint gamePoint(float width, float height, float target, uint32_t lines, bool original43, float x, float y);
// The toast's opacity at its age in seconds; negative once it is gone.
float toastOpacity(double age);
// The commentary banner's opacity; 0: not drawn.
float commentaryOpacity(bool shown, bool paused, double seconds);
// The skip prompt's label for the key bound to the game's B (empty: none found).
std::string skipLabel(bool anyGamepad, const std::string& keyName);
namespace detail {
// The overlay pass's own state back to its start (resetForTests calls it).
void resetOverlayForTests();
// Where the pass reads the render size (null: the graphics layer's).
void setOverlayRenderSizeForTests(RenderSize size);
// The rate the frame counter shows.
float overlayFps();
}  // namespace detail

// ---- The pages (each draws its rows into the page's child window) and what the launcher polls.
void pageGame();
void pageDisplay();
void pageGameplay();
void pageAudio();
void pageControls();
void pageCheats();
void pageAchievements();
void pageMods();
void modsCopyPoll();
void updatePoll();
std::string versionLine();
void bindSelfTest();
void padSelfTest();
// The GAME page's part of the online services: the UPDATE and SAVE SYNC blocks at the top of its main face, and
// the service rows after "Show launcher at start".
void serviceBlocks();
void serviceRows();

// ---- The file browser (shown instead of its tab's rows while s_browsing).
enum BrowseMode : int { kBrowsePacks = 0, kBrowseDisc = 1 };
void browseBegin(BrowseMode mode, int tab, std::string start);
void browseOpen(const std::string& folder);
void pageBrowse(settings::Settings& s);
// The disc at the path becomes the launcher's (and the setting's) when it passes the check; true when taken.
bool discChoose(const std::string& path);
std::filesystem::path tidyPath(const std::string& text);
std::string u8str(const std::filesystem::path& path);
std::filesystem::path u8path(const std::string& text);
void openUrl(const std::string& url);
// One row of the browser: a disc image or a folder of the folder shown, or a place.
struct BrowseEntry {
    std::string name;     // the file name, or a place's label
    std::string path;     // the full path as UTF-8 text
    bool pack = false;    // a folder that is, or holds, a texture pack (pack mode)
    bool file = false;    // a disc image (disc mode)
    bool usable = false;  // the disc image passes the disc check
    std::string note;     // a disc image's problem, or its description when usable
};
extern BrowseMode s_browseMode;
extern std::string s_browseDir, s_browseParent, s_browseError, s_browseNote;
extern std::vector<BrowseEntry> s_browseList, s_browsePlaces;
// The MODS page's status sentence (the browser's "Use this folder" sets it).
extern std::string s_modsStatus;
// The system file dialog's mailbox: its callback fills it on SDL's dialog thread, under the mutex.
extern std::mutex s_dialogMutex;
extern bool s_dialogOpen, s_dialogDone, s_dialogFailed;
extern std::string s_dialogFile, s_dialogErrorText;
// Opens the system file dialog for a disc image (no change while one is open).
void discDialogOpen();
// The dialog's callback (SDL's dialog thread): fills the mailbox only.
void discDialogAnswer(void* userdata, const char* const* files, int filter);
// The disc page's pick-up of the dialog's answer: nothing while the disc page is closed, so an answer waits.
void discDialogPoll();

// ---- Test seams.
namespace detail {
// The clock of navigation repeats, the launcher's automation and the menu's time-base readings; null: the real
// clocks (SDL's tick count, the time base).
using ClockNs = uint64_t (*)();
void setClockForTests(ClockNs clock);
uint64_t nowNs();
uint64_t nowTb();
// Every drawText, panel and keyCap is also reported to the recorder (null: none).
struct DrawCall {
    enum Kind { Text, Panel, KeyCap } kind;
    std::string text;
    ImVec2 a, b;          // text: position; panel: corners; key cap: centre
    ImU32 colour = 0;     // text colour; panel top; key cap: 1 lit, 0 unlit
    ImU32 colour2 = 0;    // panel bottom; text outline
    ImU32 border = 0;
    float size = 0;       // text size; panel cut
};
using DrawRecorder = void (*)(const DrawCall& call);
void setDrawRecorderForTests(DrawRecorder recorder);
void record(const DrawCall& call);
// Everything back to its state at process start.
void resetForTests();
}  // namespace detail

}  // namespace rt::gfx
