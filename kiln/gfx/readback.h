// Readback: GPU results brought back to the CPU without stalling a frame. A consumer opens a stream; each capture
// becomes a job that travels with the frame, is encoded by the render worker into a mappable staging buffer,
// mapped after the frame's submission and published as the stream's latest packet. Only the newest result per
// stream survives: one that arrives after a newer one is dropped.
#pragma once

#include "kiln/gfx/recorder_types.h"

#include <webgpu/webgpu_cpp.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace kiln::gfx {

struct TextureRef;

namespace detail {
struct FramePacket;
}  // namespace detail

namespace readback {

struct Output {
    uint64_t key = 0;
    uint32_t offset = 0;  // into the packet's data
    uint32_t size = 0;
};

// Immutable once published; readers copy out of it without the stream lock.
struct Packet {
    uint64_t stream = 0;
    uint64_t sequence = 0;
    std::chrono::steady_clock::time_point captureTime;
    std::vector<Output> outputs;  // sorted by key
    std::vector<uint8_t> data;
    uint32_t width = 0;  // colour captures only
    uint32_t height = 0;

    const Output* find(uint64_t key) const;
};

enum class JobKind : uint8_t {
    EfbGather = 0,
    CopyPack = 1,
    ColorCapture = 2,
};

struct CopySource {
    std::shared_ptr<TextureRef> texture;
    Range uniform;  // its CopyPackParams
    uint32_t wordCount = 0;
};

struct Job {
    std::shared_ptr<Packet> packet;
    JobKind kind = JobKind::EfbGather;
    uint32_t byteSize = 0;
    // Colour capture.
    wgpu::Texture sourceTexture;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bytesPerRow = 0;
    wgpu::TextureFormat format = wgpu::TextureFormat::Undefined;
    // EFB gather: the views are set when the job is recorded.
    wgpu::TextureView depthView;
    wgpu::TextureView colorView;
    Range storage;
    Range uniform;
    uint32_t wordCount = 0;
    // Copy pack.
    std::vector<CopySource> copySources;
    // Between encoding and mapping.
    wgpu::Buffer staging;
    uint64_t stagingSize = 0;

    Job() = default;
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    // A staging buffer still held goes back to the pool.
    ~Job();
};

void initialize();
void shutdown();
bool supported();
void set_supported(bool on);

// Ids are (generation << 32) | (slot + 1); 0 is never valid.
uint64_t create_stream();
void destroy_stream(uint64_t id);
bool valid_stream(uint64_t id);
// The sequence of the next capture, advancing it; 0 for an invalid id.
uint64_t next_sequence(uint64_t id);
std::shared_ptr<const Packet> latest(uint64_t id);

std::shared_ptr<Job> create_job(uint64_t stream, uint64_t sequence, JobKind kind, std::vector<Output> outputs,
                                uint32_t byteSize);
void complete_job(Job& job, std::span<const uint8_t> bytes);
void fail_job(Job& job, std::string_view reason);
void publish_job(Job& job);

// Rows packed at width x 4 bytes; with swapBgra the first and third byte of each pixel change places.
void copy_color_rows(uint8_t* dst, const uint8_t* src, uint64_t width, uint64_t rows, uint64_t sourceStride,
                     bool swapBgra);
void copy_bgra_to_rgba(uint8_t* dst, const uint8_t* src, uint64_t pixels);

// How the copy pack pass lays out a GX texture format.
struct FormatInfo {
    uint32_t family = 0;    // 0 4 bits a pixel, 1 8 bits, 2 16 bits, 3 32 bits
    uint32_t encoding = 0;  // 0 red, 1 nibble, 2 nibble pair alpha-red, 3 pair alpha-red, 4 RGB565, 5 RGB5A3, 6 RGBA8
    uint32_t tileWidth = 0;
    uint32_t tileHeight = 0;
    uint32_t tileBytes = 0;
    bool quantisable = false;  // RGBA6 quantisation may apply
    bool supported = false;
};
FormatInfo format_info(uint32_t gxTextureFormat);

struct CopyPackParams {
    uint32_t family = 0;
    uint32_t encoding = 0;
    uint32_t tileWidth = 0;
    uint32_t tileHeight = 0;
    uint32_t tileBytes = 0;
    uint32_t tilesPerRow = 0;
    uint32_t width = 0;  // the logical copy size
    uint32_t height = 0;
    uint32_t sourceWidth = 0;  // the copy texture's size
    uint32_t sourceHeight = 0;
    uint32_t wordCount = 0;
    uint32_t outputWord = 0;
    uint32_t quantise = 0;
    uint32_t pad[3]{};
};
static_assert(sizeof(CopyPackParams) == 64);

struct GatherRequest {
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t width = 1;
    uint32_t height = 1;
    uint32_t outputWord = 0;
    uint32_t color = 0;  // 0 depth, 1 colour
    uint32_t alphaMode = 0;
    uint32_t pixelFormat = 0;
};
static_assert(sizeof(GatherRequest) == 32);

struct GatherParams {
    uint32_t requestCount = 0;
    uint32_t totalWords = 0;
    uint32_t pad0[2]{};
    uint32_t numeratorX = 1;
    uint32_t denominatorX = 1;
    uint32_t numeratorY = 1;
    uint32_t denominatorY = 1;
    uint32_t targetWidth = 0;
    uint32_t targetHeight = 0;
    uint32_t pad1[2]{};
};
static_assert(sizeof(GatherParams) == 48);

// Queues a readback of the current pass's colour target; width and height may be null.
bool capture_color(uint64_t stream, uint64_t userValue, uint32_t* width, uint32_t* height);

namespace gpu {

void initialize();
void shutdown();
void encode_job(const wgpu::CommandEncoder& encoder, detail::FramePacket& packet, const std::shared_ptr<Job>& job);
void release_buffer(wgpu::Buffer buffer, uint64_t size);
// The smallest power of two at least max(bytes, 256).
uint64_t staging_size(uint64_t bytes);

struct DispatchShape {
    uint32_t x = 1;
    uint32_t y = 1;
    uint32_t z = 1;
};
// Workgroups of 64 words; x at most 65535, the rest in y.
DispatchShape dispatch_shape(uint32_t words);

void initialize_efb_gather();
void shutdown_efb_gather();
void encode_efb_gather(const wgpu::CommandEncoder& encoder, const Job& job, const wgpu::Buffer& output);
void initialize_copy_pack();
void shutdown_copy_pack();
void encode_copy_pack(const wgpu::CommandEncoder& encoder, const Job& job, const wgpu::Buffer& output);

namespace testing {
struct PoolStats {
    uint64_t bytes = 0;
    uint64_t entries = 0;
};
PoolStats pool_stats();
// Forces the plain pixel routine instead of the SSSE3 one (or back).
void force_plain_rows(bool plain);
}  // namespace testing

}  // namespace gpu
}  // namespace readback

namespace detail {
struct ReadbackTask {
    std::shared_ptr<readback::Job> job;
};
}  // namespace detail

// Queues a readback job as a frame operation; with splitPass the job reads the current pass's EFB views.
bool push_readback_op(std::shared_ptr<readback::Job> job, bool splitPass);

}  // namespace kiln::gfx
