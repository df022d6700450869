/*
 * Turns the current GX state into the uniform data a draw hands to its shader, in one of two
 * forms. build_uniform walks the sections the shader declares and has write_section append each to
 * an Appender, so the block's layout depends on ShaderInfo. build_uber_uniform fills one fixed
 * structure and also packs the shader configuration into bit fields, because the uber shader takes
 * its configuration from data. Both share the helpers for lines, lights, fog, texture sizes and
 * the projection, read g_gxState as it stands at the call, and finish with gfx::push_uniform.
 */
#include "kiln/gx/uniform.h"

#include "kiln/gfx/recorder.h"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace kiln::gx {

// Indexed by UniformSection, so the rows must keep the enum's order. Each size is the byte count
// of the WGSL members beside it and must equal what write_section puts for that section. For
// example, the lights row is 8 lights of 80 bytes plus four 4-byte masks, 656 in all.
const std::array<UniformSectionDesc, static_cast<size_t>(UniformSection::Count)> kUniformSections{{
    {"render_viewport_size: vec2f,\n    logical_viewport_size: vec2f,", 16},
    {"line_width: f32,\n    line_aspect_y: f32,\n    line_tex_offset: f32,\n    line_texcoord_mask: u32,", 16},
    {"proj: mat4x4f,", 64},
    {"depth_range: vec4f,", 16},
    {"zfreeze_plane: vec4f,", 16},
    {"nbt_cache: array<vec4f, 2>,", 32},
    {"postex_mtx: array<mat3x4f, 21>,", 1008},
    {"nrm_mtx: array<mat3x4f, 10>,", 480},
    {"tevprev: vec4f,", 16},
    {"tevreg0: vec4f,", 16},
    {"tevreg1: vec4f,", 16},
    {"tevreg2: vec4f,", 16},
    {"lights: array<Light, 8>,\n    lightState0: u32,\n    lightState1: u32,\n    lightState0a: u32,\n"
     "    lightState1a: u32,",
     656},
    {"cc0_amb: vec4f,", 16},
    {"cc0_mat: vec4f,", 16},
    {"cc0a_amb: vec4f,", 16},
    {"cc0a_mat: vec4f,", 16},
    {"cc1_amb: vec4f,", 16},
    {"cc1_mat: vec4f,", 16},
    {"cc1a_amb: vec4f,", 16},
    {"cc1a_mat: vec4f,", 16},
    {"kcolor0: vec4f,", 16},
    {"kcolor1: vec4f,", 16},
    {"kcolor2: vec4f,", 16},
    {"kcolor3: vec4f,", 16},
    {"postmtx: array<mat3x4f, 20>,", 960},
    {"fog: Fog,", 80},
    {"texcoord_scale: array<vec4f, 8>,", 128},
    {"ind_mtx: array<mat2x4f, 3>,", 96},
    {"tex0_size_bias: vec4f,", 16},
    {"tex1_size_bias: vec4f,", 16},
    {"tex2_size_bias: vec4f,", 16},
    {"tex3_size_bias: vec4f,", 16},
    {"tex4_size_bias: vec4f,", 16},
    {"tex5_size_bias: vec4f,", 16},
    {"tex6_size_bias: vec4f,", 16},
    {"tex7_size_bias: vec4f,", 16},
}};

namespace {

// The three rows of an identity matrix, placed after the position and texture matrices as entry 20
// of the shader's postex_mtx array.
constexpr Mtx34 kIdentityRows{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}};

// Comparisons written so that a NaN counts as different.
bool is_one(float v) { return v == 1.0f; }
bool is_zero(float v) { return v == 0.0f; }


// Maps codes 1 to 5 to 1/16, 1/8, 1/4, 1/2 and 1; code 0 and anything above 5 give no offset.
float texture_offset(uint32_t code) {
    return code >= 1 && code <= 5 ? std::ldexp(1.0f, static_cast<int>(code) - 5) : 0.0f;
}

// width, aspect, texture offset, then the mask's bits.
Vec4 line_block(uint32_t primitiveClass) {
    const GXState& gx = g_gxState;
    uint32_t mask = 0;
    const bool points = primitiveClass == PrimPoints;
    // Bit t is set when texture coordinate t takes the offset. Points and lines have separate
    // enable flags, so the primitive class picks which one counts.
    for (uint32_t t = 0; t < 8; ++t) {
        const TexCoordScale& s = gx.texCoordScales[t];
        if (points ? s.pointOffset : s.lineOffset) mask |= 1u << t;
    }
    // Sizes are stored in sixths, so a stored 12 becomes 2.0. The mask travels inside a float
    // vector but the shader declares it as u32, hence the bit_cast: a numeric conversion would
    // turn mask 1 into the bits 0x3F800000.
    if (points) {
        return {gx.pointSize / 6.0f, 1.0f, texture_offset(gx.pointTexOffset), std::bit_cast<float>(mask)};
    }
    return {gx.lineWidth / 6.0f, gx.lineHalfAspect ? 0.5f : 1.0f, texture_offset(gx.lineTexOffset),
            std::bit_cast<float>(mask)};
}

// Copies the light and normalises its direction, so (0, 3, 4) is sent as (0, 0.6, 0.8). The length
// is computed in double, where the squares of finite floats can neither overflow nor vanish. It is
// therefore non-finite only when a component is infinite or NaN, and such a direction becomes
// zero. A zero direction skips the division and is sent as it is.
UniformLight uniform_light(const Light& light) {
    UniformLight out{light.pos, light.dir, light.color, light.cosAtt, light.distAtt};
    const double x = light.dir[0], y = light.dir[1], z = light.dir[2];
    const double length = std::sqrt(x * x + y * y + z * z);
    if (!std::isfinite(length)) {
        out.dir = {0, 0, 0, 0};
    } else if (length > 0.0) {
        out.dir = {static_cast<float>(x / length), static_cast<float>(y / length), static_cast<float>(z / length),
                   0.0f};
    }
    return out;
}

UniformFog uniform_fog() {
    const GXState& gx = g_gxState;
    const webgpu::Viewport& logical = gx.logicalViewport;
    const webgpu::Viewport& render = gx.renderViewport;
    UniformFog fog{};
    fog.color = gx.fogColor;
    fog.a = gx.fogA;
    fog.b = gx.fogB;
    fog.c = gx.fogC;
    // Converts the centre from logical pixels to the -1 to 1 range across the viewport, then adds
    // the render viewport's left edge in the same units. With both left edges at 0 and a logical
    // width of 640, a centre of 320 gives 0 and 640 gives 1. Widths below 1 count as 1, which
    // keeps the divisions finite.
    fog.rangeCenter = 2.0f * (static_cast<float>(gx.fogRangeCenter) - logical.left) / std::max(1.0f, logical.width) -
                      1.0f + 2.0f * render.left / std::max(1.0f, render.width);
    // The range factors are stored in 1/64 steps, so 64 means 1.0. Each pair is sent swapped,
    // value 1 before value 0, and the last two slots repeat value 8 because ten values do not fill
    // three vectors. A shader that indexes them has to follow this order.
    const auto k = [&](size_t i) { return static_cast<float>(gx.fogRangeK[i]) / 64.0f; };
    fog.rangeK = {{{k(1), k(0), k(3), k(2)}, {k(5), k(4), k(7), k(6)}, {k(9), k(8), k(8), k(8)}}};
    return fog;
}

// The stored scales are one less than the size they stand for: 255 is sent as 256.
Vec4 texcoord_scale(uint32_t t) {
    const TexCoordScale& s = g_gxState.texCoordScales[t];
    return {static_cast<float>(s.scaleS) + 1.0f, static_cast<float>(s.scaleT) + 1.0f, 0.0f, 0.0f};
}

// Flattens the three pairs of the matrix into two vectors, two pairs in the first and one in the
// second. The free third slot of the second carries the scale as a power of two, so an exponent of
// 3 is sent as 8.
std::array<Vec4, 2> ind_mtx(uint32_t n) {
    const IndMtx& m = g_gxState.indMtxs[n];
    return {{{m.mtx[0][0], m.mtx[0][1], m.mtx[1][0], m.mtx[1][1]},
             {m.mtx[2][0], m.mtx[2][1], std::ldexp(1.0f, m.scaleExp), 0.0f}}};
}

Vec4 texture_size_bias(uint32_t map) {
    const gfx::TextureBind& bind = get_texture(map);
    const GXTexObj_& obj = bind.obj;
    const bool imageSet = obj.image0 != 0xFFFFFFFF;
    // An explicit size in the object wins. Otherwise the size is decoded from image0, which holds
    // width minus one in bits 0-9 and height minus one in bits 10-19; an image0 of all ones means
    // it was not set, and the size is then 0.
    const uint32_t width = obj.width != 0 ? obj.width : imageSet ? (obj.image0 & 0x3FF) + 1 : 0;
    const uint32_t height = obj.height != 0 ? obj.height : imageSet ? ((obj.image0 >> 10) & 0x3FF) + 1 : 0;
    // Bits 9-16 of mode0 are a signed bias in 1/32 steps; the int8_t cast restores the sign, so
    // 0xF0 reads as -16 and gives -0.5.
    float bias = static_cast<float>(static_cast<int8_t>((obj.mode0 >> 9) & 0xFF)) / 32.0f;
    if (bind.texture && bind.texture->hasArbitraryMips) {
        // Arbitrary mip chains were drawn for the console's resolution: shift the LOD by the render scale.
        const GXState& gx = g_gxState;
        // The smaller of the two axis ratios is the render scale. The other ratio, r, compares the
        // bound texture's real width with the declared one, so a larger replacement cancels the
        // shift. Rendering at twice the logical size adds log2(2 / 1) = 1 for a texture of the
        // declared width, and log2(2 / 2) = 0 for one twice as wide.
        const float s = std::min(gx.renderViewport.width / std::max(1.0f, gx.logicalViewport.width),
                                 gx.renderViewport.height / std::max(1.0f, gx.logicalViewport.height));
        const float r = std::max(static_cast<float>(bind.texture->size.width) /
                                     std::max(1.0f, static_cast<float>(width)),
                                 0.001f);
        bias += std::log2(s / r);
    }
    return {static_cast<float>(width), static_cast<float>(height), bias, 0.0f};
}

// Writes the sections one after another into a block of the largest size a draw may have. All of them together
// take 3,952 bytes, so no draw's sections pass its end; a write that would stops the program.
class Appender {
public:
    template <typename T>
    void put(const T& value) {
        // Compares against the room left rather than adding to m_size; since m_size never passes
        // the end, the subtraction cannot wrap.
        if (sizeof(T) > m_bytes.size() - m_size) std::abort();
        std::memcpy(m_bytes.data() + m_size, &value, sizeof(T));
        m_size += sizeof(T);
    }
    const uint8_t* data() const { return m_bytes.data(); }
    size_t size() const { return m_size; }

private:
    // Left uninitialised to avoid clearing the whole block for each draw; only the first m_size
    // bytes hold data.
    alignas(16) std::array<uint8_t, MaxUniformSize> m_bytes;
    size_t m_size = 0;
};

// Appends the bytes of one section. No padding is added here, so the values put for a section must
// match its WGSL members in order, type and total size, or every later section of the block is
// read from the wrong place.
void write_section(UniformSection section, const ShaderInfo& info, Appender& out) {
    using S = UniformSection;
    const GXState& gx = g_gxState;
    // Distance from the first section of a run, which relies on related sections being consecutive
    // in the enum.
    const auto index = [section](S first) {
        return static_cast<uint32_t>(section) - static_cast<uint32_t>(first);
    };
    switch (section) {
    case S::Viewports:
        out.put(std::array<float, 4>{gx.renderViewport.width, gx.renderViewport.height, gx.logicalViewport.width,
                                     gx.logicalViewport.height});
        break;
    case S::Line: out.put(line_block(info.primitiveClass)); break;
    case S::Proj: out.put(adjusted_projection()); break;
    case S::DepthRange:
        // With the depth reversed, x is the depth of the far plane and x + y that of the near
        // plane. A near of 0.25 and a far of 0.75 give 0.25 and 0.5, so the near plane lands at
        // 0.75.
        out.put(Vec4{1.0f - gx.logicalViewport.zfar, gx.logicalViewport.zfar - gx.logicalViewport.znear, 0, 0});
        break;
    case S::ZFreezePlane: out.put(gx.depthFreezePlane); break;
    case S::NbtCache:
        out.put(gx.nbtBinormal);
        out.put(gx.nbtTangent);
        break;
    case S::PostexMtx:
        // Position matrices first, then texture matrices, then the identity: 21 entries in the
        // same order build_uber_uniform uses.
        for (const PnMtx& m : gx.pnMtx) out.put(m.pos);
        out.put(gx.texMtxs);
        out.put(kIdentityRows);
        break;
    case S::NrmMtx:
        for (const PnMtx& m : gx.pnMtx) out.put(m.nrm);
        break;
    case S::TevPrev:
    case S::TevReg0:
    case S::TevReg1:
    case S::TevReg2: out.put(gx.colorRegs[index(S::TevPrev)]); break;
    case S::Lights:
        for (const Light& light : gx.lights) out.put(uniform_light(light));
        // One mask for each channel follows the lights, in the order of channelColors, which has
        // to agree with the order of the lightState members in the table.
        for (const ChannelColor& channel : gx.channelColors) {
            out.put(static_cast<uint32_t>(channel.lightMask.to_ulong()));
        }
        break;
    case S::Cc0Amb:
    case S::Cc0Mat:
    case S::Cc0aAmb:
    case S::Cc0aMat:
    case S::Cc1Amb:
    case S::Cc1Mat:
    case S::Cc1aAmb:
    case S::Cc1aMat: {
        // The eight sections run in groups of four per channel: bit 0 of the index picks material
        // over ambient, and bit 1 picks the alpha half. Cc1aMat has index 7, so it sends the
        // material colour of channelColors[GX_ALPHA0 + 1].
        const uint32_t i = index(S::Cc0Amb);
        const uint32_t c = i / 4;
        const bool alphaPart = (i & 2) != 0;
        const ChannelColor& colors = gx.channelColors[(alphaPart ? GX_ALPHA0 : GX_COLOR0) + c];
        out.put((i & 1) != 0 ? colors.matColor : colors.ambColor);
        break;
    }
    case S::KColor0:
    case S::KColor1:
    case S::KColor2:
    case S::KColor3: out.put(gx.kColors[index(S::KColor0)]); break;
    case S::PostMtx: out.put(gx.postMtxs); break;
    case S::Fog: out.put(uniform_fog()); break;
    case S::TexcoordScale:
        for (uint32_t t = 0; t < 8; ++t) out.put(texcoord_scale(t));
        break;
    case S::IndMtx:
        for (uint32_t n = 0; n < 3; ++n) out.put(ind_mtx(n));
        break;
    case S::Tex0SizeBias:
    case S::Tex1SizeBias:
    case S::Tex2SizeBias:
    case S::Tex3SizeBias:
    case S::Tex4SizeBias:
    case S::Tex5SizeBias:
    case S::Tex6SizeBias:
    case S::Tex7SizeBias: out.put(texture_size_bias(index(S::Tex0SizeBias))); break;
    case S::Count: break;
    }
}

// Fits an id into a four-bit field, with 255 for "none" becoming 15.
uint32_t none_as_15(int32_t value) { return value == 255 ? 15u : static_cast<uint32_t>(value) & 15u; }

// Reduces the stage's channel id to the selector stored in bits 22-24 of the stage's z word, so a
// result has to stay below 8.
uint32_t ras_source(int32_t channel) {
    switch (channel) {
    case 6:
    case 255: return 2;
    case 7: return 3;
    case 8: return 4;
    default: return color_channel(static_cast<uint32_t>(channel));
    }
}

// Takes 11 bits: operation 0-3, bias 4-5, scale 6-7, clamp 8 and output register 9-10. Two of
// these share one word 16 bits apart, which leaves bits 11-15 of each half for pack_stages to put
// its wrap flags in.
uint32_t pack_op(const TevOp& op) {
    return (static_cast<uint32_t>(op.op) & 15u) | (static_cast<uint32_t>(op.bias) & 3u) << 4 |
           (static_cast<uint32_t>(op.scale) & 3u) << 6 | (op.clamp ? 1u : 0u) << 8 |
           (static_cast<uint32_t>(op.outReg) & 3u) << 9;
}

uint32_t pack_indirect(const TevStage& s, uint32_t numIndStages) {
    const bool hasTexCoord = s.texCoordId != 255;
    const bool hasTexMap = s.texMapId != 255;
    // The unsigned cast makes a negative stage number fail this test as well.
    const bool indStageOn = static_cast<uint32_t>(s.indStage) < numIndStages;
    uint32_t kind = 0;
    uint32_t number = 0;
    bool processing = s.indAddPrev != 0;
    if (s.indMtx != 0 || s.indWrapS != 0 || s.indWrapT != 0) {
        processing = true;
        const int32_t m = s.indMtx;
        if (indStageOn) {
            // Matrix selectors come in three groups of three: 1-3, 5-7 and 9-11. The group becomes
            // the kind and the position within it the matrix number, so 6 gives kind 2, number 1.
            // The last two groups also need a texture coordinate. In the other cases the kind
            // stays 0, though processing remains set.
            if (m >= 1 && m <= 3) {
                kind = 1;
                number = static_cast<uint32_t>(m - 1);
            } else if (m >= 5 && m <= 7 && hasTexCoord) {
                kind = 2;
                number = static_cast<uint32_t>(m - 5);
            } else if (m >= 9 && m <= 11 && hasTexCoord) {
                kind = 3;
                number = static_cast<uint32_t>(m - 9);
            }
        }
    }
    const bool hasBase = (hasTexMap && hasTexCoord) || (hasTexCoord && (s.indMtx != 0 || s.indAddPrev != 0));
    const bool simple = s.indMtx == 0 && s.indAddPrev == 0;
    const bool bumpAlpha = indStageOn && s.indAlphaSel != 0;
    const auto u = [](int32_t v, uint32_t mask) { return static_cast<uint32_t>(v) & mask; };
    // The alpha selector is stored minus one, so 1 to 3 become 0 to 2, and bit 25 tells whether it
    // applies. Bits 7-8 and 21 stay clear.
    return u(s.indStage, 3) | u(s.indFormat, 3) << 2 | u(s.indBias, 7) << 4 | kind << 9 | number << 11 |
           u(s.indWrapS, 7) << 13 | u(s.indWrapT, 7) << 16 | (s.indAddPrev ? 1u : 0u) << 19 |
           (processing ? 1u : 0u) << 20 | (hasBase ? 1u : 0u) << 22 | (simple ? 1u : 0u) << 23 |
           (hasTexMap ? 1u : 0u) << 24 | (bumpAlpha ? 1u : 0u) << 25 |
           (bumpAlpha ? (static_cast<uint32_t>(s.indAlphaSel) + 3u) % 4u : 0u) << 26;
}

// Packs the stages with their wrap flags; returns the flags word's bits 1-6 (0 when there is no stage).
uint32_t pack_stages(const ShaderConfig& config, uint32_t count, std::array<UVec4, 16>& stages) {
    // Records, for each register, whether its latest write was clamped. All start as unclamped,
    // since no stage has limited the loaded values yet.
    std::array<bool, 4> colorClamped{};
    std::array<bool, 4> alphaClamped{};
    for (uint32_t i = 0; i < count; ++i) {
        const TevStage& s = config.tevStages[i];
        const auto c = [](int32_t v, uint32_t bits) { return static_cast<uint32_t>(v) & ((1u << bits) - 1); };
        uint32_t y = pack_op(s.colorOp) | pack_op(s.alphaOp) << 16;
        const int32_t colorArgs[3] = {s.colorA, s.colorB, s.colorC};
        // Colour inputs 0-7 name registers: an even number is the colour of register v / 2, an odd
        // one its alpha. Input 3 is therefore the alpha of register 1. Bits 11-13 mark inputs A to
        // C whose register was not clamped; input D gets no flag.
        for (uint32_t a = 0; a < 3; ++a) {
            const int32_t v = colorArgs[a];
            if (v < 0 || v > 7) continue;
            const bool clamped = (v & 1) != 0 ? alphaClamped[static_cast<uint32_t>(v) / 2]
                                              : colorClamped[static_cast<uint32_t>(v) / 2];
            if (!clamped) y |= 1u << (11 + a);
        }
        // Updated only after the stage's own colour inputs are checked, because a stage reads what
        // earlier stages wrote. The alpha record has to wait longer, since colour inputs may read
        // it too.
        colorClamped[static_cast<uint32_t>(s.colorOp.outReg) & 3] = s.colorOp.clamp != 0;
        const int32_t alphaArgs[3] = {s.alphaA, s.alphaB, s.alphaC};
        for (uint32_t a = 0; a < 3; ++a) {
            const int32_t v = alphaArgs[a];
            if (v >= 0 && v <= 3 && !alphaClamped[static_cast<uint32_t>(v)]) y |= 1u << (27 + a);
        }
        alphaClamped[static_cast<uint32_t>(s.alphaOp.outReg) & 3] = s.alphaOp.clamp != 0;

        const uint32_t x = c(s.colorA, 4) | c(s.colorB, 4) << 4 | c(s.colorC, 4) << 8 | c(s.colorD, 4) << 12 |
                           c(s.alphaA, 3) << 16 | c(s.alphaB, 3) << 19 | c(s.alphaC, 3) << 22 | c(s.alphaD, 3) << 25;
        // Each field is masked to its width, so an out-of-range setting cannot spill into its
        // neighbour.
        const uint32_t z = c(s.kcSel, 5) | c(s.kaSel, 5) << 5 | none_as_15(s.texMapId) << 10 |
                           none_as_15(s.texCoordId) << 14 | c(s.texSwap, 2) << 18 | c(s.rasSwap, 2) << 20 |
                           ras_source(s.channelId) << 22 | (stage_samples_texture(s) ? 1u : 0u) << 25;
        stages[i] = {x, y, z, pack_indirect(s, config.numIndStages)};
    }
    if (count == 0) return 0;
    const TevStage& last = config.tevStages[count - 1];
    const uint32_t colorOut = static_cast<uint32_t>(last.colorOp.outReg) & 3;
    const uint32_t alphaOut = static_cast<uint32_t>(last.alphaOp.outReg) & 3;
    // Bits 1 and 2 say that the final colour or alpha is unclamped, and bits 3-4 and 5-6 name the
    // registers holding them. A last stage writing register 0 with clamped colour and unclamped
    // alpha returns 4.
    return (colorClamped[colorOut] ? 0u : 1u) << 1 | (alphaClamped[alphaOut] ? 0u : 1u) << 2 | colorOut << 3 |
           alphaOut << 5;
}

UVec4 pack_texgen(const ShaderConfig& config, const ShaderInfo& info, uint32_t i) {
    const TexGen& tg = config.texGens[i];
    const bool bump = tg.type >= 2 && tg.type <= 9;
    // Types 2-9 are the bump kinds and keep type minus 2 in bits 4-6 of x, so type 5 gives 2 | 3
    // << 4 = 50.
    const uint32_t kind = tg.type == 0 ? 0 : tg.type == 1 ? 1 : bump ? 2 : 3;
    const uint32_t x = kind | (bump ? static_cast<uint32_t>(tg.type - 2) << 4 : 0u);
    uint32_t z = 0;
    // Low bits of z: 2 when vertex attribute i + 1 is present, which takes precedence over the
    // configured matrix, 1 for a fixed matrix with its number from bit 4 up, and 0 for the
    // identity, 60. Matrix 30 gives 481.
    if (info.attrMask.test(i + 1)) z = 2;
    else if (tg.mtx != 60) z = (static_cast<uint32_t>(tg.mtx) << 4) + 1;
    const uint32_t w = (tg.normalize ? 1u : 0u) | (tg.postMtx != 125 ? 2u : 0u) | (tg.embossCoord & 7u) << 4;
    return {x, static_cast<uint32_t>(tg.src), z, w};
}

uint32_t pack_attr(const AttrConfig& a) {
    // A zero word marks an absent attribute. In the others the offset starts at bit 16 and the
    // stride at bit 24, so an offset must stay below 256.
    if (a.attrType == GX_NONE) return 0;
    return (a.attrType & 3u) | (a.cnt & 15u) << 2 | (a.compType & 7u) << 6 | (a.littleEndian ? 1u : 0u) << 9 |
           (a.nbt3 ? 1u : 0u) << 10 | (a.frac & 31u) << 11 | uint32_t{a.offset} << 16 | uint32_t{a.arrayStride} << 24;
}

// Bits 0-6 hold the lighting switch, the two sources and the two functions; the light mask starts
// at bit 8.
uint32_t pack_channel(const ColorChannelConfig& c, const ChannelColor& colors) {
    return (c.lightingEnabled ? 1u : 0u) | (c.matSrc == 1 ? 2u : 0u) | (c.ambSrc == 1 ? 4u : 0u) |
           (static_cast<uint32_t>(c.diffFn) & 3u) << 3 | (static_cast<uint32_t>(c.attnFn) & 3u) << 5 |
           static_cast<uint32_t>(colors.lightMask.to_ulong()) << 8;
}

}  // namespace

std::array<Vec4, 4> adjusted_projection() {
    const GXState& gx = g_gxState;
    std::array<Vec4, 4> p = gx.proj;
    const auto [sx, sy, sz, ox, oy] = gx.drawTransform;
    // Scales the x row, with sz affecting only its z column. The scale comes before the offset
    // below, so the offset itself is not scaled.
    if (!is_one(sx) || !is_one(sz)) p[0] = {p[0][0] * sx, p[0][1] * sx, p[0][2] * sz * sx, p[0][3] * sx};
    if (!is_zero(ox)) {
        // Adding a multiple of the w row moves clip-space x in proportion to w, which after the
        // perspective divide is a constant shift of ox. The y row works the same way.
        for (size_t i = 0; i < 4; ++i) p[0][i] += ox * p[3][i];
    }
    if (!is_one(sy)) {
        for (float& v : p[1]) v *= sy;
    }
    if (!is_zero(oy)) {
        for (size_t i = 0; i < 4; ++i) p[1][i] += oy * p[3][i];
    }
    for (float& v : p[2]) v = -v;
    return p;
}

// Packs the sections back to back, so leaving one out moves the later ones forward. The shader
// must therefore have been generated from matching info and channel settings.
gfx::Range build_uniform(const ShaderInfo& info) {
    Appender out;
    for_each_uniform_section(info, g_gxState.colorChannels,
                             [&](UniformSection section) { write_section(section, info, out); });
    return gfx::push_uniform(out.data(), out.size());
}

gfx::Range build_uber_uniform(const ShaderConfig& config, const ShaderInfo& info) {
    // One static block is reused between calls, which is why this must stay on a single thread.
    static UberUniform sUniform;
    const GXState& gx = g_gxState;
    UberUniform& u = sUniform;
    // Clears the previous draw's data, because the line block, post matrices and texture sizes
    // below are written only under conditions and otherwise have to read as zero.
    u = UberUniform{};
    u.renderViewportSize = {gx.renderViewport.width, gx.renderViewport.height};
    u.logicalViewportSize = {gx.logicalViewport.width, gx.logicalViewport.height};
    if (config.primitive_class() != PrimTriangles) u.line = line_block(config.primitive_class());
    u.proj = adjusted_projection();
    u.depthRange = {1.0f - gx.logicalViewport.zfar, gx.logicalViewport.zfar - gx.logicalViewport.znear, 0, 0};
    u.zfreezePlane = gx.depthFreezePlane;
    for (size_t i = 0; i < 10; ++i) {
        u.postexMtx[i] = gx.pnMtx[i].pos;
        u.postexMtx[10 + i] = gx.texMtxs[i];
        u.nrmMtx[i] = gx.pnMtx[i].nrm;
    }
    u.postexMtx[20] = kIdentityRows;
    for (uint32_t i = 0; i < 8; ++i) {
        const int32_t m = config.texGens[i].postMtx;
        // Post matrices are numbered from 64 in steps of three rows, so 70 selects postMtxs[2];
        // 125 means none. The matrix is stored by texgen slot, so the shader needs no lookup. The
        // modulo keeps the index within the 20 matrices.
        if (m != 125 && m >= 64) u.tcgPost[i] = gx.postMtxs[static_cast<uint32_t>(m - 64) / 3 % 20];
        u.lights[i] = uniform_light(gx.lights[i]);
        u.texcoordScale[i] = texcoord_scale(i);
        if (info.sampledTextures.test(i)) u.texSizeBias[i] = texture_size_bias(i);
        u.tcgs[i] = pack_texgen(config, info, i);
    }
    u.tevRegs = gx.colorRegs;
    u.kcolors = gx.kColors;
    // Four colour channels and four indirect stages happen to have the same count, so one loop
    // fills both.
    for (uint32_t c = 0; c < 4; ++c) {
        u.chanAmb[c] = gx.channelColors[c].ambColor;
        u.chanMat[c] = gx.channelColors[c].matColor;
        u.chans[c] = pack_channel(config.colorChannels[c], gx.channelColors[c]);
        const IndStage& ind = config.indStages[c];
        u.indStages[c] = (static_cast<uint32_t>(ind.texCoordId) & 15u) | (static_cast<uint32_t>(ind.texMapId) & 15u)
                         << 4 | (static_cast<uint32_t>(ind.scaleS) & 15u) << 8 |
                         (static_cast<uint32_t>(ind.scaleT) & 15u) << 12 | (info.sampledIndStages.test(c) ? 1u : 0u)
                         << 16;
    }
    u.fog = uniform_fog();
    for (uint32_t n = 0; n < 3; ++n) u.indMtx[n] = ind_mtx(n);
    // The stages array has 16 entries, and pack_stages writes as many as it is told.
    const uint32_t stageCount = std::min<uint32_t>(config.numTevStages, 16);
    const uint32_t finalBits = pack_stages(config, stageCount, u.stages);
    for (uint32_t a = 0; a <= GX_VA_TEX7; ++a) u.attrs[a] = pack_attr(config.attrs[a]);
    u.counts = {stageCount, gx.numTexGens, config.numIndStages, config.vtxStride};
    const AlphaCompare& ac = config.alphaCompare;
    uint32_t swaps = 0;
    for (uint32_t k = 0; k < 4; ++k) {
        const SwapTable& t = config.tevSwapTable[k];
        // Two bits per component and eight per table: a table that keeps red, green, blue and
        // alpha in place packs to 0xE4.
        const uint32_t entry = (static_cast<uint32_t>(t.red) & 3u) | (static_cast<uint32_t>(t.green) & 3u) << 2 |
                               (static_cast<uint32_t>(t.blue) & 3u) << 4 | (static_cast<uint32_t>(t.alpha) & 3u) << 6;
        swaps |= entry << (8 * k);
    }
    // x holds the alpha compare, y the fog type with the range switch in bit 4, and z the swap
    // tables. In w, bit 0 tells whether an indirect stage is sampled, bits 1-6 come from
    // pack_stages and bit 7 marks a normal attribute.
    u.flags = {(static_cast<uint32_t>(ac.comp0) & 7u) | (static_cast<uint32_t>(ac.op) & 3u) << 3 |
                   (static_cast<uint32_t>(ac.comp1) & 7u) << 5 | (static_cast<uint32_t>(ac.ref0) & 0xFFu) << 8 |
                   (static_cast<uint32_t>(ac.ref1) & 0xFFu) << 16,
               (config.fogType & 15u) | ((config.configFlags & ConfigFogRange) ? 16u : 0u), swaps,
               (info.sampledIndStages.any() ? 1u : 0u) | finalBits |
                   (config.attrs[GX_VA_NRM].attrType != GX_NONE ? 0x80u : 0u)};
    u.nbtCache = {gx.nbtBinormal, gx.nbtTangent};
    return gfx::push_uniform(reinterpret_cast<const uint8_t*>(&u), sizeof(u));
}

}  // namespace kiln::gx
