#include "rt/region.h"

#include "rt/log.h"

#include <cstdio>
#include <cstring>

namespace rt {

const RegionCode* g_region = nullptr;

const RegionCode* findRegion(const std::string& gameId) {
    for (const RegionCode* const* r = g_regions; *r; ++r)
        if (gameId == (*r)->id) return *r;
    return nullptr;
}

void selectRegion(const RegionCode* region) {
    if (g_region) fatal("selectRegion: %s is running already", g_region->id);
    g_region = region;
    logf("boot", "release: %s (%s), %u recompiled functions, %u addresses translated", regionName(region->id),
         region->id, region->funcCount, region->addrMapCount);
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
    if (!g_region) fatal("game address %08X asked for before the release is known", usaAddr);
    if (g_region->addrMapCount == 0) return usaAddr;
    uint32_t lo = 0, hi = g_region->addrMapCount;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (g_region->addrMap[mid].usa < usaAddr) lo = mid + 1;
        else hi = mid;
    }
    if (lo < g_region->addrMapCount && g_region->addrMap[lo].usa == usaAddr) return g_region->addrMap[lo].local;
    fatal("%s: no counterpart of the USA address %08X (config/%s/addrmap.txt, tools/region_match)", g_region->id,
          usaAddr, g_region->id);
}

void dispatch(Ctx& ctx, uint32_t addr) {
    if (g_region) {
        for (uint32_t i = 0; i < g_region->funcCount; ++i) {
            if (g_region->funcs[i].address == addr) return g_region->funcs[i].fn(ctx);
        }
    }
    fatal("indirect call to %08X, outside memory (from %s, lr=%08X)", addr, describeAddr(ctx.lastEntry).c_str(), ctx.lr);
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
