// Stand-ins for the reader operations that kiln::ByteReader does not offer yet (signed and float reads, skip, take,
// strings); they go when it has them. Skipping re-seats the reader on the rest of its range, so a reader's
// data() moves forward with it: the offset in the original range is data() + position() minus the range's start.
#pragma once

#include "kiln/core/byte_reader.h"
#include "kiln/core/log.h"

#include <bit>
#include <cstdint>
#include <span>
#include <string>

namespace kiln::gx::reader {

inline constexpr Module kReaderLog{"kiln::reader"};

inline const uint8_t* cursor(const ByteReader& r) { return r.data() + r.position(); }

inline void skip(ByteReader& r, uint64_t n) {
    if (n > r.remaining()) {
        kReaderLog.fatal("Reader overrun: need {} bytes at offset {}, have {}", n, r.position(), r.remaining());
    }
    r = ByteReader(cursor(r) + n, r.remaining() - n);
}

inline std::span<const uint8_t> take(ByteReader& r, uint64_t n) {
    const uint8_t* start = cursor(r);
    skip(r, n);
    return {start, static_cast<size_t>(n)};
}

inline int32_t read_i32(ByteReader& r) { return static_cast<int32_t>(r.read_u32()); }
inline float read_f32(ByteReader& r) { return std::bit_cast<float>(r.read_u32()); }

inline std::string read_string(ByteReader& r) {
    const uint16_t length = r.read_u16();
    const std::span<const uint8_t> bytes = take(r, length);
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace kiln::gx::reader
