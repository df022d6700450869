// The frame hand-over under load on lavapipe: the game thread begins and ends frames while a decoder thread
// records bytes into each one and queues encode-pass items that read them back on the render worker, and a third
// thread queues work, waits for it and uses the type registries; and the recorder splitting passes with clears,
// custom draws and encoder tasks that the worker encodes while recording goes on. Built twice: as it is, and with
// ThreadSanitizer over the frame renderer's sources.
#include "gfx_fixture.h"

#include "kiln/gfx/encode.h"
#include "kiln/gfx/render_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace {

namespace gfx = kiln::gfx;
namespace detail = kiln::gfx::detail;
namespace rw = kiln::gfx::render_worker;

constexpr int kFrames = 300;
constexpr uint32_t kPasses = 8;
constexpr size_t kPassBytes = 2048;

uint8_t pattern(uint64_t frameId, uint32_t pass, size_t at) {
    return static_cast<uint8_t>(frameId * 13 + pass * 57 + at);
}

void draw(const gfx::DrawContext&, const wgpu::RenderPassEncoder&, const void*, uint32_t, void*) {}

// The game thread hands each open frame to the decoder and waits until it has recorded it.
struct Handoff {
    std::mutex mutex;
    std::condition_variable cv;
    detail::FramePacket* packet = nullptr;
    bool recorded = false;
    bool quit = false;
};

TEST(FrameStress, GameThreadDecoderAndWorkerShareFramesCleanly) {
    kiln_test::Layer layer;
    ASSERT_EQ(layer.up(), KILN_BACKEND_VULKAN);

    // Touched only on the render worker.
    std::map<uint64_t, uint32_t> passesEncoded;
    uint64_t wrongBytes = 0;
    uint64_t lastEnded = 0;
    bool endsInOrder = true;
    bool passesBeforeEnd = true;

    Handoff handoff;
    std::thread decoder([&] {
        while (true) {
            detail::FramePacket* packet = nullptr;
            {
                std::unique_lock lock(handoff.mutex);
                handoff.cv.wait(lock, [&] { return handoff.packet != nullptr || handoff.quit; });
                if (handoff.quit) return;
                packet = handoff.packet;
            }
            const uint64_t frameId = packet->frameId;
            uint8_t* arena = packet->vertices.data();
            for (uint32_t pass = 0; pass < kPasses; ++pass) {
                uint8_t* bytes = arena + pass * kPassBytes;
                for (size_t i = 0; i < kPassBytes; ++i) bytes[i] = pattern(frameId, pass, i);
                packet->vertices.set_size((pass + 1) * kPassBytes);
                // The worker reads what was recorded before the pass was queued, while recording goes on.
                rw::enqueue_encode_pass(frameId, pass, [&, frameId, pass, bytes] {
                    for (size_t i = 0; i < kPassBytes; ++i) wrongBytes += bytes[i] != pattern(frameId, pass, i);
                    ++passesEncoded[frameId];
                });
            }
            {
                std::lock_guard lock(handoff.mutex);
                handoff.packet = nullptr;
                handoff.recorded = true;
            }
            handoff.cv.notify_all();
        }
    });

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sideRounds{0};
    bool sideInOrder = true;  // worker-only, read after the side thread has synchronised
    std::thread side([&] {
        uint64_t next = 0;
        uint64_t expected = 0;
        while (!stop) {
            for (int i = 0; i < 20; ++i) {
                rw::enqueue_work([&, n = next++] { sideInOrder = sideInOrder && n == expected++; });
            }
            const uint64_t id = gfx::register_draw_type({"stress", draw, nullptr});
            EXPECT_TRUE(detail::find_runtime_draw_type(id).found);
            gfx::unregister_draw_type(id);
            if (sideRounds.fetch_add(1) % 4 == 0) rw::run([] {});
            else rw::synchronize();
        }
    });

    for (int f = 0; f < kFrames; ++f) {
        ASSERT_TRUE(gfx::begin_frame());
        detail::FramePacket& packet = kiln_test::current_packet();
        {
            std::unique_lock lock(handoff.mutex);
            handoff.packet = &packet;
            handoff.recorded = false;
            handoff.cv.notify_all();
            handoff.cv.wait(lock, [&] { return handoff.recorded; });
        }
        const uint64_t frameId = packet.frameId;
        kiln_test::end_frame([&, frameId](wgpu::CommandEncoder& encoder, gfx::AfterSubmitCallbacks callbacks) {
            endsInOrder = endsInOrder && frameId > lastEnded;
            lastEnded = frameId;
            passesBeforeEnd = passesBeforeEnd && passesEncoded[frameId] == kPasses;
            kiln_test::submit_encoder(encoder, std::move(callbacks));
        });
    }
    {
        std::lock_guard lock(handoff.mutex);
        handoff.quit = true;
    }
    handoff.cv.notify_all();
    decoder.join();
    stop = true;
    side.join();
    gfx::synchronize();

    EXPECT_EQ(wrongBytes, 0u);
    EXPECT_TRUE(endsInOrder);
    EXPECT_TRUE(passesBeforeEnd);
    EXPECT_TRUE(sideInOrder);
    EXPECT_EQ(passesEncoded.size(), size_t(kFrames));
    EXPECT_GT(sideRounds.load(), 0u);
    EXPECT_EQ(gfx::current_frame(), uint32_t(kFrames));
}

// Worker-side counts of what the callbacks saw, read after synchronize.
struct Seen {
    uint64_t draws = 0;
    uint64_t tasks = 0;
    uint64_t wrong = 0;
};

void check_draw(const gfx::DrawContext&, const wgpu::RenderPassEncoder&, const void* payload, uint32_t size,
                void* user) {
    auto* seen = static_cast<Seen*>(user);
    const auto* bytes = static_cast<const uint8_t*>(payload);
    for (uint32_t i = 1; i < size; ++i) seen->wrong += bytes[i] != static_cast<uint8_t>(bytes[0] + i);
    ++seen->draws;
}

void check_task(const gfx::EncoderTaskContext&, const wgpu::CommandEncoder&, const void* payload, uint32_t size,
                void* user) {
    auto* seen = static_cast<Seen*>(user);
    seen->wrong += size != 4;
    seen->wrong += *static_cast<const uint32_t*>(payload) != seen->tasks % 7;
    ++seen->tasks;
}

TEST(FrameStress, RecordedPassesAreEncodedWhileRecordingGoesOn) {
    kiln_test::Layer layer;
    ASSERT_EQ(layer.up(), KILN_BACKEND_VULKAN);
    kiln::gx::g_gxState.drawsBlocking = 1;
    Seen seen;
    const uint64_t drawType = gfx::register_draw_type({"check", check_draw, &seen});
    const uint64_t taskType = gfx::register_encoder_task_type({"check", check_task, &seen, nullptr});
    constexpr int kRecordedFrames = 60;
    constexpr uint32_t kSplits = 20;
    uint64_t tasks = 0;
    for (int f = 0; f < kRecordedFrames; ++f) {
        ASSERT_TRUE(gfx::begin_frame());
        for (uint32_t i = 0; i < kSplits; ++i) {
            uint8_t payload[64];
            for (uint32_t b = 0; b < sizeof(payload); ++b) payload[b] = static_cast<uint8_t>(f + i + b);
            gfx::push_verts(payload, sizeof(payload), 4);
            gfx::clear_rect({int32_t(i) * 4, 0, 4, 4}, true, true, true, {0.5f, 0.5f, 0.5f, 1.0f}, 0.25f);
            ASSERT_TRUE(gfx::push_custom_draw(drawType, payload, sizeof(payload)));
            const uint32_t n = static_cast<uint32_t>(tasks++ % 7);
            ASSERT_TRUE(gfx::push_encoder_task(taskType, &n, sizeof(n)));
        }
        kiln_test::end_frame(kiln_test::submit_encoder);
    }
    gfx::synchronize();
    EXPECT_EQ(seen.draws, uint64_t(kRecordedFrames) * kSplits);
    EXPECT_EQ(seen.tasks, tasks);
    EXPECT_EQ(seen.wrong, 0u);
}

}  // namespace
