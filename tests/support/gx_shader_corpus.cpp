/*
 * Builds a fixed, ordered list of named shader configurations that exercise vertex formats,
 * texture coordinate generators, TEV and indirect stages, colour channels, fog and the alpha test.
 * Each block starts from position_only or a base derived from it, varies one group of features and
 * appends a copy, mostly under a name made from the loop values. Small groups get full cross
 * products; larger ones step one counter through several tables by remainder, which keeps the list
 * short but doesn't try every combination. Two separate configurations mark the ends of the cost
 * range, and the costly one also closes the list.
 */
#include "tests/support/gx_shader_corpus.h"

#include <fmt/format.h>

#include <algorithm>

namespace kiln::gx::test {

ShaderConfig position_only(uint8_t compType, uint8_t cnt) {
    ShaderConfig c{};
    c.attrs[GX_VA_POS] = {GX_DIRECT, cnt, compType, 0, 0, 0, 1, 0};
    // GX_F32 is tested first because it also passes the >= GX_U16 test. Three floats give 12, two
    // GX_S16 give 4, three GX_U8 give 3.
    c.vtxStride = uint8_t(cnt * (compType == GX_F32 ? 4 : compType >= GX_U16 ? 2 : 1));
    c.numTevStages = 1;
    return c;
}

void sample_stage(ShaderConfig& c, uint32_t stage, int32_t coord, int32_t map) {
    TevStage& s = c.tevStages[stage];
    s.colorD = 8;
    s.texCoordId = coord;
    s.texMapId = map;
    // The count only grows, to the highest stage given plus one, so calls may come in any order
    // and stages set up earlier are not cut off.
    c.numTevStages = std::max(c.numTevStages, stage + 1);
}

std::vector<std::pair<std::string, ShaderConfig>> shader_corpus() {
    std::vector<std::pair<std::string, ShaderConfig>> out;
    const auto add = [&](std::string name, const ShaderConfig& c) { out.emplace_back(std::move(name), c); };

    // Positions: every component type and count, direct and through both index sizes.
    for (uint8_t type : {GX_U8, GX_S8, GX_U16, GX_S16, GX_F32}) {
        for (uint8_t cnt : {2, 3}) {
            for (uint8_t at : {GX_DIRECT, GX_INDEX8, GX_INDEX16}) {
                ShaderConfig c = position_only(type, cnt);
                c.attrs[GX_VA_POS].attrType = at;
                c.attrs[GX_VA_POS].frac = 5;
                c.attrs[GX_VA_POS].arrayStride = 12;
                // Byte order follows the index size, so both orders occur without doubling the
                // number of cases.
                c.attrs[GX_VA_POS].littleEndian = at == GX_INDEX16;
                add(fmt::format("pos type {} cnt {} attr {}", type, cnt, at), c);
            }
        }
    }
    // Normals (plain, NBT, NBT3) with each type and index kind, with a binormal-sourced texgen.
    for (uint8_t type : {GX_S8, GX_S16, GX_F32, GX_U8, GX_U16}) {
        for (uint8_t at : {GX_DIRECT, GX_INDEX8, GX_INDEX16}) {
            for (int nbt : {0, 1, 2}) {
                // NBT3 means a separate index for each of the three vectors, which direct data
                // doesn't have.
                if (nbt == 2 && at == GX_DIRECT) continue;
                ShaderConfig c = position_only();
                c.attrs[GX_VA_NRM] = {at, uint8_t(nbt ? 9 : 3), type, 12, 36, 6, 0, uint8_t(nbt == 2)};
                // A plain normal comes without a binormal, so the source is 1 there instead of 2.
                c.texGens[0] = {1, nbt ? 2 : 1, 60, 125, 0, 0};
                sample_stage(c, 0, 0, 0);
                add(fmt::format("nrm type {} attr {} nbt {}", type, at, nbt), c);
            }
        }
    }
    // Colours of every format, direct and indexed, through both channels.
    for (uint8_t type = 0; type <= 5; ++type) {
        for (uint8_t at : {GX_DIRECT, GX_INDEX8, GX_INDEX16}) {
            ShaderConfig c = position_only();
            c.attrs[GX_VA_CLR0] = {at, 4, type, 12, 4, 0, 0, 0};
            c.attrs[GX_VA_CLR1] = {at, 4, type, 16, 4, 0, 1, 0};
            c.colorChannels[GX_COLOR0].matSrc = 1;
            c.colorChannels[GX_ALPHA1].matSrc = 1;
            c.tevStages[0].colorD = 10;
            c.tevStages[0].channelId = GX_COLOR0A0;
            c.tevStages[1].colorD = 10;
            c.tevStages[1].channelId = GX_COLOR1A1;
            c.numTevStages = 2;
            add(fmt::format("clr type {} attr {}", type, at), c);
        }
    }
    // Texture coordinates of every type and count, direct and indexed, with matrix-index attributes.
    for (uint8_t type : {GX_U8, GX_S8, GX_U16, GX_S16, GX_F32}) {
        for (uint8_t cnt : {1, 2}) {
            for (uint8_t at : {GX_DIRECT, GX_INDEX8, GX_INDEX16}) {
                ShaderConfig c = position_only();
                // The two matrix indices take one byte each at offsets 12 and 13, right after a
                // three-float position, so TEX3 starts at 14. Generator 3 is the one that TEX3's
                // matrix index belongs to.
                c.attrs[GX_VA_PNMTXIDX] = {GX_DIRECT, 1, 0, 12, 0, 0, 1, 0};
                c.attrs[GX_VA_TEX3MTXIDX] = {GX_DIRECT, 1, 0, 13, 0, 0, 1, 0};
                c.attrs[GX_VA_TEX3] = {at, cnt, type, 14, 8, 7, 0, 0};
                c.texGens[3] = {1, 7, 30, 125, 0, 0};
                sample_stage(c, 0, 3, 2);
                add(fmt::format("tex type {} cnt {} attr {}", type, cnt, at), c);
            }
        }
    }
    // Texgens: every type, source, matrix form and post matrix.
    ShaderConfig full = position_only();
    // The offsets add up without gaps: 12 bytes of position, 12 of normal, 4 of colour and 8 of
    // texture coordinate give the stride of 36.
    full.attrs[GX_VA_NRM] = {GX_DIRECT, 3, GX_F32, 12, 0, 0, 0, 0};
    full.attrs[GX_VA_CLR0] = {GX_DIRECT, 4, GX_RGBA8, 24, 0, 0, 0, 0};
    full.attrs[GX_VA_TEX0] = {GX_DIRECT, 2, GX_F32, 28, 0, 0, 0, 0};
    full.vtxStride = 36;
    for (int32_t type = 0; type <= 10; ++type) {
        for (int32_t src : {0, 1, 2, 3, 4, 11, 12, 14, 18, 19, 20}) {
            ShaderConfig c = full;
            // Generator 0 is the same in each case while 5 carries the combination under test.
            // Sampling both leaves a gap of unsampled generators, 1 to 4, between them.
            c.texGens[0] = {1, 4, 30, 125, 0, 0};
            c.texGens[5] = {type, src, 33, 125, 1, 0};
            sample_stage(c, 0, 0, 0);
            sample_stage(c, 1, 5, 1);
            add(fmt::format("texgen type {} src {}", type, src), c);
        }
    }
    for (int32_t mtx : {60, 0, 30, 31, 32, 33, 57, 59}) {
        for (int32_t post : {125, 64, 67, 121}) {
            for (int32_t type : {0, 1}) {
                ShaderConfig c = full;
                c.texGens[2] = {type, 0, mtx, post, uint8_t(post == 67), 0};
                sample_stage(c, 0, 2, 4);
                add(fmt::format("texgen mtx {} post {} type {}", mtx, post, type), c);
            }
        }
    }
    // A bump generator whose base generator comes after it, and a copy of a generator not sampled.
    {
        ShaderConfig c = full;
        // The last field names generator 6, which comes later and which no stage samples. Shader
        // code that emitted generators strictly by index, or only the sampled ones, would have no
        // value for it here.
        c.texGens[1] = {4, 0, 60, 125, 0, 6};
        c.texGens[6] = {1, 4, 30, 64, 0, 0};
        c.texGens[2] = {1, 15, 60, 125, 0, 0};
        sample_stage(c, 0, 1, 0);
        sample_stage(c, 1, 2, 1);
        add("bump before its base, copy of an unsampled source", c);
    }
    // Primitive classes with line offsets on every coordinate, depth freeze, fog and lit channels.
    for (uint8_t cls = 0; cls < 4; ++cls) {
        for (bool matIdx : {false, true}) {
            ShaderConfig c = full;
            // The class sits in the low bits, and the freeze flag is or-ed in for class 0 only.
            c.configFlags = uint8_t(cls | (cls == 0 ? ConfigDepthFreeze : 0));
            if (matIdx) c.attrs[GX_VA_PNMTXIDX] = {GX_DIRECT, 1, 0, 35, 0, 0, 1, 0};
            c.fogType = 2;
            for (uint32_t t = 0; t < 8; ++t) {
                c.texGens[t] = {int32_t(t % 2), 4, 60, 125, 0, 0};
                sample_stage(c, t, int32_t(t), int32_t(t));
            }
            add(fmt::format("class {} pnmtx {}", cls, matIdx), c);
        }
    }
    {
        ShaderConfig c = full;
        for (uint32_t ch = 0; ch < 4; ++ch) c.colorChannels[ch] = {int32_t(ch & 1), 0, 2, 1, 1, {}};
        c.tevStages[0].colorA = 10;
        c.tevStages[0].channelId = GX_COLOR0A0;
        c.tevStages[0].colorB = 14;
        c.tevStages[0].kcSel = 13;
        c.tevStages[0].alphaA = 1;
        c.tevStages[0].alphaOp.outReg = 3;
        c.tevStages[1].colorA = 11;
        c.tevStages[1].channelId = GX_ALPHA1;
        c.numTevStages = 2;
        add("lit channels, konst and registers", c);
    }
    // TEV inputs: every colour and alpha input in every slot, with konstant selections, swap tables and the
    // rasterised channels cycling beside them.
    const int32_t kcSels[] = {0, 1, 2, 3, 4, 5, 6, 7, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27,
                              28, 29, 30, 31};
    // Codes 8 to 15 are left out here, while the colour list above leaves out only 8 to 11.
    const int32_t kaSels[] = {0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
    const int32_t channels[] = {GX_COLOR0, GX_COLOR1, GX_ALPHA0, GX_ALPHA1, GX_COLOR0A0, GX_COLOR1A1, GX_COLOR_ZERO,
                                GX_ALPHA_BUMP, GX_ALPHA_BUMPN, GX_COLOR_NULL};
    ShaderConfig tev = position_only();
    tev.texGens[0] = {1, 0, 30, 125, 0, 0};
    tev.tevSwapTable = {{{0, 1, 2, 3}, {3, 2, 1, 0}, {1, 1, 0, 2}, {2, 3, 3, 1}}};
    tev.indStages[0] = {0, 3, 0, 0};
    tev.numIndStages = 1;
    // 28 is the length of kcSels, so kcSels[v] needs no remainder; the 24 alpha selections and 10
    // channels wrap. Change that table and this bound together.
    for (int32_t v = 0; v < 28; ++v) {
        ShaderConfig c = tev;
        TevStage& s = c.tevStages[0];
        s.colorA = v % 16;
        // The offsets 0, 5, 9 and 13 keep the four inputs different: v = 4 gives 4, 9, 13 and 1.
        // As v runs past 15, each slot sees all 16 codes.
        s.colorB = (v + 5) % 16;
        s.colorC = (v + 9) % 16;
        s.colorD = (v + 13) % 16;
        s.alphaA = v % 8;
        s.alphaB = (v + 3) % 8;
        s.alphaC = (v + 5) % 8;
        s.alphaD = (v + 7) % 8;
        s.kcSel = kcSels[v];
        s.kaSel = kaSels[v % 24];
        s.rasSwap = v % 4;
        s.texSwap = (v + 1) % 4;
        s.channelId = channels[v % 10];
        s.indAlphaSel = v % 4;
        s.indFormat = v % 4;
        // 255 is GX's null coordinate and null map. v = 3 has a map but no coordinate, v = 5 a
        // coordinate but no map, and v = 0 and 15 have neither.
        s.texCoordId = v % 3 == 0 ? 255 : 0;
        s.texMapId = v % 5 == 0 ? 255 : 1;
        add(fmt::format("tev inputs {}", v), c);
    }
    // TEV operations with every bias, scale, clamp and output register, over two stages so that registers are
    // read after clamped and unclamped writes.
    const int32_t ops[] = {0, 1, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int32_t v = 0; v < 20; ++v) {
        ShaderConfig c = tev;
        for (uint32_t i = 0; i < 2; ++i) {
            TevStage& s = c.tevStages[i];
            s.colorA = int32_t(2 * i);
            s.colorB = 3;
            s.colorC = 5;
            s.colorD = 6;
            s.alphaA = 1;
            s.alphaB = 2;
            s.alphaC = 3;
            s.alphaD = 0;
            // Stage 1 is three entries ahead of stage 0, so one case can mix kinds: v = 1 gives
            // operation 1, then 10. Codes from 8 up count as comparisons, and for those bias and
            // scale are held at 0.
            const int32_t o = ops[(v + int32_t(i) * 3) % 10];
            const bool compare = o >= 8;
            // Colour goes to register v % 4 and then to the next one, and alpha two further on: v
            // = 3 writes colour to 3 and 0, alpha to 1 and 2.
            s.colorOp = {o, compare ? 0 : v % 3, compare ? 0 : v % 4, (v + int32_t(i)) % 4, uint8_t(v % 2), {}};
            const int32_t a = ops[(v + 7) % 10];
            s.alphaOp = {a, a >= 8 ? 0 : (v + 1) % 3, a >= 8 ? 0 : (v + 2) % 4, (v + 2 + int32_t(i)) % 4,
                         uint8_t((v / 2) % 2), {}};
        }
        c.numTevStages = 2;
        add(fmt::format("tev ops {}", v), c);
    }
    // Indirect stages and the indirect part of stages: formats, biases, matrices, wraps, accumulation, scales.
    for (int32_t v = 0; v < 24; ++v) {
        ShaderConfig c = tev;
        c.texGens[1] = {0, 4, 60, 125, 0, 0};
        c.attrs[GX_VA_TEX0] = {GX_DIRECT, 2, GX_F32, 12, 0, 0, 0, 0};
        c.vtxStride = 20;
        c.numIndStages = uint32_t(1 + v % 4);
        // All four indirect stages are filled in whatever numIndStages says, and the TEV stages
        // below pick among all four. With v = 0 just one is counted, yet stage 1 names number 1.
        for (uint32_t n = 0; n < 4; ++n) c.indStages[n] = {int32_t(n % 2), int32_t(4 + n), (v + int32_t(n)) % 9, (v + 3 * int32_t(n)) % 9};
        for (uint32_t i = 0; i < 3; ++i) {
            TevStage& s = c.tevStages[i];
            s.colorD = 8;
            s.alphaD = i == 2 ? 5 : 4;
            s.channelId = i == 2 ? (v % 2 ? GX_ALPHA_BUMP : GX_ALPHA_BUMPN) : GX_COLOR0A0;
            s.indAlphaSel = 1 + v % 3;
            s.texCoordId = int32_t(i % 2);
            s.texMapId = i == 1 && v % 3 == 0 ? 255 : int32_t(i);
            s.indStage = (v + int32_t(i)) % 4;
            s.indFormat = (v + int32_t(i)) % 4;
            s.indBias = (v + 2 * int32_t(i)) % 8;
            s.indMtx = (v + 5 * int32_t(i)) % 12;
            s.indWrapS = (v + int32_t(i)) % 7;
            s.indWrapT = (v + 4 * int32_t(i)) % 7;
            // Stage 0 has no earlier stage to add from. The other two take turns: v = 0 sets it on
            // stage 1, v = 1 on stage 2.
            s.indAddPrev = uint8_t(i > 0 && (v + int32_t(i)) % 2);
        }
        c.numTevStages = 3;
        add(fmt::format("indirect {}", v), c);
    }
    // Fog of every type, with range tables and frozen depth, and the alpha test of every compare and logic.
    const uint8_t fogTypes[] = {2, 4, 5, 6, 7, 10, 12, 13, 14, 15};
    for (uint32_t v = 0; v < 20; ++v) {
        ShaderConfig c = position_only();
        c.fogType = fogTypes[v % 10];
        // The remainders by 2 and 3 give all four flag combinations: v = 0 freeze, 1 range, 2
        // neither, 3 both.
        c.configFlags = uint8_t((v % 2 ? ConfigFogRange : 0) | (v % 3 == 0 ? ConfigDepthFreeze : 0));
        c.alphaCompare = {int32_t(v % 8), int32_t(v * 13 % 256), int32_t(v % 4), int32_t((v * 3 + 1) % 8),
                          v % 5 == 0 ? 255 : int32_t(v * 7 % 256)};
        add(fmt::format("fog {} alpha test {}", c.fogType, v), c);
    }
    for (int32_t comp0 = 0; comp0 < 8; ++comp0) {
        for (int32_t logic = 0; logic < 4; ++logic) {
            ShaderConfig c = position_only();
            // The first reference sits at an end of the 0 to 255 range, where some comparisons
            // have a constant result. The second comparison is shifted by logic, so logic 0 uses
            // the same one twice and comp0 = 7 with logic 3 gives 2.
            c.alphaCompare = {comp0, comp0 % 3 == 0 ? 0 : 255, logic, (comp0 + logic) % 8, logic % 2 ? 0 : 128};
            add(fmt::format("alpha test {} {}", comp0, logic), c);
        }
    }
    // Colour channels: sources, diffuse functions (3 included) and attenuations, lit and unlit, for both
    // channels and both parts, with and without a vertex colour.
    for (int32_t v = 0; v < 16; ++v) {
        ShaderConfig c = position_only();
        c.attrs[GX_VA_NRM] = {GX_DIRECT, 3, GX_F32, 12, 0, 0, 0, 0};
        if (v % 2) c.attrs[GX_VA_CLR1] = {GX_DIRECT, 4, GX_RGBA8, 24, 0, 0, 0, 0};
        // Kept at 28 for even v too, where the last four bytes belong to no attribute.
        c.vtxStride = 28;
        for (uint32_t ch = 0; ch < 4; ++ch) {
            c.colorChannels[ch] = {(v + int32_t(ch)) % 2, (v / 2 + int32_t(ch)) % 2, (v + int32_t(ch)) % 4,
                                   (v / 4 + int32_t(ch)) % 4, uint8_t((v + int32_t(ch)) % 3 != 0), {}};
        }
        c.tevStages[0].colorA = 10;
        c.tevStages[0].alphaA = 5;
        c.tevStages[0].channelId = GX_COLOR0A0;
        c.tevStages[1].colorB = 10;
        c.tevStages[1].alphaB = 5;
        c.tevStages[1].channelId = v % 2 ? GX_COLOR1A1 : GX_COLOR1;
        c.numTevStages = 2;
        add(fmt::format("channels {}", v), c);
    }
    // Listed here as well, so whatever checks the corpus also covers the configuration used as the
    // upper cost bound.
    add("the costliest full screen", costliest_full_screen());
    return out;
}

// One stage with only its D inputs and constant selections set: no texture, generator, fog or
// alpha test is configured here.
ShaderConfig cheapest_full_screen() {
    ShaderConfig c = position_only();
    c.attrs[GX_VA_POS].littleEndian = 0;
    c.tevStages[0].colorD = 14;
    c.tevStages[0].kcSel = 12;
    c.tevStages[0].alphaD = 6;
    c.tevStages[0].kaSel = 28;
    return c;
}

// Fills 8 generators, 4 indirect stages and 16 TEV stages, with 4 lit channels, ranged fog and an
// alpha test on top. Settings vary with the stage index, so the stages don't all come out alike.
ShaderConfig costliest_full_screen() {
    ShaderConfig c = position_only();
    c.attrs[GX_VA_POS].littleEndian = 0;
    c.attrs[GX_VA_NRM] = {GX_DIRECT, 3, GX_F32, 12, 0, 0, 0, 0};
    c.vtxStride = 24;
    for (uint32_t t = 0; t < 8; ++t) c.texGens[t] = {1, 0, 30, 125, 0, 0};
    for (uint32_t ch = 0; ch < 4; ++ch) c.colorChannels[ch] = {0, 0, 2, int32_t(ch % 2), 1, {}};
    c.numIndStages = 4;
    for (uint32_t n = 0; n < 4; ++n) c.indStages[n] = {int32_t(n), int32_t(4 + n), int32_t(n), int32_t(3 - n)};
    for (uint32_t i = 0; i < 16; ++i) {
        TevStage& s = c.tevStages[i];
        s.colorA = 8;
        s.colorB = 10;
        s.colorC = 14;
        s.colorD = int32_t(i == 0 ? 15 : 0);
        s.alphaA = 4;
        s.alphaB = 5;
        s.alphaC = 6;
        s.alphaD = i == 0 ? 7 : 0;
        s.kcSel = int32_t(12 + i % 4);
        s.kaSel = int32_t(16 + i % 16);
        // Stages 4, 9 and 14 compare, and the rest alternate operations 0 and 1. Stage 15 would
        // write register 15 % 4 = 3, so it is forced to 0, the register GX takes the final colour
        // from.
        s.colorOp = {int32_t(i % 5 == 4 ? 14 : i % 2), int32_t(i % 3), int32_t(i % 4), int32_t(i == 15 ? 0 : i % 4),
                     uint8_t(i % 3 != 0), {}};
        s.alphaOp = {int32_t(i % 7 == 6 ? 9 : 0), 0, 0, int32_t(i == 15 ? 0 : (i + 1) % 4), 1, {}};
        // Two rounds over the eight coordinates and maps, so each is sampled twice; maps 4 to 7
        // are read by the indirect stages as well.
        s.texCoordId = int32_t(i % 8);
        s.texMapId = int32_t(i % 8);
        s.channelId = i % 2 ? GX_COLOR1A1 : GX_COLOR0A0;
        s.indStage = int32_t(i % 4);
        s.indFormat = int32_t(i % 4);
        s.indBias = int32_t(i % 8);
        s.indMtx = int32_t(1 + i % 3);
        s.indWrapS = int32_t(i % 6);
        s.indWrapT = int32_t((i + 2) % 6);
        s.indAddPrev = uint8_t(i % 2);
    }
    c.numTevStages = 16;
    c.fogType = 5;
    c.configFlags = ConfigFogRange;
    c.alphaCompare = {4, 10, 2, 3, 240};
    return c;
}
}  // namespace kiln::gx::test
