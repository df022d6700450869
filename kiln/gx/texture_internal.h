// What the texture caches share with their tests: the content key, the hashing of a texture's data, the effective
// size and format of a texture object, and read-only looks into the caches.
#pragma once

#include "kiln/gx/texture.h"
#include "kiln/texture/tex_copy_conv.h"
#include "kiln/texture/tex_palette_conv.h"
#include "kiln/texture/texture_replacement.h"

#include <cstdint>
#include <optional>

namespace kiln::gx::texture::detail {

struct TextureContentKey {
    uint64_t hashLow = 0;
    uint64_t hashHigh = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t format = 0;
    uint32_t levels = 0;
    uint64_t tlutHashLow = 0;
    uint64_t tlutHashHigh = 0;
    uint32_t tlutFormat = 0;
    uint16_t tlutEntries = 0;

    bool operator==(const TextureContentKey&) const = default;
    template <typename H>
    friend H AbslHashValue(H h, const TextureContentKey& k) {
        return H::combine(std::move(h), k.hashLow, k.hashHigh, k.width, k.height, k.format, k.levels, k.tlutHashLow,
                          k.tlutHashHigh, k.tlutFormat, k.tlutEntries);
    }
};

struct TextureHashes {
    TextureContentKey content;
    std::optional<kiln::texture::TextureSourceKey> source;
};

struct Effective {
    uint32_t width;
    uint32_t height;
    uint32_t format;
    uint32_t levels;
};
Effective effective(const GXTexObj_& tex);

TextureHashes hash_texture_source(const GXTexObj_& tex, const GXTlutObj_* tlut, bool buildSourceKey);

// Looks that neither touch nor change anything.
bool object_cached(uint32_t id);
bool tlut_cached(uint32_t id);
size_t tlut_dependents(uint32_t id);
size_t dynamic_palettes(uint32_t tlutId);
bool copy_cached(const GXState::CopyTextureKey& key, bool* pinned = nullptr);
size_t content_entries();
size_t source_key_entries();
// The bind generation the map's binding was resolved at.
uint64_t binding_generation(uint32_t map);
// Puts the generation near its wrap.
void set_bind_generation(uint64_t generation);

}  // namespace kiln::gx::texture::detail
