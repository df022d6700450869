// Host fibers for the guest threads: our own resume points, the fiber stacks in their reservation (each with a
// guard below it), and the notices that AddressSanitizer, ThreadSanitizer and valgrind need when the stack changes
// under them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rt {

// A host resume point: rbx, rbp, -, -, the stack pointer after rt_setjmp returns, r12-r15, the resume address;
// the other words are left as they are. No signal mask, no floating-point or vector state.
struct JmpBuf {
    uint64_t w[32];
};
static_assert(sizeof(JmpBuf) == 256);

constexpr int kFibers = 16;
constexpr size_t kFiberSlot = size_t(16) << 20;
// Left inaccessible at the low end of each slot: an overflowing stack faults here instead of running into the
// next fiber's stack.
constexpr size_t kFiberGuard = size_t(64) << 10;

// Makes slot n of the fiber-stack reservation usable above its guard, once; false when that fails.
bool fiberStackCommit(int n, uint8_t** lo, uint8_t** hi);

// A buffer that, jumped into, calls entry(arg) on a fresh stack ending at hi; entry must never return.
void fiberStartBuffer(JmpBuf& jb, uint8_t* hi, void (*entry)(void*), void* arg);

// Saves the caller into `from` and continues at `to`, whose stack is [toLo, toLo + toSize). Returns when a later
// switch jumps into `from` again.
void fiberSwitch(JmpBuf& from, JmpBuf& to, const void* toLo, size_t toSize);

// The first call of a fiber's entry routine: the stack switch that brought it here is complete.
void fiberArrived();

// Before a jump to a resume point further up the current stack: the frames in between are left for good.
void fiberLeaveFrames();

// Before bytes are written into a parked fiber's stack below where it stopped (a loaded state): the memory
// checkers take that part for dead stack otherwise.
void fiberStackRefill(void* at, size_t n);

// The main thread's own stack, the root of the fibers: learnt once on the main thread.
void fiberRootStack(const void** lo, size_t* size);

// Gives the calling thread an alternate signal stack (the fibers' faults are reported on it, whatever their
// stack pointer), unless it has one.
void fiberAltStack();

// fiberAltStack, and reports a fault in a fiber's guard as a stack overflow (then the fault goes on to the
// handler installed before). number(slot) names the fiber in the report.
void fiberGuardInstall(int (*number)(int slot));

}  // namespace rt

extern "C" {
// 0 when the point was saved; the value given to rt_longjmp (1 for 0) when it is resumed.
int rt_setjmp(rt::JmpBuf* buf) __attribute__((returns_twice));
[[noreturn]] void rt_longjmp(rt::JmpBuf* buf, int value);
}
