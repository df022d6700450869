// Vertices per second through the GX draw path on one thread: large synthetic streams of quads with direct
// vertex data and with indexed positions and colours, decoded and recorded (index lists, merging, placement,
// depth-freeze capture, pipeline and uniform reuse). For developers; run by hand (build/tools/bench/draw_bench;
// CVN_BENCH_QUICK=1 for its smallest run).
#include "kiln/gfx/frame.h"
#include "kiln/gfx/recorder.h"
#include "kiln/gx/draw.h"
#include "kiln/gx/fifo.h"
#include "kiln/gx/gx.h"
#include "kiln/gx/pipeline.h"
#include "tools/bench/bench_size.h"

#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace gx = kiln::gx;

struct Stream {
    std::vector<uint8_t> bytes;
    uint64_t vertices = 0;

    void u8(uint8_t v) { bytes.push_back(v); }
    void u16(uint16_t v) { u8(uint8_t(v >> 8)), u8(uint8_t(v)); }
    void u32(uint32_t v) { u16(uint16_t(v >> 16)), u16(uint16_t(v)); }
    void u64(uint64_t v) { u32(uint32_t(v >> 32)), u32(uint32_t(v)); }
    void f32(float v) { u32(std::bit_cast<uint32_t>(v)); }
    void cp(uint8_t reg, uint32_t value) { u8(0x08), u8(reg), u32(value); }
    void bp(uint32_t reg, uint32_t value) { u8(0x61), u32((reg << 24) | (value & 0xFFFFFF)); }
};

constexpr uint32_t kQuadVertices = 64;

// Quads of 64 vertices; every eighth draw follows a blend change, so records are merged in runs of eight.
Stream make_stream(bool indexed, const std::vector<float>& positions, size_t targetBytes) {
    Stream s;
    if (indexed) {
        s.cp(0x50, (3u << 9) | (2u << 13));  // 16-bit position index, 8-bit colour index
        s.cp(0xB0, 12);
        s.cp(0xB2, 4);
        s.u8(0x50), s.u16(0x0010), s.u64(reinterpret_cast<uintptr_t>(positions.data())),
            s.u32(uint32_t(positions.size() * 4)), s.u8(1);
        s.u8(0x50), s.u16(0x0012), s.u64(reinterpret_cast<uintptr_t>(positions.data())), s.u32(256 * 4), s.u8(1);
    } else {
        s.cp(0x50, (1u << 9) | (1u << 13));
    }
    s.cp(0x70, 1 | (4 << 1) | (1 << 13) | (5 << 14));
    for (uint32_t i = 0; s.bytes.size() < targetBytes; ++i) {
        if (i % 8 == 0) s.bp(0x41, 0x4AC ^ (i & 0x10));
        s.u8(0x80);
        s.u16(kQuadVertices);
        for (uint32_t v = 0; v < kQuadVertices; ++v) {
            if (indexed) {
                s.u16(uint16_t((i * kQuadVertices + v) % (positions.size() / 3)));
                s.u8(uint8_t(v));
            } else {
                s.f32(float(v % 4) * 0.1f), s.f32(float(v / 4) * 0.1f), s.f32(0.5f);
                s.u32(0xFF8040FF);
            }
        }
        s.vertices += kQuadVertices;
    }
    return s;
}

double vertices_per_second(const Stream& s, int passes) {
    double seconds = 0;
    for (int p = 0; p < passes; ++p) {
        kiln::gfx::detail::FramePacket packet;  // a fresh frame's arenas
        kiln::gfx::detail::testing::open_frame(packet, 1920, 1080);
        gx::fifo::clear_draw_cache();
        const Clock::time_point start = Clock::now();
        for (size_t at = 0; at < s.bytes.size();) {
            at += gx::fifo::process(s.bytes.data() + at, uint32_t(s.bytes.size() - at)) & 0xFFFFFFFFu;
        }
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        kiln::gfx::detail::testing::close_frame();
    }
    return double(s.vertices) * passes / seconds;
}

}  // namespace

int main() {
    std::vector<float> positions(3 * 60000);
    for (size_t i = 0; i < positions.size(); ++i) positions[i] = float(i % 97) * 0.01f;
    gx::reset_state();
    const size_t bytes = bench::sized<size_t>(8u << 20, 64u << 10);
    const int passes = bench::sized(10, 1);
    const Stream direct = make_stream(false, positions, bytes);
    const Stream indexed = make_stream(true, positions, bytes);
    std::printf("draw path, direct vertices (16 bytes each): %.1f M vertices/s\n",
                vertices_per_second(direct, passes) / 1e6);
    gx::reset_state();
    std::printf("draw path, indexed vertices (3 bytes each): %.1f M vertices/s\n",
                vertices_per_second(indexed, passes) / 1e6);
    return 0;
}
