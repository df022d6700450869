// The DVD interface: drive delays, reads served by the disc reader through the registers, the wait for a slow
// image and its report, the other commands, the interrupt and the section. Time comes from the test clock; the
// disc is an image in memory whose reader is held at a gate.
#include "rt/disc_image.h"
#include "rt/disc_reader.h"
#include "rt/disc_reader_internal.h"
#include "rt/events.h"
#include "rt/hw/dvd.h"
#include "rt/hw/hw.h"
#include "rt/hw/pi.h"
#include "rt/memory.h"
#include "rt/savestate.h"
#include "rt/settings.h"
#include "rt/threads.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Start of test time, in time-base ticks. The tick counts in the tests assume 40,500 ticks to the
// millisecond, the rate behind kRetry.
constexpr uint64_t kT0 = 1'000'000'000;
constexpr uint32_t kDi = 0xCC006000;
constexpr uint32_t kBuf = 0x00200000;  // physical address of the read buffer
constexpr uint64_t kDiscSize = 4 << 20;
constexpr uint64_t kRetry = 40'500;

// Byte i of the disc: a pattern that differs in every byte of a block and between blocks.
uint8_t discByte(uint64_t i) { return uint8_t(i * 7 + (i >> 16) * 13 + 1); }

// An image whose reads wait while its gate is closed.
class GatedImage final : public disc::Image {
public:
    // Blocks the calling thread while the gate is closed, then fills dst from discByte. The length
    // is checked first so that kDiscSize - len cannot wrap below zero: offset 0x3FFFF0 with length
    // 0x20 exceeds 0x3FFFE0 and returns false before a byte is written.
    bool read(uint64_t offset, void* dst, uint32_t len) override {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return open; });
        if (len > kDiscSize || offset > kDiscSize - len) return false;
        auto* out = static_cast<uint8_t*>(dst);
        for (uint32_t i = 0; i < len; ++i) out[i] = discByte(offset + i);
        return true;
    }
    uint64_t size() const override { return kDiscSize; }
    const char* kind() const override { return "ISO"; }
    void setOpen(bool v) {
        std::lock_guard lock(mu);
        open = v;
        cv.notify_all();
    }

private:
    std::mutex mu;
    std::condition_variable cv;
    bool open = true;
};

// Does not own the image: SetUp hands it to the disc reader and keeps this pointer to work the
// gate.
GatedImage* s_image = nullptr;

void reg(uint32_t offset, uint32_t value) { rt::ioWrite(kDi + offset, value, 4); }
uint32_t reg(uint32_t offset) { return rt::ioRead(kDi + offset, 4); }

// Starts a drive command the way the SDK does: command words, DMA address and length, then the start bit.
void command(uint32_t word0, uint32_t word1, uint32_t length, uint32_t address = kBuf) {
    // The start bit goes last because the drive acts on the command words, address and length that
    // the registers hold at that moment.
    reg(0x08, word0);
    reg(0x0C, word1);
    reg(0x10, 0);
    reg(0x14, address);
    reg(0x18, length);
    reg(0x1C, 1);
}

// The second command word counts in 4-byte units, so offset has to be a multiple of 4: 0x10000
// goes out as 0x4000.
void readCommand(uint64_t offset, uint32_t length) { command(0xA8000000, uint32_t(offset / 4), length); }

// Bit 0x10 stays set until a 1 is written to it, so a test that starts another read clears it or
// calls SetUp() first.
bool complete() { return (reg(0x00) & 0x10) != 0; }

void runAt(uint64_t tick) {
    rt::tbSetForTests(tick);
    rt::runDueEvents();
}

// Waits (in real time, without a bound on the test's result) until the reader holds the range.
void waitCached(uint64_t offset, uint32_t length) {
    // discTake needs a place to copy the bytes, which are thrown away. After 10,000 tries, about
    // ten seconds, the loop gives up without failing, and the caller's own check then shows the
    // missing data.
    std::vector<uint8_t> scratch(length);
    for (int i = 0; i < 10'000 && rt::discTake(offset, scratch.data(), length) != rt::kDiscTaken; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Puts the drive, the event slots, the clock and the disc into a known state. Tests with a table
// call SetUp() again for each case, so what a case can change has to be reset there.
class Dvd : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        static const bool mem = rt::memInit();
        ASSERT_TRUE(mem);
        rt::tbSetForTests(kT0);
        rt::state::Reader none(nullptr, 0);
        rt::hwLoadState(none);
        for (int s = 0; s < rt::kEventSlots; ++s) rt::unschedule(s);
        rt::g_eventHandlers[rt::kSlotDvd] = rt::onDi;
        rt::g_irqLine = 0;
        rt::settings::get().fast_disc = true;
        rt::setDvdBoost(1);
        auto image = std::make_unique<GatedImage>();
        s_image = image.get();
        rt::discreader::install(std::move(image));
        // 0xEE marks bytes that no read has touched, which lets the tests see a write past the
        // requested length.
        memset(rt::physPtr(kBuf, 0x20000), 0xEE, 0x20000);
    }
    void TearDown() override {
        s_image->setOpen(true);
        rt::tbUseClock();
    }
};

TEST_F(Dvd, ReadDelayFollowsTheDriveSpeedAndTheBoost) {
    // A delay is 20,250 ticks for the command plus the transfer time, all divided by the boost.
    // 65,536 bytes take 12,656 ticks at the fast 200 MiB/s and 843,750 at 3 MiB/s, giving 32,906
    // and 864,000; a boost of 50 turns 864,000 into 17,280. A boost of 0.5 does not lengthen the
    // fast read.
    struct Case {
        bool fastDisc;
        double boost;
        uint64_t delay;
    } const cases[] = {{true, 1, 32'906}, {false, 1, 864'000}, {false, 50, 17'280}, {true, 0.5, 32'906}};
    for (const Case& c : cases) {
        SetUp();
        rt::settings::get().fast_disc = c.fastDisc;
        rt::setDvdBoost(c.boost);
        waitCached(0x10000, 0x10000);
        readCommand(0x10000, 0x10000);
        runAt(kT0 + c.delay - 1);
        EXPECT_FALSE(complete()) << c.delay;
        runAt(kT0 + c.delay);
        EXPECT_TRUE(complete()) << c.delay;
        EXPECT_FALSE(rt::scheduled(rt::kSlotDvd));
    }
}

TEST_F(Dvd, ForcedSpeedWins) {
    setenv("CVN_DVD_SPEED", "8", 1);
    // The child process sees the variable in its environment, and the parent's settings stay as
    // they were. Exit code 0 needs the read unfinished one tick early and done on the tick.
    EXPECT_EXIT(
        {
            rt::settings::get().fast_disc = false;
            waitCached(0, 0x10000);
            readCommand(0, 0x10000);
            // 65,536 bytes at 8 MiB/s are 316,406 ticks, plus the command's 20,250.
            runAt(kT0 + 336'655);
            const bool early = complete();
            runAt(kT0 + 336'656);
            _exit(!early && complete() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    unsetenv("CVN_DVD_SPEED");
}

TEST_F(Dvd, ReadsBringTheDiscBytesThroughTheRegisters) {
    struct Case {
        uint64_t offset;
        uint32_t length;
    } const cases[] = {{0x20, 0x40}, {0xFFE0, 0x60}, {0x123400, 0x18000}, {kDiscSize - 0x20, 0x20}};
    for (const Case& c : cases) {
        memset(rt::physPtr(kBuf, 0x20000), 0xEE, 0x20000);
        // Clears the completion of the case before, which would make complete() true at once.
        reg(0x00, 0x10);
        readCommand(c.offset, c.length);
        waitCached(c.offset, c.length);
        runAt(rt::tbNow() + 2'000'000);
        ASSERT_TRUE(complete()) << std::hex << c.offset;
        const uint8_t* got = rt::physPtr(kBuf, c.length + 1);
        uint32_t wrong = 0;
        for (uint32_t i = 0; i < c.length; ++i) wrong += got[i] != discByte(c.offset + i);
        EXPECT_EQ(wrong, 0u) << std::hex << c.offset;
        EXPECT_EQ(got[c.length], 0xEE) << "nothing past the length";
        EXPECT_EQ(reg(0x14), kBuf + c.length);
        EXPECT_EQ(reg(0x18), 0u);
        EXPECT_EQ(reg(0x1C) & 1, 0u);
    }
}

TEST_F(Dvd, DiscIdReadTakes32BytesFromTheStart) {
    waitCached(0, 32);
    // For a plain read these words would mean offset 0x48D0 and 0x400 bytes. This command takes
    // neither, and the 0xEE left at byte 32 shows where it stopped.
    command(0xA8000040, 0x1234, 0x400);
    runAt(kT0 + 1'000'000);
    ASSERT_TRUE(complete());
    const uint8_t* got = rt::physPtr(kBuf, 33);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(got[i], discByte(i)) << i;
    EXPECT_EQ(got[32], 0xEE);
    EXPECT_EQ(reg(0x14), kBuf + 32);
}

TEST_F(Dvd, TransferCompleteRaisesTheDvdCauseUntilAcknowledged) {
    reg(0x00, 0x08);  // transfer-complete mask
    waitCached(0, 0x20);
    readCommand(0, 0x20);
    EXPECT_EQ(rt::piRead(0) & rt::kIrqDvd, 0u);
    runAt(kT0 + 1'000'000);
    EXPECT_NE(rt::piRead(0) & rt::kIrqDvd, 0u);
    reg(0x00, 0x08 | 0x10);
    EXPECT_EQ(reg(0x00), 0x08u) << "status cleared by writing 1, mask kept";
    EXPECT_EQ(rt::piRead(0) & rt::kIrqDvd, 0u);
    // The cover interrupt has a rule of its own.
    reg(0x04, 0x2);
    EXPECT_EQ(rt::piRead(0) & rt::kIrqDvd, 0u);
}

TEST_F(Dvd, SlowImageWaitsInMillisecondStepsAndOnlyLongWaitsAreReported) {
    struct Case {
        int stepsClosed;  // retries that find nothing before the gate opens
        bool reported;
    } const cases[] = {{9, false}, {29, true}};
    for (const Case& c : cases) {
        SetUp();
        s_image->setOpen(false);
        // Each case reads its own place, 0x248000 and 0x2E8000, so bytes fetched for the first
        // case cannot serve the second.
        const uint64_t offset = 0x200000 + uint64_t(c.stepsClosed) * 0x8000;
        readCommand(offset, 0x200);
        // Time of the first attempt: 20,250 ticks plus 0x200 bytes at 200 MiB/s, which is 98 after
        // rounding down. The retries are counted from here.
        uint64_t t = kT0 + 20'250 + 0x200 * 40'500'000ull / (200 * 1'048'576);
        runAt(t);
        for (int i = 0; i < c.stepsClosed; ++i) {
            ASSERT_FALSE(complete());
            ASSERT_TRUE(rt::scheduled(rt::kSlotDvd));
            runAt(t + kRetry - 1);
            ASSERT_FALSE(complete()) << "retries come 1 ms apart";
            t += kRetry;
            runAt(t);
        }
        s_image->setOpen(true);
        // Real time has to pass here, because the reader fetches the bytes while the test clock
        // stands still. The next retry then finds them, 10 or 30 ms after the first attempt.
        waitCached(offset, 0x200);
        testing::internal::CaptureStderr();
        runAt(t + kRetry);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(complete());
        const std::string line = "came " + std::to_string(c.stepsClosed + 1) + " ms late";
        if (c.reported) {
            EXPECT_THAT(log, HasSubstr(line));
        } else {
            EXPECT_THAT(log, Not(HasSubstr("late")));
        }
        EXPECT_EQ(rt::physPtr(kBuf, 1)[0], discByte(offset));
    }
}

TEST_F(Dvd, OtherCommandsCompleteAfterTheShortDelay) {
    struct Case {
        uint32_t word0;
        uint32_t immediate;  // the immediate register after completion (0xFFFFFFFF: not touched)
    } const cases[] = {{0xAB000000, 0x5A5A5A5A}, {0xE3000000, 0x5A5A5A5A}, {0xE0000000, 0},
                       {0xE1000000, 0},          {0xE4000000, 0},          {0x77000000, 0x5A5A5A5A}};
    for (const Case& c : cases) {
        SetUp();
        // The preset tells a register left alone from one set to 0.
        reg(0x20, 0x5A5A5A5A);
        testing::internal::CaptureStderr();
        command(c.word0, 0x11, 0x22);
        const std::string log = testing::internal::GetCapturedStderr();
        runAt(kT0 + 20'249);
        EXPECT_FALSE(complete()) << std::hex << c.word0;
        runAt(kT0 + 20'250);
        EXPECT_TRUE(complete()) << std::hex << c.word0;
        EXPECT_EQ(reg(0x20), c.immediate) << std::hex << c.word0;
        if (c.word0 == 0x77000000) {
            EXPECT_THAT(log, HasSubstr("unknown command 77000000 00000011 00000000"));
        }
    }
}

TEST_F(Dvd, InquiryWritesTheDriveAnswer) {
    // The answer is compared before the clock moves: it is written when the command starts, and
    // only the completion waits for the delay. The bytes after 0x61 must be zero over the 0xEE
    // fill.
    command(0x12000000, 0, 0x20);
    const uint8_t want[32] = {0x00, 0x00, 0x00, 0x02, 0x20, 0x01, 0x06, 0x08, 0x61};
    EXPECT_EQ(memcmp(rt::physPtr(kBuf, 32), want, 32), 0);
    runAt(kT0 + 20'250);
    EXPECT_TRUE(complete());
}

TEST_F(Dvd, BadTargetsEndTheRun) {
    EXPECT_DEATH(
        {
            // A buffer that runs past the end of MEM1.
            command(0xA8000000, 0, 0x40, 0x01FFFFF0);
            runAt(kT0 + 1'000'000);
        },
        "DVD read to bad address 01FFFFF0 len 40");
    EXPECT_DEATH(
        {
            readCommand(kDiscSize - 0x10, 0x20);
            runAt(kT0 + 1'000'000);
        },
        "DVD read past the disc: 3FFFF0 \\+ 20");
}

TEST_F(Dvd, SectionRoundTripsARunningRead) {
    reg(0x00, 0x08);
    waitCached(0x4000, 0x100);
    readCommand(0x4000, 0x100);
    rt::state::Writer w;
    rt::hwSaveState(w);
    // Wipes the registers, the slots and the image between saving and loading, so what comes back
    // can only come from the section. The new image is why the range has to be fetched again
    // before onDi runs.
    SetUp();
    EXPECT_EQ(reg(0x00), 0u);
    rt::state::Reader r(w.buf.data(), w.buf.size());
    rt::hwLoadState(r);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(reg(0x00), 0x08u);
    EXPECT_EQ(reg(0x18), 0x100u);
    waitCached(0x4000, 0x100);
    rt::onDi();  // the slot's time is in the events section, not here
    EXPECT_TRUE(complete());
    EXPECT_EQ(rt::physPtr(kBuf, 1)[0], discByte(0x4000));
    EXPECT_EQ(reg(0x14), kBuf + 0x100);
}

}  // namespace
