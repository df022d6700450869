// Controls and bindings: a process-wide registry of named controls, the 33 controls of the emulated pad, and the
// evaluator that turns the router's events for one set of bindings into control values. Game thread only.
#pragma once

#include "kiln/input/router.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kiln::binding {

struct ControlDescriptor {
    enum class Kind : uint32_t { Digital = 0, Analog = 1 };
    std::string id;  // "kiln.pad.a"
    Kind kind = Kind::Digital;
    std::string label;
};

// The control's 1-based position in registration order; 0 for an empty id or a kind that conflicts with an
// earlier registration of the same id.
uint64_t register_control(const ControlDescriptor& descriptor);
uint64_t find_control(std::string_view id);
// Stable for the life of the process; null for 0 or an id past the last registered.
const ControlDescriptor* describe_control(uint64_t id);
// The number of registered controls: grows with each registration, never falls.
uint64_t control_generation();

struct PhysicalInput {
    enum Kind : uint8_t { Key = 0, MouseButton = 1, GamepadButton = 2, GamepadAxis = 3 };
    enum Direction : uint32_t { FullAxis = 0, Positive = 1, Negative = 2 };

    uint64_t source = 0;  // router source id; 0 while not resolved to a device
    uint32_t code = 0;    // scancode 1..511, mouse button 1..32, gamepad button 0..25 or axis 0..5
    uint32_t direction = FullAxis;  // axes only
    uint8_t kind = Key;
};

// A modifier that must be held at or above its threshold for the binding that lists it to count.
struct HeldInput {
    PhysicalInput input;
    float threshold = 0.5f;
};

struct Binding {
    PhysicalInput input;
    uint64_t control = 0;
    std::vector<HeldInput> held;
    float deadZone = 0.0f;   // a magnitude at or below it counts as 0
    float scale = 1.0f;      // analog controls
    float threshold = 0.5f;  // digital controls are pressed at or above it
};

// One port's bindings for all controls; shared read-only and replaced whole.
struct BindingSet {
    std::vector<Binding> bindings;
    bool references(uint64_t source) const;
};

struct ControlChange {
    enum class Reason : uint32_t { Update = 0, Cancelled = 1 };
    uint64_t control = 0;
    float previous = 0.0f;
    float value = 0.0f;
    Reason reason = Reason::Update;
};

struct MappingResult {
    std::vector<uint64_t> controls;  // the distinct controls the event maps to
    std::vector<ControlChange> changes;
};

// Follows the router's events for one binding set and answers every control's value; producers push values of
// their own (the pad ports' virtual status). Lists of changes hold only controls whose value changed.
class State {
public:
    explicit State(std::shared_ptr<const BindingSet> bindings = nullptr);
    State(State&&) noexcept;
    State& operator=(State&&) noexcept;
    ~State();

    MappingResult process(const input::InputEvent& event);
    float value(uint64_t control) const;
    std::vector<ControlChange> set_bindings(std::shared_ptr<const BindingSet> bindings);
    std::vector<ControlChange> reset();
    const std::shared_ptr<const BindingSet>& bindings() const;

    bool has_active_producers() const;
    uint64_t add_producer();
    std::vector<ControlChange> set_value(uint64_t producer, uint64_t control, float value);
    std::vector<ControlChange> clear_producer(uint64_t producer);
    std::vector<ControlChange> remove_producer(uint64_t producer);
    std::vector<ControlChange> cancel_producers();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace kiln::binding

namespace kiln::pad {

// The emulated pad's controls: the GameCube buttons, the two sticks and analog triggers, then the buttons a PC
// controller has beyond it.
struct Controls {
    uint64_t a, b, x, y, z, start, l, r, up, down, left, right;
    uint64_t left_x, left_y, right_x, right_y, trigger_l, trigger_r;
    uint64_t ext_back, ext_guide, ext_misc1, ext_misc2, ext_misc3, ext_misc4, ext_misc5, ext_misc6;
    uint64_t ext_right_paddle1, ext_left_paddle1, ext_right_paddle2, ext_left_paddle2;
    uint64_t ext_right_stick, ext_left_stick, ext_touchpad;
};

// Registered on the first call, so their ids are 1 to 33.
const Controls& controls();

// A GameCube button bit of the pad status record and its control.
struct ButtonControl {
    uint16_t bit;
    uint64_t Controls::*control;
};
inline constexpr ButtonControl kButtons[] = {
    {0x0100, &Controls::a},     {0x0200, &Controls::b},     {0x0400, &Controls::x},  {0x0800, &Controls::y},
    {0x0010, &Controls::z},     {0x1000, &Controls::start}, {0x0040, &Controls::l},  {0x0020, &Controls::r},
    {0x0008, &Controls::up},    {0x0004, &Controls::down},  {0x0001, &Controls::left}, {0x0002, &Controls::right},
};

// An SDL gamepad button, its bit in the status record's extra-button word (above the GameCube bits) and its
// control.
struct ExtButtonControl {
    uint32_t sdlButton;
    uint32_t bit;
    uint64_t Controls::*control;
};
inline constexpr ExtButtonControl kExtButtons[] = {
    {4, 0x2000, &Controls::ext_back},
    {5, 0x4000, &Controls::ext_guide},
    {15, 0x8000, &Controls::ext_misc1},
    {21, 0x10000, &Controls::ext_misc2},
    {22, 0x20000, &Controls::ext_misc3},
    {23, 0x40000, &Controls::ext_misc4},
    {24, 0x80000, &Controls::ext_misc5},
    {25, 0x100000, &Controls::ext_misc6},
    {16, 0x200000, &Controls::ext_right_paddle1},
    {17, 0x400000, &Controls::ext_left_paddle1},
    {18, 0x800000, &Controls::ext_right_paddle2},
    {19, 0x1000000, &Controls::ext_left_paddle2},
    {8, 0x2000000, &Controls::ext_right_stick},
    {7, 0x4000000, &Controls::ext_left_stick},
    {20, 0x8000000, &Controls::ext_touchpad},
};

// The control of exactly one bit; 0 for any other value.
uint64_t control_for_button(uint16_t bits);
uint64_t control_for_ext_button(uint32_t bits);

}  // namespace kiln::pad
