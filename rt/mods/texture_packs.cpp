/*
 * Finds texture pack folders, registers their textures with Kiln's replacement registry and keeps
 * a list of what was loaded. The loader gathers candidate folders from the textures directory and
 * the settings, drops repeats, registers each remaining folder, then publishes the new list under
 * the mutex and may start a prefetch. Turning packs off by setting unregisters them, while the
 * hotkey normally only moves the registry's priority floor, so hidden packs stay loaded.
 * texturesInit must run first: until then enabling, reloading and toggling do nothing. A per-frame
 * hook adds Kiln's statistics to atomic counters, and a separate folder walk explains packs that
 * registered nothing.
 */
#include "rt/mods/texture_packs.h"

#include "kiln/gx/texture.h"
#include "kiln/texture/texture_replacement.h"
#include "rt/log.h"
#include "rt/settings.h"
#include "rt/user_dir.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <utility>

namespace rt::mods {

namespace {

namespace fs = std::filesystem;

constexpr const char* kIds[] = {"GKVE52", "GKVP52", "GKVJ71"};
constexpr const char* kGameCode = "GKV";
constexpr const char* kMarkers[] = {"GKVE52.txt", "GKVP52.txt", "GKVJ71.txt", "GKV.txt", "all.txt"};
constexpr int32_t kShownFloor = INT32_MIN;
// The floor works as a switch because pack priority 0 lies below 1 and far above INT32_MIN, so
// moving it hides or shows every pack without touching the registrations.
constexpr int32_t kHiddenFloor = 1;  // packs register at 0; the prompts' 1000 stays above it
// These two limits bound the walk in emptyPackNote, which enters linked folders and could
// otherwise follow a link to a parent again and again.
constexpr uint64_t kNoteEntries = 50'000;
constexpr int kNoteDepth = 32;
constexpr uint64_t kFallbackBudget = uint64_t{4} << 30;

std::vector<PackInfo> s_packs;
// Holds the registrations that unload must hand back to Kiln. A group has to stay here for as long
// as its pack is registered.
std::vector<kiln::texture::ReplacementGroup> s_groups;
// The GX worker reads the packs (the prompt banner's file lookup) while the main thread may rebuild them: every
// change of s_packs and every read off the main thread holds this lock.
std::mutex s_packsMutex;
// Copy of s_packs.size() that textureFrame can test without taking the lock.
std::atomic<size_t> s_packCount{0};
// Set by texturesInit and cleared by detail::reset; the functions that load or toggle packs check
// it first.
bool s_kiln = false;
bool s_packsHidden = false;
// The first three are running totals that grow until detail::reset; s_pending is the latest level
// and is overwritten.
std::atomic<uint64_t> s_hits{0}, s_published{0}, s_publishedBytes{0}, s_pending{0};
// A negative value means the figure is asked from the system; see detail::prefetchBudget.
long s_pagesOverride = -1, s_pageSizeOverride = -1;

// Folds ASCII letters only and ignores the locale, so bytes of UTF-8 names pass through unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool sameText(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lower(x) == lower(y);
           });
}

// CVN_INPUT counts as soon as it is present, whatever its value, while the other two go through
// envFlag.
bool automated() { return envFlag("CVN_BACKGROUND") || envFlag("CVN_HEADLESS") || std::getenv("CVN_INPUT"); }

// The error_code overload turns a missing or unreadable path into false instead of an exception.
bool isDirectory(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

bool isMarker(const std::string& name) {
    return std::any_of(std::begin(kMarkers), std::end(kMarkers), [&](const char* m) { return sameText(name, m); });
}

// "1 archive", "0 folders".
std::string countPhrase(uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

void setFloor(int32_t floor) { kiln::texture::set_replacement_priority_floor(floor); }

// The only place that assigns s_packs, which keeps the list and its atomic count in step. The
// argument is moved in, so callers must read what they need from it beforehand.
void publish(std::vector<PackInfo> packs) {
    std::lock_guard lock(s_packsMutex);
    s_packs = std::move(packs);
    s_packCount.store(s_packs.size(), std::memory_order_relaxed);
}

// Empties the published list first, so lookups on other threads stop finding packs before their
// registrations go. The groups are cleared last because the loop still needs them. Calling it with
// nothing loaded is harmless to the list, as load does on a first run.
void unload() {
    publish({});
    for (const kiln::texture::ReplacementGroup& group : s_groups) kiln::texture::unregister_replacements(group);
    kiln::texture::clear_prefetched_replacements();
    s_groups.clear();
}

std::string ownFolder() {
    if (const char* dir = std::getenv("CVN_TEXTURES_DIR")) return dir;  // present counts, even empty
    // Automated runs skip the user's own folder unless CVN_TEXTURES asks for it. The folder from
    // the settings is not affected by this and is still considered in load.
    if (automated() && !envFlag("CVN_TEXTURES")) return {};
    return texturesDir();
}

// Rebuilds everything from scratch. It does not check custom_textures itself; the callers decide
// whether packs are wanted.
void load() {
    unload();
    struct Candidate {
        std::string path;
        bool chosen;
    };
    std::vector<Candidate> candidates;
    if (const std::string own = ownFolder(); !own.empty()) {
        for (std::string& folder : packFolders(own)) candidates.push_back({std::move(folder), false});
    }
    const std::string& setting = settings::get().textures_folder;
    if (!setting.empty()) {
        std::string folder;
        // A result of 0 means the folder does not exist and leaves the string unset. Other results
        // fill in the folder to register, which may be a game folder inside the one the user
        // named.
        if (textureFolderKind(setting, &folder) > 0) candidates.push_back({std::move(folder), true});
        else logf("mods", "texture folder %s: not found", setting.c_str());
    }
    std::vector<PackInfo> packs;
    for (size_t i = 0; i < candidates.size(); ++i) {
        const Candidate& c = candidates[i];
        // Looks only at earlier candidates, so the first occurrence is registered and later ones
        // are not. Registering a folder twice would also list and count its textures twice.
        const bool seen = std::any_of(candidates.begin(), candidates.begin() + long(i),
                                      [&](const Candidate& earlier) { return sameText(earlier.path, c.path); });
        if (seen) {
            for (PackInfo& p : packs) {
                // If the chosen folder was already found in the textures directory, the existing
                // entry takes over the mark.
                if (c.chosen && sameText(p.path, c.path)) p.chosen = true;
            }
            continue;
        }
        // One priority for all packs: the registry's tie rule lets the later registration (the chosen folder) win.
        kiln::texture::ReplacementGroup group = kiln::texture::load_replacement_directory(fs::path(c.path), {0});
        // The count has to be taken before the group is moved into s_groups below.
        PackInfo pack{c.path, group.registrations.size(), c.chosen, {}};
        if (pack.textures == 0) pack.note = emptyPackNote(c.path);
        logf("mods", "texture pack %s: %zu textures%s%s%s", c.path.c_str(), group.registrations.size(),
             c.chosen ? " (chosen folder)" : "", pack.note.empty() ? "" : " - ", pack.note.c_str());
        s_groups.push_back(std::move(group));
        packs.push_back(std::move(pack));
    }
    // Must be read before publish moves the vector away.
    const bool any = !packs.empty();
    publish(std::move(packs));
    if (settings::get().prefetch_textures && any) kiln::texture::prefetch_replacements(detail::prefetchBudget());
}

// Restores the floor after a hotkey hide, so that packs loaded next are visible. Does nothing when
// they are already shown.
void showAgain() {
    if (!s_packsHidden) return;
    s_packsHidden = false;
    setFloor(kShownFloor);
}

}  // namespace

std::string texturesDir() { return userDir() + "textures/"; }

// Returns the packs under a root: first the full-ID folders in kIds order, then the folder named
// by the short code if no ID folder exists, then top-level folders holding a marker file at any
// depth. A missing or empty root gives an empty list.
std::vector<std::string> packFolders(const std::string& root) {
    std::vector<std::string> out;
    if (root.empty() || !isDirectory(root)) return out;
    const fs::path base(root);
    // Normalises the path and drops repeats, since a folder found by its ID may also contain a
    // marker file.
    auto add = [&](const fs::path& folder) {
        std::string text = folder.lexically_normal().string();
        if (std::none_of(out.begin(), out.end(), [&](const std::string& o) { return sameText(o, text); })) {
            out.push_back(std::move(text));
        }
    };
    for (const char* id : kIds) {
        if (isDirectory(base / id)) add(base / id);
    }
    if (out.empty() && isDirectory(base / kGameCode)) add(base / kGameCode);
    // Linked folders are not entered, so links to "." or "/" cannot make the walk endless.
    std::error_code ec;
    fs::recursive_directory_iterator it(base, fs::directory_options::skip_permission_denied, ec);
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        std::error_code typeError;
        const bool regular = it->is_regular_file(typeError);
        if (typeError) break;  // a dangling link: what was found so far stays
        if (!regular || !isMarker(it->path().filename().string())) continue;
        const fs::path relative = it->path().lexically_relative(base);
        // The top-level folder is added, not the one holding the marker: "PackA/sub/GKV.txt" has
        // three parts and adds "PackA". A marker directly in the root has one part and is ignored,
        // so the root itself never becomes a pack.
        if (std::distance(relative.begin(), relative.end()) >= 2) add(base / *relative.begin());
    }
    return out;
}

// Returns 0 if the folder does not exist, 1 if it is itself a game folder, 2 if it contains one,
// and 3 for any other folder, which is then used as it is. The out string is written only for
// results above 0 and may be null.
int textureFolderKind(const std::string& folder, std::string* out) {
    if (folder.empty() || !isDirectory(folder)) return 0;
    fs::path path = fs::path(folder).lexically_normal();
    // A trailing slash leaves the filename empty: "packs/GKV/" becomes "packs/GKV", so the name
    // test below sees "GKV". The root path is kept because it has no name to expose.
    if (!path.has_filename() && path != path.root_path()) path = path.parent_path();
    const std::string last = path.filename().string();
    const bool named = sameText(last, kGameCode) ||
                       std::any_of(std::begin(kIds), std::end(kIds), [&](const char* id) { return sameText(last, id); });
    if (named) {
        if (out != nullptr) *out = path.string();
        return 1;
    }
    for (const char* id : kIds) {
        if (isDirectory(path / id)) {
            if (out != nullptr) *out = (path / id).string();
            return 2;
        }
    }
    if (isDirectory(path / kGameCode)) {
        if (out != nullptr) *out = (path / kGameCode).string();
        return 2;
    }
    if (out != nullptr) *out = path.string();
    return 3;
}

void texturesInit() {
    s_kiln = true;
    if (settings::get().custom_textures) load();
}

void setTexturesEnabled(bool on) {
    if (!s_kiln) return;
    // Clears a hotkey hide in both directions, so a later load does not start out invisible.
    showAgain();
    if (on) load();
    else unload();
}

void reloadTextures() {
    if (s_kiln && settings::get().custom_textures) load();
}

// Returns the message to display. With the setting off it turns the setting on, saves it and loads
// the packs; with it on it only flips visibility and saves nothing, so a hide does not outlast the
// session.
std::string toggleTexturesShown() {
    if (!s_kiln) return "TEXTURE PACKS: NOT AVAILABLE";
    settings::Settings& s = settings::get();
    if (!s.custom_textures) {
        s.custom_textures = true;
        settings::save();
        showAgain();
        load();
        logf("mods", "texture packs: turned on by the hotkey");
        // load has finished rebuilding the list by now, so an empty one means no pack folder was
        // found.
        return s_packs.empty() ? "NO TEXTURE PACK FOUND" : "TEXTURE PACKS ON";
    }
    if (s_packs.empty()) return "NO TEXTURE PACK FOUND";
    s_packsHidden = !s_packsHidden;
    setFloor(s_packsHidden ? kHiddenFloor : kShownFloor);
    logf("mods", "texture packs %s by the hotkey", s_packsHidden ? "hidden" : "shown");
    return s_packsHidden ? "TEXTURE PACKS OFF" : "TEXTURE PACKS ON";
}

bool texturesHidden() { return s_packsHidden; }

// Hands out a reference without the lock, so it is for the main thread only, and the next load or
// unload changes its contents.
const std::vector<PackInfo>& loadedPacks() { return s_packs; }

uint64_t loadedTextureCount() {
    std::lock_guard lock(s_packsMutex);
    uint64_t total = 0;
    for (const PackInfo& p : s_packs) total += p.textures;
    return total;
}

// Returns the first file whose name matches without regard to case, searching packs in load order,
// or an empty string if there is none.
std::string findPackFile(const std::string& name) {
    std::vector<std::string> folders;
    {
        // The walks run outside the lock: a reload must not wait for them.
        std::lock_guard lock(s_packsMutex);
        for (const PackInfo& p : s_packs) folders.push_back(p.path);
    }
    for (const std::string& folder : folders) {
        std::error_code ec;
        fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
        for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
            std::error_code typeError;
            const bool regular = it->is_regular_file(typeError);
            // Ends the walk of this pack only; the search goes on with the next one.
            if (typeError) break;
            if (regular && sameText(it->path().filename().string(), name)) return it->path().string();
        }
    }
    return {};
}

// Meant to be called twice per frame, because hits are read before the frame ends and load figures
// after it. With no packs, or no statistics from Kiln, the counters keep their values.
void textureFrame(bool afterFrameEnd) {
    if (s_packCount.load(std::memory_order_relaxed) == 0) return;
    const kiln::gx::TextureStats* stats = kiln::gx::texture_stats();
    if (stats == nullptr) return;
    if (!afterFrameEnd) {
        s_hits.fetch_add(stats->replacementHits, std::memory_order_relaxed);
        return;
    }
    s_published.fetch_add(stats->replacementsLoaded, std::memory_order_relaxed);
    s_publishedBytes.fetch_add(stats->replacementBytesLoaded, std::memory_order_relaxed);
    s_pending.store(stats->replacementsLoading, std::memory_order_relaxed);
}

// Megabytes are rounded down, so 3,000,000 bytes show as 2 MiB. Four 20-digit numbers and the
// fixed text still fit the 160 bytes.
std::string textureStats() {
    char line[160];
    snprintf(line, sizeof line, "replacements: %llu bound, %llu loaded (%llu MiB), %llu loading",
             (unsigned long long)s_hits.load(std::memory_order_relaxed),
             (unsigned long long)s_published.load(std::memory_order_relaxed),
             (unsigned long long)(s_publishedBytes.load(std::memory_order_relaxed) / 1'048'576),
             (unsigned long long)s_pending.load(std::memory_order_relaxed));
    return line;
}

// Walks the folder with an explicit stack, sorts its files into kinds and words the most telling
// finding: tex1_ files first, then archives, then other images, then an empty folder or unrelated
// files.
std::string emptyPackNote(const std::string& folder) {
    uint64_t examined = 0, folders = 0, others = 0, archives = 0, dolphin = 0, images = 0, unreadable = 0;
    std::string firstArchive, firstUnreadable;
    std::vector<std::pair<fs::path, int>> stack{{fs::path(folder), 0}};
    bool stop = false;
    while (!stack.empty() && !stop) {
        const auto [dir, depth] = stack.back();
        stack.pop_back();
        std::error_code ec;
        // Without permission the iterator starts at its end and reports nothing: such a folder lists as empty.
        fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
        for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
            if (examined >= kNoteEntries) {
                stop = true;
                break;
            }
            ++examined;
            std::error_code typeError;
            if (it->is_directory(typeError)) {
                ++folders;
                // The pack folder has depth 0, so folders down to depth 32 are listed; deeper ones
                // are counted but not opened.
                if (depth < kNoteDepth) stack.emplace_back(it->path(), depth + 1);
                continue;
            }
            const std::string name = it->path().filename().string();
            std::string ext = it->path().extension().string();
            std::transform(ext.begin(), ext.end(), ext.begin(), lower);
            if (ext == ".7z" || ext == ".zip" || ext == ".rar") {
                if (archives++ == 0) firstArchive = name;
            } else if (ext == ".dds" || ext == ".png") {
                // The comparison ignores case and the extension was lowered above, so "TEX1_a.DDS"
                // counts as a Dolphin texture.
                if (name.size() >= 6 && sameText(name.substr(0, 5), "tex1_")) ++dolphin;
                else ++images;
            } else {
                ++others;
            }
        }
        // Covers both a folder that could not be opened and one whose listing broke off; the
        // entries read before that stay counted.
        if (ec && !stop) {
            if (unreadable++ == 0) firstUnreadable = dir.string();
        }
    }
    std::string note;
    if (dolphin > 0) {
        note = countPhrase(dolphin, "texture file (tex1_...) is", "texture files (tex1_...) are") +
               " in it, but none could be registered";
        // Names are blamed only when every visited folder could be read; otherwise the suffix
        // about unreadable folders gives another possible cause.
        if (unreadable == 0) note += " (their names are not in Dolphin's format)";
    } else if (archives > 0) {
        note = "it holds " + countPhrase(archives, "archive", "archives") + " (" + firstArchive +
               (archives > 1 ? ", ..." : "") + "): unpack the pack into this folder";
    } else if (images > 0) {
        note = "it holds " + countPhrase(images, ".dds / .png file", ".dds / .png files") +
               ", none named like a Dolphin texture (tex1_...)";
    } else if (folders == 0 && others == 0 && unreadable == 0) {
        return "the folder is empty";
    } else {
        note = "no .dds or .png files in it (" + countPhrase(folders, "folder", "folders") + ", " +
               countPhrase(others, "other file", "other files") + ")";
    }
    if (unreadable > 0) {
        note += "; " + countPhrase(unreadable, "folder", "folders") + " could not be read (" + firstUnreadable +
                "): a path too long for Windows, or no permission";
    }
    return note;
}

namespace detail {

// Replaces the system's memory figures for prefetchBudget; a negative value brings the real one
// back.
void setMemoryFigures(long pages, long pageSize) {
    s_pagesOverride = pages;
    s_pageSizeOverride = pageSize;
}

// Half of physical memory: 4,194,304 pages of 4,096 bytes are 16 GiB and give 8 GiB. A failed
// sysconf returns -1 and leads to the 4 GiB fallback, as does an override of 0. Widening before
// the multiplication keeps the product from overflowing a 32-bit long.
uint64_t prefetchBudget() {
    const long pages = s_pagesOverride >= 0 ? s_pagesOverride : sysconf(_SC_PHYS_PAGES);
    const long pageSize = s_pageSizeOverride >= 0 ? s_pageSizeOverride : sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return kFallbackBudget;
    return uint64_t(pages) * uint64_t(pageSize) / 2;
}

// Returns the module to its state before texturesInit, which has to run again before packs can be
// loaded.
void reset() {
    unload();
    showAgain();
    s_kiln = false;
    s_hits = s_published = s_publishedBytes = s_pending = 0;
    s_pagesOverride = s_pageSizeOverride = -1;
}

}  // namespace detail

}  // namespace rt::mods
