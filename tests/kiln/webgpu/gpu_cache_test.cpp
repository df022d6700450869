// Dawn's blob cache on disk, driven through its load and store hooks with made-up keys (no device needed).
#include "kiln/core/config.h"
#include "kiln/webgpu/gpu_cache.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>
#include <xxhash.h>
#include <zstd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Keeps its own copy of the text, so a line can be checked long after the log callback has
// returned.
struct Line {
    KilnLogLevel level;
    std::string message;
};
// Shared by the callback and the tests; the fixture clears it in SetUp, so counts there start from
// zero for each test.
std::vector<Line> s_lines;

// Builds the string from the given length and so does not rely on a terminating zero.
void capture(KilnLogLevel level, const char*, const char* message, uint32_t length) {
    s_lines.push_back({level, std::string(message, length)});
}

// Counts exact matches of the whole message, so a changed number in the text makes the count 0.
int count_lines(const std::string& message) {
    int n = 0;
    for (const Line& l : s_lines) n += l.message == message;
    return n;
}

// A fixed seed gives the same bytes on every call, and noise like this does not shrink under
// compression, which lets tests reach the path that stores a blob raw.
Bytes random_bytes(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(size);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

// Repeats a 14-character phrase, so longer blobs compress well; equal sizes give equal bytes, so
// tests can rebuild the expected value instead of keeping it.
Bytes text_bytes(size_t size) {
    Bytes out(size);
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>("pipeline blob "[i % 14]);
    return out;
}

std::string key_of(int i) { return "dawn key " + std::to_string(i); }

void store(const std::string& key, const Bytes& value) {
    kiln::webgpu::store_to_cache(key.data(), key.size(), value.data(), value.size(), nullptr);
}

// A null buffer of size 0 asks for the stored size without fetching the blob. The answer is 0 for
// a missing key and also for an empty blob.
size_t size_of(const std::string& key) {
    return kiln::webgpu::load_from_cache(key.data(), key.size(), nullptr, 0, nullptr);
}

// The stored blob, or empty when the cache answers 0 or refuses the copy.
Bytes load(const std::string& key) {
    const size_t size = size_of(key);
    Bytes out(size);
    if (size == 0 || kiln::webgpu::load_from_cache(key.data(), key.size(), out.data(), size, nullptr) != size) return {};
    return out;
}

// The on-disk key: XXH3-128 of Dawn's key, low half first, little-endian halves.
Bytes disk_key(const std::string& key) {
    const XXH128_hash_t h = XXH3_128bits(key.data(), key.size());
    Bytes out(16);
    // Shifting fixes the byte order whatever the host's is: byte 0 is the lowest byte of the low
    // half, byte 8 the lowest of the high half.
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<uint8_t>(h.low64 >> (8 * i));
        out[8 + i] = static_cast<uint8_t>(h.high64 >> (8 * i));
    }
    return out;
}

std::string hex(const Bytes& bytes) {
    std::string out;
    for (const uint8_t b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

// Gives each test a folder of its own and points the global configuration at it. The cache opens
// its database on the first call that needs it, so a test can prepare the file beforehand.
class GpuCache : public ::testing::Test {
protected:
    void SetUp() override {
        s_lines.clear();
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/kiln_gpu_cache_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_cachePath = m_dir.string();  // no trailing slash: the cache adds it
        kiln::g_config = {};
        // The configuration holds a bare pointer into m_cachePath, so that string must stay alive
        // and unchanged until TearDown resets the configuration.
        kiln::g_config.cachePath = m_cachePath.c_str();
        kiln::g_config.logCallback = capture;
        kiln::g_config.logLevel = KILN_LOG_DEBUG;
    }
    void TearDown() override {
        // The cache and the second connection are closed before the folder is deleted, so neither
        // still has the database open when its files go.
        kiln::webgpu::cache_shutdown();
        if (m_db != nullptr) sqlite3_close(m_db);
        fs::remove_all(m_dir);
        kiln::g_config = {};
    }

    // A second connection, as another process would see the file.
    sqlite3* db() {
        if (m_db == nullptr) {
            // SQLite creates the file if it is missing, which lets a test lay down an old schema
            // before the cache has run.
            EXPECT_EQ(sqlite3_open((m_dir / "dawn_cache.db").c_str(), &m_db), SQLITE_OK);
        }
        return m_db;
    }
    // Returns -1 both for failed SQL and for no row, so an expected 0 also proves that the query
    // worked and found a row.
    int64_t scalar(const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return -1;
        const int64_t v = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
        sqlite3_finalize(stmt);
        return v;
    }
    void exec(const std::string& sql) {
        ASSERT_EQ(sqlite3_exec(db(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db());
    }
    // Writes a row behind the cache's back, with size and flag free to contradict the value. The
    // key must be hashed as the cache does it, or the cache would never find the row.
    void put_row(const std::string& key, int64_t size, int64_t compressed, const Bytes& value) {
        sqlite3_stmt* stmt = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db(), "REPLACE INTO cache VALUES (?, ?, ?, ?)", -1, &stmt, nullptr), SQLITE_OK);
        const Bytes k = disk_key(key);
        sqlite3_bind_blob(stmt, 1, k.data(), 16, SQLITE_TRANSIENT);
        sqlite3_bind_blob(stmt, 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(stmt, 3, size);
        sqlite3_bind_int64(stmt, 4, compressed);
        EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
        sqlite3_finalize(stmt);
    }
    // Call restart() first so that the cache has let go of the file. The log and shared-memory
    // files go too, as a new database must not meet the old one's log; a missing file is no error
    // for fs::remove.
    void forget_file() {
        if (m_db != nullptr) sqlite3_close(m_db);
        m_db = nullptr;
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(m_dir / (std::string("dawn_cache.db") + suffix));
    }
    // A restart of the program: the next call opens the file afresh with an empty list of used keys.
    void restart() { kiln::webgpu::cache_shutdown(); }

    fs::path m_dir;
    std::string m_cachePath;
    sqlite3* m_db = nullptr;
};

TEST_F(GpuCache, BlobsComeBackByteForByteAfterARestart) {
    struct Case {
        const char* key;
        Bytes value;
        int compressed;
    };
    const Case cases[] = {
        {"compressible", text_bytes(5000), 1},
        {"incompressible", random_bytes(5000, 1), 0},
        {"empty", {}, 0},
    };
    for (const Case& c : cases) store(c.key, c.value);
    restart();
    for (const Case& c : cases) {
        EXPECT_EQ(size_of(c.key), c.value.size()) << c.key;
        // An empty blob and a refused load look alike through load(), so the empty case relies on
        // its size and on the row check below.
        if (!c.value.empty()) {
            EXPECT_EQ(load(c.key), c.value) << c.key;
        }
        // A missing row would give -1, so a flag of 0 also shows that the empty blob really was
        // stored.
        EXPECT_EQ(scalar("SELECT compressed FROM cache WHERE key = x'" + hex(disk_key(c.key)) + "'"), c.compressed)
            << c.key;
    }
    EXPECT_EQ(scalar("SELECT value FROM kiln_schema"), 2);
    EXPECT_EQ(size_of("never stored"), 0u);
}

TEST_F(GpuCache, ABufferOfAnotherSizeGetsNothing) {
    const Bytes value = text_bytes(300);
    store("k", value);
    // For the 300-byte blob, buffers of 299 and 301 bytes both get the answer 300 and keep their
    // 0xEE fill. A caller must compare the answer with its own buffer size before using the bytes.
    for (const size_t size : {value.size() - 1, value.size() + 1}) {
        Bytes buffer(size, 0xEE);
        EXPECT_EQ(kiln::webgpu::load_from_cache("k", 1, buffer.data(), buffer.size(), nullptr), value.size());
        EXPECT_EQ(buffer, Bytes(size, 0xEE));
    }
}

TEST_F(GpuCache, PruneKeepsExactlyTheKeysOfThisRun) {
    for (int i = 0; i < 4; ++i) store(key_of(i), random_bytes(100, i));
    // Storing marks a key as used. Without this restart all four keys would belong to the current
    // run and none of them would be pruned.
    restart();
    // This run loads key 0, asks only the size of key 1, fetches key 2 with a wrong-size buffer, stores key 4.
    ASSERT_FALSE(load(key_of(0)).empty());
    ASSERT_NE(size_of(key_of(1)), 0u);
    Bytes wrong(size_of(key_of(2)) + 1);
    kiln::webgpu::load_from_cache(key_of(2).data(), key_of(2).size(), wrong.data(), wrong.size(), nullptr);
    store(key_of(4), random_bytes(100, 4));
    kiln::webgpu::cache_prune();
    // Five rows exist and keys 0 and 4 count as used, so 1, 2 and 3 go. Neither a size query nor a
    // fetch refused for its buffer size marks a key.
    EXPECT_EQ(count_lines("Pruned 3 stale Dawn cache entries"), 1);
    restart();
    EXPECT_FALSE(load(key_of(0)).empty());
    EXPECT_FALSE(load(key_of(4)).empty());
    for (const int gone : {1, 2, 3}) EXPECT_EQ(size_of(key_of(gone)), 0u) << gone;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM cache"), 2);
}

TEST_F(GpuCache, PruneWithoutUsedKeysDeletesNothing) {
    store(key_of(0), text_bytes(10));
    restart();
    // With an empty list of used keys every row would look stale, so the prune must skip instead
    // of emptying the cache.
    kiln::webgpu::cache_prune();
    EXPECT_EQ(count_lines("Skipping Dawn cache prune because no cache keys were used"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM cache"), 1);
}

TEST_F(GpuCache, PruneVacuumsOnlyWhenAQuarterOrMoreGoes) {
    struct Case {
        int kept;
        bool vacuumed;
    };
    // Of ten rows, keeping 7 deletes 30 percent and vacuums; keeping 8 deletes 20 percent, which
    // is under a quarter, and does not.
    for (const Case c : {Case{7, true}, Case{8, false}}) {
        // Order matters: the cache closes its file before the files are removed, and the restart
        // after the stores clears the used keys so that just the ones loaded below are kept.
        restart();
        forget_file();
        for (int i = 0; i < 10; ++i) store(key_of(i), random_bytes(3000, i));  // one overflow page each
        restart();
        for (int i = 0; i < c.kept; ++i) ASSERT_FALSE(load(key_of(i)).empty());
        kiln::webgpu::cache_prune();
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM cache"), c.kept);
        // Vacuum leaves no free pages; deleting without it leaves the freed ones.
        EXPECT_EQ(scalar("PRAGMA freelist_count") == 0, c.vacuumed) << c.kept;
        // Both checkpoint the log into the main file.
        EXPECT_EQ(fs::file_size(m_dir / "dawn_cache.db-wal"), 0u) << c.kept;
    }
}

TEST_F(GpuCache, AnOlderSchemaIsReplaced) {
    // Schema version 1 with a cache table of two columns, written before the cache opens the file
    // for the first time.
    exec("CREATE TABLE kiln_schema(value INTEGER); INSERT INTO kiln_schema VALUES (1);"
         "CREATE TABLE cache(key BLOB, value BLOB); INSERT INTO cache VALUES (x'00', x'01');");
    // This first call opens the database and triggers the replacement, so it must come before the
    // checks of the tables.
    EXPECT_EQ(size_of("anything"), 0u);
    EXPECT_EQ(scalar("SELECT value FROM kiln_schema"), 2);
    // The old version row must be gone, not joined by a second one.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM kiln_schema"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM cache"), 0);
    store("k", text_bytes(64));
    EXPECT_EQ(load("k"), text_bytes(64));
}

TEST_F(GpuCache, ADamagedRowIsIgnoredAndThenReplaced) {
    store("seed", {1});  // creates the schema
    // The buffer starts at zstd's worst-case size and is then cut to the bytes written. The
    // frame's header records 50 bytes of content, which the cases below contradict or leave
    // standing over missing data.
    const Bytes frame = [] {
        const Bytes raw = text_bytes(50);
        Bytes out(ZSTD_compressBound(raw.size()));
        out.resize(ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 0));
        return out;
    }();
    struct Case {
        const char* what;
        int64_t size;
        int64_t compressed;
        Bytes value;
        // False for the truncated frame: its header still says 50, matching the row, so the damage
        // shows when the data is decompressed.
        bool seenInRow;  // refused already when Dawn asks for the size
    };
    const Case cases[] = {
        {"raw row shorter than its size", 100, 0, Bytes(10, 7), true},
        {"raw row longer than its size", 4, 0, Bytes(10, 7), true},
        {"negative size", -1, 0, Bytes(10, 7), true},
        {"huge size", int64_t(1) << 40, 0, Bytes(10, 7), true},
        {"unknown compression flag", 10, 7, Bytes(10, 7), true},
        {"compressed garbage", 50, 1, Bytes(40, 0x55), true},
        {"frame of another size", 60, 1, frame, true},
        {"truncated frame", 50, 1, Bytes(frame.begin(), frame.begin() + frame.size() / 2), false},
    };
    for (const Case& c : cases) {
        const std::string key = std::string("damaged ") + c.what;
        put_row(key, c.size, c.compressed, c.value);
        // The buffer matches the row's claimed size where that is usable, so a refusal cannot be
        // put down to a wrong buffer size. The negative and the huge size get 16 bytes instead of
        // an impossible allocation.
        Bytes buffer(c.size > 0 && c.size < 1000 ? size_t(c.size) : 16, 0xEE);
        const size_t answer = kiln::webgpu::load_from_cache(key.data(), key.size(), buffer.data(), buffer.size(), nullptr);
        // Damage must look like a plain miss, since 0 is also the answer for an unknown key.
        EXPECT_EQ(answer, 0u) << c.what;
        if (c.seenInRow) {
            EXPECT_EQ(size_of(key), 0u) << c.what;
        }
        // Dawn then compiles again and stores a good blob over it.
        store(key, text_bytes(20));
        EXPECT_EQ(load(key), text_bytes(20)) << c.what;
    }
}

// A cache folder that cannot hold the database: every call answers at once, and opening is tried once.
TEST(GpuCacheBroken, AFailedOpenIsNotRetried) {
    // The block runs in a child process, so its changed configuration and failed open do not reach
    // other tests. The cache path names a regular file, under which no database can be created.
    // The exit code carries the verdict: 0 needs empty answers and exactly one failure line after
    // several calls.
    EXPECT_EXIT(
        {
            const std::string file = "/tmp/kiln_gpu_cache_not_a_folder_" + std::to_string(getpid());
            std::ofstream(file) << "x";
            kiln::g_config = {};
            kiln::g_config.cachePath = file.c_str();
            kiln::g_config.logCallback = capture;
            kiln::g_config.logLevel = KILN_LOG_DEBUG;
            store("k", text_bytes(10));
            const bool answers = size_of("k") == 0 && load("k").empty();
            kiln::webgpu::cache_prune();
            store("k", text_bytes(10));
            fs::remove(file);
            std::exit(answers && count_lines("SQLite DB init failed") == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
