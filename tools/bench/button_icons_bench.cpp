// Microseconds of one button face drawn at 128 pixels, the size the prompts register, for each style. For
// developers; run by hand.
#include "rt/gfx/button_icons_internal.h"

#include <benchmark/benchmark.h>

namespace {

void drawButton128(benchmark::State& state) {
    const int style = int(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(rt::gfx::icons::drawButton(rt::gfx::icons::kFaces[style][1], style, 128));
    }
    state.SetLabel(rt::gfx::icons::kStyleNames[style]);
}
BENCHMARK(drawButton128)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
