// Graphics start-up, the event pump, the retrace's work and rate, the graphics layer's log sink, the statistics
// line, and the graphics self-test: all on the game thread (the main thread before boot).
#include "rt/gfx/gx_bridge.h"

#include "kiln/core/kiln.h"
#include "kiln/gfx/readback.h"
#include "kiln/gfx/render_worker.h"
#include "kiln/gx/extensions.h"
#include "kiln/gx/gx_api.h"
#include "kiln/texture/texture_replacement.h"
#include "kiln/webgpu/gpu.h"
#include "rt/atomic_file.h"
#include "rt/debug.h"
#include "rt/gfx/button_icons.h"
#include "rt/events.h"
#include "rt/gfx/gfx_pending.h"
#include "rt/gfx/gfx_rules.h"
#include "rt/gfx/gx_debug.h"
#include "rt/gfx/gx_bridge_internal.h"
#include "rt/hw/audio_out.h"
#include "rt/input/hotkeys.h"
#include "rt/input/input.h"
#include "rt/input/touch.h"
#include "rt/log.h"
#include "rt/process.h"
#include "rt/settings.h"
#include "rt/user_dir.h"
#include "rt/menu/menu.h"
#include "rt/mods/texture_packs.h"

#include <SDL3/SDL.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

namespace rt::gfx {

// Start-up runs once: init fills one configuration from the environment, settings and arguments,
// brings up Kiln, and may run the launcher and the shader progress screen, which each draw frames
// in a loop of their own. Only then does it set s_enabled, and from there vblank does the
// retrace's work: read-back, scripted resizes, hotkeys, input, and an event pump when none ran
// lately. Without a window, frames go from captureReadBack through collectReadBack into
// s_frameRgba, which lastFrame copies out under s_frameMutex. Times are in time-base ticks,
// 40,500,000 to the second.
bool s_testClear = false;

namespace {

// Counts each vblank call, including those before s_enabled is set.
uint64_t s_vblanks = 0;
// When pollEvents last ran; vblank compares against it to decide whether to pump events itself.
uint64_t s_lastPollTb = 0;
bool s_headless = false;
// Kiln's configuration is handed a pointer into this string, so it must keep its storage and
// content after init has filled it.
std::string s_cacheDir;

// Resizes from CVN_RESIZE still to be done, taken strictly from the front: an entry waits for
// those before it, even if it falls due earlier.
std::vector<Resize> s_resizes;
bool s_resizesRead = false;
uint64_t s_resizeStartTb = 0;

// Headless read-back of each presented frame.
uint64_t s_readStream = 0;
// Sequence of the newest frame accepted; a packet at or below it has been seen already and is
// skipped.
uint64_t s_readSequence = 0;
bool s_capturePending = false;  // a capture was queued after the last frame collected
// Guards the pixels and both sizes below, so that lastFrame gets a picture and dimensions that
// belong together.
std::mutex s_frameMutex;
std::string s_frameRgba;
uint32_t s_frameWidth = 0, s_frameHeight = 0;
// Path from CVN_FRAME_DUMP, null when no file is wanted; set only in headless runs.
const char* s_frameDump = nullptr;

// CVN_INPUT counts as soon as it is set, whatever its value. The answer is one of the inputs from
// which launcherOpens decides.
bool automatedRun() {
    return envFlag("CVN_BACKGROUND") || envFlag("CVN_HEADLESS") || envFlag("CVN_MENU") || getenv("CVN_INPUT") != nullptr;
}

bool hasArg(int argc, char** argv, const char* arg) {
    for (int i = 1; i < argc; ++i) {
        if (argv[i] != nullptr && strcmp(argv[i], arg) == 0) return true;
    }
    return false;
}

// Takes the newest read-back frame, if one arrived since the last look, and writes it out when asked to.
void collectReadBack() {
    // The capture's buffer maps through the device's events, which only a next frame would otherwise process;
    // they are processed on the render worker, which owns the device.
    static std::atomic<bool> s_eventsQueued{false};
    // The exchange lets at most one such job wait on the render worker, however often this is
    // called; the job clears the flag itself once the events are processed.
    if (s_capturePending && !s_eventsQueued.exchange(true)) {
        kiln::gfx::render_worker::enqueue_work([] {
            kiln::webgpu::g_instance.ProcessEvents();
            s_eventsQueued.store(false);
        });
    }
    // The shared pointer keeps the packet alive through the copy and the file write below.
    const std::shared_ptr<const kiln::gfx::readback::Packet> p = kiln::gfx::readback::latest(s_readStream);
    // Widening to size_t before multiplying keeps a large frame's byte count from wrapping in 32
    // bits. Zero width is refused because lastFrame takes it to mean that there is no frame yet.
    if (!p || p->sequence <= s_readSequence || p->width == 0 || p->data.size() < size_t{p->width} * p->height * 4)
        return;
    s_readSequence = p->sequence;
    s_capturePending = false;
    {
        const std::lock_guard lock(s_frameMutex);
        s_frameRgba.assign(reinterpret_cast<const char*>(p->data.data()), size_t{p->width} * p->height * 4);
        s_frameWidth = p->width;
        s_frameHeight = p->height;
    }
    // Written after the lock is released, so a slow disk does not hold up lastFrame. The file is a
    // text line with the size, then the raw pixels: at 640x480 that is the 8 bytes of "640 480"
    // and a newline, then 1,228,800 bytes. Each new frame replaces the last at the same path.
    if (s_frameDump != nullptr) {
        std::string file = std::to_string(p->width) + " " + std::to_string(p->height) + "\n";
        file.append(reinterpret_cast<const char*>(p->data.data()), size_t{p->width} * p->height * 4);
        if (!writeFileAtomic(s_frameDump, file.data(), file.size(), 0644))
            logf("gfx", "CVN_FRAME_DUMP: cannot write %s", s_frameDump);
    }
}

// Starts at a value no real frame number reaches, so that frame 0 is captured too.
uint64_t s_capturedFrame = ~uint64_t{0};

// Without a window the frame is read back instead of shown: at the display copy that ends it, or else at its end.
void captureReadBack() {
    // Both the display copy and the frame's end come here; the first call for a frame wins. The
    // frame is marked before the capture is tried, so a failed capture is not tried again at its
    // end.
    if (s_capturedFrame == s_frames) return;
    s_capturedFrame = s_frames;
    if (kiln::gfx::readback::capture_color(s_readStream, s_frames, nullptr, nullptr)) s_capturePending = true;
}

// The capture has to be queued while the frame is still open, hence before kiln_end_frame. What is
// collected afterwards is whatever has arrived by then, which need not be the frame just ended.
void endFrameReadBack() {
    captureReadBack();
    kiln_end_frame();
    collectReadBack();
}

void toggleFullscreen() {
    SDL_Window* window = kiln_get_window();
    if (window == nullptr) return;
    // The new state is the opposite of what the window reports, not of the setting, since the two
    // can differ.
    const bool on = (SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN) == 0;
    SDL_SetWindowFullscreen(window, on);
    settings::Settings& s = settings::get();
    s.fullscreen = on;
    // init starts in full screen if either flag is set, so the toggle has to settle both.
    s.fullscreen_this_run = false;
    settings::save();
}

// Blocks the game thread once, and the launcher's events and frames with it. With the variable at
// 5 the sleep begins on the first pass at least 202,500,000 ticks after opening; unset, zero or
// non-numeric text leaves it off.
void launcherFreezeTest(uint64_t openedTb) {
    static const double seconds = [] {
        const char* v = getenv("CVN_LAUNCHER_FREEZE_TEST");
        return v != nullptr ? atof(v) : 0.0;
    }();
    static bool done = false;
    if (done || seconds <= 0 || double(tbNow() - openedTb) < seconds * 40500000.0) return;
    done = true;
    logf("gfx", "launcher freeze test: 12 s");
    std::this_thread::sleep_for(std::chrono::seconds(12));
}

void runLauncher() {
    logf("gfx", "launcher open");
    const uint64_t openedTb = tbNow();
    discord::setLauncher(true);
    launcherOpen();
    // The game does not run yet, so this loop pumps events and makes frames itself. If no frame
    // can begin, the launcher is not asked and the loop tries again after the pause. The frame
    // that reports the start is still ended before the loop leaves.
    for (bool started = false; !started;) {
        diagUiFrame();
        launcherFreezeTest(openedTb);
        pollEvents();
        ra::idle();
        if (kiln_begin_frame()) {
            started = launcherFrame();
            kiln_end_frame();
        }
        if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(8));
    }
    discord::setLauncher(false);
    logf("gfx", "launcher: game started after %.1f s; settings: %s", double(tbNow() - openedTb) / 40500000.0,
         settings::summary().c_str());
}

void buildPipelines() {
    const KilnStats* stats = kiln_get_stats();
    if (stats == nullptr) return;
    // Returning here also skips the wait for prefetched textures, not just the one for pipelines.
    if (envFlag("CVN_NO_PRECOMPILE") || !settings::get().precompile_shaders) {
        logf("gfx", "shaders not precompiled (setting): %u from the cache compile while the game runs",
             stats->pipelinesQueued + stats->pipelinesCreated);
        return;
    }
    const uint64_t t0 = tbNow();
    uint32_t total = 0;
    kiln::texture::PrefetchStatus prefetch = kiln::texture::prefetch_status();
    // The stats pointer shows live counts, so it is fetched once; the prefetch status is a copy
    // and has to be fetched again on every pass, or the loop would not end.
    while (stats->pipelinesQueued != 0 || prefetch.done < prefetch.total) {
        // Keeps the largest sum seen, so the bar's end can grow but not shrink: 30 created and 70
        // queued give 100, and 20 more queued give 120.
        total = std::max(total, stats->pipelinesQueued + stats->pipelinesCreated);
        diagUiFrame();
        pollEvents();
        if (kiln_begin_frame()) {
            drawShaderProgress(stats->pipelinesCreated, total, prefetch.done, prefetch.total, prefetch.bytes);
            kiln_end_frame();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
        prefetch = kiln::texture::prefetch_status();
    }
    logf("gfx", "before the game started (%.1f s): %u pipelines built, %llu textures prefetched (%.1f GiB%s)",
         double(tbNow() - t0) / 40500000.0, stats->pipelinesCreated, (unsigned long long)prefetch.done,
         double(prefetch.bytes) / double(1ull << 30), prefetch.full ? ", memory budget reached" : "");
}

// Indexed by the numeric log level, so the order must follow KilnLogLevel from 0 to 4.
const char* kLevelNames[] = {"debug", "info", "warn", "error", "fatal"};

void logCallback(KilnLogLevel level, const char* module, const char* message, uint32_t length) {
    static const bool debug = envFlag("CVN_KILN_DEBUG");
    if (level == KILN_LOG_DEBUG && !debug) return;
    // A level outside 0..4 is logged as "info" instead of reading past the names.
    const int l = level >= 0 && level <= 4 ? level : 1;
    // The message is printed by its length, so it need not end in a zero byte.
    logf("kiln", "%s %s: %.*s", kLevelNames[l], module, int(length), message);
    if (level == KILN_LOG_FATAL) fatal("Kiln: %.*s", int(length), message);
}

}  // namespace

void pollEvents() {
    // Stamped on every pump, whoever asked for it, so vblank steps in only when the others have
    // fallen silent.
    s_lastPollTb = tbNow();
    const KilnEvent* events = layer().update();
    // The list ends at an entry of kind KILN_EVENT_NONE; there is no count.
    for (const KilnEvent* e = events; e != nullptr && e->kind != KILN_EVENT_NONE; ++e) {
        if (e->kind == KILN_EVENT_QUIT) {
            logf("gfx", "window closed");
            quitToDesktop();
        }
        if (e->kind != KILN_EVENT_SDL) continue;
        menuEvent(&e->sdl);
        touchEvent(&e->sdl);
        audio::deviceEvent(&e->sdl);
        // Key repeats are ignored, or holding the key would flip the window back and forth. The
        // test does not depend on what the menu made of the event.
        if (e->sdl.type == SDL_EVENT_KEY_DOWN && !e->sdl.key.repeat &&
            (e->sdl.key.key == SDLK_F11 || (e->sdl.key.key == SDLK_RETURN && (e->sdl.key.mod & SDL_KMOD_ALT) != 0)))
            toggleFullscreen();
    }
}

// discPath goes both ways: empty on entry forces the launcher open, and after the launcher it
// holds the disc chosen there.
bool init(int argc, char** argv, std::string& discPath, const std::string& discProblem) {
    // Read first because the cache folder, the joystick rule, the surface and the read-back below
    // all depend on it.
    s_headless = envFlag("CVN_HEADLESS");
    // 1. The cache folder.
    if (const char* dir = getenv("CVN_CACHE_DIR")) s_cacheDir = dir;
    else if (envFlag("CVN_BACKGROUND") || s_headless || getenv("CVN_INPUT") != nullptr) s_cacheDir = "build/test_cache/";
    else if (mods::dataDirGiven()) s_cacheDir = mods::userDir() + "cache/";
    else if (mods::portable()) s_cacheDir = mods::userDir();
    if (!s_cacheDir.empty()) {
        // The error code form does not throw, so a folder that cannot be made does not stop
        // start-up here.
        std::error_code ec;
        std::filesystem::create_directories(s_cacheDir, ec);
    }
    KilnStartupConfig config{};
    config.appName = "Corvane";
    if (!s_cacheDir.empty()) config.configPath = config.cachePath = s_cacheDir.c_str();
    // 2. The back end.
    config.backend = KILN_BACKEND_AUTO;
    if (const char* name = getenv("CVN_BACKEND")) {
        const bool known = backendByName(name, config.backend);
        logf("gfx", "CVN_BACKEND=%s: %s", name, known ? "asked for" : "unknown, the platform's choice");
    }
    // 3. Samples, V-Sync, the self-test and the copy switches.
    settings::Settings& s = settings::get();
    // Only 1 or 4 samples are asked for: a setting of 2 gives 1, and 8 gives 4.
    config.msaaSamples = s.msaa >= 4 ? 4 : 1;
    config.vsync = s.vsync;
    s_testClear = gxdebug::switches().gfxTest;
    // Setting the variable at all, even to 0, turns display copies off.
    s_xfb = getenv("CVN_NO_XFB") == nullptr;
    s_copyLog = gxdebug::switches().copyLog;
    gxdebug::dumpInit();
    // A machine without a GPU still shows the picture, through a software adapter.
    config.allowSoftwareAdapter = true;
    // 4. The window size.
    SDL_SetHint("SDL_APP_ID", "corvane");
    // Both stay 0 when SDL cannot tell the usable area, and windowSizeFor then gets zeros.
    int usableW = 0, usableH = 0;
    if (SDL_InitSubSystem(SDL_INIT_VIDEO)) {
        SDL_Rect usable{};
        if (SDL_GetDisplayUsableBounds(SDL_GetPrimaryDisplay(), &usable)) {
            usableW = usable.w;
            usableH = usable.h;
        }
    }
    const WindowSize size = windowSizeFor(usableW, usableH, getenv("CVN_WINDOW"));
    config.windowWidth = size.width;
    config.windowHeight = size.height;
    config.windowPosX = config.windowPosY = -1;
    // 5. Callbacks, background joystick events, log level, FIFO processing, surface, full screen.
    config.logCallback = logCallback;
    config.imguiInitCallback = menuImGuiInit;
    // When set, this variable alone decides: a leading 1 allows background events, anything else,
    // even an empty value, refuses them. Otherwise they are allowed except in background, headless
    // and CVN_INPUT runs.
    if (const char* bg = getenv("CVN_BG_PADS")) config.allowJoystickBackgroundEvents = bg[0] == '1';
    else config.allowJoystickBackgroundEvents = !(envFlag("CVN_BACKGROUND") || s_headless) && getenv("CVN_INPUT") == nullptr;
    config.logLevel = envFlag("CVN_KILN_DEBUG") ? KILN_LOG_DEBUG : KILN_LOG_INFO;
    const char* gxThread = getenv("CVN_GX_THREAD");
    // Only a leading 0 turns this off. FIFO processing is then requested from Kiln, and the GX
    // worker further down is not started either.
    s_gxThread = !(gxThread != nullptr && gxThread[0] == '0');
    config.fifoProcessing = s_gxThread ? 0 : 1;
    config.enableDisplayCopies = s_xfb;
    if (s_headless) config.surface.type = KILN_SURFACE_NONE;
    if (hasArg(argc, argv, "--fullscreen")) s.fullscreen = true;
    config.startFullscreen = s.fullscreen || s.fullscreen_this_run;
    // 6. Hints and the layer.
    if (envFlag("CVN_BACKGROUND")) {
        SDL_SetHint("SDL_WINDOW_ACTIVATE_WHEN_SHOWN", "0");
        SDL_SetHint("SDL_WINDOW_ACTIVATE_WHEN_RAISED", "0");
    }
    // SDL's event pump then leaves the joysticks alone, and their state changes only when an
    // update is asked for explicitly.
    SDL_SetHint("SDL_AUTO_UPDATE_JOYSTICKS", "0");
    KilnSetUberShaders(uberShaderMode());
    // The hints and configuration above have to be complete by now; the display settings and
    // read-back stream below need the layer running.
    const KilnStartupInfo info = kiln_initialize(&config);
    // 7. Display settings, texture packs, button prompts.
    applyDisplaySettings();
    mods::texturesInit();
    buttonIconsUpdate();
    // 8.
    logf("gfx", "Kiln up: %s backend, window %ux%u, display %d Hz, V-Sync %s (frame rate %d)", backendName(info.backend),
         info.windowSize.width, info.windowSize.height, displayRefreshHz(), s.vsync ? "on" : "off", s.fps);
    // A stream other than 0 also makes vblank collect frames. The launcher and the shader progress
    // call kiln_end_frame directly and so pass these hooks by.
    if (s_headless) {
        s_readStream = kiln::gfx::readback::create_stream();
        s_frameDump = getenv("CVN_FRAME_DUMP");
        layer().endFrame = endFrameReadBack;
        layer().capture = captureReadBack;
    }
    // 9. Input, then the launcher's disc.
    input::init(true);
    launcherSetDisc(discPath, discProblem);
    // 10. and 11. The launcher.
    bool open;
    if (discPath.empty()) {
        logf("disc", "none found: the launcher asks for it%s%s", discProblem.empty() ? "" : ": ", discProblem.c_str());
        open = true;
    } else {
        LauncherInputs in;
        in.cvnLauncher = getenv("CVN_LAUNCHER");
        in.automated = automatedRun();
        // The first matching option wins and ends the search: "--play --launcher" sets only
        // argNoLauncher.
        for (int i = 1; i < argc && !in.argLauncher && !in.argNoLauncher; ++i) {
            if (strcmp(argv[i], "--launcher") == 0) in.argLauncher = true;
            else if (strcmp(argv[i], "--no-launcher") == 0 || strcmp(argv[i], "--play") == 0) in.argNoLauncher = true;
        }
        in.setting = s.launcher;
        open = launcherOpens(in);
    }
    if (open) {
        runLauncher();
        discPath = launcherDisc();
    }
    // 12. Pipelines and textures before the game.
    buildPipelines();
    // 13.-15. The bridge runs.
    s_enabled = true;
    const char* worker = getenv("CVN_GX_WORKER");
    if (worker != nullptr && worker[0] == '0') {
        // hardware_concurrency may return 0 when the number is unknown, which counts as fewer than
        // 4 and leaves the worker off.
        logf("gfx", "GX worker off (CVN_GX_WORKER=0): the bridge runs on the game thread");
    } else if (std::thread::hardware_concurrency() >= 4 && s_gxThread) {
        startWorker();
        logf("gfx", "GX worker on: the bridge's work for most commands on a thread of its own (CVN_GX_WORKER=0: off)");
    } else {
        logf("gfx", "GX worker off (%s)", s_gxThread ? "fewer than 4 hardware threads" : "Kiln renders inline");
    }
    connectFifo();
    return true;
}

uint64_t retraces() { return s_vblanks; }

// Flips the setting in memory and applies it without saving.
void vsyncToggleTest() {
    static gxdebug::VsyncToggle toggle(gxdebug::switches().vsyncToggleSeconds);
    if (!toggle.due(tbNow())) return;
    settings::Settings& s = settings::get();
    s.vsync = !s.vsync;
    logf("gfx", "V-Sync toggle test: %s", s.vsync ? "on" : "off");
    applyDisplaySettings();
}

void vblank() {
    ++s_vblanks;
    if (!s_enabled) return;
    // A read-back frame arrives after its submission; an idle game presents no further frame to collect it at.
    if (s_readStream != 0) collectReadBack();
    // Read at the first retrace after the bridge is enabled, so due times count from there and not
    // from the launcher.
    if (!s_resizesRead) {
        s_resizesRead = true;
        s_resizes = parseResizes(getenv("CVN_RESIZE"));
        s_resizeStartTb = tbNow();
    }
    // At most one resize is done per retrace; entries due together follow on successive ones.
    if (!s_resizes.empty() && tbNow() - s_resizeStartTb >= s_resizes.front().dueTb) {
        const Resize r = s_resizes.front();
        // Removed before the window is looked up, so without a window the entry is dropped rather
        // than tried again.
        s_resizes.erase(s_resizes.begin());
        if (SDL_Window* window = kiln_get_window()) {
            SDL_SetWindowSize(window, r.width, r.height);
            logf("gfx", "CVN_RESIZE: window %dx%d", r.width, r.height);
        }
    }
    hotkeys::tick();
    input::poll();
    // 4,050,000 ticks are a tenth of a second. A game that presents nothing would otherwise leave
    // the window without event handling; the worker is drained first so that it has no work in
    // hand while the layer updates.
    if (tbNow() - s_lastPollTb > 4050000) {
        workerDrain();
        pollEvents();
    }
}

double displayRefresh() {
    SDL_Window* window = kiln_get_window();
    if (window == nullptr) return 0.0;
    const SDL_DisplayMode* mode = SDL_GetCurrentDisplayMode(SDL_GetDisplayForWindow(window));
    if (mode == nullptr) return 0.0;
    // The ratio is preferred because it is exact: 60000/1001 gives 59.94..., where a rounded rate
    // would drift. A result of 0 means unknown.
    if (mode->refresh_rate_numerator > 0 && mode->refresh_rate_denominator > 0)
        return double(mode->refresh_rate_numerator) / double(mode->refresh_rate_denominator);
    return mode->refresh_rate > 0 ? double(mode->refresh_rate) : 0.0;
}

// Rounds to the nearest whole number: 59.94 gives 60, and an unknown rate stays 0.
int displayRefreshHz() { return int(displayRefresh() + 0.5); }

double retraceHz() {
    const settings::Settings& s = settings::get();
    // The display is asked only with V-Sync on; otherwise the rule gets 0.
    return retraceRateFor(s.fps, s.vsync, s.vsync ? displayRefresh() : 0.0);
}

uint64_t frames() { return s_frames; }

std::string stats() {
    const KilnStats* k = kiln_get_stats();
    if (k == nullptr) return {};
    char line[320];
    snprintf(line, sizeof line,
             "kiln: %u draws (%u merged), pipelines %u queued %u created, %u skipped %u uber draws, %u KiB verts, %u "
             "KiB tex upload; arrays sent: %llu (%llu MiB)",
             k->draws, k->mergedDraws, k->pipelinesQueued, k->pipelinesCreated, k->skippedDraws, k->uberShaderDraws,
             k->vertexBytes / 1024, k->textureUploadBytes / 1024, (unsigned long long)s_arraySends,
             (unsigned long long)(s_arrayBytes >> 20));
    // The array figures therefore cover the time since the previous call, and two callers would
    // split them between them. When Kiln has no statistics the early return leaves them adding up.
    s_arraySends = s_arrayBytes = 0;
    std::string out = line;
    if (mods::loadedTextureCount() != 0) out += "; " + mods::textureStats();
    return out;
}

bool lastFrame(std::string& rgba, uint32_t& width, uint32_t& height) {
    const std::lock_guard lock(s_frameMutex);
    // With no frame yet, the caller's variables are left untouched.
    if (s_frameWidth == 0) return false;
    rgba = s_frameRgba;
    width = s_frameWidth;
    height = s_frameHeight;
    return true;
}

// The self-test's picture at each frame begin: a clear to dark blue and an orange quad over the middle half of the
// target, in fixed state set through the graphics layer's own GX interface.
void drawTestPattern() {
    aur(0x0052);
    put8(0x0F);  // colour, alpha, depth, the whole target
    for (int i = 0; i < 4; ++i) put32(0);
    // Clear colour in bytes: red 32, green 48, blue 96, opaque; the largest 24-bit depth follows.
    put8(0x20);
    put8(0x30);
    put8(0x60);
    put8(0xFF);
    put32(0xFFFFFF);
    GXInit(nullptr, 0);
    // x and y pass through unchanged, so corners at 0.5 either way cover 160 to 480 across and 120
    // to 360 down in the 640x480 viewport. Depth becomes -z - 1, which puts z = -0.5 at -0.5,
    // midway in GX's clip range of -1 to 0.
    const float ortho[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, -1, -1}, {0, 0, 0, 1}};
    GXSetProjection(ortho, 1);
    const float identity[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
    GXLoadPosMtxImm(identity, 0);
    GXSetCurrentMtx(0);
    GXSetViewport(0, 0, 640, 480, 0, 1);
    GXSetScissor(0, 0, 640, 480);
    GXClearVtxDesc();
    GXSetVtxDesc(GX_VA_POS, GX_DIRECT);
    GXSetVtxDesc(GX_VA_CLR0, GX_DIRECT);
    // Format 7 is the one the draw command below names. Each vertex is three floats and four
    // colour bytes, 16 bytes, and the loop has to write exactly that.
    GXSetVtxAttrFmt(GX_VTXFMT7, GX_VA_POS, GX_POS_XYZ, GX_F32, 0);
    GXSetVtxAttrFmt(GX_VTXFMT7, GX_VA_CLR0, GX_CLR_RGBA, GX_RGBA8, 0);
    GXSetNumChans(1);
    GXSetChanCtrl(GX_COLOR0A0, GX_FALSE, 0, 1, 0, 0, 2);  // colour and alpha from the vertex
    GXSetNumTexGens(0);
    GXSetNumTevStages(1);
    GXSetTevOrder(0, 0xFF, 0xFF, GX_COLOR0A0);
    GXSetTevOp(0, 4);  // pass the colour
    GXSetBlendMode(0, 1, 0, 0);
    GXSetZMode(GX_FALSE, 7, GX_FALSE);
    GXSetAlphaCompare(7, 0, 0, 7, 0);
    // Without culling the order of the corners cannot hide the quad.
    GXSetCullMode(0);
    // GX setters can hold back register writes until a draw begins. The draw here is written by
    // hand, without GXBegin, so the held state has to be sent first.
    __GXSetDirtyState();
    static const float kCorners[4][2] = {{-0.5f, 0.5f}, {0.5f, 0.5f}, {0.5f, -0.5f}, {-0.5f, -0.5f}};
    // The command byte joins the quad primitive, 0x80, with vertex format 7; the 16-bit count
    // after it must equal the corners written.
    put8(0x80 | 7);
    put16(4);
    for (const auto& c : kCorners) {
        putF32(c[0]);
        putF32(c[1]);
        putF32(-0.5f);  // inside the depth range of the projection
        put8(0xFF);
        put8(0x90);
        put8(0x20);
        put8(0xFF);
    }
    kiln::gx::fifo::finish_draw();
}

}  // namespace rt::gfx

namespace rt {

double frameRateHz() { return gfx::retraceHz(); }

void presentPaced(bool paced) {
    // Unpaced presentation turns V-Sync off without touching the setting, so a later paced call
    // brings back the player's choice.
    kiln_enable_vsync(paced && settings::get().vsync);
}

}  // namespace rt
