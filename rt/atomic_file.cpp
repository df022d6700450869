#include "rt/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace rt {

namespace {

int openTemp(const std::string& tmp, mode_t mode) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
        // A leftover of an interrupted write or a link planted there: the name goes, never what it points to.
        if (unlink(tmp.c_str()) != 0 && errno != ENOENT) return -1;
    }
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

void AtomicFile::discard() {
    if (fd_ < 0) return;
    close(fd_);
    fd_ = -1;
    unlink(tmp_.c_str());
}

bool AtomicFile::finish(bool replace) {
    if (fd_ < 0) return false;
    const bool synced = syncFd(fd_);
    const bool closed = close(fd_) == 0;
    fd_ = -1;
    bool ok = synced && closed;
    if (ok && replace) {
        ok = rename(tmp_.c_str(), path_.c_str()) == 0;
    } else if (ok) {
        // link() never replaces: a file made meanwhile by another process stays.
        ok = link(tmp_.c_str(), path_.c_str()) == 0;
    }
    const int err = errno;
    if (!ok || !replace) unlink(tmp_.c_str());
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
