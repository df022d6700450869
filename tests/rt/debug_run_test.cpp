// Our own guest program booted from a synthetic disc by the interpreter test release, with the debug aids
// switched on through the environment: the store watches, the pointer watch, peeks, memory dumps and the
// statistics lines.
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
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using testsupport::ChildRun;

ChildRun run(const char* program, const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
             const fs::path& cwd) {
    return testsupport::runChild(program, args, env, cwd);
}

// Binary mode keeps the bytes as they were written. A file that cannot be opened gives an empty
// string, so a dump that was never written fails the comparisons below.
std::string fileText(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(DebugRun, WatchesPeeksAndDumpsOnASyntheticDisc) {
    // The process id keeps test processes that run side by side out of each other's files.
    const fs::path root = fs::temp_directory_path() / ("cvn_debug_run_" + std::to_string(getpid()));
    fs::remove_all(root);
    // The child runs with work as its current directory, and the dumps land in build/ relative to
    // it.
    fs::create_directories(root / "work" / "build");
    testsupport::IsoSpec spec;
    spec.gameId = "GKVE52";
    std::string error;
    ASSERT_TRUE(testsupport::readFile(std::string(CVN_GUEST_DIR) + "/debug_watch.dol", spec.dol, error)) << error;
    const fs::path image = root / "debug_watch.iso";
    ASSERT_TRUE(testsupport::writeFile(image.string(), testsupport::makeIso(spec).bytes, error)) << error;

    // Lengths are hexadecimal: the peek of 24 covers 36 bytes, printed as nine words with a bar
    // after the eighth. The pointer watch adds its offset to the pointer it reads, so 80500400
    // with -10 watches 805003F0, and a null pointer wraps round to FFFFFFF0. The dump at 81FFFFF0
    // asks for 32 bytes where MEM1 has only 16 left.
    const ChildRun r = run(CVN_TESTREL, {"--disc", image.string(), "--data", (root / "data").string()},
                           {{"CVN_NO_GFX", "1"},
                            {"CVN_LOG_STDERR", "1"},
                            {"CVN_NO_AUDIO", "1"},
                            {"CVN_WATCH", "80500010"},
                            {"CVN_WATCH_VALUE", "10,11,0,80500100"},
                            {"CVN_WATCH_PTR", "80500200,-10,20"},
                            {"CVN_PEEK", "80500300:24,80500340:0"},
                            {"CVN_PEEK_EVERY", "3"},
                            {"CVN_MEM_DUMP", "2:80500300:10,3:81FFFFF0:20,5:7E000000:8"},
                            {"CVN_PROFILE", "1"},
                            {"CVN_GX_LOG", "1"}},
                           root / "work");
    EXPECT_EQ(r.status, 0) << r.err;
    // Entries without a trailing newline stop before a part that the test leaves open, such as a
    // return address or a timing. The store16 at 8050000F is expected because its second byte
    // falls on the watched address 80500010.
    for (const char* line : {
             "prof  ] CVN_PROFILE: the sampling profiler is Windows-only\n",
             "watch ] store16 8050000F = 00001234 in 00000000 (lr ",
             "watch ] value store 80500100 = 00000010 in 00000000 (lr ",
             "watch ] 80500200 now points to 80500400: watching 805003F0+20 (header CAFE0001 00000000 00000000 "
             "00000000 00000000 00000000 00000000 00000000)\n",
             "watch ] store32 805003F0 = 00000005 in ",
             "watch ] 80500200 now points to 00000000: watching FFFFFFF0+20 (header 00000000 00000000 00000000 "
             "00000000 00000000 00000000 00000000 00000000)\n",
             "peek  ] v3 80500300: 00000001 00000002 00000003 00000004 00000005 00000006 00000007 00000008 | "
             "00000009\n",
             "peek  ] v3 80500340: \n",
             "peek  ] v6 80500300: 00000001",
             "dump  ] wrote build/mem_2_00500300.bin\n",
             "dump  ] wrote build/mem_5_7E000000.bin\n",
             "gx    ] vblank 60, presented 0: fifo 0 bytes, 0 draws, 0 verts, 0 BP, 0 XF, 0 CP, 0 DL\n",
             "gx    ] kiln: 0 draws (0 merged), pipelines 0 queued 0 created",
             "gx    ] retrace lateness: avg ",
             "gx    ] safepoints ",
             "gx    ] dsp: 0 lists, 0 voice frames\n",
             "game  ] debug watch: done\n",
         })
        EXPECT_THAT(r.err, HasSubstr(line));
    // Stores below the value watch's lowest address, of other values, and outside the range are not reported.
    for (const char* line : {"value store 80500020", "= 00000011", "store32 80500300", "mem_3_", "vblank 59,"})
        EXPECT_THAT(r.err, Not(HasSubstr(line)));
    // The length has to be passed, since without it the string would end at the first zero byte.
    // The words 1 to 4 are in big-endian order.
    EXPECT_EQ(fileText(root / "work/build/mem_2_00500300.bin"),
              std::string("\0\0\0\1\0\0\0\2\0\0\0\3\0\0\0\4", 16));
    EXPECT_EQ(fileText(root / "work/build/mem_5_7E000000.bin"), std::string(8, '\0'));
    // File names carry the address without its segment bits, so 81FFFFF0 would appear as 01FFFFF0.
    // A range that runs past the end of MEM1 leaves no file, not a shortened one.
    EXPECT_FALSE(fs::exists(root / "work/build/mem_3_01FFFFF0.bin"));
    fs::remove_all(root);
}

}  // namespace
