/*
 * Turns console textures into RGBA8 pixels on the CPU and writes each one once as a PNG named
 * after hashes of its content. dump creates one Dumper for the process when a folder is set, and
 * its offer names the texture, checks the name against those handled, decodes and writes.
 * topLevelBytes decides how many bytes are both hashed and decoded, so name and decodeRgba agree
 * on the extent of a texture. decodeRgba keeps no state and can be called without a Dumper, while
 * offer holds a lock over its set of names, its failure counts and its reused pixel buffer.
 */
#include "rt/gfx/texture_dump.h"

#include "kiln/texture/gx_formats.h"
#include "kiln/texture/texture_convert.h"
#include "rt/atomic_file.h"
#include "rt/log.h"

#include <png.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>

namespace rt::gfx::texdump {

namespace {

constexpr Rgba kMagenta{255, 0, 255, 255};

// These formats hold indices, so they need a palette to decode and get a second hash in their
// name.
bool isPaletted(uint32_t format) { return format == GX_TF_C4 || format == GX_TF_C8 || format == GX_TF_C14X2; }

// topLevelBytes and decodeRgba both ask this, so a format added here needs a branch that can
// decode it.
bool hasDecoder(uint32_t format) { return format <= GX_TF_RGBA8 || isPaletted(format) || format == GX_TF_CMPR; }

// Guest data is big-endian, whatever the host's order.
uint32_t be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }

// Repeats the top bits in the low ones, so that the full range is reached: 31 gives 248 + 7 = 255,
// and 16 gives 132.
uint8_t widen5(uint32_t v) { return uint8_t(v * 8 + v / 4); }
uint8_t widen6(uint32_t v) { return uint8_t(v * 4 + v / 16); }

Rgba fromRgb565(uint32_t v) { return {widen5(v >> 11), widen6((v >> 5) & 0x3F), widen5(v & 0x1F), 255}; }

// The renderer's CMPR decoder weighs the in-between colours 5:3; a dump keeps thirds, and transparent black where
// the block has a transparent entry.
void decodeCmpr(const uint8_t* src, uint32_t w, uint32_t h, Rgba* out) {
    for (uint32_t y0 = 0; y0 < h; y0 += 8) {
        for (uint32_t x0 = 0; x0 < w; x0 += 8) {
            // The source advances for each sub-block, also for one wholly outside the image,
            // because the data always holds complete 8 x 8 blocks.
            for (uint32_t sub = 0; sub < 4; ++sub, src += 8) {
                const uint32_t c0 = be16(src), c1 = be16(src + 2);
                // The last two entries start as zeros; in three-colour mode the fourth keeps its
                // black and gets alpha 0 below.
                Rgba colour[4] = {fromRgb565(c0), fromRgb565(c1), {}, {}};
                const uint8_t* a = &colour[0].r;
                const uint8_t* b = &colour[1].r;
                uint8_t* p2 = &colour[2].r;
                uint8_t* p3 = &colour[3].r;
                for (int ch = 0; ch < 3; ++ch) {
                    if (c0 > c1) {
                        p2[ch] = uint8_t((2 * a[ch] + b[ch]) / 3);
                        p3[ch] = uint8_t((a[ch] + 2 * b[ch]) / 3);
                    } else {
                        p2[ch] = uint8_t((a[ch] + b[ch]) / 2);
                    }
                }
                colour[2].a = 255;
                colour[3].a = c0 > c1 ? 255 : 0;
                // Sub-blocks run left to right, then down: number 2 starts at x0 and y0 + 4.
                const uint32_t bx = x0 + (sub & 1) * 4, by = y0 + (sub >> 1) * 4;
                for (uint32_t r = 0; r < 4 && by + r < h; ++r) {
                    for (uint32_t c = 0; c < 4 && bx + c < w; ++c) {
                        // The leftmost texel is in the top two bits of its row's byte, so 0x1B
                        // picks entries 0, 1, 2 and 3.
                        out[size_t(by + r) * w + bx + c] = colour[(src[4 + r] >> (6 - 2 * c)) & 3];
                    }
                }
            }
        }
    }
}

// The entry encoding of a palette format; any value past RGB5A3 reads as RGB5A3.
GXTlutFmt tlutFormat(uint32_t paletteFormat) {
    return paletteFormat <= GX_TL_RGB5A3 ? GXTlutFmt(paletteFormat) : GX_TL_RGB5A3;
}

void decodePaletted(uint32_t format, uint32_t w, uint32_t h, std::span<const uint8_t> texels, uint32_t paletteFormat,
                    const uint8_t* palette, uint32_t paletteCount, Rgba* out) {
    const kiln::gfx::ConvertedTexture indices = kiln::gfx::convert_texture(format, w, h, 1, texels);
    const auto* index = reinterpret_cast<const uint16_t*>(indices.data.data());
    kiln::gfx::ConvertedTexture colours;
    if (palette != nullptr && paletteCount != 0) {
        colours = kiln::gfx::convert_tlut(kiln::gfx::tlut_texture_format(tlutFormat(paletteFormat)), paletteCount,
                                          std::span(palette, size_t(paletteCount) * 2));
    }
    const auto* entry = reinterpret_cast<const Rgba*>(colours.data.data());
    // With no palette this is 0, so each pixel becomes magenta and the null entry pointer is not
    // read.
    const uint32_t entries = colours.data.empty() ? 0 : paletteCount;
    for (size_t t = 0, n = size_t(w) * h; t < n; ++t) out[t] = index[t] < entries ? entry[index[t]] : kMagenta;
}

}  // namespace

const char* directory() {
    // Kept as a copy in a static, so the pointer handed out stays valid for the rest of the
    // process.
    static const std::string dir = [] {
        const char* v = getenv("CVN_TEX_DUMP");
        return std::string(v ? v : "");
    }();
    return dir.empty() ? nullptr : dir.c_str();
}

uint64_t topLevelBytes(uint32_t format, uint32_t width, uint32_t height) {
    if (width == 0 || height == 0) return 0;
    if (hasDecoder(format)) return kiln::gfx::convert_input_size(format, width, height, 1);
    // Widened to 64 bits before the rounding up, so that a huge side cannot wrap. A 5 x 5 texture
    // counts as 2 x 2 blocks, 128 bytes.
    return (uint64_t(width) + 3) / 4 * ((uint64_t(height) + 3) / 4) * 32;
}

std::string name(uint32_t format, uint32_t width, uint32_t height, bool mipmapped, const uint8_t* texels,
                 const uint8_t* palette, uint32_t paletteCount) {
    // Null texels count as 0 bytes, so neither the hash nor the index scan below reads them.
    const uint64_t bytes = texels != nullptr ? topLevelBytes(format, width, height) : 0;
    const uint64_t hash = XXH64(texels, bytes, 0);
    char text[96];
    const char* mip = mipmapped ? "_m" : "";
    if (!isPaletted(format)) {
        snprintf(text, sizeof text, "tex1_%ux%u%s_%016llx_%u", width, height, mip, (unsigned long long)hash, format);
        return text;
    }
    // Starts as an empty range; lo still at its maximum afterwards means that no index was seen.
    uint32_t lo = UINT32_MAX, hi = 0;
    auto use = [&](uint32_t index) {
        lo = std::min(lo, index);
        hi = std::max(hi, index);
    };
    // Goes through all stored bytes, so indices in the padding of edge blocks widen the range too.
    for (uint64_t i = 0; i < bytes; ++i) {
        if (format == GX_TF_C4) {
            use(texels[i] >> 4);
            use(texels[i] & 0xF);
        } else if (format == GX_TF_C8) {
            use(texels[i]);
        } else if (i % 2 == 0 && i + 1 < bytes) {
            // C14X2 indices are the low 14 bits of each two-byte value, hence only even positions.
            use(be16(texels + i) & 0x3FFF);
        }
    }
    uint64_t paletteHash = 0;
    // The test on hi keeps the hash inside the palette. Indices from 3 to 10 hash 16 bytes from
    // byte 6 on.
    if (palette != nullptr && lo != UINT32_MAX && hi < paletteCount) {
        paletteHash = XXH64(palette + size_t(lo) * 2, size_t(hi - lo + 1) * 2, 0);
    }
    snprintf(text, sizeof text, "tex1_%ux%u%s_%016llx_%016llx_%u", width, height, mip, (unsigned long long)hash,
             (unsigned long long)paletteHash, format);
    return text;
}

bool decodeRgba(uint32_t format, uint32_t width, uint32_t height, const uint8_t* texels, uint32_t paletteFormat,
                const uint8_t* palette, uint32_t paletteCount, std::vector<uint8_t>& out) {
    if (!hasDecoder(format)) return false;
    const size_t pixels = size_t(width) * height;
    if (pixels == 0) {
        out.clear();
        return true;
    }
    const std::span texelBytes(texels, topLevelBytes(format, width, height));
    // Decoded into a buffer of its own and swapped in at the end, so the caller's old content
    // stays until the result is complete.
    std::vector<uint8_t> image(pixels * 4);
    auto* rgba = reinterpret_cast<Rgba*>(image.data());
    if (format == GX_TF_CMPR) {
        decodeCmpr(texels, width, height, rgba);
    } else if (isPaletted(format)) {
        decodePaletted(format, width, height, texelBytes, paletteFormat, palette, paletteCount, rgba);
    } else {
        // The renderer's decoders of these formats follow the same channel rules; their bytes are R, G, B, A.
        const kiln::gfx::ConvertedTexture c = kiln::gfx::convert_texture(format, width, height, 1, texelBytes);
        std::memcpy(image.data(), c.data.data(), image.size());
    }
    out.swap(image);
    return true;
}

bool writePng(const std::string& path, uint32_t width, uint32_t height, const uint8_t* rgba) {
    if (width == 0 || height == 0 || rgba == nullptr) {
        // offer reports errno after a failed write, so the failures found here must set it
        // themselves.
        errno = EINVAL;
        return false;
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGBA;
    image.flags = PNG_IMAGE_FLAG_FAST;
    png_alloc_size_t size = 0;
    // With a null buffer libpng only works out the size; the second call encodes into a buffer of
    // that size.
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba, 0, nullptr)) {
        png_image_free(&image);
        errno = EINVAL;
        return false;
    }
    std::vector<uint8_t> file(size);
    const bool encoded = png_image_write_to_memory(&image, file.data(), &size, 0, rgba, 0, nullptr) != 0;
    png_image_free(&image);
    if (!encoded) {
        errno = EINVAL;
        return false;
    }
    // A path without a folder, or directly under the root, has nothing to create.
    if (const size_t slash = path.rfind('/'); slash != std::string::npos && slash != 0) {
        std::error_code ec;
        std::filesystem::create_directories(path.substr(0, slash), ec);
    }
    AtomicFile out(path, 0644);
    // Committed only after every byte is written; a failure before that leaves the final name
    // untouched.
    return out.isOpen() && writeAll(out.fd(), file.data(), size) && out.commit();
}

Outcome Dumper::offer(uint32_t format, uint32_t width, uint32_t height, bool mipmapped, const uint8_t* texels,
                      uint32_t paletteFormat, const uint8_t* palette, uint32_t paletteCount) {
    if (folder_.empty() || texels == nullptr || width == 0 || height == 0) return Outcome::Off;
    const std::string file = name(format, width, height, mipmapped, texels, palette, paletteCount);
    // Naming needs only the arguments and runs unlocked. From here the lock is held through the
    // write, because rgba_ is shared by all callers.
    std::lock_guard lock(m_);
    // The name is entered before the work starts, so a second offer of it ends here. The size is
    // tested first, so a full set takes no more names.
    if (done_.size() > kMaxNames || !done_.insert(file).second) return Outcome::Seen;
    // A format without a decoder never will have one: the name stays handled.
    if (!decodeRgba(format, width, height, texels, paletteFormat, palette, paletteCount, rgba_)) {
        logf("gfx", "texture dump: no decoder for format %u (%s)", format, file.c_str());
        return Outcome::Failed;
    }
    const std::string path = folder_ + "/" + file + ".png";
    if (writePng(path, width, height, rgba_.data())) return Outcome::Written;
    // Saved at once, since the map access and the logging below may change errno.
    const int err = errno;
    const uint8_t failures = ++failures_[file];
    logf("gfx", "texture dump: cannot write %s: %s%s", path.c_str(), strerror(err),
         failures < kAttempts ? "" : " (given up)");
    // Taking the name out lets a later offer try again; after the third failure it stays in and
    // counts as seen.
    if (failures < kAttempts) done_.erase(file);
    return Outcome::Failed;
}

Outcome dump(uint32_t format, uint32_t width, uint32_t height, bool mipmapped, const uint8_t* texels,
             uint32_t paletteFormat, const uint8_t* palette, uint32_t paletteCount) {
    // Created at the first call and never deleted, so threads still binding textures at exit do
    // not meet a destroyed object.
    static Dumper* const dumper = directory() ? new Dumper(directory()) : nullptr;
    if (dumper == nullptr) return Outcome::Off;
    return dumper->offer(format, width, height, mipmapped, texels, paletteFormat, palette, paletteCount);
}

}  // namespace rt::gfx::texdump
