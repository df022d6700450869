// What the registry and lookups share with the folder loader and the workers: the entry records, the registry
// state under its mutex, the cache of chosen textures, and the job functions. Lock order: the registry mutex may
// be held while taking the job, prefetch or a virtual read state's mutex, never the other way round.
#pragma once

#include "kiln/core/log.h"
#include "kiln/texture/texture_replacement.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kiln::texture::detail {

inline constexpr Module Log{"kiln::texture"};
// Thumbnails hold the levels of at most this many texels a side.
inline constexpr uint32_t kThumbnailLimit = 64;

enum SourceKind : uint32_t { kMemory = 0, kFile = 1, kVirtual = 2 };

// One read at a time per virtual entry; removal cancels and then waits until none is in flight.
struct VirtualReadState {
    std::mutex mutex;
    std::condition_variable cv;
    bool cancelled = false;
    uint32_t inFlight = 0;
};

struct ReplacementEntry {
    uint64_t id = 0;
    int32_t priority = 0;
    uint64_t sequence = 0;
    uint32_t kind = kMemory;
    const void* data = nullptr;
    uint64_t size = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t mipCount = 1;
    uint32_t format = 0;
    std::string label;
    std::filesystem::path path;
    std::string virtualName;
    VirtualFileSource source;
    std::shared_ptr<VirtualReadState> readState;
    std::optional<gfx::ConvertedTexture> thumbnail;
    bool thumbnailComplete = false;
};

enum class Tier : uint8_t { Thumbnail = 0, Full = 1 };

struct SelectedCache {
    std::shared_ptr<gfx::TextureRef> texture;
    uint64_t entryId = 0;
    uint64_t size = 0;
    std::list<ReplacementKey>::iterator node;
    Tier tier = Tier::Full;
};

// What a job needs of an entry, copied under the registry mutex.
struct EntryLoadSnapshot {
    ReplacementKey key;
    uint64_t id = 0;
    uint32_t kind = kFile;
    std::string label;
    std::filesystem::path path;
    std::string virtualName;
    VirtualFileSource source;
    std::shared_ptr<VirtualReadState> readState;
};

struct Registry {
    std::mutex mutex;
    absl::flat_hash_map<ReplacementKey, std::vector<ReplacementEntry>, ReplacementKeyHash> entriesByKey;
    uint64_t nextRegistrationId = 1;
    uint64_t nextSequence = 1;
    uint32_t sourceEntryCount = 0;
    int32_t priorityFloor = INT32_MIN;
    absl::flat_hash_set<uint64_t> failedIds;
    absl::flat_hash_set<TextureSourceKey, SourceKeyHash> reportedMisses;
    absl::flat_hash_map<ReplacementKey, SelectedCache, ReplacementKeyHash> cacheByKey;
    std::list<ReplacementKey> lru;  // most recently used first
    uint64_t cacheBytes = 0;
    uint64_t cacheBudget = 0x100000000;
};
Registry& registry();

// --- Called with the registry mutex held ---------------------------------------------------------------------
ReplacementEntry* find_entry_locked(const ReplacementKey& key, uint64_t id);
// Highest priority at or above the floor, then the later registration.
ReplacementEntry* winner_locked(const ReplacementKey& key);
void erase_cache_locked(const ReplacementKey& key);
void cache_replacement_locked(const ReplacementKey& key, uint64_t entryId, std::shared_ptr<gfx::TextureRef> texture,
                              Tier tier);
EntryLoadSnapshot snapshot_entry(const ReplacementKey& key, const ReplacementEntry& entry);
// Appends a file or virtual entry and does what every registration does; returns its id.
uint64_t add_pack_entry_locked(const ReplacementKey& key, ReplacementEntry entry);

// --- Any lock state ------------------------------------------------------------------------------------------
std::shared_ptr<gfx::TextureRef> create_converted_texture_handle(const EntryLoadSnapshot& entry,
                                                                 const gfx::ConvertedTexture& image);
std::shared_ptr<gfx::TextureRef> create_converted_texture_handle(uint64_t id, const std::string& label,
                                                                 const gfx::ConvertedTexture& image);
bool format_supported(wgpu::TextureFormat format);
// Block alignment and the device's largest texture; logs the refusal.
bool validate_texture_size(wgpu::TextureFormat format, uint32_t width, uint32_t height, std::string_view label);
bool is_dds_name(std::string_view name);

// --- Jobs (take the job mutex) -------------------------------------------------------------------------------
void queue_full_load(EntryLoadSnapshot snapshot);
void queue_thumbnail_load(EntryLoadSnapshot snapshot);
void cancel_queued_jobs(uint64_t id);
// The prefetched image of an entry, if any (takes the prefetch mutex).
std::shared_ptr<const gfx::ConvertedTexture> find_prefetched(uint64_t id);
// Upload-buffer bytes of an image: rows of blocks, each padded to 256 bytes.
uint64_t upload_size(const gfx::ConvertedTexture& image);

}  // namespace kiln::texture::detail
