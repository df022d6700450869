// Dawn's blob cache on disk: dawn_cache.db in the cache folder, blobs zstd-compressed under the XXH3-128 of
// Dawn's key. Any thread; one mutex serialises everything. Failures only mean Dawn compiles again.
#pragma once

#include <cstddef>
#include <string>

namespace kiln::webgpu {

// The stored size of the blob; the blob is copied only when value is non-null and size equals it exactly.
size_t load_from_cache(const void* key, size_t keySize, void* value, size_t valueSize, void* userdata);
void store_to_cache(const void* key, size_t keySize, const void* value, size_t valueSize, void* userdata);
// Deletes the rows of keys neither loaded nor stored during this run.
void cache_prune();
// Closes the database; a cache that failed to open stays failed for the run.
void cache_shutdown();

namespace detail {

// The database file the cache opens (or would open) for the current configuration.
std::string cache_path();

}  // namespace detail

}  // namespace kiln::webgpu
