// The memory card's file system: formatting, checksums, the current copy, listing and writing save files, and
// cards damaged in each checksum and each copy.
#include "rt/hw/card_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using rt::card::kBlockSize;

// Builds card images in plain vectors, changes them through the library or by hand, and compares
// fields at fixed offsets with worked-out numbers. Block 0 holds the header, blocks 1 and 2 the
// directory copies, 3 and 4 the allocation table copies, and save data starts at block 5. A hand
// edit inside a checksummed area must be followed by new sums, or the library takes that copy for
// damaged instead of reaching the case under test. Tests share no state: each starts from its own
// fresh card.
constexpr size_t k4Mbit = 524288;
// All eight bytes differ, so a swapped or shifted byte shows up when the header's copy of the time
// is compared.
constexpr uint64_t kTime = 0x0123456789ABCDEFull;

uint16_t be16(const std::vector<uint8_t>& v, size_t at) { return uint16_t(v[at] << 8 | v[at + 1]); }
// Keeps the low 16 bits of x and stores them high byte first; at + 1 must lie inside the vector,
// as nothing checks it.
void setBe16(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    v[at] = uint8_t(x >> 8);
    v[at + 1] = uint8_t(x);
}

std::vector<uint8_t> freshCard(size_t bytes = k4Mbit) {
    std::vector<uint8_t> image(bytes);
    rt::card::format(image, kTime);
    return image;
}

// A GCI whose block i is filled with fill + i.
std::vector<uint8_t> makeGci(const char* name, uint16_t blocks, uint8_t fill = 0x10, const char* game = "GKVE",
                             size_t blocksCarried = SIZE_MAX) {
    // SIZE_MAX stands for "as many as claimed". Another value makes the data disagree with the
    // count at 0x38, which the size checks need: blocks 2 with blocksCarried 1 gives 64 + 8192
    // bytes claiming 2 blocks.
    if (blocksCarried == SIZE_MAX) blocksCarried = blocks;
    std::vector<uint8_t> gci(64 + blocksCarried * kBlockSize);
    std::memset(gci.data(), 0, 64);
    std::memcpy(gci.data(), game, 4);
    std::memcpy(gci.data() + 4, "52", 2);
    std::strncpy(reinterpret_cast<char*>(gci.data() + 8), name, 32);
    gci[0x28] = 0x12, gci[0x29] = 0x34, gci[0x2A] = 0x56, gci[0x2B] = 0x78;
    // A deliberately wrong start block: if putFile kept it, the entry would point at 0xABCD
    // instead of the block chosen on the card.
    gci[0x36] = 0xAB, gci[0x37] = 0xCD;  // first block: the card chooses
    setBe16(gci, 0x38, blocks);
    // Each block gets its own byte value, so blocks stored or read in the wrong order are noticed:
    // fill 0x10 with 3 blocks gives 0x10, 0x11, 0x12.
    for (size_t i = 0; i < blocksCarried; ++i) std::memset(gci.data() + 64 + i * kBlockSize, fill + int(i), kBlockSize);
    return gci;
}

// Copies are numbered from 1 here, the same as their block numbers; the allocation table's copy 1
// is block 3.
size_t dirAt(int copy) { return size_t(copy) * kBlockSize; }  // blocks 1, 2
size_t fatAt(int copy) { return size_t(copy + 2) * kBlockSize; }  // blocks 3, 4

// Call it after the last edit to a directory copy. The sums cover the first 0x1FFC bytes, which
// include the update counter at 0x1FFA, so changing only the counter also makes the old pair
// wrong.
void resumDir(std::vector<uint8_t>& image, int copy) {
    const auto c = rt::card::checksums(image.data() + dirAt(copy), 0x1FFC);
    setBe16(image, dirAt(copy) + 0x1FFC, c.sum);
    setBe16(image, dirAt(copy) + 0x1FFE, c.inverse);
}

std::vector<std::vector<uint8_t>> list(const std::vector<uint8_t>& image) {
    std::vector<std::vector<uint8_t>> files;
    std::string message;
    // EXPECT and not ASSERT, because a fatal assertion needs a function returning void; after a
    // failure the caller still gets whatever was filled in.
    EXPECT_TRUE(rt::card::listFiles(image, files, message)) << message;
    return files;
}

TEST(CardFormat, FreshCardHasItsSystemArea) {
    const auto image = freshCard();
    EXPECT_TRUE(rt::card::isFormatted(image));
    // Offset 0x22 holds the size in Mbit. A 4 Mbit card has 524288 / 8192 = 64 blocks, and 5 of
    // them are the system area, which leaves the 59 free blocks checked below.
    EXPECT_EQ(be16(image, 0x22), 4);
    EXPECT_EQ(be16(image, 0x20), 0);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(image[0x0C + i], uint8_t(kTime >> (56 - 8 * i)));
    for (int copy : {1, 2}) {
        // The counters start at 0 and 1, so copy 2 is ahead in both pairs. That is why the current
        // directory is block 2 and the current table block 4.
        EXPECT_EQ(be16(image, dirAt(copy) + 0x1FFA), copy - 1);
        EXPECT_EQ(be16(image, fatAt(copy) + 4), copy - 1);
        EXPECT_EQ(be16(image, fatAt(copy) + 6), 59);
        // The last allocated block starts as 4, the end of the system area, so the first search
        // begins at block 5.
        EXPECT_EQ(be16(image, fatAt(copy) + 8), 4);
    }
    EXPECT_EQ(rt::card::currentDirectory(image), 2u);
    EXPECT_EQ(rt::card::currentAllocation(image), 4u);
    EXPECT_TRUE(list(image).empty());

    auto changed = image;
    changed[0x21] = 1;
    EXPECT_FALSE(rt::card::isFormatted(changed));
    // 40959 is one byte less than the five system blocks, 5 * 8192 = 40960.
    EXPECT_FALSE(rt::card::isFormatted(std::vector<uint8_t>(image.begin(), image.begin() + 40959)));
}

TEST(CardFormat, SizeFieldFollowsTheImage) {
    for (size_t mbit : {4u, 16u, 128u}) {
        const auto image = freshCard(mbit * 131072);
        EXPECT_EQ(be16(image, 0x22), mbit);
        // One Mbit is 131072 bytes or 16 blocks: 4 gives 64 - 5 = 59 free blocks, 128 gives 2048 -
        // 5 = 2043.
        EXPECT_EQ(be16(image, fatAt(1) + 6), mbit * 16 - 5);
    }
}

TEST(CardFormat, ChecksumPairs) {
    const std::vector<uint8_t> ff(0x1FC, 0xFF);
    // 0x1FC bytes are 254 words of 0xFFFF, each adding -1 modulo 65536: -254 is 0xFF02. The
    // inverse adds the complements, all 0.
    EXPECT_EQ(rt::card::checksums(ff.data(), ff.size()).sum, 0xFF02);
    EXPECT_EQ(rt::card::checksums(ff.data(), ff.size()).inverse, 0);
    // A result of 0xFFFF is stored as 0, on either side.
    const uint8_t one[2] = {0xFF, 0xFF}, zero[2] = {0, 0};
    EXPECT_EQ(rt::card::checksums(one, 2).sum, 0);
    EXPECT_EQ(rt::card::checksums(zero, 2).inverse, 0);
    const uint8_t words[4] = {0x12, 0x34, 0x00, 0x01};
    EXPECT_EQ(rt::card::checksums(words, 4).sum, 0x1235);
    // The complements of 0x1234 and 0x0001 are 0xEDCB and 0xFFFE; their sum 0x1EDC9 is cut to
    // 0xEDC9.
    EXPECT_EQ(rt::card::checksums(words, 4).inverse, uint16_t(0xEDCB + 0xFFFE));
}

TEST(CardFormat, PutAllocatesChainsAndReplaces) {
    auto image = freshCard();
    std::string message;
    const auto save = makeGci("anvaris save", 3);
    ASSERT_TRUE(rt::card::putFile(image, save, message)) << message;
    for (int copy : {1, 2}) {
        // The map has one 16-bit entry per block, at twice the block number, naming the next block
        // of the file: 5 to 6, 6 to 7, and 0xFFFF ends the chain. A free block has 0.
        EXPECT_EQ(be16(image, fatAt(copy) + 2 * 5), 6);
        EXPECT_EQ(be16(image, fatAt(copy) + 2 * 6), 7);
        EXPECT_EQ(be16(image, fatAt(copy) + 2 * 7), 0xFFFF);
        EXPECT_EQ(be16(image, fatAt(copy) + 6), 56);
        EXPECT_EQ(be16(image, fatAt(copy) + 8), 7);
        EXPECT_EQ(be16(image, dirAt(copy) + 0x36), 5);
    }
    EXPECT_EQ(image[5 * kBlockSize], 0x10);
    EXPECT_EQ(image[7 * kBlockSize + 8191], 0x12);
    // The write leaves both copies alike, and on equal counters copy 1 is the current one.
    EXPECT_EQ(rt::card::currentDirectory(image), 1u);

    auto files = list(image);
    ASSERT_EQ(files.size(), 1u);
    auto expected = save;
    // The listing returns the entry as it is on the card, so the start block is the allocated 5
    // and no longer the 0xABCD of the input.
    expected[0x36] = 0, expected[0x37] = 5;
    EXPECT_EQ(files[0], expected);

    // The same file again: its blocks are freed first, its entry reused, the search goes on after block 7.
    const auto again = makeGci("anvaris save", 3, 0x40);
    ASSERT_TRUE(rt::card::putFile(image, again, message)) << message;
    // The last allocated block was 7, so the new data goes to 8, 9 and 10 although 5 to 7 were
    // just freed. The free count returns to 56: 59 after the release, less 3.
    EXPECT_EQ(be16(image, dirAt(1) + 0x36), 8);
    EXPECT_EQ(be16(image, fatAt(1) + 2 * 5), 0);
    EXPECT_EQ(be16(image, fatAt(1) + 2 * 10), 0xFFFF);
    EXPECT_EQ(be16(image, fatAt(1) + 6), 56);
    files = list(image);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0][64], 0x40);

    // Another name takes the next entry and wraps around to the freed blocks once the end is reached.
    ASSERT_TRUE(rt::card::putFile(image, makeGci("other", 55, 0x80), message)) << message;
    // 55 blocks take 11 to 63, which are 53, then wrap to 5 and 6; only block 7 stays free. The
    // file's last block, index 54, therefore lies in the wrapped part.
    EXPECT_EQ(be16(image, fatAt(1) + 6), 1);
    files = list(image);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(rt::card::info(files[1].data()).fileName, "other");
    EXPECT_EQ(files[1][64 + 54 * kBlockSize], uint8_t(0x80 + 54));
}

TEST(CardFormat, InfoReadsTheEntry) {
    auto gci = makeGci("", 2);
    std::memset(gci.data() + 8, 'n', 32);  // a full-length name has no NUL
    const rt::card::FileInfo f = rt::card::info(gci.data());
    EXPECT_EQ(f.gameCode, "GKVE");
    EXPECT_EQ(f.makerCode, "52");
    EXPECT_EQ(f.fileName, std::string(32, 'n'));
    EXPECT_EQ(f.modified, 0x12345678u);
    EXPECT_EQ(f.blocks, 2);
}

TEST(CardFormat, FailuresLeaveTheImageUnchanged) {
    auto full = freshCard();
    std::string message;
    for (int i = 0; i < 127; ++i) {
        // 127 one-block files do not fit in 59 blocks: fill the directory by hand.
        auto& image = full;
        std::memset(image.data() + dirAt(1) + i * 64, 0, 64);
        std::memcpy(image.data() + dirAt(1) + i * 64, "GKVE52", 6);
        // Two letters make each name distinct, for example i = 27 gives "bb", and none equals the
        // "x" put later, which would reuse an entry instead of needing a free one.
        image[dirAt(1) + i * 64 + 8] = uint8_t('a' + i % 26);
        image[dirAt(1) + i * 64 + 9] = uint8_t('a' + i / 26);
    }
    // Counter 7 puts the hand-filled copy 1 ahead of copy 2, whose counter is 1; otherwise the
    // empty copy 2 would be used. The allocation table is untouched, so blocks are plentiful and
    // only the directory is full.
    setBe16(full, dirAt(1) + 0x1FFA, 7);
    resumDir(full, 1);

    auto almostFull = freshCard();
    ASSERT_TRUE(rt::card::putFile(almostFull, makeGci("big", 58), message));

    auto unformatted = freshCard();
    unformatted[0x20] = 1;
    auto damaged = freshCard();
    damaged[dirAt(1) + 0x1FFC] ^= 1;
    damaged[dirAt(2) + 0x1FFC] ^= 1;

    struct Case {
        const char* what;
        std::vector<uint8_t>* image;
        std::vector<uint8_t> gci;
        const char* message;
    };
    auto fresh = freshCard();
    auto wrongSize = makeGci("x", 2, 0, "GKVE", 1);
    auto empty = makeGci("x", 1);
    // A first word of 0xFF bytes marks a directory entry as unused.
    std::memset(empty.data(), 0xFF, 4);
    // The smallest GCI is 64 + 8192 = 8256 bytes, so 8255 is just too small. The "no blocks" case
    // carries one block to get past that check and fail on its count of 0.
    Case cases[] = {
        {"too small", &fresh, std::vector<uint8_t>(8255, 0), "not a GCI file (too small)"},
        {"fewer blocks than claimed", &fresh, wrongSize, "not a GCI file (its size does not match its block count)"},
        {"no blocks", &fresh, makeGci("x", 0, 0, "GKVE", 1), "not a GCI file (its size does not match its block count)"},
        {"empty entry", &fresh, empty, "not a GCI file (empty directory entry)"},
        {"unformatted card", &unformatted, makeGci("x", 1), "the card is not formatted"},
        {"both directories damaged", &damaged, makeGci("x", 1), "the card's directory is damaged"},
        {"directory full", &full, makeGci("x", 1), "the memory card has no free directory entry"},
        {"too few blocks", &almostFull, makeGci("x", 2), "not enough free blocks on the memory card (2 needed, 1 free)"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = *c.image;
        message.clear();
        EXPECT_FALSE(rt::card::putFile(*c.image, c.gci, message));
        EXPECT_EQ(message, c.message);
        EXPECT_TRUE(*c.image == before);
    }
}

TEST(CardFormat, InconsistentAllocationTableIsRefused) {
    auto image = freshCard();
    // The table claims 59 free blocks but maps every one as used.
    for (int copy : {1, 2}) {
        // Only the map changes; the free count at offset 6 stays 59, so the request passes the
        // count and the search for a block then finds none.
        for (uint32_t b = 5; b < 64; ++b) setBe16(image, fatAt(copy) + 2 * b, 0xFFFF);
        // The table keeps its pair in the first four bytes and sums the rest, while the directory
        // has its pair at the end.
        const auto c = rt::card::checksums(image.data() + fatAt(copy) + 4, kBlockSize - 4);
        setBe16(image, fatAt(copy), c.sum);
        setBe16(image, fatAt(copy) + 2, c.inverse);
    }
    const auto before = image;
    std::string message;
    EXPECT_FALSE(rt::card::putFile(image, makeGci("x", 1), message));
    EXPECT_EQ(message, "the memory card's allocation table is inconsistent");
    EXPECT_TRUE(image == before);
}

TEST(CardFormat, BrokenChainsAreSkipped) {
    auto image = freshCard();
    std::string message;
    ASSERT_TRUE(rt::card::putFile(image, makeGci("keep", 1), message));
    ASSERT_TRUE(rt::card::putFile(image, makeGci("short", 2), message));  // blocks 6, 7
    ASSERT_TRUE(rt::card::putFile(image, makeGci("loop", 2), message));   // blocks 8, 9
    // Both copies get the same damage with valid sums, so the chains themselves are what the
    // listing rejects, whichever copy is current.
    for (int copy : {1, 2}) {
        setBe16(image, dirAt(copy) + 64 + 0x38, 4);  // "short" claims 4 blocks; its chain ends after 2
        setBe16(image, dirAt(copy) + 128 + 0x38, 3);  // "loop" claims 3 blocks and goes back to its first
        // Block 9 now leads back to 8, so following the chain never meets 0xFFFF.
        setBe16(image, fatAt(copy) + 2 * 9, 8);
        resumDir(image, copy);
        const auto c = rt::card::checksums(image.data() + fatAt(copy) + 4, kBlockSize - 4);
        setBe16(image, fatAt(copy), c.sum);
        setBe16(image, fatAt(copy) + 2, c.inverse);
    }
    const auto files = list(image);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(rt::card::info(files[0].data()).fileName, "keep");
}

TEST(CardFormat, CurrentCopyFollowsTheSignedCounter) {
    auto image = freshCard();
    std::string message;
    ASSERT_TRUE(rt::card::putFile(image, makeGci("save", 1), message));
    // Copy 2 becomes ahead and empty; counters wrap through 0xFFFF.
    struct Case {
        uint16_t c1, c2;
        uint32_t current;
    } cases[] = {{5, 6, 2}, {6, 5, 1}, {0xFFFF, 0, 2}, {0, 0xFFFF, 1}, {3, 3, 1}, {0x7FFF, 0x8000, 2}};
    // The expected copies follow the sign of the 16-bit difference c2 - c1: 0 - 0xFFFF is 1, so
    // copy 2 leads, and 0x8000 - 0x7FFF is also 1, where comparing the two as signed numbers would
    // choose copy 1. A tie goes to copy 1.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.c1 << " " << c.c2);
        auto card = image;
        // Empties all 127 entries of copy 2, so the number of listed files tells which directory
        // was really read.
        std::memset(card.data() + dirAt(2), 0xFF, 127 * 64);
        setBe16(card, dirAt(1) + 0x1FFA, c.c1);
        setBe16(card, dirAt(2) + 0x1FFA, c.c2);
        resumDir(card, 1);
        resumDir(card, 2);
        EXPECT_EQ(rt::card::currentDirectory(card), c.current);
        EXPECT_EQ(list(card).size(), c.current == 1 ? 1u : 0u);
    }
}

// One save on the card, both copies equal; each byte of each checksum pair damaged in turn.
TEST(CardFormat, DamagedCards) {
    auto good = freshCard();
    std::string message;
    ASSERT_TRUE(rt::card::putFile(good, makeGci("save", 2), message));
    struct Case {
        const char* what;
        std::vector<size_t> bytes;  // flipped
        bool formatted;
        // These are block numbers, so a table is 3 or 4. The header cases still expect 1 and 3:
        // choosing the current copies does not depend on the header.
        uint32_t dir, fat;  // current copies afterwards, 0 for none
        const char* repaired;  // the repair's message; null when nothing can be or needs to be restored
    } cases[] = {
        {"header checksum", {0x1FC}, false, 1, 3, nullptr},
        {"header inverse", {0x1FE}, false, 1, 3, nullptr},
        {"header contents", {0x10}, false, 1, 3, nullptr},
        {"directory 1 checksum", {dirAt(1) + 0x1FFC}, true, 2, 3, "directory copy 1 was damaged: restored from copy 2"},
        {"directory 1 inverse", {dirAt(1) + 0x1FFF}, true, 2, 3, "directory copy 1 was damaged: restored from copy 2"},
        {"directory 1 entry", {dirAt(1) + 8}, true, 2, 3, "directory copy 1 was damaged: restored from copy 2"},
        {"directory 2 checksum", {dirAt(2) + 0x1FFD}, true, 1, 3, "directory copy 2 was damaged: restored from copy 1"},
        {"directory 2 inverse", {dirAt(2) + 0x1FFE}, true, 1, 3, "directory copy 2 was damaged: restored from copy 1"},
        {"allocation 1 checksum", {fatAt(1)}, true, 1, 4, "allocation table copy 1 was damaged: restored from copy 2"},
        {"allocation 1 inverse", {fatAt(1) + 3}, true, 1, 4, "allocation table copy 1 was damaged: restored from copy 2"},
        {"allocation 1 map", {fatAt(1) + 10}, true, 1, 4, "allocation table copy 1 was damaged: restored from copy 2"},
        {"allocation 2 checksum", {fatAt(2) + 1}, true, 1, 3, "allocation table copy 2 was damaged: restored from copy 1"},
        {"allocation 2 inverse", {fatAt(2) + 2}, true, 1, 3, "allocation table copy 2 was damaged: restored from copy 1"},
        {"one copy of each", {dirAt(1) + 0x1FFC, fatAt(2)}, true, 2, 3,
         "directory copy 1 was damaged: restored from copy 2; allocation table copy 2 was damaged: restored from copy 1"},
        {"both directories", {dirAt(1) + 0x1FFC, dirAt(2) + 0x1FFE}, true, 0, 3, nullptr},
        {"both allocation tables", {fatAt(1), fatAt(2) + 2}, true, 1, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto card = good;
        // Flips a single bit, the smallest damage the sums must catch.
        for (size_t b : c.bytes) card[b] ^= 0x01;
        EXPECT_EQ(rt::card::isFormatted(card), c.formatted);
        EXPECT_EQ(rt::card::currentDirectory(card), c.dir);
        EXPECT_EQ(rt::card::currentAllocation(card), c.fat);
        std::vector<std::vector<uint8_t>> files;
        const bool listed = rt::card::listFiles(card, files, message);
        // Listing needs a valid header and at least one good copy of both the directory and the
        // table.
        EXPECT_EQ(listed, c.formatted && c.dir && c.fat);
        if (listed) {
            EXPECT_EQ(files.size(), 1u);
        }

        const auto before = card;
        EXPECT_EQ(rt::card::repair(card, message), c.repaired != nullptr);
        if (!c.repaired) {
            EXPECT_TRUE(card == before) << "a card that cannot be restored is left as it is";
            continue;
        }
        EXPECT_EQ(message, c.repaired);
        // Both copies were equal before the damage, so copying the good one over the other must
        // bring back the whole image, sums and counters included.
        EXPECT_TRUE(card == good);
        // A second repair returns false, since nothing is left to restore.
        EXPECT_FALSE(rt::card::repair(card, message));
    }
}

}  // namespace
