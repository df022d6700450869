// libFuzzer target: any bytes as a disc image file, opened with disc::open and read where its own fields point.
// A damaged image may fail to open or to read; it must never crash, hang or allocate without bound.
#include "rt/disc_image.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

int s_fd = -1;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (s_fd < 0) s_fd = memfd_create("disc_fuzz", MFD_CLOEXEC);
    if (s_fd < 0 || ftruncate(s_fd, 0) != 0) return 0;
    for (size_t at = 0; at < size;) {
        const ssize_t n = pwrite(s_fd, data + at, size - at, off_t(at));
        if (n <= 0) return 0;
        at += size_t(n);
    }
    std::string err;
    auto image = disc::open("fd:" + std::to_string(s_fd), err);
    if (!image) return 0;

    std::string dol;
    disc::readDol(*image, dol, err);
    // Reads at the start, across the header, at offsets the input chooses, and at the disc's end.
    const uint64_t discSize = image->size();
    std::vector<uint8_t> buf(0x10000);
    image->read(0, buf.data(), 0x440);
    image->read(0x40, buf.data(), 0x100);
    for (size_t i = 0; i + 8 <= size && i < 64; i += 8) {
        const uint64_t word = disc::be64(data + i);
        const uint64_t offset = discSize ? word % discSize : word;
        const uint32_t len = uint32_t((word >> 40) % buf.size());
        image->read(offset, buf.data(), len);
    }
    if (discSize >= 0x1000) image->read(discSize - 0x1000, buf.data(), 0x1000);
    return 0;
}
