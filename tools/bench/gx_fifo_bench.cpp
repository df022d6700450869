// The time of whole 2 MB frames through the gather pipe, the command FIFO and the cutter in a fresh process (the
// first frames included; the worst is wanted under 1 ms), then commands handed over per second, for large synthetic
// streams, all stored through the guest accessors as the translated code stores them. For developers; run by hand
// (CVN_BENCH_QUICK=1 for its smallest run).
#include "rt/guest_access.h"
#include "rt/hw/gx_fifo.h"
#include "rt/hw/hw.h"
#include "rt/memory.h"
#include "tools/bench/bench_size.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kFifo = 0x00400000;
constexpr uint32_t kFifoSize = 0x40000;  // 256 KiB, as the game's GX library uses
constexpr uint32_t kList = 0x00600000;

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

// A frame is written as the GX library's inlined calls write it: an opcode byte, then halves and words, each store
// of a size fixed where it is made. One writer makes the frames; it either counts their bytes or stores them.
struct Counter {
    uint32_t bytes = 0;
    void u8(uint32_t) { bytes += 1; }
    void u16(uint32_t) { bytes += 2; }
    void u32(uint32_t) { bytes += 4; }
};

// The stores as a translated GX writer makes them: lis r3,0xCC01, then each store at -0x8000(r3) through the
// accessor of its size, with the function's held memory state. The translation sets r3 in the same function, so
// the compiler knows the address, as it does there (the watch test stays).
struct Pipe {
    static constexpr uint32_t r3 = 0xCC010000;
    rt::Held m = rt::held();
    [[gnu::always_inline]] void u8(uint32_t v) { rt::wr8(m, rt::detail::NoSpill{}, r3, -0x8000, v); }
    [[gnu::always_inline]] void u16(uint32_t v) { rt::wr16(m, rt::detail::NoSpill{}, r3, -0x8000, v); }
    [[gnu::always_inline]] void u32(uint32_t v) { rt::wr32(m, rt::detail::NoSpill{}, r3, -0x8000, v); }
};

template <typename Out>
[[gnu::always_inline]] inline void cpLoad(Out& out, uint8_t reg, uint32_t v) {
    out.u8(0x08);
    out.u8(reg);
    out.u32(v);
}

template <typename Out>
[[gnu::always_inline]] inline void bpLoad(Out& out, uint8_t reg, uint32_t v) {
    out.u8(0x61);
    out.u32(uint32_t(reg) << 24 | (v & 0xFFFFFF));
}

// One frame's worth of a typical scene: vertex format set-up, per object a matrix load, a few BP loads and a strip
// of position, colour and texture-coordinate vertices (float, RGBA8, float ST: 24 bytes), and a display-list call;
// then GXFlush's NOPs, pad bytes of them.
template <typename Out>
void writeFrame(Out& to, int objects, int vertices, uint32_t pad) {
    Out out = to;  // a local, as a translated function holds its memory state
    cpLoad(out, 0x50, 1u << 9 | 1u << 13);
    cpLoad(out, 0x60, 1u);
    cpLoad(out, 0x70, 1u | 4u << 1 | 5u << 14 | 1u << 21 | 4u << 22);
    for (int o = 0; o < objects; ++o) {
        out.u8(0x10);
        out.u32(0x000B0000);  // 12 values at XF 0
        for (int i = 0; i < 12; ++i) out.u32(0x3F800000);
        for (int i = 0; i < 4; ++i) bpLoad(out, uint8_t(0x28 + i), uint32_t(o));
        out.u8(0x98);
        out.u16(uint32_t(vertices));
        for (int v = 0; v < vertices; ++v)
            for (int w = 0; w < 6; ++w) out.u32(0x3F000000 + uint32_t(v));
        if (o % 8 == 0) {
            out.u8(0x40);
            out.u32(kList);
            out.u32(64);
        }
    }
    for (uint32_t i = 0; i < pad; ++i) out.u8(0);
    to = out;
}

struct Frame {
    int objects;
    int vertices;
    uint32_t pad;    // GXFlush: the rest of the burst in NOPs
    uint32_t bytes;  // with the pad
};

// A counting run of the writer gives the frame's size, and so its pad, before any store is timed.
Frame frame(int objects, int vertices) {
    Counter c;
    writeFrame(c, objects, vertices, 0);
    const uint32_t pad = -c.bytes % 32;
    return {objects, vertices, pad, c.bytes + pad};
}

void storeAll(const Frame& f) {
    Pipe pipe;
    writeFrame(pipe, f.objects, f.vertices, f.pad);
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

// What one frame cost: wall and thread CPU time, and what the kernel did meanwhile.
struct FrameCost {
    double ms = 0;
    double cpuMs = 0;
    long faults = 0;       // minor page faults
    long preempted = 0;    // involuntary context switches
};

double threadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

rusage threadUsage() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u;
}

// Frames of about 2 MB of each kind, taken in turns as a game's scenes change, each timed whole.
void frameTimes() {
    constexpr uint32_t kFrameBytes = 2u << 20;
    const int framesPerKind = bench::sized(100, 2);
    constexpr double kGoalMs = 1.0;
    struct Kind {
        const char* name;
        Frame frame;
        std::vector<double> ms;
        std::vector<FrameCost> costs;
    };
    std::vector<Kind> kinds;
    for (const auto& [name, vertices] : {std::pair{"state-heavy, 3-vertex strips", 3},
                                         std::pair{"mixed, 32-vertex strips", 32},
                                         std::pair{"vertex-heavy, 1000-vertex strips", 1000},
                                         std::pair{"one draw of 65,000 vertices", 65000}}) {
        const uint32_t perObject = frame(1, vertices).bytes;
        const int objects = int(std::max<uint32_t>(1, kFrameBytes / perObject));
        kinds.push_back({name, frame(objects, vertices), {}, {}});
    }
    using Clock = std::chrono::steady_clock;
    for (int f = 0; f < framesPerKind; ++f) {
        for (Kind& k : kinds) {
            const rusage u0 = threadUsage();
            const double c0 = threadCpuMs();
            const auto t0 = Clock::now();
            storeAll(k.frame);
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            const double cpuMs = threadCpuMs() - c0;
            const rusage u1 = threadUsage();
            k.ms.push_back(ms);
            k.costs.push_back({ms, cpuMs, u1.ru_minflt - u0.ru_minflt, u1.ru_nivcsw - u0.ru_nivcsw});
        }
    }
    printf("%-36s %9s %9s %9s %9s %9s %9s\n", "frames of about 2 MB", "MB", "first ms", "median ms", "worst ms",
           "CPU med", "1st flts");
    double worst = 0;
    for (Kind& k : kinds) {
        const double first = k.ms[0];
        std::sort(k.ms.begin(), k.ms.end());
        worst = std::max(worst, k.ms.back());
        std::vector<double> cpu;
        for (const FrameCost& c : k.costs) cpu.push_back(c.cpuMs);
        std::sort(cpu.begin(), cpu.end());
        printf("%-36s %9.2f %9.3f %9.3f %9.3f %9.3f %9ld\n", k.name, double(k.frame.bytes) / 1e6, first,
               k.ms[k.ms.size() / 2], k.ms.back(), cpu[cpu.size() / 2], k.costs[0].faults);
    }
    // A frame the scheduler took the thread away from is long without costing more: its CPU time tells.
    FrameCost worstWall, worstCpu;
    int worstWallFrame = 0, worstCpuFrame = 0;
    long preemptedFrames = 0;
    for (const Kind& k : kinds) {
        for (size_t f = 0; f < k.costs.size(); ++f) {
            const FrameCost& c = k.costs[f];
            preemptedFrames += c.preempted > 0;
            if (c.ms >= worstWall.ms) {
                worstWall = c;
                worstWallFrame = int(f);
            }
            if (c.cpuMs >= worstCpu.cpuMs) {
                worstCpu = c;
                worstCpuFrame = int(f);
            }
        }
    }
    printf("the longest frame (number %d of its kind): %.3f ms, %.3f ms of CPU, %ld page faults, %ld times preempted\n",
           worstWallFrame + 1, worstWall.ms, worstWall.cpuMs, worstWall.faults, worstWall.preempted);
    printf("the costliest frame (number %d of its kind): %.3f ms of CPU, %ld page faults; %ld of %d frames preempted\n",
           worstCpuFrame + 1, worstCpu.cpuMs, worstCpu.faults, preemptedFrames, framesPerKind * int(kinds.size()));
    printf("worst frame of %d: %.3f ms (wanted: under %.0f ms): %s\n\n", framesPerKind * int(kinds.size()), worst,
           kGoalMs, worst < kGoalMs ? "met" : "NOT MET");
}

void handOver(benchmark::State& state, int objects, int vertices) {
    const Frame f = frame(objects, vertices);
    s_commands = 0;
    s_bytes = 0;
    for (auto _ : state) storeAll(f);
    state.counters["commands"] = benchmark::Counter(double(s_commands), benchmark::Counter::kIsRate);
    state.counters["bytes"] = benchmark::Counter(double(f.bytes) * double(state.iterations()),
                                                 benchmark::Counter::kIsRate);
    benchmark::DoNotOptimize(s_bytes);
}

}  // namespace

int main(int argc, char** argv) {
    if (!rt::memInit()) {
        fprintf(stderr, "could not reserve the guest address space\n");
        return 1;
    }
    rt::gxInit();  // the hardware set-up's part, as at the start of a run
    writeList();
    setUpFifo();
    rt::gxSetSink(countingSink);
    frameTimes();
    benchmark::RegisterBenchmark("state-heavy stream, 3-vertex strips", handOver, 2000, 3);
    benchmark::RegisterBenchmark("mixed stream, 32-vertex strips", handOver, 500, 32);
    benchmark::RegisterBenchmark("vertex-heavy stream, 1000-vertex strips", handOver, 20, 1000);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    printf("commands is GX commands handed to the sink per second, bytes the stream bytes per second\n");
    benchmark::Shutdown();
    return 0;
}
