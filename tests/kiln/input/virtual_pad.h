// SDL 3 virtual joysticks as scripted gamepads: a chosen USB identity, all 26 buttons and 6 axes, optional hats
// and sensors, and a record of what the program asked of the device (rumble, LED colour, player index, sensors).
#pragma once

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <array>
#include <utility>
#include <vector>

namespace input_test {

struct PadDesc {
    explicit PadDesc(const char* padName = "Test Pad", uint16_t vendorId = 0, uint16_t productId = 0)
        : name(padName), vendor(vendorId), product(productId) {}

    const char* name;
    uint16_t vendor;
    uint16_t product;
    bool rumble = true;  // a rumble callback, so SDL says the pad can rumble
    bool led = false;    // an LED callback, so SDL says the pad has an RGB LED
    uint16_t hats = 0;
    std::vector<SDL_SensorType> sensors;
};

class VirtualPad {
public:
    explicit VirtualPad(const PadDesc& pad) {
        for (SDL_SensorType type : pad.sensors) m_sensors.push_back({type, 200.0f});
        SDL_VirtualJoystickDesc desc;
        SDL_INIT_INTERFACE(&desc);
        desc.type = SDL_JOYSTICK_TYPE_GAMEPAD;
        desc.vendor_id = pad.vendor;
        desc.product_id = pad.product;
        desc.naxes = SDL_GAMEPAD_AXIS_COUNT;
        desc.nbuttons = SDL_GAMEPAD_BUTTON_COUNT;
        desc.nhats = pad.hats;
        desc.nsensors = static_cast<uint16_t>(m_sensors.size());
        desc.sensors = m_sensors.empty() ? nullptr : m_sensors.data();
        desc.name = pad.name;
        desc.userdata = this;
        desc.SetPlayerIndex = [](void* self, int index) { static_cast<VirtualPad*>(self)->playerIndexes.push_back(index); };
        if (pad.rumble) {
            desc.Rumble = [](void* self, Uint16 low, Uint16 high) {
                static_cast<VirtualPad*>(self)->rumbles.emplace_back(low, high);
                return true;
            };
        }
        if (pad.led) {
            desc.SetLED = [](void* self, Uint8 r, Uint8 g, Uint8 b) {
                static_cast<VirtualPad*>(self)->leds.push_back({r, g, b});
                return true;
            };
        }
        desc.SetSensorsEnabled = [](void* self, bool on) {
            static_cast<VirtualPad*>(self)->sensorSwitches.push_back(on);
            return true;
        };
        id = SDL_AttachVirtualJoystick(&desc);
        EXPECT_NE(id, 0u) << SDL_GetError();
    }
    ~VirtualPad() { detach(); }
    VirtualPad(const VirtualPad&) = delete;
    VirtualPad& operator=(const VirtualPad&) = delete;

    void detach() {
        if (m_joystick != nullptr) SDL_CloseJoystick(m_joystick);
        m_joystick = nullptr;
        if (id != 0) SDL_DetachVirtualJoystick(id);
        id = 0;
    }

    // The pad's own joystick handle, through which the test moves its controls.
    SDL_Joystick* joystick() {
        if (m_joystick == nullptr) m_joystick = SDL_OpenJoystick(id);
        return m_joystick;
    }
    void button(int b, bool down) { EXPECT_TRUE(SDL_SetJoystickVirtualButton(joystick(), b, down)) << SDL_GetError(); }
    void axis(int a, int16_t value) { EXPECT_TRUE(SDL_SetJoystickVirtualAxis(joystick(), a, value)) << SDL_GetError(); }
    void hat(int h, uint8_t value) { EXPECT_TRUE(SDL_SetJoystickVirtualHat(joystick(), h, value)) << SDL_GetError(); }
    void sensor(SDL_SensorType type, uint64_t timestamp, std::array<float, 3> values) {
        EXPECT_TRUE(SDL_SendJoystickVirtualSensorData(joystick(), type, timestamp, values.data(), 3)) << SDL_GetError();
    }

    SDL_JoystickID id = 0;
    std::vector<std::pair<uint16_t, uint16_t>> rumbles;
    std::vector<std::array<uint8_t, 3>> leds;
    std::vector<int> playerIndexes;
    std::vector<bool> sensorSwitches;

private:
    std::vector<SDL_VirtualJoystickSensorDesc> m_sensors;
    SDL_Joystick* m_joystick = nullptr;
};

}  // namespace input_test
