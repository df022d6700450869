// The specialised GX shader: one WGSL program with the vertex entry point vs_main and the fragment entry point
// fs_main, written for exactly one shader configuration, and the WebGPU module made from it.
#pragma once

#include "kiln/gfx/target_layout.h"
#include "kiln/gx/shader_config.h"

#include <webgpu/webgpu_cpp.h>

#include <cstdint>
#include <string>

namespace kiln::gx {

// The normal-output location of a pass without a normal attachment.
inline constexpr uint32_t NoNormalOutput = 0xFFFFFFFF;

// Thread-safe: reads only its arguments and the device.
wgpu::ShaderModule build_shader(const ShaderConfig& config, const gfx::RenderTargetLayout& layout,
                                DstAlphaMode mode);
// A labelled module of WGSL text (null-terminated) on the device.
wgpu::ShaderModule create_wgsl_module(const std::string& source, const std::string& label);
// A pure function of its arguments.
std::string build_shader_source(const ShaderConfig& config, DstAlphaMode mode, uint32_t normalLocation);

// The index of the last colour attachment that is the scene normal buffer, or NoNormalOutput.
uint32_t normal_output_location(const gfx::RenderTargetLayout& layout);
// The module's cache key: the config bytes, then the location, then the mode, each hash seeding the next.
uint64_t shader_key(const ShaderConfig& config, uint32_t normalLocation, DstAlphaMode mode);

}  // namespace kiln::gx
