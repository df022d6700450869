// The player's settings: one object for the whole program, kept in settings.ini in the user folder.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace rt::settings {

enum class Resolution : int32_t { Window = 0, P480 = 1, P960 = 2, P1440 = 3, P2160 = 4 };
// The numbers in memory; settings.ini exchanges 5 and 6 (5 there is match the window, 6 is 48:9).
enum class Aspect : int32_t { R4x3 = 0, R16x9 = 1, R16x10 = 2, R21x9 = 3, R32x9 = 4, R48x9 = 5, MatchWindow = 6 };
enum class Speakers : int32_t { Auto = 0, Stereo = 1, Surround51 = 2, Surround71 = 3 };
enum class GameLanguage : int32_t {
    Disc = 0, English = 1, British = 2, French = 3, German = 4, Italian = 5, Spanish = 6, Japanese = 7
};
enum class ButtonPrompts : int32_t { Auto = 0, Xbox = 1, PlayStation = 2, Switch = 3, GameCube = 4 };
enum class StickCurve : int32_t { Smooth = 0, Linear = 1, GameCube = 2 };
enum class GyroMode : int32_t { Off = 0, AlwaysOn = 1, WhileHeld = 2, ButtonToggles = 3, OffWhileHeld = 4 };

inline constexpr int kMouseButtonCount = 5;
inline constexpr int kHotkeyCount = 6;

// Every field is named exactly like its settings.ini key. The GX worker reads `aspect` and the presence worker
// `discord_presence` from their own threads: both sides go through std::atomic_ref (relaxed) for those two.
struct Settings {
    bool launcher = true;
    bool check_updates = true;
    bool discord_presence = true;
    std::string disc_path;
    bool fullscreen = false;
    bool fullscreen_this_run = false;  // big-picture start only; never in the file
    Resolution resolution = Resolution::Window;
    Aspect aspect = Aspect::R4x3;
    bool hud_edges = true;
    bool tile_menus = true;
    bool cinematic_bars = false;
    bool game_dither = false;
    int32_t fps = 60;
    bool vsync = false;
    bool show_fps = false;
    int32_t msaa = 1;
    int32_t anisotropy = 1;
    bool ubershaders = true;
    bool precompile_shaders = true;
    bool full_cpu_speed = true;
    int32_t volume = 100;
    bool background_audio = true;
    Speakers speakers = Speakers::Auto;
    GameLanguage game_language = GameLanguage::Disc;
    bool skip_logos = false;
    bool skip_cutscenes = false;
    bool mission_time_no_cutscenes = false;
    bool fast_disc = true;
    bool invincible = false;
    bool infinite_lives = false;
    bool infinite_ammo = false;
    bool perfect_stats = false;
    bool all_craft = false;
    bool achievements = false;
    std::string ra_user;
    std::string ra_token;  // the login token: written to the file, never to the log
    bool ra_notifications = true;
    bool ra_encore = false;
    bool custom_textures = true;
    bool prefetch_textures = true;
    std::string textures_folder;
    ButtonPrompts button_prompts = ButtonPrompts::Auto;
    int32_t stick_deadzone = 15;
    int32_t cstick_deadzone = 15;
    int32_t cstick_sensitivity = 100;
    bool bumper_clicks = false;
    int32_t trigger_half = 50;
    bool invert_y = false;
    bool gc_menu_b_back = false;
    int32_t stick_sensitivity = 100;
    StickCurve stick_curve = StickCurve::GameCube;
    GyroMode gyro = GyroMode::Off;
    std::string gyro_button = "misc3";
    int32_t gyro_speed_x = 100;
    int32_t gyro_speed_y = 100;
    bool gyro_invert_y = false;
    bool mouse_aim = false;
    int32_t mouse_speed = 100;
    bool mouse_invert_y = false;
    std::array<std::string, kMouseButtonCount> mouse_buttons{"a", "b", "", "", ""};  // indexed like kMouseButtonNames
    int32_t state_slot = 1;
    // Chords of SDL button or key names joined by " + ", indexed by hotkey action; stored as text, never checked.
    std::array<std::string, kHotkeyCount> hotkey_pad{"back + rightshoulder", "back + leftshoulder", "back + dpright",
                                                     "back + dpleft",        "back + dpup",         "leftstick"};
    std::array<std::string, kHotkeyCount> hotkey_keys{"F5", "F8", "F7", "F6", "F9", "C"};

    bool operator==(const Settings&) const = default;
};

struct MouseTarget {
    const char* word;   // the value in settings.ini; empty: the button presses nothing
    const char* label;  // what the menu shows
};

inline constexpr std::array<const char*, kMouseButtonCount> kMouseButtonNames{"left", "right", "middle", "back",
                                                                              "forward"};
inline constexpr std::array<int32_t, 4> kFpsChoices{60, 90, 120, 144};
inline constexpr std::array<MouseTarget, 15> kMouseTargets{{{"", "NOTHING"},
                                                            {"a", "A"},
                                                            {"b", "B"},
                                                            {"x", "X"},
                                                            {"y", "Y"},
                                                            {"z", "Z"},
                                                            {"l", "L"},
                                                            {"r", "R"},
                                                            {"lhalf", "L HALF"},
                                                            {"rhalf", "R HALF"},
                                                            {"start", "START"},
                                                            {"up", "D-PAD UP"},
                                                            {"down", "D-PAD DOWN"},
                                                            {"left", "D-PAD LEFT"},
                                                            {"right", "D-PAD RIGHT"}}};

// The one settings object; callers read and change its fields in place (on the main thread).
Settings& get();

// Fills the object from settings.ini in the user folder and from CVN_SET; once, at start-up. Automated runs and
// runs without a user folder use no file. A settings.ini that is there but cannot be read leaves the defaults.
void load();

// Writes the whole file (through a temporary file, so settings.ini is never half-written). A settings.ini that load()
// could not read is first kept as settings.ini.bad (settings.ini.bad2 and on beside earlier ones). False when there
// is no file for this run or it could not be written; memory keeps the values either way.
bool save();

// Every setting on one line for the log; the achievements account shows only as "set".
std::string summary();

// Where the firmware's vendor and product names are read (they tell a Steam Deck).
inline constexpr const char* kDmiDir = "/sys/devices/virtual/dmi/id/";

// load() with `path` in place of the user folder's settings.ini (empty: no file) and another DMI folder, for tests
// (the user folder is fixed once per process). It reads the environment as load() does, applies to the object as it
// is, and makes `path` the file that later save() calls write.
void loadFrom(const std::string& path, const std::string& dmiDir = kDmiDir);

// save() to `path` (empty: nothing written, false); save() is saveTo() of the path load() chose.
bool saveTo(const std::string& path);

// Menu texts; "?" for a value outside the enum.
const char* resolutionName(Resolution r);
const char* aspectName(Aspect a);
const char* gyroModeName(GyroMode g);

// File words; a value outside the enum gives the first word ("auto", "disc", "auto", "smooth").
const char* speakersName(Speakers s);
const char* gameLanguageName(GameLanguage l);
const char* buttonPromptsName(ButtonPrompts b);
const char* stickCurveName(StickCurve c);

// The default chord of hotkey action `index` (0..5) for the controller (`pad`) or the keyboard; "" for others.
const char* hotkeyDefault(int index, bool pad);

// Render scale of a resolution: 1, 2, 3, 4.5; 0 means the window's own size.
float resolutionScale(Resolution r);

// Width / height of an aspect; -1 means match the window.
float aspectValue(Aspect a);

}  // namespace rt::settings
