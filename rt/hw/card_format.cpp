/*
 * Reads and edits a memory card image held as a byte vector. Block 0 is the header, blocks 1 and 2
 * are two copies of the directory, 3 and 4 two copies of the allocation table, and files begin at
 * kSystemBlocks. Checksums tell whether a copy is usable and a counter tells which is newer;
 * checkCard makes that choice before listFiles or putFile follow any chain. Files travel as GCI
 * data, a directory entry followed by its blocks. Nothing here touches the disk, so callers must
 * save a changed image themselves.
 */
#include "rt/hw/card_format.h"

#include <algorithm>
#include <cstring>

namespace rt::card {

namespace {

// The first four bytes of an unused directory entry, as left by filling it with 0xFF.
constexpr uint32_t kEmpty = 0xFFFFFFFF;
constexpr uint64_t kLcgMul = 1103515245;
constexpr uint64_t kLcgAdd = 12345;

// Both the number of bytes summed and the place of the two checksums, which directly follow them;
// kDirSums works the same way.
constexpr uint32_t kHeaderSummed = 0x1FC;
constexpr uint32_t kDirCounter = 0x1FFA;
constexpr uint32_t kDirSums = 0x1FFC;
// The table starts with its own checksums, so the sum covers everything from this offset on. The
// entry of block b is at byte 2 * b, which puts block 5 right behind these fields.
constexpr uint32_t kFatCounter = 0x0004;
constexpr uint32_t kFatFree = 0x0006;
constexpr uint32_t kFatLast = 0x0008;

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void put16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

void setChecksum(const uint8_t* p, size_t n, uint8_t* dest) {
    const Checksums c = checksums(p, n);
    put16(dest, c.sum);
    put16(dest + 2, c.inverse);
}

bool sumsMatch(const uint8_t* p, size_t n, const uint8_t* stored) {
    const Checksums c = checksums(p, n);
    return get16(stored) == c.sum && get16(stored + 2) == c.inverse;
}

uint32_t blockCount(const std::vector<uint8_t>& image) { return uint32_t(image.size() / kBlockSize); }

bool dirValid(const uint8_t* b) { return sumsMatch(b, kDirSums, b + kDirSums); }
bool fatValid(const uint8_t* b) { return sumsMatch(b + 4, kBlockSize - 4, b); }

// The copy whose counter is ahead by the signed 16-bit difference; with one valid copy that one.
uint32_t current(const std::vector<uint8_t>& image, uint32_t first, bool (*valid)(const uint8_t*), uint32_t counter) {
    // 0 can mean "none" because block 0 is the header and never a directory or table copy.
    if (image.size() < kMinImage) return 0;
    const uint8_t* a = image.data() + first * kBlockSize;
    const uint8_t* b = a + kBlockSize;
    const bool va = valid(a), vb = valid(b);
    // The signed difference survives a counter wrap: 0xFFFF in the first copy and 0 in the second
    // give 1, so the second is newer. Equal counters, as putFile leaves them, select the first.
    if (va && vb) return int16_t(get16(b + counter) - get16(a + counter)) > 0 ? first + 1 : first;
    if (va) return first;
    if (vb) return first + 1;
    return 0;
}

// On success dir and fat are block numbers within the image, not byte offsets; on failure message
// says why.
bool checkCard(const std::vector<uint8_t>& image, uint32_t& dir, uint32_t& fat, std::string& message) {
    if (!isFormatted(image)) {
        message = "the card is not formatted";
        return false;
    }
    dir = currentDirectory(image);
    fat = currentAllocation(image);
    if (!dir || !fat) {
        message = "the card's directory is damaged";
        return false;
    }
    return true;
}

// A file's blocks in chain order; false when the chain leaves the file area, meets a block twice or ends early.
bool chain(const uint8_t* fat, uint32_t n, uint32_t first, uint32_t count, std::vector<uint32_t>& out) {
    out.clear();
    if (count == 0 || count > n - kSystemBlocks) return false;
    // A chain that loops would otherwise repeat blocks until count was reached and yield a file of
    // the right size with wrong contents.
    std::vector<bool> seen(n, false);
    uint32_t b = first;
    while (out.size() < count) {
        if (b < kSystemBlocks || b >= n || seen[b]) return false;
        seen[b] = true;
        out.push_back(b);
        // The directory's count decides where the file ends; the link read from the last block is
        // not checked for an end mark.
        b = get16(fat + 2 * b);
    }
    return true;
}

}  // namespace

Checksums checksums(const uint8_t* p, size_t n) {
    uint32_t sum = 0, inverse = 0;
    // Big-endian words; an odd last byte is ignored. The words 1 and 2 give sum 3 and inverse
    // 0xFFFE + 0xFFFD = 0x1FFFB, kept as 0xFFFB.
    for (size_t i = 0; i + 1 < n; i += 2) {
        const uint32_t w = get16(p + i);
        sum += w;
        inverse += w ^ 0xFFFF;
    }
    Checksums c{uint16_t(sum), uint16_t(inverse)};
    // Neither result is ever 0xFFFF, so an area still filled with 0xFF cannot match its stored
    // checksums.
    if (c.sum == 0xFFFF) c.sum = 0;
    if (c.inverse == 0xFFFF) c.inverse = 0;
    return c;
}

bool isFormatted(const std::vector<uint8_t>& image) {
    if (image.size() < kMinImage) return false;
    const uint8_t* h = image.data();
    return get16(h + 0x20) == 0 && sumsMatch(h, kHeaderSummed, h + kHeaderSummed);
}

void format(std::vector<uint8_t>& image, uint64_t formatTime) {
    if (image.size() < kMinImage) return;
    // Also empties the directory, since entries beginning with 0xFFFFFFFF count as free.
    std::fill(image.begin(), image.end(), 0xFF);
    const uint32_t n = blockCount(image);
    uint8_t* h = image.data();

    // Derives the first 12 bytes from formatTime, so the same time gives the same bytes. Each
    // round takes two generator steps, the first cut to 32 bits and masked to 15, the second in 64
    // bits; changing a width or shift changes the result.
    uint64_t r = (formatTime * kLcgMul + kLcgAdd) >> 16;
    h[0] = uint8_t(r);
    for (int i = 1; i < 12; ++i) {
        const uint64_t k = ((uint32_t(r * kLcgMul + kLcgAdd)) >> 16) & 0x7FFF;
        r = (k * kLcgMul + kLcgAdd) >> 16;
        h[i] = uint8_t(r);
    }
    for (int i = 0; i < 8; ++i) h[0x0C + i] = uint8_t(formatTime >> (56 - 8 * i));
    // Clears 0x14 to 0x21, including the word at 0x20 that isFormatted requires to be zero.
    std::memset(h + 0x14, 0, 14);
    // The size in Mbit: 524288 bytes give 4.
    put16(h + 0x22, uint32_t(image.size() / 131072));
    put16(h + 0x24, 0);
    // Last, because it covers all the header fields set above.
    setChecksum(h, kHeaderSummed, h + kHeaderSummed);

    for (uint32_t copy = 0; copy < 2; ++copy) {
        uint8_t* dir = h + (1 + copy) * kBlockSize;
        // Counters 0 and 1 make the second copy of each pair the current one on a new card.
        put16(dir + kDirCounter, copy);
        setChecksum(dir, kDirSums, dir + kDirSums);
        uint8_t* fat = h + (3 + copy) * kBlockSize;
        std::memset(fat, 0, kBlockSize);
        put16(fat + kFatCounter, copy);
        // The zeroed table marks each file block free, so a 64-block image with 5 system blocks
        // has 59.
        put16(fat + kFatFree, n - kSystemBlocks);
        // putFile searches from the block after this one, so the first file starts at
        // kSystemBlocks.
        put16(fat + kFatLast, kSystemBlocks - 1);
        setChecksum(fat + 4, kBlockSize - 4, fat);
    }
}

FileInfo info(const uint8_t* entry) {
    FileInfo f;
    f.gameCode.assign(reinterpret_cast<const char*>(entry), 4);
    f.makerCode.assign(reinterpret_cast<const char*>(entry + 4), 2);
    const char* name = reinterpret_cast<const char*>(entry + 8);
    // A name may fill all 32 bytes without a terminator, so the length is bounded.
    f.fileName.assign(name, strnlen(name, 32));
    f.modified = get32(entry + 0x28);
    f.blocks = get16(entry + 0x38);
    return f;
}

bool validGci(const std::vector<uint8_t>& gci, std::string& message) {
    // Comes first so that the block count at 0x38 can be read at all. Bytes beyond the counted
    // blocks are accepted and ignored.
    if (gci.size() < kEntrySize + kBlockSize) {
        message = "not a GCI file (too small)";
        return false;
    }
    const uint32_t count = get16(gci.data() + 0x38);
    if (count == 0 || gci.size() < kEntrySize + uint64_t(count) * kBlockSize) {
        message = "not a GCI file (its size does not match its block count)";
        return false;
    }
    if (get32(gci.data()) == kEmpty) {
        message = "not a GCI file (empty directory entry)";
        return false;
    }
    return true;
}

uint32_t currentDirectory(const std::vector<uint8_t>& image) { return current(image, 1, dirValid, kDirCounter); }

uint32_t currentAllocation(const std::vector<uint8_t>& image) { return current(image, 3, fatValid, kFatCounter); }

// Appends to out without clearing it. An empty card still returns true; false means the card
// itself cannot be read.
bool listFiles(const std::vector<uint8_t>& image, std::vector<std::vector<uint8_t>>& out, std::string& message) {
    uint32_t dirBlock = 0, fatBlock = 0;
    if (!checkCard(image, dirBlock, fatBlock, message)) return false;
    const uint32_t n = blockCount(image);
    const uint8_t* dir = image.data() + dirBlock * kBlockSize;
    const uint8_t* fat = image.data() + fatBlock * kBlockSize;
    std::vector<uint32_t> blocks;
    for (uint32_t e = 0; e < kEntries; ++e) {
        const uint8_t* entry = dir + e * kEntrySize;
        const uint32_t count = get16(entry + 0x38);
        if (get32(entry) == kEmpty || count == 0) continue;
        // A damaged chain drops the file; its blocks are not guessed at.
        if (!chain(fat, n, get16(entry + 0x36), count, blocks)) continue;
        std::vector<uint8_t> gci(entry, entry + kEntrySize);
        gci.reserve(kEntrySize + size_t(count) * kBlockSize);
        for (uint32_t b : blocks) {
            const uint8_t* p = image.data() + size_t(b) * kBlockSize;
            gci.insert(gci.end(), p, p + kBlockSize);
        }
        out.push_back(std::move(gci));
    }
    return true;
}

bool putFile(std::vector<uint8_t>& image, const std::vector<uint8_t>& gci, std::string& message) {
    if (!validGci(gci, message)) return false;
    uint32_t dirBlock = 0, fatBlock = 0;
    if (!checkCard(image, dirBlock, fatBlock, message)) return false;
    const uint32_t n = blockCount(image);
    // Edits go to copies of the directory and table, and file data is written after the last
    // check, so a failure leaves the image as it was.
    std::vector<uint8_t> dir(image.begin() + dirBlock * kBlockSize, image.begin() + (dirBlock + 1) * kBlockSize);
    std::vector<uint8_t> fat(image.begin() + fatBlock * kBlockSize, image.begin() + (fatBlock + 1) * kBlockSize);
    uint32_t free = get16(fat.data() + kFatFree);
    auto inFiles = [n](uint32_t b) { return b >= kSystemBlocks && b < n; };

    int target = -1;
    for (uint32_t e = 0; e < kEntries; ++e) {
        uint8_t* entry = dir.data() + e * kEntrySize;
        // The same file means equal game and maker codes (6 bytes) and an equal 32-byte name. Each
        // match is removed, and the first one's entry is reused.
        if (get32(entry) == kEmpty || std::memcmp(entry, gci.data(), 6) != 0 ||
            std::memcmp(entry + 8, gci.data() + 8, 32) != 0)
            continue;
        const uint32_t count = get16(entry + 0x38);
        uint32_t b = get16(entry + 0x36);
        if (count != 0 && inFiles(b)) {
            for (uint32_t i = 0; i < count && inFiles(b); ++i) {
                const uint32_t next = get16(fat.data() + 2 * b);
                // A block already free belongs to no file: counting it again would overstate the free count.
                if (next == 0) break;
                // Freed blocks count towards the space for the new file, so a full card can still
                // take a replacement of the same size.
                put16(fat.data() + 2 * b, 0);
                ++free;
                // The end mark 0xFFFF lies outside the file area, so inFiles stops the loop there.
                b = next;
            }
        }
        std::memset(entry, 0xFF, kEntrySize);
        if (target < 0) target = int(e);
    }
    if (target < 0) {
        for (uint32_t e = 0; e < kEntries && target < 0; ++e) {
            if (get32(dir.data() + e * kEntrySize) == kEmpty) target = int(e);
        }
    }
    if (target < 0) {
        message = "the memory card has no free directory entry";
        return false;
    }
    const uint32_t needed = get16(gci.data() + 0x38);
    // Compares with the count stored in the table; the search below then has to find that many
    // entries really marked free.
    if (free < needed) {
        message = "not enough free blocks on the memory card (" + std::to_string(needed) + " needed, " +
                  std::to_string(free) + " free)";
        return false;
    }

    std::vector<uint32_t> taken;
    uint32_t candidate = get16(fat.data() + kFatLast);
    for (uint32_t tries = 0; tries < n && taken.size() < needed; ++tries) {
        // Continues after the block allocated last and wraps past the end: with 64 blocks, 63 is
        // followed by kSystemBlocks.
        candidate = inFiles(candidate + 1) ? candidate + 1 : kSystemBlocks;
        if (get16(fat.data() + 2 * candidate) == 0) taken.push_back(candidate);
    }
    if (taken.size() < needed) {
        message = "the memory card's allocation table is inconsistent";
        return false;
    }

    for (size_t i = 0; i < taken.size(); ++i) {
        // Each block's entry names the next one and the last gets 0xFFFF: blocks 7 and 9 store 9
        // in entry 7 and 0xFFFF in entry 9.
        put16(fat.data() + 2 * taken[i], i + 1 < taken.size() ? taken[i + 1] : 0xFFFF);
        std::memcpy(image.data() + size_t(taken[i]) * kBlockSize, gci.data() + kEntrySize + i * kBlockSize,
                    kBlockSize);
    }
    put16(fat.data() + kFatFree, free - needed);
    // validGci has refused a count of 0, so taken holds at least one block here.
    put16(fat.data() + kFatLast, taken.back());
    // put16 keeps the low 16 bits, so 0xFFFF becomes 0, which the signed comparison in current
    // still treats as newer.
    put16(fat.data() + kFatCounter, get16(fat.data() + kFatCounter) + 1u);
    // Has to follow the last change to the table; the directory's checksum below likewise.
    setChecksum(fat.data() + 4, kBlockSize - 4, fat.data());

    uint8_t* entry = dir.data() + target * kEntrySize;
    std::memcpy(entry, gci.data(), kEntrySize);
    // The copied entry still names the first block from where the file came; here it must name the
    // block just allocated.
    put16(entry + 0x36, taken.front());
    put16(dir.data() + kDirCounter, get16(dir.data() + kDirCounter) + 1u);
    setChecksum(dir.data(), kDirSums, dir.data() + kDirSums);

    // Both copies receive the same contents and counter, so either can stand in if the other is
    // damaged later.
    for (uint32_t copy = 0; copy < 2; ++copy) {
        std::copy(dir.begin(), dir.end(), image.begin() + (1 + copy) * kBlockSize);
        std::copy(fat.begin(), fat.end(), image.begin() + (3 + copy) * kBlockSize);
    }
    return true;
}

// Returns true only when something was restored. An intact card and one beyond repair both give
// false with an empty message; callers tell them apart through currentDirectory and
// currentAllocation.
bool repair(std::vector<uint8_t>& image, std::string& message) {
    message.clear();
    if (!isFormatted(image)) return false;
    const uint32_t dir = currentDirectory(image);
    const uint32_t fat = currentAllocation(image);
    if (!dir || !fat) return false;
    auto restore = [&](uint32_t from, uint32_t first, bool (*valid)(const uint8_t*), const char* what) {
        const uint32_t other = from == first ? first + 1 : first;
        // A valid but older copy is left alone; just one that fails its checksum is overwritten.
        if (valid(image.data() + other * kBlockSize)) return;
        std::copy_n(image.begin() + from * kBlockSize, kBlockSize, image.begin() + other * kBlockSize);
        if (!message.empty()) message += "; ";
        // Copies are numbered from 1 within their pair: a bad block 4 reads "allocation table copy
        // 2 was damaged: restored from copy 1".
        message += std::string(what) + " copy " + std::to_string(other - first + 1) + " was damaged: restored from copy " +
                   std::to_string(from - first + 1);
    };
    restore(dir, 1, dirValid, "directory");
    restore(fat, 3, fatValid, "allocation table");
    return !message.empty();
}

}  // namespace rt::card
