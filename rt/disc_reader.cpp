#include "rt/disc_reader.h"

#include <fcntl.h>
#include <unistd.h>

namespace rt {

namespace {

int s_fd = -1;

}  // namespace

// A plain image file read in place; compressed formats and read-ahead come with the disc image formats.
bool discOpen(const std::string& path) {
    if (s_fd >= 0) close(s_fd);
    s_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    return s_fd >= 0;
}

bool discRead(uint64_t offset, void* out, uint64_t size) {
    auto* p = static_cast<uint8_t*>(out);
    while (size > 0) {
        const ssize_t n = pread(s_fd, p, size, off_t(offset));
        if (n <= 0) return false;
        p += n;
        offset += uint64_t(n);
        size -= uint64_t(n);
    }
    return true;
}

}  // namespace rt
