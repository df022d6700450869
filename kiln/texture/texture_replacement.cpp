// Replacement keys and the texture file name, the registry, and the lookups with their choice, cache and dumps.
#include "kiln/texture/texture_replacement.h"

#include "kiln/core/config.h"
#include "kiln/core/io.h"
#include "kiln/gx/gx.h"
#include "kiln/gx/texture.h"
#include "kiln/gx/texture_objects.h"
#include "kiln/texture/dds.h"
#include "kiln/texture/gx_formats.h"
#include "kiln/texture/texture_convert.h"
#include "kiln/texture/texture_replacement_internal.h"
#include "kiln/webgpu/gpu.h"

#include <fmt/format.h>
#include <xxhash.h>

#include <algorithm>
#include <charconv>

namespace kiln::texture {
namespace detail {

Registry& registry() {
    static Registry s_registry;
    return s_registry;
}

namespace {

// image_bytes treats an address below 64 KiB as no image, so a small number stored in the data
// field is not dereferenced.
constexpr uintptr_t kMinDataAddress = 0x10000;
constexpr size_t kCandidateLines = 8;

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// Lowercases text but not lowerText, so the second argument must already be in lower case or
// nothing matches.
bool equals_lower(std::string_view text, std::string_view lowerText) {
    return text.size() == lowerText.size() &&
           std::equal(text.begin(), text.end(), lowerText.begin(), [](char a, char b) { return lower(a) == b; });
}

// The digit check runs first, so signs, spaces and an empty string are refused. Leading zeros are
// accepted. A value past 32 bits, such as 4294967296, makes from_chars report an error and is
// refused too.
std::optional<uint32_t> parse_decimal(std::string_view text) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A lone "$" yields the wildcard passed in, which differs for texture and palette. Otherwise
// digits of either case are shifted in from the left: "1F" gives 1, then 1 * 16 + 15 = 31.
std::optional<uint64_t> parse_hash(std::string_view text, uint64_t wildcard) {
    if (text == "$") return wildcard;
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        uint32_t digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return std::nullopt;
        value = value << 4 | digit;  // longer hashes keep their low 64 bits
    }
    return value;
}

bool is_indexed(uint32_t format) { return format == GX_TF_C4 || format == GX_TF_C8 || format == GX_TF_C14X2; }

// Dimensions and format after the fallbacks of effective_size. A zero width or height means the
// size is unknown, and no hash is computed then.
struct Size {
    uint32_t width;
    uint32_t height;
    uint32_t format;
};

// The object's own fields win, and image0 fills in those left unset. It packs width - 1 in bits
// 0-9, height - 1 in bits 10-19 and the format in bits 20-23: 0x607C3F gives 63 + 1 = 64, 31 + 1 =
// 32 and format 6. An image0 of all ones counts as unset, so the size stays 0 instead of becoming
// 1024.
Size effective_size(const GXTexObj_& obj) {
    Size s{obj.width, obj.height, obj.format};
    if (s.width == 0) s.width = obj.image0 == 0xFFFFFFFF ? 0 : (obj.image0 & 0x3FF) + 1;
    if (s.height == 0) s.height = obj.image0 == 0xFFFFFFFF ? 0 : ((obj.image0 >> 10) & 0x3FF) + 1;
    if (s.format == 0xFFFFFFFF) s.format = (obj.image0 >> 20) & 0xF;
    return s;
}

// This length decides how many bytes are hashed, so any change to it changes the keys and existing
// replacement names stop matching. The products are widened to 64 bits before multiplying so that
// large sizes do not wrap.
uint64_t texture_base_level_size(uint32_t format, uint32_t width, uint32_t height) {
    if (width == 0 || height == 0) return 0;
    switch (format) {
    case GX_TF_R8_PC: return uint64_t{width} * height;
    case GX_TF_RG8_PC: return uint64_t{width} * height * 2;
    case GX_TF_RGBA8_PC: return uint64_t{width} * height * 4;
    // Eight bytes per 4x4 block, with partial blocks rounded up: 5x4 takes 2 * 1 blocks, so 16
    // bytes.
    case GX_TF_BC1_PC: return (uint64_t{width} + 3) / 4 * ((uint64_t{height} + 3) / 4) * 8;
    default: return GXGetTexBufferSize(uint16_t(width), uint16_t(height), format, false, 0);
    }
}

const uint8_t* image_bytes(const GXTexObj_& obj) {
    return reinterpret_cast<uintptr_t>(obj.data) < kMinDataAddress ? nullptr : static_cast<const uint8_t*>(obj.data);
}

// Only the entries the base level uses; 0 when the palette is too short for them.
uint64_t compute_referenced_tlut_hash(uint32_t format, const uint8_t* data, uint64_t size, const uint8_t* palette,
                                      uint64_t paletteBytes) {
    // A hash of 0 stands for "could not be computed" here and in the length check below.
    if (data == nullptr || size == 0 || palette == nullptr || paletteBytes == 0) return 0;
    // Starting from the extremes lets the first index set both bounds. If no index is added, lo
    // keeps its start value and the check below returns 0.
    uint32_t lo = 0xFFFFFFFF, hi = 0;
    auto add = [&](uint32_t v) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    };
    if (format == GX_TF_C4) {
        // Each byte holds two 4-bit indices, so both halves are counted.
        for (uint64_t i = 0; i < size; ++i) add(data[i] >> 4), add(data[i] & 0xF);
    } else if (format == GX_TF_C8) {
        for (uint64_t i = 0; i < size; ++i) add(data[i]);
    } else {
        // Indices are big-endian 16-bit values of which the low 14 bits count. The i + 1 bound
        // leaves a trailing odd byte unread.
        for (uint64_t i = 0; i + 1 < size; i += 2) add((uint32_t(data[i]) << 8 | data[i + 1]) & 0x3FFF);
    }
    // Palette entries take two bytes, so a highest index of 10 needs at least 22 bytes.
    if (lo == 0xFFFFFFFF || paletteBytes < uint64_t{hi} * 2 + 2) return 0;
    // Hashes the whole span from the lowest to the highest index, including entries between them
    // that no texel uses. Indices 3 to 10 hash 16 bytes from offset 6. Changes outside that span
    // leave the key as it was.
    return XXH64(palette + uint64_t{lo} * 2, (uint64_t{hi} - lo + 1) * 2, 0);
}

// Builds the key under which a texture is looked up. Its hash covers the base level and stays 0
// when the size or the data is missing. An indexed texture without a usable palette still has
// hasPalette set, with a tlutHash of 0. The data must be readable for the full computed size.
TextureSourceKey source_key_with_palette(const GXTexObj_& obj, const GXTlutObj_* tlut) {
    const Size s = effective_size(obj);
    TextureSourceKey key{0, 0, s.width, s.height, s.format, is_indexed(s.format)};
    const uint64_t size = texture_base_level_size(s.format, s.width, s.height);
    const uint8_t* data = image_bytes(obj);
    if (size != 0 && data != nullptr) key.hash = XXH64(data, size, 0);
    if (key.hasPalette && tlut != nullptr && tlut->data != nullptr) {
        key.tlutHash = compute_referenced_tlut_hash(s.format, data, size, static_cast<const uint8_t*>(tlut->data),
                                                    uint64_t{tlut->entries} * 2);
    }
    return key;
}

// The palette currently loaded in the slot the texture names. Slots run from 0 to 19; a higher
// number or an empty slot gives null, which callers treat as no palette. The pointer refers to
// live state, not to a copy.
const GXTlutObj_* state_palette(const GXTexObj_& obj) {
    if (obj.tlut > 19) return nullptr;
    const GXTlutObj_& slot = gx::g_gxState.tluts[obj.tlut];
    return slot.data != nullptr ? &slot : nullptr;
}

// Writes the wildcard as the same "$" that parse_hash reads, and other hashes as 16 zero-padded
// digits.
std::string hash_text(uint64_t hash, uint64_t wildcard) {
    return hash == wildcard ? std::string("$") : fmt::format("{:016x}", hash);
}

// Entries without a read state need no cancelling. For the others the shared pointer is handed to
// waits, which keeps the state alive after the entry is erased and lets the caller wait for it
// once the registry lock is gone.
void cancel_virtual_entry_locked(ReplacementEntry& entry, std::vector<std::shared_ptr<VirtualReadState>>& waits) {
    if (!entry.readState) return;
    {
        // The flag changes under the state's own mutex, so a thread waiting on cv cannot test it,
        // miss the change and then sleep through the notification.
        std::lock_guard lock(entry.readState->mutex);
        entry.readState->cancelled = true;
    }
    entry.readState->cv.notify_all();
    waits.push_back(entry.readState);
}

// Blocks until inFlight has reached zero for each collected state. Callers run it after leaving
// the block that holds the registry mutex, so a slow read does not hold up other lookups.
void wait_for_virtual_reads(const std::vector<std::shared_ptr<VirtualReadState>>& waits) {
    for (const auto& state : waits) {
        std::unique_lock lock(state->mutex);
        state->cv.wait(lock, [&] { return state->inFlight == 0; });
    }
}

// Relies on TextureSourceKey being the second alternative of ReplacementKey. Reordering the
// variant would break this test and the count of source entries.
bool is_source_key(const ReplacementKey& key) { return key.index() == 1; }

// Cancels what runs for the entry and forgets its failure; the caller erases it.
void retire_entry_locked(const ReplacementKey& key, ReplacementEntry& entry,
                         std::vector<std::shared_ptr<VirtualReadState>>& waits) {
    Registry& r = registry();
    cancel_virtual_entry_locked(entry, waits);
    cancel_queued_jobs(entry.id);
    // sourceEntryCount counts entries, not keys, and matches the increment in add_entry_locked.
    // Lookups skip hashing when it is zero, so it must not drift.
    if (is_source_key(key) && r.sourceEntryCount > 0) --r.sourceEntryCount;
    r.failedIds.erase(entry.id);
}

// Needs both the key and the id to match. An id of 0, an unknown key or an entry already removed
// returns false and changes nothing, so a registration may be passed in twice.
bool unregister_replacement_locked(const ReplacementRegistration& registration,
                                   std::vector<std::shared_ptr<VirtualReadState>>& waits) {
    Registry& r = registry();
    if (registration.id == 0) return false;
    auto it = r.entriesByKey.find(registration.key);
    if (it == r.entriesByKey.end()) return false;
    auto& entries = it->second;
    auto entry = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.id == registration.id; });
    if (entry == entries.end()) return false;
    // Must come before entries.erase, which destroys the entry this call reads.
    retire_entry_locked(registration.key, *entry, waits);
    erase_cache_locked(registration.key);
    entries.erase(entry);
    // registered_locked tests just for the presence of the key, so an empty list left behind would
    // still count as a replacement.
    if (entries.empty()) r.entriesByKey.erase(it);
    return true;
}

uint64_t take_id_locked() { return registry().nextRegistrationId++; }

// The id names the entry for later removal and for the cache, while the sequence settles ties
// between equal priorities. Neither counter is reset, so an id is not handed out again.
uint64_t add_entry_locked(const ReplacementKey& key, ReplacementEntry entry) {
    Registry& r = registry();
    entry.id = take_id_locked();
    entry.sequence = r.nextSequence++;
    const uint64_t id = entry.id;
    std::vector<ReplacementEntry>& entries = r.entriesByKey[key];
    entries.push_back(std::move(entry));
    if (is_source_key(key)) ++r.sourceEntryCount;
    // Taken from the stored entry, which by now has its id. Memory entries are skipped because
    // their image is built straight from the caller's bytes at lookup.
    if (entries.back().kind != kMemory) queue_thumbnail_load(snapshot_entry(key, entries.back()));
    // The new entry may outrank the one whose texture is cached for this key.
    erase_cache_locked(key);
    gx::clear_static_texture_cache();
    return id;
}

// Empty when no entry is eligible or when the winner lives in memory and has no path.
std::string path_of_winner_locked(const ReplacementKey& key) {
    const ReplacementEntry* winner = winner_locked(key);
    if (winner == nullptr) return {};
    if (winner->kind == kFile) return io::fs_path_to_string(winner->path);
    if (winner->kind == kVirtual) return winner->virtualName;
    return {};
}

// Assumes the filter in report_candidates_locked: a candidate of another width got through because
// its hash matches, which is why the last return needs no test.
const char* candidate_reason(const TextureSourceKey& missing, const TextureSourceKey& c) {
    if (c.width == missing.width) {
        if (c.height == missing.height) return c.hash == missing.hash ? "same texture/dimensions" : "same dimensions";
        return c.hash == missing.hash ? "same texture hash" : "same width/format";
    }
    return "same texture hash";
}

void report_candidates_locked(const TextureSourceKey& missing) {
    size_t shown = 0, omitted = 0;
    for (const auto& [key, entries] : registry().entriesByKey) {
        if (!is_source_key(key)) continue;
        const TextureSourceKey& c = std::get<TextureSourceKey>(key);
        if (c.format != missing.format || c.hasPalette != missing.hasPalette) continue;
        // Keeps a candidate that shares either the width or the texture hash. Format and palette
        // use have already been required to match.
        if (c.width != missing.width && c.hash != missing.hash) continue;
        // Counting goes on past the limit so the rest can be summed up: with 11 candidates, 8 are
        // printed and 3 are reported as omitted.
        if (shown++ >= kCandidateLines) {
            ++omitted;
            continue;
        }
        Log.warn("texture_replacement: candidate ({}) {} path={}", candidate_reason(missing, c),
                 gfx::texture_replacement::format_source_key_for_log(c), path_of_winner_locked(key));
    }
    if (omitted != 0) {
        Log.warn("texture_replacement: omitted {} additional candidate(s) for missing key {}", omitted,
                 gfx::texture_replacement::format_source_key_for_log(missing));
    }
}

// Decodes the base level to RGBA8 and writes it under the name that a replacement for this key
// would carry. It gives up silently when the image, its size or its palette is missing. The
// registry mutex is held during the conversion and the file write.
void dump_missing_texture(const GXTexObj_& obj, const TextureSourceKey& key) {
    const uint8_t* data = image_bytes(obj);
    if (data == nullptr || key.width == 0 || key.height == 0) return;
    const uint64_t inputSize = gfx::convert_input_size(key.format, key.width, key.height, 1);
    if (inputSize == 0) return;
    gfx::ConvertedTexture rgba;
    if (key.hasPalette) {
        const GXTlutObj_* slot = state_palette(obj);
        if (slot == nullptr) return;
        rgba = gfx::convert_texture_palette(key.format, key.width, key.height, 1, {data, inputSize},
                                            static_cast<GXTlutFmt>(slot->format), slot->entries,
                                            {static_cast<const uint8_t*>(slot->data), uint64_t{slot->entries} * 2});
    } else {
        rgba = gfx::convert_texture(key.format, key.width, key.height, 1, {data, inputSize});
    }
    // The DDS writer is given plain RGBA8 of exactly this size, so a failed conversion or one in
    // another format is dropped here.
    if (rgba.format != wgpu::TextureFormat::RGBA8Unorm ||
        rgba.data.size() != gfx::calc_texture_size(wgpu::TextureFormat::RGBA8Unorm, key.width, key.height, 1)) {
        return;
    }
    // Building a path from a null pointer must be avoided. Without a cache path the folder becomes
    // a relative texture_dumps.
    const char* cache = g_config.cachePath != nullptr ? g_config.cachePath : "";
    const std::filesystem::path folder = io::fs_path_from_string(cache) / "texture_dumps";
    gfx::dds::write_rgba8_dds(folder / gfx::texture_replacement::build_texture_replacement_name(key), key.width,
                              key.height, rgba.data.view());
}

std::string entry_label(uint64_t id, const std::string& label) {
    return label.empty() ? fmt::format("TextureReplacement {}", id) : label;
}

// In-memory images are built here, on the lookup path; pack images only from what is in memory already.
std::optional<gfx::texture_replacement::ReplacementMatch> find_replacement_for_key_locked(const ReplacementKey& key) {
    Registry& r = registry();
    // The result has three cases: nullopt when no entry is eligible, a match with a texture, and a
    // match with a null texture when an entry exists but its image is still loading or has failed.
    ReplacementEntry* winner = winner_locked(key);
    if (winner == nullptr) return std::nullopt;
    const uint64_t id = winner->id;
    // The id is compared because the winner can change while the cache record stays, as when the
    // priority floor moves. A record of another entry is then dropped below.
    if (auto it = r.cacheByKey.find(key); it != r.cacheByKey.end() && it->second.entryId == id) {
        // Splicing moves the node to the front without invalidating the iterator kept in the cache
        // record.
        r.lru.splice(r.lru.begin(), r.lru, it->second.node);
        // A thumbnail is served for now, and each lookup asks for the full image again until it
        // arrives or the entry is marked as failed.
        if (it->second.tier == Tier::Thumbnail && !r.failedIds.contains(id)) {
            queue_full_load(snapshot_entry(key, *winner));
        }
        return gfx::texture_replacement::ReplacementMatch{it->second.texture, id};
    }
    erase_cache_locked(key);
    // An image that is already decoded needs no load, so it goes in at full tier. If no texture
    // can be created, nothing is cached and the match carries null.
    if (auto prefetched = find_prefetched(id)) {
        auto texture = create_converted_texture_handle(id, winner->label, *prefetched);
        cache_replacement_locked(key, id, texture, Tier::Full);
        return gfx::texture_replacement::ReplacementMatch{texture, id};
    }
    if (winner->kind != kMemory) {
        std::shared_ptr<gfx::TextureRef> texture;
        // A complete thumbnail already is the whole image. It is cached as Full and returned at
        // once, with no further load queued.
        const bool complete = winner->thumbnailComplete;
        if (winner->thumbnail && format_supported(winner->thumbnail->format) &&
            validate_texture_size(winner->thumbnail->format, winner->thumbnail->width, winner->thumbnail->height,
                                  winner->label)) {
            texture = create_converted_texture_handle(id, winner->label, *winner->thumbnail);
            cache_replacement_locked(key, id, texture, complete ? Tier::Full : Tier::Thumbnail);
            if (texture && complete) return gfx::texture_replacement::ReplacementMatch{texture, id};
        }
        // Reached with an incomplete thumbnail or none at all. The match then holds the small
        // texture or null while the load is pending.
        if (!r.failedIds.contains(id)) queue_full_load(snapshot_entry(key, *winner));
        return gfx::texture_replacement::ReplacementMatch{texture, id};
    }
    // A memory entry that failed once is not tried again, which avoids repeating the checks and
    // the log line on every lookup.
    if (r.failedIds.contains(id)) return gfx::texture_replacement::ReplacementMatch{nullptr, id};
    const uint64_t needed = gfx::convert_input_size(winner->format, winner->width, winner->height, winner->mipCount);
    // Registration has checked the sizes but not the data pointer, so a null pointer is caught
    // here, before the bytes are read.
    if (winner->data == nullptr || winner->width == 0 || winner->height == 0 || winner->mipCount == 0 ||
        needed == 0 || winner->size < needed) {
        r.failedIds.insert(id);
        return gfx::texture_replacement::ReplacementMatch{nullptr, id};
    }
    const std::string label = entry_label(id, winner->label);
    std::shared_ptr<gfx::TextureRef> texture;
    // Checked against the host format, since that is what the device will be asked to create.
    if (validate_texture_size(gfx::host_texture_format(winner->format), winner->width, winner->height, label)) {
        texture = gfx::new_static_texture_2d(winner->width, winner->height, winner->mipCount, winner->format,
                                             {static_cast<const uint8_t*>(winner->data), needed}, false,
                                             label.c_str());
    }
    if (!texture) {
        r.failedIds.insert(id);
        return gfx::texture_replacement::ReplacementMatch{nullptr, id};
    }
    texture->isReplacement = 1;
    cache_replacement_locked(key, id, texture, Tier::Full);
    return gfx::texture_replacement::ReplacementMatch{texture, id};
}

bool registered_locked(const ReplacementKey& key) { return registry().entriesByKey.contains(key); }

// The exact key, then any palette, then any texture with this palette.
std::optional<ReplacementKey> first_registered_source_key_locked(const TextureSourceKey& key) {
    if (registered_locked(key)) return ReplacementKey{key};
    if (key.hasPalette) {
        TextureSourceKey anyPalette = key;
        anyPalette.tlutHash = kAnyPaletteHash;
        if (registered_locked(anyPalette)) return ReplacementKey{anyPalette};
    }
    // Starts again from the original key, not from anyPalette, so the palette hash stays exact
    // here. Width, height and format must match exactly in every attempt.
    TextureSourceKey anyTexture = key;
    anyTexture.hash = kAnyTextureHash;
    if (registered_locked(anyTexture)) return ReplacementKey{anyTexture};
    return std::nullopt;
}

bool has_replacement_locked(const GXTexObj_& obj, const GXTlutObj_* tlut) {
    Registry& r = registry();
    if (r.entriesByKey.empty()) return false;
    // The address is tried first because it costs one map lookup, while a source key means hashing
    // the whole base level.
    if (obj.data != nullptr && registered_locked(TexturePointerKey{reinterpret_cast<uintptr_t>(obj.data)})) {
        return true;
    }
    if (r.sourceEntryCount == 0) return false;
    return first_registered_source_key_locked(source_key_with_palette(obj, tlut)).has_value();
}

}  // namespace

// Returns null when the entry has been removed in the meantime. The pointer leads into a vector,
// so it is valid only until entries are next added or removed under this key, and needs the
// registry mutex.
ReplacementEntry* find_entry_locked(const ReplacementKey& key, uint64_t id) {
    auto it = registry().entriesByKey.find(key);
    if (it == registry().entriesByKey.end()) return nullptr;
    for (ReplacementEntry& e : it->second) {
        if (e.id == id) return &e;
    }
    return nullptr;
}

// Entries below the floor are skipped, then the highest priority wins and the newest entry breaks
// a tie. With priorities 0, 5 and 5 at sequences 4, 2 and 7, sequence 7 wins; with a floor of 6
// the result is null. The pointer has the same short life as that of find_entry_locked.
ReplacementEntry* winner_locked(const ReplacementKey& key) {
    Registry& r = registry();
    auto it = r.entriesByKey.find(key);
    if (it == r.entriesByKey.end()) return nullptr;
    ReplacementEntry* best = nullptr;
    for (ReplacementEntry& e : it->second) {
        if (e.priority < r.priorityFloor) continue;
        if (best == nullptr || e.priority > best->priority ||
            (e.priority == best->priority && e.sequence > best->sequence)) {
            best = &e;
        }
    }
    return best;
}

void erase_cache_locked(const ReplacementKey& key) {
    Registry& r = registry();
    auto it = r.cacheByKey.find(key);
    if (it == r.cacheByKey.end()) return;
    // The min keeps the unsigned total from wrapping below zero.
    r.cacheBytes -= std::min(r.cacheBytes, it->second.size);
    // The list node is found through the map record, so it has to go first.
    r.lru.erase(it->second.node);
    r.cacheByKey.erase(it);
}

void cache_replacement_locked(const ReplacementKey& key, uint64_t entryId, std::shared_ptr<gfx::TextureRef> texture,
                              Tier tier) {
    Registry& r = registry();
    // Removing the old record first keeps its bytes from being counted twice. A null texture
    // therefore leaves the key with nothing cached.
    erase_cache_locked(key);
    if (!texture) return;
    r.lru.push_front(key);
    // Computed before the texture pointer is moved into the record below.
    const uint64_t size = gfx::calc_texture_size(texture->format, texture->size.width, texture->size.height,
                                                 texture->mipCount);
    r.cacheByKey[key] = SelectedCache{std::move(texture), entryId, size, r.lru.begin(), tier};
    r.cacheBytes += size;
    // Evicts from the least recently used end. With a budget of 100 and 60 cached, adding 50 makes
    // 110 and the older 60 goes. A texture larger than the whole budget evicts itself as well; the
    // caller still holds its own reference.
    while (r.cacheBytes > r.cacheBudget && !r.lru.empty()) {
        // A copy, because erase_cache_locked destroys the list node that holds the key. The id is
        // also read before the record disappears.
        const ReplacementKey victim = r.lru.back();
        const uint64_t victimId = r.cacheByKey[victim].entryId;
        erase_cache_locked(victim);
        if (victimId != 0) {
            gx::texture::invalidate_replacement(victimId);
            gx::texture::invalidate_bindings();
        }
    }
}

// Gathers what a queued load needs, so it can work without the registry lock. Sharing readState
// lets a later cancel reach a load that already has its snapshot.
EntryLoadSnapshot snapshot_entry(const ReplacementKey& key, const ReplacementEntry& entry) {
    return {key, entry.id, entry.kind, entry.label, entry.path, entry.virtualName, entry.source, entry.readState};
}

// Makes add_entry_locked reachable from other sources; the caller must hold the registry mutex.
uint64_t add_pack_entry_locked(const ReplacementKey& key, ReplacementEntry entry) {
    return add_entry_locked(key, std::move(entry));
}

std::shared_ptr<gfx::TextureRef> create_converted_texture_handle(const EntryLoadSnapshot& entry,
                                                                 const gfx::ConvertedTexture& image) {
    return create_converted_texture_handle(entry.id, entry.label, image);
}

// Returns null when there is no device yet, so callers must be ready for a match without a
// texture.
std::shared_ptr<gfx::TextureRef> create_converted_texture_handle(uint64_t id, const std::string& label,
                                                                 const gfx::ConvertedTexture& image) {
    if (!webgpu::g_device) return nullptr;
    // Both strings are named locals because the descriptors store bare pointers to them, which
    // must stay valid through the create calls.
    const std::string name = entry_label(id, label);
    const std::string viewName = name + " view";
    wgpu::TextureDescriptor desc{};
    desc.label = name.c_str();
    // CopyDst is needed for the upload at the end, TextureBinding for use in shaders.
    desc.usage = wgpu::TextureUsage::CopyDst | wgpu::TextureUsage::TextureBinding;
    desc.dimension = wgpu::TextureDimension::e2D;
    desc.size = {image.width, image.height, 1};
    desc.format = image.format;
    desc.mipLevelCount = image.mips;
    desc.sampleCount = 1;
    auto ref = std::make_shared<gfx::TextureRef>();
    ref->texture = webgpu::g_device.CreateTexture(&desc);
    wgpu::TextureViewDescriptor viewDesc{};
    viewDesc.label = viewName.c_str();
    viewDesc.format = image.format;
    viewDesc.dimension = wgpu::TextureViewDimension::e2D;
    viewDesc.mipLevelCount = image.mips;
    viewDesc.arrayLayerCount = 1;
    ref->view = ref->texture.CreateView(&viewDesc);
    ref->size = desc.size;
    ref->format = image.format;
    ref->mipCount = image.mips;
    ref->gxFormat = gfx::kNoGxFormat;
    ref->hasArbitraryMips = false;
    ref->isReplacement = 1;
    // The upload works from the ref, so its texture, size, format and mip count are filled in
    // first.
    gfx::write_texture(*ref, image.data.view());
    return ref;
}

// The ranges are numeric values of wgpu::TextureFormat: 50 to 63 depend on BC support and 74 to
// 101 on ASTC support. They have to be adjusted if the enum is renumbered.
bool format_supported(wgpu::TextureFormat format) {
    const auto value = static_cast<uint32_t>(format);
    if (value >= 50 && value <= 63) return webgpu::g_bcTexturesSupported;
    if (value >= 74 && value <= 101) return webgpu::g_astcTexturesSupported;
    return true;
}

// Run before a texture is created from replacement data. It logs the reason when it refuses, so
// callers need not report it again.
bool validate_texture_size(wgpu::TextureFormat format, uint32_t width, uint32_t height, std::string_view label) {
    const gfx::BlockInfo block = gfx::block_info(format);
    if (!gfx::is_block_aligned(format, width, height)) {
        Log.warn("texture_replacement: failed to load texture {} because {}x{} is not aligned to {}x{} texel blocks "
                 "for format {}",
                 label, width, height, block.width, block.height, static_cast<uint32_t>(format));
        return false;
    }
    // A texture beyond the device's limit would fail at creation, which is fatal once the layer runs.
    const uint32_t limit = gfx::max_texture_dimension();
    if (width == 0 || height == 0 || width > limit || height > limit) {
        Log.warn("texture_replacement: failed to load texture {} because {}x{} exceeds the largest texture {}", label,
                 width, height, limit);
        return false;
    }
    return true;
}

// The length test comes first because the subtraction would wrap for names under four characters.
bool is_dds_name(std::string_view name) {
    return name.size() >= 4 && equals_lower(name.substr(name.size() - 4), ".dds");
}

}  // namespace detail

using namespace detail;

// Expects tex1_WxH, an optional m, the texture hash, an optional palette hash and the format,
// joined by underscores. tex1_64x32_$_1f_9.png gives 64x32, any texture, palette hash 31 and
// format 9. The m and arb markers are accepted but leave no trace in the key.
std::optional<TextureSourceKey> parse_replacement_filename(std::string_view name) {
    const size_t dot = name.rfind('.');
    // The last dot must be followed by exactly three characters.
    if (dot == std::string_view::npos || dot + 4 != name.size()) return std::nullopt;
    const std::string_view extension = name.substr(dot);
    if (!equals_lower(extension, ".dds") && !equals_lower(extension, ".png")) return std::nullopt;
    const std::string_view stem = name.substr(0, dot);
    // Unlike the extension, the prefix is matched case-sensitively.
    if (stem.size() < 5 || !stem.starts_with("tex1_")) return std::nullopt;
    std::vector<std::string_view> parts;
    for (size_t start = 0;;) {
        const size_t end = stem.find('_', start);
        parts.push_back(stem.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (parts.size() > 6 || parts.size() < 4) return std::nullopt;
    const size_t x = parts[1].find('x');
    if (x == std::string_view::npos) return std::nullopt;
    const auto width = parse_decimal(parts[1].substr(0, x));
    const auto height = parse_decimal(parts[1].substr(x + 1));
    if (!width || !height) return std::nullopt;
    // An m shifts the hash, and all that follows it, by one part.
    const size_t hashPart = parts[2] == "m" ? 3 : 2;
    if (hashPart >= parts.size()) return std::nullopt;
    const auto hash = parse_hash(parts[hashPart], kAnyTextureHash);
    if (!hash) return std::nullopt;
    const std::span<const std::string_view> rest(parts.begin() + hashPart + 1, parts.end());
    TextureSourceKey key{*hash, 0, *width, *height, 0, false};
    std::optional<uint32_t> format;
    if (rest.size() == 1) {
        format = parse_decimal(rest[0]);
    } else if (rest.size() == 2 && rest[1] == "arb") {
        // The arb suffix is tested before the palette form. Otherwise 14_arb would be read as
        // palette hash 0x14 followed by an invalid format.
        format = parse_decimal(rest[0]);
    } else if (rest.size() == 2) {
        const auto palette = parse_hash(rest[0], kAnyPaletteHash);
        if (!palette) return std::nullopt;
        key.tlutHash = *palette;
        key.hasPalette = true;
        format = parse_decimal(rest[1]);
    }
    // Also catches names with no part or too many parts after the hash, such as tex1_64x32_m_ab,
    // because no branch above has set the format.
    if (!format) return std::nullopt;
    key.format = *format;
    return key;
}

// A refused registration comes back with id 0, which the unregister functions ignore. On success
// the result carries the key and id needed for removal.
ReplacementRegistration register_replacement(const ReplacementKey& key, const RawTextureReplacement& image,
                                             ReplacementOptions options) {
    // A pointer key with address 0 is refused, as the lookups skip textures without data.
    const bool keyValid = is_source_key(key) || std::get<TexturePointerKey>(key).address != 0;
    if (!keyValid || image.size == 0 || image.width == 0 || image.height == 0 || image.mipCount == 0) return {};
    // The bytes are read at the first lookup: a registration shorter than its levels would be read past its end.
    const uint64_t needed = gfx::convert_input_size(image.format, image.width, image.height, image.mipCount);
    if (needed == 0 || image.size < needed) {
        Log.warn("texture_replacement: refused {}: {} bytes given, {} needed", image.label, image.size, needed);
        return {};
    }
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    ReplacementEntry entry;
    entry.priority = options.priority;
    entry.kind = kMemory;
    // Stores the pointer, not the bytes. The caller must keep them alive and unchanged while
    // registered, since an evicted texture is built from them again.
    entry.data = image.data;
    entry.size = image.size;
    entry.width = image.width;
    entry.height = image.height;
    entry.mipCount = image.mipCount;
    entry.format = image.format;
    entry.label = std::string(image.label);
    return {add_entry_locked(key, std::move(entry)), key};
}

// The key comes from the file name alone, with folders up to the last slash cut off, while the
// full name is kept for the read. An unparsable name or a missing read callback gives an empty
// registration.
ReplacementRegistration register_virtual_replacement(std::string_view name, VirtualFileSource source,
                                                     ReplacementOptions options) {
    if (source.read == nullptr) return {};
    const size_t slash = name.rfind('/');
    const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
    const auto parsed = parse_replacement_filename(base);
    if (!parsed) return {};
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    ReplacementEntry entry;
    entry.priority = options.priority;
    entry.kind = kVirtual;
    entry.label = fmt::format("TextureReplacement {}", base);
    entry.virtualName = std::string(name);
    entry.source = source;
    // This state is what lets an unregister call cancel reads of this entry and wait for them.
    entry.readState = std::make_shared<VirtualReadState>();
    return {add_entry_locked(*parsed, std::move(entry)), *parsed};
}

void unregister_replacement(const ReplacementRegistration& registration) {
    unregister_replacements(std::span(&registration, 1));
}

// Removes the whole batch under one lock and clears the static texture cache once. The wait for
// running reads comes after the lock is released, so this call can block.
void unregister_replacements(std::span<const ReplacementRegistration> registrations) {
    std::vector<std::shared_ptr<VirtualReadState>> waits;
    {
        std::lock_guard lock(registry().mutex);
        bool removed = false;
        for (const ReplacementRegistration& registration : registrations) {
            // The |= operator evaluates its right side each time, so entries after the first
            // removed one are processed too.
            removed |= unregister_replacement_locked(registration, waits);
        }
        if (removed) gx::clear_static_texture_cache();
    }
    wait_for_virtual_reads(waits);
}

void unregister_replacements(const ReplacementGroup& group) { unregister_replacements(group.registrations); }

// Removes every entry under the key, whoever registered it. Registrations still held for them then
// no longer match anything.
void unregister_replacements(const ReplacementKey& key) {
    std::vector<std::shared_ptr<VirtualReadState>> waits;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        auto it = r.entriesByKey.find(key);
        if (it == r.entriesByKey.end()) return;
        for (ReplacementEntry& entry : it->second) retire_entry_locked(key, entry, waits);
        erase_cache_locked(key);
        r.entriesByKey.erase(it);
        gx::clear_static_texture_cache();
    }
    wait_for_virtual_reads(waits);
}

// Empties the registry but keeps the id and sequence counters, the priority floor and the cache
// budget. Old registrations therefore cannot match entries added later.
void clear_replacements() {
    std::vector<std::shared_ptr<VirtualReadState>> waits;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        for (auto& [key, entries] : r.entriesByKey) {
            for (ReplacementEntry& entry : entries) {
                // Does the cancelling part of retire_entry_locked; the counters and failure ids
                // are reset in one go below.
                cancel_virtual_entry_locked(entry, waits);
                cancel_queued_jobs(entry.id);
            }
        }
        r.entriesByKey.clear();
        r.cacheByKey.clear();
        r.lru.clear();
        r.failedIds.clear();
        // Lets missing textures be reported and dumped once more.
        r.reportedMisses.clear();
        r.cacheBytes = 0;
        r.sourceEntryCount = 0;
        gx::clear_static_texture_cache();
    }
    wait_for_virtual_reads(waits);
    clear_prefetched_replacements();
}

void set_replacement_priority_floor(int32_t floor) {
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        if (floor == r.priorityFloor) return;
        // The texture cache by key is left alone, since a lookup compares the cached id with the
        // new winner and replaces a stale record.
        r.priorityFloor = floor;
        gx::clear_static_texture_cache();
    }
    gx::texture::invalidate_bindings();
}

// Without an explicit palette, the one loaded in the texture's slot is used. A null object has no
// replacement.
bool has_replacement(const GXTexObj_* obj, const GXTlutObj_* tlut) {
    if (obj == nullptr) return false;
    return tlut != nullptr ? gfx::texture_replacement::has_replacement(*obj, *tlut)
                           : gfx::texture_replacement::has_replacement(*obj);
}

}  // namespace kiln::texture

namespace kiln::gfx::texture_replacement {

using namespace kiln::texture;
using namespace kiln::texture::detail;

// Takes the palette from the current graphics state, so the result for an indexed texture depends
// on what is loaded at the time of the call.
TextureSourceKey build_source_key(const GXTexObj_& obj) { return source_key_with_palette(obj, state_palette(obj)); }

TextureSourceKey build_source_key(const GXTexObj_& obj, const GXTlutObj_& tlut) {
    return source_key_with_palette(obj, &tlut);
}

std::string format_source_key_for_log(const TextureSourceKey& key) {
    if (key.hasPalette) {
        return fmt::format("{}x{} tex={} tlut={} fmt={}", key.width, key.height, hash_text(key.hash, kAnyTextureHash),
                           hash_text(key.tlutHash, kAnyPaletteHash), key.format);
    }
    return fmt::format("{}x{} tex={} fmt={}", key.width, key.height, hash_text(key.hash, kAnyTextureHash),
                       key.format);
}

// Produces the layout that parse_replacement_filename reads back: 64x32 with hash 0x1f and format
// 14 becomes tex1_64x32_000000000000001f_14.dds.
std::string build_texture_replacement_name(const TextureSourceKey& key) {
    if (key.hasPalette) {
        return fmt::format("tex1_{}x{}_{:016x}_{:016x}_{}.dds", key.width, key.height, key.hash, key.tlutHash,
                           key.format);
    }
    return fmt::format("tex1_{}x{}_{:016x}_{}.dds", key.width, key.height, key.hash, key.format);
}

std::string build_texture_replacement_name(const GXTexObj_& obj) {
    return build_texture_replacement_name(build_source_key(obj));
}

bool has_replacement(const GXTexObj_& obj, const GXTlutObj_& tlut) {
    std::lock_guard lock(registry().mutex);
    return has_replacement_locked(obj, &tlut);
}

bool has_replacement(const GXTexObj_& obj) {
    std::lock_guard lock(registry().mutex);
    return has_replacement_locked(obj, state_palette(obj));
}

// Matches by address alone, without reading the image, so new contents at the same address still
// get the replacement.
std::optional<ReplacementMatch> find_pointer_replacement(const GXTexObj_& obj) {
    if (obj.data == nullptr) return std::nullopt;
    const ReplacementKey key = TexturePointerKey{reinterpret_cast<uintptr_t>(obj.data)};
    std::lock_guard lock(registry().mutex);
    if (!registered_locked(key)) return std::nullopt;
    return find_replacement_for_key_locked(key);
}

// Lets a caller avoid hashing a texture when no entry could match by content. Dumping needs the
// key even with nothing registered, because misses are reported by key.
bool should_build_source_key() {
    std::lock_guard lock(registry().mutex);
    return registry().sourceEntryCount != 0 || g_config.enableTextureDumping;
}

std::optional<ReplacementMatch> find_source_replacement_locked(const GXTexObj_& obj, const TextureSourceKey& key) {
    if (auto found = first_registered_source_key_locked(key)) return find_replacement_for_key_locked(*found);
    Registry& r = registry();
    // The insert succeeds once per key, so each miss is logged and dumped a single time. With
    // dumping off it is not evaluated and the set does not grow.
    if (g_config.enableTextureDumping && r.reportedMisses.insert(key).second) {
        Log.warn("texture_replacement: missing runtime key {}", format_source_key_for_log(key));
        report_candidates_locked(key);
        dump_missing_texture(obj, key);
    }
    return std::nullopt;
}

std::optional<ReplacementMatch> find_source_replacement(const GXTexObj_& obj, const TextureSourceKey& key) {
    std::lock_guard lock(registry().mutex);
    // Tested again because the lock was released since any earlier should_build_source_key call,
    // and the registry may have changed.
    if (registry().sourceEntryCount == 0 && !g_config.enableTextureDumping) return std::nullopt;
    return find_source_replacement_locked(obj, key);
}

namespace testing {
// Evicts nothing by itself; a smaller budget takes effect when the next texture is cached.
void set_cache_budget(uint64_t bytes) {
    std::lock_guard lock(registry().mutex);
    registry().cacheBudget = bytes;
}
uint64_t cache_bytes() {
    std::lock_guard lock(registry().mutex);
    return registry().cacheBytes;
}
}  // namespace testing

}  // namespace kiln::gfx::texture_replacement
