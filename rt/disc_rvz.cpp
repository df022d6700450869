#include "rt/disc_format.h"

#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace disc {

namespace {

// One step of a busy wait, easy on the core's other thread.
inline void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

class Rvz final : public Image {
public:
    static constexpr uint32_t kHeadSize = 0x48;
    static constexpr uint32_t kDiscStructMin = 213;
    static constexpr uint32_t kDiscStructUsed = 0xDC;
    static constexpr uint32_t kNone = 0;
    static constexpr uint32_t kZstd = 5;
    static constexpr size_t kCachedGroups = 48;
    // Fixed bounds on sizes a damaged file could make huge: real groups are a few MiB and tables a few MiB.
    static constexpr uint32_t kMaxChunkSize = 8u << 20;
    static constexpr uint32_t kMaxGroupBytes = 16u << 20;
    static constexpr uint64_t kMaxTableBytes = 32u << 20;
    // Junk is seeded per 32 KiB of disc: a run's position counts from the last such boundary.
    static constexpr uint64_t kJunkBlock = 0x8000;
    // Whole groups of a read are decoded by helper threads only when they are large enough to outweigh the
    // hand-over; smaller ones (and damaged tables with tiny chunks) are decoded in turn on the caller's thread.
    static constexpr uint32_t kParallelMinChunk = 0x8000;
    static constexpr unsigned kMaxHelpers = 5;
    // While reads move forward, the helpers decode the groups of the next 8 MiB (at least two groups) before
    // they are asked for: two of the disc reader's 4 MiB runs, so that the helpers are still at work on the
    // next run while the reader copies out this one and its caller takes it.
    static constexpr uint64_t kAheadBytes = 8u << 20;
    // A helper out of work watches for more this long before it sleeps: on a loaded machine a thread woken from
    // sleep may wait far longer than a group takes, and the reader's next batch or read-ahead comes soon after.
    static constexpr auto kHelperSpin = std::chrono::microseconds(200);
    static constexpr uint64_t kAheadMinGroups = 2;
    static constexpr uint64_t kNoRead = UINT64_MAX;

    struct RawEntry {
        uint64_t offset;
        uint64_t size;
        uint32_t firstGroup;
        uint32_t groups;
    };
    struct GroupEntry {
        uint32_t offsetDiv4;
        uint32_t sizeWord;
        uint32_t packedSize;
    };

    static std::unique_ptr<Image> open(File file, std::string& err);

    Rvz() = default;
    ~Rvz() override;
    Rvz(const Rvz&) = delete;
    Rvz& operator=(const Rvz&) = delete;

    bool read(uint64_t offset, void* dst, uint32_t len) override;
    uint64_t size() const override { return discSize; }
    const char* kind() const override { return rvz ? "RVZ" : "WIA"; }

    bool table(uint64_t fileOffset, uint32_t stored, uint64_t expected, std::vector<uint8_t>& out);
    static void fail(std::string& err, const char* message) { err = message; }

private:
    // What one thread needs to decode a group; reused between groups so a sequential read does not allocate.
    struct Decoder {
        ZSTD_DCtx* dctx = ZSTD_createDCtx();
        std::vector<uint8_t> stored;
        std::vector<uint8_t> unpacked;
        std::vector<uint64_t> later;  // groups of a batch left for last
        Decoder() = default;
        Decoder(const Decoder&) = delete;
        Decoder& operator=(const Decoder&) = delete;
        ~Decoder() { ZSTD_freeDCtx(dctx); }
    };
    // A run of consecutive whole groups of one raw-data range, each decoded straight into the caller's buffer.
    struct Batch {
        uint64_t firstIndex = 0;  // group index of the first
        uint64_t count = 0;
        uint64_t firstPos = 0;  // its offset from the range's rounded start
        uint64_t rangeSize = 0;  // end - start of the range
        uint8_t* dst = nullptr;
        std::atomic<uint64_t> next{0};
        std::atomic<bool> failed{false};
    };

    // Where a disc offset lies: in the first range of the table that covers it, its group; else where the next
    // range begins. nextStart only looks at ranges before the covering one, which own their bytes.
    struct Place {
        bool covered = false;
        uint64_t index = 0;  // group index
        uint64_t groupStart = 0;  // on the disc
        uint64_t length = 0;
        uint64_t posInRange = 0;  // from the range's rounded start
        uint64_t rangeStart = 0, rangeEnd = 0;
        uint64_t nextStart = UINT64_MAX;
    };
    // A group decoded by a helper before the reader asks for it.
    struct Ahead {
        enum State : uint8_t { kQueued, kRunning, kDone, kFailed };
        uint64_t index = 0, groupStart = 0, length = 0, posInRange = 0;
        State state = kQueued;
        bool dropped = false;  // the reader went elsewhere while a helper decoded it
        std::vector<uint8_t> bytes;  // the helper's alone while running
    };
    enum class Take { kNone, kTaken, kFailed, kBusy };

    Place locate(uint64_t offset) const;
    const std::vector<uint8_t>* group(uint64_t index, uint64_t length, uint64_t posInRange);
    bool decode(Decoder& d, const GroupEntry& entry, uint64_t length, uint64_t posInRange, uint8_t* out);
    // False for a group of zeros and one used as stored.
    bool needsDecoding(const GroupEntry& entry) const;
    static void unpack(const uint8_t* in, size_t n, uint64_t length, uint64_t posInRange, uint8_t* out);
    bool decodeWhole(Batch& batch);
    void decodeShare(Decoder& d, Batch& batch);
    void helperLoop(size_t slot);
    void startHelpers();
    size_t planAhead(uint64_t offset, uint64_t end, bool sequential);
    bool readRange(uint64_t offset, uint8_t* out, uint64_t left);
    Take takeAhead(uint64_t index, uint64_t length, uint64_t posInRange, std::vector<uint8_t>& bytes,
                   bool canDefer = false);
    void recycle(std::vector<uint8_t>&& bytes);
    std::list<Ahead>::iterator nextQueued();

    File file;
    bool rvz = false;
    uint32_t compression = kNone;
    uint32_t chunkSize = 0;
    uint64_t discSize = 0;
    uint8_t discHead[0x80] = {};
    std::vector<RawEntry> raw;
    std::vector<GroupEntry> groups;
    std::unordered_map<uint32_t, std::vector<uint8_t>> cache;
    std::deque<uint32_t> cacheOrder;
    Decoder own;

    uint64_t lastEnd = kNoRead;  // where the previous read ended
    uint64_t lastPlanKey = kNoRead;  // planAhead's window of the previous read
    uint64_t aheadGroups = 0;  // the most groups read-ahead holds
    std::vector<Place> plan;  // planAhead's, kept to reuse its memory

    // Helper threads, started by the first read that has whole groups to share out or to decode ahead, stopped
    // with the image.
    std::vector<std::thread> helpers;
    std::vector<std::unique_ptr<Decoder>> helperDecoders;
    std::mutex mu;
    std::condition_variable wake, finished, aheadDone;
    Batch* batch = nullptr;  // under mu
    uint64_t batchNumber = 0;  // under mu
    size_t joined = 0;  // helpers working on the current batch, under mu
    bool stopping = false;  // under mu
    std::atomic<uint64_t> posted{0};  // counts batches and read-ahead handed out, for helpers that spin
    std::list<Ahead> ahead;  // under mu, in disc order
    std::vector<std::vector<uint8_t>> spare;  // under mu: buffers of groups taken, for the next ones

    friend AheadView aheadView(Image& image);
};

Rvz::~Rvz() {
    {
        std::lock_guard lock(mu);
        stopping = true;
        posted.fetch_add(1, std::memory_order_relaxed);
    }
    wake.notify_all();
    for (std::thread& t : helpers) t.join();
}

std::unique_ptr<Image> Rvz::open(File file, std::string& err) {
    uint8_t head[kHeadSize];
    if (!file.readFull(0, head, sizeof head)) {
        fail(err, "short file");
        return nullptr;
    }
    const bool isRvz = memcmp(head, "RVZ\x01", 4) == 0;
    if (!isRvz && memcmp(head, "WIA\x01", 4) != 0) {
        fail(err, "not an RVZ/WIA file");
        return nullptr;
    }
    const uint32_t structSize = be32(head + 0x0C);
    // Only the fields up to 0xDC are used; a longer struct must still be in the file whole.
    uint8_t ds[kDiscStructUsed] = {};
    if (structSize < kDiscStructMin || !file.readFull(kHeadSize, ds, std::min(structSize, kDiscStructUsed))) {
        fail(err, "bad disc struct");
        return nullptr;
    }
    uint8_t lastByte;
    if (structSize > kDiscStructUsed && !file.readFull(uint64_t(kHeadSize) + structSize - 1, &lastByte, 1)) {
        fail(err, "bad disc struct");
        return nullptr;
    }
    auto image = std::make_unique<Rvz>();
    image->file = std::move(file);
    image->rvz = isRvz;
    image->discSize = be64(head + 0x24);
    image->compression = be32(ds + 0x04);
    image->chunkSize = be32(ds + 0x0C);
    memcpy(image->discHead, ds + 0x10, sizeof image->discHead);
    if (be32(ds + 0x00) != 1 || be32(ds + 0x90) != 0) {
        fail(err, "only GameCube discs are supported");
        return nullptr;
    }
    if (image->compression != kNone && image->compression != kZstd) {
        fail(err, "unsupported compression (zstd or none only)");
        return nullptr;
    }
    if (image->chunkSize == 0 || image->chunkSize > kMaxChunkSize) {
        fail(err, "bad chunk size");
        return nullptr;
    }
    image->aheadGroups = std::max(kAheadMinGroups, kAheadBytes / image->chunkSize);

    const uint32_t rawCount = be32(ds + 0xB4);
    const uint32_t groupCount = be32(ds + 0xC4);
    const uint64_t groupEntrySize = isRvz ? 12 : 8;
    std::vector<uint8_t> rawTable, groupTable;
    if (!image->table(be64(ds + 0xB8), be32(ds + 0xC0), uint64_t(rawCount) * 24, rawTable) ||
        !image->table(be64(ds + 0xC8), be32(ds + 0xD0), groupCount * groupEntrySize, groupTable)) {
        fail(err, "cannot read the tables");
        return nullptr;
    }
    image->raw.resize(rawCount);
    for (uint32_t i = 0; i < rawCount; i++) {
        const uint8_t* p = rawTable.data() + 24 * size_t(i);
        image->raw[i] = {be64(p), be64(p + 8), be32(p + 16), be32(p + 20)};
    }
    image->groups.resize(groupCount);
    for (uint32_t i = 0; i < groupCount; i++) {
        const uint8_t* p = groupTable.data() + groupEntrySize * i;
        image->groups[i] = {be32(p), be32(p + 4), isRvz ? be32(p + 8) : 0};
    }
    return image;
}

bool Rvz::table(uint64_t fileOffset, uint32_t storedSize, uint64_t expected, std::vector<uint8_t>& out) {
    if (expected > kMaxTableBytes) return false;
    if (compression == kZstd) {
        // A frame of a bounded table is never much larger than the table.
        if (storedSize > ZSTD_compressBound(size_t(expected))) return false;
        std::vector<uint8_t> frame(storedSize);
        if (!file.readFull(fileOffset, frame.data(), frame.size())) return false;
        out.assign(size_t(expected), 0);
        const size_t n =
            own.dctx ? ZSTD_decompressDCtx(own.dctx, out.data(), out.size(), frame.data(), frame.size()) : 0;
        return !ZSTD_isError(n) && n == expected;
    }
    // The stored bytes must all be in the file; only the first `expected` of them are used.
    if (storedSize < expected) return false;
    uint8_t lastByte;
    if (storedSize > expected && !file.readFull(fileOffset + storedSize - 1, &lastByte, 1)) return false;
    out.assign(size_t(expected), 0);
    return file.readFull(fileOffset, out.data(), out.size());
}

void Rvz::unpack(const uint8_t* in, size_t n, uint64_t length, uint64_t posInRange, uint8_t* out) {
    size_t i = 0, done = 0;
    while (n - i >= 4 && done < length) {
        const uint32_t word = be32(in + i);
        i += 4;
        const size_t room = size_t(length - done);
        if (!(word & 0x80000000)) {
            const size_t count = std::min<size_t>(word, n - i);
            const size_t take = std::min(count, room);
            memcpy(out + done, in + i, take);
            done += take;
            i += count;
            continue;
        }
        if (n - i < 68) break;
        uint32_t seed[17];
        for (int k = 0; k < 17; k++) seed[k] = be32(in + i + 4 * k);
        i += 68;
        // Output past the group's length is cut anyway, so it is never generated.
        const size_t count = std::min<size_t>(word & 0x7FFFFFFF, room);
        junkFill(seed, (posInRange + done) % kJunkBlock, out + done, count);
        done += count;
    }
    memset(out + done, 0, size_t(length) - done);
}

bool Rvz::needsDecoding(const GroupEntry& entry) const {
    const bool compressed = rvz ? (entry.sizeWord & 0x80000000) != 0 : compression == kZstd;
    return (entry.sizeWord & 0x7FFFFFFF) != 0 && (compressed || (rvz && entry.packedSize != 0));
}

// Writes exactly `length` bytes to out; the caller checked that length is at most the chunk size.
bool Rvz::decode(Decoder& d, const GroupEntry& entry, uint64_t length, uint64_t posInRange, uint8_t* out) {
    const uint32_t storedSize = entry.sizeWord & 0x7FFFFFFF;
    const bool compressed = rvz ? (entry.sizeWord & 0x80000000) != 0 : compression == kZstd;
    if (storedSize == 0) {
        memset(out, 0, size_t(length));
        return true;
    }
    if (storedSize > kMaxGroupBytes || entry.packedSize > kMaxGroupBytes) return false;
    const bool packed = rvz && entry.packedSize != 0;
    const uint64_t fileOffset = uint64_t(entry.offsetDiv4) * 4;
    if (!compressed && !packed) {
        // Used as stored: the first bytes go straight to the caller, but all stored bytes must be in the file.
        const size_t take = std::min<size_t>(storedSize, size_t(length));
        if (!file.readFull(fileOffset, out, take)) return false;
        uint8_t lastByte;
        if (storedSize > take && !file.readFull(fileOffset + storedSize - 1, &lastByte, 1)) return false;
        memset(out + take, 0, size_t(length) - take);
        return true;
    }
    d.stored.resize(storedSize);
    if (!file.readFull(fileOffset, d.stored.data(), storedSize)) return false;
    if (!compressed) {
        unpack(d.stored.data(), storedSize, length, posInRange, out);
        return true;
    }
    if (!d.dctx) return false;
    if (!packed) {
        // A frame of exactly the group's length decompresses in place; one that is longer (cut at the length)
        // or damaged takes the buffered path below, which tells the two apart.
        const size_t n = ZSTD_decompressDCtx(d.dctx, out, size_t(length), d.stored.data(), storedSize);
        if (!ZSTD_isError(n)) {
            memset(out + n, 0, size_t(length) - n);
            return true;
        }
    }
    d.unpacked.resize(size_t(std::max<uint64_t>(length, entry.packedSize)) + 64);
    const size_t available =
        ZSTD_decompressDCtx(d.dctx, d.unpacked.data(), d.unpacked.size(), d.stored.data(), storedSize);
    if (ZSTD_isError(available)) return false;
    if (packed) {
        unpack(d.unpacked.data(), available, length, posInRange, out);
        return true;
    }
    const size_t take = std::min<size_t>(available, size_t(length));
    memcpy(out, d.unpacked.data(), take);
    memset(out + take, 0, size_t(length) - take);
    return true;
}

Rvz::Place Rvz::locate(uint64_t offset) const {
    Place p;
    for (const RawEntry& e : raw) {
        const uint64_t start = e.offset & ~(kJunkBlock - 1);
        const uint64_t end = e.offset + e.size;
        if (offset >= start && offset < end) {
            const uint64_t chunk = (offset - start) / chunkSize;
            p.covered = true;
            p.index = chunk + e.firstGroup;
            p.groupStart = start + chunk * chunkSize;
            p.length = std::min<uint64_t>(chunkSize, end - p.groupStart);
            p.posInRange = p.groupStart - start;
            p.rangeStart = start;
            p.rangeEnd = end;
            return p;
        }
        if (start > offset && end > start) p.nextStart = std::min(p.nextStart, start);
    }
    return p;
}

const std::vector<uint8_t>* Rvz::group(uint64_t index, uint64_t length, uint64_t posInRange) {
    if (index >= groups.size()) return nullptr;
    if (auto it = cache.find(uint32_t(index)); it != cache.end()) {
        if (it->second.size() == length) return &it->second;
        // Only a damaged table makes two ranges share a group with different lengths: decode for this one.
        it->second.resize(size_t(length));
        if (decode(own, groups[index], length, posInRange, it->second.data())) return &it->second;
        cache.erase(it);
        cacheOrder.erase(std::find(cacheOrder.begin(), cacheOrder.end(), uint32_t(index)));
        return nullptr;
    }
    std::vector<uint8_t> data;
    if (cache.size() >= kCachedGroups) {
        auto oldest = cache.find(cacheOrder.front());
        data = std::move(oldest->second);
        cache.erase(oldest);
        cacheOrder.pop_front();
    }
    const Take taken = takeAhead(index, length, posInRange, data);
    if (taken == Take::kFailed) return nullptr;
    if (taken == Take::kNone) {
        data.resize(size_t(length));
        if (!decode(own, groups[index], length, posInRange, data.data())) return nullptr;
    }
    cacheOrder.push_back(uint32_t(index));
    return &(cache[uint32_t(index)] = std::move(data));
}

// A group a helper is still decoding ahead is left for last, when the helper may have finished it.
void Rvz::decodeShare(Decoder& d, Batch& b) {
    d.later.clear();
    for (size_t i = 0;;) {
        if (b.failed.load(std::memory_order_relaxed)) return;
        const bool late = i < d.later.size() && b.next.load(std::memory_order_relaxed) >= b.count;
        const uint64_t k = late ? d.later[i++] : b.next.fetch_add(1, std::memory_order_relaxed);
        if (k >= b.count) {
            if (i >= d.later.size()) return;
            continue;
        }
        const uint64_t pos = b.firstPos + k * chunkSize;
        const uint64_t length = std::min<uint64_t>(chunkSize, b.rangeSize - pos);
        const uint64_t index = b.firstIndex + k;
        uint8_t* out = b.dst + k * chunkSize;
        bool ok = index < groups.size();
        if (ok) {
            std::vector<uint8_t> bytes;
            const Take taken = takeAhead(index, length, pos, bytes, !late);
            if (taken == Take::kBusy) {
                d.later.push_back(k);
                continue;
            }
            if (taken == Take::kTaken) {
                memcpy(out, bytes.data(), size_t(length));
                std::lock_guard lock(mu);
                recycle(std::move(bytes));
            } else {
                ok = taken == Take::kNone && decode(d, groups[index], length, pos, out);
            }
        }
        if (!ok) b.failed.store(true, std::memory_order_relaxed);
    }
}

std::list<Rvz::Ahead>::iterator Rvz::nextQueued() {
    return std::find_if(ahead.begin(), ahead.end(), [](const Ahead& a) { return a.state == Ahead::kQueued; });
}

// Fresh buffers would cost a page fault per 4 KiB and a zero fill for every group decoded ahead.
void Rvz::recycle(std::vector<uint8_t>&& bytes) {
    if (bytes.capacity() != 0 && spare.size() < aheadGroups) spare.push_back(std::move(bytes));
}

void Rvz::helperLoop(size_t slot) {
    Decoder& d = *helperDecoders[slot];
    uint64_t seen = 0;
    std::unique_lock lock(mu);
    for (;;) {
        const auto ready = [&] { return stopping || (batch && batchNumber != seen) || nextQueued() != ahead.end(); };
        if (!ready()) {
            const uint64_t before = posted.load(std::memory_order_relaxed);
            lock.unlock();
            const auto until = std::chrono::steady_clock::now() + kHelperSpin;
            for (int i = 0; posted.load(std::memory_order_relaxed) == before; ++i) {
                spinPause();
                if ((i & 63) == 63 && std::chrono::steady_clock::now() >= until) break;
            }
            lock.lock();
        }
        wake.wait(lock, ready);
        if (stopping) return;
        // The reader is waiting for its batch; the groups ahead of it are not asked for yet.
        if (batch && batchNumber != seen) {
            seen = batchNumber;
            Batch& b = *batch;
            ++joined;
            lock.unlock();
            decodeShare(d, b);
            lock.lock();
            if (--joined == 0) finished.notify_all();
            continue;
        }
        const auto it = nextQueued();
        it->state = Ahead::kRunning;
        Ahead& a = *it;
        lock.unlock();
        a.bytes.resize(size_t(a.length));
        const bool ok = decode(d, groups[a.index], a.length, a.posInRange, a.bytes.data());
        lock.lock();
        a.state = ok ? Ahead::kDone : Ahead::kFailed;
        if (a.dropped) {
            recycle(std::move(a.bytes));
            ahead.erase(it);
        }
        aheadDone.notify_all();
    }
}

void Rvz::startHelpers() {
    if (!helpers.empty()) return;
    const unsigned cores = std::thread::hardware_concurrency();
    const unsigned n = std::min(kMaxHelpers, cores > 1 ? cores - 1 : 0u);
    for (unsigned i = 0; i < n; i++) helperDecoders.push_back(std::make_unique<Decoder>());
    for (unsigned i = 0; i < n; i++) helpers.emplace_back(&Rvz::helperLoop, this, size_t(i));
}

// The whole groups are independent: helpers and the caller take them one at a time until none is left.
bool Rvz::decodeWhole(Batch& b) {
    if (b.count >= 2 && chunkSize >= kParallelMinChunk) startHelpers();
    const bool share = b.count >= 2 && chunkSize >= kParallelMinChunk && !helpers.empty();
    if (share) {
        {
            std::lock_guard lock(mu);
            batch = &b;
            ++batchNumber;
            posted.fetch_add(1, std::memory_order_relaxed);
        }
        wake.notify_all();
    }
    decodeShare(own, b);
    if (share) {
        // No helper is left on the batch, which lives on the caller's stack, when it goes away, and none joins
        // it after: every group has been taken by then.
        std::unique_lock lock(mu);
        finished.wait(lock, [&] { return joined == 0; });
        batch = nullptr;
    }
    return !b.failed.load(std::memory_order_relaxed);
}

// A group a helper is decoding now gives kBusy when the caller can come back to it, else kNone: the caller
// decodes it too rather than wait, since on a busy machine the helper may be off the processor for a while.
Rvz::Take Rvz::takeAhead(uint64_t index, uint64_t length, uint64_t posInRange, std::vector<uint8_t>& bytes,
                         bool canDefer) {
    std::unique_lock lock(mu);
    const auto it = std::find_if(ahead.begin(), ahead.end(),
                                 [&](const Ahead& a) { return !a.dropped && a.index == index; });
    if (it == ahead.end()) return Take::kNone;
    // Queued but not begun: the caller decodes it now. A group read-ahead placed differently
    // (only a damaged table places one group twice) is not this one.
    const bool same = it->length == length && it->posInRange == posInRange;
    if (it->state == Ahead::kQueued || (!same && it->state != Ahead::kRunning)) {
        recycle(std::move(it->bytes));
        ahead.erase(it);
        return Take::kNone;
    }
    if (it->state == Ahead::kRunning && same && canDefer) return Take::kBusy;
    if (it->state == Ahead::kRunning) {
        it->dropped = true;
        return Take::kNone;
    }
    // A helper's failure is this read's failure; the group is not tried again for it.
    const Take taken = it->state == Ahead::kDone ? Take::kTaken : Take::kFailed;
    if (taken == Take::kTaken) bytes.swap(it->bytes);
    recycle(std::move(it->bytes));
    ahead.erase(it);
    return taken;
}

// Reader thread, before a read's own decoding. Read-ahead follows a reader that moves forward: the whole groups
// after the read are queued for the helpers; what lies neither in this read nor in that window is dropped. Gives
// the number of groups queued.
size_t Rvz::planAhead(uint64_t offset, uint64_t end, bool sequential) {
    if (chunkSize < kParallelMinChunk) return 0;
    if (sequential) startHelpers();
    if (helpers.empty()) return 0;
    // The window depends only on the group it starts in and on whether it takes that group whole: a forward read
    // that ends in the group the one before ended in, as reads of a few KiB do, finds its window queued already.
    uint64_t key = kNoRead;
    if (sequential) {
        const Place first = locate(end);
        if (first.covered) key = first.index * 2 + (first.groupStart >= end);
    }
    if (key != kNoRead && key == lastPlanKey) return 0;
    lastPlanKey = key;
    plan.clear();
    for (uint64_t at = end, steps = 0; sequential && plan.size() < aheadGroups && steps < aheadGroups + raw.size();
         ++steps) {
        const Place p = locate(at);
        if (!p.covered) {
            if (p.nextStart == UINT64_MAX) break;
            at = p.nextStart;
            continue;
        }
        if (p.index >= groups.size()) break;
        // A group this read ends inside goes through the group cache; so does one decoded there before. A group
        // used as stored is one positioned read, which the system's own read-ahead serves: copying it twice
        // would only cost.
        const auto cached = cache.find(uint32_t(p.index));
        if (p.groupStart >= end && (cached == cache.end() || cached->second.size() != p.length) &&
            needsDecoding(groups[p.index]))
            plan.push_back(p);
        at = p.groupStart + p.length;
    }
    const auto planned = [&](const Ahead& a) {
        return std::any_of(plan.begin(), plan.end(), [&](const Place& p) {
            return p.index == a.index && p.length == a.length && p.posInRange == a.posInRange;
        });
    };
    std::lock_guard lock(mu);
    for (auto it = ahead.begin(); it != ahead.end();) {
        const bool inRead = it->groupStart < end && it->groupStart + it->length > offset;
        if (it->dropped || inRead || planned(*it)) {
            ++it;
        } else if (it->state == Ahead::kRunning) {
            it->dropped = true;
            ++it;
        } else {
            recycle(std::move(it->bytes));
            it = ahead.erase(it);
        }
    }
    size_t queued = 0;
    for (const Place& p : plan) {
        if (std::any_of(ahead.begin(), ahead.end(), [&](const Ahead& a) { return !a.dropped && a.index == p.index; }))
            continue;
        Ahead& a = ahead.emplace_back();
        a.index = p.index;
        a.groupStart = p.groupStart;
        a.length = p.length;
        a.posInRange = p.posInRange;
        if (!spare.empty()) {
            a.bytes = std::move(spare.back());
            spare.pop_back();
        }
        queued++;
    }
    if (queued) posted.fetch_add(1, std::memory_order_relaxed);
    return queued;
}

bool Rvz::read(uint64_t offset, void* dst, uint32_t len) {
    // A range that wraps past the end of the offset space is no range: without this the zero fill below would
    // stop making progress at the last offset.
    if (offset + len < offset) return false;
    if (len == 0) return true;
    const uint64_t end = offset + len;
    // A read that starts where the last one ended, or a little after, moves forward.
    const bool sequential = lastEnd != kNoRead && offset >= lastEnd && offset - lastEnd <= chunkSize;
    lastEnd = end;
    const size_t queued = planAhead(offset, end, sequential);
    const bool ok = readRange(offset, static_cast<uint8_t*>(dst), len);
    // Only now: the read's own groups go first. One helper for each group, so that the others sleep on.
    for (size_t i = 0; i < queued; i++) wake.notify_one();
    return ok;
}

bool Rvz::readRange(uint64_t offset, uint8_t* out, uint64_t left) {
    if (offset < sizeof discHead) {
        const uint64_t n = std::min<uint64_t>(sizeof discHead - offset, left);
        memcpy(out, discHead + offset, size_t(n));
        out += n;
        offset += n;
        left -= n;
    }
    while (left > 0) {
        const Place p = locate(offset);
        if (!p.covered) {
            // Bytes no range covers are zeros, up to where the next range begins.
            const uint64_t n = std::min(p.nextStart - offset, left);
            memset(out, 0, size_t(n));
            out += n;
            offset += n;
            left -= n;
            continue;
        }
        if (offset == p.groupStart && left >= p.length) {
            // Whole groups go straight into the caller's buffer, bypassing the cache. They run on while each
            // begins in this range and before any earlier range of the table, which would own its bytes.
            const uint64_t limit = std::min(p.rangeEnd, p.nextStart);
            Batch b;
            b.firstIndex = p.index;
            b.firstPos = p.posInRange;
            b.rangeSize = p.rangeEnd - p.rangeStart;
            b.dst = out;
            uint64_t n = 0;
            for (uint64_t at = p.groupStart; at < limit;) {
                const uint64_t l = std::min<uint64_t>(chunkSize, p.rangeEnd - at);
                if (l > left - n) break;
                n += l;
                at += l;
                ++b.count;
            }
            if (!decodeWhole(b)) return false;
            out += n;
            offset += n;
            left -= n;
            continue;
        }
        const std::vector<uint8_t>* data = group(p.index, p.length, p.posInRange);
        if (!data) return false;
        const uint64_t pos = offset - p.groupStart;
        const uint64_t n = std::min(p.length - pos, left);
        memcpy(out, data->data() + pos, size_t(n));
        out += n;
        offset += n;
        left -= n;
    }
    return true;
}

AheadView aheadView(Image& image) {
    auto* rvz = dynamic_cast<Rvz*>(&image);
    if (!rvz) return {};
    std::unique_lock lock(rvz->mu);
    const auto busy = [](const Rvz::Ahead& a) { return a.state == Rvz::Ahead::kQueued || a.state == Rvz::Ahead::kRunning; };
    rvz->aheadDone.wait(lock, [&] { return std::none_of(rvz->ahead.begin(), rvz->ahead.end(), busy); });
    AheadView view;
    for (const Rvz::Ahead& a : rvz->ahead) {
        if (a.dropped) continue;
        if (a.state == Rvz::Ahead::kDone) view.done++;
        else view.failed++;
    }
    return view;
}

std::unique_ptr<Image> openRvz(File file, std::string& err) { return Rvz::open(std::move(file), err); }

}  // namespace disc
