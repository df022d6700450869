// GPU conversion of EFB copies (see tex_copy_conv.h).
#include "kiln/texture/tex_copy_conv.h"

#include "kiln/core/log.h"
#include "kiln/gfx/gpu.h"
#include "kiln/texture/texture.h"
#include "kiln/texture/texture_internal.h"
#include "kiln/webgpu/gpu.h"
#include "kiln/webgpu/gpu_prof.h"

#include <absl/container/flat_hash_map.h>

#include <array>
#include <string>

namespace kiln::gfx::tex_copy_conv {
namespace {

// Records GPU passes that redraw a framebuffer copy in the channel layout of a GX format, and
// passes that copy or resolve depth. initialize builds one pipeline per table row by joining a
// shared shader preamble to the row's fragment text; run looks the pipeline up by format, and blit
// uses a plain copy pipeline instead. Both go through execute, which binds the source and uniforms
// and draws one triangle. Depth work exists only with core features, and its pipelines stay empty
// otherwise. The objects are shared globals, so initialize must come first and shutdown drops
// them.
constexpr Module Log{"kiln::gfx::tex_copy_conv"};

// One triangle over the whole target; uv spans the copy rectangle of the source.
#define KILN_FULL_SCREEN_TRIANGLE(XF)                                                                      \
    "struct VertexOutput {\n"                                                                              \
    "    @builtin(position) pos: vec4f,\n"                                                                 \
    "    @location(0) uv: vec2f,\n"                                                                        \
    "};\n"                                                                                                 \
    "@vertex\n"                                                                                            \
    "fn vs_main(@builtin(vertex_index) vi: u32) -> VertexOutput {\n"                                       \
    "    var positions = array<vec2f, 3>(vec2f(-1.0, 1.0), vec2f(-1.0, -3.0), vec2f(3.0, 1.0));\n"         \
    "    var uvs = array<vec2f, 3>(vec2f(0.0, 0.0), vec2f(0.0, 2.0), vec2f(2.0, 0.0));\n"                  \
    "    var out: VertexOutput;\n"                                                                         \
    "    out.pos = vec4f(positions[vi], 0.0, 1.0);\n"                                                      \
    "    out.uv = uvs[vi] * " XF ".scale + " XF ".offset;\n"                                               \
    "    return out;\n"                                                                                    \
    "}\n"

// Start of the colour shaders. Uniforms takes 24 bytes in WGSL (20 of data, rounded up to the
// alignment of vec2f), so the range in a colour request must hold at least that many. The bindings
// must match create_color_layout: sampler 0, texture 1, uniforms 2.
constexpr const char* kColorPreamble =
    "struct Uniforms {\n"
    "    offset: vec2f,\n"
    "    scale: vec2f,\n"
    "    opaque_alpha: u32,\n"
    "};\n"
    "@group(0) @binding(0) var src_samp: sampler;\n"
    "@group(0) @binding(1) var src: texture_2d<f32>;\n"
    "@group(0) @binding(2) var<uniform> ubuf: Uniforms;\n" KILN_FULL_SCREEN_TRIANGLE("ubuf") R"(
fn sample_efb(uv: vec2f) -> vec4f {
    var c = textureSampleLevel(src, src_samp, uv, 0.0);
    if (ubuf.opaque_alpha != 0u) {
        c.a = 1.0;
    }
    return c;
}
// BT.601 luma with its offset.
fn intensity(rgb: vec3f) -> f32 {
    return dot(rgb, vec3f(0.257, 0.504, 0.098)) + 16.0 / 255.0;
}
// 16/15 for v = 1; the 8-bit target clamps it to 1.
fn quantize4(v: f32) -> f32 {
    return floor(v * 16.0) / 15.0;
}
)";

// The host keeps depth reversed, so GX depth is one minus the host value.
constexpr const char* kDepthFunctions = R"(
fn gx_z24_from_depth(depth: f32) -> u32 {
    return min(u32(clamp(1.0 - depth, 0.0, 1.0) * 16777215.0 + 0.5), 0xFFFFFFu);
}
fn gx_z24(uv: vec2f) -> u32 {
    let size = vec2i(textureDimensions(src));
    let coord = clamp(vec2i(floor(uv * vec2f(size))), vec2i(0), size - vec2i(1));
    return gx_z24_from_depth(textureLoad(src, coord, 0));
}
fn z_byte(z24: u32, shift: u32) -> f32 {
    return f32((z24 >> shift) & 0xFFu) / 255.0;
}
)";

// Start of the depth shaders, with bindings as in create_depth_layout: texture 0 and uniforms 1,
// no sampler. Depth is read with textureLoad, so neighbouring values are not blended. Host depth 1
// gives 0 and host depth 0 gives 0xFFFFFF. Near the top, adding 0.5 can round up to 16777216 in
// 32-bit floats, and min brings that back into 24 bits.
const std::string DepthShaderPreamble = std::string(
                                            "struct UVTransform {\n"
                                            "    offset: vec2f,\n"
                                            "    scale: vec2f,\n"
                                            "};\n"
                                            "@group(0) @binding(0) var src: texture_depth_2d;\n"
                                            "@group(0) @binding(1) var<uniform> uv_xf: UVTransform;\n"
                                            KILN_FULL_SCREEN_TRIANGLE("uv_xf")) +
                                        kDepthFunctions;

#undef KILN_FULL_SCREEN_TRIANGLE

// The entry point must be called fs_main, the name create_conversion_pipeline asks for.
#define KILN_FS(BODY) "@fragment\nfn fs_main(in: VertexOutput) -> @location(0) vec4f {\n" BODY "}\n"
// EXPR may use c, the sampled colour with alpha already forced to 1 if asked, and i, its
// intensity.
#define KILN_COLOR(EXPR) \
    KILN_FS("    let c = sample_efb(in.uv);\n    let i = intensity(c.rgb);\n    return " EXPR ";\n")
// EXPR may use z, the 24-bit depth, and its high, middle and low bytes h, m and l scaled to 0..1.
// For z = 0x123456 these are 0x12, 0x34 and 0x56, each over 255.
#define KILN_DEPTH(EXPR)                                                                                   \
    KILN_FS("    let z = gx_z24(in.uv);\n    let h = z_byte(z, 16u);\n    let m = z_byte(z, 8u);\n"           \
            "    let l = z_byte(z, 0u);\n    return " EXPR ";\n")

// Keeps the four channels, but still honours opaque_alpha, because it samples through sample_efb.
constexpr const char* FragPassthrough = KILN_FS("    return sample_efb(in.uv);\n");

constexpr wgpu::TextureFormat kRGBA8 = wgpu::TextureFormat::RGBA8Unorm;

// Each row holds the format, fragment text, output format and label. One-channel formats repeat
// their value in all four channels, alpha included; two-channel formats put the first in RGB and
// the second in alpha. A format without a row here or in the depth table has needs_conversion
// answer false.
constexpr std::array<ConvPipeline, 14> ConvPipelines{{
    {GX_TF_I4, KILN_COLOR("vec4f(quantize4(i))"), kRGBA8, "TexCopyConv I4"},
    {GX_TF_I8, KILN_COLOR("vec4f(i)"), kRGBA8, "TexCopyConv I8"},
    {GX_TF_IA4, KILN_COLOR("vec4f(vec3f(quantize4(i)), quantize4(c.a))"), kRGBA8, "TexCopyConv IA4"},
    {GX_TF_IA8, KILN_COLOR("vec4f(vec3f(i), c.a)"), kRGBA8, "TexCopyConv IA8"},
    {GX_TF_RGB565, KILN_COLOR("vec4f(c.rgb, 1.0)"), kRGBA8, "TexCopyConv RGB565"},
    {GX_CTF_R4, KILN_COLOR("vec4f(quantize4(c.r))"), kRGBA8, "TexCopyConv R4"},
    {GX_CTF_RA4, KILN_COLOR("vec4f(vec3f(quantize4(c.r)), quantize4(c.a))"), kRGBA8, "TexCopyConv RA4"},
    {GX_CTF_RA8, KILN_COLOR("vec4f(vec3f(c.r), c.a)"), kRGBA8, "TexCopyConv RA8"},
    {GX_CTF_A8, KILN_COLOR("vec4f(c.a)"), kRGBA8, "TexCopyConv A8"},
    {GX_CTF_R8, KILN_COLOR("vec4f(c.r)"), kRGBA8, "TexCopyConv R8"},
    {GX_CTF_G8, KILN_COLOR("vec4f(c.g)"), kRGBA8, "TexCopyConv G8"},
    {GX_CTF_B8, KILN_COLOR("vec4f(c.b)"), kRGBA8, "TexCopyConv B8"},
    {GX_CTF_RG8, KILN_COLOR("vec4f(vec3f(c.r), c.g)"), kRGBA8, "TexCopyConv RG8"},
    {GX_CTF_GB8, KILN_COLOR("vec4f(vec3f(c.g), c.b)"), kRGBA8, "TexCopyConv GB8"},
}};

// Z4 keeps the top four bits: z = 0xA00000 gives 10 / 15. The 16-bit rows repeat their first byte
// in RGB and put the second in alpha, while Z24X8 spreads the three bytes over R, G and B. These
// rows are added only with core features.
constexpr std::array<ConvPipeline, 7> DepthConvPipelines{{
    {GX_CTF_Z4, KILN_DEPTH("vec4f(f32((z >> 20u) & 0xFu) / 15.0)"), kRGBA8, "TexCopyConv Z4"},
    {GX_TF_Z8, KILN_DEPTH("vec4f(h)"), kRGBA8, "TexCopyConv Z8"},
    {GX_CTF_Z8M, KILN_DEPTH("vec4f(m)"), kRGBA8, "TexCopyConv Z8M"},
    {GX_CTF_Z8L, KILN_DEPTH("vec4f(l)"), kRGBA8, "TexCopyConv Z8L"},
    {GX_TF_Z16, KILN_DEPTH("vec4f(h, h, h, m)"), kRGBA8, "TexCopyConv Z16"},
    {GX_CTF_Z16L, KILN_DEPTH("vec4f(m, m, m, l)"), kRGBA8, "TexCopyConv Z16L"},
    {GX_TF_Z24X8, KILN_DEPTH("vec4f(h, m, l, 1.0)"), kRGBA8, "TexCopyConv Z24X8"},
}};

#undef KILN_DEPTH
#undef KILN_COLOR
#undef KILN_FS

// Passes no uv: the fragment shaders paired with it use their own pixel position as the texel to
// load. Source and target should therefore be the same size, since nothing is scaled.
constexpr const char* kSnapshotVertex = R"(
@vertex
fn vs_main(@builtin(vertex_index) vi: u32) -> @builtin(position) vec4f {
    var positions = array<vec2f, 3>(vec2f(-1.0, 1.0), vec2f(-1.0, -3.0), vec2f(3.0, 1.0));
    return vec4f(positions[vi], 0.0, 1.0);
}
)";
// Writes the host's depth unchanged to red, without the reversal that the GX conversions apply.
constexpr const char* kSnapshotFragment = R"(
@group(0) @binding(0) var src: texture_depth_2d;
@fragment
fn fs_main(@builtin(position) pos: vec4f) -> @location(0) vec4f {
    return vec4f(textureLoad(src, vec2i(pos.xy), 0), 0.0, 0.0, 1.0);
}
)";
// Reads sample 0 alone. An average over samples would give, at an edge, a depth that belongs to
// neither surface.
constexpr const char* kSnapshotFragmentMS = R"(
@group(0) @binding(0) var src: texture_depth_multisampled_2d;
@fragment
fn fs_main(@builtin(position) pos: vec4f) -> @location(0) vec4f {
    return vec4f(textureLoad(src, vec2i(pos.xy), 0), 0.0, 0.0, 1.0);
}
)";
// Writes to the depth buffer instead of a colour target, so its pipeline needs a depth state and
// no colour output. It also takes sample 0.
constexpr const char* kResolveFragmentMS = R"(
@group(0) @binding(0) var src: texture_depth_multisampled_2d;
@fragment
fn fs_main(@builtin(position) pos: vec4f) -> @builtin(frag_depth) f32 {
    return textureLoad(src, vec2i(pos.xy), 0);
}
)";

wgpu::BindGroupLayout g_bindGroupLayout;
wgpu::BindGroupLayout g_depthBindGroupLayout;
wgpu::Sampler g_nearestSampler;
wgpu::Sampler g_linearSampler;
// Keyed by GX format number. Colour and depth rows share the map, so a format must not appear in
// both tables.
absl::flat_hash_map<uint32_t, wgpu::RenderPipeline> g_pipelines;
wgpu::RenderPipeline g_blitPipeline;
wgpu::BindGroupLayout g_depthSnapshotBindGroupLayout;
wgpu::BindGroupLayout g_depthSnapshotBindGroupLayoutMS;
wgpu::RenderPipeline g_depthSnapshotPipeline;
wgpu::RenderPipeline g_depthSnapshotPipelineMS;
wgpu::RenderPipeline g_depthResolvePipelineMS;
// One resolved texture is kept for reuse, with the size it was made for. resolve_depth_ms replaces
// it when a different size is asked for.
wgpu::Texture g_resolvedDepth;
wgpu::TextureView g_resolvedDepthView;
uint32_t g_resolvedDepthWidth = 0;
uint32_t g_resolvedDepthHeight = 0;

// Must name the same formats as DepthConvPipelines: execute chooses the bind group from this
// answer, and a mismatch would pair a pipeline with the wrong layout.
bool is_depth_format(uint32_t format) {
    switch (format) {
    case GX_TF_Z8:
    case GX_TF_Z16:
    case GX_TF_Z24X8:
    case GX_CTF_Z4:
    case GX_CTF_Z8M:
    case GX_CTF_Z8L:
    case GX_CTF_Z16L: return true;
    default: return false;
    }
}

wgpu::BindGroupLayout create_layout(const char* label, const wgpu::BindGroupLayoutEntry* entries, size_t count) {
    wgpu::BindGroupLayoutDescriptor desc{};
    desc.label = label;
    desc.entryCount = count;
    desc.entries = entries;
    return webgpu::g_device.CreateBindGroupLayout(&desc);
}

// Visible to the fragment stage only, as the vertex shaders here read no texture. The sample type
// and the multisampled flag must agree with the texture type declared in the WGSL.
wgpu::BindGroupLayoutEntry texture_entry(uint32_t binding, wgpu::TextureSampleType type, bool multisampled) {
    wgpu::BindGroupLayoutEntry e{};
    e.binding = binding;
    e.visibility = wgpu::ShaderStage::Fragment;
    e.texture.sampleType = type;
    e.texture.viewDimension = wgpu::TextureViewDimension::e2D;
    e.texture.multisampled = multisampled;
    return e;
}

wgpu::BindGroupLayoutEntry uniform_entry(uint32_t binding, wgpu::ShaderStage visibility) {
    wgpu::BindGroupLayoutEntry e{};
    e.binding = binding;
    e.visibility = visibility;
    e.buffer.type = wgpu::BufferBindingType::Uniform;
    return e;
}

// The uniforms are visible to both stages: the vertex shader reads offset and scale, the fragment
// shader opaque_alpha. The Filtering sampler type lets the nearest and the linear sampler share
// this layout, and it needs a source format that can be filtered.
wgpu::BindGroupLayout create_color_layout() {
    wgpu::BindGroupLayoutEntry entries[3]{};
    entries[0].binding = 0;
    entries[0].visibility = wgpu::ShaderStage::Fragment;
    entries[0].sampler.type = wgpu::SamplerBindingType::Filtering;
    entries[1] = texture_entry(1, wgpu::TextureSampleType::Float, false);
    entries[2] = uniform_entry(2, wgpu::ShaderStage::Vertex | wgpu::ShaderStage::Fragment);
    return create_layout("TexCopyConv Bind Group Layout", entries, 3);
}

// The uniforms serve only the vertex stage here, since the depth shaders use nothing but offset
// and scale.
wgpu::BindGroupLayout create_depth_layout() {
    const wgpu::BindGroupLayoutEntry entries[2] = {texture_entry(0, wgpu::TextureSampleType::Depth, false),
                                                   uniform_entry(1, wgpu::ShaderStage::Vertex)};
    return create_layout("TexCopyConv Depth Bind Group Layout", entries, 2);
}

// Two layouts are needed because WebGPU does not let a multisampled view stand in a slot declared
// single-sampled, or the reverse.
wgpu::BindGroupLayout create_snapshot_layout(bool multisampled) {
    const wgpu::BindGroupLayoutEntry entry = texture_entry(0, wgpu::TextureSampleType::Depth, multisampled);
    return create_layout(multisampled ? "Depth Snapshot MS Bind Group Layout" : "Depth Snapshot Bind Group Layout",
                         &entry, 1);
}

wgpu::RenderPipeline create_pipeline(const std::string& preamble, const ConvPipeline& row,
                                     const wgpu::BindGroupLayout& layout) {
    return detail::create_conversion_pipeline(preamble + row.fragment, row.label, layout, row.output);
}

// The output is fixed to R32Float, so the target view given to snapshot_depth must have that
// format.
wgpu::RenderPipeline create_depth_snapshot_pipeline(const char* fragment, const char* label,
                                                    const wgpu::BindGroupLayout& layout) {
    return detail::create_conversion_pipeline(std::string(kSnapshotVertex) + fragment, label, layout,
                                              wgpu::TextureFormat::R32Float);
}

// The shaders sample level 0 explicitly, so the LOD range does not affect the result.
wgpu::Sampler create_sampler(const char* label, wgpu::FilterMode filter) {
    wgpu::SamplerDescriptor desc{};
    desc.label = label;
    desc.magFilter = filter;
    desc.minFilter = filter;
    desc.lodMinClamp = 0.0f;
    desc.lodMaxClamp = 32.0f;
    desc.maxAnisotropy = 1;
    return webgpu::g_device.CreateSampler(&desc);
}

// The layout must fit the preamble's bindings, so the caller passes the two as a pair. A row whose
// output differs from what host_texture_format says is fatal at start-up, instead of failing later
// when a pass meets a texture of another format.
void add_rows(const std::string& preamble, const ConvPipeline* rows, size_t count,
              const wgpu::BindGroupLayout& layout) {
    for (size_t i = 0; i < count; ++i) {
        const ConvPipeline& row = rows[i];
        g_pipelines[row.format] = create_pipeline(preamble, row, layout);
        if (row.output != host_texture_format(row.format)) Log.fatal("Output format mismatch for {}", row.format);
    }
}

// Records one pass into the caller's encoder and submits nothing. The uniform data must be in the
// shared uniform buffer, at the request's range, by the time the commands run.
void execute(const wgpu::CommandEncoder& encoder, const ConvRequest& request, const wgpu::RenderPipeline& pipeline) {
    const bool depth = is_depth_format(request.format);
    // An empty pipeline or a depth request without core features records nothing, so the
    // destination keeps its content. For depth the check also comes before g_depthBindGroupLayout
    // is used with shaders that were not built.
    if (!pipeline || (depth && !webgpu::g_hasCoreFeatures)) return;
    const wgpu::Buffer& uniforms = detail::resources()->uniformBuffer;
    wgpu::BindGroupEntry entries[3]{};
    wgpu::BindGroupDescriptor desc{};
    if (depth) {
        entries[0].binding = 0;
        entries[0].textureView = request.source;
        entries[1].binding = 1;
        entries[1].buffer = uniforms;
        entries[1].offset = request.uniform.offset;
        entries[1].size = request.uniform.size;
        desc.layout = g_depthBindGroupLayout;
        desc.entryCount = 2;
    } else {
        entries[0].binding = 0;
        // An unscaled copy takes texels exactly; a scaled one blends neighbours. The depth branch
        // ignores the scaled flag.
        entries[0].sampler = request.scaled ? g_linearSampler : g_nearestSampler;
        entries[1].binding = 1;
        entries[1].textureView = request.source;
        entries[2].binding = 2;
        entries[2].buffer = uniforms;
        entries[2].offset = request.uniform.offset;
        entries[2].size = request.uniform.size;
        desc.layout = g_bindGroupLayout;
        desc.entryCount = 3;
    }
    desc.entries = entries;
    const wgpu::BindGroup bindGroup = webgpu::g_device.CreateBindGroup(&desc);

    const ClipRect& v = request.dstRect;
    // A rectangle with a zero side counts as no rectangle, and the whole destination is then
    // drawn.
    const bool partial = v.width > 0 && v.height > 0;
    wgpu::RenderPassColorAttachment attachment{};
    attachment.view = request.destination->attachmentView;
    // A partial copy must load, or the texels outside the rectangle would be lost. A full copy
    // overwrites the lot and can start from a clear.
    attachment.loadOp = partial ? wgpu::LoadOp::Load : wgpu::LoadOp::Clear;
    attachment.storeOp = wgpu::StoreOp::Store;
    attachment.clearValue = {0.0, 0.0, 0.0, 0.0};
    wgpu::RenderPassDescriptor passDesc{};
    passDesc.label = "TexCopyConv Pass";
    passDesc.colorAttachmentCount = 1;
    passDesc.colorAttachments = &attachment;
    passDesc.timestampWrites = webgpu::gpu_prof::pass_writes("EFB copy convert");
    const wgpu::RenderPassEncoder pass = encoder.BeginRenderPass(&passDesc);
    if (partial) {
        // The viewport squeezes the triangle into the rectangle, so the uv range 0..1 spans the
        // rectangle and not the whole destination. WebGPU rejects a scissor that reaches past the
        // attachment, so dstRect must lie inside it.
        pass.SetViewport(static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.width),
                         static_cast<float>(v.height), 0.0f, 1.0f);
        pass.SetScissorRect(static_cast<uint32_t>(v.x), static_cast<uint32_t>(v.y), static_cast<uint32_t>(v.width),
                            static_cast<uint32_t>(v.height));
    }
    pass.SetPipeline(pipeline);
    pass.SetBindGroup(0, bindGroup, 0, nullptr);
    pass.Draw(3);
    pass.End();
}

}  // namespace

// Needs the device, feature flag, graphics configuration and framebuffer format to be set already,
// as the pipelines are built from them. Layouts come first because each pipeline is created
// against one.
void initialize() {
    g_bindGroupLayout = create_color_layout();
    g_depthBindGroupLayout = create_depth_layout();
    g_blitPipeline = detail::create_conversion_pipeline(std::string(kColorPreamble) + FragPassthrough,
                                                        "TexCopyConv Blit", g_bindGroupLayout, webgpu::g_efbFormat);
    add_rows(kColorPreamble, ConvPipelines.data(), ConvPipelines.size(), g_bindGroupLayout);
    if (webgpu::g_hasCoreFeatures) {
        add_rows(DepthShaderPreamble, DepthConvPipelines.data(), DepthConvPipelines.size(), g_depthBindGroupLayout);
        g_depthSnapshotBindGroupLayout = create_snapshot_layout(false);
        g_depthSnapshotBindGroupLayoutMS = create_snapshot_layout(true);
        g_depthSnapshotPipeline =
            create_depth_snapshot_pipeline(kSnapshotFragment, "Depth Snapshot", g_depthSnapshotBindGroupLayout);
        g_depthSnapshotPipelineMS =
            create_depth_snapshot_pipeline(kSnapshotFragmentMS, "Depth Snapshot MS", g_depthSnapshotBindGroupLayoutMS);
        // The resolve pipeline exists only with at least 2 configured samples; without it
        // resolve_depth_ms returns an empty view. A later change of the sample setting or depth
        // format needs this set up again.
        if (webgpu::g_graphicsConfig.msaaSamples >= 2) {
            wgpu::DepthStencilState depthState{};
            depthState.format = webgpu::g_graphicsConfig.depthFormat;
            depthState.depthWriteEnabled = wgpu::OptionalBool::True;
            // Always lets the shader's depth replace the cleared value whichever is larger. A real
            // comparison would drop texels on one side of it.
            depthState.depthCompare = wgpu::CompareFunction::Always;
            g_depthResolvePipelineMS = detail::create_conversion_pipeline(
                std::string(kSnapshotVertex) + kResolveFragmentMS, "Depth Resolve MS",
                g_depthSnapshotBindGroupLayoutMS, wgpu::TextureFormat::Undefined, &depthState);
        }
    }
    g_nearestSampler = create_sampler("TexCopyConv Nearest Sampler", wgpu::FilterMode::Nearest);
    g_linearSampler = create_sampler("TexCopyConv Linear Sampler", wgpu::FilterMode::Linear);
}

// Emptying the pipelines also makes needs_conversion and snapshot_depth_supported answer false
// until the next initialize.
void shutdown() {
    g_pipelines.clear();
    g_blitPipeline = nullptr;
    g_depthSnapshotPipeline = nullptr;
    g_depthSnapshotPipelineMS = nullptr;
    g_depthResolvePipelineMS = nullptr;
    g_bindGroupLayout = nullptr;
    g_depthBindGroupLayout = nullptr;
    g_depthSnapshotBindGroupLayout = nullptr;
    g_depthSnapshotBindGroupLayoutMS = nullptr;
    g_nearestSampler = nullptr;
    g_linearSampler = nullptr;
    g_resolvedDepthView = nullptr;
    g_resolvedDepth = nullptr;
    g_resolvedDepthWidth = 0;
    g_resolvedDepthHeight = 0;
}

// True only for formats whose pipeline was really built, so depth formats give false without core
// features.
bool needs_conversion(uint32_t format) { return g_pipelines.contains(format); }

// Ask needs_conversion first: a format without a pipeline is fatal here, not skipped. The
// destination view must have the row's output format.
void run(const wgpu::CommandEncoder& encoder, const ConvRequest& request) {
    const auto it = g_pipelines.find(request.format);
    if (it == g_pipelines.end()) {
        Log.fatal("No copy conversion pipeline for format {}", static_cast<uint32_t>(request.format));
    }
    execute(encoder, request, it->second);
}

// The format does not choose the pipeline here, but execute still reads it to choose the bindings.
// It must be a colour format, since the blit pipeline uses the colour layout, and the destination
// must have the framebuffer format.
void blit(const wgpu::CommandEncoder& encoder, const ConvRequest& request) {
    execute(encoder, request, g_blitPipeline);
}

bool snapshot_depth_supported() { return static_cast<bool>(g_depthSnapshotPipeline); }

// Copies depth texel by texel into a colour target, so that later work can read it while the depth
// buffer goes on being used. The sample count must be that of the depth view, as it selects both
// the shader and the layout. Without core features it records nothing and the target stays
// untouched.
void snapshot_depth(const wgpu::CommandEncoder& encoder, const wgpu::TextureView& depth, uint32_t sampleCount,
                    const wgpu::TextureView& target) {
    const bool multisampled = sampleCount > 1;
    const wgpu::RenderPipeline& pipeline = multisampled ? g_depthSnapshotPipelineMS : g_depthSnapshotPipeline;
    if (!pipeline) return;
    wgpu::BindGroupEntry entry{};
    entry.binding = 0;
    entry.textureView = depth;
    wgpu::BindGroupDescriptor desc{};
    desc.layout = multisampled ? g_depthSnapshotBindGroupLayoutMS : g_depthSnapshotBindGroupLayout;
    desc.entryCount = 1;
    desc.entries = &entry;
    const wgpu::BindGroup bindGroup = webgpu::g_device.CreateBindGroup(&desc);

    wgpu::RenderPassColorAttachment attachment{};
    attachment.view = target;
    attachment.loadOp = wgpu::LoadOp::Clear;
    attachment.storeOp = wgpu::StoreOp::Store;
    attachment.clearValue = {0.0, 0.0, 0.0, 0.0};
    wgpu::RenderPassDescriptor passDesc{};
    passDesc.label = "Depth Snapshot Pass";
    passDesc.colorAttachmentCount = 1;
    passDesc.colorAttachments = &attachment;
    passDesc.timestampWrites = webgpu::gpu_prof::pass_writes("Depth snapshot");
    const wgpu::RenderPassEncoder pass = encoder.BeginRenderPass(&passDesc);
    pass.SetPipeline(pipeline);
    pass.SetBindGroup(0, bindGroup, 0, nullptr);
    pass.Draw(3);
    pass.End();
}

// Returns a single-sampled copy of multisampled depth. The view belongs to the shared texture, so
// the next call of the same size overwrites its content, and a call of another size replaces the
// texture. The copy holds valid depth only once the encoder's commands have run, so passes that
// read it must be recorded after this one.
wgpu::TextureView resolve_depth_ms(const wgpu::CommandEncoder& encoder, const wgpu::TextureView& msDepth,
                                   uint32_t width, uint32_t height) {
    // An empty view tells the caller that nothing was recorded.
    if (width == 0 || height == 0 || !g_depthResolvePipelineMS) return {};
    // Calls that alternate between two sizes recreate the texture each time, as only the last one
    // is kept.
    if (!g_resolvedDepth || g_resolvedDepthWidth != width || g_resolvedDepthHeight != height) {
        wgpu::TextureDescriptor desc{};
        desc.label = "Resolved Depth";
        desc.usage = wgpu::TextureUsage::TextureBinding | wgpu::TextureUsage::RenderAttachment;
        desc.dimension = wgpu::TextureDimension::e2D;
        desc.size = {width, height, 1};
        desc.format = webgpu::g_graphicsConfig.depthFormat;
        desc.mipLevelCount = 1;
        desc.sampleCount = 1;
        g_resolvedDepth = webgpu::g_device.CreateTexture(&desc);
        g_resolvedDepthView = g_resolvedDepth.CreateView();
        g_resolvedDepthWidth = width;
        g_resolvedDepthHeight = height;
    }
    wgpu::BindGroupEntry entry{};
    entry.binding = 0;
    entry.textureView = msDepth;
    wgpu::BindGroupDescriptor desc{};
    desc.layout = g_depthSnapshotBindGroupLayoutMS;
    desc.entryCount = 1;
    desc.entries = &entry;
    const wgpu::BindGroup bindGroup = webgpu::g_device.CreateBindGroup(&desc);

    wgpu::RenderPassDepthStencilAttachment depth{};
    depth.view = g_resolvedDepthView;
    depth.depthLoadOp = wgpu::LoadOp::Clear;
    depth.depthStoreOp = wgpu::StoreOp::Store;
    depth.depthClearValue = 1.0f;
    wgpu::RenderPassDescriptor passDesc{};
    passDesc.label = "Depth Resolve Pass";
    passDesc.depthStencilAttachment = &depth;
    passDesc.timestampWrites = webgpu::gpu_prof::pass_writes("Depth resolve");
    const wgpu::RenderPassEncoder pass = encoder.BeginRenderPass(&passDesc);
    pass.SetPipeline(g_depthResolvePipelineMS);
    pass.SetBindGroup(0, bindGroup, 0, nullptr);
    pass.Draw(3);
    pass.End();
    return g_resolvedDepthView;
}

}  // namespace kiln::gfx::tex_copy_conv

namespace kiln::gfx::detail {

// The one builder behind the colour, depth, snapshot and resolve pipelines. The code must define
// vs_main and fs_main, and its bindings must sit in group 0, the only group in the layout. The
// descriptors hold plain pointers to the string and to locals, which is enough because they are
// read during the create calls.
wgpu::RenderPipeline create_conversion_pipeline(const std::string& code, const char* label,
                                                const wgpu::BindGroupLayout& layout, wgpu::TextureFormat output,
                                                const wgpu::DepthStencilState* depthStencil) {
    wgpu::ShaderSourceWGSL wgsl{};
    wgsl.code = code.c_str();
    wgpu::ShaderModuleDescriptor moduleDesc{};
    moduleDesc.nextInChain = &wgsl;
    moduleDesc.label = label;
    const wgpu::ShaderModule module = webgpu::g_device.CreateShaderModule(&moduleDesc);
    wgpu::PipelineLayoutDescriptor layoutDesc{};
    layoutDesc.label = label;
    layoutDesc.bindGroupLayoutCount = 1;
    layoutDesc.bindGroupLayouts = &layout;

    wgpu::ColorTargetState target{};
    target.format = output;
    target.writeMask = wgpu::ColorWriteMask::All;
    wgpu::FragmentState fragment{};
    fragment.module = module;
    fragment.entryPoint = "fs_main";
    // Undefined means a pass that writes depth only: there is no colour target, and depthStencil
    // must then be given.
    fragment.targetCount = output == wgpu::TextureFormat::Undefined ? 0 : 1;
    fragment.targets = &target;

    wgpu::RenderPipelineDescriptor desc{};
    desc.label = label;
    desc.layout = webgpu::g_device.CreatePipelineLayout(&layoutDesc);
    desc.vertex.module = module;
    desc.vertex.entryPoint = "vs_main";
    desc.primitive.topology = wgpu::PrimitiveTopology::TriangleList;
    desc.depthStencil = depthStencil;
    // Attachments drawn with these pipelines must be single-sampled. Multisampled depth enters
    // only as a texture that the shader reads.
    desc.multisample.count = 1;
    desc.multisample.mask = 0xFFFFFFFF;
    desc.fragment = &fragment;
    return webgpu::g_device.CreateRenderPipeline(&desc);
}

}  // namespace kiln::gfx::detail
