// The translator's single-precision forms, which run on float copies of the registers that hold singles: the
// translated fixture ends like the interpreter with and without the host's fused instructions, its results are
// the ones double arithmetic gives when each single result is rounded from the double one, the generated code
// really takes the float forms, and a loop whose register stops holding a single while an event runs at its
// back edge goes on in the interpreter with the new value. Likewise a compare that a loop's head reads after
// its label: tested on the register while both ways in leave the same compare, on the field otherwise, and
// handed to the interpreter when the safepoint changes the register under it.
#include "rt/events.h"
#include "rt/guest_access.h"
#include "rt/memory.h"
#include "rt/threads.h"
#include "tests/rt/recomp_harness.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace rt {
extern const RegionCode g_region_RSGL01;
}  // namespace rt

namespace {

using namespace recomptest;

// The interpreter names every place it starts at, not only the first, so that the hand-over can be seen.
[[maybe_unused]] const bool s_interpLog = setenv("CVN_INTERP_LOG", "1", 1) == 0;

constexpr uint64_t kTb = 0x123456789ull;  // the time base, held still so that the event below is due at once
constexpr int kSlot = 8;                  // an event slot no device uses
constexpr uint32_t kRows = 21, kWordsPerRow = 27;

uint32_t bitsOf(float f) { return std::bit_cast<uint32_t>(f); }
uint64_t bitsOf(double d) { return std::bit_cast<uint64_t>(d); }
// A register's value after lfs of the word w.
double widened(uint32_t w) { return rt::s2d(w); }
// The single a single-precision form leaves, as the word stfs writes.
uint32_t single(double x) { return bitsOf(float(x)); }
bool isNan(uint32_t w) { return (w & 0x7F800000u) == 0x7F800000u && (w & 0x007FFFFFu) != 0; }

std::string hex(uint32_t v) {
    char b[16];
    snprintf(b, sizeof b, "0x%08Xu", v);
    return b;
}

// The text of the translated function at address a in the generated file.
std::string functionText(const std::string& code, uint32_t a) {
    char head[48];
    snprintf(head, sizeof head, "void f_%08X(rt::Ctx& ctx) {", a);
    const size_t at = code.find(head);
    if (at == std::string::npos) return {};
    return code.substr(at, code.find("\n}\n", at) - at);
}

class RecompSingle : public Recomp {
protected:
    void SetUp() override {
        Recomp::SetUp();
        m_hostFma = rt::g_hostFma;
        rt::tbSetForTests(kTb);
    }
    void TearDown() override {
        rt::g_hostFma = m_hostFma;
        rt::unschedule(kSlot);
        rt::g_eventHandlers[kSlot] = nullptr;
        rt::g_irqPending = 0;
        rt::tbUseClock();
    }

    // The fixture interpreted and translated; the translated run's outcome.
    Outcome bothWays(const std::string& what) {
        testing::internal::CaptureStderr();
        const Outcome ref = runProgram("recomp_single", nullptr);
        const Outcome got = runProgram("recomp_single", &rt::g_region_RSGL01);
        testing::internal::GetCapturedStderr();
        expectSame(ref, got, what);
        EXPECT_EQ(got.ctx.gpr[3], kRows * kWordsPerRow + 2);
        return got;
    }

    bool m_hostFma = false;
};

TEST_F(RecompSingle, TranslatedEndsLikeTheInterpreterWithTheHostsFusedForms) {
    if (!rt::g_hostFma) GTEST_SKIP() << "this host has no fused multiply-add instructions";
    bothWays("with the host's fused forms");
}

TEST_F(RecompSingle, TranslatedEndsLikeTheInterpreterWithoutTheHostsFusedForms) {
    rt::g_hostFma = false;
    bothWays("without the host's fused forms");
}

TEST_F(RecompSingle, ResultsAreTheDoubleFormsRoundedToSingle) {
    const Outcome o = bothWays("for the value checks");
    uint32_t rows[kRows][4];
    guestelf::Elf elf = load("recomp_single");
    const uint32_t table = elf.symbols["s_rows"];
    for (uint32_t r = 0; r < kRows; ++r)
        for (uint32_t k = 0; k < 4; ++k) rows[r][k] = rt::rd32(table + 16 * r + 4 * k);

    // Every row against host double arithmetic: the quick float forms must not change a single bit, and a NaN
    // result (whose payload is the host's choice in both runs) must at least be a quiet NaN.
    double acc = widened(rt::rd32(elf.symbols["s_acc0"]));
    for (uint32_t r = 0; r < kRows; ++r) {
        const double a = widened(rows[r][0]), b = widened(rows[r][1]), c = widened(rows[r][2]), w = widened(rows[r][3]);
        const double product = a * b;
        acc = double(float(std::fma(w, w, acc)));
        const uint32_t want[17] = {
            single(std::fma(a, b, c)),
            single(std::fma(a, b, -c)),
            single(std::fma(a, b, c)) ^ 0x80000000u,
            single(std::fma(a, b, -c)) ^ 0x80000000u,
            single(a + b),
            single(a - b),
            single(a * b),
            single(a / b),
            single(b + c),
            rows[r][0],
            single(std::fma(a, b, c)) ^ 0x80000000u,
            single(std::fma(a, b, -c)) & 0x7FFFFFFFu,
            single(a + b) | 0x80000000u,
            single(product),
            single(double(float(product)) + c),
            rows[r][0] ^ 0x80000000u,
            single(acc),
        };
        for (uint32_t k = 0; k < 17; ++k) {
            const uint32_t got = o.word(kWordsPerRow * r + k);
            if (isNan(want[k]) && k != 9 && k != 15)
                EXPECT_TRUE(isNan(got) && (got & 0x00400000u)) << "row " << r << " word " << k << ": " << std::hex << got;
            else
                EXPECT_EQ(got, want[k]) << "row " << r << " word " << k;
        }
        if (!std::isnan(a)) {
            EXPECT_EQ(o.dword(kWordsPerRow * r + 21), bitsOf(a)) << "row " << r << ": fmr as a double";
        }
    }
    EXPECT_EQ(o.dword(kRows * kWordsPerRow), bitsOf(acc)) << "the accumulator after the loop";

    auto word = [&](uint32_t row, uint32_t k) { return o.word(kWordsPerRow * row + k); };
    // a*b lies just above half an ulp of 1.0: rounded once to single the sum would go up, but the double sum is
    // exactly that tie and rounds to even.
    const float ta = std::bit_cast<float>(rows[1][0]), tb = std::bit_cast<float>(rows[1][1]);
    ASSERT_EQ(bitsOf(std::fmaf(ta, tb, 1.0f)), 0x3F800001u) << "row 1 is not a double-rounding case";
    EXPECT_EQ(word(1, 0), 0x3F800000u) << "fmadds rounds the double result";
    EXPECT_EQ(o.dword(kWordsPerRow + 17), bitsOf(1.0)) << "fmadds as a double";
    EXPECT_EQ(word(2, 1), 0x3F800000u) << "fmsubs of the same";
    EXPECT_EQ(word(2, 3), 0xBF800000u) << "fnmsubs negates the rounded result";
    EXPECT_EQ(word(3, 0), 0xBF800000u) << "the negative tie";

    // lfs keeps a signalling NaN, and so do fmr, fneg and stfs; arithmetic on it gives a quiet NaN.
    EXPECT_EQ(word(5, 9), 0x7F800001u) << "fmr";
    EXPECT_EQ(word(5, 15), 0xFF800001u) << "fneg";
    EXPECT_EQ(o.dword(5 * kWordsPerRow + 21), 0x7FF0000020000000u) << "the signalling NaN as a double";
    EXPECT_EQ(o.dword(5 * kWordsPerRow + 25), 0xFFF0000020000000u) << "its negation as a double";
    EXPECT_EQ(word(5, 4), 0x7FC00001u) << "fadds quiets it";
    EXPECT_EQ(word(6, 0), 0x7FC00001u) << "fmadds with it as the addend";
    EXPECT_EQ(word(4, 0), 0x7FC00000u) << "fmadds of a quiet NaN";
    EXPECT_EQ(word(20, 0), 0x7FC00003u) << "fmadds with a quiet NaN as the addend";
    EXPECT_EQ(word(7, 4), 0xFFC00001u) << "fadds keeps a NaN's sign and payload";
    EXPECT_TRUE(isNan(word(8, 0))) << "inf * 0 + 1";
    EXPECT_TRUE(isNan(word(9, 4))) << "inf + -inf";
    EXPECT_TRUE(isNan(word(9, 0))) << "inf * -inf + inf";

    // Signed zeros: the sum of two zeros is -0 only when both are.
    const struct {
        uint32_t row, k, value;
        const char* what;
    } zeros[] = {
        {10, 0, 0x80000000u, "-0 * 5 + -0"},    {10, 1, 0x00000000u, "-0 * 5 - -0"},
        {10, 2, 0x00000000u, "-(-0 * 5 + -0)"}, {10, 3, 0x80000000u, "-(-0 * 5 - -0)"},
        {11, 0, 0x00000000u, "+0 * -1 + +0"},   {11, 1, 0x80000000u, "+0 * -1 - +0"},
        {11, 2, 0x80000000u, "-(+0 * -1 + +0)"}, {11, 3, 0x00000000u, "-(+0 * -1 - +0)"},
        {11, 6, 0x80000000u, "+0 * -1"},        {15, 0, 0x00000000u, "an underflowed product + -0"},
        {14, 0, 0x80000000u, "-0.25 of the least denormal rounds to -0"},
    };
    for (const auto& z : zeros) EXPECT_EQ(word(z.row, z.k), z.value) << z.what;
    // Denormals, overflow, division by zero and a large exponent gap.
    EXPECT_EQ(word(12, 0), 0x00800001u) << "the least denormal * 1 + the least normal";
    EXPECT_EQ(word(12, 6), 0x00000001u) << "the least denormal * 1";
    EXPECT_EQ(word(12, 4), 0x3F800000u) << "the least denormal + 1";
    EXPECT_EQ(word(13, 6), 0x00400000u) << "the least normal / 2";
    EXPECT_EQ(word(13, 0), 0x803FFFFFu) << "a denormal sum";
    EXPECT_EQ(word(14, 6), 0x00000001u) << "0.75 of the least denormal rounds to it";
    EXPECT_EQ(word(16, 6), 0x7F800000u) << "2^127 * 2 overflows";
    EXPECT_EQ(word(16, 0), 0x7F800000u) << "fmadds that overflows";
    EXPECT_EQ(word(17, 7), 0x7F800000u) << "1 / +0";
    EXPECT_TRUE(isNan(word(18, 7))) << "0 / -0";
    EXPECT_EQ(word(19, 4), 0x3F800000u) << "1 + 2^-30";
    EXPECT_EQ(word(19, 5), 0x3F800000u) << "1 - 2^-30";
}

TEST_F(RecompSingle, TheLoopTakesTheFloatForms) {
    guestelf::Elf elf = load("recomp_single");
    const std::string code = slurp(s_outDir + "/recomp_single/RSGL01_00.cpp");
    const std::string run = functionText(code, elf.symbols["run"]);
    ASSERT_FALSE(run.empty()) << "no translation of run";
    const std::string forms[] = {
        "[[maybe_unused]] float fs",  // the float copies
        "rt::rc::fmaddHw(",           // fmadds, fnmadds
        "rt::rc::fmsubHw(",           // fmsubs, fnmsubs
        "float s = fs1 / fs2;",       // fdivs
        "float s = fs1 * fs2;",       // fmuls
        "fs13 = (fs1);",              // fmr
        "fs14 = rt::rc::flip(fs4);",  // fneg
        "std::bit_cast<uint32_t>(fs", // stfs
        "rt::rc::reshadow(",          // the back edge
    };
    for (const std::string& form : forms) EXPECT_NE(run.find(form), std::string::npos) << form;
    const std::string acc = functionText(code, elf.symbols["accumulate"]);
    EXPECT_NE(acc.find("rt::interpretRest(ctx, " + hex(elf.symbols["acc_loop"]) + ");"), std::string::npos)
        << "the loop's back edge hands over at its head";
}

TEST_F(RecompSingle, ALoopWhoseRegisterStopsHoldingASingleGoesOnInTheInterpreter) {
    guestelf::Elf elf = load("recomp_single");
    const uint32_t head = elf.symbols["acc_loop"];
    const uint32_t terms = elf.symbols["s_acc"];
    ASSERT_EQ(rt::rd32(head) >> 26, 49u) << "acc_loop is not the loop's lfsu";
    use(rt::g_region_RSGL01);
    const rt::GuestFn f = rt::lookupFn(elf.symbols["accumulate"]);
    ASSERT_TRUE(f);
    rt::Ctx& ctx = fresh();

    // The event, due at the first back edge's safepoint, puts into the accumulator f1 a double that no single
    // is.
    rt::g_eventHandlers[kSlot] = [] { rt::curCtx().ps0[1] = 0.1; };
    rt::schedule(kSlot, kTb);
    rt::g_irqPending = 1;
    const uint64_t before = rt::interpretedInstructions();
    testing::internal::CaptureStderr();
    f(ctx);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(rt::scheduled(kSlot));

    const double start = widened(rt::rd32(terms)), x1 = widened(rt::rd32(terms + 4)), x2 = widened(rt::rd32(terms + 8)),
                 x3 = widened(rt::rd32(terms + 12));
    const double first = double(float(std::fma(x1, x1, start)));
    const double second = double(float(std::fma(x2, x2, 0.1)));
    const double third = double(float(std::fma(x3, x3, second)));
    // What a float copy left from before the event, or one rounded from 0.1, would give instead.
    ASSERT_NE(single(second), single(std::fma(x2, x2, first)));
    ASSERT_NE(single(second), single(std::fma(x2, x2, double(float(0.1)))));
    EXPECT_EQ(ctx.gpr[3], 5u);
    EXPECT_EQ(rt::rd32(kOut), single(first));
    EXPECT_EQ(rt::rd32(kOut + 4), single(second)) << "the sum after the event starts from 0.1";
    EXPECT_EQ(rt::rd32(kOut + 8), single(third));
    EXPECT_EQ(rt::rd64(kOut + 12), bitsOf(third));
    EXPECT_EQ(bitsOf(ctx.ps0[1]), bitsOf(third));

    char line[96];
    snprintf(line, sizeof line, "interpreting code at %08X (the rest of a recompiled function from a loop head", head);
    EXPECT_NE(log.find(line), std::string::npos) << log;
    // Two rounds of five instructions, then the store, the count and blr.
    EXPECT_EQ(rt::interpretedInstructions() - before, 15u) << "the interpreter ran the rest from the loop's head";
}

}  // namespace

namespace {

// crossLabel(n) or mixedLabel(n, x, y) from the fixture, interpreted and translated: both results.
std::pair<uint32_t, uint32_t> countDown(const char* fn, uint32_t n, uint32_t x = 0, uint32_t y = 0) {
    std::pair<uint32_t, uint32_t> got;
    guestelf::Elf elf = guestelf::readElf(s_guestDir + "/recomp_single.elf").value();
    for (const bool translated : {false, true}) {
        rt::Ctx& ctx = rt::curCtx();
        ctx = rt::Ctx{};
        ctx.gpr[1] = kStack;
        ctx.gpr[3] = n;
        ctx.gpr[4] = x;
        ctx.gpr[5] = y;
        ctx.lr = 0x80001230;
        if (translated) {
            use(rt::g_region_RSGL01);
            rt::lookupFn(elf.symbols[fn])(ctx);
            got.second = ctx.gpr[3];
        } else {
            use(kNoCode);
            testing::internal::CaptureStderr();
            rt::interpret(ctx, elf.symbols[fn]);
            testing::internal::GetCapturedStderr();
            got.first = ctx.gpr[3];
        }
    }
    return got;
}

}  // namespace

TEST_F(RecompSingle, ALoopHeadTestsTheRegisterOfACompareMadeOnEveryWayIn) {
    guestelf::Elf elf = load("recomp_single");
    const std::string code = slurp(s_outDir + "/recomp_single/RSGL01_00.cpp") + slurp(s_outDir + "/recomp_single/RSGL01_01.cpp");
    const std::string cross = functionText(code, elf.symbols["crossLabel"]), mixed = functionText(code, elf.symbols["mixedLabel"]);
    ASSERT_FALSE(cross.empty());
    ASSERT_FALSE(mixed.empty());
    auto head = [](const std::string& text, uint32_t label) {
        char l[16];
        snprintf(l, sizeof l, "L%08X:;", label);
        const size_t at = text.find(l);
        return at == std::string::npos ? std::string() : text.substr(at, text.find("\n", text.find("\n", text.find("\n", at) + 1) + 1) - at);
    };
    const std::string crossHead = head(cross, elf.symbols["cross_loop"]), mixedHead = head(mixed, elf.symbols["mixed_loop"]);
    // (CVN_GTS: rt/recomp_support.h's short form of a signed greater-than.)
    EXPECT_NE(crossHead.find("CVN_GTS(gr3,0u)"), std::string::npos) << crossHead;
    EXPECT_EQ(crossHead.find("cr7 &"), std::string::npos) << crossHead;
    EXPECT_NE(mixedHead.find("CVN_GTS(ca7_,cb7_)"), std::string::npos) << mixedHead;
    EXPECT_EQ(mixedHead.find("cr7 &"), std::string::npos) << mixedHead;

    const struct {
        const char* fn;
        uint32_t n, x, y, want;
    } cases[] = {
        {"crossLabel", 3, 0, 0, 6}, {"crossLabel", 0, 0, 0, 0}, {"crossLabel", 0xFFFFFFFF, 0, 0, 0},
        {"mixedLabel", 3, 5, 4, 6}, {"mixedLabel", 3, 4, 5, 0}, {"mixedLabel", 3, 4, 4, 0},
    };
    for (const auto& c : cases) {
        const auto [interpreted, translated] = countDown(c.fn, c.n, c.x, c.y);
        EXPECT_EQ(interpreted, c.want) << c.fn << "(" << c.n << ", " << c.x << ", " << c.y << ")";
        EXPECT_EQ(translated, c.want) << c.fn << "(" << c.n << ", " << c.x << ", " << c.y << ")";
    }
}

TEST_F(RecompSingle, ALoopWhoseCompareChangesAtTheSafepointGoesOnInTheInterpreter) {
    guestelf::Elf elf = load("recomp_single");
    const uint32_t head = elf.symbols["cross_loop"];
    use(rt::g_region_RSGL01);
    const rt::GuestFn f = rt::lookupFn(elf.symbols["crossLabel"]);
    ASSERT_TRUE(f);
    rt::Ctx& ctx = fresh();
    ctx.gpr[3] = 3;

    // At the first back edge r3 is 2 and cr7 says greater than 0; the event makes r3 zero under that field.
    // The guest's own next test reads cr7, so one more round runs: 2 + 2. A head that went on testing r3 would
    // leave at once with 2.
    rt::g_eventHandlers[kSlot] = [] { rt::curCtx().gpr[3] = 0; };
    rt::schedule(kSlot, kTb);
    rt::g_irqPending = 1;
    testing::internal::CaptureStderr();
    f(ctx);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(rt::scheduled(kSlot));
    EXPECT_EQ(ctx.gpr[3], 4u);
    char line[96];
    snprintf(line, sizeof line, "interpreting code at %08X (the rest of a recompiled function from a loop head", head);
    EXPECT_NE(log.find(line), std::string::npos) << log;
}

// A compare whose field nothing in the function reads still reaches the caller, through a return and through a
// branch to another function.
TEST_F(RecompSingle, AFieldLeftForTheCallerIsWrittenOnTheWayOut) {
    guestelf::Elf elf = load("recomp_single");
    use(rt::g_region_RSGL01);
    const struct {
        uint32_t x, y;
        uint8_t signedField, unsignedField;
    } cases[] = {{1, 2, 8, 8}, {2, 1, 4, 4}, {5, 5, 2, 2}, {0xFFFFFFFF, 1, 8, 4}};
    for (const auto& c : cases) {
        rt::Ctx& ctx = fresh();
        ctx.gpr[3] = c.x;
        ctx.gpr[4] = c.y;
        rt::lookupFn(elf.symbols["cmpReturn"])(ctx);
        EXPECT_EQ(ctx.cr[6], c.signedField) << c.x << " vs " << c.y;
        ctx = fresh();
        ctx.gpr[3] = c.x;
        ctx.gpr[4] = c.y;
        rt::lookupFn(elf.symbols["cmpTail"])(ctx);
        EXPECT_EQ((ctx.gpr[3] >> 8) & 0xF, c.unsignedField) << c.x << " vs " << c.y << ": cr5 as readCr saw it";
        EXPECT_EQ(ctx.cr[5], c.unsignedField);
    }
}
