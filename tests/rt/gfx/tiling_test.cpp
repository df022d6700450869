// Menu-background tiling on the bridge without a window: the copies per display aspect, the runs of tile draws
// that make a background and their forgetting, the repeated draws the bridge writes for an accepted tile, and when
// the seam blend is queued.
#include "tests/rt/gfx/bridge_fixture.h"

#include "rt/gfx/gx_seams.h"
#include "rt/gfx/gx_tiling.h"
#include "rt/settings.h"

#include <gmock/gmock.h>

#include <bit>
#include <cstdlib>
#include <string>

namespace {

using namespace bridge_test;
using namespace rt::gfx::tiling;

TEST(TilingRules, CopiesPerAspect) {
    struct Case {
        double aspect;
        int copies;
    } cases[] = {
        {16.0 / 9, 1}, {4.0 / 3, 0}, {5.0 / 4, 0}, {32.0 / 9, 1}, {4.4, 2}, {4.0 / 3 * 1.009, 0}, {4.0 / 3 * 1.011, 1},
        {4.0 / 3 * 3.0, 2}, {4.0 / 3 * 2.99, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(tileCopies(c.aspect), c.copies) << c.aspect;
    EXPECT_DOUBLE_EQ(renderAspect(1920, 1080), 16.0 / 9);
    EXPECT_DOUBLE_EQ(renderAspect(1920, 0), 4.0 / 3);
}

TEST(TilingRules, TileKey) {
    EXPECT_EQ(tileKey(0x1FFFFF, 0x12345), (uint64_t{0x0FFFFF} << 32) | (0x12345u << 5));
    EXPECT_EQ(tileKey(0xE0F0F, 0xFFFFFF), (uint64_t{0xE0F0F} << 32) | 0x1FFFFFE0);
}

TEST(TilingRules, EightIncreasingTilesMakeABackground) {
    TileRuns runs;
    for (uint32_t i = 0; i < 7; ++i) EXPECT_FALSE(runs.draw(0x100000 + 0x800 * i, 100 + i, 1)) << i;
    EXPECT_EQ(runs.tiles(), 0u);
    EXPECT_TRUE(runs.draw(0x100000 + 0x800 * 7, 107, 1));
    EXPECT_EQ(runs.tiles(), 8u);
    // Once accepted, later tiles of the run join at once; the same address again repeats too.
    EXPECT_TRUE(runs.draw(0x104000, 108, 1));
    EXPECT_TRUE(runs.draw(0x104000, 108, 1));
    // A jump of more than 0x10000 starts a new run: an unknown tile there is not repeated.
    EXPECT_FALSE(runs.draw(0x104000 + 0x10001, 200, 1));
    EXPECT_FALSE(runs.accepted());
    // A known tile is repeated wherever it is drawn.
    EXPECT_TRUE(runs.draw(0x100000, 100, 1));
}

TEST(TilingRules, AddressGoingBackStartsANewRun) {
    TileRuns runs;
    for (uint32_t i = 0; i < 6; ++i) runs.draw(0x200000 + 0x100 * i, i, 1);
    runs.draw(0x1F0000, 6, 1);  // lower: the run starts again with this one
    EXPECT_FALSE(runs.draw(0x1F0100, 7, 1));
    EXPECT_EQ(runs.tiles(), 0u);
}

TEST(TilingRules, TilesNotDrawnFor121FramesAreForgottenAtThe64FramePrune) {
    TileRuns runs;
    for (uint32_t i = 0; i < 8; ++i) runs.draw(0x100000 + 0x800 * i, i, 10);
    runs.draw(0x100000, 0, 70);  // tile 0 drawn again at frame 70
    runs.frameEnd(128);          // 118 frames since 10: kept
    EXPECT_EQ(runs.tiles(), 8u);
    runs.frameEnd(131);  // 121 frames, but not a multiple of 64
    EXPECT_EQ(runs.tiles(), 8u);
    runs.frameEnd(192);  // 182 since 10, 122 since 70
    EXPECT_EQ(runs.tiles(), 0u);
    for (uint32_t i = 0; i < 8; ++i) runs.draw(0x100000 + 0x800 * i, i, 200);
    runs.draw(0x100000, 0, 250);
    runs.frameEnd(320);  // 120 since 200: kept; and the frame end drops the run
    EXPECT_EQ(runs.tiles(), 8u);
    EXPECT_FALSE(runs.accepted());
}

class Tiling : public Bridge {
protected:
    void SetUp() override {
        Bridge::SetUp();
        saved = rt::settings::get().aspect;
    }
    void TearDown() override { rt::settings::get().aspect = saved; }
    rt::settings::Aspect saved{};

    // Screen-space tile state: orthographic projection with p1 = -1, texture coordinate 0, one generator, map 0 a
    // 64x64 CMPR texture.
    void tileState() {
        sink(projection({0.003f, -1.0f, -0.004f, 1.0f, -0.001f, -0.5f}, 1));
        sink(cp(0x60, 1));
        sink(bp(0x00, 1));
        sink(bp(0x88, 63u | 63u << 10 | 14u << 20));
    }
    void tile(uint32_t address) {
        sink(bp(0x94, address >> 5));
        sink(draw);
    }
    Bytes draw{0x80, 0x00, 0x00};
};

TEST_F(Tiling, AcceptedTilesAreRepeatedAPictureWidthEachSide) {
    rt::settings::get().aspect = rt::settings::Aspect::R16x9;
    rt::gfx::setMenuTiling(true);
    tileState();
    for (uint32_t i = 0; i < 7; ++i) tile(0x00400000 + 0x800 * i);
    const uint32_t before = bufferSize();
    tile(0x00400000 + 0x800 * 7);
    const Bytes b = buffer();
    const auto projections = findAll(b, kProjectionHeader, before);
    ASSERT_EQ(projections.size(), 3u);
    EXPECT_FLOAT_EQ(readF32(b, projections[0] + 9), -1 + 2.0f);
    EXPECT_FLOAT_EQ(readF32(b, projections[1] + 9), -1 - 2.0f);
    EXPECT_FLOAT_EQ(readF32(b, projections[2] + 9), -1.0f);
    // Each shifted projection is followed by the draw again.
    EXPECT_EQ(Bytes(b.begin() + long(projections[0] + 33), b.begin() + long(projections[0] + 36)), draw);
    EXPECT_EQ(Bytes(b.begin() + long(projections[1] + 33), b.begin() + long(projections[1] + 36)), draw);

    // Switching tiling off and on drops what it learnt.
    rt::gfx::setMenuTiling(false);
    rt::gfx::setMenuTiling(true);
    const uint32_t after = bufferSize();
    tile(0x00400000);
    EXPECT_TRUE(findAll(buffer(), kProjectionHeader, after).empty());
}

TEST_F(Tiling, NothingIsRepeatedAt4x3OrWithTilingOff) {
    for (bool on : {true, false}) {
        rt::settings::get().aspect = on ? rt::settings::Aspect::R4x3 : rt::settings::Aspect::R16x9;
        rt::gfx::setMenuTiling(on);
        tileState();
        const uint32_t before = bufferSize();
        for (uint32_t i = 0; i < 10; ++i) tile(0x00400000 + 0x800 * i);
        EXPECT_TRUE(findAll(buffer(), kProjectionHeader, before).empty()) << on;
    }
}

// The decorative element drawn again mirrored about the point its partner element sits at: cull modes 1 and 2
// (front, back) are swapped around the mirrored draw, 0 and 3 (none, all) left alone.
class MirroredElement : public Tiling, public ::testing::WithParamInterface<uint32_t> {
protected:
    // A two-vertex draw of direct float positions at x0 and x1 (object space) with map 0 of the given size field.
    void element(uint32_t size, float x0, float x1) {
        sink(bp(0x88, size | 14u << 20));
        Bytes d{0x80, 0x00, 0x02};
        for (float x : {x0, x1})
            for (float v : {x, 10.0f, 0.0f}) be32(d, f32(v));
        sink(d);
    }
};

TEST_P(MirroredElement, IsDrawnMirroredAboutItsPartner) {
    const uint32_t cull = GetParam();
    rt::settings::get().aspect = rt::settings::Aspect::R16x9;
    rt::gfx::setMenuTiling(true);
    sink(cp(0x50, 1u << 9));
    sink(cp(0x70, 1u | 4u << 1));
    sink(xf(0x000, {f32(1), 0, 0, 0, 0, f32(1), 0, 0, 0, 0, f32(1), 0}));
    sink(projection({0.004f, -1, -0.004f, 1, -0.001f, -0.5f}, 1));
    const uint32_t gen = 1u | cull << 14;
    sink(bp(0x00, gen));
    element(0x27E2F, 100, 200);  // centre -1 + 0.004 * 150 = -0.4
    element(0x3FCDF, 400, 500);  // centre -1 + 0.004 * 450 = 0.8: the offset is 1.2
    const uint32_t before = bufferSize();
    element(0x27E2F, 100, 200);
    const Bytes b = buffer();
    const auto projections = findAll(b, kProjectionHeader, before);
    ASSERT_EQ(projections.size(), 2u);
    // Mirrored about -0.4 + 1.2 = 0.8: p0 negated, p1 = 2 * 0.8 - (-1).
    EXPECT_FLOAT_EQ(readF32(b, projections[0] + 5), -0.004f);
    EXPECT_FLOAT_EQ(readF32(b, projections[0] + 9), 2.6f);
    EXPECT_FLOAT_EQ(readF32(b, projections[1] + 5), 0.004f);
    EXPECT_FLOAT_EQ(readF32(b, projections[1] + 9), -1.0f);
    const auto swapped = findAll(b, {0x61, 0x00, uint8_t((gen ^ 3u << 14) >> 16), uint8_t((gen ^ 3u << 14) >> 8), uint8_t(gen)}, before);
    const auto restored = findAll(b, {0x61, 0x00, uint8_t(gen >> 16), uint8_t(gen >> 8), uint8_t(gen)}, before);
    const bool flips = cull == 1 || cull == 2;
    ASSERT_EQ(swapped.size(), flips ? 1u : 0u);
    ASSERT_EQ(restored.size(), flips ? 1u : 0u);
    if (flips) {
        EXPECT_LT(swapped[0], projections[0]);
        EXPECT_GT(restored[0], projections[1]);
    }
}

INSTANTIATE_TEST_SUITE_P(CullModes, MirroredElement, ::testing::Values(0u, 1u, 2u, 3u));

}  // namespace

// The seam blend as the bridge queues it, on doubles of the graphics layer's calls: after repeated tiles, the next
// draw that is not a known tile blends once. Offscreen nothing happens; the type "menu seams" is registered at the
// first blend and never again; a band of 0 or below, or no copies at the blend (4:3), ask for no snapshot, while the
// tiles are repeated all the same; the snapshot asked for is of the colour alone.
struct SeamCalls {
    bool offscreen = false;
    int registers = 0;
    int resolves = 0;
    std::string name;
    kiln::gfx::DrawCallback draw = nullptr;
    kiln::gfx::ResolveDesc asked{};
};
SeamCalls g_seams;

class SeamQueue : public Tiling {
protected:
    void SetUp() override {
        Tiling::SetUp();
        doubles();
    }
    static void doubles() {
        g_seams = {};
        rt::gfx::setSeamLayerForTests({
            [] { return g_seams.offscreen; },
            [](const kiln::gfx::DrawTypeDescriptor& d) {
                ++g_seams.registers;
                g_seams.name = d.name;
                g_seams.draw = d.draw;
                return uint64_t{0x100000003};
            },
            [](const kiln::gfx::ResolveDesc& d, kiln::gfx::ResolvedTargets&) {
                ++g_seams.resolves;
                g_seams.asked = d;
                return false;
            },
            [](uint64_t, const void*, uint64_t) {
                ADD_FAILURE() << "nothing to push without a snapshot";
                return false;
            },
        });
    }
    void TearDown() override {
        unsetenv("CVN_SEAM_BAND");
        Tiling::TearDown();
        rt::gfx::resetTilingForTests();
    }
    // Eight tiles make a background; each one after that is repeated and leaves a seam pending.
    uint32_t background() {
        tileState();
        for (uint32_t i = 0; i < 8; ++i) tile(0x00400000 + 0x800 * i);
        return bufferSize();
    }
    // A draw that is not a tile: map 0 is no longer CMPR.
    void otherDraw() {
        sink(bp(0x88, 63u | 63u << 10 | 6u << 20));
        sink(draw);
    }
};

TEST_F(SeamQueue, RulesOfTheBlend) {
    struct Case {
        const char* name;
        const char* band;  // CVN_SEAM_BAND, null: unset
        bool offscreen;
        rt::settings::Aspect atBlend;
        int registers, resolves;  // after two blends
    } cases[] = {
        {"16:9", nullptr, false, rt::settings::Aspect::R16x9, 1, 2},
        {"offscreen", nullptr, true, rt::settings::Aspect::R16x9, 0, 0},
        {"band 0", "0", false, rt::settings::Aspect::R16x9, 1, 0},
        {"band below 0", "-0.1", false, rt::settings::Aspect::R16x9, 1, 0},
        {"band not a number", "wide", false, rt::settings::Aspect::R16x9, 1, 2},
        {"band 0.2", "0.2", false, rt::settings::Aspect::R16x9, 1, 2},
        {"4:3 at the blend", nullptr, false, rt::settings::Aspect::R4x3, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rt::gfx::resetTilingForTests();
        doubles();
        if (c.band) setenv("CVN_SEAM_BAND", c.band, 1);
        rt::settings::get().aspect = rt::settings::Aspect::R16x9;
        rt::gfx::setMenuTiling(true);
        g_seams.offscreen = c.offscreen;
        for (int blend = 0; blend < 2; ++blend) {
            const uint32_t before = background();
            tile(0x00400000);  // a known tile: repeated, nothing blended yet
            EXPECT_EQ(findAll(buffer(), kProjectionHeader, before).size(), 3u) << "tiles repeated";
            rt::settings::get().aspect = c.atBlend;
            otherDraw();
            otherDraw();  // the seam was blended already
            rt::settings::get().aspect = rt::settings::Aspect::R16x9;
        }
        EXPECT_EQ(g_seams.registers, c.registers);
        EXPECT_EQ(g_seams.resolves, c.resolves);
        if (c.registers > 0) {
            EXPECT_EQ(g_seams.name, "menu seams");
            EXPECT_EQ(g_seams.draw, &rt::gfx::seamDraw);
        }
        if (c.resolves > 0) {
            EXPECT_TRUE(g_seams.asked.color);
            EXPECT_FALSE(g_seams.asked.depth);
            EXPECT_FALSE(g_seams.asked.normal);
        }
        rt::gfx::setMenuTiling(false);
    }
}

// An EFB copy blends a pending seam too; the frame end drops it.
TEST_F(SeamQueue, ACopyBlendsAndTheFrameEndDrops) {
    rt::settings::get().aspect = rt::settings::Aspect::R16x9;
    rt::gfx::setMenuTiling(true);
    background();
    rt::gfx::seamTrigger(true);
    EXPECT_EQ(g_seams.resolves, 1);
    background();
    rt::gfx::tilingFrameEnd(1);
    otherDraw();
    EXPECT_EQ(g_seams.resolves, 1);
}
