// The draw of "menu seams" on the render worker: per seam two bands, one each side of its mirror axis, drawn over
// the pass from the snapshot of its colour; inside a band the picture fades from its mirror image at the axis to
// itself at the band's outer edge, so the repeated picture's edge no longer shows.
#include "rt/gfx/gx_seams.h"

#include "kiln/gfx/recorder.h"
#include "kiln/webgpu/gpu.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>

namespace rt::gfx {

// The axis of seam j sits H * 2/3 * (2j + 1) from the centre, moved inward by two lines of a 480-line picture:
// the outermost texels of the tiles carry their edge filtering. Vertex i draws band i / 6: seam (i / 6) / 2, on the
// right when i / 6 is odd.
const char* const kSeamShader = R"(
struct Seams {
    band: f32,
    copies: f32,
    unused0: f32,
    unused1: f32,
};
@group(0) @binding(0) var snapshot: texture_2d<f32>;
@group(0) @binding(1) var<uniform> seams: Seams;

struct Band {
    @builtin(position) position: vec4<f32>,
    @location(0) @interpolate(flat) axis: f32,
};

@vertex
fn vs_main(@builtin(vertex_index) index: u32) -> Band {
    let size = vec2<f32>(textureDimensions(snapshot));
    let band = index / 6u;
    let seam = band / 2u;
    let side = select(-1.0, 1.0, (band & 1u) == 1u);
    let d = size.y * (2.0 / 3.0) * f32(2u * seam + 1u) - size.y / 240.0;
    let axis = size.x * 0.5 + side * d;
    let corner = index % 6u;
    let outer = corner == 1u || corner == 4u || corner == 5u;
    let bottom = corner == 2u || corner == 3u || corner == 5u;
    let x = select(axis, axis + side * size.y * seams.band, outer);
    let y = select(0.0, size.y, bottom);
    var out: Band;
    out.position = vec4<f32>(x / size.x * 2.0 - 1.0, 1.0 - y / size.y * 2.0, 0.0, 1.0);
    out.axis = axis;
    return out;
}

@fragment
fn fs_main(in: Band) -> @location(0) vec4<f32> {
    let size = vec2<i32>(textureDimensions(snapshot));
    let last = size - vec2<i32>(1, 1);
    let x = in.position.x;
    let y = i32(floor(in.position.y));
    let t = smoothstep(0.0, 1.0, abs(x - in.axis) / (f32(size.y) * seams.band));
    let mirrored = vec2<i32>(i32(floor(2.0 * in.axis - x)), y);
    let a = textureLoad(snapshot, clamp(mirrored, vec2<i32>(0, 0), last), 0);
    let b = textureLoad(snapshot, clamp(vec2<i32>(i32(floor(x)), y), vec2<i32>(0, 0), last), 0);
    return a * (1.0 - t) + b * t;
}
)";

namespace {

struct Pipe {
    wgpu::RenderPipeline pipeline;
    wgpu::BindGroupLayout bindGroupLayout;
    wgpu::Buffer uniform;
    float band = -1.0f;
    float copies = -1.0f;
};

// Touched only by the render worker. A new device (the layer brought up again) starts the pipelines afresh.
struct Pipes {
    WGPUDevice device = nullptr;
    std::unordered_map<uint64_t, Pipe> byLayout;
};
Pipes s_pipes;

Pipe makePipe(const kiln::gfx::DrawContext& context) {
    const wgpu::Device& device = context.device;
    const kiln::gfx::RenderTargetLayout& layout = context.layout;
    Pipe pipe;

    wgpu::ShaderSourceWGSL wgsl{};
    wgsl.code = kSeamShader;
    wgpu::ShaderModuleDescriptor moduleDesc{};
    moduleDesc.nextInChain = &wgsl;
    moduleDesc.label = "menu seams";
    const wgpu::ShaderModule module = device.CreateShaderModule(&moduleDesc);

    const wgpu::ShaderStage stages = wgpu::ShaderStage::Vertex | wgpu::ShaderStage::Fragment;
    std::array<wgpu::BindGroupLayoutEntry, 2> entries{};
    entries[0].binding = 0;
    entries[0].visibility = stages;
    entries[0].texture.sampleType = wgpu::TextureSampleType::Float;
    entries[0].texture.viewDimension = wgpu::TextureViewDimension::e2D;
    entries[1].binding = 1;
    entries[1].visibility = stages;
    entries[1].buffer.type = wgpu::BufferBindingType::Uniform;
    entries[1].buffer.minBindingSize = 16;
    wgpu::BindGroupLayoutDescriptor bglDesc{};
    bglDesc.label = "menu seams";
    bglDesc.entryCount = entries.size();
    bglDesc.entries = entries.data();
    pipe.bindGroupLayout = device.CreateBindGroupLayout(&bglDesc);

    wgpu::PipelineLayoutDescriptor layoutDesc{};
    layoutDesc.label = "menu seams";
    layoutDesc.bindGroupLayoutCount = 1;
    layoutDesc.bindGroupLayouts = &pipe.bindGroupLayout;
    const wgpu::PipelineLayout pipelineLayout = device.CreatePipelineLayout(&layoutDesc);

    // The shader writes the EFB colour only; a normal buffer beside it keeps what it holds.
    std::array<wgpu::ColorTargetState, 8> targets{};
    const uint32_t count = std::min<uint32_t>(layout.colorCount, targets.size());
    for (uint32_t i = 0; i < count; ++i) {
        targets[i].format = layout.colors[i].format;
        targets[i].writeMask = i == 0 ? wgpu::ColorWriteMask::All : wgpu::ColorWriteMask::None;
    }
    wgpu::FragmentState fragment{};
    fragment.module = module;
    fragment.entryPoint = "fs_main";
    fragment.targetCount = count;
    fragment.targets = targets.data();

    wgpu::DepthStencilState depth{};
    depth.format = layout.depthFormat;
    depth.depthWriteEnabled = wgpu::OptionalBool::False;
    depth.depthCompare = wgpu::CompareFunction::Always;

    const bool hasDepth = layout.depthFormat != wgpu::TextureFormat::Undefined;
    pipe.pipeline = kiln::webgpu::create_triangle_pipeline("menu seams", pipelineLayout, module, fragment,
                                                           hasDepth ? &depth : nullptr, layout.sampleCount);

    wgpu::BufferDescriptor bufferDesc{};
    bufferDesc.label = "menu seams";
    bufferDesc.size = 16;
    bufferDesc.usage = wgpu::BufferUsage::Uniform | wgpu::BufferUsage::CopyDst;
    pipe.uniform = device.CreateBuffer(&bufferDesc);
    return pipe;
}

}  // namespace

void seamDraw(const kiln::gfx::DrawContext& context, const wgpu::RenderPassEncoder& pass, const void* record,
              uint32_t size, void*) {
    if (size != sizeof(SeamRecord)) return;
    SeamRecord seam;
    std::memcpy(&seam, record, sizeof seam);
    if (seam.view == nullptr) return;
    // The record's reference is ours; the bind group and the pass hold their own from here on.
    const wgpu::TextureView view = wgpu::TextureView::Acquire(seam.view);
    const kiln::gfx::RenderTargetLayout& layout = context.layout;
    if (layout.colorCount == 0 || seam.copies == 0) return;

    if (s_pipes.device != context.device.Get()) {
        s_pipes.byLayout.clear();
        s_pipes.device = context.device.Get();
    }
    auto it = s_pipes.byLayout.find(layout.hash);
    if (it == s_pipes.byLayout.end()) it = s_pipes.byLayout.emplace(layout.hash, makePipe(context)).first;
    Pipe& pipe = it->second;

    const float copies = static_cast<float>(seam.copies);
    if (pipe.band != seam.band || pipe.copies != copies) {
        const std::array<float, 4> values{seam.band, copies, 0.0f, 0.0f};
        context.queue.WriteBuffer(pipe.uniform, 0, values.data(), sizeof values);
        pipe.band = seam.band;
        pipe.copies = copies;
    }

    std::array<wgpu::BindGroupEntry, 2> entries{};
    entries[0].binding = 0;
    entries[0].textureView = view;
    entries[1].binding = 1;
    entries[1].buffer = pipe.uniform;
    entries[1].size = 16;
    wgpu::BindGroupDescriptor groupDesc{};
    groupDesc.label = "menu seams";
    groupDesc.layout = pipe.bindGroupLayout;
    groupDesc.entryCount = entries.size();
    groupDesc.entries = entries.data();
    const wgpu::BindGroup group = context.device.CreateBindGroup(&groupDesc);

    const uint32_t width = layout.colors[0].width, height = layout.colors[0].height;
    pass.SetPipeline(pipe.pipeline);
    pass.SetBindGroup(0, group);
    pass.SetViewport(0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height), 0.0f, 1.0f);
    pass.SetScissorRect(0, 0, width, height);
    pass.Draw(12 * seam.copies);
}

SeamLayer realSeamLayer() {
    return {
        [] { return kiln::gfx::is_offscreen(); },
        [](const kiln::gfx::DrawTypeDescriptor& d) { return kiln::gfx::register_draw_type(d); },
        [](const kiln::gfx::ResolveDesc& d, kiln::gfx::ResolvedTargets& t) { return kiln::gfx::resolve_pass(d, t); },
        [](uint64_t type, const void* record, uint64_t size) { return kiln::gfx::push_custom_draw(type, record, size); },
    };
}

}  // namespace rt::gfx
