// A bench's size for developers and for its smoke test: the full figures by hand, the smallest settings when
// CVN_BENCH_QUICK is set (the ctest of label bench, which shows only that the bench still runs to its end).
#pragma once

#include <cstdint>
#include <cstdlib>

namespace bench {

inline bool quick() {
    const char* value = std::getenv("CVN_BENCH_QUICK");
    return value != nullptr && *value != '\0' && *value != '0';
}

// `full` when run by hand, `smallest` in the smoke test.
template <typename T>
T sized(T full, T smallest) {
    return quick() ? smallest : full;
}

}  // namespace bench
