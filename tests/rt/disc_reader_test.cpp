// The disc reader: the take protocol against a reader thread held at a gate, the request queue, the block
// cache's bound, the failed-range fallback, the report windows, and the modes from the environment.
#include "rt/disc_reader.h"
#include "rt/disc_reader_internal.h"
#include "tests/rt/disc_test_images.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace disctest {
namespace {

using rt::discreader::kBlockSize;
using rt::discreader::State;

// An image in memory whose reads wait while the gate is closed, and fail where told to.
class GatedImage final : public disc::Image {
public:
    explicit GatedImage(Bytes bytes) : bytes(std::move(bytes)) {}

    // The wait gives up mu while the gate is closed, so a test can call setOpen, failBetween and
    // readCount while a read is held here. The range checks come after the wait and so see what
    // was set meanwhile.
    bool read(uint64_t offset, void* dst, uint32_t len) override {
        std::unique_lock lock(mu);
        // Counted before the gate, so a read still waiting or one that fails counts too.
        reads++;
        cv.wait(lock, [&] { return open; });
        // Comparing len with the size first keeps the subtraction from wrapping, and offset + len
        // is not formed until the range is known to fit.
        if (len > bytes.size() || offset > bytes.size() - len) return false;
        // Both ranges are half-open, so touching ends do not overlap. The initial range (0, 0)
        // fails nothing, as no offset is below 0.
        if (offset < badEnd && offset + len > badBegin) return false;
        memcpy(dst, bytes.data() + offset, len);
        return true;
    }
    uint64_t size() const override { return bytes.size(); }
    const char* kind() const override { return "ISO"; }

    void setOpen(bool v) {
        std::lock_guard lock(mu);
        open = v;
        cv.notify_all();
    }
    void failBetween(uint64_t begin, uint64_t end) {
        std::lock_guard lock(mu);
        badBegin = begin;
        badEnd = end;
    }
    int readCount() {
        std::lock_guard lock(mu);
        return reads;
    }

    // Const, so tests may compare against it without the lock while the reader thread is reading.
    const Bytes bytes;

private:
    std::mutex mu;
    std::condition_variable cv;
    bool open = true;
    uint64_t badBegin = 0, badEnd = 0;
    int reads = 0;
};

// Polls for about 20 seconds at least, then returns false without failing the test: a caller that
// needs the condition must assert the result.
template <class F>
bool waitFor(F done) {
    for (int i = 0; i < 20000; i++) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Both parts are needed: a range in flight shows up as readFirst <= readLast, and wants may be
// queued while nothing is being read. The test must not leave the gate closed, or this stays
// false.
bool idle() {
    const State s = rt::discreader::state();
    return s.wants.empty() && s.readFirst > s.readLast;
}

// Installs a fresh image once the reader has finished with the last one (replacing it mid-read is not allowed).
GatedImage* install(Bytes bytes) {
    EXPECT_TRUE(waitFor(idle));
    auto image = std::make_unique<GatedImage>(std::move(bytes));
    // Taken before the move, since the reader then owns the image. The pointer is for working the
    // gate and must not be used once another image replaces this one.
    GatedImage* raw = image.get();
    rt::discreader::install(std::move(image));
    return raw;
}

// Sizes out to len and repeats the take until it gives a final answer; the first attempt is also
// what queues the want. The 0xCD fill makes bytes that a take leaves unwritten show up in the
// comparison.
uint32_t takeWhenReady(uint64_t offset, Bytes& out, uint32_t len) {
    out.assign(len, 0xCD);
    uint32_t r = rt::kDiscNotReady;
    // The result is kept in r by the condition itself, so a timeout returns kDiscNotReady and
    // fails the caller's check.
    waitFor([&] { return (r = rt::discTake(offset, out.data(), len)) != rt::kDiscNotReady; });
    return r;
}

// Looks in a snapshot, so it tells what was cached when state() was called, not what is cached
// now.
bool isCached(const State& s, uint64_t block) {
    return std::any_of(s.blocks.begin(), s.blocks.end(), [&](auto& b) { return b.index == block; });
}

// Standard error into a file while it lives.
class CaptureStderr {
public:
    CaptureStderr() {
        // Text buffered before the capture must go to the old standard error, not into the file.
        fflush(stderr);
        saved = dup(2);
        // A writable array, because mkstemp puts the real name in place of the X's.
        char name[] = "/tmp/cvn_disc_log_XXXXXX";
        fd = mkstemp(name);
        path = name;
        // Redirecting the descriptor rather than the stream also catches what other threads write
        // to standard error.
        dup2(fd, 2);
    }
    ~CaptureStderr() {
        // Flushed while descriptor 2 is still the file, so captured text does not spill onto the
        // restored standard error.
        fflush(stderr);
        dup2(saved, 2);
        close(saved);
        close(fd);
        unlink(path.c_str());
    }
    std::string text() const {
        fflush(stderr);
        std::string s;
        char buf[4096];
        for (off_t at = 0;;) {
            // pread leaves the file offset alone. fd and descriptor 2 share one offset after dup2,
            // so a plain read from the start would move the place where the next log line is
            // written.
            const ssize_t n = pread(fd, buf, sizeof buf, at);
            if (n <= 0) break;
            s.append(buf, size_t(n));
            at += n;
        }
        return s;
    }
    int count(const std::string& needle) const {
        const std::string s = text();
        int n = 0;
        // Counts matches that do not overlap. The needle must not be empty, or the position would
        // not advance and the loop would not end.
        for (size_t at = 0; (at = s.find(needle, at)) != std::string::npos; at += needle.size()) n++;
        return n;
    }

private:
    int saved, fd;
    std::string path;
};

// --- The take protocol ---

TEST(DiscReader, TakeIsNotReadyThenTaken) {
    GatedImage* image = install(randomBytes(16 * kBlockSize + 0x1234, 1));
    image->setOpen(false);
    Bytes out(3 * kBlockSize);
    const uint64_t offset = 2 * kBlockSize + 100;
    const uint32_t len = 2 * kBlockSize;  // blocks 2 to 4
    EXPECT_EQ(rt::discTake(offset, out.data(), len), rt::kDiscNotReady);
    ASSERT_TRUE(waitFor([] { return rt::discreader::state().readFirst == 2; })) << "the reader took the want";
    State s = rt::discreader::state();
    EXPECT_TRUE(s.started);
    EXPECT_EQ(s.readLast, 4u);
    // A want stays in the queue while it is being read, so the one in flight is still listed.
    ASSERT_EQ(s.wants.size(), 1u);
    EXPECT_TRUE(s.wants[0].urgent);
    // In flight and queued: asking again queues nothing more; nor does a range inside it.
    EXPECT_EQ(rt::discTake(offset, out.data(), len), rt::kDiscNotReady);
    EXPECT_EQ(rt::discTake(3 * kBlockSize, out.data(), 10), rt::kDiscNotReady);
    EXPECT_EQ(rt::discreader::state().wants.size(), 1u);

    image->setOpen(true);
    ASSERT_EQ(takeWhenReady(offset, out, len), rt::kDiscTaken);
    EXPECT_TRUE(out == Bytes(image->bytes.begin() + offset, image->bytes.begin() + offset + len));
    EXPECT_EQ(image->readCount(), 1) << "one run of three blocks";

    EXPECT_EQ(rt::discTake(0, out.data(), 0), rt::kDiscTaken);
    EXPECT_EQ(rt::discTake(image->size() - 10, out.data(), 11), rt::kDiscUnreadable);
    // The end wraps round: 2^64 - 6 + 100 comes to 94, which a check on the sum alone would take
    // for a place inside the image.
    EXPECT_EQ(rt::discTake(UINT64_MAX - 5, out.data(), 100), rt::kDiscUnreadable);
    rt::discPrefetch(image->size() - 10, 11);  // ignored
    EXPECT_TRUE(idle());
}

// Nothing in flight and nothing failed is kept as the range (1, 0): it must not pass for blocks 0 and 1.
TEST(DiscReader, RangeFromBlockZeroIsQueued) {
    GatedImage* image = install(randomBytes(4 * kBlockSize, 11));
    Bytes out(2 * kBlockSize);
    EXPECT_EQ(rt::discTake(0, out.data(), uint32_t(out.size())), rt::kDiscNotReady);
    ASSERT_EQ(takeWhenReady(0, out, uint32_t(2 * kBlockSize)), rt::kDiscTaken);
    EXPECT_TRUE(out == Bytes(image->bytes.begin(), image->bytes.begin() + 2 * kBlockSize));
    EXPECT_TRUE(isCached(rt::discreader::state(), 1));
}

TEST(DiscReader, NoImage) {
    ASSERT_TRUE(waitFor(idle));
    rt::discreader::install(nullptr);
    uint8_t b[16];
    EXPECT_EQ(rt::discTake(0, b, 16), rt::kDiscUnreadable);
    EXPECT_FALSE(rt::discRead(0, b, 16));
    rt::discPrefetch(0, 16);
    EXPECT_TRUE(idle());
}

TEST(DiscReader, LastShortBlockCopiesOnlyItsBytes) {
    GatedImage* image = install(randomBytes(5 * kBlockSize + 0x1234, 2));
    Bytes out;
    // 0x1000 + 0x234 = 0x1234, so the take ends exactly at the image's last byte.
    const uint64_t offset = 5 * kBlockSize + 0x1000;
    ASSERT_EQ(takeWhenReady(offset, out, 0x234), rt::kDiscTaken);
    EXPECT_TRUE(out == Bytes(image->bytes.begin() + offset, image->bytes.end()));
    const State s = rt::discreader::state();
    ASSERT_TRUE(isCached(s, 5));
    // The block's size is the image's remainder, not kBlockSize. The iterator can be dereferenced
    // because the assertion above found the block.
    EXPECT_EQ(std::find_if(s.blocks.begin(), s.blocks.end(), [](auto& b) { return b.index == 5; })->size, 0x1234u);
}

// --- Prefetch and the queue ---

TEST(DiscReader, PrefetchQueuesUrgentFirstAndCapsReadAhead) {
    GatedImage* image = install(randomBytes(600 * kBlockSize, 3));
    image->setOpen(false);
    rt::discPrefetch(0, 100);  // the reader holds this one at the gate
    ASSERT_TRUE(waitFor([] { return rt::discreader::state().readFirst == 0; }));
    // Blocks 20, 40 and so on to 340: twenty apart, so no block falls into the eight-block window
    // of another.
    for (uint64_t i = 1; i <= 17; i++) rt::discPrefetch(i * 20 * kBlockSize, uint32_t(kBlockSize));
    const State s = rt::discreader::state();
    std::vector<rt::discreader::QueuedWant> urgent, ahead;
    for (auto& w : s.wants) (w.urgent ? urgent : ahead).push_back(w);
    // Seventeen from the loop and block 0, still held at the gate.
    ASSERT_EQ(urgent.size(), 18u);
    EXPECT_EQ(urgent.front().first, 17u * 20) << "the newest urgent want is served first";
    EXPECT_TRUE(s.wants.front().urgent && s.wants.back().urgent == false);
    // Eighteen were queued, counting the one for block 0, so the windows from blocks 1 and 21 are
    // both gone.
    ASSERT_EQ(ahead.size(), 16u) << "the 17th read-ahead want drops the oldest";
    // Left: the read-ahead of prefetches 2 to 17, each the eight blocks after its block.
    EXPECT_EQ(ahead.front().first, 2u * 20 + 1);
    EXPECT_EQ(ahead.front().last, 2u * 20 + 8);
    EXPECT_EQ(ahead.back().first, 17u * 20 + 1);
    image->setOpen(true);
    ASSERT_TRUE(waitFor(idle));
    const State done = rt::discreader::state();
    EXPECT_TRUE(isCached(done, 17 * 20 + 8));
    // 18 urgent blocks and 16 windows of 8 make 146 blocks, far below the cache's 512, so eviction
    // cannot be why block 21 is absent.
    EXPECT_FALSE(isCached(done, 1 * 20 + 1)) << "dropped read-ahead is not read";

    // Fully cached: nothing urgent; the read-ahead window is already there too, so nothing at all.
    const int reads = image->readCount();
    // With the gate closed, anything queued stays visible in the state instead of being served
    // before the check.
    image->setOpen(false);
    rt::discPrefetch(17 * 20 * kBlockSize, 100);
    EXPECT_TRUE(rt::discreader::state().wants.empty());
    // Cached, but part of its window is not: only read-ahead.
    rt::discPrefetch(17 * 20 * kBlockSize + 3 * kBlockSize, 100);
    const State more = rt::discreader::state();
    ASSERT_EQ(more.wants.size(), 1u);
    EXPECT_FALSE(more.wants[0].urgent);
    EXPECT_EQ(more.wants[0].first, 17u * 20 + 4);
    // The window of block 343 is 344 to 351. Blocks up to 348 are cached already, but the want
    // still covers the whole window.
    EXPECT_EQ(more.wants[0].last, 17u * 20 + 11);
    image->setOpen(true);
    ASSERT_TRUE(waitFor(idle));
    EXPECT_EQ(image->readCount(), reads + 1);
}

TEST(DiscReader, ReadAheadStopsAtTheLastBlock) {
    GatedImage* image = install(randomBytes(10 * kBlockSize + 77, 4));
    image->setOpen(false);
    rt::discPrefetch(7 * kBlockSize, 10);
    State s = rt::discreader::state();
    ASSERT_EQ(s.wants.size(), 2u);
    EXPECT_EQ(s.wants[1].first, 8u);
    // Eight blocks after block 7 would reach 15; the image ends in block 10, its short last one of
    // 77 bytes.
    EXPECT_EQ(s.wants[1].last, 10u);
    image->setOpen(true);
    ASSERT_TRUE(waitFor(idle));
    rt::discPrefetch(10 * kBlockSize, 77);  // the last block, cached: nothing, and no window past it
    EXPECT_TRUE(rt::discreader::state().wants.empty());
}

// --- The cache's bound ---

TEST(DiscReader, TakenBlockSurvivesTheNextEviction) {
    GatedImage* image = install(randomBytes(600 * kBlockSize, 5));
    Bytes out;
    // Eight takes of 64 blocks fill the cache to its bound with blocks 0 to 511, in that order of
    // use.
    for (uint64_t b = 0; b < 512; b += 64) ASSERT_EQ(takeWhenReady(b * kBlockSize, out, 64 * kBlockSize), 0u);
    ASSERT_EQ(rt::discreader::state().blocks.size(), 512u);
    ASSERT_EQ(rt::discTake(10, out.data(), 10), rt::kDiscTaken) << "block 0 is used again";
    // Blocks 512 to 575 need 64 places. Block 0 was just used, so the oldest are 1 to 64: those
    // go, and 65 is the first of the rest to stay.
    ASSERT_EQ(takeWhenReady(512 * kBlockSize, out, 64 * kBlockSize), 0u);
    const State s = rt::discreader::state();
    EXPECT_EQ(s.blocks.size(), 512u);
    EXPECT_TRUE(isCached(s, 0));
    EXPECT_FALSE(isCached(s, 1));
    EXPECT_FALSE(isCached(s, 64));
    EXPECT_TRUE(isCached(s, 65));
    ASSERT_EQ(rt::discTake(10, out.data(), 10), rt::kDiscTaken);
    EXPECT_TRUE(Bytes(out.begin(), out.begin() + 10) == Bytes(image->bytes.begin() + 10, image->bytes.begin() + 20));
}

// More blocks than the cache holds could never be cached whole: such a take is read at once.
TEST(DiscReader, RangeLargerThanTheCacheIsReadDirectly) {
    GatedImage* image = install(randomBytes(520 * kBlockSize, 6));
    rt::discPrefetch(0, uint32_t(513 * kBlockSize));
    Bytes out(513 * kBlockSize);
    // 513 blocks is one more than the cache holds. The first call must already succeed, so there
    // is no polling here.
    EXPECT_EQ(rt::discTake(0, out.data(), uint32_t(out.size())), rt::kDiscTaken);
    EXPECT_TRUE(out == Bytes(image->bytes.begin(), image->bytes.begin() + out.size()));
    ASSERT_TRUE(waitFor(idle));
    for (const auto& w : rt::discreader::state().wants) EXPECT_FALSE(w.urgent);
}

// --- A failed run ---

TEST(DiscReader, FailedRunFallsBackToDirectReads) {
    GatedImage* image = install(randomBytes(40 * kBlockSize, 7));
    CaptureStderr log;
    image->failBetween(5 * kBlockSize + 10, 5 * kBlockSize + 11);  // inside block 5
    image->setOpen(false);
    Bytes out(4 * kBlockSize);
    ASSERT_EQ(rt::discTake(3 * kBlockSize, out.data(), uint32_t(4 * kBlockSize)), rt::kDiscNotReady);  // blocks 3-6
    rt::discPrefetch(20 * kBlockSize, 10);  // queued behind it: survives the failure
    image->setOpen(true);
    // The failed range is the whole run, blocks 3 to 6, although a single byte in block 5 is bad.
    ASSERT_TRUE(waitFor([] { return rt::discreader::state().badFirst == 3; }));
    EXPECT_EQ(rt::discreader::state().badLast, 6u);
    // Waited for separately, so the test does not depend on the line being written by the time the
    // state shows the failure. Block 3 starts at 0x30000, and four blocks of 64 KiB make 256 KiB.
    ASSERT_TRUE(waitFor([&] { return log.count("the disc image could not be read at 30000 (256 KiB)") == 1; }))
        << log.text();
    ASSERT_TRUE(waitFor(idle));
    EXPECT_TRUE(isCached(rt::discreader::state(), 20));
    // Nothing of a failed run is cached, not even its readable blocks.
    EXPECT_FALSE(isCached(rt::discreader::state(), 3));

    // Overlapping the failed range: read at once, never "not ready".
    EXPECT_EQ(rt::discTake(3 * kBlockSize, out.data(), 100), rt::kDiscTaken) << "block 3 itself can be read";
    EXPECT_TRUE(Bytes(out.begin(), out.begin() + 100) ==
                Bytes(image->bytes.begin() + 3 * kBlockSize, image->bytes.begin() + 3 * kBlockSize + 100));
    // These 100 bytes include the bad byte at 10, so the direct read fails as well.
    EXPECT_EQ(rt::discTake(5 * kBlockSize, out.data(), 100), rt::kDiscUnreadable);
    EXPECT_TRUE(idle());
    // Elsewhere: queued as ever.
    EXPECT_EQ(rt::discTake(30 * kBlockSize, out.data(), 100), rt::kDiscNotReady);
    EXPECT_EQ(takeWhenReady(30 * kBlockSize, out, 100), rt::kDiscTaken);
}

// --- Reports ---

TEST(ReportWindow, FiveLinesPerMinuteThenTheNote) {
    rt::discreader::ReportWindow w;
    std::string note;
    const double ms[] = {120, 130, 140, 150, 160, 750, 300};
    for (int i = 0; i < 5; i++) {
        EXPECT_TRUE(w.admit(1000 + i, ms[i], note));
        EXPECT_EQ(note, "");
    }
    // The sixth line within the minute is held back, but its 750 ms is remembered for the note.
    EXPECT_FALSE(w.admit(1005, ms[5], note));
    // Still within 60 seconds of the first line at 1000, so this one is held back too; at 1060 a
    // line passes again and carries the note for both.
    EXPECT_FALSE(w.admit(1059.9, ms[6], note));
    EXPECT_TRUE(w.admit(1060, 101, note));
    EXPECT_EQ(note, " (2 more since the last such line, the slowest 750 ms)");
    EXPECT_TRUE(w.admit(1061, 101, note));
    // The note is given once: the count and the slowest time start over after it.
    EXPECT_EQ(note, "");
}

TEST(DiscReader, LateReadsAreCapped) {
    CaptureStderr log;
    // Six reports of 25 to 30 ms in quick succession: five are logged and the sixth is over the
    // limit.
    for (int i = 0; i < 6; i++) rt::discLate(0x1000, 0x8000, 25 + i);
    EXPECT_EQ(log.count("came "), 5) << log.text();
    EXPECT_EQ(log.count("a read of  (32 KiB) came 25 ms late: waiting for the disc image (the game kept running)\n"), 1)
        << log.text();
}

// --- Opening ---

TEST(DiscReader, OpenNeedsMoreThanTheHeader) {
    ASSERT_TRUE(waitFor(idle));
    TempDir dir;
    CaptureStderr log;
    const Bytes header = randomBytes(0x440, 8);
    const std::string small = dir.write("small.iso", header);
    EXPECT_FALSE(rt::discOpen(small));
    uint8_t b[16];
    // The last 16 of the 0x440 bytes, so the whole header can be read although discOpen returned
    // false.
    ASSERT_TRUE(rt::discRead(0x430, b, 16)) << "the image is installed all the same";
    EXPECT_EQ(memcmp(b, header.data() + 0x430, 16), 0);
    // One byte beyond the 0x440-byte header is enough.
    EXPECT_TRUE(rt::discOpen(dir.write("big.iso", randomBytes(0x441, 8))));
    EXPECT_EQ(log.count("ISO image " + small + " (0 MiB)"), 1) << log.text();

    const std::string missing = (dir.path / "missing.rvz").string();
    EXPECT_FALSE(rt::discOpen(missing));
    EXPECT_EQ(log.count("cannot open " + missing), 1) << log.text();
}

// --- Modes from the environment, each in a fresh process (they are read once) ---

class DiscReaderEnv : public ::testing::Test {
protected:
    // The threadsafe style runs the test binary anew for each death test, so the variable is set
    // before the reader looks at it. A plain fork would inherit the modes already read by earlier
    // tests in this process.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(DiscReaderEnv, SyncModeStartsNoThreadAndCachesNothing) {
    // Expectations that fail in the child would not reach the parent, so the result goes out as
    // the exit code. The last take asks for blocks 6 to 8 of an image that ends with block 7, so
    // it must be unreadable.
    EXPECT_EXIT(
        {
            setenv("CVN_DISC_SYNC", "1", 1);
            const Bytes bytes = randomBytes(8 * kBlockSize, 9);
            rt::discreader::install(std::make_unique<GatedImage>(bytes));
            rt::discPrefetch(0, 100);
            Bytes out(3 * kBlockSize);
            const bool ok = rt::discTake(100, out.data(), uint32_t(out.size())) == rt::kDiscTaken &&
                            out == Bytes(bytes.begin() + 100, bytes.begin() + 100 + out.size()) &&
                            rt::discTake(6 * kBlockSize, out.data(), uint32_t(3 * kBlockSize)) == rt::kDiscUnreadable;
            const State s = rt::discreader::state();
            _exit(ok && !s.started && s.blocks.empty() && s.wants.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(DiscReaderEnv, DelayMakesSlowReadReports) {
    // One prefetch makes both reports: 64 KiB for block 0, then 448 KiB for its read-ahead, blocks
    // 1 to 7, cut short by the eight-block image. Waiting for idle keeps the child alive until the
    // second read is done.
    EXPECT_EXIT(
        {
            setenv("CVN_DISC_DELAY", "120", 1);
            rt::discreader::install(std::make_unique<GatedImage>(randomBytes(8 * kBlockSize, 10)));
            Bytes out;
            rt::discPrefetch(0, 100);
            takeWhenReady(0, out, 100);
            waitFor(idle);
            _exit(0);  // the reader thread is never joined: no static destructors under it
        },
        ::testing::ExitedWithCode(0),
        "reading the disc image took [0-9]+ ms \\(64 KiB at \\): the drive it is on is slow\n.*"
        "reading the disc image took [0-9]+ ms \\(448 KiB at , read ahead\\): the drive it is on is slow");
}

}  // namespace
}  // namespace disctest
