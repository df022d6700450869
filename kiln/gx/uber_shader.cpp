/*
 * Assembles the WGSL text of a shader module from a primitive kind, a destination alpha mode, the
 * depth freeze flag and a render target layout, then creates the module from it. The text is the
 * shared helpers, a copy of the fetch template for each of two buffers, and a body template whose
 * percent-delimited placeholders are filled by plain text replacement. The inserted pieces are
 * tied together only by WGSL names such as prev, in_vidx and zfreeze_depth, so renaming one means
 * changing each piece that uses it.
 */
#include "kiln/gx/uber_shader.h"

#include "kiln/gx/pipeline.h"
#include "kiln/gx/shader.h"
#include "kiln/gx/shader_internal.h"

#include <fmt/format.h>

#include <string_view>

namespace kiln::gx {
namespace {

// The included text is the initializer itself, so it has to be a string literal.
constexpr std::string_view kFetchTemplate =
#include "kiln/gx/uber_fetch.inc"
    ;

constexpr std::string_view kBody =
#include "kiln/gx/uber_body.inc"
    ;

// One GX vertex per shader vertex.
constexpr std::string_view kTrianglePreamble = R"(    let in_vidx = vidx;
    let in_pos = load_pos(in_vidx);
    let in_pnmtxidx = load_pnmtx(in_vidx);
    let mv_pos = vec4f(in_pos, 1.0) * ubuf.postex_mtx[in_pnmtxidx];
    out.pos = vec4f(mv_pos, 1.0) * ubuf.proj;)";

// A quad per point: the instance is the GX vertex, the vertex index the corner.
constexpr std::string_view kPointPreamble = R"(    let in_vidx = iidx;
    let in_pos = load_pos(in_vidx);
    let in_pnmtxidx = load_pnmtx(in_vidx);
    let mv_pos = vec4f(in_pos, 1.0) * ubuf.postex_mtx[in_pnmtxidx];
    let viewport_scale = ubuf.render_viewport_size / max(ubuf.logical_viewport_size, vec2f(1.0));
    let clip = vec4f(mv_pos, 1.0) * ubuf.proj;
    let point_size = ubuf.line_width * min(viewport_scale.x, viewport_scale.y);
    let x_sign = select(-1.0, 1.0, (vidx & 1u) == 1u);
    let y_sign = select(-1.0, 1.0, vidx >= 2u);
    let offset_px = vec2f(x_sign, y_sign) * point_size / 2.0;
    let offset_ndc = offset_px * 2.0 / ubuf.render_viewport_size;
    out.pos = vec4f(clip.xy + offset_ndc * clip.w, clip.zw);)";

// A quad per line segment, widened across its direction in pixels; the one placeholder is the number of GX
// vertices each instance advances by.
constexpr std::string_view kLinePreamble = R"(    let use_b = vidx >= 2u;
    let vidx_a = iidx * {}u;
    let vidx_b = vidx_a + 1u;
    let in_vidx = select(vidx_a, vidx_b, use_b);
    let pos_a = load_pos(vidx_a);
    let pos_b = load_pos(vidx_b);
    let in_pos = select(pos_a, pos_b, use_b);
    let pnmtxidx_a = load_pnmtx(vidx_a);
    let pnmtxidx_b = load_pnmtx(vidx_b);
    let in_pnmtxidx = select(pnmtxidx_a, pnmtxidx_b, use_b);
    let mv_pos_a = vec4f(pos_a, 1.0) * ubuf.postex_mtx[pnmtxidx_a];
    let mv_pos_b = vec4f(pos_b, 1.0) * ubuf.postex_mtx[pnmtxidx_b];
    let mv_pos = select(mv_pos_a, mv_pos_b, use_b);
    let viewport_scale = ubuf.render_viewport_size / max(ubuf.logical_viewport_size, vec2f(1.0));
    let clip_a = vec4f(mv_pos_a, 1.0) * ubuf.proj;
    let clip_b = vec4f(mv_pos_b, 1.0) * ubuf.proj;
    let ndc_a = clip_a.xy / clip_a.w;
    let ndc_b = clip_b.xy / clip_b.w;
    let delta_px = (ndc_b - ndc_a) / 2.0 * ubuf.render_viewport_size;
    var dir_px = vec2f(1.0, 0.0);
    if (dot(delta_px, delta_px) > 1e-10) {
        dir_px = normalize(delta_px);
    }
    let perp_px = vec2f(-dir_px.y, dir_px.x);
    let line_width = ubuf.line_width * min(viewport_scale.x, viewport_scale.y);
    let offset_px = perp_px * line_width / 2.0 * select(-1.0, 1.0, (vidx & 1u) == 1u);
    let offset_ndc = offset_px * 2.0 / ubuf.render_viewport_size;
    let clip_base = select(clip_a, clip_b, use_b);
    out.pos = vec4f(clip_base.xy + offset_ndc * clip_base.w, clip_base.zw);)";

// Odd corners lie on the same long side of the widened line at both ends, so the offset changes
// r.x across the line and not along it.
constexpr std::string_view kLineTexOffset = R"(
        if ((ubuf.line_texcoord_mask & (1u << i)) != 0u && (vidx & 1u) == 1u) {
            r.x += ubuf.line_tex_offset;
        })";

// Corners 1 and 3 shift r.x, corners 2 and 3 shift r.y, and corner 0 keeps its coordinate; bit i
// of the mask turns this on for coordinate i.
constexpr std::string_view kPointTexOffset = R"(
        if ((ubuf.line_texcoord_mask & (1u << i)) != 0u) {
            if ((vidx & 1u) == 1u) {
                r.x += ubuf.line_tex_offset;
            }
            if (vidx >= 2u) {
                r.y += ubuf.line_tex_offset;
            }
        })";

// Packs the unit normal from -1..1 into 0..1, so (0, 0, 1) is stored as (0.5, 0.5, 1). Alpha is 1
// only where a normal exists: with the flag bit clear, or a length too near zero to normalize, the
// output is 0.5 grey with alpha 0.
constexpr std::string_view kNormalReturn = R"(
    var out: FragmentOutput;
    out.color = prev;
    if ((ubuf.flags.w & 0x80u) != 0u) {
        let nrm_len_sq = dot(in.mv_nrm, in.mv_nrm);
        var unit_nrm = vec3f(0.0, 0.0, 0.0);
        if (nrm_len_sq > 1e-10) {
            unit_nrm = normalize(in.mv_nrm);
        }
        out.normal = vec4f(unit_nrm * 0.5 + 0.5, select(0.0, 1.0, nrm_len_sq > 1e-10));
    } else {
        out.normal = vec4f(0.5, 0.5, 0.5, 0.0);
    }
    return out;)";

// Every occurrence, left to right, continuing after each replacement so that a replacement holding `from` is not
// replaced again.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // An empty pattern matches at every position, so the loop below would never end.
    if (from.empty()) return;
    size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
}

struct FragmentOutputText {
    std::string structure;
    std::string type = "@location(0) vec4f";
    std::string ret = "\n    return prev;";
};

// Picks the struct, the return type and the return statement together, because they must agree.
// Without a normal output, dual source blending or depth freeze, the defaults stand and the shader
// returns a bare color. Otherwise the later steps build on or replace what the earlier ones set.
FragmentOutputText fragment_output(int32_t normal, DstAlphaMode mode, bool zfreeze) {
    FragmentOutputText out;
    if (normal != -1) {
        out.structure = fmt::format(
            "\nstruct FragmentOutput {{\n    @location(0) color: vec4f,\n    @location({}) normal: vec4f,\n}};\n",
            normal);
        out.type = "FragmentOutput";
        out.ret = kNormalReturn;
    }
    // Replaces the normal output chosen above, as WGSL allows no other location beside the two
    // blend sources. The first source is the color with alpha 1; the second carries the computed
    // alpha for the blend factors.
    if (mode == DstAlphaMode::DualSource) {
        out.structure =
            "\nstruct FragmentOutput {\n    @location(0) @blend_src(0) color: vec4f,\n"
            "    @location(0) @blend_src(1) blend: vec4f,\n};\n";
        out.type = "FragmentOutput";
        out.ret = "\n    return FragmentOutput(vec4f(prev.rgb, 1.0), prev);";
    }
    if (!zfreeze) return out;
    // Depth goes in as the last member, because the FragmentOutput constructor calls below pass
    // their values in member order.
    constexpr std::string_view depthMember = "    @builtin(frag_depth) depth: f32,\n";
    if (out.structure.empty()) {
        out.structure = fmt::format("\nstruct FragmentOutput {{\n    @location(0) color: vec4f,\n{}}};\n", depthMember);
        out.type = "FragmentOutput";
        out.ret = "\n    return FragmentOutput(prev, zfreeze_depth);";
        return out;
    }
    // The last "};" closes the struct, so the member lands after the existing ones.
    out.structure.insert(out.structure.rfind("};"), depthMember);
    if (mode == DstAlphaMode::DualSource) {
        out.ret = "\n    return FragmentOutput(vec4f(prev.rgb, 1.0), prev, zfreeze_depth);";
    } else {
        // The normal variant fills a variable named out, so depth is assigned just before its
        // return. The search text must match the end of kNormalReturn exactly, or insert throws on
        // the failed search.
        out.ret.insert(out.ret.rfind("\n    return out;"), "\n    out.depth = zfreeze_depth;");
    }
    return out;
}

int32_t normal_index(const gfx::RenderTargetLayout& layout) {
    const uint32_t location = normal_output_location(layout);
    return location == NoNormalOutput ? -1 : static_cast<int32_t>(location);
}

}  // namespace

std::string build_uber_shader_source(const PipelineConfig& config, const gfx::RenderTargetLayout& layout,
                                     DstAlphaMode mode) {
    const int32_t normal = normal_index(layout);
    const uint8_t flags = config.shaderConfig.configFlags;
    const uint32_t kind = flags & 3u;
    const bool zfreeze = (flags & ConfigDepthFreeze) != 0;

    // WGSL accepts enable directives only ahead of all declarations, so this has to come before
    // the helpers.
    std::string text = mode == DstAlphaMode::DualSource ? "enable dual_source_blending;\n" : "";
    text += kShaderHelpers;
    for (const std::string_view buffer : {"vbuf", "abuf"}) {
        std::string fetch(kFetchTemplate);
        replace_all(fetch, "BUF", buffer);
        text += fetch;
    }

    std::string body(kBody);
    std::string preamble(kind == PrimTriangles ? kTrianglePreamble
                         : kind == PrimPoints  ? kPointPreamble
                                               : kLinePreamble);
    // Only the line preamble holds "{}". Separate lines use two vertices per instance, so instance
    // 3 joins vertices 6 and 7; the remaining kind advances by one, so instance 3 joins 3 and 4
    // and neighbours share an end. A plain replace is used because fmt would read the WGSL braces
    // as fields.
    if (const size_t at = preamble.find("{}"); at != std::string::npos) {
        preamble.replace(at, 2, kind == PrimLines ? "2" : "1");
    }
    // Points and lines take their GX vertex from the instance index, which the triangle variant
    // neither declares nor reads. Each replacement scans the whole body, including text inserted
    // before it, so an inserted piece must not contain a placeholder that is filled later.
    replace_all(body, "%VTX_IN%", kind == PrimTriangles ? "" : ",\n    @builtin(instance_index) iidx: u32");
    replace_all(body, "%VTX_PRE%", preamble);
    replace_all(body, "%TC_OFFSET%",
                kind == PrimTriangles ? std::string_view{}
                : kind == PrimPoints  ? kPointTexOffset
                                      : kLineTexOffset);
    replace_all(body, "%NRM_OUT_DECL%", normal == -1 ? "" : "\n    @location(10) mv_nrm: vec3f,");
    replace_all(body, "%NRM_OUT%", normal == -1 ? "" : "\n    out.mv_nrm = mv_nrm;");
    const FragmentOutputText output = fragment_output(normal, mode, zfreeze);
    replace_all(body, "%FRAG_OUTPUT_STRUCT%", output.structure);
    replace_all(body, "%FRAG_OUT_TYPE%", output.type);
    replace_all(body, "%FRAG_RETURN%", output.ret);
    // Evaluates the plane as x * a + y * b + c at the fragment's pixel position: (0.001, 0, 0.2)
    // at x = 100.5 gives 0.3005. The name defined here is read by the return statement from
    // fragment_output and by the fog depth, so all three depend on the same flag.
    replace_all(body, "%FRAG_PRE%",
                zfreeze ? "\n    let zfreeze_depth = clamp(dot(ubuf.zfreeze_plane.xyz, vec3f(in.pos.xy, 1.0)), 0.0, "
                          "1.0);"
                        : "");
    replace_all(body, "%DST_ALPHA%", mode == DstAlphaMode::ForceOne ? "\n    prev.a = 1.0;" : "");
    // Fog has to follow the depth that is written, so under depth freeze it uses the plane's value
    // in place of the rasterized one.
    replace_all(body, "%FOG_DEPTH%", zfreeze ? "(1.0 - zfreeze_depth)" : "(1.0 - in.pos.z)");
    text += body;
    return text;
}

wgpu::ShaderModule build_uber_shader(const PipelineConfig& config, const gfx::RenderTargetLayout& layout,
                                     DstAlphaMode mode) {
    const std::string source = build_uber_shader_source(config, layout, mode);
    const uint8_t flags = config.shaderConfig.configFlags;
    // The label lists primitive kind, depth freeze, alpha mode and normal location, with -1 for no
    // normal output. Nothing is cached here: each call builds the source and asks for a module
    // again.
    return create_wgsl_module(source, fmt::format("GX Ubershader {} {} {} {}", flags & 3u,
                                                  (flags & ConfigDepthFreeze) != 0 ? 1 : 0,
                                                  static_cast<uint32_t>(mode), normal_index(layout)));
}

}  // namespace kiln::gx
