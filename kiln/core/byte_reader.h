// A big-endian reader over a byte range that never reads past its end: an overrun is a broken invariant of the
// command stream and ends the process.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace kiln {

class ByteReader {
public:
    ByteReader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    uint8_t read_u8() { return static_cast<uint8_t>(read(1)); }
    uint16_t read_u16() { return static_cast<uint16_t>(read(2)); }
    uint32_t read_u32() { return static_cast<uint32_t>(read(4)); }
    uint64_t read_u64() { return read(8); }
    int32_t read_i32() { return static_cast<int32_t>(read_u32()); }
    float read_f32() { return std::bit_cast<float>(read_u32()); }

    // The next n bytes in place; the reader moves past them.
    std::span<const uint8_t> take(size_t n) {
        const uint8_t* start = m_data + m_pos;
        skip(n);
        return {start, n};
    }
    void skip(size_t n) {
        if (n > remaining()) overrun(n);
        m_pos += n;
    }
    // A u16 length, then that many bytes.
    std::string read_string() {
        const std::span<const uint8_t> bytes = take(read_u16());
        return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
    }

    size_t position() const { return m_pos; }
    size_t remaining() const { return m_size - m_pos; }
    const uint8_t* data() const { return m_data; }
    size_t size() const { return m_size; }

private:
    uint64_t read(size_t bytes) {
        if (bytes > remaining()) overrun(bytes);
        uint64_t value = 0;
        for (size_t i = 0; i < bytes; ++i) value = (value << 8) | m_data[m_pos + i];
        m_pos += bytes;
        return value;
    }
    [[noreturn]] void overrun(size_t bytes) const;

    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

}  // namespace kiln
