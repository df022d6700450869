// The command sink and the GX worker's ring: which commands are queued and which are translated inline, the record
// layout across the ring's end, the order in which queued and inline commands reach the graphics layer, the
// worker's sleep and wake-up, and the same stream giving the same bytes with the worker on and off.
#include "tests/rt/gfx/bridge_fixture.h"

#include <gmock/gmock.h>

#include <chrono>
#include <cstring>
#include <random>
#include <thread>

namespace {

using namespace bridge_test;
using rt::gfx::kRingSize;
using rt::gfx::ringRecordSize;

uint32_t ringWord(uint64_t offset) {
    uint32_t w;
    std::memcpy(&w, rt::gfx::ringData() + offset, 4);
    return w;
}

class Ring : public Bridge {
protected:
    void SetUp() override {
        Bridge::SetUp();
        rt::gfx::startWorker();
        sink(plain(1));  // no frame is open yet: inline, and it opens the frame
        ASSERT_TRUE(rt::gfx::s_inFrame.load());
        // The worker outlives a test when the tests share a process: the cases start at offset 0 of a lap.
        for (uint64_t left; (left = kRingSize - rt::gfx::ringHead() % kRingSize) != kRingSize;)
            sink(plain(uint32_t(std::min<uint64_t>(left, kRingSize / 4) - 8)));
        rt::gfx::workerDrain();
        kiln::gx::fifo::init(kiln::gx::fifo::ProcessingMode::Deferred);
        kiln::gx::fifo::write_u8(0);  // the buffer as after the first command alone
        m_h0 = rt::gfx::ringHead();
    }
    uint64_t m_h0 = 0;  // the head at a lap's start
    void TearDown() override { rt::gfx::workerDrain(); }
};

// Waits for a condition the worker brings about, without helping it along; false after 20 s.
template <typename F>
bool eventually(F f) {
    for (int i = 0; i < 20000; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST_F(Bridge, WithoutAFrameCommandsAreInlineAndTheFirstOpensTheFrame) {
    rt::gfx::startWorker();
    const uint64_t h0 = rt::gfx::ringHead();
    EXPECT_FALSE(rt::gfx::s_inFrame.load());
    const Bytes first = plain(9), second = plain(17, 3);
    sink(first);
    EXPECT_EQ(rt::gfx::ringHead(), h0);  // translated at once
    EXPECT_EQ(g_calls.begins, 1);
    EXPECT_TRUE(rt::gfx::s_inFrame.load());
    EXPECT_EQ(buffer(), first);
    sink(second);
    EXPECT_EQ(rt::gfx::ringHead(), h0 + ringRecordSize(17));  // the frame is open: queued
    rt::gfx::workerDrain();
    Bytes both = first;
    cat(both, second);
    EXPECT_EQ(buffer(), both);
    EXPECT_EQ(g_calls.begins, 1);
}

TEST_F(Bridge, WhenTheFrameCannotOpenTheNextCommandTriesAgain) {
    rt::gfx::startWorker();
    const uint64_t h0 = rt::gfx::ringHead();
    g_calls.beginSucceeds = false;
    sink(plain(5));
    EXPECT_FALSE(rt::gfx::s_inFrame.load());
    EXPECT_EQ(rt::gfx::ringHead(), h0);
    g_calls.beginSucceeds = true;
    sink(plain(5));
    EXPECT_EQ(g_calls.begins, 2);
    EXPECT_TRUE(rt::gfx::s_inFrame.load());
    EXPECT_EQ(rt::gfx::ringHead(), h0);
}

TEST_F(Ring, FourMebibytesAreQueuedOneByteMoreIsInlineAfterTheQueue) {
    rt::gfx::workerDrain();
    const uint64_t head0 = rt::gfx::ringHead();
    const Bytes exact = plain(0x400000, 5), over = plain(0x400001, 9);
    sink(exact);
    EXPECT_EQ(rt::gfx::ringHead(), head0 + ringRecordSize(0x400000));
    sink(over);
    // Inline: the head stays, and by the time the sink returns both are in the buffer, the queued one first.
    EXPECT_EQ(rt::gfx::ringHead(), head0 + ringRecordSize(0x400000));
    EXPECT_EQ(rt::gfx::ringDone(), rt::gfx::ringHead());
    const Bytes b = buffer();
    ASSERT_EQ(b.size(), 1 + exact.size() + over.size());
    EXPECT_TRUE(std::equal(exact.begin(), exact.end(), b.begin() + 1));
    EXPECT_TRUE(std::equal(over.begin(), over.end(), b.begin() + 1 + exact.size()));
}

TEST_F(Ring, ARecordThatWouldCrossTheEndFollowsAWrapMarkerAtOffsetZero) {
    const uint32_t L = 0x400000;
    const uint64_t S = ringRecordSize(L);
    Bytes all(1, 0);
    for (int i = 0; i < 3; ++i) {
        const Bytes c = plain(L, uint8_t(i));
        sink(c);
        cat(all, c);
    }
    ASSERT_EQ(rt::gfx::ringHead(), m_h0 + 3 * S);
    const Bytes fourth = plain(L, 40);
    sink(fourth);
    cat(all, fourth);
    rt::gfx::workerDrain();
    EXPECT_EQ(ringWord(3 * S), rt::gfx::kWrapMarker);
    EXPECT_EQ(ringWord(0), L);
    EXPECT_EQ(ringWord(4), 0u);
    EXPECT_EQ(rt::gfx::ringHead(), m_h0 + kRingSize + S);
    EXPECT_EQ(rt::gfx::ringDone(), m_h0 + kRingSize + S);
    EXPECT_TRUE(buffer() == all);
}

TEST_F(Ring, ARecordEndingExactlyAtTheEndNeedsNoMarker) {
    const uint32_t L = 0x400000 - 8;  // records of exactly 4 MiB
    ASSERT_EQ(ringRecordSize(L), kRingSize / 4);
    Bytes all(1, 0);
    for (int i = 0; i < 4; ++i) {
        const Bytes c = plain(L, uint8_t(i + 1));
        sink(c);
        cat(all, c);
    }
    ASSERT_EQ(rt::gfx::ringHead(), m_h0 + kRingSize);
    const Bytes small = plain(100, 77);
    sink(small);
    cat(all, small);
    rt::gfx::workerDrain();
    EXPECT_EQ(ringWord(3 * (kRingSize / 4)), L);  // the last record before the end is a command, no marker
    EXPECT_EQ(ringWord(0), 100u);
    EXPECT_EQ(rt::gfx::ringHead(), m_h0 + kRingSize + ringRecordSize(100));
    EXPECT_TRUE(buffer() == all);
}

TEST_F(Ring, EfbCopyIsTranslatedInlineAfterEveryQueuedCommand) {
    Bytes queued(1, 0);
    for (int i = 0; i < 200; ++i) {
        const Bytes c = plain(64 + i, uint8_t(i));
        sink(c);
        cat(queued, c);
    }
    ASSERT_GT(rt::gfx::ringHead(), m_h0);
    sink(bp(0x52, 0x000000));  // a texture copy
    // Nothing is left in the ring, every queued command is in the buffer ahead of the copy.
    EXPECT_EQ(rt::gfx::ringDone(), rt::gfx::ringHead());
    const Bytes b = buffer();
    ASSERT_GT(b.size(), queued.size());
    EXPECT_TRUE(std::equal(queued.begin(), queued.end(), b.begin()));
    const Bytes tail(b.end() - 5, b.end());
    EXPECT_EQ(tail, bp(0x52, 0x000000));
}

TEST_F(Ring, SyncingLoadsWaitForTheQueueAndDrainTheLayer) {
    struct Case {
        Bytes command;
        bool syncs;  // the graphics layer is drained after it
    };
    const Case cases[] = {
        {bp(0x45, 0x000002), true}, {bp(0x45, 0x000001), false}, {bp(0x47, 0x001234), true},
        {bp(0x48, 0x001234), true},
    };
    rt::gfx::enableForTests(doubleLayer(), true);
    for (const Case& c : cases) {
        const uint32_t before = bufferSize();
        const Bytes q = plain(300);
        sink(q);
        const int drains = g_calls.drains;
        sink(c.command);
        EXPECT_EQ(rt::gfx::ringDone(), rt::gfx::ringHead());
        EXPECT_EQ(bufferSize(), before + q.size() + 5);
        EXPECT_EQ(g_calls.drains - drains, c.syncs ? 1 : 0) << int(c.command[1]);
    }
}

TEST_F(Ring, ABlockedWorkerWakesForOneQueuedCommand) {
    ASSERT_TRUE(eventually([] { return rt::gfx::workerAsleep(); }));
    const uint64_t head0 = rt::gfx::ringHead();
    ASSERT_EQ(rt::gfx::ringDone(), head0);
    sink(plain(40));
    // Nobody drains: only the sink's wake-up can get it processed.
    EXPECT_TRUE(eventually([&] { return rt::gfx::ringDone() == head0 + ringRecordSize(40); }));
}

std::atomic<int> s_drainsOnWorker{0};

TEST_F(Ring, WorkerDrainOnTheWorkerReturnsAtOnce) {
    rt::gfx::setTranslateHookForTests([](const uint8_t*, uint32_t) {
        if (!rt::gfx::onWorkerThread()) return;
        rt::gfx::workerDrain();  // would wait for itself for ever if it did not return
        ++s_drainsOnWorker;
    });
    for (int i = 0; i < 10; ++i) sink(plain(24));
    rt::gfx::workerDrain();
    rt::gfx::setTranslateHookForTests(nullptr);
    EXPECT_EQ(s_drainsOnWorker.load(), 10);
}

// A stream of CP, XF and BP loads, array sends and draws over guest memory, as the worker gets it and as the game
// thread translates it.
void mixedStream(std::vector<Bytes>& commands) {
    std::mt19937 rng(44);
    uint8_t* mem = rt::physPtr(0x00100000, 0x10000);
    for (int i = 0; i < 0x10000; ++i) mem[i] = uint8_t(rng());
    commands.push_back(cp(0x50, 2u << 9 | 1u << 13));  // position 8-bit indexed, colour 0 direct
    commands.push_back(cp(0x70, 1u | 4u << 1 | 5u << 14));
    commands.push_back(cp(0xA0, 0x00100000));
    commands.push_back(cp(0xB0, 12));
    for (int i = 0; i < 2000; ++i) {
        switch (rng() % 4) {
        case 0: commands.push_back(bp(uint8_t(rng() % 0x40), rng() & 0xFFFFFF)); break;
        case 1: {
            Bytes xf{0x10, 0x00, 0x02, 0x10, 0x1A};
            for (int w = 0; w < 3; ++w) be32(xf, rng());
            commands.push_back(xf);
            break;
        }
        case 2: {
            const uint16_t n = uint16_t(3 + rng() % 30);
            Bytes d{0x90, uint8_t(n >> 8), uint8_t(n)};
            for (int v = 0; v < n; ++v) {
                d.push_back(uint8_t(rng()));
                for (int c = 0; c < 4; ++c) d.push_back(uint8_t(rng()));
            }
            commands.push_back(d);
            break;
        }
        default: commands.push_back(plain(1 + rng() % 200, uint8_t(i))); break;
        }
    }
}

TEST_F(Bridge, TheSameStreamGivesTheSameBytesWithTheWorkerOnAndOff) {
    std::vector<Bytes> commands;
    mixedStream(commands);
    auto run = [&] {
        kiln::gx::fifo::init(kiln::gx::fifo::ProcessingMode::Deferred);
        rt::gfx::resetShadowForTests();
        rt::gfx::resetTexturesForTests();
        rt::gfx::resetCopiesForTests();
        for (const Bytes& c : commands) sink(c);
        rt::gfx::workerDrain();
        return buffer();
    };
    const Bytes off = run();
    rt::gfx::startWorker();
    const Bytes on = run();
    EXPECT_GT(rt::gfx::ringHead(), 0u);  // the worker really took most of them
    EXPECT_GT(off.size(), 100000u);
    EXPECT_TRUE(on == off);
}

// Many records of random sizes, some of them crossing the ring's end and many waiting for room: each reaches the
// buffer whole and in order. Part of the ThreadSanitizer run.
TEST_F(Ring, StressRecordsOfRandomSizesArriveWholeAndInOrder) {
    std::mt19937 rng(7);
    Bytes expected(1, 0);
    for (int i = 0; i < 3000; ++i) {
        const uint32_t length = rng() % 8 == 0 ? 0x10000 + rng() % 0x80000 : 1 + rng() % 4000;
        const Bytes c = plain(length, uint8_t(i));
        sink(c);
        cat(expected, c);
        if (i % 500 == 499) {
            rt::gfx::workerDrain();
            EXPECT_TRUE(buffer() == expected) << "after " << i + 1 << " commands";
            kiln::gx::fifo::init(kiln::gx::fifo::ProcessingMode::Deferred);
            expected.clear();
        }
    }
    EXPECT_GT(rt::gfx::ringHead() - m_h0, 2 * kRingSize);  // it went round the ring more than twice
}

}  // namespace
