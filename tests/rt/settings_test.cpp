// The settings object and settings.ini: the written file, the read rules, the environment, and safe rewriting.
#include "rt/settings.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace rt::settings {
namespace {

namespace fs = std::filesystem;

// The build names the folder: with the compiler cache, __FILE__ is a path relative to the build folder.
const fs::path kData = CVN_RT_TEST_DATA;

// Opens in binary so comparisons see the exact bytes, line ends included. A file that cannot be
// opened gives an empty string rather than an error, so a missing file shows up as a mismatch in
// the caller's check.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the whole content. The stream is flushed and closed when the function returns, so the
// loader can read the text straight away.
void writeFile(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// Splits at line feeds only: a carriage return would stay on its line, and a final line feed adds
// no empty last element.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Gives 0 when the file is missing, so a check against 0600 fails then too. stat follows links, so
// for a link this is the mode of its target.
unsigned modeOf(const fs::path& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0u;
}

// Every variable the loader looks at, cleared for each test and restored after.
const char* const kEnvNames[] = {"CVN_BACKGROUND", "CVN_HEADLESS", "CVN_INPUT", "CVN_SET", "DOVRIK_MODE", "SteamDeck"};

// The settings object behind get() and the path that save() writes to are global to the process,
// so the fixture resets both around each test. Every test also has a temporary folder of its own
// and an environment without the loader's variables.
class SettingsTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/settings_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ini_ = dir_ / "settings.ini";
        // The closing slash matters: file names such as "sys_vendor" are appended to this string
        // directly.
        dmi_ = (dir_ / "dmi").string() + "/";  // absent: this machine is never taken for a Steam Deck
        for (const char* name : kEnvNames) {
            // The value is copied into a string before unsetenv, because the pointer from getenv
            // may not outlive the change. A variable that was not set is not recorded and so stays
            // unset after the test.
            if (const char* v = getenv(name)) saved_.emplace_back(name, v);
            unsetenv(name);
        }
        get() = Settings{};
    }

    void TearDown() override {
        // The order counts. The test's own variables go first, so that the load below does not
        // apply a leftover CVN_SET, and the original values come back only after that load.
        for (const char* name : kEnvNames) unsetenv(name);
        testing::internal::CaptureStderr();
        loadFrom("", dmi_);  // later tests must not save into this folder
        testing::internal::GetCapturedStderr();
        get() = Settings{};
        for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
        // With an error code, a failed removal does not throw out of TearDown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Loads `path` and returns what was logged meanwhile.
    std::string loadLogged(const std::string& path) {
        // GoogleTest allows one capture of standard error at a time, so this helper and saveLogged
        // must not be called while another capture is running.
        testing::internal::CaptureStderr();
        loadFrom(path, dmi_);
        return testing::internal::GetCapturedStderr();
    }

    // Overwrites the settings.ini of an earlier round, but does not reset get(). Loops that load
    // several texts assign a fresh Settings first.
    std::string loadText(const std::string& text) {
        writeFile(ini_, text);
        return loadLogged(ini_);
    }

    // The result is held back until the capture has ended, so the log is complete and standard
    // error is restored whether or not the save worked. `log` must not be null; its old content is
    // replaced.
    bool saveLogged(const std::string& path, std::string* log) {
        testing::internal::CaptureStderr();
        const bool ok = saveTo(path);
        *log = testing::internal::GetCapturedStderr();
        return ok;
    }

    fs::path dir_;
    fs::path ini_;
    std::string dmi_;
    // Name and value of the variables that were set before the test, filled by SetUp and put back
    // by TearDown.
    std::vector<std::pair<std::string, std::string>> saved_;
};

// ---- the written file ----

TEST_F(SettingsTest, DefaultsWriteTheGoldenFile) {
    // SetUp has just reset the object, so this writes pure defaults. The comparison is byte for
    // byte: a changed default, key order, comment or line end means settings_defaults.ini has to
    // change as well.
    ASSERT_TRUE(saveTo(ini_));
    EXPECT_EQ(readFile(ini_), readFile(kData / "settings_defaults.ini"));
}

// The fixture sets every key, most away from the default and neighbours unlike each other, so a key read into
// or written from the wrong field shows.
TEST_F(SettingsTest, EveryKeyReadsIntoItsFieldAndWritesBackUnchanged) {
    const fs::path golden = kData / "settings_golden.ini";
    // Works on a copy, since the save at the end writes over the file it loaded.
    fs::copy_file(golden, ini_);
    const std::string log = loadLogged(ini_);
    // Catches a fixture key or mouse target that the loader does not know; such a line is logged
    // as unknown and has no effect.
    EXPECT_EQ(log.find("unknown"), std::string::npos) << log;

    Settings e;
    e.disc_path = "/games/Anvaris (USA).iso";
    e.launcher = false;
    e.fullscreen = true;
    e.resolution = Resolution::P1440;
    e.msaa = 4;
    e.anisotropy = 8;
    e.aspect = Aspect::MatchWindow;
    e.fps = 144;
    e.vsync = true;
    e.show_fps = false;
    e.ubershaders = false;
    e.precompile_shaders = true;
    e.full_cpu_speed = false;
    e.hud_edges = true;
    e.tile_menus = false;
    e.cinematic_bars = true;
    e.game_dither = true;
    e.volume = 35;
    e.background_audio = false;
    e.check_updates = false;
    e.discord_presence = true;
    e.speakers = Speakers::Surround71;
    e.game_language = GameLanguage::British;
    e.skip_logos = true;
    e.skip_cutscenes = false;
    e.mission_time_no_cutscenes = true;
    e.fast_disc = false;
    e.invincible = true;
    e.infinite_lives = false;
    e.infinite_ammo = true;
    e.perfect_stats = false;
    e.all_craft = true;
    e.custom_textures = false;
    e.prefetch_textures = true;
    e.textures_folder = "/home/pilot/packs";
    e.button_prompts = ButtonPrompts::PlayStation;
    e.stick_deadzone = 7;
    e.stick_sensitivity = 150;
    e.cstick_deadzone = 22;
    e.cstick_sensitivity = 75;
    e.stick_curve = StickCurve::Linear;
    e.gyro = GyroMode::ButtonToggles;
    e.bumper_clicks = true;
    e.trigger_half = 65;
    e.invert_y = false;
    e.gc_menu_b_back = true;
    e.gyro_button = "paddle2";
    e.gyro_speed_x = 250;
    e.gyro_speed_y = 40;
    e.gyro_invert_y = true;
    e.mouse_aim = true;
    e.mouse_speed = 180;
    e.mouse_invert_y = false;
    // Index 0 is mouse_left, 2 is mouse_middle and 4 is mouse_forward. An empty string is a button
    // without a target.
    e.mouse_buttons = {"rhalf", "", "z", "up", "left"};
    e.achievements = true;
    e.ra_user = "pilot";
    e.ra_token = "Zq8xK2mN0pRt4vWy";
    e.ra_notifications = false;
    e.ra_encore = true;
    e.state_slot = 6;
    // Both hotkey arrays use the same index for the same action: 1 is load_state, 3 is
    // previous_slot and 5 is commentary, with the key ending in _pad or _keys.
    e.hotkey_pad = {"start + a", "start + b", "dpright", "dpleft", "back + y", ""};
    e.hotkey_keys = {"F1", "F2", "Ctrl + F3", "F4", "T", "Shift + C"};
    // Compares whole objects, so a field that the file changed but the list above does not name
    // also fails. The summary is printed because the object itself has no readable form here.
    EXPECT_TRUE(get() == e) << summary();

    // Saving what was just loaded must give the fixture back byte for byte, which ties the reader
    // and the writer to each other.
    ASSERT_TRUE(saveTo(ini_));
    EXPECT_EQ(readFile(ini_), readFile(golden));
}

// Each 0/1 key flipped alone must come back as exactly that line changed.
TEST_F(SettingsTest, EachZeroOneKeyRoundTripsAlone) {
    // The keys come from the defaults file, so a new 0/1 key there is tested without touching the
    // loop; only the count at the end needs raising.
    const std::vector<std::string> defaults = lines(readFile(kData / "settings_defaults.ini"));
    int flipped = 0;
    for (const std::string& line : defaults) {
        const size_t eq = line.find('=');
        // Skips comments and blank lines. Reading line[0] of an empty string is allowed and gives
        // a zero character, after which the missing '=' skips the line.
        if (line[0] == '#' || eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (value != "0" && value != "1") continue;
        if (key == "msaa" || key == "anisotropy" || key == "state_slot") continue;  // 0 is not among their values
        // Keeps the key with its '=' and swaps the digit. For "fullscreen=0" eq is 10, so the
        // first 11 characters stay and the result is "fullscreen=1".
        const std::string changed = line.substr(0, eq + 1) + (value == "0" ? "1" : "0");
        SCOPED_TRACE(changed);
        get() = Settings{};
        // The file holds this one line, so all other values in the save that follows come from the
        // defaults.
        loadText(changed + "\n");
        ASSERT_TRUE(saveTo(ini_));
        std::vector<std::string> expected = defaults;
        for (std::string& l : expected)
            if (l == line) l = changed;
        // Comparing all lines also finds a flip that leaks into a second key.
        EXPECT_EQ(lines(readFile(ini_)), expected);
        ++flipped;
    }
    // Guards the loop itself: if the filter above skipped too much, the test would otherwise pass
    // with little or nothing checked.
    EXPECT_EQ(flipped, 37);  // 34 booleans, resolution, aspect and gyro
}

// Covers values whose written form differs from the enumerator, such as aspect, and enum values
// outside their range. Those are written as a valid word: Speakers(9) becomes "auto" and
// StickCurve(7) becomes "smooth".
TEST_F(SettingsTest, ValuesAreWrittenInTheFileForm) {
    struct Case {
        std::function<void(Settings&)> set;
        const char* line;
    };
    const Case cases[] = {
        {[](Settings& s) { s.aspect = Aspect::MatchWindow; }, "aspect=5"},
        {[](Settings& s) { s.aspect = Aspect::R48x9; }, "aspect=6"},
        {[](Settings& s) { s.aspect = Aspect::R32x9; }, "aspect=4"},
        {[](Settings& s) { s.speakers = Speakers::Surround51; }, "speakers=5.1"},
        {[](Settings& s) { s.speakers = Speakers(9); }, "speakers=auto"},
        {[](Settings& s) { s.game_language = GameLanguage(-1); }, "game_language=disc"},
        {[](Settings& s) { s.button_prompts = ButtonPrompts::Switch; }, "button_prompts=switch"},
        {[](Settings& s) { s.stick_curve = StickCurve(7); }, "stick_curve=smooth"},
        {[](Settings& s) { s.mouse_buttons[2] = "lhalf"; }, "mouse_middle=lhalf"},
        {[](Settings& s) { s.hotkey_keys[3] = "Alt + F6"; }, "hotkey_previous_slot_keys=Alt + F6"},
        {[](Settings& s) { s.disc_path = "/a=b.iso"; }, "disc_path=/a=b.iso"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        get() = Settings{};
        c.set(get());
        ASSERT_TRUE(saveTo(ini_));
        const std::vector<std::string> written = lines(readFile(ini_));
        // Looks for a whole line, not a substring, so a longer value or a key with the same ending
        // cannot satisfy the check.
        EXPECT_NE(std::find(written.begin(), written.end(), c.line), written.end());
    }
}

TEST_F(SettingsTest, RunOnlyAndOlderKeysAreNeverWritten) {
    // The older key is still understood when read: xbox_buttons=0 sets the button prompts to
    // GameCube, and the save below must express that with button_prompts.
    loadText("xbox_buttons=0\n");
    get().fullscreen_this_run = true;
    ASSERT_TRUE(saveTo(ini_));
    const std::string text = readFile(ini_);
    EXPECT_EQ(text.find("xbox_buttons"), std::string::npos);
    EXPECT_EQ(text.find("fullscreen_this_run"), std::string::npos);
    // The line feed in front ties the match to the start of a line, so the end of a longer key
    // cannot match.
    EXPECT_NE(text.find("\nbutton_prompts=gamecube\n"), std::string::npos);
    // The run-only flag is on at this point, yet the stored setting must still be written as off.
    EXPECT_NE(text.find("\nfullscreen=0\n"), std::string::npos);
}

// ---- reading: good, bad and odd lines ----

struct ReadCase {
    const char* text;                          // the file
    std::function<void(Settings&)> expect;     // applied to the defaults: the object expected afterwards
    const char* logged = nullptr;              // a line the log must hold
};

// For files that must leave the defaults as they are.
void none(Settings&) {}

// Many cases give a good line first and a bad one after it. That tells an ignored value from one
// that resets the field: "fps=90" then "fps=100" must leave 90, not the default 60. Numbers follow
// different rules by key: volume=-5 is clamped to 0, anisotropy=12 goes down to 8, msaa=2 goes
// down to 1, and resolution=5 is ignored.
TEST_F(SettingsTest, ReadRules) {
    const ReadCase cases[] = {
        // aspect: the file's 5 and 6 exchanged; anything else outside 0..6 ignored
        {"aspect=5\n", [](Settings& s) { s.aspect = Aspect::MatchWindow; }},
        {"aspect=6\n", [](Settings& s) { s.aspect = Aspect::R48x9; }},
        {"aspect=3\n", [](Settings& s) { s.aspect = Aspect::R21x9; }},
        {"aspect=2\naspect=16:9\n", [](Settings& s) { s.aspect = Aspect::R16x10; }},
        {"aspect=2\naspect=7\naspect=-1\n", [](Settings& s) { s.aspect = Aspect::R16x10; }},
        // choices and clamps
        {"fps=100\n", none},
        {"fps=120\n", [](Settings& s) { s.fps = 120; }},
        {"fps=4294967356\n", none},  // 2^32 + 60 must not wrap to 60
        {"msaa=4\nmsaa=2\n", none},
        {"msaa=9\n", [](Settings& s) { s.msaa = 4; }},
        {"anisotropy=12\n", [](Settings& s) { s.anisotropy = 8; }},
        {"anisotropy=3\n", [](Settings& s) { s.anisotropy = 2; }},
        {"anisotropy=7\n", [](Settings& s) { s.anisotropy = 4; }},
        {"anisotropy=999\n", [](Settings& s) { s.anisotropy = 16; }},
        {"anisotropy=16\nanisotropy=-8\n", none},
        {"volume=-5\n", [](Settings& s) { s.volume = 0; }},
        {"volume=150\n", none},
        {"volume=-99999999999\n", [](Settings& s) { s.volume = 0; }},
        {"state_slot=0\n", none},
        {"state_slot=4294967297\n", [](Settings& s) { s.state_slot = 8; }},  // saturates; wrapping gives 1
        {"trigger_half=95\n", [](Settings& s) { s.trigger_half = 90; }},
        {"trigger_half=2\n", [](Settings& s) { s.trigger_half = 10; }},
        {"stick_deadzone=51\ncstick_deadzone=-3\n", [](Settings& s) { s.stick_deadzone = 50, s.cstick_deadzone = 0; }},
        {"stick_sensitivity=1000\ncstick_sensitivity=24\n",
         [](Settings& s) { s.stick_sensitivity = 200, s.cstick_sensitivity = 25; }},
        {"gyro_speed_x=5\ngyro_speed_y=401\nmouse_speed=9\n",
         [](Settings& s) { s.gyro_speed_x = 10, s.gyro_speed_y = 400, s.mouse_speed = 10; }},
        {"resolution=3\nresolution=abc\n", none},  // no digits reads 0: window size
        {"resolution=2\nresolution=5\n", [](Settings& s) { s.resolution = Resolution::P960; }},
        {"gyro=4\n", [](Settings& s) { s.gyro = GyroMode::OffWhileHeld; }},
        {"gyro=4\ngyro=5\n", [](Settings& s) { s.gyro = GyroMode::OffWhileHeld; }},
        // booleans: only 1, on, yes, true
        {"launcher=True\n", [](Settings& s) { s.launcher = false; }},
        {"launcher=0\nlauncher=yes\n", none},
        {"vsync=on\nshow_fps=true\nfullscreen=1\n",
         [](Settings& s) { s.vsync = true, s.show_fps = true, s.fullscreen = true; }},
        {"vsync=2\nshow_fps=TRUE\nfullscreen=1 # on\n", none},
        // words: exact only
        {"speakers=5.1\n", [](Settings& s) { s.speakers = Speakers::Surround51; }},
        {"speakers=Stereo\nspeakers=5.2\n", none},
        {"game_language=japanese\ngame_language=klingon\n", [](Settings& s) { s.game_language = GameLanguage::Japanese; }},
        {"button_prompts=switch\n", [](Settings& s) { s.button_prompts = ButtonPrompts::Switch; }},
        {"stick_curve=smooth\nstick_curve=curvy\n", [](Settings& s) { s.stick_curve = StickCurve::Smooth; }},
        {"xbox_buttons=0\n", [](Settings& s) { s.button_prompts = ButtonPrompts::GameCube; }},
        {"button_prompts=xbox\nxbox_buttons=1\n", none},
        // blanks, comments and the line shape
        {"   fps   =   90   \n", [](Settings& s) { s.fps = 90; }},
        {"\tfps\t=\t120\r\n", [](Settings& s) { s.fps = 120; }},
        {"fps=90 # the menu's choice\n", [](Settings& s) { s.fps = 90; }},
        {"gyro_button=misc4 # right touch\n", [](Settings& s) { s.gyro_button = "misc4 # right touch"; }},
        {"disc_path=/a=b.iso\n", [](Settings& s) { s.disc_path = "/a=b.iso"; }},
        {"disc_path=  /games/x y.iso  \n", [](Settings& s) { s.disc_path = "/games/x y.iso"; }},
        {"ra_token=abc==\n", [](Settings& s) { s.ra_token = "abc=="; }},
        {"# fps=90\n; fps=90\n[fps=90]\n  # fps=144\nfps 90\n\n\n", none},
        {"fps=90", [](Settings& s) { s.fps = 90; }},  // no final line feed
        // mouse and hotkeys
        {"mouse_left=\n", [](Settings& s) { s.mouse_buttons[0] = ""; }},
        {"mouse_forward=lhalf\n", [](Settings& s) { s.mouse_buttons[4] = "lhalf"; }},
        {"mouse_right=q\n", none, "mouse_right: unknown target 'q'"},
        {"mouse_middle=A\n", none, "mouse_middle: unknown target 'A'"},
        {"hotkey_load_state_keys=F2\nhotkey_commentary_pad=\n",
         [](Settings& s) { s.hotkey_keys[1] = "F2", s.hotkey_pad[5] = ""; }},
        // duplicates: each line in turn, so the last good one holds
        {"fps=90\nfps=120\n", [](Settings& s) { s.fps = 120; }},
        {"fps=90\nfps=100\n", [](Settings& s) { s.fps = 90; }},
        {"textures_folder=/a\ntextures_folder=\n", none},
        // unknown keys: logged, nothing changes
        {"Fps=90\n", none, "unknown setting 'Fps'"},
        {"fullscreen_this_run=1\n", none, "unknown setting 'fullscreen_this_run'"},
        {"hotkey_save_state=F1\n", none, "unknown setting 'hotkey_save_state'"},
        {"mouse_side=a\n", none, "unknown setting 'mouse_side'"},
        {"=5\n", none, "unknown setting ''"},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.text);
        get() = Settings{};
        const std::string log = loadText(c.text);
        // The expectation starts from fresh defaults, so a line that also disturbs another field
        // fails the comparison.
        Settings expected;
        c.expect(expected);
        EXPECT_TRUE(get() == expected) << summary();
        if (c.logged) {
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        } else {
            // A case without an expected message must not log an unknown key or target. Otherwise
            // a misspelled key in the table would look like a value that was correctly ignored.
            EXPECT_EQ(log.find("unknown"), std::string::npos) << log;
        }
    }
}

TEST_F(SettingsTest, GarbageFileLeavesTheDefaults) {
    // The length is given because the first byte is zero and would end a C string at once. The 8
    // covers the seven bytes written here and the literal's closing zero.
    std::string junk("\x00\xff\xfe=\x01\n\x7f", 8);
    // 131 is odd, so the sequence runs through all 256 byte values before it repeats: 7, 138, 13
    // and so on. It is the same on each run, so a failure can be repeated.
    for (int i = 0; i < 3000; ++i) junk += char((i * 131 + 7) % 256);
    // Adds the extremes of line shape: a long line of nothing but '=', a long line with no '=' at
    // all, empty keys with empty values, and a bare comment sign.
    junk += "\n" + std::string(10000, '=') + "\n" + std::string(9000, 'x') + "\n=\n==\n#\n";
    const std::string log = loadText(junk);
    // Such a file still counts as read; it is not reported as unreadable.
    EXPECT_NE(log.find("settings from " + ini_.string()), std::string::npos);
    // Whatever the junk spelled, no field changed: the random bytes name no key.
    Settings expected;
    EXPECT_TRUE(get() == expected) << summary();
}

// The head "disc_path=/" has 11 characters and 4084 more follow, so it ends at byte 4095. A reader
// working in pieces of that size would start the next one exactly at "fps=144" and take it for a
// setting. Read whole, those characters are the end of the path and fps stays at its default.
TEST_F(SettingsTest, LinesOfAnyLengthAndEveryLineEndReadWhole) {
    const std::string bom = "\xEF\xBB\xBF";
    // A value just long enough that a reader of 4095-byte pieces would make its tail a line of its own.
    const std::string piecesHead = "disc_path=/" + std::string(4084, 'd');
    // The fps line after this value shows that the reader finds the next line again after a very
    // long one.
    const std::string longFolder(200000, 'f');
    struct Case {
        std::string text;
        std::function<void(Settings&)> expect;
        const char* logged = nullptr;
    };
    // Lambdas that capture by reference use the strings above, which must therefore be declared
    // before this table and live as long as it does.
    const Case cases[] = {
        {"fps=120\r\nvolume=40\r\n", [](Settings& s) { s.fps = 120, s.volume = 40; }},
        {"fps=120\rvolume=40\r", [](Settings& s) { s.fps = 120, s.volume = 40; }},
        {"fps=120\r\r\n\n\rvolume=40", [](Settings& s) { s.fps = 120, s.volume = 40; }},
        {"fps=120\nvolume=40\r\nspeakers=5.1\r", [](Settings& s) {
             s.fps = 120, s.volume = 40, s.speakers = Speakers::Surround51;
         }},
        // the byte-order mark of an editor's UTF-8 file, before the first key or a comment
        {bom + "fps=120\nvolume=40\n", [](Settings& s) { s.fps = 120, s.volume = 40; }},
        {bom + "# settings\r\nfps=90\r\n", [](Settings& s) { s.fps = 90; }},
        // only at the very start: anywhere else it belongs to the key
        {"fps=90\n" + bom + "volume=40\n", [](Settings& s) { s.fps = 90; }, "unknown setting '\xEF\xBB\xBFvolume'"},
        {piecesHead + "fps=144\n", [&](Settings& s) { s.disc_path = piecesHead.substr(10) + "fps=144"; }},
        {"textures_folder=" + longFolder + "\nfps=90\n", [&](Settings& s) {
             s.textures_folder = longFolder, s.fps = 90;
         }},
    };
    for (const Case& c : cases) {
        // Cut short, here and in the messages below, so that a failure does not print hundreds of
        // thousands of characters.
        SCOPED_TRACE(c.text.substr(0, 40));
        get() = Settings{};
        const std::string log = loadText(c.text);
        Settings expected;
        c.expect(expected);
        EXPECT_TRUE(get() == expected) << summary().substr(0, 300);
        if (c.logged) {
            EXPECT_NE(log.find(c.logged), std::string::npos) << log.substr(0, 2000);
        } else {
            EXPECT_EQ(log.find("unknown"), std::string::npos) << log.substr(0, 2000);
        }
    }
}

// A file that is there but cannot be read is never replaced by one of defaults: the run warns and keeps the
// defaults, nothing is written until a setting changes, and then the old entry is kept as settings.ini.bad.
// Every case fails for root too.
TEST_F(SettingsTest, FileThatCannotBeReadIsNeverOverwritten) {
    struct Case {
        const char* what;
        std::function<fs::path(const fs::path& dir)> prepare;  // returns the settings.ini path
        const char* reason;                                    // in the warning
        bool saves;                                            // whether the first change can be written
    };
    const Case cases[] = {
        {"a folder",
         [](const fs::path& d) {
             // The inner folder keeps settings.ini from being empty, so it cannot simply be
             // removed with rmdir to make room for the new file.
             fs::create_directories(d / "settings.ini" / "inside");
             return d / "settings.ini";
         },
         "not a regular file", true},
        {"a FIFO, never waited on",
         [](const fs::path& d) {
             // Opening a FIFO for reading normally blocks until a writer appears, and none ever
             // does here.
             EXPECT_EQ(mkfifo((d / "settings.ini").c_str(), 0600), 0);
             return d / "settings.ini";
         },
         "not a regular file", true},
        {"a link to a device that reads forever",
         [](const fs::path& d) {
             fs::create_symlink("/dev/zero", d / "settings.ini");
             return d / "settings.ini";
         },
         "not a regular file", true},
        {"a read that fails with an I/O error",
         [](const fs::path& d) {
             // This entry reports itself as a regular file, so it gets past a check of the file
             // type. The read then fails because nothing is mapped at address 0, which exercises
             // the error path of the read itself.
             fs::create_symlink("/proc/self/mem", d / "settings.ini");
             return d / "settings.ini";
         },
         "Input/output error", true},
        {"far too large",
         [](const fs::path& d) {
             // The content is a valid setting, so if fps became 90 the loader would have read a
             // file it should have refused for its size of 64 MiB.
             writeFile(d / "settings.ini", "fps=90\n");
             fs::resize_file(d / "settings.ini", 64u << 20);  // sparse
             return d / "settings.ini";
         },
         "too large", true},
        {"a path through a plain file",
         [](const fs::path& d) {
             // A path cannot continue below a plain file, so neither a settings.ini nor a .bad
             // file can be created there. This is the one case where the save must fail too.
             writeFile(d / "plain", "fps=90\n");
             return d / "plain" / "settings.ini";
         },
         "Not a directory", false},
    };
    alarm(60);  // a loader that waits on the FIFO fails the test instead of hanging it
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The distance from the start of the array is the case's index, giving the folders "0",
        // "1" and so on. It works because `c` is a reference into the array and not a copy.
        const fs::path d = dir_ / std::to_string(&c - cases);
        fs::create_directories(d);
        const fs::path path = c.prepare(d);
        // Takes the type of the entry itself without following links, so that the two link cases
        // are later checked as links.
        const auto kind = fs::symlink_status(path).type();
        // Directory order is unspecified, hence the sort. Comparing two listings reveals any
        // temporary or .bad file that was created in between.
        const auto listing = [&] {
            std::vector<std::string> names;
            for (const auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename().string());
            std::sort(names.begin(), names.end());
            return names;
        };
        const std::vector<std::string> before = listing();
        get() = Settings{};
        const std::string log = loadLogged(path);
        EXPECT_NE(log.find("cannot read " + path.string() + " (" + c.reason), std::string::npos) << log;
        // The normal message of a successful load must be absent, so that the log does not claim
        // both.
        EXPECT_EQ(log.find("settings from"), std::string::npos) << log;
        EXPECT_TRUE(get() == Settings{}) << summary();
        EXPECT_EQ(listing(), before) << "nothing is written at start";

        get().fps = 120;
        std::string saveLog;
        // The failed load of the same path comes first and matters. After it, the save moves the
        // old entry aside; in WriteFailuresKeepWhatWasThere a folder of this name that was not
        // loaded before makes the save fail instead.
        EXPECT_EQ(saveLogged(path, &saveLog), c.saves) << saveLog;
        if (!c.saves) {
            EXPECT_NE(saveLog.find("cannot write " + path.string()), std::string::npos) << saveLog;
            // A failed save must leave no temporary file behind and must not touch the plain file
            // in the path.
            EXPECT_EQ(listing(), before);
            EXPECT_EQ(readFile(d / "plain"), "fps=90\n");
            continue;
        }
        const fs::path bad = path.string() + ".bad";
        EXPECT_EQ(fs::symlink_status(bad).type(), kind) << "the old entry itself is kept";
        // Must not follow links: /proc/self/mem counts as a regular file, so with a followed link
        // the check would pass even if the link had never been replaced.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
        EXPECT_NE(readFile(path).find("\nfps=120\n"), std::string::npos);
        // Once replaced, later changes are ordinary saves that keep the .bad file as it is.
        get().volume = 30;
        // A second move to the .bad name would put the new regular file in place of the kept
        // entry, which the type check below would show for the entries that were not regular
        // files.
        ASSERT_TRUE(saveTo(path));
        EXPECT_EQ(fs::symlink_status(bad).type(), kind);
        EXPECT_NE(readFile(path).find("\nvolume=30\n"), std::string::npos);
    }
    // Cancels the pending alarm, whose signal would otherwise end the process during a later test.
    alarm(0);
}

// A second unreadable file never takes the place of one kept before: each is kept under a name of its own.
TEST_F(SettingsTest, EarlierKeptFileIsNeverReplaced) {
    // Reads just the first 7 bytes, the length of "fps=90\n", because the kept files are 64 MiB
    // long.
    const auto head = [](const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::string text(7, '\0');
        in.read(text.data(), 7);
        return text;
    };
    const fs::path bad = ini_.string() + ".bad", bad2 = ini_.string() + ".bad2";
    // The first round leaves an ordinary settings.ini behind. The second round turns it into an
    // unreadable one again, while the first .bad file is still there.
    for (const char* first : {"fps=90\n", "fps=30\n"}) {
        writeFile(ini_, first);
        fs::resize_file(ini_, 64u << 20);  // too large to be read, sparse
        get() = Settings{};
        loadLogged(ini_);
        get().volume = 30;
        std::string log;
        ASSERT_TRUE(saveLogged(ini_, &log)) << log;
        // Converted to a string so that the text is compared and not the pointer.
        const fs::path kept = std::string(first) == "fps=90\n" ? bad : bad2;
        EXPECT_NE(log.find("the unreadable " + ini_.string() + " is kept as " + kept.string() + "\n"),
                  std::string::npos)
            << log;
    }
    // Checked after both rounds, so a second round that replaced the first kept file would show
    // here.
    EXPECT_EQ(head(bad), "fps=90\n");
    EXPECT_EQ(head(bad2), "fps=30\n");
    EXPECT_NE(readFile(ini_).find("\nvolume=30\n"), std::string::npos);
}

TEST_F(SettingsTest, LinkLeftAtTheTemporaryNameIsNotWrittenThrough) {
    const fs::path victim = dir_ / "victim";
    writeFile(victim, "someone else's file\n");
    // Opening the temporary name in the plain way would follow this link and cut the other file to
    // nothing.
    fs::create_symlink(victim, ini_.string() + ".tmp");
    get().fps = 144;
    ASSERT_TRUE(saveTo(ini_));
    EXPECT_EQ(readFile(victim), "someone else's file\n");
    EXPECT_NE(readFile(ini_).find("\nfps=144\n"), std::string::npos);
    // Looks at the name itself. A followed link would report a missing target as absent although
    // the link was still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(ini_.string() + ".tmp")));
}

// ---- start-up: environment, automated runs, first start ----

TEST_F(SettingsTest, OverridesApplyAfterTheFileAndOnlyInMemory) {
    writeFile(ini_, "fps=90\nspeakers=stereo\nvolume=40\n");
    // Items are separated by semicolons, and each has the key=value form of a line in the file.
    setenv("CVN_SET", "fps=120;speakers=5.1", 1);
    const std::string log = loadLogged(ini_);
    EXPECT_EQ(get().fps, 120);
    EXPECT_EQ(get().speakers, Speakers::Surround51);
    // A key that the variable does not name keeps the value from the file.
    EXPECT_EQ(get().volume, 40);
    EXPECT_NE(log.find("settings: "), std::string::npos);
    EXPECT_NE(log.find("fps=120"), std::string::npos);
    // Loading with overrides must not write the file.
    EXPECT_EQ(readFile(ini_), "fps=90\nspeakers=stereo\nvolume=40\n");
    // They reach the file only through a later save, which writes where load found the file.
    ASSERT_TRUE(save());
    EXPECT_NE(readFile(ini_).find("\nfps=120\n"), std::string::npos);
}

TEST_F(SettingsTest, OverrideItemsFollowTheLineRules) {
    // Mixes empty items, an unknown key, blanks around a key and value, and a refused value. The
    // later fps=100 is not an allowed rate, so 144 stays; "no" is not one of the words for on, so
    // launcher becomes false.
    setenv("CVN_SET", ";;fps=144;;bogus=1; volume = 7 ;fps=100;launcher=no;", 1);
    // An empty path means no file, yet the variable is still applied.
    const std::string log = loadLogged("");
    EXPECT_EQ(get().fps, 144);
    EXPECT_EQ(get().volume, 7);
    EXPECT_FALSE(get().launcher);
    EXPECT_NE(log.find("unknown setting 'bogus'"), std::string::npos);
}

TEST_F(SettingsTest, AutomatedRunsUseNoFile) {
    struct Case {
        const char* name;
        const char* value;
    };
    // CVN_INPUT counts as soon as it is set, even when empty or "0". The other two depend on their
    // value, as the next test shows.
    const Case cases[] = {{"CVN_HEADLESS", "1"}, {"CVN_BACKGROUND", "yes"}, {"CVN_INPUT", ""}, {"CVN_INPUT", "0"}};
    const std::string original = "fps=90\nlauncher=0\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        get() = Settings{};
        writeFile(ini_, original);
        setenv(c.name, c.value, 1);
        setenv("CVN_SET", "volume=20", 1);
        loadLogged(ini_);
        // The file says fps=90 and launcher=0; seeing the defaults here proves that it was not
        // read.
        EXPECT_EQ(get().fps, 60);
        EXPECT_TRUE(get().launcher);
        // fast_disc and ubershaders are on by default, so an automated run switches them off by
        // itself.
        EXPECT_FALSE(get().fast_disc);
        EXPECT_FALSE(get().ubershaders);
        // CVN_SET is the one source of values that still works in such a run.
        EXPECT_EQ(get().volume, 20);
        // Fails although the load was given a path: an automated run does not keep it for saving.
        EXPECT_FALSE(save());
        EXPECT_EQ(readFile(ini_), original);
        EXPECT_FALSE(fs::exists(ini_.string() + ".tmp"));
        // Otherwise the next round would be automated because of this flag and not because of its
        // own.
        unsetenv(c.name);
    }
}

TEST_F(SettingsTest, FlagsSetToZeroAreNotAutomated) {
    setenv("CVN_HEADLESS", "0", 1);
    setenv("CVN_BACKGROUND", "", 1);
    loadText("fps=90\n");
    EXPECT_EQ(get().fps, 90);
    // Still on, which shows that the changes for automated runs were not made.
    EXPECT_TRUE(get().fast_disc);
    EXPECT_TRUE(save());
}

TEST_F(SettingsTest, NoFileForTheRun) {
    std::string log;
    // An empty path cannot be saved to, but the changed settings are logged all the same.
    EXPECT_FALSE(saveLogged("", &log));
    EXPECT_NE(log.find("settings changed: "), std::string::npos);
    loadLogged("");
    EXPECT_FALSE(save());
}

TEST_F(SettingsTest, BigPictureStartIsFullscreenForThisRunOnly) {
    setenv("DOVRIK_MODE", "bigpicture", 1);
    setenv("CVN_HEADLESS", "1", 1);  // automated runs too
    std::string log = loadLogged("");
    EXPECT_TRUE(get().fullscreen_this_run);
    EXPECT_FALSE(get().fullscreen);
    EXPECT_NE(log.find("started from Dovrik's Big Picture mode: fullscreen for this session (the setting stays "
                       "windowed)"),
              std::string::npos);

    // With the flag still set, the file written next would not be read at all.
    unsetenv("CVN_HEADLESS");
    get() = Settings{};
    loadText("fullscreen=1\n");
    // The stored setting already asks for fullscreen, so the flag for this run is not needed and
    // stays off.
    EXPECT_FALSE(get().fullscreen_this_run);

    get() = Settings{};
    setenv("DOVRIK_MODE", "desktop", 1);
    // An empty file replaces the one with fullscreen=1, so the setting is off and only the
    // variable's value decides.
    loadText("");
    EXPECT_FALSE(get().fullscreen_this_run);
}

// A Deck is recognised by the variable being exactly "1", or by vendor and product both matching.
// Blanks after the vendor are dropped, but case counts, so "valve" fails. The last case has both
// signs and an existing file, which is enough to keep these defaults away.
TEST_F(SettingsTest, SteamDeckDefaultsOnlyOnFirstStart) {
    struct Case {
        const char* env;          // SteamDeck, or null
        const char* vendor;       // DMI sys_vendor file contents, or null for none
        const char* product;
        bool fileExists;
        bool deck;
    };
    const Case cases[] = {
        {"1", nullptr, nullptr, false, true},
        {"true", nullptr, nullptr, false, false},
        {nullptr, "Valve\n", "Jupiter\n", false, true},
        {nullptr, "Valve  \n", "Galileo\n", false, true},
        {nullptr, "Valve\n", "Steam Deck\n", false, false},
        {nullptr, "valve\n", "Jupiter\n", false, false},
        {nullptr, nullptr, "Jupiter\n", false, false},
        {"1", "Valve\n", "Jupiter\n", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.env ? c.env : "-") << " " << (c.vendor ? c.vendor : "-") << " "
                                        << (c.product ? c.product : "-") << " file " << c.fileExists);
        get() = Settings{};
        // Each round starts without the files of the one before: a left-over product name or
        // settings.ini would change the outcome.
        fs::remove_all(dmi_);
        fs::remove(ini_);
        fs::create_directories(dmi_);
        if (c.vendor) writeFile(dmi_ + "sys_vendor", c.vendor);
        if (c.product) writeFile(dmi_ + "product_name", c.product);
        if (c.fileExists) writeFile(ini_, "volume=50\n");
        if (c.env) setenv("SteamDeck", c.env, 1);
        else unsetenv("SteamDeck");
        const std::string log = loadLogged(ini_);
        Settings expected;
        // These four fields are all that may differ from the normal defaults; the whole-object
        // comparison below rejects any other change.
        if (c.deck) {
            expected.fullscreen = true;
            expected.aspect = Aspect::MatchWindow;
            expected.prefetch_textures = false;
            expected.ubershaders = false;
        }
        if (c.fileExists) expected.volume = 50;
        EXPECT_TRUE(get() == expected) << summary();
        // Compares presence with the expectation, so the message is required on a Deck's first
        // start and forbidden otherwise.
        EXPECT_EQ(log.find("first start on a Steam Deck: fullscreen, aspect of the screen, no texture prefetch, no "
                           "ubershaders") != std::string::npos,
                  c.deck);
    }
}

// ---- the log line ----

TEST_F(SettingsTest, SummaryOfTheDefaults) {
    // Compares the entire line, so a new or reordered entry has to be added here. An empty path,
    // mouse target or account shows as "-", and the two gyro speeds share one entry. The hotkeys
    // do not appear.
    EXPECT_EQ(summary(),
              "disc_path=- launcher=1 check_updates=1 discord_presence=1 fullscreen=0 resolution=Window size msaa=1 "
              "anisotropy=1 aspect=4:3 (original) fps=60 vsync=0 ubershaders=1 precompile_shaders=1 "
              "full_cpu_speed=1 hud_edges=1 tile_menus=1 cinematic_bars=0 game_dither=0 show_fps=0 volume=100 "
              "background_audio=1 speakers=auto game_language=disc skip_logos=0 skip_cutscenes=0 "
              "mission_time_no_cutscenes=0 fast_disc=1 invincible=0 infinite_lives=0 infinite_ammo=0 "
              "perfect_stats=0 all_craft=0 custom_textures=1 prefetch_textures=1 textures_folder=- "
              "button_prompts=auto stick_deadzone=15 stick_sensitivity=100 stick_curve=gamecube cstick_deadzone=15 "
              "cstick_sensitivity=100 bumper_clicks=0 trigger_half=50 invert_y=0 gc_menu_b_back=0 gyro=Off "
              "gyro_button=misc3 gyro_speed=100/100 gyro_invert_y=0 mouse_aim=0 mouse_speed=100 mouse_invert_y=0 "
              "mouse_buttons=a/b/-/-/- state_slot=1 achievements=0 ra_account=- ra_notifications=1 ra_encore=0");
}

TEST_F(SettingsTest, TheAccountNeverReachesTheLog) {
    const std::string user = "pilot_account_name", token = "tok3n-Zq8xK2mN0pRt4vWy";
    // The misspelled ra_tokn carries the token as well: the message about an unknown setting may
    // name the key but must not repeat its value.
    writeFile(ini_, "ra_user=" + user + "\nra_token=" + token + "\nra_tokn=" + token + "\nmouse_back=" + "x\n");
    // The override is the token with a "2" added. It contains the original, so one search of the
    // log finds either of them.
    setenv("CVN_SET", ("ra_token=" + token + "2").c_str(), 1);
    std::string log = loadLogged(ini_);
    std::string saveLog;
    ASSERT_TRUE(saveLogged(ini_, &saveLog));
    log += saveLog;
    EXPECT_EQ(log.find(token), std::string::npos) << log;
    EXPECT_EQ(log.find(user), std::string::npos) << log;
    EXPECT_NE(log.find("ra_account=set"), std::string::npos);
    EXPECT_NE(log.find("unknown setting 'ra_tokn'"), std::string::npos);
    // Proves that the override was really applied; without this the log could be free of the token
    // simply because nothing was read.
    EXPECT_EQ(get().ra_token, token + "2");
}

TEST_F(SettingsTest, SummaryTexts) {
    Settings& s = get();
    s.resolution = Resolution::P2160;
    s.aspect = Aspect::MatchWindow;
    s.gyro = GyroMode::WhileHeld;
    s.speakers = Speakers::Surround71;
    s.mouse_buttons = {"", "rhalf", "", "up", ""};
    // An empty gyro button prints as nothing at all, unlike an empty mouse target, which prints as
    // "-".
    s.gyro_button = "";
    s.gyro_speed_x = 40;
    s.textures_folder = "/p";
    const std::string line = summary();
    // The blanks on both sides make each part match as a complete entry.
    for (const char* part : {" resolution=2160p (4K) ", " aspect=Match window ", " gyro=While held ",
                             " speakers=7.1 ", " mouse_buttons=-/rhalf/-/up/- ", " gyro_button= ",
                             " gyro_speed=40/100 ", " textures_folder=/p "})
        EXPECT_NE(line.find(part), std::string::npos) << part;
}

TEST_F(SettingsTest, SummaryIsCutNotOverrun) {
    get().disc_path = std::string(5000, 'p');
    const std::string line = summary();
    // The path alone is longer than this, so the line is cut at its limit of 4095 characters.
    EXPECT_EQ(line.size(), 4095u);
    // Searching backwards from position 0 can match only at the very start, so this is a test for
    // a prefix.
    EXPECT_EQ(line.rfind("disc_path=pppp", 0), 0u);
}

// ---- names and small lookups ----

TEST(SettingsNames, MenuTextsAndFileWords) {
    // The menu texts answer "?" for a value outside their range. The file words below give a
    // usable word instead, since they also end up in settings.ini.
    EXPECT_STREQ(resolutionName(Resolution::Window), "Window size");
    EXPECT_STREQ(resolutionName(Resolution::P480), "480p (native)");
    EXPECT_STREQ(resolutionName(Resolution::P2160), "2160p (4K)");
    EXPECT_STREQ(resolutionName(Resolution(5)), "?");
    EXPECT_STREQ(resolutionName(Resolution(-1)), "?");
    EXPECT_STREQ(aspectName(Aspect::R48x9), "48:9 three screens");
    EXPECT_STREQ(aspectName(Aspect::MatchWindow), "Match window");
    EXPECT_STREQ(aspectName(Aspect(7)), "?");
    EXPECT_STREQ(gyroModeName(GyroMode::OffWhileHeld), "Off while held");
    EXPECT_STREQ(gyroModeName(GyroMode(5)), "?");
    EXPECT_STREQ(speakersName(Speakers::Surround71), "7.1");
    EXPECT_STREQ(speakersName(Speakers(4)), "auto");
    EXPECT_STREQ(gameLanguageName(GameLanguage::Japanese), "japanese");
    EXPECT_STREQ(gameLanguageName(GameLanguage(8)), "disc");
    EXPECT_STREQ(buttonPromptsName(ButtonPrompts::GameCube), "gamecube");
    EXPECT_STREQ(buttonPromptsName(ButtonPrompts(5)), "auto");
    EXPECT_STREQ(stickCurveName(StickCurve::Linear), "linear");
    EXPECT_STREQ(stickCurveName(StickCurve::GameCube), "gamecube");
    // The fallback is "smooth" although the default curve is gamecube, so an invalid value does
    // not turn into the default here.
    EXPECT_STREQ(stickCurveName(StickCurve(3)), "smooth");
}

// Uses no fixture, so it has to restore the shared object itself at the end. The second argument
// chooses the controller when true and the keyboard when false; indexes outside 0 to 5 give an
// empty string.
TEST(SettingsNames, HotkeyDefaultsIgnoreRebinding) {
    get().hotkey_keys[0] = "F1";
    get().hotkey_pad[5] = "start";
    EXPECT_STREQ(hotkeyDefault(0, false), "F5");
    EXPECT_STREQ(hotkeyDefault(5, true), "leftstick");
    EXPECT_STREQ(hotkeyDefault(0, true), "back + rightshoulder");
    EXPECT_STREQ(hotkeyDefault(6, true), "");
    EXPECT_STREQ(hotkeyDefault(-1, false), "");
    get() = Settings{};
}

TEST(SettingsNames, ScaleAndAspectValues) {
    EXPECT_EQ(resolutionScale(Resolution::Window), 0.0f);
    // The scale is relative to the native 480 lines: 2160 / 480 = 4.5. The window size has no
    // fixed scale and gives 0, as does a value out of range.
    EXPECT_EQ(resolutionScale(Resolution::P2160), 4.5f);
    EXPECT_EQ(resolutionScale(Resolution(9)), 0.0f);
    EXPECT_FLOAT_EQ(aspectValue(Aspect::R4x3), 4.0f / 3.0f);
    EXPECT_FLOAT_EQ(aspectValue(Aspect(7)), 4.0f / 3.0f);
    // 64:27 is about 2.370, while a literal 21:9 would be 2.333 and fail this comparison.
    EXPECT_FLOAT_EQ(aspectValue(Aspect::R21x9), 64.0f / 27.0f);
    EXPECT_FLOAT_EQ(aspectValue(Aspect::R48x9), 48.0f / 9.0f);
    // Matching the window has no ratio of its own, so callers get a negative number and must not
    // use it as one. A value out of range gives 4:3 instead.
    EXPECT_EQ(aspectValue(Aspect::MatchWindow), -1.0f);
}

// ---- rewriting the file safely ----

TEST_F(SettingsTest, FileIsOwnerOnlyWhateverWasThereBefore) {
    // An old settings.ini readable by all and a stale temporary from another writer must not lend their modes.
    writeFile(ini_, "fps=90\n");
    // Set explicitly because the mode of a newly created file depends on the umask of whoever runs
    // the test.
    chmod(ini_.c_str(), 0644);
    const fs::path tmp = ini_.string() + ".tmp";
    writeFile(tmp, "half a file");
    chmod(tmp.c_str(), 0666);
    // With an empty mask no permission bits are removed, so an owner-only result must come from
    // the save itself.
    const mode_t old = umask(0);
    const bool ok = saveTo(ini_);
    // Restored before the assertion, which returns at once on failure and would leave the open
    // mask to later tests.
    umask(old);
    ASSERT_TRUE(ok);
    EXPECT_EQ(modeOf(ini_), 0600u);
    EXPECT_FALSE(fs::exists(tmp));
    EXPECT_EQ(readFile(ini_), readFile(kData / "settings_defaults.ini"));
}

TEST_F(SettingsTest, LinkedFileStaysALink) {
    fs::create_directories(dir_ / "dotfiles");
    const fs::path target = dir_ / "dotfiles" / "corvane.ini";
    writeFile(target, "fps=90\n");
    fs::create_symlink(target, ini_);
    loadLogged(ini_);
    get().volume = 12;
    ASSERT_TRUE(save());
    // Renaming a new file over settings.ini would replace the link with a plain file and leave the
    // target stale, so the save has to go to the link's target.
    EXPECT_TRUE(fs::is_symlink(ini_));
    EXPECT_NE(readFile(target).find("\nvolume=12\n"), std::string::npos);
    // fps was read through the link and must survive the rewrite along with the changed volume.
    EXPECT_NE(readFile(target).find("\nfps=90\n"), std::string::npos);
    EXPECT_EQ(modeOf(target), 0600u);
}

TEST_F(SettingsTest, WriteFailuresKeepWhatWasThere) {
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path& dir)> prepare;  // returns the settings.ini path to save to
    };
    const Case cases[] = {
        {"parent is a file",
         [](const fs::path& d) {
             writeFile(d / "plain", "x");
             return d / "plain" / "settings.ini";
         }},
        {"settings.ini is a folder",
         [](const fs::path& d) {
             // This path was never loaded, so the save has no reason to move the folder aside and
             // must fail.
             fs::create_directories(d / "a" / "settings.ini" / "inside");
             return d / "a" / "settings.ini";
         }},
        {"the temporary's name is a folder",
         [](const fs::path& d) {
             // A folder with something in it can be neither opened for writing nor unlinked, so
             // the temporary file cannot be created.
             fs::create_directories(d / "b" / "settings.ini.tmp" / "inside");
             writeFile(d / "b" / "settings.ini", "fps=90\n");
             return d / "b" / "settings.ini";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = c.prepare(dir_);
        // Noted before the save, because the three cases leave different things to check
        // afterwards: a file's content, a folder's content, or nothing at all.
        const bool wasFile = fs::is_regular_file(path), wasFolder = fs::is_directory(path);
        const std::string before = wasFile ? readFile(path) : "";
        get().fps = 144;
        std::string log;
        EXPECT_FALSE(saveLogged(path, &log));
        EXPECT_NE(log.find("cannot write " + path.string()), std::string::npos) << log;
        EXPECT_EQ(get().fps, 144);  // memory keeps the change
        if (wasFile) {
            EXPECT_EQ(readFile(path), before);
        } else if (wasFolder) {
            EXPECT_TRUE(fs::exists(path / "inside"));
        } else {
            EXPECT_FALSE(fs::exists(path));
        }
        // Asks for a regular file and not for mere existence, since in the last case a folder of
        // that name is there and stays.
        EXPECT_FALSE(fs::is_regular_file(path.string() + ".tmp"));
    }
}

// Runs a save in a child process whose files may grow only to `limit` bytes, as on a full disk. With `die`, the
// child is killed by the limit's signal in the middle of the write, like a crash. Returns the wait status and
// fills `log` with the child's standard error.
int saveInLimitedChild(const fs::path& path, rlim_t limit, bool die, std::string* log) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    // The file size limit and the signal handling are changed in the child alone, so the test
    // process keeps writing normally.
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDERR_FILENO);
        // The default action of SIGXFSZ also dumps core; a limit of 0 keeps a core file from being
        // left behind.
        const rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        // Writing past the limit raises SIGXFSZ. When ignored, the write fails with an error that
        // saveTo can handle; with the default action the child dies on the spot.
        signal(SIGXFSZ, die ? SIG_DFL : SIG_IGN);
        rlimit fsize{};
        // Reads the limits first so that only the soft one is lowered and the hard one is kept.
        getrlimit(RLIMIT_FSIZE, &fsize);
        fsize.rlim_cur = limit;
        setrlimit(RLIMIT_FSIZE, &fsize);
        // _exit skips the exit handlers and stream buffers that the child inherited from the test
        // program. The codes 10 for success and 20 for failure cannot be confused with an ordinary
        // 0 or 1.
        _exit(saveTo(path) ? 10 : 20);
    }
    // The parent must close its writing end, or the read loop would never see the end of the pipe.
    close(fds[1]);
    char buf[4096];
    // Reads until the child has ended and only then waits for it. In the other order a child with
    // more output than the pipe holds would block, and both would wait forever.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) log->append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

TEST_F(SettingsTest, FullDiskDuringTheWriteKeepsTheOldFile) {
    fs::copy_file(kData / "settings_golden.ini", ini_);
    const std::string before = readFile(ini_);
    std::string log;
    // Nothing was loaded, so the child tries to write the defaults. They differ from the fixture
    // on disk, so any part that reached settings.ini would show in the comparison below.
    const int status = saveInLimitedChild(ini_, 1024, false, &log);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 20);  // reported as a failure
    EXPECT_NE(log.find("cannot write " + ini_.string()), std::string::npos) << log;
    EXPECT_EQ(readFile(ini_), before);
    // A save that fails and lives on removes its temporary file, unlike the crash in the next
    // test.
    EXPECT_FALSE(fs::exists(ini_.string() + ".tmp"));
}

TEST_F(SettingsTest, CrashDuringTheWriteKeepsTheOldFile) {
    fs::copy_file(kData / "settings_golden.ini", ini_);
    const std::string before = readFile(ini_);
    std::string log;
    const int status = saveInLimitedChild(ini_, 1024, true, &log);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
    // The kernel writes up to the limit before it raises the signal, so exactly 1024 bytes are
    // there. Nothing could clean up after the child was killed.
    EXPECT_EQ(fs::file_size(ini_.string() + ".tmp"), 1024u);  // it died with the new file half-written
    EXPECT_EQ(readFile(ini_), before);
    // The next start reads the old settings, and the next save replaces the leftover temporary.
    loadLogged(ini_);
    EXPECT_EQ(get().ra_token, "Zq8xK2mN0pRt4vWy");
    EXPECT_EQ(get().volume, 35);
    ASSERT_TRUE(save());
    // The file equals the fixture again because the settings were loaded from it and written back
    // unchanged, despite the stale temporary.
    EXPECT_EQ(readFile(ini_), before);
    EXPECT_FALSE(fs::exists(ini_.string() + ".tmp"));
    EXPECT_EQ(modeOf(ini_), 0600u);
}

}  // namespace
}  // namespace rt::settings
