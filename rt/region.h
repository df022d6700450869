// The releases this program carries: their records, the running one, and the lookups built on its tables.
#pragma once

#include "rt/cpu.h"

#include <cstdint>
#include <string>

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

// The running release's address for a USA guest address (fatal when unknown).
uint32_t regionAddr(uint32_t usaAddr);

// Runs the guest function at addr on ctx and returns when it returns.
void dispatch(Ctx& ctx, uint32_t addr);

// The running release's name for exactly that guest function address, or null.
const char* symName(uint32_t addr);

// "%08X (%s)" with the function's name when known, else "%08X".
std::string describeAddr(uint32_t addr);

}  // namespace rt
