/*
 * Lets the game read the disc without waiting for the drive: a background thread fills a cache of
 * blocks, and the game copies from it. discPrefetch queues block ranges, the thread reads what is
 * missing from the front range, and discTake copies only when the whole range is cached, else it
 * answers kDiscNotReady and the caller must ask again. s_mu guards the cache, the queue and the
 * range markers, while s_imageMu guards the image and is held through slow reads, so the thread
 * releases s_mu before it reads. Ranges that failed or exceed the cache are read directly on the
 * caller's thread.
 */
#include "rt/disc_reader.h"

#include "rt/disc_image.h"
#include "rt/boot.h"
#include "rt/disc_reader_internal.h"
#include "rt/events.h"
#include "rt/log.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace rt {

using discreader::kBlockShift;
using discreader::kBlockSize;
using discreader::kMaxCachedBlocks;
using discreader::ReportWindow;

namespace {

// Most blocks one image read covers. The thread looks at the front of the queue again after each
// run, so an urgent want can cut in between the runs of a long one.
constexpr uint64_t kRunBlocks = 64;
constexpr uint64_t kReadAheadBytes = 0x80000;
constexpr size_t kMaxReadAheadWants = 16;
constexpr double kSlowReadMs = 100;

// size is the number of valid bytes, below kBlockSize when the image ends inside the block; stamp
// is the s_useClock value of the last use.
struct Block {
    std::unique_ptr<uint8_t[]> data;
    uint64_t size = 0;
    uint64_t stamp = 0;
};

// An inclusive range of blocks. Urgent wants enter the queue at the front, read-ahead at the back.
struct Want {
    uint64_t first;
    uint64_t last;
    bool urgent;
};

// Never destroyed: the reader thread is never joined and may still wait on these when a process exits.
std::unique_ptr<disc::Image>& s_image = *new std::unique_ptr<disc::Image>;
std::mutex& s_imageMu = *new std::mutex;

std::mutex& s_mu = *new std::mutex;
std::condition_variable& s_cv = *new std::condition_variable;
std::unordered_map<uint64_t, Block>& s_cache = *new std::unordered_map<uint64_t, Block>;
std::deque<Want>& s_wants = *new std::deque<Want>;
bool s_started = false;
uint64_t s_useClock = 0;
// The run being read while s_mu is released.
uint64_t s_readFirst = 1, s_readLast = 0;
// The latest failed run only; a newer failure replaces it.
uint64_t s_badFirst = 1, s_badLast = 0;
ReportWindow s_slowRead, s_lateRead;
// The image's size as seen under s_mu, so the game thread never waits on s_imageMu (held during image reads).
bool s_haveImage = false;
uint64_t s_imageSize = 0;

// When set, discPrefetch does nothing and discTake reads the image on the calling thread.
bool syncMode() {
    static const bool on = envFlag("CVN_DISC_SYNC");
    return on;
}

// CVN_DISC_DELAY "ms" or "ms@seconds": an artificial delay per image read, from that many seconds on.
int delayMs() {
    // strtol stops at the '@', so "200@30" gives ms = 200 and from = 30.
    static const char* const text = getenv("CVN_DISC_DELAY");
    static const int ms = text ? int(strtol(text, nullptr, 10)) : 0;
    static const double from = [] {
        const char* at = text ? strchr(text, '@') : nullptr;
        return at ? strtod(at + 1, nullptr) : 0.0;
    }();
    // The seconds count from the first call of this function.
    static const uint64_t t0 = tbNow();
    if (ms == 0) return 0;
    return double(tbNow() - t0) / double(kTbPerSecond) >= from ? ms : 0;
}

void sleepDelay() {
    if (const int ms = delayMs(); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

double nowSeconds() { return double(tbNow()) / double(kTbPerSecond); }

bool cached(uint64_t block) { return s_cache.find(block) != s_cache.end(); }

bool allCached(uint64_t first, uint64_t last) {
    for (uint64_t b = first; b <= last; b++)
        if (!cached(b)) return false;
    return true;
}

// The in-flight and failed ranges mean "none" as (1, 0), which a bare overlap test would take for blocks 0-1.
bool overlaps(uint64_t first, uint64_t last, uint64_t rangeFirst, uint64_t rangeLast) {
    return rangeFirst <= rangeLast && rangeFirst <= last && rangeLast >= first;
}

// Any overlap counts, even a partial one. Blocks it leaves missing are queued by a later discTake,
// once nothing outstanding touches the range. The caller holds s_mu.
bool requested(uint64_t first, uint64_t last) {
    if (overlaps(first, last, s_readFirst, s_readLast)) return true;
    return std::any_of(s_wants.begin(), s_wants.end(),
                       [&](const Want& w) { return w.first <= last && w.last >= first; });
}

[[noreturn]] void readerThread();

// Callers hold s_mu, which is what keeps s_started from starting two threads.
void startReader() {
    if (s_started) return;
    s_started = true;
    std::thread(readerThread).detach();
}

// runEnd is the byte offset in the image where the run's data stops, so a last block holding only
// 0x100 image bytes gets size 0x100. The caller holds s_mu.
void insertRun(uint64_t first, uint64_t last, const uint8_t* bytes, uint64_t runEnd) {
    for (uint64_t k = first; k <= last; k++) {
        const uint64_t size = std::min(runEnd - (k << kBlockShift), kBlockSize);
        Block& block = s_cache[k];
        if (!block.data) block.data = std::make_unique<uint8_t[]>(kBlockSize);
        memcpy(block.data.get(), bytes + ((k - first) << kBlockShift), size_t(size));
        block.size = size;
        block.stamp = ++s_useClock;
    }
    // Drops the least recently used block until the cache fits. The blocks just inserted have the
    // newest stamps, so older ones go first.
    while (s_cache.size() > kMaxCachedBlocks) {
        auto oldest = s_cache.begin();
        for (auto it = s_cache.begin(); it != s_cache.end(); ++it)
            if (it->second.stamp < oldest->second.stamp) oldest = it;
        s_cache.erase(oldest);
    }
}

void readerThread() {
    std::unique_lock lock(s_mu);
    for (;;) {
        s_cv.wait(lock, [] { return !s_wants.empty(); });
        // A copy, because the queue can change while the lock is released below.
        const Want want = s_wants.front();
        uint64_t i = want.first;
        while (i <= want.last && cached(i)) i++;
        // A want leaves the queue only once all its blocks are cached. With an empty cache, 0 to
        // 99 is read as 0 to 63, then 64 to 99, and popped on the next pass.
        if (i > want.last) {
            s_wants.pop_front();
            continue;
        }
        uint64_t h = i;
        while (h < want.last && h - i + 1 < kRunBlocks && !cached(h + 1)) h++;
        s_readFirst = i;
        s_readLast = h;
        const uint64_t begin = i << kBlockShift;
        const uint64_t end = std::min(s_imageSize, (h + 1) << kBlockShift);
        lock.unlock();

        // The subtraction would wrap if the run began past the end of the image.
        const uint64_t length = end > begin ? end - begin : 0;
        std::vector<uint8_t> buffer(size_t(length), 0);
        const uint64_t t0 = tbNow();
        bool ok;
        {
            std::lock_guard imageLock(s_imageMu);
            ok = length > 0 && s_image && s_image->read(begin, buffer.data(), uint32_t(length));
        }
        // Inside the measured time, so an artificial delay can trigger the slow-read line too.
        sleepDelay();
        const double ms = double(tbNow() - t0) * 1000.0 / double(kTbPerSecond);

        lock.lock();
        // Cleared under the same lock hold that stores the result, so discTake never sees the run
        // as neither in flight nor settled.
        s_readFirst = 1;
        s_readLast = 0;
        if (ok) {
            insertRun(i, h, buffer.data(), end);
        } else {
            s_badFirst = i;
            s_badLast = h;
            // Left in the queue, a want over the failed run would be picked again and fail again
            // without end.
            std::erase_if(s_wants, [&](const Want& w) { return w.first <= h && w.last >= i; });
        }
        s_cv.notify_all();
        std::string note;
        if (ms >= kSlowReadMs && s_slowRead.admit(nowSeconds(), ms, note)) {
            // Logging happens without s_mu, so the game thread does not wait for it.
            lock.unlock();
            logf("dvd", "reading the disc image took %.0f ms (%llu KiB at %s%s): the drive it is on is slow%s", ms,
                 (unsigned long long)(length >> 10), discFileAt(begin).c_str(), want.urgent ? "" : ", read ahead",
                 note.c_str());
            lock.lock();
        }
        if (!ok) {
            lock.unlock();
            logf("dvd", "the disc image could not be read at %llX (%llu KiB)", (unsigned long long)begin,
                 (unsigned long long)(length >> 10));
            lock.lock();
        }
    }
}

}  // namespace

namespace discreader {

// scoped_lock takes both mutexes without risk of deadlock, so the image and the size copied from
// it change together.
void install(std::unique_ptr<disc::Image> image) {
    std::scoped_lock lock(s_mu, s_imageMu);
    s_haveImage = image != nullptr;
    s_imageSize = image ? image->size() : 0;
    s_image = std::move(image);
    s_cache.clear();
    s_wants.clear();
    s_badFirst = 1;
    s_badLast = 0;
}

State state() {
    std::lock_guard lock(s_mu);
    State st{{}, {}, s_readFirst, s_readLast, s_badFirst, s_badLast, s_started};
    for (const Want& w : s_wants) st.wants.push_back({w.first, w.last, w.urgent});
    for (const auto& [index, block] : s_cache) st.blocks.push_back({index, block.size, block.stamp});
    // The hash map has no useful order; sorting makes the snapshot predictable.
    std::sort(st.blocks.begin(), st.blocks.end(), [](auto& a, auto& b) { return a.index < b.index; });
    return st;
}

// Allows five lines per window of 60 seconds. Refused reports are counted across windows and told
// in the next admitted line: eight in one window give five lines, and the next window's first line
// mentions three more.
bool ReportWindow::admit(double now, double ms, std::string& note) {
    if (now - start >= 60) {
        start = now;
        lines = 0;
    }
    if (lines >= 5) {
        suppressed++;
        slowest = std::max(slowest, ms);
        return false;
    }
    lines++;
    note = moreNote(suppressed, slowest);
    suppressed = 0;
    slowest = 0;
    return true;
}

std::string moreNote(uint64_t count, double ms) {
    if (count == 0) return {};
    char text[128];
    snprintf(text, sizeof text, " (%llu more since the last such line, the slowest %.0f ms)",
             (unsigned long long)count, ms);
    return text;
}

}  // namespace discreader

bool discOpen(const std::string& path) {
    std::string err;
    std::unique_ptr<disc::Image> image = disc::open(path, err);
    if (!image) {
        logf("disc", "%s", err.c_str());
        return false;
    }
    logf("disc", "%s image %s (%llu MiB)", image->kind(), path.c_str(), (unsigned long long)(image->size() >> 20));
    // Asked before the move empties image. An image no larger than the header is still installed,
    // but the result is false.
    const bool big = image->size() > disc::kHeaderSize;
    discreader::install(std::move(image));
    return big;
}

// Bypasses the cache, and can wait for a read the background thread has in progress.
bool discRead(uint64_t offset, void* dst, uint32_t len) {
    std::lock_guard lock(s_imageMu);
    return s_image && s_image->read(offset, dst, len);
}

void discPrefetch(uint64_t offset, uint32_t len) {
    if (len == 0 || syncMode()) return;
    std::lock_guard lock(s_mu);
    // len is compared first so that the subtraction cannot wrap.
    if (!s_haveImage || len > s_imageSize || offset > s_imageSize - len) return;
    startReader();
    const uint64_t first = offset >> kBlockShift;
    const uint64_t last = (offset + len - 1) >> kBlockShift;
    // A range larger than the cache could never be cached whole: discTake reads it directly instead.
    if (last - first < kMaxCachedBlocks && !allCached(first, last)) s_wants.push_front({first, last, true});
    // Read-ahead stops at the image's last block. The size is at least 1 here, since len is not 0
    // and fits within it.
    const uint64_t end = std::min((offset + len + kReadAheadBytes - 1) >> kBlockShift, (s_imageSize - 1) >> kBlockShift);
    if (end > last && !allCached(last + 1, end)) {
        const auto readAhead = [](const Want& w) { return !w.urgent; };
        // A full read-ahead queue loses its oldest entry, the first one from the front; urgent
        // wants are never dropped here.
        if (size_t(std::count_if(s_wants.begin(), s_wants.end(), readAhead)) >= kMaxReadAheadWants)
            s_wants.erase(std::find_if(s_wants.begin(), s_wants.end(), readAhead));
        s_wants.push_back({last + 1, end, false});
    }
    s_cv.notify_all();
}

uint32_t discTake(uint64_t offset, void* dst, uint32_t len) {
    std::unique_lock lock(s_mu);
    if (!s_haveImage || len > s_imageSize || offset > s_imageSize - len) return kDiscUnreadable;
    if (len == 0) return kDiscTaken;
    if (syncMode()) {
        lock.unlock();
        sleepDelay();
        return discRead(offset, dst, len) ? kDiscTaken : kDiscUnreadable;
    }
    const uint64_t first = offset >> kBlockShift;
    const uint64_t last = (offset + len - 1) >> kBlockShift;
    for (uint64_t b = first; b <= last; b++) {
        if (cached(b)) continue;
        // The direct read gives a final answer where waiting for the cache might never end. s_mu
        // is released first, so the reader thread can go on.
        if (overlaps(first, last, s_badFirst, s_badLast) || last - first >= kMaxCachedBlocks) {
            lock.unlock();
            return discRead(offset, dst, len) ? kDiscTaken : kDiscUnreadable;
        }
        // The caller polls, so a want is added only when nothing outstanding touches the range.
        if (!requested(first, last)) {
            s_wants.push_front({first, last, true});
            startReader();
            s_cv.notify_all();
        }
        return kDiscNotReady;
    }
    auto* out = static_cast<uint8_t*>(dst);
    uint64_t left = len;
    for (uint64_t b = first; b <= last; b++) {
        // The lock has been held since the check above, so the block exists and the lookup creates
        // nothing.
        Block& block = s_cache[b];
        // Only the first block can start partway in.
        const uint64_t pos = b == first ? (offset & (kBlockSize - 1)) : 0;
        const uint64_t n = std::min(block.size > pos ? block.size - pos : 0, left);
        memcpy(out, block.data.get() + pos, size_t(n));
        out += n;
        left -= n;
        block.stamp = ++s_useClock;
    }
    return kDiscTaken;
}

void discLate(uint64_t offset, uint32_t len, double ms) {
    std::string note;
    {
        // The lock covers only the rate limit and ends before the line is written.
        std::lock_guard lock(s_mu);
        if (!s_lateRead.admit(nowSeconds(), ms, note)) return;
    }
    logf("dvd", "a read of %s (%u KiB) came %.0f ms late: waiting for the disc image (the game kept running)%s",
         discFileAt(offset).c_str(), len >> 10, ms, note.c_str());
}

}  // namespace rt
