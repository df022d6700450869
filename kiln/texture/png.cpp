// PNG decoding through libpng from bytes in memory. libpng reports errors by longjmp, so its calls run in one
// frame of their own and everything that outlives a jump lives in a record outside that frame.
#include "kiln/texture/png.h"

#include "kiln/core/io.h"
#include "kiln/core/log.h"

#include <png.h>

#include <cstring>
#include <vector>

namespace kiln::gfx::png {
namespace {

// Decodes a PNG held in memory into a one-level RGBA8 texture. parse_png_bytes reads the claimed
// sides straight from the bytes and refuses those that are too large, then fills a Decode record
// and hands it to run_libpng, which draws its input through a Cursor. A libpng error jumps back
// into run_libpng, which returns false, so the libpng structures are released in parse_png_bytes
// on either outcome.
constexpr Module Log{"kiln::gfx::png"};

struct Cursor {
    const uint8_t* data;
    size_t size;
    size_t position;
};

void read_from_memory(png_structp png, png_bytep out, size_t length) {
    auto* cursor = static_cast<Cursor*>(png_get_io_ptr(png));
    // position does not pass size, so the difference cannot wrap. png_error does not return, so
    // the copy below is not reached with too few bytes.
    if (cursor->size - cursor->position < length) png_error(png, "unexpected end of data");
    std::memcpy(out, cursor->data + cursor->position, length);
    cursor->position += length;
}

enum class Failure { None, Libpng, Ihdr };

// Lives in parse_png_bytes, so pixels and rows are freed normally even when libpng jumps out
// halfway. png and info are bare handles that the record does not free. rows points into pixels.
struct Decode {
    png_structp png = nullptr;
    png_infop info = nullptr;
    Cursor cursor{};
    Failure failure = Failure::None;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t largest = 0;
    ByteBuffer pixels;
    std::vector<png_bytep> rows;
};

// The sides a PNG's header claims: IHDR is always the first chunk, right after the signature.
bool header_size(ArrayRef<uint8_t> bytes, uint32_t& width, uint32_t& height) {
    // The signature takes 8 bytes and the chunk length 4, which puts the type at 12, the width at
    // 16 and the height at 20. False is no refusal: such bytes still go to libpng, which judges
    // them.
    if (bytes.size() < 24 || std::memcmp(bytes.data() + 12, "IHDR", 4) != 0) return false;
    const auto be32 = [&](size_t at) {
        return uint32_t(bytes[at]) << 24 | uint32_t(bytes[at + 1]) << 16 | uint32_t(bytes[at + 2]) << 8 | bytes[at + 3];
    };
    width = be32(16);
    height = be32(20);
    return true;
}

bool run_libpng(Decode& d) {
    // Must precede the libpng calls below, since their errors land here. Locals changed after
    // setjmp are unreliable after a jump, so this branch touches only d.
    if (setjmp(png_jmpbuf(d.png))) {
        d.failure = Failure::Libpng;
        return false;
    }
    // The same bound again inside libpng, for any header the check above did not see.
    png_set_user_limits(d.png, d.largest, d.largest);
    png_set_read_fn(d.png, &d.cursor, read_from_memory);
    png_read_info(d.png, d.info);
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int bitDepth = 0;
    int colourType = 0;
    int interlace = 0;
    int compression = 0;
    int filter = 0;
    if (png_get_IHDR(d.png, d.info, &width, &height, &bitDepth, &colourType, &interlace, &compression, &filter) ==
        0) {
        d.failure = Failure::Ihdr;
        return false;
    }
    d.width = width;
    d.height = height;
    // These requests bring the file's colour types to RGBA: palettes, low-bit grey and
    // transparency are expanded, grey becomes three channels, 16 bits become 8, and alpha 0xFF is
    // added where there is none.
    png_set_gray_to_rgb(d.png);
    png_set_filler(d.png, 0xFF, PNG_FILLER_AFTER);
    png_set_expand(d.png);
    png_set_strip_16(d.png);
    png_set_interlace_handling(d.png);
    // Applies the requests to info, so that png_get_rowbytes gives the converted row: 400 bytes
    // for a width of 100.
    png_read_update_info(d.png, d.info);
    const size_t rowBytes = png_get_rowbytes(d.png, d.info);
    if (rowBytes != size_t(width) * 4) png_error(d.png, "unexpected row size after the RGBA transforms");
    d.pixels = ByteBuffer(rowBytes * height);
    d.rows.resize(height);
    for (uint32_t y = 0; y < height; ++y) d.rows[y] = d.pixels.data() + rowBytes * y;
    png_read_image(d.png, d.rows.data());
    png_read_end(d.png, nullptr);
    return true;
}

}  // namespace

std::optional<ConvertedTexture> parse_png_bytes(ArrayRef<uint8_t> bytes) {
    // The header alone decides the image's allocation, so a hostile one is refused before libpng runs.
    const uint32_t largest = max_texture_dimension();
    uint32_t claimedWidth = 0;
    uint32_t claimedHeight = 0;
    // The product is taken in 64 bits. Where the device allows 16384 a side, 16384x4096 is exactly
    // kMaxPixels and passes, while 16384x8192 is refused although its sides fit.
    if (header_size(bytes, claimedWidth, claimedHeight) &&
        (claimedWidth > largest || claimedHeight > largest || uint64_t(claimedWidth) * claimedHeight > kMaxPixels)) {
        Log.error("image of {}x{} texels is larger than the largest texture ({} a side, {} texels)", claimedWidth,
                  claimedHeight, largest, kMaxPixels);
        return std::nullopt;
    }
    Decode d;
    d.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (d.png == nullptr) {
        Log.error("png_create_read_struct failed");
        return std::nullopt;
    }
    d.info = png_create_info_struct(d.png);
    if (d.info == nullptr) {
        png_destroy_read_struct(&d.png, nullptr, nullptr);
        Log.error("png_create_info_struct failed");
        return std::nullopt;
    }
    d.cursor = {bytes.data(), bytes.size(), 0};
    d.largest = largest;
    const bool decoded = run_libpng(d);
    png_destroy_read_struct(&d.png, &d.info, nullptr);
    if (!decoded) {
        switch (d.failure) {
        case Failure::Ihdr: Log.error("libpng unable to read IHDR"); break;
        default: Log.error("libpng encountered an error"); break;
        }
        return std::nullopt;
    }
    ConvertedTexture texture;
    texture.format = wgpu::TextureFormat::RGBA8Unorm;
    texture.width = d.width;
    texture.height = d.height;
    texture.mips = 1;
    texture.data = std::move(d.pixels);
    return texture;
}

std::optional<ConvertedTexture> load_png_file(const std::filesystem::path& path) {
    const std::optional<std::vector<uint8_t>> bytes = io::read_file(path);
    if (!bytes) {
        Log.error("failed to open file: {}", io::fs_path_to_string(path));
        return std::nullopt;
    }
    return parse_png_bytes(*bytes);
}

}  // namespace kiln::gfx::png
