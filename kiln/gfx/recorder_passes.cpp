// What ends or splits a render pass: offscreen passes on cached targets, snapshots, EFB and display copies,
// clears and presents.
#include "kiln/gfx/recorder.h"

#include "kiln/core/log.h"
#include "kiln/gfx/clear.h"
#include "kiln/gfx/frame_hooks.h"
#include "kiln/gfx/gpu.h"
#include "kiln/gfx/lru_cache.h"
#include "kiln/gfx/recorder_internal.h"
#include "kiln/gfx/recorder_observer.h"
#include "kiln/texture/tex_copy_conv.h"
#include "kiln/webgpu/efb_targets.h"

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include <algorithm>
#include <cmath>

namespace kiln::gfx {
namespace detail {
namespace {

constexpr Module Log{"kiln::gfx"};
// Capacity reserved up front for the command list of a pass that carries on after a copy or an
// offscreen pass. It spares regrowth and is no upper limit.
constexpr uint32_t kCopyResumeCommands = 2048;

// A cached target is reused only on an exact match of size and both formats, so a change of the
// EFB or depth format misses the older entries instead of handing out a target the pipelines
// cannot draw to.
struct OffscreenCacheKey {
    uint32_t width = 0;
    uint32_t height = 0;
    wgpu::TextureFormat colorFormat = wgpu::TextureFormat::Undefined;
    wgpu::TextureFormat depthFormat = wgpu::TextureFormat::Undefined;

    bool operator==(const OffscreenCacheKey&) const = default;
    template <typename H>
    friend H AbslHashValue(H h, const OffscreenCacheKey& key) {
        // Covers the same four fields that equality compares; a field added to the key belongs
        // here too, or keys differing in it alone would share a hash.
        return H::combine(std::move(h), key.width, key.height, static_cast<uint32_t>(key.colorFormat),
                          static_cast<uint32_t>(key.depthFormat));
    }
};

struct OffscreenCacheEntry {
    webgpu::TextureWithSampler color;
    webgpu::TextureWithSampler depth;
};

// The three textures are created one by one, when a resolve first asks for them, so an entry can
// hold some and lack others. Each is checked for fit on its own.
struct PassSnapshotEntry {
    webgpu::TextureWithSampler color;
    webgpu::TextureWithSampler depth;
    webgpu::TextureWithSampler normal;
};
// Entries below used are taken in the current frame of the slot; those from used upward are left
// from earlier frames and free to take. The vector grows when used reaches its size and does not
// shrink until shutdown.
struct PassSnapshotPool {
    std::vector<PassSnapshotEntry> entries;
    uint64_t used = 0;
};
struct PresentPool {
    std::vector<webgpu::TextureWithSampler> targets;
    uint64_t used = 0;
};

LruCache<OffscreenCacheKey, OffscreenCacheEntry> g_offscreenCache(64ull << 20, 32, true, 16, nullptr);

// An entry alone over the budget goes at once (its user keeps its own references), then the oldest while over.
void insert_offscreen(const OffscreenCacheKey& key, OffscreenCacheEntry entry, uint64_t cost) {
    // The cost is the byte size of colour and depth together, as computed by the callers.
    const auto position = g_offscreenCache.insert(key, std::move(entry), cost, false);
    // The oversized entry has to go before the eviction below; otherwise the older entries would
    // be thrown out to make room for one that can never fit.
    if (cost > g_offscreenCache.budget) g_offscreenCache.erase(position);
    g_offscreenCache.evict_to_budget();
}
// One pool per packet slot: a texture handed out while recording a slot is not handed out again
// until begin_slot_pools runs for that slot, so the frames recorded in the other slots do not
// overwrite it.
PassSnapshotPool g_passSnapshotPools[kFramePacketCount];
PresentPool g_presentPools[kFramePacketCount];
// Target of the display copies. It outlives the frame: copy_disp creates and fills it, and
// xfb_present_source keeps returning it in later frames until shutdown, even when a frame makes no
// display copy.
webgpu::TextureWithSampler g_xfb;

FrameRecorder& rec() { return recorder_state(); }

// Makes a single-mip, single-sample 2D texture with its default view. Size and format are stored
// beside it because fits() compares them later. No sampler is set, so whoever samples the result
// has to supply one.
webgpu::TextureWithSampler create_target(const char* label, uint32_t width, uint32_t height,
                                         wgpu::TextureFormat format, wgpu::TextureUsage usage) {
    wgpu::TextureDescriptor desc{};
    desc.label = label;
    desc.dimension = wgpu::TextureDimension::e2D;
    desc.size = {width, height, 1};
    desc.format = format;
    desc.mipLevelCount = 1;
    desc.sampleCount = 1;
    desc.usage = usage;
    webgpu::TextureWithSampler target;
    target.texture = webgpu::g_device.CreateTexture(&desc);
    target.view = target.texture.CreateView();
    target.size = desc.size;
    target.format = format;
    return target;
}

// An empty target does not fit, so the first use of a pool entry and a change of size or format
// take the same path of creating a texture.
bool fits(const webgpu::TextureWithSampler& target, uint32_t width, uint32_t height, wgpu::TextureFormat format) {
    return target.texture && target.size.width == width && target.size.height == height && target.format == format;
}

// Changes the recorder's state only; the callers follow it with record_viewport_and_scissor to get
// the values into the current pass.
void set_current_viewport(const webgpu::Viewport& viewport, const ClipRect& scissor) {
    rec().viewport = viewport;
    rec().scissor = scissor;
}

// Seals the offscreen pass and drops the recorder's references to its targets. The offscreen flag
// stays set on return: begin_offscreen goes straight on to another offscreen pass, while
// end_offscreen clears the flag itself.
void finish_current_offscreen() {
    FrameRecorder& r = rec();
    if (r.packet == nullptr) Log.fatal("finish_current_offscreen called outside of an active recording frame");
    if (!r.offscreen) Log.fatal("finish_current_offscreen called without an active offscreen pass");
    if (RenderPass* pass = current_pass()) {
        // An offscreen pass nobody copies, snapshots or presents is not rendered at all.
        if (!pass->has_consumer() && !pass->kept) pass->skip = true;
        seal_current_pass();
    }
    r.offscreenColor = {};
    r.offscreenDepth = {};
}

// Puts the EFB pass aside for an offscreen pass, along with its viewport and scissor. If the pass
// already has a consumer it must run as it stands, so it is enqueued, suspendedPass stays empty
// and end_offscreen starts a fresh EFB pass that loads the old contents.
void suspend_efb() {
    FrameRecorder& r = rec();
    if (r.suspendedPass) Log.fatal("suspend_efb called with an EFB pass already suspended");
    FramePacket& packet = *r.packet;
    RenderPass* pass = current_pass();
    if (pass->has_consumer() || pass->kept) {
        enqueue_pass(packet, r.currentPass);
    } else {
        // Moved out and continued later as the same pass, sparing a load of the EFB.
        r.suspendedPass.emplace(std::move(*pass));
        // Taking the pass out lets the offscreen pass run first. With passes [A, EFB] and index 1,
        // the list becomes [A] with index 0; the offscreen pass is then appended at 1, and
        // end_offscreen puts the EFB pass back at 2.
        packet.passes.erase(packet.passes.begin() + r.currentPass);
        // From index 0 this wraps around, as unsigned arithmetic does; the append_current in
        // begin_offscreen sets the index anew.
        --r.currentPass;
    }
    r.savedViewport = r.viewport;
    r.savedScissor = r.scissor;
}

// Clamps a rectangle to a W x H pass: x0, y0, right and bottom; full when it covers everything.
struct Clamped {
    int32_t x0, y0, right, bottom;
    bool full;
};
// The corners are clamped so that right >= x0 and bottom >= y0, which turns a rectangle wholly
// outside into an empty one. For {-10, 5, 50, 1000} on 640 x 480: x0 = 0, y0 = 5, right = 40,
// bottom = 480, not full.
Clamped clamp_rect(const ClipRect& r, int32_t w, int32_t h) {
    Clamped c{};
    c.x0 = std::min(w, std::max(r.x, 0));
    c.y0 = std::min(h, std::max(r.y, 0));
    c.right = std::min(w, std::max(r.x + r.width, c.x0));
    c.bottom = std::min(h, std::max(r.y + r.height, c.y0));
    c.full = std::max(r.x + r.width, c.x0) >= w && std::max(r.y + r.height, c.y0) >= h && c.x0 == 0 && c.y0 == 0;
    return c;
}

// Records a clear as a draw, with the pipeline chosen by the channels to write. Returns false when
// nothing was recorded, for an empty rectangle or no channels, so a caller can tell whether the
// viewport and scissor need recording again. The rectangle is not clamped here.
bool push_clear_draw(const ClipRect& rect, bool colour, bool alpha, bool depth, const gx::Vec4& value, float z) {
    if (!(colour || alpha || depth) || rect.width <= 0 || rect.height <= 0) return false;
    clear::PipelineConfig config;
    config.colour = colour;
    config.alpha = alpha;
    config.depth = depth;
    clear::DrawData data;
    data.pipeline = clear::pipeline_ref(config);
    data.colour = {value[0], value[1], value[2], value[3]};
    data.depth = z;
    data.rect = rect;
    push_draw_command(data);
    return true;
}

// Opens the pass that continues a sealed one and applies the clear that goes with the copy. What
// covers the whole pass is cleared on load; the rest is drawn as a clear over the clamped
// rectangle. The sealed pass can sit in the packet's own list, so everything needed from it is
// read before append_current adds to that list.
void resume_pass_after_copy(const RenderPass& sealed, const ClipRect& rect, bool clearColor, bool clearAlpha,
                            bool clearDepth, const gx::Vec4& colour, float depth) {
    const wgpu::Extent3D size = sealed.size();
    const Clamped c = clamp_rect(rect, static_cast<int32_t>(size.width), static_cast<int32_t>(size.height));
    RenderPass pass;
    pass.label = rec().offscreen ? "Offscreen" : "EFB";
    copy_attachments(sealed, pass);
    // Normals are reset together with depth.
    for (RenderPass::ColorAttachment& a : pass.colorAttachments) {
        a.loadOp = 0;
        a.clear = a.role == 1 && clearDepth && c.full;
    }
    // A load clear writes all four channels, so it serves only when colour and alpha are both to
    // be cleared over the full pass. Clearing colour alone on a full rectangle therefore becomes a
    // draw that leaves alpha as it was.
    const bool colourByLoad = clearColor && clearAlpha && c.full;
    if (colourByLoad) {
        pass.colorAttachments[0].clear = true;
        pass.colorAttachments[0].clearColor = colour;
    }
    pass.clearDepth = clearDepth && c.full;
    pass.depthClearValue = depth;
    pass.depthLoadOp = 0;
    pass.depthStoreOp = static_cast<uint32_t>(wgpu::StoreOp::Store);
    pass.stencilLoadOp = 0;
    pass.stencilStoreOp = 0;
    pass.commands.reserve(kCopyResumeCommands);
    append_current(std::move(pass));
    // Draws just what the load did not clear. A full colour and alpha clear with a full depth
    // clear leaves all three flags false, and no draw is recorded; a full depth clear with colour
    // alone draws colour only.
    push_clear_draw({c.x0, c.y0, c.right - c.x0, c.bottom - c.y0}, clearColor && !colourByLoad,
                    clearAlpha && !colourByLoad, clearDepth && !c.full, colour, depth);
    // Recorded after the clear draw, which sets its own viewport and scissor, so that the draws
    // that follow get the recorder's values back.
    record_viewport_and_scissor();
}

// Builds the request to show source on a target. Without resampling the source is passed on
// directly; with it, a Resample operation is enqueued that writes a pooled texture of exactly the
// viewport's size, and the request points at that texture.
present::Request record_present(const present::TargetSnapshot& snapshot, const webgpu::TextureWithSampler& source,
                                bool resample, float scale) {
    // The scale changes the height alone, and with it the aspect ratio that the viewport is
    // computed from: 480 rows at 0.75 count as 360. The floor of 1 guards against a zero height.
    const auto scaledHeight =
        std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(scale * static_cast<float>(source.size.height))));
    present::Request request;
    request.target = snapshot;
    request.viewport = webgpu::calculate_present_viewport(snapshot.size.surfaceWidth, snapshot.size.surfaceHeight,
                                                          source.size.width, scaledHeight);
    if (!resample) {
        request.source = source;
        return request;
    }
    const auto w = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(request.viewport.width)));
    const auto h = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(request.viewport.height)));
    PresentPool& pool = g_presentPools[rec().slot];
    // Grow before taking the reference below, since growing the vector would leave an earlier
    // reference dangling.
    if (pool.used == pool.targets.size()) pool.targets.emplace_back();
    webgpu::TextureWithSampler& target = pool.targets[pool.used++];
    if (!target.view || target.size.width != w || target.size.height != h || target.format != color_format()) {
        target = webgpu::create_render_texture(w, h, false);
    }
    webgpu::TextureWithSampler from = source;
    // Sources put together from a pass's texture and view carry no sampler; they borrow the one
    // made with the render texture.
    if (!from.sampler) from.sampler = target.sampler;
    const webgpu::ResampleUniform uniform = webgpu::resample_uniform(w, h);
    uint8_t bytes[16]{};
    std::memcpy(bytes, &uniform, sizeof(uniform));
    const Range range = push_uniform(bytes, sizeof(bytes));
    FramePacket& packet = *rec().packet;
    // The task goes in first because the operation refers to it by its index, here the last one.
    packet.resampleTasks.push_back({from, target, range});
    enqueue_op(packet, capture_frame_op(packet, FrameOpType::Resample,
                                        static_cast<uint32_t>(packet.resampleTasks.size() - 1)));
    request.source = target;
    return request;
}

}  // namespace

// Resets the counts and keeps the textures, so a frame asking for the same sizes in the same order
// creates none. Call it only when the slot's previous frame no longer needs what it was given.
void begin_slot_pools(uint64_t slot) {
    g_passSnapshotPools[slot].used = 0;
    g_presentPools[slot].used = 0;
}

void offscreen_cache_tick() { g_offscreenCache.age_pass(); }

void shutdown_pass_resources() {
    for (PassSnapshotPool& pool : g_passSnapshotPools) pool = {};
    for (PresentPool& pool : g_presentPools) pool = {};
    g_xfb = {};
    g_offscreenCache.clear();
    g_offscreenCache.tick = 0;
}

// The last display copy wins; without one the EFB itself is shown, in its resolved form when
// multisampled, since a multisampled texture cannot be sampled like an ordinary one. Empty when
// there is neither a copy nor a recording frame.
webgpu::TextureWithSampler xfb_present_source() {
    if (g_xfb.view) return g_xfb;
    const FramePacket* packet = rec().packet;
    if (packet == nullptr) return {};
    const efb::State& efb = packet->efb;
    return efb.sceneLayout.sampleCount >= 2 ? efb.frameBufferResolved : efb.frameBuffer;
}

// Adds the frame's main present, or does nothing when no frame is recording or its snapshot has no
// present target. The source is used directly only when there is a bind group and the flag is off;
// otherwise it is resampled first.
void record_xfb_present(imgui::DrawData drawData, const wgpu::BindGroup& bindGroup, bool flag) {
    FramePacket* packet = rec().packet;
    if (packet == nullptr || !packet->efb.presentTarget.state) return;
    // The letterbox hook is consulted only for a display copy; the EFB fallback is shown unscaled.
    const float scale =
        g_xfb.texture && frame_hooks().letterbox_scale != nullptr ? frame_hooks().letterbox_scale() : 1.0f;
    present::Request request =
        record_present(packet->efb.presentTarget, xfb_present_source(), flag || !bindGroup, scale);
    request.drawData = std::move(drawData);
    request.overlay = bindGroup;
    request.blendOverlay = flag;
    request.mainPresent = true;
    packet->presents.push_back(std::move(request));
}

namespace testing {

webgpu::TextureWithSampler recorded_present_source(uint64_t target) {
    const FramePacket* packet = rec().packet;
    if (packet == nullptr) return {};
    for (const present::Request& request : packet->presents) {
        if (request.target.id == target) return request.source;
    }
    return {};
}

// Enters sizes and formats without creating textures, so the budget and eviction can be exercised
// without a device. The cost is computed as in begin_offscreen.
void seed_offscreen_cache(uint32_t width, uint32_t height, wgpu::TextureFormat colorFormat,
                          wgpu::TextureFormat depthFormat) {
    OffscreenCacheEntry entry;
    entry.color.size = {width, height, 1};
    entry.color.format = colorFormat;
    entry.depth.size = {width, height, 1};
    entry.depth.format = depthFormat;
    insert_offscreen({width, height, colorFormat, depthFormat}, std::move(entry),
                     calc_texture_size(colorFormat, width, height, 1) + calc_texture_size(depthFormat, width, height, 1));
}

OffscreenCacheStats offscreen_cache_stats() {
    return {g_offscreenCache.totalBytes - g_offscreenCache.pinnedBytes,
            g_offscreenCache.size() - g_offscreenCache.pinnedCount};
}

bool is_offscreen_cached(uint32_t width, uint32_t height, wgpu::TextureFormat colorFormat,
                         wgpu::TextureFormat depthFormat) {
    return g_offscreenCache.contains({width, height, colorFormat, depthFormat});
}

}  // namespace testing

}  // namespace detail

using namespace detail;

// Starts an offscreen pass of the given size and makes it current. Coming from the EFB, that pass
// is suspended; coming from another offscreen pass, that one is finished instead, and the saved
// EFB viewport and scissor stay untouched for end_offscreen. Zero sizes and calls outside a frame
// are fatal.
void begin_offscreen(uint32_t width, uint32_t height) {
    if (RecorderObserver* o = recorder_observer()) o->begin_offscreen(width, height);
    FrameRecorder& r = rec();
    if (width == 0 || height == 0) Log.fatal("begin_offscreen requires nonzero dimensions ({}x{})", width, height);
    if (r.packet == nullptr || current_pass() == nullptr) {
        Log.fatal("begin_offscreen called outside of an active recording frame");
    }
    if (r.offscreen) {
        finish_current_offscreen();
    } else {
        suspend_efb();
    }
    if (r.packet == nullptr) Log.fatal("start_offscreen called outside of an active recording frame");

    const OffscreenCacheKey key{width, height, webgpu::g_efbFormat, webgpu::g_graphicsConfig.depthFormat};
    if (const auto* hit = g_offscreenCache.find(key)) {
        r.offscreenColor = hit->value.color;
        r.offscreenDepth = hit->value.depth;
    } else {
        OffscreenCacheEntry entry;
        entry.color = create_target("Offscreen Color", width, height, key.colorFormat,
                                    wgpu::TextureUsage::RenderAttachment | wgpu::TextureUsage::TextureBinding |
                                        wgpu::TextureUsage::CopySrc | wgpu::TextureUsage::CopyDst);
        entry.depth = create_target("Offscreen Depth", width, height, key.depthFormat,
                                    wgpu::TextureUsage::RenderAttachment | wgpu::TextureUsage::TextureBinding);
        // Copied before the entry is moved into the cache below.
        r.offscreenColor = entry.color;
        r.offscreenDepth = entry.depth;
        // Kept by the recorder even when the cache refuses it for its size.
        insert_offscreen(key, std::move(entry),
                         calc_texture_size(key.colorFormat, width, height, 1) +
                             calc_texture_size(key.depthFormat, width, height, 1));
    }

    RenderPass pass;
    pass.label = "Offscreen";
    RenderPass::ColorAttachment& a = pass.colorAttachments[0];
    a.role = 0;
    a.format = r.offscreenColor.format;
    a.size = {width, height, 1};
    a.view = r.offscreenColor.view;
    // A cached target still holds what its last user drew, so colour is cleared here and depth
    // below.
    a.clear = true;
    pass.colorAttachmentCount = 1;
    pass.depthView = r.offscreenDepth.view;
    pass.depthFormat = r.offscreenDepth.format;
    pass.colorTexture = r.offscreenColor.texture;
    pass.colorSampledView = r.offscreenColor.view;
    pass.depthSampledView = r.offscreenDepth.view;
    pass.sampleCount = 1;
    pass.clearDepth = true;
    pass.depthClearValue = 0.0f;  // the far value of reversed depth
    pass.depthOps = true;
    pass.stencilOps = false;
    append_current(std::move(pass));
    r.offscreen = true;
    set_current_viewport({0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height), 0.0f, 1.0f},
                         {0, 0, static_cast<int32_t>(width), static_cast<int32_t>(height)});
    record_viewport_and_scissor();
}

// Finishes the offscreen pass and returns to the EFB: the suspended pass goes to the end of the
// list, or, if it had been enqueued, a new pass takes its place. The offscreen flag must still be
// set for finish_current_offscreen, so it is cleared only after that.
void end_offscreen() {
    if (RecorderObserver* o = recorder_observer()) o->end_offscreen();
    FrameRecorder& r = rec();
    finish_current_offscreen();
    if (r.packet == nullptr) Log.fatal("restore_efb called outside of an active recording frame");
    if (!r.offscreen) Log.fatal("restore_efb called without a suspended EFB pass");
    r.offscreen = false;
    FramePacket& packet = *r.packet;
    if (r.suspendedPass) {
        packet.passes.push_back(std::move(*r.suspendedPass));
        r.suspendedPass.reset();
    } else {
        RenderPass pass;
        pass.label = "EFB";
        set_efb_targets(pass);
        // The earlier EFB pass has been handed over with its own contents, so the new one has to
        // load them; a clear here would lose them.
        for (RenderPass::ColorAttachment& a : pass.colorAttachments) {
            a.loadOp = 0;
            a.clear = false;
        }
        pass.clearDepth = false;
        pass.commands.reserve(kCopyResumeCommands);
        packet.passes.push_back(std::move(pass));
    }
    r.currentPass = static_cast<uint32_t>(packet.passes.size() - 1);
    // Applied to both branches, so a pass that was suspended also takes up the EFB targets afresh.
    set_efb_targets(packet.passes.back());
    set_current_viewport(r.savedViewport, r.savedScissor);
    record_viewport_and_scissor();
}

// The forgiving way into begin_offscreen: what would be fatal there gives a warning and false
// here. It also refuses nesting, where begin_offscreen would end the active offscreen pass and
// replace it.
bool create_pass(uint32_t width, uint32_t height) {
    if (width == 0 || height == 0) {
        Log.warn("create_pass: invalid size {}x{}", width, height);
        return false;
    }
    drain_pending_commands();
    if (rec().packet == nullptr || current_pass() == nullptr) {
        Log.warn("create_pass: called outside an active render pass");
        return false;
    }
    if (rec().offscreen) {
        Log.warn("create_pass: an offscreen pass is already active (nesting is unsupported)");
        return false;
    }
    begin_offscreen(width, height);
    return true;
}

// Ends the current pass, with snapshots of the attachments asked for, and returns their textures.
// An offscreen pass gives way to the EFB; an EFB pass is continued by one that loads it.
// Attachments that cannot be supplied are left empty in targets and the call still returns true.
bool resolve_pass(const ResolveDesc& desc, ResolvedTargets& targets) {
    targets = ResolvedTargets{};
    drain_pending_commands();
    FrameRecorder& r = rec();
    // Read after the drain, so that it is the pass the drained commands leave current.
    RenderPass* pass = current_pass();
    if (pass == nullptr) {
        Log.warn("resolve_pass: called outside an active render pass");
        return false;
    }
    bool depth = desc.depth && tex_copy_conv::snapshot_depth_supported();
    if (desc.depth && !depth) Log.warn("resolve_pass: depth snapshots are unsupported on this device");
    const bool normal = desc.normal && pass->normalTexture;
    if (desc.normal && !r.offscreen && !webgpu::g_graphicsConfig.normalBufferEnabled && webgpu::g_hasCoreFeatures &&
        webgpu::g_graphicsConfig.msaaSamples == 1) {
        // Only notes the wish for a normal buffer: this call returns no normals, because the pass
        // has no normal texture yet.
        r.normalBufferRequested = true;
    }
    const uint32_t width = pass->size().width;
    const uint32_t height = pass->size().height;
    if (desc.color || depth || normal) {
        PassSnapshotPool& pool = g_passSnapshotPools[r.slot];
        if (pool.used == pool.entries.size()) pool.entries.emplace_back();
        PassSnapshotEntry& entry = pool.entries[pool.used++];
        if (desc.color && !fits(entry.color, width, height, webgpu::g_efbFormat)) {
            entry.color = create_target("Pass Snapshot Color", width, height, webgpu::g_efbFormat,
                                        wgpu::TextureUsage::TextureBinding | wgpu::TextureUsage::CopySrc |
                                            wgpu::TextureUsage::CopyDst);
        }
        if (depth && !fits(entry.depth, width, height, wgpu::TextureFormat::R32Float)) {
            // Depth is rendered into an R32Float colour target through its view, hence the
            // RenderAttachment usage; colour and normals are plain texture copies and need CopyDst
            // instead.
            entry.depth = create_target("Pass Snapshot Depth", width, height, wgpu::TextureFormat::R32Float,
                                        wgpu::TextureUsage::RenderAttachment | wgpu::TextureUsage::TextureBinding |
                                            wgpu::TextureUsage::CopySrc);
        }
        if (normal && !fits(entry.normal, width, height, wgpu::TextureFormat::RGB10A2Unorm)) {
            entry.normal = create_target("Pass Snapshot Normal", width, height, wgpu::TextureFormat::RGB10A2Unorm,
                                         wgpu::TextureUsage::TextureBinding | wgpu::TextureUsage::CopySrc |
                                             wgpu::TextureUsage::CopyDst);
        }
        if (desc.color) {
            pass->snapshotColor = entry.color.texture;
            targets.colorTexture = entry.color.texture;
            targets.colorView = entry.color.view;
            targets.colorFormat = entry.color.format;
        }
        if (depth) {
            pass->snapshotDepthView = entry.depth.view;
            targets.depthTexture = entry.depth.texture;
            targets.depthView = entry.depth.view;
        }
        if (normal) {
            pass->snapshotNormal = entry.normal.texture;
            targets.normalTexture = entry.normal.texture;
            targets.normalView = entry.normal.view;
        }
    }
    targets.width = width;
    targets.height = height;
    if (r.offscreen) {
        end_offscreen();
    } else {
        // With no snapshot to fill and nothing recorded, the pass need not run.
        if (!pass->has_consumer() && !pass->has_content()) pass->skip = true;
        seal_current_pass();
        resume_pass_loading(*pass);
    }
    return true;
}

// Copies src from the current pass into dst, then continues in a new pass with the requested
// clears applied. The copy's description is stored in the pass, so it has to be complete before
// the pass is sealed.
void resolve_pass_into(std::shared_ptr<TextureRef> dst, ClipRect src, bool clearColor, bool clearAlpha,
                       bool clearDepth, gx::Vec4 colour, float depth, GXTexFmt format, uint32_t pixelFormat,
                       ClipRect dstRect) {
    RenderPass* pass = current_pass();
    if (pass == nullptr) {
        Log.warn("resolve_pass_into: called outside an active render pass");
        return;
    }
    pass->efbCopy.destination = std::move(dst);
    pass->efbCopy.format = format;
    pass->efbCopy.pixelFormat = pixelFormat;
    pass->efbCopy.srcRect = src;
    pass->efbCopy.dstRect = dstRect;
    const auto w = static_cast<float>(pass->size().width);
    const auto h = static_cast<float>(pass->size().height);
    // The rectangle is given as fractions of the pass: {160, 120, 320, 240} on 640 x 480 becomes
    // {0.25, 0.25, 0.5, 0.5}. The padding brings 16 + 4 bytes up to 32, and the struct must keep
    // matching the shader's layout.
    struct CopyUniform {
        float rect[4];
        uint32_t opaqueAlpha;
        uint8_t pad[12];
    } uniform{{static_cast<float>(src.x) / w, static_cast<float>(src.y) / h, static_cast<float>(src.width) / w,
               static_cast<float>(src.height) / h},
              pixelFormat != 1 ? 1u : 0u,
              {}};
    static_assert(sizeof(CopyUniform) == 32);
    pass->efbCopy.uniform = push_uniform(reinterpret_cast<const uint8_t*>(&uniform), sizeof(uniform));
    seal_current_pass();
    resume_pass_after_copy(*pass, src, clearColor, clearAlpha, clearDepth, colour, depth);
}

// Copies src into the XFB texture at rowOffset, then splits the pass and clears as
// resolve_pass_into does. An xfbHeight of 0 means the texture is just as high as the copy and the
// offset is ignored.
void copy_disp(ClipRect src, bool clearColor, bool clearAlpha, bool clearDepth, gx::Vec4 colour, float depth,
               int32_t rowOffset, uint32_t xfbHeight) {
    RenderPass* pass = current_pass();
    if (pass == nullptr) {
        Log.warn("copy_disp: called outside an active render pass");
        return;
    }
    const auto w = static_cast<int32_t>(pass->size().width);
    const auto h = static_cast<int32_t>(pass->size().height);
    Clamped c = clamp_rect(src, w, h);
    if (xfbHeight != 0) {
        rowOffset = std::clamp<int32_t>(rowOffset, 0, static_cast<int32_t>(xfbHeight));
        // Cuts off rows that would run past the texture's end. With xfbHeight 480, rowOffset 400
        // and a source of 240 rows from y0 = 0, bottom becomes 80 and 80 rows are copied.
        c.bottom = std::min(c.bottom, static_cast<int32_t>(xfbHeight) - rowOffset + c.y0);
    } else {
        rowOffset = 0;
    }
    if (std::max(src.x, 0) < c.right && c.bottom > c.y0) {
        const int32_t width = c.right - c.x0;
        const int32_t height = c.bottom - c.y0;
        // Sizing by xfbHeight lets several copies fill one texture: two of 240 rows at offsets 0
        // and 240 both fit the same 480-row target. A change of width or format replaces it and
        // drops the rows already there.
        const uint32_t targetHeight = xfbHeight != 0 ? xfbHeight : static_cast<uint32_t>(height);
        const wgpu::TextureFormat format = pass->colorAttachments[0].format;
        if (!fits(g_xfb, static_cast<uint32_t>(width), targetHeight, format)) {
            g_xfb = create_target("XFB", static_cast<uint32_t>(width), targetHeight, format,
                                  wgpu::TextureUsage::TextureBinding | wgpu::TextureUsage::CopySrc |
                                      wgpu::TextureUsage::CopyDst);
        }
        pass->xfbCopy = {g_xfb.texture, {c.x0, c.y0, width, height}, static_cast<uint32_t>(rowOffset)};
    }
    seal_current_pass();
    // Takes the original src, so rows cut off by xfbHeight are cleared all the same, and an empty
    // copy still splits the pass.
    resume_pass_after_copy(*pass, src, clearColor, clearAlpha, clearDepth, colour, depth);
}

void clear_rect(ClipRect rect, bool clearColor, bool clearAlpha, bool clearDepth, gx::Vec4 colour, float depth) {
    // The clear draw sets its own viewport and scissor.
    if (push_clear_draw(rect, clearColor, clearAlpha, clearDepth, colour, depth)) record_viewport_and_scissor();
}

// Presents the current pass's colour on a secondary target, then continues the pass. Each target
// can be presented once a frame, and the primary one is refused because record_xfb_present handles
// it.
bool present_to(uint64_t target) {
    drain_pending_commands();
    FrameRecorder& r = rec();
    RenderPass* pass = current_pass();
    if (pass == nullptr) {
        Log.warn("present_to: called outside an active render pass");
        return false;
    }
    FramePacket& packet = *r.packet;
    if (target == xfb_target() || target == packet.efb.presentTarget.id) {
        Log.warn("present_to: the primary XFB is presented at frame end");
        return false;
    }
    for (const present::Request& request : packet.presents) {
        if (request.target.id == target) {
            Log.warn("present_to: target has already been presented this frame");
            return false;
        }
    }
    const present::TargetSnapshot snapshot = present::snapshot(target, false);
    if (!snapshot.state) {
        Log.warn("present_to: invalid or retired target");
        return false;
    }
    // The present reads this pass's texture, so the pass must run even if nothing else consumes
    // it.
    pass->kept = true;
    pass->skip = false;
    webgpu::TextureWithSampler source;
    source.texture = pass->colorTexture;
    source.view = pass->colorSampledView;
    source.size = {pass->size().width, pass->size().height, 1};
    source.format = pass->colorAttachments[0].format;
    // Sealing comes before record_present, which enqueues the resample operation: it has to follow
    // the pass whose colour it reads.
    seal_current_pass();
    packet.presents.push_back(record_present(snapshot, source, true, 1.0f));
    resume_pass_loading(*pass);
    return true;
}

// Enqueues a readback job at this point of the frame. With splitPass the job reads the current EFB
// pass, so a pass with content is sealed first and then continued; offscreen passes are refused.
// Without it the caller has made sure that what the job reads is already sealed.
bool push_readback_op(std::shared_ptr<readback::Job> job, bool splitPass) {
    FrameRecorder& r = rec();
    RenderPass* pass = current_pass();
    if (r.packet == nullptr || pass == nullptr || !job) return false;
    FramePacket& packet = *r.packet;
    if (splitPass) {
        if (r.offscreen) return false;
        job->depthView = pass->depthSampledView;
        job->colorView = pass->colorSampledView;
        if (pass->has_content()) {
            pass->skip = false;
            seal_current_pass();
            resume_pass_loading(*pass);
        }
    }
    packet.readbackTasks.push_back({std::move(job)});
    enqueue_op(packet, capture_frame_op(packet, FrameOpType::Readback,
                                        static_cast<uint32_t>(packet.readbackTasks.size() - 1)));
    return true;
}

namespace readback {

// Captures the current pass's colour, EFB or offscreen, for a readback stream. Returns false,
// leaving width and height untouched, for a bad stream, a zero size, a format other than the two
// 8-bit RGBA orders or a size beyond 32 bits.
bool capture_color(uint64_t stream, uint64_t userValue, uint32_t* width, uint32_t* height) {
    drain_pending_commands();
    FrameRecorder& r = rec();
    RenderPass* pass = current_pass();
    if (r.packet == nullptr || pass == nullptr || !valid_stream(stream) || !pass->colorTexture) return false;
    const uint32_t w = pass->size().width;
    const uint32_t h = pass->size().height;
    const wgpu::TextureFormat format = pass->colorAttachments[0].format;
    if (w == 0 || h == 0) return false;
    if (format != wgpu::TextureFormat::BGRA8Unorm && format != wgpu::TextureFormat::RGBA8Unorm) return false;
    // Widened to 64 bits before multiplying, so the check below sees the true size: 32768 x 32768
    // x 4 is 2^32 and would come out as 0 in 32 bits.
    const uint64_t bytes = uint64_t{w} * h * 4;
    if (bytes > UINT32_MAX) return false;
    std::shared_ptr<Job> job = create_job(stream, next_sequence(stream), JobKind::ColorCapture,
                                          {{userValue, 0, static_cast<uint32_t>(bytes)}}, static_cast<uint32_t>(bytes));
    job->sourceTexture = pass->colorTexture;
    job->width = w;
    job->height = h;
    // WebGPU requires the rows of a texture-to-buffer copy to be a multiple of 256 bytes: a width
    // of 100 gives 400, rounded up to 512, while 640 gives 2560 and stays.
    job->bytesPerRow = (w * 4 + 255) / 256 * 256;
    job->format = format;
    if (width != nullptr) *width = w;
    if (height != nullptr) *height = h;
    pass->kept = true;
    pass->skip = false;
    seal_current_pass();
    resume_pass_loading(*pass);
    // The pass was already split above, so no second split is asked for; asking would also make
    // the call fail for an offscreen pass.
    return push_readback_op(std::move(job), false);
}

}  // namespace readback

ReadbackCapture readback_capture() {
    const RenderPass* pass = current_pass();
    if (pass == nullptr) return {};
    return {true, rec().offscreen, pass->size().width, pass->size().height};
}

}  // namespace kiln::gfx
