// The entrance of the graphics bridge: the command sink, the 16 MiB single-producer ring and the GX worker that
// consumes it, the drains where the two paths meet, and the dispatch of each command by its opcode.
#include "rt/gfx/gx_bridge.h"

#include "kiln/core/kiln.h"
#include "rt/events.h"
#include "rt/gfx/gfx_pending.h"
#include "rt/gfx/gx_bridge_internal.h"
#include "rt/hw/gx_fifo.h"
#include "rt/log.h"

#include <immintrin.h>
#include <sched.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace rt::gfx {

// Takes GX commands from the sink and either translates them at once on the calling thread or
// copies them into a ring that a worker thread translates in order. Both paths end in onCommand,
// and the inline path first drains the ring, so commands keep their order. s_ringHead belongs to
// the producer and s_ringDone to the worker; the ring relies on there being one of each.
// startWorker must run before anything is queued; until then every command is handled inline.
bool s_gxThread = true;
bool s_enabled = false;
std::atomic<bool> s_inFrame{false};
uint64_t s_workerWaits = 0, s_workerWaitTb = 0, s_syncs = 0, s_syncTb = 0;

namespace {

CommandTap s_tap = nullptr;
TranslateHook s_translateHook = nullptr;

uint8_t* s_ring = nullptr;
std::atomic<uint64_t> s_ringHead{0};
std::atomic<uint64_t> s_ringDone{0};
// May lag behind the real value, which only makes the ring look fuller than it is; enqueue reads
// s_ringDone again only when this copy says there is no room.
uint64_t s_doneSeen = 0;  // the producer's last read of s_ringDone
std::atomic<bool> s_workerOn{false};
std::atomic<bool> s_workerAsleep{false};
// Lets workerDrain return at once on the worker itself, which would otherwise wait for its own
// progress forever.
thread_local bool t_onWorker = false;

// Head and done positions count bytes since the start and are not reduced; the mask turns them
// into offsets, which needs kRingSize to be a power of two.
constexpr uint64_t kRingMask = kRingSize - 1;
constexpr int kProducerSpins = 4000;
constexpr int kWorkerSpins = 1000;

void layerPump() { pollEvents(); }
void layerDrain() { kiln::gx::fifo::drain(); }
void layerPublish() { kiln::gx::fifo::publish(); }

Layer s_layer{kiln_begin_frame, kiln_end_frame, layerDrain, layerPublish, layerPump, kiln_update, nullptr};

void wakeWorker() { s_ringHead.notify_all(); }

// The producer waits, spinning and then yielding, until round(i) is true; every 64th later round wakes the worker.
template <typename Done>
void waitForWorker(Done done) {
    for (int round = 0; !done(); ++round) {
        if (round < kProducerSpins) {
            _mm_pause();
            continue;
        }
        // The first wake comes at round 4032, the first multiple of 64 after the spinning.
        if (round % 64 == 0) wakeWorker();
        sched_yield();
    }
}

void workerLoop() {
    t_onWorker = true;
    uint64_t pos = 0;
    for (;;) {
        uint64_t head = s_ringHead.load(std::memory_order_acquire);
        if (head == pos) {
            for (int i = 0; i < kWorkerSpins && head == pos; ++i) {
                _mm_pause();
                head = s_ringHead.load(std::memory_order_acquire);
            }
            if (head == pos) {
                // Flag first, then one more look: a producer that published meanwhile sees the flag and notifies.
                s_workerAsleep.exchange(true, std::memory_order_seq_cst);
                // The wait returns at once if the head no longer equals pos, so a store between
                // this load and the wait is not lost.
                if (s_ringHead.load(std::memory_order_seq_cst) == pos) s_ringHead.wait(pos, std::memory_order_seq_cst);
                s_workerAsleep.store(false, std::memory_order_seq_cst);
            }
            continue;
        }
        while (pos != head) {
            const uint8_t* at = s_ring + (pos & kRingMask);
            uint32_t length;
            std::memcpy(&length, at, 4);
            if (length == kWrapMarker) {
                // Goes to the start of the next lap: position 0xFFFFF0 becomes 0x1000000, which is
                // offset 0.
                pos = (pos & ~kRingMask) + kRingSize;
            } else {
                onCommand(at + 8, length);
                pos += ringRecordSize(length);
            }
            // Published after each record, not each batch, so that a producer short of room can go
            // on early. It follows onCommand, so done equal to head means translated, not merely
            // read.
            s_ringDone.store(pos, std::memory_order_release);
        }
    }
}

bool inlineCommand(const uint8_t* bytes, uint32_t length) {
    // With no frame open, the command will open one in ensureFrame; running it inline keeps the
    // event pump and beginFrame on the sink's thread.
    if (!s_workerOn.load(std::memory_order_relaxed) || length > kInlineAbove || !s_inFrame.load(std::memory_order_relaxed))
        return true;
    if (bytes[0] == 0x61 && length >= 5) {
        const uint8_t reg = bytes[1];
        // These BP loads are never queued. Among them is 0x52, the copy, which may end the frame
        // and so clear s_inFrame.
        return reg == 0x45 || reg == 0x47 || reg == 0x48 || reg == 0x52;
    }
    return false;
}

void enqueue(const uint8_t* bytes, uint32_t length) {
    const uint64_t size = ringRecordSize(length);
    const uint64_t head = s_ringHead.load(std::memory_order_relaxed);
    const uint64_t offset = head & kRingMask;
    const bool fits = offset + size <= kRingSize;
    // A record is never split. With 16 bytes left and a 20-byte command, size is 32 and the head
    // moves by 48: the 16 skipped bytes and the record at offset 0.
    const uint64_t newHead = fits ? head + size : head + size + (kRingSize - offset);
    // Room is needed for the skipped tail as well, since the worker may not have passed it yet.
    if (newHead - s_doneSeen > kRingSize) {
        waitForWorker([&] {
            s_doneSeen = s_ringDone.load(std::memory_order_acquire);
            return newHead - s_doneSeen <= kRingSize;
        });
    }
    uint8_t* at = s_ring + offset;
    if (!fits) {
        // The marker always fits: record sizes are multiples of 8, so at least 8 bytes remain
        // before the end.
        std::memcpy(at, &kWrapMarker, 4);
        at = s_ring;
    }
    const uint32_t header[2] = {length, 0};
    std::memcpy(at, header, 8);
    std::memcpy(at + 8, bytes, length);
    // The store must come after the record is written, and before the look at the sleep flag. Both
    // are sequentially consistent, so either this thread sees the flag or the worker sees the new
    // head.
    s_ringHead.store(newHead, std::memory_order_seq_cst);
    if (s_workerAsleep.load(std::memory_order_seq_cst)) wakeWorker();
}

// The command FIFO passes no other opcode; should one come, it is not forwarded: the graphics layer would read a
// guest's opcode 0x50 as an extension command with host addresses in it.
void dropUnknown(uint8_t op) {
    if (warnDropped()) logf("gx", "command %02X dropped: not a GX command", op);
}

}  // namespace

Layer& layer() { return s_layer; }

void enableForTests(const Layer& l, bool gxThread) {
    s_layer = l;
    s_gxThread = gxThread;
    s_enabled = true;
}

void commandSink(const uint8_t* bytes, uint32_t length) {
    if (s_tap) s_tap(bytes, length);
    if (!s_enabled || length == 0) return;
    // The register value fills bytes 2 to 4, so 0x40 in byte 3 is bit 14, the display-copy flag.
    // The time is taken here, before any wait for the worker.
    if (s_presentTimingHook && length >= 5 && bytes[0] == 0x61 && bytes[1] == 0x52 && (bytes[3] & 0x40) != 0)
        s_displayCopyTb = tbNow();
    if (inlineCommand(bytes, length)) {
        workerDrain();
        onCommand(bytes, length);
        return;
    }
    enqueue(bytes, length);
}

// Waits in two stages, since the worker's output is the input of the layer's own FIFO. The ticks
// returned cover only the second stage; the first is counted in s_workerWaitTb.
uint64_t gpSync() {
    workerDrain();
    if (!s_gxThread || !s_inFrame.load(std::memory_order_relaxed)) return 0;
    const uint64_t t0 = tbNow();
    s_layer.drain();
    const uint64_t spent = tbNow() - t0;
    ++s_syncs;
    s_syncTb += spent;
    return spent;
}

void gpuDrain() { gpSync(); }

void workerDrain() {
    if (!s_workerOn.load(std::memory_order_relaxed) || t_onWorker) return;
    const uint64_t head = s_ringHead.load(std::memory_order_relaxed);
    if (s_ringDone.load(std::memory_order_acquire) == head) {
        s_doneSeen = head;
        return;
    }
    const uint64_t t0 = tbNow();
    wakeWorker();
    // The head stays put during the wait because the waiting thread is the one that queues
    // commands.
    waitForWorker([&] { return s_ringDone.load(std::memory_order_acquire) == head; });
    s_doneSeen = head;
    ++s_workerWaits;
    s_workerWaitTb += tbNow() - t0;
}

void startWorker() {
    if (s_workerOn.load()) return;
    // aligned_alloc wants a size that is a multiple of the alignment, which 16 MiB is for 64.
    s_ring = static_cast<uint8_t*>(std::aligned_alloc(64, kRingSize));
    if (s_ring == nullptr) fatal("GX worker: cannot allocate its 16 MiB ring");
    // The ring must exist before this flag is set, as the flag is what lets commandSink queue into
    // it.
    s_workerOn.store(true);
    std::thread([] {
        pthread_setname_np(pthread_self(), "GX worker");
        workerLoop();
    }).detach();
}

bool workerOn() { return s_workerOn.load(std::memory_order_relaxed); }
bool onWorkerThread() { return t_onWorker; }
bool workerAsleep() { return s_workerAsleep.load(); }
void setTranslateHookForTests(TranslateHook hook) { s_translateHook = hook; }
uint64_t ringHead() { return s_ringHead.load(std::memory_order_acquire); }
uint64_t ringDone() { return s_ringDone.load(std::memory_order_acquire); }
const uint8_t* ringData() { return s_ring; }

void onCommand(const uint8_t* bytes, uint32_t length) {
    if (s_translateHook) s_translateHook(bytes, length);
    // Comes before anything is written to the layer, so that the command lands in an open frame.
    ensureFrame();
    dumpCommand(bytes, length);
    const uint8_t op = bytes[0];
    if (op >= 0x80 && op <= 0xBF) {
        // A skip drops draws only; register loads still go through, so the state is right when
        // drawing resumes.
        if (!cinematicSkip()) handleDraw(bytes, length);
        return;
    }
    switch (op) {
    case 0x08: handleCp(bytes, length); break;
    case 0x10: handleXf(bytes, length); break;
    case 0x20:
    case 0x28:
    case 0x30:
    case 0x38: handleXfIndexed(bytes, length); break;
    case 0x40: break;  // the command FIFO follows display lists itself
    case 0x61: handleBp(bytes, length); break;
    case 0x00:
    case 0x48: putData(bytes, length); break;
    default: dropUnknown(op); break;
    }
}

void putF32(float v) { put32(std::bit_cast<uint32_t>(v)); }

void aur(uint16_t subcommand) {
    put8(0x50);
    put16(subcommand);
}

void bpFull(uint32_t word) {
    static const uint8_t kNoMask[5] = {0x61, 0xFE, 0xFF, 0xFF, 0xFF};
    // The mask load goes directly before the word, as it is meant for that one load.
    putData(kNoMask, 5);
    put8(0x61);
    put32(word);
}

void connectFifo() {
    gxSetSink(commandSink);
    gxSetSyncHook([] { gpSync(); });
}

void setCommandTapForTests(CommandTap tap) { s_tap = tap; }

}  // namespace rt::gfx
