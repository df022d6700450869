// The graphics start-up's rules (see gfx_rules.h).
#include "rt/gfx/gfx_rules.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

namespace rt::gfx {

// Small decision rules for the graphics start-up, with results that depend on the arguments alone.
// Text settings are read strictly, so an incomplete or overlong item is ignored instead of half
// applied. The functions are independent of each other and need no order of calls.
WindowSize windowSizeFor(int usableWidth, int usableHeight, const char* cvnWindow) {
    WindowSize s;
    if (usableHeight >= 1 && usableHeight <= 999) {
        const int h = std::max(usableHeight, 540);
        s.height = static_cast<uint32_t>(h - 60);
        // The limit keeps the window at 4:3: a usable height of 720 gives 660 lines and at most
        // (2880 - 240) / 3 = 880 columns.
        s.width = static_cast<uint32_t>(std::min(std::max(usableWidth, 640), (4 * h - 240) / 3));
    }
    unsigned w = 0, h = 0;
    char tail = 0;
    // The %c catches trailing text: "800x600x" converts three items, not two, and is refused.
    if (cvnWindow != nullptr && sscanf(cvnWindow, "%ux%u%c", &w, &h, &tail) == 2 && w >= 320 && h >= 240) {
        s.width = w;
        s.height = h;
    }
    return s;
}

double retraceRateFor(int fps, bool vsync, double refresh) {
    const double rate = fps == 60 ? 59.94005994005994 : double(fps);
    if (!vsync || refresh < 30.0) return rate;
    if (refresh - 1.0 <= rate) return refresh;
    for (int d = 2; d <= 4; ++d) {
        // With fps 60 on a 120 Hz display, d = 2 gives 60, within 1 Hz of 59.94, so 60 is
        // returned.
        if (std::fabs(refresh / d - rate) < 1.0) return refresh / d;
    }
    return rate;
}

std::vector<Resize> parseResizes(const char* text) {
    std::vector<Resize> out;
    if (text == nullptr) return out;
    const char* p = text;
    while (*p) {
        const char* end = strchr(p, ',');
        const std::string item(p, end ? size_t(end - p) : strlen(p));
        double seconds = 0;
        int w = 0, h = 0;
        char tail = 0;
        // The bounds on seconds also keep the conversion to ticks below within uint64_t;
        // "1.5:640x480" becomes 60750000 ticks.
        if (sscanf(item.c_str(), "%lf:%dx%d%c", &seconds, &w, &h, &tail) == 3 && w >= 160 && h >= 120 &&
            seconds >= 0 && std::isfinite(seconds) && seconds < 1e9) {
            out.push_back({static_cast<uint64_t>(seconds * 40500000.0), w, h});
        }
        if (!end) break;
        p = end + 1;
    }
    return out;
}

bool backendByName(const char* name, KilnBackend& backend) {
    static const struct {
        const char* name;
        KilnBackend backend;
    } kNames[] = {{"vulkan", KILN_BACKEND_VULKAN}, {"d3d12", KILN_BACKEND_D3D12},   {"d3d11", KILN_BACKEND_D3D11},
                  {"metal", KILN_BACKEND_METAL},   {"opengl", KILN_BACKEND_OPENGL}, {"opengles", KILN_BACKEND_OPENGLES}};
    for (const auto& n : kNames) {
        if (name != nullptr && strcmp(name, n.name) == 0) {
            backend = n.backend;
            return true;
        }
    }
    return false;
}

const char* backendName(KilnBackend backend) {
    static const char* const kNames[] = {"auto", "D3D11", "D3D12", "Metal", "Vulkan", "OpenGL", "OpenGL ES", "WebGPU"};
    const auto i = static_cast<uint32_t>(backend);
    return i < std::size(kNames) ? kNames[i] : "null";
}

bool launcherOpens(const LauncherInputs& in) {
    // The order is the precedence: an empty disc wins over everything, then a non-empty
    // cvnLauncher, then automation, then the arguments, then the setting.
    if (in.discEmpty) return true;
    if (in.cvnLauncher != nullptr && *in.cvnLauncher) return in.cvnLauncher[0] == '1';
    if (in.automated) return false;
    if (in.argLauncher) return true;
    if (in.argNoLauncher) return false;
    return in.setting;
}

}  // namespace rt::gfx
