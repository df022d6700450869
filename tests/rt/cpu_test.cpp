// The register file and the processor routines: condition register and XER, special registers, the time base
// and console clock, the locked-cache DMA, cache blocks, string moves, float routines, quantized loads and
// stores, and the "CPU " section.
#include "rt/cpu.h"
#include "rt/memory.h"
#include "rt/savestate.h"
#include "rt/threads.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

namespace {

using ::testing::HasSubstr;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
// The guest time base runs at 40.5 MHz. The 60 seconds allowed below are 2,430,000,000 ticks,
// which fit in 32 bits; the low word wraps after about 106 seconds.
constexpr uint32_t kTicksPerSecond = 40'500'000;

uint64_t bitsOf(double d) { return std::bit_cast<uint64_t>(d); }

class Cpu : public ::testing::Test {
protected:
    // The context outlives a test, so it is cleared here. The assignment writes into the same
    // object, which keeps the reference ctx valid. Globals outside the context, such as
    // g_irqPending, are not touched by it.
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        ASSERT_TRUE(rt::memInit());
        rt::curCtx() = rt::Ctx{};
    }

    // Reads high, low and high again, and starts over if the high word moved. Without the second
    // look, a high word of 4 read just before the low word wraps from FFFFFFFF to 0 would give a
    // value 2^32 ticks too small.
    uint64_t guestTb() {
        for (;;) {
            const uint32_t hi = rt::mftb(ctx, 269);
            const uint32_t lo = rt::mftb(ctx, 268);
            if (rt::mftb(ctx, 269) == hi) return uint64_t(hi) << 32 | lo;
        }
    }

    std::vector<uint8_t> bytesAt(uint32_t ea, size_t n) { return {rt::g_base + ea, rt::g_base + ea + n}; }

    rt::Ctx& ctx = rt::curCtx();
};

TEST(CtxRecord, ConditionRegisterFields) {
    rt::Ctx c{};
    for (uint32_t v : {0x00000000u, 0x12345678u, 0xFFFFFFFFu, 0x80000001u}) {
        c.mtcrf(0xFF, v);
        EXPECT_EQ(c.getcr(), v);
    }
    c.mtcrf(0xFF, 0xFFFFFFFF);
    // Each mask bit selects one 4-bit field, the highest bit being field 0, the top digit. This
    // call turns FFFFFFFF into FFFFFFF3; the next one takes the 5 of 5AAAAAAA and leaves the other
    // seven digits alone.
    c.mtcrf(0x01, 0x00000003);
    EXPECT_EQ(c.getcr(), 0xFFFFFFF3u) << "mask 0x01 is field 7 only";
    c.mtcrf(0x80, 0x5AAAAAAA);
    EXPECT_EQ(c.getcr(), 0x5FFFFFF3u) << "mask 0x80 is field 0 only";
    EXPECT_EQ(c.cr[0], 5);
    c = rt::Ctx{};
    c.cr[0] = 0xF8;
    c.cr[7] = 0x12;
    EXPECT_EQ(c.getcr(), 0x80000002u) << "only the low four bits of a field byte count";
}

TEST(CtxRecord, XerFields) {
    struct Case {
        uint32_t xer, so, ov, ca, count;
    };
    // SO, OV and CA are the three top bits and the count is the low seven. 0x40000080 has OV and
    // the bit just above the count, which must not leak into it, so the count is 0.
    const Case cases[] = {{0xFFFFFFFF, 1, 1, 1, 127}, {0x20000005, 0, 0, 1, 5}, {0x40000080, 0, 1, 0, 0},
                          {0x9FFFFF00, 1, 0, 0, 0}};
    for (const Case& c : cases) {
        rt::Ctx x{};
        x.setxer(c.xer);
        EXPECT_EQ(x.xerSo, c.so) << std::hex << c.xer;
        EXPECT_EQ(x.xerOv, c.ov) << std::hex << c.xer;
        EXPECT_EQ(x.xerCa, c.ca) << std::hex << c.xer;
        EXPECT_EQ(x.xerCount, c.count) << std::hex << c.xer;
    }
}

TEST_F(Cpu, SpecialRegistersWithFixedOrMaskedReads) {
    struct Case {
        uint32_t spr, written, read;
    };
    const Case cases[] = {
        {287, 0x12345678, 0x00083214},  // PVR
        {920, 0xFFFFFFFF, 0xF0FFFFFF},  // HID2: no DMA queue length
        {921, 0x0C008001, 0x0C008000},  // WPAR: the buffer never reads as holding data
        {1008, 0x8000ABCD, 0x8000ABCD},  // HID0 and the others: plain storage
        {1017, 0x00000001, 0x00000001},  // L2CR
        {528, 0x80001FFF, 0x80001FFF},   // IBAT0U
        {922, 0x00100003, 0x00100003},   // DMA_U
        {268, 0xDEADBEEF, 0xDEADBEEF},   // written under the read number of TBL: storage only
    };
    for (const Case& c : cases) {
        // 284 is the write number of the low word and 268 its read number. DEADBEEF is
        // 3,735,928,559, above the 60-second bound, so the comparison would fail if this write did
        // move the time base.
        if (c.spr == 268) {
            rt::mtspr(ctx, 284, 0);
            rt::mtspr(ctx, c.spr, c.written);
            EXPECT_LT(rt::mfspr(ctx, 268), 60 * kTicksPerSecond) << "the time base was not moved by SPR 268";
            continue;
        }
        rt::mtspr(ctx, c.spr, c.written);
        EXPECT_EQ(rt::mfspr(ctx, c.spr), c.read) << "SPR " << c.spr;
    }
}

TEST_F(Cpu, SpecialRegistersOfTheContext) {
    struct Case {
        uint32_t spr;
        uint32_t rt::Ctx::*field;
    };
    const Case cases[] = {{18, &rt::Ctx::dsisr}, {19, &rt::Ctx::dar}, {26, &rt::Ctx::srr0}, {27, &rt::Ctx::srr1}};
    // Goes both ways: written through mtspr and read in the field, then the reverse. The values
    // contain the SPR number, so a mix-up of two registers shows.
    for (const Case& c : cases) {
        rt::mtspr(ctx, c.spr, 0x11110000 + c.spr);
        EXPECT_EQ(ctx.*c.field, 0x11110000 + c.spr);
        ctx.*c.field = 0x22220000 + c.spr;
        EXPECT_EQ(rt::mfspr(ctx, c.spr), 0x22220000 + c.spr);
    }
    for (uint32_t i = 0; i < 4; ++i) {
        rt::mtspr(ctx, 272 + i, 0x33330000 + i);
        EXPECT_EQ(ctx.sprg[i], 0x33330000 + i);
        EXPECT_EQ(rt::mfspr(ctx, 272 + i), 0x33330000 + i);
    }
}

TEST_F(Cpu, Sdr1WriteEmptiesThePageTables) {
    // Fills one entry of each table by hand. Entries made under the old page table are stale once
    // SDR1 changes, so the write has to drop both.
    rt::g_vmRead[3] = rt::physPtr(0, 0x1000);
    rt::g_vmWrite[4] = rt::physPtr(0, 0x1000);
    rt::mtspr(ctx, 25, 0x01000000);
    EXPECT_EQ(rt::mfspr(ctx, 25), 0x01000000u);
    EXPECT_EQ(rt::g_vmRead[3], nullptr);
    EXPECT_EQ(rt::g_vmWrite[4], nullptr);
}

TEST_F(Cpu, WritingTbuKeepsTheLowWordCounting) {
    rt::mtspr(ctx, 284, 0);  // far from a carry into the high word
    const uint32_t low0 = rt::mftb(ctx, 268);
    rt::mtspr(ctx, 285, 5);
    EXPECT_EQ(rt::mftb(ctx, 269), 5u);
    EXPECT_EQ(rt::mfspr(ctx, 269), 5u);
    const uint32_t low1 = rt::mftb(ctx, 268);
    EXPECT_GE(low1, low0);
    EXPECT_LT(low1 - low0, 60 * kTicksPerSecond);
}

TEST_F(Cpu, WritingTblKeepsTheHighWord) {
    rt::mtspr(ctx, 285, 7);
    rt::mtspr(ctx, 284, 0x100);
    EXPECT_EQ(rt::mftb(ctx, 269), 7u);
    const uint32_t low = rt::mftb(ctx, 268);
    EXPECT_GE(low, 0x100u);
    EXPECT_LT(low - 0x100, 60 * kTicksPerSecond);
    const uint32_t other = rt::mftb(ctx, 0);  // any number but 269 reads the low word
    EXPECT_GE(other, low);
    EXPECT_LT(other - low, 60 * kTicksPerSecond);
}

TEST_F(Cpu, LockedCacheDma) {
    struct Case {
        const char* what;
        uint32_t dmaU, dmaL;
        uint32_t memPhys, lcOffset, len;
    };
    // DMA_U gives the memory address and, in its low five bits, the upper part of the line count.
    // DMA_L gives the cache address, the count's two lower bits from bit 2, the direction 0x10
    // (set for memory to cache) and the trigger 2. A line is 32 bytes, so 1 in DMA_U and 1 << 2 in
    // DMA_L make 1 * 4 + 1 = 5 lines, or 160 bytes. A count of 0 stands for 128 lines.
    const Case cases[] = {
        {"a line count of 0 moves 4096 bytes", 0x00100000, 0xE0000000 | 0x10 | 2, 0x00100000, 0, 4096},
        {"three lines", 0x00100000, 0xE0000100 | 3 << 2 | 0x10 | 2, 0x00100000, 0x100, 96},
        {"the count's high bits are in DMA_U", 0x00100001, 0xE0000000 | 1 << 2 | 0x10 | 2, 0x00100000, 0, 160},
        {"ending at the cache's end", 0x00100000, 0xE0003000 | 0x10 | 2, 0x00100000, 0x3000, 4096},
        {"top address bits ignored, ending at MEM1's end", 0x81FFF000, 0xE0000000 | 0x10 | 2, 0x01FFF000, 0, 4096},
        {"cache to memory", 0x00100000, 0xE0000200 | 2 << 2 | 2, 0x00100000, 0x200, 64},
    };
    uint8_t* lc = rt::g_base + 0xE0000000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool load = c.dmaL & 0x10;
        uint8_t* mem = rt::physPtr(c.memPhys, c.len);
        for (uint32_t i = 0; i < 0x4000; ++i) lc[i] = load ? 0xEE : uint8_t(i * 7);
        for (uint32_t i = 0; i < c.len; ++i) mem[i] = load ? uint8_t(i * 13) : 0xEE;
        // The guard byte is set for cache to memory alone: in the load that ends at MEM1's end,
        // mem[c.len] would lie past that end.
        if (!load) mem[c.len] = 0x5A;
        // The memory address has to be in place first, since writing DMA_L with the trigger bit
        // starts the transfer at once.
        rt::mtspr(ctx, 922, c.dmaU);
        rt::mtspr(ctx, 923, c.dmaL);
        for (uint32_t i = 0; i < c.len; ++i) {
            ASSERT_EQ(lc[c.lcOffset + i], mem[i]) << "byte " << i;
        }
        if (load) {
            EXPECT_TRUE(c.lcOffset == 0 || lc[c.lcOffset - 1] == 0xEE) << "before the transfer";
            EXPECT_TRUE(c.lcOffset + c.len == 0x4000 || lc[c.lcOffset + c.len] == 0xEE) << "after the transfer";
        } else {
            EXPECT_EQ(mem[c.len], 0x5A);
        }
        EXPECT_EQ(rt::mfspr(ctx, 923), c.dmaL & ~3u) << "flush and trigger read back clear";
    }

    // DMA_U still points at 0x00100000, whose first byte the last case set to 0 (0x200 * 7 =
    // 0xE00, low byte 0). A transfer started by the write below would therefore replace the 0x42.
    lc[0] = 0x42;
    rt::mtspr(ctx, 923, 0xE0000000 | 0x10);  // no trigger
    EXPECT_EQ(lc[0], 0x42);
    EXPECT_EQ(rt::mfspr(ctx, 923), 0xE0000010u);
}

// The count is 0, so both ask for 4096 bytes. 0x3020 + 0x1000 = 0x4020 passes the cache's 0x4000
// bytes, and 0x01FFF020 + 0x1000 = 0x02000020 passes the end of MEM1 at 0x02000000.
TEST_F(Cpu, LockedCacheDmaOutOfBoundsIsFatal) {
    EXPECT_EXIT(
        {
            rt::mtspr(ctx, 922, 0x00100000);
            rt::mtspr(ctx, 923, 0xE0003020 | 0x10 | 2);
        },
        testing::ExitedWithCode(1), HasSubstr("FATAL: locked cache DMA past the cache: lc=E0003020 len=4096"));
    EXPECT_EXIT(
        {
            rt::mtspr(ctx, 922, 0x01FFF020);
            rt::mtspr(ctx, 923, 0xE0000000 | 2);
        },
        testing::ExitedWithCode(1), HasSubstr("FATAL: locked cache DMA to unmapped memory 01FFF020 (len 4096)"));
}

TEST_F(Cpu, ConsoleClockFollowsCvnClock) {
    struct Case {
        const char* value;  // null: unset
        int hour, minute, dayShift;
        bool local;  // the host's local time of day
    };
    // 25:30 runs over into the next day as 1:30, hence the day shift of 1. Text that is not a
    // number and an empty value fall back to the host's local time, as an unset variable does.
    const Case cases[] = {
        {"7", 7, 0, 0, false},       {"25:30", 1, 30, 1, false}, {"12:34", 12, 34, 0, false},
        {"0:5", 0, 5, 0, false},     {"abc", 0, 0, 0, true},      {"", 0, 0, 0, true},
        {nullptr, 0, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value) setenv("CVN_CLOCK", c.value, 1);
        else unsetenv("CVN_CLOCK");
        const time_t now = time(nullptr);
        tm local{};
        localtime_r(&now, &local);
        testing::internal::CaptureStderr();
        rt::clockInit();
        const std::string log = testing::internal::GetCapturedStderr();
        const uint32_t rtc = rt::rtcSeconds();
        const uint64_t tb = guestTb();

        tm midnight{};
        midnight.tm_year = local.tm_year;
        midnight.tm_mon = local.tm_mon;
        midnight.tm_mday = local.tm_mday;
        // timegm reads the local calendar date as if it were UTC, so the result counts local days.
        // 946,684,800 is 2000-01-01 in seconds from 1970, and the quotient is the number of days
        // since then: 2000-01-02 gives 1.
        const int64_t day = (int64_t(timegm(&midnight)) - 946'684'800) / 86400 + c.dayShift;
        const int64_t secondOfDay =
            c.local ? local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec : c.hour * 3600 + c.minute * 60;
        const int64_t want = day * 86400 + secondOfDay;
        EXPECT_GE(int64_t(rtc), want);
        EXPECT_LE(int64_t(rtc), want + 5);
        EXPECT_NEAR(double(tb) / kTicksPerSecond, double(rtc), 2.0) << "the time base counts from 2000 too";

        const time_t shown = time_t(want + 946'684'800);
        tm d{};
        gmtime_r(&shown, &d);
        char line[96];
        snprintf(line, sizeof line, "the console's clock: %04d-%02d-%02d %02d:%02d (local time%s)\n", d.tm_year + 1900,
                 d.tm_mon + 1, d.tm_mday, d.tm_hour, d.tm_min, c.value ? ", CVN_CLOCK" : "");
        EXPECT_THAT(log, HasSubstr(line));
    }
    unsetenv("CVN_CLOCK");
}

TEST_F(Cpu, EnablingInterruptsWithOneWaitingEntersTheSafepoint) {
    struct Case {
        uint32_t msr;
        bool safepoint;
    };
    // 0x8000 is the external interrupt enable bit. 0xB032 contains it and 0x2032 does not; with it
    // the safepoint runs and takes the pending flag down, without it the flag stays at 1.
    const Case cases[] = {{0x00008000, true}, {0x0000B032, true}, {0x00002032, false}, {0x00000000, false}};
    for (const Case& c : cases) {
        rt::g_irqPending = 1;
        rt::mtmsr(ctx, c.msr, 0x80001000);
        EXPECT_EQ(ctx.msr, c.msr);
        EXPECT_EQ(rt::g_irqPending, c.safepoint ? 0u : 1u) << std::hex << c.msr;
    }
    rt::g_irqPending = 0;
}

TEST_F(Cpu, CacheBlockZeroing) {
    struct Case {
        uint32_t ea, block;
    };
    const Case cases[] = {{0x80002014, 0x80002000}, {0xC0003005, 0xC0003000}, {0xE000005F, 0xE0000040},
                          {0x8F00007F, 0x8F000060}};
    for (const Case& c : cases) {
        // Fills the block and 32 bytes on either side, so zeroing too much or from the unaligned
        // address shows. The block is the address with its low five bits cleared: 0x80002014
        // becomes 0x80002000.
        memset(rt::g_base + c.block - 32, 0xAB, 96);
        rt::dcbz(ctx, c.ea);
        EXPECT_EQ(bytesAt(c.block, 32), std::vector<uint8_t>(32, 0)) << std::hex << c.ea;
        EXPECT_EQ(rt::g_base[c.block - 1], 0xAB);
        EXPECT_EQ(rt::g_base[c.block + 32], 0xAB);
    }
    EXPECT_EQ(bytesAt(0x80003000, 32), std::vector<uint8_t>(32, 0)) << "the mirror is MEM1";
    rt::dcbz(ctx, 0xCC008000);  // the hardware range is not memory: nothing happens

    uint8_t* f = rt::physPtr(0x00600000, 0x1000);
    memset(f, 0xCD, 0x1000);
    // Maps page 5 of the window for writing. 0x7E005024 is offset 0x24 in that page, so bytes 0x20
    // to 0x3F are cleared. The entry is removed afterwards because the table is global.
    rt::g_vmWrite[5] = f;
    rt::dcbz(ctx, 0x7E005024);
    rt::g_vmWrite[5] = nullptr;
    EXPECT_EQ(f[0x1F], 0xCD);
    EXPECT_EQ(std::vector<uint8_t>(f + 0x20, f + 0x40), std::vector<uint8_t>(32, 0));
    EXPECT_EQ(f[0x40], 0xCD);

    memset(rt::g_base + 0xE0000000, 0xAB, 0x4000);
    rt::dcbzl(ctx, 0x12345678);  // only the cache offset counts
    // 0x12345678 & 0x3FE0 = 0x1660 is the address within the 16 KiB cache, rounded down to 32
    // bytes.
    EXPECT_EQ(bytesAt(0xE0001660, 32), std::vector<uint8_t>(32, 0));
    EXPECT_EQ(rt::g_base[0xE000165F], 0xAB);
    EXPECT_EQ(rt::g_base[0xE0001680], 0xAB);
}

TEST_F(Cpu, TrapLogsAndExecutionGoesOn) {
    ctx.lr = 0x80002000;
    testing::internal::CaptureStderr();
    rt::trap(ctx, 0x80001000);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("trap at 80001000 (lr=80002000)\n"));
}

TEST_F(Cpu, IllegalInstructionAndRfiAreFatal) {
    EXPECT_EXIT(
        {
            ctx.lastEntry = 0x80000F00;
            rt::illegal(ctx, 0x80001000, 0x7C0007FE);
        },
        testing::ExitedWithCode(1), HasSubstr("FATAL: illegal instruction 7C0007FE at 80001000 (fn 80000F00)\n"));
    EXPECT_EXIT(
        {
            ctx.srr0 = 0x80002000;
            rt::rfi(ctx, 0x80001004);
        },
        testing::ExitedWithCode(1), HasSubstr("FATAL: rfi at 80001004 outside the HLE'd context switch (srr0=80002000)"));
}

TEST_F(Cpu, StringLoadsFillRegistersFromTheTopByte) {
    const uint8_t src[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    memcpy(rt::g_base + 0x80004000, src, sizeof src);
    struct Case {
        uint32_t reg, n;
        std::vector<std::pair<uint32_t, uint32_t>> regs;  // register, value afterwards
    };
    // A register filled in part gets zeros in its lower bytes, and the register number goes on
    // from 31 to 0. Five bytes from r31 give 01020304 in r31 and 05000000 in r0, while r1 keeps
    // its FFFFFFFF. A count of 0 loads nothing.
    const Case cases[] = {
        {31, 5, {{31, 0x01020304}, {0, 0x05000000}, {1, 0xFFFFFFFF}}},
        {4, 3, {{4, 0x01020300}, {5, 0xFFFFFFFF}}},
        {4, 0, {{4, 0xFFFFFFFF}}},
        {10, 8, {{10, 0x01020304}, {11, 0x05060708}, {12, 0xFFFFFFFF}}},
    };
    for (const Case& c : cases) {
        for (uint32_t& r : ctx.gpr) r = 0xFFFFFFFF;
        rt::lswi(ctx, c.reg, 0x80004000, c.n);
        for (auto [r, v] : c.regs) EXPECT_EQ(ctx.gpr[r], v) << "lswi r" << c.reg << " n " << c.n << ": r" << r;
    }
}

TEST_F(Cpu, StringStoresWriteMostSignificantFirst) {
    memset(rt::g_base + 0x80004100, 0xEE, 16);
    ctx.gpr[30] = 0x11223344;
    ctx.gpr[31] = 0x55667788;
    ctx.gpr[0] = 0x99AABBCC;
    rt::stswi(ctx, 30, 0x80004100, 9);
    EXPECT_EQ(bytesAt(0x80004100, 10),
              (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xEE}));
    rt::stswi(ctx, 30, 0x80004100, 0);
    EXPECT_EQ(rt::g_base[0x80004100], 0x11);
}

TEST(FloatRoutines, ReciprocalEstimates) {
    struct Case {
        double x, fres, frsqrte;
    };
    const Case cases[] = {
        {0.0, kInf, kInf},
        {-0.0, -kInf, -kInf},
        {4.0, 0.25, 0.5},
        {3.0, 0.3333333432674408, 0.5773502691896258},  // fres is single precision, frsqrte double
        {2.0, 0.5, 0.7071067811865475},
        {kInf, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        // Comparing bits tells the precisions apart, as 1/3 rounded to single is
        // 0.3333333432674408, and it also tells 0.0 from -0.0, which == does not.
        EXPECT_EQ(bitsOf(rt::fres(c.x)), bitsOf(c.fres)) << c.x;
        EXPECT_EQ(bitsOf(rt::frsqrte(c.x)), bitsOf(c.frsqrte)) << c.x;
    }
    EXPECT_TRUE(std::isnan(rt::frsqrte(-1.0)));
    EXPECT_TRUE(std::isnan(rt::fres(kNan)));
    EXPECT_EQ(rt::fres(1e-40), kInf) << "the reciprocal overflows single precision";
}

TEST(FloatRoutines, ConvertToInteger) {
    struct Case {
        double x;
        uint32_t rn;
        bool toZero;
        int64_t want;
    };
    // rn 0 rounds to nearest with ties to even, 1 toward zero, 2 up and 3 down. toZero overrides
    // it, so 2.7 with rn 2 gives 2. 2147483647.5 would round to 2147483648 and is held at
    // 7FFFFFFF; NaN gives the lower bound.
    const Case cases[] = {
        {2.5, 0, false, 2},          {3.5, 0, false, 4},           {-2.5, 0, false, -2},
        {0.5, 0, false, 0},          {1.5000001, 0, false, 2},     {-0.5, 3, false, -1},
        {2.1, 2, false, 3},          {-2.7, 1, false, -2},         {-2.1, 2, false, -2},
        {2.7, 2, true, 2},           {-2.7, 3, true, -2},          {3e9, 0, false, 0x7FFFFFFF},
        {-3e9, 0, false, -0x80000000LL}, {kInf, 0, false, 0x7FFFFFFF}, {-kInf, 0, false, -0x80000000LL},
        {kNan, 0, false, -0x80000000LL}, {2147483647.4, 0, false, 0x7FFFFFFF}, {2147483647.5, 0, false, 0x7FFFFFFF},
        {-2147483648.4, 0, false, -0x80000000LL}, {-2147483648.6, 0, false, -0x80000000LL},
        {-2147483647.6, 1, false, -2147483647}, {4503599627370497.0, 0, false, 0x7FFFFFFF},
    };
    for (const Case& c : cases) {
        rt::Ctx ctx{};
        ctx.fpscr = 0xFFFFFFF0 | c.rn;
        EXPECT_EQ(rt::fctiw(ctx, c.x, c.toZero), uint32_t(c.want)) << c.x << " rn " << c.rn << " toZero " << c.toZero;
        EXPECT_EQ(ctx.fpscr, 0xFFFFFFF0 | c.rn);
    }
}

// The scale is a signed six-bit number, so 32 to 63 stand for -32 to -1. The first 64 entries hold
// 2^-scale, the factor of loads, and the next 64 hold 2^scale, the factor of stores. Scale -1 is
// thus 2 at index 63 and 0.5 at index 127.
TEST(Quantization, ScaleTable) {
    EXPECT_EQ(rt::s_quant[0], 1.0f);
    EXPECT_EQ(rt::s_quant[1], 0.5f);
    EXPECT_EQ(rt::s_quant[31], std::ldexp(1.0f, -31));
    EXPECT_EQ(rt::s_quant[32], std::ldexp(1.0f, 32)) << "scale 32 is -32";
    EXPECT_EQ(rt::s_quant[63], 2.0f);
    EXPECT_EQ(rt::s_quant[64], 1.0f);
    EXPECT_EQ(rt::s_quant[65], 2.0f);
    EXPECT_EQ(rt::s_quant[95], std::ldexp(1.0f, 31));
    EXPECT_EQ(rt::s_quant[96], std::ldexp(1.0f, -32));
    EXPECT_EQ(rt::s_quant[127], 0.5f);
}

// Builds the load half of a GQR, with the scale from bit 24 and the type from bit 16: loadGqr(7,
// 8) = 0x08070000. storeGqr puts the same fields at bits 8 and 0, so storeGqr(4, 2) = 0x0204.
uint32_t loadGqr(uint32_t type, uint32_t scale) { return scale << 24 | type << 16; }
uint32_t storeGqr(uint32_t type, uint32_t scale) { return scale << 8 | type; }

TEST_F(Cpu, QuantizedLoads) {
    struct Case {
        const char* what;
        uint32_t gqr;
        std::vector<uint8_t> bytes;
        bool w;
        double ps0, ps1;
    };
    // An integer load multiplies by 2^-scale: FF80 as s16 is -128, and scale 8 makes it -128 / 256
    // = -0.5. Floats ignore the scale, as the 5 in the float case shows. With W set, one element
    // is read and ps1 becomes 1.0.
    const Case cases[] = {
        {"s8", loadGqr(6, 0), {0xFF, 0x7F}, false, -1.0, 127.0},
        {"u8", loadGqr(4, 0), {0xFF, 0x7F}, false, 255.0, 127.0},
        {"u16", loadGqr(5, 0), {0x12, 0x34, 0x56, 0x78}, false, 4660.0, 22136.0},
        {"s16", loadGqr(7, 0), {0xFF, 0xFE, 0x80, 0x00}, false, -2.0, -32768.0},
        {"u8 halved", loadGqr(4, 1), {0x03, 0x05}, false, 1.5, 2.5},
        {"s8 doubled (scale -1)", loadGqr(6, 0x3F), {0x03, 0xFD}, false, 6.0, -6.0},
        {"s16 over 256", loadGqr(7, 8), {0x01, 0x00, 0xFF, 0x80}, false, 1.0, -0.5},
        {"u16 times 2^32 (scale -32)", loadGqr(5, 32), {0x00, 0x01, 0x00, 0x00}, false, 4294967296.0, 0.0},
        {"float", loadGqr(0, 5), {0x3F, 0x80, 0, 0, 0x40, 0, 0, 0}, false, 1.0, 2.0},
        {"type 3 reads as float", loadGqr(3, 0), {0xBF, 0x80, 0, 0, 0, 0, 0, 1}, false, -1.0, std::ldexp(1.0, -149)},
        {"W: one u8", loadGqr(4, 0), {0x09}, true, 9.0, 1.0},
        {"W: one float", loadGqr(0, 0), {0x40, 0x40, 0, 0}, true, 3.0, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        memcpy(rt::g_base + 0x80005000, c.bytes.data(), c.bytes.size());
        ctx.ps0[7] = ctx.ps1[7] = 99.0;
        rt::psqLoadQ(ctx, 7, 0x80005000, c.w, c.gqr);
        EXPECT_EQ(ctx.ps0[7], c.ps0);
        EXPECT_EQ(ctx.ps1[7], c.ps1);
    }

    // A signalling NaN stays one through the float path.
    memcpy(rt::g_base + 0x80005000, "\x7F\x80\x00\x01\xFF\x80\x00\x00", 8);
    rt::psqLoadQ(ctx, 2, 0x80005000, false, loadGqr(0, 0));
    // Widening moves the fraction up by 29 bits, 1 << 29 = 0x20000000, and leaves the quiet bit
    // clear. An ordinary float-to-double conversion on the host would set that bit.
    EXPECT_EQ(bitsOf(ctx.ps0[2]), 0x7FF0000020000000u);
    EXPECT_EQ(bitsOf(ctx.ps1[2]), 0xFFF0000000000000u);

    // With W the second element is not read: past the locked cache's end is unmapped.
    rt::g_base[0xE000FFFF] = 200;
    rt::psqLoadQ(ctx, 3, 0xE000FFFF, true, loadGqr(4, 0));
    EXPECT_EQ(ctx.ps0[3], 200.0);
    rt::psqLoadQ(ctx, 3, 0xE000FFFC, true, loadGqr(0, 0));
    EXPECT_EQ(ctx.ps1[3], 1.0);

    // A 16-bit element at page offset 0xFFF of the window takes one byte from each page.
    uint8_t* f0 = rt::physPtr(0x00610000, 0x1000);
    uint8_t* f1 = rt::physPtr(0x00620000, 0x1000);
    // The first element is 0x12 from the end of page 0 and 0x34 from the start of page 1; the
    // second is 0x0007, wholly in page 1.
    f0[0xFFF] = 0x12, f1[0] = 0x34, f1[1] = 0x00, f1[2] = 0x07;
    rt::g_vmRead[0] = f0;
    rt::g_vmRead[1] = f1;
    rt::psqLoadQ(ctx, 4, 0x7E000FFF, false, loadGqr(5, 0));
    rt::g_vmRead[0] = rt::g_vmRead[1] = nullptr;
    EXPECT_EQ(ctx.ps0[4], double(0x1234));
    EXPECT_EQ(ctx.ps1[4], 7.0);
}

TEST_F(Cpu, QuantizedStores) {
    struct Case {
        const char* what;
        uint32_t gqr;
        double ps0, ps1;
        bool w;
        std::vector<uint8_t> bytes;  // then one untouched 0xEE
    };
    // Integer stores narrow to single, multiply by 2^scale, hold the value in the type's range and
    // cut toward zero. 2.99999999 is 3.0 as a single and stores 3; 63.9 * 4 = 255.6 stores 255;
    // -10 / 4 = -2.5 stores -2, FFFE. A float store cuts as well: 0.1 ends in CC, where rounding
    // to nearest would give CD.
    const Case cases[] = {
        {"u8 saturates", storeGqr(4, 0), 300.0, -3.0, false, {0xFF, 0x00}},
        {"u8 truncates", storeGqr(4, 0), 2.9, kNan, false, {0x02, 0x00}},
        {"u8 rounds to single first", storeGqr(4, 0), 2.99999999, 0.0, false, {0x03, 0x00}},
        {"u16", storeGqr(5, 0), 70000.0, kNan, false, {0xFF, 0xFF, 0x00, 0x00}},
        {"s8", storeGqr(6, 0), kNan, -200.0, false, {0x80, 0x80}},
        {"s8 toward zero", storeGqr(6, 0), 127.9, -0.9, false, {0x7F, 0x00}},
        {"s16 NaN is the lower bound", storeGqr(7, 0), kNan, -1.5, false, {0x80, 0x00, 0xFF, 0xFF}},
        {"s16 saturates", storeGqr(7, 0), 40000.0, -40000.0, false, {0x7F, 0xFF, 0x80, 0x00}},
        {"s16 rounds to single first", storeGqr(7, 0), 32766.9999999, 0.0, false, {0x7F, 0xFF, 0x00, 0x00}},
        {"u8 times 4", storeGqr(4, 2), 10.0, 63.9, false, {0x28, 0xFF}},
        {"s16 times 1/4 (scale -2)", storeGqr(7, 0x3E), 10.0, -10.0, false, {0x00, 0x02, 0xFF, 0xFE}},
        {"float truncates", storeGqr(0, 0), 0.1, 1.0, false, {0x3D, 0xCC, 0xCC, 0xCC, 0x3F, 0x80, 0x00, 0x00}},
        {"W: one s16", storeGqr(7, 0), 5.0, 6.0, true, {0x00, 0x05}},
        {"W: one float", storeGqr(1, 0), -2.0, 6.0, true, {0xC0, 0x00, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        memset(rt::g_base + 0x80005100, 0xEE, 16);
        ctx.ps0[9] = c.ps0;
        ctx.ps1[9] = c.ps1;
        rt::psqStoreQ(ctx, 9, 0x80005100, c.w, c.gqr);
        std::vector<uint8_t> want = c.bytes;
        // The byte behind the expected ones must still be 0xEE, which catches a store of the wrong
        // width or an ignored W.
        want.push_back(0xEE);
        EXPECT_EQ(bytesAt(0x80005100, want.size()), want);
    }

    ctx.ps0[1] = 17.0;
    rt::psqStoreQ(ctx, 1, 0xE000FFFF, true, storeGqr(4, 0));  // the second byte would be unmapped
    EXPECT_EQ(rt::g_base[0xE000FFFF], 17);
}

TEST_F(Cpu, CpuSectionRoundTrip) {
    rt::mtspr(ctx, 1008, 0xABCD0001);
    rt::mtspr(ctx, 25, 0x01000000);
    rt::mtsr(ctx, 5, 0x00000123);
    const uint64_t tbAtSave = guestTb();
    rt::state::Writer w;
    rt::cpuSaveState(w);
    // The sum is 4176 bytes. A change of the section's layout has to change it as well.
    ASSERT_EQ(w.buf.size(), 4u + 4096 + 8 + 64 + 4);
    EXPECT_EQ(memcmp(w.buf.data(), "CPU ", 4), 0);
    // Spoils registers, the time base and a page table entry, so that the values checked after the
    // load cannot be left over from before it.
    rt::mtspr(ctx, 1008, 0);
    rt::mtsr(ctx, 5, 0);
    rt::mtspr(ctx, 284, 0);
    rt::g_vmRead[9] = rt::physPtr(0, 0x1000);

    rt::state::Reader r(w.buf.data(), w.buf.size());
    r.tbDelta = 100 * int64_t(kTicksPerSecond);  // saved 100 s ago
    rt::cpuLoadState(r);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(rt::mfspr(ctx, 1008), 0xABCD0001u);
    EXPECT_EQ(rt::mfspr(ctx, 25), 0x01000000u);
    EXPECT_EQ(rt::mfsr(ctx, 5), 0x00000123u);
    EXPECT_EQ(rt::g_vmRead[9], nullptr);
    // The guest time base goes on from the saved value, not from where the host clock is now.
    const double behind = double(int64_t(tbAtSave - guestTb())) / kTicksPerSecond;
    // 100 seconds are 4,050,000,000 ticks, and after the load the time base stands about that far
    // below the value read at the save. The cast turns the unsigned difference into a signed one.
    EXPECT_NEAR(behind, 100.0, 10.0);

    // Offers 100 of the 4176 bytes. The load reports the failure through ok and leaves both
    // registers at 0, not at the values restored a moment before.
    rt::state::Reader cut(w.buf.data(), 100);
    rt::cpuLoadState(cut);
    EXPECT_FALSE(cut.ok);
    EXPECT_EQ(rt::mfspr(ctx, 1008), 0u);
    EXPECT_EQ(rt::mfsr(ctx, 5), 0u);
}

}  // namespace
