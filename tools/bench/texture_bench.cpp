// CPU texture conversion speed per GX format on one thread, in MB/s of input, beside memcpy of the same bytes
// and the ratio of the two; for developers (prints its figures; not a test; CVN_BENCH_QUICK=1 for its smallest
// run).
#include "kiln/texture/texture_convert.h"
#include "kiln/webgpu/gpu.h"
#include "tools/bench/bench_size.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Best of several runs of enough repetitions to last a few milliseconds each (one repetition once in the
// smallest run), in seconds per repetition.
template <typename Work>
double best_seconds(Work work) {
    uint32_t reps = 1;
    while (!bench::quick()) {
        const auto start = Clock::now();
        for (uint32_t i = 0; i < reps; ++i) work();
        if (std::chrono::duration<double>(Clock::now() - start).count() > 0.005) break;
        reps *= 2;
    }
    double best = 1e9;
    for (int run = 0, runs = bench::sized(7, 1); run < runs; ++run) {
        const auto start = Clock::now();
        for (uint32_t i = 0; i < reps; ++i) work();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count() / reps);
    }
    return best;
}

}  // namespace

int main() {
    // The fallbacks convert; with the device's capabilities the host formats would not.
    kiln::webgpu::g_textureComponentSwizzleSupported = false;
    kiln::webgpu::g_bcTexturesSupported = false;
    struct Format {
        const char* name;
        uint32_t format;
    };
    const Format formats[] = {
        {"I4", GX_TF_I4},         {"I8", GX_TF_I8},         {"IA4", GX_TF_IA4},       {"IA8", GX_TF_IA8},
        {"RGB565", GX_TF_RGB565}, {"RGB5A3", GX_TF_RGB5A3}, {"RGBA8", GX_TF_RGBA8},   {"C4", GX_TF_C4},
        {"C8", GX_TF_C8},         {"C14X2", GX_TF_C14X2},   {"CMPR", GX_TF_CMPR},     {"R8_PC", GX_TF_R8_PC},
        {"RG8_PC", GX_TF_RG8_PC}, {"BC1_PC", GX_TF_BC1_PC},
    };
    constexpr uint32_t kSide = 1024;
    // One level is the decoding alone; the whole chain adds the arbitrary-mip check of the colour formats.
    for (const uint32_t mips : {1u, 11u}) {
        std::printf("%ux%u with %u level%s, one thread\n", kSide, kSide, mips, mips == 1 ? "" : "s");
        std::printf("%-8s %10s %14s %14s %8s\n", "format", "input KiB", "convert MB/s", "memcpy MB/s", "ratio");
        std::mt19937 rng(1);
        for (const Format& f : formats) {
            std::vector<uint8_t> input(kiln::gfx::convert_input_size(f.format, kSide, kSide, mips));
            for (uint8_t& b : input) b = uint8_t(rng());
            std::vector<uint8_t> copy(input.size());
            const double convert = best_seconds([&] {
                const kiln::gfx::ConvertedTexture c = kiln::gfx::convert_texture(f.format, kSide, kSide, mips, input);
                if (c.data.empty()) std::abort();
            });
            const double memcpySeconds = best_seconds([&] {
                std::memcpy(copy.data(), input.data(), input.size());
                asm volatile("" : : "r"(copy.data()) : "memory");
            });
            const double mb = double(input.size()) / 1e6;
            std::printf("%-8s %10zu %14.1f %14.1f %8.3f\n", f.name, input.size() / 1024, mb / convert,
                        mb / memcpySeconds, memcpySeconds / convert);
        }
    }
    return 0;
}
