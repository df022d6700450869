// The menu's own file browser (disc images, or a texture-pack folder), the disc choice every way of picking a disc
// goes through, the system file dialog's mailbox, and the path helpers and URL opener the pages share.
#include "rt/boot.h"
#include "rt/log.h"
#include "rt/menu/menu_internal.h"
#include "rt/mods/texture_packs.h"
#include "rt/settings.h"
#include "rt/user_dir.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

namespace rt::gfx {

namespace fs = std::filesystem;

namespace {

// The extension is lower-cased first, so "GAME.ISO" gives ".iso" and passes. Only the last
// extension counts: "game.iso.zip" gives ".zip" and is left out.
bool discExtension(const fs::path& file) {
    std::string ext = file.extension().native();
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return ext == ".iso" || ext == ".gcm" || ext == ".ciso" || ext == ".rvz" || ext == ".wia";
}

// A place is listed once, under the first label that reaches its folder.
void addPlace(std::vector<std::string>& keys, const char* label, const std::string& path) {
    // An empty path stands for a place this system does not have. It is dropped quietly, as is a
    // path that is not a folder.
    if (path.empty()) return;
    std::error_code ec;
    const fs::path tidy = tidyPath(path);
    if (!fs::is_directory(tidy, ec)) return;
    // The key has symbolic links resolved, so two labels that lead to the same folder share one
    // key and the second is skipped. The row itself keeps the tidied path, and that path is also
    // the key when resolving fails.
    fs::path canonical = fs::weakly_canonical(tidy, ec);
    if (ec) canonical = tidy;
    const std::string key = u8str(canonical);
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) return;
    keys.push_back(key);
    s_browsePlaces.push_back({label, u8str(tidy), false, false, false, {}});
}

// Lists every folder directly under a mount folder. For the user "ann", /run/media/ann gives her
// drives, and the pass over /run/media skips "ann" so that her mount folder is not offered as a
// drive itself. A missing mount folder sets the error and the loop does not run.
void addMedia(std::vector<std::string>& keys, const std::string& folder, const std::string& user) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = u8str(it->path().filename());
        if (name == "root" || name == user) continue;
        // The entry has its own error code, because the loop stops on ec: one unreadable entry
        // must not end the walk.
        std::error_code kindEc;
        if (!fs::is_directory(it->path(), kindEc)) continue;
        addPlace(keys, ("SD card / drive: " + name).c_str(), u8str(it->path()));
    }
}

// False for an empty path, and also when the path cannot be examined, because the error code
// overload does not throw.
bool isFolder(const std::string& path) {
    std::error_code ec;
    return !path.empty() && fs::is_directory(u8path(path), ec);
}

// Folds an empty answer into null, so callers have a single case to test for a folder the system
// does not know.
const char* userFolder(SDL_Folder folder) {
    const char* path = SDL_GetUserFolder(folder);
    return path != nullptr && *path != 0 ? path : nullptr;
}

// Wrapped text in the page's font, one drawText per line, so the recorder sees what the player reads.
void wrappedText(const std::string& text, ImU32 colour) {
    ImFont* font = ImGui::GetFont();
    const float size = ImGui::GetFontSize(), lineHeight = ImGui::GetTextLineHeight();
    // The width is at least one font size, so a page with no room left still gives the word wrap
    // something to work with.
    const float width = std::max(ImGui::GetContentRegionAvail().x, size);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const char* s = text.c_str();
    const char* end = s + text.size();
    int lines = 0;
    while (s < end) {
        const char* cut = font->CalcWordWrapPosition(size, s, end, width);
        if (cut <= s) cut = s + 1;  // never stall on a letter wider than the page
        // Blanks and line feeds at the cut are trimmed from the drawn line only. The scan goes on
        // from the cut itself, so nothing is drawn twice.
        const char* lineEnd = cut;
        while (lineEnd > s && (lineEnd[-1] == ' ' || lineEnd[-1] == '\n')) --lineEnd;
        const std::string line(s, lineEnd);
        drawText(dl, font, size, ImVec2(at.x, at.y + float(lines) * lineHeight), colour, line.c_str());
        ++lines;
        s = cut;
        while (s < end && *s == ' ') ++s;
        if (s < end && *s == '\n') ++s;
    }
    // Drawing into the draw list does not move the layout cursor, so this claims the height of the
    // lines. Empty text still takes up one line.
    ImGui::Dummy(ImVec2(width, float(std::max(lines, 1)) * lineHeight));
}

// The window the system dialog belongs to: the one with the keyboard, else the program's first.
SDL_Window* dialogParent() {
    // SDL_GetWindows hands over an array that the caller must free, while the windows stay SDL's.
    // The first pointer is therefore read before the array goes. Null comes back when the program
    // has no window.
    if (SDL_Window* focus = SDL_GetKeyboardFocus()) return focus;
    int count = 0;
    SDL_Window** windows = SDL_GetWindows(&count);
    SDL_Window* first = windows != nullptr && count > 0 ? windows[0] : nullptr;
    SDL_free(windows);
    return first;
}

}  // namespace

fs::path u8path(const std::string& text) { return fs::path(text); }

// The bytes pass through unchanged both ways. This needs a platform whose native path string is a
// std::string, and does not build where it is wide.
std::string u8str(const fs::path& path) { return path.native(); }

// Works on the text alone, without touching the disk. "/games/packs/" loses its closing slash and
// becomes "/games/packs", so that parent_path later gives "/games" and not the same folder again.
// The root "/" has no file name either and is kept as it is.
fs::path tidyPath(const std::string& text) {
    fs::path p = u8path(text).lexically_normal();
    if (!p.has_filename() && p != p.root_path()) p = p.parent_path();
    return p;
}

// Opens the browser over a tab. The tab's selected row is saved here for leaveBrowser to restore,
// and that must happen before browseOpen sets the row to 0.
void browseBegin(BrowseMode mode, int tab, std::string start) {
    s_browseMode = mode;
    s_browseSection = tab;
    s_browseReturnRow = tab >= 0 && tab < kTabs ? s_rowSel[tab] : 0;

    // The places are collected anew each time the browser opens, so a drive mounted since the last
    // time is listed.
    s_browsePlaces.clear();
    std::vector<std::string> keys;
    const char* home = userFolder(SDL_FOLDER_HOME);
    const char* downloads = userFolder(SDL_FOLDER_DOWNLOADS);
    const char* desktop = userFolder(SDL_FOLDER_DESKTOP);
    addPlace(keys, "Home", home != nullptr ? home : "");
    addPlace(keys, "Downloads", downloads != nullptr ? downloads : "");
    addPlace(keys, "Desktop", desktop != nullptr ? desktop : "");
    const char* userEnv = getenv("USER");
    const std::string user = userEnv != nullptr ? userEnv : "";
    addMedia(keys, "/run/media/" + user, user);
    addMedia(keys, "/run/media", user);
    addPlace(keys, "Corvane's folder", mods::userDir());

    std::string folder;
    // The start folder may be empty, gone or a file; then Downloads is tried, then the home
    // folder, then the root. The home folder is not tested here, since browseOpen reports a folder
    // it cannot read.
    if (!start.empty() && isFolder(start))
        folder = std::move(start);
    else if (downloads != nullptr && isFolder(downloads))
        folder = downloads;
    else if (home != nullptr)
        folder = home;
    else
        folder = "/";
    s_browsing = true;
    browseOpen(folder);
}

// Reads one folder into s_browseList, filtered by the browse mode. It clears and refills the list,
// so it must not run while a caller still holds a reference to a row.
void browseOpen(const std::string& folder) {
    const fs::path p = tidyPath(folder);
    s_browseDir = u8str(p);
    // The root has no relative part, so its parent stays empty, and pageBrowse then offers no way
    // up. "/games" gets the parent "/".
    s_browseParent = p.has_relative_path() ? u8str(p.parent_path()) : std::string();
    s_browseList.clear();
    s_browseError.clear();

    // A folder that cannot be opened is reported, never shown as an empty list; only its entries that cannot be
    // read for lack of permission are passed over.
    std::error_code ec;
    fs::directory_iterator it(p, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        const fs::path name = entry.path().filename();
        // Entries starting with a dot are hidden, files and folders alike.
        if (name.empty() || name.native()[0] == '.') continue;
        std::error_code kindEc;
        const bool folderEntry = entry.is_directory(kindEc);
        if (kindEc) continue;
        BrowseEntry row;
        row.name = u8str(name);
        row.path = u8str(entry.path());
        if (folderEntry) {
            if (s_browseMode == kBrowsePacks) {
                // Kind 1 is a pack folder itself and kind 2 a folder that holds one. Both mark the
                // row as a pack.
                const int kind = mods::textureFolderKind(row.path);
                row.pack = kind == 1 || kind == 2;
            }
            s_browseList.push_back(std::move(row));
            continue;
        }
        // The extension is tested before the file system is asked, so other files cost nothing
        // more. Pack mode lists no files at all.
        if (s_browseMode != kBrowseDisc || !discExtension(name) || !entry.is_regular_file(kindEc) || kindEc) continue;
        row.file = true;
        std::string what;
        // Each image is checked while the folder is read. An empty answer means the disc is
        // usable, and the note then says what the disc is; otherwise the note keeps the reason it
        // was refused.
        row.note = discProblem(row.path, &what);
        row.usable = row.note.empty();
        if (row.usable) row.note = what;
        s_browseList.push_back(std::move(row));
    }
    // The error may come from opening the folder or from a later step of the walk. In the second
    // case the rows read so far stay in the list.
    if (ec) s_browseError = "Cannot read this folder: " + ec.message();

    // Images come before folders, usable images before refused ones, then names without regard to
    // case. A usable "b.iso" thus stands above a refused "a.iso", and both stand above a folder
    // "Aa".
    std::sort(s_browseList.begin(), s_browseList.end(), [](const BrowseEntry& a, const BrowseEntry& b) {
        if (a.file != b.file) return a.file;
        if (a.usable != b.usable) return a.usable;
        return SDL_strcasecmp(a.name.c_str(), b.name.c_str()) < 0;
    });
    // A row number from the previous folder means nothing in the new list, so the selection
    // returns to the top.
    if (s_browseSection >= 0 && s_browseSection < kTabs) s_rowSel[s_browseSection] = 0;
    s_scrollToSel = true;

    if (s_browseMode == kBrowsePacks) {
        std::string loads;
        const int kind = mods::textureFolderKind(s_browseDir, &loads);
        if (kind == 1)
            s_browseNote = "This is a texture pack folder: its textures load.";
        else if (kind == 2)
            s_browseNote = "Holds a texture pack: " + loads + " loads.";
        else
            s_browseNote = "No GKVE52 (or GKVP52, GKVJ71, GKV) folder here: open your pack's folder, or use this one "
                           "only if the pack's files are inside it.";
    }
}

// Draws the page and acts on the chosen row. Picking a disc or a pack folder closes the browser
// and returns at once, while moving to another folder waits until every row is drawn.
void pageBrowse(settings::Settings& s) {
    const bool discs = s_browseMode == kBrowseDisc;
    heading(discs ? "FIND YOUR DISC IMAGE" : "CHOOSE A TEXTURE PACK FOLDER");
    wrappedText(s_browseDir, kSky);

    // Where to go is only collected while the rows draw: the list they read must not change under them.
    std::string go;
    bool going = false;

    if (!discs && folderRow("Use this folder", "SELECT", s_browseNote.c_str(), kOrange)) {
        const std::string folder = s_browseDir;
        s.textures_folder = folder;
        // Choosing a folder also switches custom textures on, so the player need not find that
        // setting as well.
        s.custom_textures = true;
        s_changed = true;
        leaveBrowser();
        mods::setTexturesEnabled(true);
        uint64_t sum = 0;
        std::string note;
        // Counted after the textures are switched on. Only chosen packs add to the sum, and the
        // first note found among them explains a sum of zero.
        for (const mods::PackInfo& pack : mods::loadedPacks()) {
            if (!pack.chosen) continue;
            sum += pack.textures;
            if (note.empty()) note = pack.note;
        }
        if (sum > 0)
            s_modsStatus = withCommas(sum) + " replacement textures loaded from " + folder;
        else
            s_modsStatus = "No replacement textures in " + folder + (note.empty() ? "." : ": " + note + ".");
        logf("menu", "texture folder chosen: %s (%zu textures)", folder.c_str(), size_t(sum));
        return;
    }

    if (!s_browseParent.empty() &&
        folderRow(".. (parent folder)", "UP", "Back up one folder (X / Backspace too).", kLight)) {
        go = s_browseParent;
        going = true;
    }

    if (discs) {
        heading("DISC IMAGES");
        const bool anyImage = std::any_of(s_browseList.begin(), s_browseList.end(),
                                          [](const BrowseEntry& e) { return e.file; });
        if (!anyImage) wrappedText("No .iso, .gcm, .ciso, .rvz or .wia files here.", kMuted);
        if (!s_discError.empty()) wrappedText(s_discError, kOrange);
        for (size_t i = 0; i < s_browseList.size(); ++i) {
            const BrowseEntry& e = s_browseList[i];
            if (!e.file) continue;
            // The list index tells apart rows whose button text is the same.
            ImGui::PushID(int(i));
            const bool chosen = folderRow(e.name.c_str(), e.usable ? "ANVARIS" : "NOT THIS ONE", e.note.c_str(),
                                          e.usable ? kOrange : kMuted);
            ImGui::PopID();
            if (chosen) {
                // discChoose may refuse: the reason then shows under the heading and the browser stays.
                const std::string path = e.path;
                if (discChoose(path)) {
                    leaveBrowser();
                    return;
                }
            }
        }
    }

    heading("FOLDERS");
    const bool anyFolder = std::any_of(s_browseList.begin(), s_browseList.end(),
                                       [](const BrowseEntry& e) { return !e.file; });
    // A folder that could not be read shows its reason here in place of the plain empty message.
    if (!anyFolder) wrappedText(s_browseError.empty() ? "No folders here." : s_browseError, kMuted);
    for (size_t i = 0; i < s_browseList.size(); ++i) {
        const BrowseEntry& e = s_browseList[i];
        if (e.file) continue;
        ImGui::PushID(int(i));
        const bool open =
            e.pack ? folderRow(e.name.c_str(), "TEXTURE PACK", "A Anvaris texture pack: open it, then Use this folder.",
                               kOrange)
                   : folderRow(e.name.c_str(), "OPEN", "Open this folder.", kMuted);
        ImGui::PopID();
        if (open) {
            go = e.path;
            going = true;
        }
    }

    heading("PLACES");
    for (size_t i = 0; i < s_browsePlaces.size(); ++i) {
        const BrowseEntry& place = s_browsePlaces[i];
        // The offset keeps the first place from sharing an id with the first row of the list.
        ImGui::PushID(1000 + int(i));
        const bool open = folderRow(place.name.c_str(), "GO", place.path.c_str(), kMuted);
        ImGui::PopID();
        if (open) {
            go = place.path;
            going = true;
        }
    }

    // Tested after the rows, so stepping up wins over a folder picked in the same frame.
    if (s_in.clear && !s_browseParent.empty()) {
        go = s_browseParent;
        going = true;
    }
    if (going) browseOpen(go);
}

// Every check comes before the first change: a refused path leaves the current disc and the saved
// settings alone and only sets s_discError. An accepted one replaces the disc, clears the old
// problem and note, and is saved at once.
bool discChoose(const std::string& path) {
    // Only blanks and quotation marks: what a file manager's copied path carries around it.
    const size_t first = path.find_first_not_of(" \""), last = path.find_last_not_of(" \"");
    // With quotation marks around /a.iso, first is 1 and last is 6, which leaves the six
    // characters between them. Text of nothing but blanks and marks becomes an empty path.
    const std::string p = first == std::string::npos ? std::string() : path.substr(first, last - first + 1);
    std::string what;
    const std::string problem = discProblem(p, &what);
    if (!problem.empty()) {
        s_discError = p + ": " + problem;
        // A file name may hold any byte: one line of the log whatever it holds.
        logf("menu", "disc refused: %s", printableText(s_discError, false).c_str());
        return false;
    }
    s_discError.clear();
    // Compared before s_discPath is overwritten, because afterwards the two would always match.
    const bool same = p == s_discPath;
    s_discPath = p;
    s_discWhat = what;
    s_discProblem.clear();
    s_discNote.clear();
    s_discEdit = p;
    settings::get().disc_path = p;
    settings::save();
    // Raised only for a different disc picked over the running game. In the launcher nothing has
    // booted yet, so the choice simply applies.
    if (!same && !s_launcher) s_discChanged = true;
    logf("menu", "disc chosen: %s (%s)", printableText(p, false).c_str(), what.c_str());
    if (s_launcher) s_rowSel[0] = 0;
    return true;
}

// Only one dialog at a time: s_dialogOpen stays set until discDialogPoll has taken the answer, and
// further calls return at once.
void discDialogOpen() {
    {
        std::lock_guard<std::mutex> lock(s_dialogMutex);
        if (s_dialogOpen) return;
        s_dialogOpen = true;
    }
    // The dialog starts in the current disc's folder, then in Downloads. With neither, null leaves
    // the choice to the system.
    std::string start;
    if (!s_discPath.empty()) start = u8str(u8path(s_discPath).parent_path());
    if (start.empty()) {
        if (const char* downloads = userFolder(SDL_FOLDER_DOWNLOADS)) start = downloads;
    }
    logf("menu", "disc: file dialog");
    // Static because SDL needs the filters until the callback runs, which can be long after this
    // function has returned.
    static const SDL_DialogFileFilter kFilters[] = {
        {"GameCube disc images (.iso, .gcm, .ciso, .rvz, .wia)", "iso;gcm;ciso;rvz;wia"},
        {"All files", "*"},
    };
    // Without a dialog SDL answers at once, on this thread: the mailbox must not be held here.
    SDL_ShowOpenFileDialog(discDialogAnswer, nullptr, dialogParent(), kFilters, 2,
                           start.empty() ? nullptr : start.c_str(), false);
}

// SDL may call this on another thread, so it only fills the mailbox under the lock and leaves the
// menu's state to discDialogPoll. A null list means failure, and a list whose first entry is null
// means the player cancelled. The path is copied because SDL's list does not outlive the call.
void discDialogAnswer(void*, const char* const* files, int) {
    std::lock_guard<std::mutex> lock(s_dialogMutex);
    s_dialogDone = true;
    s_dialogFailed = files == nullptr;
    if (files != nullptr) {
        s_dialogFile = files[0] != nullptr ? files[0] : "";
    } else {
        // SDL keeps its error text per thread, so it has to be read here and not later in
        // discDialogPoll.
        const char* error = SDL_GetError();
        s_dialogErrorText = error != nullptr ? error : "";
    }
}

// Takes the answer on the menu's side. One that arrives while the disc page is closed waits in the
// mailbox until the page is open again.
void discDialogPoll() {
    if (!s_discPage) return;
    std::string file, failure;
    bool failed = false;
    {
        std::lock_guard<std::mutex> lock(s_dialogMutex);
        if (!s_dialogDone) return;
        // Both flags drop together, which lets the next dialog open. The answer is copied out
        // under the lock and used after it, so the disc check and the saving of settings never
        // hold up the callback.
        s_dialogDone = s_dialogOpen = false;
        failed = s_dialogFailed;
        if (failed)
            failure = s_dialogErrorText;
        else
            file = s_dialogFile;
    }
    if (failed) {
        s_discError = "No file dialog here (" + failure + "): use Find it below.";
        logf("menu", "disc: file dialog failed: %s", failure.c_str());
    } else if (!file.empty()) {
        discChoose(file);
    }
}

void openUrl(const std::string& url) {
    if (SDL_OpenURL(url.c_str()))
        logf("menu", "opened %s", url.c_str());
    else
        logf("menu", "cannot open %s: %s", url.c_str(), SDL_GetError());
}

}  // namespace rt::gfx
