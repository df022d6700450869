// Screen-space marking, the box offset and the full-screen card fill on the bridge without a window: the rules as
// tables, and what the bridge writes into the graphics layer's command buffer for them, checked against a model
// written here from the formulas.
#include "tests/rt/gfx/bridge_fixture.h"

#include "kiln/gx/scissor_box.h"
#include "rt/gfx/gx_marking.h"

#include <gmock/gmock.h>

#include <array>
#include <bit>
#include <cctype>
#include <string>

namespace {

using namespace bridge_test;
using namespace rt::gfx::marking;
namespace box = kiln::gx::scissor_box;

Bytes viewport(float scaleX, float scaleY) { return xf(0x101A, {f32(scaleX), f32(scaleY), f32(1), f32(320), f32(240), f32(1)}); }

Bytes bpWord(uint32_t word) { return {0x61, uint8_t(word >> 24), uint8_t(word >> 16), uint8_t(word >> 8), uint8_t(word)}; }

class Marking : public Bridge {
protected:
    // What the bridge writes for an empty quad draw.
    static Bytes emptyDraw() {
        const uint32_t at = bufferSize();
        sink({0x80, 0x00, 0x00});
        const Bytes b = buffer();
        return Bytes(b.begin() + at, b.end());
    }
};

// ---- markers and screen-space 2D ----

TEST(MarkingRules, MarkerValues) {
    struct Case {
        uint32_t value;
        Marker marker;
    } cases[] = {
        {0x5C5201, Marker::ScreenSpace}, {0x5C5200, Marker::ScreenSpace}, {0x5C5221, Marker::ScreenSpaceAll},
        {0x5C5220, Marker::ScreenSpaceAll}, {0x5C5211, Marker::Fill}, {0x5C5210, Marker::Fill},
        {0x5C5202, Marker::None}, {0x5C5230, Marker::None}, {0x000000, Marker::None},
    };
    for (const Case& c : cases) EXPECT_EQ(markerFor(c.value), c.marker) << std::hex << c.value;
}

TEST(MarkingRules, ScreenSpaceTable) {
    struct Case {
        bool known;
        uint32_t type;
        float p0;
        bool window, all, on;
    } cases[] = {
        {true, 1, 0.0025f, true, false, true},   // targeting computer, orthographic
        {true, 1, 1.0f, true, false, false},     // p0 exactly 1 stays off
        {true, 1, 1.0f, true, true, true},       // unless the reticle window is open
        {true, 0, 0.0025f, false, true, false},  // perspective inside the reticle window
        {false, 1, 0.0025f, true, true, false},  // before any projection load
        {true, 1, 0.0025f, false, false, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(screenSpaceOn(c.known, c.type, c.p0, c.window, c.all), c.on) << c.type << " " << c.p0;
}

TEST_F(Marking, MarkersAreConsumedAndScreenSpaceIsSentOnChange) {
    sink(projection({0.0025f, -1, -0.003f, 1, -0.001f, -0.5f}, 1));
    const uint32_t before = bufferSize();
    sink(bp(0x7E, 0x5C5201));
    EXPECT_EQ(bufferSize(), before) << "a marker reaches the graphics layer";
    EXPECT_EQ(findAll(emptyDraw(), {0x50, 0x00, 0x3D, 0x01}).size(), 1u);
    // The same state again sends nothing; the end marker turns it off at the next draw.
    EXPECT_TRUE(findAll(emptyDraw(), {0x50, 0x00, 0x3D}).empty());
    sink(bp(0x7E, 0x5C5200));
    EXPECT_EQ(findAll(emptyDraw(), {0x50, 0x00, 0x3D, 0x00}).size(), 1u);
    // Other values of register 0x7E are ordinary loads.
    const uint32_t other = bufferSize();
    sink(bp(0x7E, 0x123456));
    EXPECT_EQ(findAll(buffer(), bp(0x7E, 0x123456), other).size(), 1u);
}

// ---- box offset, scissor and projection ----

TEST(MarkingRules, BoxOffsetReadsWhatTheInterfaceWrites) {
    for (auto [x, y] : std::initializer_list<std::pair<int, int>>{{0, 0}, {-40, 12}, {100, -200}, {-1024, 1022}}) {
        const Offset o = boxOffset(box::offset_value(x, y));
        EXPECT_EQ(o.x, x);
        EXPECT_EQ(o.y, y);
    }
    EXPECT_EQ(box::offset_value(0, 0), 0x0D5755u);
}

// The graphics layer reads each field of BP 0x59 as a signed 9-bit count of 2-pixel steps added to the corners; the
// bias the bridge writes there must take off exactly the bias every corner carries.
TEST(MarkingRules, BiasWrittenToTheLayerCancelsTheCornerBias) {
    const uint32_t v = 0x0D5755;
    auto signed9 = [](uint32_t x) { return int32_t(x & 0x1FF) - ((x & 0x100) ? 512 : 0); };
    EXPECT_EQ(2 * signed9(v), -342);
    EXPECT_EQ(2 * signed9(v >> 10), -342);
    EXPECT_EQ(int32_t(box::corner(17)) + 2 * signed9(v), 17);
}

TEST(MarkingRules, CornersAreMovedAndClamped) {
    struct Case {
        uint32_t reg, x, y;
        Offset off;
        uint32_t wantX, wantY;
    } cases[] = {
        {0x20, 400, 300, {40, -12}, 360, 312},
        {0x21, 10, 5, {40, 12}, 0, 0},           // negative becomes 0
        {0x21, 2040, 2040, {-40, -40}, 2047, 2047},  // above 2047 becomes 2047
        {0x20, 342, 342, {0, 0}, 342, 342},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(correctedCorner(c.reg, c.x << 12 | c.y, c.off), c.reg << 24 | c.wantX << 12 | c.wantY);
    }
}

TEST(MarkingRules, ProjectionTable) {
    struct Case {
        uint32_t type;
        float shift;
        bool mirror;
        float axis;
        Shift box;
        float p0, p1, p3;  // expected
    } cases[] = {
        // orthographic: shift, then mirror about the axis, then the box shift added
        {1, 2, false, 0, {}, 0.5f, 0.25f + 2, -0.75f},
        {1, 0, true, 0.1f, {}, -0.5f, 0.2f - 0.25f, -0.75f},
        {1, -2, false, 0, {0.125f, -0.0625f}, 0.5f, 0.25f - 2 + 0.125f, -0.75f - 0.0625f},
        // perspective: shift and mirror do not apply, the box shift is subtracted
        {0, 2, true, 0.3f, {0.125f, -0.0625f}, 0.5f, 0.25f - 0.125f, -0.75f + 0.0625f},
    };
    for (const Case& c : cases) {
        const Projection in{f32(0.5f), f32(0.25f), f32(0.6f), f32(-0.75f), f32(-1), f32(-2), c.type};
        const Projection out = adjustedProjection(in, c.shift, c.mirror, c.axis, c.box);
        EXPECT_FLOAT_EQ(std::bit_cast<float>(out[0]), c.p0);
        EXPECT_FLOAT_EQ(std::bit_cast<float>(out[1]), c.p1);
        EXPECT_EQ(out[2], in[2]);
        EXPECT_FLOAT_EQ(std::bit_cast<float>(out[3]), c.p3);
        EXPECT_EQ(out[4], in[4]);
        EXPECT_EQ(out[5], in[5]);
        EXPECT_EQ(out[6], c.type);
    }
    const Shift s = offsetShift(-40, 12, 320, 0);
    EXPECT_FLOAT_EQ(s.x, 40.0f / 320);
    EXPECT_EQ(s.y, 0.0f);  // a zero scale gives no shift
}

TEST_F(Marking, BoxOffsetBecomesBiasScissorAndProjection) {
    sink(viewport(320, -240));
    sink(projection({1.2f, 0.1f, 1.6f, -0.2f, -1, -2}, 0));
    sink(bp(0x20, 342u << 12 | 342));
    sink(bp(0x21, 981u << 12 | 821));
    const uint32_t before = bufferSize();
    sink(bp(0x59, box::offset_value(-40, 12)));
    const Bytes b = buffer();
    const Bytes tail(b.begin() + before, b.end());
    // The bias, both corners moved by the offset, then the projection moved (perspective: subtracted).
    Bytes want{0x61, 0xFE, 0xFF, 0xFF, 0xFF};
    cat(want, bpWord(0x59u << 24 | 0x0D5755));
    cat(want, {0x61, 0xFE, 0xFF, 0xFF, 0xFF});
    cat(want, bpWord(0x20u << 24 | (342 + 40) << 12 | (342 - 12)));
    cat(want, {0x61, 0xFE, 0xFF, 0xFF, 0xFF});
    cat(want, bpWord(0x21u << 24 | (981 + 40) << 12 | (821 - 12)));
    ASSERT_GE(tail.size(), want.size() + 33);
    EXPECT_EQ(Bytes(tail.begin(), tail.begin() + long(want.size())), want);
    const size_t p = want.size();
    EXPECT_EQ(Bytes(tail.begin() + long(p), tail.begin() + long(p) + 5), kProjectionHeader);
    EXPECT_FLOAT_EQ(readF32(tail, p + 5), 1.2f);
    EXPECT_FLOAT_EQ(readF32(tail, p + 9), 0.1f - 40.0f / 320);    // dx = 40 / 320
    EXPECT_FLOAT_EQ(readF32(tail, p + 17), -0.2f - 12.0f / 240);  // dy = -12 / -240
    EXPECT_EQ(tail.size(), want.size() + 33) << "the game's own BP 0x59 load was forwarded";
    EXPECT_TRUE(rt::gfx::boxOffsetSet());

    // The same offset again sends nothing.
    const uint32_t again = bufferSize();
    sink(bp(0x59, box::offset_value(-40, 12)));
    EXPECT_EQ(bufferSize(), again);

    // A later scissor load is replaced by both corrected corners; a projection load is followed by the moved one.
    const uint32_t corner = bufferSize();
    sink(bp(0x20, 100u << 12 | 5));
    const Bytes c = buffer();
    EXPECT_EQ(findAll(c, bpWord(0x20u << 24 | 140u << 12 | 0), corner).size(), 1u);
    EXPECT_EQ(findAll(c, bp(0x20, 100u << 12 | 5), corner).size(), 0u);
    const uint32_t proj = bufferSize();
    sink(projection({1, 0, 1, 0, -1, -2}, 0));
    EXPECT_EQ(findAll(buffer(), kProjectionHeader, proj).size(), 2u);

    // The interface's zero offset reads back as zero: corners as the game wrote them, no more re-sent projections.
    sink(bp(0x59, box::offset_value(0, 0)));
    EXPECT_FALSE(rt::gfx::boxOffsetSet());
    const uint32_t zero = bufferSize();
    sink(bp(0x21, 981u << 12 | 821));
    EXPECT_EQ(findAll(buffer(), bpWord(0x21u << 24 | 981u << 12 | 821), zero).size(), 1u);
    const uint32_t plainProj = bufferSize();
    sink(projection({1, 0, 1, 0, -1, -2}, 0));
    EXPECT_EQ(findAll(buffer(), kProjectionHeader, plainProj).size(), 1u);
}

TEST_F(Marking, FillWindowSendsTheBoxShift) {
    sink(viewport(320, -240));
    sink(bp(0x59, box::offset_value(-40, 12)));
    sink(bp(0x7E, 0x5C5211));
    const Bytes on = emptyDraw();
    const auto at = findAll(on, {0x50, 0x00, 0x3E, 0x01});
    ASSERT_EQ(at.size(), 1u);
    EXPECT_FLOAT_EQ(readF32(on, at[0] + 4), 40.0f / 320);
    EXPECT_FLOAT_EQ(readF32(on, at[0] + 8), 12.0f / 240);
    sink(bp(0x7E, 0x5C5210));
    const Bytes off = emptyDraw();
    const auto end = findAll(off, {0x50, 0x00, 0x3E, 0x00});
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(readF32(off, end[0] + 4), 0.0f);
}

// ---- card fill ----

struct CardCase {
    const char* name;
    std::array<std::array<float, 3>, 4> corners;  // object space; identity matrix
    bool extended;
};

// A quad of format 0 with direct float xyz positions and a direct RGBA8 colour per vertex.
Bytes quad(const std::array<std::array<float, 3>, 4>& corners) {
    Bytes b{0x80, 0x00, 0x04};
    for (int i = 0; i < 4; ++i) {
        for (float v : corners[i]) be32(b, f32(v));
        be32(b, 0x11223300u | uint32_t(i));
    }
    return b;
}

class CardFill : public Bridge, public ::testing::WithParamInterface<CardCase> {};

TEST_P(CardFill, FullScreenQuadsGetFourSides) {
    const CardCase& c = GetParam();
    sink(cp(0x50, 1u << 9 | 1u << 13));    // position and colour 0 direct
    sink(cp(0x70, 1u | 4u << 1 | 5u << 14));  // xyz float, colour RGBA8
    sink(xf(0x000, {f32(1), 0, 0, 0, 0, f32(1), 0, 0, 0, 0, f32(1), 0}));
    sink(projection({1, 0, 1, 0, -1, -0.1f}, 0));
    const Bytes draw = quad(c.corners);
    const uint32_t before = bufferSize();
    sink(draw);
    const Bytes b = buffer();
    const Bytes tail(b.begin() + before, b.end());
    if (!c.extended) {
        EXPECT_EQ(tail, draw);
        return;
    }
    ASSERT_EQ(tail.size(), 5 * draw.size());
    EXPECT_EQ(Bytes(tail.begin(), tail.begin() + long(draw.size())), draw);
    // The model: corners with screen x < 0 are left, y > 0 top (identity matrix, z = -1); for each side the corners
    // on it move four extents outward and the others copy their partner on that side.
    auto pos = [&](size_t quadAt, int v, int k) { return readF32(tail, quadAt + 3 + 16 * v + 4 * k); };
    const int sides[4][2] = {{0, -1}, {0, 1}, {1, 1}, {1, -1}};  // left, right, top, bottom: axis, sign
    for (int s = 0; s < 4; ++s) {
        const size_t at = draw.size() * (s + 1);
        const int axis = sides[s][0], sign = sides[s][1];
        for (int v = 0; v < 4; ++v) {
            const auto& p = c.corners[v];
            const bool onSide = (p[axis] > 0) == (sign > 0);
            int partner = 0;
            for (int w = 0; w < 4; ++w)
                if (w != v && (c.corners[w][1 - axis] > 0) == (p[1 - axis] > 0)) partner = w;
            const auto& q = c.corners[partner];
            for (int k = 0; k < 3; ++k) {
                const float want = onSide ? p[k] + (p[k] - q[k]) * 4 : q[k];
                EXPECT_NEAR(pos(at, v, k), want, 1e-5) << c.name << " side " << s << " vertex " << v;
            }
            EXPECT_EQ(tail[at + 3 + 16 * v + 15], uint8_t(onSide ? v : partner)) << "colour of vertex " << v;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CardFill,
    ::testing::Values(
        CardCase{"full", {{{-1, 1, -1}, {1, 1, -1}, {1, -1, -1}, {-1, -1, -1}}}, true},
        CardCase{"slightly inside", {{{-0.985f, 0.99f, -1}, {0.99f, 0.99f, -1}, {0.99f, -0.99f, -1}, {-0.985f, -0.99f, -1}}}, true},
        CardCase{"one side short", {{{-0.99f, 1, -1}, {0.97f, 1, -1}, {0.97f, -1, -1}, {-0.99f, -1, -1}}}, false},
        CardCase{"corner behind the camera", {{{-1, 1, -1}, {1, 1, 1}, {1, -1, -1}, {-1, -1, -1}}}, false},
        CardCase{"not a rectangle", {{{-1, 1, -1}, {1, 1, -1}, {0, -1, -1}, {-1, -1, -1}}}, false}),
    [](const auto& info) {
        std::string n = info.param.name;
        for (char& ch : n) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return n;
    });

TEST_F(Marking, OrthographicQuadIsNotFilled) {
    sink(cp(0x50, 1u << 9 | 1u << 13));
    sink(cp(0x70, 1u | 4u << 1 | 5u << 14));
    sink(projection({1, 0, 1, 0, -1, -0.1f}, 1));
    const Bytes draw = quad({{{-1, 1, -1}, {1, 1, -1}, {1, -1, -1}, {-1, -1, -1}}});
    const uint32_t before = bufferSize();
    sink(draw);
    EXPECT_EQ(bufferSize() - before, draw.size());
}

}  // namespace
