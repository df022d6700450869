/*
 * Keeps the player's settings in one live object and carries them between it, settings.ini and the
 * environment. A single key table drives both directions: parseLine finds a key by name and calls
 * its reader, while fileText walks the same table and calls each writer. loadFrom applies its
 * sources one over the other, the environment last, and notes in s_path and s_unreadable what it
 * found. saveTo depends on those two notes, so a load has to come first; until then s_path is
 * empty and save writes nothing. The word lists serve the reader, the writer and the log alike,
 * which keeps a saved word readable at the next start.
 */
#include "rt/settings.h"

#include "rt/atomic_file.h"
#include "rt/log.h"
#include "rt/user_dir.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace rt::settings {

namespace {

// Starts with the defaults from the structure's own initialisers; loading only changes fields on
// top of them and never resets the object.
Settings s_settings;
// Empty means this run has no settings file, and save() then returns false without touching the
// disk.
std::string s_path;
bool s_unreadable = false;  // a file is at s_path but could not be read

// The position is the hotkey action, the same index as in hotkey_pad and hotkey_keys: 0 is
// save_state with F5, 1 is load_state with F8. Reordering the names alone would hand a player's
// saved chords to other actions.
constexpr std::array<const char*, kHotkeyCount> kHotkeyNames{"save_state",    "load_state",      "next_slot",
                                                             "previous_slot", "toggle_textures", "commentary"};

// In these lists a word's position is its enum value, so "5.1" at 2 is Surround51. Keep them in
// step with the enums; the first word also stands in for a value out of range.
constexpr std::array<const char*, 4> kSpeakersWords{"auto", "stereo", "5.1", "7.1"};
constexpr std::array<const char*, 8> kGameLanguageWords{"disc",   "english", "british", "french",
                                                        "german", "italian", "spanish", "japanese"};
constexpr std::array<const char*, 5> kButtonPromptsWords{"auto", "xbox", "playstation", "switch", "gamecube"};
constexpr std::array<const char*, 3> kStickCurveWords{"smooth", "linear", "gamecube"};

// One value as every rule may want it: the text, the number strtol reads from it, and the boolean.
struct Value {
    std::string text;
    int32_t num = 0;
    bool flag = false;
};

using ReadFn = void (*)(Settings&, const Value&, int index);
using WriteFn = std::string (*)(const Settings&, int index);

// One row of the table that ties a name in the file to a field. The reader and writer are plain
// function pointers, so what differs between rows of the same kind is baked in as template
// arguments or passed as index.
struct Key {
    std::string name;
    // The text carries its own leading "#", which is what makes parseLine skip it when the file is
    // read back.
    const char* comment;  // the line written before the key, or null
    ReadFn read;
    WriteFn write;        // null: read but never written
    int index = 0;        // the mouse button or hotkey action
};

// Takes the field's type out of a pointer to member, so the enum readers can turn a plain number
// into the right enum. The general form stays undefined, so using it on anything else fails to
// compile.
template <class M>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
    using type = T;
};

// Any text readFlag does not know turns the setting off; it does not leave the old value in place.
template <bool Settings::*F>
void readBool(Settings& s, const Value& v, int) {
    s.*F = v.flag;
}
template <bool Settings::*F>
std::string writeBool(const Settings& s, int) {
    return s.*F ? "1" : "0";
}

template <std::string Settings::*F>
void readText(Settings& s, const Value& v, int) {
    s.*F = v.text;
}
template <std::string Settings::*F>
std::string writeText(const Settings& s, int) {
    return s.*F;
}

// Out-of-range numbers move to the nearest limit: volume=150 gives 100, volume=-5 gives 0. Text
// without a number counts as 0 and is clamped too, so stick_sensitivity=abc gives 25.
template <int32_t Settings::*F, int32_t Lo, int32_t Hi>
void readClamped(Settings& s, const Value& v, int) {
    s.*F = std::clamp(v.num, Lo, Hi);
}
// The cast lets the same writer serve integer fields and enums, since std::to_string does not take
// an enum class.
template <auto F>
std::string writeNumber(const Settings& s, int) {
    return std::to_string(static_cast<int32_t>(s.*F));
}

// An enum given by its number: 0..Max taken, anything else leaves the field as it was.
template <auto F, int32_t Max>
void readEnumNumber(Settings& s, const Value& v, int) {
    // Max comes from the key table and has to follow the enum when a value is added, or the new
    // value is ignored on reading. With a Max of 4, resolution=7 changes nothing.
    if (v.num >= 0 && v.num <= Max) s.*F = typename MemberOf<decltype(F)>::type(v.num);
}

// An enum given by its word: only the exact words count.
template <auto F, const auto& Words>
void readWord(Settings& s, const Value& v, int) {
    // The index of the matching word becomes the enum value. The comparison is case-sensitive, and
    // an unknown word leaves the field alone without a log line.
    for (size_t i = 0; i < Words.size(); ++i)
        if (v.text == Words[i]) s.*F = typename MemberOf<decltype(F)>::type(i);
}
// Name is one of the public name functions, so the file receives exactly the words that readWord
// compares against.
template <auto F, auto Name>
std::string writeWord(const Settings& s, int) {
    return Name(s.*F);
}

// Only 1 and 4 can result: 2 and 3 drop to 1, and 8 comes down to 4.
void readMsaa(Settings& s, const Value& v, int) { s.msaa = v.num >= 4 ? 4 : 1; }

// Rounds down to the nearest supported step, so 12 becomes 8 and anything below 2, negative
// numbers included, becomes 1.
void readAnisotropy(Settings& s, const Value& v, int) {
    s.anisotropy = v.num >= 16 ? 16 : v.num >= 8 ? 8 : v.num >= 4 ? 4 : v.num >= 2 ? 2 : 1;
}

// settings.ini numbers match the window 5 and 48:9 6, the other way round from memory.
Aspect aspectFromFile(int32_t n) { return n == 5 ? Aspect::MatchWindow : n == 6 ? Aspect::R48x9 : Aspect(n); }

// The range check comes first because aspectFromFile casts other numbers straight to the enum.
void readAspect(Settings& s, const Value& v, int) {
    if (v.num >= 0 && v.num <= 6) s.aspect = aspectFromFile(v.num);
}
// The reverse of aspectFromFile: MatchWindow is 6 in memory and goes out as 5, 48:9 is 5 in memory
// and goes out as 6. Change both together, or a save followed by a load swaps the two aspects.
std::string writeAspect(const Settings& s, int) {
    const auto n = static_cast<int32_t>(s.aspect);
    return std::to_string(n == 5 ? 6 : n == 6 ? 5 : n);
}

// Only an exact entry of kFpsChoices is taken; fps=100 is not rounded and leaves the previous
// value.
void readFps(Settings& s, const Value& v, int) {
    if (std::find(kFpsChoices.begin(), kFpsChoices.end(), v.num) != kFpsChoices.end()) s.fps = v.num;
}

// The older form of button_prompts: Xbox-style buttons or the GameCube's own.
void readXboxButtons(Settings& s, const Value& v, int) {
    // Lines apply in file order, so when a file holds both this key and button_prompts the later
    // one decides.
    s.button_prompts = v.flag ? ButtonPrompts::Auto : ButtonPrompts::GameCube;
}

// An empty value is valid, because the first entry of kMouseTargets has an empty word:
// "mouse_left=" makes the button press nothing. An unknown word is logged and the earlier binding
// stays.
void readMouse(Settings& s, const Value& v, int i) {
    for (const MouseTarget& t : kMouseTargets) {
        if (v.text == t.word) {
            s.mouse_buttons[i] = v.text;
            return;
        }
    }
    logf("config", "mouse_%s: unknown target '%s'", kMouseButtonNames[i], v.text.c_str());
}
std::string writeMouse(const Settings& s, int i) { return s.mouse_buttons[i]; }

// Chords are taken as they come, with no check of the button or key names in them.
void readHotkeyPad(Settings& s, const Value& v, int i) { s.hotkey_pad[i] = v.text; }
std::string writeHotkeyPad(const Settings& s, int i) { return s.hotkey_pad[i]; }
void readHotkeyKeys(Settings& s, const Value& v, int i) { s.hotkey_keys[i] = v.text; }
std::string writeHotkeyKeys(const Settings& s, int i) { return s.hotkey_keys[i]; }

// The key is the field's own name, so the file and the structure cannot drift apart.
#define CVN_BOOL(k, c) Key{#k, c, readBool<&Settings::k>, writeBool<&Settings::k>}
#define CVN_TEXT(k, c) Key{#k, c, readText<&Settings::k>, writeText<&Settings::k>}
// The limits apply on reading only. A value set out of range in memory is written as it is and
// clamped at the next load.
#define CVN_CLAMPED(k, lo, hi, c) Key{#k, c, readClamped<&Settings::k, lo, hi>, writeNumber<&Settings::k>}
#define CVN_ENUM_NUMBER(k, max, c) Key{#k, c, readEnumNumber<&Settings::k, max>, writeNumber<&Settings::k>}
#define CVN_WORD(k, words, name, c) Key{#k, c, readWord<&Settings::k, words>, writeWord<&Settings::k, name>}

// Every key in file order, each with the comment line written before it.
std::vector<Key> buildKeys() {
    // This order is the order of the written file, so a key without a comment of its own appears
    // under the last comment before it. parseLine stops at the first row with a matching name, so
    // names have to be unique.
    std::vector<Key> keys{
        CVN_TEXT(disc_path, "# your Anvaris disc image (chosen in the launcher); empty: one next to Corvane, else it asks"),
        CVN_BOOL(launcher, "# the launcher (these settings before the game starts); 0: straight into the game"),
        CVN_BOOL(fullscreen, nullptr),
        CVN_ENUM_NUMBER(resolution, 4, "# 0 window size, 1 480p, 2 960p, 3 1440p, 4 2160p (4K)"),
        Key{"msaa", "# multisample anti-aliasing: 1 off, 4 (4x); from the next start", readMsaa,
            writeNumber<&Settings::msaa>},
        Key{"anisotropy", "# anisotropic filtering forced on: 1 off (the game's own), 2, 4, 8, 16", readAnisotropy,
            writeNumber<&Settings::anisotropy>},
        Key{"aspect", "# 0 4:3, 1 16:9, 2 16:10, 3 21:9, 4 32:9, 6 48:9, 5 match the window (at most 52:9)",
            readAspect, writeAspect},
        Key{"fps", nullptr, readFps, writeNumber<&Settings::fps>},
        CVN_BOOL(vsync, "# frames shown in step with the display's refresh (no tearing, a little more input lag)"),
        CVN_BOOL(show_fps, nullptr),
        CVN_BOOL(ubershaders, "# a generic shader draws objects whose own shader is still compiling (no pop-in)"),
        CVN_BOOL(precompile_shaders, "# every shader this PC has seen compiled before the game starts (0: start at "
                                     "once, shaders compile in play)"),
        CVN_BOOL(full_cpu_speed,
                 "# SteamOS: the CPU at full speed while the game runs (the governor \"performance\")"),
        CVN_BOOL(hud_edges, nullptr),
        CVN_BOOL(tile_menus, nullptr),
        CVN_BOOL(cinematic_bars, nullptr),
        CVN_BOOL(game_dither, "# the game's own dither pattern (made for 640x480: a grid at higher resolutions)"),
        CVN_CLAMPED(volume, 0, 100, "# master volume 0..100"),
        CVN_BOOL(background_audio, nullptr),
        CVN_BOOL(check_updates, "# ask GitHub for a newer release at start (the menu offers to install it)"),
        CVN_BOOL(discord_presence, "# Discord Rich Presence: your Discord profile shows the mission (through the "
                                   "Discord app on this PC)"),
        CVN_WORD(speakers, kSpeakersWords, speakersName,
                 "# auto (the system's speaker setup), stereo (Pro Logic II matrix-encoded), 5.1 or 7.1"),
        CVN_WORD(game_language, kGameLanguageWords, gameLanguageName,
                 "# the European and Japanese discs' text: disc (its own), english, british, french, german, "
                 "italian, spanish, japanese"),
        CVN_BOOL(skip_logos, nullptr),
        CVN_BOOL(skip_cutscenes, nullptr),
        CVN_BOOL(mission_time_no_cutscenes, "# the results screen's mission time (and medal) without the time "
                                            "cutscenes took (the game counts it)"),
        CVN_BOOL(fast_disc,
                 "# disc reads at SSD speed rather than the GameCube drive's 3 MB/s (shorter loading)"),
        CVN_BOOL(invincible, nullptr),
        CVN_BOOL(infinite_lives, nullptr),
        CVN_BOOL(infinite_ammo, nullptr),
        CVN_BOOL(perfect_stats, nullptr),
        CVN_BOOL(all_craft,
                 "# every craft a mission allows in its hangar (the craft passcodes and medal rewards)"),
        CVN_BOOL(custom_textures, "# texture packs in the textures folder next to this file (Dolphin's format)"),
        CVN_BOOL(prefetch_textures,
                 "# texture packs loaded into memory before the game starts (up to half the RAM)"),
        CVN_TEXT(textures_folder, "# another folder whose texture packs load too (the folder holding GKVE52, or "
                                  "GKVE52 itself); empty: none"),
        CVN_WORD(button_prompts, kButtonPromptsWords, buttonPromptsName,
                 "# on-screen button prompts: auto (PlayStation symbols for a PlayStation controller, else Xbox), "
                 "xbox, playstation, gamecube"),
        CVN_CLAMPED(stick_deadzone, 0, 50,
                    "# controller sticks: a round deadzone in % of the travel (0-50, both sticks), the control "
                    "stick's sensitivity in % (25-200)"),
        CVN_CLAMPED(stick_sensitivity, 25, 200, nullptr),
        CVN_CLAMPED(cstick_deadzone, 0, 50,
                    "# the C-stick (the controller's right stick): deadzone 0..50, sensitivity 25..200"),
        CVN_CLAMPED(cstick_sensitivity, 25, 200, nullptr),
        CVN_WORD(stick_curve, kStickCurveWords, stickCurveName,
                 "# how turning follows the control stick: smooth, linear or gamecube (the game's own curve)"),
        CVN_ENUM_NUMBER(gyro, 4, "# gyro aiming in flight: 0 off, 1 always, 2 while the button is held, 3 the "
                                 "button toggles it, 4 off while held"),
        CVN_BOOL(bumper_clicks, "# the triggers' clicks (full boost / brake) on LB / RB, the triggers analog "
                                "only, Z on the right stick click"),
        CVN_CLAMPED(trigger_half, 10, 90,
                    "# percent (10-90) of a trigger's range the half-press bindings (L / R TRIGGER HALF) give"),
        CVN_BOOL(invert_y, nullptr),
        CVN_BOOL(gc_menu_b_back, "# a GameCube controller in the menus: 1 = B goes back and X clears, 0 = by "
                                 "position like other controllers"),
        CVN_TEXT(gyro_button, "# SDL gamepad button name: misc3 / misc4 the Steam Deck's left / right stick "
                              "touch, paddle1-4 R4 L4 R5 L5"),
        CVN_CLAMPED(gyro_speed_x, 10, 400, "# percent (10-400): turning (left / right) and pitch (up / down)"),
        CVN_CLAMPED(gyro_speed_y, 10, 400, nullptr),
        CVN_BOOL(gyro_invert_y, nullptr),
        CVN_BOOL(mouse_aim, "# mouse aiming in flight (the pointer locked to the window), speed in percent"),
        CVN_CLAMPED(mouse_speed, 10, 400, nullptr),
        CVN_BOOL(mouse_invert_y, nullptr),
    };
    // The button's index travels in the row, which lets one reader and one writer serve all the
    // mouse keys. Only the first row carries the comment, as it describes the whole group.
    for (int i = 0; i < kMouseButtonCount; ++i) {
        keys.push_back(Key{std::string("mouse_") + kMouseButtonNames[i],
                           i == 0 ? "# what the mouse's buttons press while it aims: a, b, x, y, z, l, r, lhalf, "
                                    "rhalf, start, up, down, left, right or nothing"
                                  : nullptr,
                           readMouse, writeMouse, i});
    }
    // Added after the loop rather than in the first list so that the mouse button keys stay next
    // to the other mouse settings in the file.
    keys.insert(keys.end(), {
        CVN_BOOL(achievements,
                 "# RetroAchievements (softcore): the account and its login token (not the password)"),
        CVN_TEXT(ra_user, nullptr),
        CVN_TEXT(ra_token, nullptr),
        CVN_BOOL(ra_notifications, nullptr),
        CVN_BOOL(ra_encore, nullptr),
        CVN_CLAMPED(state_slot, 1, 8, "# save states: the slot (1-8) and the hotkeys, buttons or keys held "
                                      "together (SDL names, \" + \" between)"),
    });
    // Each action gets two rows with the same index, for example hotkey_save_state_pad and
    // hotkey_save_state_keys.
    for (int i = 0; i < kHotkeyCount; ++i) {
        const std::string base = std::string("hotkey_") + kHotkeyNames[i];
        keys.push_back(Key{base + "_pad", nullptr, readHotkeyPad, writeHotkeyPad, i});
        keys.push_back(Key{base + "_keys", nullptr, readHotkeyKeys, writeHotkeyKeys, i});
    }
    // Without a writer the key is accepted from an existing file but left out of the next save,
    // where button_prompts carries the choice on.
    keys.push_back(Key{"xbox_buttons", nullptr, readXboxButtons, nullptr});
    return keys;
}

#undef CVN_BOOL
#undef CVN_TEXT
#undef CVN_CLAMPED
#undef CVN_ENUM_NUMBER
#undef CVN_WORD

// Built at the first call and kept for the rest of the run, so the reference stays valid and later
// lookups cost no rebuild.
const std::vector<Key>& keys() {
    static const std::vector<Key> k = buildKeys();
    return k;
}

// Reads base 10 like strtol; a number beyond 32 bits saturates rather than wrapping into a plausible value.
int32_t readNumber(const std::string& text) {
    // strtol stops at the first character that is no digit, so "80%" reads as 80, and text with no
    // number at all reads as 0. A plain cast would turn 4294967297 into 1; the clamp gives
    // 2147483647.
    const long n = strtol(text.c_str(), nullptr, 10);
    return int32_t(std::clamp<long>(n, INT32_MIN, INT32_MAX));
}

// Case counts: "true" is on, while "True" and "2" are off.
bool readFlag(std::string_view text) { return text == "1" || text == "on" || text == "yes" || text == "true"; }

// Returns a shorter view of the same characters, so the result lives only as long as the text it
// was cut from.
std::string_view trimEnd(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

std::string_view trimStart(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

// One "key=value" line of the file or one CVN_SET item.
void parseLine(Settings& s, std::string_view line) {
    // Blanks around the key and the value are dropped, while those inside stay, as chords such as
    // "back + dpup" need. A comment is recognised only at the start of a line; after a value it
    // would become part of the value's text.
    line = trimStart(trimEnd(line));
    if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '[') return;
    // The first "=" splits the line, so a value may itself contain one, as a path can. A line
    // without any is skipped silently.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return;
    const std::string key(trimEnd(line.substr(0, eq)));
    Value v;
    v.text = std::string(trimStart(line.substr(eq + 1)));
    // All three readings are made before the key is known; each reader then picks the one it
    // needs.
    v.num = readNumber(v.text);
    v.flag = readFlag(v.text);
    for (const Key& k : keys()) {
        if (k.name == key) {
            // The value goes in at once, so when a key appears twice the later line wins, provided
            // its reader accepts the value.
            k.read(s, v, k.index);
            return;
        }
    }
    logf("config", "unknown setting '%s'", key.c_str());
}

// Builds the whole file from the table and the object, without looking at the old file. Comments a
// player added and keys the table does not know are therefore gone after a save.
std::string fileText(const Settings& s) {
    std::string out = "# Corvane settings (also editable in game: F1 or the controller's Back/Select button)\n";
    for (const Key& k : keys()) {
        if (!k.write) continue;
        if (k.comment) (out += k.comment) += '\n';
        out += k.name;
        out += '=';
        out += k.write(s, k.index);
        out += '\n';
    }
    return out;
}

// CVN_INPUT counts as soon as it is set, even to an empty text.
bool automated() { return envFlag("CVN_BACKGROUND") || envFlag("CVN_HEADLESS") || getenv("CVN_INPUT"); }

// First line of a DMI field, at most 63 bytes; a missing field reads as empty.
std::string dmiField(const std::string& dir, const char* field) {
    char buf[64] = {};
    if (FILE* f = fopen((dir + field).c_str(), "re")) {
        // A failed fgets can leave the buffer undefined, so it is made an empty text again.
        if (!fgets(buf, sizeof buf, f)) buf[0] = 0;
        fclose(f);
    }
    // The line feed fgets keeps has to go, or the exact comparisons in steamDeck would fail.
    std::string_view v(buf);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\n')) v.remove_suffix(1);
    return std::string(v);
}

// The environment variable is enough by itself. Without it both the vendor and the product name
// have to match, and a field that cannot be read comes back empty and so means no.
bool steamDeck(const std::string& dmiDir) {
    if (const char* e = getenv("SteamDeck"); e && std::strcmp(e, "1") == 0) return true;
    if (dmiField(dmiDir, "sys_vendor") != "Valve") return false;
    const std::string product = dmiField(dmiDir, "product_name");
    return product == "Jupiter" || product == "Galileo";
}

// A settings.ini that is a link (a player's dotfiles) keeps being one: the file it names is replaced instead.
std::string replaceTarget(const std::string& path) {
    struct stat st;
    // lstat looks at the entry itself, where stat would follow the link and never report one. With
    // a link whose target cannot be resolved, the path itself is returned.
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char* real = realpath(path.c_str(), nullptr);
    if (!real) return path;
    // Copied before the free, as realpath allocated the buffer and the caller has to release it.
    std::string target = real;
    free(real);
    return target;
}

// The file holds the achievements token and every setting: owner-only access from its creation, and it replaces
// the old file only once whole on the disk, so a crash or a full disk keeps the old one.
bool writeReplacing(const std::string& path, const std::string& text) {
    return writeFileAtomic(replaceTarget(path), text.data(), text.size(), 0600);
}

// Far beyond any settings file; a bigger one is not read into memory.
constexpr off_t kMaxFileSize = off_t(16) << 20;

// The whole file, or why it cannot be had: empty when it was read, "missing" when nothing is there. Anything but a
// regular file is refused before it is opened, so a FIFO or a device is never waited on or read.
std::string readWhole(const std::string& path, std::string& out) {
    struct stat st;
    // stat follows links, so a link to a regular file is fine, and one whose target is gone counts
    // as "missing".
    if (stat(path.c_str(), &st) != 0) return errno == ENOENT ? "missing" : strerror(errno);
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (st.st_size > kMaxFileSize) return "too large for a settings file";
    // Non-blocking in case something other than a file was put there since.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? "missing" : strerror(errno);
    std::string why;
    // Asked again of the open descriptor, because the entry may have changed between the first
    // check and the open; this answer is about the very file that gets read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) why = "not a regular file";
    char buf[65536];
    while (why.empty()) {
        const ssize_t n = read(fd, buf, sizeof buf);
        // A signal interrupted the read before any data came, so it is simply tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) why = strerror(errno);
        if (n <= 0) break;
        out.append(buf, size_t(n));
        // The size checked earlier can be out of date if the file grows while it is read, so the
        // limit is applied to what has actually arrived. On a failure out may hold part of the
        // file, and the caller has to ignore it.
        if (off_t(out.size()) > kMaxFileSize) why = "too large for a settings file";
    }
    close(fd);
    return why;
}

// Every line whole, whatever its length, ended by a line feed, a carriage return or both; a leading UTF-8 byte-order
// mark is not part of the first key.
void parseText(Settings& s, std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    while (!text.empty()) {
        const size_t end = text.find_first_of("\r\n");
        parseLine(s, text.substr(0, end));
        if (end == std::string_view::npos) break;
        // A carriage return followed by a line feed counts as one ending: in "a=1\r\nb=2" the end
        // is at 3 and 5 characters go. Any other order merely produces an empty line, which
        // parseLine skips.
        text.remove_prefix(end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1));
    }
}

// The list dies with the call, but the pointer returned is one of its string literals, which live
// as long as the program. The sign is tested before the cast, as a negative number would become a
// huge index.
const char* nameOr(int32_t i, std::initializer_list<const char*> names, const char* other) {
    return i >= 0 && size_t(i) < names.size() ? names.begin()[i] : other;
}

template <size_t N>
const char* wordOf(int32_t i, const std::array<const char*, N>& words) {
    return i >= 0 && size_t(i) < N ? words[i] : words[0];
}

// Gives a pointer into the string itself, so the argument has to outlive its use; a temporary
// would leave it dangling.
const char* orDash(const std::string& s) { return s.empty() ? "-" : s.c_str(); }

// Where an unreadable settings.ini is kept: settings.ini.bad, or when a file kept before holds that name, the first
// free one of settings.ini.bad2, .bad3 and on, so no kept file is ever replaced.
std::string keptName(const std::string& path) {
    std::string name = path + ".bad";
    struct stat st;
    // lstat makes a dangling link count as a name in use. With .bad and .bad2 taken, the third try
    // gives .bad3.
    for (int n = 2; lstat(name.c_str(), &st) == 0 && n < 1000; ++n) name = path + ".bad" + std::to_string(n);
    return name;
}

}  // namespace

Settings& get() { return s_settings; }

void load() {
    if (const std::string note = mods::userDirNote(); !note.empty()) logf("config", "%s", note.c_str());
    std::string path;
    // An automated run never asks for the user folder's path, so it can neither read nor later
    // overwrite the player's file.
    if (!automated()) {
        if (const std::string dir = mods::userDir(); !dir.empty()) path = dir + "settings.ini";
    }
    loadFrom(path);
}

void loadFrom(const std::string& path, const std::string& dmiDir) {
    Settings& s = s_settings;
    const bool autoRun = automated();
    if (autoRun) {
        // Test and background runs must not depend on shader timing or load at the drive's pace.
        s.fast_disc = false;
        s.ubershaders = false;
    }
    // Decided here as well as in load(), so a path passed in directly is dropped in an automated
    // run too.
    s_path = autoRun ? std::string() : path;
    s_unreadable = false;
    if (!s_path.empty()) {
        std::string text;
        const std::string why = readWhole(s_path, text);
        // The text is parsed only after a complete read, so a read that fails halfway applies none
        // of it.
        if (why.empty()) {
            parseText(s, text);
            logf("config", "settings from %s", s_path.c_str());
        } else if (why != "missing") {
            // Never overwritten by a file of defaults: it may be a player's settings behind a passing fault.
            s_unreadable = true;
            logf("config",
                 "cannot read %s (%s): the default settings for now; nothing is written until a setting changes, "
                 "and then the old file is kept as %s",
                 s_path.c_str(), why.c_str(), keptName(s_path).c_str());
        } else if (steamDeck(dmiDir)) {
            // These are set in memory only. Until something is saved the file stays missing, and
            // the next start takes this branch again.
            s.fullscreen = true;
            s.aspect = Aspect::MatchWindow;
            s.prefetch_textures = false;
            s.ubershaders = false;
            logf("config",
                 "first start on a Steam Deck: fullscreen, aspect of the screen, no texture prefetch, no ubershaders");
        }
    }
    // Kept in a field of its own, which has no row in the key table, so a later save cannot turn
    // this session's mode into the stored setting.
    if (const char* mode = getenv("DOVRIK_MODE"); mode && std::strcmp(mode, "bigpicture") == 0 && !s.fullscreen) {
        s.fullscreen_this_run = true;
        logf("config", "started from Dovrik's Big Picture mode: fullscreen for this session (the setting stays "
                       "windowed)");
    }
    if (const char* set = getenv("CVN_SET")) {
        std::string_view items(set);
        // Items are cut at each semicolon: in "volume=20;fps=120" it is at 9, so 9 characters are
        // parsed and 10 removed. A value therefore cannot contain a semicolon here, and empty
        // items are skipped by parseLine. Coming last, these values win over the file, and being
        // in the live object they go into the next save.
        for (;;) {
            const size_t semi = items.find(';');
            parseLine(s, items.substr(0, semi));
            if (semi == std::string_view::npos) break;
            items.remove_prefix(semi + 1);
        }
    }
    logf("config", "settings: %s", summary().c_str());
}

bool save() { return saveTo(s_path); }

bool saveTo(const std::string& path) {
    logf("config", "settings changed: %s", summary().c_str());
    if (path.empty()) return false;
    // Only the file that failed to load is moved aside; saving to another path leaves it, and the
    // note about it, alone.
    if (s_unreadable && path == s_path) {
        // The entry itself moves aside (a link stays a link, a folder a folder); what it names is left alone.
        const std::string kept = keptName(path);
        // Moved before the new file is written, since writing first would replace the very file to
        // be kept. If the move fails, nothing is written and the old file stays in place.
        if (rename(path.c_str(), kept.c_str()) != 0) {
            logf("config", "cannot write %s", path.c_str());
            return false;
        }
        // Cleared as soon as the move succeeds, even if the write below fails. Otherwise the next
        // save would move a good settings file aside as unreadable.
        s_unreadable = false;
        logf("config", "the unreadable %s is kept as %s", path.c_str(), kept.c_str());
    }
    if (!writeReplacing(path, fileText(s_settings))) {
        logf("config", "cannot write %s", path.c_str());
        return false;
    }
    return true;
}

std::string summary() {
    const Settings& s = s_settings;
    char buf[4096];
    // The arguments have to follow the format's order exactly, so a new setting goes into both at
    // the same place. snprintf cuts the line at the buffer's size, so long folder names can
    // shorten it but not overrun it.
    snprintf(buf, sizeof buf,
             "disc_path=%s launcher=%d check_updates=%d discord_presence=%d fullscreen=%d resolution=%s msaa=%d "
             "anisotropy=%d aspect=%s fps=%d vsync=%d ubershaders=%d precompile_shaders=%d full_cpu_speed=%d "
             "hud_edges=%d tile_menus=%d cinematic_bars=%d game_dither=%d show_fps=%d volume=%d "
             "background_audio=%d speakers=%s game_language=%s skip_logos=%d skip_cutscenes=%d "
             "mission_time_no_cutscenes=%d fast_disc=%d invincible=%d infinite_lives=%d infinite_ammo=%d "
             "perfect_stats=%d all_craft=%d custom_textures=%d prefetch_textures=%d textures_folder=%s "
             "button_prompts=%s stick_deadzone=%d stick_sensitivity=%d stick_curve=%s cstick_deadzone=%d "
             "cstick_sensitivity=%d bumper_clicks=%d trigger_half=%d invert_y=%d gc_menu_b_back=%d gyro=%s "
             "gyro_button=%s gyro_speed=%d/%d gyro_invert_y=%d mouse_aim=%d mouse_speed=%d mouse_invert_y=%d "
             "mouse_buttons=%s/%s/%s/%s/%s state_slot=%d achievements=%d ra_account=%s ra_notifications=%d "
             "ra_encore=%d",
             orDash(s.disc_path), s.launcher, s.check_updates, s.discord_presence, s.fullscreen,
             resolutionName(s.resolution), s.msaa, s.anisotropy, aspectName(s.aspect), s.fps, s.vsync,
             s.ubershaders, s.precompile_shaders, s.full_cpu_speed, s.hud_edges, s.tile_menus, s.cinematic_bars,
             s.game_dither, s.show_fps, s.volume, s.background_audio, speakersName(s.speakers),
             gameLanguageName(s.game_language), s.skip_logos, s.skip_cutscenes, s.mission_time_no_cutscenes,
             s.fast_disc, s.invincible, s.infinite_lives, s.infinite_ammo, s.perfect_stats, s.all_craft,
             s.custom_textures, s.prefetch_textures, orDash(s.textures_folder), buttonPromptsName(s.button_prompts),
             s.stick_deadzone, s.stick_sensitivity, stickCurveName(s.stick_curve), s.cstick_deadzone,
             s.cstick_sensitivity, s.bumper_clicks, s.trigger_half, s.invert_y, s.gc_menu_b_back,
             gyroModeName(s.gyro), s.gyro_button.c_str(), s.gyro_speed_x, s.gyro_speed_y, s.gyro_invert_y,
             s.mouse_aim, s.mouse_speed, s.mouse_invert_y, orDash(s.mouse_buttons[0]), orDash(s.mouse_buttons[1]),
             orDash(s.mouse_buttons[2]), orDash(s.mouse_buttons[3]), orDash(s.mouse_buttons[4]), s.state_slot,
             s.achievements, s.ra_user.empty() ? "-" : "set", s.ra_notifications, s.ra_encore);
    return buf;
}

const char* resolutionName(Resolution r) {
    return nameOr(int32_t(r), {"Window size", "480p (native)", "960p (2x)", "1440p (3x)", "2160p (4K)"}, "?");
}

const char* aspectName(Aspect a) {
    return nameOr(int32_t(a),
                  {"4:3 (original)", "16:9 widescreen", "16:10", "21:9 ultrawide", "32:9 super ultrawide",
                   "48:9 three screens", "Match window"},
                  "?");
}

const char* gyroModeName(GyroMode g) {
    return nameOr(int32_t(g), {"Off", "Always on", "While held", "Button toggles", "Off while held"}, "?");
}

const char* speakersName(Speakers s) { return wordOf(int32_t(s), kSpeakersWords); }
const char* gameLanguageName(GameLanguage l) { return wordOf(int32_t(l), kGameLanguageWords); }
const char* buttonPromptsName(ButtonPrompts b) { return wordOf(int32_t(b), kButtonPromptsWords); }
const char* stickCurveName(StickCurve c) { return wordOf(int32_t(c), kStickCurveWords); }

// The pointers lead into an object that lasts until the program ends, so callers may keep them.
const char* hotkeyDefault(int index, bool pad) {
    // Built apart from the live object, so a rebound hotkey still resets to the original chord.
    static const Settings defaults;
    if (index < 0 || index >= kHotkeyCount) return "";
    return pad ? defaults.hotkey_pad[index].c_str() : defaults.hotkey_keys[index].c_str();
}

// The scale is the height over the native 480 lines: 960 gives 2 and 2160 gives 4.5. Window falls
// to the default and returns 0, which a caller must handle before multiplying or dividing by it.
float resolutionScale(Resolution r) {
    switch (r) {
        case Resolution::P480: return 1.0f;
        case Resolution::P960: return 2.0f;
        case Resolution::P1440: return 3.0f;
        case Resolution::P2160: return 4.5f;
        default: return 0.0f;
    }
}

float aspectValue(Aspect a) {
    switch (a) {
        case Aspect::R16x9: return 16.0f / 9.0f;
        case Aspect::R16x10: return 1.6f;
        // 64:27 is about 2.37, slightly wider than a literal 21:9 at 2.33.
        case Aspect::R21x9: return 64.0f / 27.0f;
        case Aspect::R32x9: return 32.0f / 9.0f;
        case Aspect::R48x9: return 48.0f / 9.0f;
        // A marker rather than a ratio; callers have to test for it before computing with the
        // result.
        case Aspect::MatchWindow: return -1.0f;
        default: return 4.0f / 3.0f;
    }
}

}  // namespace rt::settings
