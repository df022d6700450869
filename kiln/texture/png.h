// PNG images of texture packs, decoded through libpng into 8-bit RGBA whatever the file holds.
#pragma once

#include "kiln/texture/texture.h"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace kiln::gfx::png {

// The most texels a decoded image may have (256 MiB of RGBA8), whatever its header claims.
inline constexpr uint64_t kMaxPixels = uint64_t(8192) * 8192;

std::optional<ConvertedTexture> parse_png_bytes(ArrayRef<uint8_t> bytes);
std::optional<ConvertedTexture> load_png_file(const std::filesystem::path& path);

}  // namespace kiln::gfx::png
