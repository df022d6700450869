// GPU palette conversion (see tex_palette_conv.h).
#include "kiln/texture/tex_palette_conv.h"

#include "kiln/core/log.h"
#include "kiln/texture/texture.h"
#include "kiln/texture/texture_internal.h"
#include "kiln/webgpu/gpu.h"
#include "kiln/webgpu/gpu_prof.h"

#include <array>
#include <string>

namespace kiln::gfx::tex_palette_conv {
namespace {

// Turns an indexed texture into colours by drawing one full-screen triangle, whose fragment shader
// fetches an index from the source and looks it up in a one-row palette. initialize builds one
// pipeline for each way of reading the index and a sampler they share; these globals last until
// shutdown. run picks the pipeline from the request's variant, binds the request's textures and
// records a single render pass into the caller's encoder, leaving submission to the caller.
// initialize therefore has to come before the first run.
constexpr Module Log{"kiln::gfx::tex_palette_conv"};

// The triangle overshoots the target so that its visible part covers it exactly: x runs from -1 to
// 3 while u runs from 0 to 2, so the right edge at x = 1 has u = 1, and v likewise reaches 1 at
// the bottom edge. Each variant's fragment code is appended to this text and supplies binding 1.
constexpr const char* kPreamble = R"(
struct VertexOutput {
    @builtin(position) pos: vec4f,
    @location(0) uv: vec2f,
};
@vertex
fn vs_main(@builtin(vertex_index) vi: u32) -> VertexOutput {
    var positions = array<vec2f, 3>(vec2f(-1.0, 1.0), vec2f(-1.0, -3.0), vec2f(3.0, 1.0));
    var uvs = array<vec2f, 3>(vec2f(0.0, 0.0), vec2f(0.0, 2.0), vec2f(2.0, 0.0));
    var out: VertexOutput;
    out.pos = vec4f(positions[vi], 0.0, 1.0);
    out.uv = uvs[vi];
    return out;
}
fn intensity(rgb: vec3f) -> f32 {
    return dot(rgb, vec3f(0.257, 0.504, 0.098)) + 16.0 / 255.0;
}
@group(0) @binding(0) var src_samp: sampler;
@group(0) @binding(2) var tlut: texture_2d<f32>;
// The device runs without robust buffer access, so an index past the palette must never reach textureLoad; the
// CPU path gives transparent black for it too.
fn lookup(index: i32) -> vec4f {
    if (index < 0 || index >= i32(textureDimensions(tlut).x)) {
        return vec4f(0.0);
    }
    return textureLoad(tlut, vec2i(index, 0), 0);
}
)";

// Pasted in right after the opening brace of each fs_main, so it relies on the names in and src.
// Fragments are shaded at pixel centres: in an 8-wide texture, pixel 3 has u = 3.5 / 8, which
// scales back to 3.5 and floors to texel 3.
constexpr const char* kCoordinate = R"(
    let size = vec2f(textureDimensions(src));
    let coord = vec2i(floor(in.uv * size));
)";

// sampleType has to agree with the type the fragment text declares for src: Sint with
// texture_2d<i32>, UnfilterableFloat with texture_2d<f32>. Otherwise pipeline creation fails
// validation.
struct Variant {
    const char* label;
    wgpu::TextureSampleType sampleType;
    std::string fragment;
};

// The position in this table is the variant number of a request, and initialize and pipeline_of
// repeat the same order. A normalised red is scaled back to the index: a 4-bit copy holding 119 /
// 255 gives 119 / 255 * 15 = 7. The strings are built during static initialisation, so initialize
// must not be called from another static initialiser.
const std::array<Variant, 3> kVariants{{
    {"TexPaletteConv Direct", wgpu::TextureSampleType::Sint,
     std::string("@group(0) @binding(1) var src: texture_2d<i32>;\n"
                 "@fragment\nfn fs_main(in: VertexOutput) -> @location(0) vec4f {") +
         kCoordinate + "    return lookup(textureLoad(src, coord, 0).r);\n}\n"},
    {"TexPaletteConv FromFloat8", wgpu::TextureSampleType::UnfilterableFloat,
     std::string("@group(0) @binding(1) var src: texture_2d<f32>;\n"
                 "@fragment\nfn fs_main(in: VertexOutput) -> @location(0) vec4f {") +
         kCoordinate + "    return lookup(i32(textureLoad(src, coord, 0).r * 255.0));\n}\n"},
    {"TexPaletteConv FromFloat4", wgpu::TextureSampleType::UnfilterableFloat,
     std::string("@group(0) @binding(1) var src: texture_2d<f32>;\n"
                 "@fragment\nfn fs_main(in: VertexOutput) -> @location(0) vec4f {") +
         kCoordinate + "    return lookup(i32(textureLoad(src, coord, 0).r * 15.0));\n}\n"},
}};

// Owns one reference to each handle. Copying is disabled so that a pipeline and its layout stay
// together under one owner.
struct PipelineInfo {
    wgpu::RenderPipeline pipeline;
    wgpu::BindGroupLayout layout;

    PipelineInfo() = default;
    PipelineInfo(const PipelineInfo&) = delete;
    PipelineInfo& operator=(const PipelineInfo&) = delete;
    ~PipelineInfo() { release(); }
    void release() {
        layout = nullptr;
        pipeline = nullptr;
    }
};

PipelineInfo g_directPipeline;
PipelineInfo g_fromFloat8Pipeline;
PipelineInfo g_fromFloat4Pipeline;
wgpu::Sampler g_sampler;

// Null for an unknown number; run turns that into a fatal error.
PipelineInfo* pipeline_of(uint8_t variant) {
    switch (variant) {
    case 0: return &g_directPipeline;
    case 1: return &g_fromFloat8Pipeline;
    case 2: return &g_fromFloat4Pipeline;
    default: return nullptr;
    }
}

// Replaces (and releases) what info held.
void create_pipeline(const Variant& variant, PipelineInfo& info) {
    info.release();
    // Kept in a named string because the descriptor stores only a pointer to the characters, which
    // must stay valid until CreateBindGroupLayout returns.
    const std::string layoutLabel = std::string(variant.label) + " Bind Group Layout";
    // These entries mirror group 0 of the shader text and the bind group filled in run; a binding
    // changed in one place must change in all three.
    wgpu::BindGroupLayoutEntry entries[3]{};
    entries[0].binding = 0;
    entries[0].visibility = wgpu::ShaderStage::Fragment;
    // A non-filtering slot accepts only a sampler without linear filtering, which is why g_sampler
    // uses nearest.
    entries[0].sampler.type = wgpu::SamplerBindingType::NonFiltering;
    entries[1].binding = 1;
    entries[1].visibility = wgpu::ShaderStage::Fragment;
    entries[1].texture.sampleType = variant.sampleType;
    entries[1].texture.viewDimension = wgpu::TextureViewDimension::e2D;
    entries[2].binding = 2;
    entries[2].visibility = wgpu::ShaderStage::Fragment;
    entries[2].texture.sampleType = wgpu::TextureSampleType::Float;
    entries[2].texture.viewDimension = wgpu::TextureViewDimension::e2D;
    wgpu::BindGroupLayoutDescriptor layoutDesc{};
    layoutDesc.label = layoutLabel.c_str();
    layoutDesc.entryCount = 3;
    layoutDesc.entries = entries;
    info.layout = webgpu::g_device.CreateBindGroupLayout(&layoutDesc);

    // The target format is fixed here, so a request's destination must be RGBA8Unorm too; WebGPU
    // rejects a pass whose attachment format differs from the pipeline's.
    info.pipeline = detail::create_conversion_pipeline(std::string(kPreamble) + variant.fragment, variant.label,
                                                       info.layout, wgpu::TextureFormat::RGBA8Unorm);
}

}  // namespace

void initialize() {
    create_pipeline(kVariants[0], g_directPipeline);
    create_pipeline(kVariants[1], g_fromFloat8Pipeline);
    create_pipeline(kVariants[2], g_fromFloat4Pipeline);
    wgpu::SamplerDescriptor desc{};
    desc.label = "TexPaletteConv Sampler";
    desc.magFilter = wgpu::FilterMode::Nearest;
    desc.minFilter = wgpu::FilterMode::Nearest;
    desc.lodMinClamp = 0.0f;
    desc.lodMaxClamp = 32.0f;
    // WebGPU allows anisotropy above 1 only when all filters are linear.
    desc.maxAnisotropy = 1;
    g_sampler = webgpu::g_device.CreateSampler(&desc);
}

void shutdown() {
    g_directPipeline.release();
    g_fromFloat8Pipeline.release();
    g_fromFloat4Pipeline.release();
    g_sampler = nullptr;
}

// All three textures of the request are dereferenced and must be set, and the destination needs an
// attachmentView. No other pass may be open on the encoder.
void run(const wgpu::CommandEncoder& encoder, const ConvRequest& request) {
    const PipelineInfo* info = pipeline_of(request.variant);
    // The code below dereferences info, so it depends on fatal not returning.
    if (info == nullptr) Log.fatal("invalid palette conv variant {}", request.variant);
    wgpu::BindGroupEntry entries[3]{};
    entries[0].binding = 0;
    entries[0].sampler = g_sampler;
    entries[1].binding = 1;
    entries[1].textureView = request.source->view;
    entries[2].binding = 2;
    entries[2].textureView = request.palette->view;
    wgpu::BindGroupDescriptor bindDesc{};
    bindDesc.layout = info->layout;
    bindDesc.entryCount = 3;
    bindDesc.entries = entries;
    const wgpu::BindGroup bindGroup = webgpu::g_device.CreateBindGroup(&bindDesc);

    wgpu::RenderPassColorAttachment attachment{};
    attachment.view = request.destination->attachmentView;
    // The triangle covers the whole target, so nothing of the old contents is needed and clearing
    // avoids loading them.
    attachment.loadOp = wgpu::LoadOp::Clear;
    attachment.storeOp = wgpu::StoreOp::Store;
    attachment.clearValue = {0.0, 0.0, 0.0, 0.0};
    wgpu::RenderPassDescriptor passDesc{};
    passDesc.label = "TexPaletteConv Pass";
    passDesc.colorAttachmentCount = 1;
    passDesc.colorAttachments = &attachment;
    passDesc.timestampWrites = webgpu::gpu_prof::pass_writes("Palette convert");
    const wgpu::RenderPassEncoder pass = encoder.BeginRenderPass(&passDesc);
    pass.SetPipeline(info->pipeline);
    pass.SetBindGroup(0, bindGroup, 0, nullptr);
    // No vertex buffer is bound: the shader derives the three corners from the vertex index.
    pass.Draw(3);
    pass.End();
}

}  // namespace kiln::gfx::tex_palette_conv
