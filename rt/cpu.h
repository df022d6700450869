// The guest PowerPC register file and the processor routines that translated code and the interpreter call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace rt {

struct JmpBuf;
namespace state {
struct Writer;
struct Reader;
}  // namespace state

// One guest thread's registers. Save states store it byte for byte, so its layout is part of the file format.
struct Ctx {
    uint32_t gpr[32];
    double ps0[32];  // floating-point register n; paired-single slot 0
    double ps1[32];
    uint8_t cr[8];  // field n in the low four bits: LT 8, GT 4, EQ 2, SO 1
    uint32_t lr;
    uint32_t ctr;
    uint32_t xerSo;
    uint32_t xerOv;
    uint32_t xerCa;
    uint32_t xerCount;
    uint32_t fpscr;
    uint32_t gqr[8];
    uint32_t msr;
    uint32_t srr0;
    uint32_t srr1;
    uint32_t sprg[4];
    uint32_t dar;
    uint32_t dsisr;
    uint32_t reserved0[9];
    uint32_t reserveAddr;  // address of the interpreter's last lwarx
    uint32_t lastEntry;    // entry of the guest function last entered (for messages)
    uint32_t reserved1[3];
    uint32_t resumeCtx;  // guest OS context being resumed by the context switch
    uint32_t padding;
    JmpBuf* resumeBuf;  // the scheduler's save-context resume point

    uint32_t getcr() const {
        uint32_t v = 0;
        for (int i = 0; i < 8; ++i) v |= uint32_t(cr[i] & 0xF) << (28 - 4 * i);
        return v;
    }

    void mtcrf(uint32_t mask, uint32_t value) {
        for (int i = 0; i < 8; ++i) {
            if (mask & (0x80u >> i)) cr[i] = uint8_t((value >> (28 - 4 * i)) & 0xF);
        }
    }

    void setxer(uint32_t value) {
        xerSo = value >> 31;
        xerOv = (value >> 30) & 1;
        xerCa = (value >> 29) & 1;
        xerCount = value & 0x7F;
    }
};

static_assert(sizeof(Ctx) == 816);
static_assert(offsetof(Ctx, gpr) == 0);
static_assert(offsetof(Ctx, ps0) == 128);
static_assert(offsetof(Ctx, ps1) == 384);
static_assert(offsetof(Ctx, cr) == 640);
static_assert(offsetof(Ctx, lr) == 648);
static_assert(offsetof(Ctx, ctr) == 652);
static_assert(offsetof(Ctx, xerSo) == 656);
static_assert(offsetof(Ctx, xerOv) == 660);
static_assert(offsetof(Ctx, xerCa) == 664);
static_assert(offsetof(Ctx, xerCount) == 668);
static_assert(offsetof(Ctx, fpscr) == 672);
static_assert(offsetof(Ctx, gqr) == 676);
static_assert(offsetof(Ctx, msr) == 708);
static_assert(offsetof(Ctx, srr0) == 712);
static_assert(offsetof(Ctx, srr1) == 716);
static_assert(offsetof(Ctx, sprg) == 720);
static_assert(offsetof(Ctx, dar) == 736);
static_assert(offsetof(Ctx, dsisr) == 740);
static_assert(offsetof(Ctx, reserved0) == 744);
static_assert(offsetof(Ctx, reserveAddr) == 780);
static_assert(offsetof(Ctx, lastEntry) == 784);
static_assert(offsetof(Ctx, reserved1) == 788);
static_assert(offsetof(Ctx, resumeCtx) == 800);
static_assert(offsetof(Ctx, resumeBuf) == 808);

// Dequantization scales 2^-s (0-63) then quantization scales 2^s (64-127) for the GQR's 6-bit signed scale s.
extern const std::array<float, 128> s_quant;

uint32_t mfspr(Ctx& ctx, uint32_t spr);
void mtspr(Ctx& ctx, uint32_t spr, uint32_t value);
uint32_t mftb(Ctx& ctx, uint32_t tbr);
void mtmsr(Ctx& ctx, uint32_t value, uint32_t pc);

// Sets the console's wall clock and the guest time base from the host clock (and CVN_CLOCK); once at boot.
void clockInit();
// Console clock seconds since 2000-01-01 00:00:00 (for the EXI real-time clock).
uint32_t rtcSeconds();

void dcbz(Ctx& ctx, uint32_t ea);
void dcbzl(Ctx& ctx, uint32_t ea);
void dcbi(Ctx& ctx, uint32_t ea);
void icbi(Ctx& ctx, uint32_t ea);
void sc(Ctx& ctx, uint32_t pc);
void trap(Ctx& ctx, uint32_t pc);
// Whether tw or twi with the condition bits to traps on a and b (the immediate sign-extended); tw with to = 31
// always does.
inline bool trapCond(uint32_t to, uint32_t a, uint32_t b) {
    return ((to & 0x10) && int32_t(a) < int32_t(b)) || ((to & 0x08) && int32_t(a) > int32_t(b)) ||
           ((to & 0x04) && a == b) || ((to & 0x02) && a < b) || ((to & 0x01) && a > b);
}
[[noreturn]] void illegal(Ctx& ctx, uint32_t pc, uint32_t insn);
[[noreturn]] void rfi(Ctx& ctx, uint32_t pc);

void lswi(Ctx& ctx, uint32_t reg, uint32_t ea, uint32_t n);
void stswi(Ctx& ctx, uint32_t reg, uint32_t ea, uint32_t n);

// The host has fused multiply-add instructions (and the system keeps their registers), found once at start-up;
// translated code takes its quick single-precision forms only then. Tests may clear it.
extern bool g_hostFma;

double fres(double x);
double frsqrte(double x);
// The rounded value as a signed 32-bit result; the caller puts it in the register's low word.
uint32_t fctiw(Ctx& ctx, double x, bool toZero);

void psqLoadQ(Ctx& ctx, uint32_t fr, uint32_t ea, bool w, uint32_t gqr);
void psqStoreQ(Ctx& ctx, uint32_t fr, uint32_t ea, bool w, uint32_t gqr);
// The same on values, for code that holds the registers itself: the two elements loaded (the second 1.0 with w),
// the two stored (only the first with w).
void psqLoadPair(uint32_t ea, bool w, uint32_t gqr, double out[2]);
void psqStorePair(uint32_t ea, double v0, double v1, bool w, uint32_t gqr);

// The "CPU " section: special registers, the time-base offset, then the MMU registers.
void cpuSaveState(state::Writer& w);
void cpuLoadState(state::Reader& r);

}  // namespace rt
