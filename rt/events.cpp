#include "rt/events.h"

#include <ctime>

namespace rt {

namespace {

timespec s_start{};

}  // namespace

void eventsInit() { clock_gettime(CLOCK_MONOTONIC, &s_start); }

uint64_t tbNow() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const __int128 ns = (__int128(now.tv_sec) - s_start.tv_sec) * 1'000'000'000 + (now.tv_nsec - s_start.tv_nsec);
    // 40.5 MHz = 81 ticks every 2000 ns; exact integer arithmetic keeps the count monotonic.
    return ns <= 0 ? 0 : uint64_t(ns * 81 / 2000);
}

// The decrementer is not modelled yet: it reads 0 and never fires.
uint32_t decRead() { return 0; }

void decWrite(uint32_t) {}

}  // namespace rt
