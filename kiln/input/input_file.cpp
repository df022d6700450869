#include "kiln/input/input_file.h"

#include "kiln/core/io.h"
#include "kiln/core/log.h"
#include "kiln/input/gamepad.h"

#include <SDL3/SDL.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <system_error>

namespace kiln::pad {
namespace {

using nlohmann::json;
using binding::Binding;
using binding::PhysicalInput;

constexpr Module Log{"kiln::pad"};
constexpr const char* kFileName = "input.json";
constexpr size_t kMaxFileSize = 16 * 1024 * 1024;

// What a load keeps of the file, far above any player's use; the rest is dropped. A save that the next load would
// not keep whole is not written.
constexpr size_t kMaxControllerProfiles = 1024;
constexpr size_t kMaxProfileControls = 256;  // entries of one profile's "bindings"
constexpr size_t kMaxProfileBindings = 1024;  // over all the controls of one profile
constexpr size_t kMaxHeldInputs = 16;  // of one binding
constexpr size_t kMaxTextBytes = 1024;  // one text or key: a name, a GUID, a control id
// Control entries, bindings and held inputs of the whole file: units that a save writes back one for one, so a
// store that a load kept is never refused by the next save for holding too many.
constexpr size_t kMaxDocumentUnits = 65536;

// Each limit that dropped something, for the one warning of a load or the refusal of a save.
enum Excess : uint32_t {
    ControllerProfiles = 1,
    ProfileControls = 2,
    ProfileBindings = 4,
    HeldInputs = 8,
    LongText = 16,
    DocumentUnits = 32,
};

std::filesystem::path directory;
std::optional<LegacyMigration> migration;
// The input.json on disk failed to load, or loaded only in part: the next save keeps it aside before replacing it,
// so the player's profiles are never lost to the defaults without a trace.
enum class Aside { No, Failed, Partial };
Aside keepAside = Aside::No;
// input.json is a FIFO, a socket or a device: saves leave it alone.
bool leaveInPlace = false;

const char* const buttonTokens[] = {"south",    "east",     "west",     "north",    "back",     "guide",   "start",
                                    "lstick",   "rstick",   "lshoulder", "rshoulder", "up",     "down",    "left",
                                    "right",    "misc1",    "rpaddle1", "lpaddle1", "rpaddle2", "lpaddle2", "touchpad",
                                    "misc2",    "misc3",    "misc4",    "misc5",    "misc6"};
const char* const axisTokens[] = {"leftx", "lefty", "rightx", "righty", "lefttrigger", "righttrigger"};
const char* const mouseTokens[] = {"", "left", "middle", "right", "x1", "x2"};
const char* const directionTokens[] = {"full", "positive", "negative"};
const char* const stateTokens[] = {"auto", "none", "controller"};
const char* const extensionTokens[] = {"core", "freestyle", "classic"};

const struct {
    uint32_t scancode;
    const char* token;
} keyTokens[] = {
    {40, "return"}, {41, "escape"}, {42, "backspace"}, {43, "tab"},   {44, "space"},
    {79, "right"},  {80, "left"},   {81, "down"},      {82, "up"},    {224, "lctrl"},
    {225, "lshift"}, {226, "lalt"}, {228, "rctrl"},    {229, "rshift"}, {230, "ralt"},
};

// The decoders answer false with the text that the load's warning carries; the library's own type errors reach
// the load as its exceptions.
using Error = std::string;

template <size_t N>
int token_index(const json* value, const char* const (&table)[N]) {
    if (value == nullptr || !value->is_string()) return -1;
    const std::string& text = value->get_ref<const std::string&>();
    for (size_t i = 0; i < N; ++i) {
        if (text == table[i]) return static_cast<int>(i);
    }
    return -1;
}

const json* member(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

json key_token(uint32_t scancode) {
    if (scancode >= 4 && scancode <= 29) return std::string(1, static_cast<char>('a' + scancode - 4));
    if (scancode >= 30 && scancode <= 38) return std::string(1, static_cast<char>('1' + scancode - 30));
    if (scancode == 39) return "0";
    if (scancode >= 58 && scancode <= 69) return "f" + std::to_string(scancode - 57);
    for (const auto& row : keyTokens) {
        if (row.scancode == scancode) return row.token;
    }
    return scancode;
}

// A double outside the float range becomes an infinity, which the checks after it refuse.
float to_float(const json& value) {
    const double d = value.get<double>();
    if (std::fabs(d) > std::numeric_limits<float>::max()) return d < 0 ? -INFINITY : INFINITY;
    return static_cast<float>(d);
}

float float_member(const json& object, const char* key, float fallback) {
    const json* value = member(object, key);
    return value == nullptr ? fallback : to_float(*value);
}

// The library's conversion, except that a float outside the 64-bit range, which it would convert undefined, fails.
template <typename T>
bool unsigned_value(const json& value, T& out, Error& error) {
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (!(std::fabs(d) < 9.2e18)) {
            error = "number out of range";
            return false;
        }
        out = static_cast<T>(static_cast<int64_t>(d));
        return true;
    }
    out = value.get<T>();
    return true;
}

bool hex_id(const json& value, uint16_t& out, Error& error) {
    if (!value.is_string()) return unsigned_value(value, out, error);
    const std::string& text = value.get_ref<const std::string&>();
    errno = 0;
    char* end = nullptr;
    const unsigned long parsed = std::strtoul(text.c_str(), &end, 16);
    if (end == text.c_str() || errno == ERANGE) {
        error = "invalid hexadecimal id \"" + text + "\"";
        return false;
    }
    out = static_cast<uint16_t>(parsed);
    return true;
}

// --- encoding ---

json encode_identity(const ControllerIdentity& identity) {
    json out = json::object();
    out["guid"] = identity.guid;
    out["name"] = identity.name;
    out["pid"] = fmt::format("{:04X}", identity.pid);
    if (identity.port) out["port"] = *identity.port;
    out["serial"] = identity.serial;
    out["vid"] = fmt::format("{:04X}", identity.vid);
    return out;
}

void encode_input(json& out, const PhysicalInput& input) {
    switch (input.kind) {
    case PhysicalInput::Key:
        out["type"] = "key";
        out["key"] = key_token(input.code);
        break;
    case PhysicalInput::MouseButton:
        out["type"] = "mouse_button";
        if (input.code >= 1 && input.code <= 5) out["button"] = mouseTokens[input.code];
        else out["button"] = input.code;
        break;
    case PhysicalInput::GamepadButton:
        out["type"] = "gamepad_button";
        if (input.code < std::size(buttonTokens)) out["button"] = buttonTokens[input.code];
        break;
    default:
        out["type"] = "gamepad_axis";
        if (input.code < std::size(axisTokens)) out["axis"] = axisTokens[input.code];
        if (input.direction < std::size(directionTokens)) out["direction"] = directionTokens[input.direction];
        break;
    }
}

json encode_binding(const Binding& b) {
    json out = json::object();
    encode_input(out, b.input);
    if (b.scale != 1.0f) out["scale"] = b.scale;
    if (b.threshold != 0.5f) out["threshold"] = b.threshold;
    if (b.deadZone != 0.0f) out["deadZone"] = b.deadZone;
    if (!b.held.empty()) {
        json held = json::array();
        for (const binding::HeldInput& h : b.held) {
            json entry = json::object();
            encode_input(entry, h.input);
            if (h.threshold != 0.5f) entry["threshold"] = h.threshold;
            held.push_back(std::move(entry));
        }
        out["held"] = std::move(held);
    }
    return out;
}

json encode_profile(const Profile& profile, bool controller) {
    json out = json::object();
    json bindings = json::object();
    for (const auto& [control, list] : profile.bindings) {
        if (list.empty()) {
            bindings[control] = nullptr;
        } else if (list.size() == 1) {
            bindings[control] = encode_binding(list.front());
        } else {
            json array = json::array();
            for (const Binding& b : list) array.push_back(encode_binding(b));
            bindings[control] = std::move(array);
        }
    }
    out["bindings"] = std::move(bindings);
    const ProfileSettings& s = profile.settings;
    out["settings"] = {
        {"useDeadzones", s.useDeadzones},
        {"leftStickDeadZone", s.leftStickDeadZone},
        {"rightStickDeadZone", s.rightStickDeadZone},
        {"emulateTriggers", s.emulateTriggers},
        {"leftTriggerThreshold", s.leftTriggerThreshold},
        {"rightTriggerThreshold", s.rightTriggerThreshold},
        {"rumbleIntensityLow", s.rumbleIntensityLow},
        {"rumbleIntensityHigh", s.rumbleIntensityHigh},
        {"forceDeviceRumble", s.forceDeviceRumble},
        {"wpadExtension", s.wpadExtension < std::size(extensionTokens) ? extensionTokens[s.wpadExtension] : "freestyle"},
    };
    if (controller) out["identity"] = encode_identity(profile.identity);
    return out;
}

std::string encode_document() {
    const detail::StoredProfiles stored = detail::stored_profiles();
    uint16_t low = 0, high = 0;
    gamepad::get_device_rumble_intensity(&low, &high);
    json doc = json::object();
    doc["$version"] = 1;
    doc["device"] = {{"rumbleIntensityLow", static_cast<float>(low) / 65535.0f},
                     {"rumbleIntensityHigh", static_cast<float>(high) / 65535.0f}};
    json ports = json::array();
    for (const PortPreference& preference : stored.preferences) {
        json port = preference.state == PortPreference::State::Controller ? encode_identity(preference.identity)
                                                                         : json::object();
        const auto state = static_cast<uint32_t>(preference.state);
        port["state"] = state < std::size(stateTokens) ? stateTokens[state] : "none";
        ports.push_back(std::move(port));
    }
    doc["ports"] = std::move(ports);
    json keyboard = json::array();
    for (const Profile& p : stored.keyboards) keyboard.push_back(encode_profile(p, false));
    doc["keyboard"] = std::move(keyboard);
    json controllers = json::array();
    for (const Profile& p : stored.controllers) controllers.push_back(encode_profile(p, true));
    doc["controllers"] = std::move(controllers);
    // A controller name that is not UTF-8 must not cost the whole save: such bytes are written as U+FFFD.
    return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// --- the load's limits ---

std::string describe(uint32_t excess) {
    const std::pair<Excess, std::string> phrases[] = {
        {ControllerProfiles, fmt::format("more than {} controller profiles", kMaxControllerProfiles)},
        {ProfileControls, fmt::format("more than {} controls in a profile", kMaxProfileControls)},
        {ProfileBindings, fmt::format("more than {} bindings in a profile", kMaxProfileBindings)},
        {HeldInputs, fmt::format("more than {} held inputs in a binding", kMaxHeldInputs)},
        {LongText, fmt::format("a text longer than {} bytes", kMaxTextBytes)},
        {DocumentUnits, fmt::format("more than {} controls, bindings and held inputs in all", kMaxDocumentUnits)},
    };
    std::string out;
    for (const auto& [bit, phrase] : phrases) {
        if ((excess & bit) == 0) continue;
        if (!out.empty()) out += ", ";
        out += phrase;
    }
    return out;
}

// The limits a save checks before it encodes anything, so that a store far past them costs no giant document.
uint32_t store_excess(const detail::StoredProfiles& stored) {
    uint32_t excess = stored.controllers.size() > kMaxControllerProfiles ? uint32_t{ControllerProfiles} : 0u;
    size_t units = 0;
    auto check = [&](const Profile& profile) {
        if (profile.bindings.size() > kMaxProfileControls) excess |= ProfileControls;
        size_t bindings = 0;
        for (const auto& [control, list] : profile.bindings) {
            bindings += list.size();
            for (const Binding& b : list) {
                if (b.held.size() > kMaxHeldInputs) excess |= HeldInputs;
                units += b.held.size();
            }
        }
        if (bindings > kMaxProfileBindings) excess |= ProfileBindings;
        units += profile.bindings.size() + bindings;
    };
    for (const Profile& p : stored.keyboards) check(p);
    for (const Profile& p : stored.controllers) check(p);
    if (units > kMaxDocumentUnits) excess |= DocumentUnits;
    return excess;
}

// The document as the decoder reads it, built straight from the parser's events within the load's limits, so that
// no file can make the load hold more than they allow: members the decoder never reads are not kept, a container
// where the decoder reads a plain value is kept empty (the decoder's errors stay the same), and a unit past a limit
// (a controller profile, a control's entry, a binding, a held input) is dropped whole and noted in `excess`.
// A text past its limit is cut at a character boundary. The member names are those the decoders below read.
// Without `keep` it only counts, for a save that checks its own text.
class BoundedBuilder {
public:
    explicit BoundedBuilder(bool keep) : keep(keep) {}

    json root;
    uint32_t excess = 0;
    std::string parseError;

    bool null() { return scalar(nullptr); }
    bool boolean(bool value) { return scalar(value); }
    bool number_integer(json::number_integer_t value) { return scalar(value); }
    bool number_unsigned(json::number_unsigned_t value) { return scalar(value); }
    bool number_float(json::number_float_t value, const std::string&) { return scalar(value); }
    bool binary(json::binary_t&) { return scalar(nullptr); }  // not in a JSON text
    bool string(std::string& text) {
        if (place(false, false) == Role::Skip) return true;
        if (text.size() > kMaxTextBytes) {
            excess |= LongText;
            size_t n = kMaxTextBytes;
            while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
            text.resize(n);
        }
        insert(std::move(text));
        return true;
    }
    bool start_object(size_t) { return open(true); }
    bool start_array(size_t) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(std::string& name) {
        if (skipDepth > 0) return true;
        Frame& frame = frames.back();
        frame.pending = member_role(frame.role, name);
        frame.key = std::move(name);
        return true;
    }
    template <typename Exception>
    bool parse_error(size_t, const std::string&, const Exception& e) {
        parseError = e.what();
        return false;
    }

private:
    enum class Role : uint8_t {
        Skip, Leaf, Empty, Document, ControllerList, KeyboardList, PortList, Profile, Port, Identity, Settings,
        Device, Bindings, BindingList, Binding, HeldList, Held,
    };
    struct Frame {
        json* value;
        Role role;
        bool object;
        size_t count = 0;  // elements kept
        size_t bindings = 0;  // a profile's bindings kept
        bool dropped = false;  // an element past a limit was not kept
        std::string key;
        Role pending = Role::Skip;  // the role of the member whose key came last
    };

    bool keep;
    std::vector<Frame> frames;
    size_t skipDepth = 0;  // containers open inside one that is not kept
    size_t units = 0;

    static bool one_of(const std::string& name, std::initializer_list<const char*> names) {
        return std::any_of(names.begin(), names.end(), [&](const char* n) { return name == n; });
    }

    static Role element_role(Role list) {
        switch (list) {
        case Role::ControllerList:
        case Role::KeyboardList: return Role::Profile;
        case Role::PortList: return Role::Port;
        case Role::Bindings: return Role::BindingList;
        case Role::BindingList: return Role::Binding;
        case Role::HeldList: return Role::Held;
        default: return Role::Skip;
        }
    }

    Role member_role(Role object, const std::string& name) {
        static const std::initializer_list<const char*> identityKeys = {"guid", "name", "pid", "port", "serial", "vid"};
        static const std::initializer_list<const char*> inputKeys = {"type", "key", "button", "axis", "direction",
                                                                     "scale", "threshold", "deadZone"};
        switch (object) {
        case Role::Document:
            if (name == "$version") return Role::Leaf;
            if (name == "controllers") return Role::ControllerList;
            if (name == "keyboard") return Role::KeyboardList;
            if (name == "ports") return Role::PortList;
            if (name == "device") return Role::Device;
            return Role::Skip;
        case Role::Profile:
            if (name == "identity") return Role::Identity;
            if (name == "settings") return Role::Settings;
            if (name == "bindings") return Role::Bindings;
            return Role::Skip;
        case Role::Port: return name == "state" || one_of(name, identityKeys) ? Role::Leaf : Role::Skip;
        case Role::Identity: return one_of(name, identityKeys) ? Role::Leaf : Role::Skip;
        case Role::Settings:
            return one_of(name, {"useDeadzones", "leftStickDeadZone", "rightStickDeadZone", "emulateTriggers",
                                 "leftTriggerThreshold", "rightTriggerThreshold", "rumbleIntensityLow",
                                 "rumbleIntensityHigh", "forceDeviceRumble", "wpadExtension"})
                       ? Role::Leaf
                       : Role::Skip;
        case Role::Device: return one_of(name, {"rumbleIntensityLow", "rumbleIntensityHigh"}) ? Role::Leaf : Role::Skip;
        case Role::Binding:
            if (name == "held") return Role::HeldList;
            return one_of(name, inputKeys) ? Role::Leaf : Role::Skip;
        case Role::Held: return one_of(name, inputKeys) ? Role::Leaf : Role::Skip;
        case Role::ControllerList:
        case Role::KeyboardList:
        case Role::PortList:
        case Role::Bindings:
        case Role::HeldList:
            // The members of these are read by value or kept under their key: a key past its limit drops them.
            if (name.size() > kMaxTextBytes) {
                excess |= LongText;
                return Role::Skip;
            }
            return element_role(object);
        default: return Role::Skip;
        }
    }

    // A unit is begun only while its parent holds fewer than its limit and the whole document fewer than its own.
    bool unit(bool fits, Excess limit) {
        if (!fits) {
            excess |= limit;
            return false;
        }
        if (units >= kMaxDocumentUnits) {
            excess |= DocumentUnits;
            return false;
        }
        ++units;
        return true;
    }

    bool binding_unit() {
        auto profile =
            std::find_if(frames.rbegin(), frames.rend(), [](const Frame& f) { return f.role == Role::Profile; });
        const bool fits = profile == frames.rend() || profile->bindings < kMaxProfileBindings;
        if (!unit(fits, ProfileBindings)) return false;
        if (profile != frames.rend()) ++profile->bindings;
        return true;
    }

    // Whether an element that begins in the parent is within the limits; one past a limit is noted.
    bool admit(const Frame& parent, bool objectValue) {
        switch (parent.role) {
        case Role::ControllerList:
            if (parent.count < kMaxControllerProfiles) return true;
            excess |= ControllerProfiles;
            return false;
        case Role::KeyboardList:
        case Role::PortList: return parent.count < 4;  // only four are read
        case Role::Bindings:
            // An object in a control's place is that control's one binding.
            return unit(parent.count < kMaxProfileControls, ProfileControls) && (!objectValue || binding_unit());
        case Role::BindingList: return binding_unit();
        case Role::HeldList: return unit(parent.count < kMaxHeldInputs, HeldInputs);
        default: return true;
        }
    }

    // The role of the value that begins now, or Skip when it is not kept.
    Role place(bool container, bool object) {
        if (skipDepth > 0) {
            if (container) ++skipDepth;
            return Role::Skip;
        }
        Role role = Role::Document;
        if (!frames.empty()) {
            Frame& parent = frames.back();
            role = parent.object ? std::exchange(parent.pending, Role::Skip) : element_role(parent.role);
            if (role != Role::Skip && !admit(parent, container && object)) {
                role = Role::Skip;
                parent.dropped = true;
            }
            if (role != Role::Skip) ++parent.count;
        }
        if (role == Role::Skip) {
            if (container) skipDepth = 1;
            return role;
        }
        if (!container) return role;
        switch (role) {
        case Role::ControllerList:
        case Role::KeyboardList:
        case Role::PortList:
        case Role::Bindings:
        case Role::HeldList: return role;
        case Role::BindingList: return object ? Role::Binding : role;
        case Role::Leaf:
        case Role::Empty: return Role::Empty;
        default: return object ? role : Role::Empty;
        }
    }

    json* insert(json value) {
        if (!keep) return nullptr;
        if (frames.empty()) {
            root = std::move(value);
            return &root;
        }
        Frame& parent = frames.back();
        // The parser's own rule: of a key given twice, the last value stands.
        if (parent.object) return &((*parent.value)[parent.key] = std::move(value));
        parent.value->push_back(std::move(value));
        return &parent.value->back();
    }

    bool scalar(json value) {
        if (place(false, false) != Role::Skip) insert(std::move(value));
        return true;
    }

    // Only the containers open at once are framed, so a deep nesting costs a counter, not a stack.
    bool open(bool object) {
        const Role role = place(true, object);
        if (role == Role::Skip) return true;
        json* value = insert(object ? json::object() : json::array());
        frames.push_back({value, role, object, 0, 0, false, {}, Role::Skip});
        return true;
    }

    bool close() {
        if (skipDepth > 0) {
            --skipDepth;
            return true;
        }
        const Frame done = std::move(frames.back());
        frames.pop_back();
        // A control none of whose bindings were kept keeps its defaults, rather than reading as cleared.
        if (keep && done.role == Role::BindingList && done.count == 0 && done.dropped && frames.back().object) {
            frames.back().value->erase(frames.back().key);
        }
        return true;
    }
};

// --- decoding ---

bool decode_identity(const json& object, ControllerIdentity& identity, Error& error) {
    if (!object.is_object()) {
        error = "identity is not an object";
        return false;
    }
    auto text = [&](const char* key) {
        const json* value = member(object, key);
        return value == nullptr ? std::string() : value->get<std::string>();
    };
    identity.guid = text("guid");
    identity.serial = detail::normalize_serial(text("serial"));
    identity.name = text("name");
    if (const json* vid = member(object, "vid"); vid != nullptr && !hex_id(*vid, identity.vid, error)) return false;
    if (const json* pid = member(object, "pid"); pid != nullptr && !hex_id(*pid, identity.pid, error)) return false;
    if (!identity.guid.empty() && (identity.vid == 0 || identity.pid == 0)) {
        uint16_t vendor = 0, product = 0;
        SDL_GetJoystickGUIDInfo(SDL_StringToGUID(identity.guid.c_str()), &vendor, &product, nullptr, nullptr);
        identity.vid = vendor;
        identity.pid = product;
    }
    if (const json* port = member(object, "port")) {
        uint32_t value = 0;
        if (!unsigned_value(*port, value, error)) return false;
        identity.port = value;
    }
    return true;
}

// A held input's own "held" is not read: it could not be used, and following it would let a file nest without end.
bool decode_binding(const json& object, bool withHeld, Binding& b, Error& error) {
    auto fail = [&](const char* text) {
        error = text;
        return false;
    };
    const json& typeValue = object.at("type");
    const std::string& type = typeValue.get_ref<const std::string&>();
    PhysicalInput& input = b.input;
    if (type == "gamepad_button") {
        const int index = token_index(member(object, "button"), buttonTokens);
        if (index < 0) return fail("invalid gamepad button");
        input.kind = PhysicalInput::GamepadButton;
        input.code = static_cast<uint32_t>(index);
    } else if (type == "mouse_button") {
        const json* button = member(object, "button");
        int64_t code = -1;
        if (button != nullptr && button->is_number_unsigned()) {
            code = std::min<uint64_t>(button->get<uint64_t>(), 1000);
        } else if (button != nullptr && button->is_number_integer()) {
            code = button->get<int64_t>();
        } else {
            code = token_index(button, mouseTokens);
        }
        if (code < 1 || code > 32) return fail("invalid mouse button");
        input.kind = PhysicalInput::MouseButton;
        input.code = static_cast<uint32_t>(code);
    } else if (type == "gamepad_axis") {
        const int axis = token_index(member(object, "axis"), axisTokens);
        const json* directionValue = member(object, "direction");
        const int direction = directionValue == nullptr ? 0 : token_index(directionValue, directionTokens);
        if (axis < 0 || direction < 0) return fail("invalid gamepad axis");
        input.kind = PhysicalInput::GamepadAxis;
        input.code = static_cast<uint32_t>(axis);
        input.direction = static_cast<uint32_t>(direction);
    } else if (type == "key") {
        static const std::vector<json> tokens = [] {
            std::vector<json> all(512);
            for (uint32_t scancode = 1; scancode <= 511; ++scancode) all[scancode] = key_token(scancode);
            return all;
        }();
        const json* key = member(object, "key");
        uint32_t found = 0;
        for (uint32_t scancode = 1; key != nullptr && scancode <= 511 && found == 0; ++scancode) {
            if (tokens[scancode] == *key) found = scancode;
        }
        if (found == 0) return fail("invalid scancode");
        input.kind = PhysicalInput::Key;
        input.code = found;
    } else {
        return fail("invalid input type");
    }
    b.scale = float_member(object, "scale", 1.0f);
    b.threshold = float_member(object, "threshold", 0.5f);
    b.deadZone = float_member(object, "deadZone", 0.0f);
    if (!std::isfinite(b.scale) || !std::isfinite(b.threshold) || !std::isfinite(b.deadZone)) {
        return fail("nonfinite binding");
    }
    if (const json* held = member(object, "held"); held != nullptr && withHeld) {
        for (const json& element : *held) {
            Binding h;
            if (!decode_binding(element, false, h, error)) return false;
            b.held.push_back({h.input, h.threshold});
        }
    }
    return true;
}

bool decode_profile(const json& value, ProfileTarget target, Profile& profile, Error& error) {
    auto fail = [&](const char* text) {
        error = text;
        return false;
    };
    if (const json* identity = member(value, "identity")) {
        if (!decode_identity(*identity, profile.identity, error)) return false;
        profile.settings.emulateTriggers = !(profile.identity.is_adapter() || profile.identity.pid == kNsoGamecubeProduct);
    }
    if (const json* settings = member(value, "settings")) {
        if (!settings->is_object()) return fail("settings is not an object");
        ProfileSettings& s = profile.settings;
        auto flag = [&](const char* key, bool& field) {
            if (const json* v = member(*settings, key)) field = v->get<bool>();
        };
        auto number = [&](const char* key, float& field) { field = float_member(*settings, key, field); };
        flag("useDeadzones", s.useDeadzones);
        number("leftStickDeadZone", s.leftStickDeadZone);
        number("rightStickDeadZone", s.rightStickDeadZone);
        flag("emulateTriggers", s.emulateTriggers);
        number("leftTriggerThreshold", s.leftTriggerThreshold);
        number("rightTriggerThreshold", s.rightTriggerThreshold);
        number("rumbleIntensityLow", s.rumbleIntensityLow);
        number("rumbleIntensityHigh", s.rumbleIntensityHigh);
        flag("forceDeviceRumble", s.forceDeviceRumble);
        if (const json* extension = member(*settings, "wpadExtension")) {
            const int index = token_index(extension, extensionTokens);
            if (index < 0) return fail("invalid extension");
            s.wpadExtension = static_cast<uint32_t>(index);
        }
        if (!detail::valid_settings(s)) return fail("invalid profile settings");
    }
    if (const json* bindings = member(value, "bindings")) {
        for (const auto& entry : bindings->items()) {
            std::vector<Binding>& list = profile.bindings[entry.key()];
            const json& v = entry.value();
            if (v.is_null()) continue;
            // No copies of the file's values: a copy of a deeply nested one would recurse as deep.
            auto add = [&](const json& element) {
                if (!decode_binding(element, true, list.emplace_back(), error)) return false;
                return detail::valid_binding(target, list.back()) || fail("input does not belong to profile");
            };
            if (!v.is_array()) {
                if (!add(v)) return false;
                continue;
            }
            for (const json& element : v) {
                if (!add(element)) return false;
            }
        }
    }
    return true;
}

uint16_t rumble_value(const json& device, const char* key) {
    const float v = float_member(device, key, 0.5f);
    return static_cast<uint16_t>(std::clamp(v, 0.0f, 1.0f) * 65535.0f);
}

// The whole document, decoded before anything of it is applied.
struct Decoded {
    detail::StoredProfiles stored;
    std::optional<std::pair<uint16_t, uint16_t>> rumble;
};

bool decode_document(const json& doc, Decoded& out, Error& error) {
    auto fail = [&](const char* text) {
        error = text;
        return false;
    };
    out.stored.preferences[1].state = out.stored.preferences[2].state = out.stored.preferences[3].state =
        PortPreference::State::None;
    if (const json* ports = member(doc, "ports")) {
        for (size_t i = 0; i < std::min<size_t>(ports->size(), 4); ++i) {
            const json& entry = ports->at(i);
            const json& stateValue = entry.at("state");
            stateValue.get_ref<const std::string&>();  // a state that is not a text is the library's type error
            const int state = token_index(&stateValue, stateTokens);
            if (state < 0) return fail("invalid port state");
            out.stored.preferences[i] = {static_cast<PortPreference::State>(state), {}};
            // Only a pinned port has a controller of its own; others' identity fields are checked, then dropped.
            ControllerIdentity identity;
            if (!decode_identity(entry, identity, error)) return false;
            if (state == static_cast<int>(PortPreference::State::Controller)) {
                out.stored.preferences[i].identity = std::move(identity);
            }
        }
    }
    if (const json* keyboard = member(doc, "keyboard")) {
        for (size_t i = 0; i < std::min<size_t>(keyboard->size(), 4); ++i) {
            if (!decode_profile(keyboard->at(i), {ProfileTarget::Kind::Keyboard, i}, out.stored.keyboards[i], error)) {
                return false;
            }
        }
    }
    if (const json* controllers = member(doc, "controllers")) {
        for (const json& element : *controllers) {
            Profile& profile = out.stored.controllers.emplace_back();
            if (!decode_profile(element, {ProfileTarget::Kind::Controller, 0}, profile, error)) return false;
        }
    }
    if (const json* device = member(doc, "device")) {
        if (!device->is_object()) return fail("device is not an object");
        out.rumble.emplace(rumble_value(*device, "rumbleIntensityLow"), rumble_value(*device, "rumbleIntensityHigh"));
    }
    return true;
}

// Why the file could not be used, or nothing when its text was read.
std::optional<std::string> read_text(io::RegularRead got, bool more) {
    switch (got) {
    case io::RegularRead::Read: break;
    case io::RegularRead::Missing: return "the file went away while it was read";
    case io::RegularRead::NotRegular: return "not a regular file";
    case io::RegularRead::Failed: return std::string("cannot read the file: ") + SDL_GetError();
    }
    if (more) return "the file is larger than 16 MiB";
    return std::nullopt;
}

bool failed_load(const std::string& reason) {
    keepAside = Aside::Failed;
    Log.warn("Unable to load input.json: {}", reason);
    return false;
}

// The document of a text within the load's limits; false with the parser's error.
bool parse_bounded(const std::string& text, BoundedBuilder& builder) {
    return json::sax_parse(text, &builder, json::input_format_t::json, true, false);
}

std::string aside_name() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", &utc);
    return std::string(kFileName) + ".bad-" + stamp;
}

// Keeps the input.json that failed to load under a name of its own; false when it is still the only copy.
bool keep_aside(const std::filesystem::path& file) {
    std::error_code ec;
    if (std::filesystem::symlink_status(file, ec).type() == std::filesystem::file_type::not_found) return true;
    const std::string base = aside_name();
    for (int n = 0; n < 100; ++n) {
        const std::filesystem::path aside = directory / (n == 0 ? base : base + "-" + std::to_string(n));
        if (std::filesystem::symlink_status(aside, ec).type() != std::filesystem::file_type::not_found) continue;
        // A link leaves input.json in place until the new one is renamed over it; a folder cannot be linked.
        std::filesystem::create_hard_link(file, aside, ec);
        if (ec) std::filesystem::rename(file, aside, ec);
        if (ec) break;
        const std::string name = io::fs_path_to_string(aside);
        if (keepAside == Aside::Partial) {
            Log.warn("input.json was loaded in part and is kept as {} before it is replaced", name);
        } else {
            Log.warn("input.json could not be loaded and is kept as {} before it is replaced", name);
        }
        return true;
    }
    Log.error("input.json could not be loaded whole and cannot be kept aside ({}); it is not replaced", ec.message());
    return false;
}

bool save_file() {
    if (leaveInPlace) {
        Log.warn("input.json is not a regular file; the profiles are not saved over it");
        return false;
    }
    if (const uint32_t excess = store_excess(detail::stored_profiles())) {
        Log.error("input.json is not saved: it would hold {}", describe(excess));
        return false;
    }
    const std::string text = encode_document();
    if (text.size() > static_cast<size_t>(kMaxFileSize)) {
        Log.error("input.json is not saved: it would be larger than 16 MiB ({} bytes)", text.size());
        return false;
    }
    // What the save writes, the next load keeps whole: the same builder reads it back first.
    BoundedBuilder check(false);
    if (!parse_bounded(text, check) || check.excess != 0) {
        Log.error("input.json is not saved: it would hold {}",
                  check.excess != 0 ? describe(check.excess) : "text that does not read back: " + check.parseError);
        return false;
    }
    const std::filesystem::path file = directory / kFileName;
    io::AtomicFileWriter writer = io::open_atomic_file(file, io::AtomicFileMode::Empty);
    if (!writer.is_open() || !io::write_exact(writer.stream(), text.data(), text.size())) return false;
    if (keepAside != Aside::No) {
        if (!keep_aside(file)) return false;
        keepAside = Aside::No;
    }
    return writer.commit();
}

bool load_file(const std::filesystem::path& folder) {
    directory = folder;
    keepAside = Aside::No;
    leaveInPlace = false;
    migration.reset();
    detail::begin_profile_load();

    const std::filesystem::path file = folder / kFileName;
    std::error_code ec;
    const std::filesystem::file_type type = std::filesystem::symlink_status(file, ec).type();
    if (type == std::filesystem::file_type::not_found) {
        migration.emplace();
        std::vector<std::filesystem::path> consumed;
        detail::migrate_legacy(folder, consumed, *migration);
        if (consumed.empty()) migration.reset();
        const bool saved = save_profiles();
        if (saved) {
            for (const std::filesystem::path& legacy : consumed) std::filesystem::remove(legacy, ec);
        }
        return saved;
    }
    if (ec) return failed_load("cannot inspect the file: " + ec.message());

    std::string text;
    bool more = false;
    const io::RegularRead got = io::read_regular_file(file, kMaxFileSize, text, &more);
    // A folder is moved aside like a damaged file; anything else that is not a file stays untouched.
    if (got == io::RegularRead::NotRegular && !std::filesystem::is_directory(file, ec)) {
        // Something the user put there on purpose, or by mistake: it is neither read nor moved nor replaced.
        leaveInPlace = true;
        Log.warn("input.json is not a regular file; the default profiles are used and it is left as it is");
        return false;
    }
    if (const auto reason = read_text(got, more)) return failed_load(*reason);
    Decoded decoded;
    uint32_t excess = 0;
    try {
        BoundedBuilder builder(true);
        if (!parse_bounded(text, builder)) return failed_load(builder.parseError);
        std::string().swap(text);
        excess = builder.excess;
        const json doc = std::move(builder.root);
        if (!doc.is_object()) return failed_load("the document is not an object");
        const json& version = doc.at("$version");
        if (version != 1) {
            // Only a plain value is quoted: writing out a nested one recurses as deep as it goes.
            return failed_load("unsupported version " + (version.is_primitive() ? version.dump() : version.type_name()));
        }
        Error error;
        if (!decode_document(doc, decoded, error)) return failed_load(error);
    } catch (const json::exception& e) {
        return failed_load(e.what());
    }
    detail::replace_stored_profiles(std::move(decoded.stored));
    if (decoded.rumble) gamepad::set_device_rumble_intensity(decoded.rumble->first, decoded.rumble->second);
    if (excess != 0) {
        keepAside = Aside::Partial;
        Log.warn("Part of input.json is dropped: it holds {}", describe(excess));
    }
    return true;
}

}  // namespace

// No exception leaves the file's two doors: one that ran out of memory is a failed save, or a failed load that
// leaves the store at its defaults.
bool save_profiles() {
    if (directory.empty()) return false;
    try {
        return save_file();
    } catch (const std::exception& e) {
        try {
            Log.error("input.json is not saved: {}", e.what());
        } catch (...) {
        }
        return false;
    }
}

bool load_profiles(const std::filesystem::path& folder) {
    try {
        return load_file(folder);
    } catch (const std::exception& e) {
        try {
            detail::begin_profile_load();
            failed_load(e.what());
        } catch (...) {
        }
        return false;
    }
}

const std::optional<LegacyMigration>* legacy_migration() { return &migration; }

}  // namespace kiln::pad
