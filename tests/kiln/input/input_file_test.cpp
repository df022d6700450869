// input.json: the first run's file, every field of every profile written and read back, the text forms of
// bindings and identities, files that fail to load (kept aside before a save replaces them, and never half
// applied), files past the load's limits (loaded in part within a bound of memory), saves that the next load would
// not take whole, and thousands of mutated files that must leave a valid store.
#include "stored_profiles.h"

#include "kiln/input/gamepad.h"
#include "tests/support/special_files.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <random>

namespace {

using input_test::InputFileTest;
using input_test::pad_log;
using input_test::read_text;
using input_test::write_text;
using nlohmann::json;
namespace pad = kiln::pad;
namespace bd = kiln::binding;
using State = pad::PortPreference::State;

// Sets only the input, with source 0; scale, threshold, dead zone and held inputs keep the
// defaults of Binding. Direction matters for axes, so buttons and keys leave it at 0.
bd::Binding bind(uint8_t kind, uint32_t code, uint32_t direction = 0) {
    bd::Binding b;
    // The members run source, code, direction, kind, which is not the order of the parameters.
    b.input = {0, code, direction, kind};
    return b;
}

// Every kind of input and token, every optional member, and every setting away from its default.
pad::detail::StoredProfiles rich_store() {
    // Starts from the defaults and then overwrites, so the store keeps its four keyboards and four
    // preferences.
    pad::detail::StoredProfiles s = input_test::default_store();
    for (uint32_t port = 0; port < 4; ++port) {
        pad::Profile& p = s.keyboards[port];
        // The values depend on the port, so two keyboard profiles that changed places would not
        // compare equal. Port 2, for example, has true for the first member, true for the ninth
        // and 2 for the last.
        p.settings = {port % 2 == 0, 0.1f * port, 0.5f, port != 1, 0.25f, 1.0f, 0.0f, 0.75f + 0.01f * port, port == 2,
                      port % 3};
        // Scancodes 4 to 7 are the keys a to d, one for each port.
        p.bindings["kiln.pad.a"] = {bind(bd::PhysicalInput::Key, 4 + port)};
        // Three bindings whose codes are not in ascending order, 39, 30, 58 on port 0, so that
        // sorting them would be noticed. The odd ports end with 58 + 11 = 69, which is f12 instead
        // of f1.
        p.bindings["kiln.pad.b"] = {bind(bd::PhysicalInput::Key, 39), bind(bd::PhysicalInput::Key, 30 + port),
                                    bind(bd::PhysicalInput::Key, 58 + 11 * (port % 2))};
        // An empty list is a cleared control. It has to come back as an empty list and not as a
        // missing entry, which would mean the defaults.
        p.bindings["kiln.pad.x"] = {};
        bd::Binding held = bind(bd::PhysicalInput::MouseButton, 1 + port);
        held.scale = -1.0f;
        // 0.125 is exact in binary and 0.3 is not, so the pair shows whether a float is written
        // with enough digits to come back the same.
        held.threshold = 0.125f;
        held.deadZone = 0.3f;
        // The first held input has a threshold of 0.5, which the text leaves out as the default;
        // the second has 0.9, which must be written.
        held.held = {{{0, 225, 0, bd::PhysicalInput::Key}, 0.5f}, {{0, 7, 0, bd::PhysicalInput::MouseButton}, 0.9f}};
        // Code 100 is written as a number for want of a name, and 511 is the last scancode that
        // loads, since 512 is refused.
        p.bindings["kiln.pad.left_x"] = {held, bind(bd::PhysicalInput::Key, 100), bind(bd::PhysicalInput::Key, 511)};
        // An id that no control is registered under still has to survive a load and a save. Mouse
        // button 32 is the highest that loads.
        p.bindings["some.unregistered.control"] = {bind(bd::PhysicalInput::MouseButton, 32)};
    }
    // Further keys with names, return, up and ralt, and the mouse button written as x2.
    s.keyboards[1].bindings["kiln.pad.y"] = {bind(bd::PhysicalInput::Key, 40), bind(bd::PhysicalInput::Key, 82),
                                            bind(bd::PhysicalInput::Key, 230), bind(bd::PhysicalInput::MouseButton, 5)};
    for (int c = 0; c < 3; ++c) {
        pad::Profile p;
        // GUIDs of 32 equal letters make the three profiles easy to tell apart. The first has no
        // serial, and the third has a name with characters of two and three bytes in UTF-8.
        p.identity = {std::string(32, static_cast<char>('a' + c)), c == 0 ? "" : "ab12cd", static_cast<uint16_t>(0x045E + c),
                      static_cast<uint16_t>(0x0ABC + c), c == 2 ? "Pad \xC3\xA9 \xE2\x9C\x93" : "Pad", {}};
        // Only one of the three carries the optional port, so both its presence and its absence
        // are written and read.
        if (c == 1) p.identity.port = 3;
        p.settings.emulateTriggers = c == 0;
        // A third has no exact binary form, so the value comes back equal only if all its digits
        // are kept.
        p.settings.rumbleIntensityLow = 1.0f / 3.0f;
        // One control for each button code from 0 to 25, so that every button's text form is used.
        for (uint32_t b = 0; b < 26; ++b) p.bindings["kiln.button." + std::to_string(b)] = {bind(bd::PhysicalInput::GamepadButton, b)};
        for (uint32_t a = 0; a < 6; ++a) {
            // The remainder runs through the directions 0, 1 and 2 twice over the six axes; axis 5
            // gets 5 % 3 = 2, which is written as negative.
            bd::Binding axis = bind(bd::PhysicalInput::GamepadAxis, a, a % 3);
            // A held button, from 25 down to 20, beside a held axis, with the thresholds at the
            // two ends, 1 and 0.
            axis.held = {{{0, static_cast<uint32_t>(25 - a), 0, bd::PhysicalInput::GamepadButton}, 1.0f},
                         {{0, a, 2, bd::PhysicalInput::GamepadAxis}, 0.0f}};
            p.bindings["kiln.axis." + std::to_string(a)] = {axis};
        }
        p.bindings["kiln.pad.z"] = {};
        s.controllers.push_back(std::move(p));
    }
    // The four ports cover the three states, and the two pinned ones copy the identity of a
    // controller profile in the same store.
    s.preferences[0] = {State::Controller, s.controllers[1].identity};
    s.preferences[1] = {State::Auto, {}};
    s.preferences[2] = {State::Controller, s.controllers[2].identity};
    s.preferences[3] = {State::None, {}};
    return s;
}

TEST_F(InputFileTest, TheFirstRunWritesTheDefaults) {
    // With no input.json in the folder the load succeeds, and it writes the file itself: the text
    // is read below without any save.
    ASSERT_TRUE(pad::load_profiles(folder));
    const std::string text = read_text(file);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    // 19 bytes are the opening brace with its line break and the whole version line, indented by
    // two spaces. They show that the version comes first.
    EXPECT_EQ(text.substr(0, 19), "{\n  \"$version\": 1,\n");
    EXPECT_THAT(text, testing::HasSubstr("\"leftStickDeadZone\": 0.24414807558059692"));
    EXPECT_THAT(text, testing::HasSubstr("\"leftTriggerThreshold\": 0.9506821036338806"));
    const json doc = json::parse(text);
    EXPECT_EQ(doc["controllers"], json::array());
    ASSERT_EQ(doc["ports"].size(), 4u);
    // Only port 0 takes a controller by itself; the other three start with none.
    EXPECT_EQ(doc["ports"][0], json({{"state", "auto"}}));
    for (int i = 1; i < 4; ++i) EXPECT_EQ(doc["ports"][i], json({{"state", "none"}}));
    ASSERT_EQ(doc["keyboard"].size(), 4u);
    for (const json& profile : doc["keyboard"]) {
        // An empty object means that no control departs from its defaults, unlike a null beside an
        // id, which clears that control.
        EXPECT_EQ(profile["bindings"], json::object());
        EXPECT_EQ(profile["settings"]["wpadExtension"], "freestyle");
        EXPECT_EQ(profile["settings"]["useDeadzones"], true);
        // A keyboard profile is known by its place in the array, so only controller profiles carry
        // an identity.
        EXPECT_FALSE(profile.contains("identity"));
    }
    EXPECT_TRUE(doc["device"].contains("rumbleIntensityLow"));
    EXPECT_TRUE(doc["device"].contains("rumbleIntensityHigh"));
    EXPECT_EQ(pad::legacy_migration()->has_value(), false) << "nothing was imported";
}

TEST_F(InputFileTest, EveryFieldOfEveryProfileRoundTrips) {
    ASSERT_TRUE(pad::load_profiles(folder));
    const pad::detail::StoredProfiles rich = rich_store();
    pad::detail::replace_stored_profiles(rich);
    // The device's rumble strengths are kept outside the stored profiles, so the replacement above
    // does not set them. The values tell low from high.
    kiln::gamepad::set_device_rumble_intensity(0x8000, 65535);
    ASSERT_TRUE(pad::save_profiles());
    const std::string first = read_text(file);
    // Zeroed after the save, so the values found after the load can only have come from the file.
    kiln::gamepad::set_device_rumble_intensity(0, 0);

    ASSERT_TRUE(pad::load_profiles(folder));
    EXPECT_TRUE(input_test::same_store(pad::detail::stored_profiles(), rich));
    uint16_t low = 0, high = 0;
    kiln::gamepad::get_device_rumble_intensity(&low, &high);
    EXPECT_EQ(low, 0x8000);
    EXPECT_EQ(high, 65535);
    ASSERT_TRUE(pad::save_profiles());
    // The text is compared as well as the store, which would expose numbers that change their
    // digits, or members that change places, from one save to the next.
    EXPECT_EQ(read_text(file), first) << "a second save writes the same text";
    EXPECT_THAT(first, testing::HasSubstr("\"name\": \"Pad \xC3\xA9 \xE2\x9C\x93\"")) << "UTF-8 without escapes";
}

TEST_F(InputFileTest, BindingsAndIdentitiesAreWrittenInTheirTextForms) {
    ASSERT_TRUE(pad::load_profiles(folder));
    pad::detail::replace_stored_profiles(rich_store());
    ASSERT_TRUE(pad::save_profiles());
    // Read with the JSON library and not with load_profiles, so a mistake that the writer and the
    // loader share cannot hide.
    const json doc = json::parse(read_text(file));
    const json& k0 = doc["keyboard"][0]["bindings"];
    EXPECT_EQ(k0["kiln.pad.a"], json({{"type", "key"}, {"key", "a"}})) << "one binding, defaults left out";
    // Several bindings become an array in list order, 39, 30 and 58 being "0", "1" and "f1"; a
    // single binding is a bare object.
    EXPECT_EQ(k0["kiln.pad.b"], json::parse(R"([{"type":"key","key":"0"},{"type":"key","key":"1"},
                                                {"type":"key","key":"f1"}])"));
    EXPECT_TRUE(k0["kiln.pad.x"].is_null()) << "a cleared control";
    EXPECT_EQ(k0["kiln.pad.left_x"][1], json({{"type", "key"}, {"key", 100}}));
    // Numbers are compared as the doubles that the floats widen to: 0.3 as a float is
    // 0.30000001192092896. The first held input shows no threshold because it has the default.
    EXPECT_EQ(k0["kiln.pad.left_x"][0], json::parse(R"({"type":"mouse_button","button":"left","scale":-1.0,
        "threshold":0.125,"deadZone":0.30000001192092896,"held":[{"type":"key","key":"lshift"},
        {"type":"mouse_button","button":7,"threshold":0.8999999761581421}]})"));
    EXPECT_EQ(doc["keyboard"][1]["bindings"]["kiln.pad.y"],
              json::parse(R"([{"type":"key","key":"return"},{"type":"key","key":"up"},{"type":"key","key":"ralt"},
                              {"type":"mouse_button","button":"x2"}])"));
    const json& c0 = doc["controllers"][0];
    // Button code 20 has the name touchpad, and axis 5 the name righttrigger.
    EXPECT_EQ(c0["bindings"]["kiln.button.20"], json({{"type", "gamepad_button"}, {"button", "touchpad"}}));
    EXPECT_EQ(c0["bindings"]["kiln.axis.5"]["axis"], "righttrigger");
    EXPECT_EQ(c0["bindings"]["kiln.axis.5"]["direction"], "negative");
    // Vendor and product are text of four uppercase hex digits with leading zeros. An empty serial
    // is still written, while the port is left out when there is none.
    EXPECT_EQ(c0["identity"], json::parse(R"({"guid":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","name":"Pad","pid":"0ABC",
                                              "serial":"","vid":"045E"})"));
    // The second profile has the port, and its product is 0x0ABC + 1.
    EXPECT_EQ(doc["controllers"][1]["identity"]["port"], 3);
    EXPECT_EQ(doc["controllers"][1]["identity"]["pid"], "0ABD");
    // A pinned port holds the members of the identity directly beside its state, with no object
    // around them.
    EXPECT_EQ(doc["ports"][0]["state"], "controller");
    EXPECT_EQ(doc["ports"][0]["guid"], std::string(32, 'b'));
}

// A document with one keyboard binding for A, into which a case puts its own members.
std::string document(const std::string& keyboardBinding, const std::string& more = "") {
    // The extra members follow the closed keyboard array, so a caller starts them with a comma.
    // With null for the binding and nothing more, the result is {"$version": 1, "keyboard":
    // [{"bindings": {"kiln.pad.a": null}}]}.
    return R"({"$version": 1, "keyboard": [{"bindings": {"kiln.pad.a": )" + keyboardBinding + "}}]" + more + "}";
}

TEST_F(InputFileTest, IdentitiesTakeHexTextsAndFallBackToTheGuid) {
    // A USB GUID of vendor 0x045E and product 0x028E.
    const std::string guid = "030000005e0400008e02000014010000";
    // SDL's GUID stores the numbers low byte first, so 5e04 is 0x045E and 8e02 is 0x028E. Text is
    // read as hex, with or without 0x and with a space before it, while a JSON number counts as it
    // stands, so 1000 is decimal. A vid of 0 beside a pid of "1" gives way to the GUID for both.
    const struct {
        const char* identity;
        bool loads;
        uint16_t vid, pid;
    } cases[] = {
        {R"({"guid":"", "vid":"045e", "pid":"028E"})", true, 0x045E, 0x028E},
        {R"({"guid":"", "vid":" 0x45e", "pid":1000})", true, 0x045E, 1000},
        {R"({"guid":"030000005e0400008e02000014010000"})", true, 0x045E, 0x028E},
        {R"({"guid":"030000005e0400008e02000014010000", "vid":0, "pid":"1"})", true, 0x045E, 0x028E},
        {R"({"guid":"", "vid":""})", false, 0, 0},
        {R"({"guid":"", "vid":"zz"})", false, 0, 0},
        {R"({"guid":"", "vid":"fffffffffffffffffffff"})", false, 0, 0},
        {R"({"guid":"", "vid":[1]})", false, 0, 0},
        {R"({"guid":"", "vid":1e30})", false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identity);
        write_text(file, std::string(R"({"$version":1,"controllers":[{"identity":)") + c.identity + "}]}");
        EXPECT_EQ(pad::load_profiles(folder), c.loads);
        const auto stored = pad::detail::stored_profiles();
        // A failed load goes back to the defaults, so no controller of the row before may still be
        // there.
        if (!c.loads) {
            EXPECT_TRUE(stored.controllers.empty());
            continue;
        }
        ASSERT_EQ(stored.controllers.size(), 1u);
        EXPECT_EQ(stored.controllers[0].identity.vid, c.vid);
        EXPECT_EQ(stored.controllers[0].identity.pid, c.pid);
    }
}

TEST_F(InputFileTest, OnlyAPinnedPortKeepsTheIdentityItsEntryCarries) {
    // Each entry carries all the identity members; an adapter's GUID (vendor 0x057E, product 0x0337).
    const std::string fields = R"("guid":"030000007e0500003703000000000000","serial":"ab12","name":"Adapter",
                                  "vid":"057E","pid":"0337","port":2)";
    // Ports 0 and 1 carry the full identity without being pinned, port 2 is pinned, and port 3 has
    // a state and a port number only.
    write_text(file, R"({"$version":1,"ports":[{"state":"auto",)" + fields + R"(},{"state":"none",)" + fields +
                         R"(},{"state":"controller",)" + fields + R"(},{"state":"none","port":1}]})");
    ASSERT_TRUE(pad::load_profiles(folder));
    const auto stored = pad::detail::stored_profiles();
    // An identity with nothing set is what a port that is not pinned must compare equal to.
    const pad::ControllerIdentity none{};
    EXPECT_EQ(stored.preferences[0].state, State::Auto);
    EXPECT_TRUE(stored.preferences[0].identity == none) << "an automatic port has no controller of its own";
    EXPECT_EQ(stored.preferences[1].state, State::None);
    EXPECT_TRUE(stored.preferences[1].identity == none);
    EXPECT_TRUE(stored.preferences[3].identity == none) << "a port number alone";
    EXPECT_EQ(stored.preferences[2].state, State::Controller);
    const pad::ControllerIdentity& pinned = stored.preferences[2].identity;
    EXPECT_EQ(pinned.guid, "030000007e0500003703000000000000");
    EXPECT_EQ(pinned.name, "Adapter");
    EXPECT_EQ(pinned.vid, 0x057E);
    EXPECT_EQ(pinned.pid, 0x0337);
    EXPECT_EQ(pinned.port, std::optional<uint32_t>(2));
    for (int i = 0; i < 4; ++i) {
        // The public getter has to agree with the store for all four ports, so the dropped
        // identities do not reappear there.
        EXPECT_TRUE(pad::port_preference(i).identity == stored.preferences[i].identity) << "port " << i;
    }

    // The save writes the state alone for the ports that are not pinned, and the next load reads the same.
    ASSERT_TRUE(pad::save_profiles());
    // Whole objects are compared for ports 0, 1 and 3, so any identity member left beside the
    // state would fail the check.
    const json doc = json::parse(read_text(file));
    EXPECT_EQ(doc["ports"][0], json({{"state", "auto"}}));
    EXPECT_EQ(doc["ports"][1], json({{"state", "none"}}));
    EXPECT_EQ(doc["ports"][3], json({{"state", "none"}}));
    EXPECT_EQ(doc["ports"][2]["guid"], "030000007e0500003703000000000000");
    EXPECT_EQ(doc["ports"][2]["port"], 2);
    ASSERT_TRUE(pad::load_profiles(folder));
    // The dropped members were already gone from the store after the first load, so saving and
    // loading again changes nothing.
    EXPECT_TRUE(input_test::same_store(pad::detail::stored_profiles(), stored));

    // The fields of an entry that is not pinned are still read: one that cannot be fails the load as anywhere.
    write_text(file, R"({"$version":1,"ports":[{"state":"auto","vid":"zz"}]})");
    EXPECT_FALSE(pad::load_profiles(folder));
}

TEST_F(InputFileTest, KeysAndMouseButtonsLoadOnlyInTheirOwnForms) {
    // A key with a name loads only by that name in lower case, so 4 and "A" are refused although
    // "a" is scancode 4; a number is for a key without one, such as 100. The huge button number is
    // 2^64 - 1, which must not be cut down to 32 bits first, and 1e39 is beyond the range of a
    // float.
    const struct {
        const char* binding;
        bool loads;
        uint8_t kind;
        uint32_t code;
    } cases[] = {
        {R"({"type":"key","key":"a"})", true, bd::PhysicalInput::Key, 4},
        {R"({"type":"key","key":100})", true, bd::PhysicalInput::Key, 100},
        {R"({"type":"key","key":"f12"})", true, bd::PhysicalInput::Key, 69},
        {R"({"type":"key","key":4})", false, 0, 0},
        {R"({"type":"key","key":"A"})", false, 0, 0},
        {R"({"type":"key","key":512})", false, 0, 0},
        {R"({"type":"mouse_button","button":7})", true, bd::PhysicalInput::MouseButton, 7},
        {R"({"type":"mouse_button","button":"right"})", true, bd::PhysicalInput::MouseButton, 3},
        {R"({"type":"mouse_button","button":""})", false, 0, 0},
        {R"({"type":"mouse_button","button":33})", false, 0, 0},
        {R"({"type":"mouse_button","button":18446744073709551615})", false, 0, 0},
        {R"({"type":"key","key":"a","scale":1e39})", false, 0, 0},
        {R"({"type":"gamepad_button","button":"south"})", false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.binding);
        write_text(file, document(c.binding));
        EXPECT_EQ(pad::load_profiles(folder), c.loads);
        const auto stored = pad::detail::stored_profiles();
        const auto& bindings = stored.keyboards[0].bindings;
        // A refused binding fails the whole load, so the profile has no entry for the control, not
        // even an empty one.
        if (!c.loads) {
            EXPECT_TRUE(bindings.empty());
            continue;
        }
        // A bare object becomes a list of one binding.
        ASSERT_EQ(bindings.count("kiln.pad.a"), 1u);
        ASSERT_EQ(bindings.at("kiln.pad.a").size(), 1u);
        EXPECT_EQ(bindings.at("kiln.pad.a")[0].input.kind, c.kind);
        EXPECT_EQ(bindings.at("kiln.pad.a")[0].input.code, c.code);
    }
}

// Each of these fails to load: the store stays at its defaults, a warning says why, and the next save keeps the
// old file aside, byte for byte, before it writes the new one.
TEST_F(InputFileTest, AFileThatFailsIsKeptAsideBeforeItIsReplaced) {
    // The document in front of these spaces is 15 bytes long, so the file has 16777217 bytes.
    // Spaces after the closing brace are valid JSON, which leaves the size as the only reason to
    // refuse it.
    const std::string big(16 * 1024 * 1024 + 1 - 15, ' ');
    const struct {
        const char* what;
        std::string text;
        // A part of the warning that tells this failure from the others.
        const char* warning;
    } cases[] = {
        {"a newer version", R"({"$version": 2, "keyboard": [{"settings": {"useDeadzones": false}}]})",
         "unsupported version 2"},
        {"a version as text", R"({"$version": "1"})", "unsupported version \"1\""},
        {"no version", R"({"keyboard": []})", "key '$version' not found"},
        {"a syntax error", R"({"$version": 1,)", "parse error"},
        {"a comment", "{\"$version\": 1 /* no */}", "parse error"},
        {"one byte over 16 MiB", "{\"$version\": 1}" + big, "larger than 16 MiB"},
        {"a port state in the wrong case", R"({"$version": 1, "ports": [{"state": "Auto"}]})", "invalid port state"},
        {"a keyboard key for a controller",
         R"({"$version": 1, "controllers": [{"bindings": {"kiln.pad.a": {"type": "key", "key": "a"}}}]})",
         "input does not belong to profile"},
        {"a scancode by number", document(R"({"type": "key", "key": 4})"), "invalid scancode"},
        {"settings out of range", R"({"$version": 1, "keyboard": [{"settings": {"leftStickDeadZone": 1.0}}]})",
         "invalid profile settings"},
        {"an unknown extension", R"({"$version": 1, "keyboard": [{"settings": {"wpadExtension": "x"}}]})",
         "invalid extension"},
        {"a deeply nested binding", document(std::string(200000, '[') + std::string(200000, ']')), "type_error"},
        {"a deeply nested version", "{\"$version\": " + std::string(200000, '[') + std::string(200000, ']') + "}",
         "unsupported version array"},
        {"a bad device member after good profiles",
         document(R"({"type": "key", "key": "b"})", R"(, "device": {"rumbleIntensityLow": "loud"})"), "type_error"},
    };
    int n = 0;
    // The two nested rows open 200000 brackets, enough to exhaust the stack of code that recurses
    // once for each level. The last row has good profiles before a bad member, so it passes only
    // if nothing is applied until the whole document has been decoded.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A folder for each case, so that the files kept aside by one are not counted for another.
        const std::filesystem::path sub = folder / std::to_string(n++);
        std::filesystem::create_directory(sub);
        write_text(sub / "input.json", c.text);
        // The log starts empty, so the load's warning is entry 0 and the save's is entry 1.
        pad_log().clear();
        EXPECT_FALSE(pad::load_profiles(sub));
        EXPECT_TRUE(input_test::same_store(pad::detail::stored_profiles(), input_test::default_store()))
            << "nothing of the file is applied";
        ASSERT_EQ(pad_log().size(), 1u);
        EXPECT_THAT(pad_log()[0], testing::StartsWith("Unable to load input.json: "));
        EXPECT_THAT(pad_log()[0], testing::HasSubstr(c.warning));
        EXPECT_EQ(read_text(sub / "input.json"), c.text) << "the load itself changes nothing on disk";

        // save_profiles takes no folder: it writes to the one given to the last load, and that
        // load's failure makes it keep the old file first.
        ASSERT_TRUE(pad::save_profiles());
        std::vector<std::filesystem::path> kept;
        for (const auto& entry : std::filesystem::directory_iterator(sub)) {
            // Matched by its beginning, since the rest of the name is not fixed; the warning
            // checked below has to contain the full name.
            if (entry.path().filename().string().starts_with("input.json.bad-")) kept.push_back(entry.path());
        }
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(read_text(kept[0]), c.text);
        ASSERT_EQ(pad_log().size(), 2u);
        EXPECT_THAT(pad_log()[1], testing::HasSubstr(kept[0].filename().string()));
        EXPECT_TRUE(pad::load_profiles(sub)) << "the new file is whole";
        // A second save after a good load: the folder must still hold two entries, the new
        // input.json and the one file kept before.
        ASSERT_TRUE(pad::save_profiles());
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(sub), std::filesystem::directory_iterator()), 2)
            << "a file that loaded is not kept aside again";
    }
}

TEST_F(InputFileTest, AFolderInPlaceOfTheFileIsMovedAside) {
    // Creating a folder below the path makes input.json itself a folder, and one that is not
    // empty.
    std::filesystem::create_directories(file / "inside");
    EXPECT_FALSE(pad::load_profiles(folder));
    ASSERT_TRUE(pad::save_profiles());
    const auto kept = files_named("input.json.bad-");
    ASSERT_EQ(kept.size(), 1u);
    // The folder is moved with its contents, which frees the name for a regular file.
    EXPECT_TRUE(std::filesystem::is_directory(kept[0] / "inside"));
    EXPECT_TRUE(std::filesystem::is_regular_file(file));
}

// A FIFO, a socket or a device where input.json belongs is never waited on, read, moved aside or saved over: the
// default profiles are used and the thing stays as the user left it.
TEST_F(InputFileTest, ASpecialFileInPlaceOfTheFileIsLeftAloneAndTheDefaultsAreUsed) {
    using testsupport::SpecialFile;
    for (const SpecialFile kind : {SpecialFile::Fifo, SpecialFile::Socket, SpecialFile::DevZero}) {
        SCOPED_TRACE(testsupport::special_name(kind));
        // Clears what the previous round left at the path, so that the next special file can be
        // made there.
        std::filesystem::remove_all(file);
        pad_log().clear();
        ASSERT_TRUE(testsupport::make_special(file, kind)) << std::strerror(errno);
        // Both start as true, so the false checked below must have been set by the calls.
        bool loaded = true;
        bool saved = true;
        // Opening a FIFO to read normally blocks until another process opens it to write, so a
        // load that did this would not come back. That is why the check covers returning at all.
        EXPECT_TRUE(testsupport::returns_without_a_writer(
            [&] {
                loaded = pad::load_profiles(folder);
                saved = pad::save_profiles();
                SDL_CleanupTLS();  // the load ran on a thread SDL did not start: its error buffer goes with it
            },
            {file}));
        EXPECT_FALSE(loaded);
        EXPECT_FALSE(saved);
        // A refused special file gives the same store as any other failed load: the defaults.
        EXPECT_TRUE(input_test::same_store(pad::detail::stored_profiles(), input_test::default_store()));
        EXPECT_TRUE(testsupport::still_special(file, kind));
        // The dot at the end of the prefix leaves out input.json itself and catches the names of
        // kept and of temporary files alike.
        EXPECT_TRUE(files_named("input.json.").empty()) << "neither kept aside nor a temporary left";
        EXPECT_THAT(pad_log(), testing::Contains(testing::HasSubstr("input.json is not a regular file")));
    }
}

TEST_F(InputFileTest, AFileOfExactly16MiBIsRead) {
    const std::string head = R"({"$version": 1, "ports": [{"state": "none"}]})";
    // Padded with spaces to exactly 16777216 bytes, the largest size that is read; one byte more
    // is refused.
    write_text(file, head + std::string(16 * 1024 * 1024 - head.size(), ' '));
    EXPECT_TRUE(pad::load_profiles(folder));
    // Port 0 is automatic by default, so None can only come from the file.
    EXPECT_EQ(pad::detail::stored_profiles().preferences[0].state, State::None);
}

TEST_F(InputFileTest, AFailedSaveKeepsTheOldFile) {
    ASSERT_TRUE(pad::load_profiles(folder));
    const std::string before = read_text(file);
    // Makes each sync report a failure. The save has to treat that as its own failure and must not
    // put the new text in place of the old.
    kiln::io::detail::set_sync_function([](int, kiln::io::detail::SyncTarget) { return false; });
    // A store unlike the saved one, so that a file replaced after all would have another text.
    pad::detail::replace_stored_profiles(rich_store());
    EXPECT_FALSE(pad::save_profiles());
    EXPECT_EQ(read_text(file), before) << "the old file stays whole";
    EXPECT_TRUE(files_named("input.json.tmp-").empty());
}

// The load's limits, as the file's format promises them.
constexpr size_t kControllerProfiles = 1024;
// Counts the controls with an entry, including cleared ones.
constexpr size_t kProfileControls = 256;
// Counts over the whole profile and not for each control: 512 bindings of one control and 513 of
// another are already too many.
constexpr size_t kProfileBindings = 1024;
constexpr size_t kHeldInputs = 16;
// Bytes and not characters, so a cut may have to fall short of 1024 to keep a character whole.
constexpr size_t kTextBytes = 1024;
constexpr size_t kDocumentUnits = 65536;  // control entries, bindings and held inputs
// What a load of any file may add to the address space: the file's text, the parser's largest text, the document
// within the limits, the decoded store, and the save's text of it.
constexpr size_t kLoadMemory = 192u << 20;

// head, then as many comma-separated elements as keep the text within `bytes`, then tail.
std::string filled(const std::string& head, const std::string& element, const std::string& tail, size_t bytes,
                   size_t* count = nullptr) {
    // Room for a comma is counted with the first element too, so the text may end a byte early but
    // does not pass the bound. With "[", "0", "]" and 6 bytes the sizes tested are 4, 5 and 7, and
    // the result is "[0,0]".
    std::string text = head;
    size_t n = 0;
    while (text.size() + element.size() + 1 + tail.size() <= bytes) {
        if (n++ > 0) text += ',';
        text += element;
    }
    if (count != nullptr) *count = n;
    return text + tail;
}

std::string repeated(const std::string& element, size_t n) {
    // Gives "a,a,a" for "a" and 3, and an empty text for 0, so the caller adds the brackets.
    std::string text;
    for (size_t i = 0; i < n; ++i) text += (i > 0 ? "," : "") + element;
    return text;
}

// Large blocks are mapped and given back as they are freed, so that free space left in the heap by earlier tests
// does not hide what a child under a limit of address space allocates.
const bool fixedMmapThreshold = mallopt(M_MMAP_THRESHOLD, 128 * 1024) == 1;

size_t address_space() {
    // The first number in statm is the total size of the process in pages, the same quantity that
    // RLIMIT_AS limits. With pages of 4096 bytes, 1000 of them give 4096000. A file that cannot be
    // read gives 0.
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    statm >> pages;
    return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Takes the space that earlier tests left free in the heap, so that a limit of address space counts what comes
// after it: a block is taken while taking it does not grow the address space.
void take_free_heap() {
    size_t space = address_space();
    // Goes through 64 KiB, 16 KiB, 4 KiB, 1 KiB and 256 bytes, so large gaps are filled with few
    // calls and the rest with smaller blocks. The sizes stay below the 128 KiB threshold, so they
    // come from the heap and not from mappings of their own.
    for (size_t size = 64 * 1024; size >= 256; size /= 4) {
        while (malloc(size) != nullptr) {
            const size_t now = address_space();
            // Growth means that no gap of this size was left. The new size becomes the base for
            // the next smaller block. The blocks are kept, because freeing them would open the
            // gaps again.
            if (now != space) {
                space = now;
                break;
            }
        }
    }
}

// Runs the body in a child process whose address space may grow by at most `bound` bytes; the body appends a line
// to its text for each check that failed, and the child's status and that text come back.
std::pair<int, std::string> in_bounded_child(size_t bound, const std::function<void(std::string&)>& body) {
    // The child writes to fds[1] and the parent reads from fds[0]; each closes the end that it
    // does not use.
    int fds[2];
    if (pipe(fds) != 0) return {-1, "no pipe"};
    // The child works on a copy of the memory. What the body does to the store or the log stays
    // there, so only the text, the status and the files on disk reach the parent.
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // A child that dies at the limit is an outcome to report, so it leaves no core file
        // behind.
        const rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        // The order matters: free memory goes back to the system, the remaining gaps are filled,
        // and only then is the size measured. Otherwise the body could use old free space that the
        // limit does not count.
        malloc_trim(0);
        take_free_heap();
        rlimit space{};
        getrlimit(RLIMIT_AS, &space);
        // Only the soft limit changes. It is the present size plus the bound, so the body may add
        // that much and no more.
        space.rlim_cur = address_space() + bound;
        setrlimit(RLIMIT_AS, &space);
        std::string failures;
        // An exception that left this function would unwind into the child's copy of the test
        // runner, which would carry on with the tests. It becomes a line of text instead.
        try {
            body(failures);
        } catch (const std::exception& e) {
            failures += std::string("an exception left the body: ") + e.what() + "\n";
        }
        const ssize_t written = write(fds[1], failures.data(), failures.size());
        // Leaves without the exit handlers, static destructors and buffered output that the child
        // copied from the parent. The status tells only whether the text was delivered; failed
        // checks are in the text itself.
        _exit(written == static_cast<ssize_t>(failures.size()) ? 0 : 1);
    }
    // The parent has to close its own writing end, or the read below would wait for ever, even
    // after the child has ended.
    close(fds[1]);
    std::string out;
    char buf[4096];
    // Read to the end before waiting. A child with more text than the pipe holds would block in
    // write, and a parent already in waitpid would block with it.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    // The raw status goes back to the caller, who has to take it apart with WIFEXITED and
    // WTERMSIG.
    waitpid(pid, &status, 0);
    return {status, out};
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Address and thread sanitizers reserve vast ranges of addresses, so the tests that limit the
// address space skip themselves when this is true.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::string join(std::initializer_list<std::string> phrases) {
    // The phrases keep the order in which they are given, and the result is compared with a whole
    // warning, so a caller lists them in the warning's order.
    std::string out;
    for (const std::string& p : phrases) out += (out.empty() ? "" : ", ") + p;
    return out;
}

// The load's warning and the save's error use the same phrases. The numbers repeat the constants
// above, so a changed limit has to be changed in both places.
const std::string kControllersPhrase = "more than 1024 controller profiles";
const std::string kControlsPhrase = "more than 256 controls in a profile";
const std::string kBindingsPhrase = "more than 1024 bindings in a profile";
const std::string kHeldPhrase = "more than 16 held inputs in a binding";
const std::string kTextPhrase = "a text longer than 1024 bytes";
const std::string kUnitsPhrase = "more than 65536 controls, bindings and held inputs in all";

// Files far past the load's limits, each made here: the load keeps what its limits allow, with one warning, in a
// bounded address space and with no exception; the next save keeps the file aside byte for byte and writes what
// the load after it takes whole, with no warning.
TEST_F(InputFileTest, FilesPastTheLimitsLoadInPartWithinBoundedMemory) {
    if (kSanitized) GTEST_SKIP() << "sanitizer shadow memory cannot live under RLIMIT_AS; checked in the plain build";
    skip_syncs();
    // 3000 bytes, well past the 1024 of a text; it serves as a controller's name.
    const std::string sign(3000, 'n');
    const std::string tick = "\xE2\x9C\x93";  // three bytes: a cut at 1024 bytes falls inside one
    std::string ticks;
    for (int i = 0; i < 1000; ++i) ticks += tick;
    // One profile past each limit of a profile, a port with a name past the text limit, and too many controllers.
    std::string controls;
    // Three digits make the order by text the same as the order by number, so the first 256 ids
    // are c000 to c255. A null entry has no bindings but still counts as a control.
    for (int i = 0; i < 300; ++i) controls += fmt::format("{}\"c{:03}\": null", i > 0 ? "," : "", i);
    const std::string keyA = R"({"type":"key","key":"a"})";
    // Each keyboard passes a different limit: 1100 bindings ahead of two more controls, 300
    // controls, 40 held inputs, and an id of 2000 bytes. The port's name and the controllers'
    // names pass the text limit, and 1100 controllers pass their own.
    const std::string capsFile =
        R"({"$version": 1, "ports": [{"state": "controller", "guid": "", "name": ")" + ticks + R"("}],
        "keyboard": [
          {"bindings": {"kiln.pad.a": [)" + repeated(keyA, 1100) + R"(], "kiln.pad.b": [{"type":"key","key":"b"}],
                        "kiln.pad.c": {"type":"key","key":"c"}}},
          {"bindings": {)" + controls + R"(}},
          {"bindings": {"kiln.pad.a": {"type":"key","key":"a","held":[)" +
        repeated(R"({"type":"key","key":"lshift"})", 40) + R"(]}}},
          {"bindings": {"kiln.pad.a": )" + keyA + ", \"" + std::string(2000, 'x') + "\": " + keyA + R"(}}],
        "controllers": [)" + repeated(R"({"identity": {"guid": "", "name": ")" + sign + R"("}})", 1100) + "]}";

    // 16 MiB of controllers with 300 bindings each: past the document's own limit and the controllers'.
    const std::string south = R"({"type":"gamepad_button","button":"south"})";
    // One profile like this costs 301 units of the document's limit, one for the control's entry
    // and 300 for its bindings.
    const std::string heavy = R"({"bindings": {"kiln.pad.a": [)" + repeated(south, 300) + "]}}";
    size_t heavyCount = 0;
    const std::string bindingsFile = filled(R"({"$version":1,"controllers":[)", heavy, "]}", 16u << 20, &heavyCount);
    // The file must hold more than 1024 of these profiles, or the warning would not mention
    // controllers at all.
    ASSERT_GT(heavyCount, kControllerProfiles);
    // The document's limit as stated: a control's entry or a binding begins only while the file has given fewer
    // than 65536 of them; a control none of whose bindings is kept is dropped with them.
    std::vector<size_t> heavyKept;  // the bindings kept of each controller profile
    // At 301 units a profile, the first 217 use 65317 of the 65536 units. The next has 219 left,
    // one for its control and 218 for bindings, and the profiles after it keep none.
    for (size_t units = 0, p = 0; p < kControllerProfiles; ++p) {
        size_t n = 0;
        if (units < kDocumentUnits) {
            ++units;
            for (; n < 300 && units < kDocumentUnits; ++n) ++units;
        }
        heavyKept.push_back(n);
    }
    // Guards the model itself: the first profile must be whole and the last empty, so that the
    // limit falls between them.
    ASSERT_EQ(heavyKept.front(), 300u);
    ASSERT_EQ(heavyKept.back(), 0u);

    const struct {
        const char* what;
        std::string text;
        std::string dropped;
        // Reports in text instead of through EXPECT, because it runs in the child, where a
        // recorded failure would not reach the parent.
        std::function<void(const pad::detail::StoredProfiles&, std::string&)> check;
    } cases[] = {
        {"1 MiB of controllers that are zeros",
         filled(R"({"$version": 1, "controllers": [)", "0", "]}", 1u << 20), kControllersPhrase,
         [](const pad::detail::StoredProfiles& s, std::string& failures) {
             // An element that is only a number still takes a place among the 1024 and is read as
             // a profile with nothing set.
             pad::detail::StoredProfiles expected = input_test::default_store();
             expected.controllers.resize(kControllerProfiles);
             if (!input_test::same_store(s, expected)) failures += "not 1024 default controller profiles\n";
         }},
        {"16 MiB of empty controller profiles", filled(R"({"$version": 1, "controllers": [)", "{}", "]}", 16u << 20),
         kControllersPhrase,
         [](const pad::detail::StoredProfiles& s, std::string& failures) {
             pad::detail::StoredProfiles expected = input_test::default_store();
             expected.controllers.resize(kControllerProfiles);
             if (!input_test::same_store(s, expected)) failures += "not 1024 default controller profiles\n";
         }},
        {"every limit of a profile, of a text and of the controllers", capsFile,
         join({kControllersPhrase, kControlsPhrase, kBindingsPhrase, kHeldPhrase, kTextPhrase}),
         [&](const pad::detail::StoredProfiles& s, std::string& failures) {
             // Appends the description only when the check fails, so an empty text means success.
             auto expect = [&](bool ok, const char* what) {
                 if (!ok) failures += std::string(what) + "\n";
             };
             const auto& k0 = s.keyboards[0].bindings;
             // The first control uses up all 1024 bindings, so the other two get none. They have
             // to be absent and not empty, since an empty entry would clear the control.
             expect(k0.size() == 1 && k0.count("kiln.pad.a") == 1 && k0.at("kiln.pad.a").size() == kProfileBindings,
                    "the first 1024 bindings of a profile are kept, and a control none of whose bindings is "
                    "kept keeps its defaults");
             const auto& k1 = s.keyboards[1].bindings;
             // The map is ordered by id, so its first and last keys show which 256 entries were
             // kept.
             expect(k1.size() == kProfileControls && k1.begin()->first == "c000" && k1.rbegin()->first == "c255",
                    "the first 256 controls of a profile are kept");
             const auto& k2 = s.keyboards[2].bindings;
             // 225 is the scancode of lshift, so the last input kept is a real one and not a
             // blank.
             expect(k2.count("kiln.pad.a") == 1 && k2.at("kiln.pad.a").size() == 1 &&
                        k2.at("kiln.pad.a")[0].held.size() == kHeldInputs &&
                        k2.at("kiln.pad.a")[0].held.back().input.code == 225,
                    "the first 16 held inputs of a binding are kept");
             expect(s.keyboards[3].bindings.size() == 1 && s.keyboards[3].bindings.count("kiln.pad.a") == 1,
                    "a control whose id is past the text limit is dropped");
             std::string cutTicks;
             // 1024 / 3 = 341 whole characters, or 1023 bytes: one byte less than the limit,
             // because the next character does not fit.
             for (size_t i = 0; i < kTextBytes / tick.size(); ++i) cutTicks += tick;
             expect(s.preferences[0].state == State::Controller && s.preferences[0].identity.name == cutTicks,
                    "a text past its limit is cut at the last whole character within it");
             expect(s.controllers.size() == kControllerProfiles &&
                        s.controllers.back().identity.name == std::string(kTextBytes, 'n'),
                    "the first 1024 controller profiles are kept, their names cut");
         }},
        {"16 MiB of bindings", bindingsFile, join({kControllersPhrase, kUnitsPhrase}),
         [&](const pad::detail::StoredProfiles& s, std::string& failures) {
             if (s.controllers.size() != heavyKept.size()) {
                 failures += fmt::format("{} controller profiles, not {}\n", s.controllers.size(), heavyKept.size());
                 return;
             }
             for (size_t i = 0; i < heavyKept.size(); ++i) {
                 const auto& b = s.controllers[i].bindings;
                 // A missing entry counts as 0. The check after it also demands that a profile
                 // with no binding kept has no entry whatever.
                 const size_t n = b.count("kiln.pad.a") == 0 ? 0 : b.at("kiln.pad.a").size();
                 if (n != heavyKept[i] || (n == 0) != b.empty()) {
                     failures += fmt::format("profile {}: {} bindings, not {}\n", i, n, heavyKept[i]);
                 }
             }
         }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::filesystem::path sub = folder / std::to_string(n++);
        std::filesystem::create_directory(sub);
        write_text(sub / "input.json", c.text);
        // The load, its checks, the save and the second load share one bound of 192 MiB, and the
        // files that they write stay in the folder for the parent to see.
        const auto [status, failures] = in_bounded_child(kLoadMemory, [&](std::string& out) {
            auto expect = [&](bool ok, const std::string& what) {
                if (!ok) out += what + "\n";
            };
            // The fork copied the log of the tests before, so it is emptied before counting.
            pad_log().clear();
            expect(pad::load_profiles(sub), "the load keeps what is within the limits");
            expect(input_test::store_valid(), "the store holds only what its setters accept");
            // The whole line is compared, so a limit that was not passed must not be named either.
            expect(pad_log().size() == 1 && pad_log()[0] == "Part of input.json is dropped: it holds " + c.dropped,
                   "one warning names every limit passed: " + (pad_log().empty() ? "none" : pad_log()[0]));
            c.check(pad::detail::stored_profiles(), out);
            // A copy taken before the save, to compare with what the second load puts into the
            // store.
            const pad::detail::StoredProfiles loaded = pad::detail::stored_profiles();
            expect(pad::save_profiles(), "the save of what was kept");
            std::vector<std::filesystem::path> kept;
            for (const auto& entry : std::filesystem::directory_iterator(sub)) {
                if (entry.path().filename().string().starts_with("input.json.bad-")) kept.push_back(entry.path());
            }
            // The first load dropped data, so its file is kept like one that failed: what the user
            // had is not lost by the save.
            expect(kept.size() == 1 && read_text(kept[0]) == c.text, "the file is kept aside byte for byte");
            pad_log().clear();
            expect(pad::load_profiles(sub), "the saved file loads");
            expect(pad_log().empty(), "and whole: " + (pad_log().empty() ? "" : pad_log()[0]));
            expect(input_test::same_store(pad::detail::stored_profiles(), loaded), "to the same store");
        });
        // A child that was killed leaves an empty text, which would look like success. The status
        // is therefore checked as well.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "the child ended with status " << status << " (signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0)
            << ")";
        EXPECT_EQ(failures, "");
    }
}

// A store that the next load would not take whole is not saved: the save says why and the last good file stays.
TEST_F(InputFileTest, ASavePastTheLimitsWritesNothing) {
    skip_syncs();
    ASSERT_TRUE(pad::load_profiles(folder));
    // The text of the file that the first load wrote; each case below must leave exactly this
    // behind.
    const std::string before = read_text(file);
    auto key = [](uint32_t code) { return bind(bd::PhysicalInput::Key, code); };
    auto pad_button = [] { return bind(bd::PhysicalInput::GamepadButton, 0); };
    const struct {
        const char* what;
        std::function<void(pad::detail::StoredProfiles&)> make;
        std::string reason;
    } cases[] = {
        {"1025 controller profiles", [](auto& s) { s.controllers.resize(kControllerProfiles + 1); },
         "it would hold " + kControllersPhrase},
        {"257 controls in a profile",
         [](auto& s) {
             // The loop includes its upper bound, so it makes c0 to c256: 257 controls, one too
             // many.
             for (size_t i = 0; i <= kProfileControls; ++i) s.keyboards[2].bindings[fmt::format("c{}", i)] = {};
         },
         "it would hold " + kControlsPhrase},
        {"1025 bindings of one control",
         [&](auto& s) { s.keyboards[0].bindings["kiln.pad.a"].assign(kProfileBindings + 1, key(4)); },
         "it would hold " + kBindingsPhrase},
        {"1025 bindings over two controls",
         [&](auto& s) {
             // 512 and 513 bindings are each within the limit, but together they make 1025 in one
             // profile.
             s.keyboards[0].bindings["kiln.pad.a"].assign(kProfileBindings / 2, key(4));
             s.keyboards[0].bindings["kiln.pad.b"].assign(kProfileBindings / 2 + 1, key(5));
         },
         "it would hold " + kBindingsPhrase},
        {"17 held inputs",
         [&](auto& s) {
             // The binding is valid except for its 17 held inputs, so no other limit can be the
             // reason.
             bd::Binding b = key(4);
             b.held.assign(kHeldInputs + 1, {key(225).input, 0.5f});
             s.keyboards[1].bindings["kiln.pad.a"] = {b};
         },
         "it would hold " + kHeldPhrase},
        {"a controller name of 1025 bytes",
         [](auto& s) {
             // Names are counted like other texts: one byte past 1024 stops the save, where a load
             // would have cut the name.
             s.controllers.resize(1);
             s.controllers[0].identity.name = std::string(kTextBytes + 1, 'n');
         },
         "it would hold " + kTextPhrase},
        {"a control id of 1025 bytes", [](auto& s) { s.keyboards[0].bindings[std::string(kTextBytes + 1, 'c')] = {}; },
         "it would hold " + kTextPhrase},
        {"more bindings than the document keeps",
         [&](auto& s) {
             // 100 profiles with one control and 1000 bindings each make 100100 units, above
             // 65536, although each profile is within its own limits.
             s.controllers.resize(100);
             for (auto& p : s.controllers) p.bindings["kiln.pad.a"].assign(1000, pad_button());
         },
         "it would hold " + kUnitsPhrase},
        {"a text above 16 MiB within every count",
         [](auto& s) {
             // 70 profiles of 256 controls make 17920 units, and an id of 7 + 990 bytes is within
             // the text limit. The ids alone add up to 17866240 bytes, more than the 16777216 of a
             // file.
             s.controllers.resize(70);
             for (size_t p = 0; p < s.controllers.size(); ++p) {
                 for (size_t i = 0; i < kProfileControls; ++i) {
                     s.controllers[p].bindings[fmt::format("{:04}{:03}", p, i) + std::string(990, 'c')] = {};
                 }
             }
         },
         "it would be larger than 16 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh default store for each case, so that the excess of the case before does not add
        // a second reason.
        pad::detail::StoredProfiles store = input_test::default_store();
        c.make(store);
        // The replacement takes a store past the limits as it is; the limits are checked when
        // saving.
        pad::detail::replace_stored_profiles(store);
        pad_log().clear();
        EXPECT_FALSE(pad::save_profiles());
        ASSERT_EQ(pad_log().size(), 1u);
        EXPECT_THAT(pad_log()[0], testing::StartsWith("input.json is not saved: " + c.reason));
        EXPECT_EQ(read_text(file), before) << "the last good file stays";
        EXPECT_TRUE(files_named("input.json.tmp-").empty());
        // The user's profiles stay in memory as they were, since a refused save must not cut them
        // down.
        EXPECT_TRUE(input_test::same_store(pad::detail::stored_profiles(), store)) << "the store is untouched";
    }
}

// Memory that runs out in the middle of a load or a save is a failure of that load or save, never an exception
// that ends the program: the load leaves the defaults, the save leaves the last good file.
TEST_F(InputFileTest, NoExceptionLeavesTheLoadOrTheSave) {
    if (kSanitized) GTEST_SKIP() << "sanitizer shadow memory cannot live under RLIMIT_AS; checked in the plain build";
    skip_syncs();
    const std::string head = R"({"$version": 1, "ports": [{"state": "none"}]})";
    // A valid file of the full 16 MiB, so that only the lack of memory can make this load fail.
    const std::string big = head + std::string((16u << 20) - head.size(), ' ');
    write_text(file, big);
    // The child may add 4 MiB, a quarter of the file's size, so its text cannot be held in memory.
    auto [status, failures] = in_bounded_child(4u << 20, [&](std::string& out) {
        pad_log().clear();
        if (pad::load_profiles(folder)) out += "a load without the memory for the file succeeded\n";
        // Port 0 is none in the file and automatic by default, so a store that had been partly
        // filled would differ here.
        if (!input_test::same_store(pad::detail::stored_profiles(), input_test::default_store())) {
            out += "the store is not at its defaults\n";
        }
        if (pad_log().size() != 1 || !pad_log()[0].starts_with("Unable to load input.json: ")) out += "no warning\n";
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child ended with status " << status;
    EXPECT_EQ(failures, "");

    // The failed load happened in the child, so the parent's store is untouched; here the same
    // file loads without the bound.
    ASSERT_TRUE(pad::load_profiles(folder));
    ASSERT_TRUE(pad::save_profiles());
    const std::string good = read_text(file);
    pad::detail::StoredProfiles store = rich_store();
    store.controllers.resize(kControllerProfiles, store.controllers[0]);
    pad::detail::replace_stored_profiles(store);
    std::tie(status, failures) = in_bounded_child(4u << 20, [&](std::string& out) {
        pad_log().clear();
        if (pad::save_profiles()) out += "a save without the memory for its text succeeded\n";
        if (pad_log().size() != 1 || !pad_log()[0].starts_with("input.json is not saved: ")) out += "no error\n";
        if (read_text(file) != good) out += "the last good file changed\n";
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child ended with status " << status;
    EXPECT_EQ(failures, "");
    EXPECT_TRUE(files_named("input.json.tmp-").empty());
}

// Bytes flipped, inserted, cut and repeated in a file that uses every form: the load never crashes, a failure
// applies nothing, and whatever loads saves and loads back to the same store.
TEST_F(InputFileTest, MutatedFilesLeaveAValidStore) {
    skip_syncs();
    ASSERT_TRUE(pad::load_profiles(folder));
    pad::detail::replace_stored_profiles(rich_store());
    ASSERT_TRUE(pad::save_profiles());
    const std::string seed = read_text(file);
    // The first twelve are JSON values of their own; the rest only make sense spliced into the text.
    const char* const fragments[] = {"null", "[]", "{}", "\"\"", "-1", "0.5", "true", "\"key\"", "\"held\"",
                                     "{\"type\":\"key\",\"key\":\"a\"}", "1e30", "70000",
                                     ",", ":", "1e400", "\"\xC3\x28\"", "\"\\u0000\""};
    // A fixed seed gives the same sequence of numbers in each run, so a file that fails once fails
    // again.
    std::mt19937 random(48);
    int loaded = 0;
    const json seedDoc = json::parse(seed);
    // Flattening gives one entry for each value at the end of a path, with the path as its key. A
    // random entry thus picks a random place in the document.
    const json leaves = seedDoc.flatten();
    for (int round = 0; round < 3000; ++round) {
        std::string text = seed;
        // Half the rounds replace values, so that most of these files still parse and reach the decoder.
        if (round % 2 == 0) {
            json doc = seedDoc;
            // The bound is drawn again each time round, but it lies between 1 and 3, so a document
            // gets at least one edit and at most three.
            for (int e = 0; e < 1 + static_cast<int>(random() % 3); ++e) {
                auto leaf = leaves.begin();
                std::advance(leaf, static_cast<ptrdiff_t>(random() % leaves.size()));
                json::json_pointer at(leaf.key());
                // One edit in three goes up a level and replaces the whole object or array around
                // the value, and for a member at the top the entire document.
                if (random() % 3 == 0) at = at.parent_pointer();
                // Only the first twelve fragments are drawn here, since parse would throw on the
                // others.
                if (doc.contains(at)) doc.at(at) = json::parse(fragments[random() % 12]);  // not gone with an earlier edit
            }
            text = doc.dump();
        }
        // The odd rounds edit the text directly, one to four times. They mostly test the parser,
        // where the even rounds test the decoder behind it.
        const int edits = round % 2 == 0 ? 0 : 1 + static_cast<int>(random() % 4);
        // A cut may leave the text empty, and the remainder by its size would then divide by zero.
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const size_t at = random() % text.size();
            switch (random() % 5) {
            // Keeps one byte of the random number, which may well make the text invalid as UTF-8.
            case 0: text[at] = static_cast<char>(random()); break;
            case 1: text.insert(at, fragments[random() % std::size(fragments)]); break;
            case 2: text.erase(at, random() % 64); break;
            // Copies up to 127 bytes from one place to another, which can repeat members and
            // unbalance brackets.
            case 3: text.insert(at, text.substr(random() % text.size(), random() % 128)); break;
            // Cuts off everything from this place on, like a file that was only partly written.
            default: text.resize(at); break;
            }
        }
        write_text(file, text);
        const bool ok = pad::load_profiles(folder);
        // Checked before looking at the result, since the store must be valid after a failed load
        // as well.
        ASSERT_TRUE(input_test::store_valid()) << text;
        if (!ok) {
            // After a failure the store must be the default one exactly, so no part of a broken
            // file got through.
            ASSERT_TRUE(input_test::same_store(pad::detail::stored_profiles(), input_test::default_store())) << text;
            continue;
        }
        ++loaded;
        // Copied, because the second load replaces the store that it is compared with.
        const pad::detail::StoredProfiles stored = pad::detail::stored_profiles();
        // Whatever a load accepts must also be within the limits of a save, so this may not fail.
        ASSERT_TRUE(pad::save_profiles());
        ASSERT_TRUE(pad::load_profiles(folder)) << text;
        ASSERT_TRUE(input_test::same_store(pad::detail::stored_profiles(), stored)) << text;
    }
    // Without this, a loader that refused every file would pass, because the checks after a
    // successful load would not run even once.
    EXPECT_GT(loaded, 30) << "some mutations still load and reach the store";
}

}  // namespace
