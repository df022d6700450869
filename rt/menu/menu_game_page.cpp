// The GAME page: the disc page where the launcher's disc is chosen (typed path, system file dialog, the menu's own
// browser), and the main face that starts the game, retries the mission, resets, returns to the launcher, picks
// the text language and quits.
#include "rt/menu/menu_internal.h"

#include "rt/boot.h"
#include "rt/log.h"
#include "rt/menu/menu_pending.h"
#include "rt/process.h"

#include "kiln/core/kiln.h"

#include <algorithm>

namespace rt::gfx {

namespace {

// Draws the GAME tab in one of three forms and turns a pressed row into its action at once.
// pageGame picks the form from shared flags: the file browser, the disc page or the main face. A
// row function both draws its row and reports the press, so the order and the short-circuiting of
// the calls decide which rows appear. The disc's path, its messages and the launch request live in
// shared variables, so a choice made on one form shows on the others. Changed settings are written
// straight into the settings object and flagged through s_changed.
constexpr ImU32 kCardFill = 0xC822120Au;
// Packed alpha, blue, green, red: these are kGold at alpha 110 and kOrange at alpha 70.
constexpr ImU32 kCardOutlineUsable = 0x6E46D6FFu, kCardOutlineNot = 0x462896FFu;

// Indexed by the game_language setting's number. Entry 0 is null because that choice's label
// depends on the disc, so languageRow must supply it and not read the table there.
constexpr const char* kLanguageNames[] = {nullptr,   "English (USA)", "English (UK)", "Français",
                                          "Deutsch", "Italiano",      "Español",      "Japanese"};
// The last valid index of kLanguageNames; it has to move with the table, since languageRow clamps
// to it before indexing.
constexpr int kLanguageTop = 7;

// The folder a file path lies in, empty when it has none.
std::string folderOf(const std::string& path) {
    if (path.empty()) return {};
    return u8str(u8path(path).parent_path());
}

// Text wrapped at the page's width, line by line through drawText.
void wrappedText(const std::string& text, ImU32 colour) {
    ImFont* font = ImGui::GetFont();
    const float size = ImGui::GetFontSize(), width = ImGui::GetContentRegionAvail().x;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const char* at = text.c_str();
    const char* const end = at + text.size();
    while (at < end) {
        const char* cut = font->CalcWordWrapPosition(size, at, end, width);
        // Forces progress of at least one byte; a cut that stayed at the start would keep the loop
        // running forever.
        if (cut <= at) cut = at + 1;
        const std::string line(at, cut);
        const ImVec2 p = ImGui::GetCursorScreenPos();
        drawText(dl, font, size, p, colour, line.c_str());
        // Drawing into the list does not move ImGui's cursor, so this reserves the line's height
        // and puts the next line below it.
        ImGui::Dummy(ImVec2(width, size * 1.25f));
        // The blanks and newlines at the cut are dropped, so the next line starts at a word;
        // several newlines in a row leave no empty line.
        at = cut;
        while (at < end && (*at == ' ' || *at == '\n')) ++at;
    }
}

// A line of the card, cut to fit the room at its own size.
std::string fitted(const std::string& text, float size, float room) {
    // fitText is given no font or size, so the card's are made current around the call; the pop
    // must come before returning to keep ImGui's font stack balanced.
    ImGui::PushFont(s_font, size);
    std::string out = fitText(text, room);
    ImGui::PopFont();
    return out;
}

// Paints the card at absolute positions in the window's draw list, later shapes covering earlier
// ones, and reserves its area in the layout at the end.
void discCard() {
    const float ui = s_ui, h = 118 * ui, r = 42 * ui;
    const bool usable = discUsable();
    const ImVec2 a = ImGui::GetCursorScreenPos();
    const float w = ImGui::GetContentRegionAvail().x;
    const ImVec2 b(a.x + w, a.y + h);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(a, b, kCardFill, 6 * ui);
    dl->AddRect(a, b, usable ? kCardOutlineUsable : kCardOutlineNot, 6 * ui);

    const ImVec2 c(a.x + 20 * ui + r, a.y + h / 2);
    dl->AddCircleFilled(c, r, usable ? 0xFF122228u : 0xFF281A14u, 48);
    const float rings[3] = {0.62f, 0.79f, 0.96f};
    // Alphas for the three rings, growing outwards; withAlpha replaces the top byte of the colour
    // it is given.
    const ImU32 ringAlpha[3] = {0x41, 0x5A, 0x73};
    for (int i = 0; i < 3; ++i)
        dl->AddCircle(c, rings[i] * r, withAlpha(usable ? 0xFF46D6FFu : 0xFFB09280u, ringAlpha[i]), 48, 1 * ui);
    // Angles are in radians with y pointing down, so this arc runs from the upper left to just
    // past the top, like a glint on the disc.
    dl->PathArcTo(c, 0.82f * r, -2.4f, -1.3f, 16);
    dl->PathStroke(usable ? 0x78F5E9E2u : 0x32F5E9E2u, 0, 3 * ui);
    dl->AddCircle(c, r, usable ? kGold : 0xA0B09280u, 48, 2 * ui);
    dl->AddCircleFilled(c, 0.18f * r, 0xFF160C08u, 24);
    dl->AddCircle(c, 0.3f * r, usable ? 0xA046D6FFu : 0xA0B09280u, 24, 1.5f * ui);

    // The text starts one 20-unit margin past the disc and stops 16 units before the card's edge.
    // At scale 1 on a card 800 wide, x is 124 from the left and room is 660.
    const float x = a.x + 40 * ui + 2 * r, room = b.x - x - 16 * ui;
    // Three states: a usable disc, a path that was given but did not pass, and no path at all. The
    // sentence below follows the same split.
    const char* word = usable ? "READY" : !s_discPath.empty() ? "THIS IS NOT THE DISC" : "NO DISC IMAGE YET";
    drawText(dl, s_fontBig, 30 * ui, ImVec2(x, a.y + 14 * ui), usable ? kGold : kOrange, word, 3 * ui);
    const float size = ImGui::GetFontSize();
    const std::string what = usable               ? s_discWhat
                             : s_discPath.empty() ? std::string("Choose your Anvaris disc image below.")
                                                  : s_discProblem;
    drawText(dl, s_font, 0.8f * size, ImVec2(x, a.y + 56 * ui), kLight, fitted(what, 0.8f * size, room).c_str());
    drawText(dl, s_font, 0.7f * size, ImVec2(x, a.y + 84 * ui), kMuted,
             fitted(s_discPath, 0.7f * size, room).c_str());
    // Without this the next row would be laid out on top of the card.
    ImGui::Dummy(ImVec2(w, h));
}

void discPage() {
    // Runs before anything is drawn, so an answer waiting from the file dialog can already show in
    // this frame's card and messages.
    discDialogPoll();
    heading("GAME DISC");
    discCard();
    // One message at most: an error hides the restart notice, which hides the note.
    if (!s_discError.empty())
        wrappedText(s_discError, kOrange);
    else if (s_discChanged)
        wrappedText("Corvane starts with this disc from the next start (Back to launcher restarts now).", kSky);
    else if (!s_discNote.empty())
        wrappedText(s_discNote, kSky);

    // Taken once for the rows below; a disc chosen by one of them changes which rows appear from
    // the next frame.
    const bool usable = discUsable();
    if (s_launcher && usable &&
        buttonRow("Start game", "LAUNCH",
                  "Start Anvaris with this disc. The controller's START button does this from any page.", kOrange)) {
        logf("menu", "launcher: start (disc page)");
        s_launch = true;
    }
    if (textRow("Path", s_discEdit, false,
                "Type or paste the full path of your disc image (Ctrl+V), then Enter. Quotes around it are fine."))
        discChoose(s_discEdit);
    bool dialogOpen = false;
    {
        // The dialog's callback writes these flags on another thread. The flag is copied and the
        // lock dropped before the rows run: std::mutex is not recursive, so a call that locked it
        // again on this thread must not be made while holding it.
        const std::lock_guard<std::mutex> lock(s_dialogMutex);
        dialogOpen = s_dialogOpen;
    }
    // The row is tested before dialogOpen, so it is still drawn while a dialog is up; the press is
    // then ignored.
    if (buttonRow("Choose the file", dialogOpen ? "OPEN..." : "BROWSE",
                  "Pick the image in your system's file dialog. On a Steam Deck in Game Mode use Find it below.") &&
        !dialogOpen)
        discDialogOpen();
    // Starts in the folder of the current disc, or with an empty start when no path is set.
    if (buttonRow("Find it", "OPEN",
                  "Look through your folders here, with the controller or the keyboard: Anvaris images are marked."))
        browseBegin(kBrowseDisc, 0, folderOf(s_discPath));
    // In the launcher this way out appears once a usable disc is set; in the running game it is
    // there regardless.
    if ((usable || !s_launcher) && buttonRow(s_launcher ? "Other settings" : "Back", "DONE",
                                             "Back to the rest of this page (B / Esc too)."))
        leaveDiscPage();

    ImGui::Dummy(ImVec2(0, 8 * s_ui));
    wrappedText("Corvane plays from your own disc image of Orvanth: Talvenna II - Anvaris for the GameCube (USA "
                "GKVE52, Europe GKVP52 or Japan GKVJ71, revision 0): an .iso, .gcm, .ciso, .rvz or .wia file, as "
                "Dolphin uses them. Choose it once; Corvane remembers where it is.",
                kMuted);
}

void languageRow(settings::Settings& s, const std::string& gameId) {
    const std::string discLabel = gameId == "GKVJ71"   ? "The disc's (Japanese)"
                                  : gameId == "GKVP52" ? "The disc's (British English)"
                                                       : "The disc's";
    // The stored number is clamped before it indexes the name table, so an odd value in the
    // settings cannot read past its end.
    const int v = std::clamp(int(s.game_language), 0, kLanguageTop);
    const bool selected = rowBegin(
        "Text language",
        "The European and Japanese discs carry the game's text in seven languages and show one: menus, briefings, "
        "subtitles. Pick another here (from the next start); speech stays as recorded. The USA disc has English "
        "only.");
    const char* value = v == 0 ? discLabel.c_str() : kLanguageNames[v];
    const int click = selector("language", value, v > 0, v < kLanguageTop, selected);
    // Arrow clicks and steps stop at the ends: from 6 a step right gives 7, and another stays at
    // 7.
    int next = std::clamp(v + click + (selected ? s_in.step : 0), 0, kLanguageTop);
    // Accept overrides the step and cycles instead, going from the last language back to the
    // disc's own.
    if (selected && s_in.accept) next = v == kLanguageTop ? 0 : v + 1;
    if (next != v) {
        s.game_language = settings::GameLanguage(next);
        s_changed = true;
    }
}

void mainFace(settings::Settings& s) {
    serviceBlocks();
    heading("GAME");
    const bool usable = discUsable();
    // The launcher keeps this row even without a usable disc; pressing it then leads to the disc
    // page instead of starting.
    if (s_launcher &&
        buttonRow("Start game", usable ? "LAUNCH" : "CHOOSE THE DISC FIRST",
                  "Start Anvaris with these settings. The controller's START button does this from any page.",
                  kOrange)) {
        if (usable) {
            logf("menu", "launcher: start");
            s_launch = true;
        } else {
            openDiscPage();
        }
    }
    if (!s_launcher) {
        // The availability test comes first, so the row is left out altogether when there is
        // nothing to retry.
        if (mission::retryAvailable() &&
            twoPressRow("Retry mission", "RETRY",
                        "Start this mission over, as the game's REPLAY MISSION does after a failure: with 3 lives, "
                        "from the same start, nothing recorded for this attempt.",
                        s_confirmRetry)) {
            logf("menu", "retry mission");
            mission::retry();
            // Closes the menu so that the restarted mission is on screen.
            setOpen(false);
        }
        if (twoPressRow("Reset game", "RESET",
                        "Start the game over from the boot screen, like the console's reset button. What the game "
                        "saved to its memory card and your save states are kept; a mission in progress is not.",
                        s_confirmReset)) {
            logf("menu", "reset");
            resetGame(false);
        }
        if (twoPressRow("Back to launcher", "RESTART",
                        "Start over in the launcher, where every setting can be changed before the game starts. The "
                        "memory card and your save states are kept; a mission in progress is not.",
                        s_confirmLauncher)) {
            logf("menu", "back to launcher");
            // The same reset as above; the argument true is what asks for the launcher.
            resetGame(true);
        }
    }

    std::string disc = "CHOOSE";
    // The label starts as CHOOSE, becomes NOT USABLE for a path that failed, and ends as the
    // file's name, cut to 330 units, for a disc that passed.
    if (!s_discPath.empty() && !usable) disc = "NOT USABLE: CHOOSE";
    if (usable) disc = fitText(u8str(u8path(s_discPath).filename()), 330 * s_ui);
    if (buttonRow("Game disc", disc.c_str(),
                  s_launcher ? "Your Anvaris disc image: where it is, or choose another."
                             : "Your Anvaris disc image: where it is, or choose another (from the next start).",
                  usable ? kLight : kOrange))
        openDiscPage();

    const std::string gameId = currentGameId();
    // A USA disc hides the row while the setting is the disc's own language. With another language
    // still set the row stays, so that it can be put back.
    if (gameId != "GKVE52" || s.game_language != settings::GameLanguage::Disc) languageRow(s, gameId);

    if (toggleRow("Show launcher at start", s.launcher,
                  s_launcher ? "Off: from the next start Corvane goes straight into the game. The launcher comes "
                               "back with this switch in the in-game menu (F1 or the controller's Back)."
                             : "On: Corvane opens the launcher before the game starts. Off: straight into the game."))
        s_changed = true;
    serviceRows();
    if (twoPressRow("Quit to desktop", "QUIT",
                    "Close Corvane. What the game saved to its memory card and your save states are kept; a "
                    "mission in progress is not.",
                    s_confirmQuit)) {
        logf("menu", "quit to desktop");
        quitToDesktop();
    }
}

}  // namespace

// Chooses what the tab shows. The browser is tested first, so it covers the disc page when both
// flags are set.
void pageGame() {
    settings::Settings& s = settings::get();
    // The disc browser is the one opened from this tab (the packs' opens from MODS, and a tab change closes it).
    if (s_browsing && s_browseSection == 0) {
        pageBrowse(s);
        return;
    }
    if (s_discPage) {
        discPage();
        return;
    }
    mainFace(s);
}

}  // namespace rt::gfx
