// The lagged Fibonacci generator behind RVZ junk runs: the padding bytes of a disc, stored as a seed.
#include "rt/disc_format.h"

#include <algorithm>
#include <cstring>

namespace disc {

namespace {

constexpr int kWords = 521;
constexpr size_t kBytes = kWords * 4;

// Four words at a time: the generator is most of the cost of reading junk, and the compiler's own vectoriser leaves
// these loops alone at the build's optimisation level.
typedef uint32_t Quad __attribute__((vector_size(16)));

inline Quad load(const uint32_t* p) {
    Quad q;
    memcpy(&q, p, sizeof q);
    return q;
}

inline void store(void* p, Quad q) { memcpy(p, &q, sizeof q); }

inline uint32_t outWord(uint32_t w) { return __builtin_bswap32((w & 0xFF00FFFF) | ((w >> 2) & 0x00FF0000)); }

inline Quad outQuad(Quad w) {
    const Quad x = (w & 0xFF00FFFF) | ((w >> 2) & 0x00FF0000);
    return (x << 24) | ((x & 0xFF00) << 8) | ((x >> 8) & 0xFF00) | (x >> 24);
}

struct Junk {
    uint32_t w[kWords];

    // Word i takes word i - 32 as this step left it; four apart never meet within one quad.
    void forward() {
        for (int i = 0; i < 32; i += 4) store(w + i, load(w + i) ^ load(w + i + kWords - 32));
        int i = 32;
        for (; i + 4 <= kWords; i += 4) store(w + i, load(w + i) ^ load(w + i - 32));
        for (; i < kWords; i++) w[i] ^= w[i - 32];
    }

    // Each word's bytes high first, the second byte taken from bits 18 to 25.
    void render(uint8_t* out) const {
        int i = 0;
        for (; i + 4 <= kWords; i += 4) store(out + 4 * i, outQuad(load(w + i)));
        for (; i < kWords; i++) {
            const uint32_t v = outWord(w[i]);
            memcpy(out + 4 * i, &v, 4);
        }
    }
};

}  // namespace

void junkFill(const uint32_t seed[17], uint64_t position, uint8_t* out, size_t len) {
    Junk g;
    std::copy(seed, seed + 17, g.w);
    for (int i = 17; i < kWords; i++) g.w[i] = (g.w[i - 17] << 23) ^ (g.w[i - 16] >> 9) ^ g.w[i - 1];
    for (int i = 0; i < 4; i++) g.forward();
    for (; position >= kBytes; position -= kBytes) g.forward();
    size_t at = size_t(position);
    uint8_t window[kBytes];
    while (len > 0) {
        if (at == 0 && len >= kBytes) {
            g.render(out);
            out += kBytes;
            len -= kBytes;
        } else {
            g.render(window);
            const size_t n = std::min(len, kBytes - at);
            memcpy(out, window + at, n);
            out += n;
            len -= n;
        }
        g.forward();
        at = 0;
    }
}

}  // namespace disc
