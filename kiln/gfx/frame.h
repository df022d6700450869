// The frame driver: cuts the layer's work into frames. A frame takes one of two frame packets and one of five
// mapped staging buffers on the game thread, is recorded, and is handed to the render worker, which submits,
// presents and gives packet and staging buffer back. While the worker finishes frame N the game records frame
// N+1; a third frame start waits for frame N, which is how a slow GPU or present holds the game back. Also the
// registries of runtime draw and encoder-task types, the frame counters and the frames-per-second measure.
#pragma once

#include "kiln/core/byte_buffer.h"
#include "kiln/gfx/present_target.h"
#include "kiln/gfx/efb.h"
#include "kiln/gfx/recorder.h"
#include "kiln/gfx/target_layout.h"
#include "kiln/gfx/texture_upload.h"

#include <webgpu/webgpu_cpp.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

namespace kiln::gfx {

struct DrawContext;
struct EncoderTaskContext;
struct EncoderTaskCompletionContext;

using DrawCallback = void (*)(const DrawContext& context, const wgpu::RenderPassEncoder& pass, const void* payload,
                              uint32_t payloadSize, void* user);
using EncoderTaskCallback = void (*)(const EncoderTaskContext& context, const wgpu::CommandEncoder& encoder,
                                     const void* payload, uint32_t payloadSize, void* user);
using EncoderTaskCompletionCallback = void (*)(const EncoderTaskCompletionContext& context, const void* payload,
                                               uint32_t payloadSize, void* user);

// A draw type the runtime records with push_custom_draw; the callback runs on the render worker.
struct DrawTypeDescriptor {
    const char* name = nullptr;
    DrawCallback draw = nullptr;
    void* userData = nullptr;
};

struct EncoderTaskDescriptor {
    const char* name = nullptr;
    EncoderTaskCallback encode = nullptr;
    void* userData = nullptr;
    EncoderTaskCompletionCallback completion = nullptr;  // after the frame's submission, when set
};

using AfterSubmitCallbacks = std::vector<std::function<void()>>;
// Runs on the render worker: finishes the frame's encoder, submits it and runs the callbacks in order.
using SubmitFunction = std::function<void(wgpu::CommandEncoder&, AfterSubmitCallbacks)>;

namespace detail {

// Everything one frame carries from recording to submission; two exist and are reused forever.
struct FramePacket {
    efb::State efb;
    std::deque<RenderPass> passes;
    std::deque<TextureCopy> textureCopies;
    std::deque<EncoderTask> encoderTasks;
    std::deque<ReadbackTask> readbackTasks;
    std::deque<ResampleTask> resampleTasks;
    std::vector<present::Request> presents;  // shown in order at the frame's end
    std::deque<FrameOp> ops;                 // the order of GPU work
    std::deque<TextureUpload> textureUploads;
    // Over the frame's staging buffer, never owning it.
    ByteBuffer vertices;
    ByteBuffer uniforms;
    ByteBuffer indices;
    ByteBuffer storage;
    ByteBuffer uploads;
    wgpu::CommandEncoder encoder;  // made by the worker when the frame's begin item runs
    AfterSubmitCallbacks afterSubmit;
    uint64_t frameId = 0;
    uint32_t frameIndex = 0;
    uint64_t stagingIndex = 0;
    struct Progress {
        uint32_t vertexBytes = 0;
        uint32_t uniformBytes = 0;
        uint32_t indexBytes = 0;
        uint32_t storageBytes = 0;
        uint32_t uploadBytes = 0;
        uint64_t uploads = 0;
    } copied;  // how much of each arena the GPU copies have taken so far
    struct Stats {
        uint32_t draws = 0;
        uint32_t mergedDraws = 0;
        uint32_t vertexBytes = 0;
        uint32_t uniformBytes = 0;
        uint32_t indexBytes = 0;
        uint32_t storageBytes = 0;
        uint32_t textureUploadBytes = 0;
    } stats;  // filled when recording ends
};

FramePacket& frame_packet(uint64_t slot);
// The packet of the frame open on the game thread (between begin_frame and end_frame), else null.
FramePacket* open_packet();

struct RuntimeDrawType {
    DrawCallback draw = nullptr;
    void* userData = nullptr;
    bool found = false;
};
RuntimeDrawType find_runtime_draw_type(uint64_t id);

struct RuntimeEncoderTaskType {
    EncoderTaskCallback encode = nullptr;
    void* userData = nullptr;
    EncoderTaskCompletionCallback completion = nullptr;
    bool found = false;
};
RuntimeEncoderTaskType find_runtime_encoder_task_type(uint64_t id);
using SteadyTime = std::chrono::steady_clock::time_point;
void after_present(SteadyTime now);
float calculate_fps(SteadyTime now);

}  // namespace detail

// False when no staging buffer could be mapped: the frame is declined and nothing changed.
bool begin_frame();
void end_frame(SubmitFunction submit);
// Frames ended since the graphics start-up; 0xFFFFFFFF outside it.
uint32_t current_frame();
// Both wait until the render worker has finished everything queued.
void synchronize();
void gpu_synchronize();
// After each successful present of the main target.
void after_present();
float calculate_fps();

// Ids are (generation << 32) | slot, so an id of a removed type never matches again; 0 means none.
uint64_t register_draw_type(const DrawTypeDescriptor& descriptor);
void unregister_draw_type(uint64_t id);
uint64_t register_encoder_task_type(const EncoderTaskDescriptor& descriptor);
void unregister_encoder_task_type(uint64_t id);

}  // namespace kiln::gfx
