// The OS library hooks on guest registers and memory: the debug print's format conversions and argument sources,
// panic and halt as fatal reports, the one-time notes of the converter check and the real-mode switch, and the
// converter check's writes to the audio interface.
#include "rt/os_hooks.h"

#include "rt/debug.h"
#include "rt/events.h"
#include "rt/guest_access.h"
#include "rt/memory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <regex>
#include <string>
#include <vector>

using ::testing::HasSubstr;

namespace {

constexpr uint32_t kFormat = 0x80100000;
constexpr uint32_t kString = 0x80110000;
constexpr uint32_t kStack = 0x80120000;

void putString(uint32_t at, const std::string& s) {
    for (size_t i = 0; i < s.size(); ++i) rt::wr8(at + uint32_t(i), uint8_t(s[i]));
    rt::wr8(at + uint32_t(s.size()), 0);
}

class OsHooks : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(rt::memInit());
        ctx = rt::Ctx{};
        ctx.gpr[1] = kStack;
        ctx.gpr[3] = kFormat;
    }
    // What OSReport logged: the text after the channel, or "" when nothing was logged.
    std::string report(const std::string& format) {
        putString(kFormat, format);
        testing::internal::CaptureStderr();
        rt::hle_OSReport(ctx);
        const std::string log = testing::internal::GetCapturedStderr();
        const size_t at = log.find("game  ] ");
        if (at == std::string::npos) {
            EXPECT_EQ(log, "");
            return "";
        }
        return log.substr(at + 8, log.size() - at - 9);
    }
    rt::Ctx ctx;
};

TEST_F(OsHooks, ReportFormatsItsArgumentsAsTheGuestPassedThem) {
    const std::string longText(2000, 'y');
    struct Case {
        const char* name;
        std::string format;
        std::function<void(rt::Ctx&)> args;
        std::string text;
    } cases[] = {
        {"signed", "%d\n", [](rt::Ctx& c) { c.gpr[4] = 0xFFFFFFFB; }, "-5"},
        {"only a line feed", "\n", nullptr, ""},
        {"trailing line ends", "x\r\n\r\n", nullptr, "x"},
        {"float width and precision", "%5.2f|", [](rt::Ctx& c) { c.ps0[1] = 3.14159; }, " 3.14|"},
        {"length modifiers take one word each", "%ld %lld %hd %hhu %d",
         [](rt::Ctx& c) { c.gpr[4] = 1, c.gpr[5] = 2, c.gpr[6] = 3, c.gpr[7] = 4, c.gpr[8] = 5; }, "1 2 3 4 5"},
        {"width from an argument", "%*d|", [](rt::Ctx& c) { c.gpr[4] = 4, c.gpr[5] = 7; }, "   7|"},
        // One conversion's text is cut at 511 characters, before the 1,024 of a guest string matter.
        {"null and long strings", "%s|%s|",
         [](rt::Ctx& c) { c.gpr[4] = 0, c.gpr[5] = kString; }, "(null)|" + std::string(511, 'y') + "|"},
        {"unknown letter and percent", "%q %% %d", [](rt::Ctx& c) { c.gpr[4] = 9; }, "%q % 9"},
        {"ends after a percent", "ab%", nullptr, "ab"},
        {"ends after a flag", "ab%-0", nullptr, "ab"},
        {"unsigned, hex, char, pointer", "%u %X %c %p %#o",
         [](rt::Ctx& c) { c.gpr[4] = 0xFFFFFFFB, c.gpr[5] = 0xBEEF, c.gpr[6] = 0x141, c.gpr[7] = 0x1234, c.gpr[8] = 8; },
         "4294967291 BEEF A 0x00001234 010"},
    };
    putString(kString, longText);
    for (const Case& c : cases) {
        SetUp();
        if (c.args) c.args(ctx);
        EXPECT_EQ(report(c.format), c.text) << c.name;
    }
}

TEST_F(OsHooks, StackArgumentsFollowTheRegistersAndAlignDoubles) {
    // r4-r10 hold seven integers, the eighth is the first stack word; f1-f8 hold eight doubles, the ninth sits at
    // the next 8-aligned stack position after that word, not right behind it.
    for (uint32_t i = 4; i <= 10; ++i) ctx.gpr[i] = i - 3;
    for (int i = 1; i <= 8; ++i) ctx.ps0[i] = i + 0.5;
    rt::wr32(kStack + 8, 8);
    rt::wr32(kStack + 12, 0xDEADBEEF);
    rt::wr64(kStack + 16, std::bit_cast<uint64_t>(9.5));
    rt::wr32(kStack + 24, 10);
    EXPECT_EQ(report("%d %d %d %d %d %d %d %d|%g %g %g %g %g %g %g %g %g|%d"),
              "1 2 3 4 5 6 7 8|1.5 2.5 3.5 4.5 5.5 6.5 7.5 8.5 9.5|10");
}

TEST_F(OsHooks, PanicAndHaltEndTheRunWithTheirMessages) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    putString(kString, "card.c");
    putString(kFormat, "bad block %d of %s");
    ctx.gpr[4] = 77;
    ctx.gpr[5] = kFormat;
    ctx.gpr[6] = 3;
    ctx.gpr[7] = kString;
    ctx.gpr[3] = kString;
    EXPECT_EXIT(rt::hle_OSPanic(ctx), ::testing::ExitedWithCode(1),
                "FATAL: the game panicked at card.c:77: bad block 3 of card.c");
    ctx.gpr[3] = 0;
    EXPECT_EXIT(rt::hle_OSPanic(ctx), ::testing::ExitedWithCode(1), "FATAL: the game panicked at :77: bad block 3");
    ctx.lr = 0x80004444;
    EXPECT_EXIT(rt::hle_PPCHalt(ctx), ::testing::ExitedWithCode(1),
                "FATAL: the game halted \\(PPCHalt, called from 80004444\\)");
}

TEST_F(OsHooks, RealModeAndTheConverterCheckAreSkippedWithOneNote) {
    ctx.gpr[3] = 0x80005678;
    testing::internal::CaptureStderr();
    rt::hle_RealMode(ctx);
    rt::hle_RealMode(ctx);
    rt::hle_AISrcInit(ctx);
    rt::hle_AISrcInit(ctx);
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string realMode = "boot  ] the SDK's BAT setup (RealMode -> 80005678) skipped: memory is mapped already\n";
    const std::string src = "audio ] AI sample rate converter check skipped (__AI_SRC_INIT)\n";
    ASSERT_THAT(log, HasSubstr(realMode));
    ASSERT_THAT(log, HasSubstr(src));
    EXPECT_EQ(log.find(realMode, log.find(realMode) + 1), std::string::npos);
    EXPECT_EQ(log.find(src, log.find(src) + 1), std::string::npos);
}

// The converter check's two read-modify-writes of the audio interface's control register, each reported to the
// store watch first: the sample-counter reset set, then streaming and its rate bit cleared, the other bits kept.
TEST_F(OsHooks, ConverterCheckResetsTheSampleCounterThenStopsStreaming) {
    constexpr uint32_t kControl = 0xCC006C00, kCounter = 0xCC006C08;
    rt::tbSetForTests(1000);
    rt::wr32(kControl, 0x47);  // streaming at 48 kHz, counter interrupt unmasked, DMA at 32 kHz
    rt::tbSetForTests(1000 + rt::kTbPerSecond);
    ASSERT_EQ(rt::rd32(kCounter), 48000u) << "a second of samples counted";

    rt::watchSet(kControl, 4);
    testing::internal::CaptureStderr();
    rt::hle_AISrcInit(ctx);
    const std::string log = testing::internal::GetCapturedStderr();
    rt::watchSet(0, 0);
    std::vector<std::string> stores;
    const std::regex store("store32 CC006C00 = ([0-9A-F]{8}) in ");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), store); it != std::sregex_iterator(); ++it)
        stores.push_back((*it)[1]);
    EXPECT_EQ(stores, (std::vector<std::string>{"00000067", "00000044"})) << log;
    EXPECT_EQ(rt::rd32(kControl), 0x44u);
    // Reset before the stop: the counter stands at 0, not at the second it had counted.
    rt::tbSetForTests(1000 + 2 * rt::kTbPerSecond);
    EXPECT_EQ(rt::rd32(kCounter), 0u);
    rt::tbUseClock();
}

}  // namespace
