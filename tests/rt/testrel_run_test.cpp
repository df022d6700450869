// The translated test release end to end: our guest threads program, translated at build time as the USA release,
// booted from a synthetic disc by the program's start-up. It must report what the same program reports when it is
// interpreted (corvane_e2e_testrel), end the same way, and run without the interpreter; the program without that
// code refuses the same disc.
#include "tests/rt/interp_guest.h"
#include "tests/support/child_process.h"
#include "tests/support/disc_writers.h"
#include "tests/support/dol_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using testsupport::ChildRun;

constexpr const char* kProgram = "e2e_threads_fp";

// The text after each line's tag, in order.
std::vector<std::string> tagged(const std::string& log, const std::string& tag) {
    std::vector<std::string> lines;
    for (size_t at = log.find(tag); at != std::string::npos; at = log.find(tag, at + 1)) {
        const size_t from = at + tag.size(), end = log.find('\n', from);
        lines.push_back(log.substr(from, end == std::string::npos ? std::string::npos : end - from));
    }
    return lines;
}

std::vector<std::string> gameLines(const std::string& log) { return tagged(log, "game  ] "); }

size_t count(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
}

std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class TestrelRun : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("cvn_testrel_run_" + std::to_string(getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root / "work");
        auto elf = guestelf::readElf(std::string(CVN_GUEST_DIR) + "/" + kProgram + ".elf");
        ASSERT_TRUE(elf);
        symbols = elf->symbols;
    }
    void TearDown() override { fs::remove_all(root); }

    // The guest program's DOL on an image of the USA release, in one of the formats.
    std::string disc(const std::string& format = "iso") {
        testsupport::IsoSpec spec;
        std::string error;
        EXPECT_TRUE(testsupport::readFile(std::string(CVN_GUEST_DIR) + "/" + kProgram + ".dol", spec.dol, error))
            << error;
        const testsupport::Bytes iso = testsupport::makeIso(spec).bytes;
        testsupport::Bytes bytes = iso;
        testsupport::WiaOptions wia;
        wia.rvz = false;
        if (format == "ciso") bytes = testsupport::makeCiso(iso, {});
        if (format == "wia") bytes = testsupport::makeWia(iso, wia);
        if (format == "rvz") bytes = testsupport::makeWia(iso, {});
        const fs::path p = root / (std::string(kProgram) + "." + format);
        EXPECT_TRUE(testsupport::writeFile(p.string(), bytes, error)) << error;
        return p.string();
    }
    // One program on the disc with exactly this environment (plus PATH and HOME), standard error captured.
    ChildRun boot(const char* program, const std::string& image, std::map<std::string, std::string> env = {}) {
        env["CVN_NO_GFX"] = "1";
        env["CVN_LOG_STDERR"] = "1";
        env["CVN_NO_AUDIO"] = "1";
        return testsupport::runChild(program, {"--disc", image, "--data", (root / "data").string()}, env,
                                     root / "work");
    }
    uint32_t at(const char* name) {
        EXPECT_TRUE(symbols.count(name)) << name;
        return symbols[name];
    }
    fs::path root;
    std::map<std::string, uint32_t> symbols;
};

TEST_F(TestrelRun, TheTranslatedProgramReportsWhatTheInterpretedOneDoesWithoutTheInterpreter) {
    const std::string image = disc();
    // With CVN_INTERP_LOG every entry into the interpreter is logged, not only the first.
    const ChildRun translated = boot(CVN_TESTREL_TRANSLATED, image, {{"CVN_INTERP_LOG", "1"}});
    const ChildRun interpreted = boot(CVN_TESTREL_INTERPRETED, image, {{"CVN_INTERP_LOG", "1"}});
    EXPECT_EQ(translated.status, 0) << translated.err;
    EXPECT_EQ(interpreted.status, 0) << interpreted.err;

    // Queue order main, A, F, S as in the threads program; the worker's values with their bits.
    const std::vector<std::string> lines = gameLines(translated.err);
    EXPECT_THAT(lines,
                ElementsAre("threads: main", "threads: A0", "fp: zeta2 1.643934566682 3ffa4d8e550a9466",
                            "threads: S spins", "threads: main", "threads: A1",
                            "fp: sqrt2 1.414213562373095 3ff6a09e667f3bcc", "threads: S preempted", "threads: main",
                            "threads: A2", "fp: harmonic 7.485478 int -1643 mixed -2699.570279495 c0a51723fbac8ce6",
                            "fp: residual -3.546046e-16 bcb98d4d0da05570", "threads: main",
                            "threads: done, 0 register faults, 1 decrementer interrupts"))
        << translated.err;
    EXPECT_EQ(lines, gameLines(interpreted.err)) << interpreted.err;
    for (const ChildRun* r : {&translated, &interpreted}) {
        EXPECT_THAT(r->err, HasSubstr("boot  ] the game returned from its entry point\n"));
        EXPECT_THAT(r->err, Not(HasSubstr("FATAL")));
    }

    // Every function of the program is translated, and the interpreter never runs; the interpreted build shows
    // what its use looks like.
    const std::string report = slurp(std::string(CVN_RECOMP_OUT) + "/GKVE52_report.txt");
    EXPECT_THAT(report, Not(HasSubstr("left to the interpreter"))) << report;
    size_t functions = 0;
    std::istringstream list(slurp(std::string(CVN_RECOMP_OUT) + "/GKVE52_functions.txt"));
    for (std::string line; std::getline(list, line);) functions += !line.empty() && line[0] != '#';
    EXPECT_GE(functions, 20u);
    char boot[96], summary[64];
    snprintf(boot, sizeof boot, "boot  ] release: USA (GKVE52), %zu recompiled functions", functions);
    snprintf(summary, sizeof summary, "%zu functions, %zu translated,", functions, functions);
    EXPECT_THAT(report, HasSubstr(summary)) << report;
    EXPECT_THAT(translated.err, HasSubstr(boot));
    EXPECT_THAT(translated.err, Not(HasSubstr("interp] ")));
    EXPECT_THAT(interpreted.err, HasSubstr("interp] interpreting code at "));
}

TEST_F(TestrelRun, EveryImageFormatBootsTheTranslatedProgram) {
    const std::vector<std::string> reference = gameLines(boot(CVN_TESTREL_TRANSLATED, disc("iso")).err);
    ASSERT_FALSE(reference.empty());
    for (const char* format : {"ciso", "wia", "rvz"}) {
        const ChildRun r = boot(CVN_TESTREL_TRANSLATED, disc(format));
        EXPECT_EQ(r.status, 0) << format << "\n" << r.err;
        EXPECT_THAT(r.err, HasSubstr("boot  ] DOL entry 80003100, FST at ")) << format;
        EXPECT_EQ(gameLines(r.err), reference) << format;
        EXPECT_THAT(r.err, HasSubstr("boot  ] the game returned from its entry point\n")) << format;
    }
}

TEST_F(TestrelRun, TheEntryTraceShowsTranslatedFunctionsAndTheHooksUseOfTheirUntouchedBodies) {
    // CVN_LOGFN logs the entries of these functions, which only translated code reports.
    const char* names[] = {"worker", "spinner", "DecrementerHandler", "OSInitContext", "OSSaveContext",
                           "OSLoadContext", "OSReport"};
    std::string list;
    for (const char* n : names) {
        char a[12];
        snprintf(a, sizeof a, "%s%08X", list.empty() ? "" : ",", at(n));
        list += a;
    }
    const ChildRun r = boot(CVN_TESTREL_TRANSLATED, disc(), {{"CVN_LOGFN", list}});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> calls = tagged(r.err, "call  ] ");
    auto entries = [&](const char* name, const char* args) {
        char head[64];
        snprintf(head, sizeof head, "%08X (%s)(%s", at(name), name, args);
        size_t n = 0;
        for (const std::string& c : calls) n += c.rfind(head, 0) == 0;
        return n;
    };
    // The thread functions with their arguments, the decrementer's handler with the exception number.
    EXPECT_EQ(entries("worker", "r3=00000001"), 1u) << r.err;
    EXPECT_EQ(entries("spinner", "r3=00000002"), 1u) << r.err;
    EXPECT_EQ(entries("DecrementerHandler", "r3=00000008"), 1u) << r.err;
    // The context hooks run the untouched translation of the initialisation, once per thread, and of the save,
    // once per yield (main 4, A 3, F 2); never the load's. The report's hook does not run the guest's body.
    EXPECT_EQ(entries("OSInitContext", "r3="), 3u) << r.err;
    EXPECT_EQ(entries("OSSaveContext", "r3="), 9u) << r.err;
    EXPECT_EQ(entries("OSLoadContext", "r3="), 0u) << r.err;
    EXPECT_EQ(entries("OSReport", "r3="), 0u) << r.err;
    EXPECT_EQ(calls.size(), 15u) << r.err;
    EXPECT_EQ(count(r.err, "game  ] "), 14u) << r.err;
}

// The config's save-context and idle-loop lines are what make the thread switch work: translated without them,
// the scheduler's call of OSSaveContext leaves no resume point, and the first switch back to a saved thread ends
// the run.
TEST_F(TestrelRun, WithoutTheSchedulerSitesTheFirstSwitchBackEndsTheRun) {
    const ChildRun r = boot(CVN_TESTREL_NOSITES, disc());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr("] FATAL: context "));
    EXPECT_THAT(r.err, HasSubstr(" was saved without a resume point"));
    EXPECT_THAT(r.err, Not(HasSubstr("threads: done")));
    const std::string with = slurp(std::string(CVN_RECOMP_OUT) + "/GKVE52_00.cpp") +
                             slurp(std::string(CVN_RECOMP_OUT) + "/GKVE52_01.cpp");
    const std::string without = slurp(std::string(CVN_RECOMP_OUT) + "_nosites/GKVE52_00.cpp") +
                                slurp(std::string(CVN_RECOMP_OUT) + "_nosites/GKVE52_01.cpp");
    for (const char* site : {"rt_setjmp(&resume)", "rt::idleWait(ctx, "}) {
        EXPECT_THAT(with, HasSubstr(site));
        EXPECT_THAT(without, Not(HasSubstr(site)));
    }
}

TEST_F(TestrelRun, TheProgramWithoutTranslatedCodeRefusesTheSameDisc) {
    const ChildRun r = boot(CVN_PROGRAM, disc());
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("] FATAL: this build of Corvane carries no recompiled code for GKVE52 (USA): it can "
                                 "check discs but not run them"));
    EXPECT_THAT(r.err, Not(HasSubstr("game  ]")));
}

}  // namespace
