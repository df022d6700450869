/*
 * Keeps the registry of open SDL gamepads and reads the machine's motion sensors. A controller
 * enters the registry when it is opened and leaves it when its handle is closed, and both changes
 * run the resolve_ports hook so that player indices can be assigned anew. Lookups by player
 * compare the index SDL holds for each handle, while the other queries go by joystick id and give
 * a neutral answer for an unknown one. The sensors are opened on first use, and their x and y are
 * turned to match the display. The subsystems must be initialized before any of this and are
 * released last.
 */
#include "kiln/input/gamepad.h"

#include "kiln/core/log.h"

namespace kiln::gamepad {
namespace {

constexpr Module Log{"kiln::gamepad"};
// SDL_INIT_JOYSTICK, SDL_INIT_HAPTIC, SDL_INIT_GAMEPAD and SDL_INIT_SENSOR.
constexpr SDL_InitFlags kSubsystems = 0xB200;
// Joystick 0x200, haptic 0x1000, gamepad 0x2000 and sensor 0x8000 add up to 0xB200; the build
// stops if SDL's values differ.
static_assert(kSubsystems == (SDL_INIT_JOYSTICK | SDL_INIT_HAPTIC | SDL_INIT_GAMEPAD | SDL_INIT_SENSOR));

uint16_t s_deviceLow = 0x8000;
uint16_t s_deviceHigh = 0x8000;
float s_scrollX = 0.0f;
float s_scrollY = 0.0f;

// The pointer refers into the flat map, so an insertion that rehashes it, or the removal of this
// entry, leaves it dangling.
GameController* find(uint32_t id) {
    const auto it = g_GameControllers.find(id);
    return it != g_GameControllers.end() ? &it->second : nullptr;
}

const char* name_or_unknown(SDL_Gamepad* gamepad) {
    const char* name = SDL_GetGamepadName(gamepad);
    return name != nullptr ? name : "unknown";
}

// The hook is null until the port assignment installs it; until then registry changes leave the
// player indices alone.
void call_resolve_ports() {
    if (resolve_ports != nullptr) resolve_ports();
}

}  // namespace

absl::flat_hash_map<uint32_t, GameController> g_GameControllers;
void (*resolve_ports)() = nullptr;

void initialize() {
    if (!SDL_Init(kSubsystems)) Log.fatal("Failed to initialize SDL subsystems: {}", SDL_GetError());
}

void shutdown() {
    // Rumble stops while the subsystems still run, and the sensors are closed before their
    // subsystem is released.
    for (const auto& [id, controller] : g_GameControllers) {
        if (controller.has_rumble) controller_rumble(id, 0, 0, 0);
    }
    device::shutdown();
    SDL_QuitSubSystem(kSubsystems);
}

uint32_t add_controller(uint32_t instance) {
    SDL_Gamepad* gamepad = SDL_OpenGamepad(instance);
    if (gamepad == nullptr) return kNotAdded;
    const uint16_t vendor = SDL_GetGamepadVendor(gamepad);
    const uint16_t product = SDL_GetGamepadProduct(gamepad);
    // This device is turned away after opening, so the handle just obtained must be closed here;
    // nothing has been registered yet.
    if (vendor == 0x05AC && product == 0x0003) {
        SDL_CloseGamepad(gamepad);
        return kNotAdded;
    }
    const SDL_PropertiesID properties = SDL_GetGamepadProperties(gamepad);
    const uint32_t id = SDL_GetJoystickID(SDL_GetGamepadJoystick(gamepad));
    Log.info("Added controller '{}' (instance {}, vid {:04x}, pid {:04x}, type {})", name_or_unknown(gamepad), id,
             vendor, product, static_cast<int>(SDL_GetGamepadType(gamepad)));

    GameController& controller = g_GameControllers[id];
    // An id that is already registered starts over from the defaults, so its rumble strengths are
    // reset and its LED colour is pending again.
    controller = GameController{};
    controller.gamepad = gamepad;
    controller.gamecube_adapter = vendor == 0x057E && product == 0x0337;
    controller.instance = instance;
    // If SDL does not report the property, rumble is assumed present, whereas the LED below is
    // assumed absent.
    controller.has_rumble = SDL_GetBooleanProperty(properties, SDL_PROP_GAMEPAD_CAP_RUMBLE_BOOLEAN, true);
    controller.vendor = vendor;
    controller.product = product;
    controller.has_led = SDL_GetBooleanProperty(properties, SDL_PROP_GAMEPAD_CAP_RGB_LED_BOOLEAN, false);
    // Runs only once the entry is complete, because the hook may read the registry.
    call_resolve_ports();
    return id;
}

void remove_controller(uint32_t instance) {
    const auto it = g_GameControllers.find(instance);
    if (it == g_GameControllers.end()) return;
    // The name is read before the close, since the handle is invalid afterwards; the entry goes
    // before the hook runs, so the hook never meets a closed handle.
    Log.info("Removed controller '{}' (instance {})", name_or_unknown(it->second.gamepad), instance);
    SDL_CloseGamepad(it->second.gamepad);
    g_GameControllers.erase(it);
    call_resolve_ports();
}

GameController* get_controller_for_player(uint32_t player) {
    // Ports are resolved before the search so that the answer reflects the current assignment; a
    // hook that called this function would recurse.
    call_resolve_ports();
    for (auto& [id, controller] : g_GameControllers) {
        if (SDL_GetGamepadPlayerIndex(controller.gamepad) == static_cast<int>(player)) return &controller;
    }
    return nullptr;
}

// Unlike the lookup above, this uses the indices as they stand. The result 0 means no controller,
// as SDL never gives 0 to a joystick.
uint32_t get_instance_for_player(uint32_t player) {
    for (const auto& [id, controller] : g_GameControllers) {
        if (SDL_GetGamepadPlayerIndex(controller.gamepad) == static_cast<int>(player)) return id;
    }
    return 0;
}

// The result -1 stands both for an unknown id and for a controller without a player index.
int32_t player_index(uint32_t id) {
    const GameController* controller = find(id);
    return controller != nullptr ? SDL_GetGamepadPlayerIndex(controller->gamepad) : -1;
}

void set_player_index(uint32_t id, int32_t index) {
    if (const GameController* controller = find(id)) SDL_SetGamepadPlayerIndex(controller->gamepad, index);
}

bool is_gamecube(uint32_t id) {
    const GameController* controller = find(id);
    return controller != nullptr && controller->gamecube_adapter;
}

bool controller_has_rumble(uint32_t id) {
    const GameController* controller = find(id);
    return controller != nullptr && controller->has_rumble;
}

std::string controller_name(uint32_t id) {
    const GameController* controller = find(id);
    const char* name = controller != nullptr ? SDL_GetGamepadName(controller->gamepad) : nullptr;
    return name != nullptr ? name : "";
}

void controller_rumble(uint32_t id, uint16_t low, uint16_t high, uint16_t duration_ms) {
    if (const GameController* controller = find(id)) SDL_RumbleGamepad(controller->gamepad, low, high, duration_ms);
}

void get_device_rumble_intensity(uint16_t* low, uint16_t* high) {
    if (low != nullptr) *low = s_deviceLow;
    if (high != nullptr) *high = s_deviceHigh;
}

void set_device_rumble_intensity(uint16_t low, uint16_t high) {
    s_deviceLow = low;
    s_deviceHigh = high;
}

size_t controller_count() { return g_GameControllers.size(); }

void set_mouse_scroll(float x, float y) {
    s_scrollX = x;
    s_scrollY = y;
}

void get_mouse_scroll(float* x, float* y) {
    if (x != nullptr) *x = s_scrollX;
    if (y != nullptr) *y = s_scrollY;
}

}  // namespace kiln::gamepad

namespace kiln::device {
namespace {

SDL_Sensor* g_gyro = nullptr;
SDL_Sensor* g_accel = nullptr;

// Quarter turns from portrait; 0 for an unknown orientation, which callers rule out first.
int quarter_turns(SDL_DisplayOrientation orientation) {
    switch (orientation) {
    case SDL_ORIENTATION_LANDSCAPE: return 1;
    case SDL_ORIENTATION_LANDSCAPE_FLIPPED: return 3;
    case SDL_ORIENTATION_PORTRAIT_FLIPPED: return 2;
    default: return 0;
    }
}

// False means no sensor or a failed read; the values are turned only after a successful one.
bool read(SDL_SensorType type, float* out, int count) {
    if (out == nullptr || count <= 0) return false;
    SDL_Sensor* handle = sensor(type);
    if (handle == nullptr) return false;
    SDL_UpdateSensors();
    if (!SDL_GetSensorData(handle, out, count)) return false;
    rotate_sensor(out, count);
    return true;
}

}  // namespace

bool rumble_available() { return false; }
void rumble(uint16_t, uint16_t, uint16_t) {}

// Asking for availability opens the sensor and keeps it open until shutdown.
bool gyro_available() { return sensor(SDL_SENSOR_GYRO) != nullptr; }
bool accel_available() { return sensor(SDL_SENSOR_ACCEL) != nullptr; }

// Opens the first sensor of the type and caches it. When none is found or opening fails the slot
// stays null, so the next call searches again.
SDL_Sensor* sensor(SDL_SensorType type) {
    SDL_Sensor** slot = type == SDL_SENSOR_GYRO ? &g_gyro : type == SDL_SENSOR_ACCEL ? &g_accel : nullptr;
    if (slot == nullptr) return nullptr;
    if (*slot != nullptr) return *slot;
    int count = 0;
    SDL_SensorID* ids = SDL_GetSensors(&count);
    if (ids == nullptr) return nullptr;
    for (int i = 0; i < count; ++i) {
        if (SDL_GetSensorTypeForID(ids[i]) == type) {
            *slot = SDL_OpenSensor(ids[i]);
            break;
        }
    }
    SDL_free(ids);
    return *slot;
}

bool gyro(float* out, int count) { return read(SDL_SENSOR_GYRO, out, count); }
bool accel(float* out, int count) { return read(SDL_SENSOR_ACCEL, out, count); }

void rotate_sensor(float* values, int count) {
    if (count < 2) return;
    const SDL_DisplayID display = SDL_GetPrimaryDisplay();
    if (display == 0) return;
    detail::rotate_between(values, count, SDL_GetNaturalDisplayOrientation(display),
                           SDL_GetCurrentDisplayOrientation(display));
}

void shutdown() {
    if (g_gyro != nullptr) SDL_CloseSensor(g_gyro);
    if (g_accel != nullptr) SDL_CloseSensor(g_accel);
    // Cleared slots let a later request open the sensors afresh instead of returning closed
    // handles.
    g_gyro = nullptr;
    g_accel = nullptr;
}

namespace detail {

void shutdown_rumble() {}

void rotate_between(float* values, int count, SDL_DisplayOrientation natural, SDL_DisplayOrientation current) {
    if (values == nullptr || count < 2) return;
    if (natural == SDL_ORIENTATION_UNKNOWN || current == SDL_ORIENTATION_UNKNOWN) return;
    // Both values are copied first because each case overwrites one before the other is computed;
    // any third value stays as it is.
    const float x = values[0];
    const float y = values[1];
    // Adding 4 keeps the remainder from going negative: natural landscape (1) shown in portrait
    // (0) gives (0 - 1 + 4) % 4 = 3, which turns (1, 2) into (2, -1).
    switch ((quarter_turns(current) - quarter_turns(natural) + 4) % 4) {
    case 1: values[0] = -y; values[1] = x; break;
    case 2: values[0] = -x; values[1] = -y; break;
    case 3: values[0] = y; values[1] = -x; break;
    default: break;
    }
}

}  // namespace detail
}  // namespace kiln::device
