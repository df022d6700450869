// The open SDL gamepads with what the pad interface needs of each, the SDL input subsystems, and the machine's own
// motion sensors. Game thread only.
#pragma once

#include <SDL3/SDL.h>
#include <absl/container/flat_hash_map.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kiln::gamepad {

inline constexpr uint32_t kNotAdded = 0xFFFFFFFFu;

struct GameController {
    SDL_Gamepad* gamepad = nullptr;
    bool gamecube_adapter = false;  // vendor 0x057E, product 0x0337
    uint32_t instance = 0;
    bool has_rumble = true;
    uint16_t vendor = 0;
    uint16_t product = 0;
    uint16_t rumble_low = 0x7FFF;
    uint16_t rumble_high = 0x7FFF;
    bool force_device_rumble = false;
    std::array<uint8_t, 3> led{255, 255, 255};
    bool led_pending = true;  // the pad interface sends the colour and clears it
    bool has_led = false;
};

// Keyed by joystick id; "the first controller" of a player is the first met iterating this map.
extern absl::flat_hash_map<uint32_t, GameController> g_GameControllers;

// Installed by the port assignment so that controllers are re-assigned after the registry changed.
extern void (*resolve_ports)();

void initialize();
// Stops rumble; controllers stay open and registered.
void shutdown();
// The joystick id of the opened gamepad, or kNotAdded.
uint32_t add_controller(uint32_t instance);
void remove_controller(uint32_t instance);

GameController* get_controller_for_player(uint32_t player);
uint32_t get_instance_for_player(uint32_t player);
int32_t player_index(uint32_t id);
void set_player_index(uint32_t id, int32_t index);
bool is_gamecube(uint32_t id);
bool controller_has_rumble(uint32_t id);
std::string controller_name(uint32_t id);
void controller_rumble(uint32_t id, uint16_t low, uint16_t high, uint16_t duration_ms);
void get_device_rumble_intensity(uint16_t* low, uint16_t* high);
void set_device_rumble_intensity(uint16_t low, uint16_t high);
size_t controller_count();

// The wheel amounts of the current event pump.
void set_mouse_scroll(float x, float y);
void get_mouse_scroll(float* x, float* y);

}  // namespace kiln::gamepad

namespace kiln::device {

// The machine itself cannot rumble in this build.
bool rumble_available();
void rumble(uint16_t low, uint16_t high, uint16_t duration);

bool gyro_available();
bool accel_available();
// The opened gyroscope or accelerometer; null for other types or when there is none.
SDL_Sensor* sensor(SDL_SensorType type);
bool gyro(float* out, int count);
bool accel(float* out, int count);
// Turns x and y to the primary display's current orientation.
void rotate_sensor(float* values, int count);
void shutdown();

namespace detail {
void shutdown_rumble();
// x and y turned by the quarter turns from the natural to the current orientation; unknown ones leave them.
void rotate_between(float* values, int count, SDL_DisplayOrientation natural, SDL_DisplayOrientation current);
}  // namespace detail

}  // namespace kiln::device
