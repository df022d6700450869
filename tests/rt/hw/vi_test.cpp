// The video interface: the retrace period and its work in order, lateness, the beam position and the frame
// buffers the game points it at. Time comes from the test clock.
#include "rt/events.h"
#include "rt/hw/card.h"
#include "rt/hw/hw.h"
#include "rt/hw/pi.h"
#include "rt/hw/vi.h"
#include "rt/savestate.h"
#include "rt/threads.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

// What each of the retrace's calls saw when it ran.
struct Call {
    std::string what;
    bool displayIrq;   // status of display interrupt 0
    bool videoCause;   // the PI's video cause
    bool nextArmed;    // the next retrace already scheduled
};
// Global because the wrappers below are plain functions with no fixture at hand. SetUp clears it
// last, so a test sees the calls of its own retraces.
std::vector<Call> s_calls;

// Called before the real function runs, so the flags show the state each call finds on entry.
// viRead and piRead take register offsets, where the tests' ioRead takes full addresses: 0x30 here
// is 0xCC002030 there.
void record(const char* what) {
    s_calls.push_back({what, (rt::viRead(0x30) & 0x8000) != 0, (rt::piRead(0) & rt::kIrqVideo) != 0,
                       rt::scheduled(rt::kSlotRetrace)});
}

}  // namespace

// The linker sends the retrace's calls here (see CMakeLists.txt); each records, then runs the real one.
extern "C" {
// The linker's wrap option works on symbol names, so these are the mangled C++ names with a
// prefix: _ZN2rt9siPollAllEv is rt::siPollAll(). extern "C" keeps the compiler from mangling them
// again. Renaming a function, its namespace or its parameter types means changing the name here
// too.
void __real__ZN2rt9siPollAllEv();
void __real__ZN2rt9cardFlushERNS_7MemCardE(rt::MemCard&);
void __real__ZN2rt4mods10codesFrameEv();
void __real__ZN2rt2ra5frameEv();
void __real__ZN2rt11viFrameHookEv();

void __wrap__ZN2rt9siPollAllEv() {
    record("serial poll");
    __real__ZN2rt9siPollAllEv();
}
void __wrap__ZN2rt9cardFlushERNS_7MemCardE(rt::MemCard& card) {
    // The slot is told apart by address; a card other than slot 0's is recorded as B.
    record(&card == &rt::cardSlot(0) ? "card A" : "card B");
    __real__ZN2rt9cardFlushERNS_7MemCardE(card);
}
void __wrap__ZN2rt4mods10codesFrameEv() {
    record("codes");
    __real__ZN2rt4mods10codesFrameEv();
}
void __wrap__ZN2rt2ra5frameEv() {
    record("achievements");
    __real__ZN2rt2ra5frameEv();
}
void __wrap__ZN2rt11viFrameHookEv() {
    record("frame hook");
    __real__ZN2rt11viFrameHookEv();
}
}

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr uint64_t kT0 = 1'000'000'000;
// In time base ticks at 40.5 MHz: 40'500'000 / (60'000 / 1001) = 675'675 exactly.
constexpr uint64_t kNtscPeriod = 675'675;
constexpr double kNtscHz = 59.94005994005994;

class Vi : public ::testing::Test {
protected:
    // The order matters. The clock and the rate are set before hwInit, which schedules the first
    // retrace from them at kT0 + 675'675; a rate set afterwards would not move it.
    // FrameBufferAddressDecodes also calls this in the middle of a test, so it has to work more
    // than once.
    void SetUp() override {
        rt::tbSetForTests(kT0);
        setenv("CVN_NO_CARD", "1", 1);  // the retrace order is checked with an empty slot: no card image is written
        rt::state::Reader none(nullptr, 0);
        rt::hwLoadState(none);
        // Drops events an earlier test left behind, which runDueEvents would otherwise run. It
        // must come before hwInit, or it would remove the new retrace as well.
        for (int s = 0; s < rt::kEventSlots; ++s) rt::unschedule(s);
        rt::g_irqLine = 0;
        rt::g_irqPending = 0;
        // These totals build up over retraces, and the lateness tests compare them exactly.
        rt::g_viLateSumTb = 0;
        rt::g_viLateMaxTb = 0;
        rt::viSetRate(60);
        rt::hwInit();
        s_calls.clear();
    }
    void TearDown() override {
        // RetraceWorkRunsInOrder marks the slot present. Undoing it here also covers a test that a
        // failed ASSERT ends early.
        rt::cardSlot(0).present = false;
        rt::tbUseClock();
    }

    // Moves the clock to t and runs what is due; true when a retrace ran.
    static bool retraceAt(uint64_t t) {
        // Moving the clock runs nothing by itself; the retrace happens inside runDueEvents, and
        // the change in the count shows it.
        rt::tbSetForTests(t);
        const uint32_t before = rt::viRetraceCount();
        rt::runDueEvents();
        return rt::viRetraceCount() != before;
    }

    // The next retrace falls exactly at t.
    static void expectNextRetraceAt(uint64_t t) {
        // The two probes pin the due time from both sides: a retrace that is too early fails the
        // first, one that is too late fails the second. The clock is left at t with the retrace
        // run on time, so calls can follow one another.
        EXPECT_FALSE(retraceAt(t - 1)) << "one tick early";
        EXPECT_TRUE(retraceAt(t));
    }

    // The due time of the next retrace, as the "HW  " section holds it.
    static uint64_t nextDue() {
        rt::state::Writer w;
        rt::hwSaveState(w);
        uint64_t due;
        // The due time lies 148 bytes into the saved section, so this breaks when hwSaveState
        // writes something new ahead of it. memcpy is used because 148 is not a multiple of 8 and
        // the buffer holds plain bytes.
        memcpy(&due, w.buf.data() + 4 + 8 + 128 + 8, sizeof due);
        return due;
    }

    // The last argument is the access width in bytes.
    static void write16(uint32_t address, uint32_t value) { rt::ioWrite(address, value, 2); }
    static uint32_t read16(uint32_t address) { return rt::ioRead(address, 2); }
};

struct RateCase {
    const char* what;
    bool whole;  // viSetRate, else viSetRateHz
    double hz;
    double rate;
    // 40'500'000 / rate, rounded to the nearest tick: 59.9 Hz gives 676'126.88, so 676'127, where
    // cutting off would give 676'126.
    uint64_t period;
};

TEST_F(Vi, RateGivesThePeriod) {
    const RateCase cases[] = {
        {"60 means the console's rate", true, 60, kNtscHz, kNtscPeriod},
        {"0 means the console's rate", true, 0, kNtscHz, kNtscPeriod},
        {"a negative rate means the console's rate", true, -3, kNtscHz, kNtscPeriod},
        {"50 Hz", true, 50, 50, 810'000},
        {"60.0 Hz in Hz is exactly 60", false, 60, 60, 675'000},
        {"144 Hz", false, 144, 144, 281'250},
        {"the console's rate in Hz", false, kNtscHz, kNtscHz, kNtscPeriod},
        {"below 1 Hz", false, 0.5, kNtscHz, kNtscPeriod},
        {"not a number", false, std::nan(""), kNtscHz, kNtscPeriod},
        {"a period that rounds up", false, 59.9, 59.9, 676'127},
    };
    uint64_t t = kT0;
    for (const RateCase& c : cases) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStderr();
        if (c.whole)
            rt::viSetRate(int(c.hz));
        else
            rt::viSetRateHz(c.hz);
        const std::string log = testing::internal::GetCapturedStderr();
        char line[64];
        snprintf(line, sizeof line, "retrace rate %.2f Hz\n", c.rate);
        EXPECT_THAT(log, HasSubstr(line));
        // An exact comparison, as the log line above shows just two decimals and could not tell
        // 59.94 from the console's rate.
        EXPECT_EQ(rt::viRate(), c.rate);

        rt::tbSetForTests(t);
        // Schedules afresh from t with the new rate; a retrace already armed would keep the old
        // period.
        rt::hwInit();
        expectNextRetraceAt(t + c.period);
        expectNextRetraceAt(t + 2 * c.period);
        // Ten periods on is well past the two retraces just checked, so the clock does not run
        // backwards between cases.
        t += 10 * c.period;
    }
}

TEST_F(Vi, NewRateAppliesFromTheNextRetrace) {
    // SetUp has already armed the first retrace with the console's period, and that one stays. The
    // one after it uses 40'500'000 / 30 = 1'350'000 ticks.
    rt::viSetRateHz(30);
    expectNextRetraceAt(kT0 + kNtscPeriod);
    expectNextRetraceAt(kT0 + kNtscPeriod + 1'350'000);
}

TEST_F(Vi, RetraceWorkRunsInOrder) {
    write16(0xCC003004, 0);
    // Lets the video cause through to the interrupt line, which is checked further down.
    rt::ioWrite(0xCC003004, rt::kIrqVideo, 4);
    // 0x1000 is the enable bit. All four display interrupts are enabled, so 2 and 3 staying clear
    // below is the retrace's doing and not a missing enable.
    for (uint32_t reg : {0xCC002030u, 0xCC002034u, 0xCC002038u, 0xCC00203Cu}) write16(reg, 0x1000);
    // The write-back is expected for a present card; the other slot stays empty, so "card B" is
    // not in the list.
    rt::cardSlot(0).present = true;

    ASSERT_TRUE(retraceAt(kT0 + kNtscPeriod));
    const char* order[] = {"serial poll", "card A", "codes", "achievements", "frame hook"};
    // An ASSERT, since the loop indexes order by the number of recorded calls.
    ASSERT_EQ(s_calls.size(), std::size(order));
    for (size_t i = 0; i < s_calls.size(); ++i) {
        EXPECT_EQ(s_calls[i].what, order[i]);
        EXPECT_TRUE(s_calls[i].displayIrq) << order[i] << ": the display interrupt comes first";
        EXPECT_TRUE(s_calls[i].videoCause) << order[i];
        EXPECT_FALSE(s_calls[i].nextArmed) << order[i] << ": the next retrace is scheduled last";
    }
    EXPECT_TRUE(rt::scheduled(rt::kSlotRetrace));
    EXPECT_EQ(rt::g_irqLine & 1, 1u);

    // Enable 0x1000 plus status 0x8000.
    EXPECT_EQ(read16(0xCC002030), 0x9000u);
    EXPECT_EQ(read16(0xCC002034), 0x9000u);
    EXPECT_EQ(read16(0xCC002038), 0x1000u) << "the retrace raises display interrupts 0 and 1 only";
    EXPECT_EQ(read16(0xCC00203C), 0x1000u);

    // The guest acknowledges by writing the status bit clear.
    write16(0xCC002030, 0x1000);
    EXPECT_EQ(rt::g_irqLine & 1, 1u) << "display interrupt 1 still waits";
    write16(0xCC002034, 0x1000);
    EXPECT_EQ(rt::g_irqLine & 1, 0u);
    EXPECT_EQ(rt::ioRead(0xCC003000, 4) & rt::kIrqVideo, 0u);
}

// What the game's interrupt handler does, from host code: take the external interrupt while it is pending, find
// display interrupt 0 in the VI, acknowledge it and count.
TEST_F(Vi, HandlerCountsOneDisplayInterruptPerRetrace) {
    rt::ioWrite(0xCC003004, rt::kIrqVideo, 4);
    write16(0xCC002030, 0x1000);
    int taken = 0;
    for (int frame = 1; frame <= 10; ++frame) {
        const uint64_t due = nextDue();
        // Two ticks before the due time, the due time itself and one after: the interrupt must not
        // come early, nor come again once acknowledged.
        for (uint64_t t = due - 2; t <= due + 1; ++t) {
            rt::tbSetForTests(t);
            rt::runDueEvents();
            while (rt::piPending()) {
                // ASSERT and not EXPECT: the write below clears display interrupt 0 alone, so with
                // another source pending the loop would not end.
                ASSERT_EQ(rt::ioRead(0xCC003000, 4) & rt::kIrqVideo, rt::kIrqVideo);
                ASSERT_EQ(read16(0xCC002030) & 0x8000, 0x8000u);
                // Clears the status and keeps the enable bit, 0x9000 to 0x1000, so the next
                // retrace can raise it again.
                write16(0xCC002030, read16(0xCC002030) & 0x7FFF);
                ++taken;
            }
        }
        EXPECT_EQ(taken, frame);
        EXPECT_EQ(rt::viRetraceCount(), uint32_t(frame));
        EXPECT_EQ(rt::g_irqLine & 1, 0u) << "acknowledged";
    }
}

TEST_F(Vi, DisabledDisplayInterruptIsNotRaised) {
    rt::ioWrite(0xCC003004, rt::kIrqVideo, 4);
    ASSERT_TRUE(retraceAt(kT0 + kNtscPeriod));
    // The status bit itself stays clear; the interrupt is not merely held back from the line.
    EXPECT_EQ(read16(0xCC002030), 0u);
    EXPECT_EQ(rt::g_irqLine & 1, 0u);
    // The five calls of RetraceWorkRunsInOrder without card A.
    EXPECT_EQ(s_calls.size(), 4u) << "no card, no write-back";
}

TEST_F(Vi, GuestRaisedDisplayInterruptReachesTheLine) {
    rt::ioWrite(0xCC003004, rt::kIrqVideo, 4);
    // The upper half of a 32-bit write lands in the register at 0x38, giving 0x9000. No retrace
    // runs in this test, so the write itself has to update the line.
    rt::ioWrite(0xCC002038, 0x90000000, 4);
    EXPECT_EQ(rt::g_irqLine & 1, 1u) << "display interrupt 2 with enable and status";
    rt::ioWrite(0xCC002038, 0x10000000, 4);
    EXPECT_EQ(rt::g_irqLine & 1, 0u);
}

TEST_F(Vi, LatenessShortensTheNextPeriod) {
    const uint64_t p = kNtscPeriod;
    uint64_t due = kT0 + p;

    // 0.2 ms late feeds the average: 0.1 x 8100.
    ASSERT_TRUE(retraceAt(due + 8'100));
    EXPECT_EQ(rt::g_viLateSumTb, 8'100u);
    EXPECT_EQ(rt::g_viLateMaxTb, 8'100u);
    // The next due time counts from when the retrace really ran, less the average of 810 ticks.
    due = due + 8'100 + p - 810;
    expectNextRetraceAt(due);  // on time: the average decays to 729

    // 5 ms late, more than a quarter period, counts as lateness but leaves the average.
    ASSERT_TRUE(retraceAt(due + p - 729 + 202'500));
    EXPECT_EQ(rt::g_viLateSumTb, 8'100u + 202'500u);
    EXPECT_EQ(rt::g_viLateMaxTb, 202'500u);
    due = due + p - 729 + 202'500 + p - 729;
    expectNextRetraceAt(due);
}

TEST_F(Vi, LatenessCorrectionIsAtMostAnEighthPeriod) {
    const uint64_t p = kNtscPeriod;
    // Checks nextDue's fixed offset against a known time before the loop relies on it.
    ASSERT_EQ(nextDue(), kT0 + p);
    uint64_t shortened = 0;
    // After n rounds the average is 160'000 x (1 - 0.9^n): 83'473 after seven and 91'124 after
    // eight. An eighth period is 84'459 ticks, so the limit takes hold from the eighth round and
    // twelve are enough.
    for (int i = 0; i < 12; ++i) {
        const uint64_t t = nextDue() + 160'000;  // just under a quarter period late, every time
        ASSERT_TRUE(retraceAt(t));
        // Without a correction the next retrace would be at t + p; the difference is what was
        // taken off.
        shortened = t + p - nextDue();
        EXPECT_LE(shortened, p / 8) << i;
    }
    EXPECT_EQ(shortened, p / 8) << "the average has passed an eighth period";
    EXPECT_EQ(rt::g_viLateMaxTb, 160'000u);
    expectNextRetraceAt(rt::tbNow() + p - p / 8);
}

struct BeamCase {
    double hz;
    double fraction;  // of the period since the retrace
    uint32_t line;
};

TEST_F(Vi, BeamHas263LinesPerPeriodAtEveryRate) {
    const BeamCase cases[] = {
        {60, 0, 1}, {60, 0.5, 132}, {60, 0.999, 263}, {30, 0.5, 132}, {30, 0.999, 263}, {144, 0.999, 263},
    };
    uint64_t t = kT0;
    for (const BeamCase& c : cases) {
        // 60 in the table means the console's rate; passed to viSetRateHz as it is, it would be
        // exactly 60 Hz.
        rt::viSetRateHz(c.hz == 60 ? kNtscHz : c.hz);
        rt::tbSetForTests(t);
        rt::hwInit();
        const uint64_t p = uint64_t(40'500'000 / rt::viRate() + 0.5);
        ASSERT_TRUE(retraceAt(t + p));
        // The clock moves without running events: the position is worked out from the time when
        // the register is read.
        rt::tbSetForTests(t + p + uint64_t(c.fraction * double(p)));
        EXPECT_EQ(read16(0xCC00202C), c.line) << c.hz << " Hz at " << c.fraction;
        EXPECT_EQ(rt::ioRead(0xCC00202C, 4), c.line << 16 | 1) << "line, then the horizontal position 1";
        t += 10 * p;
    }
}

TEST_F(Vi, ComputedRegistersIgnoreWrites) {
    write16(0xCC00202E, 0x55);
    write16(0xCC00206E, 0x55);
    EXPECT_EQ(read16(0xCC00202E), 1u);
    EXPECT_EQ(read16(0xCC00206E), 0u);
}

// The top field's frame buffer as the game writes it: high half at 0x1C, low half at 0x1E.
void setTop(uint32_t hi, uint32_t lo) { rt::ioWrite(0xCC00201C, hi << 16 | lo, 4); }
void setBottom(uint32_t hi, uint32_t lo) { rt::ioWrite(0xCC002024, hi << 16 | lo, 4); }
void setTop(uint32_t addr) { setTop(addr >> 16, addr & 0xFFFF); }
void setBottom(uint32_t addr) { setBottom(addr >> 16, addr & 0xFFFF); }

// 480 interlaced lines of 1280 bytes.
constexpr uint32_t kStride = 1280;
void setInterlaced480() {
    // The upper half goes to 0x00 with 240 lines per field from bit 4 up, the lower half to 0x02
    // as 0, interlaced: two fields make 480 lines.
    rt::ioWrite(0xCC002000, (240u << 4) << 16 | 0, 4);
}

// Asks which line of a frame buffer a copy to dest begins at, with the stride fixed at 1280 bytes;
// the line count also returned is dropped.
bool copyLine(uint32_t dest, uint32_t* line) {
    uint32_t lines = 0;
    return rt::viLocateCopy(dest, kStride, *line, lines);
}

struct FbCase {
    // With bit 12 of hi set, the rest is shifted left by 5: 0x1001 and 0xC000 give 0x0001C000 x 32
    // = 0x00380000. Without it the low 24 bits are the address.
    uint16_t hi, lo;
    uint32_t address;  // 0: ignored
};

TEST_F(Vi, FrameBufferAddressDecodes) {
    setInterlaced480();
    const FbCase cases[] = {
        {0x0038, 0x0000, 0x00380000},
        {0x1001, 0xC000, 0x00380000},  // bit 12: in 32-byte units
        {0x0F38, 0x1234, 0x00381234},  // bits above 24 are not address bits
        {0x1010, 0x0001, 0x02000020},
        {0x1000, 0x0000, 0},
        {0x0000, 0x0000, 0},
    };
    for (const FbCase& c : cases) {
        // Each row starts over. The first two share 0x00380000, so an entry left by the first
        // would hide a wrong decode in the second.
        SetUp();
        setInterlaced480();
        testing::internal::CaptureStderr();
        setTop(c.hi, c.lo);
        const std::string log = testing::internal::GetCapturedStderr();
        uint32_t line = 99;
        if (c.address) {
            char text[32];
            snprintf(text, sizeof text, "frame buffer %08X\n", c.address);
            EXPECT_THAT(log, HasSubstr(text));
            EXPECT_TRUE(rt::viIsFramebuffer(c.address)) << std::hex << c.address;
            EXPECT_TRUE(copyLine(c.address + 3 * kStride, &line)) << std::hex << c.address;
            EXPECT_EQ(line, 3u);
        } else {
            EXPECT_THAT(log, Not(HasSubstr("frame buffer"))) << std::hex << c.hi << c.lo;
            EXPECT_FALSE(rt::viIsFramebuffer(0));
            EXPECT_FALSE(copyLine(0, &line));
        }
    }
}

TEST_F(Vi, CopiesAreFoundInTheCurrentAndPreviousFrameBuffer) {
    setInterlaced480();
    const uint32_t a = 0x00300000, b = 0x00400000, c = 0x00500000;
    uint32_t line = 0;
    setTop(a);
    setTop(b);
    setTop(b);  // the same address again keeps a as the previous one
    EXPECT_TRUE(copyLine(a + 7 * kStride, &line));
    EXPECT_EQ(line, 7u);
    EXPECT_TRUE(copyLine(b + 479 * kStride, &line));
    EXPECT_EQ(line, 479u);
    EXPECT_FALSE(copyLine(b + 480 * kStride, &line)) << "past the last line";
    EXPECT_FALSE(copyLine(b + 2 * kStride + 4, &line)) << "not at a line start";
    EXPECT_FALSE(copyLine(b - kStride, &line)) << "before the frame buffer";

    // Copies are matched against the current and the previous address, while viIsFramebuffer looks
    // through a longer list.
    setTop(c);
    EXPECT_TRUE(copyLine(b, &line)) << "b is now the previous one";
    EXPECT_FALSE(copyLine(a, &line)) << "a is two frame buffers back";
    EXPECT_TRUE(rt::viIsFramebuffer(a)) << "but still one the game used";
}

TEST_F(Vi, BottomFieldJustBelowTheTopStartsTheFrameBuffer) {
    setInterlaced480();
    const uint32_t top = 0x00380000;
    uint32_t line = 0;
    setTop(top);
    setBottom(top + kStride);
    setBottom(top - 4097);
    EXPECT_TRUE(copyLine(top, &line)) << "a bottom field above the top or far below it changes nothing";
    setBottom(top - kStride);
    EXPECT_TRUE(copyLine(top - kStride, &line));
    EXPECT_EQ(line, 0u);
    EXPECT_TRUE(copyLine(top, &line));
    EXPECT_EQ(line, 1u);
}

TEST_F(Vi, FrameBufferListKeepsThe32Newest) {
    // 33 different addresses, one more than the list holds, so the first one drops out.
    for (uint32_t i = 0; i < 33; ++i) setTop(0x00100000 + i * 0x10000);
    EXPECT_FALSE(rt::viIsFramebuffer(0x00100000));
    for (uint32_t i = 1; i < 33; ++i) EXPECT_TRUE(rt::viIsFramebuffer(0x00100000 + i * 0x10000)) << i;
}

TEST_F(Vi, LinesAndLocateWithoutALineCount) {
    struct Case {
        uint16_t timing, config;
        // The count is taken from bits 4 to 13 of the timing: the third row also sets bits 0 to 3,
        // 14 and 15, and still gives 262 x 2 = 524. Config bit 2 turns interlacing off, so 240 is
        // not doubled.
        uint32_t lines;
    } cases[] = {{240 << 4, 0, 480}, {240 << 4, 4, 240}, {0xC000 | 262 << 4 | 0xF, 0, 524}, {0, 0, 0}};
    for (const Case& c : cases) {
        write16(0xCC002000, c.timing);
        write16(0xCC002002, c.config);
        EXPECT_EQ(rt::viXfbLines(), c.lines) << c.timing << " " << c.config;
    }

    // Relies on the last row above having left the timing at 0; a row added after it would break
    // the "no line count" check.
    setTop(0x00380000);
    uint32_t line = 0, lines = 0;
    EXPECT_FALSE(rt::viLocateCopy(0x00380000, kStride, line, lines)) << "no line count";
    write16(0xCC002000, 240 << 4);
    write16(0xCC002002, 0);
    EXPECT_FALSE(rt::viLocateCopy(0x00380000, 0, line, lines)) << "stride 0";
    // The line count is filled in even when the copy is not located.
    EXPECT_EQ(lines, 480u);
}

}  // namespace
