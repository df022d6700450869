/*
 * Turns the GX texture objects a draw samples into GPU textures and keeps the results in several
 * layers of cache. resolve_sampled_textures reuses a map's last binding if it still holds;
 * otherwise resolve_map picks a copy texture at the same address, a palette conversion of that
 * copy, or a static decode. Static lookups try the object id, then replacements, then a content
 * hash, before creating anything. Palette and copy evictions raise a pending counter that the next
 * resolution folds into the bind generation, so maps are resolved again. end_frame advances the
 * frame count by which idle entries are dropped.
 */
#include "kiln/gx/texture.h"

#include "kiln/core/hash.h"
#include "kiln/core/log.h"
#include "kiln/gfx/lru_cache.h"
#include "kiln/gfx/texture_upload.h"
#include "kiln/gx/shader_info.h"
#include "kiln/gx/texture_internal.h"
#include "kiln/texture/gx_formats.h"
#include "kiln/texture/texture_convert.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <vector>

namespace kiln::gx {
namespace {

using texture::detail::Effective;
using texture::detail::TextureContentKey;
using texture::detail::TextureHashes;
using TexturePtr = std::shared_ptr<gfx::TextureRef>;
using CopyTextureKey = GXState::CopyTextureKey;
using CopyTextureRef = GXState::CopyTextureRef;

constexpr uint64_t kContentBudget = 0x8000000;  // 128 MiB
constexpr uint64_t kCopyBudget = 0x4000000;     // 64 MiB
// About ten seconds at 60 frames a second.
constexpr uint64_t kIdleFrames = 600;
constexpr size_t kSourceKeyMemoLimit = 16384;
// Set on the slot copies of an evicted object, in the same flags word whose bit 0 marks mipmaps.
// Such a copy can still be drawn, but its result is not stored under the dead id.
constexpr uint8_t kEvicted = 0x80;
constexpr uint32_t kTlutSlots = 20;
// Lower data addresses cannot be guest texture data.
constexpr uintptr_t kMinDataAddress = 0x10000;

// What one texture object id last resolved to. It holds only while the object's generation matches
// and, for indexed textures, the palette id and palette generation too; tlutId 0 means that no
// palette was involved.
struct CachedTextureEntry {
    TexturePtr texture;
    uint32_t generation = 0;
    uint32_t tlutId = 0;
    uint32_t tlutGeneration = 0;
    uint64_t replacementId = 0;
    uint64_t lastUsedFrame = 0;
};

// The source pointer serves as identity and owns nothing. retire_copy_texture removes the matching
// entries when a copy is retired, so a later texture at the same address cannot be mistaken for
// it.
struct DynamicPaletteKey {
    const gfx::TextureRef* source = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t format = 0;

    bool operator==(const DynamicPaletteKey&) const = default;
    template <typename H>
    friend H AbslHashValue(H h, const DynamicPaletteKey& k) {
        return H::combine(std::move(h), k.source, k.width, k.height, k.format);
    }
};

// The converted texture is current while both numbers equal those of the copy and the palette;
// when either moves on, it is converted again in place.
struct DynamicPaletteEntry {
    TexturePtr texture;
    uint32_t copyUseCount = 0;
    uint32_t tlutGeneration = 0;
    uint64_t lastUsedFrame = 0;
};

// Everything derived from one palette object: its own GPU texture, copies converted with it, and
// the ids of static textures decoded with it. The texture may be null, because
// store_cached_texture creates an entry merely to record a dependent.
struct TlutObjectCache {
    TexturePtr texture;
    uint32_t generation = 0;
    absl::flat_hash_map<DynamicPaletteKey, DynamicPaletteEntry> dynamicPalettes;
    // Mirrors CachedTextureEntry::tlutId; both sides must change together, or a palette change
    // would miss a texture that used it.
    absl::flat_hash_set<uint32_t> dependents;
    uint64_t lastUsedFrame = 0;
};

// The source key of some texture bytes with the range of palette indices they use. A minIndex of
// 0xFFFFFFFF means that no index was found.
struct SourceKeyCacheEntry {
    kiln::texture::TextureSourceKey source;
    uint32_t minIndex = 0xFFFFFFFF;
    uint32_t maxIndex = 0;
};

// Counters cover one frame, since end_frame resets them; the byte and entry gauges are set anew by
// refresh_gauges.
TextureStats s_stats;

void count_content_eviction(const TexturePtr&) { ++s_stats.contentEvictions; }
void retire_copy_texture(const CopyTextureRef& ref);

gfx::LruCache<TextureContentKey, TexturePtr> s_contentCache(kContentBudget, 0, false, 1, count_content_eviction);
gfx::LruCache<CopyTextureKey, CopyTextureRef> s_copyCache(kCopyBudget, 32, true, 16, retire_copy_texture);
// Id 0 marks an object without identity and is never a key in this map or the palette map below.
absl::flat_hash_map<uint32_t, CachedTextureEntry> s_textureObjectCaches;
absl::flat_hash_map<uint32_t, TlutObjectCache> s_tlutObjectCaches;
// From a replacement registration to the texture objects resolved under it, the reverse of
// CachedTextureEntry::replacementId.
absl::flat_hash_map<uint64_t, absl::flat_hash_set<uint32_t>> s_replacementUsers;
// Keyed by the content key without its palette: size, format and levels count as well as the hash, since equal
// bytes read as another size or format are another texture with another source key.
absl::flat_hash_map<TextureContentKey, SourceKeyCacheEntry> s_sourceKeyCache;

uint64_t s_frameCount = 0;
uint64_t s_bindGeneration = 1;
// Requests are merely counted here and take effect in apply_pending_invalidations, so raising one
// does not disturb the maps.
std::atomic<uint64_t> s_pendingInvalidations{0};
std::atomic<uint64_t> s_pendingCacheClears{0};
// The bind generation each texture map's binding was resolved at; 0 is never current.
std::array<uint64_t, 8> s_bindingGenerations{};
// What a texture of a format without a decoder is drawn as: one magenta texel, made on first use.
TexturePtr s_undecodable;

constexpr Module Log{"kiln::gx::texture"};

GXState& gx() { return g_gxState; }

bool is_indexed(uint32_t format) { return format == GX_TF_C4 || format == GX_TF_C8 || format == GX_TF_C14X2; }

// Pinned entries are left out of the byte and entry counts; for copies their bytes are reported
// separately.
void refresh_gauges() {
    s_stats.contentBytes = s_contentCache.totalBytes - s_contentCache.pinnedBytes;
    s_stats.contentEntries = s_contentCache.size() - s_contentCache.pinnedCount;
    s_stats.copyBytes = s_copyCache.totalBytes - s_copyCache.pinnedBytes;
    s_stats.copyEntries = s_copyCache.size() - s_copyCache.pinnedCount;
    s_stats.copyPinnedBytes = s_copyCache.pinnedBytes;
}

uint64_t texture_bytes(const gfx::TextureRef& t) {
    return gfx::calc_texture_size(t.format, t.size.width, t.size.height, t.mipCount);
}

// Carries out the requests raised since the last call. Reading and zeroing in a single exchange
// means that a request arriving meanwhile is kept for the next call instead of being lost.
void apply_pending_invalidations() {
    const uint64_t clears = s_pendingCacheClears.exchange(0);
    const uint64_t invalidations = s_pendingInvalidations.exchange(0);
    // A clear drops the per-object results and the links to them. Palette textures and the content
    // cache stay, so unchanged bytes are found again by their hash.
    if (clears != 0) {
        s_textureObjectCaches.clear();  // keeps the storage of small maps
        s_replacementUsers.clear();
        for (auto& [id, tlut] : s_tlutObjectCaches) tlut.dependents.clear();
    }
    s_bindGeneration += clears + invalidations;
    // 0 in s_bindingGenerations means never resolved, so a counter that wraps skips it.
    if (s_bindGeneration == 0) s_bindGeneration = 1;
}

// Removes the reverse links of one texture object; an id of 0 for the palette or replacement skips
// that part. Sets left empty are erased so the maps do not fill with dead keys.
void clear_texture_dependency(uint32_t textureId, uint32_t tlutId, uint64_t replacementId) {
    if (textureId == 0) return;
    if (tlutId != 0) {
        if (auto it = s_tlutObjectCaches.find(tlutId); it != s_tlutObjectCaches.end()) {
            TlutObjectCache& tlut = it->second;
            tlut.dependents.erase(textureId);
            // The palette entry goes only when nothing at all hangs on it; its own texture or a
            // converted copy is reason enough to keep it.
            if (!tlut.texture && tlut.dynamicPalettes.empty() && tlut.dependents.empty()) {
                s_tlutObjectCaches.erase(it);
            }
        }
    }
    if (replacementId != 0) {
        if (auto it = s_replacementUsers.find(replacementId); it != s_replacementUsers.end()) {
            it->second.erase(textureId);
            if (it->second.empty()) s_replacementUsers.erase(it);
        }
    }
}

// Erases one object-cache entry with its dependencies; the texture is released last.
void erase_texture_object(uint32_t id, bool keepTlutLink) {
    auto it = s_textureObjectCaches.find(id);
    if (it == s_textureObjectCaches.end()) return;
    // Moved out so that the last reference is dropped at the end of the function, when the maps
    // are consistent again.
    TexturePtr texture = std::move(it->second.texture);
    // drop_tlut_dependents calls this while walking the palette's dependents. Passing 0 keeps the
    // erase away from the set under iteration, which the caller then clears as a whole.
    const uint32_t tlutId = keepTlutLink ? 0 : it->second.tlutId;
    const uint64_t replacementId = it->second.replacementId;
    s_textureObjectCaches.erase(it);
    clear_texture_dependency(id, tlutId, replacementId);
}

// Every dependent texture of a palette whose data changed or went away.
void drop_tlut_dependents(TlutObjectCache& tlut) {
    for (uint32_t id : tlut.dependents) erase_texture_object(id, true);
    tlut.dependents.clear();
}

// The first test prevents the unsigned subtraction from wrapping when a stamp is ahead of the
// count. An entry last used in frame 100 is idle from frame 701 on.
bool idle(uint64_t lastUsedFrame) { return lastUsedFrame < s_frameCount && s_frameCount - lastUsedFrame > kIdleFrames; }

// --- Static textures -------------------------------------------------------------------------------------------

struct IndexRange {
    // Starts inverted, so the first value sets both ends and an untouched range keeps a minimum
    // above its maximum.
    uint32_t min = 0xFFFFFFFF;
    uint32_t max = 0;
    void add(uint32_t v) {
        min = std::min(min, v);
        max = std::max(max, v);
    }
};

// Scans the raw bytes in storage order, which suffices for a minimum and maximum, so padding in
// partly filled blocks counts as well. C4 holds two indices a byte. C14X2 is big endian with the
// top two bits dropped: bytes C1 05 give index 0x0105, or 261. Null data leaves the range empty.
IndexRange palette_index_range(uint32_t format, const uint8_t* data, uint64_t size) {
    IndexRange range;
    if (data == nullptr) return range;
    if (format == GX_TF_C4) {
        for (uint64_t i = 0; i < size; ++i) {
            range.add(data[i] >> 4);
            range.add(data[i] & 0xF);
        }
    } else if (format == GX_TF_C8) {
        for (uint64_t i = 0; i < size; ++i) range.add(data[i]);
    } else if (format == GX_TF_C14X2) {
        for (uint64_t i = 0; i + 1 < size; i += 2) range.add((uint32_t(data[i]) << 8 | data[i + 1]) & 0x3FFF);
    }
    return range;
}

void cache_content_texture(const TextureContentKey& key, const TexturePtr& texture) {
    if (!texture) return;
    const uint64_t size = texture_bytes(*texture);
    // A texture larger than the whole budget could not stay, so it is not inserted at all.
    if (size < 1 || size > s_contentCache.budget) return;
    // An older entry under the same key goes first, so that its size is not counted twice.
    s_contentCache.erase(key);
    s_contentCache.insert(key, texture, size, false);
    s_contentCache.evict_to_budget();
    refresh_gauges();
}

// Records a result under the object's id and links it to its palette and replacement. An object
// without an id is not recorded.
void store_cached_texture(const GXTexObj_& tex, TexturePtr texture, uint32_t tlutId, uint32_t tlutGeneration,
                          uint64_t replacementId) {
    if (tex.id == 0) return;
    CachedTextureEntry& entry = s_textureObjectCaches[tex.id];
    // When an object moves from palette 5 to palette 7 it must leave the dependents of 5, or a
    // later change to 5 would throw out a texture that no longer uses it.
    if (entry.tlutId != tlutId || entry.replacementId != replacementId) {
        const uint32_t oldTlut = entry.tlutId;
        const uint64_t oldReplacement = entry.replacementId;
        clear_texture_dependency(tex.id, oldTlut, oldReplacement);
    }
    // clear_texture_dependency touches other maps only, so the reference stays valid.
    entry.texture = std::move(texture);
    entry.generation = tex.generation;
    entry.tlutId = tlutId;
    entry.tlutGeneration = tlutGeneration;
    entry.replacementId = replacementId;
    entry.lastUsedFrame = s_frameCount;
    if (tlutId != 0) {
        // This may create the palette's entry, without a texture, if the palette has only been
        // used for decoding so far.
        TlutObjectCache& tlut = s_tlutObjectCaches[tlutId];
        tlut.dependents.insert(tex.id);
        tlut.lastUsedFrame = s_frameCount;
    }
    if (replacementId != 0) s_replacementUsers[replacementId].insert(tex.id);
}

const uint8_t* bytes_of(const void* p) { return static_cast<const uint8_t*>(p); }

// found is what tells the caller not to decode. A replacement id can be set while found is false;
// it is stored with the decoded texture so that invalidate_replacement can drop that texture
// later.
struct Lookup {
    TexturePtr texture;
    uint64_t replacementId = 0;
    TextureHashes hashes;
    bool found = false;
};

// A replacement's answer: its registration id is kept either way; true when it brought a texture.
bool take_match(std::optional<gfx::texture_replacement::ReplacementMatch> match, Lookup& result) {
    if (!match) return false;
    result.replacementId = match->id;
    if (!match->texture) return false;
    ++s_stats.replacementHits;
    result.texture = std::move(match->texture);
    result.found = true;
    return true;
}

// The replacement lookups, then the content cache; shared by both resolutions.
Lookup find_existing(const GXTexObj_& tex, const GXTlutObj_* tlut) {
    Lookup result;
    bool hashed = false;
    auto pointerMatch = gfx::texture_replacement::find_pointer_replacement(tex);
    // A pointer match comes before any hashing, so a replacement that supplies its texture costs
    // no read of the source bytes. If it brings no texture, the lookup by source key is skipped
    // and the content cache is asked next.
    if (pointerMatch) {
        if (take_match(std::move(pointerMatch), result)) return result;
    } else {
        result.hashes = texture::detail::hash_texture_source(tex, tlut,
                                                             gfx::texture_replacement::should_build_source_key());
        hashed = true;
        if (result.hashes.source &&
            take_match(gfx::texture_replacement::find_source_replacement(tex, *result.hashes.source), result)) {
            return result;
        }
    }
    // Reached unhashed just after a pointer match without a texture, a path on which no source key
    // is needed.
    if (!hashed) result.hashes = texture::detail::hash_texture_source(tex, tlut, false);
    if (auto* hit = s_contentCache.find(result.hashes.content)) {
        ++s_stats.contentHits;
        result.texture = hit->value;
        result.found = true;
    }
    return result;
}

void count_created(const TexturePtr& texture) {
    ++s_stats.createdTextures;
    s_stats.createdBytes += texture_bytes(*texture);
}

// --- Copy textures and bindings ----------------------------------------------------------------------------------

void retire_copy_texture(const CopyTextureRef& ref) {
    // The keys hold a bare address, and a new texture could be allocated at the same one, so
    // conversions made from this copy must go with it.
    const gfx::TextureRef* source = ref.texture.get();
    for (auto& [id, tlut] : s_tlutObjectCaches) {
        absl::erase_if(tlut.dynamicPalettes, [source](const auto& entry) { return entry.first.source == source; });
    }
    ++s_stats.copiesRetired;
}

// One row with a texel per palette entry.
TexturePtr create_tlut_texture(const GXTlutObj_& slot) {
    const auto format = gfx::tlut_texture_format(static_cast<GXTlutFmt>(slot.format));
    return gfx::new_static_texture_2d(slot.entries, 1, 1, format,
                                      {bytes_of(slot.data), texture::tlut_source_size(slot.entries)}, true,
                                      "Loaded TLUT");
}

// The palette texture of a slot: the cached one while its generation holds, else built anew; a changed palette
// drops what was decoded or converted with the old one.
TexturePtr tlut_texture(const GXTlutObj_& slot) {
    // Without an id there is nothing to cache under, so the palette is uploaded at each
    // resolution.
    if (slot.id == 0) return create_tlut_texture(slot);
    TlutObjectCache& cache = s_tlutObjectCaches[slot.id];
    cache.lastUsedFrame = s_frameCount;
    if (cache.texture && cache.generation == slot.generation) return cache.texture;
    // The generation differs or there was no texture yet: conversions of copies and decoded
    // textures both hold old colours and are dropped before the new palette is built.
    cache.dynamicPalettes.clear();
    drop_tlut_dependents(cache);
    TexturePtr texture = create_tlut_texture(slot);
    // drop_tlut_dependents may erase entries of other palettes only; this one stays.
    TlutObjectCache& again = s_tlutObjectCaches[slot.id];
    again.texture = texture;
    again.generation = slot.generation;
    again.lastUsedFrame = s_frameCount;
    return texture;
}

void convert_palette(const Effective& e, const CopyTextureRef& copy, const TexturePtr& destination,
                     const TexturePtr& palette) {
    // The first value is 2 for C4 and 1 for the other indexed formats.
    gfx::queue_palette_conv({static_cast<uint8_t>(e.format == GX_TF_C4 ? 2 : 1), copy.texture, destination, palette});
}

// Applies a palette to a texture that came from a copy, so the indices are on the GPU and not in
// the object's bytes. The result has the size of the copy's texture, which can differ from the
// size in the key.
TexturePtr dynamic_palette_texture(const Effective& e, const CopyTextureRef& copy, const GXTlutObj_& slot) {
    // This must come before the entry is looked up: it may clear dynamicPalettes, which would
    // leave a reference taken earlier dangling.
    TexturePtr palette = tlut_texture(slot);
    const wgpu::Extent3D size = copy.texture->size;
    if (slot.id == 0) {
        // Nothing names this palette again: converted afresh at every resolution.
        TexturePtr texture = gfx::new_conv_texture(size.width, size.height, GX_TF_RGBA8, "GX Dynamic Palette Texture");
        convert_palette(e, copy, texture, palette);
        return texture;
    }
    TlutObjectCache& cache = s_tlutObjectCaches[slot.id];
    cache.lastUsedFrame = s_frameCount;
    auto [it, fresh] = cache.dynamicPalettes.try_emplace({copy.texture.get(), e.width, e.height, e.format});
    DynamicPaletteEntry& entry = it->second;
    entry.lastUsedFrame = s_frameCount;
    if (!entry.texture) {
        entry.texture = gfx::new_conv_texture(size.width, size.height, GX_TF_RGBA8, "GX Dynamic Palette Texture");
    }
    // resolve_copy_texture raises useCount each time it reuses the same texture for a new copy, so
    // a changed count means new pixels behind an unchanged pointer. Converting into the existing
    // texture keeps earlier holders of it up to date.
    if (fresh || entry.copyUseCount != copy.useCount || entry.tlutGeneration != slot.generation) {
        convert_palette(e, copy, entry.texture, palette);
        entry.copyUseCount = copy.useCount;
        entry.tlutGeneration = slot.generation;
    }
    return entry.texture;
}

// An entry whose texture is null counts as no copy. The pointer refers into the map and holds
// until copyTextures is changed.
const CopyTextureRef* copy_at(const void* address) {
    auto it = gx().copyTextures.find(reinterpret_cast<uintptr_t>(address));
    if (it == gx().copyTextures.end() || !it->second.texture) return nullptr;
    return &it->second;
}

// A reused binding bypasses the lookups that stamp entries, so the stamps are renewed here;
// otherwise a texture bound continuously would look idle after 600 frames. It uses find
// throughout, so nothing is created.
void mark_used(const GXTexObj_& obj) {
    if (auto it = s_textureObjectCaches.find(obj.id); it != s_textureObjectCaches.end()) {
        it->second.lastUsedFrame = s_frameCount;
        if (auto t = s_tlutObjectCaches.find(it->second.tlutId); t != s_tlutObjectCaches.end()) {
            t->second.lastUsedFrame = s_frameCount;
        }
    }
    const Effective e = texture::detail::effective(obj);
    if (!is_indexed(e.format) || obj.tlut >= kTlutSlots) return;
    const CopyTextureRef* copy = copy_at(obj.data);
    if (copy == nullptr) return;
    auto t = s_tlutObjectCaches.find(gx().tluts[obj.tlut].id);
    if (t == s_tlutObjectCaches.end()) return;
    t->second.lastUsedFrame = s_frameCount;
    auto d = t->second.dynamicPalettes.find({copy->texture.get(), e.width, e.height, e.format});
    if (d != t->second.dynamicPalettes.end()) d->second.lastUsedFrame = s_frameCount;
}

// A copy made to the object's address wins over the bytes stored there. The low address test
// applies to static data alone, because copies are matched by address without reading memory. Null
// means nothing can be drawn and is passed on as an empty binding.
TexturePtr resolve_map(const GXTexObj_& obj) {
    const Effective e = texture::detail::effective(obj);
    const CopyTextureRef* copy = copy_at(obj.data);
    const bool lowAddress = reinterpret_cast<uintptr_t>(obj.data) < kMinDataAddress;
    if (is_indexed(e.format)) {
        if (obj.tlut >= kTlutSlots) return nullptr;
        const GXTlutObj_& slot = gx().tluts[obj.tlut];
        if (slot.data == nullptr) return nullptr;
        if (copy != nullptr) return dynamic_palette_texture(e, *copy, slot);
        if (lowAddress) return nullptr;
        return texture::resolve_static_palette_texture(obj, slot);
    }
    if (copy != nullptr) return copy->texture;
    if (lowAddress) return nullptr;
    return texture::resolve_static_texture(obj);
}

}  // namespace

// --- Caches and invalidation -------------------------------------------------------------------------------------

const TextureStats* texture_stats() { return &s_stats; }

// Takes effect at the next apply_pending_invalidations, and covers the per-object results, not the
// content cache.
void clear_static_texture_cache() { s_pendingCacheClears.fetch_add(1); }

// Drops the cached result and marks slots that still hold a copy of the object. No invalidation is
// raised here, so a map already bound keeps its own reference to the texture.
void evict_texture_object(uint32_t id) {
    erase_texture_object(id, false);
    for (GXTexObj_& map : gx().texMaps) {
        if (map.id == id) map.flags |= kEvicted;
    }
}

void evict_tlut_object(uint32_t id) {
    if (auto it = s_tlutObjectCaches.find(id); it != s_tlutObjectCaches.end()) {
        // Taken out of the map first, so the dependents are dropped from a local object that no
        // map operation can move.
        TlutObjectCache tlut = std::move(it->second);
        s_tlutObjectCaches.erase(it);
        drop_tlut_dependents(tlut);
    }
    for (GXTlutObj_& slot : gx().tluts) {
        if (slot.id == id) slot.flags |= kEvicted;
    }
    s_pendingInvalidations.fetch_add(1);
}

void evict_copy_texture(const void* address) {
    gx().copyTextures.erase(reinterpret_cast<uintptr_t>(address));
    // The address is just one part of the key, and several sizes or formats may have been copied
    // there, so the whole list is walked.
    auto& list = s_copyCache.entries();
    for (auto it = list.begin(); it != list.end();) {
        it = it->key.address == address ? s_copyCache.erase(it) : std::next(it);
    }
    refresh_gauges();
    s_pendingInvalidations.fetch_add(1);
}

void clear_copy_texture_cache() {
    gx().copyTextures.clear();
    s_copyCache.clear();
    s_copyCache.tick = 0;
    refresh_gauges();
    s_pendingInvalidations.fetch_add(1);
}

// Brings the bindings of the maps a shader samples up to date; maps it does not sample keep what
// they had.
void resolve_sampled_textures(const ShaderInfo& info) {
    apply_pending_invalidations();
    for (uint32_t m = 0; m < 8; ++m) {
        if (!info.sampledTextures.test(m)) continue;
        // A copy, because the format is overwritten below for the binding while the guest's object
        // must keep its own.
        GXTexObj_ obj = gx().texMaps[m];
        gfx::TextureBind& bind = gx().textureBinds[m];
        // The binding holds while nothing was invalidated and the slot has the same object in the
        // same generation. Objects with id 0 cannot be compared this way and are resolved for each
        // call.
        if (s_bindingGenerations[m] == s_bindGeneration && obj.id != 0 && obj.id == bind.obj.id &&
            obj.generation == bind.obj.generation) {
            mark_used(obj);
            continue;
        }
        TexturePtr texture = resolve_map(obj);
        if (texture) {
            // The binding reports the format of the texture really bound: an indexed texture
            // decoded to RGBA8_PC must not be treated as indexed again. A texture without a GX
            // format counts as RGBA8_PC.
            obj.format = texture->gxFormat == gfx::kNoGxFormat ? uint32_t{GX_TF_RGBA8_PC} : texture->gxFormat;
        } else {
            obj.format = GX_TF_RGBA8;
        }
        bind.texture = std::move(texture);
        bind.obj = obj;
        s_bindingGenerations[m] = s_bindGeneration;
    }
}

namespace texture {

uint64_t frame_count() { return s_frameCount; }

void invalidate_bindings() { s_pendingInvalidations.fetch_add(1); }

// Pending requests are applied first, so asking for the number can itself clear the object caches.
uint64_t current_bind_generation() {
    apply_pending_invalidations();
    return s_bindGeneration;
}

void invalidate_replacement(uint64_t registrationId) {
    auto it = s_replacementUsers.find(registrationId);
    if (it == s_replacementUsers.end()) return;
    // The set is moved out and erased before the loop, and the loop passes 0 as replacement id, so
    // clear_texture_dependency does not touch it again.
    const absl::flat_hash_set<uint32_t> users = std::move(it->second);
    s_replacementUsers.erase(it);
    for (uint32_t id : users) {
        auto entry = s_textureObjectCaches.find(id);
        if (entry == s_textureObjectCaches.end()) continue;
        TexturePtr texture = std::move(entry->second.texture);
        const uint32_t tlutId = entry->second.tlutId;
        s_textureObjectCaches.erase(entry);
        clear_texture_dependency(id, tlutId, 0);
    }
}

// Closes the frame: streamed replacements are taken in, the counters restart, the frame count
// moves on, and idle entries are judged against the new count.
void end_frame() {
    const gfx::texture_replacement::StreamingFrameStats streaming = gfx::texture_replacement::process_streaming();
    s_stats = {};  // the gauges are refreshed below
    s_stats.replacementsLoading = streaming.pending;
    s_stats.replacementsLoaded = streaming.published;
    s_stats.replacementBytesLoaded = streaming.publishedBytes;
    ++s_frameCount;
    apply_pending_invalidations();

    // The ids are gathered first because erase_texture_object changes the map being walked.
    std::vector<uint32_t> idleObjects;
    for (const auto& [id, entry] : s_textureObjectCaches) {
        if (idle(entry.lastUsedFrame)) idleObjects.push_back(id);
    }
    // Objects go before palettes: each one erased leaves its palette's dependents, so a palette
    // can become free in the same pass.
    for (uint32_t id : idleObjects) erase_texture_object(id, false);

    for (auto it = s_tlutObjectCaches.begin(); it != s_tlutObjectCaches.end();) {
        TlutObjectCache& tlut = it->second;
        absl::erase_if(tlut.dynamicPalettes, [](const auto& entry) { return idle(entry.second.lastUsedFrame); });
        // A palette outlives its own idle time as long as a cached texture or a converted copy
        // still refers to it.
        if (idle(tlut.lastUsedFrame) && tlut.dependents.empty() && tlut.dynamicPalettes.empty()) {
            // This map's erase returns nothing, so the iterator must step on before its element
            // goes.
            s_tlutObjectCaches.erase(it++);
        } else {
            ++it;
        }
    }
    s_copyCache.age_pass();
    s_contentCache.age_pass();
    refresh_gauges();
}

// Returns everything to the state at start, including budgets changed by the testing functions, so
// that a later start sees no leftovers.
void shutdown() {
    clear_copy_texture_cache();
    s_copyCache.budget = kCopyBudget;
    s_copyCache.evict_to_budget();
    s_textureObjectCaches.clear();
    s_tlutObjectCaches.clear();
    s_replacementUsers.clear();
    s_contentCache.clear();
    s_contentCache.tick = 0;
    s_sourceKeyCache.clear();
    s_contentCache.budget = kContentBudget;
    s_contentCache.evict_to_budget();
    s_frameCount = 0;
    s_bindGeneration = 1;
    // Zeroed after clear_copy_texture_cache, which raises a request of its own.
    s_pendingInvalidations = 0;
    s_pendingCacheClears = 0;
    s_bindingGenerations = {};
    s_stats = {};
    s_undecodable = nullptr;
}

void set_content_cache_budget_for_testing(uint64_t bytes) {
    s_contentCache.budget = bytes;
    s_contentCache.evict_to_budget();
    refresh_gauges();
}

void set_copy_cache_budget_for_testing(uint64_t bytes) {
    s_copyCache.budget = bytes;
    s_copyCache.evict_to_budget();
    refresh_gauges();
}

// --- Static resolution and hashing --------------------------------------------------------------------------------

uint64_t texture_source_size(uint32_t format, uint32_t width, uint32_t height, uint32_t levels) {
    // 0 stands for an empty texture and, further down, for an unknown format;
    // resolve_static_texture uses the latter to tell whether a format can be decoded.
    if (width == 0 || height == 0 || levels == 0) return 0;
    // Block width and height in texels, and the bytes one block takes.
    uint32_t bw, bh, bytes;
    switch (format) {
    case GX_TF_I4:
    case GX_TF_C4:
    case GX_TF_CMPR: bw = 8, bh = 8, bytes = 32; break;
    case GX_TF_I8:
    case GX_TF_IA4:
    case GX_TF_C8: bw = 8, bh = 4, bytes = 32; break;
    case GX_TF_IA8:
    case GX_TF_RGB565:
    case GX_TF_RGB5A3:
    case GX_TF_C14X2: bw = 4, bh = 4, bytes = 32; break;
    case GX_TF_RGBA8: bw = 4, bh = 4, bytes = 64; break;
    case GX_TF_R8_PC: bw = 1, bh = 1, bytes = 1; break;
    case GX_TF_RG8_PC: bw = 1, bh = 1, bytes = 2; break;
    case GX_TF_RGBA8_PC: bw = 1, bh = 1, bytes = 4; break;
    case GX_TF_BC1_PC: bw = 4, bh = 4, bytes = 8; break;
    default: return 0;
    }
    uint64_t total = 0;
    for (uint32_t i = 0; i < levels; ++i) {
        // The shift is capped at 31 because shifting a 32-bit value by 32 or more is undefined.
        // Each level is rounded up to whole blocks: CMPR at 20 by 12 with two levels takes 3 * 2
        // blocks and then 2 * 1, 8 * 32 = 256 bytes.
        const uint64_t w = std::max(1u, width >> std::min(i, 31u));
        const uint64_t h = std::max(1u, height >> std::min(i, 31u));
        total += (w + bw - 1) / bw * ((h + bh - 1) / bh) * bytes;
    }
    return total;
}

// Tries the object's own entry, then replacements and the content cache, and decodes last.
// Whatever is found or made is stored under the object's id, so the next resolution skips the
// hash.
TexturePtr resolve_static_texture(const GXTexObj_& tex) {
    if (tex.id != 0) {
        auto it = s_textureObjectCaches.find(tex.id);
        // tlutId must be 0, since an entry decoded with a palette does not answer a request
        // without one.
        if (it != s_textureObjectCaches.end() && it->second.texture && it->second.generation == tex.generation &&
            it->second.tlutId == 0) {
            it->second.lastUsedFrame = s_frameCount;
            ++s_stats.objectHits;
            return it->second.texture;
        }
    }
    const Effective e = detail::effective(tex);
    // The device refuses a texture without texels.
    if (e.width == 0 || e.height == 0) return nullptr;
    // A single texel has size 0 only when the format is unknown, so this tests the format apart
    // from the dimensions.
    if (texture_source_size(e.format, 1, 1, 1) == 0) {
        if (first_report("texture format", e.format)) {
            Log.warn("GX texture format {} has no decoder: drawn as one magenta texel", e.format);
        }
        if (!s_undecodable) {
            static constexpr uint8_t kMagenta[4] = {255, 0, 255, 255};
            s_undecodable = gfx::new_static_texture_2d(1, 1, 1, GX_TF_RGBA8_PC, kMagenta, false,
                                                       "GX Undecodable Texture");
        }
        return s_undecodable;
    }
    Lookup found = find_existing(tex, nullptr);
    TexturePtr texture = std::move(found.texture);
    // Replacement textures do not enter the content cache; only what was decoded here is filed
    // under its hash.
    if (!found.found) {
        const uint64_t size = texture_source_size(e.format, e.width, e.height, e.levels);
        texture = gfx::new_static_texture_2d(e.width, e.height, e.levels, e.format, {bytes_of(tex.data), size}, false,
                                             "GX Static Texture");
        count_created(texture);
        cache_content_texture(found.hashes.content, texture);
    }
    // An evicted object still sitting in a map slot gets its texture, but storing it would revive
    // the entry under its old id.
    if ((tex.flags & kEvicted) == 0) store_cached_texture(tex, texture, 0, 0, found.replacementId);
    return texture;
}

// As resolve_static_texture, but the palette is part of the identity: an entry answers only for
// the same palette id and generation, and the content hash includes the palette entries.
TexturePtr resolve_static_palette_texture(const GXTexObj_& tex, const GXTlutObj_& tlut) {
    if (tex.id != 0) {
        auto it = s_textureObjectCaches.find(tex.id);
        if (it != s_textureObjectCaches.end() && it->second.texture && it->second.generation == tex.generation &&
            it->second.tlutId == tlut.id && it->second.tlutGeneration == tlut.generation) {
            it->second.lastUsedFrame = s_frameCount;
            if (auto t = s_tlutObjectCaches.find(tlut.id); t != s_tlutObjectCaches.end()) {
                t->second.lastUsedFrame = s_frameCount;
            }
            ++s_stats.objectHits;
            return it->second.texture;
        }
    }
    const Effective e = detail::effective(tex);
    if (e.width == 0 || e.height == 0) return nullptr;
    Lookup found = find_existing(tex, &tlut);
    TexturePtr texture = std::move(found.texture);
    if (!found.found) {
        const uint64_t size = texture_source_size(e.format, e.width, e.height, e.levels);
        // The indices are turned into RGBA8_PC on the CPU, for every level, so the bound texture
        // no longer needs the palette.
        gfx::ConvertedTexture converted = gfx::convert_texture_palette(
            e.format, e.width, e.height, e.levels, {bytes_of(tex.data), size}, static_cast<GXTlutFmt>(tlut.format),
            tlut.entries, {bytes_of(tlut.data), tlut_source_size(tlut.entries)});
        // A failed conversion is not cached, so the next resolution tries again.
        if (converted.data.empty()) return nullptr;
        texture = gfx::new_static_texture_2d(e.width, e.height, e.levels, GX_TF_RGBA8_PC, converted.data.view(), false,
                                             "GX Static Palette Texture");
        // The upload sees nothing but converted texels, so what the conversion learned about the
        // mip levels is carried over by hand.
        texture->hasArbitraryMips = converted.hasArbitraryMips;
        count_created(texture);
        cache_content_texture(found.hashes.content, texture);
    }
    if ((tex.flags & kEvicted) == 0 && (tlut.flags & kEvicted) == 0) {
        store_cached_texture(tex, texture, tlut.id, tlut.generation, found.replacementId);
    }
    return texture;
}

// Gives the texture that a copy to key.address is written into and makes it the current one for
// that address. The current entry is pinned; one it displaces is unpinned but stays in the cache,
// so a game that alternates between two sizes finds both again.
CopyTextureRef resolve_copy_texture(const CopyTextureKey& key) {
    auto* hit = s_copyCache.find(key);
    // Pinned before the old entry is released, because unpinning may evict and could otherwise
    // take the very entry just found.
    if (hit != nullptr) s_copyCache.pin(*hit);
    CopyTextureRef& current = gx().copyTextures[reinterpret_cast<uintptr_t>(key.address)];
    if (current.texture && !(current.key == key)) s_copyCache.unpin(current.key);
    if (hit != nullptr) {
        ++s_stats.copyHits;  // pinned above, so the unpin's eviction left it alone
    } else {
        TexturePtr texture = gfx::tex_copy_conv::needs_conversion(key.format)
                                 ? gfx::new_conv_texture(key.width, key.height, key.format, "Copy Conv Texture")
                                 : gfx::new_render_texture(key.width, key.height, GX_TF_RGBA8, "Resolved Texture");
        const uint64_t size = texture_bytes(*texture);
        // useCount starts at 0 and is raised below for new and reused textures alike, so a first
        // copy has 1.
        hit = &*s_copyCache.insert(key, {texture, 0, key, 0, 0, 0, 0}, size, true);
        ++s_stats.copiesCreated;
    }
    ++hit->value.useCount;
    // A copy by value: the frame is stamped on the current reference alone, not on the cache
    // entry.
    current = hit->value;
    current.frame = s_frameCount;
    refresh_gauges();
    // The pixels at this address are about to differ, so maps bound earlier must be resolved
    // again.
    s_pendingInvalidations.fetch_add(1);
    return current;
}

namespace detail {

// Explicit fields win; missing ones come from the packed image0 word, with width - 1 in bits 0 to
// 9, height - 1 in bits 10 to 19 and the format in bits 20 to 23. 0x607C3F therefore means 64 by
// 32 in format 6. An image0 of all ones counts as unset and gives size 0.
Effective effective(const GXTexObj_& tex) {
    const bool unset = tex.image0 == 0xFFFFFFFF;
    Effective e{};
    e.width = tex.width != 0 ? tex.width : unset ? 0 : (tex.image0 & 0x3FF) + 1;
    e.height = tex.height != 0 ? tex.height : unset ? 0 : ((tex.image0 >> 10) & 0x3FF) + 1;
    e.format = tex.format != 0xFFFFFFFF ? tex.format : (tex.image0 >> 20) & 0xF;
    // Bits 8 to 15 of mode1 hold the highest level in sixteenths, with the fraction cut off: 0x58
    // is 88 / 16 = 5.5, which gives levels 0 to 5, six in all.
    e.levels = (tex.flags & 1) != 0 ? uint32_t(((tex.mode1 >> 8) & 0xFF) * 0.0625) + 1 : 1;
    return e;
}

// Computes the content key over all levels and, on request, the source key for replacements, which
// covers the first level alone.
TextureHashes hash_texture_source(const GXTexObj_& tex, const GXTlutObj_* tlut, bool buildSourceKey) {
    const Effective e = effective(tex);
    const uint64_t size = texture_source_size(e.format, e.width, e.height, e.levels);
    const uint8_t* data = bytes_of(tex.data);
    TextureHashes out;
    // With size 0 the data pointer is not handed on, since it may be unusable.
    const XXH128_hash_t hash = XXH3_128bits(size != 0 ? data : nullptr, size);
    out.content = {hash.low64, hash.high64, e.width, e.height, e.format, e.levels, 0, 0, 0, 0};
    s_stats.hashedBytes += size;

    SourceKeyCacheEntry memo;
    if (buildSourceKey) {
        // Looked up before the palette fields are filled in, so one memo serves the same texels
        // under every palette.
        if (auto it = s_sourceKeyCache.find(out.content); it != s_sourceKeyCache.end()) {
            memo = it->second;
        } else {
            const uint64_t level0 = texture_source_size(e.format, e.width, e.height, 1);
            memo.source = {XXH64(level0 != 0 ? data : nullptr, level0, 0), 0, e.width, e.height, e.format,
                           is_indexed(e.format)};
            const IndexRange range = palette_index_range(e.format, data, level0);
            memo.minIndex = range.min;
            memo.maxIndex = range.max;
            // At the limit the memo is emptied as a whole; the entries are cheap to recompute from
            // the bytes.
            if (s_sourceKeyCache.size() >= kSourceKeyMemoLimit) s_sourceKeyCache.clear();
            s_sourceKeyCache.emplace(out.content, memo);
        }
        out.source = memo.source;
    }
    if (tlut != nullptr) {
        const uint64_t tlutBytes = texture::tlut_source_size(tlut->entries);
        const uint8_t* entries = bytes_of(tlut->data);
        const XXH128_hash_t tlutHash = XXH3_128bits(tlutBytes != 0 ? entries : nullptr, tlutBytes);
        out.content.tlutHashLow = tlutHash.low64;
        out.content.tlutHashHigh = tlutHash.high64;
        out.content.tlutFormat = tlut->format;
        out.content.tlutEntries = tlut->entries;
        s_stats.hashedBytes += tlutBytes;
        if (buildSourceKey && memo.minIndex != 0xFFFFFFFF) {
            // Only the palette entries between the lowest and highest index used are hashed, so
            // changes elsewhere leave the source key alone. Indices 16 to 47 give 32 entries,
            // bytes 32 to 95.
            const uint64_t count = uint64_t{memo.maxIndex} - memo.minIndex + 1;
            // A texture may name entries beyond the palette's end; reading them would run past the
            // data, so tlutHash is then left as it was.
            if ((memo.minIndex + count) * 2 <= tlutBytes) {
                out.source->tlutHash = XXH64(entries + uint64_t{memo.minIndex} * 2, count * 2, 0);
            }
        }
    }
    return out;
}

bool object_cached(uint32_t id) { return s_textureObjectCaches.contains(id); }
bool tlut_cached(uint32_t id) { return s_tlutObjectCaches.contains(id); }
size_t tlut_dependents(uint32_t id) {
    auto it = s_tlutObjectCaches.find(id);
    return it == s_tlutObjectCaches.end() ? 0 : it->second.dependents.size();
}
size_t dynamic_palettes(uint32_t tlutId) {
    auto it = s_tlutObjectCaches.find(tlutId);
    return it == s_tlutObjectCaches.end() ? 0 : it->second.dynamicPalettes.size();
}
// pinned may be null and is written only when the key is found.
bool copy_cached(const CopyTextureKey& key, bool* pinned) {
    for (const auto& entry : s_copyCache.entries()) {
        if (entry.key == key) {
            if (pinned != nullptr) *pinned = entry.pinned;
            return true;
        }
    }
    return false;
}
size_t content_entries() { return s_contentCache.size(); }
size_t source_key_entries() { return s_sourceKeyCache.size(); }
uint64_t binding_generation(uint32_t map) { return s_bindingGenerations[map & 7]; }
// With the largest value set, one pending invalidation wraps the counter to 0 and
// apply_pending_invalidations moves it on to 1.
void set_bind_generation(uint64_t generation) { s_bindGeneration = generation; }

}  // namespace detail
}  // namespace texture
}  // namespace kiln::gx
