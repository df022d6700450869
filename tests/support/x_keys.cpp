/*
 * Sends focus changes and fake key events to the X server over one connection that both functions
 * share. Key events go to whichever window has the focus, so focus_window comes before press, and
 * a full keystroke takes two calls, down and then up.
 */
#include "tests/support/x_keys.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace test_support {

namespace {

// A connection of its own, and only when the server has the extension.
Display* keys_display() {
    // The initialiser runs once, so DISPLAY must name the server before the first call; a failed
    // open is kept as null and not tried again.
    static Display* display = [] {
        Display* d = XOpenDisplay(nullptr);
        int event = 0, error = 0, major = 0, minor = 0;
        if (d != nullptr && !XTestQueryExtension(d, &event, &error, &major, &minor)) {
            XCloseDisplay(d);
            d = nullptr;
        }
        return d;
    }();
    return display;
}

}  // namespace

bool focus_window(uint64_t window) {
    Display* display = keys_display();
    if (display == nullptr || window == 0) return false;
    XSetInputFocus(display, static_cast<Window>(window), RevertToPointerRoot, CurrentTime);
    XSync(display, False);
    return true;
}

bool press(const std::string& keysym, bool down) {
    Display* display = keys_display();
    if (display == nullptr) return false;
    const KeySym sym = XStringToKeysym(keysym.c_str());
    // Only the key itself is sent, without modifiers: where "A" and "a" share a key, both names
    // press it unshifted.
    const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display, sym);
    if (code == 0) return false;
    XTestFakeKeyEvent(display, code, down ? True : False, CurrentTime);
    XSync(display, False);
    return true;
}

}  // namespace test_support
