#include "rt/region.h"

#include "rt/interpreter.h"
#include "rt/log.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace rt {

const RegionCode* g_region = nullptr;
bool detail::g_anyHooked = false;

namespace {

// A run of translated functions without a gap of 1 MiB; slot (address - lo) / 4 holds the function there.
struct Region {
    uint32_t lo;
    uint32_t hi;
    uint32_t slots;  // (hi - lo) / 4, kept so that the lookup needs no arithmetic on hi
    GuestFn* fns;    // in s_storage; null for the clusters of the flat span
};

// The first clusters' slots in one array from the first cluster's lo on, the gaps between them zero, so that a
// hit costs one range test and one load whichever of them holds it. A slot holds the function's distance from
// `base` in 32 bits (0: none), half the cache footprint of a pointer; the gaps' pages are never written and stay
// unbacked.
struct Flat {
    uint32_t lo = 0;
    uint32_t slots = 0;
    // The host address of the slot of guest address 0, had the array begun there: the slot of addr is at
    // slotAt + addr, so its load waits for no arithmetic on addr (a 4-byte slot per 4 bytes of code).
    uintptr_t slotAt = 0;
    uintptr_t base = 0;
};

constexpr uint32_t kClusterGap = 0x100000;
// Clusters join the flat span while it covers at most 64 MiB of guest addresses (64 MiB of address space).
constexpr uint64_t kMaxFlatSlots = 0x4000000 / 4;

struct FreeSlots {
    void operator()(void* p) const { free(p); }
};

std::vector<std::unique_ptr<void, FreeSlots>> s_storage;
std::vector<Region> s_regions;
size_t s_flatRegions = 0;  // clusters [0, s_flatRegions) are reached through s_flat
Flat s_flat;
std::vector<OrigEntry> s_orig;

// calloc, whose large blocks are fresh zero pages the system backs only where a slot is written.
template <class T>
T* zeroSlots(uint64_t count) {
    void* p = calloc(size_t(count), sizeof(T));
    if (!p) fatal("out of memory for %llu dispatch slots", static_cast<unsigned long long>(count));
    s_storage.emplace_back(p);
    return static_cast<T*>(p);
}

// Rotating the offset moves a misaligned address's low bits to the top, so one unsigned compare both bounds the
// span and rejects addresses that are not multiples of 4.
inline bool inFlat(uint32_t addr) { return std::rotr(addr - s_flat.lo, 2) < s_flat.slots; }

// Only for an address inFlat accepted.
inline uint32_t flatSlot(uint32_t addr) { return *reinterpret_cast<const uint32_t*>(s_flat.slotAt + addr); }

inline GuestFn flatFn(uint32_t off) { return off ? reinterpret_cast<GuestFn>(s_flat.base + off) : nullptr; }

// Clusters beyond the flat span, tried in order; none of them overlaps it.
[[gnu::noinline]] GuestFn findFnBeyondFlat(uint32_t addr) {
    for (size_t k = s_flatRegions; k < s_regions.size(); ++k) {
        const Region& r = s_regions[k];
        const uint32_t i = std::rotr(addr - r.lo, 2);
        if (i < r.slots) return r.fns[i];
    }
    return nullptr;
}

// The function starting at a guest address, or null; the first cluster that holds the address decides. Inside
// the flat span only its clusters can hold it.
inline GuestFn findFn(uint32_t addr) {
    if (inFlat(addr)) return flatFn(flatSlot(addr));
    return findFnBeyondFlat(addr);
}

bool inGuestMemory(uint32_t addr) {
    return (addr >= 0x7E000000 && addr <= 0x81FFFFFF) || (addr >= 0xC0000000 && addr <= 0xC1FFFFFF);
}

// Kept out of dispatch so that its hit path stays a few instructions and a tail call.
[[gnu::noinline, gnu::cold]] void dispatchMiss(Ctx& ctx, uint32_t addr) {
    if (!inFlat(addr))
        if (const GuestFn fn = findFnBeyondFlat(addr)) return fn(ctx);
    if (inGuestMemory(addr)) return interpret(ctx, addr);
    fatal("indirect call to %08X, outside memory (from %s, lr=%08X)", addr, describeAddr(ctx.lastEntry).c_str(), ctx.lr);
}

// The first pair whose USA address is not below usaAddr, or null when it is not equal.
const AddrPair* findAddr(uint32_t usaAddr) {
    if (!g_region) fatal("game address %08X asked for before the release is known", usaAddr);
    const AddrPair* end = g_region->addrMap + g_region->addrMapCount;
    const AddrPair* p =
        std::lower_bound(g_region->addrMap, end, usaAddr, [](const AddrPair& a, uint32_t v) { return a.usa < v; });
    return p != end && p->usa == usaAddr ? p : nullptr;
}

}  // namespace

const RegionCode* findRegion(const std::string& gameId) {
    for (const RegionCode* const* r = g_regions; *r; ++r)
        if (gameId == (*r)->id) return *r;
    return nullptr;
}

void selectRegion(const RegionCode* region) {
    if (g_region) fatal("selectRegion: %s is running already", g_region->id);
    g_region = region;
    tableInit();
    logf("boot", "release: %s (%s), %u recompiled functions, %u addresses translated", regionName(region->id),
         region->id, region->funcCount, region->addrMapCount);
}

void tableInit() {
    if (!g_region) fatal("tableInit before selectRegion");
    s_flat = {};
    s_flatRegions = 0;
    s_regions.clear();
    s_storage.clear();
    s_orig.clear();

    std::vector<FuncEntry> funcs(g_region->funcs, g_region->funcs + g_region->funcCount);
    std::sort(funcs.begin(), funcs.end(), [](const FuncEntry& a, const FuncEntry& b) { return a.address < b.address; });
    for (size_t first = 0; first < funcs.size();) {
        size_t last = first;
        while (last + 1 < funcs.size() && funcs[last + 1].address - funcs[last].address < kClusterGap) ++last;
        Region r{};
        r.lo = funcs[first].address;
        r.hi = funcs[last].address + 4;
        // Counted in 64 bits: a function at 0xFFFFFFFC wraps hi to 0.
        r.slots = uint32_t((uint64_t(funcs[last].address) + 4 - r.lo) / 4);
        s_regions.push_back(r);
        first = last + 1;
    }

    // The flat span takes clusters from the first on while it stays within its bound and its functions lie within
    // 4 GiB of each other (always so for one program's code); the rest get pointer arrays of their own.
    size_t n = 0;
    uint64_t flatSlots = 0;
    uintptr_t lowest = UINTPTR_MAX, highest = 0;
    for (size_t k = 0, f = 0; k < s_regions.size(); ++k) {
        const Region& r = s_regions[k];
        const uint64_t end = (uint64_t(r.lo) - s_regions[0].lo) / 4 + r.slots;
        uintptr_t lo = lowest, hi = highest;
        for (; f < funcs.size() && uint64_t(funcs[f].address) - r.lo < uint64_t(r.slots) * 4; ++f) {
            if (!funcs[f].fn) continue;
            lo = std::min(lo, reinterpret_cast<uintptr_t>(funcs[f].fn));
            hi = std::max(hi, reinterpret_cast<uintptr_t>(funcs[f].fn));
        }
        if (end > kMaxFlatSlots || (hi >= lo && hi - lo >= UINT32_MAX)) break;
        lowest = lo;
        highest = hi;
        flatSlots = end;
        n = k + 1;
    }
    uint32_t* off = nullptr;
    if (n > 0) {
        off = zeroSlots<uint32_t>(flatSlots);
        s_flat = {s_regions[0].lo, uint32_t(flatSlots), reinterpret_cast<uintptr_t>(off) - s_regions[0].lo,
                  lowest - 1};
        s_flatRegions = n;
    }
    for (size_t k = n; k < s_regions.size(); ++k) s_regions[k].fns = zeroSlots<GuestFn>(s_regions[k].slots);
    size_t k = 0;
    for (const FuncEntry& f : funcs) {
        while (uint64_t(f.address) - s_regions[k].lo >= uint64_t(s_regions[k].slots) * 4) ++k;
        if (k >= n) {
            s_regions[k].fns[(f.address - s_regions[k].lo) / 4] = f.fn;
        } else {
            off[(f.address - s_flat.lo) / 4] = f.fn ? uint32_t(reinterpret_cast<uintptr_t>(f.fn) - s_flat.base) : 0;
        }
    }

    if (g_region->orig)
        for (const OrigEntry* o = g_region->orig; o->fn; ++o) s_orig.push_back(*o);
    detail::g_anyHooked = !s_orig.empty();
}

std::vector<CodeRange> tableClusters() {
    std::vector<CodeRange> out;
    for (const Region& r : s_regions) out.push_back({r.lo, r.hi});
    return out;
}

const char* regionId() { return g_region ? g_region->id : ""; }

bool regionUsa() { return g_region && strcmp(g_region->id, "GKVE52") == 0; }

const char* regionName(const std::string& gameId) {
    if (gameId == "GKVE52") return "USA";
    if (gameId == "GKVP52") return "Europe";
    if (gameId == "GKVJ71") return "Japan";
    return "";
}

std::string regionList() {
    int count = 0;
    while (g_regions[count]) ++count;
    std::string out;
    for (int i = 0; i < count; ++i) {
        if (i > 0) out += i + 1 == count ? " or " : ", ";
        out += std::string(g_regions[i]->id) + " (" + regionName(g_regions[i]->id) + ")";
    }
    return out;
}

uint32_t regionAddr(uint32_t usaAddr) {
    const AddrPair* p = findAddr(usaAddr);
    if (g_region->addrMapCount == 0) return usaAddr;
    if (p) return p->local;
    fatal("%s: no counterpart of the USA address %08X (config/%s/addrmap.txt, tools/region_match)", g_region->id,
          usaAddr, g_region->id);
}

bool regionAddrKnown(uint32_t usaAddr, uint32_t* out) {
    const AddrPair* p = findAddr(usaAddr);
    if (g_region->addrMapCount == 0) {
        if (out) *out = usaAddr;
        return true;
    }
    if (!p) return false;
    if (out) *out = p->local;
    return true;
}

bool inGameCode(uint32_t addr) {
    if (!g_region || !g_region->code) return false;
    for (const CodeRange* c = g_region->code; c->end != 0; ++c) {
        if (c->start <= addr && addr < c->end) return true;
    }
    return false;
}

GuestFn lookupFn(uint32_t addr) { return findFn(addr); }

GuestFn lookupOrig(uint32_t addr) {
    for (const OrigEntry& o : s_orig) {
        if (o.address == addr) return o.fn;
    }
    return nullptr;
}

GuestFn origFn(const char* name) {
    if (!g_region) fatal("hook %s called before the release is known", name);
    if (g_region->hleOrig)
        for (const HleOrigEntry* h = g_region->hleOrig; h->name; ++h) {
            if (strcmp(h->name, name) == 0) return h->fn;
        }
    fatal("%s: no translated body for the hook %s", g_region->id, name);
}

void dispatch(Ctx& ctx, uint32_t addr) {
    if (inFlat(addr)) [[likely]]
        if (const uint32_t off = flatSlot(addr)) return reinterpret_cast<GuestFn>(s_flat.base + off)(ctx);
    dispatchMiss(ctx, addr);
}

const char* symName(uint32_t addr) {
    if (!g_region || !g_region->syms) return nullptr;
    for (const SymEntry* s = g_region->syms; s->name; ++s) {
        if (s->address == addr) return s->name;
    }
    return nullptr;
}

std::string describeAddr(uint32_t addr) {
    char buf[96];
    if (const char* name = symName(addr)) snprintf(buf, sizeof buf, "%08X (%s)", addr, name);
    else snprintf(buf, sizeof buf, "%08X", addr);
    return buf;
}

}  // namespace rt
