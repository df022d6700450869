// The layer's byte buffers: a growable buffer that owns its bytes or lends out someone else's (a frame's arenas over
// a mapped staging buffer), and the read-only byte view that texture and image functions take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <utility>

namespace kiln {

// A view of bytes (or other values) that the callee reads and does not keep.
template <typename T>
using ArrayRef = std::span<const T>;

class ByteBuffer {
public:
    ByteBuffer() = default;
    // size zero-filled bytes that the buffer owns.
    explicit ByteBuffer(size_t size) : m_data(zeroed(size)), m_size(size), m_capacity(size) {}
    // Borrowed memory: used from its start, never grown past capacity, never freed here.
    ByteBuffer(uint8_t* data, size_t capacity) : m_data(data), m_capacity(capacity), m_owned(false) {}
    ByteBuffer(ByteBuffer&& other) noexcept
        : m_data(std::exchange(other.m_data, nullptr)), m_size(std::exchange(other.m_size, 0)),
          m_capacity(std::exchange(other.m_capacity, 0)), m_owned(std::exchange(other.m_owned, true)) {}
    ByteBuffer& operator=(ByteBuffer&& other) noexcept {
        if (this != &other) {
            release();
            m_data = std::exchange(other.m_data, nullptr);
            m_size = std::exchange(other.m_size, 0);
            m_capacity = std::exchange(other.m_capacity, 0);
            m_owned = std::exchange(other.m_owned, true);
        }
        return *this;
    }
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
    ~ByteBuffer() { release(); }

    uint8_t* data() { return m_data; }
    const uint8_t* data() const { return m_data; }
    size_t size() const { return m_size; }
    size_t capacity() const { return m_capacity; }
    bool owned() const { return m_owned; }
    bool empty() const { return m_size == 0; }
    ArrayRef<uint8_t> view() const { return {m_data, m_size}; }

    void clear() { m_size = 0; }
    // The used size, for bytes written through data(); callers keep it within the capacity.
    void set_size(size_t size) { m_size = size; }
    // Growth doubles the capacity (at least to what is needed); borrowed memory cannot grow.
    void reserve(size_t capacity) {
        if (capacity <= m_capacity) return;
        if (!m_owned) std::abort();
        size_t grown = m_capacity * 2;
        if (grown < capacity) grown = capacity;
        auto* data = static_cast<uint8_t*>(std::realloc(m_data, grown));
        if (data == nullptr) std::abort();
        std::memset(data + m_capacity, 0, grown - m_capacity);
        m_data = data;
        m_capacity = grown;
    }
    void append(const void* bytes, size_t size) {
        reserve(m_size + size);
        if (size != 0) std::memcpy(m_data + m_size, bytes, size);
        m_size += size;
    }
    // Adds size zero bytes (borrowed memory keeps what it held) and returns where they start.
    uint8_t* extend(size_t size) {
        reserve(m_size + size);
        uint8_t* start = m_data + m_size;
        m_size += size;
        return start;
    }

private:
    static uint8_t* zeroed(size_t size) {
        if (size == 0) return nullptr;
        auto* data = static_cast<uint8_t*>(std::calloc(size, 1));
        if (data == nullptr) std::abort();
        return data;
    }
    void release() {
        if (m_owned) std::free(m_data);
        m_data = nullptr;
        m_size = 0;
        m_capacity = 0;
        m_owned = true;
    }

    uint8_t* m_data = nullptr;
    size_t m_size = 0;
    size_t m_capacity = 0;
    bool m_owned = true;
};

}  // namespace kiln
