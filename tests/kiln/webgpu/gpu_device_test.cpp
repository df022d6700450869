// The device on lavapipe (Vulkan on the CPU): adapter policy, the EFB targets, the copy and resample pipelines
// rendered and read back, the fatal error path and Dawn's blob cache across a restart. Validation stays on.
#include "kiln/core/config.h"
#include "kiln/core/kiln.h"
#include "kiln/core/vi.h"
#include "kiln/gfx/efb.h"
#include "kiln/webgpu/efb_targets.h"
#include "kiln/webgpu/gpu.h"
#include "kiln/webgpu/gpu_cache.h"
#include "tests/kiln/gpu_readback.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace webgpu = kiln::webgpu;

// The fixture starts the renderer on a temporary folder, the tests read and write the webgpu
// globals directly, and the helpers send pixels up and fetch them back so that results are
// compared byte for byte. Log output is evidence too: capture gathers it and logged_prefix
// searches it. Device state is process-wide, so a test has to shut down what it started; TearDown
// does that only for starts made through bring_up. The death tests do their fatal work inside a
// child process.
struct Line {
    KilnLogLevel level;
    std::string module;
    std::string message;
};
// SetUp empties the list, and a test empties it again before a further start, so that lines of an
// earlier start cannot satisfy a later check.
std::vector<Line> s_lines;

// The text comes with a length, and both the copy and the %.*s print go by it, so neither needs a
// closing zero. Fatal lines are also printed to stderr because EXPECT_DEATH matches the child's
// stderr, while the child's s_lines is lost with it.
void capture(KilnLogLevel level, const char* module, const char* message, uint32_t length) {
    s_lines.push_back({level, module, std::string(message, length)});
    if (level == KILN_LOG_FATAL) std::fprintf(stderr, "FATAL %s: %.*s\n", module, static_cast<int>(length), message);
}

// rfind with start 0 can match at position 0 only, so this is a plain starts-with test. The level
// must be equal as well: a fatal line does not pass for a warning with the same text.
bool logged_prefix(KilnLogLevel level, const std::string& prefix) {
    for (const Line& l : s_lines) {
        if (l.level == level && l.message.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

// Returns -1 when the database or its cache table cannot be read, which keeps that apart from an
// empty table's 0. Opening a missing file creates an empty database, so a wrong path also ends in
// -1, at the prepare step.
int64_t cache_rows(const fs::path& db) {
    sqlite3* handle = nullptr;
    int64_t rows = -1;
    if (sqlite3_open(db.c_str(), &handle) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(handle, "SELECT COUNT(*) FROM cache", -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW) {
            rows = sqlite3_column_int64(stmt, 0);
        }
        // Finalizing the null statement of a failed prepare is harmless. It has to come before the
        // close, which refuses a connection that still has statements.
        sqlite3_finalize(stmt);
    }
    // A failed sqlite3_open normally still hands back a handle, so the close stands outside the
    // success branch.
    sqlite3_close(handle);
    return rows;
}

// Every test gets a fresh folder for settings and cache, so no pipeline blobs carry over from one
// test to the next.
class Device : public ::testing::Test {
protected:
    void SetUp() override {
        s_lines.clear();
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/kiln_gpu_device_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        // The configuration takes raw pointers into this string. It is therefore a member, and
        // must stay unchanged for as long as config is in use.
        m_cachePath = m_dir.string() + "/";
        VIConfigure(nullptr);
        config.appName = "kiln gpu test";
        config.configPath = m_cachePath.c_str();
        config.cachePath = m_cachePath.c_str();
        config.backend = KILN_BACKEND_VULKAN;
        config.allowSoftwareAdapter = true;  // lavapipe is all this machine has
        config.logCallback = capture;
        config.logLevel = KILN_LOG_DEBUG;
        // Without a surface the EFB format is RGBA8Unorm, which is what lets the read-back be
        // compared directly with RGBA bytes.
        config.surface.type = KILN_SURFACE_NONE;
        config.fifoProcessing = 2;
    }
    // A test that has already called shut_down left m_up false, so the engine is not shut down
    // twice. The folder goes last because the cache database lives in it.
    void TearDown() override {
        if (m_up) kiln_shutdown();
        fs::remove_all(m_dir);
    }
    // m_up is set before the assertion, so a start on the wrong back end is still shut down by
    // TearDown. A failed ASSERT here leaves this helper only, not the calling test.
    void bring_up() {
        const KilnStartupInfo info = kiln_initialize(&config);
        m_up = true;
        ASSERT_EQ(info.backend, KILN_BACKEND_VULKAN);
    }
    void shut_down() {
        kiln_shutdown();
        m_up = false;
    }

    KilnStartupConfig config{};
    fs::path m_dir;
    std::string m_cachePath;
    bool m_up = false;
};

// RGBA8 pixels of a texture, rows packed.
std::vector<uint8_t> read_back(const webgpu::TextureWithSampler& texture) {
    // Fits formats of four bytes a pixel only; 640 x 480 gives 1,228,800 bytes.
    return kiln::test::read_texture_4bpp(texture.texture, texture.size.width, texture.size.height);
}

// The channels mix x and y differently, so a flip, a shifted row or swapped channels would show.
// Values wrap at 256: the pixel at (300, 10) is red 44, green 10, blue 2130 mod 256 = 82 and alpha
// 294 mod 256 = 38.
std::vector<uint8_t> gradient(uint32_t w, uint32_t h) {
    std::vector<uint8_t> px(size_t(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = &px[(size_t(y) * w + x) * 4];
            p[0] = static_cast<uint8_t>(x);
            p[1] = static_cast<uint8_t>(y);
            p[2] = static_cast<uint8_t>(x * 7 + y * 3);
            p[3] = static_cast<uint8_t>(x ^ y);  // the copy and the resample make it opaque
        }
    }
    return px;
}

// px must hold width x height x 4 bytes in packed rows; WriteTexture does not ask for the 256-byte
// row alignment that buffer copies need. The write is ordered before later submits on the queue,
// so a draw may sample the texture without waiting.
void upload(const webgpu::TextureWithSampler& texture, const std::vector<uint8_t>& px) {
    wgpu::TexelCopyTextureInfo dst{};
    dst.texture = texture.texture;
    wgpu::TexelCopyBufferLayout layout{};
    layout.bytesPerRow = texture.size.width * 4;
    layout.rowsPerImage = texture.size.height;
    const wgpu::Extent3D extent{texture.size.width, texture.size.height, 1};
    webgpu::g_queue.WriteTexture(&dst, px.data(), px.size(), &layout, &extent);
}

void resample_into(const webgpu::TextureWithSampler& source, const webgpu::TextureWithSampler& target,
                   KilnSampler sampler) {
    // Must come before resample_uniform, which puts the current choice into the uniform; the other
    // way round the pass would run with the previous call's mode. The choice is global and stays
    // set afterwards.
    webgpu::set_resampler(sampler);
    wgpu::BufferDescriptor bd{};
    bd.size = 256;
    bd.usage = wgpu::BufferUsage::Uniform | wgpu::BufferUsage::CopyDst;
    const wgpu::Buffer uniform = webgpu::g_device.CreateBuffer(&bd);
    // The frame size in the uniform is the target's, not the source's.
    const webgpu::ResampleUniform value = webgpu::resample_uniform(target.size.width, target.size.height);
    webgpu::g_queue.WriteBuffer(uniform, 0, &value, sizeof(value));
    const wgpu::CommandEncoder encoder = webgpu::g_device.CreateCommandEncoder();
    webgpu::resample(encoder, source, target, uniform, 0);
    const wgpu::CommandBuffer commands = encoder.Finish();
    webgpu::g_queue.Submit(1, &commands);
}

// Works on its own copy, so the caller's picture keeps its alpha. Byte 3 and every fourth one
// after it are alpha in RGBA order.
std::vector<uint8_t> opaque(std::vector<uint8_t> px) {
    for (size_t i = 3; i < px.size(); i += 4) px[i] = 255;
    return px;
}

// Goes to webgpu::initialize directly instead of through bring_up, so it fills g_config by hand
// and does its own shutdowns. Three starts follow: one refused, one on the null back end, one with
// permission.
TEST_F(Device, CpuAdaptersNeedTheStartUpRecordsPermission) {
    kiln::g_config = config;
    kiln::g_config.msaaSamples = 1;
    kiln::g_config.maxTextureAnisotropy = 16;
    EXPECT_FALSE(webgpu::initialize(KILN_BACKEND_VULKAN, false));
    EXPECT_TRUE(logged_prefix(KILN_LOG_WARNING, "Ignoring CPU adapter: llvmpipe"));
    // A refused adapter must not stay behind in the global, since the next start follows without a
    // shutdown in between.
    EXPECT_FALSE(webgpu::g_adapter);
    // The null back end is never a specific request, so its CPU adapter is taken.
    EXPECT_TRUE(webgpu::initialize(KILN_BACKEND_NULL, false));
    EXPECT_EQ(webgpu::g_backendType, wgpu::BackendType::Null);
    webgpu::shutdown();

    s_lines.clear();
    // With four samples the targets can be told apart: frame and depth buffers must have 4, the
    // resolved copy 1.
    kiln::g_config.msaaSamples = 4;
    ASSERT_TRUE(webgpu::initialize(KILN_BACKEND_VULKAN, true));
    EXPECT_TRUE(logged_prefix(KILN_LOG_INFO, "Creating WebGPU instance"));
    EXPECT_TRUE(logged_prefix(KILN_LOG_INFO, "Graphics adapter information\n  API: Vulkan\n  Device: llvmpipe"));
    EXPECT_TRUE(logged_prefix(KILN_LOG_INFO, "Using limits:\n  maxTextureDimension1D: "));
    EXPECT_TRUE(webgpu::g_initialized);
    EXPECT_TRUE(webgpu::g_device && webgpu::g_queue);
    EXPECT_EQ(webgpu::g_backendType, wgpu::BackendType::Vulkan);
    EXPECT_EQ(webgpu::g_efbFormat, wgpu::TextureFormat::RGBA8Unorm);  // no surface
    EXPECT_TRUE(webgpu::g_hasCoreFeatures);
    EXPECT_EQ(webgpu::g_graphicsConfig.depthFormat, wgpu::TextureFormat::Depth32Float);
    // The error tests below depend on this: validation is what turns their bad buffer descriptor
    // into an error.
    EXPECT_TRUE(webgpu::validation_enabled());
    // The warm-up sized the EFB targets once from the base size.
    EXPECT_EQ(webgpu::g_frameBuffer.size.width, 640u);
    EXPECT_EQ(webgpu::g_depthBuffer.format, wgpu::TextureFormat::Depth32Float);
    EXPECT_EQ(webgpu::g_frameBuffer.texture.GetSampleCount(), 4u);
    EXPECT_EQ(webgpu::g_frameBufferResolved.texture.GetSampleCount(), 1u);
    EXPECT_EQ(webgpu::g_depthBuffer.texture.GetSampleCount(), 4u);
    EXPECT_FALSE(logged_prefix(KILN_LOG_WARNING, "WebGPU error"));
    webgpu::shutdown();
    // A wgpu handle tests false once it holds nothing, so these lines prove that the objects were
    // let go and not just the flag cleared.
    EXPECT_FALSE(webgpu::g_device);
    EXPECT_FALSE(webgpu::g_frameBuffer.texture);
    EXPECT_FALSE(webgpu::g_initialized);
    // Keeps this test's settings, such as the four samples, from reaching the next test.
    kiln::g_config = {};
}

// The stages build on each other: the picture is drawn into the EFB target, then that target is
// resampled at full and at half size. Because the first stage is checked for exact equality, the
// later ones can be compared with the picture itself.
TEST_F(Device, RendersIntoTheEfbTargetResamplesAndReadsBack) {
    bring_up();
    ASSERT_TRUE(kiln_begin_frame());
    kiln_end_frame();
    const webgpu::TextureWithSampler& efb = webgpu::g_frameBuffer;
    ASSERT_EQ(efb.size.width, 640u);
    ASSERT_EQ(efb.size.height, 480u);

    // Draw a picture into the EFB target through the XFB copy pipeline.
    const std::vector<uint8_t> picture = gradient(640, 480);
    const webgpu::TextureWithSampler source = webgpu::create_render_texture(640, 480, false);
    upload(source, picture);
    const wgpu::RenderPipeline copy = webgpu::copy_pipeline(webgpu::g_efbFormat, false);
    EXPECT_EQ(copy.Get(), webgpu::copy_pipeline(webgpu::g_efbFormat, false).Get());  // cached
    // The flag has to be part of the cache key, or a caller would be handed a pipeline built for
    // the other setting.
    EXPECT_NE(copy.Get(), webgpu::copy_pipeline(webgpu::g_efbFormat, true).Get());
    {
        wgpu::RenderPassColorAttachment attachment{};
        attachment.view = efb.view;
        // A pixel the draw missed would keep the clear value, so the comparison below also proves
        // that the whole target was covered.
        attachment.loadOp = wgpu::LoadOp::Clear;
        // The read-back happens in a later submission; with Discard the pixels would be gone by
        // then.
        attachment.storeOp = wgpu::StoreOp::Store;
        wgpu::RenderPassDescriptor pass{};
        pass.colorAttachmentCount = 1;
        pass.colorAttachments = &attachment;
        const wgpu::CommandEncoder encoder = webgpu::g_device.CreateCommandEncoder();
        const wgpu::RenderPassEncoder rp = encoder.BeginRenderPass(&pass);
        rp.SetPipeline(copy);
        rp.SetBindGroup(0, webgpu::create_copy_bind_group(source));
        // No vertex buffer is bound: the shader makes its three corners itself, and that single
        // triangle must cover all of the target.
        rp.Draw(3);
        rp.End();
        const wgpu::CommandBuffer commands = encoder.Finish();
        webgpu::g_queue.Submit(1, &commands);
    }
    EXPECT_EQ(read_back(efb), opaque(picture));

    // Same size: each target pixel covers exactly one source pixel, in both modes.
    const webgpu::TextureWithSampler same = webgpu::create_render_texture(640, 480, false);
    for (const KilnSampler sampler : {KILN_SAMPLER_AREA, KILN_SAMPLER_BILINEAR}) {
        resample_into(efb, same, sampler);
        EXPECT_EQ(read_back(same), opaque(picture)) << "sampler " << sampler;
    }

    // Half size with the area resampler: each pixel is the mean of its 2 x 2 block.
    const webgpu::TextureWithSampler half = webgpu::create_render_texture(320, 240, false);
    resample_into(efb, half, KILN_SAMPLER_AREA);
    const std::vector<uint8_t> small = read_back(half);
    ASSERT_EQ(small.size(), size_t(320) * 240 * 4);
    // Collects the largest error over the whole image, so a mismatch gives one figure instead of
    // thousands of failures.
    int worst = 0;
    for (uint32_t y = 0; y < 240; ++y) {
        for (uint32_t x = 0; x < 320; ++x) {
            for (int c = 0; c < 3; ++c) {
                double sum = 0;
                for (uint32_t dy = 0; dy < 2; ++dy) {
                    for (uint32_t dx = 0; dx < 2; ++dx) sum += picture[((2 * y + dy) * 640 + 2 * x + dx) * 4 + c];
                }
                // Adding 0.5 before the cut to int rounds to nearest. Green at (0, 0) averages 0,
                // 0, 1 and 1: the mean 0.5 becomes 1 here, while the GPU may round it to 0, hence
                // the tolerance of one level.
                worst = std::max(worst, std::abs(int(small[(y * 320 + x) * 4 + c]) - int(sum / 4 + 0.5)));
            }
            // Alpha gets no tolerance, because the mean of four 255s needs no rounding.
            ASSERT_EQ(small[(y * 320 + x) * 4 + 3], 255);
        }
    }
    EXPECT_LE(worst, 1);
    EXPECT_FALSE(logged_prefix(KILN_LOG_WARNING, "WebGPU error"));
}

// Steers the branches by writing the globals in place, so one start covers them all. The order
// matters: the normal buffer has to be on before the resize for it to be among the targets remade.
TEST_F(Device, EfbTargetsFollowTheFrameSizeAndErrorsWarnOutsideTheRun) {
    bring_up();
    // Only the raw handle is kept, to compare identities. It holds no reference, so it must not be
    // used as a texture once the targets are remade.
    const WGPUTexture colour = webgpu::g_frameBuffer.texture.Get();
    webgpu::resize_efb(640, 480);
    EXPECT_EQ(webgpu::g_frameBuffer.texture.Get(), colour);  // same size: nothing is made

    // Normal buffer: not with MSAA or without core features; then at the frame-buffer size.
    webgpu::g_graphicsConfig.msaaSamples = 4;
    EXPECT_FALSE(webgpu::enable_normal_buffer());
    webgpu::g_graphicsConfig.msaaSamples = 1;
    webgpu::g_hasCoreFeatures = false;
    EXPECT_FALSE(webgpu::enable_normal_buffer());
    webgpu::g_hasCoreFeatures = true;
    // Checked after both refusals and before the success, so a refusal that had already switched
    // the setting on would be caught.
    EXPECT_FALSE(webgpu::g_graphicsConfig.normalBufferEnabled);
    ASSERT_TRUE(webgpu::enable_normal_buffer());
    EXPECT_EQ(webgpu::g_normalBuffer.format, wgpu::TextureFormat::RGB10A2Unorm);
    EXPECT_EQ(webgpu::g_normalBuffer.size.width, 640u);
    EXPECT_FALSE(webgpu::g_normalBuffer.sampler);

    // A scale makes the next frame's targets 2x the base.
    const WGPUTexture resolved = webgpu::g_frameBufferResolved.texture.Get();
    const WGPUTexture depth = webgpu::g_depthBuffer.texture.Get();
    const WGPUTexture normals = webgpu::g_normalBuffer.texture.Get();
    VISetFrameBufferScale(2.0f);
    ASSERT_TRUE(kiln_begin_frame());
    // 640 x 480 times 2 is 1280 x 960. All four must change together, since the attachments of one
    // render pass have to be equal in size.
    for (const webgpu::TextureWithSampler* t : {&webgpu::g_frameBuffer, &webgpu::g_frameBufferResolved,
                                                &webgpu::g_depthBuffer, &webgpu::g_normalBuffer}) {
        EXPECT_EQ(t->size.width, 1280u);
        EXPECT_EQ(t->size.height, 960u);
    }
    EXPECT_NE(webgpu::g_frameBuffer.texture.Get(), colour);
    EXPECT_NE(webgpu::g_frameBufferResolved.texture.Get(), resolved);
    EXPECT_NE(webgpu::g_depthBuffer.texture.Get(), depth);
    EXPECT_NE(webgpu::g_normalBuffer.texture.Get(), normals);
    // The frame's state holds the very textures it was prepared with.
    const kiln::gfx::efb::State state = kiln::gfx::efb::applied_state();
    EXPECT_EQ(state.frameBuffer.texture.Get(), webgpu::g_frameBuffer.texture.Get());
    EXPECT_EQ(state.size.fbWidth, 1280u);
    EXPECT_EQ(kiln_get_window_size().fbWidth, 1280u);
    // The scene's own colour target plus the normal buffer enabled above.
    EXPECT_EQ(state.sceneLayout.colorCount, 2u);
    kiln_end_frame();

    // Before start-up completes (and after shutdown begins) a WebGPU error is only a warning.
    webgpu::g_initialized = false;
    wgpu::BufferDescriptor bad{};
    bad.size = 16;
    // WebGPU lets MapRead be joined with CopyDst only, so validation rejects this pair.
    bad.usage = wgpu::BufferUsage::MapRead | wgpu::BufferUsage::Uniform;
    webgpu::g_device.CreateBuffer(&bad);
    // Looked for straight after the call, so the error has to be reported during CreateBuffer,
    // without a tick or a wait.
    EXPECT_TRUE(logged_prefix(KILN_LOG_WARNING, "WebGPU error 2: "));
    webgpu::g_initialized = true;
}

TEST(DeviceDeath, AWebGpuErrorAfterStartUpIsFatal) {
    // The threadsafe style runs the test binary anew for the child instead of continuing from a
    // bare fork, which could not carry over other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child never gets past the bad buffer, so it removes its folder before making that call.
    EXPECT_DEATH(
        {
            const std::string folder = "/tmp/kiln_gpu_device_death_" + std::to_string(getpid()) + "/";
            fs::create_directories(folder);
            KilnStartupConfig config{};
            config.configPath = folder.c_str();
            config.cachePath = folder.c_str();
            config.backend = KILN_BACKEND_VULKAN;
            config.allowSoftwareAdapter = true;
            config.logCallback = capture;
            config.surface.type = KILN_SURFACE_NONE;
            kiln_initialize(&config);
            fs::remove_all(folder);
            wgpu::BufferDescriptor bad{};
            bad.size = 16;
            bad.usage = wgpu::BufferUsage::MapRead | wgpu::BufferUsage::Uniform;
            webgpu::g_device.CreateBuffer(&bad);
        },
        "FATAL kiln::gpu: WebGPU error 2: ");
}

// No device is started here, so the size check has to fire before the device is used. The log
// callback is set by hand because no start-up does it. The format number is left open in the
// pattern.
TEST(DeviceDeath, AZeroSizedRenderTextureIsFatal) {
    EXPECT_DEATH(
        {
            kiln::g_config = {};
            kiln::g_config.logCallback = capture;
            webgpu::create_render_texture(0, 16, false);
        },
        "FATAL kiln::gpu: Invalid render texture size! 0x16, multisampled false, format [0-9]+");
}

TEST_F(Device, DawnBlobsSurviveARestartAndThePruneKeepsThem) {
    bring_up();
    shut_down();
    // Counted between the two runs, with the engine down, as the figure the second run must end
    // on.
    const int64_t rows = cache_rows(m_dir / "dawn_cache.db");
    ASSERT_GT(rows, 0) << "the warm-up pipelines stored nothing";

    s_lines.clear();
    bring_up();
    // The second run found every blob of the warm-up again, so nothing of it is stale.
    webgpu::cache_prune();
    EXPECT_TRUE(logged_prefix(KILN_LOG_DEBUG, "Dawn cache prune completed; no stale entries found"));
    // A skipped prune would leave the rows alone too, so the count by itself could not tell it
    // from a prune that ran and found nothing stale.
    EXPECT_FALSE(logged_prefix(KILN_LOG_WARNING, "Skipping Dawn cache prune"));
    shut_down();
    // An equal count means that the second start, with the same pipelines, left no extra rows and
    // the prune took none away.
    EXPECT_EQ(cache_rows(m_dir / "dawn_cache.db"), rows);
}

}  // namespace
