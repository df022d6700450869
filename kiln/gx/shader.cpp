/*
 * Writes the complete WGSL program for one shader configuration and turns it into a WebGPU module.
 * build_shader_source derives the ShaderInfo once, then passes a single ShaderGen through the
 * emitters, which append text to its named pieces; assemble joins the pieces in program order.
 * build_shader takes one fact from the target layout, the normal output location, and labels the
 * module with the key that shader_key computes.
 */
#include "kiln/gx/shader.h"

#include "kiln/core/hash.h"
#include "kiln/gx/shader_internal.h"
#include "kiln/gx/uniform.h"
#include "kiln/webgpu/gpu.h"

namespace kiln::gx {
namespace {

void emit_uniform_members(ShaderGen& gen) {
    for_each_uniform_section(gen.info, gen.config.colorChannels, [&](UniformSection section) {
        append(gen.text.uniformMembers, "    {}\n", kUniformSections[static_cast<size_t>(section)].members);
    });
    if (gen.info.usesLights) {
        gen.text.structs += "struct Light {\n    pos: vec3f,\n    dir: vec3f,\n    color: vec4f,\n    cos_att: vec3f,\n"
                            "    dist_att: vec3f,\n}\n\n";
    }
    // WGSL lays Fog out in 80 bytes: 16 for the colour, 16 for the four scalars and 48 for
    // range_k. This is the amount build_shader_info adds for fog.
    if (gen.info.usesFog) {
        gen.text.structs += "struct Fog {\n    color: vec4f,\n    a: f32,\n    b: f32,\n    c: f32,\n"
                            "    range_center: f32,\n    range_k: array<vec4f, 3>,\n}\n\n";
    }
}

void emit_texture_bindings(ShaderGen& gen) {
    for (uint32_t n = 0; n < 8; ++n) {
        if (!gen.info.sampledTextures.test(n)) continue;
        // Bindings follow the map number, not the count of sampled maps: map 3 takes 6 and 7 even
        // when it is the only one, so a skipped map leaves a gap.
        append(gen.text.textureBindings,
               "@group(2) @binding({1}) var tex{0}: texture_2d<f32>;\n@group(2) @binding({2}) var tex{0}_samp: "
               "sampler;\n",
               n, 2 * n, 2 * n + 1);
    }
}

std::string assemble(const ShaderGen& gen) {
    const ShaderPieces& t = gen.text;
    std::string out;
    out.reserve(t.helpers.size() + 8192);
    // WGSL accepts enable directives only ahead of the declarations, so this must come before the
    // helpers.
    if (gen.mode == DstAlphaMode::DualSource) out += "enable dual_source_blending;\n";
    out += t.helpers;
    out += "\n";
    out += t.structs;
    out += "struct Immediate {\n    vtx_start: u32,\n    current_pnmtx: u32,\n    fog_range_base: u32,\n"
           "    _pad: u32,\n    array_start0: vec4u,\n    array_start1: vec4u,\n    array_start2: vec4u,\n}\n"
           "var<immediate> imm: Immediate;\n\n";
    out += "struct Uniform {\n";
    out += t.uniformMembers;
    out += "}\n\n";
    out += "@group(0) @binding(0) var<storage, read> vbuf: array<u32>;\n"
           "@group(0) @binding(1) var<storage, read> abuf: array<u32>;\n"
           "@group(1) @binding(0) var<uniform> ubuf: Uniform;\n";
    out += t.textureBindings;
    out += "\nstruct VertexOutput {\n    @builtin(position) pos: vec4f,\n";
    out += t.vertexOutputs;
    out += "}\n\n@vertex\nfn vs_main(@builtin(vertex_index) vidx: u32";
    // This text continues the parameter list, so a non-empty piece has to start with a comma.
    out += t.vertexInputs;
    out += ") -> VertexOutput {\n    var out: VertexOutput;\n";
    out += t.vertexBody1;
    // The lighting statements in vertexBody2 use mv_pos and mv_nrm without declaring them, so the
    // text before them has to.
    out += t.vertexBody2;
    out += "    return out;\n}\n\n";
    out += t.fragmentOutputStruct;
    out += "@fragment\nfn fs_main(in: VertexOutput) -> ";
    out += t.fragmentReturnType;
    out += " {\n";
    out += t.fragmentPrologue;
    out += t.fragmentBody;
    out += t.fragmentEpilogue;
    out += "}\n";
    return out;
}

}  // namespace

std::string build_shader_source(const ShaderConfig& config, DstAlphaMode mode, uint32_t normalLocation) {
    ShaderGen gen{config, build_shader_info(config), mode, normalLocation, {}};
    gen.text.helpers = kShaderHelpers;
    // Emitters that call add_output draw from one location counter, and those sharing a piece
    // append in call order, so moving a call can change both the locations and the order of
    // statements.
    emit_vertex_setup(gen);
    emit_position_and_normal(gen);
    emit_uniform_members(gen);
    emit_tev_stages(gen);
    emit_color_channels(gen);
    emit_texgens(gen);
    emit_indirect_and_samples(gen);
    emit_fog(gen);
    emit_texture_bindings(gen);
    emit_final_color(gen);
    emit_outputs(gen);
    return assemble(gen);
}

uint32_t normal_output_location(const gfx::RenderTargetLayout& layout) {
    uint32_t location = NoNormalOutput;
    const uint32_t count = std::min<uint32_t>(layout.colorCount, std::size(layout.colors));
    for (uint32_t i = 0; i < count; ++i) {
        if (layout.colors[i].role == 1) location = i;
    }
    return location;
}

uint64_t shader_key(const ShaderConfig& config, uint32_t normalLocation, DstAlphaMode mode) {
    const uint64_t configHash = XXH3_64bits_withSeed(&config, sizeof(config), 0);
    const uint64_t locationHash = XXH3_64bits_withSeed(&normalLocation, sizeof(normalLocation), configHash);
    const auto modeByte = static_cast<uint8_t>(mode);
    return XXH3_64bits_withSeed(&modeByte, 1, locationHash);
}

wgpu::ShaderModule build_shader(const ShaderConfig& config, const gfx::RenderTargetLayout& layout,
                                DstAlphaMode mode) {
    const uint32_t location = normal_output_location(layout);
    const std::string source = build_shader_source(config, mode, location);
    return create_wgsl_module(source, fmt::format("GX Shader {:x}", shader_key(config, location, mode)));
}

wgpu::ShaderModule create_wgsl_module(const std::string& source, const std::string& label) {
    wgpu::ShaderSourceWGSL wgsl{};
    wgsl.code = wgpu::StringView(source.c_str(), WGPU_STRLEN);
    wgpu::ShaderModuleDescriptor desc{};
    // The descriptor only points at wgsl and the two strings, so they have to live until
    // CreateShaderModule returns. WGPU_STRLEN makes each text end at its first null.
    desc.nextInChain = &wgsl;
    desc.label = wgpu::StringView(label.c_str(), WGPU_STRLEN);
    return webgpu::g_device.CreateShaderModule(&desc);
}

}  // namespace kiln::gx
