// The older binary input files, made here byte by byte: the ports file, the keyboard file and the per-controller
// files are imported on the run that creates input.json, files that fail stay, the imported ones go only once
// input.json is written, and thousands of mutated files leave a valid store.
#include "stored_profiles.h"

#include "kiln/input/default_bindings.h"
#include "kiln/input/gamepad.h"
#include "tests/support/special_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

namespace {

using input_test::InputFileTest;
using input_test::pad_log;
using input_test::write_bytes;
namespace pad = kiln::pad;
namespace bd = kiln::binding;
using State = pad::PortPreference::State;

// The GUID text of a USB controller with these ids.
std::string usb_guid(uint16_t vid, uint16_t pid) {
    SDL_GUID guid{};
    const uint8_t bytes[16] = {0x03, 0, 0, 0, uint8_t(vid), uint8_t(vid >> 8), 0, 0, uint8_t(pid), uint8_t(pid >> 8), 0, 0,
                               0x10, 0x01, 0, 0};
    // The vendor id lies in bytes 4 and 5 and the product id in bytes 8 and 9, low byte first:
    // 0x057E becomes 7E 05.
    std::copy(std::begin(bytes), std::end(bytes), guid.data);
    // Sixteen bytes give 32 hex digits, plus the terminator.
    char text[33];
    SDL_GUIDToString(guid, text, sizeof(text));
    return text;
}

// Builds a file front to back; each call returns the object, so a chain reads in file order. All
// numbers are little-endian, whatever the host.
struct Bytes {
    std::vector<uint8_t> data;
    // Takes a wide value and keeps its low 8 bits, which lets u16 and u32 pass shifted values
    // without masking.
    Bytes& u8(uint32_t v) {
        data.push_back(uint8_t(v));
        return *this;
    }
    Bytes& u16(uint32_t v) { return u8(v).u8(v >> 8); }
    // Low half first: 0x01020304 is stored as 04 03 02 01.
    Bytes& u32(uint32_t v) { return u16(v).u16(v >> 16); }
    Bytes& text(const std::string& s) {
        data.insert(data.end(), s.begin(), s.end());
        return *this;
    }
    // A 32-bit length, then the characters with no terminator. An empty string is therefore four
    // zero bytes.
    Bytes& string(const std::string& s) { return u32(uint32_t(s.size())).text(s); }
    Bytes& zeros(size_t n) {
        data.resize(data.size() + n);
        return *this;
    }
};

struct PortRecord {
    uint8_t kind;
    std::string guid, serial;
};

// The file holds no record count, so the caller must pass one record per port, four in these
// tests. Only version 3 ends with the two rumble words; a version 2 file stops after the last
// record.
Bytes ports_file(uint32_t version, const std::vector<PortRecord>& records, uint16_t low = 0x1000, uint16_t high = 0x2000) {
    Bytes b;
    b.text("CPRT").u32(version);
    for (const PortRecord& r : records) b.u8(r.kind).string(r.guid).string(r.serial);
    if (version == 3) b.u16(low).u16(high);
    return b;
}

// The pad button of each slot, in the order the import expects. Slot 0 is A (0x0100) and slot 1 is
// B (0x0200); the tests that disturb the order patch the high bytes of these two.
const uint16_t kPadButtons[12] = {0x0100, 0x0200, 0x0400, 0x0800, 0x1000, 0x0010,
                                  0x0040, 0x0020, 0x0008, 0x0004, 0x0001, 0x0002};

// One keyboard record: the keys of the 12 button slots and the 10 axis slots.
void keyboard_record(Bytes& b, bool enabled, const std::array<int32_t, 12>& buttons, const std::array<int32_t, 10>& axes) {
    // A record takes 1 + 12 * 8 + 10 * 8 = 177 bytes. The tests below compute their patch offsets
    // from that number, so a change of layout here must be carried into them.
    b.u8(enabled);
    for (int i = 0; i < 12; ++i) b.u32(uint32_t(buttons[i])).u16(kPadButtons[i]).u16(0);
    for (int i = 0; i < 10; ++i) b.u32(uint32_t(axes[i])).u16(uint32_t(i)).u16(0);
}

Bytes keyboard_file(const std::array<bool, 4>& enabled) {
    Bytes b;
    // The header is 4 + 4 + 24 = 32 bytes, so port n's record starts at 32 + 177 * n.
    b.text("KBND").u32(3).zeros(24);
    for (int port = 0; port < 4; ++port) {
        std::array<int32_t, 12> buttons{};
        // Button keys differ from port to port, so a record imported to the wrong port shows up: A
        // is key 4 on port 0 and 4 + 2 * 12 = 28 on port 2. The axis keys below are the same on
        // each port.
        for (int i = 0; i < 12; ++i) buttons[i] = 4 + port * 12 + i;  // letters, digits and the keys after them
        buttons[1] = -4;  // B on the right mouse button
        buttons[2] = 0;   // X unbound
        std::array<int32_t, 10> axes{};
        for (int i = 0; i < 10; ++i) axes[i] = 100 + i;
        keyboard_record(b, enabled[port], buttons, axes);
    }
    return b;
}

// The defaults reach the edges of the conversion: 8000 is an ordinary dead zone, 32767 gives the
// dead zone's upper limit and a threshold of 1, and 31150 lands on the default threshold.
struct ControllerRecord {
    // Written as raw bytes, not bools, so that a test can store a value such as 2, which makes the
    // record fail.
    uint8_t emulate = 1, deadzones = 1;
    uint16_t leftDead = 8000, rightDead = 32767, leftThreshold = 31150, rightThreshold = 32767;
    bool buttons = true;  // the standard table's rows; false leaves every row zero
};

// Always 266 bytes: 10 of settings, 12 button rows of 8 and 10 axis rows of 16. Blank button rows
// are written as zeros, not left out, so what follows keeps its place. The axis rows are filled in
// either way.
void controller_record(Bytes& b, const ControllerRecord& r) {
    b.u8(r.emulate).u8(r.deadzones).u16(r.leftDead).u16(r.rightDead).u16(r.leftThreshold).u16(r.rightThreshold);
    for (int i = 0; i < 12; ++i) {
        if (r.buttons) b.u32(pad::g_defaultButtonsXBox360[i].nativeButton).u16(pad::g_defaultButtonsXBox360[i].padButton).u16(0);
        else b.zeros(8);
    }
    for (int i = 0; i < 10; ++i) {
        const PADAxisMapping& a = pad::g_defaultAxes[i];
        b.u32(uint32_t(a.nativeAxis)).u32(uint32_t(a.nativeDirection)).u32(uint32_t(a.nativeButton)).u16(a.padAxis).u16(0);
    }
}

// A 32-byte header, one record and the two rumble words make 302 bytes; version 4 adds the force
// byte. The zero byte after the version is what differs from the header of an adapter file.
Bytes controller_file(uint32_t version, const ControllerRecord& record, uint16_t low, uint16_t high, bool force) {
    Bytes b;
    b.text("CTRL").u32(version).u8(0).zeros(23);
    controller_record(b, record);
    b.u16(low).u16(high);
    if (version == 4) b.u8(force);
    return b;
}

// The byte after the version is 1 and four records follow, with no rumble words after them.
Bytes adapter_file(const std::array<std::optional<ControllerRecord>, 4>& ports) {
    Bytes b;
    b.text("CTRL").u32(3).u8(1).zeros(23);
    for (const auto& port : ports) {
        ControllerRecord unused;
        // Zero button rows mark a port as unused here. In a file for a single controller the same
        // rows still give a profile, with the standard buttons.
        unused.buttons = false;
        controller_record(b, port.value_or(unused));
    }
    return b;
}

// Leaving port out finds only a profile that has no port, not one on any port. The result points
// into s, so s must outlive it.
const pad::Profile* controller_named(const pad::detail::StoredProfiles& s, const std::string& name,
                                     std::optional<uint32_t> port = {}) {
    for (const pad::Profile& p : s.controllers) {
        if (p.identity.name == name && p.identity.port == port) return &p;
    }
    return nullptr;
}

// Writes each input as a letter for its kind and its code, so a list can be compared in order.
// Kinds 0 to 3 index "kmba": kind 0 with code 28 is "k28", kind 2 with code 1 is "b1".
std::vector<std::string> inputs(const std::vector<bd::Binding>& list) {
    std::vector<std::string> out;
    for (const bd::Binding& b : list) out.push_back(std::string(1, "kmba"[b.input.kind]) + std::to_string(b.input.code));
    return out;
}

class LegacyInput : public InputFileTest {
protected:
    bool exists(const char* name) const { return std::filesystem::exists(folder / name); }
};

TEST_F(LegacyInput, ThePortsFileGivesPreferencesAndDeviceRumble) {
    const std::string adapter = usb_guid(0x057E, 0x0337);
    // This local hides the namespace alias of the same name, yet pad::load_profiles still
    // compiles, because a name before :: is looked up only among namespaces, types and templates.
    const std::string pad = usb_guid(0x045E, 0x028E);
    write_bytes(folder / "controller_ports.dat",
                ports_file(3, {{0, "", ""}, {2, adapter, "AB-CD"}, {1, pad, ""}, {2, pad, "12:34"}}).data);
    ASSERT_TRUE(pad::load_profiles(folder));
    const auto stored = pad::detail::stored_profiles();
    EXPECT_EQ(stored.preferences[0].state, State::Auto);
    EXPECT_EQ(stored.preferences[1].state, State::Controller);
    // The serial is stored in lower case without its separators, "AB-CD" as "abcd". The adapter's
    // identity also carries port 1, while the ordinary controller on port 3 has none.
    EXPECT_EQ(stored.preferences[1].identity, (pad::ControllerIdentity{adapter, "abcd", 0x057E, 0x0337, "", 1u}));
    EXPECT_EQ(stored.preferences[2].state, State::None) << "kind 1 is treated like kind 0";
    EXPECT_EQ(stored.preferences[3].identity, (pad::ControllerIdentity{pad, "1234", 0x045E, 0x028E, "", {}}));
    uint16_t low = 0, high = 0;
    kiln::gamepad::get_device_rumble_intensity(&low, &high);
    EXPECT_EQ(low, 0x1000);
    EXPECT_EQ(high, 0x2000);
    const auto& migration = *pad::legacy_migration();
    ASSERT_TRUE(migration.has_value());
    // Port 0's record names no controller, so the migration record has nothing for it.
    EXPECT_FALSE(migration->controllers[0].has_value());
    EXPECT_EQ(migration->controllers[1], stored.preferences[1].identity);
    EXPECT_EQ(migration->controllers[3], stored.preferences[3].identity);
    EXPECT_FALSE(exists("controller_ports.dat")) << "imported, then deleted once input.json was written";
    EXPECT_TRUE(exists("input.json"));

    // The ports file is gone by now, so the preferences compared next can only come from
    // input.json.
    ASSERT_TRUE(pad::load_profiles(folder));
    EXPECT_EQ(pad::detail::stored_profiles().preferences[1].identity, stored.preferences[1].identity);
    EXPECT_FALSE(pad::legacy_migration()->has_value()) << "the record lasts until the next load";
}

TEST_F(LegacyInput, PortsFilesThatCannotBeUsedApplyNothingAndStay) {
    const std::string pad = usb_guid(0x045E, 0x028E);
    const std::vector<PortRecord> four = {{2, pad, ""}, {0, "", ""}, {0, "", ""}, {0, "", ""}};
    Bytes truncated = ports_file(3, four);
    // Takes one byte off the last rumble word. All four port records are still whole, which shows
    // that they are not applied on their own.
    truncated.data.resize(truncated.data.size() - 1);
    Bytes longString = ports_file(2, four);
    // Offset 9 follows the magic (4), the version (4) and port 0's kind (1), so it is the low byte
    // of the GUID's length. With both bytes set to 1 the length reads 0x0101 = 257, one over the
    // limit.
    longString.data[9] = 1;  // port 0's GUID is 257 bytes long
    longString.data[10] = 1;
    const struct {
        const char* what;
        Bytes file;
    } cases[] = {
        {"version 4", ports_file(4, four)},
        {"a wrong magic", [&] { Bytes b = ports_file(2, four); b.data[0] = 'X'; return b; }()},
        {"a kind above 2", ports_file(2, {{2, pad, ""}, {0, "", ""}, {3, "", ""}, {0, "", ""}})},
        {"cut short in the rumble", truncated},
        {"a string over 256 bytes", longString},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The import runs only when there is no input.json, and the case before has just written
        // one.
        std::filesystem::remove(folder / "input.json");
        write_bytes(folder / "controller_ports.dat", c.file.data);
        ASSERT_TRUE(pad::load_profiles(folder));
        // Compares the whole store, so a good record ahead of the bad part must not have been
        // applied either.
        EXPECT_TRUE(input_test::same_store(pad::detail::stored_profiles(), input_test::default_store()));
        EXPECT_TRUE(exists("controller_ports.dat"));
        EXPECT_FALSE(pad::legacy_migration()->has_value());
    }
}

TEST_F(LegacyInput, TheKeyboardFileGivesEachEnabledPortItsKeys) {
    write_bytes(folder / "keyboard_bindings.dat", keyboard_file({false, true, true, false}).data);
    ASSERT_TRUE(pad::load_profiles(folder));
    const auto stored = pad::detail::stored_profiles();
    const auto& port0 = stored.keyboards[0].bindings;
    // Asserted first, because at() would throw on a missing action.
    ASSERT_EQ(port0.count("kiln.pad.a"), 1u) << "port 0 is imported even when not enabled";
    EXPECT_THAT(inputs(port0.at("kiln.pad.a")), testing::ElementsAre("k4"));
    EXPECT_THAT(inputs(port0.at("kiln.pad.b")), testing::ElementsAre("m3")) << "key -4 is the right mouse button";
    ASSERT_EQ(port0.count("kiln.pad.x"), 1u);
    EXPECT_TRUE(port0.at("kiln.pad.x").empty()) << "key 0 leaves X explicitly unbound";
    // Axis slots 0 and 1 are the two directions of one stick axis. They become two bindings of a
    // single action, told apart by the sign of their scale.
    EXPECT_THAT(inputs(port0.at("kiln.pad.left_x")), testing::ElementsAre("k100", "k101"));
    EXPECT_EQ(port0.at("kiln.pad.left_x")[0].scale, 1.0f);
    EXPECT_EQ(port0.at("kiln.pad.left_x")[1].scale, -1.0f);
    // The last axis slot, number 9, holds key 100 + 9.
    EXPECT_THAT(inputs(port0.at("kiln.pad.trigger_r")), testing::ElementsAre("k109"));
    // Port 2's A key is 4 + 2 * 12.
    EXPECT_THAT(inputs(stored.keyboards[2].bindings.at("kiln.pad.a")), testing::ElementsAre("k28"));
    EXPECT_TRUE(stored.keyboards[3].bindings.empty()) << "port 3 is not enabled";
    EXPECT_THAT((*pad::legacy_migration())->keyboard, testing::ElementsAre(false, true, true, false));
    EXPECT_FALSE(exists("keyboard_bindings.dat"));
}

TEST_F(LegacyInput, KeyboardFilesThatCannotBeUsedApplyNothingAndStay) {
    Bytes cut = keyboard_file({true, true, true, true});
    // Leaves 486 bytes. The third record runs from 386 to 563, so two whole records come before
    // the cut and still must not be imported.
    cut.data.resize(32 + 2 * 177 + 100);  // inside the third record
    Bytes version = keyboard_file({true, true, true, true});
    // The low byte of the version, which follows the four magic bytes.
    version.data[4] = 2;
    Bytes disordered = keyboard_file({true, true, true, true});
    // Past the header and port 0's record, then 1 for the enabled byte and 5 to reach the high
    // byte of slot 0's button word, after its 4-byte key. The word goes from 0x0100 to 0.
    disordered.data[32 + 177 + 1 + 5] = 0x00;  // port 1's first slot no longer holds A
    const struct {
        const char* what;
        Bytes file;
        // Whether port 0 gets its keys. A bad header or length refuses the whole file, but a
        // record with slots out of order costs only its own port; port 1 stays empty in all three
        // cases.
        bool imported;
    } cases[] = {{"cut short in the third record", cut, false},
                 {"version 2", version, false},
                 {"an enabled record whose slots are out of order", disordered, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(folder / "input.json");
        write_bytes(folder / "keyboard_bindings.dat", c.file.data);
        ASSERT_TRUE(pad::load_profiles(folder));
        const auto stored = pad::detail::stored_profiles();
        EXPECT_EQ(stored.keyboards[0].bindings.empty(), !c.imported);
        EXPECT_TRUE(stored.keyboards[1].bindings.empty());
        EXPECT_TRUE(exists("keyboard_bindings.dat")) << "the file stays for what could not be imported";
    }
}

// A record the import would take but cannot read as slots is not imported; the file stays only while such a record
// is in it, since input.json, once written, keeps the import from running again and the file is all that holds it.
TEST_F(LegacyInput, AKeyboardFileStaysWhileARecordItWouldTakeIsOutOfOrder) {
    const struct {
        const char* what;
        std::array<bool, 4> enabled;
        int disordered;  // the port whose slots for A and B are swapped
        // Whether the file must still be there after the load.
        bool kept;
    } cases[] = {{"enabled port 1", {true, true, true, true}, 1, true},
                 {"port 0, imported even when not enabled", {false, true, true, false}, 0, true},
                 {"port 3, not enabled: nothing is lost", {true, true, true, false}, 3, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(folder / "input.json");
        Bytes file = keyboard_file(c.enabled);
        const size_t record = 32 + 177 * size_t(c.disordered);
        // Each slot is 8 bytes with its button word at offset 4, so + 5 is the word's high byte.
        // Changing only that byte turns 0x0100 into 0x0200, and the next line does the reverse one
        // slot on.
        file.data[record + 1 + 5] = 0x02;      // slot 0 holds B
        file.data[record + 1 + 8 + 5] = 0x01;  // slot 1 holds A
        write_bytes(folder / "keyboard_bindings.dat", file.data);
        ASSERT_TRUE(pad::load_profiles(folder));
        const auto stored = pad::detail::stored_profiles();
        for (int port = 0; port < 4; ++port) {
            const auto& bindings = stored.keyboards[port].bindings;
            // The import wants port 0 and each enabled port; of those, the one with swapped slots
            // is refused. In the last case port 3 is both disabled and swapped, so nothing wanted
            // is missing and the file may go.
            const bool taken = (c.enabled[port] || port == 0) && port != c.disordered;
            // An assertion, so that the at() below never runs on an empty map.
            ASSERT_EQ(bindings.empty(), !taken) << "port " << port;
            const std::string a = "k" + std::to_string(4 + 12 * port);  // the file's key for A on this port
            if (taken) {
                EXPECT_THAT(inputs(bindings.at("kiln.pad.a")), testing::ElementsAre(a));
            }
        }
        // The migration record repeats the file's enabled flags, even for a port whose keys were
        // refused.
        EXPECT_EQ((*pad::legacy_migration())->keyboard, c.enabled);
        EXPECT_EQ(exists("keyboard_bindings.dat"), c.kept);
    }
}

TEST_F(LegacyInput, ControllerFilesGiveProfilesNamedByTheirFiles) {
    ControllerRecord record;
    write_bytes(folder / "Arcade_Stick_0f0d_00c1.controller", controller_file(4, record, 0x4000, 0xFFFF, true).data);
    // A good record under a name without vendor and product ids. The next file has a field there
    // that is not hexadecimal. Both are refused for their names alone.
    write_bytes(folder / "pad.controller", controller_file(3, record, 0, 0, false).data);
    write_bytes(folder / "pad_xyz_1.controller", controller_file(3, record, 0, 0, false).data);
    write_bytes(folder / "Bad_Header_1_2.controller", controller_file(5, record, 0, 0, false).data);
    ControllerRecord zeroButtons;
    zeroButtons.buttons = false;
    // With emulation off, L gets an explicit empty binding; with it on, as in the first file, L
    // has no entry at all. The checks on kiln.pad.l below tell the two apart.
    zeroButtons.emulate = 0;
    write_bytes(folder / "Blank_1_2.controller", controller_file(3, zeroButtons, 0, 0, false).data);
    ASSERT_TRUE(pad::load_profiles(folder));
    const auto stored = pad::detail::stored_profiles();
    // Only Arcade_Stick and Blank out of the five files.
    ASSERT_EQ(stored.controllers.size(), 2u);

    const pad::Profile* stick = controller_named(stored, "Arcade_Stick");
    ASSERT_NE(stick, nullptr);
    EXPECT_EQ(stick->identity, (pad::ControllerIdentity{"", "", 0x0F0D, 0x00C1, "Arcade_Stick", {}}));
    EXPECT_EQ(stick->settings.leftStickDeadZone, 8000.0f / 32767.0f);
    // 32767 / 32767 would be 1, but the stored dead zone stops at 0.99. The right trigger's
    // threshold, from the same number, may reach 1.
    EXPECT_EQ(stick->settings.rightStickDeadZone, 0.99f);
    EXPECT_EQ(stick->settings.leftTriggerThreshold, pad::kDefaultTriggerThreshold) << "31150 gives 31151 / 32767";
    EXPECT_EQ(stick->settings.rightTriggerThreshold, 1.0f);
    EXPECT_EQ(stick->settings.rumbleIntensityLow, 0x4000 / 65535.0f);
    EXPECT_EQ(stick->settings.rumbleIntensityHigh, 1.0f);
    EXPECT_TRUE(stick->settings.forceDeviceRumble);
    // The file's row for B differs from the standard one, b2 against b1, so this shows which table
    // was used.
    EXPECT_THAT(inputs(stick->bindings.at("kiln.pad.b")), testing::ElementsAre("b2")) << "the file's own rows";
    EXPECT_EQ(stick->bindings.count("kiln.pad.l"), 0u) << "emulated triggers leave L unmapped";

    const pad::Profile* blank = controller_named(stored, "Blank");
    ASSERT_NE(blank, nullptr);
    EXPECT_THAT(inputs(blank->bindings.at("kiln.pad.b")), testing::ElementsAre("b1")) << "the standard rows";
    ASSERT_EQ(blank->bindings.count("kiln.pad.l"), 1u);
    EXPECT_TRUE(blank->bindings.at("kiln.pad.l").empty());

    EXPECT_FALSE(exists("Arcade_Stick_0f0d_00c1.controller"));
    EXPECT_TRUE(exists("pad.controller"));
    EXPECT_TRUE(exists("pad_xyz_1.controller"));
    EXPECT_TRUE(exists("Bad_Header_1_2.controller"));
}

TEST_F(LegacyInput, AnAdapterFileGivesAProfilePerUsedPortAndStaysWhenARecordFails) {
    ControllerRecord used;
    write_bytes(folder / "GC_Adapter_057e_0337.controller", adapter_file({used, std::nullopt, used, std::nullopt}).data);
    ControllerRecord broken;
    // Neither 0 nor 1, so this record fails while the one before it stays usable.
    broken.emulate = 2;
    write_bytes(folder / "GC_Broken_057e_0337.controller", adapter_file({used, broken, std::nullopt, std::nullopt}).data);
    ASSERT_TRUE(pad::load_profiles(folder));
    const auto stored = pad::detail::stored_profiles();
    // Two from GC_Adapter, ports 0 and 2, and one from GC_Broken, port 0.
    ASSERT_EQ(stored.controllers.size(), 3u);
    for (uint32_t port : {0u, 2u}) {
        const pad::Profile* p = controller_named(stored, "GC_Adapter", port);
        ASSERT_NE(p, nullptr) << port;
        // An adapter file has no rumble words, so its profiles get this fixed intensity and no
        // forced rumble.
        EXPECT_EQ(p->settings.rumbleIntensityLow, 32767.0f / 65535.0f);
        EXPECT_FALSE(p->settings.forceDeviceRumble);
    }
    EXPECT_NE(controller_named(stored, "GC_Broken", 0u), nullptr);
    EXPECT_FALSE(exists("GC_Adapter_057e_0337.controller"));
    EXPECT_TRUE(exists("GC_Broken_057e_0337.controller")) << "port 1's record would be lost with the file";
}

// On a first run, a FIFO, a socket or a device at a legacy name is as if the file were missing: the import does not
// wait on it, reads nothing from it, and leaves it where it is, while the files beside it are still imported.
TEST_F(LegacyInput, ASpecialFileAtALegacyNameIsSkippedAndLeftAlone) {
    using testsupport::SpecialFile;
    const char* const names[] = {"controller_ports.dat", "keyboard_bindings.dat", "Pad_1_2.controller"};
    for (const SpecialFile kind : {SpecialFile::Fifo, SpecialFile::Socket, SpecialFile::DevZero}) {
        for (const char* name : names) {
            SCOPED_TRACE(std::string(testsupport::special_name(kind)) + " at " + name);
            // Clears the special file and the input.json of the round before; with input.json left
            // in place no import would run.
            for (const auto& entry : std::filesystem::directory_iterator(folder)) std::filesystem::remove_all(entry);
            // Emptied so that the message looked for below must come from this load.
            pad_log().clear();
            // The keyboard file beside it (or, at its own name, the ports file) still comes in.
            const bool keyboardSpecial = std::string(name) == "keyboard_bindings.dat";
            // Where the special file takes the keyboard file's name, no regular file is written
            // there.
            if (!keyboardSpecial) {
                write_bytes(folder / "keyboard_bindings.dat", keyboard_file({false, true, false, false}).data);
            }
            ASSERT_TRUE(testsupport::make_special(folder / name, kind)) << std::strerror(errno);
            bool loaded = false;
            // The load runs on a thread SDL did not start: its error buffer goes with SDL_CleanupTLS.
            EXPECT_TRUE(testsupport::returns_without_a_writer(
                [&] {
                    loaded = pad::load_profiles(folder);
                    SDL_CleanupTLS();
                },
                {folder / name}));
            EXPECT_TRUE(loaded);
            EXPECT_TRUE(exists("input.json"));
            // The import deletes what it has taken in, so this checks that it did not treat the
            // special file as imported.
            EXPECT_TRUE(testsupport::still_special(folder / name, kind));
            if (!keyboardSpecial) {
                EXPECT_FALSE(exists("keyboard_bindings.dat")) << "the usable file beside it is imported";
                // Port 1 is the one that the file written above enables.
                EXPECT_FALSE(pad::detail::stored_profiles().keyboards[1].bindings.empty());
            }
            // A .controller name is listed only when it is a regular file, so it is not even opened.
            if (std::string(name).ends_with(".dat")) {
                EXPECT_THAT(pad_log(), testing::Contains(testing::HasSubstr(std::string(name) +
                                                                            " is not a regular file")));
            }
        }
    }
}

TEST_F(LegacyInput, FilesStayWhenInputJsonCannotBeWritten) {
    write_bytes(folder / "keyboard_bindings.dat", keyboard_file({true, false, false, false}).data);
    // Makes each sync report failure, so input.json cannot be completed and the load returns
    // false. The checks up to the reset are EXPECT, not ASSERT: a failed one must not return early
    // and leave this function set for later tests.
    kiln::io::detail::set_sync_function([](int, kiln::io::detail::SyncTarget) { return false; });
    EXPECT_FALSE(pad::load_profiles(folder));
    EXPECT_TRUE(exists("keyboard_bindings.dat"));
    EXPECT_FALSE(exists("input.json"));
    kiln::io::detail::set_sync_function(nullptr);
    // Nothing was lost by the failure: with the keyboard file still there and no input.json, the
    // next load imports again.
    EXPECT_TRUE(pad::load_profiles(folder));
    EXPECT_FALSE(exists("keyboard_bindings.dat"));
}

// All three kinds of file with bytes flipped, cut and repeated: the import never crashes and leaves only what the
// store's own setters accept, and the input.json written from it loads and saves back to the same text.
TEST_F(LegacyInput, MutatedFilesLeaveAValidStore) {
    skip_syncs();
    const std::string adapter = usb_guid(0x057E, 0x0337);
    // Valid files for the edits to start from, with awkward strings already in them: a serial that
    // is not UTF-8 and a GUID that is just "x".
    const std::vector<uint8_t> seeds[] = {
        ports_file(3, {{2, adapter, "a-b"}, {2, usb_guid(1, 2), "\xFF\xFE"}, {1, "x", ""}, {0, "", ""}}).data,
        keyboard_file({true, true, false, true}).data,
        controller_file(4, ControllerRecord{}, 1, 2, true).data,
        adapter_file({ControllerRecord{}, std::nullopt, ControllerRecord{}, ControllerRecord{}}).data,
    };
    // In the order of seeds, since one index picks both. One name holds a byte that is not UTF-8,
    // so the profile name taken from it is tested too.
    const char* const names[] = {"controller_ports.dat", "keyboard_bindings.dat", "Pad \xFF_0001_0002.controller",
                                 "GC_057e_0337.controller"};
    // A fixed seed, and the standard fixes mt19937's sequence, so the round number in a failure
    // message is enough to repeat it.
    std::mt19937 random(48);
    for (int round = 0; round < 1000; ++round) {  // four files a round
        // Removes input.json as well, without which only the first round would import anything.
        for (const auto& entry : std::filesystem::directory_iterator(folder)) std::filesystem::remove_all(entry.path());
        for (size_t f = 0; f < std::size(seeds); ++f) {
            std::vector<uint8_t> bytes = seeds[f];
            // From 0 to 5 edits, so some files go in unchanged and the import paths that succeed
            // are run too.
            const int edits = static_cast<int>(random() % 6);
            // A cut at position 0 empties the file; stopping there keeps the modulo below from
            // dividing by zero.
            for (int e = 0; e < edits && !bytes.empty(); ++e) {
                const size_t at = random() % bytes.size();
                switch (random() % 4) {
                case 0: bytes[at] = static_cast<uint8_t>(random()); break;
                case 1: bytes[at] ^= static_cast<uint8_t>(1u << (random() % 8)); break;
                case 2: bytes.resize(at); break;
                // Inserting shifts all later bytes by one, so lengths and fields are read out of
                // step from there on.
                default: bytes.insert(bytes.begin() + static_cast<ptrdiff_t>(at), static_cast<uint8_t>(random())); break;
                }
            }
            write_bytes(folder / names[f], bytes);
        }
        // A refused legacy file is no failure of the load, so this must hold however the bytes
        // were changed.
        ASSERT_TRUE(pad::load_profiles(folder));
        ASSERT_TRUE(input_test::store_valid());
        // Names that are not UTF-8 are written with U+FFFD, so the file, not the store, is the fixed point.
        const std::string written = input_test::read_text(file);
        // Reads input.json this time. Legacy files that were refused may still lie beside it, and
        // must not be imported again.
        ASSERT_TRUE(pad::load_profiles(folder)) << "round " << round;
        ASSERT_TRUE(pad::save_profiles());
        ASSERT_EQ(input_test::read_text(file), written) << "round " << round;
    }
}

}  // namespace
