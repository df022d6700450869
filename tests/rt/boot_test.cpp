// The disc as the rest of the program sees it: the player-facing check and the search over synthetic images of
// every format, the game ID of file names, the file list and the level resources read from the disc, level
// following, and the boot into guest memory with its bounds on what the disc asks to place.
#include "rt/boot.h"
#include "rt/disc_image.h"
#include "rt/disc_reader.h"
#include "rt/guest_access.h"
#include "rt/memory.h"
#include "rt/region.h"
#include "rt/user_dir.h"

#include "tests/support/disc_writers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::Bytes;
using testsupport::IsoSpec;

namespace {

const std::string kList = "GKVE52 (USA), GKVP52 (Europe) or GKVJ71 (Japan)";

// The stream is a temporary that is destroyed at the end of the statement, which flushes and
// closes the file, so a caller may open the path right after the return.
void writeBytes(const fs::path& p, const Bytes& b) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// Sizes are compared as text, so this has to round as discProblem does: 1,459,978,240 bytes are
// 1.3597 times 2^30 and print as 1.36 GiB.
std::string gib(uint64_t size) {
    char buf[32];
    snprintf(buf, sizeof buf, "%.2f GiB", double(size) / double(1ull << 30));
    return buf;
}

testsupport::WiaOptions wiaOnly() {
    testsupport::WiaOptions o;
    o.rvz = false;
    return o;
}

IsoSpec discOf(const std::string& id, uint8_t revision = 0, const std::string& title = "Anvaris test disc") {
    IsoSpec spec;
    spec.gameId = id;
    spec.revision = revision;
    spec.title = title;
    return spec;
}

// A DOL of the given sections (address, bytes), entry and BSS range.
struct Section {
    uint32_t address;
    Bytes bytes;
};
// Appends the section data behind a 0x100-byte header. Section i has its file offset at 0x00 + 4i,
// its guest address at 0x48 + 4i and its length at 0x90 + 4i. At most 18 sections fit, since 0x48
// / 4 = 18 and a 19th offset would land on the first address. The index in the vector is the
// section number that bootDisc's fatal messages print.
Bytes makeDol(const std::vector<Section>& sections, uint32_t entry, uint32_t bssAddress = 0, uint32_t bssSize = 0) {
    Bytes dol(0x100, 0);
    for (size_t i = 0; i < sections.size(); ++i) {
        const uint32_t at = uint32_t(dol.size());
        testsupport::putBe32(dol, 0x00 + 4 * i, at);
        testsupport::putBe32(dol, 0x48 + 4 * i, sections[i].address);
        testsupport::putBe32(dol, 0x90 + 4 * i, uint32_t(sections[i].bytes.size()));
        dol.insert(dol.end(), sections[i].bytes.begin(), sections[i].bytes.end());
        // Pads the file to a multiple of 32 while the length word keeps the true size: a 0x41-byte
        // section at 0x400 ends at 0x441, and (0x441 + 31) & ~31 = 0x460.
        dol.resize((dol.size() + 31) & ~size_t(31), 0);
    }
    testsupport::putBe32(dol, 0xD8, bssAddress);
    testsupport::putBe32(dol, 0xDC, bssSize);
    testsupport::putBe32(dol, 0xE0, entry);
    return dol;
}

// Byte i is seed + 7i modulo 256. As 7 is odd, the values repeat only after 256 bytes, so a copy
// shifted by a few bytes does not compare equal.
Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7);
    return b;
}

class Boot : public ::testing::Test {
protected:
    // The directory name joins process ID and test name, so test processes running side by side do
    // not share files. The remove_all clears what an earlier process with the same ID may have
    // left.
    void SetUp() override {
        ASSERT_TRUE(rt::memInit());
        dir = fs::temp_directory_path() /
              ("cvn_boot_" + std::to_string(getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    // g_region is global and outranks the registered path in currentGameId, so a region left set
    // here would change the ID seen by the next test in the same process.
    void TearDown() override {
        rt::g_region = nullptr;
        fs::remove_all(dir);
    }
    // The image written to a file; opened as the run's disc when open is set.
    std::string put(const std::string& name, const Bytes& bytes, bool open = false) {
        const std::string p = (dir / name).string();
        writeBytes(p, bytes);
        // This is an EXPECT because gtest's fatal assertions return without a value and cannot
        // stand in a function that returns a string.
        if (open) {
            EXPECT_TRUE(rt::discOpen(p));
        }
        return p;
    }
    fs::path dir;
};

// An empty answer means that the disc can be played. The detail is filled once the image reads as
// a GameCube disc, even if the disc is then refused: rev1.iso gives a problem and a detail,
// nomagic.iso a problem alone and good.iso a detail alone.
TEST_F(Boot, DiscProblemSentencesAndDetails) {
    Bytes noMagic = testsupport::makeIso(discOf("GKVE52")).bytes;
    // Breaks the first byte of the GameCube magic word and leaves the ID GKVE52 intact, so the
    // refusal can come from the magic alone.
    noMagic[0x1C] = 0;
    const auto rev1 = testsupport::makeIso(discOf("GKVE52", 1)).bytes;
    const auto blank = testsupport::makeIso(discOf("GZLE01", 0, "    ")).bytes;
    const auto accent = testsupport::makeIso(discOf("GZLE01", 0, "Caf\xE9 Game  ")).bytes;
    const auto otherRegion = testsupport::makeIso(discOf("GKVE01")).bytes;
    const auto good = testsupport::makeIso(discOf("GKVJ71")).bytes;
    // Identities that would split a line of the log or of the launcher's output.
    const auto brokenId = testsupport::makeIso(discOf(std::string("GZ\nE\x01\x7F", 6), 0, "Two\nlines")).bytes;
    const auto brokenRegion = testsupport::makeIso(discOf("GKV\r\n1")).bytes;
    const std::string oddPath = (dir / "line\nbreak.iso").string();
    struct Case {
        std::string path;
        std::string problem;
        std::string detail;  // empty: the detail is not set
    } cases[] = {
        {"", "No disc image chosen.", ""},
        {(dir / "missing.iso").string(),
         "Cannot read it as a disc image (.iso, .gcm, .ciso, .rvz or .wia): cannot open " + (dir / "missing.iso").string(),
         ""},
        {put("short.iso", Bytes{'t', 'i', 'n', 'y'}), "Cannot read it: the file is too short or damaged.", ""},
        {put("nomagic.iso", noMagic), "This is not a GameCube disc image.", ""},
        {put("rev1.iso", rev1), "This is revision 1 of the disc; Corvane was made from revision 0.",
         "Anvaris test disc (GKVE52, revision 1), ISO image, " + gib(rev1.size())},
        {put("blank.iso", blank), "This is another game (GZLE01), not Anvaris (" + kList + ").",
         "a disc (GZLE01), ISO image, " + gib(blank.size())},
        {put("accent.iso", accent), "This is Caf? Game (GZLE01), not Anvaris (" + kList + ").",
         "Caf? Game (GZLE01), ISO image, " + gib(accent.size())},
        {put("region.iso", otherRegion),
         "This is Anvaris for another region (GKVE01); this copy of Corvane runs " + kList + ".",
         "Anvaris test disc (GKVE01), ISO image, " + gib(otherRegion.size())},
        {put("good.iso", good), "", "Anvaris test disc (GKVJ71), ISO image, " + gib(good.size())},
        {put("broken_id.iso", brokenId), "This is Two?lines (GZ?E?\?), not Anvaris (" + kList + ").",
         "Two?lines (GZ?E?\?), ISO image, " + gib(brokenId.size())},
        {put("broken_region.iso", brokenRegion),
         "This is Anvaris for another region (GKV??1); this copy of Corvane runs " + kList + ".",
         "Anvaris test disc (GKV??1), ISO image, " + gib(brokenRegion.size())},
        {oddPath,
         "Cannot read it as a disc image (.iso, .gcm, .ciso, .rvz or .wia): cannot open " + (dir / "line?break.iso").string(),
         ""},
    };
    for (const Case& c : cases) {
        std::string detail;
        EXPECT_EQ(rt::discProblem(c.path, &detail), c.problem) << c.path;
        EXPECT_EQ(detail, c.detail) << c.path;
        EXPECT_EQ(rt::discProblem(c.path, nullptr), c.problem) << c.path;
    }
}

TEST_F(Boot, EveryImageFormatCountsForTheCheckTheSearchAndTheGameId) {
    const Bytes iso = testsupport::makeIso(discOf("GKVP52")).bytes;
    struct Format {
        const char* name;
        const char* kind;
        Bytes bytes;
    } formats[] = {
        {"p.ciso", "CISO", testsupport::makeCiso(iso, {})},
        {"p.wia", "WIA", testsupport::makeWia(iso, wiaOnly())},
        {"p.rvz", "RVZ", testsupport::makeWia(iso, {})},
    };
    for (const Format& f : formats) {
        const std::string path = put(f.name, f.bytes);
        std::string detail;
        EXPECT_EQ(rt::discProblem(path, &detail), "") << f.name;
        std::string err;
        const uint64_t size = disc::open(path, err)->size();
        EXPECT_EQ(detail, std::string("Anvaris test disc (GKVP52), ") + f.kind + " image, " + gib(size));
        // The path is registered by pointer, so this string has to live until
        // setDiscPathForId(nullptr) takes the registration back.
        const std::string keep = path;
        rt::setDiscPathForId(&keep);
        EXPECT_EQ(rt::currentGameId(), "GKVP52") << f.name;
        rt::setDiscPathForId(nullptr);
    }
}

TEST_F(Boot, TheSearchPrefersTheUsaReleaseAndSkipsOtherRevisions) {
    const fs::path home = dir / "home", games = home / "Games", work = dir / "work";
    fs::create_directories(games);
    fs::create_directories(work);
    setenv("HOME", home.c_str(), 1);
    unsetenv("APPIMAGE");
    rt::mods::setDataDir((dir / "data").string());
    // The working directory belongs to the whole process and is restored at the end: TearDown
    // deletes work, and later tests would be left in a directory that no longer exists.
    const std::string cwd = fs::current_path().string();
    ASSERT_EQ(chdir(work.c_str()), 0);

    const Bytes eu = testsupport::makeIso(discOf("GKVP52")).bytes;
    const Bytes usRev1 = testsupport::makeIso(discOf("GKVE52", 1)).bytes;
    writeBytes(games / "europe.iso", eu);
    writeBytes(games / "usa1.gcm", usRev1);
    writeBytes(games / "notes.txt", testsupport::makeIso(discOf("GKVE52")).bytes);
    // Two USA images are passed over here: usa1.gcm for its revision and notes.txt, a valid image,
    // for its extension. That leaves the European disc.
    EXPECT_EQ(rt::findDisc(), (games / "europe.iso").string());

    // A USA image in the same folder wins whatever the listing order; RVZ counts like any format.
    writeBytes(games / "usa.rvz", testsupport::makeWia(testsupport::makeIso(discOf("GKVE52")).bytes, {}));
    EXPECT_EQ(rt::findDisc(), (games / "usa.rvz").string());

    // The fixed names are taken as they are, unchecked.
    fs::create_directories(work / "orig");
    std::ofstream(work / "orig" / "GKVE52.iso") << "not a disc";
    // The file is plain text and a valid usa.rvz is still in Games, so the fixed name wins without
    // a look at its content. The path comes back relative to the working directory.
    EXPECT_EQ(rt::findDisc(), "orig/GKVE52.iso");
    ASSERT_EQ(chdir(cwd.c_str()), 0);
}

// currentGameId takes the running region's ID if there is one, then that of the disc at the
// registered path, and otherwise GKVE52. The fallback is met three times: with no path registered,
// with an empty path and with a disc of another game. The pointer is followed at each question, so
// assigning to path is enough to change the answer.
TEST_F(Boot, GameIdFollowsTheRegisteredPathUntilAReleaseRuns) {
    EXPECT_EQ(rt::currentGameId(), "GKVE52");
    std::string path;
    rt::setDiscPathForId(&path);
    EXPECT_EQ(rt::currentGameId(), "GKVE52");
    path = put("jp.iso", testsupport::makeIso(discOf("GKVJ71")).bytes);
    EXPECT_EQ(rt::currentGameId(), "GKVJ71");
    path = put("other.iso", testsupport::makeIso(discOf("GZLE01")).bytes);
    EXPECT_EQ(rt::currentGameId(), "GKVE52");
    rt::g_region = &rt::g_region_GKVP52;
    EXPECT_EQ(rt::currentGameId(), "GKVP52");
    rt::setDiscPathForId(nullptr);
}

TEST_F(Boot, FileListAndNamesOfDiscOffsets) {
    IsoSpec spec = discOf("GKVE52");
    spec.files = {{"a/b.bin", pattern(100, 1)}, {"a/c/d.bin", pattern(40, 2)}, {"a/e.bin", pattern(1, 3)},
                  {"top.bin", pattern(64, 4)}};
    spec.fileAlign = 4;
    const testsupport::Iso iso = testsupport::makeIso(spec);
    put("files.iso", iso.bytes, true);
    rt::loadFst();
    ASSERT_EQ(rt::s_files.size(), iso.files.size());
    for (size_t i = 0; i < iso.files.size(); ++i) {
        EXPECT_EQ(rt::s_files[i].path, iso.files[i].path);
        EXPECT_EQ(rt::s_files[i].offset, iso.files[i].offset);
        EXPECT_EQ(rt::s_files[i].size, iso.files[i].size);
    }
    const rt::DiscFile& b = rt::s_files[0];
    EXPECT_EQ(rt::discFileAt(b.offset), b.path + "+0x0");
    EXPECT_EQ(rt::discFileAt(b.offset + 99), b.path + "+0x63");
    const rt::DiscFile& last = rt::s_files.back();
    // One past the last file's last byte belongs to no file, and neither does offset 0 in the disc
    // header. The cast makes the sum 64 bits wide, so it cannot wrap.
    EXPECT_EQ(rt::discFileAt(uint64_t(last.offset) + last.size), "");
    EXPECT_EQ(rt::discFileAt(0), "");
}

// FST entries are 12 bytes long, and the root entry's word at +8 is the number of entries. The
// last entry, two.bin, starts at 3 * 12 = 36 with its name offset, so damage there still leaves
// one.bin in the list and the count is 1. Each case works on a fresh copy of the image.
TEST_F(Boot, DamagedFileTablesAreReadOnlyWithinTheirBytes) {
    IsoSpec spec = discOf("GKVE52");
    spec.files = {{"x/one.bin", pattern(8, 1)}, {"two.bin", pattern(8, 2)}};
    const testsupport::Iso iso = testsupport::makeIso(spec);
    struct Case {
        const char* name;
        std::function<void(Bytes&)> damage;
        size_t files;
    } cases[] = {
        {"entry count past the table", [&](Bytes& b) { testsupport::putBe32(b, iso.fstOffset + 8, 0x00FFFFFF); }, 0},
        {"last name past the table", [&](Bytes& b) { testsupport::putBe32(b, iso.fstOffset + 36, 0x00FFFFFF); }, 1},
        {"FST size beyond main memory", [&](Bytes& b) { testsupport::putBe32(b, 0x428, 0xFFFFFFF0); }, 0},
    };
    for (const Case& c : cases) {
        Bytes b = iso.bytes;
        c.damage(b);
        put("damaged.iso", b, true);
        rt::loadFst();
        // The counts 0, 1, 0 also need loadFst to start from an empty list: the file kept from the
        // second case would otherwise show in the third.
        EXPECT_EQ(rt::s_files.size(), c.files) << c.name;
    }
}

TEST_F(Boot, LevelResourcesCountOnlyWellFormedLinesInsideTheDataFile) {
    IsoSpec spec = discOf("GKVE52");
    // A line holds the name, the start and length within the data file, and two more numbers. The
    // last must be 0, while the one before it may differ, as the 7 of l02 shows. The data file has
    // 64 bytes: l07 would end at 16 + 100 = 116 and is dropped, l08 ends at 32 + 32 = 64 and is
    // kept.
    const std::string index =
        "l01 0 16 0 0\n"   // the header line: never parsed
        "l02 0 16 7 0\n"   // counts
        "l3 0 16 0 0\n"    // one digit
        "l004 0 16 0 0\n"  // three digits
        "l05 0 16 0 1\n"   // last number not 0
        "m06 0 16 0 0\n"   // another letter
        "l07 16 100 0 0\n" // ends past the data file
        "garbage\n"
        "l08 32 32 0 0";   // ends exactly at the data file's end, no final line feed
    // Pack A yields l02 and l08. Pack B's index is a single line without a line feed, which counts
    // as the header, so it adds nothing. With l11 and l12 of pack C that makes 4 resources.
    spec.files = {{"Anvis2/lvlPackA.dir", Bytes(index.begin(), index.end())},
                  {"Anvis2/lvlPackA.dat", pattern(64, 5)},
                  {"Anvis2/lvlPackB.dir", Bytes{'n', 'o', ' ', 'l', 'f'}},
                  {"Anvis2/lvlPackB.dat", pattern(64, 6)}};
    testsupport::addLevelPack(spec, "C", {{"l11", pattern(32, 7)}, {"l12", pattern(48, 8)}});
    const testsupport::Iso iso = testsupport::makeIso(spec);
    put("levels.iso", iso.bytes, true);
    rt::loadFst();
    testing::internal::CaptureStderr();
    rt::loadLevelDirs();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("4 level resources in Anvis2/lvlPack*.dat\n"));

    auto fileAt = [&](const std::string& path) {
        for (const auto& f : iso.files)
            if (f.path == path) return f.offset;
        ADD_FAILURE() << path;
        return uint64_t(0);
    };
    const uint64_t a = fileAt("Anvis2/lvlPackA.dat");
    ASSERT_EQ(rt::s_levels.size(), 4u);
    EXPECT_EQ(rt::s_levels[0].start, a);
    EXPECT_EQ(rt::s_levels[0].end, a + 16);
    EXPECT_EQ(rt::s_levels[0].level, 2);
    EXPECT_EQ(rt::s_levels[1].start, a + 32);
    EXPECT_EQ(rt::s_levels[1].end, a + 64);
    EXPECT_EQ(rt::s_levels[1].level, 8);
    EXPECT_EQ(rt::s_levels[2].level, 11);
    EXPECT_EQ(rt::s_levels[3].level, 12);
    EXPECT_EQ(rt::s_levels[3].end - rt::s_levels[3].start, 48u);
}

// The steps run in order and build on the level left by the one before. The ranges are half open
// and overlap: 160 lies in both and gives the first, 5; 199 is still in the first and changes
// nothing; 200 is in the second alone and gives 7.
TEST_F(Boot, LevelFollowingPicksTheFirstResourceAndLogsOnlyChanges) {
    rt::s_levels = {{100, 200, 5}, {150, 250, 7}};
    EXPECT_EQ(rt::discLevel(), -1);
    struct Step {
        std::function<void()> act;
        int level;
        std::string log;
    } steps[] = {
        {[] { rt::discNoteRead(99); }, -1, ""},
        {[] { rt::discNoteRead(160); }, 5, "level l05 (a mission)\n"},
        {[] { rt::discNoteRead(199); }, 5, ""},
        {[] { rt::discNoteRead(200); }, 7, "level l07 (a mission)\n"},
        {[] { rt::discSetLevel(22); }, 22, "level l22 (the front end: title and menus)\n"},
        {[] { rt::discSetLevel(19); }, 19, "level l19 (a hangar: SELECT CRAFT)\n"},
        {[] { rt::discSetLevel(30); }, 30, "level l30 (not seen in a test yet)\n"},
        {[] { rt::discSetLevel(-1); }, -1, ""},
    };
    for (const Step& s : steps) {
        testing::internal::CaptureStderr();
        s.act();
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rt::discLevel(), s.level);
        // An empty expectation needs an exact match, as HasSubstr would find an empty string in
        // any output.
        if (s.log.empty()) EXPECT_EQ(log, "");
        else EXPECT_THAT(log, HasSubstr("level ] " + s.log));
    }
    // The table is global, so it is emptied here; the last step has already put the level back to
    // the -1 expected at the start.
    rt::s_levels.clear();
}

// The addresses follow from the FST's maximum size: 0x81800000 - 0x1234 = 0x817FEDCC, rounded down
// to 32 bytes, puts the FST at 0x817FEDC0. The 0x2000 bytes from disc offset 0x440 go directly
// below it, at 0x817FCDC0, which is also the upper end of the arena.
TEST_F(Boot, BootPlacesTheExecutableTablesAndLowMemoryGlobals) {
    IsoSpec spec = discOf("GKVE52");
    const Bytes text = pattern(0x300, 9), data = pattern(0x41, 10);
    spec.dol = makeDol({{0x80003100, text}, {0x80400000, data}}, 0x80003100, 0x80400100, 0x1000);
    spec.files = {{"a.bin", pattern(16, 11)}};
    testsupport::Iso iso = testsupport::makeIso(spec);
    testsupport::putBe32(iso.bytes, 0x42C, 0x1234);
    put("boot.iso", iso.bytes, true);
    // bootDisc compares the disc's ID with the region's and exits on a mismatch, so the region has
    // to be set first.
    rt::g_region = &rt::g_region_GKVE52;
    testing::internal::CaptureStderr();
    EXPECT_EQ(rt::bootDisc(), 0x80003100u);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("boot  ] DOL entry 80003100, FST at 817FEDC0, arena high 817FCDC0\n"));

    auto guestEquals = [](uint32_t at, const uint8_t* bytes, size_t n) {
        return memcmp(rt::physPtr(at, uint32_t(n)), bytes, n) == 0;
    };
    EXPECT_TRUE(guestEquals(0x80003100, text.data(), text.size()));
    EXPECT_TRUE(guestEquals(0x80400000, data.data(), data.size()));
    EXPECT_TRUE(guestEquals(0x817FEDC0, iso.bytes.data() + iso.fstOffset, iso.fstSize));
    EXPECT_TRUE(guestEquals(0x817FCDC0, iso.bytes.data() + 0x440, 0x2000));
    EXPECT_TRUE(guestEquals(0x80000000, iso.bytes.data(), 0x20));
    const std::pair<uint32_t, uint32_t> words[] = {
        {0x80000020, 0x0D15EA5E}, {0x80000024, 1},          {0x80000028, 0x01800000}, {0x8000002C, 3},
        {0x80000030, 0},          {0x80000034, 0x817FCDC0}, {0x80000038, 0x817FEDC0}, {0x8000003C, 0x1234},
        {0x800000CC, 0},          {0x800000D0, 0x01000000}, {0x800000EC, 0x81800000}, {0x800000F0, 0x01800000},
        {0x800000F4, 0x817FCDC0}, {0x800000F8, 0x09A7EC80}, {0x800000FC, 0x1CF7C580},
    };
    for (const auto& [at, value] : words) EXPECT_EQ(rt::rd32(at), value) << std::hex << at;
}

// The upper bound is 0x81800000, 24 MiB above 0x80000000: 0x817FFF00 + 0x200 = 0x81800100 passes
// it. 0xFFFFFF00 + 0x200 wraps to 0x100 in 32 bits, so a test of the section's end alone would let
// that one through.
TEST_F(Boot, BootRefusesWhatDoesNotFitInGuestMainMemory) {
    // The threadsafe style starts the test program anew for each death test, so guest memory and
    // files are set up again in the child process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Bytes small = pattern(0x200, 1);
    auto disc = [&](Bytes dol, std::function<void(Bytes&)> patch = nullptr, const std::string& id = "GKVE52",
                    uint8_t revision = 0) {
        IsoSpec spec = discOf(id, revision);
        spec.dol = std::move(dol);
        Bytes b = testsupport::makeIso(spec).bytes;
        if (patch) patch(b);
        return b;
    };
    const Bytes goodDol = makeDol({{0x80003100, small}}, 0x80003100);
    struct Case {
        const char* name;
        Bytes image;
        std::string fatal;
    } cases[] = {
        {"another release", disc(goodDol, nullptr, "GKVP52"), "the disc changed: game ID GKVP52, not GKVE52"},
        {"revision 1", disc(goodDol, nullptr, "GKVE52", 1), "unsupported disc revision 1 \\(rev 0 is supported\\)"},
        {"past the end of main memory", disc(makeDol({{0x80003100, small}, {0x817FFF00, small}}, 0x80003100)),
         "DOL section 1 \\(817FFF00, 512 bytes\\) does not lie in guest main memory"},
        {"wrapping past 4 GiB", disc(makeDol({{0xFFFFFF00, small}}, 0x80003100)),
         "DOL section 0 \\(FFFFFF00, 512 bytes\\) does not lie in guest main memory"},
        {"below main memory", disc(makeDol({{0x7FFFFF00, small}}, 0x80003100)),
         "DOL section 0 \\(7FFFFF00, 512 bytes\\) does not lie in guest main memory"},
        {"BSS outside", disc(makeDol({{0x80003100, small}}, 0x80003100, 0x81000000, 0x01000000)),
         "the DOL's BSS range \\(81000000, 16777216 bytes\\) does not lie in guest main memory"},
        {"section past the disc's end",
         disc(goodDol, [](Bytes& b) { testsupport::putBe32(b, 0x2440, 0x7FFFFF00); }), "cannot read DOL section 0"},
        {"FST maximum too large", disc(goodDol, [](Bytes& b) { testsupport::putBe32(b, 0x42C, 0x01800000); }),
         "the FST's maximum size 25165824 does not leave room for it in guest main memory"},
        {"FST larger than its room", disc(goodDol, [](Bytes& b) {
             // A maximum of 0x20 puts the FST at 0x81800000 - 0x20 = 0x817FFFE0, where an actual
             // size of 0x100 no longer fits; both words are needed to get there.
             testsupport::putBe32(b, 0x428, 0x100);
             testsupport::putBe32(b, 0x42C, 0x20);
         }),
         "the FST \\(256 bytes at 817FFFE0\\) does not lie in guest main memory"},
    };
    // The text is matched as a regular expression, hence the escaped parentheses in the table. The
    // block runs in the child, so the region set there does not reach later tests.
    for (const Case& c : cases) {
        const std::string path = put("refused.iso", c.image);
        EXPECT_EXIT(
            {
                rt::discOpen(path);
                rt::g_region = &rt::g_region_GKVE52;
                rt::bootDisc();
            },
            ::testing::ExitedWithCode(1), "FATAL: " + c.fatal)
            << c.name;
    }
}

}  // namespace
