// Our own drawing of the on-screen touch controls over a picture, from the layout's multiples of the shorter side
// and the controls' colours alone: regular polygons for the circles, bands for their outlines and the menu lines,
// each shape's coverage of a pixel sampled on a 4 x 4 grid and blended over what is below (source alpha, one minus
// source alpha, rounded to 8 bits after every shape, as a unorm target holds it).
#include "tests/support/picture_model.h"
#include "tests/support/touch_layout_model.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

namespace test_support {
namespace {

using Disc = TouchDisc<double>;

std::array<Disc, 14> controls(double w, double h) { return touchLayoutModel(w, h); }

using Inside = std::function<bool(double, double)>;

// Blends the colour over every pixel of the box by the share of its samples inside the shape.
void paint(RgbImage& image, double x0, double y0, double x1, double y1, const Inside& inside,
           const std::array<int, 4>& colour) {
    const int px0 = std::max(0, int(std::floor(x0)) - 1), py0 = std::max(0, int(std::floor(y0)) - 1);
    const int px1 = std::min(int(image.width), int(std::ceil(x1)) + 1);
    const int py1 = std::min(int(image.height), int(std::ceil(y1)) + 1);
    for (int y = py0; y < py1; ++y) {
        for (int x = px0; x < px1; ++x) {
            int in = 0;
            for (int sy = 0; sy < 4; ++sy)
                for (int sx = 0; sx < 4; ++sx) in += inside(x + (sx + 0.5) / 4, y + (sy + 0.5) / 4);
            if (in == 0) continue;
            const double a = colour[3] / 255.0 * in / 16.0;
            Rgb& p = image.at(uint32_t(x), uint32_t(y));
            const auto mix = [&](uint8_t& dst, int src) { dst = uint8_t(std::lround(src * a + dst * (1.0 - a))); };
            mix(p.r, colour[0]);
            mix(p.g, colour[1]);
            mix(p.b, colour[2]);
        }
    }
}

struct Vec {
    double x, y;
};

double cross(Vec o, Vec a, Vec b) { return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x); }

// Distance from p to the segment a-b.
double toSegment(Vec p, Vec a, Vec b) {
    const double lx = b.x - a.x, ly = b.y - a.y, len2 = lx * lx + ly * ly;
    const double k = len2 > 0 ? std::clamp(((p.x - a.x) * lx + (p.y - a.y) * ly) / len2, 0.0, 1.0) : 0.0;
    return std::hypot(p.x - (a.x + k * lx), p.y - (a.y + k * ly));
}

// A regular polygon of n corners on the circle, the first at angle 0 (pointing to +x).
std::vector<Vec> polygon(double cx, double cy, double r, int n) {
    std::vector<Vec> v;
    for (int i = 0; i < n; ++i) {
        const double a = 2 * std::numbers::pi * i / n;
        v.push_back({cx + r * std::cos(a), cy + r * std::sin(a)});
    }
    return v;
}

bool inConvex(const std::vector<Vec>& v, Vec p) {
    bool pos = false, neg = false;
    for (size_t i = 0; i < v.size(); ++i) {
        const double c = cross(v[i], v[(i + 1) % v.size()], p);
        pos |= c > 0;
        neg |= c < 0;
    }
    return !(pos && neg);
}

void fillCircle(RgbImage& image, double x, double y, double r, int n, const std::array<int, 4>& colour) {
    const std::vector<Vec> v = polygon(x, y, r, n);
    paint(image, x - r, y - r, x + r, y + r, [&](double px, double py) { return inConvex(v, {px, py}); }, colour);
}

// The outline runs half a pixel inside the circle, so that a thin one lies on its rim.
void outlineCircle(RgbImage& image, double x, double y, double r, int n, double thickness,
                   const std::array<int, 4>& colour) {
    const std::vector<Vec> v = polygon(x, y, r - 0.5, n);
    const double e = r + thickness;
    paint(image, x - e, y - e, x + e, y + e, [&](double px, double py) {
        for (size_t i = 0; i < v.size(); ++i)
            if (toSegment({px, py}, v[i], v[(i + 1) % v.size()]) <= thickness / 2) return true;
        return false;
    }, colour);
}

void triangle(RgbImage& image, Vec a, Vec b, Vec c, const std::array<int, 4>& colour) {
    const std::vector<Vec> v{a, b, c};
    paint(image, std::min({a.x, b.x, c.x}), std::min({a.y, b.y, c.y}), std::max({a.x, b.x, c.x}),
          std::max({a.y, b.y, c.y}), [&](double px, double py) { return inConvex(v, {px, py}); }, colour);
}

// A straight line with square ends through the pixel centres of its end points.
void line(RgbImage& image, Vec a, Vec b, double thickness, const std::array<int, 4>& colour) {
    a = {a.x + 0.5, a.y + 0.5};
    b = {b.x + 0.5, b.y + 0.5};
    const double len = std::hypot(b.x - a.x, b.y - a.y), ux = (b.x - a.x) / len, uy = (b.y - a.y) / len;
    paint(image, std::min(a.x, b.x) - thickness, std::min(a.y, b.y) - thickness, std::max(a.x, b.x) + thickness,
          std::max(a.y, b.y) + thickness, [&](double px, double py) {
              const double along = (px - a.x) * ux + (py - a.y) * uy, across = -(px - a.x) * uy + (py - a.y) * ux;
              return along >= 0 && along <= len && std::abs(across) <= thickness / 2;
          }, colour);
}

constexpr std::array<int, 4> white(int a) { return {255, 255, 255, a}; }

// Where the thumb landed, kept far enough inside the lower left for the whole base to show; the home position
// without a stick finger.
Vec stickBase(double w, double h, const Disc& home, const TouchModelState& state) {
    if (!state.finger || state.held != 0) return {home.x, home.y};
    return {std::clamp(state.landX, 0.6 * home.r, w / 2), std::clamp(state.landY, 0.45 * h, h - 0.6 * home.r)};
}

}  // namespace

RgbImage modelTouchControls(RgbImage image, const TouchModelState& state) {
    const double w = image.width, h = image.height;
    const std::array<Disc, 14> c = controls(w, h);
    const double R = c[0].r, knob = 0.075 * std::min(w, h);

    Vec base{c[0].x, c[0].y};
    const bool stick = state.finger && state.held == 0;
    if (stick) {
        // Where the thumb landed, kept far enough inside the lower left for the whole base to show.
        base = {std::clamp(state.landX, 0.6 * R, w / 2), std::clamp(state.landY, 0.45 * h, h - 0.6 * R)};
    }
    fillCircle(image, base.x, base.y, R, 48, white(22));
    outlineCircle(image, base.x, base.y, R, 48, std::max(0.03 * R, 1.5), white(90));
    if (!stick) {
        fillCircle(image, base.x, base.y, knob, 32, white(60));
    } else {
        double kx = state.atX - base.x, ky = state.atY - base.y;
        const double d = std::hypot(kx, ky);
        if (d > R) kx *= R / d, ky *= R / d;
        fillCircle(image, base.x + kx, base.y + ky, knob, 32, white(120));
    }

    for (int i = 1; i < 14; ++i) {
        const bool down = state.finger && state.held == i;
        const int alpha = down ? 110 : 34;
        std::array<int, 4> fill = white(alpha);
        if (i == 1) fill = {40, 200, 140, alpha};
        if (i == 2) fill = {230, 70, 70, alpha};
        fillCircle(image, c[i].x, c[i].y, c[i].r, 40, fill);
        outlineCircle(image, c[i].x, c[i].y, c[i].r, 40, std::max(0.05 * c[i].r, 1.5), white(down ? 200 : 110));
    }

    // The D-pad's arrows point away from the pad's middle.
    for (int i = 9; i <= 12; ++i) {
        const double x = c[i].x, y = c[i].y, s = 0.45 * c[i].r, b = 0.6 * s;
        switch (i) {
        case 9: triangle(image, {x, y - s}, {x - s, y + b}, {x + s, y + b}, white(200)); break;
        case 10: triangle(image, {x, y + s}, {x - s, y - b}, {x + s, y - b}, white(200)); break;
        case 11: triangle(image, {x - s, y}, {x + b, y - s}, {x + b, y + s}, white(200)); break;
        default: triangle(image, {x + s, y}, {x - b, y - s}, {x - b, y + s}, white(200)); break;
        }
    }

    const Disc& menu = c[13];
    for (const double k : {-0.35, 0.0, 0.35}) {
        line(image, {menu.x - 0.45 * menu.r, menu.y + k * menu.r}, {menu.x + 0.45 * menu.r, menu.y + k * menu.r},
             std::max(0.1 * menu.r, 1.5), {255, 255, 255, 210});
    }
    return image;
}

std::vector<TouchLabelBox> touchLabelBoxes(uint32_t width, uint32_t height) {
    const std::array<Disc, 14> c = controls(width, height);
    const char* labels[] = {"A", "B", "X", "Y", "Z", "L", "R", "START"};
    std::vector<TouchLabelBox> boxes;
    for (int i = 1; i <= 8; ++i) {
        const double size = (i == 8 ? 0.55 : 0.95) * c[i].r;
        const double n = std::string(labels[i - 1]).size();
        // A glyph of the built-in font is at most about 0.6 of the size wide; two pixels of room for its edges.
        const double hw = 0.3 * size * n + 2, hh = 0.5 * size + 2;
        boxes.push_back({labels[i - 1], uint32_t(std::max(0.0, c[i].x - hw)), uint32_t(std::max(0.0, c[i].y - hh)),
                         uint32_t(std::ceil(c[i].x + hw)), uint32_t(std::ceil(c[i].y + hh))});
    }
    return boxes;
}

std::vector<TouchRing> touchRings(uint32_t width, uint32_t height, const TouchModelState& state) {
    const std::array<Disc, 14> c = controls(width, height);
    const Vec base = stickBase(width, height, c[0], state);
    std::vector<TouchRing> rings{{base.x, base.y, c[0].r - 0.5}};
    for (int i = 1; i < 14; ++i) rings.push_back({c[i].x, c[i].y, c[i].r - 0.5});
    return rings;
}

std::string touchPictureDiffers(const RgbImage& picture, const RgbImage& model, const TouchModelState& state) {
    constexpr int kTolerance = 4, kRingTolerance = 24, kTextStep = 60;
    if (picture.width != model.width || picture.height != model.height) return "the picture has another size";
    RgbImage rest = picture;
    for (const TouchLabelBox& box : touchLabelBoxes(model.width, model.height)) {
        uint32_t bright = 0;
        for (uint32_t y = box.y0; y < box.y1; ++y) {
            for (uint32_t x = box.x0; x < box.x1; ++x) {
                const Rgb p = picture.at(x, y), g = model.at(x, y);
                const int up = std::max({p.r - g.r, p.g - g.g, p.b - g.b});
                const int down = std::min({p.r - g.r, p.g - g.g, p.b - g.b});
                bright += up >= kTextStep && down >= -kTolerance;
                rest.at(x, y) = g;
            }
        }
        if (bright < 4) return "no text in the label box of " + box.text;
    }
    int ring = 0;
    for (const TouchRing& r : touchRings(model.width, model.height, state)) {
        for (int k = 0; k < 32; ++k) {
            const double a = 2 * std::numbers::pi * (k + 0.5) / 32;
            const uint32_t x = uint32_t(r.x + r.r * std::cos(a)), y = uint32_t(r.y + r.r * std::sin(a));
            if (!near(picture.at(x, y), model.at(x, y), kRingTolerance))
                return "ring " + std::to_string(ring) + " at (" + std::to_string(x) + ", " + std::to_string(y) +
                       "): got " + describe(picture.at(x, y)) + ", model " + describe(model.at(x, y));
        }
        ++ring;
    }
    const Comparison c = compareToGolden(rest, model, kTolerance);
    if (c.mismatched == 0 && c.edges * 10 < c.compared) return {};
    return std::to_string(c.mismatched) + " of " + std::to_string(c.compared) + " pixels off (" +
           std::to_string(c.edges) + " edge pixels left out); first " + c.firstMismatch;
}

const std::vector<TouchPicture>& touchPictures() {
    // A's centre is (486.4, 355.2); (150, 300) is in the lower left away from every control, and (260, 300) lies
    // farther than the stick's travel of 81.6 to the right of it.
    static const std::vector<TouchPicture> pictures{
        {"picture_touch.png", {}, true},
        {"touch_finger_on_a.png", {true, 1, 486, 355, 486, 355}, false},
        {"touch_stick_dragged.png", {true, 0, 150, 300, 260, 300}, false},
    };
    return pictures;
}

RgbImage modelTouchPicture(const TouchPicture& picture) {
    return modelTouchControls(picture.overScene ? modelPictureScene() : RgbImage(640, 480, {0, 0, 0}), picture.state);
}

}  // namespace test_support
