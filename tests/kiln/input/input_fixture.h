// A fresh input router per test with recording layers: each delivery becomes one line "<layer> <event>", so a
// test states what every layer saw, in order.
#pragma once

#include "kiln/input/router.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace input_test {

namespace in = kiln::input;

inline const char* phase_name(in::PointerPhase phase) {
    switch (phase) {
    case in::PointerPhase::Move: return "move";
    case in::PointerPhase::Down: return "down";
    case in::PointerPhase::Up: return "up";
    case in::PointerPhase::Cancel: return "cancel";
    }
    // Reached only by a value outside the four enumerators. With no default case, compilers that
    // check enum switches can warn when a phase is added.
    return "?";
}

// Tries the payload types one after another. Key, button, axis, scroll and text lines leave the
// source out, so a test that must tell two sources apart there has to look at TestLayer::events.
inline std::string describe(const in::InputEvent& e) {
    const std::string source = in::source_name(e.source.id);
    if (const auto* k = std::get_if<in::KeyChanged>(&e.payload)) {
        // The repeat flag wins over down, so a held key's KeyChanged with both set reads "key 4
        // repeat", not "key 4 down".
        return fmt::format("key {} {}", k->scancode, k->repeat ? "repeat" : k->down ? "down" : "up");
    }
    if (const auto* b = std::get_if<in::ButtonChanged>(&e.payload)) {
        return fmt::format("button {} {}", b->button, b->down ? "down" : "up");
    }
    if (const auto* a = std::get_if<in::AxisChanged>(&e.payload)) return fmt::format("axis {} {:.2f}", a->axis, a->value);
    if (const auto* p = std::get_if<in::PointerChanged>(&e.payload)) {
        // Button 0 adds no suffix: a move ends in "move", a press of button 1 in "down b1".
        return fmt::format("{} {} {}{}", source, p->pointer, phase_name(p->phase),
                           p->button != 0 ? fmt::format(" b{}", p->button) : "");
    }
    if (const auto* s = std::get_if<in::Scroll>(&e.payload)) return fmt::format("scroll {:g} {:g}", s->dx, s->dy);
    if (const auto* t = std::get_if<in::TextInput>(&e.payload)) return "text " + t->text;
    if (std::holds_alternative<in::Cancelled>(e.payload)) return "cancelled " + source;
    if (const auto* c = std::get_if<in::SourceChanged>(&e.payload)) {
        // Indexed by the enumerator's number, so the order must follow the enum and a new kind of
        // change needs an entry here.
        static const char* const kChanges[] = {"added", "removed", "remapped"};
        return fmt::format("{} {}", kChanges[static_cast<int>(c->change)], source);
    }
    if (const auto* s = std::get_if<in::SensorChanged>(&e.payload)) {
        return fmt::format("{} sensor {} {:g} {:g} {:g}", source, static_cast<int>(s->sensor), s->values[0],
                           s->values[1], s->values[2]);
    }
    // A payload type with no branch above still gives a line, numbered by its place in the
    // variant.
    return fmt::format("event {}", e.payload.index());
}

struct TestLayer {
    std::string name;
    bool consume = false;
    std::set<uint64_t> claims;  // sources the layer captures
    in::PointerMode mode = in::PointerMode::None;
    std::function<void(const in::InputEvent&)> action;  // runs inside the event callback
    std::vector<in::InputEvent> events;                 // everything delivered, in order
    // Stays 0 for a layer from make() until the test registers it itself; add() fills it in.
    uint64_t id = 0;
};

// Recording layers on the router; one per fixture, whatever else the fixture brings up.
class LayerStack {
public:
    // Static because the router's callbacks are plain functions that get a layer but no
    // LayerStack. It outlives each test, which is why fresh() has to clear it.
    static std::vector<std::string>& log() {
        static std::vector<std::string> lines;
        return lines;
    }
    // Takes what was recorded so far.
    static std::vector<std::string> take() { return std::exchange(log(), {}); }

    // A layer not yet registered.
    TestLayer& make(const std::string& name, bool consume = false) {
        // Each layer has its own allocation, so the returned reference and the router's user
        // pointer stay valid when the vector grows.
        TestLayer& layer = *m_layers.emplace_back(std::make_unique<TestLayer>());
        layer.name = name;
        layer.consume = consume;
        return layer;
    }
    TestLayer& add(const std::string& name, int32_t priority, bool consume = false, bool enabled = true) {
        TestLayer& layer = make(name, consume);
        layer.id = in::register_layer(descriptor(layer, priority, enabled));
        return layer;
    }
    // The descriptor borrows: name points into layer.name and user is the layer itself. Don't
    // rename, move or destroy the layer while the router uses them.
    static in::LayerDescriptor descriptor(TestLayer& layer, int32_t priority, bool enabled = true) {
        in::LayerDescriptor d;
        d.name = layer.name.c_str();
        d.priority = priority;
        d.on_event = &on_event;
        d.captures = &captures;
        d.pointer_mode = &pointer_mode;
        d.user = &layer;
        d.enabled = enabled;
        return d;
    }
    // A new router and no layers.
    void fresh() {
        // The router goes first, since its registered layers point at the objects that the next
        // line destroys.
        in::detail::reset();
        m_layers.clear();
        log().clear();
    }

private:
    // Records before running the action, so if the action causes another delivery, the outer
    // event's line still comes first.
    static bool on_event(const in::InputEvent& event, void* user) {
        auto& layer = *static_cast<TestLayer*>(user);
        log().push_back(layer.name + " " + describe(event));
        layer.events.push_back(event);
        if (layer.action) layer.action(event);
        return layer.consume;
    }
    static bool captures(const in::InputSource& source, void* user) {
        return static_cast<TestLayer*>(user)->claims.contains(source.id);
    }
    // Read from the layer at each call, so a test can change mode after registering.
    static in::PointerMode pointer_mode(void* user) { return static_cast<TestLayer*>(user)->mode; }

    std::vector<std::unique_ptr<TestLayer>> m_layers;
};

class RouterTest : public ::testing::Test, protected LayerStack {
protected:
    void SetUp() override { fresh(); }
    // Runs while m_layers is still alive; the layers are destroyed later, with the fixture.
    void TearDown() override { in::detail::reset(); }

    // Only the id of the source is filled in; its other fields keep their defaults.
    static void send(uint64_t source, in::InputPayload payload, uint64_t timestamp = 0) {
        in::InputSource s;
        s.id = source;
        in::detail::dispatch(in::InputEvent{s, timestamp, std::move(payload)}, nullptr);
    }
    static void key(uint32_t scancode, bool down, bool repeat = false) {
        send(in::keyboard_source().id, in::KeyChanged{scancode, 0, 0, down, repeat});
    }
    static void mouse(in::PointerPhase phase, uint8_t button = 0) {
        send(in::mouse_source().id, in::PointerChanged{0, phase, 10, 20, 0, 0, button, 0, 0});
    }
};

}  // namespace input_test
