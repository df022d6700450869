// What the input file and the legacy import leave in the profile store, for their tests: a temporary
// configuration folder, field-by-field comparison of stored profiles, the store's validity, and the pad log.
#pragma once

#include "pad_fixture.h"

#include "kiln/core/io.h"
#include "kiln/input/input_file.h"
#include "kiln/input/profiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace input_test {

// Gives the profile store's tests their ways to compare, check and prepare stored data. The same_
// functions build on one another, from a single input up to the whole store, and store_valid runs
// the store's contents through the pad module's own checks. InputFileTest gives each test a
// temporary folder and sends the module's log lines to the list below. That list is one static
// shared by the whole program, because the log callback captures nothing and has to find it by
// itself; SetUp empties it.
inline std::vector<std::string>& pad_log() {
    static std::vector<std::string> lines;
    return lines;
}

// A field added to PhysicalInput has to be added here as well, or two inputs that differ in it
// pass as the same.
inline bool same_input(const kiln::binding::PhysicalInput& a, const kiln::binding::PhysicalInput& b) {
    return a.source == b.source && a.code == b.code && a.direction == b.direction && a.kind == b.kind;
}

// Numbers are compared exactly, with no tolerance, so a value written to a file and read back has
// to come out unchanged. Held inputs must match in order too: the same two in the other order
// count as different.
inline bool same_binding(const kiln::binding::Binding& a, const kiln::binding::Binding& b) {
    if (!same_input(a.input, b.input) || a.held.size() != b.held.size() || a.deadZone != b.deadZone ||
        a.scale != b.scale || a.threshold != b.threshold) {
        return false;
    }
    for (size_t i = 0; i < a.held.size(); ++i) {
        if (!same_input(a.held[i].input, b.held[i].input) || a.held[i].threshold != b.held[i].threshold) return false;
    }
    return true;
}

// Compares setting by setting, so a new setting has to be added here, or a test would not notice
// when it is lost.
inline bool same_settings(const kiln::pad::ProfileSettings& a, const kiln::pad::ProfileSettings& b) {
    return a.useDeadzones == b.useDeadzones && a.leftStickDeadZone == b.leftStickDeadZone &&
           a.rightStickDeadZone == b.rightStickDeadZone && a.emulateTriggers == b.emulateTriggers &&
           a.leftTriggerThreshold == b.leftTriggerThreshold && a.rightTriggerThreshold == b.rightTriggerThreshold &&
           a.rumbleIntensityLow == b.rumbleIntensityLow && a.rumbleIntensityHigh == b.rumbleIntensityHigh &&
           a.forceDeviceRumble == b.forceDeviceRumble && a.wpadExtension == b.wpadExtension;
}

inline bool same_profile(const kiln::pad::Profile& a, const kiln::pad::Profile& b) {
    if (!(a.identity == b.identity) || !same_settings(a.settings, b.settings) || a.bindings.size() != b.bindings.size()) {
        return false;
    }
    // Walks both containers in step. The sizes were found equal above, so j cannot run past its
    // end, and a control that stands at a different place shows up as unequal keys.
    for (auto i = a.bindings.begin(), j = b.bindings.begin(); i != a.bindings.end(); ++i, ++j) {
        if (i->first != j->first || i->second.size() != j->second.size()) return false;
        for (size_t k = 0; k < i->second.size(); ++k) {
            if (!same_binding(i->second[k], j->second[k])) return false;
        }
    }
    return true;
}

// Keyboard profiles and preferences are compared port by port for the four ports. Controller
// profiles are compared by position, so the same profiles in another order make a different store.
inline bool same_store(const kiln::pad::detail::StoredProfiles& a, const kiln::pad::detail::StoredProfiles& b) {
    if (a.controllers.size() != b.controllers.size()) return false;
    for (size_t i = 0; i < 4; ++i) {
        if (!same_profile(a.keyboards[i], b.keyboards[i]) || a.preferences[i].state != b.preferences[i].state ||
            !(a.preferences[i].identity == b.preferences[i].identity)) {
            return false;
        }
    }
    for (size_t i = 0; i < a.controllers.size(); ++i) {
        if (!same_profile(a.controllers[i], b.controllers[i])) return false;
    }
    return true;
}

// Port 0 keeps the state a new PortPreference starts with, and ports 1 to 3 are set to None.
inline kiln::pad::detail::StoredProfiles default_store() {
    kiln::pad::detail::StoredProfiles s;
    for (size_t i = 1; i < 4; ++i) s.preferences[i].state = kiln::pad::PortPreference::State::None;
    return s;
}

// The store holds only what its own setters would accept.
inline testing::AssertionResult store_valid() {
    namespace pad = kiln::pad;
    // Works on a copy of the store taken once, so the three loops below look at the same contents.
    const pad::detail::StoredProfiles s = pad::detail::stored_profiles();
    auto check = [](const pad::Profile& p, pad::ProfileTarget::Kind kind) {
        if (!pad::detail::valid_settings(p.settings)) return false;
        for (const auto& [control, list] : p.bindings) {
            for (const kiln::binding::Binding& b : list) {
                // Port 0 is passed whichever profile is checked, so the kind of target, keyboard
                // or controller, is what varies between the calls.
                if (!pad::detail::valid_binding({kind, 0}, b)) return false;
            }
        }
        return true;
    };
    for (const pad::Profile& p : s.keyboards) {
        if (!check(p, pad::ProfileTarget::Kind::Keyboard)) return testing::AssertionFailure() << "keyboard profile";
    }
    for (const pad::Profile& p : s.controllers) {
        if (!check(p, pad::ProfileTarget::Kind::Controller)) return testing::AssertionFailure() << "controller profile";
    }
    for (const pad::PortPreference& p : s.preferences) {
        // The states are numbered 0 to 2. A wrong number cast to the enum is caught here, and a
        // negative one turns into a large unsigned value and is caught too.
        if (static_cast<uint32_t>(p.state) > 2) return testing::AssertionFailure() << "port state";
    }
    return testing::AssertionSuccess();
}

// Reads in binary mode, so line endings arrive as they are stored. A file that cannot be opened
// gives an empty string, just like an empty file.
inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
    // The stream is a temporary, so it is flushed and closed by the end of the statement and the
    // next reader finds the whole text. Earlier contents are replaced.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline void write_bytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A fresh pad module with a configuration folder of its own, and the "kiln::pad" lines of the log.
class InputFileTest : public PadTest {
protected:
    void SetUp() override {
        PadTest::SetUp();
        kiln::g_config.logCallback = [](KilnLogLevel, const char* module, const char* message, uint32_t length) {
            // The message is built from its pointer and length, so it need not end in a null
            // character.
            if (std::string(module) == "kiln::pad") pad_log().push_back(std::string(message, length));
        };
        pad_log().clear();
        // mkdtemp replaces the six X's in place, so the pattern has to be a writable array and not
        // a string literal.
        char pattern[] = "/tmp/cvn-input-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        file = folder / "input.json";
    }
    void TearDown() override {
        // Takes back what skip_syncs may have set. The hook is global and would otherwise still be
        // in force in the next test.
        kiln::io::detail::set_sync_function(nullptr);
        // With an error code remove_all does not throw for a file system error, so the base class
        // still gets its TearDown.
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
        PadTest::TearDown();
    }
    // The files in the folder whose names begin with the prefix.
    std::vector<std::filesystem::path> files_named(const std::string& prefix) const {
        std::vector<std::filesystem::path> out;
        // Looks at the folder's direct entries, which come in no particular order; a test that
        // expects several files has to sort them or count them.
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            if (entry.path().filename().string().starts_with(prefix)) out.push_back(entry.path());
        }
        return out;
    }
    // Thousands of saves need not each wait for the disk.
    static void skip_syncs() {
        // Reports success without syncing anything, and stays in force until TearDown clears it.
        kiln::io::detail::set_sync_function([](int, kiln::io::detail::SyncTarget) { return true; });
    }

    std::filesystem::path folder;
    std::filesystem::path file;
};

}  // namespace input_test
