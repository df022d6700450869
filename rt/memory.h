// The guest address space: its host reservation, the memory-management unit of the virtual window, the host
// fault handler, and the guest memory's save-state section. The accessors themselves are in guest_access.h.
#pragma once

#include "rt/guest_access.h"

#include <array>
#include <csignal>
#include <cstddef>
#include <cstdint>

namespace rt {

struct Ctx;
namespace state {
struct Writer;
struct Reader;
}  // namespace state

constexpr uint32_t kMem1 = 0x80000000;
constexpr uint32_t kMem1Mirror = 0xC0000000;
constexpr uint32_t kMem1Size = 0x02000000;
constexpr uint32_t kScratch = 0x8F000000;
constexpr uint32_t kScratchSize = 0x80000;
constexpr uint32_t kLockedCache = 0xE0000000;
constexpr uint32_t kLockedCacheSize = 0x4000;  // the console's; 64 KiB are mapped

// Where the guest address space and the fiber stacks are reserved when the kernel allows it: fixed host addresses
// let save states of one run load in the next. The sanitizers keep shadow memory and gaps of their own where the
// usual ones lie, so their builds take addresses those leave to the program.
#if defined(__SANITIZE_ADDRESS__)
constexpr uintptr_t kGuestBaseAt = 0x500000000000, kFiberStacksAt = 0x510000000000;
#elif defined(__SANITIZE_THREAD__)
constexpr uintptr_t kGuestBaseAt = 0x4000000000, kFiberStacksAt = 0x4200000000;
#else
constexpr uintptr_t kGuestBaseAt = 0x20000000000, kFiberStacksAt = 0x21000000000;
#endif

// Reserves the address space, maps MEM1 twice, the locked cache and the scratch area, and installs onSegv.
// The calling thread becomes the guest thread. False on any failure.
bool memInit();

// Reserves len bytes without access or swap, at preferred when the kernel allows it, else anywhere; null on failure.
void* reserve(void* preferred, size_t len);

// Start of the fiber-stack reservation (256 MiB).
uint8_t* fiberStackRegion();

// Save-state identity of this build and run: 0x200000, the code hash, g_base, the fiber-stack base.
std::array<uint64_t, 4> hostLayout();

// Kernel thread id of the calling thread.
long hostThreadId();

// Host pointer into MEM1 for physical address phys (top two bits ignored), null unless all len bytes lie in MEM1.
inline uint8_t* physPtr(uint32_t phys, uint32_t len) {
    phys &= 0x3FFFFFFF;
    if (phys >= kMem1Size || len > kMem1Size - phys) return nullptr;
    return g_base + kMem1 + phys;
}

// Memory-management unit of the window. Each change empties the host page tables (they are only a cache).
void vmSetSdr1(uint32_t value);
void mtsr(Ctx& ctx, uint32_t sr, uint32_t value);
uint32_t mfsr(Ctx& ctx, uint32_t sr);
void tlbie(Ctx& ctx, uint32_t ea);
void vmFlushAll();
// The segment registers and SDR1 inside the "CPU " section.
void vmSaveState(state::Writer& w);
void vmLoadState(state::Reader& r);
// The periodic report of the game's page slots (CVN_VM_SLOTS).
void vmAramReport();

// The "MEM1" section: MEM1, the first 16 KiB of the locked cache, the scratch area.
void memSaveState(state::Writer& w);
void memLoadState(state::Reader& r);

// The SIGSEGV/SIGBUS handler: commits past-MEM1 pieces, reports every other guest-memory fault.
void onSegv(int sig, siginfo_t* info, void* context);
// The register-relative memory dump that CVN_FAULT_DUMP asks for.
void faultDump(const Ctx& ctx);

}  // namespace rt
