// input.json: the first run's file, every field of every profile written and read back, the text forms of
// bindings and identities, files that fail to load (kept aside before a save replaces them, and never half
// applied), and thousands of mutated files that must leave a valid store.
#include "stored_profiles.h"

#include "kiln/input/gamepad.h"
#include "tests/support/special_files.h"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

bd::Binding bind(uint8_t kind, uint32_t code, uint32_t direction = 0) {
    bd::Binding b;
    b.input = {0, code, direction, kind};
    return b;
}

// Every kind of input and token, every optional member, and every setting away from its default.
pad::detail::StoredProfiles rich_store() {
    pad::detail::StoredProfiles s = input_test::default_store();
    for (uint32_t port = 0; port < 4; ++port) {
        pad::Profile& p = s.keyboards[port];
        p.settings = {port % 2 == 0, 0.1f * port, 0.5f, port != 1, 0.25f, 1.0f, 0.0f, 0.75f + 0.01f * port, port == 2,
                      port % 3};
        p.bindings["kiln.pad.a"] = {bind(bd::PhysicalInput::Key, 4 + port)};
        p.bindings["kiln.pad.b"] = {bind(bd::PhysicalInput::Key, 39), bind(bd::PhysicalInput::Key, 30 + port),
                                    bind(bd::PhysicalInput::Key, 58 + 11 * (port % 2))};
        p.bindings["kiln.pad.x"] = {};
        bd::Binding held = bind(bd::PhysicalInput::MouseButton, 1 + port);
        held.scale = -1.0f;
        held.threshold = 0.125f;
        held.deadZone = 0.3f;
        held.held = {{{0, 225, 0, bd::PhysicalInput::Key}, 0.5f}, {{0, 7, 0, bd::PhysicalInput::MouseButton}, 0.9f}};
        p.bindings["kiln.pad.left_x"] = {held, bind(bd::PhysicalInput::Key, 100), bind(bd::PhysicalInput::Key, 511)};
        p.bindings["some.unregistered.control"] = {bind(bd::PhysicalInput::MouseButton, 32)};
    }
    s.keyboards[1].bindings["kiln.pad.y"] = {bind(bd::PhysicalInput::Key, 40), bind(bd::PhysicalInput::Key, 82),
                                            bind(bd::PhysicalInput::Key, 230), bind(bd::PhysicalInput::MouseButton, 5)};
    for (int c = 0; c < 3; ++c) {
        pad::Profile p;
        p.identity = {std::string(32, static_cast<char>('a' + c)), c == 0 ? "" : "ab12cd", static_cast<uint16_t>(0x045E + c),
                      static_cast<uint16_t>(0x0ABC + c), c == 2 ? "Pad \xC3\xA9 \xE2\x9C\x93" : "Pad", {}};
        if (c == 1) p.identity.port = 3;
        p.settings.emulateTriggers = c == 0;
        p.settings.rumbleIntensityLow = 1.0f / 3.0f;
        for (uint32_t b = 0; b < 26; ++b) p.bindings["kiln.button." + std::to_string(b)] = {bind(bd::PhysicalInput::GamepadButton, b)};
        for (uint32_t a = 0; a < 6; ++a) {
            bd::Binding axis = bind(bd::PhysicalInput::GamepadAxis, a, a % 3);
            axis.held = {{{0, static_cast<uint32_t>(25 - a), 0, bd::PhysicalInput::GamepadButton}, 1.0f},
                         {{0, a, 2, bd::PhysicalInput::GamepadAxis}, 0.0f}};
            p.bindings["kiln.axis." + std::to_string(a)] = {axis};
        }
        p.bindings["kiln.pad.z"] = {};
        s.controllers.push_back(std::move(p));
    }
    s.preferences[0] = {State::Controller, s.controllers[1].identity};
    s.preferences[1] = {State::Auto, {}};
    s.preferences[2] = {State::Controller, s.controllers[2].identity};
    s.preferences[3] = {State::None, {}};
    return s;
}

TEST_F(InputFileTest, TheFirstRunWritesTheDefaults) {
    ASSERT_TRUE(pad::load_profiles(folder));
    const std::string text = read_text(file);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.substr(0, 19), "{\n  \"$version\": 1,\n");
    EXPECT_THAT(text, testing::HasSubstr("\"leftStickDeadZone\": 0.24414807558059692"));
    EXPECT_THAT(text, testing::HasSubstr("\"leftTriggerThreshold\": 0.9506821036338806"));
    const json doc = json::parse(text);
    EXPECT_EQ(doc["controllers"], json::array());
    ASSERT_EQ(doc["ports"].size(), 4u);
    EXPECT_EQ(doc["ports"][0], json({{"state", "auto"}}));
    for (int i = 1; i < 4; ++i) EXPECT_EQ(doc["ports"][i], json({{"state", "none"}}));
    ASSERT_EQ(doc["keyboard"].size(), 4u);
    for (const json& profile : doc["keyboard"]) {
        EXPECT_EQ(profile["bindings"], json::object());
        EXPECT_EQ(profile["settings"]["wpadExtension"], "freestyle");
        EXPECT_EQ(profile["settings"]["useDeadzones"], true);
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
    kiln::gamepad::set_device_rumble_intensity(0x8000, 65535);
    ASSERT_TRUE(pad::save_profiles());
    const std::string first = read_text(file);
    kiln::gamepad::set_device_rumble_intensity(0, 0);

    ASSERT_TRUE(pad::load_profiles(folder));
    EXPECT_TRUE(input_test::same_store(pad::detail::stored_profiles(), rich));
    uint16_t low = 0, high = 0;
    kiln::gamepad::get_device_rumble_intensity(&low, &high);
    EXPECT_EQ(low, 0x8000);
    EXPECT_EQ(high, 65535);
    ASSERT_TRUE(pad::save_profiles());
    EXPECT_EQ(read_text(file), first) << "a second save writes the same text";
    EXPECT_THAT(first, testing::HasSubstr("\"name\": \"Pad \xC3\xA9 \xE2\x9C\x93\"")) << "UTF-8 without escapes";
}

TEST_F(InputFileTest, BindingsAndIdentitiesAreWrittenInTheirTextForms) {
    ASSERT_TRUE(pad::load_profiles(folder));
    pad::detail::replace_stored_profiles(rich_store());
    ASSERT_TRUE(pad::save_profiles());
    const json doc = json::parse(read_text(file));
    const json& k0 = doc["keyboard"][0]["bindings"];
    EXPECT_EQ(k0["kiln.pad.a"], json({{"type", "key"}, {"key", "a"}})) << "one binding, defaults left out";
    EXPECT_EQ(k0["kiln.pad.b"], json::parse(R"([{"type":"key","key":"0"},{"type":"key","key":"1"},
                                                {"type":"key","key":"f1"}])"));
    EXPECT_TRUE(k0["kiln.pad.x"].is_null()) << "a cleared control";
    EXPECT_EQ(k0["kiln.pad.left_x"][1], json({{"type", "key"}, {"key", 100}}));
    EXPECT_EQ(k0["kiln.pad.left_x"][0], json::parse(R"({"type":"mouse_button","button":"left","scale":-1.0,
        "threshold":0.125,"deadZone":0.30000001192092896,"held":[{"type":"key","key":"lshift"},
        {"type":"mouse_button","button":7,"threshold":0.8999999761581421}]})"));
    EXPECT_EQ(doc["keyboard"][1]["bindings"]["kiln.pad.y"],
              json::parse(R"([{"type":"key","key":"return"},{"type":"key","key":"up"},{"type":"key","key":"ralt"},
                              {"type":"mouse_button","button":"x2"}])"));
    const json& c0 = doc["controllers"][0];
    EXPECT_EQ(c0["bindings"]["kiln.button.20"], json({{"type", "gamepad_button"}, {"button", "touchpad"}}));
    EXPECT_EQ(c0["bindings"]["kiln.axis.5"]["axis"], "righttrigger");
    EXPECT_EQ(c0["bindings"]["kiln.axis.5"]["direction"], "negative");
    EXPECT_EQ(c0["identity"], json::parse(R"({"guid":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","name":"Pad","pid":"0ABC",
                                              "serial":"","vid":"045E"})"));
    EXPECT_EQ(doc["controllers"][1]["identity"]["port"], 3);
    EXPECT_EQ(doc["controllers"][1]["identity"]["pid"], "0ABD");
    EXPECT_EQ(doc["ports"][0]["state"], "controller");
    EXPECT_EQ(doc["ports"][0]["guid"], std::string(32, 'b'));
}

// A document with one keyboard binding for A, into which a case puts its own members.
std::string document(const std::string& keyboardBinding, const std::string& more = "") {
    return R"({"$version": 1, "keyboard": [{"bindings": {"kiln.pad.a": )" + keyboardBinding + "}}]" + more + "}";
}

TEST_F(InputFileTest, IdentitiesTakeHexTextsAndFallBackToTheGuid) {
    // A USB GUID of vendor 0x045E and product 0x028E.
    const std::string guid = "030000005e0400008e02000014010000";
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
        if (!c.loads) {
            EXPECT_TRUE(stored.controllers.empty());
            continue;
        }
        ASSERT_EQ(stored.controllers.size(), 1u);
        EXPECT_EQ(stored.controllers[0].identity.vid, c.vid);
        EXPECT_EQ(stored.controllers[0].identity.pid, c.pid);
    }
}

TEST_F(InputFileTest, KeysAndMouseButtonsLoadOnlyInTheirOwnForms) {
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
        if (!c.loads) {
            EXPECT_TRUE(bindings.empty());
            continue;
        }
        ASSERT_EQ(bindings.count("kiln.pad.a"), 1u);
        ASSERT_EQ(bindings.at("kiln.pad.a").size(), 1u);
        EXPECT_EQ(bindings.at("kiln.pad.a")[0].input.kind, c.kind);
        EXPECT_EQ(bindings.at("kiln.pad.a")[0].input.code, c.code);
    }
}

// Each of these fails to load: the store stays at its defaults, a warning says why, and the next save keeps the
// old file aside, byte for byte, before it writes the new one.
TEST_F(InputFileTest, AFileThatFailsIsKeptAsideBeforeItIsReplaced) {
    const std::string big(16 * 1024 * 1024 + 1 - 15, ' ');
    const struct {
        const char* what;
        std::string text;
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::filesystem::path sub = folder / std::to_string(n++);
        std::filesystem::create_directory(sub);
        write_text(sub / "input.json", c.text);
        pad_log().clear();
        EXPECT_FALSE(pad::load_profiles(sub));
        EXPECT_TRUE(input_test::same_store(pad::detail::stored_profiles(), input_test::default_store()))
            << "nothing of the file is applied";
        ASSERT_EQ(pad_log().size(), 1u);
        EXPECT_THAT(pad_log()[0], testing::StartsWith("Unable to load input.json: "));
        EXPECT_THAT(pad_log()[0], testing::HasSubstr(c.warning));
        EXPECT_EQ(read_text(sub / "input.json"), c.text) << "the load itself changes nothing on disk";

        ASSERT_TRUE(pad::save_profiles());
        std::vector<std::filesystem::path> kept;
        for (const auto& entry : std::filesystem::directory_iterator(sub)) {
            if (entry.path().filename().string().starts_with("input.json.bad-")) kept.push_back(entry.path());
        }
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(read_text(kept[0]), c.text);
        ASSERT_EQ(pad_log().size(), 2u);
        EXPECT_THAT(pad_log()[1], testing::HasSubstr(kept[0].filename().string()));
        EXPECT_TRUE(pad::load_profiles(sub)) << "the new file is whole";
        ASSERT_TRUE(pad::save_profiles());
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(sub), std::filesystem::directory_iterator()), 2)
            << "a file that loaded is not kept aside again";
    }
}

TEST_F(InputFileTest, AFolderInPlaceOfTheFileIsMovedAside) {
    std::filesystem::create_directories(file / "inside");
    EXPECT_FALSE(pad::load_profiles(folder));
    ASSERT_TRUE(pad::save_profiles());
    const auto kept = files_named("input.json.bad-");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(std::filesystem::is_directory(kept[0] / "inside"));
    EXPECT_TRUE(std::filesystem::is_regular_file(file));
}

// A FIFO, a socket or a device where input.json belongs is never waited on, read, moved aside or saved over: the
// default profiles are used and the thing stays as the user left it.
TEST_F(InputFileTest, ASpecialFileInPlaceOfTheFileIsLeftAloneAndTheDefaultsAreUsed) {
    using testsupport::SpecialFile;
    for (const SpecialFile kind : {SpecialFile::Fifo, SpecialFile::Socket, SpecialFile::DevZero}) {
        SCOPED_TRACE(testsupport::special_name(kind));
        std::filesystem::remove_all(file);
        pad_log().clear();
        ASSERT_TRUE(testsupport::make_special(file, kind)) << std::strerror(errno);
        bool loaded = true;
        bool saved = true;
        EXPECT_TRUE(testsupport::returns_without_a_writer(
            [&] {
                loaded = pad::load_profiles(folder);
                saved = pad::save_profiles();
            },
            {file}));
        EXPECT_FALSE(loaded);
        EXPECT_FALSE(saved);
        EXPECT_TRUE(input_test::same_store(pad::detail::stored_profiles(), input_test::default_store()));
        EXPECT_TRUE(testsupport::still_special(file, kind));
        EXPECT_TRUE(files_named("input.json.").empty()) << "neither kept aside nor a temporary left";
        EXPECT_THAT(pad_log(), testing::Contains(testing::HasSubstr("input.json is not a regular file")));
    }
}

TEST_F(InputFileTest, AFileOfExactly16MiBIsRead) {
    const std::string head = R"({"$version": 1, "ports": [{"state": "none"}]})";
    write_text(file, head + std::string(16 * 1024 * 1024 - head.size(), ' '));
    EXPECT_TRUE(pad::load_profiles(folder));
    EXPECT_EQ(pad::detail::stored_profiles().preferences[0].state, State::None);
}

TEST_F(InputFileTest, AFailedSaveKeepsTheOldFile) {
    ASSERT_TRUE(pad::load_profiles(folder));
    const std::string before = read_text(file);
    kiln::io::detail::set_sync_function([](int, kiln::io::detail::SyncTarget) { return false; });
    pad::detail::replace_stored_profiles(rich_store());
    EXPECT_FALSE(pad::save_profiles());
    EXPECT_EQ(read_text(file), before) << "the old file stays whole";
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
    std::mt19937 random(48);
    int loaded = 0;
    const json seedDoc = json::parse(seed);
    const json leaves = seedDoc.flatten();
    for (int round = 0; round < 3000; ++round) {
        std::string text = seed;
        // Half the rounds replace values, so that most of these files still parse and reach the decoder.
        if (round % 2 == 0) {
            json doc = seedDoc;
            for (int e = 0; e < 1 + static_cast<int>(random() % 3); ++e) {
                auto leaf = leaves.begin();
                std::advance(leaf, static_cast<ptrdiff_t>(random() % leaves.size()));
                json::json_pointer at(leaf.key());
                if (random() % 3 == 0) at = at.parent_pointer();
                if (doc.contains(at)) doc.at(at) = json::parse(fragments[random() % 12]);  // not gone with an earlier edit
            }
            text = doc.dump();
        }
        const int edits = round % 2 == 0 ? 0 : 1 + static_cast<int>(random() % 4);
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const size_t at = random() % text.size();
            switch (random() % 5) {
            case 0: text[at] = static_cast<char>(random()); break;
            case 1: text.insert(at, fragments[random() % std::size(fragments)]); break;
            case 2: text.erase(at, random() % 64); break;
            case 3: text.insert(at, text.substr(random() % text.size(), random() % 128)); break;
            default: text.resize(at); break;
            }
        }
        write_text(file, text);
        const bool ok = pad::load_profiles(folder);
        ASSERT_TRUE(input_test::store_valid()) << text;
        if (!ok) {
            ASSERT_TRUE(input_test::same_store(pad::detail::stored_profiles(), input_test::default_store())) << text;
            continue;
        }
        ++loaded;
        const pad::detail::StoredProfiles stored = pad::detail::stored_profiles();
        ASSERT_TRUE(pad::save_profiles());
        ASSERT_TRUE(pad::load_profiles(folder)) << text;
        ASSERT_TRUE(input_test::same_store(pad::detail::stored_profiles(), stored)) << text;
    }
    EXPECT_GT(loaded, 30) << "some mutations still load and reach the store";
}

}  // namespace
