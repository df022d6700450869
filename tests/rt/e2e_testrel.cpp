// The release records of the end-to-end test program: the USA release carries the OS hooks at the addresses
// tests/guest/e2e/e2e_crt0.s places, the mini OS's context hooks, and the one translated function the guest
// threads need, the scheduler with its save-context resume point (the interpreter has none of its own); rt::dispatch
// interprets everything else. Linked in place of rt/generated/regions.cpp.
#include "rt/fiber.h"
#include "rt/gfx/gx_bridge.h"
#include "rt/interpreter.h"
#include "rt/log.h"
#include "rt/memory.h"
#include "rt/os_hooks.h"
#include "rt/region.h"
#include "rt/threads.h"

#include <atomic>
#include <string>

namespace rt {

namespace {

// e2e_crt0.s: the entry, then one OS function every 0x20 bytes.
constexpr uint32_t kEntry = 0x80003100;
constexpr uint32_t kOSReport = 0x80003200;
constexpr uint32_t kPPCHalt = 0x80003220;
constexpr uint32_t kOSPanic = 0x80003240;
// tests/guest/mini_os/context.s and sched.s, linked right after the entry section at 0x80003300.
constexpr uint32_t kOSSaveContext = 0x80003300;
constexpr uint32_t kOSLoadContext = 0x80003380;
constexpr uint32_t kOSInitContext = 0x80003430;
constexpr uint32_t kOSReschedule = 0x800034C8;
constexpr uint32_t kSaveReturn = kOSReschedule + 0x24;  // after its bl OSSaveContext
constexpr uint32_t kOSRunNext = 0x80003508;
constexpr uint32_t kOSSetCurrentContext = 0x800034A8;
constexpr uint32_t kPopReady = 0x80003580;  // tests/guest/mini_os/os.c, linked after sched.s
constexpr uint32_t kStateOffset = 0x1A2;

// OSReschedule of sched.s, instruction for instruction, as the translator emits it: the save-context call site
// keeps a host resume point that the context's later load jumps back to.
void reschedule(Ctx& ctx) {
    const uint32_t sp = ctx.gpr[1] - 16;
    wr32(sp, ctx.gpr[1]);
    ctx.gpr[1] = sp;
    ctx.gpr[0] = ctx.lr;
    wr32(sp + 20, ctx.gpr[0]);
    ctx.gpr[3] = rd32(kCurrentContext);
    ctx.gpr[4] = rd16(ctx.gpr[3] + kStateOffset) & 2;
    if (ctx.gpr[4] == 0) {
        ctx.lr = kSaveReturn;
        JmpBuf resume;
        if (rt_setjmp(&resume) == 0) {
            ctx.resumeBuf = &resume;
            dispatch(ctx, kOSSaveContext);
        } else {
            ctxResumed(curCtx());
        }
        if (ctx.gpr[3] != 0) {
            ctx.gpr[0] = rd32(ctx.gpr[1] + 20);
            ctx.lr = ctx.gpr[0];
            ctx.gpr[1] += 16;
            return;
        }
    }
    dispatch(ctx, kOSRunNext);
    fatal("OSRunNext returned");
}

// OSRunNext of sched.s: its tail branch into OSLoadContext is a plain b, which the interpreter follows into the
// guest routine instead of the hook, so the function is translated here too. The word it waits on, s_ready, sits
// where the program's small data puts it: the offset is the one its first instruction, lwz r0, s_ready(r13), holds.
void runNext(Ctx& ctx) {
    const uint32_t ready = uint32_t(int32_t(int16_t(rd32(kOSRunNext) & 0xFFFF)));
    for (;;) {
        ctx.gpr[0] = rd32(ctx.gpr[13] + ready);
        if (ctx.gpr[0] != 0) break;
        if (g_irqPending.load(std::memory_order_relaxed)) safepoint(ctx, kOSRunNext);
    }
    ctx.lr = kOSRunNext + 0x10;
    dispatch(ctx, kPopReady);
    ctx.lr = kOSRunNext + 0x14;
    dispatch(ctx, kOSSetCurrentContext);
    dispatch(ctx, kOSLoadContext);
    fatal("OSLoadContext returned");
}

// The untouched code behind the context hooks is the guest's own, interpreted.
void initContextOrig(Ctx& ctx) { interpret(ctx, kOSInitContext); }
void saveContextOrig(Ctx& ctx) { interpret(ctx, kOSSaveContext); }

const FuncEntry kFuncs[] = {
    {kOSReport, hle_OSReport},          {kPPCHalt, hle_PPCHalt},           {kOSPanic, hle_OSPanic},
    {kOSSaveContext, hle_OSSaveContext}, {kOSLoadContext, hle_OSLoadContext}, {kOSInitContext, hle_OSInitContext},
    {kOSReschedule, reschedule},         {kOSRunNext, runNext},
};

const SymEntry kSyms[] = {
    {kEntry, "_start"},           {kOSReport, "OSReport"},         {kPPCHalt, "PPCHalt"},
    {kOSPanic, "OSPanic"},        {kOSSaveContext, "OSSaveContext"}, {kOSLoadContext, "OSLoadContext"},
    {kOSInitContext, "OSInitContext"}, {kOSReschedule, "OSReschedule"}, {kOSRunNext, "OSRunNext"},
    {0, nullptr},
};

const OrigEntry kOrig[] = {{kOSInitContext, initContextOrig}, {kOSSaveContext, saveContextOrig}, {0, nullptr}};

// With CVN_E2E_GX_TAP set, every command handed to the graphics bridge's sink becomes a "gx" line, so the test can
// read what the child's sink saw; without a window the start-up never connects the FIFO, so this does.
void logCommand(const uint8_t* bytes, uint32_t length) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string hex;
    for (uint32_t i = 0; i < length; ++i) {
        if (i) hex += ' ';
        hex += kHex[bytes[i] >> 4];
        hex += kHex[bytes[i] & 15];
    }
    logf("gx", "sink %s", hex.c_str());
}

const bool s_gxTap = [] {
    if (!envFlag("CVN_E2E_GX_TAP")) return false;
    gfx::setCommandTapForTests(logCommand);
    gfx::connectFifo();
    return true;
}();

const SymEntry kNoSyms[] = {{0, nullptr}};
const OrigEntry kNoOrig[] = {{0, nullptr}};
const HleOrigEntry kNoHleOrig[] = {{nullptr, nullptr}};
const CodeRange kNoCode[] = {{0, 0}};

}  // namespace

const RegionCode g_region_GKVE52 = {"GKVE52", kFuncs, uint32_t(sizeof kFuncs / sizeof kFuncs[0]), kSyms, kOrig,
                                    kNoHleOrig, nullptr, 0, kNoCode};
const RegionCode g_region_GKVP52 = {"GKVP52", nullptr, 0, kNoSyms, kNoOrig, kNoHleOrig, nullptr, 0, kNoCode};
const RegionCode g_region_GKVJ71 = {"GKVJ71", nullptr, 0, kNoSyms, kNoOrig, kNoHleOrig, nullptr, 0, kNoCode};
const RegionCode* const g_regions[] = {&g_region_GKVE52, &g_region_GKVP52, &g_region_GKVJ71, nullptr};

}  // namespace rt
