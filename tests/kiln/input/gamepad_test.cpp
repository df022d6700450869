// The gamepad registry on SDL 3 virtual joysticks of several USB identities, and the device sensors, which this
// machine lacks, with the rotation to the display's orientation.
#include "virtual_pad.h"

#include "kiln/core/config.h"
#include "kiln/input/gamepad.h"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using input_test::PadDesc;
using input_test::VirtualPad;
namespace gp = kiln::gamepad;

// A static inside a function, so that the log callback, a lambda without captures, can reach it.
// It outlives a test, which is why SetUp clears it.
std::vector<std::string>& log_lines() {
    static std::vector<std::string> lines;
    return lines;
}

// Counts the calls of the resolve_ports hook that SetUp installs; a test sets it back to 0 where
// it wants to count from there.
int s_resolved = 0;

class Gamepads : public ::testing::Test {
protected:
    void SetUp() override {
        // Starts from an empty configuration, so nothing that an earlier test set carries over,
        // then installs the logger before initialize runs.
        kiln::g_config = {};
        kiln::g_config.logLevel = KILN_LOG_DEBUG;
        kiln::g_config.logCallback = [](KilnLogLevel, const char* module, const char* message, uint32_t length) {
            // The message is taken by its length, so the callback does not rely on a terminating
            // zero.
            log_lines().push_back(std::string(module) + ": " + std::string(message, length));
        };
        log_lines().clear();
        gp::initialize();
        s_resolved = 0;
        gp::resolve_ports = [] { ++s_resolved; };
    }
    void TearDown() override {
        // Unhooked first, so the removals below no longer count. The VirtualPad objects local to a
        // test body are already destroyed by the time this runs.
        gp::resolve_ports = nullptr;
        // The ids are copied before anything is removed, because remove_controller takes entries
        // out of the map that this loop walks.
        std::vector<uint32_t> ids;
        for (const auto& [id, controller] : gp::g_GameControllers) ids.push_back(id);
        for (uint32_t id : ids) gp::remove_controller(id);
        gp::shutdown();
        SDL_Quit();
        // Cleared last, so the log callback is still in place while the controllers and the
        // registry shut down.
        kiln::g_config = {};
    }
};

TEST_F(Gamepads, ControllersAreRegisteredWithTheirIdentity) {
    const struct {
        const char* name;
        uint16_t vendor, product;
        bool led;
        SDL_GamepadType type;
        bool gamecube;
        // The part of the log line that depends on the identity: vendor and product as four
        // lowercase hex digits, so 0x057E reads "057e", and the number of the SDL type.
        const char* logged;
    } cases[] = {
        {"GameCube Adapter", 0x057E, 0x0337, false, SDL_GAMEPAD_TYPE_GAMECUBE, true, "vid 057e, pid 0337, type 11"},
        {"DualSense", 0x054C, 0x0CE6, true, SDL_GAMEPAD_TYPE_PS5, false, "vid 054c, pid 0ce6, type 6"},
        {"Xbox 360", 0x045E, 0x028E, false, SDL_GAMEPAD_TYPE_XBOX360, false, "vid 045e, pid 028e, type 2"},
        {"Xbox One", 0x045E, 0x02EA, false, SDL_GAMEPAD_TYPE_XBOXONE, false, "vid 045e, pid 02ea, type 3"},
        {"Switch Pro", 0x057E, 0x2009, true, SDL_GAMEPAD_TYPE_NINTENDO_SWITCH_PRO, false, "vid 057e, pid 2009, type 7"},
        {"Generic", 0x1234, 0x5678, false, SDL_GAMEPAD_TYPE_STANDARD, false, "vid 1234, pid 5678, type 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_lines().clear();
        PadDesc desc(c.name, c.vendor, c.product);
        desc.led = c.led;
        // Lives for one round of the loop, so a row's device is gone before the next row creates
        // its own.
        VirtualPad pad(desc);
        const uint32_t id = gp::add_controller(pad.id);
        // A controller is registered under SDL's instance id of its joystick, and later calls take
        // that same id.
        ASSERT_EQ(id, pad.id);
        const gp::GameController& g = gp::g_GameControllers.at(id);
        EXPECT_EQ(SDL_GetGamepadType(g.gamepad), c.type);
        EXPECT_EQ(gp::is_gamecube(id), c.gamecube);
        EXPECT_EQ(g.vendor, c.vendor);
        EXPECT_EQ(g.product, c.product);
        EXPECT_EQ(g.instance, pad.id);
        EXPECT_TRUE(g.has_rumble);
        EXPECT_EQ(g.has_led, c.led);
        // Both motors start at 0x7FFF, about half of the 16-bit range.
        EXPECT_EQ(g.rumble_low, 0x7FFF);
        EXPECT_EQ(g.rumble_high, 0x7FFF);
        EXPECT_EQ(g.led, (std::array<uint8_t, 3>{255, 255, 255}));
        // The flag starts set on pads without a light too; has_led is what tells whether there is
        // anything to send to.
        EXPECT_TRUE(g.led_pending);
        EXPECT_FALSE(g.force_device_rumble);
        EXPECT_EQ(gp::controller_name(id), c.name);
        if (g.has_led) {
            // The pending colour, sent through the registered handle as the pad interface will, reaches the pad.
            EXPECT_TRUE(SDL_SetGamepadLED(g.gamepad, g.led[0], g.led[1], g.led[2]));
            // A single entry also shows that adding the controller sent no colour by itself.
            EXPECT_EQ(pad.leds, (std::vector<std::array<uint8_t, 3>>{{255, 255, 255}}));
        }
        // One call of the hook for the addition; the removal below brings the count to 2.
        EXPECT_EQ(s_resolved, 1);
        // ASSERT, because the next line reads element 0.
        ASSERT_EQ(log_lines().size(), 1u);
        EXPECT_EQ(log_lines()[0], fmt::format("kiln::gamepad: Added controller '{}' (instance {}, {})", c.name, id,
                                              c.logged));

        gp::remove_controller(id);
        EXPECT_EQ(s_resolved, 2);
        EXPECT_EQ(gp::controller_count(), 0u);
        EXPECT_EQ(log_lines().back(), fmt::format("kiln::gamepad: Removed controller '{}' (instance {})", c.name, id));
        // The next row expects exactly one call after its own addition.
        s_resolved = 0;
    }
}

TEST_F(Gamepads, RefusedAndUnknownDevicesAreNotRegistered) {
    VirtualPad refused(PadDesc("Refused", 0x05AC, 0x0003));
    EXPECT_EQ(gp::add_controller(refused.id), gp::kNotAdded);
    EXPECT_EQ(gp::controller_count(), 0u);
    EXPECT_EQ(SDL_GetGamepadFromID(refused.id), nullptr);  // closed again
    // An instance id that belongs to no device is refused with the same answer as a refused pad.
    EXPECT_EQ(gp::add_controller(0x7FFFFFF0), gp::kNotAdded);
    // Neither failed addition asks for the ports to be assigned again.
    EXPECT_EQ(s_resolved, 0);

    gp::remove_controller(12345);  // unregistered: nothing
    EXPECT_EQ(gp::player_index(12345), -1);
    EXPECT_FALSE(gp::is_gamecube(12345));
    EXPECT_FALSE(gp::controller_has_rumble(12345));
    EXPECT_EQ(gp::controller_name(12345), "");
    // 0 stands for no controller here; SDL does not use 0 as a joystick's instance id.
    EXPECT_EQ(gp::get_instance_for_player(0), 0u);
    EXPECT_EQ(gp::get_controller_for_player(0), nullptr);
    // These two calls have no result to check: the test passes if they return for an unknown id.
    gp::controller_rumble(12345, 1, 2, 3);
    gp::set_player_index(12345, 1);
}

TEST_F(Gamepads, AddingAnIdAgainResetsItsEntry) {
    VirtualPad pad{PadDesc()};
    const uint32_t id = gp::add_controller(pad.id);
    gp::GameController& g = gp::g_GameControllers.at(id);
    // Each field is moved away from its initial value, so that the reset shows in every one of
    // them.
    g.rumble_low = 1;
    g.rumble_high = 2;
    g.led = {1, 2, 3};
    g.led_pending = false;
    g.force_device_rumble = true;
    EXPECT_EQ(gp::add_controller(pad.id), id);
    // Looked up again instead of read through g, so the test does not depend on whether the second
    // addition assigns the entry or replaces it.
    const gp::GameController& again = gp::g_GameControllers.at(id);
    EXPECT_EQ(again.rumble_low, 0x7FFF);
    EXPECT_EQ(again.rumble_high, 0x7FFF);
    EXPECT_EQ(again.led, (std::array<uint8_t, 3>{255, 255, 255}));
    EXPECT_TRUE(again.led_pending);
    EXPECT_FALSE(again.force_device_rumble);
    EXPECT_EQ(gp::controller_count(), 1u);
    SDL_CloseGamepad(again.gamepad);  // the second open's reference
}

TEST_F(Gamepads, PlayerIndexesRumbleAndShutdownReachTheDevice) {
    VirtualPad first(PadDesc("First"));
    VirtualPad second(PadDesc("Second"));
    PadDesc muteDesc("Mute");
    muteDesc.rumble = false;
    VirtualPad mute(muteDesc);
    // SDL is told this pad cannot rumble, so shutdown leaves it alone.
    SDL_SetBooleanProperty(SDL_GetJoystickProperties(mute.joystick()), SDL_PROP_JOYSTICK_CAP_RUMBLE_BOOLEAN, false);
    // The pads are added only after the third one's capability is cleared, so it counts as a pad
    // without rumble from its registration on.
    const uint32_t a = gp::add_controller(first.id);
    const uint32_t b = gp::add_controller(second.id);
    const uint32_t m = gp::add_controller(mute.id);
    EXPECT_TRUE(gp::controller_has_rumble(a));
    EXPECT_FALSE(gp::controller_has_rumble(m));
    EXPECT_EQ(gp::controller_count(), 3u);

    // The indexes 2 and 0 do not follow the order of registration, so a lookup that confused the
    // two would fail.
    gp::set_player_index(a, 2);
    gp::set_player_index(b, 0);
    EXPECT_EQ(first.playerIndexes.back(), 2);
    EXPECT_EQ(second.playerIndexes.back(), 0);
    EXPECT_EQ(gp::player_index(a), 2);
    EXPECT_EQ(gp::get_instance_for_player(2), a);
    EXPECT_EQ(gp::get_instance_for_player(0), b);
    // The three additions above have already called the hook, so the count restarts to single out
    // the lookup.
    s_resolved = 0;
    const gp::GameController* player2 = gp::get_controller_for_player(2);
    ASSERT_NE(player2, nullptr);
    EXPECT_EQ(player2->instance, first.id);
    EXPECT_EQ(s_resolved, 1);  // the port assignment runs before the lookup
    // Index 3 was given to no pad, so the lookup answers null.
    EXPECT_EQ(gp::get_controller_for_player(3), nullptr);

    gp::controller_rumble(a, 0x1234, 0xABCD, 100);
    ASSERT_FALSE(first.rumbles.empty());
    // The low motor comes first in the pair and the high one second.
    EXPECT_EQ(first.rumbles.back(), (std::pair<uint16_t, uint16_t>{0x1234, 0xABCD}));
    // A duration of 0 still passes the strengths on to the pad.
    gp::controller_rumble(b, 0x0001, 0x0002, 0);
    EXPECT_EQ(second.rumbles.back(), (std::pair<uint16_t, uint16_t>{1, 2}));

    gp::shutdown();
    EXPECT_EQ(first.rumbles.back(), (std::pair<uint16_t, uint16_t>{0, 0}));
    EXPECT_EQ(second.rumbles.back(), (std::pair<uint16_t, uint16_t>{0, 0}));
    EXPECT_EQ(gp::controller_count(), 3u);  // shutdown stops rumble and leaves the registry alone
    // TearDown shuts the registry down once more, so it is brought up again first.
    gp::initialize();
}

TEST_F(Gamepads, DeviceValuesAndWheelAmountsAreKept) {
    uint16_t low = 0;
    uint16_t high = 0;
    gp::get_device_rumble_intensity(&low, &high);
    // Both values stand at 0x8000 before anything sets them, which is not the 0x7FFF that a
    // controller's own fields start with.
    EXPECT_EQ(low, 0x8000);
    EXPECT_EQ(high, 0x8000);
    gp::set_device_rumble_intensity(0x1111, 0x2222);
    gp::get_device_rumble_intensity(&low, &high);
    EXPECT_EQ(low, 0x1111);
    EXPECT_EQ(high, 0x2222);
    // Either result may be left out by passing null; here both are.
    gp::get_device_rumble_intensity(nullptr, nullptr);

    // Starting from 1 shows that the zeros below are written and not just left in place.
    float x = 1;
    float y = 1;
    gp::get_mouse_scroll(&x, &y);
    EXPECT_EQ(x, 0.0f);
    EXPECT_EQ(y, 0.0f);
    gp::set_mouse_scroll(-1.5f, 3.0f);
    gp::get_mouse_scroll(&x, &y);
    EXPECT_EQ(x, -1.5f);
    EXPECT_EQ(y, 3.0f);
}

// Linux SDL has no driver for the machine's own sensors, so every read fails and nothing is cached.
TEST_F(Gamepads, MissingDeviceSensorsReadAsAbsent) {
    // Known values, so the last two checks can show that neither the failed reads nor the rotation
    // wrote to the buffer.
    float values[3] = {1, 2, 3};
    EXPECT_FALSE(kiln::device::gyro_available());
    EXPECT_FALSE(kiln::device::accel_available());
    EXPECT_EQ(kiln::device::sensor(SDL_SENSOR_GYRO), nullptr);
    EXPECT_EQ(kiln::device::sensor(SDL_SENSOR_GYRO_L), nullptr);
    EXPECT_FALSE(kiln::device::gyro(values, 3));
    EXPECT_FALSE(kiln::device::accel(values, 3));
    // A null buffer and a count of 0 give the same false as a missing sensor.
    EXPECT_FALSE(kiln::device::gyro(nullptr, 3));
    EXPECT_FALSE(kiln::device::gyro(values, 0));
    EXPECT_FALSE(kiln::device::rumble_available());
    kiln::device::rumble(1, 2, 3);
    kiln::device::rotate_sensor(values, 3);  // no display: left as read
    EXPECT_EQ(values[0], 1.0f);
    EXPECT_EQ(values[1], 2.0f);
}

TEST(DeviceRotation, XAndYFollowTheQuarterTurnsFromTheNaturalOrientation) {
    const struct {
        // The turns are the distance from natural to current. One quarter takes (x, y) to (-y, x),
        // so (1, 2) becomes (-2, 1); two give (-1, -2) and three (2, -1). An unknown orientation
        // on either side means no rotation.
        SDL_DisplayOrientation natural, current;
        float x, y;
    } cases[] = {
        {SDL_ORIENTATION_LANDSCAPE, SDL_ORIENTATION_LANDSCAPE, 1, 2},
        {SDL_ORIENTATION_PORTRAIT, SDL_ORIENTATION_LANDSCAPE, -2, 1},           // a quarter turn
        {SDL_ORIENTATION_PORTRAIT, SDL_ORIENTATION_PORTRAIT_FLIPPED, -1, -2},   // half a turn
        {SDL_ORIENTATION_PORTRAIT, SDL_ORIENTATION_LANDSCAPE_FLIPPED, 2, -1},   // three quarters
        {SDL_ORIENTATION_LANDSCAPE, SDL_ORIENTATION_PORTRAIT, 2, -1},           // -1 quarter = 3
        {SDL_ORIENTATION_LANDSCAPE_FLIPPED, SDL_ORIENTATION_LANDSCAPE, -1, -2},
        {SDL_ORIENTATION_UNKNOWN, SDL_ORIENTATION_LANDSCAPE, 1, 2},
        {SDL_ORIENTATION_PORTRAIT, SDL_ORIENTATION_UNKNOWN, 1, 2},
    };
    for (const auto& c : cases) {
        // Filled anew for each case, since the rotation works in place. The 9 stands for z, which
        // must come through every turn unchanged.
        float v[3] = {1, 2, 9};
        kiln::device::detail::rotate_between(v, 3, c.natural, c.current);
        EXPECT_EQ(v[0], c.x) << c.natural << " " << c.current;
        EXPECT_EQ(v[1], c.y) << c.natural << " " << c.current;
        EXPECT_EQ(v[2], 9.0f);
    }
    // With a count of 1 there is no y to swap with, so the value stays as it was, although this
    // pair of orientations is a quarter turn.
    float one[1] = {5};
    kiln::device::detail::rotate_between(one, 1, SDL_ORIENTATION_PORTRAIT, SDL_ORIENTATION_LANDSCAPE);
    EXPECT_EQ(one[0], 5.0f);
}

}  // namespace
