// The end of the specialised fragment stage: GX fog, the 8-bit wrap of an unclamped result, the alpha test with
// its two comparisons folded where they are constant, destination alpha, the depth-freeze depth and the outputs
// (colour, the scene normal, the second source of dual-source blending).
#include "kiln/gx/shader_internal.h"

namespace kiln::gx {
namespace {

// One comparison of the alpha test, or the two combined: constant, or an expression of alphaCompare.
struct Verdict {
    // False and True are known while the text is generated and leave expr empty; with Expr the
    // answer depends on the pixel and expr holds its condition.
    enum Kind { False, True, Expr } kind;
    std::string expr;

    static Verdict constant(bool value) { return {value ? True : False, {}}; }
    bool is_constant() const { return kind != Expr; }
    bool is(bool value) const { return kind == (value ? True : False); }
    // Meaningful for Expr alone: on a constant the result would be a bare "!". The conditions
    // built below are parenthesised or already begin with "!", so the prefix negates the whole of
    // them.
    std::string negated() const { return "!" + expr; }
};

// Turns one comparison into a Verdict, using the low 8 bits of the reference. As alphaCompare lies
// in 0 to 255, comparisons at the ends of that range fold: "< 0" and "> 255" can't pass, "<= 255"
// and ">= 0" can't fail. For comp 4 and ref 128 the text is "(alphaCompare > 128u)".
Verdict alpha_compare(int32_t comp, int32_t ref) {
    const auto expr = [ref](std::string_view op) {
        return Verdict{Verdict::Expr, fmt::format("(alphaCompare {} {}u)", op, ref & 0xFF)};
    };
    const uint32_t r = static_cast<uint32_t>(ref) & 0xFF;
    switch (comp) {
    case 0: return Verdict::constant(false);
    case 1: return r == 0 ? Verdict::constant(false) : expr("<");
    case 2: return expr("==");
    case 3: return r == 255 ? Verdict::constant(true) : expr("<=");
    case 4: return r == 255 ? Verdict::constant(false) : expr(">");
    case 5: return expr("!=");
    case 6: return r == 0 ? Verdict::constant(true) : expr(">=");
    case 7: return Verdict::constant(true);
    default: break;
    }
    // Control must not come back from fatal, since no Verdict is returned after it.
    ShaderLog.fatal("invalid alpha comp {}", comp);
}

// Joins the two verdicts and drops a constant side where it can, so that the shader tests no more
// than needed. For example comp 6 with ref 0 is True, and AND with "(alphaCompare < 64u)" leaves
// that second condition alone.
Verdict combine(int32_t op, const Verdict& a, const Verdict& b) {
    const auto expr = [&](std::string_view join) {
        return Verdict{Verdict::Expr, fmt::format("({} {} {})", a.expr, join, b.expr)};
    };
    switch (op) {
    case 0:  // AND
        if (a.is(false) || b.is(false)) return Verdict::constant(false);
        if (a.is(true)) return b;
        if (b.is(true)) return a;
        return expr("&&");
    case 1:  // OR
        if (a.is(true) || b.is(true)) return Verdict::constant(true);
        if (a.is(false)) return b;
        if (b.is(false)) return a;
        return expr("||");
    case 2:  // XOR
        // The case of two constants has to be settled first: the lines below negate or return the
        // other side's expr, which is empty for a constant. XNOR keeps the same order.
        if (a.is_constant() && b.is_constant()) return Verdict::constant(a.kind != b.kind);
        if (a.is(true)) return {Verdict::Expr, b.negated()};
        if (b.is(true)) return {Verdict::Expr, a.negated()};
        if (a.is(false)) return b;
        if (b.is(false)) return a;
        // On two bools "!=" is exclusive or, and "==" in the XNOR case is its inverse.
        return expr("!=");
    case 3:  // XNOR
        if (a.is_constant() && b.is_constant()) return Verdict::constant(a.kind == b.kind);
        if (a.is(true)) return b;
        if (b.is(true)) return a;
        if (a.is(false)) return {Verdict::Expr, b.negated()};
        if (b.is(false)) return {Verdict::Expr, a.negated()};
        return expr("==");
    default: break;
    }
    ShaderLog.fatal("invalid alpha compare op {}", op);
}

void emit_alpha_test(ShaderGen& gen) {
    const AlphaCompare& ac = gen.config.alphaCompare;
    if (ac.comp0 == 7 && ac.comp1 == 7) return;
    const Verdict pass = combine(ac.op, alpha_compare(ac.comp0, ac.ref0), alpha_compare(ac.comp1, ac.ref1));
    std::string& body = gen.text.fragmentBody;
    // A verdict of True falls through both branches and emits nothing.
    if (pass.is(false)) {
        body += "\n    // Alpha compare\n    discard;\n";
    } else if (pass.kind == Verdict::Expr) {
        // Alpha is brought to an integer from 0 to 255 before comparing, so 0.5 becomes 127.5 and
        // then 128. The name alphaCompare must match the one alpha_compare writes into its
        // conditions.
        body += "\n    // Alpha compare\n    let alphaCompare = u32(round(clamp(prev.a, 0.0, 1.0) * 255.0));\n";
        // The verdict says when a pixel passes, hence the negation before discard.
        append(body, "    if ({}) {{ discard; }}\n", pass.negated());
    }
}

}  // namespace

// Builds the fog factor in three steps, fogBase from depth, fogF from offset and clamp, fogZ from
// the curve, then blends prev towards the fog colour. It needs prev to be declared, and
// zfreeze_depth too when depth freeze is on, which emit_outputs puts at the head of the prologue.
void emit_fog(ShaderGen& gen) {
    if (!gen.info.usesFog) return;
    const ShaderConfig& config = gen.config;
    std::string& body = gen.text.fragmentBody;
    // The depth buffer is reversed: 1 is near.
    const std::string_view depth = gen.info.usesDepthFreeze ? "(1.0 - zfreeze_depth)" : "(1.0 - in.pos.z)";
    // Bit 8 of the type picks the orthographic form, linear in depth, over the perspective form,
    // which divides by b minus depth. The remaining bits pick the curve: type 12 is 8 + 4,
    // orthographic with the same curve as perspective type 4.
    if (config.fogType & 8) append(body, "\n    // Orthographic fog\n    var fogBase = ubuf.fog.a * {};", depth);
    else append(body, "\n    // Perspective fog\n    var fogBase = ubuf.fog.a / (ubuf.fog.b - {});", depth);
    // Scales fogBase by a factor for the pixel's column, read from abuf at fog_range_base plus the
    // integer x position; the buffer word is reinterpreted as a float, not converted. It must
    // precede the subtraction of fog.c.
    if (config.configFlags & ConfigFogRange) {
        body += "\n        fogBase *= bitcast<f32>(abuf[imm.fog_range_base + u32(in.pos.x)]);";
    }
    body += "\n    var fogF = clamp(fogBase - ubuf.fog.c, 0.0, 1.0);\n";
    // The curves at fogF = 0.5: type 2 gives 0.5, type 4 gives 1 - 2^-4 = 0.9375, type 5 gives 1 -
    // 2^-2 = 0.75, type 6 gives 2^-4 = 0.0625 and type 7 gives 2^-2 = 0.25. A type outside the
    // list is fatal, so usesFog must be off for type 0.
    switch (config.fogType) {
    case 2:
    case 10: body += "    var fogZ = fogF;\n"; break;
    case 4:
    case 12: body += "    var fogZ = 1.0 - exp2(-8.0 * fogF);\n"; break;
    case 5:
    case 13: body += "    var fogZ = 1.0 - exp2(-8.0 * fogF * fogF);\n"; break;
    case 6:
    case 14: body += "    var fogZ = exp2(-8.0 * (1.0 - fogF));\n"; break;
    case 7:
    case 15: body += "    fogF = 1.0 - fogF;\n    var fogZ = exp2(-8.0 * fogF * fogF);\n"; break;
    default: ShaderLog.fatal("invalid fog type {}", config.fogType);
    }
    // Fog changes colour alone; alpha passes through.
    body += "    prev = vec4f(mix(prev.rgb, ubuf.fog.color.rgb, clamp(fogZ, 0.0, 1.0)), prev.a);\n";
}

// Must run after emit_tev_stages, which sets the two clamped flags read here from the registers
// that end up in prev.
void emit_final_color(ShaderGen& gen) {
    std::string& body = gen.text.fragmentBody;
    // Wraps just the halves whose last write was not clamped; when both were clamped no text is
    // added.
    if (gen.finalColorClamped && !gen.finalAlphaClamped) {
        body += "    prev.a = tev_overflow_f32(prev.a);\n";
    } else if (!gen.finalColorClamped && gen.finalAlphaClamped) {
        body += "    prev = vec4f(tev_overflow_vec3f(prev.rgb), prev.a);\n";
    } else if (!gen.finalColorClamped) {
        body += "    prev = tev_overflow_vec4f(prev);\n";
    }
    // The test has to see the wrapped alpha but not the forced one: with ForceOne written first it
    // would compare 255 for every pixel.
    emit_alpha_test(gen);
    if (gen.mode == DstAlphaMode::ForceOne) body += "    prev.a = 1.0;\n";
}

// Picks one of four output shapes; dual source comes first, so no normal is written in that mode.
// The struct text stays open in the branches, and the shared tail adds the depth member and the
// closing brace.
void emit_outputs(ShaderGen& gen) {
    ShaderPieces& text = gen.text;
    const bool depthFreeze = gen.info.usesDepthFreeze;
    if (gen.mode == DstAlphaMode::DualSource) {
        // Both outputs share location 0 and differ in blend_src. The colour gets alpha 1.0, while
        // the second source carries prev with its computed alpha for the blend factors.
        text.fragmentOutputStruct =
            "struct FragmentOutput {\n    @location(0) @blend_src(0) color: vec4f,\n"
            "    @location(0) @blend_src(1) blend: vec4f,\n";
        text.fragmentEpilogue = depthFreeze ? "    return FragmentOutput(vec4f(prev.rgb, 1.0), prev, zfreeze_depth);\n"
                                            : "    return FragmentOutput(vec4f(prev.rgb, 1.0), prev);\n";
    } else if (gen.normalLocation != NoNormalOutput) {
        text.fragmentOutputStruct = fmt::format(
            "struct FragmentOutput {{\n    @location(0) color: vec4f,\n    @location({}) normal: vec4f,\n",
            gen.normalLocation);
        text.fragmentEpilogue = "    var out: FragmentOutput;\n    out.color = prev;\n";
        // The normal is packed from -1..1 into 0..1, so a zero component is stored as 0.5. The
        // alpha is 1.0 for a usable normal and 0.0 otherwise; the length check avoids normalising
        // a vector of almost no length.
        if (gen.has_attr(GX_VA_NRM)) {
            text.fragmentEpilogue +=
                "    let nrm_len_sq = dot(in.mv_nrm, in.mv_nrm);\n"
                "    var unit_nrm = vec3f(0.0, 0.0, 0.0);\n"
                "    if (nrm_len_sq > 1e-10) {\n"
                "        unit_nrm = normalize(in.mv_nrm);\n"
                "    }\n"
                "    out.normal = vec4f(unit_nrm * 0.5 + 0.5, select(0.0, 1.0, nrm_len_sq > 1e-10));\n";
        } else {
            // The same value the branch above gives for a zero normal: the packed zero vector with
            // alpha 0.0.
            text.fragmentEpilogue += "    out.normal = vec4f(0.5, 0.5, 0.5, 0.0);\n";
        }
        if (depthFreeze) text.fragmentEpilogue += "    out.depth = zfreeze_depth;\n";
        text.fragmentEpilogue += "    return out;\n";
    } else if (depthFreeze) {
        text.fragmentOutputStruct = "struct FragmentOutput {\n    @location(0) color: vec4f,\n";
        text.fragmentEpilogue = "    return FragmentOutput(prev, zfreeze_depth);\n";
    } else {
        // A lone colour needs no struct, and the early return keeps the tail from closing one that
        // was never opened.
        text.fragmentReturnType = "@location(0) vec4f";
        text.fragmentEpilogue = "    return prev;\n";
        return;
    }
    // Depth must stay the last member, because two of the epilogues build FragmentOutput by
    // position with zfreeze_depth as the final argument.
    if (depthFreeze) text.fragmentOutputStruct += "    @builtin(frag_depth) depth: f32,\n";
    text.fragmentOutputStruct += "}\n\n";
    text.fragmentReturnType = "FragmentOutput";
    if (depthFreeze) {
        // Evaluates the plane at the pixel as x * px + y * py + z and clamps it to the depth
        // range. It goes in at position 0 so that the name is declared ahead of whatever text the
        // prologue already holds.
        text.fragmentPrologue.insert(
            0, "    let zfreeze_depth = clamp(dot(ubuf.zfreeze_plane.xyz, vec3f(in.pos.xy, 1.0)), 0.0, 1.0);\n");
    }
}

}  // namespace kiln::gx
