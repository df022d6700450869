// Developer diagnostics and the per-retrace hook; everything but the stall watchdog runs on the game thread.
#include "rt/debug.h"

#include "rt/boot.h"
#include "rt/cpu.h"
#include "rt/crash_text.h"
#include "rt/events.h"
#include "rt/gfx/gx_bridge.h"
#include "rt/guest_access.h"
#include "rt/hw/audio_out.h"
#include "rt/hw/gx_fifo.h"
#include "rt/hw/pi.h"
#include "rt/hw/sonvek.h"
#include "rt/hw/vi.h"
#include "rt/input/input.h"
#include "rt/log.h"
#include "rt/memory.h"
#include "rt/region.h"
#include "rt/savestate.h"
#include "rt/threads.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

namespace rt {

// While this is 0, watchHost returns at once.
uint8_t g_watch = 0;
// Retraces so far, counted by viFrameHook; the periodic reports and the frame numbers in
// CVN_MEM_DUMP go by it.
uint32_t s_frames = 0;

namespace {

// A power of two, so slot numbers stay in sequence when the 32-bit position wraps.
constexpr uint32_t kRing = 64;
// Written by the game thread, read by the watchdogs' threads: relaxed atomics keep those reads race-free.
uint32_t s_ring[kRing];
// Counts entries since the start and is not a slot number; the slot is this modulo kRing.
uint32_t s_ringPos = 0;
// Parallel lists: element i of the second is the return address required for function i, with 0
// for any caller.
std::vector<uint32_t> s_logFns, s_logFnLr;

// Half-open address range, set through watchSet.
uint32_t s_watchLo = 0, s_watchHi = 0;
// Half-open value range; the initial 0 to 0 matches nothing.
uint32_t s_watchValLo = 0, s_watchValHi = 0;
// Seconds to hold back reports, counted from the first matching store and not from boot; watchHost
// does not apply it.
double s_watchValFrom = 0;
uint32_t s_watchValMinAddr = 0;

// Time-base stamp of the latest frame, 0 until there is one. The watchdog thread reads it, hence
// the atomic access.
uint64_t s_lastPresent = 0;

// Totals of one reporting window, times in time-base ticks; start = 0 means no window is open yet.
// Field order matters, because diagFramePresented restarts it with a positional initialiser.
struct Perf {
    uint64_t start = 0, last = 0, frames = 0, over = 0, longest = 0, draws = 0, idleAtStart = 0, presentTicks = 0;
};
Perf s_perf;

uint32_t ringAt(uint32_t i) { return std::atomic_ref(s_ring[i % kRing]).load(std::memory_order_relaxed); }

// The slots of the last n entries, oldest first; never more than the ring holds.
template <typename F>
void forRing(int n, F&& f) {
    // Sampled once, so the walk ends even while the game thread keeps adding. An old slot may be
    // overwritten meanwhile and then shows a newer entry.
    const uint32_t pos = std::atomic_ref(s_ringPos).load(std::memory_order_relaxed);
    // A negative n gives nothing, and early on there are fewer entries than slots.
    const uint32_t take = std::min({uint32_t(std::max(n, 0)), kRing, pos});
    for (uint32_t i = pos - take; i != pos; ++i)
        if (const uint32_t a = ringAt(i)) f(a);
}

// One byte by the diagnostic read rule: never a hardware register, never a page walk.
bool peek8(uint32_t addr, uint8_t& out) {
    if (!g_base) return false;
    if (addr >= kVmBase && addr < 0x80000000u) {
        // A page that is not present fails the read instead of being brought in, so looking does
        // not disturb the guest's paging.
        const uint8_t* page = std::atomic_ref(g_vmRead[(addr - kVmBase) >> 12]).load(std::memory_order_relaxed);
        if (!page) return false;
        out = page[addr & 0xFFF];
        return true;
    }
    // The 32 MB of main memory at its two guest addresses; a bare physical address is refused.
    if ((addr >= 0x80000000u && addr < 0x82000000u) || (addr >= 0xC0000000u && addr < 0xC2000000u)) {
        out = g_base[addr];
        return true;
    }
    return false;
}

// Host threads and the start-up before the guest threads exist have no context; the backtrace knows.
Ctx* guestCtx() { return guestBacktrace().empty() ? nullptr : &curCtx(); }

std::string levelName() {
    const int l = discLevel();
    if (l < 0) return "-";
    char b[16];
    snprintf(b, sizeof b, "l%02d", l);
    return b;
}

// The backtrace ends with a line feed of its own, which a log line must not carry.
std::string backtraceText() {
    std::string s = guestBacktrace();
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

double ms(uint64_t ticks) { return double(ticks) * 1000.0 / double(kTbPerSecond); }

}  // namespace

// Reads the settings from the environment. CVN_LOGFN lists hexadecimal function addresses, each
// with an optional "@" and return address: "1000@2000,3000" logs 1000 when called from 2000, and
// 3000 from anywhere.
void debugInit() {
    if (const char* v = getenv("CVN_LOGFN"); v && *v) {
        const char* s = v;
        while (*s) {
            char* e = nullptr;
            const uint32_t fn = uint32_t(strtoul(s, &e, 16));
            // A text that is not a number ends the list rather than looping in place.
            if (e == s) break;
            uint32_t lr = 0;
            if (*e == '@') {
                const char* at = e + 1;
                lr = uint32_t(strtoul(at, &e, 16));
                // An "@" with no number after it leaves lr at 0, so any caller matches, and
                // parsing goes on behind it.
                if (e == at) e = const_cast<char*>(at);
            }
            s_logFns.push_back(fn);
            s_logFnLr.push_back(lr);
            s = e;
            while (*s == ' ' || *s == '\t' || *s == ',') ++s;
        }
        if (!s_logFns.empty()) g_trace = 1;
    }
    // Hexadecimal address and optional length: "1000,20" watches 1000 to 101F, and "1000" alone
    // four bytes.
    if (const char* v = getenv("CVN_WATCH")) {
        char* e = nullptr;
        const uint32_t lo = uint32_t(strtoul(v, &e, 16));
        const uint32_t len = *e == ',' ? uint32_t(strtoul(e + 1, nullptr, 16)) : 4;
        watchSet(lo, len);
        g_watch = 1;
    }
    // Low value, exclusive high value, delay in seconds and lowest address, where the later ones
    // may be left off. "10,20,5" matches 10 to 1F hexadecimal after 5 seconds; "10" alone matches
    // just that value.
    if (const char* v = getenv("CVN_WATCH_VALUE")) {
        char* e = nullptr;
        s_watchValLo = uint32_t(strtoul(v, &e, 16));
        s_watchValHi = s_watchValLo + 1;
        if (*e == ',') {
            s_watchValHi = uint32_t(strtoul(e + 1, &e, 16));
            if (*e == ',') {
                s_watchValFrom = strtod(e + 1, &e);
                if (*e == ',') s_watchValMinAddr = uint32_t(strtoul(e + 1, &e, 16));
            }
        }
        g_watch = 1;
    }
}

// Records the entry in ctx and in the ring, then logs it if CVN_LOGFN asks. Plain reads of
// s_ringPos are enough here, since this thread is its sole writer; the stores are atomic for the
// readers on other threads.
void traceEnter(Ctx& ctx, uint32_t addr) {
    ctx.lastEntry = addr;
    std::atomic_ref(s_ring[s_ringPos % kRing]).store(addr, std::memory_order_relaxed);
    std::atomic_ref(s_ringPos).store(s_ringPos + 1, std::memory_order_relaxed);
    if (s_logFns.empty()) return;
    for (size_t i = 0; i < s_logFns.size(); ++i) {
        // One function may be listed with several callers. The first match logs and returns, so a
        // call gives one line at most.
        if (s_logFns[i] != addr || (s_logFnLr[i] && s_logFnLr[i] != ctx.lr)) continue;
        logf("call", "%s(r3=%08X r4=%08X r5=%08X r6=%08X r7=%08X f1=%g f2=%g f3=%g) lr=%08X r1=%08X r2=%08X r13=%08X",
             describeAddr(addr).c_str(), ctx.gpr[3], ctx.gpr[4], ctx.gpr[5], ctx.gpr[6], ctx.gpr[7], ctx.ps0[1],
             ctx.ps0[2], ctx.ps0[3], ctx.lr, ctx.gpr[1], ctx.gpr[2], ctx.gpr[13]);
        return;
    }
}

// Copies the newest entries, oldest first, and returns how many. out needs room for max entries or
// 64, whichever is less.
uint32_t traceEntries(uint32_t* out, uint32_t max) {
    uint32_t n = 0;
    forRing(int(std::min<uint32_t>(max, kRing)), [&](uint32_t a) { out[n++] = a; });
    return n;
}

// Widened from the 32-bit position, so it still wraps at 2^32.
uint64_t traceEnterCount() { return std::atomic_ref(s_ringPos).load(std::memory_order_relaxed); }

void writeTraceRing(CrashText& t, int n) {
    forRing(n, [&](uint32_t a) {
        const char* name = symName(a);
        t.str("  ").hex(a, 8).str(" ").str(name ? name : "").str("\n");
        t.flush();  // a line at a time: a damaged name table may fault on the next one
    });
}

void writeTraceRing(int fd, int n) {
    CrashText t(fd);
    writeTraceRing(t, n);
}

void printTraceRing(FILE* out, int n) {
    // Allows 128 bytes an entry; very long names cut the text at the end instead of overrunning
    // it.
    char text[kRing * 128];
    CrashText t(text, sizeof text);
    writeTraceRing(t, n);
    fputs(text, out);
}

// Builds a std::string and so allocates; a signal handler has to use writeTraceRing with a
// descriptor.
std::string traceRing(int n) {
    std::string s;
    forRing(n, [&](uint32_t a) {
        if (!s.empty()) s += " > ";
        s += describeAddr(a);
    });
    return s;
}

// Checks one guest store against both watches, by value and by address, so the same store can be
// logged twice.
void watchStore(uint32_t ea, uint32_t value, int size) {
    // Value matching looks at whole words below 0xCC000000, which leaves out the hardware
    // registers.
    if (size == 4 && value >= s_watchValLo && value < s_watchValHi && ea <= 0xCBFFFFFFu && ea >= s_watchValMinAddr) {
        static uint64_t s_t0 = 0;
        static int s_reported = 0;
        const uint64_t now = tbNow();
        // 0 marks the start time as unset, so a clock reading of 0 is kept as 1.
        if (!s_t0) s_t0 = now ? now : 1;
        // Limits the noise: 200 reports in all, the first 20 with a backtrace.
        if (s_reported < 200 && double(now - s_t0) / double(kTbPerSecond) >= s_watchValFrom) {
            const Ctx* c = guestCtx();
            const bool bt = s_reported < 20;
            logf("watch", "value store %08X = %08X in %s (lr %08X)%s%s", ea, value,
                 describeAddr(c ? c->lastEntry : 0).c_str(), c ? c->lr : 0, bt ? " " : "",
                 bt ? backtraceText().c_str() : "");
            ++s_reported;
        }
    }
    // 64-bit ends: a store at the top of the address space must not wrap into a hit.
    if (uint64_t(ea) + uint64_t(size) > s_watchLo && ea < s_watchHi) {
        // Number of address hits that also get a backtrace, read from the environment at the first
        // hit; unset means none.
        static long s_btLeft = [] {
            const char* v = getenv("CVN_WATCH_BT");
            return v ? strtol(v, nullptr, 10) : 0L;
        }();
        const Ctx* c = guestCtx();
        logf("watch", "store%d %08X = %08X in %s (lr %08X)", size * 8, ea, value,
             describeAddr(c ? c->lastEntry : 0).c_str(), c ? c->lr : 0);
        if (s_btLeft > 0) {
            --s_btLeft;
            logf("watch", "  r1 %08X %s", c ? c->gpr[1] : 0, backtraceText().c_str());
        }
    }
}

// The counterpart of watchStore for blocks of guest memory written by host code, named in who. It
// searches the block for watched values, then tests whether it overlaps the watched range.
void watchHost(uint32_t addr, uint32_t len, const char* who) {
    if (!g_watch) return;
    const Ctx* c = guestCtx();
    const std::string fn = describeAddr(c ? c->lastEntry : 0);
    if (s_watchValLo < s_watchValHi && len >= 4) {
        static int s_reported = 0;
        const uint32_t phys = addr & 0x1FFFFFFCu;
        if (const uint8_t* p = physPtr(phys, len)) {
            for (uint32_t off = 0; off + 4 <= len && s_reported < 50; off += 4) {
                const uint32_t w = detail::loadBe<uint32_t>(p + off);
                // The lower address limit is compared in its 0x80000000 form, so that is how it
                // must be given for host writes.
                if (w < s_watchValLo || w >= s_watchValHi || ((phys + off) | 0x80000000u) < s_watchValMinAddr) continue;
                logf("watch", "%s wrote %08X at %08X (in %s)", who, w, phys + off, fn.c_str());
                ++s_reported;
            }
        }
    }
    if (s_watchLo < s_watchHi) {
        // Both ranges are reduced to physical addresses: a watch on 80001000 meets a host write to
        // 1000 or C0001000. The 64-bit ends cannot wrap.
        const uint64_t wLo = addr & 0x1FFFFFFFu, wHi = wLo + len;
        const uint64_t lo = s_watchLo & 0x1FFFFFFFu, hi = lo + (s_watchHi - s_watchLo);
        if (wLo < hi && lo < wHi) {
            const uint8_t* p = physPtr(uint32_t(lo), 4);
            logf("watch", "%s writes %08X+%X; watched word now %08X (in %s)", who, uint32_t(wLo), len,
                 p ? detail::loadBe<uint32_t>(p) : 0, fn.c_str());
        }
    }
}

void watchSet(uint32_t lo, uint32_t len) {
    s_watchLo = lo;
    // A range past the top of the address space ends there instead of wrapping to an empty one.
    s_watchHi = uint64_t(lo) + len > 0xFFFFFFFFu ? 0xFFFFFFFFu : lo + len;
    // A length of 0 switches watching off.
    g_watch = len != 0;
}

// Gives the big-endian word, or 0 if a byte of it cannot be read. Callers cannot tell that from a
// stored 0, and the list walks below use it as their end.
uint32_t peekGuest32(uint32_t addr) {
    // Byte by byte: a word may straddle two window pages or the end of MEM1.
    uint32_t v = 0;
    for (uint32_t i = 0; i < 4; ++i) {
        uint8_t b = 0;
        if (!peek8(addr + i, b)) return 0;
        v = v << 8 | b;
    }
    return v;
}

// Follows the guest's thread list from the pointer at 0x800000DC through the link at offset 0x2FC.
// Reads go through peekGuest32, so a damaged list gives zeros, not a fault, and the limits of 32
// threads and 10 frames end a circular one.
void dumpThreads() {
    static const char* const kStates[] = {"?", "ready", "running", "?", "waiting", "?", "?", "?", "moribund"};
    uint32_t b = peekGuest32(0x800000DC);
    for (int n = 0; n < 32 && b; ++n) {
        // The state is the upper halfword of this word.
        const uint32_t st = peekGuest32(b + 0x2C8) >> 16;
        std::string stack;
        uint32_t fp = peekGuest32(b + 0x004);
        for (int f = 0; f < 10; ++f) {
            // Steps to the caller's frame before reading, since the PowerPC convention saves a
            // function's return address at offset 4 of its caller's frame.
            fp = peekGuest32(fp);
            if (!fp) break;
            const uint32_t lr = peekGuest32(fp + 4);
            if (!lr) break;
            char w[12];
            snprintf(w, sizeof w, " %08X", lr);
            stack += w;
        }
        logf("thread", "%08X %-8s prio %2u waits on %08X ctx lr %08X srr0 %08X | stack:%s", b,
             st < 9 ? kStates[st] : "?", peekGuest32(b + 0x2D0), peekGuest32(b + 0x2DC), peekGuest32(b + 0x084),
             peekGuest32(b + 0x198), stack.c_str());
        b = peekGuest32(b + 0x2FC);
    }
}

namespace {

// Settings for viFrameHook, read once; later changes to the environment have no effect on the
// flags.
struct HookEnv {
    bool noGfx = false, gxLog = false;
    const char* memDump = nullptr;
    const char* peekSpec = nullptr;
    // Retraces between two peeks; 0 or less turns them off.
    int peekEvery = 30;
    const char* ptrSpec = nullptr;
};

// A watch that follows a guest pointer stored at address at. By default it covers the 32 bytes
// just before the object pointed to; last is the pointer value seen before, so that only a change
// moves the watch.
struct PtrWatch {
    uint32_t at = 0;
    int32_t off = -0x20;
    uint32_t len = 0x20;
    double from = 0;
    uint32_t last = 0;
};

HookEnv readHookEnv() {
    HookEnv e;
    e.noGfx = envFlag("CVN_NO_GFX");
    e.gxLog = envFlag("CVN_GX_LOG");
    e.memDump = getenv("CVN_MEM_DUMP");
    e.peekSpec = getenv("CVN_PEEK");
    if (const char* v = getenv("CVN_PEEK_EVERY")) e.peekEvery = int(strtol(v, nullptr, 10));
    e.ptrSpec = getenv("CVN_WATCH_PTR");
    return e;
}

// Polled once a retrace, so a pointer that changes and changes back in between goes unnoticed.
void pointerWatch(const char* spec, PtrWatch& w) {
    if (!w.at) {
        char* e = nullptr;
        w.at = uint32_t(strtoul(spec, &e, 16));
        // A field is read only if the one before it ended at a comma; those left off keep their
        // defaults.
        if (*e == ',') w.off = int32_t(strtol(e + 1, &e, 16));
        if (*e == ',') w.len = uint32_t(strtoul(e + 1, &e, 16));
        if (*e == ',') w.from = strtod(e + 1, &e);
    }
    // Before the start time the pointer counts as null, which equals the initial last, so nothing
    // is set or logged.
    const uint32_t p = logSeconds() >= w.from ? peekGuest32(w.at) : 0;
    if (p == w.last) return;
    w.last = p;
    const uint32_t lo = p + uint32_t(w.off);
    if (p)
        watchSet(lo, w.len);
    else
        watchSet(0, 0);
    uint32_t h[8];
    // The eight words before the object. For a null pointer these addresses are unreadable and
    // print as zeros.
    for (uint32_t i = 0; i < 8; ++i) h[i] = peekGuest32(p - 32 + 4 * i);
    logf("watch", "%08X now points to %08X: watching %08X+%X (header %08X %08X %08X %08X %08X %08X %08X %08X)", w.at, p,
         lo, w.len, h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7]);
}

void dumpRange(uint32_t frame, uint32_t addr, uint32_t len) {
    std::vector<uint8_t> bytes;
    uint32_t named = addr;
    if (addr < kVmBase || addr >= 0x80000000u) {
        // Both views of main memory reduce to one physical address, which also names the file:
        // frame 600 and address 80003000 give build/mem_600_00003000.bin.
        named = addr & 0x1FFFFFFFu;
        const uint8_t* p = physPtr(named, len);
        if (!p) return;
        bytes.assign(p, p + len);
    } else {
        // The window ends at 0x80000000: a longer length would read past it.
        len = std::min(len, 0x80000000u - addr) & ~3u;
        for (uint32_t off = 0; off < len; off += 4) {
            const uint32_t w = peekGuest32(addr + off);
            // Split from the top byte down, which restores guest memory order. Words on absent
            // pages are written as zeros.
            for (int s = 24; s >= 0; s -= 8) bytes.push_back(uint8_t(w >> s));
        }
    }
    char name[64];
    snprintf(name, sizeof name, "build/mem_%u_%08X.bin", frame, named);
    FILE* f = fopen(name, "wb");
    if (!f) return;
    const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // Success is logged only after the close, because buffered data may fail to reach the disk
    // just then.
    if (fclose(f) == 0 && ok) logf("dump", "wrote %s", name);
}

// Takes triples of decimal frame, hexadecimal address and hexadecimal length, with one character
// between numbers: "600,80003000,100". The text is parsed again at each retrace, and triples for
// the current frame are dumped; a malformed number ends the list.
void memDumps(const char* spec) {
    const char* s = spec;
    for (;;) {
        char* e = nullptr;
        const uint32_t frame = uint32_t(strtoul(s, &e, 10));
        if (e == s || !*e) return;
        s = e + 1;
        const uint32_t addr = uint32_t(strtoul(s, &e, 16));
        if (e == s || !*e) return;
        s = e + 1;
        const uint32_t len = uint32_t(strtoul(s, &e, 16));
        if (e == s) return;
        if (frame == s_frames) dumpRange(frame, addr, len);
        if (!*e) return;
        s = e + 1;
    }
}

// Takes hexadecimal addresses with an optional ":length", one character apart. A length is rounded
// up to whole words, so "1000:6" shows two; a bar marks each 32 bytes.
void peeks(const char* spec) {
    // The log cuts a line at 2047 characters; more words would only be lost.
    constexpr uint32_t kMaxWords = 228;
    const char* s = spec;
    while (*s) {
        char* e = nullptr;
        const uint32_t addr = uint32_t(strtoul(s, &e, 16));
        if (e == s) return;
        uint32_t len = 4;
        if (*e == ':') len = uint32_t(strtoul(e + 1, &e, 16));
        std::string words;
        for (uint32_t off = 0, n = 0; off < len && n < kMaxWords; off += 4, ++n) {
            char w[16];
            snprintf(w, sizeof w, "%s%08X", off == 0 ? "" : off % 32 == 0 ? " | " : " ", peekGuest32(addr + off));
            words += w;
        }
        logf("peek", "v%u %08X: %s", s_frames, addr, words.c_str());
        if (!*e) return;
        s = e + 1;
    }
}

// The retrace average divides by 60 because viFrameHook calls this once in 60 retraces and the
// sums are reset here; the two numbers must change together.
void gxStatsLines() {
    const GxFifoStats* g = gxStats();
    logf("gx", "vblank %u, presented %llu: fifo %llu bytes, %llu draws, %llu verts, %llu BP, %llu XF, %llu CP, %llu DL",
         s_frames, (unsigned long long)gfx::frames(), (unsigned long long)g->gpBytes, (unsigned long long)g->draws,
         (unsigned long long)g->vertices, (unsigned long long)g->bpLoads, (unsigned long long)g->xfLoads,
         (unsigned long long)g->cpLoads, (unsigned long long)g->dlCalls);
    logf("gx", "%s", gfx::stats().c_str());
    logf("gx", "retrace lateness: avg %.2f ms, max %.2f ms", ms(g_viLateSumTb) / 60.0, ms(g_viLateMaxTb));
    g_viLateSumTb = g_viLateMaxTb = 0;
    // The timer thread counts its flags as this runs: read and reset in one step.
    const uint64_t timerFlags = std::atomic_ref(g_timerFlags).exchange(0, std::memory_order_relaxed);
    logf("gx", "safepoints %llu, timer flags %llu, idle waits %llu", (unsigned long long)g_safepoints,
         (unsigned long long)timerFlags, (unsigned long long)g_idleWaits);
    g_safepoints = g_idleWaits = 0;
    logf("gx", "dsp: %s", sonvekDspStats().c_str());
}

}  // namespace

void viFrameHook() {
    static const HookEnv s_env = readHookEnv();
    static PtrWatch s_ptr;
    // Counted first, so the diagnostics below agree on the number and the first retrace is 1.
    ++s_frames;
    if (s_env.noGfx)
        input::poll();
    else
        gfx::vblank();
    state::scriptTick();
    if (s_frames % 120 == 0) vmAramReport();
    if (s_env.ptrSpec) pointerWatch(s_env.ptrSpec, s_ptr);
    if (s_env.memDump && *s_env.memDump) memDumps(s_env.memDump);
    // The check for a positive interval also keeps the modulo from dividing by zero.
    if (s_env.peekSpec && s_env.peekEvery > 0 && s_frames % uint32_t(s_env.peekEvery) == 0) peeks(s_env.peekSpec);
    if (s_env.gxLog && s_frames % 60 == 0) gxStatsLines();
}

namespace {

// c is the stamp of the last frame before the stall, e the time of the latest report; e equal to c
// means nothing has been reported yet.
struct Stall {
    bool waiting = false;
    uint64_t c = 0, e = 0;
};
// Has no lock: it belongs to whichever thread runs stallCheck.
Stall s_stall;

// In time-base ticks: the gap that opens a stall, the wait from the last frame to the first
// report, and the wait between later reports.
constexpr uint64_t kStallStart = 10'125'000, kStallFirst = 81'000'000, kStallAgain = 405'000'000;

// Opens a stall quietly once the gap is long enough, reports while it lasts, and closes it when
// the frame stamp changes. Even a stall too short for a "still waiting" line gets its closing line
// with the full length.
void stallCheck(uint64_t now, uint64_t last) {
    Stall& s = s_stall;
    if (!s.waiting) {
        // No frame has come yet, or one was stamped after now was read; the unsigned difference
        // would then wrap to a huge gap.
        if (!last || now < last || now - last < kStallStart) return;
        s = {true, last, last};
    }
    if (last != s.c) {
        logf("stall", "frames again after %.0f ms without a new frame (level %s)", ms(last - s.c), levelName().c_str());
        s.waiting = false;
        return;
    }
    if (now - s.e >= (s.e == s.c ? kStallFirst : kStallAgain)) {
        logf("stall", "still waiting: %.0f ms without a new frame (level %s)", ms(now - s.c), levelName().c_str());
        logf("stall", "  gpu: %s", gpuStateText().c_str());
        s.e = now;
    }
}

// n must stay below 1000, as the nanosecond field has to be under one second. nanosleep puts the
// remaining time back into t, so an interrupted sleep resumes where it stopped.
void sleepMs(long n) {
    timespec t{0, n * 1'000'000};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

[[noreturn]] void stallWatchdog() {
    for (;;) {
        // Polls faster during a stall, so that its end is noticed soon.
        sleepMs(s_stall.waiting ? 5 : 20);
        stallCheck(tbNow(), std::atomic_ref(s_lastPresent).load(std::memory_order_relaxed));
    }
}

}  // namespace

// Detached, so nothing can join or stop it; it runs until the process ends.
void diagStart() { std::thread(stallWatchdog).detach(); }

// Works on the same s_stall as the watchdog, so it must not be used while that thread runs.
void diagStallCheckForTests(uint64_t now, uint64_t lastPresent) { stallCheck(now, lastPresent); }

// Counts as a sign of life for the stall watchdog but stays out of the perf figures.
void diagUiFrame() { std::atomic_ref(s_lastPresent).store(tbNow(), std::memory_order_relaxed); }

void diagFramePresented(uint32_t draws, uint64_t presentTicks) {
    const uint64_t now = tbNow();
    std::atomic_ref(s_lastPresent).store(now, std::memory_order_relaxed);
    Perf& p = s_perf;
    // The first frame just opens the window, there being no earlier one to measure from.
    if (!p.start) {
        p.start = p.last = now;
        p.idleAtStart = g_idleTb;
        return;
    }
    // Held at 1 or more, because it is a divisor here and in the log line.
    const double rate = std::max(viRate(), 1.0);
    const uint64_t period = uint64_t(double(kTbPerSecond) / rate);
    const uint64_t d = now - p.last;
    p.last = now;
    ++p.frames;
    // Late means over one and a half periods: at 60 Hz that is 25 ms, the same limit the log
    // prints as 1500 / rate.
    if (d > period + period / 2) ++p.over;
    p.longest = std::max(p.longest, d);
    p.draws += draws;
    p.presentTicks += presentTicks;
    if (now - p.start < 1'215'000'000) return;
    const double secs = double(now - p.start) / double(kTbPerSecond);
    // The share of the window not spent idle: 25% idle gives 75% busy. Clamped in case the idle
    // count and the clock disagree slightly.
    const double busy = std::clamp(100.0 * (1.0 - double(g_idleTb - p.idleAtStart) / double(now - p.start)), 0.0, 100.0);
    const uint64_t perFrame = std::max<uint64_t>(p.frames, 1);
    logf("perf",
         "%.0f s: %.1f fps at %.0f Hz, %llu frames over %.1f ms, longest %.0f ms, %llu draws/frame, game thread busy "
         "%.0f%% (presenting %.1f ms/frame), level %s, %s",
         secs, double(p.frames) / secs, viRate(), (unsigned long long)p.over, 1500.0 / rate, ms(p.longest),
         (unsigned long long)(p.draws / perFrame), busy, ms(p.presentTicks) / double(perFrame), levelName().c_str(),
         audio::perfText().c_str());
    // The next window starts at this frame's stamp, so the interval to the following frame is
    // still counted.
    p = {now, now, 0, 0, 0, 0, g_idleTb, 0};
}

void profilerStart() {
    if (const char* v = getenv("CVN_PROFILE"); v && *v)
        logf("prof", "CVN_PROFILE: the sampling profiler is Windows-only");
}

}  // namespace rt
