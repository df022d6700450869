// Texture replacement: keys that name a game texture by image address or by content, the texture file name of
// texture packs, the registry of replacement images with priorities and a priority floor, the lookups the GX
// texture caches make, folder loading, and the background loading, streaming and prefetch of pack images.
#pragma once

#include "kiln/gx/gx_types.h"
#include "kiln/texture/texture.h"

#include <absl/hash/hash.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kiln::texture {

inline constexpr uint64_t kAnyTextureHash = 0xFFFFFFFFFFFFFFFF;
inline constexpr uint64_t kAnyPaletteHash = 0xFFFFFFFFFFFFFFFE;

// The address of the texture's image data as its texture object holds it; 0 is no key.
struct TexturePointerKey {
    uint64_t address = 0;

    bool operator==(const TexturePointerKey&) const = default;
    template <typename H>
    friend H AbslHashValue(H h, const TexturePointerKey& k) {
        return H::combine(std::move(h), k.address);
    }
};

// A replacement's content key: base-level hash, used palette range hash, size, format, palette flag.
struct TextureSourceKey {
    uint64_t hash = 0;
    uint64_t tlutHash = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t format = 0;
    bool hasPalette = false;

    bool operator==(const TextureSourceKey&) const = default;
    template <typename H>
    friend H AbslHashValue(H h, const TextureSourceKey& k) {
        return H::combine(std::move(h), k.hash, k.tlutHash, k.width, k.height, k.format, k.hasPalette);
    }
};

using ReplacementKey = std::variant<TexturePointerKey, TextureSourceKey>;
// The alternative with every field of the held key.
struct ReplacementKeyHash {
    size_t operator()(const ReplacementKey& key) const {
        if (const auto* pointer = std::get_if<TexturePointerKey>(&key)) return absl::HashOf(size_t{0}, *pointer);
        return absl::HashOf(size_t{1}, std::get<TextureSourceKey>(key));
    }
};
using SourceKeyHash = absl::Hash<TextureSourceKey>;

// The bytes are not copied: they must outlive the registration, since the texture is built at the first lookup.
struct RawTextureReplacement {
    const void* data = nullptr;
    uint64_t size = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t mipCount = 1;
    uint32_t format = 0;
    std::string_view label;
};

struct ReplacementOptions {
    int32_t priority = 0;
};

// Fills the vector with the whole file; may throw.
struct VirtualFileSource {
    bool (*read)(void* user, const char* name, std::vector<uint8_t>& out) = nullptr;
    void* user = nullptr;
};

struct ReplacementRegistration {
    uint64_t id = 0;
    ReplacementKey key = TexturePointerKey{};
};

struct ReplacementGroup {
    std::vector<ReplacementRegistration> registrations;
};

struct PrefetchStatus {
    uint64_t total = 0;
    uint64_t done = 0;
    uint64_t bytes = 0;
    bool full = false;
};

ReplacementRegistration register_replacement(const ReplacementKey& key, const RawTextureReplacement& image,
                                             ReplacementOptions options);
ReplacementRegistration register_virtual_replacement(std::string_view name, VirtualFileSource source,
                                                     ReplacementOptions options);
void unregister_replacement(const ReplacementRegistration& registration);
void unregister_replacements(std::span<const ReplacementRegistration> registrations);
void unregister_replacements(const ReplacementGroup& group);
void unregister_replacements(const ReplacementKey& key);
void clear_replacements();
void set_replacement_priority_floor(int32_t floor);
// The public GX texture and palette objects (GXTexObj, GXTlutObj); the palette may be null.
bool has_replacement(const GXTexObj_* obj, const GXTlutObj_* tlut);

std::optional<TextureSourceKey> parse_replacement_filename(std::string_view name);

ReplacementGroup load_replacement_directory(const std::filesystem::path& root, ReplacementOptions options);
void reload_replacement_directory(const std::filesystem::path& root, ReplacementGroup& group,
                                  ReplacementOptions options);

void prefetch_replacements(uint64_t budget);
PrefetchStatus prefetch_status();
void clear_prefetched_replacements();

}  // namespace kiln::texture

namespace kiln::gfx::texture_replacement {

// An empty texture means the chosen image is still loading or failed; the id is kept either way.
struct ReplacementMatch {
    std::shared_ptr<TextureRef> texture;
    uint64_t id = 0;
};

struct StreamingFrameStats {
    uint64_t pending = 0;
    uint64_t published = 0;
    uint64_t publishedBytes = 0;
};

std::optional<ReplacementMatch> find_pointer_replacement(const GXTexObj_& obj);
std::optional<ReplacementMatch> find_source_replacement(const GXTexObj_& obj, const texture::TextureSourceKey& key);
bool should_build_source_key();
StreamingFrameStats process_streaming();
void shutdown();

bool has_replacement(const GXTexObj_& obj, const GXTlutObj_& tlut);
bool has_replacement(const GXTexObj_& obj);
std::string build_texture_replacement_name(const texture::TextureSourceKey& key);
std::string build_texture_replacement_name(const GXTexObj_& obj);

// The content key of a texture object, with the palette from the GX state's slot or from the given palette.
texture::TextureSourceKey build_source_key(const GXTexObj_& obj);
texture::TextureSourceKey build_source_key(const GXTexObj_& obj, const GXTlutObj_& tlut);
std::string format_source_key_for_log(const texture::TextureSourceKey& key);

namespace testing {
void set_workers_paused(bool paused);
void set_worker_count(uint32_t count);
bool wait_for_completions(uint64_t entryId, uint32_t count, uint32_t timeoutMs);
// Until no job is queued or running.
bool wait_for_idle(uint32_t timeoutMs);
// The byte budget of the cache of chosen replacement textures (4 GiB unless set).
void set_cache_budget(uint64_t bytes);
uint64_t cache_bytes();
}  // namespace testing

}  // namespace kiln::gfx::texture_replacement
