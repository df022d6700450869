// pipeline_cache.db: every pipeline key seen, with the first frame it was used in, seeded from the read-only
// initial_pipeline_cache.db beside the program and written by one thread in batches. Any database failure turns
// the cache off for the rest of the run; rendering never depends on it.
#include "kiln/gx/pipeline_cache.h"

#include "kiln/core/config.h"
#include "kiln/core/log.h"
#include "kiln/core/sqlite.h"
#include "kiln/core/thread.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

namespace kiln::gfx {

// Holds SQLITE_ERROR until seed_pipeline_cache has registered the VFS.
int g_sdlVfsRegisterResult = SQLITE_ERROR;

namespace {

constexpr Module Log{"kiln::gfx::pipeline_cache"};
// Compared with the version stored in both databases. Raising it makes check_schema discard the
// user's rows and makes an older seed file be refused.
constexpr int kSchemaVersion = 1;

// Run when the stored version does not match, so the DROP throws away the rows of another layout.
// The placeholder at the end takes kSchemaVersion.
constexpr const char* kSchemaScript =
    "DROP TABLE IF EXISTS pipeline_cache;\n"
    "CREATE TABLE pipeline_cache (\n"
    "  type INTEGER NOT NULL,\n"
    "  hash INTEGER NOT NULL,\n"
    "  config_version INTEGER NOT NULL,\n"
    "  config_size INTEGER NOT NULL,\n"
    "  config BLOB NOT NULL,\n"
    "  first_frame_used INTEGER NOT NULL,\n"
    "  PRIMARY KEY (type, hash)\n"
    ");\n"
    "CREATE INDEX pipeline_cache_load_order_idx\n"
    "  ON pipeline_cache(type, config_version, first_frame_used);\n"
    "DELETE FROM kiln_schema;\n"
    "INSERT INTO kiln_schema VALUES ({});";
// The version must match exactly, and the index above covers the filter and the sort by first
// frame.
constexpr const char* kLoadSql =
    "SELECT config, first_frame_used FROM pipeline_cache WHERE type = ? AND config_version = ? ORDER BY "
    "first_frame_used ASC, rowid ASC";
// A repeated key replaces its data but keeps the lower frame: 300 stored and 120 written gives
// 120, and 500 written after that leaves 120. Merging the same seed at every start therefore does
// no harm to earlier frames.
constexpr const char* kUpsertSql =
    "INSERT INTO pipeline_cache (type, hash, config_version, config_size, config, first_frame_used) VALUES (?, ?, "
    "?, ?, ?, ?) ON CONFLICT(type, hash) DO UPDATE SET config_version = excluded.config_version, config_size = "
    "excluded.config_size, config = excluded.config, first_frame_used = MIN(pipeline_cache.first_frame_used, "
    "excluded.first_frame_used)";
// valid_seed_row and merge_seed read these columns by position, 0 to 5, so the order here must
// match theirs.
constexpr const char* kSeedSql =
    "SELECT type, hash, config_version, config_size, config, first_frame_used FROM pipeline_cache";

// load_pipeline_cache_db uses the connection and its statements before it starts the writer
// thread; the writer then has them until stop_pipeline_cache_db has joined it. No mutex guards
// them.
sqlite3* g_pipelineCacheDb = nullptr;
sqlite3_stmt* g_pipelineCacheLoadStmt = nullptr;
sqlite3_stmt* g_pipelineCacheUpsertStmt = nullptr;
// Once set, prepare_pipeline_cache_db and enqueue_pipeline_cache_write refuse to work until the
// next load or stop clears it.
std::atomic<bool> g_pipelineCacheBroken{false};
// Lets enqueue_pipeline_cache_write, which other threads call, see whether the database is open
// without touching the unguarded pointer.
std::atomic<bool> s_open{false};
thread::Thread g_pipelineCacheWriterThread;
std::mutex g_pipelineCacheWriterMutex;
std::condition_variable g_pipelineCacheWriterCv;
std::deque<PipelineCacheWrite> g_pipelineCacheWriteQueue;
// Guarded by the writer mutex, like the queue.
bool g_pipelineCacheWriterStop = false;
std::atomic<uint64_t> s_rowsWritten{0};

// The text belongs to the open connection, so callers log it before they abort, which closes the
// connection.
const char* db_error() { return g_pipelineCacheDb != nullptr ? sqlite3_errmsg(g_pipelineCacheDb) : "no database"; }

// Statements are finalized first, because sqlite3_close refuses a connection that still has some.
// SQLite accepts null in these calls and the pointers are reset, so closing twice or after a
// partial open is fine.
void close_db() {
    s_open = false;
    sqlite3_finalize(g_pipelineCacheLoadStmt);
    sqlite3_finalize(g_pipelineCacheUpsertStmt);
    g_pipelineCacheLoadStmt = nullptr;
    g_pipelineCacheUpsertStmt = nullptr;
    sqlite3_close(g_pipelineCacheDb);
    g_pipelineCacheDb = nullptr;
}

// The error text of a failed exec, freed here.
std::string exec(sqlite3* db, const std::string& sql, bool& ok) {
    char* message = nullptr;
    ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK;
    // Copied into a string before the message is freed. SQLite may leave the message null, in
    // which case the connection's own text is used.
    std::string text = ok ? "" : (message != nullptr ? message : sqlite3_errmsg(db));
    sqlite3_free(message);
    return text;
}

// Whether the one-row query returns a row; false in ok on an error, with its text.
bool has_row(sqlite3* db, const std::string& sql, bool& ok, std::string& error) {
    bool found = false;
    char* message = nullptr;
    const auto onRow = [](void* flag, int, char**, char**) {
        *static_cast<bool*>(flag) = true;
        // Zero lets the query go on; another value would make sqlite3_exec fail with an abort code
        // although a row was found.
        return 0;
    };
    ok = sqlite3_exec(db, sql.c_str(), onRow, &found, &message) == SQLITE_OK;
    if (!ok) error = message != nullptr ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    return found;
}

// A slash is added where it is needed: "cache" and "cache/" both give "cache/pipeline_cache.db".
// Without a configured path the name is relative to the working directory.
std::string cache_db_path() {
    std::string path = g_config.cachePath != nullptr ? g_config.cachePath : "";
    if (!path.empty() && path.back() != '/') path += '/';
    return path + "pipeline_cache.db";
}

std::string seed_db_path() {
    std::string base = g_config.basePath != nullptr ? g_config.basePath : "";
    // Unlike the cache path, this one may also end in a backslash.
    if (!base.empty() && base.back() != '/' && base.back() != '\\') base += '/';
    return base + "initial_pipeline_cache.db";
}

// The schema steps inside their transaction; false after logging, the transaction rolled back by its scope.
bool check_schema() {
    sqlite::Transaction transaction(g_pipelineCacheDb, Log, true);
    if (!transaction.active()) {
        Log.error("Failed to begin pipeline cache schema transaction");
        return false;
    }
    bool ok = false;
    // Comes before the version query, which would fail on a new file without the table.
    std::string error = exec(g_pipelineCacheDb, "CREATE TABLE IF NOT EXISTS kiln_schema(value INTEGER);", ok);
    if (!ok) {
        Log.error("Failed to create pipeline cache schema table: {}", error);
        return false;
    }
    const bool current =
        has_row(g_pipelineCacheDb, fmt::format("SELECT 1 FROM kiln_schema WHERE value = {}", kSchemaVersion), ok,
                error);
    if (!ok) {
        Log.error("Failed to read pipeline cache schema version: {}", error);
        return false;
    }
    // Also true for a new file, whose version table is empty, so creating and replacing the tables
    // take the same path.
    if (!current) {
        error = exec(g_pipelineCacheDb, fmt::format(fmt::runtime(kSchemaScript), kSchemaVersion), ok);
        if (!ok) {
            Log.error("Failed to initialize pipeline cache schema: {}", error);
            return false;
        }
    }
    transaction.commit();
    // A transaction still active after the commit was not committed, and counts as a failure.
    return !transaction.active();
}

// Checks the ranges before merge_seed narrows the values to 32 bits. The size column must equal
// the blob's real length: 100 recorded for 96 bytes is refused. SQLite gives a null pointer for an
// empty blob, so null is accepted with size 0.
bool valid_seed_row(sqlite3_stmt* stmt) {
    const int64_t type = sqlite3_column_int64(stmt, 0);
    const int64_t version = sqlite3_column_int64(stmt, 2);
    const int64_t size = sqlite3_column_int64(stmt, 3);
    const int64_t frame = sqlite3_column_int64(stmt, 5);
    const void* blob = sqlite3_column_blob(stmt, 4);
    const int64_t bytes = sqlite3_column_bytes(stmt, 4);
    return type >= 0 && type <= 255 && version >= 0 && size >= 0 && size == bytes && (size == 0 || blob != nullptr) &&
           frame >= 0 && frame <= 0xFFFFFFFFll;
}

// The flags separate failures of the user's database, which turn the cache off, from a failure to
// read the seed, which is merely logged.
struct SeedResult {
    uint64_t merged = 0;
    uint64_t skipped = 0;
    bool upsertFailed = false;
    bool stepFailed = false;
    bool transactionFailed = false;
    std::string error;
};

// Merges the seed's rows in one transaction of the user's database.
SeedResult merge_seed(sqlite3* seed, sqlite3_stmt* rows) {
    SeedResult result;
    sqlite::Transaction transaction(g_pipelineCacheDb, Log, true);
    if (!transaction.active()) {
        result.transactionFailed = true;
        return result;
    }
    while (true) {
        const int rc = sqlite3_step(rows);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) {
            result.stepFailed = true;
            result.error = sqlite3_errmsg(seed);
            // `merged` may already be above zero here, although those rows are rolled back with
            // the transaction.
            return result;
        }
        if (!valid_seed_row(rows)) {
            // A bad row costs itself alone; the remaining rows are still merged.
            ++result.skipped;
            continue;
        }
        PipelineCacheWrite record;
        record.type = static_cast<uint32_t>(sqlite3_column_int64(rows, 0));
        // SQLite integers are signed, so a hash with its top bit set is stored as a negative
        // number; the cast restores the same 64 bits.
        record.hash = static_cast<uint64_t>(sqlite3_column_int64(rows, 1));
        record.configVersion = static_cast<uint32_t>(sqlite3_column_int64(rows, 2));
        const auto* blob = static_cast<const uint8_t*>(sqlite3_column_blob(rows, 4));
        record.configBytes.assign(blob, blob + sqlite3_column_bytes(rows, 4));
        record.firstFrameUsed = static_cast<uint32_t>(sqlite3_column_int64(rows, 5));
        if (!write_pipeline_cache_record(record)) {
            result.upsertFailed = true;
            return result;
        }
        ++result.merged;
    }
    transaction.commit();
    return result;
}

// Parameters count from 1 and follow the order of the question marks in kLoadSql. The statement
// must have been reset since its last use.
bool bind_load(int type, int version) {
    if (sqlite3_bind_int(g_pipelineCacheLoadStmt, 1, type) != SQLITE_OK) {
        Log.error("Failed to bind pipeline cache load type: {}", db_error());
        return false;
    }
    if (sqlite3_bind_int(g_pipelineCacheLoadStmt, 2, version) != SQLITE_OK) {
        Log.error("Failed to bind pipeline cache load config version: {}", db_error());
        return false;
    }
    return true;
}

struct LoadCount {
    uint32_t remembered = 0;
    uint32_t dropped = 0;
    // A view, not a copy, so a reason passed to drop must outlive the count, as a string literal
    // does.
    std::string_view firstReason;
};

void drop(LoadCount& count, std::string_view reason) {
    // Keeps the reason of the first dropped row, since the log line at the end of the load gives
    // one reason and a total.
    if (count.dropped++ == 0) count.firstReason = reason;
}

// Every row that fails a test is dropped with a reason, and the load goes on with the next one.
void take_clear_row(const uint8_t* blob, int bytes, uint32_t frame, LoadCount& count) {
    clear::PipelineConfig key;
    // Must precede the copy, which reads exactly sizeof(key) bytes from the blob.
    if (bytes != static_cast<int>(sizeof(key)) || blob == nullptr) return drop(count, "wrong clear key size");
    std::memcpy(&key, blob, sizeof(key));
    // The query has matched the version column; this tests the version inside the key itself,
    // which could disagree with it.
    if (key.version != clear::kPipelineConfigVersion) return drop(count, "wrong clear key version");
    if (key.colour > 1 || key.alpha > 1 || key.depth > 1 || key.pad != 0) return drop(count, "invalid clear key");
    remember_pipeline_config(ShaderType::Clear, key, frame, false);
    ++count.remembered;
}

void take_gx_row(const uint8_t* blob, int bytes, uint32_t frame, LoadCount& count) {
    gx::PipelineConfig key;
    if (bytes != static_cast<int>(sizeof(key)) || blob == nullptr) return drop(count, "wrong GX key size");
    std::memcpy(&key, blob, sizeof(key));
    if (key.version != gx::kPipelineConfigVersion) return drop(count, "wrong GX key version");
    // Normalized before it is validated and remembered, so the hash is that of the normalized key
    // and may differ from the one stored in the row.
    gx::normalize_pipeline_config(key);
    // A damaged or foreign key would end the process when built; it is dropped instead.
    std::string_view reason;
    if (!gx::validate_pipeline_config(key, &reason)) return drop(count, reason);
    const bool uber = gx::g_uberMode.load() != 0;
    // Skipped without counting as remembered or dropped, because the row is valid but of no use
    // while the mode is off.
    if (key.tag == gx::kUberTag && !uber) return;
    // With the mode on, such a row adds two keys, its uber key and itself, but counts once.
    // Several rows may lead to the same uber key; remember_pipeline_config then keeps the lowest
    // frame.
    if (uber && key.tag != gx::kUberTag) {
        remember_pipeline_config(ShaderType::GX, gx::uber_pipeline_config(key), frame, false);
    }
    remember_pipeline_config(ShaderType::GX, key, frame, false);
    ++count.remembered;
}

// Steps through one type's rows in first-use order; false after an abort.
bool load_rows(ShaderType type, int version, LoadCount& count) {
    bool ok = bind_load(static_cast<int>(type), version);
    while (ok) {
        const int rc = sqlite3_step(g_pipelineCacheLoadStmt);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) {
            Log.error("Failed to read pipeline cache rows: {}", db_error());
            ok = false;
            break;
        }
        // The pointer is valid until the next step or reset; the take functions copy the bytes
        // before that.
        const auto* blob = static_cast<const uint8_t*>(sqlite3_column_blob(g_pipelineCacheLoadStmt, 0));
        const int bytes = sqlite3_column_bytes(g_pipelineCacheLoadStmt, 0);
        const int64_t frame = sqlite3_column_int64(g_pipelineCacheLoadStmt, 1);
        // Tested before the cast to 32 bits, which would otherwise wrap: 4294967296 would become
        // frame 0.
        if (frame < 0 || frame > 0xFFFFFFFFll) {
            drop(count, "invalid first frame");
            continue;
        }
        if (type == ShaderType::Clear) {
            take_clear_row(blob, bytes, static_cast<uint32_t>(frame), count);
        } else {
            take_gx_row(blob, bytes, static_cast<uint32_t>(frame), count);
        }
    }
    // The reset lets the statement be bound again for the next type. It has to come before the
    // abort, which finalizes the statement and sets its pointer to null.
    sqlite3_reset(g_pipelineCacheLoadStmt);
    sqlite3_clear_bindings(g_pipelineCacheLoadStmt);
    if (!ok) pipeline_cache_abort();
    return ok;
}

// Deletes rows with a lower key version than the current one; types 0 and 1 are ShaderType::Clear
// and ShaderType::GX. Rows with a higher version stay in the file, but the load query does not
// select them.
bool prune_versions() {
    bool ok = false;
    std::string error = exec(
        g_pipelineCacheDb,
        fmt::format("DELETE FROM pipeline_cache WHERE type = {} AND config_version < {}", 0, clear::kPipelineConfigVersion),
        ok);
    if (!ok) {
        Log.error("Failed to prune clear pipeline cache rows: {}", error);
        pipeline_cache_abort();
        return false;
    }
    error = exec(g_pipelineCacheDb,
                 fmt::format("DELETE FROM pipeline_cache WHERE type = {} AND config_version < {}", 1,
                             gx::kPipelineConfigVersion),
                 ok);
    if (!ok) {
        Log.error("Failed to prune GX pipeline cache rows: {}", error);
        pipeline_cache_abort();
        return false;
    }
    return true;
}

// Turning off from the writer: it is the only user of the connection now.
void writer_abort() {
    g_pipelineCacheBroken = true;
    close_db();
}

// One transaction for the whole batch: if one record fails, the return leaves it uncommitted and
// none of the batch is kept.
bool write_batch(const std::deque<PipelineCacheWrite>& batch) {
    sqlite::Transaction transaction(g_pipelineCacheDb, Log, true);
    if (!transaction.active()) {
        Log.error("Failed to begin pipeline cache write transaction");
        return false;
    }
    for (const PipelineCacheWrite& record : batch) {
        if (!write_pipeline_cache_record(record)) return false;
    }
    transaction.commit();
    return !transaction.active();
}

}  // namespace

// Sets the flag before closing, so enqueue_pipeline_cache_write already refuses while the
// connection goes away. Callers must not use the connection or its statements afterwards.
void pipeline_cache_abort() {
    g_pipelineCacheBroken = true;
    close_db();
}

// Calling it again with an open database returns true at once. Each failing step closes what was
// opened before it and turns the cache off, so callers have nothing to clean up.
bool prepare_pipeline_cache_db() {
    if (g_pipelineCacheBroken.load()) return false;
    if (g_pipelineCacheDb != nullptr) return true;
    const std::string path = cache_db_path();
    // SQLite usually hands back a connection even when opening fails; it supplies the error text
    // and still has to be closed, which the abort does.
    if (sqlite3_open(path.c_str(), &g_pipelineCacheDb) != SQLITE_OK) {
        Log.error("Failed to open pipeline cache database: {}", db_error());
        pipeline_cache_abort();
        return false;
    }
    bool ok = false;
    const std::string error = exec(g_pipelineCacheDb, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", ok);
    if (!ok) {
        Log.error("Failed to set pipeline cache pragmas: {}", error);
        pipeline_cache_abort();
        return false;
    }
    if (!check_schema()) {
        pipeline_cache_abort();
        return false;
    }
    // Prepared after the schema check, because SQLite cannot compile a statement for a table that
    // does not exist yet.
    if (sqlite3_prepare_v3(g_pipelineCacheDb, kLoadSql, -1, SQLITE_PREPARE_PERSISTENT, &g_pipelineCacheLoadStmt,
                           nullptr) != SQLITE_OK) {
        Log.error("Failed to prepare pipeline cache load statement: {}", db_error());
        pipeline_cache_abort();
        return false;
    }
    if (sqlite3_prepare_v3(g_pipelineCacheDb, kUpsertSql, -1, SQLITE_PREPARE_PERSISTENT, &g_pipelineCacheUpsertStmt,
                           nullptr) != SQLITE_OK) {
        Log.error("Failed to prepare pipeline cache upsert statement: {}", db_error());
        pipeline_cache_abort();
        return false;
    }
    // Opened to writes after both statements exist. The seed comes next, as it needs the upsert
    // statement.
    s_open = true;
    seed_pipeline_cache();
    // Seeding may have turned the cache off through a failure in the user's database.
    return !g_pipelineCacheBroken.load();
}

// The seed is optional: if it is absent, unreadable or of another schema, this logs and returns,
// and the user's database stays in use.
void seed_pipeline_cache() {
    if (g_pipelineCacheDb == nullptr || g_pipelineCacheUpsertStmt == nullptr) return;
    const bool registered = sqlite::register_sdl_vfs();
    g_sdlVfsRegisterResult = registered ? SQLITE_OK : SQLITE_ERROR;
    if (!registered) {
        Log.warn("Failed to register SDL pipeline cache seed VFS");
        return;
    }
    const std::string path = seed_db_path();
    sqlite3* seed = nullptr;
    if (sqlite3_open_v2(path.c_str(), &seed, SQLITE_OPEN_READONLY | SQLITE_OPEN_PRIVATECACHE, sqlite::kSdlVfsName) !=
        SQLITE_OK) {
        // A failed open can still leave a connection behind; closing null does nothing.
        sqlite3_close(seed);
        Log.info("No bundled initial pipeline cache found at '{}'", path);
        return;
    }
    bool ok = false;
    std::string error;
    const bool current =
        has_row(seed, fmt::format("SELECT 1 FROM kiln_schema WHERE value = {}", kSchemaVersion), ok, error);
    // Two cases: the version could not be read, for example because the table is absent, or it was
    // read and does not match.
    if (!ok || !current) {
        if (!ok) {
            Log.warn("Failed to read bundled pipeline cache schema from '{}': {}", path, error);
        } else {
            Log.warn("Bundled pipeline cache '{}' does not use schema version {}", path, kSchemaVersion);
        }
        sqlite3_close(seed);
        return;
    }
    sqlite3_stmt* rows = nullptr;
    if (sqlite3_prepare_v2(seed, kSeedSql, -1, &rows, nullptr) != SQLITE_OK) {
        Log.warn("Failed to read bundled pipeline cache rows from '{}': {}", path, sqlite3_errmsg(seed));
        sqlite3_close(seed);
        return;
    }
    const SeedResult result = merge_seed(seed, rows);
    // The statement must go before its connection, or the close would be refused.
    sqlite3_finalize(rows);
    sqlite3_close(seed);
    // The first two failures concern the user's database and end caching for this run. A read
    // failure in the seed costs just the seed.
    if (result.transactionFailed) {
        Log.error("Failed to begin pipeline cache seed transaction");
        pipeline_cache_abort();
    } else if (result.upsertFailed) {
        pipeline_cache_abort();
    } else if (result.stepFailed) {
        Log.warn("Failed while reading bundled pipeline cache rows from '{}': {}", path, result.error);
    } else {
        Log.info("Seeded pipeline cache from '{}' ({} rows merged, {} rows skipped)", path, result.merged,
                 result.skipped);
    }
}

// Opens no transaction of its own; write_batch and merge_seed wrap many calls in one. On success
// and on failure it leaves the statement reset and without bindings, ready for the next record.
bool write_pipeline_cache_record(const PipelineCacheWrite& record) {
    sqlite3_stmt* stmt = g_pipelineCacheUpsertStmt;
    const auto fail = [stmt](const char* message) {
        // The error text is fetched before the reset and the clearing, so it still belongs to the
        // call that failed.
        Log.error(fmt::runtime(message), db_error());
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        return false;
    };
    if (stmt == nullptr) return false;
    if (sqlite3_bind_int64(stmt, 1, record.type) != SQLITE_OK) return fail("Failed to bind pipeline cache type: {}");
    // Stored as a signed number with the same bits: a hash of all ones becomes -1, and merge_seed
    // casts it back.
    if (sqlite3_bind_int64(stmt, 2, static_cast<sqlite3_int64>(record.hash)) != SQLITE_OK) {
        return fail("Failed to bind pipeline cache hash: {}");
    }
    if (sqlite3_bind_int64(stmt, 3, record.configVersion) != SQLITE_OK) {
        return fail("Failed to bind pipeline cache config version: {}");
    }
    if (sqlite3_bind_int64(stmt, 4, static_cast<sqlite3_int64>(record.configBytes.size())) != SQLITE_OK) {
        return fail("Failed to bind pipeline cache config size: {}");
    }
    // An empty key is still a blob, not NULL, for the NOT NULL column.
    const int blobRc = record.configBytes.empty()
                           ? sqlite3_bind_zeroblob(stmt, 5, 0)
                           : sqlite3_bind_blob64(stmt, 5, record.configBytes.data(), record.configBytes.size(),
                                                 SQLITE_TRANSIENT);
    if (blobRc != SQLITE_OK) return fail("Failed to bind pipeline cache config blob: {}");
    if (sqlite3_bind_int64(stmt, 6, record.firstFrameUsed) != SQLITE_OK) {
        return fail("Failed to bind pipeline cache first-frame-used: {}");
    }
    if (sqlite3_step(stmt) != SQLITE_DONE) return fail("Failed to upsert pipeline cache row: {}");
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return true;
}

void enqueue_pipeline_cache_write(PipelineCacheWrite write) {
    // Without a usable database the write is dropped silently; the key is still in the known set
    // in memory.
    if (g_pipelineCacheBroken.load() || !s_open.load()) return;
    {
        const std::lock_guard lock(g_pipelineCacheWriterMutex);
        // Records queued before the writer thread starts stay here, and its first wait finds them.
        g_pipelineCacheWriteQueue.push_back(std::move(write));
    }
    g_pipelineCacheWriterCv.notify_one();
}

void pipeline_cache_writer() {
    while (true) {
        std::deque<PipelineCacheWrite> batch;
        {
            std::unique_lock lock(g_pipelineCacheWriterMutex);
            g_pipelineCacheWriterCv.wait(
                lock, [] { return g_pipelineCacheWriterStop || !g_pipelineCacheWriteQueue.empty(); });
            // Queued writes go to the file before a stop is honoured.
            if (g_pipelineCacheWriteQueue.empty()) return;
            // Takes the whole queue in one step, so threads that enqueue do not wait for the disk
            // while the batch is written.
            batch.swap(g_pipelineCacheWriteQueue);
        }
        if (!write_batch(batch)) {
            // Ends the thread as well: with the connection closed there is nothing left to write
            // to. The batch is lost, and stop_pipeline_cache_db clears whatever is still queued.
            writer_abort();
            return;
        }
        // Counted after the commit. The release pairs with the acquire in
        // pipeline_cache_rows_written, so a reader that sees the number also sees what the writer
        // did before it.
        s_rowsWritten.fetch_add(batch.size(), std::memory_order_release);
    }
}

namespace detail {

uint32_t load_pipeline_cache_db() {
    // Both flags may be left over from an earlier run; the writer would otherwise stop as soon as
    // its queue was empty.
    g_pipelineCacheBroken = false;
    {
        const std::lock_guard lock(g_pipelineCacheWriterMutex);
        g_pipelineCacheWriterStop = false;
    }
    if (!prepare_pipeline_cache_db() || !prune_versions()) {
        // Done without a database too: it records the layout, so the first frame with the same
        // layout does not rebuild again.
        rebuild_pipeline_cache();
        return 0;
    }
    LoadCount count;
    // GX rows are read if the clear rows did not abort, since an abort has finalized the load
    // statement.
    if (load_rows(ShaderType::Clear, static_cast<int>(clear::kPipelineConfigVersion), count)) {
        load_rows(ShaderType::GX, static_cast<int>(gx::kPipelineConfigVersion), count);
    }
    if (count.dropped != 0) {
        Log.warn("Ignored {} unusable pipeline cache rows (first: {})", count.dropped, count.firstReason);
    }
    const bool broken = g_pipelineCacheBroken.load();
    rebuild_pipeline_cache();
    // Only now: until the last key is queued the queue can drain between two keys, before their blobs are used.
    if (count.remembered != 0 && !broken) detail::request_gpu_cache_prune();
    // The connection is closed, so no writer is started; the count still covers the rows read
    // before the failure.
    if (broken) return count.remembered;
    g_pipelineCacheWriterThread =
        thread::Thread({"Kiln pipeline cache writer", 1, 0}, [](std::stop_token) { pipeline_cache_writer(); });
    return count.remembered;
}

// The writer is asked to stop, writes what is queued and is joined; the connection is closed after
// that, when no other thread uses it. Without a running writer the first part is skipped.
void stop_pipeline_cache_db() {
    if (g_pipelineCacheWriterThread.joinable()) {
        {
            const std::lock_guard lock(g_pipelineCacheWriterMutex);
            // Set under the mutex, so the writer cannot test the flag and then fall asleep after
            // the notification has passed.
            g_pipelineCacheWriterStop = true;
        }
        g_pipelineCacheWriterCv.notify_all();
        g_pipelineCacheWriterThread.join();
    }
    {
        const std::lock_guard lock(g_pipelineCacheWriterMutex);
        // Something is left here if the writer had aborted or was never started.
        g_pipelineCacheWriteQueue.clear();
    }
    // Keeps new writes out while the connection closes. The flag is cleared afterwards, so a
    // deliberate stop does not look like a failure.
    g_pipelineCacheBroken = true;
    close_db();
    g_pipelineCacheBroken = false;
}

bool pipeline_cache_broken() { return g_pipelineCacheBroken.load(); }

uint64_t pipeline_cache_rows_written() { return s_rowsWritten.load(std::memory_order_acquire); }

}  // namespace detail

}  // namespace kiln::gfx
