// Decode speed of the GX command stream: commands per second over a large synthetic stream, and the time of one
// frame's worth (2 MB) through the host FIFO in each processing mode. For developers; run by hand.
#include "kiln/gfx/frame.h"
#include "kiln/gfx/gpu.h"
#include "kiln/gfx/recorder.h"
#include "kiln/gx/fifo.h"
#include "kiln/gx/gx.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace fifo = kiln::gx::fifo;

struct Stream {
    std::vector<uint8_t> bytes;
    uint64_t commands = 0;
    std::vector<size_t> batchEnds;  // command boundaries at which a writer may publish

    void u8(uint8_t v) { bytes.push_back(v); }
    void u16(uint16_t v) { u8(uint8_t(v >> 8)), u8(uint8_t(v)); }
    void u32(uint32_t v) { u16(uint16_t(v >> 16)), u16(uint16_t(v)); }
    void bp(uint32_t reg, uint32_t value) {
        u8(0x61);
        u32((reg << 24) | (value & 0xFFFFFF));
        ++commands;
    }
    void cp(uint8_t reg, uint32_t value) {
        u8(0x08);
        u8(reg);
        u32(value);
        ++commands;
    }
};

// A frame-like mix: TEV and blend state, a matrix index, a position matrix, a draw offset and a 24-vertex draw
// of float positions with colours, repeated with changing values so that no write is dropped as unchanged.
Stream make_stream(size_t targetBytes) {
    Stream s;
    s.cp(0x50, (1 << 9) | (1 << 13));
    s.cp(0x70, 1 | (4 << 1) | (1 << 13) | (5 << 14));
    const std::vector<uint8_t> vertices(24 * 16, 0x3F);
    for (uint32_t i = 0; s.bytes.size() < targetBytes; ++i) {
        s.bp(0xC0 + 2 * (i % 8), 0x8FA1F ^ i);
        s.bp(0xC1 + 2 * (i % 8), 0x8FFF0 ^ i);
        s.bp(0x28 + (i % 8), 0x3C0 | (i & 7));
        s.bp(0xE0 + (i % 8), i & 0x7FF);
        s.bp(0x41, 0x4AC ^ (i & 0x100));
        s.bp(0x40, 0x17 ^ (i & 1));
        s.cp(0x30, (i % 10) * 3);
        s.u8(0x10);
        s.u32((11u << 16) | ((i % 10) * 12));
        for (uint32_t w = 0; w < 12; ++w) s.u32(std::bit_cast<uint32_t>(float(i + w)));
        ++s.commands;
        s.u8(0x50);
        s.u16(0x003E);
        s.u8(1);
        s.u32(std::bit_cast<uint32_t>(float(i)));
        s.u32(0);
        ++s.commands;
        s.u8(0x90);
        s.u16(24);
        s.bytes.insert(s.bytes.end(), vertices.begin(), vertices.end());
        ++s.commands;
        s.batchEnds.push_back(s.bytes.size());
    }
    return s;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Draws are recorded into a frame of the bench's own, opened without a device (outside a frame they would only be
// dropped). Its arenas lie over one buffer of the staging buffers' layout, made once, as the frame driver lays them
// over a staging buffer it reuses.
uint8_t* staging() {
    static std::vector<uint8_t> s_staging(kiln::gfx::detail::kStagingBufferSize);
    return s_staging.data();
}

kiln::ByteBuffer arenaOver(const kiln::gfx::detail::StagingRegion& region) {
    return kiln::ByteBuffer(staging() + region.offset, region.size);
}

struct OpenFrame {
    kiln::gfx::detail::FramePacket packet;
    OpenFrame() {
        namespace d = kiln::gfx::detail;
        packet.vertices = arenaOver(d::kStagingVertices);
        packet.uniforms = arenaOver(d::kStagingUniforms);
        packet.indices = arenaOver(d::kStagingIndices);
        packet.storage = arenaOver(d::kStagingStorage);
        packet.uploads = arenaOver(d::kStagingUploads);
        d::testing::open_frame(packet, 640, 528);
        fifo::clear_draw_cache();
    }
    ~OpenFrame() { kiln::gfx::detail::testing::close_frame(); }
    OpenFrame(const OpenFrame&) = delete;
    OpenFrame& operator=(const OpenFrame&) = delete;
};

// The stream is cut into frames of about 2 MB at batch ends, so that no frame's arenas fill and drop draws.
void decode_directly(const Stream& s, int passes) {
    constexpr size_t kFrameBytes = 2u << 20;
    double t = 0;
    for (int p = 0; p < passes; ++p) {
        size_t at = 0;
        for (size_t b = 0; b < s.batchEnds.size(); ++b) {
            const size_t end = s.batchEnds[b];  // the last is the stream's end
            if (end - at < kFrameBytes && b + 1 < s.batchEnds.size()) continue;
            OpenFrame frame;
            const Clock::time_point start = Clock::now();
            while (at < end) at += fifo::process(s.bytes.data() + at, uint32_t(end - at)) & 0xFFFFFFFFu;
            t += seconds_since(start);
        }
    }
    std::printf("decode: %.1f MB stream, %llu commands, %d passes: %.1f M commands/s, %.0f MB/s\n",
                double(s.bytes.size()) / 1e6, static_cast<unsigned long long>(s.commands), passes,
                double(s.commands) * passes / t / 1e6, double(s.bytes.size()) * passes / t / 1e6);
}

// One frame: appended through the writer protocol batch by batch, published about every 64 KiB as a writer does
// after draws, then drained.
void frames_through_fifo(const Stream& frame, fifo::ProcessingMode mode, const char* name) {
    fifo::init(mode);
    constexpr int kFrames = 200;
    std::vector<double> times;
    for (int f = 0; f < kFrames; ++f) {
        OpenFrame open;
        const Clock::time_point start = Clock::now();
        fifo::begin_frame();
        size_t written = 0;
        size_t published = 0;
        for (const size_t end : frame.batchEnds) {
            fifo::write_data(frame.bytes.data() + written, uint32_t(end - written));
            written = end;
            if (written - published >= 65536) {
                fifo::publish();
                published = written;
            }
        }
        fifo::drain();
        fifo::end_frame();
        times.push_back(seconds_since(start));
    }
    std::sort(times.begin(), times.end());
    std::printf("frame of %.2f MB (%llu commands), %s: median %.0f us, best %.0f us, worst %.0f us\n",
                double(frame.bytes.size()) / 1e6, static_cast<unsigned long long>(frame.commands), name,
                times[times.size() / 2] * 1e6, times.front() * 1e6, times.back() * 1e6);
    fifo::shutdown();
}

}  // namespace

int main() {
    fifo::init(fifo::ProcessingMode::Deferred);
    decode_directly(make_stream(64u << 20), 3);
    const Stream frame = make_stream(2u << 20);
    frames_through_fifo(frame, fifo::ProcessingMode::Deferred, "deferred (drained at the end)");
    frames_through_fifo(frame, fifo::ProcessingMode::Inline, "inline");
    frames_through_fifo(frame, fifo::ProcessingMode::Threaded, "threaded (drain waits for the processor)");
    return 0;
}
