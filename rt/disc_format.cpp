/*
 * Keeps one file descriptor with one owner, closing the old one on assignment, and gathers partial
 * reads into a full one where it can.
 */
#include "rt/disc_format.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace disc {

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (fd >= 0) close(fd);
        fd = other.fd;
        other.fd = -1;
    }
    return *this;
}

File::~File() {
    if (fd >= 0) close(fd);
}

uint64_t File::statSize() const {
    struct stat st{};
    if (fstat(fd, &st) != 0 || st.st_size < 0) return 0;
    return uint64_t(st.st_size);
}

size_t File::readAt(uint64_t offset, void* dst, size_t len) const {
    auto* p = static_cast<uint8_t*>(dst);
    size_t got = 0;
    while (got < len) {
        // pread takes a signed offset, so a larger position ends the read with a short count.
        if (offset + got > uint64_t(INT64_MAX)) break;
        const ssize_t n = pread(fd, p + got, len - got, off_t(offset + got));
        if (n <= 0) {
            // A signal interrupted the call before data arrived; try again.
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        got += size_t(n);
    }
    return got;
}

}  // namespace disc
