#include "rt/atomic_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace rt {

namespace {

// Whether the name still leads to the open file, not to one put there since.
bool namesFile(const std::string& path, int fd) {
    struct stat a{}, b{};
    return fstat(fd, &a) == 0 && lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A lock another open file holds; where the file system has no locks, none is ever held.
bool lockedElsewhere(int fd) { return flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK; }

// The temporary stays locked until it has its final name, so a second writer of the same file (another process)
// fails with EBUSY rather than take it for a leftover: removing it would send the first writer's rename or link to
// the second's half-written file.
int openTemp(const std::string& tmp, mode_t mode) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            // Between the creation and the lock another writer may have taken it for a leftover and removed it.
            if (!lockedElsewhere(fd) && namesFile(tmp, fd)) return fd;
            close(fd);
            continue;
        }
        if (errno != EEXIST) return -1;
        struct stat st{};
        if (lstat(tmp.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (const int old = open(tmp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); old >= 0) {
                if (lockedElsewhere(old)) {
                    close(old);
                    errno = EBUSY;
                    return -1;
                }
                // A leftover of an interrupted write, removed while it is locked here.
                const bool removed = !namesFile(tmp, old) || unlink(tmp.c_str()) == 0 || errno == ENOENT;
                close(old);
                if (!removed) return -1;
                continue;
            }
        }
        // A link planted there, or a leftover not ours to open: the name goes, never what it points to.
        if (unlink(tmp.c_str()) != 0 && errno != ENOENT) return -1;
    }
    errno = EBUSY;
    return -1;
}

bool syncFd(int fd) {
    int r;
    do {
        r = fsync(fd);
    } while (r != 0 && errno == EINTR);
    return r == 0;
}

// Without this a power cut after the rename may bring the old file back, or no file at all.
void syncFolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0) return;
    syncFd(d);
    close(d);
}

}  // namespace

bool writeAll(int fd, const void* data, size_t n) {
    const auto* p = static_cast<const char*>(data);
    while (n) {
        const ssize_t k = write(fd, p, n);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= size_t(k);
    }
    return true;
}

bool writeAllAt(int fd, const void* data, size_t n, off_t at) {
    const auto* p = static_cast<const char*>(data);
    while (n) {
        const ssize_t k = pwrite(fd, p, n, at);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= size_t(k);
        at += k;
    }
    return true;
}

AtomicFile::AtomicFile(std::string path, mode_t mode) : path_(std::move(path)), tmp_(path_ + ".tmp") {
    fd_ = openTemp(tmp_, mode);
}

AtomicFile::~AtomicFile() { discard(); }

// The temporary is removed before it is closed: once unlocked its name may already be another writer's.
void AtomicFile::discard() {
    if (fd_ < 0) return;
    unlink(tmp_.c_str());
    close(fd_);
    fd_ = -1;
}

bool AtomicFile::finish(bool replace) {
    if (fd_ < 0) return false;
    bool ok = syncFd(fd_);
    if (ok && replace) {
        ok = rename(tmp_.c_str(), path_.c_str()) == 0;
    } else if (ok) {
        // link() never replaces: a file made meanwhile by another process stays.
        ok = link(tmp_.c_str(), path_.c_str()) == 0;
    }
    const int err = errno;
    // Still locked here: the temporary's name is this writer's own until the close.
    if (!ok || !replace) unlink(tmp_.c_str());
    close(fd_);  // after a good fsync it has nothing left to report
    fd_ = -1;
    if (ok) syncFolderOf(path_);
    errno = err;
    return ok;
}

bool AtomicFile::commit() { return finish(true); }

bool AtomicFile::commitNew() { return finish(false); }

bool writeFileAtomic(const std::string& path, const void* data, size_t n, mode_t mode) {
    AtomicFile f(path, mode);
    return f.isOpen() && writeAll(f.fd(), data, n) && f.commit();
}

}  // namespace rt
