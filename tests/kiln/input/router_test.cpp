// The input router: routes, claims, cancels and deferred changes, as tables of event sequences and what every
// layer received.
#include "input_fixture.h"

#include <functional>
#include <string>
#include <vector>

namespace {

using input_test::RouterTest;
using input_test::TestLayer;
namespace in = kiln::input;
using Phase = in::PointerPhase;
using Lines = std::vector<std::string>;

// One table row. The script runs with the router in a fresh state, and expected lists what the
// layers received, in order. The whole list is compared, so an extra, missing or swapped line
// fails the case.
struct Case {
    const char* name;
    std::function<void()> script;
    Lines expected;
};

class Router : public RouterTest {
protected:
    // The fresh() call before each script keeps layers and held keys from leaking into the next
    // case, so a script makes its own layers and gamepads. EXPECT rather than ASSERT lets the
    // later cases run after a failure, and the trace adds the case's name to the message.
    void run(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            fresh();
            c.script();
            EXPECT_EQ(take(), c.expected);
        }
    }

    // A platform gamepad made before the layers, so that no layer hears of its arrival.
    static uint64_t pad() { return in::detail::add_gamepad(50, "Pad", {}).id; }
    static void button(uint64_t source, uint32_t b, bool down) { send(source, in::ButtonChanged{b, down}); }
    static void axis(uint64_t source, uint32_t a, float v) { send(source, in::AxisChanged{a, v}); }
    // Just the id and phase vary, since those are what the expected lines show for touch; the
    // other values are fixed filler.
    static void finger(uint64_t id, Phase phase) {
        send(in::touch_source().id, in::PointerChanged{id, phase, 1, 2, 0, 0, 0, 0.5f, 0});
    }
};

// A route is the set of layers that a press reached. Later events of the same press follow it
// instead of walking the layers by priority again, until the release or a cancel ends it.
TEST_F(Router, PressesKeepTheirRoute) {
    run({
        {"a release goes where its press went, not to a layer registered meanwhile",
         [&] {
             add("A", 0, true);
             // C sits below A, which consumes the press, so the route of key 4 holds A alone. B
             // then registers above A while the key is down, yet the repeat and the release still
             // go to A.
             add("C", -5);
             key(4, true);
             add("B", 10);
             key(4, true, true);
             key(4, false);
         },
         {"A key 4 down", "A key 4 repeat", "A key 4 up"}},
        {"an unregistered layer leaves the route",
         [&] {
             TestLayer& a = add("A", 0);
             add("B", -1);
             key(4, true);
             // The press reached A and B. Taking A out shortens the route to B, which still gets
             // its release.
             in::unregister_layer(a.id);
             key(4, false);
         },
         {"A key 4 down", "B key 4 down", "B key 4 up"}},
        {"when the route's only layer is unregistered the release reaches nobody",
         [&] {
             TestLayer& a = add("A", 0, true);
             add("B", -1);
             key(4, true);
             // The route is now empty but still exists, so the release of key 4 does not fall
             // through to B, which never saw the press. Key 5 is a new press and walks the layers
             // afresh.
             in::unregister_layer(a.id);
             key(4, false);
             key(5, true);
         },
         {"A key 4 down", "B key 5 down"}},
        {"a release or repeat without a route reaches no layer",
         [&] {
             add("A", 0);
             key(4, false);
             // A repeat has its down flag set but does not count as a press, so it opens no route.
             key(4, true, true);
         },
         {}},
        {"equal priorities keep registration order; a consumed press stops the walk",
         [&] {
             const uint64_t p = pad();
             // The walk goes from high to low priority: C at 2, then A and B at 1 in registration
             // order, then D at 0, which consumes. E at -1 is never reached.
             add("A", 1);
             add("B", 1);
             add("C", 2);
             add("D", 0, true);
             add("E", -1);
             button(p, 0, true);
         },
         {"C button 0 down", "A button 0 down", "B button 0 down", "D button 0 down"}},
        {"mouse buttons 1 and 3 keep one route until the last is released",
         [&] {
             add("A", 0);
             add("B", -1);
             mouse(Phase::Down, 1);
             // C registers above the others while button 1 is held. The press of button 3 joins
             // the route that is already open, so C misses it, and the move as well. Releasing
             // button 1 leaves button 3 down and the route in place; C first hears the move after
             // both are up.
             add("C", 5);
             mouse(Phase::Down, 3);
             mouse(Phase::Move);
             mouse(Phase::Up, 1);
             mouse(Phase::Up, 3);
             mouse(Phase::Move);
         },
         {"A Mouse 0 down b1", "B Mouse 0 down b1", "A Mouse 0 down b3", "B Mouse 0 down b3", "A Mouse 0 move",
          "B Mouse 0 move", "A Mouse 0 up b1", "B Mouse 0 up b1", "A Mouse 0 up b3", "B Mouse 0 up b3",
          "C Mouse 0 move", "A Mouse 0 move", "B Mouse 0 move"}},
        {"a finger moving without a route reaches nobody; Cancel ends its route as Up does",
         [&] {
             add("A", 0);
             // Unlike a mouse move with no button held, which walks the layers, a touch move needs
             // a route from an earlier Down.
             finger(7, Phase::Move);
             finger(7, Phase::Down);
             finger(7, Phase::Move);
             finger(7, Phase::Cancel);
             finger(7, Phase::Move);
             finger(7, Phase::Up);
         },
         {"A Touch 7 down", "A Touch 7 move", "A Touch 7 cancel"}},
        {"stick values past 0.25 follow the press; the return ends the route",
         [&] {
             const uint64_t p = pad();
             add("A", 0, true);
             add("B", -1);
             // 0.1 is within 0.25, so it walks the layers without opening a route; A consumes it
             // and B hears nothing. 0.5 opens a route holding A, which is why C misses 0.9 despite
             // its higher priority.
             axis(p, 1, 0.1f);
             axis(p, 1, 0.5f);
             add("C", 5);
             axis(p, 1, 0.9f);
             // A magnitude of exactly 0.25 already counts as returned. This value still goes to A
             // by the route and then ends it, so the next one, 0.1, walks from C down to A.
             axis(p, 1, -0.25f);
             axis(p, 1, 0.1f);
         },
         {"A axis 1 0.10", "A axis 1 0.50", "A axis 1 0.90", "A axis 1 -0.25", "C axis 1 0.10", "A axis 1 0.10"}},
        {"a stick held after its route lost every layer reaches nobody until it returns",
         [&] {
             const uint64_t p = pad();
             TestLayer& a = add("A", 0);
             axis(p, 0, 0.6f);
             in::unregister_layer(a.id);
             add("B", 0);
             // The route of axis 0 is empty after A left, so 0.7 reaches nobody, not even B. The
             // return to 0.2 does reach B, and the next 0.6 opens a new route there. A held key
             // differs: its release stays lost.
             axis(p, 0, 0.7f);
             axis(p, 0, 0.2f);
             axis(p, 0, 0.6f);
         },
         {"A axis 0 0.60", "B axis 0 0.20", "B axis 0 0.60"}},
    });
}

TEST_F(Router, ClaimsBlockTheLayersBelow) {
    run({
        {"a layer claiming the keyboard while it holds a key is cancelled once; lower layers are blocked",
         [&] {
             TestLayer& cap = add("Cap", 10);
             add("Low", 0);
             key(4, true);
             // Setting the field delivers nothing by itself; reconcile() notices the new claim.
             // Cap is cancelled because it holds key 4, Low because it is now blocked. The second
             // reconcile() finds nothing changed and sends nothing.
             cap.claims = {in::keyboard_source().id};
             in::reconcile();
             in::reconcile();
             key(5, true);
             // The cancel ended the route of key 4, so this release reaches neither layer, not
             // even Cap, which owns the keyboard now.
             key(4, false);
             key(5, false);
         },
         {"Cap key 4 down", "Low key 4 down", "Cap cancelled Keyboard", "Low cancelled Keyboard", "Cap key 5 down",
          "Cap key 5 up"}},
        {"a claim that holds nothing cancels only the layers below",
         [&] {
             TestLayer& cap = add("Cap", 10);
             add("Low", 0);
             // Cap holds no key, so it gets no Cancelled; Low gets one because it becomes blocked.
             // The claim covers just the keyboard, so the mouse move still reaches both.
             cap.claims = {in::keyboard_source().id};
             in::reconcile();
             key(4, true);
             mouse(Phase::Move);
         },
         {"Low cancelled Keyboard", "Cap key 4 down", "Cap Mouse 0 move", "Low Mouse 0 move"}},
        {"when a claim ends, held buttons are not re-sent but sticks away from 0 are, and a held stick's return "
         "reaches the unblocked layer",
         [&] {
             const uint64_t p = pad();
             TestLayer& cap = add("Cap", 10);
             cap.claims = {p};
             in::reconcile();
             add("Low", 0);  // blocked from the start: no Cancelled
             axis(p, 0, 0.6f);
             // -0.1 is within the 0.25 that opens a route but is not 0. It is re-sent to Low when
             // the claim ends, which shows that the re-send tests against 0.
             axis(p, 1, -0.1f);
             button(p, 0, true);
             cap.claims.clear();
             in::reconcile();
             axis(p, 0, 0.1f);
             // Low never saw button 0 go down, so its release goes to Cap alone. Button 1 is
             // pressed after the claim ended and reaches both.
             button(p, 0, false);
             button(p, 1, true);
         },
         {"Cap axis 0 0.60", "Cap axis 1 -0.10", "Cap button 0 down", "Low axis 0 0.60", "Low axis 1 -0.10",
          "Cap axis 0 0.10", "Low axis 0 0.10", "Cap button 0 up", "Cap button 1 down", "Low button 1 down"}},
    });
}

TEST_F(Router, CancelsOnDisableFocusLossAndRemoval) {
    run({
        {"disabling gives one Cancelled per active source, though disabled; re-enabling opens the layer again",
         [&] {
             TestLayer& a = add("A", 0);
             in::set_layer_enabled(a.id, false);
             // The layer is already disabled, so the second call adds no Cancelled lines. The
             // first call gave one for each built-in source, in id order, though A held nothing.
             in::set_layer_enabled(a.id, false);
             key(4, true);
             key(4, false);
             in::set_layer_enabled(a.id, true);
             key(5, true);
         },
         {"A cancelled Device Sensors", "A cancelled Keyboard", "A cancelled Mouse", "A cancelled Touch",
          "A key 5 down"}},
        {"a layer registered disabled sees nothing until enabled",
         [&] {
             TestLayer& a = add("A", 0, false, false);
             // Key 4 is still held when A is enabled, but held keys are not re-sent, so A first
             // hears key 5.
             key(4, true);
             in::set_layer_enabled(a.id, true);
             key(5, true);
         },
         {"A key 5 down"}},
        {"focus loss cancels keyboard, mouse and touch; a gamepad button held through it is still routed",
         [&] {
             const uint64_t p = pad();
             add("A", 0);
             button(p, 0, true);
             key(4, true);
             mouse(Phase::Down, 1);
             // Cancelling ends the routes of key 4 and mouse button 1, so their releases below
             // reach nobody. The gamepad is not cancelled and its route stays, so A still gets the
             // release of button 0.
             in::detail::focus_lost();
             key(4, false);
             mouse(Phase::Up, 1);
             button(p, 0, false);
             in::detail::focus_gained();
             key(6, true);
         },
         {"A button 0 down", "A key 4 down", "A Mouse 0 down b1", "A cancelled Keyboard", "A cancelled Mouse",
          "A cancelled Touch", "A button 0 up", "A key 6 down"}},
        {"a source is announced on arrival; on removal its layers are cancelled, then told; it then goes silent",
         [&] {
             add("A", 0);
             add("B", -1);
             const in::InputSource v = in::create_source(in::InputSource::Kind::Gamepad, "Virtual Pad");
             in::inject({v, 0, in::ButtonChanged{2, true}});
             in::destroy_source(v.id);
             // The copy of the source outlives its removal, but its id is no longer active, so the
             // event is dropped. The held button produces no release either; the Cancelled stands
             // in for it.
             in::inject({v, 0, in::ButtonChanged{2, false}});
         },
         {"A added Virtual Pad", "B added Virtual Pad", "A button 2 down", "B button 2 down",
          "A cancelled Virtual Pad", "B cancelled Virtual Pad", "A removed Virtual Pad", "B removed Virtual Pad"}},
        {"a gamepad's remap is told to every enabled layer; its removal like any source's",
         [&] {
             pad();
             add("A", 0);
             TestLayer& b = add("B", -1);
             in::set_layer_enabled(b.id, false);
             // Discards the Cancelled lines that B got on being disabled, so the expected list
             // starts at the remap. B, being disabled, hears nothing of the remap or the removal.
             take();
             in::detail::remap_gamepad(50);
             in::detail::remap_gamepad(51);  // no such gamepad
             in::detail::remove_gamepad(50);
         },
         {"A remapped Pad", "A cancelled Pad", "A removed Pad"}},
    });
}

TEST_F(Router, ChangesInsideCallbacksWaitAndRunInCallOrder) {
    run({
        {"register, unregister and enable inside a callback; a nested dispatch is dropped",
         [&] {
             TestLayer& d = add("D", -2);
             TestLayer& c = add("C", -1);
             TestLayer& a = add("A", 0);
             // B and E are made but not registered, so that the callback can register them during
             // a delivery.
             TestLayer& b = make("B");
             TestLayer& e = make("E");
             a.action = [&](const in::InputEvent& event) {
                 const auto* k = std::get_if<in::KeyChanged>(&event.payload);
                 // Limits the changes to the press of key 4; otherwise A's delivery of key 5 would
                 // make them all again.
                 if (k == nullptr || k->scancode != 4 || !k->down) return;
                 // The id is returned at once, but the layer joins after the current event. B at
                 // 10 misses key 4 and is the first to hear key 5.
                 b.id = in::register_layer(descriptor(b, 10));
                 in::unregister_layer(c.id);  // at once: C is not reached by this very key
                 // The two calls are not merged into no change. They run in order after key 4 is
                 // delivered: the first gives D its four Cancelled, the second opens it again in
                 // time for key 5.
                 in::set_layer_enabled(d.id, false);
                 in::set_layer_enabled(d.id, true);
                 in::unregister_layer(in::register_layer(descriptor(e, 20)));
                 in::reconcile();
                 // A dispatch from inside a callback is dropped, not queued, so key 9 appears
                 // nowhere in the expected lines.
                 key(9, true);
             };
             key(4, true);
             key(5, true);
         },
         {"A key 4 down", "D key 4 down", "D cancelled Device Sensors", "D cancelled Keyboard", "D cancelled Mouse",
          "D cancelled Touch", "B key 5 down", "A key 5 down", "D key 5 down"}},
        {"a layer unregistered during a route's delivery gets none of it",
         [&] {
             TestLayer& a = add("A", 0);
             TestLayer& b = add("B", -1);
             key(4, true);
             // B is on the route after A. Unregistering takes effect at once, so the release is
             // delivered to A and then skips B.
             a.action = [&](const in::InputEvent&) { in::unregister_layer(b.id); };
             key(4, false);
         },
         {"A key 4 down", "B key 4 down", "A key 4 up"}},
        {"the opposite order leaves the layer disabled",
         [&] {
             TestLayer& d = add("D", -2);
             TestLayer& a = add("A", 0);
             a.action = [&](const in::InputEvent& event) {
                 if (!std::holds_alternative<in::KeyChanged>(event.payload)) return;
                 in::set_layer_enabled(d.id, true);
                 // The enable changes nothing, as D is already enabled, and the disable then wins.
                 // It waits for the event to end, so D still hears key 4 before its Cancelled
                 // lines, but not key 5.
                 in::set_layer_enabled(d.id, false);
             };
             key(4, true);
             a.action = nullptr;
             key(5, true);
         },
         {"A key 4 down", "D key 4 down", "D cancelled Device Sensors", "D cancelled Keyboard", "D cancelled Mouse",
          "D cancelled Touch", "A key 5 down"}},
    });
}

// Two layers that disable each other from their Cancelled deliveries never settle: each drain stops after 32
// passes of 4 deliveries (one per built-in source) and the next drain carries on.
TEST_F(Router, DrainStopsAfterThirtyTwoPassesAndResumes) {
    TestLayer& a = add("A", 0);
    TestLayer& b = add("B", -1);
    int delivered = 0;
    a.action = [&](const in::InputEvent&) {
        ++delivered;
        in::set_layer_enabled(b.id, false);
        // A re-enables itself so that B can disable it again; without this both layers would end
        // up disabled and the exchange would stop. The first of a pass's four deliveries changes
        // the state, and the other three repeat the same requests.
        in::set_layer_enabled(a.id, true);
    };
    b.action = [&](const in::InputEvent&) {
        ++delivered;
        in::set_layer_enabled(a.id, false);
        in::set_layer_enabled(b.id, true);
    };
    in::set_layer_enabled(a.id, false);
    EXPECT_EQ(delivered, 32 * 4);
    // It requests no change of its own but takes up the changes left over from the first drain,
    // for another 32 passes: 128 + 128 = 256 deliveries.
    in::reconcile();
    EXPECT_EQ(delivered, 2 * 32 * 4);
}

TEST_F(Router, HostileEventsAreDroppedAndLeaveNoState) {
    const uint64_t p = pad();
    add("A", 0);
    const in::InputSource gone = in::create_source(in::InputSource::Kind::Gamepad, "Gone");
    in::destroy_source(gone.id);
    // Drops the lines about the source "Gone" being added, cancelled and removed, so that each
    // case below can expect an empty list.
    take();
    const uint64_t kb = in::keyboard_source().id;
    const struct {
        const char* name;
        std::function<void()> send;
    } cases[] = {
        {"scancode 0", [&] { key(0, true); }},
        {"scancode 512", [&] { key(512, true); }},
        {"scancode 0xFFFFFFFF", [&] { key(0xFFFFFFFF, true); }},
        {"button 26", [&] { button(p, 26, true); }},
        {"button 0xFFFFFFFF", [&] { button(p, 0xFFFFFFFF, true); }},
        {"axis 6", [&] { axis(p, 6, 1.0f); }},
        {"axis 0xFFFFFFFF", [&] { axis(p, 0xFFFFFFFF, -1.0f); }},
        {"sensor kind 6", [&] { send(p, in::SensorChanged{static_cast<in::SensorKind>(6), {1, 2, 3}, 1}); }},
        {"sensor kind 255", [&] { send(p, in::SensorChanged{static_cast<in::SensorKind>(255), {1, 2, 3}, 1}); }},
        {"pointer phase 7", [&] { mouse(static_cast<Phase>(7), 1); }},
        {"source id 0", [&] { send(0, in::KeyChanged{4, 0, 0, true, false}); }},
        {"unknown source id", [&] { send(999999, in::KeyChanged{4, 0, 0, true, false}); }},
        {"removed source", [&] { send(gone.id, in::ButtonChanged{0, true}); }},
        {"Cancelled from outside", [&] { send(kb, in::Cancelled{}); }},
        {"SourceChanged from outside", [&] { send(p, in::SourceChanged{in::SourceChanged::Change::Removed}); }},
        {"TextInputStateChanged from outside", [&] { send(kb, in::TextInputStateChanged{1, in::TextInputState::Active}); }},
        {"text without a text request", [&] { send(kb, in::TextInput{"x"}); }},
        {"inject into a platform source", [&] { in::inject({in::keyboard_source(), 0, in::KeyChanged{4, 0, 0, true, false}}); }},
        {"destroying a built-in source", [&] { in::destroy_source(kb); }},
        {"unregistering unknown layers", [&] {
             in::unregister_layer(0);
             in::unregister_layer(123456);
             in::set_layer_enabled(123456, false);
         }},
    };
    // There is no fresh() between these cases, so anything a dropped event left behind would carry
    // over to the checks after the loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.send();
        EXPECT_EQ(take(), Lines{});
    }
    EXPECT_FALSE(in::raw_button_pressed(p, 26));
    EXPECT_EQ(in::raw_axis(p, 6), 0.0f);
    EXPECT_FALSE(in::raw_sensor(p, static_cast<in::SensorKind>(6)));
    // Accel is a valid kind, but no sample was accepted for this gamepad, so the result is empty.
    EXPECT_FALSE(in::raw_sensor(p, in::SensorKind::Accel));
    EXPECT_TRUE(in::find_source(kb));
    // An empty descriptor is refused, and id 0 reports it.
    EXPECT_EQ(in::register_layer(in::LayerDescriptor{}), 0u);
    // The router still works.
    key(4, true);
    // Key 4 was sent several times above under bad sources. A plain press now gives exactly one
    // line, so none of them left a route or a held key.
    EXPECT_EQ(take(), Lines{"A key 4 down"});
}

TEST_F(Router, SourcesAreNumberedOnceAndQueriedByState) {
    const in::InputSource device = in::device_source();
    // Ids are compared relative to the device source because they continue across a reset, so the
    // starting number is not fixed. Built-in sources take four ids in a row and the first gamepad
    // gets the next one, device.id + 4.
    EXPECT_EQ(in::keyboard_source().id, device.id + 1);
    EXPECT_EQ(in::mouse_source().id, device.id + 2);
    EXPECT_EQ(in::touch_source().id, device.id + 3);
    EXPECT_EQ(in::source_name(device.id), "Device Sensors");
    EXPECT_EQ(in::source_name(device.id + 3), "Touch");
    EXPECT_EQ(in::mouse_source().kind, in::InputSource::Kind::Mouse);
    EXPECT_EQ(device.origin, in::InputSource::Origin::Platform);

    in::SourceState held;
    // Bit n stands for button n, so this holds button 3. The gamepad arrives with it pressed, and
    // raw_button_pressed() is true before any event was sent.
    held.gamepadButtons = 1u << 3;
    held.axes[4] = 0.75f;
    const in::InputSource first = in::detail::add_gamepad(7, "Pad", held);
    EXPECT_EQ(first.id, device.id + 4);
    EXPECT_EQ(first.kind, in::InputSource::Kind::Gamepad);
    EXPECT_EQ(in::detail::add_gamepad(7, "Other", {}).id, first.id);  // the given state is ignored
    EXPECT_TRUE(in::raw_button_pressed(first.id, 3));
    EXPECT_EQ(in::raw_axis(first.id, 4), 0.75f);
    EXPECT_EQ(in::source_for_gamepad(7), first.id);
    EXPECT_EQ(in::gamepad_for_source(first.id), 7u);
    EXPECT_EQ(in::gamepad_for_source(in::keyboard_source().id), 0u);

    send(first.id, in::SensorChanged{in::SensorKind::GyroLeft, {1, 2, 3}, 99});
    const auto sample = in::raw_sensor(first.id, in::SensorKind::GyroLeft);
    // ASSERT, because the lines below dereference the optional.
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->values, (std::array<float, 3>{1, 2, 3}));
    EXPECT_EQ(sample->timestamp, 99u);

    in::detail::remove_gamepad(7);
    EXPECT_FALSE(in::find_source(first.id));
    EXPECT_FALSE(in::raw_sensor(first.id, in::SensorKind::GyroLeft));
    EXPECT_EQ(in::source_name(first.id), "Pad");  // inactive sources keep their name
    EXPECT_EQ(in::source_for_gamepad(7), 0u);
    const in::InputSource again = in::detail::add_gamepad(7, "Pad", {});
    EXPECT_GT(again.id, first.id);  // a reconnected gamepad gets a new id
    // The four built-in sources and the reconnected gamepad. The removed one is not listed, though
    // its name can still be looked up.
    EXPECT_EQ(in::sources().size(), 5u);

    const in::InputSource v = in::create_source(in::InputSource::Kind::Touch, "Scripted");
    EXPECT_EQ(v.origin, in::InputSource::Origin::Virtual);
    EXPECT_EQ(in::sources().back().id, v.id);

    in::detail::reset();
    EXPECT_GT(in::device_source().id, v.id);  // ids continue across a reset
    // The gamepad and the virtual source are gone; the four built-in ones are back under new ids.
    EXPECT_EQ(in::sources().size(), 4u);
}

TEST_F(Router, PointerModeAndClaimsAboveFollowTheLayers) {
    EXPECT_EQ(in::pointer_mode(), in::PointerMode::Visible);
    TestLayer& low = add("Low", -1);
    low.mode = in::PointerMode::AutoHide;
    TestLayer& mid = add("Mid", 1);
    // Mid is higher but has set no mode, so the choice falls to Low. Once Mid sets Relative, it
    // wins over Low without a reconcile().
    EXPECT_EQ(in::pointer_mode(), in::PointerMode::AutoHide);
    mid.mode = in::PointerMode::Relative;
    EXPECT_EQ(in::pointer_mode(), in::PointerMode::Relative);
    TestLayer& top = add("Top", 200);
    top.claims = {in::mouse_source().id};
    // The claim is seen here before any reconcile(). "Above" is strict: Top at 200 counts for
    // priority 1 but not for 200 itself, and its claim on the mouse says nothing about the
    // keyboard.
    EXPECT_TRUE(in::captured_above(in::mouse_source().id, 1));
    EXPECT_FALSE(in::captured_above(in::mouse_source().id, 200));
    EXPECT_FALSE(in::captured_above(in::keyboard_source().id, -5));
    EXPECT_FALSE(in::captured_above(999999, -5));
    in::reconcile();
    EXPECT_EQ(in::pointer_mode(), in::PointerMode::Visible);  // a layer blocked for the mouse shows the cursor
    top.claims.clear();
    in::reconcile();
    EXPECT_EQ(in::pointer_mode(), in::PointerMode::Relative);
    in::set_layer_enabled(mid.id, false);
    // A disabled layer no longer has a say, so Low's mode applies again.
    EXPECT_EQ(in::pointer_mode(), in::PointerMode::AutoHide);
}

}  // namespace
