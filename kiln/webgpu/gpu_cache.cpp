/*
 * Keeps Dawn's blobs in a SQLite database between runs, each row keyed by a 128-bit XXH3 hash of
 * the caller's key and zstd-compressed when that makes it smaller. Load, store and prune each take
 * the one mutex, open the database on first use, and hand over to a function that expects the lock
 * to be held. Keys that were loaded or stored are collected in memory as the program runs, and
 * pruning deletes the rows whose key is not among them. Pruning therefore has to come before
 * shutdown, which empties that list and closes the database.
 */
#include "kiln/webgpu/gpu_cache.h"

#include "kiln/core/config.h"
#include "kiln/core/log.h"
#include "kiln/core/sqlite.h"

#include <sqlite3.h>
#include <xxhash.h>
#include <zstd.h>

#include <array>
#include <cstring>
#include <mutex>
#include <vector>

namespace kiln::webgpu {
namespace {

constexpr Module Log{"kiln::gpu::cache"};
// Raise this whenever the table layout, the key hash or the meaning of a column changes:
// validate_schema then drops the cache table and starts an empty one.
constexpr int kSchemaVersion = 2;
// Dawn's blobs are shaders and pipelines of a few MiB at most; a larger size in the file is damage.
constexpr int64_t kMaxBlobSize = 256ll << 20;

using Hash = std::array<uint8_t, 16>;

std::mutex s_cacheMutex;
sqlite3* s_db = nullptr;
sqlite3_stmt* s_loadStmt = nullptr;
sqlite3_stmt* s_storeStmt = nullptr;
// Set when opening fails and not cleared again, so later calls return at once instead of retrying
// and logging the same error.
bool s_cacheBroken = false;
// May hold a key several times, once per load or store; insert_used_keys absorbs the duplicates.
std::vector<Hash> s_cacheKeysUsed;
// Scratch space reused by successive stores; it grows to the largest bound seen. A bound statement
// may point into it, see store_locked.
std::vector<uint8_t> s_compressBuffer;

// The hash record as it lies in memory: low half first, each half little-endian.
Hash hash_key(const void* key, size_t size) {
    const XXH128_hash_t h = XXH3_128bits(key, size);
    Hash out{};
    // Shifting instead of copying the struct keeps the bytes the same on any host: a low half of
    // 0x0102 gives out[0] = 0x02 and out[1] = 0x01.
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<uint8_t>(h.low64 >> (8 * i));
        out[8 + i] = static_cast<uint8_t>(h.high64 >> (8 * i));
    }
    return out;
}

// Logs a failure and passes the code through without stopping anything. The message is read from
// s_db, so the connection must still be open when this is called.
int check(int rc) {
    if (rc != SQLITE_OK) Log.error("SQLite operation failed: {}", sqlite3_errmsg(s_db));
    return rc;
}

// Statements go first, because sqlite3_close refuses with SQLITE_BUSY while any are unfinalized.
// Each handle may be null, so this also cleans up after an open that failed halfway, and the
// nulled handles let ensure_open start again.
void close_db() {
    if (s_loadStmt != nullptr) check(sqlite3_finalize(s_loadStmt));
    if (s_storeStmt != nullptr) check(sqlite3_finalize(s_storeStmt));
    s_loadStmt = nullptr;
    s_storeStmt = nullptr;
    if (s_db != nullptr) check(sqlite3_close(s_db));
    s_db = nullptr;
}

// The failure text is a format string with one {} for SQLite's message; as it is a parameter, it
// has to go through fmt::runtime. The sql may contain several statements.
bool exec(const char* sql, const char* failure) {
    char* message = nullptr;
    if (sqlite3_exec(s_db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    Log.error(fmt::runtime(failure), message != nullptr ? message : sqlite3_errmsg(s_db));
    sqlite3_free(message);
    return false;
}

// Check, drop, create and version record share one transaction, so an interrupted migration leaves
// the old state in place rather than a half-built table.
bool validate_schema() {
    sqlite::Transaction transaction(s_db, Log, true);
    if (!transaction.active()) {
        Log.error("Failed to open schema check transaction");
        return false;
    }
    if (!exec("CREATE TABLE IF NOT EXISTS kiln_schema(value INTEGER);", "Failed to create schema table: {}")) {
        return false;
    }
    bool found = false;
    const std::string select = fmt::format("SELECT * FROM kiln_schema WHERE value = {}", kSchemaVersion);
    char* message = nullptr;
    // Runs once per matching row; returning 0 lets the query go on, anything else would abort it.
    // No call at all means a new database or another schema version, and found stays false.
    const auto on_row = [](void* flag, int, char**, char**) {
        *static_cast<bool*>(flag) = true;
        return 0;
    };
    if (sqlite3_exec(s_db, select.c_str(), on_row, &found, &message) != SQLITE_OK) {
        Log.error("Failed to check schema table: {}", message != nullptr ? message : sqlite3_errmsg(s_db));
        sqlite3_free(message);
        return false;
    }
    if (found) return true;  // current: the transaction rolls back
    const std::string migrate = fmt::format(
        "DROP TABLE IF EXISTS cache;\n"
        "CREATE TABLE cache (\n"
        "  key BLOB PRIMARY KEY NOT NULL,\n"
        "  value BLOB NOT NULL,\n"
        "  size INTEGER NOT NULL,\n"
        "  compressed INTEGER NOT NULL\n"
        ");\n"
        "DELETE FROM kiln_schema;\n"
        "INSERT INTO kiln_schema VALUES ({});",
        kSchemaVersion);
    if (!exec(migrate.c_str(), "Failed to update schema: {}")) return false;
    transaction.commit();
    // A transaction still active after commit means that the commit failed.
    return !transaction.active();
}

bool prepare(const char* sql, sqlite3_stmt** stmt) {
    if (sqlite3_prepare_v3(s_db, sql, -1, SQLITE_PREPARE_PERSISTENT, stmt, nullptr) == SQLITE_OK) return true;
    Log.error("Failed to prepare statement: {}", sqlite3_errmsg(s_db));
    return false;
}

bool open_db() {
    const std::string path = detail::cache_path();
    // SQLite normally hands back a connection even when opening fails, which is why the error text
    // can be read from it and why the caller still has to run close_db.
    if (sqlite3_open(path.c_str(), &s_db) != SQLITE_OK) {
        Log.error("Failed to open database: {}", sqlite3_errmsg(s_db));
        return false;
    }
    // Has to run outside a transaction, since the journal mode cannot change inside one. With WAL,
    // NORMAL skips the sync on each commit: a power cut may lose the latest entries but does not
    // corrupt the file, which is acceptable for a cache.
    if (!exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", "Failed to set pragmas: {}")) return false;
    if (!validate_schema()) {
        Log.error("Failed to validate schema");
        return false;
    }
    // REPLACE makes storing an existing key overwrite its row instead of failing on the primary
    // key.
    return prepare("SELECT value, size, compressed FROM cache WHERE key = ?", &s_loadStmt) &&
           prepare("REPLACE INTO cache (key, value, size, compressed) VALUES (?, ?, ?, ?)", &s_storeStmt);
}

// Caller holds s_cacheMutex.
bool ensure_open() {
    if (s_cacheBroken) return false;
    if (s_db != nullptr) return true;
    if (log_enabled(KILN_LOG_DEBUG)) {
        Log.report(KILN_LOG_DEBUG, "SQLite version {}", sqlite3_libversion());
        Log.report(KILN_LOG_DEBUG, "Using dawn cache at {}", detail::cache_path());
    }
    if (!open_db()) {
        Log.error("SQLite DB init failed");
        s_cacheBroken = true;
        close_db();
        return false;
    }
    Log.report(KILN_LOG_DEBUG, "SQLite cache init succeeded");
    return true;
}

// Copies the row's blob into out (exactly size bytes); false on any inconsistency of the row.
bool copy_value(const void* data, size_t length, size_t size, bool compressed, void* out) {
    if (!compressed) {
        // SQLite returns a null pointer for a zero-length blob, so null is an error only when
        // bytes are expected.
        if (size != 0 && data == nullptr) {
            Log.error("Cache entry is missing raw value data");
            return false;
        }
        if (size != 0) std::memcpy(out, data, size);
        return true;
    }
    // The output capacity is the expected size, so a frame that unpacks to more fails instead of
    // overrunning the caller's buffer; one that unpacks to less is caught by the comparison below.
    const size_t got = ZSTD_decompress(out, size, data, length);
    if (ZSTD_isError(got)) {
        Log.error("zstd decompression error: {}", ZSTD_getErrorName(got));
        return false;
    }
    if (got != size) {
        Log.error("zstd decompression size mismatch: expected {}, got {}", size, got);
        return false;
    }
    return true;
}

// The stored size of a row, or -1 when the row cannot be what it says.
int64_t checked_size(int64_t size, int64_t flag, const void* data, size_t length) {
    if (size < 0 || size > kMaxBlobSize || (flag != 0 && flag != 1)) return -1;
    if (flag == 0) {
        // A raw row shorter than its size would be read past its end.
        if (data != nullptr && length != static_cast<size_t>(size)) return -1;
        return size;
    }
    if (data == nullptr) return -1;
    const unsigned long long content = ZSTD_getFrameContentSize(data, length);
    if (content == ZSTD_CONTENTSIZE_ERROR) return -1;
    // A frame declaring 1000 bytes in a row that says 900 is rejected here. A frame without a
    // declared size passes, and copy_value finds any mismatch when it decompresses.
    if (content != ZSTD_CONTENTSIZE_UNKNOWN && content != static_cast<unsigned long long>(size)) return -1;
    return size;
}

// Returns the stored size and copies only if the buffer has exactly that size. For a 5000-byte
// entry, a null value returns 5000, a 5000-byte buffer is filled, and a 4096-byte buffer is left
// untouched while 5000 is still returned. A miss, a damaged row or an error gives 0. Only a
// completed copy marks the key as used; asking for the size does not.
size_t load_locked(const void* key, size_t keySize, void* value, size_t valueSize) {
    sqlite::Transaction transaction(s_db, Log, false);
    if (!transaction.active()) {
        Log.error("Failed to open load transaction");
        return 0;
    }
    const Hash hash = hash_key(key, keySize);
    size_t result = 0;
    check(sqlite3_bind_blob(s_loadStmt, 1, hash.data(), static_cast<int>(hash.size()), SQLITE_TRANSIENT));
    const int rc = sqlite3_step(s_loadStmt);
    if (rc == SQLITE_ROW) {
        const void* data = sqlite3_column_blob(s_loadStmt, 0);
        const auto length = static_cast<size_t>(sqlite3_column_bytes(s_loadStmt, 0));
        const int64_t flag = sqlite3_column_int64(s_loadStmt, 2);
        const int64_t size = checked_size(sqlite3_column_int64(s_loadStmt, 1), flag, data, length);
        if (size < 0) {
            Log.warn("Ignoring damaged cache entry: size {}, compressed {}, {} bytes stored",
                     sqlite3_column_int64(s_loadStmt, 1), flag, length);
        } else {
            result = static_cast<size_t>(size);
            if (value != nullptr && valueSize == result) {
                if (copy_value(data, length, result, flag == 1, value)) {
                    s_cacheKeysUsed.push_back(hash);
                } else {
                    result = 0;
                }
            }
        }
    } else if (rc != SQLITE_DONE) {
        Log.error("Looking up cache key failed: {}", sqlite3_errmsg(s_db));
    }
    // The blob pointer is valid only until the statement is reset, so this has to follow the copy.
    // It also readies the statement for the next bind.
    check(sqlite3_reset(s_loadStmt));
    return result;
}

void store_locked(const void* key, size_t keySize, const void* value, size_t valueSize) {
    sqlite::Transaction transaction(s_db, Log, true);
    if (!transaction.active()) {
        Log.error("Failed to open store transaction");
        return;
    }
    const size_t bound = ZSTD_compressBound(valueSize);
    if (ZSTD_isError(bound)) {
        Log.error("Failed to calculate ZSTD_compressBound: {}", ZSTD_getErrorName(bound));
        return;
    }
    if (s_compressBuffer.size() < bound) s_compressBuffer.resize(bound);
    const size_t compressed = ZSTD_compress(s_compressBuffer.data(), s_compressBuffer.size(), value, valueSize, 0);
    if (ZSTD_isError(compressed)) {
        Log.error("ZSTD compression error: {}", ZSTD_getErrorName(compressed));
        return;
    }
    const Hash hash = hash_key(key, keySize);
    // Compression is tried on every value but kept only if it saves space: 1000 bytes packed into
    // 400 are stored packed, while 20 bytes that grow to 29 are stored raw. The size column holds
    // the unpacked size in both cases.
    const bool useCompressed = compressed < valueSize;
    check(sqlite3_bind_blob(s_storeStmt, 1, hash.data(), static_cast<int>(hash.size()), SQLITE_TRANSIENT));
    if (useCompressed) {
        // The buffer stays untouched until the statement is reset below.
        check(sqlite3_bind_blob64(s_storeStmt, 2, s_compressBuffer.data(), compressed, SQLITE_STATIC));
    } else {
        // A zero-length blob must still be a blob, not NULL, for the NOT NULL column.
        static const uint8_t kEmpty = 0;
        check(sqlite3_bind_blob64(s_storeStmt, 2, valueSize != 0 ? value : &kEmpty, valueSize, SQLITE_TRANSIENT));
    }
    check(sqlite3_bind_int64(s_storeStmt, 3, static_cast<sqlite3_int64>(valueSize)));
    check(sqlite3_bind_int(s_storeStmt, 4, useCompressed ? 1 : 0));
    const int rc = sqlite3_step(s_storeStmt);
    const bool inserted = rc == SQLITE_DONE;
    if (!inserted) Log.error("Failed to insert row: {}", sqlite3_errmsg(s_db));
    sqlite3_reset(s_storeStmt);
    // A reset keeps the bindings, so the pointer into s_compressBuffer is dropped explicitly; the
    // next store may resize the buffer and move it.
    check(sqlite3_bind_null(s_storeStmt, 2));
    check(sqlite3_bind_null(s_storeStmt, 4));
    // Leaving without a commit rolls the transaction back, and the key is not marked as used.
    if (!inserted) return;
    transaction.commit();
    // A failed commit rolls back; the key was then not stored.
    if (!transaction.active()) s_cacheKeysUsed.push_back(hash);
}

// Runs one statement that yields a single integer.
bool query_count(const char* sql, int64_t& out) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(s_db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
        Log.error("Failed to prepare statement '{}': {}", sql, sqlite3_errmsg(s_db));
        return false;
    }
    const int rc = sqlite3_step(stmt);
    // A query without a row returns false without a log line and leaves out unchanged.
    const bool ok = rc == SQLITE_ROW;
    if (ok) {
        out = sqlite3_column_int64(stmt, 0);
    } else if (rc != SQLITE_DONE) {
        Log.error("Failed to execute statement '{}': {}", sql, sqlite3_errmsg(s_db));
    }
    sqlite3_finalize(stmt);
    return ok;
}

// Expects prune_locked to have created and emptied the temporary table. One failed key makes the
// whole call fail, because pruning with an incomplete list would delete entries still in use.
bool insert_used_keys() {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(s_db, "INSERT OR IGNORE INTO cache_keys_used (key) VALUES (?)", -1, &stmt, nullptr) !=
        SQLITE_OK) {
        Log.error("Failed to prepare dawn cache prune key insert: {}", sqlite3_errmsg(s_db));
        return false;
    }
    bool ok = true;
    for (const Hash& hash : s_cacheKeysUsed) {
        if (sqlite3_bind_blob(stmt, 1, hash.data(), static_cast<int>(hash.size()), SQLITE_STATIC) != SQLITE_OK) {
            Log.error("Failed to bind dawn cache prune key: {}", sqlite3_errmsg(s_db));
            ok = false;
            break;
        }
        if (sqlite3_step(stmt) != SQLITE_DONE) {
            Log.error("Failed to insert dawn cache prune key: {}", sqlite3_errmsg(s_db));
            ok = false;
            break;
        }
        // A statement that has been stepped must be reset before it accepts a new binding.
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
    }
    sqlite3_finalize(stmt);
    return ok;
}

void prune_locked() {
    // With no keys recorded, the delete below would match every row and empty the cache.
    if (s_cacheKeysUsed.empty()) {
        Log.warn("Skipping Dawn cache prune because no cache keys were used");
        return;
    }
    int64_t deleted = 0;
    int64_t count = 0;
    {
        // The transaction has its own block so that it has ended before VACUUM, which SQLite
        // refuses to run inside one.
        sqlite::Transaction transaction(s_db, Log, true);
        if (!transaction.active()) {
            Log.error("Failed to open dawn cache prune transaction");
            return;
        }
        // A temporary table lives as long as the connection, so a second prune finds the old one
        // and has to empty it.
        if (!exec("CREATE TEMP TABLE IF NOT EXISTS cache_keys_used (key BLOB PRIMARY KEY NOT NULL);"
                  "DELETE FROM cache_keys_used;",
                  "Failed to prepare dawn cache prune key table: {}")) {
            return;
        }
        if (!insert_used_keys()) return;
        // Counted before the delete, so the share computed below refers to the full table.
        if (!query_count("SELECT COUNT(*) FROM cache", count)) return;
        if (!exec("DELETE FROM cache WHERE NOT EXISTS (  SELECT 1 FROM cache_keys_used WHERE "
                  "cache_keys_used.key = cache.key)",
                  "Failed to prune dawn cache rows: {}")) {
            return;
        }
        // Reports the rows of the latest completed delete, so it must be read before another
        // statement changes rows.
        deleted = sqlite3_changes64(s_db);
        transaction.commit();
        if (transaction.active()) return;
    }
    if (deleted == 0) {
        Log.report(KILN_LOG_DEBUG, "Dawn cache prune completed; no stale entries found");
        return;
    }
    Log.info("Pruned {} stale Dawn cache entries", deleted);
    // Rewrites the file only when at least a quarter of the rows went: 30 of 100 gives 3000 >=
    // 2500 and vacuums, 20 of 100 gives 2000 and does not. The delete is already committed, so a
    // failure from here on is only a warning.
    if (count != 0 && deleted * 100 >= count * 25) {
        char* message = nullptr;
        if (sqlite3_exec(s_db, "VACUUM;", nullptr, nullptr, &message) != SQLITE_OK) {
            Log.warn("Failed to vacuum dawn cache after pruning: {}", message != nullptr ? message : "");
            sqlite3_free(message);
            return;
        }
    }
    char* message = nullptr;
    // Moves the log's contents into the database file and cuts the log file to zero length.
    if (sqlite3_exec(s_db, "PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, &message) != SQLITE_OK) {
        Log.warn("Failed to checkpoint dawn cache WAL: {}", message != nullptr ? message : "");
        sqlite3_free(message);
    }
}

}  // namespace

namespace detail {

// A cachePath of "cache" or "cache/" gives "cache/dawn_cache.db"; a null one gives the bare file
// name, relative to the working directory.
std::string cache_path() {
    std::string path = g_config.cachePath != nullptr ? g_config.cachePath : "";
    if (!path.empty() && path.back() != '/') path += '/';
    return path + "dawn_cache.db";
}

}  // namespace detail

size_t load_from_cache(const void* key, size_t keySize, void* value, size_t valueSize, void*) {
    std::lock_guard lock(s_cacheMutex);
    if (!ensure_open()) return 0;
    return load_locked(key, keySize, value, valueSize);
}

void store_to_cache(const void* key, size_t keySize, const void* value, size_t valueSize, void*) {
    std::lock_guard lock(s_cacheMutex);
    if (!ensure_open()) return;
    store_locked(key, keySize, value, valueSize);
}

void cache_prune() {
    std::lock_guard lock(s_cacheMutex);
    if (!ensure_open()) return;
    prune_locked();
}

// Takes no lock, so it must run when no other thread can still be in a load, store or prune. A
// later call to one of those would open the database again.
void cache_shutdown() {
    s_compressBuffer = {};
    s_cacheKeysUsed = {};
    close_db();
}

}  // namespace kiln::webgpu
