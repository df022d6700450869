// The hook tables of the translated test release (tests/guest/recomp/testrel.cfg): each hooked OS function's
// address leads to its hook, and its untouched translation is the same by address and by name; a hook the release
// lacks ends the program.
#include "rt/os_hooks.h"
#include "rt/region.h"
#include "tests/rt/interp_guest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

using ::testing::HasSubstr;

namespace {

constexpr uint32_t kFormat = 0x80100000;
constexpr uint32_t kStack = 0x80120000;

class TestrelHooks : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(rt::memInit());
        auto loaded = guestelf::readElf(std::string(CVN_GUEST_DIR) + "/e2e_threads_fp.elf");
        ASSERT_TRUE(loaded);
        elf = *loaded;
        ASSERT_TRUE(guestelf::loadIntoGuest(elf));
        rt::g_region = nullptr;
        rt::selectRegion(&rt::g_region_GKVE52);
        ctx = rt::Ctx{};
        ctx.gpr[1] = kStack;
    }
    guestelf::Elf elf;
    rt::Ctx ctx;
};

TEST_F(TestrelHooks, EachHookedAddressHasItsForwarderAndOneUntouchedTranslation) {
    for (const char* name : {"OSReport", "PPCHalt", "OSPanic", "OSSaveContext", "OSLoadContext", "OSInitContext"}) {
        const uint32_t addr = elf.symbols[name];
        ASSERT_NE(addr, 0u) << name;
        const rt::GuestFn orig = rt::origFn(name);
        EXPECT_NE(orig, nullptr) << name;
        EXPECT_EQ(rt::lookupOrig(addr), orig) << name;
        // The function table holds the forwarder, never the untouched twin.
        EXPECT_NE(rt::lookupFn(addr), nullptr) << name;
        EXPECT_NE(rt::lookupFn(addr), orig) << name;
        EXPECT_STREQ(rt::symName(addr), name);
    }
    // Functions without a hook have no twin.
    EXPECT_EQ(rt::lookupOrig(elf.symbols["OSReschedule"]), nullptr);
    EXPECT_NE(rt::lookupFn(elf.symbols["OSReschedule"]), nullptr);
}

TEST_F(TestrelHooks, DispatchOfAHookedAddressRunsTheHookNotTheGuestBody) {
    // The guest's OSReport and PPCHalt are a trap: only their hooks report and halt like this.
    const char text[] = "hooked %d";
    for (size_t i = 0; i < sizeof text; ++i) rt::wr8(kFormat + uint32_t(i), uint8_t(text[i]));
    ctx.gpr[3] = kFormat;
    ctx.gpr[4] = 42;
    testing::internal::CaptureStderr();
    rt::dispatch(ctx, elf.symbols["OSReport"]);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("game  ] hooked 42\n"));

    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ctx.lr = 0x80004444;
    EXPECT_EXIT(rt::dispatch(ctx, elf.symbols["PPCHalt"]), ::testing::ExitedWithCode(1),
                "FATAL: the game halted \\(PPCHalt, called from 80004444\\)");
}

TEST_F(TestrelHooks, AHookTheReleaseLacksIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(rt::origFn("TextLoad"), ::testing::ExitedWithCode(1),
                "FATAL: GKVE52: no translated body for the hook TextLoad");
    // A prefix of a hook's name is no hook.
    EXPECT_EXIT(rt::origFn("OSSave"), ::testing::ExitedWithCode(1),
                "FATAL: GKVE52: no translated body for the hook OSSave");
}

}  // namespace
