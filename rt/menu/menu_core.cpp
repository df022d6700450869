// The menu's core: open and closed, the launcher and its disc, the event handler with the keys, buttons and
// chords that open, step back and close the menu, touch and mouse, toasts, the game-mouse mailbox, the display
// aspect and the display settings handed to the graphics layer.
#include "rt/menu/menu_internal.h"

#include "rt/input/hotkeys.h"
#include "rt/log.h"

#include "kiln/input/capture.h"

#include <cstdlib>

namespace rt::gfx {

bool automatedRun() {
    if (s_automated < 0)
        s_automated = envFlag("CVN_BACKGROUND") || envFlag("CVN_HEADLESS") || getenv("CVN_INPUT") != nullptr ? 1 : 0;
    return s_automated == 1;
}

bool discUsable() { return !s_discPath.empty() && s_discProblem.empty(); }

void clearTwoPressFlags() {
    s_confirmSave = s_confirmQuit = s_confirmReset = s_confirmRetry = s_confirmRefund = s_confirmLauncher =
        s_confirmLogout = false;
}

void cancelCaptures() {
    if (s_captureRow != -1) kiln::binding::cancel_capture();
    s_captureRow = s_pendingCapture = s_pendingHotkey = -1;
    hotkeys::captureCancel();
}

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

void openDiscPage() {
    if (s_discPage) return;
    s_discReturnRow = s_rowSel[0];
    s_discPage = true;
    s_discError.clear();
    s_discEdit = s_discPath;
    s_rowSel[0] = 0;
    s_scrollToSel = true;
    s_section = 0;
}

void endTextEditing() {
    s_textEditing = false;
    memset(s_textBuf, 0, sizeof s_textBuf);
}

void setOpen(bool open) {
    if (open) {
        s_dolphinStale = false;
        clearTwoPressFlags();
        endTextEditing();
        s_padPsPressed = false;
        s_raDolphin = -1;
    } else {
        cancelCaptures();
        leaveBrowser();
        leaveDiscPage();
        clearTwoPressFlags();
        endTextEditing();
    }
    s_open = open;
    s_focus = open;
    s_navFresh = false;
    s_scrollToSel = open;
}

bool menuStepBack() {
    if (s_browsing) {
        leaveBrowser();
        return true;
    }
    if (s_discPage) {
        if (s_launcher && !discUsable()) return false;
        leaveDiscPage();
        return true;
    }
    return false;
}

}  // namespace rt::gfx
