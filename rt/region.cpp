#include "rt/region.h"

#include "rt/interpreter.h"
#include "rt/log.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace rt {

const RegionCode* g_region = nullptr;

namespace {

// A run of translated functions without a gap of 1 MiB; slot (address - lo) / 4 holds the function there.
struct Region {
    uint32_t lo;
    uint32_t hi;
    uint32_t slots;  // (hi - lo) / 4, kept so that the lookup needs no arithmetic on hi
    std::unique_ptr<GuestFn[]> fns;
};

constexpr uint32_t kClusterGap = 0x100000;

std::vector<Region> s_regions;
std::vector<OrigEntry> s_orig;

// The function starting at a guest address, or null; the first cluster that holds the address decides. Rotating
// the offset moves a misaligned address's low bits to the top, so one unsigned compare both bounds the cluster and
// rejects addresses that are not multiples of 4.
inline GuestFn findFn(uint32_t addr) {
    for (const Region& r : s_regions) {
        const uint32_t i = std::rotr(addr - r.lo, 2);
        if (i < r.slots) return r.fns[i];
    }
    return nullptr;
}

bool inGuestMemory(uint32_t addr) {
    return (addr >= 0x7E000000 && addr <= 0x81FFFFFF) || (addr >= 0xC0000000 && addr <= 0xC1FFFFFF);
}

// Kept out of dispatch so that its hit path stays a few instructions and a tail call.
[[gnu::noinline, gnu::cold]] void dispatchMiss(Ctx& ctx, uint32_t addr) {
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
    s_regions.clear();
    s_orig.clear();

    std::vector<FuncEntry> funcs(g_region->funcs, g_region->funcs + g_region->funcCount);
    std::sort(funcs.begin(), funcs.end(), [](const FuncEntry& a, const FuncEntry& b) { return a.address < b.address; });
    for (size_t first = 0; first < funcs.size();) {
        size_t last = first;
        while (last + 1 < funcs.size() && funcs[last + 1].address - funcs[last].address < kClusterGap) ++last;
        Region r;
        r.lo = funcs[first].address;
        r.hi = funcs[last].address + 4;
        // Counted in 64 bits: a function at 0xFFFFFFFC wraps hi to 0.
        r.slots = uint32_t((uint64_t(funcs[last].address) + 4 - r.lo) / 4);
        r.fns = std::make_unique<GuestFn[]>(r.slots);
        for (size_t i = first; i <= last; ++i) r.fns[(funcs[i].address - r.lo) / 4] = funcs[i].fn;
        s_regions.push_back(std::move(r));
        first = last + 1;
    }

    if (g_region->orig)
        for (const OrigEntry* o = g_region->orig; o->fn; ++o) s_orig.push_back(*o);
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
    if (const GuestFn fn = findFn(addr)) return fn(ctx);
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
