// The lagged Fibonacci generator behind RVZ junk runs: the padding bytes of a disc, stored as a seed.
#include "rt/disc_image_internal.h"

#include <algorithm>
#include <cstring>

namespace disc {

namespace {

constexpr int kWords = 521;
constexpr size_t kBytes = kWords * 4;

struct Junk {
    uint32_t w[kWords];

    void forward() {
        for (int i = 0; i < 32; i++) w[i] ^= w[i + kWords - 32];
        for (int i = 32; i < kWords; i++) w[i] ^= w[i - 32];
    }

    // Each word's bytes high first, the second byte taken from bits 18 to 25.
    void render(uint8_t* out) const {
        uint32_t v[kWords];
        for (int i = 0; i < kWords; i++) v[i] = __builtin_bswap32((w[i] & 0xFF00FFFF) | ((w[i] >> 2) & 0x00FF0000));
        memcpy(out, v, sizeof v);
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
