// A byte buffer that either owns its memory or is a view over memory owned elsewhere (a frame's arenas over a
// mapped staging buffer). An owned buffer frees its memory when it is destroyed or replaced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>

namespace kiln {

class ByteBuffer {
public:
    ByteBuffer() = default;
    // Owned, zero-filled.
    explicit ByteBuffer(size_t capacity)
        : m_data(static_cast<uint8_t*>(std::calloc(capacity, 1))), m_capacity(capacity), m_owned(true) {}
    // A view: the buffer never frees this memory and cannot grow past it.
    ByteBuffer(uint8_t* data, size_t capacity) : m_data(data), m_capacity(capacity) {}
    ~ByteBuffer() { release(); }

    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
    ByteBuffer(ByteBuffer&& other) noexcept { take(other); }
    ByteBuffer& operator=(ByteBuffer&& other) noexcept {
        if (this != &other) {
            release();
            take(other);
        }
        return *this;
    }

    uint8_t* data() const { return m_data; }
    size_t size() const { return m_size; }
    size_t capacity() const { return m_capacity; }
    bool owned() const { return m_owned; }
    bool empty() const { return m_size == 0; }
    // The used size; callers keep it within the capacity.
    void set_size(size_t size) { m_size = size; }

private:
    void release() {
        if (m_owned) std::free(m_data);
        m_data = nullptr;
        m_size = m_capacity = 0;
        m_owned = false;
    }
    void take(ByteBuffer& other) {
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
        m_capacity = std::exchange(other.m_capacity, 0);
        m_owned = std::exchange(other.m_owned, false);
    }

    uint8_t* m_data = nullptr;
    size_t m_size = 0;
    size_t m_capacity = 0;
    bool m_owned = false;
};

}  // namespace kiln
