// The GX colour channels of the specialised shader: material and ambient colours from the uniform block or the
// vertex, lit in the vertex stage by up to eight lights with their diffuse and attenuation functions, and handed
// to the fragment stage as the rasterised colours.
#include "kiln/gx/shader_internal.h"

namespace kiln::gx {
namespace {

std::string channel_color(const ShaderConfig& config, int32_t source, uint32_t c, bool alphaPart,
                          std::string_view kind) {
    if (source == 0) return fmt::format("ubuf.cc{}{}_{}", c, alphaPart ? "a" : "", kind);
    return vtx_attr(config, GX_VA_CLR0 + c);
}

// A diffuse function of 3 is a value the register holds but GX does not define: a term of 1, as in the uber
// program (the specular attenuation still normalises its distance terms, as for every function but 0).
std::string_view diffuse_term(int32_t diffFn) {
    switch (diffFn) {
    case 0: return "1.0";
    case 1: return "dot(ldir, mv_nrm)";
    case 2: return "max(0.0, dot(ldir, mv_nrm))";
    default: break;
    }
    if (first_report("diffuse function", diffFn)) {
        ShaderLog.warn("diffuse function {} is undefined, drawn with a diffuse term of 1", diffFn);
    }
    return "1.0";
}

// The attenuation statements of one light. A function outside the three (no register gives one, a damaged
// pipeline key may) attenuates nothing, as in the uber program.
std::string attenuation(int32_t attnFn, int32_t diffFn, uint32_t light) {
    const std::string l = fmt::format("ubuf.lights[{}]", light);
    switch (attnFn) {
    case 1:
        return fmt::format(
            "            let cosine = max(0.0, dot(ldir, {0}.dir));\n"
            "            let cos_attn = dot({0}.cos_att, vec3f(1.0, cosine, cosine * cosine));\n"
            "            let dist_attn = dot({0}.dist_att, vec3f(1.0, dist, dist2));\n"
            "            attn = max(0.0, cos_attn / dist_attn);\n",
            l);
    case 0:
        return fmt::format(
            "            attn = select(0.0, max(0.0, dot(mv_nrm, {0}.dir)), dot(mv_nrm, ldir) >= 0.0);\n"
            "            let cos_attn = dot({0}.cos_att, vec3f(1.0, attn, attn * attn));\n"
            "            let dist_attn = max(0.0, dot({1}, vec3f(1.0, attn, attn * attn)));\n"
            "            attn = max(0.0, cos_attn / dist_attn);\n",
            l, diffFn == 0 ? fmt::format("{}.dist_att", l) : fmt::format("normalize({}.dist_att)", l));
    default: return "            attn = 1.0;\n";
    }
}

}  // namespace

std::string lighting_func(const ShaderConfig& config, const ColorChannelConfig& channel, uint32_t c, bool alphaPart) {
    const std::string_view suffix = alphaPart ? ".a" : "";
    const std::string out = fmt::format("out.cc{}", c);
    const std::string material = channel_color(config, channel.matSrc, c, alphaPart, "mat");
    if (!channel.lightingEnabled) return fmt::format("    {0}{2} = {1}{2};\n", out, material, suffix);

    std::string text = fmt::format("    {{\n        var lighting = {};\n",
                                   channel_color(config, channel.ambSrc, c, alphaPart, "amb"));
    for (uint32_t i = 0; i < 8; ++i) {
        append(text,
               "        if ((ubuf.lightState{0}{1} & {2}u) != 0u) {{\n"
               "            var ldir = ubuf.lights[{3}].pos - mv_pos;\n"
               "            let dist2 = dot(ldir, ldir);\n"
               "            let dist = sqrt(dist2);\n"
               "            ldir = ldir / dist;\n"
               "            var attn: f32;\n"
               "{4}"
               "            let diff = {5};\n"
               "            lighting += attn * diff * ubuf.lights[{3}].color;\n"
               "        }}\n",
               c, alphaPart ? "a" : "", 1u << i, i, attenuation(channel.attnFn, channel.diffFn, i),
               diffuse_term(channel.diffFn));
    }
    append(text, "        {0}{2} = ({1} * clamp(lighting, vec4f(0.0), vec4f(1.0))){2};\n    }}\n", out, material,
           suffix);
    return text;
}

void emit_color_channels(ShaderGen& gen) {
    const ShaderConfig& config = gen.config;
    for (uint32_t c = 0; c < 2; ++c) {
        if (!gen.info.sampledColorChannels.test(c)) continue;
        gen.add_output(fmt::format("cc{}: vec4f", c));
        gen.text.vertexBody2 += lighting_func(config, config.colorChannels[GX_COLOR0 + c], c, false);
        gen.text.vertexBody2 += lighting_func(config, config.colorChannels[GX_ALPHA0 + c], c, true);
        append(gen.text.fragmentPrologue, "    var rast{0} = in.cc{0};\n", c);
    }
}

}  // namespace kiln::gx
