// Texture and palette forwarding on the bridge without a window: palette slots and ids by content, texture
// identities that change only when the bytes change (and at most once per frame and 1/60 s), and EFB copy
// destinations that the game overwrote.
#include "rt/events.h"
#include "tests/rt/gfx/bridge_fixture.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <string>

namespace {

using namespace bridge_test;

// The records of one extension subcommand in the buffer, each from its subcommand onwards.
std::vector<Bytes::const_iterator> records(const Bytes& b, uint16_t sub) {
    const Bytes op{0x50, uint8_t(sub >> 8), uint8_t(sub)};
    std::vector<Bytes::const_iterator> out;
    for (auto at = std::search(b.begin(), b.end(), op.begin(), op.end()); at != b.end();
         at = std::search(at + 1, b.end(), op.begin(), op.end()))
        out.push_back(at);
    return out;
}
// The same over a snapshot of the buffer that lives until the next call.
std::vector<Bytes::const_iterator> records(uint16_t sub) {
    static Bytes snapshot;
    snapshot = buffer();
    return records(snapshot, sub);
}
uint32_t u32At(Bytes::const_iterator at) { return uint32_t(at[0]) << 24 | uint32_t(at[1]) << 16 | at[2] << 8 | at[3]; }

const Bytes kDraw{0x90, 0, 0};

class Textures : public Bridge {
protected:
    // Map 0: a W x H texture of the format at the address, filter and maximum LOD as given.
    void map0(uint32_t address, uint32_t w, uint32_t h, uint32_t format, uint32_t minFilter = 0, uint32_t maxLod = 0) {
        sink(bp(0x80, minFilter << 5));
        sink(bp(0x84, maxLod << 8));
        sink(bp(0x88, (w - 1) | (h - 1) << 10 | format << 20));
        sink(bp(0x94, address >> 5));
    }
    static void fill(uint32_t address, uint32_t n, uint8_t seed) {
        uint8_t* p = rt::physPtr(address, n);
        for (uint32_t i = 0; i < n; ++i) p[i] = uint8_t(seed + i * 13);
    }
    // A palette of 16 entries loaded from the address into TMEM offset tmem, used by map 0 (C8).
    static void palette(uint32_t address, uint32_t tmem) {
        sink(bp(0x64, address >> 5));
        sink(bp(0x65, tmem | 1u << 10));
        sink(bp(0x98, tmem));
    }
    void TearDown() override { rt::tbUseClock(); }
};

TEST_F(Textures, SeventeenPalettesTakeTheSlotsRoundRobin) {
    fill(0x00800000, 64, 1);
    map0(0x00800000, 8, 4, 9);  // C8
    for (uint32_t i = 0; i < 17; ++i) {
        fill(0x00810000 + i * 64, 32, uint8_t(i * 3 + 1));
        palette(0x00810000 + i * 64, i * 16);
        sink(kDraw);
    }
    const Bytes b = buffer();
    const auto loads = records(b, 0x0031);
    ASSERT_EQ(loads.size(), 17u);
    for (uint32_t i = 0; i < 17; ++i) {
        EXPECT_EQ(loads[i][3], i % 16) << i;                // the slot
        EXPECT_EQ(u32At(loads[i] + 3 + 1 + 8 + 4 + 2), i + 1) << i;  // the id: one per content
    }
    // Every texture record names the slot its palette went to.
    const auto maps = records(b, 0x0030);
    ASSERT_EQ(maps.size(), 17u);
    EXPECT_EQ(u32At(maps[16] + 3 + 1 + 8 + 12), 0u);
}

TEST_F(Textures, AReloadedPaletteIsResentOnlyWhenItsEntriesChanged) {
    fill(0x00800000, 64, 1);
    map0(0x00800000, 8, 4, 9);
    fill(0x00820000, 32, 5);
    palette(0x00820000, 0);
    sink(kDraw);
    palette(0x00820000, 0);  // the same entries again
    sink(kDraw);
    EXPECT_EQ(records(0x0031).size(), 1u);
    fill(0x00820000, 32, 9);
    palette(0x00820000, 0);
    sink(kDraw);
    const auto loads = records(0x0031);
    ASSERT_EQ(loads.size(), 2u);
    EXPECT_EQ(loads[1][3], 0);  // the same slot
    EXPECT_NE(u32At(loads[1] + 18), u32At(loads[0] + 18));  // a new id
}

TEST_F(Textures, TheVersionFollowsTheBytesAtMostOncePerFrameAndSixtiethOfASecond) {
    // 8 x 8 RGB565, mipmapped with maximum LOD 0x20: three levels of 128, 32 and 32 bytes.
    const uint32_t at = 0x00830000;
    fill(at, 256, 3);
    uint64_t now = 1000 * 40500000ull;
    rt::tbSetForTests(now);
    map0(at, 8, 8, 4, 1, 0x20);
    auto version = [&] {
        const auto maps = records(0x0030);
        return maps.empty() ? ~0u : u32At(maps.back() + 3 + 1 + 8 + 16 + 1 + 4);
    };
    sink(kDraw);
    EXPECT_EQ(version(), 0u);
    EXPECT_EQ(records(0x0030).back()[3 + 1 + 8 + 16], 1);  // mipmapped
    rt::physPtr(at + 170, 1)[0] ^= 0xFF;  // a byte of the third level
    rt::gfx::endFrame();
    rt::tbSetForTests(now += 600000);  // not yet 1/60 s later: not hashed again
    sink(kDraw);
    EXPECT_EQ(version(), 0u);
    rt::gfx::endFrame();
    rt::tbSetForTests(now += 100000);
    sink(kDraw);
    EXPECT_EQ(version(), 1u);
    rt::physPtr(at + 171, 1)[0] ^= 0xFF;
    rt::tbSetForTests(now += 700000);
    sink(kDraw);  // the same frame: sent once only
    EXPECT_EQ(records(0x0030).size(), 3u);
}

TEST_F(Textures, WithoutItsFilterOrLodATextureHasOneLevel) {
    const uint32_t at = 0x00840000;
    fill(at, 256, 3);
    rt::tbSetForTests(2000 * 40500000ull);
    map0(at, 8, 8, 4, 1, 0);  // LOD 0: not mipmapped whatever the filter
    sink(kDraw);
    rt::physPtr(at + 150, 1)[0] ^= 0xFF;  // past the base level
    rt::gfx::endFrame();
    rt::tbSetForTests(2001 * 40500000ull);
    sink(kDraw);
    const auto maps = records(0x0030);
    ASSERT_EQ(maps.size(), 2u);
    EXPECT_EQ(maps[1][3 + 1 + 8 + 16], 0);
    EXPECT_EQ(u32At(maps[1] + 3 + 1 + 8 + 16 + 1 + 4), 0u);  // the version stays
}

// An RGBA8 copy of 16 x 16 texels to the address, in this frame.
void textureCopy(uint32_t address) {
    const auto s = [](const Bytes& c) { rt::gfx::commandSink(c.data(), uint32_t(c.size())); };
    s(bp(0x49, 0));
    s(bp(0x4A, 15u << 10 | 15));
    s(bp(0x4B, address >> 5));
    s(bp(0x52, 6u << 4));
}

TEST_F(Textures, ACopyDestinationIsDrawnAsTheCopyUntilTheGameOverwritesItWithAnother) {
    struct Case {
        const char* name;
        uint32_t w, h, format;
        bool overwrite;
        bool dropped;
    };
    const Case cases[] = {
        {"untouched", 8, 8, 4, false, false},
        {"same size and bits", 16, 16, 6, true, false},
        {"another size", 8, 8, 4, true, true},
    };
    for (const Case& c : cases) {
        SetUp();
        const uint32_t at = 0x00850000;
        fill(at, 2048, 1);
        textureCopy(at);
        rt::gfx::endFrame();
        if (c.overwrite) fill(at, 2048, 99);
        map0(at, c.w, c.h, c.format);
        testing::internal::CaptureStderr();
        sink(kDraw);
        const std::string log = testing::internal::GetCapturedStderr();
        const Bytes b = buffer();
        EXPECT_EQ(records(b, 0x0034).size(), c.dropped ? 1u : 0u) << c.name;
        EXPECT_EQ(log.find("copy dropped") != std::string::npos, c.dropped) << c.name << log;
        const auto maps = records(b, 0x0030);
        ASSERT_EQ(maps.size(), 1u) << c.name;
        // Id and version 0 while it is the copy; a texture of its own once dropped.
        EXPECT_EQ(u32At(maps[0] + 3 + 1 + 8 + 16 + 1), c.dropped ? 1u : 0u) << c.name;
    }
}

}  // namespace
