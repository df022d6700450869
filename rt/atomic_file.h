// Files that must never be seen half-written (settings, save states, memory cards, keys): written under a
// temporary name beside the destination and moved over it only when whole and on the disk.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace rt {

// Writes every byte, at the file position or at `at`, repeating after short writes and interruptions.
bool writeAll(int fd, const void* data, size_t n);
bool writeAllAt(int fd, const void* data, size_t n, off_t at);

class AtomicFile {
public:
    // Creates `path` + ".tmp" with the mode (less the umask). Whatever was left at that name, a link included, is
    // removed rather than opened, so nothing it points to is written; while another writer of the same file is at
    // it, nothing is opened (errno EBUSY).
    AtomicFile(std::string path, mode_t mode);
    ~AtomicFile();  // a temporary not committed is removed
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const std::string& tempPath() const { return tmp_; }

    // Flushes the data to the disk, renames it over the destination and makes the rename durable; false leaves the
    // destination as it was.
    bool commit();
    // As commit, but only when the destination does not exist yet: false (errno EEXIST) keeps what is there.
    bool commitNew();
    void discard();

private:
    bool finish(bool replace);

    std::string path_, tmp_;
    int fd_ = -1;
};

// The whole file in one go through AtomicFile.
bool writeFileAtomic(const std::string& path, const void* data, size_t n, mode_t mode);

}  // namespace rt
