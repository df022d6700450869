// The debug aids in process: the entry trace and its reports, the store and host-write watches, the diagnostic
// read rule, the guest thread list, the stall watchdog's reports, the statistics lines and the performance line.
#include "rt/boot.h"
#include "rt/cpu.h"
#include "rt/debug.h"
#include "rt/events.h"
#include "rt/gfx/gx_bridge.h"
#include "rt/guest_access.h"
#include "rt/hw/gx_fifo.h"
#include "rt/hw/vi.h"
#include "rt/log.h"
#include "rt/memory.h"
#include "rt/process.h"
#include "rt/region.h"
#include "rt/threads.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

namespace {

// The guest-thread set-up looks the context routines up by name.
const rt::SymEntry kSyms[] = {{0x80001000, "alpha"},        {0x80001004, "beta"},         {0x80003240, "OSInitContext"},
                              {0x80003260, "OSSaveContext"}, {0, nullptr}};
// SetUpTestSuite stores a pointer to this in rt::g_region, so it has to outlive every test.
const rt::RegionCode kRelease = {"GKVE52", nullptr, 0, kSyms, nullptr, nullptr, nullptr, 0, nullptr};

// Every log line of the captured text on one channel, without the time stamp.
std::vector<std::string> lines(const std::string& err, const std::string& channel) {
    std::vector<std::string> out;
    // Channel names are padded to six characters in the log, so "gx" is searched for as " gx    ]
    // ". The leading space keeps a longer name that merely ends in the same letters from matching.
    const std::string tag = " " + channel + std::string(channel.size() < 6 ? 6 - channel.size() : 0, ' ') + "] ";
    size_t at = 0;
    while (at < err.size()) {
        const size_t end = err.find('\n', at);
        const std::string line = err.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // Text that does not start with a bracket is no log line and is dropped, which lets
        // reports printed straight to stderr share the capture.
        if (const size_t t = line.find(tag); line.starts_with("[") && t != std::string::npos)
            out.push_back(line.substr(t + tag.size()));
        // Text that ends without a newline still had its last piece checked above.
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return out;
}

// The runtime is set up once and shared, so the trace ring, the watches and the counters carry
// over from one test to the next. The ring test comes first because it expects a ring that nothing
// has entered yet. Tests that change the clock, the rate, the level or the thread list put them
// back at their end.
class Debug : public ::testing::Test {
protected:
    // The order matters: the switches are in the environment before debugInit, and g_region is set
    // before tableInit and threadsInit, which need the symbols.
    static void SetUpTestSuite() {
        // Two entries for one function: the first only from a caller that never calls it.
        setenv("CVN_LOGFN", "80001004@80009999, 80001004,zz", 1);
        setenv("CVN_WATCH", "80400010", 1);
        setenv("CVN_WATCH_VALUE", "10", 1);
        // The retrace hook reads its switches on its first call: only the statistics lines are on.
        setenv("CVN_GX_LOG", "1", 1);
        // Values inherited from the shell would add lines that the exact comparisons do not
        // expect.
        for (const char* v : {"CVN_NO_GFX", "CVN_WATCH_PTR", "CVN_MEM_DUMP", "CVN_PEEK", "CVN_PROFILE"}) unsetenv(v);
        rt::debugInit();
        ASSERT_TRUE(rt::memInit());
        rt::g_region = &kRelease;
        rt::tableInit();
        ctx = rt::threadsInit();
    }
    // The guest context that threadsInit returned. The reports take the current function and
    // return address from it, so tests set lastEntry and lr here to fix the expected text.
    static rt::Ctx* ctx;
};
rt::Ctx* Debug::ctx = nullptr;

TEST_F(Debug, TheRingKeepsTheLastEntriesOldestFirst) {
    EXPECT_EQ(rt::traceRing(40), "");
    CaptureStderr();
    rt::printTraceRing(stderr, 40);
    EXPECT_EQ(GetCapturedStderr(), "");

    // Whatever the entries log is captured only to be thrown away.
    CaptureStderr();
    for (uint32_t i = 1; i <= 70; ++i) rt::traceEnter(*ctx, 0x80002000 + 4 * i);
    GetCapturedStderr();
    EXPECT_EQ(ctx->lastEntry, 0x80002000u + 4 * 70);
    std::string want;
    // Of 70 entries the last 40 are numbers 31 to 70, joined oldest first.
    for (uint32_t i = 31; i <= 70; ++i) {
        char b[16];
        snprintf(b, sizeof b, "%s%08X", want.empty() ? "" : " > ", 0x80002000 + 4 * i);
        want += b;
    }
    EXPECT_EQ(rt::traceRing(40), want);
    // Asking for more than the ring holds gives what is there. Entry 7 is the oldest left, at
    // 80002000 + 4 * 7 = 8000201C.
    EXPECT_EQ(rt::traceRing(1000).substr(0, 8), "8000201C");  // the ring holds 64: entries 7 to 70

    rt::traceEnter(*ctx, 0x80001000);
    rt::traceEnter(*ctx, 0x80001004);
    EXPECT_THAT(rt::traceRing(2), "80001000 (alpha) > 80001004 (beta)");
    CaptureStderr();
    // One line per entry here, with the name unbracketed. Entry 70 at 80002118 has no symbol, so
    // only the space after its address remains.
    rt::printTraceRing(stderr, 3);
    EXPECT_EQ(GetCapturedStderr(), "  80002118 \n  80001000 alpha\n  80001004 beta\n");
}

TEST_F(Debug, ACallLogMatchesTheFirstEntryWhoseCallerFits) {
    ctx->gpr[3] = 0x33;
    ctx->ps0[1] = 1.5;
    // This return address is not the 80009999 asked for by the first CVN_LOGFN entry, so the line
    // for beta has to come from the second, which names no caller. Alpha has no entry and logs
    // nothing.
    ctx->lr = 0x80005000;
    ctx->gpr[1] = 0x80100000;
    CaptureStderr();
    rt::traceEnter(*ctx, 0x80001004);
    rt::traceEnter(*ctx, 0x80001000);
    const auto call = lines(GetCapturedStderr(), "call");
    ASSERT_EQ(call.size(), 1u);
    EXPECT_EQ(call[0], "80001004 (beta)(r3=00000033 r4=00000000 r5=00000000 r6=00000000 r7=00000000 f1=1.5 f2=0 "
                       "f3=0) lr=80005000 r1=80100000 r2=00000000 r13=00000000");
}

TEST_F(Debug, AbortReportsTheRecentGuestFunctions) {
    // This style starts the test binary again for this test alone, so the child's ring holds
    // nothing from the earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs only in the child, so the signal handlers and g_trace stay as they were in
    // this process. The handler has to print the ring and turn the abort into exit code 4. The
    // pattern accepts older entries but wants alpha last.
    EXPECT_EXIT(
        {
            rt::installSignals();
            rt::g_trace = 1;
            rt::traceEnter(*ctx, 0x80001000);
            abort();
        },
        ::testing::ExitedWithCode(4), "recent guest functions \\(oldest first\\):\n(  [0-9A-F]{8} [a-z]*\n)*  80001000 alpha\n");
}

TEST_F(Debug, StoresAreReportedByRangeAndByValue) {
    rt::watchSet(0x80400010, 4);
    ctx->lastEntry = 0x80001000;
    ctx->lr = 0x80005000;
    // The range watch covers 80400010 to 80400013 and reports a store that touches any of those
    // bytes: two bytes at 8040000F reach 80400010, while two at 8040000E end just before it. The
    // value watch looks for 10 in four-byte stores only, and the last two addresses tried for it
    // sit on either side of CC000000, where it stops.
    struct Case {
        uint32_t ea, value;
        int size;
        const char* want;  // the line on "watch", or empty
    } cases[] = {
        {0x8040000F, 0xABCD, 2, "store16 8040000F = 0000ABCD in 80001000 (alpha) (lr 80005000)"},
        {0x8040000E, 0xABCD, 2, ""},
        {0x80400013, 0x7, 1, "store8 80400013 = 00000007 in 80001000 (alpha) (lr 80005000)"},
        {0x80400014, 0x7, 4, ""},
        {0x80400000, 0, 32, "store256 80400000 = 00000000 in 80001000 (alpha) (lr 80005000)"},
        {0xFFFFFFF0, 0, 32, ""},  // its end wraps past the top of the address space
        {0x80300000, 0x10, 4, "value store 80300000 = 00000010 in 80001000 (alpha) (lr 80005000) guest calls"},
        {0xCBFFFFFC, 0x10, 4, "value store CBFFFFFC = 00000010 in 80001000 (alpha) (lr 80005000) guest calls"},
        {0xCC000000, 0x10, 4, ""},
        {0x80300000, 0x11, 4, ""},
        {0x80300000, 0x10, 2, ""},
    };
    rt::watchSet(0x80400010, 4);
    for (const Case& c : cases) {
        CaptureStderr();
        rt::watchStore(c.ea, c.value, c.size);
        const auto got = lines(GetCapturedStderr(), "watch");
        // got[0] is read only when the check fails, and then there is at least one line.
        if (!*c.want) {
            EXPECT_TRUE(got.empty()) << std::hex << c.ea << " " << got[0];
        } else {
            ASSERT_EQ(got.size(), 1u) << std::hex << c.ea;
            // A prefix is enough because the value lines go on with a list of guest calls that the
            // test does not fix.
            EXPECT_THAT(got[0], ::testing::StartsWith(c.want));
        }
    }
}

TEST_F(Debug, HostWritesOfWatchedBytesAndValues) {
    rt::watchSet(0x80400010, 4);
    rt::wr32(0x80400010, 0x12345678);
    // Lies inside the 32 bytes of the DMA at 00400100, so the value watch finds it by searching
    // the memory that was written.
    rt::wr32(0x80400104, 0x10);
    ctx->lastEntry = 0;
    CaptureStderr();
    rt::watchHost(0x00400100, 0x20, "ARAM DMA");
    // Eight bytes from 0040000C end at 00400013 and cover the watched word, and the C0 address is
    // reported as its physical one. The next write begins at 00400014, just past the word, and the
    // last one runs beyond MEM1; neither prints a line.
    rt::watchHost(0xC040000C, 8, "DVD read");
    rt::watchHost(0x00400014, 8, "DSP output");
    rt::watchHost(0x01FFFFFC, 8, "past MEM1");
    EXPECT_EQ(lines(GetCapturedStderr(), "watch"),
              (std::vector<std::string>{"ARAM DMA wrote 00000010 at 00400104 (in 00000000)",
                                        "DVD read writes 0040000C+8; watched word now 12345678 (in 00000000)"}));
    // Host writes are not looked at while the watch is off.
    rt::watchSet(0, 0);
    // Clearing the range also silences the value watch: the same DMA that was reported above now
    // prints nothing, although the 10 is still in memory.
    EXPECT_EQ(rt::g_watch, 0);
    CaptureStderr();
    rt::watchHost(0x00400100, 0x20, "ARAM DMA");
    EXPECT_EQ(GetCapturedStderr(), "");
}

TEST_F(Debug, TheDiagnosticReadRule) {
    rt::wr32(0x80400200, 0xA1B2C3D4);
    rt::wr32(0x81FFFFFC, 0x01020304);
    // A read that is not allowed gives 0 instead of failing. Unaligned reads work byte by byte:
    // from 80400201 come B2 C3 D4 and then the zero at 80400204. The plain physical address
    // 00400200 is refused although its segment forms 80400200 and C0400200 are accepted.
    struct Case {
        uint32_t addr, want;
    } cases[] = {
        {0x80400200, 0xA1B2C3D4}, {0xC0400200, 0xA1B2C3D4}, {0x80400201, 0xB2C3D400},
        {0x81FFFFFC, 0x01020304}, {0x81FFFFFE, 0},          // the word leaves MEM1
        {0xCC002000, 0},          {0x7E000000, 0},          // hardware registers; an unmapped window page
        {0x00400200, 0},          {0xE0000000, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(rt::peekGuest32(c.addr), c.want) << std::hex << c.addr;
}

TEST_F(Debug, TheGuestThreadList) {
    constexpr uint32_t a = 0x80500000, b = 0x80501000;
    // The word at 800000DC is the head of the list, and each thread links to the next at offset
    // 2FC until a zero.
    rt::wr32(0x800000DC, a);
    struct T {
        uint32_t at, next;
        uint16_t state;
        uint32_t prio;
    } threads[] = {{a, b, 2, 16}, {b, 0, 3, 31}};
    for (const T& t : threads) {
        // The saved stack pointer: 80600000 for a and 80601000 for b.
        rt::wr32(t.at + 0x004, 0x80600000 + (t.at & 0xF000));
        rt::wr32(t.at + 0x084, 0x80007000);
        rt::wr32(t.at + 0x198, 0x80007004);
        // State 2 prints as running, while 3 is not a known state and prints as a question mark.
        rt::wr16(t.at + 0x2C8, t.state);
        rt::wr32(t.at + 0x2D0, t.prio);
        rt::wr32(t.at + 0x2DC, 0x80450000);
        rt::wr32(t.at + 0x2FC, t.next);
    }
    // a's stack: two frames with saved LRs, then a back chain of 0.
    rt::wr32(0x80600000, 0x80600100);
    // The saved LR is read four bytes into the frame that the back chain leads to, so the walk
    // goes from 80600000 to 80600100 and takes 80008000 from 80600104.
    rt::wr32(0x80600104, 0x80008000);
    rt::wr32(0x80600100, 0x80600200);
    rt::wr32(0x80600204, 0x80008100);
    rt::wr32(0x80600200, 0);
    // With no back chain at all, the stack part of b's line stays empty.
    rt::wr32(0x80601000, 0);
    CaptureStderr();
    rt::dumpThreads();
    EXPECT_EQ(lines(GetCapturedStderr(), "thread"),
              (std::vector<std::string>{
                  "80500000 running  prio 16 waits on 80450000 ctx lr 80007000 srr0 80007004 | stack: 80008000 80008100",
                  "80501000 ?        prio 31 waits on 80450000 ctx lr 80007000 srr0 80007004 | stack:"}));
    // Empties the list again so that the made-up threads do not outlast this test.
    rt::wr32(0x800000DC, 0);
}

TEST_F(Debug, TheStallWatchdogReportsLongGapsOnly) {
    constexpr uint64_t s = rt::kTbPerSecond, msTicks = s / 1000;
    // Starts well above 0, because a last-frame time of 0 means that no frame has been seen.
    const uint64_t t0 = 100 * s;
    // The first report comes after 2 s and the next one 10 s later, at 12 s. A gap of 1 s
    // therefore has only the closing line, and one of 15 s has both reports and then the closing
    // line.
    struct Case {
        const char* name;
        uint64_t gap;  // ticks until the next frame; 0: none ever
        std::vector<std::string> want;
    } cases[] = {
        {"no frame", 0, {}},
        {"1 s", s, {"frames again after 1000 ms without a new frame (level -)"}},
        {"15 s",
         15 * s,
         {"still waiting: 2000 ms without a new frame (level -)", "still waiting: 12000 ms without a new frame (level -)",
          "frames again after 15000 ms without a new frame (level -)"}},
    };
    for (const Case& c : cases) {
        CaptureStderr();
        // One check every 5 ms; after the gap a frame arrives before every check.
        for (uint64_t t = t0; t < t0 + 20 * s; t += 5 * msTicks)
            rt::diagStallCheckForTests(t, !c.gap ? 0 : t < t0 + c.gap ? t0 : t);
        std::vector<std::string> got;
        // The graphics details that go with a report are left out of the comparison.
        for (const std::string& l : lines(GetCapturedStderr(), "stall"))
            if (!l.starts_with("  gpu: ")) got.push_back(l);
        EXPECT_EQ(got, c.want) << c.name;
    }
}

TEST_F(Debug, StatisticsLinesEverySixtyRetracesThenTheCountersStartAgain) {
    // Three words into the gather pipe: less than a burst, so only the byte count moves.
    const uint64_t bytes = rt::gxStats()->gpBytes + 12;
    for (int i = 0; i < 3; ++i) rt::gxFifoWrite(0, 4);
    // The sum is in timebase ticks: 60 * s / 100 shared by 60 retraces is s / 100, or 10 ms each.
    rt::g_viLateSumTb = 60 * rt::kTbPerSecond / 100;  // 10 ms late on average over 60 retraces
    rt::g_viLateMaxTb = rt::kTbPerSecond / 50;
    rt::g_safepoints = 7;
    rt::g_timerFlags = 8;
    rt::g_idleWaits = 9;
    // The first hook call below brings the count to 59 and prints nothing; the second reaches 60
    // and reports.
    rt::s_frames = 58;
    CaptureStderr();
    rt::viFrameHook();
    EXPECT_EQ(lines(GetCapturedStderr(), "gx"), std::vector<std::string>{});
    CaptureStderr();
    rt::viFrameHook();
    EXPECT_EQ(lines(GetCapturedStderr(), "gx"),
              (std::vector<std::string>{
                  "vblank 60, presented 0: fifo " + std::to_string(bytes) +
                      " bytes, 0 draws, 0 verts, 0 BP, 0 XF, 0 CP, 0 DL",
                  rt::gfx::stats(),
                  "retrace lateness: avg 10.00 ms, max 20.00 ms",
                  "safepoints 7, timer flags 8, idle waits 9",
                  "dsp: 0 lists, 0 voice frames",
              }));
    // The counters are unsigned, so one sum checks that the report has set them all back to zero.
    EXPECT_EQ(rt::g_viLateSumTb + rt::g_viLateMaxTb + rt::g_safepoints + rt::g_timerFlags + rt::g_idleWaits, 0u);

    // The next report is 60 retraces later and shows only what happened since.
    rt::g_safepoints = 2;
    CaptureStderr();
    for (int i = 0; i < 60; ++i) rt::viFrameHook();
    const auto got = lines(GetCapturedStderr(), "gx");
    // Five lines make one report, so 60 further retraces gave exactly one.
    ASSERT_EQ(got.size(), 5u);
    EXPECT_THAT(got[0], ::testing::StartsWith("vblank 120, presented 0: fifo "));
    EXPECT_EQ(got[2], "retrace lateness: avg 0.00 ms, max 0.00 ms");
    EXPECT_EQ(got[3], "safepoints 2, timer flags 0, idle waits 0");
}

TEST_F(Debug, ThePerformanceLineSumsUpThirtySecondsOfFrames) {
    constexpr uint64_t s = rt::kTbPerSecond, period = s / 50;
    const std::string sound = "sound 0 blocks, peak 0%, 0 gaps, 0 dropped, blocks late 0.0 ms on average (at most 0), "
                              "0 skipped";
    // At 50 Hz a period is 20 ms, which puts the limit for a late frame at one and a half periods,
    // 30.0 ms.
    rt::viSetRate(50);
    const uint64_t idle0 = rt::g_idleTb;
    uint64_t t = 1000 * s;
    // Moves the test clock on by the gap before reporting the frame, so window lengths depend on
    // these ticks alone and not on real time.
    auto frame = [&](uint64_t gap, uint32_t draws, uint64_t presenting) {
        t += gap;
        rt::tbSetForTests(t);
        rt::diagFramePresented(draws, presenting);
    };
    CaptureStderr();
    // Its 99 draws and 99 s of presenting must not count, or the averages below would not be 12
    // draws and 2.0 ms.
    frame(0, 99, 99 * s);  // only starts the window
    // 1494 frames on time, one exactly one and a half periods late (not over), one a tick more, one three periods
    // late: 30 s and a tick.
    for (int i = 0; i < 1494; ++i) frame(period, 12, s / 500);
    frame(period + period / 2, 12, s / 500);
    frame(period + period / 2 + 1, 12, s / 500);
    rt::g_idleTb += 1500 * period / 4;  // asleep a quarter of the window
    EXPECT_EQ(lines(GetCapturedStderr(), "perf"), std::vector<std::string>{}) << "before 30 s";
    CaptureStderr();
    // The periods now add up to 1494 + 1.5 + 1.5 + 3 = 1500, or 30 s. In that time 1497 frames
    // arrived, hence 49.9 fps, and two of them took longer than 30.0 ms.
    frame(3 * period, 12, s / 500);
    EXPECT_EQ(lines(GetCapturedStderr(), "perf"),
              std::vector<std::string>{"30 s: 49.9 fps at 50 Hz, 2 frames over 30.0 ms, longest 60 ms, 12 draws/frame, "
                                       "game thread busy 75% (presenting 2.0 ms/frame), level -, " + sound});

    // The next window starts at that frame: exactly 30 s of frames on time, idle longer than the window.
    rt::discSetLevel(3);
    CaptureStderr();
    for (int i = 0; i < 1499; ++i) frame(period, 0, 0);
    // More idle time than the window is long has to show as 0% busy, not as a negative share.
    rt::g_idleTb += 2 * 1500 * period;
    EXPECT_EQ(lines(GetCapturedStderr(), "perf"), std::vector<std::string>{});
    CaptureStderr();
    // The 1500th period makes exactly 30 s, which is already enough to close the window.
    frame(period, 0, 0);
    EXPECT_EQ(lines(GetCapturedStderr(), "perf"),
              std::vector<std::string>{"30 s: 50.0 fps at 50 Hz, 0 frames over 30.0 ms, longest 20 ms, 0 draws/frame, "
                                       "game thread busy 0% (presenting 0.0 ms/frame), level l03, " + sound});
    // Level, idle time, clock and rate are shared with the other tests, so they are all put back.
    rt::discSetLevel(-1);
    rt::g_idleTb = idle0;
    rt::tbUseClock();
    rt::viSetRate(60);
}

TEST_F(Debug, TheProfilerOnlySaysItIsNotAvailable) {
    struct Case {
        const char* value;  // null: unset
        std::vector<std::string> want;
    } cases[] = {
        {nullptr, {}},
        {"", {}},
        {"1", {"CVN_PROFILE: the sampling profiler is Windows-only"}},
    };
    for (const Case& c : cases) {
        // setenv needs a real string, so the null case removes the variable instead. Unset and
        // empty both count as off.
        if (c.value)
            setenv("CVN_PROFILE", c.value, 1);
        else
            unsetenv("CVN_PROFILE");
        CaptureStderr();
        rt::profilerStart();
        EXPECT_EQ(lines(GetCapturedStderr(), "prof"), c.want) << (c.value ? c.value : "unset");
    }
    unsetenv("CVN_PROFILE");
}

}  // namespace
