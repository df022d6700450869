#include "rt/disc_format.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace disc {

namespace {

// A boot executable is loaded into the console's 24 MiB of main memory; 32 MiB bounds any that can be real.
constexpr uint64_t kMaxDolSize = 32u << 20;

// The number after "fd:", read like strtol base 10; a value that is no int cannot name a descriptor.
int inheritedFd(const char* text) {
    errno = 0;
    const long v = strtol(text, nullptr, 10);
    if (errno == ERANGE || v < INT_MIN || v > INT_MAX) return -1;
    return int(v);
}

// A named image is a regular file or a drive. Opened without blocking, so a FIFO put where an image is expected is
// refused at once instead of waiting for a writer; whatever it is, it is looked at through the open descriptor.
File openNamed(const std::string& path, std::string& err) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return File();
    File file(fd);
    struct stat st {};
    if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
        err = "cannot open " + path + ": not a file";
        return File();
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return File();
    return file;
}

File openPath(const std::string& path, std::string& err) {
    if (path.compare(0, 3, "fd:") != 0) return openNamed(path, err);
    const int inherited = inheritedFd(path.c_str() + 3);
    if (inherited < 0) return File();
    // A write-only descriptor cannot be a read stream.
    const int flags = fcntl(inherited, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_WRONLY) return File();
    return File(fcntl(inherited, F_DUPFD_CLOEXEC, 0));
}

}  // namespace

class Iso final : public Image {
public:
    explicit Iso(File file) : file(std::move(file)), fileSize(this->file.statSize()) {}

    bool read(uint64_t offset, void* dst, uint32_t len) override {
        if (!fits(offset, len, fileSize)) return false;
        return file.readFull(offset, dst, len);
    }
    uint64_t size() const override { return fileSize; }
    const char* kind() const override { return "ISO"; }

private:
    File file;
    uint64_t fileSize;
};

std::unique_ptr<Image> openIso(File file) { return std::make_unique<Iso>(std::move(file)); }

std::unique_ptr<Image> open(const std::string& path, std::string& err) {
    std::string why;
    File file = openPath(path, why);
    if (!file.isOpen()) {
        err = why.empty() ? "cannot open " + path : why;
        return nullptr;
    }
    uint8_t magic[4] = {};
    file.readAt(0, magic, sizeof magic);
    if ((memcmp(magic, "RVZ\x01", 4) == 0) || memcmp(magic, "WIA\x01", 4) == 0) return openRvz(std::move(file), err);
    if (memcmp(magic, "CISO", 4) == 0) return openCiso(std::move(file), err);
    return openIso(std::move(file));
}

std::vector<FileEntry> parseFileTable(const uint8_t* fst, uint32_t size) {
    std::vector<FileEntry> files;
    if (size < 12) return files;
    const uint32_t count = be32(fst + 8);
    if (count == 0 || count > size / 12) return files;
    const uint32_t names = count * 12;
    struct Dir {
        std::string prefix;
        uint32_t end;
    };
    std::vector<Dir> dirs{{"", count}};
    for (uint32_t i = 1; i < count; ++i) {
        while (dirs.size() > 1 && dirs.back().end <= i) dirs.pop_back();
        const uint8_t* e = fst + 12 * i;
        const uint32_t nameOffset = uint32_t(e[1]) << 16 | uint32_t(e[2]) << 8 | e[3];
        if (nameOffset >= size - names) break;
        const char* name = reinterpret_cast<const char*>(fst) + names + nameOffset;
        const std::string path = dirs.back().prefix + std::string(name, strnlen(name, size - names - nameOffset));
        if (e[0] != 0) dirs.push_back({path + "/", be32(e + 8)});
        else files.push_back({path, be32(e + 4), be32(e + 8)});
    }
    return files;
}

bool readFileTable(Image& image, std::vector<FileEntry>& files, std::string& err) {
    uint8_t header[kHeaderSize];
    if (!image.read(0, header, sizeof header)) {
        err = "cannot read the disc header";
        return false;
    }
    const uint32_t at = be32(header + kFstOffsetField), size = be32(header + kFstSizeField);
    // The console places the table in its 24 MiB of main memory.
    if (size < 12 || size > (24u << 20)) {
        err = "the file-system table's size " + std::to_string(size) + " is not one a disc can have";
        return false;
    }
    std::vector<uint8_t> fst(size);
    if (!image.read(at, fst.data(), size)) {
        err = "cannot read the file-system table";
        return false;
    }
    files = parseFileTable(fst.data(), size);
    return true;
}

bool readDol(Image& image, std::string& dol, std::string& err) {
    uint8_t header[kHeaderSize];
    if (!image.read(0, header, sizeof header)) {
        err = "cannot read the disc header";
        return false;
    }
    if (be32(header + kMagicOffset) != kDiscMagic) {
        err = "not a GameCube disc (no disc magic)";
        return false;
    }
    const uint32_t at = be32(header + kDolOffsetField);
    uint8_t dolHeader[kDolHeaderSize];
    if (!image.read(at, dolHeader, sizeof dolHeader)) {
        err = "cannot read the DOL header";
        return false;
    }
    // 64-bit sums: a section whose end passes 4 GiB must not wrap into a small, plausible length.
    uint64_t length = kDolHeaderSize;
    for (int i = 0; i < kDolSections; i++) {
        const uint32_t size = be32(dolHeader + kDolSectionSizes + 4 * i);
        if (size != 0) length = std::max(length, uint64_t(be32(dolHeader + kDolSectionOffsets + 4 * i)) + size);
    }
    if (length > kMaxDolSize) {
        err = "cannot read the DOL";
        return false;
    }
    dol.assign(size_t(length), '\0');
    if (!image.read(at, dol.data(), uint32_t(length))) {
        err = "cannot read the DOL";
        return false;
    }
    return true;
}

}  // namespace disc
