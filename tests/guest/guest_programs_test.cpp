// Our guest programs as built: their DOLs have the layout guest.ld promises, hello runs under qemu-ppc, and
// the paired-single code really was assembled for Gekko.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/dol_writer.h"

extern char** environ;

namespace {

const std::string s_guestDir = CVN_GUEST_DIR;
const std::string s_qemu = CVN_QEMU_PPC;
const std::string s_objdump = CVN_GUEST_OBJDUMP;

constexpr std::uint32_t kEntry = 0x80003100;
constexpr std::uint32_t kStackSize = 0x4000;  // start.S
constexpr std::uint32_t kCmpwiR1Zero = 0x2C010000;

struct ProcessResult {
    bool started = false;
    int exitStatus = -1;  // -1 when it died of a signal
    std::string out;
};

// stdout is captured; stderr passes through, so a qemu complaint shows in the test log.
ProcessResult run(std::vector<std::string> args) {
    ProcessResult r;
    int fds[2];
    if (pipe(fds) != 0) return r;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc == 0) {
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<std::size_t>(n));
        int status = 0;
        r.started = waitpid(pid, &status, 0) == pid;
        if (r.started && WIFEXITED(status)) r.exitStatus = WEXITSTATUS(status);
    }
    close(fds[0]);
    return r;
}

class GuestDol : public ::testing::TestWithParam<const char*> {};

TEST_P(GuestDol, FollowsLinkScript) {
    std::string path = s_guestDir + "/" + GetParam() + ".dol";
    std::vector<std::uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(testsupport::readFile(path, bytes, error)) << error;
    auto dol = testsupport::parseDol(bytes, error);
    ASSERT_TRUE(dol) << error;

    EXPECT_EQ(dol->entry, kEntry);
    ASSERT_EQ(dol->text.size(), 1u);
    EXPECT_EQ(dol->text[0].address, kEntry);
    ASSERT_GE(dol->text[0].bytes.size(), 4u);
    const auto& code = dol->text[0].bytes;
    // _start comes first: its opening cmpwi r1,0 sits at the entry point.
    EXPECT_EQ(std::uint32_t{code[0]} << 24 | code[1] << 16 | code[2] << 8 | code[3], kCmpwiR1Zero);

    ASSERT_FALSE(dol->data.empty());
    std::uint32_t sectionsEnd = 0;
    for (const auto& d : dol->data) {
        // Each data segment starts its own page, apart from code and from each other.
        EXPECT_EQ(d.address % 0x1000, 0u) << std::hex << d.address;
        EXPECT_GT(d.address, kEntry);
        sectionsEnd = std::max<std::uint32_t>(sectionsEnd, d.address + static_cast<std::uint32_t>(d.bytes.size()));
    }
    // Zero fill starts where the last file contents end and holds at least the stack of start.S.
    EXPECT_EQ(dol->bssAddress, sectionsEnd);
    EXPECT_GE(dol->bssSize, kStackSize);
}

INSTANTIATE_TEST_SUITE_P(Programs, GuestDol, ::testing::Values("hello", "paired"));

TEST(GuestPrograms, HelloRunsUnderQemu) {
    if (s_qemu.empty() || access(s_qemu.c_str(), X_OK) != 0) GTEST_SKIP() << "qemu-ppc is not installed";
    ProcessResult r = run({s_qemu, "-cpu", "750cl", s_guestDir + "/hello.elf"});
    ASSERT_TRUE(r.started);
    // CRC-32 of "123456789" is the algorithm's published check value; the exit status is its low byte.
    EXPECT_EQ(r.out, "crc32=cbf43926\n");
    EXPECT_EQ(r.exitStatus, 0x26);
}

TEST(GuestPrograms, PairedSinglesAssembleForGekko) {
    if (s_objdump.empty() || access(s_objdump.c_str(), X_OK) != 0) GTEST_SKIP() << "powerpc-linux-gnu-objdump is missing";
    ProcessResult r = run({s_objdump, "-d", "-M", "750cl", s_guestDir + "/paired.objs/paired.o"});
    ASSERT_TRUE(r.started);
    ASSERT_EQ(r.exitStatus, 0) << r.out;
    // Assembled without -mgekko these would be rejected or end up as .long words.
    for (const char* mnemonic : {"ps_add", "ps_madd", "ps_sum0", "ps_merge10", "psq_l", "psq_st", "dcbz_l"})
        EXPECT_NE(r.out.find(std::string("\t") + mnemonic + " "), std::string::npos) << mnemonic << " in\n" << r.out;
}

}  // namespace
