/*
 * Appends to and reads from an in-memory byte stream, where a tag is four raw bytes that the
 * reader compares in place.
 */
#include "rt/state_stream.h"

#include <cstring>

namespace rt::state {

void Writer::tag(const char* fourCc) { raw(fourCc, 4); }

void Writer::raw(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    buf.insert(buf.end(), p, p + n);
}

void Reader::tag(const char* fourCc) {
    if (!ok || size_t(end - pos) < 4) {
        ok = false;
        return;
    }
    if (memcmp(pos, fourCc, 4) != 0) ok = false;
    pos += 4;
}

void Reader::raw(void* out, size_t n) {
    if (!ok || size_t(end - pos) < n) {
        ok = false;
        // Clears the caller's target, so a failed read leaves no stale value.
        if (n) memset(out, 0, n);
        return;
    }
    if (n) memcpy(out, pos, n);
    pos += n;
}

}  // namespace rt::state
