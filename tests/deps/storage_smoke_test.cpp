// SQLite, zstd and xxHash link and round-trip data.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <xxhash.h>
#include <zstd.h>

#include <cstdint>
#include <string>
#include <vector>

// One prepared statement writes the blob and a second reads it back over the same connection,
// because a :memory: database lasts only as long as the connection that opened it.
TEST(StorageSmoke, SqliteStoresAndReadsBackABlob) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE kv (k INTEGER PRIMARY KEY, v BLOB NOT NULL)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    // The zero bytes at the start and in the middle would cut the value short if it were handled
    // as a C string.
    const std::vector<uint8_t> blob = {0, 1, 2, 0xFF, 0, 7};
    sqlite3_stmt* put = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO kv VALUES (?, ?)", -1, &put, nullptr), SQLITE_OK);
    // The key needs 47 bits, so a 32-bit bind or column would not bring it back. Parameters count
    // from 1, result columns from 0.
    sqlite3_bind_int64(put, 1, 0x7FFFFFFFFFFFLL);
    // SQLITE_STATIC makes SQLite keep the pointer without copying, so blob must stay alive and
    // unchanged until the statement has run.
    sqlite3_bind_blob(put, 2, blob.data(), int(blob.size()), SQLITE_STATIC);
    EXPECT_EQ(sqlite3_step(put), SQLITE_DONE);
    sqlite3_finalize(put);

    sqlite3_stmt* get = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT v FROM kv WHERE k = ?", -1, &get, nullptr), SQLITE_OK);
    sqlite3_bind_int64(get, 1, 0x7FFFFFFFFFFFLL);
    ASSERT_EQ(sqlite3_step(get), SQLITE_ROW);
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(get, 0));
    // The bytes belong to the statement, so they are copied into a vector before the finalize
    // below frees them.
    EXPECT_EQ(std::vector<uint8_t>(p, p + sqlite3_column_bytes(get, 0)), blob);
    sqlite3_finalize(get);
    sqlite3_close(db);
}

TEST(StorageSmoke, ZstdRoundTripsAtLevelOne) {
    std::string input;
    // Lines repeat after 97 numbers, giving 208961 highly redundant bytes; the size check below
    // therefore expects under 52240 compressed.
    for (int i = 0; i < 10000; ++i) input += "guest memory page " + std::to_string(i % 97) + "\n";
    std::vector<char> packed(ZSTD_compressBound(input.size()));
    // The result is either a size or an error code, so it is tested before being used as a length.
    const size_t n = ZSTD_compress(packed.data(), packed.size(), input.data(), input.size(), 1);
    ASSERT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
    EXPECT_LT(n, input.size() / 4);
    EXPECT_EQ(ZSTD_getFrameContentSize(packed.data(), n), input.size());

    std::string output(input.size(), '\0');
    const size_t m = ZSTD_decompress(output.data(), output.size(), packed.data(), n);
    ASSERT_FALSE(ZSTD_isError(m)) << ZSTD_getErrorName(m);
    EXPECT_EQ(output, input);

    // A damaged frame is reported, never decoded into garbage.
    packed[n / 2] ^= 0x55;
    const size_t bad = ZSTD_decompress(output.data(), output.size(), packed.data(), n);
    EXPECT_TRUE(ZSTD_isError(bad));
}

TEST(StorageSmoke, XxhashGivesTheReferenceValues) {
    // Reference values of the xxHash algorithms for the empty input (seed 0).
    EXPECT_EQ(XXH64(nullptr, 0, 0), 0xEF46DB3751D8E999ull);
    EXPECT_EQ(XXH3_64bits(nullptr, 0), 0x2D06800538D394C2ull);
    const XXH128_hash_t h = XXH3_128bits(nullptr, 0);
    EXPECT_EQ(h.high64, 0x99AA06D3014798D8ull);
    EXPECT_EQ(h.low64, 0x6001C324468D497Full);

    // Streaming and one-shot agree.
    const std::string data = "Corvane save-state stream";
    XXH3_state_t* st = XXH3_createState();
    ASSERT_NE(st, nullptr);
    XXH3_64bits_reset(st);
    // The 25 bytes are split as 7 and 18; the digest must not depend on where the cut falls.
    XXH3_64bits_update(st, data.data(), 7);
    XXH3_64bits_update(st, data.data() + 7, data.size() - 7);
    EXPECT_EQ(XXH3_64bits_digest(st), XXH3_64bits(data.data(), data.size()));
    XXH3_freeState(st);
}
