/*
 * Builds the render targets of the EFB and draws one texture into another with a single
 * full-screen triangle, either as a plain copy or through a selectable resampling filter.
 * resize_efb replaces the targets together, so they share one size, and enable_normal_buffer can
 * add the normals later at that same size. copy_pipeline creates the layout that
 * create_copy_bind_group uses, and create_resample_pipeline creates what resample uses, so each
 * has to run before its partner. The chosen filter travels from set_resampler through
 * resample_uniform into the fragment shader. All of it lives in globals that need g_device and are
 * dropped by release_efb_resources.
 */
#include "kiln/webgpu/efb_targets.h"

#include "kiln/core/log.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace kiln::webgpu {

TextureWithSampler g_frameBuffer;
TextureWithSampler g_frameBufferResolved;
TextureWithSampler g_depthBuffer;
TextureWithSampler g_normalBuffer;
wgpu::BindGroupLayout g_CopyBindGroupLayout;
// Filled on demand by copy_pipeline. The key is the target's format because a render pipeline only
// fits colour attachments of the format it was built for.
std::map<wgpu::TextureFormat, std::pair<wgpu::RenderPipeline, wgpu::RenderPipeline>> g_CopyPipelines;
wgpu::BindGroupLayout g_ResampleBindGroupLayout;
wgpu::RenderPipeline g_ResamplePipeline;

namespace {

constexpr Module Log{"kiln::gpu"};

// Atomic because the exported setter may be called on a different thread from the one that fills
// the uniform.
std::atomic<uint32_t> s_resampler{KILN_SAMPLER_BILINEAR};

// One triangle covering the target, made from the vertex index.
constexpr const char* kFullScreenVertex = R"(
struct VertexOutput {
    @builtin(position) position: vec4f,
    @location(0) uv: vec2f,
};

@vertex
fn vs_main(@builtin(vertex_index) index: u32) -> VertexOutput {
    var positions = array<vec2f, 3>(vec2f(-1.0, 1.0), vec2f(-1.0, -3.0), vec2f(3.0, 1.0));
    var uvs = array<vec2f, 3>(vec2f(0.0, 0.0), vec2f(0.0, 2.0), vec2f(2.0, 0.0));
    var out: VertexOutput;
    out.position = vec4f(positions[index], 0.0, 1.0);
    out.uv = uvs[index];
    return out;
}
)";

// Both entry points share the bindings. fs_opaque writes alpha 1, so the alpha left in the source
// never reaches the target, while fs_premultiplied_alpha keeps it for the blend state set in
// copy_pipeline.
constexpr const char* kCopyFragment = R"(
@group(0) @binding(0) var efb_sampler: sampler;
@group(0) @binding(1) var efb_texture: texture_2d<f32>;

@fragment
fn fs_opaque(in: VertexOutput) -> @location(0) vec4f {
    return vec4f(textureSample(efb_texture, efb_sampler, in.uv).rgb, 1.0);
}

@fragment
fn fs_premultiplied_alpha(in: VertexOutput) -> @location(0) vec4f {
    return textureSample(efb_texture, efb_sampler, in.uv);
}
)";

// Mode 0 takes one filtered sample. Otherwise the target pixel is projected onto the source and
// the texels under it are averaged, weighted by the area covered. Going from 3 texels to a frame 2
// wide, pixel 0 spans 0 to 1.5, so texel 0 weighs 1 and texel 1 weighs 0.5, and the sum is divided
// by 1.5. The loops visit at most 16 texels along an axis. Dividing by the weight gathered, not
// the full footprint, keeps the brightness right when that bound is reached.
constexpr const char* kResampleFragment = R"(
struct Resample {
    mode: u32,
    frame_width: f32,
    frame_height: f32,
};

@group(0) @binding(0) var<uniform> params: Resample;
@group(0) @binding(1) var source_sampler: sampler;
@group(0) @binding(2) var source_texture: texture_2d<f32>;

@fragment
fn fs_main(in: VertexOutput) -> @location(0) vec4f {
    if (params.mode == 0u) {
        return vec4f(textureSample(source_texture, source_sampler, in.uv).rgb, 1.0);
    }
    let dims = vec2i(textureDimensions(source_texture, 0));
    let source_size = vec2f(dims);
    let frame = max(vec2f(params.frame_width, params.frame_height), vec2f(1.0));
    let lo = clamp((in.position.xy - 0.5) / frame, vec2f(0.0), vec2f(1.0)) * source_size;
    let hi = clamp((in.position.xy + 0.5) / frame, vec2f(0.0), vec2f(1.0)) * source_size;
    let first = vec2i(floor(lo));
    let end = vec2i(ceil(hi));
    var sum = vec3f(0.0);
    var total = 0.0;
    for (var row = 0; row < 16; row++) {
        let y = first.y + row;
        if (y >= end.y) {
            break;
        }
        let wy = min(hi.y, f32(y + 1)) - max(lo.y, f32(y));
        for (var column = 0; column < 16; column++) {
            let x = first.x + column;
            if (x >= end.x) {
                break;
            }
            let wx = min(hi.x, f32(x + 1)) - max(lo.x, f32(x));
            let texel = clamp(vec2i(x, y), vec2i(0), dims - vec2i(1));
            sum += textureLoad(source_texture, texel, 0).rgb * (wx * wy);
            total += wx * wy;
        }
    }
    return vec4f(sum / max(total, 0.000001), 1.0);
}
)";

wgpu::ShaderModule create_module(const char* label, const char* fragment) {
    // The vertex part goes in front so that the fragment text can use VertexOutput. The descriptor
    // only points at this string, which therefore has to live until the module is created.
    const std::string code = std::string(kFullScreenVertex) + fragment;
    wgpu::ShaderSourceWGSL wgsl{};
    wgsl.code = code.c_str();
    wgpu::ShaderModuleDescriptor desc{};
    desc.nextInChain = &wgsl;
    desc.label = label;
    return g_device.CreateShaderModule(&desc);
}

// Clamping keeps linear filtering at a border from mixing in texels of the opposite edge.
wgpu::Sampler create_efb_sampler(const char* label) {
    wgpu::SamplerDescriptor desc{};
    desc.label = label;
    desc.addressModeU = wgpu::AddressMode::ClampToEdge;
    desc.addressModeV = wgpu::AddressMode::ClampToEdge;
    desc.addressModeW = wgpu::AddressMode::ClampToEdge;
    desc.magFilter = wgpu::FilterMode::Linear;
    desc.minFilter = wgpu::FilterMode::Linear;
    desc.mipmapFilter = wgpu::MipmapFilterMode::Linear;
    desc.lodMinClamp = 0.0f;
    desc.lodMaxClamp = 1000.0f;
    desc.compare = wgpu::CompareFunction::Undefined;
    desc.maxAnisotropy = 1;
    return g_device.CreateSampler(&desc);
}

// Leaves view and sampler unset; the callers add those their texture needs.
TextureWithSampler create_texture(const char* label, wgpu::TextureFormat format, wgpu::TextureUsage usage,
                                  uint32_t width, uint32_t height, uint32_t samples) {
    TextureWithSampler out;
    wgpu::TextureDescriptor desc{};
    desc.label = label;
    desc.usage = usage;
    desc.dimension = wgpu::TextureDimension::e2D;
    desc.size = {width, height, 1};
    desc.format = format;
    desc.mipLevelCount = 1;
    desc.sampleCount = samples;
    out.texture = g_device.CreateTexture(&desc);
    out.size = desc.size;
    out.format = format;
    return out;
}

wgpu::TextureView whole_view(const wgpu::Texture& texture, const char* label) {
    wgpu::TextureViewDescriptor desc{};
    desc.label = label;
    desc.dimension = wgpu::TextureViewDimension::e2D;
    desc.mipLevelCount = 1;
    desc.arrayLayerCount = 1;
    return texture.CreateView(&desc);
}

// Takes its sample count from the same setting as the multisampled colour target, since the
// attachments of one render pass must agree on it.
TextureWithSampler create_depth_texture(uint32_t width, uint32_t height) {
    TextureWithSampler out = create_texture(
        "Depth texture", g_graphicsConfig.depthFormat,
        wgpu::TextureUsage::RenderAttachment | wgpu::TextureUsage::TextureBinding, width, height,
        g_graphicsConfig.msaaSamples);
    out.view = whole_view(out.texture, "Depth texture view");
    out.sampler = create_efb_sampler("Depth sampler");
    return out;
}

// One sample is enough because enable_normal_buffer refuses when MSAA is on. The texture is
// rendered to and copied from but not bound for sampling, so it gets no sampler.
TextureWithSampler create_normal_texture(uint32_t width, uint32_t height) {
    TextureWithSampler out = create_texture("Scene normals", wgpu::TextureFormat::RGB10A2Unorm,
                                            wgpu::TextureUsage::RenderAttachment | wgpu::TextureUsage::CopySrc,
                                            width, height, 1);
    out.view = out.texture.CreateView();
    return out;
}

wgpu::BindGroupLayoutEntry sampler_entry(uint32_t binding) {
    wgpu::BindGroupLayoutEntry entry{};
    entry.binding = binding;
    entry.visibility = wgpu::ShaderStage::Fragment;
    entry.sampler.type = wgpu::SamplerBindingType::Filtering;
    return entry;
}

// Float is the filterable sample type, which the filtering sampler next to it requires, so a depth
// format cannot be bound through this entry.
wgpu::BindGroupLayoutEntry texture_entry(uint32_t binding) {
    wgpu::BindGroupLayoutEntry entry{};
    entry.binding = binding;
    entry.visibility = wgpu::ShaderStage::Fragment;
    entry.texture.sampleType = wgpu::TextureSampleType::Float;
    entry.texture.viewDimension = wgpu::TextureViewDimension::e2D;
    return entry;
}

wgpu::BindGroupLayout create_layout(const char* label, std::span<const wgpu::BindGroupLayoutEntry> entries) {
    wgpu::BindGroupLayoutDescriptor desc{};
    desc.label = label;
    desc.entryCount = entries.size();
    desc.entries = entries.data();
    return g_device.CreateBindGroupLayout(&desc);
}

// The result has no depth state and one sample, so it can only draw into a single-sampled target
// in a pass without a depth attachment. A null blend overwrites the target. The layout becomes
// group 0, the group that the shaders here declare.
wgpu::RenderPipeline create_full_screen_pipeline(const char* label, const wgpu::ShaderModule& module,
                                                 const wgpu::BindGroupLayout& layout, const char* fragmentEntry,
                                                 wgpu::TextureFormat format, const wgpu::BlendState* blend) {
    wgpu::PipelineLayoutDescriptor layoutDesc{};
    layoutDesc.bindGroupLayoutCount = 1;
    layoutDesc.bindGroupLayouts = &layout;
    const wgpu::PipelineLayout pipelineLayout = g_device.CreatePipelineLayout(&layoutDesc);

    wgpu::ColorTargetState target{};
    target.format = format;
    target.blend = blend;
    target.writeMask = wgpu::ColorWriteMask::All;
    wgpu::FragmentState fragment{};
    fragment.module = module;
    fragment.entryPoint = fragmentEntry;
    fragment.targetCount = 1;
    fragment.targets = &target;

    return create_triangle_pipeline(label, pipelineLayout, module, fragment, nullptr, 1);
}

// Halves away from zero, as every size rule of the layer rounds.
uint32_t round_at_least_1(double value) { return static_cast<uint32_t>(std::max(1.0, std::round(value))); }

}  // namespace

// With multisampled set, the count comes from the configuration and can still be 1. A zero size is
// fatal here, so callers must filter it out first, as resize_efb does.
TextureWithSampler create_render_texture(uint32_t width, uint32_t height, bool multisampled) {
    if (width == 0 || height == 0) {
        Log.fatal("Invalid render texture size! {}x{}, multisampled {}, format {}", width, height, multisampled,
                  static_cast<uint32_t>(g_efbFormat));
    }
    TextureWithSampler out = create_texture(
        "Render texture", g_efbFormat,
        wgpu::TextureUsage::RenderAttachment | wgpu::TextureUsage::TextureBinding | wgpu::TextureUsage::CopySrc |
            wgpu::TextureUsage::CopyDst,
        width, height, multisampled ? g_graphicsConfig.msaaSamples : 1);
    out.view = whole_view(out.texture, "Render texture view");
    out.sampler = create_efb_sampler("Render sampler");
    return out;
}

void resize_efb(uint32_t width, uint32_t height) {
    // A zero size or a missing device leaves the present targets as they are.
    if (width == 0 || height == 0 || !g_device) return;
    // The colour target stands for the whole set in this test, which holds only because the
    // targets are replaced together below. The view is tested too, so that released targets are
    // built again even at an unchanged size.
    if (g_frameBuffer.view && g_frameBuffer.size.width == width && g_frameBuffer.size.height == height) return;
    g_frameBuffer = create_render_texture(width, height, true);
    g_frameBufferResolved = create_render_texture(width, height, false);
    g_depthBuffer = create_depth_texture(width, height);
    if (g_graphicsConfig.normalBufferEnabled) g_normalBuffer = create_normal_texture(width, height);
}

// Can be called after the targets exist. Returns true when the buffer is already on, and false
// with nothing changed when it cannot be had.
bool enable_normal_buffer() {
    if (g_graphicsConfig.normalBufferEnabled) return true;
    // Normals are a second colour target, which the compatibility subset and MSAA do not give us.
    if (!g_hasCoreFeatures || g_graphicsConfig.msaaSamples != 1 || !g_device || g_frameBuffer.size.width == 0 ||
        g_frameBuffer.size.height == 0) {
        return false;
    }
    g_normalBuffer = create_normal_texture(g_frameBuffer.size.width, g_frameBuffer.size.height);
    // Set only once the texture exists; from here on resize_efb recreates the normals along with
    // the other targets.
    g_graphicsConfig.normalBufferEnabled = true;
    return true;
}

void set_resampler(KilnSampler sampler) {
    // A value outside the enum, such as 7, is stored as 0, bilinear, so get_resampler returns one
    // of the two named values.
    s_resampler.store(static_cast<uint32_t>(sampler) < 2 ? static_cast<uint32_t>(sampler) : 0);
}

KilnSampler get_resampler() { return static_cast<KilnSampler>(s_resampler.load()); }

// Width and height are those of the frame being drawn, not of the source: the shader divides the
// pixel position by them to find its place in the source.
ResampleUniform resample_uniform(uint32_t width, uint32_t height) {
    return {get_resampler() == KILN_SAMPLER_AREA ? 1u : 0u, static_cast<float>(width), static_cast<float>(height)};
}

// Fits the content to the full width first and falls back to the full height when that is too
// tall. For 640x480 in 1920x1080 the first try gives a height of 1440, so the height becomes 1080
// and the width 640 * 1080 / 480 = 1440, at x = 240 and y = 0. In 1000x1000 the first try gives
// 750, which fits, at y = 125.
Viewport calculate_present_viewport(uint32_t targetWidth, uint32_t targetHeight, uint32_t contentWidth,
                                    uint32_t contentHeight) {
    // Also keeps the divisions below from dividing by zero; the caller gets a default Viewport.
    if (targetWidth == 0 || targetHeight == 0 || contentWidth == 0 || contentHeight == 0) return {};
    uint32_t width = targetWidth;
    // The product is formed in double, as two large 32-bit sizes could overflow an integer one.
    uint32_t height = round_at_least_1(double(targetWidth) * contentHeight / contentWidth);
    if (height >= targetHeight) {
        height = targetHeight;
        // The minimum matters when rounding alone filled the height. For 1000x6 in 100x1, the
        // height 0.6 rounds to 1 and the width comes out as 167, which would make the subtraction
        // below wrap around.
        width = std::min(round_at_least_1(double(contentWidth) * targetHeight / contentHeight), targetWidth);
    }
    // Integer halves keep the picture on whole pixels; an odd remainder leaves the extra pixel on
    // the right or at the bottom.
    return {static_cast<float>((targetWidth - width) / 2), static_cast<float>((targetHeight - height) / 2),
            static_cast<float>(width), static_cast<float>(height), 0.0f, 1.0f};
}

// Builds on first use and then answers from the map. Both variants of a format are made together,
// so a found entry holds both.
wgpu::RenderPipeline copy_pipeline(wgpu::TextureFormat format, bool premultipliedAlpha) {
    if (!g_CopyBindGroupLayout) {
        const wgpu::BindGroupLayoutEntry entries[] = {sampler_entry(0), texture_entry(1)};
        g_CopyBindGroupLayout = create_layout("XFB Copy Bind Group Layout", entries);
    }
    auto it = g_CopyPipelines.find(format);
    if (it == g_CopyPipelines.end()) {
        const wgpu::ShaderModule module = create_module("XFB Copy Module", kCopyFragment);
        wgpu::BlendState blend{};
        // The source colour already contains its alpha, hence the factor One: 0.25 at alpha 0.5
        // over 0.8 gives 0.25 + 0.8 * 0.5 = 0.65.
        blend.color = {wgpu::BlendOperation::Add, wgpu::BlendFactor::One, wgpu::BlendFactor::OneMinusSrcAlpha};
        blend.alpha = {wgpu::BlendOperation::Add, wgpu::BlendFactor::One, wgpu::BlendFactor::OneMinusSrcAlpha};
        auto opaque = create_full_screen_pipeline("XFB Copy Pipeline", module, g_CopyBindGroupLayout, "fs_opaque",
                                                  format, nullptr);
        auto premultiplied = create_full_screen_pipeline("XFB Premultiplied Alpha Copy Pipeline", module,
                                                         g_CopyBindGroupLayout, "fs_premultiplied_alpha", format,
                                                         &blend);
        it = g_CopyPipelines.emplace(format, std::pair(std::move(opaque), std::move(premultiplied))).first;
    }
    return premultipliedAlpha ? it->second.second : it->second.first;
}

// copy_pipeline must have run, as it creates the layout used here. The source needs both a view
// and a sampler, which the normal buffer lacks.
wgpu::BindGroup create_copy_bind_group(const TextureWithSampler& source) {
    wgpu::BindGroupEntry entries[2]{};
    entries[0].binding = 0;
    entries[0].sampler = source.sampler;
    entries[1].binding = 1;
    entries[1].textureView = source.view;
    wgpu::BindGroupDescriptor desc{};
    desc.label = "XFB Copy Bind Group";
    desc.layout = g_CopyBindGroupLayout;
    desc.entryCount = 2;
    desc.entries = entries;
    return g_device.CreateBindGroup(&desc);
}

// Can be called again, for instance after g_efbFormat changes, because the pipeline is tied to
// that format. The binding numbers must match those in kResampleFragment.
void create_resample_pipeline() {
    g_ResamplePipeline = nullptr;
    g_ResampleBindGroupLayout = nullptr;
    wgpu::BindGroupLayoutEntry uniform{};
    uniform.binding = 0;
    uniform.visibility = wgpu::ShaderStage::Fragment;
    uniform.buffer.type = wgpu::BufferBindingType::Uniform;
    const wgpu::BindGroupLayoutEntry entries[] = {uniform, sampler_entry(1), texture_entry(2)};
    g_ResampleBindGroupLayout = create_layout("Present Resample Bind Group Layout", entries);
    const wgpu::ShaderModule module = create_module("Present Resample Module", kResampleFragment);
    g_ResamplePipeline = create_full_screen_pipeline("Present Resample Pipeline", module, g_ResampleBindGroupLayout,
                                                     "fs_main", g_efbFormat, nullptr);
}

// Records one pass into the caller's encoder and submits nothing. The target must be
// single-sampled and of the format g_efbFormat had when the pipeline was created.
void resample(const wgpu::CommandEncoder& encoder, const TextureWithSampler& source, const TextureWithSampler& target,
              const wgpu::Buffer& uniformBuffer, uint32_t uniformOffset) {
    wgpu::BindGroupEntry entries[3]{};
    entries[0].binding = 0;
    entries[0].buffer = uniformBuffer;
    entries[0].offset = uniformOffset;
    // The range is longer than the 12-byte struct, so the buffer needs 16 bytes from the offset
    // on, and the offset must meet the device's uniform alignment.
    entries[0].size = 16;
    entries[1].binding = 1;
    entries[1].sampler = source.sampler;
    entries[2].binding = 2;
    entries[2].textureView = source.view;
    wgpu::BindGroupDescriptor groupDesc{};
    groupDesc.label = "Present Resample Bind Group";
    groupDesc.layout = g_ResampleBindGroupLayout;
    groupDesc.entryCount = 3;
    groupDesc.entries = entries;
    const wgpu::BindGroup group = g_device.CreateBindGroup(&groupDesc);

    wgpu::RenderPassColorAttachment attachment{};
    attachment.view = target.view;
    // The triangle covers every pixel, so the old content is not needed and is not loaded.
    attachment.loadOp = wgpu::LoadOp::Clear;
    attachment.storeOp = wgpu::StoreOp::Store;
    attachment.clearValue = {0.0, 0.0, 0.0, 0.0};
    wgpu::RenderPassDescriptor passDesc{};
    passDesc.label = "Present resample render pass";
    passDesc.colorAttachmentCount = 1;
    passDesc.colorAttachments = &attachment;
    const wgpu::RenderPassEncoder pass = encoder.BeginRenderPass(&passDesc);
    pass.SetPipeline(g_ResamplePipeline);
    pass.SetBindGroup(0, group);
    // Covers the whole target, so for the area filter the frame size in the uniform should be the
    // target's size if the picture is to span the source exactly.
    pass.SetViewport(0.0f, 0.0f, static_cast<float>(target.size.width), static_cast<float>(target.size.height), 0.0f,
                     1.0f);
    // Three vertices without a vertex buffer: the shader looks up each corner by its index.
    pass.Draw(3);
    pass.End();
}

// Must run before the device goes. Emptying the globals also resets the tests in copy_pipeline and
// resize_efb, so both build anew on the next device.
void release_efb_resources() {
    g_CopyBindGroupLayout = nullptr;
    g_CopyPipelines.clear();
    g_ResampleBindGroupLayout = nullptr;
    g_ResamplePipeline = nullptr;
    g_frameBuffer = {};
    g_frameBufferResolved = {};
    g_depthBuffer = {};
    g_normalBuffer = {};
}

}  // namespace kiln::webgpu

extern "C" void kiln_set_resampler(KilnSampler sampler) { kiln::webgpu::set_resampler(sampler); }
