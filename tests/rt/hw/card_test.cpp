// The memory-card image files: finding, creating and loading slot A's file, the write-back of changed bytes,
// a write-back cut short, damaged copies at load, and the flush on every end of the process.
#include "rt/hw/card.h"
#include "rt/hw/card_format.h"
#include "rt/hw/hw.h"
#include "rt/log.h"
#include "rt/process.h"
#include "rt/user_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using rt::card::kBlockSize;

constexpr size_t k4Mbit = 524288;

// The user folder of this run, given as if by --data; each test works in a folder of its own below it. The
// children of the death tests inherit it through the environment.
const std::string& userRoot() {
    static const std::string root = [] {
        std::string d;
        if (const char* e = getenv("CVN_CARD_TEST_ROOT")) {
            d = e;
        } else {
            char dir[] = "/tmp/cvn_card_test_XXXXXX";
            d = mkdtemp(dir) ? std::string(dir) + "/" : std::string("/tmp/");
            setenv("CVN_CARD_TEST_ROOT", d.c_str(), 1);
        }
        rt::mods::setDataDir(d);
        return d;
    }();
    return root;
}

std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::vector<uint8_t> formatted(size_t bytes) {
    std::vector<uint8_t> image(bytes);
    rt::card::format(image, 0x1234567890ull);
    return image;
}

std::vector<uint8_t> gci(const char* name, uint16_t blocks, uint8_t fill) {
    std::vector<uint8_t> g(64 + size_t(blocks) * kBlockSize, fill);
    std::memset(g.data(), 0, 64);
    std::memcpy(g.data(), "GKVE52", 6);
    std::strncpy(reinterpret_cast<char*>(g.data() + 8), name, 32);
    g[0x38] = uint8_t(blocks >> 8), g[0x39] = uint8_t(blocks);
    return g;
}

class Card : public ::testing::Test {
protected:
    std::string dir;
    std::string path;

    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        const auto* t = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = userRoot() + t->name() + "/";
        fs::remove_all(dir);
        fs::create_directories(dir);
        path = dir + "card.raw";
        setenv("CVN_CARD_A", path.c_str(), 1);
        unsetenv("CVN_NO_CARD");
    }
    void TearDown() override {
        rt::cardDetach(0);
        unsetenv("CVN_CARD_A");
        unsetenv("CVN_NO_CARD");
    }

    // cardInit with its log.
    std::string init() {
        ::testing::internal::CaptureStderr();
        rt::cardInit();
        return ::testing::internal::GetCapturedStderr();
    }
};

TEST_F(Card, PathRules) {
    EXPECT_EQ(rt::cardImagePath(0), path) << "CVN_CARD_A wins over the given user folder";
    EXPECT_EQ(rt::cardImagePath(1), "");
    unsetenv("CVN_CARD_A");
    EXPECT_EQ(rt::cardImagePath(0), userRoot() + "saves/GKVE52_A.raw");
    setenv("CVN_CARD_A", "", 1);
    EXPECT_EQ(rt::cardImagePath(0), userRoot() + "saves/GKVE52_A.raw");
}

TEST_F(Card, FileSizeChoosesTheCard) {
    struct Case {
        size_t bytes;
        uint32_t mbit;
        const char* log;
    } cases[] = {
        {524288, 4, "(4 Mbit, 59 blocks)"},
        {2097152, 16, "(16 Mbit, 251 blocks)"},
        {16777216, 128, "(128 Mbit, 2043 blocks)"},
        {3145728, 4, "has 3145728 bytes, no memory card size: read as a 4 Mbit (59-block) card"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        auto bytes = formatted(c.mbit * 131072);
        bytes.resize(c.bytes, 0xAB);
        writeFile(path, bytes);
        const std::string log = init();
        EXPECT_THAT(log, HasSubstr(c.log));
        const rt::MemCard& card = rt::cardSlot(0);
        EXPECT_TRUE(card.present);
        EXPECT_EQ(card.sizeMbit, c.mbit);
        EXPECT_EQ(card.image, std::vector<uint8_t>(bytes.begin(), bytes.begin() + c.mbit * 131072));
        rt::cardFlushNow();
        EXPECT_EQ(readFile(path), bytes) << "a card that reads is not rewritten";
    }
}

TEST_F(Card, BlankAndMissingCardsAreFormatted) {
    // A blank card of a card size is replaced whole; one of another size is formatted in place, its tail kept.
    writeFile(path, std::vector<uint8_t>(k4Mbit, 0xFF));
    EXPECT_THAT(init(), HasSubstr("slot A: " + path + " was blank: formatted (59 blocks)"));
    auto file = readFile(path);
    EXPECT_EQ(file, rt::cardSlot(0).image);
    EXPECT_TRUE(rt::card::isFormatted(file));

    std::vector<uint8_t> odd(3 << 20, 0xFF);
    std::fill(odd.begin() + k4Mbit, odd.end(), 0x5A);
    writeFile(path, odd);
    EXPECT_THAT(init(), HasSubstr("was blank: formatted (59 blocks)"));
    rt::cardFlushNow();
    file = readFile(path);
    ASSERT_EQ(file.size(), odd.size());
    EXPECT_TRUE(std::equal(file.begin(), file.begin() + k4Mbit, rt::cardSlot(0).image.begin()));
    EXPECT_TRUE(std::equal(file.begin() + k4Mbit, file.end(), odd.begin() + k4Mbit));

    fs::remove(path);
    const std::string nested = dir + "saves/deeper/card.raw";
    setenv("CVN_CARD_A", nested.c_str(), 1);
    EXPECT_THAT(init(), HasSubstr("slot A: new card " + nested + " (formatted, 59 blocks)"));
    EXPECT_TRUE(rt::cardSlot(0).present);
    EXPECT_EQ(readFile(nested), rt::cardSlot(0).image);
    EXPECT_TRUE(rt::card::isFormatted(readFile(nested)));
    EXPECT_FALSE(fs::exists(nested + ".tmp"));
}

TEST_F(Card, LinkLeftAtTheTemporaryNameIsNotWrittenThrough) {
    // Both whole writes of a card, a new one and a blank one formatted, go through the temporary name.
    const std::string victim = dir + "victim";
    for (const bool blank : {false, true}) {
        SCOPED_TRACE(blank ? "blank card" : "new card");
        fs::remove(path);
        if (blank) writeFile(path, std::vector<uint8_t>(k4Mbit, 0xFF));
        writeFile(victim, {'k', 'e', 'e', 'p'});
        fs::remove(fs::path(path + ".tmp"));
        fs::create_symlink(victim, path + ".tmp");
        init();
        EXPECT_TRUE(rt::cardSlot(0).present);
        EXPECT_EQ(readFile(victim), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
        EXPECT_EQ(readFile(path), rt::cardSlot(0).image);
        EXPECT_FALSE(fs::exists(fs::symlink_status(path + ".tmp")));
    }
}

TEST_F(Card, CardsThatCannotBeHadLeaveTheSlotEmpty) {
    // Below a regular file no folder can be made; a folder at the path is not overwritten by a new card.
    writeFile(dir + "plain", {1, 2, 3});
    const std::string under = dir + "plain/card.raw";
    setenv("CVN_CARD_A", under.c_str(), 1);
    EXPECT_THAT(init(), HasSubstr("slot A: cannot create " + under + "; no card"));
    EXPECT_FALSE(rt::cardSlot(0).present);

    fs::create_directories(dir + "folder.raw");
    setenv("CVN_CARD_A", (dir + "folder.raw").c_str(), 1);
    EXPECT_THAT(init(), HasSubstr("cannot read"));
    EXPECT_FALSE(rt::cardSlot(0).present);
    EXPECT_TRUE(fs::is_directory(dir + "folder.raw"));

    setenv("CVN_NO_CARD", "1", 1);
    setenv("CVN_CARD_A", path.c_str(), 1);
    EXPECT_EQ(init(), "");
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(Card, WriteBackChangesExactlyTheChangedBytes) {
    writeFile(path, formatted(k4Mbit));
    init();
    rt::MemCard& card = rt::cardSlot(0);
    auto before = readFile(path);
    for (uint32_t i = 0x6010; i < 0x6090; ++i) card.image[i] = uint8_t(i);
    card.image[0x9000] = 0x77;  // changed without a mark: not the write-back's business
    rt::cardMarkDirty(card, 0x6010, 0x6090);
    rt::cardFlush(card);
    auto after = readFile(path);
    for (uint32_t i = 0x6010; i < 0x6090; ++i) before[i] = uint8_t(i);
    EXPECT_TRUE(after == before);
    EXPECT_GE(card.dirtyLo, card.dirtyHi);

    std::vector<uint8_t> copy;
    card.image[0x7000] = 0x42;
    rt::cardMarkDirty(card, 0x7000, 0x7001);
    ASSERT_TRUE(rt::cardCurrentImage(0, copy));
    EXPECT_EQ(copy, card.image);
    EXPECT_EQ(readFile(path)[0x7000], 0x42);
    EXPECT_FALSE(rt::cardCurrentImage(1, copy));

    rt::cardDetach(0);
    card.image[0x7000] = 0x43;
    rt::cardMarkDirty(card, 0x7000, 0x7001);
    rt::cardFlushNow();
    EXPECT_EQ(readFile(path)[0x7000], 0x42) << "a detached card leaves its file alone";
    EXPECT_EQ(card.image[0x7000], 0x43);
}

TEST_F(Card, FailedWriteBackIsKeptAndLoggedOnce) {
    // Reads give zeros (a card that is not blank), writes fail for want of space.
    setenv("CVN_CARD_A", "/dev/full", 1);
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    init();
    rt::MemCard& card = rt::cardSlot(0);
    ASSERT_TRUE(card.present);
    rt::cardMarkDirty(card, 0x2000, 0x2080);
    ::testing::internal::CaptureStderr();
    rt::cardFlush(card);
    rt::cardFlush(card);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("cannot write /dev/full"));
    EXPECT_EQ(log.find("cannot write"), log.rfind("cannot write"));
    EXPECT_EQ(card.dirtyLo, 0x2000u);
    EXPECT_EQ(card.dirtyHi, 0x2080u);
}

TEST_F(Card, DamagedCopyIsRestoredAtLoadAndABrokenCardIsLeftAlone) {
    auto image = formatted(k4Mbit);
    std::string message;
    ASSERT_TRUE(rt::card::putFile(image, gci("save", 2, 0x33), message));
    auto damaged = image;
    damaged[kBlockSize + 0x1FFC] ^= 0xFF;  // directory copy 1
    writeFile(path, damaged);
    EXPECT_THAT(init(), HasSubstr("directory copy 1 was damaged: restored from copy 2"));
    EXPECT_EQ(readFile(path), image);

    damaged[2 * kBlockSize + 0x1FFC] ^= 0xFF;  // and copy 2
    writeFile(path, damaged);
    EXPECT_THAT(init(), HasSubstr("the card's directory is damaged"));
    rt::cardFlushNow();
    EXPECT_EQ(readFile(path), damaged);
}

// The game's card library creates and writes a file in steps, each leaving a card that reads: the new
// allocation table and directory go into the copies not in use, then the data, then the directory again. A
// write-back cut short after any span, or in the middle of one, must leave a card that reads with the old save.
TEST_F(Card, WriteBackCutShortLeavesACardThatReads) {
    auto image = formatted(k4Mbit);
    std::string message;
    const auto old = gci("old", 1, 0x11);
    ASSERT_TRUE(rt::card::putFile(image, old, message));
    writeFile(path, image);
    init();
    rt::MemCard& card = rt::cardSlot(0);

    auto next = image;
    ASSERT_TRUE(rt::card::putFile(next, gci("new", 2, 0x22), message));
    auto copyBlock = [&](uint32_t to, const std::vector<uint8_t>& from, uint32_t block) {
        std::copy_n(from.begin() + block * kBlockSize, kBlockSize, card.image.begin() + to * kBlockSize);
        rt::cardMarkDirty(card, to * kBlockSize, (to + 1) * kBlockSize);
    };
    copyBlock(4, next, 3);
    copyBlock(2, next, 1);
    copyBlock(6, next, 6);
    copyBlock(7, next, 7);
    // The second directory update: copy 1 from copy 2, counter ahead, the entry's time changed.
    auto dir = std::vector<uint8_t>(next.begin() + kBlockSize, next.begin() + 2 * kBlockSize);
    dir[64 + 0x2B] ^= 1;
    dir[0x1FFB] += 1;
    const auto sums = rt::card::checksums(dir.data(), 0x1FFC);
    dir[0x1FFC] = uint8_t(sums.sum >> 8), dir[0x1FFD] = uint8_t(sums.sum);
    dir[0x1FFE] = uint8_t(sums.inverse >> 8), dir[0x1FFF] = uint8_t(sums.inverse);
    std::copy(dir.begin(), dir.end(), card.image.begin() + kBlockSize);
    rt::cardMarkDirty(card, kBlockSize, 2 * kBlockSize);

    std::vector<uint32_t> order;
    for (const rt::CardSpan& s : card.dirtyOrder) order.push_back(s.lo / kBlockSize);
    EXPECT_EQ(order, (std::vector<uint32_t>{4, 2, 6, 7, 1}));

    const auto spans = card.dirtyOrder;
    for (size_t k = 0; k <= spans.size(); ++k) {
        for (bool torn : {false, true}) {
            if (torn && k == spans.size()) continue;
            SCOPED_TRACE(testing::Message() << k << (torn ? " spans and half" : " spans"));
            auto file = image;
            for (size_t i = 0; i < k; ++i) std::copy(card.image.begin() + spans[i].lo, card.image.begin() + spans[i].hi, file.begin() + spans[i].lo);
            if (torn) {
                const uint32_t mid = spans[k].lo + (spans[k].hi - spans[k].lo) / 2;
                std::copy(card.image.begin() + spans[k].lo, card.image.begin() + mid, file.begin() + spans[k].lo);
            }
            std::vector<std::vector<uint8_t>> files;
            ASSERT_TRUE(rt::card::listFiles(file, files, message)) << message;
            ASSERT_GE(files.size(), 1u);
            auto expected = old;
            expected[0x36] = 0, expected[0x37] = 5;
            EXPECT_EQ(files[0], expected);
        }
    }
    rt::cardFlush(card);
    EXPECT_EQ(readFile(path), card.image);
    std::vector<std::vector<uint8_t>> files;
    ASSERT_TRUE(rt::card::listFiles(readFile(path), files, message));
    EXPECT_EQ(files.size(), 2u);
}

// The changes of the last retrace reach the file on every orderly end of the process.
TEST_F(Card, EveryEndFlushes) {
    struct Case {
        const char* what;
        void (*end)();
        int status;
    } cases[] = {
        {"quit", [] { rt::quit(0); }, 0},
        {"fatal error", [] { rt::fatal("the test ends here"); }, 1},
        {"TERM", [] { rt::installSignals(); raise(SIGTERM); for (;;) pause(); }, 0},
        {"fault", [] { rt::installSignals(); raise(SIGSEGV); }, 3},
    };
    writeFile(path, formatted(k4Mbit));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(path, formatted(k4Mbit));
        EXPECT_EXIT(
            {
                rt::cardInit();
                rt::MemCard& card = rt::cardSlot(0);
                card.image[0x8000] = 0xC3;
                rt::cardMarkDirty(card, 0x8000, 0x8001);
                c.end();
            },
            ::testing::ExitedWithCode(c.status), "");
        EXPECT_EQ(readFile(path)[0x8000], 0xC3);
    }
}

}  // namespace
