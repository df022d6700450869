// A small guest OS for the save-state tests and bench, written the way translated code looks: host functions on
// rt::Ctx in a release record of its own, with a run queue, one scheduler save-context call site and worker
// threads that count in guest memory. Runs enter the root loop and never return.
#pragma once

#include "rt/cpu.h"
#include "rt/memory.h"
#include "rt/region.h"
#include "rt/threads.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace ssguest {

constexpr uint32_t kBootMain = 0x80003100;
// An address inside the boot program, not a function start, so kFuncs has no entry for it; the
// same goes for kSaveReturn, kIdleHead and kWorkerHead.
constexpr uint32_t kBootPoll = 0x80003140;
constexpr uint32_t kInitContext = 0x80004000;
constexpr uint32_t kSaveContext = 0x80004100;
constexpr uint32_t kLoadContext = 0x80004200;
constexpr uint32_t kSchedule = 0x80004300;
constexpr uint32_t kSaveReturn = 0x80004320;
constexpr uint32_t kIdleHead = 0x80004340;
constexpr uint32_t kPickNext = 0x80004380;
constexpr uint32_t kThreadExit = 0x80004400;
constexpr uint32_t kWorker = 0x80005000;
constexpr uint32_t kWorkerHead = 0x80005040;

constexpr uint32_t kQueue = 0x80010000;  // head, tail, then 32 entries
// The number of queued contexts, kept equal to tail minus head by pushReady and popReady.
constexpr uint32_t kReady = 0x80010100;
constexpr uint32_t kCounters = 0x80010200;  // one word per worker
constexpr uint32_t kBootCtx = 0x80020000;
constexpr uint32_t kStackTop = 0x80200000;

// Contexts lie 0x400 apart after the boot thread's: worker 0 has 80020400. run() clears 0x8000
// bytes from kBootCtx, room for the boot thread and 31 workers.
constexpr uint32_t threadCtx(int k) { return kBootCtx + 0x400 * uint32_t(k + 1); }
// Stacks grow down from the top of 64 KiB blocks: worker 0 starts at 8020FFF0. The 16 bytes left
// above hold the return address that the first enterFrame stores.
constexpr uint32_t threadStack(int k) { return kStackTop + 0x10000 * uint32_t(k + 1) - 0x10; }

// What the guest did, in order; host memory, so it outlives a load.
inline std::string g_trace;

// Head and tail only count up; the slot is the count modulo 32, so tail 33 writes slot 1. Nothing
// checks for a full queue: at most 32 contexts may wait at once.
inline void pushReady(uint32_t c) {
    const uint32_t tail = rt::rd32(kQueue + 4);
    rt::wr32(kQueue + 8 + 4 * (tail % 32), c);
    rt::wr32(kQueue + 4, tail + 1);
    rt::wr32(kReady, rt::rd32(kReady) + 1);
}

// The queue must not be empty; pickNext waits for kReady first.
inline uint32_t popReady() {
    const uint32_t head = rt::rd32(kQueue);
    rt::wr32(kQueue, head + 1);
    rt::wr32(kReady, rt::rd32(kReady) - 1);
    return rt::rd32(kQueue + 8 + 4 * (head % 32));
}

inline void saveContextOrig(rt::Ctx& ctx) {
    const uint32_t c = ctx.gpr[3];
    for (uint32_t i = 13; i < 32; ++i) rt::wr32(c + 4 * i, ctx.gpr[i]);
    rt::wr32(c + 0x080, ctx.getcr());
    rt::wr32(c + 0x084, ctx.lr);
    // The return address goes in twice: 0x084 is the lr slot, 0x198 the address where the context
    // resumes, the one initContextOrig fills with a thread's entry.
    rt::wr32(c + 0x198, ctx.lr);
    rt::wr32(c + 0x19C, ctx.msr);
    rt::wr32(c + 0x088, ctx.ctr);
    rt::wr32(c + 4, ctx.gpr[1]);
    rt::wr32(c + 8, ctx.gpr[2]);
    // Offset 12 is the slot of r3. The call itself returns 0 below, while a later restore of this
    // context yields 1, and schedule tells the two apart by that.
    rt::wr32(c + 12, 1);
    ctx.gpr[3] = 0;
}

inline void initContextOrig(rt::Ctx& ctx) {
    const uint32_t c = ctx.gpr[3];
    rt::wr32(c + 0x198, ctx.gpr[4]);
    rt::wr32(c + 4, ctx.gpr[5]);
    rt::wr32(c + 0x19C, 0x9032);
    rt::wr32(c + 8, ctx.gpr[2]);
    rt::wr32(c + 0x080, 0);
    rt::wr32(c + 0x08C, 0);
    // Starts at r3 so that the stack pointer and r2 stored above survive.
    for (uint32_t i = 3; i < 32; ++i) rt::wr32(c + 4 * i, 0);
    for (uint32_t i = 0; i < 8; ++i) rt::wr32(c + 0x1A4 + 4 * i, 0);
    rt::wr32(c + 0x1A0, 0);
}

// Opens a 16-byte frame: the old r1 goes to the new frame's first word, lr to the caller's frame
// at offset 4. From 801FFFF0 the new r1 is 801FFFE0 and lr lands at 801FFFF4.
inline void enterFrame(rt::Ctx& ctx) {
    const uint32_t sp = ctx.gpr[1] - 16;
    rt::wr32(sp, ctx.gpr[1]);
    rt::wr32(sp + 20, ctx.lr);
    ctx.gpr[1] = sp;
}

inline void leaveFrame(rt::Ctx& ctx) {
    // Has to come before r1 is restored, since the offset counts from the current frame.
    ctx.lr = rt::rd32(ctx.gpr[1] + 20);
    ctx.gpr[1] = rt::rd32(ctx.gpr[1]);
}

inline void pickNext(rt::Ctx& ctx) {
    while (rt::rd32(kReady) == 0) rt::idleWait(ctx, kIdleHead);
    const uint32_t next = popReady();
    // The current context has to name the new thread before it is loaded, because yield and
    // schedule take the running thread from there.
    rt::wr32(rt::kCurrentContext, next);
    ctx.gpr[3] = next;
    ctx.lr = kPickNext + 0x20;
    rt::dispatch(ctx, kLoadContext);
}

inline void schedule(rt::Ctx& ctx) {
    enterFrame(ctx);
    const uint32_t cur = rt::rd32(rt::kCurrentContext);
    ctx.lr = kSaveReturn;
    // Lives in this host frame, so it can be jumped to only while schedule has not returned; the
    // switch away is made from inside, by pickNext.
    rt::JmpBuf jb;
    if (rt_setjmp(&jb) == 0) {
        // Set before the save is dispatched, so that the save hook finds the jump buffer in the
        // context.
        ctx.resumeBuf = &jb;
        ctx.gpr[3] = cur;
        rt::dispatch(ctx, kSaveContext);
    } else {
        rt::ctxResumed(rt::curCtx());
    }
    // Zero means the context was just saved and another thread has to be picked. Nonzero means
    // this thread was resumed, and it returns to whoever yielded.
    if (ctx.gpr[3] != 0) {
        leaveFrame(ctx);
        return;
    }
    pickNext(ctx);
}

inline void yield(rt::Ctx& ctx, uint32_t returnAddr) {
    // Queued before the switch, so a lone thread finds itself again and several take turns in
    // order.
    pushReady(rt::rd32(rt::kCurrentContext));
    ctx.lr = returnAddr;
    rt::dispatch(ctx, kSchedule);
}

// The back edge of a guest loop: polls the flag and enters the safepoint.
inline void poll(rt::Ctx& ctx, uint32_t head) {
    if (rt::g_irqPending.load(std::memory_order_relaxed)) rt::safepoint(ctx, head);
}

// Picks another thread without queueing this one, so it gets no further turn.
inline void threadExit(rt::Ctx& ctx) { pickNext(ctx); }

inline void fillRegs(rt::Ctx& ctx, uint32_t seed) {
    // Each register gets a value of its own that changes with the seed: for seed 0x101, r13 holds
    // 0101010E. The range r13 to r31 is the one saveContextOrig stores.
    for (uint32_t i = 13; i < 32; ++i) ctx.gpr[i] = seed * 0x10001u + i;
}

inline bool regsHold(const rt::Ctx& ctx, uint32_t seed) {
    for (uint32_t i = 13; i < 32; ++i)
        if (ctx.gpr[i] != seed * 0x10001u + i) return false;
    return true;
}

// Counts in guest memory forever, one step per turn; its registers carry the count across each switch.
inline void worker(rt::Ctx& ctx) {
    const uint32_t k = ctx.gpr[3];
    enterFrame(ctx);
    for (;;) {
        const uint32_t n = rt::rd32(kCounters + 4 * k) + 1;
        rt::wr32(kCounters + 4 * k, n);
        fillRegs(ctx, 0x100 * (k + 1) + n);
        g_trace += char('A' + k) + std::to_string(n) + ' ';
        // Polled after the counter, registers and trace agree on n, so a safepoint entered here
        // sees a finished step.
        poll(ctx, kWorkerHead);
        yield(ctx, kWorker + 0x40);
        if (!regsHold(ctx, 0x100 * (k + 1) + n)) g_trace += "(registers lost) ";
    }
}

inline void createThread(rt::Ctx& ctx, int k) {
    // The init call takes its arguments in r3 to r5; the whole context is put back at the end, so
    // the caller sees no change.
    const rt::Ctx keep = ctx;
    ctx.gpr[3] = threadCtx(k);
    ctx.gpr[4] = kWorker;
    ctx.gpr[5] = threadStack(k);
    rt::dispatch(ctx, kInitContext);
    rt::wr32(threadCtx(k) + 0x084, kThreadExit);
    // Offset 12 is r3, the worker's argument. It has to be written after the init call, which
    // clears that slot.
    rt::wr32(threadCtx(k) + 12, uint32_t(k));
    ctx = keep;
}

// kFuncs is constant, so bootMain is its fixed entry and calls through this pointer; run() sets it
// before the root loop starts.
inline void (*g_boot)(rt::Ctx&) = nullptr;
inline void bootMain(rt::Ctx& ctx) { g_boot(ctx); }
// The function table leads to the runtime's hooks by way of these forwarders, while kOrig holds
// the plain bodies for init and save.
inline void forwardInit(rt::Ctx& ctx) { rt::hle_OSInitContext(ctx); }
inline void forwardSave(rt::Ctx& ctx) { rt::hle_OSSaveContext(ctx); }
inline void forwardLoad(rt::Ctx& ctx) { rt::hle_OSLoadContext(ctx); }

inline const rt::FuncEntry kFuncs[] = {
    {kBootMain, bootMain},       {kInitContext, forwardInit}, {kSaveContext, forwardSave},
    {kLoadContext, forwardLoad}, {kSchedule, schedule},       {kPickNext, pickNext},
    {kThreadExit, threadExit},   {kWorker, worker},
};
inline const rt::SymEntry kSyms[] = {{kBootMain, "main"},          {kInitContext, "OSInitContext"},
                                     {kSaveContext, "OSSaveContext"}, {kLoadContext, "OSLoadContext"},
                                     {kSchedule, "__OSReschedule"},   {kThreadExit, "OSExitThread"},
                                     {kWorker, "worker"},             {0, nullptr}};
inline const rt::OrigEntry kOrig[] = {{kInitContext, initContextOrig}, {kSaveContext, saveContextOrig}, {0, nullptr}};
inline const rt::RegionCode kRelease = {"GKVE52", kFuncs, sizeof kFuncs / sizeof kFuncs[0], kSyms, kOrig, nullptr,
                                        nullptr, 0, nullptr};

// Guest memory, the release and the OS's tables, then the root loop with body as the boot thread.
[[noreturn]] inline void run(void (*body)(rt::Ctx&)) {
    if (!rt::memInit()) {
        fprintf(stderr, "no guest memory\n");
        _exit(9);
    }
    // Set directly, without selectRegion, so tableInit has to be called here, and after this line,
    // because it exits when there is no release.
    rt::g_region = &kRelease;
    rt::tableInit();
    // Covers the queue, the ready count and the counters, all within 0x400 bytes of kQueue.
    memset(rt::g_base + kQueue, 0, 0x400);
    memset(rt::g_base + kBootCtx, 0, 0x8000);
    rt::wr32(rt::kCurrentContext, kBootCtx);
    rt::Ctx* boot = rt::threadsInit();
    *boot = rt::Ctx{};
    boot->msr = 0x9032;
    boot->gpr[1] = kStackTop - 0x10;
    g_boot = body;
    rt::threadsRun(kBootMain);
}

}  // namespace ssguest
