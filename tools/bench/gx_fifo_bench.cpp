// Commands handed over per second by the gather pipe, the command FIFO and the cutter, for large synthetic
// streams written through the register dispatch as the translated code writes them. For developers; run by hand.
#include "rt/hw/gx_fifo.h"
#include "rt/hw/hw.h"
#include "rt/memory.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kFifo = 0x00400000;
constexpr uint32_t kFifoSize = 0x40000;  // 256 KiB, as the game's GX library uses
constexpr uint32_t kList = 0x00600000;
constexpr uint32_t kPipe = 0xCC008000;

uint64_t s_commands = 0;
uint64_t s_bytes = 0;

void countingSink(const uint8_t*, uint32_t length) {
    ++s_commands;
    s_bytes += length;
}

void cpWrite32(uint32_t reg, uint32_t v) {
    rt::ioWrite(0xCC000000 + reg, v & 0xFFFF, 2);
    rt::ioWrite(0xCC000000 + reg + 2, v >> 16, 2);
}

void setUpFifo() {
    rt::ioWrite(0xCC00300C, kFifo, 4);
    rt::ioWrite(0xCC003010, kFifo + kFifoSize - 32, 4);
    rt::ioWrite(0xCC003014, kFifo, 4);
    cpWrite32(0x20, kFifo);
    cpWrite32(0x24, kFifo + kFifoSize - 32);
    cpWrite32(0x28, kFifoSize - 0x4000);
    cpWrite32(0x2C, kFifoSize / 2);
    cpWrite32(0x38, kFifo);
    cpWrite32(0x34, kFifo);
    rt::ioWrite(0xCC000002, 0x11, 2);  // read enable and link
}

// The stream as the stores the GX library makes: an opcode byte, then halves and words.
struct Store {
    uint32_t value;
    int size;
};

struct Stream {
    std::vector<Store> stores;
    uint32_t bytes = 0;
    void u8(uint32_t v) { put(v, 1); }
    void u16(uint32_t v) { put(v, 2); }
    void u32(uint32_t v) { put(v, 4); }
    void put(uint32_t v, int size) {
        stores.push_back({v, size});
        bytes += uint32_t(size);
    }
    void cpLoad(uint8_t reg, uint32_t v) {
        u8(0x08);
        u8(reg);
        u32(v);
    }
    void bpLoad(uint8_t reg, uint32_t v) {
        u8(0x61);
        u32(uint32_t(reg) << 24 | (v & 0xFFFFFF));
    }
};

// One frame's worth of a typical scene: vertex format set-up, per object a matrix load, a few BP loads and a strip
// of position, colour and texture-coordinate vertices (float, RGBA8, float ST: 24 bytes), and a display-list call.
Stream frameStream(int objects, int vertices) {
    Stream s;
    s.cpLoad(0x50, 1u << 9 | 1u << 13);
    s.cpLoad(0x60, 1u);
    s.cpLoad(0x70, 1u | 4u << 1 | 5u << 14 | 1u << 21 | 4u << 22);
    for (int o = 0; o < objects; ++o) {
        s.u8(0x10);
        s.u32(0x000B0000);  // 12 values at XF 0
        for (int i = 0; i < 12; ++i) s.u32(0x3F800000);
        for (int i = 0; i < 4; ++i) s.bpLoad(uint8_t(0x28 + i), uint32_t(o));
        s.u8(0x98);
        s.u16(uint32_t(vertices));
        for (int v = 0; v < vertices; ++v)
            for (int w = 0; w < 6; ++w) s.u32(0x3F000000 + uint32_t(v));
        if (o % 8 == 0) {
            s.u8(0x40);
            s.u32(kList);
            s.u32(64);
        }
    }
    // GXFlush: the rest of the burst in NOPs.
    while (s.bytes % 32) s.u8(0);
    return s;
}

// The display list the streams call: eight BP loads and padding.
void writeList() {
    uint8_t* p = rt::physPtr(kList, 64);
    memset(p, 0, 64);
    for (int i = 0; i < 8; ++i) {
        p[i * 5] = 0x61;
        p[i * 5 + 1] = uint8_t(0x40 + i);
    }
}

void handOver(benchmark::State& state, int objects, int vertices) {
    const Stream s = frameStream(objects, vertices);
    s_commands = 0;
    s_bytes = 0;
    for (auto _ : state) {
        for (const Store& st : s.stores) rt::ioWrite(kPipe, st.value, st.size);
    }
    state.counters["commands"] = benchmark::Counter(double(s_commands), benchmark::Counter::kIsRate);
    state.counters["bytes"] = benchmark::Counter(double(s.bytes) * double(state.iterations()),
                                                 benchmark::Counter::kIsRate);
    benchmark::DoNotOptimize(s_bytes);
}

}  // namespace

int main(int argc, char** argv) {
    if (!rt::memInit()) {
        fprintf(stderr, "could not reserve the guest address space\n");
        return 1;
    }
    writeList();
    setUpFifo();
    rt::gxSetSink(countingSink);
    benchmark::RegisterBenchmark("state-heavy stream, 3-vertex strips", handOver, 2000, 3);
    benchmark::RegisterBenchmark("mixed stream, 32-vertex strips", handOver, 500, 32);
    benchmark::RegisterBenchmark("vertex-heavy stream, 1000-vertex strips", handOver, 20, 1000);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    printf("commands is GX commands handed to the sink per second, bytes the stream bytes per second\n");
    benchmark::Shutdown();
    return 0;
}
