// The graphics bridge without a window: guest memory for the arrays and textures, the graphics layer's command
// buffer in its deferred mode (nothing decodes it, so a test reads the bytes the bridge wrote), and counting
// doubles for the layer's frame begin and end, event list and FIFO drain.
#pragma once

#include "kiln/gx/fifo.h"
#include "rt/gfx/gx_bridge_internal.h"
#include "rt/menu/menu_internal.h"
#include "rt/memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <vector>

namespace bridge_test {

using Bytes = std::vector<uint8_t>;

struct LayerCalls {
    int begins = 0;
    int ends = 0;
    int drains = 0;
    int publishes = 0;
    std::vector<uint32_t> bufferAtEnd;  // command-buffer size at each frame end
    bool beginSucceeds = true;
};
inline LayerCalls g_calls;
inline KilnEvent g_noEvents[1] = {};
inline const KilnEvent* g_events = g_noEvents;

inline uint32_t bufferSize() { return kiln::gx::fifo::get_buffer_size(); }
inline Bytes buffer() {
    const uint8_t* p = kiln::gx::fifo::get_buffer_data();
    return Bytes(p, p + bufferSize());
}

inline rt::gfx::Layer doubleLayer() {
    return {
        [] { return ++g_calls.begins, g_calls.beginSucceeds; },
        [] {
            ++g_calls.ends;
            g_calls.bufferAtEnd.push_back(bufferSize());
        },
        [] { ++g_calls.drains; },
        [] { ++g_calls.publishes; },
        [] { rt::gfx::pollEvents(); },
        [] { return g_events; },
        nullptr,
    };
}

class Bridge : public ::testing::Test {
protected:
    void SetUp() override {
        static const bool memory = rt::memInit();
        ASSERT_TRUE(memory);
        kiln::gx::fifo::init(kiln::gx::fifo::ProcessingMode::Deferred);
        g_calls = {};
        g_events = g_noEvents;
        rt::gfx::resetShadowForTests();
        rt::gfx::resetTexturesForTests();
        rt::gfx::resetCopiesForTests();
        rt::gfx::resetMarkingForTests();
        rt::gfx::resetTilingForTests();
        rt::gfx::enableForTests(doubleLayer(), false);
        // As after the start-up's display settings: the overlay pass at each frame end hands nothing on again.
        rt::gfx::s_appliedAspect = rt::gfx::displayAspect();
    }

    static void sink(const Bytes& c) { rt::gfx::commandSink(c.data(), static_cast<uint32_t>(c.size())); }
};

inline void be32(Bytes& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
inline Bytes bp(uint8_t reg, uint32_t v) { return {0x61, reg, uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
inline Bytes cp(uint8_t reg, uint32_t v) {
    Bytes b{0x08, reg};
    be32(b, v);
    return b;
}
// A command of length bytes that the bridge forwards unchanged: opcode 0x00 then a counting pattern from seed.
inline Bytes plain(uint32_t length, uint8_t seed = 1) {
    Bytes b(length);
    for (uint32_t i = 1; i < length; ++i) b[i] = uint8_t(seed + i * 7);
    b[0] = 0x00;
    return b;
}
inline void cat(Bytes& to, const Bytes& b) { to.insert(to.end(), b.begin(), b.end()); }

inline uint32_t f32(float v) { return std::bit_cast<uint32_t>(v); }
// The big-endian float at offset at of b.
inline float readF32(const Bytes& b, size_t at) {
    return std::bit_cast<float>(uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 |
                                b[at + 3]);
}
// An XF load of the words from address on.
inline Bytes xf(uint16_t address, const std::vector<uint32_t>& words) {
    Bytes b{0x10, uint8_t((words.size() - 1) >> 8), uint8_t(words.size() - 1), uint8_t(address >> 8),
            uint8_t(address)};
    for (uint32_t w : words) be32(b, w);
    return b;
}
// The XF load of the projection (six floats and the type) and its five header bytes.
inline Bytes projection(std::array<float, 6> p, uint32_t type) {
    std::vector<uint32_t> w;
    for (float v : p) w.push_back(f32(v));
    w.push_back(type);
    return xf(0x1020, w);
}
inline const Bytes kProjectionHeader{0x10, 0x00, 0x06, 0x10, 0x20};
// Offsets of a byte pattern in b from start on.
inline std::vector<size_t> findAll(const Bytes& b, const Bytes& pattern, size_t start = 0) {
    std::vector<size_t> at;
    for (size_t i = start; i + pattern.size() <= b.size(); ++i) {
        if (std::equal(pattern.begin(), pattern.end(), b.begin() + long(i))) at.push_back(i);
    }
    return at;
}

}  // namespace bridge_test
