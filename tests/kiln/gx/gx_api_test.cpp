// The GX C interface: for a table of calls the bytes written equal the bytes the register layouts give (built here
// with the test encoder, never by the interface), and decoding them yields the GX state the call meant; plus the
// shadow rules, the initial state, display-list boundaries and the pure helpers.
#include "gx_fixture.h"
#include "test_frame.h"

#include "kiln/gfx/readback.h"
#include "kiln/gx/gx_api.h"
#include "kiln/gx/gx_api_internal.h"
#include "kiln/gx/scissor_box.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>

namespace kiln::gx::test {
namespace {

// Streams are compared as text so that a failing test prints both byte sequences in a readable
// form.
std::string hex(const std::vector<uint8_t>& bytes) {
    std::string text;
    for (uint8_t b : bytes) text += fmt::format("{:02x}", b);
    return text;
}

// The decoder may stop before the end of its input. The low 32 bits of its result are the bytes it
// consumed, and the loop resumes behind them; it ends only if each call consumes at least one
// byte.
void decode_bytes(const std::vector<uint8_t>& bytes) {
    for (size_t at = 0; at < bytes.size();) {
        at += fifo::process(bytes.data() + at, uint32_t(bytes.size() - at)) & 0xFFFFFFFFu;
    }
}

uint32_t fbits(float v) { return std::bit_cast<uint32_t>(v); }

// One XF load of the six projection parameters and the type.
void projection(GxStream& s, std::initializer_list<float> params, uint32_t type) {
    // An XF load header holds the word count less one in its upper half and the start address in
    // its lower half. Six parameters and the type are seven words, hence the 6.
    s.u8(0x10).u32((6u << 16) | 0x1020);
    for (float p : params) s.f32(p);
    s.u32(type);
}

// restart() is public and static because the free function run() calls it before each table entry,
// in addition to SetUp() before each test.
class GxApi : public GxTest {
public:
    void SetUp() override {
        GxTest::SetUp();
        restart();
    }
    // A fresh interface and a GX state that has decoded its initial stream.
    static void restart() {
        // GXInit leaves part of its state pending, so it is flushed before the stream is taken and
        // decoded. Afterwards the interface's shadow words and g_gxState agree and the FIFO is
        // empty, so the next bytes taken belong to the call under test alone.
        GXInit(nullptr, 0);
        GXFlush();
        reset_state();
        decode_bytes(take_fifo());
        take_calls();
        // Outside a frame the recorder drops the initial viewport and scissor with a warning each.
        log_lines().clear();
    }
};

// The warnings logged since the last call, taken.
std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (const LogLine& line : log_lines()) {
        // Lines of other levels are skipped here but still removed with the rest of the log, so a
        // caller sees each warning once.
        if (line.level == KILN_LOG_WARNING) out.push_back(line.text);
    }
    log_lines().clear();
    return out;
}

// One row of a table: what to call, which bytes it must write, and what those bytes must mean once
// decoded. The check may be null where the bytes say enough. Functions in the tables capture
// nothing, so objects they share are static.
struct ApiCase {
    const char* name;
    std::function<void()> call;
    std::function<void(GxStream&)> expect;
    std::function<void(const GXState&)> check;
};

void run(const std::vector<ApiCase>& cases) {
    for (const ApiCase& c : cases) {
        SCOPED_TRACE(c.name);
        GxApi::restart();
        c.call();
        const std::vector<uint8_t> bytes = take_fifo();
        GxStream expected;
        // The expectation is built after the call, so it can use values that the call produced,
        // such as the ids given to texture and palette objects.
        c.expect(expected);
        EXPECT_EQ(hex(bytes), hex(expected.bytes));
        // The bytes that the interface wrote are decoded, not the expected ones. A check therefore
        // tests the interface and the decoder together, even after the comparison above has
        // failed.
        decode_bytes(bytes);
        if (c.check) c.check(g_gxState);
    }
}

// Shadow words after GXInit, from its defaults: register number in bits 24-31.
constexpr uint32_t kGenModeInit = 1 | (1u << 14);              // one texgen, one stage, back-face culling
constexpr uint32_t kCmode0Init = (4u << 8) | (5u << 5) | 0x1C;  // src alpha, inverse src alpha, dither, updates
// Comparison on in bit 0, function 3 from bit 1, depth writes on in bit 4. This agrees with the
// depth state that the initial-state test decodes.
constexpr uint32_t kZmodeInit = 1 | (3u << 1) | (1u << 4);
// Bit 6 is the depth-compare location. GXSetZCompLoc(GX_FALSE) clears it and so writes a plain
// zero.
constexpr uint32_t kPeCtrlInit = 1u << 6;
// The matrix index that GXInit gives to every texture coordinate. Four coordinates share one
// matrix word in fields of six bits, so a change to one of them writes this value again for its
// neighbours.
constexpr uint32_t kTex60 = 60;

TEST_F(GxApi, VertexFormatsArraysAndTexGens) {
    static const uint8_t array[64] = {};
    run({
        {"vertex descriptor",
         [] {
             // Setting a descriptor writes nothing yet; the words come with GXFlush. That is why
             // the matrix-index attribute can be set last although it takes the lowest bit.
             GXSetVtxDesc(GX_VA_POS, GX_INDEX16);
             GXSetVtxDesc(GX_VA_NRM, GX_INDEX8);
             GXSetVtxDesc(GX_VA_CLR0, GX_DIRECT);
             GXSetVtxDesc(GX_VA_TEX0, GX_DIRECT);
             GXSetVtxDesc(GX_VA_TEX1, GX_INDEX8);
             GXSetVtxDesc(GX_VA_PNMTXIDX, GX_DIRECT);
             GXFlush();
         },
         [](GxStream& s) {
             // Word 0x50 has the matrix index in bit 0, then two bits each for position (3, 16-bit
             // index), normal (2, 8-bit index) and colour 0 (1, direct). Word 0x60 starts with the
             // texture coordinates.
             s.cp(0x50, 1 | (3u << 9) | (2u << 11) | (1u << 13)).cp(0x60, 1 | (2u << 2));
             // The XF unit gets counts instead of types: one colour, one normal from bit 2 and two
             // texture coordinates from bit 4.
             s.xf(0x1008, {1 | (1u << 2) | (2u << 4)});
         },
         [](const GXState& g) {
             EXPECT_EQ(g.vtxDesc[GX_VA_POS], GX_INDEX16);
             EXPECT_EQ(g.vtxDesc[GX_VA_NRM], GX_INDEX8);
             EXPECT_EQ(g.vtxDesc[GX_VA_CLR0], GX_DIRECT);
             EXPECT_EQ(g.vtxDesc[GX_VA_TEX1], GX_INDEX8);
             EXPECT_EQ(g.vtxDesc[GX_VA_PNMTXIDX], 1);
         }},
        {"normal none after NBT keeps the index type",
         [] {
             // GX_VA_NBT stores its index type in the normal field. The GX_NONE for the plain
             // normal must not erase it: the field stays 3, and the normal count sent to XF is 2,
             // which stands for normal, binormal and tangent. GX_VA_NULL ends the list.
             const GXVtxDescList list[] = {{GX_VA_NBT, GX_INDEX16}, {GX_VA_NRM, GX_NONE}, {GX_VA_NULL, 0}};
             GXSetVtxDescv(list);
             GXFlush();
         },
         [](GxStream& s) { s.cp(0x50, 0x200 | (3u << 11)).cp(0x60, 0).xf(0x1008, {2u << 2}); },
         [](const GXState& g) { EXPECT_EQ(g.vtxDesc[GX_VA_NRM], GX_INDEX16); }},
        {"clear descriptor",
         [] {
             // The colour set here must be gone after the clear. What remains is 0x200, the direct
             // position that every cleared descriptor has.
             GXSetVtxDesc(GX_VA_CLR1, GX_DIRECT);
             GXClearVtxDesc();
             GXFlush();
         },
         [](GxStream& s) { s.cp(0x50, 0x200).cp(0x60, 0).xf(0x1008, {0}); },
         [](const GXState& g) {
             EXPECT_EQ(g.vtxDesc[GX_VA_POS], GX_DIRECT);
             EXPECT_EQ(g.vtxDesc[GX_VA_CLR1], GX_NONE);
         }},
        {"attribute formats of two vertex formats, nbt3 then plain normal",
         [] {
             GXSetVtxAttrFmt(GX_VTXFMT1, GX_VA_POS, GX_POS_XYZ, GX_S16, 7);
             // The plain GX_NRM_NBT call that follows has to take back what NBT3 added, so the
             // expected word carries bit 9 for three vectors and nothing more for the normal's
             // count.
             GXSetVtxAttrFmt(GX_VTXFMT1, GX_VA_NRM, GX_NRM_NBT3, GX_S8, 0);
             GXSetVtxAttrFmt(GX_VTXFMT1, GX_VA_NRM, GX_NRM_NBT, GX_S8, 0);
             GXSetVtxAttrFmt(GX_VTXFMT1, GX_VA_TEX4, GX_TEX_ST, GX_U16, 9);
             GXSetVtxAttrFmt(GX_VTXFMT3, GX_VA_CLR1, GX_CLR_RGBA, GX_RGBA8, 0);
             GXSetVtxAttrFmt(GX_VTXFMT3, GX_VA_TEX7, GX_TEX_ST, GX_F32, 0);
             GXFlush();
         },
         [](GxStream& s) {
             const uint32_t a1 = (1u << 30) | 1 | (3u << 1) | (7u << 4) | (1u << 9) | (1u << 10);
             // The format of coordinate 4 is split over two registers: count and type at bits 27
             // and 28 of 0x81, the fraction of 9 in the low bits of 0x91. Bit 31 is set in this
             // word whatever the formats are.
             s.cp(0x71, a1).cp(0x81, (1u << 31) | (1u << 27) | (2u << 28)).cp(0x91, 9);
             // Format 3 uses the registers two above those of format 1. Bit 30 of the first word
             // is set even though only a colour changed there, and all three words of a changed
             // format are written.
             s.cp(0x73, (1u << 30) | (1u << 17) | (5u << 18)).cp(0x83, 1u << 31).cp(0x93, (1u << 23) | (4u << 24));
         },
         [](const GXState& g) {
             EXPECT_EQ(g.vtxFmts[1][GX_VA_POS].type, GX_S16);
             EXPECT_EQ(g.vtxFmts[1][GX_VA_POS].frac, 7);
             EXPECT_EQ(g.vtxFmts[1][GX_VA_NRM].cnt, GX_NRM_NBT);
             EXPECT_EQ(g.vtxFmts[1][GX_VA_TEX4].type, GX_U16);
             EXPECT_EQ(g.vtxFmts[1][GX_VA_TEX4].frac, 9);
             EXPECT_EQ(g.vtxFmts[3][GX_VA_CLR1].type, GX_RGBA8);
             EXPECT_EQ(g.vtxFmts[3][GX_VA_TEX7].type, GX_F32);
         }},
        {"attribute format list",
         [] {
             // The entry with GX_VA_NULL ends the list; its other fields are not formats. A single
             // changed coordinate still causes all three words of format 0 to be written.
             const GXVtxAttrFmtList list[] = {{GX_VA_TEX2, GX_TEX_ST, GX_S8, 3}, {GX_VA_NULL, 0, 0, 0}};
             GXSetVtxAttrFmtv(GX_VTXFMT0, list);
             GXFlush();
         },
         [](GxStream& s) {
             s.cp(0x70, 1u << 30).cp(0x80, (1u << 31) | (1u << 9) | (1u << 10) | (3u << 13)).cp(0x90, 0);
         },
         [](const GXState& g) { EXPECT_EQ(g.vtxFmts[0][GX_VA_TEX2].frac, 3); }},
        {"array of NBT takes the normal slot",
         [] { GXSetArray(GX_VA_NBT, array, sizeof array, 12, 1); },
         [](GxStream& s) { s.kiln(0x0011).ptr(array).u32(sizeof array).u8(1).cp(0xB1, 12); },
         [](const GXState& g) {
             // NBT has no array slot of its own. Both the extension command 0x0011 and the stride
             // register 0xB1 belong to the normal, so the decoded pointer appears under GX_VA_NRM.
             EXPECT_EQ(g.arrays[GX_VA_NRM].data, array);
             EXPECT_EQ(g.arrays[GX_VA_NRM].stride, 12);
             EXPECT_EQ(g.arrays[GX_VA_NRM].littleEndian, 1);
         }},
        {"position-matrix array", [] { GXSetArray(GX_POS_MTX_ARRAY, array, 48, 48, 0); },
         [](GxStream& s) { s.kiln(0x001C).ptr(array).u32(48).u8(0).cp(0xBC, 48); },
         [](const GXState& g) { EXPECT_EQ(g.arrays[GX_POS_MTX_ARRAY].size, 48u); }},
        {"invalidate vertex cache", [] { GXInvalidateVtxCache(); }, [](GxStream& s) { s.u8(0x48); }, nullptr},
        {"texgen 3x4 from position with source 22",
         [] { GXSetTexCoordGen2(2, 0, 22, 30, GX_TRUE, 70); },
         [](GxStream& s) {
             // Post-transform matrices are counted from 64, so 70 becomes 6; normalisation is bit
             // 8. Source 22 selects no row of its own and leaves 0x280, to which bit 1 adds the
             // 3x4 form.
             s.xf(0x1042, {0x282}).xf(0x1052, {6 | (1u << 8)});
             // Coordinate 2 owns bits 18 to 23 of the first matrix word, because the six lowest
             // bits hold the current position matrix. The same word goes to CP and to XF, which
             // each keep a copy.
             s.cp(0x30, (kTex60 << 6) | (kTex60 << 12) | (30u << 18) | (kTex60 << 24));
             s.xf(0x1018, {(kTex60 << 6) | (kTex60 << 12) | (30u << 18) | (kTex60 << 24)});
         },
         [](const GXState& g) {
             EXPECT_EQ(g.texGens[2].type, 0);
             EXPECT_EQ(g.texGens[2].mtx, 30);
             EXPECT_EQ(g.texGens[2].postMtx, 70);
             EXPECT_EQ(g.texGens[2].normalize, 1);
         }},
        {"texgen bump from generated coordinate 1 on coordinate 5",
         [] { GXSetTexCoordGen2(5, 4, 13, 9, GX_FALSE, 125); },
         [](GxStream& s) {
             // Type 4 means light 2, placed at bit 15. The exclusive-or turns the default source 5
             // (0x5000) into coordinate 1 (0x1000) and sets bit 4 for the bump type: the word
             // comes to 0x11290.
             s.xf(0x1045, {(0x280 | (2u << 15) | (5u << 12)) ^ 0x4010}).xf(0x1055, {125 & 63});
             // Coordinates 4 to 7 have the second matrix word, which starts without a position
             // matrix. Coordinate 5 is therefore the field at bit 6.
             const uint32_t b = kTex60 | (9u << 6) | (kTex60 << 12) | (kTex60 << 18);
             s.cp(0x40, b).xf(0x1019, {b});
         },
         [](const GXState& g) {
             EXPECT_EQ(g.texGens[5].type, 4);
             EXPECT_EQ(g.texGens[5].embossCoord, 1);
             EXPECT_EQ(g.texGens[5].mtx, 9);
         }},
        {"texgen colour 1 to coordinate",
         [] { GXSetTexCoordGen2(0, 10, 20, 60, GX_FALSE, 125); },
         [](GxStream& s) {
             const uint32_t a = (kTex60 << 6) | (kTex60 << 12) | (kTex60 << 18) | (kTex60 << 24);
             // 0x130 is row 2 at bit 7 together with type 3 at bit 4, the form for colour 1. The
             // default post matrix 125 becomes 125 - 64 = 61.
             s.xf(0x1040, {0x130}).xf(0x1050, {61}).cp(0x30, a).xf(0x1018, {a});
         },
         [](const GXState& g) {
             EXPECT_EQ(g.texGens[0].type, 10);
             EXPECT_EQ(g.texGens[0].src, 20);
         }},
        {"number of texgens",
         [] {
             // The count is kept in two places, XF register 0x103F and the low four bits of the
             // generation mode, and both must change together.
             GXSetNumTexGens(3);
             GXFlush();
         },
         [](GxStream& s) { s.xf(0x103F, {3}).bp(0x00, (kGenModeInit & ~15u) | 3); },
         [](const GXState& g) { EXPECT_EQ(g.numTexGens, 3); }},
        {"current matrix",
         [] { GXSetCurrentMtx(6); },
         [](GxStream& s) {
             // The argument counts matrix rows and a position matrix has three, so 6 selects
             // matrix 2, which is what the decoder reports.
             const uint32_t a = 6 | (kTex60 << 6) | (kTex60 << 12) | (kTex60 << 18) | (kTex60 << 24);
             s.cp(0x30, a).xf(0x1018, {a});
         },
         [](const GXState& g) { EXPECT_EQ(g.currentPnMtx, 2u); }},
    });
}

TEST_F(GxApi, RasterLightsAndChannels) {
    static GXLightObj light;
    run({
        {"line width", [] { GXSetLineWidth(12, 3); },
         [](GxStream& s) { s.bp(0x22, 12 | (6u << 8) | (3u << 16)); },
         [](const GXState& g) {
             // Line width and point size share register 0x22: width in bits 0-7, size in bits
             // 8-15, their texture offsets from bits 16 and 19. A call changes its own fields and
             // writes the rest from the shadow word, here the size 6 left by GXInit.
             EXPECT_EQ(g.lineWidth, 12);
             EXPECT_EQ(g.lineTexOffset, 3u);
         }},
        {"point size", [] { GXSetPointSize(20, 5); },
         [](GxStream& s) { s.bp(0x22, 6 | (20u << 8) | (5u << 19)); },
         [](const GXState& g) {
             EXPECT_EQ(g.pointSize, 20);
             EXPECT_EQ(g.pointTexOffset, 5u);
         }},
        {"texture offsets", [] { GXEnableTexOffsets(3, GX_TRUE, GX_TRUE); },
         [](GxStream& s) { s.bp(0x36, (1u << 18) | (1u << 19)); },
         [](const GXState& g) {
             // Each coordinate has a pair of scale registers from 0x30 on, so coordinate 3 has
             // 0x36 and 0x37. The two offset flags are kept in the first of the pair.
             EXPECT_EQ(g.texCoordScales[3].lineOffset, 1);
             EXPECT_EQ(g.texCoordScales[3].pointOffset, 1);
         }},
        {"scissor", [] { GXSetScissor(0, 0, 640, 480); }, [](GxStream& s) { s.bp(0x20, 0x156156).bp(0x21, 0x3D5335); },
         [](const GXState& g) { EXPECT_EQ(g.logicalScissor, (gfx::ClipRect{0, 0, 640, 480})); }},
        {"scissor rectangle", [] { GXSetScissor(10, 20, 100, 50); },
         [](GxStream& s) {
             // Corners are biased by 342, Y in the low half and X from bit 12. The lower right
             // corner is inclusive and so gets 341: the pairs are (352, 362) and (451, 411).
             s.bp(0x20, (20u + 342) | ((10u + 342) << 12)).bp(0x21, (20u + 50 + 341) | ((10u + 100 + 341) << 12));
         },
         [](const GXState& g) { EXPECT_EQ(g.logicalScissor, (gfx::ClipRect{10, 20, 100, 50})); }},
        {"zero box offset", [] { GXSetScissorBoxOffset(0, 0); }, [](GxStream& s) { s.bp(0x59, 0x0D5755); },
         [](const GXState& g) { EXPECT_EQ(g.logicalScissor, (gfx::ClipRect{0, 0, 640, 480})); }},
        {"box offset", [] { GXSetScissorBoxOffset(-40, 12); },
         [](GxStream& s) { s.bp(0x59, ((-40 + 1706) >> 1) | (((12 + 1706) >> 1) << 10)); },
         [](const GXState& g) { EXPECT_EQ(g.logicalScissor, (gfx::ClipRect{-40, 12, 640, 480})); }},
        {"cull front",
         [] {
             // The API and the register number the culling modes differently: front is 1 in the
             // call and 2 in the word. The decoder has to swap them back for the check to hold.
             GXSetCullMode(1);
             GXFlush();
         },
         [](GxStream& s) { s.bp(0x00, (kGenModeInit & ~(3u << 14)) | (2u << 14)); },
         [](const GXState& g) { EXPECT_EQ(g.cullMode, 1); }},
        {"cull back",
         [] {
             // Both calls change the shadow word alone, so the flush writes one generation mode
             // with the later value, and the mode 3 in between never reaches the stream.
             GXSetCullMode(3);
             GXSetCullMode(2);
             GXFlush();
         },
         [](GxStream& s) { s.bp(0x00, kGenModeInit); }, [](const GXState& g) { EXPECT_EQ(g.cullMode, 2); }},
        {"clip mode", [] { GXSetClipMode(1); }, [](GxStream& s) { s.xf(0x1005, {1}); },
         [](const GXState& g) { EXPECT_EQ(g.xfRegs[0x05], 1u); }},
        {"co-planar", [] { GXSetCoPlanar(GX_TRUE); },
         [](GxStream& s) { s.bp(0xFE, 0x080000).bp(0x00, kGenModeInit | (1u << 19)); },
         [](const GXState& g) {
             EXPECT_EQ(g.depthFreeze, 1);
             EXPECT_EQ(g.numTexGens, 1);  // the write mask kept every other field as it was
         }},
        {"field mask", [] { GXSetFieldMask(GX_TRUE, GX_FALSE); }, [](GxStream& s) { s.bp(0x44, 2); },
         [](const GXState& g) { EXPECT_EQ(g.bpRegs[0x44] & 0xFFFFFF, 2u); }},
        {"field mode", [] { GXSetFieldMode(GX_TRUE, GX_TRUE); },
         [](GxStream& s) { s.bp(0x22, 6 | (6u << 8) | (1u << 22)).bp(0x0F, 0).bp(0x68, 1).bp(0x0F, 0); },
         [](const GXState& g) {
             // Register 0x68 is written between two texture-state flushes, the zero writes to
             // 0x0F. The half-aspect flag goes into bit 22 of the word that line width and point
             // size share.
             EXPECT_EQ(g.lineHalfAspect, 1);
             EXPECT_EQ(g.bpRegs[0x68] & 0xFFFFFF, 1u);
         }},
        {"manual scale", [] { GXSetTexCoordScaleManually(1, GX_TRUE, 64, 32); },
         [](GxStream& s) { s.bp(0x32, 63).bp(0x33, 31); },
         [](const GXState& g) {
             // Sizes are stored less one, so 64 by 32 becomes 63 and 31, in the register pair 0x32
             // and 0x33 of coordinate 1.
             EXPECT_EQ(g.texCoordScales[1].scaleS, 63);
             EXPECT_EQ(g.texCoordScales[1].scaleT, 31);
         }},
        {"cylinder wrap only written when scaled by hand",
         [] {
             // The first call is remembered without any output. Scaling by hand then writes the
             // pair with the remembered S wrap in bit 17, and from there on a wrap call writes at
             // once.
             GXSetTexCoordCylWrap(2, GX_TRUE, GX_FALSE);
             GXSetTexCoordScaleManually(2, GX_TRUE, 16, 16);
             GXSetTexCoordCylWrap(2, GX_TRUE, GX_TRUE);
         },
         [](GxStream& s) { s.bp(0x34, 15 | (1u << 17)).bp(0x35, 15).bp(0x34, 15 | (1u << 17)).bp(0x35, 15 | (1u << 17)); },
         [](const GXState& g) {
             EXPECT_EQ(g.texCoordScales[2].cylWrapS, 1);
             EXPECT_EQ(g.texCoordScales[2].cylWrapT, 1);
         }},
        {"bias",
         [] {
             // Bias is bit 16 and applies to each direction by itself: S was refused, so just the
             // second register of the pair gains the bit when both are written again.
             GXSetTexCoordScaleManually(4, GX_TRUE, 2, 2);
             GXSetTexCoordBias(4, GX_FALSE, GX_TRUE);
         },
         [](GxStream& s) { s.bp(0x38, 1).bp(0x39, 1).bp(0x38, 1).bp(0x39, 1 | (1u << 16)); },
         [](const GXState& g) { EXPECT_EQ(g.texCoordScales[4].biasT, 1); }},
        {"light with mask 0x06 loads light 2",
         [] {
             GXInitLightColor(&light, {1, 2, 3, 4});
             GXInitLightAttn(&light, 1, 2, 3, 4, 5, 6);
             GXInitLightPos(&light, 7, 8, 9);
             GXInitLightDir(&light, 1, 0, 0);
             // Mask 0x06 has the bits of lights 1 and 2, and the higher one is loaded. A light has
             // 16 words from address 0x600, so light 2 starts at 0x620.
             GXLoadLightObjImm(&light, 0x06);
         },
         [](GxStream& s) {
             // The first three words are zero and the colour travels as a packed integer. The
             // direction is stored negated, so its zero components become -0.0; in a byte
             // comparison that sign bit matters.
             s.xf_floats(0x620, {0, 0, 0, std::bit_cast<float>(0x01020304u), 1, 2, 3, 4, 5, 6, 7, 8, 9, -1, -0.0f,
                                 -0.0f});
         },
         [](const GXState& g) {
             EXPECT_EQ(g.lights[2].color, (Vec4{1 / 255.0f, 2 / 255.0f, 3 / 255.0f, 4 / 255.0f}));
             EXPECT_EQ(g.lights[2].pos[2], 9.0f);
             EXPECT_EQ(g.lights[2].dir[0], -1.0f);
             EXPECT_EQ(g.lights[2].distAtt[1], 5.0f);
         }},
        {"light with mask 0x04 loads light 2 too",
         [] {
             // An all-zero object gives sixteen zero words. No -0.0 appears, because the negation
             // happens when a direction is set and not when the light is loaded.
             light = {};
             GXLoadLightObjImm(&light, 0x04);
         },
         [](GxStream& s) { s.xf(0x620, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}); }, nullptr},
        {"channel control of colour 1 and alpha 1",
         [] { GXSetChanCtrl(GX_COLOR1A1, GX_TRUE, 0, 1, 0x10, 1, 2); },
         [](GxStream& s) {
             // Lights 0-3 occupy bits 2-5 and lights 4-7 bits 11-14, so mask 0x10 shifted by 7
             // sets bit 11. The pair GX_COLOR1A1 sends one word to both the colour and the alpha
             // register.
             const uint32_t v = 1 | (1u << 1) | (1u << 7) | (1u << 10) | (0x10u << 7);
             s.xf(0x100F, {v}).xf(0x1011, {v});
         },
         [](const GXState& g) {
             EXPECT_EQ(g.colorChannels[1].attnFn, 2);
             EXPECT_EQ(g.channelColors[1].lightMask.to_ulong(), 0x10u);
         }},
        {"number of channels",
         [] {
             // As with the texgen count, the XF register and the generation mode each hold the
             // number of channels; here it starts at bit 4.
             GXSetNumChans(2);
             GXFlush();
         },
         [](GxStream& s) { s.xf(0x1009, {2}).bp(0x00, kGenModeInit | (2u << 4)); },
         [](const GXState& g) { EXPECT_EQ(g.numChans, 2); }},
        {"ambient of colour 0 and alpha 0", [] { GXSetChanAmbColor(GX_COLOR0A0, {10, 20, 30, 40}); },
         [](GxStream& s) { s.xf(0x100A, {0x0A141E28}).xf(0x100A, {0x0A141E28}); },
         [](const GXState& g) { EXPECT_EQ(g.channelColors[0].ambColor[1], 20 / 255.0f); }},
        {"material of channel 1", [] { GXSetChanMatColor(GX_ALPHA1, {1, 2, 3, 4}); },
         [](GxStream& s) { s.xf(0x100D, {0x01020304}); },
         [](const GXState& g) { EXPECT_EQ(g.channelColors[1].matColor[3], 4 / 255.0f); }},
        {"channel control of colour 0 and alpha 0 without attenuation",
         [] { GXSetChanCtrl(GX_COLOR0A0, GX_TRUE, 1, 0, 0x81, 2, 0); },
         [](GxStream& s) {
             // Mask 0x81 is split: light 0 gives bit 2 and light 7 gives bit 14. Attenuation
             // function 0 sets bit 9 without bit 10 and forces the diffuse function to 0, although
             // the call passed 2.
             const uint32_t v = (1u << 1) | (1u << 2) | (1u << 6) | (1u << 9) | (1u << 14);
             s.xf(0x100E, {v}).xf(0x1010, {v});
         },
         [](const GXState& g) {
             EXPECT_EQ(g.colorChannels[0].lightingEnabled, 1);
             EXPECT_EQ(g.colorChannels[0].attnFn, 0);
             EXPECT_EQ(g.colorChannels[0].diffFn, 0);
             // Index 2 is the alpha half of channel 0: the decoder keeps the two colours first and
             // the two alphas behind them.
             EXPECT_EQ(g.colorChannels[2].ambSrc, 1);
             EXPECT_EQ(g.channelColors[0].lightMask.to_ulong(), 0x81u);
         }},
        {"channel control of alpha 1 with spot attenuation",
         [] { GXSetChanCtrl(GX_ALPHA1, GX_FALSE, 0, 1, 0x02, 1, 1); },
         [](GxStream& s) { s.xf(0x1011, {1 | (2u << 2) | (1u << 7) | (1u << 9) | (1u << 10)}); },
         [](const GXState& g) {
             // Function 1 sets both attenuation bits, 9 and 10, while function 2 in the case above
             // had just bit 10. With it the diffuse function 1 is kept.
             EXPECT_EQ(g.colorChannels[3].attnFn, 1);
             EXPECT_EQ(g.colorChannels[3].diffFn, 1);
             EXPECT_EQ(g.colorChannels[3].matSrc, 1);
         }},
    });
}

TEST_F(GxApi, TevIndirectFogAndPixelState) {
    run({
        {"stage count",
         [] {
             // The register holds the number of stages less one, so four stages are written as 3
             // at bit 10 and decoded back to 4.
             GXSetNumTevStages(4);
             GXFlush();
         },
         [](GxStream& s) { s.bp(0x00, kGenModeInit | (3u << 10)); },
         [](const GXState& g) { EXPECT_EQ(g.numTevStages, 4); }},
        {"order of an odd stage with nothing", [] { GXSetTevOrder(1, 0xFF, 0xFF, GX_COLOR_NULL); },
         [](GxStream& s) { s.bp(0x28, (0 | (0 << 3) | (1u << 6)) | (7u << 19)); },
         [](const GXState& g) {
             // Two stages share an order word, and the odd one has the upper half. Without its
             // enable bit the decoder reports map 255, and the missing channel is encoded as 7.
             // The lower half is stage 0 as GXInit left it.
             EXPECT_EQ(g.tevStages[1].texMapId, 255);
             EXPECT_EQ(g.tevStages[1].texCoordId, 0);
             EXPECT_EQ(g.tevStages[1].channelId, int(GX_COLOR_ZERO));
         }},
        {"order of an even stage", [] { GXSetTevOrder(4, 5, 3, GX_COLOR1A1); },
         [](GxStream& s) { s.bp(0x2A, (3 | (5u << 3) | (1u << 6) | (1u << 7)) | (5u << 12) | (5u << 15) | (1u << 18)); },
         [](const GXState& g) {
             // Stage 4 is the lower half of word 0x2A: map 3, coordinate 5 from bit 3, enable in
             // bit 6, channel from bit 7. The upper half repeats what GXInit set for stage 5: map
             // 5 and coordinate 5.
             EXPECT_EQ(g.tevStages[4].texMapId, 3);
             EXPECT_EQ(g.tevStages[4].texCoordId, 5);
             EXPECT_EQ(g.tevStages[4].channelId, int(GX_COLOR1A1));
         }},
        {"disabled map", [] { GXSetTevOrder(2, 1, 0x102, GX_ALPHA_BUMP); },
         [](GxStream& s) { s.bp(0x29, (2 | (1u << 3) | (5u << 7)) | (3u << 12) | (3u << 15) | (1u << 18)); },
         [](const GXState& g) {
             // The 0x100 in the map argument disables sampling. Map number 2 still stands in the
             // word, but with the enable bit clear the decoded map is 255.
             EXPECT_EQ(g.tevStages[2].texMapId, 255);
             EXPECT_EQ(g.tevStages[2].channelId, int(GX_ALPHA_BUMP));
         }},
        {"colour inputs", [] { GXSetTevColorIn(3, 1, 2, 3, 4); },
         [](GxStream& s) { s.bp(0xC6, 4 | (3u << 4) | (2u << 8) | (1u << 12)); },
         [](const GXState& g) {
             // Inputs are packed in reverse, D in the lowest four bits and A in the highest. Four
             // different values make an exchanged pair visible.
             const TevStage& t = g.tevStages[3];
             EXPECT_EQ((std::array{t.colorA, t.colorB, t.colorC, t.colorD}), (std::array{1, 2, 3, 4}));
         }},
        {"alpha inputs", [] { GXSetTevAlphaIn(3, 1, 2, 3, 4); },
         [](GxStream& s) { s.bp(0xC7, (4u << 4) | (3u << 7) | (2u << 10) | (1u << 13)); },
         [](const GXState& g) {
             // Alpha inputs have three bits each and begin at bit 4, because the low four bits of
             // this word hold the two swap selections.
             const TevStage& t = g.tevStages[3];
             EXPECT_EQ((std::array{t.alphaA, t.alphaB, t.alphaC, t.alphaD}), (std::array{1, 2, 3, 4}));
         }},
        {"compare colour operation ignores bias and scale", [] { GXSetTevColorOp(5, 4, 1, 1, GX_TRUE, 2); },
         [](GxStream& s) { s.bp(0xCA, (3u << 16) | (1u << 19) | (2u << 20) | (2u << 22)); },
         [](const GXState& g) {
             // Operations other than add and subtract are written with 3 in the bias field, and
             // bits 1 and 2 of the operation take the place of the scale. For 4 that gives 2,
             // which decodes as 8 + 2 * 2 = 12; the bias and scale arguments are lost.
             EXPECT_EQ(g.tevStages[5].colorOp.op, 12);
             EXPECT_EQ(g.tevStages[5].colorOp.outReg, 2);
         }},
        {"alpha operation", [] { GXSetTevAlphaOp(5, 1, 2, 3, GX_FALSE, 1); },
         [](GxStream& s) { s.bp(0xCB, (2u << 16) | (1u << 18) | (3u << 20) | (1u << 22)); },
         [](const GXState& g) {
             // For a plain operation each argument keeps its own field: bias 2 at bit 16, subtract
             // in bit 18, scale 3 at bit 20, output 1 at bit 22. The clamp bit 19 stays clear.
             const TevOp& op = g.tevStages[5].alphaOp;
             EXPECT_EQ((std::array{op.op, op.bias, op.scale, op.outReg, int(op.clamp)}), (std::array{1, 2, 3, 1, 0}));
         }},
        {"pass the texture on stage 0", [] { GXSetTevOp(0, 4); },
         [](GxStream& s) {
             // One call writes four words: colour inputs, alpha inputs, then both again with the
             // operation. Input D carries the value and the other three hold 15 in colour and 7 in
             // alpha. Bit 19 is set from the first write, since GXInit had given stage 0 its
             // clamp.
             s.bp(0xC0, 10 | (15u << 4) | (15u << 8) | (15u << 12) | (1u << 19));
             s.bp(0xC1, (5u << 4) | (7u << 7) | (7u << 10) | (7u << 13) | (1u << 19));
             s.bp(0xC0, 10 | (15u << 4) | (15u << 8) | (15u << 12) | (1u << 19));
             s.bp(0xC1, (5u << 4) | (7u << 7) | (7u << 10) | (7u << 13) | (1u << 19));
         },
         [](const GXState& g) {
             EXPECT_EQ(g.tevStages[0].colorD, 10);
             EXPECT_EQ(g.tevStages[0].alphaD, 5);
         }},
        {"modulate on a later stage", [] { GXSetTevOp(2, 0); },
         [](GxStream& s) {
             // Stage 2 had no operation before, so its first two words lack the clamp in bit 19
             // and the second two add it. Input C is 0 here.
             s.bp(0xC4, 15 | (0u << 4) | (8u << 8) | (15u << 12)).bp(0xC5, (7u << 4) | (0u << 7) | (4u << 10) | (7u << 13));
             s.bp(0xC4, 15 | (8u << 8) | (15u << 12) | (1u << 19)).bp(0xC5, (7u << 4) | (4u << 10) | (7u << 13) | (1u << 19));
         },
         [](const GXState& g) { EXPECT_EQ(g.tevStages[2].colorB, 8); }},
        {"tev colour", [] { GXSetTevColor(1, {10, 20, 30, 40}); },
         [](GxStream& s) { s.bp(0xE2, 10 | (40u << 12)).bp(0xE3, 30 | (20u << 12)); },
         [](const GXState& g) { EXPECT_EQ(g.colorRegs[1], (Vec4{10 / 255.0f, 20 / 255.0f, 30 / 255.0f, 40 / 255.0f})); }},
        {"signed tev colour", [] { GXSetTevColorS10(2, {-1, 256, 3, -1024}); },
         [](GxStream& s) { s.bp(0xE4, 0x7FF | (0x400u << 12)).bp(0xE5, 3 | (0x100u << 12)); },
         [](const GXState& g) {
             // Components are 11-bit two's complement: -1 is 0x7FF and -1024 is 0x400. Red and
             // alpha share the first register, blue and green the second.
             EXPECT_EQ(g.colorRegs[2][0], -1 / 255.0f);
             EXPECT_EQ(g.colorRegs[2][3], -1024 / 255.0f);
         }},
        {"konstant colour", [] { GXSetTevKColor(3, {1, 2, 3, 4}); },
         [](GxStream& s) { s.bp(0xE6, 1 | (4u << 12) | (1u << 23)).bp(0xE7, 3 | (2u << 12) | (1u << 23)); },
         [](const GXState& g) { EXPECT_EQ(g.kColors[3][1], 2 / 255.0f); }},
        {"konstant colour select of an odd stage", [] { GXSetTevKColorSel(3, 0x1C); },
         [](GxStream& s) { s.bp(0xF7, 14 | (6u << 4) | (0x1Cu << 14)); },
         [](const GXState& g) { EXPECT_EQ(g.tevStages[3].kcSel, 0x1C); }},
        {"konstant alpha select of an even stage", [] { GXSetTevKAlphaSel(4, 0x1F); },
         [](GxStream& s) { s.bp(0xF8, 0 | (6u << 4) | (0x1Fu << 9) | (6u << 14)); },
         [](const GXState& g) { EXPECT_EQ(g.tevStages[4].kaSel, 0x1F); }},
        {"swap mode", [] { GXSetTevSwapMode(0, 1, 2); },
         [](GxStream& s) { s.bp(0xC1, 0x08FFC0 | 1 | (2u << 2)); },
         [](const GXState& g) {
             // The constant in the expected word is stage 0's alpha word from GXInit. The swap
             // selections go into its four free low bits and leave the inputs and operation above
             // them alone.
             EXPECT_EQ(g.tevStages[0].rasSwap, 1);
             EXPECT_EQ(g.tevStages[0].texSwap, 2);
         }},
        {"swap table", [] { GXSetTevSwapModeTable(1, 3, 2, 1, 0); },
         [](GxStream& s) { s.bp(0xF8, 3 | (2u << 2) | (6u << 4) | (6u << 14)).bp(0xF9, 1 | (6u << 4) | (6u << 14)); },
         [](const GXState& g) {
             // A table takes two registers, red and green in one, blue and alpha in the next. The
             // same words hold konstant selections of the stages, so the 6 at bits 4 and 14 must
             // be written back unchanged.
             const SwapTable& t = g.tevSwapTable[1];
             EXPECT_EQ((std::array{t.red, t.green, t.blue, t.alpha}), (std::array{3, 2, 1, 0}));
         }},
        {"alpha compare", [] { GXSetAlphaCompare(4, 0x80, 1, 2, 0x10); },
         [](GxStream& s) { s.bp(0xF3, 0x80 | (0x10u << 8) | (4u << 16) | (2u << 19) | (1u << 22)); },
         [](const GXState& g) {
             // References fill the two low bytes, comparison functions follow at bits 16 and 19,
             // and the combining operation is at bit 22. The argument order differs from this, as
             // the operation stands in the middle of the call.
             EXPECT_EQ(g.alphaCompare.comp0, 4);
             EXPECT_EQ(g.alphaCompare.ref1, 0x10);
         }},
        {"z texture writes nothing", [] { GXSetZTexture(1, 0x16, 5); }, [](GxStream&) {}, nullptr},
        {"indirect order, count and mask",
         [] {
             // The order is written by its own call. The stage count, the mask of indirect maps
             // and the scale registers wait for GXFlush, because they depend on both settings.
             GXSetIndTexOrder(1, 2, 5);
             GXSetNumIndStages(2);
             GXFlush();
         },
         [](GxStream& s) {
             // Each indirect stage has six bits, map first and then coordinate, so stage 1 begins
             // at bit 6.
             const uint32_t iref = (5u << 6) | (2u << 9);
             s.bp(0x27, iref);
             // Indirect stage 0 samples map 0 for coordinate 0, stage 1 map 5 for coordinate 2, then TEV stage 0
             // map 0 for coordinate 0 again; no map was loaded, so every scale is 0.
             s.bp(0x30, 0).bp(0x31, 0).bp(0x34, 0).bp(0x35, 0).bp(0x30, 0).bp(0x31, 0);
             // The mask has one bit for each map that an indirect stage samples: map 0 for stage 0
             // and map 5 for stage 1.
             s.bp(0x0F, (1u << 0) | (1u << 5));
             s.bp(0x00, kGenModeInit | (2u << 16));
         },
         [](const GXState& g) {
             EXPECT_EQ(g.indStages[1].texMapId, 5);
             EXPECT_EQ(g.indStages[1].texCoordId, 2);
             EXPECT_EQ(g.numIndStages, 2);
         }},
        {"indirect order of stage 4 rewrites the word", [] { GXSetIndTexOrder(4, 1, 1); },
         [](GxStream& s) { s.bp(0x27, 0); }, nullptr},
        {"indirect scale", [] { GXSetIndTexCoordScale(3, 2, 5); },
         [](GxStream& s) { s.bp(0x26, (2u << 8) | (5u << 12)); },
         [](const GXState& g) {
             // Register 0x26 serves stages 2 and 3, with four bits for each direction; stage 3 has
             // the upper pair.
             EXPECT_EQ(g.indStages[3].scaleS, 2);
             EXPECT_EQ(g.indStages[3].scaleT, 5);
         }},
        {"indirect matrix",
         [] {
             const float m[2][3] = {{0.5f, -0.25f, 0.0f}, {1.0f / 1024, 0.0f, -1.0f}};
             GXSetIndTexMtx(2, m, 3);
         },
         [](GxStream& s) {
             const uint32_t scale = 3 + 17;  // 20 = 0b010100, two bits per word
             // Elements are signed 11-bit values with ten fraction bits: 0.5 is 512 and 1/1024 is
             // 1. A register holds one column of the 2x3 matrix, and matrix 2 starts at 0x09. The
             // scale 20 is spread over the three words as 0, 1 and 1.
             s.bp(0x09, 512 | (1u << 11) | ((scale & 3) << 22));
             s.bp(0x0A, (uint32_t(-256) & 0x7FF) | (((scale >> 2) & 3) << 22));
             s.bp(0x0B, ((uint32_t(-1024) & 0x7FF) << 11) | (((scale >> 4) & 3) << 22));
         },
         [](const GXState& g) {
             EXPECT_EQ(g.indMtxs[1].mtx[0][0], 0.5f);
             // The decoded matrix is indexed by column first, so [1][0] is the -0.25 from the
             // first row and [2][1] the -1 from the second.
             EXPECT_EQ(g.indMtxs[1].mtx[1][0], -0.25f);
             EXPECT_EQ(g.indMtxs[1].mtx[2][1], -1.0f);
             EXPECT_EQ(g.indMtxs[1].scaleExp, 3);
         }},
        {"tev indirect", [] { GXSetTevIndirect(7, 2, 1, 5, 6, 3, 4, GX_TRUE, GX_TRUE, 2); },
         [](GxStream& s) {
             // The alpha selection is the last argument but lies between bias and matrix in the
             // word, from bit 7. Low-detail and add-previous are the single bits 19 and 20, in the
             // opposite order to the arguments.
             s.bp(0x17, 2 | (1u << 2) | (5u << 4) | (2u << 7) | (6u << 9) | (3u << 13) | (4u << 16) | (1u << 19) |
                            (1u << 20));
         },
         [](const GXState& g) {
             const TevStage& t = g.tevStages[7];
             EXPECT_EQ((std::array{t.indStage, t.indFormat, t.indBias, t.indAlphaSel, t.indMtx, t.indWrapS, t.indWrapT}),
                       (std::array{2, 1, 5, 2, 6, 3, 4}));
             EXPECT_EQ(t.indUtcLod, 1);
             EXPECT_EQ(t.indAddPrev, 1);
         }},
        {"tev direct", [] { GXSetTevDirect(7); }, [](GxStream& s) { s.bp(0x17, 0); }, nullptr},
        {"warp", [] { GXSetTevIndWarp(1, 1, GX_TRUE, GX_TRUE, 2); },
         [](GxStream& s) { s.bp(0x11, 1 | (7u << 4) | (2u << 9) | (6u << 13) | (6u << 16)); }, nullptr},
        {"repeat", [] { GXSetTevIndRepeat(2); },
         [](GxStream& s) { s.bp(0x12, (6u << 13) | (6u << 16) | (1u << 20)); },
         [](const GXState& g) { EXPECT_EQ(g.tevStages[2].indAddPrev, 1); }},
        {"bump xyz", [] { GXSetTevIndBumpXYZ(3, 1, 1); },
         [](GxStream& s) { s.bp(0x13, 1 | (7u << 4) | (1u << 9)); }, nullptr},
        {"bump st", [] { GXSetTevIndBumpST(4, 2, 2); },
         [](GxStream& s) {
             // The effect needs three consecutive stages. For matrix 2 the first uses 2 + 4 = 6
             // and the second 2 + 8 = 10; the second and third add the result of the stage before
             // through bit 20.
             s.bp(0x14, 2 | (7u << 4) | (6u << 9) | (6u << 13) | (6u << 16));
             s.bp(0x15, 2 | (7u << 4) | (10u << 9) | (6u << 13) | (6u << 16) | (1u << 20));
             s.bp(0x16, 2 | (1u << 20));
         },
         [](const GXState& g) { EXPECT_EQ(g.tevStages[5].indMtx, 10); }},
        {"tile of size 100 and 64", [] { GXSetTevIndTile(6, 3, 100, 64, 32, 16, 2, 1, 3, 1); },
         [](GxStream& s) {
             // A tile distance is stored as distance / 1024 and made up for by a scale exponent of
             // 10. With the bias of 17 that is 27, spread over the words as 3, 2 and 1.
             const uint32_t scale = 10 + 17;
             s.bp(0x06, 32 | ((scale & 3) << 22)).bp(0x07, (16u << 11) | (((scale >> 2) & 3) << 22));
             s.bp(0x08, ((scale >> 4) & 3) << 22);
             s.bp(0x16, 3 | (2u << 2) | (3u << 4) | (1u << 7) | (1u << 9) | (6u << 13) | (3u << 16) | (1u << 19));
         },
         [](const GXState& g) {
             // Tile size 64 has the wrap code 3. Size 100 is not one of the sizes with a code, so
             // it gets 6, the same code that the bump cases use for both directions.
             EXPECT_EQ(g.tevStages[6].indWrapS, 6);
             EXPECT_EQ(g.tevStages[6].indWrapT, 3);
             EXPECT_EQ(g.indMtxs[0].mtx[0][0], 32.0f / 1024);
         }},
        {"texture state flush", [] { __GXFlushTextureState(); }, [](GxStream& s) { s.bp(0x0F, 0); }, nullptr},
        {"perspective fog without range",
         [] { GXSetFog(2, 5.0f, 5.0f, 0.1f, 1.0f, {1, 2, 3, 4}); },
         [](GxStream& s) {
             // Start equals end, so there is no range to divide by and fixed values are used: A
             // and C are 0, B is 0.5. As a mantissa that is 0.5 * 8388638 = 0x40000F, with 1 in
             // the shift register.
             s.bp(0xEE, 0).bp(0xEF, 0x40000F).bp(0xF0, 1).bp(0xF1, 2u << 21).bp(0xF2, 0x010203);
         },
         [](const GXState& g) {
             EXPECT_EQ(g.fogType, 2);
             EXPECT_FLOAT_EQ(g.fogB, 0.5f);
             EXPECT_EQ(g.fogColor[1], 2 / 255.0f);
         }},
        {"perspective fog",
         [] { GXSetFog(2, 10.0f, 100.0f, 1.0f, 1000.0f, {0, 0, 0, 0}); },
         [](GxStream& s) {
             // B = 1000/999 > 1: halved once, n = 1; A = 1000 / (90 * 999); C = 10 / 90.
             const float b = (1000.0f / 999.0f) * 0.5f;
             // The shift register gets n + 1 = 2, and A is divided by 2 to that power to match,
             // which is the 4 here.
             const float a = (1000.0f / (90.0f * 999.0f)) / 4.0f;
             // A and C are sent as the upper 20 bits of their float form, hence the shift by 12. B
             // is a scaled integer mantissa instead, so decoding it loses a little and the check
             // allows for 1e-5.
             s.bp(0xEE, fbits(a) >> 12).bp(0xEF, uint32_t(b * 8388638.0f)).bp(0xF0, 2);
             s.bp(0xF1, (fbits(10.0f / 90.0f) >> 12) | (2u << 21)).bp(0xF2, 0);
         },
         [](const GXState& g) { EXPECT_NEAR(g.fogB, 1000.0f / 999.0f, 1e-5f); }},
        {"orthographic fog",
         [] { GXSetFog(10, 2.0f, 6.0f, 1.0f, 9.0f, {0, 0, 0, 0}); },
         [](GxStream& s) {
             // Type 10 is type 2 with the orthographic bit, which moves to bit 20. A is (9 - 1) /
             // (6 - 2) = 2 and C is (2 - 1) / (6 - 2) = 0.25; B and its shift are not needed and
             // stay 0.
             s.bp(0xEE, fbits(8.0f / 4.0f) >> 12).bp(0xEF, 0).bp(0xF0, 0);
             s.bp(0xF1, (fbits(1.0f / 4.0f) >> 12) | (1u << 20) | (2u << 21)).bp(0xF2, 0);
         },
         [](const GXState& g) {
             EXPECT_EQ(g.fogType, 10);
             EXPECT_EQ(g.fogA, 2.0f);
             EXPECT_EQ(g.fogC, 0.25f);
         }},
        {"fog colour", [] { GXSetFogColor({9, 8, 7, 6}); }, [](GxStream& s) { s.bp(0xF2, 0x090807); },
         [](const GXState& g) { EXPECT_EQ(g.fogColor[0], 9 / 255.0f); }},
        {"fog range",
         [] {
             GXFogAdjTable t{};
             for (uint16_t i = 0; i < 10; ++i) t.r[i] = uint16_t(0x100 + i);
             GXSetFogRangeAdj(GX_TRUE, 320, &t);
         },
         [](GxStream& s) {
             // Ten table entries go out in pairs of 12 bits, the even one low: the first word
             // holds 0x100 and 0x101, the last 0x108 and 0x109.
             for (uint32_t k = 0; k < 5; ++k) s.bp(uint8_t(0xE9 + k), (0x100 + 2 * k) | ((0x101u + 2 * k) << 12));
             // The centre has the same bias of 342 as the scissor: 320 becomes 662, which fits its
             // ten bits. Bit 10 enables the adjustment. With it off no table is read, so the next
             // case can pass a null pointer.
             s.bp(0xE8, ((320 + 342) & 0x3FF) | 0x400);
         },
         [](const GXState& g) {
             EXPECT_EQ(g.fogRangeEnabled, 1);
             EXPECT_EQ(g.fogRangeCenter, 320);
             EXPECT_EQ(g.fogRangeK[9], 0x109);
         }},
        {"fog range off", [] { GXSetFogRangeAdj(GX_FALSE, 10, nullptr); }, [](GxStream& s) { s.bp(0xE8, 352); },
         [](const GXState& g) { EXPECT_EQ(g.fogRangeEnabled, 0); }},
        {"subtract blend keeps the update bits", [] { GXSetBlendMode(3, 1, 0, 5); },
         [](GxStream& s) { s.bp(0x41, 1 | (1u << 11) | (1u << 8) | (5u << 12) | 0x1C); },
         [](const GXState& g) {
             // Subtraction is bit 11 on top of the blend bit 0. The logic operation 5 is written
             // although this mode does not use it, and 0x1C keeps dither and both update flags.
             EXPECT_EQ(g.blendMode, 3);
             EXPECT_EQ(g.blendSrcFactor, 1);
             EXPECT_EQ(g.blendDstFactor, 0);
         }},
        {"logic blend", [] { GXSetBlendMode(2, 4, 5, 7); },
         [](GxStream& s) { s.bp(0x41, (kCmode0Init & ~0xF003u) | 2 | (7u << 12)); },
         [](const GXState& g) {
             // Mask 0xF003 clears the logic operation and the two mode bits of the initial word.
             // The factors 4 and 5 in the call equal the initial ones, so their fields need no
             // change here.
             EXPECT_EQ(g.blendMode, 2);
             EXPECT_EQ(g.logicOp, 7);
         }},
        {"colour update", [] { GXSetColorUpdate(GX_FALSE); }, [](GxStream& s) { s.bp(0x41, kCmode0Init & ~8u); },
         [](const GXState& g) { EXPECT_EQ(g.colorUpdate, 0); }},
        {"alpha update", [] { GXSetAlphaUpdate(GX_FALSE); }, [](GxStream& s) { s.bp(0x41, kCmode0Init & ~16u); },
         [](const GXState& g) { EXPECT_EQ(g.alphaUpdate, 0); }},
        {"dither", [] { GXSetDither(GX_FALSE); }, [](GxStream& s) { s.bp(0x41, kCmode0Init & ~4u); },
         [](const GXState& g) { EXPECT_EQ(g.bpRegs[0x41] & 4, 0u); }},
        {"z mode", [] { GXSetZMode(GX_TRUE, 6, GX_FALSE); }, [](GxStream& s) { s.bp(0x40, 1 | (6u << 1)); },
         [](const GXState& g) {
             EXPECT_EQ(g.depthFunc, 6);
             EXPECT_EQ(g.depthWrite, 0);
         }},
        {"z compare location", [] { GXSetZCompLoc(GX_FALSE); }, [](GxStream& s) { s.bp(0x43, 0); },
         [](const GXState& g) { EXPECT_EQ(g.zCompLoc, 0); }},
        {"destination alpha", [] { GXSetDstAlpha(GX_TRUE, 0x7F); }, [](GxStream& s) { s.bp(0x42, 0x17F); },
         [](const GXState& g) { EXPECT_EQ(g.dstAlpha, 0x7F); }},
        {"pixel format 565 with a depth format",
         [] {
             // The same format is set twice but register 0x43 is expected once, so the repeat
             // writes nothing. Format 2 also sets bit 9 of the generation mode, which follows with
             // the flush.
             GXSetPixelFmt(2, 3);
             GXSetPixelFmt(2, 3);
             GXFlush();
         },
         [](GxStream& s) { s.bp(0x43, kPeCtrlInit | 2 | (3u << 3)).bp(0x00, kGenModeInit | (1u << 9)); },
         [](const GXState& g) {
             EXPECT_EQ(g.pixelFormat, 2);
             EXPECT_EQ(g.zFormat, 3);
         }},
        {"YUV pixel format", [] { GXSetPixelFmt(6, 0); },
         [](GxStream& s) { s.bp(0x43, kPeCtrlInit | 4).bp(0x42, 2u << 9); },
         [](const GXState& g) { EXPECT_EQ(g.pixelFormat, 6); }},
    });
}

TEST_F(GxApi, TextureAndPaletteObjects) {
    static const uint8_t texels[64] = {};
    static const uint8_t palette[32] = {};
    // Static so that the expectation and the check can read the id that the call stored in the
    // object.
    static GXTexObj direct;
    static GXTexObj indexed;
    static GXTlutObj tlut;
    run({
        {"direct texture: no palette register, scale flush from its size and wrap",
         [] {
             GXInitTexObj(&direct, texels, 64, 32, 4, 1, 0, GX_FALSE);
             GXLoadTexObj(&direct, 0);
             GXSetNumTevStages(1);
             GXFlush();
         },
         [](GxStream& s) {
             // Width and height are stored less one in ten bits each, with the format above them.
             // The registers cannot hold a host pointer, so pointer, id and generation follow in
             // an extension command.
             const uint32_t image = 63 | (31u << 10) | (4u << 20);
             // The six registers of map 0 lie four apart from 0x80. The wrap in S is bit 0 of the
             // first, and 0x90 is the filter selection of a texture without mipmaps.
             s.bp(0x80, 1 | 0x90).bp(0x84, 0).bp(0x88, image).bp(0x8C, 0).bp(0x90, 0).bp(0x94, 0);
             s.load_texture(0, texels, 64, 32, 4, 0, false, direct.id, 1);
             // Stage 0 samples map 0 through coordinate 0; the repeat wrap in S sets the bias bit.
             s.bp(0x30, 63 | (1u << 16)).bp(0x31, 31).bp(0x00, kGenModeInit);
         },
         [](const GXState& g) {
             EXPECT_EQ(g.texMaps[0].data, texels);
             EXPECT_EQ(g.texMaps[0].width, 64u);
             EXPECT_EQ(g.texMaps[0].format, 4u);
             EXPECT_EQ(g.texMaps[0].id, direct.id);
             EXPECT_EQ(g.texMaps[0].mode0 & 0xFFFFFF, 0x91u);
             EXPECT_EQ(g.texCoordScales[0].scaleS, 63);
             EXPECT_EQ(g.texCoordScales[0].biasS, 1);
         }},
        {"mipmapped palette texture in map 6 after new data",
         [] {
             GXInitTexObjCI(&indexed, texels, 1024, 512, 9, 0, 2, GX_TRUE, 3);
             // Replacing the data keeps the id and raises the generation from 1 to 2, so the load
             // carries both the new pointer and a sign that the contents changed.
             GXInitTexObjData(&indexed, texels + 8);
             GXLoadTexObj(&indexed, 6);
         },
         [](GxStream& s) {
             const uint32_t image = 1023 | (511u << 10) | (9u << 20);
             // Maps 4 to 7 continue at 0xA0, so map 6 starts at 0xA2. The largest side of 1024
             // allows ten further levels, and detail levels are in sixteenths: 160.
             s.bp(0xA2, (2u << 2) | 0xD0).bp(0xA6, 160u << 8).bp(0xAA, image).bp(0xAE, 0).bp(0xB2, 0).bp(0xB6, 0);
             // This register belongs to textures with a palette and names palette slot 3. The
             // direct texture in the case before has no such write.
             s.bp(0xBA, 3);
             s.load_texture(6, texels + 8, 1024, 512, 9, 3, true, indexed.id, 2);
         },
         [](const GXState& g) {
             EXPECT_EQ(g.texMaps[6].generation, 2u);
             EXPECT_EQ(g.texMaps[6].tlut, 3u);
             EXPECT_EQ(g.texMaps[6].flags & 1, 1);
         }},
        {"palette",
         [] {
             GXInitTlutObj(&tlut, palette, 2, 16);
             GXLoadTlut(&tlut, 5);
         },
         [](GxStream& s) {
             // The palette load is enclosed by two texture-state flushes. Slot 5 is the low part
             // of the second word, and the sixteen entries appear as 15 from bit 10.
             s.bp(0x0F, 0).bp(0x64, 0).bp(0x65, 5 | (15u << 10)).bp(0x0F, 0);
             s.load_tlut(5, palette, 2, 16, tlut.id, 1);
         },
         [](const GXState& g) {
             EXPECT_EQ(g.tluts[5].data, palette);
             EXPECT_EQ(g.tluts[5].entries, 16);
             EXPECT_EQ(g.tluts[5].id, tlut.id);
         }},
    });
}

TEST_F(GxApi, MatricesViewportAndMarkers) {
    static const float m[3][4] = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}};
    // Matrix arrays in host order, as the array flag 1 says.
    static float posArray[8 * 12];
    static float nrmArray[3 * 9];
    // Each float tells its own position in the array, so a wrong index, stride or byte order gives
    // a recognisable number in the checks.
    for (int i = 0; i < 8 * 12; ++i) posArray[i] = float(i);
    for (int i = 0; i < 3 * 9; ++i) nrmArray[i] = float(100 + i);
    run({
        {"position matrix", [] { GXLoadPosMtxImm(m, 3); },
         [](GxStream& s) { s.xf_floats(12, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}); },
         [](const GXState& g) { EXPECT_EQ(g.pnMtx[1].pos[2][3], 12.0f); }},
        {"indexed position matrix",
         [] {
             // The array must be set before the indexed load, because the decoder fetches through
             // the pointer and stride it knows at that moment.
             GXSetArray(GX_POS_MTX_ARRAY, posArray, sizeof posArray, 48, 1);
             GXLoadPosMtxIndx(7, 6);
         },
         [](GxStream& s) {
             s.kiln(0x001C).ptr(posArray).u32(sizeof posArray).u8(1).cp(0xBC, 48);
             // The address is the matrix id times four, as a row has four words: 6 gives 24.
             // Twelve words make up the whole matrix.
             s.xf_indexed(0x20, 7, 24, 12);
         },
         [](const GXState& g) {
             // Element 7 is the last of the eight and starts at float 7 * 12 = 84, so its final
             // float is 95. Id 6 is matrix 2, at three rows each.
             EXPECT_EQ(g.pnMtx[2].pos[0][0], 84.0f);
             EXPECT_EQ(g.pnMtx[2].pos[2][3], 95.0f);
         }},
        {"normal matrix skips the fourth column", [] { GXLoadNrmMtxImm(m, 3); },
         [](GxStream& s) { s.xf_floats(0x409, {1, 2, 3, 5, 6, 7, 9, 10, 11}); },
         [](const GXState& g) { EXPECT_EQ(g.pnMtx[1].nrm[1][2], 7.0f); }},
        {"indexed normal matrix",
         [] {
             GXSetArray(GX_NRM_MTX_ARRAY, nrmArray, sizeof nrmArray, 36, 1);
             GXLoadNrmMtxIndx3x3(2, 3);
         },
         [](GxStream& s) {
             s.kiln(0x001D).ptr(nrmArray).u32(sizeof nrmArray).u8(1).cp(0xBD, 36);
             // Normal matrices have three words to a row from 0x400, so id 3 gives 0x409. Element
             // 2 covers the values 118 to 126, nine floats at a stride of 36 bytes.
             s.xf_indexed(0x28, 2, 0x409, 9);
         },
         [](const GXState& g) { EXPECT_EQ(g.pnMtx[1].nrm[2][2], 126.0f); }},
        {"post-transform texture matrix", [] { GXLoadTexMtxImm(m, 64, 0); },
         [](GxStream& s) { s.xf_floats(0x500, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}); },
         [](const GXState& g) { EXPECT_EQ(g.postMtxs[0][1][0], 5.0f); }},
        {"2x4 texture matrix", [] { GXLoadTexMtxImm(m, 30, 1); },
         [](GxStream& s) { s.xf_floats(0x78, {1, 2, 3, 4, 5, 6, 7, 8}); },
         [](const GXState& g) { EXPECT_EQ(g.texMtxs[0][1][3], 8.0f); }},
        {"perspective projection",
         [] {
             // Just six elements are sent: the diagonal, the two offsets in the third column and
             // the depth pair. The decoder restores the bottom row from the type, which is why -1
             // is found at [3][2] below.
             const float p[4][4] = {{2, 0, 0.5f, 0}, {0, 3, 0.25f, 0}, {0, 0, -1, -2}, {0, 0, -1, 0}};
             GXSetProjection(p, 0);
         },
         [](GxStream& s) { projection(s, {2, 0.5f, 3, 0.25f, -1, -2}, 0); },
         [](const GXState& g) {
             EXPECT_EQ(g.projType, 0u);
             EXPECT_EQ(g.proj[0][2], 0.5f);
             EXPECT_EQ(g.proj[3][2], -1.0f);
         }},
        {"orthographic projection from parameters",
         [] {
             // The first entry is the type and moves to the end of the XF load. With type 1 the
             // offsets belong in the fourth column, so -1 is decoded at [0][3].
             const float p[7] = {1, 0.1f, -1, 0.2f, 1, -0.5f, 0.5f};
             GXSetProjectionv(p);
         },
         [](GxStream& s) { projection(s, {0.1f, -1, 0.2f, 1, -0.5f, 0.5f}, 1); },
         [](const GXState& g) {
             EXPECT_EQ(g.projType, 1u);
             EXPECT_EQ(g.proj[0][3], -1.0f);
             EXPECT_EQ(g.proj[3][3], 1.0f);
         }},
        {"viewport", [] { GXSetViewport(0, 0, 640, 480, 0, 1); },
         [](GxStream& s) { s.xf_floats(0x101A, {320, -240, 16777215, 660, 580, 16777215}); },
         [](const GXState& g) {
             // The stream holds half sizes and a biased centre: 320 + 340 = 660 and 240 + 340 =
             // 580. The decoder doubles 320 back to 640 and divides depth by 16777215.
             EXPECT_EQ(g.logicalViewport.width, 640.0f);
             EXPECT_EQ(g.logicalViewport.zfar, 1.0f);
         }},
        {"jitter of field 0 moves half a line up", [] { GXSetViewportJitter(10, 20, 100, 50, 0.5f, 1, 0); },
         [](GxStream& s) {
             // Depth is sent as a range and a far value, so near 0.5 becomes 16777215 * 0.5 and is
             // subtracted. Field 0 moves the top from 20 to 19.5, which changes the centre but not
             // the height.
             const float nearZ = 16777215.0f * 0.5f;
             s.xf_floats(0x101A, {50, -25, 16777215.0f - nearZ, 10 + 50 + 340, 19.5f + 25 + 340, 16777215});
         },
         [](const GXState& g) { EXPECT_EQ(g.logicalViewport.top, 19.5f); }},
        {"z scale and offset rewrite the stored viewport", [] { GXSetZScaleOffset(0, 0); },
         [](GxStream& s) { s.xf_floats(0x101A, {320, -240, 1, 660, 580, 1}); },
         [](const GXState& g) {
             // No viewport is set in this case; the one from GXInit is sent again with its depth
             // scaled anew. A scale argument of 0 yields a factor of 1, so far is 1 out of
             // 16777215.
             EXPECT_EQ(g.logicalViewport.znear, 0.0f);
             EXPECT_EQ(g.logicalViewport.zfar, 1.0f / 16777215.0f);
         }},
        {"debug group", [] { GXPushDebugGroup("pass"); }, [](GxStream& s) { s.kiln(0x0020).string("pass"); },
         [](const GXState&) { EXPECT_EQ(take_calls(), std::vector<std::string>{"push_debug_group(pass)"}); }},
        {"debug marker and pop",
         [] {
             // Both commands are recorded first and take effect when the stream is decoded, so the
             // check looks at the recorder calls made by that decoding.
             GXInsertDebugMarker("here");
             GXPopDebugGroup();
         },
         [](GxStream& s) { s.kiln(0x0022).string("here").kiln(0x0021); },
         [](const GXState&) {
             EXPECT_EQ(take_calls(), (std::vector<std::string>{"insert_debug_marker(here)", "pop_debug_group()"}));
         }},
    });
}

TEST_F(GxApi, CopiesAndRenderTargetExtensions) {
    static uint8_t dest[16];
    run({
        {"display copy source", [] { GXSetDispCopySrc(1, 2, 3, 4); },
         [](GxStream& s) { s.kiln(0x003B).u32(1).u32(2).u32(3).u32(4); },
         [](const GXState& g) { EXPECT_EQ(g.displayCopyRect, (Rect{1, 2, 3, 4})); }},
        {"texture copy source", [] { GXSetTexCopySrc(8, 16, 320, 240); },
         [](GxStream& s) { s.kiln(0x0035).u32(8).u32(16).u32(320).u32(240); },
         [](const GXState& g) { EXPECT_EQ(g.copySrcRect, (Rect{8, 16, 320, 240})); }},
        {"texture copy destination", [] { GXSetTexCopyDst(160, 120, 6, GX_TRUE); },
         [](GxStream& s) { s.kiln(0x0036).u32(160).u32(120).u32(6).u8(1); },
         [](const GXState& g) {
             EXPECT_EQ(g.copyParams.width, 160u);
             EXPECT_EQ(g.copyParams.format, 6u);
         }},
        {"texture copy with clear", [] { GXCopyTex(dest, GX_TRUE); },
         [](GxStream& s) { s.kiln(0x0037).ptr(dest).bp(0x52, 0x000800); },
         [](const GXState& g) { EXPECT_EQ(g.copyDest, reinterpret_cast<uintptr_t>(dest)); }},
        {"display copy with clear",
         [] {
             // The log is emptied before the copy so that the check finds just the warning from
             // decoding, which has no render pass to copy from.
             g_config.enableDisplayCopies = true;
             log_lines().clear();
             GXCopyDisp(dest, GX_TRUE);
         },
         [](GxStream& s) { s.bp(0x52, 0x004800); },
         [](const GXState&) {
             EXPECT_EQ(warnings(), std::vector<std::string>{"copy_disp: called outside an active render pass"});
         }},
        {"copy clear", [] { GXSetCopyClear({0x40, 0x40, 0x40, 0xFF}, 0xFFFFFF); },
         [](GxStream& s) { s.bp(0x4F, 0x00FF40).bp(0x50, 0x004040).bp(0x51, 0xFFFFFF); },
         [](const GXState& g) {
             // Alpha and red share the first of the three registers, green and blue the second,
             // and depth has the third.
             EXPECT_EQ(g.clearColor, (Vec4{0x40 / 255.0f, 0x40 / 255.0f, 0x40 / 255.0f, 1.0f}));
             EXPECT_EQ(g.clearDepth, 0xFFFFFFu);
         }},
        {"display-copy settings without effect write nothing",
         [] {
             // These settings do nothing here, so the case pins down that they leave the stream
             // empty; a command from one of them would also appear in recorded display lists.
             static const uint8_t pattern[12][2] = {};
             static const uint8_t filter[7] = {};
             GXSetDispCopyDst(640, 480);
             GXSetDispCopyFrame2Field(1);
             GXSetCopyClamp(3);
             GXSetCopyFilter(GX_TRUE, pattern, GX_TRUE, filter);
             GXSetDispCopyGamma(1);
             GXSetDispCopyYScale(1.0f);
         },
         [](GxStream&) {}, nullptr},
        {"render viewport", [] { GXSetViewportRender(1, 2, 300, 200, 0, 1); },
         [](GxStream& s) { s.render_viewport(1, 2, 300, 200, 0, 1); },
         [](const GXState& g) { EXPECT_EQ(g.renderViewport.width, 300.0f); }},
        {"render scissor", [] { GXSetScissorRender(-4, 5, 60, 70); },
         [](GxStream& s) { s.render_scissor(uint32_t(-4), 5, 60, 70); },
         [](const GXState& g) { EXPECT_EQ(g.renderScissor, (gfx::ClipRect{-4, 5, 60, 70})); }},
        {"full projection",
         [] {
             // Sixteen different values in row order show that the full matrix is sent without
             // reduction to six parameters: [2][1] is 2 * 4 + 1 = 9.
             float p[4][4];
             for (int i = 0; i < 16; ++i) p[i / 4][i % 4] = float(i);
             GXSetProjectionFull(p);
         },
         [](GxStream& s) {
             s.kiln(0x0003);
             for (int i = 0; i < 16; ++i) s.f32(float(i));
         },
         [](const GXState& g) { EXPECT_EQ(g.proj[2][1], 9.0f); }},
        {"polygon offset", [] { GX2SetPolygonOffset(1, 2, 3, 4, 5); },
         [](GxStream& s) { s.kiln(0x1000).f32(1).f32(2).f32(3).f32(4).f32(5); },
         [](const GXState& g) { EXPECT_EQ(g.depthBias, (DepthBias{1, 2, 3, 4, 5})); }},
        {"offscreen frame buffer",
         [] {
             // Offscreen targets need an open frame.
             open_test_frame(640, 480);
             // The frame stays open after the call because the offscreen commands act when they
             // are decoded, which happens between the call and the check. The check therefore
             // closes it.
             allow_test_offscreen(256, 128);
             GXCreateFrameBuffer(256, 128);
             GXRestoreFrameBuffer();
         },
         [](GxStream& s) { s.kiln(0x0039).u32(256).u32(128).kiln(0x003A); },
         [](const GXState&) {
             close_test_frame();
             EXPECT_EQ(take_calls(), (std::vector<std::string>{"begin_offscreen(256, 128)", "end_offscreen()"}));
         }},
        {"whole clear", [] { GXClear(GX_TRUE, GX_TRUE, GX_FALSE, {1, 2, 3, 4}, 0x123456); },
         [](GxStream& s) {
             // The first byte has a bit for each of the three flags, here 1 and 2, and 8 for the
             // whole target, in which case the rectangle is zero.
             s.kiln(0x0052).u8(0x0B).u32(0).u32(0).u32(0).u32(0).u8(1).u8(2).u8(3).u8(4).u32(0x123456);
         },
         [](const GXState&) {
             EXPECT_EQ(warnings(), std::vector<std::string>{"clear_efb: called outside an active frame"});
         }},
        {"sub-rectangle clear", [] { GXClearSubrect(GX_TRUE, GX_FALSE, GX_TRUE, {5, 6, 7, 8}, 9, 10, 20, 30, 40); },
         [](GxStream& s) {
             // The flags give 1 and 4 without the 8, so the rectangle counts. Depth comes before
             // the rectangle in the call but last in the stream.
             s.kiln(0x0052).u8(0x05).u32(10).u32(20).u32(30).u32(40).u8(5).u8(6).u8(7).u8(8).u32(9);
         },
         [](const GXState&) {
             EXPECT_EQ(warnings(), std::vector<std::string>{"clear_efb: called outside an active frame"});
         }},
    });
}

TEST_F(GxApi, InitialStateAndItsWords) {
    GXInit(nullptr, 0);
    const std::vector<uint8_t> bytes = take_fifo();
    GxStream head;
    for (uint8_t n = 0; n < 8; ++n) head.cp(uint8_t(0x80 + n), 1u << 31);
    head.xf(0x1000, {0x3F}).xf(0x1012, {1}).bp(0x58, 0x00000F);
    head.bp(0x4F, 0x00FF40).bp(0x50, 0x004040).bp(0x51, 0xFFFFFF);
    ASSERT_GE(bytes.size(), head.bytes.size());
    // Just the two ends of the stream are compared byte by byte. The long middle part is verified
    // through the state it decodes to.
    EXPECT_EQ(hex({bytes.begin(), bytes.begin() + long(head.bytes.size())}), hex(head.bytes));
    GxStream tail;
    tail.kiln(0x003B).u32(0).u32(0).u32(640).u32(480);
    EXPECT_EQ(hex({bytes.end() - long(tail.bytes.size()), bytes.end()}), hex(tail.bytes));
    EXPECT_EQ(api::alpha_read_mode(), 1u);

    reset_state();
    decode_bytes(bytes);
    // Some initial values, such as the stage count and the vertex descriptor, are pending until a
    // flush. Both streams have to be decoded, in this order, before the state is complete.
    GXFlush();
    decode_bytes(take_fifo());
    const GXState& g = g_gxState;
    EXPECT_EQ(g.numTexGens, 1);
    EXPECT_EQ(g.numTevStages, 1);
    EXPECT_EQ(g.cullMode, 2);
    EXPECT_EQ(g.logicalScissor, (gfx::ClipRect{0, 0, 640, 480}));
    EXPECT_EQ(g.logicalViewport.height, 480.0f);
    EXPECT_EQ(g.vtxDesc[GX_VA_POS], GX_DIRECT);
    EXPECT_EQ(g.blendSrcFactor, 4);
    EXPECT_EQ(g.depthFunc, 3);
    EXPECT_EQ(g.tevStages[0].colorD, 8);  // pass-through of the rasterised colour
    EXPECT_EQ(g.tevStages[9].channelId, int(GX_COLOR_ZERO));
    EXPECT_EQ(g.tevSwapTable[2].red, 1);
    // Coordinate n is generated from input coordinate n, and those inputs are numbered from 4: 3 +
    // 4 = 7.
    EXPECT_EQ(g.texGens[3].src, 7);
    EXPECT_EQ(g.colorChannels[1].attnFn, 2);
    EXPECT_EQ(g.channelColors[0].matColor, (Vec4{1, 1, 1, 1}));
    EXPECT_EQ(g.clearDepth, 0xFFFFFFu);
    EXPECT_EQ(g.bpRegs[0x0F] & 0xFF, 0u);  // the flush took the eight-map mask down to no indirect stage
}

TEST_F(GxApi, ASecondInitResetsEveryShadowWord) {
    GXSetLineWidth(40, 0);
    GXSetBlendMode(1, 2, 3, 0);
    GXInit(nullptr, 0);
    take_fifo();
    // Point size and dither share their words with the line width and blend mode changed before
    // the second GXInit. Writing them now reveals the other fields: the width is 6 again, not 40,
    // and the blend fields are the initial ones.
    GXSetPointSize(9, 0);
    GXSetDither(GX_FALSE);
    GxStream s;
    s.bp(0x22, 6 | (9u << 8)).bp(0x41, kCmode0Init & ~4u);
    EXPECT_EQ(hex(take_fifo()), hex(s.bytes));
}

TEST_F(GxApi, CallsBeforeInitWriteRegisterZero) {
    // The top byte of a shadow word is the register number, and GXInit puts it there. With the
    // data zeroed the depth word still gets its fields, but it goes to register 0.
    api::sGXData = {};
    GXSetZMode(GX_TRUE, 1, GX_TRUE);
    GxStream s;
    s.bp(0x00, 1 | (1u << 1) | (1u << 4));
    EXPECT_EQ(hex(take_fifo()), hex(s.bytes));
    EXPECT_EQ(api::alpha_read_mode(), 0u);  // what pixel peeks read with before GXInit
}

TEST_F(GxApi, FlushWritesOnlyDirtyStateInItsOrder) {
    GXFlush();
    EXPECT_TRUE(take_fifo().empty());

    // The calls run from vertex format to generation mode, the opposite of what the flush writes,
    // so the expected stream cannot come from merely repeating the order of the calls.
    GXSetVtxAttrFmt(GX_VTXFMT2, GX_VA_POS, GX_POS_XY, GX_F32, 0);
    GXSetVtxDesc(GX_VA_CLR0, GX_DIRECT);
    GXSetNumIndStages(1);
    GXSetTevOrder(0, 0, 0xFF, GX_COLOR0A0);
    GXFlush();
    GxStream s;
    // The order word is written by the call; stage 1 keeps map 1 and coordinate 1 from GXInit.
    s.bp(0x28, (1u << 12) | (1u << 15) | (1u << 18));
    // Scale registers (indirect stage 0 reads map 0 for coordinate 0; TEV stage 0 has no map), indirect mask,
    // generation mode, vertex descriptor, vertex formats.
    s.bp(0x30, 0).bp(0x31, 0);
    s.bp(0x0F, 1);
    s.bp(0x00, kGenModeInit | (1u << 16));
    s.cp(0x50, 0x200 | (1u << 13)).cp(0x60, 0).xf(0x1008, {1});
    // Position XY has count 0, so format 2 has just the float type 4 at bit 1 beside the constant
    // bit 30. The vertex format comes last although it was changed first.
    s.cp(0x72, (1u << 30) | (4u << 1)).cp(0x82, 1u << 31).cp(0x92, 0);
    EXPECT_EQ(hex(take_fifo()), hex(s.bytes));
    // The first flush clears the pending marks, so a second one straight after it has nothing to
    // write.
    GXFlush();
    EXPECT_TRUE(take_fifo().empty());
}

int sDrawDones = 0;
void note_draw_done() { ++sDrawDones; }

TEST_F(GxApi, DrawDoneFlushesThenSignalsAndDrains) {
    EXPECT_EQ(GXSetDrawDoneCallback(note_draw_done), nullptr);
    EXPECT_EQ(GXSetDrawDoneCallback(note_draw_done), note_draw_done);
    GXSetNumTevStages(2);
    GXSetDrawDone();
    GxStream expected;
    // The pending stage count must come before the draw-done write to 0x45; otherwise the signal
    // would arrive before the state set ahead of it.
    expected.bp(0x00, kGenModeInit | (1u << 10)).bp(0x45, 0x000002);
    EXPECT_EQ(hex(take_fifo()), hex(expected.bytes));

    sDrawDones = 0;
    GXSetNumTevStages(3);
    // Nothing in the test decodes this stream. The call itself has to drain the FIFO, which also
    // runs the callback before it returns.
    GXDrawDone();
    EXPECT_EQ(fifo::get_buffer_size(), 0u);  // drained
    EXPECT_EQ(sDrawDones, 1);
    EXPECT_EQ(g_gxState.numTevStages, 3);
    GXSetDrawDoneCallback(nullptr);
}

TEST_F(GxApi, SyncAndFifoQueries) {
    GXPixModeSync();
    GXTexModeSync();
    // These three calls write shadow words again without changing them, so the stream shows the
    // initial values even though nothing was pending.
    __GXSetGenMode();
    GxStream s;
    s.bp(0x43, kPeCtrlInit).bp(0x63, 0).bp(0x00, kGenModeInit);
    EXPECT_EQ(hex(take_fifo()), hex(s.bytes));

    // Preset to 9, a value that no flag takes, so an output the call leaves untouched fails the
    // comparison. The two pointers below start as non-null for the same reason.
    GXBool flags[5] = {9, 9, 9, 9, 9};
    GXGetGPStatus(&flags[0], &flags[1], &flags[2], &flags[3], &flags[4]);
    EXPECT_EQ((std::vector<int>{flags[0], flags[1], flags[2], flags[3], flags[4]}), (std::vector<int>{0, 0, 1, 0, 0}));
    void* read = &flags;
    void* write = &flags;
    GXGetFifoPtrs(GXGetCPUFifo(), &read, &write);
    EXPECT_EQ(read, nullptr);
    EXPECT_EQ(write, nullptr);
    GXFifoObj* fifo = GXInit(nullptr, 0);
    EXPECT_EQ(GXGetCPUFifo(), fifo);
    EXPECT_EQ(GXGetGPFifo(), fifo);
    EXPECT_EQ(GXReadDrawSync(), 0);
}

TEST_F(GxApi, ACommandThatDoesNotFitADisplayListIsDroppedWhole) {
    take_fifo();
    GxStream bp;
    bp.bp(0x40, 0);
    GxStream marker;
    marker.kiln(0x0022).string("label");  // 10 bytes
    // Room for two BP loads and six bytes: the marker does not fit, and nothing after it goes in either.
    std::vector<uint8_t> list(64, 0xCC);
    // Two loads of five bytes use 10 of the 16 bytes. Six are left, too few for the ten-byte
    // marker.
    fifo::begin_display_list(list.data(), 16);
    GXSetZMode(GX_FALSE, 0, GX_FALSE);
    GXSetZMode(GX_FALSE, 0, GX_FALSE);
    GXInsertDebugMarker("label");
    // Five bytes would fit into the remaining six, yet this load is refused too. Once a command is
    // missing, later ones in the list would run without it, so the write position stays at 10.
    GXSetZMode(GX_FALSE, 0, GX_FALSE);
    EXPECT_EQ(fifo::detail::sDlWritePos, 10u);
    EXPECT_EQ(fifo::end_display_list(), 0u);
    EXPECT_EQ(std::memcmp(list.data(), bp.bytes.data(), 5), 0);
    EXPECT_EQ(std::memcmp(list.data() + 5, bp.bytes.data(), 5), 0);
    for (size_t i = 10; i < 16; ++i) EXPECT_EQ(list[i], 0) << i;  // padding, never a piece of the marker
    EXPECT_EQ(list[16], 0xCC);
    EXPECT_EQ(lines_at(KILN_LOG_WARNING).size(), 2u);  // the dropped command, then the unusable list

    // Exactly at the boundary: a command that fills the list to its last byte is kept and the list usable.
    log_lines().clear();
    fifo::begin_display_list(list.data(), 32);
    GXSetZMode(GX_FALSE, 0, GX_FALSE);
    GXSetZMode(GX_FALSE, 0, GX_FALSE);
    GXSetZMode(GX_FALSE, 0, GX_FALSE);
    GXSetZMode(GX_FALSE, 0, GX_FALSE);
    GXSetZMode(GX_FALSE, 0, GX_FALSE);
    GXSetScissorRender(0, 0, 1, 1);  // 19 bytes would end at 44: refused
    EXPECT_EQ(fifo::end_display_list(), 0u);
    fifo::begin_display_list(list.data(), 32);
    GXSetZMode(GX_FALSE, 0, GX_FALSE);
    GXSetZMode(GX_FALSE, 0, GX_FALSE);
    GXSetZMode(GX_FALSE, 0, GX_FALSE);
    // Three bytes of command, two of length and twelve characters make 17. The end at 32 is also a
    // whole block, so no padding is added.
    GXPushDebugGroup("abcdefghijkl");  // 17 bytes: 15 + 17 = 32
    EXPECT_EQ(fifo::end_display_list(), 32u);
    GxStream whole;
    whole.bp(0x40, 0).bp(0x40, 0).bp(0x40, 0).kiln(0x0020).string("abcdefghijkl");
    EXPECT_EQ(std::memcmp(list.data(), whole.bytes.data(), 32), 0);
    EXPECT_TRUE(fifo::get_buffer_size() == 0);
}

TEST_F(GxApi, LongLabelsAreCutToTheLengthField) {
    take_fifo();
    const std::string label(70000, 'x');
    GXPushDebugGroup(label.c_str());
    const std::vector<uint8_t> bytes = take_fifo();
    // Three bytes of command, two of length and the 65535 characters that a 16-bit length can
    // express. The other 4465 are cut, since a larger count would wrap and the decoder would take
    // text for commands.
    ASSERT_EQ(bytes.size(), 3u + 2 + 65535);
    EXPECT_EQ(bytes[3], 0xFF);
    EXPECT_EQ(bytes[4], 0xFF);
    const std::vector<std::string> warnings = lines_at(KILN_LOG_WARNING);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "Debug marker size over u16 max, truncating");
}

TEST(GxScissorBox, OneEncodingReadsBackWhatWasWritten) {
    namespace box = scissor_box;
    // Each half is (0 + 1706) >> 1 = 853, or 0x355. With Y placed at bit 10 the two combine to
    // 0x0D5755.
    EXPECT_EQ(box::offset_value(0, 0), 0x0D5755u);
    // The ends of the list test the wrap. 1022 is encoded as 1364, which is more than the ten bits
    // below Y can hold and leaves 340; -1024 gives 341. Reading has to fold the result back into
    // this range.
    for (int32_t x : {-1024, -342, -2, 0, 2, 40, 340, 1022}) {
        SCOPED_TRACE(x);
        EXPECT_EQ(box::offset_x(box::offset_value(x, 0)), x);
        EXPECT_EQ(box::offset_y(box::offset_value(0, x)), x);
    }
    // The register holds halves: an odd offset reads one lower.
    EXPECT_EQ(box::offset_x(box::offset_value(7, 0)), 6);
    // What the GX C interface writes for (0, 0) is what GXInit leaves in the stream.
    GXInit(nullptr, 0);
    const uint8_t* data = fifo::get_buffer_data();
    const uint32_t size = fifo::get_buffer_size();
    const uint8_t word[4] = {0x59, 0x0D, 0x57, 0x55};
    bool found = false;
    // The scan moves byte by byte because the lengths of the commands before the word are not
    // known here. The bound i + 5 keeps the comparison of opcode and four bytes inside the buffer.
    for (uint32_t i = 0; i + 5 <= size && !found; ++i) found = data[i] == 0x61 && std::memcmp(data + i + 1, word, 4) == 0;
    EXPECT_TRUE(found);
    // This test has no fixture to tidy up, so it drops the initial stream itself.
    fifo::clear_buffer();
}

TEST(GxLights, InitialisersFollowTheirFormulas) {
    GXLightObj light{};
    // Cutoff angles of 0 and, below, 91 degrees lie outside the usable range. Both give the
    // constant 1 for any angle, so the light has no spot shape.
    GXInitLightSpot(&light, 0.0f, 2);
    EXPECT_EQ((std::array{light.a0, light.a1, light.a2}), (std::array{1.0f, 0.0f, 0.0f}));
    GXInitLightSpot(&light, 91.0f, 3);
    EXPECT_EQ((std::array{light.a0, light.a1, light.a2}), (std::array{1.0f, 0.0f, 0.0f}));
    GXInitLightSpot(&light, 60.0f, 2);
    // The cosine is 0.5, so a0 is -1 and a1 is 2. The result is 0 at the edge of the cone and 1 on
    // its axis.
    const float c = std::cos(60.0f * 3.1415927f / 180.0f);
    EXPECT_FLOAT_EQ(light.a0, -c / (1 - c));
    EXPECT_FLOAT_EQ(light.a1, 1 / (1 - c));
    GXInitLightSpot(&light, 45.0f, 6);
    const float c45 = std::cos(45.0f * 3.1415927f / 180.0f);
    // The cosine squared is 0.5 and d about 0.0858, so a0 is near -10.7 and a2 near -23.3.
    const float d = (1 - c45) * (1 - c45);
    EXPECT_FLOAT_EQ(light.a0, 1 - 2 * c45 * c45 / d);
    EXPECT_FLOAT_EQ(light.a2, -2 / d);

    GXInitLightDistAttn(&light, 10.0f, 0.5f, 2);
    EXPECT_EQ(light.k0, 1.0f);
    // k1 is 0.25 / 5 = 0.05 and k2 is 0.25 / 50 = 0.005. At the reference distance of 10 the
    // divisor is 1 + 0.5 + 0.5 = 2, which gives the requested brightness of 0.5.
    EXPECT_FLOAT_EQ(light.k1, 0.5f * 0.5f / 5.0f);
    EXPECT_FLOAT_EQ(light.k2, 0.5f * 0.5f / 50.0f);
    // Full brightness at a distance means no falloff, so the constant 1 remains and both distance
    // terms are zero.
    GXInitLightDistAttn(&light, 10.0f, 1.0f, 1);
    EXPECT_EQ((std::array{light.k0, light.k1, light.k2}), (std::array{1.0f, 0.0f, 0.0f}));

    // The light position is the negated direction times 1048576, far enough away to act as
    // parallel. The stored direction is the half vector between the light and the view axis,
    // normalised.
    GXInitSpecularDir(&light, 0.0f, 0.0f, -1.0f);
    EXPECT_EQ(light.pz, 1048576.0f);
    EXPECT_EQ((std::array{light.dx, light.dy, light.dz}), (std::array{-0.0f, -0.0f, 1.0f}));
    // Here the negated direction and the view axis cancel out. The half vector has no length and
    // is left at zero instead of being divided by it.
    GXInitSpecularDir(&light, 0.0f, 0.0f, 1.0f);
    EXPECT_EQ((std::array{light.dx, light.dy, light.dz}), (std::array{0.0f, 0.0f, 0.0f}));
    // In this variant the caller supplies the half vector, which is stored as it is, without
    // normalising: dz stays 6.
    GXInitSpecularDirHA(&light, 1, 2, 3, 4, 5, 6);
    EXPECT_EQ(light.px, -1048576.0f);
    EXPECT_EQ(light.dz, 6.0f);
}

TEST(GxTexObj, FieldsAndGetters) {
    GXTexObj obj{};
    GXInitTexObj(&obj, nullptr, 1024, 512, 14, 2, 1, GX_TRUE);
    // The greatest detail level follows from the larger side: 1024 is ten halvings, in sixteenths
    // 160.
    EXPECT_EQ((obj.mode1 >> 8) & 0xFF, 160u);
    // The top byte is not a register number yet. Which one applies depends on the map, known only
    // when the object is loaded.
    EXPECT_EQ(obj.image0 >> 24, 0xFFu);
    EXPECT_EQ(obj.flags, 3);
    // The bias range ends at -4, and the getter returns the stored value, not the argument.
    GXInitTexObjLODBias(&obj, -5.0f);
    EXPECT_EQ(GXGetTexObjLODBias(&obj), -4.0f);
    // Two arguments lie beyond what the fields can hold. The maximum level of 12 is limited to 10,
    // and the bias of 3.99 becomes 127 / 32, the largest step of 1/32 below 4.
    GXInitTexObjLOD(&obj, 5, 1, 1.5f, 12.0f, 3.99f, GX_TRUE, GX_FALSE, 2);
    GXTexFilter minF = 0, magF = 0;
    float minLod = 0, maxLod = 0, bias = 0;
    // The edge flag starts at 1 and the clamp flag at 0, each the opposite of what was just
    // stored, so an output that is not written shows up.
    GXBool clamp = 0, edge = 1;
    GXAnisotropy aniso = 0;
    GXGetTexObjLODAll(&obj, &minF, &magF, &minLod, &maxLod, &bias, &clamp, &edge, &aniso);
    EXPECT_EQ(minF, 5u);
    EXPECT_EQ(magF, 1u);
    EXPECT_EQ(minLod, 1.5f);
    EXPECT_EQ(maxLod, 10.0f);
    EXPECT_EQ(bias, 127 / 32.0f);
    EXPECT_EQ(clamp, 1);
    EXPECT_EQ(edge, 0);
    EXPECT_EQ(aniso, 2u);
    EXPECT_EQ(obj.mode0 & 0xF, 2u | (1u << 2));  // wrap kept
    GXInitTexObjFilter(&obj, 2, 0);
    EXPECT_EQ(GXGetTexObjMinFilt(&obj), 2u);
    EXPECT_EQ(GXGetTexObjMagFilt(&obj), 0u);
    GXInitTexObjFilter(&obj, 9, 1);  // no such filter: unchanged
    EXPECT_EQ(GXGetTexObjMinFilt(&obj), 2u);
    GXInitTexObjMinLOD(&obj, -1);
    GXInitTexObjMaxLOD(&obj, 2.5f);
    EXPECT_EQ(GXGetTexObjMinLOD(&obj), 0.0f);
    EXPECT_EQ(GXGetTexObjMaxLOD(&obj), 2.5f);
    GXInitTexObjBiasClamp(&obj, GX_FALSE);
    GXInitTexObjEdgeLOD(&obj, GX_TRUE);
    GXInitTexObjMaxAniso(&obj, 1);
    EXPECT_EQ(GXGetTexObjBiasClamp(&obj), 0);
    EXPECT_EQ(GXGetTexObjEdgeLOD(&obj), 1);
    EXPECT_EQ(GXGetTexObjMaxAniso(&obj), 1u);
    // Both wrap fields are replaced at once: 0 in the two low bits and 2 in the two above them.
    GXInitTexObjWrapMode(&obj, 0, 2);
    EXPECT_EQ(obj.mode0 & 0xF, 2u << 2);
    GXInitTexObjTlut(&obj, 7);
    EXPECT_EQ(obj.tlut, 7u);
    int user = 0;
    GXInitTexObjUserData(&obj, &user);
    EXPECT_EQ(GXGetTexObjUserData(&obj), &user);
    GXTlutObj tlut{};
    GXInitTlutObj(&tlut, nullptr, 1, 256);
    EXPECT_EQ(tlut.word0, 1u << 10);
    // The low part is address 0 and the top byte is BP register 0x64, the one to which the palette
    // load writes its address.
    EXPECT_EQ(tlut.tmemAddr, 0x64000000u);
    GXInitTlutObjData(&tlut, &user);
    EXPECT_EQ(tlut.data, &user);
    // A new data pointer counts as new contents, so the generation goes from 1 to 2 just as for
    // textures.
    EXPECT_EQ(tlut.generation, 2u);
    const uint32_t id = obj.id;
    // Initialising an object again makes it a new one: it takes the next id, and its generation
    // starts over at 1.
    GXInitTexObj(&obj, nullptr, 8, 8, 0, 0, 0, GX_FALSE);
    EXPECT_EQ(obj.id, id + 1);
    EXPECT_EQ(obj.generation, 1u);
}

TEST(GxCopyScale, LineCountsScaleFactorsAndOverscan) {
    EXPECT_EQ(GXGetNumXfbLines(480, 1.0f), 480u);
    EXPECT_EQ(GXGetYScaleFactor(480, 480), 1.0f);
    // Step 256 / 1.5 = 170 lies in 129-255 with odd part 85, which does not divide 480.
    EXPECT_EQ(GXGetNumXfbLines(480, 1.5f), (256u * 480 - 256) / 170 + 1);
    // Step 256 / 1.25 = 204, odd part 51; 459 is a multiple of 51.
    EXPECT_EQ(GXGetNumXfbLines(459, 1.25f), (256u * 459 - 256) / 204 + 2);
    // The factor is turned into a whole step, so its exact line count may miss the target. It may
    // fall one line short of 480 but must not exceed it, or the copy would run past the frame
    // buffer.
    const float up = GXGetYScaleFactor(240, 480);
    EXPECT_GE(GXGetNumXfbLines(240, up), 479u);
    EXPECT_LE(GXGetNumXfbLines(240, up), 480u);

    // No valid vertical step: refused, never divided by.
    EXPECT_EQ(GXGetNumXfbLines(480, 0.5f), 0u);
    EXPECT_EQ(GXGetNumXfbLines(480, 0.0f), 0u);
    EXPECT_EQ(GXGetNumXfbLines(480, -1.0f), 0u);
    EXPECT_EQ(GXGetYScaleFactor(480, 240), 0.0f);
    EXPECT_EQ(GXGetYScaleFactor(0, 240), 0.0f);

    GXRenderModeObj out{};
    GXAdjustForOverscan(&GXNtsc480IntDf, &out, 16, 8);
    // Margins are taken from both sides: 640 - 2 * 16 = 608 and 480 - 2 * 8 = 464. The origins
    // move in by one margin each, from 40 to 56 and from 0 to 8.
    EXPECT_EQ((std::array<int, 7>{out.fbWidth, out.efbHeight, out.xfbHeight, out.viXOrigin, out.viYOrigin,
                                  out.viWidth, out.viHeight}),
              (std::array<int, 7>{608, 464, 464, 56, 8, 608, 464}));
    EXPECT_EQ(out.vfilter[3], 12);
    GXRenderModeObj progressive = GXNtsc480Int;
    // In this mode the external buffer loses the vertical margin once instead of twice: 480 - 8 =
    // 472.
    progressive.xFBmode = 0;
    GXAdjustForOverscan(&progressive, &out, 0, 8);
    EXPECT_EQ(out.xfbHeight, 472);
    EXPECT_EQ(GXPal528IntDf.fbWidth, 704);
    EXPECT_EQ(GXPal528IntDf.efbHeight, 528);
    EXPECT_EQ(GXMpal480IntDf.viTVmode, 4u);
    EXPECT_EQ(GXSetDispCopyYScale(2.0f), 0u);
}

TEST(GxProject, PerspectiveAndOrthographic) {
    // The identity leaves the point as it is, so the results depend on projection and viewport
    // alone.
    const float m[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
    const float viewport[6] = {0, 0, 640, 480, 0, 1};
    float sx, sy, sz;
    const float ortho[7] = {1, 0.5f, 0.25f, 0.5f, 0, -1, 0};
    GXProject(1, 2, -3, m, ortho, viewport, &sx, &sy, &sz);
    // xc is 0.75, so sx is 640 * 1.75 / 2 = 560. sy comes to -240 + 240 = 0, and sz to 3 + 1 = 4,
    // as depth is not limited to the viewport's range.
    const float xc = 1 * 0.5f + 0.25f;
    EXPECT_FLOAT_EQ(sx, 0 + 640 * (xc + 1) / 2);
    EXPECT_FLOAT_EQ(sy, 0 - 480 * (2 * 0.5f) * 0.5f + 240);
    EXPECT_FLOAT_EQ(sz, 3 * 1 + 1);
    // The first entry 0 selects perspective, where the divisor is the negated eye-space z: for -2
    // the factor w is 0.5. Depth is -1 * -2 - 2 = 0 before the division.
    const float persp[7] = {0, 2, 0, 2, 0, -1, -2};
    GXProject(1, 1, -2, m, persp, viewport, &sx, &sy, &sz);
    // xc = 2, w = 0.5: sx = 2 * 640 * 0.5 * 0.5 + 320.
    EXPECT_FLOAT_EQ(sx, 640.0f);
    EXPECT_FLOAT_EQ(sy, 240.0f - 480.0f * 2 * 0.5f * 0.5f);
    EXPECT_FLOAT_EQ(sz, (2 - 2) * 1 * 0.5f + 1);
}

using GxApiDeath = GxApi;

TEST_F(GxApiDeath, UnsupportedPixelFormatsAndExhaustedIdsAreFatal) {
    EXPECT_DEATH(GXSetPixelFmt(8, 0), "GXSetPixelFmt: unsupported pixel format 8");
    GXTexObj obj{};
    GXTlutObj tlut{};
    // The next texture id is the highest there is and the next palette id is already 0. One more
    // texture succeeds and uses up the range; then the counter is at 0, which counts as exhausted
    // for both kinds.
    api::set_next_object_ids(0xFFFFFFFF, 0);
    GXInitTexObj(&obj, nullptr, 4, 4, 0, 0, 0, GX_FALSE);
    EXPECT_EQ(obj.id, 0xFFFFFFFFu);
    // Death statements run in a child process, so the counters here are unchanged by them and the
    // palette check still finds 0.
    EXPECT_DEATH(GXInitTexObj(&obj, nullptr, 4, 4, 0, 0, 0, GX_FALSE), "texObj ID overflow");
    EXPECT_DEATH(GXInitTlutObj(&tlut, nullptr, 0, 16), "tlutObj ID overflow");
    // The counters are shared by the whole process. Without this, the next object made in any
    // later test would end the program.
    api::set_next_object_ids(1, 1);
}

TEST_F(GxApi, OutOfRangeTextureMapsAreRefused) {
    GXTexObj obj{};
    GXInitTexObj(&obj, nullptr, 4, 4, 0, 0, 0, GX_FALSE);
    take_fifo();
    // There are eight maps, 0 to 7. The refused load writes nothing at all, so no register of a
    // neighbouring map can be hit.
    GXLoadTexObj(&obj, 8);
    EXPECT_TRUE(take_fifo().empty());
    EXPECT_EQ(lines_at(KILN_LOG_WARNING).size(), 1u);
    // A stage order naming no real map leaves the scale flush alone.
    GXSetTevOrder(0, 1, 0x1F, GX_COLOR0A0);
    // The order word written by the call is removed, so the comparison covers just what the flush
    // adds, which is nothing: the expected stream is empty.
    take_fifo();
    GXFlush();
    GxStream s;
    EXPECT_EQ(hex(take_fifo()), hex(s.bytes));
}

TEST_F(GxApi, TheReadbackEntriesForwardAndPeeksTakeTheAlphaReadMode) {
    namespace rb = gfx::readback;
    // Readback keeps its state outside the fixture, so it is shut down before and after, and
    // support is switched on by hand because the test has no device to report it.
    rb::shutdown();
    rb::set_supported(true);
    const uint64_t s = KilnReadbackCreateStream();
    EXPECT_TRUE(rb::valid_stream(s));
    const KilnReadbackPeekRequest peek{1, 1, 3, 4};
    // Three different modes in turn show that each capture takes the latest setting. The order
    // ends on 1, the value that GXInit sets.
    for (const uint32_t mode : {0u, 2u, 1u}) {
        GXPokeAlphaRead(mode);
        // Drops whatever is in the buffer, so that the 37 bytes counted next are the capture
        // command alone and byte 23 is at a known place in it.
        fifo::clear_buffer();
        ASSERT_TRUE(KilnReadbackCapturePeeks(s, &peek, 1));
        const std::vector<uint8_t> bytes = take_fifo();
        ASSERT_EQ(bytes.size(), 37u);
        EXPECT_EQ(bytes[23], mode);
    }
    uint8_t dest[4];
    const KilnReadbackCopySrc src{9, dest};
    EXPECT_TRUE(KilnReadbackCaptureCopies(s, &src, 1));
    EXPECT_EQ(take_fifo().size(), 39u);
    EXPECT_FALSE(KilnReadbackCaptureColor(s, 9, nullptr, nullptr));  // no frame is open

    // The job is created and completed by hand, standing in for a result from the device, so that
    // the C entry has something to fetch.
    const std::shared_ptr<rb::Job> job = rb::create_job(s, 100, rb::JobKind::EfbGather, {{1, 0, 4}}, 4);
    rb::complete_job(*job, std::vector<uint8_t>{9, 8, 7, 6});
    uint32_t value = 0;
    KilnReadbackDest d{1, &value, 4, 0};
    EXPECT_TRUE(KilnReadbackGet(s, &d, 1));
    // The four result bytes arrive in the caller's memory unchanged. Read as a little-endian
    // integer, the last byte 6 is the highest.
    EXPECT_EQ(value, 0x06070809u);
    KilnReadbackDestroyStream(s);
    EXPECT_FALSE(rb::valid_stream(s));
    // The same destination worked before the stream was destroyed, so this failure is due to the
    // stream being gone.
    EXPECT_FALSE(KilnReadbackGet(s, &d, 1));
    rb::set_supported(false);
    rb::shutdown();
}

}  // namespace
}  // namespace kiln::gx::test
