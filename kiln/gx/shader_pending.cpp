// Stand-ins for the fragment half of the specialised shader (colour channels and lighting, TEV stages, texture
// samples and indirect texturing, fog, alpha test) until it lands: each writes the least valid text into its
// pieces, so that the program compiles and the vertex stage can be driven. They go with their owner.
#include "kiln/gx/shader_internal.h"

namespace kiln::gx {
namespace {

// A stage counts as sampling when its map id is not 255, the map (low three bits) is flagged in
// sampledTextures, and a colour input is 8 or 9 or an alpha input is 4. emit_indirect_and_samples
// declares sampled{i} under this test and emit_tev_stages names it under the same test, so the two
// must keep sharing it.
bool samples(const ShaderGen& gen, const TevStage& s) {
    if (s.texMapId == 255 || !gen.info.sampledTextures.test(static_cast<size_t>(s.texMapId) & 7)) return false;
    for (const int32_t arg : {s.colorA, s.colorB, s.colorC, s.colorD}) {
        if (arg == 8 || arg == 9) return true;
    }
    return s.alphaA == 4 || s.alphaB == 4 || s.alphaC == 4 || s.alphaD == 4;
}

// Gives the source of channel c as shader text: for c = 1 with matSrc 0, ubuf.cc1_mat for colour
// and ubuf.cc1a_mat for alpha; with another matSrc, the vertex colour attribute c.
std::string material(const ShaderGen& gen, uint32_t c, bool alphaPart) {
    const ColorChannelConfig& cc = gen.config.colorChannels[(alphaPart ? GX_ALPHA0 : GX_COLOR0) + c];
    if (cc.matSrc == 0) return fmt::format("ubuf.cc{}{}_mat", c, alphaPart ? "a" : "");
    return vtx_attr(gen.config, GX_VA_CLR0 + c);
}

// The cap keeps the stage loops at index 15 or below whatever the config asks for.
uint32_t stage_count(const ShaderGen& gen) { return std::min<uint32_t>(gen.config.numTevStages, 16); }

}  // namespace

void emit_tev_stages(ShaderGen& gen) {
    static constexpr const char* kRegs[] = {"prev", "tevreg0", "tevreg1", "tevreg2"};
    static constexpr const char* kUniforms[] = {"ubuf.tevprev", "ubuf.tevreg0", "ubuf.tevreg1", "ubuf.tevreg2"};
    for (uint32_t r = 0; r < 4; ++r) {
        // A register that is not loaded starts at zero, so prev has a value even when no stage
        // assigns it.
        append(gen.text.fragmentPrologue, "    var {} = {};\n", kRegs[r],
               gen.info.loadsTevReg.test(r) ? kUniforms[r] : "vec4f(0.0)");
    }
    for (uint32_t i = 0; i < stage_count(gen); ++i) {
        const TevStage& s = gen.config.tevStages[i];
        // Each assignment replaces prev whole, so the last stage with a texture or colour decides
        // the result. The texture wins when a stage has both.
        if (samples(gen, s)) {
            append(gen.text.fragmentBody, "    prev = sampled{};\n", i);
        } else if (s.channelId != 255 && s.channelId < 6 &&
                   gen.info.sampledColorChannels.test(color_channel(static_cast<uint32_t>(s.channelId)))) {
            append(gen.text.fragmentBody, "    prev = rast{};\n", color_channel(static_cast<uint32_t>(s.channelId)));
        }
    }
}

void emit_color_channels(ShaderGen& gen) {
    for (uint32_t c = 0; c < 2; ++c) {
        if (!gen.info.sampledColorChannels.test(c)) continue;
        gen.add_output(fmt::format("cc{}: vec4f", c));
        append(gen.text.vertexBody2, "    out.cc{} = {};\n", c, material(gen, c, false));
        // Written after the full colour so that it replaces that colour's alpha; the two parts can
        // come from different sources, such as a vertex colour with a uniform alpha.
        append(gen.text.vertexBody2, "    out.cc{0}.a = {1}.a;\n", c, material(gen, c, true));
        append(gen.text.fragmentPrologue, "    var rast{0} = in.cc{0};\n", c);
    }
}

void emit_indirect_and_samples(ShaderGen& gen) {
    for (uint32_t i = 0; i < stage_count(gen); ++i) {
        const TevStage& s = gen.config.tevStages[i];
        if (!samples(gen, s)) continue;
        // Without a coordinate the fragment stage receives, the sample is taken at the origin,
        // since tex{n}_uv would be undeclared.
        const bool coord = s.texCoordId != 255 && gen.info.sampledTexCoords.test(static_cast<size_t>(s.texCoordId) & 7);
        append(gen.text.fragmentPrologue, "    var sampled{0} = textureSampleBias(tex{1}, tex{1}_samp, {2}, ubuf.tex{1}_size_bias.z);\n",
               i, s.texMapId, coord ? fmt::format("tex{}_uv", s.texCoordId) : std::string("vec2f(0.0, 0.0)"));
    }
}

void emit_fog(ShaderGen&) {}

void emit_final_color(ShaderGen& gen) {
    if (gen.mode == DstAlphaMode::ForceOne) gen.text.fragmentBody += "    prev.a = 1.0;\n";
}

}  // namespace kiln::gx
