// The console's 40.5 MHz time base, taken from the host's monotonic clock.
#pragma once

#include <cstdint>

namespace rt {

constexpr uint64_t kTbPerSecond = 40'500'000;

// Takes the time base's zero; called once during start-up.
void eventsInit();

// Ticks since the time base's zero.
uint64_t tbNow();

// The decrementer (mfspr and mtspr DEC).
uint32_t decRead();
void decWrite(uint32_t value);

}  // namespace rt
