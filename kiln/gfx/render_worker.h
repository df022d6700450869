// The render worker: one thread that runs every GPU encoding, submission and presentation in the order the work
// was queued. A bounded queue holds the game side back when it runs too far ahead. Work queued by the worker
// itself, or while the worker is not running, runs at once on the caller, so the same code works without it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace kiln::gfx::render_worker {

using Task = std::function<void()>;

// Shared between a thread that waits for an item and the item.
struct SyncState {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;

    void complete();
    void wait();
};

enum ItemKind : uint32_t {
    kBeginFrame = 0,
    kEncodePass = 1,
    kEndFrame = 2,
    kWork = 3,
    kStop = 4,
};

struct QueueItem {
    uint32_t kind = kWork;
    uint64_t frameId = 0;    // 0 for work items
    uint32_t passIndex = 0;  // encode-pass items only
    Task task;
    std::shared_ptr<SyncState> completion;

    QueueItem() = default;
    QueueItem(QueueItem&&) = default;
    QueueItem& operator=(QueueItem&&) = default;
    QueueItem(const QueueItem&) = delete;
    QueueItem& operator=(const QueueItem&) = delete;
};

class BoundedQueue {
public:
    explicit BoundedQueue(uint64_t capacity) : m_capacity(capacity) {}

    // Waits while the queue is full; false when it is or becomes closed (the item is dropped).
    bool push(QueueItem&& item);
    // Waits up to the timeout for an item. A closed queue still hands out what it holds; closed and empty sets
    // `closed` and gives no item.
    std::optional<QueueItem> pop_for(std::chrono::milliseconds timeout, bool& closed);
    void close();
    // Drops every item and opens the queue again.
    void reset();
    uint64_t size() const;
    // Producers waiting for space right now.
    uint64_t waiting_producers() const;

private:
    const uint64_t m_capacity;
    mutable std::mutex m_mutex;
    std::condition_variable m_itemAvailable;
    std::condition_variable m_spaceAvailable;
    std::deque<QueueItem> m_items;
    bool m_closed = false;
    uint64_t m_waitingProducers = 0;
};

inline constexpr uint64_t kQueueCapacity = 256;

void initialize();
void shutdown();
void enqueue_begin_frame(uint64_t frameId, Task task);
void enqueue_encode_pass(uint64_t frameId, uint32_t passIndex, Task task);
void enqueue_end_frame(uint64_t frameId, Task task);
void enqueue_work(Task task);
// Queues the item with this kind, frame, pass and completion (or runs it inline, see above).
void enqueue(QueueItem item);
// Runs the task on the worker and waits for it; on the worker it runs directly.
void run(Task task);
// Waits until every item queued before the call has finished; returns at once on the worker.
void synchronize();
bool is_worker_thread();
bool is_running();
// No item queued or running.
bool is_idle();

}  // namespace kiln::gfx::render_worker
