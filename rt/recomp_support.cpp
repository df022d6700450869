// The entry trace of translated code.
#include "rt/recomp_support.h"

#include <algorithm>

namespace rt {

namespace {

constexpr uint32_t kRing = 256;
uint32_t s_ring[kRing];
// Counts on past the ring size; its remainder is the next slot.
uint64_t s_entered = 0;

}  // namespace

void traceEnter(Ctx& ctx, uint32_t entry) {
    ctx.lastEntry = entry;
    s_ring[s_entered++ % kRing] = entry;
}

uint32_t traceEntries(uint32_t* out, uint32_t max) {
    const uint32_t have = uint32_t(std::min<uint64_t>(s_entered, kRing));
    const uint32_t n = std::min(have, max);
    // Oldest first: after 300 entries with n 40, the slots read are 4 to 43, the last being the
    // newest.
    for (uint32_t i = 0; i < n; ++i) out[i] = s_ring[(s_entered - n + i) % kRing];
    return n;
}

uint64_t traceEnterCount() { return s_entered; }

}  // namespace rt
