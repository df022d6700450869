// The frame hand-over under load on lavapipe: the game thread begins and ends frames while a decoder thread
// records bytes into each one and queues encode-pass items that read them back on the render worker, and a third
// thread queues work, waits for it and uses the type registries. Built twice: as it is, and with ThreadSanitizer
// over the frame renderer's sources.
#include "gfx_fixture.h"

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
        gfx::end_frame([&, frameId](wgpu::CommandEncoder& encoder, gfx::AfterSubmitCallbacks callbacks) {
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

}  // namespace
