/*
 * Keeps one open frame in g_recorder and appends to its packet: bulk bytes go into per-frame
 * arenas through push, and small fixed-size commands go into the current render pass through
 * push_command. Sealing a pass snapshots the arena sizes into a FrameOp and queues it for the
 * render worker, after which a new pass must become current before more commands can be recorded.
 * A frame runs through begin_recording, the draws and pushes, finish, then end_recording, which
 * treats a pass left open as fatal. g_recorder has no lock, so recording must stay on one thread
 * at a time; just the observer pointer is atomic.
 */
#include "kiln/gfx/recorder.h"

#include "kiln/core/log.h"
#include "kiln/core/window.h"
#include "kiln/gfx/efb.h"
#include "kiln/gfx/encode.h"
#include "kiln/gfx/frame_hooks.h"
#include "kiln/gfx/gpu.h"
#include "kiln/gfx/recorder_internal.h"
#include "kiln/gfx/recorder_observer.h"
#include "kiln/gfx/render_worker.h"
#include "kiln/webgpu/efb_targets.h"

#include <atomic>
#include <cstring>
#include <span>

namespace kiln::gfx {
namespace detail {
namespace {

constexpr Module Log{"kiln::gfx"};
constexpr uint32_t kColorPassCommands = 128;
// Both command counts are starting capacities for a pass's vector, not limits. The larger one
// serves passes on the scene targets, whether a frame's first or a resumed one.
constexpr uint32_t kContinuationCommands = 2048;
// The uniform bind group reads this window at each dynamic offset; the last block's window must be written data.
constexpr uint32_t kUniformTail = 4096;

FrameRecorder g_recorder;
// Raised by note_dropped_draw and turned into a single warning when the frame ends. It lives
// outside FrameRecorder, so shutdown_recording and the testing functions reset it separately.
uint32_t g_droppedDraws = 0;
// The release store in set_recorder_observer pairs with the acquire load in recorder_observer, so
// a thread that sees the pointer also sees the observer's contents as they were before it was
// installed.
std::atomic<RecorderObserver*> g_observer{nullptr};

// The checks custom draws and encoder tasks share, in their order; `registered` asks the type's registry.
template <typename Registered>
bool check_runtime_payload(const char* name, const char* kind, uint64_t type, const void* payload, uint64_t size,
                           Registered registered) {
    if (type == 0) {
        Log.warn("{}: invalid {}", name, kind);
        return false;
    }
    // Commands and tasks hold the payload in a fixed array of this size, so this test is what
    // bounds the later memcpy.
    if (size > kInlinePayloadSize) {
        Log.warn("{}: payload size {} exceeds inline payload size {}", name, size, kInlinePayloadSize);
        return false;
    }
    // A null payload is accepted with size zero; the callers then skip the copy.
    if (payload == nullptr && size != 0) {
        Log.warn("{}: non-zero payload size with null payload", name);
        return false;
    }
    if (!registered()) {
        Log.warn("{}: unregistered {} {:#x}", name, kind, type);
        return false;
    }
    return true;
}

// The member pointer selects the arena. The returned offset counts from the start of that arena
// and stays meaningful if its storage moves, unlike a pointer. Outside a frame the result is an
// empty Range.
Range push(ByteBuffer FramePacket::* arena, const char* name, const void* data, uint64_t size, uint64_t align) {
    FramePacket* packet = g_recorder.packet;
    if (packet == nullptr) {
        Log.warn("{}: called outside an active frame", name);
        return {};
    }
    ByteBuffer& buffer = packet->*arena;
    // Reserves a full `align` for padding although at most align - 1 bytes are needed, so the test
    // is slightly strict: with 100 bytes used, align 256 and size 50 it asks for 406, while the
    // data would end at 306. Owned buffers are exempt from the limit.
    if (!buffer.owned() && buffer.capacity() < buffer.size() + align + size) {
        Log.fatal("frame buffer overflow pushing {} bytes: verts {}/{} indices {}/{} uniforms {}/{} storage {}/{}",
                  size, packet->vertices.size(), packet->vertices.capacity(), packet->indices.size(),
                  packet->indices.capacity(), packet->uniforms.size(), packet->uniforms.capacity(),
                  packet->storage.size(), packet->storage.capacity());
    }
    if (align != 0) {
        // Rounds up by division, so the alignment need not be a power of two. With 300 bytes used
        // and align 256, (300 + 255) / 256 * 256 gives 512, and 212 bytes of padding are added.
        const uint64_t aligned = (buffer.size() + align - 1) / align * align;
        if (aligned > buffer.size()) buffer.extend(aligned - buffer.size());
    }
    // Read after the padding, so the offset points at the data itself.
    const auto offset = static_cast<uint32_t>(buffer.size());
    buffer.append(data, size);
    return {offset, static_cast<uint32_t>(size)};
}

// Dereferences the packet once the count is non-zero, so it has to run while the frame is still
// open.
void report_dropped_draws() {
    if (g_droppedDraws == 0) return;
    const FramePacket& p = *g_recorder.packet;
    Log.warn("frame buffers full: {} draws dropped (verts {}/{} indices {}/{} uniforms {}/{} storage {}/{})",
             g_droppedDraws, p.vertices.size(), p.vertices.capacity(), p.indices.size(), p.indices.capacity(),
             p.uniforms.size(), p.uniforms.capacity(), p.storage.size(), p.storage.capacity());
    g_droppedDraws = 0;
}

}  // namespace

FrameRecorder& recorder_state() { return g_recorder; }

RecorderObserver* recorder_observer() { return g_observer.load(std::memory_order_acquire); }

// Copies the targets and the depth and stencil switches, but no commands, copy destinations or
// depth load, store and clear values. RenderPass is move-only, so a new target field has to be
// added here by hand or resumed passes will lack it.
void copy_attachments(const RenderPass& from, RenderPass& to) {
    to.colorAttachments = from.colorAttachments;
    to.colorAttachmentCount = from.colorAttachmentCount;
    to.depthView = from.depthView;
    to.depthFormat = from.depthFormat;
    to.colorTexture = from.colorTexture;
    to.colorSampledView = from.colorSampledView;
    to.depthSampledView = from.depthSampledView;
    to.normalTexture = from.normalTexture;
    to.sampleCount = from.sampleCount;
    to.depthOps = from.depthOps;
    to.stencilOps = from.stencilOps;
}

void append_current(RenderPass pass) {
    FramePacket& packet = *g_recorder.packet;
    packet.passes.push_back(std::move(pass));
    g_recorder.currentPass = static_cast<uint32_t>(packet.passes.size() - 1);
}


// kNoPass is the largest uint32_t, so the bounds test also covers the state between passes.
// Callers take null to mean that nothing can be recorded.
RenderPass* current_pass() {
    FramePacket* packet = g_recorder.packet;
    if (packet == nullptr || g_recorder.currentPass >= packet->passes.size()) return nullptr;
    return &packet->passes[g_recorder.currentPass];
}

std::string_view command_type_name(CommandType type) {
    switch (type) {
    case CommandType::SetViewport: return "SetViewport";
    case CommandType::SetScissor: return "SetScissor";
    case CommandType::Draw: return "Draw";
    case CommandType::CustomDraw: return "CustomDraw";
    case CommandType::DebugMarker: return "DebugMarker";
    }
    return "Unknown";
}

bool RenderPass::has_consumer() const {
    return efbCopy.destination || snapshotColor || snapshotDepthView || snapshotNormal || xfbCopy.destination || kept;
}

// A clear counts as content even without draws, because it changes the attachments. Dropping such
// a pass would leave old pixels for the next one to load.
bool RenderPass::has_content() const {
    if (hasDraws || clearDepth) return true;
    for (uint32_t i = 0; i < colorAttachmentCount && i < colorAttachments.size(); ++i) {
        if (colorAttachments[i].clear) return true;
    }
    return false;
}

// False when the index was out of range at capture; the worker then passes over the operation.
bool FrameOp::has_element() const {
    return pass != nullptr || textureCopy != nullptr || encoderTask != nullptr || readbackTask != nullptr ||
           resampleTask != nullptr;
}

void push_command(CommandType type, const Command::Data& data) {
    RenderPass* pass = current_pass();
    if (pass == nullptr) {
        Log.warn("Dropping command {}", command_type_name(type));
        return;
    }
    // Once sealed, a pass may already be being encoded on the worker, so growing its command
    // vector here would race with that read.
    if (pass->sealed) {
        Log.fatal("Attempted to append command {} to sealed render pass {}", command_type_name(type),
                  g_recorder.currentPass);
    }
    // has_content relies on this flag, so a new drawing command type has to be added to the
    // condition or its pass could be skipped as empty.
    if (type == CommandType::Draw || type == CommandType::CustomDraw) pass->hasDraws = true;
    Command& command = pass->commands.emplace_back();
    command.type = type;
    command.data = data;
}

// Viewport and scissor do not carry over from one WebGPU render pass to the next, so each place
// that opens a pass calls this after append_current.
void record_viewport_and_scissor() {
    Command::Data viewport;
    viewport.setViewport = g_recorder.viewport;
    push_command(CommandType::SetViewport, viewport);
    Command::Data scissor;
    scissor.setScissor = g_recorder.scissor;
    push_command(CommandType::SetScissor, scissor);
}

// Resolves the index to a raw pointer that the worker uses later, so the packet's element
// containers must keep addresses stable while they grow. An index out of range leaves the pointer
// null, yet the operation is still appended and keeps its place in the order.
uint32_t capture_frame_op(FramePacket& packet, FrameOpType type, uint32_t index) {
    FrameOp op;
    op.type = type;
    op.index = index;
    switch (type) {
    case FrameOpType::Pass: op.pass = index < packet.passes.size() ? &packet.passes[index] : nullptr; break;
    case FrameOpType::TextureCopy:
        op.textureCopy = index < packet.textureCopies.size() ? &packet.textureCopies[index] : nullptr;
        break;
    case FrameOpType::EncoderTask:
        op.encoderTask = index < packet.encoderTasks.size() ? &packet.encoderTasks[index] : nullptr;
        break;
    case FrameOpType::Readback:
        op.readbackTask = index < packet.readbackTasks.size() ? &packet.readbackTasks[index] : nullptr;
        break;
    case FrameOpType::Resample:
        op.resampleTask = index < packet.resampleTasks.size() ? &packet.resampleTasks[index] : nullptr;
        break;
    }
    // Taken at capture time, so data that an operation needs must be pushed before this call;
    // later bytes fall outside its marks.
    op.vertexMark = static_cast<uint32_t>(packet.vertices.size());
    op.uniformMark = static_cast<uint32_t>(packet.uniforms.size());
    op.indexMark = static_cast<uint32_t>(packet.indices.size());
    op.storageMark = static_cast<uint32_t>(packet.storage.size());
    op.uploadMark = static_cast<uint32_t>(packet.uploads.size());
    op.uploadCount = packet.textureUploads.size();
    // The list covers the uploads queued since the packet's list began, not just those added after
    // the previous operation. Owning the list spares the operation from walking a container the
    // recorder may still be appending to.
    op.uploads.reserve(packet.textureUploads.size());
    for (const TextureUpload& upload : packet.textureUploads) op.uploads.push_back(&upload);
    packet.ops.push_back(std::move(op));
    return static_cast<uint32_t>(packet.ops.size() - 1);
}

void enqueue_op(FramePacket& packet, uint32_t index) {
    if (index >= packet.ops.size() || g_recorder.suppressWorker) return;
    // The operation is copied into the task, so later growth of packet.ops cannot invalidate it.
    // The packet is captured by reference and has to outlive the queued work.
    render_worker::enqueue_encode_pass(packet.frameId, index, [&packet, op = packet.ops[index]] {
        if (op.has_element()) encode_op(packet.encoder, packet, op);
    });
}

void enqueue_pass(FramePacket& packet, uint32_t index) {
    // Set before the operation is queued, so no command can be added once the worker has access to
    // the pass.
    if (index < packet.passes.size()) packet.passes[index].sealed = true;
    enqueue_op(packet, capture_frame_op(packet, FrameOpType::Pass, index));
}

// Leaves currentPass on the sealed pass and does not test whether it was sealed before. Callers
// must therefore append a new pass or set kNoPass next, since a second call would queue the same
// pass again.
void seal_current_pass() {
    if (g_recorder.packet == nullptr || current_pass() == nullptr) return;
    enqueue_pass(*g_recorder.packet, g_recorder.currentPass);
}

// Uses the EFB state captured in the packet rather than the live one, so the targets stay the same
// through the frame. Load and clear settings are left alone: a fresh RenderPass clears colour and
// depth by default, which is what a frame's first pass relies on.
void set_efb_targets(RenderPass& pass) {
    const efb::State& efb = g_recorder.packet->efb;
    const RenderTargetLayout& layout = efb.sceneLayout;
    const bool multisampled = efb.frameBuffer.texture && layout.sampleCount >= 2;
    pass.colorAttachmentCount = layout.colorCount;
    RenderPass::ColorAttachment& colour = pass.colorAttachments[0];
    colour.role = 0;
    colour.format = layout.colors[0].format;
    colour.size = efb.frameBuffer.size;
    colour.view = efb.frameBuffer.view;
    colour.resolveTarget = layout.sampleCount >= 2 ? efb.frameBufferResolved.view : wgpu::TextureView();
    // Attachment 0 is the scene colour. Beyond it just role 1, the normal buffer, has a texture to
    // bind, and any other role in the layout is fatal.
    for (uint32_t i = 1; i < layout.colorCount && i < 8; ++i) {
        RenderPass::ColorAttachment& a = pass.colorAttachments[i];
        a.role = layout.colors[i].role;
        a.format = layout.colors[i].format;
        if (a.role != 1) Log.fatal("Scene render-target attachment {} has no backing texture", i);
        a.size = efb.normalBuffer.size;
        a.view = efb.normalBuffer.view;
    }
    pass.depthView = efb.depthBuffer.view;
    pass.depthFormat = layout.depthFormat;
    // Copies and sampling read single-sample colour, so with two or more samples they use the
    // resolved texture that the pass writes through its resolve target.
    const webgpu::TextureWithSampler& sampled = multisampled ? efb.frameBufferResolved : efb.frameBuffer;
    pass.colorTexture = sampled.texture;
    pass.colorSampledView = sampled.view;
    pass.depthSampledView = efb.depthBuffer.view;
    pass.normalTexture = layout.colorCount > 1 ? efb.normalBuffer.texture : wgpu::Texture();
    pass.sampleCount = layout.sampleCount;
    pass.depthOps = true;
    pass.stencilOps = false;
}

// Continues drawing on the same targets after a pass was closed mid-frame. `sealed` is only read,
// and its attachments are copied before the new pass is appended.
void resume_pass_loading(const RenderPass& sealed) {
    RenderPass pass;
    pass.label = g_recorder.offscreen ? "Offscreen" : "EFB";
    copy_attachments(sealed, pass);
    for (RenderPass::ColorAttachment& a : pass.colorAttachments) {
        // A loadOp of 0 hands the decision to the clear flag, and with that false the earlier
        // pixels are kept. Leaving the copied values in place could wipe what the sealed pass
        // drew.
        a.loadOp = 0;
        a.clear = false;
    }
    pass.clearDepth = false;
    pass.depthClearValue = 1.0f;
    pass.depthLoadOp = 0;
    pass.depthStoreOp = static_cast<uint32_t>(wgpu::StoreOp::Store);
    pass.commands.reserve(kContinuationCommands);
    append_current(std::move(pass));
    record_viewport_and_scissor();
}

// The request is cleared only when enabling succeeds, so a failed attempt is repeated at the next
// call.
void prepare_recording() {
    if (g_recorder.normalBufferRequested && webgpu::enable_normal_buffer()) g_recorder.normalBufferRequested = false;
}

void begin_recording(FramePacket& packet, uint64_t slot) {
    // A colour count of zero marks a packet whose EFB state has not been captured yet.
    // prepare_recording comes first so that a normal buffer enabled now is part of the captured
    // layout.
    if (packet.efb.sceneLayout.colorCount == 0) {
        prepare_recording();
        packet.efb = efb::capture_state();
    }
    g_recorder.packet = &packet;
    g_recorder.slot = slot;
    begin_slot_pools(slot);
    g_recorder.drawCount = 0;
    g_recorder.mergedDrawCount = 0;
    g_recorder.suspendedPass.reset();

    RenderPass pass;
    pass.label = "EFB";
    set_efb_targets(pass);
    pass.commands.reserve(kContinuationCommands);
    append_current(std::move(pass));

    // After the pass is current: the GX side maps its viewport and scissor onto the pass's size.
    const wgpu::Extent3D size = current_pass()->size();
    FrameStart start;
    // These full-target values are defaults that the hook may overwrite through `start`; what it
    // leaves is then taken as the frame's state.
    start.viewport = {0.0f, 0.0f, static_cast<float>(size.width), static_cast<float>(size.height), 0.0f, 1.0f};
    start.scissor = {0, 0, static_cast<int32_t>(size.width), static_cast<int32_t>(size.height)};
    if (frame_hooks().frame_start != nullptr) frame_hooks().frame_start(start);
    RenderPass& first = *current_pass();
    // The pass is already in the packet but not sealed, so its clear values can still be changed
    // here.
    first.colorAttachments[0].clearColor = start.clearColor;
    first.depthClearValue = start.depthClearValue;
    g_recorder.viewport = start.viewport;
    g_recorder.scissor = start.scissor;
    record_viewport_and_scissor();
}

// Expects finish to have run: it appends the uniform tail and leaves no pass current. Without an
// open frame it returns a RecordedFrame whose packet is null.
RecordedFrame end_recording() {
    if (g_recorder.offscreen) Log.fatal("end_frame called while offscreen rendering is active");
    if (g_recorder.packet != nullptr && current_pass() != nullptr) {
        Log.fatal("end_frame called before finish finalized the current render pass");
    }
    FramePacket* packet = g_recorder.packet;
    if (packet == nullptr) return {};
    packet->stats.draws = g_recorder.drawCount;
    packet->stats.mergedDraws = g_recorder.mergedDrawCount;
    packet->stats.vertexBytes = static_cast<uint32_t>(packet->vertices.size());
    packet->stats.uniformBytes = static_cast<uint32_t>(packet->uniforms.size());
    packet->stats.indexBytes = static_cast<uint32_t>(packet->indices.size());
    packet->stats.storageBytes = static_cast<uint32_t>(packet->storage.size());
    packet->stats.textureUploadBytes = static_cast<uint32_t>(packet->uploads.size());
    // Must come before g_recorder.packet is cleared below, because the report reads the arena
    // sizes from it.
    report_dropped_draws();
    // The arenas are per frame, so nothing uploaded into them may be reused by the next one.
    if (frame_hooks().frame_recorded != nullptr) frame_hooks().frame_recorded();

    // Saved before the reset, as the caller needs both values once the recorder has forgotten
    // them.
    const RecordedFrame frame{packet, g_recorder.slot};
    g_recorder.packet = nullptr;
    g_recorder.slot = 0;
    g_recorder.currentPass = kNoPass;
    offscreen_cache_tick();
    return frame;
}

void shutdown_recording() {
    shutdown_pass_resources();
    g_recorder.suspendedPass.reset();
    // Replaces the whole state, including a pending normal buffer request and the worker
    // suppression flag. The observer is separate and stays installed.
    g_recorder = FrameRecorder{};
    g_droppedDraws = 0;
}

void increment_merged_draw_count() {
    if (g_recorder.packet != nullptr) ++g_recorder.mergedDrawCount;
}

// Does not check `size` itself; the InlinePayload constraint on push_draw_command keeps it within
// the payload array.
void push_draw(EncodeDrawFunction encode, const void* payload, uint32_t size) {
    Command::Data data;
    data.draw.encode = encode;
    std::memcpy(data.draw.payload, payload, size);
    const RenderPass* pass = current_pass();
    // Evaluated before push_command, which reports nothing back, so that a dropped draw is not
    // counted.
    const bool recorded = pass != nullptr && !pass->sealed;
    push_command(CommandType::Draw, data);
    if (recorded) ++g_recorder.drawCount;
}

// Lets a caller extend the previous draw instead of adding one. The encode function acts as the
// type tag, which makes the cast in get_last_draw_command valid. Any command in between, such as a
// viewport change, yields null. The pointer goes stale at the next push_command, which may move
// the vector.
void* last_draw_payload(EncodeDrawFunction encode) {
    RenderPass* pass = current_pass();
    if (pass == nullptr || pass->commands.empty()) return nullptr;
    Command& last = pass->commands.back();
    if (last.type != CommandType::Draw || last.data.draw.encode != encode) return nullptr;
    return last.data.draw.payload;
}

namespace testing {
// Operations are still captured into packet.ops while this is set; they are just not handed to the
// worker.
void suppress_render_worker(bool suppress) { g_recorder.suppressWorker = suppress; }

void set_recorder_observer(RecorderObserver* observer) { g_observer.store(observer, std::memory_order_release); }

void open_frame(FramePacket& packet, uint32_t width, uint32_t height) {
    // Without a device the limits are undefined: the WebGPU defaults stand in for the arena alignments.
    wgpu::Limits& limits = resources()->limits;
    if (!webgpu::g_device) {
        limits.minUniformBufferOffsetAlignment = 256;
        limits.minStorageBufferOffsetAlignment = 256;
    }
    g_recorder.packet = &packet;
    g_recorder.drawCount = 0;
    g_recorder.mergedDrawCount = 0;
    g_droppedDraws = 0;
    ColorPassDescriptor desc;
    desc.label = "EFB";
    desc.colorFormat = wgpu::TextureFormat::RGBA8Unorm;
    desc.depthFormat = wgpu::TextureFormat::Depth32Float;
    desc.depthEnabled = true;
    desc.size = {width, height, 1};
    begin_color_pass(desc);
}

void close_frame() {
    g_recorder.packet = nullptr;
    // A stale index could match a pass in the next packet, and begin_color_pass would then seal
    // it.
    g_recorder.currentPass = kNoPass;
    g_recorder.drawCount = 0;
    g_recorder.mergedDrawCount = 0;
    g_droppedDraws = 0;
}

uint32_t merged_draw_count() { return g_recorder.mergedDrawCount; }
uint32_t dropped_draw_count() { return g_droppedDraws; }
}  // namespace testing

}  // namespace detail

using namespace detail;

void begin_color_pass(const ColorPassDescriptor& desc) {
    if (g_recorder.packet == nullptr) {
        Log.warn("begin_color_pass: called outside an active frame");
        return;
    }
    // Queues the previous pass first, so its work precedes this pass on the GPU.
    seal_current_pass();
    RenderPass pass;
    pass.label = desc.label != nullptr ? desc.label : "";
    RenderPass::ColorAttachment& a = pass.colorAttachments[0];
    a.role = 0;
    a.format = desc.colorFormat;
    a.size = desc.size;
    a.view = desc.colorView;
    a.resolveTarget = desc.resolveTarget;
    a.loadOp = static_cast<uint32_t>(desc.colorLoadOp);
    a.storeOp = static_cast<uint32_t>(desc.colorStoreOp);
    a.clearColor = {static_cast<float>(desc.clearColor.r), static_cast<float>(desc.clearColor.g),
                    static_cast<float>(desc.clearColor.b), static_cast<float>(desc.clearColor.a)};
    // Repeats the load operation as a flag because has_content looks at the flag; clearDepth below
    // does the same for depth.
    a.clear = desc.colorLoadOp == wgpu::LoadOp::Clear;
    pass.colorAttachmentCount = 1;
    pass.depthView = desc.depthView;
    pass.depthFormat = desc.depthFormat;
    pass.sampleCount = desc.sampleCount;
    pass.depthClearValue = desc.depthClearValue;
    pass.depthLoadOp = static_cast<uint32_t>(desc.depthLoadOp);
    pass.depthStoreOp = static_cast<uint32_t>(desc.depthStoreOp);
    pass.stencilLoadOp = static_cast<uint32_t>(desc.stencilLoadOp);
    pass.stencilStoreOp = static_cast<uint32_t>(desc.stencilStoreOp);
    pass.stencilClearValue = desc.stencilClearValue;
    pass.clearDepth = desc.depthLoadOp == wgpu::LoadOp::Clear;
    pass.depthOps = desc.depthEnabled;
    pass.stencilOps = desc.stencilEnabled;
    pass.commands.reserve(kColorPassCommands);
    append_current(std::move(pass));
    const auto w = static_cast<float>(desc.size.width);
    const auto h = static_cast<float>(desc.size.height);
    // Overwrites the tracked state without saving the old values, so a caller that wants them back
    // has to set them again.
    g_recorder.viewport = {0.0f, 0.0f, w, h, 0.0f, 1.0f};
    g_recorder.scissor = {0, 0, static_cast<int32_t>(desc.size.width), static_cast<int32_t>(desc.size.height)};
    record_viewport_and_scissor();
}

// Nothing is resumed here: until another pass begins, plain commands are dropped with a warning.
void end_color_pass() {
    seal_current_pass();
    g_recorder.currentPass = kNoPass;
}

RenderTargetLayout get_render_target_layout() {
    RenderTargetLayout layout;
    const RenderPass* pass = current_pass();
    if (pass != nullptr) layout = render_target_layout_of(*pass);
    return layout;
}

// Role 1 is the normal attachment; 8 is the length of the attachment array.
bool has_normal_attachment() {
    const RenderPass* pass = current_pass();
    if (pass == nullptr) return false;
    for (uint32_t i = 0; i < pass->colorAttachmentCount && i < 8; ++i) {
        if (pass->colorAttachments[i].role == 1) return true;
    }
    return false;
}

void finish() {
    if (g_recorder.packet == nullptr) return;
    if (g_recorder.offscreen) Log.fatal("finish called while offscreen rendering is active");
    // Makes a second call harmless, since the first one leaves no current pass.
    if (current_pass() == nullptr) return;
    static const uint8_t kZeros[kUniformTail]{};
    // Has to precede the seal, whose operation records how many uniform bytes exist. With a last
    // block of 80 bytes at offset 512, the window read from there ends at 4608, while the tail,
    // appended without padding at 592, reaches 4688.
    push(&FramePacket::uniforms, "push_uniform", kZeros, kUniformTail, 0);
    seal_current_pass();
    g_recorder.currentPass = kNoPass;
}

Range push_storage(const uint8_t* data, uint64_t size) {
    return push(&FramePacket::storage, "push_storage", data, size, resources()->limits.minStorageBufferOffsetAlignment);
}

// Asked before a draw is pushed, since push itself treats an overflow as fatal. Sizes are taken as
// given and push adds alignment padding on top, so callers must include that room. Without a frame
// it answers true and leaves the warning to push.
bool frame_has_room(uint64_t verts, uint64_t indices, uint64_t uniforms, uint64_t storage) {
    const FramePacket* p = g_recorder.packet;
    if (p == nullptr) return true;
    const auto fits = [](const ByteBuffer& buffer, uint64_t size) {
        return buffer.owned() || buffer.size() + size <= buffer.capacity();
    };
    return fits(p->vertices, verts) && fits(p->indices, indices) && fits(p->uniforms, uniforms) &&
           fits(p->storage, storage);
}

void note_dropped_draw() { ++g_droppedDraws; }

bool push_custom_draw(uint64_t type, const void* payload, uint64_t size) {
    if (!check_runtime_payload("push_custom_draw", "draw type", type, payload, size,
                               [type] { return find_runtime_draw_type(type).found; })) {
        return false;
    }
    // Runs before the pass is looked up, so anything it records lands ahead of this draw and
    // `pass` reflects the state afterwards.
    drain_pending_commands();
    const RenderPass* pass = current_pass();
    // Tested here as well because push_command treats a sealed pass as fatal, while this function
    // reports failure to its caller.
    if (pass == nullptr || pass->sealed) {
        Log.warn("push_custom_draw: called outside an active render pass");
        return false;
    }
    Command::Data data;
    data.customDraw.type = type;
    data.customDraw.size = static_cast<uint32_t>(size);
    if (size != 0) std::memcpy(data.customDraw.payload, payload, size);
    push_command(CommandType::CustomDraw, data);
    ++g_recorder.drawCount;
    return true;
}

// WebGPU allows no other encoder work inside an open render pass, so the current pass is split: it
// is sealed, the task is queued behind it, and a new pass on the same targets loads what was
// drawn.
bool push_encoder_task(uint64_t type, const void* payload, uint64_t size) {
    if (!check_runtime_payload("push_encoder_task", "encoder task type", type, payload, size,
                               [type] { return find_runtime_encoder_task_type(type).found; })) {
        return false;
    }
    drain_pending_commands();
    RenderPass* pass = current_pass();
    if (pass == nullptr || pass->sealed) {
        Log.warn("push_encoder_task: called outside an active render pass");
        return false;
    }
    if (g_recorder.offscreen) {
        Log.warn("push_encoder_task: unsupported while an offscreen pass is active");
        return false;
    }
    FramePacket& packet = *g_recorder.packet;
    // Decided before the pass is queued, as the worker may read the flag from then on. A pass that
    // only holds viewport and scissor commands, clears nothing and feeds no copy qualifies.
    if (!pass->has_consumer() && !pass->has_content()) pass->skip = true;
    enqueue_pass(packet, g_recorder.currentPass);
    EncoderTask& task = packet.encoderTasks.emplace_back();
    task.type = type;
    task.size = static_cast<uint32_t>(size);
    if (size != 0) std::memcpy(task.payload, payload, size);
    // The task is filled in completely before this point, because the worker may run it as soon as
    // it is queued.
    enqueue_op(packet, capture_frame_op(packet, FrameOpType::EncoderTask,
                                        static_cast<uint32_t>(packet.encoderTasks.size() - 1)));
    resume_pass_loading(*pass);
    return true;
}

namespace {

// The device's uniform offset alignment; its limits are undefined until there is one.
uint32_t uniform_alignment() {
    const uint32_t align = resources()->limits.minUniformBufferOffsetAlignment;
    return align == 0 || align == wgpu::kLimitU32Undefined ? 256u : align;
}

// Gives the observer an empty span for null data, whatever size was passed.
std::span<const uint8_t> bytes_of(const uint8_t* data, uint64_t size) {
    return {data, data == nullptr ? 0 : static_cast<size_t>(size)};
}

}  // namespace

bool frame_open() { return g_recorder.packet != nullptr; }

void set_viewport(const webgpu::Viewport& viewport) {
    // The observer is told before the duplicate test, so it also sees calls that record nothing.
    if (RecorderObserver* o = recorder_observer()) o->set_viewport(viewport);
    // Repeats can be left out because each new pass records the tracked viewport itself. That also
    // keeps the last command a Draw, so last_draw_payload can still find it.
    if (viewport == g_recorder.viewport) return;
    g_recorder.viewport = viewport;
    Command::Data data;
    data.setViewport = viewport;
    push_command(CommandType::SetViewport, data);
}

void set_scissor(const ClipRect& rect) {
    if (RecorderObserver* o = recorder_observer()) o->set_scissor(rect);
    if (rect == g_recorder.scissor) return;
    g_recorder.scissor = rect;
    Command::Data data;
    data.setScissor = rect;
    push_command(CommandType::SetScissor, data);
}

bool is_offscreen() { return g_recorder.offscreen; }

RenderTargetSize get_render_target_size() {
    if (const RenderPass* pass = current_pass()) return {pass->size().width, pass->size().height};
    const KilnWindowSize size = window::get_window_size();
    return {size.fbWidth, size.fbHeight};
}

Range push_verts(const uint8_t* data, uint64_t size, uint64_t alignment) {
    // The observer receives the bytes as the caller gave them, without padding, and even when the
    // push that follows is refused.
    if (RecorderObserver* o = recorder_observer()) o->push_verts(bytes_of(data, size), alignment);
    return push(&FramePacket::vertices, "push_verts", data, size, alignment);
}

Range push_indices(const uint8_t* data, uint64_t size, uint64_t alignment) {
    if (RecorderObserver* o = recorder_observer()) o->push_indices(bytes_of(data, size), alignment);
    return push(&FramePacket::indices, "push_indices", data, size, alignment);
}

Range push_uniform(const uint8_t* data, uint64_t size) {
    if (RecorderObserver* o = recorder_observer()) o->push_uniform(bytes_of(data, size));
    return push(&FramePacket::uniforms, "push_uniform", data, size, uniform_alignment());
}

// Uses the same alignment as push_uniform, so callers can work out the space a block takes: at
// 256, a size of 80 becomes 256, 256 stays 256 and 257 becomes 512.
uint32_t align_uniform(uint32_t size) {
    const uint32_t align = uniform_alignment();
    return (size + align - 1) / align * align;
}

// Goes to the observer alone; with none installed the call has no effect.
void push_debug_group(std::string name) {
    if (RecorderObserver* o = recorder_observer()) o->push_debug_group(name);
}

void pop_debug_group() {
    if (RecorderObserver* o = recorder_observer()) o->pop_debug_group();
}

void insert_debug_marker(std::string text) {
    if (RecorderObserver* o = recorder_observer()) o->insert_debug_marker(text);
}

}  // namespace kiln::gfx
