// The build's translation of the synthetic disc (tests/tools/CMakeLists.txt) compiles, links and runs: calls
// within and across the two code modules, and the hook forwarder in a module.
#include "RDSC01.h"
#include "rt/memory.h"
#include "rt/region.h"

#include <gtest/gtest.h>

namespace rt {
// The hook of the module function (tests/rt/recomp_test_hook.cpp).
extern int s_testHookCalls;
}  // namespace rt

namespace {

TEST(RecompDiscRun, TheModulesRunTranslated) {
    ASSERT_TRUE(rt::memInit());
    rt::selectRegion(&rt::g_region_RDSC01);
    // Both modules and the executable are clusters of the lookup; every function of module B is translated.
    for (uint32_t a : {0x7FC00000u, 0x7FD88000u, 0x7FD88024u, 0x80003100u}) EXPECT_NE(rt::lookupFn(a), nullptr) << a;

    rt::Ctx ctx{};
    ctx.gpr[1] = 0x80F00000;
    // Module B's entry: b_work triples, then module A's entry adds one (below ten) and doubles twice.
    ctx.gpr[3] = 2;
    rt::dispatch(ctx, 0x7FD88000);
    EXPECT_EQ(ctx.gpr[3], 28u);
    EXPECT_EQ(ctx.gpr[1], 0x80F00000u);

    // Module A's uncalled function is hooked: its address reaches the hook, which runs the game's own code.
    ctx.gpr[3] = 0;
    rt::dispatch(ctx, rt::g_region_RDSC01.orig[0].address);
    EXPECT_EQ(rt::s_testHookCalls, 1);
    EXPECT_EQ(ctx.gpr[3], 7u);
}

}  // namespace
