// Voice parameter blocks rendered per millisecond of host time by the sound DSP emulation, for chains of
// filtered PCM16 and ADPCM voices in one command list each. For developers; run by hand.
#include "rt/hw/dsp.h"
#include "rt/hw/sonvek.h"
#include "rt/memory.h"

#include <benchmark/benchmark.h>

#include <cstring>

namespace {

constexpr uint32_t kList = 0x00100000, kVoices = 0x00200000, kBuffers = 0x00300000;

void be16(uint32_t a, uint16_t v) {
    uint8_t* p = rt::physPtr(a, 2);
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void be32(uint32_t a, uint32_t v) {
    be16(a, uint16_t(v >> 16));
    be16(a + 2, uint16_t(v));
}

// A chain of count running voices of one format at a ratio of 0.75, all mixed to main, auxA and auxB.
void buildChain(int count, uint16_t format) {
    for (int n = 0; n < count; ++n) {
        const uint32_t a = kVoices + 0xC0 * n;
        memset(rt::physPtr(a, 188), 0, 188);
        be32(a, n + 1 < count ? a + 0xC0 : 0);
        const std::pair<int, uint16_t> words[] = {
            {6, 0x13}, {7, 1}, {9, 0x6000}, {11, 0x6000}, {13, 0x2000}, {15, 0x2000}, {17, 0x1000}, {19, 0x1000},
            {50, 0x7FFF}, {55, 1}, {56, format}, {58, 0x4000}, {59, 0x0001}, {60, 0}, {62, 0x4000}, {63, 0x0800},
            {79, 0x800}, {83, 0}, {84, 0xC000}};
        for (auto [w, v] : words) be16(a + 2 * w, v);
    }
}

void renderVoices(benchmark::State& state, uint16_t format) {
    static const bool mem = rt::memInit();
    if (!mem) return state.SkipWithError("no guest memory");
    for (uint32_t i = 0; i < 0x100000; ++i) rt::aramBase()[i] = uint8_t(i * 37);
    const int count = int(state.range(0));
    buildChain(count, format);
    uint32_t at = kList;
    const auto h = [&](uint16_t v) { be16(at, v), at += 2; };
    const auto w = [&](uint32_t v) { h(uint16_t(v >> 16)), h(uint16_t(v)); };
    h(0), w(kBuffers), h(2), w(kVoices), h(6), w(kBuffers + 0x1000), h(17), w(kBuffers), h(9), w(kBuffers + 0x1000);
    h(14), w(kBuffers + 0x2000), w(kBuffers + 0x3000), h(15);
    uint32_t reply = 0;
    for (auto _ : state) {
        rt::sonvekDspMail(0xBABE0000, reply);
        rt::sonvekDspMail(kList, reply);
    }
    state.counters["voices_per_ms"] =
        benchmark::Counter(double(state.iterations()) * count / 1000.0, benchmark::Counter::kIsRate);
}

void pcm16(benchmark::State& state) { renderVoices(state, 10); }
void adpcm(benchmark::State& state) { renderVoices(state, 0); }
BENCHMARK(pcm16)->Arg(16)->Arg(64);
BENCHMARK(adpcm)->Arg(16)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
