// Real pipelines on lavapipe: the GX objects a start creates and a shutdown releases, pipelines built from the keys
// of a corpus of GX states for the scene layouts (pre-pass and dual-source forms included), a recorded draw
// encoded into a real pass with a real texture bound, draws recorded through the frame recorder, the uber modes'
// choice of pipeline, and Dawn's blob cache pruned after the pipeline-cache rebuild of a second start. Every
// pipeline here is built from the generated shader of its key, or for uber keys from the uber program.
#include "pipeline_fixture.h"
#include "tests/kiln/gpu_readback.h"

#include "kiln/core/config.h"
#include "kiln/core/kiln.h"
#include "kiln/core/vi.h"
#include "kiln/gfx/frame.h"
#include "kiln/gfx/gpu.h"
#include "kiln/gx/draw.h"
#include "kiln/gx/extensions.h"
#include "kiln/gx/pipeline.h"
#include "kiln/gx/pipeline_cache.h"
#include "kiln/gx/shader_info.h"
#include "kiln/texture/texture.h"
#include "kiln/webgpu/efb_targets.h"
#include "kiln/webgpu/gpu.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <atomic>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kiln::gx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int64_t count_rows(const fs::path& db, const char* sql) {
    sqlite3* handle = nullptr;
    int64_t rows = -1;
    if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(handle, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
            rows = sqlite3_column_int64(stmt, 0);
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(handle);
    return rows;
}

class PipelineGpu : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kiln_pipeline_gpu_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_path = m_dir.string() + "/";
        VIConfigure(nullptr);
        config = test::lavapipe_config(m_path, test::capture_pipeline_log);
        test::take_pipeline_log();
    }
    void TearDown() override {
        if (m_up) kiln_shutdown();
        fs::remove_all(m_dir);
    }
    void bring_up() {
        const KilnStartupInfo info = kiln_initialize(&config);
        m_up = true;
        ASSERT_EQ(info.backend, KILN_BACKEND_VULKAN);
    }
    void shut_down() {
        kiln_shutdown();
        m_up = false;
    }
    static gfx::RenderTargetLayout layout(uint32_t colours, uint32_t samples) {
        gfx::RenderTargetLayout l;
        l.colorCount = colours;
        l.colors[0] = {0, wgpu::TextureFormat::RGBA8Unorm, 64, 64};
        if (colours > 1) l.colors[1] = {1, wgpu::TextureFormat::RGBA16Float, 64, 64};
        l.depthFormat = wgpu::TextureFormat::Depth32Float;
        l.sampleCount = samples;
        gfx::detail::finalize_render_target_layout(l);
        return l;
    }
    void wait_for_queue() {
        for (int i = 0; i < 20000 && test::stat(&KilnStats::pipelinesQueued) != 0; ++i) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(test::stat(&KilnStats::pipelinesQueued), 0u);
    }

    KilnStartupConfig config{};
    fs::path m_dir;
    std::string m_path;
    bool m_up = false;
};

TEST_F(PipelineGpu, AStartCreatesTheGxObjectsAndAShutdownReleasesThem) {
    bring_up();
    EXPECT_TRUE(texture_bind_group_layout());
    EXPECT_TRUE(pipeline_layout());
    EXPECT_TRUE(g_emptyTextureBindGroup);
    EXPECT_TRUE(gfx::detail::has_pipeline_workers());
    g_gxState.texMaps[2].image0 = 5;
    shut_down();
    EXPECT_FALSE(texture_bind_group_layout());
    EXPECT_FALSE(pipeline_layout());
    EXPECT_FALSE(g_emptyTextureBindGroup);
    EXPECT_EQ(g_gxState.texMaps[2].image0, 0xFFFFFFFFu);
    bring_up();  // a second start makes them on the new device
    EXPECT_TRUE(pipeline_layout());
}

TEST_F(PipelineGpu, EveryCorpusKeyBuildsForEverySceneLayout) {
    bring_up();
    const gfx::RenderTargetLayout layouts[] = {layout(1, 1), layout(2, 1), layout(1, 4)};
    std::set<std::string> seen;
    uint32_t prePasses = 0;
    uint32_t dualSource = 0;
    for (uint32_t i = 0; i < 160; ++i) {
        const GXPrimitive primitive = test::corpus_state(i);
        const PipelineConfig key = test::key_of(primitive);
        if (!seen.emplace(reinterpret_cast<const char*>(&key), sizeof(key)).second) continue;
        for (const gfx::RenderTargetLayout& l : layouts) {
            const AlphaPlan plan = plan_dst_alpha(key, l, webgpu::g_dualSourceBlendingSupported);
            const gfx::CompiledPipeline compiled = create_pipeline(key, l);
            kiln::test::free_released_objects();
            EXPECT_TRUE(compiled.main) << "corpus state " << i << ", " << l.colorCount << " colours";
            EXPECT_EQ(static_cast<bool>(compiled.prePass), plan.prePass) << "corpus state " << i;
            prePasses += plan.prePass;
            dualSource += plan.mode == DstAlphaMode::DualSource;
        }
    }
    EXPECT_GT(seen.size(), 120u);
    EXPECT_GT(prePasses, 0u);
    // The uber keys of a few of them, built with the uber program and the same destination-alpha plan (each
    // uber module takes lavapipe about a second).
    for (uint32_t i = 0; i < 4; ++i) {
        const PipelineConfig key = uber_pipeline_config(test::key_of(test::corpus_state(i)));
        for (const gfx::RenderTargetLayout& l : layouts) {
            const AlphaPlan plan = plan_dst_alpha(key, l, webgpu::g_dualSourceBlendingSupported);
            const gfx::CompiledPipeline compiled = create_pipeline(key, l);
            kiln::test::free_released_objects();
            EXPECT_TRUE(compiled.main) << "uber key of corpus state " << i << ", " << l.colorCount << " colours";
            EXPECT_EQ(static_cast<bool>(compiled.prePass), plan.prePass) << "uber key of corpus state " << i;
        }
    }
    if (webgpu::g_dualSourceBlendingSupported) {
        EXPECT_GT(dualSource, 0u);
    }
    // The same keys through the scheduler, the way draws ask for them.
    for (uint32_t i = 0; i < 40; ++i) {
        const GXPrimitive primitive = test::corpus_state(i);
        EXPECT_TRUE(gfx::pipeline_ready(gfx::find_pipeline(test::key_of(primitive), layouts[0], true))) << i;
    }
    const auto lines = test::take_pipeline_log();
    EXPECT_EQ(test::count_log(lines, KILN_LOG_ERROR, ""), 0u);
}

TEST_F(PipelineGpu, ARecordedDrawIsEncodedIntoARealPass) {
    bring_up();
    const gfx::RenderTargetLayout target = layout(1, 1);
    test::plain_state();
    g_gxState.pixelFormat = 1;
    g_gxState.blendMode = 1;
    g_gxState.dstAlpha = 128;  // a pre-pass or dual-source pipeline, and the blend constant
    DrawData draw;
    draw.pipeline = gfx::find_pipeline(test::key_of(), target, true);
    ASSERT_TRUE(gfx::pipeline_ready(draw.pipeline));
    // The stage samples texture map 0: its texture and the sampler of its mode words make the bind group.
    const ShaderInfo info = build_shader_info(test::key_of().shaderConfig);
    ASSERT_TRUE(info.sampledTextures.test(0));
    const std::vector<uint8_t> texels(4 * 4 * 4, 0x80);
    g_gxState.textureBinds[0].texture =
        gfx::new_static_texture_2d(4, 4, 1, gfx::kNoGxFormat, texels, false, "Pipeline test texture");
    g_gxState.textureBinds[0].obj.mode0 = 0x10;  // linear magnification
    draw.bindGroup = build_bind_groups(info);
    ASSERT_NE(draw.bindGroup, 0u);
    EXPECT_EQ(build_bind_groups(info), draw.bindGroup);
    g_gxState.textureBinds[1].texture = g_gxState.textureBinds[0].texture;  // a map the stage does not read
    EXPECT_EQ(build_bind_groups(info), draw.bindGroup);
    g_gxState.textureBinds[0].texture =
        gfx::new_static_texture_2d(4, 4, 1, gfx::kNoGxFormat, texels, false, "Pipeline test texture 2");
    EXPECT_NE(build_bind_groups(info), draw.bindGroup);
    EXPECT_EQ(build_bind_groups(ShaderInfo{}), 0u);
    draw.vertexCount = 3;
    draw.dstAlpha = 128;

    const auto texture = [](wgpu::TextureFormat format) {
        wgpu::TextureDescriptor desc{};
        desc.size = {64, 64, 1};
        desc.format = format;
        desc.usage = wgpu::TextureUsage::RenderAttachment;
        return webgpu::g_device.CreateTexture(&desc);
    };
    const wgpu::Texture colour = texture(wgpu::TextureFormat::RGBA8Unorm);
    const wgpu::Texture depth = texture(wgpu::TextureFormat::Depth32Float);
    wgpu::RenderPassColorAttachment attachment{};
    attachment.view = colour.CreateView();
    attachment.loadOp = wgpu::LoadOp::Clear;
    attachment.storeOp = wgpu::StoreOp::Store;
    wgpu::RenderPassDepthStencilAttachment depthAttachment{};
    depthAttachment.view = depth.CreateView();
    depthAttachment.depthLoadOp = wgpu::LoadOp::Clear;
    depthAttachment.depthStoreOp = wgpu::StoreOp::Store;
    depthAttachment.depthClearValue = 0.0f;
    wgpu::RenderPassDescriptor passDesc{};
    passDesc.colorAttachmentCount = 1;
    passDesc.colorAttachments = &attachment;
    passDesc.depthStencilAttachment = &depthAttachment;
    const wgpu::CommandEncoder encoder = webgpu::g_device.CreateCommandEncoder();
    const wgpu::RenderPassEncoder pass = encoder.BeginRenderPass(&passDesc);
    pass.SetBindGroup(0, gfx::detail::resources()->staticBindGroup);
    pass.SetBindGroup(2, g_emptyTextureBindGroup);
    render(draw, pass);
    draw.vertexCount = 0;
    draw.indexCount = 6;
    draw.indexRange = {0, 12};
    draw.bindGroup = 0;
    render(draw, pass);
    pass.End();
    // Validation stays on: a mismatch of layout, bind groups or immediates would be a fatal device error here.
    const wgpu::CommandBuffer commands = encoder.Finish();
    webgpu::g_queue.Submit(1, &commands);
    gfx::gpu_synchronize();
    const auto lines = test::take_pipeline_log();
    EXPECT_EQ(test::count_log(lines, KILN_LOG_ERROR, ""), 0u);
    EXPECT_EQ(test::count_log(lines, KILN_LOG_WARNING, "WebGPU error"), 0u);
}

// Draws recorded into the frame reach the GX encoder in their pass: the compiled one is drawn, the one whose
// pipeline is unknown is skipped and counted.
TEST_F(PipelineGpu, ARecordedDrawReachesItsPassThroughTheFrameRecorder) {
    bring_up();
    test::plain_state();
    g_gxState.drawsBlocking = 1;
    ASSERT_TRUE(gfx::begin_frame());
    DrawData draw;
    draw.pipeline = gfx::pipeline_ref(test::key_of());
    ASSERT_TRUE(gfx::pipeline_ready(draw.pipeline));
    draw.vertexCount = 3;
    gfx::push_draw_command(draw);
    ASSERT_NE(gfx::get_last_draw_command<DrawData>(), nullptr);
    EXPECT_EQ(gfx::get_last_draw_command<DrawData>()->pipeline, draw.pipeline);
    DrawData unknown = draw;
    unknown.pipeline = draw.pipeline ^ 1;
    gfx::push_draw_command(unknown);
    const uint32_t skipped = test::stat(&KilnStats::skippedDraws);
    gfx::finish();
    gfx::end_frame({});
    gfx::synchronize();
    EXPECT_EQ(test::stat(&KilnStats::skippedDraws), skipped + 1);
    const auto lines = test::take_pipeline_log();
    EXPECT_EQ(test::count_log(lines, KILN_LOG_ERROR, ""), 0u);
    EXPECT_EQ(test::count_log(lines, KILN_LOG_WARNING, "WebGPU error"), 0u);
}

// The uber modes as the draw path applies them: mode 1 draws with the uber pipeline only while the specialised one
// still compiles, mode 2 always, mode 0 never. One pipeline builder, held by a compilation of the test's own, keeps
// the specialised pipeline waiting for as long as the test needs.
TEST_F(PipelineGpu, UberModesDrawWithTheUberPipelineAlwaysOrWhileTheSpecialisedOneCompiles) {
    bring_up();
    gfx::shutdown_pipeline_cache();
    gfx::detail::initialize_pipeline_cache(1);
    test::plain_state();
    ASSERT_TRUE(gfx::begin_frame());
    const gfx::RenderTargetLayout target = gfx::get_render_target_layout();
    const PipelineConfig key = test::key_of();
    const uint64_t uber = gfx::find_pipeline(uber_pipeline_config(key), target, true);
    ASSERT_TRUE(gfx::pipeline_ready(uber));
    const uint64_t specialised = gfx::pipeline_id(gfx::config_hash(gfx::ShaderType::GX, config_bytes(key)), target);

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> holding{false};
    constexpr uint64_t kHeld = 0x5EED;
    gfx::find_pipeline_impl(kHeld, [&] {
        holding = true;
        released.wait();
        return gfx::CompiledPipeline{};
    }, gfx::PipelinePriority::Normal);
    for (int i = 0; i < 20000 && !holding; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(holding.load());

    struct Drawn {
        uint64_t pipeline = 0;
        uint32_t uberDraws = 0;
    };
    const auto draw_with = [](int32_t mode) {
        KilnSetUberShaders(mode);
        const uint32_t before = test::stat(&KilnStats::uberShaderDraws);
        push_gx_draw(GX_TRIANGLES, GX_VTXFMT0, 3, {}, {}, 0);
        const DrawData* last = gfx::get_last_draw_command<DrawData>();
        return Drawn{last ? last->pipeline : 0, test::stat(&KilnStats::uberShaderDraws) - before};
    };
    Drawn d = draw_with(1);
    EXPECT_FALSE(gfx::pipeline_ready(specialised));
    EXPECT_EQ(d.pipeline, uber) << "mode 1, the specialised pipeline still compiling";
    EXPECT_EQ(d.uberDraws, 1u);
    d = draw_with(0);
    EXPECT_EQ(d.pipeline, specialised) << "mode 0 waits for the specialised pipeline";
    EXPECT_EQ(d.uberDraws, 0u);

    release.set_value();
    for (int i = 0; i < 20000 && !gfx::pipeline_ready(specialised); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(gfx::pipeline_ready(specialised));
    d = draw_with(1);
    EXPECT_EQ(d.pipeline, specialised) << "mode 1, the specialised pipeline built";
    EXPECT_EQ(d.uberDraws, 0u);
    d = draw_with(2);
    EXPECT_EQ(d.pipeline, uber) << "mode 2";
    EXPECT_EQ(d.uberDraws, 1u);
    KilnSetUberShaders(0);

    gfx::finish();
    gfx::end_frame({});
    gfx::synchronize();
    const auto lines = test::take_pipeline_log();
    EXPECT_EQ(test::count_log(lines, KILN_LOG_ERROR, ""), 0u);
    EXPECT_EQ(test::count_log(lines, KILN_LOG_WARNING, "WebGPU error"), 0u);
}

TEST_F(PipelineGpu, TheSecondStartPrunesDawnsBlobsDownToWhatItsRebuildUsed) {
    const fs::path dawn = m_dir / "dawn_cache.db";
    const fs::path pipelines = m_dir / "pipeline_cache.db";
    bring_up();
    const gfx::RenderTargetLayout scene = gfx::scene_render_target_layout();
    for (uint32_t i = 0; i < 24; ++i) {
        const GXPrimitive primitive = test::corpus_state(i);
        gfx::find_pipeline(test::key_of(primitive), scene, true);
    }
    shut_down();
    const int64_t firstRows = count_rows(dawn, "SELECT COUNT(*) FROM cache");
    ASSERT_EQ(count_rows(pipelines, "SELECT COUNT(*) FROM pipeline_cache"), 24);
    // The game of the next run uses only a third of those materials.
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(pipelines.c_str(), &handle), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(handle, "DELETE FROM pipeline_cache WHERE rowid > 8", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(handle);
    ASSERT_EQ(count_rows(pipelines, "SELECT COUNT(*) FROM pipeline_cache"), 8);

    test::take_pipeline_log();
    bring_up();
    wait_for_queue();
    EXPECT_EQ(gfx::detail::compiled_pipeline_count(), 8u);
    shut_down();
    auto lines = test::take_pipeline_log();
    EXPECT_EQ(test::count_log(lines, KILN_LOG_INFO, "Pruned "), 1u);
    const int64_t secondRows = count_rows(dawn, "SELECT COUNT(*) FROM cache");
    EXPECT_LT(secondRows, firstRows);
    EXPECT_GT(secondRows, 0);

    // A third start with the same set finds every blob used again: nothing is stale.
    bring_up();
    wait_for_queue();
    shut_down();
    lines = test::take_pipeline_log();
    EXPECT_EQ(test::count_log(lines, KILN_LOG_DEBUG, "Dawn cache prune completed; no stale entries found"), 1u);
    EXPECT_EQ(count_rows(dawn, "SELECT COUNT(*) FROM cache"), secondRows);
}

}  // namespace
}  // namespace kiln::gx
