// SQLite helpers: a scoped transaction, and a read-only VFS over SDL file streams for the database shipped
// beside the program (the caches themselves use SQLite's default VFS).
#pragma once

#include "kiln/core/log.h"

#include <sqlite3.h>

namespace kiln::sqlite {

// Rolls back unless committed. Callers test active() before working.
class Transaction {
public:
    Transaction(sqlite3* db, const Module& module, bool immediate);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    // A failed commit stays active, so the destructor rolls back.
    void commit();
    bool active() const { return m_active; }

private:
    sqlite3* m_db;
    const Module* m_module;
    bool m_active = false;
};

inline constexpr const char* kSdlVfsName = "kiln_pipeline_cache_sdl_vfs";

// Registers the VFS once (not as the default); false when SQLite refused it. Open with
// sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY, kSdlVfsName).
bool register_sdl_vfs();

}  // namespace kiln::sqlite
