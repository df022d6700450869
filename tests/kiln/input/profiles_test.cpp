// The profile store and the controller identity: matching stored identities, assigning controllers to the four
// ports as they arrive, leave and come back (also in a later run), effective bindings with their layering, conflicts
// and rebinding, and the binding set each port reads.
#include "pad_fixture.h"

#include "kiln/input/bindings.h"
#include "kiln/input/profiles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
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

using Identity = pad::ControllerIdentity;

// The fields are source, code, direction and kind. The source stays 0 in these helpers because a
// profile describes inputs without naming a device; resolving a port fills in the real one.
bd::PhysicalInput key(uint32_t scancode) { return {0, scancode, 0, bd::PhysicalInput::Key}; }
bd::PhysicalInput button(uint32_t b) { return {0, b, 0, bd::PhysicalInput::GamepadButton}; }
// An axis binding covers one half of the axis unless told otherwise, so axis(5) means the positive
// half of axis 5.
bd::PhysicalInput axis(uint32_t a, uint32_t direction = bd::PhysicalInput::Positive) {
    return {0, a, direction, bd::PhysicalInput::GamepadAxis};
}
// A control of 0 is enough for set_binding, which is told the control separately. Default keyboard
// bindings have no such argument and need the control given here.
bd::Binding bind(bd::PhysicalInput input, uint64_t control = 0) {
    bd::Binding b;
    b.input = input;
    b.control = control;
    return b;
}

// input kind and code of each binding, as "k4" (key 4), "b0" (button 0), "a4+" (axis 4 positive half)
std::vector<std::string> inputs(const std::vector<bd::Binding>& list) {
    std::vector<std::string> out;
    for (const bd::Binding& b : list) {
        // Indexed by the numeric kind, so the letters must stay in the order of the enum's values:
        // key, mouse button, gamepad button, gamepad axis.
        static const char* const kKinds = "kmba";
        std::string text = std::string(1, kKinds[b.input.kind]) + std::to_string(b.input.code);
        // The direction picks the sign in the same way: 0 gives =, 1 gives + and 2 gives -. A
        // direction past 2 has no sign here.
        if (b.input.kind == bd::PhysicalInput::GamepadAxis) text += "=+-"[b.input.direction];
        out.push_back(text);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------------------
// Identity

TEST(ControllerIdentity, SerialsAreNormalised) {
    // Letters go to lower case, and dashes and colons are dropped wherever they stand, also next
    // to each other.
    EXPECT_EQ(pad::detail::normalize_serial("AB-12:cD-:EF"), "ab12cdef");
    EXPECT_EQ(pad::detail::normalize_serial("\xC3\x84Z-"), "\xC3\x84z") << "only ASCII letters change";
    EXPECT_EQ(pad::detail::normalize_serial(""), "");
}

TEST(ControllerIdentity, MatchScoresByGuidSerialAndIds) {
    // Two different GUIDs of the usual text length, 32 characters; the match compares them as
    // plain text.
    const std::string g1(32, 'a'), g2(32, 'b');
    const Identity live{g1, "aabbcc", 0x1234, 0x5678, "Pad", {}};
    // A score of 2 is a GUID match, 1 a match by serial, vendor and product under another GUID,
    // and 0 no match. With equal GUIDs the name and ids do not count, as the second row shows, but
    // two different serials or adapter ports rule the match out. A missing stored serial does not,
    // while an adapter port present on just one side does.
    const struct {
        const char* what;
        Identity stored;
        Identity live;
        int score;
    } cases[] = {
        {"an empty stored GUID matches nothing", {"", "", 0x1234, 0x5678, "Pad", {}}, live, 0},
        {"same GUID, no stored serial", {g1, "", 0, 0, "Other", {}}, live, 2},
        {"same GUID and serial", {g1, "aabbcc", 0x1234, 0x5678, "Pad", {}}, live, 2},
        {"same GUID, other serial", {g1, "ddeeff", 0x1234, 0x5678, "Pad", {}}, live, 0},
        {"serial in another case with separators", {g1, "AA-BB:CC", 0x1234, 0x5678, "Pad", {}}, live, 2},
        {"other GUID, same serial and ids", {g2, "aabbcc", 0x1234, 0x5678, "Pad", {}}, live, 1},
        {"other GUID, same serial, other product", {g2, "aabbcc", 0x1234, 0x5679, "Pad", {}}, live, 0},
        {"other GUID, no serial", {g2, "", 0x1234, 0x5678, "Pad", {}}, live, 0},
        {"adapter ports agree", {g1, "", 0x057E, 0x0337, "GC", 2u}, {g1, "", 0x057E, 0x0337, "GC", 2u}, 2},
        {"adapter ports differ", {g1, "", 0x057E, 0x0337, "GC", 2u}, {g1, "", 0x057E, 0x0337, "GC", 1u}, 0},
        {"adapter port on one side only", {g1, "", 0x057E, 0x0337, "GC", 2u}, {g1, "", 0x057E, 0x0337, "GC", {}}, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(pad::detail::match(c.stored, c.live), c.score) << c.what;
}

class Identities : public input_test::PadTest {};

TEST_F(Identities, AnOpenGamepadHasItsIdentityAndOthersNone) {
    VirtualPad& p = attach(PadDesc("Identity Pad", 0x1234, 0x5678));
    const auto identity = pad::controller_identity(source(p));
    ASSERT_TRUE(identity.has_value());
    // 32 hex digits and the terminating zero.
    char guid[33] = {};
    SDL_GUIDToString(SDL_GetJoystickGUIDForID(p.id), guid, sizeof(guid));
    EXPECT_EQ(identity->guid, guid);
    EXPECT_EQ(identity->guid.size(), 32u);
    EXPECT_EQ(identity->vid, 0x1234);
    EXPECT_EQ(identity->pid, 0x5678);
    EXPECT_EQ(identity->name, "Identity Pad");
    // The virtual pad reports no serial, so pads made from one description cannot be told apart by
    // their stored identity.
    EXPECT_EQ(identity->serial, "");
    EXPECT_FALSE(identity->port.has_value());
    EXPECT_FALSE(pad::controller_identity(kiln::input::keyboard_source().id).has_value());
    const uint64_t gone = source(p);
    // Removal ends the identity at once: the source id from before the detach no longer finds one.
    // Code that wants to remember a controller has to copy its identity while it is open.
    detach(p);
    EXPECT_FALSE(pad::controller_identity(gone).has_value());
}

// ---------------------------------------------------------------------------------------------------------------
// Port assignment

class Ports : public input_test::PadTest {
protected:
    // The controller source of each port in order, with 0 for a port that has none, so a single
    // matcher can check all four.
    std::vector<uint64_t> assigned() {
        std::vector<uint64_t> out;
        for (uint32_t port = 0; port < 4; ++port) out.push_back(pad::port_controller(port));
        return out;
    }
};

// On a fresh store port 0 is automatic and the other three ask for nothing. Questions about ports
// past the last get the empty answer, None or 0, instead of failing.
TEST_F(Ports, OneControllerTakesPortZeroAndItsPlayerIndex) {
    VirtualPad& a = attach(PadDesc("Pad A", 0x1111, 0x0001));
    EXPECT_THAT(assigned(), ElementsAre(source(a), 0u, 0u, 0u));
    EXPECT_EQ(kiln::gamepad::player_index(a.id), 0);
    EXPECT_EQ(pad::port_preference(0).state, pad::PortPreference::State::Auto);
    EXPECT_EQ(pad::port_preference(1).state, pad::PortPreference::State::None);
    EXPECT_EQ(pad::port_preference(7).state, pad::PortPreference::State::None);
    EXPECT_EQ(pad::port_controller(4), 0u);
    // An imported preference for a port past the last is dropped, not written past the four.
    pad::detail::set_legacy_preference(9, {pad::PortPreference::State::Auto, {}});
    EXPECT_THAT(assigned(), ElementsAre(source(a), 0u, 0u, 0u));
    EXPECT_EQ(pad::port_preference(3).state, pad::PortPreference::State::None);
}

// Scripts of arrivals, departures, returns and wishes; after each step the four ports ("A B - -") and every present
// controller's SDL player index (its port, or -1) are checked.
TEST_F(Ports, ControllersArriveLeaveAndComeBack) {
    // Pin gives a port the wish for one particular controller, Auto lets it take a free one, and
    // Clear leaves it without a wish. Attach and Detach change what is present but leave the
    // wishes as they are.
    enum Op { Attach, Detach, Pin, Auto, Clear };
    struct Step {
        Op op;
        char pad;  // A, B or C; unused for Auto and Clear
        uint32_t port;
        // One letter per port with a space between, so port n stands at position 2n.
        const char* ports;
    };
    // In the pinned case, pinning B to port 0 takes B's wish off port 1, and A is left with no
    // port that wants it: "B - - -". Making port 1 automatic brings A back. When B leaves, port 0
    // stays empty instead of taking A, and B finds it again on return. Clearing port 1 then sends
    // A to port 2, which was already automatic: "B - A -".
    const struct {
        const char* what;
        std::vector<Step> steps;
    } cases[] = {
        {"one controller on the default wishes", {{Attach, 'A', 0, "A - - -"}, {Attach, 'B', 0, "A - - -"}}},
        {"automatic ports follow",
         {{Auto, 0, 1, "- - - -"}, {Attach, 'A', 0, "A - - -"}, {Attach, 'B', 0, "A B - -"}, {Detach, 'A', 0, "B - - -"},
          {Attach, 'A', 0, "B A - -"}}},
        {"a pinned controller is never taken by an automatic port",
         {{Auto, 0, 1, "- - - -"}, {Attach, 'A', 0, "A - - -"}, {Attach, 'B', 0, "A B - -"}, {Pin, 'B', 0, "B - - -"},
          {Auto, 0, 1, "B A - -"}, {Auto, 0, 2, "B A - -"}, {Detach, 'B', 0, "- A - -"}, {Attach, 'B', 0, "B A - -"},
          {Clear, 0, 1, "B - A -"}}},
        {"a pinned port waits for its controller",
         {{Auto, 0, 1, "- - - -"}, {Attach, 'A', 0, "A - - -"}, {Attach, 'B', 0, "A B - -"}, {Pin, 'A', 3, "- B - A"},
          {Detach, 'A', 0, "- B - -"}, {Detach, 'B', 0, "- - - -"}, {Attach, 'B', 0, "- B - -"},
          {Attach, 'A', 0, "- B - A"}}},
        {"the lowest free controller goes to the lowest port that needs one",
         {{Auto, 0, 1, "- - - -"}, {Auto, 0, 2, "- - - -"}, {Attach, 'A', 0, "A - - -"}, {Attach, 'B', 0, "A B - -"},
          {Attach, 'C', 0, "A B C -"}, {Detach, 'A', 0, "B C - -"}, {Attach, 'A', 0, "B C A -"}}},
    };
    // The three differ in vendor and product, so their identities differ. Attaching from the same
    // description again gives a returning pad the identity it had before, which is what a pinned
    // port waits for.
    const std::map<char, PadDesc> descs = {{'A', PadDesc("Pad A", 0x1111, 0x0001)},
                                           {'B', PadDesc("Pad B", 0x2222, 0x0002)},
                                           {'C', PadDesc("Pad C", 0x3333, 0x0003)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The framework has already run SetUp once, so each script first takes that state down and
        // then starts with a fresh store, no pads and the default wishes.
        TearDown();
        SetUp();
        // The pointers belong to the fixture's list of pads, which TearDown empties, so the map
        // must not outlive one script.
        std::map<char, VirtualPad*> present;
        for (const Step& step : c.steps) {
            switch (step.op) {
            case Attach: present[step.pad] = &attach(descs.at(step.pad)); break;
            case Detach:
                detach(*present.at(step.pad));
                present.erase(step.pad);
                break;
            case Pin: ASSERT_TRUE(pad::set_port_controller(step.port, source(*present.at(step.pad)))); break;
            case Auto: pad::set_port_auto(step.port); break;
            case Clear: pad::clear_port(step.port); break;
            }
            std::string ports;
            for (uint32_t port = 0; port < 4; ++port) {
                const uint64_t s = pad::port_controller(port);
                char name = '-';
                // Translates the port's source id back to a letter. A port with no controller, or
                // with one the script does not count as present, stays a dash and fails the
                // comparison if a letter was expected.
                for (const auto& [letter, p] : present) {
                    if (source(*p) == s) name = letter;
                }
                ports += std::string(port == 0 ? "" : " ") + name;
            }
            // The step's index, from its address within the vector; the loop must go by reference
            // for this.
            EXPECT_EQ(ports, step.ports) << "after step " << (&step - c.steps.data());
            for (const auto& [letter, p] : present) {
                // The player index is half the letter's position: in "- B - A", B at 2 is port 1
                // and A at 6 is port 3. A letter that is missing from the text belongs to a
                // controller without a port, whose index must be -1.
                const auto at = std::string(step.ports).find(letter);
                EXPECT_EQ(kiln::gamepad::player_index(p->id), at == std::string::npos ? -1 : static_cast<int>(at / 2))
                    << letter;
            }
        }
    }
}

TEST_F(Ports, PinningMovesTheControllersWishAndRefusesBadArguments) {
    pad::set_port_auto(1);
    VirtualPad& a = attach(PadDesc("Pad A", 0x1111, 0x0001));
    VirtualPad& b = attach(PadDesc("Pad B", 0x2222, 0x0002));
    // Taken after both pads have arrived, so the growth checked below comes from the pin alone.
    const uint64_t generation = pad::detail::profile_generation();
    ASSERT_TRUE(pad::set_port_controller(0, source(b)));
    EXPECT_GT(pad::detail::profile_generation(), generation);
    EXPECT_EQ(pad::port_preference(0).state, pad::PortPreference::State::Controller);
    // The wish holds the identity and not the source id, which is why it can be saved and matched
    // again in a later run.
    EXPECT_EQ(pad::port_preference(0).identity, *pad::controller_identity(source(b)));
    EXPECT_EQ(pad::port_preference(1).state, pad::PortPreference::State::None) << "B's old port";
    EXPECT_FALSE(pad::set_port_controller(4, source(a)));
    // The keyboard has no controller identity to store. The refused call must leave the port's
    // wish as it was.
    EXPECT_FALSE(pad::set_port_controller(2, kiln::input::keyboard_source().id));
    EXPECT_EQ(pad::port_preference(2).state, pad::PortPreference::State::None);
}

TEST_F(Ports, IdenticalControllersKeepTheirPortOtherwiseTheLowerSourceWins) {
    VirtualPad& first = attach(PadDesc("Twin", 0x3333, 0x0003));
    VirtualPad& second = attach(PadDesc("Twin", 0x3333, 0x0003));
    // The rest of the test depends on a tie: with equal GUIDs and no serials, both pads score 2
    // against any wish made from either.
    ASSERT_EQ(pad::controller_identity(source(first))->guid, pad::controller_identity(source(second))->guid);
    ASSERT_TRUE(pad::set_port_controller(0, source(second)));
    EXPECT_EQ(pad::port_controller(0), source(second)) << "both score 2: the port keeps the one it has";
    // The second twin is held by port 0, so the automatic port gets the one left over.
    pad::set_port_auto(1);
    EXPECT_THAT(assigned(), ElementsAre(source(second), source(first), 0u, 0u));
    // Without a current one, the lower source id.
    pad::detail::reset_profiles();
    // The same wish as the pin, but on a reset store where port 0 holds nothing yet. With no
    // current controller to keep, the tie goes to the pad attached first.
    pad::detail::set_legacy_preference(0, {pad::PortPreference::State::Controller, *pad::controller_identity(source(second))});
    EXPECT_EQ(pad::port_controller(0), source(first));
}

TEST_F(Ports, AStoredPreferenceFindsItsControllerInALaterRun) {
    // Makes port 1 automatic so that B has a port before it is pinned there.
    pad::set_port_auto(1);
    {
        // The inner scope ends these references before TearDown destroys the pads they refer to.
        VirtualPad& a = attach(PadDesc("Pad A", 0x1111, 0x0001));
        VirtualPad& b = attach(PadDesc("Pad B", 0x2222, 0x0002));
        ASSERT_EQ(pad::port_controller(0), source(a));
        ASSERT_TRUE(pad::set_port_controller(1, source(b)));
    }
    // Copies, because the store they come from is reset for the second run. Port 0's wish is Auto
    // and port 1's names B.
    const pad::PortPreference stored = pad::port_preference(1);
    const pad::PortPreference first = pad::port_preference(0);
    // A new run: no controllers, a fresh store given the saved wishes, and the controllers plugged in reversed.
    TearDown();
    SetUp();
    pad::detail::set_legacy_preference(0, first);
    pad::detail::set_legacy_preference(1, stored);
    // B, plugged in first, is still the pinned port's and never the automatic one's.
    VirtualPad& b = attach(PadDesc("Pad B", 0x2222, 0x0002));
    // Arriving alone, B could have gone to automatic port 0. The wish on port 1 claims it first,
    // so port 0 stays empty until A comes.
    EXPECT_EQ(pad::port_controller(1), source(b));
    EXPECT_EQ(pad::port_controller(0), 0u);
    VirtualPad& a = attach(PadDesc("Pad A", 0x1111, 0x0001));
    EXPECT_EQ(pad::port_controller(0), source(a));
    EXPECT_EQ(pad::port_controller(1), source(b));
    // Player indices follow the ports and not the order of arrival, so B has 1 although it came
    // first.
    EXPECT_EQ(kiln::gamepad::player_index(b.id), 1);
    EXPECT_EQ(kiln::gamepad::player_index(a.id), 0);
}

TEST_F(Ports, AdapterControllersAreToldApartByPort) {
    VirtualPad& one = attach(PadDesc("GameCube Adapter", 0x057E, 0x0337));
    VirtualPad& two = attach(PadDesc("GameCube Adapter", 0x057E, 0x0337));
    // Controllers on one adapter share their GUID, so the pin also stores the port number in the
    // identity. Here that is 2.
    ASSERT_TRUE(pad::set_port_controller(2, source(two)));
    const pad::PortPreference wish = pad::port_preference(2);
    ASSERT_TRUE(wish.identity.port.has_value());
    EXPECT_EQ(*wish.identity.port, 2u);
    // Saved for port 2, the identity matches only while port 2 is decided.
    pad::detail::reset_profiles();
    // Port 0 is automatic by default and would take one of the two pads before ports 1 and 2 are
    // looked at.
    pad::detail::set_legacy_preference(0, {pad::PortPreference::State::None, {}});
    // Ports 1 and 2 get the same wish. While port 1 is decided, the candidates count as being on
    // port 1, which differs from the stored 2 and scores 0. On port 2 the numbers agree and both
    // pads match.
    pad::detail::set_legacy_preference(1, wish);
    pad::detail::set_legacy_preference(2, wish);
    EXPECT_EQ(pad::port_controller(1), 0u);
    EXPECT_EQ(pad::port_controller(2), source(one)) << "the lower source of the two";
}

// ---------------------------------------------------------------------------------------------------------------
// Profiles

class Profiles : public input_test::PadTest {
protected:
    // The registered control ids. Bindings and lookups use these, while the profile's own map is
    // keyed by names such as kiln.pad.a.
    const pad::Controls& c = pad::controls();
};

TEST_F(Profiles, KeyboardDefaultsOverlaidByTheProfile) {
    // Defaults lie underneath and the profile on top, control by control: a control with an entry
    // in the profile uses that list, even an empty one, and a control without an entry falls back
    // to the default.
    pad::set_default_keyboard_bindings(0, {bind(key(SDL_SCANCODE_X), c.a), bind(key(SDL_SCANCODE_Z), c.b),
                                           bind(button(0), c.y)});
    const std::vector<bd::Binding> a = pad::bindings_for_control(keyboard(0), c.a);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].control, c.a);
    EXPECT_EQ(a[0].input.code, uint32_t{SDL_SCANCODE_X});
    EXPECT_THAT(pad::bindings_for_control(keyboard(0), c.y), IsEmpty()) << "a gamepad button is no keyboard default";
    EXPECT_THAT(pad::bindings_for_control(keyboard(1), c.a), IsEmpty());

    // A second registration replaces the control's defaults and keeps the others.
    pad::set_default_keyboard_bindings(0, {bind(key(SDL_SCANCODE_C), c.a)});
    // SDL's scancode for C is 6 and for Z 29, hence k6 and k29.
    EXPECT_THAT(inputs(pad::bindings_for_control(keyboard(0), c.a)), ElementsAre("k6"));
    EXPECT_THAT(inputs(pad::bindings_for_control(keyboard(0), c.b)), ElementsAre("k29"));

    ASSERT_TRUE(pad::set_binding(keyboard(0), "kiln.pad.a", {}));
    EXPECT_THAT(pad::bindings_for_control(keyboard(0), c.a), IsEmpty()) << "an empty list clears the control";
    // Resetting removes the profile's entries, so the defaults show through again. Clearing, two
    // lines on, hides them for every control, including B, which was not touched before.
    pad::reset_to_defaults(keyboard(0));
    EXPECT_THAT(inputs(pad::bindings_for_control(keyboard(0), c.a)), ElementsAre("k6"));
    pad::clear_bindings(keyboard(0));
    EXPECT_THAT(pad::bindings_for_control(keyboard(0), c.a), IsEmpty());
    EXPECT_THAT(pad::bindings_for_control(keyboard(0), c.b), IsEmpty());
    ASSERT_NE(pad::profile(keyboard(0)), nullptr);
    EXPECT_THAT(pad::profile(keyboard(0))->bindings["kiln.pad.b"], IsEmpty());
    EXPECT_EQ(pad::profile(keyboard(4)), nullptr);
}

TEST_F(Profiles, BindingsAreValidatedForTheirTarget) {
    VirtualPad& p = attach(PadDesc("Generic", 0x1234, 0x5678));
    const uint64_t s = source(p);
    // 1 is the first dead zone refused; it would leave no part of the axis that gives a value.
    bd::Binding dead = bind(axis(0));
    dead.deadZone = 1.0f;
    bd::Binding held = bind(button(1));
    // A held condition is an input of its own with its own level, and it has to belong to the same
    // target as the binding. The button itself would be accepted here, so the key is what gets
    // this one refused.
    held.held.push_back({key(4), 0.5f});
    bd::Binding nan = bind(button(1));
    nan.scale = std::numeric_limits<float>::quiet_NaN();
    // Keyboard targets take keys and mouse buttons, controller targets take gamepad buttons and
    // axes. SDL 3 counts 512 scancodes, 26 gamepad buttons and 6 axes from 0, so codes 512, 26 and
    // 6 are the first past the end. The mouse has an identity to no more extent than the keyboard,
    // so it cannot be a controller target.
    const struct {
        const char* what;
        pad::ProfileTarget target;
        bd::Binding binding;
        bool stored;
    } cases[] = {
        {"a key on a controller", controller(s), bind(key(4)), false},
        {"a button on a keyboard", keyboard(0), bind(button(0)), false},
        {"a mouse button on a keyboard", keyboard(0), bind({0, 3, 0, bd::PhysicalInput::MouseButton}), true},
        {"mouse button 33", keyboard(0), bind({0, 33, 0, bd::PhysicalInput::MouseButton}), false},
        {"scancode 512", keyboard(0), bind(key(512)), false},
        {"gamepad button 26", controller(s), bind(button(26)), false},
        {"axis 6", controller(s), bind(axis(6)), false},
        {"axis direction 3", controller(s), bind(axis(1, 3)), false},
        {"negative half of axis 5", controller(s), bind(axis(5, bd::PhysicalInput::Negative)), true},
        {"dead zone 1", controller(s), dead, false},
        {"a held key on a controller", controller(s), held, false},
        {"a scale that is not a number", controller(s), nan, false},
        {"a controller without an identity", controller(kiln::input::mouse_source().id), bind(button(0)), false},
    };
    // The loop variable hides the fixture's c, the control ids, which is why the control is given
    // by name.
    for (const auto& c : cases) EXPECT_EQ(pad::set_binding(c.target, "kiln.pad.a", {c.binding}), c.stored) << c.what;
    EXPECT_TRUE(pad::set_binding(controller(s), "kiln.pad.a", {})) << "an empty list clears";
    // The typed 999 picks the overload that takes a control id. An empty list does not excuse an
    // unknown control.
    EXPECT_FALSE(pad::set_binding(controller(s), uint64_t{999}, {})) << "an unregistered control";
}

TEST_F(Profiles, SettingsAreCheckedFieldByField) {
    // Comparing bits pins the defaults exactly, so a constant rewritten as a nearby decimal is
    // noticed.
    EXPECT_EQ(std::bit_cast<uint32_t>(pad::ProfileSettings{}.leftStickDeadZone), 0x3E7A01F4u);
    EXPECT_EQ(std::bit_cast<uint32_t>(pad::ProfileSettings{}.rightTriggerThreshold), 0x3F735FE7u);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Each row changes one field through a member pointer and leaves the rest at their defaults,
    // so a refusal can be blamed on that field. Dead zones run from 0 up to but not including 1,
    // while a trigger threshold may be 1. Negative zero passes since it compares equal to 0; NaN
    // and infinity are refused.
    const struct {
        const char* what;
        float pad::ProfileSettings::*field;
        float value;
        bool stored;
    } cases[] = {
        {"stick dead zone 1", &pad::ProfileSettings::leftStickDeadZone, 1.0f, false},
        {"stick dead zone just below 1", &pad::ProfileSettings::rightStickDeadZone, 0.999f, true},
        {"stick dead zone -0", &pad::ProfileSettings::leftStickDeadZone, -0.0f, true},
        {"stick dead zone negative", &pad::ProfileSettings::leftStickDeadZone, -0.1f, false},
        {"trigger threshold 1", &pad::ProfileSettings::leftTriggerThreshold, 1.0f, true},
        {"trigger threshold NaN", &pad::ProfileSettings::rightTriggerThreshold, nan, false},
        {"rumble above 1", &pad::ProfileSettings::rumbleIntensityHigh, 1.5f, false},
        {"rumble infinite", &pad::ProfileSettings::rumbleIntensityLow, std::numeric_limits<float>::infinity(), false},
    };
    for (const auto& c : cases) {
        pad::ProfileSettings s;
        s.*c.field = c.value;
        EXPECT_EQ(pad::set_settings(keyboard(0), s), c.stored) << c.what;
    }
    pad::ProfileSettings s;
    // Extension 2 is accepted and 3 is not. One bad field refuses the whole set of settings.
    s.wpadExtension = 3;
    EXPECT_FALSE(pad::set_settings(keyboard(0), s));
    s.wpadExtension = 2;
    s.useDeadzones = false;
    EXPECT_TRUE(pad::set_settings(keyboard(0), s));
    EXPECT_FALSE(pad::profile(keyboard(0))->settings.useDeadzones);
}

TEST_F(Profiles, ControllersOfOneModelShareOrCopyAProfile) {
    pad::clear_port(0);  // no port resolves the controllers' profiles before the test asks
    VirtualPad& first = attach(PadDesc("Twin", 0x3333, 0x0003));
    const uint64_t before = pad::detail::profile_generation();
    // Asking for the profile of a controller that has none creates it, so this lookup can change
    // the store and raise the generation.
    pad::Profile* profile = pad::profile(controller(source(first)));
    ASSERT_NE(profile, nullptr);
    EXPECT_GT(pad::detail::profile_generation(), before) << "a created profile";
    ASSERT_TRUE(pad::set_binding(controller(source(first)), "kiln.pad.a", {bind(button(3))}));
    pad::ProfileSettings settings;
    settings.rumbleIntensityLow = 0.25f;
    ASSERT_TRUE(pad::set_settings(controller(source(first)), settings));

    // The same GUID without a serial: the same profile.
    VirtualPad& twin = attach(PadDesc("Twin", 0x3333, 0x0003));
    EXPECT_EQ(pad::profile(controller(source(twin))), profile);
    // The same model under another name has another GUID: a new profile copied from the first.
    VirtualPad& other = attach(PadDesc("Twin Renamed", 0x3333, 0x0003));
    const std::string guid = pad::controller_identity(source(other))->guid;
    ASSERT_NE(guid, profile->identity.guid);
    // The copy takes over settings and bindings but carries the new controller's identity, so
    // later lookups by either GUID find their own profile.
    pad::Profile* copied = pad::profile(controller(source(other)));
    ASSERT_NE(copied, profile);
    EXPECT_EQ(copied->settings.rumbleIntensityLow, 0.25f);
    EXPECT_THAT(inputs(copied->bindings["kiln.pad.a"]), ElementsAre("b3"));
    EXPECT_EQ(copied->identity.guid, guid);

    // Finding a profile again moves it to the front but is no change.
    const uint64_t now = pad::detail::profile_generation();
    // The pointer taken at the start must still be good after another profile was added and the
    // order changed, so the store has to keep profiles at fixed addresses.
    EXPECT_EQ(pad::profile(controller(source(first))), profile);
    EXPECT_EQ(pad::detail::profile_generation(), now);
}

TEST_F(Profiles, NewProfilesEmulateTriggersExceptForGameCubeControllers) {
    // The adapter is recognised by vendor and product together, but product 0x2073 counts under
    // another vendor as well, as the last row shows. Four different models are used because a
    // second controller of the same model would copy an existing profile instead of getting fresh
    // settings.
    const struct {
        const char* name;
        uint16_t vendor, product;
        bool emulate;
    } cases[] = {
        {"Generic", 0x1234, 0x5678, true},
        {"GameCube Adapter", 0x057E, 0x0337, false},
        {"NSO GameCube", 0x057E, 0x2073, false},
        {"Other 2073", 0x0F0D, 0x2073, false},
    };
    for (const auto& c : cases) {
        VirtualPad& p = attach(PadDesc(c.name, c.vendor, c.product));
        ASSERT_NE(pad::profile(controller(source(p))), nullptr) << c.name;
        EXPECT_EQ(pad::profile(controller(source(p)))->settings.emulateTriggers, c.emulate) << c.name;
    }
}

TEST_F(Profiles, RebindStealsOrKeepsTheInput) {
    pad::set_default_keyboard_bindings(0, {bind(key(SDL_SCANCODE_X), c.a), bind(key(SDL_SCANCODE_Z), c.b),
                                           bind(key(SDL_SCANCODE_Q), c.trigger_l)});
    // Rebinding replaces A's own list, so X is gone from it. Keep lets B hold on to Z, and both
    // controls then answer to the same key.
    ASSERT_TRUE(pad::rebind(keyboard(0), c.a, key(SDL_SCANCODE_Z), pad::ConflictPolicy::Keep));
    EXPECT_THAT(inputs(pad::bindings_for_control(keyboard(0), c.a)), ElementsAre("k29"));
    EXPECT_THAT(inputs(pad::bindings_for_control(keyboard(0), c.b)), ElementsAre("k29"));
    // The control being asked about is left out of the answer although it has the key itself.
    EXPECT_THAT(pad::find_conflicts(keyboard(0), c.a, key(SDL_SCANCODE_Z)), ElementsAre(c.b));

    ASSERT_TRUE(pad::rebind(keyboard(0), c.a, key(SDL_SCANCODE_Z), pad::ConflictPolicy::Steal));
    EXPECT_THAT(inputs(pad::bindings_for_control(keyboard(0), c.a)), ElementsAre("k29"));
    EXPECT_THAT(pad::bindings_for_control(keyboard(0), c.b), IsEmpty()) << "B had no other binding";
    // B's emptied list has to stay in the profile as an entry. Without it, B would fall back to
    // its default and get Z back.
    EXPECT_THAT(pad::profile(keyboard(0))->bindings, ::testing::Contains(::testing::Key("kiln.pad.b")));

    // The digital and analog trigger of a side never conflict; any policy but Steal keeps.
    EXPECT_THAT(pad::find_conflicts(keyboard(0), c.l, key(SDL_SCANCODE_Q)), IsEmpty());
    // A policy value outside the enum is treated like Keep, so Q stays on the analog trigger, k20,
    // as well as going to X.
    ASSERT_TRUE(pad::rebind(keyboard(0), c.x, key(SDL_SCANCODE_Q), static_cast<pad::ConflictPolicy>(7)));
    EXPECT_THAT(inputs(pad::bindings_for_control(keyboard(0), c.trigger_l)), ElementsAre("k20"));
    // Rebinding checks the input against its target as set_binding does, and refuses unknown
    // controls too.
    EXPECT_FALSE(pad::rebind(keyboard(0), c.x, button(0), pad::ConflictPolicy::Steal));
    EXPECT_FALSE(pad::rebind(keyboard(0), 999, key(4), pad::ConflictPolicy::Steal));
}

TEST_F(Profiles, PortBindingSetsResolveSourcesDeadZonesAndEmulatedTriggers) {
    VirtualPad& p = attach(PadDesc("Generic", 0x1234, 0x5678));
    const uint64_t s = source(p);
    pad::set_default_keyboard_bindings(0, {bind(key(SDL_SCANCODE_X), c.a)});
    // Two inputs for the analog trigger, an axis and a button, to show which of them trigger
    // emulation copies to the digital L.
    bd::Binding trigger = bind(axis(4), c.trigger_l);
    trigger.deadZone = 0.1f;
    ASSERT_TRUE(pad::set_binding(controller(s), "kiln.pad.trigger_l", {trigger, bind(button(9))}));
    bd::Binding stick = bind(axis(0));
    // Differs from the profile's stick dead zone, so the check below can tell which of the two
    // ended up in the set.
    stick.deadZone = 0.3f;
    ASSERT_TRUE(pad::set_binding(controller(s), "kiln.pad.left_x", {stick}));

    const auto set = pad::detail::resolve_port(0);
    ASSERT_FALSE(set->bindings.empty());
    EXPECT_EQ(set->bindings[0].input.source, kiln::input::keyboard_source().id) << "keyboard bindings come first";
    EXPECT_EQ(set->bindings[0].control, c.a);
    // These point into the set's own bindings, so set has to stay alive while they are used.
    std::vector<const bd::Binding*> l, leftX, triggerL;
    for (const bd::Binding& b : set->bindings) {
        // Relies on the gamepad kinds coming last in the enum: this picks buttons and axes and
        // skips keys and mouse buttons.
        if (b.input.kind >= bd::PhysicalInput::GamepadButton) {
            EXPECT_EQ(b.input.source, s);
        }
        if (b.control == c.l) l.push_back(&b);
        if (b.control == c.left_x) leftX.push_back(&b);
        if (b.control == c.trigger_l) triggerL.push_back(&b);
    }
    ASSERT_EQ(l.size(), 1u) << "only the trigger's axis binding is copied to L";
    EXPECT_EQ(l[0]->input.code, 4u);
    // The copy on L gets the profile's threshold, which turns the analog pull into a digital
    // press.
    EXPECT_EQ(l[0]->threshold, pad::kDefaultTriggerThreshold);
    ASSERT_EQ(leftX.size(), 1u);
    EXPECT_EQ(leftX[0]->deadZone, pad::kDefaultStickDeadZone) << "the profile's stick dead zone";
    ASSERT_EQ(triggerL.size(), 2u);
    EXPECT_EQ(triggerL[0]->deadZone, 0.1f) << "trigger axes keep their own";

    pad::ProfileSettings settings;
    settings.useDeadzones = false;
    settings.emulateTriggers = false;
    ASSERT_TRUE(pad::set_settings(controller(s), settings));
    // The set has to be resolved again to show the new settings. With emulation off nothing is
    // copied to L, and with dead zones off the sticks get 0 in place of the profile's value.
    const auto off = pad::detail::resolve_port(0);
    for (const bd::Binding& b : off->bindings) {
        EXPECT_NE(b.control, c.l);
        if (b.control == c.left_x || b.control == c.right_y) {
            EXPECT_EQ(b.deadZone, 0.0f);
        }
    }
    // A port past the last resolves to an empty set and not to a null pointer.
    EXPECT_THAT(pad::detail::resolve_port(5)->bindings, IsEmpty());
    // Resolving the controller alone leaves out the keyboard; the one extra binding in the port's
    // set is the X key on A.
    EXPECT_EQ(pad::detail::resolve_controller(s)->bindings.size() + 1, off->bindings.size());
}

}  // namespace
