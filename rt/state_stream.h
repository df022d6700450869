// The save-state stream: the tagged sections that every stateful part of the runtime writes and reads back. The
// slot files, requests and the writer thread are rt/savestate.h's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rt::state {

// Sections are appended as a four-character tag followed by raw host-order data, without length fields.
struct Writer {
    std::vector<uint8_t> buf;

    void tag(const char* fourCc);
    void raw(const void* data, size_t n);
    // A u64 element count, then the elements as they lie in memory.
    template <class T>
    void vec(const std::vector<T>& v) {
        const uint64_t count = v.size();
        raw(&count, sizeof count);
        raw(v.data(), v.size() * sizeof(T));
    }
};

// Reads sections back in order; after the first failure every read zero-fills its target, leaves the position
// alone and ok stays false, so a missing or short section and everything after it load as zeros.
struct Reader {
    const uint8_t* pos = nullptr;
    const uint8_t* end = nullptr;
    bool ok = true;
    int64_t tbDelta = 0;  // time base at load minus time base at save

    Reader(const uint8_t* data, size_t n) : pos(data), end(data + n) {}

    void tag(const char* fourCc);
    void raw(void* out, size_t n);
    // A count beyond what remains fails and leaves the vector as it was.
    template <class T>
    void vec(std::vector<T>& v) {
        uint64_t count = 0;
        raw(&count, sizeof count);
        if (!ok) return;
        if (count > size_t(end - pos) / sizeof(T)) {
            ok = false;
            return;
        }
        v.resize(size_t(count));
        raw(v.data(), size_t(count) * sizeof(T));
    }
};

}  // namespace rt::state
