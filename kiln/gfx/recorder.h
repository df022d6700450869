// The frame recorder: turns the layer's draws into an ordered series of render passes and arena bytes in the open
// frame's packet. A pass that closes ("sealed") becomes a frame operation handed to the render worker at once,
// which encodes it while recording goes on; texture copies, runtime encoder tasks and present resamples travel
// the same way, so the order of frame operations is the order of GPU work. Also what ends or splits a pass:
// offscreen passes, snapshots, EFB and display copies, clears and presents.
#pragma once

#include "kiln/gfx/present_target.h"
#include "kiln/gfx/readback.h"
#include "kiln/gfx/recorder_types.h"
#include "kiln/gfx/target_layout.h"
#include "kiln/gfx/texture_upload.h"
#include "kiln/gx/draw_types.h"
#include "kiln/texture/gx_formats.h"
#include "kiln/texture/texture.h"
#include "kiln/webgpu/gpu.h"
#include "kiln/webgpu/viewport.h"

#include <webgpu/webgpu_cpp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kiln::gfx {

inline constexpr uint32_t kInlinePayloadSize = 128;

// A draw record kept inline in a command: it must fit and be copied as bytes.
template <typename T>
concept InlinePayload = sizeof(T) <= kInlinePayloadSize && std::is_trivially_copyable_v<T>;

namespace detail {

struct FramePacket;
struct RenderPass;

inline constexpr uint32_t kNoPass = 0xFFFFFFFF;

enum class CommandType : uint32_t {
    SetViewport = 0,
    SetScissor = 1,
    Draw = 2,
    CustomDraw = 3,
    DebugMarker = 4,
};
std::string_view command_type_name(CommandType type);

using EncodeDrawFunction = void (*)(const void* payload, const wgpu::RenderPassEncoder& encoder,
                                    const RenderPass& pass);

struct Command {
    struct Draw {
        EncodeDrawFunction encode = nullptr;
        alignas(8) uint8_t payload[kInlinePayloadSize]{};
    };
    struct CustomDraw {
        uint64_t type = 0;
        uint32_t size = 0;
        alignas(8) uint8_t payload[kInlinePayloadSize]{};
    };
    union Data {
        Data() : draw{} {}
        webgpu::Viewport setViewport;
        ClipRect setScissor;
        Draw draw;
        CustomDraw customDraw;
    };

    CommandType type = CommandType::DebugMarker;
    Data data;
};

struct RenderPass {
    struct ColorAttachment {
        uint8_t role = 2;  // 0 EFB colour, 1 normal, 2 none
        wgpu::TextureFormat format = wgpu::TextureFormat::Undefined;
        wgpu::Extent3D size{0, 1, 1};
        wgpu::TextureView view;
        wgpu::TextureView resolveTarget;
        std::array<float, 4> clearColor{};
        uint32_t loadOp = 0;  // 0: the clear flag decides
        uint32_t storeOp = static_cast<uint32_t>(wgpu::StoreOp::Store);
        bool clear = true;
    };
    struct EfbCopy {
        std::shared_ptr<TextureRef> destination;
        GXTexFmt format = GX_TF_RGBA8;
        uint32_t pixelFormat = 1;  // GX_PF_RGBA6_Z24
        ClipRect srcRect;
        ClipRect dstRect;  // width or height below 1: the destination's full size
        Range uniform;
    };
    struct XfbCopy {
        wgpu::Texture destination;
        ClipRect srcRect;
        uint32_t rowOffset = 0;
    };

    std::string label;
    std::array<ColorAttachment, 8> colorAttachments{};
    uint32_t colorAttachmentCount = 0;
    wgpu::TextureView depthView;
    wgpu::TextureFormat depthFormat = wgpu::TextureFormat::Undefined;
    wgpu::Texture colorTexture;  // behind attachment 0: the source of every copy
    wgpu::TextureView colorSampledView;
    wgpu::TextureView depthSampledView;
    wgpu::Texture normalTexture;
    uint32_t sampleCount = 1;
    EfbCopy efbCopy;
    wgpu::Texture snapshotColor;
    wgpu::TextureView snapshotDepthView;
    wgpu::Texture snapshotNormal;
    XfbCopy xfbCopy;
    float depthClearValue = 1.0f;
    uint32_t depthLoadOp = 0;
    uint32_t depthStoreOp = static_cast<uint32_t>(wgpu::StoreOp::Store);
    uint32_t stencilLoadOp = 0;
    uint32_t stencilStoreOp = 0;
    uint32_t stencilClearValue = 0;
    std::vector<Command> commands;
    bool clearDepth = true;
    bool depthOps = true;
    bool stencilOps = false;
    bool hasDraws = false;
    bool skip = false;
    bool sealed = false;
    bool kept = false;  // presented or read back
    std::vector<tex_palette_conv::ConvRequest> paletteConversions;

    RenderPass() = default;
    RenderPass(RenderPass&&) = default;
    RenderPass& operator=(RenderPass&&) = default;
    RenderPass(const RenderPass&) = delete;
    RenderPass& operator=(const RenderPass&) = delete;

    bool has_consumer() const;
    bool has_content() const;
    wgpu::Extent3D size() const { return colorAttachments[0].size; }
};

struct EncoderTask {
    uint64_t type = 0;
    alignas(8) uint8_t payload[kInlinePayloadSize]{};
    uint32_t size = 0;
};

struct ResampleTask {
    webgpu::TextureWithSampler source;
    webgpu::TextureWithSampler target;
    Range uniform;
};

enum class FrameOpType : uint32_t {
    Pass = 0,
    TextureCopy = 1,
    EncoderTask = 2,
    Readback = 3,
    Resample = 4,
};

struct FrameOp {
    FrameOpType type = FrameOpType::Pass;
    uint32_t index = 0;
    RenderPass* pass = nullptr;
    TextureCopy* textureCopy = nullptr;
    EncoderTask* encoderTask = nullptr;
    ReadbackTask* readbackTask = nullptr;
    ResampleTask* resampleTask = nullptr;
    // Bytes written so far to each arena and to the upload staging area: the operation copies exactly these.
    uint32_t vertexMark = 0;
    uint32_t uniformMark = 0;
    uint32_t indexMark = 0;
    uint32_t storageMark = 0;
    uint32_t uploadMark = 0;
    uint64_t uploadCount = 0;
    std::vector<const TextureUpload*> uploads;

    bool has_element() const;
};

void prepare_recording();
void begin_recording(FramePacket& packet, uint64_t slot);
struct RecordedFrame {
    FramePacket* packet = nullptr;
    uint64_t slot = 0;
};
RecordedFrame end_recording();
void shutdown_recording();
void increment_merged_draw_count();

// The Draw command whose encode function is `encode`, recorded into the current pass.
void push_draw(EncodeDrawFunction encode, const void* payload, uint32_t size);
// The inline record of the current pass's last command when it is a Draw with this encode function.
void* last_draw_payload(EncodeDrawFunction encode);

webgpu::TextureWithSampler xfb_present_source();
void record_xfb_present(imgui::DrawData drawData, const wgpu::BindGroup& bindGroup, bool flag);

namespace testing {
webgpu::TextureWithSampler recorded_present_source(uint64_t target);
void suppress_render_worker(bool suppress);
// Opens recording on a packet of the caller's, without a device or a render worker: one EFB-shaped pass of that
// size (RGBA8 colour, 32-bit float depth) that nothing seals. close_frame forgets the packet and the counts.
void open_frame(FramePacket& packet, uint32_t width, uint32_t height);
void close_frame();
uint32_t merged_draw_count();
uint32_t dropped_draw_count();
void seed_offscreen_cache(uint32_t width, uint32_t height, wgpu::TextureFormat colorFormat,
                          wgpu::TextureFormat depthFormat);
struct OffscreenCacheStats {
    uint64_t bytes = 0;
    uint64_t entries = 0;
};
OffscreenCacheStats offscreen_cache_stats();
bool is_offscreen_cached(uint32_t width, uint32_t height, wgpu::TextureFormat colorFormat,
                         wgpu::TextureFormat depthFormat);
}  // namespace testing

}  // namespace detail

// Encodes the payload into the pass; one instance per payload type, each defined beside its render function.
template <InlinePayload T>
void encode_draw(const void* payload, const wgpu::RenderPassEncoder& encoder, const detail::RenderPass& pass);

template <InlinePayload T>
void push_draw_command(const T& data) {
    detail::push_draw(&encode_draw<T>, &data, sizeof(T));
}

template <InlinePayload T>
T* get_last_draw_command() {
    return static_cast<T*>(detail::last_draw_payload(&encode_draw<T>));
}

struct ColorPassDescriptor {
    const char* label = nullptr;
    wgpu::TextureView colorView;
    wgpu::TextureView resolveTarget;
    wgpu::TextureFormat colorFormat = wgpu::TextureFormat::Undefined;
    wgpu::TextureView depthView;
    wgpu::TextureFormat depthFormat = wgpu::TextureFormat::Undefined;
    wgpu::Extent3D size{0, 1, 1};
    uint32_t sampleCount = 1;
    wgpu::LoadOp colorLoadOp = wgpu::LoadOp::Clear;
    wgpu::StoreOp colorStoreOp = wgpu::StoreOp::Store;
    wgpu::Color clearColor{};
    bool depthEnabled = false;
    wgpu::LoadOp depthLoadOp = wgpu::LoadOp::Clear;
    wgpu::StoreOp depthStoreOp = wgpu::StoreOp::Store;
    float depthClearValue = 1.0f;
    bool stencilEnabled = false;
    wgpu::LoadOp stencilLoadOp = wgpu::LoadOp::Undefined;
    wgpu::StoreOp stencilStoreOp = wgpu::StoreOp::Undefined;
    uint32_t stencilClearValue = 0;
};

void begin_color_pass(const ColorPassDescriptor& desc);
void end_color_pass();
RenderTargetLayout get_render_target_layout();
bool has_normal_attachment();
void finish();
Range push_storage(const uint8_t* data, uint64_t size);
bool frame_has_room(uint64_t verts, uint64_t indices, uint64_t uniforms, uint64_t storage);
void note_dropped_draw();
bool push_custom_draw(uint64_t type, const void* payload, uint64_t size);
bool push_encoder_task(uint64_t type, const void* payload, uint64_t size);

struct ResolveDesc {
    bool color = false;
    bool depth = false;
    bool normal = false;
};

struct ResolvedTargets {
    wgpu::Texture colorTexture;
    wgpu::TextureView colorView;
    wgpu::Texture depthTexture;
    wgpu::TextureView depthView;
    wgpu::Texture normalTexture;
    wgpu::TextureView normalView;
    wgpu::TextureFormat colorFormat = wgpu::TextureFormat::Undefined;
    uint32_t width = 0;
    uint32_t height = 0;

    ResolvedTargets() = default;
    ResolvedTargets(ResolvedTargets&&) = default;
    ResolvedTargets& operator=(ResolvedTargets&&) = default;
    ResolvedTargets(const ResolvedTargets&) = delete;
    ResolvedTargets& operator=(const ResolvedTargets&) = delete;
};

bool create_pass(uint32_t width, uint32_t height);
bool resolve_pass(const ResolveDesc& desc, ResolvedTargets& targets);
void resolve_pass_into(std::shared_ptr<TextureRef> dst, ClipRect src, bool clearColor, bool clearAlpha,
                       bool clearDepth, gx::Vec4 colour, float depth, GXTexFmt format, uint32_t pixelFormat,
                       ClipRect dstRect);
void copy_disp(ClipRect src, bool clearColor, bool clearAlpha, bool clearDepth, gx::Vec4 colour, float depth,
               int32_t rowOffset, uint32_t xfbHeight);
void clear_rect(ClipRect rect, bool clearColor, bool clearAlpha, bool clearDepth, gx::Vec4 colour, float depth);
bool present_to(uint64_t target);

struct ReadbackCapture {
    bool valid = false;
    bool offscreen = false;
    uint32_t width = 0;
    uint32_t height = 0;
};
ReadbackCapture readback_capture();

// Whether a frame is being recorded.
bool frame_open();
// What the GX decoder calls. Outside a frame the pushes warn and return the empty Range, commands are dropped with
// a warning, and the render target is the window's frame buffer.
void set_viewport(const webgpu::Viewport& viewport);
void set_scissor(const ClipRect& rect);
void begin_offscreen(uint32_t width, uint32_t height);
void end_offscreen();
bool is_offscreen();
RenderTargetSize get_render_target_size();
Range push_verts(const uint8_t* data, uint64_t size, uint64_t alignment);
Range push_indices(const uint8_t* data, uint64_t size, uint64_t alignment);
Range push_uniform(const uint8_t* data, uint64_t size);
// Rounded up to the device's uniform offset alignment (the WebGPU default of 256 before there is a device).
uint32_t align_uniform(uint32_t size);
// Debug groups and markers are not recorded.
void push_debug_group(std::string name);
void pop_debug_group();
void insert_debug_marker(std::string text);

}  // namespace kiln::gfx
