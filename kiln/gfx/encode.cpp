/*
 * Replays recorded frame operations as WebGPU commands, one operation per encode_op call. A call
 * first brings the shared buffers and textures up to the marks stored with the operation, then
 * branches on its type; a render pass runs its palette conversions, replays its command list and
 * then encodes the copies that read its result. Operations have to arrive in recorded order,
 * because the packet's progress counters move forward and a later copy starts where the previous
 * one stopped. The pass loop and bind_pipeline share g_currentPipeline to drop repeated binds. The
 * clear functions build and draw a pipeline that clears a rectangle.
 */
#include "kiln/gfx/encode.h"

#include "kiln/core/log.h"
#include "kiln/gfx/clear.h"
#include "kiln/gfx/frame.h"
#include "kiln/gfx/frame_hooks.h"
#include "kiln/gfx/gpu.h"
#include "kiln/texture/tex_copy_conv.h"
#include "kiln/webgpu/efb_targets.h"
#include "kiln/webgpu/gpu.h"
#include "kiln/webgpu/gpu_prof.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace kiln::gfx {
namespace {

constexpr Module Log{"kiln::gfx"};

// The render pipeline last set on the pass encoder being recorded; render worker only.
wgpu::RenderPipeline g_currentPipeline;

constexpr uint32_t round_down4(uint32_t v) { return v & ~3u; }
constexpr uint32_t round_up4(uint32_t v) { return (v + 3u) & ~3u; }

// A recorded load operation wins over the clear flag. Zero is wgpu::LoadOp::Undefined, meaning no
// recorded choice, and the flag then decides.
wgpu::LoadOp load_op(uint32_t stored, bool clear) {
    if (stored != 0) return static_cast<wgpu::LoadOp>(stored);
    return clear ? wgpu::LoadOp::Clear : wgpu::LoadOp::Load;
}

// Several operations may carry the same mark: the first one copies the new bytes of the arena and
// the others return early.
void copy_arena(const wgpu::CommandEncoder& encoder, const wgpu::Buffer& staging, uint64_t regionOffset,
                const wgpu::Buffer& shared, uint32_t& copied, uint32_t mark) {
    if (copied >= mark) return;
    const detail::StagingSpan span = detail::staging_span(copied, mark);
    encoder.CopyBufferToBuffer(staging, regionOffset + span.offset, shared, span.offset, span.size);
    // The exact mark is kept, not the rounded end of the copy, so a word that was partly filled at
    // this point is copied again once its remaining bytes are written.
    copied = mark;
}

void staging_copies(const wgpu::CommandEncoder& encoder, detail::FramePacket& packet, const detail::FrameOp& op) {
    detail::FramePacket::Progress& copied = packet.copied;
    const bool newBytes = op.vertexMark > copied.vertexBytes || op.uniformMark > copied.uniformBytes ||
                          op.indexMark > copied.indexBytes || op.storageMark > copied.storageBytes ||
                          op.uploadMark > copied.uploadBytes;
    if (!newBytes && op.uploads.size() <= copied.uploads) return;
    const detail::Resources& r = *detail::resources();
    const wgpu::Buffer& staging = *detail::staging_buffer(packet.stagingIndex);
    copy_arena(encoder, staging, detail::kStagingVertices.offset, r.vertexBuffer, copied.vertexBytes, op.vertexMark);
    copy_arena(encoder, staging, detail::kStagingUniforms.offset, r.uniformBuffer, copied.uniformBytes,
               op.uniformMark);
    copy_arena(encoder, staging, detail::kStagingIndices.offset, r.indexBuffer, copied.indexBytes, op.indexMark);
    copy_arena(encoder, staging, detail::kStagingStorage.offset, r.storageBuffer, copied.storageBytes,
               op.storageMark);
    detail::encode_texture_uploads(encoder, staging, op.uploads, copied.uploads);
    // An operation can get here because of another arena while its own upload progress is behind.
    // The maximum keeps the counters from moving back, which would encode uploads twice.
    copied.uploadBytes = std::max(copied.uploadBytes, op.uploadMark);
    copied.uploads = std::max<uint64_t>(copied.uploads, op.uploads.size());
}

// Bindings last for one pass encoder and a custom draw may replace them, so encode_pass calls this
// in both places.
void set_shared_bind_groups(const wgpu::RenderPassEncoder& pass) {
    pass.SetBindGroup(0, detail::resources()->staticBindGroup, 0, nullptr);
    const auto textureBindGroup = frame_hooks().texture_bind_group;
    const wgpu::BindGroup* textures = textureBindGroup != nullptr ? textureBindGroup() : nullptr;
    if (textures != nullptr && *textures) pass.SetBindGroup(2, *textures, 0, nullptr);
}

// Clamping comes first because WebGPU rejects a scissor that reaches outside the render target,
// and that error invalidates the encoder's work.
void apply_scissor(const wgpu::RenderPassEncoder& encoder, const ClipRect& rect, const wgpu::Extent3D& size) {
    const detail::ScissorRect s = detail::clamp_scissor(rect, size.width, size.height);
    encoder.SetScissorRect(s.x, s.y, s.width, s.height);
}

void copy_texture(const wgpu::CommandEncoder& encoder, const wgpu::Texture& from, wgpu::Origin3D fromOrigin,
                  const wgpu::Texture& to, wgpu::Origin3D toOrigin, wgpu::Extent3D extent) {
    wgpu::TexelCopyTextureInfo src{};
    src.texture = from;
    src.origin = fromOrigin;
    wgpu::TexelCopyTextureInfo dst{};
    dst.texture = to;
    dst.origin = toOrigin;
    encoder.CopyTextureToTexture(&src, &dst, &extent);
}

void encode_efb_copy(const wgpu::CommandEncoder& encoder, const detail::RenderPass& pass) {
    const detail::RenderPass::EfbCopy& copy = pass.efbCopy;
    const TextureRef& dst = *copy.destination;
    // A destination rectangle less than one pixel wide or high stands for the whole destination
    // texture.
    const bool fullSize = copy.dstRect.width < 1 || copy.dstRect.height < 1;
    const uint32_t dstWidth = fullSize ? dst.size.width : static_cast<uint32_t>(copy.dstRect.width);
    const uint32_t dstHeight = fullSize ? dst.size.height : static_cast<uint32_t>(copy.dstRect.height);
    const bool depth = detail::is_depth_copy_format(copy.format);
    tex_copy_conv::ConvRequest request;
    request.format = copy.format;
    request.pixelFormat = copy.pixelFormat;
    if (depth) {
        request.source = pass.depthSampledView;
        if (pass.sampleCount > 1) {
            request.source = tex_copy_conv::resolve_depth_ms(encoder, pass.depthSampledView, pass.size().width,
                                                             pass.size().height);
            if (!request.source) Log.fatal("Depth tex copies from multisampled EFB targets are not supported");
        }
    } else {
        request.source = pass.colorSampledView;
    }
    request.uniform = copy.uniform;
    request.destination = copy.destination;
    // A 640 by 448 source into a 320 by 224 destination counts as scaled; a plain texture copy has
    // one extent for both sides.
    request.scaled = dstWidth != static_cast<uint32_t>(copy.srcRect.width) ||
                     dstHeight != static_cast<uint32_t>(copy.srcRect.height);
    request.dstRect = copy.dstRect;
    // Conversion is tested first, so a format that needs it takes that route whatever its size.
    // The plain copy comes last because it can neither scale nor change texel values.
    if (tex_copy_conv::needs_conversion(copy.format)) {
        tex_copy_conv::run(encoder, request);
    } else if (request.scaled || (!depth && copy.pixelFormat != 1) || pass.colorAttachments[0].format != dst.format) {
        tex_copy_conv::blit(encoder, request);
    } else {
        webgpu::gpu_prof::Zone zone(encoder, "EFB copy");
        const wgpu::Origin3D to = fullSize ? wgpu::Origin3D{0, 0, 0}
                                           : wgpu::Origin3D{static_cast<uint32_t>(copy.dstRect.x),
                                                            static_cast<uint32_t>(copy.dstRect.y), 0};
        copy_texture(encoder, pass.colorTexture,
                     {static_cast<uint32_t>(copy.srcRect.x), static_cast<uint32_t>(copy.srcRect.y), 0}, dst.texture,
                     to,
                     {static_cast<uint32_t>(copy.srcRect.width), static_cast<uint32_t>(copy.srcRect.height), 1});
        zone.end();
    }
}

// Recorded after the pass has ended, since WebGPU has no texture copies inside a render pass. The
// colour and normal snapshots start at the origin and cover the full pass size.
void encode_copies_after(const wgpu::CommandEncoder& encoder, const detail::RenderPass& pass) {
    const wgpu::Extent3D size{pass.size().width, pass.size().height, 1};
    if (pass.efbCopy.destination) encode_efb_copy(encoder, pass);
    if (pass.snapshotColor) {
        webgpu::gpu_prof::Zone zone(encoder, "Pass snapshot");
        copy_texture(encoder, pass.colorTexture, {}, pass.snapshotColor, {}, size);
        zone.end();
    }
    if (pass.snapshotDepthView) {
        tex_copy_conv::snapshot_depth(encoder, pass.depthSampledView, pass.sampleCount, pass.snapshotDepthView);
    }
    if (pass.snapshotNormal) {
        webgpu::gpu_prof::Zone zone(encoder, "Normal snapshot");
        copy_texture(encoder, pass.normalTexture, {}, pass.snapshotNormal, {}, size);
        zone.end();
    }
    if (pass.xfbCopy.destination) {
        webgpu::gpu_prof::Zone zone(encoder, "XFB copy");
        const ClipRect& r = pass.xfbCopy.srcRect;
        // rowOffset moves the rectangle down in the destination: with 240, its first row lands on
        // row 240. The destination column is 0 in either case.
        copy_texture(encoder, pass.colorTexture, {static_cast<uint32_t>(r.x), static_cast<uint32_t>(r.y), 0},
                     pass.xfbCopy.destination, {0, pass.xfbCopy.rowOffset, 0},
                     {static_cast<uint32_t>(r.width), static_cast<uint32_t>(r.height), 1});
        zone.end();
    }
}

void encode_pass(const wgpu::CommandEncoder& encoder, const detail::RenderPass& pass, uint32_t index) {
    // An unsealed pass is dropped whole. A sealed pass marked skip still gets its palette
    // conversions, but neither its draws nor the copies after it.
    if (!pass.sealed) return;
    // These run before BeginRenderPass, because the encoder takes no other work while a pass is
    // open and the draws may sample the results.
    for (const tex_palette_conv::ConvRequest& request : pass.paletteConversions) tex_palette_conv::run(encoder, request);
    if (pass.skip) return;

    wgpu::RenderPassColorAttachment colours[8]{};
    const uint32_t count = std::min<uint32_t>(pass.colorAttachmentCount, 8);
    for (uint32_t i = 0; i < count; ++i) {
        const detail::RenderPass::ColorAttachment& a = pass.colorAttachments[i];
        colours[i].view = a.view;
        colours[i].resolveTarget = a.resolveTarget;
        colours[i].loadOp = load_op(a.loadOp, a.clear);
        colours[i].storeOp = static_cast<wgpu::StoreOp>(a.storeOp);
        colours[i].clearValue = {a.clearColor[0], a.clearColor[1], a.clearColor[2], a.clearColor[3]};
    }
    wgpu::RenderPassDepthStencilAttachment depth{};
    if (pass.depthView) {
        depth.view = pass.depthView;
        // WebGPU wants no load or store operation for an aspect that the format lacks, so depth
        // and stencil are decided separately and stay Undefined without operations of their own.
        depth.depthLoadOp = pass.depthOps ? load_op(pass.depthLoadOp, pass.clearDepth) : wgpu::LoadOp::Undefined;
        depth.depthStoreOp = pass.depthOps ? static_cast<wgpu::StoreOp>(pass.depthStoreOp) : wgpu::StoreOp::Undefined;
        depth.depthClearValue = pass.depthClearValue;
        depth.depthReadOnly = false;
        depth.stencilLoadOp = pass.stencilOps ? static_cast<wgpu::LoadOp>(pass.stencilLoadOp) : wgpu::LoadOp::Undefined;
        depth.stencilStoreOp =
            pass.stencilOps ? static_cast<wgpu::StoreOp>(pass.stencilStoreOp) : wgpu::StoreOp::Undefined;
        depth.stencilClearValue = pass.stencilClearValue;
        depth.stencilReadOnly = false;
    }
    // The descriptor keeps a bare pointer to this text, so the string must live until
    // BeginRenderPass has returned.
    const std::string label = detail::pass_label(pass, index);
    wgpu::RenderPassDescriptor desc{};
    desc.label = label.c_str();
    desc.colorAttachmentCount = count;
    desc.colorAttachments = colours;
    desc.depthStencilAttachment = pass.depthView ? &depth : nullptr;
    desc.timestampWrites = webgpu::gpu_prof::pass_writes(label.c_str());
    const wgpu::RenderPassEncoder rp = encoder.BeginRenderPass(&desc);
    // A new pass encoder starts without a pipeline. With the old handle still here, bind_pipeline
    // would skip the first bind of that same pipeline and leave the draw without one.
    g_currentPipeline = nullptr;
    set_shared_bind_groups(rp);

    const wgpu::Extent3D size = pass.size();
    webgpu::Viewport viewport;
    ClipRect scissor{0, 0, static_cast<int32_t>(size.width), static_cast<int32_t>(size.height)};
    for (const detail::Command& command : pass.commands) {
        switch (command.type) {
        case detail::CommandType::SetViewport: {
            // The GX depth range reaches the shaders through the uniform block; the pass always spans 0 to 1.
            viewport = command.data.setViewport;
            rp.SetViewport(viewport.left, viewport.top, viewport.width, viewport.height, 0.0f, 1.0f);
            break;
        }
        case detail::CommandType::SetScissor:
            scissor = command.data.setScissor;
            apply_scissor(rp, scissor, size);
            break;
        case detail::CommandType::Draw:
            if (command.data.draw.encode != nullptr) command.data.draw.encode(command.data.draw.payload, rp, pass);
            break;
        case detail::CommandType::CustomDraw: {
            const detail::Command::CustomDraw& draw = command.data.customDraw;
            // Looked up when encoding, not when recording. If the type was unregistered in
            // between, the callback is null and the draw is left out, but the state below is still
            // restored.
            const detail::RuntimeDrawType type = detail::find_runtime_draw_type(draw.type);
            if (type.draw != nullptr) {
                const detail::Resources& r = *detail::resources();
                const DrawContext context{webgpu::g_device, webgpu::g_queue, r.vertexBuffer, r.indexBuffer,
                                          r.uniformBuffer,  r.storageBuffer, detail::render_target_layout_of(pass)};
                type.draw(context, rp, draw.payload, draw.size, type.userData);
            }
            // The callback may have changed any of these.
            g_currentPipeline = nullptr;
            set_shared_bind_groups(rp);
            rp.SetViewport(viewport.left, viewport.top, viewport.width, viewport.height, 0.0f, 1.0f);
            apply_scissor(rp, scissor, size);
            break;
        }
        default: break;
        }
    }
    rp.End();
    encode_copies_after(encoder, pass);
}

void encode_encoder_task(const wgpu::CommandEncoder& encoder, detail::FramePacket& packet,
                         const detail::EncoderTask& task) {
    const detail::RuntimeEncoderTaskType type = detail::find_runtime_encoder_task_type(task.type);
    if (type.encode == nullptr) return;
    const detail::Resources& r = *detail::resources();
    const EncoderTaskContext context{webgpu::g_device, webgpu::g_queue, r.vertexBuffer,
                                     r.indexBuffer,    r.uniformBuffer, r.storageBuffer};
    type.encode(context, encoder, task.payload, task.size, type.userData);
    if (type.completion == nullptr) return;
    std::array<uint8_t, kInlinePayloadSize> payload{};
    std::memcpy(payload.data(), task.payload, payload.size());
    // The closure copies the payload and the callback, so it depends on neither the task nor the
    // registry entry and can outlive finish_frame's reset of the packet. The object behind the
    // user pointer must stay valid until the completion has run.
    packet.afterSubmit.push_back([payload, size = task.size, completion = type.completion, user = type.userData] {
        const EncoderTaskCompletionContext done{webgpu::g_device, webgpu::g_queue};
        completion(done, payload.data(), size, user);
    });
}

}  // namespace

namespace detail {

// WebGPU requires buffer copy offsets and sizes to be multiples of 4. From 10 to 21 the span has
// offset 8 and size 24 - 8 = 16. The next span starts at 21 rounded down to 20, so the bytes after
// the mark are copied again with their final values.
StagingSpan staging_span(uint32_t copied, uint32_t mark) {
    const uint32_t start = round_down4(copied);
    return {start, round_up4(mark) - start};
}

// The position is clamped before the extent, so the subtractions cannot wrap. In a 640 by 480
// pass, x 600 with width 100 gets width 40, and x 700 becomes x 640 with width 0.
ScissorRect clamp_scissor(const ClipRect& rect, uint32_t width, uint32_t height) {
    const uint32_t x = std::min(static_cast<uint32_t>(rect.x), width);
    const uint32_t y = std::min(static_cast<uint32_t>(rect.y), height);
    return {x, y, std::min(static_cast<uint32_t>(rect.width), width - x),
            std::min(static_cast<uint32_t>(rect.height), height - y)};
}

std::string pass_label(const RenderPass& pass, uint32_t index) {
    if (pass.label.empty()) return fmt::format("Render pass {}", index);
    return fmt::format("{} {}", pass.label, index);
}

// Decides whether an EFB copy reads the pass's depth or its colour. A value outside this list
// counts as colour, so another depth format must be added here too.
bool is_depth_copy_format(GXTexFmt format) {
    switch (static_cast<uint32_t>(format)) {
    case 0x11:
    case 0x13:
    case 0x16:
    case 0x30:
    case 0x39:
    case 0x3A:
    case 0x3C: return true;
    default: return false;
    }
}

RenderTargetLayout render_target_layout_of(const RenderPass& pass) {
    RenderTargetLayout layout;
    layout.colorCount = std::min<uint32_t>(pass.colorAttachmentCount, 8);
    for (uint32_t i = 0; i < layout.colorCount; ++i) {
        const RenderPass::ColorAttachment& a = pass.colorAttachments[i];
        layout.colors[i] = {a.role, a.format, a.size.width, a.size.height};
    }
    layout.depthFormat = pass.depthOps || pass.stencilOps ? pass.depthFormat : wgpu::TextureFormat::Undefined;
    layout.sampleCount = pass.sampleCount;
    finalize_render_target_layout(layout);
    return layout;
}

// The staging copies go first, as the operation reads the bytes they bring and buffer copies
// cannot be recorded inside an open render pass. They run even when the operation's own pointer is
// null.
void encode_op(wgpu::CommandEncoder& encoder, FramePacket& packet, const FrameOp& op) {
    {
        webgpu::gpu_prof::Zone zone(encoder, "Staging copies");
        staging_copies(encoder, packet, op);
        zone.end();
    }
    switch (op.type) {
    case FrameOpType::Pass:
        if (op.pass != nullptr) encode_pass(encoder, *op.pass, op.index);
        break;
    case FrameOpType::TextureCopy:
        if (op.textureCopy != nullptr) {
            webgpu::gpu_prof::Zone zone(encoder, "Texture copy");
            encoder.CopyTextureToTexture(&op.textureCopy->source, &op.textureCopy->destination,
                                         &op.textureCopy->extent);
            zone.end();
        }
        break;
    case FrameOpType::EncoderTask:
        if (op.encoderTask != nullptr) encode_encoder_task(encoder, packet, *op.encoderTask);
        break;
    case FrameOpType::Readback:
        if (op.readbackTask != nullptr) readback::gpu::encode_job(encoder, packet, op.readbackTask->job);
        break;
    case FrameOpType::Resample:
        if (op.resampleTask != nullptr) {
            const ResampleTask& task = *op.resampleTask;
            // The parameters sit in the shared uniform buffer at this offset, so they depend on
            // the staging copies made above.
            webgpu::resample(encoder, task.source, task.target, resources()->uniformBuffer, task.uniform.offset);
        }
        break;
    }
}

}  // namespace detail

// Resolves the id through the hook and binds by handle; a missing hook counts as not ready. A
// pipeline with a pre-pass is fatal, since one bind can set just one of the two.
bool bind_pipeline(uint64_t id, const wgpu::RenderPassEncoder& pass) {
    const auto get_pipeline = frame_hooks().get_pipeline;
    CompiledPipeline compiled;
    if (get_pipeline == nullptr || !get_pipeline(id, compiled)) return false;
    if (compiled.prePass) Log.fatal("Prepass pipelines require individual binding");
    bind_pipeline(compiled.main, pass);
    return true;
}

// The global holds a reference, so the compared handle cannot be freed and reused for another
// pipeline in the meantime. Code that sets a pipeline on the pass by other means must reset the
// global, as encode_pass does after a custom draw.
void bind_pipeline(const wgpu::RenderPipeline& pipeline, const wgpu::RenderPassEncoder& pass) {
    if (pipeline.Get() == g_currentPipeline.Get()) return;
    pass.SetPipeline(pipeline);
    g_currentPipeline = pipeline;
}

namespace clear {

// The layout is read at the time of the call, so the clear must go into a pass with that layout:
// WebGPU demands matching formats and sample counts. Without a hook the result is 0.
uint64_t pipeline_ref(const PipelineConfig& config) {
    const auto clear_pipeline = frame_hooks().clear_pipeline;
    return clear_pipeline != nullptr ? clear_pipeline(config, get_render_target_layout()) : 0;
}

// Declares just the outputs this clear writes. Colour is a constant 1.0, because blending puts in
// the real value, and targets with role 1 get zero when depth is cleared. For a depth-only clear
// with such a target at index 1, the struct holds one field, normal1 at location 1.
std::string fragment_source(const PipelineConfig& config, const RenderTargetLayout& layout) {
    std::string fields;
    std::string assignments;
    if (config.colour != 0 || config.alpha != 0) {
        fields += "    @location(0) color: vec4f,\n";
        assignments += "    out.color = vec4f(1.0);\n";
    }
    if (config.depth != 0) {
        for (uint32_t i = 0; i < layout.colorCount && i < 8; ++i) {
            if (layout.colors[i].role != 1) continue;
            fields += fmt::format("    @location({0}) normal{0}: vec4f,\n", i);
            assignments += fmt::format("    out.normal{} = vec4f(0.0);\n", i);
        }
    }
    // WGSL does not allow a struct without members, so this case needs an entry point that returns
    // nothing.
    if (fields.empty()) return "\n@fragment\nfn fs_main() {\n}\n";
    return fmt::format("\nstruct FragmentOutput {{\n{0}}};\n@fragment\nfn fs_main() -> FragmentOutput {{\n"
                       "    var out: FragmentOutput;\n{1}    return out;\n}}\n",
                       fields, assignments);
}

// Colour, depth and rectangle are not baked in; they come from the blend constant, the viewport
// and the scissor at draw time. Clears that differ in those values can share a pipeline.
wgpu::RenderPipeline create_pipeline(const PipelineConfig& config, const RenderTargetLayout& layout) {
    // One oversized triangle covers the clip square from -1 to 1 on both axes. Its z is 0, which
    // the viewport maps to its minimum depth.
    static constexpr const char* kVertex =
        "struct VertexOutput {\n"
        "    @builtin(position) pos: vec4<f32>,\n"
        "};\n"
        "var<private> positions: array<vec2<f32>, 3> = array<vec2<f32>, 3>(\n"
        "    vec2<f32>(-1.0, 1.0), vec2<f32>(-1.0, -3.0), vec2<f32>(3.0, 1.0));\n"
        "@vertex\n"
        "fn vs_main(@builtin(vertex_index) index: u32) -> VertexOutput {\n"
        "    var out: VertexOutput;\n"
        "    out.pos = vec4<f32>(positions[index], 0.0, 1.0);\n"
        "    return out;\n"
        "}\n";
    const wgpu::Device& device = webgpu::g_device;
    const std::string source = kVertex + fragment_source(config, layout);
    wgpu::ShaderSourceWGSL wgsl;
    wgsl.code = source.c_str();
    wgpu::ShaderModuleDescriptor moduleDesc{};
    moduleDesc.nextInChain = &wgsl;
    moduleDesc.label = "EFB Clear Module";
    const wgpu::ShaderModule module = device.CreateShaderModule(&moduleDesc);

    wgpu::PipelineLayoutDescriptor layoutDesc{};
    layoutDesc.label = "EFB Clear Pipeline Layout";
    const wgpu::PipelineLayout pipelineLayout = device.CreatePipelineLayout(&layoutDesc);

    const bool writeColour = config.colour != 0;
    const bool writeAlpha = config.alpha != 0;
    const bool writeDepth = config.depth != 0;
    wgpu::BlendState blend{};
    // The result is source times constant plus destination times zero. With a shader output of 1.0
    // that is the blend constant, whatever the target held before.
    blend.color = {wgpu::BlendOperation::Add, wgpu::BlendFactor::Constant, wgpu::BlendFactor::Zero};
    blend.alpha = {wgpu::BlendOperation::Add, wgpu::BlendFactor::Constant, wgpu::BlendFactor::Zero};
    wgpu::ColorTargetState targets[8]{};
    const uint32_t count = std::min<uint32_t>(layout.colorCount, 8);
    for (uint32_t i = 0; i < count; ++i) {
        targets[i].format = layout.colors[i].format;
        if (i == 0) {
            targets[i].blend = &blend;
            wgpu::ColorWriteMask mask = wgpu::ColorWriteMask::None;
            if (writeColour) mask = mask | wgpu::ColorWriteMask::Red | wgpu::ColorWriteMask::Green |
                                    wgpu::ColorWriteMask::Blue;
            if (writeAlpha) mask = mask | wgpu::ColorWriteMask::Alpha;
            targets[i].writeMask = mask;
        } else {
            // Targets left untouched still have to be listed, since the pipeline must name the
            // same attachments as the pass. A mask of None also lets the shader omit their output.
            targets[i].writeMask = layout.colors[i].role == 1 && writeDepth ? wgpu::ColorWriteMask::All
                                                                            : wgpu::ColorWriteMask::None;
        }
    }
    wgpu::FragmentState fragment{};
    fragment.module = module;
    fragment.entryPoint = "fs_main";
    fragment.targetCount = count;
    fragment.targets = targets;

    wgpu::DepthStencilState depth{};
    depth.format = layout.depthFormat;
    depth.depthWriteEnabled = writeDepth ? wgpu::OptionalBool::True : wgpu::OptionalBool::False;
    depth.depthCompare = wgpu::CompareFunction::Always;
    depth.stencilReadMask = 0xFFFFFFFF;
    depth.stencilWriteMask = 0xFFFFFFFF;

    const std::string label = fmt::format("EFB Clear Pipeline (color {}, alpha {}, depth {})", writeColour,
                                          writeAlpha, writeDepth);
    // A pass without depth and stencil operations has an Undefined format in its layout, and its
    // pipelines must then carry no depth state.
    const bool hasDepth = layout.depthFormat != wgpu::TextureFormat::Undefined;
    return webgpu::create_triangle_pipeline(label.c_str(), pipelineLayout, module, fragment,
                                            hasDepth ? &depth : nullptr, layout.sampleCount);
}

// If the pipeline is not ready, the clear is dropped and the state of the pass is left as it was.
void render(const DrawData& data, const wgpu::RenderPassEncoder& pass, const wgpu::Extent3D& size) {
    if (!bind_pipeline(data.pipeline, pass)) return;
    pass.SetBlendConstant(&data.colour);
    // Min and max depth are both the clear depth, so every fragment writes it.
    pass.SetViewport(0.0f, 0.0f, static_cast<float>(size.width), static_cast<float>(size.height), data.depth,
                     data.depth);
    // The triangle covers the full target, so the scissor is what limits the clear to the
    // requested rectangle.
    apply_scissor(pass, data.rect, size);
    pass.Draw(3, 1, 0, 0);
}

}  // namespace clear

template <>
void encode_draw<clear::DrawData>(const void* payload, const wgpu::RenderPassEncoder& encoder,
                                  const detail::RenderPass& pass) {
    clear::DrawData data;
    // The payload arrives as untyped bytes with no promise of alignment, so it is copied into a
    // real object first.
    std::memcpy(&data, payload, sizeof(data));
    clear::render(data, encoder, pass.size());
}

}  // namespace kiln::gfx
