/*
 * Finds, grabs and creates X windows over two connections, each opened at its first use, when
 * DISPLAY has to name a running server. One connection searches the window tree and reads pixels;
 * the other owns the windows made here and is the one handed out for surfaces. A grab turns the
 * server's image into 8-bit RGB once, and later pixel lookups and counts work on that copy without
 * asking the server again.
 */
#include "tests/support/x_screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>

namespace test_support {
namespace {

// Scales the field under the mask to 0 to 255 by the mask's own width: mask 0xF800 gives shift 11
// and bits 31, so a field of 16 becomes 16 * 255 / 31 = 131. A zero mask has to return early, as
// the shift loop looks for a set bit.
int channel(unsigned long pixel, unsigned long mask) {
    if (mask == 0) return 0;
    int shift = 0;
    while (((mask >> shift) & 1) == 0) ++shift;
    const unsigned long bits = mask >> shift;
    return static_cast<int>(((pixel & mask) >> shift) * 255 / bits);
}

// Reading pixels and owning windows use connections of their own: a surface's connection is used by the render
// worker while the test reads pixels on its own thread.
Display* own_display() {
    static Display* display = XOpenDisplay(nullptr);
    return display;
}
Display* window_display() {
    // The server destroys a client's windows when its connection closes, so this one stays open
    // for the whole process.
    static Display* display = XOpenDisplay(nullptr);
    return display;
}

bool titled(Display* display, Window window, const std::string& title) {
    char* name = nullptr;
    bool match = false;
    if (XFetchName(display, window, &name) != 0 && name != nullptr) {
        match = title == name;
        XFree(name);
    }
    if (match) return true;
    // Clients that set only the UTF-8 title.
    const Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The length of 1024 counts 32-bit units, so a title longer than 4096 bytes is cut and does
    // not match.
    if (XGetWindowProperty(display, window, netName, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
            Success &&
        data != nullptr) {
        match = title == std::string(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    return match;
}

// Depth first, a window before its children, ending at the first viewable match. It goes below the
// root's children because a window manager may put a client's window inside a frame of its own.
Window find_titled(Display* display, Window window, const std::string& title) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, window, &attributes) != 0 && attributes.map_state == IsViewable &&
        titled(display, window, title))
        return window;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(display, window, &root, &parent, &children, &n) == 0) return 0;
    Window found = 0;
    for (unsigned int i = 0; i < n && found == 0; ++i) found = find_titled(display, children[i], title);
    if (children != nullptr) XFree(children);
    return found;
}

}  // namespace

uint64_t XScreen::find_window(const std::string& title) {
    Display* display = own_display();
    if (display == nullptr) return 0;
    XSync(display, False);
    return find_titled(display, DefaultRootWindow(display), title);
}

std::string describe(Rgb c) {
    char text[32];
    std::snprintf(text, sizeof(text), "(%u, %u, %u)", c.r, c.g, c.b);
    return text;
}

XScreen XScreen::grab(uint64_t window, uint32_t width, uint32_t height) {
    XScreen screen;
    Display* display = own_display();
    if (display == nullptr || window == 0 || width == 0 || height == 0) return screen;
    XSync(display, False);
    // The window must be viewable and the rectangle must lie inside it and on the screen;
    // otherwise the server answers with an X error, which goes to Xlib's error handler.
    XImage* image = XGetImage(display, static_cast<Window>(window), 0, 0, width, height, AllPlanes, ZPixmap);
    if (image == nullptr) return screen;
    // The size is set only once the image is there, so a failed grab stays 0 by 0 with no pixels.
    screen.m_width = width;
    screen.m_height = height;
    screen.m_pixels.resize(size_t{width} * height);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const unsigned long p = XGetPixel(image, static_cast<int>(x), static_cast<int>(y));
            screen.m_pixels[size_t{y} * width + x] = {static_cast<uint8_t>(channel(p, image->red_mask)),
                                                      static_cast<uint8_t>(channel(p, image->green_mask)),
                                                      static_cast<uint8_t>(channel(p, image->blue_mask))};
        }
    }
    XDestroyImage(image);
    return screen;
}

uint64_t XScreen::create_window(uint32_t width, uint32_t height) {
    Display* display = window_display();
    if (display == nullptr) return 0;
    const int screen = DefaultScreen(display);
    const Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, width, height, 0,
                                              BlackPixel(display, screen), BlackPixel(display, screen));
    XMapWindow(display, window);
    // Sends the buffered requests and waits for them, so that the window exists on the server
    // before another connection uses its id.
    XSync(display, False);
    return window;
}

void XScreen::destroy_window(uint64_t window) {
    if (Display* display = window_display(); display != nullptr && window != 0) {
        XDestroyWindow(display, static_cast<Window>(window));
        XSync(display, False);
    }
}

void* XScreen::display() { return window_display(); }

uint32_t XScreen::count(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, Rgb colour, int tolerance) const {
    uint32_t n = 0;
    // The far ends are left out and the rectangle is clipped to the grab: x0 = 600 and x1 = 700 on
    // a picture 640 wide test 40 columns.
    for (uint32_t y = y0; y < y1 && y < m_height; ++y) {
        for (uint32_t x = x0; x < x1 && x < m_width; ++x) {
            if (near(at(x, y), colour, tolerance)) ++n;
        }
    }
    return n;
}

}  // namespace test_support
