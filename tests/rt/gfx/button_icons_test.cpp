// The button-prompt images on SDL 3 virtual joysticks of each kind: the style and faces chosen from the setting,
// port 1's controller and its bindings, the registrations read back from the texture-replacement registry, the
// menu's glyph, the drawing of a button against a model of its formulas, and the preview files read by libpng.
// Several cases rest on what is done once per process (the preview, the hash switch, the first update): ctest
// runs every test in a process of its own.
#include "tests/kiln/input/pad_fixture.h"
#include "tests/support/prompt_model.h"

#include "kiln/input/bindings.h"
#include "kiln/texture/texture_replacement_internal.h"
#include "rt/gfx/button_icons.h"
#include "rt/gfx/button_icons_internal.h"
#include "rt/hw/si.h"
#include "rt/hw/vi.h"
#include "rt/input/input.h"
#include "rt/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

// The banner's composing, counted so the test sees when the prompts ask for it: the link wraps the prompts'
// call of rt::gfx::icons::composeBaked (tests/rt/gfx/CMakeLists.txt) and hands it on to the real one.
namespace {
// SetUp puts this back to 0, so each expectation is a running total within one test: 1 after the
// first style is shown, 2 after the next change of faces or style.
int s_composed = 0;
}
// With the linker's wrap option, a call to the mangled name goes to the __wrap_ symbol, and the
// __real_ symbol leads to the original. Both are extern "C" so that the compiler does not mangle
// them a second time. The part after the prefix has to stay the exact mangled name: a new
// namespace, name or parameter for composeBaked must be followed here and in the link options.
extern "C" void __real__ZN2rt3gfx5icons12composeBakedEv();
extern "C" void __wrap__ZN2rt3gfx5icons12composeBakedEv() {
    ++s_composed;
    __real__ZN2rt3gfx5icons12composeBakedEv();
}

namespace {

using input_test::PadDesc;
using input_test::VirtualPad;
using kiln::binding::Binding;
using kiln::binding::PhysicalInput;
using rt::settings::ButtonPrompts;
namespace icons = rt::gfx::icons;

// The hashes promptHash(0) to promptHash(3) give without the switch, in the order GameCube A, B,
// X, Y. They are written out so that a test can look up the registry without going through
// promptHash.
constexpr uint64_t kGameHashes[4] = {0x5327238285151b94, 0x3ca89f012e4cb21b, 0xf9af139ad390db09, 0xffd2bf4300eed61a};

// A name, then the USB vendor and product ids. The last two pads share the vendor id 0x057E but
// must come out differently under auto: one gets the Switch style, the other leaves the game's own
// images.
const PadDesc kXboxPad("Xbox 360 Controller", 0x045E, 0x028E);
const PadDesc kPlayStationPad("PS4 Controller", 0x054C, 0x09CC);
const PadDesc kSwitchPad("Pro Controller", 0x057E, 0x2009);
const PadDesc kGameCubePad("GameCube Adapter", 0x057E, 0x0337);

Binding bind(PhysicalInput::Kind kind, uint32_t code, uint32_t direction = PhysicalInput::FullAxis) {
    Binding b;
    b.input = {0, code, direction, uint8_t(kind)};
    return b;
}
// Codes 0 to 3 are SDL's south, east, west and north, which is also the order of the faces in
// kFaces. So button(2) is the west button and shows face 2, the X of the Xbox style.
Binding button(uint32_t code) { return bind(PhysicalInput::GamepadButton, code); }

// What the registry holds for a prompt texture.
struct Registered {
    // Tells a registration that was kept from one that was removed and made again with the same
    // contents.
    uint64_t id = 0;
    int32_t priority = 0;
    uint32_t width = 0, height = 0, mipCount = 0, format = 0;
    uint64_t size = 0;
    std::string label;
    // A copy of the image, so it can still be compared after the registry has dropped the entry.
    std::vector<uint8_t> bytes;
};
// Returns the entries for one source texture, or an empty list if the registry has none. The lock
// is held until the copies are made, because data points at memory the entry refers to.
std::vector<Registered> registered(uint64_t hash) {
    auto& r = kiln::texture::detail::registry();
    std::lock_guard lock(r.mutex);
    // The other values have to match what the prompts register under, not just the hash. With a
    // different key the look-up finds nothing, and the tests that expect no registration would
    // pass without showing anything.
    const kiln::texture::ReplacementKey key = kiln::texture::TextureSourceKey{hash, 0, 32, 32, 6, false};
    std::vector<Registered> out;
    const auto it = r.entriesByKey.find(key);
    if (it == r.entriesByKey.end()) return out;
    for (const auto& e : it->second) {
        const auto* data = static_cast<const uint8_t*>(e.data);
        out.push_back({e.id, e.priority, e.width, e.height, e.mipCount, e.format, e.size, e.label,
                       std::vector<uint8_t>(data, data + e.size)});
    }
    return out;
}

// Tests go through the same steps: attach a pad, poll() so that port 1 takes it, set bindings
// where they matter, then update(), which does the registering. A pad attached or detached without
// a poll() after it is not yet noted on port 1.
class ButtonIcons : public input_test::PadTest {
protected:
    void SetUp() override {
        PadTest::SetUp();
        // Settings, port assignment and input state are global to the process, so they are put
        // back to a known start before the test changes any of them.
        rt::settings::get() = {};
        rt::viSetRate(60);
        rt::siResetPorts();
        rt::input::detail::reset();
        rt::input::detail::initWithoutThread(true);
        s_composed = 0;
    }
    // The reverse of SetUp: the input state built on top of the base fixture is reset before the
    // base fixture goes.
    void TearDown() override {
        rt::input::detail::reset();
        PadTest::TearDown();
    }
    // One retrace's poll, which notes port 1's controller and its kind.
    static void poll() {
        // Pumped first, so that the poll after it already sees a pad attached or detached just
        // before.
        pump();
        rt::input::poll();
    }
    // 0 when no controller is on port 1.
    static uint64_t port1() { return kiln::pad::port_controller(0); }
    // The lists are in the order GameCube A, B, X, Y. Port 1 needs a controller, since the
    // bindings belong to it. A failed ASSERT leaves only this helper; the calling test goes on.
    static void setBindings(const std::array<std::vector<Binding>, 4>& lists) {
        const kiln::pad::Controls& c = kiln::pad::controls();
        const uint64_t controls[4] = {c.a, c.b, c.x, c.y};
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(kiln::pad::set_binding(controller(port1()), controls[i], lists[i]));
    }
    // The update, with the log lines it writes.
    static std::string update() {
        ::testing::internal::CaptureStderr();
        // Captured so that a test can check for silence as well: an empty string means the update
        // found nothing to change.
        rt::gfx::buttonIconsUpdate();
        return ::testing::internal::GetCapturedStderr();
    }
    // The face images registered for GameCube A, B, X, Y must be the style's faces at these positions.
    static void expectFaces(int style, std::array<int, 4> faces, const char* label) {
        // faces[i] is an index into kFaces[style], and i is the GameCube button. {0, 2, 1, 3}
        // therefore reads: A shows south, B west, X east, Y north.
        for (int i = 0; i < 4; ++i) {
            const std::vector<Registered> list = registered(icons::promptHash(i));
            // Exactly one entry: a change of faces has to take the old image out, not add a second
            // one beside it.
            ASSERT_EQ(list.size(), 1u) << "GameCube button " << i;
            const Registered& e = list[0];
            EXPECT_EQ(e.priority, 1000);
            EXPECT_EQ(e.width, 128u);
            EXPECT_EQ(e.height, 128u);
            EXPECT_EQ(e.mipCount, 1u);
            EXPECT_EQ(e.format, 70u);
            // 128 x 128 pixels of 4 bytes.
            EXPECT_EQ(e.size, 65536u);
            EXPECT_EQ(e.label, label);
            // This compares with the drawing code's own output, so it shows which face was chosen
            // and not that it is drawn correctly; the DrawButton tests check that against the
            // model. The plain truth check keeps image bytes out of the failure message.
            EXPECT_TRUE(e.bytes == icons::drawButton(icons::kFaces[style][faces[i]], style, 128))
                << "GameCube button " << i << " shows face " << faces[i];
        }
    }
    static void expectNothingRegistered() {
        for (int i = 0; i < 4; ++i) EXPECT_TRUE(registered(icons::promptHash(i)).empty()) << "GameCube button " << i;
    }
};

// The start counts as the GameCube style already. An update that arrives at the same style has
// nothing to remove, so it neither logs nor has the banner composed.
TEST_F(ButtonIcons, TheGameCubeStyleRegistersNothingAndAStartThereLogsNothing) {
    struct Case {
        const char* what;
        ButtonPrompts setting;
        const PadDesc* pad;
    };
    const Case cases[] = {
        {"the gamecube setting with an Xbox pad", ButtonPrompts::GameCube, &kXboxPad},
        {"auto with a GameCube pad", ButtonPrompts::Auto, &kGameCubePad},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rt::settings::get().button_prompts = c.setting;
        VirtualPad& pad = attach(*c.pad);
        poll();
        EXPECT_EQ(update(), "");
        expectNothingRegistered();
        EXPECT_EQ(rt::gfx::buttonGlyphForGcB(), 'B');
        EXPECT_EQ(s_composed, 0) << "nothing changed";
        // Port 1 has to be free again before the next case attaches its own pad.
        detach(pad);
        poll();
    }
}

TEST_F(ButtonIcons, SwitchingToTheGameCubeStyleRemovesTheRegistrations) {
    attach(kXboxPad);
    poll();
    // The names follow the GameCube order, not the pad's: GameCube B shows X because its default
    // binding is the west button, and GameCube X shows B, the east one.
    EXPECT_THAT(update(), ::testing::HasSubstr("button prompts: Xbox (GameCube A/B/X/Y show A X B Y)"));
    EXPECT_EQ(s_composed, 1);
    expectFaces(icons::kXbox, {0, 2, 1, 3}, "Xbox button");

    rt::settings::get().button_prompts = ButtonPrompts::GameCube;
    EXPECT_THAT(update(), ::testing::HasSubstr("button prompts: GameCube"));
    EXPECT_EQ(s_composed, 2) << "the banner goes back to the game's";
    expectNothingRegistered();
    EXPECT_EQ(update(), "") << "no change, no line";
}

// The first face button in a control's list decides the face; shoulders, Back and axes are passed
// over. A list without a face button falls back to that control's default.
TEST_F(ButtonIcons, FacesFollowTheBindingsOfPortOnesController) {
    attach(kXboxPad);
    poll();
    ASSERT_NE(port1(), 0u);
    struct Case {
        const char* what;
        std::array<std::vector<Binding>, 4> bindings;
        std::array<int, 4> faces;
        const char* names;
    };
    const Binding shoulder = button(SDL_GAMEPAD_BUTTON_LEFT_SHOULDER);
    // Axis 0 and button 4 sit just beside the face buttons' numbers.
    const Binding stick = bind(PhysicalInput::GamepadAxis, SDL_GAMEPAD_AXIS_LEFTX, PhysicalInput::Positive);
    // Neighbouring cases need different faces, because an update without a change logs nothing and
    // the check of the line would fail. In the third case the axis has code 0: taken for a button
    // it would give face 0, not the expected 3. In the last, A, B and X fall back to 0, 2 and 1,
    // while Y follows its binding to face 0.
    const Case cases[] = {
        {"south, west, east, north", {{{button(0)}, {button(2)}, {button(1)}, {button(3)}}}, {0, 2, 1, 3}, "A X B Y"},
        {"A bound east", {{{button(1)}, {button(2)}, {button(1)}, {button(3)}}}, {1, 2, 1, 3}, "B X B Y"},
        {"a shoulder, Back and an axis before a face button",
         {{{shoulder, button(SDL_GAMEPAD_BUTTON_BACK), stick, button(3)}, {button(2)}, {button(1)}, {button(3)}}},
         {3, 2, 1, 3},
         "Y X B Y"},
        {"a shoulder alone, so the default", {{{shoulder}, {stick}, {}, {button(0)}}}, {0, 2, 1, 0}, "A X B A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // No poll in between: the update reads the bindings as they are at that moment.
        setBindings(c.bindings);
        EXPECT_THAT(update(), ::testing::HasSubstr(std::string("GameCube A/B/X/Y show ") + c.names + ")"));
        expectFaces(icons::kXbox, c.faces, "Xbox button");
    }
}

// A fixed setting wins over the kind of pad, and auto follows the pad. The same GameCube pad that
// registers nothing under auto gets Switch images when the setting asks for them.
TEST_F(ButtonIcons, TheStyleFollowsTheSettingAndPortOnesKind) {
    struct Case {
        const char* what;
        ButtonPrompts setting;
        const PadDesc* pad;  // null: none on port 1
        int style;
        const char* label;
        char glyph;  // GameCube B shows the west face by default
    };
    // The west face differs by style: X for Xbox, the square, written 's', for PlayStation, and Y
    // for Switch. Without a controller, auto takes the Xbox style.
    const Case cases[] = {
        {"auto without a controller", ButtonPrompts::Auto, nullptr, icons::kXbox, "Xbox button", 'X'},
        {"auto with a PlayStation pad", ButtonPrompts::Auto, &kPlayStationPad, icons::kPlayStation,
         "PlayStation button", 's'},
        {"auto with a Switch pad", ButtonPrompts::Auto, &kSwitchPad, icons::kSwitch, "Switch button", 'Y'},
        {"playstation with an Xbox pad", ButtonPrompts::PlayStation, &kXboxPad, icons::kPlayStation,
         "PlayStation button", 's'},
        {"switch with a GameCube pad", ButtonPrompts::Switch, &kGameCubePad, icons::kSwitch, "Switch button", 'Y'},
        {"xbox with a PlayStation pad", ButtonPrompts::Xbox, &kPlayStationPad, icons::kXbox, "Xbox button", 'X'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rt::settings::get().button_prompts = c.setting;
        VirtualPad* pad = c.pad != nullptr ? &attach(*c.pad) : nullptr;
        poll();
        if (pad == nullptr) {
            // Makes sure the case really runs without a controller.
            ASSERT_EQ(port1(), 0u);
        } else {
            // The defaults for the default faces, whatever the controller's own set-up made of them.
            setBindings({{{button(0)}, {button(2)}, {button(1)}, {button(3)}}});
        }
        update();
        expectFaces(c.style, {0, 2, 1, 3}, c.label);
        EXPECT_EQ(rt::gfx::buttonGlyphForGcB(), c.glyph);
        // Detached and polled at the end of the case, so that the next pad becomes port 1's
        // controller.
        if (pad != nullptr) detach(*pad);
        poll();
    }
}

TEST_F(ButtonIcons, RegistrationsAreReplacedOnlyOnAChange) {
    attach(kXboxPad);
    poll();
    setBindings({{{button(0)}, {button(2)}, {button(1)}, {button(3)}}});
    update();
    std::array<uint64_t, 4> ids{};
    // at(0) throws if nothing is registered, which fails the test instead of reading past an empty
    // list.
    for (int i = 0; i < 4; ++i) ids[size_t(i)] = registered(kGameHashes[i]).at(0).id;
    EXPECT_EQ(update(), "");
    for (int i = 0; i < 4; ++i) EXPECT_EQ(registered(kGameHashes[i]).at(0).id, ids[size_t(i)]) << "kept";
    EXPECT_EQ(s_composed, 1);

    // Only GameCube A changes, from face 0 to face 1, yet the ids of the other three change as
    // well: the four images are replaced as a set.
    setBindings({{{button(1)}, {button(2)}, {button(1)}, {button(3)}}});
    EXPECT_THAT(update(), ::testing::HasSubstr("show B X B Y"));
    EXPECT_EQ(s_composed, 2);
    for (int i = 0; i < 4; ++i) {
        const std::vector<Registered> list = registered(kGameHashes[i]);
        ASSERT_EQ(list.size(), 1u) << "the old registration is gone";
        EXPECT_NE(list[0].id, ids[size_t(i)]);
    }
    // The index of the face now shown for GameCube A, 1 for east.
    EXPECT_EQ(icons::promptState().shown[0], 1);
    EXPECT_TRUE(icons::promptState().on);
}

TEST_F(ButtonIcons, PromptHashesComeFromTheTestSwitch) {
    // The values are hexadecimal with or without 0x: 11 is read as 0x11, not as eleven. The first
    // four belong to A, B, X and Y, the fifth to the banner. The switch has to be set before the
    // first use of a hash, since it is read once per process.
    ASSERT_EQ(setenv("CVN_PROMPT_HASHES", "11,0x22,33,44,55", 1), 0);
    EXPECT_EQ(icons::promptHash(0), 0x11u);
    EXPECT_EQ(icons::promptHash(1), 0x22u);
    EXPECT_EQ(icons::promptHash(3), 0x44u);
    EXPECT_EQ(icons::promptHash(icons::kBannerTexture), 0x55u);
    update();
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(registered(kGameHashes[i]).empty());
        // 0x11 times 1 to 4 gives 0x11, 0x22, 0x33 and 0x44, the four values from the switch. The
        // game's own hashes must stay empty at the same time.
        EXPECT_EQ(registered(0x11u * uint64_t(i + 1)).size(), 1u) << "GameCube button " << i;
    }
    unsetenv("CVN_PROMPT_HASHES");
}

TEST_F(ButtonIcons, AMalformedHashSwitchKeepsTheGamesHashes) {
    // The third value is no number. The valid 11 and 22 before it are not used either, so the
    // prompts never run on a mixture of both sets.
    ASSERT_EQ(setenv("CVN_PROMPT_HASHES", "11,22,zz,44", 1), 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(icons::promptHash(i), kGameHashes[i]);
    EXPECT_EQ(icons::promptHash(icons::kBannerTexture), 0x8ce44bb872a52261u);
    unsetenv("CVN_PROMPT_HASHES");
}

// --- Drawing, against a model of the formulas ------------------------------------------------------------------

using test_support::ModelPixel;
using test_support::modelByte;
using test_support::modelStrokes;
using test_support::Seg;
// Hands the model just the face's letter code and colour, so that the model does not depend on the
// types of the code it checks.
ModelPixel modelPixel(int style, const icons::Face& f, int n, int x, int y) {
    return test_support::modelButtonPixel(style, {f.code, f.r, f.g, f.b}, n, x, y);
}

TEST(DrawButton, EveryFaceMatchesTheModel) {
    for (int style = 0; style < 3; ++style) {
        for (const icons::Face& f : icons::kFaces[style]) {
            // 128 is the size that gets registered. 37 is odd, so the button's centre at 18.5
            // falls on the middle of a pixel, while at 128 it falls between pixels.
            for (int n : {128, 37}) {
                SCOPED_TRACE(std::string(icons::kStyleNames[style]) + " " + f.name + " at " + std::to_string(n));
                const std::vector<uint8_t> image = icons::drawButton(f, style, n);
                // Stops here on a wrong size, as the loops below index the whole image.
                ASSERT_EQ(image.size(), size_t(n) * n * 4);
                int worst = 0;
                for (int y = 0; y < n; ++y) {
                    for (int x = 0; x < n; ++x) {
                        const ModelPixel p = modelPixel(style, f, n, x, y);
                        const uint8_t* got = &image[(size_t(y) * n + x) * 4];
                        const int want[4] = {modelByte(p.c[0]), modelByte(p.c[1]), modelByte(p.c[2]), modelByte(p.a)};
                        // Outside R + 0.5 the pixel is clear black, exactly.
                        if (std::hypot(x + 0.5 - n / 2.0, y + 0.5 - n / 2.0) >= 0.47 * n + 0.5) {
                            // At n = 128 the radius is 60.16, so this holds from 60.66 pixels on.
                            // It is a check of its own because the tolerance of 1 below would let
                            // a stray value of 1 through.
                            ASSERT_EQ(got[0] | got[1] | got[2] | got[3], 0) << x << "," << y;
                        }
                        // Only the largest difference is kept, so a wrong image gives one failure
                        // and not thousands.
                        for (int i = 0; i < 4; ++i) worst = std::max(worst, std::abs(int(got[i]) - want[i]));
                    }
                }
                // The code draws in single precision, the model in double: a value on a rounding edge may differ.
                EXPECT_LE(worst, 1);
            }
        }
    }
}

TEST(DrawButton, StrokeCentresShowTheLetterColourAndTheRimItsFactor) {
    const int n = 128;
    for (int style = 0; style < 3; ++style) {
        for (const icons::Face& f : icons::kFaces[style]) {
            SCOPED_TRACE(std::string(icons::kStyleNames[style]) + " " + f.name);
            const std::vector<uint8_t> image = icons::drawButton(f, style, n);
            // The letter's colour in exact hundredths, as the faces give it: 0.70, 0.30, 0.90 and 0.10 make
            // halves (178.5 becomes 179).
            auto hundredths = [&](float v) { return style == 0 ? 97 : int(std::lround(v * 100)); };
            // The Xbox style puts the same 0.97 white letter on a coloured body; the other styles
            // colour the letter itself.
            const int letter[3] = {hundredths(f.r), hundredths(f.g), hundredths(f.b)};
            int centres = 0, rims = 0;
            for (const Seg& s : modelStrokes(f.code)) {
                // Steps of 1/8 are exact in binary, so t reaches 1.0 and each stroke gives nine
                // points, both ends included.
                for (double t = 0; t <= 1.0; t += 0.125) {
                    // The pixel whose centre lies nearest the stroke's middle line is wholly letter.
                    const int x = int(std::floor(n / 2.0 + (s.x0 + t * (s.x1 - s.x0)) * 0.46 * n));
                    // Stroke coordinates count in units of 0.46 n from the centre, with y
                    // downwards. At n = 128 a coordinate of 0.5 lies 29.44 pixels from 64, in
                    // pixel 93.
                    const int y = int(std::floor(n / 2.0 + (s.y0 + t * (s.y1 - s.y0)) * 0.46 * n));
                    const double dx = x + 0.5 - n / 2.0, dy = y + 0.5 - n / 2.0;
                    // Points less than a pixel from the button's edge, or outside it, are left
                    // out, as the edge affects the colour there.
                    if (std::hypot(dx, dy) > 0.47 * n - 1) continue;
                    const uint8_t* got = &image[(size_t(y) * n + x) * 4];
                    // Rounds in whole numbers, so no floating-point error enters: for 0.70, (255 *
                    // 70 + 50) / 100 is 179, and for 0.97 it is 247.
                    for (int i = 0; i < 3; ++i) EXPECT_EQ(got[i], (255 * letter[i] + 50) / 100) << x << "," << y;
                    EXPECT_EQ(got[3], 255);
                    ++centres;
                }
            }
            // Guards against a loop that skipped its points: at least nine must have been
            // compared.
            EXPECT_GT(centres, 8);
            // Along the right edge's inside, away from letter and highlight: the rim factor against the pixel
            // just within it.
            const int y = n / 2 + 8;
            // Walks outwards from the middle to the first fully opaque rim pixel and compares it
            // with its inner neighbour. Partly transparent pixels are passed over, because their
            // coverage would blur the comparison.
            for (int x = n / 2; x < n; ++x) {
                const ModelPixel p = modelPixel(style, f, n, x, y);
                if (!p.rim || p.a < 1) continue;
                const ModelPixel inner = modelPixel(style, f, n, x - 1, y);
                ASSERT_FALSE(inner.rim);
                const uint8_t* got = &image[(size_t(y) * n + x) * 4];
                const uint8_t* in = &image[(size_t(y) * n + x - 1) * 4];
                for (int i = 0; i < 3; ++i) {
                    EXPECT_NEAR(got[i], modelByte(p.c[i]), 1) << "rim at " << x;
                    // The limits are loose on purpose: they check the direction of the change,
                    // while the line above checks the value. Adding 0 turns the byte into an int,
                    // so a failure prints a number.
                    if (style == 0) EXPECT_LT(got[i] + 0, in[i] * 0.7) << "the Xbox rim darkens";
                    else EXPECT_GT(got[i] + 0, in[i] * 1.5) << "the dark body's rim brightens";
                }
                ++rims;
                break;
            }
            // Without this, a face whose rim was never found would pass unchecked.
            EXPECT_EQ(rims, 1);
        }
    }
}

TEST(DrawButton, ChannelsRoundHalvesAwayFromZero) {
    // Values whose product with 255 is exactly k + 0.5 in single precision: k even shows the rule (to-even would
    // keep k).
    int halves = 0;
    // For k = 2 the value is 2.5: away from zero gives 3, to-even gives 2. An odd k would give k +
    // 1 under both rules and show nothing.
    for (int k = 0; k < 255; k += 2) {
        const float v = (float(k) + 0.5f) / 255.0f;
        // The division rounds in single precision, so for some k the product misses the half.
        // Those are skipped, and the count below makes sure enough remain.
        if (255.0f * v != float(k) + 0.5f) continue;
        EXPECT_EQ(icons::channelByte(v), k + 1) << k;
        ++halves;
    }
    EXPECT_GT(halves, 10);
    EXPECT_EQ(icons::channelByte(-0.01f), 0);
    // 1.01 * 255 is 257.55, which must stop at 255; cut down to a byte it would wrap round to 1.
    EXPECT_EQ(icons::channelByte(1.01f), 255);
    EXPECT_EQ(icons::channelByte(0.97f), 247);
}

TEST(DrawButton, StrokesAreAbsentForOtherCodes) {
    EXPECT_TRUE(icons::letterStrokes('?').empty());
    EXPECT_EQ(icons::letterStrokes('o').size(), 48u);
    // Curves are made of short straight pieces. B has one run of 14 more than R, 32 strokes
    // against 18.
    EXPECT_EQ(icons::letterStrokes('B').size(), 4u + 14u + 14u);
    EXPECT_EQ(icons::letterStrokes('R').size(), 4u + 14u);
    // A face without strokes is the body and highlight alone: no pixel takes the letter's white.
    const icons::Face blank{0, '?', "blank", 0.30f, 0.72f, 0.22f};
    const std::vector<uint8_t> image = icons::drawButton(blank, icons::kXbox, 64);
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) {
            const ModelPixel p = modelPixel(0, blank, 64, x, y);
            for (int i = 0; i < 3; ++i) EXPECT_NEAR(image[(size_t(y) * 64 + x) * 4 + i], modelByte(p.c[i]), 1);
        }
    }
}

// --- Preview ------------------------------------------------------------------------------------------------

std::vector<uint8_t> readPng(const fs::path& path, uint32_t& w, uint32_t& h) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
    // Set between the two read calls: libpng converts to this layout, and PNG_IMAGE_SIZE below is
    // worked out from it.
    image.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> out(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.data(), 0, nullptr)) {
        png_image_free(&image);
        return {};
    }
    w = image.width;
    h = image.height;
    return out;
}

TEST_F(ButtonIcons, ThePreviewWritesTwelveFacesOnce) {
    // The process id keeps tests that run side by side out of each other's directory.
    const fs::path dir = fs::temp_directory_path() / ("cvn_button_preview_" + std::to_string(getpid()));
    fs::remove_all(dir);
    ASSERT_EQ(setenv("CVN_BUTTON_PREVIEW", dir.c_str(), 1), 0);
    rt::settings::get().button_prompts = ButtonPrompts::GameCube;  // the preview does not wait for a style
    update();
    const char* prefixes[3] = {"xbox_", "playstation_", "switch_"};
    int files = 0;
    for (int style = 0; style < 3; ++style) {
        for (const icons::Face& f : icons::kFaces[style]) {
            const fs::path file = dir / (std::string(prefixes[style]) + f.name + ".png");
            SCOPED_TRACE(file.string());
            uint32_t w = 0, h = 0;
            const std::vector<uint8_t> pixels = readPng(file, w, h);
            // Also catches a missing or unreadable file, which leaves the size at 0.
            ASSERT_EQ(w, 128u);
            ASSERT_EQ(h, 128u);
            int worst = 0;
            for (int y = 0; y < 128; ++y) {
                for (int x = 0; x < 128; ++x) {
                    const ModelPixel p = modelPixel(style, f, 128, x, y);
                    const int want[4] = {modelByte(p.c[0]), modelByte(p.c[1]), modelByte(p.c[2]), modelByte(p.a)};
                    for (int i = 0; i < 4; ++i) {
                        worst = std::max(worst, std::abs(int(pixels[(size_t(y) * 128 + x) * 4 + i]) - want[i]));
                    }
                }
            }
            EXPECT_LE(worst, 1) << "the model's pixels, as in DrawButton";
            ++files;
        }
    }
    EXPECT_EQ(files, 12);
    // Counts what is really in the directory: the loop above shows that the twelve expected files
    // exist, this shows that there are no others.
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++count;
    EXPECT_EQ(count, 12u);

    fs::remove_all(dir);
    // The style changes so that the second update has real work to do. The variable is still set,
    // so a directory that came back would mean the preview had run again.
    rt::settings::get().button_prompts = ButtonPrompts::Xbox;
    update();
    EXPECT_FALSE(fs::exists(dir)) << "only at the first update";
    unsetenv("CVN_BUTTON_PREVIEW");
    fs::remove_all(dir);
}

}  // namespace
