// Cost of an indirect guest call through rt::dispatch when the target has a translation, in ns per call, next to
// a plain host call through a function pointer and to the lookup alone. For developers; run by hand.
#include "rt/cpu.h"
#include "rt/region.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

namespace {

// Shaped like a generated release: code modules in the window and the main executable, two clusters.
constexpr uint32_t kFuncsPerCluster = 2048;
constexpr uint32_t kWindowCode = 0x7FC00000;
constexpr uint32_t kMainCode = 0x80003100;
constexpr uint32_t kStride = 0x40;  // a guest function every 64 bytes
constexpr uint32_t kCalls = 1024;   // targets per pass, visited in a scattered order

template <uint32_t N>
void guestFn(rt::Ctx& ctx) {
    ctx.gpr[3] += N;
}

// A handful of distinct bodies, so the host's branch predictor sees several indirect targets as in real code.
constexpr rt::GuestFn kBodies[] = {guestFn<1>, guestFn<2>, guestFn<3>, guestFn<4>,
                                   guestFn<5>, guestFn<6>, guestFn<7>, guestFn<8>};

std::vector<rt::FuncEntry> s_funcs;
std::vector<uint32_t> s_picks;  // function indices within a cluster, in a scattered order
rt::RegionCode s_release;

void makeRelease() {
    for (uint32_t base : {kWindowCode, kMainCode}) {
        for (uint32_t i = 0; i < kFuncsPerCluster; ++i) s_funcs.push_back({base + i * kStride, kBodies[i % 8]});
    }
    s_release = {"GKVE52", s_funcs.data(), uint32_t(s_funcs.size()), nullptr, nullptr, nullptr, nullptr, 0, nullptr};
    rt::selectRegion(&s_release);
    uint32_t x = 12345;
    for (uint32_t i = 0; i < kCalls; ++i) {
        x = x * 1103515245 + 12345;
        s_picks.push_back((x >> 8) % kFuncsPerCluster);
    }
}

// The call targets of one pass: in one cluster, or alternating between the two when base is 0.
std::vector<uint32_t> targets(uint32_t base) {
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < kCalls; ++i) {
        const uint32_t b = base ? base : (i & 1) ? kMainCode : kWindowCode;
        out.push_back(b + s_picks[i] * kStride);
    }
    return out;
}

void setNsPerCall(benchmark::State& state) {
    state.counters["per_call"] = benchmark::Counter(double(state.iterations()) * kCalls,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void hostCalls(benchmark::State& state) {
    rt::Ctx ctx{};
    std::vector<rt::GuestFn> fns;
    for (uint32_t addr : targets(0)) fns.push_back(rt::lookupFn(addr));
    for (auto _ : state) {
        for (rt::GuestFn fn : fns) {
            benchmark::DoNotOptimize(fn);
            fn(ctx);
        }
        benchmark::DoNotOptimize(ctx.gpr[3]);
    }
    setNsPerCall(state);
}

// A hit in the second cluster is the worst case: it costs both range tests.
void dispatchCalls(benchmark::State& state, uint32_t base) {
    rt::Ctx ctx{};
    const std::vector<uint32_t> addrs = targets(base);
    for (auto _ : state) {
        for (uint32_t addr : addrs) rt::dispatch(ctx, addr);
        benchmark::DoNotOptimize(ctx.gpr[3]);
    }
    setNsPerCall(state);
}

void lookups(benchmark::State& state) {
    const std::vector<uint32_t> addrs = targets(0);
    for (auto _ : state) {
        for (uint32_t addr : addrs) benchmark::DoNotOptimize(rt::lookupFn(addr));
    }
    setNsPerCall(state);
}

}  // namespace

int main(int argc, char** argv) {
    makeRelease();
    benchmark::RegisterBenchmark("host call through a function pointer", hostCalls);
    benchmark::RegisterBenchmark("dispatch hit, alternating clusters", dispatchCalls, 0u);
    benchmark::RegisterBenchmark("dispatch hit, first cluster", dispatchCalls, kWindowCode);
    benchmark::RegisterBenchmark("dispatch hit, second cluster", dispatchCalls, kMainCode);
    benchmark::RegisterBenchmark("lookupFn hit", lookups);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    printf("per_call is the time of one guest call (n = ns, p = ps)\n");
    benchmark::Shutdown();
    return 0;
}
