// Controls and binding state: the registry, the pad's controls and button tables, and the evaluation of bindings,
// modifiers, dead zones and producers as tables of events and the values they leave.
#include "kiln/input/bindings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace in = kiln::input;
namespace kb = kiln::binding;
using Input = kb::PhysicalInput;
using Reason = kb::ControlChange::Reason;

// Feeds hand-made input events to a binding state and checks the control values and change lists
// that come out, next to tests of the control registry and the pad's button tables. The helpers
// build events and physical inputs with the same source ids, because a binding answers an event
// only when source, code and kind agree. Controls are known by the ids the registry hands out, and
// the fixture registers its own two after the pad's so that these numbers are fixed. Values
// persist inside a state, so the order of events within a test matters.
constexpr uint64_t kPad = 7;    // source ids as the router would give them
constexpr uint64_t kOther = 8;
constexpr uint64_t kKeys = 2;
constexpr uint64_t kMouse = 3;

// Gamepad is the default kind, so events of other devices have to pass theirs. The origin is set
// to Platform throughout.
in::InputEvent event(uint64_t source, in::InputPayload payload,
                     in::InputSource::Kind kind = in::InputSource::Kind::Gamepad) {
    return {{source, kind, in::InputSource::Origin::Platform}, 0, std::move(payload)};
}
in::InputEvent axis(float v, uint32_t a = 0, uint64_t source = kPad) { return event(source, in::AxisChanged{a, v}); }
in::InputEvent button(uint32_t b, bool down, uint64_t source = kPad) { return event(source, in::ButtonChanged{b, down}); }
// Always comes from kKeys, the source that key_input names too, so the two match without further
// arguments.
in::InputEvent key(uint32_t scancode, bool down) {
    return event(kKeys, in::KeyChanged{scancode, 0, 0, down, false}, in::InputSource::Kind::Keyboard);
}
// Fills in just the phase and the button; position and the other numbers stay 0, as the bindings
// under test do not read them.
in::InputEvent click(in::PointerPhase phase, uint8_t b) {
    return event(kMouse, in::PointerChanged{0, phase, 0, 0, 0, 0, b, 0, 0}, in::InputSource::Kind::Mouse);
}

// The direction selects what the binding reads: one half of the axis, or its full signed range.
Input axis_input(uint32_t direction, uint32_t a = 0, uint64_t source = kPad) {
    return {source, a, direction, Input::GamepadAxis};
}
Input button_input(uint32_t b, uint64_t source = kPad) { return {source, b, 0, Input::GamepadButton}; }
Input key_input(uint32_t scancode) { return {kKeys, scancode, 0, Input::Key}; }

// Gives each test one digital and one analog control. The registry outlives a test, so only the
// controls are shared; each test makes its own state.
class Bindings : public ::testing::Test {
protected:
    void SetUp() override {
        kiln::pad::controls();  // the pad's controls take ids 1 to 33 before anything else registers
        // The first run gets ids 34 and 35. Later tests register the same text and kind again and
        // get the same ids back, so the numbers do not depend on which tests ran before.
        digital = kb::register_control({"test.digital", kb::ControlDescriptor::Kind::Digital, ""});
        analog = kb::register_control({"test.analog", kb::ControlDescriptor::Kind::Analog, ""});
    }
    // With the defaults, a full press contributes 1 and no dead zone applies. Modifiers are not a
    // parameter; a test adds them to the returned binding's held list.
    kb::Binding bind(Input input, uint64_t control, float scale = 1.0f, float deadZone = 0.0f) const {
        kb::Binding b;
        b.input = input;
        b.control = control;
        b.scale = scale;
        b.deadZone = deadZone;
        return b;
    }
    // A state takes its bindings as a shared pointer to a constant set, so the set is complete
    // before it is handed over.
    static std::shared_ptr<const kb::BindingSet> set(std::vector<kb::Binding> bindings) {
        return std::make_shared<const kb::BindingSet>(kb::BindingSet{std::move(bindings)});
    }
    uint64_t digital = 0;
    uint64_t analog = 0;
};

TEST_F(Bindings, TheRegistryNumbersControlsOnceByText) {
    const auto& pad = kiln::pad::controls();
    EXPECT_EQ(pad.a, 1u);
    EXPECT_EQ(pad.trigger_r, 18u);
    EXPECT_EQ(pad.ext_touchpad, 33u);
    EXPECT_EQ(digital, 34u);
    EXPECT_EQ(kb::find_control("kiln.pad.ext.left_stick"), 32u);
    EXPECT_EQ(kb::find_control("kiln.pad.nothing"), 0u);
    ASSERT_NE(kb::describe_control(pad.left_y), nullptr);
    EXPECT_EQ(kb::describe_control(pad.left_y)->kind, kb::ControlDescriptor::Kind::Analog);
    EXPECT_EQ(kb::describe_control(pad.start)->label, "");

    const uint64_t generation = kb::control_generation();
    // Known text with the same kind returns the existing id. The next line asks for another kind
    // and gets 0, and the control keeps the kind it had.
    EXPECT_EQ(kb::register_control({"kiln.pad.a", kb::ControlDescriptor::Kind::Digital, ""}), pad.a);
    EXPECT_EQ(kb::register_control({"kiln.pad.a", kb::ControlDescriptor::Kind::Analog, ""}), 0u);
    EXPECT_EQ(kb::describe_control(pad.a)->kind, kb::ControlDescriptor::Kind::Digital);
    EXPECT_EQ(kb::register_control({"", kb::ControlDescriptor::Kind::Digital, ""}), 0u);
    // Neither the repeat nor the two refusals above count as a registration.
    EXPECT_EQ(kb::control_generation(), generation);
    // Nothing else here registers this text, so it must be new. The generation equals the highest
    // id given out, hence the new control's id is the old generation plus one.
    const uint64_t added = kb::register_control({"test.new", kb::ControlDescriptor::Kind::Analog, ""});
    EXPECT_EQ(added, generation + 1);
    EXPECT_EQ(kb::control_generation(), generation + 1);
    EXPECT_EQ(kb::describe_control(0), nullptr);
    // The new control took generation + 1, which makes this the first id past the end. Both 0 and
    // an id too high give null.
    EXPECT_EQ(kb::describe_control(generation + 2), nullptr);
}

TEST_F(Bindings, PadButtonBitsNameTheirControls) {
    const struct {
        uint16_t bit;
        const char* control;
    } buttons[] = {
        {0x0100, "kiln.pad.a"},  {0x0200, "kiln.pad.b"},     {0x0400, "kiln.pad.x"},  {0x0800, "kiln.pad.y"},
        {0x0010, "kiln.pad.z"},  {0x1000, "kiln.pad.start"}, {0x0040, "kiln.pad.l"},  {0x0020, "kiln.pad.r"},
        {0x0008, "kiln.pad.up"}, {0x0004, "kiln.pad.down"},  {0x0001, "kiln.pad.left"}, {0x0002, "kiln.pad.right"},
    };
    for (const auto& row : buttons) {
        SCOPED_TRACE(row.control);
        EXPECT_EQ(kiln::pad::control_for_button(row.bit), kb::find_control(row.control));
    }
    // Two bits at once, those of A and B, name no single control.
    EXPECT_EQ(kiln::pad::control_for_button(0x0300), 0u);
    // A single bit that the table above does not use.
    EXPECT_EQ(kiln::pad::control_for_button(0x0080), 0u);
    EXPECT_EQ(kiln::pad::control_for_button(0), 0u);

    // The rows are compared with kExtButtons by index, so they have to keep its order. The bits
    // double from row to row, while the SDL numbers follow no order.
    const struct {
        uint32_t sdlButton;
        uint32_t bit;
        const char* control;
    } extra[] = {
        {4, 0x2000, "kiln.pad.ext.back"},
        {5, 0x4000, "kiln.pad.ext.guide"},
        {15, 0x8000, "kiln.pad.ext.misc1"},
        {21, 0x10000, "kiln.pad.ext.misc2"},
        {22, 0x20000, "kiln.pad.ext.misc3"},
        {23, 0x40000, "kiln.pad.ext.misc4"},
        {24, 0x80000, "kiln.pad.ext.misc5"},
        {25, 0x100000, "kiln.pad.ext.misc6"},
        {16, 0x200000, "kiln.pad.ext.right_paddle1"},
        {17, 0x400000, "kiln.pad.ext.left_paddle1"},
        {18, 0x800000, "kiln.pad.ext.right_paddle2"},
        {19, 0x1000000, "kiln.pad.ext.left_paddle2"},
        {8, 0x2000000, "kiln.pad.ext.right_stick"},
        {7, 0x4000000, "kiln.pad.ext.left_stick"},
        {20, 0x8000000, "kiln.pad.ext.touchpad"},
    };
    // Has to stop the test on a mismatch, because the loop indexes both tables with one counter.
    ASSERT_EQ(std::size(kiln::pad::kExtButtons), std::size(extra));
    for (size_t i = 0; i < std::size(extra); ++i) {
        SCOPED_TRACE(extra[i].control);
        EXPECT_EQ(kiln::pad::kExtButtons[i].sdlButton, extra[i].sdlButton);
        EXPECT_EQ(kiln::pad::control_for_ext_button(extra[i].bit), kb::find_control(extra[i].control));
    }
    // 0x2000 and 0x4000 together, so again no single control.
    EXPECT_EQ(kiln::pad::control_for_ext_button(0x6000), 0u);
    // The start button's bit in the other table; the extra buttons begin one bit above it.
    EXPECT_EQ(kiln::pad::control_for_ext_button(0x1000), 0u);
}

// Each step feeds one event and states the digital and the analog control's values afterwards.
struct Step {
    in::InputEvent event;
    float digital;
    float analog;
};

TEST_F(Bindings, EventsDriveControlsThroughBindings) {
    // Key 4 drives the control only while key 225 reads at least 0.5, and a key that is down reads
    // 1.
    kb::Binding shifted = bind(key_input(4), digital);
    shifted.held = {{key_input(225), 0.5f}};
    kb::Binding digitalHalf = bind(axis_input(Input::Positive), digital);
    kb::Binding digitalFull = bind(axis_input(Input::FullAxis), digital);
    kb::Binding noControl = bind(button_input(3), 0);
    // A half axis reads 0 on its other side: at -0.6 the positive binding gives 0 and the negative
    // one 0.6 * -1, in sum -0.6. Two pressed buttons at 0.7 would make 1.4 and are clamped to 1.
    // The dead zone is a cut and not a rescale: 0.2 gives 0, but 0.21 passes whole and is then
    // scaled to 0.315. A digital control turns on from 0.5 upwards, so a full axis at -0.8 leaves
    // it off.
    const struct {
        const char* name;
        std::vector<kb::Binding> bindings;
        std::vector<Step> steps;
    } cases[] = {
        {"a digital control on an axis half presses at its threshold",
         {digitalHalf},
         {{axis(0.49f), 0, 0}, {axis(0.5f), 1, 0}, {axis(-0.9f), 0, 0}}},
        {"a full axis at -0.8 stays below a digital threshold", {digitalFull}, {{axis(-0.8f), 0, 0}, {axis(0.8f), 1, 0}}},
        {"both halves of a stick with scales 1 and -1 read the signed position",
         {bind(axis_input(Input::Positive), analog, 1.0f), bind(axis_input(Input::Negative), analog, -1.0f)},
         {{axis(-0.6f), 0, -0.6f}, {axis(0.3f), 0, 0.3f}, {axis(0.0f), 0, 0}}},
        {"bindings of one control add up and clamp",
         {bind(button_input(0), analog, 0.7f), bind(button_input(1), analog, 0.7f)},
         {{button(0, true), 0, 0.7f}, {button(1, true), 0, 1.0f}, {button(0, false), 0, 0.7f}}},
        {"a dead zone of 0.2 zeroes 0.2 but not 0.21",
         {bind(axis_input(Input::FullAxis, 4), analog, 1.5f, 0.2f)},
         {{axis(0.2f, 4), 0, 0}, {axis(0.21f, 4), 0, 0.21f * 1.5f}}},
        {"a held modifier gates its binding, and changing it alone recomputes the control",
         {shifted},
         {{key(4, true), 0, 0}, {key(225, true), 1, 0}, {key(225, false), 0, 0}, {key(225, true), 1, 0},
          {key(4, false), 0, 0}}},
        {"a mouse button binds; its motion changes nothing",
         {bind({kMouse, 1, 0, Input::MouseButton}, digital)},
         {{click(in::PointerPhase::Down, 1), 1, 0}, {click(in::PointerPhase::Move, 0), 1, 0},
          {click(in::PointerPhase::Down, 3), 1, 0}, {click(in::PointerPhase::Up, 1), 0, 0}}},
        {"events of other sources and codes leave bindings alone",
         {bind(button_input(0), digital)},
         {{button(0, true, kOther), 0, 0}, {button(1, true), 0, 0}, {axis(1.0f), 0, 0}, {button(0, true), 1, 0}}},
        {"a binding without a control contributes nothing", {noControl}, {{button(3, true), 0, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh state for each case, but one state for all its steps, so a button pressed in one
        // step is still down in the next.
        kb::State state(set(c.bindings));
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            state.process(c.steps[i].event);
            EXPECT_FLOAT_EQ(state.value(digital), c.steps[i].digital);
            EXPECT_FLOAT_EQ(state.value(analog), c.steps[i].analog);
        }
    }
}

TEST_F(Bindings, ResultsListTheMappedControlsAndOnlyRealChanges) {
    kb::Binding gated = bind(button_input(5), analog);
    gated.held = {{button_input(0), 0.5f}};
    // The first two bindings are identical on purpose: the digital control must still be listed
    // once and read 1. The analog control is reached by button 0 only through the gated binding's
    // modifier.
    kb::State state(set({bind(button_input(0), digital), bind(button_input(0), digital), gated,
                         bind(button_input(1), analog, 0.5f)}));
    // The controls list names what the event can affect, and the changes list what it did affect.
    // Button 5 is up, so the analog control appears in the first and not in the second.
    kb::MappingResult r = state.process(button(0, true));
    EXPECT_EQ(r.controls, (std::vector<uint64_t>{digital, analog}));  // distinct, through a modifier too
    ASSERT_EQ(r.changes.size(), 1u);
    EXPECT_EQ(r.changes[0].control, digital);
    EXPECT_EQ(r.changes[0].previous, 0.0f);
    EXPECT_EQ(r.changes[0].value, 1.0f);
    EXPECT_EQ(r.changes[0].reason, Reason::Update);
    EXPECT_TRUE(state.process(button(0, true)).changes.empty());  // unchanged

    // A scroll matches no binding, so both lists stay empty.
    r = state.process(event(kPad, in::Scroll{0, 0, 0, 1}));
    EXPECT_TRUE(r.controls.empty());
    EXPECT_TRUE(r.changes.empty());
    state.process(event(kPad, in::TextInput{"a"}));
    state.process(event(kPad, in::SourceChanged{in::SourceChanged::Change::Added}));
    EXPECT_EQ(state.value(digital), 1.0f);  // held state untouched by the rest

    // Raises the analog control to 0.5, so that the cancel below has two controls to release.
    state.process(button(1, true));
    state.process(button(0, true, kOther));
    // A cancel releases what the source held. The result lists no mapped controls, but both values
    // that fell to 0 are reported as changes.
    r = state.process(event(kPad, in::Cancelled{}));
    EXPECT_TRUE(r.controls.empty());
    ASSERT_EQ(r.changes.size(), 2u);
    for (const auto& change : r.changes) EXPECT_EQ(change.reason, Reason::Cancelled);
    EXPECT_EQ(state.value(digital), 0.0f);
    EXPECT_EQ(state.value(analog), 0.0f);
    EXPECT_TRUE(state.process(button(1, false)).changes.empty());  // the cancel released it

    state.process(button(0, true));
    // Removing the source works like a cancel. Only button 0 is down by now, so there is a single
    // change.
    r = state.process(event(kPad, in::SourceChanged{in::SourceChanged::Change::Removed}));
    ASSERT_EQ(r.changes.size(), 1u);
    EXPECT_EQ(r.changes[0].reason, Reason::Cancelled);

    EXPECT_TRUE(kb::State().process(button(0, true)).controls.empty());  // no set
}

TEST_F(Bindings, ProducersAddValuesOfTheirOwn) {
    kb::State state(set({bind(button_input(0), analog, 0.4f)}));
    const uint64_t first = state.add_producer();
    const uint64_t second = state.add_producer();
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);
    // A producer counts as active only once it holds a value; adding it is not enough.
    EXPECT_FALSE(state.has_active_producers());

    // 0.49 is stored but stays under the digital threshold, so the value remains 0 and no change
    // is reported.
    EXPECT_TRUE(state.set_value(first, digital, 0.49f).empty());
    EXPECT_EQ(state.value(digital), 0.0f);
    EXPECT_EQ(state.set_value(second, digital, 0.5f).size(), 1u);
    EXPECT_EQ(state.value(digital), 1.0f);
    EXPECT_TRUE(state.has_active_producers());

    state.set_value(first, analog, 0.3f);
    state.process(button(0, true));
    // The producer's 0.3 is added to the 0.4 of the pressed button.
    EXPECT_FLOAT_EQ(state.value(analog), 0.7f);

    // An unknown producer or control 0 is ignored without a change, and so are the clear and the
    // removal below.
    EXPECT_TRUE(state.set_value(99, analog, 1.0f).empty());
    EXPECT_TRUE(state.set_value(first, 0, 1.0f).empty());
    EXPECT_TRUE(state.clear_producer(99).empty());
    EXPECT_TRUE(state.remove_producer(99).empty());

    auto changes = state.clear_producer(second);  // the digital control falls back to the other producer's 0.49
    ASSERT_EQ(changes.size(), 1u);
    // Clearing reports an ordinary update, whereas the removal further down reports a cancel.
    EXPECT_EQ(changes[0].reason, Reason::Update);
    EXPECT_EQ(state.value(digital), 0.0f);

    changes = state.remove_producer(first);
    ASSERT_EQ(changes.size(), 1u);  // the analog control; the digital one stays at 0
    EXPECT_EQ(changes[0].control, analog);
    EXPECT_EQ(changes[0].reason, Reason::Cancelled);
    // Only the producer's 0.3 is gone; the button is still down and keeps its 0.4.
    EXPECT_FLOAT_EQ(state.value(analog), 0.4f);
    EXPECT_TRUE(state.set_value(first, analog, 1.0f).empty());  // removed for good

    // The second producer was cleared, not removed, so it may set values again.
    state.set_value(second, digital, 1.0f);
    state.set_value(second, analog, -0.1f);
    // Both controls change: the digital one from 1 to 0, and the analog one from 0.4 - 0.1 = 0.3
    // back up to the button's 0.4.
    changes = state.cancel_producers();
    EXPECT_EQ(changes.size(), 2u);
    EXPECT_FALSE(state.has_active_producers());
    EXPECT_FLOAT_EQ(state.value(analog), 0.4f);
}

TEST_F(Bindings, NewBindingsCancelEverythingButKeepTheProducers) {
    kb::State state(set({bind(button_input(0), digital), bind(button_input(1), analog)}));
    const uint64_t producer = state.add_producer();
    state.process(button(0, true));
    state.set_value(producer, analog, 0.25f);
    // Both the button's value and the producer's fall to 0, even for the digital control, which
    // the new set binds as well.
    auto changes = state.set_bindings(set({bind(button_input(2), digital)}));
    ASSERT_EQ(changes.size(), 2u);
    for (const auto& change : changes) {
        EXPECT_EQ(change.value, 0.0f);
        EXPECT_EQ(change.reason, Reason::Cancelled);
        EXPECT_NE(change.previous, 0.0f);
    }
    // The swap drops the producer's value but not its id, which the next line uses again.
    EXPECT_FALSE(state.has_active_producers());
    EXPECT_EQ(state.set_value(producer, analog, 0.5f).size(), 1u);  // the producer stays valid
    state.process(button(0, false));
    state.process(button(2, true));  // the held state was forgotten; the new set reads fresh events
    EXPECT_EQ(state.value(digital), 1.0f);
    // Two changes: the digital control from button 2 and the analog one from the producer's 0.5.
    // The set itself survives a reset.
    EXPECT_EQ(state.reset().size(), 2u);
    EXPECT_EQ(state.value(digital), 0.0f);
    EXPECT_EQ(state.bindings()->bindings.size(), 1u);

    kb::State moved = std::move(state);
    EXPECT_EQ(moved.bindings()->bindings.size(), 1u);
}

TEST_F(Bindings, ASetKnowsWhichSourcesItReferences) {
    kb::Binding b = bind(button_input(0), digital);
    // The other pad appears only as a modifier, and the set must report it as referenced all the
    // same.
    b.held = {{button_input(1, kOther), 0.5f}};
    const kb::BindingSet s{{b}};
    EXPECT_TRUE(s.references(kPad));
    EXPECT_TRUE(s.references(kOther));
    EXPECT_FALSE(s.references(kKeys));
}

}  // namespace
