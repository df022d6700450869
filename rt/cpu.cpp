/*
 * Carries out the guest PowerPC's special-register moves, time base, locked-cache DMA, cache-line
 * zeroing, string moves, float conversion and quantized paired-single access. Guest time is the
 * host tick count plus s_tbOffset, which clockInit sets and which writes to SPR 284 and 285 or a
 * loaded state then move. Registers held per thread live in Ctx; the rest sit in s_spr, shared by
 * the guest threads. cpuSaveState and cpuLoadState must go through the same fields in the same
 * order.
 */
#include "rt/cpu.h"

#include "rt/events.h"
#include "rt/hw/hw.h"
#include "rt/log.h"
#include "rt/memory.h"
#include "rt/region.h"
#include "rt/state_stream.h"
#include "rt/threads.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace rt {

namespace {

// Entry i stands for the 6-bit signed s: i = 3 gives q[3] = 0.125 and q[67] = 8, while i = 63
// means s = -1 and gives q[63] = 2 and q[127] = 0.5. Powers of two in this range are exact in a
// float.
constexpr std::array<float, 128> makeQuant() {
    std::array<float, 128> q{};
    for (int i = 0; i < 64; ++i) {
        const int s = i < 32 ? i : i - 64;
        float p = 1.0f;
        for (int k = 0; k < (s < 0 ? -s : s); ++k) p *= 2.0f;
        if (s < 0) p = 1.0f / p;
        q[i] = 1.0f / p;
        q[64 + i] = p;
    }
    return q;
}

}  // namespace

constinit const std::array<float, 128> s_quant = makeQuant();

// Runs during static initialisation, so the CPU data is set up explicitly before it is queried.
bool g_hostFma = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("fma") != 0;
}();

namespace {

constexpr uint32_t kPvr = 0x00083214;
constexpr int64_t kConsoleEpoch = 946'684'800;  // 2000-01-01 00:00:00 in Unix seconds
constexpr uint32_t kSprSdr1 = 25, kSprHid2 = 920, kSprWpar = 921, kSprDmaU = 922, kSprDmaL = 923;

uint32_t s_spr[1024];
// Added modulo 2^64, so an offset that is logically negative works too.
uint64_t s_tbOffset = 0;
// Seconds from real UTC to the console's clock; not part of a save state.
int64_t s_localBias = 0;

uint64_t guestTb() { return tbNow() + s_tbOffset; }

// mtspr DMA_L with the trigger bit: the whole transfer between MEM1 and the locked cache happens at once.
void lockedCacheDma(uint32_t dmaL) {
    const uint32_t dmaU = s_spr[kSprDmaU];
    // Length in 32-byte lines: five high bits from DMA_U, two low bits from DMA_L. With 1 and 2
    // that is 6 lines, 192 bytes; a count of 0 means 128 lines, 4096 bytes.
    const uint32_t lines = ((dmaU & 0x1F) << 2) | ((dmaL >> 2) & 3);
    const uint32_t len = lines ? lines * 32 : 4096;
    const uint32_t offset = dmaL & 0x3FE0;
    if (offset + len > kLockedCacheSize) fatal("locked cache DMA past the cache: lc=%08X len=%u", dmaL & ~0x1Fu, len);
    const uint32_t addr = dmaU & ~0x1Fu;
    uint8_t* mem = physPtr(addr, len);
    if (!mem) fatal("locked cache DMA to unmapped memory %08X (len %u)", addr, len);
    uint8_t* cache = g_base + kLockedCache + offset;
    // Bit 0x10 set loads the cache from memory; clear stores it back.
    if (dmaL & 0x10) memcpy(cache, mem, len);
    else memcpy(mem, cache, len);
    // The transfer is already over, so a guest polling the trigger bit must find it clear.
    s_spr[kSprDmaL] &= ~3u;
}

struct QuantRange {
    int32_t lo;
    int32_t hi;
};

// Quantized types 4 u8, 5 u16, 6 s8, 7 s16.
constexpr QuantRange kQuantRange[4] = {{0, 255}, {0, 65535}, {-128, 127}, {-32768, 32767}};

// Holds for types 4 to 7: the odd ones are 16 bits wide.
uint32_t quantSize(uint32_t type) { return (type & 1) ? 2 : 1; }

double dequantize(uint32_t ea, uint32_t type, float scale) {
    int32_t v;
    switch (type) {
    case 4: v = int32_t(rd8(ea)); break;
    case 5: v = int32_t(rd16(ea)); break;
    case 6: v = int8_t(rd8(ea)); break;
    default: v = int16_t(rd16(ea)); break;
    }
    return double(float(v) * scale);
}

// Scales, clamps, then truncates toward zero: as u8 with scale 16, 1.99 becomes 31.84 and stores
// 31, while 20 becomes 320 and stores 255. Clamping comes before the cast because converting an
// out-of-range float to int32_t is undefined. The type must be 4 to 7, as it indexes kQuantRange.
void quantize(uint32_t ea, double x, uint32_t type, float scale) {
    const float f = float(x) * scale;
    const QuantRange r = kQuantRange[type - 4];
    // NaN takes the lower bound: 0 for the unsigned types.
    const int32_t q = std::isnan(f) || f <= float(r.lo) ? r.lo : f >= float(r.hi) ? r.hi : int32_t(f);
    if (quantSize(type) == 1) wr8(ea, uint32_t(q) & 0xFF);
    else wr16(ea, uint32_t(q) & 0xFFFF);
}

}  // namespace

uint32_t mfspr(Ctx& ctx, uint32_t spr) {
    switch (spr) {
    case 18: return ctx.dsisr;
    case 19: return ctx.dar;
    case 22: return decRead();
    case 26: return ctx.srr0;
    case 27: return ctx.srr1;
    // The two halves sample the clock separately, so a carry can fall between the reads; a guest
    // needing both must read the upper half again.
    case 268: return uint32_t(guestTb());
    case 269: return uint32_t(guestTb() >> 32);
    case 272: case 273: case 274: case 275: return ctx.sprg[spr - 272];
    case 287: return kPvr;
    case kSprHid2: return s_spr[kSprHid2] & 0xF0FFFFFF;  // the DMA queue length always reads 0
    case kSprWpar: return s_spr[kSprWpar] & 0xFFFFFFFE;  // the gather buffer always reads empty
    default: return s_spr[spr & 0x3FF];
    }
}

void mtspr(Ctx& ctx, uint32_t spr, uint32_t value) {
    switch (spr) {
    case 18: ctx.dsisr = value; return;
    case 19: ctx.dar = value; return;
    case 22: decWrite(value); return;
    case kSprSdr1:
        s_spr[kSprSdr1] = value;
        vmSetSdr1(value);
        return;
    case 26: ctx.srr0 = value; return;
    case 27: ctx.srr1 = value; return;
    case 272: case 273: case 274: case 275: ctx.sprg[spr - 272] = value; return;
    // Replaces the low word and keeps the current high word. One clock sample serves both the sum
    // and the subtraction, so guestTb() gives exactly the new value at that tick.
    case 284: {
        const uint64_t now = tbNow();
        s_tbOffset = ((now + s_tbOffset) & 0xFFFFFFFF00000000) + value - now;
        return;
    }
    case 285: {
        const uint64_t now = tbNow();
        // The low word is added in 32 bits so that its carry cannot leak into the high word just
        // written.
        s_tbOffset = (uint64_t(value) << 32) + uint32_t(uint32_t(s_tbOffset) + uint32_t(now)) - now;
        return;
    }
    case kSprWpar:
        s_spr[kSprWpar] = value;
        gxResetGatherPipe();
        return;
    case kSprDmaL:
        // Stored before the transfer, which clears the trigger in this stored copy. DMA_U has to
        // be written earlier, since the transfer takes its address and half the length from there.
        s_spr[kSprDmaL] = value;
        if (value & 2) lockedCacheDma(value);
        return;
    default: s_spr[spr & 0x3FF] = value; return;
    }
}

uint32_t mftb(Ctx&, uint32_t tbr) {
    const uint64_t tb = guestTb();
    return tbr == 269 ? uint32_t(tb >> 32) : uint32_t(tb);
}

void mtmsr(Ctx& ctx, uint32_t value, uint32_t pc) {
    // Set before the check, so that safepoint gets a ctx with interrupts already enabled.
    ctx.msr = value;
    // Enabling interrupts with one waiting delivers it at once, as the hardware would.
    if ((value & 0x8000) && (g_irqPending.load(std::memory_order_relaxed) || g_irqLine))
        safepoint(ctx, pc);
}

void clockInit() {
    const time_t now = time(nullptr);
    tm t{};
    localtime_r(&now, &t);
    const char* clock = getenv("CVN_CLOCK");
    if (clock && *clock) {
        int hour = 0, minute = 0;
        const int got = sscanf(clock, "%d:%d", &hour, &minute);
        // "7" gives 07:00 and "7:30" gives 07:30; text without a leading number leaves the host's
        // time. The date stays the host's.
        if (got >= 1) {
            t.tm_hour = hour;
            t.tm_min = got >= 2 ? minute : 0;
            t.tm_sec = 0;
        }
    }
    // The console keeps local time: read it as if it were UTC (this also normalises t).
    const time_t when = timegm(&t);
    s_localBias = int64_t(when) - int64_t(now);
    // Makes guestTb() equal the ticks since 2000 at this moment, in step with rtcSeconds().
    s_tbOffset = uint64_t(when) * kTbPerSecond - tbNow() - uint64_t(kConsoleEpoch) * kTbPerSecond;
    logf("clock", "the console's clock: %04d-%02d-%02d %02d:%02d (local time%s)", t.tm_year + 1900, t.tm_mon + 1,
         t.tm_mday, t.tm_hour, t.tm_min, clock ? ", CVN_CLOCK" : "");
}

uint32_t rtcSeconds() { return uint32_t(int64_t(time(nullptr)) + s_localBias - kConsoleEpoch); }

void dcbz(Ctx&, uint32_t ea) {
    if (detail::isIo(ea)) return;
    const uint32_t block = ea & ~31u;
    if (detail::isDirect(block)) {
        memset(g_base + block, 0, 32);
        return;
    }
    // Paged window: the write table is used, and a missing entry is brought in for writing. An
    // aligned 32-byte block cannot cross a 4 KB page, so one lookup is enough.
    uint8_t* page = g_vmWrite[(ea - kVmBase) >> 12];
    if (!page) page = vmMiss(block, true);
    memset(page + (ea & 0xFE0), 0, 32);
}

// Address bits above the 16 KB offset are ignored, so the write lands in the locked cache whatever
// ea is.
void dcbzl(Ctx&, uint32_t ea) { memset(g_base + kLockedCache + (ea & 0x3FE0), 0, 32); }

void dcbi(Ctx&, uint32_t) {}

void icbi(Ctx&, uint32_t) {}

void sc(Ctx&, uint32_t) {}

// Logs and returns, unlike illegal and rfi, which do not come back.
void trap(Ctx& ctx, uint32_t pc) { logf("cpu", "trap at %08X (lr=%08X)", pc, ctx.lr); }

void illegal(Ctx& ctx, uint32_t pc, uint32_t insn) {
    fatal("illegal instruction %08X at %08X (fn %s)", insn, pc, describeAddr(ctx.lastEntry).c_str());
}

void rfi(Ctx& ctx, uint32_t pc) {
    fatal("rfi at %08X outside the HLE'd context switch (srr0=%08X)", pc, ctx.srr0);
}

// Packs bytes from the top of a register down, going from r31 on to r0. With reg = 31 and n = 6,
// r31 takes four bytes and r0 two in its upper half, the rest zero. n = 0 loads nothing, so an
// encoded count of 0, which means 32, must be converted by the caller.
void lswi(Ctx& ctx, uint32_t reg, uint32_t ea, uint32_t n) {
    uint32_t r = reg & 31;
    for (uint32_t i = 0; i < n; ++i) {
        if (i % 4 == 0) {
            if (i) r = (r + 1) & 31;
            ctx.gpr[r] = 0;
        }
        ctx.gpr[r] |= rd8(ea + i) << (24 - 8 * (i % 4));
    }
}

void stswi(Ctx& ctx, uint32_t reg, uint32_t ea, uint32_t n) {
    uint32_t r = reg & 31;
    for (uint32_t i = 0; i < n; ++i) {
        if (i % 4 == 0 && i) r = (r + 1) & 31;
        wr8(ea + i, (ctx.gpr[r] >> (24 - 8 * (i % 4))) & 0xFF);
    }
}

// Gives the correctly computed quotient rounded to single, not a coarse table estimate; FPSCR is
// left alone.
double fres(double x) { return double(float(1.0 / x)); }

double frsqrte(double x) { return 1.0 / std::sqrt(x); }

uint32_t fctiw(Ctx& ctx, double x, bool toZero) {
    if (std::isnan(x)) return 0x80000000;
    double r;
    switch (toZero ? 1 : ctx.fpscr & 3) {
    case 0: {
        // Ties to even, whatever the host's rounding mode.
        r = std::floor(x);
        const double frac = x - r;
        // 2.5 stays at 2, 3.5 goes to 4, and -2.5 has floor -3, which is odd, so it goes to -2.
        if (frac > 0.5 || (frac == 0.5 && std::fmod(r, 2.0) != 0.0)) r += 1.0;
        break;
    }
    case 1: r = std::trunc(x); break;
    case 2: r = std::ceil(x); break;
    default: r = std::floor(x); break;
    }
    // Tested after rounding, since 2147483647.6 can round up out of range; the cast below needs a
    // value that fits.
    if (r >= 2147483648.0) return 0x7FFFFFFF;
    if (r < -2147483648.0) return 0x80000000;
    return uint32_t(int32_t(r));
}

// Loads use the upper half of the GQR: type in bits 16-18, scale in bits 24-29. Types 0 to 3 are
// read as plain floats.
void psqLoadPair(uint32_t ea, bool w, uint32_t gqr, double out[2]) {
    const uint32_t type = (gqr >> 16) & 7;
    out[1] = 1.0;
    if (type >= 4) {
        const float scale = s_quant[(gqr >> 24) & 0x3F];
        out[0] = dequantize(ea, type, scale);
        if (!w) out[1] = dequantize(ea + quantSize(type), type, scale);
    } else {
        out[0] = s2d(rd32(ea));
        if (!w) out[1] = s2d(rd32(ea + 4));
    }
}

// Stores use the lower half of the GQR, type in bits 0-2 and scale in bits 8-13, with the second
// half of s_quant.
void psqStorePair(uint32_t ea, double v0, double v1, bool w, uint32_t gqr) {
    const uint32_t type = gqr & 7;
    if (type >= 4) {
        const float scale = s_quant[64 + ((gqr >> 8) & 0x3F)];
        quantize(ea, v0, type, scale);
        if (!w) quantize(ea + quantSize(type), v1, type, scale);
    } else {
        wr32(ea, d2s(v0));
        if (!w) wr32(ea + 4, d2s(v1));
    }
}

void psqLoadQ(Ctx& ctx, uint32_t fr, uint32_t ea, bool w, uint32_t gqr) {
    double e[2];
    psqLoadPair(ea, w, gqr, e);
    ctx.ps0[fr & 31] = e[0];
    ctx.ps1[fr & 31] = e[1];
}

void psqStoreQ(Ctx& ctx, uint32_t fr, uint32_t ea, bool w, uint32_t gqr) {
    psqStorePair(ea, ctx.ps0[fr & 31], ctx.ps1[fr & 31], w, gqr);
}

void cpuSaveState(state::Writer& w) {
    w.tag("CPU ");
    w.raw(s_spr, sizeof s_spr);
    w.raw(&s_tbOffset, sizeof s_tbOffset);
    vmSaveState(w);
}

void cpuLoadState(state::Reader& r) {
    r.tag("CPU ");
    r.raw(s_spr, sizeof s_spr);
    uint64_t offset = 0;
    r.raw(&offset, sizeof offset);
    // The guest time base goes on from the saved value, however long ago that was.
    s_tbOffset = offset - uint64_t(r.tbDelta);
    vmLoadState(r);
}

}  // namespace rt
