// The release record the translator writes: names, hook tables and the address map as the runtime's lookups read
// them, the weak fallback of a hook the runtime lacks, and the generator refusing tables the lookups would misread.
#include "rt/cpu.h"
#include "rt/memory.h"
#include "rt/region.h"
#include "rt/threads.h"
#include "tests/rt/interp_guest.h"
#include "tests/support/child_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <unistd.h>

namespace rt {
// Both regions are translations of the same guest program: runFlow loads one ELF and runs either
// of them on it. RTAB01 is the one with an address map and a hook that the runtime does not
// supply.
extern const RegionCode g_region_RTAB01;
extern const RegionCode g_region_RFLW01;
// RFLW01's hook (tests/rt/recomp_test_hook.cpp).
extern int s_testHookCalls;
}  // namespace rt

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

const std::string s_guestDir = CVN_GUEST_DIR;
// Guest address where run writes its result words. It lies 16 MB into the 32 MB that runFlow
// clears, so words of an earlier run cannot pass for new ones.
constexpr uint32_t kOut = 0x81000000;

// Switches the process-wide current region, dropping the old one first because a test may go from
// one region to the other. Lookups by address or name depend on this choice, so it comes before
// them.
void use(const rt::RegionCode& r) {
    rt::g_region = nullptr;
    rt::selectRegion(&r);
}

// Every test starts with guest memory set up and the flow program parsed, but not loaded: only
// runFlow copies it into guest memory. Tests that just read tables need its symbol addresses
// alone.
class RecompTables : public ::testing::Test {
protected:
    void SetUp() override {
        // The threadsafe style runs a death test's child as a new start of the test binary instead
        // of continuing in a bare fork. The child therefore goes through SetUp again before it
        // reaches the call that should exit.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        ASSERT_TRUE(rt::memInit());
        auto elf = guestelf::readElf(s_guestDir + "/recomp_flow.elf");
        ASSERT_TRUE(elf);
        elf_ = *elf;
    }

    // run(out) of a fresh copy of the program.
    std::vector<uint32_t> runFlow(const rt::RegionCode& r) {
        // Clears 0x80000000 up to 0x82000000, which takes in the stack and the output words. This
        // has to precede the load, or it would wipe the program just copied in.
        memset(rt::physPtr(0x80000000, 0x02000000), 0, 0x02000000);
        EXPECT_TRUE(guestelf::loadIntoGuest(elf_));
        use(r);
        rt::Ctx& ctx = rt::curCtx();
        ctx = rt::Ctx{};
        // The stack top is 1 MB below kOut and grows down, away from the results.
        ctx.gpr[1] = 0x80F00000;
        ctx.gpr[3] = kOut;
        ctx.lr = 0x80001230;
        rt::lookupFn(elf_.symbols["run"])(ctx);
        std::vector<uint32_t> words;
        // r3 goes in as the output address and comes back as the number of words written, so a
        // return of 3 reads 0x81000000, 0x81000004 and 0x81000008.
        for (uint32_t i = 0; i < ctx.gpr[3]; ++i) words.push_back(rt::rd32(kOut + 4 * i));
        return words;
    }

    guestelf::Elf elf_;
};

TEST_F(RecompTables, NamesAndHookTablesFollowTheRules) {
    const rt::RegionCode& r = rt::g_region_RTAB01;
    const uint32_t hooked = elf_.symbols["hooked"], leaf = elf_.symbols["leaf"];
    use(r);
    // A hooked address carries the hook's name, not the function list's; configured names stand beside it.
    EXPECT_STREQ(rt::symName(hooked), "WeakHook");
    EXPECT_STREQ(rt::symName(leaf), "Leaf");
    EXPECT_STREQ(rt::symName(elf_.symbols["run"]), "run") << "names from the function list are kept";
    // The symbol list has no count; an entry with a null name ends it. rfind with position 0
    // matches only at the start, so a name merely containing fn_ further on is accepted.
    for (const rt::SymEntry* s = r.syms; s->name; ++s)
        EXPECT_NE(std::string(s->name).rfind("fn_", 0), 0u) << "made-up names are not listed: " << s->name;
    // Looking at s[1].name keeps the end entry's address out of the comparison. The strict order
    // also rules out two names for one address.
    for (const rt::SymEntry* s = r.syms; s->name && s[1].name; ++s) EXPECT_LT(s->address, s[1].address);
    for (uint32_t i = 1; i < r.funcCount; ++i) EXPECT_LT(r.funcs[i - 1].address, r.funcs[i].address);
    ASSERT_NE(r.hleOrig[0].name, nullptr);
    EXPECT_STREQ(r.hleOrig[0].name, "WeakHook");
    // The same untouched translation is listed twice, by address in orig and by hook name in
    // hleOrig, and both entries must hold the same function.
    EXPECT_EQ(r.orig[0].address, hooked);
    EXPECT_EQ(r.orig[0].fn, r.hleOrig[0].fn);
    EXPECT_EQ(r.hleOrig[1].name, nullptr);
    // A call by address has to reach the forwarder, which picks hook or fallback, while origFn
    // still gives the game's own code by name.
    EXPECT_NE(rt::lookupFn(hooked), rt::origFn("WeakHook")) << "the table holds the forwarder";
}

TEST_F(RecompTables, AddressMapIsSearchable) {
    use(rt::g_region_RTAB01);
    ASSERT_EQ(rt::g_region_RTAB01.addrMapCount, 3u);
    EXPECT_EQ(rt::regionAddr(0x80001000), 0x80002000u);
    EXPECT_EQ(rt::regionAddr(0x80001004), 0x80002010u);
    EXPECT_EQ(rt::regionAddr(0x80400000), 0x80400100u);
    // This address falls between the mapped 80001004 and 80400000. The lookup must not settle for
    // the nearest entry below; it ends the process with status 1, which is why it runs in a child.
    EXPECT_EXIT(rt::regionAddr(0x80001008), testing::ExitedWithCode(1),
                HasSubstr("RTAB01: no counterpart of the USA address 80001008 (config/RTAB01/addrmap.txt"));
    use(rt::g_region_RFLW01);
    EXPECT_EQ(rt::regionAddr(0x80001008), 0x80001008u) << "a release without a map is the USA reference";
}

TEST_F(RecompTables, HookTheRuntimeLacksRunsTheGamesOwnCode) {
    // The counter is global and outlives a test, so it is zeroed before the one run that should
    // raise it.
    rt::s_testHookCalls = 0;
    const std::vector<uint32_t> withHook = runFlow(rt::g_region_RFLW01);
    EXPECT_EQ(rt::s_testHookCalls, 1);
    // Capture begins after the RFLW01 run, so the text holds only what the two RTAB01 runs print.
    // The second run's words are dropped; it is there to show that the message does not come
    // again.
    testing::internal::CaptureStderr();
    const std::vector<uint32_t> weak = runFlow(rt::g_region_RTAB01);
    runFlow(rt::g_region_RTAB01);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(weak, withHook) << "the fallback runs the untouched translation, as the test hook does";
    const std::string line = "hook WeakHook is not built: running the game's own code";
    ASSERT_THAT(err, HasSubstr(line));
    // The first and the last occurrence are at the same place only if the line occurs once.
    EXPECT_EQ(err.find(line), err.rfind(line)) << "said once";
    EXPECT_EQ(rt::s_testHookCalls, 1) << "RFLW01's hook is not RTAB01's";
}

// The generator itself on configs whose tables the runtime would misread.
TEST(RecompGenerator, RefusesTablesTheLookupsWouldMisread) {
    const fs::path dir = fs::path(testing::TempDir()) / "recomp_tables_refusals";
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto write = [&](const std::string& name, const std::string& text) {
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the generator opens it. An existing file is replaced.
        std::ofstream(dir / name) << text;
    };
    const struct {
        const char* what;
        const char* config;
        // Null means that no map file exists for the case; an empty string writes an empty one.
        const char* addrmap;
        const char* message;
    } cases[] = {
        {"map out of order", "id RBAD01\naddrmap m.txt\n", "80001004 1\n80001000 2\n",
         "address map out of order at USA address 80001000"},
        {"map repeats", "id RBAD01\naddrmap m.txt\n", "80001000 1\n80001000 2\n", "USA address 80001000 twice"},
        {"map line", "id RBAD01\naddrmap m.txt\n", "80001000\n", "m.txt:1: not a pair of addresses"},
        {"map missing", "id RBAD01\naddrmap none.txt\n", nullptr, "cannot open"},
        {"hook twice", "id RBAD01\nhook leaf Twice\nhook empty Twice\n", "", "hook Twice is bound twice"},
        {"name without name", "id RBAD01\nname leaf\n", "", "name without a name"},
        {"weak hook unbound", "id RBAD01\nhook leaf Leaf\nweak_hooks Leaf Other\n", "", "weak hook Other is no hook"},
    };
    for (const auto& c : cases) {
        write("r.cfg", c.config);
        if (c.addrmap) write("m.txt", c.addrmap);
        else fs::remove(dir / "m.txt");
        // Image and function list are the valid ones of the flow program, so a refusal can only
        // come from the config or its map.
        const auto run = testsupport::runChild(CVN_RECOMP_TOOL,
                                               {"--image", s_guestDir + "/recomp_flow.elf", "--config", (dir / "r.cfg").string(),
                                                "--out", (dir / "out").string(), "--functions", CVN_FLOW_FUNCTIONS},
                                               {}, dir);
        EXPECT_EQ(run.status, 1) << c.what;
        EXPECT_THAT(run.err, HasSubstr(c.message)) << c.what;
        // All cases share the out folder and nothing empties it between them, so tables written by
        // one case would fail the later ones too.
        EXPECT_FALSE(fs::exists(dir / "out" / "RBAD01_tables.cpp")) << c.what << ": nothing written";
    }
}

// The group files' compact text is their plain text (--plain) said shorter: through the preprocessor the two are
// the same code, token for token, but for the zero constants, which the compact text writes 0u.
TEST(RecompGenerator, CompactTextIsThePlainTextShorter) {
    // A folder of this run's own: another run of the test at the same time does not remove its files.
    const fs::path dir = fs::path(testing::TempDir()) / ("recomp_compact_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto slurp = [](const fs::path& path) {
        // A file that cannot be opened reads as an empty string.
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // The preprocessed text without its whitespace, the zeros said one way.
    auto tokens = [&](const fs::path& file) {
        // -P leaves out line markers, which would carry the differing paths of the two files. The
        // file's own folder is on the include path for headers generated beside it.
        const auto run = testsupport::runChild(CVN_CXX, {"-std=c++20", "-E", "-P", "-I", CVN_SOURCE_DIR, "-I",
                                                         file.parent_path().string(), file.string()},
                                               {}, dir);
        EXPECT_EQ(run.status, 0) << run.err;
        // The zeros are replaced while whitespace still separates the tokens: once "return 0x0u"
        // has become "return0x0u" there is no word boundary before the zero and the pattern would
        // miss it.
        std::string t = std::regex_replace(run.out, std::regex("\\b0x0u\\b"), "0u");
        t.erase(std::remove_if(t.begin(), t.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); }), t.end());
        return t;
    };
    const struct {
        const char* id;
        const char* image;
        const char* config;
        const char* functions;
    } programs[] = {
        {"RINT01", "interp_int.elf", "int.cfg", CVN_INT_FUNCTIONS},
        {"RFLW01", "recomp_flow.elf", "flow.cfg", CVN_FLOW_FUNCTIONS},
        {"RFPO01", "interp_fp.elf", "fp.cfg", CVN_FP_FUNCTIONS},
        {"GKVE52", "e2e_threads_fp.elf", "testrel.cfg", CVN_TESTREL_FUNCTIONS},
    };
    // Every short form the compact text uses (rt/recomp_support.h) is in these programs' text, so that each is
    // checked against the plain text it stands for.
    const char* const forms[] = {"CVN_HS(", "CVN_HU(", "CVN_CS(", "CVN_CU(", "CVN_REC(", "CVN_SK(", "CVN_BACK2(",
                                 "CVN_BACK(", "CVN_BACK0(", "CVN_SAFE(", "CVN_SAFE_IF(", "CVN_AROUND(", "CVN_SLW(",
                                 "CVN_SRW(", "CVN_RD(", "CVN_WR(", "CVN_RDX(", "CVN_WRX(", "CVN_SG(", "CVN_LG(",
                                 "CVN_SP(", "CVN_LP(", "CVN_SQ(", "CVN_LQ(", "CVN_SC(", "CVN_LC(", "CVN_K", "CVN_EQS(",
                                 "CVN_LTS(", "CVN_GTS(", "CVN_LAZY(", "CVN_SINGLE(",
                                 "CVN_XS(", "CVN_XU(", "CVN_XHS(", "CVN_XHU(", "CVN_EA(", "CVN_CALL(", "CVN_R1"};
    // Gathers the compact text of all programs, since a short form need only turn up in one of
    // them.
    std::string compactTexts;
    for (const auto& p : programs) {
        for (const char* form : {"compact", "plain"}) {
            // Two groups are asked for, which gives the _00 and _01 files compared below.
            std::vector<std::string> args = {"--image", s_guestDir + "/" + p.image, "--config",
                                             std::string(CVN_RECOMP_CONFIGS) + "/" + p.config, "--functions", p.functions,
                                             "--out", (dir / form / p.id).string(), "--groups", "2"};
            if (form == std::string("plain")) args.push_back("--plain");
            const auto run = testsupport::runChild(CVN_RECOMP_TOOL, args, {}, dir);
            ASSERT_EQ(run.status, 0) << p.id << " " << form << ": " << run.err;
        }
        for (const char* group : {"_00.cpp", "_01.cpp"}) {
            const fs::path compact = dir / "compact" / p.id / (std::string(p.id) + group);
            const fs::path plain = dir / "plain" / p.id / (std::string(p.id) + group);
            compactTexts += slurp(compact);
            // The strict comparison also catches output that was not written: two missing files
            // both read as empty, and 0 is not less than 0.
            EXPECT_LT(slurp(compact).size(), slurp(plain).size()) << compact << " is not shorter";
            const std::string a = tokens(compact), b = tokens(plain);
            // mismatch stops at the end of the shorter text. With "x=0u;" against "x=0u;y=1u;" it
            // returns 5, the whole length of the first, so the size check after it is needed to
            // notice the extra tail.
            const size_t differ = std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin();
            // The excerpts begin 200 characters before the difference, or at the start when it
            // comes earlier, which also keeps the unsigned subtraction from wrapping.
            EXPECT_EQ(differ, a.size()) << compact << " differs from the plain text at\n"
                                        << a.substr(differ > 200 ? differ - 200 : 0, 400) << "\n---\n"
                                        << b.substr(differ > 200 ? differ - 200 : 0, 400);
            EXPECT_EQ(a.size(), b.size()) << compact;
        }
    }
    for (const char* form : forms) EXPECT_THAT(compactTexts, HasSubstr(form)) << "no text says " << form;
    fs::remove_all(dir);
}

}  // namespace
