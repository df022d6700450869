// The BP, CP and XF register handlers and XF memory.
#include "kiln/gx/command_processor.h"
#include "kiln/gx/efb_copy.h"
#include "kiln/gx/gx.h"

#include "kiln/core/log.h"

#include <array>
#include <bit>
#include <cmath>

namespace kiln::gx {
namespace {

constexpr Module Log{"kiln::gx::fifo"};

using Handler = void (*)(uint32_t reg, uint32_t value);

// One slot of a dispatch table. A null handler is valid: the dispatchers still keep the value in
// their shadow copy and only skip the call.
struct RegEntry {
    Handler handler = nullptr;
    // Dirty flags raised whenever a write to the register takes effect. A handler may raise more
    // of its own when the effect depends on what changed.
    uint8_t dirty = 0;
    // Set for registers whose write is an action rather than a value, so that an equal value
    // written twice still runs the handler twice.
    bool always = false;
};

// The field must be narrower than 32 bits, since a shift by the full width of the type is
// undefined.
constexpr uint32_t bits(uint32_t value, unsigned first, unsigned count) {
    return (value >> first) & ((1u << count) - 1);
}

// Sign-extends a two's complement field by flipping its sign bit and subtracting it again. For 11
// bits, 0x7FF becomes 0x3FF - 0x400 = -1 and 0x3FF stays 1023.
constexpr int32_t signed_bits(uint32_t value, unsigned first, unsigned count) {
    const uint32_t raw = bits(value, first, count);
    const uint32_t sign = 1u << (count - 1);
    return static_cast<int32_t>(raw ^ sign) - static_cast<int32_t>(sign);
}

// Masks to one byte itself, so rgba8 can pass a shifted word without cutting off the upper bits
// first.
float unorm8(uint32_t value) { return static_cast<float>(value & 0xFF) / 255.0f; }

GXState& gx() { return g_gxState; }

// ---- BP --------------------------------------------------------------------------------------------------------

void bp_gen_mode(uint32_t, uint32_t v) {
    // Raw values 1 and 2 change places between the register and the GX cull enumeration; 0 and 3
    // are the same in both.
    static constexpr int32_t kCull[4] = {0, 2, 1, 3};
    GXState& s = gx();
    s.numTexGens = static_cast<uint8_t>(bits(v, 0, 4));
    s.numChans = static_cast<uint8_t>(bits(v, 4, 3));
    // The field holds the count less one, so 0 means one stage and 15 means sixteen.
    s.numTevStages = static_cast<uint8_t>(bits(v, 10, 4) + 1);
    s.cullMode = kCull[bits(v, 14, 2)];
    s.numIndStages = static_cast<uint8_t>(bits(v, 16, 3));
    s.depthFreeze = static_cast<uint8_t>(bits(v, 19, 1));
    // XF sets the same counts; its next write must apply even when equal to its last one.
    s.xfWritten.reset(0x09);
    // xfWritten counts from 0x1000, so these two bits stand for registers 0x1009 and 0x103F.
    // xf_num_chans and xf_num_texgens do the same in the other direction by resetting BP register
    // 0x00.
    s.xfWritten.reset(0x3F);
}

// The value is already in the BP shadow when this runs, so there is nothing left to do.
void bp_unhandled(uint32_t, uint32_t) {}

// Three registers make one matrix, each holding one column as two signed 11-bit fractions.
// Register 0x0A gives (0x0A - 0x06) / 3 = 1 and remainder 1: the middle column of the second
// matrix.
void bp_ind_mtx(uint32_t reg, uint32_t v) {
    IndMtx& m = gx().indMtxs[(reg - 0x06) / 3];
    const uint32_t w = (reg - 0x06) % 3;
    m.mtx[w][0] = static_cast<float>(signed_bits(v, 0, 11)) / 1024.0f;
    m.mtx[w][1] = static_cast<float>(signed_bits(v, 11, 11)) / 1024.0f;
    // Two scale bits per register: the three registers together give the 6-bit scale.
    const unsigned shift = 2 * w;
    m.scaleBits = static_cast<uint8_t>((m.scaleBits & ~(3u << shift)) | (bits(v, 22, 2) << shift));
    // Worked out again on every write, so it mixes new and old scale bits until all three
    // registers have arrived. Pairs of 1, 0 and 1 make 1 + 0 + 16 = 17, which is exponent 0 and
    // leaves the matrix unscaled.
    m.scaleExp = static_cast<int8_t>(static_cast<int32_t>(m.scaleBits) - 17);
}

void bp_tev_ind(uint32_t reg, uint32_t v) {
    TevStage& t = gx().tevStages[reg - 0x10];
    t.indStage = static_cast<int32_t>(bits(v, 0, 2));
    t.indFormat = static_cast<int32_t>(bits(v, 2, 2));
    t.indBias = static_cast<int32_t>(bits(v, 4, 3));
    t.indAlphaSel = static_cast<int32_t>(bits(v, 7, 2));
    t.indMtx = static_cast<int32_t>(bits(v, 9, 4));
    t.indWrapS = static_cast<int32_t>(bits(v, 13, 3));
    t.indWrapT = static_cast<int32_t>(bits(v, 16, 3));
    t.indUtcLod = static_cast<uint8_t>(bits(v, 19, 1));
    t.indAddPrev = static_cast<uint8_t>(bits(v, 20, 1));
}

// Serves registers 0x20, 0x21 and 0x59 and reads all three from the shadow instead of its
// argument. This works in any order of writes because handle_bp stores the new value before it
// calls the handler.
void bp_scissor(uint32_t, uint32_t) {
    const GXState& s = gx();
    const uint32_t tl = s.bpRegs[0x20];
    const uint32_t br = s.bpRegs[0x21];
    const uint32_t offset = s.bpRegs[0x59];
    const int32_t left = static_cast<int32_t>(bits(tl, 12, 11));
    const int32_t top = static_cast<int32_t>(bits(tl, 0, 11));
    // The right and bottom edges are inclusive: left 10 and right 649 give a width of 640. While
    // only one corner has been updated the difference can be negative, which is why the sizes are
    // clamped to zero below.
    const int32_t width = static_cast<int32_t>(bits(br, 12, 11)) - left + 1;
    const int32_t height = static_cast<int32_t>(bits(br, 0, 11)) - top + 1;
    set_logical_scissor({left + 2 * signed_bits(offset, 0, 9), top + 2 * signed_bits(offset, 10, 9),
                         width < 0 ? 0 : width, height < 0 ? 0 : height});
}

void bp_line_point_size(uint32_t, uint32_t v) {
    GXState& s = gx();
    s.lineWidth = static_cast<uint8_t>(bits(v, 0, 8));
    s.pointSize = static_cast<uint8_t>(bits(v, 8, 8));
    s.lineTexOffset = bits(v, 16, 3);
    s.pointTexOffset = bits(v, 19, 3);
    s.lineHalfAspect = static_cast<uint8_t>(bits(v, 22, 1));
}

// Each register serves two neighbouring indirect stages: 0x25 holds stages 0 and 1, 0x26 holds
// stages 2 and 3.
void bp_ind_scale(uint32_t reg, uint32_t v) {
    const uint32_t k = reg - 0x25;
    IndStage& a = gx().indStages[2 * k];
    IndStage& b = gx().indStages[2 * k + 1];
    a.scaleS = static_cast<int32_t>(bits(v, 0, 4));
    a.scaleT = static_cast<int32_t>(bits(v, 4, 4));
    b.scaleS = static_cast<int32_t>(bits(v, 8, 4));
    b.scaleT = static_cast<int32_t>(bits(v, 12, 4));
}

void bp_ind_ref(uint32_t, uint32_t v) {
    for (unsigned i = 0; i < 4; ++i) {
        IndStage& stage = gx().indStages[i];
        stage.texMapId = static_cast<int32_t>(bits(v, 6 * i, 3));
        stage.texCoordId = static_cast<int32_t>(bits(v, 6 * i + 3, 3));
    }
}

// Each register describes two TEV stages in halves of 12 bits, so 0x29 fills stages 2 and 3.
void bp_tref(uint32_t reg, uint32_t v) {
    static constexpr int32_t kChannel[8] = {GX_COLOR0A0, GX_COLOR1A1, GX_COLOR0A0,   GX_COLOR1A1,
                                            GX_COLOR0A0, GX_ALPHA_BUMP, GX_ALPHA_BUMPN, GX_COLOR_ZERO};
    const uint32_t k = reg - 0x28;
    for (unsigned half = 0; half < 2; ++half) {
        TevStage& t = gx().tevStages[2 * k + half];
        const unsigned base = 12 * half;
        // The enable bit decides whether the map number counts at all; 255 marks a stage without a
        // texture, since 0 is a real map. The coordinate and channel are decoded either way.
        t.texMapId = bits(v, base + 6, 1) != 0 ? static_cast<int32_t>(bits(v, base, 3)) : 255;
        t.texCoordId = static_cast<int32_t>(bits(v, base + 3, 3));
        t.channelId = kChannel[bits(v, base + 7, 3)];
    }
}

// Even registers carry S and odd ones T of the same coordinate. The line and point offset flags
// come only with the S half, so a write to the T half must leave them alone.
void bp_su_scale(uint32_t reg, uint32_t v) {
    TexCoordScale& t = gx().texCoordScales[(reg - 0x30) / 2];
    if ((reg & 1) == 0) {
        t.scaleS = static_cast<uint16_t>(bits(v, 0, 16));
        t.biasS = static_cast<uint8_t>(bits(v, 16, 1));
        t.cylWrapS = static_cast<uint8_t>(bits(v, 17, 1));
        t.lineOffset = static_cast<uint8_t>(bits(v, 18, 1));
        t.pointOffset = static_cast<uint8_t>(bits(v, 19, 1));
    } else {
        t.scaleT = static_cast<uint16_t>(bits(v, 0, 16));
        t.biasT = static_cast<uint8_t>(bits(v, 16, 1));
        t.cylWrapT = static_cast<uint8_t>(bits(v, 17, 1));
    }
}

void bp_z_mode(uint32_t, uint32_t v) {
    GXState& s = gx();
    s.depthTest = static_cast<uint8_t>(bits(v, 0, 1));
    s.depthFunc = static_cast<int32_t>(bits(v, 1, 3));
    s.depthWrite = static_cast<uint8_t>(bits(v, 4, 1));
}

void bp_cmode0(uint32_t, uint32_t v) {
    GXState& s = gx();
    s.colorUpdate = static_cast<uint8_t>(bits(v, 3, 1));
    s.alphaUpdate = static_cast<uint8_t>(bits(v, 4, 1));
    s.blendDstFactor = static_cast<int32_t>(bits(v, 5, 3));
    s.blendSrcFactor = static_cast<int32_t>(bits(v, 8, 3));
    s.logicOp = static_cast<int32_t>(bits(v, 12, 4));
    // The three enable bits collapse into one mode by priority: bit 11 beats bit 0, which beats
    // bit 1. A word with bits 0 and 1 both set therefore gives mode 1.
    if (bits(v, 11, 1) != 0) s.blendMode = 3;
    else if (bits(v, 0, 1) != 0) s.blendMode = 1;
    else if (bits(v, 1, 1) != 0) s.blendMode = 2;
    else s.blendMode = 0;
}

void bp_cmode1(uint32_t, uint32_t v) {
    GXState& s = gx();
    // -1 means that the constant alpha is off, as 0 is a usable alpha value.
    s.dstAlpha = bits(v, 8, 1) != 0 ? static_cast<int32_t>(bits(v, 0, 8)) : -1;
    // The pixel format depends on registers 0x42 and 0x43 together. This handler and bp_pe_ctrl
    // each decode it anew from their own new value and the shadow of the other, so the order of
    // the two writes does not matter.
    s.pixelFormat = decode_pixel_fmt(s.bpRegs[0x43], v);
}

void bp_pe_ctrl(uint32_t, uint32_t v) {
    GXState& s = gx();
    s.pixelFormat = decode_pixel_fmt(v, s.bpRegs[0x42]);
    s.zFormat = static_cast<int32_t>(bits(v, 3, 3));
    s.zCompLoc = static_cast<uint8_t>(bits(v, 6, 1));
}

// The clear colour is split over two registers: red and alpha arrive here, blue and green in
// bp_clear_bg. Both must be written before the copy command that clears with them.
void bp_clear_ra(uint32_t, uint32_t v) {
    gx().clearColor[0] = unorm8(bits(v, 0, 8));
    gx().clearColor[3] = unorm8(bits(v, 8, 8));
}

void bp_clear_bg(uint32_t, uint32_t v) {
    gx().clearColor[2] = unorm8(bits(v, 0, 8));
    gx().clearColor[1] = unorm8(bits(v, 8, 8));
}

void bp_clear_depth(uint32_t, uint32_t v) { gx().clearDepth = bits(v, 0, 24); }

// Runs the copy at once with the state as it stands at this point of the stream, so the
// destination and clear values must be set beforehand. Bit 14 chooses the display copy, which
// takes no destination here.
void bp_efb_copy(uint32_t, uint32_t v) {
    const bool clear = bits(v, 11, 1) != 0;
    if (bits(v, 14, 1) != 0) copy_disp(clear);
    else copy_tex(reinterpret_cast<const void*>(static_cast<uintptr_t>(gx().copyDest)), clear);
}

void bp_tlut_load(uint32_t, uint32_t v) {
    const uint32_t slot = bits(v, 0, 10);
    // The slot comes straight from the stream and its ten bits reach 1023, so it is checked
    // against the table before use.
    if (slot >= gx().tluts.size()) return;
    GXTlutObj_& tlut = gx().tluts[slot];
    // The address was left in the shadow by an earlier write to 0x64, which has no handler of its
    // own. That write must come first, and the word keeps the register number in its top byte.
    tlut.tmemAddr = gx().bpRegs[0x64];
    // The field holds the count less one: 0 gives 1 entry and 1023 gives 1024.
    tlut.entries = static_cast<uint16_t>(bits(v, 10, 10) + 1);
}

// The low two bits choose the map within a bank of four, and the bank at 0xA0 holds maps 4 to 7.
// Register 0xA9 gives 1 + 4 = map 5, and 0xA9 & 0x1C = 0x08 selects image0.
void bp_tex(uint32_t reg, uint32_t v) {
    GXTexObj_& map = gx().texMaps[(reg & 3) + (reg >= 0xA0 ? 4 : 0)];
    switch (reg & 0x1C) {
    case 0x00: map.mode0 = v; break;
    case 0x04: map.mode1 = v; break;
    case 0x08:
        map.image0 = v;
        // The size and format kept beside the raw words are cleared, so that those of the previous
        // texture do not outlive the new image0.
        map.width = 0;
        map.height = 0;
        map.format = 0xFFFFFFFF;
        break;
    case 0x14: map.image3 = v; break;
    default: break;
    }
}

void decode_tev_op(TevOp& op, uint32_t v) {
    op.clamp = static_cast<uint8_t>(bits(v, 19, 1));
    op.outReg = static_cast<int32_t>(bits(v, 22, 2));
    const uint32_t bias = bits(v, 16, 2);
    const uint32_t scale = bits(v, 20, 2);
    const uint32_t sub = bits(v, 18, 1);
    // A bias of 3 is no bias but the mark of a compare operation. The scale and subtract bits then
    // choose the comparison: scale 1 and sub 1 give 8 + 2 + 1 = 11. Bias and scale are zeroed
    // because their bits have been used up.
    if (bias == 3) {
        op.op = static_cast<int32_t>(8 + 2 * scale + sub);
        op.bias = 0;
        op.scale = 0;
    } else {
        op.op = static_cast<int32_t>(sub);
        op.bias = static_cast<int32_t>(bias);
        op.scale = static_cast<int32_t>(scale);
    }
}

// Colour and alpha registers alternate from 0xC0, so a stage's colour word is at 0xC0 + 2 * stage
// and its alpha word one above.
void bp_tev_color(uint32_t reg, uint32_t v) {
    TevStage& t = gx().tevStages[(reg - 0xC0) / 2];
    t.colorD = static_cast<int32_t>(bits(v, 0, 4));
    t.colorC = static_cast<int32_t>(bits(v, 4, 4));
    t.colorB = static_cast<int32_t>(bits(v, 8, 4));
    t.colorA = static_cast<int32_t>(bits(v, 12, 4));
    decode_tev_op(t.colorOp, v);
}

// Besides the alpha inputs this word holds both swap table choices of the stage, also the ones
// that apply to its colour.
void bp_tev_alpha(uint32_t reg, uint32_t v) {
    TevStage& t = gx().tevStages[(reg - 0xC1) / 2];
    t.rasSwap = static_cast<int32_t>(bits(v, 0, 2));
    t.texSwap = static_cast<int32_t>(bits(v, 2, 2));
    t.alphaD = static_cast<int32_t>(bits(v, 4, 3));
    t.alphaC = static_cast<int32_t>(bits(v, 7, 3));
    t.alphaB = static_cast<int32_t>(bits(v, 10, 3));
    t.alphaA = static_cast<int32_t>(bits(v, 13, 3));
    decode_tev_op(t.alphaOp, v);
}

// The constant colours and the TEV colour registers share these addresses, and bit 23 tells them
// apart. Since that bit is part of the shadowed word, writing the same numbers first to one and
// then to the other still counts as a change.
void bp_tev_reg(uint32_t reg, uint32_t v) {
    const uint32_t n = (reg - 0xE0) / 2;
    const bool konst = bits(v, 23, 1) != 0;
    Vec4& colour = konst ? gx().kColors[n] : gx().colorRegs[n];
    // Constants are unsigned 8-bit values, registers signed 11-bit ones. The latter can leave the
    // range 0 to 1: -255 becomes -1.0 and 1020 becomes 4.0.
    const float low = konst ? static_cast<float>(bits(v, 0, 8)) : static_cast<float>(signed_bits(v, 0, 11));
    const float high = konst ? static_cast<float>(bits(v, 12, 8)) : static_cast<float>(signed_bits(v, 12, 11));
    if ((reg & 1) == 0) {
        colour[0] = low / 255.0f;
        colour[3] = high / 255.0f;
    } else {
        colour[2] = low / 255.0f;
        colour[1] = high / 255.0f;
    }
}

void bp_fog_range_base(uint32_t, uint32_t v) {
    GXState& s = gx();
    s.fogRangeCenter = static_cast<int16_t>(static_cast<int32_t>(bits(v, 0, 10)) - 342);
    const auto enabled = static_cast<uint8_t>(bits(v, 10, 1));
    // The table marks only uniforms for this register. Switching the range adjustment on or off
    // needs the pipeline flag as well, so the old state is compared before it is overwritten.
    if (enabled != s.fogRangeEnabled) s.dirtyFlags |= DirtyPipeline;
    s.fogRangeEnabled = enabled;
}

// Each of the five registers holds two 12-bit factors, the lower one first: 0xEA fills entries 2
// and 3.
void bp_fog_range_k(uint32_t reg, uint32_t v) {
    const uint32_t k = reg - 0xE9;
    gx().fogRangeK[2 * k] = static_cast<uint16_t>(bits(v, 0, 12));
    gx().fogRangeK[2 * k + 1] = static_cast<uint16_t>(bits(v, 12, 12));
}

// Fog A depends on its own word, on the exponent in fogParam2 and on the fog type. Handlers that
// change one of these call this again, so the result does not depend on the order of the writes.
void update_fog_a() {
    GXState& s = gx();
    // The 20-bit register value is the upper part of a 32-bit float. The shift restores its place
    // and also pushes out the register number: 0x3F800 becomes 0x3F800000, which is 1.0.
    const float a = std::bit_cast<float>(s.fogParam0 << 12);
    // With bit 3 of the type set the value is used as it is. Otherwise it is scaled by a power of
    // two: 1.0 with exponent 3 gives 8.0.
    s.fogA = (s.fogType & 8) != 0 ? a : std::ldexp(a, static_cast<int>(bits(s.fogParam2, 0, 5)));
}

void update_fog_b() {
    GXState& s = gx();
    const float magnitude = static_cast<float>(bits(s.fogParam1, 0, 24)) / 8388638.0f;
    // The exponent is one less than the field, so a field of 1 leaves the magnitude as it is and a
    // field of 0 halves it.
    s.fogB = std::ldexp(magnitude, static_cast<int>(bits(s.fogParam2, 0, 5)) - 1);
}

void bp_fog0(uint32_t, uint32_t v) {
    gx().fogParam0 = v;
    update_fog_a();
}

void bp_fog1(uint32_t, uint32_t v) {
    gx().fogParam1 = v;
    update_fog_b();
}

// The exponent is shared by A and B, so both have to be worked out again.
void bp_fog2(uint32_t, uint32_t v) {
    gx().fogParam2 = v;
    update_fog_a();
    update_fog_b();
}

void bp_fog3(uint32_t, uint32_t v) {
    GXState& s = gx();
    // Bit 20 becomes bit 3 of the type, above the three bits from 21 up. It must be stored before
    // update_fog_a, which tests that bit.
    s.fogType = static_cast<int32_t>(bits(v, 21, 3) + 8 * bits(v, 20, 1));
    update_fog_a();
    s.fogC = std::bit_cast<float>(v << 12);
}

void bp_fog_color(uint32_t, uint32_t v) {
    gx().fogColor = {unorm8(bits(v, 16, 8)), unorm8(bits(v, 8, 8)), unorm8(bits(v, 0, 8)), 1.0f};
}

void bp_alpha_compare(uint32_t, uint32_t v) {
    AlphaCompare& a = gx().alphaCompare;
    a.ref0 = static_cast<int32_t>(bits(v, 0, 8));
    a.ref1 = static_cast<int32_t>(bits(v, 8, 8));
    a.comp0 = static_cast<int32_t>(bits(v, 16, 3));
    a.comp1 = static_cast<int32_t>(bits(v, 19, 3));
    a.op = static_cast<int32_t>(bits(v, 22, 2));
}

// One register serves two purposes with different indexing. Its low bits hold half a swap table,
// with two registers to a table, and the rest hold the constant selections of two stages. For
// 0xF9, k is 3: blue and alpha of table 1, and stages 6 and 7.
void bp_ksel(uint32_t reg, uint32_t v) {
    const uint32_t k = reg - 0xF6;
    SwapTable& swap = gx().tevSwapTable[k / 2];
    if ((k & 1) == 0) {
        swap.red = static_cast<int32_t>(bits(v, 0, 2));
        swap.green = static_cast<int32_t>(bits(v, 2, 2));
    } else {
        swap.blue = static_cast<int32_t>(bits(v, 0, 2));
        swap.alpha = static_cast<int32_t>(bits(v, 2, 2));
    }
    TevStage& a = gx().tevStages[2 * k];
    TevStage& b = gx().tevStages[2 * k + 1];
    a.kcSel = static_cast<int32_t>(bits(v, 4, 5));
    a.kaSel = static_cast<int32_t>(bits(v, 9, 5));
    b.kcSel = static_cast<int32_t>(bits(v, 14, 5));
    b.kaSel = static_cast<int32_t>(bits(v, 19, 5));
}

constexpr std::array<RegEntry, 256> make_bp_table() {
    // Registers 0x52 and 0x65 are entered with always set, because an equal copy or palette load
    // must be carried out again. Registers left out, such as 0x64, keep a null handler and raise
    // no flags, but their values are shadowed all the same.
    std::array<RegEntry, 256> t{};
    auto set = [&t](uint32_t first, uint32_t last, Handler handler, uint8_t dirty, bool always = false) {
        for (uint32_t r = first; r <= last; ++r) t[r] = {handler, dirty, always};
    };
    set(0x00, 0x00, bp_gen_mode, DirtyPipeline);
    set(0x01, 0x05, bp_unhandled, 0);
    set(0x06, 0x0E, bp_ind_mtx, DirtyUniforms);
    set(0x10, 0x1F, bp_tev_ind, DirtyPipeline);
    set(0x20, 0x21, bp_scissor, 0);
    set(0x22, 0x22, bp_line_point_size, DirtyUniforms);
    set(0x23, 0x24, bp_unhandled, 0);
    set(0x25, 0x26, bp_ind_scale, DirtyPipeline);
    set(0x27, 0x27, bp_ind_ref, DirtyPipeline);
    set(0x28, 0x2F, bp_tref, DirtyPipeline);
    set(0x30, 0x3F, bp_su_scale, DirtyUniforms);
    set(0x40, 0x40, bp_z_mode, DirtyPipeline);
    set(0x41, 0x41, bp_cmode0, DirtyPipeline);
    set(0x42, 0x42, bp_cmode1, DirtyPipeline);
    set(0x43, 0x43, bp_pe_ctrl, DirtyPipeline);
    set(0x44, 0x4E, bp_unhandled, 0);
    set(0x4F, 0x4F, bp_clear_ra, 0);
    set(0x50, 0x50, bp_clear_bg, 0);
    set(0x51, 0x51, bp_clear_depth, 0);
    set(0x52, 0x52, bp_efb_copy, 0, true);
    set(0x53, 0x58, bp_unhandled, 0);
    set(0x59, 0x59, bp_scissor, 0);
    set(0x5A, 0x63, bp_unhandled, 0);
    set(0x65, 0x65, bp_tlut_load, DirtyTextures, true);
    set(0x66, 0x7F, bp_unhandled, 0);
    set(0x80, 0x8B, bp_tex, DirtyTextures);
    set(0x94, 0x97, bp_tex, DirtyTextures);
    set(0x9C, 0x9F, bp_unhandled, 0);
    set(0xA0, 0xAB, bp_tex, DirtyTextures);
    set(0xB4, 0xB7, bp_tex, DirtyTextures);
    set(0xBC, 0xBF, bp_unhandled, 0);
    for (uint32_t r = 0xC0; r <= 0xDF; r += 2) {
        t[r] = {bp_tev_color, DirtyPipeline, false};
        t[r + 1] = {bp_tev_alpha, DirtyPipeline, false};
    }
    set(0xE0, 0xE7, bp_tev_reg, DirtyUniforms);
    set(0xE8, 0xE8, bp_fog_range_base, DirtyUniforms);
    set(0xE9, 0xED, bp_fog_range_k, DirtyUniforms);
    set(0xEE, 0xEE, bp_fog0, DirtyUniforms);
    set(0xEF, 0xEF, bp_fog1, DirtyUniforms);
    set(0xF0, 0xF0, bp_fog2, DirtyUniforms);
    set(0xF1, 0xF1, bp_fog3, DirtyPipeline | DirtyUniforms);
    set(0xF2, 0xF2, bp_fog_color, DirtyUniforms);
    set(0xF3, 0xF3, bp_alpha_compare, DirtyPipeline);
    set(0xF4, 0xF5, bp_unhandled, 0);
    set(0xF6, 0xFD, bp_ksel, DirtyPipeline);
    set(0xFE, 0xFF, bp_unhandled, 0);
    return t;
}

constexpr std::array<RegEntry, 256> kBpRegs = make_bp_table();

// ---- CP --------------------------------------------------------------------------------------------------------

void cp_mtx_index(uint32_t, uint32_t v) {
    // The index counts matrix rows, three to a matrix, so index 6 is matrix 2.
    gx().currentPnMtx = bits(v, 0, 6) / 3;
    // XF register 0x1018 sets the same matrix. Forgetting its last write keeps handle_xf from
    // dropping the next one as a repeat after this one has changed the matrix.
    gx().xfWritten.reset(0x18);
}

void cp_vcd_lo(uint32_t, uint32_t v) {
    GXState& s = gx();
    // The attribute numbers of the matrix indices double as bit positions: each has a single bit,
    // where the attributes below have two.
    for (unsigned a = GX_VA_PNMTXIDX; a <= GX_VA_TEX7MTXIDX; ++a) s.vtxDesc[a] = static_cast<int32_t>(bits(v, a, 1));
    s.vtxDesc[GX_VA_POS] = static_cast<int32_t>(bits(v, 9, 2));
    s.vtxDesc[GX_VA_NRM] = static_cast<int32_t>(bits(v, 11, 2));
    s.vtxDesc[GX_VA_CLR0] = static_cast<int32_t>(bits(v, 13, 2));
    s.vtxDesc[GX_VA_CLR1] = static_cast<int32_t>(bits(v, 15, 2));
    // GX_MAX_VTXFMT is no real format, so it empties the cached vertex size. Every handler that
    // changes a descriptor or an attribute format must do this, or vertices would be stepped over
    // with a stale size.
    s.vtxSizeCacheFmt = GX_MAX_VTXFMT;
}

void cp_vcd_hi(uint32_t, uint32_t v) {
    GXState& s = gx();
    for (unsigned i = 0; i < 8; ++i) s.vtxDesc[GX_VA_TEX0 + i] = static_cast<int32_t>(bits(v, 2 * i, 2));
    s.vtxSizeCacheFmt = GX_MAX_VTXFMT;
}

void set_attr(VtxAttrFmt& f, uint32_t v, unsigned cnt, unsigned type) {
    f.cnt = static_cast<int32_t>(bits(v, cnt, 1));
    f.type = static_cast<int32_t>(bits(v, type, 3));
}

void set_attr(VtxAttrFmt& f, uint32_t v, unsigned cnt, unsigned type, unsigned frac) {
    set_attr(f, v, cnt, type);
    f.frac = static_cast<uint8_t>(bits(v, frac, 5));
}

void cp_vat_a(uint32_t reg, uint32_t v) {
    GXState& s = gx();
    auto& fmt = s.vtxFmts[reg - 0x70];
    set_attr(fmt[GX_VA_POS], v, 0, 1, 4);
    VtxAttrFmt& nrm = fmt[GX_VA_NRM];
    set_attr(nrm, v, 9, 10);
    // Bit 31 overrides the count just decoded, so this has to follow set_attr.
    if (bits(v, 31, 1) != 0) nrm.cnt = GX_NRM_NBT3;
    // Normals have no fraction field in the register; their scale follows from the type. For a
    // signed byte 64 stands for 1.0, for a signed 16-bit value 16384, and floats need none.
    nrm.frac = (nrm.type == GX_U8 || nrm.type == GX_S8) ? 6 : (nrm.type == GX_U16 || nrm.type == GX_S16) ? 14 : 0;
    set_attr(fmt[GX_VA_CLR0], v, 13, 14);
    fmt[GX_VA_CLR0].frac = 0;
    set_attr(fmt[GX_VA_CLR1], v, 17, 18);
    fmt[GX_VA_CLR1].frac = 0;
    set_attr(fmt[GX_VA_TEX0], v, 21, 22, 25);
    s.vtxSizeCacheFmt = GX_MAX_VTXFMT;
}

void cp_vat_b(uint32_t reg, uint32_t v) {
    GXState& s = gx();
    auto& fmt = s.vtxFmts[reg - 0x80];
    set_attr(fmt[GX_VA_TEX1], v, 0, 1, 4);
    set_attr(fmt[GX_VA_TEX2], v, 9, 10, 13);
    set_attr(fmt[GX_VA_TEX3], v, 18, 19, 22);
    // Texture coordinate 4 straddles two registers: its count and type are here, its fraction in
    // cp_vat_c. Each handler must leave the other's part untouched.
    set_attr(fmt[GX_VA_TEX4], v, 27, 28);
    s.vtxSizeCacheFmt = GX_MAX_VTXFMT;
}

void cp_vat_c(uint32_t reg, uint32_t v) {
    GXState& s = gx();
    auto& fmt = s.vtxFmts[reg - 0x90];
    fmt[GX_VA_TEX4].frac = static_cast<uint8_t>(bits(v, 0, 5));
    set_attr(fmt[GX_VA_TEX5], v, 5, 6, 9);
    set_attr(fmt[GX_VA_TEX6], v, 14, 15, 18);
    set_attr(fmt[GX_VA_TEX7], v, 23, 24, 27);
    s.vtxSizeCacheFmt = GX_MAX_VTXFMT;
}

// Entered with always set, so handle_cp reports each attempt and does not shadow the value.
void cp_arraybase_unsupported(uint32_t, uint32_t) {
    Log.error("CP_REG_ARRAYBASE_ID is not supported. Use GX_KILN_LOAD_ARRAYBASE instead.");
}

void cp_array_stride(uint32_t reg, uint32_t v) {
    gx().arrays[GX_VA_POS + (reg - 0xB0)].stride = static_cast<uint8_t>(v);
}

constexpr std::array<RegEntry, 256> make_cp_table() {
    std::array<RegEntry, 256> t{};
    auto set = [&t](uint32_t first, uint32_t last, Handler handler, uint8_t dirty, bool always = false) {
        for (uint32_t r = first; r <= last; ++r) t[r] = {handler, dirty, always};
    };
    set(0x30, 0x30, cp_mtx_index, DirtyImmediates);
    set(0x50, 0x50, cp_vcd_lo, DirtyPipeline);
    set(0x60, 0x60, cp_vcd_hi, DirtyPipeline);
    set(0x70, 0x77, cp_vat_a, DirtyPipeline);
    set(0x80, 0x87, cp_vat_b, DirtyPipeline);
    set(0x90, 0x97, cp_vat_c, DirtyPipeline);
    set(0xA0, 0xAF, cp_arraybase_unsupported, 0, true);
    set(0xB0, 0xBF, cp_array_stride, DirtyPipeline);
    return t;
}

constexpr std::array<RegEntry, 256> kCpRegs = make_cp_table();

// ---- XF registers ----------------------------------------------------------------------------------------------

constexpr uint32_t kXfRegBase = 0x1000;
// Covers 0x1000 to 0x1057, the last post matrix register. The handlers receive full addresses,
// while the table and the shadow are indexed from zero.
constexpr uint32_t kXfRegCount = 88;

void xf_unhandled(uint32_t, uint32_t) {}

void xf_clip_disable(uint32_t, uint32_t v) {
    // Logged once per run, so that a game which sets this each frame does not flood the log.
    static bool sLogged = false;
    if (v == 0 || sLogged) return;
    sLogged = true;
    Log.report(KILN_LOG_DEBUG, "STUB: GXSetClipMode(GX_CLIP_DISABLE) is not implemented (value 0x{:08X})", v);
}

void xf_num_chans(uint32_t, uint32_t v) {
    gx().numChans = static_cast<uint8_t>(v);
    gx().bpWritten.reset(0x00);
}

Vec4 rgba8(uint32_t v) { return {unorm8(v >> 24), unorm8(v >> 16), unorm8(v >> 8), unorm8(v)}; }

// The first two registers are ambient colours, the next two material colours. Each is stored in
// both the colour and the alpha record of its channel: 0x100D has index 3, so it sets the material
// of records 1 and 3.
void xf_chan_color(uint32_t reg, uint32_t v) {
    const uint32_t index = reg - 0x100A;
    const uint32_t channel = index & 1;
    const Vec4 colour = rgba8(v);
    for (uint32_t record : {channel, channel + 2}) {
        ChannelColor& c = gx().channelColors[record];
        (index < 2 ? c.ambColor : c.matColor) = colour;
    }
}

void xf_chan_ctrl(uint32_t reg, uint32_t v) {
    const uint32_t k = reg - 0x100E;
    ColorChannelConfig& c = gx().colorChannels[k];
    c.matSrc = static_cast<int32_t>(bits(v, 0, 1));
    c.lightingEnabled = static_cast<uint8_t>(bits(v, 1, 1));
    c.ambSrc = static_cast<int32_t>(bits(v, 6, 1));
    c.diffFn = static_cast<int32_t>(bits(v, 7, 2));
    // Two bits give three attenuation functions. Bit 10 clear means 0 whatever bit 9 says; with
    // bit 10 set, bit 9 chooses between 1 and 2.
    c.attnFn = bits(v, 10, 1) == 0 ? 0 : bits(v, 9, 1) != 0 ? 1 : 2;
    // The eight light bits lie in two separate groups of four: lights 0 to 3 from bit 2, lights 4
    // to 7 from bit 11. Bits 2 and 11 alone give the mask 0x11.
    gx().channelColors[k].lightMask = std::bitset<8>(bits(v, 2, 4) | (bits(v, 11, 4) << 4));
}

void xf_mtx_index_a(uint32_t, uint32_t v) {
    GXState& s = gx();
    s.currentPnMtx = bits(v, 0, 6) / 3;
    // The counterpart of the reset in cp_mtx_index: the next CP write of the matrix index must not
    // be taken for a repeat.
    s.cpWritten.reset(0x30);
    for (unsigned i = 0; i < 4; ++i) {
        const auto mtx = static_cast<int32_t>(bits(v, 6 + 6 * i, 6));
        // The table marks only immediates, which is enough for a new position matrix. A changed
        // texture matrix also needs the pipeline flag, so the old value is compared before it is
        // replaced.
        if (s.texGens[i].mtx != mtx) s.dirtyFlags |= DirtyPipeline;
        s.texGens[i].mtx = mtx;
    }
}

void xf_mtx_index_b(uint32_t, uint32_t v) {
    for (unsigned i = 0; i < 4; ++i) gx().texGens[4 + i].mtx = static_cast<int32_t>(bits(v, 6 * i, 6));
}

void xf_num_texgens(uint32_t, uint32_t v) {
    gx().numTexGens = static_cast<uint8_t>(v);
    gx().bpWritten.reset(0x00);
}

void xf_texgen(uint32_t reg, uint32_t v) {
    static constexpr int32_t kSourceRow[13] = {0, 1, 19, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    // The table sends registers up to 0x104F here, but there are only eight generators; this check
    // keeps the index inside the array.
    if (reg >= 0x1048) return;
    TexGen& t = gx().texGens[reg - 0x1040];
    const uint32_t kind = bits(v, 4, 3);
    // The kind and its extra fields fold into one GX type number. Kind 1 adds a light number to 2,
    // so light 3 gives type 5. Kind 0 picks the 2x4 or 3x4 matrix form by bit 1, and kinds 2 and 3
    // take their source from a colour channel.
    if (kind == 1) t.type = static_cast<int32_t>(2 + bits(v, 15, 3));
    else if (kind == 0) t.type = bits(v, 1, 1) == 0 ? 1 : 0;
    else if (kind == 2 || kind == 3) {
        t.type = 10;
        t.src = kind == 2 ? 19 : 20;
    }
    t.embossCoord = static_cast<uint8_t>(bits(v, 12, 3));
    const uint32_t row = bits(v, 7, 5);
    // Translates the hardware's input row to the GX source number: row 5, the first texture
    // coordinate, becomes 4. A row above 12 leaves the source as it was.
    if (kind != 2 && kind != 3 && row <= 12) t.src = kSourceRow[row];
}

void xf_post_mtx(uint32_t reg, uint32_t v) {
    TexGen& t = gx().texGens[reg - 0x1050];
    // The field counts rows from the first post matrix, which GX numbers from 64.
    t.postMtx = static_cast<int32_t>(bits(v, 0, 6) + 64);
    t.normalize = static_cast<uint8_t>(bits(v, 8, 1));
}

constexpr std::array<RegEntry, kXfRegCount> make_xf_table() {
    std::array<RegEntry, kXfRegCount> t{};
    auto set = [&t](uint32_t first, uint32_t last, Handler handler, uint8_t dirty) {
        for (uint32_t r = first; r <= last; ++r) t[r - kXfRegBase] = {handler, dirty, false};
    };
    set(0x1000, 0x1004, xf_unhandled, 0);
    set(0x1005, 0x1005, xf_clip_disable, 0);
    set(0x1006, 0x1007, xf_unhandled, 0);
    set(0x1009, 0x1009, xf_num_chans, 0);
    set(0x100A, 0x100D, xf_chan_color, DirtyUniforms);
    set(0x100E, 0x1011, xf_chan_ctrl, DirtyPipeline | DirtyUniforms);
    set(0x1012, 0x1017, xf_unhandled, 0);
    set(0x1018, 0x1018, xf_mtx_index_a, DirtyImmediates);
    set(0x1019, 0x1019, xf_mtx_index_b, DirtyPipeline);
    set(0x1027, 0x103E, xf_unhandled, 0);
    set(0x103F, 0x103F, xf_num_texgens, DirtyPipeline);
    set(0x1040, 0x104F, xf_texgen, DirtyPipeline);
    set(0x1050, 0x1057, xf_post_mtx, DirtyPipeline);
    return t;
}

constexpr std::array<RegEntry, kXfRegCount> kXfRegs = make_xf_table();

// Builds the word byte by byte, so the data needs no alignment and the host's own byte order plays
// no part.
uint32_t word_at(const uint8_t* p, ByteOrder order) {
    if (order == ByteOrder::Little) {
        return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
    }
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

float float_at(const uint8_t* data, uint32_t i) { return std::bit_cast<float>(word_at(data + 4 * i, ByteOrder::Big)); }

// Stores a decoded word; compared by bits so that a rewrite of the same matrix changes nothing.
bool store(float& slot, float value) {
    // Comparing bits also tells 0.0 from -0.0 and lets an unchanged NaN count as equal, which a
    // float comparison would not.
    if (std::bit_cast<uint32_t>(slot) == std::bit_cast<uint32_t>(value)) return false;
    slot = value;
    return true;
}

bool store3(Vec4& slot, const uint8_t* data, uint32_t i, uint32_t component, ByteOrder order) {
    return store(slot[component], std::bit_cast<float>(word_at(data + 4 * i, order)));
}

void viewport_group(const uint8_t* data) {
    // The scales are half sizes around a centre, and the vertical one is negative for an upright
    // picture. With sx 320 and ox 660 the left edge is 660 - 320 - 340 = 0 and the width 640.
    // Depth values are brought from the 24-bit range to 0 to 1.
    const float sx = float_at(data, 0);
    const float sy = float_at(data, 1);
    const float sz = float_at(data, 2);
    const float ox = float_at(data, 3);
    const float oy = float_at(data, 4);
    const float oz = float_at(data, 5);
    // The stream's writers bias the centre by 340.
    set_logical_viewport({ox - sx - 340.0f, oy + sy - 340.0f, 2.0f * sx, -2.0f * sy, (oz - sz) / 16777215.0f,
                          oz / 16777215.0f});
}

void projection_group(const uint8_t* data) {
    GXState& s = gx();
    constexpr uint32_t first = 0x1020 - kXfRegBase;
    // The seven words count as a repeat only if each was written before and is unchanged. This
    // group keeps its own shadow because handle_xf does not pass these registers through the
    // table.
    bool same = true;
    for (uint32_t i = 0; i < 7; ++i) {
        same = same && s.xfWritten.test(first + i) && s.xfRegs[first + i] == word_at(data + 4 * i, ByteOrder::Big);
    }
    if (same) return;
    for (uint32_t i = 0; i < 7; ++i) {
        s.xfWritten.set(first + i);
        s.xfRegs[first + i] = word_at(data + 4 * i, ByteOrder::Big);
    }
    const uint32_t type = word_at(data + 24, ByteOrder::Big);
    // The two projection types fill different cells, so the matrix is cleared first; otherwise
    // cells of the previous type would remain.
    s.proj = {};
    s.proj[0][0] = float_at(data, 0);
    s.proj[1][1] = float_at(data, 2);
    s.proj[2][2] = float_at(data, 4);
    s.proj[2][3] = float_at(data, 5);
    // Type 1 is orthographic: its offsets go in the last column and w stays 1. Otherwise the
    // offsets go in the z column and w becomes -z for the perspective divide.
    if (type == 1) {
        s.proj[0][3] = float_at(data, 1);
        s.proj[1][3] = float_at(data, 3);
        s.proj[3][3] = 1.0f;
    } else {
        s.proj[0][2] = float_at(data, 1);
        s.proj[1][2] = float_at(data, 3);
        s.proj[3][2] = -1.0f;
    }
    s.projType = type;
    s.dirtyFlags |= DirtyUniforms;
}

// The identity slots of XF memory are fixed: they are checked, never stored.
void check_identity(uint32_t address, const uint8_t* data, uint32_t count, ByteOrder order) {
    for (uint32_t i = 0; i < count; ++i) {
        // Ones stand where row equals column in rows of four, at words 0, 5 and 10. A write of 8
        // words checks just the first two rows.
        const float expected = (i % 4) == (i / 4) ? 1.0f : 0.0f;
        if (std::bit_cast<float>(word_at(data + 4 * i, order)) != expected) {
            Log.report(KILN_LOG_DEBUG, "XF identity matrix at 0x{:03X} written with other values", address);
            return;
        }
    }
}

}  // namespace

// Turns the register's format number into the GX one. Format 4 needs the subtype from cmode1:
// subtype 2 gives 4 + 2 = 6. Unknown values are logged and fall back to 4 for the subtype or 0 for
// the format.
int32_t decode_pixel_fmt(uint32_t peCtrl, uint32_t cmode1) {
    const uint32_t format = bits(peCtrl, 0, 3);
    switch (format) {
    case 0:
    case 1:
    case 2:
    case 3: return static_cast<int32_t>(format);
    case 5: return 7;
    case 4: {
        const uint32_t subtype = bits(cmode1, 9, 2);
        if (subtype <= 2) return static_cast<int32_t>(4 + subtype);
        Log.warn("command_processor: unsupported cmode1 pixel subtype {}", subtype);
        return 4;
    }
    default: Log.warn("command_processor: unsupported PE pixel format {}", format); return 0;
    }
}

// Applies one BP write: the top byte is the register, the rest its value. The pending mask is
// merged in, a repeat is dropped, and what remains is shadowed and passed to the table's handler.
void handle_bp(uint32_t word) {
    GXState& s = gx();
    const uint32_t reg = word >> 24;
    const uint32_t value = word & 0xFFFFFF;
    // The mask register affects only the next register write, so it is stored without going
    // through the table.
    if (reg == 0xFE) {
        s.bpRegs[0xFE] = value;
        return;
    }
    // A marker is the graphics bridge's, not a register write: it neither takes the mask nor lands in the shadow.
    if (is_private_marker(word)) return;
    const uint32_t mask = s.bpRegs[0xFE];
    // The mask is used up here, before the repeat check, so a write that changes nothing still
    // consumes it.
    s.bpRegs[0xFE] = 0xFFFFFF;
    const uint32_t old = s.bpRegs[reg];
    // Bits outside the mask keep their old value: old 0x123456, new 0xABCDEF and mask 0x0000FF
    // give 0x1234EF. The register number goes back in the top byte, so the result compares
    // directly with the shadow.
    const uint32_t next = (reg << 24) | (((value & mask) | (old & ~mask)) & 0xFFFFFF);
    const RegEntry& entry = kBpRegs[reg];
    // The written bit is needed because the shadow's initial value could equal the first real
    // write, which must still reach the handler.
    if (s.bpWritten.test(reg) && next == old && !entry.always) return;
    s.bpWritten.set(reg);
    // The shadow has to be updated before the handler runs, since some handlers, bp_scissor among
    // them, read their own register from it.
    s.bpRegs[reg] = next;
    s.dirtyFlags |= entry.dirty;
    if (entry.handler != nullptr) entry.handler(reg, next);
}

// Like handle_bp but without a mask. Registers marked always bypass the shadow entirely, so their
// values cannot be read back from it.
void handle_cp(uint8_t reg, uint32_t value) {
    GXState& s = gx();
    const RegEntry& entry = kCpRegs[reg];
    if (!entry.always) {
        if (s.cpWritten.test(reg) && s.cpRegs[reg] == value) return;
        s.cpWritten.set(reg);
        s.cpRegs[reg] = value;
    }
    s.dirtyFlags |= entry.dirty;
    if (entry.handler != nullptr) entry.handler(reg, value);
}

// Takes a burst of big-endian words for consecutive addresses. copy_xf_data handles matrix and
// light memory and ignores register addresses. A burst that starts below 0x1000 ends there, even
// if it is long enough to reach the registers.
void handle_xf(uint16_t address, std::span<const uint8_t> data) {
    const auto count = static_cast<uint32_t>(data.size() / 4);
    copy_xf_data(address, data.data(), count, ByteOrder::Big);
    if (address < kXfRegBase) return;
    GXState& s = gx();
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t a = address + i;
        const uint8_t* word = data.data() + 4 * i;
        // Viewport and projection are applied as whole groups, because their words only make sense
        // together. The extra step of 5 or 6 plus the loop's own increment moves past the group.
        if (a == 0x101A && count - i >= 6) {
            viewport_group(word);
            i += 5;
            continue;
        }
        if (a == 0x1020 && count - i >= 7) {
            projection_group(word);
            i += 6;
            continue;
        }
        // Words of the two groups that did not arrive as a complete group from its first register
        // are passed over, as are addresses beyond the table. The upper bound must be checked
        // before the index is used.
        if ((a >= 0x101A && a <= 0x1026) || a - kXfRegBase >= kXfRegCount) continue;
        const uint32_t index = a - kXfRegBase;
        const uint32_t value = word_at(word, ByteOrder::Big);
        if (s.xfWritten.test(index) && s.xfRegs[index] == value) continue;
        s.xfWritten.set(index);
        s.xfRegs[index] = value;
        const RegEntry& entry = kXfRegs[index];
        s.dirtyFlags |= entry.dirty;
        if (entry.handler != nullptr) entry.handler(a, value);
    }
}

// Writes words into matrix or light memory, with the start address choosing the region. Only real
// changes mark the uniforms dirty, so reloading the same matrices costs no new upload. The byte
// order is a parameter so that callers can also pass little-endian data.
void copy_xf_data(uint32_t address, const uint8_t* data, uint32_t count, ByteOrder order) {
    GXState& s = gx();
    bool changed = false;
    if (address < 0x0F0) {
        for (uint32_t i = 0; i < count && address + i <= 0x0EF; ++i) {
            const uint32_t g = address + i;
            const float value = std::bit_cast<float>(word_at(data + 4 * i, order));
            // The first 120 words are ten position matrices, the next 120 ten texture matrices,
            // and one write may run from the first into the second. Address 0x80 is 128, so it is
            // word 8 of texture matrix 0: row 2, column 0.
            Mtx34& m = g < 120 ? s.pnMtx[g / 12].pos : s.texMtxs[(g - 120) / 12];
            const uint32_t w = (g < 120 ? g : g - 120) % 12;
            changed |= store(m[w / 4][w % 4], value);
        }
    } else if ((address == 0x0F0 && (count == 8 || count == 12)) || (address == 0x5F4 && count == 12)) {
        check_identity(address, data, count, order);
    } else if (address >= 0x400 && address <= 0x459) {
        // Normal matrices have nine words each, so 0x409 is the start of matrix 1. The address
        // chooses only the matrix; words are placed from its first element.
        Mtx34& m = s.pnMtx[(address & 0xFF) / 9].nrm;
        // A write covers at most one normal matrix; further words are dropped.
        for (uint32_t i = 0; i < count && i < 9; ++i) {
            changed |= store(m[i / 3][i % 3], std::bit_cast<float>(word_at(data + 4 * i, order)));
        }
    } else if (address >= 0x500 && address <= 0x5EF) {
        // Rounds the address down to the start of its matrix: 0x50C stays at word 12, matrix 1.
        const uint32_t first = ((address & 0xFF) / 12) * 12;
        // Words past the twentieth post matrix are dropped.
        for (uint32_t i = 0; i < count && first + i < 240; ++i) {
            const uint32_t w = first + i;
            const float value = std::bit_cast<float>(word_at(data + 4 * i, order));
            changed |= store(s.postMtxs[w / 12][(w % 12) / 4][w % 4], value);
        }
    } else if (address >= 0x600 && address <= 0x67F) {
        Light& light = s.lights[(address - 0x600) / 16];
        for (uint32_t i = 0; i < count; ++i) {
            // A light takes 16 words, and the low four address bits give the word to start with,
            // so a write may update just part of a light.
            const uint32_t w = (address & 0xF) + i;
            // Stops at the end of this light; the words do not run on into the next one.
            if (w > 15) break;
            // The colour is one packed RGBA word, unlike the float triples that follow. Words 0 to
            // 2 match no case and are skipped.
            if (w == 3) {
                const Vec4 colour = rgba8(word_at(data + 4 * i, order));
                if (colour != light.color) {
                    light.color = colour;
                    changed = true;
                }
            } else if (w >= 4 && w <= 6) {
                changed |= store3(light.cosAtt, data, i, w - 4, order);
            } else if (w >= 7 && w <= 9) {
                changed |= store3(light.distAtt, data, i, w - 7, order);
            } else if (w >= 10 && w <= 12) {
                changed |= store3(light.pos, data, i, w - 10, order);
            } else if (w >= 13) {
                changed |= store3(light.dir, data, i, w - 13, order);
            }
        }
    }
    if (changed) s.dirtyFlags |= DirtyUniforms;
}

}  // namespace kiln::gx
