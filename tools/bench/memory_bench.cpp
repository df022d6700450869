// Cost of a guest load or store through the inline accessors (MEM1, its mirror, the virtual window's cached
// page tables), of a page crossing and of a page-table walk, in ns per access. For developers; run by hand.
#include "rt/cpu.h"
#include "rt/memory.h"
#include "rt/threads.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kWords = 4096;  // 16 KiB per pass: the data stays in the first cache levels
constexpr uint32_t kHtab = 0x01000000;
constexpr uint32_t kVsid = 0x000123;
constexpr uint32_t kWindow = 0x7E100000;
constexpr uint32_t kFrames = 0x00800000;

void putBe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Maps the window pages behind kWindow to MEM1 frames through a guest page table, as changed and writable.
void mapWindow(uint32_t pages) {
    memset(rt::physPtr(kHtab, 0x10000), 0, 0x10000);
    rt::vmSetSdr1(kHtab);
    rt::mtsr(rt::curCtx(), 7, kVsid);
    for (uint32_t i = 0; i < pages; ++i) {
        const uint32_t ea = kWindow + i * 0x1000;
        const uint32_t hash = kVsid ^ ((ea >> 12) & 0xFFFF);
        uint8_t* pte = rt::physPtr(kHtab | (hash & 0x3FF) << 6, 8);
        putBe32(pte, 0x80000000 | kVsid << 7 | ((ea >> 22) & 0x3F));
        putBe32(pte + 4, (kFrames + i * 0x1000) | 0x180 | 2);
    }
}

void setNsPerAccess(benchmark::State& state, double accessesPerIteration) {
    state.counters["per_access"] = benchmark::Counter(double(state.iterations()) * accessesPerIteration,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void loads(benchmark::State& state, uint32_t base) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < kWords; ++i) sum += rt::rd32(base + 4 * i);  // fills the page tables once
    for (auto _ : state) {
        for (uint32_t i = 0; i < kWords; ++i) sum += rt::rd32(base + 4 * i);
        benchmark::DoNotOptimize(sum);
    }
    setNsPerAccess(state, kWords);
}

void stores(benchmark::State& state, uint32_t base) {
    for (uint32_t i = 0; i < kWords; ++i) rt::wr32(base + 4 * i, i);
    for (auto _ : state) {
        for (uint32_t i = 0; i < kWords; ++i) rt::wr32(base + 4 * i, i);
        benchmark::ClobberMemory();
    }
    setNsPerAccess(state, kWords);
}

// The same loop on plain host memory: what the guest rule adds is the difference.
void hostLoads(benchmark::State& state) {
    std::vector<uint32_t> host(kWords, 0x01020304);
    uint32_t sum = 0;
    for (auto _ : state) {
        for (uint32_t i = 0; i < kWords; ++i) sum += __builtin_bswap32(host[i]);
        benchmark::DoNotOptimize(sum);
        benchmark::ClobberMemory();
    }
    setNsPerAccess(state, kWords);
}

void byteLoads(benchmark::State& state) {
    uint32_t sum = 0;
    for (auto _ : state) {
        for (uint32_t i = 0; i < kWords; ++i) sum += rt::rd8(0x80100000 + i);
        benchmark::DoNotOptimize(sum);
    }
    setNsPerAccess(state, kWords);
}

void pageCrossingLoads(benchmark::State& state) {
    uint32_t sum = 0;
    for (auto _ : state) {
        for (uint32_t i = 0; i < 4; ++i) sum += rt::rd32(kWindow + i * 0x1000 + 0xFFE);
        benchmark::DoNotOptimize(sum);
    }
    setNsPerAccess(state, 4);
}

// A load of a page just cleared by tlbie walks the guest's hashed page table again.
void pageWalks(benchmark::State& state) {
    uint32_t sum = 0;
    for (auto _ : state) {
        for (uint32_t i = 0; i < 4; ++i) {
            rt::tlbie(rt::curCtx(), kWindow + i * 0x1000);
            sum += rt::rd32(kWindow + i * 0x1000);
        }
        benchmark::DoNotOptimize(sum);
    }
    setNsPerAccess(state, 4);
}

}  // namespace

int main(int argc, char** argv) {
    if (!rt::memInit()) {
        fprintf(stderr, "could not reserve the guest address space\n");
        return 1;
    }
    mapWindow(8);
    benchmark::RegisterBenchmark("host memory, bswap32 load", hostLoads);
    benchmark::RegisterBenchmark("rd32 MEM1", loads, 0x80100000u);
    benchmark::RegisterBenchmark("rd32 MEM1 mirror", loads, 0xC0100000u);
    benchmark::RegisterBenchmark("rd8 MEM1", byteLoads);
    benchmark::RegisterBenchmark("rd32 window, cached page", loads, kWindow);
    benchmark::RegisterBenchmark("wr32 MEM1", stores, 0x80200000u);
    benchmark::RegisterBenchmark("wr32 window, cached page", stores, kWindow + 0x4000);
    benchmark::RegisterBenchmark("rd32 window, crossing a page", pageCrossingLoads);
    benchmark::RegisterBenchmark("rd32 window, page-table walk", pageWalks);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    printf("per_access is the time of one guest access (n = ns, p = ps)\n");
    benchmark::Shutdown();
    return 0;
}
