// The draw path on synthetic GX streams: index lists from the primitive definitions, merging, widescreen and HUD
// placement from the placement formulas, the depth-freeze plane, binormal noting and a fuzz of malformed draws.
#include "frame_fixture.h"

#include "kiln/core/byte_buffer.h"
#include "kiln/core/log.h"
#include "kiln/gx/draw.h"
#include "kiln/gx/draw_placement.h"
#include "kiln/gx/draw_positions.h"
#include "kiln/gx/pipeline.h"
#include "kiln/gx/shader_info.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace kiln::gx::test {
namespace {

// Every draw test records into an open frame of the real recorder.
class Draw : public FrameTest {
protected:
    void SetUp() override {
        FrameTest::SetUp();
        open_frame();
    }
};

std::vector<uint16_t> indices_of(uint32_t primitive, uint16_t base, uint16_t count) {
    ByteBuffer buffer;
    const uint16_t n = prepare_idx_buffer(buffer, primitive, base, count);
    std::vector<uint16_t> out(n);
    if (n != 0) std::memcpy(out.data(), buffer.data(), size_t{n} * 2);
    EXPECT_EQ(buffer.size(), size_t{n} * 2);
    return out;
}

// The triangles of each primitive as the GX defines them, written out independently of the draw path.
std::vector<uint16_t> expected_indices(uint32_t primitive, uint16_t base, uint16_t count) {
    std::vector<uint16_t> out;
    auto tri = [&](int a, int b, int c) { out.insert(out.end(), {uint16_t(base + a), uint16_t(base + b), uint16_t(base + c)}); };
    switch (primitive) {
    case GX_TRIANGLES:
        for (int t = 0; t < count / 3; ++t) tri(3 * t, 3 * t + 1, 3 * t + 2);
        break;
    case GX_QUADS:
    case GX_QUADS2:
        for (int q = 0; q < count / 4; ++q) {
            tri(4 * q, 4 * q + 1, 4 * q + 2);
            tri(4 * q + 2, 4 * q + 3, 4 * q);
        }
        if (count % 4 == 3) tri(count - 3, count - 2, count - 1);
        break;
    case GX_TRIANGLEFAN:
        for (int i = 2; i < count; ++i) tri(0, i - 1, i);
        break;
    case GX_TRIANGLESTRIP:
        // Every second triangle swaps its first two vertices to keep one winding.
        for (int i = 2; i < count; ++i) {
            if (i % 2 == 0) {
                tri(i - 2, i - 1, i);
            } else {
                tri(i - 1, i - 2, i);
            }
        }
        break;
    default: out = {0, 1, 3, 3, 2, 0}; break;
    }
    return out;
}

TEST_F(Draw, PrimitivesBecomeTheirTriangleIndexLists) {
    const uint32_t primitives[] = {GX_TRIANGLES,  GX_QUADS,   GX_QUADS2,     GX_TRIANGLEFAN,
                                   GX_TRIANGLESTRIP, GX_LINES, GX_LINESTRIP, GX_POINTS};
    for (const uint32_t primitive : primitives) {
        for (const uint16_t count : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 31}) {
            for (const uint16_t base : {0, 100}) {
                SCOPED_TRACE(::testing::Message() << "primitive " << primitive << " count " << count << " base " << base);
                EXPECT_EQ(indices_of(primitive, base, count), expected_indices(primitive, base, count));
            }
        }
    }
    // The worked cases of the primitive definitions.
    EXPECT_EQ(indices_of(GX_QUADS, 0, 7), (std::vector<uint16_t>{0, 1, 2, 2, 3, 0, 4, 5, 6}));
    EXPECT_EQ(indices_of(GX_TRIANGLESTRIP, 0, 5), (std::vector<uint16_t>{0, 1, 2, 2, 1, 3, 2, 3, 4}));
}


TEST_F(Draw, EnumerationsPrintAsTheirGxNames) {
    EXPECT_EQ(attr_name(GX_VA_POS), "GX_VA_POS");
    EXPECT_EQ(attr_name(GX_LIGHT_ARRAY), "GX_LIGHT_ARRAY");
    EXPECT_EQ(attr_name(25), "GX_VA_NBT");
    EXPECT_EQ(attr_name(GX_VA_NULL), "GX_VA_NULL");
    EXPECT_EQ(attr_name(40), "GXAttr(40)");
    EXPECT_EQ(channel_name(GX_COLOR1A1), "GX_COLOR1A1");
    EXPECT_EQ(channel_name(GX_ALPHA_BUMPN), "GX_ALPHA_BUMPN");
    EXPECT_EQ(channel_name(GX_COLOR_NULL), "GX_COLOR_NULL");
    EXPECT_EQ(channel_name(9), "GXChannelID(9)");
    EXPECT_EQ(comp_type_name(GX_F32), "GX_F32|GX_RGBA6");
    EXPECT_EQ(comp_type_name(6), "GXCompType(6)");
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(color_channel(GX_COLOR_ZERO), "unimplemented color channel GX_COLOR_ZERO");
}

// Float positions (x, y, z), format 0, drawn by position matrix 0 = identity.
void float_positions(GxStream& s) { s.cp(0x50, 1 << 9).cp(0x70, 1 | (GX_F32 << 1)); }

void identity_position_matrix() {
    g_gxState.pnMtx[0].pos = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}};
}

// The placement tests' set-up: a 1920x1080 target (wider than 4:3), the identity position matrix, and format 0's
// positions as three floats.
void wide_target_with_float_positions() {
    set_render_target_size(1920, 1080);
    identity_position_matrix();
    GxStream f;
    float_positions(f);
    fifo::process(f.bytes.data(), uint32_t(f.bytes.size()));
}

std::vector<uint8_t> be_floats(std::initializer_list<float> values) {
    std::vector<uint8_t> out;
    for (const float v : values) {
        const uint32_t bits = std::bit_cast<uint32_t>(v);
        out.insert(out.end(), {uint8_t(bits >> 24), uint8_t(bits >> 16), uint8_t(bits >> 8), uint8_t(bits)});
    }
    return out;
}

std::vector<uint8_t> bytes_of(uint32_t count, uint32_t size) {
    std::vector<uint8_t> bytes(size_t{count} * size);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 5 + 3);
    return bytes;
}

std::vector<uint16_t> recorded_indices(const DrawData& d) {
    const std::vector<uint8_t> raw = index_arena(d.indexRange);
    std::vector<uint16_t> out(raw.size() / 2);
    if (!raw.empty()) std::memcpy(out.data(), raw.data(), raw.size());
    return out;
}

// The u32 immediate at that byte offset (vtx_start 0, fog_range_base 8, array_start of the position 16).
uint32_t immediate(const DrawData& d, size_t at) {
    uint32_t value = 0;
    std::memcpy(&value, &d.immediates[at], 4);
    return value;
}

// U8 xy positions: 2 bytes a vertex, cheap for long draws.
void small_positions(GxStream& s) { s.cp(0x50, 1 << 9).cp(0x70, 0); }

TEST_F(Draw, CompatibleDrawsMergeIntoOneRecord) {
    GxStream s;
    small_positions(s);
    s.draw(GX_TRIANGLES, 0, 3, bytes_of(3, 2)).draw(GX_TRIANGLES, 0, 6, bytes_of(6, 2));
    decode(s);
    std::vector<DrawData> draws = take_draws();
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_EQ(draws[0].vertexCount, 9u);
    EXPECT_EQ(draws[0].indexCount, 0u);
    EXPECT_EQ(draws[0].vertexRange.size, 18u);
    EXPECT_EQ(merged_draws(), 1u);

    // A triangle list followed by quads: the list gets its own indices first.
    GxStream q;
    q.bp(0x40, 0x17);  // a state change: the next draw starts a record
    q.draw(GX_TRIANGLES, 0, 3, bytes_of(3, 2)).draw(GX_QUADS, 0, 4, bytes_of(4, 2));
    decode(q);
    draws = take_draws();
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_EQ(draws[0].vertexCount, 7u);
    EXPECT_EQ(recorded_indices(draws[0]), (std::vector<uint16_t>{0, 1, 2, 3, 4, 5, 5, 6, 3}));
    EXPECT_EQ(draws[0].indexCount, 9u);
}

TEST_F(Draw, StateChangesFormatChangesLinesAndPointsDoNotMerge) {
    GxStream s;
    small_positions(s);
    s.cp(0x71, 0);  // format 1 like format 0
    s.draw(GX_TRIANGLES, 0, 3, bytes_of(3, 2))
        .bp(0x40, 0x17)
        .draw(GX_TRIANGLES, 0, 3, bytes_of(3, 2))
        .draw(GX_TRIANGLES, 1, 3, bytes_of(3, 2))
        .draw(GX_LINES, 1, 10, bytes_of(10, 2))
        .draw(GX_LINESTRIP, 1, 10, bytes_of(10, 2))
        .draw(GX_POINTS, 1, 3, bytes_of(3, 2))
        .draw(GX_TRIANGLES, 1, 3, bytes_of(3, 2));
    decode(s);
    const std::vector<DrawData> draws = take_draws();
    ASSERT_EQ(draws.size(), 7u);
    struct Expect {
        uint32_t vertices, indices, instances;
    };
    const Expect expected[] = {{3, 0, 1}, {3, 0, 1}, {3, 0, 1}, {10, 6, 5}, {10, 6, 9}, {3, 6, 3}, {3, 0, 1}};
    for (size_t i = 0; i < draws.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(draws[i].vertexCount, expected[i].vertices);
        EXPECT_EQ(draws[i].indexCount, expected[i].indices);
        EXPECT_EQ(draws[i].instanceCount, expected[i].instances);
        if (expected[i].indices == 6) {
            EXPECT_EQ(recorded_indices(draws[i]), (std::vector<uint16_t>{0, 1, 3, 3, 2, 0}));
        }
    }
    EXPECT_NE(draws[2].pipeline, draws[3].pipeline);  // a line pipeline
}

TEST_F(Draw, AMergedDrawNeverPassesSixteenBitIndices) {
    GxStream s;
    small_positions(s);
    // 65,532 + 3 vertices fill a record exactly; three more start a new one.
    s.draw(GX_TRIANGLES, 0, 65532, bytes_of(65532, 2))
        .draw(GX_TRIANGLES, 0, 3, bytes_of(3, 2))
        .draw(GX_TRIANGLES, 0, 3, bytes_of(3, 2));
    decode(s);
    std::vector<DrawData> draws = take_draws();
    ASSERT_EQ(draws.size(), 2u);
    EXPECT_EQ(draws[0].vertexCount, 65535u);
    EXPECT_EQ(draws[1].vertexCount, 3u);

    // Quads need indices: a merge past 65,535 vertices would wrap them.
    GxStream q;
    q.bp(0x40, 0x17).draw(GX_QUADS, 0, 65532, bytes_of(65532, 2)).draw(GX_QUADS, 0, 4, bytes_of(4, 2));
    decode(q);
    draws = take_draws();
    ASSERT_EQ(draws.size(), 2u);
    EXPECT_EQ(draws[0].vertexCount, 65532u);
    EXPECT_EQ(draws[1].vertexCount, 4u);
    EXPECT_EQ(recorded_indices(draws[1]), (std::vector<uint16_t>{0, 1, 2, 2, 3, 0}));
    for (const DrawData& d : draws) {
        for (const uint16_t i : recorded_indices(d)) ASSERT_LT(i, d.vertexCount);
    }
}

TEST_F(Draw, SecondQuadPrimitiveIsDrawnAsQuads) {
    GxStream s;
    small_positions(s);
    s.draw(GX_QUADS2, 0, 8, bytes_of(8, 2)).bp(0x40, 0x17).draw(GX_QUADS, 0, 8, bytes_of(8, 2));
    ASSERT_EQ(decode(s), s.bytes.size());
    const std::vector<DrawData> draws = take_draws();
    ASSERT_EQ(draws.size(), 2u);
    EXPECT_EQ(recorded_indices(draws[0]), recorded_indices(draws[1]));
    EXPECT_EQ(draws[0].pipeline, draws[1].pipeline);
    EXPECT_EQ(recorded_indices(draws[0]), expected_indices(GX_QUADS, 0, 8));
}

TEST_F(Draw, CullAllDropsFilledDrawsButKeepsLines) {
    GxStream s;
    small_positions(s);
    decode(s);
    g_gxState.cullMode = 3;
    GxStream d;
    d.draw(GX_TRIANGLES, 0, 3, bytes_of(3, 2)).draw(GX_LINES, 0, 2, bytes_of(2, 2));
    decode(d);
    const std::vector<DrawData> draws = take_draws();
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_EQ(draws[0].instanceCount, 1u);
    EXPECT_EQ(draws[0].indexCount, 6u);
}

TEST_F(Draw, AFullFrameDropsTheDrawCountsItAndDecodingGoesOn) {
    GxStream s;
    small_positions(s);
    decode(s);
    set_vertex_room(65536 + 6);  // the first draw and its slack, nothing more
    GxStream d;
    d.draw(GX_TRIANGLES, 0, 3, bytes_of(3, 2)).bp(0x40, 0x17).draw(GX_TRIANGLES, 0, 3, bytes_of(3, 2)).bp(0x40, 0x00);
    ASSERT_EQ(decode(d), d.bytes.size());
    EXPECT_EQ(take_draws().size(), 1u);
    EXPECT_EQ(dropped_draws(), 1u);
    EXPECT_EQ(g_gxState.depthTest, 0);
}

TEST_F(Draw, IndexedArraysAreUploadedOncePerFrameAndNamedInTheImmediates) {
    std::vector<uint8_t> positions = be_floats({0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0});
    GxStream s;
    s.cp(0x50, 2 << 9).cp(0x70, 1 | (GX_F32 << 1)).cp(0xB0, 12).array_base(GX_VA_POS, positions.data(), 48, false);
    s.draw(GX_TRIANGLES, 0, 3, std::vector<uint8_t>{0, 1, 2}).draw(GX_LINES, 0, 2, std::vector<uint8_t>{2, 3});
    decode(s);
    std::vector<DrawData> draws = take_draws();
    ASSERT_EQ(draws.size(), 2u);
    const uint32_t first = immediate(draws[0], 16);
    EXPECT_EQ(immediate(draws[1], 16), first);
    EXPECT_EQ(storage_arena({first, 48}), positions);
    EXPECT_EQ(g_gxState.arrays[GX_VA_POS].cachedRange.size, 48u);
    EXPECT_EQ(immediate(draws[1], 0), draws[1].vertexRange.offset);
}

TEST_F(Draw, TheDrawCacheIsReusedWithinAFrameAndItsUniformsPushedAgainInTheNext) {
    GxStream s;
    small_positions(s);
    s.draw(GX_LINES, 0, 2, bytes_of(2, 2)).draw(GX_LINES, 0, 2, bytes_of(2, 2));
    decode(s);
    fifo::clear_draw_cache();
    GxStream again;
    again.draw(GX_LINES, 0, 2, bytes_of(2, 2));
    decode(again);
    const std::vector<DrawData> draws = take_draws();
    ASSERT_EQ(draws.size(), 3u);
    EXPECT_EQ(draws[0].uniformRange, draws[1].uniformRange);
    EXPECT_NE(draws[2].uniformRange, draws[1].uniformRange);
    EXPECT_EQ(draws[2].pipeline, draws[1].pipeline);
}

// One column of the fog range table, from the range adjustment's definition.
float fog_range_model(const std::array<uint16_t, 10>& raw, float centre, float viewportWidth, uint32_t x) {
    const double d = (x + 0.5) / viewportWidth * 2.0 - 1.0 - centre;
    const double u = std::clamp(9.0 - 9.0 * std::fabs(d), 0.0, 9.0);
    const int i = int(u);
    const double t = u - i;
    const double a = std::max(1e-6, (1 - t) * raw[i] / 64.0 + t * raw[std::min(i + 1, 9)] / 64.0);
    return float(std::sqrt(a * a + d * d) / a);
}

TEST_F(Draw, FogRangeTablesAreComputedOnceForAKey) {
    GxStream s;
    small_positions(s);
    decode(s);
    g_gxState.fogRangeEnabled = 1;
    g_gxState.fogRangeK = {64, 70, 80, 90, 100, 110, 120, 130, 140, 150};
    g_gxState.fogRangeCenter = 400;
    g_gxState.dirtyFlags |= DirtyPipeline;
    GxStream d;
    d.draw(GX_LINES, 0, 2, bytes_of(2, 2)).draw(GX_LINES, 0, 2, bytes_of(2, 2));
    decode(d);
    const std::vector<DrawData> draws = take_draws();
    ASSERT_EQ(draws.size(), 2u);
    const uint32_t base0 = immediate(draws[0], 8);
    EXPECT_EQ(immediate(draws[1], 8), base0);
    const std::vector<uint8_t> raw = storage_arena({base0 * 4, 640 * 4});
    ASSERT_EQ(raw.size(), 640u * 4);
    const float centre = 2.0f * 400 / 640 - 1;
    for (const uint32_t x : {0u, 100u, 319u, 400u, 639u}) {
        float value = 0;
        std::memcpy(&value, &raw[x * 4], 4);
        EXPECT_NEAR(value, fog_range_model(g_gxState.fogRangeK, centre, 640, x), 1e-5) << x;
    }
}

struct Malformed {
    const char* name;
    GxStream stream;
    const char* warning;
};

TEST_F(Draw, MalformedDrawsAreDroppedWithOneWarningAndDecodingGoesOn) {
    std::vector<uint8_t> array(12, 0);
    std::vector<Malformed> cases;
    {
        GxStream s;
        s.cp(0x50, 1 << 9).cp(0x70, 0).draw(GX_TRIANGLES, 0, 3, bytes_of(2, 2));
        cases.push_back({"vertices past the range", s, "draw vertex data overrun: need 6 bytes at pos 15, have 4"});
    }
    {
        GxStream s;
        s.cp(0x50, 2 << 9).cp(0x70, 1 | (GX_F32 << 1)).cp(0xB0, 12).array_base(GX_VA_POS, array.data(), 12, false);
        s.draw(GX_TRIANGLES, 0, 3, std::vector<uint8_t>{0, 0, 1}).bp(0x40, 0x00);
        cases.push_back({"index past the array", s, "draw dropped: vertex 2 indexes GX_VA_POS past its array"});
    }
    {
        GxStream s;
        s.cp(0x50, 2 << 9).cp(0x70, 1 | (GX_F32 << 1)).draw(GX_TRIANGLES, 0, 3, std::vector<uint8_t>{0, 0, 0});
        s.bp(0x40, 0x00);
        cases.push_back({"index into no array", s, "draw dropped: vertex 0 indexes GX_VA_POS past its array"});
    }
    {
        GxStream s;
        s.cp(0x50, 1 << 9).cp(0x70, 1 | (6 << 1)).draw(GX_TRIANGLES, 0, 3, bytes_of(3, 12));
        cases.push_back({"unknown component type", s, "draw dropped: vertex format 0 has no size for GX_VA_POS"});
    }
    {
        GxStream s;
        s.cp(0x50, 1 << 9).cp(0x70, 0).draw(0xC0, 0, 3, bytes_of(3, 2)).bp(0x40, 0x00);
        cases.push_back({"unknown primitive", s, "draw dropped: unsupported primitive type 192"});
    }
    for (Malformed& c : cases) {
        SCOPED_TRACE(c.name);
        reset_state();
        log_lines().clear();
        take_draws();
        g_gxState.depthTest = 1;
        EXPECT_EQ(decode(c.stream), c.stream.bytes.size());
        const std::vector<std::string> warnings = lines_at(KILN_LOG_WARNING);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].rfind(c.warning, 0), 0u) << warnings[0];
        EXPECT_TRUE(take_draws().empty());
        // The next range decodes as usual.
        GxStream next;
        next.cp(0x50, 1 << 9).cp(0x70, 0).bp(0x40, 0x00).draw(GX_TRIANGLES, 0, 3, bytes_of(3, 2));
        EXPECT_EQ(decode(next), next.bytes.size());
        EXPECT_EQ(g_gxState.depthTest, 0);
        EXPECT_EQ(take_draws().size(), 1u);
    }
}

// Register values the GX leaves undefined, each as a game's stream would carry it: the draws are made, and with the
// pipeline key of the same stream carrying the value stated for it instead (written here from the stated meanings,
// not taken from the draw path), and one warning names the value however many keys carry it.
TEST_F(Draw, UndefinedRegisterValuesDrawWithTheirStatedMeaningAndOneWarning) {
    struct Bp {
        uint8_t reg;
        uint32_t value;
    };
    struct Case {
        std::string name;
        std::vector<Bp> setUp;  // after the plain state, in both streams
        Bp undefined;           // the value without a meaning
        Bp stated;              // what it is drawn as, written as a register
        std::string warning;
    };
    // One coordinate, one channel, one stage passing the rasterised colour (no texture: this frame has no device).
    const std::vector<Bp> plain = {{0x00, 0x000011}, {0x28, 0x000000}, {0xC0, 0x08FFFA}, {0xC1, 0x08FFD0}};
    std::vector<Case> cases;
    for (uint32_t type : {1u, 3u, 8u, 9u, 11u}) {
        const uint32_t value = (type & 7) << 21 | (type >> 3) << 20;
        cases.push_back({fmt::format("fog type {}", type), {}, {0xF1, value}, {0xF1, 0},
                         fmt::format("GX fog type {} is undefined: drawn without fog", type)});
    }
    cases.push_back({"indirect wrap S 7", {}, {0x10, 7u << 13}, {0x10, 0},
                     "GX indirect wrap 7 is undefined: drawn without wrap"});
    cases.push_back({"indirect wrap T 7", {}, {0x10, 7u << 16 | 1u << 9}, {0x10, 1u << 9},
                     "GX indirect wrap 7 is undefined: drawn without wrap"});
    // One indirect stage.
    const std::vector<Bp> indirect = {{0x00, 0x010011}};
    for (uint32_t scale : {9u, 15u}) {
        cases.push_back({fmt::format("indirect scale S {}", scale), indirect, {0x25, scale}, {0x25, 0},
                         fmt::format("GX indirect scale {} is undefined: drawn at scale 1", scale)});
    }
    cases.push_back({"indirect scale T 12", indirect, {0x25, 12u << 4 | 3}, {0x25, 3},
                     "GX indirect scale 12 is undefined: drawn at scale 1"});
    // The nearest defined selection, the lower of two as near: colour 0-7 and 12-31, alpha 0-7 and 16-31.
    for (const auto& [sel, near] : std::vector<std::pair<uint32_t, uint32_t>>{{8, 7}, {9, 7}, {10, 12}, {11, 12}}) {
        cases.push_back({fmt::format("konstant colour selection {}", sel), {{0xC0, 0x08EFFF}}, {0xF6, sel << 4},
                         {0xF6, near << 4},
                         fmt::format("GX konstant colour selection {} is undefined: drawn as {}, the nearest "
                                     "defined value",
                                     sel, near)});
    }
    for (const auto& [sel, near] : std::vector<std::pair<uint32_t, uint32_t>>{{8, 7}, {11, 7}, {12, 16}, {15, 16}}) {
        cases.push_back({fmt::format("konstant alpha selection {}", sel), {{0xC1, 0x08DF80}}, {0xF6, sel << 9},
                         {0xF6, near << 9},
                         fmt::format("GX konstant alpha selection {} is undefined: drawn as {}, the nearest "
                                     "defined value",
                                     sel, near)});
    }
    // Stage 0 wraps coordinate 3 (no map) with only generator 0 set: the shader reads its source as (0, 0, 0, 1),
    // the key stays.
    cases.push_back({"texture coordinate without a generator", {{0x00, 0x010011}, {0x10, 1u << 13}}, {0x28, 0x18},
                     {0x28, 0x18},
                     "GX texture coordinate 3 is read, but no texture coordinate generator makes it"});

    const auto stream = [&](const Case& c, const Bp& value) {
        GxStream s;
        s.cp(0x50, 1 << 9).cp(0x70, 0);
        for (const std::vector<Bp>* list : {&plain, &c.setUp}) {
            for (const Bp& w : *list) s.bp(w.reg, w.value);
        }
        // Two keys carry the value: the depth mode between the draws makes the second.
        s.bp(value.reg, value.value).draw(GX_TRIANGLES, 0, 3, bytes_of(3, 2));
        s.bp(0x40, 0x17).draw(GX_TRIANGLES, 0, 3, bytes_of(3, 2));
        return s;
    };
    const auto run = [&](const GxStream& s) {
        reset_state();
        detail::reset_draw_path();
        kiln::forget_reports_for_testing();
        log_lines().clear();
        take_draws();
        EXPECT_EQ(decode(s), s.bytes.size());
        std::vector<uint64_t> pipelines;
        for (const DrawData& d : take_draws()) pipelines.push_back(d.pipeline);
        return pipelines;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint64_t> stated = run(stream(c, c.stated));
        EXPECT_EQ(stated.size(), 2u);
        if (c.stated.value != c.undefined.value) {
            EXPECT_TRUE(lines_at(KILN_LOG_WARNING).empty());
        }
        const std::vector<uint64_t> drawn = run(stream(c, c.undefined));
        EXPECT_EQ(drawn, stated);
        const std::vector<std::string> warnings = lines_at(KILN_LOG_WARNING);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].rfind(c.warning, 0), 0u) << warnings[0];
        EXPECT_TRUE(lines_at(KILN_LOG_FATAL).empty());
    }

    // A draw without positions has nothing to draw: it is dropped, with one warning for both keys, and the next
    // draw with positions is made.
    GxStream s;
    s.cp(0x50, 1 << 13).cp(0x70, 5u << 14);
    for (const Bp& w : plain) s.bp(w.reg, w.value);
    s.draw(GX_TRIANGLES, 0, 3, bytes_of(3, 4)).bp(0x40, 0x17).draw(GX_TRIANGLES, 0, 3, bytes_of(3, 4));
    EXPECT_TRUE(run(s).empty());
    const std::vector<std::string> warnings = lines_at(KILN_LOG_WARNING);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "draw dropped: its pipeline key is unusable (no vertex position)");
    GxStream next;
    next.cp(0x50, 1 << 9 | 1 << 13).draw(GX_TRIANGLES, 0, 3, bytes_of(3, 6));
    EXPECT_EQ(decode(next), next.bytes.size());
    EXPECT_EQ(take_draws().size(), 1u);
}

// Bytes of one vertex of the format, or -1 when an attribute has a count or type the GX cannot describe.
int64_t model_vertex_size(uint32_t format) {
    const GXState& g = g_gxState;
    int64_t size = 0;
    for (uint32_t attr = 0; attr <= GX_VA_TEX7; ++attr) {
        const int32_t desc = g.vtxDesc[attr];
        const VtxAttrFmt& f = g.vtxFmts[format][attr];
        if (desc == GX_NONE) continue;
        if (attr < GX_VA_POS) {
            size += desc == GX_INDEX16 ? 2 : 1;
            continue;
        }
        const bool colour = attr == GX_VA_CLR0 || attr == GX_VA_CLR1;
        if (f.type > (colour ? 5 : 4) || (attr == GX_VA_NRM ? f.cnt > 2 : f.cnt > 1)) return -1;
        const bool nbt3 = attr == GX_VA_NRM && f.cnt == GX_NRM_NBT3;
        if (desc != GX_DIRECT) {
            size += (desc == GX_INDEX16 ? 2 : 1) * (nbt3 ? 3 : 1);
            continue;
        }
        static constexpr int kColour[] = {2, 3, 4, 2, 3, 4};
        static constexpr int kComponent[] = {1, 1, 2, 2, 4};
        const int count = attr == GX_VA_POS ? 2 + f.cnt : attr == GX_VA_NRM ? (f.cnt == 0 ? 3 : 9)
                          : colour         ? 1
                                           : 1 + f.cnt;
        size += int64_t{count} * (colour ? kColour[f.type] : kComponent[f.type]);
    }
    return size;
}

TEST_F(Draw, RandomDrawCommandsNeverReadOutsideTheirBuffers) {
    std::mt19937 rng(37);
    std::vector<std::vector<uint8_t>> arrays;
    for (int i = 0; i < 4; ++i) arrays.emplace_back(std::vector<uint8_t>(1 + rng() % 64, uint8_t(rng())));
    g_config.logLevel = KILN_LOG_ERROR;  // thousands of warnings
    uint32_t drawn = 0;
    for (int round = 0; round < 3000; ++round) {
        GxStream setUp;
        // Half the rounds keep to few attributes and component types below 4, so that many draws are whole.
        const bool tame = round % 2 == 0;
        const uint32_t tameTypes = ~((4u << 1) | (4u << 10) | (4u << 14) | (4u << 18) | (4u << 22));
        setUp.cp(0x50, tame ? (1u << 9) | ((rng() % 4) << 13) | ((rng() % 4) << 11) : rng() & 0x1FFFF);
        setUp.cp(0x60, tame ? 0 : rng() & 0xFFFF);
        const uint8_t format = rng() % 8;
        setUp.cp(uint8_t(0x70 + format), uint32_t(rng()) & (tame ? tameTypes : ~0u));
        setUp.cp(uint8_t(0x80 + format), uint32_t(rng()));
        setUp.cp(uint8_t(0x90 + format), uint32_t(rng()));
        for (uint8_t a = 0; a < 4; ++a) {
            const std::vector<uint8_t>& array = arrays[(round + a) % arrays.size()];
            setUp.cp(uint8_t(0xB0 + a), rng() % 16)
                .array_base(uint8_t(GX_VA_POS + a), rng() % 8 == 0 ? nullptr : array.data(), uint32_t(array.size()), rng() % 2 == 0);
        }
        decode(setUp);
        // One draw per range: whole, cut short, or (for a format without a size) followed by anything.
        const int64_t size = model_vertex_size(format);
        const uint16_t count = uint16_t(rng() % 40);
        size_t length = rng() % 600;
        if (size >= 0) length = rng() % 4 == 0 ? size_t(rng() % (count * size + 1)) : size_t(count * size);
        std::vector<uint8_t> body(length);
        for (uint8_t& b : body) b = uint8_t(rng());
        const uint8_t primitive = rng() % 16 == 0 ? uint8_t(0xC0 + rng() % 0x40) : uint8_t(0x80 + (rng() % 8) * 8);
        GxStream s;
        s.u8(uint8_t((primitive & 0xF8) | format)).u16(count).raw(body);
        EXPECT_EQ(decode(s), s.bytes.size());
        if (round % 100 == 0) fifo::clear_draw_cache();
        drawn += uint32_t(take_draws().size());
    }
    g_config.logLevel = KILN_LOG_DEBUG;
    EXPECT_GT(drawn, 100u);  // the fuzz reaches the recording too
}

struct Placement {
    const char* name;
    std::function<void(GXState&)> setUp;
    float minX, maxX;  // the draw in normalised device x (y spans -0.5..0.5)
    std::array<float, 5> transform;  // scaleX, scaleY, depthScaleX, offsetX, offsetY
};

void orthographic(GXState& g) {
    g.projType = 1;
    g.proj = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
}

// Perspective with the given x and y focal scales and x skew.
std::function<void(GXState&)> perspective(float sx, float sy, float skew = 0.0f) {
    return [=](GXState& g) {
        g.projType = 0;
        g.proj = {{{sx, 0, skew, 0}, {0, sy, 0, 0}, {0, 0, -1, -1}, {0, 0, -1, 0}}};
    };
}

TEST_F(Draw, WidescreenAndHudPlacementOfDraws) {
    // A 1920 x 1080 target over the 640 x 480 frame buffer: K = (16/9) / (4/3) = 4/3.
    constexpr float K = 4.0f / 3.0f;
    const auto with = [](std::function<void(GXState&)> base, std::function<void(GXState&)> more) {
        return [=](GXState& g) {
            base(g);
            more(g);
        };
    };
    const std::vector<Placement> table = {
        {"centred 2D quad", orthographic, -0.5f, 0.5f, {1 / K, 1, 1, 0, 0}},
        {"full-width 2D draw", orthographic, -1.0f, 1.0f, {1, 1, 1, 0, 0}},
        {"right HUD piece, anchored", with(orthographic, [](GXState& g) { g.hudAnchoring = 1; }), 0.6f, 0.9f,
         {1 / K, 1, 1, (K - 1) / K, 0}},
        {"left HUD piece, anchored", with(orthographic, [](GXState& g) { g.hudAnchoring = 1; }), -0.9f, -0.6f,
         {1 / K, 1, 1, -(K - 1) / K, 0}},
        {"anchored to a narrower width",
         with(orthographic, [](GXState& g) { g.hudAnchoring = 1, g.hudAnchorWidth = 1.2f; }), 0.6f, 0.9f,
         {1 / K, 1, 1, 0.2f / K, 0}},
        {"right HUD piece, no anchoring", orthographic, 0.6f, 0.9f, {1 / K, 1, 1, 0, 0}},
        {"screen-space 2D", with(orthographic, [](GXState& g) { g.screenSpace2D = 1; }), -0.5f, 0.5f,
         {1, 1, 1, 0, 0}},
        {"viewport policy 2", with(orthographic, [](GXState& g) { g.viewportPolicy = 2; }), -0.5f, 0.5f,
         {1, 1, 1, 0, 0}},
        // Letterboxed to 300 of 480 lines: L = 1.6.
        {"letterboxed 2D", with(orthographic, [](GXState& g) { g.letterboxFill = 1, g.displayCopyLines = 300; }),
         -0.5f, 0.5f, {1 / K, 1 / 1.6f, 1, 0, 0}},
        {"letterboxed 2D, RGB565 frame",
         with(orthographic, [](GXState& g) { g.letterboxFill = 1, g.displayCopyLines = 300, g.pixelFormat = 2; }),
         -0.5f, 0.5f, {1, K / 1.6f, 1, 0, (1 - K / 1.6f) * (1 - 2 * 132.0f / 480)}},
        {"4:3 perspective", perspective(1, K), -0.5f, 0.5f, {1 / K, 1, 1, 0, 0}},
        {"already widened perspective", perspective(1, 16.0f / 9), -0.5f, 0.5f, {1, 1, 1 / K, 0, 0}},
        {"perspective of a listed wide aspect",
         with(perspective(1, 2.0f), [](GXState& g) { g.widenedAspects[0] = 2.0f, g.widenedAspectCount = 1; }),
         -0.5f, 0.5f, {1, 1, 1 / K, 0, 0}},
        {"anchored off-centre perspective", with(perspective(1, K, -0.5f), [](GXState& g) { g.hudAnchoring = 1; }),
         -0.5f, 0.5f, {1 / K, 1, 1, (K - 1) / K, 0}},
    };
    for (const Placement& c : table) {
        SCOPED_TRACE(c.name);
        reset_state();
        detail::reset_draw_path();
        wide_target_with_float_positions();
        c.setUp(g_gxState);
        GxStream d;
        d.draw(GX_QUADS, 0, 4,
               be_floats({c.minX, -0.5f, 0, c.maxX, -0.5f, 0, c.maxX, 0.5f, 0, c.minX, 0.5f, 0}));
        decode(d);
        for (int i = 0; i < 5; ++i) EXPECT_NEAR(g_gxState.drawTransform[i], c.transform[i], 1e-6f) << i;
    }
}

TEST_F(Draw, PlacementEdgeCases) {
    identity_position_matrix();
    GxStream f;
    float_positions(f);
    decode(f);
    orthographic(g_gxState);
    const std::vector<uint8_t> quad = be_floats({-0.5f, -0.5f, 0, 0.5f, -0.5f, 0, 0.5f, 0.5f, 0, -0.5f, 0.5f, 0});
    // A target within 0.002 of the logical aspect leaves the identity.
    set_render_target_size(641, 480);
    EXPECT_FLOAT_EQ(widescreen_factor(), 1.0f);
    decode(GxStream().draw(GX_QUADS, 0, 4, quad));
    EXPECT_EQ(g_gxState.drawTransform, (std::array<float, 5>{1, 1, 1, 0, 0}));

    // Without dirty bits and in the same format the stored transform stays.
    set_render_target_size(1920, 1080);
    g_gxState.dirtyFlags = 0;
    decode(GxStream().draw(GX_QUADS, 0, 4, quad));
    EXPECT_EQ(g_gxState.drawTransform, (std::array<float, 5>{1, 1, 1, 0, 0}));
    g_gxState.dirtyFlags |= DirtyUniforms;
    decode(GxStream().draw(GX_QUADS, 0, 4, quad));
    EXPECT_FLOAT_EQ(g_gxState.drawTransform[0], 0.75f);

    // A viewport on a recent copy rectangle (within 2 pixels) renders into a texture: unscaled, logged once.
    g_gxState.logicalViewport = {0, 0, 320, 240, 0, 1};
    g_gxState.recentCopyRects[3] = {1, 2, 322, 238};
    for (int i = 0; i < 2; ++i) {
        g_gxState.dirtyFlags |= DirtyUniforms;
        decode(GxStream().draw(GX_QUADS, 0, 4, quad));
        EXPECT_EQ(g_gxState.drawTransform, (std::array<float, 5>{1, 1, 1, 0, 0}));
    }
    EXPECT_EQ(lines_at(KILN_LOG_INFO),
              std::vector<std::string>{"render-to-texture viewport 320x240 at (0, 0): drawn without widescreen scaling"});
}

// The scissor a draw is clipped by at 1920 x 1080 over 640 x 480 (3 and 2.25 render pixels a logical one, K = 4/3):
// the logical edges (chosen off whole pixels) are scaled, then moved as the draw's placement moves its pixels about the viewport's centre,
// x' = 960 + a (x - 960) + b 960 for the device-space placement x -> a x + b, and rounded outwards.
std::string placed_scissor_model(std::array<int32_t, 4> logical, float a, float b) {
    const auto edge = [&](float x) { return 960.0 + a * (x * 3.0 - 960.0) + b * 960.0; };
    const auto x0 = int32_t(std::floor(edge(float(logical[0]))));
    const auto x1 = int32_t(std::ceil(edge(float(logical[0] + logical[2]))));
    const auto y0 = int32_t(std::floor(logical[1] * 2.25));
    const auto y1 = int32_t(std::ceil((logical[1] + logical[3]) * 2.25));
    return "set_scissor(" + std::to_string(x0) + ", " + std::to_string(y0) + ", " + std::to_string(x1 - x0) + ", " +
           std::to_string(y1 - y0) + ")";
}

TEST_F(Draw, AScissorNarrowerThanTheWidthClipsAPlacedDrawWhereItWasPlaced) {
    constexpr float K = 4.0f / 3.0f;
    struct Case {
        const char* name;
        std::function<void(GXState&)> setUp;
        float minX, maxX;
        std::array<int32_t, 4> scissor;
        float a, b;  // the placement the scissor follows; (1, 0) for the scissor as mapped
    };
    const auto anchored = [](GXState& g) {
        orthographic(g);
        g.hudAnchoring = 1;
    };
    const std::vector<Case> table = {
        {"centred quad in a menu list's scissor", orthographic, -0.5f, 0.5f, {242, 161, 156, 118}, 1 / K, 0},
        {"centred quad, scissor across the width", orthographic, -0.5f, 0.5f, {0, 161, 640, 118}, 1, 0},
        {"full-width draw in a narrow scissor", orthographic, -1.0f, 1.0f, {242, 161, 156, 118}, 1, 0},
        {"anchored right HUD panel clipped", anchored, 0.6f, 0.9f, {521, 101, 78, 58}, 1 / K, (K - 1) / K},
        {"widened 3D scene in a narrow scissor", perspective(1, 16.0f / 9), -0.5f, 0.5f, {242, 161, 156, 118}, 1, 0},
        {"4:3 model in a narrow scissor", perspective(1, K), -0.5f, 0.5f, {242, 161, 156, 118}, 1 / K, 0},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        reset_state();
        detail::reset_draw_path();
        wide_target_with_float_positions();
        set_logical_viewport({0, 0, 640, 480, 0, 1});
        set_logical_scissor({c.scissor[0], c.scissor[1], c.scissor[2], c.scissor[3]});
        c.setUp(g_gxState);
        take_calls();
        const float x0 = c.minX, x1 = c.maxX;
        decode(GxStream().draw(GX_QUADS, 0, 4, be_floats({x0, -0.5f, -1, x1, -0.5f, -1, x1, 0.5f, -1, x0, 0.5f, -1})));
        const std::vector<std::string> calls = take_calls();
        std::vector<std::string> scissors;
        std::copy_if(calls.begin(), calls.end(), std::back_inserter(scissors),
                     [](const std::string& call) { return call.starts_with("set_scissor"); });
        if (c.a == 1 && c.b == 0) {
            EXPECT_TRUE(scissors.empty()) << scissors.front();  // the scissor as set stays
        } else {
            EXPECT_EQ(scissors, std::vector<std::string>{placed_scissor_model(c.scissor, c.a, c.b)});
        }
    }
}

TEST_F(Draw, APlacedScissorGivesWayToTheMappedOneForTheNextUnplacedDraw) {
    wide_target_with_float_positions();
    set_logical_viewport({0, 0, 640, 480, 0, 1});
    set_logical_scissor({242, 161, 156, 118});
    orthographic(g_gxState);
    const auto quad = [](float minX, float maxX) {
        return be_floats({minX, -0.5f, 0, maxX, -0.5f, 0, maxX, 0.5f, 0, minX, 0.5f, 0});
    };
    take_calls();
    decode(GxStream().draw(GX_QUADS, 0, 4, quad(-0.5f, 0.5f)));
    g_gxState.dirtyFlags |= DirtyUniforms;  // as a new matrix would
    decode(GxStream().draw(GX_QUADS, 0, 4, quad(-1.0f, 1.0f)));
    // A command of the render scissor is taken in render pixels, whatever the draw's placement.
    set_render_scissor({10, 20, 30, 40});
    g_gxState.dirtyFlags |= DirtyUniforms;
    decode(GxStream().draw(GX_QUADS, 0, 4, quad(-0.5f, 0.5f)));
    std::vector<std::string> scissors;
    for (const std::string& call : take_calls()) {
        if (call.starts_with("set_scissor")) scissors.push_back(call);
    }
    EXPECT_EQ(scissors, (std::vector<std::string>{placed_scissor_model({242, 161, 156, 118}, 0.75f, 0),
                                                  placed_scissor_model({242, 161, 156, 118}, 1, 0),
                                                  "set_scissor(10, 20, 30, 40)"}));
}

TEST_F(Draw, CopiesOfWherePlacedDrawsWentFollowTheirPlacement) {
    constexpr float K = 4.0f / 3.0f;
    wide_target_with_float_positions();
    set_logical_viewport({0, 0, 640, 480, 0, 1});
    orthographic(g_gxState);
    const auto draw = [](float minX, float maxX, float minY, float maxY) {
        g_gxState.dirtyFlags |= DirtyUniforms;
        decode(GxStream().draw(GX_QUADS, 0, 4,
                               be_floats({minX, minY, 0, maxX, minY, 0, maxX, maxY, 0, minX, maxY, 0})));
    };
    // Device x -0.25..0.25 and y 0.5..0.75 lie at render x 720..1200 and y 135..270 unplaced; centred, the pixels
    // move to x' = 0.75 x + 240. An anchored piece at 0.6..0.9 moves 0.25 of the half width further, 480 in all.
    draw(-0.25f, 0.25f, 0.5f, 0.75f);
    draw(-1.0f, 1.0f, -1.0f, -0.5f);  // full width: not placed, not noted
    g_gxState.hudAnchoring = 1;
    draw(0.6f, 0.9f, -0.2f, 0.2f);  // x 1536..1824, y 432..648
    struct Case {
        const char* name;
        gfx::ClipRect rect;
        bool placed;
        ScreenPlacement placement;
    };
    const std::vector<Case> table = {
        {"the centred panel", {720, 135, 480, 135}, true, {1 / K, 960 * (1 - 1 / K), 1, 0}},
        {"a corner of it", {1100, 200, 40, 20}, true, {1 / K, 960 * (1 - 1 / K), 1, 0}},
        {"the anchored piece", {1500, 400, 100, 100}, true, {1 / K, 960 * (1 - 1 / K) + (K - 1) / K * 960, 1, 0}},
        {"both: placed differently", {700, 100, 1000, 400}, false, {}},
        {"only the full-width draw", {0, 900, 600, 100}, false, {}},
        {"beside the panel", {1200, 135, 100, 135}, false, {}},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        ScreenPlacement p;
        ASSERT_EQ(region_placement(c.rect, p), c.placed);
        if (!c.placed) continue;
        EXPECT_NEAR(p.scaleX, c.placement.scaleX, 1e-5f);
        EXPECT_NEAR(p.offsetX, c.placement.offsetX, 1e-2f);
        EXPECT_EQ(p.scaleY, 1.0f);
        EXPECT_EQ(p.offsetY, 0.0f);
    }
    forget_placed_regions();
    ScreenPlacement p;
    EXPECT_FALSE(region_placement({720, 135, 480, 135}, p));
}

TEST_F(Draw, AnAdditiveFullScreenQuadFollowsTheScenesScale) {
    wide_target_with_float_positions();
    perspective(1, 16.0f / 9)(g_gxState);  // already widened: the scene keeps scale (1, 1)
    decode(GxStream().draw(GX_TRIANGLES, 0, 3, be_floats({0, 0, -1, 1, 0, -1, 0, 1, -1})));
    orthographic(g_gxState);
    g_gxState.blendMode = 1;
    g_gxState.blendDstFactor = 1;
    g_gxState.dirtyFlags = 0;  // the special quad is placed even without a dirty bit
    decode(GxStream().draw(GX_QUADS, 0, 4, be_floats({0, 0, 0, 0.5f, 0, 0, 0.5f, 0.5f, 0, 0, 0.5f, 0})));
    // scaleX = 1/K = 0.75, centre (0.25, 0.25): offsetX = 0.25 * (1 - 0.75), offsetY = 0.25 * (1 - 1).
    const std::array<float, 5> expected{0.75f, 1, 1, 0.0625f, 0};
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(g_gxState.drawTransform[i], expected[i], 1e-6f) << i;
}

TEST_F(Draw, BumpTexgensWithoutNbtDataTakeNewlyNotedBinormals) {
    GxStream s;
    small_positions(s);
    decode(s);
    g_gxState.numTexGens = 1;
    g_gxState.texGens[0].type = 2;  // a bump generator
    decode(GxStream().draw(GX_TRIANGLES, 0, 3, bytes_of(3, 2)));
    ++g_gxState.nbtGeneration;  // as an NBT draw in another format would
    decode(GxStream().draw(GX_TRIANGLES, 0, 3, bytes_of(3, 2)).draw(GX_TRIANGLES, 0, 3, bytes_of(3, 2)));
    const std::vector<DrawData> draws = take_draws();
    ASSERT_EQ(draws.size(), 2u);
    EXPECT_EQ(draws[1].vertexCount, 6u);
    EXPECT_NE(draws[0].uniformRange, draws[1].uniformRange);
}

TEST_F(Draw, DrawOffsetStretchesADrawToTheScreenEdges) {
    wide_target_with_float_positions();
    orthographic(g_gxState);
    g_gxState.drawOffsetEnabled = 1;
    g_gxState.drawOffsetX = 0.1f;
    decode(GxStream().draw(GX_QUADS, 0, 4, be_floats({-0.8f, -0.8f, 0, 0.8f, -0.8f, 0, 0.8f, 0.8f, 0, -0.8f, 0.8f, 0})));
    // Before the offset: scaleX 0.75, so x spans -0.6..0.6; o = (0.75 * 0.1, 0) moves it to -0.675..0.525, which
    // is stretched by 2 / 1.2 to -1..1; y spans -0.8..0.8 and is stretched by 2 / 1.6.
    const float k = 2.0f / 1.2f;
    const float ox = 0.075f;
    const float offsetX = (-1.0f + 0.675f * k) + ox - k * ox;
    const std::array<float, 5> expected{0.75f * k, 1.25f, 1, offsetX, 0};
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(g_gxState.drawTransform[i], expected[i], 1e-5f) << i;
}

// The plane z = a x + b y + c through three screen points, by the cross product of two edges.
Vec4 plane_through(const std::array<std::array<double, 3>, 3>& p) {
    const double ux = p[1][0] - p[0][0], uy = p[1][1] - p[0][1], uz = p[1][2] - p[0][2];
    const double vx = p[2][0] - p[0][0], vy = p[2][1] - p[0][1], vz = p[2][2] - p[0][2];
    const double nx = uy * vz - uz * vy, ny = uz * vx - ux * vz, nz = ux * vy - uy * vx;
    const double a = -nx / nz, b = -ny / nz;
    return {float(a), float(b), float(p[0][2] - a * p[0][0] - b * p[0][1]), 0.0f};
}

TEST_F(Draw, DepthFreezeTakesItsPlaneFromTheLastTriangleBeforeIt) {
    identity_position_matrix();
    GxStream f;
    float_positions(f);
    decode(f);
    // Orthographic with clip z = -(-z) = z after the negated depth row, w = 1, depth range 0..1.
    g_gxState.projType = 1;
    g_gxState.proj = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, -1, 0}, {0, 0, 0, 1}}};
    const std::vector<uint8_t> tri = be_floats({-0.5f, -0.5f, 0.2f, 0.5f, -0.5f, 0.4f, -0.5f, 0.5f, 0.6f});
    decode(GxStream().draw(GX_TRIANGLES, 0, 3, tri));
    EXPECT_EQ(g_gxState.depthFreezeGeneration, 0u);
    g_gxState.depthFreeze = 1;
    decode(GxStream().draw(GX_LINES, 0, 2, be_floats({0, 0, 0, 1, 1, 1})));
    // Screen points of the 640 x 480 viewport: x = (x + 1) * 320, y = (1 - y) * 240.
    const Vec4 expected = plane_through({{{160, 360, 0.2}, {480, 360, 0.4}, {160, 120, 0.6}}});
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(g_gxState.depthFreezePlane[i], expected[i], 1e-6f) << i;
    EXPECT_EQ(g_gxState.depthFreezeGeneration, 1u);
    // Consumed: a second frozen draw keeps the plane.
    decode(GxStream().draw(GX_TRIANGLES, 0, 3, tri));
    EXPECT_EQ(g_gxState.depthFreezeGeneration, 1u);

    // A collinear reference gives no plane.
    g_gxState.depthFreeze = 0;
    decode(GxStream().draw(GX_TRIANGLES, 0, 3, be_floats({0, 0, 0.1f, 0.2f, 0.2f, 0.2f, 0.4f, 0.4f, 0.3f})));
    g_gxState.depthFreeze = 1;
    decode(GxStream().draw(GX_TRIANGLES, 0, 3, tri));
    EXPECT_EQ(g_gxState.depthFreezeGeneration, 1u);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(g_gxState.depthFreezePlane[i], expected[i], 1e-6f);
}

TEST_F(Draw, PositionsFollowTheirMatrixIndex) {
    // A matrix index byte, then float positions.
    GxStream f;
    f.cp(0x50, 1 | (1 << 9)).cp(0x70, 1 | (GX_F32 << 1));
    decode(f);
    g_gxState.pnMtx[1].pos = {{{2, 0, 0, 1}, {0, 3, 0, 0}, {0, 0, 1, 0}}};
    g_gxState.texMtxs[0] = {{{0, 1, 0, 0}, {1, 0, 0, 0}, {0, 0, 1, 5}}};
    const PosLayout layout = pos_layout(0);
    ASSERT_TRUE(layout.valid);
    EXPECT_EQ(layout.offset, 1u);
    struct Case {
        uint8_t index;
        Vec4 expected;
    };
    for (const Case& c : {Case{3, {3, 6, 3, 1}}, Case{30, {2, 1, 8, 1}}, Case{60, {1, 2, 3, 1}}}) {
        std::vector<uint8_t> vertex{c.index};
        const std::vector<uint8_t> pos = be_floats({1, 2, 3});
        vertex.insert(vertex.end(), pos.begin(), pos.end());
        Vec4 out;
        ASSERT_TRUE(vertex_mv_pos(layout, vertex.data(), out));
        EXPECT_EQ(out, c.expected) << int(c.index);
    }
    // No position: no layout.
    GxStream none;
    none.cp(0x50, 1 << 13);
    decode(none);
    EXPECT_FALSE(pos_layout(0).valid);
}

TEST_F(Draw, BinormalsOfNbtDrawsAreNotedOncePerChange) {
    // Float positions and direct float NBT normals: 12 + 36 bytes.
    GxStream f;
    f.cp(0x50, (1 << 9) | (1 << 11)).cp(0x70, 1 | (GX_F32 << 1) | (1 << 9) | (GX_F32 << 10));
    decode(f);
    auto vertex = [](float b, float t) {
        return be_floats({0, 0, 0, 0, 0, 1, b, 0, 0, 0, t, 0});
    };
    std::vector<uint8_t> draw;
    for (int i = 0; i < 3; ++i) {
        const std::vector<uint8_t> v = vertex(float(i), 2.0f);
        draw.insert(draw.end(), v.begin(), v.end());
    }
    decode(GxStream().draw(GX_TRIANGLES, 0, 3, draw).draw(GX_TRIANGLES, 0, 3, draw));
    EXPECT_EQ(g_gxState.nbtGeneration, 1u);
    EXPECT_EQ(g_gxState.nbtBinormal, (Vec4{2, 0, 0, 0}));
    EXPECT_EQ(g_gxState.nbtTangent, (Vec4{0, 2, 0, 0}));

    // Indexed NBT3 normals from a little-endian array: binormal and tangent by the second and third index.
    std::vector<float> normals = {0, 0, 1, 7, 8, 9, 4, 5, 6};
    GxStream x;
    x.cp(0x50, (1 << 9) | (2 << 11)).cp(0x70, 1 | (GX_F32 << 1) | (1u << 31) | (GX_F32 << 10));
    x.cp(0xB1, 12).array_base(GX_VA_NRM, normals.data(), 36, true);
    std::vector<uint8_t> idx;
    for (int i = 0; i < 3; ++i) {
        const std::vector<uint8_t> p = be_floats({0, 0, 0});
        idx.insert(idx.end(), p.begin(), p.end());
        idx.insert(idx.end(), {0, 2, 1});
    }
    x.draw(GX_TRIANGLES, 0, 3, idx);
    decode(x);
    EXPECT_EQ(g_gxState.nbtGeneration, 2u);
    EXPECT_EQ(g_gxState.nbtBinormal, (Vec4{4, 5, 6, 0}));
    EXPECT_EQ(g_gxState.nbtTangent, (Vec4{7, 8, 9, 0}));
}

}  // namespace
}  // namespace kiln::gx::test
