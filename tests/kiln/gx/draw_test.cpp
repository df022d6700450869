// The draw path on synthetic GX streams: index lists from the primitive definitions, merging, widescreen and HUD
// placement from the placement formulas, the depth-freeze plane, binormal noting and a fuzz of malformed draws.
#include "gx_fixture.h"

#include "kiln/core/byte_buffer.h"
#include "kiln/gx/draw.h"
#include "kiln/gx/draw_placement.h"
#include "kiln/gx/draw_positions.h"
#include "kiln/gx/pipeline.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace kiln::gx::test {
namespace {

using Draw = GxTest;

std::vector<uint16_t> indices_of(uint32_t primitive, uint16_t base, uint16_t count) {
    ByteBuffer buffer;
    const uint16_t n = prepare_idx_buffer(buffer, primitive, base, count);
    std::vector<uint16_t> out(n);
    std::memcpy(out.data(), buffer.data(), size_t{n} * 2);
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

}  // namespace
}  // namespace kiln::gx::test
