// The disc reader's pieces that tests drive directly: installing an image, a view of its queue and cache, and
// the report window that caps its log lines.
#pragma once

#include "rt/disc_image.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace rt::discreader {

inline constexpr uint64_t kBlockShift = 16;
inline constexpr uint64_t kBlockSize = uint64_t(1) << kBlockShift;
inline constexpr size_t kMaxCachedBlocks = 512;

// Makes the image the run's disc and clears the cache, the queue and the failed range (rt::discOpen's last step).
void install(std::unique_ptr<disc::Image> image);

struct QueuedWant {
    uint64_t first;
    uint64_t last;
    bool urgent;
};

struct CachedBlock {
    uint64_t index;
    uint64_t size;
    uint64_t stamp;
};

struct State {
    std::vector<QueuedWant> wants;     // front first
    std::vector<CachedBlock> blocks;   // by block index
    uint64_t readFirst, readLast;      // in flight; first > last when none
    uint64_t badFirst, badLast;        // last failed run; first > last when none
    bool started;
};

State state();

// At most five lines per 60 seconds; the next written line tells how many were held back.
struct ReportWindow {
    double start = -1'000'000'000.0;
    int lines = 0;
    uint64_t suppressed = 0;
    double slowest = 0;

    // True when the report is to be written now; note is then its suffix (see moreNote).
    bool admit(double now, double ms, std::string& note);
};

// Empty for 0, else " (%llu more since the last such line, the slowest %.0f ms)".
std::string moreNote(uint64_t count, double ms);

}  // namespace rt::discreader
