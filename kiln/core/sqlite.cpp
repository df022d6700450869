/*
 * Runs SQLite transactions that undo themselves, and lets SQLite read a database through SDL
 * streams; the two halves share no state. A transaction carries one flag from BEGIN to COMMIT, and
 * its destructor acts on it. For the VFS, register_sdl_vfs must run first, because it finds the
 * default VFS the callbacks lean on. SQLite then calls vfs_open, which hands an unnamed file to
 * the default VFS or opens a stream and attaches s_ioMethods, through which later reads go.
 */
#include "kiln/core/sqlite.h"

#include <SDL3/SDL.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace kiln::sqlite {

// Keeps plain pointers to the connection and the module, so both must outlive the transaction.
Transaction::Transaction(sqlite3* db, const Module& module, bool immediate) : m_db(db), m_module(&module) {
    // BEGIN IMMEDIATE takes the write lock here, so a competing writer shows up as a failed start;
    // plain BEGIN puts locking off until the first statement that needs it.
    if (sqlite3_exec(m_db, immediate ? "BEGIN IMMEDIATE" : "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK) {
        m_active = true;
    } else {
        m_module->error("Failed to start transaction: {}", sqlite3_errmsg(m_db));
    }
}

Transaction::~Transaction() {
    if (!m_active) return;
    if (sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr) != SQLITE_OK) {
        m_module->error("Failed to roll back transaction (uh oh?): {}", sqlite3_errmsg(m_db));
    }
}

void Transaction::commit() {
    // Covers a BEGIN that failed and a second call after a successful commit.
    if (!m_active) return;
    if (sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) {
        m_active = false;
    } else {
        m_module->error("Failed to commit transaction: {}", sqlite3_errmsg(m_db));
    }
}

namespace {

// The seed database is an SDL stream opened read-only; temporary files go to the default VFS, whose file record
// then fills the same storage.
struct SdlFile {
    // Must stay the first member: SQLite passes sqlite3_file pointers, and the sdl_ functions cast
    // them to SdlFile.
    sqlite3_file base;
    SDL_IOStream* stream;
};

// Set before the VFS is registered, so the callbacks use it without a null check.
sqlite3_vfs* s_defaultVfs = nullptr;

int sdl_close(sqlite3_file* file) {
    auto* f = reinterpret_cast<SdlFile*>(file);
    const bool ok = SDL_CloseIO(f->stream);
    // A null stream makes a later read or size query return an error instead of touching the
    // closed stream.
    f->stream = nullptr;
    return ok ? SQLITE_OK : SQLITE_IOERR_CLOSE;
}

int sdl_read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
    auto* f = reinterpret_cast<SdlFile*>(file);
    if (amount < 0 || offset < 0 || f->stream == nullptr) return SQLITE_IOERR_READ;
    // Offsets are absolute, so each read seeks first and does not depend on where the last one
    // ended.
    if (SDL_SeekIO(f->stream, offset, SDL_IO_SEEK_SET) != offset) return SQLITE_IOERR_SEEK;
    auto* out = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    // One SDL read may return fewer bytes than asked for, so it repeats until the request is
    // filled or nothing more comes.
    while (done < static_cast<size_t>(amount)) {
        const size_t got = SDL_ReadIO(f->stream, out + done, static_cast<size_t>(amount) - done);
        if (got == 0) break;
        done += got;
    }
    if (done == static_cast<size_t>(amount)) return SQLITE_OK;
    // Tells a short file from a failed read. For 100 bytes asked with 60 left, done is 60, the
    // last 40 bytes are zeroed and the result is a short read.
    if (SDL_GetIOStatus(f->stream) != SDL_IO_STATUS_EOF) return SQLITE_IOERR_READ;
    // SQLite relies on the unread tail being zero.
    std::memset(out + done, 0, static_cast<size_t>(amount) - done);
    return SQLITE_IOERR_SHORT_READ;
}

// Writes are refused only for the streams opened here; a temporary file has the default VFS's own
// methods.
int sdl_write(sqlite3_file*, const void*, int, sqlite3_int64) { return SQLITE_READONLY; }
int sdl_truncate(sqlite3_file*, sqlite3_int64) { return SQLITE_READONLY; }
int sdl_sync(sqlite3_file*, int) { return SQLITE_OK; }

int sdl_file_size(sqlite3_file* file, sqlite3_int64* size) {
    auto* f = reinterpret_cast<SdlFile*>(file);
    if (size == nullptr || f->stream == nullptr) return SQLITE_IOERR_FSTAT;
    const Sint64 s = SDL_GetIOSize(f->stream);
    if (s < 0) return SQLITE_IOERR_FSTAT;
    *size = s;
    return SQLITE_OK;
}

int sdl_lock(sqlite3_file*, int) { return SQLITE_OK; }
int sdl_unlock(sqlite3_file*, int) { return SQLITE_OK; }
int sdl_check_reserved_lock(sqlite3_file*, int* out) {
    *out = 0;
    return SQLITE_OK;
}
// Answers zero for "no lock held" and "file not moved", and accepts size hints without acting on
// them. SQLITE_NOTFOUND tells SQLite that the operation is not handled here.
int sdl_file_control(sqlite3_file*, int op, void* arg) {
    switch (op) {
    case SQLITE_FCNTL_LOCKSTATE:
    case SQLITE_FCNTL_HAS_MOVED:
        if (arg != nullptr) *static_cast<int*>(arg) = 0;
        return SQLITE_OK;
    case SQLITE_FCNTL_SIZE_HINT: return SQLITE_OK;
    default: return SQLITE_NOTFOUND;
    }
}
int sdl_sector_size(sqlite3_file*) { return 4096; }
// The shipped file never changes while open, so SQLite needs no locks or change checks for it.
int sdl_device_characteristics(sqlite3_file*) { return SQLITE_IOCAP_IMMUTABLE | SQLITE_IOCAP_UNDELETABLE_WHEN_OPEN; }

// Version 1 tells SQLite that the table ends before the shared-memory and memory-mapping methods,
// so the six null entries are not called.
const sqlite3_io_methods s_ioMethods = {
    1,
    sdl_close,
    sdl_read,
    sdl_write,
    sdl_truncate,
    sdl_sync,
    sdl_file_size,
    sdl_lock,
    sdl_unlock,
    sdl_check_reserved_lock,
    sdl_file_control,
    sdl_sector_size,
    sdl_device_characteristics,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Temporary files (sorts, temp tables) have no name and go to the default VFS; a named file is served only for
// reading.
int vfs_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    if (name == nullptr) return s_defaultVfs->xOpen(s_defaultVfs, name, file, flags, outFlags);
    auto* f = reinterpret_cast<SdlFile*>(file);
    // SQLite closes a file after a failed open only when pMethods is set, so it stays null until
    // there is a stream to close.
    f->base.pMethods = nullptr;
    f->stream = nullptr;
    // A request that includes write access fails outright; it is not downgraded to a read-only
    // open.
    if ((flags & SQLITE_OPEN_READONLY) == 0 || (flags & SQLITE_OPEN_READWRITE) != 0) return SQLITE_CANTOPEN;
    f->stream = SDL_IOFromFile(name, "rb");
    if (f->stream == nullptr) return SQLITE_CANTOPEN;
    f->base.pMethods = &s_ioMethods;
    if (outFlags != nullptr) *outFlags = SQLITE_OPEN_READONLY;
    return SQLITE_OK;
}

int vfs_delete(sqlite3_vfs*, const char*, int) { return SQLITE_READONLY; }

int vfs_access(sqlite3_vfs*, const char* name, int flags, int* out) {
    if (out == nullptr) return SQLITE_IOERR_ACCESS;
    *out = 0;
    // A null name or a query for write access gets the answer "no" with a successful status; other
    // queries are settled by trying to open the file.
    if (name == nullptr || flags == SQLITE_ACCESS_READWRITE) return SQLITE_OK;
    SDL_IOStream* stream = SDL_IOFromFile(name, "rb");
    if (stream != nullptr) {
        *out = 1;
        SDL_CloseIO(stream);
    }
    return SQLITE_OK;
}

// Copies the name unchanged, so a relative path stays relative and is resolved when SDL opens it.
int vfs_full_pathname(sqlite3_vfs*, const char* name, int outSize, char* out) {
    if (out == nullptr || outSize < 1) return SQLITE_CANTOPEN;
    const size_t length = std::strlen(name);
    // Leaves room for the terminator: with outSize 10, a name of 9 characters fits and one of 10
    // is refused.
    if (length >= static_cast<size_t>(outSize)) return SQLITE_CANTOPEN;
    std::memcpy(out, name, length + 1);
    return SQLITE_OK;
}

void* vfs_dl_open(sqlite3_vfs*, const char*) { return nullptr; }
void vfs_dl_error(sqlite3_vfs*, int size, char* out) {
    if (out != nullptr && size > 0) SDL_strlcpy(out, "Dynamic loading is unsupported", static_cast<size_t>(size));
}
void (*vfs_dl_sym(sqlite3_vfs*, void*, const char*))(void) { return nullptr; }
void vfs_dl_close(sqlite3_vfs*, void*) {}
int vfs_randomness(sqlite3_vfs*, int size, char* out) {
    if (s_defaultVfs->xRandomness != nullptr) return s_defaultVfs->xRandomness(s_defaultVfs, size, out);
    // The clamp keeps a negative size from turning into a huge unsigned count.
    std::memset(out, 0, static_cast<size_t>(std::max(size, 0)));
    return size;
}
int vfs_sleep(sqlite3_vfs*, int micros) {
    return s_defaultVfs->xSleep != nullptr ? s_defaultVfs->xSleep(s_defaultVfs, micros) : micros;
}
int vfs_current_time(sqlite3_vfs*, double* out) {
    if (s_defaultVfs->xCurrentTime != nullptr) return s_defaultVfs->xCurrentTime(s_defaultVfs, out);
    *out = 2440587.5;  // the Julian day of the Unix epoch
    return SQLITE_OK;
}
int vfs_get_last_error(sqlite3_vfs*, int, char*) { return 0; }

// SQLite keeps a pointer to this table after registration, so it needs static lifetime.
sqlite3_vfs s_vfs = {};

}  // namespace

// The first call's outcome is final: after a failure, later calls return false without trying
// again.
bool register_sdl_vfs() {
    static std::once_flag once;
    static bool registered = false;
    std::call_once(once, [] {
        s_defaultVfs = sqlite3_vfs_find(nullptr);
        if (s_defaultVfs == nullptr) return;
        // At version 1 SQLite does not read the later fields, which stay zero.
        s_vfs.iVersion = 1;
        // SQLite allocates this many bytes per file, whichever VFS ends up filling them. With 16
        // bytes for SdlFile and 120 for the default record, it must be 120, or opening a temporary
        // file would write past the end.
        s_vfs.szOsFile = std::max(static_cast<int>(sizeof(SdlFile)), s_defaultVfs->szOsFile);
        s_vfs.mxPathname = 4096;
        s_vfs.zName = kSdlVfsName;
        s_vfs.xOpen = vfs_open;
        s_vfs.xDelete = vfs_delete;
        s_vfs.xAccess = vfs_access;
        s_vfs.xFullPathname = vfs_full_pathname;
        s_vfs.xDlOpen = vfs_dl_open;
        s_vfs.xDlError = vfs_dl_error;
        s_vfs.xDlSym = vfs_dl_sym;
        s_vfs.xDlClose = vfs_dl_close;
        s_vfs.xRandomness = vfs_randomness;
        s_vfs.xSleep = vfs_sleep;
        s_vfs.xCurrentTime = vfs_current_time;
        s_vfs.xGetLastError = vfs_get_last_error;
        registered = sqlite3_vfs_register(&s_vfs, 0) == SQLITE_OK;
    });
    return registered;
}

}  // namespace kiln::sqlite
