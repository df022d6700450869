// Stand-ins for the pipeline builder's neighbours until their owners land (see pipeline_pending.h).
#include "kiln/gx/pipeline_pending.h"

#include "kiln/webgpu/gpu.h"

#include <cstdint>
#include <string>

namespace kiln::gx {
namespace {

// A constant colour at location 0 (or the two dual-source outputs), one output per further attachment.
std::string least_shader_source(const gfx::RenderTargetLayout& layout, DstAlphaMode mode) {
    const bool dual = mode == DstAlphaMode::DualSource;
    std::string text = dual ? "enable dual_source_blending;\n" : "";
    text += "struct FragmentOutput {\n";
    if (dual) {
        text += "  @location(0) @blend_src(0) colour: vec4f,\n  @location(0) @blend_src(1) blend: vec4f,\n";
    } else {
        text += "  @location(0) colour: vec4f,\n";
        for (uint32_t i = 1; i < layout.colorCount && i < 8; ++i) {
            text += "  @location(" + std::to_string(i) + ") extra" + std::to_string(i) + ": vec4f,\n";
        }
    }
    text += "}\n"
            "@vertex fn vs_main(@builtin(vertex_index) index: u32) -> @builtin(position) vec4f {\n"
            "  return vec4f(f32(index & 1u), f32(index >> 1u), 0.0, 1.0);\n"
            "}\n"
            "@fragment fn fs_main() -> FragmentOutput {\n"
            "  var out: FragmentOutput;\n"
            "  out.colour = vec4f(1.0, 1.0, 1.0, 1.0);\n";
    if (dual) text += "  out.blend = vec4f(1.0, 1.0, 1.0, 1.0);\n";
    for (uint32_t i = 1; !dual && i < layout.colorCount && i < 8; ++i) {
        text += "  out.extra" + std::to_string(i) + " = vec4f(0.0, 0.0, 1.0, 1.0);\n";
    }
    text += "  return out;\n}\n";
    return text;
}

wgpu::ShaderModule least_shader(const gfx::RenderTargetLayout& layout, DstAlphaMode mode) {
    if (!webgpu::g_device) return {};
    const std::string source = least_shader_source(layout, mode);
    wgpu::ShaderSourceWGSL wgsl;
    wgsl.code = source.c_str();
    wgpu::ShaderModuleDescriptor desc{};
    desc.nextInChain = &wgsl;
    desc.label = "GX shader";
    return webgpu::g_device.CreateShaderModule(&desc);
}

}  // namespace

wgpu::ShaderModule build_uber_shader(const PipelineConfig&, const gfx::RenderTargetLayout& layout,
                                     DstAlphaMode mode) {
    return least_shader(layout, mode);
}

}  // namespace kiln::gx
