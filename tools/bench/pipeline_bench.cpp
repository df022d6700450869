// Pipeline compilation on lavapipe, for developers; run by hand (build/tools/bench/pipeline_bench; CVN_BENCH_QUICK=1
// for its smallest run, of 8 keys). Prints the pipelines compiled per second with a worker on every core and with
// the program's own worker count, and the time from start to every cached pipeline ready on a warm start with 1,000
// keys in pipeline_cache.db.
#include "../../tests/kiln/gx/pipeline_fixture.h"

#include "kiln/core/config.h"
#include "kiln/core/kiln.h"
#include "kiln/core/vi.h"
#include "kiln/gx/pipeline.h"
#include "kiln/gx/pipeline_cache.h"
#include "tools/bench/bench_size.h"

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace gfx = kiln::gfx;
namespace gx = kiln::gx;

const uint32_t s_keys = bench::sized(1000u, 8u);

void quiet(KilnLogLevel, const char*, const char*, uint32_t) {}

KilnStartupConfig start_config(const std::string& folder) {
    static std::string path;
    path = folder;
    KilnStartupConfig config = gx::test::lavapipe_config(path, quiet);
    config.logLevel = KILN_LOG_WARNING;
    return config;
}

// Distinct keys: the corpus, each with its own depth bias.
std::vector<gx::PipelineConfig> keys() {
    std::vector<gx::PipelineConfig> out;
    for (uint32_t i = 0; i < s_keys; ++i) {
        const GXPrimitive primitive = gx::test::corpus_state(i);
        gx::PipelineConfig key = gx::test::key_of(primitive);
        key.depthBiasConstant = static_cast<float>(i);
        out.push_back(key);
    }
    return out;
}

void wait_for_queue() {
    while (gx::test::stat(&KilnStats::pipelinesQueued) != 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

double compile_rate(const std::vector<gx::PipelineConfig>& set, uint32_t workers) {
    gfx::shutdown_pipeline_cache();
    gfx::detail::initialize_pipeline_cache(workers);
    const gfx::RenderTargetLayout layout = gfx::scene_render_target_layout();
    const auto start = Clock::now();
    for (const gx::PipelineConfig& key : set) gfx::find_pipeline(key, layout, false);
    wait_for_queue();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(set.size()) / seconds;
}

}  // namespace

int main() {
    char pattern[] = "/tmp/kiln_pipeline_bench_XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    const std::filesystem::path dir = pattern;
    VIConfigure(nullptr);
    const std::vector<gx::PipelineConfig> set = keys();
    const uint32_t cores = std::max(1u, std::thread::hardware_concurrency());

    // Cold: a fresh cache folder, so Dawn has no blobs yet.
    KilnStartupConfig config = start_config((dir / "cold").string() + "/");
    std::filesystem::create_directories(dir / "cold");
    kiln_initialize(&config);
    const std::vector<gx::PipelineConfig> half(set.begin(), set.begin() + s_keys / 2);
    const std::vector<gx::PipelineConfig> rest(set.begin() + s_keys / 2, set.end());
    const double allCores = compile_rate(half, cores);
    const double ownCount = compile_rate(rest, gfx::detail::pipeline_worker_count(cores));
    kiln_shutdown();
    std::printf("pipelines compiled per second, %u workers (all cores): %.1f\n", cores, allCores);
    std::printf("pipelines compiled per second, %u workers (the program's count): %.1f\n",
                gfx::detail::pipeline_worker_count(cores), ownCount);

    // Warm: the first run remembers every key; the second compiles them from the database at start.
    config = start_config((dir / "warm").string() + "/");
    std::filesystem::create_directories(dir / "warm");
    kiln_initialize(&config);
    const gfx::RenderTargetLayout layout = gfx::scene_render_target_layout();
    for (const gx::PipelineConfig& key : set) gfx::find_pipeline(key, layout, false);
    wait_for_queue();
    kiln_shutdown();
    const auto start = Clock::now();
    kiln_initialize(&config);
    wait_for_queue();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const size_t ready = gfx::detail::compiled_pipeline_count();
    kiln_shutdown();
    std::printf("warm start with %u cached keys: %zu pipelines ready %.3f s after start\n", s_keys, ready, seconds);
    std::filesystem::remove_all(dir);
    return ready == s_keys ? 0 : 1;
}
