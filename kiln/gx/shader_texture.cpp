// Texture samples of the specialised shader: the indirect stages' samples, each TEV stage's indirect offset
// (format, bias, matrix), wrap and accumulation into the running coordinate, and one sample per stage that reads
// its texture, all taken in the fragment prologue before the TEV arithmetic.
#include "kiln/gx/shader_internal.h"

namespace kiln::gx {
namespace {

// Marks a missing texture map or coordinate in a stage.
constexpr int32_t kNone = 255;

// Index n stands for 1 / 2^n, so 3 gives 1/8; the bounds check guards the table.
std::string_view indirect_scale(int32_t scale) {
    static constexpr const char* kScales[] = {"1.0",           "(1.0 / 2.0)",  "(1.0 / 4.0)",
                                              "(1.0 / 8.0)",   "(1.0 / 16.0)", "(1.0 / 32.0)",
                                              "(1.0 / 64.0)",  "(1.0 / 128.0)", "(1.0 / 256.0)"};
    if (scale < 0 || scale >= static_cast<int32_t>(std::size(kScales))) {
        ShaderLog.fatal("unhandled indirect scale {}", scale);
    }
    return kScales[scale];
}

// Modes 1 to 5 reduce one coordinate component modulo 256, 128, 64, 32 and 16: 300 in mode 1
// becomes 44. Mode 6 drops the component, leaving the offset to supply the position.
std::string wrap(std::string_view value, int32_t mode) {
    switch (mode) {
    case 0: return std::string(value);
    case 1: return fmt::format("({} % 256.0)", value);
    case 2: return fmt::format("({} % 128.0)", value);
    case 3: return fmt::format("({} % 64.0)", value);
    case 4: return fmt::format("({} % 32.0)", value);
    case 5: return fmt::format("({} % 16.0)", value);
    case 6: return "0.0";
    default: break;
    }
    ShaderLog.fatal("unhandled indirect wrap {}", mode);
}

// A coordinate the fragment stage does not receive reads as the origin rather than naming an undeclared input.
std::string tex_uv(const ShaderGen& gen, int32_t coord) {
    if (coord == kNone || !gen.info.sampledTexCoords.test(static_cast<uint32_t>(coord) & 7)) return "vec2f(0.0)";
    return fmt::format("tex{}_uv", coord);
}

void emit_indirect_stages(ShaderGen& gen) {
    std::string& prologue = gen.text.fragmentPrologue;
    for (uint32_t s = 0; s < 4; ++s) {
        if (!gen.info.sampledIndStages.test(s)) continue;
        const IndStage& stage = gen.config.indStages[s];
        const uint32_t coord = static_cast<uint32_t>(stage.texCoordId) & 7;
        const uint32_t map = static_cast<uint32_t>(stage.texMapId) & 7;
        // Multiplies the coordinate by its texcoord_scale, shrinks it by the stage's two factors,
        // and divides by the size of the indirect map, which can differ from the size that the
        // scale was meant for.
        const std::string uv =
            fmt::format("tex{0}_uv * ubuf.texcoord_scale[{0}].xy * vec2f({1}, {2}) / ubuf.tex{3}_size_bias.xy", coord,
                        indirect_scale(stage.scaleS), indirect_scale(stage.scaleT), map);
        // The sample is scaled to 0..255 and reordered so that x is alpha, y is blue and z is
        // green. indirect_offset and alpha_bump_sel both rely on this order and range.
        append(prologue,
               "\n    // Indirect stage {0}\n    var t_IndTexCoord{0} = 255.0 * textureSampleBias(tex{1}, tex{1}_samp, "
               "{2}, ubuf.tex{1}_size_bias.z).abg;\n",
               s, map, uv);
    }
    // Declared once, ahead of the stages, as it carries the coordinate from one stage to the next.
    if (gen.info.sampledIndStages.any()) prologue += "    var t_TexCoord = vec2f(0.0);\n";
}

// The indirect offset of stage i, or nothing.
std::string indirect_offset(ShaderGen& gen, uint32_t i, const TevStage& s) {
    // Returns an expression but also appends the declarations it depends on to the prologue, so it
    // must be called before the text that uses the result is appended. An empty string means no
    // offset.
    if (s.indMtx == 0 || static_cast<uint32_t>(s.indStage) >= gen.config.numIndStages) return {};
    std::string& prologue = gen.text.fragmentPrologue;
    switch (s.indFormat) {
    case 0: append(prologue, "    var ind{0}_coord = t_IndTexCoord{1};\n", i, s.indStage); break;
    case 1:
    case 2:
    case 3:
        // Dividing and flooring keeps the high five, four or three bits as a small integer: in
        // format 3 a value of 200 gives 200 / 32 = 6.25, so 6.
        append(prologue, "    var ind{0}_coord = floor(t_IndTexCoord{1} / {2});\n", i, s.indStage,
               s.indFormat == 1 ? "8.0" : s.indFormat == 2 ? "16.0" : "32.0");
        break;
    default: ShaderLog.fatal("unhandled indirect format {}", s.indFormat);
    }
    // Bits 0, 1 and 2 switch the bias for x, y and z; a value of 5 biases x and z. Format 0
    // subtracts 128, which centres the byte around zero, while the shortened formats add 1.
    if (s.indBias != 0) {
        const auto bit = [&](int b) { return (s.indBias >> b) & 1 ? "1.0" : "0.0"; };
        append(prologue, "    ind{0}_coord = ind{0}_coord + vec3f({1}, {2}, {3}) * {4};\n", i, bit(0), bit(1), bit(2),
               s.indFormat == 0 ? "-128.0" : "1.0");
    }
    const int32_t m = s.indMtx;
    // Applies matrix m - 1, a 2x3 matrix packed by columns: the first row is c0.x, c0.z, c1.x and
    // the second c0.y, c0.w, c1.y. The scale shared by both rows sits in c1.z.
    if (m >= 1 && m <= 3) {
        append(prologue, "    let ind{0}_c0 = ubuf.ind_mtx[{1}][0];\n    let ind{0}_c1 = ubuf.ind_mtx[{1}][1];\n", i,
               m - 1);
        return fmt::format("vec2f(dot(vec3f(ind{0}_c0.xz, ind{0}_c1.x), ind{0}_coord), dot(vec3f(ind{0}_c0.yw, "
                           "ind{0}_c1.y), ind{0}_coord)) * ind{0}_c1.z",
                           i);
    }
    // Here the offset is the stage's own coordinate scaled by one indirect component: x for 5 to
    // 7, y for 9 to 11. With m = 10 that is y and matrix 1, of which just the scale entry is used.
    if (s.texCoordId != kNone && ((m >= 5 && m <= 7) || (m >= 9 && m <= 11))) {
        const bool sRow = m <= 7;
        return fmt::format("{1} * ubuf.texcoord_scale[{2}].xy * ind{0}_coord.{3} * ubuf.ind_mtx[{4}][1][2] / 256.0", i,
                           tex_uv(gen, s.texCoordId), s.texCoordId, sRow ? "x" : "y", m - (sRow ? 5 : 9));
    }
    return {};
}

}  // namespace

// Works through the stages in order, because t_TexCoord may build on the stage before. For each it
// forms a base coordinate, adds the offset, updates the running coordinate and then samples if the
// stage reads its texture.
void emit_indirect_and_samples(ShaderGen& gen) {
    emit_indirect_stages(gen);
    std::string& prologue = gen.text.fragmentPrologue;
    const bool indirect = gen.info.sampledIndStages.any();
    const uint32_t count = std::min<uint32_t>(gen.config.numTevStages, 16);
    for (uint32_t i = 0; i < count; ++i) {
        const TevStage& s = gen.config.tevStages[i];
        const bool hasIndirectPart = s.indMtx != 0 || s.indWrapS != 0 || s.indWrapT != 0 || s.indAddPrev != 0;
        const bool samples = stage_samples_texture(s);
        // A direct stage can use its coordinate as it comes; the others work in scaled units so
        // that the offset can be added.
        const bool direct = s.indMtx == 0 && s.indAddPrev == 0;
        if (hasIndirectPart) append(prologue, "\n    // TEV stage {} indirect\n", i);

        const std::string offset = indirect_offset(gen, i, s);
        std::string base;
        // A direct stage with no texture map has no use for a base coordinate.
        if (s.texCoordId != kNone && !(s.texMapId == kNone && direct)) {
            if (direct) {
                base = tex_uv(gen, s.texCoordId);
            } else {
                // Held in a variable so that the wrap below can name its .x and .y without
                // repeating the product.
                append(prologue, "    var ind{0}_texel = {1} * ubuf.texcoord_scale[{2}].xy;\n", i,
                       tex_uv(gen, s.texCoordId), s.texCoordId);
                base = fmt::format("ind{}_texel", i);
            }
            if (s.indWrapS != 0 || s.indWrapT != 0) {
                // The wrap applies to the base alone; the offset is added afterwards and may carry
                // the position outside the wrapped range.
                base = fmt::format("vec2f({}, {})", wrap(base + ".x", s.indWrapS), wrap(base + ".y", s.indWrapT));
            }
        }
        std::string combined = base.empty() ? offset : offset.empty() ? base : fmt::format("{} + ({})", base, offset);

        std::string coord;
        if (indirect && !combined.empty()) {
            // With indAddPrev the stage adds to the running coordinate, otherwise it replaces it.
            // This is done even for a stage that takes no sample, so that a later one can add to
            // its result.
            append(prologue, "    t_TexCoord {}= {};\n", s.indAddPrev ? "+" : "", combined);
            if (samples) {
                // A direct stage put its unscaled coordinate in t_TexCoord, so it needs no
                // division; the others are divided by the texture size to return to sampling
                // coordinates.
                if (direct) append(prologue, "    var ind{}_uv = t_TexCoord;\n", i);
                else append(prologue, "    var ind{0}_uv = t_TexCoord / ubuf.tex{1}_size_bias.xy;\n", i, s.texMapId);
                coord = fmt::format("ind{}_uv", i);
            }
        }
        if (!samples) continue;
        // Taken when the shader has no indirect samples, or when the stage has neither base nor
        // offset.
        if (coord.empty()) coord = tex_uv(gen, s.texCoordId);
        // The name carries the stage number, not the map, so two stages reading one map get
        // separate samples; color_arg_reg and alpha_arg_reg refer to it by that number.
        append(prologue, "    var sampled{0} = textureSampleBias(tex{1}, tex{1}_samp, {2}, ubuf.tex{1}_size_bias.z);\n",
               i, s.texMapId, coord);
    }
}

}  // namespace kiln::gx
