// Guest threads on fibers: the context hooks at a scheduler's save-context call site, fresh threads and their exit,
// interrupts delivered at a loop head and resumed across fibers, the safepoint's order, the limits, the back trace,
// "THRD" and the stack guard. The guest OS here is a small one of the tests' own, written the way translated code
// looks: host functions on rt::Ctx in a release record of the tests. Runs that enter the root loop never return,
// so each goes in a child process and reports what happened on standard error.
#include "rt/cpu.h"
#include "rt/events.h"
#include "rt/hw/hw.h"
#include "rt/log.h"
#include "rt/memory.h"
#include "rt/region.h"
#include "rt/savestate.h"
#include "rt/threads.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// The mini OS's code.
constexpr uint32_t kBootMain = 0x80003100;
constexpr uint32_t kInitContext = 0x80004000;
constexpr uint32_t kSaveContext = 0x80004100;
constexpr uint32_t kLoadContext = 0x80004200;
constexpr uint32_t kSchedule = 0x80004300;
constexpr uint32_t kSaveReturn = 0x80004320;  // the return address of the scheduler's save call
constexpr uint32_t kIdleHead = 0x80004340;
// The address of pickNext. The mini OS also sets LR to an address 0x20 past it when pickNext calls
// the load, as a translated call would.
constexpr uint32_t kPickNext = 0x80004380;
constexpr uint32_t kThreadExit = 0x80004400;
constexpr uint32_t kDecHandler = 0x80004500;
constexpr uint32_t kExtHandler = 0x80004600;
constexpr uint32_t kNestHandler = 0x80004700;
constexpr uint32_t kWorker = 0x80005000;
constexpr uint32_t kSpinner = 0x80005100;
// A place inside spinner, so it has no entry in kFuncs. The safepoint gets it as the address to
// resume at, and the interrupted record must then show it as srr0.
constexpr uint32_t kLoopHead = 0x80005120;
constexpr uint32_t kPreempted = 0x80005200;
constexpr uint32_t kSaver = 0x80005300;
constexpr uint32_t kQuick = 0x80005400;

// The mini OS's data: a run queue, the idle loop's word (threads ready), context records and thread stacks.
constexpr uint32_t kQueue = 0x80010000;  // head, tail, then 32 entries
// Counts the records waiting in the queue. pushReady and popReady keep it equal to tail minus
// head, and pickNext idles while it is zero.
constexpr uint32_t kReady = 0x80010100;
constexpr uint32_t kDecMode = 0x80010104;  // 0: the decrementer handler resumes the thread; 1: it switches
// The progress count through which the threads tell each other how far they are. Spinner leaves
// its loop once it is nonzero, and the boot loops that wait for two threads run until it reaches
// 2.
constexpr uint32_t kCount = 0x80010108;
constexpr uint32_t kBootCtx = 0x80020000;
constexpr uint32_t kStackTop = 0x80200000;

// Records lie 0x400 apart after the boot thread's own: thread 0 has 0x80020400, thread 1 has
// 0x80020800.
constexpr uint32_t threadCtx(int k) { return kBootCtx + 0x400 * uint32_t(k + 1); }
// Thread 0 starts at 0x8020FFF0. The 16 bytes left above it matter, because enterFrame stores LR
// at the old stack pointer plus 4, here 0x8020FFF4.
constexpr uint32_t threadStack(int k) { return kStackTop + 0x10000 * uint32_t(k + 1) - 0x10; }

// Head and tail count upwards without wrapping and are reduced modulo 32 only to find the slot, so
// tail 33 uses slot 1. There is no check for a full queue: at most 32 records may wait at once, or
// the oldest is overwritten.
void pushReady(uint32_t c) {
    const uint32_t tail = rt::rd32(kQueue + 4);
    rt::wr32(kQueue + 8 + 4 * (tail % 32), c);
    rt::wr32(kQueue + 4, tail + 1);
    rt::wr32(kReady, rt::rd32(kReady) + 1);
}

// Does not check for an empty queue, so the caller must have seen kReady nonzero, as pickNext
// does. The entry is read with the old head, after the stored one has moved on.
uint32_t popReady() {
    const uint32_t head = rt::rd32(kQueue);
    rt::wr32(kQueue, head + 1);
    rt::wr32(kReady, rt::rd32(kReady) - 1);
    return rt::rd32(kQueue + 8 + 4 * (head % 32));
}

// Puts the separate XER fields back into one word: SO in bit 31, OV in bit 30, CA in bit 29 and
// the count in the low bits.
uint32_t packedXer(const rt::Ctx& ctx) { return ctx.xerSo << 31 | ctx.xerOv << 30 | ctx.xerCa << 29 | ctx.xerCount; }

// The untouched translations behind the hooks, storing what the guest OS's routines store.
void saveContextOrig(rt::Ctx& ctx) {
    const uint32_t c = ctx.gpr[3];
    // Saving is an ordinary call, so the record gets only the registers a callee must keep, with
    // r1 and r2 further down. An exception can strike anywhere and has to store the volatile ones
    // too.
    for (uint32_t i = 13; i < 32; ++i) rt::wr32(c + 4 * i, ctx.gpr[i]);
    for (uint32_t i = 1; i < 8; ++i) rt::wr32(c + 0x1A4 + 4 * i, ctx.gqr[i]);
    rt::wr32(c + 0x080, ctx.getcr());
    rt::wr32(c + 0x084, ctx.lr);
    // The return address is also stored as the address to resume at, so a load of this record
    // continues right behind the save call, at kSaveReturn for the scheduler.
    rt::wr32(c + 0x198, ctx.lr);
    rt::wr32(c + 0x19C, ctx.msr);
    rt::wr32(c + 0x088, ctx.ctr);
    rt::wr32(c + 0x08C, packedXer(ctx));
    rt::wr32(c + 4, ctx.gpr[1]);
    rt::wr32(c + 8, ctx.gpr[2]);
    rt::wr32(c + 12, 1);  // the r3 slot: a later load makes the save seem to return 1
    // The direct return gives 0 and a later load gives 1 from the r3 slot. The scheduler tells the
    // two apart by this value alone.
    ctx.gpr[3] = 0;
}

// Takes the record in r3, the entry address in r4 and the stack pointer in r5, and fills the
// record so that loading it starts the thread at its entry.
void initContextOrig(rt::Ctx& ctx) {
    const uint32_t c = ctx.gpr[3];
    rt::wr32(c + 0x198, ctx.gpr[4]);
    rt::wr32(c + 4, ctx.gpr[5]);
    // The new thread's MSR. Bit 0x8000 is set, so it starts with external interrupts enabled.
    rt::wr32(c + 0x19C, 0x9032);
    rt::wr32(c + 8, ctx.gpr[2]);
    rt::wr32(c + 52, ctx.gpr[13]);
    rt::wr32(c + 0x080, 0);
    rt::wr32(c + 0x08C, 0);
    // Clears the other register slots. r1 and r2 lie below the loop's start and r13 is skipped, as
    // those three have just been given values. The r3 slot is cleared too, so an argument has to
    // be written after this call.
    for (uint32_t i = 3; i < 32; ++i)
        if (i != 13) rt::wr32(c + 4 * i, 0);
    for (uint32_t i = 0; i < 8; ++i) rt::wr32(c + 0x1A4 + 4 * i, 0);
    // One word write clears two halfwords. The state at 0x1A2 must be zero, or the scheduler would
    // take the record for an interrupted one.
    rt::wr32(c + 0x1A0, 0);  // mode and state
}

// A guest stack frame of the translated form: stwu r1,-16(r1); mflr r0; stw r0,20(r1) ... and back.
void enterFrame(rt::Ctx& ctx) {
    // With r1 at 0x8020FFF0 the new frame lies at 0x8020FFE0, its first word points back to
    // 0x8020FFF0, and LR goes to 0x8020FFF4, in the caller's frame. leaveFrame and the back trace
    // rely on this layout.
    const uint32_t sp = ctx.gpr[1] - 16;
    rt::wr32(sp, ctx.gpr[1]);
    rt::wr32(sp + 20, ctx.lr);
    ctx.gpr[1] = sp;
}

void leaveFrame(rt::Ctx& ctx) {
    // LR must be read before r1 moves, because its slot is addressed from the inner frame.
    ctx.lr = rt::rd32(ctx.gpr[1] + 20);
    ctx.gpr[1] = rt::rd32(ctx.gpr[1]);
}

// Chooses the next ready thread, makes it current and loads it; waits in the idle loop while none is ready.
void pickNext(rt::Ctx& ctx) {
    while (rt::rd32(kReady) == 0) rt::idleWait(ctx, kIdleHead);
    const uint32_t next = popReady();
    // The current context changes before the load, since schedule, yield and threadExit take the
    // running thread's record from this word.
    rt::wr32(rt::kCurrentContext, next);
    ctx.gpr[3] = next;
    ctx.lr = kPickNext + 0x20;
    // Control goes on where the chosen record says: at a new thread's entry, at the setjmp of an
    // earlier schedule call, or at the point an exception interrupted.
    rt::dispatch(ctx, kLoadContext);
}

// The scheduler with the one save-context call site.
void schedule(rt::Ctx& ctx) {
    enterFrame(ctx);
    const uint32_t cur = rt::rd32(rt::kCurrentContext);
    // State bit 2 marks a record filled by an exception. Saving over it would replace the
    // interrupted registers with the scheduler's own, so such a record skips the save.
    if (!(rt::rd16(cur + 0x1A2) & 2)) {
        ctx.lr = kSaveReturn;
        rt::JmpBuf jb;
        // Returns 0 when the point is set and nonzero when the thread is resumed. The setjmp must
        // stand in this function, because its frame and jb stay alive on the fiber's stack while
        // other threads run.
        if (rt_setjmp(&jb) == 0) {
            // The resume point has to be in place before the save hook runs. A record saved
            // without one cannot be loaded later and ends the program.
            ctx.resumeBuf = &jb;
            ctx.gpr[3] = cur;
            rt::dispatch(ctx, kSaveContext);
        } else {
            rt::ctxResumed(rt::curCtx());
        }
        // Nonzero means the thread has been switched back in, so the frame is undone and yield
        // returns to its caller. After a fresh save r3 is 0 and control falls through to pickNext.
        if (ctx.gpr[3] != 0) {
            leaveFrame(ctx);
            return;
        }
    }
    pickNext(ctx);
}

// Queues the running thread before it calls the scheduler, so it can be chosen again. With nobody
// else ready it saves and then loads its own record. The return address passes through the
// scheduler's frame and is back in LR on return.
void yield(rt::Ctx& ctx, uint32_t returnAddr) {
    pushReady(rt::rd32(rt::kCurrentContext));
    ctx.lr = returnAddr;
    rt::dispatch(ctx, kSchedule);
}

// A thread gets here when its function returns, because createThread puts this address in the
// record's LR. Its record is not queued again, so it is not chosen any more.
void threadExit(rt::Ctx& ctx) {
    fprintf(stderr, "exit of %08X\n", rt::rd32(rt::kCurrentContext));
    pickNext(ctx);
}

void createThread(rt::Ctx& ctx, int k, uint32_t entry) {
    // The arguments of the init call overwrite r3 to r5, so the creator's registers are kept aside
    // and put back at the end.
    const rt::Ctx keep = ctx;
    ctx.gpr[3] = threadCtx(k);
    ctx.gpr[4] = entry;
    ctx.gpr[5] = threadStack(k);
    rt::dispatch(ctx, kInitContext);
    rt::wr32(threadCtx(k) + 0x084, kThreadExit);  // what the OS's thread creation puts in LR
    // Must follow the init call, which clears this slot.
    rt::wr32(threadCtx(k) + 12, uint32_t(k));     // r3: the thread's argument
    ctx = keep;
}

// Every register gets its own value, seed plus its number, so a swapped register shows as well as
// a lost one. r1 is left alone, as it is the live stack pointer.
void fillRegs(rt::Ctx& ctx, uint32_t seed) {
    for (uint32_t i = 13; i < 32; ++i) ctx.gpr[i] = seed + i;
    ctx.gpr[2] = seed + 2;
}

bool regsHold(const rt::Ctx& ctx, uint32_t seed) {
    for (uint32_t i = 13; i < 32; ++i)
        if (ctx.gpr[i] != seed + i) return false;
    return ctx.gpr[2] == seed + 2;
}

// Handlers: the OS's exception handlers end in OSLoadContext, of the interrupted context or of another one.
void decHandler(rt::Ctx& ctx) {
    // Delivery passes the exception number in r3 and the interrupted record in r4.
    const uint32_t c = ctx.gpr[4];
    fprintf(stderr, "decrementer: r3=%u context %08X srr0 %08X srr1 %08X state %u ee %u\n", ctx.gpr[3], c,
            rt::rd32(c + 0x198), rt::rd32(c + 0x19C), rt::rd16(c + 0x1A2), (ctx.msr >> 15) & 1);
    if (rt::rd32(kDecMode) == 1) {
        // The mode is cleared first, so a further decrementer interrupt simply resumes the thread
        // it struck. The interrupted record then joins the end of the queue, behind the threads
        // already waiting.
        rt::wr32(kDecMode, 0);
        pushReady(c);
        pickNext(ctx);
    }
    ctx.gpr[3] = c;
    rt::dispatch(ctx, kLoadContext);
}

// A processor-interface cause the tests raise as the external interrupt.
constexpr uint32_t kTestCause = 0x8;

void extHandler(rt::Ctx& ctx) {
    fprintf(stderr, "external: r3=%u\n", ctx.gpr[3]);
    rt::piSetIrq(kTestCause, false);  // the handler's acknowledge lowers the processor interface's line
    ctx.gpr[3] = ctx.gpr[4];
    rt::dispatch(ctx, kLoadContext);
}

int s_depth = 0;

// Takes the same exception again before it resumes anything: frames pile up.
void nestHandler(rt::Ctx& ctx) {
    ++s_depth;
    // Vector 5 leads back to this handler, so no delivery ever finishes and each one adds another
    // to those in flight, until the limit ends the program.
    rt::deliverException(ctx, 5, 0x80003150);
}

// Threads.
std::string s_trace;

void worker(rt::Ctx& ctx) {
    const uint32_t k = ctx.gpr[3];
    fprintf(stderr, "worker %u: sp %08X msr %04X lr %08X\n", k, ctx.gpr[1], ctx.msr, ctx.lr);
    enterFrame(ctx);
    // Worker 0 counts from 0x1000 and worker 1 from 0x2000, and the round is added to it. Values
    // left over from the other worker or from an earlier round therefore fail the check.
    const uint32_t seed = 0x1000 * (k + 1);
    for (int i = 0; i < 3; ++i) {
        fillRegs(ctx, seed + uint32_t(i));
        s_trace += char('A' + k);
        s_trace += char('0' + i);
        s_trace += ' ';
        yield(ctx, kWorker + 0x40);
        // Besides the kept registers, r3 must be 1, the value from the record's r3 slot. A failure
        // adds text to the trace, which then no longer matches.
        if (!regsHold(ctx, seed + uint32_t(i)) || ctx.gpr[3] != 1) s_trace += "(registers lost) ";
    }
    // Counted before the frame is undone. Leaving the frame brings back the exit routine's address
    // in LR, where the thread goes next.
    rt::wr32(kCount, rt::rd32(kCount) + 1);
    leaveFrame(ctx);
}

// Spins with a polled back edge until the preempting thread has run; the registers it sees must never change.
void spinner(rt::Ctx& ctx) {
    // Time is set by hand: the decrementer starts at 50 with the time base at 1000, so it passes
    // zero at 1050. The tenth round moves the time to 1100 and makes the interrupt due.
    rt::tbSetForTests(1000);
    rt::decWrite(50);
    fillRegs(ctx, 0x5000);
    for (uint32_t i = 0; i < 12; ++i) {
        // Fills the volatile registers as well, since an interrupt must preserve them. r1 is left
        // out as the stack pointer, and r5 is reset below to count rounds.
        if (i != 1 && i != 3) ctx.gpr[i] = 0x7000 + i;
    }
    ctx.mtcrf(0xFF, 0x12345678);
    ctx.ctr = 0xC7C7;
    // Sets SO and CA, leaves OV clear and puts 31 in the count, so that a mix-up of the XER fields
    // shows.
    ctx.setxer(0xA000001F);
    ctx.gpr[5] = 0;
    bool lost = false;
    uint64_t rounds = 0;
    // The bound on the rounds keeps a switch that does not happen from hanging the test.
    while (rt::rd32(kCount) == 0 && ++rounds < 2'000'000'000) {
        ctx.gpr[5] += 1;  // the loop's own work
        if (ctx.gpr[5] == 10) rt::tbSetForTests(1100);  // the decrementer passes zero now
        // back edge to kLoopHead
        if (rt::g_irqPending) {
            // The copy lives on this fiber's stack while another thread runs inside the safepoint.
            // The whole register context is then compared byte by byte, and one differing round is
            // enough to report a change.
            const rt::Ctx before = ctx;
            rt::safepoint(ctx, kLoopHead);
            lost |= memcmp(&before, &ctx, sizeof ctx) != 0;
        }
    }
    fprintf(stderr, "spinner back after %u rounds: registers %s, r14 %08X\n", ctx.gpr[5], lost ? "changed" : "intact",
            ctx.gpr[14]);
    rt::wr32(kCount, rt::rd32(kCount) + 1);
}

void preempted(rt::Ctx& ctx) {
    const uint32_t a = threadCtx(0);
    fprintf(stderr, "second thread runs: first thread's record state %u srr0 %08X\n", rt::rd16(a + 0x1A2),
            rt::rd32(a + 0x198));
    enterFrame(ctx);
    // Releases spinner from its loop. The yield that follows gives it the chance to run and see
    // the change.
    rt::wr32(kCount, 1);
    yield(ctx, kPreempted + 0x40);
    fprintf(stderr, "second thread resumed\n");
    leaveFrame(ctx);
}

// Saved bytes and the flag below are host variables, outside guest memory, so loading the state
// does not roll them back.
std::vector<uint8_t> s_state;
bool s_loaded = false;

// Runs on the root stack, so no thread is using its fiber stack while it is copied. Memory goes
// first and the threads second, and rootLoad must read them in the same order.
void rootSave() {
    rt::state::Writer w;
    rt::memSaveState(w);
    rt::threadsSaveState(w);
    s_state = std::move(w.buf);
    fprintf(stderr, "saved %zu bytes on the root stack\n", s_state.size());
}

void rootLoad() {
    rt::state::Reader r(s_state.data(), s_state.size());
    rt::memLoadState(r);
    rt::threadsLoadState(r);
    // Whole means that the reader met no error and used up exactly the bytes that were written.
    fprintf(stderr, "loaded: %s\n", r.ok && r.pos == r.end ? "whole" : "short");
}

void saver(rt::Ctx& ctx) {
    enterFrame(ctx);
    rt::wr32(kCount, rt::rd32(kCount) + 1);
    fillRegs(ctx, 0x9000);
    fprintf(stderr, "saver count %u\n", rt::rd32(kCount));
    // Control comes back here twice: after the save, and again after the load with guest memory as
    // it was saved. The count is 1 both times, so the next line makes it 2 twice.
    rt::threadsYieldToRoot(rootSave);
    rt::wr32(kCount, rt::rd32(kCount) + 1);
    fprintf(stderr, "saver count %u, registers %s\n", rt::rd32(kCount), regsHold(ctx, 0x9000) ? "held" : "lost");
    yield(ctx, kSaver + 0x40);
    leaveFrame(ctx);
}

// Returns at once. As a thread it goes on to the exit routine; as an exception handler it is the
// case of one that loads no context.
void quick(rt::Ctx& ctx) { fprintf(stderr, "quick %u\n", ctx.gpr[3]); }

// The boot thread's body, chosen by each run.
void (*s_boot)(rt::Ctx&) = nullptr;
// kFuncs is constant and needs a fixed function, so the body of each run is reached through
// s_boot, which run sets before the threads start.
void bootMain(rt::Ctx& ctx) { s_boot(ctx); }

// Dispatching one of the three context addresses leads through these forwarders to the runtime's
// hooks. The bodies in kOrig are what the hooks find as the untouched translations.
void forwardInit(rt::Ctx& ctx) { rt::hle_OSInitContext(ctx); }
void forwardSave(rt::Ctx& ctx) { rt::hle_OSSaveContext(ctx); }
void forwardLoad(rt::Ctx& ctx) { rt::hle_OSLoadContext(ctx); }

// Entries are in rising address order. Addresses inside a function, such as kSaveReturn, kIdleHead
// and kLoopHead, have none.
const rt::FuncEntry kFuncs[] = {
    {kBootMain, bootMain},       {kInitContext, forwardInit}, {kSaveContext, forwardSave},
    {kLoadContext, forwardLoad}, {kSchedule, schedule},       {kPickNext, pickNext},
    {kThreadExit, threadExit},   {kDecHandler, decHandler},   {kExtHandler, extHandler},
    {kNestHandler, nestHandler}, {kWorker, worker},           {kSpinner, spinner},
    {kPreempted, preempted},     {kSaver, saver},             {kQuick, quick},
};
const rt::SymEntry kSyms[] = {{kBootMain, "main"},          {kInitContext, "OSInitContext"},
                              {kSaveContext, "OSSaveContext"}, {kLoadContext, "OSLoadContext"},
                              {kSchedule, "__OSReschedule"},   {kThreadExit, "OSExitThread"},
                              {kWorker, "worker"},             {kSpinner, "spinner"},
                              {0, nullptr}};
// The load has no entry, since its hook switches threads without running the guest's own body.
const rt::OrigEntry kOrig[] = {{kInitContext, initContextOrig}, {kSaveContext, saveContextOrig}, {0, nullptr}};
const rt::RegionCode kRelease = {"GKVE52", kFuncs, sizeof kFuncs / sizeof kFuncs[0], kSyms, kOrig, nullptr,
                                 nullptr, 0, nullptr};

// Guest memory, the release and the mini OS's tables as the boot thread finds them.
rt::Ctx* setUpGuest(const rt::RegionCode& release = kRelease) {
    if (!rt::memInit()) {
        fprintf(stderr, "no guest memory\n");
        // The tests expect exit codes 0, 1 or 3, so 9 cannot pass for a result.
        _exit(9);
    }
    rt::g_region = &release;
    rt::tableInit();
    // 0x200 bytes cover the queue, the ready count, the decrementer mode and the progress count.
    // The next line clears room for 32 records of 0x400 bytes.
    memset(rt::g_base + kQueue, 0, 0x200);
    memset(rt::g_base + kBootCtx, 0, 0x8000);
    rt::wr32(rt::kCurrentContext, kBootCtx);
    // The table holds one handler address of four bytes for each exception number: 4 is the
    // external interrupt and 8 the decrementer, while 5 serves the nesting test.
    rt::wr32(rt::kExceptionTable + 4 * 4, kExtHandler);
    rt::wr32(rt::kExceptionTable + 4 * 5, kNestHandler);
    rt::wr32(rt::kExceptionTable + 4 * 8, kDecHandler);
    rt::Ctx* boot = rt::threadsInit();
    *boot = rt::Ctx{};
    boot->msr = 0x9032;
    boot->gpr[1] = kStackTop - 0x10;
    return boot;
}

// Once the body returns, the program reports that the game returned from its entry point and exits
// with code 0, so this belongs inside a death test's child process.
[[noreturn]] void run(void (*body)(rt::Ctx&)) {
    setUpGuest();
    s_boot = body;
    rt::threadsRun(kBootMain);
}

class Threads : public ::testing::Test {
protected:
    // The threadsafe style starts the test program afresh for each child, so statics such as
    // s_trace and s_loaded begin at their initial values there.
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        unsetenv("CVN_IRQ_LOG");
    }
};

TEST_F(Threads, SaveThenLoadOfTheSameContextResumesAtTheCallSiteWithR3One) {
    setenv("CVN_IRQ_LOG", "1", 1);
    EXPECT_EXIT(run([](rt::Ctx& ctx) {
                    fillRegs(ctx, 0x2200);
                    ctx.gpr[1] = kStackTop - 0x40;
                    ctx.lr = 0x80003180;
                    // The boot thread is alone, so it queues, saves and loads its own record. LR
                    // must come back as 80003140, the address given here, and not as the 80003180
                    // set before.
                    yield(ctx, 0x80003140);
                    fprintf(stderr, "boot resumed: r3=%u, r1 %08X, lr %08X, registers %s\n", ctx.gpr[3], ctx.gpr[1],
                            ctx.lr, regsHold(ctx, 0x2200) ? "held" : "lost");
                }),
                testing::ExitedWithCode(0),
                AllOf(HasSubstr("save 80020000 on fiber 0 (jb 0x"), HasSubstr(", lr 80004320)"),
                      HasSubstr("load 80020000 from fiber 0: saved"),
                      HasSubstr("boot resumed: r3=1, r1 801FFFC0, lr 80003140, registers held"),
                      Not(HasSubstr("FATAL"))));
}

TEST_F(Threads, ThreadsSwitchKeepingTheirRegistersAndEndThroughTheirExitRoutine) {
    EXPECT_EXIT(run([](rt::Ctx& ctx) {
                    createThread(ctx, 0, kWorker);
                    createThread(ctx, 1, kWorker);
                    pushReady(threadCtx(0));
                    pushReady(threadCtx(1));
                    // Each pass lets both workers run one round. On the fourth pass they finish
                    // their loops and exit without adding to the trace, which is why it ends in a
                    // lone boot.
                    while (rt::rd32(kCount) < 2) {
                        s_trace += "boot ";
                        yield(ctx, 0x80003140);
                    }
                    fprintf(stderr, "trace: %s\n", s_trace.c_str());
                }),
                testing::ExitedWithCode(0),
                AllOf(HasSubstr("fiber 1 starts context 80020400 at 80005000 (worker) (sp=8020FFF0)"),
                      HasSubstr("worker 0: sp 8020FFF0 msr 9032 lr 80004400"),
                      HasSubstr("fiber 2 starts context 80020800 at 80005000 (worker) (sp=8021FFF0)"),
                      HasSubstr("trace: boot A0 B0 boot A1 B1 boot A2 B2 boot \n"), HasSubstr("exit of 80020400"),
                      HasSubstr("exit of 80020800"),
                      HasSubstr("the game returned from its entry point"), Not(HasSubstr("lost"))));
}

TEST_F(Threads, DecrementerAtALoopHeadSwitchesThreadsAndTheLoopResumesWithItsRegisters) {
    EXPECT_EXIT(run([](rt::Ctx& ctx) {
                    rt::eventsInit();  // the timer thread raises the flag when the decrementer's slot falls due
                    createThread(ctx, 0, kSpinner);
                    createThread(ctx, 1, kPreempted);
                    // The queue starts as spinner, second thread, boot. The decrementer puts
                    // spinner at the end, so the second thread runs next, sets the count to 1 and
                    // yields. Boot sees 1 and yields too, and then spinner resumes, leaves its
                    // loop and makes the count 2.
                    rt::wr32(kDecMode, 1);
                    pushReady(threadCtx(0));
                    pushReady(threadCtx(1));
                    while (rt::rd32(kCount) < 2) yield(ctx, 0x80003140);
                    fprintf(stderr, "boot back, safepoints %s\n", rt::g_safepoints > 0 ? "entered" : "never entered");
                }),
                testing::ExitedWithCode(0),
                AllOf(HasSubstr("decrementer: r3=8 context 80020400 srr0 80005120 srr1 00009032 state 2 ee 0"),
                      HasSubstr("second thread runs: first thread's record state 2 srr0 80005120"),
                      HasSubstr("spinner back after"), HasSubstr("rounds: registers intact, r14 0000500E"),
                      HasSubstr("second thread resumed"), HasSubstr("boot back, safepoints entered"),
                      Not(HasSubstr("FATAL"))))
        << "the interrupted record stays marked until it is loaded itself";
}

TEST_F(Threads, SixteenthThreadAfterTheBootThreadIsFatal) {
    EXPECT_EXIT(run([](rt::Ctx& ctx) {
                    // The boot thread holds fiber 0 and threads 0 to 14 take the other fifteen.
                    // They have ended by the time thread 15 is loaded, but an ended thread still
                    // counts towards the limit.
                    for (int k = 0; k < 16; ++k) {
                        createThread(ctx, k, kQuick);
                        pushReady(threadCtx(k));
                    }
                    yield(ctx, 0x80003140);
                }),
                testing::ExitedWithCode(1),
                AllOf(HasSubstr("quick 14\n"), Not(HasSubstr("quick 15")),
                      HasSubstr("FATAL: more than 16 guest threads")));
}

TEST_F(Threads, ThrdRoundTripContinuesTheThreadsFromTheSavedPoint) {
    EXPECT_EXIT(run([](rt::Ctx& ctx) {
                    createThread(ctx, 0, kSaver);
                    pushReady(threadCtx(0));
                    yield(ctx, 0x80003140);
                    fprintf(stderr, "boot resumed, count %u\n", rt::rd32(kCount));
                    if (!s_loaded) {
                        s_loaded = true;
                        // After a successful load control continues in saver, not behind this
                        // call. The boot thread comes back through its own yield above, finds
                        // s_loaded set and finishes instead of loading forever.
                        rt::threadsYieldToRoot(rootLoad);
                    }
                    fprintf(stderr, "boot done\n");
                }),
                testing::ExitedWithCode(0),
                // After the load the saver goes on from its save with the count it had then, and the boot thread
                // resumes a second time from the point where it was saved.
                testing::ContainsRegex("saver count 1\n"
                                       "saved [0-9]+ bytes on the root stack\n"
                                       "saver count 2, registers held\n"
                                       "boot resumed, count 2\n"
                                       "loaded: whole\n"
                                       "saver count 2, registers held\n"
                                       "boot resumed, count 2\n"
                                       "boot done\n"));
}

// Deep enough host recursion on a fiber runs into the guard below its stack.
[[gnu::noinline]] int recurse(int n) {
    // Writing both ends of a volatile page keeps the frame at full size and lets each level touch
    // the stack, so the guard page is hit and not stepped over. Adding page[0] after the call
    // keeps it from becoming a loop.
    volatile char page[4096];
    page[0] = char(n);
    page[4095] = char(n);
    return n > 1'000'000 ? 0 : recurse(n + 1) + page[0];
}

TEST_F(Threads, StackOverflowOnAFiberCrashesWithAReport) {
    EXPECT_EXIT(run([](rt::Ctx&) { fprintf(stderr, "%d\n", recurse(0)); }), testing::ExitedWithCode(3),
                AllOf(HasSubstr("guest thread stack overflow: fiber 0 ran past the low end of its stack"),
                      HasSubstr("FATAL: host signal 11")));
}

// Delivery and the safepoint on the test's own thread: the handlers load the interrupted context, so the
// resume goes back up the same stack without a fiber switch.
class Delivery : public Threads {
protected:
    void SetUp() override {
        Threads::SetUp();
        ctx = setUpGuest();
        // The time base stands at a fixed value, so events and the decrementer fall due only as a
        // test arranges it.
        rt::tbSetForTests(5000);
        // Events, handlers and interrupt lines are global and outlast a test, so each test starts
        // by clearing them.
        for (int s = 0; s < rt::kEventSlots; ++s) {
            rt::unschedule(s);
            rt::g_eventHandlers[s] = nullptr;
        }
        rt::decAck();
        rt::g_irqLine = 0;
        rt::g_irqPending = 0;
        s_depth = 0;
    }

    void TearDown() override { rt::tbUseClock(); }

    rt::Ctx* ctx = nullptr;
};

int s_slotRuns = 0;

TEST_F(Delivery, ExternalGoesFirstAndTheDecrementerWaitsForTheNextSafepoint) {
    rt::ioWrite(0xCC003004, kTestCause, 4);  // the processor interface's mask lets the cause through
    rt::piSetIrq(kTestCause, true);
    rt::decWrite(0x80000000);  // negative: pending at once
    fillRegs(*ctx, 0x4400);
    ctx->gpr[5] = 0x55;
    const rt::Ctx before = *ctx;
    testing::internal::CaptureStderr();
    rt::safepoint(*ctx, 0x80003150);
    std::string first = testing::internal::GetCapturedStderr();
    // The whole output is compared, which also shows that the decrementer's handler did not run in
    // the same safepoint.
    EXPECT_EQ(first, "external: r3=4\n");
    EXPECT_EQ(memcmp(&before, ctx, sizeof before), 0);
    EXPECT_TRUE(rt::decPending());
    EXPECT_EQ(rt::g_irqPending, 1u) << "the decrementer's line asks for another safepoint";

    testing::internal::CaptureStderr();
    rt::safepoint(*ctx, 0x80003160);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("decrementer: r3=8 context 80020000 srr0 80003160 srr1 00009032 state 2 ee 0"));
    EXPECT_FALSE(rt::decPending());
    EXPECT_EQ(rt::g_irqPending, 0u);
    EXPECT_EQ(rt::rd16(kBootCtx + 0x1A2), 0u) << "the load cleared the exception mark";
    // r5 is volatile and the ordinary save does not store it, so its value here shows that
    // delivery fills in the full register set.
    EXPECT_EQ(rt::rd32(kBootCtx + 4 * 5), 0x55u);
    EXPECT_EQ(rt::rd32(kBootCtx + 4 * 20), 0x4400u + 20);
    EXPECT_EQ(memcmp(&before, ctx, sizeof before), 0);
}

TEST_F(Delivery, WithInterruptsMaskedASafepointOnlyRunsEvents) {
    rt::g_eventHandlers[3] = [] { ++s_slotRuns; };
    s_slotRuns = 0;
    // Due at 4000 while the time base stands at 5000, so the event is already late when the
    // safepoint runs.
    rt::schedule(3, 4000);
    rt::ioWrite(0xCC003004, kTestCause, 4);
    rt::piSetIrq(kTestCause, true);
    rt::decWrite(0x80000000);
    // Bit 0x8000 is clear, so interrupts are masked although both causes are raised.
    ctx->msr = 0x2032;
    testing::internal::CaptureStderr();
    rt::safepoint(*ctx, 0x80003150);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(s_slotRuns, 1);
    EXPECT_EQ(rt::g_irqPending, 0u) << "not raised again while masked";
    EXPECT_TRUE(rt::decPending());
    rt::piSetIrq(kTestCause, false);
}

TEST_F(Delivery, HandlerThatReturnsIsLoggedAndTheInterruptedRegistersComeBack) {
    // Installs a handler that returns without loading a context. Delivery then has to bring the
    // registers back by itself.
    rt::wr32(rt::kExceptionTable + 4 * 6, kQuick);
    fillRegs(*ctx, 0x6600);
    const rt::Ctx before = *ctx;
    testing::internal::CaptureStderr();
    rt::deliverException(*ctx, 6, 0x80003170);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                AllOf(HasSubstr("quick 6\n"),
                      HasSubstr("exception 6 handler 80005400 returned instead of loading a context")));
    EXPECT_EQ(memcmp(&before, ctx, sizeof before), 0);
    EXPECT_EQ(rt::rd32(kBootCtx + 0x198), 0x80003170u);
}

TEST_F(Delivery, BrokenDeliveriesAndResumesAreFatal) {
    struct Case {
        void (*act)(rt::Ctx&);
        const char* message;
    };
    const Case cases[] = {
        {[](rt::Ctx& c) {
             rt::wr32(rt::kCurrentContext, 0);
             rt::deliverException(c, 8, 0x80003150);
         },
         "FATAL: exception 8 with no current context"},
        {[](rt::Ctx& c) { rt::deliverException(c, 9, 0x80003150); },
         "FATAL: exception 9 at 80003150 with no handler installed"},
        {[](rt::Ctx& c) { rt::deliverException(c, 5, 0x80003150); }, "FATAL: more than 64 exceptions in flight"},
        {[](rt::Ctx& c) {
             // The hook is called directly, without the scheduler's setjmp, so the record is
             // filled but has nothing to jump back to.
             c.gpr[3] = kBootCtx;
             rt::hle_OSSaveContext(c);  // not at the call site: no resume point
             c.gpr[3] = kBootCtx;
             rt::hle_OSLoadContext(c);
         },
         "FATAL: context 80020000 was saved without a resume point"},
        {[](rt::Ctx& c) {
             rt::ctxResumed(c);  // makes the current context running on this fiber
             c.gpr[3] = kBootCtx;
             rt::hle_OSLoadContext(c);
         },
         "FATAL: context 80020000 cannot be resumed (state 1)"},
    };
    // Each case runs in its own process, so the damage one does, such as clearing the current
    // context, does not reach the next.
    for (const Case& c : cases) {
        ctx->resumeCtx = kBootCtx;
        EXPECT_EXIT(c.act(*ctx), testing::ExitedWithCode(1), HasSubstr(c.message)) << c.message;
    }
}

TEST_F(Delivery, BackTraceFollowsTheBackChainUpwardsWithinOneMebibyte) {
    // Frames from 0x80300000 upwards, 0x100 apart, each with its saved LR at +4.
    auto chain = [](int frames, uint32_t lastNext) {
        uint32_t f = 0x80300000;
        for (int i = 0; i < frames; ++i) {
            const uint32_t next = i + 1 == frames ? lastNext : f + 0x100;
            rt::wr32(f, next);
            // The return address belongs in the frame above, as in enterFrame, so it is written
            // only if the link points upwards. Links that go down, stay in place or end the chain
            // get none.
            if (next > f) rt::wr32(next + 4, 0x80006000 + 4 * uint32_t(i));
            f = next;
        }
    };
    struct Case {
        // The number of frames linked from 0x80300000, and in shown the number of return addresses
        // expected after the one in LR.
        int frames;
        uint32_t lastNext;  // where the last frame's back chain points
        int shown;
    };
    const Case cases[] = {
        {30, 0x80301E00, 24},  // stops after 24 frames
        {3, 0x80200000, 2},    // pointing downwards
        {3, 0x80300200, 2},    // pointing at itself
        {3, 0x80500000, 2},    // more than 1 MiB up
        {3, 0x80400200, 3},    // exactly 1 MiB up is still a frame
        {1, 0, 0},             // the end of the chain
    };
    for (const Case& c : cases) {
        // Clears 4 MiB, up to 0x80600000. The frame at 0x80400200, exactly 1 MiB above the third
        // one at 0x80300200, thus has a zero back chain and ends the trace there.
        memset(rt::g_base + 0x80200000, 0, 0x400000);
        chain(c.frames, c.lastNext);
        ctx->gpr[1] = 0x80300000;
        ctx->lr = kWorker;
        const std::string bt = rt::guestBacktrace();
        std::string want = "guest calls (fiber 0, newest first): 80005000 (worker)";
        for (int i = 0; i < c.shown; ++i) {
            char item[16];
            snprintf(item, sizeof item, " < %08X", 0x80006000 + 4 * i);
            want += item;
        }
        EXPECT_EQ(bt, want + "\n") << c.frames << " frames, last to " << std::hex << c.lastNext;
    }
}

// A "THRD" section with fiber 0 alone: its resume point's stack pointer and stack length as given.
std::vector<uint8_t> craftedSection(uint32_t current, uint64_t sp, uint64_t len) {
    rt::state::Writer w;
    w.tag("THRD");
    const uint32_t nextId = 0;
    w.raw(&nextId, 4);
    w.raw(&current, 4);
    const uint8_t used = 1, unused = 0;
    w.raw(&used, 1);
    rt::JmpBuf jb{};
    // This word of the jump buffer is the stack pointer, which the refusal message prints.
    jb.w[4] = sp;
    w.raw(&jb, sizeof jb);
    const uint32_t zero = 0;
    w.raw(&zero, 4);
    const rt::Ctx c{};
    w.raw(&c, sizeof c);
    w.raw(&zero, 4);
    w.raw(&zero, 4);
    w.raw(&len, 8);
    // A length of 4096 or more gets no stack bytes at all. The loader must refuse it by its value
    // before it reads that far.
    std::vector<uint8_t> bytes(len < 4096 ? len : 0);
    w.raw(bytes.data(), bytes.size());
    for (int i = 1; i < rt::kFibers; ++i) w.raw(&unused, 1);
    const uint8_t frames[64] = {};
    w.raw(frames, sizeof frames);
    const uint64_t recs = 0;
    w.raw(&recs, 8);
    return w.buf;
}

TEST_F(Delivery, ThrdRefusesWhatItCannotResume) {
    // The upper end of fiber 0's 16 MiB stack area, from which the cases count their stack
    // pointers down.
    const uint64_t hi = uint64_t(reinterpret_cast<uintptr_t>(rt::fiberStackRegion())) + (16 << 20);
    struct Case {
        uint32_t current;
        uint64_t sp, len;
        // Set where the section loads without complaint and the bad stack pointer is noticed only
        // when the threads are saved again.
        bool saveAfter;
        const char* message;
    };
    const Case cases[] = {
        {0, 0x1234, 0, true, "FATAL: fiber 0 is not on its stack (sp 0x1234)"},
        {0, hi - (16 << 20), 16 << 20, false, "FATAL: save state: fiber stack of 16777216 bytes"},
        {3, hi - 64, 64, false, "FATAL: save state: no current fiber"},
    };
    // Only one thing is wrong in each case. The last has a proper stack pointer 64 bytes below the
    // top with 64 bytes of stack, but names fiber 3, which the section marks unused.
    for (const Case& c : cases) {
        const std::vector<uint8_t> section = craftedSection(c.current, c.sp, c.len);
        EXPECT_EXIT(
            {
                rt::state::Reader r(section.data(), section.size());
                rt::threadsLoadState(r);
                if (c.saveAfter) {
                    rt::state::Writer w;
                    rt::threadsSaveState(w);
                }
            },
            testing::ExitedWithCode(1), HasSubstr(c.message))
            << c.message;
    }
}

TEST(ThreadsInit, MissingOsSymbolsAreFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static const rt::SymEntry onlyInit[] = {{kInitContext, "OSInitContext"}, {0, nullptr}};
    static const rt::SymEntry onlyLoad[] = {{kLoadContext, "OSLoadContext"}, {0, nullptr}};
    static const rt::RegionCode withInit = {"GKVE52", kFuncs, 1, onlyInit, kOrig, nullptr, nullptr, 0, nullptr};
    // Carries another release id than withInit. The message must name that id as the one without
    // an address, while the path of the symbol file stays the same.
    static const rt::RegionCode withLoad = {"GKVP52", kFuncs, 1, onlyLoad, kOrig, nullptr, nullptr, 0, nullptr};
    EXPECT_EXIT(setUpGuest(withInit), testing::ExitedWithCode(1),
                HasSubstr("FATAL: symbol OSSaveContext missing from config/GKVE52/symbols.txt (or no GKVE52 address "
                          "for it)"));
    EXPECT_EXIT(setUpGuest(withLoad), testing::ExitedWithCode(1),
                HasSubstr("FATAL: symbol OSInitContext missing from config/GKVE52/symbols.txt (or no GKVP52 address "
                          "for it)"));
}

}  // namespace
