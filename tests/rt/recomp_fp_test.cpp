// The translator's floating-point, paired-single and system forms on our guest programs: each translated program
// ends with the registers and memory the interpreter leaves, the results are the ones the rules give, a
// translated mtmsr that sets EE delivers a waiting interrupt at its own address, and a translated rfi ends the
// process naming itself and the SRR0 the guest set.
#include "rt/events.h"
#include "rt/memory.h"
#include "rt/threads.h"
#include "tests/rt/recomp_harness.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <string>

namespace rt {
extern const RegionCode g_region_RFPO01;
extern const RegionCode g_region_RPSQ01;
extern const RegionCode g_region_RSYS01;
extern const RegionCode g_region_RSGL01;
}  // namespace rt

namespace {

using namespace recomptest;

// As a 64-bit count this has 1 in its upper word and 0x23456789 in its lower.
constexpr uint64_t kTb = 0x123456789ull;  // the time base, held still so that DEC and mftb repeat

class RecompFp : public Recomp {
protected:
    // The base comes first because it brings up guest memory; the clock is then held for both the
    // interpreted and the translated run, so a time read by the guest cannot make them differ.
    void SetUp() override {
        Recomp::SetUp();
        rt::tbSetForTests(kTb);
    }
    // The scheduled decrementer, its pending state, the interrupt line and the time base are
    // global to the process, so whatever a test armed is withdrawn here before the next test in
    // the same process starts. Giving the time base back to the real clock comes last, after the
    // decrementer has been unscheduled.
    void TearDown() override {
        rt::unschedule(rt::kSlotDecrementer);
        rt::decAck();
        rt::g_irqLine = 0;
        rt::g_irqPending = 0;
        rt::tbUseClock();
    }

    // Spells a constant as the generated code does: upper-case digits, no leading zeros and a u
    // suffix, so 0x8000ABC0 becomes "0x8000ABC0u". The longest result takes 12 bytes with its
    // terminator.
    static std::string hex(uint32_t v) {
        char b[16];
        snprintf(b, sizeof b, "0x%Xu", v);
        return b;
    }
};

// Results are compared as bit patterns, because == on doubles would take -0.0 for 0.0 and would
// never find a NaN equal to itself.
uint64_t bits(double d) { return std::bit_cast<uint64_t>(d); }

TEST_F(RecompFp, EveryFixtureEndsLikeTheInterpreter) {
    const struct {
        const char* program;
        const rt::RegionCode* release;
        // The folder is named apart from the program because the two can differ: interp_fp has its
        // report in recomp_fp.
        const char* folder;
    } cases[] = {
        {"interp_fp", &rt::g_region_RFPO01, "recomp_fp"},
        {"recomp_ps", &rt::g_region_RPSQ01, "recomp_ps"},
        {"recomp_sys", &rt::g_region_RSYS01, "recomp_sys"},
        {"recomp_single", &rt::g_region_RSGL01, "recomp_single"},
    };
    for (const auto& c : cases) {
        const Outcome ref = runProgram(c.program, nullptr);
        const Outcome got = runProgram(c.program, c.release);
        expectSame(ref, got, std::string(c.program) + " as " + c.release->id);
        // r3 comes back as the number of result words. Two runs that both stopped early would
        // still agree with each other, so the count has to show that the guest did its work.
        EXPECT_GE(ref.ctx.gpr[3], 50u) << c.program << " wrote too few result words";
        const std::string report = slurp(s_outDir + "/" + c.folder + "/" + c.release->id + "_report.txt");
        // A report that cannot be opened reads as an empty string, which would pass the next check
        // unnoticed; this line is what proves that there is a report.
        EXPECT_NE(report.find(" translated, "), std::string::npos) << c.folder << ": no report";
        EXPECT_EQ(report.find("left to the interpreter"), std::string::npos) << report;
    }
}

TEST_F(RecompFp, PairedResultsFollowTheRules) {
    const Outcome o = runProgram("recomp_ps", &rt::g_region_RPSQ01);
    // The indices below are fixed positions in the guest's output, so a changed count means that
    // they may no longer name the results they are meant for.
    ASSERT_EQ(o.ctx.gpr[3], 327u);
    // Result words: each register as its two slots, ps0 then ps1, as doubles.
    auto expectPair = [&](uint32_t i, double d0, double d1, const char* what) {
        // Indices count 32-bit words and a double takes two, so a pair at i fills words i to i +
        // 3, with ps1 starting at i + 2.
        EXPECT_EQ(o.dword(i), bits(d0)) << what << " ps0";
        EXPECT_EQ(o.dword(i + 2), bits(d1)) << what << " ps1";
    };
    expectPair(4, 3.0, 1.0, "psq_l with W: slot 1 is 1.0");
    expectPair(16, 4.5, 1.0, "psq_lux with W");
    EXPECT_EQ(o.word(20), 12u) << "psq_lux wrote its address back";
    // A quantized load divides by 2 to the scale: the bytes 16 and 255 with scale 2 give 16 / 4 =
    // 4.0 and 255 / 4 = 63.75.
    expectPair(21, 4.0, 63.75, "u8 scale 2");
    // A negative scale multiplies instead: 16 and -1 with scale -1 give 32.0 and -2.0.
    expectPair(29, 32.0, -2.0, "s8 scale -1");
    expectPair(37, 4660.0, 65535.0, "u16");
    expectPair(41, -128.0, 32767.0 / 256, "s16 scale 8");
    expectPair(45, 4660.0 / 256, 1.0, "s16 with W");
    expectPair(66, 16.0, 255.0, "the GQR written just before the load");
    expectPair(70, 1.5, 2.0, "load type 3 moves floats");
    expectPair(74, 1.5, 1.0, "load type 1 with W");
    // The store line, 0xAA where nothing is stored: u8 saturation and W, s8, u16 with a negative value, s16
    // saturation and W, floats with and without W, type 3, the indexed forms, NaN, store type 5 scale 1.
    const uint32_t line[16] = {0xFF00FFAA, 0x149C0028, 0x00002800, 0x80002800, 0x3FC00000, 0x40000000,
                               0x3FC00000, 0xAAAAAAAA, 0x40400000, 0x3F800000, 0x20FFAAAA, 0x80007FFF,
                               0x00000080, 0x00030004, 0xAAAAAAAA, 0xAAAAAAAA};
    EXPECT_EQ(o.word(79), 44u) << "psq_stu then psq_stux";
    // Words are read most significant byte first, so the leftmost digits are the lowest address.
    // In 0xFF00FFAA the bytes FF, 00 and FF were stored and the last still holds the filler, which
    // shows that no store ran past its width.
    for (uint32_t k = 0; k < 16; ++k) EXPECT_EQ(o.word(80 + k), line[k]) << "store word " << k;
    // 1 + 2^-24 lies halfway between 1.0 and the next single, 1 + 2^-23, and the tie goes to the
    // even one, 1.0.
    expectPair(96, 1.0, 1.0, "ps_add of 1 and 2^-24 rounds to even");
    // 2^-11 + 2^-24 is what (1 + 2^-12)^2 - 1 gives exactly, for example. Rounding such a product
    // to single before the addition would lose the 2^-24.
    expectPair(128, 1.0 / 2048 + 1.0 / 16777216, 1.0 / 2048 + 1.0 / 16777216, "ps_madd rounds once");
    expectPair(148, -0.5, 1.0, "ps_sum0 keeps c1");
    expectPair(156, 3.5, 1.0, "ps_sum0 in place");
    expectPair(160, 1.5, -2.0, "ps_sel: -0.0 selects c, NaN selects b");
    expectPair(168, double(1.0f / 3.0f), -0.5, "ps_res");
    expectPair(192, 2.0, 1.5, "ps_merge10 with one source swaps the halves");
    EXPECT_EQ(o.dword(200), 0u) << "ps_neg of -0.0";
    EXPECT_EQ(o.dword(202), 0xFFF8000000000000u) << "ps_neg of a NaN flips only the sign";
    // Each hex digit is one CR field, cr0 first, with LT 8, GT 4, EQ 2 and unordered 1. Digits 2
    // to 6, 8 4 1 8 2, are therefore the five compares, in cr2 to cr6.
    EXPECT_EQ(o.word(216), 0x00841820u) << "compares: LT, GT, unordered, LT, EQ";
    // The 0x2000 in the low word is the "equal" bit of FPCC, which agrees with the EQ in cr6.
    EXPECT_EQ(o.dword(217), 0xFFF8000000002000u) << "mffs: FPCC of the last compare";
    EXPECT_EQ(o.word(221), 0x09841820u) << "ps_add. copies FX and OX";
    // Only cr1 changes, from 0 to 9, which is FX (8) plus OX (1).
    EXPECT_EQ(o.word(222), 0x00841820u) << "ps_mr. and ps_neg. do not record";
    EXPECT_EQ(o.word(223), 0x09841820u) << "ps_merge00. records";

    // The scalar forms on a register holding (7, 8): which slots they write.
    constexpr double kTiny = 1.0 / 16777216, kThird = 1.0 / 3;
    // fctiw leaves its integer in the low word under a high word of 0xFFF80000. As a number this
    // is a NaN, so it can only be checked by its bits.
    const double kIntTwo = std::bit_cast<double>(0xFFF8000000000002ull);
    const double kIntThree = std::bit_cast<double>(0xFFF8000000000003ull);
    // The 8.0 in d1 is the old ps1 left alone, as the double-precision forms do; where d1 equals
    // d0 the form wrote both slots. No row expects the old 7.0, so an instruction that wrote
    // nothing would show up too.
    const struct {
        uint32_t index;
        double d0, d1;
        const char* what;
    } scalar[] = {
        {224, kTiny, kTiny, "lfs writes both slots"},
        {228, kThird, 8.0, "lfd leaves ps1"},
        {232, 1.0 + kTiny, 8.0, "fadd in double"},
        {236, 1.0, 1.0, "fadds rounds to even and copies"},
        {240, 1.0 / 2048 + kTiny, 1.0 / 2048 + kTiny, "fmadds rounds once in double"},
        {244, -7.5, -7.5, "fnmadds"},
        {248, double(1.0f / 3.0f), double(1.0f / 3.0f), "fres"},
        {252, 1.0 / std::sqrt(1.5), 8.0, "frsqrte in double"},
        {256, 1.5, 8.0, "fsel: -0.0 selects c"},
        {260, 3.0, 8.0, "fsel: NaN selects b"},
        {264, kIntTwo, 8.0, "fctiw 2.5 with RN 0"},
        {268, kIntThree, 8.0, "fctiw 2.5 with RN 2"},
        {272, kIntTwo, 8.0, "fctiwz ignores RN"},
        {276, 1.0, 1.0, "fadds with RN 3 still rounds to nearest"},
        {304, std::sqrt(3.0), 8.0, "fsqrt"},
        {308, double(std::sqrt(3.0f)), double(std::sqrt(3.0f)), "fsqrts"},
        {312, double(float(kThird)), double(float(kThird)), "frsp"},
        {320, 0.0, 8.0, "fabs of -0.0"},
    };
    for (const auto& c : scalar) {
        EXPECT_EQ(o.dword(c.index), bits(c.d0)) << c.what << " ps0";
        EXPECT_EQ(o.dword(c.index + 2), bits(c.d1)) << c.what << " ps1";
    }
    EXPECT_EQ(o.dword(280), 0xFFF8000000002003u) << "mffs after mtfsfi 7,3";
    // 2.5 is a tie, so rounding to nearest gives the even 2, while RN 2 rounds up to 3.
    EXPECT_EQ(o.word(284), 2u) << "stfiwx of fctiw with RN 0";
    EXPECT_EQ(o.word(285), 3u) << "stfiwx of fctiw with RN 2";
    // The mask has one bit per FPSCR field, field 0 highest, so 0x81 picks the first and last
    // digits of the low word: they become 9 and 7, and the 2 of FPCC in between stays.
    EXPECT_EQ(o.dword(286), 0xFFF8000090002007u) << "mtfsf 0x81 replaces fields 0 and 7";
    EXPECT_EQ(o.word(294), 0x09841829u) << "fadd. and mcrfs copy field 0";
    // FPSCR bits count from the most significant, so bit 28 is 0x8 and the last digit goes from 7
    // to F.
    EXPECT_EQ(o.dword(295), 0xFFF800009000200Fu) << "mtfsb1 28";
    // Clearing bit 0 turns the leading 9 into 1, and clearing bit 31 turns the last F into E.
    EXPECT_EQ(o.dword(299), 0xFFF800001000200Eu) << "mtfsb0 0 and 31";
    // Against the word before, cr3 is now 1 (unordered), cr4 is 2 (equal, SO not mixed in) and cr5
    // is 3, which is EQ plus the SO that an integer compare copies from XER.
    EXPECT_EQ(o.word(303), 0x09812329u) << "fcmpu unordered and fcmpo equal without SO; cmpw with it";
    EXPECT_EQ(o.dword(316), 0xFFF8000000000000u) << "fneg of a NaN";
}

TEST_F(RecompFp, SystemResultsFollowTheRules) {
    guestelf::Elf elf = load("recomp_sys");
    // The traps that fire are known only from the log, so stderr is captured around the run and
    // the lines are counted below.
    testing::internal::CaptureStderr();
    const Outcome o = runProgram("recomp_sys", &rt::g_region_RSYS01);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(o.ctx.gpr[3], 57u);
    const struct {
        uint32_t index, value;
        const char* what;
    } words[] = {
        {0, 0, "msr of a fresh context"}, {1, 0x2032, "mfmsr after mtmsr"}, {2, 0x00070007, "GQR3"},
        {3, 0x80001234, "SRR0"}, {4, 0x9032, "SRR1"}, {5, 0x100, "SPRG0"}, {6, 0x103, "SPRG3"},
        {7, 0x8000ABC0, "DAR"}, {8, 0x42000000, "DSISR"}, {9, 0x00083214, "PVR"},
        {10, 0xF0FFFFFF, "HID2's queue length"}, {11, 0x0C008000, "WPAR's bit 0"}, {12, 0x0011C264, "HID0"},
        {15, 1000, "DEC"}, {16, 0x12, "mftbu"}, {17, 0xFFFFFFF0, "mftb"}, {18, 0x12, "mftbu again"},
        {21, 0xE000007F, "XER"}, {48, 0, "dcbz_l at 0x80001004 clears the locked cache's line 0x1000"},
        {49, 0, "its last word"}, {50, 0xFFFFFFFF, "the next line"}, {51, 0, "dcbz_l at 0xE0001010"},
        {53, 0x456, "mfsr of mtsr"}, {54, 0x789, "mfsrin of mtsrin"}, {55, 0x789, "mtsrin took rB's top bits"},
        {56, 5, "traps, eieio, tlbsync, dcbt and dcbtst leave the registers"},
    };
    for (const auto& w : words) EXPECT_EQ(o.word(w.index), w.value) << w.what;
    // The three traps whose conditions hold, at their own addresses.
    size_t traps = 0;
    for (size_t at = log.find("trap at "); at != std::string::npos; at = log.find("trap at ", at + 1)) ++traps;
    EXPECT_EQ(traps, 3u) << log;
    // Words 24 to 39 are 64 bytes, two cache lines of 32 bytes, and must be zero; the eight words
    // after them must keep their fill, so the clearing stopped at the line's end.
    for (uint32_t k = 24; k < 48; ++k) EXPECT_EQ(o.word(k), k < 40 ? 0u : 0xFFFFFFFFu) << "dcbz word " << k - 24;
    EXPECT_EQ(o.ctx.msr, 0x2032u);
    EXPECT_EQ(o.ctx.srr0, 0x80001234u);
    // SPRG2 is not among the result words above, so it is checked in the context the run left.
    EXPECT_EQ(o.ctx.sprg[2], 0x102u);

    // GQRs and mfmsr inline, the context's system registers only through the routines, routine addresses the
    // instructions' own. Registers live in locals (grN) and the context is made whole before each routine.
    const std::string code = slurp(s_outDir + "/recomp_sys/RSYS01_00.cpp");
    const std::string forms[] = {
        "ctx.gqr[3] = gr4;",
        "gr5 = ctx.gqr[3];",
        "gr4 = ctx.msr;",
        "rt::mtspr(ctx, 26, gr4);",
        "const uint32_t v_ = rt::mfspr(ctx, 26);",
        "const uint32_t v_ = rt::mftb(ctx, 269);",
        "rt::icbi(ctx, 0u + gr11);",
        "rt::mtmsr(ctx, gr3, " + hex(elf.symbols["setMsr"]) + ");",
        "rt::rfi(ctx, " + hex(elf.symbols["doRfi"] + 12) + ");",
    };
    for (const std::string& form : forms)
        EXPECT_NE(code.find(form), std::string::npos) << form;
    const size_t call = code.find("rt::mtmsr(ctx, gr3, " + hex(elf.symbols["setMsr"]) + ");");
    // The text from here to the call is what runs before mtmsr on the same line, which is where
    // the write-back has to be.
    const size_t line = code.rfind('\n', call);
    // The write-back of everything held is the function's own macro, defined ahead of it.
    const size_t flush = code.rfind("#define CVN_FLUSH ", call);
    ASSERT_NE(flush, std::string::npos);
    EXPECT_NE(code.substr(flush, code.find('\n', flush) - flush).find("CVN_SG(3)"), std::string::npos) << "ctx.gpr[3] = gr3;";
    EXPECT_NE(code.substr(line, call - line).find("CVN_FLUSH"), std::string::npos) << "r3 is in the context before mtmsr runs";
    // The leading newline and space match only a statement that begins a line, so these names may
    // still occur inside other expressions.
    for (const char* never : {"ctx.msr =", "ctx.srr0", "ctx.sprg", "isync", "sync;"})
        EXPECT_EQ(code.find(std::string("\n ") + never), std::string::npos) << never;
}

TEST_F(RecompFp, MtmsrThatSetsEeDeliversAWaitingDecrementerAtItsOwnAddress) {
    guestelf::Elf elf = load("recomp_sys");
    use(rt::g_region_RSYS01);
    const uint32_t setMsr = elf.symbols["setMsr"], irq = elf.symbols["s_irq"];
    constexpr uint32_t kRecord = 0x80E00000;
    // Delivery needs guest memory prepared: a context record to save the registers in, and a
    // handler in entry 8 of the exception table, whose entries are 4 bytes each. Loading a program
    // clears MEM1, so these writes must come after load.
    rt::wr32(rt::kCurrentContext, kRecord);
    rt::wr32(rt::kExceptionTable + 4 * 8, elf.symbols["decHandler"]);
    const rt::GuestFn f = rt::lookupFn(setMsr);
    ASSERT_TRUE(f);

    // EE set with nothing waiting, then EE clear with the decrementer waiting: no safepoint.
    rt::Ctx& ctx = fresh();
    // 0xA032 is 0x2032 with EE (0x8000) set; the two values differ in nothing else.
    ctx.gpr[3] = 0xA032;
    // This baseline serves all three calls, so the before + 1 further down also proves that the
    // first two added no safepoint.
    uint64_t before = rt::g_safepoints;
    f(ctx);
    EXPECT_EQ(rt::g_safepoints, before);
    rt::decWrite(0x80000000);  // negative: the interrupt waits at once
    ASSERT_TRUE(rt::decPending());
    ctx.gpr[3] = 0x2032;
    f(ctx);
    EXPECT_EQ(ctx.msr, 0x2032u);
    EXPECT_EQ(rt::g_safepoints, before);
    EXPECT_EQ(rt::rd32(irq), 0u);

    // EE set: the handler runs inside the call and sees the mtmsr's own address as SRR0.
    ctx.gpr[3] = 0xA032;
    // A marker in a register that has no part in the call: it must turn up in the saved record and
    // still be in the context afterwards.
    ctx.gpr[20] = 0x2020;
    testing::internal::CaptureStderr();
    f(ctx);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(rt::g_safepoints, before + 1);
    EXPECT_EQ(rt::rd32(irq), 8u) << "the decrementer's exception";
    // mtmsr is the first instruction of setMsr, so the function's address is also the
    // instruction's.
    EXPECT_EQ(rt::rd32(irq + 4), setMsr);
    EXPECT_EQ(rt::rd32(kRecord + 0x198), setMsr);
    EXPECT_EQ(rt::rd32(kRecord + 4 * 20), 0x2020u) << "the registers were saved at delivery";
    EXPECT_FALSE(rt::decPending());
    EXPECT_EQ(ctx.msr, 0xA032u) << "the interrupted registers come back";
    EXPECT_EQ(ctx.gpr[20], 0x2020u);
}

TEST_F(RecompFp, RfiEndsTheProcessNamingItselfAndTheSrr0JustSet) {
    // In this style the child process starts the test program afresh and runs this test up to the
    // death statement, rather than going on from a fork of a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    guestelf::Elf elf = load("recomp_sys");
    char msg[96];
    // The message is matched as a regular expression, hence the escaped parentheses. The rfi is
    // the fourth instruction of doRfi, at offset 12.
    snprintf(msg, sizeof msg, "rfi at %08X outside the HLE'd context switch \\(srr0=80004560\\)",
             elf.symbols["doRfi"] + 12);
    // The statement runs in the child alone, so the region it selects and the context it resets do
    // not reach the tests that follow.
    EXPECT_DEATH(
        {
            use(rt::g_region_RSYS01);
            rt::lookupFn(elf.symbols["doRfi"])(fresh());
        },
        msg);
}

}  // namespace
