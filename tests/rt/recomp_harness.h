// The translator's tests run one of our guest programs' run(out) twice, once interpreted with no translation and
// once through a release record that cvn_recomp made at build time, and compare the registers and MEM1 that the
// two leave.
#pragma once

#include "rt/cpu.h"
#include "rt/interpreter.h"
#include "rt/log.h"
#include "rt/memory.h"
#include "rt/region.h"
#include "rt/threads.h"
#include "tests/rt/interp_guest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace recomptest {

// Both folders come from the build as macros, so a test that includes this header must be compiled
// with them defined.
inline const std::string s_guestDir = CVN_GUEST_DIR;
inline const std::string s_outDir = CVN_RECOMP_OUT;
// The output starts 16 MB into the 32 MB of MEM1, so comparing MEM1 covers the results too. The
// stack starts 1 MB below it and grows down, away from it.
constexpr uint32_t kOut = 0x81000000;
constexpr uint32_t kStack = 0x80F00000;
constexpr uint32_t kMem1 = 0x80000000, kMem1Size = 0x02000000;

// A release with null tables and zero counts, selected for the reference runs so that no
// translated function can be found.
inline const rt::RegionCode kNoCode = {"RNONE0", nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr};

// The current region is dropped first, so that one test can go from one release to another.
inline void use(const rt::RegionCode& r) {
    rt::g_region = nullptr;
    rt::selectRegion(&r);
}

// A file that cannot be opened gives an empty string and no error, so look for text that must be
// there before checking that other text is absent.
inline std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Holds copies of the context and of MEM1, so a later run, which resets both, leaves an earlier
// outcome intact.
struct Outcome {
    rt::Ctx ctx;
    std::vector<uint8_t> mem;

    // Result word i that run(out) wrote.
    uint32_t word(uint32_t i) const {
        // Guest memory is big-endian: the bytes 00 84 18 20 read as 0x00841820. The index must
        // stay below 0x400000, where MEM1 ends.
        const uint8_t* p = mem.data() + (kOut - kMem1) + 4 * i;
        return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
    }
    // Here too i counts words, not doubles, so consecutive doubles are two apart.
    uint64_t dword(uint32_t i) const { return uint64_t(word(i)) << 32 | word(i + 1); }
};

class Recomp : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(rt::memInit());
        rt::g_irqPending = 0;
        rt::g_trace = 0;
    }

    // Clears MEM1 before loading, so that every run starts from the same memory. Anything a test
    // writes into the guest must therefore be written after this call.
    guestelf::Elf load(const std::string& name) {
        auto elf = guestelf::readElf(s_guestDir + "/" + name + ".elf");
        // EXPECT and not ASSERT, which can only be used in functions returning void; the failure
        // is recorded and an empty Elf goes back.
        EXPECT_TRUE(elf);
        if (!elf) return {};
        memset(rt::physPtr(kMem1, kMem1Size), 0, kMem1Size);
        EXPECT_TRUE(guestelf::loadIntoGuest(*elf));
        return *elf;
    }

    // Resets the one current context in place, so a second call also wipes what an earlier
    // reference shows. The return address is fixed so that lr starts the same in both runs.
    static rt::Ctx& fresh() {
        rt::Ctx& ctx = rt::curCtx();
        ctx = rt::Ctx{};
        ctx.gpr[1] = kStack;
        ctx.gpr[3] = kOut;
        ctx.lr = 0x80001230;
        return ctx;
    }

    // run(out) of the program: interpreted with no translation, or translated through the release's table.
    Outcome runProgram(const std::string& name, const rt::RegionCode* release, const char* fn = "run") {
        guestelf::Elf elf = load(name);
        const uint32_t entry = elf.symbols[fn];
        rt::Ctx& ctx = fresh();
        if (release) {
            use(*release);
            const rt::GuestFn f = rt::lookupFn(entry);
            EXPECT_TRUE(f) << name << ": no translation of " << fn;
            if (f) f(ctx);
        } else {
            // Also replaces a release that an earlier run selected; otherwise the reference could
            // end up running translated code.
            use(kNoCode);
            rt::interpret(ctx, entry);
        }
        Outcome o{ctx, {}};
        const uint8_t* m = rt::physPtr(kMem1, kMem1Size);
        o.mem.assign(m, m + kMem1Size);
        return o;
    }
};

// Every register the two runs can leave (floating-point slots as bit patterns) and all of MEM1.
inline void expectSame(const Outcome& a, const Outcome& b, const std::string& what) {
    for (int i = 0; i < 32; ++i) EXPECT_EQ(a.ctx.gpr[i], b.ctx.gpr[i]) << what << " r" << i;
    for (int i = 0; i < 32; ++i) {
        uint64_t x0, y0, x1, y1;
        memcpy(&x0, &a.ctx.ps0[i], 8);
        memcpy(&y0, &b.ctx.ps0[i], 8);
        memcpy(&x1, &a.ctx.ps1[i], 8);
        memcpy(&y1, &b.ctx.ps1[i], 8);
        EXPECT_EQ(x0, y0) << what << " f" << i << " ps0";
        EXPECT_EQ(x1, y1) << what << " f" << i << " ps1";
    }
    EXPECT_EQ(a.ctx.getcr(), b.ctx.getcr()) << what;
    EXPECT_EQ(a.ctx.lr, b.ctx.lr) << what;
    EXPECT_EQ(a.ctx.ctr, b.ctx.ctr) << what;
    EXPECT_EQ(a.ctx.xerSo, b.ctx.xerSo) << what;
    EXPECT_EQ(a.ctx.xerOv, b.ctx.xerOv) << what;
    EXPECT_EQ(a.ctx.xerCa, b.ctx.xerCa) << what;
    EXPECT_EQ(a.ctx.xerCount, b.ctx.xerCount) << what;
    EXPECT_EQ(a.ctx.fpscr, b.ctx.fpscr) << what;
    for (int i = 0; i < 8; ++i) EXPECT_EQ(a.ctx.gqr[i], b.ctx.gqr[i]) << what << " gqr" << i;
    EXPECT_EQ(a.ctx.msr, b.ctx.msr) << what;
    EXPECT_EQ(a.ctx.srr0, b.ctx.srr0) << what;
    EXPECT_EQ(a.ctx.srr1, b.ctx.srr1) << what;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(a.ctx.sprg[i], b.ctx.sprg[i]) << what << " sprg" << i;
    EXPECT_EQ(a.ctx.dar, b.ctx.dar) << what;
    EXPECT_EQ(a.ctx.dsisr, b.ctx.dsisr) << what;
    // The loop below indexes both memories by the size of the first, so unequal sizes must stop
    // here.
    ASSERT_EQ(a.mem.size(), b.mem.size());
    size_t diff = 0;
    while (diff < a.mem.size() && a.mem[diff] == b.mem[diff]) ++diff;
    // diff is an offset into MEM1 and equals its size when nothing differs; 0x01000004, for
    // example, is reported as 81000004, the second result word.
    EXPECT_EQ(diff, a.mem.size()) << what << ": memory differs first at " << std::hex << kMem1 + diff;
}

}  // namespace recomptest
