// The release records and their selection, the lookup arrays, the indirect call with its interpreter fallback,
// the untouched translations behind hooks, the USA address map and the code ranges. The releases here are small
// records of the tests' own, shaped like the generated ones.
#include "rt/cpu.h"
#include "rt/memory.h"
#include "rt/region.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using ::testing::HasSubstr;

// Each instantiation is a function of its own that leaves N in r3, so a test can tell which
// translation it got either by comparing pointers or, after a call, by reading the register.
template <uint32_t N>
void body(rt::Ctx& ctx) {
    ctx.gpr[3] = N;
}

// The bodies behind the two hooks. The tests compare pointers to them and do not run them, so the
// values in r3 only keep them apart from the body markers.
void osReportOrig(rt::Ctx& ctx) { ctx.gpr[3] = 0x0516; }
void printfOrig(rt::Ctx& ctx) { ctx.gpr[3] = 0x0517; }

// Both constants come back as text in the expected messages: caller() puts them in a context, and
// dispatch prints them as "80003100 (GameMain)" and "lr=80001234".
constexpr uint32_t kGameMain = 0x80003100;
constexpr uint32_t kCallerLr = 0x80001234;

// Out of order on purpose, with addresses on both sides of 0x80000000: the table is sorted unsigned.
const rt::FuncEntry kUsaFuncs[] = {
    {0x80003200, body<2>},   {0x7FC00010, body<11>}, {kGameMain, body<1>},  {0xC0001000, body<40>},
    {0x80203100, body<30>},  {0x7FC00000, body<10>}, {0x80004000, body<7>}, {0x80103100, body<20>},
};
// Ends at the entry with address 0. The GameMain entry supplies the name in the fatal message of
// an indirect call.
const rt::SymEntry kUsaSyms[] = {{kGameMain, "GameMain"}, {0x80004000, "OSReport"}, {0, nullptr}};
// Keyed by address, for lookupOrig. 80005000 is absent from kUsaFuncs, so finding it shows that
// this lookup does not go through the function table.
const rt::OrigEntry kUsaOrig[] = {{0x80004000, osReportOrig}, {0x80005000, printfOrig}, {0, nullptr}};
// The same two bodies keyed by hook name, for origFn; a null name ends the table.
const rt::HleOrigEntry kUsaHleOrig[] = {{"OSReport", osReportOrig}, {"printf", printfOrig}, {nullptr, nullptr}};
// Ranges are half open: 7FC000FF belongs to the first one, 7FC00100 does not. An all-zero pair
// ends the list.
const rt::CodeRange kUsaCode[] = {{0x7FC00000, 0x7FC00100}, {0x80003100, 0x80200000}, {0, 0}};
// The 8 has to follow the number of entries in kUsaFuncs. The null map with count 0 makes address
// translation the identity for this release.
const rt::RegionCode kUsa = {"GKVE52",    kUsaFuncs, 8, kUsaSyms, kUsaOrig, kUsaHleOrig, nullptr, 0,
                             kUsaCode};

// One function and five address pairs: the log line that SelectionNamesTheRunningRelease expects
// prints both counts.
const rt::FuncEntry kEurFuncs[] = {{kGameMain, body<1>}};
// Pairs of USA address and this release's address, ascending by the USA side. The shift differs
// from pair to pair (80095D00 goes down by 3168 hex, 800A0000 by 4000 hex, 80003100 stays), so no
// single offset could pass for the map.
const rt::AddrPair kEurMap[] = {{0x7FC00000, 0x7FC00040},
                                {0x80003100, 0x80003100},
                                {0x80095D00, 0x80092B98},
                                {0x800A0000, 0x8009C000},
                                {0xC0000000, 0xC0000010}};
// The null tables are part of the test: without hooks lookupOrig has to give null, and without
// code ranges inGameCode has to give false.
const rt::RegionCode kEur = {"GKVP52", kEurFuncs, 1, nullptr, nullptr, nullptr, kEurMap, 5, nullptr};

// The USA address is one that kEurMap has too, with another target, so a map left over from the
// previous release would show.
const rt::AddrPair kJpnMap[] = {{0x80095D00, 0x80092BD8}};
// No functions at all: selecting this release has to work with a null table and leave no clusters.
const rt::RegionCode kJpn = {"GKVJ71", nullptr, 0, nullptr, nullptr, nullptr, kJpnMap, 1, nullptr};

class Region : public ::testing::Test {
protected:
    // In the threadsafe style a death test starts the test program again and runs the test up to
    // the dying statement, so a use() before EXPECT_EXIT also takes effect in the child. Clearing
    // the release keeps each test independent of the one before.
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        rt::g_region = nullptr;
    }

    // Selects the release as start-up does; a test may select another afterwards.
    static void use(const rt::RegionCode& region) {
        // selectRegion exits when a release is running already, so the old one has to go first.
        // Selecting also builds the lookup arrays, which is why the tests need no tableInit of
        // their own.
        rt::g_region = nullptr;
        rt::selectRegion(&region);
    }

    // A zeroed context with just the two fields that dispatch reports: the last function entered
    // and the return address.
    static rt::Ctx caller() {
        rt::Ctx ctx{};
        ctx.lastEntry = kGameMain;
        ctx.lr = kCallerLr;
        return ctx;
    }
};

// Copies the ranges into pairs, which can be compared as a whole and are printed when a comparison
// fails.
std::vector<std::pair<uint32_t, uint32_t>> clusters() {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const rt::CodeRange& r : rt::tableClusters()) out.emplace_back(r.start, r.end);
    return out;
}

TEST_F(Region, FindRegionMatchesTheWholeId) {
    struct Case {
        const char* id;
        const rt::RegionCode* record;
        const char* name;
    };
    // The misses are near ones: a character short, a character long, lower case and a trailing
    // space. A prefix match or a match that ignores case would accept some of them.
    const Case cases[] = {
        {"GKVE52", &rt::g_region_GKVE52, "USA"}, {"GKVP52", &rt::g_region_GKVP52, "Europe"},
        {"GKVJ71", &rt::g_region_GKVJ71, "Japan"}, {"GKVE5", nullptr, ""},
        {"GKVE521", nullptr, ""},                  {"gkve52", nullptr, ""},
        {"", nullptr, ""},                         {"GKVP52 ", nullptr, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rt::findRegion(c.id), c.record) << c.id;
        // EXPECT_STREQ tells a null pointer from "", so the name of an unknown id has to be an
        // empty string that can be printed as it is.
        EXPECT_STREQ(rt::regionName(c.id), c.name) << c.id;
    }
    EXPECT_EQ(rt::regionList(), "GKVE52 (USA), GKVP52 (Europe) or GKVJ71 (Japan)");
}

TEST_F(Region, SelectionNamesTheRunningRelease) {
    // Before any selection the id is an empty string, not null, and the release does not count as
    // the USA one.
    EXPECT_STREQ(rt::regionId(), "");
    EXPECT_FALSE(rt::regionUsa());
    testing::internal::CaptureStderr();
    use(kEur);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("release: Europe (GKVP52), 1 recompiled functions, 5 addresses translated\n"));
    EXPECT_EQ(rt::g_region, &kEur);
    EXPECT_STREQ(rt::regionId(), "GKVP52");
    EXPECT_FALSE(rt::regionUsa());
    use(kUsa);
    EXPECT_TRUE(rt::regionUsa());
}

TEST_F(Region, SelectingTwiceIsFatal) {
    use(kUsa);
    // The statement runs in the child process, so the parent still has kUsa selected afterwards.
    EXPECT_EXIT(rt::selectRegion(&kEur), testing::ExitedWithCode(1),
                HasSubstr("FATAL: selectRegion: GKVE52 is running already"));
}

TEST_F(Region, LookupsThatNeedAReleaseAreFatalBeforeOne) {
    EXPECT_EXIT(rt::tableInit(), testing::ExitedWithCode(1), HasSubstr("FATAL: tableInit before selectRegion"));
    EXPECT_EXIT(rt::regionAddr(0x80095D00), testing::ExitedWithCode(1),
                HasSubstr("FATAL: game address 80095D00 asked for before the release is known"));
    // This lookup may answer false for an unmapped address, but without a release it has no map to
    // ask and exits like regionAddr.
    EXPECT_EXIT(rt::regionAddrKnown(0x80095D04, nullptr), testing::ExitedWithCode(1),
                HasSubstr("FATAL: game address 80095D04 asked for before the release is known"));
    EXPECT_EXIT(rt::origFn("OSReport"), testing::ExitedWithCode(1),
                HasSubstr("FATAL: hook OSReport called before the release is known"));
    // The exception among these lookups: it answers false instead of exiting.
    EXPECT_FALSE(rt::inGameCode(0x80003100));
}

TEST_F(Region, TableInitCutsClustersAtGapsOfOneMebibyte) {
    // Each expected end is the start of the cluster's last function plus 4, one instruction:
    // 7FC00010 gives 7FC00014.
    use(kUsa);
    // 80103100 is 0xFFF00 past 80003200 and stays in its cluster; 80203100 is exactly 1 MiB further and starts one.
    const std::vector<std::pair<uint32_t, uint32_t>> want = {
        {0x7FC00000, 0x7FC00014}, {0x80003100, 0x80103104}, {0x80203100, 0x80203104}, {0xC0001000, 0xC0001004}};
    EXPECT_EQ(clusters(), want);
    // With no functions in the new release, any cluster still listed would be one of kUsa's.
    use(kJpn);
    EXPECT_TRUE(clusters().empty()) << "a second build starts afresh";
}

TEST_F(Region, LookupFnFindsOnlyFunctionStarts) {
    use(kUsa);
    struct Case {
        uint32_t addr;
        rt::GuestFn fn;
    };
    // The misses cover an address inside a cluster that starts no function (80003104), misaligned
    // ones, the first address past a cluster (7FC00014), one just below (7FBFFFFC) and the gaps
    // between clusters. C0001001 must not be rounded down to the function at C0001000.
    const Case cases[] = {
        {0x7FC00000, body<10>}, {0x7FC00010, body<11>}, {0x80003100, body<1>},  {0x80103100, body<20>},
        {0x80203100, body<30>}, {0xC0001000, body<40>}, {0x80003104, nullptr},  {0x80003102, nullptr},
        {0x7FC00014, nullptr},  {0x7FBFFFFC, nullptr},  {0x80203104, nullptr},  {0x00000000, nullptr},
        {0xC0001001, nullptr},  {0xFFFFFFFC, nullptr},  {0x7FE00000, nullptr},  {0x80150000, nullptr},
    };
    for (const Case& c : cases) EXPECT_EQ(rt::lookupFn(c.addr), c.fn) << std::hex << c.addr;
}

TEST_F(Region, DispatchRunsTheTranslationAndReturns) {
    use(kUsa);
    struct Case {
        uint32_t addr, marker;
    };
    // Every entry of kUsaFuncs with its marker, so each cluster is reached, and its first and last
    // functions too.
    const Case cases[] = {{0x7FC00000, 10}, {0x7FC00010, 11}, {kGameMain, 1},   {0x80003200, 2},
                          {0x80103100, 20}, {0x80203100, 30}, {0xC0001000, 40}, {0x80004000, 7}};
    for (const Case& c : cases) {
        rt::Ctx ctx = caller();
        rt::dispatch(ctx, c.addr);
        EXPECT_EQ(ctx.gpr[3], c.marker) << std::hex << c.addr;
    }
}

TEST_F(Region, DispatchWithoutATranslationInterpretsInsideGuestMemory) {
    use(kUsa);
    // Mid-function, misaligned, between two clusters, and the edges of the window, MEM1 and its mirror: each
    // reaches the interpreter (what the code there then does is the interpreter's business).
    const uint32_t inside[] = {0x80003104, 0x80003102, 0x7FC00008, 0x7E000000, 0x81FFFFFC, 0xC0000000,
                               0xC1FFFFFC, 0xC0001002, 0x7FE00000, 0x80150000};
    for (uint32_t addr : inside) {
        SCOPED_TRACE(addr);
        char want[96];
        snprintf(want, sizeof want, "interpreting code at %08X (no recompiled function; lr %08X)", addr, kCallerLr);
        // Any exit status will do, because the interpreter may end the process itself or come back
        // to _exit(0); the message on stderr decides. Guest memory is set up in the child, since
        // the interpreter has to read code from it.
        EXPECT_EXIT(
            {
                rt::memInit();
                rt::Ctx ctx = caller();
                rt::dispatch(ctx, addr);
                _exit(0);
            },
            [](int) { return true; }, HasSubstr(want));
    }
}

TEST_F(Region, DispatchOutsideMemoryIsFatal) {
    use(kUsa);
    // Includes the nearest words outside the edges tried above: 7DFFFFFC below 7E000000, 82000000
    // after 81FFFFFC, C2000000 after C1FFFFFC. Low addresses such as 00000060 are outside too.
    const uint32_t outside[] = {0x82000000, 0x00000000, 0x7DFFFFFC, 0xC2000000, 0xE0000000, 0x00000060, 0xFFFFFFFC};
    for (uint32_t addr : outside) {
        SCOPED_TRACE(addr);
        char want[128];
        snprintf(want, sizeof want, "FATAL: indirect call to %08X, outside memory (from 80003100 (GameMain), lr=80001234)",
                 addr);
        // No memInit here: the address has to be refused before guest memory is touched.
        EXPECT_EXIT(
            {
                rt::Ctx ctx = caller();
                rt::dispatch(ctx, addr);
            },
            testing::ExitedWithCode(1), HasSubstr(want));
    }
}

TEST_F(Region, RegionAddrMapsUsaAddresses) {
    struct Case {
        const rt::RegionCode* region;
        uint32_t usa, want;
    };
    // The first, middle and last pairs of kEurMap are all looked up. 12345678 is no address of the
    // small USA record, yet it comes back unchanged, as that release has no map to miss.
    const Case cases[] = {
        {&kUsa, 0x80095D00, 0x80095D00}, {&kUsa, 0x12345678, 0x12345678}, {&kEur, 0x80095D00, 0x80092B98},
        {&kEur, 0x7FC00000, 0x7FC00040}, {&kEur, 0x80003100, 0x80003100}, {&kEur, 0x800A0000, 0x8009C000},
        {&kEur, 0xC0000000, 0xC0000010}, {&kJpn, 0x80095D00, 0x80092BD8},
    };
    for (const Case& c : cases) {
        use(*c.region);
        SCOPED_TRACE(c.region->id);
        EXPECT_EQ(rt::regionAddr(c.usa), c.want) << std::hex << c.usa;
        uint32_t out = 0;
        EXPECT_TRUE(rt::regionAddrKnown(c.usa, &out));
        EXPECT_EQ(out, c.want);
        // A null out pointer is allowed and asks only whether the address is mapped.
        EXPECT_TRUE(rt::regionAddrKnown(c.usa, nullptr));
    }
}

TEST_F(Region, UsaAddressWithoutCounterpart) {
    use(kEur);
    // A pair covers its own address alone: 80095D04 and 80095CFC lie 4 bytes either side of a
    // mapped one and still miss. The others fall before the first pair, after the last or far from
    // any.
    for (uint32_t usa : {0x80095D04u, 0x00000000u, 0x7FBFFFFCu, 0xFFFFFFFCu, 0x80095CFCu}) {
        uint32_t out = 0xAAAAAAAA;
        EXPECT_FALSE(rt::regionAddrKnown(usa, &out)) << std::hex << usa;
        EXPECT_EQ(out, 0xAAAAAAAAu) << "out is left alone";
    }
    EXPECT_EXIT(rt::regionAddr(0x80095D04), testing::ExitedWithCode(1),
                HasSubstr("FATAL: GKVP52: no counterpart of the USA address 80095D04 (config/GKVP52/addrmap.txt, "
                          "tools/region_match)"));
}

TEST_F(Region, HooksReachTheirUntouchedTranslations) {
    use(kUsa);
    EXPECT_EQ(rt::origFn("OSReport"), osReportOrig);
    EXPECT_EQ(rt::origFn("printf"), printfOrig);
    EXPECT_EQ(rt::lookupOrig(0x80004000), osReportOrig);
    EXPECT_EQ(rt::lookupOrig(0x80005000), printfOrig);
    EXPECT_EQ(rt::lookupOrig(kGameMain), nullptr);
    EXPECT_EQ(rt::lookupOrig(0), nullptr) << "the terminator is not an entry";
    EXPECT_EQ(rt::lookupFn(0x80004000), body<7>) << "the function table holds the hook's forwarder";
    for (const char* name : {"RealMode", "OSRepor", "OSReportX", "osreport", ""}) {
        // The newline closes the name; without it the text wanted for OSRepor would also match a
        // message about OSReport.
        const std::string want = std::string("FATAL: GKVE52: no translated body for the hook ") + name + "\n";
        EXPECT_EXIT(rt::origFn(name), testing::ExitedWithCode(1), HasSubstr(want)) << name;
    }
    use(kEur);
    EXPECT_EQ(rt::lookupOrig(0x80004000), nullptr) << "a release without hooks";
}

TEST_F(Region, InGameCodeFollowsTheCodeRanges) {
    use(kUsa);
    struct Case {
        uint32_t addr;
        bool in;
    };
    // Each range is tried at its first and last byte and one byte beyond either side.
    const Case cases[] = {{0x7FC00000, true},  {0x7FC000FF, true},  {0x7FC00100, false}, {0x7FBFFFFF, false},
                          {0x80003100, true},  {0x801FFFFF, true},  {0x80200000, false}, {0x800030FF, false},
                          {0x00000000, false}, {0xFFFFFFFF, false}};
    for (const Case& c : cases) EXPECT_EQ(rt::inGameCode(c.addr), c.in) << std::hex << c.addr;
    use(kEur);
    EXPECT_FALSE(rt::inGameCode(0x80003100)) << "no code ranges";
}

// Every USA address the runtime and the hooks hand to regionAddr is one of the named list, and each other release
// maps it in its address map or README names it among that release's addresses not yet known (and no other).
TEST(ReleaseAddresses, EachReleaseMapsEveryAddressTheRuntimeAsksForOrReadmeSaysItIsNotKnown) {
    const std::string source = CVN_SOURCE_DIR;
    // A file that cannot be opened gives an empty string, which the assertions on the map and on
    // the README heading then turn into a failure.
    auto slurp = [](const std::string& path) {
        std::ifstream f(path);
        std::stringstream text;
        text << f.rdbuf();
        return text.str();
    };
    const std::string readme = slurp(source + "/README.md");
    for (const char* id : {"GKVP52", "GKVJ71"}) {
        SCOPED_TRACE(id);
        std::set<uint32_t> mapped;
        std::istringstream map(slurp(source + "/config/" + id + "/addrmap.txt"));
        for (std::string line; std::getline(map, line);) {
            if (line.empty() || line[0] == '#') continue;
            // The first eight characters of a map line are the USA address in hex; the rest is not
            // read here. A line that does not start with a hex number makes stoul throw and fails
            // the test.
            mapped.insert(uint32_t(std::stoul(line.substr(0, 8), nullptr, 16)));
        }
        ASSERT_FALSE(mapped.empty());
        const std::string head = std::string("- `") + id + "` lacks: ";
        const size_t at = readme.find(head);
        ASSERT_NE(at, std::string::npos) << head;
        // Just the one README line of this release, so an address listed for the other release
        // does not count.
        const std::string unknown = readme.substr(at, readme.find('\n', at) - at);
        for (uint32_t usa : rt::usa::kAll) {
            char hex[9];
            snprintf(hex, sizeof hex, "%08X", usa);
            // The two conditions have to differ, so an address both mapped and listed as unknown
            // fails, and so does one that is neither. The search is for upper-case digits, so the
            // README has to write them that way.
            EXPECT_NE(mapped.count(usa) != 0, unknown.find(hex) != std::string::npos) << hex;
        }
    }
    // No call of the runtime names an address of its own: each takes one of the list by name.
    const std::regex literal(R"(regionAddr(Known)?\(\s*0x)");
    for (const auto& e : std::filesystem::recursive_directory_iterator(source + "/rt")) {
        const std::string path = e.path().string();
        if (!e.is_regular_file() || path.find("/generated/") != std::string::npos) continue;
        const std::string text = slurp(path);
        EXPECT_FALSE(std::regex_search(text, literal)) << path;
    }
}

}  // namespace
