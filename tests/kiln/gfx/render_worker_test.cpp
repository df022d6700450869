// The render worker and its bounded queue, without a device: order, inline execution without the worker or on
// it, waiting, back-pressure and closing.
#include "kiln/gfx/render_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace rw = kiln::gfx::render_worker;

// Drives the render queue at two levels: the functions that feed one worker thread, and a
// BoundedQueue used directly with no worker behind it. The worker tests queue lambdas that write
// plain, unlocked locals by reference, then wait, for instance with synchronize or run, before the
// test thread reads them; that wait is what makes the reads valid. The queue tests hold one
// producer in push, release it by a pop or by close, and recognise items by the number that tagged
// stores in frameId.
rw::QueueItem tagged(uint64_t tag) {
    rw::QueueItem item;
    item.frameId = tag;
    return item;
}

class Worker : public ::testing::Test {
protected:
    // Runs even when a failed ASSERT leaves a test early, so a started worker does not carry over
    // into the next test.
    void TearDown() override { rw::shutdown(); }
};

TEST_F(Worker, WithoutTheWorkerEveryItemRunsAtOnceOnTheCaller) {
    for (int round = 0; round < 2; ++round) {  // before the first start, then after a shutdown
        std::thread::id ranOn;
        // Nothing waits between this call and the check, so the ids match only if the task
        // finished before enqueue_work returned.
        rw::enqueue_work([&] { ranOn = std::this_thread::get_id(); });
        EXPECT_EQ(ranOn, std::this_thread::get_id());
        // Each call adds its own decimal digit, so 1111 means that all four ran exactly once.
        int ran = 0;
        rw::enqueue_begin_frame(1, [&] { ran += 1; });
        rw::enqueue_encode_pass(1, 0, [&] { ran += 10; });
        rw::enqueue_end_frame(1, [&] { ran += 100; });
        rw::run([&] { ran += 1000; });
        EXPECT_EQ(ran, 1111);
        rw::synchronize();
        EXPECT_TRUE(rw::is_idle());
        EXPECT_FALSE(rw::is_worker_thread());
        // Starting and stopping here gives the second round its state: a worker that existed and
        // is gone.
        rw::initialize();
        rw::shutdown();
        rw::shutdown();  // a second shutdown does nothing
    }
}

TEST_F(Worker, ItemsRunInQueueOrderOnOneThreadOfTheirOwn) {
    rw::initialize();
    std::vector<std::string> log;  // touched only by the worker until synchronize
    std::thread::id first;
    bool allOnWorker = true;
    for (uint32_t frame = 1; frame <= 50; ++frame) {
        // frame is captured by value because the loop has moved on by the time the worker runs the
        // task; log outlives the queue and can be a reference.
        rw::enqueue_begin_frame(frame, [&, frame] { log.push_back("begin " + std::to_string(frame)); });
        for (uint32_t pass = 0; pass < 3; ++pass) {
            rw::enqueue_encode_pass(frame, pass, [&, frame, pass] {
                log.push_back("pass " + std::to_string(frame) + "." + std::to_string(pass));
            });
        }
        rw::enqueue_work([&] {
            // A default-constructed id belongs to no thread, so the first work item records the
            // worker's id and the later ones compare with it.
            if (first == std::thread::id{}) first = std::this_thread::get_id();
            allOnWorker = allOnWorker && rw::is_worker_thread() && std::this_thread::get_id() == first;
        });
        rw::enqueue_end_frame(frame, [&, frame] { log.push_back("end " + std::to_string(frame)); });
    }
    rw::synchronize();
    EXPECT_TRUE(allOnWorker);
    EXPECT_NE(first, std::this_thread::get_id());
    ASSERT_EQ(log.size(), 50u * 5);
    for (uint32_t frame = 1; frame <= 50; ++frame) {
        // A frame logs five strings (begin, three passes, end) and its work item logs none, so
        // frame 2 starts at index 5 and frame 50 at 245.
        const size_t at = (frame - 1) * 5;
        const std::string f = std::to_string(frame);
        EXPECT_EQ(log[at], "begin " + f);
        EXPECT_EQ(log[at + 1], "pass " + f + ".0");
        EXPECT_EQ(log[at + 3], "pass " + f + ".2");
        EXPECT_EQ(log[at + 4], "end " + f);
    }
}

TEST_F(Worker, ProducersOnSeveralThreadsKeepTheirOwnOrder) {
    rw::initialize();
    constexpr int kPerProducer = 2000;
    std::vector<int> seen[2];
    std::vector<std::thread> producers;
    for (int p = 0; p < 2; ++p) {
        producers.emplace_back([&, p] {
            // The two producers may interleave in any way, but the tasks run on the one worker, so
            // the vectors need no lock.
            for (int i = 0; i < kPerProducer; ++i) rw::enqueue_work([&, p, i] { seen[p].push_back(i); });
        });
    }
    // Joined first, so that all 4000 items are in the queue before synchronize starts to wait for
    // them.
    for (std::thread& t : producers) t.join();
    rw::synchronize();
    for (const std::vector<int>& s : seen) {
        ASSERT_EQ(s.size(), size_t(kPerProducer));
        for (int i = 0; i < kPerProducer; ++i) ASSERT_EQ(s[i], i);
    }
}

TEST_F(Worker, StartingTwiceKeepsOneThread) {
    rw::initialize();
    std::thread::id before;
    std::thread::id after;
    // run returns after its task has finished, so the id can be read on the next lines without
    // synchronize.
    rw::run([&] { before = std::this_thread::get_id(); });
    rw::initialize();
    rw::run([&] { after = std::this_thread::get_id(); });
    EXPECT_EQ(before, after);
    EXPECT_NE(before, std::this_thread::get_id());
    rw::shutdown();
    // Started again, the worker runs items again.
    rw::initialize();
    bool onWorker = false;
    rw::run([&] { onWorker = rw::is_worker_thread(); });
    EXPECT_TRUE(onWorker);
}

TEST_F(Worker, WorkQueuedOnTheWorkerRunsInsideTheCurrentTask) {
    rw::initialize();
    std::vector<std::string> log;
    rw::enqueue_work([&] {
        log.push_back("outer");
        // Calls made on the worker execute in place, so both inner entries land between "outer"
        // and "outer done", and "next" follows whether it was queued before or after they ran.
        rw::enqueue_work([&] { log.push_back("queued from the worker"); });
        rw::run([&] { log.push_back("run on the worker"); });
        rw::synchronize();  // would wait for itself
        log.push_back("outer done");
    });
    rw::enqueue_work([&] { log.push_back("next"); });
    rw::synchronize();
    EXPECT_EQ(log, (std::vector<std::string>{"outer", "queued from the worker", "run on the worker", "outer done",
                                             "next"}));
}

TEST_F(Worker, SynchronizeReturnsOnlyAfterEveryEarlierItem) {
    rw::initialize();
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    int done = 0;  // written by the worker, read after synchronize
    // Blocks the worker on its first item, so the hundred increments behind it cannot start until
    // the gate opens.
    rw::enqueue_work([open] { open.wait(); });
    for (int i = 0; i < 100; ++i) rw::enqueue_work([&] { ++done; });
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        rw::synchronize();
        returned = true;
        EXPECT_EQ(done, 100);
    });
    // These two checks hold whether or not the waiter has reached synchronize yet, since the gated
    // item cannot finish before set_value.
    EXPECT_FALSE(rw::is_idle());
    EXPECT_FALSE(returned);
    gate.set_value();
    waiter.join();
    EXPECT_TRUE(returned);
}

TEST_F(Worker, AnItemWithoutTaskOnlySignalsItsCompletion) {
    rw::initialize();
    rw::QueueItem item;
    item.kind = rw::kWork;
    item.completion = std::make_shared<rw::SyncState>();
    // A second reference, taken before the move below empties item.completion.
    const std::shared_ptr<rw::SyncState> completion = item.completion;
    rw::enqueue(std::move(item));
    completion->wait();
    EXPECT_TRUE(completion->done);
}

TEST(BoundedQueue, AFullQueueHoldsTheProducerUntilAnItemLeaves) {
    rw::BoundedQueue queue(rw::kQueueCapacity);
    for (uint64_t i = 0; i < rw::kQueueCapacity; ++i) ASSERT_TRUE(queue.push(tagged(i)));
    bool pushed = false;
    std::thread producer([&] { pushed = queue.push(tagged(rw::kQueueCapacity)); });
    while (queue.waiting_producers() == 0) std::this_thread::yield();
    EXPECT_EQ(queue.size(), rw::kQueueCapacity);

    // Starts as the opposite of what is expected, so the later check shows that pop_for wrote it.
    bool closed = true;
    std::optional<rw::QueueItem> first = queue.pop_for(std::chrono::milliseconds(0), closed);
    producer.join();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->frameId, 0u);
    EXPECT_FALSE(closed);
    EXPECT_TRUE(pushed);
    // One item left and the held one took its place; the loop then finds tags 1 up to the
    // capacity, the late item last.
    EXPECT_EQ(queue.size(), rw::kQueueCapacity);
    for (uint64_t i = 1; i <= rw::kQueueCapacity; ++i) {
        std::optional<rw::QueueItem> item = queue.pop_for(std::chrono::milliseconds(0), closed);
        ASSERT_TRUE(item);
        EXPECT_EQ(item->frameId, i);
    }
    EXPECT_FALSE(queue.pop_for(std::chrono::milliseconds(0), closed));
    EXPECT_FALSE(closed);  // empty and open: the wait timed out
}

TEST(BoundedQueue, ClosingWakesAWaitingProducerAndDrainsWhatIsLeft) {
    rw::BoundedQueue queue(2);
    ASSERT_TRUE(queue.push(tagged(1)));
    ASSERT_TRUE(queue.push(tagged(2)));
    bool pushed = true;
    std::thread producer([&] { pushed = queue.push(tagged(3)); });
    while (queue.waiting_producers() == 0) std::this_thread::yield();
    // Makes the held push return false: tag 3 never enters, and the loop below finds just 1 and 2.
    queue.close();
    producer.join();
    EXPECT_FALSE(pushed);
    EXPECT_FALSE(queue.push(tagged(4)));

    // A closed queue still hands out its items one by one, then reports that it is closed.
    bool closed = false;
    for (uint64_t tag : {1u, 2u}) {
        std::optional<rw::QueueItem> item = queue.pop_for(std::chrono::milliseconds(1000), closed);
        ASSERT_TRUE(item);
        EXPECT_EQ(item->frameId, tag);
        EXPECT_FALSE(closed);
    }
    EXPECT_FALSE(queue.pop_for(std::chrono::milliseconds(1000), closed));
    EXPECT_TRUE(closed);

    // Reopens the queue, so tag 5 is accepted; the second reset shows that it also discards items
    // still queued.
    queue.reset();
    EXPECT_TRUE(queue.push(tagged(5)));
    EXPECT_EQ(queue.size(), 1u);
    queue.reset();
    EXPECT_EQ(queue.size(), 0u);
}

}  // namespace
