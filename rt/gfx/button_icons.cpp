// The button-prompt images: the style and faces chosen from the settings and port 1's controller, each face drawn
// from vector strokes and registered over the game's GameCube prompt textures, and the preview files.
#include "rt/gfx/button_icons.h"

#include "kiln/input/bindings.h"
#include "kiln/input/profiles.h"
#include "kiln/texture/texture_replacement.h"
#include "rt/gfx/button_icons_internal.h"
#include "rt/gfx/texture_dump.h"
#include "rt/input/input.h"
#include "rt/log.h"
#include "rt/settings.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <string>

namespace rt::gfx {
namespace icons {

// Rows are indexed by the style number and columns by the face position, which the first field of
// each entry repeats. A position therefore stays fixed while its label changes with the style:
// position 0 is A, cross or B. The character picks the strokes in letterStrokes, where case
// matters, since 'X' is the letter and 'x' the cross. The three floats are the face's red, green
// and blue, used for the body in the Xbox style and for the glyph in the other two.
const Face kFaces[3][4] = {
    {{0, 'A', "A", 0.30f, 0.72f, 0.22f},
     {1, 'B', "B", 0.86f, 0.18f, 0.16f},
     {2, 'X', "X", 0.13f, 0.45f, 0.90f},
     {3, 'Y', "Y", 0.96f, 0.76f, 0.10f}},
    {{0, 'x', "cross", 0.49f, 0.71f, 0.93f},
     {1, 'o', "circle", 0.95f, 0.38f, 0.40f},
     {2, 's', "square", 0.87f, 0.55f, 0.84f},
     {3, 't', "triangle", 0.26f, 0.82f, 0.70f}},
    {{0, 'B', "B", 0.95f, 0.96f, 0.98f},
     {1, 'A', "A", 0.95f, 0.96f, 0.98f},
     {2, 'Y', "Y", 0.95f, 0.96f, 0.98f},
     {3, 'X', "X", 0.95f, 0.96f, 0.98f}},
};

namespace {

// The game's prompt textures by GameCube button A, B, X, Y: content hash and the face shown without a binding.
struct Icon {
    uint64_t hash;
    const char* button;
    // A column of kFaces, not a letter: B's 2 shows X in the Xbox row, the square in the
    // PlayStation row and Y in the Switch row.
    int defaultFace;
};
// The order A, B, X, Y is shared with promptHash's indices, the buttons array in buttonIconsUpdate
// and shown[1] in buttonGlyphForGcB, so all of them must change together.
constexpr Icon kIcons[4] = {
    {0x5327238285151b94, "A", 0},
    {0x3ca89f012e4cb21b, "B", 2},
    {0xf9af139ad390db09, "X", 1},
    {0xffd2bf4300eed61a, "Y", 3},
};
constexpr uint64_t kBannerHash = 0x8ce44bb872a52261;

// Approximates the arc by straight chords whose ends lie on the circle, with angles in radians. As
// y grows downwards, -pi/2 is the top: the upper bowl of 'B' runs from y = -0.26 - 0.24 = -0.50 to
// -0.02, exactly where its two horizontal strokes end.
void arc(std::vector<Segment>& out, double cx, double cy, double r, double a0, double a1, int chords) {
    auto point = [&](int i) {
        const double t = a0 + (a1 - a0) * i / chords;
        return std::array<float, 2>{float(cx + r * std::cos(t)), float(cy + r * std::sin(t))};
    };
    for (int i = 0; i < chords; ++i) {
        const auto p = point(i), q = point(i + 1);
        out.push_back({p[0], p[1], q[0], q[1]});
    }
}

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

}  // namespace

float strokeDistance(const std::vector<Segment>& segments, float x, float y) {
    // With no segments this value comes back unchanged, far beyond any stroke width, so an unknown
    // glyph leaves the button blank.
    float best = 1e9f;
    for (const Segment& s : segments) {
        const float vx = s.x1 - s.x0, vy = s.y1 - s.y0;
        const float len2 = vx * vx + vy * vy;
        // Projects the point onto the segment and clamps to its ends, which gives strokes round
        // caps. For a segment from (0,0) to (1,0) and the point (2,0), t is 2, clamped to 1, and
        // the distance is 1. A segment of zero length counts as a point instead of dividing by
        // zero.
        const float t = len2 > 0.0f ? std::clamp(((x - s.x0) * vx + (y - s.y0) * vy) / len2, 0.0f, 1.0f) : 0.0f;
        const float ex = s.x0 + t * vx - x, ey = s.y0 + t * vy - y;
        best = std::min(best, std::sqrt(ex * ex + ey * ey));
    }
    return best;
}

// Coordinates are centred on the button with y downwards and stay within about half a unit of the
// centre; drawButton multiplies them by its scale. The strokes have no width here, as drawButton
// adds it through the distance.
std::vector<Segment> letterStrokes(char code) {
    constexpr double kHalfPi = std::numbers::pi / 2;
    std::vector<Segment> s;
    switch (code) {
    case 'A':
        s = {{-0.40f, 0.50f, 0.00f, -0.50f}, {0.00f, -0.50f, 0.40f, 0.50f}, {-0.24f, 0.19f, 0.24f, 0.19f}};
        break;
    case 'B':
        s = {{-0.29f, -0.50f, -0.29f, 0.50f},
             {-0.29f, -0.50f, 0.04f, -0.50f},
             {-0.29f, -0.02f, 0.07f, -0.02f},
             {-0.29f, 0.50f, 0.07f, 0.50f}};
        arc(s, 0.04, -0.26, 0.24, -kHalfPi, kHalfPi, 14);
        arc(s, 0.07, 0.24, 0.26, -kHalfPi, kHalfPi, 14);
        break;
    case 'R':
        s = {{-0.29f, -0.50f, -0.29f, 0.50f},
             {-0.29f, -0.50f, 0.04f, -0.50f},
             {-0.29f, 0.00f, 0.04f, 0.00f},
             {0.02f, 0.00f, 0.32f, 0.50f}};
        arc(s, 0.04, -0.25, 0.25, -kHalfPi, kHalfPi, 14);
        break;
    case 'X': s = {{-0.33f, -0.50f, 0.33f, 0.50f}, {0.33f, -0.50f, -0.33f, 0.50f}}; break;
    case 'Y':
        s = {{-0.34f, -0.50f, 0.00f, 0.03f}, {0.34f, -0.50f, 0.00f, 0.03f}, {0.00f, 0.03f, 0.00f, 0.50f}};
        break;
    case 'x': s = {{-0.43f, -0.43f, 0.43f, 0.43f}, {0.43f, -0.43f, -0.43f, 0.43f}}; break;
    case 'o': arc(s, 0.0, 0.0, 0.45, 0.0, 2 * std::numbers::pi, 48); break;
    case 's':
        s = {{-0.4f, -0.4f, 0.4f, -0.4f}, {0.4f, -0.4f, 0.4f, 0.4f}, {0.4f, 0.4f, -0.4f, 0.4f}, {-0.4f, 0.4f, -0.4f, -0.4f}};
        break;
    case 't': s = {{0.0f, -0.5f, 0.5f, 0.36f}, {0.5f, 0.36f, -0.5f, 0.36f}, {-0.5f, 0.36f, 0.0f, -0.5f}}; break;
    default: break;
    }
    return s;
}

// Colours are not premultiplied, so the mix is divided by the resulting alpha. Alpha 0.5 over a
// pixel of alpha 0.5 gives 0.75, with the new colour weighing 0.5 / 0.75, or two thirds.
void compositeOver(Pixel& p, float r, float g, float b, float alpha) {
    const float gamma = alpha + (1.0f - alpha) * p.a;
    // Both layers are fully transparent here, and the divisions below would be by zero.
    if (gamma <= 0.0f) return;
    const float below = (1.0f - alpha) * p.a;
    p.r = (alpha * r + below * p.r) / gamma;
    p.g = (alpha * g + below * p.g) / gamma;
    p.b = (alpha * b + below * p.b) / gamma;
    p.a = gamma;
}

uint8_t channelByte(float v) {
    if (v < 0.0f) return 0;
    if (v > 1.0f) return 255;
    return static_cast<uint8_t>(std::lround(255.0f * v));
}

// Each pixel is worked out on its own from distances, in the order body, highlight, glyph shadow,
// glyph. All measures are fractions of the size: at 128 the radius is 60.16, the rim starts at
// 54.4 and a Switch or Xbox stroke is 8.192 to either side of its centre line.
std::vector<uint8_t> drawButton(const Face& face, int style, int size) {
    const float n = float(size);
    const float c = n / 2, radius = 0.47f * n, rimFrom = radius - 0.045f * n, scale = 0.46f * n;
    const float half = (style == kPlayStation ? 0.056f : 0.064f) * n;
    const float shadowX = 0.012f * n, shadowY = 0.022f * n;
    const bool xbox = style == kXbox;
    const std::array<float, 3> faceColour{face.r, face.g, face.b};
    const std::array<float, 3> body = xbox ? faceColour : std::array<float, 3>{0.16f, 0.16f, 0.18f};
    const std::array<float, 3> letter = xbox ? std::array<float, 3>{0.97f, 0.97f, 0.97f} : faceColour;
    const std::array<float, 3> shadow =
        xbox ? std::array<float, 3>{face.r * 0.25f, face.g * 0.25f, face.b * 0.25f} : std::array<float, 3>{0, 0, 0};
    // A factor on the shade: it darkens the rim of the coloured Xbox body but brightens that of
    // the near-black one, where a darker rim would hardly show.
    const float rim = xbox ? 0.62f : 2.3f;
    const float highlight = xbox ? 0.28f : 0.18f;
    const std::vector<Segment> strokes = letterStrokes(face.code);

    std::vector<uint8_t> out(size_t(size) * size_t(size) * 4, 0);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const float dx = float(x) + 0.5f - c, dy = float(y) + 0.5f - c;
            const float w = std::sqrt(dx * dx + dy * dy);
            // Coverage falls from 1 at half a pixel inside the radius to 0 at half a pixel
            // outside, which smooths the edge. The later layers are multiplied by it so that they
            // fade out with the disc.
            const float a = clamp01(radius - w + 0.5f);
            if (a <= 0.0f) continue;
            // Lit from above: 0.98 at the top edge, 1.0 in the centre and 0.66 at the bottom edge,
            // before the rim factor.
            float shade = std::clamp(0.82f - 0.16f * dy / radius + 0.18f * (1.0f - w / radius), 0.55f, 1.15f);
            if (w > rimFrom) shade *= rim;
            Pixel p{std::min(1.0f, shade * body[0]), std::min(1.0f, shade * body[1]), std::min(1.0f, shade * body[2]), a};

            // An ellipse centred 0.42 radius above the middle and just as tall to either side, so
            // the gloss ends at the button's centre line.
            const float hx = dx / (0.78f * radius), hy = (dy + 0.42f * radius) / (0.42f * radius);
            const float e = 1.0f - (hx * hx + hy * hy);
            if (e > 0.0f) compositeOver(p, 1.0f, 1.0f, 1.0f, std::min(e, 1.0f) * highlight * a);

            // Sampling at a point shifted up and left makes the shadow appear down and to the
            // right of the glyph.
            const float ds = strokeDistance(strokes, (dx - shadowX) / scale, (dy - shadowY) / scale);
            // The distance is scaled back to pixels before the comparison, so the soft edge is one
            // pixel wide at every image size.
            const float k = clamp01(half - ds * scale + 0.5f);
            if (k > 0.0f) compositeOver(p, shadow[0], shadow[1], shadow[2], 0.55f * k * a);

            const float dl = strokeDistance(strokes, dx / scale, dy / scale);
            const float m = clamp01(half - dl * scale + 0.5f);
            if (m > 0.0f) compositeOver(p, letter[0], letter[1], letter[2], m * a);

            uint8_t* o = &out[(size_t(y) * size_t(size) + size_t(x)) * 4];
            o[0] = channelByte(p.r);
            o[1] = channelByte(p.g);
            o[2] = channelByte(p.b);
            o[3] = channelByte(p.a);
        }
    }
    return out;
}

// Indices 0 to 3 are the prompts and 4 the banner; any other gives 0. The environment variable is
// read on the first call only, so later changes to it have no effect.
uint64_t promptHash(int texture) {
    static const std::array<uint64_t, 5> hashes = [] {
        std::array<uint64_t, 5> h{kIcons[0].hash, kIcons[1].hash, kIcons[2].hash, kIcons[3].hash, kBannerHash};
        const char* v = getenv("CVN_PROMPT_HASHES");
        if (v == nullptr || *v == 0) return h;
        // Starts as a copy of the defaults, so a list of four hashes keeps the default banner.
        std::array<uint64_t, 5> given = h;
        size_t count = 0;
        bool sound = true;
        for (const char* p = v; sound; ++p) {
            char* end = nullptr;
            const unsigned long long hash = strtoull(p, &end, 16);
            // Each entry needs at least one digit, a comma or the end after it, and a free place.
            // A trailing comma fails too, as the next entry is then empty, and one bad entry
            // discards the whole list.
            sound = end != p && (*end == ',' || *end == 0) && count < given.size();
            if (sound) given[count++] = hash;
            if (!sound || *end == 0) break;
            p = end;
        }
        if (!sound || count < 4) {
            logf("gfx", "button prompts: CVN_PROMPT_HASHES '%s' ignored (four or five hexadecimal hashes)", v);
            return h;
        }
        logf("gfx", "button prompts: the prompt textures are %016llx %016llx %016llx %016llx, the banner %016llx",
             (unsigned long long)given[0], (unsigned long long)given[1], (unsigned long long)given[2],
             (unsigned long long)given[3], (unsigned long long)given[4]);
        return given;
    }();
    return texture >= 0 && texture < 5 ? hashes[size_t(texture)] : 0;
}

std::mutex& promptMutex() {
    static std::mutex m;
    return m;
}

PromptState& promptState() {
    static PromptState s;
    return s;
}

}  // namespace icons

namespace {

using namespace icons;

constexpr int32_t kPromptPriority = 1000;
constexpr uint32_t kImageSize = 128;
constexpr uint32_t kHostRgba8 = 70;
constexpr const char* kLabels[3] = {"Xbox button", "PlayStation button", "Switch button"};
constexpr const char* kPreviewPrefixes[3] = {"/xbox_", "/playstation_", "/switch_"};

// The face images by style and face position, drawn on first use; registrations point into them.
std::vector<uint8_t> s_pixels[3][4];
std::vector<kiln::texture::ReplacementRegistration> s_registered;
bool s_previewed = false;

// An image is drawn once and not resized afterwards, so the pointer a registration takes from it
// stays valid.
const std::vector<uint8_t>& facePixels(int style, int face) {
    std::vector<uint8_t>& image = s_pixels[style][face];
    if (image.empty()) image = drawButton(kFaces[style][face], style, int(kImageSize));
    return image;
}

void writePreview() {
    const char* folder = getenv("CVN_BUTTON_PREVIEW");
    if (folder == nullptr || *folder == 0) return;
    for (int style = 0; style < 3; ++style) {
        for (int face = 0; face < 4; ++face) {
            const std::string path = std::string(folder) + kPreviewPrefixes[style] + kFaces[style][face].name + ".png";
            texdump::writePng(path, kImageSize, kImageSize, facePixels(style, face).data());
        }
    }
}

// An explicit style wins over the controller; only without one does port 1 decide, with Xbox as
// the fallback. When `on` comes out false the returned style means nothing and the caller
// overwrites it.
int chooseStyle(bool& on) {
    const settings::ButtonPrompts setting = settings::get().button_prompts;
    on = !(setting == settings::ButtonPrompts::GameCube ||
           (setting == settings::ButtonPrompts::Auto && input::port1GameCube()));
    switch (setting) {
    case settings::ButtonPrompts::Xbox: return kXbox;
    case settings::ButtonPrompts::PlayStation: return kPlayStation;
    case settings::ButtonPrompts::Switch: return kSwitch;
    default: break;
    }
    if (input::port1PlayStation()) return kPlayStation;
    if (input::port1NintendoSwitch()) return kSwitch;
    return kXbox;
}

// The face position the player's bindings give a GameCube button: its first binding to a face button.
int boundFace(uint64_t controller, uint64_t control, int fallback) {
    if (controller == 0) return fallback;
    const kiln::pad::ProfileTarget target{kiln::pad::ProfileTarget::Kind::Controller, controller};
    for (const kiln::binding::Binding& b : kiln::pad::bindings_for_control(target, control)) {
        // Codes 0 to 3 are used directly as columns of kFaces; bindings to other inputs are passed
        // over.
        if (b.input.kind == kiln::binding::PhysicalInput::GamepadButton && b.input.code <= 3) return int(b.input.code);
    }
    return fallback;
}

}  // namespace

void buttonIconsUpdate() {
    if (!s_previewed) {
        s_previewed = true;
        writePreview();
    }
    PromptState next;
    next.style = chooseStyle(next.on);
    if (next.on) {
        const kiln::pad::Controls& controls = kiln::pad::controls();
        const uint64_t buttons[4] = {controls.a, controls.b, controls.x, controls.y};
        const uint64_t controller = kiln::pad::port_controller(0);
        for (int i = 0; i < 4; ++i) next.shown[i] = boundFace(controller, buttons[i], kIcons[i].defaultFace);
    } else {
        // A fixed style keeps the off state equal to itself when the controller changes, so the
        // comparison below sees no difference.
        next.style = 0;
    }

    std::lock_guard lock(promptMutex());
    PromptState& state = promptState();
    // Unchanged prompts end here, which keeps repeated calls from registering the images and
    // logging again.
    if (state.on == next.on && state.style == next.style && std::equal(next.shown, next.shown + 4, state.shown)) {
        return;
    }
    kiln::texture::unregister_replacements(s_registered);
    s_registered.clear();
    state = next;
    // Runs after the new state is stored and with the prompt mutex held; the mutex is not
    // recursive, so nothing called from here may lock it.
    composeBaked();
    if (!state.on) {
        logf("gfx", "button prompts: GameCube");
        return;
    }
    for (int i = 0; i < 4; ++i) {
        const std::vector<uint8_t>& image = facePixels(state.style, state.shown[i]);
        const kiln::texture::TextureSourceKey key{promptHash(i), 0, 32, 32, 6, false};
        kiln::texture::RawTextureReplacement raw;
        raw.data = image.data();
        raw.size = image.size();
        raw.width = kImageSize;
        raw.height = kImageSize;
        raw.mipCount = 1;
        raw.format = kHostRgba8;
        raw.label = kLabels[state.style];
        s_registered.push_back(kiln::texture::register_replacement(key, raw, {kPromptPriority}));
    }
    const Face* faces = kFaces[state.style];
    logf("gfx", "button prompts: %s (GameCube A/B/X/Y show %s %s %s %s)", kStyleNames[state.style],
         faces[state.shown[0]].name, faces[state.shown[1]].name, faces[state.shown[2]].name, faces[state.shown[3]].name);
}

// Returns a kFaces code, not always a printable label: with the default face it is 'X', 's' or 'Y'
// by style, where 's' stands for the square.
char buttonGlyphForGcB() {
    std::lock_guard lock(promptMutex());
    const PromptState& state = promptState();
    return state.on ? kFaces[state.style][state.shown[1]].code : 'B';
}

}  // namespace rt::gfx
