/*
 * Serves a disc image whose file holds a header with one mark per block, followed by only the
 * marked blocks. Opening checks the header and turns the marks into positions once. Each read then
 * walks its range block by block, taking stored pieces from the file and giving zeros for the
 * rest.
 */
#include "rt/disc_format.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace disc {

class Ciso final : public Image {
public:
    static constexpr uint32_t kNotStored = 0xFFFFFFFF;
    static constexpr uint32_t kHeaderSize = 0x8000;
    // The tag and the block size take the first 8 bytes, so the map has 0x8000 - 8 = 32760
    // entries.
    static constexpr uint32_t kMapEntries = kHeaderSize - 8;
    static constexpr uint32_t kMaxBlockSize = 0x4000000;
    // A GameCube disc's size, reported for images whose stored blocks end before it.
    static constexpr uint64_t kGameCubeDiscSize = 0x57058000;

    static std::unique_ptr<Image> open(File file, std::string& err);

    bool read(uint64_t offset, void* dst, uint32_t len) override;
    uint64_t size() const override { return discSize; }
    const char* kind() const override { return "CISO"; }

private:
    File file;
    uint32_t blockSize = 0;
    uint64_t discSize = 0;
    uint64_t fileSize = 0;
    // For each disc block, its index among the blocks stored in the file, or kNotStored.
    std::vector<uint32_t> map;
};

std::unique_ptr<Image> Ciso::open(File file, std::string& err) {
    std::vector<uint8_t> header(kHeaderSize);
    if (!file.readFull(0, header.data(), header.size())) {
        err = "short CISO file";
        return nullptr;
    }
    if (memcmp(header.data(), "CISO", 4) != 0) {
        err = "not a CISO file";
        return nullptr;
    }
    const uint32_t blockSize =
        uint32_t(header[4]) | uint32_t(header[5]) << 8 | uint32_t(header[6]) << 16 | uint32_t(header[7]) << 24;
    if (blockSize < 1 || blockSize > kMaxBlockSize) {
        err = "bad CISO block size";
        return nullptr;
    }
    auto image = std::make_unique<Ciso>();
    image->blockSize = blockSize;
    image->map.assign(kMapEntries, kNotStored);
    uint32_t stored = 0;
    uint32_t last = 0;
    for (uint32_t i = 0; i < kMapEntries; i++) {
        if (header[8 + i] != 1) continue;
        // Stored blocks lie back to back in map order, so the count so far is the position: marks
        // 1, 0, 1 give 0, kNotStored, 1.
        image->map[i] = stored++;
        last = i;
    }
    if (stored == 0) {
        err = "empty CISO file";
        return nullptr;
    }
    image->fileSize = file.statSize();
    const uint64_t lastStart = uint64_t(last) * blockSize;
    // Only the start of the last stored block is compared: one that starts below the GameCube size
    // gives that size, a later one gives its own end.
    image->discSize = lastStart < kGameCubeDiscSize ? kGameCubeDiscSize : lastStart + blockSize;
    image->file = std::move(file);
    return image;
}

bool Ciso::read(uint64_t offset, void* dst, uint32_t len) {
    if (!fits(offset, len, discSize)) return false;
    auto* out = static_cast<uint8_t*>(dst);
    uint64_t left = len;
    while (left > 0) {
        const uint64_t block = offset / blockSize;
        const uint64_t inBlock = offset % blockSize;
        // A piece never crosses a block: with blocks of 0x1000, offset 0x1F00 and len 0x300 give
        // pieces of 0x100 and 0x200.
        const uint64_t piece = std::min<uint64_t>(blockSize - inBlock, left);
        uint64_t got = 0;
        // Small blocks can leave the map short of discSize; what lies past its last entry reads as
        // zeros.
        if (block < map.size() && map[block] != kNotStored) {
            const uint64_t at = kHeaderSize + uint64_t(map[block]) * blockSize + inBlock;
            // Blocks cut off by the end of the file read as zeros from there on.
            const uint64_t present = at < fileSize ? std::min(piece, fileSize - at) : 0;
            if (present > 0 && !file.readFull(at, out, size_t(present))) return false;
            got = present;
        }
        memset(out + got, 0, size_t(piece - got));
        out += piece;
        offset += piece;
        left -= piece;
    }
    return true;
}

std::unique_ptr<Image> openCiso(File file, std::string& err) { return Ciso::open(std::move(file), err); }

}  // namespace disc
