// Frame boundaries at the game's display copies, the copy texture formats and sizes, and the shadow state's BP,
// CP and array handling, on the bridge without a window. Where the video interface shows its frame buffer is the
// test's choice: rt::viLocateCopy is wrapped.
#include "tests/rt/gfx/bridge_fixture.h"

#include <gmock/gmock.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <cstring>
#include <string>

namespace {

using namespace bridge_test;

struct Located {
    bool found = true;
    uint32_t line = 0;
    uint32_t lines = 480;
};
Located s_located;

}  // namespace

extern "C" bool __wrap__ZN2rt12viLocateCopyEjjRjS0_(uint32_t, uint32_t, uint32_t& line, uint32_t& lines) {
    line = s_located.line;
    lines = s_located.lines;
    return s_located.found;
}

namespace {

// The copy registers for a copy of height lines to the destination, then the copy itself.
void displayCopy(uint32_t height, bool toXfb = true) {
    const auto s = [](const Bytes& c) { rt::gfx::commandSink(c.data(), uint32_t(c.size())); };
    s(bp(0x49, 0));
    s(bp(0x4A, (height - 1) << 10 | 639));
    s(bp(0x4B, 0x00300000 >> 5));
    s(bp(0x4D, 640 * 2 >> 5));
    s(bp(0x52, toXfb ? 1u << 14 : 0));
}

// Offset of the last BP load of register 0x52 in the buffer, or -1.
long lastCopyAt(const Bytes& b) {
    for (long i = long(b.size()) - 5; i >= 0; --i) {
        if (b[i] == 0x61 && b[i + 1] == 0x52) return i;
    }
    return -1;
}

struct CopyStep {
    bool found;
    uint32_t line;
    uint32_t height;
    int endsAfter;  // frames ended after this copy
};

struct FrameCase {
    const char* name;
    std::vector<CopyStep> steps;
};

TEST_F(Bridge, DisplayCopiesEndTheFrameWhenTheyCompleteTheShownBuffer) {
    const FrameCase cases[] = {
        {"half then the lower half", {{true, 0, 240, 0}, {true, 240, 240, 1}}},
        {"a whole frame at once", {{true, 0, 480, 1}}},
        {"two copies to line 0", {{true, 0, 240, 0}, {true, 0, 240, 1}}},
        {"not in a shown buffer", {{false, 0, 480, 0}, {false, 0, 480, 0}}},
        {"past the last line", {{true, 300, 240, 1}}},
        {"each frame its own top", {{true, 0, 480, 1}, {true, 0, 240, 1}, {true, 240, 240, 2}}},
    };
    for (const FrameCase& c : cases) {
        SetUp();
        for (const CopyStep& step : c.steps) {
            s_located = {step.found, step.line, 480};
            displayCopy(step.height);
            EXPECT_EQ(g_calls.ends, step.endsAfter) << c.name;
        }
        EXPECT_EQ(rt::gfx::frames(), uint64_t(c.steps.back().endsAfter)) << c.name;
    }
}

TEST_F(Bridge, ACopyOutsideTheShownBuffersBecomesATextureCopy) {
    s_located = {false, 0, 480};
    displayCopy(480);
    const Bytes b = buffer();
    const long at = lastCopyAt(b);
    ASSERT_GE(at, 0);
    EXPECT_EQ(Bytes(b.begin() + at, b.begin() + at + 5), bp(0x52, 0));  // bit 14 cleared
    EXPECT_EQ(g_calls.ends, 0);
    EXPECT_EQ(g_calls.publishes, 1);
}

TEST_F(Bridge, WithoutXfbEmulationTheFrameIsPresentedBeforeTheCopy) {
    rt::gfx::s_xfb = false;
    s_located = {true, 0, 480};
    displayCopy(480);
    rt::gfx::s_xfb = true;
    ASSERT_EQ(g_calls.ends, 1);
    ASSERT_EQ(g_calls.begins, 2);  // and the next frame is open for the copy
    EXPECT_TRUE(rt::gfx::s_inFrame.load());
    const long at = lastCopyAt(buffer());
    EXPECT_LT(g_calls.bufferAtEnd[0], uint32_t(at));
}

TEST_F(Bridge, WithXfbEmulationTheCopyIsInTheFrameItEnds) {
    s_located = {true, 0, 480};
    displayCopy(480);
    ASSERT_EQ(g_calls.ends, 1);
    EXPECT_FALSE(rt::gfx::s_inFrame.load());
    EXPECT_EQ(g_calls.bufferAtEnd[0], bufferSize());
    // Its placement went ahead of it: subcommand 0x003C with line 0 of 480.
    const Bytes b = buffer();
    const Bytes placement{0x50, 0x00, 0x3C, 0, 0, 0, 0, 0, 0, 0x01, 0xE0};
    EXPECT_NE(std::search(b.begin(), b.end(), placement.begin(), placement.end()), b.end());
}

// CVN_NO_XFB is read once, at the first copy: the case runs in a child of its own.
TEST_F(Bridge, PresentingAtEveryTextureCopy) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, not a fork of one that read it
    EXPECT_EXIT(
        {
            setenv("CVN_NO_XFB", "2", 1);
            rt::gfx::s_xfb = false;
            displayCopy(100, false);
            displayCopy(100, false);
            const bool ok = g_calls.ends == 2 && g_calls.begins == 3 && rt::gfx::s_inFrame.load();
            fprintf(stderr, "ends %d begins %d\n", g_calls.ends, g_calls.begins);
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "ends 2 begins 3");
}

TEST(CopyFormat, TheTableByIndexKindAndPixelFormat) {
    struct Case {
        uint32_t index;
        int kind;  // 0 colour, 1 intensity, 2 depth
        uint32_t format;
    };
    const Case cases[] = {{0, 0, 0x20}, {1, 2, 0x11}, {13, 0, 0x06}, {6, 1, 0x26}, {0, 1, 0x00},  {9, 2, 0x39},
                          {12, 0, 0x2C}, {15, 2, 0x16}, {4, 0, 0x04}, {2, 1, 0x02}, {11, 2, 0x13}, {7, 0, 0x27}};
    for (const Case& c : cases) {
        const uint32_t f = ((c.index >> 3) << 3) | ((c.index & 7) << 4) | (c.kind == 1 ? (3u << 15) : 0);
        EXPECT_EQ(rt::gfx::copyFormat(f, c.kind == 2 ? 3 : 0), c.format) << c.index << " kind " << c.kind;
    }
    // The depth column wins over the intensity bits.
    EXPECT_EQ(rt::gfx::copyFormat(3u << 15 | 1u << 4, 3), 0x11u);
}

TEST_F(Bridge, AHalfScaledCopyTargetsHalfTheTexelsRoundedUp) {
    sink(bp(0x49, 0));
    sink(bp(0x4A, 480u << 10 | 640));  // 641 x 481
    sink(bp(0x4B, 0x00400000 >> 5));
    sink(bp(0x52, 1u << 9 | 6u << 4));  // RGBA8, half scale
    const Bytes b = buffer();
    // 0x0036: 321 x 241, format 0x06, half-scaled.
    const Bytes target{0x50, 0x00, 0x36, 0, 0, 0x01, 0x41, 0, 0, 0, 0xF1, 0, 0, 0, 0x06, 1};
    EXPECT_NE(std::search(b.begin(), b.end(), target.begin(), target.end()), b.end());
    const rt::gfx::CopyDest* d = rt::gfx::findCopyDest(0x00400000);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->width, 321u);
    EXPECT_EQ(d->height, 241u);
    EXPECT_EQ(d->size, 64u * 81 * 61);  // 4 x 4 blocks of 64 bytes
}

TEST_F(Bridge, MaskedBpWritesChangeOnlyTheMaskedBits) {
    sink(bp(0x41, 0xABCDEF));
    sink(bp(0xFE, 0x00FF00));
    sink(bp(0x41, 0x123456));
    EXPECT_EQ(rt::gfx::s_bp[0x41], 0xAB34EFu);
    sink(bp(0x41, 0x123456));  // the mask applied to one write only
    EXPECT_EQ(rt::gfx::s_bp[0x41], 0x123456u);
}

TEST_F(Bridge, ArrayBasesAreNotForwardedAndAnUnchangedOneSendsNothing) {
    sink(cp(0xA0, 0x00200000));
    EXPECT_EQ(bufferSize(), 0u);
    EXPECT_EQ(rt::gfx::sendArray(0, 100), 256u);
    const uint32_t after = bufferSize();
    sink(cp(0xA0, 0x00200000));
    EXPECT_EQ(rt::gfx::sendArray(0, 100), 0u);  // still known
    EXPECT_EQ(bufferSize(), after);
}

TEST_F(Bridge, ArraySizesGrowByDoublingAndStopAtTheEndOfMemory) {
    struct Case {
        uint32_t base;
        uint32_t index;
        uint32_t stride;
        uint32_t sent;
    };
    const Case cases[] = {
        {0x00200000, 300, 12, 4096},  // 12 x 301 + 16 = 3,628
        {0x00200000, 5, 12, 256},
        {0x01FFFC00, 300, 12, 1024},  // 1 KiB below the end of MEM1
    };
    for (const Case& c : cases) {
        SetUp();
        sink(cp(0x50, 3u << 9));  // position, 16-bit index
        sink(cp(0x70, 1u | 4u << 1));
        sink(cp(0xA0, c.base));
        sink(cp(0xB0, c.stride));
        const Bytes draw{0x90, 0, 3, 0, 0, uint8_t(c.index >> 8), uint8_t(c.index), 0, 1};
        sink(draw);
        const Bytes b = buffer();
        const Bytes op{0x50, 0x00, 0x10};
        const auto at = std::search(b.begin(), b.end(), op.begin(), op.end());
        ASSERT_NE(at, b.end()) << c.index;
        const uint32_t size = uint32_t(at[11]) << 24 | uint32_t(at[12]) << 16 | uint32_t(at[13]) << 8 | at[14];
        EXPECT_EQ(size, c.sent) << std::hex << c.base << " index " << std::dec << c.index;
    }
}

TEST_F(Bridge, PrivateMarkersAreNeverForwarded) {
    for (uint32_t v : {0x5C5200u, 0x5C5201u, 0x5C5220u, 0x5C5211u}) sink(bp(0x7E, v));
    EXPECT_EQ(bufferSize(), 0u);
    sink(bp(0x7E, 0x123456));
    EXPECT_EQ(bufferSize(), 5u);
}

TEST_F(Bridge, AnUnchangedTextureIsSentOncePerFrame) {
    uint8_t* tex = rt::physPtr(0x00500000, 32 * 32 * 2);
    for (int i = 0; i < 32 * 32 * 2; ++i) tex[i] = uint8_t(i);
    sink(bp(0x88, 31u | 31u << 10 | 4u << 20));  // map 0: 32 x 32 RGB565
    sink(bp(0x94, 0x00500000 >> 5));
    const Bytes draw{0x90, 0, 0};
    sink(draw);
    sink(draw);
    const Bytes b = buffer();
    const Bytes op{0x50, 0x00, 0x30};
    auto first = std::search(b.begin(), b.end(), op.begin(), op.end());
    ASSERT_NE(first, b.end());
    EXPECT_EQ(std::search(first + 1, b.end(), op.begin(), op.end()), b.end());
    // Its identity: id 1, version 0, at the record's end.
    const Bytes idVersion{0, 0, 0, 1, 0, 0, 0, 0};
    EXPECT_TRUE(std::equal(idVersion.begin(), idVersion.end(), first + 3 + 1 + 8 + 16 + 1));
}

}  // namespace

namespace {

using namespace bridge_test;

TEST_F(Bridge, IndexedXfLoadsSendTheirArrayOrAreDroppedOutsideMemory) {
    uint8_t* m = rt::physPtr(0x00700000, 64);
    for (int i = 0; i < 64; ++i) m[i] = uint8_t(i);
    const Bytes load{0x20, 0x00, 0x02, 0x30, 0x00};  // load A, index 2, 4 words to XF 0x000
    sink(cp(0xAC, 0x00700000));                        // array 12
    sink(cp(0xBC, 16));
    sink(load);
    Bytes b = buffer();
    // The stride, array 12's send (subcommand 0x001C), then the load itself.
    ASSERT_EQ(b.size(), 6u + 16u + 5u);
    EXPECT_EQ(Bytes(b.begin() + 6, b.begin() + 9), (Bytes{0x50, 0x00, 0x1C}));
    EXPECT_EQ(Bytes(b.end() - 5, b.end()), load);

    SetUp();
    sink(cp(0xAC, 0x02FFFFF0));  // past the end of MEM1
    sink(cp(0xBC, 16));
    sink(load);
    EXPECT_EQ(bufferSize(), 6u);  // only the stride load
}

}  // namespace

namespace {

using namespace bridge_test;

// A damaged stream's draws index arrays that are not there: the graphics layer would end the process on them.
TEST_F(Bridge, DrawsIndexingAnArrayOutsideMemoryAreDropped) {
    struct Case {
        const char* name;
        uint32_t base;
        bool forwarded;
    };
    const Case cases[] = {{"in memory", 0x00200000, true}, {"no base", 0, false}, {"past MEM1", 0x03000000, false}};
    for (const Case& c : cases) {
        SetUp();
        sink(cp(0x50, 2u << 9));  // position, 8-bit index
        sink(cp(0x70, 1u | 4u << 1));
        if (c.base) sink(cp(0xA0, c.base));
        sink(cp(0xB0, 12));
        const Bytes draw{0x90, 0, 3, 0, 9, 200};
        sink(draw);
        const Bytes b = buffer();
        EXPECT_EQ(std::equal(draw.begin(), draw.end(), b.end() - 6), c.forwarded) << c.name;
    }
}

}  // namespace
