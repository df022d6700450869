// Many readback jobs at once, as map callbacks finish them on any thread: producers complete jobs out of order,
// readers fetch results by key while streams are destroyed and their slots reused. Every result a reader sees is
// whole (no torn packet) and a stream's results never go back in sequence. Then the same on lavapipe, where map
// callbacks of real captures publish while readers read. Meant for ThreadSanitizer.
#include "gfx_fixture.h"

#include "kiln/core/config.h"
#include "kiln/gfx/readback.h"
#include "kiln/gx/fifo.h"
#include "kiln/gx/readback.h"
#include "tests/kiln/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <array>
#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace kiln::gfx::readback {
namespace {

// The key under which producers store and readers look up. A result is 16 words of 8 bytes, 128
// bytes in all.
constexpr uint64_t kKey = 0x51;
constexpr uint32_t kWords = 16;

// A result whose every word holds its sequence.
void finish(const std::shared_ptr<Job>& job) {
    // With one value repeated throughout, a reader that finds two different words knows it has
    // seen parts of two packets.
    std::array<uint64_t, kWords> words;
    words.fill(job->packet->sequence);
    std::array<uint8_t, sizeof(words)> bytes;
    std::memcpy(bytes.data(), words.data(), bytes.size());
    complete_job(*job, bytes);
}

// Drives the job bookkeeping without a device: support is switched on by hand and finish plays the
// part of the map callback. Four producers own two streams each, one more thread creates and
// destroys streams, and three readers poll the producers' streams.
TEST(ReadbackStress, ConcurrentJobsPublishWholeResultsInOrder) {
    g_config = {};
    g_config.logCallback = kiln_test::capture_log;
    g_config.logLevel = KILN_LOG_WARNING;
    shutdown();
    set_supported(true);

    constexpr int kProducers = 4;
    constexpr int kStreamsEach = 2;
    constexpr int kRounds = 400;
    std::vector<uint64_t> streams;
    for (int i = 0; i < kProducers * kStreamsEach; ++i) streams.push_back(create_stream());

    std::atomic<bool> done{false};
    std::atomic<uint64_t> reads{0};
    std::atomic<bool> torn{false};
    std::atomic<bool> backwards{false};

    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
        threads.emplace_back([&, p] {
            std::mt19937 rng(p);
            for (int round = 0; round < kRounds; ++round) {
                std::vector<std::shared_ptr<Job>> batch;
                for (int s = 0; s < kStreamsEach; ++s) {
                    // Producer p owns streams 2p and 2p + 1, so the sequences of a stream are
                    // drawn by one thread, in order.
                    const uint64_t stream = streams[p * kStreamsEach + s];
                    for (int k = 0; k < 4; ++k) {
                        batch.push_back(create_job(stream, next_sequence(stream), JobKind::EfbGather,
                                                   {{kKey, 0, kWords * 8}}, kWords * 8));
                    }
                }
                // A batch holds four jobs for each of two streams. If sequence 4 finishes before
                // 2, the late 2 must not replace it.
                std::shuffle(batch.begin(), batch.end(), rng);  // mapping finishes in any order
                for (const auto& job : batch) finish(job);
            }
        });
    }
    // Streams come and go beside the others: jobs for destroyed ones must publish nowhere.
    threads.emplace_back([&] {
        for (int round = 0; round < kRounds; ++round) {
            const uint64_t stream = create_stream();
            const std::shared_ptr<Job> job =
                create_job(stream, next_sequence(stream), JobKind::CopyPack, {{kKey, 0, kWords * 8}}, kWords * 8);
            // Even rounds destroy the stream while its job is unfinished, and the shared pointer
            // keeps the job alive for finish. Odd rounds publish first and destroy afterwards.
            if (round % 2 == 0) destroy_stream(stream);
            finish(job);
            if (round % 2 == 0) {
                // A result found on a destroyed stream is reported through the same flag as a step
                // back in sequence.
                if (latest(stream) != nullptr) backwards = true;
            } else {
                destroy_stream(stream);
            }
        }
    });
    for (int r = 0; r < 3; ++r) {
        threads.emplace_back([&, r] {
            // The last sequence seen is kept per reader and per stream, so readers share no
            // bookkeeping that could hide or cause a race.
            std::vector<uint64_t> seen(streams.size(), 0);
            std::mt19937 rng(100 + r);
            while (!done.load()) {
                const size_t i = rng() % streams.size();
                std::array<uint64_t, kWords> words{};
                KilnReadbackDest dest{kKey, words.data(), sizeof(words), 0};
                // Fails until the stream has its first result, and such passes are not counted as
                // reads.
                if (!gx::readback::get(streams[i], &dest, 1)) continue;
                reads.fetch_add(1);
                if (std::any_of(words.begin(), words.end(), [&](uint64_t w) { return w != words[0]; })) torn = true;
                // Equal sequences are fine, since a reader may fetch the same result twice. A
                // smaller one means that an older job replaced a newer one.
                if (words[0] < seen[i]) backwards = true;
                seen[i] = words[0];
            }
        });
    }
    // Threads 0 to 4 are the producers and the stream churner, which end by themselves. The
    // readers run until done is set, so joining them before that would hang.
    for (int p = 0; p < kProducers + 1; ++p) threads[p].join();
    done = true;
    for (size_t t = kProducers + 1; t < threads.size(); ++t) threads[t].join();

    EXPECT_FALSE(torn.load());
    EXPECT_FALSE(backwards.load());
    // Without a successful read, the two checks above would have proved nothing.
    EXPECT_GT(reads.load(), 0u);
    for (const uint64_t stream : streams) {
        // Every job was finished, so the newest sequence drawn is the one kept.
        const auto packet = latest(stream);
        ASSERT_NE(packet, nullptr);
        // 400 rounds of four jobs per stream end at sequence 1600.
        EXPECT_EQ(packet->sequence, uint64_t{kRounds} * 4);
    }
    // Support and configuration are process-wide, so they are put back for the tests that follow.
    set_supported(false);
    shutdown();
    g_config = {};
}

TEST(ReadbackStress, MappedCapturesPublishWhileReadersRead) {
    kiln_test::Layer layer;
    ASSERT_EQ(layer.up(), KILN_BACKEND_VULKAN);
    ASSERT_TRUE(supported());
    constexpr uint32_t kStreams = 6;
    constexpr uint32_t kFrames = 24;
    constexpr uint32_t kPeeks = 64;
    std::vector<uint64_t> streams;
    for (uint32_t i = 0; i < kStreams; ++i) streams.push_back(create_stream());
    std::vector<KilnReadbackPeekRequest> peeks;
    // Keys 0 to 63 alternate between depth and colour, at points running diagonally to (567, 315).
    for (uint32_t i = 0; i < kPeeks; ++i) peeks.push_back({i, i % 2, uint16_t(i * 9), uint16_t(i * 5)});

    std::atomic<bool> done{false};
    std::atomic<uint64_t> reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&, r] {
            std::vector<uint32_t> words(kPeeks);
            std::vector<KilnReadbackDest> dests(kPeeks);
            uint32_t i = r;
            while (!done.load()) {
                for (uint32_t k = 0; k < kPeeks; ++k) dests[k] = {k, &words[k], 4, 0};
                // The values are not checked here. The point is that reads overlap with
                // publishing, and that the final sequences come out right.
                if (gx::readback::get(streams[i++ % kStreams], dests.data(), kPeeks)) reads.fetch_add(1);
            }
        });
    }
    for (uint32_t f = 0; f < kFrames; ++f) {
        ASSERT_TRUE(gfx::begin_frame());
        for (const uint64_t stream : streams) {
            // One capture per stream and frame, so after 24 frames the newest sequence of a stream
            // is 24.
            ASSERT_TRUE(gx::readback::capture_peeks(stream, peeks.data(), kPeeks, 1));
        }
        gx::fifo::drain();
        kiln_test::end_frame(kiln_test::submit_encoder);
    }
    gfx::synchronize();
    // The last frame's results may still be mapping.
    for (int i = 0; i < 200; ++i) {
        bool all = true;
        // The null test comes first, because a stream may not have published anything yet.
        for (const uint64_t stream : streams) all = all && latest(stream) && latest(stream)->sequence == kFrames;
        if (all) break;
        ASSERT_TRUE(gfx::begin_frame());
        kiln_test::end_frame(kiln_test::submit_encoder);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    done = true;
    for (std::thread& t : readers) t.join();
    for (const uint64_t stream : streams) {
        ASSERT_NE(latest(stream), nullptr);
        EXPECT_EQ(latest(stream)->sequence, kFrames);
    }
    EXPECT_GT(reads.load(), 0u);
}

}  // namespace
}  // namespace kiln::gfx::readback
