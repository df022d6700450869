// The scoped SQLite transaction and the read-only VFS over SDL streams.
#include "kiln/core/config.h"
#include "kiln/core/sqlite.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Checks the scoped transaction and the read-only file layer against real databases in a temporary
// directory made for each test. The fixture sends the log to s_errors, which keeps error lines
// only, so a test can compare the exact failure text or see that nothing failed. Transactions live
// in inner blocks because the destructor decides the fate of uncommitted work; row counts and
// SQLite's autocommit flag are read after the block.
std::vector<std::string> s_errors;

void capture(KilnLogLevel level, const char*, const char* message, uint32_t length) {
    if (level == KILN_LOG_ERROR) s_errors.emplace_back(message, length);
}

constexpr kiln::Module Log{"kiln::test"};

class SqliteTest : public ::testing::Test {
protected:
    void SetUp() override {
        kiln::g_config = {};
        kiln::g_config.logCallback = capture;
        s_errors.clear();
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
        char pattern[] = "/tmp/kiln_sqlite_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override {
        // The connection has to go before the directory that holds its file.
        if (m_db) sqlite3_close(m_db);
        fs::remove_all(m_dir);
        kiln::g_config = {};
    }
    // Keeps the handle in m_db so that TearDown closes it. There is one slot only: a test that
    // opens a second connection must close the first and clear m_db.
    sqlite3* open_default(const fs::path& path) {
        EXPECT_EQ(sqlite3_open(path.c_str(), &m_db), SQLITE_OK);
        return m_db;
    }
    // Gives -1 when the statement cannot be prepared or yields no row, which no real count can
    // equal. The table name is pasted in because SQL parameters cannot stand for identifiers.
    static int count(sqlite3* db, const char* table) {
        sqlite3_stmt* stmt = nullptr;
        const std::string sql = std::string("SELECT COUNT(*) FROM ") + table;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return -1;
        const int n = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : -1;
        sqlite3_finalize(stmt);
        return n;
    }
    // A failed assertion leaves only this helper; the calling test goes on.
    static void exec(sqlite3* db, const char* sql) { ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db); }

    fs::path m_dir;
    sqlite3* m_db = nullptr;
};

TEST_F(SqliteTest, CommittedWorkStaysAndUncommittedIsRolledBack) {
    sqlite3* db = open_default(m_dir / "t.db");
    exec(db, "CREATE TABLE t(v INTEGER)");
    {
        kiln::sqlite::Transaction tx(db, Log, true);
        ASSERT_TRUE(tx.active());
        exec(db, "INSERT INTO t VALUES (1)");
        tx.commit();
        EXPECT_FALSE(tx.active());
    }
    {
        // Never committed, so the destructor rolls back the insert of 2 and one row remains.
        kiln::sqlite::Transaction tx(db, Log, false);
        ASSERT_TRUE(tx.active());
        exec(db, "INSERT INTO t VALUES (2)");
    }
    EXPECT_EQ(count(db, "t"), 1);
    EXPECT_TRUE(sqlite3_get_autocommit(db));
    EXPECT_TRUE(s_errors.empty());
}

TEST_F(SqliteTest, ABeginThatFailsIsInactiveAndLogged) {
    sqlite3* db = open_default(m_dir / "t.db");
    kiln::sqlite::Transaction outer(db, Log, false);
    ASSERT_TRUE(outer.active());
    {
        // SQLite does not nest BEGIN, so this one fails. Its destructor must then leave the
        // connection alone, as a rollback there would end the outer transaction.
        kiln::sqlite::Transaction inner(db, Log, true);
        EXPECT_FALSE(inner.active());
        inner.commit();  // nothing to commit
    }
    // Just one line: the commit on the inactive transaction is silent.
    ASSERT_EQ(s_errors.size(), 1u);
    EXPECT_EQ(s_errors[0], "Failed to start transaction: cannot start a transaction within a transaction");
    EXPECT_FALSE(sqlite3_get_autocommit(db));  // the outer one is untouched
}

TEST_F(SqliteTest, AFailedCommitStaysActiveAndTheDestructorRollsBack) {
    sqlite3* db = open_default(m_dir / "t.db");
    exec(db, "PRAGMA foreign_keys=ON");
    exec(db, "CREATE TABLE p(id INTEGER PRIMARY KEY)");
    // The deferred check lets the insert of 5 pass without a parent row and makes the commit fail
    // instead.
    exec(db, "CREATE TABLE c(pid INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)");
    {
        kiln::sqlite::Transaction tx(db, Log, true);
        exec(db, "INSERT INTO c VALUES (5)");
        tx.commit();
        // SQLite keeps the transaction open after such a failure, so the rollback is still owed.
        EXPECT_TRUE(tx.active());
    }
    ASSERT_EQ(s_errors.size(), 1u);
    EXPECT_EQ(s_errors[0], "Failed to commit transaction: FOREIGN KEY constraint failed");
    EXPECT_EQ(count(db, "c"), 0);
    EXPECT_TRUE(sqlite3_get_autocommit(db));
}

TEST_F(SqliteTest, SdlVfsReadsAShippedDatabaseReadOnly) {
    // The directory name holds a two-byte UTF-8 character, so the path is not plain ASCII.
    const fs::path seed = m_dir / "caf\xC3\xA9" / "initial_pipeline_cache.db";
    fs::create_directories(seed.parent_path());
    {
        sqlite3* db = open_default(seed);
        exec(db, "CREATE TABLE pipelines(key BLOB PRIMARY KEY, config BLOB)");
        // 3000 rows of 2772 bytes make over 8 MB, far more than the small page cache set below.
        exec(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                 "INSERT INTO pipelines SELECT randomblob(16), zeroblob(2772) FROM n");
        sqlite3_close(db);
        // Cleared so that TearDown does not close this handle again if an assertion ends the test
        // early.
        m_db = nullptr;
    }
    ASSERT_TRUE(kiln::sqlite::register_sdl_vfs());
    // Registering again must succeed too.
    ASSERT_TRUE(kiln::sqlite::register_sdl_vfs());
    EXPECT_NE(sqlite3_vfs_find(nullptr), sqlite3_vfs_find(kiln::sqlite::kSdlVfsName));  // not the default

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(seed.c_str(), &db, SQLITE_OPEN_READONLY, kiln::sqlite::kSdlVfsName), SQLITE_OK);
    m_db = db;
    EXPECT_EQ(count(db, "pipelines"), 3000);
    // A sort that does not fit the page cache spills into a temporary file of the default VFS.
    exec(db, "PRAGMA cache_size=2");
    sqlite3_stmt* stmt = nullptr;
    // The sort key is computed, so the primary key's index cannot supply the order and SQLite has
    // to sort. Each key has 32 + 5544 = 5576 characters, about 16.7 MB over all rows.
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT length(config) FROM pipelines ORDER BY hex(key) || hex(config)", -1,
                                 &stmt, nullptr),
              SQLITE_OK);
    int rows = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) rows += sqlite3_column_int(stmt, 0) == 2772;
    sqlite3_finalize(stmt);
    // Only rows with the full blob length were counted, so this covers both the number of rows and
    // their content length.
    EXPECT_EQ(rows, 3000);
    EXPECT_NE(sqlite3_exec(db, "DELETE FROM pipelines", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(count(db, "pipelines"), 3000);
}

TEST_F(SqliteTest, SdlVfsRefusesMissingFiles) {
    ASSERT_TRUE(kiln::sqlite::register_sdl_vfs());
    sqlite3* db = nullptr;
    const fs::path missing = m_dir / "missing.db";
    EXPECT_NE(sqlite3_open_v2(missing.c_str(), &db, SQLITE_OPEN_READONLY, kiln::sqlite::kSdlVfsName), SQLITE_OK);
    // SQLite usually hands out a handle even when opening fails, and it must be closed; closing
    // null does nothing.
    sqlite3_close(db);
    EXPECT_FALSE(fs::exists(missing));
}

}  // namespace
