// Stand-in for the save-state stream until it lands: the section writer and reader that section code uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rt::state {

// Sections are appended as a four-character tag followed by raw host-order data.
struct Writer {
    std::vector<uint8_t> buf;

    void tag(const char* fourCc);
    void raw(const void* data, size_t n);
};

// Reads sections back in order; after the first failure every read zero-fills its target and ok stays false.
struct Reader {
    const uint8_t* pos = nullptr;
    const uint8_t* end = nullptr;
    bool ok = true;
    int64_t tbDelta = 0;  // time base at load minus time base at save

    Reader(const uint8_t* data, size_t n) : pos(data), end(data + n) {}

    void tag(const char* fourCc);
    void raw(void* out, size_t n);
};


// Waits for a save-state file still being written.
void finishWrites();

}  // namespace rt::state
