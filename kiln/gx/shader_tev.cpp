// The TEV stages of the specialised shader: the register declarations, every colour and alpha input with its
// swap table and konstant selection, the lerp-add and compare operations with bias, scale and clamp, and the GX
// 8-bit wrap of inputs read from a register whose last write was not clamped.
#include "kiln/gx/shader_internal.h"

#include <array>

namespace kiln::gx {
namespace {

constexpr const char* kRegNames[] = {"prev", "tevreg0", "tevreg1", "tevreg2"};

// The mask keeps the index in the table; register 0 is prev, and 1 to 3 are tevreg0 to tevreg2,
// one less than the register number.
std::string_view reg_name(int32_t reg) { return kRegNames[static_cast<uint32_t>(reg) & 3]; }

// A component outside 0 to 3 becomes '?', which is no swizzle letter, instead of indexing past the
// literal.
char swap_letter(int32_t component) { return component >= 0 && component <= 3 ? "rgba"[component] : '?'; }

const SwapTable& swap_table(const ShaderConfig& config, int32_t index) {
    return config.tevSwapTable[static_cast<uint32_t>(index) & 3];
}

// Forms a three-letter swizzle; a table with red 2, green 1 and blue 0 gives "bgr".
std::string swap_rgb(const SwapTable& t) {
    return {swap_letter(t.red), swap_letter(t.green), swap_letter(t.blue)};
}

bool is_bump_channel(int32_t channel) { return channel == GX_ALPHA_BUMP || channel == GX_ALPHA_BUMPN; }
bool is_zero_channel(int32_t channel) { return channel == GX_COLOR_NULL || channel == GX_COLOR_ZERO; }

// Selections 1 to 7 are eighths counted downwards, so 1 is 7/8 and 7 is 1/8. From 12 a whole
// konstant colour is read, and from 16 one component spread over three: for 22 the offset is 6,
// giving register 6 % 4 = 2 and letter 6 / 4 = 1, so ubuf.kcolor2.g. Selections 8 to 11 are fatal.
std::string konst_color(int32_t sel) {
    if (sel == 0) return "vec3f(1.0)";
    if (sel >= 1 && sel <= 7) return fmt::format("vec3f({}.0/8.0)", 8 - sel);
    if (sel >= 12 && sel <= 15) return fmt::format("ubuf.kcolor{}.rgb", sel - 12);
    if (sel >= 16 && sel <= 31) return fmt::format("vec3f(ubuf.kcolor{}.{})", (sel - 16) % 4, "rgba"[(sel - 16) / 4]);
    ShaderLog.fatal("invalid kcSel {}", sel);
}

// Numbered as in konst_color, except that 12 to 15 are fatal here: they name whole rgb colours,
// and an alpha input needs a scalar.
std::string konst_alpha(int32_t sel) {
    if (sel == 0) return "1.0";
    if (sel >= 1 && sel <= 7) return fmt::format("({}.0/8.0)", 8 - sel);
    if (sel >= 16 && sel <= 31) return fmt::format("ubuf.kcolor{}.{}", (sel - 16) % 4, "rgba"[(sel - 16) / 4]);
    ShaderLog.fatal("invalid kaSel {}", sel);
}

// The text is pasted straight after the sum in tev_op, which is why it carries its own operator
// and is empty for no bias. scale_text works the same way.
std::string_view bias_text(int32_t bias) {
    switch (bias) {
    case 0: return "";
    case 1: return " + 0.5";
    case 2: return " - 0.5";
    default: break;
    }
    ShaderLog.fatal("invalid tev bias {}", bias);
}

std::string_view scale_text(int32_t scale) {
    switch (scale) {
    case 0: return "";
    case 1: return " * 2.0";
    case 2: return " * 4.0";
    case 3: return " / 2.0";
    default: break;
    }
    ShaderLog.fatal("invalid tev scale {}", scale);
}

// These alpha operations compare .r, .rg or .rgb of their operands, so A and B must be colour
// vectors. Operations 14 and 15 compare the alpha inputs themselves and are left out.
bool reads_colors(int32_t alphaOp) { return alphaOp >= 8 && alphaOp <= 13; }

// Which register parts were last written unclamped, while the stages are walked in order.
struct ClampState {
    // Indexed by register number with 0 as prev. Flags start false, so a value loaded from a
    // uniform is wrapped when read until a stage writes that part clamped.
    std::array<bool, 4> color{};
    std::array<bool, 4> alpha{};
};

// Used for inputs A, B and C. Input D goes through color_arg_reg directly, so it is added with its
// full range.
std::string wrapped_color(int32_t arg, uint32_t i, const ShaderConfig& config, const TevStage& s,
                          const ClampState& clamps) {
    const std::string text = color_arg_reg(arg, i, config, s);
    // Arguments 0 to 7 alternate between colour and alpha of the four registers: 5 is register 2,
    // odd, so the alpha flag of tevreg1 decides.
    if (arg >= 0 && arg <= 7) {
        const uint32_t reg = static_cast<uint32_t>(arg) / 2;
        const bool clamped = (arg & 1) != 0 ? clamps.alpha[reg] : clamps.color[reg];
        if (!clamped) return fmt::format("tev_overflow_vec3f({})", text);
    }
    return fmt::format("vec3f({})", text);
}

std::string wrapped_alpha(int32_t arg, uint32_t i, const ShaderConfig& config, const TevStage& s,
                          const ClampState& clamps) {
    std::string text = alpha_arg_reg(arg, i, config, s);
    // Alpha arguments 0 to 3 are the register numbers themselves, so no halving is needed as for
    // colours.
    if (arg >= 0 && arg <= 3 && !clamps.alpha[static_cast<uint32_t>(arg)]) {
        return fmt::format("tev_overflow_f32({})", text);
    }
    return text;
}

}  // namespace

// Returns the unwrapped vec3f text for one colour input. Names such as sampled{i} and rast{c} must
// already be declared in the prologue by the texture and colour channel emitters.
std::string color_arg_reg(int32_t arg, uint32_t stageIndex, const ShaderConfig& config, const TevStage& stage) {
    switch (arg) {
    case 0: return "prev.rgb";
    case 1: return "vec3f(prev.a)";
    case 2:
    // Even arguments are colours and odd ones alphas of the tevreg registers: 4 gives (4 - 2) / 2
    // = tevreg1.rgb, and 5 gives (5 - 3) / 2 = tevreg1.a.
    case 4:
    case 6: return fmt::format("tevreg{}.rgb", (arg - 2) / 2);
    case 3:
    case 5:
    case 7: return fmt::format("vec3f(tevreg{}.a)", (arg - 3) / 2);
    case 8:
        // With no texture map there is no sampled{i} to name, so the input reads as white.
        if (stage.texMapId == 255) return "vec3f(1.0)";
        return fmt::format("sampled{}.{}", stageIndex, swap_rgb(swap_table(config, stage.texSwap)));
    case 9:
        if (stage.texMapId == 255) return "vec3f(1.0)";
        return fmt::format("vec3f(sampled{}.{})", stageIndex, swap_letter(swap_table(config, stage.texSwap).alpha));
    case 10:
    case 11: {
        // The zero and bump channels are handled before color_channel, as they have no rast
        // variable behind them.
        if (is_zero_channel(stage.channelId)) return "vec3f(0.0)";
        if (is_bump_channel(stage.channelId)) return fmt::format("vec3f({})", alpha_bump_sel(stageIndex, config, stage));
        const uint32_t c = color_channel(static_cast<uint32_t>(stage.channelId));
        const SwapTable& swap = swap_table(config, stage.rasSwap);
        if (arg == 10) return fmt::format("rast{}.{}", c, swap_rgb(swap));
        return fmt::format("vec3f(rast{}.{})", c, swap_letter(swap.alpha));
    }
    case 12: return "vec3f(1.0)";
    case 13: return "vec3f(0.5)";
    case 14: return konst_color(stage.kcSel);
    case 15: return "vec3f(0.0)";
    default: break;
    }
    ShaderLog.fatal("invalid color arg {}", arg);
}

// The scalar counterpart of color_arg_reg, with its own numbering: 1 to 3 are tevreg0 to tevreg2,
// 4 the texture, 5 the rasterised channel and 6 the konstant.
std::string alpha_arg_reg(int32_t arg, uint32_t stageIndex, const ShaderConfig& config, const TevStage& stage) {
    switch (arg) {
    case 0: return "prev.a";
    case 1:
    case 2:
    case 3: return fmt::format("tevreg{}.a", arg - 1);
    case 4:
        if (stage.texMapId == 255) return "1.0";
        return fmt::format("sampled{}.{}", stageIndex, swap_letter(swap_table(config, stage.texSwap).alpha));
    case 5:
        if (is_zero_channel(stage.channelId)) return "0.0";
        if (is_bump_channel(stage.channelId)) return alpha_bump_sel(stageIndex, config, stage);
        return fmt::format("rast{}.{}", color_channel(static_cast<uint32_t>(stage.channelId)),
                           swap_letter(swap_table(config, stage.rasSwap).alpha));
    case 6: return konst_alpha(stage.kaSel);
    case 7: return "0.0";
    default: break;
    }
    ShaderLog.fatal("invalid alpha arg {}", arg);
}

// Builds the expression for one stage half, without the final clamp. The operands are vec3f for
// colour and f32 for alpha, and zero must be of the same type as c, since select needs both its
// values alike. Bias and scale affect operations 0 and 1; the compare operations ignore them.
std::string tev_op(int32_t op, std::string_view bias, std::string_view scale, std::string_view a, std::string_view b,
                   std::string_view c, std::string_view d, std::string_view zero) {
    // select takes the false value first, so this adds c to d where the condition holds and zero
    // where it does not.
    const auto compare = [&](std::string_view condition) {
        return fmt::format("select({}, {}, {}) + {}", zero, c, condition, d);
    };
    switch (op) {
    case 0:
    // The minus sign covers the lerp but not d. With a 0.2, b 0.6, c 0.5, d 0.1, operation 1 and
    // scale 1, the lerp is 0.4 and the result (-0.4 + 0.1) * 2.0 = -0.6.
    case 1: return fmt::format("(({}mix({}, {}, {}) + {}){}){}", op == 1 ? "-" : "", a, b, c, d, bias, scale);
    case 8:
    case 9:
        // Rounding both sides to whole 8-bit steps lets "==" match values that differ by float
        // error.
        return compare(fmt::format("round({}.r * 255.0) {} round({}.r * 255.0)", a, op == 8 ? ">" : "==", b));
    case 10:
    case 11:
        // Packs red as the low byte and green as the high byte: r = 1 and g = 2 in 8-bit steps
        // make 1 + 2 * 256 = 513, so green decides before red.
        return compare(fmt::format("round(dot({}.rg * 255.0, vec2f(1.0, 256.0))) {} round(dot({}.rg * 255.0, "
                                   "vec2f(1.0, 256.0)))",
                                   a, op == 10 ? ">" : "==", b));
    case 12:
    case 13:
        // Adds blue as the top byte. The largest sum is 16777215, which an f32 still holds
        // exactly.
        return compare(fmt::format("round(dot({}.rgb * 255.0, vec3f(1.0, 256.0, 65536.0))) {} round(dot({}.rgb * "
                                   "255.0, vec3f(1.0, 256.0, 65536.0)))",
                                   a, op == 12 ? ">" : "==", b));
    case 14:
    // For colours this compares component by component, so each of r, g and b chooses c or zero
    // for itself; for alpha it is a plain scalar comparison.
    case 15: return compare(fmt::format("round({} * 255.0) {} round({} * 255.0)", a, op == 14 ? ">" : "==", b));
    default: break;
    }
    ShaderLog.fatal("unimplemented tev op {}", op);
}

std::string alpha_bump_sel(uint32_t stageIndex, const ShaderConfig& config, const TevStage& stage) {
    // The cast turns a negative stage into a huge number, so it too counts as no indirect stage
    // and yields zero.
    if (static_cast<uint32_t>(stage.indStage) >= config.numIndStages || stage.indAlphaSel == 0) return "0.0";
    if (stage.indAlphaSel < 1 || stage.indAlphaSel > 3) {
        ShaderLog.fatal("invalid indTexAlphaSel {} for stage {}", stage.indAlphaSel, stageIndex);
    }
    // Selections 1, 2 and 3 take x, y and z of the indirect sample, whose components are in the
    // range 0 to 255.
    const std::string coord = fmt::format("t_IndTexCoord{}.{}", stage.indStage, "xyz"[stage.indAlphaSel - 1]);
    uint32_t mask = 0;
    // The masks keep the high bits of the byte: five for formats 0 and 3, three for format 1 and
    // four for format 2.
    switch (stage.indFormat) {
    case 0:
    case 3: mask = 0xF8; break;
    case 1: mask = 0xE0; break;
    case 2: mask = 0xF0; break;
    default: ShaderLog.fatal("invalid indirect format {} for stage {}", stage.indFormat, stageIndex);
    }
    std::string text = fmt::format("(f32(u32({}) & 0x{:X}u) / 255.0)", coord, mask);
    // Stretches the range: under mask 0xF8 the largest value is 248 / 255, which this factor
    // brings to 1.0.
    if (stage.channelId == GX_ALPHA_BUMPN) text = fmt::format("({} * (255.0 / 248.0))", text);
    return text;
}

// Writes the register declarations, then walks the stages in order, carrying the clamp flags from
// each write to later reads. It leaves the result in prev and its flags in gen, where
// emit_final_color picks them up.
void emit_tev_stages(ShaderGen& gen) {
    const ShaderConfig& config = gen.config;
    std::string& prologue = gen.text.fragmentPrologue;
    // prev is declared in either case because the text after the stages uses it. A var with no
    // initialiser starts at zero in WGSL.
    prologue += gen.info.loadsTevReg.test(0) ? "    var prev = ubuf.tevprev;\n" : "    var prev: vec4f;\n";
    for (uint32_t n = 0; n < 3; ++n) {
        // A tevreg that is neither loaded nor written gets no declaration, so the info flags have
        // to cover the registers the stages name.
        if (gen.info.loadsTevReg.test(n + 1)) append(prologue, "    var tevreg{0} = ubuf.tevreg{0};\n", n);
        else if (gen.info.writesTevReg.test(n + 1)) append(prologue, "    var tevreg{}: vec4f;\n", n);
    }

    std::string& body = gen.text.fragmentBody;
    ClampState clamps;
    const uint32_t count = std::min<uint32_t>(config.numTevStages, 16);
    for (uint32_t i = 0; i < count; ++i) {
        const TevStage& s = config.tevStages[i];
        // The alpha compare modes read colour inputs as they were before this stage's colour write.
        if (reads_colors(s.alphaOp.op)) {
            // Copies A and B into constants now; if the colour half writes a register they read,
            // the alpha half still compares the old value. The other alpha inputs need no copy, as
            // they read just the .a of registers, which the colour write preserves.
            append(body, "\n    let tev_cmp_a{0} = {1};\n    let tev_cmp_b{0} = {2};", i,
                   wrapped_color(s.colorA, i, config, s, clamps), wrapped_color(s.colorB, i, config, s, clamps));
        }

        const TevOp& cop = s.colorOp;
        const std::string color =
            tev_op(cop.op, bias_text(cop.bias), scale_text(cop.scale), wrapped_color(s.colorA, i, config, s, clamps),
                   wrapped_color(s.colorB, i, config, s, clamps), wrapped_color(s.colorC, i, config, s, clamps),
                   color_arg_reg(s.colorD, i, config, s), "vec3(0)");
        // The register's alpha is put back unchanged, so the alpha half that follows sees the
        // value from before this stage. An unclamped result is still limited to -4..4.
        append(body, "\n    // TEV stage {2}\n    {0} = vec4f({1}, {0}.a);", reg_name(cop.outReg),
               cop.clamp ? fmt::format("clamp({}, vec3f(0.0), vec3f(1.0))", color)
                         : fmt::format("clamp({}, vec3f(-4.0), vec3f(4.0))", color),
               i);
        // Set after the colour text is built, because this stage's own inputs must be judged by
        // the flags of earlier writes. The alpha flag below follows the same rule.
        clamps.color[static_cast<uint32_t>(cop.outReg) & 3] = cop.clamp != 0;

        const TevOp& aop = s.alphaOp;
        const bool cmp = reads_colors(aop.op);
        // Even when A and B are colour copies, C and D remain alpha scalars, so the select yields
        // one number.
        const std::string alpha = tev_op(
            aop.op, bias_text(aop.bias), scale_text(aop.scale),
            cmp ? fmt::format("tev_cmp_a{}", i) : wrapped_alpha(s.alphaA, i, config, s, clamps),
            cmp ? fmt::format("tev_cmp_b{}", i) : wrapped_alpha(s.alphaB, i, config, s, clamps),
            wrapped_alpha(s.alphaC, i, config, s, clamps), alpha_arg_reg(s.alphaD, i, config, s), "0.0");
        append(body, "\n    {0}.a = {1};", reg_name(aop.outReg),
               aop.clamp ? fmt::format("clamp({}, 0.0, 1.0)", alpha) : fmt::format("clamp({}, -4.0, 4.0)", alpha));
        clamps.alpha[static_cast<uint32_t>(aop.outReg) & 3] = aop.clamp != 0;
    }
    body += "\n";
    // With no stages there is no last output register, and the final flags in gen keep the values
    // they had.
    if (count == 0) return;

    // The final colour and alpha come from whatever registers the last stage wrote, which may
    // differ from each other and from prev.
    const TevStage& last = config.tevStages[count - 1];
    const uint32_t colorOut = static_cast<uint32_t>(last.colorOp.outReg) & 3;
    const uint32_t alphaOut = static_cast<uint32_t>(last.alphaOp.outReg) & 3;
    // Copies colour without touching prev.a, since the alpha output may be prev itself; the next
    // line replaces the alpha when it lies elsewhere.
    if (colorOut != 0) append(body, "    prev = vec4f({0}.rgb, prev.a);\n", kRegNames[colorOut]);
    if (alphaOut != 0) append(body, "    prev.a = {0}.a;\n", kRegNames[alphaOut]);
    // Flags are taken from the source registers, as prev's own flags do not describe a value
    // copied from tevreg.
    gen.finalColorClamped = clamps.color[colorOut];
    gen.finalAlphaClamped = clamps.alpha[alphaOut];
}

}  // namespace kiln::gx
