/*
 * Items travel from enqueue() through g_queue to worker_loop(), which executes them and then
 * lowers g_pendingItems. run() attaches a SyncState that execute() signals, and synchronize() is a
 * run() with an empty task. initialize() has to come before work can leave the calling thread, and
 * shutdown() sends a stop item down the same queue, so work queued ahead of it still runs.
 */
#include "kiln/gfx/render_worker.h"

#include "kiln/core/thread.h"

#include <atomic>
#include <thread>

namespace kiln::gfx::render_worker {
namespace {

constexpr std::chrono::milliseconds kPollSlice{1};

// The queue before the thread: at program exit the thread is stopped and joined before the queue goes away.
BoundedQueue g_queue(kQueueCapacity);
thread::Thread g_thread;
std::atomic<bool> g_running{false};
// The default id matches no running thread, so is_worker_thread() is false everywhere while there
// is no worker.
std::atomic<std::thread::id> g_workerThreadId{};
std::atomic<int64_t> g_pendingItems{0};

void execute(QueueItem& item) {
    if (item.task) item.task();
    // Signalled before the item is uncounted, so is_idle() may still be false for a moment after
    // run() returns.
    if (item.completion) item.completion->complete();
}

void worker_loop(std::stop_token stop) {
    g_workerThreadId = std::this_thread::get_id();
    while (true) {
        bool closed = false;
        std::optional<QueueItem> item = g_queue.pop_for(kPollSlice, closed);
        if (item) {
            execute(*item);
            const bool last = item->kind == kStop;
            item.reset();  // the task's captures go before the item counts as finished
            g_pendingItems.fetch_sub(1);
            if (last) break;
        } else if (closed || stop.stop_requested()) {
            break;
        }
    }
    // Thread ids can be reused once a thread has ended; a stale id could make a later thread pass
    // for the worker.
    g_workerThreadId = std::thread::id{};
}

QueueItem make_item(uint32_t kind, uint64_t frameId, uint32_t passIndex, Task task) {
    QueueItem item;
    item.kind = kind;
    item.frameId = frameId;
    item.passIndex = passIndex;
    item.task = std::move(task);
    return item;
}

}  // namespace

void SyncState::complete() {
    {
        // Set under the mutex so that it cannot fall between a waiter's check of done and its
        // going to sleep, which would lose the wake-up.
        std::lock_guard lock(mutex);
        done = true;
    }
    cv.notify_all();
}

void SyncState::wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [this] { return done; });
}

bool BoundedQueue::push(QueueItem&& item) {
    {
        std::unique_lock lock(m_mutex);
        if (m_closed) return false;
        if (m_items.size() >= m_capacity) {
            ++m_waitingProducers;
            m_spaceAvailable.wait(lock, [this] { return m_closed || m_items.size() < m_capacity; });
            --m_waitingProducers;
            if (m_closed) return false;
        }
        m_items.push_back(std::move(item));
    }
    m_itemAvailable.notify_one();
    return true;
}

std::optional<QueueItem> BoundedQueue::pop_for(std::chrono::milliseconds timeout, bool& closed) {
    closed = false;
    std::optional<QueueItem> item;
    {
        std::unique_lock lock(m_mutex);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // A timeout gives no item and leaves closed false; past this test an empty queue can only
        // mean that it was closed.
        if (!m_itemAvailable.wait_until(lock, deadline, [this] { return m_closed || !m_items.empty(); })) {
            return std::nullopt;
        }
        if (m_items.empty()) {
            closed = true;
            return std::nullopt;
        }
        item.emplace(std::move(m_items.front()));
        m_items.pop_front();
    }
    m_spaceAvailable.notify_one();
    return item;
}

void BoundedQueue::close() {
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
    }
    m_itemAvailable.notify_all();
    m_spaceAvailable.notify_all();
}

void BoundedQueue::reset() {
    // Declared outside the lock's scope so that the dropped items, and whatever their captures
    // destroy, go after the mutex is released.
    std::deque<QueueItem> dropped;
    {
        std::lock_guard lock(m_mutex);
        dropped.swap(m_items);
        m_closed = false;
    }
    m_spaceAvailable.notify_all();
}

uint64_t BoundedQueue::size() const {
    std::lock_guard lock(m_mutex);
    return m_items.size();
}

uint64_t BoundedQueue::waiting_producers() const {
    std::lock_guard lock(m_mutex);
    return m_waitingProducers;
}

void initialize() {
    if (g_running.exchange(true)) return;
    g_queue.reset();
    g_pendingItems = 0;
    g_thread = thread::Thread({"Kiln render worker", 1, 1}, worker_loop);
}

void shutdown() {
    if (!g_running) return;
    // Sent while g_running is still true: once it is cleared, enqueue() would execute the stop
    // item on this thread and the worker would not receive it.
    enqueue(make_item(kStop, 0, 0, {}));
    if (g_thread.joinable()) g_thread.join();
    g_running = false;
    g_queue.close();
    g_queue.reset();
    g_pendingItems = 0;
}

void enqueue(QueueItem item) {
    // The worker does not queue to itself: with the queue full it would wait for space that only
    // it can free.
    if (is_worker_thread() || !g_running) {
        execute(item);
        return;
    }
    // Counted before the push, since the worker could otherwise finish the item first and take the
    // count from 0 to -1; a refused push takes it back.
    g_pendingItems.fetch_add(1);
    if (!g_queue.push(std::move(item))) g_pendingItems.fetch_sub(1);
}

void enqueue_begin_frame(uint64_t frameId, Task task) { enqueue(make_item(kBeginFrame, frameId, 0, std::move(task))); }

void enqueue_encode_pass(uint64_t frameId, uint32_t passIndex, Task task) {
    enqueue(make_item(kEncodePass, frameId, passIndex, std::move(task)));
}

void enqueue_end_frame(uint64_t frameId, Task task) { enqueue(make_item(kEndFrame, frameId, 0, std::move(task))); }

void enqueue_work(Task task) { enqueue(make_item(kWork, 0, 0, std::move(task))); }

void run(Task task) {
    if (is_worker_thread()) {
        if (task) task();
        return;
    }
    QueueItem item = make_item(kWork, 0, 0, std::move(task));
    // Shared ownership, because the waiter can wake and return while the worker is still inside
    // complete().
    auto done = std::make_shared<SyncState>();
    item.completion = done;
    enqueue(std::move(item));
    done->wait();
}

void synchronize() {
    if (is_worker_thread()) return;
    run({});
}

bool is_worker_thread() { return g_workerThreadId.load() == std::this_thread::get_id(); }

bool is_running() { return g_running; }

bool is_idle() { return g_pendingItems.load() == 0; }

}  // namespace kiln::gfx::render_worker
