// Offscreen passes, snapshots and presents on lavapipe: the offscreen target cache by size, budget and age, the
// suspended EFB pass resumed as the same pass, unused offscreen passes skipped, pass snapshots read back, the
// normal buffer asked for by a snapshot, and the refusals of presents.
#include "gfx_fixture.h"

#include "kiln/gfx/clear.h"
#include "kiln/gfx/encode.h"
#include "kiln/gx/gx.h"
#include "tests/kiln/gpu_readback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace {

namespace gfx = kiln::gfx;
namespace detail = kiln::gfx::detail;
namespace webgpu = kiln::webgpu;
using kiln_test::Layer;
using kiln_test::logged_prefix;
using kiln_test::submit_encoder;

// Opens and ends a frame with no drawing of its own, which moves current_frame() on and gives the
// offscreen cache its tick. Waiting for the render worker keeps frames from piling up across the
// long loops below.
void frame() {
    ASSERT_TRUE(gfx::begin_frame());
    kiln_test::end_frame(submit_encoder);
    gfx::synchronize();
}

// Frames ended since the layer came up; the offscreen cache ticks once per frame.
void frames_until(uint32_t n) {
    while (gfx::current_frame() < n) frame();
}

// The formats are part of the cache key along with the size. This uses the same pair as seed(), so
// a miss means that the entry is gone and not that the formats differ.
bool cached(uint32_t w, uint32_t h) {
    return detail::testing::is_offscreen_cached(w, h, webgpu::g_efbFormat, webgpu::g_graphicsConfig.depthFormat);
}

// Puts an entry into the cache without recording an offscreen pass, so age and budget can be
// tested on their own.
void seed(uint32_t w, uint32_t h) {
    detail::testing::seed_offscreen_cache(w, h, webgpu::g_efbFormat, webgpu::g_graphicsConfig.depthFormat);
}

// Gives the bytes a readback should return, in the texture's own channel order. On a BGRA target
// red {255, 0, 0, 255} turns into {0, 0, 255, 255}; the colour is passed by value, so the caller's
// stays as it was.
std::vector<uint8_t> solid(uint32_t w, uint32_t h, std::array<uint8_t, 4> rgba) {
    if (webgpu::g_efbFormat == wgpu::TextureFormat::BGRA8Unorm) std::swap(rgba[0], rgba[2]);
    std::vector<uint8_t> out;
    for (uint32_t i = 0; i < w * h; ++i) out.insert(out.end(), rgba.begin(), rgba.end());
    return out;
}

using Passes = kiln_test::LayerTest;

TEST_F(Passes, OffscreenTargetsAreKeptBySizeAndDroppedByAgeAtTheSweep) {
    frames_until(15);
    seed(8, 8);  // idle for 33 frames at the sweep of tick 48
    frame();
    seed(16, 16);  // idle for exactly 32 frames there
    EXPECT_EQ(detail::testing::offscreen_cache_stats().entries, 2u);
    frames_until(47);
    EXPECT_TRUE(cached(8, 8));
    frames_until(48);
    EXPECT_FALSE(cached(8, 8));
    // An entry has to be idle for more than 32 frames to go: 48 - 15 = 33 is dropped, while 48 -
    // 16 = 32 stays. By tick 64 this one has been idle for 48 frames.
    EXPECT_TRUE(cached(16, 16));
    frames_until(64);
    EXPECT_FALSE(cached(16, 16));
    EXPECT_EQ(detail::testing::offscreen_cache_stats().entries, 0u);
    EXPECT_EQ(detail::testing::offscreen_cache_stats().bytes, 0u);
}

// An entry is charged for its colour and its depth texture together, with one mip level apiece.
uint64_t cost(uint32_t w, uint32_t h) {
    return gfx::calc_texture_size(webgpu::g_efbFormat, w, h, 1) +
           gfx::calc_texture_size(webgpu::g_graphicsConfig.depthFormat, w, h, 1);
}

TEST_F(Passes, TheBudgetDropsTheLeastRecentlyUsedAndRefusesWhatCannotFit) {
    constexpr uint64_t kBudget = 64ull << 20;
    // A model of the budget: the newest first, the oldest dropped while the total is over.
    std::vector<std::pair<uint32_t, uint32_t>> model;
    for (uint32_t i = 0; i < 12; ++i) {
        // Heights run from 600 to 1007 in steps of 37, so each seed is a new key with its own
        // cost. The byte total therefore also tells which entries were dropped, not just how many.
        const uint32_t w = 1024, h = 600 + 37 * i;
        seed(w, h);
        model.insert(model.begin(), {w, h});
        uint64_t total = 0;
        for (const auto& [mw, mh] : model) total += cost(mw, mh);
        // A total of exactly the budget is allowed. Entries go from the back, the oldest end, one
        // at a time until the rest fits.
        while (total > kBudget) {
            total -= cost(model.back().first, model.back().second);
            model.pop_back();
        }
        EXPECT_EQ(detail::testing::offscreen_cache_stats().bytes, total) << i;
        EXPECT_EQ(detail::testing::offscreen_cache_stats().entries, model.size()) << i;
        for (uint32_t j = 0; j <= i; ++j) {
            const bool kept = std::find(model.begin(), model.end(), std::pair{w, 600 + 37 * j}) != model.end();
            EXPECT_EQ(cached(w, 600 + 37 * j), kept) << i << " " << j;
        }
    }
    EXPECT_LT(model.size(), 12u);  // the budget was reached
    // Colour alone, at four bytes a pixel, takes 67,125,248 bytes against a budget of 67,108,864.
    ASSERT_GT(cost(4096, 4097), kBudget);
    seed(4096, 4097);  // alone over the budget: not kept, and nothing else goes for it
    EXPECT_FALSE(cached(4096, 4097));
    EXPECT_EQ(detail::testing::offscreen_cache_stats().entries, model.size());
}

TEST_F(Passes, AnOffscreenTargetTooLargeToCacheIsStillRenderedInto) {
    ASSERT_TRUE(gfx::begin_frame());
    // With four bytes a pixel for colour and four for depth this size takes 67,141,632 bytes,
    // slightly over the 64 MiB budget. The pass must then own its target without the cache.
    gfx::begin_offscreen(4096, 2049);
    EXPECT_FALSE(cached(4096, 2049));
    gfx::clear_rect({0, 0, 4, 4}, true, true, false, {1.0f, 0.0f, 1.0f, 1.0f}, 0.0f);
    auto dst = std::make_shared<gfx::TextureRef>();
    wgpu::TextureDescriptor td{};
    td.size = {4, 4, 1};
    td.format = webgpu::g_efbFormat;
    // CopyDst lets the resolve write into the texture, and CopySrc lets the test read it back.
    td.usage = wgpu::TextureUsage::CopyDst | wgpu::TextureUsage::CopySrc;
    dst->texture = webgpu::g_device.CreateTexture(&td);
    dst->size = td.size;
    dst->format = td.format;
    // Has to come before end_offscreen(), while the offscreen pass is still the current one. It
    // also gives the pass a reader; an offscreen pass that nobody reads can be skipped, and the
    // clear would be lost.
    gfx::resolve_pass_into(dst, {0, 0, 4, 4}, false, false, false, {}, 0.0f, GX_TF_RGBA8, 1, {0, 0, 4, 4});
    gfx::end_offscreen();
    gfx::finish();
    kiln_test::end_frame(submit_encoder);
    // The texture holds the pixels only after the render worker has encoded and submitted the
    // frame, so this wait comes before the readback.
    gfx::synchronize();
    EXPECT_EQ(kiln::test::read_texture_4bpp(dst->texture, 4, 4), solid(4, 4, {255, 0, 255, 255}));
}

TEST_F(Passes, TheSuspendedEfbPassResumesAsTheSamePassAndUnusedOffscreenPassesAreSkipped) {
    // Set before begin_frame(), because the first pass takes its clear colour from this state as
    // it opens.
    kiln::gx::g_gxState.clearColor = {0.0f, 0.0f, 0.0f, 1.0f};
    ASSERT_TRUE(gfx::begin_frame());
    detail::FramePacket& packet = kiln_test::current_packet();
    // Gives the EFB pass a draw before it is suspended, so the test can see that the recorded
    // commands survive being moved aside.
    gfx::clear_rect({0, 0, 8, 8}, true, true, false, {1.0f, 0.0f, 0.0f, 1.0f}, 0.0f);
    gfx::begin_offscreen(32, 32);
    EXPECT_TRUE(gfx::is_offscreen());
    EXPECT_EQ(gfx::get_render_target_size().width, 32u);
    EXPECT_EQ(packet.passes.size(), 1u);  // the EFB pass was moved aside, not sealed
    EXPECT_EQ(packet.passes[0].label, "Offscreen");
    EXPECT_EQ(packet.passes[0].depthClearValue, 0.0f);
    // Keeps the texture handle so that the nested pass can be compared with it by identity, not
    // just by size.
    const wgpu::Texture first = packet.passes[0].colorTexture;
    gfx::begin_offscreen(32, 32);  // nested: the first offscreen pass is finished
    EXPECT_TRUE(packet.passes[0].sealed);
    EXPECT_TRUE(packet.passes[0].skip);
    EXPECT_EQ(packet.passes[1].colorTexture.Get(), first.Get());  // the same cached target
    EXPECT_EQ(detail::testing::offscreen_cache_stats().entries, 1u);
    // One call is enough after two begins: a nested begin replaces the current offscreen pass and
    // does not stack on it, so this goes straight back to the EFB.
    gfx::end_offscreen();
    EXPECT_FALSE(gfx::is_offscreen());
    // The resumed EFB pass is added last, after both offscreen passes, although it was begun
    // first. What it draws can thus use what they rendered.
    ASSERT_EQ(packet.passes.size(), 3u);
    EXPECT_TRUE(packet.passes[1].skip);
    const detail::RenderPass& efb = packet.passes[2];
    EXPECT_EQ(efb.label, "EFB");
    EXPECT_TRUE(efb.colorAttachments[0].clear);  // still the frame's first pass, clearing the EFB
    EXPECT_TRUE(efb.hasDraws);
    // Recorded into the resumed pass, next to the red square. Finding both colours in the snapshot
    // proves that resuming neither lost the first clear nor cleared again.
    gfx::clear_rect({8, 0, 8, 8}, true, true, false, {0.0f, 0.0f, 1.0f, 1.0f}, 0.0f);

    gfx::ResolvedTargets snapshot;
    ASSERT_TRUE(gfx::resolve_pass({true, false, false}, snapshot));
    ASSERT_TRUE(snapshot.colorTexture);
    EXPECT_EQ(snapshot.width, packet.efb.frameBuffer.size.width);
    gfx::finish();
    kiln_test::end_frame(submit_encoder);
    gfx::synchronize();
    std::vector<uint8_t> want;
    for (uint32_t y = 0; y < 8; ++y) {
        const std::vector<uint8_t> red = solid(8, 1, {255, 0, 0, 255}), blue = solid(8, 1, {0, 0, 255, 255});
        want.insert(want.end(), red.begin(), red.end());
        want.insert(want.end(), blue.begin(), blue.end());
    }
    // The snapshot is the whole pass; its top left 16 x 8 holds both clears.
    std::vector<uint8_t> topLeft;
    const uint32_t w = snapshot.width;
    const std::vector<uint8_t> all = kiln::test::read_texture_4bpp(snapshot.colorTexture, w, 8);
    // The rows read back are as wide as the whole snapshot, so row y starts at y * w * 4. The 64
    // bytes taken are 16 pixels: eight red, then eight blue.
    for (uint32_t y = 0; y < 8; ++y) topLeft.insert(topLeft.end(), all.begin() + y * w * 4, all.begin() + y * w * 4 + 64);
    EXPECT_EQ(topLeft, want);
}

TEST_F(Passes, ANormalSnapshotWithoutANormalBufferAsksForOneFromTheNextFrame) {
    // The test needs a configuration that starts without the normal buffer; otherwise there would
    // be nothing to ask for.
    ASSERT_FALSE(webgpu::g_graphicsConfig.normalBufferEnabled);
    ASSERT_TRUE(gfx::begin_frame());
    gfx::ResolvedTargets targets;
    // The call succeeds although it has no texture to hand out. The size is still filled in, so a
    // caller has to test the texture and not the return value.
    ASSERT_TRUE(gfx::resolve_pass({false, false, true}, targets));
    EXPECT_FALSE(targets.normalTexture);
    EXPECT_FALSE(targets.colorTexture);
    EXPECT_GT(targets.width, 0u);
    gfx::finish();
    kiln_test::end_frame(submit_encoder);
    // The attachments of a frame are fixed once it has begun, so the request takes effect here and
    // not in the frame that made it.
    ASSERT_TRUE(gfx::begin_frame());
    EXPECT_TRUE(webgpu::g_graphicsConfig.normalBufferEnabled);
    EXPECT_TRUE(gfx::has_normal_attachment());
    // The normal buffer is a second colour attachment beside the EFB colour, so pipelines for this
    // layout need two colour targets.
    EXPECT_EQ(gfx::get_render_target_layout().colorCount, 2u);
    gfx::finish();
    kiln_test::end_frame(submit_encoder);
    gfx::synchronize();
}

TEST_F(Passes, AnEmptyDisplayCopyCopiesNothingButStillSealsAndClears) {
    ASSERT_TRUE(gfx::begin_frame());
    detail::FramePacket& packet = kiln_test::current_packet();
    const int32_t W = int32_t(packet.efb.frameBuffer.size.width);
    // The rectangle starts ten pixels beyond the right edge, so clipping it to the frame buffer
    // leaves nothing.
    gfx::copy_disp({W + 10, 0, 10, 10}, true, true, true, {1.0f, 1.0f, 1.0f, 1.0f}, 0.0f, 0, 0);
    ASSERT_EQ(packet.passes.size(), 2u);
    EXPECT_TRUE(packet.passes[0].sealed);
    EXPECT_FALSE(packet.passes[0].xfbCopy.destination);
    // The clears cover the same empty rectangle: no clear draw, only the viewport and scissor again.
    EXPECT_EQ(packet.passes[1].commands.size(), 2u);
    // This rectangle lies inside the EFB. The pass opened by the empty copy now gets a real copy,
    // and a third pass opens to carry the clear.
    gfx::copy_disp({0, 0, W, 8}, true, false, false, {1.0f, 1.0f, 1.0f, 1.0f}, 0.0f, 0, 0);
    EXPECT_TRUE(packet.passes[1].xfbCopy.destination);
    EXPECT_EQ(packet.passes[1].xfbCopy.srcRect, (gfx::ClipRect{0, 0, W, 8}));
    EXPECT_EQ(packet.passes[2].commands[0].type, detail::CommandType::Draw);  // colour alone: a clear draw
    gfx::finish();
    kiln_test::end_frame(submit_encoder);
    gfx::synchronize();
}

TEST_F(Passes, PresentsToThePrimaryOrAnUnknownTargetAreRefused) {
    // No pass is open and target 5 is unknown as well. The warning names the missing pass, which
    // shows that this check comes first.
    EXPECT_FALSE(gfx::present_to(5));
    EXPECT_TRUE(logged_prefix(KILN_LOG_WARNING, "kiln::gfx", "present_to: called outside an active render pass"));
    // A capture describes the pass being recorded, so without one it is marked invalid. The same
    // call inside the frame below reports the EFB's width.
    EXPECT_EQ(gfx::readback_capture().valid, false);
    ASSERT_TRUE(gfx::begin_frame());
    const detail::FramePacket& packet = kiln_test::current_packet();
    EXPECT_FALSE(gfx::present_to(packet.efb.presentTarget.id));
    EXPECT_TRUE(logged_prefix(KILN_LOG_WARNING, "kiln::gfx", "present_to: the primary XFB is presented at frame end"));
    EXPECT_FALSE(gfx::present_to(12345));
    EXPECT_TRUE(logged_prefix(KILN_LOG_WARNING, "kiln::gfx", "present_to: invalid or retired target"));
    EXPECT_EQ(packet.passes.size(), 1u);  // nothing was split
    const gfx::ReadbackCapture capture = gfx::readback_capture();
    EXPECT_TRUE(capture.valid);
    EXPECT_FALSE(capture.offscreen);
    EXPECT_EQ(capture.width, packet.efb.frameBuffer.size.width);
    // A refused present must leave no source behind under the id it was given.
    EXPECT_FALSE(detail::testing::recorded_present_source(12345).texture);
    gfx::finish();
    kiln_test::end_frame(submit_encoder);
    gfx::synchronize();
}

}  // namespace
