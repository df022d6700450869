// What a shader configuration reads and how big its uniform block is; the diagnostic check of a configuration.
#include "gx_fixture.h"

#include "kiln/gfx/recorder.h"
#include "kiln/gx/shader_info.h"
#include "kiln/gx/uniform.h"
#include "tests/support/uniform_bytes.h"

#include <functional>

namespace kiln::gx::test {
namespace {

using Info = ShaderInfo;

// A stage that passes its texture through: texture colour from coordinate `coord` and map `map`.
TevStage texture_stage(int32_t coord, int32_t map) {
    TevStage s{};
    // The other colour arguments keep their default of 15 and the alpha ones 7, as the
    // describe_texturing test shows, so argument D alone brings in the texture.
    s.colorD = 8;
    s.texCoordId = coord;
    s.texMapId = map;
    return s;
}

// Everything but the stages is at its default. A case that assigns the result to its config thus
// discards earlier edits, so other fields must be set afterwards. The list must not be longer than
// tevStages, as the index is not checked.
ShaderConfig with_stages(std::initializer_list<TevStage> stages) {
    ShaderConfig c{};
    for (const TevStage& s : stages) c.tevStages[c.numTevStages++] = s;
    return c;
}

struct SizeCase {
    const char* name;
    // Edits a default configuration in place; an empty function leaves the default itself to be
    // tested.
    std::function<void(ShaderConfig&)> make;
    uint32_t rawSize;  // before alignment
};

class ShaderInfoTest : public GxTest {};

// The sizes are sums over a base of 1712 bytes. Comparing the cases gives the parts: 16 for depth
// freeze, points or a sampled map, 80 for fog, 656 for lighting, 960 for post matrices and 96 for
// indirect matrices.
TEST_F(ShaderInfoTest, TheUniformSizeAddsWhatTheShaderReads) {
    const SizeCase cases[] = {
        {"no stages", [](ShaderConfig&) {}, 1712},
        {"depth freeze", [](ShaderConfig& c) { c.configFlags = ConfigDepthFreeze; }, 1728},
        {"points", [](ShaderConfig& c) { c.configFlags = PrimPoints; }, 1728},
        {"fog", [](ShaderConfig& c) { c.fogType = 2; }, 1792},
        {"one sampled map", [](ShaderConfig& c) { c = with_stages({texture_stage(0, 3)}); }, 1728},
        {"PREV read first and a REG2 alpha write", [](ShaderConfig& c) {
             // Two registers are loaded at 16 bytes each: PREV because it is read before a write,
             // and REG2 because its first write covers the alpha half alone.
             TevStage s{};
             s.colorA = 0;  // PREV colour, not yet written
             s.alphaOp.outReg = 3;
             c = with_stages({s});
         }, 1712 + 32},
        {"a register read after a stage wrote it", [](ShaderConfig& c) {
             TevStage w{};
             w.colorOp.outReg = 1;
             w.alphaOp.outReg = 1;
             TevStage r{};
             r.colorA = 2;  // REG0 colour
             r.alphaA = 1;  // REG0 alpha
             c = with_stages({w, r});
         }, 1712},  // nothing is loaded: the first stage wrote REG0 whole
        {"konst colour and alpha", [](ShaderConfig& c) {
             // The two selections name different constants, K3 and K1, so each adds its own 16
             // bytes.
             TevStage s{};
             s.colorA = 14;
             s.kcSel = 31;  // K3
             s.alphaA = 6;
             s.kaSel = 17;  // K1
             c = with_stages({s});
         }, 1712 + 32},
        {"a lit channel from registers", [](ShaderConfig& c) {
             TevStage s{};
             s.colorA = 10;
             // This id stands for both the colour and the alpha half of channel 1, so the settings
             // of both matter and are given below.
             s.channelId = GX_COLOR1A1;
             c = with_stages({s});
             c.colorChannels[GX_COLOR1] = {0, 0, 2, 2, 1, {}};
             c.colorChannels[GX_ALPHA1] = {1, 0, 0, 2, 0, {}};
         }, 1712 + 656 + 32},
        {"a post matrix", [](ShaderConfig& c) {
             c = with_stages({texture_stage(2, 0)});
             // The matrix is set on texgen 2, the one the stage reads. The 960 bytes come on top
             // of the 16 for the sampled map.
             c.texGens[2].postMtx = 70;
         }, 1712 + 16 + 960},
        {"a bump texgen without NBT normals", [](ShaderConfig& c) {
             c = with_stages({texture_stage(1, 0)});
             c.texGens[1] = {2, 0, 60, 125, 0, 0};
         }, 1712 + 16 + 656 + 32},
        {"a bump texgen with NBT normals", [](ShaderConfig& c) {
             c = with_stages({texture_stage(1, 0)});
             c.texGens[1] = {2, 0, 60, 125, 0, 0};
             // This attribute is the sole difference from the case before, and it makes the block
             // 32 bytes smaller.
             c.attrs[GX_VA_NRM] = {GX_INDEX16, 9, GX_S16, 0, 18, 14, 0, 1};
         }, 1712 + 16 + 656},
        {"an indirect matrix", [](ShaderConfig& c) {
             TevStage s = texture_stage(0, 1);
             s.indMtx = 6;
             c = with_stages({s});
             // The indirect stage reads coordinate 2 and map 4, so two maps are sampled, 1 and 4.
             // They account for the 32 bytes, and the matrices for the 96.
             c.indStages[0] = {2, 4, 0, 0};
             c.numIndStages = 1;
         }, 1712 + 96 + 32},
    };
    for (const SizeCase& sc : cases) {
        SCOPED_TRACE(sc.name);
        ShaderConfig c{};
        sc.make(c);
        // build_uniform receives info but not the configuration, so the channel settings are put
        // into the global state as well.
        g_gxState.colorChannels = c.colorChannels;
        const Info info = build_shader_info(c);
        // info carries the aligned size, while the writer is compared with the raw one below; a
        // change to a section has to keep both in step.
        EXPECT_EQ(info.uniformSize, gfx::align_uniform(sc.rawSize));
        // The writer lays out exactly as many bytes, section by section.
        EXPECT_EQ(uniform_bytes([&] { return build_uniform(info); }).size(), sc.rawSize);
    }
}

TEST_F(ShaderInfoTest, RegistersLoadedAndWritten) {
    // Bit n of both sets is the register with outReg value n: 0 PREV, 1 REG0, 2 REG1, 3 REG2.
    TevStage s0{};
    s0.colorA = 4;  // REG1 colour: loaded
    s0.colorOp.outReg = 2;
    s0.alphaOp.outReg = 3;  // REG2 first written alpha-only: loaded
    TevStage s1{};
    s1.colorB = 5;  // REG1 alpha, written by stage 0: not loaded again
    s1.colorC = 6;  // REG2 likewise
    // REG1 alpha again; stage 0 already caused that register to be loaded, so the expected set
    // gains no bit.
    s1.alphaA = 2;
    const Info info = build_shader_info(with_stages({s0, s1}));
    EXPECT_EQ(info.loadsTevReg.to_ulong(), 0b1100u);
    // Stage 0 gives bits 2 and 3. Stage 1 keeps the default output 0 for both halves, which gives
    // bit 0, and nothing writes REG0.
    EXPECT_EQ(info.writesTevReg.to_ulong(), 0b1101u);  // stage 1 writes PREV

    // The console's colour and alpha combiners write their halves of a register apart: a colour op that wrote PREV
    // leaves PREV's alpha as loaded from the register, so a later read of that alpha (as an alpha argument, or as a
    // colour argument's alpha) still needs PREV's GX value. One register set for both halves would miss it.
    for (const bool asColorArg : {false, true}) {
        TevStage colourOnly{};
        colourOnly.colorD = 14;  // konst: no register read
        // Konst alpha, so this stage reads no register at all. A loaded bit can then come only
        // from its alpha-only write or from the reader stage.
        colourOnly.alphaD = 6;
        colourOnly.colorOp.outReg = 0;  // PREV colour
        colourOnly.alphaOp.outReg = 1;  // REG0 alpha, first written alpha-only: loaded
        TevStage reader{};
        if (asColorArg) {
            reader.colorD = 1;  // PREV alpha
        } else {
            reader.alphaD = 0;  // PREV alpha
        }
        reader.colorOp.outReg = 0;
        reader.alphaOp.outReg = 0;
        const Info halves = build_shader_info(with_stages({colourOnly, reader}));
        // Bit 1 is REG0, written alpha-only, and bit 0 is PREV, whose alpha the reader needs. If
        // the colour write counted for both halves, the result would be 0b0010.
        EXPECT_EQ(halves.loadsTevReg.to_ulong(), 0b0011u) << (asColorArg ? "colour argument" : "alpha argument");
        EXPECT_EQ(halves.writesTevReg.to_ulong(), 0b0011u);
    }
}

TEST_F(ShaderInfoTest, WhatIsSampled) {
    struct Case {
        const char* name;
        std::function<void(ShaderConfig&)> make;
        // Each number is a bit mask over indices, so 1u << 5 under texCoords means that coordinate
        // 5 is sampled.
        uint32_t texCoords, textures, channels, indStages, indMtxs;
        bool lights;
    };
    const Case cases[] = {
        {"texture alpha, rasterised colour of channel 1 and a zero channel", [](ShaderConfig& c) {
             TevStage a = texture_stage(5, 6);
             // Drops the texture colour, so the texture alpha chosen on the next line is the
             // stage's one reason to sample coordinate 5 and map 6.
             a.colorD = 15;
             a.alphaD = 4;
             TevStage b{};
             b.colorA = 11;
             b.channelId = GX_ALPHA1;
             TevStage z{};
             z.colorA = 10;
             // The zero channel is read here but must not set a bit, so the expected mask holds
             // channel 1 alone.
             z.channelId = GX_COLOR_ZERO;
             c = with_stages({a, b, z});
         }, 1u << 5, 1u << 6, 0b10, 0, 0, false},
        // Texgen 2 bumps from 6, which is examined later and bumps from 0; 0 is marked but not examined again.
        {"bump chain", [](ShaderConfig& c) {
             c = with_stages({texture_stage(2, 0)});
             c.texGens[2] = {3, 0, 60, 125, 0, 6};
             c.texGens[6] = {4, 0, 60, 125, 0, 0};
             // The last field is the texgen bumped from. The 7 here must stay out of the mask,
             // which is 0b1000101 for texgens 0, 2 and 6.
             c.texGens[0] = {5, 0, 60, 125, 0, 7};
         }, (1u << 2) | (1u << 6) | 1u, 1u, 0, 0, 0, true},
        {"a colour-channel source makes channel 0 sampled", [](ShaderConfig& c) {
             c = with_stages({texture_stage(1, 0)});
             // Source 19 is a colour channel. No stage reads a rasterised colour here, so the
             // channel bit comes from the texgen alone.
             c.texGens[1] = {1, 19, 60, 125, 0, 0};
         }, 1u << 1, 1u, 0b01, 0, 0, false},
        {"indirect stage in range", [](ShaderConfig& c) {
             TevStage s = texture_stage(3, 2);
             s.colorD = 15;  // samples nothing itself
             s.indStage = 1;
             // Matrix value 10 is expected as bit 1 of usedIndMtxs. The active indirect stage also
             // makes the TEV stage's own coordinate 3 and map 2 count, next to coordinate 4 and
             // map 5 of the indirect stage.
             s.indMtx = 10;
             c = with_stages({s});
             c.indStages[1] = {4, 5, 0, 0};
             c.numIndStages = 2;
         }, (1u << 3) | (1u << 4), (1u << 2) | (1u << 5), 0, 0b10, 0b010, false},
        {"indirect stage equal to the count", [](ShaderConfig& c) {
             TevStage s = texture_stage(3, 2);
             s.colorD = 15;
             s.indStage = 1;
             s.indMtx = 10;
             c = with_stages({s});
             c.indStages[1] = {4, 5, 0, 0};
             // Only this count differs from the case before. Stage index 1 is not below 1, so the
             // indirect lookup is dropped, and with it the stage's own coordinate and map.
             c.numIndStages = 1;
         }, 0, 0, 0, 0, 0, false},
        {"a wrap alone samples the coordinate, not the map", [](ShaderConfig& c) {
             TevStage s = texture_stage(3, 2);
             s.colorD = 15;
             // indMtx keeps its default, so no matrix or indirect stage is marked, but wrapping
             // still needs the coordinate.
             s.indWrapS = 2;
             c = with_stages({s});
             c.numIndStages = 1;
         }, 1u << 3, 0, 0, 0, 0, false},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        ShaderConfig c{};
        tc.make(c);
        const Info info = build_shader_info(c);
        EXPECT_EQ(info.sampledTexCoords.to_ulong(), tc.texCoords);
        EXPECT_EQ(info.sampledTextures.to_ulong(), tc.textures);
        EXPECT_EQ(info.sampledColorChannels.to_ulong(), tc.channels);
        EXPECT_EQ(info.sampledIndStages.to_ulong(), tc.indStages);
        EXPECT_EQ(info.usedIndMtxs.to_ulong(), tc.indMtxs);
        EXPECT_EQ(bool(info.usesLights), tc.lights);
    }
}

TEST_F(ShaderInfoTest, AttributesInUseAndFlags) {
    ShaderConfig c{};
    c.attrs[GX_VA_PNMTXIDX].attrType = GX_DIRECT;
    c.attrs[GX_VA_TEX4MTXIDX].attrType = GX_DIRECT;
    c.attrs[GX_VA_POS].attrType = GX_DIRECT;  // direct non-matrix attributes are not "in use"
    c.attrs[GX_VA_CLR1].attrType = GX_INDEX8;
    c.attrs[GX_VA_TEX7].attrType = GX_INDEX16;
    // The primitive class and the flags share this field; the check of primitiveClass below shows
    // that the fog range bit is taken out again.
    c.configFlags = PrimLineStrip | ConfigFogRange;
    c.fogType = 5;
    const Info info = build_shader_info(c);
    // The bits are GX attribute numbers: 0 and 5 are matrix indices, 12 is CLR1 and 20 is TEX7.
    // Position, number 9, stays clear because it is direct.
    EXPECT_EQ(info.attrMask.to_ulong(), (1u << 0) | (1u << 5) | (1u << 12) | (1u << 20));
    EXPECT_EQ(info.primitiveClass, PrimLineStrip);
    EXPECT_TRUE(info.usesFog);
    EXPECT_FALSE(info.usesDepthFreeze);
}

ShaderConfig describable() {
    TevStage s = texture_stage(1, 2);
    s.channelId = GX_COLOR0A0;
    // Equal to numIndStages, so not an enabled stage. The description is expected to print it all
    // the same, since it shows the configuration as set.
    s.indStage = 1;
    s.indMtx = 3;
    s.indWrapT = 4;
    s.indAddPrev = 1;
    ShaderConfig c = with_stages({s});
    c.indStages[0] = {6, 7, 0, 0};
    c.numIndStages = 1;
    return c;
}

TEST_F(ShaderInfoTest, DescribeTexturingListsStagesAndIndirectStages) {
    // The texgen count is not part of the configuration; the 2 passed here is what the first line
    // of the text prints.
    EXPECT_EQ(describe_texturing(describable(), 2),
              "numTexGens 2 numTevStages 1 numIndStages 1\n"
              "  tev0: texCoord 1 texMap 2 channel 4 color 15 15 15 8 alpha 7 7 7 7 | indStage 1 indMtx 3 wrap 0 4 "
              "addPrev true\n"
              "  ind0: texCoord 6 texMap 7");
}

TEST_F(ShaderInfoTest, ValidationStopsAtTexgensWithoutASource) {
    ShaderConfig missing = with_stages({texture_stage(1, 0)});
    // Texture sources count up from 4 for TEX0, so 6 is TEX2. EXPECT_DEATH matches a regular
    // expression, hence the escaped parentheses and dots in the message.
    missing.texGens[1].src = 6;  // TEX2, absent
    EXPECT_DEATH(validate_shader_config(missing, build_shader_info(missing), 2),
                 "GX: texgen 1 reads vertex attribute TEX2, but the vertex descriptor does not have it \\(undefined "
                 "on console\\)\\. Usually the texgen or the TEV stage is still set from an earlier draw\\.\n"
                 "numTexGens 2");
    ShaderConfig none = with_stages({texture_stage(3, 0)});  // texgen 3 keeps source 21
    EXPECT_DEATH(validate_shader_config(none, build_shader_info(none), 1),
                 "GX: a stage reads texcoord 3, but no texgen makes it \\(undefined on console\\)\\. Usually a TEV "
                 "or indirect stage is still set from an earlier draw\\.\nnumTexGens 1");
    ShaderConfig fine = with_stages({texture_stage(1, 0)});
    fine.texGens[1].src = 6;
    // A direct attribute is enough for the texgen, even though attrMask leaves direct ones out.
    // The plain call below passes by returning.
    fine.attrs[GX_VA_TEX2].attrType = GX_DIRECT;
    validate_shader_config(fine, build_shader_info(fine), 2);
}

TEST_F(ShaderInfoTest, ValidationWarnsOfDisabledIndirectStagesEightTimesARun) {
    ShaderConfig c = with_stages({texture_stage(0, 0)});
    c.texGens[0].src = 4;
    c.attrs[GX_VA_TEX0].attrType = GX_DIRECT;
    c.tevStages[0].indMtx = 1;
    // Stages 0 and 1 are enabled, so 2 is the first index out of range. The non-zero indMtx above
    // is what makes the TEV stage use it.
    c.tevStages[0].indStage = 2;
    c.numIndStages = 2;
    const Info info = build_shader_info(c);
    // More calls than the limit of 8, so the last twelve must stay silent.
    for (int i = 0; i < 20; ++i) validate_shader_config(c, info, 1);
    int warnings = 0;
    for (const LogLine& l : log_lines()) {
        if (l.level != KILN_LOG_WARNING || l.module != "kiln::gx") continue;
        ++warnings;
        // rfind with position 0 looks for a match at the start alone, so this checks the prefix
        // and leaves the rest of the description open.
        EXPECT_EQ(l.text.rfind("GX: TEV stage 0 uses indirect stage 2, but only 2 indirect stages are enabled "
                               "(undefined on console, drawn without the indirect offset). Usually the TEV stage is "
                               "still set from an earlier draw.\nnumTexGens 1",
                               0),
                  0u);
    }
    EXPECT_EQ(warnings, 8);
}

}  // namespace
}  // namespace kiln::gx::test
