/*
 * Routes input events from keyboard, mouse, touch, gamepads and virtual sources to prioritised
 * layers, and decides which layer owns text input. An event updates its source's state, then
 * visits layers from the highest priority down until one consumes it or is blocked; the layers
 * reached by a press form a route that also gets its release. Layers can claim whole sources,
 * which blocks the layers below them. Changes asked for inside a callback wait as closures, and
 * drain() runs them, settles claims, sends queued deliveries and picks the text owner, in that
 * order. The free functions at the end forward to a single global Router, which takes no locks.
 */
#include "kiln/input/router.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <utility>

namespace kiln::input {

// Scancodes 1 to 511 are packed 64 to a word: scancode 70 is word 1 (70 >> 6), bit 6 (70 & 63).
// Zero and larger codes read as not pressed, which also keeps the index within eight words.
bool SourceState::key(uint32_t scancode) const {
    return scancode >= 1 && scancode <= 511 && ((keys[scancode >> 6] >> (scancode & 63)) & 1) != 0;
}
// Mouse buttons count from 1, so button 1 is bit 0 and button 32 is bit 31; gamepad buttons below
// count from 0 and need no shift.
bool SourceState::mouse_button(uint32_t button) const {
    return button >= 1 && button <= 32 && ((mouseButtons >> (button - 1)) & 1) != 0;
}
bool SourceState::gamepad_button(uint32_t button) const {
    return button <= 25 && ((gamepadButtons >> button) & 1) != 0;
}
float SourceState::axis(uint32_t axis) const { return axis <= 5 ? axes[axis] : 0.0f; }

// Folds one event into the snapshot the raw getters read. Codes out of range are ignored rather
// than clamped, so the limits here must match those of the getters above.
void SourceState::apply(const InputEvent& event) {
    const InputPayload& p = event.payload;
    if (const auto* key = std::get_if<KeyChanged>(&p)) {
        if (key->scancode < 1 || key->scancode > 511) return;
        const uint64_t bit = uint64_t{1} << (key->scancode & 63);
        uint64_t& word = keys[key->scancode >> 6];
        word = key->down ? (word | bit) : (word & ~bit);
    } else if (const auto* button = std::get_if<ButtonChanged>(&p)) {
        if (button->button > 25) return;
        const uint64_t bit = uint64_t{1} << button->button;
        gamepadButtons = button->down ? (gamepadButtons | bit) : (gamepadButtons & ~bit);
    } else if (const auto* axis = std::get_if<AxisChanged>(&p)) {
        if (axis->axis <= 5) axes[axis->axis] = axis->value;
    } else if (const auto* pointer = std::get_if<PointerChanged>(&p)) {
        // Only the mouse keeps button bits; a touch contact reports the same payload type and must
        // not set them. The kind is read from the event, so dispatch() fills in event.source
        // before calling apply().
        if (event.source.kind != InputSource::Kind::Mouse || pointer->button < 1 || pointer->button > 32) return;
        const uint32_t bit = uint32_t{1} << (pointer->button - 1);
        if (pointer->phase == PointerPhase::Down) mouseButtons |= bit;
        if (pointer->phase == PointerPhase::Up) mouseButtons &= ~bit;
    } else if (const auto* sensor = std::get_if<SensorChanged>(&p)) {
        const auto kind = static_cast<uint32_t>(sensor->sensor);
        // The last member marks the sample as present, which lets raw_sensor() tell a sensor that
        // has reported zeros from one that has not reported.
        if (kind < kSensorKinds) sensors[kind] = {sensor->values, sensor->sensorTimestamp, true};
    } else if (std::holds_alternative<Cancelled>(p)) {
        *this = {};
    }
}

namespace {

using detail::TextInputBackend;

// Part of a route's key: it keeps button 1 and axis 1 of the same gamepad on separate routes
// although their codes are equal.
enum class RouteKind : uint8_t { Key = 0, Button = 1, Axis = 2, Pointer = 3 };

// The axes catch_up() sends again; axes 4 and 5 are left out.
constexpr uint32_t kStickAxes[] = {0, 1, 2, 3};
// An axis is held when its magnitude is strictly greater than this, so 0.25 itself counts as
// released and -0.3 as held.
constexpr float kAxisHeld = 0.25f;
// Bounds a drain in which callbacks keep asking for more changes. What is left after the last pass
// stays queued for the next drain.
constexpr int kMaxDrainPasses = 32;

struct Layer {
    uint64_t id = 0;
    std::string name;
    int32_t priority = 0;
    LayerEventFn on_event = nullptr;
    LayerCaptureFn captures = nullptr;
    LayerPointerModeFn pointer_mode = nullptr;
    void* user = nullptr;
    bool enabled = true;
    // Set as soon as the layer is unregistered, so no further callback reaches it while the
    // closure that erases it is still waiting.
    bool removed = false;
};

struct LayerState {
    // Set while a higher layer claims the source, and also on disabling a layer, so that enabling
    // it again goes through the unblocking path in reconcile_claims().
    bool blocked = false;
    // The layer's answer at the last reconcile, kept to notice the moment a claim begins.
    bool captured = false;
};

struct Source {
    InputSource input;
    std::string name;
    uint32_t gamepad = 0;  // SDL joystick instance, 0 for non-gamepads
    // Goes false on removal, but the record stays in m_sources: queued Removed and Cancelled
    // deliveries still look it up, and source_name() still answers.
    bool active = true;
    SourceState state;
    uint64_t axisHeld = 0;  // bit a while the last value of axis a was past kAxisHeld
    absl::flat_hash_map<uint64_t, LayerState> layers;
};

// One held input and the layers that saw it start. Source, kind and code together identify it; the
// code is a scancode, a button, an axis or a pointer id, and 0 for the mouse.
struct Route {
    uint64_t source = 0;
    RouteKind kind = RouteKind::Key;
    uint64_t code = 0;
    std::vector<uint64_t> layers;  // in delivery order
    uint32_t buttons = 0;          // mouse buttons held on a mouse pointer route
};

// An event waiting for one particular layer. A filtered one is dropped if the layer is blocked or
// disabled by delivery time; an unfiltered one still arrives, which is how a layer being disabled
// learns of its Cancelled. A textRequest of 0 means it is not text.
struct Delivery {
    uint64_t layer = 0;
    InputEvent event;
    bool filtered = false;
    uint64_t textRequest = 0;
};

struct TextRequest {
    uint64_t layer = 0;
    TextInputOptions options;
    TextInputState state = TextInputState::Requested;
    bool dirty = true;  // options or focus changed since the backend last saw them
};

bool same_area(const std::optional<TextInputArea>& a, const std::optional<TextInputArea>& b) { return a == b; }

uint64_t now() { return SDL_GetTicksNS(); }

// Callbacks may call back into the router at any point, so m_layers is reshaped only by closures
// that drain() runs between callbacks. That is what lets loops hold Layer references across a
// call.
class Router {
public:
    // The counters are passed in so that a replacement router continues the numbering. Starting
    // from 1, the device sensors get source 1, the keyboard 2, the mouse 3 and touch 4. No layer
    // exists yet, so nothing is announced.
    Router(uint64_t nextLayer, uint64_t nextSource, uint64_t nextText)
        : m_nextText(nextText), m_nextLayer(nextLayer), m_nextSource(nextSource) {
        m_device = add_source(InputSource::Kind::Device, InputSource::Origin::Platform, "Device Sensors").input.id;
        m_keyboard = add_source(InputSource::Kind::Keyboard, InputSource::Origin::Platform, "Keyboard").input.id;
        m_mouse = add_source(InputSource::Kind::Mouse, InputSource::Origin::Platform, "Mouse").input.id;
        m_touch = add_source(InputSource::Kind::Touch, InputSource::Origin::Platform, "Touch").input.id;
    }

    uint64_t next_layer_id() const { return m_nextLayer; }
    uint64_t next_source_id() const { return m_nextSource; }
    uint64_t next_text_id() const { return m_nextText; }
    // Needs an id that is on record, since the result of find() is not checked. The four built-in
    // sources qualify: they are created with the router and their records are not erased.
    InputSource builtin(uint64_t id) const { return find(id)->input; }
    uint64_t keyboard() const { return m_keyboard; }
    uint64_t mouse() const { return m_mouse; }
    uint64_t device() const { return m_device; }
    uint64_t touch() const { return m_touch; }
    const SDL_Event* current_sdl_event() const { return m_currentSdl; }

    // True inside a layer callback or a running drain; both make mutate() only queue its closure.
    bool busy() const { return m_depth > 0 || m_draining; }

    // Runs now (followed by a drain) or, while busy, after the current delivery.
    void mutate(std::function<void()> closure) {
        m_deferred.push_back(std::move(closure));
        drain();
    }

    // --- layers ---

    uint64_t register_layer(const LayerDescriptor& d) {
        // 0 is the failure value here and in begin_text(); real ids start at 1.
        if (d.on_event == nullptr) return 0;
        Layer layer{m_nextLayer++, d.name != nullptr ? d.name : "", d.priority, d.on_event, d.captures,
                    d.pointer_mode, d.user, d.enabled, false};
        // The id counts as registered before the layer joins m_layers, so a layer registered
        // inside a callback can begin text input straight away.
        m_registered.insert(layer.id);
        mutate([this, layer] { add_layer(layer); });
        return layer.id;
    }

    // Works in two steps: the flag silences the layer at once, even for the rest of the delivery
    // in progress, and the closure then removes its routes, text requests and record. If the
    // insertion is still queued there is no record to flag, and add_layer() drops it through
    // m_registered.
    void unregister_layer(uint64_t id) {
        m_registered.erase(id);
        if (Layer* layer = find_layer(id)) layer->removed = true;
        mutate([this, id] { remove_layer(id); });
    }

    void set_layer_enabled(uint64_t id, bool enabled) {
        mutate([this, id, enabled] { apply_layer_enabled(id, enabled); });
    }

    // Asks the capture callbacks directly instead of reading the flags of the last reconcile, so a
    // claim that has just begun already counts. Only layers of strictly higher priority are asked;
    // the list is sorted, so the loop can stop at the first that is not.
    bool captured_above(uint64_t sourceId, int32_t priority) {
        const Source* source = find(sourceId);
        if (source == nullptr || !source->active) return false;
        for (const Layer& layer : m_layers) {
            if (layer.priority <= priority) break;
            if (!layer.enabled || layer.removed || layer.captures == nullptr) continue;
            if (claims(layer, source->input)) return true;
        }
        return false;
    }

    // The highest layer with an opinion decides, and None passes the question down. Reaching a
    // layer that is blocked from the mouse ends the search with Visible, so a layer under a claim
    // cannot hide the pointer.
    PointerMode pointer_mode() {
        const Source* mouse = find(m_mouse);
        for (const Layer& layer : m_layers) {
            if (!layer.enabled || layer.removed) continue;
            if (mouse != nullptr && blocked(*mouse, layer.id)) return PointerMode::Visible;
            if (layer.pointer_mode == nullptr) continue;
            ++m_depth;
            const PointerMode mode = layer.pointer_mode(layer.user);
            --m_depth;
            if (mode != PointerMode::None) return mode;
        }
        return PointerMode::Visible;
    }

    // --- sources ---

    const Source* find(uint64_t id) const {
        for (const auto& source : m_sources) {
            if (source->input.id == id) return source.get();
        }
        return nullptr;
    }
    Source* find(uint64_t id) { return const_cast<Source*>(std::as_const(*this).find(id)); }

    const Source* active(uint64_t id) const {
        const Source* source = find(id);
        return source != nullptr && source->active ? source : nullptr;
    }

    std::vector<InputSource> active_sources() const {
        std::vector<InputSource> out;
        for (const auto& source : m_sources) {
            if (source->active) out.push_back(source->input);
        }
        return out;
    }

    // Skips inactive records, since those of removed gamepads are kept, and virtual sources, whose
    // gamepad field stays 0 and would otherwise match instance 0.
    Source* gamepad_source(uint32_t instance) {
        for (const auto& source : m_sources) {
            if (source->active && source->gamepad == instance && source->input.kind == InputSource::Kind::Gamepad &&
                source->input.origin == InputSource::Origin::Platform) {
                return source.get();
            }
        }
        return nullptr;
    }

    // The returned reference stays valid as more sources are added, because each record has its
    // own allocation. Nothing is told to the layers until announce(), which leaves the caller room
    // to fill in the rest.
    Source& add_source(InputSource::Kind kind, InputSource::Origin origin, std::string_view name) {
        auto source = std::make_unique<Source>();
        source->input = {m_nextSource++, kind, origin};
        source->name = std::string(name);
        m_sources.push_back(std::move(source));
        return *m_sources.back();
    }

    // A new source is announced at once, then the claims on it are settled.
    InputSource announce(Source& source) {
        broadcast(source, SourceChanged::Change::Added);
        drain();
        return source.input;
    }

    void remap(uint32_t instance) {
        Source* source = gamepad_source(instance);
        if (source == nullptr) return;
        broadcast(*source, SourceChanged::Change::Remapped);
        drain();
    }

    void remove_source_later(uint64_t id) {
        mutate([this, id] { remove_source(id); });
    }

    // Gamepads are not cancelled and keep reporting without focus. Clearing m_focused leaves text
    // without a winner, so the same drain suspends the requests and stops the backend.
    void focus_lost() {
        mutate([this] {
            m_focused = false;
            for (uint64_t id : {m_keyboard, m_mouse, m_touch}) cancel_source(*find(id));
        });
    }
    void focus_gained() {
        mutate([this] {
            m_focused = true;
            mark_text_dirty();
        });
    }

    // --- text input ---

    uint64_t begin_text(uint64_t layer, const TextInputOptions& options) {
        if (!m_registered.contains(layer)) return 0;
        const uint64_t id = m_nextText++;
        m_textRequests[id] = TextRequest{layer, options, TextInputState::Requested, true};
        mutate([this, layer, id] {
            std::vector<uint64_t> ended;
            for (const auto& [other, request] : m_textRequests) {
                if (request.layer == layer && (other < id || !m_registered.contains(layer))) ended.push_back(other);
            }
            // Ended in a second loop because end_request() erases from the map that the first loop
            // walks.
            for (uint64_t other : ended) end_request(other);
        });
        return id;
    }

    bool update_text(uint64_t request, const TextInputOptions& options) {
        if (!m_textRequests.contains(request)) return false;
        // The request is looked up again inside the closure, since it may have ended between the
        // call and the drain.
        mutate([this, request, options] {
            const auto it = m_textRequests.find(request);
            if (it == m_textRequests.end()) return;
            TextRequest& r = it->second;
            if (r.options.contentType == options.contentType && r.options.multiline == options.multiline &&
                same_area(r.options.area, options.area) && r.state != TextInputState::Failed) {
                return;
            }
            r.options = options;
            r.dirty = true;  // a failed request is tried again even with the same options
        });
        return true;
    }

    void end_text(uint64_t request) {
        if (request == 0) return;
        mutate([this, request] {
            if (m_textRequests.contains(request)) end_request(request);
        });
    }

    TextInputState text_state(uint64_t request) const {
        const auto it = m_textRequests.find(request);
        // Finished requests are erased, so an id that is not on record reads as Ended.
        return it != m_textRequests.end() ? it->second.state : TextInputState::Ended;
    }

    // The old backend is stopped before the pointer changes, and the dirty mark makes the next
    // arbitration start the current winner on the new one. The router holds the pointer without
    // owning it.
    void set_text_backend(TextInputBackend* backend) {
        mutate([this, backend] {
            stop_backend();
            m_textBackend = backend;
            mark_text_dirty();
        });
    }

    // Unlike a change of backend, this ends each request instead of leaving it to be started
    // again. The stop comes first because it still needs the backend pointer that the last line
    // clears.
    void text_window_destroyed() {
        mutate([this] {
            stop_backend();
            m_activeText = 0;
            m_activeSince = now();
            std::vector<uint64_t> all;
            for (const auto& [id, request] : m_textRequests) all.push_back(id);
            for (uint64_t id : all) end_request(id);
            m_textBackend = nullptr;
        });
    }

    // A running backend is stopped without a mutation: the router is about to be replaced.
    void stop_text_for_reset() { stop_backend(); }

    // --- dispatch ---

    void dispatch(InputEvent event, const SDL_Event* sdlEvent) {
        Source* source = find(event.source.id);
        if (source == nullptr || !source->active) return;
        const size_t index = event.payload.index();
        if (std::holds_alternative<Cancelled>(event.payload) || std::holds_alternative<SourceChanged>(event.payload) ||
            std::holds_alternative<TextInputStateChanged>(event.payload)) {
            return;
        }
        // The caller's kind and origin are replaced by the recorded ones, so only the id in an
        // incoming event matters.
        event.source = source->input;
        if (event.timestamp == 0) event.timestamp = now();
        const bool text =
            std::holds_alternative<TextInput>(event.payload) || std::holds_alternative<TextEditing>(event.payload);
        // An event dropped here also leaves the source's state as it was, because apply() has not
        // run yet.
        if (busy()) {
            // An SDL event pumped inside a callback: text keeps its order through the queue, the rest is dropped.
            if (text && sdlEvent != nullptr) queue_text(std::move(event));
            return;
        }

        drain();
        if (!source->active) return;  // removed by what the drain applied
        // State changes before routing, so a callback that reads the raw getters already sees the
        // new value.
        source->state.apply(event);
        m_currentSdl = sdlEvent;
        // The cases are positions of the alternatives in InputPayload, so reordering that variant
        // requires renumbering them.
        switch (index) {
        case 0: {
            const auto& key = std::get<KeyChanged>(event.payload);
            if (key.scancode >= 1 && key.scancode <= 511) {
                route_press(*source, event, RouteKind::Key, key.scancode, key.down, key.repeat);
            }
            break;
        }
        case 1: {
            const auto& button = std::get<ButtonChanged>(event.payload);
            if (button.button <= 25) route_press(*source, event, RouteKind::Button, button.button, button.down, false);
            break;
        }
        case 2: route_axis(*source, event); break;
        case 3: route_pointer(*source, event); break;
        case 4: visit(*source, event); break;
        case 9:
            if (static_cast<uint32_t>(std::get<SensorChanged>(event.payload).sensor) < kSensorKinds) visit(*source, event);
            break;
        case 5:
        case 6: queue_text(std::move(event)); break;
        default: break;
        }
        // Sends the text queued just above while the SDL event is still current. If a callback has
        // deferred a change, the text stays queued for the drain below.
        deliver_pending(true);
        m_currentSdl = nullptr;
        drain();
    }

    // --- drain ---

    void drain() {
        if (busy()) return;
        m_draining = true;
        for (int pass = 0; pass < kMaxDrainPasses; ++pass) {
            // The list is swapped out first: closures added while these run go into the fresh
            // vector and wait for the next pass, and the loop's own vector does not move.
            for (auto& closure : std::exchange(m_deferred, {})) closure();
            reconcile_claims();
            deliver_pending(false);
            if (!m_deferred.empty()) continue;
            arbitrate_text();
            if (m_deliveries.empty() && m_deferred.empty()) break;
            deliver_pending(true);
        }
        m_draining = false;
    }

private:
    Layer* find_layer(uint64_t id) {
        for (Layer& layer : m_layers) {
            if (layer.id == id) return &layer;
        }
        return nullptr;
    }

    size_t layer_position(uint64_t id) const {
        for (size_t i = 0; i < m_layers.size(); ++i) {
            if (m_layers[i].id == id) return i;
        }
        return m_layers.size();
    }

    // A layer without an entry for the source has not been through a reconcile with it yet and
    // counts as not blocked.
    static bool blocked(const Source& source, uint64_t layer) {
        const auto it = source.layers.find(layer);
        return it != source.layers.end() && it->second.blocked;
    }

    // Raising the depth makes the router busy, so whatever the callback changes is deferred and
    // the layer reference stays valid throughout the call.
    bool call(const Layer& layer, const InputEvent& event) {
        ++m_depth;
        const bool consumed = layer.on_event(event, layer.user);
        --m_depth;
        return consumed;
    }

    bool claims(const Layer& layer, const InputSource& source) {
        if (layer.captures == nullptr) return false;
        ++m_depth;
        const bool claimed = layer.captures(source, layer.user);
        --m_depth;
        return claimed;
    }

    // Stamps the event with the current time and leaves it for deliver_pending(); no layer is
    // called from here, so it can be used in the middle of a change.
    void queue(uint64_t layer, const Source& source, InputPayload payload, bool filtered) {
        m_deliveries.push_back({layer, InputEvent{source.input, now(), std::move(payload)}, filtered, 0});
    }

    // --- text input ---

    void mark_text_dirty() {
        for (auto& [id, request] : m_textRequests) request.dirty = true;
    }

    // The running flag is cleared even without a backend, so the next winner goes through start()
    // and is sent its area again.
    void stop_backend() {
        if (m_textRunning && m_textBackend != nullptr) {
            m_textBackend->clear_composition();
            m_textBackend->stop();
            m_textBackend->set_area(std::nullopt);
        }
        m_textRunning = false;
    }

    // An unchanged state sends nothing.
    void set_text_state(uint64_t id, TextRequest& request, TextInputState state) {
        if (request.state == state) return;
        request.state = state;
        const Source& keyboard = *find(m_keyboard);
        queue(request.layer, keyboard, TextInputStateChanged{id, state}, false);
    }

    // The id must be on record. Ended is queued before the record goes, and it carries the layer
    // id itself, so it can still be delivered afterwards.
    void end_request(uint64_t id) {
        const auto it = m_textRequests.find(id);
        set_text_state(id, it->second, TextInputState::Ended);
        m_textRequests.erase(it);
    }

    // Looks from the top for the first layer with a request and takes its newest, the one with the
    // largest id. A layer's own request is checked before its claim, so a layer that claims the
    // keyboard can still own text, while one that claims it without a request leaves nobody below
    // with text. 0 means no owner.
    uint64_t text_winner() {
        if (!m_focused) return 0;
        const InputSource keyboard = find(m_keyboard)->input;
        for (const Layer& layer : m_layers) {
            if (!layer.enabled || layer.removed) continue;
            uint64_t newest = 0;
            for (const auto& [id, request] : m_textRequests) {
                if (request.layer == layer.id) newest = std::max(newest, id);
            }
            if (newest != 0) return newest;
            if (claims(layer, keyboard)) return 0;
        }
        return 0;
    }

    // Brings the backend in line with the current winner and suspends the other requests. With the
    // same winner and nothing dirty it returns early, so a steady state costs no backend calls.
    void arbitrate_text() {
        const uint64_t winner = text_winner();
        const bool changed = winner != m_activeText;
        if (changed) {
            // Whatever was being composed belonged to the previous owner.
            if (winner != 0 && m_textRunning && m_textBackend != nullptr) m_textBackend->clear_composition();
            m_activeText = winner;
            m_activeSince = now();
        }
        for (auto& [id, request] : m_textRequests) {
            if (id != winner) set_text_state(id, request, TextInputState::Suspended);
        }
        if (winner == 0) {
            stop_backend();
            return;
        }
        TextRequest& request = m_textRequests.at(winner);
        if (!changed && !request.dirty) return;
        // Cleared before the attempt, so a failed start is not repeated on each drain. It is tried
        // again after update_text(), a return of focus, a new backend or a change of winner.
        request.dirty = false;
        bool compatible = m_textRunning && m_textOptions.contentType == request.options.contentType &&
                          m_textOptions.multiline == request.options.multiline;
        // A different content type or multiline setting needs a new start(), which is also how a
        // running backend is switched over without a stop.
        if (!compatible) {
            const bool wasRunning = m_textRunning;
            if (m_textBackend == nullptr || !m_textBackend->start(request.options)) {
                stop_backend();
                set_text_state(winner, request, TextInputState::Failed);
                return;
            }
            // A backend that was not running must be sent the area even if it equals the last one,
            // because stop_backend() cleared it there while m_textOptions kept it. One that was
            // running is sent it only on a change of area or owner.
            compatible = wasRunning;
        }
        if (changed || !compatible || !same_area(request.options.area, m_textOptions.area)) {
            if (m_textBackend != nullptr) m_textBackend->set_area(request.options.area);
            m_textRunning = true;
        }
        m_textOptions = request.options;
        set_text_state(winner, request, TextInputState::Active);
    }

    // --- mutations ---

    void add_layer(const Layer& layer) {
        // Unregistered before its insertion came round: it never joins.
        if (!m_registered.contains(layer.id)) return;
        // Inserts before the first layer of lower priority, so layers of equal priority stay in
        // the order they joined: adding 5 to 10, 5, 0 gives 10, 5, 5, 0 with the new one third.
        const auto at = std::find_if(m_layers.begin(), m_layers.end(),
                                     [&](const Layer& other) { return other.priority < layer.priority; });
        m_layers.insert(at, layer);
    }

    // Sends neither Cancelled nor Ended, since the layer is already flagged as removed and
    // deliver_pending() would skip it.
    void remove_layer(uint64_t id) {
        for (const auto& source : m_sources) {
            strip_routes(*source, id);
            source->layers.erase(id);
        }
        absl::erase_if(m_textRequests, [&](const auto& entry) { return entry.second.layer == id; });
        std::erase_if(m_layers, [&](const Layer& layer) { return layer.id == id; });
    }

    void apply_layer_enabled(uint64_t id, bool enabled) {
        Layer* layer = find_layer(id);
        if (layer == nullptr || layer->removed || layer->enabled == enabled) return;
        if (!enabled) {
            // Blocking the layer on each active source sends it Cancelled for what it may hold and
            // takes it off its routes. The layer is disabled only after that, and the unfiltered
            // Cancelled reaches it all the same.
            for (const auto& source : m_sources) {
                if (source->active && !blocked(*source, id)) block(*source, id);
            }
        }
        layer->enabled = enabled;
    }

    void remove_source(uint64_t id) {
        Source* source = find(id);
        if (source == nullptr || !source->active) return;
        // Cancelled is queued before Removed, so a layer lets go of held input before it hears
        // that the source is gone.
        cancel_source(*source);
        broadcast(*source, SourceChanged::Change::Removed);
        source->active = false;
        source->layers.clear();
    }

    // --- claims ---

    void reconcile_claims() {
        // Indexed because a capture callback may create a source, which is appended to m_sources
        // at once and would invalidate an iterator.
        for (size_t i = 0; i < m_sources.size(); ++i) {
            Source& source = *m_sources[i];
            if (!source.active) continue;
            bool above = false;
            for (size_t l = 0; l < m_layers.size(); ++l) {
                const Layer& layer = m_layers[l];
                if (!layer.enabled || layer.removed) continue;
                const bool claimed = claims(layer, source.input);
                auto it = source.layers.find(layer.id);
                if (it == source.layers.end()) {
                    // A layer meeting the source for the first time has nothing held on it, so it
                    // takes its blocked state without a Cancelled.
                    it = source.layers.emplace(layer.id, LayerState{above, false}).first;
                } else if (above) {
                    if (!it->second.blocked) block(source, layer.id);
                } else if (it->second.blocked) {
                    it->second = {};
                    catch_up(source, layer.id);
                } else if (claimed && !it->second.captured && on_any_route(source, layer.id)) {
                    cancel(source, layer.id);
                }
                source.layers[layer.id].captured = claimed;
                above = above || claimed;
            }
        }
    }

    // An unblocked layer gets the sticks where they are, and joins the routes of those held past the threshold so
    // that their return reaches it; held keys and buttons are not re-sent.
    void catch_up(Source& source, uint64_t layer) {
        for (uint32_t axis : kStickAxes) {
            const float value = source.state.axes[axis];
            if (value == 0.0f) continue;
            // Without joining, a stick held past the threshold would come back to rest along the
            // old route, and this layer would keep the value it is about to be sent.
            if ((source.axisHeld >> axis) & 1) join_route(source, RouteKind::Axis, axis, layer);
            queue(layer, source, AxisChanged{axis, value}, true);
        }
    }

    bool on_any_route(const Source& source, uint64_t layer) const {
        for (const Route& route : m_routes) {
            if (route.source == source.input.id && std::ranges::find(route.layers, layer) != route.layers.end()) {
                return true;
            }
        }
        return false;
    }

    // --- routes ---

    Route* find_route(uint64_t source, RouteKind kind, uint64_t code) {
        for (Route& route : m_routes) {
            if (route.source == source && route.kind == kind && route.code == code) return &route;
        }
        return nullptr;
    }

    void join_route(const Source& source, RouteKind kind, uint64_t code, uint64_t layer) {
        Route* route = find_route(source.input.id, kind, code);
        if (route == nullptr) {
            m_routes.push_back({source.input.id, kind, code, {layer}, 0});
            return;
        }
        if (std::ranges::find(route->layers, layer) != route->layers.end()) return;
        const size_t position = layer_position(layer);
        // Keeps the list in layer order: with layers A, B, C from the top and a route through A
        // and C, B goes in between.
        const auto at = std::ranges::find_if(route->layers, [&](uint64_t id) { return layer_position(id) > position; });
        route->layers.insert(at, layer);
    }

    // Each layer is looked up again by id just before its call, since the callback before it may
    // have unregistered it. The result of call() is ignored: along a route nobody can consume the
    // event.
    void deliver_to(const std::vector<uint64_t>& layers, const InputEvent& event) {
        for (uint64_t id : layers) {
            const Layer* layer = find_layer(id);
            if (layer != nullptr && layer->enabled && !layer->removed) call(*layer, event);
        }
    }

    void deliver_route(uint64_t source, RouteKind kind, uint64_t code, const InputEvent& event) {
        const Route* route = find_route(source, kind, code);
        if (route == nullptr) return;
        const std::vector<uint64_t> layers = route->layers;  // callbacks cannot reshape routes, but stay safe
        deliver_to(layers, event);
    }

    // Returns the layers that were called, including the one that consumed the event, which
    // becomes the list of a new route.
    std::vector<uint64_t> visit(const Source& source, const InputEvent& event) {
        std::vector<uint64_t> reached;
        for (size_t i = 0; i < m_layers.size(); ++i) {
            const Layer& layer = m_layers[i];
            if (!layer.enabled || layer.removed) continue;
            if (blocked(source, layer.id)) break;
            reached.push_back(layer.id);
            if (call(layer, event)) break;
        }
        return reached;
    }

    // Say layers A, B and C are visited in that order and B consumes the press: the route holds A
    // and B, both get the release, and C sees neither. Layers that join later are not added to an
    // ordinary press.
    void start_route(const Source& source, const InputEvent& event, RouteKind kind, uint64_t code, uint32_t buttons) {
        std::vector<uint64_t> layers = visit(source, event);
        if (!layers.empty()) m_routes.push_back({source.input.id, kind, code, std::move(layers), buttons});
    }

    void finish_route(Route& route, const InputEvent& event) {
        const std::vector<uint64_t> layers = std::move(route.layers);
        route.layers.clear();
        // The route goes before the callbacks run, and its layers are moved to a local first
        // because the reference is dead after this line.
        std::erase_if(m_routes, [](const Route& r) { return r.layers.empty(); });
        deliver_to(layers, event);
    }

    // While a route exists, repeats and further presses follow it and a release ends it. Without
    // one, only a fresh press starts a route, so a key whose route was cancelled while held stays
    // silent: its repeats and its release reach nobody until it is pressed again.
    void route_press(const Source& source, const InputEvent& event, RouteKind kind, uint64_t code, bool down,
                     bool repeat) {
        if (Route* route = find_route(source.input.id, kind, code)) {
            if (down) deliver_route(source.input.id, kind, code, event);
            else finish_route(*route, event);
        } else if (down && !repeat) {
            start_route(source, event, kind, code, 0);
        }
    }

    // With no route, the values 0.1, 0.3, 0.6, 0.2 go as follows: 0.1 visits the layers from the
    // top, 0.3 starts a route, 0.6 follows it, and 0.2 follows it and ends it. An axis still held
    // after its route was cancelled is ignored until it falls back to the threshold.
    void route_axis(Source& source, const InputEvent& event) {
        const auto& axis = std::get<AxisChanged>(event.payload);
        if (axis.axis > 5) return;
        const bool held = std::fabs(axis.value) > kAxisHeld;
        const uint64_t bit = uint64_t{1} << axis.axis;
        const bool was = (source.axisHeld & bit) != 0;
        source.axisHeld = held ? (source.axisHeld | bit) : (source.axisHeld & ~bit);
        if (Route* route = find_route(source.input.id, RouteKind::Axis, axis.axis)) {
            if (held) deliver_route(source.input.id, RouteKind::Axis, axis.axis, event);
            else finish_route(*route, event);
        } else if (held && !was) {
            start_route(source, event, RouteKind::Axis, axis.axis, 0);
        } else if (!held) {
            visit(source, event);
        }
    }

    // The whole mouse shares one route whatever buttons are down, while each touch pointer has its
    // own. Mouse movement without a route is hovering and visits the layers; a touch without a
    // route is ignored until its next Down.
    void route_pointer(const Source& source, const InputEvent& event) {
        const auto& pointer = std::get<PointerChanged>(event.payload);
        const bool mouse = source.input.kind == InputSource::Kind::Mouse;
        const uint64_t code = mouse ? 0 : pointer.pointer;
        const uint32_t bit = mouse && pointer.button >= 1 && pointer.button <= 32 ? uint32_t{1} << (pointer.button - 1)
                                                                                 : 0;
        Route* route = find_route(source.input.id, RouteKind::Pointer, code);
        switch (pointer.phase) {
        case PointerPhase::Down:
            if (route == nullptr) {
                start_route(source, event, RouteKind::Pointer, code, bit);
                return;
            }
            route->buttons |= bit;
            deliver_route(source.input.id, RouteKind::Pointer, code, event);
            return;
        case PointerPhase::Move:
            if (route != nullptr) deliver_route(source.input.id, RouteKind::Pointer, code, event);
            else if (mouse) visit(source, event);
            return;
        case PointerPhase::Up:
            if (route == nullptr) return;
            // The mouse route lasts until the last button is up: buttons 1 and 3 give mask 5,
            // releasing 1 leaves 4 and the route goes on, releasing 3 leaves 0 and ends it. Touch
            // has no bits, so its first Up ends the route.
            route->buttons &= ~bit;
            if (route->buttons != 0) deliver_route(source.input.id, RouteKind::Pointer, code, event);
            else finish_route(*route, event);
            return;
        case PointerPhase::Cancel:
            if (route != nullptr) finish_route(*route, event);
            return;
        }
    }

    // Routes left with no layers are erased, so an input whose only listener was stripped no
    // longer counts as routed.
    void strip_routes(const Source& source, uint64_t layer) {
        for (Route& route : m_routes) {
            if (route.source == source.input.id) std::erase(route.layers, layer);
        }
        std::erase_if(m_routes, [](const Route& r) { return r.layers.empty(); });
    }

    void cancel(const Source& source, uint64_t layer) {
        queue(layer, source, Cancelled{}, false);
        strip_routes(source, layer);
    }

    void block(Source& source, uint64_t layer) {
        cancel(source, layer);
        source.layers[layer].blocked = true;
    }

    // Blocked layers are passed over because they got their Cancelled when they were blocked. The
    // raw state is cleared as well, so the getters report nothing pressed until new events arrive.
    void cancel_source(Source& source) {
        for (const Layer& layer : m_layers) {
            if (layer.enabled && !layer.removed && !blocked(source, layer.id)) {
                queue(layer.id, source, Cancelled{}, false);
            }
        }
        std::erase_if(m_routes, [&](const Route& r) { return r.source == source.input.id; });
        source.state = {};
        source.axisHeld = 0;
    }

    // Also reaches layers that are blocked on the source, since a claim covers its input and not
    // news of the source itself.
    void broadcast(const Source& source, SourceChanged::Change change) {
        for (const Layer& layer : m_layers) {
            if (layer.enabled && !layer.removed) queue(layer.id, source, SourceChanged{change}, false);
        }
    }

    // --- deliveries ---

    // Text goes only to the layer of the active request, stamped no earlier than that request became active.
    void queue_text(InputEvent event) {
        // With no owner the id is 0, which no request has, so the text is dropped here.
        const auto it = m_textRequests.find(m_activeText);
        if (it == m_textRequests.end() || it->second.state != TextInputState::Active) return;
        if (event.timestamp < m_activeSince) return;
        m_deliveries.push_back({it->second.layer, std::move(event), false, m_activeText});
    }

    bool text_still_wanted(const Delivery& d, const Layer& layer) const {
        const auto it = m_textRequests.find(d.textRequest);
        return it != m_textRequests.end() && d.textRequest == m_activeText &&
               it->second.state == TextInputState::Active && layer.enabled && d.event.timestamp >= m_activeSince;
    }

    void deliver_pending(bool final) {
        // The list is swapped out because callbacks can queue more, for example by creating a
        // source; those wait for the next call.
        for (Delivery& d : std::exchange(m_deliveries, {})) {
            const Layer* layer = find_layer(d.layer);
            const Source* source = find(d.event.source.id);
            if (layer == nullptr || source == nullptr || layer->removed) continue;
            if (d.textRequest != 0) {
                // Held back to the last delivery point, when no mutation can change the active request any more.
                if (!final || !m_deferred.empty()) {
                    m_deliveries.push_back(std::move(d));
                    continue;
                }
                if (!text_still_wanted(d, *layer)) continue;
            }
            // Used for the stick values from catch_up(), which are stale if another layer has
            // claimed the source since they were queued.
            if (d.filtered && (!layer->enabled || !source->active || blocked(*source, layer->id))) continue;
            call(*layer, d.event);
        }
    }

    std::vector<Layer> m_layers;  // by priority, highest first
    std::vector<std::unique_ptr<Source>> m_sources;  // creation order; the records never move
    std::vector<Route> m_routes;
    std::vector<Delivery> m_deliveries;
    std::vector<std::function<void()>> m_deferred;
    // Ids between register and unregister. It changes at once, ahead of m_layers, and queued
    // closures check it to see whether their layer is still wanted.
    absl::flat_hash_set<uint64_t> m_registered;

    absl::flat_hash_map<uint64_t, TextRequest> m_textRequests;
    uint64_t m_nextText;
    uint64_t m_activeText = 0;
    uint64_t m_activeSince = 0;  // text stamped earlier was typed for the previous owner
    TextInputBackend* m_textBackend = nullptr;
    TextInputOptions m_textOptions;  // what the backend last got
    bool m_textRunning = false;
    bool m_focused = true;

    uint64_t m_nextLayer;
    uint64_t m_nextSource;
    int32_t m_depth = 0;
    bool m_draining = false;
    const SDL_Event* m_currentSdl = nullptr;
    uint64_t m_device = 0;
    uint64_t m_keyboard = 0;
    uint64_t m_mouse = 0;
    uint64_t m_touch = 0;
};

Router g_router(1, 1, 1);

}  // namespace

uint64_t register_layer(const LayerDescriptor& descriptor) { return g_router.register_layer(descriptor); }
void unregister_layer(uint64_t id) { g_router.unregister_layer(id); }
void set_layer_enabled(uint64_t id, bool enabled) { g_router.set_layer_enabled(id, enabled); }
bool captured_above(uint64_t source, int32_t priority) { return g_router.captured_above(source, priority); }
PointerMode pointer_mode() { return g_router.pointer_mode(); }
// Claims are only asked for during a drain, so this makes a changed answer take effect without
// waiting for the next event. Inside a callback it does nothing, and the drain that follows does
// the work.
void reconcile() { g_router.drain(); }

InputSource keyboard_source() { return g_router.builtin(g_router.keyboard()); }
InputSource mouse_source() { return g_router.builtin(g_router.mouse()); }
InputSource device_source() { return g_router.builtin(g_router.device()); }
InputSource touch_source() { return g_router.builtin(g_router.touch()); }

std::vector<InputSource> sources() { return g_router.active_sources(); }

std::optional<InputSource> find_source(uint64_t id) {
    if (const auto* source = g_router.active(id)) return source->input;
    return std::nullopt;
}

std::string source_name(uint64_t id) {
    const auto* source = g_router.find(id);
    return source != nullptr ? source->name : std::string();
}

uint64_t source_for_gamepad(uint32_t instance) {
    const auto* source = g_router.gamepad_source(instance);
    return source != nullptr ? source->input.id : 0;
}

uint32_t gamepad_for_source(uint64_t id) {
    const auto* source = g_router.active(id);
    return source != nullptr ? source->gamepad : 0;
}

// Inside a callback the source exists at once and its id can be used, but the layers hear of it
// only after the current delivery.
InputSource create_source(InputSource::Kind kind, std::string_view name) {
    return g_router.announce(g_router.add_source(kind, InputSource::Origin::Virtual, name));
}

// Only virtual sources can be destroyed or injected into from outside; ids of platform sources are
// ignored in both functions.
void destroy_source(uint64_t id) {
    const auto* source = g_router.find(id);
    if (source != nullptr && source->input.origin == InputSource::Origin::Virtual) g_router.remove_source_later(id);
}

// Passes no SDL event, so anything injected from inside a layer callback is dropped, text
// included.
void inject(InputEvent event) {
    const auto* source = g_router.find(event.source.id);
    if (source != nullptr && source->input.origin == InputSource::Origin::Virtual) g_router.dispatch(std::move(event), nullptr);
}

// Works for removed sources too: their state was cleared on removal, so they read as not pressed,
// and raw_axis() gives 0.
bool raw_button_pressed(uint64_t source, uint32_t button) {
    const auto* s = g_router.find(source);
    return s != nullptr && s->state.gamepad_button(button);
}

float raw_axis(uint64_t source, uint32_t axis) {
    const auto* s = g_router.find(source);
    return s != nullptr ? s->state.axis(axis) : 0.0f;
}

std::optional<SensorSample> raw_sensor(uint64_t source, SensorKind kind) {
    const auto* s = g_router.active(source);
    const auto index = static_cast<uint32_t>(kind);
    if (s == nullptr || index >= kSensorKinds || !s->state.sensors[index].present) return std::nullopt;
    return s->state.sensors[index];
}

uint64_t begin_text_input(uint64_t layer, const TextInputOptions& options) { return g_router.begin_text(layer, options); }
bool update_text_input(uint64_t request, const TextInputOptions& options) {
    return g_router.update_text(request, options);
}
void end_text_input(uint64_t request) { g_router.end_text(request); }
TextInputState text_input_state(uint64_t request) { return g_router.text_state(request); }

namespace detail {

InputSource add_gamepad(uint32_t instance, std::string_view name, const SourceState& initial) {
    // Adding an instance that is already open returns its source without a second announcement or
    // a change of its state.
    if (const auto* existing = g_router.gamepad_source(instance)) return existing->input;
    auto& source = g_router.add_source(InputSource::Kind::Gamepad, InputSource::Origin::Platform, name);
    source.gamepad = instance;
    // Filled in before announce(), so a layer told of the new source can already read its buttons
    // and axes and look up its instance. Sticks already deflected start no route until an event
    // arrives for them.
    source.state = initial;
    return g_router.announce(source);
}

void remove_gamepad(uint32_t instance) {
    if (const auto* source = g_router.gamepad_source(instance)) g_router.remove_source_later(source->input.id);
}

void remap_gamepad(uint32_t instance) { g_router.remap(instance); }

void dispatch(InputEvent event, const SDL_Event* sdlEvent) { g_router.dispatch(std::move(event), sdlEvent); }

const SDL_Event* current_sdl_event() { return g_router.current_sdl_event(); }

void focus_lost() { g_router.focus_lost(); }
void focus_gained() { g_router.focus_gained(); }

void set_text_input_backend(TextInputBackend* backend) { g_router.set_text_backend(backend); }
void text_window_destroyed() { g_router.text_window_destroyed(); }

// Drops the layers, sources and requests without telling anyone, after stopping the backend that
// the new router will not know of. The counters carry over, so an id kept from before matches
// nothing new, and the built-in sources get new ids too.
void reset() {
    g_router.stop_text_for_reset();
    g_router = Router(g_router.next_layer_id(), g_router.next_source_id(), g_router.next_text_id());
}

}  // namespace detail
}  // namespace kiln::input
