// Our own guest programs booted end to end from synthetic discs of every format by the program's start-up, all
// guest code interpreted and only the OS hooks bound; and the launcher's prepare mode over the same discs.
#include "tests/support/child_process.h"
#include "tests/support/disc_writers.h"
#include "tests/support/dol_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::Bytes;

namespace {

using testsupport::ChildRun;

// Each test writes synthetic disc images into a folder of its own, runs a real program on them as
// a child process and judges it by exit status and text. disc builds one ISO and wraps it in the
// wanted container, so the four formats carry the same game. boot runs the guest without graphics
// or sound and its log is read from stderr; the prepare test runs the main program, whose stdout
// is the protocol the launcher reads. Child processes are needed because a fatal report ends the
// program.
ChildRun run(const char* program, const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
             const fs::path& cwd) {
    return testsupport::runChild(program, args, env, cwd);
}

// makeWia writes RVZ by default, so plain WIA has to switch it off.
testsupport::WiaOptions wiaOnly() {
    testsupport::WiaOptions o;
    o.rvz = false;
    return o;
}

// Moves on by one character and not by the length of the match, so overlapping hits count: "aaa"
// holds "aa" twice.
size_t count(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
}

class BootRun : public ::testing::Test {
protected:
    void SetUp() override {
        // The process ID and the test name keep tests that run side by side out of each other's
        // folders.
        root = fs::temp_directory_path() / ("cvn_boot_run_" + std::to_string(getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // An aborted run with the same process ID may have left its folder behind.
        fs::remove_all(root);
        // The child's working directory, so anything it writes to a relative path is removed with
        // root.
        fs::create_directories(root / "work");
    }
    void TearDown() override { fs::remove_all(root); }

    // The guest program's DOL on a disc with a file or two and a level pack, written in one format.
    std::string disc(const std::string& program, const std::string& format, const std::string& id = "GKVE52") {
        testsupport::IsoSpec spec;
        spec.gameId = id;
        std::string error;
        // EXPECT and not ASSERT, because ASSERT returns void and this method returns a string. A
        // missing DOL is reported here and the test carries on.
        EXPECT_TRUE(testsupport::readFile(std::string(CVN_GUEST_DIR) + "/" + program + ".dol", spec.dol, error))
            << error;
        spec.files = {{"files/readme.txt", Bytes(100, 'r')}};
        // These two entries are the "2 level resources" the boot test looks for in the log; change
        // both together.
        testsupport::addLevelPack(spec, "A", {{"l03", Bytes(64, 3)}, {"l22", Bytes(32, 22)}});
        const Bytes iso = testsupport::makeIso(spec).bytes;
        // "iso" matches none of the branches below and goes out unwrapped, as would a misspelt
        // format.
        Bytes bytes = iso;
        if (format == "ciso") bytes = testsupport::makeCiso(iso, {});
        if (format == "wia") bytes = testsupport::makeWia(iso, wiaOnly());
        if (format == "rvz") bytes = testsupport::makeWia(iso, {});
        const fs::path p = root / (program + "_" + id + "." + format);
        EXPECT_TRUE(testsupport::writeFile(p.string(), bytes, error)) << error;
        return p.string();
    }
    ChildRun boot(const std::string& image, std::map<std::string, std::string> env = {}) {
        // Assigned after the caller's map is taken, so these three win over equal names in it.
        env["CVN_NO_GFX"] = "1";
        env["CVN_LOG_STDERR"] = "1";
        env["CVN_NO_AUDIO"] = "1";
        // root / "data" is only named here, not created, so the program starts without a data
        // folder.
        return run(CVN_TESTREL, {"--disc", image, "--data", (root / "data").string()}, env, root / "work");
    }
    fs::path root;
};

TEST_F(BootRun, TheGuestBootsReportsAndReturnsFromEveryImageFormat) {
    for (const char* format : {"iso", "ciso", "wia", "rvz"}) {
        const ChildRun r = boot(disc("boot_hello", format));
        EXPECT_EQ(r.status, 0) << format << "\n" << r.err;
        // Each line is searched for by itself, so their order is not checked. The FST line stops
        // short of the address, which this test leaves open.
        for (const char* line : {
                 "boot  ] release: USA (GKVE52), 5 recompiled functions",
                 "disc  ] 2 level resources in Anvis2/lvlPack*.dat\n",
                 "boot  ] DOL entry 80003100, FST at ",
                 "boot  ] 5 recompiled functions; jumping to 80003100 (_start)\n",
                 "game  ] boot hello: 3 reports, from the guest\n",
                 "game  ] boot hello:  3.14|ab  |Z|%|%q\n",
                 "audio ] AI sample rate converter check skipped (__AI_SRC_INIT)\n",
                 "game  ] boot hello: done\n",
                 "boot  ] the game returned from its entry point\n",
             })
            EXPECT_THAT(r.err, HasSubstr(line)) << format;
        // The report of a lone line feed logs nothing.
        EXPECT_EQ(count(r.err, "game  ] "), 3u) << format << "\n" << r.err;
        EXPECT_THAT(r.err, Not(HasSubstr("FATAL")));
    }
}

TEST_F(BootRun, AHaltedGameEndsWithTheFatalReport) {
    const ChildRun r = boot(disc("boot_halt", "rvz"));
    // Status 1 tells a halt from a game that returned, which gives 0.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr("game  ] boot halt: stopping\n"));
    // The caller's address is matched by its first digits only, so a small shift of the call
    // within the guest program does not matter.
    EXPECT_THAT(r.err, HasSubstr("] FATAL: the game halted (PPCHalt, called from 8000"));
    EXPECT_THAT(r.err, Not(HasSubstr("still running")));
}

TEST_F(BootRun, ADiscOfAnotherReleaseIsRefusedBeforeAnyGuestCodeRuns) {
    // The test program carries code for the USA release only; its other releases stop at the start-up's check.
    const ChildRun r = boot(disc("boot_hello", "iso", "GKVJ71"));
    // The DOL is the one that boots in the test above; only the game ID differs, so the refusal
    // rests on the ID alone.
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("FATAL: this build of Corvane carries no recompiled code for GKVJ71 (Japan)"));
    EXPECT_THAT(r.err, Not(HasSubstr("game  ]")));
}

// The whole of stdout is compared, so one extra line fails the test. All runs share one data
// folder, so later formats meet what the first one saved.
TEST_F(BootRun, PrepareModeOverEveryFormat) {
    const std::string data = (root / "data").string();
    for (const char* format : {"iso", "ciso", "wia", "rvz"}) {
        const std::string good = disc("boot_hello", format);
        ChildRun r = run(CVN_PROGRAM, {"--prepare", "--disc", good, "--data", data}, {}, root / "work");
        EXPECT_EQ(r.status, 0) << format << r.err;
        EXPECT_EQ(r.out, "progress 0.10 Checking your disc\nprogress 0.60 Saving your settings\nprogress 0.95 Ready\n");

        // Agrees with the USA ID in its first four characters, so a check of the region letter
        // alone would let it through.
        const std::string other = disc("boot_hello", format, "GKVE01");
        // Uses the joined --disc=path form, while the good disc is given as two arguments; both
        // spellings must work.
        r = run(CVN_PROGRAM, {"--prepare", "--disc=" + other, "--data", data}, {}, root / "work");
        EXPECT_EQ(r.status, 1) << format;
        EXPECT_EQ(r.out,
                  "progress 0.10 Checking your disc\nwrong-input disc This is Anvaris for another region (GKVE01); "
                  "this copy of Corvane runs GKVE52 (USA), GKVP52 (Europe) or GKVJ71 (Japan).\n");
    }
    // A game ID with a line break in it still gives one line, so the launcher never reads a forged one.
    const ChildRun split = run(CVN_PROGRAM, {"--prepare", "--disc", disc("boot_hello", "iso", "GKV\nprogress"), "--data", data},
                               {}, root / "work");
    // The ID field holds six bytes, so the text is cut to "GKV", the line feed and "pr". The line
    // feed is then shown as a question mark, which gives GKV?pr.
    EXPECT_EQ(split.status, 1);
    EXPECT_EQ(split.out, "progress 0.10 Checking your disc\nwrong-input disc This is Anvaris for another region (GKV?pr); "
                         "this copy of Corvane runs GKVE52 (USA), GKVP52 (Europe) or GKVJ71 (Japan).\n");
    const ChildRun r = run(CVN_PROGRAM, {"--prepare", "--data", data}, {}, root / "work");
    // A missing --disc ends with 2, apart from the 1 of a wrong disc, and prints no progress line.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
}

}  // namespace
