// Our own guest programs booted end to end from synthetic discs, all guest code interpreted but the hooks of the
// test release: guest threads, DVD reads; each checked by what it reports and how the run ends.
#include "tests/support/child_process.h"
#include "tests/support/disc_writers.h"
#include "tests/support/dol_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using testsupport::Bytes;

namespace {

using testsupport::ChildRun;

// The test release with exactly this environment (plus PATH and HOME), standard error captured.
ChildRun run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, const fs::path& cwd) {
    return testsupport::runChild(CVN_E2E_TESTREL, args, env, cwd);
}

// The guest's reports in order: the text after the log's "game  ] " tag, one per line.
std::vector<std::string> gameLines(const std::string& log) {
    std::vector<std::string> lines;
    const std::string tag = "game  ] ";
    for (size_t at = log.find(tag); at != std::string::npos; at = log.find(tag, at + 1)) {
        const size_t from = at + tag.size(), end = log.find('\n', from);
        lines.push_back(log.substr(from, end == std::string::npos ? std::string::npos : end - from));
    }
    return lines;
}

// What the test release's command tap logged (CVN_E2E_GX_TAP): one command per line, bytes in hex, without the
// one-byte NOPs that pad bursts.
std::vector<std::string> sinkLines(const std::string& log) {
    std::vector<std::string> lines;
    const std::string tag = "gx    ] sink ";
    for (size_t at = log.find(tag); at != std::string::npos; at = log.find(tag, at + 1)) {
        const size_t from = at + tag.size(), end = log.find('\n', from);
        std::string line = log.substr(from, end == std::string::npos ? std::string::npos : end - from);
        if (line != "00") lines.push_back(std::move(line));
    }
    return lines;
}

std::string hex(const Bytes& b) {
    std::string s;
    char two[3];
    for (size_t i = 0; i < b.size(); ++i) {
        snprintf(two, sizeof two, "%02X", b[i]);
        if (i) s += ' ';
        s += two;
    }
    return s;
}

void be32(Bytes& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}

Bytes cpLoad(uint8_t reg, uint32_t v) {
    Bytes b{0x08, reg};
    be32(b, v);
    return b;
}

Bytes bpLoad(uint8_t reg, uint32_t v) { return {0x61, reg, uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

Bytes xfLoad(uint16_t address, uint32_t values) {
    Bytes b{0x10, uint8_t((values - 1) >> 8), uint8_t(values - 1), uint8_t(address >> 8), uint8_t(address)};
    for (uint32_t i = 0; i < values; ++i) be32(b, 0x3F800000 + i);
    return b;
}

// A draw with count vertices of vertexSize bytes each, the vertex bytes counting up from seed.
Bytes draw(uint8_t op, uint16_t count, uint32_t vertexSize, uint8_t seed) {
    Bytes b{op, uint8_t(count >> 8), uint8_t(count)};
    for (uint32_t i = 0; i < count * vertexSize; ++i) b.push_back(uint8_t(seed + i));
    return b;
}

uint32_t fnv1a(const Bytes& b) {
    uint32_t h = 2166136261u;
    for (uint8_t c : b) h = (h ^ c) * 16777619u;
    return h;
}

class E2eRun : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("cvn_e2e_run_" + std::to_string(getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root / "work");
    }
    void TearDown() override { fs::remove_all(root); }

    // The guest program's DOL on an ISO image with these files.
    std::string disc(const std::string& program, std::vector<testsupport::DiscFile> files = {}) {
        testsupport::IsoSpec spec;
        std::string error;
        EXPECT_TRUE(testsupport::readFile(std::string(CVN_GUEST_DIR) + "/" + program + ".dol", spec.dol, error))
            << error;
        spec.files = std::move(files);
        spec.minSize = 1 << 20;  // whole 32-byte blocks of the last file stay on the disc
        const fs::path p = root / (program + ".iso");
        EXPECT_TRUE(testsupport::writeFile(p.string(), testsupport::makeIso(spec).bytes, error)) << error;
        return p.string();
    }
    ChildRun boot(const std::string& image, std::map<std::string, std::string> env = {}) {
        env["CVN_NO_GFX"] = "1";
        env["CVN_LOG_STDERR"] = "1";
        env["CVN_NO_AUDIO"] = "1";
        return run({"--disc", image, "--data", (root / "data").string()}, env, root / "work");
    }
    fs::path root;
};

TEST_F(E2eRun, GuestThreadsYieldInTurnAndTheDecrementerPreemptsTheSpinner) {
    const ChildRun r = boot(disc("e2e_threads"));
    EXPECT_EQ(r.status, 0) << r.err;
    // Queue order: main, A, B, then the spinner, which holds the processor until the decrementer hands it to the
    // thread queued next; it finishes on its next turn. A thread's returning ends it.
    EXPECT_THAT(gameLines(r.err),
                ElementsAre("threads: main", "threads: A0", "threads: B0", "threads: S spins", "threads: main",
                            "threads: A1", "threads: B1", "threads: S preempted", "threads: main", "threads: A2",
                            "threads: B2", "threads: main",
                            "threads: done, 0 register faults, 1 decrementer interrupts"))
        << r.err;
    EXPECT_THAT(r.err, HasSubstr("boot  ] the game returned from its entry point\n"));
    EXPECT_THAT(r.err, Not(HasSubstr("FATAL")));
}

TEST_F(E2eRun, TheGuestReadsTheDiscFilesThroughTheDvdRegisters) {
    Bytes pattern(40000), small = {'c', 'o', 'r', 'v', 'a', 'n', 'e'}, odd(4097);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = uint8_t(i * 7 + (i >> 9));
    for (size_t i = 0; i < odd.size(); ++i) odd[i] = uint8_t(255 - i % 251);
    const ChildRun r = boot(disc("e2e_dvd", {{"pattern.bin", pattern}, {"data/small.txt", small}, {"data/odd.bin", odd}}));
    EXPECT_EQ(r.status, 0) << r.err;
    char want[3][80];
    snprintf(want[0], sizeof want[0], "dvd: odd.bin 4097 bytes %08x", fnv1a(odd));
    snprintf(want[1], sizeof want[1], "dvd: small.txt 7 bytes %08x", fnv1a(small));
    snprintf(want[2], sizeof want[2], "dvd: pattern.bin 40000 bytes %08x", fnv1a(pattern));
    std::vector<std::string> lines = gameLines(r.err);
    ASSERT_EQ(lines.size(), 4u) << r.err;
    EXPECT_EQ(lines.back(), "dvd: 3 files read");
    lines.pop_back();
    EXPECT_THAT(lines, UnorderedElementsAre(want[0], want[1], want[2]));
    EXPECT_THAT(r.err, Not(HasSubstr("FATAL")));
}

TEST_F(E2eRun, TheGuestCountsDisplayInterruptsThroughItsExternalInterruptHandler) {
    const ChildRun r = boot(disc("e2e_vi"));
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = gameLines(r.err);
    ASSERT_EQ(lines.size(), 2u) << r.err;
    EXPECT_EQ(lines[0], "vi: display interrupt on");
    unsigned count = 0, spurious = 1;
    char spun[8] = {};
    ASSERT_EQ(sscanf(lines[1].c_str(), "vi: %u display interrupts, %u without a cause, spun %7s", &count, &spurious, spun), 3)
        << lines[1];
    // One per retrace, each acknowledged: the spin ends once four arrived, and none comes without its cause.
    EXPECT_GE(count, 4u);
    EXPECT_EQ(spurious, 0u);
    EXPECT_STREQ(spun, "yes");
    EXPECT_THAT(r.err, HasSubstr("boot  ] the game returned from its entry point\n"));
    EXPECT_THAT(r.err, Not(HasSubstr("FATAL")));
}

TEST_F(E2eRun, TheGuestsTriangleStreamReachesTheBridgesSinkAsWholeCommandsInOrder) {
    const ChildRun r = boot(disc("e2e_gx"), {{"CVN_E2E_GX_TAP", "1"}});
    EXPECT_EQ(r.status, 0) << r.err;
    // The stream of tests/guest/e2e/gx.c: the two display-list calls are run, not handed over, and the list's
    // nested call is not followed.
    std::vector<std::string> expected;
    for (const Bytes& c : {cpLoad(0x50, 1u << 9 | 1u << 13), cpLoad(0x60, 0), cpLoad(0x70, 1u | 4u << 1 | 5u << 14),
                           xfLoad(0x0000, 12), bpLoad(0x00, 0x000010), draw(0x90, 3, 16, 1),
                           bpLoad(0x28, 0x123456), draw(0x98, 4, 16, 0x40), bpLoad(0x45, 0x000002)})
        expected.push_back(hex(c));
    EXPECT_THAT(sinkLines(r.err), ElementsAreArray(expected)) << r.err;
    EXPECT_THAT(gameLines(r.err), ElementsAre("gx: 141 bytes piped, draw done yes")) << r.err;
    EXPECT_THAT(r.err, HasSubstr("boot  ] the game returned from its entry point\n"));
    EXPECT_THAT(r.err, Not(HasSubstr("FATAL")));
}

TEST_F(E2eRun, WithoutTheTapSwitchTheSinkLogsNothing) {
    const ChildRun r = boot(disc("e2e_gx"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(sinkLines(r.err), ::testing::IsEmpty());
    EXPECT_THAT(gameLines(r.err), ElementsAre("gx: 141 bytes piped, draw done yes")) << r.err;
}

}  // namespace
