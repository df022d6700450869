// The specialised fragment stage drawn on lavapipe and read back pixel by pixel, against a small model of the GX
// arithmetic written here from its formulas: TEV stages (inputs, swap tables, konstants, lerp-add and compares,
// bias, scale, clamps and the 8-bit wrap), lighting of the colour channels, texture samples with indirect
// texturing, fog and the alpha test; and the values the generator refuses.
#include "shader_gpu.h"

#include "kiln/gx/command_processor.h"
#include "kiln/gx/shader_info.h"
#include "kiln/gx/uniform.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <optional>

namespace {

using namespace kiln::gx;
using namespace kiln::gx::test;

// Colours of the model are in byte units: 255 is 1.0.
using Byte4 = std::array<double, 4>;
using V3 = std::array<double, 3>;

// The GX state holds colours as floats with 1.0 as full, so the model's bytes are divided by 255:
// 127.5 becomes 0.5. Nothing is clamped here, because the TEV registers may be loaded with signed
// values such as -100 or 300.
Vec4 unit(const Byte4& c) {
    return {float(c[0] / 255.0), float(c[1] / 255.0), float(c[2] / 255.0), float(c[3] / 255.0)};
}

// What the RGBA8 target stores of a value: clamped to 0..255; the conversion may round either way.
void expect_pixel(const uint8_t* px, const Byte4& want, const std::string& where) {
    // A model value is a real number while the target stores an integer, so a difference of 1.0 is
    // allowed: 127.5 may be read back as 127 or 128. The wanted value is clamped first, since a
    // wrapped result such as 255.5 lies just above what a byte can hold.
    for (int k = 0; k < 4; ++k) {
        EXPECT_NEAR(double(px[k]), std::clamp(want[k], 0.0, 255.0), 1.0) << where << " channel " << "rgba"[k];
    }
}

// Appends the bits of the value as a big-endian float, the byte order that base_config declares by
// clearing littleEndian on the position.
void put_f32(std::vector<uint8_t>& out, double v) { put_be32(out, std::bit_cast<uint32_t>(float(v))); }

// One triangle that covers the whole target.
std::vector<uint8_t> full_screen() {
    std::vector<uint8_t> v;
    // The long side of the triangle runs through (1, 1), the far corner of the clip square, so the
    // whole square lies inside it. With a single triangle every pixel interpolates from the same
    // three vertices.
    for (const auto& [x, y] : {std::pair{-1.0, -1.0}, {3.0, -1.0}, {-1.0, 3.0}}) {
        for (double f : {x, y, 0.0}) put_f32(v, f);
    }
    return v;
}

// The defaults describe the plainest operation: bias 0, scale 1 (code 0), output to prev, clamped.
// Most cases therefore name only the fields that they are about.
TevOp op(int32_t o, int32_t bias = 0, int32_t scale = 0, int32_t outReg = 0, bool clamp = true) {
    TevOp t{};
    t.op = o;
    t.bias = bias;
    t.scale = scale;
    t.outReg = outReg;
    t.clamp = clamp ? 1 : 0;
    return t;
}

// Fills in the inputs, the operations and the raster channel only. A case that samples a texture,
// picks konstants or uses an indirect stage sets those fields on the returned stage.
TevStage stage(std::array<int32_t, 4> color, TevOp colorOp, std::array<int32_t, 4> alpha, TevOp alphaOp) {
    TevStage s{};
    s.colorA = color[0];
    s.colorB = color[1];
    s.colorC = color[2];
    s.colorD = color[3];
    s.alphaA = alpha[0];
    s.alphaB = alpha[1];
    s.alphaC = alpha[2];
    s.alphaD = alpha[3];
    s.colorOp = colorOp;
    s.alphaOp = alphaOp;
    s.channelId = GX_COLOR0A0;
    return s;
}

// The draw fixture: a full-screen triangle through identity matrices, an orthographic projection that keeps the
// depth the viewport's far value gives, texture coordinate 0 and 1 running 0..1 across the target, and the
// uniform block written from the GX state for the configuration.
class FragmentGpu : public ShaderGpu {
protected:
    void SetUp() override {
        // The base set-up comes first, so that the matrices below are written on top of whatever
        // it leaves in the global state.
        ShaderGpu::SetUp();
        GXState& gx = g_gxState;
        const Mtx34 identity{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}};
        // All position and normal matrices are the identity, so it does not matter which of them a
        // draw selects.
        for (PnMtx& m : gx.pnMtx) m.pos = m.nrm = identity;
        // The third row is zero and w is 1, so clip z is 0 whatever z a vertex has. The depth then
        // depends on the viewport alone, and the lighting vertices at z = -1 are drawn like the
        // others.
        gx.proj = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 1}}};
        // Maps x from -1..1 to s 0..1 and y from 1..-1 to t 0..1, so t grows downwards with the
        // pixel rows. The centre of pixel (x, y) gets ((x + 0.5) / width, (y + 0.5) / height),
        // which the indirect model relies on.
        gx.texMtxs[0] = {{{0.5f, 0, 0, 0.5f}, {0, -0.5f, 0, 0.5f}, {0, 0, 1, 0}}};
    }

    // A configuration with a position and `stages` TEV stages; coordinates 0 and 1 from the texture matrix.
    static ShaderConfig base_config(const std::vector<TevStage>& stages) {
        ShaderConfig c = position_only();
        c.attrs[GX_VA_POS].littleEndian = 0;
        for (size_t i = 0; i < stages.size(); ++i) c.tevStages[i] = stages[i];
        c.numTevStages = uint32_t(stages.size());
        // Both coordinates are generated alike, so a TEV stage reading coordinate 0 and an
        // indirect stage reading coordinate 1 see the same numbers. That is why IndirectModel
        // carries a single u and v.
        c.texGens[0] = {1, 0, 30, 125, 0, 0};
        c.texGens[1] = {1, 0, 30, 125, 0, 0};
        return c;
    }

    // Draws one configuration and returns the target as RGBA bytes, row by row. The caller sets
    // registers, konstants, materials, fog and texture sizes in the GX state beforehand, because
    // the uniform block is built from that state during this call.
    std::vector<uint8_t> run(const ShaderConfig& c, uint32_t width, uint32_t height, const TextureMaps& maps = {},
                             std::vector<uint8_t> vbuf = full_screen(), std::vector<uint8_t> abuf = {},
                             std::array<uint32_t, 16> imm = {}, DstAlphaMode mode = DstAlphaMode::None) {
        // The channel settings exist both in the configuration and in the GX state. They are
        // copied before the uniform block is built, so that the generated source and the uniform
        // data describe the same channels.
        g_gxState.colorChannels = c.colorChannels;
        Inputs in;
        in.vbuf = std::move(vbuf);
        in.abuf = std::move(abuf);
        in.imm = imm;
        in.uniform = uniform_bytes([&] { return build_uniform(build_shader_info(c)); });
        return draw(build_shader_source(c, mode, NoNormalOutput), in, maps, width, height);
    }
};

// ---------------------------------------------------------------------------------------------------------------
// TEV arithmetic.

// The TEV as GX computes it, one stage after another: inputs a, b and c read from a register whose last write was
// not clamped wrap to 0..255 (registers count as unclamped before any write), d is read as it is; each part is
// (d +- lerp(a, b, c) + bias) * scale or a compare of a and b selecting c, clamped to 0..255 or to +-4.0; the
// last outputs land in prev, which wraps at the end when its last write was not clamped.
struct TevModel {
    std::array<Byte4, 4> regs{};  // prev, reg 0-2 as the GX registers hold them
    Byte4 rast{};                 // colour channel 0
    std::array<Byte4, 4> konst{};
    std::array<SwapTable, 4> swaps{{{0, 1, 2, 3}, {0, 1, 2, 3}, {0, 1, 2, 3}, {0, 1, 2, 3}}};

    // The flags are kept per register and apart for colour and alpha, because the two parts of a
    // stage may write different registers with different clamp settings. They start false, so a
    // register that was only loaded wraps when it is read as a, b or c.
    std::array<bool, 4> colorClamped{};
    std::array<bool, 4> alphaClamped{};

    // Modulo 256 with a floor, so that negative values also land in 0..256: 382.5 gives 126.5,
    // -100 gives 156 and -1020 gives 4. std::fmod would keep the minus sign.
    static double wrap(double v) { return v - std::floor(v / 256.0) * 256.0; }
    // Selectors 1 to 7 count down in eighths: 1 is 7/8 and 7 is 1/8, so selector 6 gives 63.75.
    static double fraction(int32_t sel) { return 255.0 * double(8 - sel) / 8.0; }
    static double component(const Byte4& c, int32_t swapIndex) { return c[size_t(swapIndex)]; }

    // Selector 0 is 1.0, 1 to 7 are eighths, 12 to 15 a whole konstant colour, and from 16 on one
    // component spread over all three channels. For 22, (22 - 16) % 4 picks konstant 2 and (22 -
    // 16) / 4 picks its green. Selectors 8 to 11 would give an index out of range and must not be
    // passed.
    double konst_color(int32_t sel, int k) const {
        if (sel == 0) return 255.0;
        if (sel <= 7) return fraction(sel);
        if (sel >= 12 && sel <= 15) return konst[size_t(sel - 12)][size_t(k)];
        return konst[size_t((sel - 16) % 4)][size_t((sel - 16) / 4)];
    }
    // Unlike the colour form this has no whole-colour selectors, so 8 to 15 must not be passed.
    // Selector 29 gives 13 % 4 = 1 and 13 / 4 = 3, the alpha of konstant 1.
    double konst_alpha(int32_t sel) const {
        if (sel == 0) return 255.0;
        if (sel <= 7) return fraction(sel);
        return konst[size_t((sel - 16) % 4)][size_t((sel - 16) / 4)];
    }

    // Arguments 0 to 7 come in pairs per register: the even one is its colour, the odd one its
    // alpha repeated in all three channels. The caller passes wrapped as true for a, b and c and
    // as false for d.
    V3 color_input(int32_t arg, const TevStage& s, bool wrapped) const {
        V3 v{};
        for (int k = 0; k < 3; ++k) {
            const SwapTable& sw = swaps[size_t(s.rasSwap)];
            // The swap table says which source component feeds each output channel. Only the
            // rasterised colour goes through it here, as these cases have no texture whose
            // channels could be swapped.
            const int32_t lanes[] = {sw.red, sw.green, sw.blue};
            switch (arg) {
            case 0: case 2: case 4: case 6: v[k] = regs[size_t(arg / 2)][size_t(k)]; break;
            case 1: case 3: case 5: case 7: v[k] = regs[size_t(arg / 2)][3]; break;
            case 8: case 9: case 12: v[k] = 255.0; break;  // no texture here: white
            case 10: v[k] = component(rast, lanes[k]); break;
            case 11: v[k] = component(rast, sw.alpha); break;
            case 13: v[k] = 127.5; break;
            case 14: v[k] = konst_color(s.kcSel, k); break;
            default: v[k] = 0.0; break;
            }
            // An odd argument reads an alpha, so the alpha flag of the register decides about the
            // wrap and not the colour flag. A register holding an unclamped 382.5 gives 126.5 as
            // a, but stays 382.5 as d.
            if (wrapped && arg <= 7 && !((arg & 1) ? alphaClamped : colorClamped)[size_t(arg / 2)]) v[k] = wrap(v[k]);
        }
        return v;
    }
    // The alpha arguments name registers directly, 0 to 3, and not in pairs as the colour
    // arguments do. Argument 7 falls to the default and reads zero.
    double alpha_input(int32_t arg, const TevStage& s, bool wrapped) const {
        double v = 0.0;
        switch (arg) {
        case 0: case 1: case 2: case 3: v = regs[size_t(arg)][3]; break;
        case 4: v = 255.0; break;
        case 5: v = component(rast, swaps[size_t(s.rasSwap)].alpha); break;
        case 6: v = konst_alpha(s.kaSel); break;
        default: break;
        }
        if (wrapped && arg <= 3 && !alphaClamped[size_t(arg)]) v = wrap(v);
        return v;
    }

    // In byte units, so 127.5 stands for a bias of 0.5.
    static double bias_of(int32_t b) { return b == 1 ? 127.5 : b == 2 ? -127.5 : 0.0; }
    static double scale_of(int32_t s) { return s == 1 ? 2.0 : s == 2 ? 4.0 : s == 3 ? 0.5 : 1.0; }
    // Compares work on whole bytes, so both sides are rounded first. Without this, konstant
    // fractions such as 63.75 would never equal the byte they are stored as.
    static long long byte(double v) { return std::llround(v); }
    // The whole-colour compares of ops 8-13.
    static bool colour_compare(int32_t o, const V3& a, const V3& b) {
        // Packs the components with red lowest, so the highest component decides first. For op 10,
        // (10, 20) gives 5130 and (200, 19) gives 5064, so the first is greater although its red
        // is smaller.
        const auto packed = [&](const V3& x) {
            if (o <= 9) return byte(x[0]);
            if (o <= 11) return byte(x[0]) + 256 * byte(x[1]);
            return byte(x[0]) + 256 * byte(x[1]) + 65536 * byte(x[2]);
        };
        // The even ops test for greater and the odd ones for equal.
        return (o % 2 == 0) ? packed(a) > packed(b) : packed(a) == packed(b);
    }
    // Puts the last steps of a stage together. With op 1, bias code 2, scale code 3, a lerp of
    // 63.75 and d at 255, the sum is (255 - 63.75 - 127.5) * 0.5 = 31.875. A compare adds only d,
    // and its bias and scale codes have no effect. The unclamped limit of 1020 is 4.0 in byte
    // units.
    static double finish(const TevOp& o, double lerpOrSelect, double d, bool compare) {
        double v = compare ? lerpOrSelect + d
                           : (d + (o.op == 1 ? -lerpOrSelect : lerpOrSelect) + bias_of(o.bias)) * scale_of(o.scale);
        return o.clamp ? std::clamp(v, 0.0, 255.0) : std::clamp(v, -1020.0, 1020.0);
    }

    // Runs the stages in order and leaves the registers and clamp flags changed, so each run needs
    // a model of its own. Within a stage both results are computed before either is written.
    Byte4 run(const std::vector<TevStage>& stages) {
        for (const TevStage& s : stages) {
            // These inputs are kept for the whole stage: the alpha part reads a and b again for
            // ops 8 to 13, which compare colours.
            const V3 a = color_input(s.colorA, s, true), b = color_input(s.colorB, s, true);
            const V3 c = color_input(s.colorC, s, true), d = color_input(s.colorD, s, false);
            V3 color{};
            for (int k = 0; k < 3; ++k) {
                const int32_t o = s.colorOp.op;
                if (o == 0 || o == 1) {
                    color[k] = finish(s.colorOp, a[k] + (b[k] - a[k]) * c[k] / 255.0, d[k], false);
                } else {
                    // Ops 14 and 15 decide each channel for itself, while 8 to 13 make one
                    // decision that holds for all three.
                    const bool pass = o >= 14 ? (o == 14 ? byte(a[k]) > byte(b[k]) : byte(a[k]) == byte(b[k]))
                                              : colour_compare(o, a, b);
                    color[k] = finish(s.colorOp, pass ? c[k] : 0.0, d[k], true);
                }
            }
            const int32_t o = s.alphaOp.op;
            const double ac = alpha_input(s.alphaC, s, true), ad = alpha_input(s.alphaD, s, false);
            double alpha;
            if (o == 0 || o == 1) {
                const double aa = alpha_input(s.alphaA, s, true), ab = alpha_input(s.alphaB, s, true);
                alpha = finish(s.alphaOp, aa + (ab - aa) * ac / 255.0, ad, false);
            } else if (o >= 14) {
                // Only ops 14 and 15 compare the alpha inputs a and b.
                const long long aa = byte(alpha_input(s.alphaA, s, true)), ab = byte(alpha_input(s.alphaB, s, true));
                alpha = finish(s.alphaOp, (o == 14 ? aa > ab : aa == ab) ? ac : 0.0, ad, true);
            } else {
                // Here a and b are the colour inputs. The alpha inputs a and b play no part in ops
                // 8 to 13.
                alpha = finish(s.alphaOp, colour_compare(o, a, b) ? ac : 0.0, ad, true);
            }
            Byte4& cr = regs[size_t(s.colorOp.outReg)];
            // The old alpha is carried over, because the alpha result may go to another register.
            // An alpha read from this register later must still find its earlier value.
            cr = {color[0], color[1], color[2], cr[3]};
            colorClamped[size_t(s.colorOp.outReg)] = s.colorOp.clamp != 0;
            regs[size_t(s.alphaOp.outReg)][3] = alpha;
            alphaClamped[size_t(s.alphaOp.outReg)] = s.alphaOp.clamp != 0;
        }
        // The pixel is taken from the registers that the last stage wrote, colour and alpha each
        // from its own. A last stage writing colour to register 1 and alpha to prev gives a pixel
        // made of both.
        const TevStage& last = stages.back();
        Byte4 out = regs[size_t(last.colorOp.outReg)];
        out[3] = regs[size_t(last.alphaOp.outReg)][3];
        // The final wrap follows the clamp flag of the register that was written last, so an
        // unclamped 1020 comes out as 252.
        for (int k = 0; k < 3; ++k) {
            if (!colorClamped[size_t(last.colorOp.outReg)]) out[size_t(k)] = wrap(out[size_t(k)]);
        }
        if (!alphaClamped[size_t(last.alphaOp.outReg)]) out[3] = wrap(out[3]);
        return out;
    }
};

// Each case pairs a list of stages with the registers they start from. The model's registers and
// konstants are loaded into the GX state, the stages are drawn, and one pixel is compared with the
// model's result.
TEST_F(FragmentGpu, TevStagesFollowTheGxArithmetic) {
    struct Case {
        std::string name;
        std::vector<TevStage> stages;
        TevModel model;
    };
    std::vector<Case> cases;
    TevModel inputs;
    // The four components of each register differ, so reading the wrong channel changes the
    // result.
    inputs.regs = {{{30, 60, 90, 120}, {200, 150, 100, 50}, {10, 20, 30, 40}, {250, 5, 128, 99}}};
    inputs.rast = {10, 100, 200, 77};
    inputs.konst = {{{64, 128, 192, 32}, {255, 0, 77, 222}, {17, 34, 51, 68}, {99, 198, 1, 254}}};
    // The edit works on a copy of the shared inputs and is called before add returns. A lambda
    // that captures loop variables by reference is therefore fine.
    const auto add = [&](std::string name, std::vector<TevStage> stages, std::function<void(TevModel&)> edit = {}) {
        TevModel m = inputs;
        if (edit) edit(m);
        cases.push_back({std::move(name), std::move(stages), m});
    };

    add("the rasterised colour passed through", {stage({15, 15, 15, 10}, op(0), {7, 7, 7, 5}, op(0))});
    {
        // mix(0, 1, 0.25) subtracted from 1.0, then - 0.5 and halved: 0.125.
        TevStage s = stage({15, 12, 14, 12}, op(1, 2, 3), {7, 5, 6, 0}, op(1, 1, 1));
        // Selector 6 is 2/8. The alpha part uses 5/8: 77 * 0.625 = 48.125, then (120 - 48.125 +
        // 127.5) * 2 = 398.75, which clamps to 255.
        s.kcSel = 6;
        s.kaSel = 3;
        add("subtract with bias and scale", {s});
    }
    // The first stage writes 127.5 + 255 = 382.5 to register 1, and its alpha reaches the same
    // value through the bias. The second reads the colour as a, giving 126.5, and the alpha as d,
    // where 382.5 is kept and then clamped to 255.
    add("an unclamped 1.5 wraps when read as a, not as d",
        {stage({15, 12, 13, 12}, op(0, 0, 0, 1, false), {7, 6, 7, 6}, op(0, 1, 0, 1, false)),
         stage({2, 15, 15, 15}, op(0), {7, 7, 7, 1}, op(1))});
    // The second stage subtracts 255 from d: 382.5 leaves 127.5. Had d been wrapped to 126.5, the
    // result would be negative and clamp to 0.
    add("an unclamped 1.5 read as d keeps its value",
        {stage({15, 12, 13, 12}, op(0, 0, 0, 1, false), {7, 7, 7, 6}, op(0)),
         stage({12, 12, 12, 2}, op(1), {7, 7, 7, 0}, op(0))});
    // The colour is (255 + 255 + 127.5) * 4 = 2550, limited to 1020 and wrapped to 252. The alpha
    // is -255 * 4 = -1020, which wraps to 4.
    add("beyond the signed range: clamped to 4.0 or -4.0, then wrapped",
        {stage({12, 12, 12, 12}, op(0, 1, 2, 0, false), {6, 6, 6, 7}, op(1, 0, 2, 0, false))});
    // Register 1 is read twice. Red gives 156 as a and -100 as d, together 56. Green gives 44 +
    // 300 = 344, clamped to 255, and alpha gives 236 - 20 = 216.
    add("loaded signed registers wrap as a and stay signed as d",
        {stage({2, 15, 15, 2}, op(0), {1, 7, 7, 1}, op(0))},
        [](TevModel& m) { m.regs[1] = {-100, 300, 50, -20}; });
    // The colour goes far below zero and is clamped to 0. The alpha is (77 - 127.5) * 2 = -101,
    // unclamped, and wraps to 155.
    add("negative results clamp to zero, and an unclamped one wraps",
        {stage({15, 12, 12, 10}, op(1, 2), {7, 7, 7, 5}, op(1, 2, 1, 0, false))});
    {
        TevStage s = stage({15, 15, 15, 10}, op(0), {7, 7, 7, 5}, op(0));
        s.rasSwap = 2;
        // Red takes the blue of (10, 100, 200, 77), green the red, blue the green and alpha the
        // red, so the pixel is (200, 10, 100, 10).
        add("swap table on the rasterised colour", {s}, [](TevModel& m) { m.swaps[2] = {2, 0, 1, 0}; });
    }
    {
        TevStage s0 = stage({15, 15, 15, 14}, op(0, 0, 0, 3), {7, 7, 7, 6}, op(0, 0, 0, 3));
        s0.kcSel = 22;  // konst 2's green
        s0.kaSel = 29;  // konst 1's alpha
        TevStage s1 = stage({14, 15, 13, 6}, op(0), {6, 7, 7, 3}, op(0));
        s1.kcSel = 3;  // 5/8
        s1.kaSel = 5;  // 3/8
        add("konstant fractions and components", {s0, s1});
    }
    {
        // The colour goes to register 1 and the alpha to prev. The alpha input is the one that
        // register 1 was loaded with, so 153 must come through although the same stage writes that
        // register's colour.
        TevStage s = stage({14, 12, 13, 15}, op(0, 0, 0, 1), {7, 7, 7, 1}, op(0));
        s.kcSel = 15;
        add("an alpha read after only its colour was written holds the register's value", {s},
            [](TevModel& m) { m.regs[1][3] = 153; });
    }
    // Compares select c (here 0.5) or zero and add d, ignoring bias and scale; the alpha part pairs each with
    // the next compare. Colour a is the rasterised colour, b konstant 0.
    struct Compare {
        int32_t colorOp;
        Byte4 rast;
        Byte4 k0;
    };
    // Each row gives colour a and colour b with their alphas, chosen so that the wrong compare
    // width would give another answer where it matters. For op 12, blue 1 packs to 65536, one more
    // than the 65535 of full red and green.
    const Compare compares[] = {
        {8, {100, 0, 0, 10}, {99, 0, 0, 10}},     // R8 greater: true
        {9, {100, 1, 2, 10}, {100, 9, 9, 11}},    // R8 equal: true, ignoring green and blue
        {10, {10, 20, 0, 10}, {200, 19, 0, 9}},   // GR16 greater through green: true
        {11, {5, 7, 0, 30}, {5, 8, 0, 30}},       // GR16 equal: false
        {12, {0, 0, 1, 40}, {255, 255, 0, 40}},   // BGR24 greater through blue: true
        {13, {9, 8, 7, 40}, {9, 8, 7, 41}},       // BGR24 equal: true
        {14, {10, 200, 50, 60}, {20, 100, 50, 50}},  // per component greater
        {15, {10, 200, 50, 60}, {20, 100, 50, 60}},  // per component equal
    };
    for (const Compare& cmp : compares) {
        // Pairs op 8 with 9, 9 with 10 and so on, and 15 with 8, so all eight compares are also
        // generated for the alpha part.
        const int32_t alphaOp = 8 + (cmp.colorOp - 7) % 8;
        // The bias and scale codes are set on purpose. A true colour compare must still give
        // 127.5, where applying them would give (127.5 + 127.5) * 4.
        TevStage s = stage({10, 14, 13, 15}, op(cmp.colorOp, 1, 2), {5, 6, 5, 7}, op(alphaOp, 2, 1));
        s.kcSel = 12;
        s.kaSel = 28;
        add(fmt::format("colour compare {} with alpha compare {}", cmp.colorOp, alphaOp), {s}, [&](TevModel& m) {
            m.rast = cmp.rast;
            m.konst[0] = cmp.k0;
        });
    }
    {
        // The alpha compares prev's colour as it was before this stage's colour write replaced it.
        TevStage s = stage({0, 14, 15, 12}, op(0), {7, 7, 6, 7}, op(9));
        // Prev's red is 30 and equals the konstant, so the alpha compare passes and selects 7/8,
        // or 223.125. The colour part writes 255 to prev, and a compare that read it after that
        // write would fail and give 0.
        s.kcSel = 12;
        s.kaSel = 1;
        add("the alpha compare reads colours from before the stage", {s},
            [](TevModel& m) { m.konst[0] = {30, 0, 0, 0}; });
    }
    {
        std::vector<TevStage> chain;
        for (int32_t i = 0; i < 16; ++i) {
            // The operation, bias, scale and clamp codes repeat with different periods, so the
            // stages meet in many combinations. Each takes prev as d, which carries an error in an
            // early stage on to the end.
            TevStage s = stage({14, 15, 13, 0}, op(i % 3 == 2 ? 1 : 0, i % 3, i % 4, 0, i % 5 != 0),
                               {6, 7, 13 - 6, 0}, op(i % 2, (i + 1) % 3, (i + 2) % 4, 0, i % 3 != 0));
            // With the konstant as both a and c and zero as b, the alpha part adds or subtracts k
            // * (1 - k). In stage 0, k is 2/8, which gives 63.75 * 0.75, about 47.8.
            s.alphaC = 6;
            const int32_t sels[] = {1, 2, 3, 4, 5, 6, 7, 12, 13, 14, 15, 16, 21, 26, 31, 0};
            s.kcSel = sels[i];
            // Selectors 12 to 15 exist only for colours, so the alpha part takes 19 in their
            // place, which is the red of konstant 3.
            s.kaSel = sels[(i + 5) % 16] >= 12 && sels[(i + 5) % 16] <= 15 ? 19 : sels[(i + 5) % 16];
            chain.push_back(s);
        }
        add("sixteen stages of adds and subtracts, some unclamped", chain);
    }

    GXState& gx = g_gxState;
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        ShaderConfig c = base_config(tc.stages);
        // The swap tables are part of the configuration and shape the generated source. The
        // registers and konstants below go through the GX state into the uniform block.
        c.tevSwapTable = tc.model.swaps;
        for (size_t r = 0; r < 4; ++r) {
            gx.colorRegs[r] = unit(tc.model.regs[r]);
            gx.kColors[r] = unit(tc.model.konst[r]);
        }
        // The channel's material colour serves as the rasterised colour. The colour and alpha
        // parts are separate channels, so both are given the full value and each uses its own
        // part.
        gx.channelColors[GX_COLOR0].matColor = unit(tc.model.rast);
        gx.channelColors[GX_ALPHA0].matColor = unit(tc.model.rast);
        const std::vector<uint8_t> px = run(c, 4, 4);
        ASSERT_EQ(px.size(), 64u);
        // Running the model changes its registers, and the cases are const, hence the copy.
        TevModel model = tc.model;
        const Byte4 want = model.run(tc.stages);
        // The pixel at column 2 of row 1. These stages depend on no coordinate, so one pixel
        // stands for the whole target.
        expect_pixel(&px[(1 * 4 + 2) * 4], want, tc.name);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Lighting.

struct LightModel {
    // The direction points from the lit point back towards the light: a light above that shines
    // down has (0, 0, 1). The attenuation triples are the constant, linear and square
    // coefficients.
    V3 pos, dir;
    Byte4 color;
    V3 cosAtt, distAtt;
};

V3 sub(const V3& a, const V3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double dot(const V3& a, const V3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
V3 scaled(const V3& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }
// The vector must not have zero length.
V3 normalized(const V3& a) { return scaled(a, 1.0 / std::sqrt(dot(a, a))); }

// One channel part lit at a vertex: the ambient plus, per enabled light, attenuation x diffuse x light colour,
// clamped to 0..1 and multiplied by the material. The values GX leaves undefined (diffuse function 3, attenuation
// function 3) take the rule of both programs: a diffuse term of 1, no attenuation.
Byte4 light_channel(const ColorChannelConfig& ch, uint8_t mask, const std::array<LightModel, 8>& lights,
                    const V3& p, const V3& n, const Byte4& amb, const Byte4& mat) {
    // An unlit channel passes its material on untouched, whatever the light mask says.
    if (!ch.lightingEnabled) return mat;
    std::array<double, 4> sum{};
    for (int k = 0; k < 4; ++k) sum[size_t(k)] = amb[size_t(k)] / 255.0;
    for (size_t i = 0; i < 8; ++i) {
        // Must come before any arithmetic on the light: lights that a test does not set are all
        // zero, and their direction could not be normalised.
        if (!(mask & (1u << i))) continue;
        const LightModel& l = lights[i];
        const V3 toLight = sub(l.pos, p);
        const double dist2 = dot(toLight, toLight), dist = std::sqrt(dist2);
        const V3 ldir = scaled(toLight, 1.0 / dist);
        const V3 dir = normalized(l.dir);
        double attn = 1.0;
        if (ch.attnFn == 1) {
            // For light 0 seen from (2, 0, -1), the distance is the root of 29 and the cosine 5 /
            // 5.385 = 0.928. With angle terms (-1, 2, 0) and distance terms (1, 0.1, 0.02) the
            // attenuation is 0.857 / 2.119, about 0.40.
            const double cosine = std::max(0.0, dot(ldir, dir));
            const double cosAttn = l.cosAtt[0] + l.cosAtt[1] * cosine + l.cosAtt[2] * cosine * cosine;
            const double distAttn = l.distAtt[0] + l.distAtt[1] * dist + l.distAtt[2] * dist2;
            attn = std::max(0.0, cosAttn / distAttn);
        } else if (ch.attnFn == 0) {
            // For a specular light the direction field holds the half vector, and its product with
            // the normal takes the place of both cosine and distance. A surface turned away from
            // the light gets 0 here, so only the constant terms remain.
            const double h = dot(n, ldir) >= 0.0 ? std::max(0.0, dot(n, dir)) : 0.0;
            const double cosAttn = l.cosAtt[0] + l.cosAtt[1] * h + l.cosAtt[2] * h * h;
            // The distance terms are used as given only without a diffuse function. Otherwise they
            // are brought to unit length: (0.5, 0.25, 0.25) becomes about (0.816, 0.408, 0.408),
            // which changes the quotient below.
            const V3 k = ch.diffFn == 0 ? l.distAtt : normalized(l.distAtt);
            const double distAttn = std::max(0.0, k[0] + k[1] * h + k[2] * h * h);
            attn = std::max(0.0, cosAttn / distAttn);
        }
        const double d = dot(ldir, n);
        const double diff = ch.diffFn == 1 ? d : ch.diffFn == 2 ? std::max(0.0, d) : 1.0;
        // The sum is not clamped between lights. With the signed diffuse function a light behind
        // the surface may take away what another one added, and only the total is limited.
        for (int k = 0; k < 4; ++k) sum[size_t(k)] += attn * diff * l.color[size_t(k)] / 255.0;
    }
    Byte4 out{};
    for (int k = 0; k < 4; ++k) out[size_t(k)] = mat[size_t(k)] * std::clamp(sum[size_t(k)], 0.0, 1.0);
    return out;
}

struct LightCase {
    std::string name;
    ColorChannelConfig color, alpha;
    uint8_t colorMask = 0, alphaMask = 0;
    V3 normal;         // at vertex 0; the others are turned about the z axis with their positions
    bool vertexColor;  // colour 0 comes with the vertex
    Byte4 vertexRgba{}, amb{}, mat{};
};

// Three vertices a third of a turn apart about the z axis, which holds every light and its direction: each
// vertex is lit alike, so the interpolated colour is the colour at vertex 0 everywhere.
class LightingGpu : public FragmentGpu {
protected:
    // Vertex 0 is at (2, 0, -1), and check lights the model at exactly this point.
    static constexpr double kRadius = 2.0, kHeight = -1.0;

    std::array<LightModel, 8> m_lights{};

    // Copies the model's lights into the GX state. It must run after a test has filled m_lights
    // and before the draw builds its uniform block.
    void load_lights() {
        for (size_t i = 0; i < 8; ++i) {
            const LightModel& l = m_lights[i];
            g_gxState.lights[i] = {{float(l.pos[0]), float(l.pos[1]), float(l.pos[2]), 0},
                                   {float(l.dir[0]), float(l.dir[1]), float(l.dir[2]), 0},
                                   unit(l.color),
                                   {float(l.cosAtt[0]), float(l.cosAtt[1]), float(l.cosAtt[2]), 0},
                                   {float(l.distAtt[0]), float(l.distAtt[1]), float(l.distAtt[2]), 0}};
        }
        // Shrinks the ring of radius 2 to radius 1 in clip space, so that the triangle fits the
        // target. Clip z stays 0 and w stays 1, as in the base projection.
        g_gxState.proj = {{{float(1 / kRadius), 0, 0, 0}, {0, float(1 / kRadius), 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 1}}};
    }

    // Builds vertices of 28 bytes: the position at 0, the normal at 12 and the colour at 24. These
    // match the attribute offsets and the stride that check sets.
    static std::vector<uint8_t> turned_vertices(const V3& n0, const Byte4& rgba) {
        std::vector<uint8_t> v;
        for (int k = 0; k < 3; ++k) {
            const double a = 2.0 * M_PI * k / 3.0, ca = std::cos(a), sa = std::sin(a);
            for (double f : {kRadius * ca, kRadius * sa, kHeight}) put_f32(v, f);
            // The normal is turned by the same angle as the position. This keeps the angle between
            // the normal and the direction to each light equal at all three vertices.
            for (double f : {n0[0] * ca - n0[1] * sa, n0[0] * sa + n0[1] * ca, n0[2]}) put_f32(v, f);
            for (double f : rgba) v.push_back(uint8_t(f));
        }
        return v;
    }

    // The pixel the lit configuration draws, against the model (of another configuration, where given) at vertex 0.
    void check(const LightCase& lc, std::optional<LightCase> model = {}) {
        SCOPED_TRACE(lc.name);
        const LightCase& m = model ? *model : lc;
        ShaderConfig c = base_config({stage({15, 15, 15, 10}, op(0), {7, 7, 7, 5}, op(0))});
        // The normal starts after the three floats of the position.
        c.attrs[GX_VA_NRM] = {GX_DIRECT, 3, GX_F32, 12, 0, 0, 0, 0};
        // Without this attribute the colour bytes are still in the buffer but nothing reads them,
        // so the stride stays 28 in both cases.
        if (lc.vertexColor) c.attrs[GX_VA_CLR0] = {GX_DIRECT, 4, GX_RGBA8, 24, 0, 0, 0, 0};
        c.vtxStride = 28;
        c.colorChannels[GX_COLOR0] = lc.color;
        c.colorChannels[GX_ALPHA0] = lc.alpha;
        GXState& gx = g_gxState;
        for (uint32_t ch : {GX_COLOR0, GX_ALPHA0}) {
            gx.channelColors[ch].ambColor = unit(lc.amb);
            gx.channelColors[ch].matColor = unit(lc.mat);
        }
        gx.channelColors[GX_COLOR0].lightMask = lc.colorMask;
        gx.channelColors[GX_ALPHA0].lightMask = lc.alphaMask;
        load_lights();
        const std::vector<uint8_t> px = run(c, 4, 4, {}, turned_vertices(lc.normal, lc.vertexRgba));
        ASSERT_EQ(px.size(), 64u);

        const V3 p{kRadius, 0.0, kHeight};
        // The model lights with a unit normal, while the vertices carry the normal as given. (0.2,
        // 0.1, 0.9) has length 0.927, so the draw has to normalise it to agree.
        const V3 n = normalized(lc.normal);
        // Source 0 is the register and anything else the vertex colour. If the vertex has no
        // colour, that source is zero in all four components, and so black with alpha 0.
        const auto source = [&](int32_t src, const Byte4& reg) {
            return src == 0 ? reg : lc.vertexColor ? lc.vertexRgba : Byte4{};
        };
        // Colour and alpha are lit as two separate channels. Each call computes four components,
        // but only red, green and blue of the first and the alpha of the second are used.
        const Byte4 color = light_channel(m.color, m.colorMask, m_lights, p, n, source(m.color.ambSrc, m.amb),
                                          source(m.color.matSrc, m.mat));
        const Byte4 alpha = light_channel(m.alpha, m.alphaMask, m_lights, p, n, source(m.alpha.ambSrc, m.amb),
                                          source(m.alpha.matSrc, m.mat));
        // The triangle does not cover the corners of the target. The centres of these two pixels
        // lie 0.35 from the middle in clip space, within the 0.5 that the triangle's sides keep
        // from it.
        for (const auto& [x, y] : {std::pair{1, 1}, {2, 2}}) {
            expect_pixel(&px[size_t(y * 4 + x) * 4], {color[0], color[1], color[2], alpha[3]},
                         fmt::format("{} at {},{}", lc.name, x, y));
        }
    }
};

// Sends the same lights through the combinations of source, diffuse and attenuation function that
// the table names. Colour and alpha often differ in their settings or masks, which shows a mix-up
// of the two channels.
TEST_F(LightingGpu, LitChannelsFollowTheGxLightingFormulas) {
    // Light 0 above the ring, shining down; light 3 below it; light 1 a specular light with its half vector.
    m_lights[0] = {{0, 0, 4}, {0, 0, 1}, {200, 150, 100, 90}, {-1, 2, 0}, {1, 0.1, 0.02}};
    m_lights[3] = {{0, 0, -6}, {0, 0, -1}, {60, 255, 30, 200}, {0.5, 0.25, 0.5}, {1, 0, 0}};
    // At a height of 1000 the light is almost straight above every vertex, so its direction hardly
    // depends on the vertex.
    m_lights[1] = {{0, 0, 1000}, {0, 0, 1}, {255, 128, 64, 32}, {0, 0.5, 0.5}, {0.5, 0.25, 0.25}};
    const V3 facing{0.2, 0.1, 0.9};    // towards light 0
    const V3 away{-0.3, 0.2, -0.8};  // towards light 3, away from light 0
    const Byte4 amb{40, 60, 80, 100}, mat{255, 200, 150, 230};
    // Takes the material source first and the ambient source second, then the diffuse and the
    // attenuation function.
    const auto ch = [](int32_t mat, int32_t amb, int32_t diff, int32_t attn, bool lit) {
        return ColorChannelConfig{mat, amb, diff, attn, uint8_t(lit), {}};
    };
    // Bit i of a mask enables light i, so 0x09 means lights 0 and 3. In the signed case light 0
    // stands at a cosine of about -0.72 to the normal: red is (250 - 200 * 0.72) / 255 of the
    // material's 255, about 106.
    const LightCase cases[] = {
        {"lit without lights: material x clamped ambient", ch(0, 0, 2, 2, true), ch(0, 0, 2, 2, true), 0, 0, facing,
         false, {}, {255, 255, 255, 255}, mat},
        {"signed diffuse of a light behind subtracts", ch(0, 0, 1, 2, true), ch(0, 0, 1, 2, true), 1, 1, away, false,
         {}, {250, 240, 230, 220}, mat},
        {"clamped diffuse of a light behind adds nothing", ch(0, 0, 2, 2, true), ch(0, 0, 2, 2, true), 1, 1, away,
         false, {}, amb, mat},
        {"two spot lights with angle and distance attenuation, vertex material", ch(1, 0, 2, 1, true),
         ch(1, 0, 2, 1, true), 0x09, 0x09, facing, true, {250, 128, 64, 192}, amb, mat},
        {"spot light below, distance attenuation (1, 0, 0)", ch(0, 0, 2, 1, true), ch(0, 0, 1, 1, true), 0x08, 0x08,
         away, false, {}, amb, mat},
        {"specular with diffuse none: the distance terms as given", ch(0, 1, 0, 0, true), ch(0, 0, 0, 0, true), 0x02,
         0x02, facing, true, {30, 40, 50, 60}, amb, mat},
        {"specular with clamped diffuse: the distance terms normalised", ch(0, 0, 2, 0, true), ch(0, 0, 2, 0, true),
         0x03, 0x02, facing, false, {}, amb, mat},
        {"the alpha part lit alone; the colour from the vertex", ch(1, 0, 0, 2, false), ch(0, 0, 2, 1, true), 0xFF,
         0x01, facing, true, {11, 22, 33, 44}, amb, mat},
        {"an attenuation function outside the three attenuates nothing", ch(0, 0, 2, 3, true), ch(0, 0, 2, 3, true),
         0x09, 0x09, facing, false, {}, amb, mat},
        {"unlit with a vertex material but no colour attribute: transparent black", ch(1, 0, 0, 2, false),
         ch(1, 0, 0, 2, false), 0, 0, facing, false, {}, amb, mat},
    };
    for (const LightCase& lc : cases) check(lc);
}

// A diffuse function of 3 is a value the channel register holds but GX does not define: it draws with a diffuse
// term of 1, as the uber program does, with one warning for the run.
std::vector<std::string>& warnings() {
    // The log callback is a plain function and cannot carry state of its own, so the lines it
    // collects live here, where the test can read and clear them.
    static std::vector<std::string> lines;
    return lines;
}
void collect_warnings(KilnLogLevel level, const char* module, const char* message, uint32_t length) {
    // The text is taken with its given length and does not depend on a terminating zero.
    if (level == KILN_LOG_WARNING) warnings().emplace_back(message, length);
    quiet_log(level, module, message, length);
}

TEST_F(LightingGpu, ADiffuseFunctionOf3DrawsWithADiffuseTermOf1AndOneWarning) {
    // The callback has to be in place before the first draw with this function, because the
    // warning comes only once for the run. The lighting cases above use no diffuse function 3, so
    // they do not use it up.
    kiln::g_config.logCallback = collect_warnings;
    warnings().clear();
    // Colour channel 0 lit by light 0 without attenuation, its diffuse function 3.
    const uint32_t ctrl = (1u << 1) | (1u << 2) | (3u << 7) | (1u << 10);
    // The register word is handed over with its highest byte first.
    const uint8_t word[] = {uint8_t(ctrl >> 24), uint8_t(ctrl >> 16), uint8_t(ctrl >> 8), uint8_t(ctrl)};
    // The configuration is taken from the decoded register and not written by hand, which shows
    // that this value really can reach the generator.
    handle_xf(0x100E, word);
    const ColorChannelConfig fromRegister = g_gxState.colorChannels[GX_COLOR0];
    ASSERT_EQ(fromRegister.diffFn, 3);
    ASSERT_EQ(fromRegister.attnFn, 2);

    // Light 0 lies behind the surface: the term of 1 adds the whole light, where the clamped function would add
    // nothing and the signed one subtract.
    m_lights[0] = {{0, 0, 4}, {0, 0, 1}, {200, 150, 100, 90}, {1, 0, 0}, {1, 0, 0}};
    // The alpha channel is unlit and takes its material register, so alpha stays 230 while the
    // colour is lit.
    const LightCase drawn{"diffuse 3 from the register", fromRegister, {0, 0, 0, 2, 0, {}}, 0x01, 0,
                          {-0.3, 0.2, -0.8}, false, {}, {40, 60, 80, 100}, {255, 200, 150, 230}};
    LightCase modelled = drawn;
    // Function 0 is the defined way to a diffuse term of 1. With attenuation function 2 nothing
    // else depends on it, so the model may use it in place of 3: red comes to 40 + 200 = 240.
    modelled.color.diffFn = 0;
    check(drawn, modelled);
    check(drawn, modelled);  // generated again: still one warning
    // With the specular attenuation, the distance terms are normalised as for every function but 0.
    m_lights[1] = {{0, 0, 1000}, {0, 0, 1}, {255, 128, 64, 32}, {0, 0.5, 0.5}, {0.5, 0.25, 0.25}};
    // No substitute model this time. With specular attenuation, function 0 would use the distance
    // terms as given, so the model has to see the 3 itself to normalise them.
    check({"diffuse 3 with specular attenuation", {0, 0, 3, 0, 1, {}}, {0, 0, 0, 2, 0, {}}, 0x02, 0,
           {0.2, 0.1, 0.9}, false, {}, {40, 60, 80, 100}, {255, 200, 150, 230}});
    // Three draws have used the function by now, and they may leave only a single line.
    ASSERT_EQ(warnings().size(), 1u);
    EXPECT_NE(warnings()[0].find("diffuse function 3"), std::string::npos) << warnings()[0];
}

// ---------------------------------------------------------------------------------------------------------------
// Fog.

// GX fog: the depth (1 - the reversed depth buffer value) gives a / (b - depth) in perspective or a x depth
// orthographic, times the column's range factor; f = clamp(that - c, 0, 1) gives the fog amount of the type,
// which blends the colour towards the fog colour.
double fog_amount(int32_t type, double a, double b, double c, double depth, double rangeFactor = 1.0) {
    // Bit 3 of the type marks an orthographic projection. In perspective, b must differ from the
    // depth: a = 1, b = 2 and depth 0 give 0.5.
    double base = (type & 8) ? a * depth : a / (b - depth);
    base *= rangeFactor;
    double f = std::clamp(base - c, 0.0, 1.0);
    // The low three bits pick the curve. For type 4 with f = 0.4 the amount is 1 - 2^-3.2, about
    // 0.89, and type 5 squares f first and gives about 0.59. The reverse forms do not quite reach
    // zero: at f = 0 they leave 2^-8, less than one step of a byte.
    switch (type & 7) {
    case 2: return f;
    case 4: return 1.0 - std::exp2(-8.0 * f);
    case 5: return 1.0 - std::exp2(-8.0 * f * f);
    case 6: return std::exp2(-8.0 * (1.0 - f));
    default: f = 1.0 - f; return std::exp2(-8.0 * f * f);
    }
}

// Draws a plain colour at a known depth for each fog type and compares one row with the blend. The
// stage passes the material through, so the colour before fog is known exactly.
TEST_F(FragmentGpu, FogOfEveryTypeBlendsTowardsTheFogColour) {
    const Byte4 colour{200, 40, 120, 99};
    const Byte4 fogColour{20, 220, 60, 255};
    struct Case {
        const char* name;
        int32_t type;
        double a, b, c, depth;
        bool range = false, depthFreeze = false;
    };
    const Case cases[] = {
        {"perspective linear, half way", 2, 1.0, 2.0, 0.0, 0.0},
        {"perspective linear pushed back by c: none", 2, 1.0, 2.0, 0.5, 0.0},
        {"perspective exponential", 4, 0.6, 1.5, 0.1, 0.3},
        {"perspective exponential squared", 5, 0.6, 1.5, 0.1, 0.3},
        {"perspective reverse exponential", 6, 0.9, 1.2, 0.05, 0.4},
        {"perspective reverse exponential squared at f 1: all fog", 7, 4.0, 1.5, 0.0, 0.5},
        {"perspective reverse exponential squared at f 0", 7, 0.1, 2.0, 0.5, 0.5},
        {"orthographic linear", 10, 0.8, 0.0, 0.1, 0.5},
        {"orthographic exponential", 12, 0.7, 0.0, 0.05, 0.6},
        {"orthographic exponential squared", 13, 0.7, 0.0, 0.05, 0.6},
        {"orthographic reverse exponential", 14, 1.1, 0.0, 0.2, 0.7},
        {"orthographic reverse exponential squared", 15, 1.1, 0.0, 0.2, 0.7},
        {"range adjusted per column", 10, 0.8, 0.0, 0.1, 0.5, true},
        {"depth from the frozen plane", 2, 0.5, 1.25, 0.05, 0.35, false, true},
    };
    constexpr uint32_t kWidth = 8;
    // One factor per column. In the range case the base is 0.8 * 0.5 = 0.4, so column 0 gets 0.1 -
    // 0.1 = 0, no fog, and column 7 gets 0.8 - 0.1 = 0.7.
    const double factors[kWidth] = {0.25, 0.5, 0.75, 1.0, 1.25, 1.5, 1.75, 2.0};
    GXState& gx = g_gxState;
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        ShaderConfig c = base_config({stage({15, 15, 15, 10}, op(0), {7, 7, 7, 5}, op(0))});
        c.fogType = uint8_t(tc.type);
        if (tc.range) c.configFlags |= ConfigFogRange;
        if (tc.depthFreeze) c.configFlags |= ConfigDepthFreeze;
        gx.channelColors[GX_COLOR0].matColor = unit(colour);
        gx.channelColors[GX_ALPHA0].matColor = unit(colour);
        gx.fogColor = unit(fogColour);
        gx.fogA = float(tc.a);
        gx.fogB = float(tc.b);
        gx.fogC = float(tc.c);
        // The drawn depth is 1 - zfar, so the fog's depth is zfar; a frozen plane gives its own constant.
        gx.logicalViewport.znear = 0.0f;
        // In the frozen case the viewport gives a depth of 0.9 and the plane one of 0.35. A shader
        // that used the drawn depth by mistake would therefore miss the wanted colour.
        gx.logicalViewport.zfar = tc.depthFreeze ? 0.9f : float(tc.depth);
        // With zero slopes the plane has the same value at every pixel. It holds the reversed
        // depth, so a fog depth of 0.35 is stored as 0.65.
        gx.depthFreezePlane = {0, 0, float(1.0 - tc.depth), 0};
        std::vector<uint8_t> abuf(64, 0);
        std::array<uint32_t, 16> imm{};
        // The start is not 0, so a shader that ignored it would read the zero words in front of
        // the table and shift the factors by three columns.
        imm[2] = 3;  // the draw's range table starts at word 3
        for (uint32_t x = 0; x < kWidth; ++x) {
            const uint32_t bits = std::bit_cast<uint32_t>(float(factors[x]));
            // Stored in the machine's own byte order, unlike the vertex data.
            std::memcpy(&abuf[(3 + x) * 4], &bits, 4);
        }
        const std::vector<uint8_t> px = run(c, kWidth, 2, {}, full_screen(), abuf, imm);
        ASSERT_EQ(px.size(), kWidth * 2 * 4);
        for (uint32_t x = 0; x < kWidth; ++x) {
            const double z = std::clamp(fog_amount(tc.type, tc.a, tc.b, tc.c, tc.depth, tc.range ? factors[x] : 1.0),
                                        0.0, 1.0);
            Byte4 want = colour;
            // Fog blends only red, green and blue. The alpha of 99 has to come through unchanged,
            // although the fog colour's alpha is 255.
            for (int k = 0; k < 3; ++k) want[size_t(k)] = colour[size_t(k)] + (fogColour[size_t(k)] - colour[size_t(k)]) * z;
            // Reads the second row, where column x again belongs to factor x.
            expect_pixel(&px[(kWidth + x) * 4], want, fmt::format("{} column {}", tc.name, x));
        }
    }
}

// ---------------------------------------------------------------------------------------------------------------
// The alpha test: every texel alpha 0-255 drawn at once, one per pixel.

bool gx_compare(int32_t comp, uint32_t alpha, uint32_t ref) {
    switch (comp) {
    case 0: return false;
    case 1: return alpha < ref;
    case 2: return alpha == ref;
    case 3: return alpha <= ref;
    case 4: return alpha > ref;
    case 5: return alpha != ref;
    case 6: return alpha >= ref;
    default: return true;
    }
}

bool gx_alpha_test(const AlphaCompare& ac, uint32_t alpha) {
    // Both comparisons are made on whole bytes. With "greater than 132" XOR "less than 183",
    // alphas 133 to 182 pass both and are dropped, while all others pass exactly one and are kept.
    const bool a = gx_compare(ac.comp0, alpha, uint32_t(ac.ref0)), b = gx_compare(ac.comp1, alpha, uint32_t(ac.ref1));
    switch (ac.op) {
    case 0: return a && b;
    case 1: return a || b;
    case 2: return a != b;
    default: return a == b;
    }
}

// Texel (x, y) of the 16 x 16 ramp has alpha 16y + x and a colour never equal to the cleared black.
std::vector<uint8_t> alpha_ramp() {
    std::vector<uint8_t> t;
    for (uint32_t k = 0; k < 256; ++k) {
        // Red is 255 in every texel, so a pixel that is kept differs from the cleared target even
        // at alpha 0. Green and blue also tell which texel was drawn.
        for (uint32_t v : {255u, k, 255u - k, k}) t.push_back(uint8_t(v));
    }
    return t;
}

// The target and the ramp have the same size, so pixel k shows texel k and one draw tests all 256
// alphas against a pair of comparisons.
TEST_F(FragmentGpu, TheAlphaTestKeepsExactlyThePixelsGxKeeps) {
    std::vector<std::pair<std::string, AlphaCompare>> cases;
    for (int32_t logic = 0; logic < 4; ++logic) {
        for (int32_t comp0 = 0; comp0 < 8; ++comp0) {
            // Shifts the second comparison with the logic op, so that each op combines other
            // pairs. The references stay within a byte: 40 to 201 for the first and 81 to 200 for
            // the second.
            const int32_t comp1 = (comp0 + 3 + logic) % 8;
            cases.push_back({fmt::format("compare {} logic {} compare {}", comp0, logic, comp1),
                             {comp0, 40 + 23 * comp0, logic, comp1, 200 - 17 * comp1}});
        }
    }
    // The folded forms: comparisons that are constant for their reference.
    cases.push_back({"less than 0 AND anything: nothing drawn", {1, 0, 0, 5, 77}});
    cases.push_back({"greater or equal 0 OR always: no test", {6, 0, 1, 7, 0}});
    cases.push_back({"greater than 10 XOR always: 10 or less", {4, 10, 2, 7, 0}});
    // The first comparison holds for every byte, so only alpha 128 is kept.
    cases.push_back({"less or equal 255 XNOR equal 128", {3, 255, 3, 2, 128}});
    cases.push_back({"greater than 255 XNOR never: always", {4, 255, 3, 0, 0}});
    // The first comparison fails for every alpha, so the second decides alone and only alpha 0 is
    // dropped.
    cases.push_back({"never XOR not equal 0", {0, 9, 2, 5, 0}});

    const wgpu::Texture ramp = make_texture(16, 16, alpha_ramp());
    for (const DstAlphaMode mode : {DstAlphaMode::None, DstAlphaMode::ForceOne}) {
        for (const auto& [name, ac] : cases) {
            // One pair is enough for the forced alpha, picked by the start of its name. It shows
            // that the test still looks at the texture's alpha while the target stores 255.
            if (mode == DstAlphaMode::ForceOne && name.rfind("compare 4 logic 2", 0) != 0) continue;
            SCOPED_TRACE(fmt::format("{} mode {}", name, int(mode)));
            // Colour input 8 and alpha input 4 are the texture sample, passed through unchanged.
            TevStage s = stage({15, 15, 15, 8}, op(0), {7, 7, 7, 4}, op(0));
            s.texCoordId = 0;
            s.texMapId = 0;
            ShaderConfig c = base_config({s});
            c.alphaCompare = ac;
            // The GX state holds a texture size of its own beside the texture given to the draw,
            // so it has to say 16 x 16 as well.
            g_gxState.textureBinds[0].obj.width = 16;
            g_gxState.textureBinds[0].obj.height = 16;
            const std::vector<uint8_t> px = run(c, 16, 16, {ramp}, full_screen(), {}, {}, mode);
            ASSERT_EQ(px.size(), 16u * 16 * 4);
            uint32_t wrong = 0;
            for (uint32_t k = 0; k < 256; ++k) {
                const bool kept = gx_alpha_test(ac, k);
                const std::array<uint8_t, 4> want =
                    kept ? std::array<uint8_t, 4>{255, uint8_t(k), uint8_t(255 - k),
                                                  uint8_t(mode == DstAlphaMode::ForceOne ? 255 : k)}
                         : std::array<uint8_t, 4>{0, 0, 0, 0};
                // The comparison is exact, because the bytes pass through without arithmetic. The
                // count goes up for every mismatch, but only the first three are printed.
                if (std::memcmp(&px[k * 4], want.data(), 4) != 0 && ++wrong <= 3) {
                    ADD_FAILURE() << "alpha " << k << " kept " << kept << " drew " << int(px[k * 4]) << ","
                                  << int(px[k * 4 + 1]) << "," << int(px[k * 4 + 2]) << "," << int(px[k * 4 + 3]);
                }
            }
            EXPECT_EQ(wrong, 0u);
        }
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Texture samples and indirect texturing.

// The sampled texture: texel (x, y) of 32 x 32 is (8x, 8y, 77, 255), so a pixel tells which texel it read. The
// indirect texture's alpha, blue and green (the s, t and u of its coordinates) are multiples of 8, blue an odd one.
constexpr uint32_t kTexSize = 32;
std::array<uint32_t, 3> indirect_texel(uint32_t x, uint32_t y) {
    // At (1, 2) this gives s = 8 * 5 = 40, t = 8 * 23 = 184 and u = 8 * 13 = 104. All values stay
    // within 0..248.
    return {8 * ((3 * x + y) % 32), 8 * (2 * ((x + 5 * y) % 16) + 1), 8 * ((7 * x + 3 * y) % 32)};
}
std::vector<uint8_t> coordinate_texture() {
    std::vector<uint8_t> t;
    for (uint32_t y = 0; y < kTexSize; ++y) {
        for (uint32_t x = 0; x < kTexSize; ++x) {
            for (uint32_t v : {8 * x, 8 * y, 77u, 255u}) t.push_back(uint8_t(v));
        }
    }
    return t;
}
std::vector<uint8_t> indirect_texture() {
    std::vector<uint8_t> t;
    for (uint32_t y = 0; y < kTexSize; ++y) {
        for (uint32_t x = 0; x < kTexSize; ++x) {
            const auto [s, tt, u] = indirect_texel(x, y);
            // The indirect coordinates are read from the alpha, blue and green channels, so s goes
            // into alpha, t into blue and u into green. Red is not used.
            for (uint32_t v : {0u, u, tt, s}) t.push_back(uint8_t(v));  // red, green, blue, alpha
        }
    }
    return t;
}

struct IndirectCase {
    std::string name;
    std::vector<TevStage> stages;
    std::vector<IndStage> indStages;
    std::array<IndMtx, 3> mtxs{};
};

// GX indirect texturing at one pixel, in texel units: an indirect stage reads its texture at its coordinate
// scaled down by powers of two; a TEV stage turns that texel's (s, t, u) by its format and bias, multiplies it by
// its matrix (or, for the dynamic forms, scales its own coordinate by s or t), adds the offset to its own
// coordinate (wrapped), keeps or accumulates the result, and samples there. Returns the texel it samples, or
// nothing when the coordinate lies too near a texel edge for the test to say.
struct IndirectModel {
    // Only a reference is kept, so the case must outlive the model.
    const IndirectCase& tc;
    double u, v;  // the pixel's coordinate, 0..1

    // Repeats the texture in both directions: unit -0.5 is texel -1, which the mask turns into 31.
    // The mask works only because the size is a power of two.
    static int32_t texel_of(double units) { return int32_t(std::floor(units)) & int32_t(kTexSize - 1); }
    static bool near_edge(double units) {
        // A pixel centre scaled down by 8 comes no nearer to an edge than 1/16 = 0.0625, so the
        // limit of 0.05 leaves plain scaled coordinates decidable.
        const double f = units - std::floor(units);
        return f < 0.05 || f > 0.95;
    }

    std::array<double, 3> indirect(uint32_t s, bool& edge) const {
        const IndStage& ind = tc.indStages[s];
        // For pixel 10 the coordinate is 10.5 texels. A scale code of 1 halves it to 5.25, so
        // texel 5 is read.
        const double x = u * kTexSize / double(1 << ind.scaleS), y = v * kTexSize / double(1 << ind.scaleT);
        // The flag is only ever set, never cleared, so one doubtful lookup in any stage rules out
        // the whole pixel.
        edge |= near_edge(x) || near_edge(y);
        const auto t = indirect_texel(uint32_t(texel_of(x)), uint32_t(texel_of(y)));
        return {double(t[0]), double(t[1]), double(t[2])};
    }

    // The colour and bump alpha of the last stage's sample.
    std::optional<Byte4> run() const {
        bool edge = false;
        // When no stage uses an indirect texture, every stage samples at its own coordinate and
        // the running coordinate below is left alone.
        const bool anyIndirect = std::any_of(tc.stages.begin(), tc.stages.end(), [&](const TevStage& s) {
            return uint32_t(s.indStage) < tc.indStages.size() &&
                   (s.indMtx != 0 || s.channelId == GX_ALPHA_BUMP || s.channelId == GX_ALPHA_BUMPN);
        });
        // The running coordinate outlives the stage, so that a later one with indAddPrev can build
        // on it.
        double ts = 0.0, tt = 0.0;
        Byte4 out{};
        for (const TevStage& st : tc.stages) {
            // A direct stage works in 0..1, while one with a matrix or an addition works in
            // texels. The conversions below depend on this flag.
            const bool direct = st.indMtx == 0 && !st.indAddPrev;
            const bool active = uint32_t(st.indStage) < tc.indStages.size();
            bool hasOffset = false;
            double os = 0.0, ot = 0.0;
            if (st.indMtx != 0 && active) {
                std::array<double, 3> c = indirect(uint32_t(st.indStage), edge);
                const double div[] = {1.0, 8.0, 16.0, 32.0};
                // The format keeps the top 8, 5, 4 or 3 bits: 184 becomes 23 in format 1.
                for (double& x : c) x = std::floor(x / div[st.indFormat]);
                for (int k = 0; k < 3; ++k) {
                    // Bits 0, 1 and 2 of the bias belong to s, t and u. Format 0 is centred by
                    // taking 128 off, the shorter formats add 1, so the 23 above becomes 24.
                    if (st.indBias & (1 << k)) c[size_t(k)] += st.indFormat == 0 ? -128.0 : 1.0;
                }
                const int32_t m = st.indMtx;
                if (m >= 1 && m <= 3) {
                    // Matrix codes 1 to 3 name matrices 0 to 2, stored by column. For the texel
                    // (40, 184, 104) with s and t less 128, the rows (0.25, 0, 0.125) and (0,
                    // -0.5, 0) give an offset of -22 + 13 = -9 and -28 texels.
                    const IndMtx& mt = tc.mtxs[size_t(m - 1)];
                    const double scale = std::ldexp(1.0, mt.scaleExp);
                    os = (mt.mtx[0][0] * c[0] + mt.mtx[1][0] * c[1] + mt.mtx[2][0] * c[2]) * scale;
                    ot = (mt.mtx[0][1] * c[0] + mt.mtx[1][1] * c[1] + mt.mtx[2][1] * c[2]) * scale;
                    hasOffset = true;
                } else if ((m >= 5 && m <= 7) || (m >= 9 && m <= 11)) {
                    // Codes 5 to 7 scale by s and 9 to 11 by t. Only the exponent of the matrix
                    // counts here: with exponent 6, an s of 40 gives a factor of 40 * 64 / 256 =
                    // 10 on the stage's coordinate.
                    const bool sRow = m <= 7;
                    const double scale = std::ldexp(1.0, tc.mtxs[size_t(m - (sRow ? 5 : 9))].scaleExp);
                    const double k = (sRow ? c[0] : c[1]) * scale / 256.0;
                    os = u * kTexSize * k;
                    ot = v * kTexSize * k;
                    hasOffset = true;
                }
            }
            bool hasBase = false;
            double bs = 0.0, bt = 0.0;
            // The value 255 means none. A stage without a coordinate adds only its offset, and so
            // does a direct one without a texture map.
            if (st.texCoordId != 255 && !(st.texMapId == 255 && direct)) {
                hasBase = true;
                const double unitsPer = direct ? 1.0 : kTexSize;
                bs = u * unitsPer;
                bt = v * unitsPer;
                const auto wrap = [](double x, int32_t mode) {
                    // Modes 1 to 5 wrap at 256 down to 16 texels, so 20.5 becomes 4.5 in mode 5.
                    // Mode 6 drops the coordinate altogether.
                    const double mods[] = {0, 256, 128, 64, 32, 16};
                    return mode == 0 ? x : mode == 6 ? 0.0 : std::fmod(x, mods[mode]);
                };
                bs = wrap(bs, st.indWrapS);
                bt = wrap(bt, st.indWrapT);
            }
            double cs = u, ct = v;  // the stage's own coordinate, where nothing else applies
            if (anyIndirect && (hasBase || hasOffset)) {
                const double ns = bs + os, nt = bt + ot;
                // With indAddPrev the stage adds to what earlier stages left; otherwise it starts
                // afresh.
                ts = st.indAddPrev ? ts + ns : ns;
                tt = st.indAddPrev ? tt + nt : nt;
                cs = direct ? ts : ts / kTexSize;
                ct = direct ? tt : tt / kTexSize;
            }
            // Comes after the running coordinate is updated, because a stage that does not sample
            // may still prepare the offset for the next one.
            if (st.colorD != 8) continue;  // the stages here sample only through input d
            edge |= near_edge(cs * kTexSize) || near_edge(ct * kTexSize);
            const int32_t x = texel_of(cs * kTexSize), y = texel_of(ct * kTexSize);
            out = {8.0 * x, 8.0 * y, 77, 255};
            // The bump alpha replaces the rasterised alpha, so it shows only where alpha input d
            // reads that argument.
            if ((st.channelId == GX_ALPHA_BUMP || st.channelId == GX_ALPHA_BUMPN) && st.alphaD == 5) {
                const std::array<double, 3> c = indirect(uint32_t(st.indStage), edge);
                const uint32_t masks[] = {0xF8, 0xE0, 0xF0, 0xF8};
                // Takes the texel's component as it was read, without the shift or bias of the
                // offset path, and masks it. Selectors 1 to 3 mean s, t and u, and 0 must not
                // reach this line. In format 1, 184 is masked to 160.
                out[3] = double(uint32_t(c[size_t(st.indAlphaSel - 1)]) & masks[st.indFormat]);
                // Stretches the largest masked value, 248, to 255.
                if (st.channelId == GX_ALPHA_BUMPN) out[3] *= 255.0 / 248.0;
            }
        }
        if (edge) return std::nullopt;
        return out;
    }
};

// Draws each case over the whole target. The sampled texture encodes its own texel position, so a
// colour shows directly where the shader sampled, and the model gives the wanted position for each
// pixel.
TEST_F(FragmentGpu, IndirectTexturingOffsetsTheSampledCoordinate) {
    const auto sampling = [](int32_t indStage, int32_t format, int32_t bias, int32_t mtx) {
        TevStage s = stage({15, 15, 15, 8}, op(0), {7, 7, 7, 4}, op(0));
        s.texCoordId = 0;
        s.texMapId = 1;
        s.indStage = indStage;
        s.indFormat = format;
        s.indBias = bias;
        s.indMtx = mtx;
        return s;
    };
    const auto mtx = [](std::array<float, 3> s, std::array<float, 3> t, int8_t scaleExp) {
        IndMtx m{};
        // The arguments are given as rows, which are easier to read, but the matrix is stored by
        // column.
        for (size_t col = 0; col < 3; ++col) m.mtx[col] = {s[col], t[col]};
        m.scaleExp = scaleExp;
        return m;
    };
    std::vector<IndirectCase> cases;
    cases.push_back({"no indirect part: the stage's own coordinate", {sampling(0, 0, 0, 0)}, {}});
    cases.push_back({"format 0 less 128 on s and t, turned by matrix 0",
                     {sampling(0, 0, 3, 1)},
                     {{1, 2, 0, 1}},
                     {mtx({0.25f, 0, 0.125f}, {0, -0.5f, 0}, 0)}});
    {
        // Stage 0 contributes only its offset; stage 1 adds its coordinate and its own offset to it.
        TevStage s0 = stage({15, 15, 15, 15}, op(0), {7, 7, 7, 7}, op(0));
        s0.texMapId = 1;
        s0.indStage = 0;
        s0.indFormat = 1;
        // All three bias bits are set, so s, t and u each get 1 added in this format.
        s0.indBias = 7;
        s0.indMtx = 2;
        TevStage s1 = sampling(1, 2, 0, 3);
        s1.indAddPrev = 1;
        cases.push_back({"5-bit format with every bias, then a 4-bit stage adding to it",
                         {s0, s1},
                         {{1, 2, 0, 0}, {1, 2, 2, 0}},
                         {IndMtx{}, mtx({1, 0, -1}, {0, 1, 1}, 1), mtx({0, 1, 0}, {-1, 0, 0}, 0)}});
    }
    cases.push_back({"dynamic matrix: the coordinate scaled by s", {sampling(0, 0, 0, 5)}, {{1, 2, 0, 0}},
                     {mtx({}, {}, 6)}});
    cases.push_back({"dynamic matrix: the coordinate scaled by t", {sampling(0, 0, 0, 10)}, {{1, 2, 0, 0}},
                     {IndMtx{}, mtx({}, {}, 4)}});
    {
        TevStage s = sampling(0, 0, 0, 1);
        // The stage's own coordinate repeats every 16 texels in s and vanishes in t, so the
        // sampled row depends on the offset alone.
        s.indWrapS = 5;
        s.indWrapT = 6;
        cases.push_back({"s wrapped at 16 texels, t replaced by 0", {s}, {{1, 2, 0, 0}},
                         {mtx({1, 0, 0}, {0, 0.0625f, 0}, 0)}});
    }
    {
        TevStage s = sampling(0, 1, 0, 0);
        s.alphaD = 5;
        s.channelId = GX_ALPHA_BUMP;
        s.indAlphaSel = 1;
        cases.push_back({"bump alpha: s masked to the top three bits", {s}, {{1, 2, 1, 3}}});
        // The case above already holds its own copy of the stage, so these changes touch only the
        // next one.
        s.channelId = GX_ALPHA_BUMPN;
        s.indAlphaSel = 3;
        s.indFormat = 2;
        cases.push_back({"normalised bump alpha: u masked to four bits, stretched", {s}, {{1, 2, 0, 2}}});
    }

    const wgpu::Texture coords = make_texture(kTexSize, kTexSize, coordinate_texture());
    const wgpu::Texture offsets = make_texture(kTexSize, kTexSize, indirect_texture());
    GXState& gx = g_gxState;
    for (uint32_t n : {1u, 2u}) {
        gx.textureBinds[n].obj.width = kTexSize;
        gx.textureBinds[n].obj.height = kTexSize;
    }
    // The scale holds the size less one, so 31 stands for 32 texels.
    for (uint32_t t : {0u, 1u}) gx.texCoordScales[t] = {kTexSize - 1, kTexSize - 1, 0, 0, 0, 0, 0, 0};
    for (const IndirectCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        ShaderConfig c = base_config(tc.stages);
        for (size_t s = 0; s < tc.indStages.size(); ++s) c.indStages[s] = tc.indStages[s];
        c.numIndStages = uint32_t(tc.indStages.size());
        gx.indMtxs = tc.mtxs;
        // Map 0 stays empty. Map 1 is the sampled texture and map 2 the one that the indirect
        // stages read.
        const std::vector<uint8_t> px = run(c, kTexSize, kTexSize, {nullptr, coords, offsets});
        ASSERT_EQ(px.size(), kTexSize * kTexSize * 4);
        uint32_t checked = 0, wrong = 0;
        for (uint32_t y = 0; y < kTexSize; ++y) {
            for (uint32_t x = 0; x < kTexSize; ++x) {
                // The model is given the pixel centre, where the draw evaluates its coordinate.
                const std::optional<Byte4> want = IndirectModel{tc, (x + 0.5) / kTexSize, (y + 0.5) / kTexSize}.run();
                if (!want) continue;
                ++checked;
                const uint8_t* p = &px[(y * kTexSize + x) * 4];
                bool same = true;
                // Neighbouring texels differ by 8 in red or green, so a tolerance of 1 cannot hide
                // a wrong texel.
                for (int k = 0; k < 4; ++k) same &= std::fabs(double(p[k]) - (*want)[size_t(k)]) <= 1.0;
                if (!same && ++wrong <= 3) {
                    ADD_FAILURE() << "pixel " << x << "," << y << " drew " << int(p[0]) << "," << int(p[1]) << ","
                                  << int(p[2]) << "," << int(p[3]) << " for " << (*want)[0] << "," << (*want)[1]
                                  << "," << (*want)[2] << "," << (*want)[3];
                }
            }
        }
        EXPECT_EQ(wrong, 0u);
        // Pixels too near an edge are skipped, so this makes sure that the comparison above has
        // not passed for want of pixels.
        EXPECT_GT(checked, kTexSize * kTexSize * 3 / 4) << "too many coordinates on texel edges to judge";
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Values the generator does not handle end the process with their message.

TEST(FragmentText, ValuesOutsideWhatTheGeneratorHandlesAreFatal) {
    // In this style each death test runs in a freshly started process, which matters because the
    // GPU tests may have left threads running in this one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The test has no fixture, as it only generates source text and never draws. It therefore
    // resets the configuration and sets the log callback itself.
    kiln::g_config = {};
    kiln::g_config.logCallback = quiet_log;
    kiln::g_config.logLevel = KILN_LOG_WARNING;
    struct Case {
        const char* message;
        // Each case changes a valid configuration just enough to reach one check. The refused
        // value has to be in use, which is why several cases also select the input that reads it.
        std::function<void(ShaderConfig&, TevStage&)> make;
    };
    const Case cases[] = {
        {"invalid tev bias 3", [](ShaderConfig&, TevStage& s) { s.colorOp.bias = 3; }},
        {"invalid tev scale 4", [](ShaderConfig&, TevStage& s) { s.alphaOp.scale = 4; }},
        {"invalid tev bias 3", [](ShaderConfig&, TevStage& s) { s.alphaOp = {9, 3, 0, 0, 1, {}}; }},
        {"unimplemented tev op 2", [](ShaderConfig&, TevStage& s) { s.colorOp.op = 2; }},
        {"unimplemented tev op 16", [](ShaderConfig&, TevStage& s) { s.alphaOp.op = 16; }},
        {"invalid color arg 16", [](ShaderConfig&, TevStage& s) { s.colorB = 16; }},
        {"invalid alpha arg 8", [](ShaderConfig&, TevStage& s) { s.alphaD = 8; }},
        {"invalid kcSel 8", [](ShaderConfig&, TevStage& s) { s.colorA = 14; s.kcSel = 8; }},
        {"invalid kaSel 12", [](ShaderConfig&, TevStage& s) { s.alphaC = 6; s.kaSel = 12; }},
        {"invalid indTexAlphaSel 4 for stage 0", [](ShaderConfig& c, TevStage& s) {
             c.numIndStages = 1;
             // The selector is looked at only when the stage reads the rasterised alpha, which
             // argument 5 does.
             s.alphaA = 5;
             s.channelId = GX_ALPHA_BUMP;
             s.indAlphaSel = 4;
         }},
        {"invalid indirect format 4 for stage 0", [](ShaderConfig& c, TevStage& s) {
             c.numIndStages = 1;
             // Here the rasterised colour is the input that brings in the bump alpha.
             s.colorD = 10;
             s.channelId = GX_ALPHA_BUMPN;
             s.indAlphaSel = 2;
             s.indFormat = 4;
         }},
        {"unhandled indirect scale 9", [](ShaderConfig& c, TevStage& s) {
             c.numIndStages = 1;
             c.indStages[0].scaleT = 9;
             // A matrix code other than 0 makes the stage use the indirect texture, so that its
             // scale matters.
             s.indMtx = 1;
         }},
        {"unhandled indirect format 5", [](ShaderConfig& c, TevStage& s) {
             c.numIndStages = 1;
             s.indMtx = 2;
             s.indFormat = 5;
         }},
        {"unhandled indirect wrap 7", [](ShaderConfig&, TevStage& s) {
             // The wrap belongs to the stage's own coordinate, so the stage needs a coordinate and
             // a map.
             s.texCoordId = 0;
             s.texMapId = 0;
             s.indWrapT = 7;
         }},
        {"invalid fog type 3", [](ShaderConfig& c, TevStage&) { c.fogType = 3; }},
        {"invalid fog type 8", [](ShaderConfig& c, TevStage&) { c.fogType = 8; }},
        {"invalid alpha comp 8", [](ShaderConfig& c, TevStage&) { c.alphaCompare = {8, 0, 0, 7, 0}; }},
        {"invalid alpha compare op 4", [](ShaderConfig& c, TevStage&) { c.alphaCompare = {2, 9, 4, 3, 0}; }},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.message);
        // Every case starts from a fresh configuration, so no earlier change can cause the
        // failure.
        ShaderConfig c = position_only();
        c.texGens[0] = {1, 0, 60, 125, 0, 0};
        tc.make(c, c.tevStages[0]);
        // The message is matched as a regular expression. The texts hold only letters, digits and
        // spaces, so they stand for themselves.
        EXPECT_DEATH(build_shader_source(c, DstAlphaMode::None, NoNormalOutput), tc.message);
    }
}

}  // namespace
