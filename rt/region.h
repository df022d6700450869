// The releases this program carries: their records, the running one, and the lookups built on its tables.
#pragma once

#include "rt/cpu.h"

#include <cstdint>
#include <string>
#include <vector>

namespace rt {

using GuestFn = void (*)(Ctx&);

struct FuncEntry {
    uint32_t address;
    GuestFn fn;
};

struct SymEntry {
    uint32_t address;
    const char* name;
};

struct OrigEntry {
    uint32_t address;
    GuestFn fn;
};

struct HleOrigEntry {
    const char* name;
    GuestFn fn;
};

struct AddrPair {
    uint32_t usa;
    uint32_t local;
};

struct CodeRange {
    uint32_t start;
    uint32_t end;
};

struct RegionCode {
    const char* id;
    const FuncEntry* funcs;
    uint32_t funcCount;
    const SymEntry* syms;
    const OrigEntry* orig;
    const HleOrigEntry* hleOrig;
    const AddrPair* addrMap;
    uint32_t addrMapCount;
    const CodeRange* code;
};

extern const RegionCode g_region_GKVE52;
extern const RegionCode g_region_GKVP52;
extern const RegionCode g_region_GKVJ71;
// The three records in order, then null.
extern const RegionCode* const g_regions[];

// The running release, null until one is selected.
extern const RegionCode* g_region;

// The record whose id equals the string exactly; null when none.
const RegionCode* findRegion(const std::string& gameId);

// Makes the record the running release, once.
void selectRegion(const RegionCode* region);

// The running release's id, or "" before selection.
const char* regionId();

// True when the USA release runs.
bool regionUsa();

// "USA", "Europe" or "Japan" for the three ids; "" otherwise.
const char* regionName(const std::string& gameId);

// "GKVE52 (USA), GKVP52 (Europe) or GKVJ71 (Japan)".
std::string regionList();

// Builds the running release's lookup arrays: one dense array per cluster of code (cut at gaps of 1 MiB or more)
// and the list of untouched translations. selectRegion calls it; a second call builds them afresh.
void tableInit();

// The (lo, hi) guest range of each cluster tableInit built, in ascending order; for diagnostics and tests.
std::vector<CodeRange> tableClusters();

// The game's data that the runtime and the hooks reach in every release by its USA address (through regionAddr),
// named once here: the code uses these names, and the test of the release folders walks the list (README says
// which of them a release's address map lacks so far).
namespace usa {
constexpr uint32_t kVmAramSlots = 0x80095CD0;      // the VM library's table of ARAM slots
constexpr uint32_t kVmPageSlots = 0x80095CE4;      // its map of window pages to those slots
constexpr uint32_t kDsiHandler = 0x80095D00;       // the word holding the game's page-fault handler
constexpr uint32_t kSoundDriver = 0x800965D4;      // the sound library's driver record
constexpr uint32_t kFramesInFlight = 0x7FE0C670;   // the game's count of frames handed to the GPU
constexpr uint32_t kLetterboxMode = 0x7FDE8254;    // 6 while the game draws its frame full height, without bars
inline constexpr uint32_t kAll[] = {kVmAramSlots, kVmPageSlots, kDsiHandler, kSoundDriver, kFramesInFlight,
                                    kLetterboxMode};
}  // namespace usa

// The running release's address for a USA guest address (fatal when unknown).
uint32_t regionAddr(uint32_t usaAddr);

// The same search without failing: false when the release has no counterpart. out may be null.
bool regionAddrKnown(uint32_t usaAddr, uint32_t* out);

// True when the address lies in one of the running release's code ranges.
bool inGameCode(uint32_t addr);

// The host function that starts at that guest address, or null.
GuestFn lookupFn(uint32_t addr);

// The untouched translation of the hooked guest function at that address, or null.
GuestFn lookupOrig(uint32_t addr);

namespace detail {
extern bool g_anyHooked;  // tableInit's; see anyHooked
}  // namespace detail

// True when the running release hooks any function: without, lookupOrig finds nothing anywhere. Inline: the
// interpreter asks at every taken branch.
inline bool anyHooked() { return detail::g_anyHooked; }

// The untouched translation behind the hook of that name (fatal when missing); hooks keep the result.
GuestFn origFn(const char* name);

// Runs the guest function at addr on ctx and returns when it returns: its translation when there is one, else
// the interpreter inside guest memory; a target outside guest memory is fatal.
void dispatch(Ctx& ctx, uint32_t addr);

// The running release's name for exactly that guest function address, or null.
const char* symName(uint32_t addr);

// "%08X (%s)" with the function's name when known, else "%08X".
std::string describeAddr(uint32_t addr);

}  // namespace rt
