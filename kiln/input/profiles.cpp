/*
 * Keeps the binding profiles and decides which controller serves which port. Everything lives in
 * one Store: keyboard profiles, controller profiles ordered by last use, defaults, port
 * preferences and a generation counter. assign matches connected pads to ports, get finds or
 * creates the profile of a target, effective lays that profile over the defaults, and append turns
 * the result into bindings with real sources for resolve_port and resolve_controller. Edits raise
 * the generation, which tells the port code to rebuild its sets. initialize_profiles loads the
 * configured file once, on first use.
 */
#include "kiln/input/profiles.h"

#include "kiln/core/config.h"
#include "kiln/input/capture.h"
#include "kiln/input/default_bindings.h"
#include "kiln/input/gamepad.h"
#include "kiln/input/input_file.h"

#include <SDL3/SDL.h>
#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <list>
#include <set>

namespace kiln::pad {
namespace {

using binding::Binding;
using binding::PhysicalInput;

struct Store {
    std::array<Profile, 4> keyboards;
    std::list<Profile> controllers;  // most recently used first; elements never move
    std::array<std::vector<Binding>, 4> keyboardDefaults;
    std::vector<Binding> controllerDefaults;
    uint64_t generation = 1;
    bool loaded = false;

    std::array<PortPreference, 4> preferences = start_preferences();
    std::array<uint64_t, 4> assigned{};
    absl::flat_hash_map<uint64_t, ControllerIdentity> identities;
    absl::flat_hash_map<uint64_t, int> playerIndices;

    static std::array<PortPreference, 4> start_preferences() {
        std::array<PortPreference, 4> p;
        for (size_t i = 1; i < p.size(); ++i) p[i].state = PortPreference::State::None;
        return p;
    }
};

Store& store() {
    static Store sStore;
    return sStore;
}

// --- identity and port assignment ---

// The adapter's four controllers differ only by the port they are decided for.
bool ports_agree(const ControllerIdentity& a, const ControllerIdentity& b) { return a.port == b.port; }

// Runs on each generation check, so it must change nothing while pads and preferences stay the
// same. Ports with a chosen controller pick first, then the Auto ports share what is left; a port
// set to None gets 0.
void assign() {
    Store& s = store();
    std::vector<std::pair<uint64_t, ControllerIdentity>> candidates;
    for (const input::InputSource& source : input::sources()) {
        if (source.kind != input::InputSource::Kind::Gamepad) continue;
        if (auto identity = controller_identity(source.id)) candidates.emplace_back(source.id, std::move(*identity));
    }
    // Sorted by id so that ties and Auto ports go to the lowest id, whatever order the router
    // lists its sources in.
    std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    std::array<uint64_t, 4> result{};
    std::set<uint64_t> used;
    for (uint32_t port = 0; port < 4; ++port) {
        const PortPreference& preference = s.preferences[port];
        if (preference.state != PortPreference::State::Controller) continue;
        int best = 0;
        for (const auto& [source, identity] : candidates) {
            ControllerIdentity live = identity;
            // An adapter pad takes on the port being tried, so a preference saved for this port
            // can match it and one saved for another port cannot.
            if (live.is_adapter()) live.port = port;
            const int score = detail::match(preference.identity, live);
            if (score <= 0 || used.contains(source)) continue;
            // A stronger match wins. Among equal ones the first stays unless a later one is
            // already on this port: with identical pads 3 and 5, and 5 assigned, 3 is taken at
            // score 2 and then 5 replaces it at the same score.
            if (score > best || (score == best && source == s.assigned[port])) {
                result[port] = source;
                best = score;
            }
        }
        if (result[port] != 0) used.insert(result[port]);
    }
    for (uint32_t port = 0; port < 4; ++port) {
        if (s.preferences[port].state != PortPreference::State::Auto) continue;
        const uint64_t current = s.assigned[port];
        // An Auto port keeps its pad while that pad is connected and no chosen port took it. If it
        // holds 7 and 3 is plugged in, it stays on 7; otherwise it would jump to the lower id.
        const bool stays = current != 0 && !used.contains(current) &&
                           std::any_of(candidates.begin(), candidates.end(), [&](const auto& c) { return c.first == current; });
        if (stays) {
            result[port] = current;
        } else {
            for (const auto& candidate : candidates) {
                if (!used.contains(candidate.first)) {
                    result[port] = candidate.first;
                    break;
                }
            }
        }
        if (result[port] != 0) used.insert(result[port]);
    }
    if (result != s.assigned) {
        s.assigned = result;
        ++s.generation;
    }

    for (const auto& candidate : candidates) {
        const uint64_t source = candidate.first;
        // -1 stands for no port. The last index sent is cached, so SDL is asked only when it
        // changes. A pad that SDL cannot find is not cached and is tried again on the next run.
        int index = -1;
        for (int port = 0; port < 4; ++port) {
            if (s.assigned[port] == source) index = port;
        }
        const auto known = s.playerIndices.find(source);
        if (known != s.playerIndices.end() && known->second == index) continue;
        SDL_Gamepad* gamepad = SDL_GetGamepadFromID(input::gamepad_for_source(source));
        if (gamepad == nullptr) continue;
        if (SDL_GetGamepadPlayerIndex(gamepad) != index) SDL_SetGamepadPlayerIndex(gamepad, index);
        s.playerIndices[source] = index;
    }
}

// --- profiles ---

bool keyboard_input(const PhysicalInput& input) {
    return (input.kind == PhysicalInput::Key && input.code >= 1 && input.code <= 511) ||
           (input.kind == PhysicalInput::MouseButton && input.code >= 1 && input.code <= 32);
}

bool controller_input(const PhysicalInput& input) {
    return (input.kind == PhysicalInput::GamepadButton && input.code <= 25) ||
           (input.kind == PhysicalInput::GamepadAxis && input.code <= 5 && input.direction <= PhysicalInput::Negative);
}

// Validity rules 1 and 2: the family of the target and a code in range.
bool input_fits(ProfileTarget target, const PhysicalInput& input) {
    return target.kind == ProfileTarget::Kind::Keyboard ? keyboard_input(input) : controller_input(input);
}

// 1 is a legal threshold but not a legal dead zone, which has to stay below it. NaN and infinity
// fail both tests.
bool unit(float v) { return std::isfinite(v) && v >= 0.0f && v <= 1.0f; }
bool below_one(float v) { return std::isfinite(v) && v >= 0.0f && v < 1.0f; }

bool binding_fits(ProfileTarget target, const Binding& b) {
    if (!input_fits(target, b.input) || !std::isfinite(b.scale) || !below_one(b.deadZone) || !unit(b.threshold)) {
        return false;
    }
    return std::all_of(b.held.begin(), b.held.end(),
                       [&](const binding::HeldInput& h) { return input_fits(target, h.input) && unit(h.threshold); });
}

bool settings_fit(const ProfileSettings& s) {
    return s.wpadExtension <= 2 && below_one(s.leftStickDeadZone) && below_one(s.rightStickDeadZone) &&
           unit(s.leftTriggerThreshold) && unit(s.rightTriggerThreshold) && unit(s.rumbleIntensityLow) &&
           unit(s.rumbleIntensityHigh);
}

// Returns null for a keyboard port above 3 or a pad that is gone. For a pad without a matching
// profile it creates one, so even a plain query can add to the store and raise the generation.
Profile* get(ProfileTarget target) {
    Store& s = store();
    if (target.kind == ProfileTarget::Kind::Keyboard) return target.id < 4 ? &s.keyboards[target.id] : nullptr;
    std::optional<ControllerIdentity> live = controller_identity(target.id);
    if (!live) return nullptr;
    assign();
    if (live->is_adapter()) {
        // An adapter pad is looked up under the port it is assigned to, or under port 0 when it
        // has none.
        uint32_t port = 0;
        for (uint32_t p = 0; p < 4; ++p) {
            if (s.assigned[p] == target.id) {
                port = p;
                break;
            }
        }
        live->port = port;
    }
    auto winner = s.controllers.end();
    int best = 0;
    for (auto it = s.controllers.begin(); it != s.controllers.end(); ++it) {
        const int score = detail::match(it->identity, *live);
        // Strictly greater, so equal scores go to the most recently used profile, which stands
        // first.
        if (score > best) {
            best = score;
            winner = it;
        }
    }
    if (winner != s.controllers.end()) {
        // Splicing relinks the node without copying it, so pointers that callers hold to profiles
        // stay valid.
        s.controllers.splice(s.controllers.begin(), s.controllers, winner);
        return &s.controllers.front();
    }
    Profile created;
    created.settings.emulateTriggers = !(live->is_adapter() || live->pid == kNsoGamecubeProduct);
    // A new pad starts with the settings and bindings of the most recently used profile of the
    // same vendor and product, so the emulateTriggers choice above holds only when there is none.
    // For an adapter pad the port has to agree too.
    for (const Profile& p : s.controllers) {
        if (p.identity.vid != live->vid || p.identity.pid != live->pid) continue;
        if (live->is_adapter() && !ports_agree(p.identity, *live)) continue;
        created.settings = p.settings;
        created.bindings = p.bindings;
        break;
    }
    created.identity = *live;
    s.controllers.push_front(std::move(created));
    ++s.generation;
    return &s.controllers.front();
}

// Drops from the defaults every binding of a control that the new list names, then appends the list.
void merge_defaults(std::vector<Binding>& defaults, std::vector<Binding> list) {
    std::set<uint64_t> named;
    for (const Binding& b : list) named.insert(b.control);
    std::erase_if(defaults, [&](const Binding& b) { return named.contains(b.control); });
    defaults.insert(defaults.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
}

// Layers whole lists per control: pad defaults, then registered defaults, then the profile. If the
// defaults bind a control to two inputs and the profile lists one, only that one remains; an empty
// list in the profile leaves the control unbound.
BindingMap effective(ProfileTarget target, const Profile& profile) {
    const Store& s = store();
    std::vector<Binding> defaults;
    if (target.kind == ProfileTarget::Kind::Keyboard) {
        if (target.id < 4) defaults = s.keyboardDefaults[target.id];
    } else {
        defaults = detail::default_pad_bindings(target.id);
        merge_defaults(defaults, s.controllerDefaults);
    }
    BindingMap map;
    for (Binding& b : defaults) {
        const binding::ControlDescriptor* descriptor = binding::describe_control(b.control);
        if (descriptor == nullptr) continue;
        map[descriptor->id].push_back(std::move(b));
    }
    for (const auto& [control, list] : profile.bindings) map.insert_or_assign(control, list);
    return map;
}

std::string group(const binding::ControlDescriptor& descriptor) {
    if (!descriptor.label.empty()) return descriptor.label;
    const std::string_view id = descriptor.id;
    // The longer prefix has to come first: kiln.wpad.cl.a gives the group kiln.wpad.cl, and would
    // give kiln.wpad otherwise. An id with none of these prefixes is cut at its first dot, or kept
    // whole without one.
    for (std::string_view prefix : {"kiln.wpad.cl.", "kiln.wpad.", "kiln.pad."}) {
        if (id.starts_with(prefix)) return std::string(prefix.substr(0, prefix.size() - 1));
    }
    return std::string(id.substr(0, id.find('.')));
}

// The digital and analog trigger of one side never conflict with each other.
bool trigger_pair(std::string_view a, std::string_view b) {
    for (std::string_view prefix : {"kiln.pad.", "kiln.wpad.cl."}) {
        if (!a.starts_with(prefix) || !b.starts_with(prefix)) continue;
        const std::string_view x = a.substr(prefix.size());
        const std::string_view y = b.substr(prefix.size());
        if ((x == "l" && y == "trigger_l") || (x == "trigger_l" && y == "l")) return true;
        if ((x == "r" && y == "trigger_r") || (x == "trigger_r" && y == "r")) return true;
    }
    return false;
}

// Fills an unbound digital trigger with copies of its analog axis bindings, using the threshold
// from the settings. It edits only the map that append() built, so the copies never reach the
// profile, bindings_for_control() or find_conflicts().
void emulate_triggers(BindingMap& map, const ProfileSettings& settings) {
    for (std::string_view prefix : {"kiln.pad.", "kiln.wpad.cl."}) {
        const struct {
            const char* digital;
            const char* analog;
            float threshold;
        } sides[] = {{"l", "trigger_l", settings.leftTriggerThreshold}, {"r", "trigger_r", settings.rightTriggerThreshold}};
        for (const auto& side : sides) {
            const std::string digital = std::string(prefix) + side.digital;
            const auto analog = map.find(std::string(prefix) + side.analog);
            const auto own = map.find(digital);
            if ((own != map.end() && !own->second.empty()) || analog == map.end() || analog->second.empty()) continue;
            std::vector<Binding> copies;
            for (const Binding& b : analog->second) {
                if (b.input.kind != PhysicalInput::GamepadAxis) continue;
                Binding copy = b;
                copy.threshold = side.threshold;
                copies.push_back(std::move(copy));
            }
            map[digital] = std::move(copies);
        }
    }
}

void append(binding::BindingSet& set, ProfileTarget target) {
    Profile* profile = get(target);
    if (profile == nullptr) return;
    BindingMap map = effective(target, *profile);
    const ProfileSettings& settings = profile->settings;
    if (target.kind == ProfileTarget::Kind::Controller && settings.emulateTriggers) emulate_triggers(map, settings);
    const float left = settings.useDeadzones ? settings.leftStickDeadZone : 0.0f;
    const float right = settings.useDeadzones ? settings.rightStickDeadZone : 0.0f;
    for (const auto& [text, list] : map) {
        const uint64_t control = binding::find_control(text);
        // A stored name may belong to a control that is not registered. It is skipped here but
        // stays in the profile, ready for a later build once the name can be found.
        if (control == 0) continue;
        for (const Binding& b : list) {
            if (!input_fits(target, b.input)) continue;
            Binding copy = b;
            // set_binding() stores inputs without a source, so one profile can serve whichever
            // matching pad is connected. The source is filled in only in this copy.
            copy.input.source = detail::resolved_source(copy.input, target.id);
            for (binding::HeldInput& h : copy.held) h.input.source = detail::resolved_source(h.input, target.id);
            copy.control = control;
            if (copy.input.kind == PhysicalInput::GamepadAxis) {
                // The stick dead zones of the profile replace what the binding carries: axes 0 and
                // 1 take the left one, 2 and 3 the right one, and with useDeadzones off both are
                // 0. Higher axis codes keep the binding's own value.
                if (copy.input.code <= 1) copy.deadZone = left;
                else if (copy.input.code <= 3) copy.deadZone = right;
            }
            set.bindings.push_back(std::move(copy));
        }
    }
}

}  // namespace

// --- identity and ports ---

std::optional<ControllerIdentity> controller_identity(uint64_t source) {
    Store& s = store();
    const uint32_t instance = input::gamepad_for_source(source);
    // The pad is gone, so both cache entries go as well. A later pad under the same source id is
    // then read anew and gets its player index sent again.
    if (instance == 0) {
        s.identities.erase(source);
        s.playerIndices.erase(source);
        return std::nullopt;
    }
    if (const auto it = s.identities.find(source); it != s.identities.end()) return it->second;
    SDL_Gamepad* gamepad = SDL_GetGamepadFromID(instance);
    if (gamepad == nullptr) return std::nullopt;
    ControllerIdentity identity;
    char guid[33] = {};
    SDL_GUIDToString(SDL_GetGamepadGUIDForID(SDL_GetGamepadID(gamepad)), guid, sizeof(guid));
    identity.guid = guid;
    const char* serial = SDL_GetGamepadSerial(gamepad);
    identity.serial = detail::normalize_serial(serial != nullptr ? serial : "");
    identity.vid = SDL_GetGamepadVendor(gamepad);
    identity.pid = SDL_GetGamepadProduct(gamepad);
    const char* name = SDL_GetGamepadName(gamepad);
    identity.name = name != nullptr ? name : "Controller";
    s.identities[source] = identity;
    return identity;
}

PortPreference port_preference(uint32_t port) {
    detail::initialize_profiles();
    if (port > 3) return {PortPreference::State::None, {}};
    return store().preferences[port];
}

uint64_t port_controller(uint32_t port) {
    detail::initialize_profiles();
    assign();
    return port < 4 ? store().assigned[port] : 0;
}

bool set_port_controller(uint32_t port, uint64_t source) {
    detail::initialize_profiles();
    Store& s = store();
    assign();
    std::optional<ControllerIdentity> identity = controller_identity(source);
    if (port > 3 || !identity) return false;
    if (identity->is_adapter()) identity->port = port;
    for (uint32_t p = 0; p < 4; ++p) {
        // One pad serves one port: the port that had it drops to None and does not go looking for
        // another.
        if (p != port && s.assigned[p] == source) s.preferences[p] = {PortPreference::State::None, {}};
    }
    s.preferences[port] = {PortPreference::State::Controller, std::move(*identity)};
    // Set before assign() so that the tie-break there picks exactly this pad when several match
    // the preference equally well.
    s.assigned[port] = source;
    assign();
    // Raised by hand because the assignment was already changed above, so assign() may find
    // nothing new and leave the counter alone.
    ++s.generation;
    return true;
}

namespace {
void set_port_state(uint32_t port, PortPreference::State state) {
    detail::initialize_profiles();
    if (port > 3) return;
    Store& s = store();
    // The remembered identity is dropped. The old pad is still in s.assigned when assign() runs,
    // so a switch to Auto keeps it if it is connected and unclaimed.
    s.preferences[port] = {state, {}};
    assign();
    ++s.generation;
}
}  // namespace

void set_port_auto(uint32_t port) { set_port_state(port, PortPreference::State::Auto); }
void clear_port(uint32_t port) { set_port_state(port, PortPreference::State::None); }

// --- profiles ---

Profile* profile(ProfileTarget target) {
    detail::initialize_profiles();
    return get(target);
}

std::vector<Binding> bindings_for_control(ProfileTarget target, uint64_t control) {
    detail::initialize_profiles();
    Profile* p = get(target);
    const binding::ControlDescriptor* descriptor = binding::describe_control(control);
    if (p == nullptr || descriptor == nullptr) return {};
    BindingMap map = effective(target, *p);
    const auto it = map.find(descriptor->id);
    if (it == map.end()) return {};
    std::vector<Binding> out = std::move(it->second);
    for (Binding& b : out) b.control = control;
    return out;
}

bool set_binding(ProfileTarget target, std::string_view control, std::vector<Binding> bindings) {
    detail::initialize_profiles();
    Profile* p = get(target);
    if (p == nullptr) return false;
    // Checked as a whole before anything is stored, so one bad binding leaves the profile as it
    // was. An empty list passes and unbinds the control, hiding its defaults.
    if (!std::all_of(bindings.begin(), bindings.end(), [&](const Binding& b) { return binding_fits(target, b); })) {
        return false;
    }
    for (Binding& b : bindings) {
        b.input.source = 0;
        for (binding::HeldInput& h : b.held) h.input.source = 0;
    }
    const auto it = p->bindings.find(control);
    if (it != p->bindings.end()) it->second = std::move(bindings);
    else p->bindings.emplace(std::string(control), std::move(bindings));
    ++store().generation;
    return true;
}

bool set_binding(ProfileTarget target, uint64_t control, std::vector<Binding> bindings) {
    detail::initialize_profiles();
    const binding::ControlDescriptor* descriptor = binding::describe_control(control);
    if (descriptor == nullptr) return false;
    return set_binding(target, std::string_view(descriptor->id), std::move(bindings));
}

bool set_settings(ProfileTarget target, ProfileSettings settings) {
    detail::initialize_profiles();
    Profile* p = get(target);
    if (p == nullptr || !settings_fit(settings)) return false;
    p->settings = settings;
    ++store().generation;
    return true;
}

void reset_to_defaults(ProfileTarget target) {
    detail::initialize_profiles();
    Profile* p = get(target);
    if (p == nullptr) return;
    // Removing the stored lists lets the defaults show through again. The settings of the profile
    // stay as they are.
    p->bindings.clear();
    ++store().generation;
}

void clear_bindings(ProfileTarget target) {
    detail::initialize_profiles();
    Profile* p = get(target);
    if (p == nullptr) return;
    // Erasing the lists would bring the defaults back, so an empty list is stored for each control
    // in the current map. A control whose first default is registered later is not covered.
    for (const auto& entry : effective(target, *p)) p->bindings.insert_or_assign(entry.first, std::vector<Binding>{});
    ++store().generation;
}

void set_default_keyboard_bindings(uint32_t port, std::vector<Binding> bindings) {
    detail::initialize_profiles();
    if (port > 3) return;
    std::erase_if(bindings, [](const Binding& b) { return !keyboard_input(b.input); });
    merge_defaults(store().keyboardDefaults[port], std::move(bindings));
    ++store().generation;
}

void set_default_controller_bindings(std::vector<Binding> bindings) {
    detail::initialize_profiles();
    std::erase_if(bindings, [](const Binding& b) { return !controller_input(b.input); });
    merge_defaults(store().controllerDefaults, std::move(bindings));
    ++store().generation;
}

std::vector<uint64_t> find_conflicts(ProfileTarget target, uint64_t control, const PhysicalInput& input) {
    detail::initialize_profiles();
    Profile* p = get(target);
    const binding::ControlDescriptor* own = binding::describe_control(control);
    if (p == nullptr || own == nullptr) return {};
    const std::string ownGroup = group(*own);
    std::vector<uint64_t> out;
    for (const auto& [text, list] : effective(target, *p)) {
        const uint64_t other = binding::find_control(text);
        const binding::ControlDescriptor* descriptor = binding::describe_control(other);
        // Only controls of one group can conflict, so the same input may serve a pad control and
        // an action whose descriptor has another label.
        if (other == control || descriptor == nullptr || group(*descriptor) != ownGroup) continue;
        if (trigger_pair(own->id, text)) continue;
        // Only the main input is compared, so a binding that differs just in its held inputs still
        // counts as a conflict.
        if (std::any_of(list.begin(), list.end(), [&](const Binding& b) { return binding::same_input(b.input, input); })) {
            out.push_back(other);
        }
    }
    return out;
}

bool rebind(ProfileTarget target, uint64_t control, Binding binding, ConflictPolicy policy) {
    // Validation comes before stealing, so a rejected binding takes nothing from other controls.
    if (!binding_fits(target, binding)) return false;
    detail::initialize_profiles();
    if (get(target) == nullptr || binding::describe_control(control) == nullptr) return false;
    if (policy == ConflictPolicy::Steal) {
        for (uint64_t other : find_conflicts(target, control, binding.input)) {
            // The other control keeps the rest of its bindings. Defaults among them are written
            // into the profile as its own list, so later changes to the defaults no longer reach
            // that control.
            std::vector<Binding> rest = bindings_for_control(target, other);
            std::erase_if(rest, [&](const Binding& b) { return binding::same_input(b.input, binding.input); });
            set_binding(target, other, std::move(rest));
        }
    }
    std::vector<Binding> list;
    list.push_back(std::move(binding));
    return set_binding(target, control, std::move(list));
}

bool rebind(ProfileTarget target, uint64_t control, PhysicalInput input, ConflictPolicy policy) {
    Binding b;
    b.input = input;
    return rebind(target, control, std::move(b), policy);
}

namespace detail {

void initialize_profiles() {
    Store& s = store();
    if (s.loaded) return;
    // Set before loading, so calls back into initialize_profiles() return at once instead of
    // starting the load again.
    s.loaded = true;
    gamepad::resolve_ports = &assign;
    controls();
    if (g_config.configPath != nullptr) load_profiles(std::filesystem::path(g_config.configPath));
}

uint64_t profile_generation() {
    initialize_profiles();
    assign();
    return store().generation + binding::control_generation();
}

std::shared_ptr<binding::BindingSet> resolve_port(uint32_t port) {
    initialize_profiles();
    auto set = std::make_shared<binding::BindingSet>();
    if (port > 3) return set;
    append(*set, {ProfileTarget::Kind::Keyboard, port});
    assign();
    if (const uint64_t controller = store().assigned[port]; controller != 0) {
        append(*set, {ProfileTarget::Kind::Controller, controller});
    }
    return set;
}

std::shared_ptr<binding::BindingSet> resolve_controller(uint64_t source) {
    initialize_profiles();
    auto set = std::make_shared<binding::BindingSet>();
    append(*set, {ProfileTarget::Kind::Controller, source});
    return set;
}

void add_legacy_controller(Profile profile) {
    initialize_profiles();
    // Goes to the back, as the least recently used, so on equal scores a profile already in the
    // list wins.
    store().controllers.push_back(std::move(profile));
    ++store().generation;
}

bool valid_binding(ProfileTarget target, const Binding& binding) { return binding_fits(target, binding); }
bool valid_settings(const ProfileSettings& settings) { return settings_fit(settings); }

StoredProfiles stored_profiles() {
    const Store& s = store();
    return {s.keyboards, {s.controllers.begin(), s.controllers.end()}, s.preferences};
}

void begin_profile_load() {
    Store& s = store();
    // Marks the store as loaded so that a later initialize_profiles() does not load over what is
    // put in here.
    s.loaded = true;
    gamepad::resolve_ports = &assign;
    controls();
    replace_stored_profiles({{}, {}, Store::start_preferences()});
}

void replace_stored_profiles(StoredProfiles stored) {
    Store& s = store();
    s.keyboards = std::move(stored.keyboards);
    s.controllers.assign(std::make_move_iterator(stored.controllers.begin()),
                         std::make_move_iterator(stored.controllers.end()));
    s.preferences = std::move(stored.preferences);
    s.assigned = {};
    ++s.generation;
}

void set_legacy_preference(uint32_t port, const PortPreference& preference) {
    Store& s = store();
    if (port > 3) return;  // the legacy file's port numbers are not to be trusted with the array
    s.preferences[port] = preference;
    ++s.generation;
}

uint64_t resolved_source(const PhysicalInput& input, uint64_t gamepad) {
    switch (input.kind) {
    case PhysicalInput::Key: return input::keyboard_source().id;
    case PhysicalInput::MouseButton: return input::mouse_source().id;
    // Pad inputs get the controller passed in, which is 0 for a port without one; synced_port()
    // relies on that 0 to leave out action bindings.
    default: return gamepad;
    }
}

std::string normalize_serial(std::string serial) {
    std::erase_if(serial, [](char c) { return c == '-' || c == ':'; });
    for (char& c : serial) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return serial;
}

// Scores how well a live pad fits a stored identity. Equal GUIDs give 2 if no serial is stored or
// the serials agree, but 0 if a stored serial differs, which keeps two pads of one model apart.
// With different GUIDs, an equal serial, vendor and product still give 1. An empty stored GUID
// matches nothing.
int match(const ControllerIdentity& stored, const ControllerIdentity& live) {
    if (stored.guid.empty()) return 0;
    if (stored.is_adapter() && !ports_agree(stored, live)) return 0;
    // Both sides are normalized, so AA-BB-01 and aa:bb:01 become aabb01 and agree. Two empty
    // serials do not count as agreement.
    const bool serials = !stored.serial.empty() && normalize_serial(stored.serial) == normalize_serial(live.serial);
    if (stored.guid == live.guid) return serials || stored.serial.empty() ? 2 : 0;
    return serials && stored.vid == live.vid && stored.pid == live.pid ? 1 : 0;
}

void reset_profiles() {
    Store& s = store();
    const bool loaded = s.loaded;
    const uint64_t generation = s.generation;
    s = Store{};
    s.loaded = loaded;
    s.generation = generation + 1;  // every port rebuilds from the new store
}

}  // namespace detail
}  // namespace kiln::pad
