// Brings the graphics layer up with a chosen back end and surface, runs a number of frames and shuts it down;
// the layer's log goes to standard error, a summary line to standard output. For tests and for people.
#include "kiln/core/kiln.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

struct Named {
    const char* name;
    int value;
};

constexpr Named kBackends[] = {
    {"auto", KILN_BACKEND_AUTO},     {"d3d11", KILN_BACKEND_D3D11},   {"d3d12", KILN_BACKEND_D3D12},
    {"metal", KILN_BACKEND_METAL},   {"vulkan", KILN_BACKEND_VULKAN}, {"opengl", KILN_BACKEND_OPENGL},
    {"opengles", KILN_BACKEND_OPENGLES}, {"webgpu", KILN_BACKEND_WEBGPU}, {"null", KILN_BACKEND_NULL},
};
constexpr Named kSurfaces[] = {{"window", KILN_SURFACE_SDL_WINDOW}, {"none", KILN_SURFACE_NONE}};
constexpr Named kLevels[] = {{"debug", KILN_LOG_DEBUG},   {"info", KILN_LOG_INFO},   {"warning", KILN_LOG_WARNING},
                             {"error", KILN_LOG_ERROR}, {"fatal", KILN_LOG_FATAL}};

// Matches the whole name, case included. On a miss out keeps its old value, so the caller must go
// by the result.
template <size_t N>
bool lookup(const Named (&table)[N], std::string_view name, int& out) {
    for (const Named& entry : table) {
        if (name == entry.name) {
            out = entry.value;
            return true;
        }
    }
    return false;
}

// The reverse of lookup for the summary line; a value missing from the table prints as "?" instead
// of failing the run.
template <size_t N>
const char* name_of(const Named (&table)[N], int value) {
    for (const Named& entry : table) {
        if (entry.value == value) return entry.name;
    }
    return "?";
}

// Hands back the exit status 2, so that main can print the help and leave in one return statement.
int usage(const char* program) {
    std::fprintf(stderr,
                 "usage: %s [--backend=auto|vulkan|opengles|opengl|null|...] [--surface=window|none] [--frames=N]\n"
                 "          [--allow-software] [--log-level=debug|info|warning|error|fatal] [--size=WxH]\n",
                 program);
    return 2;
}

// The value is a view into arg, not a copy. An argument shorter than the option simply fails to
// match, as substr clamps the length, and "--frames=" matches with an empty value.
bool value_of(std::string_view arg, std::string_view option, std::string_view& value) {
    if (arg.substr(0, option.size()) != option) return false;
    value = arg.substr(option.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    KilnStartupConfig config{};
    config.appName = "kiln_smoke";
    config.backend = KILN_BACKEND_AUTO;
    config.logLevel = KILN_LOG_INFO;
    config.windowPosX = -1;
    config.windowPosY = -1;
    config.surface.type = KILN_SURFACE_SDL_WINDOW;
    long frames = 1;

    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        std::string_view value;
        int parsed = 0;
        // A known option with an unknown name, such as --backend=foo, fails here, matches none of
        // the later branches either and ends at the usage text.
        if (value_of(arg, "--backend=", value) && lookup(kBackends, value, parsed)) {
            config.backend = static_cast<KilnBackend>(parsed);
        } else if (value_of(arg, "--surface=", value) && lookup(kSurfaces, value, parsed)) {
            config.surface.type = static_cast<KilnSurfaceType>(parsed);
        } else if (value_of(arg, "--log-level=", value) && lookup(kLevels, value, parsed)) {
            config.logLevel = static_cast<KilnLogLevel>(parsed);
        } else if (value_of(arg, "--frames=", value)) {
            char* end = nullptr;
            // strtol needs a terminated string, and end points into this copy. Empty text needs
            // its own test below, because there end already rests on the terminator.
            const std::string text(value);
            frames = std::strtol(text.c_str(), &end, 10);
            if (text.empty() || *end != '\0' || frames < 0) return usage(argv[0]);
        } else if (value_of(arg, "--size=", value)) {
            unsigned w = 0, h = 0;
            if (std::sscanf(std::string(value).c_str(), "%ux%u", &w, &h) != 2) return usage(argv[0]);
            config.windowWidth = w;
            config.windowHeight = h;
        } else if (arg == "--allow-software") {
            config.allowSoftwareAdapter = true;
        } else {
            return usage(argv[0]);
        }
    }

    const KilnStartupInfo info = kiln_initialize(&config);

    long begun = 0;
    bool quit = false;
    // With --frames=0 the body is skipped, leaving just start-up, the summary and shutdown.
    for (long frame = 0; frame < frames && !quit; ++frame) {
        // The events form an array closed by a KILN_EVENT_NONE entry. A quit event doesn't cut the
        // walk short: the rest are still visited and this frame still runs before the loop ends.
        for (const KilnEvent* event = kiln_update(); event->kind != KILN_EVENT_NONE; ++event) {
            quit |= event->kind == KILN_EVENT_QUIT;
        }
        // A frame is ended and counted only if it was begun, so the summary can report fewer
        // frames than were asked for.
        if (kiln_begin_frame()) {
            kiln_end_frame();
            ++begun;
        }
    }
    const KilnWindowSize size = kiln_get_window_size();
    std::printf("kiln_smoke: backend %s, surface %s, window %ux%u, framebuffer %ux%u, %ld of %ld frames%s\n",
                name_of(kBackends, info.backend), name_of(kSurfaces, config.surface.type), size.width, size.height,
                size.fbWidth, size.fbHeight, begun, frames, quit ? ", quit requested" : "");
    kiln_shutdown();
    return 0;
}
