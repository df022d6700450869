// The GX C interface: TEV stages, konstant colours, swap tables, alpha test, indirect texturing, fog and the pixel
// engine.
#include "kiln/gx/gx_api_internal.h"

#include "kiln/core/log.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace {

using namespace kiln::gx::api;

// Builds the registers for TEV stages, indirect texturing, fog and the pixel engine. Setters that
// share a word edit their own bits of a shadow in sGXData and send the whole word at once;
// settings with a register to themselves, such as fog and alpha compare, are written without a
// shadow. Stage counts change only genMode and raise dirty flags, leaving the write for later.
// Stage orders also mark the texture scales or the indirect map mask as stale, since both are
// derived from them. The higher-level TEV and indirect calls only choose arguments for the basic
// ones.
constexpr kiln::Module Log{"kiln::gx"};

// Rasterised-colour field per GXSetTevOrder channel argument.
constexpr uint32_t kChannelToRas[9] = {0, 1, 0, 1, 0, 1, 7, 5, 6};

// The bound is checked before the table is indexed, so a null channel such as 0xFF gets code 7,
// the same code as table entry 6.
uint32_t ras_of(GXChannelID channel) { return channel < 9 ? kChannelToRas[channel] : 7; }

// The operation half (bits 16-23) of a colour or alpha combiner word.
void set_tev_op(std::array<uint32_t, 16>& words, GXTevStageID stage, GXTevOp op, GXTevBias bias, GXTevScale scale,
                GXBool clamp, GXTevRegID out) {
    if (stage > 15) return;
    uint32_t& word = words[stage];
    // Both kinds of operation keep their lowest bit in bit 18. What differs is how the bias and
    // scale fields are used.
    word = set_field(word, 18, 1, op & 1);
    if (op <= 1) {
        word = set_field(word, 16, 2, bias & 3);
        word = set_field(word, 20, 2, scale & 3);
    } else {
        // Compare operations take the bias field 3 and carry their kind in the scale field.
        word = set_field(word, 16, 2, 3);
        // The caller's bias and scale are ignored for compares. Operation 10, for example, leaves
        // bit 18 clear and stores kind (10 >> 1) & 3 = 1 in bits 20-21.
        word = set_field(word, 20, 2, (op >> 1) & 3);
    }
    word = set_field(word, 19, 1, clamp != 0);
    word = set_field(word, 22, 2, out & 3);
    write_bp(word);
}

// Each colour takes two adjacent registers, red with alpha and then blue with green; colour 1 uses
// 0xE2 and 0xE3. Plain and konstant colours share these addresses and bit 23 tells them apart. The
// upper component starts at bit 12, so a value wider than 11 bits would run into that flag.
void set_tev_color_regs(GXTevRegID reg, uint32_t r, uint32_t g, uint32_t b, uint32_t a, bool konst) {
    const uint32_t k = konst ? 1u << 23 : 0;
    write_bp(0xE0 + 2 * reg, r | (a << 12) | k);
    write_bp(0xE1 + 2 * reg, b | (g << 12) | k);
}

// Only the listed power-of-two sizes have a wrap code of their own; any other size gets 6, the
// value GXSetTevIndWarp passes in replace mode.
uint32_t tile_wrap(uint16_t size) {
    switch (size) {
    case 256: return 1;
    case 128: return 2;
    case 64: return 3;
    case 32: return 4;
    case 16: return 5;
    default: return 6;
    }
}

void write_blend() { write_bp(sGXData.cmode0); }

}  // namespace

extern "C" {

void GXSetNumTevStages(uint8_t count) {
    // Stored as count - 1 to fit 16 stages in four bits. A count of 0 wraps to 15 and so means 16
    // stages; __GXSetSUTexRegs adds the one back.
    sGXData.genMode = set_field(sGXData.genMode, 10, 4, (count - 1u) & 15);
    sGXData.dirtyState |= DirtyGenMode;
}

// Packs map, coordinate, enable and rasterised colour into ten bits, with the odd stage of each
// pair 12 bits above the even one. Map 0x103 stores map 3 with the lookup disabled, while 0xFF
// stores map 0 with the lookup disabled.
void GXSetTevOrder(GXTevStageID stage, GXTexCoordID coord, GXTexMapID map, GXChannelID channel) {
    if (stage > 15) return;
    GXData& d = sGXData;
    // The raw argument is kept because the register field loses the difference between map 0 and
    // no map, which __GXSetSUTexRegs needs.
    d.texmapId[stage] = map;
    const uint32_t plainMap = map & ~0x100u;
    const uint32_t mapField = plainMap > 7 ? 0 : plainMap;
    const uint32_t coordField = coord > 7 ? 0 : coord;
    const uint32_t enable = (map & 0x100) == 0 && map != 0xFF ? 1 : 0;
    const unsigned base = (stage & 1) * 12;
    uint32_t& word = d.tref[stage / 2];
    word = set_field(word, base, 3, mapField);
    word = set_field(word, base + 3, 3, coordField);
    word = set_field(word, base + 6, 1, enable);
    word = set_field(word, base + 7, 3, ras_of(channel));
    write_bp(word);
    // The stage may now pair its coordinate with a map of another size, so the scale words have to
    // be derived again.
    d.dirtyState |= DirtySuTex;
}

void GXSetTevColorIn(GXTevStageID stage, GXTevColorArg a, GXTevColorArg b, GXTevColorArg c, GXTevColorArg d) {
    if (stage > 15) return;
    uint32_t& word = sGXData.tevc[stage];
    // The arguments are packed in reverse, d in the lowest four bits and a in the highest. Bits
    // 16-23 belong to set_tev_op and are kept.
    word = set_field(word, 0, 16, (d & 15) | ((c & 15) << 4) | ((b & 15) << 8) | ((a & 15) << 12));
    write_bp(word);
}

void GXSetTevAlphaIn(GXTevStageID stage, GXTevAlphaArg a, GXTevAlphaArg b, GXTevAlphaArg c, GXTevAlphaArg d) {
    if (stage > 15) return;
    uint32_t& word = sGXData.teva[stage];
    // Alpha inputs take three bits each and start at bit 4, because the low four bits of this word
    // hold the swap selections of GXSetTevSwapMode.
    word = set_field(word, 4, 12, (d & 7) | ((c & 7) << 3) | ((b & 7) << 6) | ((a & 7) << 9));
    write_bp(word);
}

void GXSetTevColorOp(GXTevStageID stage, GXTevOp op, GXTevBias bias, GXTevScale scale, GXBool clamp,
                     GXTevRegID out) {
    set_tev_op(sGXData.tevc, stage, op, bias, scale, clamp, out);
}

void GXSetTevAlphaOp(GXTevStageID stage, GXTevOp op, GXTevBias bias, GXTevScale scale, GXBool clamp,
                     GXTevRegID out) {
    set_tev_op(sGXData.teva, stage, op, bias, scale, clamp, out);
}

// Presets for the four inputs of a stage. Stage 0 passes 10 and 5 where later stages pass 0, so
// the first stage starts from a different source than the rest.
void GXSetTevOp(GXTevStageID stage, GXTevMode mode) {
    const uint32_t c = stage == 0 ? 10 : 0;
    const uint32_t a = stage == 0 ? 5 : 0;
    switch (mode) {
    case 0:
        GXSetTevColorIn(stage, 15, 8, c, 15);
        GXSetTevAlphaIn(stage, 7, 4, a, 7);
        break;
    case 1:
        GXSetTevColorIn(stage, c, 8, 9, 15);
        GXSetTevAlphaIn(stage, 7, 7, 7, a);
        break;
    case 2:
        GXSetTevColorIn(stage, c, 12, 8, 15);
        GXSetTevAlphaIn(stage, 7, 4, a, 7);
        break;
    case 3:
        GXSetTevColorIn(stage, 15, 15, 15, 8);
        GXSetTevAlphaIn(stage, 7, 7, 7, 4);
        break;
    case 4:
        GXSetTevColorIn(stage, 15, 15, 15, c);
        GXSetTevAlphaIn(stage, 7, 7, 7, a);
        break;
    default: break;
    }
    // The operation is the same for each mode: plain, unscaled and clamped, written to register 0.
    // An unknown mode keeps the old inputs but still gets this operation.
    GXSetTevColorOp(stage, 0, 0, 0, GX_TRUE, 0);
    GXSetTevAlphaOp(stage, 0, 0, 0, GX_TRUE, 0);
}

void GXSetTevColor(GXTevRegID reg, GXColor color) { set_tev_color_regs(reg, color.r, color.g, color.b, color.a, false); }

void GXSetTevColorS10(GXTevRegID reg, GXColorS10 color) {
    // Components are signed, so they are cut to 11 bits of two's complement: -1 becomes 0x7FF.
    // Without the mask the sign bits would spill over the neighbouring component and the konstant
    // flag.
    set_tev_color_regs(reg, color.r & 0x7FF, color.g & 0x7FF, color.b & 0x7FF, color.a & 0x7FF, false);
}

void GXSetTevKColor(GXTevKColorID reg, GXColor color) { set_tev_color_regs(reg, color.r, color.g, color.b, color.a, true); }

// One tevKsel word serves two stages and also half a swap table. Bits 0-3 are the table, 4-8 and
// 9-13 the even stage's colour and alpha selections, 14-18 and 19-23 the odd stage's. Stage 5 has
// its colour selection at bit 14 of word 2.
void GXSetTevKColorSel(GXTevStageID stage, GXTevKColorSel sel) {
    if (stage > 15) return;
    uint32_t& word = sGXData.tevKsel[stage / 2];
    word = set_field(word, (stage & 1) != 0 ? 14 : 4, 5, sel);
    write_bp(word);
}

void GXSetTevKAlphaSel(GXTevStageID stage, GXTevKAlphaSel sel) {
    if (stage > 15) return;
    uint32_t& word = sGXData.tevKsel[stage / 2];
    word = set_field(word, (stage & 1) != 0 ? 19 : 9, 5, sel);
    write_bp(word);
}

void GXSetTevSwapMode(GXTevStageID stage, GXTevSwapSel rasSel, GXTevSwapSel texSel) {
    if (stage > 15) return;
    uint32_t& word = sGXData.teva[stage];
    word = set_field(word, 0, 2, rasSel);
    word = set_field(word, 2, 2, texSel);
    write_bp(word);
}

// A table spans two neighbouring words, red and green in the first, blue and alpha in the second.
// These are the same words that hold the konstant selections, so a table change also resends the
// selections of four stages, table 1 those of stages 4 to 7.
void GXSetTevSwapModeTable(GXTevSwapSel table, GXTevColorChan red, GXTevColorChan green, GXTevColorChan blue,
                           GXTevColorChan alpha) {
    if (table > 3) return;
    uint32_t& rg = sGXData.tevKsel[2 * table];
    rg = set_field(rg, 0, 2, red);
    rg = set_field(rg, 2, 2, green);
    write_bp(rg);
    uint32_t& ba = sGXData.tevKsel[2 * table + 1];
    ba = set_field(ba, 0, 2, blue);
    ba = set_field(ba, 2, 2, alpha);
    write_bp(ba);
}

void GXSetAlphaCompare(GXCompare comp0, uint8_t ref0, GXAlphaOp op, GXCompare comp1, uint8_t ref1) {
    // Both references, both comparisons and the operator fill this register completely, so no
    // shadow is needed.
    write_bp(0xF3, ref0 | (uint32_t{ref1} << 8) | ((comp0 & 7) << 16) | ((comp1 & 7) << 19) | ((op & 3) << 22));
}

void GXSetZTexture(GXZTexOp, GXTexFmt, uint32_t) {}

void GXSetNumIndStages(uint8_t count) {
    sGXData.genMode = set_field(sGXData.genMode, 16, 3, count & 7u);
    // The count also decides how many iref entries __GXUpdateBPMask looks at, so the mask has to
    // be checked again.
    sGXData.dirtyState |= DirtyBpMask | DirtyGenMode;
}

void GXSetIndTexOrder(GXIndTexStageID stage, GXTexCoordID coord, GXTexMapID map) {
    GXData& d = sGXData;
    // A stage above 3 leaves iref as it was, but the word is still sent and the flags are still
    // raised.
    if (stage < 4) {
        d.iref = set_field(d.iref, 6 * stage, 3, map);
        d.iref = set_field(d.iref, 6 * stage + 3, 3, coord);
    }
    write_bp(d.iref);
    // Both the scale words and the mask of indirectly used maps are computed from iref.
    d.dirtyState |= DirtySuTex | DirtyBpMask;
}

void GXSetIndTexCoordScale(GXIndTexStageID stage, GXIndTexScale s, GXIndTexScale t) {
    if (stage > 3) return;
    uint32_t& word = sGXData.ims[stage / 2];
    // Two stages share a word with eight bits each, S scale in the lower four and T scale above
    // it.
    const unsigned base = (stage & 1) * 8;
    word = set_field(word, base, 4, s & 15);
    word = set_field(word, base + 4, 4, t & 15);
    write_bp(word);
}

// Sends the 2 by 3 matrix one column per register, starting at 3 * id + 3, so matrix 1 uses
// registers 6 to 8.
void GXSetIndTexMtx(GXIndTexMtxID id, const float offset[2][3], int8_t scaleExp) {
    // The biased exponent is split into pairs of bits, lowest first, across the three registers.
    // An exponent of 10 gives 27, sent as 3, 2 and 1.
    const auto s = static_cast<uint32_t>(scaleExp + 17);
    for (uint32_t k = 0; k < 3; ++k) {
        // Fixed point with ten fraction bits in an 11-bit signed field, so the usable range is -1
        // up to just below 1. 0.5 becomes 512 and -0.5 becomes 0x600; anything beyond the range
        // wraps.
        const auto m0 = static_cast<uint32_t>(static_cast<int32_t>(offset[0][k] * 1024.0f)) & 0x7FF;
        const auto m1 = static_cast<uint32_t>(static_cast<int32_t>(offset[1][k] * 1024.0f)) & 0x7FF;
        write_bp(3 * id + 3 + k, m0 | (m1 << 11) | (((s >> (2 * k)) & 3) << 22));
    }
}

// All the indirect presets below end here. The word has a register of its own per stage and is
// built whole from the arguments, so each call replaces the stage's earlier indirect setup
// completely.
void GXSetTevIndirect(GXTevStageID stage, GXIndTexStageID indStage, GXIndTexFormat format, GXIndTexBiasSel bias,
                      GXIndTexMtxID matrix, GXIndTexWrap wrapS, GXIndTexWrap wrapT, GXBool addPrev, GXBool utcLod,
                      GXIndTexAlphaSel alphaSel) {
    if (stage > 15) return;
    write_bp(0x10 + stage, (indStage & 3) | ((format & 3) << 2) | ((bias & 7) << 4) | ((alphaSel & 3) << 7) |
                               ((matrix & 15) << 9) | ((wrapS & 7) << 13) | ((wrapT & 7) << 16) |
                               ((utcLod & 1u) << 19) | ((addPrev & 1u) << 20));
}

// All fields zero, which removes an indirect setup left on the stage by an earlier call.
void GXSetTevDirect(GXTevStageID stage) { GXSetTevIndirect(stage, 0, 0, 0, 0, 0, 0, GX_FALSE, GX_FALSE, 0); }

void GXSetTevIndWarp(GXTevStageID stage, GXIndTexStageID indStage, GXBool signedOffset, GXBool replaceMode,
                     GXIndTexMtxID matrix) {
    const uint32_t wrap = replaceMode ? 6 : 0;
    GXSetTevIndirect(stage, indStage, 0, signedOffset ? 7 : 0, matrix, wrap, wrap, GX_FALSE, GX_FALSE, 0);
}

void GXSetTevIndRepeat(GXTevStageID stage) { GXSetTevIndirect(stage, 0, 0, 0, 0, 6, 6, GX_TRUE, GX_FALSE, 0); }

void GXSetTevIndBumpXYZ(GXTevStageID stage, GXIndTexStageID indStage, GXIndTexMtxID matrix) {
    GXSetTevIndirect(stage, indStage, 0, 7, matrix, 0, 0, GX_FALSE, GX_FALSE, 0);
}

// Uses three stages in a row: the first applies the S matrix, the second adds the T matrix to that
// result, and the third adds the sum to its own coordinate. Near the end of the range
// GXSetTevIndirect drops the stages above 15, so the start must be 13 or lower.
void GXSetTevIndBumpST(GXTevStageID stage, GXIndTexStageID indStage, GXIndTexMtxID matrix) {
    // Matrices 1-3 have S forms at 5-7 and T forms at 9-11, so matrix 2 becomes 6 and 10. Any
    // other id selects matrix 0.
    const bool known = matrix >= 1 && matrix <= 3;
    const uint32_t s = known ? matrix + 4 : 0;
    const uint32_t t = known ? matrix + 8 : 0;
    GXSetTevIndirect(stage, indStage, 0, 7, s, 6, 6, GX_FALSE, GX_FALSE, 0);
    GXSetTevIndirect(stage + 1, indStage, 0, 7, t, 6, 6, GX_TRUE, GX_FALSE, 0);
    GXSetTevIndirect(stage + 2, indStage, 0, 0, 0, 0, 0, GX_TRUE, GX_FALSE, 0);
}

void GXSetTevIndTile(GXTevStageID stage, GXIndTexStageID indStage, uint16_t tileSizeS, uint16_t tileSizeT,
                     uint16_t tileSpacingS, uint16_t tileSpacingT, GXIndTexFormat format, GXIndTexMtxID matrix,
                     GXIndTexBiasSel bias, GXIndTexAlphaSel alphaSel) {
    // Dividing by 1024 cancels the multiplication in GXSetIndTexMtx: a spacing of 64 becomes
    // 0.0625 and is stored as 64 again. The matrix is overwritten on each call, so tiling stages
    // with different spacings need different ids.
    const float m[2][3] = {{tileSpacingS / 1024.0f, 0.0f, 0.0f}, {0.0f, tileSpacingT / 1024.0f, 0.0f}};
    GXSetIndTexMtx(matrix, m, 10);
    GXSetTevIndirect(stage, indStage, format, bias, matrix, tile_wrap(tileSizeS), tile_wrap(tileSizeT), GX_FALSE,
                     GX_TRUE, alphaSel);
}

// Collects the maps read by the active indirect stages as one bit each: maps 1 and 3 give 0x0A. It
// reads genMode and iref, so it must run after those shadows are up to date.
void __GXUpdateBPMask(void) {
    GXData& d = sGXData;
    const uint32_t stages = std::min<uint32_t>((d.genMode >> 16) & 7, 4);
    uint32_t mask = 0;
    for (uint32_t i = 0; i < stages; ++i) mask |= 1u << ((d.iref >> (6 * i)) & 7);
    // An unchanged mask is not sent again.
    if ((d.bpMask & 0xFF) == mask) return;
    d.bpMask = set_field(d.bpMask, 0, 8, mask);
    write_bp(d.bpMask);
}

// Resends the current mask word without changing it.
void __GXFlushTextureState(void) { write_bp(sGXData.bpMask); }

void GXSetFog(GXFogType type, float startz, float endz, float nearz, float farz, GXColor color) {
    float a = 0.0f;
    float c = 0.0f;
    uint32_t magnitude = 0;
    uint32_t shift = 0;
    // Equal start and end, or equal near and far, would divide by zero below. The coefficients
    // then stay at their defaults, with a and c at 0.
    const bool ranged = endz != startz && farz != nearz;
    // Type bit 3 selects the projection. Without it, depth is not linear in distance and the curve
    // needs the extra b term; with it, a and c suffice and the magnitude and shift stay 0.
    if ((type & 8) == 0) {
        float b = 0.5f;
        int n = 0;
        float bigA = 0.0f;
        if (ranged) {
            b = farz / (farz - nearz);
            bigA = nearz * farz / ((endz - startz) * (farz - nearz));
            c = startz / (endz - startz);
            // Brings b into 0.5 to 1 and counts the halvings in n, since the register takes a
            // fraction and a shift. With near 1 and far 100, b is about 1.01, is halved once to
            // 0.505, and the shift becomes 2.
            while (b > 1.0f) {
                b *= 0.5f;
                ++n;
            }
            // The b > 0 test ends the loop for a far plane of 0, where doubling would never reach
            // 0.5.
            while (b > 0.0f && b < 0.5f) {
                b *= 2.0f;
                --n;
            }
        }
        // a is divided by the same power of two that the shift stands for, so both terms keep
        // their ratio.
        a = bigA / std::exp2(static_cast<float>(n + 1));
        magnitude = static_cast<uint32_t>(static_cast<int64_t>(b * 8388638.0f)) & 0xFFFFFF;
        shift = static_cast<uint32_t>(n + 1) & 31;
    } else if (ranged) {
        a = (farz - nearz) / (endz - startz);
        c = (startz - nearz) / (endz - startz);
    }
    // Dropping 12 bits of the float leaves 20: sign, the full exponent and 11 mantissa bits. c is
    // cut the same way so that the projection and type bits fit above it.
    write_bp(0xEE, std::bit_cast<uint32_t>(a) >> 12);
    write_bp(0xEF, magnitude);
    write_bp(0xF0, shift);
    write_bp(0xF1, (std::bit_cast<uint32_t>(c) >> 12) | ((type & 8) << 17) | ((type & 7) << 21));
    GXSetFogColor(color);
}

void GXSetFogColor(GXColor color) {
    write_bp(0xF2, (uint32_t{color.r} << 16) | (uint32_t{color.g} << 8) | color.b);
}

void GXSetFogRangeAdj(GXBool enable, uint16_t center, const GXFogAdjTable* table) {
    // The table is sent before the register that enables it, two 12-bit entries per register. A
    // null table counts as disabled.
    if (enable && table != nullptr) {
        for (uint32_t k = 0; k < 5; ++k) {
            write_bp(0xE9 + k, (table->r[2 * k] & 0xFFFu) | ((table->r[2 * k + 1] & 0xFFFu) << 12));
        }
        write_bp(0xE8, ((center + 342u) & 0x3FF) | 0x400);
    } else {
        write_bp(0xE8, (center + 342u) & 0x3FF);
    }
}

void GXSetBlendMode(GXBlendMode type, GXBlendFactor src, GXBlendFactor dst, GXLogicOp op) {
    uint32_t& word = sGXData.cmode0;
    // Type 3 sets both the blend bit and the subtract bit, type 2 only the logic bit. Factors and
    // logic operation are stored in any mode, and bits 2-4 stay as GXSetDither, GXSetColorUpdate
    // and GXSetAlphaUpdate left them.
    word = set_field(word, 0, 1, type == 1 || type == 3);
    word = set_field(word, 1, 1, type == 2);
    word = set_field(word, 11, 1, type == 3);
    word = set_field(word, 8, 3, src & 7);
    word = set_field(word, 5, 3, dst & 7);
    word = set_field(word, 12, 4, op & 15);
    write_blend();
}

void GXSetColorUpdate(GXBool enable) {
    sGXData.cmode0 = set_field(sGXData.cmode0, 3, 1, enable != 0);
    write_blend();
}

void GXSetAlphaUpdate(GXBool enable) {
    sGXData.cmode0 = set_field(sGXData.cmode0, 4, 1, enable != 0);
    write_blend();
}

void GXSetDither(GXBool enable) {
    sGXData.cmode0 = set_field(sGXData.cmode0, 2, 1, enable != 0);
    write_blend();
}

void GXSetZMode(GXBool compare, GXCompare func, GXBool update) {
    uint32_t& word = sGXData.zmode;
    word = set_field(word, 0, 1, compare != 0);
    word = set_field(word, 1, 3, func);
    word = set_field(word, 4, 1, update != 0);
    write_bp(word);
}

void GXSetZCompLoc(GXBool beforeTex) {
    // Bit 6 shares this word with the pixel and depth formats in bits 0-5.
    sGXData.peCtrl = set_field(sGXData.peCtrl, 6, 1, beforeTex != 0);
    write_bp(sGXData.peCtrl);
}

void GXSetDstAlpha(GXBool enable, uint8_t alpha) {
    uint32_t& word = sGXData.cmode1;
    word = set_field(word, 0, 8, alpha);
    word = set_field(word, 8, 1, enable != 0);
    write_bp(word);
}

void GXSetPixelFmt(GXPixelFmt pixelFmt, GXZFmt16 zFmt) {
    uint32_t hw = 0;
    // Formats 4, 5 and 6 share hardware code 4 and are told apart by a second field in cmode1.
    if (pixelFmt <= 3) hw = pixelFmt;
    else if (pixelFmt <= 6) hw = 4;
    else if (pixelFmt == 7) hw = 5;
    else Log.fatal("GXSetPixelFmt: unsupported pixel format {}", pixelFmt);
    GXData& d = sGXData;
    const uint32_t word = set_field(set_field(d.peCtrl, 0, 3, hw), 3, 3, zFmt & 7);
    if (word != d.peCtrl) {
        d.peCtrl = word;
        write_bp(word);
        // Only format 2 sets this genMode bit. It has a hardware code of its own, so a switch to
        // or from it always changes the control word and reaches this line.
        d.genMode = set_field(d.genMode, 9, 1, pixelFmt == 2);
        d.dirtyState |= DirtyGenMode;
    }
    // Kept outside the change test: going from format 4 to 5 leaves the control word as it was and
    // only this field moves, from 0 to 1.
    if (pixelFmt >= 4 && pixelFmt <= 6) {
        d.cmode1 = set_field(d.cmode1, 9, 2, pixelFmt & 3);
        write_bp(d.cmode1);
    }
}

void GXPokeAlphaRead(GXAlphaReadMode mode) { sGXData.alphaRead = mode; }

}  // extern "C"
