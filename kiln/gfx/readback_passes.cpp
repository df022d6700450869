// The two compute passes of readback: the EFB gather turns EFB colour and depth at given points into the console's
// peek words, the copy pack writes an EFB copy texture out in the console's tiled layout of its GX format. Both
// write 32-bit words into the readback scratch buffer.
#include "kiln/gfx/gpu.h"
#include "kiln/gfx/readback.h"
#include "kiln/texture/texture.h"
#include "kiln/webgpu/gpu.h"

#include <array>
#include <span>

namespace kiln::gfx::readback::gpu {
namespace {

// Each invocation writes one word. The binary search finds the last request whose outWord is not
// above it, so requests must be sorted by outWord, starting at 0. With starts 0, 4, 10, word 7 is
// request 1, local index 3; at width 2 that is one pixel right and one down. to_target maps pixel
// centres: at scale 3/1, pixel 10 reads texel 21 * 3 / 2 = 31. Depth is inverted to 24 bits; the
// min is needed because 16777215.5 rounds up to 16777216 in f32. Reduced colours refill their low
// bits from their high bits: six-bit 0x83 becomes 0x82.
constexpr const char* kEfbGatherShader = R"(
struct Request { x: u32, y: u32, width: u32, height: u32, outWord: u32, color: u32, alphaMode: u32, pixelFormat: u32 }
struct Params {
    count: u32, total: u32, z0: u32, z1: u32,
    numX: u32, denX: u32, numY: u32, denY: u32,
    targetW: u32, targetH: u32, z2: u32, z3: u32,
}
@group(0) @binding(0) var depthTex: texture_depth_2d;
@group(0) @binding(1) var colorTex: texture_2d<f32>;
@group(0) @binding(2) var<storage, read> requests: array<Request>;
@group(0) @binding(3) var<uniform> params: Params;
@group(0) @binding(4) var<storage, read_write> words: array<u32>;

fn to_target(v: u32, num: u32, den: u32, size: u32) -> u32 {
    return min(((2u * v + 1u) * num) / (2u * den), size - 1u);
}
fn unorm8(c: f32) -> u32 { return u32(clamp(c, 0.0, 1.0) * 255.0 + 0.5); }

@compute @workgroup_size(64, 1, 1)
fn cs_main(@builtin(global_invocation_id) id: vec3u, @builtin(num_workgroups) groups: vec3u) {
    let word = id.y * groups.x * 64u + id.x;
    if (word >= params.total) { return; }
    var lo = 0u;
    var hi = params.count;
    while (hi - lo > 1u) {
        let mid = (lo + hi) / 2u;
        if (requests[mid].outWord <= word) { lo = mid; } else { hi = mid; }
    }
    let r = requests[lo];
    let local = word - r.outWord;
    let px = r.x + local % r.width;
    let py = r.y + local / r.width;
    let t = vec2u(to_target(px, params.numX, params.denX, params.targetW),
                  to_target(py, params.numY, params.denY, params.targetH));
    var value = 0u;
    if (r.color == 0u) {
        let d = textureLoad(depthTex, t, 0);
        value = min(u32(clamp(1.0 - d, 0.0, 1.0) * 16777215.0 + 0.5), 0x00FFFFFFu);
    } else {
        let c = textureLoad(colorTex, t, 0);
        var red = unorm8(c.r);
        var green = unorm8(c.g);
        var blue = unorm8(c.b);
        var alpha = unorm8(c.a);
        if (r.pixelFormat == 1u) {
            red = (red & 0xFCu) | (red >> 6u);
            green = (green & 0xFCu) | (green >> 6u);
            blue = (blue & 0xFCu) | (blue >> 6u);
            alpha = (alpha & 0xFCu) | (alpha >> 6u);
        } else if (r.pixelFormat == 2u) {
            red = (red & 0xF8u) | (red >> 5u);
            green = (green & 0xFCu) | (green >> 6u);
            blue = (blue & 0xF8u) | (blue >> 5u);
            alpha = 255u;
        } else {
            alpha = 255u;
        }
        if (r.alphaMode == 0u) { alpha = 0u; } else if (r.alphaMode == 1u) { alpha = 255u; }
        value = (alpha << 24u) | (red << 16u) | (green << 8u) | blue;
    }
    words[word] = value;
}
)";

// Works backwards from output byte to tile, pixel and component. In family 2 with 32-byte 4 x 4
// tiles, two per row, byte 70 is tile 2, byte 6: pixel (3, 4), high half. Family 3 stores a tile's
// alpha-red pairs in 32 bytes, then its green-blue pairs. Pixels beyond the logical size read as
// zero, which fills partial tiles. pair puts the high byte first, so pure red in RGB565, 0xF800,
// is stored F8 00. In encoding 5, alpha from 224 up selects five-bit colours without alpha; 223
// keeps alpha as 6 with four-bit colours. Words are assembled low byte first.
constexpr const char* kCopyPackShader = R"(
struct Params {
    family: u32, encoding: u32, tileW: u32, tileH: u32,
    tileBytes: u32, tilesPerRow: u32, width: u32, height: u32,
    srcW: u32, srcH: u32, wordCount: u32, outWord: u32,
    quantise: u32, z0: u32, z1: u32, z2: u32,
}
@group(0) @binding(0) var src: texture_2d<f32>;
@group(0) @binding(1) var<uniform> p: Params;
@group(0) @binding(2) var<storage, read_write> words: array<u32>;

fn source_coord(v: u32, srcSize: u32, size: u32) -> u32 {
    return min(((2u * v + 1u) * srcSize) / (2u * size), srcSize - 1u);
}
fn load(x: u32, y: u32) -> vec4u {
    if (x >= p.width || y >= p.height) { return vec4u(0u); }
    let c = textureLoad(src, vec2u(source_coord(x, p.srcW, p.width), source_coord(y, p.srcH, p.height)), 0);
    var v = vec4u(clamp(c, vec4f(0.0), vec4f(1.0)) * 255.0 + 0.5);
    if (p.quantise != 0u) { v = (v & vec4u(0xFCu)) | (v >> vec4u(6u)); }
    return v;
}
fn nibble(v: u32) -> u32 { return (v * 15u + 127u) / 255u; }
fn pair(v: u32, component: u32) -> u32 {
    if (component == 0u) { return v >> 8u; }
    return v & 0xFFu;
}

fn encoded_byte(offset: u32) -> u32 {
    let tile = offset / p.tileBytes;
    let within = offset % p.tileBytes;
    let baseX = (tile % p.tilesPerRow) * p.tileW;
    let baseY = (tile / p.tilesPerRow) * p.tileH;
    var x = 0u;
    var y = 0u;
    var component = 0u;
    if (p.family == 0u) {
        x = baseX + (within % 4u) * 2u;
        y = baseY + within / 4u;
    } else if (p.family == 1u) {
        x = baseX + within % 8u;
        y = baseY + within / 8u;
    } else if (p.family == 2u) {
        let t = within / 2u;
        x = baseX + t % 4u;
        y = baseY + t / 4u;
        component = within % 2u;
    } else {
        let t = (within % 32u) / 2u;
        x = baseX + t % 4u;
        y = baseY + t / 4u;
        component = (within / 32u) * 2u + within % 2u;
    }
    let c = load(x, y);
    switch (p.encoding) {
        case 0u: { return c.r; }
        case 1u: { return (nibble(c.r) << 4u) | nibble(load(x + 1u, y).r); }
        case 2u: { return (nibble(c.a) << 4u) | nibble(c.r); }
        case 3u: { if (component == 0u) { return c.a; } return c.r; }
        case 4u: {
            return pair(((c.r >> 3u) << 11u) | ((c.g >> 2u) << 5u) | (c.b >> 3u), component);
        }
        case 5u: {
            var v = 0u;
            if (c.a >= 224u) {
                v = 0x8000u | ((c.r >> 3u) << 10u) | ((c.g >> 3u) << 5u) | (c.b >> 3u);
            } else {
                v = ((c.a >> 5u) << 12u) | ((c.r >> 4u) << 8u) | ((c.g >> 4u) << 4u) | (c.b >> 4u);
            }
            return pair(v, component);
        }
        default: {
            if (component == 0u) { return c.a; }
            if (component == 1u) { return c.r; }
            if (component == 2u) { return c.g; }
            return c.b;
        }
    }
}

@compute @workgroup_size(64, 1, 1)
fn cs_main(@builtin(global_invocation_id) id: vec3u, @builtin(num_workgroups) groups: vec3u) {
    let w = id.y * groups.x * 64u + id.x;
    if (w >= p.wordCount) { return; }
    var word = 0u;
    for (var k = 0u; k < 4u; k++) {
        word |= (encoded_byte(4u * w + k) & 0xFFu) << (8u * k);
    }
    words[p.outWord + w] = word;
}
)";

// The layout is kept beside the pipeline because each encode builds a new bind group against it.
struct ComputePass {
    wgpu::BindGroupLayout layout;
    wgpu::ComputePipeline pipeline;
};

// Filled by the initialize functions and emptied by the shutdown functions; encoding needs them
// filled.
ComputePass g_gather;
ComputePass g_pack;

// Leaves multisampling at its default of off, so a view bound here has to be single-sampled and
// two-dimensional.
wgpu::BindGroupLayoutEntry texture_entry(uint32_t binding, wgpu::TextureSampleType type) {
    wgpu::BindGroupLayoutEntry e{};
    e.binding = binding;
    e.visibility = wgpu::ShaderStage::Compute;
    e.texture.sampleType = type;
    e.texture.viewDimension = wgpu::TextureViewDimension::e2D;
    return e;
}

wgpu::BindGroupLayoutEntry buffer_entry(uint32_t binding, wgpu::BufferBindingType type) {
    wgpu::BindGroupLayoutEntry e{};
    e.binding = binding;
    e.visibility = wgpu::ShaderStage::Compute;
    e.buffer.type = type;
    return e;
}

// Builds the layout, the shader module and the pipeline in dependency order. The layout is
// explicit, so the entries must agree with the WGSL @group(0) declarations in binding number and
// type, or pipeline creation fails validation. The entries are only read during the call.
ComputePass create_pass(const char* layoutLabel, const char* label, std::span<const wgpu::BindGroupLayoutEntry> entries,
                        const char* code) {
    const wgpu::Device& device = webgpu::g_device;
    ComputePass pass;
    wgpu::BindGroupLayoutDescriptor layoutDesc{};
    layoutDesc.label = layoutLabel;
    layoutDesc.entryCount = entries.size();
    layoutDesc.entries = entries.data();
    pass.layout = device.CreateBindGroupLayout(&layoutDesc);

    wgpu::PipelineLayoutDescriptor pipelineLayoutDesc{};
    pipelineLayoutDesc.bindGroupLayoutCount = 1;
    pipelineLayoutDesc.bindGroupLayouts = &pass.layout;
    const wgpu::PipelineLayout pipelineLayout = device.CreatePipelineLayout(&pipelineLayoutDesc);

    wgpu::ShaderSourceWGSL wgsl{};
    wgsl.code = code;
    wgpu::ShaderModuleDescriptor moduleDesc{};
    // The WGSL source reaches the descriptor through this chain, so wgsl has to stay alive until
    // CreateShaderModule returns.
    moduleDesc.nextInChain = &wgsl;
    moduleDesc.label = label;
    const wgpu::ShaderModule module = device.CreateShaderModule(&moduleDesc);

    wgpu::ComputePipelineDescriptor desc{};
    desc.label = label;
    desc.layout = pipelineLayout;
    desc.compute.module = module;
    // Both shaders name their entry point this way; a further shader passed to create_pass must do
    // so too.
    desc.compute.entryPoint = "cs_main";
    pass.pipeline = device.CreateComputePipeline(&desc);
    return pass;
}

wgpu::BindGroupEntry texture_binding(uint32_t binding, const wgpu::TextureView& view) {
    wgpu::BindGroupEntry e{};
    e.binding = binding;
    e.textureView = view;
    return e;
}

// offset has to meet the device's alignment limit for the kind of binding, and size bounds what
// the shader can reach from there.
wgpu::BindGroupEntry buffer_binding(uint32_t binding, const wgpu::Buffer& buffer, uint64_t offset, uint64_t size) {
    wgpu::BindGroupEntry e{};
    e.binding = binding;
    e.buffer = buffer;
    e.offset = offset;
    e.size = size;
    return e;
}

// The entries must cover every binding of the layout, with the same numbers.
wgpu::BindGroup create_bind_group(const char* label, const wgpu::BindGroupLayout& layout,
                                  std::span<const wgpu::BindGroupEntry> entries) {
    wgpu::BindGroupDescriptor desc{};
    desc.label = label;
    desc.layout = layout;
    desc.entryCount = entries.size();
    desc.entries = entries.data();
    return webgpu::g_device.CreateBindGroup(&desc);
}

// The shaders rebuild the linear word index as y * groups.x * 64 + x. With 65535 groups across,
// invocation 3 of the second row is word 4194243, so rows continue one another without gaps.
void dispatch(const wgpu::ComputePassEncoder& pass, uint32_t words) {
    const DispatchShape shape = dispatch_shape(words);
    pass.DispatchWorkgroups(shape.x, shape.y, shape.z);
}

}  // namespace

void initialize_efb_gather() {
    // Bindings 0 to 4 mirror the gather shader's declarations, and encode_efb_gather fills them in
    // the same order. The colour texture is read with textureLoad and no sampler, so the
    // unfilterable type is enough and admits more formats.
    const std::array entries{
        texture_entry(0, wgpu::TextureSampleType::Depth),
        texture_entry(1, wgpu::TextureSampleType::UnfilterableFloat),
        buffer_entry(2, wgpu::BufferBindingType::ReadOnlyStorage),
        buffer_entry(3, wgpu::BufferBindingType::Uniform),
        buffer_entry(4, wgpu::BufferBindingType::Storage),
    };
    g_gather = create_pass("Readback EFB Gather Bind Group Layout", "Readback EFB Gather", entries, kEfbGatherShader);
}

void shutdown_efb_gather() { g_gather = {}; }

// The job's depth and colour views must be set by now. Its storage range holds the sorted requests
// and its uniform range one GatherParams, both inside the shared frame buffers.
void encode_efb_gather(const wgpu::CommandEncoder& encoder, const Job& job, const wgpu::Buffer& output) {
    const detail::Resources& r = *detail::resources();
    const std::array entries{
        texture_binding(0, job.depthView),
        texture_binding(1, job.colorView),
        buffer_binding(2, r.storageBuffer, job.storage.offset, job.storage.size),
        buffer_binding(3, r.uniformBuffer, job.uniform.offset, sizeof(GatherParams)),
        buffer_binding(4, output, 0, job.byteSize),
    };
    // The output is bound for byteSize bytes from the start of the scratch buffer, the same region
    // encode_job then copies to staging.
    const wgpu::BindGroup group = create_bind_group("Readback EFB Gather Bind Group", g_gather.layout, entries);
    wgpu::ComputePassDescriptor desc{};
    desc.label = "Readback EFB Gather";
    const wgpu::ComputePassEncoder pass = encoder.BeginComputePass(&desc);
    pass.SetPipeline(g_gather.pipeline);
    pass.SetBindGroup(0, group);
    // wordCount should equal totalWords in the uniform: the dispatch decides how many invocations
    // run, the uniform where they stop. A smaller count would leave the last words holding an
    // earlier job's data.
    dispatch(pass, job.wordCount);
    pass.End();
}

void initialize_copy_pack() {
    // The source here is a colour copy texture, so no depth binding is needed; the tile layout
    // arrives through the uniform, letting one pipeline serve all the supported formats.
    const std::array entries{
        texture_entry(0, wgpu::TextureSampleType::UnfilterableFloat),
        buffer_entry(1, wgpu::BufferBindingType::Uniform),
        buffer_entry(2, wgpu::BufferBindingType::Storage),
    };
    g_pack = create_pass("Readback Copy Pack Bind Group Layout", "Readback Copy Pack", entries, kCopyPackShader);
}

void shutdown_copy_pack() { g_pack = {}; }

// Packs all of a job's textures in one compute pass with one dispatch each. Their outputs share
// the scratch buffer, so the word ranges given by outputWord and wordCount must not overlap.
void encode_copy_pack(const wgpu::CommandEncoder& encoder, const Job& job, const wgpu::Buffer& output) {
    const detail::Resources& r = *detail::resources();
    wgpu::ComputePassDescriptor desc{};
    desc.label = "Readback Copy Pack";
    const wgpu::ComputePassEncoder pass = encoder.BeginComputePass(&desc);
    pass.SetPipeline(g_pack.pipeline);
    // The pipeline is set once outside the loop; only the texture and the parameter range differ
    // between sources.
    for (const CopySource& source : job.copySources) {
        if (!source.texture) continue;
        const std::array entries{
            texture_binding(0, source.texture->view),
            buffer_binding(1, r.uniformBuffer, source.uniform.offset, sizeof(CopyPackParams)),
            buffer_binding(2, output, 0, job.byteSize),
        };
        // The whole output is bound for each source and the shader adds outWord itself. A
        // texture's data can thus begin at any word, where a binding offset would have to meet the
        // storage alignment limit.
        pass.SetBindGroup(0, create_bind_group("Readback Copy Pack Bind Group", g_pack.layout, entries));
        // Counts this texture's words, not the job's: a 32-byte tile is 8 words, so 100 such tiles
        // are 800 words and take 13 groups.
        dispatch(pass, source.wordCount);
    }
    pass.End();
}

}  // namespace kiln::gfx::readback::gpu
