/*
 * Keeps a list of the fingers on the screen, each tied to a control, and derives both the pad
 * input and the picture from it. touchEvent adds, moves and removes fingers, touchApply reads them
 * into the pad record, and touchDraw paints what shapes returns. They share the drawing area and
 * rebuild the same layout from it, so what is hit matches what is drawn. Nothing happens until
 * touchEvent has run once, because that call reads the switch.
 */
#include "rt/input/touch.h"

#include "kiln/core/kiln.h"
#include "rt/input/input_pending.h"
#include "rt/log.h"
#include "rt/menu/menu.h"

#include <SDL3/SDL.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

namespace rt::gfx {

namespace touch {
namespace {

// The target can change while the finger slides. ox and oy mean something only while it is kStick.
struct Finger {
    SDL_FingerID id = 0;
    int32_t target = kNone;
    float x = 0.0f, y = 0.0f;
    float ox = 0.0f, oy = 0.0f;  // the stick's centre for this finger
};

// Indexed by Target, so the order must follow that enum. The stick and menu entries are 0 because
// those targets press no pad button.
constexpr std::array<uint16_t, kTargets> kBits{0,      0x0100, 0x0200, 0x0400, 0x0800, 0x0010, 0x0040,
                                               0x0020, 0x1000, 0x0008, 0x0004, 0x0001, 0x0002, 0};
// Indexed by Target as well; shapes reads just the entries from kA to kStart and draws the arrows
// and menu bars as geometry.
constexpr std::array<const char*, kTargets> kLabels{"", "A", "B", "X", "Y", "Z", "L", "R", "START", "", "", "", "", ""};
constexpr SDL_Keycode kBackKey = 0x4000011a;  // the platform Back key, which opens the menu

bool s_read = false;  // CVN_TOUCH was read (at the first event)
bool s_enabled = false;
float s_w = 0.0f, s_h = 0.0f;
// In landing order, which decides between two stick fingers.
std::vector<Finger> s_fingers;

// Takes the window size while no area is known, such as before the first draw. Without a window
// the area stays zero, the layout's radii are zero and hit finds nothing.
void ensureArea() {
    if (s_w > 0.0f && s_h > 0.0f) return;
    SDL_Window* window = kiln_get_window();
    int w = 0, h = 0;
    if (window != nullptr && SDL_GetWindowSize(window, &w, &h)) {
        s_w = static_cast<float>(w);
        s_h = static_cast<float>(h);
    }
}

// The pointer goes into s_fingers, so it is valid only until that vector grows or shrinks.
Finger* find(SDL_FingerID id) {
    for (Finger& f : s_fingers) {
        if (f.id == id) return &f;
    }
    return nullptr;
}

// Halves away from zero, as the pad bytes are rounded.
int roundByte(float v) { return static_cast<int>(std::lround(v)); }

bool pressed(int32_t target) {
    return std::any_of(s_fingers.begin(), s_fingers.end(), [&](const Finger& f) { return f.target == target; });
}

// The last stick finger wins, matching touchApply, where a later finger overwrites the stick bytes
// of an earlier one.
const Finger* stickFinger() {
    const Finger* last = nullptr;
    for (const Finger& f : s_fingers) {
        if (f.target == kStick) last = &f;
    }
    return last;
}

constexpr std::array<uint8_t, 4> white(uint8_t a) { return {255, 255, 255, a}; }

}  // namespace

Layout layout(float w, float h) {
    // Sizes follow the shorter side, so the controls keep their proportions in either orientation.
    // For 1600 by 900, m is 900 and the margin t is 36, which puts the resting stick at (225, 675)
    // with radius 153.
    const float m = std::min(w, h);
    const float t = 0.04f * m;
    Layout l;
    auto& c = l.circles;
    c[kStick] = {t + 0.21f * m, h - t - 0.21f * m, 0.17f * m};
    const float ax = w - t - 0.28f * m, ay = h - t - 0.22f * m;
    c[kA] = {ax, ay, 0.105f * m};
    c[kB] = {ax - 0.19f * m, ay + 0.11f * m, 0.07f * m};
    c[kX] = {ax + 0.20f * m, ay - 0.06f * m, 0.07f * m};
    c[kY] = {ax - 0.05f * m, ay - 0.20f * m, 0.07f * m};
    c[kZ] = {ax + 0.20f * m, ay - 0.23f * m, 0.055f * m};
    c[kL] = {t + 0.10f * m, 0.32f * m, 0.075f * m};
    c[kR] = {w - t - 0.10f * m, 0.32f * m, 0.075f * m};
    c[kStart] = {w / 2.0f, t + 0.06f * m, 0.06f * m};
    const float dx = t + 0.36f * m, dy = 0.32f * m, step = 0.075f * m, dr = 0.042f * m;
    c[kUp] = {dx, dy - step, dr};
    c[kDown] = {dx, dy + step, dr};
    c[kLeft] = {dx - step, dy, dr};
    c[kRight] = {dx + step, dy, dr};
    c[kMenu] = {t + 0.05f * m, t + 0.05f * m, 0.045f * m};
    l.travel = 0.17f * m;
    l.knob = 0.075f * m;
    return l;
}

int32_t hit(const Layout& layout, float x, float y) {
    int32_t best = kNone;
    float bestRatio = 0.0f;
    for (int32_t i = kA; i < kTargets; ++i) {
        const Circle& c = layout.circles[i];
        // Skips the zero radii of an unknown area, which would divide by zero below.
        if (c.r <= 0.0f) continue;
        // Measuring in radii lets big controls reach further. At 1600 by 900, the point (1210,
        // 725) is 118 from A and 80 from B, yet A wins with 1.25 against 1.27.
        const float ratio = std::hypot(x - c.x, y - c.y) / c.r;
        if (ratio > 1.3f) continue;
        if (best == kNone || ratio < bestRatio) {  // strictly nearer, so the lower index keeps a tie
            best = i;
            bestRatio = ratio;
        }
    }
    return best;
}

std::vector<Shape> shapes() {
    std::vector<Shape> out;
    if (!s_enabled || menuOpen() || s_w <= 0.0f) return out;
    const Layout l = layout(s_w, s_h);
    const float R = l.travel;
    const auto circle = [&](Shape::Kind kind, float x, float y, float r, int segments, std::array<uint8_t, 4> colour,
                            float thickness = 0.0f) {
        Shape s;
        s.kind = kind;
        s.p[0] = x;
        s.p[1] = y;
        s.radius = r;
        s.segments = segments;
        s.colour = colour;
        s.thickness = thickness;
        out.push_back(std::move(s));
    };

    const Finger* stick = stickFinger();
    // A held stick is drawn around its own floating centre, a free one at its resting place.
    const float bx = stick != nullptr ? stick->ox : l.circles[kStick].x;
    const float by = stick != nullptr ? stick->oy : l.circles[kStick].y;
    circle(Shape::FilledCircle, bx, by, R, 48, white(22));
    circle(Shape::CircleOutline, bx, by, R, 48, white(90), std::max(0.03f * R, 1.5f));
    if (stick == nullptr) {
        circle(Shape::FilledCircle, bx, by, l.knob, 32, white(60));
    } else {
        float kx = stick->x - bx, ky = stick->y - by;
        const float d = std::hypot(kx, ky);
        // The knob stops at the rim even when the finger goes further, as the stick bytes do in
        // touchApply. The test also keeps a zero distance out of the division.
        if (d > R) {
            kx *= R / d;
            ky *= R / d;
        }
        circle(Shape::FilledCircle, bx + kx, by + ky, l.knob, 32, white(120));
    }

    for (int32_t i = kA; i < kTargets; ++i) {
        const Circle& c = l.circles[i];
        const bool down = pressed(i);
        const uint8_t alpha = down ? 110 : 34;
        std::array<uint8_t, 4> fill = white(alpha);
        if (i == kA) fill = {40, 200, 140, alpha};
        if (i == kB) fill = {230, 70, 70, alpha};
        circle(Shape::FilledCircle, c.x, c.y, c.r, 40, fill);
        circle(Shape::CircleOutline, c.x, c.y, c.r, 40, white(down ? 200 : 110), std::max(0.05f * c.r, 1.5f));
    }

    for (int32_t i = kA; i <= kStart; ++i) {
        const Circle& c = l.circles[i];
        Shape s;
        s.kind = Shape::Text;
        s.p[0] = c.x;
        s.p[1] = c.y;
        s.radius = (i == kStart ? 0.55f : 0.95f) * c.r;
        s.colour = white(200);
        s.text = kLabels[i];
        out.push_back(std::move(s));
    }

    // Each arrow: apex, then the two base corners.
    for (int32_t i = kUp; i <= kRight; ++i) {
        const Circle& c = l.circles[i];
        // s is the distance from centre to apex and half the base width; the base lies 0.6 of s on
        // the other side. Window y grows downwards, so the up arrow's apex subtracts s.
        const float s = 0.45f * c.r, b = 0.6f * s;
        Shape tri;
        tri.kind = Shape::Triangle;
        tri.colour = white(200);
        switch (i) {
        case kUp: tri.p = {c.x, c.y - s, c.x - s, c.y + b, c.x + s, c.y + b}; break;
        case kDown: tri.p = {c.x, c.y + s, c.x - s, c.y - b, c.x + s, c.y - b}; break;
        case kLeft: tri.p = {c.x - s, c.y, c.x + b, c.y - s, c.x + b, c.y + s}; break;
        default: tri.p = {c.x + s, c.y, c.x - b, c.y - s, c.x - b, c.y + s}; break;
        }
        out.push_back(std::move(tri));
    }

    const Circle& menu = l.circles[kMenu];
    for (const float k : {-0.35f, 0.0f, 0.35f}) {
        Shape line;
        line.kind = Shape::Line;
        line.p = {menu.x - 0.45f * menu.r, menu.y + k * menu.r, menu.x + 0.45f * menu.r, menu.y + k * menu.r, 0, 0};
        line.colour = {255, 255, 255, 210};
        line.thickness = std::max(0.1f * menu.r, 1.5f);
        out.push_back(std::move(line));
    }
    return out;
}

namespace detail {
void reset() {
    // Clearing s_read makes the next event read CVN_TOUCH again.
    s_read = s_enabled = false;
    s_w = s_h = 0.0f;
    s_fingers.clear();
}
void setArea(float w, float h) {
    // ensureArea leaves a positive size alone, but the next touchDraw within a frame replaces it
    // with ImGui's.
    s_w = w;
    s_h = h;
}
}  // namespace detail

}  // namespace touch

using namespace touch;

void touchEvent(const void* sdlEvent) {
    if (!s_read) {
        s_read = true;
        s_enabled = envFlag("CVN_TOUCH");
        if (s_enabled) logf("input", "touch controls on");
    }
    if (!s_enabled || sdlEvent == nullptr) return;
    const SDL_Event& e = *static_cast<const SDL_Event*>(sdlEvent);
    if (e.type != SDL_EVENT_FINGER_DOWN && e.type != SDL_EVENT_FINGER_MOTION && e.type != SDL_EVENT_FINGER_UP &&
        e.type != SDL_EVENT_FINGER_CANCELED) {
        return;
    }
    if (menuOpen()) {
        // Fingers held while the menu is open are forgotten, so they press nothing after it closes
        // until they lift and land again.
        s_fingers.clear();
        return;
    }
    ensureArea();
    const Layout l = layout(s_w, s_h);
    // SDL gives finger positions as fractions of the window, 0 to 1.
    const float x = e.tfinger.x * s_w, y = e.tfinger.y * s_h;
    const SDL_FingerID id = e.tfinger.fingerID;

    if (e.type == SDL_EVENT_FINGER_DOWN) {
        Finger f{id, hit(l, x, y), x, y, 0.0f, 0.0f};
        if (f.target == kMenu) {
            SDL_Event key{};
            key.type = SDL_EVENT_KEY_DOWN;
            key.key.key = kBackKey;
            key.key.down = true;
            // The menu gets its key directly rather than through the event queue. The finger is
            // not stored, so its later motion and release find no entry and do nothing.
            menuEvent(&key);
            s_fingers.clear();
            return;
        }
        // Controls were tested first, so the stick takes just the leftover space in the left half
        // below 45 percent of the height.
        if (f.target == kNone && x < s_w / 2.0f && y > 0.45f * s_h) {
            // The stick appears wherever the thumb lands in the lower left.
            f.target = kStick;
            // The centre is kept away from the edges so the stick has room to move. At 1600 by 900
            // a touch at (40, 880) gets the centre (91.8, 808.2), so it starts deflected and sends
            // (-43, -60).
            f.ox = std::clamp(x, 0.6f * l.travel, s_w / 2.0f);
            f.oy = std::clamp(y, 0.45f * s_h, s_h - 0.6f * l.travel);
        }
        // A repeated id replaces its old entry, which keeps one entry per finger.
        if (Finger* old = find(id)) *old = f;
        else s_fingers.push_back(f);
        return;
    }
    if (e.type == SDL_EVENT_FINGER_MOTION) {
        Finger* f = find(id);
        if (f == nullptr) return;
        f->x = x;
        f->y = y;
        // A button finger can slide onto another control or off them all, which releases the
        // first; it does not become a stick. A stick finger keeps its role until it lifts.
        if (f->target != kStick) {
            const int32_t target = hit(l, x, y);
            if (target != kMenu) f->target = target;  // sliding never opens the menu
        }
        return;
    }
    // Release and cancel both end here; an unknown id removes nothing.
    std::erase_if(s_fingers, [&](const Finger& f) { return f.id == id; });
}

bool touchApply(PADStatus* pad) {
    if (!s_enabled || pad == nullptr || menuOpen()) return false;
    ensureArea();
    const Layout l = layout(s_w, s_h);
    // Set even with no finger down, so port 1 reports no error while touch is on.
    pad->err = PAD_ERR_NONE;
    for (const Finger& f : s_fingers) {
        if (f.target == kStick) {
            const float vx = (f.x - f.ox) / l.travel, vy = (f.y - f.oy) / l.travel;
            // Inside the travel circle k is 1 and the values pass through; outside it k is the
            // length, so a pull of two radii to the right still gives 127 and the direction is
            // kept.
            const float k = std::max(std::hypot(vx, vy), 1.0f);
            pad->stickX = static_cast<int8_t>(roundByte(127.0f * vx / k));
            // Window y grows downwards while the pad's grows upwards, hence the minus sign.
            pad->stickY = static_cast<int8_t>(roundByte(-127.0f * vy / k));
        } else if (f.target >= kA && f.target <= kRight) {
            // Buttons are added to those already in the record, while the stick above replaces its
            // bytes. L and R also get a full analog pull to go with the click.
            pad->button |= kBits[f.target];
            if (f.target == kL) pad->triggerL = 255;
            if (f.target == kR) pad->triggerR = 255;
        }
    }
    return true;
}

void touchDraw() {
    ImGuiContext* context = ImGui::GetCurrentContext();
    // ImGui's draw list may be used only between the start and end of a frame.
    if (context == nullptr || !context->WithinFrameScope) return;
    const ImVec2 size = ImGui::GetIO().DisplaySize;
    // The area follows the display before shapes runs, so the next touches are tested against the
    // layout just drawn.
    s_w = size.x;
    s_h = size.y;
    const std::vector<Shape> list = shapes();
    if (list.empty()) return;
    ImDrawList* draw = ImGui::GetForegroundDrawList();
    for (const Shape& s : list) {
        const ImU32 colour = IM_COL32(s.colour[0], s.colour[1], s.colour[2], s.colour[3]);
        const ImVec2 a(s.p[0], s.p[1]);
        switch (s.kind) {
        case Shape::FilledCircle: draw->AddCircleFilled(a, s.radius, colour, s.segments); break;
        case Shape::CircleOutline: draw->AddCircle(a, s.radius, colour, s.segments, s.thickness); break;
        case Shape::Triangle: draw->AddTriangleFilled(a, ImVec2(s.p[2], s.p[3]), ImVec2(s.p[4], s.p[5]), colour); break;
        case Shape::Line: draw->AddLine(a, ImVec2(s.p[2], s.p[3]), colour, s.thickness); break;
        case Shape::Text: {
            ImFont* font = ImGui::GetFont();
            // The radius serves as the font size here. The text is measured without wrapping and
            // moved by half its extent, because AddText takes the top left corner.
            const ImVec2 extent = font->CalcTextSizeA(s.radius, FLT_MAX, 0.0f, s.text.c_str());
            draw->AddText(font, s.radius, ImVec2(a.x - extent.x / 2.0f, a.y - extent.y / 2.0f), colour, s.text.c_str());
            break;
        }
        }
    }
}

}  // namespace rt::gfx
