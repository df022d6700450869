// The interpreter on small programs of encoded words: integer, compare, condition-register, carry, rotate and
// shift results; every load and store form; floating point with FPSCR; paired singles and quantized moves;
// branches, calls into translated functions and returns; the interrupt poll; traps, illegal words and the log.
#include "rt/cpu.h"
#include "rt/events.h"
#include "rt/interp_decode.h"
#include "rt/interpreter.h"
#include "rt/memory.h"
#include "rt/region.h"
#include "rt/threads.h"
#include "tests/rt/interp_asm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace ppc;
using ::testing::HasSubstr;

// Code and data lie far apart, so the stores under test cannot overwrite the program that is
// running.
constexpr uint32_t kCode = 0x80010000;
constexpr uint32_t kData = 0x80100000;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// Results are compared as bit patterns where the sign of zero or the payload of a NaN matters; ==
// on doubles sees neither.
uint64_t bitsOf(double d) { return std::bit_cast<uint64_t>(d); }
double fromBits(uint64_t b) { return std::bit_cast<double>(b); }

// Runs short programs on the current thread's context. ctx is a reference to it, so a test sets
// registers, calls run and reads the results in the same object. run does not reset anything:
// several calls in one test carry registers on, and tests that loop over cases assign a fresh Ctx
// themselves.
class Interp : public ::testing::Test {
protected:
    void SetUp() override {
        // The threadsafe style starts the test binary anew for a death test instead of only
        // forking. The child therefore has no state from earlier tests, which the entry-log tests
        // need.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        ASSERT_TRUE(rt::memInit());
        ctx = rt::Ctx{};
        ctx.gpr[1] = 0x80F00000;
        rt::g_irqPending = 0;
        memset(rt::g_base + kData, 0, 0x1000);
    }

    static void put(uint32_t addr, const std::vector<uint32_t>& words) {
        for (uint32_t w : words) {
            rt::wr32(addr, w);
            addr += 4;
        }
    }

    // Runs the words as a function at kCode (a blr is appended).
    void run(std::vector<uint32_t> words) {
        // The words arrive by value, so appending the blr leaves the caller's vector alone.
        // Without it the interpreter would run on into whatever an earlier program left behind.
        words.push_back(kBlr);
        put(kCode, words);
        rt::interpret(ctx, kCode);
    }

    // The context keeps SO, OV, CA and the byte count in separate fields; this joins them at bits
    // 31, 30 and 29 and the low bits, the layout setxer takes apart.
    uint32_t xer() const { return ctx.xerSo << 31 | ctx.xerOv << 30 | ctx.xerCa << 29 | ctx.xerCount; }

    rt::Ctx& ctx = rt::curCtx();
};

// ---------------------------------------------------------------------------------------------------------------
// Integer, carry, rotate and shift

struct IntCase {
    // One instruction with its inputs and the expected outcome. cr0 is a nibble: LT 8, GT 4, EQ 2,
    // SO 1. Instructions without the record bit expect 0, because the context starts cleared. An
    // expected xerOut without CA after an xerIn with CA shows that the instruction really wrote
    // the carry.
    const char* what;
    uint32_t insn;
    uint32_t r3, r4, r5, xerIn;
    uint32_t want, cr0, xerOut;
};

// CA after a subtraction means no borrow: subfic computes ~rA + imm + 1, so 16 - 16 carries out
// and 16 - 17 does not. For arithmetic right shifts CA is set when the source is negative and a 1
// bit was lost: -3 by 1 gives -2 with CA, -2 by 1 gives -1 without.
constexpr uint32_t kCa = 0x20000000, kOv = 0x40000000, kSo = 0x80000000;

// Destination r3; sources r4 and r5 (rS is r4 in the logic forms).
const IntCase kIntCases[] = {
    {"divw min/-1", xoForm(3, 4, 5, 491), 0, 0x80000000, 0xFFFFFFFF, 0, 0xFFFFFFFF, 0, 0},
    {"divw 5/0", xoForm(3, 4, 5, 491), 0, 5, 0, 0, 0, 0, 0},
    {"divw -5/0", xoForm(3, 4, 5, 491), 0, 0xFFFFFFFB, 0, 0, 0xFFFFFFFF, 0, 0},
    {"divw -7/2", xoForm(3, 4, 5, 491), 0, 0xFFFFFFF9, 2, 0, 0xFFFFFFFD, 0, 0},
    {"divw. -7/2", xoForm(3, 4, 5, 491, 0, 1), 0, 0xFFFFFFF9, 2, 0, 0xFFFFFFFD, 8, 0},
    {"divwu 5/0", xoForm(3, 4, 5, 459), 0, 5, 0, 0, 0, 0, 0},
    {"divwu max/2", xoForm(3, 4, 5, 459), 0, 0xFFFFFFFF, 2, 0, 0x7FFFFFFF, 0, 0},
    {"addic 0,-1", dForm(12, 3, 4, 0xFFFF), 0, 0, 0, kCa, 0xFFFFFFFF, 0, 0},
    {"addic 1,-1", dForm(12, 3, 4, 0xFFFF), 0, 1, 0, 0, 0, 0, kCa},
    {"addic. 1,-1", dForm(13, 3, 4, 0xFFFF), 0, 1, 0, 0, 0, 2, kCa},
    {"subfic 0,0", dForm(8, 3, 4, 0), 0, 0, 0, 0, 0, 0, kCa},
    {"subfic 16,16", dForm(8, 3, 4, 16), 0, 16, 0, 0, 0, 0, kCa},
    {"subfic 17,16", dForm(8, 3, 4, 16), 0, 17, 0, kCa, 0xFFFFFFFF, 0, 0},
    {"addc max+1", xoForm(3, 4, 5, 10), 0, 0xFFFFFFFF, 1, 0, 0, 0, kCa},
    {"adde max+0+CA", xoForm(3, 4, 5, 138), 0, 0xFFFFFFFF, 0, kCa, 0, 0, kCa},
    {"adde 1+2", xoForm(3, 4, 5, 138), 0, 1, 2, 0, 3, 0, 0},
    {"addze max+CA", xoForm(3, 4, 0, 202), 0, 0xFFFFFFFF, 0, kCa, 0, 0, kCa},
    {"addme 0", xoForm(3, 4, 0, 234), 0, 0, 0, 0, 0xFFFFFFFF, 0, 0},
    {"addme 0+CA", xoForm(3, 4, 0, 234), 0, 0, 0, kCa, 0, 0, kCa},
    {"subf 3-5", xoForm(3, 4, 5, 40), 0, 5, 3, 0, 0xFFFFFFFE, 0, 0},
    {"subfc 3-5", xoForm(3, 4, 5, 8), 0, 5, 3, kCa, 0xFFFFFFFE, 0, 0},
    {"subfc 5-3", xoForm(3, 4, 5, 8), 0, 3, 5, 0, 2, 0, kCa},
    {"subfe 3-1-!CA", xoForm(3, 4, 5, 136), 0, 1, 3, 0, 1, 0, kCa},
    {"subfe 3-1", xoForm(3, 4, 5, 136), 0, 1, 3, kCa, 2, 0, kCa},
    {"subfze ~0+CA", xoForm(3, 4, 0, 200), 0, 0, 0, kCa, 0, 0, kCa},
    {"subfme ~max", xoForm(3, 4, 0, 232), 0, 0xFFFFFFFF, 0, 0, 0xFFFFFFFF, 0, 0},
    {"neg min", xoForm(3, 4, 0, 104), 0, 0x80000000, 0, 0, 0x80000000, 0, 0},
    {"neg. 5", xoForm(3, 4, 0, 104, 0, 1), 0, 5, 0, 0, 0xFFFFFFFB, 8, 0},
    {"mullw", xoForm(3, 4, 5, 235), 0, 0x10001, 0x10001, 0, 0x20001, 0, 0},
    {"mulli -3", dForm(7, 3, 4, 0xFFFD), 0, 7, 0, 0, 0xFFFFFFEB, 0, 0},
    {"mulhw -2*3", xoForm(3, 4, 5, 75), 0, 0xFFFFFFFE, 3, 0, 0xFFFFFFFF, 0, 0},
    {"mulhwu max*max", xoForm(3, 4, 5, 11), 0, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0xFFFFFFFE, 0, 0},
    // The OE bit changes nothing: OV and SO keep what they held.
    {"addo overflow", xoForm(3, 4, 5, 266, 1), 0, 0x7FFFFFFF, 1, 0, 0x80000000, 0, 0},
    {"addo. keeps OV", xoForm(3, 4, 5, 266, 1, 1), 0, 1, 1, kOv, 2, 4, kOv},
    {"add. min", xoForm(3, 4, 5, 266, 0, 1), 0, 0x7FFFFFFF, 1, 0, 0x80000000, 8, 0},
    {"add. zero with SO", xoForm(3, 4, 5, 266, 0, 1), 0, 1, 0xFFFFFFFF, kSo, 0, 3, kSo},
    {"and.", xForm(31, 4, 3, 5, 28, 1), 0, 0xF0F0, 0x0FF0, 0, 0x00F0, 4, 0},
    {"andc", xForm(31, 4, 3, 5, 60), 0, 0xFFFF, 0x0FF0, 0, 0xF00F, 0, 0},
    {"or", xForm(31, 4, 3, 5, 444), 0, 0xF000, 0x000F, 0, 0xF00F, 0, 0},
    {"orc", xForm(31, 4, 3, 5, 412), 0, 0, 0xFFFF0000, 0, 0x0000FFFF, 0, 0},
    {"xor", xForm(31, 4, 3, 5, 316), 0, 0xFF00FF00, 0x0FF00FF0, 0, 0xF0F0F0F0, 0, 0},
    {"nor", xForm(31, 4, 3, 5, 124), 0, 0xF0F0F0F0, 0x0F0F0F0F, 0, 0, 0, 0},
    {"nand", xForm(31, 4, 3, 5, 476), 0, 0xFFFFFFFF, 0x80000000, 0, 0x7FFFFFFF, 0, 0},
    {"eqv", xForm(31, 4, 3, 5, 284), 0, 0x12345678, 0x12345678, 0, 0xFFFFFFFF, 0, 0},
    {"andi.", dForm(28, 4, 3, 0x00FF), 0, 0x1234, 0, 0, 0x34, 4, 0},
    {"andis. zero", dForm(29, 4, 3, 0x00FF), 0, 0xFF00FFFF, 0, 0, 0, 2, 0},
    {"ori", dForm(24, 4, 3, 0x8000), 0, 1, 0, 0, 0x8001, 0, 0},
    {"oris", dForm(25, 4, 3, 0x8000), 0, 1, 0, 0, 0x80000001, 0, 0},
    {"xori", dForm(26, 4, 3, 0xFFFF), 0, 0x0000F0F0, 0, 0, 0x00000F0F, 0, 0},
    {"xoris", dForm(27, 4, 3, 0xFFFF), 0, 0xF0F00000, 0, 0, 0x0F0F0000, 0, 0},
    {"extsb.", xForm(31, 4, 3, 0, 954, 1), 0, 0x1280, 0, 0, 0xFFFFFF80, 8, 0},
    {"extsh", xForm(31, 4, 3, 0, 922), 0, 0x12347FFF, 0, 0, 0x7FFF, 0, 0},
    {"cntlzw 0", xForm(31, 4, 3, 0, 26), 0, 0, 0, 0, 32, 0, 0},
    {"cntlzw 1", xForm(31, 4, 3, 0, 26), 0, 1, 0, 0, 31, 0, 0},
    {"cntlzw. min", xForm(31, 4, 3, 0, 26, 1), 0, 0x80000000, 0, 0, 0, 2, 0},
    {"rlwinm mask F000000F", mForm(21, 4, 3, 0, 28, 3), 0, 0x12345678, 0, 0, 0x10000008, 0, 0},
    {"rlwinm slwi 4", mForm(21, 4, 3, 4, 0, 27), 0, 0x12345678, 0, 0, 0x23456780, 0, 0},
    {"rlwinm. srwi 28", mForm(21, 4, 3, 4, 28, 31, 1), 0, 0x12345678, 0, 0, 1, 4, 0},
    {"rlwnm by 33", mForm(23, 4, 3, 5, 0, 31), 0, 0x80000001, 33, 0, 3, 0, 0},
    {"rlwimi", mForm(20, 4, 3, 8, 8, 15), 0xAAAAAAAA, 0x12345678, 0, 0, 0xAA56AAAA, 0, 0},
    {"slw 4", xForm(31, 4, 3, 5, 24), 0, 0x80000001, 4, 0, 0x10, 0, 0},
    {"slw 32", xForm(31, 4, 3, 5, 24), 0, 0xFFFFFFFF, 32, 0, 0, 0, 0},
    {"slw 64", xForm(31, 4, 3, 5, 24), 0, 0x12345678, 64, 0, 0x12345678, 0, 0},
    {"srw 32", xForm(31, 4, 3, 5, 536), 0, 0xFFFFFFFF, 32, 0, 0, 0, 0},
    {"srw 64", xForm(31, 4, 3, 5, 536), 0, 0x12345678, 64, 0, 0x12345678, 0, 0},
    {"sraw min by 32", xForm(31, 4, 3, 5, 792), 0, 0x80000000, 32, 0, 0xFFFFFFFF, 0, kCa},
    {"sraw 5 by 32", xForm(31, 4, 3, 5, 792), 0, 5, 32, kCa, 0, 0, 0},
    {"sraw by 64", xForm(31, 4, 3, 5, 792), 0, 0x80000001, 64, kCa, 0x80000001, 0, 0},
    {"sraw -3 by 1", xForm(31, 4, 3, 5, 792), 0, 0xFFFFFFFD, 1, 0, 0xFFFFFFFE, 0, kCa},
    {"srawi -1 by 1", xForm(31, 4, 3, 1, 824), 0, 0xFFFFFFFF, 0, 0, 0xFFFFFFFF, 0, kCa},
    {"srawi -2 by 1", xForm(31, 4, 3, 1, 824), 0, 0xFFFFFFFE, 0, kCa, 0xFFFFFFFF, 0, 0},
    {"srawi 5 by 0", xForm(31, 4, 3, 0, 824), 0, 5, 0, kCa, 5, 0, 0},
    {"srawi. -8 by 2", xForm(31, 4, 3, 2, 824, 1), 0, 0xFFFFFFF8, 0, 0, 0xFFFFFFFE, 8, 0},
    {"addi rA 0 is 0", addi(3, 0, -2), 0, 0, 0, 0, 0xFFFFFFFE, 0, 0},
    {"addis", addis(3, 4, 0x1234), 0, 0x5678, 0, 0, 0x12345678, 0, 0},
    {"addis rA 0 is 0", addis(3, 0, -1), 0, 0, 0, 0, 0xFFFF0000, 0, 0},
};

// Some rows pin down masks and counts. A rotate mask whose start lies after its end wraps round:
// start 28 and end 3 give F000000F, so 0x12345678 becomes 0x10000008. Register shifts look at six
// bits of the count: 32 clears the result of slw, while 64 acts as 0 and leaves the value as it
// was.
TEST_F(Interp, IntegerResultsCarryAndRecord) {
    for (const IntCase& t : kIntCases) {
        SCOPED_TRACE(t.what);
        // The context is reset per row, so a carry or a record result from the previous row cannot
        // satisfy this one.
        ctx = rt::Ctx{};
        ctx.gpr[0] = 0x1000;  // rA = 0 must read as 0, not as r0
        ctx.gpr[3] = t.r3;
        ctx.gpr[4] = t.r4;
        ctx.gpr[5] = t.r5;
        ctx.setxer(t.xerIn);
        run({t.insn});
        EXPECT_EQ(ctx.gpr[3], t.want);
        EXPECT_EQ(ctx.cr[0], t.cr0);
        EXPECT_EQ(xer(), t.xerOut);
        // r4 is a source in these rows; a result put into the wrong register would show here.
        EXPECT_EQ(ctx.gpr[4], t.r4);
    }
}

// Tests the four nibble bits with signed and unsigned operands: 0x80000000 against 1 is less for
// cmpw and greater for cmplw.
TEST_F(Interp, ComparesWriteOneFieldWithSummaryOverflow) {
    struct Case {
        uint32_t insn, ra, rb, so;
        int field;
        uint8_t want;
    };
    // The cmplwi rows around 0xFFFF show that the immediate is zero-extended. 0x10000 must come
    // out greater (4); with a sign-extended immediate it would be compared with 0xFFFFFFFF and
    // come out less. In the last row LT and SO add up to 9.
    const Case cases[] = {
        {cmpwi(0, 4, 0), 0xFFFFFFFF, 0, 0, 0, 8},
        {dForm(10, 7 << 2, 4, 0), 0xFFFFFFFF, 0, 0, 7, 4},           // cmplwi cr7
        {dForm(10, 3 << 2, 4, 0xFFFF), 0xFFFE, 0, 0, 3, 8},           // cmplwi cr3, below 0xFFFF
        {dForm(10, 3 << 2, 4, 0xFFFF), 0xFFFF, 0, 0, 3, 2},
        {dForm(10, 3 << 2, 4, 0xFFFF), 0x10000, 0, 0, 3, 4},
        {cmpwi(5, 4, -32768), 0x80000000, 0, 0, 5, 8},
        {xForm(31, 1 << 2, 4, 5, 0), 7, 7, 1, 1, 3},                  // cmpw cr1 equal, with SO
        {xForm(31, 2 << 2, 4, 5, 0), 0x80000000, 1, 0, 2, 8},          // cmpw signed
        {xForm(31, 2 << 2, 4, 5, 32), 0x80000000, 1, 0, 2, 4},         // cmplw unsigned
        {xForm(31, 6 << 2, 4, 5, 32), 1, 2, 1, 6, 9},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.insn);
        ctx = rt::Ctx{};
        // Starting from 0xF in the eight fields makes a stray write to a neighbouring field
        // visible.
        for (int i = 0; i < 8; ++i) ctx.cr[i] = 0xF;
        ctx.gpr[4] = t.ra;
        ctx.gpr[5] = t.rb;
        ctx.xerSo = t.so;
        run({t.insn});
        for (int i = 0; i < 8; ++i) EXPECT_EQ(ctx.cr[i], i == t.field ? t.want : 0xF) << "field " << i;
    }
}

TEST_F(Interp, ConditionRegisterLogic) {
    // Condition bits are numbered from the most significant end, so this sets bit 2 (EQ of cr0) to
    // GT or EQ, the usual way to build a greater-or-equal test.
    const uint32_t cror212 = xForm(19, 2, 1, 2, 449);
    struct Case {
        const char* what;
        std::vector<uint32_t> code;
        uint32_t crIn;
        uint32_t crOut;
    };
    // With one bit named three times, crxor clears it and creqv sets it. Bit 6 is 0x02000000, so
    // clearing it in an all-ones CR leaves 0xFDFFFFFF.
    const Case cases[] = {
        {"cror 2,1,2 with GT", {cror212}, 0x40000000, 0x60000000},
        {"cror 2,1,2 with LT", {cror212}, 0x80000000, 0x80000000},
        {"cror 2,0,2 with LT", {xForm(19, 2, 0, 2, 449)}, 0x8F000000, 0xAF000000},
        {"crclr 6", {xForm(19, 6, 6, 6, 193)}, 0xFFFFFFFF, 0xFDFFFFFF},
        {"crset 6", {xForm(19, 6, 6, 6, 289)}, 0x00000000, 0x02000000},
        {"crand 31,0,1", {xForm(19, 31, 0, 1, 257)}, 0xC0000000, 0xC0000001},
        {"crandc 31,0,1", {xForm(19, 31, 0, 1, 129)}, 0xC0000001, 0xC0000000},
        {"crnand 4,0,1", {xForm(19, 4, 0, 1, 225)}, 0x40000000, 0x48000000},
        {"crnor 4,0,1", {xForm(19, 4, 0, 1, 33)}, 0x08000000, 0x08000000},
        {"crorc 4,0,1", {xForm(19, 4, 0, 1, 417)}, 0x40000000, 0x40000000},
        {"crxor 4,0,1", {xForm(19, 4, 0, 1, 193)}, 0x40000000, 0x48000000},
        {"mcrf 5,0", {xForm(19, 5 << 2, 0, 0, 0)}, 0xA0000000, 0xA0000A00},
        {"mtcrf 0x01", {xForm(31, 3, 0, 0, 144) | 0x01 << 12}, 0xFFFFFFFF, 0xFFFFFFF3},
        {"mtcrf 0xFF", {xForm(31, 3, 0, 0, 144) | 0xFF << 12}, 0x12345678, 0x00000003},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.what);
        ctx = rt::Ctx{};
        ctx.mtcrf(0xFF, t.crIn);
        // Source for the mtcrf rows. With mask 0x01 just the last field is taken over, so
        // 0xFFFFFFFF becomes 0xFFFFFFF3; with mask 0xFF the whole register becomes 3.
        ctx.gpr[3] = 3;
        run(t.code);
        EXPECT_EQ(ctx.getcr(), t.crOut);
    }
    // mfcr reads what the fields hold.
    ctx = rt::Ctx{};
    ctx.mtcrf(0xFF, 0x9ABCDEF1);
    run({xForm(31, 3, 0, 0, 19)});
    EXPECT_EQ(ctx.gpr[3], 0x9ABCDEF1u);
}

TEST_F(Interp, XerMovesAndMcrxr) {
    ctx.gpr[4] = 0xFFFFFFFF;
    // Writing all ones and reading back 0xE000007F shows which XER bits are kept: SO, OV, CA and a
    // seven-bit count.
    run({mtspr(1, 4), mfspr(3, 1)});
    EXPECT_EQ(ctx.gpr[3], 0xE000007Fu);
    ctx = rt::Ctx{};
    // The top nibble is 1010, SO and CA, which mcrxr moves to cr3 as 0xA before clearing those
    // bits.
    ctx.setxer(0xA0000011);
    run({xForm(31, 3 << 2, 0, 0, 512)});  // mcrxr cr3
    EXPECT_EQ(ctx.cr[3], 0xA);
    EXPECT_EQ(xer(), 0x11u) << "SO, OV and CA are cleared, the count stays";
}

TEST_F(Interp, SpecialRegisters) {
    ctx.gpr[4] = 0x11111111;
    ctx.gpr[5] = 0x22222222;
    ctx.gpr[6] = 0x33333333;
    ctx.gpr[7] = 0x44444444;
    ctx.msr = 0x2032;
    // SPR 8 is LR, 9 CTR, 917 GQR5, 272 SPRG0 and 287 the read-only processor version; extended
    // opcode 83 is mfmsr. The first move overwrites LR, yet the appended blr still ends the run:
    // it returns to the host caller and does not jump to 0x11111111.
    run({mtspr(8, 4), mtspr(9, 5), mtspr(917, 6), mtspr(272, 7), mfspr(8, 287), mfspr(9, 917), mfspr(10, 272),
         mfspr(11, 8), mfspr(12, 9), xForm(31, 13, 0, 0, 83)});
    EXPECT_EQ(ctx.lr, 0x11111111u);
    EXPECT_EQ(ctx.ctr, 0x22222222u);
    EXPECT_EQ(ctx.gqr[5], 0x33333333u);
    EXPECT_EQ(ctx.sprg[0], 0x44444444u);
    EXPECT_EQ(ctx.gpr[8], 0x00083214u);
    EXPECT_EQ(ctx.gpr[9], 0x33333333u);
    EXPECT_EQ(ctx.gpr[10], 0x44444444u);
    EXPECT_EQ(ctx.gpr[11], 0x11111111u);
    EXPECT_EQ(ctx.gpr[12], 0x22222222u);
    EXPECT_EQ(ctx.gpr[13], 0x2032u) << "mfmsr";

    // mftb reads the guest time base through the processor routine: 268 the low word, 269 the high word.
    rt::tbSetForTests(0x0000000512345678ull);
    ctx = rt::Ctx{};
    // The register number is stored with its two five-bit halves swapped: 268 is 8 * 32 + 12, so
    // 12 goes into the first slot and 8 into the second.
    run({xForm(31, 3, 268 & 31, 268 >> 5, 371), xForm(31, 4, 269 & 31, 269 >> 5, 371)});
    // These reads follow the run, so the comparison needs the time base set above, not one that
    // moves on with the clock.
    const uint32_t lo = rt::mftb(ctx, 268), hi = rt::mftb(ctx, 269);
    // Put back before the checks, so the fixed time base does not reach into other tests.
    rt::tbUseClock();
    EXPECT_EQ(ctx.gpr[3], lo);
    EXPECT_EQ(ctx.gpr[4], hi);
    EXPECT_NE(uint64_t(hi) << 32 | lo, 0u);
}

// ---------------------------------------------------------------------------------------------------------------
// Loads and stores

TEST_F(Interp, LoadAndStoreForms) {
    // For loads wantR3 is the loaded value; for stores r3 must stay as it was and wantWord shows
    // the memory. wantR4 tells update forms, which leave the effective address in the base, from
    // plain ones.
    struct Case {
        const char* what;
        uint32_t insn;
        uint32_t r4;  // base
        uint32_t r3In;
        uint32_t wantR3, wantR4;
        uint32_t addr, wantWord;  // a word to check afterwards (addr 0: none)
    };
    const uint32_t dat = kData;
    // The indexed loads add r5 = 4 and the indexed stores r6 = 0x20. lhz and lha read the same
    // FFFE at 0x10 and differ in the upper half: 0000FFFE against FFFFFFFE. The byte-reversed
    // forms swap within the access size, so 9ABC is loaded by lhbrx as BC9A.
    const Case cases[] = {
        {"lbz", dForm(34, 3, 4, 1), dat, 0, 0x34, dat, 0, 0},
        {"lbzu", dForm(35, 3, 4, 2), dat, 0, 0x56, dat + 2, 0, 0},
        {"lhz", dForm(40, 3, 4, 0x10), dat, 0, 0xFFFE, dat, 0, 0},
        {"lha", dForm(42, 3, 4, 0x10), dat, 0, 0xFFFFFFFE, dat, 0, 0},
        {"lhau", dForm(43, 3, 4, 0x10), dat, 0, 0xFFFFFFFE, dat + 0x10, 0, 0},
        {"lhzu", dForm(41, 3, 4, 0x10), dat, 0, 0xFFFE, dat + 0x10, 0, 0},
        {"lwz -4", dForm(32, 3, 4, 0xFFFC), dat + 4, 0, 0x12345678, dat + 4, 0, 0},
        {"lwzu", dForm(33, 3, 4, 4), dat, 0, 0x9ABCDEF0, dat + 4, 0, 0},
        {"lwzx", xForm(31, 3, 4, 5, 23), dat, 0, 0x9ABCDEF0, dat, 0, 0},
        {"lwzux", xForm(31, 3, 4, 5, 55), dat, 0, 0x9ABCDEF0, dat + 4, 0, 0},
        {"lbzx", xForm(31, 3, 4, 5, 87), dat, 0, 0x9A, dat, 0, 0},
        {"lbzux", xForm(31, 3, 4, 5, 119), dat, 0, 0x9A, dat + 4, 0, 0},
        {"lhzx", xForm(31, 3, 4, 5, 279), dat, 0, 0x9ABC, dat, 0, 0},
        {"lhzux", xForm(31, 3, 4, 5, 311), dat, 0, 0x9ABC, dat + 4, 0, 0},
        {"lhax", xForm(31, 3, 4, 5, 343), dat, 0, 0xFFFF9ABC, dat, 0, 0},
        {"lhaux", xForm(31, 3, 4, 5, 375), dat, 0, 0xFFFF9ABC, dat + 4, 0, 0},
        {"lhbrx", xForm(31, 3, 4, 5, 790), dat, 0, 0xBC9A, dat, 0, 0},
        {"lwbrx", xForm(31, 3, 4, 5, 534), dat, 0, 0xF0DEBC9A, dat, 0, 0},
        {"stb", dForm(38, 3, 4, 0x21), dat, 0x12345678, 0x12345678, dat, dat + 0x20, 0x00780000},
        {"stbu", dForm(39, 3, 4, 0x23), dat, 0x12345678, 0x12345678, dat + 0x23, dat + 0x20, 0x00000078},
        {"sth", dForm(44, 3, 4, 0x22), dat, 0x12345678, 0x12345678, dat, dat + 0x20, 0x00005678},
        {"sthu", dForm(45, 3, 4, 0x20), dat, 0x12345678, 0x12345678, dat + 0x20, dat + 0x20, 0x56780000},
        {"stw", dForm(36, 3, 4, 0x20), dat, 0x12345678, 0x12345678, dat, dat + 0x20, 0x12345678},
        {"stwu", dForm(37, 3, 4, 0x20), dat, 0x12345678, 0x12345678, dat + 0x20, dat + 0x20, 0x12345678},
        {"stbx", xForm(31, 3, 4, 6, 215), dat, 0xAB, 0xAB, dat, dat + 0x20, 0xAB000000},
        {"stbux", xForm(31, 3, 4, 6, 247), dat, 0xAB, 0xAB, dat + 0x20, dat + 0x20, 0xAB000000},
        {"sthx", xForm(31, 3, 4, 6, 407), dat, 0xABCD, 0xABCD, dat, dat + 0x20, 0xABCD0000},
        {"sthux", xForm(31, 3, 4, 6, 439), dat, 0xABCD, 0xABCD, dat + 0x20, dat + 0x20, 0xABCD0000},
        {"stwx", xForm(31, 3, 4, 6, 151), dat, 0xCAFEF00D, 0xCAFEF00D, dat, dat + 0x20, 0xCAFEF00D},
        {"stwux", xForm(31, 3, 4, 6, 183), dat, 0xCAFEF00D, 0xCAFEF00D, dat + 0x20, dat + 0x20, 0xCAFEF00D},
        {"sthbrx", xForm(31, 3, 4, 6, 918), dat, 0xABCD, 0xABCD, dat, dat + 0x20, 0xCDAB0000},
        {"stwbrx", xForm(31, 3, 4, 6, 662), dat, 0x12345678, 0x12345678, dat, dat + 0x20, 0x78563412},
        // rA = 0 is the value 0: the displacement alone is the address.
        {"lwzx (0)", xForm(31, 3, 0, 4, 23), dat, 0, 0x12345678, dat, 0, 0},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.what);
        // Memory is rewritten per row: the narrow stores expect zeros in the bytes they do not
        // touch, as in 0x00780000 after stb at offset 0x21.
        memset(rt::g_base + kData, 0, 0x100);
        put(kData, {0x12345678, 0x9ABCDEF0, 0, 0, 0xFFFE0000});
        ctx = rt::Ctx{};
        // A wrong use of r0 as base would shift the address by 0x1000 and miss the test data.
        ctx.gpr[0] = 0x1000;
        ctx.gpr[3] = t.r3In;
        ctx.gpr[4] = t.r4;
        ctx.gpr[5] = 4;
        ctx.gpr[6] = 0x20;
        run({t.insn});
        EXPECT_EQ(ctx.gpr[3], t.wantR3);
        EXPECT_EQ(ctx.gpr[4], t.wantR4);
        if (t.addr) {
            EXPECT_EQ(rt::rd32(t.addr), t.wantWord);
        }
    }
}

TEST_F(Interp, StoreWithUpdateStoresTheOldBase) {
    // The address is 0x80400000 - 8. The word stored must be r1 as it was before the update, as
    // compiled code relies on for its stack back chain; updating r1 first would store 0x803FFFF8.
    ctx.gpr[1] = 0x80400000;
    run({dForm(37, 1, 1, 0xFFF8)});  // stwu r1,-8(r1)
    EXPECT_EQ(rt::rd32(0x803FFFF8), 0x80400000u);
    EXPECT_EQ(ctx.gpr[1], 0x803FFFF8u);
}

TEST_F(Interp, MultipleAndStringMoves) {
    // Word i repeats the byte i + 1, so a value shows at once which word it came from.
    for (uint32_t i = 0; i < 8; ++i) rt::wr32(kData + 4 * i, 0x01010101 * (i + 1));
    ctx.gpr[4] = kData;
    // lmw fills the registers from the given one up to r31, so starting at r29 it takes the three
    // words at offsets 4, 8 and 12.
    run({dForm(46, 29, 4, 4)});  // lmw r29,4(r4)
    EXPECT_EQ(ctx.gpr[29], 0x02020202u);
    EXPECT_EQ(ctx.gpr[30], 0x03030303u);
    EXPECT_EQ(ctx.gpr[31], 0x04040404u);

    ctx.gpr[30] = 0xAAAAAAAA;
    ctx.gpr[31] = 0xBBBBBBBB;
    run({dForm(47, 30, 4, 0x40)});  // stmw r30,0x40(r4)
    EXPECT_EQ(rt::rd32(kData + 0x40), 0xAAAAAAAAu);
    EXPECT_EQ(rt::rd32(kData + 0x44), 0xBBBBBBBBu);

    // lswi of 5 bytes into r31 goes on in r0; the last register's low bytes are zero.
    put(kData + 0x80, {0x01020304, 0x05060708});
    ctx.gpr[4] = kData + 0x80;
    // All ones beforehand make it visible that the bytes behind the fifth are cleared in r0.
    ctx.gpr[0] = 0xFFFFFFFF;
    run({xForm(31, 31, 4, 5, 597)});
    EXPECT_EQ(ctx.gpr[31], 0x01020304u);
    EXPECT_EQ(ctx.gpr[0], 0x05000000u);

    // lswi with NB 0 moves 32 bytes; lswx and stswx take the count from XER.
    ctx.gpr[4] = kData;
    // 32 bytes fill the eight registers r8 to r15.
    run({xForm(31, 8, 4, 0, 597)});
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(ctx.gpr[8 + i], 0x01010101 * (i + 1));
    // Six bytes are one full register and two bytes of the next: r20 gets 01020304 and r21 gets
    // 05060000. Storing them again must leave the last two bytes at 0xC6 as they were.
    ctx.xerCount = 6;
    rt::wr32(kData + 0xC4, 0xFFFFFFFF);
    ctx.gpr[5] = 0x80;
    ctx.gpr[6] = 0xC0;
    run({xForm(31, 20, 4, 5, 533), xForm(31, 20, 4, 6, 661)});
    EXPECT_EQ(ctx.gpr[20], 0x01020304u);
    EXPECT_EQ(ctx.gpr[21], 0x05060000u);
    EXPECT_EQ(rt::rd32(kData + 0xC0), 0x01020304u);
    EXPECT_EQ(rt::rd32(kData + 0xC4), 0x0506FFFFu) << "only the count's bytes are stored";

    // stswi of 3 bytes.
    ctx.gpr[9] = 0x41424344;
    ctx.gpr[4] = kData + 0xD0;
    rt::wr32(kData + 0xD0, 0xFFFFFFFF);
    // The three bytes come from the high end of r9, 41 42 43; the low byte 44 is not stored and
    // the FF in memory stays.
    run({xForm(31, 9, 4, 3, 725)});
    EXPECT_EQ(rt::rd32(kData + 0xD0), 0x414243FFu);
}

TEST_F(Interp, ReservationPairAlwaysSucceeds) {
    rt::wr32(kData, 7);
    ctx.gpr[4] = kData;
    // SO has to appear beside EQ in cr0, which makes the expected nibble 2 + 1 = 3.
    ctx.xerSo = 1;
    // lwarx; an unrelated store to the same word; stwcx. still stores and reports EQ (with SO).
    run({xForm(31, 3, 0, 4, 20), dForm(36, 4, 4, 0), addi(5, 3, 1), xForm(31, 5, 0, 4, 150, 1)});
    EXPECT_EQ(ctx.gpr[3], 7u);
    EXPECT_EQ(ctx.reserveAddr, kData);
    // 7 was read by lwarx, 1 added, and 8 stored. The plain store in between put the address into
    // the word, so finding 8 proves that the conditional store went through.
    EXPECT_EQ(rt::rd32(kData), 8u);
    EXPECT_EQ(ctx.cr[0], 3);
}

TEST_F(Interp, MirrorAndCacheBlocks) {
    // r4 and r5 name the same memory at 0x100010 through two address ranges: the store goes
    // through one and the load through the other.
    ctx.gpr[4] = 0xC0100010;
    ctx.gpr[5] = 0x80100010;
    ctx.gpr[6] = 0x5A5A5A5A;
    run({dForm(36, 6, 4, 0), dForm(32, 3, 5, 0)});
    EXPECT_EQ(ctx.gpr[3], 0x5A5A5A5Au) << "a store to the mirror is a store to MEM1";

    memset(rt::g_base + kData, 0xFF, 0x80);
    ctx.gpr[4] = kData;
    ctx.gpr[5] = 0x34;  // 20 bytes into the block at 0x20
    // The address kData + 0x34 is rounded down to its 32-byte block, so 0x20 to 0x3F are cleared.
    // The words on both sides, at 0x1C and 0x40, must keep their ones.
    run({xForm(31, 0, 4, 5, 1014)});
    EXPECT_EQ(rt::rd32(kData + 0x1C), 0xFFFFFFFFu);
    for (uint32_t o = 0x20; o < 0x40; o += 4) EXPECT_EQ(rt::rd32(kData + o), 0u) << o;
    EXPECT_EQ(rt::rd32(kData + 0x40), 0xFFFFFFFFu);

    // dcbz_l clears a line of the locked cache whatever the upper address bits.
    memset(rt::g_base + rt::kLockedCache + 0x100, 0xFF, 0x40);
    // Just the low part of the address chooses the line, here offset 0x100. The line is 32 bytes,
    // so 0x11C is its last word and 0x120 belongs to the next.
    ctx.gpr[4] = 0x12340100;
    run({xForm(4, 0, 0, 4, 1014)});
    EXPECT_EQ(rt::rd32(rt::kLockedCache + 0x100), 0u);
    EXPECT_EQ(rt::rd32(rt::kLockedCache + 0x11C), 0u);
    EXPECT_EQ(rt::rd32(rt::kLockedCache + 0x120), 0xFFFFFFFFu);

    // The no-effect cache and ordering instructions run through.
    ctx.gpr[3] = 0;
    // Ten instructions that must neither stop the run nor change its flow. The closing li is
    // reached only if they all pass.
    run({xForm(31, 0, 4, 5, 86), xForm(31, 0, 4, 5, 54), xForm(31, 0, 4, 5, 278), xForm(31, 0, 4, 5, 246),
         xForm(31, 0, 4, 5, 470), xForm(31, 0, 4, 5, 982), xForm(31, 0, 0, 0, 598), xForm(31, 0, 0, 0, 854),
         xForm(31, 0, 0, 0, 566), xForm(19, 0, 0, 0, 150), li(3, 9)});
    EXPECT_EQ(ctx.gpr[3], 9u);
}

// ---------------------------------------------------------------------------------------------------------------
// Branches, calls and returns

uint32_t s_hostCalls = 0;
uint32_t s_hostLr = 0;

// Stands for a recompiled function or a hook. It keeps the lr it was given, adds 100 to r3 so that
// a call shows in the result, and then spoils lr, so an interpreter that went back through lr
// would end up at a wrong address.
void hostFn(rt::Ctx& c) {
    ++s_hostCalls;
    s_hostLr = c.lr;
    c.gpr[3] += 100;
    c.lr = 0xDEADBEEC;  // a callee may leave anything in lr
}

// Leaves 0x777 in r7, a value the guest words in these tests do not produce, so a call to the
// translation cannot be mistaken for interpretation.
void hostFnOther(rt::Ctx& c) { c.gpr[7] = 0x777; }

void hostFnOrig(rt::Ctx&) {}

// kHostAddr and kCode + 0x40 are hooked (hostFn is their hook); the other two only translated.
constexpr uint32_t kHostAddr = 0x80020000;
constexpr uint32_t kHostAddr2 = 0x80020100;
// Two entries lie inside the test code at kCode, so the place a branch lands on decides which rule
// applies to it: +0x10 is only translated, +0x40 is hooked.
const rt::FuncEntry kTestFuncs[] = {
    {kHostAddr, hostFn}, {kHostAddr2, hostFnOther}, {kCode + 0x10, hostFnOther}, {kCode + 0x40, hostFn}};
// An address listed here as well as in kTestFuncs is a hooked one: kTestFuncs gives the hook, this
// table the function it replaced. The zero entry ends the list.
const rt::OrigEntry kTestOrig[] = {{kCode + 0x40, hostFnOrig}, {kHostAddr, hostFnOrig}, {0, nullptr}};
// The fields are filled by position, and the 4 is the length of kTestFuncs; it must change with
// the table.
const rt::RegionCode kTestRegion = {"GKVE52", kTestFuncs, 4, nullptr, kTestOrig, nullptr, nullptr, 0, nullptr};

// Adds a region with translated and hooked functions to the base fixture. Guest words that give
// other results are placed at the same addresses, so r3 and r7 tell whether the host function or
// the interpreter ran.
class InterpCalls : public Interp {
protected:
    void SetUp() override {
        Interp::SetUp();
        // Cleared first so that the region is selected afresh for each test.
        rt::g_region = nullptr;
        rt::selectRegion(&kTestRegion);
        s_hostCalls = 0;
        s_hostLr = 0;
        // The guest words at the translated functions' addresses: reached by interpretation only.
        put(kHostAddr, {li(3, 55), kBlr});
        put(kHostAddr2, {li(7, 66), kBlr});
    }
};

TEST_F(InterpCalls, BlrReturnsToTheHostCallerWithTheContext) {
    // An lr that points nowhere in the test code: the blr must end the run, not branch there.
    ctx.lr = 0x12345678;
    run({li(3, 1), li(4, 2), mtctr(4)});
    EXPECT_EQ(ctx.gpr[3], 1u);
    EXPECT_EQ(ctx.ctr, 2u);
    EXPECT_EQ(ctx.lr, 0x12345678u) << "a plain return leaves lr alone";
}

TEST_F(InterpCalls, BlCallsTheTranslationAndGoesOnAfterTheBl) {
    ctx.gpr[3] = 1;
    // r3 goes from 1 to 101 in hostFn and to 102 in the addi after the bl. The second step shows
    // that execution resumes behind the call although the callee left 0xDEADBEEC in lr.
    run({b(int32_t(kHostAddr - kCode), true), addi(3, 3, 1)});
    EXPECT_EQ(s_hostCalls, 1u);
    EXPECT_EQ(s_hostLr, kCode + 4) << "the callee saw the return address";
    EXPECT_EQ(ctx.gpr[3], 102u);
    EXPECT_EQ(ctx.lr, 0xDEADBEECu);
}

TEST_F(InterpCalls, BranchWithoutLinkKeepsInterpretingWhereNoFunctionStarts) {
    // The branch goes from kCode to kCode + 8, where the table has no function, so this is an
    // ordinary jump within the run.
    run({b(8), li(3, 1), li(4, 2)});
    EXPECT_EQ(ctx.gpr[3], 0u) << "the branch skipped the word after it";
    EXPECT_EQ(ctx.gpr[4], 2u);
    EXPECT_EQ(s_hostCalls, 0u);
}

TEST_F(InterpCalls, BranchWithoutLinkInterpretsATranslatedFunctionAndRunsAHook) {
    // Into a translated function: the interpreter goes on in the guest's words there (li r7,66; blr).
    run({b(int32_t(kHostAddr2 - kCode)), li(7, 99)});
    EXPECT_EQ(ctx.gpr[7], 66u) << "the guest words ran, not their translation";
    // Into a hooked one: the guest's words there must not run in the hook's place; the hook's return is this
    // run's return.
    ctx.gpr[3] = 1;
    // 101 is the hook's 1 + 100. A 55 would mean that the guest words at the address ran, and a 99
    // that the branch was not taken.
    run({b(int32_t(kHostAddr - kCode)), li(3, 99)});
    EXPECT_EQ(s_hostCalls, 1u);
    EXPECT_EQ(ctx.gpr[3], 101u) << "the hook ran, not the guest words at its address";

    // A taken bc without link follows the same rule: at kCode + 0x10 a translation, at kCode + 0x40 a hook.
    ctx = rt::Ctx{};
    // Sets EQ in cr0, the bit that BO 12 with BI 2 tests for being set.
    ctx.cr[0] = 2;
    // The branch lands on word 4, li r7,66, at offset 0x10. The translation there would leave
    // 0x777 and a branch not taken would leave 99.
    run({bc(12, 2, 0x10), li(7, 99), kBlr, kNop, li(7, 66), kBlr});
    EXPECT_EQ(ctx.gpr[7], 66u);
    EXPECT_EQ(s_hostCalls, 1u);
    ctx.gpr[3] = 1;
    // Word 16 is at offset 0x40, the hooked address, so 17 words are needed to reach it. The three
    // outcomes differ in r3: 99 not taken, 77 the guest words, 101 the hook.
    std::vector<uint32_t> words(17, kNop);
    words[0] = bc(12, 2, 0x40);
    words[1] = li(3, 99);
    words[2] = kBlr;
    words[16] = li(3, 77);
    run(words);
    EXPECT_EQ(s_hostCalls, 2u);
    EXPECT_EQ(ctx.gpr[3], 101u);
}

TEST_F(InterpCalls, BclToTheNextInstructionOnlySetsLr) {
    // kCode + 0x10 has a translated function: it must not be called. bcl 20,31,$+4 is at kCode + 0xC.
    run({kNop, kNop, kNop, bc(20, 31, 4, true), mfspr(3, 8)});
    EXPECT_EQ(ctx.gpr[3], kCode + 0x10);
    // hostFnOther, the translation at the branch target, would have left 0x777 here. This form of
    // bcl is how code finds its own address, so it must not be treated as a call.
    EXPECT_EQ(ctx.gpr[7], 0u);
}

TEST_F(InterpCalls, BctrIsATailCall) {
    ctx.gpr[4] = kHostAddr;
    ctx.gpr[3] = 1;
    // A bctr leaves the function for good: when hostFn returns, the run returns to its caller. Had
    // it been treated as a call, r3 would end as 99.
    run({mtctr(4), bcctr(20, 0), li(3, 99)});
    EXPECT_EQ(s_hostCalls, 1u);
    EXPECT_EQ(ctx.gpr[3], 101u) << "the words after the bctr never ran";
}

TEST_F(InterpCalls, BctrlAndBclrlCallAndComeBack) {
    // An untranslated guest function at kData: a nested run.
    put(kData, {addi(3, 3, 10), kBlr});
    ctx.gpr[4] = kData;
    ctx.gpr[3] = 0;
    // bctrl at offset 4 sets lr to kCode + 8, which r5 picks up. lr is then loaded with kData
    // again for the blrl at 0x10, which must use the old lr as target before writing kCode + 0x14
    // into it. Two calls of addi r3,10 give 20.
    run({mtctr(4), bcctr(20, 0, true), mfspr(5, 8), mtspr(8, 4), bclr(20, 0, true), mfspr(6, 8)});
    EXPECT_EQ(ctx.gpr[3], 20u);
    EXPECT_EQ(ctx.gpr[5], kCode + 8) << "bctrl set lr";
    EXPECT_EQ(ctx.gpr[6], kCode + 0x14) << "blrl set lr after reading it";

    // Not taken: bctrl still sets lr, bclrl too, and execution goes on.
    ctx = rt::Ctx{};
    ctx.gpr[4] = kHostAddr;
    // CR is 0, so the conditions on EQ fail. The instructions at 8 and 0x14 still set lr, to kCode
    // + 0xC and kCode + 0x18, and hostFn is not called.
    run({mtctr(4), mtspr(8, 4), bcctr(12, 2, true), mfspr(5, 8), mtspr(8, 4), bclr(12, 2, true), mfspr(6, 8)});
    EXPECT_EQ(s_hostCalls, 0u);
    EXPECT_EQ(ctx.gpr[5], kCode + 0xC);
    EXPECT_EQ(ctx.gpr[6], kCode + 0x18);
}

TEST_F(InterpCalls, ConditionalBranches) {
    // bc BO,BI,+12 at kCode: taken lands on "li r3,2", not taken runs "li r3,1".
    struct Case {
        uint32_t bo, bi;
        uint32_t cr, ctr;
        bool taken;
        uint32_t ctrAfter;
    };
    // The BO value combines two tests: the counter, decremented unless bit 4 is set, and the
    // condition, ignored if bit 16 is set. BO 8 needs both to hold, so with EQ set and a counter
    // of 1 the branch fails, yet the counter still ends at 0.
    const Case cases[] = {
        {12, 2, 0x20000000, 5, true, 5},   // beq, EQ set
        {12, 2, 0x40000000, 5, false, 5},  // beq, EQ clear
        {4, 2, 0x40000000, 5, true, 5},    // bne
        {4, 9, 0x00400000, 5, false, 5},   // bne cr2 (bit 9 = GT of cr2) with it set
        {20, 0, 0, 5, true, 5},            // always
        {16, 0, 0, 5, true, 4},            // bdnz, 5 -> 4
        {16, 0, 0, 1, false, 0},           // bdnz, 1 -> 0
        {18, 0, 0, 1, true, 0},            // bdz
        {18, 0, 0, 0, false, 0xFFFFFFFF},  // bdz from 0 wraps
        {8, 2, 0x20000000, 2, true, 1},    // bdnzt eq
        {8, 2, 0x20000000, 1, false, 0},   // bdnzt eq, ctr reaches 0
        {0, 2, 0x00000000, 2, true, 1},    // bdnzf eq
        {10, 2, 0x20000000, 1, true, 0},   // bdzt eq
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(testing::Message() << "bo " << t.bo << " bi " << t.bi << " ctr " << t.ctr);
        ctx = rt::Ctx{};
        ctx.mtcrf(0xFF, t.cr);
        ctx.ctr = t.ctr;
        // Written with put because both paths need their own blr: the fall-through returns at
        // offset 8 and the branch lands on offset 12.
        put(kCode, {bc(t.bo, t.bi, 12), li(3, 1), kBlr, li(3, 2), kBlr});
        rt::interpret(ctx, kCode);
        EXPECT_EQ(ctx.gpr[3], t.taken ? 2u : 1u);
        EXPECT_EQ(ctx.ctr, t.ctrAfter);
    }
    // bclr with a condition: beqlr not taken goes on; taken returns. bcctr never decrements CTR.
    ctx = rt::Ctx{};
    ctx.ctr = 3;
    // The first beqlr falls through because EQ is clear. After the compare sets EQ, the bcctr with
    // BO 0, which wants it clear, is not taken and leaves CTR at 3. The second beqlr then returns
    // before li r3,6.
    run({bclr(12, 2), li(3, 5), cmpwi(0, 3, 5), bcctr(0, 2), bclr(12, 2), li(3, 6)});
    EXPECT_EQ(ctx.gpr[3], 5u);
    EXPECT_EQ(ctx.ctr, 3u);
}

TEST_F(InterpCalls, LoopCountsDown) {
    ctx.gpr[3] = 0;
    ctx.gpr[4] = 1000;
    // The bdnz jumps back one word to the addi: 1000 rounds of 3 give 3000, and the loop ends when
    // CTR reaches 0.
    run({mtctr(4), addi(3, 3, 3), bc(16, 0, -4)});
    EXPECT_EQ(ctx.gpr[3], 3000u);
    EXPECT_EQ(ctx.ctr, 0u);
}

// ---------------------------------------------------------------------------------------------------------------
// The interrupt poll

std::vector<uint32_t> s_pollR5;

// Notes r5, which the test programs use as a progress counter, so the list shows where in the
// program each poll happened. It raises the flag and schedules the event again for the next poll.
void onPollEvent() {
    s_pollR5.push_back(rt::curCtx().gpr[5]);
    rt::g_irqPending = 1;  // stays raised, so every poll enters the safepoint
    rt::schedule(8, 1);
}

TEST_F(Interp, PollsEvery1024InstructionsFromTheFirst) {
    s_pollR5.clear();
    rt::tbSetForTests(1000);
    // The handler table and the schedule are shared state, so the test takes its event out again
    // before checking.
    rt::g_eventHandlers[8] = onPollEvent;
    rt::schedule(8, 1);
    rt::g_irqPending = 1;
    // li r5,0, then 1499 times addi and bdnz: 3000 instructions, blr included.
    ctx.gpr[4] = 1499;
    // r5 counts the rounds. The first poll must come before the first instruction, so it sees the
    // r5 of 0 from the fresh context.
    run({mtctr(4), li(5, 0), addi(5, 5, 1), bc(16, 0, -4)});
    rt::unschedule(8);
    rt::g_eventHandlers[8] = nullptr;
    rt::g_irqPending = 0;
    rt::tbUseClock();
    // Instruction 0 is mtctr, 1 li, then addi at every even number: 511 of them ran before instruction 1024,
    // 1023 before instruction 2048.
    EXPECT_EQ(s_pollR5, (std::vector<uint32_t>{0, 511, 1023}));
    EXPECT_EQ(ctx.gpr[5], 1499u);
}

TEST_F(Interp, NoSafepointWithoutPendingWork) {
    s_pollR5.clear();
    rt::tbSetForTests(1000);
    rt::g_eventHandlers[8] = onPollEvent;
    rt::schedule(8, 1);
    // The event is scheduled and its handler installed, but without this flag the poll must not go
    // into the safepoint, so the handler does not run.
    rt::g_irqPending = 0;
    ctx.gpr[4] = 1499;
    run({mtctr(4), li(5, 0), addi(5, 5, 1), bc(16, 0, -4)});
    rt::unschedule(8);
    rt::g_eventHandlers[8] = nullptr;
    rt::tbUseClock();
    EXPECT_TRUE(s_pollR5.empty());
}

TEST_F(Interp, NestedRunPollsAtItsFirstInstruction) {
    s_pollR5.clear();
    rt::tbSetForTests(1000);
    rt::g_eventHandlers[8] = onPollEvent;
    rt::schedule(8, 1);
    rt::g_irqPending = 1;
    put(kData, {li(5, 77), kBlr});
    ctx.gpr[4] = kData;
    // Far fewer than 1024 instructions run, so a second poll can come only from the start of the
    // nested run. It sees the r5 = 1 set by the outer code, not yet the 77 that the nested
    // function loads.
    run({li(5, 1), mtctr(4), bcctr(20, 0, true)});
    rt::unschedule(8);
    rt::g_eventHandlers[8] = nullptr;
    rt::g_irqPending = 0;
    rt::tbUseClock();
    EXPECT_EQ(s_pollR5, (std::vector<uint32_t>{0, 1}));
}

// ---------------------------------------------------------------------------------------------------------------
// Traps, system instructions, illegal words and the log

TEST_F(Interp, TrapsLogAndGoOn) {
    // The left operand of both twi words. The immediate 0xFFFF is read as -1, so 5 is greater in a
    // signed comparison and the trap at offset 8 fires.
    ctx.gpr[3] = 5;
    ctx.lr = 0x80001234;
    testing::internal::CaptureStderr();
    // tw 31 always; twi 4 (equal) with 5 == 6 false; twi 8 (greater) with 5 > -1 true; sc does nothing.
    run({xForm(31, 31, 0, 0, 4), dForm(3, 4, 3, 6), dForm(3, 8, 3, 0xFFFF), 0x44000002, li(4, 1)});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("trap at 80010000 (lr=80001234)"));
    EXPECT_THAT(err, HasSubstr("trap at 80010008 (lr=80001234)"));
    // The twi at offset 4 compares 5 with 6 for equality; a trap whose condition fails must not be
    // logged.
    EXPECT_EQ(err.find("trap at 80010004"), std::string::npos);
    EXPECT_EQ(ctx.gpr[4], 1u);
}

TEST_F(Interp, IllegalWordsAreFatal) {
    const uint32_t words[] = {
        0x00000000, 0x04000000, 0x08000000, 0x14000000, 0x18000000, 0x24000000, 0x58000000, 0x78000000,
        0xE8000000, 0xF8000000,
        xForm(31, 3, 4, 5, 310),  // eciwx: not carried out
        xForm(31, 3, 4, 5, 1),    // group 31, unused
        xForm(19, 0, 0, 0, 1),    // group 19, unused
        aForm(59, 1, 2, 3, 0, 0), // group 59, unused
        xForm(63, 1, 0, 2, 1),    // group 63, unused
        xForm(4, 1, 0, 2, 1),     // group 4, unused
        xoForm(3, 4, 5, 75, 1),   // mulhw has no OE form
    };
    for (uint32_t w : words) {
        SCOPED_TRACE(w);
        // The message must name the illegal word's own address, kCode + 4 behind the nop, and the
        // function stored in lastEntry.
        char want[96];
        snprintf(want, sizeof want, "FATAL: illegal instruction %08X at %08X (fn 80003100)", w, kCode + 4);
        // The statement runs in a child process, because the interpreter ends the process on such
        // a word. What it does to ctx is not seen by the test itself.
        EXPECT_EXIT(
            {
                ctx.lastEntry = 0x80003100;
                run({kNop, w});
            },
            testing::ExitedWithCode(1), HasSubstr(want));
    }
    // rfi is a valid instruction but has its own fatal message, which reports srr0 instead of
    // returning to it.
    EXPECT_EXIT(
        {
            ctx.srr0 = 0x80005555;
            run({0x4C000064});
        },
        testing::ExitedWithCode(1), HasSubstr("FATAL: rfi at 80010000 outside the HLE'd context switch (srr0=80005555)"));
}

// In a process of its own, whose first entry it is: the exit status is the number of entry lines logged.
void countEntryLogs(rt::Ctx& ctx, const std::vector<uint32_t>& code) {
    // The same code is entered twice with different lr values, so each possible log line can be
    // recognised by its lr.
    for (size_t i = 0; i < code.size(); ++i) rt::wr32(kCode + 4 * i, code[i]);
    testing::internal::CaptureStderr();
    ctx.lr = 0x80001111;
    rt::interpret(ctx, kCode);
    ctx.lr = 0x80002222;
    rt::interpret(ctx, kCode);
    const std::string err = testing::internal::GetCapturedStderr();
    int n = 0;
    for (const char* lr : {"80001111", "80002222"}) {
        const std::string line = std::string("interpreting code at 80010000 (no recompiled function; lr ") + lr + ")";
        if (err.find(line) != std::string::npos) ++n;
    }
    // Captured output does not reach the real standard error, where the death test looks for its
    // pattern, so it is written out again.
    fputs(err.c_str(), stderr);
    // 9 stands apart from the counts 0 to 2: it means that the log held no bracket at all, so
    // nothing that looks like a log line was written.
    exit(err.find("[") == std::string::npos ? 9 : n);
}

TEST_F(Interp, FirstEntryIsLoggedOnce) {
    // The child inherits the environment; a variable set outside would make it log both entries.
    unsetenv("CVN_INTERP_LOG");
    EXPECT_EXIT(countEntryLogs(ctx, {kBlr}), testing::ExitedWithCode(1), "lr 80001111");
}

TEST_F(Interp, InterpLogLogsEveryEntry) {
    setenv("CVN_INTERP_LOG", "1", 1);
    // Now both entries are logged, so the child exits with 2 instead of 1. The pattern asks for
    // the second lr, which the default setting leaves out.
    EXPECT_EXIT(countEntryLogs(ctx, {kBlr}), testing::ExitedWithCode(2), "lr 80002222");
    unsetenv("CVN_INTERP_LOG");
}

// ---------------------------------------------------------------------------------------------------------------
// Floating point

struct FpCase {
    // One instruction on fixed registers. want0 goes against the first slot of f1; single says
    // whether the second slot receives the same value, as single-precision results do, or must
    // stay untouched.
    const char* what;
    uint32_t insn;   // frD = f1, frA = f2, frB = f3, frC = f4
    double a, b, c;
    double want0;    // compared by bit pattern
    bool single;     // ps1 gets the same value (else it keeps its marker)
};

// Put into the second slot of f1 beforehand; finding it unchanged proves that a double-precision
// instruction wrote the first slot alone.
constexpr double kMarker = 1234.5;
// Half the distance between 1.0 and the next single, so 1.0 + 2^-24 is an exact tie. Rounding to
// even gives 1.0 in single precision, while a double keeps the sum.
const double kTwoM24 = std::ldexp(1.0, -24);

// Some rules behind the rows: fsel picks c when a >= 0, so -0.0 picks c and a NaN, which fails the
// comparison, picks b. The integer conversions leave the result in the low word under a high word
// of FFF80000: -2.7 truncates to FFFFFFFE, 3e9 is held at 7FFFFFFF, and a NaN gives 80000000.
const FpCase kFpCases[] = {
    {"fadds ties to even", aForm(59, 1, 2, 3, 0, 21), 1.0, kTwoM24, 0, 1.0, true},
    {"fadd keeps the bit", aForm(63, 1, 2, 3, 0, 21), 1.0, kTwoM24, 0, 1.0 + kTwoM24, false},
    {"fsub", aForm(63, 1, 2, 3, 0, 20), 1.0, 0.25, 0, 0.75, false},
    {"fsubs", aForm(59, 1, 2, 3, 0, 20), 1.0, 0.1, 0, double(float(1.0 - 0.1)), true},
    {"fmul", aForm(63, 1, 2, 0, 4, 25), 3.0, 0, 0.1, 3.0 * 0.1, false},
    {"fmuls", aForm(59, 1, 2, 0, 4, 25), 3.0, 0, 0.1, double(float(3.0 * 0.1)), true},
    {"fdiv", aForm(63, 1, 2, 3, 0, 18), 1.0, 3.0, 0, 1.0 / 3.0, false},
    {"fdivs", aForm(59, 1, 2, 3, 0, 18), 1.0, 3.0, 0, double(float(1.0 / 3.0)), true},
    {"fdiv by zero", aForm(63, 1, 2, 3, 0, 18), -1.0, 0.0, 0, -kInf, false},
    // a*c + b with one rounding: 1 + 2^-30 times itself, minus 1, keeps the 2^-60 term.
    {"fmadd fused", aForm(63, 1, 2, 3, 4, 29), 1.0 + std::ldexp(1.0, -30), -1.0, 1.0 + std::ldexp(1.0, -30),
     std::ldexp(1.0, -29) + std::ldexp(1.0, -60), false},
    {"fmsub", aForm(63, 1, 2, 3, 4, 28), 2.0, 1.0, 3.0, 5.0, false},
    {"fnmadd", aForm(63, 1, 2, 3, 4, 31), 2.0, 1.0, 3.0, -7.0, false},
    {"fnmsub", aForm(63, 1, 2, 3, 4, 30), 2.0, 1.0, 3.0, -5.0, false},
    // single(fma): 1 + 2^-24 + 2^-48 rounds up to 1 + 2^-23; rounding the product first would give 1.0.
    {"fmadds rounds once", aForm(59, 1, 2, 3, 4, 29), 1.0 + kTwoM24, -kTwoM24, 1.0 + kTwoM24,
     1.0 + std::ldexp(1.0, -23), true},
    {"fmsubs", aForm(59, 1, 2, 3, 4, 28), 2.0, 1.0, 3.0, 5.0, true},
    {"fnmadds", aForm(59, 1, 2, 3, 4, 31), 2.0, 1.0, 3.0, -7.0, true},
    {"fnmsubs", aForm(59, 1, 2, 3, 4, 30), 2.0, 1.0, 3.0, -5.0, true},
    {"frsp", xForm(63, 1, 0, 3, 12), 0, 0.1, 0, double(0.1f), true},
    {"frsp of a single denormal", xForm(63, 1, 0, 3, 12), 0, std::ldexp(1.5, -140), 0, std::ldexp(1.5, -140), true},
    {"fsqrt", aForm(63, 1, 0, 3, 0, 22), 0, 2.0, 0, std::sqrt(2.0), false},
    {"fsqrts", aForm(59, 1, 0, 3, 0, 22), 0, 2.0, 0, double(float(std::sqrt(2.0))), true},
    {"fsel -0 picks c", aForm(63, 1, 2, 3, 4, 23), -0.0, 1.0, 2.0, 2.0, false},
    {"fsel negative picks b", aForm(63, 1, 2, 3, 4, 23), -1e-300, 1.0, 2.0, 1.0, false},
    {"fsel NaN picks b", aForm(63, 1, 2, 3, 4, 23), kNan, 1.0, 2.0, 1.0, false},
    {"fmr", xForm(63, 1, 0, 3, 72), 0, -2.5, 0, -2.5, false},
    {"fneg", xForm(63, 1, 0, 3, 40), 0, 2.5, 0, -2.5, false},
    {"fneg of -0", xForm(63, 1, 0, 3, 40), 0, -0.0, 0, 0.0, false},
    {"fabs", xForm(63, 1, 0, 3, 264), 0, -2.5, 0, 2.5, false},
    {"fnabs", xForm(63, 1, 0, 3, 136), 0, 2.5, 0, -2.5, false},
    {"fres", aForm(59, 1, 0, 3, 0, 24), 0, 3.0, 0, double(float(1.0 / 3.0)), true},
    {"fres of 0", aForm(59, 1, 0, 3, 0, 24), 0, 0.0, 0, kInf, true},
    {"frsqrte stays double", aForm(63, 1, 0, 3, 0, 26), 0, 3.0, 0, 1.0 / std::sqrt(3.0), false},
    {"frsqrte of -0", aForm(63, 1, 0, 3, 0, 26), 0, -0.0, 0, -kInf, false},
    {"fctiwz 2.7", xForm(63, 1, 0, 3, 15), 0, 2.7, 0, fromBits(0xFFF8000000000002ull), false},
    {"fctiwz -2.7", xForm(63, 1, 0, 3, 15), 0, -2.7, 0, fromBits(0xFFF80000FFFFFFFEull), false},
    {"fctiw 2.5 nearest even", xForm(63, 1, 0, 3, 14), 0, 2.5, 0, fromBits(0xFFF8000000000002ull), false},
    {"fctiw 3e9 saturates", xForm(63, 1, 0, 3, 14), 0, 3e9, 0, fromBits(0xFFF800007FFFFFFFull), false},
    {"fctiw NaN", xForm(63, 1, 0, 3, 14), 0, kNan, 0, fromBits(0xFFF8000080000000ull), false},
};

TEST_F(Interp, ScalarFloatingPoint) {
    for (const FpCase& t : kFpCases) {
        SCOPED_TRACE(t.what);
        ctx = rt::Ctx{};
        // The array index is the register number, so a, b and c go into f2, f3 and f4 as the
        // instruction words expect.
        ctx.ps0[2] = t.a;
        ctx.ps0[3] = t.b;
        ctx.ps0[4] = t.c;
        ctx.ps1[1] = kMarker;
        ctx.fpscr = 0x80000000;  // FX, which a record form would copy; these are not record forms
        run({t.insn});
        // Compared as bits, which tells fneg of -0.0 giving 0.0 from a result left at -0.0.
        EXPECT_EQ(bitsOf(ctx.ps0[1]), bitsOf(t.want0)) << ctx.ps0[1] << " want " << t.want0;
        EXPECT_EQ(bitsOf(ctx.ps1[1]), bitsOf(t.single ? t.want0 : kMarker));
        EXPECT_EQ(ctx.fpscr, 0x80000000u);
        EXPECT_EQ(ctx.cr[1], 0);
    }
    // frsqrte of a negative number is a NaN; the result of a NaN test is not a bit pattern.
    ctx.ps0[3] = -1.0;
    run({aForm(63, 1, 0, 3, 0, 26)});
    EXPECT_TRUE(std::isnan(ctx.ps0[1]));
}

TEST_F(Interp, FctiwFollowsTheRoundingField) {
    struct Case {
        uint32_t rn;
        double x;
        uint32_t want;
    };
    // RN 0 is nearest with ties to even (2.5 to 2, 3.5 to 4), 1 towards zero, 2 up (2.5 to 3) and
    // 3 down (-0.5 to -1).
    const Case cases[] = {{0, 2.5, 2}, {0, 3.5, 4}, {1, -2.7, 0xFFFFFFFE}, {2, 2.5, 3}, {2, -2.5, 0xFFFFFFFE},
                          {3, -0.5, 0xFFFFFFFF}, {3, 2.5, 2}};
    for (const Case& t : cases) {
        SCOPED_TRACE(testing::Message() << "rn " << t.rn << " x " << t.x);
        ctx = rt::Ctx{};
        ctx.ps0[3] = t.x;
        ctx.gpr[4] = kData;
        // mtfsfi 7,rn; fctiw f1,f3; stfiwx f1,0,r4; fctiwz f2,f3; the arithmetic in between still rounds to nearest
        run({xForm(63, 7 << 2, 0, t.rn << 1, 134), xForm(63, 1, 0, 3, 14), xForm(31, 1, 0, 4, 983),
             xForm(63, 2, 0, 3, 15), aForm(59, 5, 6, 7, 0, 21)});
        EXPECT_EQ(rt::rd32(kData), t.want);
        // fctiwz ignores RN: its low word must be the truncated value in each case.
        EXPECT_EQ(uint32_t(bitsOf(ctx.ps0[2])), uint32_t(int32_t(std::trunc(t.x))));
        EXPECT_EQ(ctx.fpscr & 3, t.rn);
    }
    ctx = rt::Ctx{};
    ctx.ps0[6] = 1.0;
    ctx.ps0[7] = kTwoM24;
    // With RN set to round up, 1.0 + 2^-24 would become 1 + 2^-23 if the addition followed it. The
    // result stays at the nearest value, 1.0.
    run({xForm(63, 7 << 2, 0, 2 << 1, 134), aForm(59, 5, 6, 7, 0, 21)});
    EXPECT_EQ(ctx.ps0[5], 1.0) << "RN changes only the conversion";
}

TEST_F(Interp, FpscrMovesAndCompares) {
    struct Case {
        const char* what;
        // The code under test, with FPSCR before and after and the whole CR after it. A compare
        // puts its result into one CR field and into the four FPSCR bits 0x8000 to 0x1000 (less,
        // greater, equal, unordered), replacing what they held and leaving the other bits alone.
        std::vector<uint32_t> code;
        uint32_t fpscrIn;
        uint32_t fpscrOut;
        uint32_t crOut;
    };
    // f2 = 1.0, f3 = 2.0, f4 = NaN, f5 holds the word 0x12345678 in its low half.
    const Case cases[] = {
        {"fcmpu less", {xForm(63, 3 << 2, 2, 3, 0)}, 0xF0000000, 0xF0008000, 0x00080000},
        {"fcmpu greater", {xForm(63, 1 << 2, 3, 2, 0)}, 0, 0x4000, 0x04000000},
        {"fcmpu equal", {xForm(63, 7 << 2, 2, 2, 0)}, 0x0000F000, 0x2000, 0x00000002},
        {"fcmpo unordered", {xForm(63, 0, 2, 4, 32)}, 0, 0x1000, 0x10000000},
        {"mtfsfi 7,3", {xForm(63, 7 << 2, 0, 3 << 1, 134)}, 0xFFFFFFF0, 0xFFFFFFF3, 0},
        {"mtfsfi 0,9", {xForm(63, 0, 0, 9 << 1, 134)}, 0x0FFFFFFF, 0x9FFFFFFF, 0},
        {"mtfsf 0xFF", {xForm(63, 0, 0, 5, 711) | 0xFF << 17}, 0xFFFFFFFF, 0x12345678, 0},
        {"mtfsf 0x81", {xForm(63, 0, 0, 5, 711) | 0x81 << 17}, 0xFFFFFFFF, 0x1FFFFFF8, 0},
        {"mtfsb1 31", {xForm(63, 31, 0, 0, 38)}, 0, 1, 0},
        {"mtfsb0 0", {xForm(63, 0, 0, 0, 70)}, 0xFFFFFFFF, 0x7FFFFFFF, 0},
        {"mcrfs 2,7 keeps FPSCR", {xForm(63, 2 << 2, 7 << 2, 0, 64)}, 0x0000000A, 0x0000000A, 0x00A00000},
        {"fadd. copies FX..OX", {aForm(63, 1, 2, 3, 0, 21, 1)}, 0xA0000000, 0xA0000000, 0x0A000000},
        {"fmr. copies too", {xForm(63, 1, 0, 3, 72, 1)}, 0x50000000, 0x50000000, 0x05000000},
        {"mffs. copies too", {xForm(63, 1, 0, 0, 583, 1)}, 0x30000000, 0x30000000, 0x03000000},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.what);
        ctx = rt::Ctx{};
        ctx.xerSo = 1;  // never part of a floating-point compare
        ctx.ps0[2] = 1.0;
        ctx.ps0[3] = 2.0;
        ctx.ps0[4] = kNan;
        // mtfsf takes the low word of f5. Its mask picks nibbles, so 0x81 takes over the first and
        // the last: 0xFFFFFFFF becomes 0x1FFFFFF8.
        ctx.ps0[5] = fromBits(0xFFF8000012345678ull);
        ctx.fpscr = t.fpscrIn;
        run(t.code);
        EXPECT_EQ(ctx.fpscr, t.fpscrOut);
        EXPECT_EQ(ctx.getcr(), t.crOut);
    }
    ctx = rt::Ctx{};
    ctx.fpscr = 0x00000003;
    ctx.ps1[1] = kMarker;
    // mffs delivers FPSCR in the low word under a high word of FFF80000 and leaves the second slot
    // alone.
    run({xForm(63, 1, 0, 0, 583)});
    EXPECT_EQ(bitsOf(ctx.ps0[1]), 0xFFF8000000000003ull);
    EXPECT_EQ(ctx.ps1[1], kMarker);
}

TEST_F(Interp, FloatLoadsAndStores) {
    // The words overlap on purpose: the double at offset 4 is 3FF00000 00000000, which is 1.0, and
    // the one at 8 is 00000000 C0000000.
    put(kData, {0x00000001, 0x3FF00000, 0x00000000, 0xC0000000});
    ctx.gpr[4] = kData;
    ctx.gpr[5] = 8;
    ctx.ps1[2] = kMarker;
    ctx.ps1[4] = kMarker;
    run({dForm(48, 1, 4, 0), dForm(50, 2, 4, 4), xForm(31, 3, 4, 5, 535), xForm(31, 4, 4, 5, 599)});
    EXPECT_EQ(ctx.ps0[1], std::ldexp(1.0, -149)) << "lfs of the smallest denormal";
    EXPECT_EQ(ctx.ps1[1], std::ldexp(1.0, -149)) << "lfs writes both slots";
    EXPECT_EQ(ctx.ps0[2], 1.0);
    EXPECT_EQ(ctx.ps1[2], kMarker) << "lfd leaves the second slot";
    EXPECT_EQ(ctx.ps0[3], 0.0);
    EXPECT_EQ(bitsOf(ctx.ps0[4]), 0x00000000C0000000ull);
    EXPECT_EQ(ctx.ps1[4], kMarker);

    // The update forms.
    ctx = rt::Ctx{};
    ctx.gpr[4] = kData;
    ctx.gpr[5] = 4;
    // r4 moves with each load: +4, +8, back by 8 to 0, and +4 again. The word 3FF00000 read as a
    // single is 1.875, while as the high half of a double it is 1.0.
    run({dForm(49, 1, 4, 4), xForm(31, 2, 4, 5, 567), dForm(51, 3, 4, 0xFFF8), xForm(31, 6, 4, 5, 631)});
    EXPECT_EQ(ctx.ps0[1], 1.875) << "lfsu";
    EXPECT_EQ(ctx.ps0[2], 0.0) << "lfsux";
    EXPECT_EQ(bitsOf(ctx.ps0[3]), 0x000000013FF00000ull) << "lfdu";
    EXPECT_EQ(ctx.ps0[6], 1.0) << "lfdux";
    EXPECT_EQ(ctx.gpr[4], kData + 4);

    // The stores, each to its own place.
    memset(rt::g_base + kData + 0x40, 0xEE, 0x60);
    ctx = rt::Ctx{};
    ctx.gpr[4] = kData + 0x40;
    ctx.gpr[5] = 0x10;
    ctx.gpr[6] = 0x18;
    ctx.gpr[7] = 0x14;
    ctx.ps0[1] = 1.5;
    ctx.ps0[2] = fromBits(0x0123456789ABCDEFull);
    // The first five stores use the unchanged base at 0x40: offsets 0x40, 0x48, 0x50, 0x58 and
    // 0x54. The update forms then move it to 0x60, 0x68, 0x78 and 0x88, the final r4. stfiwx
    // writes the low word of f2 as it is, without conversion.
    run({dForm(52, 1, 4, 0), dForm(54, 2, 4, 8), xForm(31, 1, 4, 5, 663), xForm(31, 2, 4, 6, 727),
         xForm(31, 2, 4, 7, 983), dForm(53, 1, 4, 0x20), dForm(55, 2, 4, 8), xForm(31, 1, 4, 5, 695),
         xForm(31, 2, 4, 5, 759)});
    EXPECT_EQ(rt::rd32(kData + 0x40), 0x3FC00000u) << "stfs";
    // A single store writes four bytes; the fill pattern behind it must survive.
    EXPECT_EQ(rt::rd32(kData + 0x44), 0xEEEEEEEEu);
    EXPECT_EQ(rt::rd64(kData + 0x48), 0x0123456789ABCDEFull) << "stfd";
    EXPECT_EQ(rt::rd32(kData + 0x50), 0x3FC00000u) << "stfsx";
    EXPECT_EQ(rt::rd32(kData + 0x54), 0x89ABCDEFu) << "stfiwx";
    EXPECT_EQ(rt::rd64(kData + 0x58), 0x0123456789ABCDEFull) << "stfdx";
    EXPECT_EQ(rt::rd32(kData + 0x60), 0x3FC00000u) << "stfsu";
    EXPECT_EQ(rt::rd64(kData + 0x68), 0x0123456789ABCDEFull) << "stfdu";
    EXPECT_EQ(rt::rd32(kData + 0x78), 0x3FC00000u) << "stfsux";
    EXPECT_EQ(rt::rd64(kData + 0x88), 0x0123456789ABCDEFull) << "stfdux";
    EXPECT_EQ(ctx.gpr[4], kData + 0x88);
}

// ---------------------------------------------------------------------------------------------------------------
// Paired singles

struct PsCase {
    // want0 and want1 are the two slots of f1 after the instruction, compared as bits.
    const char* what;
    uint32_t insn;  // frD = f1, frA = f2, frB = f3, frC = f4
    double want0, want1;
};

// f2 = (1.5, -2.0), f3 = (0.25, 3.0), f4 = (4.0, 0.1)
const PsCase kPsCases[] = {
    {"ps_add", aForm(4, 1, 2, 3, 0, 21), 1.75, 1.0},
    {"ps_sub", aForm(4, 1, 2, 3, 0, 20), 1.25, -5.0},
    {"ps_mul", aForm(4, 1, 2, 0, 4, 25), 6.0, double(float(-2.0 * 0.1))},
    {"ps_div", aForm(4, 1, 2, 3, 0, 18), 6.0, double(float(-2.0 / 3.0))},
    {"ps_madd", aForm(4, 1, 2, 3, 4, 29), 6.25, double(float(std::fma(-2.0, 0.1, 3.0)))},
    {"ps_msub", aForm(4, 1, 2, 3, 4, 28), 5.75, double(float(std::fma(-2.0, 0.1, -3.0)))},
    {"ps_nmadd", aForm(4, 1, 2, 3, 4, 31), -6.25, -double(float(std::fma(-2.0, 0.1, 3.0)))},
    {"ps_nmsub", aForm(4, 1, 2, 3, 4, 30), -5.75, -double(float(std::fma(-2.0, 0.1, -3.0)))},
    {"ps_muls0", aForm(4, 1, 2, 0, 4, 12), 6.0, -8.0},
    {"ps_muls1", aForm(4, 1, 2, 0, 4, 13), double(float(1.5 * 0.1)), double(float(-2.0 * 0.1))},
    {"ps_madds0", aForm(4, 1, 2, 3, 4, 14), 6.25, -5.0},
    {"ps_madds1", aForm(4, 1, 2, 3, 4, 15), double(float(std::fma(1.5, 0.1, 0.25))),
     double(float(std::fma(-2.0, 0.1, 3.0)))},
    {"ps_sum0", aForm(4, 1, 2, 3, 4, 10), 4.5, double(0.1)},
    {"ps_sum1", aForm(4, 1, 2, 3, 4, 11), 4.0, 4.5},
    {"ps_sel", aForm(4, 1, 2, 3, 4, 23), 4.0, 3.0},
    {"ps_res", aForm(4, 1, 0, 3, 0, 24), 4.0, double(float(1.0 / 3.0))},
    {"ps_rsqrte", aForm(4, 1, 0, 3, 0, 26), 2.0, double(float(1.0 / std::sqrt(3.0)))},
    {"ps_merge00", xForm(4, 1, 2, 3, 528), 1.5, 0.25},
    {"ps_merge01", xForm(4, 1, 2, 3, 560), 1.5, 3.0},
    {"ps_merge10", xForm(4, 1, 2, 3, 592), -2.0, 0.25},
    {"ps_merge11", xForm(4, 1, 2, 3, 624), -2.0, 3.0},
    {"ps_mr", xForm(4, 1, 0, 2, 72), 1.5, -2.0},
    {"ps_neg", xForm(4, 1, 0, 2, 40), -1.5, 2.0},
    {"ps_abs", xForm(4, 1, 0, 2, 264), 1.5, 2.0},
    {"ps_nabs", xForm(4, 1, 0, 2, 136), -1.5, -2.0},
};

TEST_F(Interp, PairedSingleArithmetic) {
    for (const PsCase& t : kPsCases) {
        // The crossed forms are the easy ones to get wrong. ps_sum0 gives (a0 + b1, c1) = (1.5 +
        // 3.0, 0.1), and the copied 0.1 is not rounded to single; ps_sum1 gives (c0, a0 + b1).
        // ps_madds0 uses c0 in both slots: 1.5 * 4 + 0.25 = 6.25 and -2 * 4 + 3 = -5. ps_sel
        // decides per slot, so it takes c0 and b1.
        SCOPED_TRACE(t.what);
        ctx = rt::Ctx{};
        ctx.ps0[2] = 1.5, ctx.ps1[2] = -2.0;
        ctx.ps0[3] = 0.25, ctx.ps1[3] = 3.0;
        ctx.ps0[4] = 4.0, ctx.ps1[4] = 0.1;
        // Set so that a wrongly copied FPSCR nibble would show in cr1; these are not record forms.
        ctx.fpscr = 0xF0000000;
        run({t.insn});
        EXPECT_EQ(bitsOf(ctx.ps0[1]), bitsOf(t.want0)) << ctx.ps0[1] << " want " << t.want0;
        EXPECT_EQ(bitsOf(ctx.ps1[1]), bitsOf(t.want1)) << ctx.ps1[1] << " want " << t.want1;
        EXPECT_EQ(ctx.cr[1], 0);
    }
}

TEST_F(Interp, PairedSinglesReadAllSourcesFirst) {
    ctx.ps0[1] = 1.0, ctx.ps1[1] = 2.0;
    // If the first slot were written before the second was computed, both would end as 2.0.
    run({xForm(4, 1, 1, 1, 592)});  // ps_merge10 f1,f1,f1 swaps
    EXPECT_EQ(ctx.ps0[1], 2.0);
    EXPECT_EQ(ctx.ps1[1], 1.0);
    ctx.ps0[1] = 1.0, ctx.ps1[1] = 2.0, ctx.ps1[3] = 5.0;
    // f1 is a source twice and also the destination: 1.0 + 5.0 goes into the first slot, and the
    // second keeps its own old value, 2.0, as c1.
    run({aForm(4, 1, 1, 3, 1, 10)});  // ps_sum0 f1,f1,f1,f3: d0 = a0 + b1, d1 = c1
    EXPECT_EQ(ctx.ps0[1], 6.0);
    EXPECT_EQ(ctx.ps1[1], 2.0);
}

TEST_F(Interp, PairedSingleComparesAndRecordForms) {
    ctx.ps0[2] = 1.0, ctx.ps1[2] = kNan;
    ctx.ps0[3] = 2.0, ctx.ps1[3] = 0.0;
    // Summary overflow must not enter the result: the less-than below is 8, not 9.
    ctx.xerSo = 1;
    run({xForm(4, 2 << 2, 2, 3, 0)});  // ps_cmpu0 cr2
    EXPECT_EQ(ctx.cr[2], 8);
    EXPECT_EQ(ctx.fpscr, 0x8000u);
    // The second slots are NaN and 0.0, so the result is unordered, 1, and the same bit in FPSCR
    // replaces the less-than bit of the previous compare.
    run({xForm(4, 3 << 2, 2, 3, 96)});  // ps_cmpo1 cr3: NaN
    EXPECT_EQ(ctx.cr[3], 1);
    EXPECT_EQ(ctx.fpscr, 0x1000u);
    run({xForm(4, 4 << 2, 3, 2, 32), xForm(4, 5 << 2, 3, 3, 64)});  // ps_cmpo0 cr4 greater; ps_cmpu1 cr5 equal
    EXPECT_EQ(ctx.cr[4], 4);
    EXPECT_EQ(ctx.cr[5], 2);

    // The record forms of the arithmetic and the merges copy FPSCR's top nibble; those of the moves do not.
    struct Case {
        uint32_t insn;
        uint8_t cr1;
    };
    const Case cases[] = {
        {aForm(4, 1, 2, 3, 0, 21, 1), 0xA},  {xForm(4, 1, 2, 3, 528, 1), 0xA}, {aForm(4, 1, 2, 3, 4, 10, 1), 0xA},
        {aForm(4, 1, 2, 0, 4, 12, 1), 0xA},  {xForm(4, 1, 0, 3, 40, 1), 0},    {xForm(4, 1, 0, 3, 72, 1), 0},
        {xForm(4, 1, 0, 3, 136, 1), 0},      {xForm(4, 1, 0, 3, 264, 1), 0},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.insn);
        ctx.cr[1] = 0;
        // A top nibble of 0xA makes a copy into cr1 unmistakable, since cr1 is cleared just
        // before.
        ctx.fpscr = 0xA0000000;
        run({t.insn});
        EXPECT_EQ(ctx.cr[1], t.cr1);
    }
}

TEST_F(Interp, QuantizedLoadsAndStores) {
    // The first two words are the singles 1.5 and 2.5. The third starts with the bytes FF 7F,
    // which read as -1 and 127 in signed bytes and as -129 in a signed halfword.
    put(kData, {0x3FC00000, 0x40200000, 0xFF7F0000, 0x12345678});
    ctx.gpr[4] = kData;
    ctx.gpr[5] = 8;
    ctx.gqr[0] = 0;
    ctx.gqr[1] = 0x00030000;           // load type 3: still floats
    ctx.gqr[2] = 0x00060000;           // load type 6 (s8), scale 0
    ctx.gqr[3] = 0x02070000;           // load type 7 (s16), scale 2: divided by 4
    // The last argument names the GQR that sets type and scale, and the one before it is W, which
    // loads a single element. Through GQR3 the halfword -129 is divided by 4, giving -32.25.
    run({psq(56, 1, 4, 0, false, 0), psq(56, 2, 4, 0, true, 1), psq(56, 3, 4, 8, false, 2),
         psqx(6, 6, 4, 5, false, 3)});
    EXPECT_EQ(ctx.ps0[1], 1.5);
    EXPECT_EQ(ctx.ps1[1], 2.5);
    EXPECT_EQ(ctx.ps0[2], 1.5);
    EXPECT_EQ(ctx.ps1[2], 1.0) << "W loads 1.0 into the second slot";
    EXPECT_EQ(ctx.ps0[3], -1.0);
    EXPECT_EQ(ctx.ps1[3], 127.0);
    EXPECT_EQ(ctx.ps0[6], double(int16_t(0xFF7F)) / 4);
    EXPECT_EQ(ctx.ps1[6], 0.0);

    // The update and indexed-update forms move rA to the address.
    ctx.gpr[4] = kData;
    // The first load moves r4 to +4, and the second adds r5 = 8 to that and reads offset 12, so r4
    // ends at kData + 12.
    run({psq(57, 7, 4, 4, false, 0), psqx(38, 8, 4, 5, true, 0)});
    EXPECT_EQ(ctx.ps0[7], 2.5);
    EXPECT_EQ(ctx.ps0[8], rt::s2d(0x12345678));
    EXPECT_EQ(ctx.ps1[8], 1.0);
    EXPECT_EQ(ctx.gpr[4], kData + 12);

    // Stores: u8 and s16 clamp and truncate, W stores one element, float types go through the store-single rule.
    memset(rt::g_base + kData + 0x20, 0xEE, 0x30);
    ctx = rt::Ctx{};
    ctx.gpr[4] = kData;
    ctx.gpr[5] = 0x24;
    ctx.gpr[7] = 0x10;
    ctx.gqr[4] = 0x00000004;
    ctx.gqr[5] = 0x00000007;
    ctx.gqr[6] = 0x00030000;  // a load type does not make a store quantized
    ctx.ps0[1] = 300.0, ctx.ps1[1] = -3.0;
    ctx.ps0[2] = 2.9, ctx.ps1[2] = 7.0;
    ctx.ps0[3] = kNan, ctx.ps1[3] = 1.0;
    ctx.ps0[6] = 1.5, ctx.ps1[6] = 2.5;
    // As unsigned bytes 300.0 is held at FF and -3.0 at 00; 2.9 is cut to 02 and, with W set, the
    // byte after it keeps its EE. As signed halfwords NaN becomes 8000 and 1.0 becomes 0001. The
    // two float stores use update forms, moving r4 to +0x30 and then to +0x40.
    run({psq(60, 1, 4, 0x20, false, 4), psq(60, 2, 4, 0x22, true, 4), psqx(7, 3, 4, 5, false, 5),
         psq(61, 6, 4, 0x30, false, 6), psqx(39, 6, 4, 7, true, 6)});
    EXPECT_EQ(rt::rd32(kData + 0x20), 0xFF0002EEu);
    EXPECT_EQ(rt::rd32(kData + 0x24), 0x80000001u);
    EXPECT_EQ(rt::rd32(kData + 0x30), 0x3FC00000u);
    EXPECT_EQ(rt::rd32(kData + 0x34), 0x40200000u);
    EXPECT_EQ(rt::rd32(kData + 0x40), 0x3FC00000u);
    EXPECT_EQ(rt::rd32(kData + 0x44), 0xEEEEEEEEu) << "W stores only the first element";
    EXPECT_EQ(ctx.gpr[4], kData + 0x40);
}

}  // namespace
