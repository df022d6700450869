/*
 * Turns router events, the port's controller and an optional virtual pad status into one PADStatus
 * per port. Queries that need current bindings go through synced_port, which compares the profile
 * generation with the one the port was built from and rebuilds the set when they differ. on_event
 * feeds the binding state of each port; read and gameplay_state then overlay the virtual status on
 * that same state. A capture or a block cancels what a port holds and leaves a flag for
 * consume_cancellation. initialize registers the router layers and has to run before events can
 * arrive.
 */
#include "kiln/input/port.h"

#include "kiln/input/gamepad.h"
#include "kiln/input/profiles.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace kiln::pad {
namespace {

using binding::ControlChange;

bool any_cancelled(const std::vector<ControlChange>& changes) {
    return std::any_of(changes.begin(), changes.end(),
                       [](const ControlChange& c) { return c.reason == ControlChange::Reason::Cancelled; });
}

// Rounded to the nearest, halves away from zero.
int scaled(float value, float scale, int low, int high) {
    // On a scale of 127, 0.5 gives 63.5 and so 64, and -0.5 gives -64. The clamp keeps the result
    // inside the narrow type the callers cast to.
    return std::clamp(static_cast<int>(std::lround(value * scale)), low, high);
}

bool g_blocked = false;
uint64_t g_layer = 0;
// Counts every binding set a port builds, so a set is told from its predecessor even at a reused address.
uint64_t g_setsBuilt = 0;

struct PortState {
    uint64_t generation = 0;
    uint64_t controller = 0;
    std::shared_ptr<const binding::BindingSet> bindings;
    uint64_t setNumber = 0;
    binding::State state{nullptr};
    std::vector<binding::Binding> actions;
    uint64_t virtualProducer = 0;
    PADStatus virtualStatus{};
    bool virtualActive = false;
    bool cancelled = false;

    bool captured() const {
        if (g_blocked) return true;
        // Zero is the priority of the pad layer itself, so only layers above it count. A captured
        // touch or device source holds back every port, even one that binds neither.
        if (input::captured_above(controller, 0) || input::captured_above(input::touch_source().id, 0) ||
            input::captured_above(input::device_source().id, 0)) {
            return true;
        }
        if (bindings == nullptr) return false;
        for (const input::InputSource& source : input::sources()) {
            if (bindings->references(source.id) && input::captured_above(source.id, 0)) return true;
        }
        return false;
    }

    void apply_virtual_status() {
        if (captured()) {
            // The virtual status is dropped, not paused: once the capture ends, the port stays
            // without it until set_virtual_status() supplies a new one.
            virtualActive = false;
            if (state.has_active_producers()) {
                state.cancel_producers();
                cancelled = true;
            }
            return;
        }
        if (virtualProducer == 0) virtualProducer = state.add_producer();
        if (!virtualActive) {
            state.clear_producer(virtualProducer);
            return;
        }
        const Controls& c = controls();
        for (const ButtonControl& row : kButtons) {
            state.set_value(virtualProducer, c.*row.control, (virtualStatus.button & row.bit) != 0 ? 1.0f : 0.0f);
        }
        for (const ExtButtonControl& row : kExtButtons) {
            state.set_value(virtualProducer, c.*row.control, (virtualStatus.extraButtons & row.bit) != 0 ? 1.0f : 0.0f);
        }
        // The inverse of the scaling in read(): 127 becomes 1.0. A stick of -128 goes in as about
        // -1.008, and read() never reports less than -127.
        state.set_value(virtualProducer, c.left_x, virtualStatus.stickX / 127.0f);
        state.set_value(virtualProducer, c.left_y, virtualStatus.stickY / 127.0f);
        state.set_value(virtualProducer, c.right_x, virtualStatus.substickX / 127.0f);
        state.set_value(virtualProducer, c.right_y, virtualStatus.substickY / 127.0f);
        state.set_value(virtualProducer, c.trigger_l, virtualStatus.triggerL / 255.0f);
        state.set_value(virtualProducer, c.trigger_r, virtualStatus.triggerR / 255.0f);
    }
};

std::array<PortState, 4> g_ports;

PortState& synced_port(uint32_t port) {
    PortState& p = g_ports[port];
    const uint64_t g = detail::profile_generation();
    p.controller = port_controller(port);
    // True on first use, after a change in profiles, port assignments or registered controls, and
    // after set_action_bindings().
    if (g != p.generation || p.bindings == nullptr) {
        std::shared_ptr<binding::BindingSet> resolved = detail::resolve_port(port);
        auto set = std::make_shared<binding::BindingSet>(*resolved);
        for (const binding::Binding& action : p.actions) {
            binding::Binding copy = action;
            // Pad inputs of an action take the port's own controller, which is 0 when it has none.
            // One unresolved input, main or held, leaves out the whole binding; actions on keys
            // alone still go in.
            copy.input.source = detail::resolved_source(copy.input, p.controller);
            bool complete = copy.input.source != 0;
            for (binding::HeldInput& h : copy.held) {
                h.input.source = detail::resolved_source(h.input, p.controller);
                complete = complete && h.input.source != 0;
            }
            if (complete) set->bindings.push_back(std::move(copy));
        }
        p.bindings = set;
        p.setNumber = ++g_setsBuilt;
        // Read again instead of storing g: resolving the port can create a profile for a new
        // controller, which raises the generation, and g would then cause a second build on the
        // next call.
        p.generation = detail::profile_generation();
        if (any_cancelled(p.state.set_bindings(p.bindings))) p.cancelled = true;
    }
    return p;
}

bool on_event(const input::InputEvent& event, void*) {
    for (uint32_t port = 0; port < 4; ++port) {
        PortState& p = synced_port(port);
        // This comes before the references() test because a capture can hold the port through a
        // source that its set does not mention.
        if (std::holds_alternative<input::Cancelled>(event.payload) && p.captured()) {
            p.virtualActive = false;
            p.state.cancel_producers();
            p.cancelled = true;
        }
        if (p.bindings->references(event.source.id) && any_cancelled(p.state.process(event).changes)) p.cancelled = true;
    }
    return false;
}

bool block_captures(const input::InputSource&, void*) { return g_blocked; }
bool consume_nothing(const input::InputEvent&, void*) { return false; }

}  // namespace

std::shared_ptr<const binding::BindingSet> binding_set(uint32_t port) {
    if (port > 3) return nullptr;
    return synced_port(port).bindings;
}

uint64_t binding_set_number(uint32_t port) {
    if (port > 3) return 0;
    return synced_port(port).setNumber;
}

std::shared_ptr<const binding::BindingSet> controller_binding_set(uint64_t source) {
    if (!gamepad::g_GameControllers.contains(input::gamepad_for_source(source))) return nullptr;
    return detail::resolve_controller(source);
}

void set_action_bindings(uint32_t port, std::vector<binding::Binding> bindings) {
    if (port > 3) return;
    g_ports[port].actions = std::move(bindings);
    // Live generations start at 1, so 0 matches none and makes the next synced_port() rebuild the
    // set with the new actions.
    g_ports[port].generation = 0;
}

bool connected(uint32_t port) {
    if (port > 3) return false;
    PortState& p = synced_port(port);
    // A controller or a single binding is enough, even during a capture. A port with neither
    // counts only through its virtual status or an active producer, and not while captured.
    if (p.controller != 0 || !p.bindings->bindings.empty()) return true;
    if (p.captured()) return false;
    return p.virtualActive || p.state.has_active_producers();
}

const binding::State* gameplay_state(uint32_t port) {
    if (port > 3) return nullptr;
    PortState& p = synced_port(port);
    p.apply_virtual_status();
    return &p.state;
}

std::vector<binding::Binding> bindings_for_control(uint32_t port, uint64_t control) {
    std::vector<binding::Binding> out;
    const auto set = binding_set(port);
    if (set == nullptr) return out;
    for (const binding::Binding& b : set->bindings) {
        if (b.control == control) out.push_back(b);
    }
    return out;
}

namespace detail {

void initialize() {
    if (g_layer != 0) return;
    input::LayerDescriptor block;
    block.name = "kiln.input.block";
    block.priority = 1;
    block.on_event = &consume_nothing;
    block.captures = &block_captures;
    input::register_layer(block);
    input::LayerDescriptor pad;
    pad.name = "kiln.pad";
    pad.priority = 0;
    pad.on_event = &on_event;
    g_layer = input::register_layer(pad);
}

bool read(uint32_t port, PADStatus& status) {
    PortState& p = synced_port(port);
    p.apply_virtual_status();
    // Tested after apply_virtual_status(), which has already dropped a virtual status under a
    // capture. On false the caller's status is left untouched.
    if (p.controller == 0 && p.bindings->bindings.empty() && !p.virtualActive && !p.state.has_active_producers()) {
        return false;
    }
    const Controls& c = controls();
    for (const ButtonControl& row : kButtons) {
        // Bits are only added, so the caller has to pass both button fields cleared. Sticks and
        // triggers are overwritten.
        if (p.state.value(c.*row.control) >= 0.5f) status.button |= row.bit;
    }
    for (const ExtButtonControl& row : kExtButtons) {
        if (p.state.value(c.*row.control) >= 0.5f) status.extraButtons |= row.bit;
    }
    status.stickX = static_cast<int8_t>(scaled(p.state.value(c.left_x), 127.0f, -127, 127));
    status.stickY = static_cast<int8_t>(scaled(p.state.value(c.left_y), 127.0f, -127, 127));
    status.substickX = static_cast<int8_t>(scaled(p.state.value(c.right_x), 127.0f, -127, 127));
    status.substickY = static_cast<int8_t>(scaled(p.state.value(c.right_y), 127.0f, -127, 127));
    status.triggerL = static_cast<uint8_t>(scaled(p.state.value(c.trigger_l), 255.0f, 0, 255));
    status.triggerR = static_cast<uint8_t>(scaled(p.state.value(c.trigger_r), 255.0f, 0, 255));
    // A digital click reads as a trigger pulled to 180 whatever the analog value.
    if ((status.button & PAD_TRIGGER_L) != 0) status.triggerL = 180;
    if ((status.button & PAD_TRIGGER_R) != 0) status.triggerR = 180;
    return true;
}

void set_virtual_status(uint32_t port, const PADStatus* status) {
    PortState& p = g_ports[port];
    if (status != nullptr) {
        p.virtualStatus = *status;
        p.virtualActive = true;
    } else {
        p.virtualActive = false;
    }
}

void set_blocked(bool blocked) {
    // Set before reconcile() because block_captures() answers from it. Blocking marks every port
    // as cancelled, even an idle one; unblocking restores nothing, so a virtual status has to be
    // set again.
    g_blocked = blocked;
    if (blocked) {
        for (PortState& p : g_ports) {
            p.virtualActive = false;
            p.state.reset();
            p.cancelled = true;
        }
    }
    input::reconcile();
}

bool blocked() { return g_blocked; }

bool consume_cancellation(uint32_t port) { return std::exchange(g_ports[port].cancelled, false); }

bool captured(uint32_t port) { return synced_port(port).captured(); }

uint64_t controller_source(uint32_t port) { return synced_port(port).controller; }

void reset_ports() {
    // g_setsBuilt keeps its value, so a set built after the reset still gets a number that no
    // earlier set had.
    for (PortState& p : g_ports) p = PortState{};
    g_layer = 0;
    g_blocked = false;
}

}  // namespace detail
}  // namespace kiln::pad
