/*
 * Picks the user folder once and remembers how it was chosen. The command-line folder wins over
 * the environment variable, and SDL's preference folder serves when neither is given or the chosen
 * one cannot be made.
 */
#include "rt/user_dir.h"

#include <SDL3/SDL_filesystem.h>
#include <SDL3/SDL_stdinc.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace rt::mods {

namespace {

std::string s_dataArg;
bool s_dataGiven = false;
std::string s_dataNote;

std::string resolve() {
    std::string candidate, source;
    if (!s_dataArg.empty()) {
        candidate = s_dataArg;
        source = "--data";
    } else if (const char* d = getenv("DOVRIK_DATA"); d && *d) {
        candidate = d;
        source = "Dovrik's data folder";
    }
    std::string dir;
    if (!candidate.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(candidate, ec);  // failures show in the check below
        if (std::filesystem::is_directory(candidate, ec)) {
            dir = candidate;
            // back() is valid because the candidate is not empty here; callers can append file
            // names directly.
            if (dir.back() != '/') dir += '/';
            s_dataGiven = true;
            s_dataNote = "user folder: " + dir + " (" + source + ")";
        } else {
            // A --data folder that fails does not fall back to Dovrik's: the player asked for this one.
            s_dataNote = "user folder: cannot make " + candidate + " (" + source + "): the usual one instead";
        }
    }
    if (dir.empty()) {
        if (char* pref = SDL_GetPrefPath(nullptr, "Corvane")) {
            dir = pref;
            SDL_free(pref);
        }
    }
    return dir;
}

}  // namespace

void setDataDir(const std::string& path) { s_dataArg = path; }

std::string userDir() {
    // The static runs resolve() on the first call only, so a later setDataDir changes nothing.
    static const std::string dir = resolve();
    return dir;
}

bool dataDirGiven() {
    // Called for its effect: s_dataGiven is set only while the folder is being resolved.
    userDir();
    return s_dataGiven;
}

std::string userDirNote() {
    userDir();
    return s_dataNote;
}

bool portable() { return false; }

}  // namespace rt::mods
