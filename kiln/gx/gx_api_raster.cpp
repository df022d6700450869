// The GX C interface: rasteriser state, texture-coordinate scale registers, lights and the colour channels.
#include "kiln/gx/gx_api_internal.h"
#include "kiln/gx/scissor_box.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace {

using namespace kiln::gx::api;
namespace box = kiln::gx::scissor_box;

// Turns rasteriser, scissor, texture-scale, light and colour-channel calls into BP and XF register
// writes. Where several calls share a register, each changes its own bits in a shadow word in
// sGXData and the whole word is sent, so the other settings survive. Some genMode changes are only
// marked with DirtyGenMode and go out later. Scale words follow the loaded textures through
// __GXSetSUTexRegs, except for coordinates scaled by hand. The GXInit light calls only fill the
// caller's object; GXLoadLightObjImm sends it.
uint32_t color_word(GXColor c) {
    return (uint32_t{c.r} << 24) | (uint32_t{c.g} << 16) | (uint32_t{c.b} << 8) | c.a;
}

// Derives a coordinate's scale from the shadow words GXLoadTexObj left for the map. The image word
// already holds width - 1 in bits 0-9 and height - 1 in bits 10-19, which is the form the scale
// words take, so a 256 by 64 texture gives 255 and 63. Bit 16 is set when the wrap mode of that
// axis is 1.
void set_su_regs(uint32_t coord, uint32_t map) {
    GXData& d = sGXData;
    const uint32_t image = d.texImage0[map];
    const uint32_t mode = d.texMode0[map];
    d.suTs0[coord] = set_field(d.suTs0[coord], 0, 16, image & 0x3FF);
    d.suTs0[coord] = set_field(d.suTs0[coord], 16, 1, (mode & 3) == 1);
    d.suTs1[coord] = set_field(d.suTs1[coord], 0, 16, (image >> 10) & 0x3FF);
    d.suTs1[coord] = set_field(d.suTs1[coord], 16, 1, ((mode >> 2) & 3) == 1);
    write_bp(d.suTs0[coord]);
    write_bp(d.suTs1[coord]);
}

// One bit per coordinate; a set bit keeps set_su_regs away from that coordinate's words.
bool manual(uint32_t coord) { return (sGXData.suScaleManual >> coord) & 1; }

// Channel 0 or 1 and how many times the register is written (once per half for the combined channels).
struct ChannelRegs {
    uint32_t channel;
    uint32_t writes;
};

ChannelRegs channel_regs(GXChannelID channel) {
    switch (channel) {
    case GX_COLOR0:
    case GX_ALPHA0: return {0, 1};
    case GX_COLOR0A0: return {0, 2};
    case GX_COLOR1A1: return {1, 2};
    default: return {1, 1};
    }
}

// The registers of one kind are adjacent, so base + channel picks the right one: ambient colours
// use 0x100A and 0x100B, material colours 0x100C and 0x100D. A combined channel sends the same
// word twice to the same register.
void set_chan_color(GXChannelID channel, GXColor color, std::array<uint32_t, 2>& shadow, uint16_t base) {
    const ChannelRegs regs = channel_regs(channel);
    shadow[regs.channel] = color_word(color);
    for (uint32_t i = 0; i < regs.writes; ++i) write_xf(static_cast<uint16_t>(base + regs.channel), shadow[regs.channel]);
}

// A flag bit of both scale words; the hardware sees it with the next scale write unless the scale is by hand.
void set_scale_flag(GXTexCoordID coord, unsigned bit, GXBool s, GXBool t) {
    // Coordinates above 7 have no scale words, and the check keeps the array index in range.
    if (coord > 7) return;
    GXData& d = sGXData;
    d.suTs0[coord] = set_field(d.suTs0[coord], bit, 1, s != 0);
    d.suTs1[coord] = set_field(d.suTs1[coord], bit, 1, t != 0);
    // Without a manual scale the words go out when set_su_regs next runs for this coordinate. That
    // run keeps bit 17 but recomputes bit 16 from the wrap mode.
    if (!manual(coord)) return;
    write_bp(d.suTs0[coord]);
    write_bp(d.suTs1[coord]);
}

}  // namespace

extern "C" {

// Shares lpSize with GXSetPointSize and GXSetFieldMode: line width in bits 0-7, point size in
// 8-15, line offset in 16-18, point offset in 19-21 and half aspect in bit 22.
void GXSetLineWidth(uint8_t width, GXTexOffset texOffsets) {
    GXData& d = sGXData;
    d.lpSize = set_field(d.lpSize, 0, 8, width);
    d.lpSize = set_field(d.lpSize, 16, 3, texOffsets & 7);
    write_bp(d.lpSize);
}

void GXSetPointSize(uint8_t size, GXTexOffset texOffsets) {
    GXData& d = sGXData;
    d.lpSize = set_field(d.lpSize, 8, 8, size);
    d.lpSize = set_field(d.lpSize, 19, 3, texOffsets & 7);
    write_bp(d.lpSize);
}

// The two enables exist only in the S word, in bits 18 and 19, so the T word is not sent. Unlike
// the wrap and bias flags they go out at once, manual scale or not.
void GXEnableTexOffsets(GXTexCoordID coord, GXBool line, GXBool point) {
    if (coord > 7) return;
    GXData& d = sGXData;
    d.suTs0[coord] = set_field(d.suTs0[coord], 18, 1, line != 0);
    d.suTs0[coord] = set_field(d.suTs0[coord], 19, 1, point != 0);
    write_bp(d.suTs0[coord]);
}

// Each word holds one corner, with the vertical value in the low field and the horizontal one from
// bit 12. The second corner is inclusive, hence the - 1: left 0 and width 640 give a right edge of
// 639.
void GXSetScissor(uint32_t left, uint32_t top, uint32_t width, uint32_t height) {
    GXData& d = sGXData;
    const auto l = static_cast<int32_t>(left);
    const auto t = static_cast<int32_t>(top);
    d.suScis0 = set_field(d.suScis0, 0, 11, box::corner(t));
    d.suScis0 = set_field(d.suScis0, 12, 11, box::corner(l));
    d.suScis1 = set_field(d.suScis1, 0, 11, box::corner(t + static_cast<int32_t>(height) - 1));
    d.suScis1 = set_field(d.suScis1, 12, 11, box::corner(l + static_cast<int32_t>(width) - 1));
    write_bp(d.suScis0);
    write_bp(d.suScis1);
}

void GXSetScissorBoxOffset(int32_t x, int32_t y) { write_bp(box::kRegister, box::offset_value(x, y)); }

void GXSetCullMode(GXCullMode mode) {
    // The register numbers front and back the other way round.
    const uint32_t hw = mode == 1 ? 2 : mode == 2 ? 1 : mode;
    // Only the shadow changes here; the dirty flag leaves the register write for later, so several
    // genMode changes can share one.
    sGXData.genMode = set_field(sGXData.genMode, 14, 2, hw);
    sGXData.dirtyState |= DirtyGenMode;
}

void GXSetClipMode(GXClipMode mode) { write_xf(0x1005, mode); }

void GXSetCoPlanar(GXBool enable) {
    GXData& d = sGXData;
    d.genMode = set_field(d.genMode, 19, 1, enable != 0);
    // Register 0xFE limits the next BP write to the bits given. 0x080000 is bit 19 alone, so the
    // genMode write that follows changes just this flag, and other pending genMode bits still wait
    // for their own flush. Nothing may be written between the two lines, or it would use up the
    // mask.
    write_bp(0xFE, 0x080000);
    write_bp(d.genMode);
}

void GXSetFieldMask(GXBool odd, GXBool even) { write_bp(0x44, (even & 1u) | ((odd & 1u) << 1)); }

void GXSetFieldMode(GXBool field, GXBool halfAspect) {
    GXData& d = sGXData;
    d.lpSize = set_field(d.lpSize, 22, 1, halfAspect != 0);
    write_bp(d.lpSize);
    // The unchanged mask word is sent before and after the field register, the same bracket
    // GXLoadTlut puts around its writes through __GXFlushTextureState.
    write_bp(d.bpMask);
    write_bp(0x68, field & 0xFFu);
    write_bp(d.bpMask);
}

// Scales are stored as size - 1, so 128 becomes 127, matching what set_su_regs takes from an image
// word.
void GXSetTexCoordScaleManually(GXTexCoordID coord, GXBool enable, uint16_t ss, uint16_t ts) {
    if (coord > 7) return;
    GXData& d = sGXData;
    d.suScaleManual = static_cast<uint8_t>(set_field(d.suScaleManual, coord, 1, enable != 0));
    // Turning manual mode off only clears the bit. The old scale stays in the words until
    // __GXSetSUTexRegs next handles this coordinate.
    if (!enable) return;
    d.suTs0[coord] = set_field(d.suTs0[coord], 0, 16, static_cast<uint32_t>(ss - 1));
    d.suTs1[coord] = set_field(d.suTs1[coord], 0, 16, static_cast<uint32_t>(ts - 1));
    write_bp(d.suTs0[coord]);
    write_bp(d.suTs1[coord]);
}

void GXSetTexCoordCylWrap(GXTexCoordID coord, GXBool s, GXBool t) { set_scale_flag(coord, 17, s, t); }

// Bit 16 is also the bit set_su_regs fills from the wrap mode, so a value set here lasts only
// while the coordinate is scaled by hand.
void GXSetTexCoordBias(GXTexCoordID coord, GXBool s, GXBool t) { set_scale_flag(coord, 16, s, t); }

// Visits the indirect stages first and then the TEV stages, giving each coordinate the size of the
// map it is used with. When several stages use one coordinate with different maps, the last one
// visited wins, so a TEV stage overrides an indirect stage.
void __GXSetSUTexRegs(void) {
    const GXData& d = sGXData;
    // With all eight coordinates scaled by hand there is nothing to derive.
    if (d.suScaleManual == 0xFF) return;
    // Four indirect stages at most, whatever the count field holds.
    const uint32_t indStages = std::min<uint32_t>((d.genMode >> 16) & 7, 4);
    for (uint32_t i = 0; i < indStages; ++i) {
        // Each indirect stage owns six bits of iref, map first and coordinate above it: stage 2
        // has its map in bits 12-14 and its coordinate in bits 15-17.
        const uint32_t map = (d.iref >> (6 * i)) & 7;
        const uint32_t coord = (d.iref >> (6 * i + 3)) & 7;
        if (!manual(coord)) set_su_regs(coord, map);
    }
    const uint32_t tevStages = ((d.genMode >> 10) & 15) + 1;
    for (uint32_t s = 0; s < tevStages; ++s) {
        // Bit 0x100 marks a map whose lookup is disabled, yet its size still sets the scale. The
        // number comes from texmapId because GXSetTevOrder stores 0 in tref for maps above 7,
        // which would look like map 0 here.
        const uint32_t map = d.texmapId[s] & ~0x100u;
        // Only maps 0-7 have records; anything else has no scale to take.
        if (map > 7) continue;
        const uint32_t tref = d.tref[s / 2];
        // One tref word serves two stages, the odd one 12 bits higher: stage 3 reads its
        // coordinate from bits 15-17 of tref[1].
        const uint32_t coord = (s & 1) == 0 ? (tref >> 3) & 7 : (tref >> 15) & 7;
        if (!manual(coord)) set_su_regs(coord, map);
    }
}

void GXInitLightColor(GXLightObj* light, GXColor color) { light->color = color; }

void GXInitLightPos(GXLightObj* light, float x, float y, float z) {
    light->px = x;
    light->py = y;
    light->pz = z;
}

// The direction is stored negated, so code that reads dx, dy and dz back gets the opposite of what
// was passed.
void GXInitLightDir(GXLightObj* light, float x, float y, float z) {
    light->dx = -x;
    light->dy = -y;
    light->dz = -z;
}

// Overwrites both position and direction, so an object is either a positional or a specular light.
// The position is placed 2^20 units away against the light's direction, which makes it act as if
// infinitely far. The direction becomes the normalised half vector between the reversed light
// direction and +Z: for (0, 0, -1) the sum is (0, 0, 2) and the result (0, 0, 1).
void GXInitSpecularDir(GXLightObj* light, float x, float y, float z) {
    light->px = x * -1048576.0f;
    light->py = y * -1048576.0f;
    light->pz = z * -1048576.0f;
    const float hx = -x;
    const float hy = -y;
    const float hz = 1.0f - z;
    const float squared = hx * hx + hy * hy + hz * hz;
    // A direction of (0, 0, 1) cancels against +Z and leaves no half vector; the test avoids
    // dividing by zero.
    if (squared != 0.0f) {
        const float length = std::sqrt(squared);
        light->dx = hx / length;
        light->dy = hy / length;
        light->dz = hz / length;
    } else {
        light->dx = light->dy = light->dz = 0.0f;
    }
}

// Takes the half vector from the caller as it is, without normalising it.
void GXInitSpecularDirHA(GXLightObj* light, float x, float y, float z, float hx, float hy, float hz) {
    light->px = x * -1048576.0f;
    light->py = y * -1048576.0f;
    light->pz = z * -1048576.0f;
    light->dx = hx;
    light->dy = hy;
    light->dz = hz;
}

void GXInitLightAttn(GXLightObj* light, float a0, float a1, float a2, float k0, float k1, float k2) {
    GXInitLightAttnA(light, a0, a1, a2);
    GXInitLightAttnK(light, k0, k1, k2);
}

void GXInitLightAttnA(GXLightObj* light, float a0, float a1, float a2) {
    light->a0 = a0;
    light->a1 = a1;
    light->a2 = a2;
}

void GXInitLightAttnK(GXLightObj* light, float k0, float k1, float k2) {
    light->k0 = k0;
    light->k1 = k1;
    light->k2 = k2;
}

void GXInitLightSpot(GXLightObj* light, float cutoff, GXSpotFn fn) {
    // An angle outside the range above 0 up to 90 degrees selects the default case, whose a0 = 1
    // and a1 = a2 = 0 leave the light even in all directions.
    if (cutoff <= 0.0f || cutoff > 90.0f) fn = 0;
    const float c = std::cos(cutoff * 3.1415927f / 180.0f);
    const float d = (1.0f - c) * (1.0f - c);
    float a0 = 1.0f;
    float a1 = 0.0f;
    float a2 = 0.0f;
    switch (fn) {
    case 1: a0 = -1000.0f * c, a1 = 1000.0f, a2 = 0.0f; break;
    // A straight ramp in the cosine, 0 at the edge and 1 at the centre. For a cutoff of 60 degrees
    // c is 0.5, so a0 = -1 and a1 = 2: cosine 0.5 gives 0 and cosine 1 gives 1.
    case 2: a0 = -c / (1.0f - c), a1 = 1.0f / (1.0f - c), a2 = 0.0f; break;
    case 3: a0 = 0.0f, a1 = -c / (1.0f - c), a2 = 1.0f / (1.0f - c); break;
    case 4: a0 = c * (c - 2.0f), a1 = 2.0f / d, a2 = -1.0f / d; break;
    case 5: a0 = 4.0f * c / d, a1 = 4.0f * (1.0f + c) / d, a2 = -4.0f / d; break;
    case 6: a0 = 1.0f - 2.0f * c * c / d, a1 = 4.0f * c / d, a2 = -2.0f / d; break;
    default: break;
    }
    GXInitLightAttnA(light, a0, a1, a2);
}

// Picks k1 and k2 so that 1 / (1 + k1 * d + k2 * d * d) equals b at distance r. With b = 0.5, r =
// 100 and fn 1, k1 is 0.01 and the divisor at 100 is 2. A negative argument or b of 1 or more
// gives no falloff.
void GXInitLightDistAttn(GXLightObj* light, float r, float b, GXDistAttnFn fn) {
    if (b < 0.0f || r < 0.0f || b >= 1.0f) fn = 0;
    float k1 = 0.0f;
    float k2 = 0.0f;
    switch (fn) {
    case 1: k1 = (1.0f - b) / (b * r); break;
    case 2:
        // The linear and quadratic terms each supply half of the falloff at distance r.
        k1 = 0.5f * (1.0f - b) / (b * r);
        k2 = 0.5f * (1.0f - b) / (b * r * r);
        break;
    case 3: k2 = (1.0f - b) / (b * r * r); break;
    default: break;
    }
    GXInitLightAttnK(light, 1.0f, k1, k2);
}

void GXLoadLightObjImm(const GXLightObj* light, GXLightID mask) {
    // Turns the one-bit mask into a light number: 0x04 gives 2 and so address 0x620. With several
    // bits set the highest counts, and 0 is handled apart because its logarithm is not finite.
    const uint32_t index = mask == 0 ? 0 : static_cast<uint32_t>(std::log2(static_cast<double>(mask)));
    const float values[12] = {light->a0, light->a1, light->a2, light->k0, light->k1, light->k2,
                              light->px, light->py, light->pz, light->dx, light->dy, light->dz};
    // A light takes 16 words: three zeros, the packed colour, then the twelve floats as raw bits.
    // The order of values must therefore stay angle, distance, position, direction.
    uint32_t words[16] = {0, 0, 0, color_word(light->color)};
    for (uint32_t i = 0; i < 12; ++i) words[4 + i] = std::bit_cast<uint32_t>(values[i]);
    write_xf(static_cast<uint16_t>(0x600 + 16 * index), words);
}

// The count lives in both genMode and an XF register. The XF copy goes out now, the genMode copy
// with the next flush.
void GXSetNumChans(uint8_t count) {
    GXData& d = sGXData;
    d.genMode = set_field(d.genMode, 4, 3, count & 7u);
    write_xf(0x1009, count & 0xFFu);
    d.dirtyState |= DirtyGenMode;
}

void GXSetChanAmbColor(GXChannelID channel, GXColor color) {
    set_chan_color(channel, color, sGXData.ambColor, 0x100A);
}

void GXSetChanMatColor(GXChannelID channel, GXColor color) {
    set_chan_color(channel, color, sGXData.matColor, 0x100C);
}

void GXSetChanCtrl(GXChannelID channel, GXBool enable, GXColorSrc ambSrc, GXColorSrc matSrc, uint32_t lightMask,
                   GXDiffuseFn diffFn, GXAttnFn attnFn) {
    // Attenuation function 0 forces the diffuse field to 0, whatever diffFn says.
    const uint32_t diffuse = attnFn == 0 ? 0 : diffFn & 3;
    // The light mask is split: lights 0-3 go to bits 2-5 and lights 4-7 to bits 11-14, so mask
    // 0x11 gives 0x804.
    const uint32_t value = (matSrc & 1) | ((enable & 1u) << 1) | ((lightMask & 0x0F) << 2) | ((ambSrc & 1) << 6) |
                           (diffuse << 7) | (uint32_t{attnFn != 2} << 9) | (uint32_t{attnFn != 0} << 10) |
                           ((lightMask & 0xF0) << 7);
    // A combined channel sets colour and alpha alike, and the alpha register lies two above the
    // colour one. Single channels rely on their enum value as the offset from 0x100E.
    if (channel == GX_COLOR0A0 || channel == GX_COLOR1A1) {
        const uint16_t colour = channel == GX_COLOR0A0 ? 0x100E : 0x100F;
        write_xf(colour, value);
        write_xf(static_cast<uint16_t>(colour + 2), value);
    } else {
        write_xf(static_cast<uint16_t>(0x100E + channel), value);
    }
}

}  // extern "C"
