// The control-flow fixture's hooked function, for the tests that link its release: counts, then runs the untouched
// translation, so that results stay those of the interpreter.
#include "rt/region.h"

namespace rt {

int s_testHookCalls = 0;

void hle_TestHook(Ctx& ctx) {
    ++s_testHookCalls;
    static const GuestFn orig = origFn("TestHook");
    orig(ctx);
}

}  // namespace rt
