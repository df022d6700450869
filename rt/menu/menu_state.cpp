// The menu's state, shared by its files, and the seams its tests drive.
#include "rt/menu/menu_internal.h"

#include "rt/events.h"

#include <cstring>

namespace rt::gfx {

// Holds the variables that the menu's files share, each with its starting value, and two hooks
// that tests can replace: a clock and a draw recorder. The row widgets use this state directly:
// rowBegin numbers rows with s_row and moves the selection in s_rowSel, and a text row edits
// through s_textBuf. Time comes from SDL and the time base unless a test clock is set.
// resetForTests repeats the starting values by hand, so a variable added here needs a line there
// too.
bool s_open = false;
bool s_launcher = false;
bool s_launch = false;
bool s_focus = false;
bool s_navFresh = false;
bool s_scrollToSel = false;
bool s_usingPad = false;
bool s_padDevice = false;
bool s_usingTouch = false;
bool s_padPsPressed = false;
bool s_dolphinStale = false;
int s_raDolphin = -1;
int s_automated = -1;

bool s_confirmQuit = false, s_confirmReset = false, s_confirmRetry = false, s_confirmRefund = false,
     s_confirmLauncher = false, s_confirmLogout = false;
bool s_confirmUpdateRestart = false, s_confirmKeepLocal = false, s_confirmUseServer = false, s_confirmSave = false;

// Rows are numbered from 0, so -1 matches no row.
int s_captureRow = -1, s_pendingCapture = -1, s_pendingHotkey = -1;
uint64_t s_navBackTb = 0;

std::string s_discPath, s_discWhat, s_discProblem, s_discNote, s_discEdit, s_discError;
bool s_discChanged = false;
bool s_discPage = false;
int s_discReturnRow = 0;
bool s_browsing = false, s_browseLeft = false;
int s_browseSection = 0, s_browseReturnRow = 0;
uint64_t s_launcherFirstNs = 0;
bool s_autoDiscDone = false, s_autoBrowseDone = false, s_autoStartDone = false;

std::vector<std::pair<SDL_JoystickID, uint8_t>> s_gcHeld;
bool s_backDown = false, s_backChord = false;

// Guards s_rawMouse and s_gameMouse; take it before touching either.
std::mutex s_gameMouseMu;
RawMouse s_rawMouse;
GameMouse s_gameMouse;

TouchTrack s_touch;
float s_touchScroll = 0;

std::string s_toast;
uint64_t s_toastTb = 0;

float s_appliedAspect = 0;
bool s_hudOn = false;
float s_hudWidth = 0;
float s_widened[8] = {};
int s_widenedCount = 0, s_widenedNext = 0;

float s_ui = 1.0f;
// Null until menuImGuiInit has run. Two or all three may then point to the same font, because
// missing ones fall back.
ImFont* s_font = nullptr;
ImFont* s_fontBig = nullptr;
ImFont* s_fontGame = nullptr;
int s_section = 0;
// Each section keeps its own selected row, so coming back to a section finds the selection where
// it was.
int s_rowSel[kTabs] = {};
int s_rowCount[kTabs] = {};
// The number the next row will get. A widget that needs its own number must read this before it
// calls rowBegin, which advances it.
int s_row = 0;
// Points into a string that rowBegin keeps, or is null when the selected row has no help.
const char* s_help = nullptr;
float s_valueX = 0;
bool s_changed = false;
bool s_display = false;

NavInput s_in;
uint8_t s_nav[kNavSlots] = {};
uint8_t s_navFirst[kNavSlots] = {};
uint8_t s_padPress[kNavSlots] = {};
NavKey s_navKey[kNavSlots];
int s_padType = 0;
bool s_gcConnected = false;

bool s_textEditing = false;
int s_textRow = -1, s_textSection = -1, s_textFrames = 0;
// Room for 255 bytes and the terminating zero; textRow cuts longer values to fit.
char s_textBuf[256] = {};

BrowseMode s_browseMode = kBrowseDisc;
std::string s_browseDir, s_browseParent, s_browseError, s_browseNote;
std::vector<BrowseEntry> s_browseList, s_browsePlaces;
std::string s_modsStatus;
// Guards the s_dialog variables below.
std::mutex s_dialogMutex;
bool s_dialogOpen = false, s_dialogDone = false, s_dialogFailed = false;
std::string s_dialogFile, s_dialogErrorText;

namespace detail {
namespace {
ClockNs s_clock = nullptr;
DrawRecorder s_recorder = nullptr;
}  // namespace

// Takes a clock in nanoseconds; null brings the real clocks back. The one clock drives nowTb as
// well: one second is 1,000,000 microseconds, times 81 / 2 gives 40,500,000 ticks. Parts of a
// microsecond are dropped.
void setClockForTests(ClockNs clock) { s_clock = clock; }
uint64_t nowNs() { return s_clock != nullptr ? s_clock() : SDL_GetTicksNS(); }
// 40.5 MHz: the time base's rate.
uint64_t nowTb() { return s_clock != nullptr ? s_clock() / 1000 * 81 / 2 : tbNow(); }

void setDrawRecorderForTests(DrawRecorder recorder) { s_recorder = recorder; }
// Does nothing unless a test has set a recorder.
void record(const DrawCall& call) {
    if (s_recorder != nullptr) s_recorder(call);
}

// Leaves the fonts, the clock and the recorder as they are, so a test clears its own hooks. It
// takes both mutexes, one after the other, so the caller must hold neither.
void resetForTests() {
    s_open = s_launcher = s_launch = s_focus = s_navFresh = s_scrollToSel = false;
    s_usingPad = s_padDevice = s_usingTouch = s_padPsPressed = s_dolphinStale = false;
    s_raDolphin = -1;
    s_automated = -1;
    s_confirmQuit = s_confirmReset = s_confirmRetry = s_confirmRefund = s_confirmLauncher = s_confirmLogout = false;
    s_confirmUpdateRestart = s_confirmKeepLocal = s_confirmUseServer = s_confirmSave = false;
    s_captureRow = s_pendingCapture = s_pendingHotkey = -1;
    s_navBackTb = 0;
    s_discPath.clear();
    s_discWhat.clear();
    s_discProblem.clear();
    s_discNote.clear();
    s_discEdit.clear();
    s_discError.clear();
    s_discChanged = s_discPage = false;
    s_discReturnRow = 0;
    s_browsing = s_browseLeft = false;
    s_browseSection = s_browseReturnRow = 0;
    s_launcherFirstNs = 0;
    s_autoDiscDone = s_autoBrowseDone = s_autoStartDone = false;
    s_gcHeld.clear();
    s_backDown = s_backChord = false;
    {
        std::lock_guard<std::mutex> lock(s_gameMouseMu);
        s_rawMouse = {};
        s_gameMouse = {};
    }
    s_touch = {};
    s_touchScroll = 0;
    s_toast.clear();
    s_toastTb = 0;
    s_appliedAspect = 0;
    s_hudOn = false;
    s_hudWidth = 0;
    memset(s_widened, 0, sizeof s_widened);
    s_widenedCount = s_widenedNext = 0;
    s_ui = 1.0f;
    s_section = 0;
    memset(s_rowSel, 0, sizeof s_rowSel);
    memset(s_rowCount, 0, sizeof s_rowCount);
    s_row = 0;
    s_help = nullptr;
    s_valueX = 0;
    s_changed = s_display = false;
    s_in = {};
    memset(s_nav, 0, sizeof s_nav);
    memset(s_navFirst, 0, sizeof s_navFirst);
    memset(s_padPress, 0, sizeof s_padPress);
    for (NavKey& k : s_navKey) k = {};
    s_padType = 0;
    s_gcConnected = false;
    s_textEditing = false;
    s_textRow = s_textSection = -1;
    s_textFrames = 0;
    memset(s_textBuf, 0, sizeof s_textBuf);
    resetOverlayForTests();
    s_browseMode = kBrowseDisc;
    s_browseDir.clear();
    s_browseParent.clear();
    s_browseError.clear();
    s_browseNote.clear();
    s_browseList.clear();
    s_browsePlaces.clear();
    s_modsStatus.clear();
    {
        std::lock_guard<std::mutex> lock(s_dialogMutex);
        s_dialogOpen = s_dialogDone = s_dialogFailed = false;
        s_dialogFile.clear();
        s_dialogErrorText.clear();
    }
}
}  // namespace detail

}  // namespace rt::gfx
