// The uniform blocks of GX draws byte for byte: the specialised block's sections and their offsets, the uber
// block's packed words, and the numeric transforms both apply.
#include "gx_fixture.h"

#include "kiln/gx/uniform.h"
#include "tests/support/uniform_bytes.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace kiln::gx::test {
namespace {

// Fills a shader configuration and the global GX state, has uniform blocks built from them, and
// compares the resulting bytes with written-out values. The specialised block depends on which
// sections a draw needs, so it stays a byte vector read at summed offsets, while the uber block is
// copied back into its struct and checked field by field. The state feeds both blocks alongside
// the configuration, so a test has to finish writing g_gxState before it asks for a block.
class UniformTest : public GxTest {
protected:
    // build_uniform receives only the shader info, so the channel settings go into g_gxState
    // before the block is built. They replace the state's channels and stay there after the call.
    std::vector<uint8_t> specialised(const ShaderConfig& c) {
        g_gxState.colorChannels = c.colorChannels;
        return uniform_bytes([&] { return build_uniform(build_shader_info(c)); });
    }
    // The builder gets the configuration itself, so nothing is written to g_gxState here. A block
    // of the wrong size fails the expectation and skips the copy, and the caller then compares a
    // zeroed struct.
    UberUniform uber(const ShaderConfig& c) {
        const std::vector<uint8_t> bytes = uniform_bytes([&] { return build_uber_uniform(c, build_shader_info(c)); });
        UberUniform u{};
        EXPECT_EQ(bytes.size(), sizeof(UberUniform));
        if (bytes.size() == sizeof(u)) std::memcpy(&u, bytes.data(), sizeof(u));
        return u;
    }
};

// Copies the bytes out because an offset into a byte vector need not be aligned for a float. A
// read past the end gives 0, so a check that expects 0 means something only once the block's size
// is confirmed.
float f32_at(const std::vector<uint8_t>& b, size_t offset) {
    float v = 0;
    if (offset + 4 <= b.size()) std::memcpy(&v, b.data() + offset, 4);
    return v;
}

// The float merely carries the four bytes: a mask of 9 is a tiny denormal as a float, and bit_cast
// returns its bits unchanged.
uint32_t u32_at(const std::vector<uint8_t>& b, size_t offset) { return std::bit_cast<uint32_t>(f32_at(b, offset)); }

// The section offsets of a block with every optional section: each sits where the sizes before it put it.
TEST_F(UniformTest, SpecialisedSectionsFollowEachOtherInTheirOrder) {
    ShaderConfig c{};
    c.configFlags = PrimLines;
    c.fogType = 3;
    TevStage s{};
    s.colorA = 2;  // REG0: tevreg0
    s.colorB = 10;
    s.channelId = GX_COLOR0A0;
    s.colorC = 14;
    s.kcSel = 15;  // K3
    s.colorD = 8;
    s.texCoordId = 0;
    s.texMapId = 7;
    s.indMtx = 3;
    c.tevStages[0] = s;
    c.numTevStages = 1;
    c.numIndStages = 1;
    // The second number is the texture map, so the indirect stage samples map 1 while the TEV
    // stage samples map 7. That is why the block ends in two 16-byte texture entries.
    c.indStages[0] = {0, 1, 0, 0};
    c.texGens[0] = {2, 0, 60, 100, 0, 0};  // bump: lights and the binormal/tangent pair
    c.colorChannels[GX_COLOR0] = {0, 0, 1, 2, 1, {}};
    // Differs from the colour channel only in its second number, the ambient source. With 1 the
    // ambient is a vertex colour, so there is no cc0a_amb section, and one would move every later
    // offset by 16.
    c.colorChannels[GX_ALPHA0] = {0, 1, 1, 2, 1, {}};

    GXState& gx = g_gxState;
    // The width counts sixths of a pixel: 9 / 6 = 1.5.
    gx.lineWidth = 9;
    gx.lineHalfAspect = 1;
    gx.lineTexOffset = 5;
    gx.texCoordScales[0].lineOffset = 1;
    // Coordinates 0 and 3 have the line offset on, which sets bits 0 and 3 of the mask: 0b1001.
    gx.texCoordScales[3].lineOffset = 1;
    gx.nbtTangent = {4, 5, 6, 0};
    gx.colorRegs[1] = {0.5f, 0, 0, 0};
    gx.channelColors[GX_COLOR0].ambColor = {0.125f, 0, 0, 0};
    gx.channelColors[GX_COLOR0].matColor = {0.25f, 0, 0, 0};
    gx.channelColors[GX_ALPHA0].matColor = {0.375f, 0, 0, 0};
    gx.kColors[3] = {0.75f, 0, 0, 0};
    // Matches the texgen's post matrix 100: these ids start at 64 and step by 3, so (100 - 64) / 3
    // = 12. The section holds all 20 matrices of 48 bytes, which puts this one 576 bytes into it.
    gx.postMtxs[12][0][0] = 12.5f;
    gx.fogA = 3.25f;
    gx.texCoordScales[5].scaleS = 31;
    // The scale is a power of two: 2^-2 = 0.25.
    gx.indMtxs[2].scaleExp = -2;
    gx.textureBinds[7].obj.width = 17;

    const std::vector<uint8_t> b = specialised(c);
    struct At {
        const char* what;
        size_t offset;
        float value;
    };
    // 16 viewports, 16 line, 64 proj, 16 depth range, 32 nbt, 1008 postex, 480 nrm, 16 tevreg0, 656 lights,
    // 16 + 16 + 16 channel colours (cc0_amb, cc0_mat, cc0a_mat: the alpha part's ambient comes from the vertex),
    // 16 kcolor3, 960 postmtx, 80 fog, 128 texcoord scale, 96 ind mtx, then tex1 and tex7.
    const At at[] = {
        {"render width", 0, 640},
        {"line width", 16, 1.5f},
        {"line aspect", 20, 0.5f},
        {"line offset code 5", 24, 1.0f},
        {"proj row 0", 32, 0},
        {"depth range 1 - far", 96, 0},
        {"tangent y", 112 + 16 + 4, 5},
        {"identity row 1 of postex 20", 144 + 20 * 48 + 16 + 4, 1},
        {"tevreg0", 144 + 1008 + 480, 0.5f},
        {"cc0_amb", 1632 + 16 + 656, 0.125f},
        {"cc0_mat", 2304 + 16, 0.25f},
        {"cc0a_mat", 2304 + 32, 0.375f},
        {"kcolor3", 2304 + 48, 0.75f},
        {"postmtx 12", 2368 + 12 * 48, 12.5f},
        {"fog a", 2368 + 960 + 16, 3.25f},
        {"texcoord scale 5", 3328 + 80 + 5 * 16, 32},
        {"ind mtx 2 scale", 3408 + 128 + 2 * 32 + 16 + 8, 0.25f},
        {"tex7 width", 3536 + 96 + 16, 17},
    };
    // Fatal on purpose, since a missing or extra section would make each row after it fail for the
    // same reason. 3536 + 96 + 32 = 3664 bytes.
    ASSERT_EQ(b.size(), 3536u + 96 + 32);
    for (const At& a : at) EXPECT_EQ(f32_at(b, a.offset), a.value) << a.what;
    EXPECT_EQ(u32_at(b, 28), 0b1001u) << "line texcoord mask";
}

TEST_F(UniformTest, ProjectionLightsAndTexturesAreTransformed) {
    GXState& gx = g_gxState;
    // Numbers the entries 1 to 16 row by row, so that each result shows which entries it was made
    // from.
    for (int r = 0; r < 4; ++r) {
        for (int i = 0; i < 4; ++i) gx.proj[r][i] = float(r * 4 + i + 1);
    }
    struct Case {
        const char* name;
        std::array<float, 5> adjust;  // x scale, y scale, z factor, x offset, y offset
        std::array<Vec4, 4> want;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The third row is negated in each case. The x row becomes its scaled self plus the x offset
    // times the last row: 2 * 1 + 0.5 * 13 = 8.5. The z factor touches only the x row's third
    // entry, 3 * 2 * 3 = 18 before the offset adds 7.5. The y row works alike without a z factor:
    // 0.5 * 5 - 13 = -10.5.
    const Case cases[] = {
        {"none", {1, 1, 1, 0, 0}, {{{1, 2, 3, 4}, {5, 6, 7, 8}, {-9, -10, -11, -12}, {13, 14, 15, 16}}}},
        {"x scale and z factor, then x offset", {2, 1, 3, 0.5f, 0},
         {{{2 + 6.5f, 4 + 7, 18 + 7.5f, 8 + 8}, {5, 6, 7, 8}, {-9, -10, -11, -12}, {13, 14, 15, 16}}}},
        {"y scale and offset", {1, 0.5f, 1, 0, -1},
         {{{1, 2, 3, 4}, {2.5f - 13, 3 - 14, 3.5f - 15, 4 - 16}, {-9, -10, -11, -12}, {13, 14, 15, 16}}}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        gx.drawTransform = tc.adjust;
        const UberUniform u = uber(ShaderConfig{});
        for (int r = 0; r < 4; ++r) {
            for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(u.proj[r][i], tc.want[r][i]) << r << " " << i;
        }
    }
    // A NaN scale counts as a change, so it reaches the matrix.
    gx.drawTransform = {nan, 1, 1, 0, 0};
    EXPECT_TRUE(std::isnan(uber(ShaderConfig{}).proj[0][0]));
    // Back to the neutral transform, so the NaN does not reach the blocks built below.
    gx.drawTransform = {1, 1, 1, 0, 0};

    // The four directions cover the cases of normalisation. A zero vector passes through with its
    // fourth component, 7, intact; (0, -2, 0) becomes a unit vector with the fourth component
    // cleared; an infinite or NaN component gives all zeros.
    gx.lights[0].dir = {0, 0, 0, 7};
    gx.lights[1].dir = {std::numeric_limits<float>::infinity(), 0, 0, 7};
    gx.lights[2].dir = {0, -2, 0, 7};
    gx.lights[3].dir = {nan, 1, 1, 7};
    gx.texCoordScales[2] = {0, 63, 0, 0, 0, 0, 0, 0};
    // Both sizes are stored minus one in ten-bit fields: 511 stands for a width of 512 and 255 for
    // a height of 256.
    gx.textureBinds[1].obj.image0 = (255u << 10) | 511u;
    gx.textureBinds[1].obj.mode0 = 0x40u << 9;  // +2
    ShaderConfig sampled{};
    // Input 8 is the texture colour. Without it the stage would not sample map 1, and its size
    // entry would stay zero like that of map 0.
    sampled.tevStages[0].colorD = 8;
    sampled.tevStages[0].texMapId = 1;
    sampled.numTevStages = 1;
    const UberUniform u = uber(sampled);
    EXPECT_EQ(u.lights[0].dir, (Vec4{0, 0, 0, 7}));
    EXPECT_EQ(u.lights[1].dir, (Vec4{0, 0, 0, 0}));
    EXPECT_EQ(u.lights[2].dir, (Vec4{0, -1, 0, 0}));
    EXPECT_EQ(u.lights[3].dir, (Vec4{0, 0, 0, 0}));
    EXPECT_EQ(u.texcoordScale[2], (Vec4{1, 64, 0, 0}));
    EXPECT_EQ(u.texSizeBias[1], (Vec4{512, 256, 2, 0}));
    EXPECT_EQ(u.texSizeBias[0], (Vec4{0, 0, 0, 0}));  // not sampled
}

TEST_F(UniformTest, UberStageWordsPackEveryField) {
    ShaderConfig c{};
    TevStage& s0 = c.tevStages[0];
    s0 = {};
    s0.colorA = 1;  // PREV alpha, never written: wrapped
    s0.colorB = 8;
    s0.colorC = 12;
    s0.colorD = 2;
    s0.alphaA = 3;
    s0.alphaB = 4;
    s0.alphaC = 6;
    s0.alphaD = 0;
    s0.colorOp = {9, 0, 0, 2, 0, {}};  // unclamped into REG1
    s0.alphaOp = {1, 2, 3, 1, 1, {}};
    s0.kcSel = 0x1C;
    s0.kaSel = 0x13;
    s0.texCoordId = 6;
    s0.texMapId = 3;
    s0.channelId = GX_ALPHA_BUMPN;
    s0.rasSwap = 2;
    s0.texSwap = 1;
    s0.indStage = 1;
    s0.indFormat = 2;
    s0.indBias = 5;
    s0.indAlphaSel = 2;
    // Codes 5 to 7 are the S-dynamic matrices, so 6 is the second of them, matrix 1.
    s0.indMtx = 6;
    s0.indWrapS = 3;
    s0.indWrapT = 6;
    s0.indAddPrev = 1;
    TevStage& s1 = c.tevStages[1];
    s1.colorA = 4;  // REG1 colour, written unclamped: wrapped
    s1.colorB = 5;  // REG1 alpha, not written yet: wrapped
    s1.colorC = 0;  // PREV colour, never written: wrapped
    s1.alphaA = 1;  // REG0 alpha, written clamped: not wrapped
    s1.texMapId = 255;
    s1.texCoordId = 255;
    s1.channelId = 255;
    s1.colorOp.outReg = 2;
    s1.colorOp.clamp = 1;
    s1.alphaOp.outReg = 0;
    s1.alphaOp.clamp = 0;
    c.numTevStages = 2;
    c.numIndStages = 2;

    const UberUniform u = uber(c);
    EXPECT_EQ(u.stages[0][0], 1u | 8u << 4 | 12u << 8 | 2u << 12 | 3u << 16 | 4u << 19 | 6u << 22 | 0u << 25);
    // The colour operation fills the low half and the alpha operation the high half, in one
    // layout: operation, bias at 4, scale at 6, clamp at 8, output register at 9, then wrap bits
    // for inputs A, B and C from 11. Bit 27 is set because alpha input 3 reads REG2, which no
    // stage has written.
    EXPECT_EQ(u.stages[0][1], 9u | 2u << 9 | 1u << 11 | (1u | 2u << 4 | 3u << 6 | 1u << 8 | 1u << 9) << 16 | 1u << 27);
    EXPECT_EQ(u.stages[0][2], 0x1Cu | 0x13u << 5 | 3u << 10 | 6u << 14 | 1u << 18 | 2u << 20 | 4u << 22 | 1u << 25);
    // Kind 2 (S-dynamic) with matrix 1; processing on, base coordinate, map set, bump alpha of component 1.
    EXPECT_EQ(u.stages[0][3], 1u | 2u << 2 | 5u << 4 | 2u << 9 | 1u << 11 | 3u << 13 | 6u << 16 | 1u << 19 |
                                  1u << 20 | 1u << 22 | 1u << 24 | 1u << 25 | 1u << 26);
    // Keeps just the six wrap bits: the three colour inputs are wrapped, the alpha inputs are not.
    EXPECT_EQ(u.stages[1][1] & (7u << 11 | 7u << 27), 7u << 11);
    // The unset id 255 has to fit a four-bit field, where it becomes 15 for map and coordinate
    // alike.
    EXPECT_EQ(u.stages[1][2] >> 10 & 0xFFu, 15u | 15u << 4);
    EXPECT_EQ(u.stages[1][2] >> 22 & 7u, 2u);
    EXPECT_EQ(u.stages[1][3], 1u << 23);  // simple, nothing else
    EXPECT_EQ(u.stages[2], (UVec4{0, 0, 0, 0}));
    // An indirect stage is used; the last stage writes REG1 clamped and PREV alpha unclamped: only the alpha is
    // wrapped.
    EXPECT_EQ(u.flags[3], 1u | 1u << 2 | 2u << 3 | 0u << 5);
    EXPECT_EQ(u.counts, (UVec4{2, 0, 2, 0}));

    c.numTevStages = 20;
    // The stage count is capped at 16.
    EXPECT_EQ(uber(c).counts[0], 16u);
    c.numTevStages = 0;
    // 0x7E covers the last stage's wrap bits and output registers, which have no source without
    // stages. Bit 0, the indirect flag, is left out of the check.
    EXPECT_EQ(uber(c).flags[3] & 0x7Eu, 0u);
}

TEST_F(UniformTest, UberTexgenAttributeChannelAndFlagWords) {
    ShaderConfig c{};
    c.texGens[0] = {0, 4, 60, 125, 0, 0};
    c.texGens[1] = {6, 2, 33, 67, 1, 5};
    c.texGens[2] = {10, 19, 30, 121, 0, 0};
    c.attrs[GX_VA_TEX2MTXIDX] = {GX_DIRECT, 1, 0, 3, 0, 0, 1, 0};
    c.attrs[GX_VA_CLR1] = {GX_INDEX16, 4, GX_RGBA6, 9, 3, 0, 1, 0};
    c.attrs[GX_VA_TEX5] = {GX_DIRECT, 2, GX_S16, 200, 0, 13, 0, 0};
    c.attrs[GX_VA_NRM] = {GX_INDEX8, 9, GX_S8, 4, 6, 6, 0, 1};
    c.colorChannels[GX_ALPHA1] = {1, 1, 2, 1, 1, {}};
    c.alphaCompare = {4, 200, 2, 6, 17};
    c.fogType = 0x1B;
    c.configFlags = ConfigFogRange;
    c.tevSwapTable[2] = {3, 2, 1, 0};
    c.indStages[3] = {7, 6, 4, 9};
    GXState& gx = g_gxState;
    gx.channelColors[GX_ALPHA1].lightMask = 0x81;
    gx.postMtxs[1][2][3] = 1.5f;
    gx.postMtxs[19][0][0] = 19.5f;
    gx.numTexGens = 3;

    const UberUniform u = uber(c);
    EXPECT_EQ(u.tcgs[0], (UVec4{0, 4, 0, 0}));
    // Type 6 splits into kind 2, bump, and light 4, as the bump types start at 2. In the last
    // word, 1 is the normalise flag and 2 says that a post matrix applies.
    EXPECT_EQ(u.tcgs[1], (UVec4{2 | 4u << 4, 2, 33u << 4 | 1, 1 | 2 | 5u << 4}));
    EXPECT_EQ(u.tcgs[2], (UVec4{3, 19, 2, 2}));  // the matrix comes with the vertex
    EXPECT_EQ(u.tcgPost[0][0][0], 0.0f);
    // The post matrices are stored per coordinate: id 67 picks matrix (67 - 64) / 3 = 1 for
    // coordinate 1, and 121 picks matrix 19 for coordinate 2. Id 125 is the identity, so
    // coordinate 0 has none.
    EXPECT_EQ(u.tcgPost[1][2][3], 1.5f);
    EXPECT_EQ(u.tcgPost[2][0][0], 19.5f);
    EXPECT_EQ(u.attrs[GX_VA_CLR1], 3u | 4u << 2 | 4u << 6 | 1u << 9 | 9u << 16 | 3u << 24);
    EXPECT_EQ(u.attrs[GX_VA_TEX5], 1u | 2u << 2 | 3u << 6 | 13u << 11 | 200u << 16);
    EXPECT_EQ(u.attrs[GX_VA_NRM], 2u | 9u << 2 | 1u << 6 | 1u << 10 | 6u << 11 | 4u << 16 | 6u << 24);
    EXPECT_EQ(u.attrs[GX_VA_TEX0], 0u);
    EXPECT_EQ(u.chans[GX_ALPHA1], 1u | 2u | 4u | 2u << 3 | 1u << 5 | 0x81u << 8);
    EXPECT_EQ(u.chans[GX_COLOR0], 2u << 5);  // unlit, attenuation 2 by default
    EXPECT_EQ(u.indStages[3], 7u | 6u << 4 | 4u << 8 | 9u << 12);
    EXPECT_EQ(u.flags[0], 4u | 2u << 3 | 6u << 5 | 200u << 8 | 17u << 16);
    EXPECT_EQ(u.flags[1], 0xBu | 16u);
    // Each swap table takes a byte, two bits per component from the lowest up. The identity 0, 1,
    // 2, 3 gives 0 + 4 + 32 + 192 = 0xE4, and the reversed table 2 gives 3 + 8 + 16 + 0 = 0x1B.
    EXPECT_EQ(u.flags[2], 0xE4u | 0xE4u << 8 | 0x1Bu << 16 | 0xE4u << 24);
    EXPECT_EQ(u.flags[3], 0x80u);  // normals, no stages
    // The texgen count, 3, comes from the GX state and not from the configuration.
    EXPECT_EQ(u.counts, (UVec4{0, 3, 0, 0}));
}

}  // namespace
}  // namespace kiln::gx::test
