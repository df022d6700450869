// What the disc image formats share: the file they own and its positioned reads, each format's opener (called
// only by the image type's open), and the bounds check of their reads. No format calls back into the image type.
#pragma once

#include "rt/disc_image.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace disc {

// One read-only descriptor, closed with its owner. Every read is positioned, so duplicates of one inherited
// descriptor never disturb each other.
class File {
public:
    File() = default;
    explicit File(int fd) : fd(fd) {}
    File(File&& other) noexcept : fd(other.fd) { other.fd = -1; }
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    bool isOpen() const { return fd >= 0; }
    // The file's size from fstat; 0 when fstat fails.
    uint64_t statSize() const;
    // Bytes that arrived before the end of the file or an error (a short count means either).
    size_t readAt(uint64_t offset, void* dst, size_t len) const;
    // True only when all len bytes arrived.
    bool readFull(uint64_t offset, void* dst, size_t len) const { return readAt(offset, dst, len) == len; }

private:
    int fd = -1;
};

std::unique_ptr<Image> openIso(File file);
std::unique_ptr<Image> openCiso(File file, std::string& err);
std::unique_ptr<Image> openRvz(File file, std::string& err);

// What the read-ahead of a WIA/RVZ image holds once its helpers are idle: groups decoded and groups that could not
// be, which the reader has not reached yet. Waits for the helpers; zeros for the other formats. For tests.
struct AheadView {
    size_t done = 0;
    size_t failed = 0;
};
AheadView aheadView(Image& image);

// The RVZ junk generator's bytes from `position` on, for the 17 seed words of a junk run.
void junkFill(const uint32_t seed[17], uint64_t position, uint8_t* out, size_t len);

// True when [offset, offset + len) lies within size, without wrapping.
inline bool fits(uint64_t offset, uint64_t len, uint64_t size) { return len <= size && offset <= size - len; }

}  // namespace disc
