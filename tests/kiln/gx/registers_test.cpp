// BP, CP and XF register writes through the decoder: field decoding, shadowing and dirty bits, the action
// registers, XF memory and the viewport and projection groups.
#include "gx_fixture.h"

#include "kiln/gx/command_processor.h"

#include <bit>
#include <cmath>
#include <functional>

namespace kiln::gx::test {
namespace {

using Registers = GxTest;

// One register test as data: write appends commands to a stream, and check looks at the state the
// decoder made of them. check gets the state as const, so it cannot disturb what it examines.
struct FieldCase {
    const char* name;
    std::function<void(GxStream&)> write;
    std::function<void(const GXState&)> check;
};

// Resets the state before every case, so a case may rely on start values for fields it does not
// write and the order of the cases does not matter. The trace names the failing case, since all of
// them share the same lines here.
void run(const std::vector<FieldCase>& cases) {
    for (const FieldCase& c : cases) {
        SCOPED_TRACE(c.name);
        reset_state();
        GxStream s;
        c.write(s);
        fifo::process(s.bytes.data(), uint32_t(s.bytes.size()));
        c.check(g_gxState);
    }
}

// Packs each register by hand from shifted fields and checks where each field ends up.
// Neighbouring fields mostly get different values, so a wrong shift or a swapped pair shows.
TEST_F(Registers, BpFieldsDecodeIntoTheState) {
    run({
        {"gen mode",
         [](GxStream& s) { s.bp(0x00, 5 | (2 << 4) | (3 << 10) | (1u << 14) | (2u << 16) | (1u << 19)); },
         [](const GXState& g) {
             EXPECT_EQ(g.numTexGens, 5);
             EXPECT_EQ(g.numChans, 2);
             // The register holds the number of stages less one: 3 means 4.
             EXPECT_EQ(g.numTevStages, 4);
             EXPECT_EQ(g.cullMode, 2);  // register 1 is back-face culling
             EXPECT_EQ(g.numIndStages, 2);
             EXPECT_EQ(g.depthFreeze, 1);
         }},
        {"cull map", [](GxStream& s) { s.bp(0x00, 2u << 14); }, [](const GXState& g) { EXPECT_EQ(g.cullMode, 1); }},
        {"tev colour compare mode",
         [](GxStream& s) { s.bp(0xC2, 0x1 | (0x2 << 4) | (0x3 << 8) | (0x4 << 12) | (3u << 16) | (1u << 18) |
                                      (1u << 19) | (2u << 20) | (1u << 22)); },
         [](const GXState& g) {
             // Colour and alpha registers alternate from 0xC0, so 0xC2 is the colour word of stage
             // 1 and 0xC1 the alpha word of stage 0. The lowest four bits are input D and the
             // highest input A, hence the reversed order.
             const TevStage& t = g.tevStages[1];
             EXPECT_EQ((std::array{t.colorA, t.colorB, t.colorC, t.colorD}), (std::array{4, 3, 2, 1}));
             // Bias 3 selects compare mode. Bits 20 and 21 then belong to the operation instead of
             // the scale: 8 + 2 * 2 + 1 = 13, with the low bit taken from bit 18. Bias and scale
             // therefore read as 0.
             EXPECT_EQ(t.colorOp.op, 8 + 2 * 2 + 1);
             EXPECT_EQ(t.colorOp.bias, 0);
             EXPECT_EQ(t.colorOp.scale, 0);
             EXPECT_EQ(t.colorOp.clamp, 1);
             EXPECT_EQ(t.colorOp.outReg, 1);
         }},
        {"tev alpha",
         [](GxStream& s) { s.bp(0xC1, 1 | (2 << 2) | (3 << 4) | (4 << 7) | (5 << 10) | (6 << 13) | (1u << 16) |
                                      (3u << 20) | (2u << 22)); },
         [](const GXState& g) {
             // The two lowest fields are the swap table selectors, which sit in the alpha word
             // although they serve the whole stage.
             const TevStage& t = g.tevStages[0];
             EXPECT_EQ((std::array{t.rasSwap, t.texSwap, t.alphaD, t.alphaC, t.alphaB, t.alphaA}),
                       (std::array{1, 2, 3, 4, 5, 6}));
             const TevOp& op = t.alphaOp;
             EXPECT_EQ((std::array{op.op, op.bias, op.scale, op.outReg, int(op.clamp)}),
                       (std::array{0, 1, 3, 2, 0}));
         }},
        {"tref channels and enables",
         [](GxStream& s) { s.bp(0x29, 3 | (4 << 3) | (5 << 7) | (6u << 12) | (1u << 18) | (7u << 15) | (7u << 19)); },
         [](const GXState& g) {
             // Each register describes two stages, so 0x29 covers 2 and 3. The word does name map
             // 3 for stage 2, but a map that is not enabled becomes 255, while its coordinate is
             // decoded all the same.
             EXPECT_EQ(g.tevStages[2].texMapId, 255);  // enable bit 6 clear
             EXPECT_EQ(g.tevStages[2].texCoordId, 4);
             // The 3-bit channel number is translated to the interface's enumeration: 5 becomes
             // GX_ALPHA_BUMP and, for the other stage, 7 becomes GX_COLOR_ZERO.
             EXPECT_EQ(g.tevStages[2].channelId, int(GX_ALPHA_BUMP));
             EXPECT_EQ(g.tevStages[3].texMapId, 6);
             EXPECT_EQ(g.tevStages[3].texCoordId, 7);
             EXPECT_EQ(g.tevStages[3].channelId, int(GX_COLOR_ZERO));
         }},
        {"blend mode priority",
         [](GxStream& s) { s.bp(0x41, 0x3 | (1 << 3) | (6 << 5) | (7 << 8) | (0xA << 12)); },
         [](const GXState& g) {
             EXPECT_EQ(g.blendMode, 1);  // bit 0 before bit 1
             EXPECT_EQ(g.colorUpdate, 1);
             EXPECT_EQ(g.alphaUpdate, 0);
             EXPECT_EQ(g.blendDstFactor, 6);
             EXPECT_EQ(g.blendSrcFactor, 7);
             EXPECT_EQ(g.logicOp, 0xA);
         }},
        {"subtract blend", [](GxStream& s) { s.bp(0x41, 0x803); }, [](const GXState& g) { EXPECT_EQ(g.blendMode, 3); }},
        {"z mode", [](GxStream& s) { s.bp(0x40, 0x1 | (5 << 1)); },
         [](const GXState& g) {
             EXPECT_EQ(g.depthTest, 1);
             EXPECT_EQ(g.depthFunc, 5);
             EXPECT_EQ(g.depthWrite, 0);
         }},
        {"pixel format from PE control and cmode1",
         [](GxStream& s) { s.bp(0x43, 4 | (2 << 3) | (1 << 6)).bp(0x42, 0x100 | 0x80 | (2 << 9)); },
         [](const GXState& g) {
             // The PE format 4 is completed by the subtype in cmode1, here 2, giving 6. cmode1
             // arrives second, so its write has to work the format out again from both registers.
             EXPECT_EQ(g.pixelFormat, 6);
             EXPECT_EQ(g.zFormat, 2);
             EXPECT_EQ(g.zCompLoc, 1);
             // Bit 8 switches the constant alpha on; without it the next case expects -1, whatever
             // value the low byte holds.
             EXPECT_EQ(g.dstAlpha, 0x80);
         }},
        {"constant alpha off", [](GxStream& s) { s.bp(0x42, 0x80); },
         [](const GXState& g) { EXPECT_EQ(g.dstAlpha, -1); }},
        {"tev registers and konstants",
         [](GxStream& s) {
             s.bp(0xE0, 0x7FF | (0x0FF << 12)).bp(0xE1, 0x010 | (0x020 << 12));
             s.bp(0xE2, (1u << 23) | 0xFF | (0x33 << 12));
         },
         [](const GXState& g) {
             // Components are 11-bit signed numbers, so 0x7FF is -1 while 0x0FF is 255. The first
             // word carries red and alpha, the second blue in its low half and green in its high
             // half.
             EXPECT_EQ(g.colorRegs[0], (Vec4{-1.0f / 255, 32.0f / 255, 16.0f / 255, 255.0f / 255}));
             // Bit 23 sends the write to the konstant colours instead. Only the first word of the
             // pair is written, so green and blue keep 0.
             EXPECT_EQ(g.kColors[1], (Vec4{1.0f, 0, 0, 51.0f / 255}));
         }},
        {"ksel", [](GxStream& s) { s.bp(0xF7, 2 | (1 << 2) | (0x1F << 4) | (0xA << 9) | (3 << 14) | (4u << 19)); },
         [](const GXState& g) {
             // 0xF7 is the second register of a pair and holds blue and alpha of swap table 0; red
             // is not in this word and stays 0. The same word selects konstants for stages 2 and
             // 3.
             EXPECT_EQ(g.tevSwapTable[0].blue, 2);
             EXPECT_EQ(g.tevSwapTable[0].alpha, 1);
             EXPECT_EQ(g.tevSwapTable[0].red, 0);
             EXPECT_EQ(g.tevStages[2].kcSel, 0x1F);
             EXPECT_EQ(g.tevStages[2].kaSel, 0xA);
             EXPECT_EQ(g.tevStages[3].kcSel, 3);
             EXPECT_EQ(g.tevStages[3].kaSel, 4);
         }},
        {"alpha compare", [](GxStream& s) { s.bp(0xF3, 0x12 | (0x34 << 8) | (5u << 16) | (6u << 19) | (2u << 22)); },
         [](const GXState& g) {
             const AlphaCompare& a = g.alphaCompare;
             EXPECT_EQ((std::array{a.ref0, a.ref1, a.comp0, a.comp1, a.op}), (std::array{0x12, 0x34, 5, 6, 2}));
         }},
        {"indirect matrix and its 6-bit scale",
         [](GxStream& s) {
             s.bp(0x09, 0x400 | (0x200u << 11) | (1u << 22)).bp(0x0A, 0x001 | (2u << 22)).bp(0x0B, 3u << 22);
         },
         [](const GXState& g) {
             const IndMtx& m = g.indMtxs[1];
             // The elements are 11-bit signed numbers with 10 fraction bits: 0x400 is -1024 / 1024
             // = -1, 0x200 is 512 / 1024 = 0.5.
             EXPECT_EQ(m.mtx[0][0], -1.0f);
             EXPECT_EQ(m.mtx[0][1], 0.5f);
             EXPECT_EQ(m.mtx[1][0], 1.0f / 1024);
             // Each of the three registers gives two bits of the scale, the first the lowest: 1 +
             // 8 + 48 = 57. The exponent is that less 17, so 40.
             EXPECT_EQ(m.scaleBits, 1 | (2 << 2) | (3 << 4));
             EXPECT_EQ(m.scaleExp, (1 | (2 << 2) | (3 << 4)) - 17);
         }},
        {"tev indirect",
         [](GxStream& s) {
             s.bp(0x13, 2 | (1 << 2) | (5 << 4) | (3 << 7) | (9 << 9) | (6u << 13) | (4u << 16) | (1u << 20));
         },
         [](const GXState& g) {
             // One register per stage from 0x10, so 0x13 is stage 3.
             const TevStage& t = g.tevStages[3];
             EXPECT_EQ(
                 (std::array{t.indStage, t.indFormat, t.indBias, t.indAlphaSel, t.indMtx, t.indWrapS, t.indWrapT}),
                       (std::array{2, 1, 5, 3, 9, 6, 4}));
             EXPECT_EQ(t.indUtcLod, 0);
             EXPECT_EQ(t.indAddPrev, 1);
         }},
        {"indirect references and scales",
         [](GxStream& s) {
             s.bp(0x27, 1 | (2 << 3) | (3 << 18) | (4u << 21)).bp(0x26, 1 | (2 << 4) | (3 << 8) | (4 << 12));
         },
         [](const GXState& g) {
             // Stages 0 to 3 share one word, six bits each: stage 0 at bit 0 and stage 3 at bit
             // 18. The scales in 0x26 cover stages 2 and 3 with four bits per value.
             EXPECT_EQ(g.indStages[0].texMapId, 1);
             EXPECT_EQ(g.indStages[0].texCoordId, 2);
             EXPECT_EQ(g.indStages[3].texMapId, 3);
             EXPECT_EQ(g.indStages[3].texCoordId, 4);
             EXPECT_EQ(g.indStages[2].scaleS, 1);
             EXPECT_EQ(g.indStages[2].scaleT, 2);
             EXPECT_EQ(g.indStages[3].scaleS, 3);
             EXPECT_EQ(g.indStages[3].scaleT, 4);
         }},
        {"texture coordinate scale",
         [](GxStream& s) { s.bp(0x32, 0x1234 | (1u << 16) | (1u << 19)).bp(0x33, 0x0042 | (1u << 17)); },
         [](const GXState& g) {
             // 0x32 is the S word and 0x33 the T word of coordinate 1. The line and point offset
             // bits come from the S word.
             const TexCoordScale& t = g.texCoordScales[1];
             EXPECT_EQ(t.scaleS, 0x1234);
             EXPECT_EQ(t.biasS, 1);
             EXPECT_EQ(t.pointOffset, 1);
             EXPECT_EQ(t.lineOffset, 0);
             EXPECT_EQ(t.scaleT, 0x42);
             EXPECT_EQ(t.cylWrapT, 1);
         }},
        {"line and point size",
         [](GxStream& s) { s.bp(0x22, 0x12 | (0x34 << 8) | (5 << 16) | (3u << 19) | (1u << 22)); },
         [](const GXState& g) {
             EXPECT_EQ(g.lineWidth, 0x12);
             EXPECT_EQ(g.pointSize, 0x34);
             EXPECT_EQ(g.lineTexOffset, 5u);
             EXPECT_EQ(g.pointTexOffset, 3u);
             EXPECT_EQ(g.lineHalfAspect, 1);
         }},
        {"clear colour and depth", [](GxStream& s) { s.bp(0x4F, 0x33FF).bp(0x50, 0x6699).bp(0x51, 0x123456); },
         [](const GXState& g) {
             // The two colour words are ordered alpha, red and then green, blue: 0x33FF is alpha
             // 0x33 with red 0xFF.
             EXPECT_EQ(g.clearColor, (Vec4{1.0f, 0x66 / 255.0f, 0x99 / 255.0f, 0x33 / 255.0f}));
             EXPECT_EQ(g.clearDepth, 0x123456u);
         }},
        {"fog colour", [](GxStream& s) { s.bp(0xF2, 0x336699); },
         [](const GXState& g) { EXPECT_EQ(g.fogColor, (Vec4{0x33 / 255.0f, 0x66 / 255.0f, 0x99 / 255.0f, 1.0f})); }},
        {"fog range", [](GxStream& s) { s.bp(0xE8, 342 + 20 + (1 << 10)).bp(0xEA, 0x123 | (0x456 << 12)); },
         [](const GXState& g) {
             // The centre is stored with 342 added, so 362 decodes to 20; bit 10 is the enable
             // flag.
             EXPECT_EQ(g.fogRangeCenter, 20);
             EXPECT_EQ(g.fogRangeEnabled, 1);
             // 0xEA is the second register of factors with two 12-bit values in each, so it fills
             // entries 2 and 3.
             EXPECT_EQ(g.fogRangeK[2], 0x123);
             EXPECT_EQ(g.fogRangeK[3], 0x456);
         }},
        {"texture object words",
         [](GxStream& s) {
             s.bp(0xA1, 0x11).bp(0xA5, 0x22).bp(0xA9, 0x3FF | (0x1FF << 10) | (6 << 20)).bp(0xB5, 0x44);
         },
         [](const GXState& g) {
             // 0xA1 belongs to the second bank of four maps, so it addresses map 5. The words are
             // stored with their register number in the top byte.
             const GXTexObj_& t = g.texMaps[5];
             EXPECT_EQ(t.mode0, 0xA1000011u);
             EXPECT_EQ(t.mode1, 0xA5000022u);
             EXPECT_EQ(t.image0, 0xA9000000u | 0x3FF | (0x1FF << 10) | (6 << 20));
             EXPECT_EQ(t.image3, 0xB5000044u);
             // image0 carries a 6 in its format bits, yet the separate format field keeps its
             // start value: raw register words do not fill it.
             EXPECT_EQ(t.format, 0xFFFFFFFFu);
         }},
    });
}

// Fog A is scaled by two to the power of the shift register, and B by half as much. Both the order
// of the writes and the projection bit decide which value the state holds.
TEST_F(Registers, FogParametersFollowTheirShiftAndTheOrthographicBit) {
    GxStream s;
    // The registers keep the upper 20 bits of a float; 1.5 has no bits set below them and survives
    // unchanged.
    const uint32_t a = std::bit_cast<uint32_t>(1.5f) >> 12;
    s.bp(0xF0, 3).bp(0xEE, a).bp(0xEF, 4194319);
    decode(s);
    EXPECT_EQ(g_gxState.fogA, 1.5f * 8);
    // The B mantissa is exactly half of the divisor, so the result is 0.5 * 4 = 2.
    EXPECT_EQ(g_gxState.fogB, (4194319.0f / 8388638.0f) * 4);
    GxStream ortho;
    ortho.bp(0xF1, (1u << 20) | (2u << 21) | (std::bit_cast<uint32_t>(2.0f) >> 12));
    g_gxState.dirtyFlags = 0;
    decode(ortho);
    // Bit 20 marks orthographic fog and adds 8 to the type in bits 21 to 23.
    EXPECT_EQ(g_gxState.fogType, 2 + 8);
    EXPECT_EQ(g_gxState.fogA, 1.5f);  // no shift with the orthographic bit
    // Shifting left by 12 pushes out the register number, the type and the orthographic bit, which
    // leaves the float bits of 2.0.
    EXPECT_EQ(g_gxState.fogC, std::bit_cast<float>((0xF1000000u | (1u << 20) | (2u << 21) |
                                                    (std::bit_cast<uint32_t>(2.0f) >> 12)) << 12));
    EXPECT_EQ(g_gxState.dirtyFlags, DirtyPipeline | DirtyUniforms);
}

// Calls the function directly with the PE format and the cmode1 word. Format 5 maps to 7 quietly;
// an unknown subtype falls back to 4 and an unknown format to 0, each with one warning.
TEST_F(Registers, PixelFormatFallbacksWarn) {
    EXPECT_EQ(decode_pixel_fmt(5, 0), 7);
    EXPECT_EQ(decode_pixel_fmt(4, 3 << 9), 4);
    EXPECT_EQ(decode_pixel_fmt(6, 0), 0);
    EXPECT_EQ(lines_at(KILN_LOG_WARNING),
              (std::vector<std::string>{"command_processor: unsupported cmode1 pixel subtype 3",
                                        "command_processor: unsupported PE pixel format 6"}));
}

TEST_F(Registers, BpMaskAppliesToExactlyOneWrite) {
    GxStream s;
    // The first write gives a known base of 0. With mask 0xF the next one changes the low four
    // bits only, and the write to 0x42 then passes whole.
    s.bp(0x41, 0x000000).bp(0xFE, 0x00000F).bp(0x41, 0xFFFFFF).bp(0x42, 0x000123);
    decode(s);
    EXPECT_EQ(g_gxState.bpRegs[0x41], 0x4100000Fu);
    EXPECT_EQ(g_gxState.bpRegs[0x42], 0x42000123u);
    // After use the mask register reads as all ones again, which is the state that lets every bit
    // through.
    EXPECT_EQ(g_gxState.bpRegs[0xFE], 0xFFFFFFu);
}

TEST_F(Registers, EqualWritesAreDroppedExceptForActionRegisters) {
    GxStream s;
    s.bp(0x40, 0x17);
    // Cleared before each decode, so the flags checked afterwards belong to that decode alone.
    g_gxState.dirtyFlags = 0;
    decode(s);
    EXPECT_EQ(g_gxState.dirtyFlags, DirtyPipeline);
    g_gxState.dirtyFlags = 0;
    // The same word again must leave no flag, or repeated settings would cause needless pipeline
    // work.
    decode(s);
    EXPECT_EQ(g_gxState.dirtyFlags, 0);

    // The first write applies even when it equals the start value.
    GxStream zero;
    zero.bp(0x41, 0);
    decode(zero);
    EXPECT_EQ(g_gxState.colorUpdate, 0);

    // Outside a frame the texture copies reach the recent-source ring and stop; the display copy reaches the
    // recorder, which has no pass to end.
    GxStream copies;
    // The private commands give the source rectangle and the destination address that the copies
    // triggered through 0x52 use.
    copies.kiln(0x0035).u32(8).u32(16).u32(32).u32(24).kiln(0x0037).u64(0x8001'0000);
    // Bit 14 makes the third write a display copy; the two before it are equal texture copies.
    // Writing 0x52 is an action, so the second of them must run too, and the two copy_tex warnings
    // below prove that it does.
    copies.bp(0x52, 1u << 11).bp(0x52, 1u << 11).bp(0x52, (1u << 14));
    g_config.enableDisplayCopies = true;
    log_lines().clear();
    decode(copies);
    EXPECT_EQ(g_gxState.recentCopyRectIndex, 1u);
    EXPECT_EQ(g_gxState.recentCopyRects[0], (Rect{8, 16, 32, 24}));
    EXPECT_EQ(lines_at(KILN_LOG_WARNING),
              (std::vector<std::string>{"copy_tex: called outside an active frame",
                                        "copy_tex: called outside an active frame",
                                        "copy_disp: called outside an active render pass"}));
}

TEST_F(Registers, PaletteLoadsTakeTheLoadWordAndEntryCount) {
    GxStream s;
    // The first word keeps the palette's address, the second names the slot in its low bits and
    // the count less one from bit 10: 255 stands for 256 entries. The last load names slot 20, one
    // past the slots checked below, and must leave all of them alone.
    s.bp(0x64, 0x000ABC).bp(0x65, 7 | (255u << 10)).bp(0x65, 7 | (255u << 10)).bp(0x65, 20);
    g_gxState.dirtyFlags = 0;
    decode(s);
    // The address is stored as the whole register word, number included.
    EXPECT_EQ(g_gxState.tluts[7].tmemAddr, 0x64000ABCu);
    EXPECT_EQ(g_gxState.tluts[7].entries, 256);
    EXPECT_EQ(g_gxState.dirtyFlags, DirtyTextures);
    for (uint32_t slot = 0; slot < 20; ++slot) {
        if (slot != 7) {
            EXPECT_EQ(g_gxState.tluts[slot].entries, 0) << slot;
        }
    }
}

TEST_F(Registers, PrivateMarkersAreDroppedWithoutTouchingMaskOrShadow) {
    GxStream s;
    // Three markers stand between the mask and the write it is meant for. Had one of them used the
    // mask up, register 0x40 would hold 0x40FFFF17.
    s.bp(0xFE, 0x0000FF).bp(0x7E, 0x5C5201).bp(0x7E, 0x5C5220).bp(0x7E, 0x5C5211).bp(0x40, 0xFFFF17);
    g_gxState.dirtyFlags = 0;
    decode(s);
    // Not marked as written either, so a later ordinary write to 0x7E is still the first one.
    EXPECT_FALSE(g_gxState.bpWritten.test(0x7E));
    EXPECT_EQ(g_gxState.bpRegs[0x7E], 0u);
    EXPECT_EQ(g_gxState.bpRegs[0x40], 0x40000017u);  // the mask was still there for this write
    // Another value of register 0x7E is an ordinary write.
    GxStream other;
    other.bp(0x7E, 0x000001);
    decode(other);
    EXPECT_EQ(g_gxState.bpRegs[0x7E], 0x7E000001u);
}

TEST_F(Registers, ScissorRegistersSetTheLogicalScissor) {
    GxStream s;
    s.bp(0x20, (100u << 12) | 50).bp(0x21, (299u << 12) | 149).bp(0x59, (0x1FFu) | (3u << 10));
    decode(s);
    // Corners are inclusive: 299 - 100 + 1 = 200 wide and 149 - 50 + 1 = 100 high. The offset
    // counts in steps of two pixels and is signed: 0x1FF is -1 and moves x by -2, while 3 moves y
    // by 6.
    EXPECT_EQ(g_gxState.logicalScissor, (gfx::ClipRect{100 - 2, 50 + 6, 200, 100}));
    GxStream inverted;
    // The top left corner (100, 50) remains from the first stream, so this corner lies before it.
    // Width and height must stop at 0 instead of going negative.
    inverted.bp(0x21, (10u << 12) | 10);
    decode(inverted);
    EXPECT_EQ(g_gxState.logicalScissor.width, 0);
    EXPECT_EQ(g_gxState.logicalScissor.height, 0);
}

// Sets every attribute format of format 2 through its three registers, together with the
// descriptor and a stride.
TEST_F(Registers, CpVertexDescriptorAndFormats) {
    GxStream s;
    s.cp(0x50, 0x1 | (1 << 3) | (1 << 9) | (3 << 11) | (2 << 13) | (1 << 15))
        .cp(0x60, 1 | (2 << 2) | (3 << 14))
        .cp(0x72, 1 | (4 << 1) | (7 << 4) | (1 << 9) | (3 << 10) | (1 << 13) | (5 << 14) | (1 << 17) | (2 << 18) |
                      (1 << 21) | (3 << 22) | (9u << 25))
        .cp(0x82, 1 | (2 << 1) | (3 << 4) | (1 << 9) | (4 << 10) | (5 << 13) | (1 << 18) | (1 << 19) | (6 << 22) |
                      (1u << 27) | (3u << 28))
        .cp(0x92, 7 | (1 << 5) | (2 << 6) | (8 << 9) | (1 << 14) | (4 << 15) | (10 << 18) | (1u << 23) | (3u << 24) |
                      (31u << 27))
        .cp(0xB3, 0x1C);
    decode(s);
    const GXState& g = g_gxState;
    EXPECT_EQ((std::array{g.vtxDesc[GX_VA_PNMTXIDX], g.vtxDesc[GX_VA_TEX2MTXIDX], g.vtxDesc[GX_VA_POS],
                          g.vtxDesc[GX_VA_NRM], g.vtxDesc[GX_VA_CLR0], g.vtxDesc[GX_VA_CLR1], g.vtxDesc[GX_VA_TEX0],
                          g.vtxDesc[GX_VA_TEX1], g.vtxDesc[GX_VA_TEX7]}),
              (std::array{1, 1, 1, 3, 2, 1, 1, 2, 3}));
    // The low digit of 0x72, 0x82 and 0x92 is the format number.
    const auto& f = g.vtxFmts[2];
    auto triple = [](const VtxAttrFmt& a) { return std::array{a.cnt, a.type, int(a.frac)}; };
    EXPECT_EQ(triple(f[GX_VA_POS]), (std::array{1, 4, 7}));
    // Normals have no fraction field of their own. It follows from the type: 14 bits for type 3
    // here, 6 for type 1 in the next test.
    EXPECT_EQ(triple(f[GX_VA_NRM]), (std::array{1, 3, 14}));
    EXPECT_EQ(triple(f[GX_VA_CLR0]), (std::array{1, 5, 0}));
    EXPECT_EQ(triple(f[GX_VA_CLR1]), (std::array{1, 2, 0}));
    EXPECT_EQ(triple(f[GX_VA_TEX0]), (std::array{1, 3, 9}));
    EXPECT_EQ(triple(f[GX_VA_TEX1]), (std::array{1, 2, 3}));
    EXPECT_EQ(triple(f[GX_VA_TEX2]), (std::array{1, 4, 5}));
    EXPECT_EQ(triple(f[GX_VA_TEX3]), (std::array{1, 1, 6}));
    // Texture coordinate 4 is split over two registers, with count and type at the top of 0x82 and
    // the fraction at the bottom of 0x92.
    EXPECT_EQ(triple(f[GX_VA_TEX4]), (std::array{1, 3, 7}));
    EXPECT_EQ(triple(f[GX_VA_TEX5]), (std::array{1, 2, 8}));
    EXPECT_EQ(triple(f[GX_VA_TEX6]), (std::array{1, 4, 10}));
    EXPECT_EQ(triple(f[GX_VA_TEX7]), (std::array{1, 3, 31}));
    // Strides are numbered from the position array, so 0xB3 is the second colour.
    EXPECT_EQ(g.arrays[GX_VA_CLR1].stride, 0x1C);
    // Formats run from 0 to 7, so 8 matches none of them: the cached vertex size must be worked
    // out again after these writes.
    EXPECT_EQ(g.vtxSizeCacheFmt, 8);
}

TEST_F(Registers, NbtThreeIsSelectedByBit31Alone) {
    GxStream s;
    // Bit 9, the ordinary count bit, is left clear; bit 31 alone must be enough.
    s.cp(0x70, (1u << 31) | (1 << 10));
    decode(s);
    EXPECT_EQ(g_gxState.vtxFmts[0][GX_VA_NRM].cnt, int(GX_NRM_NBT3));
    EXPECT_EQ(g_gxState.vtxFmts[0][GX_VA_NRM].frac, 6);
}

TEST_F(Registers, ArrayBaseRegistersLogOnEveryWrite) {
    GxStream s;
    // Both writes are equal, and each has to log. The register is not marked as written, so the
    // drop of equal values does not apply to it.
    s.cp(0xA0, 0x1000).cp(0xA0, 0x1000);
    decode(s);
    EXPECT_EQ(lines_at(KILN_LOG_ERROR).size(), 2u);
    EXPECT_EQ(lines_at(KILN_LOG_ERROR)[0], "CP_REG_ARRAYBASE_ID is not supported. Use GX_KILN_LOAD_ARRAYBASE instead.");
    EXPECT_FALSE(g_gxState.cpWritten.test(0xA0));
}

TEST_F(Registers, MatrixIndexWritesOfCpAndXfReopenEachOther) {
    GxStream s;
    // CP and XF hold the same matrix indices in two places, so a write to one makes the other's
    // shadow out of date. The middle write therefore has to let the last one through.
    s.cp(0x30, 9).xf(0x1018, {9 | (30 << 6)}).cp(0x30, 9);
    g_gxState.dirtyFlags = 0;
    decode(s);
    // The index counts rows of XF memory and a position matrix has three: 9 / 3 = 3.
    EXPECT_EQ(g_gxState.currentPnMtx, 3u);
    // Comes from the XF word. The CP write that follows has zeros in those bits and must not reset
    // it.
    EXPECT_EQ(g_gxState.texGens[0].mtx, 30);
    EXPECT_EQ(g_gxState.dirtyFlags, DirtyImmediates | DirtyPipeline);
    // The CP write after XF applied again although equal to its last value.
    EXPECT_TRUE(g_gxState.cpWritten.test(0x30));
    // XF registers are shadowed by the low byte of their address, so 0x1018 is bit 0x18.
    EXPECT_FALSE(g_gxState.xfWritten.test(0x18));

    GxStream gen;
    // The channel count also lives in two registers. If the second XF write were dropped as equal,
    // the 1 from gen mode would remain.
    gen.xf(0x1009, {2}).bp(0x00, 1 << 4).xf(0x1009, {2});
    decode(gen);
    EXPECT_EQ(g_gxState.numChans, 2);
}

TEST_F(Registers, XfChannelsAndTexgens) {
    GxStream s;
    // Four words in a row: two ambient colours, then two material colours. Each goes to a colour
    // channel and to the alpha channel two places behind it, as the equal pairs below show.
    s.xf(0x100A, {0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF00})
        .xf(0x100F, {1 | 2 | (5 << 2) | (1 << 6) | (2 << 7) | (1 << 9) | (1 << 10) | (9 << 11)})
        .xf(0x1041, {(1 << 4) | (3 << 15) | (2 << 12)})
        .xf(0x1042, {(1 << 1) | (2 << 7)})
        .xf(0x1043, {(3 << 4) | (1 << 7)})
        .xf(0x1044, {(5 << 4) | (12 << 7)})
        .xf(0x1045, {13 << 7})
        .xf(0x1052, {5 | (1 << 8)})
        .xf(0x1019, {1 | (2 << 6) | (3 << 12) | (4 << 18)});
    decode(s);
    const GXState& g = g_gxState;
    const Vec4 amb1{0x55 / 255.0f, 0x66 / 255.0f, 0x77 / 255.0f, 0x88 / 255.0f};
    EXPECT_EQ(g.channelColors[1].ambColor, amb1);
    EXPECT_EQ(g.channelColors[3].ambColor, amb1);
    EXPECT_EQ(g.channelColors[0].matColor, (Vec4{0x99 / 255.0f, 0xAA / 255.0f, 0xBB / 255.0f, 0xCC / 255.0f}));
    EXPECT_EQ(g.channelColors[2].matColor, g.channelColors[0].matColor);
    const ColorChannelConfig& c = g.colorChannels[1];
    EXPECT_EQ((std::array{c.matSrc, int(c.lightingEnabled), c.ambSrc, c.diffFn, c.attnFn}),
              (std::array{1, 1, 1, 2, 1}));
    // The light mask arrives in two pieces, lights 0 to 3 at bit 2 and lights 4 to 7 at bit 11: 5
    // and 9 make 5 + 144 = 149.
    EXPECT_EQ(g.channelColors[1].lightMask.to_ulong(), 5u | (9u << 4));
    EXPECT_EQ(g.texGens[1].type, 5);  // emboss: 2 + shift
    EXPECT_EQ(g.texGens[1].embossCoord, 2);
    EXPECT_EQ(g.texGens[1].src, 0);
    EXPECT_EQ(g.texGens[2].type, 0);  // 3x4
    EXPECT_EQ(g.texGens[2].src, 19);  // row 2 is colour 0
    EXPECT_EQ(g.texGens[3].type, 10);
    EXPECT_EQ(g.texGens[3].src, 20);  // kind 3 keeps its colour source
    EXPECT_EQ(g.texGens[4].type, 1);  // kinds 4-7 keep the type
    // Row 12 is the last one with a source, the eighth texture coordinate, numbered 11.
    EXPECT_EQ(g.texGens[4].src, 11);
    EXPECT_EQ(g.texGens[5].src, 21);  // rows above 12 leave the source
    // Post matrices are numbered from 64, so index 5 becomes 69; bit 8 is the normalize flag.
    EXPECT_EQ(g.texGens[2].postMtx, 69);
    EXPECT_EQ(g.texGens[2].normalize, 1);
    // One word with four 6-bit indices, for texture coordinates 4 to 7.
    EXPECT_EQ((std::array{g.texGens[4].mtx, g.texGens[5].mtx, g.texGens[6].mtx, g.texGens[7].mtx}),
              (std::array{1, 2, 3, 4}));
}

TEST_F(Registers, ClipDisableStubLogsOnce) {
    GxStream s;
    // Each value differs from the one before, so the drop of equal writes cannot be what keeps the
    // log short.
    s.xf(0x1005, {1}).xf(0x1005, {0}).xf(0x1005, {2});
    decode(s);
    int stubs = 0;
    for (const std::string& line : lines_at(KILN_LOG_DEBUG)) stubs += line.starts_with("STUB: GXSetClipMode") ? 1 : 0;
    EXPECT_LE(stubs, 1);  // once per process: an earlier test may have taken it
}

// XF registers take a float as its raw 32 bits.
uint32_t bits_of(float f) { return std::bit_cast<uint32_t>(f); }

TEST_F(Registers, ViewportGroupNeedsAllSixWords) {
    GxStream single;
    // A lone word of the group is ignored: neither the viewport nor the flags may change.
    single.xf(0x101A, {bits_of(300.0f)});
    g_gxState.dirtyFlags = 0;
    decode(single);
    EXPECT_EQ(g_gxState.logicalViewport, (webgpu::Viewport{0, 0, 640, 480, 0, 1}));
    EXPECT_EQ(g_gxState.dirtyFlags, 0);

    GxStream s;
    // The first two words are half the width and minus half the height. The origin is the centre
    // less that half and less 340: 660 - 320 - 340 = 0.
    s.xf_floats(0x101A, {320.0f, -240.0f, 16777215.0f, 660.0f, 580.0f, 16777215.0f});
    decode(s);
    EXPECT_EQ(g_gxState.logicalViewport, (webgpu::Viewport{0, 0, 640, 480, 0, 1}));
    GxStream moved;
    // Left is 510 - 160 - 340 = 10. The third word is the depth range and the sixth the far plane,
    // both scaled by 16777215, so near is 1 - 0.5 = 0.5.
    moved.xf_floats(0x101A, {160.0f, -120.0f, 8388607.5f, 510.0f, 460.0f, 16777215.0f});
    decode(moved);
    EXPECT_EQ(g_gxState.logicalViewport, (webgpu::Viewport{10, 0, 320, 240, 0.5f, 1}));
    EXPECT_EQ(g_gxState.dirtyFlags, DirtyUniforms);
}

TEST_F(Registers, ProjectionGroupBuildsTheMatrixAndDropsEqualWrites) {
    GxStream persp;
    // Six values and the type. Type 0 is perspective, which puts the offsets in the third column
    // and -1 in the last row.
    persp.xf(0x1020, {bits_of(1.5f), bits_of(0.25f), bits_of(2.0f), bits_of(-0.5f), bits_of(-1.0f), bits_of(-2.0f), 0});
    decode(persp);
    std::array<std::array<float, 4>, 4> expected{};
    expected[0] = {1.5f, 0, 0.25f, 0};
    expected[1] = {0, 2.0f, -0.5f, 0};
    expected[2] = {0, 0, -1.0f, -2.0f};
    expected[3] = {0, 0, -1.0f, 0};
    EXPECT_EQ(g_gxState.proj, expected);
    g_gxState.dirtyFlags = 0;
    // The same seven words again must not mark the uniforms.
    decode(persp);
    EXPECT_EQ(g_gxState.dirtyFlags, 0);

    GxStream ortho;
    ortho.xf(0x1020, {bits_of(1.5f), bits_of(0.25f), bits_of(2.0f), bits_of(-0.5f), bits_of(-1.0f), bits_of(-2.0f), 1});
    decode(ortho);
    // With type 1 the same offsets move to the fourth column, and the last row becomes that of an
    // affine matrix.
    expected[0] = {1.5f, 0, 0, 0.25f};
    expected[1] = {0, 2.0f, 0, -0.5f};
    expected[3] = {0, 0, 0, 1.0f};
    EXPECT_EQ(g_gxState.proj, expected);
    EXPECT_EQ(g_gxState.projType, 1u);
    EXPECT_EQ(g_gxState.dirtyFlags, DirtyUniforms);

    // After a direct projection the same XF words apply again.
    GxStream direct;
    // This command carries the full matrix, row by row, and bypasses the XF words: element [3][1]
    // is number 3 * 4 + 1 = 13.
    direct.kiln(0x0003);
    for (int i = 0; i < 16; ++i) direct.f32(float(i));
    decode(direct);
    EXPECT_EQ(g_gxState.proj[3][1], 13.0f);
    // The words equal the last XF write, but the matrix has changed since. Dropping them here
    // would leave the direct projection in place.
    decode(ortho);
    EXPECT_EQ(g_gxState.proj, expected);
}

// Loads each region of XF memory from a start and with a length that test its borders, then loads
// everything once more to see that equal data marks nothing.
TEST_F(Registers, XfMemoryMatricesAndLights) {
    GxStream s;
    // Position matrix 1 from its fourth word, running on into matrix 2.
    s.xf_floats(0x00F, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10})
        .xf_floats(0x078 + 12, {0.5f, 0.25f})
        .xf_floats(0x409, {1, 2, 3, 4, 5, 6, 7, 8, 9, 99, 98})  // normal matrix 1; words past nine dropped
        .xf_floats(0x5E4, {11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24})  // ends at the twentieth
        .xf(0x603, {0x80402010, bits_of(1), bits_of(2), bits_of(3), bits_of(4), bits_of(5), bits_of(6), bits_of(7),
                    bits_of(8), bits_of(9), bits_of(10), bits_of(11), bits_of(12)});
    g_gxState.dirtyFlags = 0;
    decode(s);
    const GXState& g = g_gxState;
    // Matrices take 12 words, so 0x00F is word 3 of matrix 1. The ninth value ends that matrix and
    // the tenth opens the next.
    EXPECT_EQ(g.pnMtx[1].pos[0][3], 1.0f);
    EXPECT_EQ(g.pnMtx[1].pos[2][3], 9.0f);
    EXPECT_EQ(g.pnMtx[2].pos[0][0], 10.0f);
    EXPECT_EQ(g.texMtxs[1][0][0], 0.5f);
    EXPECT_EQ(g.texMtxs[1][0][1], 0.25f);
    // Normal matrices arrive as nine packed words and are stored in rows of four, with 0 in the
    // last column.
    EXPECT_EQ(g.pnMtx[1].nrm[0], (std::array<float, 4>{1, 2, 3, 0}));
    EXPECT_EQ(g.pnMtx[1].nrm[2], (std::array<float, 4>{7, 8, 9, 0}));
    EXPECT_EQ(g.pnMtx[2].nrm[0][0], 0.0f);
    // 0x5E4 is 0x500 + 19 * 12, the first word of the last stored post matrix. Twelve of the
    // fourteen values fit, and the other two are dropped.
    EXPECT_EQ(g.postMtxs[19][0][0], 11.0f);
    EXPECT_EQ(g.postMtxs[19][2][3], 22.0f);
    const Light& light = g.lights[0];
    // A light's block starts at 0x600 with three words that are skipped here. The colour comes at
    // 0x603, and the twelve floats after it fill four vectors of three, with 0 as fourth
    // component.
    EXPECT_EQ(light.color, (Vec4{128 / 255.0f, 64 / 255.0f, 32 / 255.0f, 16 / 255.0f}));
    EXPECT_EQ(light.cosAtt, (Vec4{1, 2, 3, 0}));
    EXPECT_EQ(light.distAtt, (Vec4{4, 5, 6, 0}));
    EXPECT_EQ(light.pos, (Vec4{7, 8, 9, 0}));
    EXPECT_EQ(light.dir, (Vec4{10, 11, 12, 0}));
    EXPECT_EQ(g.dirtyFlags, DirtyUniforms);
    g_gxState.dirtyFlags = 0;
    decode(s);
    EXPECT_EQ(g_gxState.dirtyFlags, 0);
}

TEST_F(Registers, IdentitySlotsAreNeverStored) {
    GxStream s;
    // Addresses count rows of four words: 0x0F0 is row 60, the identity index for texture
    // matrices, and 0x5F4 is row 61 of the post matrices, which has index 64 + 61 = 125.
    s.xf_floats(0x0F0, {5, 5, 5, 5, 5, 5, 5, 5}).xf_floats(0x5F4, {5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5});
    g_gxState.dirtyFlags = 0;
    decode(s);
    EXPECT_EQ(g_gxState.dirtyFlags, 0);
    // The post matrix just before the identity slot must not catch any of the values.
    EXPECT_EQ(g_gxState.postMtxs[19][0][0], 0.0f);
}

}  // namespace
}  // namespace kiln::gx::test
