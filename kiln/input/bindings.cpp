/*
 * Keeps a process-wide registry of named controls and turns input events into control values.
 * State::process classifies an event, updates the remembered state of its source, recomputes the
 * contributions of the bindings that event touches, and lets refresh combine them into final
 * values and report the differences. Producers feed values in directly through set_value and meet
 * the bindings in aggregate. Cached values are changed only by refresh and cancel_all, so a caller
 * that follows the returned changes stays in step with value(). The last part registers the pad's
 * controls and looks them up by button bit.
 */
#include "kiln/input/bindings.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <utility>

namespace kiln::binding {
namespace {

// Ids are positions in the deque plus one, which leaves 0 free to mean "no control". Entries are
// only ever appended, so an id keeps its meaning for the life of the process. There is no lock, so
// registration must not overlap with other use of the registry.
struct Registry {
    std::deque<ControlDescriptor> controls;  // elements never move, so descriptor addresses stay valid
    absl::flat_hash_map<std::string, uint64_t> ids;
};

Registry& registry() {
    static Registry sRegistry;
    return sRegistry;
}

// An unknown id, 0 included, counts as not digital and so follows the analog rules.
bool is_digital(uint64_t control) {
    const ControlDescriptor* descriptor = describe_control(control);
    return descriptor != nullptr && descriptor->kind == ControlDescriptor::Kind::Digital;
}

enum class EventClass { None, Key, Mouse, Button, Axis };

// What an event is about: one key, button or axis by class and code, or, when cancelling is set,
// everything its source holds.
struct Classified {
    EventClass cls = EventClass::None;
    uint32_t code = 0;
    bool cancelling = false;
};

Classified classify(const input::InputEvent& event) {
    const input::InputPayload& p = event.payload;
    if (const auto* key = std::get_if<input::KeyChanged>(&p)) return {EventClass::Key, key->scancode, false};
    if (const auto* button = std::get_if<input::ButtonChanged>(&p)) return {EventClass::Button, button->button, false};
    if (const auto* axis = std::get_if<input::AxisChanged>(&p)) return {EventClass::Axis, axis->axis, false};
    if (const auto* pointer = std::get_if<input::PointerChanged>(&p)) {
        // Only a press or release of a numbered mouse button can drive a binding. Movement, and
        // pointers that are not a mouse, yield an empty result that process ignores.
        const bool press = pointer->phase == input::PointerPhase::Down || pointer->phase == input::PointerPhase::Up;
        if (event.source.kind == input::InputSource::Kind::Mouse && press && pointer->button != 0) {
            return {EventClass::Mouse, pointer->button, false};
        }
        return {};
    }
    // Both a cancelled and a removed source end everything that source was holding; other source
    // changes are ignored.
    if (std::holds_alternative<input::Cancelled>(p)) return {EventClass::None, 0, true};
    if (const auto* changed = std::get_if<input::SourceChanged>(&p)) {
        if (changed->change == input::SourceChanged::Change::Removed) return {EventClass::None, 0, true};
    }
    return {};
}

bool kind_matches(uint8_t kind, EventClass cls) {
    switch (cls) {
    case EventClass::Key: return kind == PhysicalInput::Key;
    case EventClass::Mouse: return kind == PhysicalInput::MouseButton;
    case EventClass::Button: return kind == PhysicalInput::GamepadButton;
    case EventClass::Axis: return kind == PhysicalInput::GamepadAxis;
    case EventClass::None: return false;
    }
    return false;
}

}  // namespace

// Registering the same id again returns the first id if the kind agrees, and 0 if it differs. An
// empty name also gives 0. On a repeat the first descriptor is kept and the new one dropped.
uint64_t register_control(const ControlDescriptor& descriptor) {
    if (descriptor.id.empty()) return 0;
    Registry& r = registry();
    if (const auto it = r.ids.find(descriptor.id); it != r.ids.end()) {
        return r.controls[it->second - 1].kind == descriptor.kind ? it->second : 0;
    }
    r.controls.push_back(descriptor);
    const uint64_t id = r.controls.size();
    r.ids.emplace(descriptor.id, id);
    return id;
}

uint64_t find_control(std::string_view id) {
    const Registry& r = registry();
    // Looking up by absl::string_view lets the map search without building a std::string.
    const auto it = r.ids.find(absl::string_view(id.data(), id.size()));
    return it != r.ids.end() ? it->second : 0;
}

// The pointer stays valid across later registrations, since descriptors are neither moved nor
// removed.
const ControlDescriptor* describe_control(uint64_t id) {
    const Registry& r = registry();
    if (id == 0 || id > r.controls.size()) return nullptr;
    return &r.controls[id - 1];
}

// Grows by one with each new control and stays the same on a repeat, so comparing it with an
// earlier result shows whether controls were added.
uint64_t control_generation() { return registry().controls.size(); }

// A source also counts when it appears only as a held condition of a binding.
bool BindingSet::references(uint64_t source) const {
    return std::ranges::any_of(bindings, [&](const Binding& b) {
        return b.input.source == source ||
               std::ranges::any_of(b.held, [&](const HeldInput& h) { return h.input.source == source; });
    });
}

struct State::Impl {
    std::shared_ptr<const BindingSet> bindings;
    absl::flat_hash_map<uint64_t, input::SourceState> sources;
    // One entry per binding, at the same index as in bindings->bindings; it must be resized
    // whenever the set is replaced.
    std::vector<float> contributions;
    absl::flat_hash_map<uint64_t, float> values;  // a control at 0 has no entry
    // Values by producer id, then by control. A producer with an empty map still exists.
    std::map<uint64_t, absl::flat_hash_map<uint64_t, float>> producers;
    uint64_t nextProducer = 1;

    size_t binding_count() const { return bindings ? bindings->bindings.size() : 0; }

    // Reads an input from the source's remembered state; a source with no state yet reads as 0.
    // Keys and buttons give 0 or 1. A half-axis direction gives a non-negative value: at -0.6,
    // Negative returns 0.6 and Positive returns 0.
    float input_value(const PhysicalInput& input) const {
        const auto it = sources.find(input.source);
        if (it == sources.end()) return 0.0f;
        const input::SourceState& state = it->second;
        switch (input.kind) {
        case PhysicalInput::Key: return state.key(input.code) ? 1.0f : 0.0f;
        case PhysicalInput::MouseButton: return state.mouse_button(input.code) ? 1.0f : 0.0f;
        case PhysicalInput::GamepadButton: return state.gamepad_button(input.code) ? 1.0f : 0.0f;
        case PhysicalInput::GamepadAxis: {
            const float v = state.axis(input.code);
            switch (input.direction) {
            case PhysicalInput::FullAxis: return v;
            case PhysicalInput::Positive: return std::max(v, 0.0f);
            case PhysicalInput::Negative: return v < 0.0f ? -v : 0.0f;
            default: return 0.0f;
            }
        }
        default: return 0.0f;
        }
    }

    float contribution(const Binding& b) const {
        if (b.control == 0) return 0.0f;
        // All held conditions must be met or the binding adds nothing. A value equal to the
        // threshold is enough.
        for (const HeldInput& held : b.held) {
            if (held.threshold > input_value(held.input)) return 0.0f;
        }
        float v = input_value(b.input);
        // The edge of the dead zone belongs to it, and values beyond are not rescaled: with a dead
        // zone of 0.2, an input of 0.25 stays 0.25.
        if (std::fabs(v) <= b.deadZone) v = 0.0f;
        // The test for non-zero keeps a threshold of 0 from pressing the control while its input
        // rests. The scale is not applied to digital controls.
        if (is_digital(b.control)) return v != 0.0f && v >= b.threshold ? 1.0f : 0.0f;
        return std::clamp(v * b.scale, -1.0f, 1.0f);
    }

    float aggregate(uint64_t control) const {
        const size_t count = binding_count();
        // A digital control is on as soon as one binding or one producer turns it on; a producer
        // does so from 0.5 up.
        if (is_digital(control)) {
            for (size_t i = 0; i < count; ++i) {
                if (bindings->bindings[i].control == control && contributions[i] != 0.0f) return 1.0f;
            }
            for (const auto& [id, own] : producers) {
                const auto it = own.find(control);
                if (it != own.end() && it->second >= 0.5f) return 1.0f;
            }
            return 0.0f;
        }
        // Analog parts are summed first and limited once at the end, so opposite parts cancel
        // fully: 0.8 + 0.7 - 0.9 gives 0.6, where limiting after each step would give 0.1.
        float sum = 0.0f;
        for (size_t i = 0; i < count; ++i) {
            if (bindings->bindings[i].control == control) sum += contributions[i];
        }
        for (const auto& [id, own] : producers) {
            const auto it = own.find(control);
            if (it != own.end()) sum += it->second;
        }
        return std::clamp(sum, -1.0f, 1.0f);
    }

    // Recomputes the listed controls and records those whose value moved. Contributions and
    // producer values must be up to date before the call. The cache is written at once, so a
    // control listed twice is compared with its new value the second time.
    void refresh(const std::vector<uint64_t>& controls, ControlChange::Reason reason,
                 std::vector<ControlChange>& changes) {
        for (uint64_t control : controls) {
            const auto it = values.find(control);
            const float previous = it != values.end() ? it->second : 0.0f;
            const float value = aggregate(control);
            if (previous == value) continue;
            if (value != 0.0f) values[control] = value;
            else values.erase(control);
            changes.push_back({control, previous, value, reason});
        }
    }

    bool matches(const PhysicalInput& input, uint64_t source, const Classified& c) const {
        if (input.source != source) return false;
        // A cancelling event matches every input of its source, whatever the kind or code.
        return c.cancelling || (kind_matches(input.kind, c.cls) && input.code == c.code);
    }

    bool binding_matches(const Binding& b, uint64_t source, const Classified& c) const {
        return matches(b.input, source, c) ||
               std::ranges::any_of(b.held, [&](const HeldInput& h) { return matches(h.input, source, c); });
    }

    // Returns every control to 0 and reports those that were not there already. Producers keep
    // their ids but lose their values. The sources are forgotten too, so a key still held down
    // reads as up until another event reports it.
    std::vector<ControlChange> cancel_all() {
        std::vector<ControlChange> changes;
        sources.clear();
        std::ranges::fill(contributions, 0.0f);
        for (auto& entry : producers) entry.second.clear();
        for (const auto& [control, value] : values) {
            changes.push_back({control, value, 0.0f, ControlChange::Reason::Cancelled});
        }
        values.clear();
        return changes;
    }

    std::vector<ControlChange> take_producer(uint64_t producer, bool erase) {
        std::vector<ControlChange> changes;
        const auto it = producers.find(producer);
        if (it == producers.end()) return changes;
        // The controls are noted before the producer's values go, as refresh needs to know what to
        // recompute. A control that a binding or another producer still drives may keep a non-zero
        // value.
        std::vector<uint64_t> controls;
        for (const auto& [control, value] : it->second) controls.push_back(control);
        if (erase) producers.erase(it);
        else it->second.clear();
        refresh(controls, erase ? ControlChange::Reason::Cancelled : ControlChange::Reason::Update, changes);
        return changes;
    }
};

State::State(std::shared_ptr<const BindingSet> bindings) : m_impl(std::make_unique<Impl>()) {
    m_impl->bindings = std::move(bindings);
    m_impl->contributions.assign(m_impl->binding_count(), 0.0f);
}
// Defined here because Impl is complete only in this file. A moved-from State has a null m_impl,
// which is why the methods below test for it.
State::State(State&&) noexcept = default;
State& State::operator=(State&&) noexcept = default;
State::~State() = default;

MappingResult State::process(const input::InputEvent& event) {
    MappingResult result;
    if (!m_impl) return result;
    Impl& s = *m_impl;
    const Classified c = classify(event);
    if (c.cls == EventClass::None && !c.cancelling) return result;
    const uint64_t source = event.source.id;
    const size_t count = s.binding_count();

    if (!c.cancelling) {
        // Lists each control bound to this input once, even if its value does not change, so the
        // caller can tell that the event was bound.
        for (size_t i = 0; i < count; ++i) {
            const Binding& b = s.bindings->bindings[i];
            if (b.control != 0 && s.binding_matches(b, source, c) && std::ranges::find(result.controls, b.control) ==
                                                                          result.controls.end()) {
                result.controls.push_back(b.control);
            }
        }
    }

    // A source change that gets this far is a removal, so the source's state is dropped; other
    // events update it. This has to come before the contributions are recomputed, because they
    // read the new state.
    if (std::holds_alternative<input::SourceChanged>(event.payload)) s.sources.erase(source);
    else s.sources[source].apply(event);

    std::vector<uint64_t> touched;
    for (size_t i = 0; i < count; ++i) {
        const Binding& b = s.bindings->bindings[i];
        // Held inputs match too, so pressing or releasing a modifier re-evaluates the bindings
        // that depend on it, not only those it drives directly.
        if (!s.binding_matches(b, source, c)) continue;
        const float value = s.contribution(b);
        const float old = s.contributions[i];
        if (value != old || std::isnan(value) || std::isnan(old)) {
            s.contributions[i] = value;
            touched.push_back(b.control);
        }
    }
    s.refresh(touched, c.cancelling ? ControlChange::Reason::Cancelled : ControlChange::Reason::Update, result.changes);
    return result;
}

float State::value(uint64_t control) const {
    if (!m_impl) return 0.0f;
    const auto it = m_impl->values.find(control);
    return it != m_impl->values.end() ? it->second : 0.0f;
}

std::vector<ControlChange> State::set_bindings(std::shared_ptr<const BindingSet> bindings) {
    if (!m_impl) m_impl = std::make_unique<Impl>();
    // Cancels under the old set, so the returned changes bring the old controls back to 0, and
    // only then swaps the set and sizes the contributions to fit it.
    std::vector<ControlChange> changes = m_impl->cancel_all();
    m_impl->bindings = std::move(bindings);
    m_impl->contributions.assign(m_impl->binding_count(), 0.0f);
    return changes;
}

std::vector<ControlChange> State::reset() { return m_impl ? m_impl->cancel_all() : std::vector<ControlChange>{}; }

const std::shared_ptr<const BindingSet>& State::bindings() const {
    static const std::shared_ptr<const BindingSet> none;
    return m_impl ? m_impl->bindings : none;
}

bool State::has_active_producers() const {
    // Zero values are erased when set, so a non-empty map means that a producer is holding
    // something.
    return m_impl && std::ranges::any_of(m_impl->producers, [](const auto& p) { return !p.second.empty(); });
}

uint64_t State::add_producer() {
    if (!m_impl) m_impl = std::make_unique<Impl>();
    // Ids start at 1 and are not reused after removal, so a stale id cannot reach a newer producer
    // of the same state.
    const uint64_t id = m_impl->nextProducer++;
    m_impl->producers.emplace(id, absl::flat_hash_map<uint64_t, float>{});
    return id;
}

std::vector<ControlChange> State::set_value(uint64_t producer, uint64_t control, float value) {
    std::vector<ControlChange> changes;
    if (!m_impl || control == 0) return changes;
    const auto it = m_impl->producers.find(producer);
    if (it == m_impl->producers.end()) return changes;
    // The value is stored unlimited, and aggregate applies the limits. Setting 0 withdraws this
    // producer's part and leaves the others in place.
    if (value != 0.0f) it->second[control] = value;
    else it->second.erase(control);
    m_impl->refresh({control}, ControlChange::Reason::Update, changes);
    return changes;
}

std::vector<ControlChange> State::clear_producer(uint64_t producer) {
    return m_impl ? m_impl->take_producer(producer, false) : std::vector<ControlChange>{};
}

std::vector<ControlChange> State::remove_producer(uint64_t producer) {
    return m_impl ? m_impl->take_producer(producer, true) : std::vector<ControlChange>{};
}

// Clears the producers one by one without removing them, so a shared control can appear several
// times: with parts 0.3 and 0.4 it goes from 0.7 to 0.4 and then to 0.
std::vector<ControlChange> State::cancel_producers() {
    std::vector<ControlChange> changes;
    if (!m_impl) return changes;
    std::vector<uint64_t> ids;
    for (const auto& entry : m_impl->producers) ids.push_back(entry.first);
    for (uint64_t id : ids) {
        std::vector<ControlChange> more = clear_producer(id);
        changes.insert(changes.end(), more.begin(), more.end());
    }
    return changes;
}

}  // namespace kiln::binding

namespace kiln::pad {
namespace {

// Ties a control's name and kind to the Controls member that receives its id, so one loop can
// register them all.
struct ControlRow {
    const char* id;
    binding::ControlDescriptor::Kind kind;
    uint64_t Controls::*field;
};

constexpr auto kDigital = binding::ControlDescriptor::Kind::Digital;
constexpr auto kAnalog = binding::ControlDescriptor::Kind::Analog;

// Registration order fixes the ids 1 to 33.
constexpr ControlRow kControlRows[] = {
    {"kiln.pad.a", kDigital, &Controls::a},
    {"kiln.pad.b", kDigital, &Controls::b},
    {"kiln.pad.x", kDigital, &Controls::x},
    {"kiln.pad.y", kDigital, &Controls::y},
    {"kiln.pad.z", kDigital, &Controls::z},
    {"kiln.pad.start", kDigital, &Controls::start},
    {"kiln.pad.l", kDigital, &Controls::l},
    {"kiln.pad.r", kDigital, &Controls::r},
    {"kiln.pad.up", kDigital, &Controls::up},
    {"kiln.pad.down", kDigital, &Controls::down},
    {"kiln.pad.left", kDigital, &Controls::left},
    {"kiln.pad.right", kDigital, &Controls::right},
    {"kiln.pad.left_x", kAnalog, &Controls::left_x},
    {"kiln.pad.left_y", kAnalog, &Controls::left_y},
    {"kiln.pad.right_x", kAnalog, &Controls::right_x},
    {"kiln.pad.right_y", kAnalog, &Controls::right_y},
    {"kiln.pad.trigger_l", kAnalog, &Controls::trigger_l},
    {"kiln.pad.trigger_r", kAnalog, &Controls::trigger_r},
    {"kiln.pad.ext.back", kDigital, &Controls::ext_back},
    {"kiln.pad.ext.guide", kDigital, &Controls::ext_guide},
    {"kiln.pad.ext.misc1", kDigital, &Controls::ext_misc1},
    {"kiln.pad.ext.misc2", kDigital, &Controls::ext_misc2},
    {"kiln.pad.ext.misc3", kDigital, &Controls::ext_misc3},
    {"kiln.pad.ext.misc4", kDigital, &Controls::ext_misc4},
    {"kiln.pad.ext.misc5", kDigital, &Controls::ext_misc5},
    {"kiln.pad.ext.misc6", kDigital, &Controls::ext_misc6},
    {"kiln.pad.ext.right_paddle1", kDigital, &Controls::ext_right_paddle1},
    {"kiln.pad.ext.left_paddle1", kDigital, &Controls::ext_left_paddle1},
    {"kiln.pad.ext.right_paddle2", kDigital, &Controls::ext_right_paddle2},
    {"kiln.pad.ext.left_paddle2", kDigital, &Controls::ext_left_paddle2},
    {"kiln.pad.ext.right_stick", kDigital, &Controls::ext_right_stick},
    {"kiln.pad.ext.left_stick", kDigital, &Controls::ext_left_stick},
    {"kiln.pad.ext.touchpad", kDigital, &Controls::ext_touchpad},
};
static_assert(std::size(kControlRows) == 33);

Controls register_controls() {
    Controls out{};
    // A name already registered with another kind leaves 0 in its field, which the rest of the
    // code treats as no control.
    for (const ControlRow& row : kControlRows) out.*row.field = binding::register_control({row.id, row.kind, {}});
    return out;
}

}  // namespace

const Controls& controls() {
    // The first call registers the pad controls; later calls return the same ids.
    static const Controls sControls = register_controls();
    return sControls;
}

uint64_t control_for_button(uint16_t bits) {
    const Controls& c = controls();
    for (const ButtonControl& row : kButtons) {
        // The whole value is compared, so the combined bits of two buttons match neither button's
        // row.
        if (row.bit == bits) return c.*row.control;
    }
    return 0;
}

// Same lookup for the extended buttons, which have their own table and a wider bit value.
uint64_t control_for_ext_button(uint32_t bits) {
    const Controls& c = controls();
    for (const ExtButtonControl& row : kExtButtons) {
        if (row.bit == bits) return c.*row.control;
    }
    return 0;
}

}  // namespace kiln::pad
