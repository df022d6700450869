/*
 * Runs guest threads as host fibers and keeps, for each guest OS context address, a record of its
 * fiber and how it can continue. Saving a context notes a resume point on the current stack;
 * loading one starts a new fiber, jumps within the running fiber or switches to the owner. An
 * exception runs the guest handler nested on the interrupted fiber until its context is loaded
 * again. The root loop runs functions that need the fibers parked. threadsInit must come before
 * threadsRun.
 */
#include "rt/threads.h"

#include "rt/crash_text.h"
#include "rt/events.h"
#include "rt/hw/ai.h"
#include "rt/hw/hw.h"
#include "rt/log.h"
#include "rt/memory.h"
#include "rt/process.h"
#include "rt/region.h"
#include "rt/savestate.h"

#include <atomic>
#include <cstring>
#include <unordered_map>

namespace rt {

std::atomic<uint32_t> g_irqPending{0};
uint32_t g_irqLine = 0;
uint64_t g_safepoints = 0;

namespace {

constexpr int kFramePool = 64;
constexpr uint32_t kNone = 0xFFFFFFFF;

// OS context record offsets (the guest OS's layout).
constexpr uint32_t kCtxCr = 0x080;
constexpr uint32_t kCtxLr = 0x084;
constexpr uint32_t kCtxCtr = 0x088;
constexpr uint32_t kCtxXer = 0x08C;
constexpr uint32_t kCtxFpscr = 0x194;
constexpr uint32_t kCtxSrr0 = 0x198;
constexpr uint32_t kCtxSrr1 = 0x19C;
constexpr uint32_t kCtxState = 0x1A2;
constexpr uint32_t kCtxGqr = 0x1A4;  // GQR0; only 1-7 are kept
constexpr uint32_t kStateException = 0x2;
constexpr uint32_t kMsrEe = 0x8000;

// One host stack and the guest registers that go with it. jb is where the fiber continues when
// switched to, ctxArg the context to start or resume on arrival; a nonzero entry marks the boot
// fiber, which starts from an address instead.
struct HostFiber {
    JmpBuf jb;
    uint8_t* stackLo;
    uint8_t* stackHi;
    bool used;
    uint32_t entry;
    Ctx ctx;
    uint32_t ctxArg;
    int32_t number;
};

struct ExceptionFrame {
    JmpBuf jb;
    uint32_t ctxAddr;
    uint32_t pc;
    Ctx saved;
    uint8_t padding[8];
};
// Frames go into the save state as raw bytes without a length, so a changed size would shift
// everything that follows.
static_assert(sizeof(ExceptionFrame) == 1088);

// The numbers are written into save states and must keep their meaning.
enum RecState : uint32_t { kFresh = 0, kRunning = 1, kSaved = 2, kException = 3 };

// How to continue one OS context: resume matters only for kSaved, frame only for kException, and a
// fresh record has no fiber yet.
struct Rec {
    HostFiber* fiber;
    uint32_t state;
    JmpBuf* resume;
    ExceptionFrame* frame;
};

HostFiber s_fibers[kFibers];
ExceptionFrame s_framePool[kFramePool];
uint8_t s_frameUsed[kFramePool];
std::unordered_map<uint32_t, Rec> s_recs;

JmpBuf s_root;
// Fiber 0 from the start, so that code run before the root loop (start-up, tests) has a register file.
HostFiber* s_cur = &s_fibers[0];
void (*s_rootFn)() = nullptr;
// Set by resumeLocal just before its jump and taken by deliverException to learn which frame was
// resumed.
ExceptionFrame* s_resumeFrame = nullptr;
uint32_t s_nextId = 0;
bool s_log = false;
uint32_t s_addrInitContextOrig = 0;
uint32_t s_addrSaveContext = 0;

const char* stateName(const Rec* rec) {
    if (!rec) return "unknown";
    switch (rec->state) {
    case kFresh: return "fresh";
    case kRunning: return "running";
    case kSaved: return "saved";
    case kException: return "exception";
    default: return "?";
    }
}

Rec* findRec(uint32_t c) {
    const auto it = s_recs.find(c);
    return it == s_recs.end() ? nullptr : &it->second;
}

int fiberIndex(const HostFiber* f) { return int(f - s_fibers); }

int numberOfSlot(int slot) { return slot >= 0 && slot < kFibers ? s_fibers[slot].number : slot; }

// Rebuilds the XER word from its split fields: SO 1, OV 0, CA 1 and count 4 give 0xA0000004.
uint32_t packXer(const Ctx& ctx) { return ctx.xerSo << 31 | ctx.xerOv << 30 | ctx.xerCa << 29 | ctx.xerCount; }

void commitStack(HostFiber& f) {
    if (f.stackLo) return;
    if (!fiberStackCommit(fiberIndex(&f), &f.stackLo, &f.stackHi))
        fatal("cannot commit the stack of fiber %d", fiberIndex(&f));
}

void fiberEntry(void* arg);

void startBuffer(HostFiber& f) { fiberStartBuffer(f.jb, f.stackHi, fiberEntry, &f); }

// Into fiber `to` from wherever we are (root or fiber), saving here into `from`.
void switchStack(JmpBuf& from, HostFiber& to) { fiberSwitch(from, to.jb, to.stackLo, size_t(to.stackHi - to.stackLo)); }

void switchToRoot(JmpBuf& jb) {
    const void* lo = nullptr;
    size_t size = 0;
    fiberRootStack(&lo, &size);
    fiberSwitch(jb, s_root, lo, size);
}

// Continues context c on the running fiber. The owner check matters because a long jump can only
// reach frames on the current stack. A saved context lands at its save call site, an interrupted
// one inside deliverException.
[[noreturn]] void resumeLocal(uint32_t c) {
    Rec* rec = findRec(c);
    if (!rec || rec->fiber != s_cur)
        fatal("resume of context %08X on fiber %d, which does not own it", c, s_cur->number);
    switch (rec->state) {
    case kSaved:
        if (!rec->resume) fatal("context %08X was saved without a resume point", c);
        s_cur->ctx.resumeCtx = c;
        fiberLeaveFrames();
        rt_longjmp(rec->resume, 1);
    case kException:
        s_resumeFrame = rec->frame;
        fiberLeaveFrames();
        rt_longjmp(&rec->frame->jb, 1);
    default:
        fatal("context %08X cannot be resumed (state %d)", c, int(rec->state));
    }
}

// Leaves the current fiber to continue c on another. The switch returns only when the old fiber is
// switched to again; by then old->ctxArg holds the new request, so that context is resumed here,
// not c.
[[noreturn]] void switchTo(HostFiber* fiber, uint32_t c) {
    HostFiber* old = s_cur;
    fiber->ctxArg = c;
    s_cur = fiber;
    switchStack(old->jb, *fiber);
    s_cur = old;
    resumeLocal(old->ctxArg);
}

// Slot 0 belongs to the boot thread, so the search starts at 1; switchTo fills in ctxArg before
// the fiber first runs.
HostFiber* newFiber() {
    for (int i = 1; i < kFibers; ++i) {
        HostFiber& f = s_fibers[i];
        if (f.used) continue;
        commitStack(f);
        f.used = true;
        f.entry = 0;
        f.ctx = Ctx{};
        f.ctxArg = 0;
        f.number = int32_t(++s_nextId);
        startBuffer(f);
        return &f;
    }
    fatal("more than %u guest threads", unsigned(kFibers));
}

void loadGqrs(Ctx& ctx, uint32_t c) {
    for (uint32_t i = 1; i < 8; ++i) ctx.gqr[i] = rd32(c + kCtxGqr + 4 * i);
}

// First code on a new fiber's stack. A thread fiber loads its registers from the OS context in
// ctxArg, with MSR from SRR1 and the start address from SRR0, as a return from interrupt would,
// and records itself as owner before guest code runs.
void fiberEntry(void* arg) {
    fiberArrived();
    HostFiber& f = *static_cast<HostFiber*>(arg);
    if (f.entry) {
        dispatch(f.ctx, f.entry);
        logf("boot", "the game returned from its entry point");
        quit(0);
    }
    const uint32_t c = f.ctxArg;
    Ctx& ctx = f.ctx;
    for (uint32_t i = 0; i < 32; ++i) ctx.gpr[i] = rd32(c + 4 * i);
    ctx.mtcrf(0xFF, rd32(c + kCtxCr));
    ctx.lr = rd32(c + kCtxLr);
    ctx.ctr = rd32(c + kCtxCtr);
    ctx.setxer(rd32(c + kCtxXer));
    ctx.fpscr = rd32(c + kCtxFpscr);
    loadGqrs(ctx, c);
    ctx.msr = rd32(c + kCtxSrr1);
    s_recs[c] = Rec{&f, kRunning, nullptr, nullptr};
    const uint32_t pc = rd32(c + kCtxSrr0);
    logf("thread", "fiber %d starts context %08X at %s (sp=%08X)", f.number, c, describeAddr(pc).c_str(), ctx.gpr[1]);
    dispatch(ctx, pc);
    // The thread function returned: the routine the OS put in LR ends the thread.
    dispatch(ctx, ctx.lr);
    fatal("thread context %08X ran past its exit (lr=%08X)", c, ctx.lr);
}

uint32_t findSymbol(const char* name) {
    if (g_region && g_region->syms)
        for (const SymEntry* s = g_region->syms; s->name; ++s) {
            if (strcmp(s->name, name) == 0) return s->address;
        }
    fatal("symbol %s missing from config/GKVE52/symbols.txt (or no %s address for it)", name, regionId());
}

void runOrig(Ctx& ctx, uint32_t addr, const char* name) {
    const GuestFn fn = lookupOrig(addr);
    if (!fn) fatal("%s: no untouched translation of %s at %08X", regionId(), name, addr);
    fn(ctx);
}

// Reads a guest word for a diagnostic without any chance of a fault: MEM1 and its mirror only.
bool peekWord(uint32_t addr, uint32_t* out) {
    // Subtracting 4 from the size keeps the whole word inside, so the last word of MEM1 still
    // passes.
    const bool inMem1 = (addr >= kMem1 && addr - kMem1 <= kMem1Size - 4) ||
                        (addr >= kMem1Mirror && addr - kMem1Mirror <= kMem1Size - 4);
    if (!inMem1 || (addr & 3) || !g_base) return false;
    *out = detail::loadBe<uint32_t>(g_base + addr);
    return true;
}


}  // namespace

Ctx& curCtx() { return s_cur->ctx; }

Ctx* threadsInit() {
    HostFiber& f = s_fibers[0];
    commitStack(f);
    f.used = true;
    s_cur = &f;
    s_log = envFlag("CVN_IRQ_LOG");
    fiberGuardInstall(numberOfSlot);
    s_addrInitContextOrig = findSymbol("OSInitContext");
    s_addrSaveContext = findSymbol("OSSaveContext");
    return &f.ctx;
}

// Each pass enters the current fiber and comes back when threadsYieldToRoot leaves it. s_cur is
// read afresh, so after a root function has loaded a save state the loop enters the fiber that
// state names.
void threadsRun(uint32_t entry) {
    HostFiber& f0 = s_fibers[0];
    f0.entry = entry;
    startBuffer(f0);
    const void* lo = nullptr;
    size_t size = 0;
    fiberRootStack(&lo, &size);  // learnt here, on the main thread's own stack
    for (;;) {
        switchStack(s_root, *s_cur);
        if (void (*fn)() = s_rootFn) {
            s_rootFn = nullptr;
            fn();
        }
    }
}

// If fn loaded a state, the jump buffers are the saved ones, and execution continues from the
// yield recorded there.
void threadsYieldToRoot(void (*fn)()) {
    s_rootFn = fn;
    switchToRoot(s_cur->jb);
}

// Replaces any earlier record at this address, so the next load gives the context a new fiber.
void hle_OSInitContext(Ctx& ctx) {
    const uint32_t c = ctx.gpr[3];
    runOrig(ctx, s_addrInitContextOrig, "OSInitContext");
    s_recs[c] = Rec{nullptr, kFresh, nullptr, nullptr};
}

void hle_OSSaveContext(Ctx& ctx) {
    const uint32_t c = ctx.gpr[3];
    runOrig(ctx, s_addrSaveContext, "OSSaveContext");
    s_recs[c] = Rec{s_cur, kSaved, ctx.resumeBuf, nullptr};
    if (s_log)
        logf("ctx", "save %08X on fiber %d (jb %p, lr %08X)", c, s_cur->number, static_cast<void*>(ctx.resumeBuf),
             ctx.lr);
    // Consumed here, so a later save without its own resume point records null, and resumeLocal
    // stops on it instead of jumping to an old one.
    ctx.resumeBuf = nullptr;
}

// An unknown or fresh context starts on a new fiber, one owned by this fiber is resumed by a jump,
// and any other by a stack switch.
void hle_OSLoadContext(Ctx& ctx) {
    const uint32_t c = ctx.gpr[3];
    const uint32_t st = rd16(c + kCtxState);
    if (st & kStateException) wr16(c + kCtxState, st & ~kStateException);
    Rec* rec = findRec(c);
    if (s_log) logf("ctx", "load %08X from fiber %d: %s", c, s_cur->number, stateName(rec));
    if (!rec || rec->state == kFresh) switchTo(newFiber(), c);
    if (rec->fiber == s_cur) resumeLocal(c);
    // A record whose fiber was never known (running without one) cannot be switched to.
    if (!rec->fiber) fatal("context %08X cannot be resumed (state %d)", c, int(rec->state));
    switchTo(rec->fiber, c);
}

// Leaves r5 to r12 alone, as they are volatile across the call that saved the context.
void ctxResumed(Ctx& ctx) {
    const uint32_t c = ctx.resumeCtx;
    for (uint32_t i = 0; i <= 4; ++i) ctx.gpr[i] = rd32(c + 4 * i);
    for (uint32_t i = 13; i < 32; ++i) ctx.gpr[i] = rd32(c + 4 * i);
    ctx.mtcrf(0xFF, rd32(c + kCtxCr));
    ctx.lr = rd32(c + kCtxLr);
    ctx.ctr = rd32(c + kCtxCtr);
    ctx.setxer(rd32(c + kCtxXer));
    loadGqrs(ctx, c);
    ctx.msr = rd32(c + kCtxSrr1);
    Rec& rec = s_recs[c];
    rec = Rec{s_cur, kRunning, nullptr, nullptr};
    // Restoring MSR may unmask interrupts while a line is already raised; the flag sends the next
    // poll into a safepoint to deliver it.
    if ((ctx.msr & kMsrEe) && g_irqLine) g_irqPending.store(1, std::memory_order_relaxed);
}

// Writes the interrupted registers to the current OS context, keeps the full set in a frame, and
// runs the handler with interrupts masked. If the handler loads another thread's context, this
// call stays parked on its stack until the interrupted one is loaded again.
void deliverException(Ctx& ctx, uint32_t n, uint32_t pc) {
    const uint32_t c = rd32(kCurrentContext);
    if (c == 0) fatal("exception %u with no current context", n);
    for (uint32_t i = 0; i < 32; ++i) wr32(c + 4 * i, ctx.gpr[i]);
    wr32(c + kCtxCr, ctx.getcr());
    wr32(c + kCtxLr, ctx.lr);
    wr32(c + kCtxCtr, ctx.ctr);
    wr32(c + kCtxXer, packXer(ctx));
    wr32(c + kCtxSrr0, pc);
    wr32(c + kCtxSrr1, ctx.msr);
    for (uint32_t i = 1; i < 8; ++i) wr32(c + kCtxGqr + 4 * i, ctx.gqr[i]);
    wr16(c + kCtxState, rd16(c + kCtxState) | kStateException);
    const uint32_t handlerWord = kExceptionTable + 4 * n;
    if (s_log)
        logf("irq", "exception %u at %08X, context %08X, handler %08X, INTSR&MASK pending=%d", n, pc, c,
             rd32(handlerWord), int(piPending()));

    int slot = 0;
    while (slot < kFramePool && s_frameUsed[slot]) ++slot;
    if (slot == kFramePool) fatal("more than %d exceptions in flight", kFramePool);
    s_frameUsed[slot] = 1;
    ExceptionFrame* frame = &s_framePool[slot];
    frame->ctxAddr = c;
    frame->pc = pc;
    frame->saved = ctx;
    // Must be in place before the handler runs, since its OSLoadContext looks here for the way
    // back.
    s_recs[c] = Rec{s_cur, kException, nullptr, frame};

    if (rt_setjmp(&frame->jb) == 0) {
        const uint32_t handler = rd32(handlerWord);
        if (handler == 0) fatal("exception %u at %08X with no handler installed", n, pc);
        ctx.srr0 = pc;
        ctx.srr1 = ctx.msr;
        ctx.msr &= ~kMsrEe;
        ctx.gpr[3] = n;
        ctx.gpr[4] = c;
        ctx.lr = 0;
        dispatch(ctx, handler);
        logf("irq", "exception %u handler %08X returned instead of loading a context", n, handler);
    }
    // Here also when the handler's OSLoadContext resumed this context, on this fiber or from another one.
    ExceptionFrame* done = s_resumeFrame ? s_resumeFrame : frame;
    s_resumeFrame = nullptr;
    if (s_log) logf("irq", "return from exception to %08X on fiber %d", done->pc, s_cur->number);
    // The registers return to the moment of interruption, except resumeBuf, which keeps its
    // present value.
    JmpBuf* const keep = s_cur->ctx.resumeBuf;
    s_cur->ctx = done->saved;
    s_cur->ctx.resumeBuf = keep;
    // The context may have been initialised or saved again meanwhile; only a record still pointing
    // at this frame is marked running.
    if (Rec* rec = findRec(done->ctxAddr); rec && rec->frame == done) *rec = Rec{s_cur, kRunning, nullptr, nullptr};
    s_frameUsed[done - s_framePool] = 0;
}

void safepoint(Ctx& ctx, uint32_t pc) {
    ++g_safepoints;
    if (std::atomic_ref(state::g_pending).load(std::memory_order_acquire)) state::service(ctx);
    // Cleared before the events run, so a request raised by them or by the timer thread meanwhile
    // is not lost.
    g_irqPending.store(0, std::memory_order_relaxed);
    runDueEvents();
    if (!(ctx.msr & kMsrEe)) return;
    // At most one exception is delivered here, the external one first; a line still raised at the
    // end asks for another safepoint.
    if (piPending()) {
        deliverException(ctx, 4, pc);
    } else if (decPending()) {
        decAck();
        deliverException(ctx, 8, pc);
    }
    // Alternates catch-up steps with delivery, so an interrupt raised by one step is handled
    // before the next; the round limit bounds the work in one safepoint.
    for (int round = 0; round < 24 && (ctx.msr & kMsrEe) && aiCatchUpPending(); ++round) {
        if (piPending()) {
            deliverException(ctx, 4, pc);
            continue;
        }
        if (!aiCatchUpStep()) break;
        if (piPending()) deliverException(ctx, 4, pc);
    }
    if (g_irqLine && (ctx.msr & kMsrEe)) g_irqPending.store(1, std::memory_order_relaxed);
}

namespace {

// Follows the guest's back chain: with r1 = 0x80400000 holding 0x80400020, the caller's LR is read
// at 0x80400024. Each frame must lie above the last and at most 0x100000 away, so a damaged chain
// ends the walk and cannot loop.
void writeGuestBacktrace(CrashText& t) {
    if (!s_cur || !s_cur->used) return;
    const Ctx& ctx = s_cur->ctx;
    t.str("guest calls (fiber ").dec(s_cur->number).str(", newest first): ").guestAddr(ctx.lr);
    uint32_t f = ctx.gpr[1];
    for (int i = 0; i < 24; ++i) {
        uint32_t next = 0, savedLr = 0;
        if (!peekWord(f, &next) || next <= f || next - f > 0x100000) break;
        if (!peekWord(next + 4, &savedLr)) break;
        t.str(" < ").guestAddr(savedLr);
        f = next;
    }
    t.str("\n");
}

}  // namespace

std::string guestBacktrace() {
    char text[4096];
    CrashText t(text, sizeof text);
    writeGuestBacktrace(t);
    return text;
}

void writeGuestBacktrace(int fd) {
    CrashText t(fd);
    writeGuestBacktrace(t);
}

// Needs each used fiber parked, with its stack pointer in jb; only the bytes from there up to
// stackHi are written. Jump buffers and resume points are raw host addresses, so loading needs the
// stacks at the same addresses. The field order must match threadsLoadState.
void threadsSaveState(state::Writer& w) {
    w.tag("THRD");
    const uint32_t cur = uint32_t(fiberIndex(s_cur));
    w.raw(&s_nextId, 4);
    w.raw(&cur, 4);
    for (HostFiber& f : s_fibers) {
        const uint8_t used = f.used ? 1 : 0;
        w.raw(&used, 1);
        if (!used) continue;
        auto* sp = reinterpret_cast<uint8_t*>(uintptr_t(f.jb.w[4]));
        if (sp < f.stackLo || sp > f.stackHi) fatal("fiber %d is not on its stack (sp %p)", f.number, static_cast<void*>(sp));
        const uint64_t len = uint64_t(f.stackHi - sp);
        const uint32_t number = uint32_t(f.number);
        w.raw(&f.jb, sizeof f.jb);
        w.raw(&f.entry, 4);
        w.raw(&f.ctx, sizeof f.ctx);
        w.raw(&f.ctxArg, 4);
        w.raw(&number, 4);
        w.raw(&len, 8);
        w.raw(sp, len);
    }
    w.raw(s_frameUsed, sizeof s_frameUsed);
    for (int i = 0; i < kFramePool; ++i) {
        if (s_frameUsed[i]) w.raw(&s_framePool[i], sizeof(ExceptionFrame));
    }
    const uint64_t count = s_recs.size();
    w.raw(&count, 8);
    for (const auto& [addr, rec] : s_recs) {
        const uint32_t fiber = rec.fiber ? uint32_t(fiberIndex(rec.fiber)) : kNone;
        const uint32_t frame = rec.frame ? uint32_t(rec.frame - s_framePool) : kNone;
        const uint64_t resume = uint64_t(reinterpret_cast<uintptr_t>(rec.resume));
        w.raw(&addr, 4);
        w.raw(&fiber, 4);
        w.raw(&rec.state, 4);
        w.raw(&resume, 8);
        w.raw(&frame, 4);
    }
}

// A wrong tag makes what follows read as zeros: no fiber is used, cur is 0, and the final check
// stops the program.
void threadsLoadState(state::Reader& r) {
    r.tag("THRD");
    uint32_t cur = 0;
    r.raw(&s_nextId, 4);
    r.raw(&cur, 4);
    for (HostFiber& f : s_fibers) {
        uint8_t used = 0;
        r.raw(&used, 1);
        f.used = used != 0;
        if (!f.used) continue;
        commitStack(f);
        uint32_t number = 0;
        uint64_t len = 0;
        r.raw(&f.jb, sizeof f.jb);
        r.raw(&f.entry, 4);
        r.raw(&f.ctx, sizeof f.ctx);
        r.raw(&f.ctxArg, 4);
        r.raw(&number, 4);
        r.raw(&len, 8);
        f.number = int32_t(number);
        // Bounded by the usable stack, not the slot: the guard below it takes no bytes.
        if (len > uint64_t(f.stackHi - f.stackLo)) fatal("save state: fiber stack of %llu bytes", (unsigned long long)len);
        // The saved bytes belong at the top of the stack: a length of 0x3000 starts 0x3000 below
        // stackHi.
        fiberStackRefill(f.stackHi - len, len);
        r.raw(f.stackHi - len, len);
    }
    r.raw(s_frameUsed, sizeof s_frameUsed);
    for (int i = 0; i < kFramePool; ++i) {
        if (s_frameUsed[i]) r.raw(&s_framePool[i], sizeof(ExceptionFrame));
    }
    uint64_t count = 0;
    r.raw(&count, 8);
    s_recs.clear();
    // Testing ok ends the loop when the stream runs short, whatever the count says.
    for (uint64_t i = 0; i < count && r.ok; ++i) {
        uint32_t addr = 0, fiber = 0, st = 0, frame = 0;
        uint64_t resume = 0;
        r.raw(&addr, 4);
        r.raw(&fiber, 4);
        r.raw(&st, 4);
        r.raw(&resume, 8);
        r.raw(&frame, 4);
        s_recs[addr] = Rec{fiber < uint32_t(kFibers) ? &s_fibers[fiber] : nullptr, st,
                           reinterpret_cast<JmpBuf*>(uintptr_t(resume)),
                           frame < uint32_t(kFramePool) ? &s_framePool[frame] : nullptr};
    }
    s_resumeFrame = nullptr;
    if (cur >= uint32_t(kFibers) || !s_fibers[cur].used) fatal("save state: no current fiber");
    s_cur = &s_fibers[cur];
}

}  // namespace rt
