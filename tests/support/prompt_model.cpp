/*
 * Computes button faces analytically, pixel by pixel. A letter code becomes line segments, the
 * distance to the nearest one becomes stroke coverage, and modelButtonPixel layers disc,
 * highlight, shadow and letter with straight-alpha blending. The prompt scene evaluates four such
 * faces and writes them over a frame of the clear colour.
 */
#include "tests/support/prompt_model.h"

#include "tests/guest/e2e/picture_scene.h"
#include "tests/guest/e2e/prompts_scene.h"

#include <algorithm>
#include <cmath>

namespace test_support {

std::vector<Seg> modelStrokes(char code) {
    std::vector<Seg> s;
    // Flattens an arc into n chords. With y down, going from -pi/2 to pi/2 runs from the top
    // through the right to the bottom.
    auto arc = [&](double cx, double cy, double r, double a0, double a1, int n) {
        for (int i = 0; i < n; ++i) {
            const double t0 = a0 + (a1 - a0) * i / n, t1 = a0 + (a1 - a0) * (i + 1) / n;
            s.push_back({cx + r * std::cos(t0), cy + r * std::sin(t0), cx + r * std::cos(t1), cy + r * std::sin(t1)});
        }
    };
    const double pi = 3.14159265358979323846;
    switch (code) {
    case 'A': s = {{-0.40, 0.50, 0.00, -0.50}, {0.00, -0.50, 0.40, 0.50}, {-0.24, 0.19, 0.24, 0.19}}; break;
    case 'B':
        s = {{-0.29, -0.50, -0.29, 0.50}, {-0.29, -0.50, 0.04, -0.50}, {-0.29, -0.02, 0.07, -0.02}, {-0.29, 0.50, 0.07, 0.50}};
        // The two bowls meet the bars: -0.26 ± 0.24 gives -0.50 and -0.02, and 0.24 ± 0.26 gives
        // -0.02 and 0.50.
        arc(0.04, -0.26, 0.24, -pi / 2, pi / 2, 14);
        arc(0.07, 0.24, 0.26, -pi / 2, pi / 2, 14);
        break;
    case 'X': s = {{-0.33, -0.50, 0.33, 0.50}, {0.33, -0.50, -0.33, 0.50}}; break;
    case 'Y': s = {{-0.34, -0.50, 0.00, 0.03}, {0.34, -0.50, 0.00, 0.03}, {0.00, 0.03, 0.00, 0.50}}; break;
    case 'x': s = {{-0.43, -0.43, 0.43, 0.43}, {0.43, -0.43, -0.43, 0.43}}; break;
    case 'o': arc(0, 0, 0.45, 0, 2 * pi, 48); break;
    case 's': s = {{-0.4, -0.4, 0.4, -0.4}, {0.4, -0.4, 0.4, 0.4}, {0.4, 0.4, -0.4, 0.4}, {-0.4, 0.4, -0.4, -0.4}}; break;
    case 't': s = {{0.0, -0.5, 0.5, 0.36}, {0.5, 0.36, -0.5, 0.36}, {-0.5, 0.36, 0.0, -0.5}}; break;
    default: break;
    }
    return s;
}

double modelDistance(const std::vector<Seg>& segs, double x, double y) {
    double best = 1e9;
    for (const Seg& s : segs) {
        const double vx = s.x1 - s.x0, vy = s.y1 - s.y0, l2 = vx * vx + vy * vy;
        // Projects the point on the segment and clamps to its ends, which gives strokes round
        // caps. A segment of zero length is treated as its start point, avoiding a division by
        // zero.
        const double t = l2 > 0 ? std::clamp(((x - s.x0) * vx + (y - s.y0) * vy) / l2, 0.0, 1.0) : 0.0;
        best = std::min(best, std::hypot(s.x0 + t * vx - x, s.y0 + t * vy - y));
    }
    return best;
}

namespace {

// Puts a colour over the pixel. The sum is divided by the new alpha because the stored colour is
// not premultiplied: white at 0.5 over opaque black gives alpha 1 and colour 0.5.
void over(ModelPixel& p, const double* colour, double alpha) {
    const double g = alpha + (1 - alpha) * p.a;
    if (g <= 0) return;
    for (int i = 0; i < 3; ++i) p.c[i] = (alpha * colour[i] + (1 - alpha) * p.a * p.c[i]) / g;
    p.a = g;
}
}  // namespace

// Works from the bottom layer up, and the order matters: the letter must cover its own shadow, and
// both must cover the highlight. Outside the disc the pixel stays black with alpha 0.
ModelPixel modelButtonPixel(int style, const ModelFace& f, int n, int x, int y) {
    // In pixels: c is the centre, R the disc's radius, L the length of one stroke unit, h half the
    // stroke width. At n = 128, R is 60.16 and L is 58.88.
    const double c = n / 2.0, R = 0.47 * n, L = 0.46 * n, h = (style == 1 ? 0.056 : 0.064) * n;
    const double face[3] = {f.r, f.g, f.b};
    double body[3], letter[3], shadow[3];
    for (int i = 0; i < 3; ++i) {
        body[i] = style == 0 ? face[i] : (i == 2 ? 0.18 : 0.16);
        letter[i] = style == 0 ? 0.97 : face[i];
        shadow[i] = style == 0 ? face[i] * 0.25 : 0.0;
    }
    const double rimFactor = style == 0 ? 0.62 : 2.3, strength = style == 0 ? 0.28 : 0.18;
    const double dx = x + 0.5 - c, dy = y + 0.5 - c, w = std::hypot(dx, dy);
    ModelPixel p;
    // Coverage falls from 1 to 0 over one pixel around the radius and is 0.5 exactly on it.
    const double a = std::clamp(R - w + 0.5, 0.0, 1.0);
    if (a == 0) return p;
    // Lighter towards the top, where dy is negative, and towards the centre.
    double shade = std::clamp(0.82 - 0.16 * dy / R + 0.18 * (1 - w / R), 0.55, 1.15);
    p.rim = w > R - 0.045 * n;
    if (p.rim) shade *= rimFactor;
    for (int i = 0; i < 3; ++i) p.c[i] = std::min(1.0, shade * body[i]);
    p.a = a;
    // An ellipse in the upper half, centred 0.42 R above the middle: e is 1 at its centre and 0 on
    // its border, so the highlight fades out smoothly.
    const double e = 1 - (std::pow(dx / (0.78 * R), 2) + std::pow((dy + 0.42 * R) / (0.42 * R), 2));
    const double white[3] = {1, 1, 1};
    if (e > 0) over(p, white, std::min(e, 1.0) * strength * a);
    const std::vector<Seg> segs = modelStrokes(f.code);
    // Sampling the strokes up and to the left moves the shadow down and to the right, by about 1.5
    // and 2.8 pixels at n = 128. Distances are measured in stroke units, then scaled by L back to
    // pixels for the one-pixel ramp. A code without strokes has distance 1e9, so its coverage is
    // 0.
    const double k = std::clamp(h - modelDistance(segs, (dx - 0.012 * n) / L, (dy - 0.022 * n) / L) * L + 0.5, 0.0, 1.0);
    if (k > 0) over(p, shadow, 0.55 * k * a);
    const double m = std::clamp(h - modelDistance(segs, dx / L, dy / L) * L + 0.5, 0.0, 1.0);
    if (m > 0) over(p, letter, m * a);
    return p;
}

int modelByte(double v) { return v < 0 ? 0 : v > 1 ? 255 : int(std::floor(255 * v + 0.5)); }

RgbImage modelPromptScene(const std::array<int, 4>& xboxFaces) {
    // The Xbox faces by position: letter and colour.
    static const ModelFace kXbox[4] = {
        {'A', 0.30, 0.72, 0.22}, {'B', 0.86, 0.18, 0.16}, {'X', 0.13, 0.45, 0.90}, {'Y', 0.96, 0.76, 0.10}};
    RgbImage image(PIC_EFB_WIDTH, PIC_EFB_HEIGHT, Rgb{kPicClear[0], kPicClear[1], kPicClear[2]});
    for (unsigned i = 0; i < 4; ++i) {
        for (int y = 0; y < PROMPT_QUAD_SIZE; ++y) {
            for (int x = 0; x < PROMPT_QUAD_SIZE; ++x) {
                // Each entry must be 0 to 3, as it indexes kXbox directly: {0, 2, 1, 3} puts A, X,
                // B, Y on quads 0 to 3. Since alpha is dropped below, the quad's corners outside
                // the disc come out black instead of the clear colour.
                const ModelPixel p = modelButtonPixel(0, kXbox[xboxFaces[i]], PROMPT_QUAD_SIZE, x, y);
                image.at(promptQuadX(i) + uint32_t(x), PROMPT_QUAD_Y + uint32_t(y)) =
                    Rgb{uint8_t(modelByte(p.c[0])), uint8_t(modelByte(p.c[1])), uint8_t(modelByte(p.c[2]))};
            }
        }
    }
    return image;
}

}  // namespace test_support
