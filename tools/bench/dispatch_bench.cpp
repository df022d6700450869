// Cost of an indirect guest call through rt::dispatch when the target has a translation, next to a host call
// through a function pointer in the same loop, for one target, for targets alternating between the two clusters
// and for scattered targets; prints ns per call and the ratio (goal: at most 1.5). For developers; run by hand
// (CVN_BENCH_QUICK=1 for its smallest run).
#include "rt/cpu.h"
#include "rt/region.h"
#include "tools/bench/bench_size.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

// Shaped like a generated release: code modules in the window and the main executable, two clusters.
constexpr uint32_t kFuncsPerCluster = 2048;
constexpr uint32_t kWindowCode = 0x7FC00000;
constexpr uint32_t kMainCode = 0x80003100;
constexpr uint32_t kStride = 0x40;  // a guest function every 64 bytes
constexpr uint32_t kCalls = 1024;   // calls per pass
constexpr double kGoal = 1.5;

template <uint32_t N>
void guestFn(rt::Ctx& ctx) {
    ctx.gpr[3] += N;
}

// A handful of distinct bodies, so the host's branch predictor sees several indirect targets as in real code.
constexpr rt::GuestFn kBodies[] = {guestFn<1>, guestFn<2>, guestFn<3>, guestFn<4>,
                                   guestFn<5>, guestFn<6>, guestFn<7>, guestFn<8>};

std::vector<rt::FuncEntry> s_funcs;
rt::RegionCode s_release;

void makeRelease() {
    for (uint32_t base : {kWindowCode, kMainCode}) {
        for (uint32_t i = 0; i < kFuncsPerCluster; ++i) s_funcs.push_back({base + i * kStride, kBodies[i % 8]});
    }
    s_release = {"GKVE52", s_funcs.data(), uint32_t(s_funcs.size()), nullptr, nullptr, nullptr, nullptr, 0, nullptr};
    rt::selectRegion(&s_release);
}

// One pass's call targets. The second cluster is the worst case for a lookup that tries the clusters in turn.
std::vector<uint32_t> oneTarget() { return std::vector<uint32_t>(kCalls, kMainCode + 77 * kStride); }

std::vector<uint32_t> alternating() {
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < kCalls; ++i) out.push_back((i & 1) ? kMainCode + 5 * kStride : kWindowCode + 9 * kStride);
    return out;
}

std::vector<uint32_t> scattered() {
    std::vector<uint32_t> out;
    uint32_t x = 12345;
    for (uint32_t i = 0; i < kCalls; ++i) {
        x = x * 1103515245 + 12345;
        const uint32_t base = (x >> 30) & 1 ? kMainCode : kWindowCode;
        out.push_back(base + ((x >> 8) % kFuncsPerCluster) * kStride);
    }
    return out;
}

using Clock = std::chrono::steady_clock;

// ns per call of one pass, the best of many passes over about 50 ms (1 ms in the smallest run).
template <class Pass>
double nsPerCall(Pass&& pass) {
    double best = 1e30;
    const auto until = Clock::now() + std::chrono::milliseconds(bench::sized(50, 1));
    do {
        const auto t0 = Clock::now();
        for (int k = 0; k < 16; ++k) pass();
        const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / (16.0 * kCalls);
        best = std::min(best, ns);
    } while (Clock::now() < until);
    return best;
}

struct Figures {
    double host = 1e30, dispatch = 1e30;
};

Figures measure(const std::vector<uint32_t>& addrs) {
    std::vector<rt::GuestFn> fns;
    for (uint32_t addr : addrs) fns.push_back(rt::lookupFn(addr));
    rt::Ctx ctx{};
    Figures f;
    // Taken in turns, so that a machine shared with others slows both sides alike.
    for (int round = 0, rounds = bench::sized(5, 1); round < rounds; ++round) {
        f.host = std::min(f.host, nsPerCall([&] {
            for (rt::GuestFn fn : fns) {
                benchmark::DoNotOptimize(fn);
                fn(ctx);
            }
            benchmark::DoNotOptimize(ctx.gpr[3]);
        }));
        f.dispatch = std::min(f.dispatch, nsPerCall([&] {
            for (uint32_t addr : addrs) {
                benchmark::DoNotOptimize(addr);
                rt::dispatch(ctx, addr);
            }
            benchmark::DoNotOptimize(ctx.gpr[3]);
        }));
    }
    return f;
}

}  // namespace

int main() {
    makeRelease();
    struct Case {
        const char* name;
        std::vector<uint32_t> addrs;
    };
    const Case cases[] = {{"one target", oneTarget()}, {"alternating clusters", alternating()},
                          {"scattered targets", scattered()}};
    printf("%-22s %12s %12s %8s\n", "", "host ns", "dispatch ns", "ratio");
    bool met = true;
    for (const Case& c : cases) {
        const Figures f = measure(c.addrs);
        const double ratio = f.dispatch / f.host;
        met = met && ratio <= kGoal;
        printf("%-22s %12.2f %12.2f %8.2f\n", c.name, f.host, f.dispatch, ratio);
    }
    printf("dispatch hit against a host call through a function pointer (wanted: at most %.1f in each case): %s\n",
           kGoal, met ? "met" : "NOT MET");
    return 0;
}
