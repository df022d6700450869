// The default bindings of a controller by its SDL gamepad type, on virtual joysticks of each type, and the converter
// from the SDK-style mapping tables into a profile.
#include "pad_fixture.h"

#include "kiln/input/default_bindings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using input_test::PadDesc;
using input_test::VirtualPad;
namespace pad = kiln::pad;
namespace bd = kiln::binding;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// control text -> "b<button>" or "a<axis><+|->*<scale>", in binding order
std::map<std::string, std::vector<std::string>> by_control(const std::vector<bd::Binding>& list) {
    // Callers read the result with operator[], so a control that got no binding reads as an empty
    // vector and compares equal to an expected {}.
    std::map<std::string, std::vector<std::string>> out;
    for (const bd::Binding& b : list) {
        std::string text;
        if (b.input.kind == bd::PhysicalInput::GamepadButton) {
            text = "b" + std::to_string(b.input.code);
        } else {
            // Axis 0 on its negative half with scale -1 gives "a0-*-1", and on its positive half
            // with scale 1 gives "a0+". Only the sign of the scale reaches the text.
            text = "a" + std::to_string(b.input.code) + (b.input.direction == bd::PhysicalInput::Negative ? "-" : "+") +
                   (b.scale < 0 ? "*-1" : "");
        }
        // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. These
        // three hold for every binding in the list, whatever its control.
        EXPECT_EQ(b.input.source, 0u);
        EXPECT_EQ(b.threshold, 0.5f);
        EXPECT_EQ(b.deadZone, 0.0f);
        // Appending keeps the list's order within one control, which the stick checks rely on:
        // left_x must give "a0+" before "a0-*-1".
        out[bd::describe_control(b.control)->id].push_back(text);
    }
    return out;
}

class DefaultBindings : public input_test::PadTest {};

TEST_F(DefaultBindings, EachGamepadTypeGetsItsTable) {
    using V = std::vector<std::string>;
    const struct {
        const char* name;
        uint16_t vendor, product;
        SDL_GamepadType type;
        // Only these seven controls vary by row; start, the directions, the sticks and the
        // triggers are checked below with the same values for every row. An empty column means
        // that the control must have no binding.
        V a, b, x, y, z, l, r;
    } cases[] = {
        {"Generic", 0x1234, 0x5678, SDL_GAMEPAD_TYPE_STANDARD, {"b0"}, {"b1"}, {"b2"}, {"b3"}, {"b10"}, {}, {}},
        {"Xbox 360", 0x045E, 0x028E, SDL_GAMEPAD_TYPE_XBOX360, {"b0"}, {"b2"}, {"b1"}, {"b3"}, {"b10"}, {}, {}},
        {"Xbox One", 0x045E, 0x02EA, SDL_GAMEPAD_TYPE_XBOXONE, {"b0"}, {"b2"}, {"b1"}, {"b3"}, {"b10"}, {}, {}},
        {"Switch Pro", 0x057E, 0x2009, SDL_GAMEPAD_TYPE_NINTENDO_SWITCH_PRO, {"b0"}, {"b1"}, {"b2"}, {"b3"}, {"b10"}, {}, {}},
        {"NSO GameCube", 0x057E, 0x2073, SDL_GAMEPAD_TYPE_NINTENDO_SWITCH_PRO, {"b0"}, {"b2"}, {"b1"}, {"b3"}, {"b4"}, {"b9"}, {"b10"}},
        {"NSO GameCube as GameCube", 0x057E, 0x2073, SDL_GAMEPAD_TYPE_GAMECUBE, {"b0"}, {"b2"}, {"b1"}, {"b3"}, {"b10"}, {"b22"}, {"b23"}},
        {"GameCube Adapter", 0x057E, 0x0337, SDL_GAMEPAD_TYPE_GAMECUBE, {"b0"}, {"b2"}, {"b1"}, {"b3"}, {"b10"}, {"b22"}, {"b23"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // SDL types the NSO GameCube controller as a GameCube pad unless its mapping says Switch Pro.
        VirtualPad& p = attach(PadDesc(c.name, c.vendor, c.product), [&](VirtualPad& unopened) {
            // Only the row that expects product 0x2073 to be a Switch Pro goes on. The other row
            // with that product returns here and adds no mapping of its own.
            if (c.type != SDL_GAMEPAD_TYPE_NINTENDO_SWITCH_PRO || c.product != 0x2073) return;
            // SDL allocates this text, so it is released with SDL_free below. An ASSERT leaves
            // only the lambda, but the type check after attach then stops the test.
            char* mapping = SDL_GetGamepadMappingForID(unopened.id);
            ASSERT_NE(mapping, nullptr);
            // The text starts with the pad's own GUID, so the added mapping applies to this pad.
            // SDL answers 1 for a new mapping, 0 for an update and -1 for an error.
            ASSERT_EQ(SDL_AddGamepadMapping((std::string(mapping) + "type:switchpro,").c_str()), 1);
            SDL_free(mapping);
        });
        // A pad of the wrong type would get another table, so the row stops here instead of
        // reporting a mismatch for each control.
        ASSERT_EQ(SDL_GetGamepadType(kiln::gamepad::g_GameControllers.at(p.id).gamepad), c.type);
        // The list is kept beside the map because the map loses the order between controls, which
        // the last two loops check.
        const std::vector<bd::Binding> list = pad::detail::default_pad_bindings(source(p));
        auto m = by_control(list);
        EXPECT_EQ(m["kiln.pad.a"], c.a);
        EXPECT_EQ(m["kiln.pad.b"], c.b);
        EXPECT_EQ(m["kiln.pad.x"], c.x);
        EXPECT_EQ(m["kiln.pad.y"], c.y);
        EXPECT_EQ(m["kiln.pad.z"], c.z);
        EXPECT_EQ(m["kiln.pad.l"], c.l);
        EXPECT_EQ(m["kiln.pad.r"], c.r);
        // Start is button 6 and the four directions are buttons 11 to 14 in SDL's own numbering,
        // whatever the type of the pad.
        EXPECT_EQ(m["kiln.pad.start"], V{"b6"});
        EXPECT_EQ(m["kiln.pad.up"], V{"b11"});
        EXPECT_EQ(m["kiln.pad.down"], V{"b12"});
        EXPECT_EQ(m["kiln.pad.left"], V{"b13"});
        EXPECT_EQ(m["kiln.pad.right"], V{"b14"});
        // The pad's up is SDL's negative Y half; the minus halves bind with scale -1.
        EXPECT_EQ(m["kiln.pad.left_x"], (V{"a0+", "a0-*-1"}));
        EXPECT_EQ(m["kiln.pad.left_y"], (V{"a1-", "a1+*-1"}));
        EXPECT_EQ(m["kiln.pad.right_x"], (V{"a2+", "a2-*-1"}));
        EXPECT_EQ(m["kiln.pad.right_y"], (V{"a3-", "a3+*-1"}));
        // A trigger has one half only: SDL reports it from 0 upwards, so there is no negative half
        // to bind.
        EXPECT_EQ(m["kiln.pad.trigger_l"], V{"a4+"});
        EXPECT_EQ(m["kiln.pad.trigger_r"], V{"a5+"});
        // The extra buttons close the list, in their table's order.
        ASSERT_GE(list.size(), std::size(pad::kExtButtons));
        // The ASSERT above keeps this unsigned subtraction from wrapping round when the list is
        // shorter than the table.
        const size_t first = list.size() - std::size(pad::kExtButtons);
        for (size_t i = 0; i < std::size(pad::kExtButtons); ++i) {
            EXPECT_EQ(list[first + i].input.code, pad::kExtButtons[i].sdlButton);
            EXPECT_EQ(list[first + i].control, pad::controls().*pad::kExtButtons[i].control);
        }
        // Controls sorted by their id text before the extra buttons.
        for (size_t i = 1; i < first; ++i) {
            // Less or equal, since a control with two bindings, such as left_x, has two
            // neighbouring entries with the same id.
            EXPECT_LE(bd::describe_control(list[i - 1].control)->id, bd::describe_control(list[i].control)->id);
        }
    }
}

// Two kinds of source have no pad to read a type from: the keyboard, and a gamepad that has since
// been detached.
TEST_F(DefaultBindings, NoneForASourceThatIsNoOpenGamepad) {
    EXPECT_THAT(pad::detail::default_pad_bindings(kiln::input::keyboard_source().id), IsEmpty());
    VirtualPad& p = attach(PadDesc("Generic", 0x1234, 0x5678));
    // Taken while the pad is attached, so that the id did name an open gamepad before it went.
    const uint64_t s = source(p);
    detach(p);
    EXPECT_THAT(pad::detail::default_pad_bindings(s), IsEmpty());
}

TEST_F(DefaultBindings, ConvertLeavesEmptyEntriesForUnmappedRows) {
    // Copies are edited, so the shared default tables stay as they are for other tests.
    PADButtonMapping buttons[12];
    std::copy(std::begin(pad::g_defaultButtonsStandard), std::end(pad::g_defaultButtonsStandard), buttons);
    buttons[3].nativeButton = pad::kNoNativeButton;  // Y
    buttons[4].padButton = 0x0003;                   // two bits: no control
    PADAxisMapping axes[10];
    std::copy(std::begin(pad::g_defaultAxes), std::end(pad::g_defaultAxes), axes);
    axes[2] = {-1, 1, 7, 2};  // Left Y+ from a button
    axes[9] = {-1, 1, -1, 9}; // Trigger R without input
    const struct {
        bool emulate, addUnmapped;
        // Between the first two rows only emulateTriggers changes, and with it whether L gets an
        // entry. The third row clears addUnmapped, and neither Y nor L gets one.
        bool y, l;  // an entry for Y, for L
    } cases[] = {{true, true, true, false}, {false, true, true, true}, {true, false, false, false}};
    for (const auto& c : cases) {
        pad::Profile profile;
        // Set before convert, which takes the setting from the profile that it fills.
        profile.settings.emulateTriggers = c.emulate;
        pad::detail::convert(profile, buttons, axes, c.addUnmapped);
        // contains() has to come before operator[] on the same key, because operator[] would
        // insert the empty entry that is being asked about.
        EXPECT_EQ(profile.bindings.contains("kiln.pad.y"), c.y);
        EXPECT_THAT(profile.bindings["kiln.pad.y"], IsEmpty());
        EXPECT_EQ(profile.bindings.contains("kiln.pad.l"), c.l);
        // Unlike the unmapped Y, start has no entry even when addUnmapped is set.
        EXPECT_FALSE(profile.bindings.contains("kiln.pad.start"));
        ASSERT_TRUE(profile.bindings.contains("kiln.pad.trigger_r")) << "an axis row always leaves its entry";
        EXPECT_THAT(profile.bindings["kiln.pad.trigger_r"], IsEmpty());
        const auto& leftY = profile.bindings["kiln.pad.left_y"];
        // The button that replaced the plus half comes first and the untouched minus half, with
        // scale -1, second.
        ASSERT_EQ(leftY.size(), 2u);
        EXPECT_EQ(leftY[0].input.kind, bd::PhysicalInput::GamepadButton);
        EXPECT_EQ(leftY[0].input.code, 7u);
        EXPECT_EQ(leftY[1].scale, -1.0f);
    }
}

TEST(PadAxes, NamesAndLabels) {
    // The index is the axis number: plus before minus for each stick direction, then the two
    // triggers.
    const char* const names[] = {"Left X+", "Left X-", "Left Y+", "Left Y-", "Right X+",
                                 "Right X-", "Right Y+", "Right Y-", "Trigger L", "Trigger R"};
    const char* const labels[] = {"Right", "Left", "Up", "Down", "Right", "Left", "Up", "Down", "N/A", "N/A"};
    for (uint32_t a = 0; a < 10; ++a) {
        EXPECT_STREQ(PADGetAxisName(a), names[a]);
        EXPECT_STREQ(PADGetAxisDirectionLabel(a), labels[a]);
    }
    // 10 is the first number past the last axis; both functions answer null for it.
    EXPECT_EQ(PADGetAxisName(10), nullptr);
    EXPECT_EQ(PADGetAxisDirectionLabel(10), nullptr);
}

}  // namespace
