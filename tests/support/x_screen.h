// What an X server shows in a window, read back with XGetImage over a connection of its own, for tests that check
// what the player sees. Plain types only, so that no X header reaches the test (its macros clash with WebGPU's
// names).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};

// Within the tolerance on every channel.
inline bool near(Rgb a, Rgb b, int tolerance) {
    const auto d = [](uint8_t x, uint8_t y) { return x > y ? x - y : y - x; };
    return d(a.r, b.r) <= tolerance && d(a.g, b.g) <= tolerance && d(a.b, b.b) <= tolerance;
}

std::string describe(Rgb c);

class XScreen {
public:
    // The window's pixels now; empty when the server could not be asked (DISPLAY names the server).
    static XScreen grab(uint64_t window, uint32_t width, uint32_t height);
    // A mapped window of another client (a child process's SDL window) by its title; 0 when there is none.
    static uint64_t find_window(const std::string& title);
    // An X window of the test's own on the same server, mapped, for an external surface; 0 on failure.
    static uint64_t create_window(uint32_t width, uint32_t height);
    static void destroy_window(uint64_t window);
    // The connection create_window's windows belong to (an Xlib Display*).
    static void* display();

    bool empty() const { return m_pixels.empty(); }
    uint32_t width() const { return m_width; }
    uint32_t height() const { return m_height; }
    Rgb at(uint32_t x, uint32_t y) const { return m_pixels[size_t{y} * m_width + x]; }
    // Pixels of the rectangle within the tolerance of the colour.
    uint32_t count(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, Rgb colour, int tolerance) const;

private:
    uint32_t m_width = 0, m_height = 0;
    std::vector<Rgb> m_pixels;
};

}  // namespace test_support
