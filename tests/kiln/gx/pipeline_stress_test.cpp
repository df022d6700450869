// Many submitters asking for many overlapping pipeline ids at every priority while readers poll and the known set
// is written to the database: every id compiles exactly once and every blocking request sees its pipeline. Also
// built with ThreadSanitizer (kiln_gx_pipeline_tsan).
#include "pipeline_fixture.h"

#include "kiln/core/config.h"
#include "kiln/gx/pipeline_cache.h"

#include <SDL3/SDL.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

namespace kiln::gfx {
namespace {

constexpr uint32_t kIds = 600;
constexpr uint32_t kSubmitters = 8;
constexpr uint32_t kRequests = 1500;

TEST(PipelineStress, ManySubmittersCompileEveryIdOnce) {
    char pattern[] = "/tmp/kiln_pipeline_stress_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path dir = pattern;
    const std::string cache = dir.string() + "/";
    // SDL makes its environment lock on first use, which the program's start does before any of its threads.
    SDL_getenv("PATH");
    g_config = {};
    g_config.logCallback = gx::test::capture_pipeline_log;
    g_config.cachePath = cache.c_str();
    g_config.basePath = cache.c_str();

    for (const uint32_t workers : {4u, 0u}) {
        detail::initialize_pipeline_cache(workers);
        std::array<std::atomic<uint32_t>, kIds> compiles{};
        std::atomic<uint32_t> blockingMisses{0};
        std::atomic<bool> stop{false};
        std::thread reader([&] {
            CompiledPipeline out;
            while (!stop.load()) {
                for (uint64_t id = 1; id <= kIds; id += 7) {
                    pipeline_ready(id);
                    get_pipeline(id, out);
                }
                begin_pipeline_frame();
                end_pipeline_frame();
            }
        });
        std::vector<std::thread> submitters;
        for (uint32_t t = 0; t < kSubmitters; ++t) {
            submitters.emplace_back([&, t] {
                std::mt19937 random(t * 7919 + workers);
                for (uint32_t r = 0; r < kRequests; ++r) {
                    const uint64_t id = 1 + random() % kIds;
                    const auto priority = static_cast<PipelinePriority>(random() % 3);
                    find_pipeline_impl(
                        id,
                        [&compiles, id] {
                            compiles[id - 1].fetch_add(1);
                            return CompiledPipeline{};
                        },
                        priority);
                    // A finished blocking request has had its own id compiled, even if the compile failed.
                    if (priority == PipelinePriority::Blocking && compiles[id - 1].load() == 0) {
                        blockingMisses.fetch_add(1);
                    }
                    if (r % 50 == 0) {
                        clear::PipelineConfig key;
                        key.colour = static_cast<uint8_t>(t & 1);
                        key.depth = static_cast<uint8_t>(r / 50 % 2);
                        remember_pipeline_config(ShaderType::Clear, key, r, true);
                    }
                }
            });
        }
        for (std::thread& s : submitters) s.join();
        // Whatever is still queued is compiled by the workers, or inline frame by frame.
        for (int i = 0; i < 100000 && gx::test::stat(&KilnStats::pipelinesQueued) != 0; ++i) {
            if (workers == 0) end_pipeline_frame();
            std::this_thread::yield();
        }
        stop = true;
        reader.join();
        EXPECT_EQ(gx::test::stat(&KilnStats::pipelinesQueued), 0u) << workers;
        EXPECT_EQ(blockingMisses.load(), 0u) << "blocking requests that returned before their pipeline, " << workers
                                             << " workers";
        const size_t compiled = detail::compiled_pipeline_count();
        uint32_t asked = 0;
        for (uint32_t i = 0; i < kIds; ++i) {
            EXPECT_LE(compiles[i].load(), 1u) << "id " << i + 1 << " with " << workers << " workers";
            asked += compiles[i].load();
        }
        EXPECT_EQ(compiled, asked);
        EXPECT_GT(compiled, kIds / 2);
        EXPECT_EQ(detail::known_pipelines().size(), 4u);
        shutdown_pipeline_cache();
        // The next round starts without the keys this one wrote.
        for (const char* name : {"pipeline_cache.db", "pipeline_cache.db-wal", "pipeline_cache.db-shm"}) {
            std::filesystem::remove(dir / name);
        }
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kiln::gfx
