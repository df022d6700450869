// The pad module's profile store: one keyboard profile per port and one profile per controller ever seen, the
// default bindings under them, and the effective bindings a port reads. Also how a controller is recognised across
// connections and runs, and which controller feeds each of the four ports. Game thread only, no locks.
#pragma once

#include "kiln/input/bindings.h"

#include <cstdint>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiln::pad {

inline constexpr uint16_t kAdapterVendor = 0x057E;
inline constexpr uint16_t kAdapterProduct = 0x0337;
inline constexpr uint16_t kNsoGamecubeProduct = 0x2073;

struct ControllerIdentity {
    std::string guid;  // SDL's 32 hex digits
    std::string serial;  // normalised
    uint16_t vid = 0;
    uint16_t pid = 0;
    std::string name;
    // Only for the GameCube adapter, whose four controllers share one GUID and serial.
    std::optional<uint32_t> port;

    bool is_adapter() const { return vid == kAdapterVendor && pid == kAdapterProduct; }
    bool operator==(const ControllerIdentity&) const = default;
};

struct PortPreference {
    enum class State : uint32_t { Auto = 0, None = 1, Controller = 2 };
    State state = State::Auto;
    ControllerIdentity identity;  // empty unless Controller
};

// Present while the source is an open SDL gamepad.
std::optional<ControllerIdentity> controller_identity(uint64_t source);
PortPreference port_preference(uint32_t port);
uint64_t port_controller(uint32_t port);
bool set_port_controller(uint32_t port, uint64_t source);
void set_port_auto(uint32_t port);
void clear_port(uint32_t port);

struct ProfileTarget {
    enum class Kind : uint32_t { Keyboard = 0, Controller = 1 };
    Kind kind = Kind::Keyboard;
    uint64_t id = 0;  // keyboard: the port; controller: its input source
};

inline constexpr float kDefaultStickDeadZone = 8000.0f / 32767.0f;
inline constexpr float kDefaultTriggerThreshold = 31151.0f / 32767.0f;

struct ProfileSettings {
    bool useDeadzones = true;
    float leftStickDeadZone = kDefaultStickDeadZone;
    float rightStickDeadZone = kDefaultStickDeadZone;
    bool emulateTriggers = true;
    float leftTriggerThreshold = kDefaultTriggerThreshold;
    float rightTriggerThreshold = kDefaultTriggerThreshold;
    float rumbleIntensityLow = 0.5f;
    float rumbleIntensityHigh = 0.5f;
    bool forceDeviceRumble = false;
    uint32_t wpadExtension = 1;  // 0 core, 1 freestyle, 2 classic; kept, never acted on
};

// Control id text to its bindings; an entry overrides every default of the control, an empty list clears it.
using BindingMap = std::map<std::string, std::vector<binding::Binding>, std::less<>>;

struct Profile {
    ControllerIdentity identity;  // empty for keyboard profiles
    ProfileSettings settings;
    BindingMap bindings;  // stored with source 0
};

// Any value but Steal keeps the other controls' bindings.
enum class ConflictPolicy : uint32_t { Steal = 0, Keep = 1 };

Profile* profile(ProfileTarget target);
std::vector<binding::Binding> bindings_for_control(ProfileTarget target, uint64_t control);
std::vector<binding::Binding> bindings_for_control(uint32_t port, uint64_t control);
bool set_binding(ProfileTarget target, std::string_view control, std::vector<binding::Binding> bindings);
bool set_binding(ProfileTarget target, uint64_t control, std::vector<binding::Binding> bindings);
bool set_settings(ProfileTarget target, ProfileSettings settings);
void reset_to_defaults(ProfileTarget target);
void clear_bindings(ProfileTarget target);
void set_default_keyboard_bindings(uint32_t port, std::vector<binding::Binding> bindings);
void set_default_controller_bindings(std::vector<binding::Binding> bindings);
std::vector<uint64_t> find_conflicts(ProfileTarget target, uint64_t control, const binding::PhysicalInput& input);
bool rebind(ProfileTarget target, uint64_t control, binding::Binding binding, ConflictPolicy policy);
bool rebind(ProfileTarget target, uint64_t control, binding::PhysicalInput input, ConflictPolicy policy);

namespace detail {

void initialize_profiles();
uint64_t profile_generation();
std::shared_ptr<binding::BindingSet> resolve_port(uint32_t port);
std::shared_ptr<binding::BindingSet> resolve_controller(uint64_t source);
void add_legacy_controller(Profile profile);
void set_legacy_preference(uint32_t port, const PortPreference& preference);
bool valid_binding(ProfileTarget target, const binding::Binding& binding);
bool valid_settings(const ProfileSettings& settings);

// What the input file holds of the store.
struct StoredProfiles {
    std::array<Profile, 4> keyboards;
    std::vector<Profile> controllers;  // most recently used first
    std::array<PortPreference, 4> preferences;
};
StoredProfiles stored_profiles();
// The start of a load of the input file: the store counts as initialised and its stored part is back at the
// defaults, with no port assigned; defaults, identities and player indices stay.
void begin_profile_load();
void replace_stored_profiles(StoredProfiles stored);

// The router source an input of a binding reads: the keyboard, the mouse, or the given gamepad's source.
uint64_t resolved_source(const binding::PhysicalInput& input, uint64_t gamepad);
// 2 same controller, 1 same serial under another GUID, 0 another controller.
int match(const ControllerIdentity& stored, const ControllerIdentity& live);
std::string normalize_serial(std::string serial);
// The store as the process starts it, before the input file is read: what a load of that file begins from.
void reset_profiles();

}  // namespace detail
}  // namespace kiln::pad
