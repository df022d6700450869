// SDL event translation through the window layer's pump on SDL's dummy video driver: synthetic SDL events and
// SDL 3 virtual joysticks with buttons, axes, hats and sensors reach the router as its own events, and hostile
// events are dropped.
#include "input_fixture.h"
#include "virtual_pad.h"

#include "kiln/input/capture.h"
#include "kiln/input/gamepad.h"
#include "kiln/input/sdl_input.h"
#include "tests/kiln/core/window_fixture.h"

#include <gmock/gmock.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using input_test::LayerStack;
using input_test::PadDesc;
using input_test::TestLayer;
using input_test::VirtualPad;
namespace in = kiln::input;
namespace sdl = kiln::input::sdl;
using Lines = std::vector<std::string>;

// Feeds SDL events to the input layer and checks what the router passes on. An event built by
// sdl_event goes either straight into sdl::dispatch or through SDL's queue with post and pump, and
// virtual pads raise theirs through SDL itself. Test layers record what reaches them as text
// lines, which take() hands over and empties, so a test drains the lines it does not want before
// the step it checks. The router, the gamepad module and the window are global state, so the
// fixture brings them up in order and takes them down after each test.
SDL_Event sdl_event(SDL_EventType type, uint64_t timestamp = 1000) {
    SDL_Event e{};
    e.type = type;
    e.common.timestamp = timestamp;
    return e;
}

// WindowLayer supplies the window and the SDL driver, LayerStack the layers and their recorded
// lines. LayerStack is a protected base, so add(), take() and fresh() are there for the test
// bodies but not for outside code.
class SdlInput : public kiln_test::WindowLayer, protected LayerStack {
protected:
    // SDL's dummy driver needs no display, so the tests run on a machine without a screen.
    const char* driver() const override { return "dummy"; }
    // The pump and the take() come last on purpose: events raised while the window and the gamepad
    // module start are delivered and their lines thrown away, so a test's first take() holds
    // nothing from start-up.
    void SetUp() override {
        fresh();
        bring_up(640, 480);
        kiln::gamepad::initialize();
        pump();
        take();
    }
    void TearDown() override {
        // A test that stops early at an ASSERT can leave a capture waiting whose callback refers
        // to that test's destroyed locals. It is cancelled before the removals below can raise any
        // input.
        kiln::binding::cancel_capture();
        // The ids are copied out first, so the loop that removes controllers does not walk the map
        // while remove_controller may be changing it.
        std::vector<uint32_t> ids;
        for (const auto& [id, controller] : kiln::gamepad::g_GameControllers) ids.push_back(id);
        for (uint32_t id : ids) kiln::gamepad::remove_controller(id);
        kiln::gamepad::shutdown();
        WindowLayer::TearDown();
        // The router is reset last, so whatever reaches it while the pads and the window go is
        // wiped as well and does not carry over into the next test.
        in::detail::reset();
    }

    static void pump() { kiln::window::poll_events(); }
    // SDL_PushEvent copies the event, so the address of the by-value parameter is enough. A
    // failing ASSERT returns from post alone; the calling test goes on, marked as failed.
    static void post(SDL_Event e) { ASSERT_TRUE(SDL_PushEvent(&e)) << SDL_GetError(); }

    // A virtual pad that the pump has announced and given a router source.
    uint64_t arrive(VirtualPad& pad) {
        // SDL announces a new pad through its event queue, so the pump has to run before the
        // router knows a source for the pad. Source id 0 means there is none.
        pump();
        const uint64_t source = in::source_for_gamepad(pad.id);
        // EXPECT rather than ASSERT, because a GoogleTest ASSERT cannot be used in a function that
        // returns a value.
        EXPECT_NE(source, 0u);
        return source;
    }
};

TEST_F(SdlInput, OnlyInputEventsAreRouted) {
    const SDL_EventType routed[] = {
        SDL_EVENT_KEY_DOWN,           SDL_EVENT_KEY_UP,           SDL_EVENT_TEXT_EDITING,
        SDL_EVENT_TEXT_INPUT,         SDL_EVENT_MOUSE_MOTION,     SDL_EVENT_MOUSE_BUTTON_DOWN,
        SDL_EVENT_MOUSE_BUTTON_UP,    SDL_EVENT_MOUSE_WHEEL,      SDL_EVENT_GAMEPAD_AXIS_MOTION,
        SDL_EVENT_GAMEPAD_BUTTON_DOWN, SDL_EVENT_GAMEPAD_BUTTON_UP, SDL_EVENT_GAMEPAD_SENSOR_UPDATE,
        SDL_EVENT_FINGER_DOWN,        SDL_EVENT_FINGER_UP,        SDL_EVENT_FINGER_MOTION,
        SDL_EVENT_FINGER_CANCELED,    SDL_EVENT_SENSOR_UPDATE,
    };
    for (SDL_EventType type : routed) EXPECT_TRUE(sdl::is_routed_event(sdl_event(type))) << type;
    // Pads coming and going are not routed input, although layers do hear of them: gamepad_added
    // and gamepad_removed report those. Raw joystick motion is left out as well, and the gamepad
    // events carry a pad's mapped axes.
    const SDL_EventType others[] = {SDL_EVENT_GAMEPAD_ADDED, SDL_EVENT_GAMEPAD_REMOVED, SDL_EVENT_JOYSTICK_AXIS_MOTION,
                                    SDL_EVENT_WINDOW_RESIZED, SDL_EVENT_QUIT, SDL_EVENT_KEYMAP_CHANGED};
    for (SDL_EventType type : others) EXPECT_FALSE(sdl::is_routed_event(sdl_event(type))) << type;
}

TEST_F(SdlInput, EventsAreTranslatedForTheirSource) {
    // This pad exists in the router alone, under instance id 77 and with no SDL device behind it.
    // The gamepad events below reach it because their which field is 77.
    const uint64_t pad = in::detail::add_gamepad(77, "Pad", {}).id;
    TestLayer& layer = add("L", 0);
    const KilnWindowSize size = kiln::window::get_window_size();
    const float w = static_cast<float>(size.width);
    const float h = static_cast<float>(size.height);

    // One event and the lines it must produce. An empty list means that the event must be dropped.
    struct Case {
        const char* name;
        SDL_Event event;
        Lines lines;
    };
    std::vector<Case> cases;
    // The event is taken by value, so the one variable e can be changed for the next case without
    // touching those already stored. Cases 0 (key down) and 3 (mouse motion) are read again by
    // index further down, so a new case must not go in front of them.
    auto add_case = [&](const char* name, SDL_Event e, Lines lines) { cases.push_back({name, e, std::move(lines)}); };

    SDL_Event e = sdl_event(SDL_EVENT_KEY_DOWN);
    e.key.scancode = SDL_SCANCODE_A;
    e.key.key = SDLK_A;
    e.key.mod = SDL_KMOD_LSHIFT;
    e.key.down = true;
    // The line shows the scancode, which is 4 for A, and not the keycode SDLK_A; the keycode and
    // the modifiers are checked after the loop.
    add_case("key down", e, {"L key 4 down"});
    e.key.repeat = true;
    add_case("key repeat", e, {"L key 4 repeat"});
    e = sdl_event(SDL_EVENT_KEY_UP);
    e.key.scancode = SDL_SCANCODE_A;
    add_case("key up", e, {"L key 4 up"});

    e = sdl_event(SDL_EVENT_MOUSE_MOTION);
    e.motion.x = 30;
    e.motion.y = 40;
    e.motion.xrel = 3;
    e.motion.yrel = -4;
    add_case("mouse motion", e, {"L Mouse 0 move"});
    // SDL makes mouse events out of touches and marks them with this id. The finger events already
    // bring the same touch, so letting both through would count it twice.
    e.motion.which = SDL_TOUCH_MOUSEID;
    add_case("mouse motion made from a touch", e, {});
    e = sdl_event(SDL_EVENT_MOUSE_BUTTON_DOWN);
    e.button.button = SDL_BUTTON_RIGHT;
    e.button.down = true;
    add_case("mouse button down", e, {"L Mouse 0 down b3"});
    e.button.which = SDL_TOUCH_MOUSEID;
    e.button.button = SDL_BUTTON_LEFT;
    add_case("mouse button made from a touch", e, {});
    e = sdl_event(SDL_EVENT_MOUSE_BUTTON_UP);
    e.button.button = SDL_BUTTON_RIGHT;
    add_case("mouse button up", e, {"L Mouse 0 up b3"});

    e = sdl_event(SDL_EVENT_MOUSE_WHEEL);
    // SDL counts a wheel turned away from the user as positive y, while the router's y grows down
    // the page. So y changes sign and x does not: 1, 2 becomes 1, -2. A flipped wheel negates both
    // once more, giving -1, 2.
    e.wheel.x = 1;
    e.wheel.y = 2;
    add_case("a wheel turned away from the user scrolls up the page", e, {"L scroll 1 -2"});
    e.wheel.direction = SDL_MOUSEWHEEL_FLIPPED;
    add_case("a flipped wheel turns both signs", e, {"L scroll -1 2"});

    // Stick values map to -1 through 1 with both ends reached exactly: -32768 gives -1.00 and
    // 32767 gives 1.00. Triggers run from 0 to 1, so -32768 is clamped to 0.00, and 16384 of 32767
    // prints as 0.50.
    const struct {
        uint8_t axis;
        int16_t value;
        const char* line;
    } axes[] = {
        {SDL_GAMEPAD_AXIS_LEFTX, -32768, "L axis 0 -1.00"},
        {SDL_GAMEPAD_AXIS_LEFTX, 0, "L axis 0 0.00"},
        {SDL_GAMEPAD_AXIS_RIGHTY, 32767, "L axis 3 1.00"},
        {SDL_GAMEPAD_AXIS_RIGHTY, 0, "L axis 3 0.00"},
        {SDL_GAMEPAD_AXIS_LEFT_TRIGGER, -32768, "L axis 4 0.00"},
        {SDL_GAMEPAD_AXIS_RIGHT_TRIGGER, 16384, "L axis 5 0.50"},
        {SDL_GAMEPAD_AXIS_RIGHT_TRIGGER, 0, "L axis 5 0.00"},
    };
    for (const auto& a : axes) {
        e = sdl_event(SDL_EVENT_GAMEPAD_AXIS_MOTION);
        e.gaxis.which = 77;
        e.gaxis.axis = a.axis;
        e.gaxis.value = a.value;
        // The expected line also serves as the case's name in a failure message.
        add_case(a.line, e, {a.line});
    }
    e = sdl_event(SDL_EVENT_GAMEPAD_BUTTON_DOWN);
    e.gbutton.which = 77;
    e.gbutton.button = SDL_GAMEPAD_BUTTON_START;
    e.gbutton.down = true;
    add_case("gamepad button", e, {"L button 6 down"});
    e = sdl_event(SDL_EVENT_GAMEPAD_BUTTON_UP);
    e.gbutton.which = 77;
    e.gbutton.button = SDL_GAMEPAD_BUTTON_START;
    add_case("gamepad button up", e, {"L button 6 up"});
    e = sdl_event(SDL_EVENT_GAMEPAD_SENSOR_UPDATE);
    e.gsensor.which = 77;
    // The line shows the router's own number for the sensor, which is one below SDL's: the right
    // gyro is 6 in SDL and 5 here.
    e.gsensor.sensor = SDL_SENSOR_GYRO_R;
    e.gsensor.data[0] = 1;
    e.gsensor.data[1] = 2;
    e.gsensor.data[2] = 3;
    // The sensor's own clock, kept apart from the event's timestamp of 1000. The layer's event
    // carries 1000, while raw_sensor reports 5555 for the reading.
    e.gsensor.sensor_timestamp = 5555;
    add_case("gamepad sensor", e, {"L Pad sensor 5 1 2 3"});

    const struct {
        SDL_EventType type;
        const char* phase;
    } fingers[] = {{SDL_EVENT_FINGER_DOWN, "down"},
                   {SDL_EVENT_FINGER_MOTION, "move"},
                   {SDL_EVENT_FINGER_CANCELED, "cancel"}};
    for (const auto& f : fingers) {
        e = sdl_event(f.type);
        e.tfinger.fingerID = 42;
        e.tfinger.x = 0.5f;
        e.tfinger.y = 0.25f;
        e.tfinger.dx = 0.1f;
        e.tfinger.dy = -0.1f;
        e.tfinger.pressure = 0.75f;
        add_case(f.phase, e, {std::string("L Touch 42 ") + f.phase});
    }

    // The cases run in order against one router, so a release comes after the press it ends. The
    // layer keeps its event records apart from the text lines, so both have to be emptied for each
    // case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        layer.events.clear();
        sdl::dispatch(c.event);
        EXPECT_EQ(take(), c.lines);
        if (!c.lines.empty()) {
            // ASSERT, since the next line indexes the list. A dropped case has no event whose
            // timestamp could be checked.
            ASSERT_EQ(layer.events.size(), 1u);
            EXPECT_EQ(layer.events[0].timestamp, 1000u);
        }
    }

    // The fields that the lines do not show.
    layer.events.clear();
    sdl::dispatch(cases[0].event);
    const auto& key = std::get<in::KeyChanged>(layer.events.at(0).payload);
    EXPECT_EQ(key.key, SDLK_A);
    EXPECT_EQ(key.mod, SDL_KMOD_LSHIFT);
    EXPECT_EQ(layer.events[0].source.id, in::keyboard_source().id);
    layer.events.clear();
    sdl::dispatch(cases[3].event);
    const auto& motion = std::get<in::PointerChanged>(layer.events.at(0).payload);
    EXPECT_EQ(motion.x, 30.0f);
    EXPECT_EQ(motion.dx, 3.0f);
    EXPECT_EQ(motion.dy, -4.0f);
    EXPECT_EQ(motion.pressure, 0.0f);
    EXPECT_EQ(in::raw_sensor(pad, in::SensorKind::GyroRight)->timestamp, 5555u);
    layer.events.clear();
    SDL_Event finger = sdl_event(SDL_EVENT_FINGER_DOWN);
    finger.tfinger.fingerID = 43;
    finger.tfinger.x = 0.5f;
    finger.tfinger.y = 0.25f;
    finger.tfinger.dx = 0.1f;
    finger.tfinger.dy = -0.1f;
    finger.tfinger.pressure = 0.75f;
    sdl::dispatch(finger);
    const auto& down = std::get<in::PointerChanged>(layer.events.at(0).payload);
    // SDL gives finger positions and movements as fractions of the window, and the router turns
    // them into window units. In a 640 by 480 window 0.5 and 0.25 become 320 and 120, and the
    // movement 0.1, -0.1 becomes 64, -48.
    EXPECT_FLOAT_EQ(down.x, 0.5f * w);
    EXPECT_FLOAT_EQ(down.y, 0.25f * h);
    EXPECT_FLOAT_EQ(down.dx, 0.1f * w);
    EXPECT_FLOAT_EQ(down.dy, -0.1f * h);
    EXPECT_EQ(down.pressure, 0.75f);
    EXPECT_EQ(layer.events[0].source.id, in::touch_source().id);
}

// The ImGui layer hands the SDL event behind a delivery to ImGui's own back end.
TEST_F(SdlInput, TheSdlEventBehindADeliveryIsKnownOnlyDuringIt) {
    TestLayer& layer = add("L", 0);
    // The type of the SDL event behind each delivery, with 0 noted when there is none.
    std::vector<uint32_t> seen;
    layer.action = [&](const in::InputEvent&) {
        const SDL_Event* current = in::detail::current_sdl_event();
        seen.push_back(current != nullptr ? current->type : 0);
    };
    SDL_Event e = sdl_event(SDL_EVENT_MOUSE_WHEEL);
    e.wheel.y = 1;
    post(e);
    pump();
    EXPECT_EQ(in::detail::current_sdl_event(), nullptr);
    // Creating a source is itself delivered to the layer as an arrival. That is the first of the
    // two zeros expected below.
    const in::InputSource scripted = in::create_source(in::InputSource::Kind::Mouse, "Scripted");
    in::inject({scripted, 0, in::Scroll{0, 0, 0, 1, 0}});
    EXPECT_EQ(seen, (std::vector<uint32_t>{SDL_EVENT_MOUSE_WHEEL, 0, 0}));  // the wheel, the arrival, the injection
    float x = 0;
    float y = 0;
    kiln::gamepad::get_mouse_scroll(&x, &y);
    // The kept amount has SDL's sign: the layer was given -1 for this same wheel.
    EXPECT_EQ(y, 1.0f);  // the pump kept the wheel's amounts for the pads
}

TEST_F(SdlInput, VirtualGamepadsArriveMoveAndLeaveThroughThePump) {
    add("L", 0);
    PadDesc desc("Virtual Pad", 0x045E, 0x028E);
    // The pad gets one hat, so that the hat press further down is a real change on the device and
    // not one SDL ignores for lack of a hat.
    desc.hats = 1;
    VirtualPad pad(desc);
    const uint64_t source = arrive(pad);
    EXPECT_EQ(take(), Lines{"L added Virtual Pad"});
    EXPECT_EQ(in::source_name(source), "Virtual Pad");
    EXPECT_EQ(in::gamepad_for_source(source), pad.id);

    pad.button(SDL_GAMEPAD_BUTTON_SOUTH, true);
    pad.axis(SDL_GAMEPAD_AXIS_LEFTX, -32768);
    pad.axis(SDL_GAMEPAD_AXIS_LEFT_TRIGGER, 32767);
    pad.hat(0, SDL_HAT_UP);  // a hat outside the pad's mapping reaches no layer
    pump();
    // SDL reports each axis of a new virtual joystick once at its start value before its first change.
    const Lines moved = take();
    // A superset match, because SDL's start values add lines of their own and the order among the
    // three changes is not what is tested here.
    EXPECT_THAT(moved, testing::IsSupersetOf({"L axis 0 -1.00", "L axis 4 1.00", "L button 0 down"}));

    // A second arrival keeps the source and its state; a new one reads what the pad holds.
    EXPECT_EQ(sdl::gamepad_added(pad.id).id, source);
    EXPECT_TRUE(in::raw_button_pressed(source, SDL_GAMEPAD_BUTTON_SOUTH));
    // Removes the pad from the router's side alone; the virtual device stays attached and goes on
    // holding its button and axes. The layer hears the cancellation of what was held before it
    // hears of the removal.
    sdl::gamepad_removed(pad.id);
    EXPECT_EQ(take(), (Lines{"L cancelled Virtual Pad", "L removed Virtual Pad"}));
    const in::InputSource fresh = sdl::gamepad_added(pad.id);
    // Source ids are not handed out again: the same pad comes back under a higher id, so an old id
    // cannot come to mean the new arrival.
    EXPECT_GT(fresh.id, source);
    EXPECT_TRUE(in::raw_button_pressed(fresh.id, SDL_GAMEPAD_BUTTON_SOUTH));
    EXPECT_EQ(in::raw_axis(fresh.id, SDL_GAMEPAD_AXIS_LEFTX), -1.0f);
    EXPECT_EQ(in::raw_axis(fresh.id, SDL_GAMEPAD_AXIS_LEFT_TRIGGER), 1.0f);
    EXPECT_EQ(take(), Lines{"L added Virtual Pad"});

    // SDL_PushEvent fills in the current time when an event's timestamp is 0.
    SDL_Event remapped = sdl_event(SDL_EVENT_GAMEPAD_REMAPPED, 0);
    remapped.gdevice.which = pad.id;
    post(remapped);
    pump();
    EXPECT_EQ(take(), Lines{"L remapped Virtual Pad"});

    // A leaving pad is recentred first: the new source has no routes, so its sticks' return goes down the stack
    // and the release of a button it never saw pressed goes nowhere.
    const uint32_t instance = pad.id;
    pad.detach();
    pump();
    EXPECT_EQ(take(), (Lines{"L axis 0 0.00", "L axis 4 0.00", "L cancelled Virtual Pad", "L removed Virtual Pad"}));
    EXPECT_EQ(in::source_for_gamepad(instance), 0u);
    EXPECT_EQ(kiln::gamepad::controller_count(), 0u);
}

TEST_F(SdlInput, GamepadSensorsAreSwitchedPerSource) {
    add("L", 0);
    PadDesc desc("Motion Pad", 0x054C, 0x0CE6);
    // The pad has these two sensors and no separate left or right ones, so the queries for
    // GyroLeft below must be refused.
    desc.sensors = {SDL_SENSOR_ACCEL, SDL_SENSOR_GYRO};
    VirtualPad pad(desc);
    const uint64_t source = arrive(pad);
    take();
    EXPECT_TRUE(in::has_sensor(source, in::SensorKind::Gyro));
    EXPECT_TRUE(in::has_sensor(source, in::SensorKind::Accel));
    EXPECT_FALSE(in::has_sensor(source, in::SensorKind::GyroLeft));
    // A number past the known kinds, since GyroRight is 5. Like the keyboard source and the
    // unknown id below, it gets a plain false.
    EXPECT_FALSE(in::has_sensor(source, static_cast<in::SensorKind>(6)));
    EXPECT_FALSE(in::has_sensor(in::keyboard_source().id, in::SensorKind::Gyro));
    EXPECT_FALSE(in::has_sensor(999999, in::SensorKind::Gyro));
    EXPECT_FALSE(in::set_sensor_enabled(source, in::SensorKind::GyroLeft, true));

    pad.sensor(SDL_SENSOR_GYRO, 10, {0.5f, 0.25f, -1});
    pump();
    EXPECT_EQ(take(), Lines{});  // off until switched on

    EXPECT_TRUE(in::set_sensor_enabled(source, in::SensorKind::Gyro, true));
    // ASSERT because back() on an empty vector is undefined. sensorSwitches shows that the request
    // got as far as the device.
    ASSERT_FALSE(pad.sensorSwitches.empty());
    EXPECT_TRUE(pad.sensorSwitches.back());
    pad.sensor(SDL_SENSOR_GYRO, 20, {0.5f, 0.25f, -1});
    // The accelerometer was never switched on, so its reading must not show up beside the gyro's.
    pad.sensor(SDL_SENSOR_ACCEL, 20, {9, 8, 7});
    pump();
    EXPECT_EQ(take(), Lines{"L Motion Pad sensor 1 0.5 0.25 -1"});
    ASSERT_TRUE(in::raw_sensor(source, in::SensorKind::Gyro));
    EXPECT_EQ(in::raw_sensor(source, in::SensorKind::Gyro)->timestamp, 20u);

    EXPECT_TRUE(in::set_sensor_enabled(source, in::SensorKind::Gyro, false));
    EXPECT_FALSE(pad.sensorSwitches.back());
    pad.sensor(SDL_SENSOR_GYRO, 30, {1, 1, 1});
    pump();
    EXPECT_EQ(take(), Lines{});
    // Switching a sensor off does not take it away: the source still reports having it.
    EXPECT_TRUE(in::has_sensor(source, in::SensorKind::Gyro));

    // The machine's own sensors are missing here.
    EXPECT_FALSE(in::has_sensor(in::device_source().id, in::SensorKind::Gyro));
    EXPECT_FALSE(in::set_sensor_enabled(in::device_source().id, in::SensorKind::Gyro, false));
}

TEST_F(SdlInput, HostileEventsAreDroppedWithoutACrash) {
    add("L", 0);
    VirtualPad pad(PadDesc("Leaving Pad"));
    const uint64_t source = arrive(pad);
    take();
    std::vector<kiln::binding::PhysicalInput> captured;
    // While this capture waits, a press the router accepted would end up in captured. Checking
    // that it stays empty shows that a bad event does not get there either, besides not reaching
    // the layer.
    kiln::binding::capture_next([&](const kiln::binding::PhysicalInput& input) { captured.push_back(input); });

    std::vector<std::pair<const char*, SDL_Event>> cases;
    SDL_Event e = sdl_event(SDL_EVENT_KEY_DOWN, 0);
    e.key.scancode = static_cast<SDL_Scancode>(0);
    cases.emplace_back("scancode 0", e);
    // SDL's scancode table has 512 entries, so 600 lies beyond its end, and 0 is the unknown key.
    e.key.scancode = static_cast<SDL_Scancode>(600);
    cases.emplace_back("scancode 600", e);
    e = sdl_event(SDL_EVENT_GAMEPAD_BUTTON_DOWN, 0);
    e.gbutton.which = pad.id;
    e.gbutton.button = 200;
    e.gbutton.down = true;
    cases.emplace_back("gamepad button 200", e);
    e = sdl_event(SDL_EVENT_GAMEPAD_AXIS_MOTION, 0);
    e.gaxis.which = pad.id;
    e.gaxis.axis = 200;
    e.gaxis.value = 32767;
    cases.emplace_back("gamepad axis 200", e);
    // The axis goes back to a valid number, so the missing source is the one reason left for
    // dropping this event.
    e.gaxis.axis = 0;
    e.gaxis.which = 999999;
    cases.emplace_back("a gamepad without a source", e);
    e = sdl_event(SDL_EVENT_GAMEPAD_SENSOR_UPDATE, 0);
    e.gsensor.which = pad.id;
    e.gsensor.sensor = 99;
    cases.emplace_back("gamepad sensor type 99", e);
    e.gsensor.sensor = SDL_SENSOR_UNKNOWN;
    cases.emplace_back("gamepad sensor type 0", e);
    e.gsensor.sensor = SDL_SENSOR_INVALID;
    cases.emplace_back("gamepad sensor type -1", e);
    e = sdl_event(SDL_EVENT_SENSOR_UPDATE, 0);
    e.sensor.which = 4242;
    cases.emplace_back("a device sensor that does not exist", e);

    // Each event gets a pump of its own, so a failure names the event that caused it.
    for (const auto& [name, event] : cases) {
        SCOPED_TRACE(name);
        post(event);
        pump();
        EXPECT_EQ(take(), Lines{});
        EXPECT_TRUE(captured.empty());
    }
    e = sdl_event(SDL_EVENT_TEXT_INPUT, 0);
    e.text.text = nullptr;  // SDL's queue would not carry it; handed over directly
    sdl::dispatch(e);
    e.type = SDL_EVENT_TEXT_EDITING;
    e.edit.text = nullptr;
    sdl::dispatch(e);
    EXPECT_EQ(take(), Lines{});
    // Asking for a button or axis number past the end answers released and 0.
    EXPECT_FALSE(in::raw_button_pressed(source, 200));
    EXPECT_EQ(in::raw_axis(source, 200), 0.0f);

    // The pad leaves while the capture waits: the capture goes on and the gone pad's events reach nobody.
    const uint32_t gone = pad.id;
    pad.detach();
    pump();
    // This pad's sticks were at rest, so no recentring lines come before the cancellation, unlike
    // for the pad that was moved in the earlier test.
    EXPECT_EQ(take(), (Lines{"L cancelled Leaving Pad", "L removed Leaving Pad"}));
    e = sdl_event(SDL_EVENT_GAMEPAD_BUTTON_DOWN, 0);
    e.gbutton.which = gone;
    e.gbutton.button = SDL_GAMEPAD_BUTTON_SOUTH;
    e.gbutton.down = true;
    post(e);
    pump();
    EXPECT_TRUE(captured.empty());
    // Neither the bad events nor the loss of the pad ended the capture, so the key press below is
    // the first input it takes.
    EXPECT_TRUE(kiln::binding::capturing());
    e = sdl_event(SDL_EVENT_KEY_DOWN, 0);
    e.key.scancode = SDL_SCANCODE_B;
    e.key.down = true;
    post(e);
    pump();
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0].code, static_cast<uint32_t>(SDL_SCANCODE_B));
    // The captured key press goes to the capture's callback and not to the layer as well.
    EXPECT_EQ(take(), Lines{});
}

// Without a window there is nothing to place a finger on.
TEST(SdlInputWithoutWindow, FingerEventsAreDropped) {
    // There is no fixture here, so the test resets the router itself, before and after.
    in::detail::reset();
    LayerStack stack;
    stack.add("L", 0);
    SDL_Event e{};
    e.type = SDL_EVENT_FINGER_DOWN;
    e.tfinger.fingerID = 1;
    sdl::dispatch(e);
    // A type that is not routed, handed over directly: dispatch must ignore it without relying on
    // its caller to sort events first.
    e.type = SDL_EVENT_WINDOW_RESIZED;
    sdl::dispatch(e);
    EXPECT_EQ(LayerStack::take(), Lines{});
    in::detail::reset();
}

}  // namespace
