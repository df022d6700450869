// The debugging aids and the texture dump reached through the bridge: the skip rules drop draws that come through
// the sink, the merge barrier precedes every forwarded draw, the overrides send their registers whole, the command
// dump writes the chosen frame, and a texture the bridge forwards is dumped under its pack name. The switches are
// read once per process, so they are set before any test runs and this program has no other tests.
#include "rt/gfx/gx_debug.h"
#include "rt/gfx/texture_dump.h"
#include "tests/rt/gfx/bridge_fixture.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace {

using namespace bridge_test;
namespace fs = std::filesystem;

// Every test runs in a fresh folder of its own: the dump writes "build/gx_frame_<n>.txt" under the current one.
std::string s_dir;
const bool s_switches = [] {
    char folder[] = "/tmp/cvn_aids_XXXXXX";
    s_dir = mkdtemp(folder);
    fs::create_directories(s_dir + "/build");
    fs::create_directories(s_dir + "/dump");
    if (chdir(s_dir.c_str()) != 0) abort();
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(s_dir, ec);
    });
    setenv("CVN_TEX_DUMP", (s_dir + "/dump").c_str(), 1);
    // Draw 2 of each frame, fans and strips of any format (0xA0 after the format bits), draws from the texture at
    // 0x00900000; a rule for retraces 1-9 that must not act at retrace 0.
    setenv("CVN_GX_SKIP", "0:i2;0:pA0;0:t48000;1-9:*", 1);
    setenv("CVN_GX_OVERRIDE", "nocull", 1);
    setenv("CVN_NO_MERGE", "1", 1);
    setenv("CVN_GX_DUMP", "1", 1);
    return true;
}();

// The opcodes of the draws forwarded, each found right after the merge barrier.
std::vector<uint8_t> forwardedDraws() {
    const Bytes b = buffer();
    const Bytes barrier(std::begin(rt::gfx::gxdebug::kNoMergeBarrier), std::end(rt::gfx::gxdebug::kNoMergeBarrier));
    std::vector<uint8_t> ops;
    for (auto at = std::search(b.begin(), b.end(), barrier.begin(), barrier.end()); at != b.end();
         at = std::search(at + 1, b.end(), barrier.begin(), barrier.end())) {
        if (b.end() - at > 5) ops.push_back(at[5]);
    }
    return ops;
}

struct DrawStep {
    uint8_t opcode;
    uint32_t texture;  // map 0's image address, set before the draw
    bool kept;
};

TEST_F(Bridge, SkipRulesDropDrawsThatComeThroughTheSink) {
    const DrawStep steps[] = {
        {0x90, 0x00800000, true},   // index 0
        {0x98, 0x00800000, true},   // index 1: a strip is not a fan
        {0x90, 0x00800000, false},  // index 2
        {0xA0, 0x00800000, false},  // a fan
        {0xA3, 0x00800000, false},  // a fan of format 3
        {0x90, 0x00900000, false},  // the skipped texture
        {0x90, 0x00800000, true},   // index 6: dropped draws counted
    };
    std::vector<uint8_t> expected;
    for (const DrawStep& s : steps) {
        sink(bp(0x94, s.texture >> 5));
        sink({s.opcode, 0, 0});
        if (s.kept) expected.push_back(s.opcode);
    }
    EXPECT_EQ(forwardedDraws(), expected);
    // The draw index starts again with the next frame.
    rt::gfx::endFrame();
    kiln::gx::fifo::init(kiln::gx::fifo::ProcessingMode::Deferred);
    sink(bp(0x94, 0x00800000 >> 5));
    for (int i = 0; i < 4; ++i) sink({0x90, 0, 0});
    EXPECT_EQ(forwardedDraws(), (std::vector<uint8_t>{0x90, 0x90, 0x90}));
}

TEST_F(Bridge, NoBarrierWhileABpMaskIsPending) {
    sink(bp(0xFE, 0x0000FF));
    sink({0x90, 0, 0});
    EXPECT_TRUE(forwardedDraws().empty());
    sink({0x90, 0, 0});  // the mask applies to one load only, and a draw is none
    EXPECT_TRUE(forwardedDraws().empty());
    sink(bp(0x41, 0));
    rt::gfx::endFrame();  // draw 2 of a frame is skipped
    sink({0x90, 0, 0});
    EXPECT_EQ(forwardedDraws(), (std::vector<uint8_t>{0x90}));
}

struct OverrideCase {
    uint8_t reg;
    uint32_t value;
    uint32_t sent;  // the 24-bit value of the whole load, -1: forwarded as it came
};

TEST_F(Bridge, OverriddenRegistersAreSentWholeAfterTheirEdits) {
    const OverrideCase cases[] = {
        {0x00, 0x004010, 0x000010},  // front culling off
        {0x00, 0x008010, 0x000010},  // back culling off
        {0x00, 0x00C010, 0x00C010},  // both: kept
        {0x40, 0x000017, 0x000017},  // taken over, not edited without "zalways"
        {0xF3, 0x123456, 0x123456},
        {0x41, 0x123456, ~0u},       // not taken over
    };
    for (const OverrideCase& c : cases) {
        SetUp();
        sink(bp(c.reg, c.value));
        Bytes want;
        if (c.sent == ~0u) {
            want = bp(c.reg, c.value);
        } else {
            want = bp(0xFE, 0xFFFFFF);
            cat(want, bp(c.reg, c.sent));
        }
        EXPECT_EQ(buffer(), want) << std::hex << int(c.reg) << " " << c.value;
    }
}

TEST_F(Bridge, TheCommandDumpWritesTheChosenFrame) {
    rt::gfx::gxdebug::dumpInit();  // as the graphics start-up does
    sink(bp(0x41, 0x000111));
    rt::gfx::endFrame();
    sink(bp(0x41, 0x000222));
    sink({0x90, 0, 0});
    rt::gfx::endFrame();
    sink(bp(0x41, 0x000333));  // the first command after the frame closes the file
    std::ifstream in("build/gx_frame_1.txt");
    ASSERT_TRUE(in.good());
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_THAT(text, ::testing::StartsWith("=== presented frame 1\nBP state:"));
    EXPECT_THAT(text, ::testing::HasSubstr(" 41=000111"));  // the state when the frame began
    EXPECT_THAT(text, ::testing::HasSubstr("BP 41 = 000222\n"));
    EXPECT_THAT(text, ::testing::HasSubstr("DRAW prim 90 fmt 0 count 0"));
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("000333")));
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("BP 41 = 000111")));
}

TEST_F(Bridge, ATextureTheBridgeForwardsIsDumpedWithItsPalette) {
    const uint32_t texture = 0x00A00000, palette = 0x00A10000;
    uint8_t* t = rt::physPtr(texture, 32);
    for (int i = 0; i < 32; ++i) t[i] = uint8_t(i % 16);  // C8 indices 0-15
    uint8_t* p = rt::physPtr(palette, 32);
    for (int i = 0; i < 32; ++i) p[i] = uint8_t(0x40 + i * 5);
    sink(bp(0x64, palette >> 5));
    sink(bp(0x65, 0 | 1u << 10));  // 16 entries to TMEM offset 0
    sink(bp(0x98, 0));
    sink(bp(0x88, (8 - 1) | (4 - 1) << 10 | 9u << 20));  // 8 x 4 C8
    sink(bp(0x94, texture >> 5));
    sink({0x90, 0, 0});
    const std::string name = rt::gfx::texdump::name(9, 8, 4, false, t, p, 16);
    ASSERT_NE(rt::gfx::texdump::directory(), nullptr);
    const fs::path file = fs::path(rt::gfx::texdump::directory()) / (name + ".png");
    ASSERT_TRUE(fs::exists(file)) << file;
    std::ifstream in(file, std::ios::binary);
    char signature[8] = {};
    in.read(signature, 8);
    EXPECT_EQ(std::string(signature, 8), std::string("\x89PNG\r\n\x1A\n", 8));
    // The palette hash is in the name: not the one of a texture without a palette.
    EXPECT_NE(name, rt::gfx::texdump::name(9, 8, 4, false, t, nullptr, 0));
}

TEST_F(Bridge, ACopyDestinationIsNotDumped) {
    const uint32_t address = 0x00B00000;
    sink(bp(0x49, 0));
    sink(bp(0x4A, (4 - 1) << 10 | (4 - 1)));
    sink(bp(0x4B, address >> 5));
    sink(bp(0x4D, 0));
    sink(bp(0x52, 6u << 4));  // a texture copy (RGBA8 target)
    const rt::gfx::CopyDest* d = rt::gfx::findCopyDest(address);
    ASSERT_NE(d, nullptr);
    const size_t before = std::distance(fs::directory_iterator(s_dir + "/dump"), fs::directory_iterator());
    sink(bp(0x88, (4 - 1) | (4 - 1) << 10 | 6u << 20));
    sink(bp(0x94, address >> 5));
    sink({0x90, 0, 0});
    EXPECT_EQ(std::distance(fs::directory_iterator(s_dir + "/dump"), fs::directory_iterator()), long(before));
}

}  // namespace
