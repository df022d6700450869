// The prompt banner: BC1/BC3 decoding, the enlargement, the narrowing, the R emblem and the compositing against
// models written here from their formulas; the capture from a pack's DDS file or the game's banner with the whole
// rebuilt image against the same models; the registrations as the prompt style changes, recorded by wrapping the
// registry's calls; and a capture racing prompt updates and pack reloads (a thread test, so ThreadSanitizer runs it).
#include "rt/gfx/prompt_banner.h"
#include "rt/mods/texture_packs.h"
#include "rt/settings.h"

#include "kiln/texture/texture_replacement.h"
#include "rt/gfx/button_icons_internal.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <SDL3/SDL.h>
#include <strings.h>
#include <xxhash.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using rt::gfx::banner::Image;
namespace icons = rt::gfx::icons;
namespace tex = kiln::texture;

// ---- The texture packs: the test's folder loaded as the own textures folder, through the packs themselves.

namespace {
// Points the packs at a folder (one holding a GKVE52 pack) and loads it; no folder or no textures: no packs.
void usePack(const fs::path& dir, uint32_t textures) {
    // The static's initialiser runs on the first call alone, and C++ makes that safe between
    // threads, so the reload thread in the race test can call usePack freely. In those tests SetUp
    // has already run it on the main thread.
    static const bool started = [] {
        // The registry's loaders start SDL's own set-up lazily; done here first, once.
        SDL_Init(0);
        rt::settings::get().prefetch_textures = false;
        setenv("CVN_TEXTURES_DIR", "", 1);
        rt::mods::texturesInit();
        return true;
    }();
    (void)started;
    // The count acts as a switch: 0 gives the empty string, the same as no folder, and 1 or 3 both
    // load the folder. The variable has to be set before reloadTextures, which is what applies it.
    setenv("CVN_TEXTURES_DIR", textures > 0 && !dir.empty() ? dir.c_str() : "", 1);
    rt::mods::reloadTextures();
}
}  // namespace

// ---- The registry's calls, recorded and passed on.

namespace {

// One call to the registry. It holds both the caller's pointer and a copy of the pixels, so that
// wrapUnregister can compare the two and tell whether the image was written to while it was
// registered.
struct Registered {
    tex::TextureSourceKey key;
    uint64_t id = 0;
    // The caller's own memory, not owned here. wrapUnregister reads it again, so the pixels must
    // stay allocated until the removal call has been made.
    const void* data = nullptr;
    uint64_t size = 0;
    uint32_t width = 0, height = 0, mipCount = 0, format = 0;
    std::string label;
    int32_t priority = 0;
    std::vector<uint8_t> bytes;  // as they were when registered
    bool removed = false;
};

// Guards the list and the two counters below, since the capture thread and the prompt updates may
// both reach the registry. Once the threads are joined, the tests read g_changedWhileRegistered
// without it.
std::mutex g_callMutex;
std::vector<Registered> g_registered;
int g_unregistered = 0;
int g_changedWhileRegistered = 0;  // registrations whose bytes changed before they were removed

void clearCalls() {
    std::lock_guard lock(g_callMutex);
    g_registered.clear();
    g_unregistered = 0;
    g_changedWhileRegistered = 0;
}

// Hands out a copy, pixels included, so a test can walk the records without the lock while later
// calls extend the list.
std::vector<Registered> calls() {
    std::lock_guard lock(g_callMutex);
    return g_registered;
}

int unregisteredCount() {
    std::lock_guard lock(g_callMutex);
    return g_unregistered;
}

// Registrations not yet removed. The banner should have at most one at a time: 1 while prompts
// show, 0 in the GameCube style.
int liveCount() {
    std::lock_guard lock(g_callMutex);
    return int(std::count_if(g_registered.begin(), g_registered.end(), [](const Registered& r) { return !r.removed; }));
}

}  // namespace

// The registry's two calls under their names for the linker's --wrap.
#define CVN_REGISTER                                                                                          \
    "_ZN4kiln7texture20register_replacementERKSt7variantIJNS0_17TexturePointerKeyENS0_16TextureSourceKeyEEE" \
    "RKNS0_21RawTextureReplacementENS0_18ReplacementOptionsE"
// These are mangled C++ names, so they encode the parameter types. If a signature in the registry
// changes, the strings must change with it, or the linker's wrapping no longer meets the real
// functions.
#define CVN_UNREGISTER "_ZN4kiln7texture22unregister_replacementERKNS0_23ReplacementRegistrationE"

// With --wrap, the linker sends calls to a symbol to __wrap_ plus its name, and __real_ plus its
// name reaches the original. The asm labels give these C++ functions exactly those linker names,
// so no mangling of their own gets in the way.
tex::ReplacementRegistration realRegister(const tex::ReplacementKey&, const tex::RawTextureReplacement&,
                                          tex::ReplacementOptions) __asm__("__real_" CVN_REGISTER);
void realUnregister(const tex::ReplacementRegistration&) __asm__("__real_" CVN_UNREGISTER);
tex::ReplacementRegistration wrapRegister(const tex::ReplacementKey&, const tex::RawTextureReplacement&,
                                          tex::ReplacementOptions) __asm__("__wrap_" CVN_REGISTER);
void wrapUnregister(const tex::ReplacementRegistration&) __asm__("__wrap_" CVN_UNREGISTER);

tex::ReplacementRegistration wrapRegister(const tex::ReplacementKey& key, const tex::RawTextureReplacement& image,
                                          tex::ReplacementOptions options) {
    // The real call comes first because the record needs the id it returns. The caller learns that
    // id only when this function returns, after the record is in the list, so a removal cannot
    // arrive before its record.
    const tex::ReplacementRegistration reg = realRegister(key, image, options);
    Registered r;
    // A key of the other variant kind leaves the record's key at its default, which the key
    // comparison in the style test would then show.
    if (const auto* k = std::get_if<tex::TextureSourceKey>(&key)) r.key = *k;
    r.id = reg.id;
    r.data = image.data;
    r.size = image.size;
    r.width = image.width;
    r.height = image.height;
    r.mipCount = image.mipCount;
    r.format = image.format;
    r.label = std::string(image.label);
    r.priority = options.priority;
    const auto* p = static_cast<const uint8_t*>(image.data);
    // Copied before the lock is taken, so another thread's call does not wait for a whole image
    // (2432 x 192 x 4 bytes at the largest used here).
    if (p != nullptr) r.bytes.assign(p, p + image.size);
    std::lock_guard lock(g_callMutex);
    g_registered.push_back(std::move(r));
    return reg;
}

void wrapUnregister(const tex::ReplacementRegistration& registration) {
    {
        // The scope ends before the real call, so the list's lock is not held while the registry
        // does its own work.
        std::lock_guard lock(g_callMutex);
        // Counted even if no record has this id, as happens when clearCalls has dropped the record
        // of a registration that was still live.
        ++g_unregistered;
        for (Registered& r : g_registered) {
            // A record already marked removed is passed over, so an id matches its live record
            // alone and is not compared a second time against pixels that may be gone.
            if (r.id != registration.id || r.removed) continue;
            r.removed = true;
            // The comparison has to come before realUnregister and before the caller gets control
            // back, while the pixels are still held. Registrations that are never removed are not
            // compared.
            if (std::memcmp(r.data, r.bytes.data(), r.bytes.size()) != 0) ++g_changedWhileRegistered;
        }
    }
    realUnregister(registration);
}

namespace {

// ---- Models, from the formulas.

uint32_t le16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }

// Decodes one texel of a block to RGBA, with t from 0 to 15 in row order. The colour half is two
// 5:6:5 endpoints and then sixteen 2-bit indices, lowest bits first: t = 5 reads bits 10 and 11.
// In DXT5 it follows eight bytes of alpha.
std::array<int, 4> bcPixel(const uint8_t* block, bool dxt5, int t) {
    const uint8_t* colour = dxt5 ? block + 8 : block;
    const uint32_t c0 = le16(colour), c1 = le16(colour + 2);
    const uint32_t bits = le16(colour + 4) | le16(colour + 6) << 16;
    const int index = (bits >> (2 * t)) & 3;
    // A DXT1 block picks its mode by the order of its endpoints: c0 > c1 gives two mixes in
    // thirds, otherwise index 2 is the midpoint and index 3 is clear black. DXT5 colours use the
    // four-colour mode in either order.
    const bool four = dxt5 || c0 > c1;
    auto channel = [](uint32_t c, int ch) {
        const uint32_t v = ch == 0 ? c >> 11 : ch == 1 ? (c >> 5) & 63 : c & 31;
        // Endpoints are rounded to whole bytes before they are mixed, and the mix is rounded
        // again. A 5-bit 16 becomes 255 x 16 / 31 = 131.6, so 132. Mixing the unrounded values
        // could give a result one off.
        return double(std::round(255.0 * v / (ch == 1 ? 63 : 31)));
    };
    std::array<int, 4> p{};
    for (int ch = 0; ch < 3; ++ch) {
        const double e0 = channel(c0, ch), e1 = channel(c1, ch);
        const double v[4] = {e0, e1, four ? (2 * e0 + e1) / 3 : (e0 + e1) / 2, four ? (e0 + 2 * e1) / 3 : 0};
        p[ch] = int(std::round(v[index]));
    }
    p[3] = index == 3 && !four ? 0 : 255;
    if (dxt5) {
        uint64_t abits = 0;
        // Sixteen 3-bit alpha indices fill bytes 2 to 7, lowest bits first, so texel 5 reads bits
        // 15 to 17.
        for (int i = 0; i < 6; ++i) abits |= uint64_t(block[2 + i]) << (8 * i);
        const int ai = int((abits >> (3 * t)) & 7);
        const double a0 = block[0], a1 = block[1];
        // Indices 0 and 1 are the two endpoints. With a0 > a1 the other six are mixes in sevenths:
        // for 200 and 60, index 2 is (6 x 200 + 60) / 7 = 180. Otherwise 2 to 5 are mixes in
        // fifths, 6 is 0 and 7 is 255.
        if (ai < 2) p[3] = block[ai];
        else if (a0 > a1) p[3] = int(std::round(((8 - ai) * a0 + (ai - 1) * a1) / 7));
        else if (ai < 6) p[3] = int(std::round(((6 - ai) * a0 + (ai - 1) * a1) / 5));
        else p[3] = ai == 6 ? 0 : 255;
    }
    return p;
}

// Decodes the top level straight after the 128-byte header. Nothing is checked here, so the caller
// must pass a file that holds the whole level.
Image modelDds(const std::vector<uint8_t>& file, bool dxt5, uint32_t w, uint32_t h) {
    Image out{w, h, std::vector<uint8_t>(size_t(w) * h * 4)};
    // Rounded up, since a partial block at the right edge is still stored whole: 13 columns take 4
    // blocks, the last of which gives one column.
    const uint32_t across = (w + 3) / 4;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            // For a 13 x 10 image, pixel (12, 9) lies in block row 2, column 3, so block 2 x 4 + 3
            // = 11, and there it is texel 1 x 4 + 0 = 4.
            const uint8_t* block = file.data() + 128 + (size_t(y / 4) * across + x / 4) * (dxt5 ? 16 : 8);
            const auto p = bcPixel(block, dxt5, int((y % 4) * 4 + x % 4));
            for (int ch = 0; ch < 4; ++ch) out.rgba[(size_t(y) * w + x) * 4 + ch] = uint8_t(p[ch]);
        }
    return out;
}

Image modelEnlarge(const Image& s) {
    Image out{s.width * 4, s.height * 4, std::vector<uint8_t>(size_t(s.width) * s.height * 64)};
    for (uint32_t j = 0; j < out.height; ++j)
        for (uint32_t i = 0; i < out.width; ++i) {
            // Output centres are mapped back to source centres and held at the edge. Columns 0 and
            // 1 fall at -0.375 and -0.125 and so repeat source column 0; column 2 falls at 0.125
            // and begins to mix in column 1.
            const double fx = std::clamp((i + 0.5) / 4 - 0.5, 0.0, s.width - 1.0);
            const double fy = std::clamp((j + 0.5) / 4 - 0.5, 0.0, s.height - 1.0);
            const uint32_t x0 = uint32_t(std::floor(fx)), y0 = uint32_t(std::floor(fy));
            // The second neighbour is clamped too, so the last column and row mix with themselves
            // and a 1 x 1 image works.
            const uint32_t x1 = std::min(x0 + 1, s.width - 1), y1 = std::min(y0 + 1, s.height - 1);
            const double tx = fx - x0, ty = fy - y0;
            for (int ch = 0; ch < 4; ++ch) {
                auto at = [&](uint32_t x, uint32_t y) { return double(s.rgba[(size_t(y) * s.width + x) * 4 + ch]); };
                const double v = at(x0, y0) * (1 - tx) * (1 - ty) + at(x1, y0) * tx * (1 - ty) +
                                 at(x0, y1) * (1 - tx) * ty + at(x1, y1) * tx * ty;
                out.rgba[(size_t(j) * out.width + i) * 4 + ch] = uint8_t(std::round(v));
            }
        }
    return out;
}

// In whole numbers: column j samples at f = ((2j + 1)n - w) / 2w, so each mix is an exact fraction over 2w. A mix
// that falls exactly on a half may round either way in floating point; the model gives both (low, and high = 1).
struct Narrowed {
    std::vector<uint8_t> low;
    std::vector<uint8_t> half;  // 1 where the exact value is a half, so low + 1 is as right
};

// Takes an n x n RGBA glyph to w columns and keeps its n rows. Integer arithmetic lets an exact
// half be recognised, which a floating-point model could not do reliably.
Narrowed modelNarrowExact(const std::vector<uint8_t>& g, int n, int w) {
    Narrowed out{std::vector<uint8_t>(size_t(w) * n * 4), std::vector<uint8_t>(size_t(w) * n * 4)};
    const long d = 2L * w;
    for (int j = 0; j < w; ++j) {
        // This is f from above multiplied by d = 2w, held between the first and last column. For n
        // = 8 and w = 4, column 0 gives 4 over 8, so columns 0 and 1 are mixed in equal parts.
        const long fd = std::clamp((2L * j + 1) * n - w, 0L, (n - 1) * d);
        const int a = int(fd / d), b = std::min(a + 1, n - 1);
        const long r = fd % d;
        for (int y = 0; y < n; ++y)
            for (int ch = 0; ch < 4; ++ch) {
                const long num = g[(size_t(y) * n + a) * 4 + ch] * (d - r) + g[(size_t(y) * n + b) * 4 + ch] * r;
                const long q = num / d, rem = num % d;
                const size_t at = (size_t(y) * w + j) * 4 + ch;
                // Rounds up only above a half; an exact half stays low and is flagged on the next
                // line. With n = 8 and w = 4, bytes 3 and 4 give 28 / 8, so low is 3 with half
                // set, and both 3 and 4 are right.
                out.low[at] = uint8_t(q + (2 * rem > d));
                out.half[at] = 2 * rem == d;
            }
    }
    return out;
}

// The model's narrowed glyph, halves rounded up.
std::vector<uint8_t> modelNarrow(const std::vector<uint8_t>& g, int n, int w) {
    Narrowed m = modelNarrowExact(g, n, w);
    for (size_t i = 0; i < m.low.size(); ++i) m.low[i] = uint8_t(m.low[i] + m.half[i]);
    return m.low;
}

// The strokes of R: four lines and an arc of 14 chords.
std::vector<std::array<double, 4>> rStrokes() {
    // Each stroke is x, y of its start and x, y of its end, with y pointing down and the letter
    // one unit high, from -0.5 to 0.5. modelEmblem scales the unit to 0.38 of the emblem's size.
    std::vector<std::array<double, 4>> s = {
        {-0.29, -0.5, -0.29, 0.5}, {-0.29, -0.5, 0.04, -0.5}, {-0.29, 0, 0.04, 0}, {0.02, 0, 0.32, 0.5}};
    const double pi = std::acos(-1.0);
    auto pt = [&](int i) {
        // The angle goes from straight up to straight down around (0.04, -0.25), so the arc starts
        // at (0.04, -0.5) and ends at (0.04, 0). Those are the right ends of the two horizontal
        // strokes, which closes the bowl.
        const double a = -pi / 2 + pi * i / 14;
        return std::array<double, 2>{0.04 + 0.25 * std::cos(a), -0.25 + 0.25 * std::sin(a)};
    };
    for (int i = 0; i < 14; ++i) s.push_back({pt(i)[0], pt(i)[1], pt(i + 1)[0], pt(i + 1)[1]});
    return s;
}

// Works out each pixel alone, from its centre's offset to the emblem's centre: the ring, the body
// and the letter are laid over each other in that order. Later layers cover earlier ones, so the
// order matters.
std::vector<uint8_t> modelEmblem(int size) {
    const double n = size;
    const auto strokes = rStrokes();
    std::vector<uint8_t> out(size_t(size) * size * 4);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            const double dx = x + 0.5 - n / 2, dy = y + 0.5 - n / 2, w = std::sqrt(dx * dx + dy * dy);
            double c[3] = {0, 0, 0}, a = 0;
            // Lays a colour over what the pixel holds so far. The stored colour is not multiplied
            // by alpha, so the mix is divided by the new alpha; the early return avoids dividing
            // by zero where both are clear.
            auto over = [&](double r, double g, double b, double al) {
                const double gam = al + (1 - al) * a;
                if (gam <= 0) return;
                const double col[3] = {r, g, b};
                for (int k = 0; k < 3; ++k) c[k] = (al * col[k] + (1 - al) * a * c[k]) / gam;
                a = gam;
            };
            // The ring is centred on radius 0.4475n and reaches 0.0225n to each side, so from
            // 0.425n to 0.47n: 37.4 to 41.4 pixels at n = 88. The added 0.5 makes each edge fade
            // over one pixel. Here w is the distance from the centre.
            over(0.62, 0.65, 0.72, 0.85 * std::clamp(0.0225 * n - std::abs(w - 0.4475 * n) + 0.5, 0.0, 1.0));
            const double body = std::clamp(0.36 * n - w + 0.5, 0.0, 1.0);
            double shade = std::clamp(0.8 - 0.125 * dy / (0.36 * n) + 0.15 * (1 - w / (0.36 * n)), 0.55, 1.12);
            // The rim is brightened after the clamp, so its shade can go past 1.12.
            if (w > 0.32 * n) shade *= 2.2;
            over(std::min(1.0, shade * 0.16), std::min(1.0, shade * 0.16), std::min(1.0, shade * 0.19), body);
            double d = 1e9;
            for (const auto& s : strokes) {
                // The pixel is brought into the letter's units, and t is the nearest point along
                // the stroke. Clamping t to 0..1 keeps that point on the segment, which gives the
                // strokes rounded ends.
                const double px = dx / (0.38 * n), py = dy / (0.38 * n), vx = s[2] - s[0], vy = s[3] - s[1];
                const double t = std::clamp(((px - s[0]) * vx + (py - s[1]) * vy) / (vx * vx + vy * vy), 0.0, 1.0);
                d = std::min(d, std::hypot(px - s[0] - t * vx, py - s[1] - t * vy));
            }
            // The distance is turned back into pixels by 0.38n and compared with a half width of
            // 0.052n, about 4.6 pixels at n = 88. Multiplying by body below keeps the letter
            // inside the disc.
            const double m = std::clamp(0.052 * n - d * 0.38 * n + 0.5, 0.0, 1.0);
            if (m > 0) over(0.95, 0.96, 0.98, m * body);
            const double v[4] = {c[0], c[1], c[2], a};
            for (int k = 0; k < 4; ++k)
                out[(size_t(y) * size + x) * 4 + k] = uint8_t(v[k] <= 0 ? 0 : v[k] >= 1 ? 255 : std::round(255 * v[k]));
        }
    return out;
}

// Blends a w x h glyph whose colours are not multiplied by alpha. x0 and y0 may be negative:
// pixels outside the image are skipped before a pointer to them is formed.
void modelComposite(Image& img, const std::vector<uint8_t>& g, int w, int h, int x0, int y0) {
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (x0 + x < 0 || y0 + y < 0 || x0 + x >= int(img.width) || y0 + y >= int(img.height)) continue;
            const uint8_t* s = &g[(size_t(y) * w + x) * 4];
            uint8_t* d = &img.rgba[(size_t(y0 + y) * img.width + x0 + x) * 4];
            const double a = s[3] / 255.0;
            for (int k = 0; k < 3; ++k) d[k] = uint8_t(std::round(s[k] * a + d[k] * (1 - a)));
            // Alpha is the larger of the two and not a blend, so a faint glyph edge cannot make a
            // solid banner see-through.
            d[3] = std::max(d[3], s[3]);
        }
}

// Where the glyphs go, worked out by hand for one scale of the 608 x 48 frame.
struct Geometry {
    uint32_t e1[4];  // first erase: rows from, to, columns from, to
    // n is the size the glyph is drawn at and also its height; w is its width after narrowing.
    int face[4];     // n, w, x, y
    uint32_t e2[4];
    int emblem[4];
};
// The erased areas grow exactly with the scale, but the widths are 0.8n rounded at each scale: 26
// gives 21, 52 gives 42 and 104 gives 83. The emblem is centred in its area, so at the largest
// scale its 70 columns start at 2173 and not 2172.
constexpr Geometry kScale1 = {{17, 43, 12, 43}, {26, 21, 17, 17}, {18, 40, 543, 561}, {22, 18, 543, 18}};
constexpr Geometry kScale2 = {{34, 86, 24, 86}, {52, 42, 34, 34}, {36, 80, 1086, 1122}, {44, 35, 1086, 36}};
constexpr Geometry kScale4 = {{68, 172, 48, 172}, {104, 83, 68, 68}, {72, 160, 2172, 2244}, {88, 70, 2173, 72}};

void modelErase(Image& img, const Image& src, const uint32_t e[4]) {
    // The fill is one pixel, from the first erased row and two columns left of the area: (46, 68)
    // for the first area at the largest scale. It is read from the source and not from the image
    // being changed. The test on e[2] keeps the unsigned subtraction from wrapping.
    const uint8_t* fill = &src.rgba[(size_t(e[0]) * src.width + (e[2] >= 2 ? e[2] - 2 : 0)) * 4];
    for (uint32_t y = e[0]; y < e[1]; ++y)
        for (uint32_t x = e[2]; x < e[3]; ++x) std::memcpy(&img.rgba[(size_t(y) * img.width + x) * 4], fill, 4);
}

// The rebuilt banner from its source, for the face shown in the style.
Image modelBanner(const Image& source, const Geometry& g, int style, int face) {
    // Each area is erased before its glyph is laid down, since modelComposite blends with what is
    // there and keeps the larger alpha; the old glyph would otherwise show through.
    Image img = source;
    modelErase(img, source, g.e1);
    // The button glyph comes from the real drawButton, so this model checks how it is narrowed and
    // placed, not how it is drawn. The emblem below is the model's own.
    const auto button = icons::drawButton(icons::kFaces[style][face], style, g.face[0]);
    modelComposite(img, modelNarrow(button, g.face[0], g.face[1]), g.face[1], g.face[0], g.face[2], g.face[3]);
    modelErase(img, source, g.e2);
    modelComposite(img, modelNarrow(modelEmblem(g.emblem[0]), g.emblem[0], g.emblem[1]), g.emblem[1],
                   g.emblem[0], g.emblem[2], g.emblem[3]);
    return img;
}

// The largest difference of any channel, with where it is.
int maxDiff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, uint32_t width,
            std::string* where = nullptr) {
    // Images of different sizes give 256, more than two bytes can differ by, so any tolerance in
    // these tests fails.
    if (a.size() != b.size()) return 256;
    int worst = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const int d = std::abs(int(a[i]) - int(b[i]));
        if (d > worst) {
            worst = d;
            if (where) *where = "pixel (" + std::to_string(i / 4 % width) + ", " + std::to_string(i / 4 / width) + ")";
        }
    }
    return worst;
}

// ---- Test files and textures.

std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
    // The standard fixes the sequence mt19937 gives for a seed, so the test images are the same on
    // each run and platform.
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = uint8_t(rng());
    return v;
}

// A DDS file: the 128-byte header with the sizes and four-character code, then `dataBytes` bytes of blocks. In
// every second DXT1 block the colours are swapped to the three-colour order, and every second DXT5 alpha pair too.
std::vector<uint8_t> ddsFile(const char* fourCc, uint32_t w, uint32_t h, size_t dataBytes, uint32_t seed = 7) {
    std::vector<uint8_t> f(128, 0);
    std::memcpy(f.data(), "DDS ", 4);
    // Writes a 32-bit value lowest byte first, as a DDS header stores it.
    auto put = [&](size_t at, uint32_t v) { for (int i = 0; i < 4; ++i) f[at + i] = uint8_t(v >> (8 * i)); };
    put(4, 124);
    put(8, 0x1007);
    // The DDS header holds the height before the width.
    put(12, h);
    put(16, w);
    put(76, 32);
    put(80, 4);
    std::memcpy(f.data() + 84, fourCc, 4);
    std::vector<uint8_t> data = randomBytes(dataBytes, seed);
    const bool dxt5 = std::strcmp(fourCc, "DXT5") == 0;
    const size_t blockBytes = dxt5 ? 16 : 8;
    // A last block that is cut short is left as it is, which lets callers ask for a file missing
    // some bytes.
    for (size_t b = 0; b + blockBytes <= data.size(); b += blockBytes) {
        uint8_t* colour = &data[b + (dxt5 ? 8 : 0)];
        const bool lower = le16(colour) <= le16(colour + 2);
        // Even blocks want c0 > c1 and odd blocks c0 <= c1, so the pair is swapped when it has the
        // wrong order. Both DXT1 modes are thus sure to appear. Equal endpoints stay in the
        // three-colour mode, where swapping changes nothing.
        if (((b / blockBytes) % 2 == 1) != lower) {
            std::swap(colour[0], colour[2]);
            std::swap(colour[1], colour[3]);
        }
        // Only odd blocks are put in order, which gives them the mode with fixed 0 and 255; the
        // alpha pairs of even blocks stay as the random bytes left them.
        if (dxt5 && (b / blockBytes) % 2 == 1 && data[b] > data[b + 1]) std::swap(data[b], data[b + 1]);
    }
    f.insert(f.end(), data.begin(), data.end());
    return f;
}

// Bytes of the top level, with partial blocks counted whole: 13 x 10 is 4 x 3 blocks, 96 bytes in
// DXT1. A side of 0 gives 0.
size_t blocksOf(uint32_t w, uint32_t h, bool dxt5) { return size_t((w + 3) / 4) * ((h + 3) / 4) * (dxt5 ? 16 : 8); }

void writeFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary, so the file is flushed and closed by the end of this statement
    // and can be loaded as soon as the function returns.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Repeats the top bits in the low ones, so that the full range is reached: 31 becomes 255 and 16
// becomes 132.
int widen5(int v) { return (v << 3) | (v >> 2); }
int widen6(int v) { return (v << 2) | (v >> 4); }

// The game's banner stand-in: 608 x 48 CMPR of single-colour 4 x 4 blocks (a pattern, every seventh one
// transparent), with its decoded image.
struct GameBanner {
    std::vector<uint8_t> texels;
    Image decoded{608, 48, std::vector<uint8_t>(608 * 48 * 4)};

    // Builds the encoded texels and the expected image side by side, so the expectation does not
    // depend on a decoder. CMPR stores 8 x 8 tiles of four blocks each, which is why the loops go
    // by tile and then by sub-block: top left, top right, bottom left, bottom right.
    GameBanner() {
        for (uint32_t ty = 0; ty < 48; ty += 8)
            for (uint32_t tx = 0; tx < 608; tx += 8)
                for (uint32_t sub = 0; sub < 4; ++sub) {
                    const uint32_t bx = tx + (sub & 1) * 4, by = ty + (sub >> 1) * 4;
                    // The block's number in row order, with 608 / 4 = 152 blocks to a row. It
                    // differs from the order in which the blocks are stored.
                    const uint32_t n = bx / 4 + by / 4 * 152;
                    const bool clear = n % 7 == 3;
                    const uint32_t r = (bx * 3 + by) % 32, g = (bx + by * 5) % 64, b = (bx / 4 * 11 + by) % 32;
                    const uint32_t c = r << 11 | g << 5 | b;
                    // Both endpoints are the same colour, high byte first. Equal endpoints select
                    // the three-colour mode, so index bytes of 0 give that colour in all sixteen
                    // texels and 0xFF gives index 3, clear black.
                    const uint8_t block[8] = {uint8_t(c >> 8), uint8_t(c), uint8_t(c >> 8), uint8_t(c),
                                              uint8_t(clear ? 0xFF : 0), uint8_t(clear ? 0xFF : 0),
                                              uint8_t(clear ? 0xFF : 0), uint8_t(clear ? 0xFF : 0)};
                    texels.insert(texels.end(), block, block + 8);
                    for (uint32_t y = by; y < by + 4; ++y)
                        for (uint32_t x = bx; x < bx + 4; ++x) {
                            uint8_t* p = &decoded.rgba[(size_t(y) * 608 + x) * 4];
                            p[0] = clear ? 0 : uint8_t(widen5(int(r)));
                            p[1] = clear ? 0 : uint8_t(widen6(int(g)));
                            p[2] = clear ? 0 : uint8_t(widen5(int(b)));
                            p[3] = clear ? 0 : 255;
                        }
                }
    }
    uint64_t hash() const { return XXH64(texels.data(), texels.size(), 0); }
};

const GameBanner& gameBanner() {
    // Built on first use, so the initialiser of kHashSet can call this before main without
    // depending on the order of static objects.
    static const GameBanner b;
    return b;
}

// The banner is recognised by its hash; this test's own banner stands in for the game's, from before any test runs.
const bool kHashSet = [] {
    char hex[32];
    snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(gameBanner().hash()));
    // Its value is whether setenv succeeded. SetUp asserts it, because without the variable the
    // test's banner would not be recognised.
    return setenv("CVN_PROMPT_BANNER_HASH", hex, 1) == 0;
}();

std::string packName() {
    char name[64];
    // The name carries the size, the hash in sixteen digits and the texture format 14, the same
    // values that bind passes and that the registration's key is checked against.
    snprintf(name, sizeof name, "tex1_608x48_%016llx_14.dds", static_cast<unsigned long long>(gameBanner().hash()));
    return name;
}

void bind() {
    const auto& t = gameBanner().texels;
    // The texels belong to a static object, so the pointer stays valid after the call.
    rt::gfx::buttonIconsNoteTexture(14, 608, 48, t.data(), uint32_t(t.size()));
}

// What the game thread's prompt update does: new state, then the banner recomposed, under the prompt lock.
void setPrompts(bool on, int style, int xFace) {
    // Held over both the change of state and the recomposing, so that no other holder of the lock
    // sees a new state with the old banner.
    std::lock_guard lock(icons::promptMutex());
    icons::PromptState& s = icons::promptState();
    // The third entry is the face shown for GameCube X. It is the one the tests vary, and
    // modelBanner takes the same number as its face.
    if (on) s = {true, style, {0, 2, xFace, 3}};
    else s = {};
    icons::composeBaked();
}

// Starts each test with no captured banner, prompts off, no packs and no recorded calls. These are
// process-wide, so without the reset one test's capture would carry over into the next.
class Banner : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kHashSet);
        rt::gfx::banner::testing::forget();
        {
            std::lock_guard lock(icons::promptMutex());
            icons::promptState() = {};
        }
        usePack({}, 0);
        // Done last, so that calls made by the resetting steps above do not count towards the
        // test.
        clearCalls();
    }
    // The packs are pointed away from the temporary folder here, while m_dir still exists, since
    // members are destroyed after TearDown.
    void TearDown() override {
        rt::gfx::banner::testing::forget();
        usePack({}, 0);
    }
    // Xbox prompts with GameCube X shown as the east button, then the banner bound; returns the log.
    std::string captureXbox() {
        // The state is set first, while no banner is held, so this registers nothing. The bind
        // then both captures the banner and composes it, which is why the tests expect exactly one
        // registration.
        setPrompts(true, icons::kXbox, 1);
        ::testing::internal::CaptureStderr();
        bind();
        return ::testing::internal::GetCapturedStderr();
    }
    testsupport::TempDir m_dir{"prompt_banner"};
};

// ---- The pieces against their models.

TEST(BannerPieces, DdsTopLevelsDecodeAsBc1AndBc3) {
    struct Case {
        const char* fourCc;
        uint32_t w, h;
        size_t shortBy;  // bytes missing from the top level
        bool accepted;
    };
    // 13 x 10 leaves partial blocks on both edges. 8192 is the longest side accepted and 8193 is
    // refused; a zero width and a top level one byte short are refused too.
    const Case cases[] = {
        {"DXT1", 13, 10, 0, true},    {"DXT5", 13, 10, 0, true},    {"DXT1", 8192, 4, 0, true},
        {"DXT5", 1, 1, 0, true},      {"DXT1", 8193, 4, 0, false},  {"DXT5", 4, 8193, 0, false},
        {"DXT1", 0, 4, 0, false},     {"DXT5", 13, 10, 1, false},   {"DXT3", 13, 10, 0, false},
    };
    for (const Case& c : cases) {
        // DXT3 blocks take 16 bytes as well, so that file has its full length and the
        // four-character code is the one reason to refuse it.
        const bool dxt5 = std::strcmp(c.fourCc, "DXT5") == 0 || std::strcmp(c.fourCc, "DXT3") == 0;
        const std::vector<uint8_t> file = ddsFile(c.fourCc, c.w, c.h, blocksOf(c.w, c.h, dxt5) - c.shortBy);
        Image out;
        ASSERT_EQ(rt::gfx::banner::decodeDds(file, out), c.accepted) << c.fourCc << " " << c.w << "x" << c.h;
        if (!c.accepted) continue;
        const Image model = modelDds(file, dxt5, c.w, c.h);
        EXPECT_EQ(out.width, c.w);
        EXPECT_EQ(out.height, c.h);
        std::string where;
        EXPECT_EQ(maxDiff(out.rgba, model.rgba, c.w, &where), 0) << c.fourCc << " " << c.w << "x" << c.h << where;
    }
    // A header alone, a wrong magic.
    std::vector<uint8_t> bad = ddsFile("DXT1", 4, 4, 8);
    Image out;
    // The first 127 bytes stop one short of the header, so even its fixed fields cannot all be
    // read.
    EXPECT_FALSE(rt::gfx::banner::decodeDds(std::span(bad).first(127), out));
    bad[0] = 'X';
    EXPECT_FALSE(rt::gfx::banner::decodeDds(bad, out));
}

TEST(BannerPieces, EnlargementSamplesBilinearlyAtPixelCentres) {
    for (const auto& [w, h] : {std::pair{7u, 5u}, std::pair{1u, 1u}, std::pair{608u, 48u}}) {
        const Image source{w, h, randomBytes(size_t(w) * h * 4, w * h)};
        const Image out = rt::gfx::banner::enlarge4(source);
        ASSERT_EQ(out.width, 4 * w);
        ASSERT_EQ(out.height, 4 * h);
        std::string where;
        EXPECT_EQ(maxDiff(out.rgba, modelEnlarge(source).rgba, out.width, &where), 0) << w << "x" << h << where;
    }
}

TEST(BannerPieces, NarrowingMixesTheTwoNearestColumns) {
    // The first two pairs are the sizes used on the enlarged game banner. From 8 to 4, each column
    // lies midway between two source columns, so odd sums give exact halves in plenty.
    for (const auto& [n, w] : {std::pair{104, 83}, std::pair{88, 70}, std::pair{9, 7}, std::pair{8, 4}}) {
        const std::vector<uint8_t> glyph = randomBytes(size_t(n) * n * 4, uint32_t(n));
        const std::vector<uint8_t> out = rt::gfx::banner::narrow(glyph, n, w);
        const Narrowed model = modelNarrowExact(glyph, n, w);
        ASSERT_EQ(out.size(), model.low.size());
        size_t wrong = 0;
        for (size_t i = 0; i < out.size(); ++i) {
            wrong += out[i] != model.low[i] && !(model.half[i] && out[i] == model.low[i] + 1);
        }
        EXPECT_EQ(wrong, 0u) << n << " -> " << w;
    }
}

TEST(BannerPieces, EmblemIsARingABodyAndTheLetterR) {
    // 88, 44 and 22 are the emblem's sizes at the three scales; at 8 the soft edges make up much
    // of the picture.
    for (const int n : {88, 44, 22, 8}) {
        const std::vector<uint8_t> e = rt::gfx::banner::drawEmblem(n);
        std::string where;
        EXPECT_LE(maxDiff(e, modelEmblem(n), uint32_t(n), &where), 1) << n << where;
    }
    // The ring reaches 0.47n and no further; the letter is drawn in its own colour at the stem's middle.
    const std::vector<uint8_t> e = rt::gfx::banner::drawEmblem(88);
    auto at = [&](int x, int y) { return &e[(size_t(y) * 88 + x) * 4]; };
    for (int y = 0; y < 88; ++y)
        for (int x = 0; x < 88; ++x)
            if (std::hypot(x + 0.5 - 44, y + 0.5 - 44) > 0.47 * 88 + 0.5) {
                ASSERT_EQ(at(x, y)[3], 0) << x << "," << y;
            }
    // The stem's middle is at 44 - 9.7 = 34.3, so column 34. Row 54 is 10 below the centre, short
    // of the letter's foot at about 16.7. The red there is 0.95 x 255, rounded to 242.
    const int stemX = int(44 - 0.29 * 0.38 * 88), stemY = 44 + 10;
    EXPECT_EQ(at(stemX, stemY)[0], 242);
    EXPECT_EQ(at(stemX, stemY)[3], 255);
}

TEST(BannerPieces, CompositingBlendsColourAndKeepsTheLargerAlpha) {
    struct Case {
        std::array<uint8_t, 4> banner, glyph, result;
    };
    // In the second row alpha 51 is a fifth, so red is 250 x 0.2 + 10 x 0.8 = 58, while the alpha
    // stays at 200 because that is the larger.
    const Case cases[] = {
        {{10, 20, 30, 200}, {250, 0, 0, 255}, {250, 0, 0, 255}},  // opaque glyph wins
        {{10, 20, 30, 200}, {250, 0, 0, 51}, {58, 16, 24, 200}},  // a faint glyph keeps the banner's alpha
        {{10, 20, 30, 0}, {250, 100, 0, 128}, {130, 60, 15, 128}},
        {{10, 20, 30, 90}, {250, 0, 0, 0}, {10, 20, 30, 90}},     // a clear glyph changes nothing
    };
    for (const Case& c : cases) {
        Image img{1, 1, {c.banner.begin(), c.banner.end()}};
        rt::gfx::banner::composite(img, c.glyph, 1, 1, 0, 0);
        EXPECT_EQ((std::array{img.rgba[0], img.rgba[1], img.rgba[2], img.rgba[3]}), c.result);
    }
    // Whatever falls outside the image is dropped: a 3 x 3 glyph at (-1, 1) over 2 x 2 covers only its bottom row.
    Image img{2, 2, std::vector<uint8_t>(16, 0)};
    // The glyph's columns 1 and 2 land on x 0 and 1 and its row 0 on y 1; column 0 and rows 1 and
    // 2 fall outside.
    rt::gfx::banner::composite(img, std::vector<uint8_t>(36, 255), 3, 3, -1, 1);
    EXPECT_EQ(img.rgba, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 255, 255, 255, 255, 255, 255}));
}

// ---- The capture and the rebuilt banner.

TEST_F(Banner, APackFileIsUsedAtItsOwnSizeAndAnythingElseFallsBackToTheGameBanner) {
    const uint32_t wide = 608 * 14;  // a multiple of 608, past the largest size a file may give
    struct Case {
        const char* name;
        const char* fourCc;
        uint32_t w, h;
        long dataBytes;  // -1: the top level exactly; without a four-character code, that many random bytes
        uint32_t packTextures;
        bool used;
    };
    // A usable file has the banner's proportions at a whole multiple: 600 columns is no multiple
    // of 608, and 1216 x 72 should be 96 high. The short file lacks one 16-byte block.
    const Case cases[] = {
        {"1216x96 DXT5", "DXT5", 1216, 96, -1, 3, true},
        {"608x48 DXT1 with three-colour blocks", "DXT1", 608, 48, -1, 1, true},
        {"600x48", "DXT5", 600, 48, -1, 1, false},
        {"1216x72", "DXT5", 1216, 72, -1, 1, false},
        {"a wrong four-character code", "DXT3", 1216, 96, -1, 1, false},
        {"short data", "DXT5", 1216, 96, long(blocksOf(1216, 96, true)) - 16, 1, false},
        {"over 8192 columns", "DXT1", wide, 48, -1, 1, false},
        {"only a header", "DXT5", 1216, 96, 0, 1, false},
        {"no texture loaded from the packs", "DXT5", 1216, 96, -1, 0, false},
        {"random bytes", nullptr, 0, 0, 4096, 1, false},
        {"an empty file", nullptr, 0, 0, 0, 1, false},
    };
    for (const Case& c : cases) {
        // Run again for each case, since gtest calls it once per test: the capture and the
        // recorded calls of the case before must be gone.
        SetUp();
        const bool dxt5 = c.fourCc && std::strcmp(c.fourCc, "DXT1") != 0;
        const size_t bytes = c.dataBytes < 0 ? blocksOf(c.w, c.h, dxt5) : size_t(c.dataBytes);
        const std::vector<uint8_t> file = c.fourCc ? ddsFile(c.fourCc, c.w, c.h, bytes) : randomBytes(bytes, 3);
        fs::remove_all(m_dir.path() / "pack");
        writeFile(m_dir.path() / "pack" / "GKVE52" / packName(), file);
        usePack(m_dir.path() / "pack", c.packTextures);

        const std::string log = captureXbox();
        const auto regs = calls();
        ASSERT_EQ(regs.size(), 1u) << c.name;
        const Registered& r = regs[0];
        // A pack's image is used at its own size, while the game's banner is enlarged four times
        // to 2432 x 192. A refused file must still give a banner, so each case expects one
        // registration.
        const Image source = c.used ? modelDds(file, dxt5, c.w, c.h) : modelEnlarge(gameBanner().decoded);
        const Geometry& g = !c.used || c.w == 608 * 4 ? kScale4 : c.w == 1216 ? kScale2 : kScale1;
        EXPECT_EQ(r.width, source.width) << c.name;
        EXPECT_EQ(r.height, source.height) << c.name;
        EXPECT_EQ(r.size, uint64_t(source.width) * source.height * 4) << c.name;
        EXPECT_EQ(log.find("button prompts: " + packName() + " from the texture pack") != std::string::npos, c.used)
            << c.name << "\n" << log;
        std::string where;
        // One step of difference is allowed, as exact halves and the emblem's arithmetic may round
        // either way.
        EXPECT_LE(maxDiff(r.bytes, modelBanner(source, g, icons::kXbox, 1).rgba, source.width, &where), 1)
            << c.name << " " << where;
    }
}

TEST_F(Banner, WithTheGameBannerTheGlyphsAreDrawnAtTheirSizesAndPlaces) {
    captureXbox();
    const auto regs = calls();
    ASSERT_EQ(regs.size(), 1u);
    const Image source = modelEnlarge(gameBanner().decoded);
    const Image expected = modelBanner(source, kScale4, icons::kXbox, 1);
    std::string where;
    ASSERT_LE(maxDiff(regs[0].bytes, expected.rgba, 2432, &where), 1) << where;

    // The X glyph stays inside its 83 x 104 box and the emblem inside its 70 x 88 box: around them, inside the
    // erased areas, every pixel is the fill colour.
    auto px = [&](uint32_t x, uint32_t y) { return &regs[0].bytes[(size_t(y) * 2432 + x) * 4]; };
    const struct {
        const uint32_t* erase;
        const int* glyph;
    } areas[] = {{kScale4.e1, kScale4.face}, {kScale4.e2, kScale4.emblem}};
    for (const auto& a : areas) {
        const uint8_t* fill = &source.rgba[(size_t(a.erase[0]) * 2432 + a.erase[2] - 2) * 4];
        // The limits start crossed over, so if no pixel differs from the fill, minX stays above
        // maxX and the assertion below fails.
        uint32_t minX = 9999, maxX = 0, minY = 9999, maxY = 0;
        for (uint32_t y = a.erase[0]; y < a.erase[1]; ++y)
            for (uint32_t x = a.erase[2]; x < a.erase[3]; ++x) {
                if (std::memcmp(px(x, y), fill, 4) == 0) continue;
                minX = std::min(minX, x), maxX = std::max(maxX, x), minY = std::min(minY, y), maxY = std::max(maxY, y);
            }
        ASSERT_LE(minX, maxX);  // something was drawn
        EXPECT_GE(int(minX), a.glyph[2]);
        // The glyph's entries are n, w, x, y, so the right edge is 68 + 83 = 151 for the button
        // and the bottom edge 68 + 104 = 172.
        EXPECT_LT(int(maxX), a.glyph[2] + a.glyph[1]);
        EXPECT_GE(int(minY), a.glyph[3]);
        EXPECT_LT(int(maxY), a.glyph[3] + a.glyph[0]);
    }
}

TEST_F(Banner, StyleChangesRecomposeTheGameCubeStyleUnregistersAndASecondBindCapturesNothing) {
    const std::string log = captureXbox();
    EXPECT_NE(log.find("button prompts: 608x48 prompt texture rebuilt (2432x192) with Xbox B"), std::string::npos)
        << log;
    const Image source = modelEnlarge(gameBanner().decoded);
    struct Step {
        bool on;
        int style, xFace;
        const char* label;  // the newest registration's
        size_t registered;  // registrations and removals so far
        int unregistered;
        int live;
    };
    // The counts are running totals. A new style or face adds one registration and one removal,
    // turning off adds a removal alone, and turning on again adds a registration with nothing to
    // remove. A repeated state adds neither.
    const Step steps[] = {
        {true, icons::kXbox, 1, "Xbox prompt", 1, 0, 1},  // unchanged: nothing happens
        {true, icons::kPlayStation, 1, "PlayStation prompt", 2, 1, 1},
        {true, icons::kPlayStation, 3, "PlayStation prompt", 3, 2, 1},
        {false, 0, 0, "PlayStation prompt", 3, 3, 0},  // the GameCube style: the game's banner shows
        {false, 0, 0, "PlayStation prompt", 3, 3, 0},
        {true, icons::kSwitch, 0, "Switch prompt", 4, 3, 1},
    };
    for (const Step& s : steps) {
        setPrompts(s.on, s.style, s.xFace);
        const auto after = calls();
        ASSERT_EQ(after.size(), s.registered) << s.label;
        EXPECT_EQ(unregisteredCount(), s.unregistered) << s.label;
        EXPECT_EQ(liveCount(), s.live) << s.label;
        const Registered& r = after.back();
        EXPECT_EQ(r.label, s.label);
        // With prompts off there is no new image to compare; the newest record is the one just
        // removed.
        if (!s.on) continue;
        std::string where;
        EXPECT_LE(maxDiff(r.bytes, modelBanner(source, kScale4, s.style, s.xFace).rgba, 2432, &where), 1)
            << s.label << " " << where;
    }
    // Every registration: the banner's key, one RGBA8 level of the whole image, above the texture packs.
    for (const Registered& r : calls()) {
        // The key describes the game's own texture, so it says 608 x 48 although the registered
        // image is 2432 x 192.
        EXPECT_EQ(r.key, (tex::TextureSourceKey{gameBanner().hash(), 0, 608, 48, 14, false}));
        EXPECT_NE(r.id, 0u);
        EXPECT_EQ(r.mipCount, 1u);
        EXPECT_EQ(r.format, 70u);
        EXPECT_EQ(r.priority, 1000);
        EXPECT_EQ(r.size, 2432u * 192 * 4);
    }
    // Bound again: no capture, and so no recomposing either.
    const size_t regs = calls().size();
    const int unregs = unregisteredCount();
    bind();
    EXPECT_EQ(calls().size(), regs);
    EXPECT_EQ(unregisteredCount(), unregs);
    EXPECT_EQ(g_changedWhileRegistered, 0);
}

TEST_F(Banner, OnlyTheBannerIsCapturedAndNothingIsRegisteredWhileOff) {
    auto t = gameBanner().texels;
    const uint32_t size = uint32_t(t.size());
    struct Case {
        const char* name;
        uint32_t format, w, h;
        bool nullTexels, otherContent;
    };
    // Each case changes one thing about a call that would otherwise capture, so a registration
    // points to the check that let it through.
    const Case cases[] = {
        {"another format", 6, 608, 48, false, false}, {"another width", 14, 600, 48, false, false},
        {"another height", 14, 608, 96, false, false}, {"no texels", 14, 608, 48, true, false},
        {"other content", 14, 608, 48, false, true},
    };
    setPrompts(true, icons::kXbox, 1);
    for (const Case& c : cases) {
        std::vector<uint8_t> texels = t;
        // One flipped bit is enough to change the hash, with size and format still right.
        if (c.otherContent) texels[100] ^= 1;
        rt::gfx::buttonIconsNoteTexture(c.format, c.w, c.h, c.nullTexels ? nullptr : texels.data(), size);
        EXPECT_TRUE(calls().empty()) << c.name;
    }
    // Off when bound: the source is held but nothing shows until the prompts come on.
    setPrompts(false, 0, 0);
    bind();
    EXPECT_TRUE(calls().empty());
    setPrompts(true, icons::kXbox, 2);
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].label, "Xbox prompt");
}

TEST_F(Banner, ACaptureRacingPromptUpdatesAndPackReloadsRegistersOnlyWholeImages) {
    const fs::path pack = m_dir.path() / "pack";
    writeFile(pack / "GKVE52" / packName(), ddsFile("DXT5", 1216, 96, blocksOf(1216, 96, true)));
    constexpr int kCaptures = 12, kUpdates = 200, kReloads = 200;
    // Set after the last capture, so the other two loops stop early; their counts are upper
    // limits.
    std::atomic<bool> done{false};
    std::thread worker([&] {
        for (int i = 0; i < kCaptures; ++i) {
            // Forgetting the source makes the first bind capture afresh in each round; the second
            // arrives with the banner already held.
            rt::gfx::banner::testing::forget();
            bind();
            bind();
        }
        done = true;
    });
    std::thread reloads([&] {
        // Odd rounds load the pack and even rounds unload it, so a capture may find the 1216 x 96
        // file or fall back to the enlarged game banner.
        for (int i = 0; i < kReloads && !done; ++i) usePack(i % 2 ? pack : fs::path(), i % 2);
    });
    // Every fifth update turns the prompts off. The cycles of 3 styles and 4 faces have no common
    // factor, so they run through all twelve pairs.
    for (int i = 0; i < kUpdates && !done; ++i) setPrompts(i % 5 != 4, i % 3, i % 4);
    // Both threads are joined before the checks, which read a counter without its lock and need
    // the final list.
    worker.join();
    reloads.join();

    EXPECT_EQ(g_changedWhileRegistered, 0);
    // Zero is allowed as well, since the last update to run may have turned the prompts off.
    EXPECT_LE(liveCount(), 1);
    for (const Registered& r : calls()) {
        // These are the two sizes a source can have here; any other size would mean an image mixed
        // from two captures.
        const bool whole = (r.width == 2432 && r.height == 192) || (r.width == 1216 && r.height == 96);
        EXPECT_TRUE(whole) << r.width << "x" << r.height;
        EXPECT_EQ(r.size, uint64_t(r.width) * r.height * 4);
    }
    // The last state shows: composed again from whatever source the last capture held.
    setPrompts(true, icons::kSwitch, 2);
    ASSERT_FALSE(calls().empty());
    EXPECT_EQ(calls().back().label, "Switch prompt");
    EXPECT_EQ(liveCount(), 1);
}

}  // namespace
