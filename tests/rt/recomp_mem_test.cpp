// The translator's memory forms when an access leaves main memory: every load and store form faulting in the
// virtual window shows the game's page-fault handler the registers the interpreter shows it, although the
// translated function holds them in host locals.
#include "tests/rt/recomp_harness.h"

#include <gtest/gtest.h>

#include <string>

namespace rt {
extern const RegionCode g_region_RFLT01;
}

namespace {

using namespace recomptest;

constexpr uint32_t kPage = 0x7E010000;
// One entry of the handler's log: the exception number, r0-r31, CR, LR, CTR, XER, SRR0, SRR1, DAR, DSISR, then
// ps0 and ps1 of every floating-point register as doubles.
constexpr uint32_t kEntryWords = 41 + 128;
enum : uint32_t { kNumber = 0, kGpr = 1, kCr = 33, kLr = 34, kCtr = 35, kXer = 36, kDar = 39, kDsisr = 40, kFpr = 41 };
// The fixture's accesses: the first load, the two after compares that moved on, the one after a record form,
// the two at a loop's head (a field's value, then a compare in it), 18 integer loads, the two through a register
// sum, lmw, 14 stores, the store to a read-only entry, stmw, 8 floating-point loads, 9 floating-point stores, 10
// paired-single moves, dcbz.
constexpr uint32_t kFaults = 1 + 2 + 1 + 2 + 18 + 2 + 1 + 14 + 1 + 1 + 8 + 9 + 10 + 1;

struct Log {
    const Outcome& o;
    uint32_t at;  // guest address of the log

    uint32_t word(uint32_t entry, uint32_t i) const {
        const uint8_t* p = o.mem.data() + (at - kMem1) + 4 * (entry * kEntryWords + i);
        return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
    }
};

class RecompFaults : public Recomp {};

TEST_F(RecompFaults, TheHandlerSeesEveryRegisterAsInterpreted) {
    const guestelf::Elf elf = load("recomp_faults");
    const uint32_t logAt = elf.symbols.at("s_faultLog"), cursor = elf.symbols.at("s_faultAt");
    const Outcome ref = runProgram("recomp_faults", nullptr);
    const Outcome got = runProgram("recomp_faults", &rt::g_region_RFLT01);
    // Both logs, the page's bytes and every result word are in MEM1.
    expectSame(ref, got, "faults translated");

    const Log interpreted{ref, logAt}, translated{got, logAt};
    auto faults = [&](const Outcome& o) {
        const uint8_t* p = o.mem.data() + (cursor - kMem1);
        const uint32_t end = uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
        return (end - logAt) / (4 * kEntryWords);
    };
    ASSERT_EQ(faults(ref), kFaults);
    ASSERT_EQ(faults(got), kFaults);
    // Entry by entry, so that a difference names the access and the register.
    const char* const names[kFpr] = {"number", "r0",  "r1",  "r2",  "r3",  "r4",  "r5",  "r6",  "r7",  "r8",  "r9",
                                     "r10",    "r11", "r12", "r13", "r14", "r15", "r16", "r17", "r18", "r19", "r20",
                                     "r21",    "r22", "r23", "r24", "r25", "r26", "r27", "r28", "r29", "r30", "r31",
                                     "CR",     "LR",  "CTR", "XER", "SRR0", "SRR1", "DAR", "DSISR"};
    uint32_t stores = 0, protection = 0;
    for (uint32_t e = 0; e < kFaults; ++e) {
        for (uint32_t i = 0; i < kEntryWords; ++i) {
            const std::string reg = i < kFpr ? names[i] : "f" + std::to_string((i - kFpr) / 2 % 32) +
                                                              ((i - kFpr) < 64 ? " ps0" : " ps1");
            EXPECT_EQ(translated.word(e, i), interpreted.word(e, i)) << "fault " << e << " at DAR " << std::hex
                                                                     << interpreted.word(e, kDar) << ": " << reg;
        }
        EXPECT_EQ(interpreted.word(e, kNumber), 2u);
        EXPECT_EQ(interpreted.word(e, kDar) & ~0xFFFu, kPage) << e;
        stores += interpreted.word(e, kDsisr) == 0x42000000;
        protection += interpreted.word(e, kDsisr) == 0x0A000000;
    }
    EXPECT_EQ(stores, 14u + 1 + 9 + 5 + 1) << "every store form but the protected one faults as a store";
    EXPECT_EQ(protection, 1u);

    // The first access, right after li r5, li r9 and a compare of them.
    EXPECT_EQ(translated.word(0, kGpr + 5), 0x1234u);
    EXPECT_EQ(translated.word(0, kGpr + 9), 0x5678u);
    EXPECT_EQ(translated.word(0, kCr), 0x40000000u);
    EXPECT_EQ(translated.word(0, kDar), kPage + 0x10);
    EXPECT_EQ(translated.word(0, kDsisr), 0x40000000u);
    // The loop's head: cr7 as mtcrf left it (GT and EQ), then as the compare of 1 with 0 left it (GT).
    EXPECT_EQ(translated.word(4, kCr) & 0xF, 6u);
    EXPECT_EQ(translated.word(5, kCr) & 0xF, 4u | (translated.word(5, kXer) >> 31));
    // Later ones see what the scrambling between accesses left: CTR is r12 and LR r14 of the same moment.
    for (uint32_t e = 1; e < kFaults; ++e) {
        EXPECT_EQ(translated.word(e, kCtr), translated.word(e, kGpr + 12)) << e;
        EXPECT_EQ(translated.word(e, kLr), translated.word(e, kGpr + 14)) << e;
    }

    // The fixture's accesses ran in the register cache's code, not in the interpreter.
    const std::string report = slurp(s_outDir + "/recomp_faults/RFLT01_report.txt");
    EXPECT_EQ(report.find("left to the interpreter"), std::string::npos) << report;
    const std::string code = slurp(s_outDir + "/recomp_faults/RFLT01_00.cpp");
    EXPECT_NE(code.find("CVN_RD(32,"), std::string::npos) << "a load by rt/recomp_support.h's short form of rt::rd32";
    EXPECT_NE(code.find("rt::rc::rawField("), std::string::npos) << "the loop's head holds cr7 as a value or a compare";
}

}  // namespace
