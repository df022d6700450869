// The pipeline scheduler on Dawn's null device: ids, one compilation per id and layout, priorities and their
// promotion, blocking requests, the inline mode without workers, failed compilations, the known set with its first
// frames, a new scene layout queueing the known set again, and Dawn's blob cache pruned only once a start has
// queued every key it remembered.
#include "pipeline_fixture.h"

#include "kiln/core/config.h"
#include "kiln/gx/pipeline.h"
#include "kiln/gx/pipeline_cache.h"
#include "kiln/gfx/frame.h"
#include "kiln/gfx/gpu.h"
#include "kiln/webgpu/gpu.h"
#include "kiln/webgpu/gpu_cache.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kiln::gfx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A latch the fake compilations wait on, so that a test decides when the workers may go on.
class Gate {
public:
    void open() {
        {
            const std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_cv.notify_all();
    }
    void wait() {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [this] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open = false;
};

class Scheduler : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Dawn stores its blobs in the cache folder: never the folder the test runs in.
        char pattern[] = "/tmp/kiln_pipeline_suite_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        s_suiteDir = pattern;
        s_suitePath = s_suiteDir.string() + "/";
        ASSERT_TRUE(gx::test::null_layer_up(s_suitePath));
        s_layout = scene_render_target_layout();
        gx::test::plain_state();
        s_pipeline = gx::create_pipeline(gx::test::key_of(), s_layout).main;
        ASSERT_TRUE(s_pipeline);
    }
    static void TearDownTestSuite() {
        s_pipeline = nullptr;
        kiln_shutdown();
        fs::remove_all(s_suiteDir);
    }
    void SetUp() override {
        char pattern[] = "/tmp/kiln_pipeline_cache_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_cachePath = m_dir.string() + "/";
        g_config.cachePath = m_cachePath.c_str();
        g_config.basePath = m_cachePath.c_str();
        gx::test::take_pipeline_log();
    }
    void TearDown() override {
        shutdown_pipeline_cache();
        detail::set_compile_factory_for_testing({});
        fs::remove_all(m_dir);
    }

    // A compilation that counts itself, appends its id to the order and returns a real pipeline.
    CompileFunction fake(uint64_t id, Gate* gate = nullptr, bool fail = false) {
        return [this, id, gate, fail] {
            ++m_started;
            if (gate != nullptr) gate->wait();
            {
                const std::lock_guard lock(m_orderMutex);
                m_order.push_back(id);
            }
            ++m_compiles;
            return fail ? CompiledPipeline{} : CompiledPipeline{s_pipeline, {}};
        };
    }
    std::vector<uint64_t> order() {
        const std::lock_guard lock(m_orderMutex);
        return m_order;
    }
    void wait_until(const std::function<bool()>& done) {
        for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(done());
    }

    static inline fs::path s_suiteDir;
    static inline std::string s_suitePath;
    static inline RenderTargetLayout s_layout;
    static inline wgpu::RenderPipeline s_pipeline;
    fs::path m_dir;
    std::string m_cachePath;
    std::mutex m_orderMutex;
    std::vector<uint64_t> m_order;
    std::atomic<int> m_compiles{0};
    std::atomic<int> m_started{0};
};

TEST_F(Scheduler, OneKeyAndLayoutCompileOnceAndAnotherLayoutGetsItsOwnId) {
    detail::initialize_pipeline_cache(2);
    gx::test::plain_state();
    const gx::PipelineConfig key = gx::test::key_of();
    const uint64_t id = find_pipeline(key, s_layout, true);
    EXPECT_EQ(find_pipeline(key, s_layout, true), id);
    EXPECT_EQ(id, pipeline_id(config_hash(ShaderType::GX, gx::config_bytes(key)), s_layout));
    EXPECT_TRUE(pipeline_ready(id));
    EXPECT_EQ(detail::compiled_pipeline_count(), 1u);

    RenderTargetLayout other = s_layout;
    other.sampleCount = 4;
    detail::finalize_render_target_layout(other);
    const uint64_t second = find_pipeline(key, other, true);
    EXPECT_NE(second, id);
    EXPECT_EQ(detail::compiled_pipeline_count(), 2u);
    EXPECT_EQ(detail::known_pipelines().size(), 1u);
    CompiledPipeline compiled;
    EXPECT_TRUE(get_pipeline(second, compiled));
    EXPECT_TRUE(compiled.main);
    EXPECT_EQ(gx::test::stat(&KilnStats::pipelinesCreated), 2u);
    EXPECT_EQ(gx::test::stat(&KilnStats::pipelinesQueued), 0u);
}

TEST_F(Scheduler, PromotedAndBlockingEntriesOvertakeTheBackground) {
    detail::initialize_pipeline_cache(1);
    Gate gate;
    find_pipeline_impl(1, fake(1, &gate), PipelinePriority::Normal);  // holds the one worker
    wait_until([this] { return m_started.load() == 1; });
    for (uint64_t id : {10, 11, 12}) find_pipeline_impl(id, fake(id), PipelinePriority::Background);
    find_pipeline_impl(20, fake(20), PipelinePriority::Normal);
    // A draw asks for a waiting background entry: it joins the normal queue at its back.
    find_pipeline_impl(11, fake(11), PipelinePriority::Normal);
    // Asking again at background priority changes nothing.
    find_pipeline_impl(12, fake(12), PipelinePriority::Background);

    std::atomic<bool> returned{false};
    bool readyOnReturn = false;
    std::thread blocking([&] {
        find_pipeline_impl(12, fake(12), PipelinePriority::Blocking);
        readyOnReturn = pipeline_ready(12);
        returned = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(returned.load());
    gate.open();
    blocking.join();
    EXPECT_TRUE(readyOnReturn);
    wait_until([] { return gx::test::stat(&KilnStats::pipelinesQueued) == 0; });
    EXPECT_EQ(order(), (std::vector<uint64_t>{1, 12, 20, 11, 10}));
    EXPECT_EQ(m_compiles.load(), 5);
}

TEST_F(Scheduler, ADrawWhosePipelineStillCompilesIsSkippedAndCounted) {
    detail::initialize_pipeline_cache(1);
    Gate gate;
    find_pipeline_impl(3, fake(3, &gate), PipelinePriority::Normal);
    wait_until([this] { return m_started.load() == 1; });
    const uint32_t skipped = gx::test::stat(&KilnStats::skippedDraws);
    gx::DrawData draw;
    draw.pipeline = 3;
    draw.vertexCount = 3;
    gx::render(draw, wgpu::RenderPassEncoder());  // nothing is encoded, so the pass is never touched
    EXPECT_EQ(gx::test::stat(&KilnStats::skippedDraws), skipped + 1);
    gate.open();
    wait_until([] { return pipeline_ready(3); });
}

TEST_F(Scheduler, ABlockingRequestReturnsAtShutdownWithoutItsPipeline) {
    detail::initialize_pipeline_cache(1);
    Gate gate;
    find_pipeline_impl(1, fake(1, &gate), PipelinePriority::Normal);
    wait_until([this] { return m_started.load() == 1; });
    std::thread blocking([&] { find_pipeline_impl(2, fake(2), PipelinePriority::Blocking); });
    std::this_thread::sleep_for(10ms);
    std::thread stop([] { shutdown_pipeline_cache(); });
    blocking.join();  // released by the shutdown while the worker still compiles
    EXPECT_FALSE(pipeline_ready(2));
    gate.open();
    stop.join();
    EXPECT_EQ(order(), std::vector<uint64_t>{1});
}

TEST_F(Scheduler, WithoutWorkersAFrameCompilesFiveAndQueuesTheRest) {
    detail::initialize_pipeline_cache(0);
    begin_pipeline_frame();
    for (uint64_t id = 1; id <= 5; ++id) {
        find_pipeline_impl(id, fake(id), PipelinePriority::Normal);
        EXPECT_TRUE(pipeline_ready(id)) << id;
    }
    find_pipeline_impl(6, fake(6), PipelinePriority::Normal);
    EXPECT_FALSE(pipeline_ready(6));
    EXPECT_EQ(gx::test::stat(&KilnStats::pipelinesQueued), 1u);
    find_pipeline_impl(7, fake(7), PipelinePriority::Blocking);  // a blocking request is never deferred
    EXPECT_TRUE(pipeline_ready(7));
    end_pipeline_frame();  // the frame's budget is spent
    EXPECT_FALSE(pipeline_ready(6));

    begin_pipeline_frame();
    end_pipeline_frame();
    EXPECT_TRUE(pipeline_ready(6));
    EXPECT_EQ(gx::test::stat(&KilnStats::pipelinesQueued), 0u);

    // A blocking request for a queued entry compiles it on the caller.
    begin_pipeline_frame();
    for (uint64_t id = 10; id <= 15; ++id) find_pipeline_impl(id, fake(id), PipelinePriority::Normal);
    EXPECT_FALSE(pipeline_ready(15));
    find_pipeline_impl(15, fake(15), PipelinePriority::Blocking);
    EXPECT_TRUE(pipeline_ready(15));
    EXPECT_EQ(m_compiles.load(), 13);
}

TEST_F(Scheduler, AFailedCompilationStaysCompiledAndIsNeverQueuedAgain) {
    detail::initialize_pipeline_cache(2);
    find_pipeline_impl(5, fake(5, nullptr, true), PipelinePriority::Blocking);
    EXPECT_FALSE(pipeline_ready(5));
    CompiledPipeline out;
    EXPECT_FALSE(get_pipeline(5, out));
    find_pipeline_impl(5, fake(5), PipelinePriority::Blocking);
    find_pipeline_impl(5, fake(5), PipelinePriority::Normal);
    EXPECT_EQ(m_compiles.load(), 1);
    EXPECT_EQ(gx::test::stat(&KilnStats::pipelinesCreated), 0u);
}

TEST_F(Scheduler, WorkerCountFollowsTheHardwareThreads) {
    const std::pair<uint32_t, uint32_t> table[] = {{0, 1}, {1, 1}, {2, 1}, {6, 3}, {16, 8}, {17, 8}, {18, 8}, {64, 8}};
    for (const auto& [threads, workers] : table) EXPECT_EQ(detail::pipeline_worker_count(threads), workers) << threads;
}

TEST_F(Scheduler, RememberingKeepsTheEarliestFrameAndWritesOnlyWhenItChanges) {
    detail::initialize_pipeline_cache(1);
    gx::test::plain_state();
    const gx::PipelineConfig key = gx::test::key_of();
    const uint64_t base = detail::pipeline_cache_rows_written();
    remember_pipeline_config(ShaderType::GX, key, 100, true);
    wait_until([&] { return detail::pipeline_cache_rows_written() == base + 1; });
    remember_pipeline_config(ShaderType::GX, key, 40, true);
    wait_until([&] { return detail::pipeline_cache_rows_written() == base + 2; });
    remember_pipeline_config(ShaderType::GX, key, 200, true);
    remember_pipeline_config(ShaderType::GX, key, 40, true);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(detail::pipeline_cache_rows_written(), base + 2);
    const std::vector<KnownPipeline> known = detail::known_pipelines();
    ASSERT_EQ(known.size(), 1u);
    EXPECT_EQ(known[0].firstFrameUsed, 40u);

    // A draw's key is remembered at the frame being recorded.
    const uint32_t frame = current_frame();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(begin_frame());
        finish();
        end_frame({});
    }
    synchronize();
    EXPECT_EQ(current_frame(), frame + 3);
    clear::PipelineConfig clearKey;
    clearKey.colour = 1;
    find_pipeline(clearKey, s_layout, false);
    const std::vector<KnownPipeline> both = detail::known_pipelines();
    ASSERT_EQ(both.size(), 2u);
    for (const KnownPipeline& entry : both) {
        EXPECT_EQ(entry.firstFrameUsed, entry.type == ShaderType::Clear ? frame + 3 : 40u);
    }
    wait_until([&] { return detail::pipeline_cache_rows_written() == base + 3; });
}

TEST_F(Scheduler, ANewSceneLayoutQueuesTheKnownSetAgain) {
    detail::initialize_pipeline_cache(2);
    for (uint32_t i = 0; i < 6; ++i) {
        const GXPrimitive primitive = gx::test::corpus_state(i);
        remember_pipeline_config(ShaderType::GX, gx::test::key_of(primitive), 50 - i, false);
    }
    rebuild_pipeline_cache();
    wait_until([] { return detail::compiled_pipeline_count() == 6; });
    begin_pipeline_frame();  // same layout: nothing new
    EXPECT_EQ(detail::compiled_pipeline_count(), 6u);

    const uint32_t samples = webgpu::g_graphicsConfig.msaaSamples;
    webgpu::g_graphicsConfig.msaaSamples = 4;
    begin_pipeline_frame();
    webgpu::g_graphicsConfig.msaaSamples = samples;
    // The multisampled scene layout is new; its one-sample offscreen form is the old scene layout.
    wait_until([] { return detail::compiled_pipeline_count() == 12; });
    wait_until([] { return gx::test::stat(&KilnStats::pipelinesQueued) == 0; });
}

// The name of the blob in Dawn's cache that a clear key's compilation looks up.
std::string blob_name(const clear::PipelineConfig& key) {
    return "blob of clear key " + std::to_string(key.colour) + std::to_string(key.alpha) + std::to_string(key.depth);
}

size_t stored_size(const std::string& name) {
    return webgpu::load_from_cache(name.data(), name.size(), nullptr, 0, nullptr);
}

bool pruned() { return kiln_test::logged_prefix(KILN_LOG_INFO, "kiln::gpu::cache", "Pruned "); }

TEST_F(Scheduler, TheBlobCachePruneWaitsUntilTheStartHasQueuedEveryRememberedKey) {
    // An earlier run remembered four keys, first used in this order; Dawn kept a blob for each and one more.
    const std::array<clear::PipelineConfig, 4> keys{
        {{.colour = 1}, {.alpha = 1}, {.depth = 1}, {.colour = 1, .depth = 1}}};
    detail::initialize_pipeline_cache(1);
    for (uint32_t i = 0; i < keys.size(); ++i) {
        remember_pipeline_config(ShaderType::Clear, keys[i], 10 * (i + 1), true);
    }
    shutdown_pipeline_cache();
    const std::string stale = "blob of a shader no longer drawn";
    const std::vector<uint8_t> blob(64, 0x5a);

    // One worker that outruns the queueing, and none: then the start compiles the four keys (one layout on the null
    // device, fewer than a frame's inline five) itself, and the queue is empty before the prune is asked for.
    for (const uint32_t workers : {1u, 0u}) {
        webgpu::cache_shutdown();  // Dawn's cache opens again in this test's folder
        for (const clear::PipelineConfig& key : keys) {
            const std::string name = blob_name(key);
            webgpu::store_to_cache(name.data(), name.size(), blob.data(), blob.size(), nullptr);
        }
        webgpu::store_to_cache(stale.data(), stale.size(), blob.data(), blob.size(), nullptr);
        webgpu::cache_shutdown();  // the next start has used none of them yet
        gx::test::take_pipeline_log();
        m_compiles = 0;

        // Each key is queued only once every earlier one has compiled.
        std::atomic<uint32_t> queued{0};
        std::atomic<bool> prunedWhileQueueing{false};
        detail::set_compile_factory_for_testing([&](const PipelineKey& key, const RenderTargetLayout&) {
            if (queued++ != 0) wait_until([] { return gx::test::stat(&KilnStats::pipelinesQueued) == 0; });
            if (pruned()) prunedWhileQueueing = true;
            return CompileFunction([this, name = blob_name(std::get<clear::PipelineConfig>(key))] {
                // As Dawn looks a blob up: its size, then its bytes.
                std::vector<uint8_t> bytes(stored_size(name));
                if (!bytes.empty()) {
                    webgpu::load_from_cache(name.data(), name.size(), bytes.data(), bytes.size(), nullptr);
                }
                ++m_compiles;
                return CompiledPipeline{s_pipeline, {}};
            });
        });
        detail::initialize_pipeline_cache(workers);
        ASSERT_EQ(detail::known_pipelines().size(), keys.size());
        if (workers == 0) {
            EXPECT_TRUE(pruned()) << "the start itself prunes after a wave that drained at once";
        }
        wait_until([] { return pruned(); });
        wait_until([&] { return m_compiles.load() == static_cast<int>(queued.load()); });
        EXPECT_FALSE(prunedWhileQueueing.load()) << workers << " workers";
        const std::vector<gx::test::PipelineLogLine> lines = gx::test::take_pipeline_log();
        EXPECT_EQ(gx::test::count_log(lines, KILN_LOG_INFO, "Pruned "), 1u) << workers << " workers";
        EXPECT_EQ(gx::test::count_log(lines, KILN_LOG_INFO, "Pruned 1 stale Dawn cache entries"), 1u)
            << workers << " workers";
        shutdown_pipeline_cache();
        detail::set_compile_factory_for_testing({});

        webgpu::cache_shutdown();
        for (uint32_t i = 0; i < keys.size(); ++i) {
            EXPECT_EQ(stored_size(blob_name(keys[i])), blob.size())
                << "the key first used at frame " << 10 * (i + 1) << ", " << workers << " workers";
        }
        EXPECT_EQ(stored_size(stale), 0u) << workers << " workers";
        webgpu::cache_shutdown();
    }
}

}  // namespace
}  // namespace kiln::gfx
