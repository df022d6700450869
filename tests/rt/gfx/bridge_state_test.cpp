// The bridge's part of a save state: the section's layout, the replay of the restored registers through the
// translator after a load, and damaged sections that are refused without touching the running bridge.
#include "rt/savestate.h"
#include "tests/rt/gfx/bridge_fixture.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

using namespace bridge_test;

// Bytes of the section before its palette records: tag, BP, BP valid set, mask, CP, CP valid set, XF memory, XF
// run lengths, count; after them the two window flags.
constexpr size_t kCountAt = 4 + 256 * 4 + 32 + 4 + 256 * 4 + 32 + 4184 * 4 + 4184 * 2;
constexpr size_t kFixed = kCountAt + 8 + 2;

Bytes xf(uint16_t address, const std::vector<uint32_t>& words) {
    Bytes b{0x10};
    be32(b, uint32_t(words.size() - 1) << 16 | address);
    for (uint32_t w : words) be32(b, w);
    return b;
}

Bytes saveSection() {
    rt::state::Writer w;
    rt::gfx::bridgeSaveState(w);
    return w.buf;
}

bool loadSection(const Bytes& section) {
    rt::state::Reader r(section.data(), section.size());
    const bool loaded = rt::gfx::bridgeLoadState(r);
    EXPECT_EQ(loaded, r.ok);
    return loaded;
}

bool contains(const Bytes& b, const Bytes& part) {
    return std::search(b.begin(), b.end(), part.begin(), part.end()) != b.end();
}

class BridgeState : public Bridge {
protected:
    // A C8 texture on map 0 with a 16-entry palette from TMEM offset 0.
    void texturedDraw() {
        uint8_t* t = rt::physPtr(0x00A00000, 32);
        for (int i = 0; i < 32; ++i) t[i] = uint8_t(i % 16);
        sink(bp(0x64, 0x00A10000 >> 5));
        sink(bp(0x65, 1u << 10));
        sink(bp(0x98, 0));
        sink(bp(0x88, 7 | 3 << 10 | 9u << 20));
        sink(bp(0x94, 0x00A00000 >> 5));
        sink({0x90, 0, 0});
    }
};

TEST_F(BridgeState, TheReplaySendsCpThenXfThenBpAndKeepsAPendingMask) {
    sink(cp(0x50, 0x00000600));
    sink(cp(0xA0, 0x00200000));  // an array base: not sent as a CP load
    const std::vector<uint32_t> projection{0x3F800000, 0, 0x3F000000, 0, 0xBF800000, 0x3F400000, 1};  // orthographic
    sink(xf(0x1020, projection));
    std::vector<uint32_t> tail(16);
    for (uint32_t i = 0; i < 16; ++i) tail[i] = 0x100 + i;
    sink(xf(0x1050, tail));  // runs past the last XF word: replayed up to it
    sink(bp(0x41, 0x0000AB));
    sink(bp(0x45, 0x000002));  // draw done: not replayed
    sink(bp(0x7E, 0x123456));  // a marker: not replayed
    sink(bp(0xFE, 0x00FF00));  // a mask pending at the save
    const Bytes section = saveSection();
    EXPECT_EQ(section.size(), kFixed);
    EXPECT_EQ(Bytes(section.begin(), section.begin() + 4), (Bytes{'G', 'F', 'X', ' '}));

    SetUp();  // another bridge: nothing of the first one left
    ASSERT_TRUE(loadSection(section));
    rt::gfx::bridgeAfterLoad();
    Bytes want = cp(0x50, 0x00000600);
    cat(want, xf(0x1020, projection));
    cat(want, xf(0x1050, std::vector<uint32_t>(tail.begin(), tail.begin() + 8)));
    cat(want, bp(0x41, 0x0000AB));
    // Both scissor corners, whole, corrected by the box offset (none here), and the projection as it stands.
    for (const uint8_t corner : {0x20, 0x21}) {
        cat(want, bp(0xFE, 0xFFFFFF));
        cat(want, bp(corner, 0));
    }
    cat(want, xf(0x1020, projection));
    cat(want, bp(0xFE, 0x00FF00));
    EXPECT_EQ(buffer(), want);
    // Still pending: the next load changes only the masked bits.
    sink(bp(0x41, 0x123456));
    EXPECT_EQ(rt::gfx::s_bp[0x41], 0x0034ABu);
}

TEST_F(BridgeState, AfterALoadTheFirstDrawSendsItsPaletteAndTextureAgain) {
    texturedDraw();
    kiln::gx::fifo::init(kiln::gx::fifo::ProcessingMode::Deferred);
    sink({0x90, 0, 0});
    EXPECT_FALSE(contains(buffer(), {0x50, 0x00, 0x30}));  // unchanged: not sent again in the frame
    const Bytes section = saveSection();
    ASSERT_TRUE(loadSection(section));
    rt::gfx::bridgeAfterLoad();
    kiln::gx::fifo::init(kiln::gx::fifo::ProcessingMode::Deferred);
    sink({0x90, 0, 0});
    const Bytes b = buffer();
    EXPECT_TRUE(contains(b, {0x50, 0x00, 0x31}));  // the palette
    EXPECT_TRUE(contains(b, {0x50, 0x00, 0x30}));  // the texture
    EXPECT_EQ(rt::gfx::savedTlutLoads().size(), 1u);
}

struct Damage {
    const char* name;
    void (*apply)(Bytes&);
};

void setCount(Bytes& s, uint64_t n) { std::memcpy(s.data() + kCountAt, &n, 8); }

TEST_F(BridgeState, ADamagedSectionIsRefusedAndTheRunningBridgeKeepsItsState) {
    texturedDraw();
    sink(bp(0x41, 0x000777));
    const Bytes good = saveSection();
    ASSERT_EQ(good.size(), kFixed + 12);
    const Damage cases[] = {
        {"foreign tag", [](Bytes& s) { s[0] = 'X'; }},
        {"cut in the XF memory", [](Bytes& s) { s.resize(5000); }},
        {"cut in the records", [](Bytes& s) { s.resize(kCountAt + 8 + 6); }},
        {"one record more than is there", [](Bytes& s) { setCount(s, 2); }},
        {"a count whose byte size wraps to 0", [](Bytes& s) { setCount(s, uint64_t{1} << 62); }},
        {"the largest count", [](Bytes& s) { setCount(s, ~uint64_t{0}); }},
    };
    for (const Damage& c : cases) {
        Bytes section = good;
        c.apply(section);
        sink(bp(0x41, 0x000999));  // the running game moved on since the save
        EXPECT_FALSE(loadSection(section)) << c.name;
        EXPECT_EQ(rt::gfx::s_bp[0x41], 0x000999u) << c.name;
        EXPECT_EQ(rt::gfx::savedTlutLoads().size(), 1u) << c.name;
    }
    // A whole section without records empties the recorded palette loads.
    Bytes none(good.begin(), good.begin() + kCountAt + 8);
    setCount(none, 0);
    none.push_back(0);
    none.push_back(0);
    ASSERT_TRUE(loadSection(none));
    EXPECT_TRUE(rt::gfx::savedTlutLoads().empty());
    EXPECT_EQ(rt::gfx::s_bp[0x41], 0x000777u);
}

}  // namespace
