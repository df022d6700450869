// The slot pools that count frame packets and staging buffers, without a device.
#include "kiln/gfx/gpu.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using kiln::gfx::render_worker::FrameSlotPool;

TEST(FrameSlotPool, HandsOutTheLowestFreeSlot) {
    FrameSlotPool pool(5);
    for (uint64_t expected = 0; expected < 5; ++expected) {
        const FrameSlotPool::Result r = pool.try_acquire();
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.slot, expected);
    }
    EXPECT_FALSE(pool.try_acquire().ok);
    EXPECT_EQ(pool.free_count(), 0u);
    // Slots 3 and 1 come back in that order, yet 1 must be handed out first: the choice goes by
    // slot number and not by time of release.
    pool.release(3);
    pool.release(1);
    EXPECT_EQ(pool.try_acquire().slot, 1u);
    EXPECT_EQ(pool.try_acquire().slot, 3u);
    pool.reset();
    EXPECT_EQ(pool.free_count(), 5u);
    EXPECT_EQ(pool.try_acquire().slot, 0u);
}

TEST(FrameSlotPool, ANumberPastThePoolChangesNothing) {
    FrameSlotPool pool(2);
    pool.try_acquire();
    pool.try_acquire();
    // A pool of two has slots 0 and 1, so 2 is the first number past its end. Counting it as free
    // would let a later acquire hand out a slot that does not exist.
    pool.release(2);
    pool.release(99);
    EXPECT_EQ(pool.free_count(), 0u);
    EXPECT_FALSE(pool.try_acquire().ok);
}

TEST(FrameSlotPool, AWaitingAcquireGetsTheReleasedSlot) {
    FrameSlotPool pool(2);
    pool.try_acquire();
    pool.try_acquire();
    uint64_t got = 99;
    // The result is the same if the thread starts late and finds slot 1 already free. The join
    // below must come before got is read, since the thread writes it.
    std::thread waiter([&] { got = pool.acquire(); });
    pool.release(7);  // wakes the waiter, which finds nothing and waits on
    pool.release(1);
    waiter.join();
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(pool.free_count(), 0u);
}

}  // namespace
