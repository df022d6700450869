// pipeline_cache.db: schema and versions, the rows a start loads and the ones it refuses (also from random rows),
// the upsert's first-frame rule, seeding from initial_pipeline_cache.db through the read-only SDL file system, a
// cache that cannot open, and a writer killed in the middle of its run. The keys a start loads are built on Dawn's
// null device.
#include "pipeline_fixture.h"

#include "kiln/core/config.h"
#include "kiln/core/sqlite.h"
#include "kiln/gx/pipeline.h"
#include "kiln/gx/pipeline_cache.h"
#include "kiln/gx/shader.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
// The library's plain entry points, whatever the layer's headers choose.
#define XXH_DISPATCH_DISABLE_REPLACE
#include <xxhash.h>

#include <array>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace kiln::gfx {
namespace {

namespace fs = std::filesystem;

// Lays out a version 1 file for tests that need rows before the first start. It has no load-order
// index, which a start adds, and its primary key over type and hash allows one row for each key.
constexpr const char* kSchema =
    "CREATE TABLE kiln_schema(value INTEGER);"
    "INSERT INTO kiln_schema VALUES (1);"
    "CREATE TABLE pipeline_cache (type INTEGER NOT NULL, hash INTEGER NOT NULL, config_version INTEGER NOT NULL,"
    " config_size INTEGER NOT NULL, config BLOB NOT NULL, first_frame_used INTEGER NOT NULL,"
    " PRIMARY KEY (type, hash));";

// A database file of our own beside the one under test.
class Db {
public:
    explicit Db(const fs::path& path, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {
        // A failed open is reported but does not end the test, so the statements after it may fail
        // as well.
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &m_db, flags, nullptr), SQLITE_OK) << path;
    }
    // Tests keep a Db that fills a file in a block of its own, so that its connection is closed
    // before the cache opens the same file.
    ~Db() { sqlite3_close(m_db); }
    // A copy would close the same connection twice.
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    void exec(const std::string& sql) {
        char* message = nullptr;
        EXPECT_EQ(sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
            << sql << ": " << (message != nullptr ? message : "");
        // SQLite allocates the message, so it must be freed with SQLite's own call, which also
        // takes the null left by a success.
        sqlite3_free(message);
    }
    int64_t integer(const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        // Stays -1 when the statement does not compile or yields no row, so a broken query cannot
        // pass for a count of 0. A NULL result, such as MAX over no rows, reads as 0.
        int64_t value = -1;
        if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
            value = sqlite3_column_int64(stmt, 0);
        }
        sqlite3_finalize(stmt);
        return value;
    }
    // A row with its own values for every column; a null blob stores NULL.
    void insert(int64_t type, int64_t hash, int64_t version, int64_t size, const void* blob, int bytes,
                int64_t frame) {
        sqlite3_stmt* stmt = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(m_db, "INSERT INTO pipeline_cache VALUES (?, ?, ?, ?, ?, ?)", -1, &stmt, nullptr),
                  SQLITE_OK);
        sqlite3_bind_int64(stmt, 1, type);
        sqlite3_bind_int64(stmt, 2, hash);
        sqlite3_bind_int64(stmt, 3, version);
        // The stated size is separate from the blob's real length, so that a test can make the two
        // disagree.
        sqlite3_bind_int64(stmt, 4, size);
        if (blob != nullptr) {
            // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's key need not outlive
            // the call.
            sqlite3_bind_blob(stmt, 5, blob, bytes, SQLITE_TRANSIENT);
        } else {
            sqlite3_bind_null(stmt, 5);
        }
        sqlite3_bind_int64(stmt, 6, frame);
        EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE) << sqlite3_errmsg(m_db);
        sqlite3_finalize(stmt);
    }
    void insert_key(const gx::PipelineConfig& key, int64_t frame, int bytes = sizeof(gx::PipelineConfig)) {
        // Builds a row as the cache would: the version column repeats the key's own version, and
        // the hash is cast because SQLite integers are signed. The hash covers the whole key even
        // when fewer bytes are stored.
        insert(1, static_cast<int64_t>(config_hash(ShaderType::GX, gx::config_bytes(key))), key.version, bytes, &key,
               bytes, frame);
    }
    sqlite3* get() { return m_db; }

private:
    sqlite3* m_db = nullptr;
};

// Runs the cache against directories of its own. The null device is brought up once for the suite,
// since keys are built on it, while each test gets fresh cache and base directories. A typical
// test fills the file through Db, calls start(), copies the known set, stops the cache and then
// reads the file again.
class PipelineDb : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // mkdtemp() writes the chosen name over the X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/kiln_pipeline_db_suite_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        s_suiteDir = pattern;
        s_suitePath = s_suiteDir.string() + "/";
        ASSERT_TRUE(gx::test::null_layer_up(s_suitePath));
    }
    static void TearDownTestSuite() {
        kiln_shutdown();
        fs::remove_all(s_suiteDir);
    }
    void SetUp() override {
        char pattern[] = "/tmp/kiln_pipeline_db_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        fs::create_directories(m_dir / "cache");
        fs::create_directories(m_dir / "base");
        // The configuration holds bare pointers into these strings, so they are members that live
        // as long as the test.
        m_cachePath = (m_dir / "cache").string();
        m_basePath = (m_dir / "base").string();
        g_config.cachePath = m_cachePath.c_str();
        g_config.basePath = m_basePath.c_str();
        // Discards lines logged before this test, which would spoil its counts.
        gx::test::take_pipeline_log();
        gx::g_uberMode = 0;
    }
    void TearDown() override {
        // The cache must let go of its files before the directory is removed. This also runs after
        // tests that have already stopped the cache, so a second stop has to be allowed.
        shutdown_pipeline_cache();
        // The mode is a global, so a test that turned it on must not pass it on to the next.
        gx::g_uberMode = 0;
        fs::remove_all(m_dir);
    }
    fs::path db_path() const { return m_dir / "cache" / "pipeline_cache.db"; }
    fs::path seed_path() const { return m_dir / "base" / "initial_pipeline_cache.db"; }
    void start() { detail::initialize_pipeline_cache(0); }
    // A start and a stop, so that whatever the start wrote is in the file.
    std::vector<gx::test::PipelineLogLine> start_and_stop() {
        start();
        // Stopping the cache before the file is read ensures that queued writes have reached it.
        shutdown_pipeline_cache();
        return gx::test::take_pipeline_log();
    }
    size_t known_with_tag(uint32_t tag) {
        size_t n = 0;
        for (const KnownPipeline& k : detail::known_pipelines()) {
            // Clear keys hold another type in the variant, give null here and are not counted.
            const auto* key = std::get_if<gx::PipelineConfig>(&k.config);
            n += key != nullptr && key->tag == tag;
        }
        return n;
    }

    static inline fs::path s_suiteDir;
    static inline std::string s_suitePath;
    fs::path m_dir;
    std::string m_cachePath;
    std::string m_basePath;
};

gx::PipelineConfig corpus_key(uint32_t i) {
    const GXPrimitive primitive = gx::test::corpus_state(i);
    return gx::test::key_of(primitive);
}

// The hash is a row's key in files written by earlier runs: it stays XXH3-64 of the key's bytes seeded with the
// shader type, as the library's plain entry point computes it, whichever vector unit computes it here. One value
// is pinned, so that a change of the library's output shows too.
TEST_F(PipelineDb, AKeysHashIsXxh3OfItsBytesSeededWithItsType) {
    std::array<uint8_t, sizeof(gx::PipelineConfig)> pattern{};
    // The byte wraps: index 36 gives 255 and index 37 gives 262, stored as 6.
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 7 + 3);
    EXPECT_EQ(config_hash(ShaderType::GX, pattern), 0x8beade99d59cda55u);
    // The same bytes under another shader type give another hash, so the type takes part as the
    // seed.
    EXPECT_EQ(config_hash(ShaderType::Clear, pattern), 0x56583daeb4d0ab50u);
    for (uint32_t i = 0; i < 16; ++i) {
        // Real keys go through the library side by side with config_hash(), over sizeof key bytes.
        // A config_bytes() that left out some part of the key would show here.
        const gx::PipelineConfig key = corpus_key(i);
        EXPECT_EQ(config_hash(ShaderType::GX, gx::config_bytes(key)),
                  XXH3_64bits_withSeed(&key, sizeof key, static_cast<XXH64_hash_t>(ShaderType::GX)))
            << i;
    }
    clear::PipelineConfig clearKey{};
    clearKey.colour = 1;
    EXPECT_EQ(config_hash(ShaderType::Clear, clear::config_bytes(clearKey)),
              XXH3_64bits_withSeed(&clearKey, sizeof clearKey, static_cast<XXH64_hash_t>(ShaderType::Clear)));
}

TEST_F(PipelineDb, AMissingFileIsCreatedWithTheSchemaAndWal) {
    const auto lines = start_and_stop();
    ASSERT_TRUE(fs::exists(db_path()));
    Db db(db_path());
    EXPECT_EQ(db.integer("SELECT value FROM kiln_schema"), 1);
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM pipeline_cache"), 0);
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM sqlite_master WHERE name = 'pipeline_cache_load_order_idx'"), 1);
    // WAL mode is recorded in the file itself, so this separate connection still sees it after the
    // cache has closed.
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM pragma_journal_mode WHERE journal_mode = 'wal'"), 1);
    EXPECT_EQ(gx::test::count_log(lines, KILN_LOG_ERROR, ""), 0u);
    EXPECT_EQ(gx::test::count_log(lines, KILN_LOG_INFO, "No bundled initial pipeline cache found at '"), 1u);
}

TEST_F(PipelineDb, RowsSurviveUnderSchemaOneAndAreDroppedUnderAnother) {
    for (const int schema : {1, 2}) {
        {
            Db db(db_path());
            // Both rounds use the same file, so the second must first drop the tables that the
            // first left behind.
            db.exec("DROP TABLE IF EXISTS pipeline_cache; DROP TABLE IF EXISTS kiln_schema;");
            db.exec(kSchema);
            // kSchema always inserts version 1, which is then changed to the version of this
            // round.
            db.exec("UPDATE kiln_schema SET value = " + std::to_string(schema));
            db.insert_key(corpus_key(3), 12);
        }
        start();
        // Copied while the cache is running, since the stop comes before the checks.
        const std::vector<KnownPipeline> known = detail::known_pipelines();
        shutdown_pipeline_cache();
        Db db(db_path());
        if (schema == 1) {
            ASSERT_EQ(known.size(), 1u);
            EXPECT_EQ(known[0].firstFrameUsed, 12u);
            EXPECT_EQ(db.integer("SELECT COUNT(*) FROM pipeline_cache"), 1);
        } else {
            EXPECT_TRUE(known.empty());
            EXPECT_EQ(db.integer("SELECT COUNT(*) FROM pipeline_cache"), 0);
            // The tables were rebuilt, not just emptied: the version reads 1 again.
            EXPECT_EQ(db.integer("SELECT value FROM kiln_schema"), 1);
        }
    }
}

// Uses the first frame as a label, so the rows that came through can be told by their frames 5 and
// 8. The current versions here are 13 for GX keys and 5 for clear keys.
TEST_F(PipelineDb, OlderVersionsAreDeletedNewerOnesKeptAndDamagedRowsIgnoredWithOneWarning) {
    gx::PipelineConfig v12 = corpus_key(1);
    v12.version = 12;
    gx::PipelineConfig v14 = corpus_key(2);
    v14.version = 14;
    // Its own version word says 11 while its row will claim 13, so the column alone would let it
    // through.
    gx::PipelineConfig wrongWord = corpus_key(4);
    wrongWord.version = 11;
    const gx::PipelineConfig good = corpus_key(5);
    clear::PipelineConfig clearGood;
    clearGood.depth = 1;
    clear::PipelineConfig clearBadWord;
    clearBadWord.version = 4;
    {
        start_and_stop();
        Db db(db_path());
        db.insert_key(v12, 1);
        db.insert_key(v14, 2);
        db.insert(1, 77, 13, sizeof(wrongWord), &wrongWord, sizeof(wrongWord), 3);  // word 0 is not 13
        // Size column and blob agree on 2771, so only a comparison with the key's real size of
        // 2772 finds the fault.
        db.insert(1, 78, 13, 2771, &good, 2771, 4);                                 // one byte short
        db.insert_key(good, 5);
        db.insert(0, 1, 4, 8, &clearGood, 8, 6);                   // an old clear version
        db.insert(0, 2, 5, 8, &clearBadWord, 8, 7);                // word 0 is not 5
        // This row is stored under hash 3, which is not computed from its bytes, and is still
        // expected to load.
        db.insert(0, 3, 5, 8, &clearGood, 8, 8);
        db.insert(0, 4, 6, 8, &clearGood, 8, 9);                   // a newer clear version
    }
    start();
    const std::vector<KnownPipeline> known = detail::known_pipelines();
    shutdown_pipeline_cache();
    const auto lines = gx::test::take_pipeline_log();
    ASSERT_EQ(known.size(), 2u);
    for (const KnownPipeline& k : known) EXPECT_TRUE(k.firstFrameUsed == 5 || k.firstFrameUsed == 8);
    // The three are the GX rows with hashes 77 and 78 and the clear row with hash 2. Rows of older
    // or newer versions are not counted as damage.
    EXPECT_EQ(gx::test::count_log(lines, KILN_LOG_WARNING, "Ignored 3 unusable pipeline cache rows"), 1u);
    // The one summary is the only warning, however many rows were ignored.
    EXPECT_EQ(gx::test::count_log(lines, KILN_LOG_WARNING, ""), 1u);

    Db db(db_path());
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM pipeline_cache WHERE config_version = 12"), 0);
    // Newer rows are not loaded, but they stay in the file for a build that knows their version.
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM pipeline_cache WHERE config_version = 14"), 1);
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM pipeline_cache WHERE type = 0 AND config_version = 4"), 0);
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM pipeline_cache WHERE type = 0 AND config_version = 6"), 1);
}

TEST_F(PipelineDb, UberKeysLoadOnlyWithTheUberModeAndEachKeyBringsItsUberKey) {
    start_and_stop();
    {
        Db db(db_path());
        db.insert_key(corpus_key(1), 1);
        db.insert_key(corpus_key(2), 2);
        // An uber key stored as a row of its own, made from a third corpus key so that it should
        // differ from the two derived below.
        db.insert_key(gx::uber_pipeline_config(corpus_key(40)), 3);
    }
    start();
    EXPECT_EQ(known_with_tag(gx::kSpecialisedTag), 2u);
    // With the mode off, the stored uber row is passed over and the other two keys bring none of
    // their own.
    EXPECT_EQ(known_with_tag(gx::kUberTag), 0u);
    shutdown_pipeline_cache();

    // Set before the start, because the load decides then which keys to take. The rows are still
    // those written above.
    gx::g_uberMode = 1;
    start();
    EXPECT_EQ(known_with_tag(gx::kSpecialisedTag), 2u);
    EXPECT_EQ(known_with_tag(gx::kUberTag), 3u);  // two derived, one stored (unless two of them coincide)
    shutdown_pipeline_cache();
}

TEST_F(PipelineDb, AKnownKeyWrittenWithALaterFrameKeepsItsFrameAndTakesTheNewBytes) {
    // Opens the database without the load, so the records below are written directly on this
    // thread.
    ASSERT_TRUE(prepare_pipeline_cache_db());
    // The hash has its top bit set and is therefore negative as an SQLite integer, which tests
    // that all 64 bits survive. A config filled with ones is no real key, which does no harm as
    // nothing loads it here.
    PipelineCacheWrite write{1, 0x8000000000000001ull, 13, std::vector<uint8_t>(2772, 1), 10};
    ASSERT_TRUE(write_pipeline_cache_record(write));
    write.configBytes.assign(2772, 2);
    write.firstFrameUsed = 50;
    // Same type and hash, so this meets the existing row: the bytes are replaced, while the frame
    // stays at 10, the earlier of 10 and 50.
    ASSERT_TRUE(write_pipeline_cache_record(write));
    shutdown_pipeline_cache();
    Db db(db_path());
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM pipeline_cache"), 1);
    EXPECT_EQ(db.integer("SELECT first_frame_used FROM pipeline_cache"), 10);
    EXPECT_EQ(db.integer("SELECT hash FROM pipeline_cache"), static_cast<int64_t>(0x8000000000000001ull));
    // hex() gives two digits per byte, so this looks at the first byte alone and yields 1 when it
    // is the new 2.
    EXPECT_EQ(db.integer("SELECT substr(hex(config), 1, 2) = '02' FROM pipeline_cache"), 1);
}

// Eight seed rows are offered. The merge takes the two real keys and the empty one, and skips the
// five whose columns are out of range or disagree with the blob.
TEST_F(PipelineDb, TheSeedMergesItsValidRowsAndCountsTheRest) {
    const gx::PipelineConfig seeded = corpus_key(7);
    const gx::PipelineConfig known = corpus_key(8);
    {
        Db user(db_path());
        user.exec(kSchema);
        user.insert_key(known, 3);
        Db seed(seed_path());
        seed.exec(kSchema);
        seed.insert_key(seeded, 20);
        seed.insert_key(known, 1000);  // may not raise the user's frame
        const int64_t h = 99;
        seed.insert(1, h, 13, -1, &seeded, sizeof(seeded), 1);                          // negative size
        seed.insert(1, h + 1, 13, 100, &seeded, sizeof(seeded), 1);                     // size and blob differ
        // 0x100000000 is the first value that no longer fits a 32-bit frame.
        seed.insert(1, h + 2, 13, sizeof(seeded), &seeded, sizeof(seeded), 0x100000000);  // frame too large
        seed.insert(300, h + 3, 13, sizeof(seeded), &seeded, sizeof(seeded), 1);         // type out of range
        seed.insert(1, h + 4, -2, sizeof(seeded), &seeded, sizeof(seeded), 1);           // negative version
        // The pointer is not null, so a zero length stores an empty blob. A NULL would break the
        // column's NOT NULL rule and never reach the seed file.
        seed.insert(0, h + 5, 5, 0, &seeded, 0, 1);  // an empty key: merged, then refused by the load
    }
    start();
    const std::vector<KnownPipeline> knownSet = detail::known_pipelines();
    shutdown_pipeline_cache();
    const auto lines = gx::test::take_pipeline_log();
    // The key that the user already has counts as merged, although its frame does not change.
    const std::string info =
        "Seeded pipeline cache from '" + seed_path().string() + "' (3 rows merged, 5 rows skipped)";
    EXPECT_EQ(gx::test::count_log(lines, KILN_LOG_INFO, info), 1u);
    EXPECT_EQ(gx::test::count_log(lines, KILN_LOG_ERROR, ""), 0u);
    // One fewer than the rows in the table: the empty key was copied into the file but is refused
    // when the rows are loaded.
    ASSERT_EQ(knownSet.size(), 2u);
    Db db(db_path());
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM pipeline_cache"), 3);
    const auto frameOf = [&](const gx::PipelineConfig& key) {
        // The hash is cast to signed before it becomes text, because that is how the column holds
        // it. An unsigned number above the signed range would not match.
        return db.integer("SELECT first_frame_used FROM pipeline_cache WHERE hash = " +
                          std::to_string(static_cast<int64_t>(config_hash(ShaderType::GX, gx::config_bytes(key)))));
    };
    EXPECT_EQ(frameOf(known), 3);
    EXPECT_EQ(frameOf(seeded), 20);
}

// Three seeds are tried on the same user file: none at all, one with schema version 2 and one that
// is plain text. The single user row must outlast them all.
TEST_F(PipelineDb, AMissingOrForeignSeedLeavesTheUserDatabaseAlone) {
    start_and_stop();
    {
        Db db(db_path());
        db.insert_key(corpus_key(9), 4);
    }
    auto lines = start_and_stop();
    EXPECT_EQ(gx::test::count_log(lines, KILN_LOG_INFO, "No bundled initial pipeline cache found at '" +
                                                            seed_path().string() + "'"),
              1u);
    // A missing seed is an ordinary case and is logged only as information.
    EXPECT_EQ(gx::test::count_log(lines, KILN_LOG_WARNING, ""), 0u);

    {
        Db seed(seed_path());
        seed.exec(kSchema);
        seed.exec("UPDATE kiln_schema SET value = 2");
        // A sound row in a file with the wrong schema version. Were it merged, the count at the
        // end would be 2.
        seed.insert_key(corpus_key(10), 1);
    }
    lines = start_and_stop();
    EXPECT_EQ(gx::test::count_log(lines, KILN_LOG_WARNING, "Bundled pipeline cache '" + seed_path().string() +
                                                               "' does not use schema version 1"),
              1u);
    { std::ofstream(seed_path(), std::ios::trunc) << "not a database at all, just text that is long enough"; }
    lines = start_and_stop();
    EXPECT_EQ(gx::test::count_log(lines, KILN_LOG_WARNING, "Failed to read bundled pipeline cache schema from '"), 1u);
    Db db(db_path());
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM pipeline_cache"), 1);
}

TEST_F(PipelineDb, TheSeedFileSystemRefusesEveryWrite) {
    {
        Db seed(seed_path());
        seed.exec(kSchema);
        seed.insert_key(corpus_key(11), 1);
    }
    // This test never calls start(), so it registers the file system itself before looking it up.
    ASSERT_TRUE(sqlite::register_sdl_vfs());
    sqlite3_vfs* vfs = sqlite3_vfs_find(sqlite::kSdlVfsName);
    ASSERT_NE(vfs, nullptr);
    EXPECT_STREQ(vfs->zName, "kiln_pipeline_cache_sdl_vfs");
    EXPECT_EQ(vfs->xDelete(vfs, seed_path().c_str(), 0), SQLITE_READONLY);
    sqlite3* rw = nullptr;
    EXPECT_NE(sqlite3_open_v2(seed_path().c_str(), &rw, SQLITE_OPEN_READWRITE, sqlite::kSdlVfsName), SQLITE_OK);
    // SQLite usually hands out a connection even when the open fails, and it has to be closed all
    // the same.
    sqlite3_close(rw);

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(seed_path().c_str(), &db, SQLITE_OPEN_READONLY, sqlite::kSdlVfsName), SQLITE_OK);
    // Here SQLite may refuse by itself because the connection is read-only, so the calls below go
    // to the file's own methods to test the file system underneath.
    EXPECT_NE(sqlite3_exec(db, "DELETE FROM pipeline_cache", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_file* file = nullptr;
    // The file object belongs to the connection, so it is valid only until db is closed and is
    // never closed by itself.
    ASSERT_EQ(sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file), SQLITE_OK);
    const char byte = 0;
    EXPECT_EQ(file->pMethods->xWrite(file, &byte, 1, 0), SQLITE_READONLY);
    EXPECT_EQ(file->pMethods->xTruncate(file, 0), SQLITE_READONLY);
    EXPECT_EQ(file->pMethods->xSectorSize(file), 4096);
    // A read past the end zero-fills what it could not read.
    sqlite3_int64 size = 0;
    ASSERT_EQ(file->pMethods->xFileSize(file, &size), SQLITE_OK);
    char tail[16];
    // The filler is not zero, so zeros found afterwards must have been written by xRead.
    std::memset(tail, 0x5A, sizeof(tail));
    // Starts four bytes before the end: 4 of the 16 bytes exist, and the other 12 must come back
    // as zeros together with the short-read code.
    EXPECT_EQ(file->pMethods->xRead(file, tail, sizeof(tail), size - 4), SQLITE_IOERR_SHORT_READ);
    EXPECT_EQ(std::string(tail + 4, 12), std::string(12, '\0'));
    sqlite3_close(db);
    // Reads the row back through the default file system, to show that the file itself is
    // unchanged.
    Db check(seed_path());
    EXPECT_EQ(check.integer("SELECT COUNT(*) FROM pipeline_cache"), 1);
}

TEST_F(PipelineDb, ACacheThatCannotOpenIsOffForTheRunWhilePipelinesStillCompile) {
    // A path through a regular file cannot be opened, even by root.
    const std::string blocked = (m_dir / "file").string();
    { std::ofstream(blocked) << "x"; }
    // Names an entry below a regular file, so neither the directory nor the database in it can be
    // made.
    const std::string cache = blocked + "/cache";
    g_config.cachePath = cache.c_str();
    start();
    EXPECT_TRUE(detail::pipeline_cache_broken());
    remember_pipeline_config(ShaderType::GX, corpus_key(1), 3, true);  // dropped, not queued
    int compiles = 0;
    // The blocking priority makes the result ready on return, so the counter can be checked at
    // once and the lambda may refer to a local variable.
    find_pipeline_impl(42, [&] {
        ++compiles;
        return CompiledPipeline{};
    }, PipelinePriority::Blocking);
    EXPECT_EQ(compiles, 1);
    // The key remembered above still joins the set in memory. Only its write to the file is
    // dropped.
    EXPECT_EQ(detail::known_pipelines().size(), 1u);
    shutdown_pipeline_cache();
    const auto lines = gx::test::take_pipeline_log();
    EXPECT_EQ(gx::test::count_log(lines, KILN_LOG_ERROR, "Failed to open pipeline cache database: "), 1u);
    EXPECT_FALSE(detail::pipeline_cache_broken());  // a later start may try again
}

TEST_F(PipelineDb, RandomRowsNeverEndTheProcessAndOnlyBuildableKeysAreRemembered) {
    start_and_stop();
    // The seed is fixed and the generator's output is set by the standard, so each run damages the
    // rows in the same way.
    std::mt19937 random(1234);
    {
        Db db(db_path());
        // One transaction for all 1200 rows, since otherwise SQLite would commit each insert on
        // its own.
        db.exec("BEGIN");
        for (int i = 0; i < 600; ++i) {
            gx::PipelineConfig key = corpus_key(static_cast<uint32_t>(i));
            auto* bytes = reinterpret_cast<uint8_t*>(&key);
            // Between 1 and 6 bytes are overwritten. A new byte may equal the old one, so a few
            // keys can stay whole.
            const int flips = 1 + static_cast<int>(random() % 6);
            for (int f = 0; f < flips; ++f) {
                // The version word stays, so that most rows reach the key check.
                bytes[4 + random() % (sizeof(key) - 4)] = static_cast<uint8_t>(random());
            }
            // One row in ten is cut to a random length below the full key. Its size column says
            // the same, so the row agrees with itself and only its length is wrong.
            const int length = i % 10 == 0 ? static_cast<int>(random() % sizeof(key)) : static_cast<int>(sizeof(key));
            // The hash is just the loop index. The load does not hold that against a row, or no GX
            // key would be left at the end.
            db.insert(1, i, 13, length, &key, length, random() % 1000);
            uint8_t clearKey[8] = {5, 0, 0, 0};
            // The last four bytes become 0, 1 or 2, which mixes usable clear keys with ones
            // holding values out of range.
            for (int b = 4; b < 8; ++b) clearKey[b] = static_cast<uint8_t>(random() % 3);
            db.insert(0, i, 5, 8, clearKey, 8, random() % 1000);
        }
        db.exec("COMMIT");
    }
    start();
    const std::vector<KnownPipeline> known = detail::known_pipelines();
    shutdown_pipeline_cache();
    const auto lines = gx::test::take_pipeline_log();
    EXPECT_EQ(gx::test::count_log(lines, KILN_LOG_WARNING, "Ignored "), 1u);
    size_t gxKeys = 0;
    for (const KnownPipeline& k : known) {
        if (const auto* key = std::get_if<gx::PipelineConfig>(&k.config)) {
            ++gxKeys;
            // Whatever the load remembered must pass the check when asked again, and this comes
            // before the calls that rely on it.
            ASSERT_TRUE(gx::validate_pipeline_config(*key));
            // The fixed-function mapping and the shader generator are where a bad value would end the process.
            gx::PipelineDescriptorParts parts;
            gx::describe_pipeline(*key, scene_render_target_layout(), {}, parts);
            if (key->tag == gx::kSpecialisedTag) {
                EXPECT_FALSE(gx::build_shader_source(key->shaderConfig, gx::DstAlphaMode::None, gx::NoNormalOutput)
                                 .empty());
            }
        } else {
            const auto& clearKey = std::get<clear::PipelineConfig>(k.config);
            // The random bytes go up to 2, so a row with a 2 for the colour, or with padding that
            // is not 0, must have been refused.
            EXPECT_LE(clearKey.colour, 1);
            EXPECT_EQ(clearKey.pad, 0);
        }
    }
    // The two bounds keep the test meaningful: some damaged keys must get through and some must
    // not. The 60 shortened rows alone hold the count below 600.
    EXPECT_GT(gxKeys, 0u);
    EXPECT_LT(gxKeys, 600u);
}

// Keys of the corpus with fields changed within what the key's fields can hold, as a damaged or foreign file may
// carry them: every key the check lets through builds its pipelines from the generated shader (a shader the
// device refused, or a value the generator cannot write, would end the process), for a layout with and without a
// normal buffer.
TEST_F(PipelineDb, EveryKeyTheCheckAcceptsBuilds) {
    std::mt19937 random(77);
    // Gives a number from 0 to n - 1.
    const auto pick = [&](uint32_t n) { return static_cast<int32_t>(random() % n); };
    // Each entry changes one group of fields within the range of its field. Single values are
    // therefore plausible, while their combination may still be one that the check has to refuse.
    const std::vector<std::function<void(gx::ShaderConfig&, gx::TevStage&)>> changes = {
        [&](gx::ShaderConfig&, gx::TevStage& t) {
            t.colorA = pick(16), t.colorB = pick(16), t.colorC = pick(16), t.colorD = pick(16);
            t.alphaA = pick(8), t.alphaB = pick(8), t.alphaC = pick(8), t.alphaD = pick(8);
        },
        [&](gx::ShaderConfig&, gx::TevStage& t) {
            // One time in nine the coordinate is 255, the others give 0 to 7. The second draw is
            // separate, so the 8 from the first is never stored.
            t.texCoordId = pick(9) == 8 ? 255 : pick(8), t.texMapId = pick(8), t.channelId = pick(9);
        },
        [&](gx::ShaderConfig&, gx::TevStage& t) {
            t.colorA = 14, t.alphaA = 6, t.kcSel = pick(32), t.kaSel = pick(32);
        },
        [&](gx::ShaderConfig&, gx::TevStage& t) {
            for (gx::TevOp* op : {&t.colorOp, &t.alphaOp}) {
                op->op = pick(16), op->outReg = pick(4), op->clamp = static_cast<uint8_t>(pick(2));
                // Operations from 8 up get neither bias nor scale: op 9 stores 0 and 0, while op 1
                // may get a bias of 0 to 2 and a scale of 0 to 3. This relies on op being set in
                // the statement before.
                op->bias = op->op >= 8 ? 0 : pick(3), op->scale = op->op >= 8 ? 0 : pick(4);
            }
            t.rasSwap = pick(4), t.texSwap = pick(4);
        },
        [&](gx::ShaderConfig& c, gx::TevStage& t) {
            c.numIndStages = static_cast<uint32_t>(pick(5));
            // Values in braces are evaluated from left to right, so the draws keep a fixed order
            // under any compiler.
            c.indStages[pick(4)] = {pick(8), pick(8), pick(16), pick(16)};
            t.indStage = pick(4), t.indMtx = pick(16), t.indFormat = pick(4), t.indBias = pick(8);
            t.indAlphaSel = pick(4), t.indWrapS = pick(8), t.indWrapT = pick(8);
            t.indAddPrev = static_cast<uint8_t>(pick(2)), t.indUtcLod = static_cast<uint8_t>(pick(2));
        },
        [&](gx::ShaderConfig& c, gx::TevStage&) {
            // The third value stays within 0 to 63 and the fourth within 64 to 127, so the two
            // ranges never overlap.
            c.texGens[pick(8)] = {pick(11), pick(22), pick(64), 64 + pick(64), static_cast<uint8_t>(pick(2)),
                                  static_cast<uint8_t>(pick(8)), {0, 0}};
        },
        [&](gx::ShaderConfig& c, gx::TevStage&) {
            gx::AttrConfig& a = c.attrs[GX_VA_PNMTXIDX + pick(GX_VA_TEX7 + 1)];
            // The count is drawn from the four listed values and not from a range, as 4 to 8 are
            // left out.
            a.attrType = static_cast<uint8_t>(pick(4)), a.cnt = std::array<uint8_t, 4>{1, 2, 3, 9}[pick(4)];
            a.compType = static_cast<uint8_t>(pick(6)), a.frac = static_cast<uint8_t>(pick(32));
            a.offset = static_cast<uint8_t>(pick(40)), a.arrayStride = static_cast<uint8_t>(pick(40));
        },
        [&](gx::ShaderConfig& c, gx::TevStage&) {
            c.colorChannels[pick(4)] = {pick(2), pick(2), pick(4), pick(4), static_cast<uint8_t>(pick(2)), {0, 0, 0}};
            // Gives 0 to 16 stages, so both ends of the range occur, including a key with no stage
            // at all.
            c.numTevStages = static_cast<uint32_t>(pick(17));
        },
        [&](gx::ShaderConfig& c, gx::TevStage&) {
            c.fogType = static_cast<uint8_t>(pick(16)), c.configFlags = static_cast<uint8_t>(pick(16));
            c.alphaCompare = {pick(8), pick(256), pick(4), pick(8), pick(256)};
            c.tevSwapTable[pick(4)] = {pick(4), pick(4), pick(4), pick(4)};
        },
    };
    RenderTargetLayout withNormals = scene_render_target_layout();
    withNormals.colorCount = 2;
    withNormals.colors[1] = {1, wgpu::TextureFormat::RGBA16Float, 64, 64};
    // Comes last, after the second colour target has been filled in, so that the finished layout
    // takes it into account.
    detail::finalize_render_target_layout(withNormals);
    uint32_t accepted = 0;
    uint32_t refused = 0;
    for (uint32_t i = 0; i < 1200; ++i) {
        gx::PipelineConfig key = corpus_key(i % 300);
        // Three changes are laid over one another, and a later one may undo or contradict an
        // earlier one.
        for (int n = 0; n < 3; ++n) {
            gx::ShaderConfig& c = key.shaderConfig;
            // Picks a stage in use: with 16 stages the index runs from 0 to 15. With none, max()
            // makes the divisor 1 and the index 0, where the remainder would otherwise divide by
            // zero.
            changes[random() % changes.size()](c, c.tevStages[random() % std::max(1u, c.numTevStages % 17)]);
        }
        // The check sees the normalised key, and the same key is then built.
        gx::normalize_pipeline_config(key);
        if (!gx::validate_pipeline_config(key)) {
            ++refused;
            continue;
        }
        ++accepted;
        // Even rounds build for the scene's own layout and odd ones for the layout with the second
        // target.
        const CompiledPipeline built = gx::create_pipeline(key, i % 2 == 0 ? scene_render_target_layout() : withNormals);
        EXPECT_TRUE(built.main) << "key " << i;
    }
    // Without these bounds a check that refused everything would pass, as nothing would be built.
    // One that refused almost nothing would show in the second bound.
    EXPECT_GT(accepted, 300u);
    EXPECT_GT(refused, 100u);
    EXPECT_EQ(gx::test::count_log(gx::test::take_pipeline_log(), KILN_LOG_ERROR, ""), 0u);
}

// The child writes keys one at a time and reports each committed row on a pipe until it is killed.
[[noreturn]] void run_writer(int out) {
    detail::initialize_pipeline_cache(0);
    for (uint32_t i = 0;; ++i) {
        gx::PipelineConfig key = corpus_key(i % 200);
        key.depthBiasConstant = static_cast<float>(i);  // every row its own key
        // The frame is the row's index, so the frames in the file count up from 0 without a gap.
        // The parent uses this to find lost rows.
        remember_pipeline_config(ShaderType::GX, key, i, true);
        while (detail::pipeline_cache_rows_written() <= i) usleep(50);
        // Sent only once the row counter has passed i, so the number never claims a row that is
        // not yet committed.
        const uint32_t done = i + 1;
        // Four bytes go through a pipe in one piece, so the parent never reads half a number.
        // _exit() skips the exit handlers and buffers copied from the parent.
        if (write(out, &done, sizeof(done)) != sizeof(done)) _exit(2);
    }
}

// Kills a child in the middle of its writes and compares the file with what the child had
// reported. Committed rows must all be there, with one more at most.
TEST_F(PipelineDb, AWriterKilledMidRunLosesNothingButItsUnfinishedRow) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "ThreadSanitizer cannot start threads in a child forked from a process with threads";
#endif
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        run_writer(fds[1]);
    }
    // While the parent held a write end itself, its reads would never see the end of the pipe and
    // the last loop would hang.
    close(fds[1]);
    uint32_t reported = 0;
    uint32_t value = 0;
    while (reported < 150 && read(fds[0], &value, sizeof(value)) == sizeof(value)) reported = value;
    // SIGKILL cannot be caught, so the child gets no chance to close the database or finish a
    // write.
    kill(child, SIGKILL);
    int status = 0;
    // Once the child is gone its end of the pipe is closed, and the reads below stop after the
    // remaining numbers.
    waitpid(child, &status, 0);
    // Rows reported while the kill was on its way.
    while (read(fds[0], &value, sizeof(value)) == sizeof(value)) reported = value;
    close(fds[0]);
    // Tells a child that was killed from one that left early through _exit(2).
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_GE(reported, 150u);

    // Opening the file and reading it makes SQLite recover the write-ahead log, which may hold
    // commits that never reached the main file.
    Db db(db_path());
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM pragma_integrity_check WHERE integrity_check = 'ok'"), 1);
    const int64_t rows = db.integer("SELECT COUNT(*) FROM pipeline_cache");
    // The kill can fall between a commit and its report, which leaves one row more than reported.
    // With 150 reported, 150 or 151 rows are right.
    EXPECT_TRUE(rows == reported || rows == reported + 1) << rows << " rows, " << reported << " reported";
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM pipeline_cache WHERE length(config) = 2772 AND config_size = 2772"),
              rows);
    // Frames start at 0, so the highest one plus 1 equals the number of rows only if none in
    // between is lost.
    EXPECT_EQ(db.integer("SELECT MAX(first_frame_used) + 1 FROM pipeline_cache"), rows);
}

}  // namespace
}  // namespace kiln::gfx
