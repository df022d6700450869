// The interpreter against references it shares no code with: our guest programs and seeded random instruction
// sequences run under qemu-ppc -cpu 750cl give the same result words as in our interpreter, and the decoder's
// disassembly of every fixture word equals binutils' (objdump -M 750cl,raw).
#include "rt/cpu.h"
#include "rt/interp_decode.h"
#include "rt/interpreter.h"
#include "rt/memory.h"
#include "rt/threads.h"
#include "tests/rt/interp_asm.h"
#include "tests/rt/interp_guest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace ppc;
using namespace guestelf;

// The fixture directory and both tool paths are compiled in as build macros. A tool path may be
// empty: haveTool then answers false and the tests that need the tool skip.
const std::string s_guestDir = CVN_GUEST_DIR;
const std::string s_qemu = CVN_QEMU_PPC;
const std::string s_objdump = CVN_GUEST_OBJDUMP;

constexpr uint32_t kOut = 0x81000000;  // where the interpreter's run(out) writes; clear of every program
// Initial r1 for guest code. The stack grows down from here and the result words grow up from
// kOut, 1 MiB higher, so the two move apart.
constexpr uint32_t kStack = 0x80F00000;

// X_OK asks whether this process may execute the file, so a path that exists without execute
// permission counts as absent too.
bool haveTool(const std::string& path) { return !path.empty() && access(path.c_str(), X_OK) == 0; }

// Runs run(out) (or any function) in the interpreter and returns the words it reports in r3.
std::vector<uint32_t> interpretRun(uint32_t fn, uint32_t maxWords) {
    // curCtx gives a reference, so assigning a fresh Ctx resets the current context in place and
    // no register value leaks in from an earlier run. r3 carries the buffer address in and the
    // word count out.
    rt::Ctx& ctx = rt::curCtx();
    ctx = rt::Ctx{};
    ctx.gpr[1] = kStack;
    ctx.gpr[3] = kOut;
    rt::interpret(ctx, fn);
    // The count comes from guest code, so it is capped: an r3 of 0xFFFFFFFF yields maxWords words
    // instead of a 16 GiB vector.
    std::vector<uint32_t> out(std::min(ctx.gpr[3], maxWords));
    for (size_t i = 0; i < out.size(); ++i) out[i] = rt::rd32(kOut + 4 * uint32_t(i));
    return out;
}

// The comparison is on bits, so 0.0 and -0.0 count as different although == on doubles calls them
// equal. Each double arrives as two words, the high one first.
bool sameDouble(uint32_t hiA, uint32_t loA, uint32_t hiB, uint32_t loB) {
    const double a = std::bit_cast<double>(uint64_t(hiA) << 32 | loA);
    const double b = std::bit_cast<double>(uint64_t(hiB) << 32 | loB);
    // The host's default NaN and the 750's differ in sign and payload: any NaN stands for a NaN.
    return (hiA == hiB && loA == loB) || (std::isnan(a) && std::isnan(b));
}

class InterpGuest : public ::testing::Test {
protected:
    // A fatal assertion here keeps the test body from running, so no test works on guest memory
    // that failed to initialise. Clearing g_irqPending drops interrupt work left by an earlier
    // test, which would send the interpreter into its safepoint.
    void SetUp() override {
        ASSERT_TRUE(rt::memInit());
        rt::g_irqPending = 0;
    }
};

// Interpreter and qemu-ppc, word for word; fpRecords marks programs whose records are (double, cr, fpcc).
void compareWithQemu(const std::string& name, bool fpRecords) {
    const std::string elfPath = s_guestDir + "/" + name + ".elf";
    auto elf = readElf(elfPath);
    ASSERT_TRUE(elf) << elfPath;
    // Checked before the lookup with [] below, which would otherwise insert a missing symbol with
    // address 0 and start the run there.
    ASSERT_TRUE(elf->symbols.count("run"));
    // qemu gets the same file that is loaded for the interpreter below. Its standard output is the
    // reference, so a non-zero exit status ends the test before a partial output is compared.
    Process q = spawn({s_qemu, "-cpu", "750cl", elfPath});
    ASSERT_TRUE(q.started);
    ASSERT_EQ(q.status, 0);
    const std::vector<uint32_t> want = wordsOf(q.out);
    ASSERT_TRUE(loadIntoGuest(*elf));
    const std::vector<uint32_t> got = interpretRun(elf->symbols["run"], 0x80000);
    // The lengths must agree before the loop starts, because it indexes want with positions taken
    // from got.
    ASSERT_EQ(got.size(), want.size());
    int shown = 0;
    for (size_t i = 0; i < got.size() && shown < 20; ++i) {
        // A floating-point record is four words: a double in words 0 and 1, then cr and fpcc. The
        // double is compared as a pair so that NaNs can match; the extra ++i steps over its low
        // word. At i = 8 the pair 8 and 9 is compared and the loop goes on at 10 and 11, which are
        // compared as plain words.
        if (fpRecords && i % 4 == 0) {
            if (!sameDouble(got[i], got[i + 1], want[i], want[i + 1])) {
                ADD_FAILURE() << name << " record " << i / 4 << ": interpreter " << std::hex << got[i] << "_"
                              << got[i + 1] << ", qemu " << want[i] << "_" << want[i + 1];
                ++shown;
            }
            ++i;
            continue;
        }
        if (got[i] != want[i]) {
            // Integer records are three words long, so word 7 belongs to record 2 there and to
            // record 1 in a floating-point program. std::hex comes after the indices, which
            // therefore print in decimal.
            ADD_FAILURE() << name << " word " << i << " (record " << i / (fpRecords ? 4 : 3) << "): interpreter "
                          << std::hex << got[i] << ", qemu " << want[i];
            ++shown;
        }
    }
}

TEST_F(InterpGuest, IntegerAndMemoryProgramMatchesQemu) {
    if (!haveTool(s_qemu)) GTEST_SKIP() << "qemu-ppc is not installed";
    compareWithQemu("interp_int", false);
}

TEST_F(InterpGuest, FloatingPointProgramMatchesQemu) {
    if (!haveTool(s_qemu)) GTEST_SKIP() << "qemu-ppc is not installed";
    compareWithQemu("interp_fp", true);
}

// The paired-single program cannot run under qemu (no paired singles there): its answer is known by hand.
TEST_F(InterpGuest, PairedSingleProgramGivesItsAnswer) {
    auto elf = readElf(s_guestDir + "/paired.elf");
    ASSERT_TRUE(elf);
    ASSERT_TRUE(loadIntoGuest(*elf));
    rt::Ctx& ctx = rt::curCtx();
    ctx = rt::Ctx{};
    ctx.gpr[1] = kStack;
    // at() throws on a missing symbol, which googletest reports as a failure; no run starts at a
    // made-up address.
    rt::interpret(ctx, elf->symbols.at("main"));
    EXPECT_EQ(ctx.gpr[3], 20u);
    // A pair is two singles, 8 bytes, so offset 16 is the third pair and offset 24 the fourth.
    // 0x41100000 is 9.0f and 0x41780000 is 15.5f.
    const uint32_t pairs = elf->symbols.at("s_pairs");
    // a*b + (a+b) = (9.0, 15.5), then swapped.
    EXPECT_EQ(rt::rd32(pairs + 16), 0x41100000u);
    EXPECT_EQ(rt::rd32(pairs + 20), 0x41780000u);
    EXPECT_EQ(rt::rd32(pairs + 24), 0x41780000u);
    EXPECT_EQ(rt::rd32(pairs + 28), 0x41100000u);
}

// ---------------------------------------------------------------------------------------------------------------
// Random instruction sequences: each block loads its registers from a table, runs random instructions and
// stores its registers; the program then writes the stores to standard output and exits through Linux system
// calls (which our interpreter carries out as no-ops before the final blr).

constexpr uint32_t kRandBase = 0x80010000;
// The first 0x100 bytes are kept for the ELF header and program header (52 + 32 bytes). elf() puts
// the code at file offset 0x100, and since the file is mapped from kRandBase the two must stay
// equal.
constexpr uint32_t kRandCode = kRandBase + 0x100;
// The registers random integer instructions may read or write. r1 (stack), r14 (scratch) and r31
// (table and record pointer) are left out, so a random body cannot damage the loads and stores
// around it.
constexpr uint32_t kIntRegs[] = {0, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
constexpr uint32_t kIntRecord = 13;   // r0, r3-r12, CR, XER
constexpr uint32_t kFpRegs = 14;      // f0-f13
constexpr uint32_t kFpRecord = 29;    // 14 doubles, CR

constexpr uint32_t lwz(uint32_t rd, uint32_t ra, int32_t d) { return dForm(32, rd, ra, uint32_t(d)); }
constexpr uint32_t stw(uint32_t rs, uint32_t ra, int32_t d) { return dForm(36, rs, ra, uint32_t(d)); }
constexpr uint32_t lfd(uint32_t fd, uint32_t ra, int32_t d) { return dForm(50, fd, ra, uint32_t(d)); }
constexpr uint32_t stfd(uint32_t fs, uint32_t ra, int32_t d) { return dForm(54, fs, ra, uint32_t(d)); }
// Arguments follow assembler order, destination first, while the encoding holds the source in the
// first register field; hence the swap in the dForm call.
constexpr uint32_t ori(uint32_t ra, uint32_t rs, uint32_t v) { return dForm(24, rs, ra, v); }
// The field mask sits 12 bits up in the word; 0xFF selects all eight condition fields.
constexpr uint32_t mtcrfAll(uint32_t rs) { return xForm(31, rs, 0, 0, 144) | 0xFF << 12; }
constexpr uint32_t mfcr(uint32_t rd) { return xForm(31, rd, 0, 0, 19); }

// A generated program: code at kRandCode, the register tables directly behind it at dataAddr, then
// the records at outAddr. Both runs rely on this layout, since the addresses are built into the
// instructions. A block's firstInsn and insns index code, and its outWord counts words from
// outAddr, so a differing record can be traced back to the instructions that made it.
struct RandomProgram {
    std::vector<uint32_t> code;
    std::vector<uint32_t> data;  // the register tables, then room for the records
    uint32_t dataAddr = 0, outAddr = 0, outWords = 0;
    struct Block {
        bool fp;
        uint32_t firstInsn, insns, outWord;
    };
    std::vector<Block> blocks;

    uint32_t here() const { return kRandCode + 4 * uint32_t(code.size()); }
    // Emits exactly two instructions whatever the address, which the size computed in
    // makeRandomProgram counts on. ori zero-extends its immediate, so the high half needs no
    // correction: 0x8001ABCD becomes addis 0x8001 and ori 0xABCD.
    void loadAddr(uint32_t reg, uint32_t addr) {
        code.push_back(addis(reg, 0, int32_t(addr >> 16)));
        code.push_back(ori(reg, reg, addr & 0xFFFF));
    }

    // The ELF image: header, one program header, then code and data in one read-write-execute segment.
    std::vector<uint8_t> elf() const {
        std::vector<uint8_t> f(0x100 + 4 * (code.size() + data.size()));
        // Guest files are big-endian, so the bytes are written out one by one, independent of the
        // host's byte order.
        auto put32 = [&](size_t o, uint32_t v) {
            f[o] = uint8_t(v >> 24), f[o + 1] = uint8_t(v >> 16), f[o + 2] = uint8_t(v >> 8), f[o + 3] = uint8_t(v);
        };
        auto put16 = [&](size_t o, uint32_t v) { f[o] = uint8_t(v >> 8), f[o + 1] = uint8_t(v); };
        // Magic, 32-bit class, big-endian data, version 1. The literal is split after \x7F because
        // the hex escape would otherwise take the E of ELF as another digit.
        memcpy(f.data(), "\x7F" "ELF\x01\x02\x01", 7);
        put16(16, 2);   // executable
        put16(18, 20);  // PowerPC
        put32(20, 1);
        put32(24, kRandCode);
        put32(28, 52);
        put16(40, 52);
        put16(42, 32);
        put16(44, 1);
        put16(46, 40);
        put32(52, 1);  // PT_LOAD of the whole file at kRandBase
        put32(56, 0);
        put32(60, kRandBase);
        put32(64, kRandBase);
        put32(68, uint32_t(f.size()));
        // The size in memory reaches past the size in the file to the end of the records. The
        // loader provides that tail as zeroed memory, so the record area takes no room in the
        // file.
        put32(72, outAddr + 4 * outWords - kRandBase);
        put32(76, 7);
        put32(80, 0x1000);
        // Code and data follow each other without a gap, so the first data word lands at kRandCode
        // + 4 * code.size(), which must equal dataAddr.
        size_t o = 0x100;
        for (uint32_t w : code) put32(o, w), o += 4;
        for (uint32_t w : data) put32(o, w), o += 4;
        return f;
    }
};

// Draws instructions and operands from one seeded generator. A seed stands for a whole program,
// and adding or removing a single draw changes what comes after it.
struct Gen {
    std::mt19937 rng;
    explicit Gen(uint32_t seed) : rng(seed) {}
    // Gives 0 to n - 1; n must not be 0.
    uint32_t below(uint32_t n) { return uint32_t(rng() % n); }
    uint32_t reg() { return kIntRegs[below(std::size(kIntRegs))]; }
    uint32_t rc() { return below(2); }

    // About one value in three is an edge case for carries, signs, shift counts or 16-bit
    // immediates, which uniform 32-bit numbers would hardly hit.
    uint32_t value() {
        static const uint32_t special[] = {0, 1, 2, 31, 32, 63, 0x7FFF, 0x8000, 0xFFFF, 0x7FFFFFFF, 0x80000000,
                                           0xFFFFFFFF, 0xFFFFFFFE, 0x80000001};
        return below(3) == 0 ? special[below(std::size(special))] : uint32_t(rng());
    }

    // The special values include signed zero, infinity, the smallest double denormal and numbers
    // outside single range. The others lie between 2^-20 and 2^20 in magnitude with 25 significant
    // bits, one more than a single holds, so the cast to float in the return can round.
    double fpValue() {
        static const double special[] = {0.0, -0.0, 1.0, -1.0, 0.5, 3.0, 0.1, 1e300, -1e-300, 5e-324, 1e-40,
                                         std::numeric_limits<double>::infinity(), 65536.5, 16777217.0};
        if (below(3) == 0) return special[below(std::size(special))];
        // A random mantissa with a moderate exponent, sometimes single-precision exact.
        const double v = std::ldexp(1.0 + double(rng() & 0xFFFFFF) / 16777216.0, int(below(40)) - 20) *
                         (below(2) ? -1.0 : 1.0);
        return below(2) ? double(float(v)) : v;
    }

    // Draws one integer or condition-register instruction. None of them branches or touches
    // memory, so control falls through and a block runs exactly its count. Division is not drawn:
    // PowerPC leaves a quotient by zero undefined, so two implementations may rightly differ on
    // it.
    uint32_t intInsn() {
        static const uint32_t xo3[] = {266, 10, 138, 40, 8, 136, 235, 75, 11};
        static const uint32_t xo2[] = {104, 234, 202, 232, 200};
        static const uint32_t logic[] = {28, 60, 444, 412, 316, 124, 476, 284, 24, 536, 792};
        static const uint32_t unary[] = {954, 922, 26};
        static const uint32_t dArith[] = {14, 15, 12, 13, 8, 7};
        static const uint32_t dLogic[] = {28, 29, 24, 25, 26, 27};
        static const uint32_t crOps[] = {257, 129, 289, 225, 33, 449, 417, 193};
        switch (below(13)) {
        case 0:
        case 1: return xoForm(reg(), reg(), reg(), xo3[below(std::size(xo3))], 0, rc());
        case 2: return xoForm(reg(), reg(), 0, xo2[below(std::size(xo2))], 0, rc());
        case 3:
        case 4: return xForm(31, reg(), reg(), reg(), logic[below(std::size(logic))], rc());
        case 5: return xForm(31, reg(), reg(), 0, unary[below(std::size(unary))], rc());
        case 6: return xForm(31, reg(), reg(), below(32), 824, rc());
        case 7: {
            const uint32_t ops[] = {20, 21, 23};
            const uint32_t op = ops[below(3)];
            // Primary opcode 23, rlwnm, takes its rotate count from a register; the two others
            // hold a literal 0 to 31 in the same field. Opcode 20, rlwimi, also reads its
            // destination, so earlier results flow into it.
            return mForm(op, reg(), reg(), op == 23 ? reg() : below(32), below(32), below(32), rc());
        }
        case 8: return dForm(dArith[below(std::size(dArith))], reg(), reg(), uint32_t(rng()));
        case 9: return dForm(dLogic[below(std::size(dLogic))], reg(), reg(), uint32_t(rng()));
        case 10:
            switch (below(4)) {
            // The field number takes the upper three bits of a five-bit slot, hence the shift by
            // 2. The lowest bit, which selects 64-bit compares, stays 0.
            case 0: return xForm(31, below(8) << 2, reg(), reg(), 0);
            case 1: return xForm(31, below(8) << 2, reg(), reg(), 32);
            case 2: return dForm(11, below(8) << 2, reg(), uint32_t(rng()));
            default: return dForm(10, below(8) << 2, reg(), uint32_t(rng()));
            }
        case 11: return xForm(19, below(32), below(32), below(32), crOps[below(std::size(crOps))]);
        default:
            switch (below(4)) {
            case 0: return xForm(19, below(8) << 2, below(8) << 2, 0, 0);
            case 1: return mfcr(reg());
            case 2: return xForm(31, reg(), 0, 0, 144) | (below(256) << 12);
            default: return xForm(31, below(8) << 2, 0, 0, 512);
            }
        }
    }

    // Draws one instruction on f0 to f13. No record form is drawn, so within a floating-point
    // block CR changes through the compares alone.
    uint32_t fpInsn() {
        auto f = [&] { return below(kFpRegs); };
        // Double precision only: the single-precision forms round a double result again, which differs from
        // the 750 on arbitrary doubles (the fixture program checks them on single-precision operands).
        static const uint32_t arith[] = {21, 20, 18};  // fadd, fsub, fdiv (frB form)
        static const uint32_t fused[] = {29, 28, 31, 30};
        switch (below(9)) {
        case 0:
        case 1: return aForm(63, f(), f(), f(), 0, arith[below(3)]);
        // fmul has its second factor in the frC field, so frB is 0 here.
        case 2: return aForm(63, f(), f(), 0, f(), 25);
        case 3:
        case 4: return aForm(63, f(), f(), f(), f(), fused[below(4)]);
        case 5: return aForm(63, f(), f(), f(), f(), 23);
        case 6: {
            const uint32_t xs[] = {12, 72, 40, 264, 136};
            return xForm(63, f(), 0, f(), xs[below(5)]);
        }
        default: return xForm(63, below(8) << 2, f(), f(), below(2) ? 0 : 32);
        }
    }
};

// Works in two passes. The first emits each block's register loads and random body and fills the
// tables; the second copies these and adds the stores, whose addresses depend on the final size of
// the tables. Table addresses are already needed in the first pass, so the total code size is
// computed beforehand and checked at the end.
RandomProgram makeRandomProgram(uint32_t seed, uint32_t blockCount, uint32_t insnsPerBlock) {
    Gen g(seed);
    RandomProgram p;
    std::vector<uint32_t> tables;
    std::vector<RandomProgram::Block> blocks;
    // Code size is fixed per block, so the data address is known before the code is written.
    const uint32_t intCode = 2 + 11 + 4 + insnsPerBlock + 2 + 11 + 4;
    // Address, 14 loads and the CR load, then the body, then address, 14 stores and the CR store.
    // With 24 instructions per block that is 60 words, against 58 for an integer block.
    const uint32_t fpCode = 2 + kFpRegs + 2 + insnsPerBlock + 2 + kFpRegs + 2;
    std::vector<bool> isFp(blockCount);
    uint32_t codeWords = 0;
    for (uint32_t b = 0; b < blockCount; ++b) {
        isFp[b] = g.below(3) == 0;
        codeWords += isFp[b] ? fpCode : intCode;
    }
    // The tail: two addresses of two instructions each, then the seven words of the system calls
    // and the final blr.
    codeWords += 2 + 2 + 7;
    p.dataAddr = kRandCode + 4 * codeWords;

    uint32_t outWord = 0;
    for (uint32_t b = 0; b < blockCount; ++b) {
        const uint32_t table = p.dataAddr + 4 * uint32_t(tables.size());
        RandomProgram::Block blk{isFp[b], 0, insnsPerBlock, outWord};
        p.loadAddr(31, table);
        if (!isFp[b]) {
            for (uint32_t i = 0; i < 11; ++i) {
                tables.push_back(g.value());
                p.code.push_back(lwz(kIntRegs[i], 31, int32_t(4 * i)));
            }
            // No bits; CA alone; SO alone; SO, OV and CA together with the highest byte count.
            static const uint32_t xers[] = {0, 0x20000000, 0x80000000, 0xE000007F};
            // The CR and XER words follow the 11 register words, at offsets 44 and 48. Both pass
            // through r14, which random instructions do not use.
            tables.push_back(g.value());
            tables.push_back(xers[g.below(4)]);
            p.code.push_back(lwz(14, 31, 44));
            p.code.push_back(mtcrfAll(14));
            p.code.push_back(lwz(14, 31, 48));
            p.code.push_back(mtspr(1, 14));
            // An index into the first pass's code; it is replaced once the stores have been put
            // in.
            blk.firstInsn = uint32_t(p.code.size());
            for (uint32_t i = 0; i < insnsPerBlock; ++i) p.code.push_back(g.intInsn());
            outWord += kIntRecord;
        } else {
            for (uint32_t i = 0; i < kFpRegs; ++i) {
                const uint64_t bits = std::bit_cast<uint64_t>(g.fpValue());
                tables.push_back(uint32_t(bits >> 32));
                tables.push_back(uint32_t(bits));
                p.code.push_back(lfd(i, 31, int32_t(8 * i)));
            }
            tables.push_back(g.value());
            p.code.push_back(lwz(14, 31, int32_t(8 * kFpRegs)));
            p.code.push_back(mtcrfAll(14));
            blk.firstInsn = uint32_t(p.code.size());
            for (uint32_t i = 0; i < insnsPerBlock; ++i) p.code.push_back(g.fpInsn());
            outWord += kFpRecord;
        }
        blocks.push_back(blk);
    }
    p.outAddr = p.dataAddr + 4 * uint32_t(tables.size());
    p.outWords = outWord;
    // Second pass: the stores, now that the record addresses are known.
    std::vector<uint32_t> code;
    size_t at = 0;
    for (uint32_t b = 0; b < blockCount; ++b) {
        RandomProgram::Block& blk = blocks[b];
        const size_t bodyEnd = blk.firstInsn + blk.insns;
        // Copies from the end of the previous body to the end of this one, that is this block's
        // loads and its random instructions. The stores then go directly behind the body.
        code.insert(code.end(), p.code.begin() + long(at), p.code.begin() + long(bodyEnd));
        at = bodyEnd;
        const uint32_t rec = p.outAddr + 4 * blk.outWord;
        code.push_back(addis(31, 0, int32_t(rec >> 16)));
        code.push_back(ori(31, 31, rec & 0xFFFF));
        if (!blk.fp) {
            for (uint32_t i = 0; i < 11; ++i) code.push_back(stw(kIntRegs[i], 31, int32_t(4 * i)));
            // addis, ori and stw leave CR and XER alone, so reading them after the register stores
            // still gives what the body left.
            code.push_back(mfcr(14));
            code.push_back(stw(14, 31, 44));
            code.push_back(mfspr(14, 1));
            code.push_back(stw(14, 31, 48));
        } else {
            for (uint32_t i = 0; i < kFpRegs; ++i) code.push_back(stfd(i, 31, int32_t(8 * i)));
            code.push_back(mfcr(14));
            code.push_back(stw(14, 31, int32_t(8 * kFpRegs)));
        }
        // The block's index in the final code: the present end, less the stores, less the body.
        // For a first integer block of 24 instructions that is 58 - 17 - 24 = 17, just behind its
        // 17 load instructions.
        blk.firstInsn = uint32_t(code.size()) - (blk.fp ? 2 + kFpRegs + 2 : 2 + 11 + 4) - blk.insns;
    }
    p.code = std::move(code);
    // write(1, records, size); exit(0); and a return for the interpreter, where both calls do nothing.
    p.loadAddr(4, p.outAddr);
    p.loadAddr(5, 4 * p.outWords);
    p.code.push_back(li(0, 4));
    p.code.push_back(li(3, 1));
    p.code.push_back(0x44000002);
    p.code.push_back(li(0, 1));
    p.code.push_back(li(3, 0));
    p.code.push_back(0x44000002);
    p.code.push_back(kBlr);
    // The table and record addresses were built from the predicted size; a differing count would
    // mean that they point at the wrong words.
    EXPECT_EQ(p.code.size(), codeWords);
    p.data = tables;
    p.blocks = blocks;
    return p;
}

// Base 0 lets strtoul take decimal, 0x or leading-zero octal. An unset or empty variable gives the
// fixed default, so ordinary runs are repeatable.
uint32_t testSeed() {
    const char* s = getenv("CVN_INTERP_SEED");
    return s && *s ? uint32_t(strtoul(s, nullptr, 0)) : 0x1CE5EED;
}

std::string writeTemp(const std::string& name, const std::vector<uint8_t>& bytes) {
    const char* dir = getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/" + name + "." + std::to_string(getpid());
    // The stream is a temporary, so the file is flushed and closed when this statement ends,
    // before a child process opens it. The process id in the name keeps parallel test processes
    // apart.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
    return path;
}

TEST_F(InterpGuest, RandomSequencesMatchQemu) {
    if (!haveTool(s_qemu)) GTEST_SKIP() << "qemu-ppc is not installed";
    const uint32_t seed0 = testSeed();
    for (uint32_t prog = 0; prog < 4; ++prog) {
        const uint32_t seed = seed0 + prog;
        // The printed seed is that of the failing program itself: given as CVN_INTERP_SEED it
        // becomes program 0 of the next run.
        SCOPED_TRACE(testing::Message() << "seed 0x" << std::hex << seed << " (CVN_INTERP_SEED reproduces it)");
        RandomProgram p = makeRandomProgram(seed, 150, 24);
        const std::string path = writeTemp("interp_random", p.elf());
        chmod(path.c_str(), 0755);
        Process q = spawn({s_qemu, "-cpu", "750cl", path});
        // Removed before the assertions, which would leave the function and the file behind.
        unlink(path.c_str());
        ASSERT_TRUE(q.started);
        ASSERT_EQ(q.status, 0);
        const std::vector<uint32_t> want = wordsOf(q.out);
        ASSERT_EQ(want.size(), p.outWords);

        std::vector<uint32_t> image = p.code;
        image.insert(image.end(), p.data.begin(), p.data.end());
        // Clears the whole program area, so neither code nor records of the previous program can
        // pass for results of this one.
        memset(rt::g_base + kRandBase, 0, 0x100000);
        for (size_t i = 0; i < image.size(); ++i) rt::wr32(kRandCode + 4 * uint32_t(i), image[i]);
        rt::Ctx& ctx = rt::curCtx();
        ctx = rt::Ctx{};
        ctx.gpr[1] = kStack;
        rt::interpret(ctx, kRandCode);

        int failures = 0;
        for (size_t b = 0; b < p.blocks.size() && failures < 3; ++b) {
            const RandomProgram::Block& blk = p.blocks[b];
            const uint32_t words = blk.fp ? kFpRecord : kIntRecord;
            std::ostringstream diff;
            for (uint32_t i = 0; i < words; ++i) {
                const uint32_t at = blk.outWord + i;
                const uint32_t got = rt::rd32(p.outAddr + 4 * at);
                // The first 28 words of a floating-point record are 14 doubles, compared as pairs
                // at even i; the odd words need no check of their own. Word 28, the CR, goes to
                // the exact comparison below.
                if (blk.fp && i < 2 * kFpRegs) {
                    if (i % 2 == 0 && !sameDouble(got, rt::rd32(p.outAddr + 4 * at + 4), want[at], want[at + 1]))
                        diff << " f" << i / 2 << ": " << std::hex << got << "_" << rt::rd32(p.outAddr + 4 * at + 4)
                             << " vs " << want[at] << "_" << want[at + 1];
                } else if (got != want[at]) {
                    diff << " word " << i << ": " << std::hex << got << " vs " << want[at];
                }
            }
            if (diff.str().empty()) continue;
            ++failures;
            std::ostringstream listing;
            for (uint32_t i = 0; i < blk.insns; ++i) {
                // The address is rebuilt so that the listing shows the instructions where they
                // ran.
                const uint32_t pc = kRandCode + 4 * (blk.firstInsn + i);
                listing << "\n  " << rt::interp::disassemble(p.code[blk.firstInsn + i], pc);
            }
            ADD_FAILURE() << "block " << b << " (interpreter vs qemu):" << diff.str() << listing.str();
        }
    }
}

// ---------------------------------------------------------------------------------------------------------------
// The decoder against binutils

std::string normaliseObjdump(std::string text) {
    // Whitespace is reduced first, because the later patterns expect single spaces and no trailing
    // ones. A target such as "80010040 <run+0x40>" becomes "0x80010040", and the extra -1 operand
    // that objdump prints for mfcr is dropped.
    static const std::regex space("\\s+");
    static const std::regex target("\\b([0-9a-f]+) <[^>]*>");
    static const std::regex mfcr("^(mfcr r[0-9]+),-1$");
    text = std::regex_replace(text, space, " ");
    while (!text.empty() && text.back() == ' ') text.pop_back();
    text = std::regex_replace(text, target, "0x$1");
    return std::regex_replace(text, mfcr, "$1");
}

struct Listing {
    uint32_t pc, word;
    std::string text;
};

std::vector<Listing> objdumpListing(const std::vector<std::string>& args) {
    std::vector<std::string> cmd = {s_objdump};
    cmd.insert(cmd.end(), args.begin(), args.end());
    Process p = spawn(cmd);
    EXPECT_EQ(p.status, 0);
    // Matches an address, four bytes and the text. Headings, symbol lines and blank lines do not
    // match and are skipped, so callers check how many entries came back.
    static const std::regex line("^\\s*([0-9a-f]+):\\s+([0-9a-f]{2}) ([0-9a-f]{2}) ([0-9a-f]{2}) ([0-9a-f]{2})\\s+(.*)$");
    std::vector<Listing> out;
    std::istringstream in(p.out);
    std::string l;
    std::smatch m;
    while (std::getline(in, l)) {
        if (!std::regex_match(l, m, line)) continue;
        const uint32_t word = uint32_t(std::stoul(m[2].str() + m[3].str() + m[4].str() + m[5].str(), nullptr, 16));
        out.push_back({uint32_t(std::stoul(m[1].str(), nullptr, 16)), word, normaliseObjdump(m[6].str())});
    }
    return out;
}

// binutils' 750cl table has no mftb; every other word must read the same.
int compareListing(const std::vector<Listing>& listing, const std::string& what) {
    int mismatches = 0;
    for (const Listing& l : listing) {
        const std::string ours = rt::interp::disassemble(l.word, l.pc);
        if (ours == l.text) continue;
        // rfind with position 0 tests for a prefix. A word is excused only if we decode it as mftb
        // and objdump gives up on it with .long.
        if (rt::interp::decode(l.word) == rt::interp::Op::Mftb && l.text.rfind(".long", 0) == 0) continue;
        // Output stops after 20 mismatches but the count goes on, so the returned total is
        // complete.
        if (++mismatches <= 20)
            ADD_FAILURE() << what << " " << std::hex << l.pc << ": " << l.word << " objdump \"" << l.text
                          << "\", ours \"" << ours << "\"";
    }
    return mismatches;
}

TEST(InterpDisassembly, FixturesReadAsBinutilsReadsThem) {
    if (!haveTool(s_objdump)) GTEST_SKIP() << "powerpc-linux-gnu-objdump is missing";
    for (const char* name : {"interp_int", "interp_fp", "interp_ops", "interp_bench", "paired", "hello"}) {
        SCOPED_TRACE(name);
        const std::vector<Listing> l = objdumpListing({"-d", "-M", "750cl,raw", s_guestDir + "/" + name + ".elf"});
        // An empty listing would have no mismatches; this bound keeps such a run from passing.
        EXPECT_GT(l.size(), 20u);
        EXPECT_EQ(compareListing(l, name), 0);
    }
}

TEST(InterpDisassembly, RandomSequencesReadAsBinutilsReadsThem) {
    if (!haveTool(s_objdump)) GTEST_SKIP() << "powerpc-linux-gnu-objdump is missing";
    // The offset of 100 gives a different program from the four run under qemu. Only its code is
    // used here, and it is never executed.
    RandomProgram p = makeRandomProgram(testSeed() + 100, 100, 24);
    std::vector<uint8_t> bytes;
    for (uint32_t w : p.code) bytes.insert(bytes.end(), {uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w)});
    const std::string path = writeTemp("interp_random_code", bytes);
    char vma[32];
    snprintf(vma, sizeof vma, "--adjust-vma=0x%x", kRandCode);
    const std::vector<Listing> l =
        objdumpListing({"-D", "-b", "binary", "-m", "powerpc:common", "-EB", "-M", "750cl,raw", vma, path});
    unlink(path.c_str());
    // With one entry per word, no instruction was lost in objdump's output or in the parsing.
    EXPECT_EQ(l.size(), p.code.size());
    EXPECT_EQ(compareListing(l, "random"), 0);
}

}  // namespace
