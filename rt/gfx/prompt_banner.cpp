// The prompt banner rebuilt for the player's controller: the capture of its source (a texture pack's DDS or the
// game's own banner enlarged), the erasing of the baked X and R glyphs, and the face and R emblem laid over them.
#include "rt/gfx/prompt_banner.h"

#include "kiln/texture/gx_formats.h"
#include "kiln/texture/texture_replacement.h"
#include "rt/gfx/button_icons_internal.h"
#include "rt/mods/texture_packs.h"
#include "rt/gfx/texture_dump.h"
#include "rt/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace rt::gfx {
namespace {

// Compared with the XXH64, seed 0, of the texel bytes that buttonIconsNoteTexture gets; it stands
// unless the environment gives a whole hexadecimal number.
constexpr uint64_t kGameBannerHash = 0x8ce44bb872a52261ULL;
// The layout numbers in composeBaked are in this 608 x 48 grid and are scaled to the size of the
// held source.
constexpr uint32_t kWidth = 608;
constexpr uint32_t kHeight = 48;
// Bounds what decodeDds allocates: 8192 x 8192 pixels of 4 bytes are 256 MiB.
constexpr uint32_t kMaxDdsSide = 8192;
// The 4 magic bytes and the 124-byte header; the first block of the top level follows directly.
constexpr size_t kDdsHeader = 128;
// An acceptable file with its whole mip chain stays under 86 MiB; nothing larger is read into memory.
constexpr off_t kMaxPackFileBytes = off_t{96} << 20;
// Indexed by the prompt style, which composeBaked has checked to be 0 to 2.
constexpr const char* kLabels[3] = {"Xbox prompt", "PlayStation prompt", "Switch prompt"};

// The captured banner and what was last made of it. The source stays as captured, so that each
// rebuild starts from pixels without a drawn glyph; face and style record the last request, which
// lets composeBaked skip a repeated one.
struct Baked {
    // Empty until a banner is captured; composeBaked does nothing before that.
    banner::Image source;
    banner::Image work;  // registered: its bytes must not change while the registration lives
    // -1 also stands for prompts switched off.
    int face = -1;
    int style = -1;
    kiln::texture::ReplacementRegistration registration;
};
Baked s_baked;  // under icons::promptMutex
// Set once a source is held, so that later binds of a 608 x 48 CMPR texture skip the hash without the lock.
std::atomic<bool> s_held{false};

// Uses bannerHash() rather than the constant, so that a hash set in the environment is both the
// one looked for and the one replaced.
kiln::texture::TextureSourceKey bannerKey() { return {icons::bannerHash(), 0, kWidth, kHeight, GX_TF_CMPR, false}; }

uint32_t le16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t le32(const uint8_t* p) { return le16(p) | le16(p + 2) << 16; }

// Scales by the largest value of the field with rounding: 16 of 31 gives 131.6, so 132.
uint8_t expand(uint32_t v, double top) { return uint8_t(std::lround(255.0 * v / top)); }
// The weights wa and wb must add up to d, which keeps the result between a and b: 255 and 0 at 2:1
// give 170.
uint8_t mix(double a, double b, double wa, double wb, double d) { return uint8_t(std::lround((wa * a + wb * b) / d)); }

// The colour entries of a BC1 block, as RGBA; `threeColour` allows BC1's mode with transparent black.
void colourTable(const uint8_t* block, bool threeColour, uint8_t table[4][4]) {
    const uint32_t c[2] = {le16(block), le16(block + 2)};
    for (int e = 0; e < 2; ++e) {
        table[e][0] = expand(c[e] >> 11, 31);
        table[e][1] = expand((c[e] >> 5) & 63, 63);
        table[e][2] = expand(c[e] & 31, 31);
        table[e][3] = 255;
    }
    // The order of the two stored colours picks the mode, and equal ones count as three-colour.
    // DXT5 colour blocks pass threeColour as false and get four colours in either order.
    const bool four = !threeColour || c[0] > c[1];
    for (int ch = 0; ch < 3; ++ch) {
        const double a = table[0][ch], b = table[1][ch];
        table[2][ch] = four ? mix(a, b, 2, 1, 3) : mix(a, b, 1, 1, 2);
        table[3][ch] = four ? mix(a, b, 1, 2, 3) : 0;
    }
    table[2][3] = 255;
    table[3][3] = four ? 255 : 0;
}

// The eight alpha values of a BC3 alpha block.
void alphaTable(const uint8_t* block, uint8_t table[8]) {
    const double a0 = block[0], a1 = block[1];
    table[0] = block[0];
    table[1] = block[1];
    // A larger first value gives six steps between the two, otherwise four steps with 0 and 255
    // added. For 255 and 0, entry 2 is (6 x 255 + 0) / 7, so 219; for 0 and 255 it is 255 / 5 =
    // 51.
    if (block[0] > block[1]) {
        for (int k = 2; k < 8; ++k) table[k] = mix(a0, a1, 8 - k, k - 1, 7);
    } else {
        for (int k = 2; k < 6; ++k) table[k] = mix(a0, a1, 6 - k, k - 1, 5);
        table[6] = 0;
        table[7] = 255;
    }
}

// Reads a regular file of at most kMaxPackFileBytes whole.
bool readFile(const std::string& path, std::vector<uint8_t>& out) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    // Asked of the open descriptor, so type and size belong to the very file that is read, even if
    // the path is replaced meanwhile.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxPackFileBytes;
    if (ok) {
        out.resize(size_t(st.st_size));
        size_t got = 0;
        while (got < out.size()) {
            const ssize_t n = read(fd, out.data() + got, out.size() - got);
            if (n < 0 && errno == EINTR) continue;
            // An error, or an end before the size fstat gave; the count below then turns the
            // result to false, with `out` left partly filled.
            if (n <= 0) break;
            got += size_t(n);
        }
        ok = got == out.size();
    }
    close(fd);
    return ok;
}

// The texture pack's version of the banner, when a pack holds an acceptable one.
bool packBanner(banner::Image& out) {
    if (mods::loadedTextureCount() == 0) return false;
    char name[64];
    // The same form as texdump::name gives a texture without mipmaps, so with the built-in hash
    // tex1_608x48_8ce44bb872a52261_14.dds.
    snprintf(name, sizeof name, "tex1_%ux%u_%016llx_%u.dds", kWidth, kHeight,
             static_cast<unsigned long long>(icons::bannerHash()), unsigned(GX_TF_CMPR));
    const std::string path = mods::findPackFile(name);
    if (path.empty()) return false;
    std::vector<uint8_t> file;
    banner::Image image;
    if (!readFile(path, file) || !banner::decodeDds(file, image)) return false;
    // Each side must be a whole multiple of the game's, but the two factors may differ, since
    // composeBaked scales the axes separately. decodeDds has already refused a side of 0, which
    // would pass here.
    if (image.width % kWidth != 0 || image.height % kHeight != 0) return false;
    logf("gfx", "button prompts: %s from the texture pack", std::filesystem::path(path).filename().c_str());
    out = std::move(image);
    return true;
}

// The game's own banner, enlarged so that the glyphs drawn into it are not blocky.
bool gameBanner(const uint8_t* texels, uint32_t byteSize, banner::Image& out) {
    // The decoder reads the whole top level without a length of its own, so the count is checked
    // first: at 4 bits a texel the banner takes 14592 bytes.
    if (byteSize < texdump::topLevelBytes(GX_TF_CMPR, kWidth, kHeight)) return false;
    banner::Image image{kWidth, kHeight, {}};
    if (!texdump::decodeRgba(GX_TF_CMPR, kWidth, kHeight, texels, 0, nullptr, 0, image.rgba)) return false;
    // The held source is then 2432 x 192, which makes both scales in composeBaked 4.
    out = banner::enlarge4(image);
    return true;
}

// Paints the rows [r0, r1) and columns [c0, c1) with the source's pixel two columns left of the area's top-left.
void erase(banner::Image& work, const banner::Image& source, uint32_t r0, uint32_t r1, uint32_t c0, uint32_t c1) {
    if (r0 >= source.height) return;
    // The fill comes from the untouched source, so nothing drawn into the work image can spread.
    // At scale 4 the left area starts at row 68, column 48, and takes the pixel at row 68, column
    // 46.
    const uint8_t* fill = &source.rgba[(size_t(r0) * source.width + (c0 >= 2 ? c0 - 2 : 0)) * 4];
    for (uint32_t y = r0; y < r1; ++y)
        for (uint32_t x = c0; x < c1; ++x) std::memcpy(&work.rgba[(size_t(y) * work.width + x) * 4], fill, 4);
}

uint32_t truncTo(double v) { return uint32_t(std::trunc(v)); }

// A glyph of n x n narrowed to its width, with its centre at (cx, cy).
void place(banner::Image& work, const std::vector<uint8_t>& glyph, int n, double cx, double cy) {
    // Four fifths as wide as high, and at least 4 columns: 104 rows give 83 columns. With its
    // centre at (110, 120) that glyph's corner is at 68.5 and 68, cut to (68, 68).
    const int w = std::max(4, int(std::lround(n / 1.25)));
    banner::composite(work, banner::narrow(glyph, n, w), w, n, int(std::trunc(cx - w / 2.0)),
                      int(std::trunc(cy - n / 2.0)));
}

}  // namespace

namespace banner {

bool decodeDds(std::span<const uint8_t> file, Image& out) {
    // The size test comes first: it covers the header reads below and keeps the later subtraction
    // of kDdsHeader from wrapping.
    if (file.size() < kDdsHeader || std::memcmp(file.data(), "DDS ", 4) != 0) return false;
    const uint8_t* fourCc = file.data() + 84;
    const bool dxt5 = std::memcmp(fourCc, "DXT5", 4) == 0;
    if (!dxt5 && std::memcmp(fourCc, "DXT1", 4) != 0) return false;
    const uint32_t height = le32(file.data() + 12), width = le32(file.data() + 16);
    if (width < 1 || width > kMaxDdsSide || height < 1 || height > kMaxDdsSide) return false;
    // Partial blocks at the right and bottom edges are stored whole, so a width of 10 takes 3
    // blocks.
    const uint32_t across = (width + 3) / 4, down = (height + 3) / 4;
    const size_t blockBytes = dxt5 ? 16 : 8;
    // Only the top level must be present; bytes after it, such as smaller mip levels, are ignored.
    if (file.size() - kDdsHeader < size_t(across) * down * blockBytes) return false;

    std::vector<uint8_t> rgba(size_t(width) * height * 4);
    const uint8_t* block = file.data() + kDdsHeader;
    for (uint32_t by = 0; by < down; ++by) {
        for (uint32_t bx = 0; bx < across; ++bx, block += blockBytes) {
            // A DXT5 block has 8 bytes of alpha before its 8 bytes of colour.
            const uint8_t* colour = dxt5 ? block + 8 : block;
            uint8_t colours[4][4];
            colourTable(colour, !dxt5, colours);
            uint8_t alphas[8];
            uint64_t alphaBits = 0;
            if (dxt5) {
                alphaTable(block, alphas);
                // Gathers the 48 bits after the two alpha values, lowest byte first, so that texel
                // t finds its 3-bit index at bit 3t.
                for (int i = 0; i < 6; ++i) alphaBits |= uint64_t(block[2 + i]) << (8 * i);
            }
            const uint32_t indices = le32(colour + 4);
            for (uint32_t t = 0; t < 16; ++t) {
                const uint32_t x = bx * 4 + t % 4, y = by * 4 + t / 4;
                // Texels that only pad an edge block have no place in the output.
                if (x >= width || y >= height) continue;
                uint8_t* px = &rgba[(size_t(y) * width + x) * 4];
                std::memcpy(px, colours[(indices >> (2 * t)) & 3], 4);
                // Replaces the opaque alpha from the colour table. The alphas are filled in for
                // DXT5 only, so they must not be read without this test.
                if (dxt5) px[3] = alphas[(alphaBits >> (3 * t)) & 7];
            }
        }
    }
    // Written only once everything is decoded, so a refused file leaves `out` as it was.
    out.width = width;
    out.height = height;
    out.rgba.swap(rgba);
    return true;
}

Image enlarge4(const Image& source) {
    Image out{source.width * 4, source.height * 4, {}};
    out.rgba.resize(size_t(out.width) * out.height * 4);
    struct Tap {
        uint32_t first, second;
        double t;
    };
    auto taps = [](uint32_t outSize, uint32_t inSize) {
        std::vector<Tap> v(outSize);
        for (uint32_t i = 0; i < outSize; ++i) {
            // The centre of output pixel i in source pixels. Pixel 5 falls at 0.875, so it takes
            // an eighth of source pixel 0 and seven eighths of pixel 1; pixel 0 falls at -0.375
            // and is clamped to 0.
            const double f = std::clamp((i + 0.5) / 4 - 0.5, 0.0, double(inSize - 1));
            const uint32_t first = uint32_t(f);
            // At the last source pixel both taps are that pixel, so no read passes the edge.
            v[i] = {first, std::min(first + 1, inSize - 1), f - first};
        }
        return v;
    };
    const std::vector<Tap> xs = taps(out.width, source.width), ys = taps(out.height, source.height);
    const uint8_t* in = source.rgba.data();
    uint8_t* o = out.rgba.data();
    for (const Tap& y : ys) {
        const uint8_t* top = in + size_t(y.first) * source.width * 4;
        const uint8_t* bottom = in + size_t(y.second) * source.width * 4;
        for (const Tap& x : xs) {
            for (uint32_t ch = 0; ch < 4; ++ch) {
                const double upper = top[x.first * 4 + ch] * (1 - x.t) + top[x.second * 4 + ch] * x.t;
                const double lower = bottom[x.first * 4 + ch] * (1 - x.t) + bottom[x.second * 4 + ch] * x.t;
                *o++ = uint8_t(std::lround(upper * (1 - y.t) + lower * y.t));
            }
        }
    }
    return out;
}

std::vector<uint8_t> narrow(std::span<const uint8_t> glyph, int size, int columns) {
    std::vector<uint8_t> out(size_t(columns) * size * 4);
    for (int j = 0; j < columns; ++j) {
        // The same centre rule as in enlarge4, across only: from 104 to 83 columns, column 0 falls
        // at 0.127 and takes about 87% of source column 0 and 13% of column 1.
        const double f = std::clamp((j + 0.5) * size / columns - 0.5, 0.0, double(size - 1));
        const int first = int(f), second = std::min(first + 1, size - 1);
        const double t = f - first;
        for (int y = 0; y < size; ++y) {
            const uint8_t* row = &glyph[size_t(y) * size * 4];
            for (int ch = 0; ch < 4; ++ch)
                out[(size_t(y) * columns + j) * 4 + ch] =
                    uint8_t(std::lround(row[first * 4 + ch] * (1 - t) + row[second * 4 + ch] * t));
        }
    }
    return out;
}

std::vector<uint8_t> drawEmblem(int size) {
    // All measures are fractions of the size, so the emblem keeps its proportions at any
    // resolution; at size 88 the body's radius is 31.68 pixels.
    const double n = size, c = n / 2, body = 0.36 * n, scale = 0.38 * n, half = 0.052 * n;
    const std::vector<icons::Segment> strokes = icons::letterStrokes('R');
    std::vector<uint8_t> out(size_t(size) * size * 4);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const double dx = x + 0.5 - c, dy = y + 0.5 - c, w = std::hypot(dx, dy);
            icons::Pixel p;
            // A band from 0.425 to 0.47 of the size away from the centre. The added 0.5 gives half
            // cover on the band's exact edge and fades it over one pixel.
            const double ring = std::clamp(0.0225 * n - std::fabs(w - 0.4475 * n) + 0.5, 0.0, 1.0);
            icons::compositeOver(p, 0.62f, 0.65f, 0.72f, float(0.85 * ring));
            const double cover = std::clamp(body - w + 0.5, 0.0, 1.0);
            if (cover > 0) {
                // Brighter towards the top and the centre: 0.95 in the middle, 0.925 at the upper
                // edge and 0.675 at the lower one.
                double shade = std::clamp(0.8 - 0.125 * dy / body + 0.15 * (1 - w / body), 0.55, 1.12);
                // The outer part of the body, from 0.32 to 0.36 of the size, becomes a lighter
                // rim; the min below keeps its colours within 1.
                if (w > 0.32 * n) shade *= 2.2;
                const float grey = float(std::min(1.0, shade * 0.16)), blue = float(std::min(1.0, shade * 0.19));
                icons::compositeOver(p, grey, grey, blue, float(cover));
                // The strokes are measured in units of `scale` pixels, so the position is divided
                // by it and the distance multiplied back before it is compared with the half width
                // in pixels.
                const double d = icons::strokeDistance(strokes, float(dx / scale), float(dy / scale));
                const double m = std::clamp(half - d * scale + 0.5, 0.0, 1.0);
                // Multiplied by the body's cover, so that the letter fades out with the disc and
                // never shows outside it.
                if (m > 0) icons::compositeOver(p, 0.95f, 0.96f, 0.98f, float(m * cover));
            }
            uint8_t* px = &out[(size_t(y) * size + x) * 4];
            px[0] = icons::channelByte(p.r);
            px[1] = icons::channelByte(p.g);
            px[2] = icons::channelByte(p.b);
            px[3] = icons::channelByte(p.a);
        }
    }
    return out;
}

void composite(Image& image, std::span<const uint8_t> glyph, int width, int height, int x, int y) {
    for (int gy = 0; gy < height; ++gy) {
        const int iy = y + gy;
        if (iy < 0 || iy >= int(image.height)) continue;
        for (int gx = 0; gx < width; ++gx) {
            const int ix = x + gx;
            if (ix < 0 || ix >= int(image.width)) continue;
            const uint8_t* g = &glyph[(size_t(gy) * width + gx) * 4];
            uint8_t* b = &image.rgba[(size_t(iy) * image.width + ix) * 4];
            const double alpha = g[3] / 255.0;
            // Straight-alpha blending: a glyph value of 200 at alpha 51 over 100 gives 120.
            for (int ch = 0; ch < 3; ++ch) b[ch] = uint8_t(std::lround(g[ch] * alpha + b[ch] * (1 - alpha)));
            b[3] = std::max(b[3], g[3]);
        }
    }
}

namespace testing {
void forget() {
    std::lock_guard lock(icons::promptMutex());
    // Must come before the reset below, which frees the pixels the registration refers to.
    if (s_baked.registration.id != 0) kiln::texture::unregister_replacement(s_baked.registration);
    s_baked = Baked{};
    s_held.store(false, std::memory_order_release);
}
}  // namespace testing

}  // namespace banner

namespace icons {

uint64_t bannerHash() {
    static const uint64_t hash = [] {
        const char* v = getenv("CVN_PROMPT_BANNER_HASH");
        if (v == nullptr || *v == '\0') return kGameBannerHash;
        char* end = nullptr;
        const unsigned long long h = strtoull(v, &end, 16);
        // The whole text must be hexadecimal; one stray character, or no digits at all, brings
        // back the built-in hash.
        return *end == '\0' ? uint64_t(h) : kGameBannerHash;
    }();
    return hash;
}

// Brings the registered replacement in line with the current prompt state. The caller must hold
// promptMutex, as s_baked is read and changed throughout.
void composeBaked() {
    Baked& b = s_baked;
    if (b.source.rgba.empty()) return;
    const PromptState& state = promptState();
    const int face = state.on ? state.shown[2] : -1;
    if (face == b.face && state.style == b.style) return;
    // Before the work image is touched, because registered bytes must stay unchanged.
    if (b.registration.id != 0) kiln::texture::unregister_replacement(b.registration);
    b.registration = {};
    // Recorded before the range check, so a state that cannot be drawn is not worked through again
    // at every call.
    b.face = face;
    b.style = state.style;
    // The old replacement is already gone here, so with prompts off none stays registered. The
    // check also bounds the indexes into kFaces and kLabels.
    if (face < 0 || face > 3 || state.style < 0 || state.style > 2) return;

    const uint32_t W = b.source.width, H = b.source.height;
    const double sx = W / double(kWidth), sy = H / double(kHeight);
    b.work.width = W;
    b.work.height = H;
    b.work.rgba = b.source.rgba;
    erase(b.work, b.source, truncTo(17 * sy), std::min(H, truncTo(43 * sy)), truncTo(12 * sx),
          std::min(W, truncTo(43 * sx)));
    const Face& shown = kFaces[state.style][face];
    // Fits the erased area of 31 columns by 26 rows: 38.75 / 1.25 = 31, so the glyph, once
    // narrowed by place, is no wider than the area. The centre, 27.5 and 30, is the middle of that
    // area.
    const int faceSize = std::max(8, int(std::trunc(std::min(26 * sy, 38.75 * sx))));
    place(b.work, drawButton(shown, state.style, faceSize), faceSize, 27.5 * sx, 30 * sy);
    erase(b.work, b.source, truncTo(18 * sy), std::min(H, truncTo(40 * sy)), truncTo(543 * sx),
          std::min(W, truncTo(561 * sx)));
    // The same rule for the right area of 18 columns by 22 rows: 22.5 / 1.25 = 18, with its middle
    // at 552 and 29.
    const int emblemSize = std::max(8, int(std::trunc(std::min(22 * sy, 22.5 * sx))));
    place(b.work, banner::drawEmblem(emblemSize), emblemSize, 552 * sx, 29 * sy);

    kiln::texture::RawTextureReplacement image;
    image.data = b.work.rgba.data();
    image.size = b.work.rgba.size();
    image.width = W;
    image.height = H;
    image.mipCount = 1;
    image.format = GX_TF_RGBA8_PC;
    image.label = kLabels[state.style];
    b.registration = kiln::texture::register_replacement(bannerKey(), image, {1000});
    logf("gfx", "button prompts: %ux%u prompt texture rebuilt (%ux%u) with %s %s", kWidth, kHeight, W, H,
         kStyleNames[state.style], shown.name);
}

}  // namespace icons

void buttonIconsNoteTexture(uint32_t format, uint32_t width, uint32_t height, const uint8_t* texels,
                            uint32_t byteSize) {
    if (format != GX_TF_CMPR || width != kWidth || height != kHeight || texels == nullptr) return;
    if (s_held.load(std::memory_order_acquire)) return;
    // Reached only by textures of the banner's size and format, so the hash is not paid for at
    // every bind.
    if (XXH64(texels, byteSize, 0) != icons::bannerHash()) return;
    // Decoded before the lock: the game thread's prompt updates never wait for a file read.
    banner::Image source;
    // The pack's version wins. When neither source can be decoded nothing is held, and the next
    // bind tries again.
    if (!packBanner(source) && !gameBanner(texels, byteSize, source)) return;
    std::lock_guard lock(icons::promptMutex());
    // Another thread may have captured the banner while this one was decoding; the first source
    // stays, since a replacement may already be built from it.
    if (!s_baked.source.rgba.empty()) return;
    s_baked.source = std::move(source);
    s_baked.face = -1;
    s_held.store(true, std::memory_order_release);
    icons::composeBaked();
}

}  // namespace rt::gfx
