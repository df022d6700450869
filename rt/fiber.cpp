#include "rt/fiber.h"

#include "rt/crash_text.h"
#include "rt/memory.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#if __has_include(<valgrind/valgrind.h>) && __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#include <valgrind/valgrind.h>
#define CVN_HAVE_VALGRIND 1
#endif

// Only the callee-saved registers, the stack pointer and the resume address: a switch is two of these and a jump.
// The trampoline starts a fiber: word 0 (rbx) is the argument, word 5 (r12) the routine; no return address above
// it, so unwinders stop there.
asm(R"(
    .text
    .globl rt_setjmp
    .type rt_setjmp, @function
rt_setjmp:
    .cfi_startproc
    movq %rbx, 0(%rdi)
    movq %rbp, 8(%rdi)
    leaq 8(%rsp), %rax
    movq %rax, 32(%rdi)
    movq %r12, 40(%rdi)
    movq %r13, 48(%rdi)
    movq %r14, 56(%rdi)
    movq %r15, 64(%rdi)
    movq (%rsp), %rax
    movq %rax, 72(%rdi)
    xorl %eax, %eax
    ret
    .cfi_endproc
    .size rt_setjmp, . - rt_setjmp

    .globl rt_longjmp
    .type rt_longjmp, @function
rt_longjmp:
    .cfi_startproc
    movl %esi, %eax
    testl %eax, %eax
    jnz 1f
    movl $1, %eax
1:
    movq 0(%rdi), %rbx
    movq 8(%rdi), %rbp
    movq 40(%rdi), %r12
    movq 48(%rdi), %r13
    movq 56(%rdi), %r14
    movq 64(%rdi), %r15
    movq 32(%rdi), %rsp
    jmpq *72(%rdi)
    .cfi_endproc
    .size rt_longjmp, . - rt_longjmp

    .globl cvnFiberTrampoline
    .type cvnFiberTrampoline, @function
cvnFiberTrampoline:
    .cfi_startproc
    .cfi_undefined rip
    xorl %ebp, %ebp
    movq %rbx, %rdi
    callq *%r12
    ud2
    .cfi_endproc
    .size cvnFiberTrampoline, . - cvnFiberTrampoline
)");

extern "C" void cvnFiberTrampoline();

namespace rt {

namespace {

int (*s_numberOf)(int) = nullptr;
struct sigaction s_prevSegv {};
// Large enough for the crash report (formatting, the host backtrace) that runs on it.
constexpr size_t kAltStackSize = 256 << 10;

void forwardFault(int sig, siginfo_t* info, void* uc) {
    if (s_prevSegv.sa_flags & SA_SIGINFO) {
        if (s_prevSegv.sa_sigaction) return s_prevSegv.sa_sigaction(sig, info, uc);
    } else if (s_prevSegv.sa_handler != SIG_DFL && s_prevSegv.sa_handler != SIG_IGN) {
        return s_prevSegv.sa_handler(sig);
    }
    // Nothing else wanted it: the default action ends the process when the access faults again.
    signal(sig, SIG_DFL);
}

void onFiberFault(int sig, siginfo_t* info, void* uc) {
    const uint8_t* region = fiberStackRegion();
    const auto* at = static_cast<const uint8_t*>(info ? info->si_addr : nullptr);
    if (region && at >= region && size_t(at - region) < kFibers * kFiberSlot) {
        const size_t off = size_t(at - region);
        const int slot = int(off / kFiberSlot);
        if (off % kFiberSlot < kFiberGuard) {
            CrashText(STDERR_FILENO)
                .str("\nguest thread stack overflow: fiber ")
                .dec(s_numberOf ? s_numberOf(slot) : slot)
                .str(" ran past the low end of its stack (host address ")
                .ptr(info->si_addr)
                .str(")\n");
        }
    }
    forwardFault(sig, info, uc);
}

}  // namespace

bool fiberStackCommit(int n, uint8_t** lo, uint8_t** hi) {
    uint8_t* region = fiberStackRegion();
    if (!region || n < 0 || n >= kFibers) return false;
    uint8_t* slot = region + size_t(n) * kFiberSlot;
    if (mprotect(slot + kFiberGuard, kFiberSlot - kFiberGuard, PROT_READ | PROT_WRITE) != 0) return false;
    *lo = slot + kFiberGuard;
    *hi = slot + kFiberSlot;
#if defined(CVN_HAVE_VALGRIND)
    // Without it valgrind takes every switch for a wild stack-pointer change.
    VALGRIND_STACK_REGISTER(*lo, *hi);
#endif
    return true;
}

void fiberStartBuffer(JmpBuf& jb, uint8_t* hi, void (*entry)(void*), void* arg) {
    memset(&jb, 0, sizeof jb);
    jb.w[0] = uint64_t(reinterpret_cast<uintptr_t>(arg));
    jb.w[4] = (uint64_t(reinterpret_cast<uintptr_t>(hi)) & ~uint64_t(15)) - 64;
    jb.w[5] = uint64_t(reinterpret_cast<uintptr_t>(entry));
    jb.w[9] = uint64_t(reinterpret_cast<uintptr_t>(&cvnFiberTrampoline));
}

#if defined(__SANITIZE_THREAD__)
namespace {

void* s_tsanRoot = nullptr;
void* s_tsanFibers[kFibers] = {};

// ThreadSanitizer keeps a call stack and a clock per fiber: the one whose stack begins at lo (the root's is the
// main thread's own, learnt by fiberRootStack); a fiber's is made when it is first switched to.
void* tsanFiberAt(const void* lo) {
    const uint8_t* region = fiberStackRegion();
    const auto* at = static_cast<const uint8_t*>(lo);
    if (!region || at < region || size_t(at - region) >= kFibers * kFiberSlot) return s_tsanRoot;
    void*& f = s_tsanFibers[size_t(at - region) / kFiberSlot];
    if (!f) f = __tsan_create_fiber(0);
    return f;
}

}  // namespace
#endif

void fiberSwitch(JmpBuf& from, JmpBuf& to, const void* toLo, size_t toSize) {
#if defined(__SANITIZE_ADDRESS__)
    void* fake = nullptr;
#else
    (void)toSize;
#endif
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    (void)toLo;
#endif
    if (rt_setjmp(&from) == 0) {
#if defined(__SANITIZE_ADDRESS__)
        __sanitizer_start_switch_fiber(&fake, toLo, toSize);
#endif
#if defined(__SANITIZE_THREAD__)
        // Switched with synchronisation: the fibers take turns on one thread, each seeing what the last one did.
        __tsan_switch_to_fiber(tsanFiberAt(toLo), 0);
#endif
        rt_longjmp(&to, 1);
    }
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
}

void fiberArrived() {
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
}

void fiberLeaveFrames() {
#if defined(__SANITIZE_ADDRESS__)
    // The abandoned frames keep their redzones otherwise, and later frames at those addresses would trip on them.
    __asan_handle_no_return();
#endif
}

void fiberStackRefill(void* at, size_t n) {
#if defined(__SANITIZE_ADDRESS__)
    ASAN_UNPOISON_MEMORY_REGION(at, n);
#endif
#if defined(CVN_HAVE_VALGRIND)
    VALGRIND_MAKE_MEM_UNDEFINED(at, n);
#endif
    (void)at;
    (void)n;
}

void fiberRootStack(const void** lo, size_t* size) {
    static const void* s_lo = nullptr;
    static size_t s_size = 0;
    if (!s_lo) {
#if defined(__SANITIZE_THREAD__)
        s_tsanRoot = __tsan_get_current_fiber();
#endif
        pthread_attr_t attr;
        void* addr = nullptr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstack(&attr, &addr, &s_size);
            pthread_attr_destroy(&attr);
        }
        s_lo = addr;
    }
    *lo = s_lo;
    *size = s_size;
}

void fiberAltStack() {
    stack_t old{};
    // A thread that has one already (the sanitizers give each thread theirs) keeps it.
    if (sigaltstack(nullptr, &old) == 0 && (old.ss_flags & SS_DISABLE)) {
        void* mem = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mem != MAP_FAILED) {
            stack_t ss{};
            ss.ss_sp = mem;
            ss.ss_size = kAltStackSize;
            sigaltstack(&ss, nullptr);
        }
    }
}

void fiberGuardInstall(int (*number)(int slot)) {
    s_numberOf = number;
    fiberAltStack();
    struct sigaction cur {};
    if (sigaction(SIGSEGV, nullptr, &cur) != 0 || (cur.sa_flags & SA_SIGINFO && cur.sa_sigaction == onFiberFault))
        return;
    struct sigaction sa {};
    sa.sa_sigaction = onFiberFault;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    s_prevSegv = cur;
    sigaction(SIGSEGV, &sa, nullptr);
}

}  // namespace rt
